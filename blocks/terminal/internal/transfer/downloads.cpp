/*
 * Opens a file for a client, keeps the descriptor under a ref, and later copies its bytes to a
 * data stream once. Reserve checks and opens the file, Arm gives the reservation a lifetime, and
 * Send takes the descriptor over and hands it to a copy task. Release, AbortClient, Close and the
 * expiry timer all end a download through dropLocked. The map and the count of waiting downloads
 * are guarded by one mutex, which is not held while files are opened or bytes are copied.
 */
#include "blocks/terminal/internal/transfer/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/encoding/base64.h"
#include "base/encoding/hash.h"
#include "base/encoding/uuid.h"
#include "base/fs/files.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/text/format.h"
#include "sdk/block/api/errors.h"

namespace blocks::terminal::internal::transfer {

namespace api = sdk::block::api;
namespace data = sdk::block::data;
using namespace std::chrono_literals;

constinit const base::Sentinel ErrNotRegular{"not a regular file"};

namespace {

constexpr std::string_view kDownloadPrefix = "download:";
constexpr size_t kDownloadPiece = 32768;

// Appends v as eight bytes, highest first, so the key has the same length and bytes on machines of
// either byte order.
void putBE(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; i--) out.push_back(char(uint8_t(v >> (8 * i))));
}

int64_t nanos(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

base::Error notRegular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return base::Errorf("{}: {} is a directory", ErrNotRegular, path);
  return base::Errorf("{}: {} is a {}", ErrNotRegular, path, fileModeText(mode));
}

// The failure of opening, as download_begin reports it.
base::Error openFailure(const std::string& path, const base::Error& err) {
  // A path of the wrong kind and other open failures count as bad input; a missing file gets its
  // own error so that the caller can tell them apart.
  if (base::Is(err, ErrNotRegular)) return api::NewInputError(err);
  if (base::Is(err, base::ErrNotExist)) return base::Errorf("{}: {} does not exist", api::ErrNotFound, path);
  return api::inputErrorf("opening {}: {}", path, err);
}

}  // namespace

// Gives the type letters followed by nine dashes whatever the permission bits are; a regular file
// gets the dashes alone.
std::string fileModeText(mode_t mode) {
  std::string s;
  switch (mode & S_IFMT) {
    case S_IFDIR: s = "d"; break;
    case S_IFLNK: s = "L"; break;
    case S_IFBLK: s = "D"; break;
    case S_IFCHR: s = "Dc"; break;
    case S_IFIFO: s = "p"; break;
    case S_IFSOCK: s = "S"; break;
    case S_IFREG: break;
    default: s = "?"; break;
  }
  return s + "---------";
}

std::string downloadVersionKey(const struct stat& st) {
  // The tag is 15 bytes and the five numbers take 8 each, which makes 15 + 40 = 55.
  std::string key = "jov.download.v1";
  putBE(key, uint64_t(st.st_dev));
  putBE(key, uint64_t(st.st_ino));
  putBE(key, uint64_t(st.st_size));
  putBE(key, uint64_t(nanos(st.st_mtim)));
  putBE(key, uint64_t(nanos(st.st_ctim)));
  return key;
}

