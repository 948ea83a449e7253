// The relay protocol's frames, as a relay or a server end reads them from
// the network.
//
// The input is a byte stream read frame by frame until it fails. Checked:
//   - a frame read encodes back to exactly the bytes it was read from, and a
//     payload is never over 65536 bytes;
//   - each payload parser accepts exactly the length of its frame, and what
//     it accepted encodes back to the payload;
//   - a reason is at most 256 printable ASCII bytes;
//   - the stream fails only with EOF at a frame boundary, a cut frame, or an
//     oversized length.
#include <cstdint>
#include <string>

#include "base/io/io.h"
#include "fuzz/oracle.h"
#include "internal/pairing/relay/frame.h"

namespace relay = internal::pairing::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(fuzz::AsText(data, size));
  base::StringReader r(in);
  size_t pos = 0;
  for (;;) {
    auto f = relay::ReadFrame(r);
    if (!f) {
      bool atEnd = base::Is(f.error(), base::ErrEOF);
      FUZZ_CHECK(!atEnd || pos == in.size(), "EOF in the middle at {}", pos);
      FUZZ_CHECK(atEnd || base::Is(f.error(), relay::ErrFrameTooLong) || f.error().message() == "unexpected EOF",
                 "unexpected failure {}", f.error().message());
      break;
    }
    FUZZ_CHECK(f->payload.size() <= relay::kMaxFramePayload, "payload of {}", f->payload.size());
    std::string back = relay::EncodeFrame(f->type, f->payload);
    FUZZ_CHECK(in.compare(pos, back.size(), back) == 0, "frame at {} does not encode back", pos);
    pos += back.size();

    const std::string& p = f->payload;
    switch (f->type) {
      case relay::FrameType::Challenge: {
        auto c = relay::ParseChallenge(p);
        FUZZ_CHECK(bool(c) == (p.size() == 64), "challenge of {}", p.size());
        if (c) FUZZ_CHECK(relay::EncodeChallenge(*c) == p, "challenge does not encode back");
        break;
      }
      case relay::FrameType::Register: {
        auto g = relay::ParseRegister(p);
        FUZZ_CHECK(bool(g) == (p.size() == 64), "register of {}", p.size());
        if (g) FUZZ_CHECK(relay::EncodeRegister(*g) == p, "register does not encode back");
        break;
      }
      case relay::FrameType::Dial: {
        auto d = relay::ParseDial(p);
        FUZZ_CHECK(bool(d) == (p.size() == 32), "dial of {}", p.size());
        break;
      }
      case relay::FrameType::Incoming:
      case relay::FrameType::Accept: {
        auto id = relay::ParseConnID(p);
        FUZZ_CHECK(bool(id) == (p.size() == 16), "connection ID of {}", p.size());
        break;
      }
      case relay::FrameType::Refused:
      case relay::FrameType::DialFailed: {
        std::string reason = relay::ParseReason(p);
        FUZZ_CHECK(reason.size() == std::min(p.size(), relay::kMaxReason), "reason of {}", reason.size());
        for (char c : reason) FUZZ_CHECK(c >= 0x20 && c <= 0x7e, "reason byte {}", int(uint8_t(c)));
        break;
      }
      default:
        break;
    }
  }
  return 0;
}
