/*
 * Runs real programs such as sh, cat and sleep and checks both what the child finds at its start
 * and what the parent learns of its end. Most tests of plain results go through Command and Cmd;
 * those that need exact descriptor slots or attributes fill a SpawnRequest and work on the Process
 * that Spawn returns. Some tests alter state of the whole process, such as descriptors 0 and 3 or
 * the signal mask, and put it back before they assert, because a failed ASSERT leaves the test at
 * once.
 */
#include "base/exec/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/sync/cpus.h"

namespace base {
namespace {

// A failing script marks the test as failed but does not stop it, so the caller still gets
// whatever was printed. The output lands in the local out, which is read only after Run has
// returned.
std::string RunSh(const std::string& script, std::optional<std::vector<std::string>> env = std::nullopt) {
  Cmd cmd = Command("/bin/sh", {"-c", script});
  cmd.env = std::move(env);
  std::string out;
  cmd.stdout_ = Stream::Capture(&out);
  EXPECT_FALSE(cmd.Run()) << script;
  return out;
}

TEST(ExecTest, ExitStatuses) {
  // A code of -1 stands for death by signal. "exit 3" gives code 3 and signal 0, while a shell
  // that kills itself gives -1 and the signal's number.
  struct Case {
    std::string script;
    int code;
    std::string err;  // empty: no error
    int signal;
  } cases[] = {
      {"exit 0", 0, "", 0},
      {"exit 3", 3, "exit status 3", 0},
      {"kill -KILL $$", -1, "signal: killed", SIGKILL},
      {"kill -TERM $$", -1, "signal: terminated", SIGTERM},
  };
  for (const auto& c : cases) {
    Cmd cmd = Command("/bin/sh", {"-c", c.script});
    Error err = cmd.Run();
    // Asked of the Cmd and not of the error, because a zero exit produces no error to ask.
    EXPECT_EQ(cmd.ExitCode(), c.code) << c.script;
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.script;
      continue;
    }
    ASSERT_TRUE(err) << c.script;
    EXPECT_EQ(err.message(), c.err);
    const auto* exit = As<ExitError>(err);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->Code(), c.code);
    EXPECT_EQ(exit->Signal(), c.signal);
  }
}

TEST(ExecTest, WaitOnceAndSignalAfterReap) {
  SpawnRequest req{.path = "/bin/sh", .args = {"sh", "-c", "exit 5"}};
  auto proc = Spawn(req);
  ASSERT_TRUE(proc) << proc.error().message();
  // The kernel hands out an exit status once, at the reap, so the second Wait can only answer from
  // what the first one kept.
  const WaitStatus first = (*proc)->Wait();
  const WaitStatus second = (*proc)->Wait();
  EXPECT_EQ(first.code, 5);
  EXPECT_EQ(second.code, 5);
  EXPECT_EQ(first.err, second.err);
  // After the reap the pid may belong to another process, so Kill has to refuse by itself instead
  // of sending a signal.
  EXPECT_TRUE(Is((*proc)->Kill(), ErrProcessDone));
}

// Whether pid is gone or a zombie, by its /proc entry.
bool ProcEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that has been reaped has no /proc entry, so a file that cannot be opened or read
  // counts as ended.
  if (!stat || !std::getline(stat, line)) return true;
  // The command name stands in parentheses and may hold spaces or a ')' of its own, so the search
  // runs from the end. In "12 (sh) Z 1" the last ')' is at index 6 and the state letter at 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A leader that exits and leaves a child in its group: unreaped, it still
