/*
 * Turns the text a client or server is given into an Endpoint, prints it back in one canonical
 * form, and opens the connection it stands for. ParseListenEndpoint first takes the forms that
 * mean something else, or nothing, to a client, hands the rest to ParseEndpoint, then refuses
 * results only a client can use. A successful parse ends in EndpointBuilder, and the fields set
 * there drive String(), hash(), Config() and Dial(). The order of the checks matters, because a
 * pipe name, a path, a host:port and a URL can begin alike. At the other end, gatewayError rewords
 * 502, 503 and 504 replies to name the endpoint.
 */
#include "internal/server/lifecycle/endpoint.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/encoding/hash.h"
#include "base/fs/files.h"
#include "base/net/operror.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "base/fs/path.h"
#include "base/net/url.h"
#include "internal/sshconfig/sshconfig.h"
#include "sdk/apiclient/http.h"
#include "sdk/apiclient/url.h"

namespace internal::server::lifecycle {

using base::URL;

// Endpoint's fields are private and have no setters; this friend is how the parsers and
// withSchemePort fill them. It checks nothing, so callers must pass values already validated and
// normalised.
struct EndpointBuilder {
  static Endpoint Make(endpointKind kind, std::string addr, std::string scheme, std::string base_url,
                       std::string account = {}, std::string ssh_dest = {}) {
    Endpoint e;
    e.kind_ = kind;
    e.addr_ = std::move(addr);
    e.scheme_ = std::move(scheme);
    e.base_url_ = std::move(base_url);
    e.account_ = std::move(account);
    e.ssh_dest_ = std::move(ssh_dest);
    return e;
  }
};

namespace {

using base::Quote;

base::Result<Endpoint> Fail(base::Error err) { return base::Unexpected(std::move(err)); }

// Folds ASCII letters only and ignores the locale, so a scheme compares the same way on every
// machine.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// The text before the first ":", or the whole text.
std::string_view SchemePart(std::string_view text) { return text.substr(0, text.find(':')); }

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// Takes an unsigned char on purpose: with a signed char, the bytes of UTF-8 text above 0x7f would
// be negative, fall below 0x20 and count as control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (IsControl(c)) return true;
  }
  return false;
}

// ^[A-Za-z0-9_.][A-Za-z0-9_.-]*$
bool ValidAccount(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A "-" is accepted anywhere but first: "ci-bot" passes, "-bot" does not. The set also leaves
    // out "@", ":", "/" and "%", which matters because String() puts the account into the URL
    // without escaping it.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              (c == '-' && i > 0);
    if (!ok) return false;
  }
  return true;
}

base::Result<Endpoint> UnixEndpoint(std::string_view text, std::string_view path) {
  std::string abs(path);
  if (!IsAbs(abs)) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return Fail(base::Errorf("resolving Unix server endpoint {}: {}", Quote(text), base::Error(base::MakeError<base::ErrnoError>(errno))));
    }
    abs = std::string(cwd) + "/" + abs;
  }
  // Cleaning comes before the length check, so the limit applies to the path that is stored and
  // dialled. "/run//a/../jov.sock" becomes "/run/jov.sock" and gets the same canonical text as the
  // short spelling.
  std::string clean = base::CleanPath(abs);
  // A longer path would be cut to fit the socket address and reach another socket.
  if (clean.size() > kMaxUnixSocketPath) {
    return Fail(base::Errorf("Unix server endpoint {} is too long: a socket path holds at most {} bytes, this one has {}",
                             Quote(text), kMaxUnixSocketPath, clean.size()));
  }
  // The base URL here only gives HTTP requests a well-formed address. The connection goes to
  // addr_, because Config() installs a dialer that ignores the URL.
  return EndpointBuilder::Make(endpointKind::kUnix, std::move(clean), "http", std::string(sdk::apiclient::kDefaultBaseURL));
}

