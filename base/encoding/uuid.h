// UUIDs (RFC 9562): random version 4, name-based version 5 and time-ordered
// version 7.
//
// Uuid is a 16-byte value; the default is the nil UUID. Its text is the
// lower-case 36-character form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
// Version-7 UUIDs made by one process are strictly increasing, in byte order
// and in text order, whichever thread makes them.
//
//   base::Uuid id = base::NewV7();
//   std::string s = id.String();
//   auto back = base::ParseUuid(s);   // Result<Uuid>
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  bool IsNil() const { return *this == Uuid(); }
  // The version number (high nibble of byte 6): 4, 5, 7, ...
  int Version() const { return bytes_[6] >> 4; }
  // The variant bits are 10 (RFC 9562).
  bool IsRFC9562Variant() const { return (bytes_[8] & 0xC0) == 0x80; }
  // For a version-7 UUID: the milliseconds since 1970 it was made at.
  int64_t UnixMilli() const;

  std::string String() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// NewV4 makes a random UUID (122 random bits).
Uuid NewV4();
// NewV5 makes the UUID of a name within a namespace (SHA-1 based); the same
// namespace and name always give the same UUID.
Uuid NewV5(const Uuid& ns, std::string_view name);
// NewV7 makes a time-ordered UUID: 48 bits of Unix milliseconds, 12 bits of
// sub-millisecond time (units of 256 ns) that also serve as a counter, and 62
// random bits. Each call in a process gives a larger UUID than every call
// before it; when the 12 bits run out within one millisecond, or the clock
// steps back, the embedded time runs ahead of the clock until it catches up.
Uuid NewV7();

// ParseUuid reads the 36-character form (either case), the same in braces
// ("{...}"), with a "urn:uuid:" prefix, or as 32 hex digits without hyphens.
// Errors: "invalid UUID length: N", "invalid UUID format".
Result<Uuid> ParseUuid(std::string_view text);

// The namespaces of RFC 9562 for names of these kinds.
inline constexpr Uuid kNamespaceDNS{
    Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid kNamespaceURL{
    Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid kNamespaceOID{
    Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid kNamespaceX500{
    Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

namespace detail {
// NewV7At is NewV7 with the clock reading given (nanoseconds since 1970), so
// tests can drive the clock; it shares NewV7's ordering state.
Uuid NewV7At(int64_t unix_nanos);
}  // namespace detail

}  // namespace base

template <>
struct std::hash<base::Uuid> {
  size_t operator()(const base::Uuid& u) const noexcept {
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = a << 8 | u.bytes()[i];
    for (int i = 8; i < 16; ++i) b = b << 8 | u.bytes()[i];
    return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};

// fmt::format("{}", uuid) writes its 36-character text.
template <>
struct fmt::formatter<base::Uuid> : fmt::formatter<std::string_view> {
  auto format(const base::Uuid& u, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
