// Device pairing through the built program: two `jov server run` processes
// with pairing on, a loopback relay and relay list, and the test playing
// the device with the relay tunnel's Dial, plain HTTP to "/pair" and a raw
// API client over the tunnel.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/netapi/control/rawclient_test.h"
#include "internal/pairing/key/key.h"
#include "internal/pairing/link/link.h"
#include "internal/pairing/relay/relay.h"
#include "internal/pairing/relay/relaytest/relaytest.h"
#include "internal/pairing/server_test_util.h"
#include "internal/pairing/tunnel/address/address.h"
#include "internal/pairing/tunnel/node.h"

namespace {

using namespace std::chrono_literals;
using internal::netapi::control::testing::Frame;
using internal::netapi::control::testing::RawClient;
namespace pairing = internal::pairing;
namespace tu = internal::pairing::testutil;

struct run {
  int status = -1;
  std::string out, err;
};

// The value of a JSON string member, found by its key text (enough for the
// flat texts these replies carry).
std::string member(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return "";
  // The API's JSON writes "&" as \u0026.
  std::string v = m[1];
  for (size_t at; (at = v.find("\\u0026")) != std::string::npos;) v.replace(at, 6, "&");
  return v;
}

class PairingProcess : public ::testing::Test {
 protected:
  struct server {
    std::string dir, sock;
    std::unique_ptr<jovproc::fileChild> proc;
  };

  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    char t[] = "/tmp/jovpair.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    root_ = t;
    relay_ = std::make_unique<pairing::relay::relaytest::Relay>(7);
    list_ = std::make_unique<pairing::relay::relaytest::ListServer>();
    list_->SetDocument(R"({"relays":[{"id":7,"name":"loopback","host":"127.0.0.1","port":)" +
                       std::to_string(relay_->Port()) + "}]}");
    certs_ = root_ + "/certs.pem";
    std::ofstream(certs_) << relay_->RootsPEM() << "\n" << list_->RootsPEM() << "\n";
    a_ = {root_ + "/a", root_ + "/a/server.sock", nullptr};
    b_ = {root_ + "/b", root_ + "/b/server.sock", nullptr};
    std::filesystem::create_directories(a_.dir);
    std::filesystem::create_directories(b_.dir);
  }
  void TearDown() override {
    a_.proc.reset();
    b_.proc.reset();
    (void)base::RemoveTree(root_);
  }

