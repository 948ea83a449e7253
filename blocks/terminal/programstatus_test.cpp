#include "blocks/terminal/programstatus.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "blocks/terminal/block.h"
#include "blocks/terminal/testing.h"

namespace blocks::terminal {
namespace {

using namespace testing;

std::string Osc7501(std::string_view body) { return "\x1b]7501;" + std::string(body) + "\x1b\\"; }

// Output as the program would print it, through the block's emulator.
void Feed(Block& b, const std::string& bytes) {
  ASSERT_FALSE(b.terminal()->Lock([&](term::Terminal& t) {
    t.VTWrite(bytes);
    return base::Error();
  }));
}

struct Fixture {
  std::shared_ptr<Block> block = NewTestBlock({"/bin/sleep", "1000"});
  Collector got;
  Fixture() {
    // Real foreground checks would drop records the cases set up by hand.
    if (block) block->foregroundForTest().setManual(true);
    if (block) block->SetEmitter(got.ch());
  }
  ~Fixture() {
    if (block) (void)block->Close();
  }
  // The names of the program status events, with their payloads.
  std::vector<std::string> Status() {
    std::vector<std::string> out;
    auto names = got.Names();
    auto changed = got.Payloads("program_status_changed");
    auto removed = got.Payloads("program_status_removed");
    size_t c = 0, r = 0;
    for (const auto& n : names) {
      if (n == "program_status_changed") out.push_back("changed " + changed[c++]);
      if (n == "program_status_removed") out.push_back("removed " + removed[r++]);
    }
    return out;
  }
  bool WaitCount(size_t n) {
    return WaitFor([&] { return Status().size() >= n; });
  }
  std::vector<ProgramStatusRecord> List() {
    auto r = block->programStatusAPI(base::Background(), {});
    EXPECT_TRUE(r);
    return r ? r->Records : std::vector<ProgramStatusRecord>{};
  }
};

std::vector<std::string> Ids(const std::vector<ProgramStatusRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Id);
  return out;
}

TEST(ProgramStatusTest, RootRecordAndTheEmptyList) {
  Fixture f;
  ASSERT_TRUE(f.block);
  auto empty = base::json::Marshal(ProgramStatusResp{f.List()});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"records":[]})");

  Feed(*f.block, Osc7501("state=working;progress=40;app=cargo;msg=building"));
  ASSERT_TRUE(f.WaitCount(1));
  auto ev = f.Status()[0];
  EXPECT_TRUE(ev.starts_with(R"(changed {"id":"","record":{"state":"working","progress":40,"app":"cargo",)")) << ev;
  EXPECT_NE(ev.find(R"("effective_app":"cargo","msg":"building","updated_at":")"), std::string::npos) << ev;
  EXPECT_TRUE(ev.ends_with(R"("reason":"report"})")) << ev;
  auto list = f.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Id, "");
  ASSERT_TRUE(list[0].Owner);
  EXPECT_EQ(list[0].Owner->Pid, f.block->terminal()->ChildPID());

  // A later report replaces the whole record: no progress now, and a
  // repeat still counts as a change.
  Feed(*f.block, Osc7501("state=working;app=cargo"));
  Feed(*f.block, Osc7501("state=working;app=cargo"));
  ASSERT_TRUE(f.WaitCount(3));
  EXPECT_EQ(f.Status()[1].find("progress"), std::string::npos);
  EXPECT_FALSE(f.List()[0].Progress);
  // A state the store does not know changes nothing.
  f.block->programStatusForTest(std::nullopt, {.state = 9});
  EXPECT_EQ(f.List().size(), 1u);
}

