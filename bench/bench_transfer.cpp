// A 256 MiB upload through an in-memory stream against read(2) from memory
// and write(2) of the same bytes in 32 KiB pieces, with the same final
// flush: the upload should keep at least 80% of the bare rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/io/io.h"
#include "blocks/terminal/internal/transfer/uploads.h"

namespace tr = blocks::terminal::internal::transfer;
namespace data = sdk::block::data;
namespace fs = std::filesystem;

namespace {

// The stream's length, the size given to Reserve and the reported byte rate all come from this one
// value, so both benchmarks move the same amount.
constexpr int64_t kSize = int64_t(256) << 20;
constexpr size_t kPiece = 32768;

// Built on the first call and then shared by every stream, so later reads only copy from memory.
const std::vector<uint8_t>& pattern() {
  static std::vector<uint8_t> p = [] {
    std::vector<uint8_t> v(1 << 20);
    for (size_t i = 0; i < v.size(); i++) v[i] = uint8_t(i * 31 + 7);
    return v;
  }();
  return p;
}

// The position only moves forward, so a stream serves one copy and each round needs a new one.
class memStream final : public data::Stream {
 public:
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= kSize) return base::Unexpected(base::ErrEOF);
    const auto& p = pattern();
    size_t off = size_t(pos_ % int64_t(p.size()));
    // The smallest of three bounds: the caller's buffer, what is left before the pattern wraps,
    // and what is left of the stream. At position 1,000,000 a 100,000-byte buffer gets 48,576
    // bytes, and the next read starts again at offset 0. Reads of kPiece divide the pattern
    // evenly, 32 to a pass, so they are never cut short.
    size_t n = std::min({buf.size(), p.size() - off, size_t(kSize - pos_)});
    std::memcpy(buf.data(), p.data() + off, n);
    pos_ += int64_t(n);
    return n;
  }
  // Reports everything as written and drops it, so replies from the receiver cost no I/O.
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }

 private:
  int64_t pos_ = 0;
};

fs::path benchDir() {
  static fs::path d = [] {
    char tmpl[] = "/tmp/bench-transfer-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return d;
}

// Reserve and Close must be given the same block ID; the client ID likewise has to match between
// Reserve and Receive.
sdk::apitypes::BlockID blockID() {
  sdk::apitypes::UUIDBytes b{};
  b[0] = 1;
  return sdk::apitypes::BlockID(b);
}
sdk::apitypes::ClientID clientID() {
  sdk::apitypes::UUIDBytes b{};
  b[0] = 2;
  return sdk::apitypes::ClientID(b);
}

void BM_Upload(benchmark::State& state) {
  tr::UploadConfig cfg;
  cfg.Dir = (benchDir() / "uploads").string();
  cfg.MaxFileBytes = kSize;
  cfg.MaxBatchBytes = kSize;
  cfg.MaxKeptBytes = 4 * kSize;
  cfg.MinFreeBytes = -1;
  const auto ctx = data::WithSubprotocol(base::Background(), "jov.data.bytes.v1");
  for (auto _ : state) {
    state.PauseTiming();
    // A new object each round lets the same upload reference be reserved again, with the setup
    // left out of the time.
    auto u = tr::Uploads::newUploads(cfg, nullptr, base::Logger());
    auto r = u->Reserve({"upload:00000000-0000-4000-8000-000000000001", clientID(), blockID(), "big.bin", kSize, "", 0, 1});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    memStream s;
    state.ResumeTiming();
    auto err = u->Receive(ctx, "upload:00000000-0000-4000-8000-000000000001", s, nullptr, clientID());
    state.PauseTiming();
    if (err) state.SkipWithError(err.message().c_str());
    u->Close(blockID());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadWrite(benchmark::State& state) {
  const std::string path = (benchDir() / "plain.bin").string();
  std::vector<uint8_t> buf(kPiece);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    memStream s;
    for (;;) {
      // The end-of-stream error is what ends this loop.
      auto n = s.Read(buf);
      if (!n) break;
      if (::write(fd, buf.data(), *n) != ssize_t(*n)) state.SkipWithError("write");
    }
    ::fsync(fd);
    ::close(fd);
    // Deleting the file is not timed, and the next round's open has to create it afresh.
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_ReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