// holds the group's ID, so the group can be found and signalled; once
// reaped, neither is done.
TEST(ExecTest, TheGroupOfALeaderIsReachedUntilTheReap) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Fd rd(p[0]), wr(p[1]);
  // The place in fds is the child's descriptor number, so the pipe becomes its stdout. The
  // sleeper's own output is redirected because it would otherwise hold the pipe open, and the read
  // loop below would last as long as the sleep. The sleeper inherits the new group from the shell.
  SpawnRequest req{.path = "/bin/sh",
                   .args = {"sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"},
                   .fds = {-1, wr.get(), -1},
                   .attr = {.setpgid = true}};
  auto spawned = Spawn(req);
  ASSERT_TRUE(spawned) << spawned.error().message();
  // The parent's copy of the write end has to go before the loop, or read would never report the
  // end of the data.
  wr.Reset();
  Process& leader = **spawned;
  EXPECT_TRUE(leader.LeadsGroup());
  std::string out;
  char buf[64];
  for (ssize_t n; (n = read(rd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  // atoi gives 0 when no number was printed, and the next check turns that into a failure;
  // signalling pid 0 would hit this process's own group.
  const pid_t sleeper = static_cast<pid_t>(std::atoi(out.c_str()));
  ASSERT_GT(sleeper, 0) << out;

  // WaitExit learns the status but leaves the leader a zombie, which keeps its pid, and with it
  // the group's ID, from being used again.
  const WaitStatus exited = leader.WaitExit();
  EXPECT_EQ(exited.code, 0);
  EXPECT_FALSE(leader.Reaped());
  EXPECT_TRUE(ProcEnded(leader.Pid()));
  EXPECT_FALSE(ProcEnded(sleeper));
  EXPECT_TRUE(leader.GroupAlive());
  // The leader is a zombie, so the sleeper is the only live member.
  EXPECT_FALSE(leader.GroupAlive(sleeper));
  // A background job of sh ignores the interrupt, not the termination.
  EXPECT_FALSE(leader.SignalGroup(SIGTERM));
  // The signal is sent before the sleeper has died, and the orphan is reaped by some other
  // process, so the group empties a little later. The deadline turns a sleeper that stays into a
  // failure instead of a hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (leader.GroupAlive() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(leader.GroupAlive());
  EXPECT_TRUE(ProcEnded(sleeper));

  // This call reaps. WaitExit afterwards still answers with the kept status, while the group calls
  // stop looking for the group, whose ID may now be given to others.
  EXPECT_EQ(leader.Wait().code, 0);
  EXPECT_EQ(leader.WaitExit().code, 0);
  EXPECT_TRUE(Is(leader.SignalGroup(SIGKILL), ErrProcessDone));
  EXPECT_FALSE(leader.GroupAlive());

  // A child in this process's group has no group of its own to signal.
  auto plain = Spawn({.path = "/bin/sleep", .args = {"sleep", "300"}});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE((*plain)->LeadsGroup());
  // The refusal matters here: the child shares the group of this test, so a SIGKILL sent to that
  // group would end the test program too.
  EXPECT_EQ((*plain)->SignalGroup(SIGKILL).message(),
            "kill: process " + std::to_string((*plain)->Pid()) + " leads no process group of its own");
  EXPECT_FALSE((*plain)->GroupAlive());
  // The child is still running, which shows that the refused call sent nothing to it.
  EXPECT_FALSE(ProcEnded((*plain)->Pid()));
  EXPECT_FALSE((*plain)->Kill());
  EXPECT_EQ((*plain)->Wait().err.message(), "signal: killed");

  auto session = Spawn({.path = "/bin/true", .attr = {.setsid = true}});
  ASSERT_TRUE(session) << session.error().message();
  // A new session's first process also leads a new group, so setsid alone is enough, without
  // setpgid.
  EXPECT_TRUE((*session)->LeadsGroup());
  (*session)->Wait();
}

TEST(ExecTest, StartFailuresReachTheCaller) {
  char dir[] = "/tmp/exec_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string plain = std::string(dir) + "/plain";
  // A file made by a stream has no execute bit, and without one exec answers "permission denied"
  // even to root.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::string name;
    SpawnRequest req;
    std::string want;
  } cases[] = {
      {"missing", {.path = "/nonexistent/prog"}, "fork/exec /nonexistent/prog: no such file or directory"},
      {"not executable", {.path = plain}, "fork/exec " + plain + ": permission denied"},
      {"bad dir", {.path = "/bin/true", .dir = "/nonexistent"},
       "fork/exec /bin/true: chdir: no such file or directory"},
      {"nul in argument", {.path = "/bin/true", .args = {"true", std::string("a\0b", 3)}},
       "fork/exec /bin/true: invalid argument"},
      {"nul in environment", {.path = "/bin/true", .env = std::vector<std::string>{std::string("A=\0", 3)}},
       "fork/exec /bin/true: invalid argument"},
  };
  // In the two NUL rows the strings are built with an explicit length. Without it "a\0b" would end
  // at the NUL and reach Spawn as a harmless "a".
  for (const auto& c : cases) {
    auto proc = Spawn(c.req);
    ASSERT_FALSE(proc) << c.name;
    EXPECT_EQ(proc.error().message(), c.want) << c.name;
  }
  // Row 3 is the NUL in an argument; it is spawned again to check that the error matches the
  // sentinel as well as the text.
  EXPECT_TRUE(Is(Spawn(cases[3].req).error(), ErrInvalid));
  unlink(plain.c_str());
  rmdir(dir);
}

TEST(ExecTest, LastDuplicateEnvironmentNameWins) {
  EXPECT_EQ(RunSh("echo \"$A $B\"", std::vector<std::string>{"A=1", "B=2", "A=3"}), "3 2\n");
  // The survivor keeps the place of the last duplicate: A=1 goes, so B=2 now comes before A=3. An
  // entry without '=' has no name to compare and passes through.
  EXPECT_EQ(DedupEnv({"A=1", "B=2", "A=3", "junk"}), (std::vector<std::string>{"B=2", "A=3", "junk"}));
}

TEST(ExecTest, ChildSeesOnlyItsStreamsAndExtraFiles) {
  // A descriptor the server forgot to mark close-on-exec must not leak.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Fd rd(p[0]), wr(p[1]);
  int extra[2];
  ASSERT_EQ(pipe2(extra, O_CLOEXEC), 0);
  Fd extra_rd(extra[0]), extra_wr(extra[1]);

  int o[2];
  ASSERT_EQ(pipe2(o, O_CLOEXEC), 0);
  Fd out_rd(o[0]), out_wr(o[1]);

  // cat blocks on its input, so its descriptors can be listed while it runs;
  // the echoed line shows that the loader has closed what it opened.
  SpawnRequest req{.path = "/bin/cat", .args = {"cat"}, .fds = {rd.get(), out_wr.get(), -1, extra_wr.get()}};
  // Slots 0, 1 and 3 come from the three pipes and slot 2 is left at -1, so exactly the numbers 0
  // to 3 are expected. Neither the leaky descriptor nor the parent's other pipe ends may show up.
  auto proc = Spawn(req);
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_EQ(write(wr.get(), "x\n", 2), 2);
  char echo[2];
  ASSERT_EQ(read(out_rd.get(), echo, 2), 2);
  std::vector<std::string> fds;
  const std::string dirpath = "/proc/" + std::to_string((*proc)->Pid()) + "/fd";
  DIR* d = opendir(dirpath.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') fds.push_back(e->d_name);
  }
  closedir(d);
  // readdir promises no order, so the names are sorted before the comparison.
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
  // This closes the last write end of cat's input, which ends cat with status 0. Had the child
  // inherited that end, cat would wait for itself forever.
  wr.Reset();
  EXPECT_FALSE((*proc)->Wait().err);
  close(leaky);
}

TEST(ExecTest, SourcesAtLowNumbersAreNotClobbered) {
  // The child's stdin (/dev/null) goes to 0 and its fd 3 comes from the
  // parent's 0; its stdout comes from the parent's 3. A spawner that put the
  // descriptors in place in order would overwrite a source it still needs.
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  Fd a_rd(a[0]), b_rd(b[0]);
  // The copies are asked for at 10 or above, so that they take neither 0 nor 3, the numbers about
  // to be overwritten.
  const int saved0 = fcntl(0, F_DUPFD_CLOEXEC, 10);
  const int saved3 = fcntl(3, F_DUPFD_CLOEXEC, 10);  // -1 when 3 is free
  // From here on the parent's 0 is the write end of pipe a and its 3 the write end of pipe b.
  ASSERT_EQ(dup3(a[1], 0, O_CLOEXEC), 0);
  ASSERT_EQ(dup3(b[1], 3, O_CLOEXEC), 3);
  close(a[1]);
  close(b[1]);
  SpawnRequest req{.path = "/bin/sh", .args = {"sh", "-c", "echo to-three >&3; echo to-one"}, .fds = {-1, 3, -1, 0}};
  auto proc = Spawn(req);
  // Putting 0 and 3 back also drops the parent's last write ends of the two pipes; while one
  // stayed open, read_all would not see the end. Flags of 0 leave stdin inheritable across exec.
  dup3(saved0, 0, 0);
  close(saved0);
  if (saved3 >= 0) {
    dup3(saved3, 3, O_CLOEXEC);
    close(saved3);
  } else {
    close(3);
  }
  // Checked only now, since leaving the test earlier would keep 0 and 3 replaced for the tests
  // that follow.
  ASSERT_TRUE(proc) << proc.error().message();
  // Waiting before reading works because the few bytes written fit in the pipes' buffers.
  EXPECT_FALSE((*proc)->Wait().err);
  auto read_all = [](int fd) {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  };
  // The child's 3 came from the parent's 0, which is pipe a, and its stdout from the parent's 3,
  // which is pipe b. A clobbered source would send both lines into the same pipe.
  EXPECT_EQ(read_all(a_rd.get()), "to-three\n");
  EXPECT_EQ(read_all(b_rd.get()), "to-one\n");
}

// Ignored signals and the blocked mask both survive exec, so without a reset in the spawner the
// child would start with the parent's settings. SIGUSR1 is ignored and SIGUSR2 blocked to make
// either one visible.
TEST(ExecTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  sigaction(SIGUSR1, &ign, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const std::string out = RunSh("grep -E '^Sig(Blk|Ign)' /proc/self/status");
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  // Signal n is bit n-1 of these masks. Where SIGUSR1 is 10 and SIGUSR2 is 12, as on x86 Linux, an
  // inherited state would show 200 in SigIgn and 800 in SigBlk.
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ExecTest, ChildGetsTheOriginalOpenFileLimit) {
  struct rlimit lim {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // With a hard limit of 512 or less the raise would change nothing, and the child's 512 would
  // prove nothing.
  if (lim.rlim_max <= 512) GTEST_SKIP() << "hard open-file limit too low to tell";
  // Only the soft limit is lowered; the hard one stays, so RaiseOpenFileLimit has room to raise it
  // again.
  lim.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  RaiseOpenFileLimit();
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  // The parent now runs at the hard limit, so 512 can only come from the value in force before the
  // raise.
  EXPECT_EQ(RunSh("ulimit -n"), "512\n");
}

// Run in a child of its own: the pin is the process's for good.
TEST(ExecDeathTest, ChildGetsTheCPUsFromBeforeThePin) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs to narrow from";
  // In this style the child process runs the test again from its top, so want is also worked out
  // there, before that process is pinned.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto allowed = [] { return RunSh("grep Cpus_allowed_list /proc/self/status"); };
  const std::string want = allowed();
  // An empty list would equal the empty output of another failed grep and let the comparisons
  // below pass.
  ASSERT_NE(want, "");
  // The exit code tells which check failed: 2 the pin itself, 3 a mask of more than one CPU, 4 a
  // spawn from the pinned thread, 5 a spawn from a thread that inherited the pin.
  EXPECT_EXIT(
      {
        if (!StayOnThisCPU()) std::_Exit(2);
        cpu_set_t mine;
        if (sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) != 1) std::_Exit(3);
        // From the pinned thread and from a thread it started alike.
        if (allowed() != want) std::_Exit(4);
        std::string fromThread;
        std::thread([&] { fromThread = allowed(); }).join();
        if (fromThread != want) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExecTest, LookPath) {
  char dir[] = "/tmp/lookpath.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  ASSERT_EQ(mkdir((d + "/bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d + "/bin/subdir").c_str(), 0755), 0);
  std::ofstream(d + "/bin/tool") << "#!/bin/sh\n";
  chmod((d + "/bin/tool").c_str(), 0755);
  std::ofstream(d + "/bin/data") << "x";
  // From here "bin/tool" exists relative to the working directory, so the row with relative
  // entries would find the tool if such entries were searched.
  ASSERT_EQ(chdir(dir), 0);
  struct Case {
    std::string name, path, file, want;
  } cases[] = {
      {"found", "/nonexistent:" + d + "/bin", "tool", d + "/bin/tool"},
      {"relative entries skipped", ":bin:.", "tool", ""},
      {"not executable", d + "/bin", "data", ""},
      {"directory", d + "/bin", "subdir", ""},
      {"with a slash", "", "bin/tool", "bin/tool"},
  };
  // In ":bin:." the entries are an empty one, "bin" and "."; all are relative and passed over. A
  // name with a slash does not use PATH and comes back as given.
  for (const auto& c : cases) {
    std::vector<std::string> env = {"PATH=" + c.path};
    auto got = LookPath(c.file, &env);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), ErrExecNotFound)) << c.name << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  std::vector<std::string> env = {"PATH=" + d + "/bin"};
  EXPECT_EQ(LookPath("nope", &env).error().message(), "exec: \"nope\": executable file not found in $PATH");
  // The process has to leave the directory before it is removed, or later tests would run in one
  // that no longer exists.
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_EQ(system(("rm -rf " + d).c_str()), 0);
}

