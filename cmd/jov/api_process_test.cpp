// The control API as a script and a raw client see it, through the built
// program against `jov server run`: the raw API commands, the event stream,
// and the server's wire where a client written against the guide looks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/netapi/control/rawclient_test.h"

namespace {

using namespace std::chrono_literals;
using internal::netapi::control::testing::Frame;
using internal::netapi::control::testing::RawClient;

struct apiRun {
  int status = -1;
  std::string out, err;
};

// A child with its standard output and error on pipes, read as they come.
struct apiChild {
  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  std::string out, err;
  int status = -1;  // once ended: the exit status, or 128 + the signal

  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int op[2], ep[2];
    ASSERT_EQ(::pipe2(op, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ep, O_CLOEXEC), 0);
    const int rc = jovproc::spawnChild(pid, argv, env, {jovproc::devNull(0), {1, op[1]}, {2, ep[1]}});
    ::close(op[1]);
    ::close(ep[1]);
    outFd = op[0];
    errFd = ep[0];
    ASSERT_EQ(rc, 0);
  }
  // Reads what the pipes hold for at most wait; false once both are closed.
  bool pump(std::chrono::milliseconds wait) {
    if (outFd < 0 && errFd < 0) return false;
    pollfd p[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (::poll(p, 2, int(wait.count())) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd : errFd;
      if (fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (i == 0 ? out : err).append(buf, size_t(n));
      }
    }
    return true;
  }
  // Reads until standard output holds text, or limit passes.
  bool waitOut(std::string_view text, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until || !pump(100ms)) return out.find(text) != std::string::npos;
    }
    return true;
  }
  // Reads both pipes until the child ends or limit passes; the status, or -1.
  int finish(std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && pump(100ms)) {
    }
    if (outFd >= 0 || errFd >= 0) ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return status;
  }
  ~apiChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
  }
};

class APIProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovapi.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    sock_ = dir_ + "/server.sock";
  }
  void TearDown() override {
    server_.reset();
    (void)base::RemoveTree(dir_);
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin",
                                  "HOME=" + dir_,
                                  "SHELL=/bin/sh",
                                  "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_RUNTIME_DIR=" + dir_,
                                  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "XDG_CONFIG_HOME=" + dir_ + "/config",
                                  "ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  std::vector<std::string> clientEnv() const { return env({"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}); }
  apiRun jov(std::vector<std::string> args) {
    apiChild c;
    args.insert(args.begin(), JOV_BINARY);
    c.start(args, clientEnv());
    apiRun r;
    r.status = c.finish();
    r.out = c.out;
    r.err = c.err;
    return r;
  }
  // A command left running, for the event stream.
  std::unique_ptr<apiChild> spawn(std::vector<std::string> args) {
    auto c = std::make_unique<apiChild>();
    args.insert(args.begin(), JOV_BINARY);
    c->start(args, clientEnv());
    return c;
  }
  void startServer() {
    server_ = std::make_unique<apiChild>();
    server_->start({JOV_BINARY, "server", "run", "--listen", sock_}, env());
    for (int i = 0; i < 600; ++i) {
      if (jov({"ls", "-q"}).status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never answered";
  }
  // A raw WebSocket client on the server's socket, past hello and welcome.
  std::unique_ptr<RawClient> rawControl() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    auto c = std::make_unique<RawClient>(fd);
    std::string head = c->Upgrade("jov.control.v1");
    EXPECT_NE(head.find(" 101 "), std::string::npos) << head;
    c->Text(R"({"type":"hello"})");
    Frame welcome = c->ReadMessage();
    EXPECT_EQ(welcome.opcode, 1);
    EXPECT_NE(welcome.payload.find("\"welcome\""), std::string::npos) << welcome.payload;
    return c;
  }
  // One request over a raw client; the response's text.
  static std::string rawCall(RawClient& c, const std::string& id, const std::string& method,
                             const std::string& payload = "") {
    std::string req = R"({"type":"request","id":")" + id + R"(","method":")" + method + "\"";
    if (!payload.empty()) req += R"(,"payload":)" + payload;
    c.Text(req + "}");
    for (int i = 0; i < 100; ++i) {
      Frame f = c.ReadMessage();
      if (f.opcode != 1) return "frame " + std::to_string(f.opcode);
      if (f.payload.find("\"type\":\"response\"") != std::string::npos &&
          f.payload.find("\"id\":\"" + id + "\"") != std::string::npos) {
        return f.payload;
      }
    }
    return "no response";
  }

  std::string dir_, sock_;
  std::unique_ptr<apiChild> server_;
};

// ---------------------------------------------------------------- the wire

