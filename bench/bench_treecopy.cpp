// A tree copied three ways on one file system, in one run: Pack through a
// socket pair into Extract and Commit (BM_Treecopy), GNU tar piped into GNU
// tar through a socket pair (BM_TarTar), and cp -r (BM_CpR). Two trees:
// "big" is 4 files of 64 MiB, "small" 20,000 files of 1 KiB in 200
// directories. The file system is the directory in JOV_BENCH_DIR, /dev/shm
// when unset (tmpfs, where the per-file fsync of the extraction costs only
// its system call); run it again with JOV_BENCH_DIR=/var/tmp for a disk.
// Compare real_time of BM_Treecopy with BM_TarTar for each tree.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/io/io.h"
#include "base/sync/context.h"
#include "internal/treecopy/treecopy.h"

extern char** environ;

namespace {

namespace tc = internal::treecopy;
namespace fs = std::filesystem;

std::string benchRoot() {
  // Never destroyed: the exit hook removes it after static destructors ran.
  static const std::string& root = *new std::string([] {
    const char* env = std::getenv("JOV_BENCH_DIR");
    std::string base = env && *env ? env : "/dev/shm";
    std::string tmpl = base + "/jov-bench-treecopy-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] { fs::remove_all(benchRoot()); });
    return tmpl;
  }());
  return root;
}

// The source tree of the kind, made once: <root>/src-<kind>/tree.
std::string source(const std::string& kind) {
  std::string dir = benchRoot() + "/src-" + kind;
  if (fs::exists(dir)) return dir;
  std::string tree = dir + "/tree";
  fs::create_directories(tree);
  if (kind == "big") {
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>(i * 2654435761u >> 13);
    for (int f = 0; f < 4; f++) {
      std::ofstream out(tree + "/file" + std::to_string(f), std::ios::binary);
      for (int m = 0; m < 64; m++) out << chunk;
    }
  } else {
    std::string content(1024, 'k');
    for (int d = 0; d < 200; d++) {
      std::string sub = tree + "/dir" + std::to_string(d);
      fs::create_directories(sub);
      for (int f = 0; f < 100; f++) std::ofstream(sub + "/f" + std::to_string(f), std::ios::binary) << content;
    }
  }
  return dir;
}

// A fresh, empty destination; the previous one is removed untimed.
std::string freshDest(benchmark::State& state) {
  state.PauseTiming();
  std::string dest = benchRoot() + "/dest";
  fs::remove_all(dest);
  fs::create_directories(dest);
  ::sync();
  state.ResumeTiming();
  return dest;
}

void BM_Treecopy(benchmark::State& state, const std::string& kind) {
  std::string src = source(kind);
  for (auto _ : state) {
    std::string dest = freshDest(state);
    auto plan = tc::NewPlan({src + "/tree"}, true);
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    base::Error packErr;
    std::thread sender([&] {
      base::FdWriter w(sv[0]);
      packErr = tc::Pack(base::Background(), w, *plan, nullptr);
      ::shutdown(sv[0], SHUT_WR);
    });
    base::FdReader r(sv[1]);
    auto dir = tc::NewStaging(dest);
    auto [staged, err] = tc::Extract(base::Background(), r, *dir, plan->GetTotals(), nullptr);
    sender.join();
    ::close(sv[0]);
    ::close(sv[1]);
    if (!err) err = staged->Commit(tc::Dest{dest, ""});
    base::Error closeErr = staged->Close();
    if (err || packErr || closeErr) {
      state.SkipWithError((err ? err : packErr ? packErr : closeErr).message().c_str());
      return;
    }
  }
}

pid_t spawn(const std::vector<std::string>& args, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool waitOK(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_TarTar(benchmark::State& state, const std::string& kind) {
  std::string src = source(kind);
  for (auto _ : state) {
    std::string dest = freshDest(state);
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    pid_t c = spawn({"tar", "--format=pax", "-C", src, "-cf", "-", "tree"}, -1, sv[0]);
    pid_t x = spawn({"tar", "-C", dest, "-xf", "-"}, sv[1], -1);
    ::close(sv[0]);
    ::close(sv[1]);
    if (!waitOK(c) || !waitOK(x)) {
      state.SkipWithError("tar failed");
      return;
    }
  }
}

void BM_CpR(benchmark::State& state, const std::string& kind) {
  std::string src = source(kind);
  for (auto _ : state) {
    std::string dest = freshDest(state);
    if (!waitOK(spawn({"cp", "-r", src + "/tree", dest + "/tree"}, -1, -1))) {
      state.SkipWithError("cp failed");
      return;
    }
  }
}

BENCHMARK_CAPTURE(BM_Treecopy, big, std::string("big"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TarTar, big, std::string("big"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CpR, big, std::string("big"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Treecopy, small, std::string("small"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TarTar, small, std::string("small"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CpR, small, std::string("small"))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
