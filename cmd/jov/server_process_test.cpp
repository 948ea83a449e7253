// `jov server run` as a real process: signals, socket activation, the stop
// operation and two servers on one path.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/context.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/status.h"
#include "internal/server/lifecycle/stop.h"

namespace {

namespace lc = ::internal::server::lifecycle;
using namespace std::chrono_literals;

// A server child: its pid and the read end of its standard error.
struct serverChild {
  pid_t pid = -1;
  int errFd = -1;
  std::string err;
  // Waits for the exit; gives the status, or -1 for a signal.
  int wait(std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (true) {
      drain();
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        ADD_FAILURE() << "server did not exit; its log:\n" << err;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    drain();
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(errFd, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  }
  ~serverChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (errFd >= 0) ::close(errFd);
  }
};

class ServerProcessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovsrv.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    sock_ = dir_ + "/server.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The child's environment: its own runtime, state and config directories.
  std::vector<std::string> childEnv(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + dir_,
                                    "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                    "XDG_RUNTIME_DIR=" + dir_,
                                    "XDG_STATE_HOME=" + dir_ + "/state",
                                    "XDG_CONFIG_HOME=" + dir_ + "/config",
                                    "ASAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts argv with env; fd3, when given, becomes the child's fd 3.
  void spawn(serverChild& c, const std::vector<std::string>& argv, const std::vector<std::string>& env, int fd3 = -1) {
    int errp[2];
    ASSERT_EQ(::pipe2(errp, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    int rc = posix_spawn(&c.pid, av[0], &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(errp[1]);
    c.errFd = errp[0];
    ::fcntl(c.errFd, F_SETFL, O_NONBLOCK);
    ASSERT_EQ(rc, 0);
  }

  lc::Config clientConfig() const {
    lc::Config cfg;
    cfg.Server = sock_;
    cfg.RuntimeDir = dir_ + "/run";
    cfg.StateDir = dir_ + "/state";
    return cfg;
  }

  // Polls server.status until the server answers or the child exits.
  base::Result<lc::ServerStatus> waitServing(serverChild& c) {
    auto until = std::chrono::steady_clock::now() + 30s;
    base::Error last;
    while (std::chrono::steady_clock::now() < until) {
      auto [ctx, stop] = base::WithTimeout(base::Background(), 2s);
      auto st = lc::Status(ctx, clientConfig());
      stop();
      if (st) return st;
      last = st.error();
      c.drain();
      if (::waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
        c.pid = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return base::Unexpected(last ? last : base::New("server exited"));
  }

  // A listening Unix socket at path with mode, as a socket unit makes it.
  int listeningSocket(const std::string& path, mode_t mode) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    return fd;
  }

  // A datagram socket receiving the service-manager notifications.
  int notifySocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  static std::string receive(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  std::string dir_;
  std::string sock_;
};

TEST_F(ServerProcessFixture, SigtermEndsTheServerCleanlyAndRemovesItsSocket) {
  serverChild c;
  spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv());
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  EXPECT_EQ(st->PID, c.pid);
  ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
  EXPECT_EQ(c.wait(), 0) << c.err;
  EXPECT_FALSE(std::filesystem::exists(sock_));
  EXPECT_NE(c.err.find("Jov server stopped"), std::string::npos) << c.err;
}

TEST_F(ServerProcessFixture, ASecondServerOnTheSamePathIsRefused) {
  serverChild first;
  spawn(first, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv());
  auto st = waitServing(first);
  ASSERT_TRUE(st) << st.error().message() << "\n" << first.err;
  serverChild second;
  spawn(second, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv());
  EXPECT_NE(second.wait(), 0);
  EXPECT_NE(second.err.find("server endpoint is already in use"), std::string::npos) << second.err;
  // The first still serves, on its own socket.
  auto again = lc::Status(base::Background(), clientConfig());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->InstanceID, st->InstanceID);
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.err;
}

// Option values are checked before anything starts.
TEST_F(ServerProcessFixture, BadOptionValuesAreRefusedWithTheirMessage) {
  struct badOption {
    std::string arg;
    std::string message;
  };
  const badOption cases[] = {
      {"--log-format=xml", "invalid log format \"xml\" (want text or json)"},
      {"--log-level=Loud", "invalid log level \"Loud\" (want debug, info, warn, or error)"},
      {"--socket-mode=0666", "invalid socket mode \"0666\""},
      {"--socket-mode=rw", "invalid socket mode \"rw\""},
  };
  for (const badOption& b : cases) {
    serverChild c;
    spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_, b.arg}, childEnv());
    EXPECT_NE(c.wait(), 0) << b.arg;
    EXPECT_NE(c.err.find(b.message), std::string::npos) << b.arg << ": " << c.err;
    EXPECT_FALSE(std::filesystem::exists(sock_)) << b.arg;
  }
}

// A killed server leaves its socket file and nothing else: a raw client
// sees the end at once, and the next server takes the stale path over.
TEST_F(ServerProcessFixture, AServerKilledHardLeavesNoLockBehind) {
  serverChild first;
  spawn(first, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv());
  auto st = waitServing(first);
  ASSERT_TRUE(st) << st.error().message() << "\n" << first.err;
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  EXPECT_EQ(first.wait(), -1);
  pollfd p{raw, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  char b;
  // EOF, or a reset when the server had not accepted it yet.
  EXPECT_LE(::read(raw, &b, 1), 0);
  ::close(raw);
  EXPECT_TRUE(std::filesystem::exists(sock_));
  EXPECT_FALSE(lc::Status(base::Background(), clientConfig()));

  serverChild second;
  spawn(second, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv());
  auto next = waitServing(second);
  ASSERT_TRUE(next) << next.error().message() << "\n" << second.err;
  EXPECT_EQ(next->PID, second.pid);
  EXPECT_NE(next->InstanceID, st->InstanceID);
  ::kill(second.pid, SIGTERM);
  EXPECT_EQ(second.wait(), 0) << second.err;
}

// How a service manager starts the server on a socket it made.
enum class activator { kShell, kSystemdSocketActivate };

class ActivationFixture : public ServerProcessFixture, public ::testing::WithParamInterface<activator> {
 protected:
  void start(serverChild& c, int listenFd, const std::string& notifyPath) {
    std::vector<std::string> env = childEnv({"NOTIFY_SOCKET=" + notifyPath});
    if (GetParam() == activator::kShell) {
      spawn(c,
            {"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=jov exec \"$0\" server run --listen \"$1\"",
             JOV_BINARY, sock_},
            env, listenFd);
    } else {
      // It binds the socket itself, then hands it on at fd 3 with only the
      // variables named by -E.
      std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate", "-l", sock_};
      for (const std::string& e : env) argv.push_back("-E" + e.substr(0, e.find('=')));
      for (std::string a : {std::string(JOV_BINARY), std::string("server"), std::string("run"), std::string("--listen"), sock_}) {
        argv.push_back(a);
      }
      spawn(c, argv, env);
    }
  }
  void SetUp() override {
    ServerProcessFixture::SetUp();
    if (GetParam() == activator::kSystemdSocketActivate && ::access("/usr/bin/systemd-socket-activate", X_OK) != 0) {
      GTEST_SKIP() << "systemd-socket-activate is not installed";
    }
  }
};

TEST_P(ActivationFixture, ServesTheInheritedSocketAndLeavesItBehind) {
  int listenFd = -1;
  if (GetParam() == activator::kShell) listenFd = listeningSocket(sock_, 0600);
  const std::string notifyPath = dir_ + "/notify.sock";
  int notify = notifySocket(notifyPath);
  serverChild c;
  start(c, listenFd, notifyPath);
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  EXPECT_EQ(receive(notify, 10s), "READY=1\nSTATUS=Accepting connections");

  ASSERT_FALSE(lc::Stop(base::Background(), clientConfig())) << c.err;
  EXPECT_EQ(c.wait(), 0) << c.err;
  // The manager's socket stays; the next command reaches it again.
  EXPECT_TRUE(std::filesystem::exists(sock_));
  ::close(notify);
  if (listenFd >= 0) ::close(listenFd);
}

TEST_P(ActivationFixture, AWorldWritableSocketIsRefused) {
  if (GetParam() != activator::kShell) GTEST_SKIP() << "the manager chooses the socket's mode itself";
  int listenFd = listeningSocket(sock_, 0666);
  serverChild c;
  start(c, listenFd, "");
  EXPECT_NE(c.wait(), 0);
  EXPECT_NE(c.err.find("has mode 0666, which lets every user on this machine connect"), std::string::npos) << c.err;
  ::close(listenFd);
}

INSTANTIATE_TEST_SUITE_P(Activators, ActivationFixture,
                         ::testing::Values(activator::kShell, activator::kSystemdSocketActivate),
                         [](const auto& info) {
                           return info.param == activator::kShell ? std::string("Shell")
                                                                  : std::string("SystemdSocketActivate");
                         });

}  // namespace
