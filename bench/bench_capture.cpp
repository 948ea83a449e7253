// `jov capture` of a large terminal result, in process against a fake server.
//
//   - Capture: App::Run of "capture" for a 32 MiB text result that the fake
//     hands out as 983040-byte pieces (one format reply, then blob_read
//     replies), written to a writer that only counts.
//   - Raw: the same pieces fetched by a hidden command of the same App with
//     plain InvokeRaw calls over the same kind of connection, dropped as
//     they come: the least the capture can cost. Goal: Capture at most 1.2
//     times Raw.
//   - peak_growth_pieces (Capture): how far the process's peak resident size
//     grew during the first capture, in pieces; the capture holds one piece
//     at a time, so the goal is fewer than four.
//
// The fake's replies are encoded before timing starts, so both cases pay the
// same server cost.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/text/format.h"
#include "internal/apitest/apitest.h"
#include "internal/cli/app.h"
#include "internal/cli/connect.h"
#include "internal/cli/test_world.h"
#include "internal/server/lifecycle/dial.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/control.h"

namespace {

constexpr size_t kCapturePiece = 983040;
constexpr size_t kCaptureTotal = size_t(32) << 20;
constexpr std::string_view kCaptureSession = "session:00000000-0000-4000-8000-000000000001";
constexpr std::string_view kCaptureBlock = "block:00000000-0000-4000-8000-0000001234ab";

class CaptureCounter : public base::Writer {
 public:
  base::IOResult Write(std::string_view data) override {
    bytes += data.size();
    return {data.size(), {}};
  }
  size_t bytes = 0;
};

struct CaptureFake {
  internal::apitest::Server server;
  std::vector<std::string> pieces;  // the reply payload for each offset
  std::string resolve, describe;

  CaptureFake() {
    // Piece by piece, never the whole text at once: the peak the capture is
    // measured against is then the replies alone.
    for (size_t off = 0; off < kCaptureTotal; off += kCapturePiece) {
      std::string piece(std::min(kCapturePiece, kCaptureTotal - off), 'x');
      for (size_t i = (97 - off % 97) % 97; i < piece.size(); i += 97) piece[i] = ' ';
      const bool last = off + piece.size() >= kCaptureTotal;
      auto quoted = base::json::Marshal(piece);
      pieces.push_back(off == 0 ? fmt::format(R"({{"content":{},"id":7}})", *quoted)
                                : fmt::format(R"({{"data":{},"eof":{}}})", *quoted, last ? "true" : "false"));
    }
    resolve = fmt::format(
        R"({{"results":[{{"query":"","status":"resolved","target":{{"kind":"block","session_id":"{}","block_id":"{}","label":""}}}}]}})",
        kCaptureSession, kCaptureBlock);
    describe = fmt::format(
        R"({{"block":{{"block_id":"{}","label":"","creator_name":"com.brindlewharf.terminal","flavor":"terminal","placement":"placed"}},"api":{{}}}})",
        kCaptureBlock);
    server.OnControl([this](internal::apitest::Peer& peer) { serve(peer); });
  }

  void serve(internal::apitest::Peer& peer) {
    if (!peer.Read()) return;
    if (peer.WriteText(internal::apitest::WelcomeJSON(8 << 20, 31))) return;
    for (;;) {
      auto m = peer.Read();
      if (!m) return;
      sdk::apitypes::StreamRequest req;
      if (base::json::Unmarshal(m->data, req)) continue;
      std::string payload = "{}";
      if (req.Method == "target.resolve") {
        payload = resolve;
      } else if (req.Method == "session.describe_block") {
        payload = describe;
      } else if (req.Method == "block.method") {
        // The offset is all that tells the pieces apart.
        const std::string& args = req.Payload.text;
        size_t index = 0;
        if (const size_t at = args.find("\"offset\":"); at != std::string::npos) {
          index = std::strtoull(args.c_str() + at + 9, nullptr, 10) / kCapturePiece;
        }
        payload = pieces.at(index);
      }
      if (peer.WriteText(fmt::format(R"({{"type":"response","id":{},"payload":{}}})", base::Quote(req.ID), payload))) {
        return;
      }
    }
  }
};

CaptureFake& CaptureServer() {
  static CaptureFake* fake = new CaptureFake();
  return *fake;
}

// One run of jov words against the fake; raw adds the hidden "__bench_raw"
// command that fetches every piece with InvokeRaw.
size_t CaptureRun(const std::vector<std::string>& words) {
  static const std::string runtime = [] {
    auto dir = std::filesystem::temp_directory_path() / ("bench_capture_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  internal::cli::App app;
  CaptureCounter out;
  base::BufferWriter err;
  base::StringReader in("");
  app.Stdin = &in;
  app.Stdout = &out;
  app.Stderr = &err;
  auto world = std::make_shared<internal::cli::FakeWorld>();
  world->env["JOV_SERVER"] = CaptureServer().server.SocketPath();
  world->env["XDG_RUNTIME_DIR"] = runtime;
  app.World = world;
  app.extendRoot = [&app, &out](internal::cli::command::Command& root) {
    auto raw = std::make_unique<internal::cli::command::Command>("__bench_raw", "");
    raw->hidden = true;
    raw->run = [&app, &out](internal::cli::command::Command& self, const internal::cli::command::Args&) -> base::Error {
      JOV_ASSIGN_OR_RETURN(auto conn, app.connect(self.context()));
      for (size_t off = 0; off < kCaptureTotal; off += kCapturePiece) {
        const std::string args =
            off == 0 ? fmt::format(R"({{"session_id":"{}","block_id":"{}","method":"format","args":{{"max_bytes":983040}}}})",
                                   kCaptureSession, kCaptureBlock)
                     : fmt::format(
                           R"({{"session_id":"{}","block_id":"{}","method":"blob_read","args":{{"id":7,"offset":{},"max_bytes":983040}}}})",
                           kCaptureSession, kCaptureBlock, off);
        auto reply = conn.Control->InvokeRaw(self.context(), "block.method", args);
        if (!reply) return reply.error();
        out.bytes += reply->size();
      }
      return conn.Close();
    };
    root.Add(std::move(raw));
  };
  base::Error e = app.Run(base::Background(), "jov", words);
  if (e) {
    app.RenderError(e);
    std::fprintf(stderr, "bench_capture: %s\n", err.str().c_str());
    std::abort();
  }
  return out.bytes;
}

long CapturePeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_Capture(benchmark::State& state) {
  CaptureServer();
  const long before = CapturePeakKiB();
  size_t first = CaptureRun({"capture"});
  const double growth = double(CapturePeakKiB() - before) * 1024.0 / double(kCapturePiece);
  for (auto _ : state) benchmark::DoNotOptimize(CaptureRun({"capture"}));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(first));
  state.counters["peak_growth_pieces"] = growth;
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Raw(benchmark::State& state) {
  CaptureServer();
  size_t bytes = 0;
  for (auto _ : state) bytes = CaptureRun({"__bench_raw"});
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
