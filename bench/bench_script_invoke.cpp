// Invoking actions and calling the API from Lua:
//   - Invoke of an action returning {ok = true}, waited for on the caller's
//     task, against a bare round trip over two channels between two tasks
//     (goal: at most 2x);
//   - 10^6 jov.invoke("noop") inside one action body against
//     bench/script/invoke_peer.lua on lua5.1 (goal: at most 2x);
//   - jov.session.view() over an invoker answering 1 KB of JSON against
//     calling that invoker and ToLua directly (goal: at most 1.5x).
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "base/sync/chan.h"
#include "base/sync/task.h"
#include "internal/script/host.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/luajson/luajson.h"
#include "internal/script/script.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/block/api/spec.h"

namespace {

namespace script = ::internal::script;

// Seconds on a monotonic clock, so a change of the system time cannot distort a difference.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Results in seconds, left by the benchmarks for BM_Ratios. nested and peer are totals for a whole
// run of kNested calls; the others are per operation. Each iteration overwrites its figure, so the
// last one counts, and 0 means that the benchmark gave no result.
struct figures {
  double invoke = 0;
  double chans = 0;
  double nested = 0;
  double peer = 0;
  double view = 0;
  double direct = 0;
} fig;

// bench.action(name, fn): declares an action without the declaration
// library, so that the benchmark measures invocation alone.
int declareAction(lua::LState* L) {
  script::luaHost* h = script::hostOf(L);
  std::string name(L->CheckString(1));
  lua::LFunction* fn = L->CheckFunction(2);
  // The index is the size before the push, so this line must come first. Declaring a name again
  // points it at the new entry and leaves the old one in the vector.
  h->actionIndex[name] = h->actions.size();
  h->actions.push_back({.action = {.Name = name, .Title = name}, .run = lua::Pinned(L->G, lua::LValue(fn)), .chunk = "bench.lua"});
  return 0;
}

class benchActions final : public script::lualib::Library {
 public:
  base::Error Install(script::lualib::Runtime& rt) override {
    // The name becomes a field of the jov table, which is how the chunks below reach it.
    rt.Set("bench_action", lua::LValue(rt.State()->NewFunction(declareAction)));
    return {};
  }
};

// Builds a session answer by adding windows until the text has at least 980 bytes. The head is 72
// bytes, ten windows with one-digit numbers bring it to 531, and ten more at 48 bytes each to
// 1011; the closing two make 1013.
std::string kilobyte() {
  std::string s = R"({"session_id":"session:00000000-0000-0000-0000-000000000001","windows":[)";
  int i = 0;
  while (s.size() < 980) {
    if (i) s += ",";
    s += R"({"id":"window:)" + std::to_string(i) + R"(","label":"w)" + std::to_string(i) + R"(","active":false})";
    i++;
  }
  return s + "]}";
}

// Gives the same text whatever the method and arguments are. Each call copies the string, and both
// sides of the view comparison pay for that copy.
class answering final : public ::sdk::apiclient::Invoker {
 public:
  std::string answer = kilobyte();
  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view, std::string_view) override {
    return answer;
  }
};

// Returns null when the context cannot be made or the source fails to load. The descriptor
// declares the one API method that the view benchmark calls; the others pass no invoker because
// they never call the API.
std::shared_ptr<script::Script> load(const std::string& body, std::shared_ptr<answering> inv = nullptr) {
  ::sdk::block::api::Descriptor d;
  d.Methods["session.view"] = {.Description = "view"};
  auto s = script::NewContext(base::Background(), script::WithLibrary(std::make_shared<benchActions>()),
                              script::WithInvoker(inv), script::WithAPI("session", d),
                              script::WithActionTimeout(std::chrono::nanoseconds(-1)),
                              script::WithSource("bench.lua", body));
  return s ? *s : nullptr;
}

void BM_InvokeReturningATable(benchmark::State& state) {
  auto s = load("jov.bench_action('ok', function() return {ok = true} end)");
  if (!s) {
    // SkipWithError does not leave the function by itself, so a return has to follow it.
    state.SkipWithError("load failed");
    return;
  }
  const int n = 5000;
  for (auto _ : state) {
    double t0 = now();
    for (int i = 0; i < n; i++) {
      auto r = s->Invoke(base::Background(), {.Name = "ok"});
      // The result is compared inside the timed loop, so a wrong answer stops the run instead of
      // being timed as a success.
      if (!r || r->Result != R"({"ok":true})") {
        state.SkipWithError("wrong result");
        return;
      }
    }
    fig.invoke = (now() - t0) / n;
  }
  (void)s->Close();
  state.counters["invoke_us"] = fig.invoke * 1e6;
}
BENCHMARK(BM_InvokeReturningATable)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TwoChanRoundTrip(benchmark::State& state) {
  base::Chan<int> ping(1), pong(1);
  // The echo task holds copies of the channels that refer to the same queues. Its loop ends when
  // Recv gives no value, which happens once ping is closed.
  base::Go([ping, pong] {
    while (auto v = ping.Recv(base::Background())) (void)pong.Send(base::Background(), int(*v));
  });
  const int n = 5000;
  for (auto _ : state) {
    double t0 = now();
    for (int i = 0; i < n; i++) {
      (void)ping.Send(base::Background(), int(i));
      (void)pong.Recv(base::Background());
    }
    fig.chans = (now() - t0) / n;
  }
  // Without this the echo task would stay blocked in Recv after the benchmark has ended.
  ping.Close();
  state.counters["chans_us"] = fig.chans * 1e6;
}
BENCHMARK(BM_TwoChanRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

// Used for both sides: it reaches the Lua loop as args.n and the peer script as a command line
// argument, so the two totals cover the same number of calls.
constexpr int kNested = 1000000;

void BM_NestedInvokes(benchmark::State& state) {
  // jov.invoke is looked up once and kept in a local, so the loop measures the calls and not the
  // table access.
  auto s = load(R"(
    jov.bench_action('noop', function() end)
    jov.bench_action('loop', function(ctx, args)
      local invoke = jov.invoke
      for _ = 1, args.n do invoke('noop') end
    end)
  )");
  if (!s) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) {
    double t0 = now();
    auto r = s->Invoke(base::Background(), {.Name = "loop", .Args = R"({"n":)" + std::to_string(kNested) + "}"});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // Kept as a total, not divided by kNested, to match what the peer reports.
    fig.nested = now() - t0;
  }
  (void)s->Close();
  state.counters["nested_ms"] = fig.nested * 1e3;
}
BENCHMARK(BM_NestedInvokes)->Iterations(3)->Unit(benchmark::kMillisecond);

