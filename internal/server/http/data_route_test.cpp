#include <random>

#include <gtest/gtest.h>

#include "base/sync/select.h"
#include "base/sync/thread_names_test_util.h"
#include "internal/server/http/routes_fixture.h"
#include "sdk/apiclient/data.h"
#include "sdk/block/data/data.h"

namespace internal::server::http {
namespace {

using routestest::RoutesServer;
namespace blkdata = ::sdk::block::data;

constexpr std::string_view kTerminal = "jov.data.terminal.v1";

std::string seededBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// A data client that speaks the handshake itself, so that it can drop its
// connection without a close frame wherever it likes.
struct rawDataClient {
  std::shared_ptr<wsconn::Conn> conn;
  base::Chan<base::Result<wsconn::Message>> in{4096};

  static std::unique_ptr<rawDataClient> open(const RoutesServer& s, std::vector<std::string> protocols = {std::string(
                                                                         kTerminal)}) {
    int fd = s.dial();
    if (fd < 0) return nullptr;
    auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(10)).ctx;
    auto c = wsconn::Dial(ctx, base::Fd(fd),
                          {.Host = "jov", .Target = "/api/data", .Subprotocols = protocols, .ReadLimit = 1 << 20});
    if (!c) return nullptr;
    auto r = std::make_unique<rawDataClient>();
    r->conn = *c;
    base::Chan<base::Result<wsconn::Message>> ch = r->in;
    std::shared_ptr<std::atomic<bool>> stalled = r->stalled;
    r->conn->Push([ch, stalled](base::Result<wsconn::Message> m) {
      (void)ch.TrySend(std::move(m));
      return !stalled->load();
    });
    return r;
  }
  // Stops reading after the next message: the server's writes back up.
  void stall() { stalled->store(true); }
  void drain() {
    stalled->store(false);
    conn->ResumeRead();
  }
  std::shared_ptr<std::atomic<bool>> stalled = std::make_shared<std::atomic<bool>>(false);
  base::Error send(std::string_view bytes, bool binary = true) {
    auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(10)).ctx;
    return conn->Write(ctx, binary, std::string(bytes));
  }
  base::Result<wsconn::Message> next(std::chrono::seconds within = std::chrono::seconds(15)) {
    auto ctx = base::WithTimeout(base::Background(), within).ctx;
    auto m = in.Recv(ctx);
    if (!m) return base::Unexpected(m.error());
    return std::move(*m);
  }
  // The close status that ended the connection (-1: no close frame).
  int closeStatus(std::string* reason = nullptr) {
    for (;;) {
      auto m = next();
      if (m) continue;
      if (const auto* ce = base::As<wsconn::CloseError>(m.error())) {
        if (reason) *reason = ce->Reason;
        return ce->Status;
      }
      return -1;
    }
  }
};

std::string helloBytes(const dataproto::Secret& ticket) {
  std::vector<uint8_t> b;
  dataproto::Hello{ticket}.Append(b);
  return std::string(b.begin(), b.end());
}
std::string resumeBytes(const dataproto::Secret& token, uint64_t received) {
  std::vector<uint8_t> b;
  dataproto::Resume{token, received}.Append(b);
  return std::string(b.begin(), b.end());
}