TEST(ProgramStatusTest, EvictsTheLeastRecentlyReported) {
  Fixture f;
  ASSERT_TRUE(f.block);
  std::string out;
  for (int i = 0; i < 64; ++i) out += Osc7501("state=idle;id=r" + std::to_string(100 + i));
  Feed(*f.block, out);
  // Reporting r100 again makes it the most recent; it never evicts.
  Feed(*f.block, Osc7501("state=done;id=r100"));
  ASSERT_TRUE(f.WaitCount(65));
  Feed(*f.block, Osc7501("state=idle;id=new"));
  ASSERT_TRUE(f.WaitCount(67));
  auto ev = f.Status();
  EXPECT_EQ(ev[65], R"(removed {"ids":["r101"],"reason":"evicted"})");
  EXPECT_TRUE(ev[66].starts_with(R"(changed {"id":"new",)")) << ev[66];
  auto list = f.List();
  EXPECT_EQ(list.size(), 64u);
  EXPECT_EQ(list.back().Id, "r163");
}

TEST(ProgramStatusTest, EffectiveAppFollowsTheParents) {
  Fixture f;
  ASSERT_TRUE(f.block);
  Feed(*f.block, Osc7501("state=working;app=make") + Osc7501("state=working;id=build") +
                     Osc7501("state=working;id=build/test"));
  ASSERT_TRUE(f.WaitCount(3));
  EXPECT_NE(f.Status()[2].find(R"("effective_app":"make")"), std::string::npos) << f.Status()[2];
  Feed(*f.block, Osc7501("state=working;id=build;app=cargo"));
  struct Want {
    std::string id, app, effective;
  };
  std::vector<Want> want = {{"", "make", "make"}, {"build", "cargo", "cargo"}, {"build/test", "", "cargo"}};
  auto list = f.List();
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(list[i].Id, want[i].id);
    EXPECT_EQ(list[i].App, want[i].app) << want[i].id;
    EXPECT_EQ(list[i].EffectiveApp, want[i].effective) << want[i].id;
  }
}

TEST(ProgramStatusTest, ClearsByPrefixAndTheHeldClear) {
  Fixture f;
  ASSERT_TRUE(f.block);
  Feed(*f.block, Osc7501("state=idle;id=build/test") + Osc7501("state=idle;id=builder") +
                     Osc7501("state=idle;id=build") + Osc7501("state=idle;id=build/test/unit"));
  Feed(*f.block, Osc7501("state=clear;id=build"));
  ASSERT_TRUE(f.WaitCount(5));
  EXPECT_EQ(f.Status()[4], R"(removed {"ids":["build","build/test","build/test/unit"],"reason":"clear"})");
  EXPECT_EQ(Ids(f.List()), std::vector<std::string>{"builder"});

  // A clear of everything, then a reset in the same output: only the reset.
  Feed(*f.block, Osc7501("state=idle;id=a") + Osc7501("state=clear") + "\x1b" "c");
  ASSERT_TRUE(f.WaitCount(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto ev = f.Status();
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[6], R"(removed {"ids":["a","builder"],"reason":"reset"})");

  // A clear alone is delivered at the end of its write.
  Feed(*f.block, Osc7501("state=idle;id=z") + Osc7501("state=clear"));
  ASSERT_TRUE(f.WaitCount(9));
  EXPECT_EQ(f.Status()[8], R"(removed {"ids":["z"],"reason":"clear"})");
  // Clears, resets and prompts that match nothing send nothing.
  Feed(*f.block, Osc7501("state=clear;id=none") + "\x1b" "c" + "\x1b]133;A\x07");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.Status().size(), 9u);
}

TEST(ProgramStatusTest, NewPromptRemovesWhatIsInProgress) {
  Fixture f;
  ASSERT_TRUE(f.block);
  Feed(*f.block, Osc7501("state=working;id=w") + Osc7501("state=blocked;id=b;kind=auth") +
                     Osc7501("state=idle;id=i") + Osc7501("state=done;id=d") + Osc7501("state=error;id=e"));
  ASSERT_TRUE(f.WaitCount(5));
  EXPECT_NE(f.Status()[1].find(R"("state":"blocked","kind":"auth")"), std::string::npos);
  Feed(*f.block, "\x1b]133;A;k=s\x07");  // a secondary prompt is no new prompt
  Feed(*f.block, "\x1b]133;A\x07");
  ASSERT_TRUE(f.WaitCount(6));
  EXPECT_EQ(f.Status()[5], R"(removed {"ids":["b","w"],"reason":"prompt"})");
  EXPECT_EQ(Ids(f.List()), (std::vector<std::string>{"d", "e", "i"}));
}

