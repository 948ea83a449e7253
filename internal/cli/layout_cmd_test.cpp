// focus, zoom, move and swap through the harness.
#include <gtest/gtest.h>

#include "internal/cli/clitest/clitest.h"
#include "internal/cli/session_testfake.h"

namespace internal::cli {
namespace {

std::string layS(int n) { return sessionTestID("session", n); }
std::string layB(int n) { return sessionTestID("block", n); }
std::string layW(int n) { return sessionTestID("window", n); }
// One result: kind, query, session, window (0: none), block (0: none).
std::string layResult(std::string_view kind, std::string_view query, int s, int w, int b) {
  std::string t = fmt::format(R"({{"kind":"{}","session_id":"{}")", kind, layS(s));
  if (w != 0) t += fmt::format(R"(,"window_id":"{}")", layW(w));
  if (b != 0) t += fmt::format(R"(,"block_id":"{}")", layB(b));
  return fmt::format(R"({{"query":"{}","status":"resolved","target":{},"label":""}})", query, t + "}");
}
std::string layResults(std::vector<std::string> rs) {
  std::string out = R"({"results":[)";
  for (size_t i = 0; i < rs.size(); ++i) out += (i ? "," : "") + rs[i];
  return out + "]}";
}
std::string layOnly(int s) { return fmt::format(R"({{"session_id":"{}"}})", layS(s)); }
// The resolution of focus and zoom, which attach to the target's session
// and read nothing of it, asks the server to attach; move's and swap's not.
std::string layAttaching(std::string_view method, std::string req) {
  if (method == "session.move_block" || method == "session.swap_blocks") return req;
  req.pop_back();
  return req + R"(,"attach":true})";
}

TEST(LayoutCommands, Table) {
  const std::string attach = fmt::format(R"({{"view":{{"session_id":"{}"}}}})", layS(1));
  auto row = [&](std::string name, std::vector<std::string> args, std::string resolve, std::string resolveReq,
                 std::string method, std::string sent) {
    return clitest::Row{.name = std::move(name),
                        .args = std::move(args),
                        .replies = {{"target.resolve", std::move(resolve)},
                                    {"session.attach", attach},
                                    {method, method == "session.zoom_block" ? R"({"zoomed":true})"
                                             : method == "session.move_block" ? R"({"created_split_id":null})"
                                                                              : "{}"}},
                        .requests = {{{"target.resolve", layAttaching(method, std::move(resolveReq))},
                                      {"session.attach", layOnly(1)},
                                      {method, std::move(sent)}}}};
  };
  const std::string session = layResults({layResult("session", "", 1, 0, 0)});
  const std::string sessionReq = R"({"kinds":["session"],"queries":[""]})";
  std::vector<clitest::Row> rows = {
      row("focus left", {"focus", "left"}, session, sessionReq, "session.focus_direction",
          fmt::format(R"({{"session_id":"{}","direction":"left"}})", layS(1))),
      row("focus left --wrap -s work", {"focus", "left", "--wrap", "-s", "work"}, session,
          R"({"kinds":["session"],"queries":["work"]})", "session.focus_direction",
          fmt::format(R"({{"session_id":"{}","direction":"left","wrap":true}})", layS(1))),
      row("focus next --wrap", {"focus", "next", "--wrap"}, session, sessionReq, "session.focus_next_pane",
          fmt::format(R"({{"session_id":"{}","wrap":true}})", layS(1))),
      row("focus prev", {"focus", "prev"}, session, sessionReq, "session.focus_previous_pane", layOnly(1)),
      row("focus 2: a block or a window, here a window", {"focus", "2"},
          layResults({layResult("window", "2", 1, 2, 0)}), R"({"kinds":["block","window"],"queries":["2"]})",
          "session.focus_window", fmt::format(R"({{"session_id":"{}","window_id":"{}"}})", layS(1), layW(2))),
      row("focus Left is a target", {"focus", "Left"}, layResults({layResult("block", "Left", 1, 2, 3)}),
          R"({"kinds":["block","window"],"queries":["Left"]})", "session.focus_block",
          fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", layS(1), layB(3))),
      row("focus -w 2 logs: blocks only, inside window 2", {"focus", "-w", "2", "logs"},
          layResults({layResult("block", "logs", 1, 2, 3)}),
          R"({"kinds":["block"],"queries":["logs"],"scope":{"window":"2"}})", "session.focus_block",
          fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", layS(1), layB(3))),
      row("window focus next --wrap", {"window", "focus", "next", "--wrap"}, session, sessionReq,
          "session.focus_next_window", fmt::format(R"({{"session_id":"{}","wrap":true}})", layS(1))),
      row("window focus prev", {"window", "focus", "prev"}, session, sessionReq, "session.focus_previous_window",
          layOnly(1)),
      row("window focus: the default window", {"window", "focus"}, layResults({layResult("window", "", 1, 2, 0)}),
          R"({"kinds":["window"],"queries":[""]})", "session.focus_window",
          fmt::format(R"({{"session_id":"{}","window_id":"{}"}})", layS(1), layW(2))),
      row("zoom toggles: no zoom member", {"zoom"}, layResults({layResult("block", "", 1, 2, 3)}),
          R"({"kinds":["block"],"queries":[""]})", "session.zoom_block",
          fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", layS(1), layB(3))),
      row("zoom -b with an empty value asks for the default", {"zoom", "-b", ""},
          layResults({layResult("block", "", 1, 2, 3)}), R"({"kinds":["block"],"queries":[""]})",
          "session.zoom_block", fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", layS(1), layB(3))),
      row("zoom --off", {"zoom", "--off"}, layResults({layResult("block", "", 1, 2, 3)}),
          R"({"kinds":["block"],"queries":[""]})", "session.zoom_block",
          fmt::format(R"({{"session_id":"{}","block_id":"{}","zoom":false}})", layS(1), layB(3))),
      row("zoom -b editor --on", {"zoom", "-b", "editor", "--on"}, layResults({layResult("block", "editor", 1, 2, 3)}),
          R"({"kinds":["block"],"queries":["editor"]})", "session.zoom_block",
          fmt::format(R"({{"session_id":"{}","block_id":"{}","zoom":true}})", layS(1), layB(3))),
      row("move right editor moves the default block", {"move", "right", "editor"},
          layResults({layResult("block", "", 1, 2, 3), layResult("block", "editor", 1, 2, 4)}),
          R"({"kinds":["block"],"queries":["","editor"]})", "session.move_block",
          fmt::format(R"({{"session_id":"{}","block_id":"{}","anchor_block_id":"{}","direction":"horizontal","side":"after","ratio":0.5}})",
                      layS(1), layB(3), layB(4))),
      row("move logs below editor --ratio 30", {"move", "logs", "below", "editor", "--ratio", "30"},
          layResults({layResult("block", "logs", 1, 2, 3), layResult("block", "editor", 1, 5, 4)}),
          R"({"kinds":["block"],"queries":["logs","editor"]})", "session.move_block",
          fmt::format(R"({{"session_id":"{}","block_id":"{}","anchor_block_id":"{}","direction":"vertical","side":"after","ratio":0.7}})",
                      layS(1), layB(3), layB(4))),
      row("move left at 30 percent", {"move", "logs", "left", "editor", "--ratio", "30"},
          layResults({layResult("block", "logs", 1, 2, 3), layResult("block", "editor", 1, 5, 4)}),
          R"({"kinds":["block"],"queries":["logs","editor"]})", "session.move_block",
          fmt::format(R"({{"session_id":"{}","block_id":"{}","anchor_block_id":"{}","direction":"horizontal","side":"before","ratio":0.3}})",
                      layS(1), layB(3), layB(4))),
      row("swap a b", {"swap", "a", "b"},
          layResults({layResult("block", "a", 1, 2, 3), layResult("block", "b", 1, 5, 3)}),
          R"({"kinds":["block"],"queries":["a","b"]})", "session.swap_blocks",
          fmt::format(R"({{"session_id":"{}","block_id":"{}","other_block_id":"{}"}})", layS(1), layB(3), layB(3))),
      {.name = "focus: a kind that is neither block nor window",
       .args = {"focus", "work"},
       .replies = {{"target.resolve", layResults({layResult("session", "work", 1, 0, 0)})}, {"session.attach", attach}},
       .err = "Error: unsupported focus target kind \"session\"\n",
       .status = 1},
      {.name = "move x right x: one block",
       .args = {"move", "x", "right", "x"},
       .replies = {{"target.resolve", layResults({layResult("block", "x", 1, 2, 3), layResult("block", "x", 1, 2, 3)})}},
       .requests = {{{"target.resolve", R"({"kinds":["block"],"queries":["x","x"]})"}}},
       .err = "Error: block and anchor are the same block\n\nUsage:\n  jov move [BLOCK] DIRECTION ANCHOR [flags]\n\nRun \"jov move --help\" for more information.\n",
       .status = 2},
      {.name = "move: a detached block is not found",
       .args = {"move", "logs", "right", "editor"},
       .replies = {{"target.resolve", layResults({layResult("block", "logs", 1, 0, 3), layResult("block", "editor", 1, 2, 4)})}},
       .requests = {{{"target.resolve", R"({"kinds":["block"],"queries":["logs","editor"]})"}}},
       .err = "Error: block target \"logs\" not found\n",
       .status = 3},
      {.name = "move: a detached default block",
       .args = {"move", "right", "editor"},
       .replies = {{"target.resolve", layResults({layResult("block", "", 1, 0, 3), layResult("block", "editor", 1, 2, 4)})}},
       .err = "Error: block target default not found\n",
       .status = 3},
      {.name = "move: blocks of two sessions",
       .args = {"move", "a", "left", "b"},
       .replies = {{"target.resolve", layResults({layResult("block", "a", 1, 2, 3), layResult("block", "b", 2, 5, 4)})}},
       .err = "Error: blocks are in different sessions\n",
       .status = 1},
      {.name = "swap: blocks of two sessions",
       .args = {"swap", "a", "b"},
       .replies = {{"target.resolve", layResults({layResult("block", "a", 1, 2, 3), layResult("block", "b", 2, 5, 4)})}},
       .requests = {{{"target.resolve", R"({"kinds":["block"],"queries":["a","b"]})"}}},
       .err = "Error: blocks are in different sessions\n",
       .status = 1},
  };
  clitest::Fake fake;
  for (const clitest::Row& r : rows) {
    fake.SetReplies(r.replies);
    fake.Reset();
    clitest::Expect(&fake, r);
    EXPECT_EQ(sessionTestCloseOf(fake), 1000) << r.name;
  }
}

}  // namespace
}  // namespace internal::cli
