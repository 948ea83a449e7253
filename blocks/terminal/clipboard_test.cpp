#include "blocks/terminal/clipboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/encoding/base64.h"
#include "base/fs/files.h"
#include "base/sync/thread_names_test_util.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/testing.h"

namespace blocks::terminal {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string Osc52(std::string_view text) { return "\x1b]52;c;" + base::StdEncoding.Encode(text) + "\x07"; }

void Feed(Block& b, const std::string& bytes) {
  ASSERT_FALSE(b.terminal()->Lock([&](term::Terminal& t) {
    t.VTWrite(bytes);
    return base::Error();
  }));
}

base::Result<ClipboardReadResp> Read(Block& b, ClipboardReadReq req) {
  return b.clipboardReadAPI(base::Background(), req);
}

// Threads of this process running the clipboard worker (the task pool names
// a thread after its task while it runs).
int ClipboardWorkers() {
  return base::CountThreadsForTest([](std::string_view n) { return n.starts_with("terminal clipbo"); });
}

TEST(ClipboardTest, ALargeCopyIsReadBackInParts) {
  auto block = NewTestBlock({"/bin/sleep", "1000"});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  const std::string text(49152, 'a');
  Feed(*block, Osc52(text));
  ASSERT_TRUE(got.WaitName("clipboard_written"));
  auto p = got.Payloads("clipboard_written");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], R"({"id":1,"bytes":49152})") << "the text does not fit beside its members";

  std::string back;
  int parts = 0;
  for (bool eof = false; !eof; ++parts) {
    auto r = Read(*block, {.Id = 1, .Offset = int64_t(back.size()), .MaxBytes = 20000});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Total, 49152);
    back += r->Data;
    eof = r->Eof;
  }
  EXPECT_EQ(back, text);
  EXPECT_EQ(parts, 3);
  (void)block->Close();
}

TEST(ClipboardTest, SmallAndEmptyCopies) {
  auto block = NewTestBlock({"/bin/sleep", "1000"});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  Feed(*block, Osc52("<a"));
  ASSERT_TRUE(got.WaitName("clipboard_written"));
  EXPECT_EQ(got.Payloads("clipboard_written")[0], R"({"text":"\u003ca","id":1,"bytes":2})");
  // The JSON budget: "<" counts 6, and the first character always goes.
  struct Case {
    int64_t max;
    std::string want;
    bool eof;
  } cases[] = {{1, "<", false}, {6, "<", false}, {7, "<a", true}, {2000000, "<a", true}};
  for (const auto& c : cases) {
    auto r = Read(*block, {.MaxBytes = c.max});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Id, 1u) << "id 0 reads the newest";
    EXPECT_EQ(r->Data, c.want) << c.max;
    EXPECT_EQ(r->Eof, c.eof) << c.max;
  }
  auto past = Read(*block, {.Id = 1, .Offset = 5});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->Data, "");
  EXPECT_TRUE(past->Eof);

  std::this_thread::sleep_for(150ms);
  Feed(*block, Osc52(""));
  ASSERT_TRUE(WaitFor([&] { return got.Payloads("clipboard_written").size() == 2; }));
  EXPECT_EQ(got.Payloads("clipboard_written")[1], R"({"id":2})");

  auto gone = Read(*block, {.Id = 9});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), sdk::block::api::ErrNotFound));
  EXPECT_EQ(gone.error().message(), "not found: clipboard write 9");
  (void)block->Close();
}

TEST(ClipboardTest, NothingStored) {
  auto block = NewTestBlock({"/bin/sleep", "1000"});
  ASSERT_TRUE(block);
  auto r = Read(*block, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), sdk::block::api::ErrNotFound));
  EXPECT_EQ(r.error().message(), "not found: no clipboard write is stored");
  (void)block->Close();
}

