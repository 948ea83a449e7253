#include "base/exec/exec.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/sync/cpus.h"
#include "base/sync/processthread.h"
#include "base/text/format.h"

extern char** environ;

namespace base {

constinit const Sentinel ErrProcessDone{"os: process already finished"};
constinit const Sentinel ErrExecNotFound{"executable file not found in $PATH"};

std::string SignalName(int sig) {
  const char* d = strsignal(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ExitError::message() const {
  if (signal_ != 0) return "signal: " + SignalName(signal_) + (core_ ? " (core dumped)" : "");
  return "exit status " + std::to_string(code_);
}

namespace {

WaitStatus StatusOf(const siginfo_t& info) {
  WaitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
    if (st.code != 0) st.err = MakeError<ExitError>(st.code, 0, false);
  } else {
    st.code = -1;
    st.err = MakeError<ExitError>(0, info.si_status, info.si_code == CLD_DUMPED);
  }
  return st;
}

// The soft open-file limit the process started with, when it was raised.
std::atomic<bool> g_nofile_raised{false};
struct rlimit g_nofile_original {};

}  // namespace

void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
    const struct rlimit original = lim;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    g_nofile_original = original;
    g_nofile_raised.store(true, std::memory_order_release);
  });
}

Process::Process(pid_t pid, int pidfd, bool leads_group) : pid_(pid), pidfd_(pidfd), leads_group_(leads_group) {}

Process::~Process() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Process::Reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

Error Process::Signal(int sig) {
  if (pidfd_ >= 0) {
    // A pidfd names this process and no other: after the reap the call
    // fails with ESRCH instead of reaching whoever got the number next.
    if (syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0) return {};
    if (errno == ESRCH) return ErrProcessDone;
    return Errorf("pidfd_send_signal: {}", Errno(errno));
  }
  // Without a pidfd the reap takes this lock, so the pid cannot be reused
  // while the signal is sent.
  std::lock_guard lock(mu_);
  if (reaped_) return ErrProcessDone;
  if (::kill(pid_, sig) == 0) return {};
  if (errno == ESRCH) return ErrProcessDone;
  return Errorf("kill: {}", Errno(errno));
}

Error Process::Kill() { return Signal(SIGKILL); }

Error Process::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return ErrProcessDone;
  // -1 would be every process this one may signal, and 0 this one's own group.
  if (!leads_group_ || pid_ <= 1) return Errorf("kill: process {} leads no process group of its own", pid_);
  if (::kill(-pid_, sig) == 0) return {};
  if (errno == ESRCH) return ErrProcessDone;
  return Errorf("kill: {}", Errno(errno));
}

namespace {

// What waitid is given: the pidfd where there is one.
idtype_t WaitType(int pidfd) { return pidfd >= 0 ? static_cast<idtype_t>(P_PIDFD) : P_PID; }
id_t WaitID(pid_t pid, int pidfd) { return pidfd >= 0 ? static_cast<id_t>(pidfd) : static_cast<id_t>(pid); }

// Whether a process that is not a zombie, besides aside, has pgid as its
// group. The command name may hold any byte, ")" too, but it is at most 15
// bytes and only numbers follow it, so the first bytes of the line hold the
// fields.
bool LiveInGroup(pid_t pgid, pid_t besides) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(proc);
    if (!e) break;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (besides > 0 && std::atol(e->d_name) == besides) continue;
    char path[sizeof e->d_name + 16];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    found = pgrp == pgid && state != 'Z' && state != 'X';
  }
  ::closedir(proc);
  return found;
}

}  // namespace

bool Process::GroupAlive(pid_t besides) const {
  std::lock_guard lock(mu_);
  return leads_group_ && !reaped_ && LiveInGroup(pid_, besides);
}

WaitStatus Process::WaitExit() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
  }
  siginfo_t info{};
  int rc;
  do rc = waitid(WaitType(pidfd_), WaitID(pid_, pidfd_), &info, WEXITED | WNOWAIT);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return StatusOf(info);
  const int err = errno;
  std::lock_guard lock(mu_);
  if (reaped_) return status_;  // reaped meanwhile
  return {-1, Errorf("waitid: {}", Errno(err))};
}

