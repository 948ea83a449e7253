// The process a plug-in's record may name in place of the started program.
// The record is the plug-in's own word, so the ID is taken only for a
// descendant of the started command, and only through a pidfd: once held,
// the descriptor names that one process whatever later reuses its ID.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/text/format.h"
#include "internal/blockplugin/blockplugin.h"
#include "internal/procinfo/procinfo.h"

namespace internal::blockplugin {
namespace {

constexpr std::chrono::seconds kNestedInterruptWait{2};
constexpr std::chrono::seconds kNestedKillWait{1};
// A chain of parents longer than this is not a plug-in's wrapper.
constexpr int kMaxAncestry = 64;

class pidfdProcess final : public nestedProcess {
 public:
  pidfdProcess(int pid, base::Fd fd) : pid_(pid), fd_(std::move(fd)) {}
  int PID() const override { return pid_; }
  bool Exited() const override {
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0;
  }
  base::Error Signal(int sig) override {
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0 || errno == ESRCH) return {};
    return base::Errorf("signaling process {}: {}", pid_, base::Errno(errno));
  }
  base::Error WaitGone(std::chrono::nanoseconds limit) override {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return base::Errorf("waiting for process {}: {}", pid_, base::Errno(errno));
      if (n == 0 && std::chrono::steady_clock::now() >= until) {
        return base::Errorf("timed out after {}", base::FormatDuration(limit));
      }
    }
  }

 private:
  const int pid_;
  base::Fd fd_;
};

}  // namespace

namespace detail {

bool IsDescendant(int pid, int ancestor) {
  if (pid <= 1 || ancestor <= 0 || pid == ancestor) return false;
  int at = pid;
  for (int i = 0; i < kMaxAncestry; ++i) {
    auto st = procinfo::System().ReadStat(at);
    if (!st) return false;
    if (st->ppid == ancestor) return true;
    if (st->ppid <= 1) return false;
    at = st->ppid;
  }
  return false;
}

}  // namespace detail

base::Result<std::shared_ptr<nestedProcess>> adoptNestedProcess(const blockexec::Process& proc) {
  const int64_t pid = proc.ConnectionInfo().PID;
  const int command = proc.CommandPID();
  if (pid <= 0 || pid == command) return std::shared_ptr<nestedProcess>();
  if (pid > INT32_MAX)
    return base::Unexpected(base::Errorf("process {} is not a descendant of process {}", pid, command));
  // The descriptor first and the ancestry after: if the process is still
  // alive once its parents were read, they were its own parents.
  base::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!fd) {
    if (errno == ESRCH) return std::shared_ptr<nestedProcess>();  // gone already: nothing to stop
    return base::Unexpected(base::Errorf("finding process {}: {}", pid, base::Errno(errno)));
  }
  auto held = std::make_shared<pidfdProcess>(static_cast<int>(pid), std::move(fd));
  if (!detail::IsDescendant(static_cast<int>(pid), command)) {
    if (held->Exited()) return std::shared_ptr<nestedProcess>();
    return base::Unexpected(base::Errorf("process {} is not a descendant of process {}", pid, command));
  }
  if (held->Exited()) return std::shared_ptr<nestedProcess>();
  return std::shared_ptr<nestedProcess>(std::move(held));
}

base::Error closeNestedAdvertisedProcess(nestedProcess* nested) {
  // One that has exited is skipped: its ID may belong to another process by now.
  if (!nested || nested->Exited()) return {};
  if (base::Error err = nested->Signal(SIGINT)) return err;
  if (!nested->WaitGone(kNestedInterruptWait)) return {};
  if (base::Error err = nested->Signal(SIGKILL)) return err;
  if (base::Error err = nested->WaitGone(kNestedKillWait)) {
    return base::Errorf("nested block plugin process {} did not exit: {}", nested->PID(), err);
  }
  return {};
}

base::Error closeProcess(const std::shared_ptr<blockexec::Process>& process, nestedProcess* nested) {
  if (!process) return {};
  base::Error nestedErr = closeNestedAdvertisedProcess(nested);
  return base::Join(nestedErr, process->Close());
}

}  // namespace internal::blockplugin
