/*
 * Checks the encoder against zlib itself: streams are decoded with uncompress and compared with
 * their input, and the trailer with an Adler-32 taken over the whole input. Other cases pin the
 * number of parts, the header bytes, reuse of one encoder and its destruction while tasks run. The
 * random generators have fixed seeds, so a failing case comes back on the next run.
 */
#include "blocks/terminal/internal/parzlib/parzlib.h"

#include <zlib.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace blocks::terminal::internal::parzlib {
namespace {

// One byte more than wanted lets a result that is one too long show up in the comparison, and
// keeps the buffer non-empty when want is 0. len goes in as the capacity and comes back as the
// decoded size.
std::string Inflate(const std::string& z, size_t want) {
  std::string out(want + 1, '\0');
  uLongf len = out.size();
  const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(z.data()),
                            z.size());
  EXPECT_EQ(rc, Z_OK);
  out.resize(len);
  return out;
}

// Reads the last four bytes, high byte first; z must hold at least four.
uint32_t Trailer(const std::string& z) {
  const auto* p = reinterpret_cast<const uint8_t*>(z.data() + z.size() - 4);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Mostly compressible bytes with runs of noise, so parts differ.
std::string Input(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    // About one byte in eight is random; the others form runs of seven equal letters, 'a' to 'e',
    // repeating after 35 bytes.
    s[i] = (rng() % 8 == 0) ? static_cast<char>(rng()) : static_cast<char>('a' + (i / 7) % 5);
  }
  return s;
}

TEST(Parzlib, RandomInputsAndPartCountsDecodeToTheInput) {
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < 60; round++) {
    Options opts;
    // Gives -1 to 9, so level 0, which stores without compressing, is covered too.
    opts.level = static_cast<int>(rng() % 11) - 1;
    opts.segment_bytes = 1 + static_cast<int64_t>(rng() % 5000);
    opts.max_segments = 1 + static_cast<int>(rng() % 9);
    opts.processors = 1 + static_cast<int>(rng() % 8);
    const size_t n = rng() % 40000;
    const std::string src = Input(rng, n);
    SCOPED_TRACE(testing::Message() << "round " << round << " n=" << n << " seg=" << opts.segment_bytes
                                    << " max=" << opts.max_segments << " procs=" << opts.processors);

    Encoder enc(opts);
    // Text already in the string shows that Finish appends and does not overwrite.
    std::string out = "prefix";
    enc.Start(src);
    const int parts = enc.started();
    enc.Finish(out);
    ASSERT_EQ(out.substr(0, 6), "prefix");
    const std::string z = out.substr(6);
    EXPECT_EQ(Inflate(z, n), src);
    EXPECT_EQ(Trailer(z), adler32(1, reinterpret_cast<const Bytef*>(src.data()), src.size()));
    // The rule in Start, worked out again: 9000 bytes at 4000 per part allow two parts, while a
    // result of 0 or 1 is reported as 0.
    const int64_t expect_parts = std::min<int64_t>(
        {opts.processors, opts.max_segments, static_cast<int64_t>(n) / opts.segment_bytes});
    EXPECT_EQ(parts, expect_parts >= 2 ? expect_parts : 0);

    // The encoder used again, here for a different input first, gives what a
    // new one gives.
    std::string other;
    enc.Append(other, Input(rng, rng() % 20000));
    std::string again;
    enc.Append(again, src);
    // Equal bytes, not just equal decoded text: neither the earlier input nor the timing of the
    // tasks may affect the stream.
    EXPECT_EQ(again, z);
  }
}

TEST(Parzlib, EmptyInput) {
  Encoder enc;
  std::string out;
  enc.Append(out, "");
  // Six bytes of header and checksum, and at least one of deflate data.
  ASSERT_GE(out.size(), 7u);
  EXPECT_EQ(out.substr(0, 2), "\x78\x9c");
  // The checksum of no bytes is 1. The explicit length is needed because the literal contains zero
  // bytes.
  EXPECT_EQ(out.substr(out.size() - 4), std::string("\0\0\0\1", 4));
  EXPECT_EQ(Inflate(out, 0), "");
}

TEST(Parzlib, PartCounts) {
  struct Case {
    const char* name;
    int processors;
    int64_t segment;
    size_t size;
    // The value of started(), so an input that is not split counts as 0, not 1.
    int want;
  } cases[] = {
      {"shorter than two parts' worth", 8, 1000, 1999, 0},
      {"2.5 segments on 4 processors", 4, 1000, 2500, 2},
      {"one processor", 1, 1000, 100000, 0},
      {"capped by max_segments", 16, 1000, 100000, 8},
      {"capped by processors", 3, 1000, 100000, 3},
  };
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder enc({.level = -1, .segment_bytes = c.segment, .max_segments = 8, .processors = c.processors});
    const std::string src = Input(rng, c.size);
    enc.Start(src);
    EXPECT_EQ(enc.started(), c.want);
    std::string out;
    enc.Finish(out);
    EXPECT_EQ(Inflate(out, src.size()), src);
  }
}

TEST(Parzlib, HeaderByLevel) {
  const std::pair<int, uint8_t> cases[] = {{-1, 0x9C}, {6, 0x9C}, {1, 0x01}, {2, 0x5E}, {5, 0x5E},
                                           {7, 0xDA},  {9, 0xDA}};
  for (auto [level, flag] : cases) {
    Encoder enc({.level = level});
    std::string out;
    enc.Append(out, "hello");
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x78) << level;
    EXPECT_EQ(static_cast<uint8_t>(out[1]), flag) << level;
    // zlib's header check; for level 1, 0x7801 is 30721, which is 31 * 991.
    EXPECT_EQ((0x78 * 256 + flag) % 31, 0) << level;
    EXPECT_EQ(Inflate(out, 5), "hello");
  }
}

TEST(Parzlib, DroppedWhileStartedWaitsForItsParts) {
  std::mt19937_64 rng(3);
  const std::string src = Input(rng, 1 << 20);
  // 1 MiB at 64 KiB per part would allow 16 parts and max_segments 8, so the 4 processors decide.
  // src is declared before enc and outlives its tasks.
  auto enc = std::make_unique<Encoder>(Options{.segment_bytes = 1 << 16, .processors = 4});
  enc->Start(src);
  EXPECT_EQ(enc->started(), 4);
  enc.reset();  // must not leave tasks writing into freed segments
}

TEST(Parzlib, UsableProcessorsIsPositive) { EXPECT_GE(UsableProcessors(), 1); }

}  // namespace
}  // namespace blocks::terminal::internal::parzlib
