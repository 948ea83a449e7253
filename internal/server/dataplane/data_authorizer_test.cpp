/*
 * Runs the ticket path of the data plane end to end: a stream's dataConnect issues a one-time
 * ticket, a hello redeems it for a connection, and that connection's Welcome holds the nonce and
 * the token for a later resume. The usual test builds a DataPlane, connects a client, opens a
 * session with a block, changes one condition and compares the reject number, where 0 stands for
 * an accepted hello. Clock and random source are fakes stepped by hand. Queued random values are
 * used up in draw order, so they have to be queued just before the call meant to draw them.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/dataplane/data_fixture.h"

namespace internal::server {
namespace {

using namespace std::chrono_literals;
using testing::DataPlane;
using testing::rejectOf;

constexpr const char* kBytesSub = "jov.data.bytes.v1";
constexpr const char* kTermSub = "jov.data.terminal.v1";

// Bytes that read back as a Secret or a nonce of the fake random source.
std::vector<uint8_t> secretBytes(uint8_t fill) { return std::vector<uint8_t>(16, fill); }

TEST(DataTickets, IssueAndRedeemOnce) {
  DataPlane p;
  auto c = p.connect();
  auto [s, b] = p.session(c.Stream());
  auto out = c.Stream()->dataConnect(base::Background(), {s->ID(), b, "terminal", ""});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->ExpiresInMillis, 60000u);
  auto first = p.hello(out->Ticket);
  ASSERT_TRUE(first);
  EXPECT_EQ(rejectOf(p.hello(out->Ticket)), 1);  // used up
  const auto w = (*first)->Welcome();
  EXPECT_EQ(w.ReconnectGraceMillis, 60000u);
  EXPECT_NE(w.ChannelNonce, 0u);
  EXPECT_FALSE(w.NextReconnectToken.IsZero());
}

TEST(DataTickets, ARefusedPresentationUsesTheTicketUpToo) {
  DataPlane p;
  auto c = p.connect();
  auto [s, b] = p.session(c.Stream());
  Secret t = p.ticket(c.Stream(), s, b, kTermSub);
  // The mismatch is answered with 7 but still spends the ticket, so the correct subprotocol on the
  // next line finds nothing and gets 1.
  EXPECT_EQ(rejectOf(p.hello(t, kBytesSub)), 7);
  EXPECT_EQ(rejectOf(p.hello(t, kTermSub)), 1);
  Secret foreign = p.ticket(c.Stream(), s, b);
  EXPECT_EQ(rejectOf(p.hello(foreign, kBytesSub, 2000)), 1);  // another principal
  // The refused attempt as 2000 has already spent the ticket, so this one fails whatever its
  // principal.
  EXPECT_EQ(rejectOf(p.hello(foreign, kBytesSub, 1000)), 1);
}

TEST(DataTickets, Expiry) {
  struct Row {
    std::chrono::milliseconds after;
    int reject;
  };
  // The end of the lifetime is exclusive: 59999 ms after the issue the ticket still redeems, at
  // exactly 60000 ms it is refused like an unknown one.
  for (const Row& r : {Row{0ms, 0}, Row{59999ms, 0}, Row{60000ms, 1}, Row{61000ms, 1}}) {
    SCOPED_TRACE(r.after.count());
    DataPlane p;
    auto c = p.connect();
    auto [s, b] = p.session(c.Stream());
    Secret t = p.ticket(c.Stream(), s, b);
    p.clock.Advance(r.after);
    EXPECT_EQ(rejectOf(p.hello(t)), r.reject);
  }
}

TEST(DataTickets, ExpiredTicketsArePrunedAtTheNextIssue) {
  DataPlane p;
  auto c = p.connect();
  auto [s, b] = p.session(c.Stream());
  (void)p.ticket(c.Stream(), s, b);
  (void)p.ticket(c.Stream(), s, b);
  EXPECT_EQ(DataTestAccess::tickets(*p.auth), 2u);
  // Both tickets reach their limit here. The next issue drops them and adds its own, which takes
  // the count from 2 to 1.
  p.clock.Advance(60s);
  (void)p.ticket(c.Stream(), s, b);
  EXPECT_EQ(DataTestAccess::tickets(*p.auth), 1u);
}

TEST(DataTickets, Subprotocols) {
  struct Row {
    const char* issued;
    const char* presented;
    int reject;
  };
  // A ticket issued with a subprotocol is bound to it. One issued with an empty string accepts
  // whatever the hello presents, including nothing.
  const Row rows[] = {
      {kTermSub, kBytesSub, 7}, {kTermSub, kTermSub, 0}, {"", kBytesSub, 0}, {"", kTermSub, 0}, {"", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.issued) + " on " + r.presented);
    DataPlane p;
    auto c = p.connect();
    auto [s, b] = p.session(c.Stream());
    EXPECT_EQ(rejectOf(p.hello(p.ticket(c.Stream(), s, b, r.issued), r.presented)), r.reject);
  }
}

TEST(DataTickets, DataConnectRefusals) {
  DataPlane p;
  auto attached = p.connect();
  auto followsAll = p.connect();
  auto [s, b] = p.session(attached.Stream());
  // This stream follows events of all sessions but holds no attachment to this one, and
  // dataConnect asks for the attachment.
  ASSERT_TRUE(followsAll.Stream()->attachAll("all"));
  struct Row {
    const char* name;
    StreamPtr stream;
    apitypes::DataConnectInput in;
    std::string want;
  };
  // The unknown session fails the same attachment check as the first row. The two messages differ
  // because the refusal is built from the registry, which does not know that ID.
  const Row rows[] = {
      {"not attached, an event scope is not enough", followsAll.Stream(), {s->ID(), b, "terminal", ""},
       "stream is not attached to session " + s->ID().String()},
      {"no such session", attached.Stream(), {apitypes::NewSessionID(), b, "terminal", ""}, "not found"},
      {"no such block", attached.Stream(), {s->ID(), apitypes::NewBlockID(), "terminal", ""}, "block not found: "},
      {"empty reference", attached.Stream(), {s->ID(), b, "", ""}, "invalid data reference: reference is empty"},
      {"bad subprotocol", attached.Stream(), {s->ID(), b, "terminal", "a b"}, "invalid data subprotocol"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto out = r.stream->dataConnect(base::Background(), r.in);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find(r.want), std::string::npos) << out.error().message();
  }
  // A closed stream is noticed before its attachments are looked at, so the error is the
  // cancellation and not "not attached".
  auto gone = p.connect();
  gone.Stream()->Close();
  auto out = gone.Stream()->dataConnect(base::Background(), {s->ID(), b, "terminal", ""});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled));
}

TEST(DataTickets, TheStreamServesDataConnect) {
  DataPlane p;
  auto c = p.connect();
  auto [s, b] = p.session(c.Stream());
  netapi::Request req;
  req.Method = "data.connect";
  req.Args = R"({"session_id":")" + s->ID().String() + R"(","block_id":")" + b.String() +
             R"(","data_ref_id":"terminal"})";
  auto out = c.Stream()->APIHandler()->ServeAPI(base::Background(), req);
  ASSERT_TRUE(out) << out.error().message();
  // Without a data plane the method is not there.
  testing::Streams bare;
  servertest::FakeControlConn conn;
  auto other = bare.connect(conn);
  // The session in the request is unknown to this server as well, yet the answer concerns the
  // method, because the data plane is checked before the session.
  auto none = other.Stream()->APIHandler()->ServeAPI(base::Background(), req);
  ASSERT_FALSE(none);
  EXPECT_NE(base::As<netapi::MethodNotFoundError>(none.error()), nullptr);
}

TEST(DataTickets, BlockMethodsIssueToTheirCaller) {
  DataPlane p;
  auto c = p.connect();
  auto [s, b] = p.session(c.Stream());
  // The issuer is already bound to session, client and block, so its caller supplies just the
  // reference and the subprotocol. The ticket redeems like one from data.connect.
  auto issuer = p.auth->blockIssuer()(s, c.Stream()->client(), b);
  auto t = issuer(DataRef("terminal"), "");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(p.hello(t->Ticket));
}

TEST(DataTickets, HelloAdmission) {
  // What the session says at the HELLO, after the ticket was issued.
  struct Row {
    const char* name;
    std::function<void(DataPlane&, const StreamPtr&, const SessionPtr&, const BlockID&)> change;
    int reject;
  };
  // Holding a ticket does not settle admission; the session is asked again at the hello. A lost
  // session or attachment answers 1, the same as a spent ticket, while a closed block has its own
  // reason, 3.
  const Row rows[] = {
      {"session gone",
       [](DataPlane& p, const StreamPtr&, const SessionPtr& s, const BlockID&) {
         ASSERT_FALSE(p.sessions->destroy(base::Background(), {s->ID()}));
       },
       1},
      {"client detached", [](DataPlane&, const StreamPtr& st, const SessionPtr& s, const BlockID&) { st->detach(s->ID()); },
       1},
      {"block closed",
       [](DataPlane&, const StreamPtr&, const SessionPtr& s, const BlockID& b) { ASSERT_TRUE(s->CloseBlock(b)); }, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DataPlane p;
    auto c = p.connect();
    auto [s, b] = p.session(c.Stream());
    Secret t = p.ticket(c.Stream(), s, b);
    r.change(p, c.Stream(), s, b);
    EXPECT_EQ(rejectOf(p.hello(t)), r.reject);
    EXPECT_EQ(DataTestAccess::active(*p.auth), 0u);  // the mark is gone again
  }
}

TEST(DataTickets, AdmissionErrorsMapToReasons) {
  struct Row {
    base::Error err;
    int reject;
  };
  // The wrapped rows make sure the mapping looks through the error chain instead of comparing
  // whole errors. An error outside the known ones falls to 6.
  const Row rows[] = {
      {base::Errorf("{}: x", session::ErrClientNotAttached), 1},
      {base::Errorf("{}: x", session::ErrBlockNotFound), 3},
      {session::ErrBlockCannotStart, 3},
      {base::Errorf("{}: x", session::ErrNoDataProvider), 3},
      {session::ErrSessionClosing, 3},
      {base::New("something else"), 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.err.message());
    EXPECT_EQ(DataTestAccess::admissionReject(r.err).value, r.reject);
  }
}

TEST(DataTickets, RandomFailuresAndCollisions) {
  {
    DataPlane p;
    auto c = p.connect();
    auto [s, b] = p.session(c.Stream());
    p.random.failNext(1);
    auto out = c.Stream()->dataConnect(base::Background(), {s->ID(), b, "terminal", ""});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "generating data ticket: random source failed");
  }
  {
    DataPlane p;
    auto c = p.connect();
    auto [s, b] = p.session(c.Stream());
    // Fixes the value of the first ticket, so that the draws queued below collide with it while it
    // is still live.
    p.random.queue(secretBytes(7));
    (void)p.ticket(c.Stream(), s, b);
    p.random.queueRepeated(secretBytes(7), 8);  // every draw collides
    auto out = c.Stream()->dataConnect(base::Background(), {s->ID(), b, "terminal", ""});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "generating unique data ticket");
    // Together with the case above this pins the limit: eight collisions in a row fail, seven
    // followed by a fresh value succeed.
    p.random.queueRepeated(secretBytes(7), 7);  // the eighth draw is new
    EXPECT_TRUE(c.Stream()->dataConnect(base::Background(), {s->ID(), b, "terminal", ""}));
  }
  // HELLO: the token draw fails, the nonces stay zero, a token collides.
  struct Row {
    const char* name;
    std::function<void(servertest::FakeRandom&)> arrange;
    int reject;
  };
  const Row rows[] = {
      {"token draw fails", [](servertest::FakeRandom& r) { r.failNext(1); }, 6},
      {"eight zero nonces",
       [](servertest::FakeRandom& r) {
         // A hello draws the 16 token bytes before the 8 nonce bytes. Without this filler the
         // zeros would be taken for the token.
         r.queue(secretBytes(1));
         r.queueRepeated(std::vector<uint8_t>(8, 0), 8);
       },
       6},
      {"seven zero nonces, then one",
       [](servertest::FakeRandom& r) {
         r.queue(secretBytes(1));
         r.queueRepeated(std::vector<uint8_t>(8, 0), 7);
       },
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DataPlane p;
    auto c = p.connect();
    auto [s, b] = p.session(c.Stream());
    Secret t = p.ticket(c.Stream(), s, b);
    r.arrange(p.random);
    EXPECT_EQ(rejectOf(p.hello(t)), r.reject);
  }
  {
    // A reconnect token that is already live.
    DataPlane p;
    auto c = p.connect();
    auto [s, b] = p.session(c.Stream());
    // Different references give the two hellos separate channels, which leaves the repeated token
    // as the cause of the refusal.
    Secret t1 = p.ticket(c.Stream(), s, b, "", "terminal");
    Secret t2 = p.ticket(c.Stream(), s, b, "", "files");
    p.random.queue(secretBytes(3));
    ASSERT_TRUE(p.hello(t1));
    // One collision is enough to refuse: unlike a ticket or a zero nonce, the token is not drawn
    // again.
    p.random.queue(secretBytes(3));
    EXPECT_EQ(rejectOf(p.hello(t2)), 6);
  }
}

TEST(DataTickets, NonceIsLittleEndian) {
  DataPlane p;
  auto c = p.connect();
  auto [s, b] = p.session(c.Stream());
  Secret t = p.ticket(c.Stream(), s, b);
  p.random.queue(secretBytes(1));
  // The first byte is the lowest: 0x01 + (0x02 << 8) + (0x80 << 56) gives 0x8000000000000201.
  p.random.queue({0x01, 0x02, 0, 0, 0, 0, 0, 0x80});
  auto conn = p.hello(t);
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->Welcome().ChannelNonce, 0x8000000000000201ull);
}

TEST(DataTickets, ClosedAuthorizer) {
  DataPlane p;
  auto c = p.connect();
  auto [s, b] = p.session(c.Stream());
  Secret t = p.ticket(c.Stream(), s, b);
  Secret t2 = p.ticket(c.Stream(), s, b, "", "files");
  // One ticket is redeemed and attached while the other stays unused, so the close below meets
  // both a running connection and an outstanding ticket.
  auto conn = p.hello(t2);
  ASSERT_TRUE(conn);
  auto ws = servertest::FakeDataSocket();
  ASSERT_TRUE((*conn)->Attach(ws.writer(), ws.reader()));
  const Secret token = (*conn)->Welcome().NextReconnectToken;
  p.auth->close();
  EXPECT_TRUE((*conn)->Done().IsClosed());
  EXPECT_EQ(rejectOf(p.hello(t)), 1);
  EXPECT_EQ(rejectOf(p.resume(token, 0)), 1);
  // The stream itself is still open, so this cancellation comes from the closed authorizer.
  auto out = c.Stream()->dataConnect(base::Background(), {s->ID(), b, "terminal", ""});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled));
}

TEST(DataTickets, StreamCloseReleasesItsClient) {
  DataPlane p;
  auto c = p.connect();
  auto other = p.connect();
  auto [s, b] = p.session(c.Stream());
  // A second client in the same session shows that the release goes by client: closing the first
  // stream ends its connection and voids its unused ticket, but the other client's ticket
  // survives.
  ASSERT_TRUE(other.Stream()->attach(s->ID()));
  Secret unused = p.ticket(c.Stream(), s, b, "", "files");
  Secret kept = p.ticket(other.Stream(), s, b);
  auto conn = p.hello(p.ticket(c.Stream(), s, b));
  ASSERT_TRUE(conn);
  servertest::FakeDataSocket ws;
  ASSERT_TRUE((*conn)->Attach(ws.writer(), ws.reader()));
  c.Stream()->Close();
  EXPECT_TRUE((*conn)->Done().IsClosed());
  EXPECT_EQ(rejectOf(p.hello(unused)), 1);
  EXPECT_TRUE(p.hello(kept));
}

}  // namespace
}  // namespace internal::server