// The figure is the number that the script prints, taken as microseconds, not the time popen
// needs. Starting the interpreter therefore counts only in the benchmark's own time column.
void BM_PcallPeerOnLua51(benchmark::State& state) {
  for (auto _ : state) {
    std::string cmd =
        std::string("lua5.1 ") + JOV_SOURCE_DIR + "/bench/script/invoke_peer.lua " + std::to_string(kNested);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("lua5.1 did not start");
      return;
    }
    double us = 0;
    // Anything but 1 means that no number was printed, for example because the shell found no
    // lua5.1. The pipe is closed before this is checked, so both outcomes release it.
    int got = std::fscanf(p, "%lf", &us);
    pclose(p);
    if (got != 1) {
      state.SkipWithError("lua5.1 run failed");
      return;
    }
    fig.peer = us / 1e6;
  }
  state.counters["peer_ms"] = fig.peer * 1e3;
}
BENCHMARK(BM_PcallPeerOnLua51)->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr int kViews = 20000;

void BM_SessionViewFromLua(benchmark::State& state) {
  // A failed view call is raised with error, which makes the whole Invoke fail, so failures are
  // not timed as quick successes.
  auto s = load(R"(
    jov.bench_action('view', function(ctx, args)
      local view = jov.session.view
      for _ = 1, args.n do local r, err = view(); if err then error(err) end end
    end)
  )",
                std::make_shared<answering>());
  if (!s) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) {
    double t0 = now();
    auto r = s->Invoke(base::Background(), {.Name = "view", .Args = R"({"n":)" + std::to_string(kViews) + "}"});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // One Invoke covers all 20000 views, so its own cost is spread to almost nothing per view.
    fig.view = (now() - t0) / kViews;
  }
  (void)s->Close();
  state.counters["view_us"] = fig.view * 1e6;
}
BENCHMARK(BM_SessionViewFromLua)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_InvokerAndToLua(benchmark::State& state) {
  answering inv;
  // The standard libraries are left out because no Lua code runs here; the state only holds the
  // converted values.
  lua::StatePtr st = lua::NewState(lua::Options{.SkipOpenLibs = true});
  lua::LState* L = st.get();
  for (auto _ : state) {
    double t0 = now();
    for (int i = 0; i < kViews; i++) {
      // The result can be dereferenced unchecked since answering returns a value on every path.
      auto raw = inv.InvokeRaw(base::Background(), "session.view", "");
      auto v = script::luajson::ToLua(L, *raw);
      benchmark::DoNotOptimize(v);
    }
    fig.direct = (now() - t0) / kViews;
  }
  state.counters["direct_us"] = fig.direct * 1e6;
}
BENCHMARK(BM_InvokerAndToLua)->Iterations(3)->Unit(benchmark::kMillisecond);

// Has to be registered after the benchmarks it reports on, because they run in order of
// registration and fill fig on the way.
void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
  // A peer that did not run leaves 0 as the divisor, and the ratio is then printed as 0 instead of
  // infinity. With 3 us against 2 us it gives 1.50.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::fprintf(stderr, "Invoke %.2f us vs two-channel round trip %.2f us: %.2fx (goal <= 2)\n", fig.invoke * 1e6,
               fig.chans * 1e6, ratio(fig.invoke, fig.chans));
  std::fprintf(stderr, "10^6 jov.invoke %.1f ms vs lua5.1 pcall %.1f ms: %.2fx (goal <= 2)\n", fig.nested * 1e3,
               fig.peer * 1e3, ratio(fig.nested, fig.peer));
  std::fprintf(stderr, "jov.session.view %.2f us vs invoker + ToLua %.2f us: %.2fx (goal <= 1.5)\n", fig.view * 1e6,
               fig.direct * 1e6, ratio(fig.view, fig.direct));
}
// A fixed count keeps the library from calling the function repeatedly to find an iteration count,
// which would print the lines several times.
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
