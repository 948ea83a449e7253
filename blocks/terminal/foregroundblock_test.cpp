/*
 * Starts real /bin/sh blocks, types into them and checks the events and saved directory that
 * follow from the shell's foreground process. A Collector receives what each block emits, and the
 * helpers below read the JSON payloads as plain text. Most steps poll with WaitFor or WaitName,
 * because the shell and the checks run on their own time. Event and check counts are compared with
 * counts taken earlier in the same test, so each baseline has to be read before the step it
 * measures.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "blocks/terminal/block.h"
#include "blocks/terminal/internal/savedstate/savedstate.h"
#include "blocks/terminal/testing.h"
#include "sdk/block/data/data.h"
#include "sdk/fsx/fsx.h"

namespace blocks::terminal {
namespace {

using namespace testing;
namespace data = ::sdk::block::data;
namespace fs = std::filesystem;
namespace savedstate = internal::savedstate;

// Reads end at once and writes report their full length, so a Data call can run with no client
// behind it.
class NullStream final : public data::Stream {
 public:
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Unexpected(base::ErrEOF); }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
};

// The bytes go straight to writeAPI, past the key encoder, so a caller ends its line with \r as
// Enter would. A failed ASSERT here returns from this helper and not from the test.
void Type(Block& b, const std::string& line) {
  auto r = b.writeAPI(base::Background(), WriteReq{line});
  ASSERT_TRUE(r) << r.error().message();
}

// The pattern is anchored, so generation has to be the first member: a payload starting
// {"generation":12, gives 12. A payload that does not match gives 0, which keeps the result lined
// up with the payloads by index.
std::vector<uint64_t> Generations(const std::vector<std::string>& payloads) {
  std::vector<uint64_t> out;
  static const std::regex gen(R"(^\{"generation":(\d+),)");
  for (const auto& p : payloads) {
    std::smatch m;
    out.push_back(std::regex_search(p, m, gen) ? std::stoull(m[1]) : 0);
  }
  return out;
}

// The name may match anywhere in the payload, not just in the foreground object. The closing quote
// in the pattern keeps "sleep" from matching a longer name.
bool Names(const std::string& payload, const std::string& name) {
  return payload.find(R"("foreground":{"pid":)") != std::string::npos &&
         payload.find(R"("name":")" + name + R"(")") != std::string::npos;
}

TEST(ForegroundBlockTest, ACommandAndTheShellAfterIt) {
  auto block = NewTestBlock({"/bin/sh"});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  ASSERT_TRUE(got.WaitName("process_changed"));
  // /bin/sh may be a symlink to another shell, so the expected name comes from the executable the
  // child really runs.
  const std::string shell = fs::path(fs::read_symlink("/proc/" + std::to_string(block->terminal()->ChildPID()) +
                                                      "/exe")).filename();
  Type(*block, "sleep 1\r");
  ASSERT_TRUE(WaitFor([&] {
    auto p = got.Payloads("process_changed");
    // Written as i + 1 < size so that an empty list does not wrap around. The last payload is
    // excluded from p[i], so sleep has to come before the shell's return.
    for (size_t i = 0; i + 1 < p.size(); ++i)
      if (Names(p[i], "sleep") && Names(p.back(), shell)) return true;
    return false;
  })) << got.Payloads("process_changed").size() << " events";
  auto p = got.Payloads("process_changed");
  auto gens = Generations(p);
  // Generations count up from 1 without gaps or repeats: the payload at index 0 carries 1.
  for (size_t i = 0; i < gens.size(); ++i) EXPECT_EQ(gens[i], i + 1) << p[i];
  // The shell is the program itself: no ancestors.
  EXPECT_EQ(p.back().find("ancestors"), std::string::npos) << p.back();
  (void)block->Close();
}

TEST(ForegroundBlockTest, ANewDirectoryAsksForACheckpoint) {
  const fs::path dir = fs::temp_directory_path() / ("jov-fg-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto block = NewTestBlock({"/bin/sh"});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  ASSERT_TRUE(got.WaitName("process_changed"));
  Type(*block, "cd " + dir.string() + "\r");
  ASSERT_TRUE(got.WaitName("checkpoint"));
  EXPECT_EQ(block->foregroundForTest().lastCwd(false), (std::pair<std::string, bool>{dir.string(), true}));
  (void)block->Close();
  fs::remove_all(dir);
}

// A save reads the shell's directory itself: a cd that no check has seen,
// with no check due or running, is saved, and the check still finds the
// move when it runs. Once the shell has exited, the directory the last
// check saw is saved.
TEST(ForegroundBlockTest, ASaveReadsTheShellsDirectoryUntilTheShellExits) {
  const fs::path dir = fs::temp_directory_path() / ("jov-fg-save-" + std::to_string(getpid()));
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(dir);
  fs::create_directories(dir / "moved");
  fs::create_directories(dir / "saved");
  const std::string moved = (dir / "moved").string();
  // Declared before the block, which is given its address, so it is destroyed after the block.
  base::FakeClock clock;  // the foreground timer fires only when the test moves it
  auto block = NewTestBlock({"/bin/sh"}, BlockSettings{.clock = &clock});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  foregroundTracker& tracker = block->foregroundForTest();
  // Holds the tracker still: checks run only when the test asks for one.
  auto hold = [&] {
    tracker.setManual(true);
    clock.Advance(std::chrono::seconds(1));  // a check still pending runs now
  };
  auto files = sdk::fsx::DirFS((dir / "saved").string());
  // An error comes back as text, so a failed save shows its message in the comparison.
  auto saved = [&]() -> std::string {
    if (base::Error err = block->Snapshot(base::Background(), *files)) return "error: " + err.message();
    auto st = savedstate::Read(files.get());
    return st ? st->ProcessCwd : "error: " + st.error().message();
  };
  // The clock has to move inside the poll, since time stands still otherwise and the first check
  // would not fire.
  ASSERT_TRUE(WaitFor([&] {
    clock.Advance(std::chrono::milliseconds(100));
    return tracker.checksForTest() > 0;
  }));
  hold();
  // Read after hold(), so a check that was still pending is already counted.
  const uint64_t checks = tracker.checksForTest();
  const std::string cwd = "/proc/" + std::to_string(block->terminal()->ChildPID()) + "/cwd";
  Type(*block, "cd " + moved + "\r");
  // Watches the kernel's link instead of the tracker, so the wait itself causes no check. A failed
  // read gives an empty path and the poll goes on.
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    return fs::read_symlink(cwd, ec) == moved;
  }));
  EXPECT_EQ(saved(), moved);
  EXPECT_EQ(tracker.checksForTest(), checks);
  EXPECT_NE(tracker.lastCwd(false).first, moved) << "no check has seen the move";

  // Checks are allowed again, one is scheduled, and the clock moves far enough for it to run.
  tracker.setManual(false);
  tracker.scheduleForegroundCheck();
  clock.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(got.WaitName("checkpoint"));
  // The shell leaves the directory and exits before a check sees it go.
  hold();
  Type(*block, "cd / && exit\r");
  ASSERT_TRUE(WaitFor([&] { return block->terminal()->ChildWaited().IsClosed(); }));
  // The shell ended in /, but the last check saw the moved directory, and that is what the save
  // holds.
  EXPECT_EQ(saved(), moved);
  (void)block->Close();
  fs::remove_all(dir);
}

TEST(ForegroundBlockTest, EveryNewStreamGetsAnEvent) {
  auto block = NewTestBlock({"/bin/sh"});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  ASSERT_TRUE(got.WaitName("process_changed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the shell settles
  const size_t before = got.Payloads("process_changed").size();
  NullStream s;
  auto [ctx, cancel] = base::WithCancel(
      data::WithChannelNonce(data::WithSubprotocol(base::Background(), "jov.data.terminal.v1"), 3));
  // The thread takes its own copy of the context.
  std::thread reader([&, c = ctx] { (void)block->Data(c, data::Ref("terminal"), s); });
  // EXPECT and not ASSERT: returning here would destroy a joinable thread, which ends the process.
  EXPECT_TRUE(WaitFor([&] { return got.Payloads("process_changed").size() > before; }));
  auto p = got.Payloads("process_changed");
  EXPECT_EQ(Generations(p).back(), before + 1);
  // Cuts off everything before the foreground member, so the differing generations do not matter.
  auto foreground = [](const std::string& s) { return s.substr(s.find(R"("foreground")")); };
  EXPECT_EQ(foreground(p.back()), foreground(p[before - 1])) << "the same foreground again";
  // Has to come before join, which waits until Data returns.
  cancel();
  reader.join();
  (void)block->Close();
}

TEST(ForegroundBlockTest, NothingRunsAfterClose) {
  auto block = NewTestBlock({"/bin/sh"});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  Type(*block, "sleep 0.4\r");
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& p : got.Payloads("process_changed"))
      if (Names(p, "sleep")) return true;
    return false;
  }));
  // Shares ownership of the tracker, so its counter can still be read after the block is gone.
  auto tracker = block->foregroundForTest().shared_from_this();
  (void)block->Close();
  const uint64_t checks = tracker->checksForTest();
  const size_t events = got.Names().size();
  block.reset();  // the watch on sleep outlives the block
  // Twice the length of the sleep, so the process exits within this wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(tracker->checksForTest(), checks);
  EXPECT_EQ(got.Names().size(), events);
}

}  // namespace
}  // namespace blocks::terminal
