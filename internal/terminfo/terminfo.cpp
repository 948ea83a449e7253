/*
 * Decides which TERM name a child should get, and installs, finds and parses the terminfo entry
 * behind it. decide starts from the fallback name and moves to the entry's own name only if lookup
 * finds a file for it and probe finds that ssh will not carry the name to other hosts. Install and
 * IsInstalled work on the same set of paths from entryFiles and compare files with the Compiled
 * bytes. ParseSource reads the entry's text form on its own and takes no part in the decision.
 */
#include "internal/terminfo/terminfo.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/exec/exec.h"
#include "base/fs/atomicfile.h"
#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "internal/executil/executil.h"
#include "internal/openssh/openssh.h"
#include "internal/sshconfig/sshconfig.h"

namespace internal::terminfo {
namespace detail {
extern const unsigned char kCompiledEntry[];
extern const size_t kCompiledEntrySize;
extern const unsigned char kEntrySource[];
extern const size_t kEntrySourceSize;
}  // namespace detail

namespace {

constexpr size_t kMaxNameBytes = 64;

// Adds a slash only when dir does not already end in one, so that the same directory does not get
// two spellings.
std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// ReadEntryFile reads a file that should hold the compiled entry, never
// blocking: a FIFO or device put in its place is refused, and no more than
// one byte past the entry's size is read.
std::optional<std::string> ReadEntryFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal
  // device from becoming the controlling terminal.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  // Checks the descriptor rather than the path, so the file examined is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The extra byte exposes a longer file: its first size + 1 bytes can never equal the entry.
  const size_t limit = Compiled().size() + 1;
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd.get(), out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Leaves a file that already holds the right bytes alone, so installing again writes nothing.
// Otherwise the file is replaced atomically, and a reader does not see half an entry.
base::Error installEntry(const std::string& path) {
  if (auto have = ReadEntryFile(path); have && *have == Compiled()) return {};
  base::Error err = base::MkdirAll(base::Dir(path), 0755);
  if (!err) err = base::WriteFileAtomic(path, Compiled(), 0644);
  if (err) return base::Errorf("installing terminfo entry {}: {}", path, err);
  return {};
}

// Turns the escapes of terminfo source into bytes: "\E[H" becomes ESC, "[" and "H".
std::string DecodeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '^' && i + 1 < v.size()) {
      const char n = v[++i];
      // A control character is the letter's low five bits, so "^G" (0x47) gives 7; "^?" is DEL by
      // convention and needs its own case.
      out.push_back(n == '?' ? '\x7f' : static_cast<char>(n & 0x1f));
      continue;
    }
    // A backslash or caret at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= v.size()) {
      out.push_back(c);
      continue;
    }
    const char n = v[++i];
    switch (n) {
      case 'E':
      case 'e':
        out.push_back('\x1b');
        break;
      case 'n':
      case 'l':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 's':
        out.push_back(' ');
        break;
      default:
        if (n >= '0' && n <= '7') {
          int value = n - '0';
          // Takes at most two more octal digits: "\033" is 27, and "\1234" is byte 83 followed by
          // the character "4".
          for (int k = 0; k < 2 && i + 1 < v.size() && v[i + 1] >= '0' && v[i + 1] <= '7'; ++k) {
            value = value * 8 + (v[++i] - '0');
          }
          // A NUL cannot stand in a terminfo string; it is stored as 0200.
          out.push_back(value == 0 ? '\x80' : static_cast<char>(value & 0xff));
        } else {
          out.push_back(n);  // \\ \, \: \^ and anything else stand for themselves
        }
    }
  }
  return out;
}

}  // namespace

bool Guard::Satisfied() const { return *this == kGuardActive || *this == kGuardNoSSHClient; }

