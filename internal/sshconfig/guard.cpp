/*
 * Installs and removes ssh configuration that announces xterm-256color in place of xterm-jov to
 * hosts not recorded as having the terminfo entry. An installation has two halves, for the account
 * or for the machine: an owned file with the Match block, rewritten whole, and an Include line
 * edited into a config that belongs to someone else. Edits split that config into lines, look for
 * the include, change the list and replace the file by a rename. With DryRun set, the result tells
 * what would change and nothing is written. The last functions ask the ssh client which TERM a
 * config leads to.
 */
#include "internal/sshconfig/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs/files.h"
#include "base/random.h"
#include "base/text/format.h"
#include "base/text/strings.h"

namespace internal::sshconfig {

constinit const base::Sentinel ErrNoSystemConfig{"no machine ssh config to edit: Paths.SystemConfig is empty"};

namespace {

constexpr std::string_view kJovTerm = "xterm-jov";
constexpr std::string_view kSafeTerm = "xterm-256color";
constexpr std::string_view kSystemFile = "/etc/ssh/ssh_config.d/50-jov.conf";
// Must name the same file as SystemGuardDefersTo(home) once the shell expands the tilde, or
// Diagnose would compare against a path the system block does not test.
constexpr std::string_view kDefersTo = "~/.config/jov/ssh_config";
constexpr std::string_view kSymlinkReason = "it is a symbolic link, so a dotfile manager probably owns it";
constexpr std::string_view kNotWritableReason = "it is not writable by this account";
constexpr std::string_view kAccountComment =
    "# Added by \"jov terminfo setup\". Remove it with \"jov terminfo remove\".";
constexpr std::string_view kSystemComment =
    "# Added by \"jov terminfo setup --system\". Remove it with \"jov terminfo remove --system\".";

// The leading x keeps the left side from vanishing when TERM is empty: xterm-jov becomes
// xxterm-jov and matches, an empty TERM becomes a bare x and does not. GuardBlock puts this text
// between double quotes, so it cannot hold one itself.
std::string AccountTest() { return "/bin/sh -c '[ x$TERM = xxterm-jov ]'"; }

// The criterion is either empty or ends in a space, because exec follows it directly. With "host
// !a,* " the line begins `Match host !a,* exec`, and with an empty one `Match exec`.
std::string GuardBlock(std::string_view criterion, std::string_view test) {
  std::string out = "Match ";
  out += criterion;
  out += "exec \"";
  out += test;
  out += "\"\n    SetEnv TERM=";
  out += kSafeTerm;
  out += "\n";
  return out;
}

bool IsBlankOrComment(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return t.empty() || t.front() == '#';
}

bool AccessWritable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

// A configuration file read for an edit.
struct EditFile {
  std::vector<guardfile::Line> lines;
  bool exists = false;
  unsigned mode = 0;
  std::string skipped;  // the reason, when the file is not ours to edit
  base::Error err;
};

EditFile ReadForEdit(const std::string& path, const std::function<bool(const std::string&)>& writable) {
  EditFile f;
  struct stat st {};
  // lstat looks at the link itself, so a dangling link is refused as a link and not taken for a
  // missing file that may be created.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return f;
    f.err = base::Errorf("inspecting {}: {}", path, base::MakePathError("lstat", path, errno));
    return f;
  }
  f.exists = true;
  f.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    f.skipped = kSymlinkReason;
    return f;
  }
  if (!(writable ? writable(path) : AccessWritable(path))) {
    f.skipped = kNotWritableReason;
    return f;
  }
  auto data = base::ReadFile(path);
  if (!data) {
    f.err = base::Errorf("reading {}: {}", path, data.error());
    return f;
  }
  f.lines = guardfile::SplitLines(*data);
  return f;
}

// The first terminated line decides for the added lines, so a CRLF file gets CRLF. An empty file,
// or a single unterminated line, gives a plain newline.
std::string LineEnding(const std::vector<guardfile::Line>& lines) {
  for (const auto& l : lines) {
    if (!l.end.empty()) return l.end;
  }
  return "\n";
}

