/*
 * Splits URL text into decoded parts and prints the parts back, with one rule, ShouldEscape,
 * deciding both what printing escapes and what a host may hold raw. ParseURL cuts off the
 * fragment, scheme, query and authority in that order and decodes what is left as the path; the
 * order matters because a cut removes delimiters that a later step would misread. Where decoding
 * loses how a path or fragment was written, the raw form is stored beside it, and String uses it
 * only while the two still agree. SplitHostPort and JoinHostPort handle plain addresses and share
 * none of this.
 */
#include "base/net/url.h"

#include <fmt/format.h>

#include "base/encoding/hash.h"
#include "base/text/format.h"

namespace base {
// Named rather than anonymous: the files of base are compiled several to a
// unit, where one anonymous namespace would hold every file's helpers.
namespace url_detail {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kFragment };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Go's shouldEscape for the modes used here.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Host and zone keep these bytes so that "[::1]:80" survives printing; '%' is not among them, so
  // the '%' before a zone prints as %25.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment: return false;
        // Host and zone leave the switch here and reach the final return, so '/', '?' and '@'
        // count as bytes to escape there.
        default: break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
    }
  }
  return true;
}

base::Error ParseError(std::string_view text, std::string_view what) {
  return base::Errorf("parse {}: {}", base::Quote(text), what);
}

// Decodes %XX; host and zone are the modes with extra checks, and "+" stays as it is. Errors name
// just the bad part, and ParseURL adds the whole text through ParseError.
base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      // Both digits have to exist: in "%4" with i = 0, i + 2 equals the size, so it fails before
      // s[2] is read.
      if (i + 2 >= s.size() || base::HexValue(s[i + 1]) < 0 || base::HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return base::Unexpected(base::Errorf("invalid URL escape {}", base::Quote(bad)));
      }
      // A first digit below 8 means an ASCII byte, which a host has to write plainly: %41 fails,
      // %C3 passes, and %25 is let through.
      if (mode == Mode::kHost && base::HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::Unexpected(base::Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3))));
      }
      if (mode == Mode::kZone) {
        int v = base::HexValue(s[i + 1]) * 16 + base::HexValue(s[i + 2]);
        // A zone may escape '%', a space and whatever a host keeps raw: %20 and %41 pass, %2F
        // fails.
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(static_cast<unsigned char>(v), Mode::kHost)) {
          return base::Unexpected(base::Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3))));
        }
      }
      out.push_back(static_cast<char>(base::HexValue(s[i + 1]) * 16 + base::HexValue(s[i + 2])));
      i += 2;
      continue;
    }
    // A zone names an interface: a raw byte past ASCII there would print
    // escaped, as text the zone's own escapes refuse.
    if (mode == Mode::kZone && c >= 0x80) {
      return base::Unexpected(base::Errorf("invalid character {} in host name", base::Quote(s.substr(i, 1))));
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return base::Unexpected(base::Errorf("invalid character {} in host name", base::Quote(s.substr(i, 1))));
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The hex is upper-case, 0xC3 becoming %C3. ParseURL compares with this form, so a path written
// with %c3 differs and is kept in raw_path.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Tells whether s could stand as printed text. '%' passes unchecked, so the callers also run
// Unescape, which refuses malformed escapes.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
    }
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

