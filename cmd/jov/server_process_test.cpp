// `jov server run` as a real process: signals, socket activation, the stop
// operation, two servers on one path, and autostart after hard kills.
#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "cmd/jov/spawn_test_util.h"
#include "base/fs/removetree.h"
#include "base/sync/context.h"
#include "internal/processlock/processlock.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/connect.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/log.h"
#include "internal/server/lifecycle/status.h"
#include "internal/server/lifecycle/stop.h"
#include "sdk/apiclient/eventstream.h"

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
  void TearDown() override { (void)base::RemoveTree(dir_); }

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

  // Starts argv with env; fd3, when given, becomes the child's fd 3, and
  // errFile, when given, its standard error (appending, as a launched
  // server's log).
  void spawn(serverChild& c, const std::vector<std::string>& argv, const std::vector<std::string>& env, int fd3 = -1,
             const std::string& errFile = "") {
    int errp[2];
    ASSERT_EQ(::pipe2(errp, O_CLOEXEC), 0);
    std::vector<jovproc::childFd> fds{jovproc::devNull(0), jovproc::devNull(1)};
    if (errFile.empty()) {
      fds.push_back({2, errp[1]});
    } else {
      fds.push_back({2, -1, errFile, O_WRONLY | O_CREAT | O_APPEND});
    }
    if (fd3 >= 0) fds.push_back({3, fd3});
    int rc = jovproc::spawnChild(c.pid, argv, env, fds);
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

  // A jov command run to its end, as a user types it.
  struct jovRun {
    int status = -1;
    std::string out, err;
  };
  jovRun jov(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), JOV_BINARY);
    jovproc::fileChild c;
    c.start(args, childEnv(std::move(extra)), dir_ + "/cmd." + std::to_string(++runs_));
    jovRun r;
    r.status = c.wait(std::chrono::seconds(60));
    auto slurp = [](const std::string& path) {
      std::ifstream in(path);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    r.out = slurp(c.outPath);
    r.err = slurp(c.errPath);
    return r;
  }
  // The client environment for the server at sock_, with no autostart.
  std::vector<std::string> clientEnv() const { return {"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}; }
  // The screen of session once it shows marker (what a program prints as
  // it ends its line), or the last one after 30 s.
  std::string screenShowing(const std::string& session, std::string_view marker) {
    std::string screen;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      screen = jov({"capture", "-s", session}, clientEnv()).out;
      if (screen.find(marker) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen;
  }

  std::string dir_;
  std::string sock_;
  int runs_ = 0;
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

// The threads of a live server process, and their names.
std::vector<std::string> threadsOf(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

std::string joinNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// An idle server's threads do not grow with its idle connections (silent
// ones, ones between kept-alive requests, control connections, and control
// connections that have not yet said hello) nor with its
// sessions: each waits without a thread of its own. A thread that runs or
// waits in a task shows the task's name; an idle pool thread shows
// "jov-pool", and those a burst of connections leaves behind age out.
TEST_F(ServerProcessFixture, IdleConnectionsAndSessionsMakeNoThreads) {
  constexpr int kSilent = 400, kKept = 200, kControl = 40, kSessions = 50, kNoHello = 100;
  struct rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < kSilent + kKept + kNoHello + 256) {
    struct rlimit raised = rl;
    raised.rlim_cur = std::min<rlim_t>(rl.rlim_max, kSilent + kKept + kNoHello + 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  serverChild c;
  // The log goes to a file: a pipe nobody reads while the test runs would
  // fill and hold up the server's every log line.
  spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv(), -1, dir_ + "/server.log");
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  auto [ctx, stop] = base::WithTimeout(base::Background(), 60s);
  auto conn = lc::Connect(ctx, clientConfig());
  ASSERT_TRUE(conn) << conn.error().message();
  auto busy = [](const std::vector<std::string>& names) {
    return size_t(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n != "jov-pool"; }));
  };
  std::this_thread::sleep_for(500ms);
  const auto before = threadsOf(c.pid);

  for (int i = 0; i < kSessions; ++i) {
    auto made = conn->Control->InvokeRaw(ctx, "session.create", "{}");
    ASSERT_TRUE(made) << made.error().message();
  }
  std::vector<lc::Connection> controls;
  for (int i = 0; i < kControl; ++i) {
    auto one = lc::Connect(ctx, clientConfig());
    ASSERT_TRUE(one) << one.error().message();
    controls.push_back(std::move(*one));
  }
  auto dialRaw = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::vector<int> fds;
  for (int i = 0; i < kSilent; ++i) fds.push_back(dialRaw());
  // n connections that each send req and keep the connection after an
  // answer whose head starts with want; how many got it.
  auto openAnswered = [&](int n, const std::string& req, std::string_view want) {
    int got = 0;
    for (int i = 0; i < n; ++i) {
      int fd = dialRaw();
      fds.push_back(fd);
      EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
      pollfd p{fd, POLLIN, 0};
      char buf[512];
      if (::poll(&p, 1, 10000) == 1 && ::recv(fd, buf, sizeof buf, 0) >= ssize_t(want.size()) &&
          std::string_view(buf, want.size()) == want) {
        ++got;
      }
    }
    return got;
  };
  EXPECT_EQ(openAnswered(kKept, "GET /api/none HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404"), kKept);
  // Upgraded to the control protocol, and then silent: the server waits
  // up to its hello deadline for each.
  EXPECT_EQ(openAnswered(kNoHello,
                         "GET /api/control HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Protocol: jov.control.v1\r\n\r\n",
                         "HTTP/1.1 101"),
            kNoHello);
  // Within the header timeout and the hello deadline, so that the silent
  // ones are still open.
  std::this_thread::sleep_for(1s);
  const auto during = threadsOf(c.pid);
  EXPECT_LE(busy(during), busy(before) + 2) << "before: " << joinNames(before) << "\nduring: " << joinNames(during);
  EXPECT_LE(during.size(), 64u) << joinNames(during);
  auto again = conn->Control->InvokeRaw(ctx, "session.list", "{}");
  EXPECT_TRUE(again) << again.error().message();

  for (int fd : fds) ::close(fd);
  for (auto& one : controls) (void)one.Close();
  stop();
  (void)conn->Close();
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// The session limit reaches the server object, and a log file on standard
// error stays below its size.
TEST_F(ServerProcessFixture, LimitsAndTheLogSizeReachTheServer) {
  const std::string logPath = dir_ + "/server.log";
  serverChild c;
  spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_, "--max-sessions", "1", "--log-max-size", "320",
            "--log-level", "debug"},
        childEnv(), -1, logPath);
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  auto [ctx, stop] = base::WithTimeout(base::Background(), 20s);
  auto conn = lc::Connect(ctx, clientConfig());
  ASSERT_TRUE(conn) << conn.error().message();
  auto one = conn->Control->InvokeRaw(ctx, "session.create", "{}");
  ASSERT_TRUE(one) << one.error().message();
  auto two = conn->Control->InvokeRaw(ctx, "session.create", "{}");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("maximum of 1 sessions"), std::string::npos) << two.error().message();
  stop();
  (void)conn->Close();
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err;
  const auto size = std::filesystem::file_size(logPath);
  EXPECT_GT(size, 0u);
  EXPECT_LE(size, 320u);
  std::ifstream in(logPath);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The run wrote more than the limit: its first line went with an emptying.
  EXPECT_NE(log.find("Jov server stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("raised the open-file limit"), std::string::npos) << log;
}

// client.set_script against the built server: the sandboxed script host
// refuses a script that does not compile, that reaches for a file or that
// asks for a gigabyte, and the server goes on answering.
TEST_F(ServerProcessFixture, ClientScriptsLoadSandboxedInTheServer) {
  serverChild c;
  spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv());
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  auto [ctx, stop] = base::WithTimeout(base::Background(), 60s);
  auto conn = lc::Connect(ctx, clientConfig());
  ASSERT_TRUE(conn) << conn.error().message();
  auto setScript = [&](const std::string& source) {
    std::string quoted;
    for (char ch : source) {
      if (ch == '\n') {
        quoted += "\\n";
        continue;
      }
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    return conn->Control->InvokeRaw(ctx, "client.set_script",
                                    R"({"scripts":[{"name":"demo.lua","source":")" + quoted + R"("}]})");
  };
  struct refusal {
    const char* source;
    const char* text;
  };
  const refusal refused[] = {
      {"x = = 1", "demo.lua:1: unexpected symbol near '='"},
      {"io.open(\"notes.txt\")", "demo.lua:1: attempt to index a non-table object(nil) with key 'open'"},
      {"local s = string.rep(\"x\", 2^30)", "not enough memory"},
  };
  for (const auto& r : refused) {
    auto out = setScript(r.source);
    ASSERT_FALSE(out) << r.source;
    EXPECT_EQ(base::CodeOf(out.error()), "bad_request") << out.error().message();
    EXPECT_NE(out.error().message().find(r.text), std::string::npos) << out.error().message();
  }
  auto ok = setScript("local t = {} for i = 1, 10 do t[i] = string.format('%d', i) end");
  ASSERT_TRUE(ok) << ok.error().message();
  // Declarations of hosts and settings only warn in a client's script, at
  // their lines; the JSON library is there.
  auto declared = setScript(
      "jov.host{}\njov.set(\"a\", 1)\n"
      "assert(jov.json.encode({b = 1, a = {1, 2}}) == '{\"a\":[1,2],\"b\":1}')");
  ASSERT_TRUE(declared) << declared.error().message();
  EXPECT_NE(declared->find(R"({"severity":"warning","source":"demo.lua:1","message":"jov.host: hosts are declared in the server's init.lua, so this call has no effect"})"),
            std::string::npos)
      << *declared;
  EXPECT_NE(declared->find(R"({"severity":"warning","source":"demo.lua:2","message":"jov.set: settings are set in the server's init.lua, so this call has no effect"})"),
            std::string::npos)
      << *declared;
  stop();
  (void)conn->Close();

  serverChild ls;
  spawn(ls, {JOV_BINARY, "ls"}, childEnv({"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}));
  EXPECT_EQ(ls.wait(), 0) << ls.err;
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err;
}

// A client script whose handler never returns: the events it cannot take
// are dropped, the client hears of it once, and the server goes on.
TEST_F(ServerProcessFixture, AClientScriptThatFallsBehindIsReportedOnce) {
  serverChild c;
  spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv());
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  auto [ctx, stop] = base::WithTimeout(base::Background(), 90s);
  auto conn = lc::Connect(ctx, clientConfig());
  ASSERT_TRUE(conn) << conn.error().message();
  auto created = conn->Control->InvokeRaw(ctx, "session.create", "{}");
  ASSERT_TRUE(created) << created.error().message();
  size_t at = created->find("\"session_id\":\"");
  ASSERT_NE(at, std::string::npos) << *created;
  at += 14;
  const std::string sid = created->substr(at, created->find('"', at) - at);
  const std::string target = R"({"session_id":")" + sid + "\"";
  auto attached = conn->Control->InvokeRaw(ctx, "session.attach", target + "}");
  ASSERT_TRUE(attached) << attached.error().message();
  auto labelled = conn->Control->InvokeRaw(ctx, "session.set_label", target + R"(,"label":"work"})");
  ASSERT_TRUE(labelled) << labelled.error().message();
  auto set = conn->Control->InvokeRaw(
      ctx, "client.set_script",
      R"js({"scripts":[{"name":"slow.lua","source":"jov.on('session_label_changed', function() while true do end end)"}]})js");
  ASSERT_TRUE(set) << set.error().message();
  for (int i = 0; i < 70; ++i) {
    auto r = conn->Control->InvokeRaw(ctx, "session.set_label", target + R"(,"label":"label )" + std::to_string(i) + "\"}");
    ASSERT_TRUE(r) << i << ": " << r.error().message();
  }
  // Every event queued so far, until the stream stays quiet.
  int dropped = 0;
  std::string seen;
  while (true) {
    auto [quiet, cancelQuiet] = base::WithTimeout(ctx, 3s);
    auto frame = conn->Control->ReadEvent(quiet);
    cancelQuiet();
    if (!frame) break;
    const std::string& payload = frame->Payload.text;
    if (payload.find("\"client_script_events_dropped\"") == std::string::npos) continue;
    ++dropped;
    seen = payload;
  }
  EXPECT_EQ(dropped, 1) << seen;
  EXPECT_NE(seen.find("\"event_name\":\"session_label_changed\""), std::string::npos) << seen;
  stop();
  (void)conn->Close();

  serverChild ls;
  spawn(ls, {JOV_BINARY, "ls"}, childEnv({"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}));
  EXPECT_EQ(ls.wait(), 0) << ls.err;
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err;
}

// A client's script binds keys and declares actions; the answer names the
// keys to send and every problem at its line.
TEST_F(ServerProcessFixture, AClientScriptsKeysAndDiagnosticsComeBackFromSetScript) {
  serverChild c;
  spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv());
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  auto [ctx, stop] = base::WithTimeout(base::Background(), 60s);
  auto conn = lc::Connect(ctx, clientConfig());
  ASSERT_TRUE(conn) << conn.error().message();
  auto set = conn->Control->InvokeRaw(
      ctx, "client.set_script",
      R"js({"scripts":[{"name":"demo.lua","source":"jov.bind(\"ctrl+g\", function() end)\njov.bind(\"resize/h\", function() end)\njov.action{name = \"x\", run = function() end}\njov.action{name = \"y\", title = \"Y\", run = function() end}\n"}]})js");
  ASSERT_TRUE(set) << set.error().message();
  const std::string& out = *set;
  EXPECT_NE(out.find(R"("bindings":["ctrl+g"])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"severity":"error","source":"demo.lua:2","message":"jov.bind: \"resize/h\" binds a function, but a binding in a mode can only bind an action by name, so define one with jov.action and bind that","mode":"resize"})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"severity":"error","source":"demo.lua:3","message":"jov.action: field \"title\" is required"})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"severity":"warning","message":"1 action defined here is not offered anywhere. Actions in a client script run from a later version of Jov"})"),
            std::string::npos)
      << out;
  stop();
  (void)conn->Close();
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err;
}

