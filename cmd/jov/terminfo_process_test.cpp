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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/cli/test_world.h"
#include "internal/sshconfig/sshconfig.h"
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

// jov terminfo status as a person types it, in a temporary HOME and
// XDG_CONFIG_HOME with a wrapper ssh first on PATH (ssh reads ~/.ssh from the
// password database, so the wrapper names the home's config with -F, or no
// config at all), against the same report made in process.
class TerminfoStatusProcess : public TerminfoProcess {
 protected:
  void SetUp() override {
    TerminfoProcess::SetUp();
    if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ssh";
    bin_ = dir_ + "/bin";
    tmp_ = dir_ + "/tmp";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(tmp_);
    std::ofstream(bin_ + "/ssh") << "#!/bin/sh\n"
                                    "if [ -f \"$HOME/.ssh/config\" ]; then exec /usr/bin/ssh -F \"$HOME/.ssh/config\" "
                                    "\"$@\"; fi\n"
                                    "exec /usr/bin/ssh -F /dev/null \"$@\"\n";
    ::chmod((bin_ + "/ssh").c_str(), 0755);
    path_ = bin_ + ":/usr/bin:/bin";
  }
  std::vector<std::string> statusEnv() const { return env({"TMPDIR=" + tmp_}); }
  run jovStatus(std::vector<std::string> args) {
    termChild c;
    args.insert(args.begin(), {JOV_BINARY, "terminfo", "status"});
    c.start(args, statusEnv(), dir_ + "/status" + std::to_string(++runs_));
    run r;
    r.status = c.wait();
    r.out = readAll(c.outPath);
    r.err = readAll(c.errPath);
    return r;
  }
  // The same command in this process, on the App's own paths; the machine's
  // drop-in is a path of the test's, since nothing here may read /etc/ssh.
  run inProcess(std::vector<std::string> args) {
    namespace cli = internal::cli;
    cli::App app;
    base::BufferWriter out, err;
    app.Stdout = &out;
    app.Stderr = &err;
    auto world = std::make_shared<cli::FakeWorld>();
    for (const std::string& e : statusEnv()) world->env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    app.World = world;
    app.sshPaths = std::make_shared<internal::sshconfig::Paths>(internal::sshconfig::Paths{
        .ConfigDir = home_ + "/.config/jov", .SSHDir = home_ + "/.ssh", .SystemFile = kSystemFile});
    app.sshProber = std::make_shared<internal::sshconfig::Client>(bin_ + "/ssh");
    args.insert(args.begin(), {"terminfo", "status"});
    // The wrapper ssh that the prober runs reads HOME, and the temporary
    // guard goes to TMPDIR: both from this process's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"TMPDIR", tmp_}, {"HOME", home_}}) {
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    const base::Error e = app.Run(base::Background(), "jov", args);
    for (const auto& [name, old] : saved) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    app.RenderError(e);
    return {internal::cli::ExitStatus(e), out.str(), err.str()};
  }
  // The report without the machine-wide drop-in, which the built program
  // looks for at its fixed place and the in-process run at the test's.
  static std::string withoutSystemGuard(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size() - 1;
      const std::string line = text.substr(at, nl + 1 - at);
      if (!line.starts_with("system guard: ") && line.find("\"system_guard_file\"") == std::string::npos &&
          line.find("\"system_guard_state\"") == std::string::npos) {
        out += line;
      }
      at = nl + 1;
    }
    return out;
  }
  void expectSameReports() {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
      SCOPED_TRACE(args.empty() ? "text" : "json");
      run built = jovStatus(args);
      ASSERT_EQ(built.status, 0) << built.err;
      EXPECT_EQ(built.err, "");
      run here = inProcess(args);
      ASSERT_EQ(here.status, 0) << here.err;
      EXPECT_EQ(withoutSystemGuard(built.out), withoutSystemGuard(here.out));
      EXPECT_NE(built.out.find(args.empty() ? "\nsystem guard: /etc/ssh/ssh_config.d/50-jov.conf is "
                                            : "\"system_guard_file\": \"/etc/ssh/ssh_config.d/50-jov.conf\""),
                std::string::npos)
          << built.out;
      if (!args.empty()) {
        EXPECT_TRUE(base::json::Parse(built.out)) << built.out;
      }
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(tmp_)) left.push_back(e.path().string());
      EXPECT_EQ(left, std::vector<std::string>{}) << "a temporary guard was left behind";
    }
  }
  static constexpr const char* kSystemFile = "/nonexistent/jov-test/ssh_config.d/50-jov.conf";
  std::string bin_, tmp_;
};

TEST_F(TerminfoStatusProcess, AFreshAccountReportsTheSameAsInProcess) {
  expectSameReports();
  run r = jovStatus({});
  EXPECT_NE(r.out.find("\nNot ready: the xterm-jov entry is not installed for this account.\nFix it with: jov "
                       "terminfo setup\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.ssh")) << "status changed nothing";
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.config/jov"));
}

TEST_F(TerminfoStatusProcess, ASetUpAccountReportsTheSameAsInProcess) {
  namespace sshconfig = internal::sshconfig;
  const sshconfig::Paths paths{.ConfigDir = home_ + "/.config/jov", .SSHDir = home_ + "/.ssh"};
  std::filesystem::create_directories(paths.ConfigDir);
  std::ofstream(paths.HostsFile()) << "web1\n";
  sshconfig::Setup setup{.paths = paths};
  ASSERT_FALSE(setup.WriteGuard().err);
  ASSERT_EQ(setup.AddInclude().status, sshconfig::IncludeStatus::Added);
  ASSERT_FALSE(internal::terminfo::Install(home_ + "/.terminfo"));
  expectSameReports();
  run r = jovStatus({});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "term: xterm-jov (the entry is installed and the ssh guard is active)");
  EXPECT_NE(r.out.find("\ndowngrade: in effect, from Jov's guard, and web1 is let through as recorded\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nReady: a terminal started here is given TERM=xterm-jov.\n"), std::string::npos) << r.out;
}

}  // namespace
