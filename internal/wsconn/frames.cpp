#include "internal/wsconn/frames.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <libdeflate.h>

namespace internal::wsconn::detail {

bool HeadComplete(const uint8_t* hdr, size_t have, size_t& size, uint64_t& length) {
  if (have < 2) return false;
  uint8_t l7 = hdr[1] & 0x7f;
  size_t need = 2 + (l7 == 126 ? 2 : l7 == 127 ? 8 : 0) + ((hdr[1] & 0x80) ? 4 : 0);
  if (have < need) return false;
  uint64_t len = l7;
  if (l7 == 126) len = uint64_t(hdr[2]) << 8 | hdr[3];
  if (l7 == 127) {
    len = 0;
    for (int k = 0; k < 8; ++k) len = len << 8 | hdr[2 + k];
  }
  size = need;
  length = len;
  return true;
}

HeadStatus ParseFrameHead(const uint8_t* p, size_t n, FrameHead& h) {
  size_t size = 0;
  uint64_t len = 0;
  if (!HeadComplete(p, n, size, len)) return HeadStatus::kShort;
  h.fin = (p[0] & 0x80) != 0;
  h.rsv = uint8_t((p[0] >> 4) & 0x7);
  h.opcode = p[0] & 0x0f;
  h.masked = (p[1] & 0x80) != 0;
  h.length = len;
  h.size = size;
  if (h.masked) std::memcpy(h.key, p + size - 4, 4);
  uint8_t l7 = p[1] & 0x7f;
  if ((l7 == 126 && len < 126) || (l7 == 127 && (len <= 0xffff || (len >> 63) != 0))) return HeadStatus::kOdd;
  return HeadStatus::kOk;
}

bool PlainDataFrame(const FrameHead& h, bool expectMasked, int64_t limit) {
  if (!h.fin || h.rsv != 0 || (h.opcode != 1 && h.opcode != 2) || h.masked != expectMasked) return false;
  return limit <= 0 || h.length <= uint64_t(limit);
}

bool DeflatedDataFrame(const FrameHead& h, bool expectMasked, int64_t limit) {
  if (!h.fin || h.rsv != 4 || (h.opcode != 1 && h.opcode != 2) || h.masked != expectMasked) return false;
  return limit > 0 && h.length <= uint64_t(limit);
}

InflateStatus InflateMessage(std::string& in, size_t max, std::string& out) {
  // The sender took the lengths of an empty stored block (00 00 ff ff) off
  // the message's end; put back, they end the message on a block boundary.
  // Behind them a final stored block of one known byte ends the stream for
  // a decoder that wants one, and marks where the message ended: a payload
  // cut inside a block reads on into the tail as data of its own, where the
  // layer's decoder stops at the payload's end, and such a read almost never
  // ends on the marker byte whole. A stream that ends before the tail had a
  // final block of its own, which the layer's decoder refuses. Both: kOther.
  static constexpr char kMark = 'J';
  static constexpr char kTail[kInflateTail + 1] = {'\x00', '\x00', '\xff', '\xff', '\x01', '\x01',
                                                   '\x00', '\xfe', '\xff', kMark, 0};
  const size_t payload = in.size();
  in.append(kTail, kInflateTail);
  thread_local std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  libdeflate_result rc = LIBDEFLATE_BAD_DATA;
  size_t used = 0, got = 0;
  bool marked = false;
  out.clear();
  if (d) {
    if (out.capacity() < max) out.reserve(max);
    // Room that the message does not reach is never touched. The marker
    // takes a byte of it, so that the room stays what the caller sized.
    out.resize_and_overwrite(max, [&](char* p, size_t) {
      rc = libdeflate_deflate_decompress_ex(d.get(), in.data(), in.size(), p, max, &used, &got);
      marked = rc == LIBDEFLATE_SUCCESS && got > 0 && p[got - 1] == kMark;
      return marked ? got - 1 : 0;
    });
  }
  in.resize(payload);
  if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return InflateStatus::kTooBig;
  if (!marked || used != payload + kInflateTail) {
    out.clear();
    return InflateStatus::kOther;
  }
  return InflateStatus::kOk;
}

size_t InboundCursor::room(const uint8_t* p, size_t n) const {
  if (left_ > 0) return size_t(std::min<uint64_t>(left_, n));
  uint8_t hdr[14];
  std::memcpy(hdr, hdr_, have_);
  size_t have = have_;
  for (size_t i = 0; i < n; ++i) {
    hdr[have++] = p[i];
    size_t size = 0;
    uint64_t len = 0;
    if (HeadComplete(hdr, have, size, len)) return i + 1 + size_t(std::min<uint64_t>(len, n - i - 1));
  }
  return n;
}

void InboundCursor::advance(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (left_ > 0) {
      size_t k = size_t(std::min<uint64_t>(left_, n));
      p += k;
      n -= k;
      left_ -= k;
      continue;
    }
    hdr_[have_++] = *p++;
    --n;
    size_t size = 0;
    uint64_t len = 0;
    if (!HeadComplete(hdr_, have_, size, len)) continue;
    if ((hdr_[0] & 0x0f) == 0x8) close_ = true;
    left_ = len;
    have_ = 0;
  }
}

}  // namespace internal::wsconn::detail
