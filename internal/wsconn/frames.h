// Reading WebSocket frame heads from received bytes, for the connection's
// own read path: a plain data frame is taken straight from the read-ahead,
// and anything else is left to the WebSocket layer, which is never handed
// bytes past the end of the frame it is in (so that it holds none of the
// next frame when a frame of our own comes up). Free of Beast and Asio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace internal::wsconn::detail {

struct FrameHead {
  bool fin = false;
  uint8_t rsv = 0;     // the three reserved bits, 0..7 (4: compressed)
  uint8_t opcode = 0;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
  bool masked = false;
  uint8_t key[4] = {};
  uint64_t length = 0;  // of the payload
  size_t size = 0;      // of the head itself, 2 to 14 bytes
};

enum class HeadStatus {
  kShort,  // more bytes are needed to read the head
  kOk,
  kOdd,  // a length the protocol forbids (not minimal, or the top bit set): the layer answers it
};

// The head of the frame that starts at p[0..n).
HeadStatus ParseFrameHead(const uint8_t* p, size_t n, FrameHead& h);

// Whether a frame with this head is one whole unfragmented text or binary
// message, uncompressed, masked exactly when the reading side expects it,
// and no longer than limit (0: any length): what the connection reads
// itself rather than through the layer.
bool PlainDataFrame(const FrameHead& h, bool expectMasked, int64_t limit);

// Whether a frame with this head is one whole unfragmented text or binary
// message, compressed (permessage-deflate), masked exactly when the reading
// side expects it, and no longer than limit, which must be set: what the
// connection inflates whole itself when the peer deflates each message
// with an empty history.
bool DeflatedDataFrame(const FrameHead& h, bool expectMasked, int64_t limit);

// Inflates one message's permessage-deflate payload at once: the payload
// is in, which gets the tail that ends it appended; the message goes to
// out, which is given room for max bytes. kTooBig: the message does not
// fit in max bytes with one to spare (the end's marker takes one). kOther: anything a whole-buffer decoder does not take as it is
// (bad data, a final block before the payload's end, or a payload cut
// inside a block, which would read the tail as its own data), which the
// caller answers with the streaming decoder the layer uses, as the layer
// would.
enum class InflateStatus { kOk, kTooBig, kOther };
InflateStatus InflateMessage(std::string& in, size_t max, std::string& out);
// The bytes InflateMessage appends to a payload.
inline constexpr size_t kInflateTail = 10;

// Follows the frames of a byte stream handed on piece by piece: what is
// read, to cap each piece at the end of the frame it is in, and what the
// layer wrote, to know when a frame of our own may go between.
class InboundCursor {
 public:
  // How many of the next bytes p[0..n) belong to the current frame.
  size_t room(const uint8_t* p, size_t n) const;
  // The next n bytes p[0..n) were handed on.
  void advance(const uint8_t* p, size_t n);
  // At a frame boundary.
  bool between() const { return have_ == 0 && left_ == 0; }
  // Payload bytes of the current frame not yet handed on, once its head was.
  uint64_t payloadLeft() const { return left_; }
  // A close frame's head was handed on.
  bool sawClose() const { return close_; }

 private:
  uint8_t hdr_[14] = {};
  size_t have_ = 0;
  uint64_t left_ = 0;
  bool close_ = false;
};

// Whether a head of the first have bytes of hdr is complete, and if so its
// size and payload length.
bool HeadComplete(const uint8_t* hdr, size_t have, size_t& size, uint64_t& length);

}  // namespace internal::wsconn::detail
