/*
 * Tests the relay at three levels. A fake process table drives the search for the caller and owner
 * with chosen pids, names and arguments. Ptys made by the tests check which devices can be opened
 * and that the bytes arrive. The last test starts this binary again as a session on a pty, which
 * runs it once more through a shell as the hook; environment variables carry each role and the
 * expected values, and two temporary files bring back the sent sequence and any failure reason.
 */
#include "internal/programresume/relay/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/time.h"
#include "internal/procinfo/recognise.h"
#include "internal/programresume/programresume.h"

namespace internal::programresume::relay {
namespace {

// A process table for a fake System.
struct FakeProc {
  std::string name;
  int ppid = 0;
  std::string exe;  // empty: unreadable
  std::vector<std::string> args;
  uint64_t tty = 0;
};

constexpr base::Sentinel kGone{"no such process"};

// The lambdas share one table through a shared_ptr, so the copy of the System that FindCaller
// stores in a Caller reads the same processes.
System fakeSystem(std::map<int, FakeProc> procs, int parent) {
  auto table = std::make_shared<std::map<int, FakeProc>>(std::move(procs));
  System s;
  s.Parent = [parent] { return parent; };
  s.Stat = [table](int pid) -> base::Result<procinfo::Process> {
    auto it = table->find(pid);
    if (it == table->end()) return base::Unexpected(kGone);
    procinfo::Process p;
    p.UID = 1000;
    p.Name = it->second.name;
    p.ParentPID = it->second.ppid;
    return p;
  };
  s.Exe = [table](int pid) -> base::Result<std::string> {
    auto it = table->find(pid);
    // An empty exe is reported as an error, which sends isShell to its fallback on the process
    // name.
    if (it == table->end() || it->second.exe.empty()) return base::Unexpected(kGone);
    return it->second.exe;
  };
  s.Args = [table](int pid) -> base::Result<std::vector<std::string>> {
    auto it = table->find(pid);
    if (it == table->end()) return base::Unexpected(kGone);
    return it->second.args;
  };
  s.JobControl = [table](int pid) -> base::Result<procinfo::JobControl> {
    auto it = table->find(pid);
    if (it == table->end()) return base::Unexpected(kGone);
    return procinfo::JobControl{pid, it->second.tty};
  };
  // Opening fails here, so tests on a fake System cover the lookup and not the writing.
  s.OpenTerminal = [](uint64_t) -> base::Result<std::unique_ptr<TerminalWriter>> {
    return base::Unexpected(ErrNoConsole);
  };
  return s;
}

// 0x8801 reads as a tty_nr with major 136 and minor 1; no such device has to exist, as the fake
// only hands the number on.
FakeProc shell(int ppid) { return {"bash", ppid, "/usr/bin/bash", {"bash", "-c", "hook"}, 0x8801}; }
FakeProc claude(int ppid, std::vector<std::string> args) { return {"claude", ppid, "/usr/bin/claude", args, 0x8801}; }

const std::vector<std::string> kClaude = {"claude"};

TEST(FindCaller, SkipsShellsUpToEight) {
  auto sys = fakeSystem({{10, shell(1)}, {40, claude(10, {"claude", "-c"})}, {50, shell(40)}}, 50);
  auto c = sys.FindCaller();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->PID, 40);
  EXPECT_EQ(c->Args, (std::vector<std::string>{"claude", "-c"}));
  EXPECT_EQ(c->TTY, 0x8801u);
  // The parent's arguments are given even though pid 10 is a shell; shells are skipped only in the
  // search for the caller.
  EXPECT_EQ(c->ParentArgs(), (std::vector<std::string>{"bash", "-c", "hook"}));

  // A busybox applet that is a shell counts as one; a shell whose
  // executable is unreadable is judged by its name.
  std::map<int, FakeProc> procs = {{40, claude(10, {"claude"})}};
  procs[51] = {"busybox", 40, "/bin/busybox", {"sh", "-c", "hook"}, 0};
  procs[52] = {"sh", 51, "", {"sh"}, 0};
  auto viaApplets = fakeSystem(procs, 52).FindCaller();
  ASSERT_TRUE(viaApplets.has_value());
  EXPECT_EQ(viaApplets->PID, 40);

