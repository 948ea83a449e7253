// A spool keeps a few large results (clipboard copies, formatted screens,
// selections, port lists) for a short time, sealed under the process key,
// so a client can read them back in parts by offset.
//
// Blobs live in a directory as "<prefix>-<id>.blob" files or as sealed bytes
// in memory. The spool bounds their count and total size, pushes out the
// oldest to make room, forgets each after its lifetime and reads each blob
// sequentially without decrypting any byte twice.
//
//   auto spool = dataspool::Spool::New({.dir = dir});
//   JOV_ASSIGN_OR_RETURN(auto blob, spool->PutBytes("text/plain", text));
//   JOV_ASSIGN_OR_RETURN(auto chunk, spool->ReadChunk(blob.id, 0, 49152));
//
// A spool is held in a shared_ptr: its expiry timers hold only weak ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "blocks/terminal/internal/sealfile/sealfile.h"

namespace blocks::terminal::internal::dataspool {

extern const base::Sentinel ErrClosed;     // "dataspool: spool closed"
extern const base::Sentinel ErrNoBlob;     // "dataspool: no such blob"
extern const base::Sentinel ErrTooLarge;   // "dataspool: blob exceeds the spool's byte limit"

// What callers see of a blob.
struct Blob {
  uint64_t id = 0;    // 1 for a spool's first blob; never reused
  int64_t size = 0;   // content bytes before sealing
  std::string kind;   // a media type, "text/plain"
};

// The answer to a read.
struct Chunk {
  Blob blob;
  std::string data;
  bool eof = false;  // the data reaches the end of the blob
};

struct Config {
  std::string dir;  // empty keeps sealed blobs in memory
  sealfile::Key key = sealfile::ProcessKey();
  std::chrono::nanoseconds ttl{0};  // <= 0: 60 s
  int max_blobs = 0;                // <= 0: 4
  int64_t max_bytes = 0;            // <= 0: 16 MiB; also the largest blob accepted
  base::Clock* clock = nullptr;     // none: the system clock
  base::Logger logger;              // default: discards
};

class Spool : public std::enable_shared_from_this<Spool> {
 public:
  // Applies the defaults and draws the file prefix; creates nothing on disk.
  static std::shared_ptr<Spool> New(Config config);
  ~Spool();

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Stores exactly size bytes of r as a new blob.
  base::Result<Blob> Put(std::string_view kind, int64_t size, base::Reader& r);
  base::Result<Blob> PutBytes(std::string_view kind, std::string_view bytes);
  // Up to max bytes of blob id from offset; id 0 is the newest blob.
  base::Result<Chunk> ReadChunk(uint64_t id, int64_t offset, int64_t max);
  base::Result<Blob> Newest();
  // Removes every blob and refuses later calls; waits for stores and reads
  // under way. Later calls succeed and do nothing.
  base::Error Close();

  // Called with a blob's ID whenever a reader of its plaintext is opened.
  void SetOpenHook(std::function<void(uint64_t)> hook);
  // The 16 hex digits that begin this spool's file names.
  const std::string& prefix() const { return prefix_; }
  const Config& config() const { return cfg_; }

  struct blob;

 private:
  explicit Spool(Config config);
  void removeLocked(std::shared_ptr<blob> b, std::vector<std::shared_ptr<blob>>& release);
  void expireLocked(std::vector<std::shared_ptr<blob>>& release);
  base::Error release(const std::vector<std::shared_ptr<blob>>& list);
  base::Error seal(blob& b, int64_t size, base::Reader& r);
  base::Error readInto(blob& b, int64_t offset, int64_t n, std::string& out,
                       const std::function<void(uint64_t)>& hook);
  void endActiveLocked();

  Config cfg_;
  base::Clock* clock_;
  std::string prefix_;
  std::function<void(uint64_t)> open_hook_;

  struct state;
  std::unique_ptr<state> st_;
};

}  // namespace blocks::terminal::internal::dataspool
