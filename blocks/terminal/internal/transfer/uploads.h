// Files a client puts on the terminal's machine: reserved one by one,
// received over data streams, grouped into batches whose paths are typed
// together once every file of the batch has arrived. Either a whole batch
// arrives, or nothing is typed and nothing of it stays on disk.
//
// Files live under <Dir>/<pid>-<16 hex>/<block UUID>/<reference UUID>/<name>.
// Every path below the process directory is reached from that directory
// one level at a time without following links, so a link planted in an
// upload directory never sends a file elsewhere.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "sdk/apitypes/ids.h"
#include "sdk/block/data/data.h"

namespace blocks::terminal::internal::transfer {

using Duration = std::chrono::nanoseconds;

struct UploadConfig {
  std::string Dir;             // empty: uploads are off
  int64_t MaxFileBytes = 0;    // 100 MiB
  int64_t MaxBatchBytes = 0;   // 1 GiB, at most MaxKeptBytes
  int64_t MaxKeptBytes = 0;    // 2 GiB
  int64_t MinFreeBytes = 0;    // 2 GiB; negative: no check
  int MaxReservations = 0;     // 16
  mode_t DirMode = 0;          // 0700
  mode_t FileMode = 0;         // 0600
};
UploadConfig withDefaults(UploadConfig cfg);

class uploadFile {
 public:
  virtual ~uploadFile() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Sync() = 0;
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

class uploadFS {
 public:
  virtual ~uploadFS() = default;
  virtual base::Result<uint64_t> FreeBytes(const std::string& path) = 0;
  virtual base::Error MkdirAll(const std::string& path, mode_t mode) = 0;
  virtual base::Result<std::unique_ptr<uploadFile>> OpenFile(const std::string& path, int flags, mode_t mode) = 0;
  virtual base::Error RemoveAll(const std::string& path) = 0;
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
};
// The real file system, confined to root: paths must lie below it.
std::shared_ptr<uploadFS> osUploadFS(std::string root);

struct UploadRequest {
  std::string Ref;
  sdk::apitypes::ClientID Client;
  sdk::apitypes::BlockID BlockID;
  std::string Name;  // cleaned
  int64_t Size = 0;
  std::string Batch;
  int Index = 0;
  int Count = 1;
};

struct Upload;
using UploadPtr = std::shared_ptr<Upload>;

// Whether err is the system's no-space error (ENOSPC, EDQUOT).
bool isNoSpace(const base::Error& err);

class Uploads {
 public:
  struct batch;
  // fs null: the real file system below the process directory.
  static std::shared_ptr<Uploads> newUploads(UploadConfig cfg, std::shared_ptr<uploadFS> fs, base::Logger logger,
                                             base::Clock* clock = nullptr);
  ~Uploads();

  // Checks a request and reserves a file; its empty partial file exists
  // when this returns.
  base::Result<UploadPtr> Reserve(const UploadRequest& req);
  // The reservation expires after lifetime unless its stream has arrived.
  void Arm(const UploadPtr& u, Duration lifetime);
  void Release(const UploadPtr& u);
  // Receives a reserved file's bytes; onBatchDone gets every path of the
  // batch, in order, when its last file has arrived, before this returns.
  base::Error Receive(const base::Context& ctx, const std::string& ref, sdk::block::data::Stream& stream,
                      const std::function<void(std::vector<std::string>)>& onBatchDone,
                      sdk::apitypes::ClientID client);
  void AbortClient(sdk::apitypes::ClientID client);
  void Close(sdk::apitypes::BlockID blockID);

  // For tests.
  std::string dirForTest() const { return dir_; }
  size_t reservationsForTest();
  std::vector<std::string> keptForTest();

 private:
  struct batchKey {
    sdk::apitypes::ClientID client;
    std::string id;
    std::string single;
    auto operator<=>(const batchKey&) const = default;
  };
  struct kept {
    std::string dir;
    int64_t size;
  };

  Uploads() = default;
  void abortBatchLocked(const std::shared_ptr<batch>& b, const std::string& reason);
  void startIdleLocked(const std::shared_ptr<batch>& b);
  void removeDirLocked(const std::string& dir, const char* what);
  bool abortedLocked(const batchKey& k);
  void rememberAbortLocked(const batchKey& k);
  base::Error makeRoomLocked(int64_t size);
  base::Error keepFreeLocked(int64_t size);
  int64_t evictLocked(int64_t want, int64_t perFile);
  int64_t heldLocked() const;
  base::Error failUpload(const UploadPtr& u, base::Error err);
  base::Error commit(const UploadPtr& u, const std::function<void(std::vector<std::string>)>& onBatchDone);

  UploadConfig cfg_;
  std::string dir_;
  std::shared_ptr<uploadFS> fs_;
  base::Logger logger_;
  base::Clock* clock_ = nullptr;
  std::weak_ptr<Uploads> self_;

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, UploadPtr> reservations_;
  std::map<batchKey, std::shared_ptr<batch>> batches_;
  std::map<batchKey, base::Clock::MonoTime> aborted_;
  std::vector<kept> kept_;
};

// The name rule: the last path part, without controls and format
// characters, shortened to 247 bytes keeping a short extension.
base::Result<std::string> CleanUploadName(std::string_view name);
// The text typed for a batch: each path escaped for a shell, then a space.
std::string PasteText(std::span<const std::string> paths);

}  // namespace blocks::terminal::internal::transfer
