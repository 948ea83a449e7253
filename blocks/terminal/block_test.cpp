#include "blocks/terminal/block.h"

#include <gtest/gtest.h>

#include "base/sync/clock.h"
#include "blocks/terminal/testing.h"
#include "sdk/block/data/data.h"

namespace blocks::terminal {
namespace {

using namespace testing;
namespace data = ::sdk::block::data;
using std::chrono::milliseconds;

TEST(BlockTest, ExitPolicy) {
  const ResolvedExitPolicy def;
  const ResolvedExitPolicy keep{.onCompletion = false};
  const ResolvedExitPolicy zero{.onCompletion = true, .quickExitThreshold = milliseconds(0)};
  struct Case {
    std::string name;
    ResolvedExitPolicy policy;
    int64_t code;
    milliseconds ran;
    bool stopping, unreliable, closes;
  } cases[] = {
      {"success after 10 ms", def, 0, milliseconds(10), false, false, true},
      {"quick failure", def, 1, milliseconds(100), false, false, false},
      {"slow failure", def, 1, milliseconds(300), false, false, true},
      {"exactly the threshold counts as quick", def, 1, milliseconds(250), false, false, false},
      {"signal after a long run", def, -1, milliseconds(5000), false, false, true},
      {"on_completion false", keep, 0, milliseconds(5000), false, false, false},
      {"server stopping", def, 0, milliseconds(5000), true, false, false},
      {"unreliable code 0 within the threshold", def, 0, milliseconds(10), false, true, false},
      {"unreliable code 0 after it", def, 0, milliseconds(300), false, true, true},
      {"threshold 0: any failure after any time", zero, 1, milliseconds(1), false, false, true},
  };
  for (const auto& c : cases) {
    term::ChildExited exit{c.code, c.code == 0 ? "" : "exit status 1", c.ran};
    EXPECT_EQ(ClosesOnExit(c.policy, exit, c.stopping, c.unreliable), c.closes) << c.name;
  }
  EXPECT_EQ(ResolveExitPolicy(std::nullopt), def);
  EXPECT_EQ(ResolveExitPolicy(ExitPolicy{.QuickExitThresholdMillis = 0}), zero);
}

TEST(BlockTest, TwentyTitlesGiveAtMostTwoEvents) {
  base::FakeClock clock;
  auto block = NewTestBlock({"/bin/sleep", "1000"}, BlockSettings{.clock = &clock});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  for (int i = 0; i < 20; ++i) block->titleChangedForTest("t" + std::to_string(i));
  clock.Advance(milliseconds(50));
  clock.Advance(milliseconds(100));
  ASSERT_TRUE(got.WaitName("title_changed"));
  ASSERT_TRUE(WaitFor([&] {
    auto p = got.Payloads("title_changed");
    return !p.empty() && p.back().starts_with(R"({"title":"t19")");
  })) << "the newest title always arrives";
  clock.Advance(milliseconds(500));
  std::this_thread::sleep_for(milliseconds(50));
  auto titles = got.Payloads("title_changed");
  EXPECT_LE(titles.size(), 2u);
  EXPECT_TRUE(titles.front().starts_with(R"({"title":"t0")")) << titles.front();
  (void)block->Close();
}

TEST(BlockTest, ProgressRemoveWithoutProgressSendsNothing) {
  base::FakeClock clock;
  auto block = NewTestBlock({"/bin/sleep", "1000"}, BlockSettings{.clock = &clock});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  block->progressForTest({"remove", std::nullopt});
  block->progressForTest({"set", 40});
  clock.Advance(milliseconds(200));
  block->progressForTest({"remove", std::nullopt});
  clock.Advance(milliseconds(200));
  ASSERT_TRUE(WaitFor([&] { return got.Payloads("progress_report").size() == 2; }));
  auto p = got.Payloads("progress_report");
  EXPECT_EQ(p[0], R"({"state":"set","progress":40})");
  EXPECT_EQ(p[1], R"({"state":"remove"})");
  (void)block->Close();
}

// What the program did before the session attached reaches the emitter once
// it arrives, and every emitter hears the current title and directory.
TEST(BlockTest, ALateEmitterStillGetsTheExitAndEachEmitterTheState) {
  auto block = NewTestBlock({"/bin/sh", "-c", "printf '\\033]2;hi\\007\\033]7;file:///tmp\\007'; exit 3"});
  ASSERT_TRUE(block);
  ASSERT_TRUE(block->terminal()->Done().WaitFor(std::chrono::seconds(10)));
  std::this_thread::sleep_for(milliseconds(50));
  {
    Collector got;
    block->SetEmitter(got.ch());
    ASSERT_TRUE(got.WaitName("child_exited"));
    EXPECT_EQ(got.Payloads("child_exited"), std::vector<std::string>{R"({"exit_code":3,"error":"exit status 3"})"});
    std::this_thread::sleep_for(milliseconds(50));
    auto names = got.Names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "close"), 0) << "a quick failure leaves the terminal open";
    EXPECT_EQ(got.Payloads("title_changed").size(), 1u);
    EXPECT_EQ(got.Payloads("pwd_changed").size(), 1u);
  }
  Collector again;
  block->SetEmitter(again.ch());
  ASSERT_TRUE(again.WaitName("pwd_changed"));
  EXPECT_EQ(again.Payloads("title_changed").size(), 1u) << "re-sent on every emitter";
  EXPECT_TRUE(again.Payloads("child_exited").empty()) << "the exit is published once";
  EXPECT_EQ(block->Close(), base::Error{});
  EXPECT_EQ(block->Close(), base::Error{}) << "a second Close returns at once";
}