WaitStatus Process::Wait() {
  std::call_once(once_, [this] {
    const idtype_t type = WaitType(pidfd_);
    const id_t id = WaitID(pid_, pidfd_);
    // Wait without reaping first, then reap under the lock that the
    // signals take.
    siginfo_t info{};
    int rc;
    do rc = waitid(type, id, &info, WEXITED | WNOWAIT);
    while (rc != 0 && errno == EINTR);
    const int err = errno;
    std::lock_guard lock(mu_);
    if (rc != 0) {
      // Not a child to wait for (any more): its ID is no longer held.
      status_ = {-1, Errorf("waitid: {}", Errno(err))};
      reaped_ = true;
      return;
    }
    do rc = waitid(type, id, &info, WEXITED);
    while (rc != 0 && errno == EINTR);
    status_ = rc == 0 ? StatusOf(info) : WaitStatus{-1, Errorf("waitid: {}", Errno(errno))};
    reaped_ = true;
  });
  return status_;
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) {
    const size_t eq = env[i].find('=');
    if (eq == std::string::npos) continue;
    last[std::string_view(env[i]).substr(0, eq)] = i;
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (size_t i = 0; i < env.size(); ++i) {
    const size_t eq = env[i].find('=');
    if (eq != std::string::npos && last[std::string_view(env[i]).substr(0, eq)] != i) continue;
    out.push_back(env[i]);
  }
  return out;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

namespace {

// What the child reads and where it reports a failure. The child shares the
// parent's memory until it execs, and the parent is suspended meanwhile, so
// the child writes its error straight into this record.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int* fds;  // the child's descriptors, by number; may be rewritten
  int nfds;
  int devnull;
  SpawnAttr attr;
  bool restore_nofile;
  struct rlimit nofile;
  bool restore_affinity;
  cpu_set_t affinity;
  pid_t parent;  // the spawning process, for the parent-death tie
  int err;
  const char* step;
  int report;  // ThreadSanitizer build: where the forked child tells the above, or -1
};

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer takes a raw clone for a fork and resets its own state,
// which with CLONE_VM is the parent's state too: every thread's history is
// lost and hundreds of false reports follow. Its build spawns through
// glibc's fork, which the sanitizer knows; the child then has a copy of the
// parent's memory, so what it would write into ChildArgs travels back over
// a close-on-exec pipe instead.
constexpr bool kForkSpawn = true;
#else
constexpr bool kForkSpawn = false;
#endif

// One record on the report pipe: a failed step (fatal) or the errno of a
// cgroup join the child went on without.
struct ChildReport {
  bool fatal;
  int err;
  const char* step;  // a literal, at the same address in the parent
};

void TellParent(const ChildArgs* a, bool fatal, int err, const char* step) {
  if (a->report < 0) return;
  ChildReport r{fatal, err, step};
  syscall(SYS_write, a->report, &r, sizeof r);
}

// The kernel's sigaction layout, for the raw call: the child must not go
// through libc or sanitizer wrappers that touch the shared memory.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

#define JOV_CHILD_FAIL(what)  \
  do {                        \
    a->err = errno;           \
    a->step = what;           \
    TellParent(a, true, a->err, a->step); \
    syscall(SYS_exit_group, 127); \
  } while (0)

__attribute__((no_sanitize("address", "undefined"))) __attribute__((noinline)) int ChildMain(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  // Handlers of the server must never run in the child.
  KernelSigaction dfl{};
  for (long sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8L);
  }
  if (a->attr.setsid && syscall(SYS_setsid) < 0) JOV_CHILD_FAIL("setsid");
  if (a->attr.setpgid && syscall(SYS_setpgid, 0L, static_cast<long>(a->attr.pgid)) < 0) JOV_CHILD_FAIL("setpgid");
  if (a->attr.cgroup_procs >= 0) {
    if (syscall(SYS_write, a->attr.cgroup_procs, "0", 1L) < 0) {
      if (!a->attr.cgroup_errno) JOV_CHILD_FAIL("joining the cgroup");
      *a->attr.cgroup_errno = errno;
      TellParent(a, false, errno, nullptr);
    }
  }
  if (a->attr.gid) {
    if (syscall(SYS_setgroups, 0L, nullptr) < 0) JOV_CHILD_FAIL("setgroups");
    if (syscall(SYS_setresgid, static_cast<long>(*a->attr.gid), static_cast<long>(*a->attr.gid),
                static_cast<long>(*a->attr.gid)) < 0)
      JOV_CHILD_FAIL("setgid");
  }
  if (a->attr.uid && syscall(SYS_setresuid, static_cast<long>(*a->attr.uid), static_cast<long>(*a->attr.uid),
                             static_cast<long>(*a->attr.uid)) < 0)
    JOV_CHILD_FAIL("setuid");
  // After the credentials change, which clears it. A spawner that died
  // before the tie was made would never send the signal: then the child
  // does not go on.
  if (a->attr.pdeathsig) {
    if (syscall(SYS_prctl, static_cast<long>(PR_SET_PDEATHSIG), static_cast<long>(SIGKILL), 0L, 0L, 0L) < 0)
      JOV_CHILD_FAIL("prctl");
    if (syscall(SYS_getppid) != a->parent) syscall(SYS_exit_group, 127);
  }

  // Descriptors: first move every source that a lower target would
  // overwrite above all targets, then put each in place.
  const int n = a->nfds;
  if (a->report >= 0 && a->report < n) {
    const long nfd = syscall(SYS_fcntl, a->report, F_DUPFD_CLOEXEC, static_cast<long>(n));
    if (nfd < 0) JOV_CHILD_FAIL("dup");
    a->report = static_cast<int>(nfd);
  }
  for (int i = 0; i < n; ++i) {
    if (a->fds[i] < 0) a->fds[i] = a->devnull;
  }
  for (int i = 0; i < n; ++i) {
    if (a->fds[i] < n && a->fds[i] != i) {
      const long nfd = syscall(SYS_fcntl, a->fds[i], F_DUPFD_CLOEXEC, static_cast<long>(n));
      if (nfd < 0) JOV_CHILD_FAIL("dup");
      a->fds[i] = static_cast<int>(nfd);
    }
  }
  for (int i = 0; i < n; ++i) {
    if (a->fds[i] == i) {
      if (syscall(SYS_fcntl, i, F_SETFD, 0L) < 0) JOV_CHILD_FAIL("fcntl");
    } else if (syscall(SYS_dup3, a->fds[i], i, 0L) < 0) {
      JOV_CHILD_FAIL("dup3");
    }
  }
  if (a->attr.setsid && a->attr.ctty >= 0 && syscall(SYS_ioctl, a->attr.ctty, TIOCSCTTY, 0L) < 0)
    JOV_CHILD_FAIL("setting the controlling terminal");
  if (a->dir && syscall(SYS_chdir, a->dir) < 0) JOV_CHILD_FAIL("chdir");
  if (a->restore_nofile) syscall(SYS_prlimit64, 0L, static_cast<long>(RLIMIT_NOFILE), &a->nofile, nullptr);
  if (a->restore_affinity) syscall(SYS_sched_setaffinity, 0L, sizeof a->affinity, &a->affinity);
  // The report pipe must stay open until the exec, which closes it.
  if (kForkSpawn || syscall(SYS_close_range, static_cast<unsigned>(n), ~0U, 0L) < 0) {
    // Older kernels: everything the server opens is close-on-exec anyway.
    syscall(SYS_close_range, static_cast<unsigned>(n), ~0U, static_cast<long>(CLOSE_RANGE_CLOEXEC));
  }
  unsigned long empty = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, 8L);
  syscall(SYS_execve, a->path, a->argv, a->envp);
  JOV_CHILD_FAIL("exec");
  return 127;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::vector<char*> CStrings(std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (auto& s : list) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::atomic<bool> g_no_clone_pidfd{false};

Result<std::unique_ptr<Process>> SpawnHere(const SpawnRequest& req);

// The thread that spawns children tied to this process's life: the kernel
// sends the parent-death signal when the spawning thread ends, so it must
// be one that never ends before the process. Requests run in turn.
class TiedSpawner {
 public:
  static TiedSpawner& Get() {
    static TiedSpawner* s = new TiedSpawner();
    static ProcessThread thread([] { s->Loop(); }, [] { s->Stop(); });
    return *s;
  }

  Result<std::unique_ptr<Process>> Spawn(const SpawnRequest& req) {
    Job job{&req};
    std::unique_lock lock(mu_);
    if (std::this_thread::get_id() == id_) {
      lock.unlock();
      return SpawnHere(req);
    }
    if (stopped_) return Unexpected(Errorf("fork/exec {}: the process is exiting", req.path));
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return std::move(job.result);
  }

 private:
  struct Job {
    const SpawnRequest* req;
    Result<std::unique_ptr<Process>> result = Unexpected(Error());
    bool done = false;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    id_ = std::this_thread::get_id();
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto result = SpawnHere(*job->req);
      lock.lock();
      job->result = std::move(result);
      job->done = true;
      cv_.notify_all();
    }
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (Job* job : queue_) {
      job->result = Unexpected(Errorf("fork/exec {}: the process is exiting", job->req->path));
      job->done = true;
    }
    queue_.clear();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  std::thread::id id_;
  bool stopped_ = false;
};

}  // namespace

