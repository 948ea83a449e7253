/*
 * Checks how a run's streams, environment and verbosity become the ssh options that the whole
 * process shares. App::sshPrompt picks a kind from 0 to 2, App::configureSSH turns it into
 * options, and the tests read those back through sshOptions() in the lifecycle namespace. Because
 * the options outlive the App that set them, each test puts empty ones back at its end. Real file
 * descriptors are swapped for a pseudo-terminal where the choice depends on them.
 */
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/cli/app.h"
#include "internal/cli/test_world.h"
#include "internal/server/lifecycle/ssh_route.h"

namespace internal::cli {
namespace {

// Puts a terminal (or /dev/null) on this process's standard input and
// error for the test's length, and puts the old ones back.
class StandardFiles {
 public:
  // The master end is kept open for the object's whole life, because the slave end works as a
  // terminal only while its master is open.
  StandardFiles(bool inTerminal, bool errTerminal) {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    null_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // These copies keep the old files open while descriptors 0 and 2 point elsewhere, so the
    // destructor can put them back.
    savedIn_ = ::dup(STDIN_FILENO);
    savedErr_ = ::dup(STDERR_FILENO);
    ::dup2(inTerminal ? slave_ : null_, STDIN_FILENO);
    ::dup2(errTerminal ? slave_ : null_, STDERR_FILENO);
  }
  ~StandardFiles() {
    ::dup2(savedIn_, STDIN_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    for (int fd : {savedIn_, savedErr_, master_, slave_, null_}) ::close(fd);
  }

 private:
  int master_ = -1, slave_ = -1, null_ = -1, savedIn_ = -1, savedErr_ = -1;
};

// Kind 0 means ssh may not prompt, 1 that it asks by itself, and 2 that the askpass bridge asks
// for it. One stream that is not a terminal is enough for 0, and the variables matter only when
// both are terminals. A variable set to an empty value counts as unset.
TEST(SSHSetup, ThePromptKindFollowsStandardInputAndErrorAndTheAskpassVariables) {
  struct Case {
    std::string name;
    bool in, err;
    std::map<std::string, std::string> env;
    int kind;
  };
  for (const Case& c : std::vector<Case>{
           {"both terminals, no variables: the bridge", true, true, {}, 2},
           {"SSH_ASKPASS set: ssh asks by itself", true, true, {{"SSH_ASKPASS", "/usr/bin/ssh-askpass"}}, 1},
           {"SSH_ASKPASS_REQUIRE set", true, true, {{"SSH_ASKPASS_REQUIRE", "force"}}, 1},
           {"SSH_ASKPASS empty still uses the bridge", true, true, {{"SSH_ASKPASS", ""}}, 2},
           {"stdin redirected", false, true, {}, 0},
           {"stderr redirected", true, false, {}, 0},
       }) {
    SCOPED_TRACE(c.name);
    StandardFiles files(c.in, c.err);
    base::FdReader in(STDIN_FILENO);
    base::FdWriter err(STDERR_FILENO);
    base::BufferWriter out;  // stdout redirected never matters
    App app;
    auto w = std::make_shared<FakeWorld>();
    w->env = c.env;
    app.World = w;
    app.Stdin = &in;
    app.Stdout = &out;
    app.Stderr = &err;
    EXPECT_EQ(app.sshPrompt(), c.kind);
    app.configureSSH(base::Background(), c.kind);
    const auto o = server::lifecycle::sshOptions();
    EXPECT_EQ(app.sshMayPrompt, c.kind != 0);
    EXPECT_EQ(std::holds_alternative<sshtunnel::NoPrompt>(o.Prompt), c.kind == 0);
    EXPECT_EQ(static_cast<bool>(o.LoginWait), c.kind != 0) << "notices only where a person may see them";
    EXPECT_TRUE(o.ShareConnections);
    EXPECT_TRUE(o.PromptContext.has_value());
    // Nothing is claimed for kind 2, since the bridge may be null there when no runtime directory
    // is found.
    if (c.kind != 2) { EXPECT_EQ(o.Askpass, nullptr); }
  }
  // A stream that is not the process's own file is never a terminal.
  base::BufferWriter buf;
  App app;
  app.World = std::make_shared<FakeWorld>();
  base::BufferWriter errBuf;
  app.Stderr = &errBuf;
  // A buffer has no file descriptor, so the kind is 0 whatever standard input is.
  EXPECT_EQ(app.sshPrompt(), 0);
  server::lifecycle::SetSSHOptions({});
}

// Three runs in turn: the first stores facts, the second reads them with the same environment, and
// the third has no state directory.
TEST(SSHSetup, EndpointFactsAreRememberedInTheRunsOwnStateDirectory) {
  char t[] = "/tmp/jovsshsetup.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = t;
  base::BufferWriter out, err;
  {
    App app;
    auto w = std::make_shared<FakeWorld>();
    w->env = {{"XDG_STATE_HOME", dir}};
    app.World = w;
    app.Stdout = &out;
    app.Stderr = &err;
    // Kind 0 is enough here, because configureSSH sets the three caches whatever the prompt kind
    // is.
    app.configureSSH(base::Background(), 0);
    const auto o = server::lifecycle::sshOptions();
    ASSERT_NE(o.SocketCache, nullptr);
    ASSERT_NE(o.ForwardCache, nullptr);
    ASSERT_NE(o.StdioHostCache, nullptr);
    o.SocketCache->Store("ssh://h", "/run/jov/server.sock");
    const auto at = std::chrono::system_clock::now();
    o.ForwardCache->StoreRefused("ssh://h", at);
    EXPECT_TRUE(std::filesystem::exists(dir + "/jov/host-endpoints.json"));
  }
  {
    // A later run with the same environment finds what the first one learnt.
    App app;
    auto w = std::make_shared<FakeWorld>();
    w->env = {{"XDG_STATE_HOME", dir}};
    app.World = w;
    app.Stdout = &out;
    app.Stderr = &err;
    // This makes a new cache object, so what it loads below comes from the directory that both
    // runs share and not from the first run's memory.
    app.configureSSH(base::Background(), 0);
    const auto o = server::lifecycle::sshOptions();
    // Load gives the value together with whether it was found.
    EXPECT_EQ(o.SocketCache->Load("ssh://h"), std::make_pair(std::string("/run/jov/server.sock"), true));
    EXPECT_TRUE(o.ForwardCache->LoadRefused("ssh://h").second);
  }
  {
    // A world without a state directory remembers nothing, and never falls
    // back to the process's own.
    App app;
    app.World = std::make_shared<FakeWorld>();
    app.Stdout = &out;
    app.Stderr = &err;
    app.configureSSH(base::Background(), 0);
    const auto o = server::lifecycle::sshOptions();
    o.SocketCache->Store("ssh://elsewhere", "/s.sock");
    EXPECT_FALSE(o.SocketCache->Load("ssh://elsewhere").second);
  }
  server::lifecycle::SetSSHOptions({});
  std::filesystem::remove_all(dir);
}

// Verbosity 0 gives no logger even though there is a writer, 1 lets info lines through and 2 debug
// lines as well.
TEST(SSHSetup, VerbosityGivesInfoOrDebugLinesWithoutTimeStamps) {
  base::BufferWriter none;
  EXPECT_FALSE(newSSHLogger(&none, 0).has_value());

  base::BufferWriter info;
  auto l = newSSHLogger(&info, 1);
  ASSERT_TRUE(l);
  // Below the logger's level, so the exact comparison below fails if this line is written.
  l->Debug("hidden");
  l->Info("ssh tunnel ready", {"address", "/run/x.sock"});
  EXPECT_EQ(info.str(), "INFO ssh tunnel ready address=/run/x.sock\n");

  base::BufferWriter debug;
  l = newSSHLogger(&debug, 2);
  ASSERT_TRUE(l);
  l->Debug("ssh", {"line", "debug1: x"});
  EXPECT_EQ(debug.str().rfind("DEBUG ssh line=", 0), 0u) << "no time stamp first: " << debug.str();

  // Through a run: -vv reaches the process's options before the command.
  App app;
  base::BufferWriter out, err;
  app.Stdout = &out;
  app.Stderr = &err;
  app.World = std::make_shared<FakeWorld>();
  server::lifecycle::SSHOptions seen;
  // Adds a command that copies the process's options while it runs, which shows what a real
  // command would find.
  app.extendRoot = [&](command::Command& root) {
    auto probe = std::make_unique<command::Command>("sshprobe", "test");
    probe->run = [&](command::Command&, const command::Args&) -> base::Error {
      seen = server::lifecycle::sshOptions();
      return {};
    };
    root.Add(std::move(probe));
  };
  ASSERT_FALSE(app.Run(base::Background(), "jov", {"-vv", "sshprobe"}));
  EXPECT_TRUE(seen.Logger.Enabled(base::Level::kDebug));
  // The same App runs again without -vv. The first run's verbosity must not carry over, so even
  // info lines are off.
  ASSERT_FALSE(app.Run(base::Background(), "jov", {"sshprobe"}));
  EXPECT_FALSE(seen.Logger.Enabled(base::Level::kInfo));
  server::lifecycle::SetSSHOptions({});
}

}  // namespace
}  // namespace internal::cli
