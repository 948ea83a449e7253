/*
 * Turns the shared enums into text and back, checks the descriptions of skills, hooks and agents,
 * and works out where an agent's files lie and whether it is present. Variables and programs are
 * looked up through Env, whose callbacks, when set, replace the process environment and the
 * program search with no fallback. Harness::Validate calls down into paths, hooks and resume data
 * and puts the agent's ID before the first error. Process matching goes from argv through
 * agentArgs to IsSharedProcess, which compares the remaining arguments with known prefixes.
 */
#include "internal/agentharness/harness.h"

#include <cxxabi.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <typeinfo>

#include "base/exec/exec.h"
#include "base/fs/path.h"
#include "base/text/case.h"
#include "base/text/format.h"
#include "internal/procinfo/recognise.h"

namespace internal::agentharness {

namespace {

// Slot 0 of a table is blank, so an unset value prints as "Kind(0)", and a number past the end
// likewise, for instance "Kind(3)".
template <class E, size_t N>
std::string enumText(const char* type, const std::string_view (&names)[N], E v) {
  const int n = static_cast<int>(v);
  if (n >= 1 && size_t(n) < N) return std::string(names[n]);
  return std::string(type) + "(" + std::to_string(n) + ")";
}

// Starts at 1, so empty text is an unknown name and not the unset value. On failure out keeps what
// it held.
template <class E, size_t N>
base::Error enumParse(const char* noun, const std::string_view (&names)[N], std::string_view text, E& out) {
  for (size_t i = 1; i < N; ++i) {
    if (names[i] == text) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return base::New(std::string("unknown ") + noun + " " + base::QuoteExcerpt(text));
}

// An entry's position is its enumerator's number in both directions, so a table and its enum must
// be changed together and in the same order.
constexpr std::string_view kKinds[] = {"", "skill", "hook"};
constexpr std::string_view kActions[] = {"", "install", "remove"};
constexpr std::string_view kChanges[] = {"",        "unchanged", "created", "updated",  "replaced", "removed",
                                         "absent",  "kept",      "conflict", "skipped", "failed"};
constexpr std::string_view kStates[] = {"", "missing", "current", "outdated", "foreign", "unreadable", "unsupported"};
constexpr std::string_view kScopes[] = {"", "user", "project"};

// The flag starts as true to refuse a leading hyphen and is still true at the end after a trailing
// one. "a-b" passes; "-a", "a--b" and "a-" do not.
bool skillName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  bool prevHyphen = true;  // no leading hyphen
  for (char c : name) {
    if (c == '-') {
      if (prevHyphen) return false;
      prevHyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      prevHyphen = false;
    } else {
      return false;
    }
  }
  return !prevHyphen;
}

std::string demangled(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

bool namesProgram(const Harness& h, std::string_view word) {
  const std::string name = procinfo::ProgramName(word);
  return std::find(h.Programs.begin(), h.Programs.end(), name) != h.Programs.end();
}

// Splits at runs of white space with no regard to quotes, so a quoted word with a space comes
// apart. The j > i test drops the empty word that trailing space would add.
std::vector<std::string> splitSpace(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The directory above d, lexically; "/" and "." are their own.
std::string parentDir(std::string_view d) {
  const std::string c = base::CleanPath(d);
  const size_t slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

}  // namespace

std::string String(Kind v) { return enumText("Kind", kKinds, v); }
std::string String(Action v) { return enumText("Action", kActions, v); }
std::string String(Change v) { return enumText("Change", kChanges, v); }
std::string String(State v) { return enumText("State", kStates, v); }
std::string String(Scope v) { return enumText("Scope", kScopes, v); }
base::Error UnmarshalText(std::string_view text, Kind& out) { return enumParse("kind", kKinds, text, out); }
base::Error UnmarshalText(std::string_view text, Action& out) { return enumParse("action", kActions, text, out); }
base::Error UnmarshalText(std::string_view text, Change& out) { return enumParse("change", kChanges, text, out); }
base::Error UnmarshalText(std::string_view text, State& out) { return enumParse("state", kStates, text, out); }
base::Error UnmarshalText(std::string_view text, Scope& out) { return enumParse("scope", kScopes, text, out); }

void FileTree::Add(std::string_view path, std::string content) {
  files_[std::string(path)] = std::move(content);
  // Adds the directories above the file, innermost first: "docs/a/b.md" gives "docs/a" and "docs".
  // The slash > 0 test ends the loop at a leading slash and keeps slash - 1 from wrapping.
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    dirs_[std::string(path.substr(0, slash))] = true;
  }
}

base::Result<std::string> FileTree::ReadFile(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return base::Unexpected(base::New("open " + std::string(path) + ": file does not exist"));
  return it->second;
}

void FileTree::Walk(const std::function<void(std::string_view path, bool dir)>& fn) const {
  // Sorting whole paths by element gives the walk's order: a directory's
  // entries in byte order, each directory right before its contents.
  std::vector<std::pair<std::vector<std::string_view>, bool>> all;
  const auto split = [](std::string_view p) {
    std::vector<std::string_view> parts;
    for (size_t i = 0; i <= p.size();) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  for (const auto& [p, _] : dirs_) all.emplace_back(split(p), true);
  for (const auto& [p, _] : files_) all.emplace_back(split(p), false);
  // As plain text "a-b" sorts before "a/b", because '-' is below '/', and would come between a and
  // its contents. By elements the order is a, a/b, a-b.
  std::sort(all.begin(), all.end());
  fn("", true);
  for (const auto& [parts, dir] : all) {
    std::string p;
    for (size_t i = 0; i < parts.size(); ++i) p += (i ? "/" : "") + std::string(parts[i]);
    fn(p, dir);
  }
}

base::Error Skill::Validate() const {
  if (!skillName(Name)) {
    return base::New("skill name " + base::QuoteExcerpt(Name) +
                     ": must be 1-64 lowercase letters, digits and single hyphens");
  }
  // Must come before the search below, which would find an empty marker in any text.
  if (Marker.empty()) return base::New("skill has no marker");
  if (Files.empty()) return base::New("skill has no files");
  auto md = Files.ReadFile("SKILL.md");
  if (!md) return base::Errorf("skill {}: {}", base::Quote(Name), md.error());
  if (md->find(Marker) == std::string::npos) {
    return base::New("skill " + base::Quote(Name) + ": SKILL.md does not contain the marker");
  }
  return {};
}

std::string Hook::CommandLine() const {
  std::string out = Command;
  if (Args) {
    for (const auto& a : *Args) out += " " + a;
  }
  return out;
}

base::Error Hook::Validate() const {
  if (Event.empty()) return base::New("hook has no event");
  if (Command.empty()) return base::New("hook has no command");
  if (Marker.empty()) return base::New("hook has no marker");
  // The marker may lie in an argument or run from the command into one, as "jov __hook" does for
  // the command "jov" with the first argument "__hook".
  if (CommandLine().find(Marker) == std::string::npos) return base::New("hook command does not contain its marker");
  if (Timeout.count() < 0) return base::New("hook timeout is negative");
  return {};
}

base::Error ValidateItem(const Item& item) {
  if (const auto* s = dynamic_cast<const Skill*>(&item)) return s->Validate();
  if (const auto* h = dynamic_cast<const Hook*>(&item)) return h->Validate();
  return base::New("unknown item type " + demangled(typeid(item)));
}

base::Error Path::Validate() const {
  using S = agentharness::Scope;
  if (Scope != S::user && Scope != S::project) return base::New("path has no scope");
  if (Base.empty()) return base::New("path has no base directory");
  if (Base.starts_with("/") || Rel.starts_with("/")) return base::New("path must be relative");
  // BaseDir consults overrides for user paths only, so on a project path they would be silently
  // ignored.
  if (!Overrides.empty() && Scope == S::project) {
    return base::New("only a user path can be moved by an environment variable");
  }
  return {};
}

// The first override whose variable is set and non-empty replaces both Root and Base. With Root
// /home/u, Base .agent and Rel skills, Resolve gives /home/u/.agent/skills; with the variable at
// /x and the override's Rel cfg it gives /x/cfg/skills.
std::string Path::BaseDir(const Target& t) const {
  if (Scope == agentharness::Scope::user) {
    for (const auto& o : Overrides) {
      auto v = t.Env.getenv(o.Env);
      if (v && !v->empty()) return base::JoinPath(*v, o.Rel);
    }
  }
  return base::JoinPath(t.Root, Base);
}

std::string Path::Resolve(const Target& t) const { return base::JoinPath(BaseDir(t), Rel); }

Path Path::Join(std::initializer_list<std::string_view> elems) const {
  Path p = *this;
  for (auto e : elems) p.Rel = base::JoinPath(p.Rel, e);
  return p;
}

std::string Env::OS() const { return GOOS.empty() ? "linux" : GOOS; }

std::optional<std::string> Env::getenv(std::string_view name) const {
  if (Getenv) return Getenv(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

base::Result<std::string> Env::lookPath(std::string_view program) const {
  if (LookPath) return LookPath(program);
  return base::LookPath(program);
}

base::Result<std::string> Env::HomeDir() const {
  auto v = getenv(OS() == "windows" ? "USERPROFILE" : "HOME");
  if (v && !v->empty()) return *v;
  struct passwd pw{};
  struct passwd* found = nullptr;
  // getpwuid_r puts the strings pw points to in this buffer, so it must live until pw_dir has been
  // copied. The call returns its error number, and an unknown user is no error: rc is 0 and found
  // stays null.
  std::vector<char> buf(16384);
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Unexpected(base::Errorf("user: lookup of uid {}: {}", ::getuid(), std::strerror(rc)));
  if (!found || !pw.pw_dir || !*pw.pw_dir) {
    return base::Unexpected(base::Errorf("user: unknown userid {}", ::getuid()));
  }
  return std::string(pw.pw_dir);
}

bool HookSupport::Supports(std::string_view event) const {
  return std::find(Events.begin(), Events.end(), event) != Events.end();
}

base::Error HookSupport::Validate() const {
  if (Files.empty()) return base::New("no hook file");
  if (!Format) return base::New("no hook format");
  for (size_t i = 0; i < Files.size(); ++i) {
    if (base::Error err = Files[i].Validate()) return err;
    for (size_t j = 0; j < i; ++j) {
      if (Files[j].Scope == Files[i].Scope) return base::New("more than one " + String(Files[i].Scope) + " hook file");
    }
  }
  return {};
}

std::string Harness::Invocation(std::string_view skill) const {
  if (InvokeFormat.empty()) return "";
  std::string out = InvokeFormat;
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, skill);
  return out;
}

base::Error Harness::Validate() const {
  const std::string id = base::Quote(ID);
  if (ID.empty() || base::ToLowerSimple(ID) != ID) {
    return base::New("harness " + id + ": ID must be lowercase and non-empty");
  }
  for (const auto& d : Dirs) {
    if (base::Error err = d.Validate()) return base::Errorf("harness {}: dir: {}", id, err);
  }
  for (const auto& d : SkillDirs) {
    if (base::Error err = d.Validate()) return base::Errorf("harness {}: skill dir: {}", id, err);
  }
  if (Hooks) {
    if (base::Error err = Hooks->Validate()) return base::Errorf("harness {}: hooks: {}", id, err);
  }
  if (Resume) {
    if (base::Error err = Resume->Validate(ID)) return base::Errorf("harness {}: resume: {}", id, err);
  }
  for (const auto& s : SharedProcesses) {
    // An empty prefix would match any process of the agent in IsSharedProcess.
    if (s.empty()) return base::New("harness " + id + ": shared process: no arguments");
  }
  return {};
}

// Gives the arguments after the agent's own program name, or nullopt when argv is not this agent;
// an empty list means it was run without arguments. Tried in turn are argv[0] as the program, a
// script run by an interpreter, as in "node /x/agent serve", and a whole command line held in
// argv[0], as in "agent serve". For an agent with the program name agent, both examples give
// {"serve"}.
std::optional<std::vector<std::string>> Harness::agentArgs(std::span<const std::string> argv) const {
  if (argv.empty()) return std::nullopt;
  if (namesProgram(*this, argv[0])) return std::vector<std::string>(argv.begin() + 1, argv.end());
  const size_t script = procinfo::LaunchScriptIndex(argv);
  if (script >= 1 && script < argv.size() && namesProgram(*this, argv[script])) {
    return std::vector<std::string>(argv.begin() + long(script) + 1, argv.end());
  }
  std::vector<std::string> words = splitSpace(argv[0]);
  if (words.size() > 1 && namesProgram(*this, words[0])) {
    std::vector<std::string> out(words.begin() + 1, words.end());
    out.insert(out.end(), argv.begin() + 1, argv.end());
    return out;
  }
  return std::nullopt;
}

bool Harness::IsSharedProcess(std::span<const std::string> argv) const {
  auto args = agentArgs(argv);
  if (!args) return false;
  for (const auto& prefix : SharedProcesses) {
    // The length test must come first, as std::equal would read past the end of shorter arguments.
    // A prefix {"serve"} matches "serve --x" but not "--x serve".
    if (prefix.size() <= args->size() && std::equal(prefix.begin(), prefix.end(), args->begin())) return true;
  }
  return false;
}

bool Target::Detected(const Harness& h) const {
  for (const auto& d : h.Dirs) {
    if (d.Scope != Scope) continue;
    struct stat st{};
    // Only ENOENT counts as absent; a path that may not be looked at, EACCES for example, counts
    // as present. errno is read only after stat has failed.
    if (::stat(d.Resolve(*this).c_str(), &st) == 0 || errno != ENOENT) return true;
  }
  // Programs are searched for whatever the scope, so a project target also detects an agent that
  // has no directory there.
  for (const auto& p : h.Programs) {
    if (Env.lookPath(p)) return true;
  }
  return false;
}

base::Result<Target> UserTarget(Env env) {
  auto home = env.HomeDir();
  if (!home) return base::Unexpected(base::Errorf("finding the home directory: {}", home.error()));
  return Target{Scope::user, *home, std::move(env), false};
}

// Climbs from dir: /r/src/x looks for .git in /r/src/x, /r/src, then /r. A .git file ends the
// search as well as a directory, since the type is not checked. At "/" or "." the parent equals d,
// and dir is returned as it was given, not cleaned.
std::string ProjectRoot(std::string_view dir) {
  std::string d = base::CleanPath(dir);
  for (;;) {
    struct stat st{};
    if (::stat(base::JoinPath(d, ".git").c_str(), &st) == 0) return d;
    std::string parent = parentDir(d);
    if (parent == d) return std::string(dir);
    d = std::move(parent);
  }
}

}  // namespace internal::agentharness
