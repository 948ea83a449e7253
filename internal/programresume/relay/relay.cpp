/*
 * Climbs the process tree from this process to find the program that started it, then writes bytes
 * into that program's terminal. FindCaller passes over shells and fills a Caller; Caller::Owner
 * checks that process against a list of program names and picks the command line to report; Send
 * opens the terminal by device number, writes and closes. Process and terminal access goes through
 * the function fields of System, which Host fills with the real ones. A process-wide mutex is held
 * from opening a terminal until its writer is closed.
 */
#include "internal/programresume/relay/relay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/fs/files.h"
#include "internal/procinfo/recognise.h"

namespace internal::programresume::relay {

namespace {

constinit const base::Sentinel ErrShortWrite{"short write"};

bool listed(std::span<const std::string> programs, std::string_view name) {
  return std::find(programs.begin(), programs.end(), name) != programs.end();
}

std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether pid is a shell; exe receives its executable path (empty when
// unreadable). Multi-call programs are judged by the applet they run.
bool isShell(const System& sys, int pid, const procinfo::Process& st, std::string& exe) {
  // An unreadable executable leaves only the stat name to judge by. The cleared exe later makes
  // programOf match on the command line alone.
  auto path = sys.Exe(pid);
  if (!path) {
    exe.clear();
    return procinfo::IsShell(st.Name);
  }
  exe = std::move(*path);
  std::string name(lastElement(exe));
  if (name == "busybox" || name == "toybox") {
    auto args = sys.Args(pid);
    name = procinfo::AppletName(name, args ? std::span<const std::string>(*args) : std::span<const std::string>());
  }
  return procinfo::IsShell(name);
}

bool runsProgram(std::span<const std::string> args, std::span<const std::string> programs) {
  if (args.empty()) return false;
  if (listed(programs, procinfo::ProgramName(args[0]))) return true;
  size_t script = procinfo::LaunchScriptIndex(args);
  return script > 0 && script < args.size() && listed(programs, procinfo::ProgramName(args[script]));
}

std::optional<std::string> programForFile(std::string_view exe, std::span<const std::string> args,
                                          std::span<const std::string> programs) {
  auto file = procinfo::ProgramFile(exe, args);
  if (!file) return std::nullopt;
  std::string name = procinfo::ProgramName(*file);
  if (!listed(programs, name)) return std::nullopt;
  return name;
}

// The program a process runs: the one its executable (or script) is, else
// the first of the list its command line runs.
std::optional<std::string> programOf(std::string_view exe, std::span<const std::string> args,
                                     std::span<const std::string> programs) {
  if (!exe.empty())
    if (auto p = programForFile(exe, args, programs)) return p;
  // Each name is tried alone because runsProgram tells that something matched, not which name; the
  // earliest match in the list wins.
  for (const auto& p : programs)
    if (runsProgram(args, std::span<const std::string>(&p, 1))) return p;
  return std::nullopt;
}

// One report write at a time in this process, from open to close.
std::mutex gTerminalLock;

// Owns both the descriptor and the process-wide lock. The mutex isn't recursive, so a thread must
// close one writer before it opens another.
class PtyWriter final : public TerminalWriter {
 public:
  PtyWriter(int fd, std::string path, std::unique_lock<std::mutex> lock)
      : fd_(fd), path_(std::move(path)), lock_(std::move(lock)) {}
  ~PtyWriter() override { (void)Close(); }

  base::IOResult Write(std::string_view data) override {
    size_t done = 0;
    base::Error err;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::MakePathError("write", path_, errno);
        break;
      }
      // A write that takes nothing would otherwise repeat forever.
      if (n == 0) {
        err = base::Error(ErrShortWrite);
        break;
      }
      done += static_cast<size_t>(n);
    }
    // Never leave the terminal inside an unfinished escape sequence.
    if (err && done > 0) (void)!::write(fd_, "\x1b\\", 2);
    return {done, err};
  }

  base::Error Close() override {
    if (fd_ < 0) return {};
    // fd_ becomes -1 before the result is known, so a second Close, or the destructor, can't close
    // a number that has since been reused. On Linux the descriptor is gone even after EINTR, hence
    // no retry and no error for it.
    int rc = ::close(std::exchange(fd_, -1));
    base::Error err = rc != 0 && errno != EINTR ? base::MakePathError("close", path_, errno) : base::Error();
    if (lock_.owns_lock()) lock_.unlock();
    return err;
  }

 private:
  int fd_;
  std::string path_;
  std::unique_lock<std::mutex> lock_;
};

bool acceptable(const struct stat& st, dev_t dev) {
  return S_ISCHR(st.st_mode) && st.st_rdev == dev && st.st_uid == ::geteuid();
}

}  // namespace