int ExitedPID() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ProgramStatusTest, ForegroundChanges) {
  Fixture f;
  ASSERT_TRUE(f.block);
  const int child = f.block->terminal()->ChildPID();
  const int gone = ExitedPID();
  const ProcessRef shell{child, "sleep"}, other{getpid(), "test"}, dead{gone, "x"};
  auto report = [&](std::optional<ProcessRef> owner, std::string id, uint8_t state = 1) {
    f.block->programStatusForTest(owner, {.state = state, .id = id});
  };
  // With the foreground unchanged nothing goes; when it moves elsewhere,
  // only the records whose owner is gone go.
  report(shell, "by-shell");
  report(other, "by-other");
  report(std::nullopt, "nobody");
  report(dead, "by-dead");
  report(dead, "dead-but-done", 2);
  f.block->foregroundChangedForTest(424242, false, child);
  ASSERT_TRUE(f.WaitCount(6));
  EXPECT_EQ(f.Status()[5], R"(removed {"ids":["by-dead"],"reason":"foreground"})");
  // Found through a wrapper, the child's own ID is no shell at the front.
  f.block->foregroundChangedForTest(child, true, child);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(f.Status().size(), 6u);
  // The shell back at the front keeps only its own.
  f.block->foregroundChangedForTest(child, false, child);
  ASSERT_TRUE(f.WaitCount(7));
  EXPECT_EQ(f.Status()[6], R"(removed {"ids":["by-other","nobody"],"reason":"foreground"})");
  EXPECT_EQ(Ids(f.List()), (std::vector<std::string>{"by-shell", "dead-but-done"}));
}

TEST(ProgramStatusTest, ReplayedInOrderToANewEmitter) {
  auto block = NewTestBlock({"/bin/sleep", "1000"});
  ASSERT_TRUE(block);
  Feed(*block, Osc7501("state=idle;id=b") + Osc7501("state=idle;id=a") + Osc7501("state=idle"));
  Collector got;
  block->SetEmitter(got.ch());
  ASSERT_TRUE(WaitFor([&] { return got.Payloads("program_status_changed").size() == 3; }));
  auto p = got.Payloads("program_status_changed");
  EXPECT_TRUE(p[0].starts_with(R"({"id":"",)"));
  EXPECT_TRUE(p[1].starts_with(R"({"id":"a",)"));
  EXPECT_TRUE(p[2].starts_with(R"({"id":"b",)"));
  (void)block->Close();
}

TEST(ProgramStatusTest, ChildExitRemovesWhatIsInProgressFirst) {
  // The shell runs only its own builtins: a child such as sleep would be
  // the foreground for a while, and a foreground check that saw it, late on
  // a loaded machine, could take the report away first, as "foreground".
  // The count before the report gives the emitter time to attach.
  auto block = NewTestBlock({"/bin/sh", "-c",
                             "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; "
                             "printf '\\033]7501;state=working;id=job\\033\\\\\\033]7501;state=done;id=ok\\033\\\\'; "
                             "i=0; while [ $i -lt 50000 ]; do i=$((i+1)); done"});
  ASSERT_TRUE(block);
  Collector got;
  block->SetEmitter(got.ch());
  ASSERT_TRUE(got.WaitName("child_exited"));
  // Reports that race the emitter may come again in its replay, in either
  // order with the removal; the removal itself comes before the exit.
  std::vector<std::string> names;
  for (const auto& n : got.Names())
    if (n.starts_with("program_status") || n == "child_exited") names.push_back(n);
  auto removed = std::find(names.begin(), names.end(), "program_status_removed");
  auto exited = std::find(names.begin(), names.end(), "child_exited");
  ASSERT_NE(exited, names.end());
  EXPECT_LT(removed, exited);
  EXPECT_EQ(std::count(names.begin(), names.end(), "program_status_removed"), 1);
  EXPECT_EQ(got.Payloads("program_status_removed").at(0), R"({"ids":["job"],"reason":"child_exited"})");
  (void)block->Close();
}

}  // namespace
}  // namespace blocks::terminal
