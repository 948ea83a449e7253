// URLs as Go's net/url splits and prints them: what endpoint texts and
// forward targets are parsed with, so both follow one set of rules. It is
// looser than RFC 3986 where people's texts are (a space in a path passes)
// and strict where a misread would change the meaning (a control byte, a bad
// escape or a non-numeric port fails).
//
//   JOV_ASSIGN_OR_RETURN(base::URL u, base::ParseURL("HTTP://[::1]:8080/app?x#y"));
//   u.scheme            // "http" (lower-cased)
//   u.Hostname()        // "::1"
//   u.host = base::JoinHostPort("localhost", "9000");
//   u.String()          // "http://localhost:9000/app?x#y"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;
  bool has_user = false;
  std::string username;  // decoded
  bool has_password = false;
  std::string password;
  std::string host;      // decoded; IPv6 in brackets, port kept
  std::string path;      // decoded
  std::string raw_path;  // as written, when it differs from the default escaping
  // "scheme:/path": an empty authority that printing leaves out.
  bool omit_host = false;
  std::string raw_query;
  bool force_query = false;  // a bare "?"
  bool has_fragment = false;
  std::string fragment;
  std::string raw_fragment;  // as written, when it differs from the default escaping

  // The host without port and brackets.
  std::string Hostname() const;
  // The port after the host, or empty.
  std::string Port() const;
  // The path escaped for printing: raw_path when it is a valid form of path.
  std::string EscapedPath() const;
  // The fragment escaped for printing, likewise.
  std::string EscapedFragment() const;
  // The URL's text; a parsed URL prints back as it was written but for the
  // scheme's case.
  std::string String() const;
};

base::Result<URL> ParseURL(std::string_view text);

// Keeps letters, digits and -_.~$&+,/:;=@; every other byte is %XX.
std::string EscapePath(std::string_view s);
// Decodes %XX of a path segment ("+" stays); a malformed escape fails.
base::Result<std::string> PathUnescape(std::string_view s);
// Escapes a host name the way a URL prints one.
std::string EscapeHost(std::string_view s);

// Go's net.SplitHostPort: the host without brackets and the port.
struct HostPort {
  std::string host, port;
};
base::Result<HostPort> SplitHostPort(std::string_view hostport);
// host ":" port, the host in brackets when it contains ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base
