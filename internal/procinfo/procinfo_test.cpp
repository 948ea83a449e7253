/*
 * Tests the /proc reader and the recognisers of recognise.h. FakeProc builds a small /proc tree in
 * a temporary directory, and the fixture tests point a Reader at it to pin down limits, error
 * texts and reused process IDs. The live tests ask the free functions about real processes, mostly
 * a sleep that StartSleep starts and Child ends on scope exit. The recogniser tests need no
 * process and run tables of names and command lines.
 */
#include "internal/procinfo/procinfo.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "internal/procinfo/recognise.h"

namespace internal::procinfo {
namespace {

// A fixture /proc tree in a temporary directory.
class FakeProc {
 public:
  // mkdtemp writes the final name over the Xs in place, so the template has to be a writable array
  // and not a literal. The btime line is the boot time in seconds that start times in the tree
  // count from.
  FakeProc() {
    char dir[] = "/tmp/fakeproc.XXXXXX";
    root_ = mkdtemp(dir);
    std::ofstream(root_ + "/stat") << "cpu 1 2 3\nbtime 1700000000\nprocesses 5\n";
  }
  ~FakeProc() { std::system(("rm -rf " + root_).c_str()); }

  // A uid of -1 stands for the caller's effective uid, so by default a fixture process counts as
  // the caller's own and its arguments and environment may be read.
  void Add(int pid, std::string_view comm, char state, int ppid, uint64_t start, int uid = -1) {
    const std::string d = root_ + "/" + std::to_string(pid);
    mkdir(d.c_str(), 0755);
    // Fields are found by position: the zeros are padding that puts start in field 22, where Linux
    // keeps the start time in clock ticks after boot.
    std::ofstream(d + "/stat") << fmt::format("{} ({}) {} {} {} {} 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 {} 0 0\n", pid, comm,
                                              state, ppid, pid, pid, start);
    std::ofstream(d + "/status") << fmt::format("Name:\t{}\nUid:\t{}\t{}\t{}\t{}\n", comm, uid < 0 ? geteuid() : uid,
                                                uid < 0 ? geteuid() : uid, 0, 0);
  }
  void Write(int pid, std::string_view leaf, std::string_view data) {
    std::ofstream(root_ + "/" + std::to_string(pid) + "/" + std::string(leaf)) << data;
  }
  void Link(int pid, std::string_view leaf, std::string_view target) {
    symlink(std::string(target).c_str(), (root_ + "/" + std::to_string(pid) + "/" + std::string(leaf)).c_str());
  }
  // Reader holds an atomic and can't be copied or moved, so the result is built directly in the
  // caller's variable. Each call starts with an empty boot-time cache.
  Reader reader() const { return Reader(root_); }

 private:
  std::string root_;
};

TEST(ParseStatTest, NameWithParenthesesAndSpaces) {
  // The name runs from the first "(" to the last ")", which leaves "a) b (c)"; stopping at the
  // first ")" would give "a" and shift the later fields.
  auto st = ParseStat("42 (a) b (c)) S 7 42 40 34816 42 0 0 0 0 0 0 0 0 0 20 0 1 0 123456 0 0\n");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->comm, "a) b (c)");
  EXPECT_EQ(st->ppid, 7);
  EXPECT_EQ(st->session, 40);
  EXPECT_EQ(st->tty_nr, 34816);
  EXPECT_EQ(st->starttime, 123456u);
  for (std::string_view bad : {"", "42 (x", "42 (x) S 1 2", "x (y) S 1 2 3 4 5 0 0 0 0 0 0 0 0 0 20 0 1 0 9 0"}) {
    EXPECT_FALSE(ParseStat(bad)) << bad;
  }
}

TEST(ProcinfoFixtureTest, ArgumentLimit) {
  FakeProc p;
  p.Add(10, "big", 'S', 1, 100);
  p.Add(11, "fits", 'S', 1, 100);
  p.Add(12, "none", 'S', 1, 100);
  p.Write(10, "cmdline", std::string(kMaxArgsBytes + 1, 'a'));
  // 262142 letters, a NUL and "b" make exactly 262144 bytes, the largest command line accepted;
  // process 10 is one byte over. The last argument has no closing NUL and still counts.
  p.Write(11, "cmdline", std::string(kMaxArgsBytes - 2, 'a') + std::string("\0b", 2));
  p.Write(12, "cmdline", "");
  const Reader r = p.reader();
  auto big = r.Args(10);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrArgsTooLong));
  EXPECT_EQ(big.error().message(), "procinfo: args of pid 10: procinfo: command line is longer than 262144 bytes");
  auto fits = r.Args(11);
  ASSERT_TRUE(fits) << fits.error().message();
  ASSERT_EQ(fits->size(), 2u);
  EXPECT_EQ((*fits)[1], "b");
  EXPECT_TRUE(base::Is(r.Args(12).error(), ErrNoArgs));
}