// Holds what differs between the account's edit and the machine's, so that the same add and remove
// code serves both. Any entry of wanted counts as the include being there already; line is what
// gets written when none is. The two modes apply only when the config does not exist yet.
struct IncludeEdit {
  std::string file;
  std::vector<std::string> wanted;
  std::string comment;
  std::string line;
  unsigned file_mode;
  unsigned dir_mode;
  bool account;  // the account's include goes even without its comment
};

IncludeEdit AccountEdit(const Paths& p) {
  return {p.UserConfigFile(), {p.GuardFile()}, std::string(kAccountComment), IncludeLine(p.GuardFile()), 0600, 0700,
          true};
}

IncludeEdit SystemEdit(const Paths& p) {
  return {p.SystemConfig,
          {base::Dir(p.SystemFile) + "/*.conf", p.SystemFile},
          std::string(kSystemComment),
          SystemIncludeLine(p.SystemFile),
          0644,
          0755,
          false};
}

base::Error WriteEdited(const IncludeEdit& e, const EditFile& f, const std::vector<guardfile::Line>& lines) {
  if (!f.exists) {
    const std::string dir = base::Dir(e.file);
    if (auto err = base::MkdirAll(dir, e.dir_mode)) return base::Errorf("creating {}: {}", dir, err);
  }
  return guardfile::WriteAtomic(e.file, guardfile::JoinLines(lines), f.exists ? f.mode : e.file_mode);
}

// Puts the comment and the include at the top, since ssh keeps the first value it obtains for a
// setting, and an Include below a Host line applies only within that block. An include found
// further down is reported as NotFirst and not moved.
IncludeResult DoAddInclude(const IncludeEdit& e, const Setup& s) {
  EditFile f = ReadForEdit(e.file, s.writable);
  if (f.err) return {IncludeStatus::Unknown, "", f.err};
  if (!f.skipped.empty()) {
    // A file we may not edit can still hold the include already.
    if (auto data = base::ReadFile(e.file)) {
      auto [state, at] = guardfile::FindInclude(guardfile::SplitLines(*data), e.wanted);
      if (state == IncludeStatus::AlreadyFirst || state == IncludeStatus::NotFirst) return {state, "", {}};
    }
    return {IncludeStatus::Skipped, f.skipped, {}};
  }
  auto [state, at] = guardfile::FindInclude(f.lines, e.wanted);
  if (state != IncludeStatus::Added) return {state, "", {}};
  if (s.DryRun) return {IncludeStatus::Added, "", {}};
  const std::string end = LineEnding(f.lines);
  std::vector<guardfile::Line> lines;
  lines.reserve(f.lines.size() + 2);
  lines.push_back({e.comment, end});
  lines.push_back({e.line, end});
  // A last line without a terminator stays without one.
  lines.insert(lines.end(), f.lines.begin(), f.lines.end());
  if (auto err = WriteEdited(e, f, lines)) return {IncludeStatus::Unknown, "", err};
  return {IncludeStatus::Added, "", {}};
}

// Takes out the first matching include, together with our comment if that stands directly above.
// The machine's include goes only when the comment is there, because the same glob can stand in
// that file without us; the account's names our own guard file and goes either way.
IncludeResult DoRemoveInclude(const IncludeEdit& e, const Setup& s) {
  EditFile f = ReadForEdit(e.file, s.writable);
  if (f.err) return {IncludeStatus::Unknown, "", f.err};
  if (!f.skipped.empty()) return {IncludeStatus::Skipped, f.skipped, {}};
  auto [state, at] = guardfile::FindInclude(f.lines, e.wanted);
  // On Added the index is -1, so the status has to be tested before lines[at]. A line naming
  // several paths, such as `Include a b`, is left whole, since dropping it would lose the others.
  if (state == IncludeStatus::Added || guardfile::IncludePaths(f.lines[at].text).size() != 1) {
    return {IncludeStatus::Absent, "", {}};
  }
  const bool commented = at > 0 && base::TrimSpace(f.lines[at - 1].text) == e.comment;
  if (!commented && !e.account) return {IncludeStatus::Absent, "", {}};
  std::vector<guardfile::Line> lines;
  lines.reserve(f.lines.size());
  for (int i = 0; i < int(f.lines.size()); ++i) {
    if (i == at || (commented && i == at - 1)) continue;
    lines.push_back(f.lines[i]);
  }
  if (s.DryRun) return {IncludeStatus::Removed, "", {}};
  if (auto err = WriteEdited(e, f, lines)) return {IncludeStatus::Unknown, "", err};
  return {IncludeStatus::Removed, "", {}};
}

