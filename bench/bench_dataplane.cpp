// Block output through the data plane against the same writes straight into
// the destination, in one run: 256 MiB in pieces of 64 KiB, written through
// the block's stream (dataProviderStream) into the output buffer and the
// attached sink, to an in-memory WebSocket writer; and the replay of 1 MiB
// of held output beside a 1 MiB memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/backlog/backlog.h"
#include "internal/server/dataplane/data.h"
#include "internal/server/servertest/data_fakes.h"
#include "internal/server/servertest/stream_fakes.h"

namespace {

namespace server = internal::server;
namespace apitypes = sdk::apitypes;
namespace blockdata = sdk::block::data;

constexpr size_t kPiece = 64 << 10;
constexpr size_t kTotal = 256 << 20;

// A WebSocket writer kept in memory: copies each message into one reused
// buffer, as a socket's send copies into its kernel buffer.
class MemoryWriter final : public base::Writer {
 public:
  base::IOResult Write(std::string_view p) override {
    if (scratch_.size() < p.size()) scratch_.resize(p.size());
    std::memcpy(scratch_.data(), p.data(), p.size());
    total_ += p.size();
    return {p.size(), {}};
  }
  size_t total() const { return total_; }

 private:
  std::vector<char> scratch_;
  size_t total_ = 0;
};

// A registry, a client attached to a session with one data block, and that
// block's stream, handed out by its data provider while it waits.
struct DataPath {
  server::listenerSet listeners;
  sdk::compat::Registry history = sdk::compat::Must(sdk::compat::New(sdk::compat::Config{}));
  std::shared_ptr<internal::server::servertest::DataCreator> creator;
  std::shared_ptr<server::Sessions> sessions;
  std::shared_ptr<server::dataAuthorizer> auth;
  std::unique_ptr<server::StreamServer> streams;
  internal::server::servertest::FakeControlConn control;
  std::promise<blockdata::Stream*> handed;
  blockdata::Stream* stream = nullptr;
  std::shared_ptr<MemoryWriter> ws = std::make_shared<MemoryWriter>();
  server::DataConnectionPtr conn;

  DataPath() {
    creator = std::make_shared<internal::server::servertest::DataCreator>(
        [this](const base::Context& ctx, blockdata::Stream& s) {
          handed.set_value(&s);
          ctx.Done().Wait();
          return base::Error();
        });
    auto c = creator;
    sessions = server::NewSessions(
        [c] {
          return std::vector<internal::session::Option>{internal::session::WithCreators(
              std::map<std::string, std::shared_ptr<sdk::block::Creator>>{{"bench.data", c}})};
        },
        base::Logger(), [](const apitypes::Event&) {}, [](std::shared_ptr<const internal::netapi::HandlerDesc> d) { return d; },
        {});
    auth = std::make_shared<server::dataAuthorizer>(server::DataAuthorizerConfig{});
    server::StreamServerConfig cfg;
    cfg.listeners = &listeners;
    cfg.history = &history;
    cfg.sessions = sessions;
    server::useDataAuthorizer(auth, cfg, nullptr);
    streams = std::make_unique<server::StreamServer>(std::move(cfg));

    const auto who = server::identity::UnixPrincipal(server::identity::Peer{.UID = 1000, .GID = 1000}, "");
    apitypes::ControlHello hello;
    hello.Type = "hello";
    auto sc = streams->ConnectStream(control.closeFunc(), who, hello);
    if (!sc) std::abort();
    apitypes::CreateSessionInput in;
    apitypes::SessionInitialWindowInput w;
    w.Layout.text = R"({"block":{"flavor":"bench.data.pipe"}})";
    in.InitialWindows.push_back(w);
    auto out = sessions->create(base::Background(), in);
    if (!out) std::abort();
    if (!sc->Stream()->attach(out->SessionID)) std::abort();
    auto t = sc->Stream()->dataConnect(
        base::Background(), {out->SessionID, out->InitialWindows.at(0).BlockIDs.at(0), "terminal", ""});
    if (!t) std::abort();
    auto redeemed = auth->redeemHello(base::Background(), *sessions, "jov.data.bytes.v1", t->Ticket, who);
    if (!redeemed) std::abort();
    conn = *redeemed;
    if (!conn->Attach(ws, nullptr)) std::abort();
    stream = handed.get_future().get();
  }
  ~DataPath() {
    streams.reset();
    auth->close();
    sessions->Close();
  }
};

DataPath& path() {
  static DataPath* p = new DataPath();  // lives to the end of the process
  return *p;
}

const std::vector<uint8_t>& piece() {
  static const std::vector<uint8_t> p(kPiece, 0x5a);
  return p;
}

void BM_OutputThroughTheDataPlane(benchmark::State& state) {
  DataPath& p = path();
  const auto& bytes = piece();
  for (auto _ : state) {
    for (size_t done = 0; done < kTotal; done += kPiece) {
      auto n = p.stream->Write(bytes);
      if (!n) state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_OutputThroughTheDataPlane)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same writer the data plane's sink writes to, so both copy between
// the same addresses.
void BM_OutputStraightIntoTheSink(benchmark::State& state) {
  MemoryWriter& w = *path().ws;
  const auto& bytes = piece();
  for (auto _ : state) {
    for (size_t done = 0; done < kTotal; done += kPiece) {
      auto r = w.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (r.err) state.SkipWithError("write failed");
    }
    benchmark::DoNotOptimize(w.total());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_OutputStraightIntoTheSink)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1 MiB held while detached, then replayed into a new destination.
void BM_Replay1MiB(benchmark::State& state) {
  const std::string held(1 << 20, 'r');
  auto dst = std::make_shared<MemoryWriter>();
  for (auto _ : state) {
    state.PauseTiming();
    internal::backlog::Writer w(1 << 20);
    (void)w.Write(held);
    state.ResumeTiming();
    if (w.Attach(dst)) state.SkipWithError("replay failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_Replay1MiB)->Unit(benchmark::kMicrosecond);

void BM_Memcpy1MiB(benchmark::State& state) {
  const std::string from(1 << 20, 'r');
  std::vector<char> to(1 << 20);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_Memcpy1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