  std::vector<std::string> env(const server& s) const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + s.dir,
            "SHELL=/bin/sh",
            "JOV_RUNTIME_DIR=" + s.dir + "/run",
            "XDG_RUNTIME_DIR=" + s.dir,
            "XDG_STATE_HOME=" + s.dir + "/state",
            "XDG_CONFIG_HOME=" + s.dir + "/config",
            "SSL_CERT_FILE=" + certs_,
            "JOV_TEST_PAIRING_RELAY_LIST_URL=" + list_->URL(),
            "JOV_AUTOSTART=false",
            "ASAN_OPTIONS=detect_leaks=0"};
  }
  run jov(const server& s, std::vector<std::string> args) {
    jovproc::fileChild c;
    args.insert(args.begin(), {JOV_BINARY, "-S", s.sock});
    c.start(args, env(s), root_ + "/cmd");
    if (::testing::Test::HasFatalFailure()) return {};
    run r;
    r.status = c.wait(60s);
    std::ifstream o(c.outPath), e(c.errPath);
    r.out.assign(std::istreambuf_iterator<char>(o), {});
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    return r;
  }
  void start(server& s) {
    s.proc = std::make_unique<jovproc::fileChild>();
    s.proc->start({JOV_BINARY, "server", "run", "--listen", s.sock}, env(s), s.dir + "/server");
    for (int i = 0; i < 600; ++i) {
      if (jov(s, {"api", "call", "server.status"}).status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never answered";
  }
  std::string serverLog(const server& s) const {
    std::ifstream e(s.dir + "/server.err");
    return std::string(std::istreambuf_iterator<char>(e), {});
  }
  // Polls server.status until it holds text.
  std::string statusWith(const server& s, const std::string& text, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
      run r = jov(s, {"api", "call", "server.status"});
      last = r.out;
      if (r.status == 0 && r.out.find(text) != std::string::npos) return r.out;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "server.status never held " << text << ": " << last << "\n" << serverLog(s);
    return last;
  }
  // Opens a window on s; the link.
  pairing::link::Link open(const server& s) {
    run r = jov(s, {"api", "call", "server.pairing.open", R"({"name":"desk"})"});
    EXPECT_EQ(r.status, 0) << r.err << serverLog(s);
    std::string text = member(r.out, "link");
    EXPECT_TRUE(text.starts_with("jov://pair?a=jv")) << r.out;
    EXPECT_NE(text.find("&n=desk&t="), std::string::npos) << text;
    auto l = pairing::link::Parse(text);
    EXPECT_TRUE(l) << text;
    return l ? *l : pairing::link::Link{};
  }
  base::Fd dial(const pairing::link::Link& l, std::string* err = nullptr) {
    auto addr = pairing::tunnel::ParseAddress(l.Address);
    EXPECT_TRUE(addr);
    if (!addr) return {};
    auto [ctx, stop] = base::WithTimeout(base::Background(), 30s);
    auto fd = pairing::relay::Dial(ctx, relay_->Region(), *addr, phone_, pairing::tunnel::kAPIPort);
    stop();
    if (!fd) {
      if (err) *err = fd.error().message();
      return {};
    }
    return std::move(*fd);
  }
  // A raw API client on a tunnel connection, past hello and welcome.
  std::unique_ptr<RawClient> control(base::Fd fd) {
    auto c = std::make_unique<RawClient>(fd.Release());
    std::string head = c->Upgrade("jov.control.v1");
    EXPECT_NE(head.find(" 101 "), std::string::npos) << head;
    if (head.find(" 101 ") == std::string::npos) return nullptr;
    c->Text(R"({"type":"hello","api_revision":30})");
    Frame welcome = c->ReadMessage();
    EXPECT_NE(welcome.payload.find("\"welcome\""), std::string::npos) << welcome.payload;
    return c;
  }
  static std::string call(RawClient& c, const std::string& id, const std::string& method,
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
  static int modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
  }

  std::string root_, certs_;
  std::unique_ptr<pairing::relay::relaytest::Relay> relay_;
  std::unique_ptr<pairing::relay::relaytest::ListServer> list_;
  server a_, b_;
  pairing::key::NodePrivate phone_ = pairing::key::NodePrivate::Generate();
};

TEST_F(PairingProcess, APhonePairsReachesTheAPIAndIsRemoved) {
  start(a_);
  if (HasFatalFailure()) return;
  std::string before = jov(a_, {"api", "call", "server.status"}).out;
  EXPECT_NE(before.find(R"("pairing":{"state":"off"})"), std::string::npos) << before;
  std::string instance = member(before, "instance_id");
  ASSERT_FALSE(instance.empty()) << before;

  // The window, the device's ask, the person's confirmation.
  pairing::link::Link l = open(a_);
  if (HasFailure()) return;
  base::Fd c = dial(l);
  ASSERT_TRUE(c.valid());
  tu::Response asked = tu::roundTrip(c.get(), "POST", "/pair", tu::pairBody(l.Token, "phone"));
  ASSERT_EQ(asked.status, 200) << asked.head << asked.body;
  std::string code = member(asked.body, "code");
  EXPECT_EQ(member(asked.body, "state"), "waiting") << asked.body;
  ASSERT_EQ(code.size(), 6u) << asked.body;
  std::string st = statusWith(a_, "\"code\":\"" + code + "\"");
  EXPECT_NE(st.find("\"device_id\":\"" + phone_.Public().String() + "\""), std::string::npos) << st;
  EXPECT_NE(st.find("\"name\":\"phone\""), std::string::npos) << st;
  run confirmed = jov(a_, {"api", "call", "server.pairing.confirm",
                           R"({"device_id":")" + phone_.Public().String() + R"("})"});
  ASSERT_EQ(confirmed.status, 0) << confirmed.err;
  tu::Response allowed = tu::roundTrip(c.get(), "GET", "/pair");
  EXPECT_EQ(allowed.body, "{\"state\":\"allowed\"}\n") << allowed.head;
  c.Reset();

  // Paired: the API over a new tunnel connection, as the phone.
  {
    auto api = control(dial(l));
    ASSERT_TRUE(api);
    std::string got = call(*api, "1", "server.status");
    EXPECT_NE(got.find("\"instance_id\":\"" + instance + "\""), std::string::npos) << got;
    EXPECT_EQ(got.find("\"pairing\""), std::string::npos) << "pairing is for local callers: " << got;
    std::string refused = call(*api, "2", "server.pairing.open", R"({"name":"x"})");
    EXPECT_NE(refused.find("\"error\""), std::string::npos) << refused;
    EXPECT_NE(refused.find("local"), std::string::npos) << refused;
    run clients = jov(a_, {"client", "ls", "--all"});
    EXPECT_EQ(clients.status, 0) << clients.err;
    EXPECT_NE(clients.out.find("phone"), std::string::npos) << clients.out;
    std::string on = statusWith(a_, "\"connected\":true");
    EXPECT_NE(on.find(R"("state":"on")"), std::string::npos) << on;
  }
  run closed = jov(a_, {"api", "call", "server.pairing.close"});
  EXPECT_EQ(closed.status, 0) << closed.err;

  // The files are private.
  std::string dir = a_.dir + "/state/jov";
  std::string pairingDir;
  for (const auto& e : std::filesystem::recursive_directory_iterator(a_.dir + "/state")) {
    if (e.path().filename() == "devices.json") pairingDir = e.path().parent_path().string();
  }
  ASSERT_FALSE(pairingDir.empty());
  EXPECT_EQ(modeOf(pairingDir), 0700);
  EXPECT_EQ(modeOf(pairingDir + "/devices.json"), 0600);
  EXPECT_EQ(modeOf(pairingDir + "/tunnel.json"), 0600);

  // A killed server comes back with the phone still paired.
  ::kill(a_.proc->pid, SIGKILL);
  EXPECT_EQ(a_.proc->wait(30s), 128 + SIGKILL);
  start(a_);
  if (HasFatalFailure()) return;
  statusWith(a_, R"("state":"on")");
  std::unique_ptr<RawClient> api;
  for (int i = 0; i < 100 && !api; ++i) {
    std::string err;
    base::Fd fd = dial(l, &err);
    if (fd.valid()) api = control(std::move(fd));
    if (!api) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(api);
  EXPECT_NE(call(*api, "1", "server.status").find("\"instance_id\""), std::string::npos);
  statusWith(a_, "\"connected\":true");

  // Unpairing ends its connection and the tunnel.
  run removed = jov(a_, {"api", "call", "server.pairing.remove",
                         R"({"device_id":")" + phone_.Public().String() + R"("})"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  Frame end = api->ReadMessage();
  EXPECT_NE(end.opcode, 1) << end.payload;
  statusWith(a_, R"("pairing":{"state":"off"})");
}

TEST_F(PairingProcess, AServerWithAWindowLetsAStrangerReachOnlyPair) {
  start(b_);
  if (HasFatalFailure()) return;
  pairing::link::Link l = open(b_);
  if (HasFailure()) return;
  base::Fd c = dial(l);
  ASSERT_TRUE(c.valid());
  tu::sendAll(c.get(), tu::request("GET", "/api/control"));
  std::string got;
  EXPECT_TRUE(tu::readsToEnd(c.get(), &got));
  EXPECT_EQ(got, "") << "no answer at all";
  c.Reset();
  base::Fd p = dial(l);
  ASSERT_TRUE(p.valid());
  tu::Response asked = tu::roundTrip(p.get(), "POST", "/pair", tu::pairBody(l.Token, "phone"));
  EXPECT_EQ(asked.status, 200) << asked.head;
  p.Reset();

  ASSERT_EQ(jov(b_, {"api", "call", "server.pairing.close"}).status, 0);
  statusWith(b_, R"("pairing":{"state":"off"})");
  std::string err;
  base::Fd late = dial(l, &err);
  if (late.valid()) {
    std::string rest;
    tu::sendAll(late.get(), tu::request("GET", "/pair"));
    EXPECT_TRUE(tu::readsToEnd(late.get(), &rest));
    EXPECT_EQ(rest, "");
  }
}

}  // namespace
