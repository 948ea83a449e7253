// Races run many times; a sanitizer build watches them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/server/streams/stream_fixture.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT
namespace apitypes = ::sdk::apitypes;

// The same stream is ended through its old connection and resumed through a new one at the same
// moment. Either side may win, so the test reads Resumed and checks that the rest of the state
// agrees with it.
TEST(StreamRace, AResumeRacesTheOldConnectionsEnd) {
  Streams f;
  auto s = f.create();
  for (int round = 0; round < 40; round++) {
    servertest::FakeControlConn first, second;
    auto c1 = f.connect(first);
    ASSERT_TRUE(c1.Stream()->attach(s->ID()));
    first.startEvents(c1.Stream());
    // Even rounds suspend the old connection, which must leave the stream resumable; odd rounds
    // close it, which may end the stream first.
    const bool lost = round % 2 == 0;
    std::thread ender([&] {
      if (lost) {
        c1.Suspend();
      } else {
        c1.Close();
      }
    });
    auto c2 = f.server->ConnectStream(second.closeFunc(), principal(1000), hello(c1.WelcomeClient().ReconnectToken));
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // that is still joinable terminates the process.
    ender.join();
    ASSERT_TRUE(c2);
    if (c2->WelcomeClient().Resumed) {
      // The newer connection won: the old one's end changed nothing.
      EXPECT_EQ(c2->Stream(), c1.Stream());
      EXPECT_FALSE(c2->Stream()->isClosed()) << round;
      EXPECT_EQ(c2->Stream()->connectionState().second, true);
    } else {
      // The old connection ended cleanly first: the client left.
      EXPECT_FALSE(lost) << round;
      EXPECT_TRUE(c1.Stream()->isClosed());
    }
    second.startEvents(c2->Stream());
    c2->Close();
    c1.Stream()->Close();
  }
}

// Emits run against attach, detach, scope changes and listing, and at the end against Close. The
// stream may miss events at any of these points, but the numbers it does send must stay 1, 2, 3
// without a hole.
TEST(StreamRace, EventsRaceAttachDetachAndClose) {
  Streams f;
  auto s = f.create();
  for (int round = 0; round < 20; round++) {
    servertest::FakeControlConn conn;
    auto c = f.connect(conn);
    StreamPtr stream = c.Stream();
    conn.startEvents(stream);
    std::atomic<bool> stop{false};
    std::thread emitter([&] {
      uint64_t n = 0;
      while (!stop.load()) {
        f.server->emitEvent(apitypes::KeymapChanged{++n, "h"});
        apitypes::SessionEvent se;
        se.SessionID = s->ID();
        se.Event = apitypes::BlockEvent{};
        f.server->emitEvent(se);
      }
    });
    std::thread attacher([&] {
      for (int i = 0; i < 20; i++) {
        (void)stream->attach(s->ID());
        (void)stream->attachAll(i % 2 ? "all" : "session");
        stream->detach(s->ID());
      }
    });
    std::thread lister([&] {
      for (int i = 0; i < 50; i++) (void)stream->clientView();
    });
    attacher.join();
    lister.join();
    // The emitter stops only after this call, so events are still being emitted while the stream
    // closes.
    stream->Close();
    stop = true;
    emitter.join();
    (void)conn.waitEvents();
    EXPECT_FALSE(s->HasClient(stream->ID()));
    // Sequence numbers never skip.
    auto got = conn.received();
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i].seq, i + 1) << round;
  }
}

}  // namespace
}  // namespace internal::server
