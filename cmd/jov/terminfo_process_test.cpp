// The terminal type through the built program: with the account's ssh guard
// included by the ssh that is first on PATH (the loopback fixture's wrapper,
// whose -F file includes it) and the xterm-jov entry installed in the test
// HOME, a terminal that `jov server run` starts gets TERM=xterm-jov. The
// real ~/.ssh is never read: HOME is the test's, and the wrapper's config
// names its own keys and known hosts.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/files.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/sshconfig/guard.h"
#include "internal/sshtest/sshtest.h"
#include "internal/terminfo/terminfo.h"

namespace {

using namespace std::chrono_literals;

using termChild = jovproc::fileChild;

std::string readAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

class TerminfoProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovterm.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    home_ = dir_ + "/home";
    sock_ = dir_ + "/server.sock";
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    if (server_) {
      ::kill(server_->pid, SIGTERM);
      server_->wait(30s);
    }
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=" + path_,
                                  "HOME=" + home_,
                                  "SHELL=/bin/sh",
                                  "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_RUNTIME_DIR=" + dir_,
                                  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "XDG_CONFIG_HOME=" + home_ + "/.config",
                                  "ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  struct run {
    int status = -1;
    std::string out, err;
  };
  run jov(std::vector<std::string> args) {
    termChild c;
    args.insert(args.begin(), JOV_BINARY);
    c.start(args, env({"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}), dir_ + "/cmd" + std::to_string(++runs_));
    run r;
    r.status = c.wait();
    r.out = readAll(c.outPath);
    r.err = readAll(c.errPath);
    return r;
  }
  void startServer() {
    server_ = std::make_unique<termChild>();
    server_->start({JOV_BINARY, "server", "run", "--listen", sock_}, env(), dir_ + "/server");
    for (int i = 0; i < 600; ++i) {
      if (jov({"ls", "-q"}).status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never answered: " << readAll(server_->errPath);
  }
  // The screen of block in session once it shows want, or the last screen.
  std::string waitForScreen(const std::string& session, const std::string& block, const std::string& want) {
    std::string screen;
    for (int i = 0; i < 300; ++i) {
      run r = jov({"capture", "-s", session, "-b", block});
      screen = r.out;
      if (screen.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return screen;
  }

  std::string dir_, home_, sock_, path_ = "/usr/bin:/bin";
  int runs_ = 0;
  std::unique_ptr<termChild> server_;
};

TEST_F(TerminfoProcess, ATerminalGetsXtermJovOnceTheSshGuardIsIncluded) {
  auto sshd = internal::sshtest::Sshd::Start();
  if (!sshd) GTEST_SKIP() << sshd.error().message();
  namespace sshconfig = internal::sshconfig;
  const sshconfig::Paths paths{.ConfigDir = home_ + "/.config/jov", .SSHDir = home_ + "/.ssh"};
  ASSERT_FALSE(sshconfig::Setup{.paths = paths}.WriteGuard().err);
  ASSERT_FALSE(internal::terminfo::Install(home_ + "/.terminfo"));
  auto cfg = base::ReadFile((*sshd)->ClientConfig());
  ASSERT_TRUE(cfg);
  std::ofstream((*sshd)->ClientConfig(), std::ios::trunc) << sshconfig::IncludeLine(paths.GuardFile()) << "\n"
                                                          << *cfg;
  path_ = (*sshd)->BinDir() + ":/usr/bin:/bin";

  startServer();
  run r = jov({"new", "term"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"run", "-s", "term", "--shell=none", "--", "sh", "-c", "echo TERM-is-$TERM; exec sleep 1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string block = r.out.substr(0, r.out.find('\n'));
  const std::string screen = waitForScreen("term", block, "TERM-is-xterm");
  EXPECT_NE(screen.find("TERM-is-xterm-jov"), std::string::npos)
      << screen << "\nserver log:\n" << readAll(server_->errPath);
  EXPECT_TRUE(std::filesystem::exists(home_ + "/.terminfo"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.ssh/known_hosts")) << "the test's ssh kept to its own files";
  r = jov({"kill", "term"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
