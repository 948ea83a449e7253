// One scan of 10 terminals (500 processes, 2,000 descriptors, 100 listening
// sockets) over a fake /proc, against a bare loop of the same readlinks plus
// one read of the listener table: the scan should cost at most 1.5 times the
// bare loop.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "blocks/terminal/internal/portscan/portscan.h"

namespace ps = blocks::terminal::internal::portscan;
namespace fs = std::filesystem;

namespace {

// Builds a fake /proc tree once, then times two readers over it: the scanner, and a bare loop that
// walks the same descriptor directories and loads the same table. Both reach the tree through one
// function-local static, so neither timed loop pays for creating files. A listener exists only as
// a pair, a table row and a descriptor link that carry the same inode.
constexpr int kTerminals = 10, kPerTerminal = 50, kFds = 4, kListeners = 100;

struct Tree {
  fs::path root;
  std::vector<ps::Target> targets;
  std::map<int, std::vector<uint32_t>> members;
  Tree() {
    char tmpl[] = "/tmp/bench-portscan-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "net");
    std::ofstream tcp(root / "net" / "tcp");
    tcp << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    int listener = 0;
    for (int t = 0; t < kTerminals; t++) {
      // The target's PID is the first of its block and also the key in members: terminal 3 gets
      // 1150, covering 1150 to 1199.
      targets.push_back(ps::Target{1000 + t * kPerTerminal, 1, 0, nullptr});
      for (int p = 0; p < kPerTerminal; p++) {
        const int pid = 1000 + t * kPerTerminal + p;
        members[targets.back().PID].push_back(uint32_t(pid));
        fs::create_directories(root / std::to_string(pid) / "fd");
        std::ofstream(root / std::to_string(pid) / "stat")
            << pid << " (p) S 1 " << pid << " " << pid << " 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << pid << " 0 0\n";
        for (int f = 0; f < kFds; f++) {
          std::string target = "/dev/null";
          // Every fifth process holds one listener, so 10 per terminal and 100 over 10 terminals,
          // which just reaches kListeners.
          if (f == 3 && p % 5 == 0 && listener < kListeners) {
            const uint64_t inode = 50000 + uint64_t(listener);
            target = "socket:[" + std::to_string(inode) + "]";
            char line[200];
            std::snprintf(line, sizeof line,
                          "%4d: 0100007F:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 %llu 1 0000000000000000 100 0 0 10 0\n",
                          listener, 3000 + listener, (unsigned long long)inode);
            tcp << line;
            listener++;
          } else if (f == 2) {
            // These inodes run from 91000 to 91499 and have no table row, so they are sockets that
            // match no listener.
            target = "socket:[" + std::to_string(90000 + pid) + "]";
          }
          // The link may dangle, since readlink returns only its text.
          fs::create_symlink(target, root / std::to_string(pid) / "fd" / std::to_string(f));
        }
      }
    }
  }
  ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_Scan(benchmark::State& state) {
  Tree& t = tree();
  ps::Options o;
  o.procRoot = t.root.string();
  o.table = ps::ProcNetTable(t.root.string());
  // Takes the process list from the tree, as these PIDs are invented. It appends, and at() throws
  // for a PID that is not a target.
  o.members = [&t](const ps::Target& target, std::vector<uint32_t>& pids, ::internal::pty::ProcessTable*) {
    const auto& m = t.members.at(target.PID);
    pids.insert(pids.end(), m.begin(), m.end());
    return base::Error();
  };
  ps::Scanner s(o);
  std::vector<ps::Result> results;
  int listeners = 0;
  for (auto _ : state) {
    results.clear();
    auto r = s.Scan(std::move(results), t.targets);
    if (!r) state.SkipWithError(r.error().message().c_str());
    results = std::move(*r);
    // Reset on each pass so the counter reports the last scan, not a sum.
    listeners = 0;
    for (const auto& x : results) listeners += int(x.Listeners.size());
  }
  state.counters["listeners"] = listeners;
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMicrosecond);

// The same readlinks and one table read, with nothing else.
void BM_BareLoop(benchmark::State& state) {
  Tree& t = tree();
  auto table = ps::ProcNetTable(t.root.string());
  std::vector<ps::Row> rows;
  char link[64];
  for (auto _ : state) {
    rows.clear();
    (void)table(rows);
    size_t sockets = 0;
    for (const auto& [target, pids] : t.members) {
      for (uint32_t pid : pids) {
        const std::string dir = t.root.string() + "/" + std::to_string(pid) + "/fd";
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The DIR takes over dfd, so closedir also closes it.
        DIR* d = ::fdopendir(dfd);
        while (dirent* e = ::readdir(d)) {
          if (e->d_name[0] == '.') continue;
          ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link);
          // readlinkat adds no terminating NUL, so the length is checked before the 8-byte prefix
          // is compared.
          if (n > 8 && std::memcmp(link, "socket:[", 8) == 0) sockets++;
        }
        ::closedir(d);
      }
    }
    benchmark::DoNotOptimize(sockets);
  }
  state.counters["rows"] = double(rows.size());
}
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
