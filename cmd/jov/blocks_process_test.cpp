// Built-in blocks through the built program. Tunnels: `jov server run` with a client
// that creates a detached dial tunnel to a local TCP echo server, owns it and
// relays a data stream through it; `jov block types` and `jov block call`
// as a user types them. Onboarding: its step set with `jov block call` and
// announced to a client of the session.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/sync/context.h"
#include "base/sync/cpus.h"
#include "cmd/jov/control_test_util.h"
#include "cmd/jov/spawn_test_util.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/data.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/http.h"

namespace {

using namespace std::chrono_literals;
namespace apiclient = ::sdk::apiclient;

using tunnelChild = jovproc::fileChild;
using jovproc::call;
using jovproc::member;
using jovproc::slurp;

// A TCP echo server on 127.0.0.1 that half-closes after its peer's end of
// input, so the end travels both ways.
class echoServer {
 public:
  echoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        workers_.emplace_back([c] {
          char buf[65536];
          for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
            if (::send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
          }
          ::shutdown(c, SHUT_WR);
          char one;
          while (::read(c, &one, 1) > 0) {
          }
          ::close(c);
        });
      }
    });
  }
  ~echoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

std::string randomName() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 26; ++i) s += kAlphabet[rd() % 32];
  return s;
}

class BlocksProcess : public jovproc::ProcessTest {
 protected:
  std::shared_ptr<apiclient::ControlClient> control() { return jovproc::control(sock_); }
  // A new session of owner's with a dial tunnel to port: the session's and
  // the block's IDs, empty when either could not be made.
  std::pair<std::string, std::string> dialTunnelSession(apiclient::ControlClient& owner, int port) {
    const std::string session = member(call(owner, "session.create", "{}"), "session_id");
    if (session.empty()) return {};
    call(owner, "session.attach", R"({"session_id":")" + session + R"("})");
    const std::string created =
        call(owner, "session.new_block",
             R"({"session_id":")" + session + R"(","flavor":"com.brindlewharf.tunnel.dial","options":{"host":"127.0.0.1","port":)" +
                 std::to_string(port) + "}}");
    const std::string block = member(created, "block_id");
    EXPECT_FALSE(block.empty()) << created;
    return {session, block};
  }
};

