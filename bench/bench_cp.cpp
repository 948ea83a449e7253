// `jov cp -r` up and down through a real `jov server run`, against `cp -r`
// and `tar -C src -cf - . | tar -C dst -xf -` on the same tree in the same
// run; and, through a loopback sshd (the sshtest fixture), `jov -S
// ssh://host/socket cp -r` up and down against `tar c | ssh host tar x`.
// Trees: "mixed" is 3,000 files of 4 KiB (in 30 directories) and 16 of
// 8 MiB; "small" is 10,000 files of 200 to 500 bytes in 100 directories;
// "large" is one file of 600 MB. The file system is JOV_BENCH_DIR, else
// /dev/shm when present (tmpfs: the figures measure the programs rather
// than the disk), else /var/tmp. On a disk, set JOV_BENCH_SYNC=1 so the
// peers are followed by `sync -f`, since the block and jov cp flush every
// file before they report success. Each jov run reports over_tar: its mean
// over the mean of the tar peer of the same tree and route, which runs
// first (goal: at most 1.5 for small, 1.1 for large).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/sshtest/sshtest.h"

namespace {

namespace fs = std::filesystem;

std::string benchRoot() {
  // Never destroyed: the removal at exit still needs it.
  static const std::string& root = *new std::string([] {
    std::string base;
    if (const char* d = std::getenv("JOV_BENCH_DIR"); d != nullptr && *d != 0) {
      base = d;
    } else if (fs::is_directory("/dev/shm")) {
      base = "/dev/shm";
    } else {
      base = "/var/tmp";
    }
    std::string t = base + "/jovbenchcp.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(benchRoot(), ec);
    });
    return t;
  }());
  return root;
}

bool syncPeers() {
  const char* s = std::getenv("JOV_BENCH_SYNC");
  return s != nullptr && std::strcmp(s, "1") == 0;
}

// The ssh wrapper of the fixture, when it runs, comes first on PATH.
std::string& sshBinDir() {
  static std::string* d = new std::string();
  return *d;
}

std::vector<std::string> benchEnv() {
  const std::string root = benchRoot();
  return {"PATH=" + (sshBinDir().empty() ? "" : sshBinDir() + ":") + "/usr/bin:/bin",
          "HOME=" + root,
          "SHELL=/bin/sh",
          "JOV_RUNTIME_DIR=" + root + "/run",
          "XDG_RUNTIME_DIR=" + root + "/run",
          "XDG_STATE_HOME=" + root + "/state",
          "XDG_CONFIG_HOME=" + root + "/config",
          "JOV_SERVER=" + root + "/server.sock",
          "JOV_AUTOSTART=false"};
}

// Starts args with standard output and error going to errPath; -1 on failure.
pid_t start(const std::vector<std::string>& args, const std::string& errPath = "/dev/null") {
  std::vector<std::string> env = benchEnv();
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool run(const std::vector<std::string>& args) {
  pid_t pid = start(args, benchRoot() + "/commands.log");
  if (pid < 0) return false;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void writeRandom(const std::string& path, size_t n, std::mt19937_64& rng) {
  std::string buf(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&buf[i], &v, 8);
  }
  std::ofstream(path, std::ios::binary).write(buf.data(), std::streamsize(n));
}

// The source tree of a kind, made once: <root>/src-<kind>/tree.
std::string sourceTree(const std::string& kind) {
  const std::string src = benchRoot() + "/src-" + kind;
  if (fs::exists(src)) return src;
  std::mt19937_64 rng(7);
  const std::string tree = src + "/tree";
  if (kind == "mixed") {
    for (int d = 0; d < 30; ++d) {
      const std::string dir = tree + "/small/d" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) writeRandom(dir + "/f" + std::to_string(f), 4096, rng);
    }
    fs::create_directories(tree + "/large");
    for (int f = 0; f < 16; ++f) writeRandom(tree + "/large/b" + std::to_string(f), size_t(8) << 20, rng);
  } else if (kind == "small") {
    for (int d = 0; d < 100; ++d) {
      const std::string dir = tree + "/d" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) writeRandom(dir + "/f" + std::to_string(f), 200 + rng() % 301, rng);
    }
  } else if (kind == "large") {
    fs::create_directories(tree);
    writeRandom(tree + "/big", size_t(600) * 1000 * 1000, rng);
  }
  return src;
}

// Means of the peers by route and tree, for the ratios.
std::map<std::string, double>& peerMeans() {
  static auto* m = new std::map<std::string, double>();
  return *m;
}

