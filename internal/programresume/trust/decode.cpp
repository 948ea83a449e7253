// Reading a rule from its JSON value, with the messages people see.
#include <algorithm>
#include <charconv>

#include "base/json/json.h"
#include "base/text/case.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {

namespace {

using base::json::Reader;

constexpr std::string_view kNewer = "(the rule may be written for a newer Jov)";
constexpr std::string_view kWantValues = "want \"none\", 1, \"optional\" or \"many\"";

base::Error fail(std::string msg) { return base::New(std::move(msg)); }
std::string q(std::string_view s) { return base::QuoteExcerpt(s); }

// Used only to suggest a name for an unknown member. decodeRule has its own branch for each, so a
// new member must be added in both places.
constexpr std::string_view kRuleMembers[] = {"command", "flags", "dir", "detect", "except", "run", "env"};
// A flag table may also hold the member "1", its first unnamed entry. It is accepted in decodeFlag
// but not offered as a suggestion.
constexpr std::string_view kFlagTableMembers[] = {"action", "values"};
constexpr std::string_view kActions[] = {"keep", "drop", "refuse"};
constexpr std::string_view kValueWords[] = {"none", "optional", "many"};

using aliasTable = std::map<std::string, std::string, std::less<>>;

// Serves hints only: a rule that says "cwd" is still refused, with "dir" suggested. Keys must be
// lower case, because suggest lowers the word before it looks here.
const aliasTable& memberAliases() {
  static const aliasTable t = {
      {"cmd", "command"},         {"directory", "dir"},   {"directories", "dir"},  {"cwd", "dir"},
      {"exclude", "except"},      {"excludes", "except"}, {"exceptions", "except"}, {"subcommands", "except"},
      {"start", "run"},           {"exec", "run"},        {"restart", "run"},      {"environment", "env"},
      {"environ", "env"},         {"vars", "env"},        {"variables", "env"},
  };
  return t;
}

const aliasTable& flagTableAliases() {
  static const aliasTable t = {{"value", "values"}, {"nargs", "values"}};
  return t;
}

// The first byte of a raw value after blanks, or 0.
char firstByte(std::string_view raw) {
  // The first byte is enough to tell the kinds of JSON value apart, which the decoders below rely
  // on. The 0 for an empty value falls into their default branches.
  raw = base::json::TrimJSONSpace(raw);
  return raw.empty() ? '\0' : raw.front();
}

bool isString(std::string_view raw) { return firstByte(raw) == '"'; }

// The raw values were read whole already, so a string always reads.
std::string readString(std::string_view raw) {
  std::string out;
  Reader r(raw);
  (void)r.read_string(out);
  return out;
}

// Callers make sure first that the value is a list. Each element is copied out as raw text, so
// that it can be decoded by kind later and outlives the reader.
std::vector<std::string> rawElements(std::string_view raw) {
  std::vector<std::string> out;
  Reader r(raw);
  (void)r.read_array([&](Reader& el) -> base::Error {
    auto v = el.read_raw();
    if (!v) return v.error();
    out.emplace_back(*v);
    return {};
  });
  return out;
}

// The strings of a list, or nullopt when an element is no string.
std::optional<std::vector<std::string>> stringList(std::string_view raw) {
  // An empty list gives an empty vector, not nullopt, so callers that need a word must check for
  // that themselves.
  std::vector<std::string> out;
  for (const auto& el : rawElements(raw)) {
    if (!isString(el)) return std::nullopt;
    out.push_back(readString(el));
  }
  return out;
}

// An empty table can arrive as {} as well as []. Members that want a list use this to give the
// same message for both.
bool isEmptyObject(std::string_view raw) {
  if (firstByte(raw) != '{') return false;
  auto obj = decodeObject(raw);
  return obj && obj->empty();
}

bool isTrue(std::string_view raw) { return base::json::TrimJSONSpace(raw) == "true"; }
bool isFalse(std::string_view raw) { return base::json::TrimJSONSpace(raw) == "false"; }

// A string becomes a literal, a list becomes alternatives, and an object must name its matcher in
// "match". So {"match":"id","prefix":"T-"} gives an ID matcher with the prefix "T-".
base::Result<Element> decodeElement(std::string_view raw) {
  switch (firstByte(raw)) {
    case '"': return Literal(readString(raw));
    case '[': {
      auto words = stringList(raw);
      if (!words) return base::Unexpected(fail("a list of alternatives may hold only strings"));
      return OneOf(std::move(*words));
    }
    case '{': break;
    default: return base::Unexpected(fail("must be a string, a list of strings or a jov.match matcher"));
  }
  auto obj = decodeObject(raw);
  if (!obj) return base::Unexpected(obj.error());
  auto match = obj->find("match");
  // The order matters: the member must exist before its value is read, and be a string before
  // readString is called.
  if (match == obj->end() || !isString(match->second) || readString(match->second).empty()) {
    return base::Unexpected(fail("a table here must be a jov.match matcher"));
  }
  const std::string name = readString(match->second);
  Element e;
  if (name == "uuid") {
    e = MatchUUID();
  } else if (name == "id") {
    e = MatchID();
  } else if (name == "name") {
    e = MatchName();
  } else if (name == "any") {
    e = MatchAny();
  } else if (name == "under") {
    auto dir = obj->find("dir");
    if (dir == obj->end() || !isString(dir->second) || readString(dir->second).empty()) {
      return base::Unexpected(fail("jov.match.under needs a directory"));
    }
    e = MatchUnder(readString(dir->second));
  } else {
    return base::Unexpected(fail("unknown matcher " + q(name) + " " + std::string(kNewer)));
  }
  const bool prefixed = name == "uuid" || name == "id" || name == "name";
  // Tested ahead of the general member check, which would also refuse args but only call it
  // unknown.
  if (prefixed && obj->contains("args")) {
    return base::Unexpected(fail("jov.match." + name + " takes one table of options, such as { prefix = \"T-\" }"));
  }
  for (const auto& [member, value] : *obj) {
    // Each matcher accepts only its own options: dir belongs to under, and prefix to uuid, id and
    // name.
    const bool allowed = member == "match" || (member == "dir" && name == "under") || (member == "prefix" && prefixed);
    if (!allowed) {
      return base::Unexpected(
          fail("jov.match." + name + " has unknown member " + q(member) + " " + std::string(kNewer)));
    }
  }
  // A prefix on any other matcher was refused in the loop above. An empty one is an error and does
  // not count as no prefix.
  if (auto prefix = obj->find("prefix"); prefix != obj->end()) {
    if (!isString(prefix->second) || readString(prefix->second).empty()) {
      return base::Unexpected(fail("jov.match." + name + ": prefix must be a non-empty string"));
    }
    e.prefix = readString(prefix->second);
  }
  return e;
}

base::Error decodeCommand(std::string_view raw, std::vector<Element>& out) {
  if (firstByte(raw) != '[') return fail("must be a list with at least one element");
  auto elements = rawElements(raw);
  if (elements.empty()) return fail("must be a list with at least one element");
  for (size_t i = 0; i < elements.size(); ++i) {
    auto e = decodeElement(elements[i]);
    // Elements are counted from 1 in messages. On failure out may hold the elements read so far;
    // decodeRule then discards the whole rule.
    if (!e) return base::Errorf("element {}: {}", i + 1, e.error());
    out.push_back(std::move(*e));
  }
  return {};
}

// The action of a word; nullopt for "refuse".
base::Result<std::optional<Action>> decodeAction(std::string_view word) {
  // There are three outcomes: an error for an unknown word, an action for keep or drop, and a
  // success holding nothing for refuse. Callers must test both levels.
  if (word == "keep") return std::optional<Action>(Action::keep);
  if (word == "drop") return std::optional<Action>(Action::drop);
  if (word == "refuse") return std::optional<Action>();
  std::string near = suggest(word, kActions, nullptr);
  if (!near.empty()) return base::Unexpected(fail("unknown action " + q(word) + " (did you mean " + q(near) + "?)"));
  return base::Unexpected(
      fail("unknown action " + q(word) + ", want \"keep\", \"drop\" or \"refuse\" " + std::string(kNewer)));
}

base::Result<Values> decodeValues(std::string_view raw) {
  if (isString(raw)) {
    const std::string word = readString(raw);
    if (word == "none") return Values::none;
    if (word == "optional") return Values::optional;
    if (word == "many") return Values::many;
    // The number 1 is valid but the string "1" is not, so this common slip gets its own hint
    // before the search for a near word.
    if (word == "1") return base::Unexpected(fail("unknown values \"1\" (did you mean the number 1, without quotes?)"));
    std::string near = suggest(word, kValueWords, nullptr);
    if (!near.empty()) return base::Unexpected(fail("unknown values " + q(word) + " (did you mean " + q(near) + "?)"));
    return base::Unexpected(
        fail("unknown values " + q(word) + ", " + std::string(kWantValues) + " " + std::string(kNewer)));
  }
  const std::string_view text = base::json::TrimJSONSpace(raw);
  const char c = firstByte(raw);
  // Catches true, false, null, lists and objects, which don't start with a digit or a minus sign.
  if (c != '-' && (c < '0' || c > '9')) {
    return base::Unexpected(fail("unknown values " + std::string(text) + ", " + std::string(kWantValues)));
  }
  // A number too large for a double is no 0 or 1 either.
  double v = 2;
  // The number is compared by value, so 1.0 and 1e0 count as 1. The 2 stands for any number that
  // can't be read, and ends in the last error below.
  if (std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc()) v = 2;
  if (v == 0) return base::Unexpected(fail("unknown values 0 (did you mean \"none\"?)"));
  if (v == 1) return Values::one;
  return base::Unexpected(
      fail("unknown values " + std::string(text) + ", " + std::string(kWantValues) + " " + std::string(kNewer)));
}

// The action may be the table's first unnamed entry, under the key "1", or its action member. Both
// may be given if they agree: {"1":"keep","action":"drop"} is an error.
base::Result<std::string> flagTableAction(const std::map<std::string, std::string>& obj) {
  constexpr std::string_view kStart = "a table must start with \"keep\", \"drop\" or \"refuse\", or give one as action";
  auto one = obj.find("1");
  auto action = obj.find("action");
  // Both entries are checked to be strings before either is read, so the readString calls below
  // get only strings.
  if (one != obj.end() && !isString(one->second)) return base::Unexpected(fail(std::string(kStart)));
  if (action != obj.end() && !isString(action->second)) {
    return base::Unexpected(fail("action must be \"keep\", \"drop\" or \"refuse\""));
  }
  if (one != obj.end() && action != obj.end()) {
    const std::string a = readString(one->second), b = readString(action->second);
    if (a != b) return base::Unexpected(fail("the table starts with " + q(a) + " but its action is " + q(b)));
  }
  if (one != obj.end()) return readString(one->second);
  if (action != obj.end()) return readString(action->second);
  return base::Unexpected(fail(std::string(kStart)));
}

}  // namespace