TEST(DataRoute, CloseTables) {
  struct Case {
    base::Error err;
    int status;
    std::string reason;
    bool logged;
  } cases[] = {
      {{}, 1000, "", false},
      {base::New("data connection closed"), 1001, "data provider canceled", false},
      {blkdata::ErrBlockClosed, 4000, "block closed", false},
      {blkdata::ErrRefNotFound, 1008, "data provider unavailable", false},
      {blkdata::ErrSubprotocolNotSupported, 1008, "data provider unavailable", false},
      {base::Errorf("write: {}", base::New("backlog: buffered output exceeds limit")), 1013, "data reconnect required",
       false},
      {blkdata::ErrReconnectRequired, 1013, "data reconnect required", false},
      {blkdata::NewCloseError(dataproto::ClosePolicy, base::New("rude")), 4006, "data stream broke a rule", false},
      {blkdata::NewCloseError(dataproto::CloseInternal, base::New("oops")), 1011, "data provider failed", true},
      {blkdata::NewCloseError(dataproto::CloseResourceExhausted), 4008, "data provider out of resources", true},
      {blkdata::NewCloseError(dataproto::CloseCode{42}), 4042, "data stream ended", true},
      {blkdata::NewCloseError(dataproto::CloseCode{1000}), 1011, "data stream ended", true},
      {base::ErrCanceled, 1001, "data provider canceled", false},
      {base::New("something else"), 1011, "data provider failed", true},
  };
  for (const auto& c : cases) {
    auto got = dataCloseFor(c.err);
    EXPECT_EQ(got.status, c.status) << c.err.message();
    EXPECT_EQ(got.reason, c.reason) << c.err.message();
    EXPECT_EQ(dataShouldLog(c.err), c.logged) << c.err.message();
  }
  struct LogCase {
    base::Error err;
    bool logged;
  } logs[] = {
      {base::MakeError<wsconn::CloseError>(1000, ""), false},
      {base::MakeError<wsconn::CloseError>(4001, ""), false},
      {base::MakeError<wsconn::CloseError>(1011, ""), true},
      {base::MakeError<dataRejectError>(dataproto::RejectInvalidSecret, base::New("x")), false},
      {base::MakeError<dataRejectError>(dataproto::RejectInternalError, base::New("x")), true},
      {ErrDataHandshakeTimedOut, false},
  };
  for (const auto& c : logs) EXPECT_EQ(dataShouldLog(c.err), c.logged) << c.err.message();
  int statuses[] = {0, 1008, 1008, 1008, 1013, 1002, 1011, 1008};
  for (uint8_t r = 1; r <= 7; ++r) EXPECT_EQ(rejectCloseStatus(dataproto::RejectReason{r}), statuses[r]) << int(r);
}

TEST(DataRoute, HelloCarriesBothDirectionsThroughTheClientLibrary) {
  RoutesServer s;
  std::string content = seededBytes(300000, 1);
  auto ch = std::make_shared<servertest::FakeDataConnection>(content, 10000);
  // The block writes once the client's input has reached it: a block that
  // has ended reads nothing more, so input still on its way when the
  // output ends may be left unread.
  ch->setPaused(true);
  auto ticket = s.api->addTicket(ch, std::string(kTerminal));
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(20)).ctx;
  auto client = s.client();
  auto conn = sdk::apiclient::DataHello(ctx, client, kTerminal, ticket);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_EQ((*conn)->Write("abc").n, 3u);
  ASSERT_FALSE((*conn)->CloseWrite());
  for (int i = 0; i < 1000 && ch->input() != "abc"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ch->input(), "abc");
  ch->setPaused(false);
  std::string got;
  char buf[8192];
  for (;;) {
    auto r = (*conn)->Read(buf);
    got.append(buf, r.n);
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err.message();
      break;
    }
  }
  EXPECT_TRUE(got == content) << got.size();
  EXPECT_EQ((*conn)->Received(), content.size());
  ASSERT_TRUE(ch->Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_FALSE(ch->Err()) << ch->Err().message();
  (void)(*conn)->Close();
}

