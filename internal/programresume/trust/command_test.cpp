/*
 * Tests the matching of words against patterns, the filling of an ID into a command, and the
 * choice of launch flags to keep. The flag tests mostly start from one sample rule and change
 * their own copy of it. Tables of inputs run in loops that name the failing case. Failures are
 * checked by error type and cause, and in some places by the exact message, so rewording those
 * messages means changing the tests too.
 */
#include <gtest/gtest.h>

#include "internal/programresume/trust/policy.h"
#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {
namespace {

using Words = std::vector<std::string>;

// Mixes upper and lower case, so the fill test also shows that the ID's case is kept.
constexpr const char* kUUID = "123e4567-E89B-12d3-a456-426614174000";

// Has a flag for each of the four Values and one that is dropped along with its value. Each call
// builds a new rule, so a test may change what it gets.
Rule claudeRule() {
  Rule r;
  r.Name = "claude";
  r.Command = {Literal("claude")};
  r.Flags = std::map<std::string, Flag>{
      {"--model", {Action::keep, Values::one}},     {"--resume", {Action::drop, Values::one}},
      {"--verbose", {Action::keep, Values::none}},  {"--color", {Action::keep, Values::optional}},
      {"--add-dir", {Action::keep, Values::many}},
  };
  return r;
}

TEST(KeptFlags, ClaudeTable) {
  struct Case {
    Words launch;
    Words kept;
    std::string flag;          // a FlagError's flag, when it fails
    // Null means the case must succeed and kept is compared. Otherwise flag and cause are
    // compared, and kept is ignored.
    const base::Sentinel* cause;
  };
  const Case cases[] = {
      {{"claude", "--model", "opus", "--resume", "X", "--verbose"}, {"--model", "opus", "--verbose"}, "", nullptr},
      {{"claude", "--model=opus"}, {"--model=opus"}, "", nullptr},
      {{"claude", "--verbose=1"}, {}, "--verbose", &ErrFlagTakesNoValue},
      {{"claude", "--model"}, {}, "--model", &ErrFlagMissingValue},
      {{"claude", "--model", "-x"}, {"--model", "-x"}, "", nullptr},
      {{"claude", "--fast"}, {}, "--fast", &ErrFlagNotListed},
      {{"claude", "-m=x"}, {}, "-m=x", &ErrFlagNotListed},
      {{"claude", "--", "--fast"}, {}, "", nullptr},
      {{"claude", "--color", "-x"}, {}, "-x", &ErrFlagNotListed},
      {{"claude", "--color", "auto"}, {"--color", "auto"}, "", nullptr},
      {{"claude", "--color", ""}, {"--color", ""}, "", nullptr},
      {{"claude", "--add-dir", "a", "b", "--verbose"}, {"--add-dir", "a", "b", "--verbose"}, "", nullptr},
      {{"claude", "--add-dir=a", "b"}, {"--add-dir=a", "b"}, "", nullptr},
      {{"claude", "hello", "--verbose", "-", ""}, {"--verbose"}, "", nullptr},
      {{"claude"}, {}, "", nullptr},
  };
  const Rule r = claudeRule();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.launch));
    auto got = r.KeptFlags(c.launch);
    if (!c.cause) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.kept);
      continue;
    }
    // The ASSERT checks end the test here, before a missing error or a null fe could be used.
    ASSERT_FALSE(got);
    const auto* fe = base::As<FlagError>(got.error());
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->Flag, c.flag);
    EXPECT_TRUE(base::Is(got.error(), *c.cause));
    // The message is put together from the flag and its cause, which fixes FlagError's wording for
    // every failing case.
    EXPECT_EQ(got.error().message(), "launch line: " + c.flag + ": " + c.cause->message());
  }
}

TEST(KeptFlags, ExceptWordsAndSpecialLines) {
  Rule r = claudeRule();
  r.Except = {"mcp"};
  auto excepted = r.KeptFlags(Words{"claude", "mcp"});
  ASSERT_FALSE(excepted);
  const auto* we = base::As<WordError>(excepted.error());
  ASSERT_NE(we, nullptr);
  EXPECT_EQ(we->Word, "mcp");
  EXPECT_EQ(excepted.error().message(), "launch line: \"mcp\" is in the rule's except list");
  // Only the first plain word counts, and that is "chat", so the later "mcp" passes.
  EXPECT_TRUE(r.KeptFlags(Words{"claude", "chat", "mcp"}));
  // Here "mcp" is the value of --model and not a plain word.
  EXPECT_EQ(*r.KeptFlags(Words{"claude", "--model", "mcp"}), (Words{"--model", "mcp"}));

  auto rewritten = r.KeptFlags(Words{"claude", "", ""});
  ASSERT_FALSE(rewritten);
  EXPECT_TRUE(base::Is(rewritten.error(), ErrArgumentsRewritten));

  Rule bare = claudeRule();
  // With no flag table the line isn't looked at, so neither the unlisted flag nor the empty words
  // cause an error.
  bare.Flags.reset();
  EXPECT_EQ(*bare.KeptFlags(Words{"claude", "--anything", "$(rm -rf ~)", "", ""}), Words{});
}

