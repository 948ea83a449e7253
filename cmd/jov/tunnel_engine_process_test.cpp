// The tunnel engine's block bookkeeping against a real `jov server run`: two
// tunnels in this process on their own control connections, the first one's
// connection cut through a small Unix-socket proxy, and creations whose
// answers a wrapped request path hides.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sync/waitgroup.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/cli/tunnel/tunnel.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/http.h"
#include "sdk/apitypes/events.h"

namespace {

using namespace std::chrono_literals;
namespace apiclient = ::sdk::apiclient;
namespace api = ::sdk::apitypes;
namespace tunnel = ::internal::cli::tunnel;
namespace sfs = std::filesystem;

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int unixSocket(const std::string& path, bool listen) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const int rc = listen ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                        : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 || (listen && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Relays every connection made to its socket to the server's, until Cut
// ends them all at once, as a network that goes away would.
class proxy {
 public:
  proxy(std::string listen, std::string target) : target_(std::move(target)) {
    lfd_ = unixSocket(listen, true);
    EXPECT_GE(lfd_, 0);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~proxy() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    Cut();
    accept_.join();
    for (auto& t : relays_) t.join();
    ::close(lfd_);
    for (int fd : fds_) ::close(fd);
  }
  void Cut() {
    std::lock_guard g(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int s = unixSocket(target_, false);
      if (s < 0) {
        ::close(c);
        continue;
      }
      std::lock_guard g(mu_);
      fds_.push_back(c);
      fds_.push_back(s);
      relays_.emplace_back([c, s] { pump(c, s); });
    }
  }
  static void pump(int a, int b) {
    char buf[65536];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(p[1 - i].fd, buf + off, size_t(n - off));
          if (w <= 0) return;
          off += w;
        }
      }
    }
  }

  std::string target_;
  int lfd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::thread accept_;
  std::vector<std::thread> relays_;
};

// The request path of one control client, with session.new_block answers
// that go missing: "forward" sends the call and then reports the connection
// lost instead of the answer; "hold" reports it lost at once and sends the
// call only when the test releases it.
class losingInvoker final : public apiclient::Invoker {
 public:
  explicit losingInvoker(apiclient::ControlClient* c) : c_(c) {}
  enum Mode { kPass, kForward, kHold };
  std::atomic<Mode> next{kPass};

  std::atomic<int> claims{0};

  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override {
    if (method == "session.own_block" && args.find(R"("mode":"request")") != std::string_view::npos) claims++;
    if (method == "session.new_block") {
      const Mode m = next.exchange(kPass);
      if (m == kForward) {
        (void)c_->InvokeRaw(ctx, method, args);
        return base::Unexpected(apiclient::NewControlError("reading the answer", base::New("connection lost")));
      }
      if (m == kHold) {
        std::lock_guard g(mu_);
        held_ = std::string(args);
        return base::Unexpected(apiclient::NewControlError("writing the request", base::New("connection lost")));
      }
    }
    return c_->InvokeRaw(ctx, method, args);
  }
  // The server carries out the held creation now; the new block's ID.
  std::string release() {
    std::string args;
    {
      std::lock_guard g(mu_);
      args = held_;
    }
    auto out = c_->InvokeRaw({}, "session.new_block", args);
    EXPECT_TRUE(out.has_value());
    api::SessionNewBlockOutput o;
    if (out) {
      EXPECT_FALSE(base::json::Unmarshal(*out, o));
    }
    return o.BlockID.String();
  }

 private:
  apiclient::ControlClient* c_;
  std::mutex mu_;
  std::string held_;
};