// An identical file is not touched and reports no change. A missing or unreadable one counts as
// different, so the write goes ahead and either replaces it or returns the error.
ChangeResult WriteOwned(const std::string& path, const std::string& text, bool dry) {
  if (auto cur = base::ReadFile(path); cur && *cur == text) return {false, {}};
  if (dry) return {true, {}};
  const std::string dir = base::Dir(path);
  if (auto err = base::MkdirAll(dir, 0755)) return {false, base::Errorf("creating {}: {}", dir, err)};
  if (auto err = guardfile::WriteAtomic(path, text, 0644)) return {false, err};
  return {true, {}};
}

ChangeResult RemoveOwned(const std::string& path, bool dry) {
  struct stat st {};
  // A link counts as present even when its target is gone, and unlink then removes the link, not
  // the target.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {false, {}};
  if (dry) return {true, {}};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return {false, base::Errorf("removing {}: {}", path, base::MakePathError("remove", path, errno))};
  }
  return {true, {}};
}

// The paths of include lines split the simple way: at white space, quotes
// trimmed from both ends.
std::vector<std::string> LooseIncludePaths(std::string_view text) {
  // Unlike IncludePaths, this splits a quoted path at its spaces and accepts an unclosed quote:
  // `Include "a b" c` gives a, b and c here, but `a b` and c there.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::string_view rest = text.substr(i);
  if (rest.size() < 8 || !base::EqualFoldASCII(rest.substr(0, 7), "include")) return out;
  if (rest[7] != ' ' && rest[7] != '\t' && rest[7] != '=') return out;
  rest.remove_prefix(7);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '=')) rest.remove_prefix(1);
  size_t p = 0;
  while (p < rest.size()) {
    while (p < rest.size() && (rest[p] == ' ' || rest[p] == '\t' || rest[p] == '\r' || rest[p] == '\n')) ++p;
    size_t q = p;
    while (q < rest.size() && rest[q] != ' ' && rest[q] != '\t' && rest[q] != '\r' && rest[q] != '\n') ++q;
    if (q > p) {
      std::string_view w = rest.substr(p, q - p);
      while (!w.empty() && w.front() == '"') w.remove_prefix(1);
      while (!w.empty() && w.back() == '"') w.remove_suffix(1);
      out.emplace_back(w);
    }
    p = q;
  }
  return out;
}

}  // namespace

namespace guardfile {

// Keeps each line's ending apart from its text, so JoinLines gives back the input byte for byte.
// An "a" ended by CRLF and a last "b" without a newline become two lines, the second with an empty
// end. A final newline adds no extra line, and empty input gives none.
std::vector<Line> SplitLines(std::string_view data) {
  std::vector<Line> out;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back({std::string(data), ""});
      break;
    }
    if (nl > 0 && data[nl - 1] == '\r') {
      out.push_back({std::string(data.substr(0, nl - 1)), "\r\n"});
    } else {
      out.push_back({std::string(data.substr(0, nl)), "\n"});
    }
    data.remove_prefix(nl + 1);
  }
  return out;
}

std::string JoinLines(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l.text;
    out += l.end;
  }
  return out;
}

