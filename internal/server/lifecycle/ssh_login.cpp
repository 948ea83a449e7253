#include "internal/server/lifecycle/ssh_login.h"

#include <map>

#include <fmt/format.h>

#include "base/random.h"
#include "base/sync/chan.h"
#include "base/sync/select.h"

namespace internal::server::lifecycle {

constinit const base::Sentinel ErrSSHConnClosed{"use of closed network connection"};

namespace {

// One semaphore per destination, made on first use and never removed; its
// buffered values are the places taken.
base::Chan<int> LoginPlaces(const std::string& destination) {
  static std::mutex mu;
  static auto* table = new std::map<std::string, base::Chan<int>>();
  std::lock_guard lock(mu);
  auto it = table->find(destination);
  if (it == table->end()) it = table->emplace(destination, base::Chan<int>(kSSHLoginsPerHost)).first;
  return it->second;
}

sshLoginRelease PlaceRelease(const base::Chan<int>& places) {
  return sshLoginRelease([places] { (void)places.TryRecv(); });
}

uint64_t UniformInclusive(const std::function<uint64_t(uint64_t)>& random, uint64_t n) {
  if (random) return random(n);
  return base::RandomIntN(n + 1);
}

}  // namespace

sshLoginRelease::sshLoginRelease(std::function<void()> free) : st_(std::make_shared<State>()) {
  st_->free = std::move(free);
}

void sshLoginRelease::operator()() const {
  if (!st_) return;
  std::call_once(st_->once, [this] {
    if (st_->free) st_->free();
  });
}

base::Result<sshLoginRelease> acquireSSHLogin(const base::Context& ctx, const std::string& destination,
                                             const sshtunnel::Share* share, base::Clock& clock) {
  if (share != nullptr && share->Joinable()) {
    if (auto err = ctx.Err()) return base::Unexpected(err);
    return sshLoginRelease();
  }
  base::Chan<int> places = LoginPlaces(destination);
  if (!places.TrySend(0)) return PlaceRelease(places);
  base::Timer timer = clock.NewTimer(kSSHLoginPlaceWait);
  while (true) {
    const int got = base::WaitAny({places.Writable(), ctx, timer.Fired()});
    if (got == 0) {
      if (!places.TrySend(0)) {
        timer.Stop();
        return PlaceRelease(places);
      }
      continue;  // another login took the place first
    }
    timer.Stop();
    if (got == 1) return base::Unexpected(ctx.Err());
    return sshLoginRelease();
  }
}

std::pair<const sshtunnel::Error*, bool> asDroppedLogin(const base::Error& err) {
  const auto* e = base::As<sshtunnel::Error>(err);
  return {e, e != nullptr && e->DroppedBeforeLogin()};
}

std::string sshLoginDroppedError::message() const {
  return fmt::format(
      "{} (the host dropped all {} tries before the login, most likely because too many ssh logins to it were in "
      "progress at once)",
      Err.message(), Tries);
}

base::Error sshBackoff::wait(const base::Context& ctx, base::SignalView stop, const base::Error& dropped) {
  ++tries;
  if (start == base::Clock::MonoTime{}) start = clock->Monotonic();
  delay = delay.count() == 0 ? std::chrono::nanoseconds(kSSHBackoffBase)
                             : std::min<std::chrono::nanoseconds>(delay * 2, kSSHBackoffMax);
  const auto wait_for =
      std::chrono::nanoseconds(delay.count() / 2 + int64_t(UniformInclusive(random, uint64_t(delay.count()))));
  if (clock->Since(start) + wait_for > kSSHBackoffBudget) {
    return base::MakeError<sshLoginDroppedError>(tries, dropped);
  }
  base::Timer timer = clock->NewTimer(wait_for);
  const int got = base::WaitAny({stop, ctx, timer.Fired()});
  timer.Stop();
  if (got == 0) return ErrSSHConnClosed;
  if (got == 1) return ctx.Err();
  return {};
}

base::Result<std::string> sshOutputWithRetry(const base::Context& ctx, const base::Logger& log,
                                             const sshtunnel::Command& cmd, const sshRetrySeams& seams) {
  sshBackoff backoff{.clock = seams.clock, .random = seams.random};
  while (true) {
    auto release = acquireSSHLogin(ctx, cmd.Destination, cmd.Share.get(), *seams.clock);
    if (!release) return base::Unexpected(release.error());
    base::Result<std::string> out = seams.output ? seams.output(ctx, cmd) : cmd.Output(ctx);
    (*release)();
    if (out) return out;
    auto [sshErr, dropped] = asDroppedLogin(out.error());
    if (!dropped) return out;
    log.Debug("ssh host dropped the login, trying again", {"destination", cmd.Destination},
              {"error", out.error().message()});
    if (auto err = backoff.wait(ctx, base::SignalView(), base::Error(out.error()))) return base::Unexpected(err);
  }
}


sshRetryConn::sshRetryConn(const base::Context& ctx, std::string host, std::shared_ptr<sshtunnel::Share> share,
                           base::Logger log, sshDialFunc dial, sshRecoverFunc recover, sshLoginRelease release,
                           std::unique_ptr<sshtunnel::LoginConn> conn, const sshRetrySeams& seams)
    : dial_(std::move(dial)),
      ctx_(ctx),
      release_(std::move(release)),
      log_(std::move(log)),
      host_(std::move(host)),
      share_(std::move(share)),
      recover_(std::move(recover)),
      clock_(seams.clock),
      backoff_{.clock = seams.clock, .random = seams.random},
      conn_(std::move(conn)) {}

sshRetryConn::~sshRetryConn() { (void)Close(); }

sshRetryConn::snapshot sshRetryConn::current() const {
  std::lock_guard lock(mu_);
  return {conn_, attempt_, err_};
}

bool sshRetryConn::usableLocked() const { return !answered_ && !overflow_ && !closed_ && !err_; }

bool sshRetryConn::retryable(const base::Error& err) const {
  if (!asDroppedLogin(err).second) return false;
  std::lock_guard lock(mu_);
  return usableLocked();
}

bool sshRetryConn::canRecover() const {
  std::lock_guard lock(mu_);
  return recover_ && !recovered_ && usableLocked();
}

bool sshRetryConn::replaced(int attempt) {
  std::optional<base::Signal> waiting;
  {
    std::lock_guard lock(mu_);
    if (attempt_ != attempt || err_) return true;
    if (!replacing_) return false;
    waiting = replacing_;
  }
  base::WaitAny({*waiting, done_});
  return true;
}

void sshRetryConn::releaseSlot() {
  sshLoginRelease r;
  {
    std::lock_guard lock(mu_);
    r = release_;
  }
  r();
}

void sshRetryConn::markAnswered() {
  std::lock_guard lock(mu_);
  if (answered_) return;
  answered_ = true;
  buffer_ = std::string();
  release_();
}

std::function<void()> sshRetryConn::beginReplaceLocked() {
  base::Signal sig;
  replacing_ = sig;
  auto once = std::make_shared<std::once_flag>();
  return [this, sig, once] {
    std::call_once(*once, [&] {
      {
        std::lock_guard lock(mu_);
        if (replacing_ && *replacing_ == sig) replacing_.reset();
      }
      sig.Close();
    });
  };
}

base::Error sshRetryConn::fail(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (!err_) err_ = err;
  release_();
  return err_;
}

base::Error sshRetryConn::install(std::unique_ptr<sshtunnel::LoginConn> c) {
  std::string replay;
  sshtunnel::Deadline rd, wd;
  bool writeClosed = false;
  {
    std::lock_guard lock(mu_);
    replay = buffer_;
    rd = readDeadline_;
    wd = writeDeadline_;
    writeClosed = writeClosed_;
  }
  (void)c->SetReadDeadline(rd);
  (void)c->SetWriteDeadline(wd);
  if (!replay.empty()) {
    // One write: the far side must see the bytes exactly as the first
    // connection would have sent them.
    if (auto r = c->Write(replay); r.err) {
      (void)c->Close();
      return r.err;
    }
  }
  if (writeClosed) {
    if (auto* hc = dynamic_cast<sshtunnel::HalfCloser*>(c.get())) (void)hc->CloseWrite();
  }
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    (void)c->Close();
    return ErrSSHConnClosed;
  }
  conn_ = std::move(c);
  ++attempt_;
  return {};
}

