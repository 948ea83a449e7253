// A rule set in words, for the configuration check: what each rule in force
// matches and where each part of it was set, then what is not in force.
#include <algorithm>

#include "internal/programresume/resumerules/internal.h"

namespace internal::programresume::resumerules {

namespace {

// One part of a rule that member lines changed, with its last line.
struct change {
  std::string part;  // "dir", "flags.--model", "env.NAME"
  overlay::Source source;
  bool removed = false;
};

// Keeps one entry per part of the rule: a repeated part holds the place of its first line but
// takes the source and removal of its last. With the key resume.trust.dev, a member
// resume.trust.dev.flags.-a becomes "flags.-a".
std::vector<change> changesOf(const settings::Setting& s) {
  std::vector<change> out;
  // The closing dot keeps out longer names, so a key under resume.trust.dev2 does not count as a
  // part of resume.trust.dev.
  const std::string prefix = s.Key + ".";
  for (const settings::Member& m : s.Members) {
    if (!m.Key.starts_with(prefix)) continue;
    std::string part = m.Key.substr(prefix.size());
    auto it = std::find_if(out.begin(), out.end(), [&](const change& c) { return c.part == part; });
    if (it == out.end()) {
      out.push_back(change{std::move(part), m.Source, m.Removed});
    } else {
      it->source = m.Source;
      it->removed = m.Removed;
    }
  }
  return out;
}

// The pointer leads into the caller's vector, so it holds only while that vector lives and is not
// changed. Parts compare whole: "flags" does not find "flags.-a".
const change* findChange(const std::vector<change>& changes, std::string_view part) {
  auto it = std::find_if(changes.begin(), changes.end(), [&](const change& c) { return c.part == part; });
  return it == changes.end() ? nullptr : &*it;
}

// Words are described one by one before joining, so a word with a space stays one word to the
// reader: npm, run and my dev give npm run "my dev".
std::string joinWords(std::span<const std::string> words, std::string_view sep) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += sep;
    out += trust::describeWord(w);
  }
  return out;
}

// Opens with a comma because it is appended straight after "kept" or "dropped". Values without a
// phrase here add nothing.
std::string valueText(trust::Values v) {
  switch (v) {
    case trust::Values::one: return ", takes 1 value";
    case trust::Values::optional: return ", takes an optional value";
    case trust::Values::many: return ", takes any number of values";
    default: return "";
  }
}

// An empty map gets words of its own, unlike absent flags, for which the caller writes no line. A
// zero count is left out, so a single dropped flag gives "1 dropped".
std::string flagCount(const std::map<std::string, trust::Flag>& flags) {
  if (flags.empty()) return "none may be given";
  size_t kept = 0;
  for (const auto& [name, f] : flags) kept += f.Action == trust::Action::keep ? 1 : 0;
  const size_t dropped = flags.size() - kept;
  std::string out;
  if (kept > 0) out = std::to_string(kept) + " kept";
  if (dropped > 0) out += (out.empty() ? "" : ", ") + std::to_string(dropped) + " dropped";
  return out;
}

// The state comes from the compiled rule and only the source from the member line, so the text
// tells what is in force even where the line set just a part of an entry.
std::string changeLine(const Rule& rule, const change& c) {
  const std::string source = c.source.String();
  if (c.part.starts_with("env.")) {
    const std::string name = c.part.substr(4);
    // Stands when the compiled rule has no entry for this name.
    std::string state = "removed";
    if (rule.Env) {
      if (auto it = rule.Env->find(name); it != rule.Env->end()) {
        state = it->second.Action == trust::Action::drop ? "dropped" : "kept";
      }
    }
    return trust::describeWord(name) + " " + state + " (" + source + ")";
  }
  if (c.part.starts_with("flags.")) {
    std::string name = c.part.substr(6);
    const trust::Flag* flag = nullptr;
    const auto lookup = [&](const std::string& n) -> const trust::Flag* {
      if (!rule.Flags) return nullptr;
      auto it = rule.Flags->find(n);
      return it == rule.Flags->end() ? nullptr : &it->second;
    };
    flag = lookup(name);
    // The whole name is tried first, so a flag with a dot in its own name is found before anything
    // is cut. "--m.values" misses, then "--m" is looked up.
    if (!flag && name.find('.') != std::string::npos) {
      // A line that set a part of one flag's entry, such as its values.
      name = name.substr(0, name.find('.'));
      flag = lookup(name);
    }
    if (flag) {
      return name + (flag->Action == trust::Action::drop ? " dropped" : " kept") + valueText(flag->Values) + " (" +
             source + ")";
    }
    // The compiled rule has no such flag, so the member line itself decides the word. The name may
    // be cut by now: "--x.y" is printed as "--x".
    return name + (c.removed ? " removed" : " refused") + " (" + source + ")";
  }
  return c.part + " set (" + source + ")";
}

