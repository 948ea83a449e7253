// Matching words against a rule's pattern, and the commands made from a
// rule: its pattern filled with an ID, and a launch line's kept flags.
#include <algorithm>

#include "base/fs/path.h"
#include "base/text/format.h"
#include "internal/programresume/trust/policy.h"
#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// These kinds compare whole words against alts. In matchAt only they can take the next element's
// value from the same word.
bool wordOrList(const Element& e) { return e.kind == elementKind::literal || e.kind == elementKind::alternatives; }
// An any element is left out, so a word such as "--flag=x" is never split for one.
bool valueMatcher(elementKind k) {
  return k == elementKind::uuid || k == elementKind::id || k == elementKind::under || k == elementKind::name;
}

// An alternative that may carry its value joined, as "--session=<value>".
bool joinable(std::string_view alt) {
  // "--" alone is too short, and an alternative that already holds '=' can't take another. So
  // "--session" qualifies, while "-s" and "--a=b" must match as whole words.
  return alt.size() > 2 && alt.starts_with("--") && alt.find('=') == std::string_view::npos;
}

base::Error flagError(std::string_view name, const base::Error& cause) {
  return base::MakeError<FlagError>(std::string(name), cause);
}

}  // namespace

std::string WordError::message() const { return "launch line: " + base::QuoteExcerpt(Word) + " is in the rule's except list"; }

// Accepts either letter case and checks only the 8-4-4-4-12 shape. Version and variant digits are
// not looked at.
bool isUUID(std::string_view w) {
  if (w.size() != 36) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (w[i] != '-') return false;
    } else if (!isHex(w[i])) {
      return false;
    }
  }
  return true;
}

// Hyphens, dots and slashes are all refused, so an ID can look like neither a flag nor a path.
bool isID(std::string_view w) {
  if (w.empty() || w.size() > 128) return false;
  return std::all_of(w.begin(), w.end(), [](char c) { return isAlnum(c) || c == '_'; });
}

bool isName(std::string_view w) {
  if (w.empty() || w.size() > 255) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (isAlnum(c) || c == '_') continue;
    const bool mark = c == '-' || c == '.' || c == '/' || c == ':' || c == '@';
    // The first character must be a letter, digit or underscore, so a name can't start like a flag
    // or an absolute path. It also keeps w[i - 1] below in range.
    if (!mark || i == 0) return false;
    // Refuses a dot right after a slash, so "a/../b" and "a/.x" fail while "a..b" passes.
    if (c == '.' && w[i - 1] == '/') return false;
  }
  return true;
}

// The entries of under go by element position in rule.Command and are used as they are. Without
// them the element's own directory is cleaned, if absolute. An empty result means the element
// matches nothing.
std::string underDir(const Rule& rule, const std::vector<std::string>* under, size_t i) {
  if (under) return i < under->size() ? (*under)[i] : std::string();
  const std::string& dir = rule.Command[i].dir;
  if (!dir.starts_with("/")) return "";
  return base::CleanPath(dir);
}

// The result is a view into word with the prefix cut off: prefix "T-" and word "T-12" give "12".
// It lives no longer than the text behind word.
std::optional<std::string_view> matchValue(const Element& e, std::string_view word, std::string_view dir) {
  if (!e.prefix.empty()) {
    if (!word.starts_with(e.prefix)) return std::nullopt;
    word.remove_prefix(e.prefix.size());
  }
  bool ok = false;
  switch (e.kind) {
    case elementKind::literal:
    case elementKind::alternatives: ok = std::find(e.alts.begin(), e.alts.end(), word) != e.alts.end(); break;
    case elementKind::uuid: ok = isUUID(word); break;
    case elementKind::id: ok = isID(word); break;
    case elementKind::name: ok = isName(word); break;
    case elementKind::under: ok = !dir.empty() && within(dir, word, false); break;
    case elementKind::any:
    case elementKind::invalid: ok = false; break;
  }
  if (!ok) return std::nullopt;
  return word;
}