// Takes a word, a list of one word, a table, or false. A success holding nothing means the flag is
// refused, and it is then left out of the rule's table.
base::Result<std::optional<Flag>> decodeFlag(std::string_view raw) {
  auto listed = [](std::optional<Action> a, Values v) -> std::optional<Flag> {
    if (!a) return std::nullopt;
    return Flag{*a, v};
  };
  switch (firstByte(raw)) {
    case '"': {
      auto a = decodeAction(readString(raw));
      if (!a) return base::Unexpected(a.error());
      return listed(*a, Values::none);
    }
    case '[': {
      auto words = stringList(raw);
      if (!words || words->size() != 1) {
        return base::Unexpected(fail("a table must hold one \"keep\", \"drop\" or \"refuse\""));
      }
      auto a = decodeAction((*words)[0]);
      if (!a) return base::Unexpected(a.error());
      return listed(*a, Values::none);
    }
    case '{': {
      auto obj = decodeObject(raw);
      if (!obj) return base::Unexpected(obj.error());
      // Members are checked before the action is read, so a misspelt "action" is reported as
      // unknown with a hint, and not as a missing action.
      for (const auto& [member, value] : *obj) {
        if (member != "1" && member != "action" && member != "values") {
          return base::Unexpected(
              fail("unknown member " + q(member) + " " + unknownHint(member, kFlagTableMembers, &flagTableAliases())));
        }
      }
      auto word = flagTableAction(*obj);
      if (!word) return base::Unexpected(word.error());
      auto a = decodeAction(*word);
      if (!a) return base::Unexpected(a.error());
      // Without a values member the flag takes no value, the same as when it is given as a plain
      // word.
      Values v = Values::none;
      if (auto values = obj->find("values"); values != obj->end()) {
        // Decoded even when the action is refuse, so wrong values are reported although listed
        // then discards them.
        auto got = decodeValues(values->second);
        if (!got) return base::Unexpected(got.error());
        v = *got;
      }
      return listed(*a, v);
    }
    default:
      // false has the same effect as "refuse".
      if (isFalse(raw)) return std::optional<Flag>();
      return base::Unexpected(fail("must be \"keep\", \"drop\", \"refuse\" or a table"));
  }
}

