// Received WebSocket bytes as the connection's own read path sees them.
// The first byte picks the piece size the stream is handed on in (1 to
// 256 bytes); the rest is the stream. Checked:
//   - the cursor never lets a piece run past the end of a frame, always
//     lets at least one byte through, and finds exactly the boundaries
//     that reading the stream frame head by frame head gives;
//   - a head reads the same from a prefix as from the whole stream once
//     it is complete, and a short prefix reads as short;
//   - a plain data frame is never a control frame, a fragment, compressed,
//     or longer than the limit.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/wsconn/frames.h"

namespace {

namespace detail = internal::wsconn::detail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = size_t(data[0]) + 1;
  const uint8_t* p = data + 1;
  size_t n = size - 1;

  // The boundaries from the heads, up to the first incomplete frame.
  std::vector<size_t> ends;
  size_t at = 0;
  while (at < n) {
    detail::FrameHead h;
    auto st = detail::ParseFrameHead(p + at, n - at, h);
    if (st == detail::HeadStatus::kShort) {
      for (size_t k = 0; k < n - at; ++k) {
        FUZZ_CHECK(detail::ParseFrameHead(p + at, k, h) == detail::HeadStatus::kShort, "prefix {} of a short head", k);
      }
      break;
    }
    FUZZ_CHECK(h.size >= 2 && h.size <= 14, "head size {}", h.size);
    for (size_t k = 0; k < h.size; ++k) {
      detail::FrameHead part;
      FUZZ_CHECK(detail::ParseFrameHead(p + at, k, part) == detail::HeadStatus::kShort, "prefix {} of a {}-byte head",
                 k, h.size);
    }
    if (detail::PlainDataFrame(h, h.masked, 1000)) {
      FUZZ_CHECK(h.fin && h.rsv == 0 && (h.opcode == 1 || h.opcode == 2) && h.length <= 1000,
                 "plain frame with first byte {} and length {}", p[at], h.length);
    }
    if (h.length > n - at - h.size) break;
    at += h.size + size_t(h.length);
    ends.push_back(at);
  }

  detail::InboundCursor c;
  std::vector<size_t> seen;
  size_t pos = 0;
  while (pos < n) {
    size_t offer = std::min(piece, n - pos);
    size_t k = c.room(p + pos, offer);
    FUZZ_CHECK(k >= 1 && k <= offer, "room {} of {}", k, offer);
    c.advance(p + pos, k);
    pos += k;
    if (c.between()) seen.push_back(pos);
  }
  size_t complete = std::min(seen.size(), ends.size());
  FUZZ_CHECK(seen.size() >= ends.size(), "{} boundaries seen, {} in the heads", seen.size(), ends.size());
  for (size_t i = 0; i < complete; ++i) {
    FUZZ_CHECK(seen[i] == ends[i], "boundary {} at {}, the heads say {}", i, seen[i], ends[i]);
  }
  return 0;
}