// used tells how many pattern elements the word covers: 1 for a plain match, 2 for a flag with its
// value joined, 0 for no match. The plain match is tried first.
stepMatch matchAt(const Rule& rule, size_t from, std::string_view word, const std::vector<std::string>* under) {
  const Element& e = rule.Command[from];
  const std::string dir = e.kind == elementKind::under ? underDir(rule, under, from) : std::string();
  if (auto v = matchValue(e, word, dir)) return {1, *v};
  if (!wordOrList(e) || from + 1 >= rule.Command.size()) return {};
  const Element& next = rule.Command[from + 1];
  if (!valueMatcher(next.kind)) return {};
  const std::string nextDir = next.kind == elementKind::under ? underDir(rule, under, from + 1) : std::string();
  for (const auto& alt : e.alts) {
    if (!joinable(alt)) continue;
    // The size test comes first so that word[alt.size()] exists. For "--session=a1" the '=' is at
    // 9 and the value starts at 10.
    if (word.size() <= alt.size() || !word.starts_with(alt) || word[alt.size()] != '=') continue;
    if (auto v = matchValue(next, word.substr(alt.size() + 1), nextDir)) return {2, *v};
  }
  return {};
}

// Returns how many words the pattern took; words left over are no failure. For tool, --session and
// an ID, the words "tool", "--session=a1" give 2, and the same value as its own word gives 3.
std::optional<size_t> matchFrom(const Rule& rule, size_t from, std::span<const std::string> words,
                                const std::vector<std::string>* under) {
  size_t w = 0;
  for (size_t el = from; el < rule.Command.size(); ++w) {
    if (w >= words.size()) return std::nullopt;
    const Element& e = rule.Command[el];
    if (e.kind == elementKind::literal && e.alts.size() == 1 && e.alts[0] == words[w]) {
      ++el;
      continue;
    }
    const stepMatch m = matchAt(rule, el, words[w], under);
    if (m.used == 0) return std::nullopt;
    el += m.used;
  }
  return w;
}

// Takes the full ID with its prefix, since FillCommand puts that same text into the command.
bool matchesID(const Element& e, std::string_view id) {
  if (!id.starts_with(e.prefix)) return false;
  id.remove_prefix(e.prefix.size());
  switch (e.kind) {
    case elementKind::uuid: return isUUID(id);
    case elementKind::id: return isID(id);
    case elementKind::name: return isName(id);
    default: return false;
  }
}

// Needs exactly one ID element. A list of alternatives gives its first word, and under and any
// elements fail because the ID can't say what to put there.
base::Result<std::vector<std::string>> Rule::FillCommand(std::string_view id) const {
  std::vector<std::string> out;
  bool placed = false;
  for (const Element& e : Command) {
    switch (e.kind) {
      case elementKind::literal:
      case elementKind::alternatives:
        if (e.alts.empty()) {
          return base::Unexpected(base::Errorf("rule {}: command has an empty list of alternatives", base::Quote(Name)));
        }
        out.push_back(e.alts.front());
        break;
      case elementKind::under: return base::Unexpected(ErrUnderElement);
      case elementKind::any: return base::Unexpected(ErrAnyElement);
      case elementKind::uuid:
      case elementKind::id:
      case elementKind::name:
        // Comes before the match test, so a second ID element is reported as such even when the ID
        // wouldn't fit it.
        if (placed) return base::Unexpected(ErrSeveralIDElements);
        if (!matchesID(e, id)) return base::Unexpected(ErrIDMismatch);
        out.emplace_back(id);
        placed = true;
        break;
      default: return base::Unexpected(base::Errorf("rule {}: command has an invalid element", base::Quote(Name)));
    }
  }
  if (!placed) return base::Unexpected(ErrNoIDElement);
  return out;
}

