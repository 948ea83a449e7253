// The stored-layer store against the plain file operations it is built on.
//
// A host layer of 2,000 entries (about 1 MiB, fixed seed) is stored under a
// directory on the file system the store would use (JOV_BENCH_DIR, else the
// system's temporary directory). Goals:
//   - Put, which reads and hashes the old file, compacts the entries, encodes
//     and writes atomically, costs at most 1.3 times WriteFileAtomic of the
//     same bytes; two layers alternate so that every Put writes.
//   - Get, which reads, hashes and decodes, costs at most 3 times reading
//     the file and taking its SHA-256.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/encoding/hash.h"
#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "internal/overlay/overlay.h"
#include "internal/overlay/storedfile.h"

namespace {

namespace overlay = internal::overlay;
using base::json::Raw;

overlay::RawLayer HostLayer(uint64_t seed) {
  std::mt19937_64 rng(seed);
  overlay::RawLayer l;
  static constexpr const char* kHex = "0123456789abcdef";
  for (int i = 0; i < 2000; ++i) {
    std::string id = "host:";
    for (int k = 0; k < 36; ++k) id += (k == 8 || k == 13 || k == 18 || k == 23) ? '-' : kHex[rng() % 16];
    const std::string n = std::to_string(i);
    l.Entries.push_back(Raw{"{\"id\":\"" + id + "\",\"label\":\"build box " + n +
                            "\",\"endpoints\":[\"ssh://build" + n + ".lan.example.com:22\",\"tcp://10.1." +
                            std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) +
                            ":7070\"],\"icon\":\"server\",\"host_id\":\"" + std::to_string(rng()) +
                            "\",\"added_from\":\"laptop of someone with a long device name " + n +
                            "\",\"updated_at\":\"2026-12-17T03:04:05.123456789Z\",\"notes\":\"" +
                            std::string(120 + rng() % 100, 'x') + "\"}"});
  }
  return l;
}

struct Setup {
  Setup() {
    const char* env = std::getenv("JOV_BENCH_DIR");
    const std::filesystem::path root = env ? env : std::filesystem::temp_directory_path();
    dir = (root / ("bench-overlay-" + std::to_string(::getpid()))).string();
    store = overlay::NewStore(dir + "/store");
    layers[0] = HostLayer(1);
    layers[1] = HostLayer(2);
    for (int i = 0; i < 2; ++i) {
      bytes[i] = overlay::encodeStoredFile(layers[i].Entries, {}, {});
    }
    if (auto h = store->Put(overlay::HostsAddress(), "", layers[0]); !h) {
      std::fprintf(stderr, "%s\n", h.error().message().c_str());
      std::abort();
    }
    plain = dir + "/plain/everywhere.json";
    if (base::WriteFileAtomic(plain, bytes[0])) std::abort();
  }
  ~Setup() { std::filesystem::remove_all(dir); }
  std::string dir, plain;
  std::shared_ptr<overlay::Store> store;
  overlay::RawLayer layers[2];
  std::string bytes[2];
};

Setup& Shared() {
  static Setup s;
  return s;
}

void BM_StorePut(benchmark::State& state) {
  auto& s = Shared();
  int i = 1;
  for (auto _ : state) {
    auto h = s.store->Put(overlay::HostsAddress(), "", s.layers[i]);
    if (!h) state.SkipWithError(h.error().message().c_str());
    i ^= 1;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.bytes[0].size()));
  state.counters["file_bytes"] = double(s.bytes[0].size());
}
BENCHMARK(BM_StorePut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteFileAtomic(benchmark::State& state) {
  auto& s = Shared();
  int i = 1;
  for (auto _ : state) {
    if (base::Error err = base::WriteFileAtomic(s.plain, s.bytes[i])) state.SkipWithError(err.message().c_str());
    i ^= 1;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.bytes[0].size()));
}
BENCHMARK(BM_WriteFileAtomic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreGet(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) {
    auto got = s.store->Get(overlay::HostsAddress());
    if (!got || got->layer.Entries.size() != 2000) state.SkipWithError("get");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.bytes[0].size()));
}
BENCHMARK(BM_StoreGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndHash(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) {
    auto data = base::ReadFile(s.plain);
    if (!data) state.SkipWithError(data.error().message().c_str());
    auto h = base::HexEncode(base::Sha256(*data));
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.bytes[0].size()));
}
BENCHMARK(BM_ReadAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
