#include "internal/cli/run.h"

#include <gtest/gtest.h>

#include <map>

namespace internal::cli {
namespace {

TEST(ParseSplitPlacement, WordsRatiosAndErrors) {
  struct {
    std::string word;
    int64_t pct;
    std::string direction, side;
    double ratio;
    std::string err;
  } cases[] = {
      {"left", 30, "horizontal", "before", 0.3, ""},
      {"above", 30, "vertical", "before", 0.3, ""},
      {"right", 30, "horizontal", "after", 0.7, ""},
      {"below", 30, "vertical", "after", 0.7, ""},
      {"right", 50, "horizontal", "after", 0.5, ""},
      {"left", 1, "horizontal", "before", 0.01, ""},
      {"below", 99, "vertical", "after", 0.01, ""},
      {"Right", 50, "", "", 0, "invalid split direction \"Right\" (want right, left, above, or below)"},
      {"sideways", 50, "", "", 0, "invalid split direction \"sideways\" (want right, left, above, or below)"},
      // The ratio is checked before the word.
      {"sideways", 0, "", "", 0, "ratio must be between 1 and 99"},
      {"left", 100, "", "", 0, "ratio must be between 1 and 99"},
      {"left", -5, "", "", 0, "ratio must be between 1 and 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + std::to_string(c.pct));
    auto p = parseSplitPlacement(c.word, c.pct);
    if (!c.err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->direction, c.direction);
    EXPECT_EQ(p->side, c.side);
    EXPECT_NEAR(p->ratio, c.ratio, 1e-9);
  }
}

callerEnv runTestCaller(std::map<std::string, std::string> vars, std::string wd = "/home/me/src") {
  callerEnv env;
  env.lookup = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.getwd = [wd]() -> base::Result<std::string> { return wd; };
  return env;
}

TEST(TerminalOptions, BlockInputOptionsJSON) {
  const callerEnv caller = runTestCaller({{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/me"}});
  struct {
    std::string name;
    terminalOptions options;
    bool local;
    std::string json;
  } cases[] = {
      {"shell, remote: nothing", {}, false, "{}"},
      {"shell, local: the caller's directory", {}, true, R"({"cwd":"/home/me/src"})"},
      {"command, remote", {.command = {"make", "test"}}, false, R"({"command":["make","test"]})"},
      {"command, local: directory and PATH",
       {.command = {"make"}},
       true,
       R"({"command":["make"],"cwd":"/home/me/src","path_prepend":["/usr/bin","/bin"]})"},
      {"shell none", {.command = {"/opt/tool/bin/x"}, .shell = "none"}, false,
       R"({"shell":"none","command":["/opt/tool/bin/x"],"login":false})"},
      {"other shell, interactive", {.command = {"make"}, .shell = "/bin/zsh", .interactive = true}, false,
       R"({"shell":"/bin/zsh","command":["make"],"interactive":true})"},
      {"keep open", {.keepOpen = true}, false, R"({"exit":{"on_completion":false}})"},
      {"absolute cwd, local", {.cwd = "/tmp"}, true, R"({"cwd":"/tmp"})"},
      // A relative directory means the caller's, never the server's.
      {"relative cwd, local", {.cwd = "."}, true, R"({"cwd":"/home/me/src/."})"},
      {"relative cwd, remote: as typed", {.cwd = "sub/dir"}, false, R"({"cwd":"sub/dir"})"},
      {"env: set, copy, missing", {.env = {"A=1", "HOME", "NOPE"}}, false,
       R"({"env":{"A":"1","HOME":"/home/me","NOPE":null}})"},
      // Linux names differ by case: both stay.
      {"env: case-sensitive names", {.env = {"PATH=/x", "path=y"}}, false, R"({"env":{"PATH":"/x","path":"y"}})"},
      {"env: a later entry wins", {.env = {"A=1", "A=2"}}, false, R"({"env":{"A":"2"}})"},
      {"env: empty value", {.env = {"A="}}, false, R"({"env":{"A":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = c.options.blockInput(c.local, caller);
    ASSERT_TRUE(block) << block.error().message();
    EXPECT_EQ(block->flavor, "com.brindlewharf.terminal.shell");
    EXPECT_EQ(block->options.text, c.json);
  }
}

TEST(TerminalOptions, ValidateInOrder) {
  const callerEnv caller = runTestCaller({});
  struct {
    terminalOptions options;
    std::string err;
  } cases[] = {
      {{.command = {""}}, "command must not be empty"},
      {{.command = {"", "x"}, .shell = "none", .interactive = true}, "command must not be empty"},
      {{.shell = "bash"}, "--shell requires a command after --"},
      {{.interactive = true}, "--interactive requires a command run through a shell"},
      {{.command = {"x"}, .shell = "none", .interactive = true},
       "--interactive requires a command run through a shell"},
      {{.env = {"=x"}}, "--env: environment variable \"=x\" has no name"},
      {{.env = {std::string("A=\0b", 4)}}, "--env: environment variable \"A\" contains a NUL byte"},
      {{.command = {"x"}, .shell = "bash", .interactive = true, .env = {"A=1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    base::Error err = c.options.validate(caller);
    EXPECT_EQ(err ? err.message() : "", c.err);
  }
}

TEST(TerminalOptions, WorkingDirectoryFailure) {
  callerEnv caller = runTestCaller({});
  caller.getwd = []() -> base::Result<std::string> { return base::Unexpected(base::New("gone")); };
  terminalOptions o;
  auto block = o.blockInput(true, caller);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().message(), "getting current working directory: gone");
  EXPECT_TRUE(o.blockInput(false, caller)) << "a remote server needs no directory";
}

}  // namespace
}  // namespace internal::cli