std::string Guard::Describe() const {
  if (*this == kGuardActive) return "ssh would send xterm-256color to hosts not recorded as having the entry";
  if (*this == kGuardSSHTooOld) return "this ssh ignores SetEnv TERM, so no guard can stop it forwarding the name";
  if (*this == kGuardNoSSHClient) return "there is no ssh client here, so the name cannot travel to another host";
  return "ssh would forward the name to hosts that may not have the entry";
}

const std::vector<std::string>& SystemDirs() {
  static const std::vector<std::string> dirs = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo",
                                                "/usr/lib/terminfo", "/usr/local/share/terminfo"};
  return dirs;
}

// The path also goes in as the first argument, the program's own name. Both output streams are
// captured separately, and r.err holds the outcome of the run.
RunResult runCommand(const base::Context& ctx, const std::string& path, const std::vector<std::string>& args,
                     const environ::List& env) {
  RunResult r;
  base::Cmd cmd;
  cmd.path = path;
  cmd.args.push_back(path);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = env;
  cmd.stdout_ = base::Stream::Capture(&r.out);
  cmd.stderr_ = base::Stream::Capture(&r.err_out);
  r.err = executil::Run(ctx, cmd);
  return r;
}

// Fills in what decide depends on: the platform name, the system directories, the command runner
// and the search for ssh. A decider with other values here takes other branches.
decider newDecider() {
  decider d;
  d.os = "linux";
  d.system_dirs = SystemDirs();
  d.run = runCommand;
  d.find = [](const std::string& name, const environ::List& env) { return environ::LookPath(name, env); };
  return d;
}

Decision Decide(const base::Context& ctx, const std::string& mode, const environ::List& env) {
  return newDecider().decide(ctx, mode, env);
}

// Returns the reason a name cannot be used, or nullopt when it can. The limit counts bytes, while
// white space and control characters are looked for in decoded characters, so those outside ASCII
// are caught too.
std::optional<std::string> validateName(std::string_view name) {
  // Comes first so that a name of nothing but spaces is called blank, not one that contains white
  // space.
  if (base::TrimSpace(name).empty()) return "it is blank";
  if (name.size() > kMaxNameBytes) return fmt::format("it is {} bytes, over the {} byte limit", name.size(), kMaxNameBytes);
  if (name.find('=') != std::string_view::npos) return "it contains an equals sign";
  for (size_t i = 0; i < name.size();) {
    const base::DecodedRune r = base::DecodeRune(name.substr(i));
    if (base::IsSpace(r.rune)) return "it contains whitespace";
    if (base::IsControl(r.rune)) return "it contains a control character";
    i += static_cast<size_t>(r.size);
  }
  return std::nullopt;
}

// The two subdirectory names under which an entry may be filed: for a name starting with "x", "x"
// and "78". The cast to unsigned char keeps a byte above 127 at two hex digits.
std::pair<std::string, std::string> layoutDirs(std::string_view name) {
  if (name.empty()) return {};
  return {std::string(1, name[0]), fmt::format("{:02x}", static_cast<unsigned char>(name[0]))};
}

// Gives four paths, two names in two directory layouts, so that a reader using either layout finds
// the entry under either name.
std::vector<std::string> entryFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (std::string_view name : {kEntryName, kEntryAlias}) {
    auto [letter, hex] = layoutDirs(name);
    out.push_back(Join(Join(dir, letter), name));
    out.push_back(Join(Join(dir, hex), name));
  }
  return out;
}