Result<std::unique_ptr<Process>> Spawn(const SpawnRequest& req) {
  if (req.attr.pdeathsig) return TiedSpawner::Get().Spawn(req);
  return SpawnHere(req);
}

namespace {

// The child both spawns made: its Process, or the step that failed in it
// (the child is reaped then).
Result<std::unique_ptr<Process>> Spawned(const SpawnRequest& req, const ChildArgs& a, pid_t pid, int pidfd) {
  const bool leads_group = req.attr.setsid || (req.attr.setpgid && req.attr.pgid == 0);
  auto proc = std::make_unique<Process>(pid, pidfd, leads_group);
  if (a.err != 0) {
    proc->Wait();
    Error cause = Errno(a.err);
    if (std::strcmp(a.step, "exec") != 0) cause = Errorf("{}: {}", a.step, cause);
    return Unexpected(MakeError<PathError>("fork/exec", req.path, cause));
  }
  return proc;
}

// The ThreadSanitizer build's spawn (kForkSpawn).
Result<std::unique_ptr<Process>> ForkSpawn(const SpawnRequest& req, ChildArgs& a) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Unexpected(MakeError<PathError>("fork/exec", req.path, Errno(errno)));
  Fd read_end(report[0]);
  a.report = report[1];
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = fork();
  if (pid == 0) {
    syscall(SYS_close, report[0]);
    ChildMain(&a);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) return Unexpected(MakeError<PathError>("fork/exec", req.path, Errno(fork_errno)));
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    ChildReport r{};
    const ssize_t got = ::read(read_end.get(), &r, sizeof r);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof r)) break;
    if (r.fatal) {
      a.err = r.err;
      a.step = r.step;
    } else if (req.attr.cgroup_errno) {
      *req.attr.cgroup_errno = r.err;
    }
  }
  return Spawned(req, a, pid, pidfd);
}

