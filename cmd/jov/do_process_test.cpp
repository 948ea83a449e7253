// jov do through the built program against `jov server run --config`: a
// configuration-file action typed by its schema, a block method routed by
// its creator's name, a block action, the client kind with no app there,
// the errors a person sees, and an action that waits for a command.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/jov/control_test_util.h"
#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInit = R"(jov.action{name = 'greet', title = 'Greet', args = {who = 'string', n = 'integer'},
  run = function(ctx, args) return {hello = args.who, n = args.n, session = ctx.session_id ~= nil} end}
jov.action{name = 'quiet', title = 'Quiet', run = function() end}
jov.action{name = 'queue', title = 'Queue', run = function() jov.client.queue('pane.split', {direction = 'right'}) return 1 end}
jov.action{name = 'branch', title = 'Branch', run = function()
  local id, reason = jov.ui.pick{title = 'Branch', items = {{id = 'main', title = 'Main'}, {id = 'dev', title = 'Dev'}}}
  return {id = id, reason = reason}
end}
jov.action{name = 'exec', title = 'Exec', run = function()
  local r, err = jov.exec({'sh', '-c', 'sleep 0.2; echo hi; exit 3'})
  if not r then return {err = err} end
  return {stdout = r.stdout, code = r.code}
end}
)";

class DoProcess : public jovproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    config_ = dir_ + "/conf/init.lua";
    std::filesystem::create_directories(dir_ + "/conf");
    std::ofstream(config_) << kInit;
    startServer({"--config", config_});
  }

  // A connection as the desktop app makes it: it is shown the prompts of
  // the configuration file's actions.
  std::shared_ptr<sdk::apiclient::ControlClient> app() {
    sdk::apitypes::ClientInfo info;
    info.Kind = sdk::apitypes::ClientKindApp;
    info.Label = "desk";
    return jovproc::control(sock_, {sdk::apiclient::WithClientInfo(info)});
  }
  // The call ID of the next prompt shown to c, or empty when none came in
  // time.
  static std::string nextPrompt(sdk::apiclient::ControlClient& c) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    while (true) {
      auto ev = c.ReadEvent(ctx);
      if (!ev) {
        cancel();
        return "";
      }
      const std::string& text = ev->Payload.text;
      if (text.find("\"client_prompt_requested\"") == std::string::npos) continue;
      const std::string key = "\"call_id\":\"";
      size_t at = text.find(key);
      if (at == std::string::npos) continue;
      at += key.size();
      cancel();
      return text.substr(at, text.find('"', at) - at);
    }
  }

  std::string config_;
};

TEST_F(DoProcess, EachKind) {
  // A configuration-file action, its words typed by its schema.
  run r = jov({"do", "greet", "who=01", "n=2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"hello\":\"01\",\"n\":2,\"session\":false}\n");
  r = jov({"do", "greet", "size=3"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("Error: no argument named \"size\"; the action takes n, who\n")) << r.err;
  r = jov({"do", "quiet"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = jov({"do", "quiet", "--json"});
  EXPECT_EQ(r.out, "null\n");

  r = jov({"new", "w"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"do", "-s", "w", "greet", "who=x", "n=0", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"hello\": \"x\",\n  \"n\": 0,\n  \"session\": true\n}\n");

  // A block method, routed by its creator's name and typed by its schema.
  r = jov({"do", "-s", "w", "com.brindlewharf.terminal.write", "data=echo marker-$((40+2))\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = jov({"capture", "-s", "w"}).out.find("marker-42") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen);

  // A block action: no words, the method's empty result; words refused.
  r = jov({"do", "-s", "w", "com.brindlewharf.terminal.reset"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  r = jov({"do", "-s", "w", "com.brindlewharf.terminal.reset", "x=1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("Error: com.brindlewharf.terminal.reset takes no arguments\n")) << r.err;

  r = jov({"do", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no action named \"nosuch\". Run \"jov actions\" to list them.\n");

  // The client kind with no app connected.
  r = jov({"do", "pane.split", "direction=right"});
  EXPECT_EQ(r.status, 3) << r.err;

  // A queued client action with nobody to take it.
  r = jov({"do", "queue"});
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Error: queue ran, but its client action was not delivered: no client is targeted. Use -C.\n");
}

// The errors a dotted name meets, each where its route makes the call that
// fails, though the block's resolution went out with the key map: a
// resolution that fails on the client route is never shown.
TEST_F(DoProcess, ErrorsWhereTheRouteMeetsThem) {
  ASSERT_EQ(jov({"new", "w"}).status, 0);
  struct row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<row> rows = {
      {{"do", "-s", "nosuch", "com.brindlewharf.terminal.reset"},
       3,
       "Error: block target default not found: session scope: session \"nosuch\" not found\n"},
      {{"do", "-s", "w", "-b", "nosuch", "com.brindlewharf.terminal.reset"}, 3, "Error: block target \"nosuch\" not found\n"},
      {{"do", "-s", "w", "com.brindlewharf.terminal.frobnicate"},
       3,
       "Error: block type \"com.brindlewharf.terminal\" has no action or method named \"frobnicate\"\n"},
      {{"do", "-s", "nosuch", "pane.split"}, 3, "Error: client target default not found: no app client is connected\n"},
      {{"do", "-s", "w", "-b", "nosuch", "pane.split"},
       3,
       "Error: client target default not found: no app client is connected\n"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.args[w.args.size() - 1] + " " + w.args[2]);
    run r = jov(w.args);
    EXPECT_EQ(r.status, w.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, w.err);
  }
}

// An action that asks with jov.ui, run with jov do: the app a person has
// open answers it, or cancels; with no app the action learns nobody could
// be asked.
TEST_F(DoProcess, APromptAnsweredByTheApp) {
  run none = jov({"do", "branch"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "{\"reason\":\"no_client\"}\n");

  auto desk = app();
  ASSERT_TRUE(desk);
  struct Case {
    std::string name, result, want;
  } cases[] = {
      {"picked", R"({"ids":["dev"]})", "{\"id\":\"dev\"}\n"},
      {"cancelled", R"({"cancelled":true})", "{\"reason\":\"cancelled\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = std::async(std::launch::async, [this] { return jov({"do", "branch"}); });
    const std::string call = nextPrompt(*desk);
    ASSERT_FALSE(call.empty()) << "the app was never asked";
    auto replied = desk->InvokeRaw({}, "client.reply", R"({"call_id":")" + call + R"(","result":)" + c.result + "}");
    EXPECT_TRUE(replied.has_value()) << (replied ? "" : replied.error().message());
    run r = done.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
  desk->CloseNow();
}

// An action whose body waits for a command it runs with jov.exec: the
// body gives the script's task back while the command runs and gets the
// command's output and exit code when it ends.
TEST_F(DoProcess, AnActionWaitsForItsCommand) {
  run r = jov({"do", "exec"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"code\":3,\"stdout\":\"hi\\n\"}\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
