// A pairing tunnel address: everything a device needs to reach this server
// through the relays, as one text for a pairing link.
//
// The text is "jv" and an unpadded base64url binary record: a version byte
// (1), then fields of a tag byte, a varint length and the value. Readers skip
// unknown fields below tag 128 and report a newer version byte, or a tag of
// 128 and above, as the work of a newer version (ErrAddressTooNew).
//
//   auto addr = tunnel::ParseAddress(text);      // Result<Address>
//   log.Info("tunnel ready", {"address", *addr});  // "server [AbCdE] via relays [3 7]"
//   fmt::format("{:#}", *addr)                  // "tunnel.Address(server ... via relays [3 7])"
//
// The pre-shared key is the address's secret: only the decoder and the tunnel
// node set it, only Encode, Equal, IsZero and validation read it, and no
// printed form shows it (nor the discovery key).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "internal/pairing/key/key.h"

namespace internal::pairing::relay {
struct AddressKeys;
}

namespace internal::pairing::tunnel {

inline constexpr base::Sentinel ErrInvalidAddress{"not a valid Jov server address"};
inline constexpr base::Sentinel ErrAddressTooNew{
    "server address uses a format this version of Jov doesn't understand (the server is probably running a newer "
    "version of Jov)"};

// The longest text ParseAddress decodes, after trimming.
inline constexpr size_t kMaxAddressText = 4096;

class Node;
struct AddressAccess;

class Address {
 public:
  // The public key of the server's tunnel node. All zero means unset.
  key::NodePublic ServerKey;
  // The tunnel's discovery key. All zero means unset.
  key::DiscoPublic DiscoveryKey;
  // The relays where the server waits, in the tunnel's order; valid numbers
  // are 1 to 65535.
  std::vector<int> Relays;

  // The text form; validates first, so an incomplete address never reaches a link.
  base::Result<std::string> Encode() const;
  base::Result<std::string> MarshalText() const { return Encode(); }
  // Parses like ParseAddress; replaces *this only on success.
  base::Error UnmarshalText(std::string_view text);

  // "server %s via relays %v": the server key's short form and the relay
  // numbers as "[3 7]".
  std::string String() const;
  // "tunnel.Address(" + String() + ")".
  std::string GoString() const;

  bool Equal(const Address& other) const;
  // All three keys zero and no relay: the value before the tunnel started.
  bool IsZero() const;

 private:
  friend class Node;
  friend struct AddressAccess;
  // The tunnel's two ends need the pre-shared key itself.
  friend struct relay::AddressKeys;
  friend base::Result<Address> ParseAddress(std::string_view text);

  base::Error validate() const;

  key::PresharedKey presharedKey_;
};

// ParseAddress reads the text form; every error wraps ErrInvalidAddress or
// ErrAddressTooNew.
base::Result<Address> ParseAddress(std::string_view text);

}  // namespace internal::pairing::tunnel

// "{}" and every other request print the display form, "{:#}" the debug form.
template <>
struct fmt::formatter<internal::pairing::tunnel::Address> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    debug = it != ctx.end() && *it == '#' && (it + 1 == ctx.end() || *(it + 1) == '}');
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(const internal::pairing::tunnel::Address& a, fmt::format_context& ctx) const {
    std::string s = debug ? a.GoString() : a.String();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
