// Command lines that fail before connecting, and the long helps.
#include "internal/cli/layout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/cli/test_world.h"

namespace internal::cli {
namespace {

std::string layoutTestGolden(const std::string& name, const std::string& got) {
  const std::string path = JOV_TEST_SOURCE_DIR "/testdata/" + name;
  if (std::getenv("JOV_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << got;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every row ends before a connection is tried (no server is reachable and
// autostart is off, so a row that got further would fail otherwise).
TEST(LocalChecks, RefusedBeforeConnecting) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // new and window new
      {{"new", "a", "b"}, "command arguments must follow --"},
      {{"new", "a", "b", "--", "x"}, "accepts at most 1 arg before --, received 2"},
      {{"new", std::string(129, 'x')}, "label must be at most 128 characters"},
      {{"new", "--window", std::string(129, 'x')}, "invalid window label: label must be at most 128 characters"},
      {{"new", "--shell", "bash"}, "--shell requires a command after --"},
      {{"new", "--env", "=x", "--", "make"}, "--env: environment variable \"=x\" has no name"},
      {{"window", "new", "a", "b"}, "command arguments must follow --"},
      // kill, rename, session move
      {{"session", "move", "--index", "0"}, "--index must be a positive integer"},
      // window move, rename, close, ls, inspect
      {{"window", "move", "--index", "2", "--focus"},
       "--focus needs --to: a move within a session keeps its active window"},
      {{"window", "move", "--index", "-1"}, "--index must be a positive integer"},
      {{"window", "ls", "--all", "--json"}, "jov window ls --json requires one session. Pass -s SESSION"},
      // run and split
      {{"run"}, "command is required after --"},
      {{"run", "--"}, "command is required after --"},
      {{"run", "htop"}, "command arguments must follow --"},
      {{"run", "htop", "--", "x"}, "command arguments must follow --"},
      {{"run", "--", ""}, "command must not be empty"},
      {{"run", "-b", "logs", "--", "make"}, "--block requires --split"},
      {{"run", "-w", "2", "--", "make"}, "--window requires --split"},
      {{"run", "--ratio", "50", "--", "make"}, "--ratio requires --split"},
      {{"run", "--split", "below", "--ratio", "0", "--", "make"}, "ratio must be between 1 and 99"},
      {{"split", "--split", ""}, "--split direction must not be empty"},
      {{"split", "--split", "Right"}, "invalid split direction \"Right\" (want right, left, above, or below)"},
      {{"split", "--ratio", "100"}, "ratio must be between 1 and 99"},
      {{"split", "--shell=none", "--interactive", "--", "/opt/tool/bin/x"},
       "--interactive requires a command run through a shell"},
      {{"split", "--label", std::string(129, 'x')}, "label must be at most 128 characters"},
      // focus, zoom, move, swap
      {{"focus"}, "direction or target is required"},
      {{"focus", "a", "b"}, "accepts 1 arg, received 2"},
      {{"focus", "left", "-w", "2"}, "--window cannot be used with directions, next, or prev"},
      {{"focus", "next", "-w", "2"}, "--window cannot be used with directions, next, or prev"},
      {{"focus", "logs", "--wrap"}, "--wrap can only be used with directions, next, or prev"},
      {{"window", "focus", "--wrap"}, "--wrap can only be used with next or prev"},
      {{"window", "focus", "logs", "--wrap"}, "--wrap can only be used with next or prev"},
      {{"zoom", "logs", "-b", "editor"}, "BLOCK and --block cannot be used together"},
      {{"move", "logs", "sideways", "editor"},
       "second-to-last argument must be a direction word: invalid split direction \"sideways\" (want right, left, "
       "above, or below)"},
      {{"move", "right"}, "requires DIRECTION and ANCHOR, with an optional BLOCK"},
      {{"move", "a", "b", "right", "c"}, "requires DIRECTION and ANCHOR, with an optional BLOCK"},
      {{"move", "right", "editor", "--ratio", "100"}, "ratio must be between 1 and 99"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    TestRun r = RunJov(c.args, {{"JOV_AUTOSTART", "false"}, {"JOV_SERVER", "unix:///nonexistent/jov.sock"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: " + c.err + "\n")) << r.err;
  }
}

TEST(LocalChecks, ParserGroups) {
  // The parser's own words; only the status is ours.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"zoom", "--on", "--off"},
           {"session", "move"},
           {"session", "move", "--before", "a", "--after", "b"},
           {"window", "move", "--index", "1", "--after", "b"},
           {"window", "move"},
           {"swap", "a"},
       }) {
    TestRun r = RunJov(args, {{"JOV_AUTOSTART", "false"}});
    EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
  }
}

TEST(LongHelps, Golden) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> pages = {
      {"help_new.txt", {"new", "--help"}},          {"help_run.txt", {"run", "--help"}},
      {"help_split.txt", {"split", "--help"}},      {"help_focus.txt", {"focus", "--help"}},
      {"help_zoom.txt", {"zoom", "--help"}},        {"help_move.txt", {"move", "--help"}},
      {"help_swap.txt", {"swap", "--help"}},        {"help_kill.txt", {"kill", "--help"}},
      {"help_session.txt", {"session", "--help"}},  {"help_session_move.txt", {"session", "move", "--help"}},
      {"help_window.txt", {"window", "--help"}},    {"help_window_new.txt", {"window", "new", "--help"}},
      {"help_window_move.txt", {"window", "move", "--help"}},
      {"help_window_focus.txt", {"window", "focus", "--help"}},
      {"help_window_ls.txt", {"window", "ls", "--help"}},
  };
  for (const auto& [file, args] : pages) {
    SCOPED_TRACE(file);
    TestRun r = RunJov(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, layoutTestGolden(file, r.out));
  }
  // The block group passes its own invocation to the same texts.
  const std::string block = zoomLongHelp("jov block zoom") + "\n--\n" + moveLongHelp("jov block move") + "\n--\n" +
                            swapLongHelp("jov block swap") + "\n--\n" + blockFocusLongHelp() + "\n";
  EXPECT_EQ(block, layoutTestGolden("help_block_layout.txt", block));
}

}  // namespace
}  // namespace internal::cli
