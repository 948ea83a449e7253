// Real children: /bin/sh fixtures, sleep, cat, printf, yes.
#include "internal/script/command/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs/files.h"

namespace internal::script::command {
namespace {

using namespace std::chrono_literals;

// The child gets exactly this list, so the PATH here is what lets the scripts find sleep, cat and
// head.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

// The shell is named by its full path, so these tests do not depend on the program search.
Spec sh(std::string script) {
  Spec s;
  s.Argv = {"/bin/sh", "-c", std::move(script)};
  s.Env = kEnv;
  return s;
}

// Waits for the child's end within a generous real-time bound.
base::Result<Result> finish(const std::shared_ptr<Process>& p, std::chrono::seconds bound = 30s) {
  // Result is meaningful only after Done, so a child that hangs gives an error here instead of
  // blocking the test.
  if (!p->Done().WaitFor(bound)) return base::Unexpected(base::New("the child did not finish"));
  return p->Result();
}

// The next chunk, waiting for it.
std::optional<Chunk> nextChunk(Process& p, std::chrono::seconds bound = 30s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto c = p.Chunks()->TryRecv()) return c;
    // Index 1 is Done. The last chunks may still be queued when it closes, so the stream counts as
    // over only when the queue is empty too. The one-second limit brings the loop back to its
    // deadline.
    if (base::WaitAny({p.Chunks()->Readable(), p.Done()}, 1s) == 1 && p.Chunks()->Len() == 0) return std::nullopt;
  }
  return std::nullopt;
}

// Whether a process has ended; a zombie counts as ended.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The state letter comes two places after the closing bracket: in "4321 (sleep) Z 1" the bracket
  // is at 11 and Z at 13. The search runs from the end because a program's name may contain
  // brackets itself.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// Meant for grandchildren: they are not children of the test, so it cannot wait for them and has
