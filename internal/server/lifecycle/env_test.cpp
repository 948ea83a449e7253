/*
 * Runs the environment helpers on small lists and compares whole results, so order and duplicates
 * are checked along with values. Filtering is expected to ignore case, editing to respect it. Only
 * the last check reads the real process environment.
 */
#include "internal/server/lifecycle/env.h"

#include <gtest/gtest.h>

namespace internal::server::lifecycle {
namespace {

TEST(ValidateEnv, FirstBadEntryDecides) {
  // Entries with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL: "NAME=a\0b" is 8 bytes.
  struct Case {
    EnvList in;
    std::string want;  // empty: valid
  } cases[] = {
      {{}, ""},
      {{"A=1", "B"}, ""},
      {{"=x"}, "environment variable \"=x\" has no name"},
      {{""}, "environment variable \"\" has no name"},
      {{std::string("NAME=a\0b", 8)}, "environment variable \"NAME\" contains a NUL byte"},
      {{"A=1", "=y", std::string("B=\0", 3)}, "environment variable \"=y\" has no name"},
  };
  for (const auto& c : cases) {
    base::Error err = ValidateEnv(c.in);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
  // "A=3" repeats a name, "a" is a different one, and "=z" has none and is skipped.
  EXPECT_EQ(EnvNames({"A=1", "B", "a=2", "A=3", "=z"}), (std::vector<std::string>{"A", "B", "a"}));
}

TEST(AllowedEnv, KeepsTheListDropsLauncherVariables) {
  // Mixes case on purpose: "Path" and "lc_all" must be kept, and "jov_test_x" must be dropped.
  EnvList client = {
      "Path=/a",          "lc_all=C",          "JOV_CONFIG=/c",         "EDITOR=vi",
      "noequals",         "=x",                "HOME=/h",               "JOV_SERVER_ELEVATED=1",
      "JOV_SERVER_READY_FD=3", "JOV_SERVER_READY_PATH=/p", "JOV_SERVER_REDUCED_RIGHTS=1", "JOV_SERVER_SUPERVISED=1",
      "JOV_CGROUP_DELEGATED=1", "JOV_TEST_KEEPALIVE_INTERVAL=1s", "jov_test_x=1", "XDG_RUNTIME_DIR=/run/user/1",
      "ProgramFiles(x86)=C:\\p",
  };
  EXPECT_EQ(allowedEnv(client), (EnvList{"Path=/a", "lc_all=C", "JOV_CONFIG=/c", "HOME=/h",
                                         "XDG_RUNTIME_DIR=/run/user/1", "ProgramFiles(x86)=C:\\p"}));
  EXPECT_TRUE(allowedEnvKey("https_proxy"));
  EXPECT_TRUE(allowedEnvKey("Jov_Anything"));
  EXPECT_FALSE(allowedEnvKey("EDITOR"));
}

TEST(AddEnv, SetsAndCopiesWithExactNames) {
  EnvList base = {"PATH=/usr/bin", "Path=/other", "HTTP_PROXY=http://corp", "HOME=/h"};
  // EDITOR appears twice, and the bare "EDITOR" case expects nano, so the last value in source
  // counts.
  EnvList source = {"EDITOR=vi", "EDITOR=nano", "PATH=/usr/bin"};
  // A variable that is set moves to the end of the list, as PATH=/bin does, while a copy that
  // finds nothing leaves the order alone.
  struct Case {
    EnvList add;
    EnvList want;
  } cases[] = {
      // Names differ by case here: PATH and Path are two variables.
      {{"PATH=/bin"}, {"Path=/other", "HTTP_PROXY=http://corp", "HOME=/h", "PATH=/bin"}},
      {{"http_proxy=x"}, {"PATH=/usr/bin", "Path=/other", "HTTP_PROXY=http://corp", "HOME=/h", "http_proxy=x"}},
      {{"EDITOR"}, {"PATH=/usr/bin", "Path=/other", "HTTP_PROXY=http://corp", "HOME=/h", "EDITOR=nano"}},
      {{"editor"}, base},
      {{"UNSET"}, base},
      {{"HOME=/x", "HOME=/y"}, {"PATH=/usr/bin", "Path=/other", "HTTP_PROXY=http://corp", "HOME=/y"}},
  };
  for (const auto& c : cases) {
    auto got = addEnv(base, source, c.add);
    ASSERT_TRUE(got.has_value()) << c.add[0];
    EXPECT_EQ(*got, c.want) << c.add[0];
  }
  // "A=1" is valid, yet the call as a whole fails because of the entry after it.
  auto bad = addEnv(base, source, {"A=1", "=2"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "environment variable \"=2\" has no name");
  EXPECT_EQ(setEnv({"A=1", "noeq", "A=2"}, "A", "3"), (EnvList{"noeq", "A=3"}));
}

TEST(AppendOrReplaceEnv, FirstExactMatchOnly) {
  EXPECT_EQ(appendOrReplaceEnv(EnvList{"K=1", "k=2", "K=3"}, "K", "9"), (EnvList{"K=9", "k=2", "K=3"}));
  EXPECT_EQ(appendOrReplaceEnv(EnvList{"KEY=1"}, "K", "9"), (EnvList{"KEY=1", "K=9"}));
  // The new entry is last only if the process does not already have this variable; otherwise it
  // would be replaced where it stands.
  auto from_process = appendOrReplaceEnv(std::nullopt, "JOV_APPEND_TEST", "1");
  EXPECT_EQ(from_process.back(), "JOV_APPEND_TEST=1");
}

}  // namespace
}  // namespace internal::server::lifecycle
