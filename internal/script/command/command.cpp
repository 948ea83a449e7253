/*
 * Runs one child program per Process. Start checks the spec, makes the pipes, spawns the child and
 * hands everything to one task running loop. That loop polls the pipes, the pidfd and an eventfd;
 * it reads output, feeds standard input and collects the exit. Other tasks leave input requests in
 * fields guarded by reqMu_ and wake the loop through the eventfd, while mu_ guards the exit state
 * and the sending of signals. Captured text is final once done_ closes, so callers of Result wait
 * for that; streamed text passes through ChunkQueue, which holds the child back when full.
 */
#include "internal/script/command/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <mutex>

#include "base/exec/exec.h"
#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/fs/path.h"
#include "base/sync/task.h"
#include "internal/environ/environ.h"

namespace internal::script::command {

constinit const base::Sentinel ErrNotFound{"executable file not found in PATH"};
constinit const base::Sentinel ErrStdinClosed{"stdin is closed"};

// An invalid fd means the stream has ended or was given up on. While pending is set, the pipe
// stays out of the poll set, so the child blocks once the kernel's buffer is full.
struct Process::Pipe {
  base::Fd fd;
  bool isErr = false;
  std::string* buf = nullptr;  // absent for a streamed pipe
  bool capped = false;         // the capture passed its limit; reads are dropped
  std::optional<Chunk> pending;  // read but not queued: the queue was full
  // Counts only after the exit: reap sets it for every pipe, and later reads move it on.
  base::Clock::MonoTime lastRead{};
};

namespace {

// CR LF becomes LF, in place; text without a CR is left untouched.
void normalizeNewlines(std::string& s) {
  size_t r = s.find('\r');
  if (r == std::string::npos) return;
  // Nothing before the first CR moves, so both indexes start there. In "a\r\nb\rc" they start at
  // 1, the CR before the LF is skipped, the CR before c is kept, and w ends at 5.
  size_t w = r;
  for (; r < s.size(); ++r) {
    if (s[r] == '\r' && r + 1 < s.size() && s[r + 1] == '\n') continue;
    s[w++] = s[r];
  }
  s.resize(w);
}

// sigabbrev_np leaves out the prefix and gives null for a number it has no name for: 15 becomes
// "SIGTERM", 40 becomes "signal 40".
std::string signalText(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// Needs a non-empty Argv, which Start checks first. A name with a slash skips the PATH search and
// is not tested for existence here, so a missing file shows up as Spawn's error. With Dir "/w",
// "bin/tool" becomes "/w/bin/tool".
base::Result<std::string> findProgram(const Spec& spec) {
  const std::string& name = spec.Argv[0];
  if (name.find('/') != std::string::npos) {
    if (name[0] != '/' && !spec.Dir.empty()) return base::JoinPath(spec.Dir, name);
    return name;
  }
  if (auto found = environ::LookPath(name, spec.Env)) return *found;
  return base::Unexpected(ErrNotFound);
}

struct pipeFds {
  base::Fd read, write;
};

base::Result<pipeFds> makePipe(bool parentReads) {
  int fds[2];
  // Without O_CLOEXEC another child started meanwhile could inherit these ends, and a stray copy
  // of a write end keeps the reader from seeing end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Unexpected(base::Errorf("pipe: {}", base::Errno(errno)));
  pipeFds p{base::Fd(fds[0]), base::Fd(fds[1])};
  // Only the parent's end becomes non-blocking, since the loop must not get stuck in one read or
  // write. The child's end stays blocking, as ordinary programs expect.
  int parent = parentReads ? fds[0] : fds[1];
  ::fcntl(parent, F_SETFL, ::fcntl(parent, F_GETFL) | O_NONBLOCK);
  return p;
}

// Writing to a pipe whose reader has gone must fail with EPIPE, not end the
// server; the server ignores SIGPIPE already, a test program may not.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A handler the host program installed stays in place; the change is made only when the
    // default action, which ends the process, is still set.
    struct sigaction old{};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

// The chunk is taken before readerBlocked_ is looked at, while deliver sets the flag before it
// looks at the length. So either deliver sees the room or this call sees the flag, and no wake-up
// is lost.
std::optional<Chunk> ChunkQueue::TryRecv() {
  auto c = chans_.TryRecv();
  if (!c) return std::nullopt;
  // Room again: a reader waiting for it goes on.
  if (p_->readerBlocked_.exchange(false)) p_->wake();
  return std::move(*c);
}

// Notify is moved out of spec, but Argv is copied because Start still passes it to the spawn. The
// clock is a borrowed pointer and must outlive the loop and its timers.
Process::Process(PassKey, Spec& spec)
    : argv_(spec.Argv),
      normalize_(spec.NormalizeNewlines),
      notify_(std::move(spec.Notify)),
      abandon_(spec.Abandon),
      clock_(spec.Clock ? spec.Clock : &base::SystemClock()),
      captureLimit_(spec.CaptureLimit ? spec.CaptureLimit : kCaptureLimit) {}

// The loop's task holds a shared_ptr, so this runs after the loop has ended or when Start failed
// before launching it. The output pipes close through base::Fd; these two are plain numbers with
// -1 for none.
Process::~Process() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (stdinFd_ >= 0) ::close(stdinFd_);
}

base::Result<std::shared_ptr<Process>> Start(const base::Context& ctx, Spec spec) {
  const std::string name = spec.Argv.empty() ? std::string() : spec.Argv[0];
  // Puts the program's name before the cause and keeps the cause in the chain, so base::Is still
  // finds ErrNotFound.
  auto fail = [&](base::Error cause) { return base::Unexpected(base::Errorf("{}: {}", name, cause)); };
  if (spec.Argv.empty()) return fail(base::New("no program to run"));
  // Checked before the program search, so that a missing directory is reported as such and not as
  // a missing program.
  if (!spec.Dir.empty()) {
    struct stat st{};
    if (::stat(spec.Dir.c_str(), &st) != 0)
      return fail(base::Errorf("working directory: {}", base::MakePathError("stat", spec.Dir, errno)));
  }
  auto path = findProgram(spec);
  if (!path) return fail(path.error());
  ignoreSigpipe();

  // Made before the pipes, because a captured pipe keeps a pointer to one of its buffers and the
  // queue keeps a pointer to the process itself.
  auto p = std::make_shared<Process>(Process::PassKey(), spec);
  base::SpawnRequest req;
  req.path = *path;
  req.args = spec.Argv;
  req.env = spec.Env;
  req.dir = spec.Dir;
  req.fds = {-1, -1, -1};
  // Every child leads a process group of its own, so a stop reaches the
  // grandchildren too; Detach only keeps the caller's context out of it.
  req.attr.setpgid = true;

  // The child's ends close when this scope ends, whether the start worked
  // or not; the parent's ends move into the Process only on success.
  base::Fd childIn, childOut, childErr, parentIn;
  std::vector<std::unique_ptr<Process::Pipe>> pipes;
  bool stdinPiped = spec.OpenStdin || !spec.Stdin.empty();
  if (stdinPiped) {
    auto pp = makePipe(false);
    if (!pp) return fail(pp.error());
    childIn = std::move(pp->read);
    parentIn = std::move(pp->write);
    req.fds[0] = childIn.get();
  }
  auto output = [&](OutputMode mode, bool isErr, base::Fd& child) -> base::Error {
    if (mode == OutputMode::OutputDiscard) return {};
    auto pp = makePipe(true);
    if (!pp) return pp.error();
    child = std::move(pp->write);
    req.fds[isErr ? 2 : 1] = child.get();
    auto pipe = std::make_unique<Process::Pipe>();
    pipe->fd = std::move(pp->read);
    pipe->isErr = isErr;
    if (mode == OutputMode::OutputCapture) {
      pipe->buf = isErr ? &p->stderrBuf_ : &p->stdoutBuf_;
    } else if (!p->chunks_) {
      p->chunks_.reset(new ChunkQueue(p.get()));
    }
    pipes.push_back(std::move(pipe));
    return {};
  };
  if (auto err = output(spec.Stdout, false, childOut)) return fail(err);
  if (auto err = output(spec.Stderr, true, childErr)) return fail(err);
  int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) return fail(base::Errorf("eventfd: {}", base::Errno(errno)));
  p->wakeFd_ = wfd;

