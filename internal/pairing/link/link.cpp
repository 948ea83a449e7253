#include "internal/pairing/link/link.h"

#include <cctype>
#include <optional>
#include <vector>

#include "base/encoding/base64.h"
#include "base/random.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/termtext/termtext.h"

namespace internal::pairing::link {

namespace {

// Both address bounds are inclusive and count characters of the text, not decoded bytes.
constexpr size_t kMinAddressText = 64;
constexpr size_t kMaxAddressText = 4096;
constexpr size_t kTokenBytes = 16;

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True for an empty string, so callers that need content check the length themselves.
bool IsBase64URL(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Query-component escaping: letters, digits and "-_.~" kept, a space as
// "+", every other byte as "%XX" in upper case.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

int UnHex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent escapes; plus_is_space also turns "+" into a space (query
// components). nullopt for a broken escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
      // "%41" has size 3 and passes, giving 4 << 4 | 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = UnHex(s[i + 1]), lo = UnHex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += char(c);
    }
  }
  return out;
}

// The pieces of a URL as the link needs them, from
// "scheme://userinfo@host/path?query#fragment": the common URL readers'
// splitting, so that a link a device's parser accepts reads the same here.
struct ParsedURL {
  std::string scheme;  // lower case
  bool has_user = false;
  std::string host;  // unescaped; the port, if any, stays part of it
  std::string path;  // unescaped
  std::string raw_query;
};

// Bytes a host may hold unescaped. "%" is missing because ParseURL deals with escapes before
// asking here; the brackets and the colon are for bracketed addresses and ports.
bool HostByteAllowed(unsigned char c) {
  if (c >= 0x80 || IsAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// "%" is let through because Unescape checks the escapes right after, and "@" because the
// authority is split at its last "@", leaving earlier ones in this part.
bool UserinfoByteAllowed(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// Cuts pieces off in a fixed order: fragment, scheme, query, authority, path. Each cut shortens
// rest, so a "?" behind "#" starts no query and a "/" inside the query can't end the host. A text
// with no scheme still parses, with scheme left empty; the caller has to check it.
std::optional<ParsedURL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is dropped, but a broken escape in it still makes the whole link invalid.
    if (!Unescape(rest.substr(hash + 1), false)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  ParsedURL u;
  // The scheme: a letter, then letters, digits, "+", "-" and ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A leading digit or sign means there is no scheme. The loop then leaves rest whole, and
      // "1a:b" is refused further down for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      for (size_t j = 0; j < i; ++j) u.scheme += char(std::tolower(static_cast<unsigned char>(rest[j])));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) return u;  // opaque, as in "jov:pair": no host
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && rest.substr(0, colon).find('/') == std::string_view::npos) {
      return std::nullopt;  // a colon in the first path segment
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Without a slash, substr(0, npos) takes everything as the authority and the path becomes
    // empty.
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      for (unsigned char c : user) {
        if (!UserinfoByteAllowed(c)) return std::nullopt;
      }
      if (!Unescape(user, false)) return std::nullopt;
      u.has_user = true;
      host = authority.substr(at + 1);
    }
    // Colons inside brackets belong to the address, so only what follows "]" can be a port.
    if (host.starts_with('[')) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = host.substr(close + 1);
      if (!after.empty() && after[0] != ':') return std::nullopt;
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      for (unsigned char c : host.substr(colon + 1)) {
        if (c < '0' || c > '9') return std::nullopt;  // a port of digits only
      }
    }
    // Has to come before the loop below: once it succeeds, every "%" is known to have two hex
    // digits after it, so reading host[i + 1] and skipping two stays in range.
    auto unescaped = Unescape(host, false);
    if (!unescaped) return std::nullopt;
    for (size_t i = 0; i < host.size(); ++i) {
      unsigned char c = host[i];
      // An escape in a host may only stand for a byte of a multi-byte
      // character (or for "%" itself), so "p%61ir" is no way to write "pair".
      if (c == '%') {
        // A first digit below 8 means an ASCII byte: "%61" gives 6 and is refused, "%C3" gives 12
        // and passes.
        if (UnHex(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return std::nullopt;
        i += 2;
      } else if (!HostByteAllowed(c)) {
        return std::nullopt;
      }
    }
    u.host = std::move(*unescaped);
  }
  auto path = Unescape(rest, false);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

struct QueryMember {
  std::string name;
  std::string value;
};

// Members separated by "&"; a ";" inside one, or a broken escape, damages the query.
std::optional<std::vector<QueryMember>> ParseQuery(std::string_view query) {
  std::vector<QueryMember> members;
  bool damaged = false;
  // Empty parts, as in "a=1&&n=2", are skipped. Damage in one member is remembered while the rest
  // are read, and then discards the whole result.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      damaged = true;
      continue;
    }
    if (part.empty()) continue;
    // Splits at the first "=", so "a=b=c" is the name "a" with the value "b=c"; a part with no "="
    // gets an empty value.
    size_t eq = part.find('=');
    auto name = Unescape(part.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!name || !value) {
      damaged = true;
      continue;
    }
    members.push_back({std::move(*name), std::move(*value)});
  }
  if (damaged) return std::nullopt;
  return members;
}

// Callers pass fixed wording or one of the names a, n and t, never text from the link, which keeps
// addresses and tokens out of the messages.
base::Error Invalid(std::string_view detail) { return base::Errorf("{}: {}", ErrInvalidLink, detail); }

base::Error NotAPairingLink() { return base::Errorf("{}: it doesn't start with jov://pair", ErrInvalidLink); }

}  // namespace

// The name is cleaned and cut to kMaxNameBytes before escaping, and an empty name or token leaves
// out its member altogether. The address is not checked here.
std::string Link::String() const {
  std::string out = "jov://pair?a=";
  AppendQueryEscaped(out, Address);
  std::string name = termtext::Clean(Name, kMaxNameBytes);
  if (!name.empty()) {
    out += "&n=";
    std::string escaped;
    AppendQueryEscaped(escaped, name);
    // A space reads as "+" only in forms; "%20" reads as a space everywhere.
    for (char c : escaped) {
      // A real plus is already "%2B" by now, so each "+" left stands for a space: "My Mac+"
      // becomes "My+Mac%2B" and then "My%20Mac%2B".
      if (c == '+')
        out += "%20";
      else
        out += c;
    }
  }
  if (!Token.empty()) {
    out += "&t=";
    AppendQueryEscaped(out, Token);
  }
  return out;
}

// 16 random bytes make 22 characters without padding, in the alphabet IsBase64URL accepts.
std::string NewToken() { return base::RawURLEncoding.Encode(base::RandomBytes(kTokenBytes)); }

// Tests only the shape: length, the case-sensitive "jv" prefix and the alphabet. The address is
// not decoded.
bool LooksLikeAddress(std::string_view text) {
  return text.size() >= kMinAddressText && text.size() <= kMaxAddressText && text.starts_with("jv") &&
         IsBase64URL(text);
}

base::Result<Link> Parse(std::string_view text) {
  text = base::TrimSpace(text);
  // A bare address is tried first. Its alphabet has no ":", so a full link can't be taken for one;
  // the result has no name and no token.
  if (LooksLikeAddress(text)) return Link{.Address = std::string(text)};
  if (text.find("://") == std::string_view::npos) return base::Unexpected(NotAPairingLink());
  auto u = ParseURL(text);
  if (!u) return base::Unexpected(Invalid("it is not a URL"));
  if (u->scheme != "jov" || !base::EqualFoldASCII(u->host, "pair") || u->has_user) {
    return base::Unexpected(NotAPairingLink());
  }
  if (!u->path.empty() && u->path != "/") {
    return base::Unexpected(
        Invalid("it has a path this version of Jov doesn't know (the link may come from a newer version of Jov)"));
  }
  auto members = ParseQuery(u->raw_query);
  if (!members) return base::Unexpected(Invalid("its query is damaged"));
  std::optional<std::string> a, n, t;
  // Members with other names are ignored. A repeated known name is refused even when its first
  // value was empty, because the slot is then already set.
  for (std::string_view name : {"a", "n", "t"}) {
    std::optional<std::string>& slot = name == "a" ? a : name == "n" ? n : t;
    for (const QueryMember& m : *members) {
      if (m.name != name) continue;
      if (slot) return base::Unexpected(Invalid(fmt::format("it has more than one {}", base::Quote(name))));
      slot = m.value;
    }
  }
  if (!a || a->empty()) return base::Unexpected(Invalid("it has no server address"));
  if (!LooksLikeAddress(*a)) return base::Unexpected(Invalid("its server address is damaged"));
  // An empty token passes and gives the same Link as a missing one.
  if (t && (t->size() > kMaxTokenBytes || !IsBase64URL(*t))) {
    return base::Unexpected(Invalid("its pairing token is damaged"));
  }
  return Link{.Address = std::move(*a),
              .Name = n ? termtext::Clean(*n, kMaxNameBytes) : std::string(),
              .Token = t ? std::move(*t) : std::string()};
}

}  // namespace internal::pairing::link

// Shows the name and whether a token is present, leaving out the token itself and the address.
std::string fmt::formatter<internal::pairing::link::Link>::Describe(const internal::pairing::link::Link& l) {
  return fmt::format("pairing link for {} ({})", base::Quote(l.Name), l.Token.empty() ? "no token" : "with token");
}
