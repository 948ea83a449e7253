// Start's failures, the connection paths' choices and references, against
// the in-memory server; the bytes themselves and the reconnections run
// against a real server in cmd/jov's tunnel process test.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/removetree.h"
#include "base/loghandler.h"
#include "base/sync/context.h"
#include "internal/cli/tunnel/datastream.h"
#include "internal/cli/tunnel/run.h"
#include "internal/cli/tunnel/tunnel.h"
#include "internal/cli/tunnel/tunneltest/tunneltest.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli::tunnel::runtest {
namespace {

using namespace std::chrono_literals;
namespace apitypes = ::sdk::apitypes;
using tunneltest::FakeServer;
using tunneltest::Outcome;

class keptLog final : public base::LogHandler {
 public:
  bool Enabled(base::Level) const override { return true; }
  base::Error Handle(const base::LogRecord& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return {};
  }
  int count(const std::string& message) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : records_) n += r.message == message;
    return n;
  }
  std::string dump() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& r : records_) s += r.message + " " + r.fields + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::LogRecord> records_;
};

Spec parse(Direction d, const std::string& text) {
  auto s = ParseSpec(d, text);
  EXPECT_TRUE(s.has_value()) << text;
  return s ? *s : Spec{};
}

class RunTest : public ::testing::Test {
 protected:
  Config config(std::vector<Spec> specs, std::string label = "desk") {
    auto c = srv_.Connect({}, std::move(label));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    Config cfg;
    if (c) cfg.Control = *c;
    cfg.SessionID = sid_;
    cfg.Forwards = std::move(specs);
    cfg.Logger = base::HandlerLogger(log_);
    cfg.RequestTimeout = 2s;
    return cfg;
  }
  FakeServer srv_;
  apitypes::SessionID sid_ = srv_.AddSession();
  std::shared_ptr<keptLog> log_ = std::make_shared<keptLog>();
};

// ---------------------------------------------------------------- start

TEST_F(RunTest, StartRefusals) {
  {
    // Nothing is looked at before the forwards: not even the connection.
    auto t = Tunnel::Start({}, Config{});
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "tunnel: no forwards");
  }
  {
    srv_.SetNameClients(false);
    auto t = Tunnel::Start({}, config({parse(Local, "0:web:80")}));
    srv_.SetNameClients(true);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "tunnel: the server did not name this client");
  }
  Spec agent;
  agent.Direction = Remote;
  agent.TargetPath = "/tmp/agent.sock";
  agent.SSHAgent = true;
  struct row {
    uint32_t revision;
    Spec spec;
    std::string want;
  } rows[] = {
      {28, agent,
       "the server is too old to forward an SSH agent to a session's terminals (it speaks API revision 28 and this "
       "needs 29)"},
      {27, parse(Local, "0:/run/db.sock"),
       "-L 127.0.0.1:0:/run/db.sock: the server is too old to forward Unix sockets on its side (it speaks API "
       "revision 27 and this needs 28)"},
  };
  for (const row& r : rows) {
    srv_.SetRevision(r.revision);
    auto t = Tunnel::Start({}, config({r.spec}));
    ASSERT_FALSE(t.has_value()) << r.want;
    EXPECT_EQ(t.error().message(), r.want);
  }
  EXPECT_EQ(srv_.CallCount("session.attach"), 0);
  EXPECT_TRUE(srv_.Blocks(sid_).empty());
}

// A listen block that cannot say where it listens fails the start, and the
// block it made is closed again.
TEST_F(RunTest, RemoteBlockWithoutAddressFailsTheStartAndIsClosed) {
  srv_.Script("block.method", {.kind = Outcome::kReply, .payload = R"({"flavor":"listen"})"});
  auto t = Tunnel::Start({}, config({parse(Remote, "0:localhost:22")}));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            "asking the block for -R 127.0.0.1:0:localhost:22 where it listens: the block reported no address");
  EXPECT_EQ(srv_.CallCount("session.new_block"), 1);
  EXPECT_EQ(srv_.CallCount("block.close"), 1);
  EXPECT_TRUE(srv_.Blocks(sid_).empty());
}

// An interrupted start still closes what it made; a close that hangs costs
// one RequestTimeout and the next close still runs.
TEST_F(RunTest, InterruptedStartClosesItsBlocksEachWithinTheLimit) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int creates = 0;
  srv_.SetHook([&, cancel = cancel](const tunneltest::Call& c) -> std::optional<Outcome> {
    if (c.method == "session.new_block" && ++creates == 3) {
      cancel();
      return Outcome{.kind = Outcome::kHang};
    }
    return std::nullopt;
  });
  srv_.Script("block.close", {.kind = Outcome::kHang});
  Config cfg = config({parse(Local, "0:a:1"), parse(Local, "0:b:2"), parse(Local, "0:c:3")});
  cfg.RequestTimeout = 2s;
  const auto began = std::chrono::steady_clock::now();
  auto t = Tunnel::Start(ctx, std::move(cfg));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(srv_.CallCount("block.close"), 2);
  // The first close hung and left its block; the second went through.
  EXPECT_EQ(srv_.Blocks(sid_).size(), 1u);
  EXPECT_EQ(log_->count("could not close a tunnel block"), 1) << log_->dump();
  EXPECT_LT(took, 10s);
}