// A client script's handlers and key functions call the API for the
// session of their event, as `jov` users see it; a handler that sends
// client.key for its own client is refused at once instead of waiting on
// its own queue.
TEST_F(ServerProcessFixture, AClientScriptsHandlersCallTheAPIForTheirSession) {
  serverChild c;
  spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv());
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  auto [ctx, stop] = base::WithTimeout(base::Background(), 120s);
  auto conn = lc::Connect(ctx, clientConfig());
  ASSERT_TRUE(conn) << conn.error().message();
  auto created = conn->Control->InvokeRaw(ctx, "session.create", "{}");
  ASSERT_TRUE(created) << created.error().message();
  size_t at = created->find("\"session_id\":\"");
  ASSERT_NE(at, std::string::npos) << *created;
  at += 14;
  const std::string sid = created->substr(at, created->find('"', at) - at);
  const std::string target = R"({"session_id":")" + sid + "\"";
  ASSERT_TRUE(conn->Control->InvokeRaw(ctx, "session.attach", target + "}"));
  ASSERT_TRUE(conn->Control->InvokeRaw(ctx, "session.set_label", target + R"(,"label":"work"})"));
  auto set = conn->Control->InvokeRaw(ctx, "client.set_script", R"js({"scripts":[{"name":"client.lua","source":")js"
      R"js(local armed = false\n)js"
      R"js(jov.on('window_created', function() jov.session.set_label{label = 'seen'}; armed = true end)\n)js"
      R"js(jov.on('block_created', function(ctx)\n)js"
      R"js(  if not armed then return end\n)js"
      R"js(  armed = false\n)js"
      R"js(  local r, err = jov.call('client.key', {session_id = ctx.session_id, key = {key = 'key_x', text = 'x'}})\n)js"
      R"js(  jov.session.set_label{label = 'refused: ' .. tostring(err)}\n)js"
      R"js(end)\n)js"
      R"js(jov.bind('ctrl+g', function() jov.session.set_label{label = 'pressed-ctrl-g'}; return true end)\n)js"
      R"js(jov.bind('ctrl+r', function(ctx)\n)js"
      R"js(  local r, err = jov.call('client.key', {session_id = ctx.session_id, key = {key = 'key_x', text = 'x'}})\n)js"
      R"js(  jov.session.set_label{label = 'bound: ' .. tostring(err)}; return true\n)js"
      R"js(end)\n"}]})js");
  ASSERT_TRUE(set) << set.error().message();

  auto jov = [&](std::vector<std::string> args) {
    serverChild run;
    args.insert(args.begin(), JOV_BINARY);
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    int errp[2];
    EXPECT_EQ(::pipe2(errp, O_CLOEXEC), 0);
    int rc = jovproc::spawnChild(run.pid, args, childEnv({"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}),
                                 {jovproc::devNull(0), {1, out[1]}, {2, errp[1]}});
    ::close(out[1]);
    ::close(errp[1]);
    run.errFd = errp[0];
    ::fcntl(run.errFd, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(rc, 0);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = run.wait();
    EXPECT_EQ(status, 0) << run.err;
    return text;
  };
  // The handler runs after the command returns: poll what jov ls prints.
  auto waitLabel = [&](const std::string& want) {
    std::string last;
    for (int i = 0; i < 300; ++i) {
      last = jov({"ls"});
      if (last.find(want) != std::string::npos) return last;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "jov ls never printed " << want << "; last:\n" << last;
    return last;
  };
  jov({"window", "new", "-s", "work", "logs"});
  waitLabel("seen");
  jov({"split", "-s", "seen"});
  waitLabel("refused: dispatching client key to script: client operation cannot re-enter its script");
  // A key the script bound to a function runs it and is taken.
  auto pressed = conn->Control->InvokeRaw(
      ctx, "client.key", target + R"(,"key":{"key":"key_g","mods":"ctrl","unshifted_codepoint":103}})");
  ASSERT_TRUE(pressed) << pressed.error().message();
  EXPECT_NE(pressed->find(R"("handled":true)"), std::string::npos) << *pressed;
  waitLabel("pressed-ctrl-g");
  // A binding that sends client.key for its own client is refused, not left waiting.
  auto again = conn->Control->InvokeRaw(
      ctx, "client.key", target + R"(,"key":{"key":"key_r","mods":"ctrl","unshifted_codepoint":114}})");
  ASSERT_TRUE(again) << again.error().message();
  waitLabel("bound: ");
  EXPECT_NE(jov({"ls"}).find("cannot re-enter its script"), std::string::npos);
  stop();
  (void)conn->Close();
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err;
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

// Option values are checked before anything starts: what the flag parser
// refuses is a usage error, what the configuration refuses a failure.
TEST_F(ServerProcessFixture, BadOptionValuesAreRefusedWithTheirMessageAndStatus) {
  struct badOption {
    std::vector<std::string> args;
    std::string message;
    int status;
  };
  const badOption cases[] = {
      {{"--log-format=xml"}, "invalid log format \"xml\" (want text or json)", 2},
      {{"--log-level=Loud"}, "invalid log level \"Loud\" (want debug, info, warn, or error)", 2},
      {{"--socket-mode=0666"}, "invalid socket mode \"0666\"", 2},
      {{"--socket-mode=rw"}, "invalid socket mode \"rw\"", 2},
      {{"--log-max-size=50MB"}, "invalid byte size \"50MB\"", 2},
      {{"--max-sessions=-1"}, "invalid --max-sessions -1", 2},
      {{"operand"}, "operand", 2},
      {{"--tailscale-auth-key-file=key"}, "--tailscale-auth-key-file requires --tailscale", 1},
      {{"--tailscale-advertise-tag=tag:ci"}, "--tailscale-advertise-tag requires --tailscale", 1},
      {{"--tailscale", "--tailscale-advertise-tag=tag:ci"},
       "--tailscale-advertise-tag requires --tailscale-allow-tailnet-members", 1},
      {{"--tailscale"}, "this build has no embedded Tailscale node (unsupported operation)", 1},
      {{"--extra-listen=login-server:///tmp/x.sock"}, "this build has no login server", 1},
      {{"--extra-listen=bogus://x"}, "invalid --extra-listen \"bogus://x\"", 1},
      {{"--extra-listen=http://127.0.0.1:1"}, "is a TCP endpoint whose callers Jov cannot identify", 1},
  };
  for (const badOption& b : cases) {
    std::vector<std::string> argv = {JOV_BINARY, "server", "run", "--listen", sock_};
    argv.insert(argv.end(), b.args.begin(), b.args.end());
    serverChild c;
    spawn(c, argv, childEnv());
    EXPECT_EQ(c.wait(), b.status) << b.args[0] << ": " << c.err;
    EXPECT_NE(c.err.find(b.message), std::string::npos) << b.args[0] << ": " << c.err;
    EXPECT_FALSE(std::filesystem::exists(sock_)) << b.args[0];
  }
  serverChild primary;
  spawn(primary, {JOV_BINARY, "server", "run", "--listen", "tailnet://:7777"}, childEnv());
  EXPECT_EQ(primary.wait(), 1) << primary.err;
  EXPECT_NE(primary.err.find("requires --extra-listen instead"), std::string::npos) << primary.err;
}

TEST_F(ServerProcessFixture, ServeIsAHiddenNameOfServerRun) {
  jovRun help = jov({"serve", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Run a Jov server in the foreground until it is stopped."), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("jov serve [flags]"), std::string::npos) << help.out;
  jovRun top = jov({"--help"});
  EXPECT_EQ(top.status, 0) << top.err;
  EXPECT_EQ(top.out.find("\n  serve "), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("\n  server "), std::string::npos) << top.out;
}

// With no flags the server is at the runtime root's default socket, and
// the limits reach the server object.
TEST_F(ServerProcessFixture, WithoutFlagsItServesTheDefaultEndpointAndHoldsItsSessionLimit) {
  sock_ = dir_ + "/run/server.sock";
  serverChild c;
  spawn(c, {JOV_BINARY, "server", "run", "--max-sessions", "2"}, childEnv());
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  EXPECT_EQ(st->PID, c.pid);
  EXPECT_FALSE(st->HostID.empty());
  for (int i = 0; i < 2; ++i) {
    jovRun made = jov({"new"}, {"JOV_AUTOSTART=false"});
    EXPECT_EQ(made.status, 0) << made.err;
  }
  jovRun third = jov({"new"}, {"JOV_AUTOSTART=false"});
  EXPECT_NE(third.status, 0);
  EXPECT_NE(third.err.find("server already has its maximum of 2 sessions"), std::string::npos) << third.err;
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err;
  // Text lines at info level, each naming the command.
  EXPECT_NE(c.err.find("command=\"jov server run\""), std::string::npos) << c.err;
  EXPECT_EQ(c.err.find("level=DEBUG"), std::string::npos) << c.err;
}

// A state directory below a regular file cannot be made, even by root: the
// server says what it goes without and serves.
TEST_F(ServerProcessFixture, AStateDirectoryThatCannotBeMadeGivesWarningsAndTheServerServes) {
  std::ofstream(dir_ + "/blocker") << "a file";
  serverChild c;
  spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_, "--state-dir", dir_ + "/blocker/state"}, childEnv());
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  jovRun made = jov({"new", "work"}, clientEnv());
  EXPECT_EQ(made.status, 0) << made.err;
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err;
  // The paths below it can be named, but nothing there can be opened.
  for (const char* warning : {"WARN continuing without host identity", "WARN not saving sessions"}) {
    EXPECT_NE(c.err.find(warning), std::string::npos) << warning << " in " << c.err;
  }
}

// The child of a supervisor: Ctrl+C in a terminal it shares does not stop
// it, the supervisor's SIGTERM does, after the final save.
TEST_F(ServerProcessFixture, ASupervisedServerIgnoresInterruptsAndSavesOnTermination) {
  const std::string logPath = dir_ + "/server.log";
  serverChild c;
  spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv({"JOV_SERVER_SUPERVISED=1"}), -1, logPath);
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  jovRun made = jov({"new", "kept"}, clientEnv());
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(::kill(c.pid, SIGINT), 0);
  // Nothing to wait on for a signal that does nothing: give it time, then
  // the same server must still answer.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::waitpid(c.pid, nullptr, WNOHANG), 0) << "the interrupt ended the server";
  auto still = lc::Status(base::Background(), clientConfig());
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(still->InstanceID, st->InstanceID);
  ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
  EXPECT_EQ(c.wait(), 0);
  std::ifstream in(logPath);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("Jov server stopped"), std::string::npos) << log;
  // The next server restores what the final save wrote.
  serverChild next;
  spawn(next, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv());
  auto again = waitServing(next);
  ASSERT_TRUE(again) << again.error().message() << "\n" << next.err;
  jovRun ls = jov({"ls"}, clientEnv());
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("kept"), std::string::npos) << ls.out;
  ::kill(next.pid, SIGTERM);
  EXPECT_EQ(next.wait(), 0) << next.err;
}

// A supervised server's log on a regular file is kept below 50 MiB unless
// --log-max-size says otherwise; a log already at the limit shows which.
TEST_F(ServerProcessFixture, ASupervisedServersLogLimitIsFiftyMebibytesUnlessGiven) {
  struct limitCase {
    std::string name;
    bool supervised;
    std::vector<std::string> args;
    bool emptied;
  };
  const limitCase cases[] = {
      {"supervised", true, {}, true},
      {"supervised with an explicit 0", true, {"--log-max-size", "0"}, false},
      {"not supervised", false, {}, false},
  };
  constexpr off_t kLimit = 50 * 1024 * 1024;
  for (const limitCase& lc_ : cases) {
    SCOPED_TRACE(lc_.name);
    const std::string logPath = dir_ + "/limit.log";
    {
      // Sparse: the size without the disk.
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, kLimit), 0);
      ::close(fd);
    }
    std::vector<std::string> argv = {JOV_BINARY, "server", "run", "--listen", sock_};
    argv.insert(argv.end(), lc_.args.begin(), lc_.args.end());
    serverChild c;
    spawn(c, argv, childEnv(lc_.supervised ? std::vector<std::string>{"JOV_SERVER_SUPERVISED=1"}
                                           : std::vector<std::string>{}),
          -1, logPath);
    auto st = waitServing(c);
    ASSERT_TRUE(st) << st.error().message();
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(), 0);
    const auto size = std::filesystem::file_size(logPath);
    if (lc_.emptied) {
      EXPECT_LT(size, 1024u * 1024u);
    } else {
      EXPECT_GT(size, static_cast<uintmax_t>(kLimit));
    }
    std::filesystem::remove(logPath);
  }
}

