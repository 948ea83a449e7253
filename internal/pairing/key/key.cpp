#include "internal/pairing/key/key.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding/base64.h"
#include "base/encoding/hash.h"
#include "base/random.h"

namespace internal::pairing::key {

namespace {

// sodium_init picks the fastest implementations for this processor; it is
// idempotent and thread-safe, and fails only without a working random source.
void EnsureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) {
    std::fputs("jov: libsodium failed to initialise\n", stderr);
    std::abort();
  }
}

Bytes32 RandomKey() {
  Bytes32 k;
  std::string r = base::RandomBytes(kKeySize);
  std::copy(r.begin(), r.end(), k.begin());
  sodium_memzero(r.data(), r.size());
  return k;
}

}  // namespace

namespace detail {

bool IsZero32(const Bytes32& k) { return sodium_is_zero(k.data(), k.size()) == 1; }

bool Equal32(const Bytes32& a, const Bytes32& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

base::Error ParseHex32(std::string_view text, std::string_view prefix, std::string_view what, Bytes32& out) {
  if (!text.starts_with(prefix)) return base::Errorf("{} doesn't start with \"{}\"", what, prefix);
  std::string_view hex = text.substr(prefix.size());
  if (hex.size() != 2 * kKeySize) {
    return base::Errorf("{} has {} characters after \"{}\", not {}", what, hex.size(), prefix, 2 * kKeySize);
  }
  Bytes32 k;
  for (size_t i = 0; i < kKeySize; ++i) {
    int hi = base::HexValue(hex[2 * i]);
    int lo = base::HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Errorf("{} holds a character that is not a hex digit", what);
    k[i] = uint8_t(hi << 4 | lo);
  }
  out = k;
  return {};
}

std::string Hex32(std::string_view prefix, const Bytes32& k) {
  std::string s(prefix);
  s += base::HexEncode(std::span<const uint8_t>(k));
  return s;
}

}  // namespace detail

std::string NodePublic::ShortString() const {
  if (IsZero()) return "";
  std::string b64 = base::StdEncoding.Encode(std::span<const uint8_t>(k_));
  return "[" + b64.substr(0, 5) + "]";
}

base::Result<NodePublic> ParseNodePublic(std::string_view text) {
  Bytes32 k;
  if (auto err = detail::ParseHex32(text, "nodekey:", "node key", k)) return base::Unexpected(err);
  return NodePublic::FromRaw32(k);
}

NodePrivate NodePrivate::Generate() {
  Bytes32 k = RandomKey();
  // Clamped as X25519 scalars are (RFC 7748): a multiple of the cofactor,
  // with the top bit clear and the next one set.
  k[0] &= 248;
  k[31] = uint8_t((k[31] & 127) | 64);
  return FromRaw32(k);
}

NodePublic NodePrivate::Public() const {
  EnsureSodium();
  Bytes32 pub{};
  // Fails only for a scalar whose product is the identity, which no clamped
  // key gives; the zero key's public key stays zero.
  if (crypto_scalarmult_base(pub.data(), k_.data()) != 0) pub.fill(0);
  return NodePublic::FromRaw32(pub);
}

base::Result<NodePrivate> ParseNodePrivate(std::string_view text) {
  Bytes32 k;
  if (auto err = detail::ParseHex32(text, "privkey:", "private key", k)) return base::Unexpected(err);
  return NodePrivate::FromRaw32(k);
}

base::Result<DiscoPublic> ParseDiscoPublic(std::string_view text) {
  Bytes32 k;
  if (auto err = detail::ParseHex32(text, "discokey:", "discovery key", k)) return base::Unexpected(err);
  return DiscoPublic::FromRaw32(k);
}

PresharedKey PresharedKey::Generate() { return FromRaw32(RandomKey()); }

base::Result<PresharedKey> ParsePresharedKey(std::string_view text) {
  Bytes32 k;
  if (auto err = detail::ParseHex32(text, "psk:", "pre-shared key", k)) return base::Unexpected(err);
  return PresharedKey::FromRaw32(k);
}

}  // namespace internal::pairing::key