// The second forward cannot listen: the first one's listener goes and no
// block is made.
TEST_F(RunTest, SecondListenerFailureClosesTheFirst) {
  Config first = config({parse(Local, "0:a:1")});
  auto holder = Tunnel::Start({}, std::move(first));
  ASSERT_TRUE(holder.has_value());
  const std::string taken = (*holder)->Addrs().at(0);
  const std::string port = taken.substr(taken.rfind(':') + 1);
  srv_.ClearCalls();

  // The first forward listens on a socket file, which goes with its listener.
  char dir[] = "/tmp/jovrun.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string sock = std::string(dir) + "/first.sock";
  auto t = Tunnel::Start({}, config({parse(Local, sock + ":a:1"), parse(Local, port + ":b:2")}));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "listening for -L 127.0.0.1:" + port + ":b:2: listen tcp 127.0.0.1:" + port +
                                    ": address already in use");
  EXPECT_FALSE(std::filesystem::exists(sock)) << "the first listener is still open";
  EXPECT_EQ(srv_.CallCount("session.new_block"), 0);
  EXPECT_EQ(srv_.CallCount("session.attach"), 0);
  (void)(*holder)->Close({});
  (void)base::RemoveTree(dir);
}

// ---------------------------------------------------------------- connections

// Refused connections are said as ssh says them, but a client retrying in
// a loop gets one line every few seconds, with the count of the ones held.
TEST(RefusalReport, OneLineEveryFewSecondsWithTheOnesInBetweenCounted) {
  auto sink = std::make_shared<base::MemorySink>();
  base::FakeClock clock;
  refusalReport report(base::Logger({.sink = sink, .level = base::Level::kWarn, .timestamps = false}), clock,
                       "127.0.0.1:5432");
  report.note();
  report.note();
  report.note();
  clock.Advance(kRefusedReportEvery - 1ms);
  report.note();
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{"WARN connect to 127.0.0.1:5432 refused"}));
  clock.Advance(1ms);
  report.note();
  clock.Advance(kRefusedReportEvery);
  report.note();
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{"WARN connect to 127.0.0.1:5432 refused",
                                                     "WARN connect to 127.0.0.1:5432 refused (3 more since the last "
                                                     "report)",
                                                     "WARN connect to 127.0.0.1:5432 refused"}));
}

TEST(ConnRef, FreshForEveryConnection) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string ref = newConnRef();
    ASSERT_EQ(ref.size(), 5u + 26u);
    EXPECT_EQ(ref.substr(0, 5), "conn:");
    for (char c : ref.substr(5)) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << ref;
    EXPECT_TRUE(seen.insert(ref).second);
  }
}

// Which block events are this tunnel's connection requests.
TEST_F(RunTest, ConnectionRequestsAreMatchedToRemoteForwardsOfThisClient) {
  auto t = Tunnel::Start({}, config({parse(Remote, "0:localhost:22"), parse(Local, "0:web:80")}));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  Tunnel& tun = **t;
  linkPtr l = tun.currentLink();
  ASSERT_TRUE(l);
  const apitypes::BlockID remote = tun.forwards[0]->blockID();
  const apitypes::BlockID local = tun.forwards[1]->blockID();
  const apitypes::ClientID stranger = srv_.AddClient(sid_, "laptop");
  auto event = [&](apitypes::SessionID session, apitypes::BlockID block, std::string creator, std::string name,
                   std::string payload) {
    apitypes::SessionEvent ev;
    ev.SessionID = session;
    apitypes::BlockEvent be;
    be.BlockID = block;
    be.CreatorName = std::move(creator);
    be.Name = std::move(name);
    be.Payload.text = std::move(payload);
    ev.Event = be;
    return ev;
  };
  auto req = [](const apitypes::ClientID& c) {
    return R"({"ref":"conn:abc","peer":"127.0.0.1:5555","client":")" + c.String() + R"("})";
  };
  const std::string tc(kTunnelCreator);
  struct row {
    const char* name;
    apitypes::SessionEvent ev;
    bool accepted;
  } rows[] = {
      {"ours", event(sid_, remote, tc, "connection_requested", req(l->client)), true},
      {"another client's", event(sid_, remote, tc, "connection_requested", req(stranger)), false},
      {"a Local forward's block", event(sid_, local, tc, "connection_requested", req(l->client)), false},
      {"no forward's block", event(sid_, apitypes::NewBlockID(), tc, "connection_requested", req(l->client)),
       false},
      {"another session", event(srv_.AddSession(), remote, tc, "connection_requested", req(l->client)), false},
      {"another creator", event(sid_, remote, "com.brindlewharf.terminal", "connection_requested", req(l->client)),
       false},
      {"another event", event(sid_, remote, tc, "bell", req(l->client)), false},
      {"an undecodable payload", event(sid_, remote, tc, "connection_requested", R"({"ref":7})"), false},
  };
  for (const row& r : rows) {
    auto got = connectionRequest(tun, *l, r.ev);
    EXPECT_EQ(got.has_value(), r.accepted) << r.name;
    if (got) {
      EXPECT_EQ(got->f, tun.forwards[0].get());
      EXPECT_EQ(got->req.Ref, "conn:abc");
      EXPECT_EQ(got->req.Peer, "127.0.0.1:5555");
    }
  }
  EXPECT_EQ(log_->count("ignoring a connection request for another client"), 3) << log_->dump();
  EXPECT_EQ(log_->count("skipping a connection request that could not be decoded"), 1) << log_->dump();
  // A bad one does not spoil the next.
  EXPECT_TRUE(connectionRequest(tun, *l, rows[0].ev).has_value());
  (void)tun.Close({});
}

