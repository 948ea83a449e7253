#include "internal/pty/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/sync/context.h"
#include "base/sync/task.h"
#include "internal/procinfo/procinfo.h"
#include "internal/pty/watcher.h"

namespace internal::pty {

namespace {

constexpr int kMaxSize = 0x7FFF;
// How long the job has to go after the hang-up before it is killed.
constexpr auto kKillDelay = std::chrono::seconds(2);
// How long a killed job has to be gone.
constexpr auto kKillWait = std::chrono::seconds(1);
// Looks at an ending job come often at first, when most jobs go, then
// seldom: each one walks the job's processes.
constexpr auto kEndPollFirst = std::chrono::milliseconds(5);
constexpr auto kEndPollMax = std::chrono::milliseconds(50);
// How long WaitClosedJobs waits for the kills it hurried: the jobs' own
// wait after the kill, and a little for them to report.
constexpr auto kHurriedWait = kKillWait + std::chrono::milliseconds(250);

base::Error SizeError(const Winsize& s) {
  return base::Errorf("pty: invalid console size {}x{}: {}", s.Cols, s.Rows, base::Errno(EINVAL));
}

bool SizeOK(const Winsize& s) { return s.Cols >= 1 && s.Cols <= kMaxSize && s.Rows >= 1 && s.Rows <= kMaxSize; }

base::Error SetWinsize(int fd, const Winsize& s) {
  struct winsize ws {};
  ws.ws_row = s.Rows;
  ws.ws_col = s.Cols;
  ws.ws_xpixel = s.Width;
  ws.ws_ypixel = s.Height;
  if (ioctl(fd, TIOCSWINSZ, &ws) != 0) return base::Errorf("pty: setting the size: {}", base::Errno(errno));
  return {};
}

// The child's group as /proc/PID/cgroup names it ("0::/a/b" gives "/a/b").
std::string CgroupOf(const std::string& root, int pid) {
  auto data = base::ReadFile(root + "/" + std::to_string(pid) + "/cgroup");
  if (!data) return {};
  const size_t at = data->find("0::");
  if (at == std::string::npos || (at != 0 && (*data)[at - 1] != '\n')) return {};
  std::string path = data->substr(at + 3);
  return path.substr(0, path.find('\n'));
}

bool AliveInSession(int pid, int sid, int* pgrp = nullptr) {
  auto st = procinfo::System().ReadStat(pid);
  if (!st || st->session != sid) return false;
  if (pgrp) *pgrp = st->pgrp;
  return true;
}

// SessionMembers gives the live processes of a session job. The walk goes
// down the session's trees rather than reading every process on the
// system, since every closed terminal looks more than once; a process with
// the session's number and another start time has taken the number over,
// and the walk then finds nothing of this job.
std::vector<int> SessionMembers(int sid, uint64_t child_start) {
  std::vector<int> members;
  ProcessTable table;
  table.Walk = true;
  std::vector<uint32_t> ids;
  if (base::Error err = table.AppendSession(sid, child_start, nullptr, false, ids); !err) {
    members.assign(ids.begin(), ids.end());
  } else if (base::Is(err, base::ErrUnsupported)) {
    if (auto leader = procinfo::System().ReadStat(sid); leader && leader->starttime != child_start) return {};
    if (table.Ensure()) return {};
    for (const auto& p : table.procs()) {
      if (p.session == sid) members.push_back(p.pid);
    }
  }
  return members;
}

// Whether a process of the session still runs: a zombie runs nothing, and
// one that waits for a reaper that never comes must not hold a stop up.
bool SessionRuns(int sid, uint64_t child_start) {
  for (int pid : SessionMembers(sid, child_start)) {
    auto st = procinfo::System().ReadStat(pid);
    if (st && st->session == sid && st->state != 'Z' && st->state != 'X') return true;
  }
  return false;
}

// KillSession kills what is left of a session job. Each member is opened as
// a pidfd and checked again through it, so a number reused between the scan
// and the signal is never hit.
void KillSession(int sid, uint64_t child_start) {
  for (int pid : SessionMembers(sid, child_start)) {
    base::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) continue;
    if (!AliveInSession(pid, sid)) continue;
    syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  }
}

void KillCgroup(int dirfd) {
  auto fd = base::OpenAt(dirfd, "cgroup.kill", O_WRONLY);
  if (!fd) return;
  (void)!write(*fd, "1", 1);
  close(*fd);
}

// Whether the group holds a process; an unreadable group counts as empty,
// since nothing could be done about it anyway.
bool CgroupPopulated(int dirfd) {
  auto fd = base::OpenAt(dirfd, "cgroup.events", O_RDONLY);
  if (!fd) return false;
  char buf[256];
  const ssize_t n = ::pread(*fd, buf, sizeof buf - 1, 0);
  close(*fd);
  if (n <= 0) return false;
  const std::string_view events(buf, static_cast<size_t>(n));
  return events.find("populated 1") != std::string_view::npos;
}

// The jobs of closed terminals that are still ending. Each gets its grace
// on a task of its own, which the server's exit would cut short: a program
// that ignores the hang-up would then outlive the server. WaitClosedJobs
// waits for them, and a hurry ends the grace of every job begun before it.
struct endingJobs {
  std::mutex mu;
  std::condition_variable changed;
  int running = 0;
  uint64_t begun = 0;      // tickets handed out
  uint64_t hurryUpTo = 0;  // jobs with a ticket up to this one are killed now
};

endingJobs& Ending() {
  static auto* jobs = new endingJobs;  // outlives every task at the exit
  return *jobs;
}

// EndJob ends a closed terminal's job: the hang-up has asked it to go; what
// is left after the grace, or at a hurry, is killed. It returns once the
// job is gone, or the kill had its time.
void EndJob(uint64_t ticket, int sid, uint64_t start, int dirfd) {
  endingJobs& jobs = Ending();
  auto runs = [&] { return (dirfd >= 0 && CgroupPopulated(dirfd)) || SessionRuns(sid, start); };
  // Whether the job is gone by until; a hurry, when it counts, ends the
  // wait at once.
  auto gone = [&](std::chrono::steady_clock::time_point until, bool hurries) {
    std::chrono::milliseconds pause = kEndPollFirst;
    for (;;) {
      if (!runs()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      std::unique_lock lock(jobs.mu);
      const auto hurried = [&] { return hurries && ticket <= jobs.hurryUpTo; };
      if (jobs.changed.wait_for(lock, std::min<std::chrono::nanoseconds>(pause, until - now), hurried)) return false;
      pause = std::min(pause * 2, kEndPollMax);
    }
  };
  if (!gone(std::chrono::steady_clock::now() + kKillDelay, true)) {
    if (dirfd >= 0) KillCgroup(dirfd);
    KillSession(sid, start);
    (void)gone(std::chrono::steady_clock::now() + kKillWait, false);
  }
  if (dirfd >= 0) close(dirfd);
  {
    std::lock_guard lock(jobs.mu);
    --jobs.running;
  }
  jobs.changed.notify_all();
}

}  // namespace

StartOption WithSize(Winsize size) {
  return [size](startOptions& o) { o.size = size; };
}

StartOption WithCgroup(std::shared_ptr<Cgroup> cgroup, std::function<void(const base::Error&)> onError) {
  return [cgroup = std::move(cgroup), onError = std::move(onError)](startOptions& o) {
    o.cgroup = cgroup;
    o.cgroupError = onError;
  };
}

Primary::Primary() = default;

Primary::~Primary() {
  (void)Close();
  if (cgroup_dir_ >= 0) close(cgroup_dir_);
}

base::Result<std::shared_ptr<Primary>> Start(base::Cmd& cmd, std::vector<StartOption> options) {
  if (cmd.process) return base::Unexpected(base::New("pty: command already started"));
  if (cmd.err) return base::Unexpected(cmd.err);
  const base::SpawnAttr& a = cmd.attr;
  if (a.setsid || a.ctty >= 0 || a.setpgid || a.cgroup_procs >= 0 || a.uid || a.gid) {
    return base::Unexpected(base::New("pty: process attributes are not supported when spawning on a pty"));
  }
  startOptions opts;
  for (auto& o : options) o(opts);
  if (!SizeOK(opts.size)) return base::Unexpected(SizeError(opts.size));
  if (cmd.path.empty()) return base::Unexpected(base::New("pty: no command"));

  std::string path = cmd.path;
  if (path[0] != '/' && !cmd.dir.empty()) path = cmd.dir + "/" + path;
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return base::Unexpected(base::Errorf("pty: getcwd: {}", base::Errno(errno)));
    path = std::string(cwd) + "/" + path;
  }
  JOV_ASSIGN_OR_RETURN(path, base::LookPath(path));
  if (cmd.env) {
    for (const auto& e : *cmd.env) {
      if (e.find('\0') != std::string::npos) return base::Unexpected(base::Errno(EINVAL));
    }
  }

