// init.lua through the built program: `jov server run --config` loads it,
// a client sees its key map and declared host and sends a key its Lua
// function takes, and reloads of a broken and of an endless file keep the
// last good load answering while the server goes on serving.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/jov/control_test_util.h"
#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace apiclient = ::sdk::apiclient;

using jovproc::call;
using jovproc::member;
using jovproc::slurp;

// Line 2 binds ctrl+t, as the key map's source says.
constexpr std::string_view kGood = R"(-- a person's configuration
jov.bind('ctrl+t', function(ctx) jov.session.new_window{session_id = ctx.session_id, layout = {block = {flavor = 'com.brindlewharf.terminal.shell', options = {shell = '/bin/sh'}}}} return true end)
jov.action{name = 'greet', title = 'Greet', run = function() return 'hello' end}
jov.host{label = 'Studio', endpoint = 'ssh://studio.example'}
jov.set('resume.defaults', false)
jov.action{name = 'outer', title = 'Outer', run = function() local v, err = jov.call('client.action', {action = 'greet'}) return tostring(err) end}
)";

class ConfigProcess : public jovproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    config_ = dir_ + "/conf/init.lua";
    std::filesystem::create_directories(dir_ + "/conf");
  }
  void writeConfig(std::string_view text) {
    std::ofstream(config_ + ".tmp") << text;
    std::filesystem::rename(config_ + ".tmp", config_);
  }
  void startServer() { ProcessTest::startServer({"--config", config_}); }
  std::shared_ptr<apiclient::ControlClient> control() { return jovproc::control(sock_); }
  // The windows `jov window ls` prints for the session.
  size_t windows(const std::string& session) {
    auto r = jov({"window", "ls", "-s", session, "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    return lines;
  }
  bool sendCtrlT(apiclient::ControlClient& c, const std::string& session) {
    const std::string out = call(
        c, "client.key",
        R"({"session_id":")" + session +
            R"(","key":{"key":"key_t","mods":"ctrl","consumed_mods":"","text":"","unshifted_codepoint":116,"composing":false,"action":"press"}})");
    return out.find("\"handled\":true") != std::string::npos;
  }

  std::string config_;
};

TEST_F(ConfigProcess, InitLuaBindsKeysDeclaresHostsAndSurvivesBadReloads) {
  writeConfig(kGood);
  startServer();
  auto client = control();
  ASSERT_TRUE(client);

  const std::string keymap = call(*client, "client.keymap", "{}");
  EXPECT_NE(keymap.find(R"("source":"init.lua:2")"), std::string::npos) << keymap;
  EXPECT_NE(keymap.find(R"("ctrl+t")"), std::string::npos) << keymap;

  const std::string hosts = call(*client, "hosts.list", "{}");
  EXPECT_NE(hosts.find(R"("label":"Studio")"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find(R"("source":"init.lua:4")"), std::string::npos) << hosts;
  const std::string hostID = member(hosts, "id");
  ASSERT_EQ(hostID.size(), 5u + 36u) << hosts;
  EXPECT_TRUE(hostID.starts_with("host:"));
  EXPECT_EQ(hostID[5 + 14], '5') << hostID;  // a version-5 UUID

  // Actions run; one whose body asks the server for this file's own action
  // is refused at once instead of waiting behind itself.
  EXPECT_NE(call(*client, "client.action", R"({"action":"greet"})").find("hello"), std::string::npos);
  const auto outerStart = std::chrono::steady_clock::now();
  const std::string outer = call(*client, "client.action", R"({"action":"outer"})");
  EXPECT_NE(outer.find("cannot call back into its own script"), std::string::npos) << outer;
  EXPECT_LT(std::chrono::steady_clock::now() - outerStart, 20s);

  const std::string session = member(
      call(*client, "session.create",
           R"({"initial_windows":[{"layout":{"block":{"flavor":"com.brindlewharf.terminal.shell","options":{"shell":"/bin/sh"}}}}]})"),
      "session_id");
  ASSERT_FALSE(session.empty());
  call(*client, "session.attach", R"({"session_id":")" + session + R"("})");
  const size_t before = windows(session);
  ASSERT_TRUE(sendCtrlT(*client, session));
  EXPECT_EQ(before, 1u);
  EXPECT_EQ(windows(session), 2u);

  // A syntax error: the next generation with the error, and the last good
  // load's function still takes the key.
  writeConfig(std::string(kGood) + "local x = = 1\n");
  const std::string broken = call(*client, "server.config_reload", "{}");
  EXPECT_NE(broken.find(R"("generation":2)"), std::string::npos) << broken;
  EXPECT_NE(broken.find("init.lua:7"), std::string::npos) << broken;
  EXPECT_NE(broken.find(R"("severity":"error")"), std::string::npos) << broken;
  ASSERT_TRUE(sendCtrlT(*client, session));
  EXPECT_EQ(windows(session), before + 2);

  // An endless file: the reload answers once the load's 5 s limit passes,
  // and the server answers others meanwhile.
  writeConfig("while true do end\n");
  const auto start = std::chrono::steady_clock::now();
  auto reload = std::async(std::launch::async, [&] {
    auto c = control();
    return c ? call(*c, "server.config_reload", "{}") : std::string();
  });
  std::this_thread::sleep_for(500ms);
  auto ls = jov({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  // Only a listing that came back well inside the limit shows that the
  // server answered while the load ran; a loaded machine may be slower.
  if (std::chrono::steady_clock::now() - start < 4s) {
    EXPECT_EQ(reload.wait_for(0s), std::future_status::timeout) << "the reload answered before the load's limit";
  }
  ASSERT_EQ(reload.wait_for(120s), std::future_status::ready);
  const std::string endless = reload.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  EXPECT_NE(endless.find(R"("generation":3)"), std::string::npos) << endless;
  EXPECT_NE(endless.find("init.lua did not finish loading within 5s; the last good configuration stays in force"),
            std::string::npos)
      << endless;
  EXPECT_NE(endless.find(R"("state":"failed","kept_last_good":true)"), std::string::npos) << endless;
  EXPECT_NE(endless.find(R"("severity":"error")"), std::string::npos) << endless;
  ASSERT_TRUE(sendCtrlT(*client, session));
  EXPECT_EQ(windows(session), before + 3);
}

}  // namespace
