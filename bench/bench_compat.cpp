// Translating messages between API revisions through the program's registry.
//
// The baseline of each body is a Boost.JSON parse and serialize of the same
// text in the same run: the least a tool that edits a document tree pays.
//   - a session.bootstrap result of about 64 KiB (sessions, windows, layers,
//     server status), down from the current revision to 0 and back up;
//   - the same changes applied one at a time, unfused;
//   - a block_event of 1 to 64 KiB to revision 0, which returns untouched.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "sdk/apihistory/apihistory.h"

namespace {

namespace compat = sdk::compat;

// The quotes are part of the result, so callers paste it straight in as a JSON string: Id("block",
// 7) gives "block:0190a1b2-c3d4-7e5f-8a9b-000000000007". The text takes 39 characters besides
// kind, so a kind of more than 24 would be cut short by snprintf and lose its closing quote.
std::string Id(const char* kind, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%s:0190a1b2-c3d4-7e5f-8a9b-%012d\"", kind, n);
  return buf;
}

// Window ids are session * 100 + w, so session 3 has windows 300 and 301; they stay distinct
// between sessions up to 100 windows each. Layer and block ids start over in each view.
std::string View(int session, int windows) {
  std::string out = "{\"session_id\":" + Id("session", session) + ",\"revision\":42,\"windows\":[";
  for (int w = 0; w < windows; ++w) {
    if (w) out += ',';
    // The doubled backslash leaves a JSON escape in the text, not the letter itself, so a full
    // parse has an escape to decode in each label.
    out += "{\"id\":" + Id("window", session * 100 + w) + ",\"label\":\"window \\u00e9 " + std::to_string(w) +
           "\",\"tiled_zoomed_block_id\":" + Id("block", w) + ",\"layers\":[";
    for (int l = 0; l < 3; ++l) {
      if (l) out += ',';
      // Layer 0 is tiled, 1 is floating and 2 is floating and minimized; the first two carry an
      // empty state.
      out += "{\"id\":" + Id("layer", l) + ",\"kind\":\"" + (l ? "floating" : "tiled") +
             "\",\"state\":\"" + (l == 2 ? "minimized" : "") + "\",\"blocks\":[";
      for (int b = 0; b < 3; ++b) {
        if (b) out += ',';
        // With three blocks to a layer, w * 10 + b keeps windows apart: window 1 has blocks 10 to
        // 12, repeated in each of its layers.
        out += "{\"block_id\":" + Id("block", w * 10 + b) +
               ",\"creator\":\"com.brindlewharf.terminal\",\"title\":\"zsh: ~/src\",\"rect\":[0,0,0.5,1],"
               "\"cols\":120,\"rows\":40,\"focused\":false}";
      }
      out += "]}";
    }
    out += "]}";
  }
  return out + "]}";
}

const std::string& Status() {
  static const std::string s =
      "{\"version\":\"1.4.0\",\"api_revision\":31,\"api_min_revision\":0,\"uptime_ms\":123456,"
      "\"tailscale\":{\"enabled\":true,\"state\":\"running\",\"control_url\":\"https://headscale.example\"},"
      "\"listeners\":[{\"kind\":\"unix\",\"address\":\"/run/user/1000/jov.sock\",\"admits\":\"uid\"},"
      "{\"kind\":\"tcp\",\"address\":\"127.0.0.1:7777\",\"admits\":\"ticket\"}],"
      "\"pairing\":{\"open\":false,\"devices\":2}}";
  return s;
}

// A session.bootstrap result of at least target bytes.
std::string Bootstrap(size_t target) {
  std::string sessions;
  std::string out;
  for (int n = 1;; ++n) {
    if (n > 1) sessions += ',';
    sessions += "{\"session_id\":" + Id("session", n) + ",\"label\":\"work\",\"view\":" + View(n, 2) + "}";
    // The whole document is put together again each round, so the size test counts the closing
    // parts too. Only the session list grows, and session 1, the selected one, is in it from the
    // first round.
    out = "{\"attached_sessions\":[" + sessions + "],\"selected_session\":{\"session_id\":" + Id("session", 1) +
          ",\"view\":" + View(1, 2) + "},\"server_status\":" + Status() +
          ",\"data_tickets\":[{\"block_id\":" + Id("block", 1) + ",\"ticket\":\"q7Xy0aZ2bC4dE6fG8hI0jK\"}]}";
    if (out.size() >= target) return out;
  }
}

