/*
 * Keeps sealed blobs in a list bounded by count and bytes, and decrypts them again piece by piece
 * on request. One mutex in the shared state guards the list, totals and counters; sealing,
 * decrypting and file removal run outside it. Put takes an ID, seals without the lock, then locks
 * again to expire, push out and append. ReadChunk pins a blob through refs, reads under that
 * blob's own read_mu and then unpins it. A removed blob's bytes are released by whoever removed it
 * or, if reads still hold it, by the last of those reads.
 */
#include "blocks/terminal/internal/dataspool/dataspool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/random.h"

namespace blocks::terminal::internal::dataspool {

using namespace std::chrono_literals;

constinit const base::Sentinel ErrClosed{"dataspool: spool closed"};
constinit const base::Sentinel ErrNoBlob{"dataspool: no such blob"};
constinit const base::Sentinel ErrTooLarge{"dataspool: blob exceeds the spool's byte limit"};

namespace {

constexpr size_t kCopyBuf = 64 * 1024;
// A reader that keeps answering nothing and no error is given up on, as a
// stream that makes no progress.
constexpr int kMaxEmptyReads = 100;
constinit const base::Sentinel ErrNoProgress{"multiple Read calls return no data or error"};
constinit const base::Sentinel ErrShort{"unexpected EOF"};

// Reads the sealed bytes of an in-memory blob without copying them; the
// blob keeps them alive and never changes them once held.
class ViewReader final : public base::Reader {
 public:
  // The bytes are borrowed, so the storage behind s must outlive the reader.
  explicit ViewReader(std::string_view s) : s_(s) {}
  base::IOResult Read(std::span<char> buf) override {
    if (pos_ >= s_.size()) return {0, base::ErrEOF};
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// One Read that moves at least one byte, or its error (ErrEOF at the end).
base::IOResult ReadSome(base::Reader& r, std::span<char> buf) {
  for (int i = 0; i < kMaxEmptyReads; i++) {
    base::IOResult res = r.Read(buf);
    // Bytes and an error can arrive in one result, so callers count n before they act on err.
    if (res.n > 0 || res.err) return res;
  }
  return {0, ErrNoProgress};
}

}  // namespace

// The spool's mutex guards refs, gone and timer; read_mu guards the cursor and the cached chunk.
// Sealed bytes sit in the file at path or, when path is empty, in data.
struct Spool::blob {
  Blob info;
  std::string path;
  std::string data;
  base::Clock::MonoTime deadline;
  base::Timer timer;
  int refs = 0;
  // Set by removeLocked. It tells the last reader to release the bytes and a late timer callback
  // to do nothing.
  bool gone = false;

  std::mutex read_mu;
  // The cursor, under read_mu.
  std::unique_ptr<ViewReader> src;
  std::unique_ptr<sealfile::OpenReader> rc;
  // Plaintext offset of the next byte rc will give; zero when no reader is open.
  int64_t pos = 0;
  // Plaintext of the latest successful read that began inside the blob, starting at last_off. It
  // answers a repeated request without going back in the stream.
  std::string last;
  int64_t last_off = 0;