// Command returns a Cmd and no error, so a failed lookup is kept in cmd.err and comes out when
// Start is called.
TEST(ExecTest, CommandKeepsLookupErrorForStart) {
  Cmd cmd = Command("no-such-program-here");
  ASSERT_TRUE(cmd.err);
  EXPECT_EQ(cmd.Start(), cmd.err);
}

TEST(ExecTest, ChildDropsToAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the child's user needs root";
  Cmd cmd = Command("/bin/sh", {"-c", "id -u; id -G"});
  cmd.attr.uid = 65534;
  cmd.attr.gid = 65534;
  std::string out;
  cmd.stdout_ = Stream::Capture(&out);
  ASSERT_FALSE(cmd.Run());
  // "id -G" lists every group, so a single number also shows that root's supplementary groups were
  // dropped.
  EXPECT_EQ(out, "65534\n65534\n");
}

// A pidfd becomes readable when its process ends, so poll gives 1 then and 0 when wait_ms runs
// out. Nothing is reaped, and the caller can still Wait.
bool Ended(const Process& p, int wait_ms) {
  pollfd pfd{p.Pidfd(), POLLIN, 0};
  return ::poll(&pfd, 1, wait_ms) == 1;
}

// The kernel ties the parent-death signal to the spawning thread; a child
// asked for by a thread that ends at once must still live on.
TEST(ExecTest, TiedChildOutlivesTheThreadThatAskedForIt) {
  // Holds an error until the thread stores the real result, so a spawn that never ran fails the
  // check after the join.
  Result<std::unique_ptr<Process>> got = Unexpected(New("not run"));
  std::thread asker([&] {
    SpawnRequest req;
    req.path = "/bin/sleep";
    req.args = {"sleep", "600"};
    req.attr.pdeathsig = true;
    got = Spawn(req);
  });
  asker.join();
  ASSERT_TRUE(got) << got.error().message();
  Process& p = **got;
  // The 300 ms give a death signal wrongly tied to the finished thread time to arrive.
  EXPECT_FALSE(Ended(p, 300)) << "the child ended with the thread that asked for it";
  ASSERT_FALSE(p.Kill());
  EXPECT_EQ(p.Wait().err.message(), "signal: killed");
}

