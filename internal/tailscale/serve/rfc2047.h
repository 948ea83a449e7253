// Header texts in RFC 2047 encoded words, as Tailscale Serve forwards a
// login name that is not plain ASCII.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace internal::tailscale::serve {

// Decodes every encoded word ("=?charset?Q?...?=" or "=?charset?B?...?=")
// of a header text into UTF-8 and keeps the rest; white space between two
// adjacent encoded words is dropped. Something that only looks like a word
// (no closing "?=", an encoding other than B or Q) stays as written. A
// charset iconv does not know, or a word whose B or Q text is malformed,
// fails the whole header.
base::Result<std::string> DecodeHeader(std::string_view header);

// Whether a forwarded login header names the login: decoded, compared
// under simple case folding. An empty login never matches.
bool LoginMatches(std::string_view header, std::string_view login);

}  // namespace internal::tailscale::serve