  auto p = std::make_shared<Primary>();
  base::Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return base::Unexpected(base::Errorf("pty: posix_openpt: {}", base::Errno(errno)));
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
    return base::Unexpected(base::Errorf("pty: unlockpt: {}", base::Errno(errno)));
  }
  char name[128];
  if (ptsname_r(master.get(), name, sizeof name) != 0) {
    return base::Unexpected(base::Errorf("pty: ptsname: {}", base::Errno(errno)));
  }
  if (base::Error err = SetWinsize(master.get(), opts.size)) return base::Unexpected(err);
  JOV_ASSIGN_OR_RETURN(const int replica_fd, base::Open(name, O_RDWR));
  base::Fd replica(replica_fd);
  struct stat st {};
  if (fstat(replica.get(), &st) == 0) p->replica_dev_ = st.st_rdev;
  const int flags = fcntl(master.get(), F_GETFL);
  if (flags < 0 || fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Unexpected(base::Errorf("pty: fcntl: {}", base::Errno(errno)));
  }
  base::Fd close_ev(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  base::Fd exit_ev(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!close_ev || !exit_ev) return base::Unexpected(base::Errorf("pty: eventfd: {}", base::Errno(errno)));

  base::Fd procs, events;
  base::Fd cgroup_dir;
  if (opts.cgroup) {
    auto report = [&](const base::Error& err) {
      if (opts.cgroupError) opts.cgroupError(err);
      procs.Reset();
      events.Reset();
      cgroup_dir.Reset();
    };
    auto dir = opts.cgroup->OpenDir();
    auto pf = dir ? opts.cgroup->OpenProcs() : base::Result<int>(base::Unexpected(dir.error()));
    if (!pf) {
      if (dir) close(*dir);
      report(pf.error());
    } else {
      cgroup_dir.Reset(*dir);
      procs.Reset(*pf);
      auto ev = base::OpenAt(cgroup_dir.get(), "cgroup.events", O_RDONLY);
      if (ev) {
        events.Reset(*ev);
      } else {
        report(ev.error());
      }
    }
    (void)report;
  }

  base::SpawnRequest req;
  req.path = path;
  req.args = cmd.args;
  req.env = cmd.env;
  req.dir = cmd.dir;
  req.fds = {replica.get(), replica.get(), replica.get()};
  for (int fd : cmd.extra_files) req.fds.push_back(fd);
  req.attr.setsid = true;
  req.attr.ctty = 0;
  int cgroup_errno = 0;
  if (procs) {
    req.attr.cgroup_procs = procs.get();
    req.attr.cgroup_errno = &cgroup_errno;
  }
  auto proc = base::Spawn(req);
  if (!proc) return base::Unexpected(proc.error());
  std::shared_ptr<base::Process> child = std::move(*proc);
  replica.Reset();  // the child holds the only replica now: its last close is EIO here
  if (procs && cgroup_errno != 0) {
    if (opts.cgroupError) opts.cgroupError(base::Errorf("pty: joining the cgroup: {}", base::Errno(cgroup_errno)));
    events.Reset();
    cgroup_dir.Reset();
  }
  procs.Reset();

  p->master_ = master.Release();
  p->close_ev_ = close_ev.Release();
  p->exit_ev_ = exit_ev.Release();
  p->child_ = child;
  p->child_pid_ = child->Pid();
  if (auto cst = procinfo::System().ReadStat(child->Pid())) p->child_start_ = cst->starttime;
  if (cgroup_dir) {
    p->in_cgroup_ = true;
    p->cgroup_dir_ = cgroup_dir.Release();
    p->cgroup_path_ = CgroupOf("/proc", child->Pid());
  }
  std::weak_ptr<Primary> weak = p;
  auto key = ExitWatcher::Get().watch(weak, child->Pidfd(), events.get(), [weak] {
    if (auto primary = weak.lock()) primary->closeConsole();
  });
  if (!key) {
    // Nothing would ever end this child's output: do not leave it running.
    (void)child->Kill();
    child->Wait();
    return base::Unexpected(key.error());
  }
  p->exit_key_ = *key;
  cmd.process = child;
  cmd.stdin_ = {};
  cmd.stdout_ = {};
  cmd.stderr_ = {};
  return p;
}

