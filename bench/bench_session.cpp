// The session's two hot roads: a block method called through the session's
// action queue (against a direct call of the same bound table, in the same
// run), and one mirrored event delivered to 64 blocks (time per block and
// heap allocations per event; the goal is none in the steady state).
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "bench/write_method.h"

#include "internal/session/session.h"
#include "internal/session/sessiontest/fake.h"
#include "sdk/block/api/api.h"
#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"
#include "base/sync/waitgroup.h"

namespace {

std::atomic<int64_t> gAllocs{0};

}  // namespace

// GCC takes malloc and free behind operator new and delete for a mismatch;
// here they are the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace api = sdk::block::api;
namespace session = internal::session;
namespace st = internal::session::sessiontest;

using namespace benchwrite;

Target gTarget;

std::shared_ptr<session::Session> newSession(st::FakeBlockConfig cfg, int blocks, std::vector<session::BlockID>& ids) {
  auto creator = std::make_shared<st::FakeCreator>(std::vector<std::string>{"shell"}, std::move(cfg));
  auto s = *session::Session::New({session::WithCreators({{"com.example.bench", creator}})});
  for (int i = 0; i < blocks; i++) {
    ids.push_back(s->NewBlock(base::Background(), "com.example.bench.shell")->id);
  }
  return s;
}

// The baseline: the bound table called directly.
void BM_MethodDirect(benchmark::State& state) {
  api::API bound = Table().Bind(&gTarget);
  base::Context ctx;
  int64_t before = gAllocs.load();
  for (auto _ : state) {
    auto out = bound.CallJSON(ctx, "write", kInput);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["allocs_per_call"] = benchmark::Counter(double(gAllocs.load() - before) / double(state.iterations()));
}
BENCHMARK(BM_MethodDirect)->UseRealTime();

// The same call through Action. A caller that waits for the answer says so
// (WithCallerWaiting): with nothing queued ahead of it, the call takes the
// session's turn and runs on the caller's task under a lease. Without it
// the call is queued: taken by the session task and run on a call task
// (three hand-overs between threads). Either way it is answered through the
// one-value result queue.
void methodThroughAction(benchmark::State& state, bool callerWaits) {
  st::FakeBlockConfig cfg;
  cfg.apiProvider = true;
  cfg.record = false;
  cfg.api = Table().Bind(&gTarget);
  std::vector<session::BlockID> ids;
  auto s = newSession(cfg, 1, ids);
  sdk::block::action::RawAPIAction call{std::nullopt, ids[0], "write", 0, base::json::Raw{std::string(kInput)}};
  std::vector<session::ActionOption> options;
  if (callerWaits) options.push_back(session::WithCallerWaiting());
  int64_t before = gAllocs.load();
  for (auto _ : state) {
    auto r = s->Action(session::BlockID(), call, options).Recv(base::Background());
    if (!r || r->err) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_call"] = benchmark::Counter(double(gAllocs.load() - before) / double(state.iterations()));
  s->Close();
}
void BM_MethodThroughAction(benchmark::State& state) { methodThroughAction(state, true); }
BENCHMARK(BM_MethodThroughAction)->UseRealTime();
void BM_MethodThroughActionQueued(benchmark::State& state) { methodThroughAction(state, false); }
BENCHMARK(BM_MethodThroughActionQueued)->UseRealTime();

// The floor of that road without the session: the same three hand-overs
// (a rendezvous to a loop task, a new task per call, a one-value reply
// queue) around the same direct call.
void BM_Floor_ThreeHandOvers(benchmark::State& state) {
  api::API bound = Table().Bind(&gTarget);
  struct Req {
    base::Chan<base::Result<api::Any>> reply;
  };
  base::Chan<Req> queue(0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::WaitGroup wg;
  wg.Go([&, ctx = ctx] {
    for (;;) {
      auto r = queue.Recv(ctx);
      if (!r) return;
      wg.Go([&, reply = r->reply] {
        (void)reply.TrySend(bound.CallJSON(base::Context(), "write", kInput));
        reply.Close();
      });
    }
  });
  for (auto _ : state) {
    Req req{base::Chan<base::Result<api::Any>>(1)};
    if (queue.Send(base::Background(), Req(req))) state.SkipWithError("send failed");
    auto r = req.reply.Recv(base::Background());
    if (!r || !*r) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(r);
  }
  cancel();
  wg.Wait();
}
BENCHMARK(BM_Floor_ThreeHandOvers)->UseRealTime();

// One mirrored session event to 64 blocks that record nothing.
void BM_MirrorTo64Blocks(benchmark::State& state) {
  st::FakeBlockConfig cfg;
  cfg.record = false;
  std::vector<session::BlockID> ids;
  auto s = newSession(cfg, 64, ids);
  const sdk::apitypes::SessionEventPayload ev = sdk::apitypes::SessionViewChanged{7};
  for (int i = 0; i < 100; i++) s->emitEvent(ev);  // warm the pools
  int64_t before = gAllocs.load();
  for (auto _ : state) s->emitEvent(ev);
  int64_t allocs = gAllocs.load() - before;
  state.counters["allocs_per_event"] = benchmark::Counter(double(allocs) / double(state.iterations()));
  state.counters["ns_per_block"] =
      benchmark::Counter(double(state.iterations()) * 64, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  s->Close();
}
BENCHMARK(BM_MirrorTo64Blocks)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