  std::map<int, FakeProc> deep = {{40, claude(10, {"claude"})}};
  // Builds the chain 67, 66, down to 60, then 40. The eight shells use up all eight steps, so 40
  // would be the ninth process and isn't reached.
  for (int i = 0; i < 8; ++i) deep[60 + i] = shell(i == 0 ? 40 : 60 + i - 1);
  auto none = fakeSystem(deep, 67).FindCaller();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNoCaller));
  EXPECT_TRUE(base::Is(fakeSystem(deep, 67).FindOwner(kClaude).error(), ErrNoOwner));
  deep.erase(60);  // seven shells: the eighth process up is the caller
  deep[61].ppid = 40;
  auto seven = fakeSystem(deep, 67).FindCaller();
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->PID, 40);
}

TEST(Owner, OutermostProcessOfTheProgram) {
  // claude (20) started claude (30), which started claude (40), which ran the hook through bash.
  auto sys = fakeSystem({{10, shell(1)},
                         {20, claude(10, {"/usr/bin/claude", "--resume", "x"})},
                         {30, claude(20, {"claude", "worker"})},
                         {40, claude(30, {"claude", "child"})},
                         {50, shell(40)}},
                        50);
  // The walk starts at 30, goes on to 20 and stops at the shell 10. The arguments therefore come
  // from 20, while the pid and terminal stay those of 40.
  auto o = sys.FindOwner(kClaude);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->PID, 40);
  EXPECT_EQ(o->Args, (std::vector<std::string>{"/usr/bin/claude", "--resume", "x"}));
  EXPECT_EQ(o->TTY, 0x8801u);
}

TEST(Owner, ScriptOfTheProgramCounts) {
  auto sys = fakeSystem({{10, shell(1)},
                         {40, {"node", 10, "/usr/bin/node", {"node", "/opt/tools/claude", "-p"}, 0x8801}},
                         {50, shell(40)}},
                        50);
  // The executable is an interpreter, so the match comes from the script's name. The parent is a
  // shell, which ends the walk at once and leaves the caller's own arguments.
  auto o = sys.FindOwner(kClaude);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->PID, 40);
  EXPECT_EQ(o->Args, (std::vector<std::string>{"node", "/opt/tools/claude", "-p"}));
}

TEST(Owner, Failures) {
  // The caller runs none of the programs, though its parent does.
  auto sys = fakeSystem({{20, claude(1, {"claude"})},
                         {40, {"python3", 20, "/usr/bin/python3", {"python3", "/opt/x.py"}, 0x8801}},
                         {50, shell(40)}},
                        50);
  auto o = sys.FindOwner(kClaude);
  ASSERT_FALSE(o.has_value());
  EXPECT_TRUE(base::Is(o.error(), ErrNoOwner));

  auto noTTY = fakeSystem({{40, {"claude", 1, "/usr/bin/claude", {"claude"}, 0}}, {50, shell(40)}}, 50);
  o = noTTY.FindOwner(kClaude);
  ASSERT_FALSE(o.has_value());
  EXPECT_TRUE(base::Is(o.error(), ErrNoTerminal));

  // By hand: only the caller's own command line counts.
  Caller hand{.PID = 7, .Args = {"claude", "x"}, .TTY = 5};
  o = hand.Owner(kClaude);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->Args, hand.Args);
  EXPECT_FALSE(hand.ParentArgs().has_value());
  hand.Args = {"vim"};
  EXPECT_TRUE(base::Is(hand.Owner(kClaude).error(), ErrNoOwner));
}

// What a stat tty_nr says for a device.
uint64_t ttyNumber(dev_t dev) {
  // The inverse of the decoding in OpenTerminal: major 136 and minor 257 give 0x01 | 0x8800 |
  // 0x100000, which is 0x108801.
  uint64_t maj = major(dev), min = minor(dev);
  return (min & 0xff) | (maj << 8) | ((min & ~uint64_t{0xff}) << 12);
}