TEST(BlockTest, ASuccessClosesTheTerminalAfterItsExitEvent) {
  auto block = NewTestBlock({"/bin/true"});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  ASSERT_TRUE(got.WaitName("close"));
  auto names = got.Names();
  auto exited = std::find(names.begin(), names.end(), "child_exited");
  auto closing = std::find(names.begin(), names.end(), "close");
  EXPECT_LT(exited, closing);
  (void)block->Close();
}

TEST(BlockTest, ClosedBeforeTheEmitterPublishesNothing) {
  auto block = NewTestBlock({"/bin/sh", "-c", "exit 1"});
  ASSERT_TRUE(block);
  ASSERT_TRUE(block->terminal()->Done().WaitFor(std::chrono::seconds(10)));
  (void)block->Close();
  Collector got;
  block->SetEmitter(got.ch());
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(got.Names().empty());
}

// A terminal makes its spools at their first use; one closed before then
// takes nothing afterwards, as one that had used them.
TEST(BlockTest, SpoolsNeverUsedAreClosedWithTheTerminal) {
  auto block = NewTestBlock({"/bin/sleep", "1000"});
  ASSERT_TRUE(block);
  (void)block->Close();
  EXPECT_FALSE(block->results().PutBytes("text/plain", "late"));
  EXPECT_FALSE(block->firstPart(std::string(1 << 20, 'x'), "text", 16));
}

class FakeStream final : public data::Stream {
 public:
  base::Error CloseRead() override {
    readClosed = true;
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Unexpected(base::ErrEOF); }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    std::lock_guard lock(mu);
    written.append(reinterpret_cast<const char*>(d.data()), d.size());
    return d.size();
  }
  std::string Written() {
    std::lock_guard lock(mu);
    return written;
  }
  bool readClosed = false;
  std::mutex mu;
  std::string written;
};

TEST(BlockTest, DataRouting) {
  auto block = NewTestBlock({"/bin/sleep", "1000"});
  ASSERT_TRUE(block);
  auto ctx = [](std::string sub, uint64_t nonce) {
    return data::WithChannelNonce(data::WithSubprotocol(base::Background(), std::move(sub)), nonce);
  };
  struct Case {
    std::string ref, sub;
    uint64_t nonce;
    std::string want;
  } cases[] = {
      {"terminal", "jov.data.bytes.v1", 1, R"(data subprotocol not supported: "jov.data.bytes.v1")"},
      {"screen", "jov.data.terminal.v1", 1, R"(data reference not found: "screen")"},
      {"upload:", "", 1, R"(data subprotocol not supported: "")"},
      {"upload:abc", "jov.data.bytes.v1", 1, R"(data reference not found: "upload:abc")"},
      {"download:", "jov.data.terminal.v1", 1, R"(data subprotocol not supported: "jov.data.terminal.v1")"},
      {"upload", "jov.data.terminal.v1", 1, R"(data reference not found: "upload")"},
      {"download:x", "jov.data.bytes.v1", 1, R"(data reference not found: "download:x")"},
      {"terminal", "jov.data.terminal.v1", 0, "mux client nonce must be nonzero"},
  };
  for (const auto& c : cases) {
    FakeStream s;
    base::Error err = block->Data(ctx(c.sub, c.nonce), data::Ref(c.ref), s);
    EXPECT_EQ(err.message(), c.want) << c.ref << " " << c.sub;
  }
  EXPECT_TRUE(base::Is(block->Data(ctx("x", 1), data::Ref("terminal"), *std::make_unique<FakeStream>()),
                       data::ErrSubprotocolNotSupported));

  // A stream that reads the output until its context ends.
  FakeStream s;
  auto [c, cancel] = base::WithCancel(ctx("jov.data.terminal.v1", 7));
  base::Error result;
  std::thread reader([&, c = c] { result = block->Data(c, data::Ref("terminal"), s); });
  ASSERT_TRUE(WaitFor([&] { return !s.Written().empty(); })) << "the stream starts with a snapshot";
  EXPECT_TRUE(s.readClosed);
  cancel();
  reader.join();
  EXPECT_TRUE(base::Is(result, base::ErrCanceled)) << result.message();

  // A terminal closed under its stream ends it as block closed.
  FakeStream s2;
  std::thread reader2([&] { result = block->Data(ctx("jov.data.terminal.v1", 8), data::Ref("terminal"), s2); });
  ASSERT_TRUE(WaitFor([&] { return !s2.Written().empty(); }));
  (void)block->Close();
  reader2.join();
  EXPECT_TRUE(base::Is(result, data::ErrBlockClosed)) << result.message();
  EXPECT_TRUE(result.message().starts_with("data block closed: mux terminal closed")) << result.message();
}

TEST(BlockTest, InputEventsStampLastInput) {
  auto block = NewTestBlock({"/bin/sleep", "1000"});
  ASSERT_TRUE(block);
  EXPECT_FALSE(block->LastInput());
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(block->Event(sdk::block::input::PasteEvent{}));
  auto at = block->LastInput();
  ASSERT_TRUE(at);
  EXPECT_GE(*at, before);
  EXPECT_LE(*at, std::chrono::steady_clock::now());
  EXPECT_FALSE(block->Event(sdk::block::event::FocusEvent{}));
  EXPECT_EQ(block->LastInput(), at) << "focus is no input";
  (void)block->Close();
}

}  // namespace
}  // namespace blocks::terminal