void describeRule(const Rule& rule, std::vector<Line>& out) {
  const std::vector<change> changes = changesOf(rule.Setting);
  // Looks for the exact part: a line for flags.--model adds nothing to the flags line and gets its
  // own line further down. A source without text gives no suffix, not empty brackets.
  const auto suffix = [&](std::string_view part) -> std::string {
    const change* c = findChange(changes, part);
    if (!c) return "";
    std::string s = c->source.String();
    if (s.empty()) return "";
    return " (" + s + ")";
  };
  const auto changed = [&](std::string_view part) { return findChange(changes, part) != nullptr; };
  const auto part = [&](std::string text) { out.push_back(Line{1, std::move(text)}); };

  out.push_back(Line{0, rule.Name + " (" + rule.Origin() + ")"});
  part("command: " + rule.DescribeCommand() + suffix("command"));
  if (!rule.Dirs.empty()) {
    part("dir: " + joinWords(rule.Dirs, ", ") + suffix("dir"));
  } else if (changed("dir")) {
    // An empty value is worth a line only when a member line touched it; except, env, detect and
    // run follow the same pattern.
    part("dir: any directory" + suffix("dir"));
  }
  if (!rule.Except.empty()) {
    part("except: " + joinWords(rule.Except, ", ") + suffix("except"));
  } else if (changed("except")) {
    part("except: none" + suffix("except"));
  }
  // Tests whether flags are present, not whether there are some: a present but empty map still
  // gets its line.
  if (rule.Flags) part("flags: " + flagCount(*rule.Flags) + suffix("flags"));
  const std::vector<std::string> kept = rule.KeptEnvNames();
  if (!kept.empty()) {
    part("env: keeps " + joinWords(kept, ", ") + suffix("env"));
  } else if (changed("env")) {
    part("env: keeps none" + suffix("env"));
  }
  if (rule.Detect) {
    const bool noFlags = !rule.Flags || rule.Flags->empty();
    part(std::string(noFlags ? "detect: resumes without a report, if started with no flags"
                             : "detect: resumes without a report") +
         suffix("detect"));
  } else if (changed("detect")) {
    part("detect: off" + suffix("detect"));
  }
  if (rule.Run) {
    part("run: " + rule.DescribeRun() + suffix("run"));
  } else if (changed("run")) {
    part("run: the command it detected" + suffix("run"));
  }
  static constexpr std::string_view kExact[] = {"command", "dir", "except", "flags", "env", "detect", "run"};
  // Whole parts were covered above, where their source is a suffix. What is left, such as one flag
  // or variable, goes below the rule in the order changesOf found it.
  for (const change& c : changes) {
    if (std::find(std::begin(kExact), std::end(kExact), c.part) != std::end(kExact)) continue;
    out.push_back(Line{2, changeLine(rule, c)});
  }
}

}  // namespace

std::string Rule::DescribeCommand() const {
  std::string out;
  for (const trust::Element& e : Command) {
    if (!out.empty()) out += " ";
    out += e.Describe();
  }
  return out;
}

std::string Rule::DescribeRun() const {
  if (!Run) return "";
  return joinWords(*Run, " ");
}

std::vector<Line> Set::Describe() const {
  std::vector<Line> out;
  // This only puts a notice on top; the rules and omissions the set holds are still listed after
  // it.
  if (incomplete_) {
    out.push_back(Line{0,
                       "The file stopped with an error before its end, so none of these rules trusts anything until "
                       "it runs to the end."});
  }
  for (const Rule& r : rules_) describeRule(r, out);
  if (omitted_.empty()) return out;
  out.push_back(Line{0, "not in force:"});
  // Rules switched off together are collected for one shared line after the other omissions, which
  // carries the source of the last one collected.
  std::vector<std::string> off;
  overlay::Source offSource;
  for (const Omission& o : omitted_) {
    const std::string source = o.Source.String();
    if (o.Reason == OmitDefaultsOff) {
      off.push_back(o.Name);
      offSource = o.Source;
    } else if (o.Reason == OmitMistake) {
      out.push_back(Line{1, o.Name + " left out for a mistake, see the warning for " + source});
    } else if (o.Reason == OmitRemoved) {
      out.push_back(Line{1, o.Name + " removed at " + source});
    } else {
      out.push_back(Line{1, o.Name + " left out at " + source});
    }
  }
  if (!off.empty()) {
    out.push_back(Line{1, joinNames(off) + " off because resume.defaults is false at " + offSource.String()});
  }
  return out;
}

}  // namespace internal::programresume::resumerules