// Each terminal's SSH_AUTH_SOCK is a link of its own in the server's agent
// directory, leading to the agent the server was started with.
TEST_F(ServerProcessFixture, ATerminalsAgentSocketLiesInTheAgentDirectoryAndReachesTheServersAgent) {
  const std::string agentSock = dir_ + "/agent.sock", key = dir_ + "/id_ed25519";
  jovproc::fileChild agent;
  agent.start({"/usr/bin/ssh-agent", "-D", "-a", agentSock}, childEnv(), dir_ + "/agent");
  for (int i = 0; i < 500 && !std::filesystem::exists(agentSock); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(agentSock));
  jovproc::fileChild keygen;
  keygen.start({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "agent-of-the-server", "-f", key},
               childEnv(), dir_ + "/keygen");
  ASSERT_EQ(keygen.wait(), 0);
  jovproc::fileChild add;
  add.start({"/usr/bin/ssh-add", key}, childEnv({"SSH_AUTH_SOCK=" + agentSock}), dir_ + "/add");
  ASSERT_EQ(add.wait(), 0);

  serverChild c;
  spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv({"SSH_AUTH_SOCK=" + agentSock}));
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  auto ep = lc::ParseListenEndpoint(sock_);
  ASSERT_TRUE(ep);
  auto agentDir = lc::AgentSocketDir(dir_ + "/run", *ep);
  ASSERT_TRUE(agentDir) << agentDir.error().message();
  const std::string script =
      "case \"$SSH_AUTH_SOCK\" in \"$AGENTS\"/*) echo in-the-agent-directory;; *) echo \"elsewhere: "
      "$SSH_AUTH_SOCK\";; esac; /usr/bin/ssh-add -l; exec sleep 600";
  jovRun made = jov({"new", "agent", "--shell=none", "--env", "AGENTS=" + *agentDir, "--", "/bin/sh", "-c", script},
                    clientEnv());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string screen = screenShowing("agent", "agent-of-the-server");
  EXPECT_NE(screen.find("in-the-agent-directory"), std::string::npos) << screen;
  EXPECT_NE(screen.find("agent-of-the-server"), std::string::npos) << screen;
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err;
  // The directory goes with the server.
  EXPECT_FALSE(std::filesystem::exists(*agentDir));
}