TEST_F(APIProcess, AutostartOffNamesTheBareSocketPath) {
  std::vector<std::string> e;
  for (const auto& v : env()) {
    if (!v.starts_with("JOV_RUNTIME_DIR=")) e.push_back(v);
  }
  apiChild c;
  c.start({JOV_BINARY, "--autostart=false", "ls"}, e);
  ASSERT_EQ(c.finish(), 4) << c.err;
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "Error: no Jov server is running at " + dir_ + "/jov/server.sock, and autostart is disabled\n");
}

TEST_F(APIProcess, WireTextsAndFieldsAClientReads) {
  startServer();

  // Text that is not UTF-8 ends the control connection as a protocol error.
  {
    auto c = rawControl();
    c->Text("\xc3\x28");
    Frame f = c->ReadClose();
    ASSERT_EQ(f.opcode, 8);
    EXPECT_EQ(f.closeCode(), 1007);
    EXPECT_EQ(f.closeReason(), "protocol error");
  }

  // A Unix peer has no network address, so the record has none.
  {
    auto c = rawControl();
    std::string who = rawCall(*c, "1", "server.whoami");
    EXPECT_NE(who.find("\"transport\":\"unix\""), std::string::npos) << who;
    EXPECT_EQ(who.find("remote_addr"), std::string::npos) << who;
    // A label no session may carry is the caller's fault.
    std::string made = rawCall(*c, "2", "session.create", R"({"label":"a\u0001"})");
    EXPECT_NE(made.find(R"("error":{"code":"bad_request","message":"session setup: label contains control character U+0001","status":400})"),
              std::string::npos)
        << made;
  }

  // The guide as Markdown, as curl shows it.
  {
    apiChild curl;
    curl.start({"/usr/bin/curl", "-sS", "-i", "--unix-socket", sock_, "http://jov/llms.txt"}, env());
    ASSERT_EQ(curl.finish(), 0) << curl.err;
    EXPECT_NE(curl.out.find("\r\nContent-Type: text/markdown; charset=utf-8\r\n"), std::string::npos)
        << curl.out.substr(0, 400);
    EXPECT_NE(curl.out.find("server.status"), std::string::npos);
  }
}

// ---------------------------------------------------------------- jov api