// to look at /proc again and again.
bool endsWithin(pid_t pid, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ended(pid);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/jov-command-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string tool(const std::string& rel) const {
    std::string p = path_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The script prints the path it was started by, which shows which file the search picked. The
    // temporary stream closes at the end of this statement; running a file still open for writing
    // would fail.
    std::ofstream(p) << "#!/bin/sh\necho tool $0\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  std::string path_;
};

// Each case pairs a lookup rule with its exact error text or with the path the tool prints. A name
// with a slash is joined to Dir, a bare name is searched for only on the PATH in Env, and relative
// PATH entries do not count even when they hold a match.
TEST(CommandStartTest, FindingTheProgram) {
  TempDir dir;
  // Two files share the name tool, so the output tells the one in Dir from the one in bin. The
  // file report.old has no plain report beside it, which lets a case show that no extension is
  // tried.
  dir.tool("tool");
  dir.tool("bin/tool");
  dir.tool("report.old");
  struct startCase {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string cwd;
    std::string wantError;  // empty: starts and prints wantOut
    std::string wantOut;
  };
  const std::string d = dir.path();
  const startCase cases[] = {
      // The server's PATH never serves: the command's own environment has none.
      {"no PATH", {"sh", "-c", "true"}, {}, "", "sh: executable file not found in PATH", ""},
      {"relative PATH entries", {"tool"}, {"PATH=.:bin"}, d, "tool: executable file not found in PATH", ""},
      {"relative path joined to Dir", {"./tool"}, {}, d, "", "tool " + d + "/tool\n"},
      {"slash path joined to Dir", {"bin/tool"}, {}, d, "", "tool " + d + "/bin/tool\n"},
      {"last PATH wins", {"tool"}, {"PATH=/nowhere", "PATH=" + d}, "", "", "tool " + d + "/tool\n"},
      {"dotted name as written", {"report.old"}, {"PATH=" + d}, "", "", "tool " + d + "/report.old\n"},
      {"dotted name gets no extension", {"report"}, {"PATH=" + d}, "", "report: executable file not found in PATH", ""},
      {"missing Dir before the search", {"nothing-here"}, {}, d + "/missing",
       "nothing-here: working directory: stat " + d + "/missing: no such file or directory", ""},
      {"directory is no program", {"bin"}, {"PATH=" + d}, "", "bin: executable file not found in PATH", ""},
      {"missing path fails at start", {"/nonexistent/prog"}, {}, "",
       "/nonexistent/prog: fork/exec /nonexistent/prog: no such file or directory", ""},
      {"NUL in an argument", {"/bin/echo", std::string("a\0b", 3)}, {}, "", "/bin/echo: fork/exec /bin/echo: invalid argument", ""},
      {"NUL in the environment", {"/bin/echo"}, {std::string("A=\0", 3)}, "", "/bin/echo: fork/exec /bin/echo: invalid argument", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s;
    s.Argv = c.argv;
    s.Env = c.env;
    s.Dir = c.cwd;
    auto p = Start(base::Background(), s);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    auto r = finish(*p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Stdout, c.wantOut);
    EXPECT_TRUE(r->Success());
  }
  // The name is wrapped around the cause, yet the sentinel must still be found in the error.
  EXPECT_TRUE(base::Is(Start(base::Background(), Spec{.Argv = {"x"}}).error(), ErrNotFound));
}

TEST(CommandStartTest, StartFailuresLeaveNoDescriptorOpen) {
  // The directory iterator opens a descriptor of its own, but it does so in both counts and
  // cancels out.
  auto count = [] {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  int before = count();
  for (int i = 0; i < 20; ++i) {
    Spec s;
    // A path with a slash passes the lookup, so the failure comes from the spawn, after three
    // pipes and the eventfd exist. That is seven descriptors a round, and twenty rounds make even
    // a single leak plain.
    s.Argv = {"/nonexistent/prog"};
    s.Stdin = "text";
    s.Stdout = OutputMode::OutputStream;
    ASSERT_FALSE(Start(base::Background(), s));
  }
  EXPECT_EQ(count(), before);
}

TEST(CommandRunTest, OutputAndInput) {
  struct runCase {
    const char* name;
    Spec spec;
    int code;
    std::string out, err;
  };
  // These helpers take the spec by value and hand back a changed copy, so each row of the table
  // can be built in one expression.
  auto withStdin = [](Spec s, std::string in) {
    s.Stdin = std::move(in);
    return s;
  };
  auto normalized = [](Spec s) {
    s.NormalizeNewlines = true;
    return s;
  };
  auto discarded = [](Spec s) {
    s.Stdout = OutputMode::OutputDiscard;
    return s;
  };
  runCase cases[] = {
      {"exit code and both streams", sh("printf out; printf err >&2; exit 3"), 3, "out", "err"},
      {"nothing printed", sh("true"), 0, "", ""},
      {"stdin text", withStdin(sh("cat"), "hello\nworld"), 0, "hello\nworld", ""},
      // An empty Stdin is the null device: cat ends at once.
      {"empty stdin is the null device", withStdin(sh("cat; echo done"), ""), 0, "done\n", ""},
      {"CR LF normalised, a lone CR kept", normalized(sh("printf 'a\\r\\nb\\rc'")), 0, "a\nb\rc", ""},
      {"CR LF kept without text mode", sh("printf 'a\\r\\nb'"), 0, "a\r\nb", ""},
      {"discarded stdout", discarded(sh("echo lost; echo kept >&2")), 0, "", "kept\n"},
      {"environment is the list given", sh("echo \"$LC_ALL-$HOME\""), 0, "C-\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start(base::Background(), c.spec);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_GT((*p)->Pid(), 0);
    auto r = finish(*p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ExitCode, c.code);
    EXPECT_EQ(r->Stdout, c.out);
    EXPECT_EQ(r->Stderr, c.err);
    EXPECT_EQ(r->Signal, "");
    // Done closes after Exited, so a finished child can no longer count as running.
    EXPECT_FALSE((*p)->Running());
  }
}

TEST(CommandRunTest, LargeStdinAndOutputAtOnce) {
  // More than both pipe buffers in each direction: the one loop must write
  // and read at the same time.
  std::string in(4 << 20, 'x');
  // A line break every 1000 bytes, so lost or repeated pieces are more likely to shift the text
  // and show up.
  for (size_t i = 0; i < in.size(); i += 1000) in[i] = '\n';
  Spec s = sh("cat");
  s.Stdin = in;
  auto p = Start(base::Background(), s);
  ASSERT_TRUE(p);
  auto r = finish(*p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Stdout.size(), in.size());
  // Compared inside EXPECT_TRUE, so a failure does not print 4 MiB of text twice.
  EXPECT_TRUE(r->Stdout == in);
}

TEST(CommandEnvTest, MergeEnv) {
  struct mergeCase {
    std::vector<std::string> base;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::vector<std::string> want;
  };
  // The first case also unsets "home", which must leave HOME alone. In the second both A entries
  // go, and in the fourth an entry without an equals sign is still matched by its name.
  const mergeCase cases[] = {
      // Names compare exactly here: Path and PATH are two variables.
      {{"Path=a", "HOME=h"}, {{"PATH", "b"}}, {"home"}, {"Path=a", "HOME=h", "PATH=b"}},
      {{"A=1", "B=2", "A=3"}, {}, {"A"}, {"B=2"}},
      {{"A=1", "B=2", "C=3"}, {{"B", "x"}, {"A", "y"}}, {}, {"C=3", "A=y", "B=x"}},
      {{"NOEQ", "X=1"}, {{"NOEQ", "v"}}, {}, {"X=1", "NOEQ=v"}},
      {{}, {}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeEnv(c.base, c.set, c.unset), c.want);
}

TEST(CommandStopTest, TimeOutAndCancellation) {
  {
    // With exec the shell becomes the sleep, so the reported signal is the one that ended the
    // sleep itself.
    Spec s = sh("exec sleep 30");
    s.Timeout = 200ms;
    auto p = Start(base::Background(), s);
    ASSERT_TRUE(p);
    auto r = finish(*p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ExitCode, -1);
    EXPECT_EQ(r->Signal, "SIGTERM");
    EXPECT_TRUE(r->TimedOut);
    EXPECT_FALSE(r->Success());
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto p = Start(ctx, sh("exec sleep 30"));
    ASSERT_TRUE(p);
    cancel();
    auto r = finish(*p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ExitCode, -1);
    EXPECT_EQ(r->Signal, "SIGTERM");
    // A cancelled context calls Stop directly; only the timer's path through onTimeout sets
    // TimedOut.
    EXPECT_FALSE(r->TimedOut);
  }
  {
    // An already ended context stops the child at once.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Start still succeeds here: the ended context does not refuse the child but stops it right
    // after it has started.
    cancel();
    auto p = Start(ctx, sh("exec sleep 30"));
    ASSERT_TRUE(p);
    auto r = finish(*p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Signal, "SIGTERM");
  }
}

TEST(CommandStopTest, DetachedChildOutlivesTheCallerUntilItsTimeOut) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Spec s = sh("exec sleep 30");
  s.Detach = true;
  // Long enough that the child is surely alive during the 500 ms check below, with about a second
  // to spare, and far shorter than its 30-second sleep.
  s.Timeout = 1500ms;
  auto p = Start(ctx, s);
  ASSERT_TRUE(p);
  cancel();
  EXPECT_FALSE((*p)->Done().WaitFor(500ms));
  EXPECT_TRUE((*p)->Running());
  auto r = finish(*p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->TimedOut);
  EXPECT_EQ(r->Signal, "SIGTERM");
}

TEST(CommandStopTest, SigkillAfterTheGraceWhenSigtermIsIgnored) {
  // With a fake clock the grace passes only when the test advances it, so no real two seconds are
  // spent waiting.
  base::FakeClock clock;
  // An ignored SIGTERM is inherited, so the shell and its sleep both ignore it.
  Spec s = sh("trap '' TERM; echo ready; sleep 30; echo never");
  s.Clock = &clock;
  s.Stdout = OutputMode::OutputStream;
  auto p = Start(base::Background(), s);
  ASSERT_TRUE(p);
  // Waiting for "ready" makes sure the trap is set before SIGTERM is sent; otherwise the signal
  // could end the shell.
  auto c = nextChunk(**p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Data, "ready\n");
  (*p)->Stop();
  (*p)->Stop();  // once
  EXPECT_FALSE((*p)->Exited().WaitFor(300ms));
  // One waiter is the grace timer: no time-out was set, and the second Stop armed nothing.
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(kStopGrace);
  // SIGKILL has to reach the sleep as well. If it lived on, it would hold the pipe open, and the
  // quiet period after the exit would not run out on a clock that stands still.
  auto r = finish(*p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Signal, "SIGKILL");
  EXPECT_EQ(r->ExitCode, -1);
}

TEST(CommandStopTest, StopAfterTheExitDoesNothing) {
  base::FakeClock clock;
  Spec s = sh("exit 4");
  s.Clock = &clock;
  auto p = Start(base::Background(), s);
  ASSERT_TRUE(p);
  ASSERT_TRUE(finish(*p));
  (*p)->Stop();
  // This is the first Stop, so it gets past the once-only check and returns because the exit was
  // already collected.
  EXPECT_EQ(clock.Waiters(), 0);  // no grace timer
  EXPECT_FALSE((*p)->Signal(SIGKILL));
  EXPECT_EQ((*p)->Result()->ExitCode, 4);
}

TEST(CommandStopTest, SignalReachesTheGroup) {
  // The shell prints the process id of its background sleep and then waits, so both are alive when
  // the signal is sent. Streaming the output lets the test read that id while they still run.
  Spec s = sh("sleep 30 & echo $!; wait");
  s.Stdout = OutputMode::OutputStream;
  auto p = Start(base::Background(), s);
  ASSERT_TRUE(p);
  auto c = nextChunk(**p);
  ASSERT_TRUE(c);
  pid_t grandchild = std::atoi(c->Data.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE((*p)->Signal(SIGKILL));
  auto r = finish(*p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Signal, "SIGKILL");
  EXPECT_TRUE(endsWithin(grandchild, 10s));
}

TEST(CommandGrandchildTest, AStopLeavesNeitherProcess) {
  Spec s = sh("sleep 30 & echo $!; wait");
  s.Stdout = OutputMode::OutputStream;
  auto p = Start(base::Background(), s);
  ASSERT_TRUE(p);
  auto c = nextChunk(**p);
  ASSERT_TRUE(c);
  pid_t grandchild = std::atoi(c->Data.c_str());
  ASSERT_GT(grandchild, 0);
  pid_t child = (*p)->Pid();
  (*p)->Stop();
  auto r = finish(*p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Signal, "SIGTERM");
  // The child has been waited for, so its /proc entry is gone. The grandchild is collected by
  // another process and may take a little longer.
  EXPECT_TRUE(ended(child));
  EXPECT_TRUE(endsWithin(grandchild, 10s));
}

TEST(CommandGrandchildTest, AGrandchildHoldingThePipeDoesNotKeepTheCapture) {
  // The sleep inherits both output pipes and keeps them open after the shell has ended, so end of
  // file does not come. Only the quiet period can finish the capture.
  auto p = Start(base::Background(), sh("sleep 30 & echo $! >&2; echo hi"));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Exited().WaitFor(30s));
  auto exited = std::chrono::steady_clock::now();
  auto r = finish(*p);
  auto took = std::chrono::steady_clock::now() - exited;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Stdout, "hi\n");
  EXPECT_EQ(r->ExitCode, 0);
  // A little under the one-second quiet period, because the test notes the exit slightly later
  // than the loop does. The upper bound stays well below the 30 seconds of the sleep.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  // The shell ended by itself and nothing signalled the group, so the test has to end the sleep.
  pid_t grandchild = std::atoi(r->Stderr.c_str());
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

TEST(CommandStreamTest, AFloodingChildIsHeldByTheQueue) {
  // 256 MiB written to a streamed stdout while the consumer is mostly busy:
  // the queue never holds more than 16 chunks.
  const size_t total = size_t{256} << 20;
  Spec s = sh("head -c 268435456 /dev/zero");
  s.Stdout = OutputMode::OutputStream;
  // Notify runs on the child's task while the test reads the counter on its own thread, hence an
  // atomic.
  std::atomic<int> notified{0};
  s.Notify = [&] { notified++; };
  auto p = Start(base::Background(), s);
  ASSERT_TRUE(p);
  // In this time the queue fills to at most 16 chunks of 32768 bytes, 512 KiB, and the child then
  // blocks on its pipe.
  std::this_thread::sleep_for(300ms);  // the consumer is busy
  size_t got = 0, maxQueued = 0, chunks = 0;
  while (true) {
    maxQueued = std::max(maxQueued, (*p)->Chunks()->Len());
    auto c = (*p)->Chunks()->TryRecv();
    if (!c) {
      // Both conditions are needed: Done can close while chunks are still queued, and an empty
      // queue alone may just mean a slow child.
      if ((*p)->Done().IsClosed() && (*p)->Chunks()->Len() == 0) break;
      base::WaitAny({(*p)->Chunks()->Readable(), (*p)->Done()}, 1s);
      continue;
    }
    EXPECT_LE(c->Data.size(), kReadSize);
    got += c->Data.size();
    ++chunks;
    // 256 MiB comes in at least 8192 chunks, so the reader pauses at least eight times and the
    // queue can fill again.
    if (chunks % 1024 == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got, total);
  EXPECT_LE(maxQueued, kChunkQueueSize);
  // Notify is called once for each queued chunk, including one that had to wait for room, so the
  // two counts must agree.
  EXPECT_EQ(static_cast<size_t>(notified.load()), chunks);
  auto r = (*p)->Result();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success());
  EXPECT_EQ(r->Stdout, "");
}

TEST(CommandStreamTest, BothStreamsKeepTheirOwnOrder) {
  Spec s = sh("for i in 1 2 3 4 5; do echo o$i; echo e$i >&2; done");
  s.Stdout = OutputMode::OutputStream;
  s.Stderr = OutputMode::OutputStream;
  auto p = Start(base::Background(), s);
  ASSERT_TRUE(p);
  // How the text is cut into chunks is not fixed, so the joined text of each stream is compared
  // and not the single chunks.
  std::string out, err;
  while (auto c = nextChunk(**p)) (c->Stderr ? err : out) += c->Data;
  EXPECT_EQ(out, "o1\no2\no3\no4\no5\n");
  EXPECT_EQ(err, "e1\ne2\ne3\ne4\ne5\n");
}

TEST(CommandStreamTest, AbandonedOutputIsDroppedAndTheChildGoesOn) {
  base::Signal abandon;
  // The 8 MiB are far more than the queue and the pipe can hold, so head blocks until the output
  // is abandoned. The word on stderr comes only if the shell gets past it.
  Spec s = sh("head -c 8388608 /dev/zero; echo end >&2");
  s.Stdout = OutputMode::OutputStream;
  s.Abandon = abandon;
  auto p = Start(base::Background(), s);
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(200ms);  // the queue fills and the reader waits
  EXPECT_LE((*p)->Chunks()->Len(), kChunkQueueSize);
  // Nobody takes a chunk in this test, so closing the signal is the only thing that can wake the
  // waiting loop.
  abandon.Close();
  auto r = finish(*p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success());
  EXPECT_EQ(r->Stderr, "end\n");
}

TEST(CommandCaptureTest, TheCapPassedStopsTheCommand) {
  Spec s;
  // It writes without end, so only the limit of 1048576 bytes can finish it.
  s.Argv = {"yes"};
  s.Env = kEnv;
  s.CaptureLimit = 1 << 20;
  auto p = Start(base::Background(), s);
  ASSERT_TRUE(p);
  auto r = finish(*p);
  // The child was ended by a signal, but the capture failure takes the place of an ordinary
  // result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "jov.exec: stdout passed 1048576 bytes, so the command was stopped; stream large output to a function "
            "with jov.exec.start");
}

TEST(CommandStdinTest, WritesCloseAndFailures) {
  Spec s = sh("cat");
  s.OpenStdin = true;
  s.Stdout = OutputMode::OutputStream;
  auto p = Start(base::Background(), s);
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->WriteStdin(base::Background(), "hello\n"));
  // The text comes back while the input is still open, so a write reaches the child without
  // waiting for a close.
  auto c = nextChunk(**p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Data, "hello\n");
  (*p)->CloseStdin();
  (*p)->CloseStdin();
  // CloseStdin refuses new writes at once, so this does not depend on whether the loop has closed
  // the pipe yet.
  EXPECT_TRUE(base::Is((*p)->WriteStdin(base::Background(), "late"), ErrStdinClosed));
  auto r = finish(*p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success());
  EXPECT_TRUE(base::Is((*p)->WriteStdin(base::Background(), "after"), ErrStdinClosed));

  // Without OpenStdin there is nothing to write to.
  auto q = Start(base::Background(), sh("true"));
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->WriteStdin(base::Background(), "x").message(), "stdin is closed");
  finish(*q);
}

TEST(CommandStdinTest, AWriteBoundedByItsContext) {
  // The child never reads: the write fills the pipe and waits, the context
  // ends it, and the input is closed.
  Spec s = sh("sleep 30");
  s.OpenStdin = true;
  // Only a backstop, in case the write does not end with its context.
  s.Timeout = 20s;
  auto p = Start(base::Background(), s);
  ASSERT_TRUE(p);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  // The 4 MiB are far more than the pipe takes, so the write is still unfinished when the 300 ms
  // are over.
  base::Error err = (*p)->WriteStdin(ctx, std::string(4 << 20, 'x'));
  cancel();
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(base::Is((*p)->WriteStdin(base::Background(), "x"), ErrStdinClosed));
  (*p)->Stop();
  // A child ended by a signal still gives a result, not an error.
  ASSERT_TRUE(finish(*p));
}

TEST(CommandStdinTest, AChildThatClosesItsInputFailsTheWrite) {
  Spec s = sh("exec 0<&-; echo closed; sleep 30");
  s.OpenStdin = true;
  s.Stdout = OutputMode::OutputStream;
  auto p = Start(base::Background(), s);
  ASSERT_TRUE(p);
  // The line "closed" shows that the read end is gone. Written earlier, the one byte could fit
  // into the pipe's buffer and count as a success.
  ASSERT_TRUE(nextChunk(**p));
  base::Error err = (*p)->WriteStdin(base::Background(), "x");
  // The system's own error is passed on here, not ErrStdinClosed, because the parent's side was
  // still open.
  EXPECT_EQ(err.message(), "broken pipe");
  (*p)->Stop();
  ASSERT_TRUE(finish(*p));
}

}  // namespace
}  // namespace internal::script::command