TEST_F(BlocksProcess, BlockTypesListTheBuiltInFlavors) {
  startServer();
  auto r = jov({"block", "types"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("com.brindlewharf.tunnel.dial"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Dial tunnel"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("com.brindlewharf.tunnel.listen"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Listen tunnel"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("com.brindlewharf.onboarding.onboarding"), std::string::npos) << r.out;
}

TEST_F(BlocksProcess, DialTunnelRelaysAStreamOfItsOwner) {
  echoServer echo;
  startServer();
  auto owner = control();
  ASSERT_TRUE(owner);
  const auto [session, block] = dialTunnelSession(*owner, echo.port());
  ASSERT_FALSE(block.empty());

  sdk::apitypes::DataConnectInput in;
  in.SessionID = *sdk::apitypes::ParseSessionID(session);
  in.BlockID = *sdk::apitypes::ParseBlockID(block);
  in.DataRefID = "conn:" + randomName();
  in.Subprotocol = "jov.data.bytes.v1";
  auto dc = apiclient::DataConnect({}, *owner, "jov.data.bytes.v1", in);
  ASSERT_TRUE(dc.has_value()) << dc.error().message();

  constexpr size_t kBytes = 1 << 20;
  std::string payload(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) payload[i] = char((i * 131) ^ (i >> 9));
  std::string got;  // the reader's until it is joined
  std::atomic<size_t> gotBytes{0};
  base::Error readErr;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      auto r = (*dc)->Read(buf);
      got.append(buf, r.n);
      gotBytes.fetch_add(r.n);
      if (r.err) {
        if (!base::Is(r.err, base::ErrEOF)) readErr = r.err;
        return;
      }
    }
  });
  ASSERT_FALSE((*dc)->Write(std::string_view(payload).substr(0, 4096)).err);
  for (int i = 0; i < 600 && gotBytes.load() < 4096; ++i) std::this_thread::sleep_for(20ms);

  // While the stream is open, info shows it.
  auto info = jov({"block", "call", "-b", block, "info"});
  EXPECT_EQ(info.status, 0) << info.err;
  std::string compact;
  for (char ch : info.out) {
    if (ch != ' ' && ch != '\n') compact += ch;
  }
  EXPECT_NE(compact.find(R"("flavor":"dial")"), std::string::npos) << info.out;
  EXPECT_NE(compact.find(R"("target":"127.0.0.1:)" + std::to_string(echo.port()) + "\""), std::string::npos)
      << info.out;
  EXPECT_NE(compact.find(R"("connections":1)"), std::string::npos) << info.out;

  // Another client of the session may not open the tunnel's streams.
  {
    auto other = control();
    ASSERT_TRUE(other);
    call(*other, "session.attach", R"({"session_id":")" + session + R"("})");
    sdk::apitypes::DataConnectInput in2 = in;
    in2.DataRefID = "conn:" + randomName();
    auto dc2 = apiclient::DataConnect({}, *other, "jov.data.bytes.v1", in2);
    base::Error end;
    if (!dc2) {
      end = dc2.error();
    } else {
      char buf[16];
      end = (*dc2)->Read(buf).err;
    }
    const auto* closed = base::As<apiclient::DataCloseError>(end);
    ASSERT_NE(closed, nullptr) << end.message();
    EXPECT_EQ(closed->Code, sdk::apitypes::data::ClosePolicy) << end.message();
    EXPECT_EQ(echo.accepted(), 1);
  }

  // The rest of the megabyte, then the half-close; the echo server's end
  // comes back as the stream's end.
  ASSERT_FALSE((*dc)->Write(std::string_view(payload).substr(4096)).err);
  ASSERT_FALSE((*dc)->CloseWrite());
  reader.join();
  EXPECT_FALSE(readErr) << readErr.message();
  ASSERT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
  (void)(*dc)->Close();

  for (int i = 0; i < 200; ++i) {
    auto r = jov({"block", "call", "-b", block, "info"});
    if (r.out.find("\"connections\": 0") != std::string::npos || r.out.find("\"connections\":0") != std::string::npos) {
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the connection count never went back to 0";
}

// Reads from fd until its end; what it read.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

TEST_F(BlocksProcess, ListenTunnelHandsEachConnectionToItsOwner) {
  startServer();
  auto owner = control();
  ASSERT_TRUE(owner);
  const std::string session = member(call(*owner, "session.create", "{}"), "session_id");
  call(*owner, "session.attach", R"({"session_id":")" + session + R"("})");
  const std::string block = member(
      call(*owner, "session.new_block",
           R"({"session_id":")" + session + R"(","flavor":"com.brindlewharf.tunnel.listen","options":{"port":0}})"),
      "block_id");
  ASSERT_FALSE(block.empty());

  auto info = jov({"block", "call", "-b", block, "info"});
  ASSERT_EQ(info.status, 0) << info.err;
  std::string compact;
  for (char ch : info.out) {
    if (ch != ' ' && ch != '\n') compact += ch;
  }
  const std::string address = member(compact, "address");
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << info.out;
  const int port = std::stoi(address.substr(10));
  ASSERT_GT(port, 0);
  EXPECT_NE(compact.find(R"("flavor":"listen")"), std::string::npos) << info.out;

  // A program connects to the tunnel's port.
  int conn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  ASSERT_EQ(::connect(conn, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // Its owner hears of it and answers with a stream for the event's ref.
  std::string ref;
  for (int i = 0; i < 50 && ref.empty(); ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    auto ev = owner->ReadEvent(ctx);
    cancel();
    ASSERT_TRUE(ev.has_value()) << ev.error().message();
    if (ev->Payload.text.find("connection_requested") != std::string::npos) ref = member(ev->Payload.text, "ref");
  }
  ASSERT_TRUE(ref.starts_with("conn:")) << ref;
  sdk::apitypes::DataConnectInput in;
  in.SessionID = *sdk::apitypes::ParseSessionID(session);
  in.BlockID = *sdk::apitypes::ParseBlockID(block);
  in.DataRefID = ref;
  in.Subprotocol = "jov.data.bytes.v1";
  auto dc = apiclient::DataConnect({}, *owner, "jov.data.bytes.v1", in);
  ASSERT_TRUE(dc.has_value()) << dc.error().message();

  const std::string hello = "hello from the program";
  ASSERT_EQ(::write(conn, hello.data(), hello.size()), ssize_t(hello.size()));
  ::shutdown(conn, SHUT_WR);
  std::string got;
  for (;;) {
    char buf[4096];
    auto r = (*dc)->Read(buf);
    got.append(buf, r.n);
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err.message();
      break;
    }
  }
  EXPECT_EQ(got, hello);  // and the program's half-close came through as the end
  ASSERT_FALSE((*dc)->Write("the owner's answer").err);
  ASSERT_FALSE((*dc)->CloseWrite());
  EXPECT_EQ(drain(conn), "the owner's answer");
  ::close(conn);
  (void)(*dc)->Close();
}

// Runs argv to its end with the test's environment plus extra; the output.
std::string runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& base) {
  tunnelChild c;
  c.start(argv, env, base);
  EXPECT_EQ(c.wait(), 0) << argv[0] << ": " << slurp(c.errPath);
  return slurp(c.outPath);
}

// Copies a data stream to and from a Unix socket until both ends are done.
void relayToSocket(apiclient::DataConn& dc, const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::snprintf(u.sun_path, sizeof u.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) {
    ::close(fd);
    (void)dc.Abort();
    return;
  }
  std::thread up([&] {
    char buf[16384];
    for (;;) {
      auto r = dc.Read(buf);
      if (r.n > 0 && ::send(fd, buf, r.n, MSG_NOSIGNAL) != ssize_t(r.n)) break;
      if (r.err) break;
    }
    ::shutdown(fd, SHUT_WR);
  });
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    if (dc.Write(std::string_view(buf, size_t(n))).err) break;
  }
  (void)dc.CloseWrite();
  up.join();
  ::close(fd);
  (void)dc.Close();
}

