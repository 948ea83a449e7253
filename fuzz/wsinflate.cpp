// A compressed message's payload as the connection's whole-message decoder
// takes it. The first byte picks the room (1 to 256 times 1 KiB); the rest
// is the payload. Checked against zlib's streaming decoder fed as the
// WebSocket layer feeds its own (the payload, then 00 00 ff ff, with a sync
// flush):
//   - the payload is given back unchanged;
//   - a message decoded whole fits its room, and is what zlib gives when
//     zlib takes the payload too.
// (A payload cut short inside a block may read as too big for its room where
// zlib stops early: the connection hands both that and what the decoder
// does not take to the layer's own decoder.)
#include <zlib.h>

#include <cstdint>
#include <string>

#include "fuzz/oracle.h"
#include "internal/wsconn/frames.h"

namespace {

namespace detail = internal::wsconn::detail;

// zlib's reading, up to cap + 1 bytes of output; ok: no error on the way.
std::string zlibInflate(const std::string& payload, size_t cap, bool& ok) {
  z_stream zs{};
  ok = inflateInit2(&zs, -15) == Z_OK;
  std::string out;
  if (!ok) return out;
  std::string in = payload + std::string("\x00\x00\xff\xff", 4);
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  char buf[16384];
  while (zs.avail_in > 0 && out.size() <= cap) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) break;
    if (rc != Z_OK) {
      ok = false;
      break;
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t room = (size_t(data[0]) + 1) << 10;
  std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string in = payload, out;
  const detail::InflateStatus st = detail::InflateMessage(in, room, out);
  FUZZ_CHECK(in == payload, "the payload of {} bytes came back as {} bytes", payload.size(), in.size());
  bool ok = false;
  const std::string z = zlibInflate(payload, room, ok);
  if (st == detail::InflateStatus::kOk) {
    FUZZ_CHECK(out.size() <= room, "{} bytes in a room of {}", out.size(), room);
    if (ok) FUZZ_CHECK(out == z, "{} bytes decoded whole, zlib gives {}", out.size(), z.size());
  }
  return 0;
}