// A local connection with no link waits for one until its open limit; with
// a link but no block it is refused at once.
TEST_F(RunTest, LocalOpenWaitsForTheLinkAndNeedsABlock) {
  Config cfg = config({parse(Local, "0:web:80")});
  auto first = std::make_shared<const link>(link{cfg.Control, cfg.Control->Welcome().Client->ID, {}});
  Tunnel t(std::move(cfg), first);
  auto [running, stopRunning] = base::WithCancel(base::Background());
  t.ctx = running;
  forward& f = *t.forwards[0];

  auto [open, expire] = base::WithTimeoutCause(base::Background(), 200ms, base::New("open limit"));
  auto r = openLocal(t, f, open);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open limit");

  t.setLink(first);
  auto [open2, expire2] = base::WithTimeout(base::Background(), 5s);
  r = openLocal(t, f, open2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "tunnel: the forward has no block on the server");

  // A link that arrives while the connection waits lets it go on.
  t.setLink(nullptr);
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    t.setLink(first);
  });
  r = openLocal(t, f, open2);
  later.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "tunnel: the forward has no block on the server");
  stopRunning();
}

// ---------------------------------------------------------------- the loop

// A block_created event wakes the lost-block watcher only while a creation
// is outstanding; a block_closed event for a block no forward holds changes
// nothing; one for a forward's block stops it, and with the last one Run
// ends without an error while the session exists.
TEST_F(RunTest, EventLoopWakesTheWatcherAndStopsForwards) {
  auto started = Tunnel::Start({}, config({parse(Local, "0:web:80"), parse(Remote, "0:localhost:22")}));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Tunnel& t = **started;
  const apitypes::BlockID local = t.forwards[0]->blockID();
  const apitypes::BlockID remote = t.forwards[1]->blockID();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error ran;
  base::Signal done;
  std::thread runner([&, ctx = ctx] {
    ran = t.Run(ctx);
    done.Close();
  });
  auto waitUntil = [](const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };

  srv_.ClearCalls();
  t.addLost(1);
  srv_.SendSessionEvent(sid_, apitypes::BlockCreated{apitypes::NewBlockID()});
  EXPECT_TRUE(waitUntil([&] { return srv_.CallCount("session.list_blocks") >= 1; }));
  t.addLost(-1);

  tunneltest::Block stranger;
  stranger.session = sid_;
  stranger.flavor = std::string(kDialFlavor);
  stranger.info.Flavor = "dial";
  const apitypes::BlockID other = srv_.AddBlock(stranger);
  EXPECT_TRUE(srv_.CloseBlock(other));
  EXPECT_TRUE(srv_.CloseBlock(local));
  // The stop's warning is its last step.
  ASSERT_TRUE(waitUntil([&] {
    return log_->count("the forward's block was closed on the server, so the forward stopped") == 1;
  })) << log_->dump();
  EXPECT_TRUE(t.forwards[0]->isStopped());
  EXPECT_FALSE(t.forwards[1]->isStopped());
  EXPECT_FALSE(done.IsClosed());

  EXPECT_TRUE(srv_.CloseBlock(remote));
  EXPECT_TRUE(waitUntil([&] { return done.IsClosed(); })) << log_->dump();
  runner.join();
  EXPECT_FALSE(ran) << ran.message();
  EXPECT_FALSE(t.Close({}));
}

// ---------------------------------------------------------------- close

TEST_F(RunTest, CloseWhenTheSessionIsGoneWarnsOfNothing) {
  auto t = Tunnel::Start({}, config({parse(Local, "0:web:80"), parse(Remote, "0:localhost:22")}));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  srv_.DestroySession(sid_);
  EXPECT_FALSE((*t)->Close({}));
  EXPECT_EQ(log_->count("the tunnel block may still be running; close it with jov block close"), 0);
}

}  // namespace
}  // namespace internal::cli::tunnel::runtest