// Returns the paths of an Include line without their quotes, and nothing for other lines. Case
// does not matter and an equals sign may follow the keyword: `include=a "b c"` gives a and `b c`,
// while `Includes a` is refused at its eighth character.
std::vector<std::string> IncludePaths(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::string_view rest = text.substr(i);
  if (rest.size() < 8 || !base::EqualFoldASCII(rest.substr(0, 7), "include")) return {};
  if (rest[7] != ' ' && rest[7] != '\t' && rest[7] != '=') return {};
  rest.remove_prefix(7);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '=')) rest.remove_prefix(1);
  std::vector<std::string> out;
  size_t p = 0;
  const auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (true) {
    while (p < rest.size() && sep(rest[p])) ++p;
    if (p >= rest.size()) break;
    if (rest[p] == '"') {
      size_t close = rest.find('"', p + 1);
      // An unclosed quote voids the entire line, including paths already collected.
      if (close == std::string_view::npos) return {};
      out.emplace_back(rest.substr(p + 1, close - p - 1));
      p = close + 1;
      continue;
    }
    size_t q = p;
    while (q < rest.size() && !sep(rest[q])) ++q;
    out.emplace_back(rest.substr(p, q - p));
    p = q;
  }
  return out;
}

// Finds the first line naming a wanted path, compared as plain text with no expansion of ~ or
// globs. A comment followed by the include gives {AlreadyFirst, 1}; `Host a` followed by the
// include gives {NotFirst, 1}. Not found is {Added, -1}, so check the status before using the
// index.
std::pair<IncludeStatus, int> FindInclude(const std::vector<Line>& lines, const std::vector<std::string>& wanted) {
  bool only_comments = true;
  for (int i = 0; i < int(lines.size()); ++i) {
    for (const std::string& path : IncludePaths(lines[i].text)) {
      for (const std::string& w : wanted) {
        if (path == w) return {only_comments ? IncludeStatus::AlreadyFirst : IncludeStatus::NotFirst, i};
      }
    }
    // Cleared only after the line's own paths are compared, or the include would count as
    // preceding itself.
    if (!IsBlankOrComment(lines[i].text)) only_comments = false;
  }
  return {IncludeStatus::Added, -1};
}

// Writes a temporary file and renames it over path, so a reader gets the old content or the new,
// and a failed write leaves the old file alone. The temporary shares the directory because rename
// cannot cross file systems. Rename would also replace a link by a plain file, which the link
// check in ReadForEdit prevents for edited configs.
base::Error WriteAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = base::Dir(path);
  const std::string base_name = base::Base(path);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "/" + base_name + "." + std::to_string(base::RandomIntN(1000000000));
    // Readable by the owner alone until the content is complete; fchmod then sets the requested
    // mode exactly, where open would have applied the umask to it.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::Errorf("writing {}: {}", path, base::MakePathError("open", temp, errno));
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return base::Errorf("writing {}: {}", path, base::MakePathError(op, temp, err));
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += size_t(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  const int rc = ::close(fd);
  // Cleared so that fail does not close the descriptor again, whose number may by then belong to
  // another file.
  fd = -1;
  if (rc != 0) return fail("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace guardfile

// An empty HOME is an error, while an empty XDG_CONFIG_HOME counts as unset. With HOME=/home/u and
// no XDG_CONFIG_HOME, ConfigDir becomes /home/u/.config/jov. SystemConfig is not assigned here.
base::Result<Paths> DefaultPaths() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Unexpected(base::Errorf("locating the home directory: {}", base::New("$HOME is not defined")));
  }
  Paths p;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string config = (xdg != nullptr && *xdg != '\0') ? std::string(xdg) : std::string(home) + "/.config";
  p.ConfigDir = config + "/jov";
  p.SSHDir = std::string(home) + "/.ssh";
  p.SystemFile = kSystemFile;
  return p;
}

std::string String(IncludeStatus s) {
  switch (s) {
    case IncludeStatus::Unknown: return "unknown";
    case IncludeStatus::Added: return "added";
    case IncludeStatus::AlreadyFirst: return "already first";
    case IncludeStatus::NotFirst: return "not first";
    case IncludeStatus::Skipped: return "skipped";
    case IncludeStatus::Removed: return "removed";
    case IncludeStatus::Absent: return "absent";
  }
  return "IncludeStatus(" + std::to_string(int(s)) + ")";
}