// Gives an action only for a plain "keep" or "drop". A table, "refuse", false and an unknown word
// all give nullopt, so a caller can't tell an error from a refusal here.
std::optional<Action> mergeableAction(std::string_view raw) {
  if (!isString(raw)) return std::nullopt;
  auto a = decodeAction(readString(raw));
  if (!a || !*a) return std::nullopt;
  return **a;
}

namespace {

base::Error decodeFlags(std::string_view raw, std::optional<std::map<std::string, Flag>>& out) {
  constexpr std::string_view kMust = "must be a table keyed by flag name";
  const char c = firstByte(raw);
  if (c == '[') {
    if (!rawElements(raw).empty()) return fail(std::string(kMust));
    // An empty list sets an empty table, which is not the same as none. With an empty table each
    // flag on a launch line is an error; with none, flags are not checked at all.
    out.emplace();
    return {};
  }
  if (c != '{') return fail(std::string(kMust));
  auto obj = decodeObject(raw);
  if (!obj) return fail(std::string(kMust));
  // Filled apart from out, so a failure halfway leaves the rule's table unset.
  std::map<std::string, Flag> table;
  for (const auto& [name, value] : *obj) {
    auto f = decodeFlag(value);
    if (!f) return base::Errorf("{}: {}", q(name), f.error());
    // A refused flag gets no entry, so appendKeptFlags later reports it as not listed.
    if (*f) table[name] = **f;
  }
  out = std::move(table);
  return {};
}

// A single path is stored as a list of one. For any directory the list stays empty, which is why
// an empty list or path in the rule is an error and must be written as false.
base::Error decodeDirs(std::string_view raw, std::vector<std::string>& out) {
  constexpr std::string_view kMust = "must be a path, a list of paths, or false for any directory";
  switch (firstByte(raw)) {
    case '"': {
      std::string dir = readString(raw);
      if (dir.empty()) return fail("a path is empty");
      out = {std::move(dir)};
      return {};
    }
    case '[': {
      auto dirs = stringList(raw);
      if (!dirs) return fail(std::string(kMust));
      if (dirs->empty()) return fail("the list of paths is empty");
      for (const auto& d : *dirs) {
        if (d.empty()) return fail("a path is empty");
      }
      out = std::move(*dirs);
      return {};
    }
    default:
      if (isFalse(raw)) return {};
      return fail(std::string(kMust));
  }
}

// Only the JSON words true and false count; "true" in quotes or 1 is refused.
base::Error decodeDetect(std::string_view raw, bool& out) {
  if (isTrue(raw) || isFalse(raw)) {
    out = isTrue(raw);
    return {};
  }
  return fail("must be true or false");
}

// A single string is short for a list of one word. An empty list is refused, so that having no
// excepted words is written as false or by leaving the member out.
base::Error decodeExcept(std::string_view raw, std::vector<std::string>& out) {
  constexpr std::string_view kEmpty = "the list of words is empty. Leave except out, or set it to false, for none";
  constexpr std::string_view kMust = "must be a list of words, or false for none";
  switch (firstByte(raw)) {
    case '"': out = {readString(raw)}; return {};
    case '[': {
      auto words = stringList(raw);
      if (!words) return fail(std::string(kMust));
      if (words->empty()) return fail(std::string(kEmpty));
      out = std::move(*words);
      return {};
    }
    default:
      if (isFalse(raw)) return {};
      if (isEmptyObject(raw)) return fail(std::string(kEmpty));
      return fail(std::string(kMust));
  }
}

base::Error decodeRun(std::string_view raw, std::optional<std::vector<std::string>>& out) {
  constexpr std::string_view kMust = "must be a list of words, the program first, such as { \"npm\", \"run\", \"dev\" }";
  switch (firstByte(raw)) {
    // A command line in one string is not split into words. The message asks for separate strings
    // instead.
    case '"': return fail(std::string(kMust) + ". Write each word as its own string");
    case '[': {
      auto elements = rawElements(raw);
      if (elements.empty()) return fail("the list of words is empty");
      std::vector<std::string> words;
      // Elements are read one by one here and not with stringList, so that a message can give the
      // position and tell a matcher from other wrong values.
      for (size_t i = 0; i < elements.size(); ++i) {
        const char c = firstByte(elements[i]);
        if (c == '{') {
          return base::Errorf("element {}: run can't hold a jov.match matcher, because Jov starts run exactly as "
                              "written. Write each element as a string",
                              i + 1);
        }
        if (c != '"') return base::Errorf("element {}: must be a string", i + 1);
        words.push_back(readString(elements[i]));
      }
      out = std::move(words);
      return {};
    }
    default:
      if (isFalse(raw)) {
        // false leaves run unset, the same as when the member is absent.
        out.reset();
        return {};
      }
      if (isEmptyObject(raw)) return fail("the list of words is empty");
      return fail(std::string(kMust));
  }
}

base::Result<Rule> decodeRule(std::string_view value) {
  auto obj = decodeObject(value);
  if (!obj) return base::Unexpected(base::Errorf("a rule must be a table: {}", obj.error()));
  Rule r;
  bool hasCommand = false;
  // The map is sorted by name, so members are decoded in alphabetical order and not as written.
  // With mistakes in both "command" and "run", the one in "command" is reported.
  for (const auto& [name, raw] : *obj) {
    // Stays empty when a member decodes well. Each branch sets it on failure, and the check after
    // the chain adds the member's name once for all of them.
    base::Error err;
    if (name == "command") {
      hasCommand = true;
      err = decodeCommand(raw, r.Command);
    } else if (name == "flags") {
      err = decodeFlags(raw, r.Flags);
    } else if (name == "dir") {
      err = decodeDirs(raw, r.Dirs);
    } else if (name == "detect") {
      err = decodeDetect(raw, r.Detect);
    } else if (name == "except") {
      err = decodeExcept(raw, r.Except);
    } else if (name == "run") {
      err = decodeRun(raw, r.Run);
    } else if (name == "env") {
      auto env = decodeEnv(raw);
      if (env) {
        r.Env = std::move(*env);
      } else {
        err = env.error();
      }
    } else {
      return base::Unexpected(fail("unknown member " + q(name) + " " + unknownHint(name, kRuleMembers, &memberAliases())));
    }
    if (err) return base::Unexpected(base::Errorf("{}: {}", name, err));
  }
  // Tested after the loop, so a mistake in another member is reported before a missing command.
  if (!hasCommand) return base::Unexpected(base::Error(ErrCommandMissing));
  return r;
}

}  // namespace

