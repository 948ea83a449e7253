// Reading a spooled blob in parts against reading its sealed file at once.
//
// A 64 MiB blob of text-like bytes (fixed seed) is stored in a spool with a
// directory; the benchmark reads it back with ReadChunk in 48 KiB parts, as
// blob_read hands it to a client. The baseline opens the same sealed file
// with OpenFile and reads it through in one pass with a 48 KiB buffer. The
// goal: the parted read runs at 90% or more of the baseline's speed, which
// holds only when each byte is decrypted once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "blocks/terminal/internal/dataspool/dataspool.h"

namespace {

namespace dataspool = blocks::terminal::internal::dataspool;
namespace sealfile = blocks::terminal::internal::sealfile;

constexpr int64_t kBlob = int64_t{64} << 20;
constexpr int64_t kPart = 48 * 1024;

std::string Content() {
  std::mt19937_64 rng(7);
  static constexpr std::string_view kWords[] = {"spool ", "blob ", "terminal ", "read\n", "0x7ffd ", "[ 42%] ", "ok "};
  std::string s;
  s.reserve(size_t(kBlob));
  while (int64_t(s.size()) < kBlob) s += kWords[rng() % std::size(kWords)];
  s.resize(size_t(kBlob));
  return s;
}

struct Setup {
  Setup() {
    dir = (std::filesystem::temp_directory_path() / ("bench-spool-" + std::to_string(getpid()))).string();
    spool = dataspool::Spool::New({.dir = dir, .max_bytes = kBlob});
    auto b = spool->PutBytes("text/plain", Content());
    if (!b) std::abort();
    id = b->id;
    path = dir + "/" + spool->prefix() + "-" + std::to_string(id) + ".blob";
  }
  ~Setup() {
    (void)spool->Close();
    std::filesystem::remove_all(dir);
  }
  std::string dir, path;
  std::shared_ptr<dataspool::Spool> spool;
  uint64_t id = 0;
};

Setup& Shared() {
  static Setup s;
  return s;
}

void BM_SpoolReadParts(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) {
    int64_t off = 0;
    for (;;) {
      // A new offset every time: the chunk cache never answers.
      auto c = s.spool->ReadChunk(s.id, off, kPart);
      if (!c) std::abort();
      off += int64_t(c->data.size());
      benchmark::DoNotOptimize(c->data.data());
      if (c->eof) break;
    }
    if (off != kBlob) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * kBlob);
}

void BM_SealedFileRead(benchmark::State& state) {
  auto& s = Shared();
  std::string buf(size_t(kPart), '\0');
  for (auto _ : state) {
    auto r = sealfile::OpenFile(s.path, sealfile::ProcessKey());
    if (!r) std::abort();
    int64_t total = 0;
    for (;;) {
      auto res = (*r)->Read(buf);
      total += int64_t(res.n);
      benchmark::DoNotOptimize(buf.data());
      if (res.err) break;
    }
    if (total != kBlob) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * kBlob);
}

BENCHMARK(BM_SealedFileRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpoolReadParts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
