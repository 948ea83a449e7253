/*
 * Runs the owner check, the wrapper chain and the launch line readers on an in-memory process
 * table, so no real process is needed. A test links processes through their parent pids up to the
 * terminal's child 100, then calls checkOwner for 103; the second group copies its result into a
 * Record and passes that to wrappersOf and ownerGone. Pid reuse is played by changing the start
 * identity between two reads. Errors are compared by message, so rewording one of the sentinels
 * means changing the expected texts here.
 */
#include <gtest/gtest.h>

#include "blocks/terminal/internal/resumestore/fixture_test.h"

namespace blocks::terminal::internal::resumestore {
namespace {

using testing::FakeFacts;
using testing::FakeProc;
using testing::FakeTerminal;
using testing::Proc;

// The terminal's child 100 is bash; the owner is always 103.
struct World {
  FakeFacts facts;
  FakeTerminal terminal;
  // Uses the fake terminal's default child pid, so ancestor walks have a root whose start can be
  // read. A case may put another process over it.
  World() { facts.Put(100, Proc(1, "/bin/bash", {"-bash"}, "100")); }
};

TEST(Owners, CheckOwner) {
  // The last three fields are compared only when err is empty, so failing cases leave them out.
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    std::string err;  // empty: passes
    std::vector<int> ancestors;
    bool wrapped = false;
    std::string wrapper;
  };
  // Builds a setup that places the given wrappers between the owner and the shell, with pids from
  // 110 upwards. An empty chain puts the owner directly under the shell.
  auto under = [](std::vector<FakeProc> chain) {
    // chain[0] is the owner's parent; the last one's parent is the shell.
    return [chain](World& w) {
      int pid = 110;
      for (size_t i = 0; i < chain.size(); ++i) {
        FakeProc p = chain[i];
        // Overwrites the parent given to Proc, which is why the cases pass 0. For two wrappers the
        // links are 103 to 110, 110 to 111 and 111 to 100, so the expected ancestors are {110,
        // 111, 100}.
        p.parent = i + 1 < chain.size() ? pid + 1 : 100;
        w.facts.Put(pid, p);
        ++pid;
      }
      w.facts.Put(103, Proc(chain.empty() ? 100 : 110, "/usr/bin/tool", {"tool"}));
    };
  };
  // The base setup must run first, because Edit needs the pid to be in the table.
  auto edit = [](std::function<void(World&)> base, std::function<void(World&)> more) {
    return [base, more](World& w) {
      base(w);
      more(w);
    };
  };
  // Many cases below capture this by reference, so it has to live as long as the table of cases.
  auto plain = under({});
  const std::vector<Case> cases = {
      {"a child of the shell", plain, "", {100}},
      {"the terminal's child itself", [](World& w) { w.terminal.child = 103; w.facts.Put(103, Proc(1, "/usr/bin/tool", {"tool"})); }, "", {}},
      {"under a runner", under({Proc(0, "/usr/bin/env", {"env", "tool"})}), "", {110, 100}, true, "env"},
      {"under shells only", under({Proc(0, "/bin/sh", {"sh"}), Proc(0, "/usr/bin/zsh", {"zsh"})}), "", {110, 111, 100}},
      {"under busybox sh", under({Proc(0, "/bin/busybox", {"sh", "-c", "tool"})}), "", {110, 100}},
      {"under a busybox applet that is no shell", under({Proc(0, "/bin/busybox", {"busybox", "timeout", "9", "tool"})}),
       "", {110, 100}, true, "timeout"},
      {"a wrapper whose executable cannot be read",
       edit(under({Proc(0, "/usr/bin/env", {"env"})}), [](World& w) { w.facts.Edit(110, [](FakeProc& p) { p.exeErr = base::New("denied"); }); }),
       "", {110, 100}, true, ""},
      {"a child that is no shell wraps everything below it",
       [](World& w) {
         // A shell child is skipped in the search for a wrapper. With the flag off, 100 is looked
         // at like any other ancestor and its name becomes the wrapper.
         w.terminal.shell = false;
         w.facts.Put(100, Proc(1, "/usr/bin/tmux", {"tmux"}, "100"));
         w.facts.Put(103, Proc(100, "/usr/bin/tool", {"tool"}));
       },
       "", {100}, true, "tmux"},
      {"no child", [&](World& w) { plain(w); w.terminal.child = 0; }, "terminal has no child"},
      {"no console", [&](World& w) { plain(w); w.terminal.console = nullptr; }, "terminal's job is unknown"},
      {"a console without a job", [&](World& w) { plain(w); w.facts.SetJobError(base::ErrUnsupported); }, "terminal's job is unknown"},
      {"the job query fails", [&](World& w) { plain(w); w.facts.SetJobError(base::New("boom")); }, "process runs on another terminal"},
      {"gone", [](World&) {}, "process is not running"},
      {"opening refused", [&](World& w) { plain(w); w.facts.Edit(103, [](FakeProc& p) { p.denied = true; }); }, "process runs as another user"},
      {"all three uids another user's", [&](World& w) { plain(w); w.facts.Edit(103, [](FakeProc& p) { p.uids = {65534, 65534, 65534}; }); }, "process runs as another user"},
      {"a set-uid program", [&](World& w) { plain(w); w.facts.Edit(103, [](FakeProc& p) { p.uids.Effective = 0; p.uids.Saved = 0; }); }, "process runs as another user"},
      {"only the real uid differs", [&](World& w) { plain(w); w.facts.Edit(103, [](FakeProc& p) { p.uids.Real = 0; }); }, "process runs as another user"},
      {"only the saved uid differs", [&](World& w) { plain(w); w.facts.Edit(103, [](FakeProc& p) { p.uids.Saved = 0; }); }, "process runs as another user"},
      {"the server's uid unreadable", [&](World& w) { plain(w); w.facts.SetServer(base::Unexpected(base::New("no uid"))); }, "process runs as another user"},
      {"outside the job", [&](World& w) { plain(w); w.facts.Edit(103, [](FakeProc& p) { p.inJob = false; }); }, "process runs on another terminal"},
      {"outside the job with a broken ancestry too",
       [](World& w) { FakeProc p = Proc(1, "/usr/bin/tool", {"tool"}); p.inJob = false; w.facts.Put(103, p); },
       "process runs on another terminal"},
      {"not below the child", [](World& w) { w.facts.Put(103, Proc(1, "/usr/bin/tool", {"tool"})); }, "process does not descend from the terminal's child"},
      {"an unreadable parent", [](World& w) { w.facts.Put(103, Proc(555, "/usr/bin/tool", {"tool"})); }, "process does not descend from the terminal's child"},
      {"an ancestor no longer running",
       edit(under({Proc(0, "/bin/sh", {"sh"})}), [](World& w) { w.facts.Edit(110, [](FakeProc& p) { p.denied = true; }); }),
       "process does not descend from the terminal's child"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps one setup's edits from reaching the next.
    World w;
    c.setup(w);
    auto got = checkOwner(w.terminal, w.facts, 103);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // The default start of a fake process; no passing case changes it for 103.
    EXPECT_EQ(got->startID, "5000");
    EXPECT_EQ(got->ancestors, c.ancestors);
    EXPECT_EQ(got->wrapped, c.wrapped);
    EXPECT_EQ(got->wrapper, c.wrapper);
  }
}

// A fact reader whose process changes between two reads of its start.
class Reused final : public Facts {
 public:
  explicit Reused(FakeFacts& f) : f_(f) {}
  base::Result<std::string> Start(int pid) override {
    auto s = f_.Start(pid);
    // The first read of 103 gives the real start and later ones "other". Reads of its ancestors
    // are not counted, because the pid is tested before the counter moves, so checking that they
    // still run doesn't use up the first answer.
    if (pid == 103 && calls_++ > 0) return std::string("other");
    return s;
  }
  base::Result<::internal::procinfo::UserIDs> UserIDs(int pid) override { return f_.UserIDs(pid); }
  base::Result<uint32_t> ServerUID() override { return f_.ServerUID(); }
  std::vector<int> Ancestors(int pid, int root) override { return f_.Ancestors(pid, root); }
  base::Result<std::string> Exe(int pid) override { return f_.Exe(pid); }
  base::Result<std::vector<std::string>> Args(int pid) override { return f_.Args(pid); }
  base::Result<std::map<std::string, std::string>> Env(int pid, const std::vector<std::string>& n) override {
    return f_.Env(pid, n);
  }
  base::Result<::internal::procinfo::Reader::ArgsEnv> ArgsAndEnv(int pid, const std::vector<std::string>& n) override {
    return f_.ArgsAndEnv(pid, n);
  }
  base::Result<std::string> Cwd(int pid) override { return f_.Cwd(pid); }
  base::Result<bool> InJob(::internal::pty::Primary& c, int pid, std::span<const int> a) override {
    return f_.InJob(c, pid, a);
  }

