// Costs of the raw JSON lookups that run on every control request before (or
// instead of) a full decode, and of one Walk over the same text.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "internal/jsonscan/jsonscan.h"
#include "internal/jsonscan/walk.h"

namespace {

// A typical request of about 300 bytes.
const std::string kRequest =
    R"({"type":"request","id":"r-0042","method":"session.new_split","params":{"session_id":"session:0190f3a2-7b1c-7d44-9e21-4c5a6b7c8d9e",)"
    R"("anchor":"block:0190f3a2-7b1c-7d44-9e21-4c5a6b7c8d9f","direction":"horizontal","ratio":0.5,"creator":"com.example.terminal",)"
    R"("options":{"cwd":"/home/user/src","env":{"TERM":"xterm-256color"}}},"idempotency_key":"k-77"})";

// The rate divides by the whole request, however early the method member is found, so compare it
// with the other rows as time per request.
void BM_TopLevelString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(internal::jsonscan::TopLevelString(kRequest, "method"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRequest.size()));
}
BENCHMARK(BM_TopLevelString);

void BM_TopLevelFields(benchmark::State& state) {
  for (auto _ : state) {
    // Built anew in each round, so no result carries over from the round before. The three names
    // are the first three members of kRequest, ahead of params.
    std::array<internal::jsonscan::TopLevelField, 3> fields{};
    fields[0].Name = "type";
    fields[1].Name = "id";
    fields[2].Name = "method";
    benchmark::DoNotOptimize(internal::jsonscan::TopLevelFields(kRequest, fields));
    // Kept in addition to the returned value, so that anything stored in the array counts as used.
    benchmark::DoNotOptimize(fields);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRequest.size()));
}
BENCHMARK(BM_TopLevelFields);

void BM_RemoveTopLevelField(benchmark::State& state) {
  // idempotency_key is the last member, behind the whole nested params object. kRequest is const,
  // so each round starts from the same text.
  for (auto _ : state) benchmark::DoNotOptimize(internal::jsonscan::RemoveTopLevelField(kRequest, "idempotency_key"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRequest.size()));
}
BENCHMARK(BM_RemoveTopLevelField);

// Does the least a visitor can, so the walk itself dominates. Each method returns the raised count
// as a bool, which is true from the first event on. With one event for each object start and end,
// key and plain value, kRequest gives 8 + 14 + 11 = 33.
struct CountingVisitor {
  int events = 0;
  bool VisitNull() { return ++events; }
  bool VisitBool(bool) { return ++events; }
  bool VisitNumber(std::string_view) { return ++events; }
  bool VisitString(std::string) { return ++events; }
  bool VisitObjectStart() { return ++events; }
  bool VisitObjectKey(std::string) { return ++events; }
  bool VisitObjectEnd() { return ++events; }
  bool VisitArrayStart() { return ++events; }
  bool VisitArrayEnd() { return ++events; }
};

void BM_Walk(benchmark::State& state) {
  for (auto _ : state) {
    // A new visitor per round restarts the count at zero, so it stays small however many rounds
    // run.
    CountingVisitor v;
    benchmark::DoNotOptimize(internal::jsonscan::Walk(kRequest, v));
    benchmark::DoNotOptimize(v.events);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRequest.size()));
}
BENCHMARK(BM_Walk);

}  // namespace

BENCHMARK_MAIN();