  void closeReader() {
    // rc goes before src, because for an in-memory blob it was opened on *src.
    if (rc) (void)rc->Close();
    rc.reset();
    src.reset();
    pos = 0;
  }
};

struct Spool::state {
  std::mutex mu;
  std::condition_variable idle;
  // Stores and reads under way; Close waits for this to reach zero.
  int active = 0;
  bool closed = false;
  // Incremented before use, so 0 is left free to mean the newest blob in ReadChunk.
  uint64_t next_id = 0;
  std::vector<std::shared_ptr<blob>> blobs;  // ascending IDs
  // Sum of info.size over the listed blobs: plaintext bytes, not sealed length.
  int64_t total = 0;
  // Blobs pushed out since the last log line; expired ones are not counted.
  int64_t unreported = 0;
  std::optional<base::Clock::MonoTime> last_report;
};

std::shared_ptr<Spool> Spool::New(Config config) { return std::shared_ptr<Spool>(new Spool(std::move(config))); }

Spool::Spool(Config config) : cfg_(std::move(config)), st_(std::make_unique<state>()) {
  // Defaults are written back into cfg_, so config() shows the limits in force.
  if (cfg_.ttl <= 0ns) cfg_.ttl = 60s;
  if (cfg_.max_blobs <= 0) cfg_.max_blobs = 4;
  if (cfg_.max_bytes <= 0) cfg_.max_bytes = 16 << 20;
  clock_ = cfg_.clock ? cfg_.clock : &base::SystemClock();
  std::string raw = base::RandomBytes(8);
  // Two digits per byte, so 7 becomes "07" and the prefix is 16 characters long. The random prefix
  // keeps spools that share a directory from using the same file names.
  for (unsigned char c : raw) prefix_ += fmt::format("{:02x}", c);
}

Spool::~Spool() { (void)Close(); }

void Spool::SetOpenHook(std::function<void(uint64_t)> hook) {
  std::lock_guard lk(st_->mu);
  open_hook_ = std::move(hook);
}

// Needs the mutex held and b still listed, since total is reduced without checking that. b is
// taken by value because callers pass the list's own element, which erase would overwrite or
// destroy under a reference.
void Spool::removeLocked(std::shared_ptr<blob> b, std::vector<std::shared_ptr<blob>>& rel) {
  auto it = std::find(st_->blobs.begin(), st_->blobs.end(), b);
  if (it != st_->blobs.end()) st_->blobs.erase(it);
  st_->total -= b->info.size;
  b->gone = true;
  b->timer.Stop();
  if (b->refs == 0) rel.push_back(b);
}

void Spool::expireLocked(std::vector<std::shared_ptr<blob>>& rel) {
  auto now = clock_->Monotonic();
  while (true) {
    // The search starts afresh after each removal, because erase invalidates iterators. A blob is
    // already expired at exactly its deadline.
    auto it = std::find_if(st_->blobs.begin(), st_->blobs.end(), [&](auto& b) { return b->deadline <= now; });
    if (it == st_->blobs.end()) return;
    removeLocked(*it, rel);
  }
}

// Called after the mutex is dropped, so slow file removal does not hold up other calls. A failed
// removal is logged and the remaining blobs are still handled; the first error is returned.
base::Error Spool::release(const std::vector<std::shared_ptr<blob>>& list) {
  base::Error first;
  for (auto& b : list) {
    {
      // No read holds a released blob, so its cursor is free.
      b->closeReader();
    }
    if (b->path.empty()) {
      b->data = std::string();
      continue;
    }
    if (auto err = sealfile::Remove(b->path)) {
      cfg_.logger.Info("dataspool: removing blob file", {"id", b->info.id}, base::Err(err));
      if (!first) first = err;
    }
  }
  return first;
}

void Spool::endActiveLocked() {
  if (--st_->active == 0) st_->idle.notify_all();
}

// Works on a blob that is not listed yet, so it needs no lock on it. The source must hold exactly
// size bytes: both a shortfall and a surplus fail the store.
base::Error Spool::seal(blob& b, int64_t size, base::Reader& r) {
  auto copy = [&](base::Writer& w) -> base::Error {
    std::string buf(kCopyBuf, '\0');
    int64_t done = 0;
    while (done < size) {
      // Capping the request keeps surplus bytes out of the blob: for size 100000 the largest
      // requests are 65536 and then 34464.
      size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), size - done));
      base::IOResult res = ReadSome(r, std::span<char>(buf.data(), want));
      if (res.n > 0) {
        if (auto wr = w.Write(std::string_view(buf.data(), res.n)); wr.err) return wr.err;
        done += int64_t(res.n);
      }
      if (res.err) {
        if (base::Is(res.err, base::ErrEOF)) {
          if (done < size) return base::Errorf("dataspool: reader has {} bytes, want {}", done, size);
          break;
        }
        return base::Errorf("dataspool: reading blob: {}", res.err);
      }
    }
    // One more read shows that the source really ends here. For size 0 it is the only read made.
    char one[1];
    base::IOResult res = ReadSome(r, one);
    if (res.n > 0) return base::Errorf("dataspool: reader has more than {} bytes", size);
    if (res.err && !base::Is(res.err, base::ErrEOF)) return base::Errorf("dataspool: reading blob: {}", res.err);
    return {};
  };