std::string downloadVersion(int fd, const struct stat& st, base::Clock::WallTime now) {
  if (fd < 0) return "";
  // A rewrite that puts the old modification time back still moves the
  // change time, so the later of the two says when the file last changed.
  const int64_t changed = std::max(nanos(st.st_mtim), nanos(st.st_ctim));
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t since = nowNs - changed;
  // A file changed 0.5 s ago gets no version, because another write so soon could leave the same
  // timestamps and size behind; from 1 s on it gets one.
  if (since >= 0 && since < 1000000000) return "";
  auto digest = base::Sha256(downloadVersionKey(st));
  // The first 16 of the 32 digest bytes are used, and unpadded base64 turns 16 bytes into 22
  // characters.
  return base::RawURLEncoding.Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

// On success the caller owns the returned descriptor. The first stat refuses a FIFO or device
// without opening it; st is then filled again from the open descriptor, so it describes the file
// that is held, not whatever the path names later.
base::Result<int> openDownload(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) return base::Unexpected(base::MakePathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Unexpected(notRegular(path, st.st_mode));
  // Something else may be swapped in after the look-up: a FIFO must not
  // block the open, nor a terminal become ours.
  auto fd = base::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd) return base::Unexpected(fd.error());
  if (::fstat(*fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(*fd);
    return base::Unexpected(base::MakePathError("fstat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(*fd);
    return base::Unexpected(notRegular(path, st.st_mode));
  }
  return *fd;
}

// One reserved or running download. While it waits it owns fd and counts in reserved_; once
// sending is set, it holds neither the descriptor nor a slot.
struct Download {
  std::string ref;
  sdk::apitypes::ClientID client;
  int fd = -1;  // closed by whoever ends the download, once
  bool sending = false;
  base::Timer expiry;
  bool armed = false;
  base::Signal aborted;
  ~Download() {
    if (fd >= 0) ::close(fd);
  }
};

std::shared_ptr<Downloads> Downloads::newDownloads(DownloadConfig cfg, base::Logger logger, base::Clock* clock) {
  std::shared_ptr<Downloads> d(new Downloads());
  // Timers capture this weak pointer, so a pending expiry does not keep the object alive.
  d->self_ = d;
  if (cfg.MaxReservations == 0) cfg.MaxReservations = 16;
  d->cfg_ = cfg;
  d->logger_ = logger;
  d->clock_ = clock ? clock : &base::SystemClock();
  return d;
}

Downloads::~Downloads() = default;

// The ref and the file are checked before the lock is taken, so a slow file system does not hold
// up other downloads. Closing, a duplicate ref and the limit are checked under it.
base::Result<std::pair<DownloadPtr, DownloadFile>> Downloads::Reserve(const std::string& ref, const std::string& path,
                                                                      const std::string& ifNoneMatch,
                                                                      sdk::apitypes::ClientID client) {
  if (ref.substr(0, kDownloadPrefix.size()) != kDownloadPrefix)
    return base::Unexpected(api::inputErrorf("ref {} does not start with {}", base::Quote(ref), base::Quote(kDownloadPrefix)));
  {
    const std::string uuid = ref.substr(kDownloadPrefix.size());
    auto parsed = base::ParseUuid(uuid);
    // Comparing the parsed UUID's own text with the input refuses other spellings of the same
    // UUID, which would otherwise be different map keys.
    if (uuid.size() != 36 || !parsed || parsed->String() != uuid)
      return base::Unexpected(api::inputErrorf("ref {} does not end with a UUID in canonical form", base::Quote(ref)));
  }
  struct stat st{};
  auto fd = openDownload(path, st);
  if (!fd) return base::Unexpected(openFailure(path, fd.error()));
  // From here the Download owns the descriptor, so each early return below closes it through the
  // destructor.
  auto d = std::make_shared<Download>();
  d->fd = *fd;
  d->ref = ref;
  d->client = client;
  DownloadFile info;
  auto slash = path.find_last_of('/');
  info.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  info.Size = int64_t(st.st_size);
  info.Modified = base::Clock::WallTime(
      std::chrono::duration_cast<base::Clock::WallTime::duration>(std::chrono::nanoseconds(nanos(st.st_mtim))));
  info.Version = downloadVersion(d->fd, st, clock_->Now());
  // An empty version does not count as a match, even against an empty ifNoneMatch. A match returns
  // before the limit is looked at, so it takes no slot.
  if (!info.Version.empty() && info.Version == ifNoneMatch) {
    info.NotModified = true;
    return std::pair<DownloadPtr, DownloadFile>{nullptr, info};
  }
  std::lock_guard lk(mu_);
  if (closed_) return base::Unexpected(base::Errorf("{}: the terminal is closing", api::ErrConflict));
  if (downloads_.contains(ref)) return base::Unexpected(api::inputErrorf("download {} is already reserved", ref));
  if (reserved_ >= cfg_.MaxReservations)
    return base::Unexpected(base::Errorf("{}: {} downloads are already reserved, the most a terminal allows",
                                         api::ErrConflict, reserved_));
  downloads_[ref] = d;
  reserved_++;
  return std::pair<DownloadPtr, DownloadFile>{d, info};
}

// Starts the lifetime of a waiting download; one already dropped, replaced or being sent is left
// alone.
void Downloads::Arm(const DownloadPtr& d, std::chrono::nanoseconds lifetime) {
  std::lock_guard lk(mu_);
  auto it = downloads_.find(d->ref);
  if (it == downloads_.end() || it->second != d || d->sending) return;
  d->expiry = clock_->AfterFunc(lifetime, [w = self_, wd = std::weak_ptr<Download>(d)] {
    auto self = w.lock();
    auto d = wd.lock();
    if (!self || !d) return;
    std::lock_guard lk(self->mu_);
    auto it = self->downloads_.find(d->ref);
    // Stop cannot call back a timer that has fired and is waiting for the lock, so the state is
    // checked again. The pointer is compared too, since the ref may have been reserved anew.
    if (it == self->downloads_.end() || it->second != d || d->sending) return;
    self->dropLocked(d);
  });
  d->armed = true;
}

// The caller holds mu_. A download being sent is only signalled: Send has already given its slot
// back, and its copy task owns the descriptor. A waiting one returns its slot and closes its file
// here.
void Downloads::dropLocked(const DownloadPtr& d) {
  auto it = downloads_.find(d->ref);
  if (it != downloads_.end() && it->second == d) downloads_.erase(it);
  if (d->sending) {
    d->aborted.Close();
    return;
  }
  reserved_--;
  if (d->armed) d->expiry.Stop();
  if (d->fd >= 0) ::close(std::exchange(d->fd, -1));
}

void Downloads::Release(const DownloadPtr& d) {
  std::lock_guard lk(mu_);
  auto it = downloads_.find(d->ref);
  if (it != downloads_.end() && it->second == d) dropLocked(d);
}

namespace {
// Shared by Send and the copy task. err is written before done closes and read after it, so it
// needs no lock.
struct sendResult {
  base::Signal done;
  base::Error err;
  std::atomic<bool> stop{false};
};
}  // namespace

// Sends a reserved file once and returns when the copy has ended. An unknown ref, another client's
// ref and one already being sent all get the same error.
base::Error Downloads::Send(const base::Context& ctx, const std::string& ref, data::Stream& stream,
                            sdk::apitypes::ClientID client) {
  if (auto sub = data::Subprotocol(ctx); sub != "jov.data.bytes.v1")
    return base::Errorf("{}: {}", data::ErrSubprotocolNotSupported, base::Quote(sub));
  if (client.IsZero()) return base::Errorf("{}: {}", data::ErrRefNotFound, base::Quote(ref));
  DownloadPtr d;
  int fd;
  {
    std::lock_guard lk(mu_);
    auto it = downloads_.find(ref);
    if (it == downloads_.end() || it->second->client != client || it->second->sending)
      return base::Errorf("{}: {}", data::ErrRefNotFound, base::Quote(ref));
    d = it->second;
    if (d->armed) d->expiry.Stop();
    d->sending = true;
    d->aborted = base::Signal();
    // The slot is free as soon as sending starts, so the limit covers waiting downloads and not
    // running ones.
    reserved_--;
    fd = std::exchange(d->fd, -1);  // the copy task owns it now
  }
  auto finish = [&] {
    std::lock_guard lk(mu_);
    auto it = downloads_.find(ref);
    if (it != downloads_.end() && it->second == d) downloads_.erase(it);
  };
  if (auto err = stream.CloseRead()) {
    ::close(fd);
    finish();
    return err;
  }
  auto res = std::make_shared<sendResult>();
  // The task holds a plain pointer to the stream; this works because Send does not return before
  // done closes.
  base::Go("terminal download", [res, fd, s = &stream] {
    std::vector<uint8_t> buf(kDownloadPiece);
    base::Error err;
    off_t off = 0;
    while (!res->stop.load()) {
      // Reading at an explicit offset leaves the descriptor's own position out of it.
      ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = data::NewCloseError(data::CloseInternal, base::Errorf("reading download: {}", base::Errno(errno)));
        break;
      }
      // End of file closes the write side, which tells the client that the content is complete.
      if (n == 0) {
        err = s->CloseWrite();
        break;
      }
      off += n;
      size_t done = 0;
      // Write may take less than it is given, so the rest of the piece is offered again.
      while (done < size_t(n)) {
        auto w = s->Write(std::span<const uint8_t>(buf.data() + done, size_t(n) - done));
        if (!w) {
          err = w.error();
          break;
        }
        done += *w;
      }
      if (err) break;
    }
    ::close(fd);
    res->err = err;
    res->done.Close();
  });
  // The result is the index in this list: 0 the copy ended, 1 the context ended, 2 the download
  // was aborted.
  const int which = base::WaitAny({res->done, ctx, d->aborted});
  if (which != 0) {
    // The copy looks at stop between pieces, so a write under way finishes first. The wait keeps
    // the stream alive until the task has let go of it.
    res->stop.store(true);
    res->done.Wait();
  }
  finish();
  if (which == 1) return ctx.Err();
  if (which == 2) return data::NewCloseError(data::CloseAborted, base::New("download aborted"));
  return res->err;
}

void Downloads::AbortClient(sdk::apitypes::ClientID client) {
  std::lock_guard lk(mu_);
  // dropLocked erases from the map, which would break a loop running over it, so the matches are
  // gathered first.
  std::vector<DownloadPtr> mine;
  for (auto& [r, d] : downloads_)
    if (d->client == client) mine.push_back(d);
  for (auto& d : mine) dropLocked(d);
}

void Downloads::Close() {
  std::lock_guard lk(mu_);
  // Set under the same lock Reserve takes, so no download can be added after the ones here are
  // dropped.
  closed_ = true;
  std::vector<DownloadPtr> all;
  for (auto& [r, d] : downloads_) all.push_back(d);
  for (auto& d : all) dropLocked(d);
}

size_t Downloads::waitingForTest() {
  std::lock_guard lk(mu_);
  return size_t(reserved_);
}

}  // namespace blocks::terminal::internal::transfer