// The helper half of the next test: spawns a tied child, says its pid,
// and waits to be killed.
TEST(ExecTest, TiedChildHelper) {
  // In a normal run the variable is unset and the test skips at once; otherwise it would sleep for
  // ten minutes.
  if (!std::getenv("JOV_EXEC_TIED_HELPER")) GTEST_SKIP() << "run by TiedChildEndsWithTheProcess";
  SpawnRequest req;
  req.path = "/bin/sleep";
  req.args = {"sleep", "600"};
  req.attr.pdeathsig = true;
  auto got = Spawn(req);
  ASSERT_TRUE(got) << got.error().message();
  std::printf("pid %d\n", (*got)->Pid());
  // Stdout is a pipe here and so fully buffered; without the flush the pid would not reach the
  // parent during the sleep.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(600));
}

TEST(ExecTest, TiedChildEndsWithTheProcess) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  Cmd helper = Command(self, {"--gtest_filter=ExecTest.TiedChildHelper"});
  // The helper runs one test by name: this shard's selection must not
  // reach it.
  std::vector<std::string> env;
  // With two shards the single selected test belongs to shard 0, so a helper started from shard 1
  // with these variables would run nothing and print no pid.
  for (std::string& e : Environ()) {
    if (e.starts_with("GTEST_TOTAL_SHARDS=") || e.starts_with("GTEST_SHARD_INDEX=") ||
        e.starts_with("GTEST_SHARD_STATUS_FILE="))
      continue;
    env.push_back(std::move(e));
  }
  env.push_back("JOV_EXEC_TIED_HELPER=1");
  helper.env = env;
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  // The output may arrive in pieces, so each one is added under mu and the waiting test is woken
  // to look again.
  helper.stdout_ = Stream::Writer([&](std::string_view b) {
    std::lock_guard lock(mu);
    out.append(b);
    cv.notify_all();
  });
  ASSERT_FALSE(helper.Start());
  pid_t child = 0;
  {
    std::unique_lock lock(mu);
    // Waits for the newline after the number as well, since a piece ending in "pid 12" could be
    // the start of "pid 1234".
    cv.wait_for(lock, std::chrono::seconds(60), [&] {
      const size_t at = out.find("pid ");
      return at != std::string::npos && out.find('\n', at) != std::string::npos;
    });
    const size_t at = out.find("pid ");
    if (at != std::string::npos) child = static_cast<pid_t>(std::atol(out.c_str() + at + 4));
  }
  ASSERT_GT(child, 0) << out;
  // Opened while the helper still lives: the pidfd keeps meaning this child even if its number is
  // used again after its death.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  // SIGKILL leaves the helper no chance to clean up, so the child's end can only come from the
  // tie.
  ASSERT_FALSE(helper.process->Kill());
  (void)helper.Wait();
  pollfd pfd{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 5000), 1) << "the tied child outlived its parent by 5 s";
  // No event means that poll timed out, so the sleeper is ended here instead of being left behind.
  if (pfd.revents == 0) ::kill(child, SIGKILL);
  ::close(pidfd);
}

}  // namespace
}  // namespace base