  if (!cfg_.dir.empty()) {
    if (auto err = base::MkdirAll(cfg_.dir, 0700)) return err;
    std::string path = fmt::format("{}/{}-{}.blob", cfg_.dir, prefix_, b.info.id);
    // The reader's own failure is the answer, not the atomic write's wrapping of it.
    base::Error copy_err;
    auto fill = [&](base::Writer& w) { return copy_err = copy(w); };
    if (auto err = sealfile::WriteFile(path, cfg_.key, fill)) return copy_err ? copy_err : err;
    // Set only after the write succeeded, so a path always names a finished file.
    b.path = std::move(path);
    return {};
  }
  base::BufferWriter out;
  auto w = sealfile::Seal(out, cfg_.key);
  if (!w) return w.error();
  if (auto err = copy(**w)) return err;
  // Close must come before the bytes are taken, so that whatever it still writes is included.
  if (auto err = (*w)->Close()) return err;
  b.data = out.str();
  return {};
}

base::Result<Blob> Spool::PutBytes(std::string_view kind, std::string_view bytes) {
  ViewReader r(bytes);
  return Put(kind, int64_t(bytes.size()), r);
}

base::Result<Blob> Spool::Put(std::string_view kind, int64_t size, base::Reader& r) {
  if (size < 0) return base::Unexpected(base::Errorf("dataspool: negative blob size {}", size));
  auto b = std::make_shared<blob>();
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return base::Unexpected(ErrClosed);
    // Checked before an ID is taken or anything is pushed out, so a refused blob changes nothing.
    // A size equal to the limit passes.
    if (size > cfg_.max_bytes) {
      cfg_.logger.Info("dataspool: refused blob larger than the byte limit", {"size", size}, {"kind", kind},
                       {"max_bytes", cfg_.max_bytes});
      return base::Unexpected(ErrTooLarge);
    }
    // The ID is needed now because the file name contains it; a store that fails later has still
    // used it up.
    b->info = Blob{++st_->next_id, size, std::string(kind)};
    st_->active++;
  }

  base::Error err = seal(*b, size, r);

  std::vector<std::shared_ptr<blob>> rel;
  std::optional<int64_t> report;
  std::shared_ptr<blob> last_removed;
  {
    std::unique_lock lk(st_->mu);
    if (err) {
      endActiveLocked();
      return base::Unexpected(err);
    }
    // Close may have run during sealing. It could not see this unlisted blob, so its bytes are
    // released here.
    if (st_->closed) {
      endActiveLocked();
      lk.unlock();
      (void)release({b});
      return base::Unexpected(ErrClosed);
    }
    // Expiring first keeps dead blobs from forcing out live ones or being counted as pushed out.
    expireLocked(rel);
    // With a limit of 100 and two blobs of 30, a new one of 100 removes both: 60 + 100 and 30 +
    // 100 are too much. The loop can stop at an empty list because size alone is within the limit.
    while (!st_->blobs.empty() && (int64_t(st_->blobs.size()) + 1 > cfg_.max_blobs ||
                                   st_->total + size > cfg_.max_bytes)) {
      last_removed = st_->blobs.front();
      removeLocked(last_removed, rel);
      st_->unreported++;
    }
    auto now = clock_->Monotonic();
    // Logs at most once per ttl; removals in between add up for the next line, or for Close.
    if (last_removed && (!st_->last_report || now - *st_->last_report >= cfg_.ttl)) {
      report = st_->unreported;
      st_->unreported = 0;
      st_->last_report = now;
    }
    b->deadline = now + cfg_.ttl;
    st_->blobs.push_back(b);  // the newest ID is the largest
    st_->total += size;
    // Weak pointers, so that a pending timer keeps neither the spool nor a removed blob alive.
    std::weak_ptr<Spool> weak = weak_from_this();
    std::weak_ptr<blob> wb = b;
    b->timer = clock_->AfterFunc(cfg_.ttl, [weak, wb] {
      auto self = weak.lock();
      auto bl = wb.lock();
      if (!self || !bl) return;
      std::vector<std::shared_ptr<blob>> r;
      {
        std::lock_guard lk(self->st_->mu);
        // The callback may already be waiting for the lock when the blob is removed; a second
        // removal would subtract its size from total twice.
        if (self->st_->closed || bl->gone) return;
        self->removeLocked(bl, r);
      }
      (void)self->release(r);
    });
    endActiveLocked();
  }
  if (report) {
    cfg_.logger.Info("dataspool: discarded blobs to make room", {"count", *report}, {"last_id", last_removed->info.id},
                     {"last_size", last_removed->info.size}, {"last_kind", last_removed->info.kind});
  }
  (void)release(rel);
  return b->info;
}