  auto proc = base::Spawn(req);
  // The parent must drop its copies of the child's ends: while it held a write end, reading that
  // pipe would never reach end of file.
  childIn.Reset();
  childOut.Reset();
  childErr.Reset();
  if (!proc) return fail(proc.error());
  p->proc_ = std::move(*proc);
  p->pid_ = p->proc_->Pid();
  p->pipes_ = std::move(pipes);
  if (stdinPiped) {
    p->stdinFd_ = parentIn.Release();
    if (spec.OpenStdin) {
      p->stdinOpen_ = true;
    } else {
      // No report channel, as nobody waits for this text. The loop is not running yet, so its
      // queue can be filled without a lock.
      p->writes_.push_back({std::move(spec.Stdin), 0, std::nullopt});
      p->closeStdinWhenWritten_ = true;
    }
  }

  // The callbacks hold weak pointers, so an armed timer does not keep the process alive. They are
  // armed after pid_ is set because they may fire at once; with pid_ still -1, kill(-pid_) would
  // signal process 1.
  std::weak_ptr<Process> weak = p;
  if (spec.Timeout > std::chrono::nanoseconds::zero()) {
    p->timeoutTimer_ = p->clock_->AfterFunc(spec.Timeout, [weak] {
      if (auto self = weak.lock()) self->onTimeout();
    });
  }
  if (!spec.Detach) {
    p->ctxStop_ = base::AfterFunc(ctx, [weak] {
      if (auto self = weak.lock()) self->Stop();
    });
  }
  // With a full queue the loop may sleep with no time limit and not poll the held pipe. Only this
  // wake-up lets it notice that the chunks may now be dropped.
  if (p->chunks_ && p->abandon_.CanClose()) {
    p->abandonWake_ = base::AfterFunc(p->abandon_, [weak] {
      if (auto self = weak.lock()) self->wake();
    });
  }
  base::Go("command " + name, [p] { p->loop(); });
  return p;
}

// The eventfd is a counter, so several wakes before the loop reads it merge into one round.
void Process::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Process::onTimeout() {
  {
    // The mark is set only while the exit is uncollected, so a child that ended in time is not
    // reported as timed out. The lock is released before Stop, which takes mu_ itself.
    std::lock_guard lock(mu_);
    if (reaped_) return;
    timedOut_ = true;
  }
  Stop();
}

void Process::killGroupIfRunning(int sig, bool* sent) {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  if (::kill(-pid_, sig) == 0 && sent) *sent = true;
}

void Process::Stop() {
  if (stopped_.exchange(true)) return;
  std::lock_guard lock(mu_);
  if (reaped_) return;
  ::kill(-pid_, SIGTERM);
  std::weak_ptr<Process> weak = weak_from_this();
  // Armed under mu_, the lock under which reap stops this timer. Either reap finds it and cancels
  // it, or reaped_ was already set and it is not armed.
  graceTimer_ = clock_->AfterFunc(kStopGrace, [weak] {
    if (auto self = weak.lock()) self->killGroupIfRunning(SIGKILL, nullptr);
  });
}

base::Error Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return {};
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) return base::Errno(errno);
  return {};
}

