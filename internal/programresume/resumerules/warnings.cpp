// The warnings a rule set gives the person who wrote the rules: each at the
// line most likely at fault, in words that say what to write instead.
#include <algorithm>

#include "base/fs/path.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/programresume/resumerules/internal.h"

namespace internal::programresume::resumerules {

namespace {

// Ends with the opening quote, so whatever follows it is the member's name. It has to match the
// wording of the rule errors, or unknownMember finds nothing.
constexpr std::string_view kUnknownMember = "unknown member \"";

// The problem without the "resume.trust.<name>: " of a rule error.
std::string problemText(const base::Error& err) {
  // Takes the first wrapped error, which has no rule name in front. memberOf depends on that,
  // since it looks for the member at the very start of the text.
  if (const auto* re = base::As<trust::RuleError>(err)) return re->Err[0].message();
  return err.message();
}

bool isMemberPath(std::string_view key, std::string_view path) {
  // The dot check keeps whole names apart: for the path "x.flags", "x.flags.--a" matches and
  // "x.flagset" does not.
  return key == path || (key.size() > path.size() && key.starts_with(path) && key[path.size()] == '.');
}

// The member name of an "unknown member \"x\" ..." text; nullopt otherwise.
std::optional<std::string> unknownMember(std::string_view text, bool needQuote) {
  if (!text.starts_with(kUnknownMember)) return std::nullopt;
  std::string_view rest = text.substr(kUnknownMember.size());
  size_t end = rest.find('"');
  if (end == std::string_view::npos) {
    // Blaming a line needs the exact name, so a text without the closing quote is no use there.
    // The dotted name check takes the rest of the text instead, as it looks the name up in the
    // rule's value afterwards.
    if (needQuote) return std::nullopt;
    return std::string(rest);
  }
  return std::string(rest.substr(0, end));
}

// True if the element can match just one word. A list of alternatives with one entry counts as
// well.
bool isSingleWord(const trust::Element& e) {
  return e.kind == trust::elementKind::literal ||
         (e.kind == trust::elementKind::alternatives && e.alts.size() == 1);
}

bool hasWords(const trust::Element& e) {
  return e.kind == trust::elementKind::literal || e.kind == trust::elementKind::alternatives;
}

std::string replaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// Runs of blanks count as one and blanks at the ends give no empty word: " npm  run dev " becomes
// npm, run, dev.
std::vector<std::string> splitSpace(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // After trailing blanks i and j are both at the end, and this test keeps an empty word out of
    // the list.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// The problem text starts with the member at fault, as in: flags: "--a": ... An empty result means
// that no member could be told. A bare member name works too, and the lint functions rely on that.
std::string memberOf(const base::Error& err) {
  const std::string text = problemText(err);
  for (std::string_view m : {"command", "flags", "dir", "detect", "except", "run", "env"}) {
    if (text.starts_with(m)) return std::string(m);
  }
  return unknownMember(text, true).value_or("");
}

overlay::Source blame(const base::Error& err, const settings::Setting& setting) {
  const std::string member = memberOf(err);
  if (!member.empty()) {
    const std::string path = setting.Key + "." + member;
    // Walks backwards, because the last line that set the member, or something below it, gave it
    // its present value.
    for (auto it = setting.Members.rbegin(); it != setting.Members.rend(); ++it) {
      if (isMemberPath(it->Key, path)) return it->Source;
    }
  }
  // A built-in rule's own source is not a line of the user's file. If member lines changed the
  // rule, the last of them is the one to point at.
  if (setting.Layer == kDefaultLayer && !setting.Members.empty()) return setting.Members.back().Source;
  return setting.Source;
}

// Recognises a rule whose name was written with a dot. Setting resume.trust.my.tool to { command =
// ... } makes a rule "my" with an unknown member "tool" that holds an object. Every early return
// is a sign of some other mistake, which keeps its ordinary message.
std::optional<std::string> dottedNameWarning(const base::Error& err, const settings::Setting& setting) {
  const auto* re = base::As<trust::RuleError>(err);
  if (!re) return std::nullopt;
  const std::string text = re->Err[0].message();
  // The error already suggests a known member, so the name is taken for a misspelling.
  if (text.find("did you mean") != std::string::npos) return std::nullopt;
  auto member = unknownMember(text, false);
  if (!member) return std::nullopt;
  auto obj = trust::decodeObject(setting.Value);
  // A rule with a command of its own is a real rule, so its unknown member is not the rest of a
  // name.
  if (!obj || obj->contains("command")) return std::nullopt;
  auto value = obj->find(*member);
  // Only an object can be a misplaced rule. A member set to a string or a number does not count.
  if (value == obj->end() || !base::TrimSpace(value->second).starts_with('{')) return std::nullopt;
  const std::string path = setting.Key + "." + *member;
  auto line = std::find_if(setting.Members.begin(), setting.Members.end(),
                           [&](const settings::Member& m) { return isMemberPath(m.Key, path); });
  if (line == setting.Members.end()) return std::nullopt;
  // The full key is used, not just the member, so every further dot is replaced too:
  // resume.trust.my.tool gives my.tool, and the message offers my-tool and my_tool.
  std::string_view name = line->Key;
  if (name.starts_with(kTrustPrefix)) name.remove_prefix(kTrustPrefix.size());
  return "setting: " + setting.Key + ": a rule's name can't have a dot in it, so " + line->Key +
         " sets the member " + base::Quote(*member) + " of a rule named " + base::Quote(setting.Item) +
         ", and this rule is ignored. Name the rule " + replaceAll(std::string(name), '.', '-') + " or " +
         replaceAll(std::string(name), '.', '_');
}

// Explains why a rule has no command. There are three cases: a member line after the built-in rule
// was removed, a member line for a rule that was never set whole, and a whole rule that replaces a
// built-in one. In any other case the error stands without a hint.
std::optional<std::string> missingCommandHint(const base::Error& err, const settings::Setting& setting) {
  if (!base::Is(err, trust::ErrCommandMissing)) return std::nullopt;
  const bool builtIn = builtIns().contains(setting.Item);
  // The setting was begun by a member line if its first recorded member has a longer key than the
  // setting and the same source. A line that sets the whole rule has the setting's own key.
  const bool byMemberLine = setting.Layer != kDefaultLayer && !setting.Members.empty() &&
                            setting.Members.front().Key != setting.Key &&
                            setting.Members.front().Source == setting.Source;
  const std::string parts = joinNames(partsOf(setting));
  if (byMemberLine && builtIn) {
    return "An earlier line removed the rule Jov ships, with false, so this line starts a new rule with nothing but " +
           parts + ". To change the rule Jov ships, take out the line that sets " + setting.Key + " to false";
  }
  if (byMemberLine) {
    return "No line sets the whole rule, so it has nothing but " + parts +
           ". Set the whole rule first, as in jov.set(" + base::Quote(setting.Key) + ", { command = { ... } })";
  }
  // Reached only when the rule was set as a whole, since both member line cases have returned by
  // now.
  if (builtIn && setting.Layer != kDefaultLayer) {
    return "This line sets the whole rule, which replaces the rule Jov ships. To change one part of it, set " +
           setting.Key + ".flags.<flag> or " + setting.Key + ".dir instead";
  }
  return std::nullopt;
}

// Lists each part once, in the order first set: lines for flags.--a, flags.--b and dir give {
// flags, dir }. Removed members are left out, because the rule no longer has them.
std::vector<std::string> partsOf(const settings::Setting& setting) {
  std::vector<std::string> out;
  const std::string prefix = setting.Key + ".";
  for (const settings::Member& m : setting.Members) {
    if (m.Removed || !m.Key.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(m.Key).substr(prefix.size());
    std::string part(rest.substr(0, rest.find('.')));
    if (std::find(out.begin(), out.end(), part) == out.end()) out.push_back(std::move(part));
  }
  return out;
}

// One name stands alone, two give "a and b", three give "a, b and c".
std::string joinNames(std::span<const std::string> names) {
  if (names.empty()) return "";
  std::string out = names.front();
  for (size_t i = 1; i < names.size(); ++i) {
    out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// Gives only the quoted words with commas between them. A caller that shows a table adds the
// braces itself.
std::string luaList(std::span<const std::string> words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ", ";
    out += base::Quote(w);
  }
  return out;
}

// Returns nullopt for a word that can match: a bare name or an absolute path. For the others it
// tells why the rule never matches and suggests the last path segment, so "./bin/tool" suggests
// tool.
std::optional<std::string> programHint(std::string_view word, std::string_view home) {
  const size_t sep = word.find_last_of("/\\");
  const std::string base = std::string(sep == std::string_view::npos ? word : word.substr(sep + 1));
  if (word == "~" || word.starts_with("~/")) {
    std::string full = "its full path";
    // substr(1) drops just the ~: with the home /home/u, "~/bin/tool" becomes /home/u/bin/tool. If
    // home is not an absolute path, the message speaks of the full path without an example.
    if (isAbsolute(home)) full += ", " + base::Quote(base::JoinPath(home, word.substr(1)));
    return base::Quote(word) +
           " starts with ~, which stands for the home directory only in dir and in jov.match.under, so this rule "
           "never matches. Write the program's name, " +
           base::Quote(base) + ", or " + full;
  }
  // Here the ~ is followed by something other than a slash, as in ~name/bin/tool. The home
  // directory given does not apply, so no full path is offered.
  if (word.starts_with('~')) {
    return base::Quote(word) +
           " starts with ~, which is not expanded here, so this rule never matches. Write the program's name, " +
           base::Quote(base) + ", or its full path";
  }
  if (isAbsolute(word) || word.find_first_of("/\\") == std::string_view::npos) return std::nullopt;
  return base::Quote(word) +
         " is a relative path, and a program reports its name or its full path, so this rule never matches. Write "
         "the program's name, " +
         base::Quote(base) + ", or its full path";
}

// All messages in this file are stored through here, so all of them have warning severity. The
// source becomes text such as init.lua:4.
void compiler::add(const overlay::Source& source, std::string message) {
  ::sdk::apitypes::ConfigDiagnostic d{};
  d.Severity = ::sdk::apitypes::DiagnosticSeverityWarning;
  d.Source = source.String();
  d.Message = std::move(message);
  set.diagnostics_.push_back(std::move(d));
}

void compiler::warn(const base::Error& err, const settings::Setting& setting) {
  // The omission and the diagnostic share this source, so both point at the same line.
  const overlay::Source source = blame(err, setting);
  set.omitted_.push_back(Omission{setting.Item, std::string(OmitMistake), source});
  std::string message = "setting: " + err.message() + ", so this rule is ignored";
  if (auto dotted = dottedNameWarning(err, setting)) {
    // The dotted name text replaces the whole message, because "unknown member" would mislead. A
    // command hint is added after the original error instead.
    message = std::move(*dotted);
  } else if (auto hint = missingCommandHint(err, setting)) {
    message += ". " + *hint;
  }
  add(source, std::move(message));
}

void compiler::droppedDefault(const settings::Setting& setting) {
  // One warning for each line that touches the rule, at that line, so several lines for one
  // built-in rule give several warnings.
  for (const settings::Member& m : setting.Members) {
    add(m.Source, "setting: " + m.Key +
                      " changes a rule built into Jov, but resume.defaults is false, so the rule is not in force. Set "
                      "the whole rule to keep it");
  }
}

void compiler::lint(const Rule& rule) {
  const settings::Setting& s = rule.Setting;
  // Turns a bare member name into an error so that blame can be reused: memberOf reads the name
  // back, and the last line that set that member is found.
  const auto blamed = [&](std::string_view member) { return blame(base::New(std::string(member)), s); };

  if (s.Layer == kDefaultLayer) {
    const std::string flagsKey = s.Key + ".flags";
    // Finds the last line that set the whole flags table. A line for one flag has a longer key,
    // such as resume.trust.claude.flags.--model, and is not a match.
    auto last = std::find_if(s.Members.rbegin(), s.Members.rend(),
                             [&](const settings::Member& m) { return m.Key == flagsKey; });
    const auto& table = builtIns();
    auto shipped = table.find(rule.Name);
    // Zero if the rule is not built in or ships without flags. Then nothing was replaced, and the
    // condition below skips the warning.
    const size_t n = shipped != table.end() && shipped->second.Flags ? shipped->second.Flags->size() : 0;
    if (last != s.Members.rend() && !last->Removed && n > 0) {
      // Counts the flags of the finished rule, so flags added one by one after the replacement are
      // included. A table with two flags and one added later reads "lists only 3 flags".
      const size_t m = rule.Flags ? rule.Flags->size() : 0;
      std::string clause = m == 0   ? "lists no flags, and a launch line with any flag"
                           : m == 1 ? "lists only 1 flag, and a launch line with any other flag"
                                    : "lists only " + std::to_string(m) + " flags, and a launch line with any other flag";
      add(last->Source, "setting: " + flagsKey + " replaces the " + std::to_string(n) +
                            " flags of the rule Jov ships, so the rule " + clause +
                            " is not trusted. To change one flag and keep the rest, set " + flagsKey +
                            ".<flag> instead");
    }
  }

  if (!rule.Command.empty() && hasWords(rule.Command.front())) {
    const std::vector<std::string> words = rule.Command.front().Words();
    for (const std::string& w : words) {
      auto hint = programHint(w, home);
      if (!hint) continue;
      // With several names in the element the others can still match, so the hint must say "this
      // name" where it says "this rule".
      if (words.size() >= 2) {
        constexpr std::string_view from = "so this rule never matches";
        if (size_t at = hint->find(from); at != std::string::npos) {
          hint->replace(at, from.size(), "so this name never matches");
        }
      }
      add(blamed("command"), "setting: " + s.Key + ": command element 1: " + *hint);
    }
  }

  if (rule.Detect) lintDetect(rule);
}

void compiler::lintDetect(const Rule& rule) {
  const settings::Setting& s = rule.Setting;
  const auto blamed = [&](std::string_view member) { return blame(base::New(std::string(member)), s); };
  if (rule.Run) {
    for (size_t i = 1; i < rule.Command.size(); ++i) {
      // An element that stands for one fixed word loses nothing when run replaces the command. The
      // loop starts at index 1, the second element, and the message counts from one, hence i + 1.
      if (isSingleWord(rule.Command[i])) continue;
      add(blamed("run"), "setting: " + s.Key + ": command element " + std::to_string(i + 1) + " is " +
                             rule.Command[i].String() +
                             ", but run is fixed, so every command line that it matches starts the same command: " +
                             luaList(*rule.Run));
    }
    std::vector<std::string> kept;
    if (rule.Flags) {
      for (const auto& [name, flag] : *rule.Flags) {
        if (flag.Action == trust::Action::keep) kept.push_back(name);
      }
    }
    if (!kept.empty()) {
      // Sorted so that the wording does not depend on the order in which the flags are stored.
      std::sort(kept.begin(), kept.end());
      add(blamed("flags"), "setting: " + s.Key + ": flags: " + joinNames(kept) +
                               " set to \"keep\", but a rule with run keeps no flags. Jov starts run as written. To "
                               "allow a flag in the command line without keeping it, set it to \"drop\"");
    }
    if (!rule.Run->empty() && rule.Run->front().starts_with('~')) {
      add(blamed("run"), "setting: " + s.Key + ": run: " + base::Quote(rule.Run->front()) +
                             " starts with ~, which is not expanded in run, so the program won't be found. Write its "
                             "name or its full path");
    }
    // The check below is about starting the command's own first word, which does not happen when
    // the rule has run.
    return;
  }
  if (rule.Command.empty() || !hasWords(rule.Command.front())) return;
  for (const std::string& w : rule.Command.front().Words()) {
    // An absolute path may hold a space and still be a real file, so only words without a root are
    // taken for a process title. For "npm run dev" the message suggests { "npm", "run", "dev" }.
    if (w.find_first_of(" \t") == std::string::npos || isAbsolute(w)) continue;
    add(blamed("command"),
        "setting: " + s.Key + ": command element 1: " + base::Quote(w) +
            " has a space in it, which is how a program looks after it changes its process title, as npm does. The "
            "rule has no run, so Jov would try to start a program named " +
            base::Quote(w) + ". Add run with the command to start instead, such as { " + luaList(splitSpace(w)) +
            " }");
  }
}

}  // namespace internal::programresume::resumerules