TEST(ProcinfoFixtureTest, EnvironmentFirstExactMatch) {
  FakeProc p;
  p.Add(10, "sh", 'S', 1, 100);
  // The length is given because a string made from the bare literal would end at the first NUL. 42
  // is the 41 written bytes plus the literal's own terminator.
  p.Write(10, "environ", std::string("PATH=x\0path=lower\0noequals\0PATH=y\0EMPTY=\0", 42));
  p.Add(11, "huge", 'S', 1, 100);
  p.Write(11, "environ", "A=" + std::string(kMaxEnvBytes, 'v'));
  const Reader r = p.reader();
  auto env = r.Env(10, {"PATH", "Missing", "EMPTY"});
  ASSERT_TRUE(env) << env.error().message();
  // The first PATH wins over the second, and "path" doesn't match because case counts. Missing
  // isn't set, so it has no entry, whereas EMPTY is set and keeps its empty value.
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"PATH", "x"}, {"EMPTY", ""}}));
  auto none = r.Env(10, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto huge = r.Env(11, {"A"});
  ASSERT_FALSE(huge);
  EXPECT_TRUE(base::Is(huge.error(), ErrEnvTooLong));
  EXPECT_EQ(huge.error().message(),
            "procinfo: environment of pid 11: environment: procinfo: environment is longer than 1048576 bytes");
}

TEST(ProcinfoFixtureTest, GoneAndZombieProcesses) {
  FakeProc p;
  p.Add(10, "zombie", 'Z', 1, 100);
  const Reader r = p.reader();
  struct Case {
    std::string name;
    base::Error err;
  } cases[] = {
      {"args of zombie", r.Args(10).error()},
      {"args of missing", r.Args(99).error()},
      {"stat of zombie", r.Stat(10).error()},
      {"stat of missing", r.Stat(99).error()},
      {"exe of missing", r.Exe(99).error()},
      {"start of zombie", r.StartID(10).error()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::ErrnoOf(c.err), ESRCH) << c.name << ": " << c.err.message();
    EXPECT_TRUE(c.err.message().ends_with("no such process")) << c.name << ": " << c.err.message();
  }
}

TEST(ProcinfoFixtureTest, ParentMustBeOlderThanChild) {
  FakeProc p;
  p.Add(10, "parent", 'S', 1, 100);
  p.Add(20, "child", 'S', 10, 200);
  p.Add(30, "reused", 'S', 1, 300);   // took the number of 40's exited parent
  p.Add(40, "orphan", 'S', 30, 250);  // started before the process now at 30
  p.Add(50, "gone", 'S', 77, 300);    // parent not in the table
  const Reader r = p.reader();
  // A parent is reported only if it is in the tree and started before the child: 10 (tick 100)
  // passes for 20 (tick 200), but 30 (tick 300) fails for 40 (tick 250). Process 10 names parent
  // 1, which the tree lacks, and so gets 0.
  struct Case {
    int pid, parent;
  } cases[] = {{20, 10}, {40, 0}, {50, 0}, {10, 0}};
  for (const auto& c : cases) {
    auto st = r.Stat(c.pid);
    ASSERT_TRUE(st) << c.pid << ": " << st.error().message();
    EXPECT_EQ(st->ParentPID, c.parent) << c.pid;
  }
}

