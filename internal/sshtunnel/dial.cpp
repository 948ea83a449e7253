// Dial: a remote command's standard input and output as a connection.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fs/files.h"
#include "base/io/deadline.h"
#include "internal/sshtunnel/command.h"

namespace internal::sshtunnel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest a failed Read or Write waits for ssh's exit and its last lines to explain the
// failure.
constexpr auto kFailureWait = 2s;
// How long Close waits after the first kill before it kills again.
constexpr auto kKillWait = 3s;
constexpr size_t kStderrBuffer = 4096;
// Once an unfinished line has grown past this many bytes, the stderr reader stops keeping
// anything.
constexpr size_t kStderrMaxLine = 65536;

// One end of a pipe to ssh, read or written with a deadline. A deadline
// set while a call waits applies to that call: the wake descriptor makes
// the waiting poll look again.
class pipeEnd {
 public:
  // Takes ownership of fd. It is made non-blocking so that run() does its waiting in poll, where a
  // deadline or the wake descriptor can end it. The two ends of a pipe have separate status flags,
  // so ssh's end stays blocking.
  pipeEnd(int fd, bool reading, std::string name) : fd_(fd), reading_(reading), name_(std::move(name)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~pipeEnd() { close(); }

  // The deadline is stored before the poke, so a call that wakes up finds the new value. A
  // default-constructed Deadline means no limit.
  base::Error setDeadline(Deadline t) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error(base::ErrFileClosed);
    deadline_ = t;
    poke();
    return {};
  }

  // Reads once: some bytes, the end of input, or a failure.
  base::IOResult read(std::span<char> buf) {
    return run([&]() -> std::optional<base::IOResult> {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return base::IOResult{static_cast<size_t>(n), {}};
      if (n == 0) return base::IOResult{0, base::ErrEOF};
      // nullopt tells run() to wait and try again; any other result ends the call.
      if (errno == EAGAIN || errno == EINTR) return std::nullopt;
      return base::IOResult{0, base::MakePathError("read", name_, errno)};
    });
  }

  // Writes everything or says why not.
  base::IOResult write(std::string_view data) {
    // Kept outside the lambda so that progress survives the waits between attempts. If 65536 of
    // 100000 bytes went out before the deadline, the caller gets 65536 together with the timeout
    // error.
    size_t done = 0;
    base::IOResult r = run([&]() -> std::optional<base::IOResult> {
      while (done < data.size()) {
        const ssize_t n = WriteNoSigpipe(data.substr(done));
        if (n > 0) {
          done += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return std::nullopt;
        return base::IOResult{done, base::MakePathError("write", name_, errno)};
      }
      return base::IOResult{done, {}};
    });
    r.n = done;
    return r;
  }

  // Ends waiting calls and closes the descriptor once they are out.
  void close() {
    // closed_ is set before the poke so that a woken call sees it and leaves. Waiting for active_
    // to reach 0 keeps the descriptor numbers from being closed, and perhaps reused, while a call
    // still works on them.
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    poke();
    idle_.wait(lock, [&] { return active_ == 0; });
    ::close(fd_);
    ::close(wake_);
  }

 private:
  // Calls attempt until it gives a result, polling in between. Closing and the deadline are
  // checked before each attempt, so an expired deadline wins over data that is ready. mu_ is not
  // held during attempt or poll, which lets setDeadline() and close() get in.
  template <class Try>
  base::IOResult run(Try attempt) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {0, base::ErrFileClosed};
      // Counted in the same locked section as the closed_ check, so close() either sees this call
      // or has already refused it.
      ++active_;
    }
    base::IOResult out;
    for (;;) {
      Deadline dl;
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          out = {0, base::ErrFileClosed};
          break;
        }
        dl = deadline_;
      }
      if (dl != Deadline() && Clock::now() >= dl) {
        out = {0, base::ErrIOTimeout};
        break;
      }
      if (auto r = attempt()) {
        out = std::move(*r);
        break;
      }
      int timeout = -1;
      if (dl != Deadline()) {
        // Rounded up, so that 0.4 ms left becomes a 1 ms poll instead of a zero timeout that would
        // spin. The clamp covers a deadline that has just passed and values too large for poll's
        // int.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(dl - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
      }
      pollfd p[2] = {{fd_, static_cast<short>(reading_ ? POLLIN : POLLOUT), 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, timeout) > 0 && (p[1].revents & POLLIN)) {
        // Reading resets the eventfd counter; otherwise each later poll would return at once. A
        // wake left over from a time when nobody waited costs one extra turn of the loop.
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
      }
    }
    std::lock_guard lock(mu_);
    if (--active_ == 0) idle_.notify_all();
    return out;
  }

  void poke() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // A write to a pipe whose reader is gone fails with EPIPE here instead of
  // raising SIGPIPE, whatever the process does with that signal.
  ssize_t WriteNoSigpipe(std::string_view data) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembers whether a SIGPIPE was already waiting, since that one belongs to somebody else and
    // must not be taken below.
    const bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    const ssize_t n = ::write(fd_, data.data(), data.size());
    const int e = errno;
    // The failed write left a SIGPIPE pending on this thread. It is taken with a zero timeout
    // while still blocked; otherwise it would be delivered as soon as the old mask returns.
    if (n < 0 && e == EPIPE && !was_pending) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The calls above may change errno, and write() decides on it whether to retry.
    errno = e;
    return n;
  }

  const int fd_;
  const bool reading_;
  const std::string name_;
  int wake_ = -1;
  std::mutex mu_;
  std::condition_variable idle_;
  Deadline deadline_{};
  bool closed_ = false;
  int active_ = 0;
};

