// The jov program run as a process.
#include <algorithm>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"

// POSIX leaves this declaration to the program. Spawn walks the array up to its null terminator to
// copy the inherited variables.
extern char** environ;

namespace {

// signaled decides how code is read: an exit with status 2 gives false and 2, a death by SIGPIPE
// gives true and 13 on Linux. The initial -1 is neither an exit status nor a signal number, so a
// run that never started cannot pass for an expected result.
struct Result {
  bool signaled = false;
  int code = -1;  // exit status, or the signal
  std::string out;
  std::string err;
};

// Takes over fd and closes it. The loop ends when read returns 0, which a pipe does only once no
// process holds its write end, so the caller must have closed its own copy first. A read error
// ends it too, and what came before is returned.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Runs program with args; stdout_closed gives it a pipe whose reader has gone.
// extraEnv entries ("NAME=value") come before the inherited ones, so they win.
Result Spawn(const std::string& program, const std::vector<std::string>& args, bool stdout_closed = false,
             const std::vector<std::string>& extraEnv = {}) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe descriptors from surviving in the child, which should
  // hold only the copies it gets as 1 and 2.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  // The reader goes before the child exists, so the child's first write to standard output already
  // meets a pipe without one. The -1 tells the code below that there is nothing to drain.
  if (stdout_closed) {
    close(out[0]);
    out[0] = -1;
  }
  // argv[0] is the path as the caller gave it, not a resolved one. OpenerName depends on that,
  // since it runs the same binary through a link with another name.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  pid_t pid = 0;
  const int rc = jovproc::spawnChild(pid, argv, env, {{1, out[1]}, {2, err[1]}});
  // These have to be closed before Drain runs. While the parent holds a write end, the pipe never
  // reports end of file, and the read would go on waiting after the child is gone.
  close(out[1]);
  close(err[1]);
  Result r;
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    return r;
  }
  if (out[0] >= 0) r.out = Drain(out[0]);
  r.err = Drain(err[0]);
  int status = 0;
  // Reaping comes after the reads. Waiting first could block for good on a child that is itself
  // blocked writing to a full pipe.
  waitpid(pid, &status, 0);
  r.signaled = WIFSIGNALED(status);
  r.code = r.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
  return r;
}

TEST(Process, StatusesAndMessages) {
  // No arguments at all counts as asking for help: status 0, with the text on standard output. The
  // unknown command below is the opposite case, with status 2 and the text on standard error only.
  const Result help = Spawn(JOV_BINARY, {});
  EXPECT_FALSE(help.signaled);
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("The multiplexer for all work.\n\nUsage:\n  jov [command] [flags]\n")) << help.out;
  EXPECT_EQ(help.err, "");

  const Result unknown = Spawn(JOV_BINARY, {"frobnicate"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "Error: unknown command \"frobnicate\" for \"jov\"\n\nUsage:\n  jov [command] [flags]\n\nRun \"jov --help\" "
            "for more information.\n");

  const Result version = Spawn(JOV_BINARY, {"version"});
  EXPECT_EQ(version.code, 0);
  // Only the final newline is checked, so the test holds for whatever version the binary was built
  // with.
  EXPECT_TRUE(version.out.ends_with("\n"));
}