// Needs read_mu held and offset + n within the blob. Takes what it can from the cached chunk, then
// continues the open reader or starts a new one. Success means exactly n bytes in out.
base::Error Spool::readInto(blob& b, int64_t offset, int64_t n, std::string& out,
                            const std::function<void(uint64_t)>& hook) {
  out.clear();
  out.reserve(size_t(n));
  if (!b.last.empty() && offset >= b.last_off && offset < b.last_off + int64_t(b.last.size())) {
    // If the cache holds bytes 0 to 99, a read of 100 from offset 60 takes 40 here and goes on at
    // 100, where the reader already stands.
    int64_t from = offset - b.last_off;
    int64_t take = std::min<int64_t>(n, int64_t(b.last.size()) - from);
    out.append(b.last, size_t(from), size_t(take));
  }
  int64_t need = n - int64_t(out.size());
  if (need == 0) return {};
  int64_t at = offset + int64_t(out.size());
  auto fail = [&](base::Error err) {
    // After a failure the cursor cannot be relied on, so the next uncached read starts with a new
    // reader.
    b.closeReader();
    return base::Errorf("dataspool: reading blob {}: {}", b.info.id, err);
  };
  // Any other position, even one further ahead, reopens the blob and decrypts from byte 0 up to
  // at.
  if (!b.rc || b.pos != at) {
    b.closeReader();
    if (hook) hook(b.info.id);
    base::Result<std::unique_ptr<sealfile::OpenReader>> opened;
    if (!b.path.empty()) {
      opened = sealfile::OpenFile(b.path, cfg_.key);
    } else {
      b.src = std::make_unique<ViewReader>(b.data);
      opened = sealfile::Open(*b.src, cfg_.key);
    }
    if (!opened) {
      b.closeReader();
      return base::Errorf("dataspool: opening blob {}: {}", b.info.id, opened.error());
    }
    b.rc = std::move(*opened);
    std::string skip(kCopyBuf, '\0');
    while (b.pos < at) {
      size_t want = size_t(std::min<int64_t>(int64_t(skip.size()), at - b.pos));
      base::IOResult res = ReadSome(*b.rc, std::span<char>(skip.data(), want));
      b.pos += int64_t(res.n);
      // An error that comes with the last skipped byte is ignored here; the position has been
      // reached.
      if (res.err && b.pos < at) return fail(base::Is(res.err, base::ErrEOF) ? ErrShort : res.err);
    }
  }
  size_t base_len = out.size();
  out.resize(size_t(n));
  size_t got = base_len;
  while (got < size_t(n)) {
    base::IOResult res = ReadSome(*b.rc, std::span<char>(out.data() + got, size_t(n) - got));
    got += res.n;
    b.pos += int64_t(res.n);
    if (res.err && got < size_t(n)) {
      out.resize(base_len);
      return fail(base::Is(res.err, base::ErrEOF) ? ErrShort : res.err);
    }
  }
  return {};
}