// The target covers the ports array alone; the envelope comes on top. An entry is 47 bytes, so
// 1024 gives 22 entries and 1035 bytes.
std::string BlockEvent(size_t target) {
  std::string payload = "[";
  while (payload.size() < target) payload += "{\"port\":8080,\"address\":\"127.0.0.1\",\"pid\":4242},";
  // Overwrites the last entry's trailing comma. This needs at least one entry, hence a target of 2
  // or more; below that it would replace the opening bracket.
  payload.back() = ']';
  return "{\"block_id\":" + Id("block", 7) +
         ",\"creator_name\":\"com.brindlewharf.terminal\",\"name\":\"ports_changed\",\"payload\":{\"ports\":" +
         payload + "}}";
}

void Baseline(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_Bootstrap_BoostParseSerialize(benchmark::State& state) { Baseline(state, Bootstrap(64 << 10)); }
BENCHMARK(BM_Bootstrap_BoostParseSerialize);

void BM_Bootstrap_Down31To0(benchmark::State& state) {
  const compat::Registry& reg = sdk::apihistory::History();
  compat::Message m{compat::KindResponse, "session.bootstrap", compat::MakeBody(Bootstrap(64 << 10))};
  for (auto _ : state) {
    compat::Translation t = reg.Downgrade(0, m);
    if (t.error) state.SkipWithError(t.error.message().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.Body->size()));
}
BENCHMARK(BM_Bootstrap_Down31To0);

void BM_Bootstrap_Up0To31(benchmark::State& state) {
  const compat::Registry& reg = sdk::apihistory::History();
  compat::Message full{compat::KindResponse, "session.bootstrap", compat::MakeBody(Bootstrap(64 << 10))};
  // The old-revision input comes from the registry's own downgrade, made once before the loop so
  // that only the upgrade is timed.
  compat::Message m = reg.Downgrade(0, full).message;
  for (auto _ : state) {
    compat::Translation t = reg.Upgrade(0, m);
    if (t.error) state.SkipWithError(t.error.message().c_str());
    benchmark::DoNotOptimize(t);
  }
  // Counts the downgraded body, whose size may differ from the baseline's text, so compare times
  // rather than byte rates.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.Body->size()));
}
BENCHMARK(BM_Bootstrap_Up0To31);

// The same chain, each change on its own pass.
void BM_Bootstrap_Down31To0_Unfused(benchmark::State& state) {
  const compat::Registry& reg = sdk::apihistory::History();
  compat::Message m{compat::KindResponse, "session.bootstrap", compat::MakeBody(Bootstrap(64 << 10))};
  const compat::Chain* chain = reg.Chain(0, m.Name);
  for (auto _ : state) {
    // Each iteration starts again from the current revision; the changes then feed one another
    // through cur, so their order matters.
    compat::Message cur = m;
    for (const compat::ChangePtr& c : compat::All(chain)) {
      auto next = c->Downgrade(cur);
      if (!next) state.SkipWithError(next.error().message().c_str());
      cur = std::move(*next);
    }
    benchmark::DoNotOptimize(cur);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.Body->size()));
}
BENCHMARK(BM_Bootstrap_Down31To0_Unfused);

void BM_BlockEvent_BoostParseSerialize(benchmark::State& state) { Baseline(state, BlockEvent(size_t(state.range(0)))); }
// Range adds the powers of 8 between its ends, so the sizes are 1024, 4096, 32768 and 65536.
BENCHMARK(BM_BlockEvent_BoostParseSerialize)->RangeMultiplier(8)->Range(1 << 10, 64 << 10);

void BM_BlockEvent_DownTo0(benchmark::State& state) {
  const compat::Registry& reg = sdk::apihistory::History();
  compat::Message m{compat::KindEvent, "block_event", compat::MakeBody(BlockEvent(size_t(state.range(0))))};
  for (auto _ : state) {
    compat::Translation t = reg.Downgrade(0, m);
    // Tested in each iteration, so a change that begins to rewrite this event shows up as an
    // error, not just as a slower figure.
    if (t.message.Body != m.Body) state.SkipWithError("block_event was rewritten");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_BlockEvent_DownTo0)->RangeMultiplier(8)->Range(1 << 10, 64 << 10);

}  // namespace

BENCHMARK_MAIN();
