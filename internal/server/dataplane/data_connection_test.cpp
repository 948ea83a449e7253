/*
 * Drives a block's output through a data connection while the client's WebSocket comes and goes. A
 * ticket opens the connection and its first Attach starts the block; after a loss, a token taken
 * from Welcome yields a new sink, and attaching a writer to that sink sends what was held back.
 * The client states how many bytes it received, and a count that doesn't match what was sent ends
 * the connection. Blocks run apart from the test's thread, so tests wait on drained, waitReceived
 * or Done before checking results. Grace periods run on a fake clock, and refusals are compared as
 * numbers, with 0 for acceptance.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/dataplane/data_fixture.h"

namespace internal::server {
namespace {

using namespace std::chrono_literals;
using testing::DataFeed;
using testing::DataPlane;
using testing::rejectOf;

// A data plane whose blocks write what the test feeds them.
struct FedPlane {
  // Declared before p so that it is destroyed after it: the block function in p uses the feed
  // until p has shut down. That function also captures this, so a FedPlane has to stay where it
  // was built.
  DataFeed feed;
  DataPlane p{[this](const base::Context& ctx, ::sdk::block::data::Stream& s) { return feed.serve(ctx, s); }};
  StreamConnection control = p.connect();
  SessionPtr s;
  BlockID b;
  // Passing the control stream attaches it to the new session, which dataConnect needs before it
  // will issue a ticket.
  FedPlane() { std::tie(s, b) = p.session(control.Stream()); }
  DataConnectionPtr open() {
    // Each call draws a fresh ticket for the same block. A refusal is recorded as a test failure
    // and comes back as null.
    auto c = p.hello(p.ticket(control.Stream(), s, b));
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }
  // A new connection with ws attached as its first WebSocket.
  std::pair<DataConnectionPtr, DataSinkPtr> openAttached(servertest::FakeDataSocket& ws) {
    // The sink is null whenever either step failed, so callers need to assert only the sink before
    // using the pair.
    DataConnectionPtr c = open();
    if (!c) return {};
    auto sink = c->Attach(ws.writer(), ws.reader());
    EXPECT_TRUE(sink) << sink.error().message();
    return {c, sink ? *sink : nullptr};
  }
};

// Polls once a millisecond for state that offers nothing to wait on.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last try, for a condition that came true during the final sleep; with a limit of zero this
  // is the only evaluation.
  return f();
}

TEST(DataConnections, ResumeReplaysWhatWasWrittenWhileAway) {
  FedPlane f;
  servertest::FakeDataSocket ws1;
  auto [c, sink1] = f.openAttached(ws1);
  ASSERT_TRUE(sink1);
  f.feed.push("before ");
  ASSERT_TRUE(f.feed.drained());
  // Waits for the 7 bytes of "before " to arrive, so the Detach below can't leave any of them in
  // the buffer.
  ASSERT_TRUE(ws1.writer()->waitReceived(7));
  sink1->Detach();  // the WebSocket was lost
  EXPECT_TRUE(sink1->Done().IsClosed());
  f.feed.push("while ");
  f.feed.push("away ");
  ASSERT_TRUE(f.feed.drained());
  // "while " is 6 bytes and "away " is 5; with no sink attached, the block's writes succeed and
  // stay in the buffer.
  EXPECT_EQ(DataTestAccess::buffered(*c), 11u);
  // A copy rather than a reference, since the resume replaces the token that is compared below.
  const auto before = c->Welcome();
  // The client reports 7 bytes received, just what was sent, so the replay starts at the first
  // held byte.
  auto sink2 = f.p.resume(before.NextReconnectToken, ws1.received().size());
  ASSERT_TRUE(sink2) << rejectOf(sink2);
  const auto after = (*sink2)->Welcome();
  // A resume hands out a new token, while the nonce stays that of the connection.
  EXPECT_FALSE(after.NextReconnectToken == before.NextReconnectToken);
  EXPECT_EQ(after.ChannelNonce, before.ChannelNonce);
  EXPECT_EQ(after.ReconnectGraceMillis, 60000u);
  servertest::FakeDataSocket ws2;
  ASSERT_FALSE((*sink2)->Attach(ws2.writer()));
  f.feed.push("after");
  ASSERT_TRUE(f.feed.drained());
  // 11 replayed bytes plus the 5 of "after"; the replay has to come first for the text below to
  // match.
  ASSERT_TRUE(ws2.writer()->waitReceived(16));
  EXPECT_EQ(ws1.received(), "before ");
  EXPECT_EQ(ws2.received(), "while away after");
}

// A client may lose its socket before it has read the new token, so the one it used stays valid
// until ConfirmWelcome. At that point it is retired.
TEST(DataConnections, TheOldTokenResumesUntilTheNewWelcomeIsConfirmed) {
  FedPlane f;
  servertest::FakeDataSocket ws1;
  auto [c, sink1] = f.openAttached(ws1);
  ASSERT_TRUE(sink1);
  const Secret t1 = c->Welcome().NextReconnectToken;
  sink1->Detach();
  // Nothing is written in this test, so 0 is the exact byte count for each resume.
  auto sink2 = f.p.resume(t1, 0);
  ASSERT_TRUE(sink2);
  const Secret t2 = (*sink2)->Welcome().NextReconnectToken;
  (*sink2)->Detach();  // lost before the client confirmed
  // Uses t1 a second time, as a client would that never saw t2. This issues t3 in place of t2.
  auto sink3 = f.p.resume(t1, 0);
  ASSERT_TRUE(sink3) << rejectOf(sink3);
  EXPECT_EQ(rejectOf(f.p.resume(t2, 0)), 1);  // the resume with t1 dropped t2
  servertest::FakeDataSocket ws3;
  ASSERT_FALSE((*sink3)->Attach(ws3.writer()));
  (*sink3)->ConfirmWelcome();
  EXPECT_EQ(rejectOf(f.p.resume(t1, 0)), 1);  // retired
  const Secret t3 = (*sink3)->Welcome().NextReconnectToken;
  EXPECT_TRUE(f.p.resume(t3, 0));
  // The last resume left t3, not yet confirmed as replaced, and the token issued after it.
  EXPECT_EQ(DataTestAccess::tokens(*f.p.auth), 2u);  // at most two per connection
}

// S is what the connection knows it sent and R is what the client reports. Resuming works only
// when they are equal, because bytes in doubt might be lost or repeated otherwise.
TEST(DataConnections, ByteCounts) {
  // The first WebSocket took 3 of a 10-byte write and failed.
  struct Row {
    const char* name;
    int64_t delta;  // R - S
    // The number rejectOf gives; 0 means the resume is accepted.
    int reject;
  };
  // With S = 3 and 7 bytes in doubt, R = 2 lies below what was sent, and R = 4 to 10 lies in the
  // doubtful part: both give 3. R = 11 is more than the block ever wrote and gives 5.
  const Row rows[] = {
      {"exact", 0, 0},  {"one short", -1, 3}, {"one more, in doubt", 1, 3},
      {"all in doubt", 7, 3}, {"beyond what was in doubt", 8, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FedPlane f;
    auto c = f.open();
    servertest::FakeDataSocket ws1;
    ws1.failWriteAfter(3);
    auto sink1 = c->Attach(ws1.writer(), ws1.reader());
    ASSERT_TRUE(sink1);
    f.feed.push("0123456789");
    ASSERT_TRUE(f.feed.drained());
    // The failed write splits the 10 bytes into 3 known to be taken and 7 whose fate is unknown.
    EXPECT_EQ(c->sent(), 3u);
    EXPECT_EQ(c->inDoubt(), 7u);
    (*sink1)->Detach();
    const Secret token = c->Welcome().NextReconnectToken;
    auto sink = f.p.resume(token, static_cast<uint64_t>(3 + r.delta));
    EXPECT_EQ(rejectOf(sink), r.reject);
    if (r.reject) {
      // A wrong byte count isn't just refused: it ends the connection, so even the right count of
      // 3 is turned down next.
      EXPECT_TRUE(c->Done().IsClosed());
      EXPECT_EQ(rejectOf(f.p.resume(token, 3)), 3);  // an ended token
      // Another user gets the answer for an unknown token, not the one that tells that the token
      // has ended.
      EXPECT_EQ(rejectOf(f.p.resume(token, 3, "jov.data.bytes.v1", 2000)), 1);
    } else {
      // The client's count settled the matter: the 7 bytes did not arrive and are due again.
      EXPECT_EQ(c->inDoubt(), 0u);
      servertest::FakeDataSocket ws2;
      ASSERT_FALSE((*sink)->Attach(ws2.writer()));
      // Checked without a wait, so this also needs Attach to write the held bytes before it
      // returns.
      EXPECT_EQ(ws2.received(), "3456789");
    }
  }
}

// These refusals leave the connection running, unlike a wrong byte count, so the same token can be
// tried again in each step.
TEST(DataConnections, ResumeRefusals) {
  FedPlane f;
  auto c = f.open();
  servertest::FakeDataSocket ws;
  ASSERT_TRUE(c->Attach(ws.writer(), ws.reader()));
  const Secret token = c->Welcome().NextReconnectToken;
  EXPECT_EQ(rejectOf(f.p.resume(Secret(Secret::Bytes{1, 2, 3}), 0)), 1);  // never seen
  // The right token from another user is answered like one that was never issued.
  EXPECT_EQ(rejectOf(f.p.resume(token, 0, "jov.data.bytes.v1", 2000)), 1);
  // The subprotocol has to be the one the connection was opened with; an empty one is refused the
  // same way.
  EXPECT_EQ(rejectOf(f.p.resume(token, 0, "jov.data.terminal.v1")), 7);
  EXPECT_EQ(rejectOf(f.p.resume(token, 0, "")), 7);
  // A resume needs random bytes for its next token, so a failing source turns down an otherwise
  // valid request.
  f.p.random.failNext(1);
  EXPECT_EQ(rejectOf(f.p.resume(token, 0)), 6);
  EXPECT_FALSE(c->Done().IsClosed());
}

TEST(DataConnections, OverflowWhileDetachedClosesTheConnection) {
  FedPlane f;
  servertest::FakeDataSocket ws;
  auto [c, sink] = f.openAttached(ws);
  ASSERT_TRUE(sink);
  sink->Detach();
  // Fills the buffer to exactly its limit, which is still accepted.
  f.feed.push(std::string(kDataOutputLimit, 'm'));
  ASSERT_TRUE(f.feed.drained());
  EXPECT_EQ(DataTestAccess::buffered(*c), static_cast<size_t>(kDataOutputLimit));
  EXPECT_FALSE(c->Done().IsClosed());
  // One byte above the limit. The write fails instead of dropping older output, as a gap would
  // make a later replay wrong.
  f.feed.push("!");
  ASSERT_TRUE(c->Done().WaitFor(10s));
  EXPECT_TRUE(base::Is(f.feed.lastError(), backlog::ErrLimitExceeded));
}

TEST(DataConnections, GraceExpiryCancelsTheProvider) {
  FedPlane f;
  servertest::FakeDataSocket ws;
  auto [c, sink] = f.openAttached(ws);
  ASSERT_TRUE(sink);
  sink->Detach();
  EXPECT_TRUE(DataTestAccess::graceRunning(*c));
  // The grace is 60 s by default: 59 s leaves the connection open and one more second ends it.
  f.p.clock.Advance(59s);
  EXPECT_FALSE(c->Done().IsClosed());
  f.p.clock.Advance(1s);
  ASSERT_TRUE(c->Done().WaitFor(10s));
  // The token is remembered as ended, so the client gets 3 and not the 1 of an unknown token.
  EXPECT_EQ(rejectOf(f.p.resume(c->Welcome().NextReconnectToken, 0)), 3);
}

// A block that ends while its client is away: what it wrote last, and the
// end itself, reach the client's RESUME instead of being dropped.
TEST(DataConnections, OutputOfABlockThatEndedWhileAwayReachesTheResume) {
  // The empty case has no output left over, so it checks that the end alone is delivered.
  for (const std::string held : {"last words", ""}) {
    SCOPED_TRACE(held);
    FedPlane f;
    servertest::FakeDataSocket ws1;
    auto [c, sink1] = f.openAttached(ws1);
    ASSERT_TRUE(sink1);
    f.feed.push("seen ");
    ASSERT_TRUE(ws1.writer()->waitReceived(5));
    sink1->Detach();
    if (!held.empty()) f.feed.push(held);
    f.feed.end();
    // The block finishes on its own time. Resuming earlier could test a block that ends while
    // attached instead.
    ASSERT_TRUE(eventually([&] { return DataTestAccess::providerDone(*c); }));
    EXPECT_FALSE(c->Done().IsClosed());
    // The count of 5 covers "seen ", so only the held text is replayed.
    auto sink2 = f.p.resume(c->Welcome().NextReconnectToken, 5);
    ASSERT_TRUE(sink2) << rejectOf(sink2);
    servertest::FakeDataSocket ws2;
    ASSERT_FALSE((*sink2)->Attach(ws2.writer()));
    ASSERT_TRUE(c->Done().WaitFor(10s));
    EXPECT_FALSE(c->Err()) << c->Err().message();
    EXPECT_EQ(ws2.received(), held);
    // The end of output goes once to the new socket and not to the one that was lost.
    EXPECT_EQ(ws2.writer()->ends(), 1);
    EXPECT_EQ(ws1.writer()->ends(), 0);
  }
}

// With the block done and its output unread, the grace timer is what ends the connection;
// otherwise it would wait for a client for ever.
TEST(DataConnections, ABlockThatEndedWhileAwayStillFinishesAtTheGracePeriod) {
  FedPlane f;
  servertest::FakeDataSocket ws;
  auto [c, sink] = f.openAttached(ws);
  ASSERT_TRUE(sink);
  sink->Detach();
  f.feed.push("never read");
  f.feed.end();
  ASSERT_TRUE(eventually([&] { return DataTestAccess::providerDone(*c); }));
  f.p.clock.Advance(60s);
  ASSERT_TRUE(c->Done().WaitFor(10s));
  EXPECT_EQ(rejectOf(f.p.resume(c->Welcome().NextReconnectToken, 0)), 3);
}

// Here the client is present to take the output and its end, so Done closes without any step of
// the clock.
TEST(DataConnections, ABlockThatEndsWhileAttachedFinishesAtOnce) {
  FedPlane f;
  servertest::FakeDataSocket ws;
  auto [c, sink] = f.openAttached(ws);
  ASSERT_TRUE(sink);
  f.feed.push("all of it");
  f.feed.end();
  ASSERT_TRUE(c->Done().WaitFor(10s));
  EXPECT_EQ(ws.received(), "all of it");
  EXPECT_EQ(ws.writer()->ends(), 1);
}

TEST(DataConnections, AnOldGraceTimerDoesNothing) {
  FedPlane f;
  servertest::FakeDataSocket ws1;
  auto [c, sink1] = f.openAttached(ws1);
  ASSERT_TRUE(sink1);
  sink1->Detach();
  // Leaves 10 s on the first grace timer when the resume comes in.
  f.p.clock.Advance(50s);
  auto sink2 = f.p.resume(c->Welcome().NextReconnectToken, 0);
  ASSERT_TRUE(sink2);
  servertest::FakeDataSocket ws2;
  ASSERT_FALSE((*sink2)->Attach(ws2.writer()));
  (*sink2)->Detach();  // a new grace period from here
  // 70 s after the first Detach but only 20 s after the second: the first timer's moment has
  // passed and must not end the connection.
  f.p.clock.Advance(20s);
  EXPECT_FALSE(c->Done().IsClosed());
  // Completes 60 s since the second Detach, so now the current timer fires.
  f.p.clock.Advance(40s);
  EXPECT_TRUE(c->Done().WaitFor(10s));
}

TEST(DataConnections, TheWelcomeAnnouncesSixtySecondsWhateverTheGrace) {
  DataPlane p(servertest::echoData, 5s);
  auto c = p.connect();
  auto [s, b] = p.session(c.Stream());
  auto conn = p.hello(p.ticket(c.Stream(), s, b));
  ASSERT_TRUE(conn);
  // The announced value is the fixed 60000 ms, even though this plane was built with a grace of 5
  // s.
  EXPECT_EQ((*conn)->Welcome().ReconnectGraceMillis, 60000u);
  servertest::FakeDataSocket ws;
  auto sink = (*conn)->Attach(ws.writer(), ws.reader());
  ASSERT_TRUE(sink);
  (*sink)->Detach();
  p.clock.Advance(5s);  // the configured grace is what counts
  EXPECT_TRUE((*conn)->Done().WaitFor(10s));
}

TEST(DataConnections, InputIsNotResumed) {
  DataPlane p;  // echoes
  auto ctl = p.connect();
  auto [s, b] = p.session(ctl.Stream());
  auto c = p.hello(p.ticket(ctl.Stream(), s, b));
  ASSERT_TRUE(c);
  servertest::FakeDataSocket ws1;
  auto sink1 = (*c)->Attach(ws1.writer(), ws1.reader());
  ASSERT_TRUE(sink1);
  ws1.send("ping");
  ASSERT_TRUE(ws1.writer()->waitReceived(4));
  ws1.lose();  // the echo's read fails: its error ends the block's side
  ASSERT_TRUE((*c)->Done().WaitFor(10s));
  // The error matches both the general loss and the socket's own cause, so neither may be dropped
  // when it is wrapped.
  EXPECT_TRUE(base::Is((*c)->Err(), ::sdk::block::data::ErrConnectionLost)) << (*c)->Err().message();
  EXPECT_TRUE(base::Is((*c)->Err(), servertest::ErrFakeSocketLost));
}

TEST(DataConnections, ReadsFailAfterTheFirstReaderFailedWhileOutputGoesOn) {
  std::atomic<int> lostReads{0};
  // Declared before p, like the counter above, because the block's function refers to both until p
  // is gone.
  DataFeed feed;
  DataPlane p([&](const base::Context& ctx, ::sdk::block::data::Stream& st) {
    uint8_t buf[16];
    // Two reads: the first meets the lost socket, the second shows that the failure lasts instead
    // of moving on to a new socket.
    for (int i = 0; i < 2; i++) {
      auto r = st.Read(buf);
      if (!r && base::Is(r.error(), ::sdk::block::data::ErrConnectionLost)) lostReads++;
    }
    return feed.serve(ctx, st);
  });
  auto ctl = p.connect();
  auto [s, b] = p.session(ctl.Stream());
  auto c = p.hello(p.ticket(ctl.Stream(), s, b));
  ASSERT_TRUE(c);
  servertest::FakeDataSocket ws1;
  auto sink1 = (*c)->Attach(ws1.writer(), ws1.reader());
  ASSERT_TRUE(sink1);
  ws1.lose();
  (*sink1)->Detach();
  auto sink2 = p.resume((*c)->Welcome().NextReconnectToken, 0);
  ASSERT_TRUE(sink2);
  servertest::FakeDataSocket ws2;
  // A resumed sink is attached with a writer alone, so what ws2 sends has no way to the block.
  ASSERT_FALSE((*sink2)->Attach(ws2.writer()));
  ws2.send("never read");
  feed.push("out");
  // The block serves the feed only after both reads have returned, so once this passes lostReads
  // has its final value.
  ASSERT_TRUE(feed.drained());
  ASSERT_TRUE(ws2.writer()->waitReceived(3));
  EXPECT_EQ(ws2.received(), "out");
  EXPECT_EQ(lostReads.load(), 2);
}

TEST(DataConnections, LateInputAbortsWithThePolicyCode) {
  std::atomic<bool> sawEnd{false};
  DataPlane p([&](const base::Context& ctx, ::sdk::block::data::Stream& st) {
    uint8_t buf[16];
    for (;;) {
      auto r = st.Read(buf);
      if (!r) {
        sawEnd = base::Is(r.error(), base::ErrEOF);
        break;
      }
    }
    // Keeps the block running after it has read the end, so that the late input is what closes the
    // connection.
    ctx.Done().Wait();
    return base::Error();
  });
  auto ctl = p.connect();
  auto [s, b] = p.session(ctl.Stream());
  auto c = p.hello(p.ticket(ctl.Stream(), s, b));
  ASSERT_TRUE(c);
  servertest::FakeDataSocket ws;
  ASSERT_TRUE((*c)->Attach(ws.writer(), ws.reader()));
  ws.endInput();
  // The end has to reach the block first; otherwise "late" might count as ordinary input.
  ASSERT_TRUE(eventually([&] { return sawEnd.load(); }));
  ws.reader()->send("late");  // after the end: not a stream the reader ends again
  ASSERT_TRUE((*c)->Done().WaitFor(10s));
  // As yields null when the error holds no CloseError, so the pointer is asserted before its code
  // is read.
  const auto* ce = base::As<::sdk::block::data::CloseError>((*c)->Err());
  ASSERT_NE(ce, nullptr) << (*c)->Err().message();
  EXPECT_EQ(ce->Code(), ::sdk::block::data::ClosePolicy);
  EXPECT_TRUE(base::Is((*c)->Err(), ErrDataInputAfterEnd));
}

TEST(DataConnections, AResumeSupersedesALiveSink) {
  FedPlane f;
  servertest::FakeDataSocket ws1;
  auto [c, sink1] = f.openAttached(ws1);
  ASSERT_TRUE(sink1);
  f.feed.push("one");
  ASSERT_TRUE(f.feed.drained());
  // No Detach comes before this: the resume itself replaces the attached sink, and 3 matches the
  // bytes of "one".
  auto sink2 = f.p.resume(c->Welcome().NextReconnectToken, 3);
  ASSERT_TRUE(sink2);
  EXPECT_TRUE(sink1->Done().IsClosed());
  // The replaced sink can't be revived, which keeps two sockets from sharing the output.
  EXPECT_TRUE(base::Is(sink1->Attach(ws1.writer()), ErrDataSinkSuperseded));
  servertest::FakeDataSocket ws2;
  ASSERT_FALSE((*sink2)->Attach(ws2.writer()));
  f.feed.push("two");
  ASSERT_TRUE(f.feed.drained());
  EXPECT_EQ(ws1.received(), "one");
  EXPECT_EQ(ws2.received(), "two");
}

TEST(DataConnections, ASecondHelloTakesOverOnlyAWaitingConnection) {
  FedPlane f;
  servertest::FakeDataSocket ws1;
  auto [first, sink1] = f.openAttached(ws1);
  ASSERT_TRUE(sink1);
  Secret t2 = f.p.ticket(f.control.Stream(), f.s, f.b);
  // A valid ticket doesn't displace a connection whose client is still attached.
  EXPECT_EQ(rejectOf(f.p.hello(t2)), 2);  // live
  sink1->Detach();
  // Once detached, the connection gives way to a new hello. It ends, and its token answers 3 from
  // then on.
  auto second = f.p.hello(f.p.ticket(f.control.Stream(), f.s, f.b));
  ASSERT_TRUE(second) << rejectOf(second);
  EXPECT_TRUE(first->Done().IsClosed());
  EXPECT_EQ(rejectOf(f.p.resume(first->Welcome().NextReconnectToken, 0)), 3);
}

TEST(DataConnections, ClosingAConnectionThatNeverStarted) {
  FedPlane f;
  auto c = f.open();
  // Close works without a prior Attach and reports no error, while Err keeps the reason for later
  // callers.
  ASSERT_FALSE(c->Close());
  EXPECT_TRUE(c->Done().IsClosed());
  EXPECT_TRUE(base::Is(c->Err(), ErrDataConnectionClosed));
  servertest::FakeDataSocket ws;
  auto again = c->Attach(ws.writer(), ws.reader());
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrDataConnectionClosed));
  // The block's entry must be gone too, or the closed connection would go on counting as active.
  EXPECT_EQ(DataTestAccess::active(*f.p.auth), 0u);
}

TEST(DataConnections, AttachRefusals) {
  FedPlane f;
  auto c = f.open();
  // A null writer is refused before the connection starts, so the valid Attach below still
  // succeeds.
  auto none = c->Attach(nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "data connection writer is nil");
  servertest::FakeDataSocket ws;
  // A null reader is accepted, but this uses up the connection's one start; the second attempt
  // fails.
  auto sink = c->Attach(ws.writer(), nullptr);
  ASSERT_TRUE(sink);
  EXPECT_EQ((*sink)->Attach(nullptr).message(), "data sink writer is nil");
  auto second = c->attach(ws.writer(), nullptr, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "data connection already started");
}

TEST(DataConnections, ServeIsTheOnlyAttachWithNoInput) {
  std::atomic<bool> inputEnded{false};
  DataPlane p([&](const base::Context&, ::sdk::block::data::Stream& st) {
    uint8_t buf[4];
    // Serve takes no reader, so the block finds the end of input on its first read.
    auto r = st.Read(buf);
    inputEnded = !r && base::Is(r.error(), base::ErrEOF);
    auto w = st.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("done"), 4));
    if (!w) return w.error();
    return st.CloseWrite();
  });
  auto ctl = p.connect();
  auto [s, b] = p.session(ctl.Stream());
  auto c = p.hello(p.ticket(ctl.Stream(), s, b));
  ASSERT_TRUE(c);
  servertest::FakeDataSocket ws;
  // Serve returns after the block has finished, which is why the checks below need no wait.
  EXPECT_FALSE((*c)->Serve(ws.writer()));
  EXPECT_TRUE(inputEnded.load());
  EXPECT_EQ(ws.received(), "done");
  EXPECT_EQ(ws.writer()->ends(), 1);
}

TEST(DataConnections, ServeDataErrors) {
  namespace bd = ::sdk::block::data;
  // Each row gives an error from the session side, the data error it must match and the full text.
  struct Row {
    base::Error in;
    base::Error is;
    const char* text;
  };
  const Row rows[] = {
      {session::ErrSessionClosing, bd::ErrBlockClosed, "data block closed: session is closing"},
      {base::Errorf("{}: b", session::ErrBlockNotFound), bd::ErrBlockClosed, "data block closed: block not found: b"},
      {base::Errorf("{}: c", session::ErrClientNotAttached), ErrDataConnectionClosed,
       "data connection closed: client not attached: c"},
      {bd::ErrBlockClosed, bd::ErrBlockClosed, "data block closed"},
  };
  for (const Row& r : rows) {
    base::Error out = DataTestAccess::serveDataErr(r.in);
    EXPECT_TRUE(base::Is(out, r.is)) << out.message();
    // The cause stays in the chain, so callers can still test for it. ErrBlockClosed itself passes
    // through without a second prefix.
    EXPECT_TRUE(base::Is(out, r.in));
    EXPECT_EQ(out.message(), r.text);
  }
  // No error in, no error out.
  EXPECT_FALSE(DataTestAccess::serveDataErr({}));
}

TEST(DataConnections, ClosingTheBlockEndsTheConnection) {
  FedPlane f;
  auto c = f.open();
  servertest::FakeDataSocket ws;
  ASSERT_TRUE(c->Attach(ws.writer(), ws.reader()));
  // Closes the block through its session, not through the connection, which has to learn of it and
  // report the reason.
  ASSERT_TRUE(f.s->CloseBlock(f.b));
  ASSERT_TRUE(c->Done().WaitFor(10s));
  EXPECT_TRUE(base::Is(c->Err(), ::sdk::block::data::ErrBlockClosed)) << c->Err().message();
}

TEST(DataConnections, ClosingWithACauseWhileAttached) {
  FedPlane f;
  auto c = f.open();
  servertest::FakeDataSocket ws;
  ASSERT_TRUE(c->Attach(ws.writer(), ws.reader()));
  ASSERT_FALSE(c->CloseWithCause(::sdk::block::data::ErrClosedByClient));
  EXPECT_TRUE(c->Done().IsClosed());
  EXPECT_EQ(DataTestAccess::active(*f.p.auth), 0u);
  // The one live token moves to the ended ones, so a late resume can be told that its connection
  // is over.
  EXPECT_EQ(DataTestAccess::tokens(*f.p.auth), 0u);
  EXPECT_EQ(DataTestAccess::endedTokens(*f.p.auth), 1u);
  ASSERT_FALSE(c->Close());  // twice is fine
}

}  // namespace
}  // namespace internal::server
