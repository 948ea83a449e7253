/*
 * Turns a tunnel address into its link text and back, and compares and prints addresses. Encoding
 * validates first, writes the version byte and the fields in tag order into a binary string, then
 * appends the base64url form of that to the prefix. Parsing walks the same record field by field,
 * in whatever order the fields come, and ends with the same validation, so both directions let
 * through only complete addresses.
 */
#include "internal/pairing/tunnel/address/address.h"

#include <algorithm>
#include <cstdint>

#include "base/encoding/base64.h"
#include "base/text/strings.h"

namespace internal::pairing::tunnel {

namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kTagServerKey = 1;
constexpr uint8_t kTagDiscoveryKey = 2;
constexpr uint8_t kTagPresharedKey = 3;
constexpr uint8_t kTagRelays = 4;
constexpr unsigned kFirstMustUnderstand = 128;
constexpr size_t kMaxVarint = 10;

// Writes seven bits a byte, lowest first, with the high bit set on each byte but the last: 300
// becomes 0xAC 0x02, and 0 still gives one byte.
void PutUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += char(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out += char(uint8_t(v));
}

// The varint at the start of b: its value and length, or a length of 0 when
// it is missing, runs past the end, is longer than ten bytes or overflows.
std::pair<uint64_t, size_t> Uvarint(std::string_view b) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < b.size() && i < kMaxVarint; ++i) {
    auto c = uint8_t(b[i]);
    // Nine bytes have filled 63 bits by now, so the tenth may add just one. A value above 1, a
    // continuation bit included, would not fit in 64 bits.
    if (i == kMaxVarint - 1 && c > 1) return {0, 0};
    if (c < 0x80) return {x | uint64_t(c) << shift, i + 1};
    x |= uint64_t(c & 0x7f) << shift;
    shift += 7;
  }
  return {0, 0};
}

void PutKey(std::string& out, uint8_t tag, const key::Bytes32& k) {
  out += char(tag);
  PutUvarint(out, k.size());
  out.append(reinterpret_cast<const char*>(k.data()), k.size());
}

// The caller must have checked that v is exactly 32 bytes long: the copy trusts its length, and a
// longer one would write past k.
key::Bytes32 Key32(std::string_view v) {
  key::Bytes32 k;
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

std::string RelayList(const std::vector<int>& relays) {
  std::string s = "[";
  for (size_t i = 0; i < relays.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(relays[i]);
  }
  s += ']';
  return s;
}

}  // namespace

// Reports the first problem in a fixed order, so an address that lacks everything is reported for
// its server key.
base::Error Address::validate() const {
  if (ServerKey.IsZero()) return base::Errorf("{}: it has no server key", ErrInvalidAddress);
  if (DiscoveryKey.IsZero()) return base::Errorf("{}: it has no discovery key", ErrInvalidAddress);
  if (presharedKey_.IsZero()) return base::Errorf("{}: it has no pre-shared key", ErrInvalidAddress);
  if (Relays.empty()) return base::Errorf("{}: it names no relay", ErrInvalidAddress);
  for (int r : Relays) {
    // Encode writes each number as two bytes, so 65536 would turn into 0 without this check.
    if (r < 1 || r > 65535) return base::Errorf("{}: relay number {} is out of range", ErrInvalidAddress, r);
  }
  return {};
}

base::Result<std::string> Address::Encode() const {
  if (auto err = validate()) return base::Unexpected(err);
  std::string bin;
  // Each key field takes 34 bytes: the tag, a one-byte length and 32 bytes of key. The relay
  // length is counted at its longest.
  bin.reserve(1 + 3 * 34 + 1 + kMaxVarint + 2 * Relays.size());
  bin += char(kVersion);
  PutKey(bin, kTagServerKey, ServerKey.Raw32());
  PutKey(bin, kTagDiscoveryKey, DiscoveryKey.Raw32());
  PutKey(bin, kTagPresharedKey, presharedKey_.Raw32());
  bin += char(kTagRelays);
  // The length is in bytes, two a relay, so from 64 relays on it reaches 128 and takes two bytes
  // itself.
  PutUvarint(bin, 2 * uint64_t(Relays.size()));
  for (int r : Relays) {
    bin += char(uint8_t(r >> 8));
    bin += char(uint8_t(r));
  }
  std::string text = "jv";
  base::RawURLEncoding.AppendEncode(text, bin);
  return text;
}

base::Error Address::UnmarshalText(std::string_view text) {
  auto a = ParseAddress(text);
  if (!a) return a.error();
  *this = std::move(*a);
  return {};
}