TEST(ClipboardTest, TenQuickCopiesGiveTwoEvents) {
  base::FakeClock clock;
  auto block = NewTestBlock({"/bin/sleep", "1000"}, BlockSettings{.clock = &clock});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  Feed(*block, Osc52("copy 0"));
  ASSERT_TRUE(got.WaitName("clipboard_written"));
  for (int i = 1; i < 10; ++i) {
    Feed(*block, Osc52("copy " + std::to_string(i)));
    clock.Advance(5ms);
  }
  ASSERT_TRUE(WaitFor([&] {
    clock.Advance(20ms);
    return got.Payloads("clipboard_written").size() >= 2;
  }));
  clock.Advance(1s);
  std::this_thread::sleep_for(50ms);
  auto p = got.Payloads("clipboard_written");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], R"({"text":"copy 0","id":1,"bytes":6})");
  EXPECT_EQ(p[1], R"({"text":"copy 9","id":2,"bytes":6})");
  (void)block->Close();
}

TEST(ClipboardTest, TheWorkerRunsOnlyWhileACopyWaits) {
  base::FakeClock clock;
  auto block = NewTestBlock({"/bin/sleep", "1000"}, BlockSettings{.clock = &clock});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ClipboardWorkers(), 0) << "a terminal that copied nothing";
  for (int round = 0; round < 3; ++round) {
    const std::string text = "copy " + std::to_string(round);
    Feed(*block, Osc52(text));
    ASSERT_TRUE(WaitFor([&] { return got.Payloads("clipboard_written").size() == size_t(round) + 1; }));
    EXPECT_NE(got.Payloads("clipboard_written").back().find(text), std::string::npos);
    // Past the thinning interval with nothing waiting, the worker ends.
    ASSERT_TRUE(WaitFor([&] {
      clock.Advance(50ms);
      return ClipboardWorkers() == 0;
    }));
  }
  (void)block->Close();
}

TEST(ClipboardTest, ObservedCopiesThatRepeatTheProgramsOwn) {
  recentCopy c;
  const base::Clock::WallTime t0 = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_FALSE(c.matches("x", t0)) << "nothing copied yet";
  c.remember("text", t0);
  struct Case {
    std::string text;
    std::chrono::nanoseconds after;
    bool matches;
  } cases[] = {
      {"text", 0ns, true},           {"text", 1s, true},   {"text", 1s + 1ns, false},
      {"text", -5s, true},           {"texT", 0ns, false}, {"text!", 0ns, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.matches(k.text, t0 + std::chrono::duration_cast<base::Clock::WallTime::duration>(k.after)),
              k.matches)
        << k.text << " " << k.after.count();
  }

  auto block = NewTestBlock({"/bin/sleep", "1000"});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  Feed(*block, Osc52("same"));
  ASSERT_TRUE(got.WaitName("clipboard_written"));
  EXPECT_FALSE(block->WriteObservedClipboard("same"));
  EXPECT_TRUE(block->WriteObservedClipboard("other"));
  ASSERT_TRUE(WaitFor([&] { return got.Payloads("clipboard_written").size() == 2; }));
  EXPECT_EQ(got.Payloads("clipboard_written")[1], R"({"text":"other","id":2,"bytes":5})");
  (void)block->Close();
}

TEST(ClipboardTest, ACopyTooLargeToKeepIsLoggedAndNotAnnounced) {
  auto sink = std::make_shared<base::MemorySink>();
  auto block = NewTestBlock({"/bin/sleep", "1000"},
                            BlockSettings{.logger = base::Logger(base::LoggerOptions{.sink = sink})});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  EXPECT_TRUE(block->WriteObservedClipboard(std::string((16 << 20) + 1, 'z')));
  ASSERT_TRUE(WaitFor([&] { return sink->Text().find("storing clipboard write failed") != std::string::npos; }));
  EXPECT_NE(sink->Text().find("bytes=16777217"), std::string::npos) << sink->Text();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(got.Payloads("clipboard_written").empty());
  (void)block->Close();
}

}  // namespace
}  // namespace blocks::terminal