// Whether text is a pipe endpoint; if so, the endpoint or its error.
std::optional<base::Result<Endpoint>> ParsePipeEndpoint(std::string_view text) {
  // The result has three states: nullopt means "not a pipe, try the other forms", while an engaged
  // value is final, be it an endpoint or an error. The colon is tested separately because
  // SchemePart returns the whole text when there is none, and a plain "npipe" is not a URL.
  bool is_url = EqualFold(SchemePart(text), "npipe") && text.find(':') != std::string_view::npos;
  std::string candidate;
  if (is_url) {
    auto u = base::ParseURL(text);
    if (!u) return Fail(base::Errorf("parsing named pipe endpoint {}: {}", Quote(text), u.error()));
    // "#" is looked for in the raw text, so a fragment that is present but empty is refused as
    // well; force_query does the same for a lone "?".
    if (!u->host.empty() || u->has_user || !u->raw_query.empty() || u->force_query ||
        text.find('#') != std::string_view::npos) {
      return Fail(base::Errorf("named pipe endpoint {} must not include a host, user information, a query, or a fragment",
                               Quote(text)));
    }
    candidate = u->path;
  } else {
    candidate = std::string(text);
  }
  for (char& c : candidate) {
    if (c == '\\') c = '/';
  }
  if (HasPrefixFold(candidate, "//./pipe/")) {
    std::string_view name = std::string_view(candidate).substr(9);
    // Backslashes are already slashes here, so a\b is refused just like a/b.
    if (name.empty() || name.find('/') != std::string_view::npos) {
      return Fail(base::Errorf("named pipe endpoint {} requires a non-empty name without separators", Quote(text)));
    }
    return EndpointBuilder::Make(endpointKind::kNamedPipe, "\\\\.\\pipe\\" + std::string(name), "http",
                                 std::string(sdk::apiclient::kDefaultBaseURL));
  }
  // Near misses must fail here instead of returning nullopt. "//?/pipe/x" begins with "/", so
  // ParseEndpoint would otherwise take it for a Unix socket path.
  if (is_url || EqualFold(candidate, "//./pipe") || EqualFold(candidate, "//?/pipe") ||
      HasPrefixFold(candidate, "//?/pipe/")) {
    return Fail(base::Errorf("named pipe endpoint {} must use npipe:////./pipe/<name> or \\\\.\\pipe\\<name>", Quote(text)));
  }
  return std::nullopt;
}

base::Result<Endpoint> HTTPEndpoint(std::string_view text, const URL& u) {
  std::string host = u.Hostname();
  if (host.empty()) return Fail(base::Errorf("server endpoint {} must include a host", Quote(text)));
  // A colon outside brackets would be printed as an address in brackets,
  // which is another host.
  if (host.find(':') != std::string::npos && (u.host.empty() || u.host[0] != '[')) {
    return Fail(base::Errorf("server endpoint {} has a colon in its host; write an IPv6 address in brackets", Quote(text)));
  }
  std::string scheme = ToLower(u.scheme);
  std::string written_port = u.Port();
  std::string port = written_port;
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  std::string addr = base::JoinHostPort(host, port);

  // Hostname() comes without its brackets, so they are put back around an IPv6 host; otherwise the
  // port could not be told from the address.
  std::string host_text = base::EscapeHost(host);
  if (host.find(':') != std::string::npos) host_text = "[" + host_text + "]";
  if (!written_port.empty()) host_text += ":" + written_port;
  std::string path = u.EscapedPath();
  if (u.path == "/") path.clear();
  std::string base_url = scheme + "://" + host_text + path;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // The account is stored apart from base_url, since Config() hands the two to the API client
  // separately; String() joins them again.
  return EndpointBuilder::Make(endpointKind::kHTTP, std::move(addr), scheme, std::move(base_url),
                               u.has_user ? u.username : std::string());
}

// The ssh client driver's acceptance of "ssh://" and an authority.
base::Error CheckSSHDestination(std::string_view dest) { return sshconfig::CheckDestination(dest); }

