/*
 * Decides whether a WebSocket request may go on, judging by its Origin header. It refuses one
 * case: a page from the very host it is calling, not loaded over https, under a DNS name that no
 * pattern allows. The checks run from the cheapest exemption to the last, and a refusal is logged
 * and answered with a 403 before false is returned.
 */
#include <arpa/inet.h>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "internal/server/http/http.h"
#include "internal/server/httptransport/httptransport.h"
#include "internal/wsconn/wsconn.h"

namespace internal::server::http {
namespace {

// Folds ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

struct origin {
  std::string scheme;
  std::string hostport;
};

// scheme://host[:port][/...]; nothing for what does not read as a URL with a host.
std::optional<origin> parseOrigin(std::string_view text) {
  size_t sep = text.find("://");
  // The origin "null", which browsers send for opaque origins, has no "://" and ends here.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  origin o{std::string(text.substr(0, sep)), ""};
  for (char c : o.scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  o.hostport = std::string(rest.substr(0, end));
  if (o.hostport.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  return o;
}

// The host without port and brackets.
std::string hostName(std::string_view hostport) {
  // For "[::1]:7297" the bracket closes at 4, so the three characters from 1 give "::1".
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    return std::string(hostport.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = hostport.rfind(':');
  // A single colon sets off a port; a bare IPv6 address has more and is kept whole.
  if (colon != std::string_view::npos && hostport.find(':') == colon) return std::string(hostport.substr(0, colon));
  return std::string(hostport);
}

bool isIPLiteral(const std::string& host) {
  // inet_pton takes no zone, so "fe80::1%eth0" is tested as "fe80::1".
  std::string h = host.substr(0, host.find('%'));  // a zone does not change what the address is
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

bool checkOrigin(const base::Logger& logger, const std::vector<std::string>& patterns, httpserver::ResponseWriter& w,
                 const httpserver::Request& r) {
  std::string header = r.Header.Get("Origin").value_or("");
  if (header.empty()) return true;
  auto o = parseOrigin(header);
  if (!o) return true;  // the WebSocket accept refuses what does not parse
  // Another host's page is left to the WebSocket accept.
  if (lower(o->hostport) != lower(r.Host)) return true;
  if (lower(o->scheme) == "https") return true;
  for (const auto& p : patterns) {
    // Patterns see the whole header, so one may name a scheme too.
    if (wsconn::OriginPatternMatches(p, header)) return true;
  }
  std::string name = hostName(o->hostport);
  if (lower(name) == "localhost" || isIPLiteral(name)) return true;
  logger.Warn("refusing browser websocket", {"path", r.Path}, {"remote", r.RemoteAddr}, {"origin", header},
              {"host", r.Host});
  httptransport::WriteError(
      w, 403,
      base::Errorf("origin {} is plain HTTP under a DNS name, which a DNS rebinding page can also use: load the page "
                   "over https, reach the server by IP address or localhost, or allow the origin with "
                   "--websocket-origin-pattern",
                   base::Quote(header)));
  return false;
}

}  // namespace internal::server::http