Result<std::unique_ptr<Process>> SpawnHere(const SpawnRequest& req) {
  if (req.path.empty()) return Unexpected(MakeError<PathError>("fork/exec", "", Errno(ENOENT)));
  std::vector<std::string> args = req.args.empty() ? std::vector<std::string>{req.path} : req.args;
  std::vector<std::string> env = DedupEnv(req.env ? *req.env : Environ());
  bool nul = HasNul(req.path) || HasNul(req.dir);
  for (const auto& s : args) nul = nul || HasNul(s);
  for (const auto& s : env) nul = nul || HasNul(s);
  if (nul) return Unexpected(MakeError<PathError>("fork/exec", req.path, Errno(EINVAL)));
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(env);

  std::vector<int> fds = req.fds;
  while (fds.size() < 3) fds.push_back(-1);
  Fd devnull;
  for (int fd : fds) {
    if (fd < 0 && !devnull) {
      JOV_ASSIGN_OR_RETURN(const int nfd, Open("/dev/null", O_RDWR));
      devnull.Reset(nfd);
    }
  }

  ChildArgs a{};
  a.path = req.path.c_str();
  a.argv = argv.data();
  a.envp = envp.data();
  a.dir = req.dir.empty() ? nullptr : req.dir.c_str();
  a.fds = fds.data();
  a.nfds = static_cast<int>(fds.size());
  a.devnull = devnull.get();
  a.attr = req.attr;
  a.parent = getpid();
  a.restore_nofile = g_nofile_raised.load(std::memory_order_acquire);
  if (a.restore_nofile) a.nofile = g_nofile_original;
  a.restore_affinity = AffinityBeforeStay(a.affinity);
  a.report = -1;

  if constexpr (kForkSpawn) return ForkSpawn(req, a);

  constexpr size_t kStack = 64 * 1024;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Unexpected(MakeError<PathError>("fork/exec", req.path, Errno(errno)));

  // Every signal stays blocked across the clone, so no handler of the
  // server runs on the child's stack before the child resets them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  const bool want_pidfd = !g_no_clone_pidfd.load(std::memory_order_relaxed);
  pid_t pid = clone(ChildMain, static_cast<char*>(stack) + kStack, flags | (want_pidfd ? CLONE_PIDFD : 0), &a, &pidfd);
  int clone_errno = errno;
  if (pid < 0 && want_pidfd && clone_errno == EINVAL) {
    g_no_clone_pidfd.store(true, std::memory_order_relaxed);
    pidfd = -1;
    pid = clone(ChildMain, static_cast<char*>(stack) + kStack, flags, &a, nullptr);
    clone_errno = errno;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kStack);
  if (pid < 0) return Unexpected(MakeError<PathError>("fork/exec", req.path, Errno(clone_errno)));
  if (!want_pidfd || g_no_clone_pidfd.load(std::memory_order_relaxed)) {
    if (pidfd < 0) pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }

  return Spawned(req, a, pid, pidfd);
}

}  // namespace

