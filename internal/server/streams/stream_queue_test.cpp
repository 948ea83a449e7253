#include <gtest/gtest.h>

#include "internal/server/streams/stream_fixture.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT
namespace apitypes = ::sdk::apitypes;

// An event whose encoding is exactly n bytes: an unknown type with a string payload.
apitypes::Event sizedEvent(size_t n) {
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
  for (int i = 0; i < 100 && StreamTestAccess::queuedBytes(s) != 0; i++) std::this_thread::yield();
  const size_t chunk = 1 << 20;
  for (int i = 0; i < 8; i++) ASSERT_TRUE(StreamTestAccess::queue(s, std::string(chunk, 'a'))) << i;
  EXPECT_EQ(StreamTestAccess::queuedBytes(s), kEventQueueCap);
  EXPECT_FALSE(StreamTestAccess::queue(s, "b"));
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
  auto big = s->sendEventOnConn(sizedEvent(kMaxEventBytes + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "the event is too large for one control message: 1048523 bytes, limit is 1048522");

  // Direct sends skip the filter: this stream has no scope.
  auto done = s->sendEventOnConn(apitypes::ClientJoined{});
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(conn.waitFor(1));
  EXPECT_EQ(conn.types(), std::vector<std::string>{"client_joined"});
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
  ASSERT_EQ(marshalEvent(largest)->size(), kMaxEventBytes);
  f.server->emitEvent(largest);
  f.server->emitEvent(sizedEvent(kMaxEventBytes + 1));
  ASSERT_TRUE(conn.waitFor(2));
  EXPECT_EQ(conn.received()[0].payload->size(), kMaxEventBytes);
  EXPECT_EQ(conn.types(), (std::vector<std::string>{"later_event", "event_dropped"}));
}

TEST(StreamQueue, AnEncodingErrorFailsTheQueue) {
  Streams f(smallHistory(), [](StreamServerConfig& cfg) {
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

  second.startEvents(c.Stream());
  EXPECT_FALSE(first.waitEvents()) << "the replaced pump ends without an error";
  first.unblock();
  f.server->emitEvent(apitypes::KeymapChanged{3, "c"});
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(second.received()[0].seq, 1u);
  EXPECT_NE(second.received()[0].payload->find("\"c\""), std::string::npos);
  EXPECT_EQ(second.received().size(), 1u);
  EXPECT_LE(first.received().size(), 1u);
}

}  // namespace
}  // namespace internal::server