// Without a flag table nothing is checked or added. With one, even an empty one, each flag the
// walk reaches must be listed or the whole call fails. launch[0] is the program and is not looked
// at.
base::Result<std::vector<std::string>> appendKeptFlags(const Rule& rule, std::vector<std::string> out,
                                                       std::span<const std::string> launch,
                                                       const std::vector<std::string>* under, bool skipPattern) {
  if (!rule.Flags || launch.size() <= 1) return out;
  if (std::all_of(launch.begin() + 1, launch.end(), [](const std::string& w) { return w.empty(); })) {
    return base::Unexpected(ErrArgumentsRewritten);
  }
  const auto& flags = *rule.Flags;
  size_t i = 1;
  if (skipPattern && rule.Command.size() >= 2) {
    const Element& second = rule.Command[1];
    // A literal second element that doesn't begin launch[1] can't match, so matchFrom is not
    // tried. The test is for a prefix, not equality, because the word may be "--session=a1" for
    // the literal "--session".
    const bool hopeless = second.kind == elementKind::literal && !second.alts.empty() &&
                          !launch[1].starts_with(second.alts.front());
    if (!hopeless) {
      // Words are counted from launch[1], hence the 1 added back: "npm run dev" matches two words
      // and the walk starts at 3. Without a match it starts at 1.
      if (auto n = matchFrom(rule, 1, launch.subspan(1), under); n && *n >= 1) i = 1 + *n;
    }
  }
  bool firstPlain = true;
  while (i < launch.size()) {
    const std::string& w = launch[i];
    // Nothing after "--" is kept or checked, not even against Except.
    if (w == "--") break;
    // An empty word and a lone "-" count as plain words. Plain words never reach the result, and
    // only the first is held against Except.
    if (w.size() < 2 || w.front() != '-') {
      if (firstPlain && !rule.Except.empty() && std::find(rule.Except.begin(), rule.Except.end(), w) != rule.Except.end()) {
        return base::Unexpected(base::MakeError<WordError>(w));
      }
      firstPlain = false;
      ++i;
      continue;
    }
    std::string_view name = w;
    bool joined = false;
    // Only long flags are split at '='. "-m=x" is looked up whole.
    if (w.starts_with("--")) {
      if (size_t eq = w.find('='); eq != std::string::npos) {
        name = std::string_view(w).substr(0, eq);
        joined = true;
      }
    }
    auto it = flags.find(std::string(name));
    if (it == flags.end()) return base::Unexpected(flagError(name, ErrFlagNotListed));
    size_t span = 1;
    // An empty word counts as a value; a lone "-" does not.
    const auto valueWord = [&](size_t k) { return k < launch.size() && (launch[k].empty() || launch[k].front() != '-'); };
    switch (it->second.Values) {
      case Values::none:
        if (joined) return base::Unexpected(flagError(name, ErrFlagTakesNoValue));
        break;
      case Values::one:
        if (!joined) {
          // The next word is taken whatever it looks like, so "--model -x" is a flag and its
          // value.
          if (i + 1 >= launch.size()) return base::Unexpected(flagError(name, ErrFlagMissingValue));
          span = 2;
        }
        break;
      case Values::optional:
        if (!joined && valueWord(i + 1)) span = 2;
        break;
      case Values::many:
        while (valueWord(i + span)) ++span;
        break;
    }
    // A dropped flag still moves past its values. Otherwise the "X" of "--resume X" would be read
    // as a plain word.
    if (it->second.Action == Action::keep) out.insert(out.end(), launch.begin() + i, launch.begin() + i + span);
    i += span;
  }
  return out;
}

base::Result<std::vector<std::string>> resumeCommand(const Rule& rule, std::span<const std::string> base,
                                                     std::span<const std::string> launch,
                                                     const std::vector<std::string>* under) {
  return appendKeptFlags(rule, std::vector<std::string>(base.begin(), base.end()), launch, under);
}

base::Result<std::vector<std::string>> Rule::ResumeCommand(std::span<const std::string> base,
                                                           std::span<const std::string> launch) const {
  return resumeCommand(*this, base, launch, nullptr);
}

base::Result<std::vector<std::string>> Rule::KeptFlags(std::span<const std::string> launch) const {
  return appendKeptFlags(*this, {}, launch, nullptr);
}

}  // namespace internal::programresume::trust
