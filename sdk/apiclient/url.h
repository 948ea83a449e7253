// The parts of a URL the client library uses, parsed with Boost.URL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sdk::apiclient {

struct URL {
  std::string Scheme;    // lower case
  bool HasUserInfo = false;
  std::string UserInfo;  // as written
  std::string Host;      // as written; IPv6 literals keep their brackets
  std::string Port;      // empty when none
  std::string Path;      // as written (percent escapes kept)
  bool HasQuery = false;
  std::string Query;     // without the "?"
  std::string Fragment;  // without the "#"

  // The URL written out, without its fragment.
  std::string String() const;
  // Host without IPv6 brackets, for dialling and for TLS names.
  std::string Hostname() const;
};

// Parses an absolute URL or a relative reference (which then has no scheme
// or host); fails with the parser's own message.
base::Result<URL> ParseURL(std::string_view text);

// ref (a Location header, say) resolved against base (RFC 3986, section 5),
// the result's fragment dropped; fails with the parser's message.
base::Result<URL> ResolveReference(const URL& base, std::string_view ref);

// The URL's text with the password of its user information, if any,
// written "xxxxx", for messages.
std::string Redacted(const URL& u);

// base's path joined to path: path alone when base's is empty or "/",
// else base's path without trailing slashes, one "/", and path without
// leading slashes. Query kept, fragment dropped.
URL JoinPath(const URL& base, std::string_view path);

}  // namespace sdk::apiclient
