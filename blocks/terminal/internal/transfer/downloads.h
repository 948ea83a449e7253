// Files a client fetches from the terminal's machine. download_begin opens
// the file at once and holds it open, so a file moved or removed afterwards
// is still sent; the bytes go out on a data stream opened with its ticket.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "sdk/apitypes/ids.h"
#include "sdk/block/data/data.h"

namespace blocks::terminal::internal::transfer {

extern const base::Sentinel ErrNotRegular;  // "not a regular file"

struct DownloadConfig {
  int MaxReservations = 0;  // 0: 16
};

struct DownloadFile {
  std::string Name;
  int64_t Size = 0;
  base::Clock::WallTime Modified{};
  std::string Version;
  bool NotModified = false;
};

struct Download;
using DownloadPtr = std::shared_ptr<Download>;

// The version of an open file: 22 characters of URL-safe base64 from
// SHA-256 over the tag, the file's device, inode, size, modification and
// change times; empty for a file written less than a second before now.
std::string downloadVersion(int fd, const struct stat& st, base::Clock::WallTime now);
// The 55-byte key behind the version.
std::string downloadVersionKey(const struct stat& st);
// Go's text of a file's type bits ("d---------", "p---------", "Dc---------").
std::string fileModeText(mode_t mode);

class Downloads {
 public:
  static std::shared_ptr<Downloads> newDownloads(DownloadConfig cfg, base::Logger logger,
                                                 base::Clock* clock = nullptr);
  ~Downloads();

  // Opens and checks the file and reserves its download; with a matching
  // version nothing is reserved and the Download is null.
  base::Result<std::pair<DownloadPtr, DownloadFile>> Reserve(const std::string& ref, const std::string& path,
                                                             const std::string& ifNoneMatch,
                                                             sdk::apitypes::ClientID client);
  void Arm(const DownloadPtr& d, std::chrono::nanoseconds lifetime);
  void Release(const DownloadPtr& d);
  base::Error Send(const base::Context& ctx, const std::string& ref, sdk::block::data::Stream& stream,
                   sdk::apitypes::ClientID client);
  void AbortClient(sdk::apitypes::ClientID client);
  void Close();

  size_t waitingForTest();

 private:
  Downloads() = default;
  void dropLocked(const DownloadPtr& d);

  DownloadConfig cfg_;
  base::Logger logger_;
  base::Clock* clock_ = nullptr;
  std::weak_ptr<Downloads> self_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, DownloadPtr> downloads_;
  int reserved_ = 0;
};

// Opens path for reading without blocking on a FIFO or taking a terminal,
// and checks that the open file is a regular one.
base::Result<int> openDownload(const std::string& path, struct stat& st);

}  // namespace blocks::terminal::internal::transfer