// Removes an IPv6 zone so the caller can look for other % escapes: "[fe80::1%25eth0]:22" becomes
// "[fe80::1]:22". A zone that holds a further "%" is left in place, which makes the caller's check
// refuse it.
std::string StripZone(std::string_view hp) {
  if (hp.empty() || hp[0] != '[') return std::string(hp);
  size_t close = hp.find(']');
  if (close == std::string_view::npos) return std::string(hp);
  std::string_view inner = hp.substr(1, close - 1);
  size_t zone = inner.find("%25");
  if (zone == std::string_view::npos) return std::string(hp);
  if (inner.substr(zone + 3).find('%') != std::string_view::npos) return std::string(hp);
  return "[" + std::string(inner.substr(0, zone)) + "]" + std::string(hp.substr(close + 1));
}

// Undoes for String() what ParseSSHEndpoint decoded. A raw "?" or "#" would be refused on parsing
// and a raw "%" would start an escape, so "/run/a b#1" prints as "/run/a%20b%231".
std::string EscapeSSHPath(std::string_view p) {
  std::string out;
  for (char c : p) {
    switch (c) {
      case '%': out += "%25"; break;
      case ' ': out += "%20"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

base::Result<Endpoint> ParseSSHEndpoint(std::string_view text) {
  std::string_view after = text.substr(text.find(':') + 1);
  if (after.substr(0, 2) != "//") {
    return Fail(base::Errorf("ssh endpoint {} must be written as ssh://[user@]host[:port][/socket]", Quote(text)));
  }
  std::string_view r = after.substr(2);
  // Tested on the raw text before any decoding, so a socket path may still contain these
  // characters when written as %3F or %23.
  if (r.find_first_of("?#") != std::string_view::npos) {
    return Fail(base::Errorf("ssh endpoint {} must not include a query or fragment", Quote(text)));
  }
  if (HasControl(r)) return Fail(base::Errorf("ssh endpoint {} must not contain control characters", Quote(text)));
  size_t slash = r.find('/');
  std::string_view authority = r.substr(0, slash);
  bool has_path = slash != std::string_view::npos;
  std::string_view socket = has_path ? r.substr(slash) : std::string_view();
  if (authority.find(' ') != std::string_view::npos) {
    return Fail(base::Errorf("ssh endpoint {} must not contain spaces before its socket path", Quote(text)));
  }
  std::string_view hostpart = authority;
  // Cuts at the last "@", so the % and colon checks below see the host and port alone; the user
  // part may hold escapes.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) hostpart = authority.substr(at + 1);
  if (StripZone(hostpart).find('%') != std::string::npos) {
    return Fail(base::Errorf(
        "ssh endpoint {} must not contain % escapes in its host or port, because ssh does not decode them there",
        Quote(text)));
  }
  // Without brackets, nothing tells the last group of an IPv6 address from a port: in
  // "2001:db8::1:22" the 22 could be either. One colon at most is allowed outside brackets.
  if ((hostpart.empty() || hostpart[0] != '[') && std::count(hostpart.begin(), hostpart.end(), ':') > 1) {
    return Fail(base::Errorf("ssh endpoint {} must put an IPv6 address in brackets, as in ssh://[2001:db8::1]:2222",
                             Quote(text)));
  }
  // Only the authority is parsed as a URL and kept as the ssh destination. The socket path is
  // handled separately below and ends up in addr.
  std::string dest = "ssh://" + std::string(authority);
  auto u = base::ParseURL(dest);
  if (!u) return Fail(base::Errorf("parsing ssh endpoint {}: {}", Quote(text), u.error()));
  if (u->Hostname().empty()) return Fail(base::Errorf("ssh endpoint {} must include a host", Quote(text)));
  if (u->has_user) {
    if (u->has_password) {
      return Fail(base::Errorf("ssh endpoint {} must not include a password; ssh asks for one itself, or uses a key",
                               Quote(text)));
    }
    if (u->username.empty()) return Fail(base::Errorf("ssh endpoint {} has an empty user before @", Quote(text)));
    // The raw text has already passed this test, so a control character found now can only come
    // from a decoded escape, such as %0A.
    if (HasControl(u->username)) {
      return Fail(base::Errorf("ssh endpoint {} has a control character in its user", Quote(text)));
    }
  }
  if (std::string port = u->Port(); !port.empty()) {
    // Longer than five digits is out of range already, and would overflow.
    bool ok = port.size() <= 5;
    int n = 0;
    if (ok) {
      for (char c : port) n = n * 10 + (c - '0');
    }
    // Port 0 and anything above 65535 are refused. Five digits reach 99999 at most, which fits an
    // int, so "65536" is computed exactly and then turned down.
    ok = ok && n >= 1 && n <= 65535;
    if (!ok) return Fail(base::Errorf("ssh endpoint {} has an invalid port {}", Quote(text), Quote(port)));
  } else if (!authority.empty() && authority.back() == ':') {
    return Fail(base::Errorf("ssh endpoint {} has an empty port", Quote(text)));
  }
  if (auto err = CheckSSHDestination(dest)) return Fail(base::Errorf("ssh endpoint {}: {}", Quote(text), err));
  std::string addr;
  if (has_path) {
    auto decoded = base::PathUnescape(socket);
    if (!decoded) {
      return Fail(base::Errorf("ssh endpoint {} has an invalid % escape in its socket path", Quote(text)));
    }
    // Checked again after decoding, because "%0A" holds no control character until it is
    // unescaped.
    if (HasControl(*decoded)) {
      return Fail(base::Errorf("ssh endpoint {} has a control character in its socket path", Quote(text)));
    }
    addr = base::CleanPath(*decoded);
    if (addr == "/") addr.clear();
    if (addr.find(':') != std::string::npos) {
      return Fail(base::Errorf("ssh endpoint {} has a colon in its socket path, which ssh cannot forward to", Quote(text)));
    }
  }
  return EndpointBuilder::Make(endpointKind::kSSH, std::move(addr), "http", std::string(sdk::apiclient::kDefaultBaseURL), {},
                               std::move(dest));
}

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return true;
  // inet_pton does not accept a zone, so "fe80::1%eth0" is cut to "fe80::1" first, and an empty
  // zone as in "fe80::1%" is refused. An IPv4 address with a zone fails too, since only the IPv6
  // test follows the cut.
  if (size_t zone = h.find('%'); zone != std::string::npos) {
    if (zone + 1 == h.size()) return false;
    h.resize(zone);
  }
  return ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

base::Result<Endpoint> ParseExtraEndpoint(std::string_view text) {
  auto u = base::ParseURL(text);
  if (!u) return Fail(base::Errorf("parsing listen endpoint {}: {}", Quote(text), u.error()));
  if (u->has_user || !u->raw_query.empty() || u->force_query || text.find('#') != std::string_view::npos) {
    return Fail(base::Errorf("listen endpoint {} must not include user information, a query, or a fragment", Quote(text)));
  }
  std::string scheme = ToLower(u->scheme);
  if (scheme == "tailnet-serve" || scheme == "login-server") {
    if (!u->host.empty() || !IsAbs(u->path)) {
      return Fail(base::Errorf("{} endpoint {} must contain an absolute path and no host", scheme, Quote(text)));
    }
    std::string clean = base::CleanPath(u->path);
    auto kind = scheme == "tailnet-serve" ? endpointKind::kTailnetServe : endpointKind::kLoginServer;
    return EndpointBuilder::Make(kind, std::move(clean), {}, {});
  }
  if (!u->path.empty() || !u->opaque.empty()) {
    return Fail(base::Errorf("tailnet endpoint {} must not include a path", Quote(text)));
  }
  auto hp = base::SplitHostPort(u->host);
  if (!hp || hp->port.empty()) {
    return Fail(base::Errorf("tailnet endpoint {} requires a host:port (host may be empty)", Quote(text)));
  }
  if (!hp->host.empty() && !IsIPLiteral(hp->host)) {
    return Fail(base::Errorf("tailnet endpoint {} requires an IP literal host", Quote(text)));
  }
  return EndpointBuilder::Make(endpointKind::kTailnet, base::JoinHostPort(hp->host, hp->port), {}, {});
}

std::string DialableTCPHost(std::string_view text) {
  auto hp = base::SplitHostPort(text);
  if (hp && hp->host.empty()) return "127.0.0.1:" + hp->port;
  return std::string(text);
}

bool IsListenOnlyScheme(std::string_view s) {
  return EqualFold(s, "tailnet") || EqualFold(s, "tailnet-serve") || EqualFold(s, "login-server");
}

}  // namespace

base::Result<Endpoint> ParseEndpoint(std::string_view text) {
  if (text.empty()) return Fail(base::New("server endpoint is empty"));
  // Pipes go before the path test, because "//./pipe/x" also starts with "/" and would become a
  // Unix socket path.
  if (auto pipe = ParsePipeEndpoint(text)) return std::move(*pipe);
  if (IsAbs(text)) return UnixEndpoint(text, text);
  // Any text starting with "ssh:" goes here, with or without slashes, so "ssh:22" gets the ssh
  // syntax error and is not read as a host named ssh.
  if (EqualFold(SchemePart(text), "ssh") && text.find(':') != std::string_view::npos) return ParseSSHEndpoint(text);
  bool bare = text.find("://") == std::string_view::npos;
  std::string raw = bare ? "https://" + std::string(text) : std::string(text);
  auto parsed = base::ParseURL(raw);
  if (!parsed) return Fail(base::Errorf("parsing server endpoint {}: {}", Quote(text), parsed.error()));
  const URL& u = *parsed;
  if (bare) {
    std::string hostname = u.Hostname();
    // Bare text may be a host with an optional port and nothing more. This catches relative paths
    // like "run/jov.sock", and "unix:/run/x", which would parse as a host "unix:" with a path, as
    // well as unbracketed IPv6 addresses.
    if (!u.path.empty() || !u.opaque.empty() || (!u.host.empty() && u.host.back() == ':') ||
        (hostname.find(':') != std::string::npos && (u.host.empty() || u.host[0] != '['))) {
      return Fail(base::Errorf("server endpoint {} must be an absolute path or unix/http(s) URL", Quote(text)));
    }
  }
  if (!u.raw_query.empty() || u.force_query || u.has_fragment) {
    return Fail(base::Errorf("server endpoint {} must not include a query or fragment", Quote(text)));
  }
  std::string scheme = ToLower(u.scheme);
  if (u.has_user) {
    if (scheme != "http" && scheme != "https") {
      return Fail(base::Errorf("server endpoint {} must not include user information", Quote(text)));
    }
    if (u.has_password) return Fail(base::Errorf("server endpoint {} must not include a password", Quote(text)));
    if (!ValidAccount(u.username)) {
      return Fail(base::Errorf(
          "server endpoint {} account must be a non-empty passwd-style name using only ASCII letters, digits, _, -, or "
          "., and must not start with -",
          Quote(text)));
    }
  }
  if (scheme == "http" || scheme == "https") return HTTPEndpoint(text, u);
  if (scheme == "unix") {
    if (!u.host.empty()) return Fail(base::Errorf("Unix server endpoint {} must not include a host", Quote(text)));
    if (!IsAbs(u.path)) return Fail(base::Errorf("Unix server endpoint {} must contain an absolute path", Quote(text)));
    return UnixEndpoint(text, u.path);
  }
  if (IsListenOnlyScheme(scheme)) {
    return Fail(base::Errorf("{} is a listen-only endpoint; a client cannot connect to it", Quote(text)));
  }
  return Fail(base::Errorf("unsupported server endpoint scheme {}", Quote(u.scheme)));
}

base::Result<Endpoint> ParseListenEndpoint(std::string_view text) {
  if (auto pipe = ParsePipeEndpoint(text)) return std::move(*pipe);
  // Must come before the host:port branch, where "tailnet:80" would pass as a host named tailnet.
  if (std::string_view scheme = SchemePart(text);
      text.find(':') != std::string_view::npos && IsListenOnlyScheme(scheme)) {
    if (text.substr(scheme.size() + 1, 2) == "//") return ParseExtraEndpoint(text);
    return Fail(base::Errorf("listen endpoint {} requires {}:// syntax", Quote(text), scheme));
  }
  // A plain host:port is a TCP listener here, whereas ParseEndpoint would read the same text as an
  // https server. The address is kept as written; only the base URL gets a dialable host.
  if (!IsAbs(text) && text.find("://") == std::string_view::npos) {
    if (text.find('@') != std::string_view::npos) {
      return Fail(base::Errorf("listen endpoint {} must not include user information", Quote(text)));
    }
    auto hp = base::SplitHostPort(text);
    if (!hp) return Fail(base::Errorf("parsing TCP listen address {}: {}", Quote(text), hp.error()));
    return EndpointBuilder::Make(endpointKind::kTCP, std::string(text), "http", "http://" + DialableTCPHost(text));
  }
  // The remaining forms share the client parser, so the checks after it remove what a listener
  // cannot offer: ssh, an account, https and a URL path.
  JOV_ASSIGN_OR_RETURN(Endpoint ep, ParseEndpoint(text));
  if (ep.IsSSH()) {
    return Fail(base::Errorf(
        "listen endpoint {} is an ssh:// URL, which only a client can use. A server listens on its own socket, and "
        "clients reach it through ssh",
        Quote(text)));
  }
  if (!ep.Account().empty()) {
    return Fail(base::Errorf("listen endpoint {} must not include user information", Quote(text)));
  }
  if (ep.kind() == endpointKind::kHTTP) {
    if (ep.BaseURL().starts_with("https:")) return Fail(base::New("HTTPS listen endpoints require TLS configuration"));
    auto u = base::ParseURL(ep.BaseURL());
    if (!u || (!u->path.empty() && u->path != "/")) return Fail(base::New("HTTP listen endpoints must not include a path"));
  }
  return ep;
}

base::Error CheckHostEndpoint(std::string_view text) {
  auto ep = ParseEndpoint(text);
  if (!ep) return ep.error();
  return {};
}

// hash() is computed over this text, so changing how a kind prints changes the hash of existing
// endpoints of that kind.
std::string Endpoint::String() const {
  switch (kind_) {
    case endpointKind::kUnix: return "unix://" + base::EscapePath(addr_);
    case endpointKind::kHTTP: {
      if (account_.empty()) return base_url_;
      size_t sep = base_url_.find("://");
      return base_url_.substr(0, sep + 3) + account_ + "@" + base_url_.substr(sep + 3);
    }
    case endpointKind::kTCP: return addr_;
    case endpointKind::kTailnet: return "tailnet://" + addr_;
    case endpointKind::kTailnetServe: return "tailnet-serve://" + base::EscapePath(addr_);
    case endpointKind::kLoginServer: return "login-server://" + base::EscapePath(addr_);
    case endpointKind::kNamedPipe: {
      std::string p = addr_;
      for (char& c : p) {
        if (c == '\\') c = '/';
      }
      return "npipe://" + base::EscapePath(p);
    }
    case endpointKind::kSSH: return ssh_dest_ + EscapeSSHPath(addr_);
    case endpointKind::kNone: break;
  }
  return base_url_;
}

std::string_view Endpoint::Network() const {
  switch (kind_) {
    case endpointKind::kNamedPipe: return "named-pipe";
    case endpointKind::kSSH: return "ssh";
    case endpointKind::kUnix:
    // These count as "unix" because their address is a path. HostPort() depends on that to avoid
    // splitting a path as host:port.
    case endpointKind::kTailnetServe:
    case endpointKind::kLoginServer: return "unix";
    default: return "tcp";
  }
}

std::pair<std::string, std::string> Endpoint::HostPort() const {
  if (Network() != "tcp") return {};
  auto hp = base::SplitHostPort(addr_);
  if (!hp) return {};
  return {hp->host, hp->port};
}

base::Error Endpoint::ValidatePrimary() const {
  if (IsTailnet() || IsTailnetServe() || IsLoginServer()) {
    return base::Errorf(
        "--listen {} requires --extra-listen instead; the primary endpoint is where server status, stop, and autostart "
        "find the server",
        String());
  }
  return {};
}

std::string Endpoint::hash() const { return base::HexEncode(base::Sha256(String())); }

base::Result<sdk::apiclient::Config> Endpoint::Config() const {
  sdk::apiclient::Config cfg;
  cfg.BaseURL = base_url_;
  cfg.Account = account_;
  if (kind_ == endpointKind::kUnix || kind_ == endpointKind::kNamedPipe || kind_ == endpointKind::kSSH) {
    // The dialer holds its own copy of the endpoint, since the HTTP client may call it after this
    // object is gone.
    Endpoint self = *this;
    sdk::apiclient::DialFunc dial = [self](const base::Context& ctx, const sdk::apiclient::URL&) {
      return self.Dial(ctx);
    };
    // Over SSH the bytes cross a network, where compressing them pays.
    cfg.HTTPClient = kind_ == endpointKind::kSSH ? std::make_shared<sdk::apiclient::HTTPClient>(std::move(dial))
                                                 : sdk::apiclient::HTTPClient::Local(std::move(dial));
  } else {
    cfg.HTTPClient = sdk::apiclient::DefaultHTTPClient();
  }
  return cfg;
}

base::Result<base::Fd> Endpoint::Dial(const base::Context& ctx) const {
  switch (kind_) {
    case endpointKind::kSSH: return dialSSH(ctx, *this);
    case endpointKind::kNamedPipe: return dialPipe(ctx, addr_);
    case endpointKind::kUnix: break;
    default: return base::Unexpected(base::Errorf("{}: {}", ErrNeedLocalEndpoint, String()));
  }
  // The context is consulted once, before connecting; dialUnix takes no context.
  if (auto err = ctx.Err()) return base::Unexpected(err);
  return dialUnix(addr_);
}

base::Result<base::Fd> dialUnix(std::string_view path) {
  const std::string addr_(path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The size must be strictly below sun_path's, so that the zeroed struct keeps a NUL after the
  // copied path. Checked here too because callers can pass a path that no parser has seen.
  if (addr_.size() >= sizeof sa.sun_path) {
    return base::Unexpected(base::Errorf("dial unix {}: socket path is longer than {} bytes", addr_, kMaxUnixSocketPath));
  }
  std::memcpy(sa.sun_path, addr_.data(), addr_.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::Unexpected(base::Errorf("dial unix {}: {}", addr_, base::Error(base::MakeError<base::ErrnoError>(errno))));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    return base::Unexpected(
        base::MakeError<base::OpError>("dial", "unix", addr_, base::Error(base::MakeError<base::ErrnoError>(errno))));
  }
  return fd;
}

Endpoint Endpoint::withSchemePort(std::string_view scheme, std::string_view port) const {
  auto [host, _] = HostPort();
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + std::string(port)
                                                          : host + ":" + std::string(port);
  return EndpointBuilder::Make(kind_, base::JoinHostPort(host, port), std::string(scheme),
                               std::string(scheme) + "://" + addr, account_, ssh_dest_);
}

base::Result<base::Fd> dialPipe(const base::Context&, std::string_view) { return base::Unexpected(base::ErrUnsupported); }



namespace {
// Covers just the three codes that gatewayError lets through; another code would give an empty
// phrase.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  return {};
}
}  // namespace

std::string GatewayError::message() const {
  std::string status = Response.Status;
  // A response may carry no status line, in which case one is built from the code, such as "502
  // Bad Gateway".
  if (status.empty()) status = fmt::format("{} {}", Response.StatusCode, ReasonPhrase(Response.StatusCode));
  std::string head =
      fmt::format("the login server or proxy at {} could not reach the Jov server behind it", Endpoint.String());
  if (!Response.Message.empty()) return fmt::format("{}: {} ({})", head, Response.Message, status);
  return fmt::format("{} ({})", head, status);
}

base::Error gatewayError(base::Error err, const Endpoint& endpoint) {
  // A server's own socket has no gateway in front of it: a 503 from there
  // is the server's (out of descriptors), in its own words.
  if (endpoint.IsUnix()) return err;
  const auto* resp = base::As<sdk::apiclient::ResponseError>(err);
  if (resp == nullptr || (resp->StatusCode != 502 && resp->StatusCode != 503 && resp->StatusCode != 504)) return err;
  // err is passed without a move because resp was obtained from it. It stays as the cause, so
  // callers can still find the original ResponseError.
  return base::MakeError<GatewayError>(endpoint, *resp, err);
}

}  // namespace internal::server::lifecycle