base::Error Process::WriteStdin(const base::Context& ctx, std::string_view text) {
  // Room for one answer lets the loop's TrySend succeed even when the caller has already left
  // because its context ended.
  base::Chan<base::Error> report(1);
  {
    std::lock_guard lock(reqMu_);
    if (!stdinOpen_) return ErrStdinClosed;
    newWrites_.push_back({std::string(text), 0, report});
  }
  wake();
  // Index 0 is the context. An answer that arrived at the same moment wins, so a completed write
  // is not reported as cancelled.
  if (base::WaitAny({ctx, report.Readable()}) == 0 && !report.Readable().Ready()) {
    CloseStdin();
    return ctx.Err();
  }
  auto r = report.TryRecv();
  return r ? *r : base::Error(ErrStdinClosed);
}

// Later writes are refused from here on, but the loop does the closing. Text still queued then is
// not flushed; its writers get ErrStdinClosed.
void Process::CloseStdin() {
  {
    std::lock_guard lock(reqMu_);
    if (!stdinOpen_) return;
    stdinOpen_ = false;
    closeStdinAsked_ = true;
  }
  wake();
}

base::Result<Result> Process::Result() const {
  std::lock_guard lock(mu_);
  // A failed wait outranks a passed capture limit, and either one replaces the result, partial
  // text included.
  if (waitErr_) return base::Unexpected(base::Errorf("{}: {}", argv_[0], waitErr_));
  if (!captureFailure_.empty()) return base::Unexpected(base::New(captureFailure_));
  command::Result r;
  r.ExitCode = exitSignal_ ? -1 : exitCode_;
  if (exitSignal_) r.Signal = signalText(exitSignal_);
  r.TimedOut = timedOut_.load();
  r.Stdout = stdoutBuf_;
  r.Stderr = stderrBuf_;
  return r;
}

