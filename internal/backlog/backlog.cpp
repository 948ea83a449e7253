/*
 * Sends output straight to a destination, or keeps it in memory while there is none. Write, Attach
 * and CloseWrite hold writeMu_ from start to finish but let go of mu_ before calling into a
 * destination, so Detach, Close and the getters can run in the middle. For that reason err_ is
 * checked again before untaken bytes go back into buf_. holdLocked and releaseLocked need mu_ held
 * by the caller; endLocked needs writeMu_ held and takes mu_ itself.
 */
#include "internal/backlog/backlog.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace internal::backlog {

namespace {

size_t clampCount(size_t n, size_t most) { return std::min(n, most); }

}  // namespace

bool Writer::holdLocked(std::string_view p) {
  const size_t held = buf_.size();
  // With a limit of 64 and 54 held, 10 more bytes fit. 11 more fail the writer and drop the 54 as
  // well.
  if (static_cast<uint64_t>(held) + p.size() > static_cast<uint64_t>(limit_)) {
    err_ = ErrLimitExceeded;
    releaseLocked();
    return false;
  }
  const size_t need = held + p.size();
  if (need > buf_.capacity()) {
    // Doubling keeps appends cheap; the limit caps the room so a writer
    // never reserves more than it may hold.
    size_t room = std::max({need, 2 * buf_.capacity(), kMinReserve});
    // This cannot cut below need, which already passed the limit check.
    room = std::min(room, static_cast<size_t>(limit_));
    std::vector<char> grown;
    grown.reserve(room);
    grown.insert(grown.end(), buf_.begin(), buf_.end());
    buf_.swap(grown);
  }
  buf_.insert(buf_.end(), p.begin(), p.end());
  return true;
}

void Writer::releaseLocked() { std::vector<char>().swap(buf_); }

base::IOResult Writer::Write(std::string_view p) {
  std::lock_guard w(writeMu_);
  std::unique_lock l(mu_);
  if (err_) return {0, err_};
  if (ended_) return {0, ErrWriteAfterEnd};
  if (dst_ && !p.empty()) {
    // This copy keeps the destination alive if Detach or Close resets dst_ during the call.
    std::shared_ptr<base::Writer> dst = dst_;
    l.unlock();
    base::IOResult r = dst->Write(p);
    if (!r.err && r.n >= p.size()) return {p.size(), {}};
    // A failing destination may report more than p.size(); the cap keeps substr below in range.
    const size_t n = clampCount(r.n, p.size());
    l.lock();
    if (err_) return {n, err_};
    dst_.reset();
    if (!holdLocked(p.substr(n))) return {n, ErrLimitExceeded};
    return {p.size(), {}};
  }
  if (p.empty()) return {0, {}};
  if (!holdLocked(p)) return {0, ErrLimitExceeded};
  return {p.size(), {}};
}

base::Error Writer::Attach(std::shared_ptr<base::Writer> dst) {
  std::lock_guard w(writeMu_);
  std::unique_lock l(mu_);
  if (err_) return err_;
  dst_ = dst;
  const bool ended = ended_;
  if (!dst) return {};
  // writeMu_ keeps every writer out, so the held bytes can be taken out of
  // buf_ for the replay and no copy is made; Close meanwhile only sets err_.
  std::vector<char> replay;
  replay.swap(buf_);
  // buf_ is empty during the replay, so Pending needs this flag to stay true.
  replaying_ = !replay.empty();
  l.unlock();
  if (!replay.empty()) {
    base::IOResult r = dst->Write(std::string_view(replay.data(), replay.size()));
    base::Error failure = r.err;
    if (!failure && r.n < replay.size()) failure = ErrShortWrite;
    l.lock();
    replaying_ = false;
    if (err_) return err_;
    if (failure) {
      if (dst_ == dst) dst_.reset();
      const size_t n = clampCount(r.n, replay.size());
      replay.erase(replay.begin(), replay.begin() + static_cast<std::ptrdiff_t>(n));
      // No write could refill buf_ meanwhile, so the untaken bytes go back in front of any later
      // ones.
      buf_.swap(replay);
      return failure;
    }
    l.unlock();
    std::vector<char>().swap(replay);
  }
  if (ended) return endLocked(dst);
  return {};
}

base::Error Writer::CloseWrite() {
  std::lock_guard w(writeMu_);
  std::unique_lock l(mu_);
  if (err_) return err_;
  if (ended_) return {};
  ended_ = true;
  std::shared_ptr<base::Writer> dst = dst_;
  l.unlock();
  // A failure only drops the destination: the end stays pending for the next.
  if (dst) (void)endLocked(dst);
  return {};
}

base::Error Writer::endLocked(const std::shared_ptr<base::Writer>& dst) {
  // A destination that is no CloseWriter yields an empty error, so it counts as having taken the
  // end.
  auto* cw = dynamic_cast<CloseWriter*>(dst.get());
  base::Error e = cw ? cw->CloseWrite() : base::Error();
  std::lock_guard l(mu_);
  if (e) {
    dst_.reset();
  } else {
    endDelivered_ = true;
  }
  return e;
}

void Writer::Detach() {
  std::lock_guard l(mu_);
  dst_.reset();
}

base::Error Writer::Close() {
  std::lock_guard l(mu_);
  // The first error stays, so Close after an overflow still leaves ErrLimitExceeded.
  if (!err_) err_ = ErrClosed;
  dst_.reset();
  releaseLocked();
  return {};
}

bool Writer::Attached() const {
  std::lock_guard l(mu_);
  return dst_ != nullptr;
}

bool Writer::Pending() const {
  std::lock_guard l(mu_);
  if (err_) return false;
  return !buf_.empty() || replaying_ || (ended_ && !endDelivered_);
}

size_t Writer::Buffered() const {
  std::lock_guard l(mu_);
  return buf_.size();
}

base::Error Writer::Err() const {
  std::lock_guard l(mu_);
  return err_;
}

size_t Writer::Reserved() const {
  std::lock_guard l(mu_);
  return buf_.capacity();
}

}  // namespace internal::backlog