bool Primary::enter() {
  std::lock_guard lock(mu_);
  if (closing_.load()) return false;
  ++active_;
  return true;
}

void Primary::leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

base::Result<size_t> Primary::readOnce(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(master_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0 || errno == EIO) {
      // EIO: the last replica is closed and everything written is read.
      output_done_.store(true, std::memory_order_release);
      return base::Unexpected(base::ErrEOF);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Unexpected(base::MakePathError("read", "/dev/ptmx", errno));
    if (closing_.load()) return base::Unexpected(base::ErrClosed);
    return size_t{0};
  }
}

base::Result<size_t> Primary::Read(std::span<char> buf) {
  if (!enter()) return base::Unexpected(base::ErrClosed);
  struct Leave {
    Primary* p;
    ~Leave() { p->leave(); }
  } guard{this};
  if (output_done_.load(std::memory_order_acquire)) return base::Unexpected(base::ErrEOF);
  for (;;) {
    auto n = readOnce(buf);
    if (!n || *n > 0) return n;
    const bool exited = exited_.load(std::memory_order_acquire);
    pollfd fds[3] = {{master_, POLLIN, 0}, {close_ev_, POLLIN, 0}, {exit_ev_, POLLIN, 0}};
    const int r = poll(fds, exited ? 2 : 3, exited ? int(kExitQuiet.count()) : -1);
    if (r < 0 && errno != EINTR) return base::Unexpected(base::Errorf("pty: poll: {}", base::Errno(errno)));
    if (r == 0 && exited) {
      output_done_.store(true, std::memory_order_release);
      return base::Unexpected(base::ErrEOF);
    }
    if (r > 0 && (fds[1].revents & POLLIN)) return base::Unexpected(base::ErrClosed);
  }
}