TEST_F(BlocksProcess, SSHAgentTunnelIsTheAgentOfTheSessionsTerminals) {
  // An agent with a test key, on the test's side.
  const std::string agentSock = dir_ + "/agent.sock", key = dir_ + "/id_ed25519";
  tunnelChild agent;
  agent.start({"/usr/bin/ssh-agent", "-D", "-a", agentSock}, env(), dir_ + "/agent");
  for (int i = 0; i < 200 && !std::filesystem::exists(agentSock); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(agentSock));
  runTool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tunnel-test", "-f", key}, env(),
          dir_ + "/keygen");
  runTool({"/usr/bin/ssh-add", key}, env({"SSH_AUTH_SOCK=" + agentSock}), dir_ + "/add");
  std::string fp = runTool({"/usr/bin/ssh-keygen", "-l", "-f", key + ".pub"}, env(), dir_ + "/fp");
  fp = fp.substr(fp.find(' ') + 1);
  fp = fp.substr(0, fp.find(' '));  // SHA256:...
  ASSERT_TRUE(fp.starts_with("SHA256:")) << fp;

  startServer();
  auto owner = control();
  ASSERT_TRUE(owner);
  const std::string session = member(call(*owner, "session.create", "{}"), "session_id");
  call(*owner, "session.attach", R"({"session_id":")" + session + R"("})");
  // A terminal started before the tunnel.
  const std::string term = member(
      call(*owner, "session.new_block",
           R"({"session_id":")" + session + R"(","flavor":"com.brindlewharf.terminal.shell","options":{"shell":"/bin/sh"}})"),
      "block_id");
  ASSERT_FALSE(term.empty());

  const std::string tunnel = member(
      call(*owner, "session.new_block",
           R"({"session_id":")" + session + R"(","flavor":"com.brindlewharf.tunnel.listen","options":{"ssh_agent":true}})"),
      "block_id");
  ASSERT_FALSE(tunnel.empty());

  // The owner answers every connection with a stream relayed to its agent.
  std::atomic<bool> stop{false};
  std::vector<std::thread> relays;
  std::thread events([&] {
    while (!stop) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
      auto ev = owner->ReadEvent(ctx);
      cancel();
      if (!ev) continue;
      if (ev->Payload.text.find("connection_requested") == std::string::npos) continue;
      sdk::apitypes::DataConnectInput in;
      in.SessionID = *sdk::apitypes::ParseSessionID(session);
      in.BlockID = *sdk::apitypes::ParseBlockID(tunnel);
      in.DataRefID = member(ev->Payload.text, "ref");
      in.Subprotocol = "jov.data.bytes.v1";
      auto dc = apiclient::DataConnect({}, *owner, "jov.data.bytes.v1", in);
      if (!dc) continue;
      relays.emplace_back([&agentSock, conn = std::shared_ptr<apiclient::DataConn>(std::move(*dc))] {
        relayToSocket(*conn, agentSock);
      });
    }
  });

  // ssh-add in the terminal reaches the owner's agent.
  auto screenHas = [&](const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      auto r = jov({"block", "call", "-b", term, "format"});
      if (r.out.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  auto typed = jov({"block", "call", "-b", term, "write", R"({"data":"ssh-add -l; echo done-$((40+2))\n"})"});
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_TRUE(screenHas("done-42"));
  EXPECT_TRUE(screenHas(fp)) << jov({"block", "call", "-b", term, "format"}).out;

  // One per session.
  auto second = owner->InvokeRaw(
      {}, "session.new_block",
      R"({"session_id":")" + session + R"(","flavor":"com.brindlewharf.tunnel.listen","options":{"ssh_agent":true}})");
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("conflict"), std::string::npos) << second.error().message();

  // Closed: the terminal is back to the server's own agent, which it has none of.
  call(*owner, "block.close", R"({"session_id":")" + session + R"(","block_id":")" + tunnel + R"("})");
  jov({"block", "call", "-b", term, "write", R"({"data":"clear; ssh-add -l; echo after-$((40+3))\n"})"});
  EXPECT_TRUE(screenHas("after-43"));
  auto after = jov({"block", "call", "-b", term, "format"}).out;
  EXPECT_EQ(after.find(fp), std::string::npos) << after;

  stop = true;
  events.join();
  for (auto& t : relays) t.join();
}