Result<std::string> LookPath(std::string_view file, const std::vector<std::string>* env) {
  auto executable = [](const std::string& p) -> int {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    if (faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) != 0) return errno;
    return 0;
  };
  if (file.find('/') != std::string_view::npos) {
    const int e = executable(std::string(file));
    if (e == 0) return std::string(file);
    return Unexpected(Errorf("exec: {}: {}", Quote(file), Errno(e)));
  }
  std::string path;
  bool found_path = false;
  if (env) {
    for (const auto& e : *env) {
      if (e.starts_with("PATH=")) {
        path = e.substr(5);
        found_path = true;
      }
    }
  } else if (const char* p = getenv("PATH")) {
    path = p;
    found_path = true;
  }
  (void)found_path;
  if (!file.empty()) {
    std::string_view rest = path;
    while (true) {
      const size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // An empty or relative entry would find programs in whatever the
      // current directory happens to be.
      if (!dir.empty() && dir[0] == '/') {
        std::string candidate = std::string(dir) + "/" + std::string(file);
        if (executable(candidate) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Unexpected(Errorf("exec: {}: {}", Quote(file), ErrExecNotFound));
}

Cmd Command(std::string name, std::vector<std::string> args) {
  Cmd cmd;
  cmd.args.push_back(name);
  for (auto& a : args) cmd.args.push_back(std::move(a));
  if (name.find('/') == std::string::npos) {
    auto found = LookPath(name);
    if (found) {
      cmd.path = *found;
    } else {
      cmd.path = name;
      cmd.err = found.error();
    }
  } else {
    cmd.path = std::move(name);
  }
  return cmd;
}

Cmd::~Cmd() {
  for (auto& t : copiers_) {
    if (t.joinable()) t.join();
  }
}

Error Cmd::Start() {
  if (process) return New("exec: already started");
  if (err) return err;
  SpawnRequest req;
  req.path = path;
  req.args = args;
  req.env = env;
  req.dir = dir;
  req.attr = attr;
  std::vector<Fd> child_ends;
  std::vector<std::pair<Fd, const Stream*>> readers;
  auto prepare = [&](const Stream& s, bool output) -> Result<int> {
    if (s.fd >= 0) return s.fd;
    if (!output || !s.writer) return -1;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return Unexpected(Errorf("pipe: {}", Errno(errno)));
    readers.emplace_back(Fd(p[0]), &s);
    child_ends.emplace_back(p[1]);
    return p[1];
  };
  JOV_ASSIGN_OR_RETURN(const int in, prepare(stdin_, false));
  JOV_ASSIGN_OR_RETURN(const int out, prepare(stdout_, true));
  JOV_ASSIGN_OR_RETURN(const int errfd, prepare(stderr_, true));
  req.fds = {in, out, errfd};
  for (int fd : extra_files) req.fds.push_back(fd);
  JOV_ASSIGN_OR_RETURN(auto proc, Spawn(req));
  process = std::move(proc);
  child_ends.clear();  // the child holds its own copies now
  for (auto& [fd, stream] : readers) {
    copiers_.emplace_back([rfd = std::move(fd), w = stream->writer]() mutable {
      char buf[16384];
      for (;;) {
        const ssize_t n = ::read(rfd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        w(std::string_view(buf, static_cast<size_t>(n)));
      }
    });
  }
  return {};
}

Error Cmd::Wait() {
  if (!process) return New("exec: not started");
  WaitStatus st = process->Wait();
  for (auto& t : copiers_) {
    if (t.joinable()) t.join();
  }
  copiers_.clear();
  exit_code_ = st.code;
  return st.err;
}

Error Cmd::Run() {
  if (Error e = Start()) return e;
  return Wait();
}

}  // namespace base