// Splits an object into its members but keeps each value as raw JSON text, since only the caller
// knows what a member should hold. The values are copies and don't depend on the input text.
base::Result<std::map<std::string, std::string>> decodeObject(std::string_view value) {
  if (firstByte(value) != '{') return base::Unexpected(fail("not a table"));
  Reader r(value);
  std::map<std::string, std::string> out;
  base::Error err = r.read_object([&](std::string_view name, Reader& v) -> base::Error {
    auto raw = v.read_raw();
    if (!raw) return raw.error();
    // emplace doesn't replace an existing entry, so a repeated name shows up as a false second and
    // is an error. Neither value silently wins.
    if (!out.emplace(std::string(name), std::string(*raw)).second) {
      return fail("member " + q(name) + " appears twice");
    }
    return {};
  });
  if (err) return base::Unexpected(err);
  // Refuses anything but blanks after the closing brace, as in {"a":1} x.
  if (r.finish()) return base::Unexpected(fail("unexpected data after the table"));
  return out;
}

size_t editDistance(std::string_view a, std::string_view b) { return base::EditDistance(a, b); }

// The aliases are asked first, because a word like "cwd" is not spelt like "dir" and a search for
// near spellings can't be relied on to find it. An empty result means there is nothing to suggest.
std::string suggest(std::string_view word, std::span<const std::string_view> candidates, const aliasTable* aliases) {
  if (aliases) {
    if (auto it = aliases->find(base::ToLowerSimple(word)); it != aliases->end()) return it->second;
  }
  return base::NearestWord(word, candidates);
}

// Gives either a suggestion or the note about a newer version, never both and never an empty text,
// so callers can always append it.
std::string unknownHint(std::string_view word, std::span<const std::string_view> candidates, const aliasTable* aliases) {
  std::string near = suggest(word, candidates, aliases);
  if (near.empty()) return std::string(kNewer);
  return "(did you mean " + q(near) + "?)";
}

// Every failure, whether in reading or in validation, comes back as a RuleError that carries the
// rule's name.
base::Result<Rule> DecodeRule(std::string_view name, std::string_view value) {
  auto r = decodeRule(value);
  if (!r) return base::Unexpected(base::MakeError<RuleError>(std::string(name), r.error()));
  // Set before validate runs, so the checks see the complete rule.
  r->Name = std::string(name);
  if (base::Error err = validate(*r)) return base::Unexpected(base::MakeError<RuleError>(std::string(name), err));
  return r;
}

}  // namespace internal::programresume::trust