TEST(ProcinfoFixtureTest, NameFromExeElseComm) {
  FakeProc p;
  p.Add(10, "comm-name", 'S', 1, 100);
  p.Add(11, "comm-name", 'S', 1, 100);
  p.Link(11, "exe", "/usr/bin/real-name");
  const Reader r = p.reader();
  EXPECT_EQ(r.Stat(10)->Name, "comm-name");
  EXPECT_EQ(r.Stat(11)->Name, "real-name");
}

TEST(ProcinfoFixtureTest, UserIDsReadsAllThree) {
  FakeProc p;
  p.Add(10, "x", 'S', 1, 100);
  p.Write(10, "status", "Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t65534\t0\nGid:\t0\t0\t0\t0\n");
  p.Add(11, "x", 'S', 1, 100);
  p.Write(11, "status", "Name:\tx\nUid:\t1000\n");
  p.Add(12, "x", 'S', 1, 100);
  p.Write(12, "status", "Name:\tx\n");
  const Reader r = p.reader();
  auto ids = r.UserIDsOf(10);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (UserIDs{1000, 0, 65534}));
  EXPECT_EQ(r.UserIDsOf(11).error().message(), "procinfo: uids of pid 11: malformed Uid in status");
  EXPECT_EQ(r.UserIDsOf(12).error().message(), "procinfo: uids of pid 12: no Uid in status");
  EXPECT_FALSE(r.UserIDsOf(13));  // no such process
  auto self = System().UserIDsOf(getpid());
  ASSERT_TRUE(self) << self.error().message();
  uid_t ru, eu, su;
  getresuid(&ru, &eu, &su);
  EXPECT_EQ(*self, (UserIDs{ru, eu, su}));
}

TEST(ProcinfoFixtureTest, StartIDCountsFromBootTime) {
  FakeProc p;
  const long tck = sysconf(_SC_CLK_TCK);
  // Three and a half seconds after boot: at 100 ticks a second this is 350 ticks, and the ID
  // becomes 17000000035000000. The half second shows that the fraction isn't lost to whole
  // seconds.
  p.Add(10, "x", 'S', 1, static_cast<uint64_t>(tck) * 3 + static_cast<uint64_t>(tck) / 2);
  auto id = p.reader().StartID(10);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, std::to_string(1700000003ULL * 10000000ULL + 5000000ULL));
}

TEST(ProcinfoFixtureTest, InvocationFindsTheScript) {
  FakeProc p;
  // -u takes no value, so the argument after it is the script, while -e makes node run inline
  // code. bash isn't among the interpreters, which leaves its script empty.
  struct Case {
    std::string exe, cmdline, argv0, script;
  } cases[] = {
      {"/usr/bin/python3.11", std::string("python3\0-u\0tool.py\0", 19), "python3", "tool.py"},
      {"/usr/bin/node", std::string("node\0-e\0code\0", 13), "node", ""},
      {"/usr/bin/bash", std::string("-bash\0script.sh\0", 16), "-bash", ""},
      // Cut at the read limit: the last, cut argument is dropped.
      {"/usr/bin/node", std::string("node\0", 5) + std::string(5000, 'x'), "node", ""},
  };
  // Each case needs a new process ID, because symlink doesn't replace a link that is already
  // there.
  int pid = 10;
  for (const auto& c : cases) {
    p.Add(pid, "x", 'S', 1, 100);
    p.Link(pid, "exe", c.exe);
    p.Write(pid, "cmdline", c.cmdline);
    auto inv = p.reader().ReadInvocation(pid);
    ASSERT_TRUE(inv) << c.exe << ": " << inv.error().message();
    EXPECT_EQ(inv->exe, c.exe);
    EXPECT_EQ(inv->argv0, c.argv0);
    EXPECT_EQ(inv->script, c.script) << c.exe;
    ++pid;
  }
}

// Live children.

struct Child {
  std::unique_ptr<base::Process> proc;
  ~Child() {
    if (proc) {
      (void)proc->Kill();
      // A killed child stays a zombie until it is waited for, so Wait has to follow Kill.
      proc->Wait();
    }
  }
};

// A failed start is noted with EXPECT_TRUE, since ASSERT_TRUE needs a function that returns void;
// callers therefore check proc for null before they use it.
Child StartSleep(std::vector<std::string> env = {}, std::optional<uid_t> uid = std::nullopt) {
  base::SpawnRequest req{.path = "/bin/sleep", .args = {"sleep", "30"}, .env = env, .dir = "/tmp"};
  req.attr.uid = uid;
  auto proc = base::Spawn(req);
  EXPECT_TRUE(proc) << proc.error().message();
  return Child{proc ? std::move(*proc) : nullptr};
}