// The order is the search order: the home directory, then TERMINFO_DIRS, then the system
// directories. A directory named twice keeps its first place.
std::vector<std::string> decider::searchDirs(const environ::List& env) const {
  std::vector<std::string> dirs;
  auto add = [&](const std::string& d) {
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  };
  if (auto home = environ::Get(env, "HOME"); home && !home->empty()) add(Join(*home, ".terminfo"));
  if (auto list = environ::Get(env, "TERMINFO_DIRS")) {
    std::string_view rest = *list;
    for (;;) {
      const size_t colon = rest.find(':');
      const std::string_view elem = rest.substr(0, colon);
      // An empty element stands for the system directories at that place: "/a::/b" searches /a,
      // then those, then /b. A variable that is set but empty is one such element.
      if (elem.empty()) {
        for (const auto& d : system_dirs) add(d);
      } else {
        add(std::string(elem));
      }
      // Tested after the element is handled, so the last one counts even though no colon follows
      // it.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& d : system_dirs) add(d);
  return dirs;
}

// Stops at the first hit, so searched ends with the directory that had the file; after a miss it
// lists them all. Only kEntryName is looked for, not the alias.
LookupResult decider::lookup(const environ::List& env) const {
  LookupResult r;
  auto [letter, hex] = layoutDirs(kEntryName);
  for (const std::string& dir : searchDirs(env)) {
    r.searched.push_back(dir);
    for (const std::string& sub : {letter, hex}) {
      const std::string path = Join(Join(dir, sub), kEntryName);
      struct stat st;
      // stat follows symbolic links, so a link to a regular file counts. An empty file does not,
      // and the contents are not compared.
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        r.path = path;
        r.found = true;
        return r;
      }
    }
  }
  return r;
}

// True when the entry was found under the user's home and the system directories have none, so a
// process without this HOME would not find it there.
bool decider::entryHomeOnly(const std::string& path, const environ::List& env) const {
  if (os == "darwin") return false;
  const auto home = environ::Get(env, "HOME");
  if (!home || home->empty()) return false;
  // The closing slash keeps a sibling such as ".terminfo2" from passing as a path inside
  // ".terminfo".
  if (!path.starts_with(Join(*home, ".terminfo") + "/")) return false;
  // An empty environment has neither HOME nor TERMINFO_DIRS, which leaves only the system
  // directories to search.
  return !lookup({}).found;
}

// Replaces TERM with the entry's name, so that ssh -G answers as it would for a user who already
// has that name. Dropping the old value first avoids two TERM entries in the list.
environ::List probeEnv(const environ::List& env) {
  environ::List out;
  for (const std::string& e : env) {
    if (base::EqualFoldASCII(environ::Name(e), "TERM")) continue;
    out.push_back(e);
  }
  out.push_back("TERM=" + std::string(kEntryName));
  return out;
}

// Reads the "keyword value" lines of ssh -G. One setenv line may hold several assignments, so
// "setenv LANG=C TERM=xterm-256color" counts; the word must match whole, so a longer TERM value
// does not.
bool overridesTerm(std::string_view out) {
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = base::TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !base::EqualFoldASCII(line.substr(0, sp), "setenv")) continue;
    std::string_view rest = line.substr(sp + 1);
    for (;;) {
      rest = base::TrimSpace(rest);
      if (rest.empty()) break;
      size_t end = 0;
      while (end < rest.size() && !base::IsSpace(static_cast<unsigned char>(rest[end]))) ++end;
      if (rest.substr(0, end) == "TERM=xterm-256color") return true;
      rest.remove_prefix(end);
    }
  }
  return false;
}

