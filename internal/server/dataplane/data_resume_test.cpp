// Resumes under injected faults: each WebSocket fails at a random byte while
// the block writes (or while the held output is replayed into it), every
// RESUME presents the count the client received, and the client must end up
// with every byte once, in order.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "internal/server/dataplane/data_fixture.h"

namespace internal::server {
namespace {

using testing::DataFeed;
using testing::DataPlane;
using testing::rejectOf;

TEST(DataResume, EveryByteOnceInOrderAcrossRandomDrops) {
  for (uint32_t seed : {20261216u, 3u, 77u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    DataFeed feed;
    DataPlane p([&](const base::Context& ctx, ::sdk::block::data::Stream& s) { return feed.serve(ctx, s); });
    auto ctl = p.connect();
    auto [s, b] = p.session(ctl.Stream());
    auto opened = p.hello(p.ticket(ctl.Stream(), s, b));
    ASSERT_TRUE(opened);
    DataConnectionPtr c = *opened;

    std::string received;  // what the client kept, over every WebSocket
    auto ws = std::make_unique<servertest::FakeDataSocket>();
    ws->failWriteAfter(pick(40000));
    auto sink = c->Attach(ws->writer(), ws->reader());
    ASSERT_TRUE(sink || !c->Done().IsClosed());
    DataSinkPtr current = sink ? *sink : nullptr;
    Secret token = c->Welcome().NextReconnectToken;
    uint64_t counter = 0;
    auto piece = [&] {
      std::string out(1 + pick(8192), '\0');
      for (char& ch : out) ch = static_cast<char>('A' + (counter++ % 53));
      return out;
    };
    for (int round = 0; round < 30; round++) {
      SCOPED_TRACE(round);
      for (int i = 0, n = 1 + static_cast<int>(pick(12)); i < n; i++) feed.push(piece());
      ASSERT_TRUE(feed.drained());
      // The WebSocket drops: the transport detaches its sink.
      received += ws->received();
      if (current) current->Detach();
      for (int i = 0, n = static_cast<int>(pick(4)); i < n; i++) feed.push(piece());  // held meanwhile
      ASSERT_TRUE(feed.drained());
      auto next = p.resume(token, received.size());
      ASSERT_TRUE(next) << "reject " << rejectOf(next);
      current = *next;
      token = current->Welcome().NextReconnectToken;
      ws = std::make_unique<servertest::FakeDataSocket>();
      // Now and then the new WebSocket fails inside the replay.
      const size_t held = DataTestAccess::buffered(*c);
      ws->failWriteAfter(pick(3) == 0 && held > 0 ? pick(static_cast<uint32_t>(held)) : held + pick(40000));
      base::Error attached = current->Attach(ws->writer());
      if (!attached && pick(2) == 0) current->ConfirmWelcome();
    }
    // A last WebSocket that never fails takes the rest and the end.
    received += ws->received();
    if (current) current->Detach();
    auto last = p.resume(token, received.size());
    ASSERT_TRUE(last) << "reject " << rejectOf(last);
    servertest::FakeDataSocket final;
    ASSERT_FALSE((*last)->Attach(final.writer()));
    feed.push(piece());
    feed.end();
    ASSERT_TRUE(c->Done().WaitFor(std::chrono::seconds(10)));
    received += final.received();
    ASSERT_EQ(received.size(), feed.written().size());
    EXPECT_TRUE(received == feed.written());
    EXPECT_EQ(final.writer()->ends(), 1);
    EXPECT_FALSE(c->Err()) << c->Err().message();
  }
}

}  // namespace
}  // namespace internal::server
