// Reading a program's output through a Primary against a bare read(2) loop
// on a pty made the same way, in the same run: a child writes 256 MiB of
// zeros, the reader takes 64 KiB at a time. Compare bytes_per_second.
//
// Spawning a child with and without a large touched heap in the server:
// the clone shares the server's memory, so the cost should not grow.
//
// A terminal's processes as a port scan lists them (a shell with a
// background child), walked from the session's leader and the reapers
// against read from the whole process table, in the same run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/exec/exec.h"
#include "base/fs/fd.h"
#include "internal/pty/pty.h"

namespace {

constexpr const char* kBytes = "268435456";

void BM_PrimaryRead(benchmark::State& state) {
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (auto _ : state) {
    base::Cmd cmd;
    cmd.path = "/usr/bin/head";
    cmd.args = {"head", "-c", kBytes, "/dev/zero"};
    auto p = internal::pty::Start(cmd);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    for (;;) {
      auto n = (*p)->Read(buf);
      if (!n) break;
      total += static_cast<int64_t>(*n);
    }
    (*p)->WaitChild();
    (void)(*p)->Close();
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_PrimaryRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BareRead(benchmark::State& state) {
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (auto _ : state) {
    base::Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    grantpt(master.get());
    unlockpt(master.get());
    char name[128];
    ptsname_r(master.get(), name, sizeof name);
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ioctl(master.get(), TIOCSWINSZ, &ws);
    base::Fd replica(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    base::SpawnRequest req{.path = "/usr/bin/head",
                           .args = {"head", "-c", kBytes, "/dev/zero"},
                           .fds = {replica.get(), replica.get(), replica.get()}};
    req.attr.setsid = true;
    req.attr.ctty = 0;
    auto child = base::Spawn(req);
    if (!child) {
      state.SkipWithError(child.error().message().c_str());
      return;
    }
    replica.Reset();
    for (;;) {
      const ssize_t n = read(master.get(), buf.data(), buf.size());
      if (n <= 0) break;  // EIO once head has exited and its output is read
      total += n;
    }
    (*child)->Wait();
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Spawn(benchmark::State& state) {
  // A server-sized heap, touched so that its pages are really mapped.
  std::vector<char> heap(static_cast<size_t>(state.range(0)) << 20);
  std::memset(heap.data(), 1, heap.size());
  for (auto _ : state) {
    auto child = base::Spawn({.path = "/bin/true"});
    if (!child) {
      state.SkipWithError(child.error().message().c_str());
      return;
    }
    (*child)->Wait();
  }
  benchmark::DoNotOptimize(heap.data());
}
BENCHMARK(BM_Spawn)->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The C library's spawn, as a yardstick for BM_Spawn.
void BM_PosixSpawn(benchmark::State& state) {
  std::vector<char> heap(static_cast<size_t>(state.range(0)) << 20);
  std::memset(heap.data(), 1, heap.size());
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status;
    waitpid(pid, &status, 0);
  }
  benchmark::DoNotOptimize(heap.data());
}
BENCHMARK(BM_PosixSpawn)->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TerminalProcessIDs(benchmark::State& state) {
  base::Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", "sleep 300 & echo started; wait"};
  auto p = internal::pty::Start(cmd);
  if (!p) {
    state.SkipWithError(p.error().message().c_str());
    return;
  }
  std::vector<char> buf(256);
  (void)(*p)->Read(buf);
  internal::pty::ProcessTable table;
  table.Walk = state.range(0) != 0;
  std::vector<uint32_t> ids;
  for (auto _ : state) {
    table.Reset();
    ids.clear();
    if (base::Error err = (*p)->AppendProcessIDs(ids, &table)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.counters["processes"] = static_cast<double>(ids.size());
  state.SetLabel(table.Walk ? "walk" : "whole table");
  for (uint32_t id : ids) ::kill(static_cast<pid_t>(id), SIGKILL);
  (void)(*p)->Close();
  (*p)->WaitChild();
}
BENCHMARK(BM_TerminalProcessIDs)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