// What the connection and its two tasks share; the tasks keep it alive.
struct connState {
  normalizedCommand n;
  std::unique_ptr<base::Process> proc;
  bool group = false;
  std::unique_ptr<pipeEnd> in;   // ssh's standard input
  std::unique_ptr<pipeEnd> out;  // ssh's standard output
  ring lines;
  std::unique_ptr<loginWatch> watch;
  std::shared_ptr<shareLease> lease;

  // Guards the flags and the status below; cv is notified when ssh has exited and when its stderr
  // has been read to the end.
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  base::WaitStatus status;
  bool stderr_done = false;
  bool received = false;
  std::once_flag closed;

  // Why the connection failed: none while ssh runs (after a short wait)
  // or when it exited with status 0.
  base::Error failure() {
    // One deadline covers both waits, so the caller is held up for about 2 seconds at most, not 2
    // for each.
    const auto until = Clock::now() + kFailureWait;
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, until, [&] { return exited; })) return {};
    // The exit status can arrive before the last stderr lines have been read. Waiting for them
    // lets the lines that name the cause take part; if time runs out, the lines so far are used.
    cv.wait_until(lock, until, [&] { return stderr_done; });
    const base::WaitStatus st = status;
    lock.unlock();
    if (!st.err) return {};
    return n.failure(lines.snapshot(), st.err);
  }

  // Runs in its own thread and owns fd. Each complete non-empty line goes to the ring, the lease,
  // the log and the login watch, in that order.
  void readStderr(int fd) {
    std::string buf;
    buf.reserve(kStderrBuffer);
    char chunk[kStderrBuffer];
    bool draining = false;
    auto emit = [&](std::string_view l) {
      while (l.ends_with('\r')) l.remove_suffix(1);
      if (l.empty()) return;
      lines.add(l);
      observe(lease.get(), l);
      n.cmd.Logger.Debug("ssh", {"line", l});
      line(watch.get(), l);
    };
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // Reading goes on although the bytes are dropped, because ssh would block on a full stderr
      // pipe.
      if (draining) continue;
      buf.append(chunk, static_cast<size_t>(got));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
        emit(std::string_view(buf).substr(start, nl - start));
      // Removes the lines already handled and keeps the unfinished rest for the next chunk.
      buf.erase(0, start);
      // A line longer than any ssh prints: the rest is read unread.
      if (buf.size() > kStderrMaxLine) draining = true;
    }
    // The last line may lack a newline. After an overlong line the buffer is dropped instead.
    if (!draining && !buf.empty()) emit(buf);
    ::close(fd);
    std::lock_guard lock(mu);
    stderr_done = true;
    cv.notify_all();
  }

  // Runs in its own thread and is where ssh's exit is recorded. exited is set before failure() is
  // called, because failure() waits for that flag.
  void waitExit() {
    base::WaitStatus st = proc->Wait();
    {
      std::lock_guard lock(mu);
      exited = true;
      status = st;
      cv.notify_all();
    }
    // Given back before failure(), which may wait up to 2 seconds for stderr.
    release(lease.get());
    if (watching(watch.get())) end(watch.get(), failure());
  }
};

