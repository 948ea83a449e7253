// The parallel zlib encoder against one zlib stream at the same level
// (compress2), in the same run, on 32 MiB raw RGBA images. Compare
// bytes_per_second of the two for each image; the counter "size_vs_zlib" is
// the encoder's output size over compress2's, "parts" the number of parts it
// used, and "equal_split_bound" the most any equal cut into that many parts
// could gain on the image (the parts' serial times over the longest one).
//
// Image 0 is a screenshot-like picture whose top half is a gradient and
// bottom half a noisy photo: the equal parts differ in cost, so the parts
// of the bottom half set the pace. Image 1 mixes the same regions within
// every row, so every part costs the same.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "blocks/terminal/internal/parzlib/parzlib.h"

namespace {

namespace parzlib = blocks::terminal::internal::parzlib;

std::string MakeImage(bool mixed) {
    const int w = 4096, h = 2048;  // 4 bytes a pixel: 32 MiB
    std::string s(static_cast<size_t>(w) * h * 4, '\0');
    std::mt19937 rng(1);
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        uint8_t* p = reinterpret_cast<uint8_t*>(&s[(static_cast<size_t>(y) * w + x) * 4]);
        const int ry = mixed ? (x * 7 + y) % h : y;  // mixed: every row crosses every region
        if (x < w / 4) {  // flat side panel with text-like stripes
          const uint8_t v = ((y / 3) % 7 == 0 && (x / 2) % 5 != 0) ? 220 : 40;
          p[0] = p[1] = p[2] = v;
        } else if (ry < h / 2) {  // gradient
          p[0] = static_cast<uint8_t>(x * 255 / w);
          p[1] = static_cast<uint8_t>(y * 255 / h);
          p[2] = 128;
        } else {  // photo-like: smooth with noise
          const uint32_t r = rng();
          p[0] = static_cast<uint8_t>((x + y) / 16 + (r & 7));
          p[1] = static_cast<uint8_t>((x - y) / 16 + ((r >> 3) & 7));
          p[2] = static_cast<uint8_t>(y / 8 + ((r >> 6) & 7));
        }
        p[3] = 255;
      }
    }
    return s;
}

const std::string& Image(int which) {
  static const std::string images[2] = {MakeImage(false), MakeImage(true)};
  return images[which];
}

size_t ZlibSize(int which) {
  static size_t sizes[2] = {0, 0};
  if (sizes[which] == 0) {
    const std::string& img = Image(which);
    uLongf len = compressBound(img.size());
    std::string out(len, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(img.data()), img.size(),
              Z_DEFAULT_COMPRESSION);
    sizes[which] = static_cast<size_t>(len);
  }
  return sizes[which];
}

void BM_Compress2(benchmark::State& state) {
  const std::string& img = Image(static_cast<int>(state.range(0)));
  std::string out(compressBound(img.size()), '\0');
  uLongf len = 0;
  for (auto _ : state) {
    len = out.size();
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(img.data()),
                  img.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
      state.SkipWithError("compress2 failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
  state.counters["size_vs_zlib"] = 1.0;
  state.counters["bytes_out"] = static_cast<double>(len);
}

// The best speed-up equal parts allow: each of the parts compressed alone on
// this thread, the sum of their times over the longest.
double EqualSplitBound(const std::string& img, int parts) {
  parzlib::Encoder one({.level = -1, .segment_bytes = 1 << 20, .max_segments = 1});
  const size_t size = (img.size() + parts - 1) / parts;
  double sum = 0, longest = 0;
  std::string out;
  for (int i = 0; i < parts; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    out.clear();
    one.Append(out, std::string_view(img).substr(i * size, size));
    const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sum += d;
    longest = std::max(longest, d);
  }
  return sum / longest;
}

void BM_Parzlib(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& img = Image(which);
  const double bound = EqualSplitBound(img, std::min(8, parzlib::UsableProcessors()));
  parzlib::Encoder enc({.level = -1, .segment_bytes = 1 << 20, .max_segments = 8});
  std::string out;
  int parts = 0;
  for (auto _ : state) {
    out.clear();
    enc.Start(img);
    parts = enc.started();
    enc.Finish(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
  state.counters["size_vs_zlib"] = static_cast<double>(out.size()) / static_cast<double>(ZlibSize(which));
  state.counters["bytes_out"] = static_cast<double>(out.size());
  state.counters["parts"] = parts;
  state.counters["usable_processors"] = parzlib::UsableProcessors();
  state.counters["equal_split_bound"] = bound;
  state.counters["equal_split_bound_8"] = EqualSplitBound(img, 8);
}

BENCHMARK(BM_Compress2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Parzlib)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