// The server starts itself again with small heap thread caches, a setting
// its terminals' programs must not inherit; one its caller set is the
// caller's, which the server keeps and passes on unchanged.
TEST_F(ServerProcessFixture, ATerminalsProgramsInheritOnlyTheCallersHeapSettings) {
  struct {
    const char* name;
    std::vector<std::string> extra;
    std::string serverHas;  // in the environment the server was started with last
    std::string programSees;
  } cases[] = {
      {"none given", {}, "GLIBC_TUNABLES=glibc.malloc.tcache_max=", "tunables=unset restarted=unset"},
      {"the caller's", {"GLIBC_TUNABLES=glibc.malloc.perturb=0"}, "GLIBC_TUNABLES=glibc.malloc.perturb=0",
       "tunables=glibc.malloc.perturb=0 restarted=unset"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serverChild c;
    spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_, "--restore=false"}, childEnv(tc.extra));
    auto st = waitServing(c);
    ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
    std::ifstream environ("/proc/" + std::to_string(c.pid) + "/environ");
    std::string started((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    EXPECT_NE(started.find(tc.serverHas), std::string::npos) << started;
    const std::string script =
        "echo \"tunables=${GLIBC_TUNABLES-unset} restarted=${JOV_HEAP_RESTARTED-unset}\"; exec sleep 600";
    jovRun made = jov({"new", "heap", "--shell=none", "--", "/bin/sh", "-c", script}, clientEnv());
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string screen = screenShowing("heap", "restarted=");
    EXPECT_NE(screen.find(tc.programSees), std::string::npos) << screen;
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(), 0) << c.err;
  }
}

