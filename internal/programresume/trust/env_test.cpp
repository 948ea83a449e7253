/*
 * Checks how the env part of a rule is validated, decoded and applied. Names go straight to
 * checkEnvName, while the decoding cases pass whole rules through DecodeRule, so they also fix the
 * prefixes that its callers see on each error. The last test builds a Rule by hand and follows it
 * from kept names to "name=value" entries, then tries saved entries against a list of names.
 * Expected messages are written out in full, so a change of wording in env.cpp has to be made here
 * as well.
 */
#include <gtest/gtest.h>

#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {
namespace {

TEST(TrustEnv, Names) {
  const std::string reserved =
      "Jov sets this variable for each terminal, and reserves every name that starts with JOV_, so a rule can't keep it";
  const std::string chars =
      "a variable name may contain only ASCII letters, digits and underscores, and may not start with a digit";
  // An empty second field means the name is accepted. The mixed-case rows show that reserved names
  // are matched without regard to case, although variables otherwise compare exactly.
  const std::pair<std::string, std::string> rows[] = {
      {"NODE_ENV", ""},  {"_x", ""},           {"a1", ""},          {"", "a variable name is empty"},
      {"1A", chars},     {"A-B", chars},       {"A B", chars},      {"\xC3\xA9", chars},
      {"JOV_X", reserved}, {"jov_x", reserved}, {"Jov_", reserved}, {"term", reserved},
      {"TERM", reserved},  {"ColorTerm", reserved}, {"osc7577_token", reserved}, {"pwd", reserved},
      {"WSLENV", reserved}, {"TERM_PROGRAM_version", reserved}, {"JOVX", ""}, {"TERMX", ""},
  };
  for (const auto& [name, want] : rows) {
    base::Error err = checkEnvName(name);
    EXPECT_EQ(err ? err.message() : "", want) << name;
  }
}

TEST(TrustEnv, Decoding) {
  const std::string newer = "(the rule may be written for a newer Jov)";
  struct Row {
    std::string in, want;
  };
  // Each want leaves out the rule's own prefix, which the loop adds. "env: " comes from the caller
  // of decodeEnv, and the quoted name from decodeEnv itself. The JOV_X row shows that a reserved
  // name is refused even when its action is drop.
  const std::vector<Row> rows = {
      {R"({"command":["x"],"env":[1]})", "env: must be a table keyed by variable name, or false for none"},
      {R"({"command":["x"],"env":true})", "env: must be a table keyed by variable name, or false for none"},
      {R"({"command":["x"],"env":"PATH"})", "env: must be a table keyed by variable name, or false for none"},
      {R"({"command":["x"],"env":3})", "env: must be a table keyed by variable name, or false for none"},
      {R"({"command":["x"],"env":{"A":"keep","A":"drop"}})", "env: member \"A\" appears twice"},
      {R"({"command":["x"],"env":{"A":"kep"}})", "env: \"A\": unknown action \"kep\" (did you mean \"keep\"?)"},
      {R"({"command":["x"],"env":{"A":"DROP"}})", "env: \"A\": unknown action \"DROP\" (did you mean \"drop\"?)"},
      {R"({"command":["x"],"env":{"A":"refuse"}})",
       "env: \"A\": unknown action \"refuse\". A variable is either kept or not, so write \"drop\" or false to leave "
       "it out"},
      {R"({"command":["x"],"env":{"A":"carry"}})", "env: \"A\": unknown action \"carry\", want \"keep\" or \"drop\" " + newer},
      {R"({"command":["x"],"env":{"A":true}})", "env: \"A\": must be \"keep\" or \"drop\" " + newer},
      {R"({"command":["x"],"env":{"A":{"1":"keep"}}})", "env: \"A\": must be \"keep\" or \"drop\" " + newer},
      {R"({"command":["x"],"env":{"JOV_X":"drop"}})",
       "env: \"JOV_X\": Jov sets this variable for each terminal, and reserves every name that starts with JOV_, so a "
       "rule can't keep it"},
      {R"({"command":["x"],"env":{"B":"keep","9":"keep"}})",
       "env: \"9\": a variable name may contain only ASCII letters, digits and underscores, and may not start with a "
       "digit"},
  };
  for (const auto& r : rows) {
    auto got = DecodeRule("r", r.in);
    ASSERT_FALSE(got) << r.in;
    EXPECT_EQ(got.error().message(), "resume.trust.r: " + r.want) << r.in;
  }
  // [] and false are both accepted but differ in the result: the first gives a table without
  // entries, the second no table.
  auto empty = DecodeRule("r", R"({"command":["x"],"env":[]})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Env.has_value());
  EXPECT_TRUE(empty->Env->empty());
  auto none = DecodeRule("r", R"({"command":["x"],"env":false})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Env.has_value());
  auto left = DecodeRule("r", R"({"command":["x"],"env":{"A":false,"B":"drop"}})");
  ASSERT_TRUE(left);
  // A was false and leaves no entry, while B stays in the table with its action. Neither would be
  // kept by keptEnvNames.
  EXPECT_EQ(*left->Env, (std::map<std::string, EnvVar>{{"B", {Action::drop}}}));
}

TEST(TrustEnv, KeptAndSaved) {
  // Built without DecodeRule, so no name check runs on these entries.
  Rule r;
  r.Env = std::map<std::string, EnvVar>{
      {"PATH", {Action::keep}}, {"Path", {Action::keep}}, {"NODE_ENV", {Action::keep}}, {"SECRET", {Action::drop}}};
  // Two names apart only in case are two variables here.
  EXPECT_EQ(r.KeptEnvNames(), (std::vector<std::string>{"NODE_ENV", "PATH", "Path"}));
  EXPECT_TRUE(Rule{}.KeptEnvNames().empty());
  // NODE_ENV comes twice to show that the last value wins. "path" differs from both kept
  // spellings, SECRET is in the table but dropped, and the last two entries match no name.
  const environ::List env = {"PATH=/usr/bin", "Path=/other", "path=/lower", "SECRET=x",  "NODE_ENV=a",
                             "NODE_ENV=prod", "noequals",    "X=1"};
  EXPECT_EQ(r.KeptEnv(env), (std::vector<std::string>{"NODE_ENV=prod", "PATH=/usr/bin", "Path=/other"}));
  // The newline is U+000A, below U+0020, so the variable is left out.
  EXPECT_EQ(keptEnv({"NODE_ENV"}, {"NODE_ENV=a\nb"}), std::vector<std::string>{});
  EXPECT_EQ(keptEnv({"NODE_ENV"}, {"NODE_ENV=a\xC2\x85"}), std::vector<std::string>{});      // U+0085
  // C3 A9 decodes to U+00E9, above the control range that ends at U+009F, so the value stays.
  EXPECT_EQ(keptEnv({"NODE_ENV"}, {"NODE_ENV=caf\xC3\xA9"}), std::vector<std::string>{"NODE_ENV=caf\xC3\xA9"});
  EXPECT_EQ(keptEnv({"NODE_ENV"}, {"NODE_ENV=\xff"}), std::vector<std::string>{"NODE_ENV=\xff"});  // not UTF-8: no control
  EXPECT_TRUE(keptEnv({}, env).empty());
  EXPECT_TRUE(keptEnv({"PATH"}, {}).empty());

  const std::vector<std::string> names = {"NODE_ENV", "PATH"};
  EXPECT_TRUE(keepsSavedEnv(names, {}));
  // Entries may come in another order than the names, and an empty value is still a value.
  EXPECT_TRUE(keepsSavedEnv(names, {"PATH=/bin", "NODE_ENV="}));
  EXPECT_FALSE(keepsSavedEnv(names, {"PATH"}));              // no "="
  EXPECT_FALSE(keepsSavedEnv(names, {"PATH=/bin\t"}));        // a control character
  EXPECT_FALSE(keepsSavedEnv(names, {"HOME=/root"}));         // not kept
  EXPECT_FALSE(keepsSavedEnv(names, {"path=/bin"}));          // another variable here
  EXPECT_FALSE(keepsSavedEnv(names, {"PATH=/a", "PATH=/b"}));  // twice
}

}  // namespace
}  // namespace internal::programresume::trust
