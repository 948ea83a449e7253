/*
 * Checks that rules turn into exact JSON text and that this text decodes to an equal rule. Fixed
 * examples pin the byte-for-byte form, the error messages and the readable forms of elements, and
 * a table covers which flag settings MergeFlag combines. Random rules then go through EncodeRule,
 * DecodeRule and EncodeRule again, with validate deciding which refusals are legitimate.
 */
#include <random>

#include <gtest/gtest.h>

#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {
namespace {

// Detect stays false, and the name "r" is what appears in the expected messages as resume.trust.r.
Rule encRule(std::vector<Element> command) {
  Rule r;
  r.Name = "r";
  r.Command = std::move(command);
  return r;
}

TEST(EncodeRule, Forms) {
  Rule npm = encRule({Literal("npm"), Literal("run"), Literal("dev")});
  npm.Detect = true;
  EXPECT_EQ(*EncodeRule(npm), R"({"command":["npm","run","dev"],"detect":true})");
  // A false detect leaves no trace in the output, so the key is missing rather than false.
  npm.Detect = false;
  EXPECT_EQ(*EncodeRule(npm), R"({"command":["npm","run","dev"]})");

  Rule full = encRule({OneOf({"claude", "c<l>"}), MatchID().WithPrefix("T-"), MatchUnder("~/code"), MatchUUID(),
                       MatchName(), MatchAny(), Literal("")});
  full.Detect = true;
  full.Dirs = {"/srv/a&b"};
  full.Except = {"mcp"};
  // Covers both flag forms: the first two are bare actions, the other three need an object because
  // they have a value setting.
  full.Flags = std::map<std::string, Flag>{{"--a", {Action::keep, Values::none}},
                                           {"--b", {Action::drop, Values::none}},
                                           {"--c", {Action::keep, Values::one}},
                                           {"--d", {Action::drop, Values::many}},
                                           {"--e", {Action::keep, Values::optional}}};
  full.Run = std::vector<std::string>{"claude", "--resume"};
  // Given as B then A and expected as A then B, which pins the sorted output.
  full.Env = std::map<std::string, EnvVar>{{"B", {Action::drop}}, {"A", {Action::keep}}};
  EXPECT_EQ(*EncodeRule(full),
            R"({"command":[["claude","c\u003cl\u003e"],{"match":"id","prefix":"T-"},{"dir":"~/code","match":"under"},)"
            R"({"match":"uuid"},{"match":"name"},{"match":"any"},""],"detect":true,"dir":"/srv/a\u0026b",)"
            R"("env":{"A":"keep","B":"drop"},"except":["mcp"],"flags":{"--a":"keep","--b":"drop",)"
            R"("--c":{"1":"keep","values":1},"--d":{"1":"drop","values":"many"},"--e":{"1":"keep","values":"optional"}},)"
            R"("run":["claude","--resume"]})");

  Rule two = encRule({Literal("x")});
  // Two directories become an array, and the empty maps set below must show as {} instead of
  // vanishing.
  two.Dirs = {"/a", "~"};
  two.Flags = std::map<std::string, Flag>{};
  two.Env = std::map<std::string, EnvVar>{};
  EXPECT_EQ(*EncodeRule(two), R"({"command":["x"],"dir":["/a","~"],"env":{},"flags":{}})");

  // encRule leaves Detect off, which is what makes MatchAny invalid here.
  Rule bad = encRule({Literal("x"), MatchAny()});
  auto err = EncodeRule(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "resume.trust.r: command element 2: jov.match.any needs detect = true, because a program that reports "
            "could put anything in its place");
  // The error keeps its type, so a caller can pick out a RuleError and not just read the text.
  ASSERT_NE(base::As<RuleError>(err.error()), nullptr);
  // An empty rule lacks a command as well, so this also fixes that the name is checked first.
  EXPECT_EQ(EncodeRule(Rule{}).error().message(), "resume.trust.: a rule needs a name");
  Rule invalidFlag = encRule({Literal("x")});
  // The cast makes an action no enumerator has; validation must stop it before it could be written
  // as "invalid".
  invalidFlag.Flags = std::map<std::string, Flag>{{"--a", {Action(7), Values::none}}};
  EXPECT_EQ(EncodeRule(invalidFlag).error().message(),
            "resume.trust.r: flags: \"--a\": the action must be \"keep\" or \"drop\"");
  invalidFlag.Flags = std::map<std::string, Flag>{{"--a", {Action::keep, Values(4)}}};
  EXPECT_EQ(EncodeRule(invalidFlag).error().message(), "resume.trust.r: flags: \"--a\": values is invalid");
  Rule prefixed = encRule({Literal("x"), Literal("y").WithPrefix("p")});
  EXPECT_EQ(EncodeRule(prefixed).error().message(),
            "resume.trust.r: command element 2: only jov.match.uuid, jov.match.id and jov.match.name take a prefix");
  Rule kind = encRule({Literal("x"), Element{elementKind(9), {}, "", ""}});
  EXPECT_EQ(EncodeRule(kind).error().message(), "resume.trust.r: command element 2 is invalid");
  Rule env = encRule({Literal("x")});
  // Zero is not a valid action either, so a zeroed value is refused instead of passing as keep or
  // drop.
  env.Env = std::map<std::string, EnvVar>{{"A", {Action(0)}}};
  EXPECT_EQ(EncodeRule(env).error().message(), "resume.trust.r: env: \"A\": the action must be \"keep\" or \"drop\"");
}

TEST(MergeFlag, KeepsTheEarlierValues) {
  struct Row {
    std::string previous, next, want;  // want empty: not merged
  };
  // The second row shows that the long key "action" is understood but written back as "1", and
  // that spaces around the new action do no harm. The refused rows have an earlier flag without
  // values, a new setting other than an exact "keep" or "drop", an earlier one that is refused or
  // false, or text that is not complete JSON.
  const std::vector<Row> rows = {
      {R"({"1":"keep","values":1})", R"("drop")", R"({"1":"drop","values":1})"},
      {R"({"action":"drop","values":"many"})", R"( "keep" )", R"({"1":"keep","values":"many"})"},
      {R"({"1":"keep","values":"optional"})", R"("drop")", R"({"1":"drop","values":"optional"})"},
      {R"("keep")", R"("drop")", ""},
      {R"({"1":"keep","values":"many"})", R"("refuse")", ""},
      {R"({"1":"keep","values":"many"})", R"({"1":"drop"})", ""},
      {R"({"1":"keep","values":"many"})", R"("Drop")", ""},
      {R"({"1":"refuse","values":1})", R"("drop")", ""},
      {R"(false)", R"("drop")", ""},
      {R"({"1":"keep","values":1)", R"("drop")", ""},
      {R"({"1":"keep","values":1})", R"("drop)", ""},
      {"", R"("drop")", ""},
  };
  for (const auto& r : rows) {
    Merged m = MergeFlag(r.previous, r.next);
    EXPECT_EQ(m.merged, !r.want.empty()) << r.previous << " " << r.next;
    // Also proves that value stays empty when nothing was merged, since want is empty in those
    // rows.
    EXPECT_EQ(m.value, r.want) << r.previous << " " << r.next;
  }
}

TEST(ElementText, StringAndDescribe) {
  struct Row {
    Element e;
    std::string str, desc;
  };
  // The fourth row holds every sign that describeWord leaves bare. String quotes it all the same,
  // because it quotes regardless of content. A default Element has no valid kind, so it prints as
  // invalid.
  const std::vector<Row> rows = {
      {Literal("npm"), "\"npm\"", "npm"},
      {Literal("my file"), "\"my file\"", "\"my file\""},
      {Literal(""), "\"\"", "\"\""},
      {Literal("-_./:@%+=~^x9"), "\"-_./:@%+=~^x9\"", "-_./:@%+=~^x9"},
      {OneOf({"claude", "c l"}), "{ \"claude\", \"c l\" }", "<one of claude, \"c l\">"},
      {MatchID().WithPrefix("T-"), "jov.match.id { prefix = \"T-\" }", "T-<id>"},
      {MatchUUID(), "jov.match.uuid", "<uuid>"},
      {MatchName().WithPrefix("a b"), "jov.match.name { prefix = \"a b\" }", "\"a b\"<name>"},
      {MatchAny(), "jov.match.any", "<any argument>"},
      {MatchUnder("~/my code"), "jov.match.under(\"~/my code\")", "<path under \"~/my code\">"},
      {Element{}, "invalid", "<invalid>"},
      {Element{elementKind(12), {}, "", ""}, "invalid", "<invalid>"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.e.String(), r.str);
    EXPECT_EQ(r.e.Describe(), r.desc);
  }
  EXPECT_EQ(OneOf({"a", "b"}).Words(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Literal("a").Words(), std::vector<std::string>{"a"});
  EXPECT_TRUE(MatchUnder("/x").Words().empty());
  EXPECT_EQ(String(Action::keep), "keep");
  EXPECT_EQ(String(Action::drop), "drop");
  EXPECT_EQ(String(Action(0)), "invalid");
  EXPECT_EQ(String(Values::one), "1");
  EXPECT_EQ(String(Values::many), "many");
  EXPECT_EQ(String(Values(9)), "invalid");
}

// Random rules from the grammar, fixed seed: whatever passes validation
// comes back equal through its JSON.
Rule encRandomRule(std::mt19937& rng) {
  // Takes the remainder directly from the generator, whose sequence the standard fixes for a given
  // seed; the library distributions may differ between implementations. The argument must be above
  // zero, and the result runs from 0 to n - 1.
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  // Chosen to strain the escaping: an empty word, a space, two-byte UTF-8, markup signs, quotes
  // and a backslash, plus words that look like a flag and a home path.
  const std::vector<std::string> words = {"npm", "", "run dev", "caf\xC3\xA9", "<&>", "\"q\"", "a\\b", "-x", "~/d"};
  auto word = [&] { return words[size_t(pick(int(words.size())))]; };
  Rule r;
  r.Name = "gen";
  r.Command.push_back(pick(2) ? Literal("prog" + std::to_string(pick(9))) : OneOf({"a", "b" + std::to_string(pick(9))}));
  // Adds zero to four elements after the program. Validity is not guaranteed, for example when
  // MatchAny is drawn and Detect turns out false below.
  for (int i = pick(5); i > 0; --i) {
    switch (pick(7)) {
      case 0: r.Command.push_back(Literal(word())); break;
      case 1: r.Command.push_back(OneOf({word(), word()})); break;
      case 2: r.Command.push_back(pick(2) ? MatchUUID() : MatchUUID().WithPrefix("u-")); break;
      case 3: r.Command.push_back(pick(2) ? MatchID() : MatchID().WithPrefix("T-")); break;
      case 4: r.Command.push_back(MatchName()); break;
      case 5: r.Command.push_back(MatchUnder(pick(2) ? "~/code" : "/srv/x y")); break;
      default: r.Command.push_back(MatchAny()); break;
    }
  }
  r.Detect = pick(2);
  if (pick(3)) {
    std::map<std::string, Flag> flags;
    for (int i = pick(4); i > 0; --i) {
      // Names may repeat and overwrite each other, so the map can end up smaller than the count
      // drawn. A count of zero gives a set but empty map, which must stay distinct from unset.
      flags["--f" + std::to_string(pick(20))] = Flag{pick(2) ? Action::keep : Action::drop, Values(pick(4))};
    }
    r.Flags = flags;
    // Excepted words are added just for rules that have a flag table.
    for (int i = pick(3); i > 0; --i) r.Except.push_back("sub" + std::to_string(pick(9)));
  }
  for (int i = pick(3); i > 0; --i) r.Dirs.push_back(pick(2) ? "~" : "/d" + std::to_string(pick(9)));
  // Run is drawn just for rules with Detect, which keeps more of the generated rules valid.
  if (r.Detect && pick(2)) r.Run = std::vector<std::string>{"prog", word()};
  if (pick(2)) {
    std::map<std::string, EnvVar> env;
    for (int i = pick(3); i > 0; --i) env["V" + std::to_string(pick(9))] = EnvVar{pick(2) ? Action::keep : Action::drop};
    r.Env = env;
  }
  return r;
}

TEST(EncodeRule, DecodeIsItsInverse) {
  std::mt19937 rng(20261217);
  int valid = 0;
  for (int i = 0; i < 2000; ++i) {
    Rule r = encRandomRule(rng);
    auto json = EncodeRule(r);
    if (!json) {
      // validate returns an error for a bad rule, so true is expected here. A rule that validate
      // accepts but EncodeRule refuses fails the test.
      EXPECT_TRUE(validate(r)) << "EncodeRule refused a valid rule";
      continue;
    }
    ++valid;
    // The JSON doesn't contain the name, so it has to be passed in for the comparison to hold.
    auto back = DecodeRule(r.Name, *json);
    ASSERT_TRUE(back) << *json << ": " << back.error().message();
    EXPECT_EQ(*back, r) << *json;
    // Encoding the decoded rule must give the same text, so the output form is stable.
    EXPECT_EQ(*EncodeRule(*back), *json);
  }
  // Guards the test itself: if the generator made mostly invalid rules, the loop would skip them
  // and pass with little checked.
  EXPECT_GT(valid, 500);
  // And on the accepted rules of the tables.
  for (std::string_view in : {
           R"({"command":["npm","run","dev"],"detect":true})",
           R"({"command":[["claude","c l"],{"match":"id","prefix":"T-"},{"match":"any"}],"detect":true,
               "flags":{"--port":{"1":"keep","values":1},"-v":"drop","--x":"refuse"},"except":"mcp",
               "dir":["~","/srv"],"run":["claude"],"env":{"A":"keep","B":false}})",
           R"({"command":["x"],"flags":[],"env":[],"dir":false,"except":false,"run":false})",
       }) {
    auto r = DecodeRule("t", in);
    ASSERT_TRUE(r) << in << ": " << r.error().message();
    auto json = EncodeRule(*r);
    ASSERT_TRUE(json);
    // These inputs use looser spellings, such as "except":"mcp" or "flags":[], that EncodeRule
    // doesn't reproduce, so the decoded rules are compared and not the text.
    EXPECT_EQ(*DecodeRule("t", *json), *r) << *json;
  }
}

}  // namespace
}  // namespace internal::programresume::trust