struct Pty {
  int master = -1;
  std::string replica;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // replica stays empty unless each step succeeded, so a test can check that one string before
    // it goes on.
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) replica = ::ptsname(master);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  uint64_t tty() const {
    struct stat st;
    // A failed stat gives 0, a number OpenTerminal refuses.
    return ::stat(replica.c_str(), &st) == 0 ? ttyNumber(st.st_rdev) : 0;
  }
};

TEST(OpenTerminal, RefusesWhatIsNotOurPty) {
  // No terminal, a number beyond 32 bits, a virtual console and /dev/null: the last two are real
  // character devices, but not pty replicas.
  for (uint64_t tty : {uint64_t{0}, uint64_t{1} << 32, ttyNumber(makedev(4, 1)), ttyNumber(makedev(1, 3))}) {
    auto w = OpenTerminal(tty);
    ASSERT_FALSE(w.has_value()) << tty;
    EXPECT_TRUE(base::Is(w.error(), ErrNoConsole)) << w.error().message();
  }
  EXPECT_TRUE(base::Is(Host().Send(0, "x"), ErrNoConsole));

  if (::geteuid() != 0) GTEST_SKIP() << "chowning a pty replica to another user needs root";
  Pty pty;
  ASSERT_FALSE(pty.replica.empty());
  // Root can still open the node for writing, so the refusal must come from the ownership check on
  // the open descriptor. A group of -1 leaves the group as it is.
  ASSERT_EQ(::chown(pty.replica.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  base::Error err = Host().Send(pty.tty(), "x");
  EXPECT_TRUE(base::Is(err, ErrNoConsole)) << err.message();
}

TEST(OpenTerminal, WritesToOurPty) {
  Pty pty;
  ASSERT_FALSE(pty.replica.empty());
  // The master only sees output once the replica was opened.
  int keep = ::open(pty.replica.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(keep, 0);
  auto w = OpenTerminal(pty.tty());
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_FALSE((*w)->Write("\x1b]7577;x\x1b\\").err);
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());  // once
  char buf[64];
  ssize_t n = ::read(pty.master, buf, sizeof buf);
  // Terminal output processing may rewrite newlines; this sequence has none, so the bytes can be
  // compared exactly.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "\x1b]7577;x\x1b\\");
  ::close(keep);
}

// The relay for real. The test program runs itself three times over:
//   outer:  this test, holding the pty master;
//   middle: a session on the pty replica that runs the hook through /bin/sh -c;
//   hook:   finds the middle as its caller and sends a report to its terminal.
const char* role() { return std::getenv("RELAY_TEST_ROLE"); }

std::string selfExe() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, n) : std::string();
}

constexpr char kHelperFilter[] = "--gtest_filter=RelayPty.Helper";

// Standard output and error go to /dev/null in this process, so the reason for a failure travels
// through a file and exit code 3.
int runHook() {
  auto fail = [](const std::string& why) {
    std::ofstream(std::getenv("RELAY_TEST_ERR")) << why;
    return 3;
  };
  auto caller = Host().FindCaller();
  if (!caller) return fail("FindCaller: " + caller.error().message());
  if (std::to_string(caller->PID) != std::getenv("RELAY_TEST_CALLER"))
    return fail("caller " + std::to_string(caller->PID));
  // The shell and the hook inherit the middle's session, so the caller's terminal must equal this
  // process's own.
  auto mine = procinfo::JobControlOf(::getpid());
  if (!mine || caller->TTY == 0 || caller->TTY != mine->TTY) return fail("caller's terminal " + std::to_string(caller->TTY));
  auto owner = caller->Owner(std::vector<std::string>{procinfo::ProgramName(selfExe())});
  if (!owner) return fail("Owner: " + owner.error().message());
  auto seq = Sequence(std::getenv("RELAY_TEST_TOKEN"), owner->PID, base::Now(), false,
                      std::vector<std::string>{"relaytest", "--again"}, "/");
  if (!seq) return fail(seq.error().message());
  // The temporary stream closes the file at the end of the statement, so the outer test can read
  // the expected bytes even if Send fails.
  std::ofstream(std::getenv("RELAY_TEST_OUT")) << *seq;
  if (auto err = Host().Send(owner->TTY, *seq)) return fail("Send: " + err.message());
  return 0;
}

