// Size, ownership and theme across several clients of one block.
#include <gtest/gtest.h>

#include "base/sync/clock.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/testing.h"

namespace blocks::terminal {
namespace {

using namespace testing;
namespace action = ::sdk::block::action;
namespace ev = ::sdk::block::event;
using sdk::apitypes::ClientID;

// Each test gets a new block over a real pty, started at 80 columns by 24 rows with 8x16 pixel
// cells; checks that a size did not change rely on these numbers.
class SizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BlockSettings s;
    // The fake clock moves only when advanced, so two requests in a row get equal times.
    s.clock = &clock_;
    block_ = NewTestBlock({"/bin/sh", "-c", "sleep 30"}, std::move(s),
                          {term::WithSize(term::Size{24, 80, 8, 16})});
    ASSERT_TRUE(block_);
    block_->SetEmitter(events_.ch());
    // Hands id_ to the block before any call to Own: handleOwnerChanged drops an event whose
    // BlockID is not the block's own.
    block_->Event(ev::SessionAttached{sdk::apitypes::NewSessionID(), id_});
  }
  void TearDown() override {
    if (block_) (void)block_->Close();
  }

  // The display name "tester" is what a test searches for in an event to see that the caller's
  // principal came through.
  base::Context As(const ClientID& c) {
    sdk::apitypes::Principal p;
    p.Display = "tester";
    return action::WithCaller(base::Background(), action::Caller{c, p});
  }
  void Own(const ClientID& c) {
    block_->Event(ev::OwnerChanged{id_, c, {}, sdk::apitypes::BlockOwnerReasonTake});
  }
  // Asks the emulator itself, under the terminal's lock, so a test can tell a resize that really
  // happened from one only recorded in applied_.
  std::pair<uint32_t, uint32_t> EmulatorSize() {
    std::pair<uint32_t, uint32_t> got;
    EXPECT_FALSE(block_->terminal()->Lock([&](term::Terminal& t) -> base::Error {
      got = {t.Emulator()->cols(), t.Emulator()->rows()};
      return {};
    }));
    return got;
  }
  SizeResp Size() {
    auto r = block_->sizeAPI(base::Background(), SizeReq{});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : SizeResp{};
  }
  size_t SizeEvents() { return events_.Payloads("size_changed").size(); }

  // Declared before block_, and so destroyed after it: the block's settings hold a pointer to the
  // clock.
  base::FakeClock clock_;
  Collector events_;
  sdk::apitypes::BlockID id_ = sdk::apitypes::NewBlockID();
  std::shared_ptr<Block> block_;
  ClientID a_ = sdk::apitypes::NewClientID(), b_ = sdk::apitypes::NewClientID();
};

TEST_F(SizeTest, WithoutAnOwnerAnyClientResizesAtOnce) {
  ASSERT_TRUE(block_->resizeAPI(As(a_), ResizeReq{.Columns = 100, .Rows = 30}));
  SizeResp s = Size();
  EXPECT_EQ(s.Columns, 100u);
  EXPECT_EQ(s.Rows, 30u);
  EXPECT_EQ(s.CellWidthPx, 8u) << "no cell size keeps the one in effect";
  EXPECT_EQ(s.CellHeightPx, 16u);
  EXPECT_TRUE(s.Owner.IsZero());
  ASSERT_EQ(s.Desired.size(), 1u);
  EXPECT_EQ(s.Desired[0].ClientId, a_);
  EXPECT_EQ(EmulatorSize(), (std::pair<uint32_t, uint32_t>{100, 30}));
  // Events arrive on the Collector's own thread, so the count is polled.
  ASSERT_TRUE(WaitFor([&] { return SizeEvents() == 1; }));
  std::string p = events_.Payloads("size_changed")[0];
  EXPECT_NE(p.find("\"columns\":100,\"rows\":30,\"cell_width_px\":8,\"cell_height_px\":16,\"owner\":\"" +
                   a_.String() + "\""),
            std::string::npos)
      << p;
  EXPECT_NE(p.find("tester"), std::string::npos) << "the caller's principal";

  // With both cell dimensions given, the 8x16 kept by the first call is replaced.
  ASSERT_TRUE(block_->resizeAPI(As(a_), ResizeReq{.Columns = 90, .Rows = 20, .CellWidthPx = 10, .CellHeightPx = 20}));
  s = Size();
  EXPECT_EQ(s.CellWidthPx, 10u);
  EXPECT_EQ(s.CellHeightPx, 20u);
  ASSERT_TRUE(block_->appliedSizeToSaveForTest());
  EXPECT_EQ(block_->appliedSizeToSaveForTest()->Columns, 90u);
}