base::Error sshRetryConn::redialLoop(base::Error err) {
  while (true) {
    log_.Debug("ssh host dropped the login, trying again", {"destination", host_}, {"error", err.message()});
    if (auto werr = backoff_.wait(ctx_, done_, err)) return fail(werr);
    sshDialFunc dial;
    {
      std::lock_guard lock(mu_);
      dial = dial_;
    }
    auto c = dial(ctx_);
    base::Error failure;
    if (c) {
      failure = install(std::move(*c));
      if (!failure) return {};
    } else {
      failure = c.error();
    }
    if (!asDroppedLogin(failure).second) return fail(failure);
    err = failure;
  }
}

base::Error sshRetryConn::redial(int attempt, const base::Error& err) {
  connPtr old;
  std::function<void()> end;
  {
    std::lock_guard lock(mu_);
    if (attempt_ != attempt || err_) return err_;
    end = beginReplaceLocked();
    old = conn_;
  }
  struct Ender {
    std::function<void()>& f;
    ~Ender() { f(); }
  } ender{end};
  if (old) (void)old->Close();
  return redialLoop(err);
}

base::Error sshRetryConn::recoverAttempt(int attempt, const base::Error& err) {
  connPtr old;
  std::function<void()> end;
  {
    std::lock_guard lock(mu_);
    if (attempt_ != attempt || err_) return err_;
    if (!recover_ || recovered_ || !usableLocked()) {
      release_();
      return err;
    }
    recovered_ = true;
    end = beginReplaceLocked();
    // The recovery may make logins of its own.
    release_();
    old = conn_;
  }
  struct Ender {
    std::function<void()>& f;
    ~Ender() { f(); }
  } ender{end};
  if (old) (void)old->Close();

  auto next = recover_(err);
  if (!next) return fail(next.error());
  if (!*next) return fail(err);
  auto release = acquireSSHLogin(ctx_, host_, share_.get(), *clock_);
  if (!release) return fail(release.error());
  {
    std::lock_guard lock(mu_);
    release_ = *release;
    dial_ = *next;
  }
  auto c = (*next)(ctx_);
  base::Error failure;
  if (c) {
    failure = install(std::move(*c));
    if (!failure) return {};
  } else {
    failure = c.error();
  }
  if (!asDroppedLogin(failure).second) return fail(failure);
  // Still inside this replacement, so nothing can slip in before the
  // redial's replay.
  return redialLoop(failure);
}