using Clock = std::chrono::steady_clock;

// Times body per iteration (after prepare, untimed) and reports the mean
// in ms; a peer records its mean, a jov run reports over_tar against it.
template <typename Prepare, typename Body>
void timed(benchmark::State& state, const std::string& key, bool peer, Prepare prepare, Body body) {
  double total = 0;
  for (auto _ : state) {
    prepare();
    const auto t0 = Clock::now();
    const char* failed = body();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed != nullptr) {
      state.SkipWithError(failed);
      return;
    }
    state.SetIterationTime(s);
    total += s;
  }
  const double mean = total / double(state.iterations());
  state.counters["mean_ms"] = mean * 1e3;
  if (peer) {
    peerMeans()[key] = mean;
  } else if (auto it = peerMeans().find(key); it != peerMeans().end() && it->second > 0) {
    state.counters["over_tar"] = mean / it->second;
  }
}

// One `jov server run` for the whole run, with one session; stopped at exit.
struct cpServer {
  std::string err;
  pid_t pid = -1;

  static cpServer& get() {
    static cpServer* s = [] {
      auto* c = new cpServer();
      c->begin();
      return c;
    }();
    return *s;
  }

  void begin() {
    const std::string root = benchRoot();
    fs::create_directories(root + "/run");
    pid = start({JOV_BINARY, "server", "run", "--listen", root + "/server.sock"}, root + "/server.log");
    if (pid < 0) {
      err = "cannot start jov server run";
      return;
    }
    std::atexit([] {
      auto& s = get();
      if (s.pid > 0) {
        ::kill(s.pid, SIGTERM);
        ::waitpid(s.pid, nullptr, 0);
      }
    });
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
      up = run({JOV_BINARY, "ls", "-q"});
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up || !run({JOV_BINARY, "api", "call", "session.create", "{}"})) err = "the server never answered";
  }
};

void fresh(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
}

void afterPeer(const std::string& dir) {
  if (syncPeers()) run({"/usr/bin/sync", "-f", dir});
}

void BM_CpR(benchmark::State& state, const std::string& kind) {
  const std::string src = sourceTree(kind), dst = benchRoot() + "/dst";
  timed(
      state, "cp " + kind, false, [&] { fresh(dst); },
      [&]() -> const char* {
        if (!run({"/bin/cp", "-r", src + "/tree", dst + "/tree"})) return "cp -r failed";
        afterPeer(dst);
        return nullptr;
      });
}

void BM_TarPipe(benchmark::State& state, const std::string& kind) {
  const std::string src = sourceTree(kind), dst = benchRoot() + "/dst";
  timed(
      state, "local " + kind, true, [&] { fresh(dst); },
      [&]() -> const char* {
        if (!run({"/bin/sh", "-c", "tar -C \"$0\" -cf - . | tar -C \"$1\" -xf -", src, dst})) return "tar pipe failed";
        afterPeer(dst);
        return nullptr;
      });
}

// jov cp -r of the tree up to a server or down from it. route names the
// run; endpoint is the server's, or empty for the local one; setupErr is
// why that server could not be made.
void jovCp(benchmark::State& state, const std::string& kind, const std::string& route, const std::string& setupErr,
           const std::string& endpoint, bool up) {
  if (!setupErr.empty()) {
    state.SkipWithError(setupErr.c_str());
    return;
  }
  const std::string src = sourceTree(kind), dst = benchRoot() + "/dst";
  std::vector<std::string> args = {JOV_BINARY};
  if (!endpoint.empty()) args.insert(args.end(), {"-S", endpoint});
  args.insert(args.end(), {"cp", "-r"});
  if (up) {
    args.insert(args.end(), {src + "/tree", ":" + dst + "/"});
  } else {
    args.insert(args.end(), {":" + src + "/tree", dst + "/"});
  }
  const std::string failed =
      std::string("jov cp ") + (up ? "up" : "down") + (endpoint.empty() ? "" : " over " + route) + " failed";
  timed(
      state, route + " " + kind, false, [&] { fresh(dst); },
      [&]() -> const char* { return run(args) ? nullptr : failed.c_str(); });
}

void BM_JovCpUp(benchmark::State& state, const std::string& kind) {
  jovCp(state, kind, "local", cpServer::get().err, "", true);
}

void BM_JovCpDown(benchmark::State& state, const std::string& kind) {
  jovCp(state, kind, "local", cpServer::get().err, "", false);
}

