// Reading a program resume report against the one SHA-256 it must compute:
// an accepted 2 KiB report should cost at most twice a hash of 2048 bytes, a
// report with a bad MAC (stopped at the digest) at most 1.1 times.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/encoding/hash.h"
#include "base/time.h"
#include "internal/programresume/programresume.h"

namespace {

namespace pr = internal::programresume;

const std::string kToken = "AAAAAAAAAAAAAAAAAAAAAA";
const base::Time kNow = base::Unix(1'800'000'000, 0);

// A payload of about 2 KiB: a command of 31 arguments of 45 bytes.
std::string bigPayload() {
  std::vector<std::string> argv = {"/usr/bin/claude"};
  for (int i = 0; i < 30; ++i) argv.push_back(std::string(45, static_cast<char>('a' + i % 26)));
  return pr::Encode(kToken, 4242, kNow, false, argv, "/home/user/projects/somewhere");
}

void BM_Sha256_2048(benchmark::State& state) {
  const std::string data(2048, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(base::Sha256(data));
}
BENCHMARK(BM_Sha256_2048);

void BM_ParseAccepted(benchmark::State& state) {
  const std::string p = bigPayload();
  pr::Report r;
  for (auto _ : state) {
    if (pr::Parse(p, kToken, kNow, std::chrono::seconds(60), r) != pr::OutcomeAccepted) state.SkipWithError("not accepted");
  }
  state.counters["bytes"] = static_cast<double>(p.size());
}
BENCHMARK(BM_ParseAccepted);

void BM_ParseBadMac(benchmark::State& state) {
  std::string p = bigPayload();
  p[p.size() - 1] = p[p.size() - 1] == '0' ? '1' : '0';
  pr::Report r;
  for (auto _ : state) {
    if (pr::Parse(p, kToken, kNow, std::chrono::seconds(60), r) != pr::OutcomeBad) state.SkipWithError("not bad");
  }
}
BENCHMARK(BM_ParseBadMac);

}  // namespace

BENCHMARK_MAIN();
