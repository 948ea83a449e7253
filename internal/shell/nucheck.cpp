// Whether a nushell runs the job launcher as it is written. Nushell changes
// its hook machinery and its commands from release to release, so before a
// terminal's program is handed to one, that nushell runs the launcher once
// with a stand-in program on a terminal of its own. The answer is kept per
// nushell file until the file changes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/log.h"
#include "internal/shell/resume.h"

namespace internal::shell {
namespace {

using namespace std::chrono_literals;

// What the probe must show, escape sequences aside: the configuration's
// pre_prompt hook, its pre_execution hook (after the launcher has put the
// command line into the editor), the program with its "*" unexpanded, and
// the pre_prompt hook again, as the launcher places them.
constexpr std::string_view kNuProbeHook = "jov-nu-hook ";
constexpr std::string_view kNuProbeExec = "jov-nu-exec ";
constexpr std::string_view kNuProbeWant = "jov-nu-hook jov-nu-exec jov-nu-probe *\r\njov-nu-hook ";
constexpr auto kNuProbeLimit = 5s;

struct nuFileInfo {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
};

bool unchanged(const nuFileInfo& a, const nuFileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

struct nuCacheEntry {
  nuFileInfo info;
  bool supported = false;
};

std::mutex nuCacheMu;
std::map<std::pair<std::string, int>, nuCacheEntry> nuCache;  // guarded by nuCacheMu

// The text a terminal shows, without its control sequences (CSI, OSC and
// the other string controls, two-byte escapes); an unfinished sequence at
// the end is left out until the rest arrives.
std::string visibleText(std::string_view raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c != '\x1b') {
      if (c != '\x07') out += c;
      i++;
      continue;
    }
    if (i + 1 >= raw.size()) break;
    const char kind = raw[i + 1];
    if (kind == '[') {
      size_t j = i + 2;
      while (j < raw.size() && (raw[j] < 0x40 || raw[j] > 0x7e)) j++;
      if (j >= raw.size()) break;
      i = j + 1;
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      size_t j = i + 2;
      bool ended = false;
      while (j < raw.size()) {
        if (raw[j] == '\x07') {
          j++;
          ended = true;
          break;
        }
        if (raw[j] == '\x1b' && j + 1 < raw.size() && raw[j + 1] == '\\') {
          j += 2;
          ended = true;
          break;
        }
        j++;
      }
      if (!ended) break;
      i = j;
    } else {
      i += 2;
    }
  }
  return out;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\r' || s.front() == '\n' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

void logRefused(const std::string& path, std::string_view why, std::string_view shown) {
  base::Logger(base::LoggerOptions{}).Warn("shell: this nushell cannot start saved programs", {"path", path},
                                           {"reason", why}, {"output", shown.substr(0, 200)});
}

}  // namespace

bool checkNu(const std::string& path, int check, const std::function<bool(const std::string&)>& probe) {
  // The file that starting the shell would run.
  auto found = base::LookPath(path);
  if (!found) return false;
  struct stat st{};
  if (::stat(found->c_str(), &st) != 0) return false;
  const nuFileInfo info{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  const std::pair<std::string, int> key{*found, check};
  {
    std::lock_guard lock(nuCacheMu);
    auto it = nuCache.find(key);
    if (it != nuCache.end() && unchanged(it->second.info, info)) return it->second.supported;
  }
  // Not under the lock: a probe takes up to five seconds, and terminals
  // with other shells must not wait for it. Two callers may probe the same
  // file at once; the later answer stays.
  const bool supported = probe(*found);
  std::lock_guard lock(nuCacheMu);
  nuCache[key] = nuCacheEntry{info, supported};
  return supported;
}

namespace {

// Runs args on a terminal of its own (nushell shows its prompt, and so runs
// the hooks, only on one) and reads what it shows until that is
// kNuProbeWant, anything else, the end or the time limit. The empty reason
// is a pass; shown gets the text read, escape sequences aside.
std::string runOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          std::string& shown) {
  base::Fd primary(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[128];
  if (!primary || ::grantpt(primary.get()) != 0 || ::unlockpt(primary.get()) != 0 ||
      ::ptsname_r(primary.get(), name, sizeof name) != 0) {
    return "no pseudo-terminal: " + base::Errno(errno).message();
  }
  base::Fd replica(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!replica) return base::MakePathError("open", name, errno).message();
  const winsize size{24, 80, 0, 0};
  (void)::ioctl(replica.get(), TIOCSWINSZ, &size);
  base::SpawnRequest req;
  req.path = args[0];
  req.args = args;
  req.env = env;
  req.dir = "/";
  req.fds = {replica.get(), replica.get(), replica.get()};
  req.attr.setsid = true;
  req.attr.ctty = 0;
  req.attr.pdeathsig = true;
  auto proc = base::Spawn(req);
  replica.Reset();
  if (!proc) return proc.error().message();

  // What comes after the second hook (the prompt) does not matter, so
  // nushell is not waited for.
  std::string why = "no answer within 5 seconds";
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + kNuProbeLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{primary.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      why = "reading its terminal: " + base::Errno(errno).message();
      break;
    }
    if (ready == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(primary.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "it ended before the launcher was done";
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
    const std::string text = visibleText(raw);
    shown = std::string(trimLeft(text));
    if (shown.starts_with(kNuProbeWant)) {
      why.clear();
      break;
    }
    if (!kNuProbeWant.starts_with(shown)) {
      why = "it printed something else";
      break;
    }
  }
  (void)(*proc)->SignalGroup(SIGKILL);
  (void)(*proc)->Wait();
  return why;
}

}  // namespace

bool probeNuJob(const std::string& found, const std::string& jobsDir, const std::vector<std::string>& env) {
  auto echo = base::LookPath("echo", &env);
  if (!echo) echo = base::LookPath("echo");
  if (!echo) {
    logRefused(found, "no echo program to probe it with", "");
    return false;
  }
  std::string dir = jobsDir + "/resume-job-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    logRefused(found, base::MakePathError("mkdtemp", dir, errno).message(), "");
    return false;
  }
  const std::string launcher = dir + "/launcher.nu";
  std::string script = "$env.config.hooks.pre_prompt = ['print -n ";
  writeNuString(script, kNuProbeHook);
  script += "']\n$env.config.hooks.pre_execution = ['print -n ";
  writeNuString(script, kNuProbeExec);
  script += "']\n";
  const std::vector<std::string> command{*echo, "jov-nu-probe", "*"};
  script += resumeNuJobScript(dir, command, {});
  script += '\n';
  std::string source = "source ";
  writeNuString(source, launcher);

  std::string why;
  std::string shown;
  if (auto fd = base::Open(launcher, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); !fd) {
    why = fd.error().message();
  } else if (base::Fd f(*fd); ::write(f.get(), script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
    why = base::MakePathError("write", launcher, errno).message();
  } else {
    f.Reset();
    why = runOnTerminal({found, "--no-config-file", "--no-std-lib", "--no-history", "--execute", source}, env, shown);
    struct stat st{};
    if (why.empty() && (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT)) why = "the launcher left its directory";
  }
  (void)base::RemoveTree(dir);
  if (!why.empty()) logRefused(found, why, shown);
  return why.empty();
}

}  // namespace internal::shell