TEST_F(APIProcess, APICommands) {
  startServer();
  apiRun r = jov({"api", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("METHOD ")) << r.out.substr(0, 200);
  EXPECT_NE(r.out.find("\nserver.status "), std::string::npos);
  EXPECT_NE(r.out.find("\n\nBlock methods:\nCREATOR "), std::string::npos);

  r = jov({"api", "call", "server.status"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line into a pipe: " << r.out;
  EXPECT_NE(r.out.find("\"pid\":" + std::to_string(server_->pid)), std::string::npos) << r.out;

  r = jov({"api", "describe", "session.new_split"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nMethod: session.new_split\n"), std::string::npos) << r.out;

  r = jov({"api", "describe", "no.such.method"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Error: API method \"no.such.method\" not found. Run jov api list\n");

  // A label no session may carry is refused as the caller's input.
  r = jov({"-v", "api", "call", "session.create", R"({"label":"a\u0001"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("session setup: label contains control character U+0001 (status=400 code=bad_request)"),
            std::string::npos)
      << r.err;
}

// A command ends its connection with a close frame and, on the server's
// socket, does not stay for the answer; the server takes that as the close
// it is: no warning, and no client kept for a reconnect.
TEST_F(APIProcess, CommandsEndTheirConnectionsAsCleanCloses) {
  startServer();
  ASSERT_EQ(jov({"new", "left"}).status, 0);
  apiRun r = jov({"ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("left"), std::string::npos) << r.out;
  r = jov({"api", "call", "server.status"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(::kill(server_->pid, SIGTERM), 0);
  EXPECT_EQ(server_->finish(), 0) << server_->err;
  const std::string& log = server_->err;
  EXPECT_EQ(log.find("ended unexpectedly"), std::string::npos) << log;
  EXPECT_EQ(log.find("keeping client for reconnect"), std::string::npos) << log;
  size_t closed = 0;
  for (size_t at = log.find("control closed"); at != std::string::npos; at = log.find("control closed", at + 1)) {
    ++closed;
  }
  EXPECT_GE(closed, 4u) << log;
}

TEST_F(APIProcess, AStopEndsItsOwnConnectionAsACleanClose) {
  // The stop's connection used to end without a close frame once the
  // signal was sent, and the server, still reading, logged it as lost in
  // some of the stops: so several rounds, with and without --if-idle.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    startServer();
    const bool idle = round % 2 == 1;
    apiRun r = jov(idle ? std::vector<std::string>{"server", "stop", "--if-idle"}
                        : std::vector<std::string>{"server", "stop"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Jov server stopped.\n");
    EXPECT_EQ(server_->finish(), 0) << server_->err;
    const std::string& log = server_->err;
    EXPECT_EQ(log.find("ended unexpectedly"), std::string::npos) << log;
    EXPECT_EQ(log.find("keeping client for reconnect"), std::string::npos) << log;
  }
}

// ---------------------------------------------------------------- jov events

TEST_F(APIProcess, EventsOfASessionUntilTheServerIsKilled) {
  startServer();
  ASSERT_EQ(jov({"new", "work"}).status, 0);
  auto events = spawn({"events", "--json", "-s", "work"});
  // The subscription is in place once the command's client shows in the
  // session: a client_connected of our own may come first, so wait on a
  // window of our own making, retried until the stream sees one.
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    apiRun w = jov({"window", "new", "-s", "work"});
    ASSERT_EQ(w.status, 0) << w.err;
    seen = events->waitOut("\"type\":\"window_created\"", 2s);
  }
  ASSERT_TRUE(seen) << events->out << events->err;
  ASSERT_EQ(jov({"kill", "work"}).status, 0);
  ASSERT_TRUE(events->waitOut("\"session_destroyed\"")) << events->out;
  // Every line is one JSON event object.
  for (std::string_view rest = events->out; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    EXPECT_TRUE(line.starts_with("{\"type\":\"")) << line;
  }

  ::kill(server_->pid, SIGKILL);
  EXPECT_EQ(events->finish(), 4) << events->err;
  EXPECT_TRUE(events->err.starts_with("Error: server went away: ")) << events->err;
}

TEST_F(APIProcess, EventsInterruptedKeepEveryLineRead) {
  startServer();
  auto events = spawn({"events"});
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    ASSERT_EQ(jov({"new", "s" + std::to_string(i)}).status, 0);
    seen = events->waitOut(" session_created ", 2s);
  }
  ASSERT_TRUE(seen) << events->out << events->err;
  ASSERT_EQ(jov({"new", "last"}).status, 0);
  ASSERT_TRUE(events->waitOut("(last)\n")) << events->out;
  const std::string before = events->out;
  ::kill(events->pid, SIGINT);
  EXPECT_EQ(events->finish(), 130);
  EXPECT_EQ(events->err, "Error: interrupted\n");
  EXPECT_TRUE(events->out.starts_with(before));
  EXPECT_NE(events->out.find("session_created               \u2026"), std::string::npos) << events->out;
}

}  // namespace

// ---------------------------------------------------------------- the host list

TEST_F(APIProcess, HostListIsKeptInItsFileAcrossARestart) {
  startServer();
  apiRun r = jov({"api", "call", "hosts.put",
                  R"({"host":{"id":"host:0190c2a4-0000-7000-8000-000000000001","label":"Studio",)"
                  R"("endpoints":["ssh://studio.example"],"colour":{"a":[1,2.50]}}})"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"api", "call", "hosts.put", R"({"host":{"label":"Nas","endpoints":["unix:///tmp/nas.sock"]}})"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same label in another case, and an endpoint --server refuses.
  r = jov({"api", "call", "hosts.put", R"({"host":{"label":"STUDIO","endpoints":["ssh://x"]}})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(R"(the label "Studio" is already used by the host at ssh://studio.example)"), std::string::npos)
      << r.err;
  r = jov({"-v", "api", "call", "hosts.put", R"({"host":{"label":"Bad","endpoints":["ftp://x"]}})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("host record endpoints[0]: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("code=bad_request"), std::string::npos) << r.err;

  apiRun before = jov({"api", "call", "hosts.list"});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_NE(before.out.find(R"("colour":{"a":[1,2.50]})"), std::string::npos) << before.out;
  EXPECT_LT(before.out.find(R"("label":"Nas")"), before.out.find(R"("label":"Studio")")) << before.out;

  ::kill(server_->pid, SIGTERM);
  ASSERT_EQ(server_->finish(), 0) << server_->err;
  startServer();
  apiRun after = jov({"api", "call", "hosts.list"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);

  std::string file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    if (e.path().filename() == "everywhere.json" && e.path().parent_path().filename() == "hosts") file = e.path();
  }
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(file.ends_with("/overlay/hosts/everywhere.json")) << file;
  std::string bytes;
  {
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
  }
  ASSERT_TRUE(bytes.starts_with("{\n  \"version\": 1,\n  \"entries\": [\n    {\"id\":\"host:0190c2a4-0000-7000-8000-000000000001\","
                                "\"label\":\"Studio\",\"endpoints\":[\"ssh://studio.example\"],\"colour\":{\"a\":[1,2.50]},"
                                "\"updated_at\":\""))
      << bytes;
  EXPECT_TRUE(bytes.ends_with("\"}\n  ]\n}\n")) << bytes;
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 7) << bytes;  // two entries, one a line
}
