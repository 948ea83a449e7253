// jov do SCRIPT through the built program against real `jov server run`
// processes: this machine's own server at the default endpoint, which is the
// home and keeps the host list, and for the host test a second server at a
// socket of its own. Scripts are read from files and standard input, listen
// for events, end by themselves, by --for, by an interrupt, and reach the
// second server by its host label.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

using jovproc::slurp;

// The JSON member's value as text, for a flat reply such as server.status.
std::string memberOf(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  while (at < json.size() && json[at] == ' ') ++at;
  if (at < json.size() && json[at] == '"') {
    const size_t end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  size_t end = at;
  while (end < json.size() && json[end] != ',' && json[end] != '}' && json[end] != '\n') ++end;
  return json.substr(at, end - at);
}

class DoScriptProcess : public jovproc::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    privateDir("/run");
    privateDir("/run2");
    localSock_ = dir_ + "/run/jov/server.sock";
    secondSock_ = dir_ + "/run2/second.sock";
    startServerChild(local_, {}, env(), "local", [&] { return lists(localSock_); });
  }

  // A jov started in the background, standard input from stdinPath.
  std::unique_ptr<jovproc::fileChild> start(std::vector<std::string> args, const std::string& stdinPath = "/dev/null",
                                            const std::vector<std::string>& extra = {}) {
    auto c = std::make_unique<jovproc::fileChild>();
    args.insert(args.begin(), JOV_BINARY);
    c->start(args, env(extra), nextOutputs(), stdinPath);
    return c;
  }
  static run finish(jovproc::fileChild& c, std::chrono::milliseconds within = 60s) { return c.finish(within); }
  run jov(std::vector<std::string> args, const std::string& stdinPath = "/dev/null",
          const std::vector<std::string>& extra = {}) {
    return start(std::move(args), stdinPath, extra)->finish(60s);
  }
  // Waits until the child's standard error holds text.
  static bool errHas(const jovproc::fileChild& c, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (slurp(c.errPath).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string localSock_, secondSock_;
  std::unique_ptr<jovproc::fileChild> local_, second_;
};

// Reading the script: a #! line keeps the line numbers, standard input is
// named stdin, and an endless input ends with the bound's message.
TEST_F(DoScriptProcess, ReadingTheScript) {
  const std::string script = write("script.lua", "#!/usr/bin/env jov\nlocal x = 1\nerror('line three')\n");
  run r = jov({"do", script});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Error: " + script + ":3: line three\n");

  r = jov({"do", "-"}, write("s.lua", "return nil + 1\n"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: stdin:1: ")) << r.err;

  // Refused before standard input is read: /dev/zero would never end.
  r = jov({"do", "-", "--args", "-"}, "/dev/zero");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: read the script or --args from stdin, not both\n")) << r.err;

  r = jov({"do", "-"}, "/dev/zero");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: reading script from stdin: input exceeds 64 MiB\n")) << r.err;

  // The script's words, and what it reaches through the jov table.
  r = jov({"do", write("args.lua", "return {jov.args.n * 2, jov.call('server.status').pid}"), "n=21"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[42," + std::to_string(local_->pid) + "]\n");
}

// What a run prints while and after it runs, and how each way of ending
// ends the command.
TEST_F(DoScriptProcess, ListeningAndEnds) {
  ASSERT_EQ(jov({"new", "work"}).status, 0);
  run r = jov({"do", "-e", "return 42"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
  EXPECT_EQ(r.err, "");

  const std::string one = "jov.on('session_label_changed', function() end) return 42";
  r = jov({"do", "-s", "work", "-e", one, "--for", "1s"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
  EXPECT_EQ(r.err, "listening: 1 handler, session work; Ctrl-C to stop\n");

  const std::string two = "jov.on('session_label_changed', function() end) jov.on('session_label_changed', function() end)";
  r = jov({"do", "-e", two, "--all", "--for", "1s"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "listening: 2 handlers, every session; Ctrl-C to stop\n");
  r = jov({"do", "-e", one, "--for", "1s"});
  EXPECT_EQ(r.err, "listening: 1 handler, every session; Ctrl-C to stop\n");

  r = jov({"do", "-e", "jov.after(0.05, function() end) return 'x'"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"x\"\n");
  EXPECT_EQ(r.err, "running: 1 timer; Ctrl-C to stop\n");

  r = jov({"do", "-e", "jov.stop(3)"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
  r = jov({"do", "-e", "jov.on('session_label_changed', function() end) jov.after(0.05, function() jov.stop(0) end)"});
  EXPECT_EQ(r.status, 0) << r.err;

  // An interrupt ends the listening as interrupted.
  auto c = start({"do", "-s", "work", "-e", one, "--for", "10m"});
  ASSERT_TRUE(errHas(*c, "Ctrl-C to stop\n")) << slurp(c->errPath);
  ASSERT_EQ(::kill(c->pid, SIGINT), 0);
  r = finish(*c);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.err, "listening: 1 handler, session work; Ctrl-C to stop\nError: interrupted\n");

  // A script that stops itself when its session goes, killed elsewhere.
  c = start({"do", "-s", "work", "-e", "jov.on('session_destroyed', function() jov.stop(7) end)"});
  ASSERT_TRUE(errHas(*c, "Ctrl-C to stop\n")) << slurp(c->errPath);
  ASSERT_EQ(jov({"kill", "work"}).status, 0);
  r = finish(*c);
  EXPECT_EQ(r.status, 7) << r.err;
}

// A failing handler is reported and the run goes on; --fail-fast ends it.
TEST_F(DoScriptProcess, HandlerFailures) {
  ASSERT_EQ(jov({"new", "work"}).status, 0);
  const std::string code =
      "local n = 0\n"
      "jov.on('session_label_changed', function()\n"
      "  n = n + 1\n"
      "  if n == 1 then error('first') end\n"
      "  jov.stop(5)\n"
      "end)\n";
  auto c = start({"do", "-s", "work", "-e", code});
  ASSERT_TRUE(errHas(*c, "Ctrl-C to stop\n")) << slurp(c->errPath);
  ASSERT_EQ(jov({"session", "rename", "work", "work2"}).status, 0);
  ASSERT_TRUE(errHas(*c, "Error: -e:4: first\n")) << slurp(c->errPath);
  ASSERT_EQ(jov({"session", "rename", "work2", "work"}).status, 0);
  run r = finish(*c);
  EXPECT_EQ(r.status, 5) << r.err;

  c = start({"do", "-s", "work", "-e", code, "--fail-fast"});
  ASSERT_TRUE(errHas(*c, "Ctrl-C to stop\n")) << slurp(c->errPath);
  ASSERT_EQ(jov({"session", "rename", "work", "work3"}).status, 0);
  r = finish(*c);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "listening: 1 handler, session work; Ctrl-C to stop\nError: -e:4: first\n");
}

// --action runs one action the script defines, its words typed by its args.
TEST_F(DoScriptProcess, ScriptActions) {
  const std::string script = write("acts.lua", R"(jov.action{name = 'a', title = 'A', args = {x = 'string'},
  run = function(ctx, args) return {x = args.x} end}
jov.action{name = 'b', title = 'B', run = function() end}
)");
  run r = jov({"do", script, "--action", "c"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "Error: " + script + " defines no action named \"c\". It defines: a, b.\n");
  r = jov({"do", script, "--action", "a", "x=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"x\":\"1\"}\n");
}

// jov.log lines at -v, and the host label that reaches another server.
TEST_F(DoScriptProcess, LogsAndHosts) {
  run r = jov({"-v", "do", "-e", "jov.log('debug', 'deep') jov.log('info', 'note')"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("debug: deep\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("info: note\n"), std::string::npos) << r.err;
  r = jov({"do", "-e", "jov.log('debug', 'deep') jov.log('info', 'note')"});
  EXPECT_EQ(r.err, "info: note\n");

  ASSERT_NO_FATAL_FAILURE(startServerChild(second_, {"--listen", secondSock_},
                                           env({"XDG_RUNTIME_DIR=" + dir_ + "/run2", "XDG_STATE_HOME=" + dir_ + "/state2"}),
                                           "second", [&] { return lists(secondSock_); }));
  r = jov({"api", "call", "hosts.put",
           fmt::format(R"({{"host":{{"label":"studio","endpoints":[{}]}}}})", base::Quote(secondSock_))});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"-S", secondSock_, "api", "call", "server.status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want = memberOf(r.out, "instance_id");
  ASSERT_FALSE(want.empty()) << r.out;

  r = jov({"do", "-e", "return jov.server('studio').call('server.status').instance_id"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"" + want + "\"\n");

  r = jov({"do", "-e", "return jov.server('nowhere').call('server.status')"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("no host named \"nowhere\": jov hosts lists the hosts this device knows"), std::string::npos)
      << r.err;
}

// A run whose server is killed ends as a call to it would, with the words
// and the status of a server gone, though the script makes no call: a loop
// of its main chunk, a run that waits for a timer, one of its actions.
TEST_F(DoScriptProcess, ARunEndsWhenItsServerIsKilled) {
  const std::string spin = "jov.log('info', 'spinning') while true do jov.sleep(0.2) end";
  const std::string acts = write("spin.lua", "jov.action{name = 'spin', title = 'Spin', run = function() " + spin +
                                                 " end}\n");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string ready;  // on standard error once the run holds where it is meant to
  };
  const Case cases[] = {
      {"main chunk", {"do", "-e", spin}, "info: spinning\n"},
      {"timer", {"do", "-e", "jov.after(3600, function() end)"}, "running: 1 timer; Ctrl-C to stop\n"},
      {"action", {"do", acts, "--action", "spin"}, "info: spinning\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!local_) {
      ASSERT_NO_FATAL_FAILURE(startServerChild(local_, {}, env(), "local", [&] { return lists(localSock_); }));
    }
    auto child = start(c.args);
    ASSERT_TRUE(errHas(*child, c.ready)) << slurp(child->errPath);
    ASSERT_EQ(::kill(local_->pid, SIGKILL), 0);
    EXPECT_EQ(local_->wait(60s), 128 + SIGKILL);
    local_.reset();
    const auto killed = std::chrono::steady_clock::now();
    run r = finish(*child);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s);
    EXPECT_NE(r.err.find("Error: server went away: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("canceled"), std::string::npos) << r.err;
  }
}

// A run that works in no session is told how to get one when the server
// refuses a call for a session its connection is not attached to; the
// refusal reads as the server's message (-v adds the request it answered).
TEST_F(DoScriptProcess, ARunInNoSessionSaysHowToGetOne) {
  run made = jov({"new", "work"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string sid = made.out.substr(0, made.out.find('\n'));
  const std::string view = write("view.lua",
                                 "local v, err = jov.call('session.view', {session_id = jov.args.sid})\n"
                                 "if err then error(err) end\n"
                                 "return v.session_id\n");
  const std::string refusal = "stream is not attached to session " + sid;
  const std::string hint =
      "; this script runs in no session: pass -s SESSION to jov do, or attach the script to the session first "
      "with jov.session.attach({session_id = ...})\n";
  run r = jov({"do", view, "sid=" + sid});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Error: " + view + ":2: " + refusal + hint);

  r = jov({"-v", "do", view, "sid=" + sid});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: " + view + ":2: stream response \"control-")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" failed: " + refusal + " (status=409 code=conflict)" + hint)) << r.err;

  // Each way the hint names works.
  r = jov({"do", "-s", "work", view, "sid=" + sid});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"" + sid + "\"\n");
  r = jov({"do", "-e",
           "assert(jov.session.attach({session_id = jov.args.sid}))\n"
           "return assert(jov.call('session.view', {session_id = jov.args.sid})).session_id",
           "sid=" + sid});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"" + sid + "\"\n");

  // A run with a session gets no hint for its other refusals.
  r = jov({"do", "-s", "work", "-e", "local _, err = jov.call('session.view', {session_id = 'session:nope'}) error(err)"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("this script runs in no session"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("status="), std::string::npos) << r.err;
}

}  // namespace