// WriteOwned and fileState compare this text byte for byte, so any change to its wording makes
// installed files stale until setup rewrites them.
base::Result<std::string> GuardFileContent(const std::string& hostsFile, const std::vector<std::string>& hosts) {
  // The path goes into a comment line of the file, where a line break would end the comment and
  // turn the rest into configuration.
  if (size_t at = hostsFile.find_first_of("\"\\%\n\r"); at != std::string::npos) {
    return base::Unexpected(base::Errorf(
        "ssh guard: cannot use {} in ssh configuration, because it contains {} (set XDG_CONFIG_HOME to use a "
        "configuration directory without it)",
        base::Quote(hostsFile), base::Quote(hostsFile.substr(at, 1))));
  }
  auto [usable, unusable] = guardHosts(hosts);
  std::string criterion;
  if (!usable.empty()) {
    // Hosts a and b give "host !a,!b,* ". The closing * is needed because in ssh a list of negated
    // patterns alone matches nothing. With no usable host the criterion stays empty and the block
    // applies to any host.
    criterion = "host ";
    for (const auto& h : usable) criterion += "!" + h + ",";
    criterion += "* ";
  }
  std::string out;
  out += "# Written by \"jov terminfo setup\". Jov owns this file and rewrites it, so\n";
  out += "# edits made here are lost. Remove it with \"jov terminfo remove\".\n";
  out += "#\n";
  out += "# Jov terminals may set TERM=" + std::string(kJovTerm) + ". A host that has no terminfo entry by\n";
  out += "# that name cannot run curses programs at all, so announce " + std::string(kSafeTerm) + " to\n";
  out += "# every host except the ones recorded in\n";
  out += "# " + hostsFile + "\n";
  out += "# as having the entry. Jov copies that list into the Match line below whenever\n";
  out += "# it changes the file. After editing the file by hand, run \"jov terminfo setup\"\n";
  out += "# to copy it again. Outside a Jov terminal this block does nothing.\n";
  out += "\n";
  out += GuardBlock(criterion, AccountTest());
  return out;
}

std::string SystemFileContent() {
  std::string out;
  out += "# Installed by Jov for every account on this machine.\n";
  out += "#\n";
  out += "# Jov terminals may set TERM=" + std::string(kJovTerm) + ". A host that has no terminfo entry by\n";
  out += "# that name cannot run curses programs at all, so announce " + std::string(kSafeTerm) + " to\n";
  out += "# every host. An account that runs \"jov terminfo setup\" gets a guard of its\n";
  out += "# own in " + std::string(kDefersTo) + ", which lets through the hosts the account\n";
  out += "# records as having the entry, and this block leaves the decision to it.\n";
  out += "# Outside a Jov terminal this block does nothing.\n";
  out += "\n";
  // The shell expands the unquoted ~ for the account running ssh, so one machine file serves
  // different accounts. The second test turns the block off where that account has a guard at the
  // fixed path; a guard kept under another XDG_CONFIG_HOME does not turn it off.
  out += GuardBlock("", "/bin/sh -c '[ x$TERM = xxterm-jov ] && [ ! -f " + std::string(kDefersTo) + " ]'");
  return out;
}

std::string IncludeLine(std::string_view path) { return "Include " + base::Quote(path); }

std::string SystemIncludeLine(std::string_view systemFile) { return IncludeLine(base::Dir(systemFile) + "/*.conf"); }

// Reads the hosts afresh on each call, so it has to run after a change to the hosts file for the
// Match line to follow.
ChangeResult Setup::WriteGuard() const {
  auto hosts = ReadHosts(paths.HostsFile());
  if (!hosts) return {false, hosts.error()};
  auto text = GuardFileContent(paths.HostsFile(), *hosts);
  if (!text) return {false, text.error()};
  return WriteOwned(paths.GuardFile(), *text, DryRun);
}