base::Result<size_t> Primary::ReadReady(std::span<char> buf) {
  if (!enter()) return base::Unexpected(base::ErrClosed);
  struct Leave {
    Primary* p;
    ~Leave() { p->leave(); }
  } guard{this};
  if (output_done_.load(std::memory_order_acquire)) return base::Unexpected(base::ErrEOF);
  // An empty read would look like the end of output.
  if (buf.empty()) return size_t{0};
  return readOnce(buf);
}

base::Result<size_t> Primary::Write(std::string_view data) {
  if (!enter()) return base::Unexpected(base::ErrClosed);
  struct Leave {
    Primary* p;
    ~Leave() { p->leave(); }
  } guard{this};
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Unexpected(base::MakePathError("write", "/dev/ptmx", errno));
    if (closing_.load()) return base::Unexpected(base::ErrClosed);
    pollfd fds[2] = {{master_, POLLOUT, 0}, {close_ev_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      return base::Unexpected(base::Errorf("pty: poll: {}", base::Errno(errno)));
    }
    if (fds[1].revents & POLLIN) return base::Unexpected(base::ErrClosed);
  }
  return done;
}

void Primary::closeConsole() {
  if (exited_.exchange(true)) return;
  const uint64_t one = 1;
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (exit_ev_ >= 0) (void)!::write(exit_ev_, &one, sizeof one);
    fn = std::move(on_closed_);
  }
  if (fn) fn();
}

