// Suspending action bodies: an action whose body calls another server
// through a deferred call answered at once, Invoke waited for, against the
// same action making the call synchronously (goal: at most 2x); and 10^5
// invocations of a returning action, which must create one coroutine.
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/script/host.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/script.h"
#include "sdk/block/api/spec.h"

namespace {

namespace script = ::internal::script;

// Monotonic time in seconds; only differences between two readings mean anything.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Filled by the benchmarks and printed by BM_Ratios: two times in seconds per invocation and one
// count of coroutines.
struct figures {
  double deferred = 0;
  double synchronous = 0;
  int created = 0;
} fig;

// bench_action(name, fn) declares an action; bench_created() counts the
// body coroutines made.
int declareAction(lua::LState* L) {
  script::luaHost* h = script::hostOf(L);
  std::string name(L->CheckString(1));
  lua::LFunction* fn = L->CheckFunction(2);
  // Must come before the push, as the new entry's index is the size of the vector at this point.
  h->actionIndex[name] = h->actions.size();
  h->actions.push_back({.action = {.Name = name, .Title = name}, .run = lua::Pinned(L->G, lua::LValue(fn)), .chunk = "bench.lua"});
  return 0;
}

// Pushes the host's counter as a Lua number; the returned 1 tells Lua that there is one result.
int created(lua::LState* L) {
  L->Push(lua::LValue(static_cast<double>(script::hostOf(L)->bodies.created)));
  return 1;
}

class benchLibrary final : public script::lualib::Library {
 public:
  base::Error Install(script::lualib::Runtime& rt) override {
    // Both functions must be installed before the source runs, since its top level already calls
    // jov.bench_action.
    rt.Set("bench_action", lua::LValue(rt.State()->NewFunction(declareAction)));
    rt.Set("bench_created", lua::LValue(rt.State()->NewFunction(created)));
    return {};
  }
};

// Answers every call at once, deferred or not, with the same result.
class answering final : public script::DeferredInvoker {
 public:
  bool deferring = true;
  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view, std::string_view) override {
    return std::string(R"({"ok":true})");
  }
  base::Result<base::Chan<script::Reply>> InvokeDeferred(const base::Context&, std::string_view,
                                                         std::string_view) override {
    // The reply is in the channel before it is returned, and the single slot holds it without a
    // receiver. The deferred path is thus timed without waiting for another task to produce the
    // answer.
    base::Chan<script::Reply> ch(1);
    (void)ch.TrySend(script::Reply{.Result = R"({"ok":true})"});
    return ch;
  }
};

// A call to server "b" suspends when the body can, and is made at once
// inside pcall, where the body cannot yield.
constexpr const char* kSource = R"(
  jov.bench_action('deferred', function() return jov.server('b').session.view() end)
  jov.bench_action('synchronous', function()
    local ok, v = pcall(function() return jov.server('b').session.view() end)
    return v
  end)
  jov.bench_action('plain', function() return 1 end)
  jov.bench_action('created', function() return jov.bench_created() end)
)";

// Every benchmark loads its own script from the same source, so the coroutine count of one is not
// affected by invocations in another. Returns null on failure.
std::shared_ptr<script::Script> load() {
  ::sdk::block::api::Descriptor d;
  d.Methods["session.view"] = {.Description = "view"};
  auto s = script::NewContext(base::Background(), script::WithLibrary(std::make_shared<benchLibrary>()),
                              script::WithInvoker(std::make_shared<answering>()), script::WithAPI("session", d),
                              script::WithSource("bench.lua", kSource));
  return s ? *s : nullptr;
}

// Average seconds per invocation, each one finished before the next begins. On an error it marks
// the benchmark as skipped and returns 0, which the report shows as a zero time.
double invokeLoop(script::Script& s, const std::string& name, int n, benchmark::State& state) {
  // The server list gives the name 'b' that the action bodies pass to jov.server. The request is
  // built once, outside the timed part, and used for every call.
  script::InvokeRequest req{.Name = name, .Servers = {{.Name = "b", .ID = "id-b"}}};
  double t0 = now();
  for (int i = 0; i < n; i++) {
    auto r = s.Invoke(base::Background(), req);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return 0;
    }
  }
  return (now() - t0) / n;
}

void BM_DeferredCall(benchmark::State& state) {
  auto s = load();
  if (!s) return state.SkipWithError("load failed");
  // Each of the three iterations overwrites the figure, so the report shows the last one, when the
  // script has already warmed up.
  for (auto _ : state) fig.deferred = invokeLoop(*s, "deferred", 5000, state);
  (void)s->Close();
  state.counters["deferred_us"] = fig.deferred * 1e6;
}
BENCHMARK(BM_DeferredCall)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SynchronousCall(benchmark::State& state) {
  auto s = load();
  if (!s) return state.SkipWithError("load failed");
  // The same count as for the deferred action, so loop overhead weighs equally in the two
  // averages.
  for (auto _ : state) fig.synchronous = invokeLoop(*s, "synchronous", 5000, state);
  (void)s->Close();
  state.counters["synchronous_us"] = fig.synchronous * 1e6;
}
BENCHMARK(BM_SynchronousCall)->Iterations(3)->Unit(benchmark::kMillisecond);

// Runs 100000 invocations of a body that returns without yielding, then asks the same script how
// many coroutines it made. A count of 1 means that one coroutine served them all.
void BM_ReturningActionsOneCoroutine(benchmark::State& state) {
  auto s = load();
  if (!s) return state.SkipWithError("load failed");
  for (auto _ : state) {
    (void)invokeLoop(*s, "plain", 100000, state);
    // Reading the count is itself an invocation, so a coroutine made for it would be counted too.
    auto r = s->Invoke(base::Background(), {.Name = "created"});
    // Result is the number as JSON text, so "1" becomes 1. A failed invocation is recorded as -1,
    // which no real count can be.
    fig.created = r ? std::stoi(r->Result) : -1;
  }
  (void)s->Close();
  state.counters["coroutines"] = fig.created;
}
BENCHMARK(BM_ReturningActionsOneCoroutine)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Ratios(benchmark::State& state) {
  // There is nothing to time, but the library expects the state to be iterated to its end.
  for (auto _ : state) benchmark::ClobberMemory();
  std::fprintf(stderr, "deferred %.2f us vs synchronous %.2f us: %.2fx (goal <= 2); coroutines after 10^5: %d\n",
               fig.deferred * 1e6, fig.synchronous * 1e6, fig.synchronous > 0 ? fig.deferred / fig.synchronous : 0,
               fig.created);
}
// Registered last with one iteration, so the line is printed once and after the figures are set.
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