ChangeResult Setup::RemoveGuard() const { return RemoveOwned(paths.GuardFile(), DryRun); }

ChangeResult Setup::WriteSystemFile() const { return WriteOwned(paths.SystemFile, SystemFileContent(), DryRun); }

ChangeResult Setup::RemoveSystemFile() const { return RemoveOwned(paths.SystemFile, DryRun); }

IncludeResult Setup::AddInclude() const { return DoAddInclude(AccountEdit(paths), *this); }

IncludeResult Setup::RemoveInclude() const { return DoRemoveInclude(AccountEdit(paths), *this); }

IncludeResult Setup::AddSystemInclude() const {
  if (paths.SystemConfig.empty()) return {IncludeStatus::Unknown, "", ErrNoSystemConfig};
  return DoAddInclude(SystemEdit(paths), *this);
}

IncludeResult Setup::RemoveSystemInclude() const {
  if (paths.SystemConfig.empty()) return {IncludeStatus::Unknown, "", ErrNoSystemConfig};
  return DoRemoveInclude(SystemEdit(paths), *this);
}

// Reports a guard that works although the config does not include ours. That takes xterm-jov being
// downgraded and xterm-256color not; if both are, the config sets TERM regardless. No prober, an
// unreadable config or our own include gives an empty result, not an error.
base::Result<ExternalGuard> FindExternalGuard(const base::Context& ctx, const Prober* prober,
                                              const std::string& configFile, const Paths& paths) {
  if (prober == nullptr) return ExternalGuard{};
  const std::string file = configFile.empty() ? paths.UserConfigFile() : configFile;
  auto data = base::ReadFile(file);
  if (!data) return ExternalGuard{};
  const auto lines = guardfile::SplitLines(*data);
  if (guardfile::FindInclude(lines, {paths.GuardFile()}).first != IncludeStatus::Added) return ExternalGuard{};
  auto jov = prober->Resolve(ctx, {.Host = std::string(ProbeHost), .Term = std::string(kJovTerm), .ConfigFile = file});
  if (!jov) return base::Unexpected(jov.error());
  if (!jov->DowngradesTERM()) return ExternalGuard{};
  if (!prober->Version(ctx).SupportsSetEnv()) return ExternalGuard{};
  auto plain =
      prober->Resolve(ctx, {.Host = std::string(ProbeHost), .Term = std::string(kSafeTerm), .ConfigFile = file});
  if (!plain) return base::Unexpected(plain.error());
  if (plain->DowngradesTERM()) return ExternalGuard{};
  ExternalGuard g{.InEffect = true};
  // The path is only a hint taken from the first include that looks like ours. If none does, the
  // result still has InEffect true, with IncludePath left unset.
  for (const auto& l : lines) {
    for (const std::string& p : LooseIncludePaths(l.text)) {
      if (base::Base(p) == "50-jov.conf" || p.find("share/jov/ssh_config.d") != std::string::npos) {
        g.IncludePath = p;
        return g;
      }
    }
  }
  return g;
}

// Without a client nothing can reject the guard, so the answer is true with an empty version.
std::pair<openssh::Version, bool> ClientReadsGuard(const base::Context& ctx, const Prober* prober) {
  if (prober == nullptr) return {openssh::Version{}, true};
  openssh::Version v = prober->Version(ctx);
  return {v, v.AcceptsSetEnv()};
}

// If no client can be made, the Verification is empty; a failed resolve still returns the version
// found before it.
std::pair<Verification, base::Error> Verify(const base::Context& ctx, const std::string& configFile) {
  auto client = NewClient();
  if (!client) return {Verification{}, client.error()};
  Verification v;
  v.Client = client->Version(ctx);
  auto got = client->Resolve(
      ctx, {.Host = std::string(ProbeHost), .Term = std::string(kJovTerm), .ConfigFile = configFile});
  if (!got) return {v, got.error()};
  v.Downgrades = got->DowngradesTERM();
  return {v, {}};
}

}  // namespace internal::sshconfig