// A killed server leaves its socket file and nothing else: a raw client
// sees the end at once, and the next server takes the stale path over.
// A client's key map, merged by the server: two defaults layers, one
// override and the client's own action.
TEST_F(ServerProcessFixture, ClientKeymapMergesTheClientsLayers) {
  const std::string logPath = dir_ + "/server.log";
  serverChild c;
  spawn(c, {JOV_BINARY, "server", "run", "--listen", sock_}, childEnv(), -1, logPath);
  auto st = waitServing(c);
  ASSERT_TRUE(st) << st.error().message() << "\n" << c.err;
  auto [ctx, stop] = base::WithTimeout(base::Background(), 20s);
  auto conn = lc::Connect(ctx, clientConfig());
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string clear = "com.brindlewharf.terminal.clear";
  const std::string request = R"({"actions":[{"name":"own.act","kind":"client"}],)"
                              R"("defaults":[{"name":"base","bindings":[{"keys":["ctrl+a"],"action":"own.act"}]},)"
                              R"({"name":"base2","bindings":[{"keys":["ctrl+b"],"action":")" + clear + R"("}]}],)"
                              R"("overrides":[{"name":"mine","bindings":[{"keys":["ctrl+a","b"],"action":"own.act"},)"
                              R"({"keys":["ctrl+c"],"action":"nope"},)"
                              R"({"keys":["ctrl+d"],"action":")" + clear + R"(","args":{"no":1}}]}]})";
  auto reply = conn->Control->InvokeRaw(ctx, "client.keymap", request);
  ASSERT_TRUE(reply) << reply.error().message();
  const std::string& out = *reply;
  std::vector<size_t> at;
  for (std::string key : {R"(["ctrl+d"])", R"(["ctrl+c"])", R"(["ctrl+a","b"])", R"(["ctrl+b"])", R"(["ctrl+a"])"}) {
    at.push_back(out.find(R"("keys":)" + key));
    EXPECT_NE(at.back(), std::string::npos) << key << " in " << out;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << out;
  EXPECT_NE(out.find(R"(unknown action \"nope\")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(\"ctrl+a\" (base) cannot fire, because key sequence \"ctrl+a b\" is bound above it (mine))"),
            std::string::npos)
      << out;
  const bool argsWarned = out.find(R"(arguments for \")" + clear) != std::string::npos ||
                          out.find(R"(\")" + clear + R"(\" takes no arguments)") != std::string::npos;
  EXPECT_TRUE(argsWarned) << out;
  EXPECT_NE(out.find(R"("name":")" + clear + R"(")"), std::string::npos) << "the block action is listed: " << out;
  stop();
  (void)conn->Close();
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err;
  std::ifstream in(logPath);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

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

namespace {

// Clients that start their own server: the built jov, run as the command
// line would run it, at the default endpoint of a private runtime root.
class AutostartFixture : public ServerProcessFixture {
 protected:
  void TearDown() override {
    // Autostarted servers live in sessions of their own; none may outlast the test.
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    ServerProcessFixture::TearDown();
  }

  lc::CommandFactory jovFactory() const {
    return [env = childEnv()](const lc::Endpoint& ep, bool exitEmpty) -> base::Result<base::Cmd> {
      base::Cmd cmd;
      cmd.path = JOV_BINARY;
      // The command line's own autostart arguments.
      cmd.args = {"jov", "server", "run", "--listen", ep.String()};
      if (exitEmpty) cmd.args.push_back("--exit-empty");
      for (const char* a : {"--log-max-size", "50MiB", "--max-sessions", "64", "--max-blocks", "1024", "--max-windows",
                            "64", "--max-panes", "64", "--log-format", "text"}) {
        cmd.args.push_back(a);
      }
      cmd.env = env;
      return cmd;
    };
  }

  // A command that writes a line to its log and dies by SIGKILL before it
  // reports readiness.
  static lc::CommandFactory killedBeforeReadyFactory() {
    return [](const lc::Endpoint&, bool) -> base::Result<base::Cmd> {
      base::Cmd cmd;
      cmd.path = "/bin/sh";
      cmd.args = {"sh", "-c", "echo 'opening the state directory' >&2; kill -KILL $$"};
      cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
      return cmd;
    };
  }

  lc::Config autostartConfig() const {
    lc::Config cfg;
    cfg.RuntimeDir = dir_ + "/run";
    cfg.StateDir = dir_ + "/state";
    cfg.Autostart = true;
    cfg.CommandFactory = jovFactory();
    // The test's own JOV_SERVER, if any, must not choose the endpoint.
    cfg.Environment.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return cfg;
  }

  base::Result<lc::Connection> connect(const lc::Config& cfg) {
    auto [ctx, stop] = base::WithTimeout(base::Background(), 30s);
    auto conn = lc::Connect(ctx, cfg);
    stop();
    return conn;
  }

  // The status over conn, remembering the pid for the tear-down.
  lc::ServerStatus statusOf(const lc::Connection& conn) {
    auto st = conn.Status(base::Background(), dir_ + "/state");
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    if (!st) return {};
    started_.insert(static_cast<pid_t>(st->PID));
    return *st;
  }

  std::string startLock() const {
    auto ep = lc::defaultEndpoint(dir_ + "/run");
    EXPECT_TRUE(ep);
    auto paths = lc::runtimePathsFor(dir_ + "/run", *ep);
    EXPECT_TRUE(paths);
    return paths->start_lock;
  }

  std::set<pid_t> started_;
};

// The bound on "promptly": far above a normal failure, far below a hang.
constexpr auto kPrompt = 10s;

TEST_F(AutostartFixture, KillingTheServerFailsEveryClientAndTheNextConnectStartsAFreshOne) {
  auto first = connect(autostartConfig());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Started);
  const lc::ServerStatus before = statusOf(*first);
  ASSERT_GT(before.PID, 0);

  // Three clients: one calling without pause, one waiting for events, one idle.
  auto caller = connect(autostartConfig());
  auto watcher = connect(autostartConfig());
  ASSERT_TRUE(caller && watcher);
  EXPECT_FALSE(caller->Started);
  auto events = sdk::apiclient::OpenEventStream(base::Background(), watcher->Control,
                                                {.AllSessions = true, .ServerEvents = true});
  ASSERT_TRUE(events) << events.error().message();

  std::atomic<int> calls{0};
  auto calling = std::async(std::launch::async, [&]() -> base::Error {
    for (;;) {
      auto got = caller->Control->InvokeRaw(base::Background(), "server.status", "{}");
      if (!got) return got.error();
      calls.fetch_add(1);
    }
  });
  auto waiting = std::async(std::launch::async, [&]() -> base::Error {
    auto ev = (*events)->Next(base::Background());
    return ev ? base::New("an event arrived") : ev.error();
  });
  while (calls.load() < 3) std::this_thread::sleep_for(5ms);

  ASSERT_EQ(::kill(static_cast<pid_t>(before.PID), SIGKILL), 0);
  ASSERT_EQ(calling.wait_for(kPrompt), std::future_status::ready) << "the calling client hangs";
  EXPECT_TRUE(calling.get());
  ASSERT_EQ(waiting.wait_for(kPrompt), std::future_status::ready) << "the event watcher hangs";
  EXPECT_NE(waiting.get().message(), "an event arrived");
  EXPECT_TRUE(first->Control->Done().WaitFor(kPrompt)) << "the idle client never notices";

  // The socket file is stale now; the next Connect replaces the server.
  auto again = connect(autostartConfig());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Started);
  const lc::ServerStatus after = statusOf(*again);
  EXPECT_NE(after.PID, before.PID);
  EXPECT_NE(after.InstanceID, before.InstanceID);
  // Nobody holds the start lock any more.
  auto [lctx, lstop] = base::WithTimeout(base::Background(), 1s);
  auto lock = internal::processlock::Acquire(lctx, startLock(), 10ms);
  lstop();
  EXPECT_TRUE(lock) << lock.error().message();
}

TEST_F(AutostartFixture, AServerKilledBeforeReadinessGivesItsLogThenTheNextStartIsClean) {
  lc::Config bad = autostartConfig();
  bad.CommandFactory = killedBeforeReadyFactory();
  auto failed = connect(bad);
  ASSERT_FALSE(failed);
  const auto* startup = base::As<lc::StartupError>(failed.error());
  ASSERT_NE(startup, nullptr) << failed.error().message();
  EXPECT_TRUE(base::Is(failed.error(), lc::ErrChildExitedEarly)) << failed.error().message();
  EXPECT_NE(startup->Diagnostics.find("opening the state directory"), std::string::npos) << startup->Diagnostics;

  auto conn = connect(autostartConfig());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(conn->Started);
  EXPECT_GT(statusOf(*conn).PID, 0);
}

TEST_F(AutostartFixture, AClientKilledWhileHoldingTheStartLockLetsTheWaitingOneProceed) {
  // A process that holds the start lock, as a client does while it starts a
  // server: the lock is taken here, then only the child keeps it.
  auto lock = internal::processlock::Acquire(base::Background(), startLock(), 10ms);
  ASSERT_TRUE(lock) << lock.error().message();
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    for (;;) ::pause();
  }
  ASSERT_FALSE(lock->Close());

  auto waiting = std::async(std::launch::async, [&] { return connect(autostartConfig()); });
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << "the start lock did not hold the client back";
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto conn = waiting.get();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(conn->Started);
  EXPECT_GT(statusOf(*conn).PID, 0);
}

}  // namespace
