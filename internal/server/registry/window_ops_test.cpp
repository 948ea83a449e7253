// The registry over the sessions' own window operations, as a server made
// without WithWindowOps runs it.
#include "internal/server/registry/registry_fixture.h"

namespace internal::server {
namespace {

using namespace testing;

struct RealRegistry {
  Registry r;
  netapi::Router router;
  explicit RealRegistry(Limits limits = {}) : r(limits, nullptr, true) { r.s->Register(router); }

  base::Result<std::string> call(std::string method, std::string args) {
    auto out = router.ServeAPI({}, netapi::Request{std::move(method), std::move(args)});
    if (!out) return base::Unexpected(out.error());
    auto text = out->Encode();
    if (!text) return base::Unexpected(text.error());
    return *text;
  }

  // session.create with one single-block window and one split window.
  apitypes::CreateSessionOutput create() {
    std::string block = layoutJSON();
    std::string args = R"({"initial_windows":[{"window_label":"one","layout":)" + block +
                       R"(},{"window_label":"two","layout":{"split":{"direction":"vertical","ratio":0.25,"before":)" +
                       block + R"(,"after":)" + block + "}}}]}";
    auto text = call("session.create", args);
    EXPECT_TRUE(text) << (text ? "" : text.error().message());
    apitypes::CreateSessionOutput out;
    if (text) { EXPECT_FALSE(base::json::Unmarshal(*text, out)) << *text; }
    return out;
  }
};

TEST(RealWindowOps, CreateMakesEveryInitialWindow) {
  RealRegistry rr;
  apitypes::CreateSessionOutput out = rr.create();
  ASSERT_EQ(out.InitialWindows.size(), 2u);
  EXPECT_EQ(out.InitialWindows[0].BlockIDs.size(), 1u);
  EXPECT_EQ(out.InitialWindows[1].BlockIDs.size(), 2u);
  auto [s, ok] = rr.r.s->Lookup(out.SessionID);
  ASSERT_TRUE(ok);
  apitypes::SessionView view = s->View();
  ASSERT_EQ(view.Windows.size(), 2u);
  EXPECT_EQ(view.Windows[0].WindowID, out.InitialWindows[0].WindowID);
  EXPECT_EQ(view.Windows[0].Label.String(), "one");
  EXPECT_EQ(view.Windows[1].WindowID, out.InitialWindows[1].WindowID);
  EXPECT_EQ(view.Windows[1].Label.String(), "two");
  EXPECT_EQ(view.Windows[1].BlockCount(), 2);
  EXPECT_EQ(view.ActiveWindowID, out.InitialWindows[1].WindowID);
  for (const auto& w : out.InitialWindows) {
    for (const auto& b : w.BlockIDs) EXPECT_TRUE(s->GetBlock(b)) << b.String();
  }

  // A layout that is not one, or none at all, makes no session.
  for (std::string bad : {R"({"initial_windows":[{"layout":{"block":{"flavor":5}}}]})",
                          R"({"initial_windows":[{"window_label":"x"}]})",
                          R"({"initial_windows":[{"layout":{"split":{"direction":"vertical"}}}]})"}) {
    SCOPED_TRACE(bad);
    auto text = rr.call("session.create", bad);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message().find("initial_windows[0]"), std::string::npos) << text.error().message();
  }
  EXPECT_EQ(rr.r.s->Count(), 1);
}

TEST(RealWindowOps, TransferMovesTheWindowWithItsBlocks) {
  RealRegistry rr;
  apitypes::CreateSessionOutput from = rr.create(), to = rr.create();
  SessionPtr a = rr.r.s->Lookup(from.SessionID).first, b = rr.r.s->Lookup(to.SessionID).first;
  const auto& moved = from.InitialWindows[1];
  auto text = rr.call("session.transfer_window", R"({"session_id":")" + a->ID().String() + R"(","window_id":")" +
                                                     moved.WindowID.String() + R"(","to_session_id":")" +
                                                     b->ID().String() + R"(","focus":true})");
  ASSERT_TRUE(text) << text.error().message();

  EXPECT_FALSE(a->GetWindow(moved.WindowID));
  ASSERT_EQ(a->View().Windows.size(), 1u);
  apitypes::SessionView bv = b->View();
  ASSERT_EQ(bv.Windows.size(), 3u);
  EXPECT_EQ(bv.Windows[2].WindowID, moved.WindowID);
  EXPECT_EQ(bv.Windows[2].Label.String(), "two");
  EXPECT_EQ(bv.Windows[2].BlockCount(), 2);
  EXPECT_EQ(bv.ActiveWindowID, moved.WindowID);
  for (const auto& id : moved.BlockIDs) {
    EXPECT_FALSE(a->GetBlock(id)) << id.String();
    EXPECT_TRUE(b->GetBlock(id)) << id.String();
  }
}

TEST(RealWindowOps, ARefusedTransferLeavesTheSourceAsItWas) {
  RealRegistry rr(Limits{.WindowsPerSession = 2});
  apitypes::CreateSessionOutput from = rr.create(), to = rr.create();
  SessionPtr a = rr.r.s->Lookup(from.SessionID).first, b = rr.r.s->Lookup(to.SessionID).first;
  apitypes::SessionView before = a->View(), destBefore = b->View();
  const auto& w = from.InitialWindows[1];

  auto out = rr.r.s->TransferWindow(false, {a->ID(), w.WindowID, b->ID(), {}, {}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), session::ErrLimitReached)) << out.error().message();
  EXPECT_EQ(a->View(), before);
  EXPECT_EQ(b->View(), destBefore);
  for (const auto& id : w.BlockIDs) EXPECT_TRUE(a->GetBlock(id)) << id.String();
}

}  // namespace
}  // namespace internal::server
