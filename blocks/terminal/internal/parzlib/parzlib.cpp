/*
 * Deflates the parts of an input on separate tasks and joins them under one header and one
 * checksum. Start picks the number of parts and launches compress for each; Finish waits, then
 * appends the results in input order. Input too small to split is kept as a view and compressed
 * inside Finish. Each task writes to its own Segment, and the caller reads those after the wait.
 * Segments stay for the next input, so their compressors and buffers are reused.
 */
#include "blocks/terminal/internal/parzlib/parzlib.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/sync/cpus.h"

namespace blocks::terminal::internal::parzlib {

int UsableProcessors() { return base::UsableCPUs(); }

// The work area of one part. It is held by pointer because zlib's state points back at its
// z_stream, so growing the vector must not move it.
struct Encoder::Segment {
  z_stream zs{};
  bool ready = false;  // zs holds an initialised compressor
  std::string out;
  // 1 is the Adler-32 of no bytes.
  uint32_t sum = 1;
  int64_t n = 0;

  ~Segment() {
    if (ready) deflateEnd(&zs);
  }
};

uint8_t HeaderFlag(int level) {
  // The flag byte carries the level class in its top two bits and makes the
  // header a multiple of 31; levels 0 (stored) and Huffman-only are not used
  // here and count as the fastest class.
  if (level == -1 || level == 6) return 0x9C;
  if (level >= 7) return 0xDA;
  if (level >= 2) return 0x5E;
  return 0x01;
}

Encoder::Encoder(Options opts) : opts_(opts) {
  // Start divides by this, so zero must not get through.
  if (opts_.segment_bytes <= 0) opts_.segment_bytes = 1;
  if (opts_.max_segments < 1) opts_.max_segments = 1;
  processors_ = opts_.processors > 0 ? opts_.processors : UsableProcessors();
}

// Tasks still running hold this and their segments, so both must outlive them. Finish zeroes
// started_, after which there is nothing to wait for.
Encoder::~Encoder() {
  if (started_ > 0) wg_.Wait();
}

void Encoder::Start(std::string_view src) {
  src_ = src;
  // Rounds down, so no split part averages less than segment_bytes: 2500 bytes at 1000 allow two
  // parts, 1999 allow one and are not split.
  const int64_t by_size = static_cast<int64_t>(src.size()) / opts_.segment_bytes;
  const int64_t parts = std::min<int64_t>({processors_, opts_.max_segments, by_size});
  if (parts < 2) {
    started_ = 0;
    return;
  }
  while (segments_.size() < static_cast<size_t>(parts)) segments_.push_back(std::make_unique<Segment>());
  started_ = static_cast<int>(parts);
  // Rounded up, so trailing parts can be short or empty: 5 bytes in 4 parts give 2, 2, 1 and 0.
  // The last offset would be 6 and is clamped to 5, since substr throws beyond the end.
  const size_t size = (src.size() + parts - 1) / parts;
  for (int64_t i = 0; i < parts; i++) {
    const size_t off = std::min(src.size(), static_cast<size_t>(i) * size);
    const std::string_view part = src.substr(off, std::min(size, src.size() - off));
    Segment* seg = segments_[i].get();
    const bool last = i == parts - 1;
    wg_.Go([this, seg, part, last] { compress(*seg, part, last); });
  }
}

void Encoder::compress(Segment& seg, std::string_view part, bool last) {
  seg.out.clear();
  if (!seg.ready) {
    // Raw deflate (negative window bits): the zlib header and trailer are ours.
    if (deflateInit2(&seg.zs, opts_.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      std::fprintf(stderr, "parzlib: deflateInit2 failed at level %d\n", opts_.level);
      std::abort();
    }
    seg.ready = true;
  } else {
    // Drops the history but keeps the level and the allocations, so a reused segment gives the
    // same bytes as a new one.
    deflateReset(&seg.zs);
  }
  // deflateBound covers the final block; a sync flush adds at most an empty
  // stored block and a few bits before it.
  seg.out.resize(deflateBound(&seg.zs, static_cast<uLong>(part.size())) + 16);
  z_stream& zs = seg.zs;
  const auto* in = reinterpret_cast<const Bytef*>(part.data());
  size_t in_left = part.size();
  size_t produced = 0;
  // A final block in an earlier part would make a decoder stop there.
  const int flush_at_end = last ? Z_FINISH : Z_SYNC_FLUSH;
  // The exit test is at the bottom, so an empty last part still gets its one deflate call and its
  // final block.
  for (;;) {
    const uInt take = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = take;
    // zlib counts input in a uInt, so a larger part goes in pieces, and just the piece that takes
    // all the rest carries the closing flush.
    const int flush = take == in_left ? flush_at_end : Z_NO_FLUSH;
    for (;;) {
      if (produced == seg.out.size()) seg.out.resize(seg.out.size() * 2 + 64);
      const size_t room = std::min<size_t>(seg.out.size() - produced, UINT_MAX);
      zs.next_out = reinterpret_cast<Bytef*>(seg.out.data() + produced);
      zs.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&zs, flush);
      produced += room - zs.avail_out;
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR means that no progress was possible, which is not fatal: the loop either finds
      // space left and ends, or grows the buffer.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        std::fprintf(stderr, "parzlib: deflate failed: %d\n", rc);
        std::abort();
      }
      // All input taken and the flush complete once space is left over.
      if (zs.avail_in == 0 && zs.avail_out != 0) break;
    }
    in += take;
    in_left -= take;
    if (in_left == 0) break;
  }
  seg.out.resize(produced);
  uLong sum = adler32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(part.data());
  for (size_t left = part.size(); left > 0;) {
    const uInt take = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    sum = adler32(sum, p, take);
    p += take;
    left -= take;
  }
  seg.sum = static_cast<uint32_t>(sum);
  seg.n = static_cast<int64_t>(part.size());
}

void Encoder::Finish(std::string& dst) {
  int parts = started_;
  if (parts > 0) {
    wg_.Wait();
  } else {
    // With no tasks started, the whole input is compressed here as a single last part.
    if (segments_.empty()) segments_.push_back(std::make_unique<Segment>());
    compress(*segments_[0], src_, true);
    parts = 1;
  }
  // Two header bytes and four checksum bytes.
  size_t total = 6;
  for (int i = 0; i < parts; i++) total += segments_[i]->out.size();
  dst.reserve(dst.size() + total);
  dst.push_back(static_cast<char>(0x78));
  dst.push_back(static_cast<char>(HeaderFlag(opts_.level)));
  uLong sum = 1;
  for (int i = 0; i < parts; i++) {
    const Segment& seg = *segments_[i];
    dst.append(seg.out);
    // The length is needed because a byte's weight in Adler-32 depends on how many bytes follow
    // it; the parts must be folded in input order.
    sum = adler32_combine(sum, seg.sum, static_cast<z_off_t>(seg.n));
  }
  started_ = 0;
  src_ = {};
  for (int shift = 24; shift >= 0; shift -= 8) dst.push_back(static_cast<char>((sum >> shift) & 0xFF));
}

void Encoder::Append(std::string& dst, std::string_view src) {
  Start(src);
  Finish(dst);
}

}  // namespace blocks::terminal::internal::parzlib