class TunnelEngineProcess : public jovproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    startServer({}, {"JOV_TEST_RECONNECT_GRACE=120s"});
    direct_ = client(sock_);
    sink_ = std::make_shared<base::MemorySink>();
  }
  void TearDown() override {
    controls_.clear();
    proxy_.reset();
    ProcessTest::TearDown();
  }
  static apiclient::Client client(const std::string& sock) {
    apiclient::Config cfg;
    cfg.HTTPClient = apiclient::UnixSocketHTTPClient(sock);
    return *apiclient::NewConfig(cfg);
  }
  tunnel::linkPtr connect(const apiclient::Client& c, const std::string& label) {
    api::ClientInfo info;
    info.Name = "jov";
    info.Label = label;
    auto control = c.Control({}, {apiclient::WithClientInfo(info)});
    EXPECT_TRUE(control.has_value()) << (control ? "" : control.error().message());
    if (!control) return nullptr;
    controls_.push_back(*control);
    auto w = (*control)->Welcome();
    EXPECT_TRUE(w.Client.has_value());
    return std::make_shared<const tunnel::link>(tunnel::link{*control, w.Client->ID, w.Client->ReconnectToken});
  }
  std::unique_ptr<tunnel::Tunnel> newTunnel(const tunnel::linkPtr& l, const std::string& remote) {
    tunnel::Config cfg;
    cfg.Control = l->control;
    cfg.SessionID = session_;
    cfg.Forwards = {*tunnel::ParseSpec(tunnel::Remote, remote)};
    cfg.Logger = base::Logger(base::LoggerOptions{.sink = sink_, .level = base::Level::kDebug, .timestamps = false});
    cfg.Server = sock_;
    auto t = std::make_unique<tunnel::Tunnel>(cfg, l);
    EXPECT_FALSE(t->attach({}, *l));
    return t;
  }
  int logged(std::string_view text) const {
    int n = 0;
    for (const auto& line : sink_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<api::SessionBlockInfo> blocks() const {
    auto out = apiclient::SessionListBlocks({}, controls_.front()->Api(), {session_});
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? out->Blocks : std::vector<api::SessionBlockInfo>{};
  }
  static uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  apiclient::Client direct_;
  std::unique_ptr<proxy> proxy_;
  std::vector<std::shared_ptr<apiclient::ControlClient>> controls_;
  std::shared_ptr<base::MemorySink> sink_;
  api::SessionID session_;
};

TEST_F(TunnelEngineProcess, AdoptsTheAwayBlockAndSettlesLostCreations) {
  // The session, made on a connection that stays.
  auto keeper = connect(direct_, "keeper");
  ASSERT_NE(keeper, nullptr);
  auto made = apiclient::SessionCreate({}, keeper->control->Api());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  session_ = made->SessionID;
  ASSERT_TRUE(apiclient::SessionAttach({}, *keeper->control, session_).has_value());

  // The first tunnel reaches the server through the proxy and makes its block.
  proxy_ = std::make_unique<proxy>(dir_ + "/proxy.sock", sock_);
  auto first = connect(client(dir_ + "/proxy.sock"), "laptop");
  ASSERT_NE(first, nullptr);
  const std::string forward = "127.0.0.1:" + std::to_string(freePort()) + ":localhost:22";
  auto t1 = newTunnel(first, forward);
  ASSERT_FALSE(t1->createBlock({}, *first, *t1->forwards[0]));
  const api::BlockID left = t1->forwards[0]->blockID();
  ASSERT_FALSE(left.IsZero());

  // The network between the first tunnel and the server goes away: its
  // block is away, since the server still expects the client back.
  proxy_->Cut();
  ASSERT_TRUE(eventually([&] {
    auto bs = blocks();
    return std::any_of(bs.begin(), bs.end(), [&](const auto& b) { return b.BlockID == left && b.Owner.IsZero(); });
  }));

  // A second tunnel with the same label and forward adopts it.
  auto second = connect(direct_, "laptop");
  ASSERT_NE(second, nullptr);
  auto t2 = newTunnel(second, forward);
  ASSERT_FALSE(t2->reuseBlocks({}, *second, t2->allForwards()));
  EXPECT_EQ(t2->forwards[0]->blockID(), left);
  EXPECT_EQ(logged("adopted a block that an earlier jov forward left behind"), 1);

  // A creation whose answer is lost after the server carried it out: the
  // block is found by its owner.
  auto third = connect(direct_, "desk");
  auto losing = std::make_shared<losingInvoker>(third->control.get());
  third->control->SetAPI(apiclient::API(losing));
  auto t3 = newTunnel(third, "0:localhost:22");
  losing->next = losingInvoker::kForward;
  base::Error creation = t3->createBlock({}, *third, *t3->forwards[0]);
  ASSERT_TRUE(creation);
  EXPECT_TRUE(base::CodeOf(creation).empty());
  EXPECT_TRUE(t3->findLostBlock({}, *third, *t3->forwards[0], creation));
  EXPECT_EQ(logged("found the block that the server made without answering"), 1);
  EXPECT_FALSE(t3->forwards[0]->needsAddr());

  // One whose call reaches the server only after the forward got another
  // block: the repair counts it, the watcher closes it when it appears.
  auto fourth = connect(direct_, "desk");
  auto holding = std::make_shared<losingInvoker>(fourth->control.get());
  fourth->control->SetAPI(apiclient::API(holding));
  auto t4 = newTunnel(fourth, "0:localhost:23");
  holding->next = losingInvoker::kHold;
  auto [retry, err] = t4->ensureBlocks({}, *fourth);
  EXPECT_TRUE(retry);
  EXPECT_EQ(t4->lostCount(), 1);
  auto [retry2, err2] = t4->ensureBlocks({}, *fourth);
  EXPECT_FALSE(retry2);
  const api::BlockID kept = t4->forwards[0]->blockID();
  ASSERT_FALSE(kept.IsZero());
  t4->setLink(fourth);

  tunnel::wakeSignal wake;
  auto [ctx, cancel] = base::WithCancel({});
  base::WaitGroup wg;
  // The watcher ends with the test, even one that fails halfway.
  struct stopper {
    base::CancelFunc cancel;
    base::WaitGroup& wg;
    ~stopper() {
      cancel();
      wg.Wait();
    }
  } stop{cancel, wg};
  wg.Go([&, ctx = ctx] { t4->watchLostBlocks(ctx, wake); });
  const std::string late = holding->release();
  // The event loop wakes the watcher for the late block's block_created.
  auto [readCtx, readStop] = base::WithTimeout(ctx, 60s);
  for (;;) {
    auto frame = fourth->control->ReadEvent(readCtx);
    ASSERT_TRUE(frame.has_value());
    auto ev = api::DecodeEvent(frame->Payload.text);
    if (!ev) continue;
    auto* se = std::get_if<api::SessionEvent>(&*ev);
    if (se == nullptr || !se->Event) continue;
    auto* created = std::get_if<api::BlockCreated>(&*se->Event);
    if (created != nullptr && created->BlockID.String() == late) break;
  }
  // Given up by its maker, it has only its last owner to tell whose it is;
  // the watcher claims it before closing it.
  auto lateID = api::ParseBlockID(late);
  ASSERT_TRUE(lateID.has_value());
  ASSERT_TRUE(apiclient::SessionDisownBlock({}, fourth->control->Api(), {session_, {*lateID}}).has_value());
  wake.wake();
  EXPECT_TRUE(eventually([&] { return t4->lostCount() == 0; }));
  EXPECT_EQ(holding->claims.load(), 1);
  readStop();
  // The count drops before the watcher logs the close: on a loaded machine
  // the line comes a moment after.
  EXPECT_TRUE(eventually(
      [&] { return logged("closed a block that the server made without answering, after making another") == 1; }));

  // One block per forward: the adopted one, the found one and the kept one.
  std::vector<api::BlockID> want = {left, t3->forwards[0]->blockID(), kept};
  std::vector<api::BlockID> got;
  for (const auto& b : blocks()) {
    if (b.CreatorName == tunnel::kTunnelCreator) got.push_back(b.BlockID);
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

}  // namespace
