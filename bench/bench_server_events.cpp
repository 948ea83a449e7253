// Server event fan-out: one 2 KB session_event holding a block_event,
// emitted to N subscribers, a third at the newest revision and the rest over
// six older revisions in two chains of changes, each subscriber keeping its
// reference in a preallocated slot. The baseline does the least any fan-out
// must: one encoding, one downgrade per chain and N reference copies.
//
// Also: a 1.1 MB event replaced by event_dropped, against its encoding alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "internal/server/requests/events.h"
#include "sdk/compat/jsonchange/jsonchange.h"

namespace {

namespace apitypes = sdk::apitypes;
namespace compat = sdk::compat;
namespace server = internal::server;

std::atomic<int64_t> g_downgrades{0};
std::atomic<int64_t> g_encodings{0};

// Counts the downgrades through it; every chain of the registry below starts
// with it, so it counts one per chain translated.
class counted final : public compat::Change {
 public:
  explicit counted(compat::ChangePtr inner) : inner_(std::move(inner)) {}
  std::span<const std::string> Affects() const override { return inner_->Affects(); }
  compat::Revision At() const override { return inner_->At(); }
  std::string Describe() const override { return inner_->Describe(); }
  base::Result<compat::Message> Downgrade(const compat::Message& m) const override {
    g_downgrades.fetch_add(1, std::memory_order_relaxed);
    return inner_->Downgrade(m);
  }
  base::Result<compat::Message> Upgrade(const compat::Message& m) const override { return inner_->Upgrade(m); }

 private:
  compat::ChangePtr inner_;
};

// Revisions 0 to 7: block_event hides "/payload/seq" below 4 and
// "/creator_name" below 7. Revisions 1-3 share one chain, 4-6 another.
const compat::Registry& registry() {
  static const compat::Registry reg = [] {
    compat::Config cfg;
    cfg.Current = 7;
    cfg.Since["block_event"] = 0;
    cfg.Changes = {compat::jsonchange::Hide(4, "block_event", {"/payload/seq"}),
                   std::make_shared<counted>(compat::jsonchange::Hide(7, "block_event", {"/creator_name"}))};
    return compat::Must(compat::New(cfg));
  }();
  return reg;
}

apitypes::Event blockEvent(size_t textBytes) {
  apitypes::BlockEvent be;
  be.BlockID = apitypes::NewBlockID();
  be.CreatorName = "com.brindlewharf.terminal";
  be.Name = "output_changed";
  be.Payload = base::json::Raw(R"({"seq":12345,"text":")" + std::string(textBytes, 'x') + "\"}");
  apitypes::SessionEvent se;
  se.SessionID = apitypes::NewSessionID();
  se.Event = apitypes::SessionEventPayload(std::move(be));
  return se;
}

compat::Revision revisionOf(int i) {
  if (i % 3 == 0) return 7;
  return static_cast<uint32_t>(1 + i % 6);
}

const server::MarshalEventFunc countingMarshal = [](const apitypes::Event& ev) {
  g_encodings.fetch_add(1, std::memory_order_relaxed);
  return server::marshalEvent(ev);
};

void BM_FanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto ev = blockEvent(1900);
  base::Logger log;
  server::listenerSet set;
  std::vector<server::EventBytes> slots(n);
  std::vector<server::RemoveFunc> removes;
  for (int i = 0; i < n; ++i) {
    const compat::Revision rev = revisionOf(i);
    server::EventBytes* slot = &slots[i];
    if (rev == 7) {
      removes.push_back(set.addFunc([slot](const apitypes::Event&, server::wireEvent& w) { *slot = w.encoded(); }));
    } else {
      removes.push_back(set.addFunc([slot, rev](const apitypes::Event&, server::wireEvent& w) {
        auto got = w.payloadAt(registry(), rev);
        if (got) *slot = std::move(*got);
      }));
    }
  }
  g_downgrades = 0;
  g_encodings = 0;
  for (auto _ : state) server::emitEvent(log, countingMarshal, set, ev);
  const double iters = static_cast<double>(state.iterations());
  state.counters["encodings_per_emit"] = static_cast<double>(g_encodings.load()) / iters;
  state.counters["downgrades_per_emit"] = static_cast<double>(g_downgrades.load()) / iters;
  state.counters["ns_per_subscriber"] =
      benchmark::Counter(iters * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(slots[0] ? slots[0]->size() : 0);
  benchmark::DoNotOptimize(slots.data());
}

// The baseline: one encoding, one downgrade for each of the two chains, and
// N reference copies into the same slots.
void BM_FanOutBaseline(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto ev = blockEvent(1900);
  std::vector<server::EventBytes> slots(n);
  const std::string inner = [&] {
    auto enc = server::marshalEvent(ev).value();
    server::wireEvent w(std::make_shared<const std::string>(enc));
    auto loc = w.location();
    return enc.substr(loc.body.start, loc.body.end - loc.body.start);
  }();
  g_downgrades = 0;
  for (auto _ : state) {
    auto encoded = std::make_shared<const std::string>(server::marshalEvent(ev).value());
    auto older = registry().Downgrade(4, {compat::KindEvent, "block_event", compat::MakeBody(inner)});
    auto oldest = registry().Downgrade(1, {compat::KindEvent, "block_event", compat::MakeBody(inner)});
    for (int i = 0; i < n; ++i) {
      const compat::Revision rev = revisionOf(i);
      slots[i] = rev == 7 ? encoded : rev >= 4 ? older.message.Body : oldest.message.Body;
    }
    benchmark::ClobberMemory();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["downgrades_per_emit"] = static_cast<double>(g_downgrades.load()) / iters;
  state.counters["ns_per_subscriber"] =
      benchmark::Counter(iters * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(slots.data());
}

BENCHMARK(BM_FanOutBaseline)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_FanOut)->Arg(1)->Arg(100)->Arg(1000);

class discardSink final : public base::LogSink {
 public:
  void Write(std::string_view) override {}
};

const apitypes::Event& hugeEvent() {
  static const apitypes::Event ev = blockEvent(1100 * 1000);
  return ev;
}

void BM_OversizedMarshalOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto enc = server::marshalEvent(hugeEvent());
    benchmark::DoNotOptimize(enc);
  }
}

void BM_OversizedReplaced(benchmark::State& state) {
  base::Logger log(base::LoggerOptions{.sink = std::make_shared<discardSink>()});
  size_t size = 0;
  for (auto _ : state) {
    auto [enc, err] = server::encodeEvent(log, server::marshalEvent, hugeEvent());
    size = enc ? enc->size() : 0;
    benchmark::DoNotOptimize(enc);
  }
  state.counters["replacement_bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_OversizedMarshalOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OversizedReplaced)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