base::Result<Result> Process::TakeResult() {
  auto r = Result();
  if (r) {
    std::lock_guard lock(mu_);
    r->Stdout = std::move(stdoutBuf_);
    r->Stderr = std::move(stderrBuf_);
    // A moved-from string has unspecified contents, so the clear is what makes it empty.
    stdoutBuf_.clear();
    stderrBuf_.clear();
  }
  return r;
}

void Process::closeStdinLocked() {
  stdinOpen_ = false;
  // Requests the loop has not picked up yet are answered too; otherwise their writers would wait
  // until their contexts ended.
  for (auto& w : newWrites_) writes_.push_back(std::move(w));
  newWrites_.clear();
  for (auto& w : writes_)
    if (w.report) (void)w.report->TrySend(base::Error(ErrStdinClosed));
  writes_.clear();
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

// Called once, when the pidfd reports the exit. exited_ closes before the remaining output is
// read, so Exited can come well before Done.
void Process::reap() {
  base::WaitStatus st = proc_->Wait();
  {
    std::lock_guard lock(mu_);
    reaped_ = true;
    if (st.err) {
      if (auto* exit = base::As<base::ExitError>(st.err)) {
        exitCode_ = exit->Code();
        exitSignal_ = exit->Signal();
      } else {
        waitErr_ = st.err;
      }
    } else {
      exitCode_ = 0;
    }
    graceTimer_.Stop();
  }
  timeoutTimer_.Stop();
  ctxStop_.Stop();
  exited_.Close();
  {
    std::lock_guard lock(reqMu_);
    closeStdinLocked();
  }
  // The quiet period starts at the exit, so a pipe that was silent for long before it still gets
  // the full kQuietAfterExit.
  auto now = clock_->Monotonic();
  for (auto& p : pipes_) p->lastRead = now;
}

// False means the chunk is held in p.pending; the loop tries it again each round before it reads
// more from that pipe.
bool Process::deliver(Pipe& p, Chunk c) {
  if (abandon_.IsClosed()) return true;  // nobody takes it: dropped
  // Mark first, then try: a consumer that takes a chunk after the failed
  // try sees the mark and wakes the loop.
  // Only this loop sends, so room seen here is room for the send.
  readerBlocked_ = true;
  if (chunks_->chans_.Len() >= kChunkQueueSize) {
    p.pending = std::move(c);
    return false;
  }
  readerBlocked_ = false;
  (void)chunks_->chans_.TrySend(std::move(c));
  if (notify_) notify_();
  return true;
}

void Process::readPipe(Pipe& p) {
  // One call reads at most 64 times 32768 bytes, 2 MiB, so a flooding stream cannot keep the loop
  // from the other pipe, standard input or the exit.
  char buf[kReadSize];
  // A captured pipe is drained while it has data; a streamed one gives one
  // chunk per read so the queue bounds it.
  for (int rounds = 0; rounds < 64 && p.fd.valid() && !p.pending; ++rounds) {
    ssize_t n = ::read(p.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      p.fd.Reset();
      return;
    }
    if (reaped_) p.lastRead = clock_->Monotonic();
    if (p.buf) {
      if (p.capped) continue;  // past the cap: drained and dropped
      // Exactly captureLimit_ bytes are still allowed. The read that would pass the limit is
      // dropped whole, and reading goes on so that the child does not block on a full pipe.
      if (p.buf->size() + static_cast<size_t>(n) > captureLimit_) {
        p.capped = true;
        {
          std::lock_guard lock(mu_);
          if (captureFailure_.empty())
            captureFailure_ = "jov.exec: " + std::string(p.isErr ? "stderr" : "stdout") + " passed " +
                              std::to_string(captureLimit_) +
                              " bytes, so the command was stopped; stream large output to a function with "
                              "jov.exec.start";
        }
        Stop();
        continue;
      }
      p.buf->append(buf, static_cast<size_t>(n));
      continue;
    }
    std::string data(buf, static_cast<size_t>(n));
    if (normalize_) normalizeNewlines(data);
    deliver(p, Chunk{p.isErr, std::move(data)});
    return;
  }
}

void Process::writeStdin() {
  while (stdinFd_ >= 0 && !writes_.empty()) {
    // A partly written request stays at the front with its offset. If the pipe takes 65536 of
    // 100000 bytes, the next call goes on with the other 34464.
    WriteRequest& w = writes_.front();
    while (w.off < w.data.size()) {
      ssize_t n = ::write(stdinFd_, w.data.data() + w.off, w.data.size() - w.off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {
        base::Error err = base::Errno(errno);
        if (w.report) (void)w.report->TrySend(base::Error(err));
        writes_.pop_front();
        // The child closed its input: every later write fails the same way.
        for (auto& rest : writes_)
          if (rest.report) (void)rest.report->TrySend(base::Error(err));
        writes_.clear();
        return;
      }
      w.off += static_cast<size_t>(n);
    }
    if (w.report) (void)w.report->TrySend(base::Error());
    writes_.pop_front();
  }
  // Closing gives the child its end of file after the Stdin text; an input opened for WriteStdin
  // stays open.
  if (writes_.empty() && closeStdinWhenWritten_ && stdinFd_ >= 0) {
    ::close(stdinFd_);
    stdinFd_ = -1;
  }
}

void Process::loop() {
  auto self = shared_from_this();
  const int pidfd = proc_->Pidfd();
  std::vector<pollfd> fds;
  std::vector<Pipe*> polled;
  for (;;) {
    bool anyPipe = false;
    for (auto& p : pipes_) anyPipe = anyPipe || p->fd.valid();
    // A pipe with a held chunk still has a valid fd, so the loop does not end here before that
    // chunk is queued or dropped.
    if (reaped_ && !anyPipe) break;

    fds.clear();
    polled.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    if (!reaped_) fds.push_back({pidfd, POLLIN, 0});
    size_t stdinAt = fds.size();
    // Polled only when there is text to write: an empty pipe is writable all the time, and the
    // loop would spin.
    if (stdinFd_ >= 0 && !writes_.empty()) fds.push_back({stdinFd_, POLLOUT, 0});
    else stdinAt = SIZE_MAX;
    size_t pipesAt = fds.size();
    for (auto& p : pipes_) {
      if (!p->fd.valid() || p->pending) continue;
      fds.push_back({p->fd.get(), POLLIN, 0});
      polled.push_back(p.get());
    }
    int timeout = -1;
    if (reaped_) {
      auto now = clock_->Monotonic();
      for (auto& p : pipes_) {
        if (!p->fd.valid() || p->pending) continue;
        // Rounded up so poll does not return just before the limit: 600.3 ms left becomes 601. The
        // pipe that runs out first sets the time-out.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(p->lastRead + kQuietAfterExit - now).count();
        left = std::max<int64_t>(left, 0);
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;

    // The counter is reset before the requests are collected, so one that comes in later wakes the
    // next poll.
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
    }
    {
      std::lock_guard lock(reqMu_);
      if (closeStdinAsked_) {
        closeStdinAsked_ = false;
        closeStdinLocked();
      }
      for (auto& w : newWrites_) writes_.push_back(std::move(w));
      newWrites_.clear();
    }
    // Chunks held back by a full queue go first, so their stream keeps its order.
    for (auto& p : pipes_) {
      if (!p->pending) continue;
      Chunk c = std::move(*p->pending);
      p->pending.reset();
      if (deliver(*p, std::move(c)) && reaped_) p->lastRead = clock_->Monotonic();
    }
    if (!reaped_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) reap();
    // reap may just have closed the input; writeStdin then finds stdinFd_ at -1 and does nothing.
    if (stdinAt != SIZE_MAX && fds[stdinAt].revents) writeStdin();
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[pipesAt + i].revents) readPipe(*polled[i]);
    }
    if (reaped_) {
      auto now = clock_->Monotonic();
      for (auto& p : pipes_)
        if (p->fd.valid() && !p->pending && now - p->lastRead >= kQuietAfterExit) p->fd.Reset();
    }
  }
  abandonWake_.Stop();
  for (auto& p : pipes_) p->pending.reset();
  // Captured text is converted once, at the end, so a CR LF split between two reads is still
  // found. done_ closes after this, when the buffers no longer change.
  if (normalize_) {
    normalizeNewlines(stdoutBuf_);
    normalizeNewlines(stderrBuf_);
  }
  done_.Close();
}

// Dropping a name removes every entry of it, duplicates included. Base A=1, B=2, C=3 with B=x and
// A=y set gives C=3, A=y, B=x; a name both unset and set ends up set.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::map<std::string, std::string>& set,
                                  const std::vector<std::string>& unset) {
  std::vector<std::string> out = base;
  auto drop = [&](std::string_view name) {
    std::erase_if(out, [&](const std::string& e) { return environ::KeyEqual(environ::Name(e), name); });
  };
  for (const auto& name : unset) drop(name);
  for (const auto& [name, value] : set) {
    drop(name);
    out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace internal::script::command