TEST(ProcinfoLiveTest, FactsOfAChild) {
  Child c = StartSleep({"JOV_A=1", "JOV_B=two", "JOV_A=ignored-dup"});
  ASSERT_TRUE(c.proc);
  const int pid = c.proc->Pid();
  // A vfork parent runs on once the child's new program is mapped, a moment
  // before the kernel sets its command line; wait for that.
  auto args = Args(pid);
  // Up to 500 tries 2 ms apart, about one second. Only ErrNoArgs is worth another try; a different
  // error ends the loop at once and fails the assertion below.
  for (int i = 0; i < 500 && !args && base::Is(args.error(), ErrNoArgs); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    args = Args(pid);
  }
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(*args, (std::vector<std::string>{"sleep", "30"}));
  auto exe = Exe(pid);
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(base::Base(*exe), "sleep");
  EXPECT_EQ(*Cwd(pid), "/tmp");
  auto env = Env(pid, {"JOV_A", "JOV_B"});
  ASSERT_TRUE(env) << env.error().message();
  // Env returns the first match, as the fixture test shows, so the later JOV_A must already have
  // taken the place of the earlier one when the child was started.
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"JOV_A", "ignored-dup"}, {"JOV_B", "two"}}));
  auto st = Stat(pid);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Name, "sleep");
  EXPECT_EQ(st->ParentPID, getpid());
  auto id1 = StartID(pid), id2 = StartID(pid);
  ASSERT_TRUE(id1);
  EXPECT_EQ(*id1, *id2);
  auto jc = JobControlOf(pid);
  ASSERT_TRUE(jc);
  EXPECT_EQ(jc->PGID, getpgrp());
}

TEST(ProcinfoLiveTest, OwnNameIsStatsName) {
  auto st = Stat(getpid());
  ASSERT_TRUE(st) << st.error().message();
  auto name = Name(getpid());
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, st->Name);
  EXPECT_EQ(*name, base::Base(*Exe(getpid())));
}

TEST(ProcinfoLiveTest, ExitedChild) {
  Child c = StartSleep();
  ASSERT_TRUE(c.proc);
  const int pid = c.proc->Pid();
  ASSERT_FALSE(c.proc->Kill());
  // Before the reap it is a zombie, after it gone: both are "no such process".
  siginfo_t info{};
  // Blocks until the child has exited, but WNOWAIT leaves it unreaped, so the next call meets a
  // zombie. Without this the child might still be running when Args looks.
  ASSERT_EQ(waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(c.proc->Pidfd()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(base::ErrnoOf(Args(pid).error()), ESRCH);
  c.proc->Wait();
  EXPECT_EQ(base::ErrnoOf(Args(pid).error()), ESRCH);
  EXPECT_EQ(base::ErrnoOf(Stat(pid).error()), ESRCH);
}

TEST(ProcinfoLiveTest, OtherUsersProcessIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a child as nobody needs root";
  Child c = StartSleep({}, 65534);
  ASSERT_TRUE(c.proc);
  const int pid = c.proc->Pid();
  // The test runs as root here, and the message names the user: the refusal comes from the
  // reader's own comparison and not from file permissions. ArgsAndEnv is refused even with no
  // variables asked for.
  for (const base::Error& err : {Args(pid).error(), Env(pid, {"PATH"}).error(), ArgsAndEnv(pid, {}).error()}) {
    EXPECT_TRUE(base::Is(err, base::ErrPermission)) << err.message();
    EXPECT_NE(err.message().find("process runs as user 65534, not as the caller: operation not permitted"),
              std::string::npos)
        << err.message();
  }
  // Stat describes any process.
  EXPECT_TRUE(Stat(pid));
}

TEST(ProcinfoLiveTest, ResponsiblePIDIsUnsupported) {
  auto r = ResponsiblePID(getpid());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnsupported));
}

// Recognisers.

