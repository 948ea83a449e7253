// Everything `terminfo status` tells a person about the guard, gathered in
// one pass that changes nothing on disk but a temporary file of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs/files.h"
#include "base/random.h"
#include "base/text/strings.h"
#include "internal/sshconfig/guard.h"

namespace internal::sshconfig {

namespace {

// True for a Match line that carries the word exec and a %h or %n, which ssh replaces before the
// command reaches the shell. The search is textual: `Match host a exec "t %h"` gives true, while
// `Match host %h` gives false for want of exec. Six characters is the least accepted: the keyword
// and one separator.
bool MatchPassesHost(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::string_view rest = text.substr(i);
  if (rest.size() < 6 || !base::EqualFoldASCII(rest.substr(0, 5), "match")) return false;
  if (rest[5] != ' ' && rest[5] != '\t' && rest[5] != '=') return false;
  rest.remove_prefix(5);
  bool exec = false;
  for (size_t k = 0; k + 4 <= rest.size() && !exec; ++k) exec = base::EqualFoldASCII(rest.substr(k, 4), "exec");
  return exec && (rest.find("%h") != std::string_view::npos || rest.find("%n") != std::string_view::npos);
}

// Deletes the file at path when it goes out of scope; an empty path deletes nothing. Hand it on by
// reference, since a copy would unlink the file at the end of its own life.
struct TempGuard {
  std::string path;
  ~TempGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

base::Error WriteTempGuard(TempGuard& t, std::string_view text) {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
  int fd = -1;
  std::string path;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = dir + "/jov-guard-" + std::to_string(base::RandomIntN(1000000000)) + ".conf";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::MakePathError("open", path, errno);
  // Recorded before the first write, so the destructor removes the file even when writing or
  // closing fails below.
  t.path = path;
  base::Error werr;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      werr = base::MakePathError("write", path, errno);
      break;
    }
    done += size_t(n);
  }
  base::Error cerr;
  if (::close(fd) != 0) cerr = base::MakePathError("close", path, errno);
  return base::Join(werr, cerr);
}

}  // namespace

std::string SystemGuardDefersTo(std::string_view home) { return std::string(home) + "/.config/jov/ssh_config"; }

bool Diagnosis::AccountGuardInEffect() const {
  return GuardState == "current" && (Include == IncludeStatus::AlreadyFirst || Include == IncludeStatus::NotFirst);
}

// Added comes from a lookup that changed nothing and means the include was not found.
bool Diagnosis::SystemGuardInEffect() const { return SystemState == "current" && SystemInclude != IncludeStatus::Added; }

bool Diagnosis::SystemGuardDefers() const { return paths.GuardFile() == SystemGuardDefersTo; }

// The system guard stands down as soon as a file exists at the deferred path, whether or not ssh
// reads it. If the account's config lacks the include, neither block then changes TERM.
bool Diagnosis::AccountGuardIgnored() const {
  return GuardState != "missing" && paths.GuardFile() == SystemGuardDefersTo &&
         (Include == IncludeStatus::Added || Include == IncludeStatus::Skipped);
}

std::string fileState(const std::string& path, std::string_view want) {
  auto data = base::ReadFile(path);
  if (!data) return base::Is(data.error(), base::ErrNotExist) ? "missing" : "unreadable";
  return *data == want ? "current" : "stale";
}

bool passesHostToShell(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return false;
  for (const auto& l : guardfile::SplitLines(*data)) {
    if (MatchPassesHost(l.text)) return true;
  }
  return false;
}

// Checks the files first and asks the prober last. A failure returns at once with Err set, so
// fields assigned earlier hold real findings and later ones keep their defaults.
Diagnosis Diagnose(const base::Context& ctx, const std::string& home, const Prober* prober,
                   const std::string& configFile, const Paths& paths) {
  Diagnosis d;
  d.paths = paths;
  d.SystemGuardDefersTo = SystemGuardDefersTo(home);

  auto hosts = ReadHosts(paths.HostsFile());
  if (!hosts) {
    d.Err = hosts.error();
    return d;
  }
  d.Hosts = *hosts;
  d.UnusableHosts = guardHosts(d.Hosts).second;

  auto guard = GuardFileContent(paths.HostsFile(), d.Hosts);
  if (!guard) {
    d.Err = guard.error();
    return d;
  }
  d.GuardState = fileState(paths.GuardFile(), *guard);
  d.SystemState = fileState(paths.SystemFile, SystemFileContent());
  for (const std::string& f : {paths.GuardFile(), paths.SystemFile}) {
    if (passesHostToShell(f)) d.UnsafeGuards.push_back(f);
  }

  // A dry run takes the same path as a real setup but stops before writing, so Added here means
  // the include is missing.
  Setup dry{.paths = paths, .DryRun = true};
  IncludeResult inc = dry.AddInclude();
  if (inc.err) {
    d.Err = inc.err;
    return d;
  }
  d.Include = inc.status;
  d.IncludeReason = inc.reason;

  if (!paths.SystemConfig.empty()) {
    std::string text;
    // A missing machine config counts as empty text, which makes FindInclude report Added; other
    // read errors end the diagnosis.
    if (auto data = base::ReadFile(paths.SystemConfig)) {
      text = std::move(*data);
    } else if (!base::Is(data.error(), base::ErrNotExist)) {
      d.Err = base::Errorf("reading {}: {}", paths.SystemConfig, data.error());
      return d;
    }
    d.SystemInclude =
        guardfile::FindInclude(guardfile::SplitLines(text), {base::Dir(paths.SystemFile) + "/*.conf", paths.SystemFile})
            .first;
  }

  if (prober == nullptr) return d;
  d.HasClient = true;
  d.ClientPath = prober->Path();
  d.ClientVersion = prober->Version(ctx);

  // Stores the answer in out only on success; on failure it sets Err and the caller returns d as
  // it stands.
  const auto probe = [&](std::string host, std::string_view term, const std::string& file, bool& out) {
    auto got = prober->Resolve(ctx, {.Host = std::move(host), .Term = std::string(term), .ConfigFile = file});
    if (!got) {
      d.Err = got.error();
      return false;
    }
    out = got->DowngradesTERM();
    return true;
  };
  const std::string probeHost(ProbeHost);
  if (!probe(probeHost, "xterm-jov", configFile, d.Downgraded)) return d;
  // The same host with an ordinary TERM tells a guard that reacts to xterm-jov from a setting that
  // changes TERM regardless.
  if (!probe(probeHost, "xterm-256color", configFile, d.Unconditional)) return d;
  if (!d.Hosts.empty()) {
    d.RecordedHost = d.Hosts.front();
    if (!probe(d.RecordedHost, "xterm-jov", configFile, d.RecordedHostDowngraded)) return d;
  }
  {
    // The inner scope removes the temporary file before the external check. The file holds the
    // guard text as setup would write it now, so the result does not depend on what the account
    // has installed.
    TempGuard temp;
    if (auto err = WriteTempGuard(temp, *guard)) {
      d.Err = err;
      return d;
    }
    if (!probe(probeHost, "xterm-jov", temp.path, d.GuardWorksAlone)) return d;
  }

  auto ext = FindExternalGuard(ctx, prober, configFile, paths);
  if (!ext) {
    d.Err = ext.error();
    return d;
  }
  d.ExternalGuardInEffect = ext->InEffect;
  d.ExternalGuardInclude = ext->IncludePath;
  return d;
}

}  // namespace internal::sshconfig
