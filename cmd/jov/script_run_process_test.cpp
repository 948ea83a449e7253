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

#include "base/fs/removetree.h"
#include "base/sync/context.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/script/exec/exec.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/eventstream.h"
#include "sdk/apiclient/http.h"

namespace {

using namespace std::chrono_literals;
namespace apiclient = ::sdk::apiclient;
namespace apitypes = ::sdk::apitypes;
namespace exec = ::internal::script::exec;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct jovRun {
  int status = -1;
  std::string out, err;
};

class ScriptRunProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovscriptrun.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    sock_ = dir_ + "/server.sock";
    server_ = std::make_unique<jovproc::fileChild>();
    server_->start({JOV_BINARY, "server", "run", "--listen", sock_}, env(), dir_ + "/server");
    for (int i = 0; i < 600; ++i) {
      if (jov({"ls", "-q"}).status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never answered: " << slurp(server_->errPath);
  }
  void TearDown() override {
    if (server_ && server_->pid > 0) {
      ::kill(server_->pid, SIGTERM);
      server_->wait(30s);
    }
    server_.reset();
    (void)base::RemoveTree(dir_);
  }
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + dir_,
            "SHELL=/bin/sh",
            "JOV_RUNTIME_DIR=" + dir_ + "/run",
            "XDG_RUNTIME_DIR=" + dir_,
            "XDG_STATE_HOME=" + dir_ + "/state",
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "ASAN_OPTIONS=detect_leaks=0",
            "JOV_SERVER=" + sock_,
            "JOV_AUTOSTART=false"};
  }
  jovRun jov(std::vector<std::string> args) {
    jovproc::fileChild c;
    args.insert(args.begin(), JOV_BINARY);
    c.start(args, env(), dir_ + "/cmd" + std::to_string(++runs_));
    jovRun r;
    r.status = c.wait(60s);
    r.out = slurp(c.outPath);
    r.err = slurp(c.errPath);
    return r;
  }
  std::shared_ptr<apiclient::ControlClient> control() {
    apiclient::Config cfg;
    cfg.HTTPClient = apiclient::UnixSocketHTTPClient(sock_);
    auto client = apiclient::NewConfig(cfg);
    EXPECT_TRUE(client.has_value());
    if (!client) return nullptr;
    auto c = client->Control({});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }
  // A new session named work, by its ID.
  apitypes::SessionID newWork() {
    jovRun r = jov({"new", "work"});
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

  std::string dir_, sock_;
  int runs_ = 0;
  std::unique_ptr<jovproc::fileChild> server_;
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

  jovRun made = jov({"window", "new", "-s", "work", "logs"});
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

  jovRun killed = jov({"kill", "work"});
  ASSERT_EQ(killed.status, 0) << killed.err;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  base::Error err = (*run)->Wait(ctx);
  cancel();
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE((*run)->Close());
  c->CloseNow();
}

}  // namespace
