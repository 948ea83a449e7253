// run and split through the harness, and run --wait against a server that
// sends the terminal's events.
#include <gtest/gtest.h>

#include <thread>

#include "base/sync/context.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/cli/session_testfake.h"
#include "internal/cli/test_world.h"

namespace internal::cli {
namespace {


std::string runSess(int n) { return sessionTestID("session", n); }
std::string runBlock(int n) { return sessionTestID("block", n); }
std::string runResolved(std::string_view kind, std::string_view query, int s, int b = 0) {
  std::string t = fmt::format(R"({{"kind":"{}","session_id":"{}")", kind, runSess(s));
  if (b != 0) t += fmt::format(R"(,"window_id":"{}","block_id":"{}")", sessionTestID("window", 1), runBlock(b));
  return fmt::format(R"({{"results":[{{"query":"{}","status":"resolved","target":{},"label":""}}}}]}})", query, t);
}
std::string runAttach() { return fmt::format(R"({{"view":{{"session_id":"{}"}}}})", runSess(1)); }
std::string runLayout(std::string_view options, std::string_view label = "") {
  std::string l = label.empty() ? "" : fmt::format(R"(,"label":"{}")", label);
  return fmt::format(R"("layout":{{"block":{{"flavor":"com.brindlewharf.terminal.shell","options":{}{}}}}})", options, l);
}
std::string runSplitArgs(std::string_view side, std::string_view direction, std::string_view ratio,
                         std::string_view options, bool focus = true) {
  return fmt::format(R"({{"session_id":"{}","anchor_id":"{}","direction":"{}","side":"{}","ratio":{},{}{}}})",
                     runSess(1), runBlock(2), direction, side, ratio, runLayout(options), focus ? R"(,"focus":true)" : "");
}

TEST(RunSplit, Table) {
  const std::string splitReply = fmt::format(R"({{"block_ids":["{}"],"revision":4}})", runBlock(7));
  const std::string windowReply =
      fmt::format(R"({{"window_id":"{}","block_ids":["{}"]}})", sessionTestID("window", 3), runBlock(7));
  auto splitRow = [&](std::string name, std::vector<std::string> args, std::string sent) {
    return clitest::Row{.name = std::move(name),
               .args = std::move(args),
               .replies = {{"target.resolve", runResolved("block", "", 1, 2)},
                           {"server.status", "{}"},
                           {"session.attach", runAttach()},
                           {"session.new_split", splitReply}},
               .requests = {{{"target.resolve", R"({"kinds":["block"],"queries":[""]})"},
                             {"server.status", ""},
                             {"session.attach", fmt::format(R"({{"session_id":"{}"}})", runSess(1))},
                             {"session.new_split", std::move(sent)}}},
               .out = runBlock(7) + "\n"};
  };
  std::vector<clitest::Row> rows = {
      splitRow("split: a shell to the right of the focused block", {"split"},
               runSplitArgs("after", "horizontal", "0.5", "{}")),
      splitRow("split left at 30 percent", {"split", "--split=left", "--ratio", "30"},
               runSplitArgs("before", "horizontal", "0.3", "{}")),
      splitRow("split below at 30 percent", {"split", "--split=below", "--ratio", "30"},
               runSplitArgs("after", "vertical", "0.7", "{}")),
      splitRow("split --focus=false leaves focus out", {"split", "--focus=false"},
               runSplitArgs("after", "horizontal", "0.5", "{}", false)),
      splitRow("keep-open, env with a missing bare name, shell none",
               {"split", "--keep-open", "--env", "NOPE", "--env", "A=1", "--shell=none", "--", "/opt/tool/bin/x"},
               runSplitArgs("after", "horizontal", "0.5",
                            R"({"shell":"none","command":["/opt/tool/bin/x"],"login":false,"env":{"A":"1","NOPE":null},"exit":{"on_completion":false}})")),
      {.name = "split -b with a scope and a label",
       .args = {"split", "-b", "logs", "-s", "work", "-w", "2", "--label", "tests"},
       .replies = {{"target.resolve", runResolved("block", "logs", 1, 2)},
                   {"server.status", "{}"},
                   {"session.attach", runAttach()},
                   {"session.new_split", splitReply}},
       .requests = {{{"target.resolve",
                      R"({"kinds":["block"],"queries":["logs"],"scope":{"session":"work","window":"2"}})"},
                     {"server.status", ""},
                     {"session.attach", fmt::format(R"({{"session_id":"{}"}})", runSess(1))},
                     {"session.new_split",
                      fmt::format(R"({{"session_id":"{}","anchor_id":"{}","direction":"horizontal","side":"after","ratio":0.5,{},"focus":true}})",
                                  runSess(1), runBlock(2), runLayout("{}", "tests"))}}},
       .out = runBlock(7) + "\n"},
      {.name = "run: a new window, focus always sent; local server sends directory and PATH",
       .args = {"run", "--focus=false", "--", "make"},
       .env = {{"PATH", "/bin"}},
       .replies = {{"target.resolve", runResolved("session", "", 1)},
                   {"server.status", R"({"host_id":"host-1"})"},
                   {"session.attach", runAttach()},
                   {"session.new_window", windowReply}},
       .requests = {{{"target.resolve", R"({"kinds":["session"],"queries":[""]})"},
                     {"server.status", ""},
                     {"session.attach", fmt::format(R"({{"session_id":"{}"}})", runSess(1))},
                     {"session.new_window",
                      fmt::format(R"({{"session_id":"{}",{},"focus":false}})", runSess(1),
                                  runLayout(R"({"command":["make"],"cwd":"/home/me/src","path_prepend":["/bin"]})"))}}},
       .out = runBlock(7) + "\n"},
      {.name = "run --json prints the whole reply",
       .args = {"run", "--json", "--", "make"},
       .replies = {{"target.resolve", runResolved("session", "", 1)},
                   {"server.status", "{}"},
                   {"session.attach", runAttach()},
                   {"session.new_window", windowReply}},
       .out = "{\n  \"window_id\": \"" + sessionTestID("window", 3) + "\",\n  \"block_ids\": [\n    \"" + runBlock(7) +
              "\"\n  ]\n}\n"},
      {.name = "a reply without the created block",
       .args = {"run", "--", "make"},
       .replies = {{"target.resolve", runResolved("session", "", 1)},
                   {"server.status", "{}"},
                   {"session.attach", runAttach()},
                   {"session.new_window", R"({"block_ids":[]})"}},
       .err = "Error: server reply did not name the created block\n",
       .status = 1},
  };
  clitest::Fake fake;
  for (const clitest::Row& row : rows) {
    fake.SetReplies(row.replies);
    fake.Reset();
    clitest::Expect(&fake, row, [](App& app) {
      app.hostIDFunc = []() -> base::Result<std::string> { return std::string("host-1"); };
      app.getwdFunc = []() -> base::Result<std::string> { return std::string("/home/me/src"); };
    });
    EXPECT_EQ(sessionTestCloseOf(fake), 1000) << row.name;
  }
}

std::string runChildExited(int seq, int64_t code) {
  return fmt::format(
      R"({{"type":"event","seq":{},"payload":{{"type":"session_event","payload":{{"session_id":"{}","event":{{"type":"block_event","payload":{{"block_id":"{}","creator_name":"com.brindlewharf.terminal","name":"child_exited","payload":{{"exit_code":{}}}}}}}}}}}}})",
      seq, runSess(1), runBlock(7), code);
}

TEST(RunSplit, Wait) {
  const std::string closed = fmt::format(
      R"({{"type":"event","seq":1,"payload":{{"type":"session_event","payload":{{"session_id":"{}","event":{{"type":"block_closed","payload":{{"block_id":"{}"}}}}}}}}}})",
      runSess(1), runBlock(7));
  const std::string destroyed = fmt::format(
      R"({{"type":"event","seq":1,"payload":{{"type":"session_destroyed","payload":{{"session_id":"{}"}}}}}})", runSess(1));
  struct {
    std::string name;
    std::vector<std::string> events;
    int status;
    std::string err;
  } cases[] = {
      {"child exits 3", {runChildExited(1, 3)}, 3, "Error: child exited with status 3\n"},
      {"child exits 300", {runChildExited(1, 300)}, 44, "Error: child exited with status 44\n"},
      {"child exits 0", {runChildExited(1, 0)}, 0, ""},
      {"child exits 2: no usage hint", {runChildExited(1, 2)}, 2, "Error: child exited with status 2\n"},
      {"child without a code", {runChildExited(1, -1)}, 1, "Error: child exited with status 1\n"},
      {"block closed", {closed}, 1, "Error: block \u2026000007 closed\n"},
      {"session destroyed", {destroyed}, 1, "Error: session \u2026000001 destroyed\n"},
      {"server gone", {"drop"}, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sequenceFake fake({{"target.resolve", {runResolved("session", "", 1)}},
                       {"server.status", {"{}"}},
                       {"session.attach", {runAttach()}},
                       {"session.new_window", {fmt::format(R"({{"block_ids":["{}"]}})", runBlock(7))}}},
                      {{"session.new_window", c.events}});
    clitest::Result r =
        clitest::Run(nullptr, clitest::Row{.args = {"run", "--wait", "--", "sh", "-c", "exit 3"},
                                  .env = {{"JOV_SERVER", fake.SocketPath()}}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, runBlock(7) + "\n");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else if (c.status == 4) {
      EXPECT_TRUE(r.err.starts_with("Error: server went away: ")) << r.err;
    }
  }
}

TEST(RunSplit, WaitInterrupted) {
  sequenceFake fake({{"target.resolve", {runResolved("session", "", 1)}},
                     {"server.status", {"{}"}},
                     {"session.attach", {runAttach()}},
                     {"session.new_window", {fmt::format(R"({{"block_ids":["{}"]}})", runBlock(7))}}});
  App app;
  base::BufferWriter out, err;
  app.Stdout = &out;
  app.Stderr = &err;
  auto world = std::make_shared<FakeWorld>();
  world->env = {{"JOV_SERVER", fake.SocketPath()}, {"JOV_AUTOSTART", "false"}};
  app.World = world;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread interrupt([&, cancel = cancel] {
    // Interrupt once the creation request was answered.
    for (int i = 0; i < 500; ++i) {
      bool created = false;
      for (const clitest::Call& c : fake.Calls()) created |= c.method == "session.new_window";
      if (created) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  base::Error e = app.Run(ctx, "jov", {"run", "--wait", "--", "sleep", "100"});
  interrupt.join();
  app.RenderError(e);
  EXPECT_EQ(ExitStatus(e), 130);
  EXPECT_EQ(out.str(), runBlock(7) + "\n");
  EXPECT_EQ(err.str(), "Error: interrupted\n");
}

}  // namespace
}  // namespace internal::cli
