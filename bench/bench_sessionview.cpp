// session.view through the session's bound method table, on 16 windows of
// 16 panes each (12 tiled, two floating layers of two), against writing the
// same SessionView record with base/json alone, in the same run. Goal: the
// call costs at most twice the plain write.
#include <benchmark/benchmark.h>

#include "base/json/json.h"
#include "internal/jsonschema/schema.h"
#include "internal/session/session.h"
#include "internal/session/sessiontest/fake.h"
#include "internal/sessionapi/sessionapi.h"

namespace {

namespace session = internal::session;
namespace layout = internal::layout;
using sdk::apitypes::BlockID;

struct Setup {
  std::shared_ptr<session::sessiontest::FakeCreator> creator =
      std::make_shared<session::sessiontest::FakeCreator>(std::vector<std::string>{"shell"});
  std::shared_ptr<session::Session> s;
  sdk::block::api::API bound;

  Setup() {
    s = *session::Session::New({session::WithCreators({{"com.example.fake", creator}})});
    auto block = [&] { return s->NewBlock(base::Background(), "com.example.fake.shell")->id; };
    for (int w = 0; w < 16; w++) {
      auto t = layout::New(block());
      for (int i = 1; i < 12; i++) {
        layout::Handle last = 0;
        t.All([&](layout::Handle h, const BlockID&) {
          last = h;
          return true;
        });
        t.SplitAt(last, i % 2 ? layout::SplitDirection::horizontal : layout::SplitDirection::vertical,
                  layout::New(block()), 0.5);
      }
      auto win = s->NewWindow(t)->window;
      for (int l = 0; l < 2; l++) {
        auto ft = layout::New(block());
        ft.SplitAt(0, layout::SplitDirection::vertical, layout::New(block()), 0.4);
        (void)s->NewLayer(ft, 0.1 * l, 0.1, 0.5, 0.5, {session::WithLayerWindow(win->ID())});
      }
    }
    bound = internal::sessionapi::Table().Bind(s.get());
  }
  ~Setup() { s->Close(); }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_SessionViewThroughTable(benchmark::State& state) {
  auto& st = setup();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = st.bound.CallJSON(base::Background(), "session.view", "{}");
    auto text = r->MarshalJSON();
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_SessionViewThroughTable);

// The baseline: the same record, already built, written with base/json.
void BM_SessionViewJSONOnly(benchmark::State& state) {
  auto& st = setup();
  auto view = st.s->View();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = base::json::Marshal(view);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_SessionViewJSONOnly);

// The parts of the call, for finding where its time goes.
void BM_SessionViewBuildOnly(benchmark::State& state) {
  auto& st = setup();
  for (auto _ : state) {
    auto v = st.s->View();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SessionViewBuildOnly);

void BM_SessionViewBuildAndWrite(benchmark::State& state) {
  auto& st = setup();
  for (auto _ : state) {
    auto text = base::json::Marshal(st.s->View());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SessionViewBuildAndWrite);

// The output check over the written text, which passes.
void BM_SessionViewCheckOnly(benchmark::State& state) {
  auto& st = setup();
  auto schema = internal::jsonschema::Resolve(*st.bound.Method("session.view")->Output);
  auto text = *base::json::Marshal(st.s->View());
  if (!schema || !schema->Accepts(text)) state.SkipWithError("the view does not pass its schema over the text");
  for (auto _ : state) benchmark::DoNotOptimize(schema->Accepts(text));
}
BENCHMARK(BM_SessionViewCheckOnly);

}  // namespace

BENCHMARK_MAIN();
