// The data plane over a real registry with blocks that serve data through a
// test's function, client streams, a fake clock and scripted random bytes,
// for the tests of this folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/server/dataplane/data.h"
#include "internal/server/servertest/data_fakes.h"
#include "internal/server/streams/stream_fixture.h"

namespace internal::server {

// Opens the inner state of the authorizer and the connection to tests. The counts are read under
// the object's own mutex, so they can be taken while blocks are running.
struct DataTestAccess {
  static size_t tickets(dataAuthorizer& a) {
    std::lock_guard l(a.mu_);
    return a.tickets_.size();
  }
  static size_t active(dataAuthorizer& a) {
    std::lock_guard l(a.mu_);
    return a.active_.size();
  }
  static size_t tokens(dataAuthorizer& a) {
    std::lock_guard l(a.mu_);
    return a.tokens_.size();
  }
  static size_t endedTokens(dataAuthorizer& a) {
    std::lock_guard l(a.mu_);
    return a.endedTokens_.size();
  }
  // Runs fn with the authorizer's mutex held. fn must not use the counting helpers above, which
  // lock the same mutex.
  static void withAuthorizerLocked(dataAuthorizer& a, const std::function<void()>& fn) {
    std::lock_guard l(a.mu_);
    fn();
  }
  // Draws a secret and drops it, for tests that care about the locks taken on the way and not the
  // result.
  static void drawSecret(dataAuthorizer& a) { (void)a.secret(); }
  // Takes no connection lock, unlike the two below; the buffer looks after its own locking.
  static size_t buffered(DataConnection& c) { return c.output_.Buffered(); }
  static bool providerDone(DataConnection& c) {
    std::lock_guard l(c.mu_);
    return c.providerDone_;
  }
  static bool graceRunning(DataConnection& c) {
    std::lock_guard l(c.mu_);
    return c.graceRunning_;
  }
  static RejectReason admissionReject(const base::Error& e) { return dataAuthorizer::dataAdmissionReject(e); }
  static base::Error serveDataErr(base::Error e) { return DataConnection::serveDataErr(std::move(e)); }
  // A connection that nothing redeemed, for the tests of its parts.
  static DataConnectionPtr makeConnection(const std::shared_ptr<dataAuthorizer>& a, SessionPtr s,
                                          dataChannelKey key) {
    auto c = std::make_shared<DataConnection>(DataConnection::PassKey{}, a, std::move(s), std::move(key), "anonymous",
                                              "", base::Background(),
                                              wiredata::Welcome{Secret(Secret::Bytes{9}), kDataWelcomeGraceMillis, 5});
    // Has to follow make_shared, because no shared_ptr to the object exists while its constructor
    // runs.
    c->bindSelf();
    return c;
  }
};

namespace testing {

// Pieces of output handed to a data block one at a time, so a test decides
// what the block writes and when.
class DataFeed {
 public:
  void push(std::string piece) {
    std::lock_guard l(mu_);
    pieces_.push_back(std::move(piece));
    cv_.notify_all();
  }
  void end() {
    std::lock_guard l(mu_);
    // Pieces already queued are still written, since serve closes the output only when the queue
    // is empty.
    ended_ = true;
    cv_.notify_all();
  }
  // Waits until the block has written every piece pushed so far.
  bool drained(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    // An empty queue isn't enough: a piece leaves it before it is written, and writing_ covers
    // that gap. A failed write counts as finished too, but pieces behind it stay queued, so the
    // wait then times out and gives false.
    return cv_.wait_for(l, timeout, [&] { return pieces_.empty() && !writing_; });
  }
  std::string written() {
    std::lock_guard l(mu_);
    return written_;
  }
  // Holds the error of a failed Write; it stays empty when serve ends through its context or a
  // normal close.
  base::Error lastError() {
    std::lock_guard l(mu_);
    return lastErr_;
  }
  // The block's side: writes pieces until the end or the context's.
  base::Error serve(const base::Context& ctx, ::sdk::block::data::Stream& s) {
    for (;;) {
      std::string piece;
      {
        // The lock is dropped at the end of this scope, so the test can push or wait while Write
        // blocks. The short timed wait is needed because the context's end doesn't notify cv_.
        std::unique_lock l(mu_);
        while (pieces_.empty() && !ended_ && !ctx.IsDone()) cv_.wait_for(l, std::chrono::milliseconds(5));
        // Comes before the queue check, so a cancelled block leaves its remaining pieces
        // unwritten.
        if (ctx.IsDone()) return ctx.Err();
        if (pieces_.empty()) return s.CloseWrite();
        piece = std::move(pieces_.front());
        pieces_.pop_front();
        writing_ = true;
      }
      auto n = s.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
      // Held to the end of the round: a test woken by drained also finds written_ or lastErr_ up
      // to date.
      std::lock_guard l(mu_);
      writing_ = false;
      cv_.notify_all();
      if (!n) {
        lastErr_ = n.error();
        return n.error();
      }
      written_ += piece;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  bool ended_ = false;
  bool writing_ = false;
  std::string written_;
  base::Error lastErr_;
};

// Wires sessions, authorizer and stream server together without a network. The clock, listeners
// and history stand first because the others are given their addresses and must not outlive them.
struct DataPlane {
  base::FakeClock clock;
  listenerSet listeners;
  compat::Registry history = smallHistory();
  servertest::FakeRandom random;
  std::shared_ptr<servertest::DataCreator> creator;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<dataAuthorizer> auth;
  std::unique_ptr<StreamServer> server;
  // The sessions are built before the server that takes their events. This pointer bridges the
  // gap: it is null until the server exists, and events up to then are dropped.
  std::atomic<StreamServer*> emitter{nullptr};
  // Held by pointer so that a connection keeps its address when the vector grows.
  std::vector<std::unique_ptr<servertest::FakeControlConn>> controls;

  explicit DataPlane(servertest::DataServeFunc serve = servertest::echoData,
                     std::chrono::nanoseconds grace = std::chrono::seconds(60)) {
    creator = std::make_shared<servertest::DataCreator>(std::move(serve));
    auto c = creator;
    sessions = NewSessions(
        [c] {
          return std::vector<session::Option>{
              session::WithCreators(std::map<std::string, std::shared_ptr<::sdk::block::Creator>>{{"test.data", c}})};
        },
        base::Logger(),
        [this](const apitypes::Event& ev) {
          if (auto* s = emitter.load()) s->emitEvent(ev);
        },
        [](std::shared_ptr<const netapi::HandlerDesc> d) { return d; }, {WithUndoClock(clock)});
    auth = std::make_shared<dataAuthorizer>(
        DataAuthorizerConfig{.clock = &clock, .random = random.source(), .grace = grace});
    StreamServerConfig cfg;
    cfg.listeners = &listeners;
    cfg.history = &history;
    cfg.sessions = sessions;
    cfg.clock = &clock;
    // Has to run while cfg is still here, as the next line moves it into the server.
    useDataAuthorizer(auth, cfg, nullptr);
    server = std::make_unique<StreamServer>(std::move(cfg));
    emitter = server.get();
  }
  ~DataPlane() {
    server.reset();
    emitter = nullptr;
    auth->close();
    sessions->Close();
  }

  // The default uid is the same as in hello and resume, so a test gets a mismatch only by passing
  // another one.
  StreamConnection connect(int64_t uid = 1000) {
    controls.push_back(std::make_unique<servertest::FakeControlConn>());
    auto c = server->ConnectStream(controls.back()->closeFunc(), principal(uid), testing::hello());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : StreamConnection();
  }

  // A session with one data block; the stream, when given, attached to it.
  std::pair<SessionPtr, BlockID> session(const StreamPtr& attach = nullptr) {
    apitypes::CreateSessionInput in;
    apitypes::SessionInitialWindowInput w;
    // The flavor starts with "test.data", the key under which the creator was registered, so the
    // block runs the test's function.
    w.Layout.text = R"({"block":{"flavor":"test.data.pipe"}})";
    in.InitialWindows.push_back(w);
    auto out = sessions->create(base::Background(), in);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (!out) return {};
    auto s = sessions->Lookup(out->SessionID).first;
    if (attach) {
      EXPECT_TRUE(attach->attach(s->ID()));
    }
    // The layout has a single block, so the first window's first ID is the one wanted.
    return {s, out->InitialWindows.at(0).BlockIDs.at(0)};
  }

  Secret ticket(const StreamPtr& st, const SessionPtr& s, const BlockID& b, std::string sub = {},
                std::string ref = "terminal") {
    // The stream must be attached to the session, or this is refused. A failure is recorded and
    // gives an empty secret.
    auto t = st->dataConnect(base::Background(), apitypes::DataConnectInput{s->ID(), b, std::move(ref), std::move(sub)});
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? t->Ticket : Secret();
  }

  std::expected<DataConnectionPtr, RejectReason> hello(const Secret& t, std::string_view sub = "jov.data.bytes.v1",
                                                       int64_t uid = 1000) {
    // Goes straight to the authorizer, so no WebSocket is involved until the test attaches one.
    return auth->redeemHello(base::Background(), *sessions, sub, t, principal(uid));
  }
  std::expected<DataSinkPtr, RejectReason> resume(const Secret& token, uint64_t received,
                                                  std::string_view sub = "jov.data.bytes.v1", int64_t uid = 1000) {
    // received is the client's own count of output bytes; after reading "before " it would pass 7.
    return auth->redeemResume(sub, token, received, principal(uid));
  }
};

// Turns any redeem result into a plain number, 0 for success, so that a table of expected outcomes
// can hold both.
inline int rejectOf(const auto& r) { return r ? 0 : r.error().value; }

}  // namespace testing
}  // namespace internal::server