// While b owns the block, a's size and theme are accepted but only stored; one ownership change
// then applies both.
TEST_F(SizeTest, ANonOwnersSizeWaitsUntilItOwnsTheBlock) {
  Own(b_);
  ASSERT_TRUE(block_->resizeAPI(As(a_), ResizeReq{.Columns = 120, .Rows = 40}));
  EXPECT_EQ(Size().Columns, 80u);
  EXPECT_EQ(EmulatorSize(), (std::pair<uint32_t, uint32_t>{80, 24}));
  ASSERT_TRUE(block_->setThemeAPI(As(a_), ThemeColors{.Foreground = "#112233"}));
  EXPECT_EQ(SizeEvents(), 0u);

  Own(a_);
  EXPECT_EQ(Size().Owner, a_);
  EXPECT_EQ(Size().Columns, 120u);
  EXPECT_EQ(EmulatorSize(), (std::pair<uint32_t, uint32_t>{120, 40}));
  ASSERT_TRUE(WaitFor([&] { return SizeEvents() == 1; }));
  std::string p = events_.Payloads("size_changed")[0];
  EXPECT_NE(p.find("\"owner\":\"" + a_.String() + "\""), std::string::npos) << p;
  // The owner change builds its Caller with an empty principal, unlike a resize request, so the
  // key is absent from the JSON.
  EXPECT_EQ(p.find("principal"), std::string::npos) << p;
  EXPECT_EQ(block_->terminal()->localForTest().DefaultColors().Foreground, "#112233");

  // Back to b, whose stored size (none) leaves the applied one: no resize.
  Own(b_);
  // The stored 120x40 equals the size already applied, so no resize mutation is made and no event
  // follows.
  Own(a_);
  // Leaves time for an unwanted second event to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SizeEvents(), 1u);
}

// a and b ask at the same fake time and c one second later, so c comes first. The IDs are made at
// run time, so the order of a and b has to be worked out from their text.
TEST_F(SizeTest, DesiredIsNewestFirstWithTiesByID) {
  ClientID c = sdk::apitypes::NewClientID();
  ASSERT_TRUE(block_->resizeAPI(As(a_), ResizeReq{.Columns = 81, .Rows = 24}));
  ASSERT_TRUE(block_->resizeAPI(As(b_), ResizeReq{.Columns = 82, .Rows = 24}));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(block_->resizeAPI(As(c), ResizeReq{.Columns = 83, .Rows = 24}));
  ASSERT_TRUE(block_->setThemeAPI(As(sdk::apitypes::NewClientID()), ThemeColors{.Background = "000000"}));
  SizeResp s = Size();
  ASSERT_EQ(s.Desired.size(), 3u) << "a theme alone is not listed";
  EXPECT_EQ(s.Desired[0].ClientId, c);
  bool aFirst = a_.String() < b_.String();
  EXPECT_EQ(s.Desired[1].ClientId, aFirst ? a_ : b_);
  EXPECT_EQ(s.Desired[2].ClientId, aFirst ? b_ : a_);

  // Disconnecting drops what c had stored, which leaves the sizes of a and b.
  block_->Event(ev::ClientDisconnected{c});
  EXPECT_EQ(Size().Desired.size(), 2u);
  Own(c);  // nothing of its earlier requests is left to apply
  // c's 83 columns were applied at once because nobody owned the block then; they remain as the
  // applied size, not as c's wish.
  EXPECT_EQ(Size().Columns, 83u);
}

// A background context carries no caller, so the resize goes through despite b's ownership and
// adds no entry to proposals_.
TEST_F(SizeTest, ServerCallsApplyAtOnceAndStoreNothing) {
  Own(b_);
  ASSERT_TRUE(block_->resizeAPI(base::Background(), ResizeReq{.Columns = 70, .Rows = 20}));
  EXPECT_EQ(Size().Columns, 70u);
  EXPECT_TRUE(Size().Desired.empty());
  ASSERT_TRUE(WaitFor([&] { return SizeEvents() == 1; }));
  EXPECT_NE(events_.Payloads("size_changed")[0].find("\"owner\":null"), std::string::npos)
      << events_.Payloads("size_changed")[0];
}

TEST_F(SizeTest, ThemeErrorsStoreNothing) {
  Own(b_);
  auto bad = block_->setThemeAPI(As(a_), ThemeColors{.Foreground = "not a color"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("setting terminal theme: ")) << bad.error().message();
  EXPECT_FALSE(block_->hasProposalForTest(a_));
  // b is the owner, so its colors fail in SetDefaultColors, while a's failed in Validate; both
  // errors carry the same prefix and return before the store.
  auto badOwner = block_->setThemeAPI(As(b_), ThemeColors{.Palette = {"300=#000000"}});
  ASSERT_FALSE(badOwner);
  EXPECT_TRUE(badOwner.error().message().starts_with("setting terminal theme: "));
  EXPECT_FALSE(block_->hasProposalForTest(b_));
}

}  // namespace
}  // namespace blocks::terminal
