// A standalone script run against the built `jov server run`: the run talks
// to the server over an API client control connection and follows session
// work through an event stream, while the shell changes that session.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/context.h"
#include "cmd/jov/control_test_util.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/script/exec/exec.h"
#include "sdk/apiclient/eventstream.h"

namespace {

using namespace std::chrono_literals;
namespace apiclient = ::sdk::apiclient;
namespace apitypes = ::sdk::apitypes;
namespace exec = ::internal::script::exec;

class ScriptRunProcess : public jovproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    startServer({}, {"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"});
  }
  std::shared_ptr<apiclient::ControlClient> control() { return jovproc::control(sock_); }
  // A new session named work, by its ID.
  apitypes::SessionID newWork() {
    run r = jov({"new", "work"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto id = apitypes::ParseSessionID(r.out.substr(0, r.out.find('\n')));
    EXPECT_TRUE(id.has_value()) << r.out;
    return id ? *id : apitypes::SessionID{};
  }
  // A run of source that works in session work and follows it.
  exec::Script watching(std::string source, apitypes::SessionID work, std::shared_ptr<apiclient::ControlClient> c) {
    exec::Script s;
    s.Name = "watch.lua";
    s.Source = std::move(source);
    s.Session = work;
    s.Server = c;
    s.OpenEvents = [c, work](const base::Context& ctx) -> base::Result<std::shared_ptr<exec::EventSource>> {
      auto es = apiclient::OpenEventStream(ctx, c, {.Sessions = {work}});
      if (!es) return base::Unexpected(es.error());
      return exec::StreamSource(std::move(*es));
    };
    return s;
  }
};

TEST_F(ScriptRunProcess, AHandlerStopsTheRunWithItsCode) {
  const apitypes::SessionID work = newWork();
  ASSERT_FALSE(work.IsZero());
  auto c = control();
  ASSERT_TRUE(c);
  exec::Script s = watching(
      "assert(jov.session_id == '" + work.String() + "')\n"
      "jov.on('window_created', function(ctx, ev) jov.stop(7) end)\n",
      work, c);
  auto run = s.Start(base::Background());
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE((*run)->Diagnostics().empty());
  // Listening before the window is made, as the command line does.
  ASSERT_FALSE((*run)->Listen(base::Background()));

  jovproc::run made = jov({"window", "new", "-s", "work", "logs"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  base::Error err = (*run)->Wait(ctx);
  cancel();
  EXPECT_EQ(err.message(), "script stopped with code 7");
  const auto* exit = base::As<exec::ExitError>(err);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Code, 7);
  EXPECT_FALSE((*run)->Close());
  c->CloseNow();
}

TEST_F(ScriptRunProcess, TheRunEndsWithTheSessionItFollows) {
  const apitypes::SessionID work = newWork();
  ASSERT_FALSE(work.IsZero());
  auto c = control();
  ASSERT_TRUE(c);
  exec::Script s = watching("jov.on('window_created', function() jov.log('window') end)\n", work, c);
  auto run = s.Start(base::Background());
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_FALSE((*run)->Listen(base::Background()));

  jovproc::run killed = jov({"kill", "work"});
  ASSERT_EQ(killed.status, 0) << killed.err;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  base::Error err = (*run)->Wait(ctx);
  cancel();
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE((*run)->Close());
  c->CloseNow();
}

}  // namespace
