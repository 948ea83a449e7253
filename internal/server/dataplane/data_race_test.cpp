// Races of the data plane, meant to run under the thread sanitizer too.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/dataplane/data_fixture.h"

namespace internal::server {
namespace {

using testing::DataFeed;
using testing::DataPlane;
using testing::rejectOf;

TEST(DataRaces, AResumeRacingANewHelloForTheSameKey) {
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    DataFeed feed;
    DataPlane p([&](const base::Context& ctx, ::sdk::block::data::Stream& s) { return feed.serve(ctx, s); });
    auto ctl = p.connect();
    auto [s, b] = p.session(ctl.Stream());
    auto first = p.hello(p.ticket(ctl.Stream(), s, b));
    ASSERT_TRUE(first);
    servertest::FakeDataSocket ws;
    auto sink = (*first)->Attach(ws.writer(), ws.reader());
    ASSERT_TRUE(sink);
    feed.push("abc");
    ASSERT_TRUE(feed.drained());
    (*sink)->Detach();
    const Secret token = (*first)->Welcome().NextReconnectToken;
    const Secret ticket = p.ticket(ctl.Stream(), s, b);
    std::expected<DataSinkPtr, RejectReason> resumed = std::unexpected(RejectReason{0});
    std::expected<DataConnectionPtr, RejectReason> hello = std::unexpected(RejectReason{0});
    std::thread a([&] { resumed = p.resume(token, 3); });
    std::thread h([&] { hello = p.hello(ticket); });
    a.join();
    h.join();
    if (hello) {
      // The HELLO took the stream over: the waiting connection is gone.
      EXPECT_TRUE((*first)->Done().IsClosed());
      if (!resumed) {
        EXPECT_TRUE(rejectOf(resumed) == 1 || rejectOf(resumed) == 3) << rejectOf(resumed);
      }
    } else {
      EXPECT_EQ(rejectOf(hello), 2);
      EXPECT_TRUE(resumed) << rejectOf(resumed);
    }
    // Never two live connections for one key.
    EXPECT_LE(DataTestAccess::active(*p.auth), 1u);
  }
}

TEST(DataRaces, ACloseRacingAnAttach) {
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    DataPlane p;
    auto ctl = p.connect();
    auto [s, b] = p.session(ctl.Stream());
    auto c = p.hello(p.ticket(ctl.Stream(), s, b));
    ASSERT_TRUE(c);
    servertest::FakeDataSocket ws;
    base::Result<DataSinkPtr> attached = base::Unexpected(base::New("unset"));
    std::thread a([&] { attached = (*c)->Attach(ws.writer(), ws.reader()); });
    std::thread k([&] { (void)(*c)->Close(); });
    a.join();
    k.join();
    EXPECT_TRUE((*c)->Done().IsClosed());
    if (!attached) {
      EXPECT_TRUE(base::Is(attached.error(), ErrDataConnectionClosed)) << attached.error().message();
    }
    EXPECT_EQ(DataTestAccess::active(*p.auth), 0u);
  }
}

}  // namespace
}  // namespace internal::server