base::IOResult sshRetryConn::Read(std::span<char> buf) {
  while (true) {
    snapshot cur = current();
    if (cur.err) return {0, cur.err};
    base::IOResult r = cur.conn->Read(buf);
    if (r.n > 0) {
      markAnswered();
      return r;
    }
    if (!r.err) return {0, {}};
    const bool retry = retryable(r.err);
    const bool recover = !retry && canRecover();
    if (!retry && !recover) {
      if (replaced(cur.attempt)) continue;
      releaseSlot();
      return {0, r.err};
    }
    std::lock_guard wlock(writeMu_);
    base::Error err = retry ? redial(cur.attempt, r.err) : recoverAttempt(cur.attempt, r.err);
    if (err) return {0, err};
  }
}

base::IOResult sshRetryConn::Write(std::string_view data) {
  std::lock_guard wlock(writeMu_);
  connPtr conn;
  int attempt;
  {
    std::lock_guard lock(mu_);
    if (err_) return {0, err_};
    conn = conn_;
    attempt = attempt_;
    if (!answered_ && !overflow_) {
      if (buffer_.size() + data.size() <= kSSHReplayLimit) {
        buffer_.append(data);
      } else {
        overflow_ = true;
        buffer_ = std::string();
      }
    }
  }
  base::IOResult r = conn->Write(data);
  if (!r.err) return r;
  base::Error err = retryable(r.err) ? redial(attempt, r.err) : recoverAttempt(attempt, r.err);
  if (err) return {r.n, err};
  return {data.size(), {}};
}

base::Error sshRetryConn::Close() {
  connPtr c;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    done_.Close();
    release_();
    c = conn_;
  }
  return c ? c->Close() : base::Error();
}

base::Error sshRetryConn::CloseWrite() {
  // Under writeMu_, so a replacement either replays before this or sees it.
  std::lock_guard wlock(writeMu_);
  connPtr c;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrSSHConnClosed;
    writeClosed_ = true;
    c = conn_;
  }
  auto* hc = dynamic_cast<sshtunnel::HalfCloser*>(c.get());
  if (hc == nullptr) return base::Error(base::ErrUnsupported);
  return hc->CloseWrite();
}

sshtunnel::Addr sshRetryConn::LocalAddr() const { return current().conn->LocalAddr(); }
sshtunnel::Addr sshRetryConn::RemoteAddr() const { return current().conn->RemoteAddr(); }
bool sshRetryConn::LoggedIn() const { return current().conn->LoggedIn(); }

int sshRetryConn::attempts() const {
  std::lock_guard lock(mu_);
  return attempt_;
}

base::Error sshRetryConn::SetReadDeadline(sshtunnel::Deadline t) {
  connPtr c;
  {
    std::lock_guard lock(mu_);
    readDeadline_ = t;
    c = conn_;
  }
  return c->SetReadDeadline(t);
}

base::Error sshRetryConn::SetWriteDeadline(sshtunnel::Deadline t) {
  connPtr c;
  {
    std::lock_guard lock(mu_);
    writeDeadline_ = t;
    c = conn_;
  }
  return c->SetWriteDeadline(t);
}

base::Error sshRetryConn::SetDeadline(sshtunnel::Deadline t) {
  base::Error r = SetReadDeadline(t);
  base::Error w = SetWriteDeadline(t);
  return base::Join(r, w);
}

base::Result<std::unique_ptr<sshRetryConn>> dialSSHWithRetry(const base::Context& ctx, const std::string& destination,
                                                             std::shared_ptr<sshtunnel::Share> share,
                                                             base::Logger log, sshDialFunc dial,
                                                             sshRecoverFunc recover, const sshRetrySeams& seams) {
  auto release = acquireSSHLogin(ctx, destination, share.get(), *seams.clock);
  if (!release) return base::Unexpected(release.error());
  auto c = dial(ctx);
  if (!c) {
    (*release)();
    return base::Unexpected(c.error());
  }
  return std::make_unique<sshRetryConn>(ctx, destination, std::move(share), std::move(log), std::move(dial),
                                        std::move(recover), *release, std::move(*c), seams);
}

}  // namespace internal::server::lifecycle