void Primary::OnConsoleClosed(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!exited_.load()) {
      on_closed_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

base::Error Primary::Close() {
  std::call_once(close_once_, [this] {
    if (master_ < 0) return;  // never started
    {
      std::unique_lock lock(mu_);
      closing_.store(true);
      const uint64_t one = 1;
      (void)!::write(close_ev_, &one, sizeof one);
      // A number closed under a blocked call could be reused by the next
      // open, and the call would go on with a stranger's file.
      idle_.wait(lock, [this] { return active_ == 0; });
      if (::close(master_) != 0) close_err_ = base::MakePathError("close", "/dev/ptmx", errno);
      master_ = -1;
      ::close(close_ev_);
      ::close(exit_ev_);
      close_ev_ = exit_ev_ = -1;
    }
    if (exit_key_ != 0) ExitWatcher::Get().unwatch(exit_key_);
    const int sid = child_pid_;
    const uint64_t start = child_start_;
    const int dirfd = cgroup_dir_ >= 0 ? fcntl(cgroup_dir_, F_DUPFD_CLOEXEC, 3) : -1;
    // The hang-up asks the session to go; what stays is killed after a grace.
    uint64_t ticket = 0;
    {
      endingJobs& jobs = Ending();
      std::lock_guard lock(jobs.mu);
      ++jobs.running;
      ticket = ++jobs.begun;
    }
    base::Go("pty-end-job", [ticket, sid, start, dirfd] { EndJob(ticket, sid, start, dirfd); });
  });
  return close_err_;
}

base::Error Primary::KillChild() {
  if (!child_) return base::ErrProcessDone;
  return child_->Kill();
}

std::pair<int, base::Error> Primary::WaitChild() {
  if (!child_) return {-1, base::ErrUnsupported};
  base::WaitStatus st = child_->Wait();
  return {st.code, st.err};
}

base::Error WaitClosedJobs(const base::Context& ctx) {
  endingJobs& jobs = Ending();
  std::unique_lock lock(jobs.mu);
  // The context has no signal to wait on beside the jobs' own, so it is
  // looked at between their reports.
  while (jobs.running > 0 && !ctx.IsDone()) {
    jobs.changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return jobs.running == 0; });
  }
  if (jobs.running > 0) {
    jobs.hurryUpTo = jobs.begun;
    jobs.changed.notify_all();
    jobs.changed.wait_for(lock, kHurriedWait, [&] { return jobs.running == 0; });
  }
  if (jobs.running > 0) {
    return base::Errorf("pty: the processes of {} closed terminals are still running after the kill", jobs.running);
  }
  return {};
}

bool hasScreenBuffer(Primary&) { return false; }

base::Error clearScreenBuffer(Primary&) { return {}; }

base::Error resize(Primary& p, Winsize size) {
  if (!SizeOK(size)) return SizeError(size);
  std::lock_guard lock(p.mu_);
  if (p.master_ < 0 || p.closing_.load()) return base::ErrClosed;
  return SetWinsize(p.master_, size);
}

base::Result<uint64_t> ReplicaDevice(Primary& p) { return p.replica_dev_; }

bool IsConsoleHelperImage(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::string_view name : {"conhost.exe", "openconsole.exe", "wslhost.exe", "wslrelay.exe"}) {
    if (base.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < base.size() && same; ++i) {
      char c = base[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace internal::pty