TEST(KeptFlags, PatternWordsAreSkipped) {
  Rule npm;
  npm.Name = "npm-dev";
  npm.Command = {Literal("npm"), Literal("run"), Literal("dev")};
  npm.Flags = std::map<std::string, Flag>{{"--port", {Action::keep, Values::one}}};
  // "run" is both a pattern word and an excepted one. The next check passes only because the
  // pattern's words are skipped before Except is consulted.
  npm.Except = {"run"};
  EXPECT_EQ(*npm.KeptFlags(Words{"npm", "run", "dev", "--port", "3000"}), (Words{"--port", "3000"}));
  // The pattern does not match there, so the walk starts at run, its first
  // plain argument.
  auto build = npm.KeptFlags(Words{"npm", "run", "build"});
  ASSERT_FALSE(build);
  EXPECT_EQ(base::As<WordError>(build.error())->Word, "run");

  // The pattern has one element, so there is nothing to skip. The kept flags follow the base
  // command and "hello" is left out.
  const Rule claude = claudeRule();
  EXPECT_EQ(*claude.ResumeCommand(Words{"claude"}, Words{"claude", "--model", "opus", "hello"}),
            (Words{"claude", "--model", "opus"}));
}

TEST(FillCommand, Cases) {
  Rule r;
  r.Name = "claude";
  r.Command = {OneOf({"claude", "claude.exe"}), Literal("--resume"), MatchUUID()};
  EXPECT_EQ(*r.FillCommand(kUUID), (Words{"claude", "--resume", kUUID}));
  EXPECT_TRUE(base::Is(r.FillCommand("abc").error(), ErrIDMismatch));

  Rule t;
  t.Name = "t";
  t.Command = {Literal("tool"), MatchID().WithPrefix("T-")};
  EXPECT_EQ(*t.FillCommand("T-123"), (Words{"tool", "T-123"}));
  EXPECT_TRUE(base::Is(t.FillCommand("123").error(), ErrIDMismatch));
  // Once the prefix is cut off nothing remains, and an empty ID is refused.
  EXPECT_TRUE(base::Is(t.FillCommand("T-").error(), ErrIDMismatch));

  Rule none;
  none.Name = "n";
  none.Command = {Literal("tool"), Literal("x")};
  EXPECT_TRUE(base::Is(none.FillCommand("x").error(), ErrNoIDElement));
  Rule two = t;
  // "a" fits both elements, so only their number can cause the error.
  two.Command = {Literal("tool"), MatchID(), MatchName()};
  EXPECT_TRUE(base::Is(two.FillCommand("a").error(), ErrSeveralIDElements));
  Rule under = t;
  // The under element stands before the ID, and the fill stops there.
  under.Command = {Literal("tool"), MatchUnder("/x"), MatchID()};
  EXPECT_TRUE(base::Is(under.FillCommand("a").error(), ErrUnderElement));
  Rule any = t;
  any.Command = {Literal("tool"), MatchAny()};
  EXPECT_TRUE(base::Is(any.FillCommand("a").error(), ErrAnyElement));
  Rule empty = t;
  empty.Command = {Element{elementKind::alternatives, {}, "", ""}};
  EXPECT_EQ(empty.FillCommand("a").error().message(), "rule \"t\": command has an empty list of alternatives");
}

TEST(MatchValue, Words) {
  struct Case {
    Element e;
    std::string word;
    bool ok;
  };
  // The name and ID cases sit on both sides of the limits, 255 and 128. The refused UUID still has
  // 36 characters, so it fails on its hyphens and not on its length.
  const Case cases[] = {
      {MatchName(), "my-project/app.v2:tag@x", true},
      {MatchName(), "-x", false},
      {MatchName(), "a/.x", false},
      {MatchName(), "", false},
      {MatchName(), std::string(255, 'a'), true},
      {MatchName(), std::string(256, 'a'), false},
      {MatchUUID(), "123E4567-E89B-12D3-A456-426614174000", true},
      {MatchUUID(), "123e4567e89b-12d3-a456-4266141740000", false},
      {MatchID(), std::string(128, 'a'), true},
      {MatchID(), std::string(129, 'a'), false},
      {MatchID(), "a-b", false},
      {MatchID().WithPrefix("T-"), "T-12", true},
      {MatchID().WithPrefix("T-"), "12", false},
      {MatchAny(), "anything", false},
      {OneOf({"a", "b"}), "b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.String() + " " + c.word);
    // The directory is empty because no case in the table uses an under element. Those go through
    // matchFrom below, which works the directory out.
    EXPECT_EQ(matchValue(c.e, c.word, "").has_value(), c.ok);
  }
  // Without a policy, an under element matches below its own absolute
  // directory, cleaned; a relative one matches nothing.
  Rule r;
  // Cleaned, this is "/srv/code". A path below it matches, the directory itself does not.
  r.Command = {Literal("p"), MatchUnder("/srv//code/")};
  EXPECT_TRUE(matchFrom(r, 0, Words{"p", "/srv/code/x"}, nullptr));
  EXPECT_FALSE(matchFrom(r, 0, Words{"p", "/srv/code"}, nullptr));
  // "~" is not expanded on this path, so the directory counts as relative.
  r.Command[1] = MatchUnder("~/code");
  EXPECT_FALSE(matchFrom(r, 0, Words{"p", "/srv/code/x"}, nullptr));
}

}  // namespace
}  // namespace internal::programresume::trust