base::Result<Chunk> Spool::ReadChunk(uint64_t id, int64_t offset, int64_t max) {
  if (offset < 0 || max < 0) {
    return base::Unexpected(base::Errorf("dataspool: invalid read of {} bytes at offset {}", max, offset));
  }
  std::shared_ptr<blob> b;
  std::vector<std::shared_ptr<blob>> rel;
  std::function<void(uint64_t)> hook;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return base::Unexpected(ErrClosed);
    // Copied so that it runs without the mutex; a hook may therefore call Put on the same spool.
    // Calling Close from it would wait forever for the read it runs in.
    hook = open_hook_;
    expireLocked(rel);
    auto& v = st_->blobs;
    if (id == 0) {
      if (!v.empty()) b = v.back();
    } else {
      auto it = std::lower_bound(v.begin(), v.end(), id, [](auto& x, uint64_t want) { return x->info.id < want; });
      if (it != v.end() && (*it)->info.id == id) b = *it;
    }
    if (b) {
      // refs keeps the bytes if the blob is removed meanwhile; active keeps Close waiting.
      b->refs++;
      st_->active++;
    }
  }
  (void)release(rel);
  if (!b) return base::Unexpected(ErrNoBlob);

  Chunk chunk;
  chunk.blob = b->info;
  base::Error err;
  {
    // Reads of one blob take turns on its cursor, while different blobs can be read at the same
    // time.
    std::lock_guard rl(b->read_mu);
    if (offset >= b->info.size) {
      chunk.eof = true;
    } else {
      // Subtracting first avoids overflow with a huge max: size 200000, offset 199990 and max 100
      // give n = 10.
      int64_t n = std::min(b->info.size - offset, max);
      err = readInto(*b, offset, n, chunk.data, hook);
      if (!err) {
        b->last.assign(chunk.data);
        b->last_off = offset;
        chunk.eof = offset + n == b->info.size;
      }
    }
  }

  rel.clear();
  {
    std::lock_guard lk(st_->mu);
    // The blob was removed during the read and this was its last reader, so the release falls to
    // this call.
    if (--b->refs == 0 && b->gone) rel.push_back(b);
    endActiveLocked();
  }
  (void)release(rel);
  if (err) return base::Unexpected(err);
  return chunk;
}

base::Result<Blob> Spool::Newest() {
  std::vector<std::shared_ptr<blob>> rel;
  std::optional<Blob> out;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return base::Unexpected(ErrClosed);
    expireLocked(rel);
    if (!st_->blobs.empty()) out = st_->blobs.back()->info;
  }
  (void)release(rel);
  if (!out) return base::Unexpected(ErrNoBlob);
  return *out;
}

base::Error Spool::Close() {
  std::vector<std::shared_ptr<blob>> rel;
  int64_t unreported = 0;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return {};
    // Set under the same lock that empties the list, so a store still sealing sees it and does not
    // append.
    st_->closed = true;
    while (!st_->blobs.empty()) removeLocked(st_->blobs.front(), rel);
    unreported = st_->unreported;
    st_->unreported = 0;
  }
  if (unreported > 0) cfg_.logger.Info("dataspool: discarded blobs to make room", {"count", unreported});
  base::Error err = release(rel);
  std::unique_lock lk(st_->mu);
  st_->idle.wait(lk, [&] { return st_->active == 0; });
  return err;
}

}  // namespace blocks::terminal::internal::dataspool
