// Random rules, reports and launch lines against a small reference model of
// the check, written apart from the policy's own matching.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "internal/programresume/trust/policy.h"

namespace internal::programresume::trust {
namespace {

using Words = std::vector<std::string>;

// Being absolute, it needs no home expansion, so the reference model can compare against the same
// text the rules carry.
const std::string kUnder = "/srv/code";
const std::string kUUIDWord = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct gen {
  std::mt19937 rng;
  // n must be above zero, as n - 1 would wrap around. Both bounds are inclusive, so below(4) gives
  // 0 to 3.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  bool coin() { return below(2) == 0; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // The result refers into v. When v is a temporary, the value must be used or copied before the
    // full expression ends.
    return v[below(v.size())];
  }
};

// ---- the reference model

bool refWordMatches(const Element& e, const std::string& word) {
  static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  static const std::regex id("[A-Za-z0-9_]{1,128}");
  static const std::regex name("[A-Za-z0-9_][A-Za-z0-9_./:@-]{0,254}");
  // The prefix is cut off and the rest must match as a whole: with the prefix T-, the word T-abc
  // is tested as abc.
  if (!word.starts_with(e.prefix)) return false;
  const std::string rest = word.substr(e.prefix.size());
  switch (e.kind) {
    case elementKind::literal:
    case elementKind::alternatives:
      for (const auto& a : e.alts) {
        if (a == rest) return true;
      }
      return false;
    case elementKind::uuid: return std::regex_match(rest, uuid);
    case elementKind::id: return std::regex_match(rest, id);
    // The extra search refuses path parts that start with a dot: org/app.v2 fits, a/.b and a/../b
    // do not.
    case elementKind::name: return std::regex_match(rest, name) && rest.find("/.") == std::string::npos;
    case elementKind::under:
      // Goes by the text alone and refuses an unclean path instead of cleaning it: /srv/code/a/b
      // fits, while /srv/code/a/../b, /srv/code/a/ and /srv/code itself do not.
      return rest.starts_with(kUnder + "/") && rest.size() > kUnder.size() + 1 && rest.find("//") == std::string::npos &&
             rest.find("/./") == std::string::npos && rest.find("/../") == std::string::npos && !rest.ends_with("/") &&
             !rest.ends_with("/.") && !rest.ends_with("/..");
    default: return false;
  }
}

// Words of `words` used by the pattern from element `from`, or -1.
int refMatch(const std::vector<Element>& pattern, size_t from, const Words& words, size_t start) {
  size_t w = start;
  // Each round uses one word, since continue still runs ++w, while el moves by one, or by two for
  // a joined word. For the elements --session and UUID, the split form uses two words and
  // --session=UUID uses one.
  for (size_t el = from; el < pattern.size(); ++w) {
    if (w >= words.size()) return -1;
    const std::string& word = words[w];
    if (refWordMatches(pattern[el], word)) {
      ++el;
      continue;
    }
    bool joined = false;
    const bool list = pattern[el].kind == elementKind::literal || pattern[el].kind == elementKind::alternatives;
    if (list && el + 1 < pattern.size()) {
      const elementKind k = pattern[el + 1].kind;
      if (k == elementKind::uuid || k == elementKind::id || k == elementKind::name || k == elementKind::under) {
        for (const auto& a : pattern[el].alts) {
          // The size test keeps out a bare --, so what can be joined is a named double-dash flag
          // without an equals sign of its own.
          if (a.size() > 2 && a.starts_with("--") && a.find('=') == std::string::npos &&
              word.starts_with(a + "=") && refWordMatches(pattern[el + 1], word.substr(a.size() + 1))) {
            joined = true;
            break;
          }
        }
      }
    }
    if (!joined) return -1;
    el += 2;
  }
  // A count from start, not a position in words; it is 0 when from is already behind the last
  // element.
  return int(w - start);
}

struct refResult {
  bool ok = false;
  std::string reason;
  Words kept;
};

refResult refKept(const Rule& r, const Words& launch) {
  refResult res;
  if (!r.Flags || launch.size() <= 1) {
    res.ok = true;
    return res;
  }
  bool allEmpty = true;
  for (size_t i = 1; i < launch.size(); ++i) allEmpty = allEmpty && launch[i].empty();
  if (allEmpty) return {false, "launch_unreadable", {}};
  size_t i = 1;
  if (r.Command.size() >= 2) {
    // The command already has the pattern's words from the report, so they are skipped once here.
    // With prog --port my-app --model opus and two elements behind prog, n is 2 and the scan
    // starts at index 3. If the tail does not fit, the scan starts right behind the program.
    const int n = refMatch(r.Command, 1, launch, 1);
    if (n >= 1) i += size_t(n);
  }
  bool first = true;
  for (; i < launch.size();) {
    const std::string& w = launch[i];
    if (w == "--") break;
    // An empty word and a lone dash count as plain words. Except is compared with the first plain
    // word alone, so mcp as a later argument does not refuse the launch.
    if (w.size() < 2 || w[0] != '-') {
      if (first) {
        for (const auto& x : r.Except) {
          if (x == w) return {false, "word_excepted", {}};
        }
      }
      first = false;
      ++i;
      continue;
    }
    // A single-dash word is looked up whole, equals sign included. When eq is npos, substr returns
    // the full word.
    const size_t eq = w.starts_with("--") ? w.find('=') : std::string::npos;
    const std::string name = w.substr(0, eq);
    const bool joined = eq != std::string::npos;
    auto it = r.Flags->find(name);
    if (it == r.Flags->end()) return {false, "flag_not_listed", {}};
    const auto plainNext = [&](size_t k) { return k < launch.size() && (launch[k].empty() || launch[k][0] != '-'); };
    size_t span = 1;
    switch (it->second.Values) {
      case Values::none:
        if (joined) return {false, "flag_value", {}};
        break;
      case Values::one:
        // The next word is the value whatever it looks like: --model --verbose takes --verbose.
        // Optional and many, in contrast, stop at a word that starts with a dash.
        if (!joined && i + 1 >= launch.size()) return {false, "flag_value", {}};
        if (!joined) span = 2;
        break;
      case Values::optional: span = (!joined && plainNext(i + 1)) ? 2 : 1; break;
      // Plain words are taken even after a joined value, so --add-dir=a b spans two words.
      case Values::many:
        while (plainNext(i + span)) ++span;
        break;
    }
    if (it->second.Action == Action::keep) {
      for (size_t k = 0; k < span; ++k) res.kept.push_back(launch[i + k]);
    }
    // A dropped flag is passed together with its values; otherwise a value would be read as a
    // plain word and could be hit by Except.
    i += span;
  }
  res.ok = true;
  return res;
}

// ---- the generators

Element randomElement(gen& g) {
  // The lists mix flags that can be joined, such as --session, with -s and --x=y, which cannot.
  // --model and --port are also names for the flag table, so a pattern and a kept flag can look
  // alike.
  switch (g.below(6)) {
    case 0: return Literal(g.pick(Words{"run", "--session", "-s", "dev"}));
    case 1: return OneOf(g.pick(std::vector<Words>{{"--session", "--id"}, {"-r", "resume"}, {"--x=y", "--dir"}, {"--model", "--port"}}));
    case 2: return MatchUUID();
    case 3: return g.coin() ? MatchID() : MatchID().WithPrefix("T-");
    case 4: return MatchName();
    default: return MatchUnder(kUnder);
  }
}

// Has to return a word that e matches, because the reports are built from it. The id case puts
// back the prefix that matching cuts off.
std::string instance(gen& g, const Element& e) {
  switch (e.kind) {
    case elementKind::literal:
    case elementKind::alternatives: return g.pick(e.alts);
    case elementKind::uuid: return kUUIDWord;
    case elementKind::id: return e.prefix + g.pick(Words{"abc", "X_1"});
    case elementKind::name: return g.pick(Words{"my-app", "org/app.v2", "a@b:c"});
    case elementKind::under: return kUnder + "/" + g.pick(Words{"app", "a/b"});
    case elementKind::any: return "anyword";
    default: return "";
  }
}

const Words kFlagNames = {"--model", "--color", "--add-dir", "--verbose", "-v", "--port"};

Rule randomRule(gen& g, bool detect) {
  Rule r;
  r.Name = "r";
  r.Command.push_back(Literal("prog"));
  const size_t n = g.below(4);
  for (size_t i = 0; i < n; ++i) r.Command.push_back(randomElement(g));
  if (detect && g.coin()) r.Command.push_back(MatchAny());
  r.Detect = detect;
  // Three kinds of rule: no table, which refuses extra words; an empty table, which reads the
  // launch line but lists no flag; and a table with a random part of the names.
  switch (g.below(3)) {
    case 0: break;
    case 1: r.Flags = std::map<std::string, Flag>{}; break;
    default: {
      std::map<std::string, Flag> flags;
      for (const auto& f : kFlagNames) {
        if (g.coin()) flags[f] = Flag{g.coin() ? Action::keep : Action::drop, Values(g.below(4))};
      }
      r.Flags = flags;
      if (g.coin()) r.Except = {g.pick(Words{"mcp", "chat"})};
    }
  }
  if (g.coin()) r.Env = std::map<std::string, EnvVar>{{"KEEP", {Action::keep}}};
  return r;
}

bool valueKind(elementKind k) {
  return k == elementKind::uuid || k == elementKind::id || k == elementKind::name || k == elementKind::under;
}

// The pattern's words as a program would write them, sometimes joined.
Words patternWords(gen& g, const Rule& r) {
  Words out = {"prog"};
  for (size_t i = 1; i < r.Command.size(); ++i) {
    const Element& e = r.Command[i];
    std::string w = instance(g, e);
    const bool list = e.kind == elementKind::literal || e.kind == elementKind::alternatives;
    // Joins under the same conditions refMatch accepts. The joined word covers two elements, hence
    // the extra ++i.
    if (list && i + 1 < r.Command.size() && w.size() > 2 && w.starts_with("--") && w.find('=') == std::string::npos &&
        valueKind(r.Command[i + 1].kind) && g.coin()) {
      out.push_back(w + "=" + instance(g, r.Command[i + 1]));
      ++i;
      continue;
    }
    out.push_back(w);
  }
  return out;
}

// Words are drawn one by one, so a flag may lack its value and a value its flag. The -- hides
// whatever follows it, and --unknown is in no table.
const Words kNoise = {"$(rm -rf ~)", ";", "'\"", "--x=y", "mcp", "chat", "--model", "opus", "--model=x", "--verbose",
                      "--verbose=1", "-v", "--color", "auto", "--add-dir", "a", "b", "--port", "80", "--", "",
                      "-", "--unknown"};

Words noise(gen& g, size_t max) {
  Words out;
  const size_t n = g.below(max + 1);
  for (size_t i = 0; i < n; ++i) out.push_back(g.pick(kNoise));
  return out;
}

TEST(TrustProperty, CheckAgainstReference) {
  // The fixed seed makes a failing iteration come up again on the next run.
  gen g{std::mt19937(20261217)};
  int trusted = 0, checked = 0, detected = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    const Rule r = randomRule(g, false);
    Compiled c = Compile(std::vector<Rule>{r}, "/home/me");
    ASSERT_TRUE(c.errs.empty()) << c.errs[0].message();
    const Policy& p = c.policy;

    Words pattern = patternWords(g, r);
    Words report = pattern;
    for (auto& w : noise(g, 3)) report.push_back(w);
    // Lines with and without the pattern reach both branches of the skip in refKept. Report and
    // launch line get separate noise, so a word taken from the wrong one can show up.
    Words launch = g.coin() ? pattern : Words{"prog"};
    for (auto& w : noise(g, 5)) launch.push_back(w);
    const Words env = {"KEEP=1", "OTHER=2"};

    int calls = 0;
    const LaunchFunc source = [&]() -> base::Result<Words> {
      ++calls;
      return launch;
    };
    const Verdict v = p.Check({report, "/", env}, source);
    SCOPED_TRACE(testing::PrintToString(report) + " launch " + testing::PrintToString(launch) + " rule " +
                 testing::PrintToString(r.Command.size()));
    EXPECT_LE(calls, 1);
    ++checked;

    const int n = refMatch(r.Command, 0, report, 0);
    // The verdict names a rule as soon as its pattern matches, even when the program is then
    // refused.
    ASSERT_EQ(v.Rule.empty(), n < 0) << v.Reason;
    if (n < 0) continue;
    const Words matched(report.begin(), report.begin() + n);
    if (!r.Flags) {
      // Without a flag table the pattern must use up the whole report; one word more gives
      // flags_differ.
      EXPECT_EQ(v.Trusted, size_t(n) == report.size());
      if (v.Trusted) { EXPECT_EQ(v.Command, report); }
      if (!v.Trusted) { EXPECT_EQ(v.Reason, ReasonFlagsDiffer); }
    } else {
      EXPECT_EQ(calls, 1);
      const refResult want = refKept(r, launch);
      EXPECT_EQ(v.Trusted, want.ok) << v.Reason << " " << v.Err.message();
      if (!want.ok) { EXPECT_EQ(v.Reason, want.reason); }
      if (want.ok) {
        // The expected command takes the pattern's words from the report and the flags from the
        // launch line, in that order.
        Words cmd = matched;
        cmd.insert(cmd.end(), want.kept.begin(), want.kept.end());
        EXPECT_EQ(v.Command, cmd);
      }
    }
    if (!v.Trusted) continue;
    ++trusted;
    // Nothing the report put behind the pattern reaches the command unless
    // the launch line holds it too.
    for (size_t i = size_t(n); i < v.Command.size(); ++i) {
      EXPECT_NE(std::find(launch.begin(), launch.end(), v.Command[i]), launch.end()) << v.Command[i];
    }
    EXPECT_EQ(v.Env, r.Env ? Words{"KEEP=1"} : Words{});
    // What is saved is accepted at restore.
    const Verdict saved = p.CheckSaved({v.Command, "/", v.Env});
    EXPECT_TRUE(saved.Trusted) << saved.Reason << " " << testing::PrintToString(v.Command);
    EXPECT_EQ(saved.Command, v.Command);
  }
  for (int iter = 0; iter < 2000; ++iter) {
    const Rule r = randomRule(g, true);
    Compiled c = Compile(std::vector<Rule>{r}, "/home/me");
    ASSERT_TRUE(c.errs.empty()) << c.errs[0].message();
    const Words line = patternWords(g, r);
    // The line already starts at the program word, so a null finder will do.
    const Verdict v = c.policy.Detect(line, "/", nullptr);
    SCOPED_TRACE(testing::PrintToString(line));
    EXPECT_TRUE(v.Trusted) << v.Reason << " " << v.Err.message();
    EXPECT_EQ(v.Command, line);
    detected += v.Trusted;
    const Verdict saved = c.policy.CheckSavedDetected({v.Command, "/", {}});
    EXPECT_TRUE(saved.Trusted) << saved.Reason;
  }
  // The generators must reach both outcomes often enough to mean something.
  EXPECT_GT(trusted, checked / 10);
  // checked is 4000 after a full loop, so trusted and refused must each come up more than 400
  // times.
  EXPECT_GT(checked - trusted, checked / 10);
  EXPECT_GT(detected, 1000);
}

