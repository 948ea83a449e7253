/*
 * Runs real /bin/sh scripts through Run, Output and CombinedOutput and checks how they end: killed
 * by their context, refused before a start, or finished with their output captured. Scripts are
 * built by Sh. The time checks set a 10 s bound against 30 s sleeps, so a call that waits for the
 * sleep itself fails.
 */
#include "internal/executil/executil.h"

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/sync/context.h"

namespace internal::executil {
namespace {

using namespace std::chrono_literals;

base::Cmd Sh(const std::string& script) { return base::Command("/bin/sh", {"-c", script}); }

TEST(RunTest, CancelKillsTheProgram) {
  // Also with a context that ended before the start, the result has to be a killed program's exit
  // error and not a bare context error, so both orders share the same checks.
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "context ended before the start" : "context ends while it runs");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (early) cancel();
    base::Cmd cmd = Sh("sleep 30");
    std::thread later;
    if (!early) later = std::thread([c = cancel] {
      std::this_thread::sleep_for(50ms);
      c();
    });
    const auto start = std::chrono::steady_clock::now();
    base::Error err = executil::Run(ctx, cmd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const auto* exit = base::As<base::ExitError>(err);
    ASSERT_NE(exit, nullptr) << err.message();
    EXPECT_EQ(exit->Signal(), SIGKILL);
    if (later.joinable()) later.join();
  }
}

// A grandchild that keeps the output pipe open must not hold Run once the
// context has ended and the program is gone.
TEST(RunTest, PipesHeldByChildrenDoNotHoldRunAfterCancel) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  // The background sleep inherits the output pipe. Killing the shell alone leaves that pipe open
  // for up to 30 s, so Output has to give up reading it by itself.
  base::Cmd cmd = Sh("sleep 30 & echo started; wait");
  const auto start = std::chrono::steady_clock::now();
  Captured c = Output(ctx, cmd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(c.out, "started\n");
  EXPECT_NE(base::As<base::ExitError>(c.err), nullptr) << c.err.message();
  cancel();
}

TEST(RunTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(base::Cmd&)> prep;
    const char* want;
  };
  const Case cases[] = {
      {"lookup failed", [](base::Cmd& c) { c = base::Command("no-such-program-jov-test"); }, "executable file not found"},
      {"attributes", [](base::Cmd& c) { c.attr.setsid = true; }, "executil: "},
      {"stdin writer", [](base::Cmd& c) { c.stdin_ = base::Stream::Writer([](std::string_view) {}); }, "executil: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Cmd cmd = Sh("true");
    tc.prep(cmd);
    base::Error err = executil::Run(base::Background(), cmd);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(tc.want), std::string::npos) << err.message();
    // A refusal comes before any process exists.
    EXPECT_EQ(cmd.process, nullptr);
  }
  // The first run succeeds and leaves the command started, which is why the second is refused.
  base::Cmd cmd = Sh("true");
  ASSERT_FALSE(executil::Run(base::Background(), cmd));
  EXPECT_TRUE(executil::Run(base::Background(), cmd)) << "a second run of one command";
}

TEST(OutputTest, ExitErrorCarriesStderr) {
  base::Cmd cmd = Sh("echo out; echo oops >&2; exit 2");
  Captured c = Output(base::Background(), cmd);
  EXPECT_EQ(c.out, "out\n");
  const auto* e = base::As<ExitError>(c.err);
  ASSERT_NE(e, nullptr) << c.err.message();
  EXPECT_EQ(e->Stderr(), "oops\n");
  // The message stays that of the exit alone; the captured text is reached only through Stderr().
  EXPECT_EQ(c.err.message(), "exit status 2");
  ASSERT_NE(base::As<base::ExitError>(c.err), nullptr);
  EXPECT_EQ(base::As<base::ExitError>(c.err)->Code(), 2);
}

TEST(OutputTest, CombinedKeepsOrder) {
  // The streams alternate, so a capture that appended one stream after the other would give one,
  // three, two.
  base::Cmd cmd = Sh("echo one; sleep 0.05; echo two >&2; sleep 0.05; echo three");
  Captured c = CombinedOutput(base::Background(), cmd);
  EXPECT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(c.out, "one\ntwo\nthree\n");
}

}  // namespace
}  // namespace internal::executil