// Asks ssh two things: its version, then the settings it would use for the probe host. The version
// comes first, because a client that ignores SetEnv TERM could still print the setting. The string
// returned beside the guard explains a result that falls short and is empty otherwise.
std::pair<Guard, std::string> decider::probe(const base::Context& ctx, const environ::List& env) const {
  const auto ssh = find("ssh", env);
  if (!ssh) return {kGuardNoSSHClient, ""};
  // One deadline covers both runs, so the second gets only the time the first left over.
  auto [pctx, cancel] = base::WithTimeout(ctx, probe_limit);
  const std::string limit = base::FormatDuration(probe_limit);

  RunResult v = run(pctx, *ssh, {"-V"}, env);
  // A failing exit code is ignored as long as something was printed, and only a silent failure
  // takes the else branch. Both streams are joined because OpenSSH prints its version to standard
  // error.
  if (!v.err || !v.out.empty() || !v.err_out.empty()) {
    const openssh::Version ver = openssh::ParseVersion(base::TrimSpace(v.err_out + v.out));
    if (!ver.Known()) {
      cancel();
      return {kGuardSSHTooOld, "ssh -V named no OpenSSH version, and SetEnv TERM needs 8.7 or later"};
    }
    // 8.7 passes by its minor number and 9.0 by its major number, while 8.6 is refused.
    if (!(ver.Major > 8 || (ver.Major == 8 && ver.Minor > 6))) {
      cancel();
      return {kGuardSSHTooOld, "this ssh is " + ver.Raw + ", and SetEnv TERM needs OpenSSH 8.7 or later"};
    }
  } else {
    // Must be read before cancel(), which ends the context itself and would make any failure look
    // like a timeout.
    const bool ended = pctx.IsDone();
    cancel();
    if (ended) return {kGuardSSHTooOld, "ssh -V did not finish within " + limit};
    return {kGuardSSHTooOld, "ssh -V failed: " + v.err.message()};
  }

  RunResult g = run(pctx, *ssh, {"-G", std::string(sshconfig::ProbeHost)}, probeEnv(env));
  // Read before cancel() for the same reason as above.
  const bool ended = pctx.IsDone();
  cancel();
  if (g.err) {
    if (ended) return {kGuardAbsent, "ssh -G did not finish within " + limit};
    return {kGuardAbsent, "ssh -G failed: " + g.err.message()};
  }
  if (overridesTerm(g.out)) return {kGuardActive, ""};
  return {kGuardAbsent, "ssh -G would forward TERM unchanged"};
}

// The fallback name is set first, so each early return already holds a usable Term and only has to
// add its Reason. An explicit mode is settled without searching for the entry or running ssh.
Decision decider::decide(const base::Context& ctx, const std::string& mode, const environ::List& env) const {
  Decision d;
  d.Term = std::string(kFallbackTerm);
  d.Mode = mode;
  if (!mode.empty() && mode != "auto") {
    if (auto why = validateName(mode)) {
      // An unusable name does not fail the decision: Term stays at the fallback and the reason
      // tells why.
      d.Reason = fmt::format("{} is not a usable entry name: {}", "JOV_TERM", *why);
    } else {
      d.Term = mode;
      d.Reason = "JOV_TERM names this entry";
    }
    return d;
  }
  if (os == "windows") {
    d.Reason = "a Windows child talks to ConPTY, whose capabilities are not the emulator's";
    return d;
  }
  LookupResult r = lookup(env);
  // Path and searched directories are recorded before the check, so a miss still shows where the
  // search went.
  d.EntryPath = r.path;
  d.SearchedDirs = std::move(r.searched);
  if (!r.found) {
    d.Reason = fmt::format("the {} entry is not installed on this host", kEntryName);
    return d;
  }
  d.EntryHomeOnly = entryHomeOnly(d.EntryPath, env);
  // ssh is run only once the entry is known to be there; without it the guard could not change the
  // outcome.
  auto [guard, detail] = probe(ctx, env);
  d.Guard = guard;
  d.GuardDetail = std::move(detail);
  if (d.Guard.Satisfied()) {
    d.Term = std::string(kEntryName);
    d.Reason = "the entry is installed and the ssh guard is " + d.Guard.String();
  } else if (d.Guard == kGuardSSHTooOld) {
    d.Reason = "this ssh client is too old to obey the guard";
  } else {
    d.Reason = "ssh would carry the name to hosts that lack the entry";
  }
  return d;
}

base::Result<std::string> DefaultDir() {
  const char* home = ::getenv("HOME");
  // An empty HOME counts as unset, since joining it would give "/.terminfo".
  if (!home || !*home) {
    return base::Unexpected(base::Errorf("locating the home directory: {}", base::New("$HOME is not defined")));
  }
  return Join(home, ".terminfo");
}

