// The pairing link: the server's tunnel address, its display name and the
// open pairing window's token, in one text a person hands to a device.
//
//   jov://pair?a=jvAQEg...&n=Office%20PC&t=3q2-7wAAAAAAAAAAAAAAAA
//
//   link::Link l{.Address = addr, .Name = "Office PC", .Token = link::NewToken()};
//   std::string text = l.String();     // the only way to the text with its token
//   fmt::format("{}", l)               // pairing link for "Office PC" (with token)
//   auto back = link::Parse(text);     // Result<Link>; a bare address parses too
//
// The token is a secret: a link is no log field (String() shows the token),
// and its formatter names neither the address nor the token.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace internal::pairing::link {

inline constexpr base::Sentinel ErrInvalidLink{"not a valid Jov pairing link"};

inline constexpr int kMaxNameBytes = 64;
inline constexpr size_t kMaxTokenBytes = 256;

struct Link {
  // The tunnel address text ("jv" and base64url).
  std::string Address;
  // The server's display name: at most 64 bytes on one line; may be empty.
  std::string Name;
  // The window's token: unpadded base64url of at most 256 characters; may be empty.
  std::string Token;

  // The link text: "jov://pair?a=", the address, "&n=" and the cleaned name
  // when it is not empty, "&t=" and the token when there is one.
  std::string String() const;

  bool operator==(const Link&) const = default;
};

// 16 secure random bytes in unpadded base64url: 22 characters.
std::string NewToken();

// Whether text has the shape of a tunnel address: 64 to 4096 bytes, "jv",
// and only ASCII letters, digits, "-" and "_". It does not decode.
bool LooksLikeAddress(std::string_view text);

// Parses a link, or a bare address as a link without name and token. Every
// error wraps ErrInvalidLink.
base::Result<Link> Parse(std::string_view text);

}  // namespace internal::pairing::link

template <>
struct base::NeverLog<internal::pairing::link::Link> : std::true_type {};

// Every formatted output: "pairing link for %q (with token|no token)".
template <>
struct fmt::formatter<internal::pairing::link::Link> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(const internal::pairing::link::Link& l, fmt::format_context& ctx) const {
    std::string s = Describe(l);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
  static std::string Describe(const internal::pairing::link::Link& l);
};