TEST_F(BlocksProcess, OnboardingStepSetWithBlockCallIsAnnounced) {
  startServer();
  auto watcher = control();
  ASSERT_TRUE(watcher);
  const std::string session = member(call(*watcher, "session.create", "{}"), "session_id");
  call(*watcher, "session.attach", R"({"session_id":")" + session + R"("})");
  const std::string block = member(
      call(*watcher, "session.new_block",
           R"({"session_id":")" + session + R"(","flavor":"com.brindlewharf.onboarding.onboarding"})"),
      "block_id");
  ASSERT_FALSE(block.empty());

  auto r = jov({"block", "call", "-b", block, "set_step", R"({"step":"theme"})"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"generation\":1,\"step\":\"theme\"}\n");

  std::string payload;
  for (int i = 0; i < 100 && payload.empty(); ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    auto ev = watcher->ReadEvent(ctx);
    cancel();
    ASSERT_TRUE(ev.has_value()) << ev.error().message();
    if (ev->Payload.text.find("step_changed") != std::string::npos) payload = ev->Payload.text;
  }
  EXPECT_NE(payload.find(R"("generation":1)"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("step":"theme")"), std::string::npos) << payload;
}

// The agent links of a running server survive a second server that loses
// the claim on the same socket.
TEST_F(BlocksProcess, ASecondServerLeavesTheAgentLinksAlone) {
  startServer();
  auto owner = control();
  ASSERT_TRUE(owner);
  const std::string session = member(call(*owner, "session.create", "{}"), "session_id");
  call(*owner, "session.attach", R"({"session_id":")" + session + R"("})");
  const std::string tunnel = member(
      call(*owner, "session.new_block",
           R"({"session_id":")" + session + R"(","flavor":"com.brindlewharf.tunnel.listen","options":{"ssh_agent":true}})"),
      "block_id");
  ASSERT_FALSE(tunnel.empty());
  std::string compact;
  for (char ch : jov({"block", "call", "-b", tunnel, "info"}).out) {
    if (ch != ' ' && ch != '\n') compact += ch;
  }
  const std::string socket = member(compact, "address");
  ASSERT_TRUE(std::filesystem::exists(socket)) << compact;

  tunnelChild second;
  second.start({JOV_BINARY, "server", "run", "--listen", sock_}, env(), dir_ + "/second");
  EXPECT_NE(second.wait(), 0) << slurp(second.errPath);
  EXPECT_TRUE(std::filesystem::exists(socket)) << "the losing server removed the running server's agent directory";
}

// A capture larger than one reply (the text of 12,000 lines needs more than
// one part of its JSON) comes back exactly as printed: characters that JSON
// escapes, ones beyond ASCII and wide ones, in every line.
TEST_F(BlocksProcess, CaptureOfALargeTerminalIsItsTextExactly) {
  startServer();
  std::string want;
  for (int i = 0; i < 12000; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "%05d ", i);
    want += std::string(n) + "<a href=\"x\">&amp;</a> back\\slash caf\u00e9 \u4e16\u754c " +
            std::string(size_t(i % 29), '=') + "|\n";  // at most 79 columns
  }
  const std::string file = dir_ + "/lines.txt";
  {
    std::ofstream out(file, std::ios::binary);
    out << want;
  }
  auto made = jov({"new", "cap", "--shell=none", "--", "/bin/sh", "-c", "cat " + file + "; exec sleep 600"});
  ASSERT_EQ(made.status, 0) << made.err;
  run got;
  for (int i = 0; i < 600; ++i) {
    got = jov({"capture", "-s", "cap", "--trim"});
    if (got.status == 0 && got.out.find("11999 <a") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out.size(), want.size());
  EXPECT_TRUE(got.out == want) << "the capture differs from what was printed, first at byte "
                               << std::mismatch(got.out.begin(), got.out.end(), want.begin(), want.end()).first -
                                      got.out.begin();
}

// send and capture make their call in the round trip of the block's
// resolution: the server's log shows each command's one request, and the
// terminal gets the input and gives its text as ever.
TEST_F(BlocksProcess, SendAndCaptureActInTheResolutionsRoundTrip) {
  startServer();
  auto made = jov({"new", "echo", "--shell=none", "--", "/bin/cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto sent = jov({"send", "-s", "echo", "one-trip"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out + sent.err, "");
  ASSERT_EQ(jov({"send-key", "-s", "echo", "enter"}).status, 0);
  run got;
  for (int i = 0; i < 200; ++i) {
    got = jov({"capture", "-s", "echo", "--trim"});
    if (got.status == 0 && got.out == "one-trip\none-trip\n") break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(got.status, 0) << got.err;
  // The echo of the line, and cat's copy of it.
  EXPECT_EQ(got.out, "one-trip\none-trip\n");
  const std::string log = slurp(server_->errPath);
  EXPECT_NE(log.find("netapi_method=target.resolve"), std::string::npos) << log;
  EXPECT_EQ(log.find("netapi_method=block.method"), std::string::npos) << log;
  EXPECT_EQ(log.find("netapi_method=session.attach"), std::string::npos) << log;
}

// The threads of process pid that work or wait for something: all but the
// task pool's idle ones, which the pool ends after a while of idleness.
int workingThreads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto comm = base::ReadFile((e.path() / "comm").string());
    if (comm && std::string_view(*comm).substr(0, comm->find('\n')) != "jov-pool") ++n;
  }
  return n;
}

// Terminals whose programs print nothing hold no threads of their own: the
// server with forty of them runs the threads it runs with one, give or take
// its readiness loop's few (at most one per four CPUs).
TEST_F(BlocksProcess, IdleTerminalsAddNoThreadsToTheServer) {
  startServer();
  const std::vector<std::string> idle = {"--shell=none", "--", "/bin/sh", "-c", "echo up; exec sleep 600"};
  std::vector<std::string> args = {"new", "idle"};
  args.insert(args.end(), idle.begin(), idle.end());
  ASSERT_EQ(jov(args).status, 0);
  // The least count over a short while: the tasks of the last call end
  // within it.
  auto settled = [&] {
    int least = workingThreads(server_->pid);
    for (int i = 0; i < 20; i++) {
      std::this_thread::sleep_for(50ms);
      least = std::min(least, workingThreads(server_->pid));
    }
    return least;
  };
  const int one = settled();
  for (int i = 0; i < 40; i++) {
    args = {"run", "-s", "idle", "--focus=false"};
    args.insert(args.end(), idle.begin(), idle.end());
    auto r = jov(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const int many = settled();
  EXPECT_LE(many - one, (base::UsableCPUs() + 3) / 4) << one << " working threads with one terminal, " << many
                                                       << " with 41";
}

// The commands that act on a terminal tell one from another kind of block by
// the server's description of it, and refuse the other kind before
// anything is sent to it.
TEST_F(BlocksProcess, TerminalCommandsRefuseATunnel) {
  echoServer echo;
  startServer();
  auto owner = control();
  ASSERT_TRUE(owner);
  const auto [session, block] = dialTunnelSession(*owner, echo.port());
  ASSERT_FALSE(block.empty());
  auto id = sdk::apitypes::ParseBlockID(block);
  ASSERT_TRUE(id.has_value()) << block;
  const std::string want = "Error: block " + id->Short() + " is com.brindlewharf.tunnel.dial, not a terminal\n";
  const std::vector<std::string> commands[] = {
      {"capture", "-b", block}, {"send", "-b", block, "x"}, {"send-key", "-b", block, "enter"}};
  for (const auto& args : commands) {
    run r = jov(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, want) << args[0];
  }
}

}  // namespace
