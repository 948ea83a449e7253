// The checks every rule passes, decoded or built in code.
#include "base/fs/path.h"
#include "base/text/format.h"
#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {

namespace {

base::Error invalid(std::string msg) { return base::New(std::move(msg)); }
std::string quoted(std::string_view s) { return base::QuoteExcerpt(s); }

bool takesPrefix(elementKind k) { return k == elementKind::uuid || k == elementKind::id || k == elementKind::name; }

base::Error checkFlagName(std::string_view name) {
  if (name.size() < 2 || name.front() != '-' || name == "--") return invalid("a flag must start with \"-\"");
  if (name.find_first_of("= \t\n") != std::string_view::npos) return invalid("a flag name can't contain \"=\" or spaces");
  return {};
}

base::Error checkExceptWord(std::string_view word) {
  if (word.empty()) return invalid("a word is empty");
  if (word.front() == '-') {
    return invalid("a flag is never a plain argument, so it never matches. To refuse a launch line with this flag, "
                   "leave the flag out of flags, or set it to \"refuse\"");
  }
  if (word.find_first_of(" \t\n") != std::string_view::npos) {
    return invalid("a word can't contain spaces, because it matches one whole argument. List only the first word of "
                   "a subcommand, such as \"mcp\" for \"mcp serve\"");
  }
  return {};
}

bool homeForm(std::string_view dir) { return dir == "~" || dir.starts_with("~/"); }

}  // namespace

base::Error checkDir(std::string_view dir) {
  if (homeForm(dir)) return {};
  if (dir.starts_with("~")) return invalid(quoted(dir) + ": only ~ for your own home is supported");
  if (!dir.starts_with("/")) return invalid(quoted(dir) + " must be absolute or start with ~");
  return {};
}

expandedDir expandDir(std::string_view dir, std::string_view home) {
  if (base::Error err = checkDir(dir)) return {"", err};
  std::string path(dir);
  if (homeForm(dir)) {
    if (home.empty() || home.front() != '/') {
      return {"", invalid(quoted(dir) + " needs the server user's home directory, which is unknown")};
    }
    path = std::string(home) + "/" + std::string(dir.substr(1));
  }
  path = base::CleanPath(path);
  base::Error form = checkDirForm(path);
  return {std::move(path), std::move(form)};
}

base::Error validate(const Rule& rule) {
  if (rule.Name.empty()) return invalid("a rule needs a name");
  if (rule.Command.empty()) return invalid("command is empty");
  {
    const Element& first = rule.Command.front();
    bool ok = first.kind == elementKind::literal || first.kind == elementKind::alternatives;
    ok = ok && !first.alts.empty();
    for (const auto& w : first.alts) ok = ok && !w.empty();
    if (!ok) return invalid("command must start with the program's name or path, or a list of them");
  }
  for (size_t i = 0; i < rule.Command.size(); ++i) {
    const Element& e = rule.Command[i];
    const size_t n = i + 1;
    if (!e.prefix.empty() && !takesPrefix(e.kind)) {
      return base::Errorf("command element {}: only jov.match.uuid, jov.match.id and jov.match.name take a prefix", n);
    }
    if (e.kind == elementKind::invalid || uint8_t(e.kind) >= 8) return base::Errorf("command element {} is invalid", n);
    if (e.kind == elementKind::alternatives && e.alts.empty()) {
      return base::Errorf("command element {}: the list of alternatives is empty", n);
    }
    if (e.kind == elementKind::under) {
      if (base::Error err = checkDir(e.dir)) return base::Errorf("command element {}: jov.match.under: {}", n, err);
    }
    if (e.kind == elementKind::any && !rule.Detect) {
      return base::Errorf(
          "command element {}: jov.match.any needs detect = true, because a program that reports could put anything "
          "in its place",
          n);
    }
  }
  if (rule.Flags) {
    for (const auto& [name, flag] : *rule.Flags) {
      if (base::Error err = checkFlagName(name)) return base::Errorf("flags: {}: {}", quoted(name), err);
      if (flag.Action != Action::keep && flag.Action != Action::drop) {
        return invalid("flags: " + quoted(name) + ": the action must be \"keep\" or \"drop\"");
      }
      if (uint8_t(flag.Values) > uint8_t(Values::many)) return invalid("flags: " + quoted(name) + ": values is invalid");
    }
  }
  for (const auto& dir : rule.Dirs) {
    if (base::Error err = checkDir(dir)) return base::Errorf("dir: {}", err);
  }
  if (!rule.Except.empty() && !rule.Flags) {
    return invalid("except needs flags, because Jov finds the first plain argument by skipping the flags that the "
                   "rule lists and their values. Give the rule flags, or leave except out");
  }
  for (const auto& word : rule.Except) {
    if (base::Error err = checkExceptWord(word)) return base::Errorf("except: {}: {}", quoted(word), err);
  }
  if (rule.Run) {
    if (!rule.Detect) {
      return invalid("run needs detect = true, because Jov starts run only in place of a program it detected. Set "
                     "detect = true, or remove run");
    }
    if (rule.Run->empty()) return invalid("run: the list of words is empty");
    if (rule.Run->front().empty()) return invalid("run: the first element, the program, is empty");
  }
  if (rule.Env) {
    for (const auto& [name, var] : *rule.Env) {
      if (base::Error err = checkEnvName(name)) return base::Errorf("env: {}: {}", quoted(name), err);
      if (var.Action != Action::keep && var.Action != Action::drop) {
        return invalid("env: " + quoted(name) + ": the action must be \"keep\" or \"drop\"");
      }
    }
  }
  return {};
}

}  // namespace internal::programresume::trust