TEST(DataRoute, DropsAtSeededPointsResumeByteExact) {
  RoutesServer s;
  std::string content = seededBytes(3 << 20, 2);
  auto ch = std::make_shared<servertest::FakeDataConnection>(content, 16384);
  auto ticket = s.api->addTicket(ch, std::string(kTerminal));
  std::mt19937 rng(7);
  std::string got;
  dataproto::Secret token;
  int drops = 0;
  bool ended = false;
  // Held until the first drop point is set: between the welcome and that,
  // a block unpaused could write everything into the buffers on the way
  // before the reader looks, and leave nothing to drop in.
  ch->setPaused(true);
  for (int round = 0; round < 50 && !ended; ++round) {
    auto c = rawDataClient::open(s);
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(c->send(round == 0 ? helloBytes(ticket) : resumeBytes(token, got.size())));
    auto w = c->next();
    ASSERT_TRUE(w.has_value()) << w.error().message();
    dataproto::Welcome welcome;
    std::span<const uint8_t> wb(reinterpret_cast<const uint8_t*>(w->data.data()), w->data.size());
    ASSERT_FALSE(welcome.Parse(wb)) << "round " << round << " got " << w->data.size() << " bytes, reason "
                                    << (w->data.size() > 1 ? int(uint8_t(w->data[1])) : -1) << " at " << got.size()
                                    << " of written " << ch->written();
    token = welcome.NextReconnectToken;
    // The channel ends once its block has written everything, so the
    // last drop comes well before the end; the block writes no further
    // than the drop, or on a busy machine it may write everything into the
    // buffers on the way before the reader gets there.
    size_t dropAt = got.size() + std::uniform_int_distribution<size_t>(1, 400000)(rng);
    if (dropAt + (1 << 20) > content.size()) dropAt = content.size() + 1;
    ch->setPauseAt(dropAt);
    ch->setPaused(false);
    for (;;) {
      auto m = c->next();
      ASSERT_TRUE(m.has_value()) << m.error().message();
      if (m->data.empty()) {
        ended = true;
        break;
      }
      got += m->data;
      if (got.size() < dropAt) continue;
      // What the block wrote may all sit in buffers on the way here
      // (the client's queue alone holds thousands of messages on a slow
      // machine), and a block that wrote everything has ended its channel,
      // which no resume reaches. Paused, the block cannot get there.
      ch->setPaused(true);
      if (ch->written() < content.size()) break;
      ch->setPaused(false);
      dropAt = content.size() + 1;
    }
    if (ended) {
      EXPECT_EQ(c->closeStatus(), 1000);
      break;
    }
    c->conn->CloseNow();
    ++drops;
    for (int i = 0; i < 2000 && s.log.matching({"INFO data connection lost, waiting for resume"}).size() < size_t(drops);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_GT(drops, 2);
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
  EXPECT_TRUE(s.log.matching({"data websocket ended unexpectedly"}).empty());
}

TEST(DataRoute, HandshakeRejections) {
  RoutesServer s;
  auto ch = std::make_shared<servertest::FakeDataConnection>("x", 1);
  auto ticket = s.api->addTicket(ch, std::string(kTerminal));
  auto other = s.api->addTicket(std::make_shared<servertest::FakeDataConnection>("x", 1), "jov.data.other.v1");
  {  // redeem the ticket once so that it counts as used
    auto c = rawDataClient::open(s);
    ASSERT_FALSE(c->send(helloBytes(ticket)));
    ASSERT_TRUE(c->next().has_value());
  }
  struct Case {
    std::string name;
    std::string msg;
    bool binary;
    std::vector<std::string> protocols;
    uint8_t reason;
    int status;
  } cases[] = {
      {"text", "hello", false, {std::string(kTerminal)}, 5, 1002},
      {"empty", "", true, {std::string(kTerminal)}, 5, 1002},
      {"opcode 3", std::string("\x03", 1) + std::string(16, 'a'), true, {std::string(kTerminal)}, 5, 1002},
      {"short hello", std::string("\x01\x02", 2), true, {std::string(kTerminal)}, 5, 1002},
      {"used ticket", helloBytes(ticket), true, {std::string(kTerminal)}, 1, 1008},
      {"unknown token", resumeBytes(dataproto::NewSecret(), 0), true, {std::string(kTerminal)}, 1, 1008},
      {"second protocol never chosen", helloBytes(other), true, {std::string(kTerminal), "jov.data.other.v1"}, 7, 1008},
  };
  for (const auto& c : cases) {
    auto cl = rawDataClient::open(s, c.protocols);
    ASSERT_NE(cl, nullptr) << c.name;
    EXPECT_EQ(cl->conn->Subprotocol(), c.protocols[0]) << c.name;
    ASSERT_FALSE(cl->send(c.msg, c.binary)) << c.name;
    auto m = cl->next();
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->data, std::string({char(0x82), char(c.reason)})) << c.name;
    std::string reason;
    EXPECT_EQ(cl->closeStatus(&reason), c.status) << c.name;
    EXPECT_EQ(reason, "data handshake rejected") << c.name;
  }
  // A handshake past the message limit fails the read: nothing is sent.
  auto big = rawDataClient::open(s);
  ASSERT_FALSE(big->send(std::string(70000, '\x01')));
  auto m = big->next();
  EXPECT_FALSE(m.has_value() && m->data.size() == 2 && m->data[0] == char(0x82));
  EXPECT_TRUE(s.log.matching({"WARN data websocket ended unexpectedly"}).size() <= 1);
}

TEST(DataRoute, SilentClientIsRejectedAfterFiveSeconds) {
  RoutesServer s;
  auto c = rawDataClient::open(s);
  ASSERT_NE(c, nullptr);
  auto m = c->next(std::chrono::seconds(10));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->data, std::string({char(0x82), char(5)}));
  std::string reason;
  EXPECT_EQ(c->closeStatus(&reason), 1002);
  EXPECT_EQ(reason, "data handshake rejected");
  EXPECT_TRUE(s.log.waitFor({"INFO refusing data client that sent nothing after the WebSocket upgrade", "timeout=5s"}));
  EXPECT_TRUE(s.log.matching({"WARN"}).empty());
}