class commandConn final : public LoginConn, public HalfCloser {
 public:
  explicit commandConn(std::shared_ptr<connState> s) : s_(std::move(s)) {}
  ~commandConn() override { (void)Close(); }

  // The first bytes show that the remote command answered: the lease is told and the login watch
  // ends without an error. If the output ends before that, ssh's own failure replaces the plain
  // end of input, for example a refused login instead of EOF.
  base::IOResult Read(std::span<char> buf) override {
    base::IOResult r = s_->out->read(buf);
    if (r.n > 0) {
      bool first = false;
      {
        std::lock_guard lock(s_->mu);
        first = !s_->received;
        s_->received = true;
      }
      if (first) {
        answered(s_->lease.get());
        end(s_->watch.get(), {});
      }
      return r;
    }
    if (base::Is(r.err, base::ErrEOF)) {
      bool received;
      {
        std::lock_guard lock(s_->mu);
        received = s_->received;
      }
      // ssh that never got through says why, not just that input ended.
      if (!received) {
        if (base::Error f = s_->failure()) return {0, f};
      }
    }
    return r;
  }

  base::IOResult Write(std::string_view data) override {
    base::IOResult r = s_->in->write(data);
    // A broken pipe says little, so ssh's reason is reported if it exited with an error. A write
    // on an end closed here keeps its own error and skips the wait. r.n still holds the bytes that
    // were written.
    if (r.err && !base::Is(r.err, base::ErrFileClosed)) {
      if (base::Error f = s_->failure()) r.err = f;
    }
    return r;
  }

  // Runs once; a second caller waits for the first to finish and then returns. It doesn't return
  // before waitExit() has recorded ssh's exit.
  base::Error Close() override {
    std::call_once(s_->closed, [&] {
      // Must come before the kill: the watch keeps the first end it is given, so it records the
      // cancellation and not the exit the kill causes.
      end(s_->watch.get(), base::Error(base::ErrCanceled));
      s_->in->close();
      std::unique_lock lock(s_->mu);
      if (!s_->exited) {
        // mu is released around Kill(), and the waits release it too, so waitExit() can record the
        // exit.
        lock.unlock();
        (void)s_->proc->Kill();
        lock.lock();
        if (!s_->cv.wait_for(lock, kKillWait, [&] { return s_->exited; })) {
          lock.unlock();
          (void)s_->proc->Kill();
          lock.lock();
          s_->cv.wait(lock, [&] { return s_->exited; });
        }
      }
      lock.unlock();
      s_->out->close();
    });
    return {};
  }

  // The remote command sees the end of its input; its output goes on.
  base::Error CloseWrite() override {
    // Close() closes this end again later, which does nothing the second time.
    s_->in->close();
    return {};
  }

  Addr LocalAddr() const override { return {"ssh", "local"}; }
  Addr RemoteAddr() const override { return {"ssh", s_->n.cmd.Destination}; }
  bool LoggedIn() const override { return loggedIn(s_->lease.get()); }

