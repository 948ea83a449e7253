/*
 * Makes, prints and parses UUIDs held as 16 bytes in text order. The makers fill the bytes from
 * random data, a SHA-1 digest or the clock, then stamp the version and variant bits over them.
 * Version 7 values also pass through last_v7, an atomic shared by all threads, which keeps them
 * strictly increasing within the process.
 */
#include "base/encoding/uuid.h"

#include <time.h>

#include <atomic>
#include <cstring>

#include "base/encoding/hash.h"
#include "base/random.h"
#include "base/text/strings.h"

namespace base {
namespace {

// The last (milliseconds << 12 | sub-millisecond) value handed out.
std::atomic<uint64_t> last_v7{0};

// The version replaces the high half of byte 6 and the variant the top two bits of byte 8: with
// version 4, 0xAB becomes 0x4B. It must run after the bytes are filled, or the copy would
// overwrite it.
void SetVersion(Uuid::Bytes& b, int version) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
}

Error BadFormat() { return New("invalid UUID format"); }

}  // namespace

// Reads the first 48 bits as a big-endian number, which is a time only for version 7.
int64_t Uuid::UnixMilli() const {
  int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | bytes_[i];
  return ms;
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xF]);
  }
  return out;
}

Uuid NewV4() {
  Uuid::Bytes b;
  const std::string r = RandomBytes(b.size());
  std::memcpy(b.data(), r.data(), b.size());
  SetVersion(b, 4);
  return Uuid(b);
}

// The same namespace and name give the same UUID each time. The first 16 of SHA-1's 20 bytes are
// kept.
Uuid NewV5(const Uuid& ns, std::string_view name) {
  std::string data(reinterpret_cast<const char*>(ns.bytes().data()), ns.bytes().size());
  data.append(name);
  const Sha1Digest h = Sha1(data);
  Uuid::Bytes b;
  std::memcpy(b.data(), h.data(), b.size());
  SetVersion(b, 5);
  return Uuid(b);
}

Uuid NewV7() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return detail::NewV7At(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

namespace detail {

// Takes the time as an argument, so a caller can choose the clock reading. Times before 1970 count
// as 0.
Uuid NewV7At(int64_t unix_nanos) {
  if (unix_nanos < 0) unix_nanos = 0;
  const uint64_t ms = static_cast<uint64_t>(unix_nanos) / 1'000'000;
  // 12 bits of the millisecond's fraction in units of 256 ns (0 to 3906), the
  // "increased clock precision" method: the 60-bit value orders UUIDs, and
  // the values above 3906 serve as a counter when one millisecond's run out.
  const uint64_t sub = (static_cast<uint64_t>(unix_nanos) % 1'000'000) >> 8;
  // 1,500,000 ns gives ms 1 and sub 1953, so want is 4096 + 1953 = 6049.
  uint64_t want = ms << 12 | sub;
  uint64_t prev = last_v7.load(std::memory_order_relaxed);
  for (;;) {
    // A repeated or backward clock reading yields prev + 1, which may carry out of the low 12 bits
    // into the milliseconds.
    const uint64_t next = want > prev ? want : prev + 1;
    // On failure prev is reloaded with the current value, so next is worked out afresh.
    if (last_v7.compare_exchange_weak(prev, next, std::memory_order_relaxed)) {
      want = next;
      break;
    }
  }
  Uuid::Bytes b;
  const std::string r = RandomBytes(8);
  const uint64_t t = want >> 12;
  // Big-endian, so that comparing the bytes or the text orders the UUIDs by time.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(t >> (8 * (5 - i)));
  // The sub value 1953 is 0x7A1, which makes byte 6 0x77 and byte 7 0xA1.
  b[6] = static_cast<uint8_t>(0x70 | ((want >> 8) & 0x0F));
  b[7] = static_cast<uint8_t>(want & 0xFF);
  std::memcpy(b.data() + 8, r.data(), 8);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

}  // namespace detail

// The length picks the form, and the prefixed and braced ones are cut down to the 36-character
// one. Version and variant bits are not checked.
Result<Uuid> ParseUuid(std::string_view s) {
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9: {
      // "urn:uuid:" in any case.
      constexpr std::string_view kUrn = "urn:uuid:";
      if (!EqualFoldASCII(s.substr(0, kUrn.size()), kUrn)) return Unexpected(BadFormat());
      s.remove_prefix(kUrn.size());
      break;
    }
    case 38:
      if (s.front() != '{' || s.back() != '}') return Unexpected(BadFormat());
      s = s.substr(1, 36);
      break;
    case 32: {
      Uuid::Bytes b;
      for (size_t i = 0; i < 16; ++i) {
        const int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return Unexpected(BadFormat());
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return Uuid(b);
    }
    default:
      return Unexpected(New(fmt::format("invalid UUID length: {}", s.size())));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Unexpected(BadFormat());
  // Where each byte's two digits start, stepping over the dashes at 8, 13, 18 and 23.
  static constexpr int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  Uuid::Bytes b;
  for (int i = 0; i < 16; ++i) {
    const int hi = HexValue(s[kPos[i]]), lo = HexValue(s[kPos[i] + 1]);
    if (hi < 0 || lo < 0) return Unexpected(BadFormat());
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

}  // namespace base