TEST(RecogniseTest, Programs) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ProgramName("C:\\Tools\\Node.EXE"), "node");
  EXPECT_EQ(ProgramName("/usr/bin/Python3"), "python3");
  EXPECT_EQ(InterpreterName("python3.12.exe"), "python");
  EXPECT_EQ(InterpreterName("node18"), "node");
  EXPECT_EQ(InterpreterName("/usr/bin/bash"), "");
  struct FileCase {
    std::string exe;
    V args;
    std::optional<std::string> want;
  } files[] = {
      {"/usr/bin/node", {"node", "--max-old-space-size=4096", "app.js"}, "app.js"},
      {"/usr/bin/node", {"node", "--no_warnings", "app.js"}, "app.js"},
      {"/usr/bin/node", {"node", "-e", "code"}, std::nullopt},
      {"/usr/bin/python3", {"python3", "-u", "-W", "x", "tool.py"}, std::nullopt},
      {"/usr/bin/python3", {"python3", "-uB", "tool.py"}, "tool.py"},
      {"/usr/bin/python3", {"python3", "--", "tool.py"}, "tool.py"},
      {"/usr/bin/ruby", {"ruby", "--", "x.rb"}, std::nullopt},
      {"/usr/bin/vim", {"vim", "x"}, "/usr/bin/vim"},
      {"", {"x"}, std::nullopt},
  };
  // Python stops at -W, which isn't one of the flags known to take no value, while both letters of
  // -uB are. Ruby gets no special handling of "--", and vim, being no interpreter, is its own
  // program file.
  for (const auto& c : files) EXPECT_EQ(ProgramFile(c.exe, c.args), c.want) << c.exe << " " << c.args.back();
  struct ScriptCase {
    V args;
    std::string want;
  } scripts[] = {
      {{"-u", "-W", "x", "tool.py"}, "x"},
      {{"--", "-odd.js"}, "-odd.js"},
      {{"-c", "print(1)"}, ""},
      {{"--eval=1", "x.js"}, ""},
      {{"", "x.js"}, ""},
      {{"-a", "-b", "-c2", "-d", "-e2", "-f", "-g", "-h", "late.js"}, ""},
  };
  // These lists start after the program's name, unlike those above. In the last one late.js is the
  // ninth argument and beyond the limit of 8; -c2 and -e2 don't end the search, since only the
  // exact -c and -e do.
  for (const auto& c : scripts) EXPECT_EQ(ScriptArg(c.args, 8), c.want) << c.args[0];
  EXPECT_EQ(LaunchScriptIndex(V{"python3", "-m", "x"}), 0u);
  EXPECT_EQ(LaunchScriptIndex(V{"node", "--inspect", "app.js"}), 1u);
  EXPECT_EQ(LaunchScriptIndex(V{"node"}), 0u);
}

TEST(RecogniseTest, Shells) {
  using V = std::vector<std::string>;
  for (std::string_view s : {"bash", "PWSH.EXE", "bash.exe", "sh", "elvish", "nu", "zsh"}) EXPECT_TRUE(IsShell(s)) << s;
  for (std::string_view s : {"vim", "bashx", "powershellxx.exe", "", "nushell", "-nu"}) EXPECT_FALSE(IsShell(s)) << s;
  EXPECT_TRUE(IsShellProcess("/bin/busybox", V{"-sh"}));
  EXPECT_FALSE(IsShellProcess("/bin/busybox", V{"busybox", "ls"}));
  EXPECT_EQ(AppletName("busybox", V{"busybox", "ls"}), "ls");
  // An option after busybox names no applet, so the program's own name is returned.
  EXPECT_EQ(AppletName("busybox", V{"busybox", "-x"}), "busybox");
  EXPECT_EQ(AppletName("busybox", V{}), "busybox");
  EXPECT_TRUE(IsShellProcess("/usr/bin/zsh", V{"-zsh"}));
  // A restored nushell runs its launcher through --execute.
  EXPECT_TRUE(IsShellProcess("/opt/jov-test/nushell/node_modules/@nushell/linux-x64/bin/nu",
                             V{"/usr/local/bin/nu", "--execute", "source \"/s/resume-job-1/launcher.nu\""}));
}

}  // namespace
}  // namespace internal::procinfo