TEST(Process, AskpassWithoutItsProcessFailsOnOneLine) {
  const std::vector<std::string> env = {"JOV_SSH_ASKPASS_SOCKET=/nonexistent"};
  // The second question looks like an option. With the variable set, a single argument is the
  // question whatever its form, so both must get as far as the failing connection and give the
  // same error.
  for (const std::string& question : {std::string("Enter passphrase for key 'k': "), std::string("-v")}) {
    const Result r = Spawn(JOV_BINARY, {question}, false, env);
    EXPECT_EQ(r.code, 1) << question;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: connecting to the Jov process that asks ssh's questions: ")) << r.err;
    // A single newline means that no usage text follows the error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Only exactly one argument with the variable set is ssh asking.
  const Result two = Spawn(JOV_BINARY, {"frobnicate", "x"}, false, env);
  EXPECT_EQ(two.code, 2);
  EXPECT_TRUE(two.err.starts_with("Error: unknown command \"frobnicate\"")) << two.err;
  // An empty value counts as unset. Giving it here also hides a value inherited from the
  // environment the tests run in, because the extra entries come first.
  const Result unset = Spawn(JOV_BINARY, {"frobnicate"}, false, {"JOV_SSH_ASKPASS_SOCKET="});
  EXPECT_EQ(unset.code, 2);
  // Run by hand without the variable, the command says what is missing.
  const Result bare = Spawn(JOV_BINARY, {"__internal", "askpass", "Password:"}, false, {"JOV_SSH_ASKPASS_SOCKET="});
  EXPECT_EQ(bare.code, 1);
  EXPECT_EQ(bare.err, "Error: JOV_SSH_ASKPASS_SOCKET is not set, so there is no Jov process to ask\n");
}

TEST(Process, BrokenStandardOutputDiesSilentlyBySigpipe) {
  const Result r = Spawn(JOV_BINARY, {"--help"}, /*stdout_closed=*/true);
  // Death by the signal shows that SIGPIPE has its default action in the program. Were it ignored,
  // the write would fail with EPIPE and the program would go on to exit with a status of its own.
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.code, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

TEST(Process, OpenerName) {
  // The process id in the name keeps test runs at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("jov-open-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string link = (dir / "jov-open").string();
  std::filesystem::create_symlink(JOV_BINARY, link);

  // The link leads to the same binary, so the different help text can come only from the name it
  // was run by.
  const Result help = Spawn(link, {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Open URLs and files on the computer where the Jov client is running.\n")) << help.out;
  EXPECT_NE(help.out.find("\nUsage:\n  jov open URL|FILE..."), std::string::npos) << help.out;
  // Every other argument is an operand of open, options included: no usage
  // error, and nothing reaches a real server.
  const std::vector<std::string> noServer = {"JOV_AUTOSTART=0", "JOV_SERVER=/nonexistent-jov-test/jov.sock"};
  struct openerCase {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The codes tell the failures apart: 4 for a good operand with no server to take it, 3 for an
  // operand that is neither a file nor a URL. --help asks for help only when it stands alone; with
  // a second argument it is read as a file name. The expected texts are compared as prefixes, so
  // the first may go on after the socket path.
  const openerCase cases[] = {
      {{"https://example.com"}, 4, "Error: no Jov server is running at /nonexistent-jov-test/jov.sock"},
      {{"--help", "x"}, 3, "Error: --help: no such file, and not a URL\n"},
      {{"--bogus"}, 3, "Error: --bogus: no such file, and not a URL\n"},
  };
  for (const openerCase& c : cases) {
    const Result r = Spawn(link, c.args, false, noServer);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.args[0] << ": " << r.err;
  }
  (void)base::RemoveTree(dir);
}

// The internal commands that ssh and apps run show their help when asked,
// instead of starting a server or bridging to one.
TEST(Process, InternalBridgeCommandsShowHelp) {
  // mkdtemp writes the name it chose over the six X characters, so this must be a writable array
  // and not a pointer to a literal.
  char t[] = "/tmp/jovprochelp.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = t;
  std::filesystem::create_directories(dir + "/rt");
  // create_directories leaves the mode to the umask, so access for the owner alone is set
  // separately.
  std::filesystem::permissions(dir + "/rt", std::filesystem::perms::owner_all);
  // Autostart on: without the help, autostart-status would start a server here.
  const std::vector<std::string> env = {"HOME=" + dir, "JOV_RUNTIME_DIR=" + dir + "/rt", "XDG_RUNTIME_DIR=" + dir,
                                        "XDG_STATE_HOME=" + dir + "/state", "XDG_CONFIG_HOME=" + dir + "/config",
                                        "JOV_SERVER=", "JOV_AUTOSTART=true"};
  struct helpCase {
    std::vector<std::string> args;
    std::string first;
  };
  // In the second case an unknown flag comes before -h, and the help must still win over a usage
  // error. The shorter expected texts are prefixes of the full ones.
  const helpCase cases[] = {
      {{"__internal", "autostart-status", "--help"},
       "Print the server status as JSON, starting the server first if autostart is on\n"},
      {{"__internal", "autostart-status", "--new-flag", "-h"}, "Print the server status as JSON"},
      {{"__internal", "dial-stdio", "--help"}, "Connect standard input and output to the Jov server on this machine\n"},
      {{"__internal", "dial-stdio", "-h"}, "Connect standard input and output"},
  };
  for (const helpCase& c : cases) {
    const Result r = Spawn(JOV_BINARY, c.args, false, env);
    EXPECT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.args[1];
    EXPECT_TRUE(r.out.starts_with(c.first)) << r.out;
    EXPECT_NE(r.out.find("\nUsage:\n  jov __internal " + c.args[1] + " [flags]\n"), std::string::npos) << r.out;
  }
  // The evidence is indirect: it rests on a started server leaving something in its runtime
  // directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/rt")) << "a server was started";
  (void)base::RemoveTree(dir);
}

// A real server with room for two sessions, and jov run against it as a
// person types it.
class ServerProcess : public ::testing::Test {
 protected:
  // Runs before each test, so each gets a server and a directory of its own and the limit of two
  // sessions counts from zero. It returns normally only once the server has answered a command, so
  // a test can send requests at once.
  void SetUp() override {
    char t[] = "/tmp/jovprocsrv.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    std::filesystem::create_directories(dir_ + "/rt");
    std::filesystem::permissions(dir_ + "/rt", std::filesystem::perms::owner_all);
    // Autostart is off so that the polling below cannot bring up a second server, which would hide
    // that the one under test failed to start.
    env_ = {"PATH=/usr/bin:/bin",
            "SHELL=/bin/sh",
            "ASAN_OPTIONS=detect_leaks=0",
            "HOME=" + dir_,
            "JOV_RUNTIME_DIR=" + dir_ + "/rt",
            "XDG_RUNTIME_DIR=" + dir_,
            "XDG_STATE_HOME=" + dir_ + "/state",
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "JOV_AUTOSTART=false"};
    server_.start({JOV_BINARY, "server", "run", "--max-sessions", "2"}, env_, dir_ + "/server");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (jov({"ls", "-q"}).code != 0) {
      int status = 0;
      // Checked in each round, so a server that dies early is reported at once with its status
      // instead of after the full minute.
      ASSERT_FALSE(server_.exited(&status)) << "the server exited with " << status;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the server never answered";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp failed, perhaps before the server was started. A
    // pid of 0 or -1 must not reach kill, where it means a whole group of processes. The wait
    // keeps the server from still writing while its directory is removed.
    if (server_.pid > 0) {
      ::kill(server_.pid, SIGTERM);
      server_.wait(std::chrono::seconds(60));
    }
    (void)base::RemoveTree(dir_);
  }
  Result jov(const std::vector<std::string>& args) const { return Spawn(JOV_BINARY, args, false, env_); }
  // Starts jov and returns without waiting; the caller owns the child and has to stop it. The
  // output goes to files named after name, so children running together need different names.
  std::unique_ptr<jovproc::fileChild> background(std::vector<std::string> args, const std::string& name) const {
    auto c = std::make_unique<jovproc::fileChild>();
    args.insert(args.begin(), JOV_BINARY);
    c->start(args, env_, dir_ + "/" + name);
    return c;
  }
  // A file that cannot be read gives an empty string, so the polling loops treat one that does not
  // exist yet like one with nothing in it.
  static std::string slurp(const std::string& path) {
    auto r = base::ReadFile(path);
    return r ? *r : std::string();
  }
  // Waits until the file holds text; false after a minute.
  static bool holds(const std::string& path, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The whole file is read again in each round, so text that was written in two pieces is still
    // found.
    while (slurp(path).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string dir_;
  std::vector<std::string> env_;
  jovproc::fileChild server_;
};

// A refusal by the server reads as its message; -v shows the request it
// answered, with the status and code.
TEST_F(ServerProcess, ServerRefusalsReadAsTheirMessage) {
  const Result one = jov({"new", "one"});
  ASSERT_EQ(one.code, 0) << one.err;
  ASSERT_EQ(jov({"new", "two"}).code, 0);
  // Sessions one and two fill the limit given to the server in SetUp, so this is the first request
  // over it.
  Result r = jov({"new", "three"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: server already has its maximum of 2 sessions; destroy one before creating another\n");

  r = jov({"-v", "new", "three"});
  EXPECT_EQ(r.code, 1);
  // The name after "control-" is not fixed, so the start and the end of the message are checked
  // separately.
  EXPECT_TRUE(r.err.starts_with("Error: stream response \"control-")) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      " failed: server already has its maximum of 2 sessions; destroy one before creating another "
      "(status=409 code=conflict)\n"))
      << r.err;

  // Tunnel options with a member the flavor does not have are the caller's
  // to mend.
  const std::string sid = one.out.substr(0, one.out.find('\n'));
  // The raw string is closed and opened again around sid, which is the first line that jov new
  // printed.
  r = jov({"-v", "api", "call", "session.new_block",
           R"({"session_id":")" + sid + R"(","flavor":"com.brindlewharf.tunnel.dial","options":{"bogus":1}})"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with(": creating \"com.brindlewharf.tunnel.dial\": decoding flavor options: unknown field "
                              "\"bogus\" (status=400 code=bad_request)\n"))
      << r.err;

  // A 404 keeps its exit status without the wrapping.
  r = jov({"api", "call", "no.such.method"});
  // The 409 and the 400 above end with status 1; a 404 has its own, 3.
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.find("status="), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("stream response"), std::string::npos) << r.err;
}

// Without -s, events follows every session's creation, changes and removal;
// clients joining the server are for --all.
TEST_F(ServerProcess, EventsWithoutASessionFollowTheWholeServer) {
  ASSERT_EQ(jov({"new", "first"}).code, 0);
  auto plain = background({"events"}, "events");
  auto all = background({"events", "--all"}, "events-all");
  // Both are subscribed once each has seen a change made after they started.
  for (int i = 0; !slurp(plain->outPath).contains("(ready") || !slurp(all->outPath).contains("(ready"); ++i) {
    // With 100 ms of sleep a round, 600 rounds allow at least a minute before the test gives up.
    ASSERT_LT(i, 600) << slurp(plain->errPath) << slurp(all->errPath);
    // The session keeps the name the last round gave it.
    const std::string current = i == 0 ? "first" : "ready" + std::to_string(i - 1);
    // Each round needs a new name, so that there is a change to report. Round 0 renames first to
    // ready0, round 3 renames ready2 to ready3.
    ASSERT_EQ(jov({"session", "rename", current, "ready" + std::to_string(i)}).code, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Result made = jov({"new", "second"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  // The listing shows a session as an ellipsis and the last six characters of its id.
  const std::string shortID = "\u2026" + id.substr(id.size() - 6);
  // The type column is 28 wide, then two blanks.
  auto column = [](const std::string& type) { return type + std::string(30 - type.size(), ' '); };
  ASSERT_EQ(jov({"session", "rename", "second", "renamed"}).code, 0);
  ASSERT_EQ(jov({"kill", "renamed"}).code, 0);
  // "session_destroyed" has 17 characters, so column adds 13 blanks to reach 30. Both listings
  // must show the removal before the interrupt below, which could otherwise cut off lines that are
  // checked afterwards.
  ASSERT_TRUE(holds(plain->outPath, column("session_destroyed") + shortID)) << slurp(plain->outPath);
  ASSERT_TRUE(holds(all->outPath, column("session_destroyed") + shortID)) << slurp(all->outPath);

  for (auto* c : {plain.get(), all.get()}) ::kill(c->pid, SIGINT);
  // 130 is 128 + 2, the shell's convention for SIGINT. The message checked on standard error shows
  // that the program reports the interrupt itself.
  EXPECT_EQ(plain->wait(), 130);
  EXPECT_EQ(all->wait(), 130);
  const std::string out = slurp(plain->outPath);
  EXPECT_NE(out.find(column("session_created") + shortID + " (second)"), std::string::npos) << out;
  EXPECT_NE(out.find(column("session_label_changed") + shortID + " (renamed)"), std::string::npos) << out;
  EXPECT_NE(out.find(column("block_closed")), std::string::npos) << out;
  // That the line is missing here means something only because the --all listing, checked last,
  // has it: clients did join in that time.
  EXPECT_EQ(out.find("client_joined"), std::string::npos) << out;
  EXPECT_EQ(slurp(plain->errPath), "Error: interrupted\n");
  EXPECT_NE(slurp(all->outPath).find("client_joined"), std::string::npos) << slurp(all->outPath);
}

}  // namespace