// ":" followed by digits, or empty.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decodes a host with its optional port. For "[fe80::1%25eth0]:81" the pieces "[fe80::1",
// "%25eth0" and "]:81" are decoded apart, since the zone has its own rules, and join to
// "[fe80::1%eth0]:81".
base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last ']' is taken, so an earlier one lands in inner and is refused below.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Unexpected(base::New("missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return base::Unexpected(base::Errorf("invalid port {} after host", base::Quote(port)));
    }
    std::string_view inner = host.substr(0, close);
    // Brackets hold one address: another bracket inside them would print
    // as a host that no longer parses.
    if (size_t b = inner.find_first_of("[]", 1); b != std::string_view::npos) {
      return base::Unexpected(base::Errorf("invalid character {} in host name", base::Quote(inner.substr(b, 1))));
    }
    size_t zone = inner.find("%25");
    std::string out;
    if (zone != std::string_view::npos) {
      JOV_ASSIGN_OR_RETURN(auto a, Unescape(inner.substr(0, zone), Mode::kHost));
      JOV_ASSIGN_OR_RETURN(auto b, Unescape(inner.substr(zone), Mode::kZone));
      out = a + b;
    } else {
      JOV_ASSIGN_OR_RETURN(out, Unescape(inner, Mode::kHost));
    }
    JOV_ASSIGN_OR_RETURN(auto rest, Unescape(host.substr(close), Mode::kHost));
    return out + rest;
  }
  // Outside brackets a bracket would read as the start or end of an address.
  if (size_t b = host.find_first_of("[]"); b != std::string_view::npos) {
    return base::Unexpected(base::Errorf("invalid character {} in host name", base::Quote(host.substr(b, 1))));
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return base::Unexpected(base::Errorf("invalid port {} after host", base::Quote(port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

}  // namespace url_detail

namespace ud = url_detail;

base::Result<URL> ParseURL(std::string_view text) {
  // Read as unsigned, bytes from 0x80 up are not mistaken for control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::Unexpected(ud::ParseError(text, "net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first: a '?', ':' or '/' after '#' is then plain text and cannot start a
  // query, scheme or path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    auto frag = ud::Unescape(rest.substr(hash + 1), ud::Mode::kFragment);
    if (!frag) return base::Unexpected(ud::ParseError(text, frag.error().message()));
    u.fragment = std::move(*frag);
    if (std::string_view raw = rest.substr(hash + 1); ud::Escape(u.fragment, ud::Mode::kFragment) != raw) {
      u.raw_fragment = std::string(raw);
    }
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return u;

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A leading digit, '+', '-' or '.' rules out a scheme, so "1a:b" goes on to the colon check
      // below.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Unexpected(ud::ParseError(text, "missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // With a scheme and no leading '/', the rest is kept undecoded: "localhost:8080" gives scheme
    // "localhost" and opaque "8080".
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return base::Unexpected(ud::ParseError(text, "first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostpart = authority;
    // The last '@' ends the user part, so an '@' inside a password stays in the password.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostpart = authority.substr(at + 1);
      for (unsigned char c : userinfo) {
        if (ud::IsAlnum(c)) continue;
        if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) != std::string_view::npos) continue;
        return base::Unexpected(ud::ParseError(text, "net/url: invalid userinfo"));
      }
      u.has_user = true;
      std::string_view name = userinfo;
      // The first ':' splits name and password: "me:p:w" gives password "p:w", printed back as
      // p%3Aw.
      if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        name = userinfo.substr(0, colon);
        auto pw = ud::Unescape(userinfo.substr(colon + 1), ud::Mode::kUserPassword);
        if (!pw) return base::Unexpected(ud::ParseError(text, pw.error().message()));
        u.has_password = true;
        u.password = std::move(*pw);
      }
      auto user = ud::Unescape(name, ud::Mode::kUserPassword);
      if (!user) return base::Unexpected(ud::ParseError(text, user.error().message()));
      u.username = std::move(*user);
    }
    auto host = ud::ParseHost(hostpart);
    if (!host) return base::Unexpected(ud::ParseError(text, host.error().message()));
    u.host = std::move(*host);
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }

  auto path = ud::Unescape(rest, ud::Mode::kPath);
  if (!path) return base::Unexpected(ud::ParseError(text, path.error().message()));
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", whose default escaping is "/a/b" again, so without the written
  // form the %2F would be lost.
  if (ud::Escape(u.path, ud::Mode::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  // In "[::1]" the last ':' is followed by "1]", which is no port, so nothing is cut. A bare "::1"
  // would be cut to ":", hence the brackets kept in host.
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && ud::ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && ud::ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return {};
}

std::string URL::EscapedPath() const {
  // raw_path counts only while it decodes to path, so code that sets path alone gets the new path
  // printed, not the old text. A raw "/a b" fails ValidEncoded and prints as "/a%20b".
  if (!raw_path.empty() && ud::ValidEncoded(raw_path, ud::Mode::kPath)) {
    auto back = ud::Unescape(raw_path, ud::Mode::kPath);
    if (back && *back == path) return raw_path;
  }
  return ud::Escape(path, ud::Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ud::ValidEncoded(raw_fragment, ud::Mode::kFragment)) {
    auto back = ud::Unescape(raw_fragment, ud::Mode::kFragment);
    if (back && *back == fragment) return raw_fragment;
  }
  return ud::Escape(fragment, ud::Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  // An opaque URL prints without user, host or path, even when those are set.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!(omit_host && host.empty() && !has_user)) {
        if (!host.empty() || !path.empty() || has_user) out += "//";
        if (has_user) {
          out += ud::Escape(username, ud::Mode::kUserPassword);
          if (has_password) {
            out += ':';
            out += ud::Escape(password, ud::Mode::kUserPassword);
          }
          out += '@';
        }
        if (!host.empty()) out += ud::Escape(host, ud::Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A first segment with a colon would read as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string EscapePath(std::string_view s) { return ud::Escape(s, ud::Mode::kPath); }

// %2F decodes to '/', so a path has to be split into segments before this call, not after.
base::Result<std::string> PathUnescape(std::string_view s) { return ud::Unescape(s, ud::Mode::kPathSegment); }

std::string EscapeHost(std::string_view s) { return ud::Escape(s, ud::Mode::kHost); }

// Works from the last ':'. The port is not checked for digits, so "h:http" gives port "http".
base::Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return base::Unexpected(base::Errorf("address {}: {}", hp, why));
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The first ']' has to sit right before the last ':'. In "[::1]:8080" end is 4 and i is 5; in
    // "[::1]x:1" i is 6, so it fails.
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    out.host = std::string(hp.substr(1, end - 1));
    // j and k skip the bracket pair already matched, so the searches below find only stray ones.
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    // An IPv6 address without brackets ends here: "::1:80" leaves the host "::1".
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hp.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The host has to come without brackets: "[::1]" contains ':' and would be wrapped a second
  // time.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace base
