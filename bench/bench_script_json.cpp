// JSON in scripts, one run each, side by side:
//   - jov.json decode and encode of an 80 KB document (1000 small objects)
//     in an unsandboxed script, against the same work with dkjson on
//     lua5.1 (bench/script/json_dkjson.lua): goal at least 10x faster each way;
//   - ToLua and FromLua of it against reading and writing the same text as a
//     base::json::Value: goal at most 2x;
//   - a Post whose function answers on a channel, waited for, against a bare
//     round trip over two base::Chan between two tasks: goal at most 1.5x.
// The last benchmark prints the ratios.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json/json.h"
#include "base/json/lexical.h"
#include "base/sync/chan.h"
#include "base/sync/task.h"
#include "internal/script/host.h"
#include "internal/script/luajson/luajson.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/script.h"

namespace {

namespace script = ::internal::script;
namespace luajson = ::internal::script::luajson;

// Builds a 75671-byte array of 1000 objects with the same fields. The ratio digits repeat every 97
// objects: number 98 gets 0.1, as 98 % 97 is 1. The encode benchmark's check for more than 70000
// bytes depends on this size.
std::string document() {
  std::string out = "[";
  for (int i = 0; i < 1000; i++) {
    if (i) out += ",";
    out += "{\"id\":" + std::to_string(i) + ",\"name\":\"item number " + std::to_string(i) +
           "\",\"tags\":[\"a\",\"b\"],\"ok\":true,\"ratio\":0." + std::to_string(i % 97) + "}";
  }
  return out + "]";
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Seconds per document or per round trip, written by the benchmarks and read by BM_Ratios. A zero
// means that the benchmark did not run or was skipped.
struct figures {
  double scriptDecode = 0, scriptEncode = 0, dkDecode = 0, dkEncode = 0;
  double toLua = 0, valueRead = 0, fromLua = 0, valueWrite = 0;
  double post = 0, chans = 0;
} fig;

// Turns text into a JSON string literal. WithGlobalJSON takes JSON, so without the quoting
// jov.text would be the finished table and leave decode nothing to parse.
std::string quoted(const std::string& s) {
  std::string out;
  base::json::internal::AppendQuoted(out, s);
  return out;
}

void BM_ScriptDecodeEncode(benchmark::State& state) {
  const std::string doc = document();
  auto s = script::NewContext(base::Background(), script::WithSandbox(false), script::WithGlobalJSON("text", quoted(doc)));
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  script::scriptCore& core = script::scriptTestAccess::core(**s);
  // Fifty passes inside one chunk, so that loading the chunk adds little to the time of each pass.
  const int n = 50;
  for (auto _ : state) {
    double t0 = now();
    // The last table is stored in jov.doc because locals end with the chunk. The encode chunk
    // below reads it from there, so the two must run in this order and on the same script.
    auto d = script::loadString(core, base::Background(), "d.lua",
                                "local t for i = 1, " + std::to_string(n) + " do t = jov.json.decode(jov.text) end jov.doc = t",
                                true, nullptr, false);
    double t1 = now();
    // The assert runs once, after the loop, and catches an encoder that returns too little.
    auto e = script::loadString(core, base::Background(), "e.lua",
                                "local s for i = 1, " + std::to_string(n) + " do s = jov.json.encode(jov.doc) end assert(#s > 70000)",
                                true, nullptr, false);
    double t2 = now();
    // Both results are checked after the last clock reading, so the checks add nothing to either
    // time.
    if (!d || !e) {
      state.SkipWithError("script failed");
      return;
    }
    fig.scriptDecode = (t1 - t0) / n;
    fig.scriptEncode = (t2 - t1) / n;
  }
  state.counters["decode_us"] = fig.scriptDecode * 1e6;
  state.counters["encode_us"] = fig.scriptEncode * 1e6;
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ScriptDecodeEncode)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DkjsonOnLua51(benchmark::State& state) {
  const std::string path = "/tmp/bench_script_json_doc.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // lua5.1 opens it.
  std::ofstream(path) << document();
  for (auto _ : state) {
    std::string cmd = std::string("lua5.1 ") + JOV_SOURCE_DIR + "/bench/script/json_dkjson.lua " + path + " 20";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("lua5.1 did not start");
      return;
    }
    double dec = 0, enc = 0;
    // The script must print the decode time and then the encode time. They are set against times
    // per document, so they have to be microseconds per document too.
    int got = std::fscanf(p, "%lf %lf", &dec, &enc);
    pclose(p);
    // Fewer than two numbers means that the script stopped early. Both figures then keep their old
    // values, since they are set only after this check.
    if (got != 2) {
      state.SkipWithError("dkjson run failed (lua-dkjson installed?)");
      return;
    }
    fig.dkDecode = dec / 1e6;
    fig.dkEncode = enc / 1e6;
  }
  state.counters["decode_us"] = fig.dkDecode * 1e6;
  state.counters["encode_us"] = fig.dkEncode * 1e6;
}
BENCHMARK(BM_DkjsonOnLua51)->Iterations(1)->Unit(benchmark::kMillisecond);

// Times four phases in one iteration: text to Lua, text to Value, Lua to text, Value to text. The
// write phases use what the read phases left in v and parsed, so the order cannot be changed
// freely.
void BM_ToLuaFromLuaAgainstValue(benchmark::State& state) {
  const std::string doc = document();
  lua::StatePtr st = lua::NewState(lua::Options{.SkipOpenLibs = true});
  lua::LState* L = st.get();
  const int n = 50;
  for (auto _ : state) {
    double t0 = now();
    lua::Pinned v(L->G, lua::LNil);
    // Each pass replaces the table from the one before, so garbage from earlier passes is part of
    // what is measured. The unchecked dereference relies on document() being valid JSON.
    for (int i = 0; i < n; i++) v = *luajson::ToLua(L, doc);
    double t1 = now();
    base::json::Value parsed;
    for (int i = 0; i < n; i++) parsed = *base::json::Parse(doc);
    double t2 = now();
    std::string a;
    for (int i = 0; i < n; i++) a = *luajson::FromLua(v.get());
    double t3 = now();
    std::string b;
    for (int i = 0; i < n; i++) b = *base::json::Write(parsed);
    double t4 = now();
    // Using both lengths keeps the compiler from dropping the writes as unused.
    benchmark::DoNotOptimize(a.size() + b.size());
    fig.toLua = (t1 - t0) / n;
    fig.valueRead = (t2 - t1) / n;
    fig.fromLua = (t3 - t2) / n;
    fig.valueWrite = (t4 - t3) / n;
  }
  state.counters["tolua_us"] = fig.toLua * 1e6;
  state.counters["value_read_us"] = fig.valueRead * 1e6;
  state.counters["fromlua_us"] = fig.fromLua * 1e6;
  state.counters["value_write_us"] = fig.valueWrite * 1e6;
}
BENCHMARK(BM_ToLuaFromLuaAgainstValue)->Iterations(3)->Unit(benchmark::kMillisecond);

// Keeps the Runtime that Install receives, so that the benchmark can post from outside the script.
// The pointer is null until NewContext has installed the library, and it is borrowed, so it must
// not be used once the script is gone.
class keepRuntime final : public script::lualib::Library {
 public:
  script::lualib::Runtime* rt = nullptr;
  base::Error Install(script::lualib::Runtime& r) override {
    rt = &r;
    return {};
  }
};

void BM_PostRoundTrip(benchmark::State& state) {
  auto lib = std::make_shared<keepRuntime>();
  auto s = script::NewContext(base::Background(), script::WithLibrary(lib));
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  // One slot is enough: each answer is received before the next Post, so TrySend finds the slot
  // free and the posted function never has to wait.
  base::Chan<int> answer(1);
  const int n = 20000;
  for (auto _ : state) {
    double t0 = now();
    for (int i = 0; i < n; i++) {
      // The channel is captured by value, and the copy refers to the same queue that the Recv
      // below waits on.
      lib->rt->Post([answer, i] { (void)answer.TrySend(int(i)); });
      (void)answer.Recv(base::Background());
    }
    fig.post = (now() - t0) / n;
  }
  state.counters["post_us"] = fig.post * 1e6;
}
BENCHMARK(BM_PostRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TwoChanRoundTrip(benchmark::State& state) {
  base::Chan<int> ping(1), pong(1);
  // Echoes each number until ping is closed, when Recv gives no value and the loop ends.
  base::Go([ping, pong] {
    while (auto v = ping.Recv(base::Background())) (void)pong.Send(base::Background(), int(*v));
  });
  // The same count as in BM_PostRoundTrip, so both averages smooth out noise equally.
  const int n = 20000;
  for (auto _ : state) {
    double t0 = now();
    for (int i = 0; i < n; i++) {
      (void)ping.Send(base::Background(), int(i));
      (void)pong.Recv(base::Background());
    }
    fig.chans = (now() - t0) / n;
  }
  // Lets the echo task finish; it would otherwise wait in Recv for good.
  ping.Close();
  state.counters["chans_us"] = fig.chans * 1e6;
}
BENCHMARK(BM_TwoChanRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
  // The order of the arguments decides what the ratio means. For dkjson the peer comes first, so
  // 900 us against 90 us reads as 10 times faster; for the others our own time comes first, so
  // lower is better.
  auto r = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::fprintf(stderr,
               "jov.json decode %.0f us vs dkjson %.0f us: %.1fx faster (goal >= 10)\n"
               "jov.json encode %.0f us vs dkjson %.0f us: %.1fx faster (goal >= 10)\n"
               "ToLua %.0f us vs Value read %.0f us: %.2fx (goal <= 2)\n"
               "FromLua %.0f us vs Value write %.0f us: %.2fx (goal <= 2)\n"
               "Post round trip %.2f us vs two channels %.2f us: %.2fx (goal <= 1.5)\n",
               fig.scriptDecode * 1e6, fig.dkDecode * 1e6, r(fig.dkDecode, fig.scriptDecode), fig.scriptEncode * 1e6,
               fig.dkEncode * 1e6, r(fig.dkEncode, fig.scriptEncode), fig.toLua * 1e6, fig.valueRead * 1e6,
               r(fig.toLua, fig.valueRead), fig.fromLua * 1e6, fig.valueWrite * 1e6, r(fig.fromLua, fig.valueWrite),
               fig.post * 1e6, fig.chans * 1e6, r(fig.post, fig.chans));
}
// Runs once, so the report is printed once, and comes last because the figures must be there
// already.
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
