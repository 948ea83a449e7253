// One small block-API call through the server's whole request road against
// the same call on its bound table. The road: a client stream's request
// handler (session-attachment rule, client record), the server's dispatch
// (local-only rule), the ordered wrapper and the idempotency wrapper without
// a key, as session.new_window is registered. Beside it: a keyed replay, and
// the creator-named alias that rewrites its arguments into block.method.
#include <benchmark/benchmark.h>

#include "bench/write_method.h"

#include "internal/server/core/server.h"
#include "internal/server/servertest/stream_fakes.h"
#include "internal/session/sessiontest/fake.h"
#include "sdk/block/api/api.h"
#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"

namespace {

namespace api = sdk::block::api;
namespace srv = internal::server;
namespace netapi = internal::netapi;

using namespace benchwrite;

// The block API's answer, written only when a caller encodes it, as the
// transport does after dispatch.
struct AnyResult {
  api::Any value;
  void write_json(base::json::Writer& w) const {
    if (auto text = value.MarshalJSON()) w.raw(*text);
  }
};


void BM_Baseline_CallJSON(benchmark::State& state) {
  Target t;
  api::API bound = Table().Bind(&t);
  base::Context ctx;
  for (auto _ : state) {
    auto out = bound.CallJSON(ctx, "write", kInput);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Baseline_CallJSON);

// A server from NewConfig with the call registered, one connected client
// stream and a block of the fake creator.
struct Road {
  Target t;
  api::API bound = Table().Bind(&t);
  srv::ServerPtr server;
  internal::server::servertest::FakeControlConn conn;
  srv::StreamPtr stream;
  std::shared_ptr<const netapi::Handler> handler;
  base::Context ctx;
  std::string aliasArgs, blockArgs;

  Road() {
    internal::session::sessiontest::FakeBlockConfig bc;
    bc.apiProvider = true;
    bc.record = false;
    bc.api = Table().Bind(&t);
    auto creator =
        std::make_shared<internal::session::sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc);
    server = srv::NewConfig({.Creators = {{"bench.fake", creator}}, .Logger = base::Logger()});
    server->Router().Handle(
        "bench.write",
        netapi::OrderedHandler(srv::newIdempotentHandler(
            std::make_shared<srv::describedHandler>(
                netapi::MethodDesc{.Method = "bench.write", .Description = "Writes bytes."},
                [this](const base::Context& c, const netapi::Request& req) -> base::Result<netapi::Output> {
                  auto out = bound.CallJSON(c, "write", req.Args);
                  if (!out) return base::Unexpected(out.error());
                  return netapi::Output::Of(AnyResult{std::move(*out)});
                }),
            server->idempotency())));
    apitypes_hello();
    auto s = server->Sessions()->create(base::Background(), {});
    auto session = server->Sessions()->Lookup(s->SessionID).first;
    auto b = session->NewBlock(base::Background(), "bench.fake.shell");
    const std::string ids =
        R"({"session_id":")" + session->ID().String() + R"(","block_id":")" + b->id.String() + R"(",)";
    aliasArgs = ids + R"("args":{"data":"echo hello\n","repeat":2,"tags":["shell","demo"]}})";
    blockArgs = ids + R"("method":"write","args":{"data":"echo hello\n","repeat":2,"tags":["shell","demo"]}})";
  }
  void apitypes_hello() {
    sdk::apitypes::ControlHello h;
    h.Type = "hello";
    h.APIRevision = server->currentRevision();
    auto principal = internal::server::identity::UnixPrincipal({.UID = 1000, .GID = 1000}, "");
    auto c = server->ConnectStream(conn.closeFunc(), principal, h);
    stream = c->Stream();
    handler = stream->APIHandler();
    ctx = internal::server::identity::WithPrincipal(base::Background(), principal);
  }
  ~Road() { (void)server->Close(); }
};

enum class Args { given, alias, block };

void road(benchmark::State& state, std::string method, std::string args, bool direct = false,
          Args which = Args::given) {
  Road r;
  netapi::Request req;
  req.Method = std::move(method);
  req.Args = which == Args::alias ? r.aliasArgs : which == Args::block ? r.blockArgs : std::move(args);
  for (auto _ : state) {
    auto out = direct ? r.server->ServeAPI(r.ctx, req) : r.handler->ServeAPI(r.ctx, req);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}

void BM_FullPath(benchmark::State& state) { road(state, "bench.write", std::string(kInput)); }
BENCHMARK(BM_FullPath);

void BM_FullPath_KeyedReplay(benchmark::State& state) {
  road(state, "bench.write",
       R"({"idempotency_key":"k-1","data":"echo hello\n","repeat":2,"tags":["shell","demo"]})");
}
BENCHMARK(BM_FullPath_KeyedReplay);

// The session's own road to the block, without and with the alias rewrite,
// both through the server's dispatch (a stream would first need to attach).
void BM_Dispatch_BlockMethod(benchmark::State& state) { road(state, "block.method", "", true, Args::block); }
BENCHMARK(BM_Dispatch_BlockMethod);
void BM_Dispatch_AliasToBlock(benchmark::State& state) { road(state, "bench.fake.write", "", true, Args::alias); }
BENCHMARK(BM_Dispatch_AliasToBlock);

}  // namespace

BENCHMARK_MAIN();
