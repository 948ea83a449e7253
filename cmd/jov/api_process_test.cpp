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

class APIProcess : public jovproc::ProcessTest {
 protected:
  // A command left running, for the event stream.
  std::unique_ptr<jovproc::pipeChild> spawn(std::vector<std::string> args) {
    auto c = std::make_unique<jovproc::pipeChild>();
    args.insert(args.begin(), JOV_BINARY);
    c->start(args, clientEnv());
    return c;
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
};

// ---------------------------------------------------------------- the wire

TEST_F(APIProcess, AutostartOffNamesTheBareSocketPath) {
  std::vector<std::string> e;
  for (const auto& v : env()) {
    if (!v.starts_with("JOV_RUNTIME_DIR=")) e.push_back(v);
  }
  jovproc::pipeChild c;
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
    jovproc::pipeChild curl;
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
  run r = jov({"api", "list"});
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

// Arguments of the wrong kind are told in the wire's words: the member's
// path, what it wants and what came, whether the server refuses them or the
// command does before it connects.
TEST_F(APIProcess, WrongKindsAreToldInTheWiresWords) {
  startServer();
  struct Case {
    std::vector<std::string> args;
    std::string words;
  };
  const Case cases[] = {
      {{"api", "call", "session.create", R"({"label":5})"},
       R"(netapi: decoding args for "session.create": label: want a string, got a number)"},
      {{"api", "call", "hosts.put", R"({"host":{"label":"x","endpoints":["ssh://a",7]}})"},
       "endpoints[1]: want a string, got a number"},
      {{"api", "call", "session.view", R"({"session_id":7})"}, "Error: session_id: want a string, got a number\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    run r = jov(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    for (const char* cxx : {"into field", "of type", "Input", "sessionIDOnly"}) {
      EXPECT_EQ(r.err.find(cxx), std::string::npos) << r.err;
    }
  }
  // What the command checks before it sends, the server checks again.
  auto c = rawControl();
  std::string got = rawCall(*c, "1", "hosts.put", R"({"host":{"label":"x","endpoints":["ssh://a",7]}})");
  EXPECT_NE(got.find(R"("message":"host record host: endpoints[1]: want a string, got a number")"), std::string::npos)
      << got;
  got = rawCall(*c, "3", "session.view", R"({"session_id":7})");
  EXPECT_NE(got.find(R"(netapi: decoding args for \"session.view\": session_id: want a string, got a number)"),
            std::string::npos)
      << got;
  got = rawCall(*c, "2", "session.list", "[]");
  EXPECT_NE(got.find(R"(netapi: decoding args for \"session.list\": want an object, got an array)"), std::string::npos)
      << got;
}

// A command ends its connection with a close frame and, on the server's
// socket, does not stay for the answer; the server takes that as the close
// it is: no warning, and no client kept for a reconnect.
TEST_F(APIProcess, CommandsEndTheirConnectionsAsCleanCloses) {
  startServer();
  ASSERT_EQ(jov({"new", "left"}).status, 0);
  run r = jov({"ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("left"), std::string::npos) << r.out;
  r = jov({"api", "call", "server.status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server_->stop(), 0) << jovproc::slurp(server_->errPath);
  const std::string log = jovproc::slurp(server_->errPath);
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
    run r = jov(idle ? std::vector<std::string>{"server", "stop", "--if-idle"}
                        : std::vector<std::string>{"server", "stop"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Jov server stopped.\n");
    EXPECT_EQ(server_->wait(60s), 0) << jovproc::slurp(server_->errPath);
    const std::string log = jovproc::slurp(server_->errPath);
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
    run w = jov({"window", "new", "-s", "work"});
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
  run r = jov({"api", "call", "hosts.put",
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

  run before = jov({"api", "call", "hosts.list"});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_NE(before.out.find(R"("colour":{"a":[1,2.50]})"), std::string::npos) << before.out;
  EXPECT_LT(before.out.find(R"("label":"Nas")"), before.out.find(R"("label":"Studio")")) << before.out;

  ASSERT_EQ(server_->stop(), 0) << jovproc::slurp(server_->errPath);
  startServer();
  run after = jov({"api", "call", "hosts.list"});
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