 private:
  FakeFacts& f_;
  int calls_ = 0;
};

// Nothing else is wrong with this process, so the failure must come from the last step of
// checkOwner: it first read "5000" and now gets "other".
TEST(Owners, ATakenOverPidFailsTheCheck) {
  World w;
  w.facts.Put(103, Proc(100, "/usr/bin/tool", {"tool"}));
  Reused facts(w.facts);
  auto got = checkOwner(w.terminal, facts, 103);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "process is not running");
}

// The steps share one world and build on each other, so their order matters: once the parent and
// the start of 103 have been edited, the earlier expectations no longer hold.
TEST(Owners, GoneAndWrapperChains) {
  World w;
  w.facts.Put(110, Proc(100, "/usr/bin/env", {"env", "tool"}));
  w.facts.Put(103, Proc(110, "/opt/tool", {"tool"}));
  auto info = checkOwner(w.terminal, w.facts, 103);
  ASSERT_TRUE(info);
  Record r;
  r.Pid = 103;
  r.StartID = info->startID;
  r.Wrapped = info->wrapped;
  // wrappersOf walks these stored ancestors and gives a chain only while a new walk from 103 finds
  // the same ones.
  r.ancestors = info->ancestors;
  EXPECT_FALSE(ownerGone(w.facts, r));

  wrapperChain c = wrappersOf(w.terminal, w.facts, r);
  EXPECT_EQ(c.exe, "/opt/tool");
  ASSERT_EQ(c.chain.size(), 1u);  // the shell child is skipped
  EXPECT_EQ(c.chain[0].Exe, "/usr/bin/env");
  EXPECT_EQ(c.chain[0].Args, (std::vector<std::string>{"env", "tool"}));

  // A non-shell child counts in the chain.
  w.terminal.shell = false;
  // Now both 110 and 100 are listed: env and the bash that was skipped before.
  EXPECT_EQ(wrappersOf(w.terminal, w.facts, r).chain.size(), 2u);
  // Put back so that the empty chains below come from the change under test.
  w.terminal.shell = true;

  // Not wrapped, or the owner's parentage changed: no chain.
  Record plain = r;
  // The ancestors are still there; clearing the flag alone is enough to get no chain.
  plain.Wrapped = false;
  EXPECT_TRUE(wrappersOf(w.terminal, w.facts, plain).chain.empty());
  w.facts.Put(111, Proc(100, "/usr/bin/env", {"env"}));
  // The stored ancestors {110, 100} still run and can be read, but the new walk gives {111, 100}.
  // That difference alone empties the chain, even though the new parent is env as well.
  w.facts.Edit(103, [](FakeProc& p) { p.parent = 111; });
  EXPECT_TRUE(wrappersOf(w.terminal, w.facts, r).chain.empty());
  // The child itself has none.
  Record child;
  // Has no ancestors, so wrappersOf returns before it reads any process.
  child.Pid = 100;
  EXPECT_TRUE(wrappersOf(w.terminal, w.facts, child).chain.empty());

  // A reused pid is gone by its start identity.
  w.facts.Edit(103, [](FakeProc& p) { p.start = "6000"; });
  // The record holds "5000" and the process now reports "6000", so the owner counts as gone
  // although the pid is in use.
  EXPECT_TRUE(ownerGone(w.facts, r));
  w.facts.Remove(103);
  EXPECT_TRUE(ownerGone(w.facts, r));
}

TEST(Owners, LaunchLineReaders) {
  World w;
  w.facts.Put(103, Proc(100, "/usr/bin/tool", {"tool", "a"}));
  StartReader start = [&](int pid) { return w.facts.Start(pid); };
  ArgReader args = [&](int pid) { return w.facts.Args(pid); };
  ArgsEnvReader both = [&](int pid, const std::vector<std::string>& n) { return w.facts.ArgsAndEnv(pid, n); };
  EXPECT_EQ(*readLaunchLineWith(start, args, 103, "5000"), (std::vector<std::string>{"tool", "a"}));
  // The wrong identity fails the first comparison, before any arguments are read. Pid 104 on the
  // next line fails there too, having no start at all.
  EXPECT_EQ(readLaunchLineWith(start, args, 103, "1").error().message(), "process is not running");
  EXPECT_EQ(readLaunchLineWith(start, args, 104, "5000").error().message(), "process is not running");
  w.facts.Edit(103, [](FakeProc& p) { p.argsErr = base::New("procinfo: args of pid 103: too long"); });
  EXPECT_EQ(readLaunchLineWith(start, args, 103, "5000").error().message(), "procinfo: args of pid 103: too long");
  // The combined read fails on the arguments, and so does the fallback that reads them alone. The
  // line therefore carries err, not just envErr.
  launchLine l = readLaunchLineAndEnvWith(start, args, both, 103, "5000", {"A"});
  EXPECT_EQ(l.err.message(), "procinfo: args of pid 103: too long");
  EXPECT_TRUE(l.args.empty());
  w.facts.Edit(103, [](FakeProc& p) {
    p.argsErr = {};
    // B is set but not asked for, so it must not show up in the result.
    p.env = {{"B", "2"}, {"A", "1"}, {"C", "3"}};
  });
  l = readLaunchLineAndEnvWith(start, args, both, 103, "5000", {"C", "A"});
  EXPECT_FALSE(l.err);
  // Asked for as C, A and returned sorted by name.
  EXPECT_EQ(l.env, (std::vector<std::string>{"A=1", "C=3"}));
  // Changed while read: the second start check catches it.
  w.facts.onArgs = [&](int) { w.facts.Edit(103, [](FakeProc& p) { p.start = "9"; }); };
  // The first comparison sees "5000"; the hook then sets the start to "9" during the argument
  // read, and the second comparison fails.
  EXPECT_EQ(readLaunchLineWith(start, args, 103, "5000").error().message(), "process is not running");
  // The hook is still installed and will change the start again. Without this reset the next call
  // would fail at its first comparison and never reach the second.
  w.facts.Edit(103, [](FakeProc& p) { p.start = "5000"; });
  // With no names the arguments are read alone, and that path needs the closing check as well.
  // This reader reports failure in the line's err field, not through a Result.
  EXPECT_EQ(readLaunchLineAndEnvWith(start, args, both, 103, "5000", {}).err.message(), "process is not running");
}

}  // namespace
}  // namespace blocks::terminal::internal::resumestore
