#include "internal/cli/server_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "base/fs/files.h"
#include "internal/cli/test_world.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/final_save.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/errorcode.h"

namespace internal::cli {
namespace {

namespace lc = ::internal::server::lifecycle;
namespace at = ::sdk::apitypes;

// What one run of the command asked for.
struct stopLedger {
  int stops = 0;
  int idleStops = 0;
  int whileStopped = 0;
  std::vector<std::string> discarded;
  std::string server;
  std::string stateDir;
};

// How the injected calls answer.
struct stopScript {
  base::Error stop;
  base::Error stopIfIdle;
  base::Error whileStopped;
  base::Result<bool> discard = true;
  // The stop call waits until its context ends.
  bool stopHangs = false;
};

TestRun RunStop(const std::vector<std::string>& args, const stopScript& script, stopLedger* ledger) {
  App app;
  base::BufferWriter out, err;
  app.Stdout = &out;
  app.Stderr = &err;
  auto world = std::make_shared<FakeWorld>();
  world->env = {{"XDG_RUNTIME_DIR", "/nonexistent/run"}};
  app.World = world;
  auto calls = std::make_shared<serverStopCalls>();
  auto stopped = [&script, ledger](const base::Context& ctx, const lc::Config& cfg, base::Error answer) {
    ledger->server = cfg.Server;
    ledger->stateDir = cfg.StateDir;
    if (script.stopHangs) {
      while (!ctx.IsDone()) ::usleep(1000);
      return ctx.Err();
    }
    return answer;
  };
  calls->stop = [&, stopped](const base::Context& ctx, const lc::Config& cfg) {
    ++ledger->stops;
    return stopped(ctx, cfg, script.stop);
  };
  calls->stopIfIdle = [&, stopped](const base::Context& ctx, const lc::Config& cfg) {
    ++ledger->idleStops;
    return stopped(ctx, cfg, script.stopIfIdle);
  };
  calls->whileStopped = [&](const base::Context&, const std::function<base::Error()>& action, const lc::Config&) {
    ++ledger->whileStopped;
    if (script.whileStopped) return script.whileStopped;
    return action();
  };
  calls->discard = [&](const std::string& dir) {
    ledger->discarded.push_back(dir);
    return script.discard;
  };
  app.stopCalls = calls;
  const base::Error e = app.Run(base::Background(), "jov", args);
  app.RenderError(e);
  return {ExitStatus(e), out.str(), err.str()};
}

base::Error NotRunning() {
  return base::Join(lc::ErrNotRunning, base::New("dial unix /x/server.sock: connect: no such file or directory"));
}

TEST(ServerStop, StopsDiscardsAndWordsEachFailure) {
  const std::string socket = "/tmp/jov-stop-test/server.sock";
  const std::string stateDir = "/tmp/jov-stop-test/state";
  auto endpoint = lc::ParseEndpoint(socket);
  ASSERT_TRUE(endpoint);
  auto serverDir = lc::ServerStateDir(stateDir, *endpoint);
  ASSERT_TRUE(serverDir) << serverDir.error().message();
  const std::string snapshotDir = base::JoinPath(*serverDir, "snapshot");
  const std::vector<std::string> common = {"-S", socket, "server", "stop", "--state-dir", stateDir};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = common;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::string tooOld = "Error: the server is too old for --if-idle, so it was not stopped\n";
  // As the lifecycle gives it, behind the prefix it adds for JOV_SERVER.
  const base::Error finalSaveFailed = base::Errorf(
      "JOV_SERVER: {}", base::MakeError<lc::FinalSaveError>("writing final snapshot: database or disk is full",
                                                            base::Time()));

  struct row {
    std::string name;
    std::vector<std::string> args;
    stopScript script;
    std::string out;
    std::string err;  // a prefix of standard error
    int status;
    int discards;
  };
  const std::vector<row> rows = {
      {"stopped", with({}), {}, "Jov server stopped.\n", "", 0, 0},
      {"stopped if idle", with({"--if-idle"}), {}, "Jov server stopped.\n", "", 0, 0},
      {"not running", with({}), {.stop = NotRunning()}, "", "Error: jov server is not running", 1, 0},
      {"not running, discarded", with({"--discard"}), {.stop = NotRunning()},
       "No Jov server was running. Deleted its saved sessions.\n", "", 0, 1},
      {"not running, nothing saved", with({"--discard"}), {.stop = NotRunning(), .discard = false},
       "No Jov server was running, and there were no saved sessions in " + snapshotDir + ".\n", "", 0, 1},
      {"stopped, discarded", with({"--discard"}), {}, "Jov server stopped. Deleted its saved sessions.\n", "", 0, 1},
      {"stopped, nothing saved", with({"--discard"}), {.discard = false},
       "Jov server stopped, and there were no saved sessions in " + snapshotDir + ".\n", "", 0, 1},
      {"busy", with({"--if-idle", "--discard"}),
       {.stopIfIdle = base::MakeError<at::StreamResponseError>("1", at::ErrorCodeConflict,
                                                                "the server has 1 session and 1 other client connection",
                                                                409)},
       "", "Error: the server has 1 session and 1 other client connection, so it was not stopped\n", 1, 0},
      {"no such method", with({"--if-idle", "--discard"}),
       {.stopIfIdle = base::MakeError<at::StreamResponseError>("1", at::ErrorCodeMethodNotFound, "no method", 404)}, "",
       tooOld, 4, 0},
      {"revision too low", with({"--if-idle"}),
       {.stopIfIdle = base::MakeError<at::StreamResponseError>("1", at::ErrorCodeRevisionTooLow, "too low", 400)}, "",
       tooOld, 4, 0},
      {"client's revision check", with({"--if-idle"}),
       {.stopIfIdle = base::MakeError<at::ControlRevisionError>(sdk::compat::Range{0, 20},
                                                                 sdk::compat::Range{30, 40})},
       "", tooOld, 4, 0},
      {"other failure", with({"--discard"}), {.stop = base::New("reading the server's credentials: boom")}, "",
       "Error: reading the server's credentials: boom\n", 1, 0},
      {"time-out", with({"--timeout", "50ms", "--discard"}), {.stopHangs = true}, "",
       "Error: server stop request timed out after 50ms; increase --timeout: context deadline exceeded\n", 1, 0},
      {"endpoint in use", with({"--discard"}), {.stop = NotRunning(), .whileStopped = lc::ErrEndpointInUse}, "",
       "Error: a server started before the saved sessions could be deleted, so nothing was deleted. Run jov server "
       "stop --discard again\n",
       1, 0},
      // The server stopped, but its last changes are lost: never a success.
      {"final save failed", with({}), {.stop = finalSaveFailed}, "",
       "Error: the server stopped, but the final save failed: writing final snapshot: database or disk is full; "
       "changes since the server started were not saved\n",
       1, 0},
      {"final save failed if idle", with({"--if-idle"}), {.stopIfIdle = finalSaveFailed}, "",
       "Error: the server stopped, but the final save failed: ", 1, 0},
      // What it could not save goes with the rest.
      {"final save failed, discarded", with({"--discard"}), {.stop = finalSaveFailed},
       "Jov server stopped. Deleted its saved sessions.\n", "", 0, 1},
      {"deletion fails", with({"--discard"}),
       {.stop = NotRunning(), .discard = base::Unexpected(base::New("deleting saved sessions: permission denied"))}, "",
       "Error: deleting saved sessions: permission denied\n", 1, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stopLedger ledger;
    TestRun run = RunStop(r.args, r.script, &ledger);
    EXPECT_EQ(run.status, r.status) << run.err;
    EXPECT_EQ(run.out, r.out);
    if (r.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(run.err.starts_with(r.err)) << run.err;
    }
    EXPECT_EQ(ledger.discarded.size(), static_cast<size_t>(r.discards));
    for (const std::string& d : ledger.discarded) EXPECT_EQ(d, *serverDir);
    const bool idle = std::find(r.args.begin(), r.args.end(), "--if-idle") != r.args.end();
    EXPECT_EQ(ledger.idleStops, idle ? 1 : 0);
    EXPECT_EQ(ledger.stops, idle ? 0 : 1);
    EXPECT_EQ(ledger.server, socket);
    EXPECT_EQ(ledger.stateDir, stateDir);
  }
}

TEST(ServerStop, RefusesServersOffThisMachine) {
  // The real lifecycle: nothing here may reach a server.
  TestRun tcp = RunJov({"-S", "http://127.0.0.1:1", "server", "stop"}, {{"XDG_RUNTIME_DIR", "/nonexistent/run"}});
  EXPECT_EQ(tcp.status, 1);
  EXPECT_EQ(tcp.err, "Error: operation requires a local Unix server endpoint\n");

  // A server over ssh: the refusal says where the command works.
  struct row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const row rows[] = {
      {{"-S", "ssh://box", "server", "stop"}, {},
       "Error: operation requires a local Unix server endpoint, and ssh://box is a server on another machine. Run it "
       "on that host instead: ssh ssh://box jov server stop\n"},
      {{"-S", "ssh://ann@box:2222", "server", "logs"}, {},
       "Error: operation requires a local Unix server endpoint, and ssh://ann@box:2222 is a server on another "
       "machine. Run it on that host instead: ssh ssh://ann@box:2222 jov server logs\n"},
      {{"server", "stop", "--if-idle"}, {{"JOV_SERVER", "ssh://box"}},
       "Error: operation requires a local Unix server endpoint, and ssh://box is a server on another machine. Run it "
       "on that host instead: ssh ssh://box jov server stop\n"},
  };
  for (const row& r : rows) {
    std::map<std::string, std::string> env = r.env;
    env["XDG_RUNTIME_DIR"] = "/nonexistent/run";
    TestRun run = RunJov(r.args, env);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, r.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(ServerStop, HelpListsTheFlagsSorted) {
  TestRun help = RunJov({"server", "stop", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Stop the server.\n")) << help.out;
  const size_t options = help.out.find("\nOptions:\n");
  ASSERT_NE(options, std::string::npos) << help.out;
  const size_t discard = help.out.find("  --discard ", options);
  const size_t idle = help.out.find("  --if-idle ", options);
  const size_t state = help.out.find("  --state-dir DIR ", options);
  ASSERT_NE(discard, std::string::npos) << help.out;
  ASSERT_NE(idle, std::string::npos);
  ASSERT_NE(state, std::string::npos);
  EXPECT_LT(discard, idle);
  EXPECT_LT(idle, state);
  EXPECT_NE(help.out.find("find the saved sessions for --discard below DIR"), std::string::npos);
}

TEST(LoginServer, ChecksItsWordsThenSaysItIsNotBuilt) {
  const std::string notBuilt =
      "Error: jov login-server is not built yet: this build cannot run the multi-account login server (unsupported "
      "operation)\n";
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<row> rows = {
      {{"login-server"}, notBuilt},
      {{"login-server", "--pam=false", "--listen", "unix:///run/jov/login-server.sock"}, notBuilt},
      {{"login-server", "session", "--", "jov", "server", "run"}, "Error: --account is required\n"},
      {{"login-server", "session", "--account", "ann"},
       "Error: account server arguments must follow -- and must not be empty\n"},
      {{"login-server", "session", "--account", "ann", "--"},
       "Error: account server arguments must follow -- and must not be empty\n"},
      {{"login-server", "session", "--account", "ann", "jov", "--", "server"},
       "Error: account server arguments must follow -- and must not be empty\n"},
      {{"login-server", "session", "--account", "ann", "--remote-addr", "10.0.0.7", "--", "jov", "server", "run"},
       notBuilt},
  };
  for (const row& r : rows) {
    TestRun run = RunJov(r.args);
    EXPECT_EQ(run.status, 1) << r.args.back();
    EXPECT_EQ(run.err, r.err) << r.args.back();
  }
  TestRun help = RunJov({"login-server", "--help"});
  EXPECT_EQ(help.status, 0);
  size_t at = 0;
  for (std::string flag : {"--listen ENDPOINT", "--extra-listen ENDPOINT", "--allow-anonymous", "--tailscaled-socket PATH",
                           "--accounts FILE", "--runtime-root DIR", "--pam ", "--pam-service NAME", "--log-format FORMAT"}) {
    const size_t found = help.out.find(flag, at);
    ASSERT_NE(found, std::string::npos) << flag << " in\n" << help.out;
    at = found;
  }
  EXPECT_EQ(help.out.find("(default \"jov-login-server\")"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("\n  session"), std::string::npos) << "the session subcommand is hidden";
}

}  // namespace
}  // namespace internal::cli