int runMiddle() {
  std::string self = selfExe();
  ::setenv("RELAY_TEST_ROLE", "hook", 1);
  ::setenv("RELAY_TEST_CALLER", std::to_string(::getpid()).c_str(), 1);
  // "; exit" keeps the shell between the hook and this process.
  std::string script = "'" + self + "' " + kHelperFilter + "; exit $?";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 4;
  // The outer test sees where a run broke off: 3 is the hook's own failure, 4 a failed fork or
  // wait, 5 a shell ended by a signal, 6 the terminal setup and 127 a failed exec.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

TEST(RelayPty, Helper) {
  if (role() == nullptr) GTEST_SKIP() << "runs only as a child of RelayPty.SendsIntoTheCallersTerminal";
  // Exits at once instead of returning to the test framework, so that the role's result becomes
  // the process's exit status.
  std::exit(std::string(role()) == "hook" ? runHook() : runMiddle());
}

TEST(RelayPty, SendsIntoTheCallersTerminal) {
  Pty pty;
  ASSERT_FALSE(pty.replica.empty());
  const std::string dir = ::testing::TempDir();
  const std::string out = dir + "/relay_seq_" + std::to_string(::getpid());
  const std::string errFile = out + ".err";
  const std::string token = NewToken();
  const std::string self = selfExe();

  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::setsid();
    // setsid has to come first: only a session leader without a controlling terminal can take one
    // with TIOCSCTTY.
    int fd = ::open(pty.replica.c_str(), O_RDWR);  // the session's controlling terminal
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(6);
    ::dup2(fd, 0);
    // Test framework output must stay off the pty, because what the master reads is compared byte
    // for byte with the sent sequence.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("RELAY_TEST_ROLE", "middle", 1);
    ::setenv("RELAY_TEST_TOKEN", token.c_str(), 1);
    ::setenv("RELAY_TEST_OUT", out.c_str(), 1);
    ::setenv("RELAY_TEST_ERR", errFile.c_str(), 1);
    ::execl(self.c_str(), self.c_str(), kHelperFilter, static_cast<char*>(nullptr));
    ::_exit(127);
  }

  // Read the master until the terminator arrives or the middle is done.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!got.ends_with("\x1b\\") && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pty.master, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      ssize_t n = ::read(pty.master, buf, sizeof buf);
      if (n > 0) got.append(buf, n);
    }
    int status;
    if (::waitpid(middle, &status, WNOHANG) == middle) {
      // Marks the child as reaped and keeps its status in one negative number: exit code 3 is
      // status 768, stored as -769 and turned back into 768 below. Status 0 becomes -1, so it
      // stays distinct from a pid.
      middle = -status - 1;
      break;
    }
  }
  int status = 0;
  if (middle > 0) ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  else status = -middle - 1;
  // Anything still buffered after the exit.
  for (pollfd p{pty.master, POLLIN, 0}; !got.ends_with("\x1b\\") && ::poll(&p, 1, 200) > 0;) {
    char buf[4096];
    ssize_t n = ::read(pty.master, buf, sizeof buf);
    // Once the replica has no open descriptors left, the master's read fails, which ends the
    // draining.
    if (n <= 0) break;
    got.append(buf, n);
  }
  // Both files are read and removed before the assertions, so a failed run leaves nothing behind
  // and can still show its reason.
  std::stringstream why, sent;
  why << std::ifstream(errFile).rdbuf();
  sent << std::ifstream(out).rdbuf();
  std::remove(errFile.c_str());
  std::remove(out.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << why.str();

  ASSERT_FALSE(sent.str().empty());
  EXPECT_EQ(got, sent.str());
  // Seven bytes of introducer, ESC ]7577; and two of terminator surround the body. The check keeps
  // size() - 9 from wrapping around and demands a body that isn't empty.
  ASSERT_GT(got.size(), 9u);
  Report r;
  ASSERT_EQ(Parse(std::string_view(got).substr(7, got.size() - 9), token, base::Now(), std::chrono::seconds(60), r),
            OutcomeAccepted);
  EXPECT_EQ(r.Argv, (std::vector<std::string>{"relaytest", "--again"}));
}

}  // namespace
}  // namespace internal::programresume::relay
