/*
 * Checks what each stop signal does to a real process by running the test binary again as a child
 * that sends signals to itself. The parent passes a mode through an environment variable, waits
 * for the child and compares one number made from its exit status or fatal signal. In the child
 * the same variable picks a scenario, and each failed check leaves through _exit with a code of
 * its own, so the number tells which check failed.
 */
#include "base/sync/ossignal.h"
#include "base/sync/signalwatch.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace base {
namespace {

using namespace std::chrono_literals;

// The test binary again, running only OsSignalChild.Run in the given mode;
// hup_ignored starts it with SIGHUP ignored, as nohup does.
int RunOsSignalChild(const std::string& mode, bool hup_ignored) {
  std::string filter = "--gtest_filter=OsSignalChild.Run";
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  std::vector<std::string> env_s;
  for (char** e = environ; *e; e++) env_s.emplace_back(*e);
  env_s.push_back("JOV_OSSIGNAL_CHILD=" + mode);
  // Pointers are taken only after env_s is complete, since a push_back could move the strings they
  // point into.
  std::vector<char*> env;
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, none;
  sigemptyset(&def);
  sigemptyset(&none);
  // An ignored signal stays ignored across exec, so SIGHUP is reset to its default here in case
  // the test itself runs with it ignored.
  if (!hup_ignored) sigaddset(&def, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  struct sigaction old{};
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  // Spawn attributes can only reset a signal to its default, so the parent ignores SIGHUP itself
  // for the length of the spawn and the child inherits that.
  if (hup_ignored) sigaction(SIGHUP, &ign, &old);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, &attr, argv.data(), env.data());
  if (hup_ignored) sigaction(SIGHUP, &old, nullptr);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // The offset keeps a death by signal apart from exit statuses, which end at 255: SIGHUP, 1 on
  // Linux, gives 1001.
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(OsSignalChild, Run) {
  const char* mode_c = std::getenv("JOV_OSSIGNAL_CHILD");
  if (!mode_c) GTEST_SKIP() << "runs only as a child of the signal tests";
  std::string mode = mode_c;
  BlockStopSignals();
  StopSignals stop = NotifyStopSignals(Background());
  if (mode == "term" || mode == "int") {
    // Twice: the second is absorbed, not the default action.
    ::kill(::getpid(), mode == "term" ? SIGTERM : SIGINT);
    ::kill(::getpid(), mode == "term" ? SIGTERM : SIGINT);
    if (!stop.ctx.Done().WaitFor(10s)) _exit(20);
    // Leaves time for a second signal to act; with the default action the child would die and
    // report 1000 plus the signal.
    std::this_thread::sleep_for(50ms);
    stop.Stop();
    _exit(0);
  }
  if (mode == "twice") {
    // Signals of one kind are not queued: the second is sent once the first was read.
    ::kill(::getpid(), SIGINT);
    if (!stop.ctx.Done().WaitFor(10s)) _exit(30);
    if (stop.again.Done().WaitFor(100ms)) _exit(31);
    ::kill(::getpid(), SIGTERM);
    if (!stop.again.Done().WaitFor(10s)) _exit(32);
    stop.Stop();
    _exit(0);
  }
  if (mode == "hup-watched") {
    std::atomic<int> seen{0};
    auto remove = OnHangup([&] { seen++; });
    ::kill(::getpid(), SIGHUP);
    for (int i = 0; i < 1000 && seen.load() == 0; i++) std::this_thread::sleep_for(10ms);
    if (seen.load() != 1 || stop.ctx.IsDone()) _exit(21);
    remove();
    ::kill(::getpid(), SIGHUP);  // nobody watches now: the default action
    // Outlasts the delivery: the child is expected to die during this sleep, so reaching the exit
    // below means it survived.
    std::this_thread::sleep_for(5s);
    _exit(22);
  }
  if (mode == "hup-ignored") {
    if (!HangupIgnoredAtStart()) _exit(23);
    auto remove = OnHangup([] { _exit(24); });
    ::kill(::getpid(), SIGHUP);
    std::this_thread::sleep_for(200ms);
    remove();
    stop.Stop();
    _exit(0);
  }
  if (mode == "watched") {
    // A watcher hears which signal came before the run's context ends.
    std::atomic<int> seen{0};
    std::atomic<bool> endedFirst{false};
    auto unwatch = WatchStopSignals([&](int sig) {
      // Sampled inside the watcher, so it tells whether the context had ended before the watcher
      // was called.
      endedFirst = stop.ctx.IsDone();
      seen = sig;
    });
    ::kill(::getpid(), SIGTERM);
    if (!stop.ctx.Done().WaitFor(10s)) _exit(40);
    if (seen.load() != SIGTERM || endedFirst.load()) _exit(41);
    unwatch();
    seen = 0;
    ::kill(::getpid(), SIGINT);
    if (!stop.again.Done().WaitFor(10s)) _exit(42);
    if (seen.load() != 0) _exit(43);
    stop.Stop();
    _exit(0);
  }
  if (mode == "int-ignored") {
    // An interrupt is read and dropped; a termination still ends the run.
    IgnoreInterrupts();
    auto unwatch = WatchStopSignals([](int sig) {
      if (sig == SIGINT) _exit(29);
    });
    ::kill(::getpid(), SIGINT);
    if (stop.ctx.Done().WaitFor(300ms)) _exit(27);
    ::kill(::getpid(), SIGTERM);
    if (!stop.ctx.Done().WaitFor(10s)) _exit(28);
    stop.Stop();
    _exit(0);
  }
  if (mode == "pipe") {
    int p[2];
    if (::pipe(p) != 0) _exit(25);
    ::close(p[0]);
    // With no reader left the write raises SIGPIPE; ignored, it fails with EPIPE instead of
    // killing the child.
    if (::write(p[1], "x", 1) >= 0 || errno != EPIPE) _exit(26);
    stop.Stop();
    _exit(0);
  }
  // A mode that no branch knows fails its row instead of passing as 0.
  _exit(99);
}

TEST(OsSignal, WhatEachSignalDoes) {
  struct Row {
    std::string mode;
    bool hup_ignored;
    int want;  // exit status, or 1000 + the signal that ended it
  };
  const Row rows[] = {
      {"term", false, 0},
      {"int", false, 0},
      {"twice", false, 0},
      {"hup-watched", false, 1000 + SIGHUP},
      {"hup-ignored", true, 0},
      {"pipe", false, 0},
      {"int-ignored", false, 0},
      {"watched", false, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(RunOsSignalChild(r.mode, r.hup_ignored), r.want) << r.mode;
}

}  // namespace
}  // namespace base