// A kept flag whose words also fit the pattern's tail. The saved command
// holds the pattern once; the flags behind it are not the pattern again.
TEST(TrustProperty, SavedKeptFlagThatLooksLikeThePattern) {
  Rule r;
  r.Name = "r";
  r.Command = {Literal("prog"), OneOf({"--model", "--port"}), MatchName()};
  r.Flags = std::map<std::string, Flag>{{"--model", {Action::keep, Values::one}}};
  Compiled c = Compile(std::vector<Rule>{r}, "/h");
  // --port my-app is the pattern's tail and is skipped. --model opus would fit that tail too, but
  // it comes second and is read as a kept flag, so the rebuilt command equals the launch line.
  const Words launch = {"prog", "--port", "my-app", "--model", "opus"};
  Verdict v = c.policy.Check({{"prog", "--port", "my-app"}, "/", {}}, [&] { return base::Result<Words>(launch); });
  ASSERT_TRUE(v.Trusted) << v.Reason;
  EXPECT_EQ(v.Command, launch);
  Verdict saved = c.policy.CheckSaved({v.Command, "/", {}});
  EXPECT_TRUE(saved.Trusted) << saved.Reason;
  EXPECT_EQ(saved.Command, launch);
  // Still refused: the pattern's words again where only kept flags may stand.
  EXPECT_EQ(c.policy.CheckSaved({{"prog", "--port", "my-app", "--port", "x"}, "/", {}}).Reason, ReasonFlagNotListed);
}

}  // namespace
}  // namespace internal::programresume::trust
