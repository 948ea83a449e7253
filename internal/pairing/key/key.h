// The key scheme of the pairing tunnel: X25519 node keys, discovery keys and
// the pre-shared key relays admit devices with.
//
// Every key is 32 bytes; all zero means unset. Zero tests and equality look
// at all 32 bytes whatever they hold, so comparing a secret takes the same
// time wherever the first difference lies.
//
//   key::NodePrivate priv = key::NodePrivate::Generate();
//   key::NodePublic pub = priv.Public();
//   pub.String()        // "nodekey:" and 64 lower-case hex digits
//   pub.ShortString()   // "[" + 5 characters of standard base64 + "]"
//   auto back = key::ParseNodePublic(pub.String());
//
// The private key and the pre-shared key are secrets: they have no String(),
// no formatter and are refused as log fields; only MarshalText() writes them,
// for the state file that keeps them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace internal::pairing::key {

inline constexpr size_t kKeySize = 32;
using Bytes32 = std::array<uint8_t, kKeySize>;

namespace detail {
bool IsZero32(const Bytes32& k);
bool Equal32(const Bytes32& a, const Bytes32& b);
// Reads prefix and 64 hex digits of either case; the text itself never
// appears in the error, since it may be a secret.
base::Error ParseHex32(std::string_view text, std::string_view prefix, std::string_view what, Bytes32& out);
std::string Hex32(std::string_view prefix, const Bytes32& k);
}  // namespace detail

// A node's public key: how relays and devices know a tunnel node. The device
// key of a paired device is one of these.
class NodePublic {
 public:
  constexpr NodePublic() = default;
  static NodePublic FromRaw32(const Bytes32& raw) {
    NodePublic k;
    k.k_ = raw;
    return k;
  }
  const Bytes32& Raw32() const { return k_; }

  bool IsZero() const { return detail::IsZero32(k_); }
  friend bool operator==(const NodePublic& a, const NodePublic& b) { return detail::Equal32(a.k_, b.k_); }

  // "nodekey:" and 64 lower-case hex digits.
  std::string String() const { return detail::Hex32("nodekey:", k_); }
  // "[", the first five characters of the standard base64 form, "]"; empty
  // for the zero key. For log lines.
  std::string ShortString() const;

 private:
  Bytes32 k_{};
};

// "nodekey:" exactly, then 64 hex digits of either case.
base::Result<NodePublic> ParseNodePublic(std::string_view text);

// A node's private key: 32 random bytes clamped as X25519 requires.
class NodePrivate {
 public:
  constexpr NodePrivate() = default;
  static NodePrivate Generate();
  static NodePrivate FromRaw32(const Bytes32& raw) {
    NodePrivate k;
    k.k_ = raw;
    return k;
  }
  // For the relay library that registers under it.
  const Bytes32& Raw32() const { return k_; }

  NodePublic Public() const;
  bool IsZero() const { return detail::IsZero32(k_); }
  friend bool operator==(const NodePrivate& a, const NodePrivate& b) { return detail::Equal32(a.k_, b.k_); }

  // "privkey:" and 64 lower-case hex digits: the stored form, never a log's.
  std::string MarshalText() const { return detail::Hex32("privkey:", k_); }

 private:
  Bytes32 k_{};
};

base::Result<NodePrivate> ParseNodePrivate(std::string_view text);

// A tunnel's discovery key.
class DiscoPublic {
 public:
  constexpr DiscoPublic() = default;
  static DiscoPublic FromRaw32(const Bytes32& raw) {
    DiscoPublic k;
    k.k_ = raw;
    return k;
  }
  const Bytes32& Raw32() const { return k_; }

  bool IsZero() const { return detail::IsZero32(k_); }
  friend bool operator==(const DiscoPublic& a, const DiscoPublic& b) { return detail::Equal32(a.k_, b.k_); }

  // "discokey:" and 64 lower-case hex digits.
  std::string String() const { return detail::Hex32("discokey:", k_); }

 private:
  Bytes32 k_{};
};

base::Result<DiscoPublic> ParseDiscoPublic(std::string_view text);

// The pre-shared key relays use to admit only holders of the tunnel address.
class PresharedKey {
 public:
  constexpr PresharedKey() = default;
  // 32 secure random bytes (all zero only by a chance of 2^-256; callers
  // that must never hold the zero key draw again).
  static PresharedKey Generate();
  static PresharedKey FromRaw32(const Bytes32& raw) {
    PresharedKey k;
    k.k_ = raw;
    return k;
  }
  // For the relay library and the address encoder.
  const Bytes32& Raw32() const { return k_; }

  bool IsZero() const { return detail::IsZero32(k_); }
  friend bool operator==(const PresharedKey& a, const PresharedKey& b) { return detail::Equal32(a.k_, b.k_); }

  // "psk:" and 64 lower-case hex digits (68 characters): the stored form.
  std::string MarshalText() const { return detail::Hex32("psk:", k_); }

 private:
  Bytes32 k_{};
};

base::Result<PresharedKey> ParsePresharedKey(std::string_view text);

}  // namespace internal::pairing::key

template <>
struct base::NeverLog<internal::pairing::key::NodePrivate> : std::true_type {};
template <>
struct base::NeverLog<internal::pairing::key::PresharedKey> : std::true_type {};