std::string Address::String() const {
  return fmt::format("server {} via relays {}", ServerKey.ShortString(), RelayList(Relays));
}

std::string Address::GoString() const { return "tunnel.Address(" + String() + ")"; }

bool Address::Equal(const Address& other) const {
  // Every comparison runs, so the time taken does not tell which part differs.
  bool same = ServerKey == other.ServerKey;
  same &= DiscoveryKey == other.DiscoveryKey;
  same &= presharedKey_ == other.presharedKey_;
  return same && Relays == other.Relays;
}

bool Address::IsZero() const {
  bool zero = ServerKey.IsZero();
  zero &= DiscoveryKey.IsZero();
  zero &= presharedKey_.IsZero();
  return zero && Relays.empty();
}

base::Result<Address> ParseAddress(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() > kMaxAddressText) return base::Unexpected(base::Errorf("{}: it is too long", ErrInvalidAddress));
  if (!text.starts_with("jv")) {
    return base::Unexpected(base::Errorf("{}: it doesn't start with \"jv\"", ErrInvalidAddress));
  }
  auto decoded = base::RawURLEncoding.Decode(text.substr(2));
  if (!decoded) return base::Unexpected(base::Errorf("{}: it is not base64url", ErrInvalidAddress));
  // b only views the bytes held by decoded, which must outlive the loop.
  std::string_view b = *decoded;
  if (b.empty()) return base::Unexpected(base::Errorf("{}: it is empty", ErrInvalidAddress));
  if (uint8_t(b[0]) != kVersion) {
    return base::Unexpected(base::Errorf("{} (version {})", ErrAddressTooNew, unsigned(uint8_t(b[0]))));
  }
  b.remove_prefix(1);

  Address a;
  bool seen[kTagRelays + 1] = {};
  while (!b.empty()) {
    unsigned tag = uint8_t(b[0]);
    auto [length, n] = Uvarint(b.substr(1));
    // n is at most b.size() - 1, so the subtraction can't wrap. Adding length to an offset instead
    // could overflow, as a varint may hold up to 2^64 - 1.
    if (n == 0 || length > b.size() - 1 - n) {
      return base::Unexpected(base::Errorf("{}: it is cut short", ErrInvalidAddress));
    }
    std::string_view value = b.substr(1 + n, size_t(length));
    b.remove_prefix(1 + n + size_t(length));

    if (tag >= kFirstMustUnderstand) return base::Unexpected(base::Errorf("{} (field {})", ErrAddressTooNew, tag));
    // This comes before the repeat check, so unknown tags may repeat, and seen, with entries for 0
    // to 4, is never indexed past its end.
    if (tag == 0 || tag > kTagRelays) continue;
    if (seen[tag]) return base::Unexpected(base::Errorf("{}: field {} appears twice", ErrInvalidAddress, tag));
    seen[tag] = true;
    switch (tag) {
      case kTagServerKey:
        if (value.size() != key::kKeySize) {
          return base::Unexpected(base::Errorf("{}: server key has the wrong length", ErrInvalidAddress));
        }
        a.ServerKey = key::NodePublic::FromRaw32(Key32(value));
        break;
      case kTagDiscoveryKey:
        if (value.size() != key::kKeySize) {
          return base::Unexpected(base::Errorf("{}: discovery key has the wrong length", ErrInvalidAddress));
        }
        a.DiscoveryKey = key::DiscoPublic::FromRaw32(Key32(value));
        break;
      case kTagPresharedKey:
        if (value.size() != key::kKeySize) {
          return base::Unexpected(base::Errorf("{}: pre-shared key has the wrong length", ErrInvalidAddress));
        }
        a.presharedKey_ = key::PresharedKey::FromRaw32(Key32(value));
        break;
      case kTagRelays:
        if (value.size() % 2 != 0) {
          return base::Unexpected(base::Errorf("{}: relay list has the wrong length", ErrInvalidAddress));
        }
        for (size_t i = 0; i < value.size(); i += 2) {
          int r = uint8_t(value[i]) << 8 | uint8_t(value[i + 1]);
          // Zeros and repeats are dropped and the first place is kept: 5, 0, 5, 9 gives 5, 9.
          if (r == 0 || std::find(a.Relays.begin(), a.Relays.end(), r) != a.Relays.end()) continue;
          a.Relays.push_back(r);
        }
        break;
    }
  }
  // Catches fields that never came, all-zero keys and a relay list with nothing left after the
  // zeros were dropped.
  if (auto err = a.validate()) return base::Unexpected(err);
  return a;
}

}  // namespace internal::pairing::tunnel