TEST(DataRoute, EndingsByCloseStatus) {
  struct Case {
    std::string name;
    int clientClose;           // 0: the data connection ends instead
    base::Error serverEnd;     // how the data connection ends
    base::Error wantErr;       // the data connection's ending error
    int wantStatus;            // the close the client sees (0: none checked)
    std::string wantReason;
  } cases[] = {
      {"client 1000", 1000, {}, blkdata::ErrClosedByClient, 0, ""},
      {"client 4001", 4001, {}, blkdata::ErrAbortedByClient, 0, ""},
      {"block closed", 0, blkdata::ErrBlockClosed, blkdata::ErrBlockClosed, 4000, "block closed"},
      {"policy", 0, blkdata::NewCloseError(dataproto::ClosePolicy, base::New("rule")), {}, 4006,
       "data stream broke a rule"},
      {"backlog", 0, base::New("backlog: buffered output exceeds limit"), {}, 1013, "data reconnect required"},
  };
  for (const auto& c : cases) {
    RoutesServer s;
    // A block that writes nothing yet.
    auto ch = std::make_shared<servertest::FakeDataConnection>("abc", 1);
    ch->setPaused(true);
    auto ticket = s.api->addTicket(ch, std::string(kTerminal));
    auto cl = rawDataClient::open(s);
    ASSERT_FALSE(cl->send(helloBytes(ticket)));
    ASSERT_TRUE(cl->next().has_value());
    for (int i = 0; i < 1000 && !ch->started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (c.clientClose) {
      (void)cl->conn->Close(c.clientClose, "");
    } else {
      ch->CloseWithCause(c.serverEnd);
      std::string reason;
      EXPECT_EQ(cl->closeStatus(&reason), c.wantStatus) << c.name;
      EXPECT_EQ(reason, c.wantReason) << c.name;
    }
    ASSERT_TRUE(ch->Done().WaitFor(std::chrono::seconds(10))) << c.name;
    if (c.wantErr) {
      EXPECT_TRUE(base::Is(ch->Err(), c.wantErr)) << c.name << ": " << ch->Err().message();
    }
    EXPECT_TRUE(s.log.matching({"data websocket ended unexpectedly"}).empty()) << c.name;
  }
}

// The server reads a client's messages ahead of a block that reads slowly
// (pausing the client past its bound); whatever came before the client's
// close still reaches the block, in order, before the close ends the stream.
TEST(DataRoute, EveryByteBeforeTheClientsCloseReachesASlowBlock) {
  RoutesServer s;
  auto ch = std::make_shared<servertest::FakeDataConnection>("abc", 1);
  ch->setPaused(true);
  auto ticket = s.api->addTicket(ch, std::string(kTerminal));
  auto cl = rawDataClient::open(s);
  ASSERT_FALSE(cl->send(helloBytes(ticket)));
  ASSERT_TRUE(cl->next().has_value());
  // Well past what the server holds for the block, in messages of the
  // largest size and a few odd ones.
  std::string content = seededBytes(3 << 20, 7);
  const size_t sizes[] = {65536, 1, 65536, 4097, 65536, 300};
  for (size_t at = 0, i = 0; at < content.size(); ++i) {
    size_t n = std::min(sizes[i % std::size(sizes)], content.size() - at);
    ASSERT_FALSE(cl->send(std::string_view(content).substr(at, n)));
    at += n;
  }
  (void)cl->conn->Close(1000, "");
  ASSERT_TRUE(ch->Done().WaitFor(std::chrono::seconds(60)));
  EXPECT_TRUE(base::Is(ch->Err(), blkdata::ErrClosedByClient)) << ch->Err().message();
  // The block's reading task appends what it read last after its Read.
  for (int i = 0; i < 1000 && ch->input().size() < content.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string got = ch->input();
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
}

// Reads one data stream to its end; its bytes.
std::string readAll(rawDataClient& c) {
  std::string got;
  for (;;) {
    auto m = c.next(std::chrono::seconds(30));
    if (!m || m->data.empty()) return got;
    got += m->data;
  }
}

// Waits until ch's block has had one write waiting for at least hang, or ch
// is closing; false once neither came while nothing was written for idle. A
// loaded machine writes slowly but it writes, so only writes that stop
// without either count against the channel.
bool waitForHungWrite(const servertest::FakeDataConnection& ch, std::chrono::nanoseconds hang,
                      std::chrono::seconds idle = std::chrono::seconds(10)) {
  uint64_t last = ch.written();
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    if (ch.Closing().WaitFor(std::chrono::milliseconds(10)) || ch.writeWaiting() >= hang) return true;
    auto now = std::chrono::steady_clock::now();
    if (uint64_t w = ch.written(); w != last) {
      last = w;
      moved = now;
    } else if (now - moved >= idle) {
      return false;
    }
  }
}

TEST(DataRoute, StalledClientEndsWhileAnotherStreamFlows) {
  struct Case {
    std::string name;
    std::chrono::milliseconds stallLimit;  // zero: the test closes the channel itself
    bool drains;                           // the client reads again once the channel is closing
    int wantStatus;                        // -1: dropped without a close frame
  } cases[] = {
      {"slow client drains in time", std::chrono::milliseconds(300), true, 1013},
      {"slow client never drains", std::chrono::milliseconds(300), false, -1},
      {"channel closed under a blocked write", std::chrono::milliseconds(0), false, -1},
  };
  for (const auto& c : cases) {
    // With the listener's buffer of megabytes a loaded machine took longer
    // to fill it than the stall was waited for, and a draining client longer
    // to read it back than the close bound; a few pieces back up here.
    RoutesServer s(servertest::renameHistory(), {.sendBuffer = 64 << 10});
    std::string big = seededBytes(12 << 20, 3);
    auto slow = std::make_shared<servertest::FakeDataConnection>(big, 65536, c.stallLimit);
    auto t1 = s.api->addTicket(slow, std::string(kTerminal));
    auto a = rawDataClient::open(s);
    ASSERT_NE(a, nullptr) << c.name;
    // Stalled before the handshake: the client takes the welcome and nothing
    // after it, however late this thread runs again.
    a->stall();
    ASSERT_FALSE(a->send(helloBytes(t1)));
    ASSERT_TRUE(a->next().has_value());
    // The sockets fill and the block's write hangs: the channel's stall
    // limit ends it, or without one the test does below.
    const std::chrono::nanoseconds hang =
        c.stallLimit.count() > 0 ? std::chrono::nanoseconds::max() : std::chrono::milliseconds(300);
    ASSERT_TRUE(waitForHungWrite(*slow, hang)) << c.name << ": written " << slow->written() << " of " << big.size();

    // Another stream is served in full while the first one is stuck.
    std::string other = seededBytes(4 << 20, 4);
    auto fast = std::make_shared<servertest::FakeDataConnection>(other, 65536);
    auto t2 = s.api->addTicket(fast, std::string(kTerminal));
    std::string otherGot;
    std::thread reader([&] {
      auto b = rawDataClient::open(s);
      if (!b || b->send(helloBytes(t2)) || !b->next().has_value()) return;
      otherGot = readAll(*b);
    });

    std::thread closer;
    if (c.stallLimit.count() == 0) closer = std::thread([slow] { slow->CloseWithCause({}); });
    // A failed step below still ends both streams and joins the threads, so
    // one case's failure does not take the whole program down.
    struct joinOnExit {
      std::shared_ptr<servertest::FakeDataConnection> slow, fast;
      std::thread &closer, &reader;
      ~joinOnExit() {
        if (closer.joinable()) closer.join();
        if (reader.joinable()) {
          fast->CloseWithCause({});
          reader.join();
        }
        slow->CloseWithCause({});
      }
    } joiner{slow, fast, closer, reader};
    auto logText = [&] {
      std::string out;
      for (const auto& l : s.log.snapshot()) out += l + "\n";
      return out + "written " + std::to_string(slow->written()) + " of " + std::to_string(big.size());
    };
    ASSERT_TRUE(slow->Closing().WaitFor(std::chrono::seconds(10))) << c.name << "\n" << logText();
    if (c.drains) {
      a->drain();
    } else {
      // The close bound drops the socket and ends the blocked write.
      ASSERT_TRUE(slow->Done().WaitFor(std::chrono::seconds(15))) << c.name;
      a->drain();
    }
    std::string reason;
    const int status = a->closeStatus(&reason);
    if (c.wantStatus == 1013) {
      EXPECT_EQ(status, 1013) << c.name << "\n" << logText();
      EXPECT_EQ(reason, "data reconnect required");
    } else {
      // Once the bound has cut the blocked write, the socket goes; whether a
      // close frame still fits into the freed buffer first depends on timing,
      // so only the drop of a client that reads late is not asserted.
      EXPECT_NE(status, 1000) << c.name;
    }
    ASSERT_TRUE(slow->Done().WaitFor(std::chrono::seconds(15))) << c.name;
    if (closer.joinable()) closer.join();
    reader.join();
    EXPECT_TRUE(otherGot == other) << c.name << ": " << otherGot.size();
    if (c.stallLimit.count() > 0) {
      EXPECT_TRUE(base::Is(slow->Err(), blkdata::ErrReconnectRequired)) << c.name << ": " << slow->Err().message();
    }
    EXPECT_TRUE(s.log.matching({"data websocket ended unexpectedly"}).empty()) << c.name;
  }
}

// A client that reads its stream slowly still gets all of it and the
// normal close, however long the tail takes, as long as it keeps reading:
// only a peer that takes nothing for the close bound is dropped. The client
// pings as it goes, as a client with a keepalive does; after a drop its
// ping would meet a closed socket and the reset would take the tail with it.
TEST(DataRoute, SlowReaderGetsTheWholeStreamAndItsClose) {
  // A buffer that holds several pieces, so that what is in flight when the
  // block finishes is several slow reads; pieces larger than the client's
  // read-ahead, so that each read takes bytes off the socket.
  RoutesServer s(servertest::renameHistory(), {.sendBuffer = 200 << 10});
  constexpr size_t kPiece = 16 << 10;
  std::string content = seededBytes(1 << 20, 6);
  auto ch = std::make_shared<servertest::FakeDataConnection>(content, kPiece);
  auto ticket = s.api->addTicket(ch, std::string(kTerminal));
  auto cl = rawDataClient::open(s);
  ASSERT_NE(cl, nullptr);
  cl->stall();
  ASSERT_FALSE(cl->send(helloBytes(ticket)));
  ASSERT_TRUE(cl->next().has_value());
  // The sockets fill, so the stream's end waits behind a full pipe.
  ASSERT_TRUE(waitForHungWrite(*ch, std::chrono::milliseconds(300))) << "written " << ch->written();

  std::string got;
  std::atomic<bool> pinging{false};
  auto readOne = [&]() -> std::optional<int> {
    if (!pinging.exchange(true)) cl->conn->StartPing([&pinging](base::Error) { pinging.store(false); });
    cl->conn->ResumeRead();
    auto m = cl->next(std::chrono::seconds(30));
    if (!m) {
      const auto* ce = base::As<wsconn::CloseError>(m.error());
      return ce ? ce->Status : -1;
    }
    if (m->data.empty()) return std::nullopt;
    got += m->data;
    return std::nullopt;
  };
  std::optional<int> status;
  // Read at a modest pace until the block has written everything.
  while (!status && !ch->Done().WaitFor(std::chrono::milliseconds(20))) status = readOne();
  ASSERT_FALSE(status.has_value()) << "ended before the block finished: " << *status;
  // What is left is in flight; read it so slowly that it takes well over the
  // close bound, though no single pause comes near it.
  const size_t left = content.size() - std::min(content.size(), got.size());
  ASSERT_GE(left, 4 * kPiece) << "too little left in flight to outlast the close bound";
  const auto pace = std::min<std::chrono::nanoseconds>(
      std::chrono::seconds(1), std::chrono::milliseconds(wsconn::kCloseTimeout + std::chrono::seconds(3)) / (left / kPiece));
  auto tailStart = std::chrono::steady_clock::now();
  while (!status) {
    std::this_thread::sleep_for(pace);
    status = readOne();
  }
  auto tail = std::chrono::steady_clock::now() - tailStart;
  EXPECT_GT(tail, wsconn::kCloseTimeout) << "the tail was read too fast to test the bound";
  EXPECT_EQ(*status, 1000) << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(tail).count()
                           << " ms of tail";
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
  EXPECT_TRUE(s.log.matching({"data websocket ended unexpectedly"}).empty());
}

// The keepalive of a data connection: a client that answers pings stays
// through many rounds; one that stopped reading (so its socket answers no
// ping) is given up after the misses the schedule allows, and its stream
// waits for a resume instead of ending.
TEST(DataRoute, KeepaliveDropsOnlyAClientThatStoppedAnswering) {
  RoutesServer s(servertest::renameHistory(),
                 {.keepalive = {.Interval = std::chrono::milliseconds(100),
                                .Timeout = std::chrono::milliseconds(300),
                                .Misses = 2}});
  auto open = [&](std::shared_ptr<servertest::FakeDataConnection> ch, bool stall) {
    auto ticket = s.api->addTicket(ch, std::string(kTerminal));
    auto cl = rawDataClient::open(s);
    EXPECT_NE(cl, nullptr);
    if (!cl) return cl;
    // Stalled before its hello, the client reads nothing past the welcome.
    if (stall) cl->stall();
    EXPECT_FALSE(cl->send(helloBytes(ticket)));
    EXPECT_TRUE(cl->next().has_value());  // the welcome
    return cl;
  };
  // One piece of output each, then silence: only pings cross after it.
  auto answering = std::make_shared<servertest::FakeDataConnection>("ab", 1);
  auto silent = std::make_shared<servertest::FakeDataConnection>("cd", 1);
  answering->setPauseAt(1);
  silent->setPauseAt(1);
  // Neither stream ends with the server: the blocks end them, also when an
  // expectation below fails.
  struct closeAtEnd {
    std::vector<std::shared_ptr<servertest::FakeDataConnection>> chs;
    ~closeAtEnd() {
      for (auto& ch : chs) ch->CloseWithCause({});
    }
  } closer{{answering, silent}};
  auto kept = open(answering, false);
  auto stopped = open(silent, true);
  ASSERT_TRUE(kept && stopped);
  ASSERT_TRUE(kept->next().has_value());

  ASSERT_TRUE(s.log.waitFor({"INFO data client stopped answering pings"}, std::chrono::seconds(10)));
  EXPECT_EQ(s.log.matching({"data client stopped answering pings"}).size(), 1u);
  EXPECT_FALSE(silent->Done().WaitFor(std::chrono::milliseconds(0))) << "the stream ended instead of waiting";
  // The answering client saw many rounds meanwhile and is still served.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(s.log.matching({"data client stopped answering pings"}).size(), 1u);
  EXPECT_FALSE(answering->Done().WaitFor(std::chrono::milliseconds(0)));
  EXPECT_TRUE(s.log.matching({"data websocket ended unexpectedly"}).empty());
}

// Threads of this process that are running a task or are a thread of
// their own: not an idle pool thread, and not the fake blocks' own.
int busyThreads() {
  return base::CountThreadsForTest([](std::string_view n) { return n != "jov-pool" && !n.starts_with("fake-data"); });
}

// An idle data connection, admitted and quiet, waits on the process's
// watches: the threads at work do not grow with the number of them.
TEST(DataRoute, IdleConnectionsHoldNoThread) {
  RoutesServer s;
  const int before = busyThreads();
  constexpr int kConns = 40;
  std::vector<std::shared_ptr<servertest::FakeDataConnection>> chs;
  std::vector<std::unique_ptr<rawDataClient>> clients;
  struct closeAtEnd {
    std::vector<std::shared_ptr<servertest::FakeDataConnection>>& chs;
    ~closeAtEnd() {
      for (auto& ch : chs) ch->CloseWithCause({});
    }
  } closer{chs};
  for (int i = 0; i < kConns; ++i) {
    auto ch = std::make_shared<servertest::FakeDataConnection>("x", 1);
    ch->setPaused(true);
    chs.push_back(ch);
    auto ticket = s.api->addTicket(ch, std::string(kTerminal));
    auto cl = rawDataClient::open(s);
    ASSERT_NE(cl, nullptr);
    ASSERT_FALSE(cl->send(helloBytes(ticket)));
    ASSERT_TRUE(cl->next().has_value());
    clients.push_back(std::move(cl));
  }
  for (auto& ch : chs) {
    for (int i = 0; i < 1000 && !ch->started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(ch->started());
  }
  // The tasks that admitted them have finished by now.
  int busy = 0;
  for (int i = 0; i < 100; ++i) {
    busy = busyThreads();
    if (busy - before < kConns / 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(busy - before, kConns / 4) << busy << " threads at work with " << kConns << " idle connections, "
                                       << before << " before";
  // And each is still served: a write reaches its client.
  chs.front()->setPaused(false);
  auto m = clients.front()->next();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->data, "x");
}

TEST(DataRoute, SecondResumeTakesOverAndNoSecretIsLogged) {
  RoutesServer s;
  std::string content = seededBytes(1 << 20, 5);
  auto ch = std::make_shared<servertest::FakeDataConnection>(content, 4096);
  ch->setPaused(true);
  auto ticket = s.api->addTicket(ch, std::string(kTerminal));
  auto first = rawDataClient::open(s);
  ASSERT_FALSE(first->send(helloBytes(ticket)));
  auto w = first->next();
  ASSERT_TRUE(w.has_value());
  dataproto::Welcome welcome;
  ASSERT_FALSE(welcome.Parse({reinterpret_cast<const uint8_t*>(w->data.data()), w->data.size()}));

  // A RESUME on a second WebSocket while the first still stands.
  auto second = rawDataClient::open(s);
  ASSERT_FALSE(second->send(resumeBytes(welcome.NextReconnectToken, 0)));
  auto w2 = second->next();
  ASSERT_TRUE(w2.has_value());
  dataproto::Welcome welcome2;
  ASSERT_FALSE(welcome2.Parse({reinterpret_cast<const uint8_t*>(w2->data.data()), w2->data.size()}));
  EXPECT_EQ(welcome2.ChannelNonce, welcome.ChannelNonce);
  EXPECT_FALSE(welcome2.NextReconnectToken == welcome.NextReconnectToken);
  EXPECT_TRUE(s.log.waitFor({"DEBUG data stream resumed on another connection"}));
  EXPECT_EQ(first->closeStatus(), -1);

  ch->setPaused(false);
  EXPECT_TRUE(readAll(*second) == content);
  EXPECT_EQ(second->closeStatus(), 1000);

  for (const auto& secret : {ticket, welcome.NextReconnectToken, welcome2.NextReconnectToken}) {
    std::string text = secret.MarshalText();
    for (const auto& l : s.log.snapshot()) EXPECT_EQ(l.find(text), std::string::npos) << l;
  }
  EXPECT_FALSE(s.log.snapshot().empty());
}

}  // namespace
}  // namespace internal::server::http