  base::Error SetDeadline(Deadline t) override {
    // Both ends are given the deadline even if one of them reports an error; Join combines the
    // results.
    return base::Join(s_->out->setDeadline(t), s_->in->setDeadline(t));
  }
  base::Error SetReadDeadline(Deadline t) override { return s_->out->setDeadline(t); }
  base::Error SetWriteDeadline(Deadline t) override { return s_->in->setDeadline(t); }

  pid_t pid() const { return s_->proc->Pid(); }

 private:
  std::shared_ptr<connState> s_;
};

}  // namespace

// Gives 0 for a connection that was not made by Dial().
pid_t dialProcessID(const LoginConn& c) {
  const auto* conn = dynamic_cast<const commandConn*>(&c);
  return conn ? conn->pid() : 0;
}

base::Result<std::unique_ptr<LoginConn>> Command::Dial(const base::Context& ctx) const {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  auto n = normalized(*this);
  if (!n) return base::Unexpected(n.error());
  const bool batch = std::holds_alternative<NoPrompt>(Prompt);
  // ssh that asks on the terminal stays in the caller's process group, since a background group
  // that reads from the terminal is stopped by SIGTTIN.
  const bool group = !std::holds_alternative<TerminalPrompt>(Prompt);
  std::shared_ptr<shareLease> lease;
  if (Share) {
    // Joined before the arguments are built, because the lease supplies some of them. From here
    // on, each early return has to release it.
    auto joined = Share->join(ctx);
    if (!joined) return base::Unexpected(joined.error());
    lease = std::move(*joined);
  }
  const std::vector<std::string> words = n->args(batch, false, true, options(lease.get()));

  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  auto closeAll = [&] {
    for (auto& p : fds)
      for (int& fd : p)
        if (fd >= 0) ::close(std::exchange(fd, -1));
  };
  static constexpr const char* kPipeNames[] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    // O_CLOEXEC keeps these ends out of other programs started meanwhile; a stray copy of the
    // stdin pipe's write end would keep the remote command from seeing the end of its input.
    if (::pipe2(fds[i], O_CLOEXEC) != 0) {
      const int e = errno;
      closeAll();
      release(lease.get());
      return base::Unexpected(base::Errorf("creating ssh's {} pipe: {}", kPipeNames[i], base::Errno(e)));
    }
  }
  // ssh gets the read end of the first pipe and the write ends of the other two. This process then
  // closes its copies, or it would never see the end of ssh's output.
  auto proc = startProcess(n->ssh, words, environ(Prompt, base::Environ()), fds[0][0], fds[1][1], fds[2][1], group);
  ::close(std::exchange(fds[0][0], -1));
  ::close(std::exchange(fds[1][1], -1));
  ::close(std::exchange(fds[2][1], -1));
  if (!proc) {
    closeAll();
    release(lease.get());
    return base::Unexpected(n->failure({}, proc.error()));
  }

  auto s = std::make_shared<connState>();
  s->n = std::move(*n);
  s->proc = std::move(*proc);
  s->group = group;
  s->lease = std::move(lease);
  // exchange leaves -1 behind, so each descriptor has one owner from here on.
  s->in = std::make_unique<pipeEnd>(std::exchange(fds[0][1], -1), false, "|0");
  s->out = std::make_unique<pipeEnd>(std::exchange(fds[1][0], -1), true, "|1");
  const int err_r = std::exchange(fds[2][0], -1);
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  Logger.Debug("ssh command started", {"pid", s->proc->Pid()}, {"args", joined});
  if (WatchLogin && !batch && loggedIn(s->lease.get())) {
    if (auto w = WatchLogin()) s->watch = std::make_unique<loginWatch>(std::move(w));
  }
  // Both threads hold a copy of s, so the state outlives the connection if stderr is still being
  // read after Close(). They start after all fields are set, because they read them without a
  // lock.
  std::thread([s, err_r] { s->readStderr(err_r); }).detach();
  std::thread([s] { s->waitExit(); }).detach();
  return std::unique_ptr<LoginConn>(std::make_unique<commandConn>(std::move(s)));
}

}  // namespace internal::sshtunnel