// Stops at the first failure and leaves the files written so far. Calling it again is fine,
// because installEntry passes over those that are already right.
base::Error Install(const std::string& dir) {
  for (const std::string& path : entryFiles(dir)) {
    if (base::Error err = installEntry(path)) return err;
  }
  return {};
}

// All four files must hold exactly the compiled bytes; one that is missing, older or longer makes
// the answer false.
bool IsInstalled(const std::string& dir) {
  for (const std::string& path : entryFiles(dir)) {
    auto have = ReadEntryFile(path);
    if (!have || *have != Compiled()) return false;
  }
  return true;
}

std::string_view Source() {
  return {reinterpret_cast<const char*>(detail::kEntrySource), detail::kEntrySourceSize};
}

std::string_view Compiled() {
  return {reinterpret_cast<const char*>(detail::kCompiledEntry), detail::kCompiledEntrySize};
}

// Works in three passes: drop the comments, split the rest at commas, then read each field as a
// capability. The result is sorted by name with one item per name.
std::vector<Capability> ParseSource(std::string_view text) {
  // Drop comment lines first: a '#' starts a comment only in the first column.
  std::string body;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with('#')) continue;
    body.append(line);
    body.push_back('\n');
  }
  std::vector<std::string_view> fields;
  std::string_view rest = body;
  for (;;) {
    size_t start = 0;
    while (start < rest.size() && base::IsSpace(static_cast<unsigned char>(rest[start]))) ++start;
    rest.remove_prefix(start);
    if (rest.empty()) break;
    size_t i = 0;
    while (i < rest.size() && rest[i] != ',') {
      // Steps over the character after a backslash or caret, so "\," stays inside its field
      // instead of ending it.
      if ((rest[i] == '\\' || rest[i] == '^') && i + 1 < rest.size()) ++i;
      ++i;
    }
    fields.push_back(rest.substr(0, i));
    // The last field may have no comma after it; min keeps the step from going past the end.
    rest.remove_prefix(std::min(i + 1, rest.size()));
  }
  std::vector<Capability> caps;
  // The first field is the names line.
  for (size_t k = 1; k < fields.size(); ++k) {
    std::string_view f = fields[k];
    // The first of these signs gives the field's type: "=" a string, "#" a number, "@" a cancelled
    // capability. With none of them the whole field is the name of a boolean, and its value stays
    // empty.
    const size_t op = f.find_first_of("=#@");
    Capability c;
    c.name = std::string(f.substr(0, op));
    if (c.name.empty()) continue;
    if (op != std::string_view::npos) {
      if (f[op] == '@') continue;
      if (f[op] == '#') {
        const std::string num(f.substr(op + 1));
        char* end = nullptr;
        // Base 0 accepts the C forms: "0x100" is stored as "256" and "010" as "8".
        const unsigned long n = std::strtoul(num.c_str(), &end, 0);
        // A number with nothing in it or with other characters after it drops the whole field.
        if (num.empty() || *end != '\0') continue;
        c.value = std::to_string(n);
      } else {
        c.value = DecodeValue(f.substr(op + 1));
      }
    }
    caps.push_back(std::move(c));
  }
  // The sort must be stable: equal names keep their source order, and the loop below relies on
  // that to find the later one.
  std::stable_sort(caps.begin(), caps.end(), [](const Capability& a, const Capability& b) { return a.name < b.name; });
  // A later field of the same name wins: keep the last of each run.
  std::vector<Capability> out;
  for (auto& c : caps) {
    if (!out.empty() && out.back().name == c.name) {
      out.back() = std::move(c);
    } else {
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Parsed once, at the first call, and then shared; C++ makes the initialisation of a local static
// wait for concurrent callers.
const std::vector<Capability>& Capabilities() {
  static const std::vector<Capability> caps = ParseSource(Source());
  return caps;
}

}  // namespace internal::terminfo
