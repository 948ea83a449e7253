/*
 * Drives a stream's event queue from both ends: events go in through emitEvent, a direct send or
 * StreamTestAccess::queue, and a pump hands them to a connection that records what arrived and
 * under which sequence number. Apart from the direct sends, the cases connect, ask for the "all"
 * scope and only then start the events. Blocking the connection, or answering NotReadyError, holds
 * the pump still so that the queue behind it can be filled to an exact size. A failed queue shows
 * up as the error the pump ends with.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/sync/parked.h"
#include "internal/server/streams/stream_fixture.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT
namespace apitypes = ::sdk::apitypes;

// An event whose encoding is exactly n bytes: an unknown type with a string payload.
apitypes::Event sizedEvent(size_t n) {
  // head and tail are the encoding around the filler, 38 and 3 bytes, so the string gets n - 41
  // characters: n = 100 gives 59. n must be at least 41, because the subtraction is unsigned and a
  // smaller n wraps round to a huge length.
  const std::string head = R"({"type":"later_event","payload":{"s":")";
  const std::string tail = R"("}})";
  apitypes::UnknownEvent e;
  e.Type = "later_event";
  e.Payload.text = R"({"s":")" + std::string(n - head.size() - tail.size(), 'x') + R"("})";
  return e;
}

TEST(StreamQueue, SequenceStartsAtOneAndAnEarlyResponseCarriesZero) {
  Streams f;
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  ASSERT_TRUE(c.Stream()->attachAll("all"));
  conn.startEvents(c.Stream());
  // Nothing has been sent yet, so a response written now would carry 0, a number that no event
  // uses.
  EXPECT_EQ(c.Stream()->LastEventSequence(), 0u);
  f.server->emitEvent(apitypes::KeymapChanged{});
  f.server->emitEvent(apitypes::HostsChanged{});
  ASSERT_TRUE(conn.waitFor(2));
  EXPECT_EQ(conn.received()[0].seq, 1u);
  EXPECT_EQ(conn.received()[1].seq, 2u);
  EXPECT_EQ(c.Stream()->LastEventSequence(), 2u);
}

TEST(StreamQueue, TheCapCountsPayloadBytes) {
  Streams f;
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  Stream& s = *c.Stream();
  ASSERT_TRUE(s.attachAll("all"));
  conn.block();
  conn.startEvents(c.Stream());
  // The pump takes the first event and waits in send; the rest stay queued.
  f.server->emitEvent(apitypes::KeymapChanged{});
  // The first event has to leave the queue before the chunks go in, or its bytes would count too
  // and the eighth chunk would go over the cap.
  for (int i = 0; i < 100 && StreamTestAccess::queuedBytes(s) != 0; i++) std::this_thread::yield();
  const size_t chunk = 1 << 20;
  // Eight chunks of 1048576 bytes make 8388608, exactly kEventQueueCap. Reaching the cap is
  // allowed; the single byte after it is refused and fails the queue.
  for (int i = 0; i < 8; i++) ASSERT_TRUE(StreamTestAccess::queue(s, std::string(chunk, 'a'))) << i;
  EXPECT_EQ(StreamTestAccess::queuedBytes(s), kEventQueueCap);
  EXPECT_FALSE(StreamTestAccess::queue(s, "b"));
  // The connection is still blocked here, so the failure must reach the caller without waiting for
  // the send in progress.
  base::Error err = conn.waitEvents();
  ASSERT_TRUE(err);
  const auto* backlog = base::As<eventBacklogError>(err);
  ASSERT_NE(backlog, nullptr) << err.message();
  EXPECT_EQ(err.message(), "control event backlog exceeded");
  EXPECT_EQ(backlog->CloseReason(), "event backlog exceeded");
  conn.unblock();
  // Nothing queued before the failure is delivered.
  EXPECT_LE(conn.received().size(), 1u);
  // The stream stays: the client may reconnect.
  EXPECT_FALSE(s.isClosed());
}

TEST(StreamQueue, AnOlderRevisionGetsTranslationsAndSkipsWithoutAGap) {
  Streams f;
  servertest::FakeControlConn old, current;
  auto c1 = f.connect(old, hello({}, 1));
  auto c2 = f.connect(current, hello({}, 3));
  EXPECT_EQ(c1.Revision(), compat::Revision(1));
  for (auto* c : {&c1, &c2}) ASSERT_TRUE(c->Stream()->attachAll("all"));
  old.startEvents(c1.Stream());
  current.startEvents(c2.Stream());
  // Revision 1 gets the keymap events without their hash and no hosts event at all. The skipped
  // event uses up no number, so the old client sees 1 and 2 while the current one receives three
  // events.
  f.server->emitEvent(apitypes::KeymapChanged{1, "h"});
  f.server->emitEvent(apitypes::HostsChanged{"x"});
  f.server->emitEvent(apitypes::KeymapChanged{2, "h"});
  ASSERT_TRUE(current.waitFor(3));
  ASSERT_TRUE(old.waitFor(2));
  auto got = old.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 1u);
  EXPECT_EQ(got[1].seq, 2u);
  EXPECT_EQ(got[0].payload->find("\"hash\""), std::string::npos) << *got[0].payload;
  EXPECT_NE(current.received()[0].payload->find("\"hash\""), std::string::npos);

  // The pump passes over such an event in silence, but a direct send has a caller to answer and
  // returns ErrClientTooOld.
  auto direct = c1.Stream()->sendEventOnConn(apitypes::HostsChanged{"y"});
  ASSERT_FALSE(direct);
  EXPECT_TRUE(base::Is(direct.error(), ErrClientTooOld));
  EXPECT_EQ(direct.error().message(),
            "the client is too old for the event: the client uses API revision 1, which has no hosts_changed event");
}

TEST(StreamQueue, DirectSends) {
  Streams f;
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  StreamPtr s = c.Stream();

  auto idle = s->sendEventOnConn(apitypes::KeymapChanged{});
  ASSERT_FALSE(idle);
  EXPECT_TRUE(base::Is(idle.error(), ErrConnectionNotReceiving));

  conn.startEvents(s);
  // One byte over the limit. A direct send reports this to its caller and leaves the stream
  // usable, as the next send shows.
  auto big = s->sendEventOnConn(sizedEvent(kMaxEventBytes + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "the event is too large for one control message: 1048523 bytes, limit is 1048522");

  // Direct sends skip the filter: this stream has no scope.
  auto done = s->sendEventOnConn(apitypes::ClientJoined{});
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(conn.waitFor(1));
  EXPECT_EQ(conn.types(), std::vector<std::string>{"client_joined"});
  // The event has arrived, yet the signal is still open: it closes when the connection does, not
  // on delivery.
  EXPECT_FALSE(done->IsClosed());

  c.Close();
  EXPECT_TRUE(done->WaitFor(std::chrono::seconds(10)));
  auto closed = s->sendEventOnConn(apitypes::KeymapChanged{});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrStreamClosed));
}

TEST(StreamQueue, TheLargestEventPassesAndOneByteMoreIsDropped) {
  Streams f;
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  ASSERT_TRUE(c.Stream()->attachAll("all"));
  conn.startEvents(c.Stream());
  auto largest = sizedEvent(kMaxEventBytes);
  // Checks the arithmetic of sizedEvent against the real encoder, so that the two events below lie
  // exactly on either side of the limit.
  ASSERT_EQ(marshalEvent(largest)->size(), kMaxEventBytes);
  f.server->emitEvent(largest);
  // emitEvent has no caller waiting for a result, so the client gets an event_dropped in place of
  // the oversized event.
  f.server->emitEvent(sizedEvent(kMaxEventBytes + 1));
  ASSERT_TRUE(conn.waitFor(2));
  EXPECT_EQ(conn.received()[0].payload->size(), kMaxEventBytes);
  EXPECT_EQ(conn.types(), (std::vector<std::string>{"later_event", "event_dropped"}));
}

TEST(StreamQueue, AnEncodingErrorFailsTheQueue) {
  Streams f(smallHistory(), [](StreamServerConfig& cfg) {
    // Fails for one event type and passes the rest to the real encoder, so the error can come only
    // from the HostsChanged below.
    cfg.marshal = [](const apitypes::Event& ev) -> base::Result<std::string> {
      if (std::holds_alternative<apitypes::HostsChanged>(ev)) return base::Unexpected(base::New("no bytes"));
      return marshalEvent(ev);
    };
  });
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  ASSERT_TRUE(c.Stream()->attachAll("all"));
  conn.startEvents(c.Stream());
  f.server->emitEvent(apitypes::HostsChanged{});
  base::Error err = conn.waitEvents();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "encoding control event: no bytes");
}

TEST(StreamQueue, ANewerSubscriptionEndsTheOlderPumpQuietly) {
  Streams f;
  servertest::FakeControlConn first, second;
  auto c = f.connect(first);
  ASSERT_TRUE(c.Stream()->attachAll("all"));
  first.block();
  first.startEvents(c.Stream());
  f.server->emitEvent(apitypes::KeymapChanged{1, "a"});
  f.server->emitEvent(apitypes::KeymapChanged{2, "b"});

  // Starting events on the second connection replaces the first pump, which must end even though
  // its connection is still blocked.
  second.startEvents(c.Stream());
  EXPECT_FALSE(first.waitEvents()) << "the replaced pump ends without an error";
  first.unblock();
  f.server->emitEvent(apitypes::KeymapChanged{3, "c"});
  ASSERT_TRUE(second.waitFor(1));
  // The new subscription starts again at 1 and inherits nothing: "a" and "b" were queued for the
  // old pump and are not sent here.
  EXPECT_EQ(second.received()[0].seq, 1u);
  EXPECT_NE(second.received()[0].payload->find("\"c\""), std::string::npos);
  EXPECT_EQ(second.received().size(), 1u);
  EXPECT_LE(first.received().size(), 1u);
}

// A connection with no room for the next event answers NotReadyError: the
// pump keeps that event and waits for room without running, then sends it
// and what came after, in order. A client that never makes room fills the
// queue to its cap, and the queue fails.
TEST(StreamQueue, APumpWithoutRoomKeepsItsEventAndWaits) {
  Streams f;
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  Stream& s = *c.Stream();
  ASSERT_TRUE(s.attachAll("all"));
  // Shared by the send callback and the test thread, so every access after the start takes mu. The
  // callback holds it by shared_ptr and can therefore outlive the test body.
  struct line {
    std::mutex mu;
    int calls = 0;
    std::optional<base::Signal> full;  // no room until it closes
    std::vector<uint64_t> sent;
  };
  auto l = std::make_shared<line>();
  l->full.emplace();
  auto start = s.StartEvents(conn.context(), [l](uint64_t seq, const EventBytes&) -> base::Error {
    std::lock_guard g(l->mu);
    ++l->calls;
    // Refusals are counted in calls but not in sent. The error carries the signal whose closing
    // tells the pump to try again.
    if (l->full && !l->full->IsClosed()) return base::MakeError<base::NotReadyError>(base::Waitable(*l->full));
    l->sent.push_back(seq);
    return {};
  });
  ASSERT_TRUE(start);
  // Room for one error, so TrySend succeeds even when the pump ends before the test starts to
  // receive.
  base::Chan<base::Error> ended(1);
  start([ended](base::Error err) { (void)ended.TrySend(std::move(err)); });
  auto calls = [&] {
    std::lock_guard g(l->mu);
    return l->calls;
  };
  auto sent = [&] {
    std::lock_guard g(l->mu);
    return l->sent;
  };
  auto waitUntil = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };

  for (int i = 0; i < 5; i++) f.server->emitEvent(apitypes::KeymapChanged{});
  ASSERT_TRUE(waitUntil([&] { return calls() == 1; }));
  // Events queued meanwhile do not start the pump again while it waits for room.
  f.server->emitEvent(apitypes::KeymapChanged{});
  // Leaves time for a wrong retry to show up; without the pause the count could be read too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls(), 1);
  {
    std::lock_guard g(l->mu);
    l->full->Close();
  }
  // The refused event goes out first, then the five behind it: six sends and one refusal make
  // seven calls.
  ASSERT_TRUE(waitUntil([&] { return sent().size() == 6; }));
  EXPECT_EQ(sent(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));

  {
    std::lock_guard g(l->mu);
    // A closed signal stays closed, so a second shortage needs a new one.
    l->full.emplace();
  }
  f.server->emitEvent(apitypes::KeymapChanged{});
  ASSERT_TRUE(waitUntil([&] { return calls() == 8; }));
  // Call 8 was the refusal of the seventh event. All eight chunks still fit, so the event the pump
  // holds does not count towards the cap.
  for (int i = 0; i < 8; i++) ASSERT_TRUE(StreamTestAccess::queue(s, std::string(1 << 20, 'a'))) << i;
  EXPECT_FALSE(StreamTestAccess::queue(s, "b"));
  auto err = ended.Recv(base::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<eventBacklogError>(*err), nullptr) << err->message();
  EXPECT_EQ(sent().size(), 6u);
}

}  // namespace
}  // namespace internal::server