// The loopback sshd and a second `jov server run` behind it, as another
// host would have; made on first use and stopped at exit.
struct sshWorld {
  std::unique_ptr<internal::sshtest::Sshd> sshd;
  std::string err, sock;
  pid_t server = -1;

  static sshWorld& get() {
    static sshWorld* w = [] {
      auto* x = new sshWorld();
      x->begin();
      return x;
    }();
    return *w;
  }

  void begin() {
    auto d = internal::sshtest::Sshd::Start();
    if (!d) {
      err = "sshd fixture: " + d.error().message();
      return;
    }
    sshd = std::move(*d);
    sshBinDir() = sshd->BinDir();
    const std::string jov = sshd->RemoteBinDir() + "/jov";
    if (FILE* f = std::fopen(jov.c_str(), "w")) {
      std::fprintf(f, "#!/bin/sh\nexec %s \"$@\"\n", JOV_BINARY);
      std::fclose(f);
      ::chmod(jov.c_str(), 0755);
    }
    sock = sshd->RuntimeDir() + "/server.sock";
    server = ::fork();
    if (server == 0) {
      ::setenv("JOV_RUNTIME_DIR", sshd->RuntimeDir().c_str(), 1);
      ::setenv("XDG_STATE_HOME", sshd->StateHome().c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", sshd->ConfigHome().c_str(), 1);
      ::setenv("HOME", sshd->RemoteHome().c_str(), 1);
      ::unsetenv("JOV_SERVER");
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execl(JOV_BINARY, "jov", "server", "run", "--listen", sock.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    std::atexit([] {
      auto& w = get();
      if (w.server > 0) {
        ::kill(w.server, SIGTERM);
        ::waitpid(w.server, nullptr, 0);
      }
      w.sshd.reset();
    });
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      up = run({JOV_BINARY, "-S", endpoint(), "ls", "-q"});
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up || !run({JOV_BINARY, "-S", endpoint(), "api", "call", "session.create", "{}"})) {
      err = "the server behind ssh never answered";
    }
  }
  std::string endpoint() const { return "ssh://" + sshd->Host() + sock; }
};

void BM_TarSSH(benchmark::State& state, const std::string& kind) {
  auto& w = sshWorld::get();
  if (!w.err.empty()) {
    state.SkipWithError(w.err.c_str());
    return;
  }
  const std::string src = sourceTree(kind), dst = benchRoot() + "/dst";
  timed(
      state, "ssh " + kind, true, [&] { fresh(dst); },
      [&]() -> const char* {
        if (!run({"/bin/sh", "-c", "tar -C \"$0\" -cf - . | \"$1\" -T \"$2\" tar -C \"$3\" -xf -", src,
                  w.sshd->SSHPath(), w.sshd->Host(), dst})) {
          return "tar over ssh failed";
        }
        afterPeer(dst);
        return nullptr;
      });
}

void BM_JovCpUpSSH(benchmark::State& state, const std::string& kind) {
  auto& w = sshWorld::get();
  jovCp(state, kind, "ssh", w.err, w.err.empty() ? w.endpoint() : "", true);
}

void BM_JovCpDownSSH(benchmark::State& state, const std::string& kind) {
  auto& w = sshWorld::get();
  jovCp(state, kind, "ssh", w.err, w.err.empty() ? w.endpoint() : "", false);
}

}  // namespace

#define CP_BENCH(fn, kind) \
  BENCHMARK_CAPTURE(fn, kind, std::string(#kind))->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)

CP_BENCH(BM_TarPipe, mixed);
CP_BENCH(BM_CpR, mixed);
CP_BENCH(BM_JovCpUp, mixed);
CP_BENCH(BM_JovCpDown, mixed);
CP_BENCH(BM_TarPipe, small);
CP_BENCH(BM_CpR, small);
CP_BENCH(BM_JovCpUp, small);
CP_BENCH(BM_JovCpDown, small);
CP_BENCH(BM_TarPipe, large);
CP_BENCH(BM_CpR, large);
CP_BENCH(BM_JovCpUp, large);
CP_BENCH(BM_JovCpDown, large);
CP_BENCH(BM_TarSSH, small);
CP_BENCH(BM_JovCpUpSSH, small);
CP_BENCH(BM_JovCpDownSSH, small);
CP_BENCH(BM_TarSSH, large);
CP_BENCH(BM_JovCpUpSSH, large);
CP_BENCH(BM_JovCpDownSSH, large);

BENCHMARK_MAIN();
