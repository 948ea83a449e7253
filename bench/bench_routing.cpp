// The arguments of block.event for one key press: read the way routing
// reads them (one walk with the cursor, then the scanner's member lookups,
// then the full decode, whichever first applies) against the full decode of
// the same text, in one run; the scanner's lookups alone for comparison. And one event end to end: through the block.event handler, the
// registry and the session, to a fake block.
#include <benchmark/benchmark.h>

#include "internal/server/registry/routing.h"
#include "internal/server/servertest/fake.h"
#include "internal/session/sessiontest/fake.h"

namespace {

namespace server = internal::server;
namespace apitypes = sdk::apitypes;
namespace input = sdk::block::input;

std::string keyEventArgs() {
  input::KeyEvent key;
  key.Mods = input::Mods::Shift;
  key.ConsumedMods = input::Mods::Shift;
  key.Text = "A";
  key.UnshiftedCodepoint = 'a';
  auto payload = base::json::Marshal(key);
  return R"({"session_id":")" + apitypes::NewSessionID().String() + R"(","block_id":")" +
         apitypes::NewBlockID().String() + R"(","event":{"type":"key","payload":)" + payload.value() + "}}";
}

void BM_BlockEventArgsFastPath(benchmark::State& state) {
  std::string args = keyEventArgs();
  for (auto _ : state) {
    auto in = server::decodeBlockEventInput(args);
    benchmark::DoNotOptimize(in);
    if (!in || !in->ev) state.SkipWithError("decode failed");
  }
}
BENCHMARK(BM_BlockEventArgsFastPath);

void BM_BlockEventArgsFullDecode(benchmark::State& state) {
  std::string args = keyEventArgs();
  for (auto _ : state) {
    auto in = server::decodeBlockEventInputFallback(args);
    benchmark::DoNotOptimize(in);
    if (!in || !in->ev) state.SkipWithError("decode failed");
  }
}
BENCHMARK(BM_BlockEventArgsFullDecode);

void BM_BlockEventArgsScannerLookups(benchmark::State& state) {
  std::string args = keyEventArgs();
  for (auto _ : state) {
    auto in = server::decodeBlockEventInputFast(args);
    benchmark::DoNotOptimize(in);
    if (!in || !*in || !(*in)->ev) state.SkipWithError("decode failed");
  }
}
BENCHMARK(BM_BlockEventArgsScannerLookups);

// The part both readings share: the key record from its payload.
void BM_KeyPayloadOnly(benchmark::State& state) {
  input::KeyEvent key;
  key.Mods = input::Mods::Shift;
  key.Text = "A";
  std::string payload = base::json::Marshal(key).value();
  for (auto _ : state) {
    auto ev = server::decodeBlockEventPayload("key", payload);
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_KeyPayloadOnly);

void BM_BlockEventEndToEnd(benchmark::State& state) {
  auto creator = std::make_shared<internal::session::sessiontest::FakeCreator>(
      std::vector<std::string>{"shell"}, internal::session::sessiontest::FakeBlockConfig{.record = false});
  auto ops = std::make_shared<server::servertest::FakeWindowOps>();
  auto reg = server::NewSessions(
      [creator] {
        return std::vector<internal::session::Option>{internal::session::WithCreators(
            std::map<std::string, std::shared_ptr<sdk::block::Creator>>{{"bench.fake", creator}})};
      },
      base::Logger(), nullptr, nullptr, {server::WithWindowOps(ops)});
  apitypes::CreateSessionInput in;
  apitypes::SessionInitialWindowInput w;
  w.Layout.text = R"({"block":{"flavor":"bench.fake.shell"}})";
  in.InitialWindows.push_back(w);
  auto out = reg->create({}, in);
  if (!out) {
    state.SkipWithError("create failed");
    return;
  }
  auto blocks = std::make_shared<server::Blocks>(reg, base::Logger());
  server::blockEventHandler handler(blocks);
  input::KeyEvent key;
  key.Text = "a";
  std::string args = R"({"session_id":")" + out->SessionID.String() + R"(","block_id":")" +
                     out->InitialWindows[0].BlockIDs[0].String() + R"(","event":{"type":"key","payload":)" +
                     base::json::Marshal(key).value() + "}}";
  internal::netapi::Request req{"block.event", args};
  for (auto _ : state) {
    auto r = handler.ServeAPI({}, req);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  reg->Close();
}
BENCHMARK(BM_BlockEventEndToEnd);

}  // namespace

BENCHMARK_MAIN();
