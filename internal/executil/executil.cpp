#include "internal/executil/executil.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/text/format.h"

namespace internal::executil {
namespace {

constinit const base::Sentinel ErrStarted{"executil: the command has already been started"};
constinit const base::Sentinel ErrAttr{"executil: the command sets process attributes of its own"};
constinit const base::Sentinel ErrStdin{"executil: standard input must be absent or an open file, not a writer"};

bool HasAttributes(const base::SpawnAttr& a) {
  return a.setsid || a.ctty >= 0 || a.setpgid || a.pgid != 0 || a.cgroup_procs >= 0 || a.cgroup_errno != nullptr ||
         a.uid || a.gid || a.pdeathsig;
}

using Writer = std::function<void(std::string_view)>;

// Pump copies the program's output pipes to their writers on one thread, so
// writers that share a buffer see the bytes in the order they were read,
// until every pipe reaches end of file or Stop is called.
class Pump {
 public:
  Pump() : stop_(::eventfd(0, EFD_CLOEXEC)) {}
  ~Pump() {
    if (thread_.joinable()) {
      Stop();
      thread_.join();
    }
  }

  bool ok() const { return stop_.valid(); }
  void Add(base::Fd r, Writer w) { pipes_.push_back({std::move(r), std::move(w)}); }
  bool empty() const { return pipes_.empty(); }
  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  base::SignalView Done() const { return done_; }
  void Stop() {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(stop_.get(), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Pipe {
    base::Fd fd;
    Writer w;
  };

  void Loop() {
    std::vector<pollfd> fds;
    char buf[16384];
    for (;;) {
      fds.clear();
      fds.push_back({stop_.get(), POLLIN, 0});
      for (const Pipe& p : pipes_) fds.push_back({p.fd.valid() ? p.fd.get() : -1, POLLIN, 0});
      if (fds.size() == 1 || [&] {
            for (size_t i = 1; i < fds.size(); ++i) {
              if (fds[i].fd >= 0) return false;
            }
            return true;
          }()) {
        break;
      }
      const int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        Pipe& p = pipes_[i - 1];
        const ssize_t r = ::read(p.fd.get(), buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
          p.fd.Reset();
          continue;
        }
        p.w(std::string_view(buf, static_cast<size_t>(r)));
      }
    }
    done_.Close();
  }

  base::Fd stop_;
  std::vector<Pipe> pipes_;
  std::thread thread_;
  base::Signal done_;
};

}  // namespace

ExitError::ExitError(base::Error exit, std::string stderr_text) : exit_{std::move(exit)}, stderr_(std::move(stderr_text)) {}

base::Error Run(const base::Context& ctx, base::Cmd& cmd) {
  if (cmd.err) return cmd.err;
  if (cmd.process) return ErrStarted;
  if (HasAttributes(cmd.attr)) return ErrAttr;
  if (cmd.stdin_.writer) return ErrStdin;

  Pump pump;
  if (!pump.ok()) return base::Errorf("executil: eventfd: {}", base::Errno(errno));
  // Writers are fed by the pump rather than by the command's own copiers,
  // which wait for end of file however long the program's children keep the
  // pipe open.
  base::Stream saved_out = cmd.stdout_, saved_err = cmd.stderr_;
  std::vector<base::Fd> child_ends;
  auto route = [&](base::Stream& s) -> base::Error {
    if (!s.writer) return {};
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Errorf("executil: pipe: {}", base::Errno(errno));
    pump.Add(base::Fd(p[0]), s.writer);
    child_ends.emplace_back(p[1]);
    s = base::Stream::FromFd(p[1]);
    return {};
  };
  base::Error err = route(cmd.stdout_);
  if (!err) err = route(cmd.stderr_);
  if (!err) err = cmd.Start();
  cmd.stdout_ = std::move(saved_out);
  cmd.stderr_ = std::move(saved_err);
  child_ends.clear();
  if (err) return err;

  if (!pump.empty()) pump.Start();
  std::shared_ptr<base::Process> proc = cmd.process;
  base::AfterFuncHandle watcher = base::AfterFunc(ctx, [proc] { (void)proc->Kill(); });
  err = cmd.Wait();
  watcher.Stop();

  if (!pump.empty()) {
    if (base::WaitAny({pump.Done(), ctx.Done()}) != 0 && !pump.Done().WaitFor(kPipeGrace)) pump.Stop();
    pump.Join();
  }
  return err;
}

Captured Output(const base::Context& ctx, base::Cmd& cmd) {
  Captured c;
  std::string errbuf;
  cmd.stdout_ = base::Stream::Capture(&c.out);
  cmd.stderr_ = base::Stream::Capture(&errbuf);
  c.err = Run(ctx, cmd);
  if (dynamic_cast<const base::ExitError*>(c.err.node()) != nullptr) {
    c.err = base::MakeError<ExitError>(std::move(c.err), std::move(errbuf));
  }
  return c;
}

Captured CombinedOutput(const base::Context& ctx, base::Cmd& cmd) {
  Captured c;
  cmd.stdout_ = base::Stream::Capture(&c.out);
  cmd.stderr_ = base::Stream::Capture(&c.out);
  c.err = Run(ctx, cmd);
  return c;
}

}  // namespace internal::executil