base::Result<std::unique_ptr<TerminalWriter>> OpenTerminal(uint64_t tty, const std::string& devDir) {
  if (tty == 0 || tty >= (uint64_t{1} << 32)) return base::Unexpected(ErrNoConsole);
  // The kernel's tty_nr: major in bits 8-19, minor in bits 0-7 and 20-31.
  const unsigned major = static_cast<unsigned>((tty >> 8) & 0xfff);
  // For example, 0x108801 gives major 0x88 (136) and minor 0x01 | 0x100, which is 257.
  const unsigned minor = static_cast<unsigned>((tty & 0xff) | ((tty >> 12) & 0xfff00));
  const dev_t dev = makedev(major, minor);

  std::string path;
  if (DIR* dir = ::opendir(devDir.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string candidate = devDir + "/" + e->d_name;
      struct stat st;
      // The device number picks the entry, not its file name. lstat doesn't follow links, so a
      // symlink to the right device is passed over.
      if (::lstat(candidate.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == dev) {
        path = std::move(candidate);
        break;
      }
    }
    ::closedir(dir);
  }
  if (path.empty()) return base::Unexpected(ErrNoConsole);

  std::unique_lock<std::mutex> lock(gTerminalLock);
  // Open adds O_NOCTTY: the relay must never acquire the program's terminal as its own.
  auto opened = base::Open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (!opened) return base::Unexpected(ErrNoConsole);
  // No writer owns the descriptor yet, so a refusal below has to close it by hand; the lock is
  // released by its own destructor.
  int fd = *opened;
  struct stat st;
  // Checked on the open descriptor, so a node swapped after the lookup is refused too.
  if (::fstat(fd, &st) != 0 || !acceptable(st, dev)) {
    ::close(fd);
    return base::Unexpected(ErrNoConsole);
  }
  return std::unique_ptr<TerminalWriter>(std::make_unique<PtyWriter>(fd, std::move(path), std::move(lock)));
}

System Host() {
  System s;
  s.Parent = [] { return static_cast<int>(::getppid()); };
  s.Stat = [](int pid) { return procinfo::Stat(pid); };
  s.Exe = [](int pid) { return procinfo::Exe(pid); };
  s.Args = [](int pid) { return procinfo::Args(pid); };
  s.JobControl = [](int pid) { return procinfo::JobControlOf(pid); };
  s.OpenTerminal = [](uint64_t tty) { return OpenTerminal(tty); };
  return s;
}

base::Result<Caller> System::FindCaller() const {
  int pid = Parent();
  // At most eight processes are examined, shells included, and the climb ends before pid 1.
  for (int i = 0; i < kSearchDepth && pid > 1; ++i) {
    auto st = Stat(pid);
    if (!st) break;
    std::string exe;
    if (!isShell(*this, pid, *st, exe)) {
      Caller c;
      c.PID = pid;
      c.exe = std::move(exe);
      c.parent = st->ParentPID;
      if (auto args = Args(pid)) c.Args = std::move(*args);
      if (auto jc = JobControl(pid)) c.TTY = jc->TTY;
      // The Caller keeps its own copy of the System, so ParentArgs and Owner still work after the
      // original is gone.
      c.sys = std::make_shared<const System>(*this);
      return c;
    }
    pid = st->ParentPID;
  }
  return base::Unexpected(ErrNoCaller);
}

base::Result<relay::Owner> System::FindOwner(std::span<const std::string> programs) const {
  auto caller = FindCaller();
  if (!caller) return base::Unexpected(ErrNoOwner);
  return caller->Owner(programs);
}

base::Error System::Send(uint64_t tty, std::string_view bytes) const {
  // Inside this member the name means the function field, not the free function, so a replaced
  // System is honoured here too.
  auto w = OpenTerminal(tty);
  if (!w) return w.error();
  base::IOResult wrote = (*w)->Write(bytes);
  base::Error closed = (*w)->Close();
  return wrote.err ? wrote.err : closed;
}

std::optional<std::vector<std::string>> Caller::ParentArgs() const {
  if (sys == nullptr || parent < 2) return std::nullopt;
  auto args = sys->Args(parent);
  if (!args) return std::nullopt;
  return std::move(*args);
}

base::Result<relay::Owner> Caller::Owner(std::span<const std::string> programs) const {
  const bool selfRuns = runsProgram(Args, programs);
  std::optional<std::vector<std::string>> outermost;
  std::optional<std::string> name;
  if (sys != nullptr) name = programOf(exe, Args, programs);
  if (name) {
    const std::span<const std::string> only(&*name, 1);
    int pid = parent;
    // Follows an unbroken run of the same program upwards, keeping the last command line seen. A
    // shell, another program or an unreadable process ends the run, so a copy further up beyond a
    // shell isn't considered.
    for (int i = 0; i < kSearchDepth && pid > 1; ++i) {
      auto st = sys->Stat(pid);
      if (!st) break;
      std::string pexe;
      if (isShell(*sys, pid, *st, pexe)) break;
      auto args = sys->Args(pid);
      if (!args) break;
      if (programOf(pexe, *args, only) != name) break;
      outermost = std::move(*args);
      pid = st->ParentPID;
    }
  }
  relay::Owner o;
  // An ancestor can match by its executable while its command line doesn't show the program; then
  // the caller's own arguments are used, if they do. outermost is set only when name is, which
  // makes the dereference valid.
  if (outermost && runsProgram(*outermost, std::span<const std::string>(&*name, 1))) {
    o.Args = std::move(*outermost);
  } else if (selfRuns) {
    o.Args = Args;
  } else {
    return base::Unexpected(ErrNoOwner);
  }
  // Tested last, so a process that isn't the program yields ErrNoOwner even when it has no
  // terminal either.
  if (TTY == 0) return base::Unexpected(ErrNoTerminal);
  o.PID = PID;
  o.TTY = TTY;
  return o;
}

}  // namespace internal::programresume::relay
