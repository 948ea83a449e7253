/*
 * Drives the store through a harness with fake processes, a hand-moved clock, and captured changes
 * and log lines. Most tests put processes under shell pid 100, send reports or call Detect, then
 * compare the changes as text; TakeChanges and TakeLog are often called just to drop what the
 * setup produced. The groups cover reports and eviction, owners that exit, picking, names in logs,
 * launch lines with their verdicts, and detection. Elapsed time comes only from advancing the
 * clock, which also fires the store's timer, so the exit wait is tested to the exact moment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "blocks/terminal/internal/resumestore/fixture_test.h"

namespace blocks::terminal::internal::resumestore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Describe;
using testing::Harness;
using testing::Proc;

constexpr auto kSecond = std::chrono::seconds(1);

// The shell's children 101..: each runs the tool under the terminal's shell.
void putTools(Harness& h, int from, int to) {
  // The start ID is the pid as text, so every tool has its own and tests can predict it.
  for (int pid = from; pid <= to; ++pid) h.facts.Put(pid, Proc(100, "/usr/bin/tool", {"tool"}, std::to_string(pid)));
}

TEST(Store, ReportsSetReplaceAndLogOnce) {
  Harness h;
  putTools(h, 101, 101);
  EXPECT_EQ(h.Report(101, {"tool", "-v"}), std::make_pair(101, true));
  auto changes = h.TakeChanges();
  ASSERT_EQ(Describe(changes), std::vector<std::string>{"report set=101 removed=[]"});
  const Record& r = *changes[0].Set;
  EXPECT_EQ(r.Args, (std::vector<std::string>{"tool", "-v"}));
  EXPECT_EQ(r.StartID, "101");
  // The report carried no directory, so this one comes from the process and DirReported stays
  // false.
  EXPECT_EQ(r.Dir, "/home/u");
  EXPECT_FALSE(r.DirReported);
  EXPECT_FALSE(r.Detected);
  EXPECT_FALSE(r.Wrapped);
  EXPECT_EQ(r.ancestors, std::vector<int>{100});
  // Report times hold whole seconds, so the harness time is cut to seconds before comparing.
  EXPECT_EQ(r.Time, base::Unix(h.Now().Unix(), 0));
  EXPECT_EQ(r.seq, 1u);
  EXPECT_THAT(h.TakeLog(), ElementsAre("INFO program resume record set program=tool pid=101"));

  // Replaced in place with a new seq; the program is logged once per store.
  EXPECT_TRUE(h.Report(101, {"tool"}, 0, "/work").second);
  changes = h.TakeChanges();
  ASSERT_EQ(Describe(changes), std::vector<std::string>{"report set=101 removed=[]"});
  EXPECT_EQ(changes[0].Set->seq, 2u);
  EXPECT_EQ(changes[0].Set->Dir, "/work");
  EXPECT_TRUE(changes[0].Set->DirReported);
  EXPECT_THAT(h.TakeLog(), IsEmpty());
  EXPECT_EQ(h.store->Len(), 1u);
}

// The steps build on each other, and the number given to Payload is the report's age in seconds
// against a clock that stands still here. A smaller number is therefore a newer report.
TEST(Store, OrderClearRejectAndRefusal) {
  Harness h;
  putTools(h, 101, 102);
  ASSERT_TRUE(h.Report(101, {"tool"}, 5).second);
  h.TakeChanges();
  h.TakeLog();
  struct Step {
    std::string name;
    std::string payload;
    std::vector<std::string> changes;
    std::vector<std::string> log;
  };
  // The last time held for 101 starts at age 5. The malformed report at age 4 removes the record
  // and moves that time forward, so the next one, at age 5, is too old. The final step, at age 3,
  // puts a record back for the clear that follows the loop.
  const std::vector<Step> steps = {
      {"same time again is applied", h.Payload(101, {"tool", "-v"}, 5), {"report set=101 removed=[]"}, {}},
      {"one second older is dropped in silence", h.Payload(101, {"tool"}, 6), {}, {}},
      {"not authentic", h.Payload(101, {"tool"}, 0, "", false, "BBBBBBBBBBBBBBBBBBBBBB"), {}, {}},
      {"outside the window", h.Payload(101, {"tool"}, 61), {}, {}},
      {"a clear of a pid without a record", h.Payload(102, {}, 0, "", true), {}, {}},
      {"authentic but malformed", h.Payload(101, {"tool"}, 4, "relative/dir"),
       {"reject removed=[101]"}, {"DEBUG program resume report rejected pid=101"}},
      {"the rejected report's time still orders", h.Payload(101, {"tool"}, 5), {}, {}},
      {"a clear needs no owner check", h.Payload(101, {"tool"}, 3), {"report set=101 removed=[]"}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    h.store->Apply(s.payload, h.Now());
    EXPECT_EQ(Describe(h.TakeChanges()), s.changes);
    EXPECT_EQ(h.TakeLog(), s.log);
  }
  // 101 would now fail the owner check, which shows that the clear is applied without one.
  h.facts.Edit(101, [](testing::FakeProc& p) { p.inJob = false; });
  h.store->Apply(h.Payload(101, {}, 0, "", true), h.Now());
  EXPECT_EQ(Describe(h.TakeChanges()), std::vector<std::string>{"clear removed=[101]"});

  // A refused owner removes the pid's record and says why at debug level.
  ASSERT_TRUE(h.Report(102, {"tool"}).second);
  h.TakeChanges();
  h.TakeLog();
  h.facts.Edit(102, [](testing::FakeProc& p) { p.inJob = false; });
  // The same edit that did not stop a clear does stop a report: Apply returns false and drops the
  // record that 102 had.
  EXPECT_FALSE(h.Report(102, {"tool"}).second);
  EXPECT_EQ(Describe(h.TakeChanges()), std::vector<std::string>{"reject removed=[102]"});
  EXPECT_THAT(h.TakeLog(),
              ElementsAre("DEBUG program resume report refused pid=102 reason=\"process runs on another terminal\""));
}

// Eight records fill the table and a ninth pid forces one out. The two rounds differ only in
// whether one of the eight is already marked gone.
TEST(Store, EvictionPrefersGoneThenOldestSet) {
  for (bool withGone : {false, true}) {
    SCOPED_TRACE(withGone ? "a gone record" : "none gone");
    Harness h;
    putTools(h, 101, 109);
    // 101 was set first but carries the latest report time.
    ASSERT_TRUE(h.Report(101, {"tool"}, 0).second);
    // These are ten seconds older by report time than 101 but were set after it. Choosing by
    // report time would evict one of them, while choosing by seq evicts 101.
    for (int pid = 102; pid <= 108; ++pid) ASSERT_TRUE(h.Report(pid, {"tool"}, 10).second);
    if (withGone) {
      h.facts.Remove(105);
      // This pass stamps 105 as gone. The clock has not moved, so it is still in the table when
      // 109 arrives.
      h.store->CheckOwners();
    }
    h.TakeChanges();
    ASSERT_TRUE(h.Report(109, {"tool"}, 10).second);
    EXPECT_EQ(Describe(h.TakeChanges()),
              std::vector<std::string>{withGone ? "report set=109 removed=[105]" : "report set=109 removed=[101]"});
    // The ninth report evicted exactly one record, so the table is back at its limit.
    EXPECT_EQ(h.store->Len(), 8u);
    // A pid already present replaces its own record: nothing is evicted.
    ASSERT_TRUE(h.Report(109, {"tool"}, 10).second);
    EXPECT_EQ(Describe(h.TakeChanges()), std::vector<std::string>{"report set=109 removed=[]"});
  }
}

TEST(Store, FloodOfReportsStaysBounded) {
  Harness h;
  // Reports from pids that own nothing: refused, but their times are held.
  for (int pid = 1000; pid < 1200; ++pid) h.Report(pid, {"x"}, 30);
  EXPECT_EQ(StoreTestAccess::reportTimes(*h.store), kMaxReportTimes);
  EXPECT_EQ(h.store->Len(), 0u);
  // Times more than a minute old go first: the next new pid drops all of them.
  h.clock.Advance(40 * kSecond);
  for (int pid = 2000; pid < 2010; ++pid) h.Report(pid, {"x"}, 0);
  // The first new pid finds the table full and clears the stale entries. The other nine then fit
  // without another purge.
  EXPECT_EQ(StoreTestAccess::reportTimes(*h.store), 10u);
}

TEST(Store, OwnersGoAfterTheExitWait) {
  Harness h;
  putTools(h, 101, 103);
  for (int pid = 101; pid <= 103; ++pid) ASSERT_TRUE(h.Report(pid, {"tool"}).second);
  h.TakeChanges();
  // 103 exits; 102's pid is taken by a new process.
  h.facts.Remove(103);
  // The pid is alive, but its start ID no longer matches the record's "102", so the owner counts
  // as gone.
  h.facts.Edit(102, [](testing::FakeProc& p) { p.start = "9999"; });
  // Stamps 102 and 103 and arms the timer for the full two seconds; nothing is removed yet, hence
  // no change.
  h.store->CheckOwners();
  EXPECT_THAT(h.TakeChanges(), IsEmpty());
  h.clock.Advance(1500 * std::chrono::milliseconds(1));
  // Len runs no owner pass, so this shows that the timer has not removed anything after 1.5
  // seconds.
  EXPECT_EQ(h.store->Len(), 3u);
  h.clock.Advance(500 * std::chrono::milliseconds(1));  // the timer's own pass
  // Both waits end in the same pass, which announces them in a single change.
  EXPECT_EQ(Describe(h.TakeChanges()), std::vector<std::string>{"exited removed=[102,103]"});
  EXPECT_TRUE(h.store->Has(101));

  // A pass that only sees a live foreground does nothing at all.
  h.facts.Remove(101);
  // 101 is the only record and is named as the foreground, so its owner is not checked. It gets no
  // stamp and no timer, and three more seconds change nothing.
  h.store->CheckBackgroundOwners(101);
  h.clock.Advance(3 * kSecond);
  EXPECT_TRUE(h.store->Has(101));
}

// Two different things keep an exited program's record: a host that says it is stopping, and a
// store that has been stopped. They are tested one after the other on the same record.
TEST(Store, StoppingHostAndStoppedStoreKeepRecords) {
  Harness h;
  putTools(h, 101, 101);
  ASSERT_TRUE(h.Report(101, {"tool"}).second);
  h.TakeChanges();
  h.stopping = true;
  h.facts.Remove(101);
  h.store->CheckOwners();
  // The timer fires after two seconds, finds the host stopping, keeps the record and is not armed
  // again.
  h.clock.Advance(5 * kSecond);
  EXPECT_TRUE(h.store->Has(101));
  h.stopping = false;
  h.store->Stop();
  h.clock.Advance(5 * kSecond);
  // The wait is long over and the host no longer claims to be stopping, so only stopped_ holds
  // this pass back.
  h.store->CheckOwners();
  EXPECT_TRUE(h.store->Has(101));
  // A stopped store still answers. The launch line is read for the first time here, after the
  // process has gone, so it carries an error instead of arguments.
  auto pick = h.store->Pick(0);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->Pid, 101);
  EXPECT_EQ(pick->launch->err.message(), "process is not running");
  // Nothing applies after Stop.
  putTools(h, 102, 102);
  EXPECT_FALSE(h.Report(102, {"tool"}).second);
  EXPECT_THAT(h.TakeChanges(), IsEmpty());
}

TEST(Store, PickPrefersTheForegroundAndTheOuterProgram) {
  Harness h;
  // 101 a tool in the background; 102 a tool under which 103 runs in the
  // foreground, whose child 104 runs the tool again.
  putTools(h, 101, 102);
  h.facts.Put(103, Proc(102, "/usr/bin/vim", {"vim"}));
  h.facts.Put(104, Proc(103, "/usr/bin/tool", {"tool"}));
  // 102 reports with an older time than 101, so picking by time alone would choose 101. The checks
  // below vary only the foreground.
  ASSERT_TRUE(h.Report(102, {"tool"}, 20).second);
  ASSERT_TRUE(h.Report(101, {"tool"}, 10).second);
  EXPECT_EQ(h.store->Pick(0)->Pid, 101);    // newest without a foreground
  // The chain from 103 up to the shell contains 102, which puts 102 on the foreground side.
  EXPECT_EQ(h.store->Pick(103)->Pid, 102);  // the foreground's ancestor beats a newer background one
  EXPECT_EQ(h.store->Pick(102)->Pid, 102);
  auto [list, picked] = h.store->List(103);
  EXPECT_EQ(picked, 102);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Pid, 101);  // newest first
  // List fills in verdicts as well as the order, so a caller needs no second call.
  EXPECT_TRUE(list[0].Verdict.Trusted);

  // 104 reports too: hidden by its live ancestor 102.
  ASSERT_TRUE(h.Report(104, {"tool"}, 0).second);
  // 104 is itself the foreground and has the newest report, yet hiding is tested before either of
  // these counts.
  EXPECT_EQ(h.store->Pick(104)->Pid, 102);
  // Once 102 is gone, 104 stands for itself.
  h.facts.Remove(102);
  // The pass only stamps 102; its record remains, as the count of three below shows. The stamp
  // alone is enough to end the hiding.
  h.store->CheckOwners();
  EXPECT_EQ(h.store->Pick(104)->Pid, 104);
  EXPECT_EQ(h.store->Records().size(), 3u);
}

TEST(Store, Names) {
  struct Case {
    std::string path, want;
  };
  // The limit is 64 bytes. Here 62 letters and a two-byte character fill it exactly, so the
  // character survives.
  const std::string longName = std::string(62, 'a') + "\xc3\xa9" + "bbbbbb";  // é at bytes 63-64
  // Here the character would take bytes 64 and 65, so it is dropped whole and 63 letters are left.
  const std::string longName2 = std::string(63, 'a') + "\xc3\xa9" + "bbbbb";  // é across byte 64
  const std::vector<Case> cases = {
      {"/usr/bin/tool", "tool"},
      {"tool", "tool"},
      {"/opt/a\nb", "a\\nb"},
      {"/x/" + longName, std::string(62, 'a') + "\xc3\xa9"},
      {"/x/" + longName2, std::string(63, 'a')},
      {"/x/quo\"te\\", "quo\\\"te\\\\"},
      {"/x/bad\xff", "bad\\xff"},
  };
  // Expected values are the escaped form: a newline, a quote, a backslash and an invalid byte each
  // appear as visible text.
  for (const Case& c : cases) EXPECT_EQ(LogName(c.path), c.want) << c.path;
  EXPECT_EQ(String(Reason::Report), "report");
  EXPECT_EQ(String(Reason::RulesChanged), "rules_changed");
  EXPECT_EQ(String(static_cast<Reason>(9)), "Reason(9)");
  // A logged flag loses its value and any bundled letters: "--model=opus" becomes "--model" and
  // "-ab=c" becomes "-a". What the user typed after the flag stays out of the log.
  const std::vector<std::pair<std::string, std::string>> flags = {
      {"-abc", "-a"}, {"--model=opus", "--model"}, {"-v", "-v"}, {"-x=1", "-x"}, {"--", "--"}, {"-ab=c", "-a"}};
  for (const auto& [in, want] : flags) EXPECT_EQ(flagForLog(in), want) << in;
}

// The key table is separate from the records: 33 programs pass through a store that holds eight
// records, and evicting one does not let it be logged again.
TEST(Store, AtMostThirtyTwoProgramsLogged) {
  Harness h;
  for (int i = 0; i < 33; ++i) {
    const int pid = 200 + i;
    const std::string name = "prog" + std::to_string(i);
    h.facts.Put(pid, Proc(100, "/usr/bin/" + name, {name}));
    ASSERT_TRUE(h.Report(pid, {name}).second);
  }
  auto log = h.TakeLog();
  EXPECT_EQ(log.size(), kMaxLogKeys);
  // Numbering starts at 0, so the 32nd and last line belongs to prog31; prog32 is stored without a
  // line.
  EXPECT_EQ(log.back(), "INFO program resume record set program=prog31 pid=231");

  // Set and detected lines share the table: one program, one line of each.
  Harness both;
  both.facts.Put(110, Proc(100, "/usr/bin/srv", {"srv", "serve"}));
  both.store->Detect(110, both.Now());
  // The detected line used the key with the suffix, so the first report of the same program still
  // logs its own line.
  ASSERT_TRUE(both.Report(110, {"srv", "serve"}).second);
  both.facts.Put(111, Proc(100, "/usr/bin/srv", {"srv", "serve"}, "6000"));
  // A second process of the same program logs nothing, since keys hold the name and not the pid.
  ASSERT_TRUE(both.Report(111, {"srv"}).second);
  both.store->Detect(111, both.Now());  // it has reported: never detected
  EXPECT_THAT(both.TakeLog(), ElementsAre("INFO program resume record detected program=srv pid=110 trusted=true",
                                          "INFO program resume record set program=srv pid=110"));
}

// Launch lines and verdicts.

TEST(LaunchLines, ReadOncePerSetAndJudgedEachTime) {
  Harness h;
  // The process runs vim but reports itself as tool, so the test can tell which of the two was
  // judged.
  h.facts.Put(101, Proc(100, "/usr/bin/vim", {"vim"}, "101"));
  ASSERT_TRUE(h.Report(101, {"tool", "-v"}).second);
  const int before = h.facts.argReads();
  auto first = h.store->Records();
  auto second = h.store->Records();
  // Two calls cost one read: the first stores the line with the record and the second reuses it.
  EXPECT_EQ(h.facts.argReads(), before + 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].Verdict.Trusted);  // judged on what really runs, not on the report
  // Both copies share the same launch object, not just equal contents.
  EXPECT_EQ(first[0].launch, second[0].launch);
  // The start ID stays "101", so the process is the same one with a different command line.
  h.facts.Edit(101, [](testing::FakeProc& p) { p = Proc(100, "/usr/bin/tool", {"tool", "-v"}, "101"); });
  // A new report: a new seq, so the line is read again.
  ASSERT_TRUE(h.Report(101, {"tool", "-v"}).second);
  auto third = h.store->Records();
  EXPECT_EQ(h.facts.argReads(), before + 2);
  EXPECT_TRUE(third[0].Verdict.Trusted);
  EXPECT_EQ(third[0].Verdict.Command, (std::vector<std::string>{"tool", "-v"}));
  // Judging a returned copy again gives the verdict it already carries as long as the rules stay
  // the same.
  EXPECT_EQ(h.store->Verdict(third[0]), third[0].Verdict);
  // Rules change: the cached line, a fresh verdict.
  h.SetRules(nullptr);
  EXPECT_FALSE(h.store->Records()[0].Verdict.Trusted);
  EXPECT_EQ(h.facts.argReads(), before + 2);
  EXPECT_EQ(h.store->Verdict(Record{}), rr::Verdict{});
}

// Each case sets up a process tree, reports once and looks at the launch line that Records
// returns. An error in the arguments (err) empties them, while an error in the environment
// (envErr) leaves them usable.
TEST(LaunchLines, TokenScreeningAndReadFailures) {
  const std::string& tok = testing::kToken;
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;  // the owner is 103; 102 its parent under the shell
    std::vector<std::string> report;
    std::string err, envErr;
    std::vector<std::string> env;
    bool wrappers = false;
  };
  auto owner = [](std::vector<std::string> args) {
    return [args](Harness& h) { h.facts.Put(103, Proc(100, "/usr/bin/codex", args)); };
  };
  const std::vector<Case> cases = {
      {"a plain line", owner({"codex", "resume"}), {"codex", "resume"}, "", "", {}},
      {"the token in the arguments", owner({"codex", "--key=" + tok}), {"codex"},
       "the command line holds the terminal's token", "", {}},
      {"a kept variable holding the token",
       [&](Harness& h) {
         auto p = Proc(100, "/usr/bin/codex", {"codex"});
         // CODEX_HOME is a variable the store keeps, so the token in it is an environment error;
         // the arguments still come through.
         p.env = {{"CODEX_HOME", "/h/" + tok}, {"OTHER", "x"}};
         h.facts.Put(103, p);
       },
       {"codex"}, "", "a kept variable holds the terminal's token", {}},
      {"a kept variable", [&](Harness& h) {
         auto p = Proc(100, "/usr/bin/codex", {"codex"});
         // Now the token sits in a variable that is not kept. It is neither reported as an error
         // nor returned in env.
         p.env = {{"CODEX_HOME", "/h/c"}, {"OTHER", tok}};
         h.facts.Put(103, p);
       },
       {"codex"}, "", "", {"CODEX_HOME=/h/c"}},
      {"the environment unreadable", [&](Harness& h) {
         auto p = Proc(100, "/usr/bin/codex", {"codex"});
         // A failed environment read passes its message on in envErr and does not spoil the
         // arguments.
         p.envErr = base::New("procinfo: environment of pid 103: denied");
         h.facts.Put(103, p);
       },
       {"codex"}, "", "procinfo: environment of pid 103: denied", {}},
      {"a wrapper that is no shell holding the token", [&](Harness& h) {
         // The tree is shell 100, then env 102, sh 104 and codex 103. The token in env's own
         // arguments fails the whole line, although codex's arguments do not hold it.
         h.facts.Put(102, Proc(100, "/usr/bin/env", {"env", "OSC7577_TOKEN=" + tok, "sh"}));
         h.facts.Put(104, Proc(102, "/bin/sh", {"sh", "-c", tok}));
         h.facts.Put(103, Proc(104, "/usr/bin/codex", {"codex"}));
       },
       {"codex"}, "the command line holds the terminal's token", "", {}},
      {"a shell's arguments may hold it", [&](Harness& h) {
         h.facts.Put(102, Proc(100, "/usr/bin/env", {"env", "sh"}));
         // The same tree with the token only in the arguments of sh. That is accepted, and the
         // line comes with its wrappers.
         h.facts.Put(104, Proc(102, "/bin/sh", {"sh", "-c", tok}));
         h.facts.Put(103, Proc(104, "/usr/bin/codex", {"codex"}));
       },
       {"codex"}, "", "", {}, true},
      {"the pid reused before the first hand-out", [&](Harness& h) {
         // The start ID is changed only after the report, in the loop below, so that the record
         // holds the old one.
         h.facts.Put(103, Proc(100, "/usr/bin/codex", {"codex"}));
       },
       {"codex"}, "process is not running", "", {}},
      {"the process exits while read", [&](Harness& h) {
         h.facts.Put(103, Proc(100, "/usr/bin/codex", {"codex"}));
         // The start ID changes during the argument read. A check made only before reading would
         // miss this and return the line of another process.
         h.facts.onArgs = [&h](int pid) {
           if (pid == 103) h.facts.Edit(103, [](testing::FakeProc& p) { p.start = "7"; });
         };
       },
       {"codex"}, "process is not running", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    ASSERT_TRUE(h.Report(103, c.report).second);
    // This has to come after the report; made in setup, the report would simply record the new
    // start ID.
    if (c.name == "the pid reused before the first hand-out") h.facts.Edit(103, [](auto& p) { p.start = "6"; });
    auto list = h.store->Records();
    ASSERT_EQ(list.size(), 1u);
    const launchLine& l = *list[0].launch;
    EXPECT_EQ(l.err ? l.err.message() : "", c.err);
    EXPECT_EQ(l.envErr ? l.envErr.message() : "", c.envErr);
    EXPECT_EQ(l.env, c.env);
    if (!c.err.empty()) {
      EXPECT_THAT(l.args, IsEmpty());
      EXPECT_FALSE(list[0].Verdict.Trusted);
    } else {
      EXPECT_THAT(l.args, ::testing::Not(IsEmpty()));
    }
    // Wrappers are expected only in the case with env and sh above the program; the failed lines
    // carry none.
    EXPECT_EQ(!l.wrappers.empty(), c.wrappers);
  }
  EXPECT_FALSE(holdsToken(std::vector<std::string>{"anything"}, ""));
  // The token is found inside a longer argument, not only when it is the whole argument.
  EXPECT_TRUE(holdsToken(std::vector<std::string>{"a", "xx" + tok + "yy"}, tok));
}

// Records copies the record, reads its line without the lock, and may keep the line only if the
// record is still the one it copied.
TEST(LaunchLines, ALineForAReplacedRecordIsNotCached) {
  // The hook is built before the harness exists, so it reaches the harness through a pointer set
  // afterwards.
  Harness* hp = nullptr;
  bool again = false;
  Harness h(Harness::Options{.slots = [&](Slots& s) {
    auto read = s.readLaunchLineAndEnv;
    s.readLaunchLineAndEnv = [&, read](int pid, const std::string& start, const std::vector<std::string>& names) {
      // The program reports again while its old record's line is read.
      if (!again) {
        again = true;
        // This report takes mu_ in Apply, so it can succeed here only because the read runs with
        // the mutex free. It gives the record a new seq in the middle of the read.
        EXPECT_TRUE(hp->Report(pid, {"tool"}).second);
      }
      return read(pid, start, names);
    };
  }});
  hp = &h;
  putTools(h, 101, 101);
  ASSERT_TRUE(h.Report(101, {"tool"}, 1).second);
  auto list = h.store->Records();
  // The caller's copy still gets its line; only the stored record, by now a different set, goes
  // without.
  ASSERT_TRUE(list[0].launch);
  EXPECT_EQ(StoreTestAccess::launchOf(*h.store, 101), nullptr);
  // With no report in between this time, the line read here is kept.
  h.store->Records();
  EXPECT_NE(StoreTestAccess::launchOf(*h.store, 101), nullptr);
}

TEST(LaunchLines, UntrustedLoggedOncePerReason) {
  Harness h;
  // vim has no rule; tool with a flag no rule lists; then a rewritten line.
  h.facts.Put(101, Proc(100, "/usr/bin/vim", {"vim"}));
  h.facts.Put(102, Proc(100, "/usr/bin/tool", {"tool", "-qz=1"}));
  ASSERT_TRUE(h.Report(101, {"vim"}).second);
  ASSERT_TRUE(h.Report(102, {"tool", "-qz=1"}).second);
  h.TakeLog();
  h.store->Records();
  // The second call judges both records again and must add no lines to the log.
  h.store->Records();
  EXPECT_THAT(h.TakeLog(),
              ::testing::UnorderedElementsAre(
                  "INFO program resume record not trusted program=vim pid=101 reason=no_rule",
                  "INFO program resume record not trusted program=tool pid=102 reason=flag_not_listed rule=tool "
                  "flag=-q"));
  h.facts.Put(103, Proc(100, "/usr/bin/tool", {"tool", "", ""}));
  ASSERT_TRUE(h.Report(103, {"tool", "-v", "x"}).second);
  h.TakeLog();
  h.store->Records();
  auto log = h.TakeLog();
  // The earlier line about tool does not silence this one, because the cause is different. The two
  // older records stay quiet.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], ::testing::HasSubstr("launch=\"rewritten by the program\""));

  // At most 32 keys.
  Harness many;
  // Forty programs are prepared, more than the 32 keys allowed and far more than the eight records
  // the store holds.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "p" + std::to_string(i);
    many.facts.Put(300 + i, Proc(100, "/usr/bin/" + name, {name}));
    if (i < 8) { ASSERT_TRUE(many.Report(300 + i, {name}).second); }
  }
  for (int round = 0; round < 5; ++round) {
    // Each round fills the table with eight new pids, from 300 to 307, then 308 to 315 and so on,
    // which pushes out the previous round. Records then judges them before the next round starts.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(many.Report(300 + round * 8 + i, {"p" + std::to_string(round * 8 + i)}).second);
    many.store->Records();
  }
  int untrusted = 0;
  for (const auto& l : many.TakeLog()) untrusted += l.find("not trusted") != std::string::npos;
  // These reports use up the keys for set lines as well, so reaching 32 here shows that untrusted
  // lines have a limit of their own.
  EXPECT_EQ(untrusted, static_cast<int>(kMaxLogKeys));
}

// Detection.

void putServer(Harness& h, int pid, std::vector<std::string> args, int parent = 100, std::string start = "400") {
  // Pass another start ID when a test needs two servers, so that they count as separate processes.
  h.facts.Put(pid, Proc(parent, "/usr/bin/srv", std::move(args), std::move(start)));
}

TEST(Detection, TrustedUntrustedAndStable) {
  Harness h;
  putServer(h, 110, {"srv", "serve"});
  h.store->Detect(110, h.Now());
  auto changes = h.TakeChanges();
  ASSERT_EQ(Describe(changes), std::vector<std::string>{"detected set=110 removed=[]"});
  EXPECT_TRUE(changes[0].Set->Detected);
  EXPECT_EQ(changes[0].Set->Args, (std::vector<std::string>{"srv", "serve"}));
  EXPECT_THAT(h.TakeLog(), ElementsAre("INFO program resume record detected program=srv pid=110 trusted=true"));
  const uint64_t seq = StoreTestAccess::seqOf(*h.store, 110);
  // Longer than the two-second exit wait, so the record would be gone by now if staying in the
  // foreground did not protect it.
  h.clock.Advance(3 * kSecond);
  h.store->Detect(110, h.Now());
  EXPECT_THAT(h.TakeChanges(), IsEmpty());
  // An unchanged seq shows that the record was left alone, not replaced by an equal one. Replacing
  // it would force its launch line to be read again.
  EXPECT_EQ(StoreTestAccess::seqOf(*h.store, 110), seq);
  auto pick = h.store->Pick(110);
  ASSERT_TRUE(pick);
  EXPECT_TRUE(pick->Verdict.Trusted);
  // Time is still that of the first detection; neither the second Detect nor Pick refreshes it.
  EXPECT_EQ(pick->Time, changes[0].Set->Time);

  // Untrusted: listed with its name alone, never picked.
  putServer(h, 111, {"srv", "serve", "--evil"}, 100, "401");
  h.store->Detect(111, h.Now());
  changes = h.TakeChanges();
  ASSERT_EQ(Describe(changes), std::vector<std::string>{"detected set=111 removed=[]"});
  // The process has three arguments, but an untrusted record carries only the program name, so the
  // rest does not reach those who receive changes.
  EXPECT_EQ(changes[0].Set->Args, std::vector<std::string>{"srv"});
  auto [list, picked] = h.store->List(111);
  // 110 stopped being the foreground when 111 was detected, but its exit wait is still running, so
  // both are listed.
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(picked, 110);  // 110 left the foreground but is still the only pickable one
}

// A detected record lives only as long as its program is in the foreground or among the
// foreground's ancestors. Leaving starts the same wait as an exit, and returning in time cancels
// it.
TEST(Detection, LeavingAndComingBack) {
  Harness h;
  putServer(h, 110, {"srv", "serve"});
  h.facts.Put(120, Proc(110, "/usr/bin/less", {"less"}));
  h.facts.Put(130, Proc(100, "/usr/bin/vim", {"vim"}));
  h.store->Detect(110, h.Now());
  h.TakeChanges();
  // Its child in the foreground: still in the foreground's chain.
  h.store->Detect(120, h.Now());
  h.clock.Advance(5 * kSecond);
  EXPECT_TRUE(h.store->Has(110));
  // Moved away, back within the wait: kept.
  h.store->Detect(130, h.Now());
  h.clock.Advance(kSecond);
  // One of the two seconds has passed. If coming back did not cancel the wait, the five seconds
  // that follow would remove the record.
  h.store->Detect(110, h.Now());
  h.clock.Advance(5 * kSecond);
  EXPECT_TRUE(h.store->Has(110));
  EXPECT_THAT(h.TakeChanges(), IsEmpty());
  // Away for good: removed when the wait ends.
  h.store->Detect(130, h.Now());
  // Exactly the length of the wait: nothing left counts as over, so the record goes at this moment
  // and not on a later pass.
  h.clock.Advance(2 * kSecond);
  EXPECT_EQ(Describe(h.TakeChanges()), std::vector<std::string>{"exited removed=[110]"});
}

// A detected record depends on the rules and on the command line still matching, and either can
// end it while the program runs on.
TEST(Detection, RulesChangeAndLostRecognition) {
  Harness h;
  // 112 is detected before 110, yet the change below lists the pids in ascending order.
  putServer(h, 112, {"srv", "serve"}, 100, "402");
  putServer(h, 110, {"srv", "serve"});
  h.store->Detect(112, h.Now());
  h.store->Detect(110, h.Now());
  h.TakeChanges();
  EXPECT_TRUE(h.store->HasDetected());
  h.SetRules(::internal::programresume::resumerules::testing::Lines().Compile());
  // There is no foreground in this call; the new rules alone are enough to drop both records.
  h.store->Detect(0, h.Now());
  EXPECT_EQ(Describe(h.TakeChanges()), std::vector<std::string>{"rules_changed removed=[110,112]"});
  EXPECT_FALSE(h.store->HasDetected());

  // The foreground program stops matching a rule: its detected record goes.
  h.SetRules(testing::TestRules());
  h.store->Detect(110, h.Now());
  h.TakeChanges();
  // The start ID is unchanged, so this is the same process whose arguments no longer match.
  h.facts.Edit(110, [](testing::FakeProc& p) { p.args = {"srv", "other"}; });
  h.store->Detect(110, h.Now());
  // Removed at once, without the exit wait. The reason is still "detected", but the change has no
  // record set.
  EXPECT_EQ(Describe(h.TakeChanges()), std::vector<std::string>{"detected removed=[110]"});
}

// A report outranks detection for its pid, whether or not the report led to a record.
TEST(Detection, ReportsWin) {
  Harness h;
  putServer(h, 110, {"srv", "serve"});
  putServer(h, 111, {"srv", "serve"}, 100, "401");
  h.store->Detect(110, h.Now());
  h.TakeChanges();
  // A detected program that reports is replaced by its report.
  ASSERT_TRUE(h.Report(110, {"srv", "serve"}).second);
  EXPECT_EQ(Describe(h.TakeChanges()), std::vector<std::string>{"report set=110 removed=[]"});
  // 110 still runs a line the rules accept, but its record now comes from a report and must not be
  // turned back into a detected one.
  h.store->Detect(110, h.Now());
  EXPECT_THAT(h.TakeChanges(), IsEmpty());
  EXPECT_FALSE(h.store->HasDetected());
  // Even a rejected report keeps a pid from being detected.
  h.store->Apply(h.Payload(111, {"srv"}, 0, "relative/dir"), h.Now());
  h.store->Detect(111, h.Now());
  EXPECT_THAT(h.TakeChanges(), IsEmpty());
  EXPECT_FALSE(h.store->Has(111));
}

// Detect reads the command line without holding mu_, so the store can be stopped in between. It
// has to look at that state again before it stores the result.
TEST(Detection, StoppedDuringTheReadStoresNothing) {
  Harness* hp = nullptr;
  Harness h(Harness::Options{.slots = [&](Slots& s) {
    auto read = s.readLaunchLine;
    s.readLaunchLine = [&, read](int pid, const std::string& start) {
      // Stop takes mu_ itself, so this call would not return if the read ran under the mutex.
      hp->store->Stop();
      return read(pid, start);
    };
  }});
  hp = &h;
  putServer(h, 110, {"srv", "serve"});
  h.store->Detect(110, h.Now());
  EXPECT_THAT(h.TakeChanges(), IsEmpty());
  EXPECT_EQ(h.store->Len(), 0u);
}

TEST(Detection, TokenOrNoRulesMeansNothing) {
  {
    Harness h;
    // The rules accept this server by its first two arguments, as other tests show; the token in
    // the third prevents even a record with the bare name.
    putServer(h, 110, {"srv", "serve", testing::kToken});
    h.store->Detect(110, h.Now());
    EXPECT_EQ(h.store->Len(), 0u);
  }
  {
    // A store without rules detects nothing, since a rule is what makes a program recognisable.
    Harness h(Harness::Options{.noRules = true});
    putServer(h, 110, {"srv", "serve"});
    h.store->Detect(110, h.Now());
    EXPECT_EQ(h.store->Len(), 0u);
    putTools(h, 101, 101);
    // Reports do not depend on rules: the record is stored, though it can never be judged trusted
    // here.
    ASSERT_TRUE(h.Report(101, {"tool"}).second);
    auto r = h.store->Records();
    EXPECT_EQ(r[0].launch, nullptr);  // no rules, no reading
    EXPECT_FALSE(r[0].Verdict.Trusted);
  }
}

}  // namespace
}  // namespace blocks::terminal::internal::resumestore
