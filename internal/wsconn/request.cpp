// The parts of the WebSocket layer that need no WebSocket code: errors, the
// origin rule, header lists and the blocking read of an upgrade request.
// Kept apart from wsconn.cpp so the two compile in parallel.
#include <fnmatch.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <optional>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/text/format.h"
#include "internal/wsconn/wsconn.h"

namespace internal::wsconn {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = net::generic::stream_protocol::socket;

std::string CloseError::message() const {
  return fmt::format("websocket closed: status {} and reason {}", Status, base::Quote(Reason));
}

std::string ReadLimitError::message() const { return fmt::format("read limited at {} bytes", Limit); }

// The lengths are compared first because strncasecmp is bounded by k's size and a string_view need
// not end in a null. The first match wins when a name repeats, and a missing header looks the same
// as one with an empty value.
std::string UpgradeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which a byte above 0x7f can be.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Both parts keep the case they came in; whoever compares them lowers them first.
struct ParsedOrigin {
  std::string scheme;
  std::string hostport;
};

// "scheme://host[:port][/...]"; nothing for anything else.
std::optional<ParsedOrigin> parseOrigin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ParsedOrigin p;
  p.scheme = std::string(origin.substr(0, sep));
  for (char c : p.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = origin.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  p.hostport = std::string(rest.substr(0, end));
  if (p.hostport.empty()) return std::nullopt;
  for (char c : p.hostport) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '@') return std::nullopt;
  }
  return p;
}

}  // namespace

bool OriginPatternMatches(std::string_view pattern, std::string_view origin) {
  auto p = parseOrigin(origin);
  if (!p) return false;
  // A pattern with "://" must match the scheme too; one without sees host and port only.
  std::string target = pattern.find("://") != std::string_view::npos ? p->scheme + "://" + p->hostport : p->hostport;
  std::string pat = lower(pattern);
  target = lower(target);
  // With FNM_PATHNAME a "*" never crosses a slash. "*.example.com" matches "a.b.example.com", but
  // neither "example.com" nor "a.example.com:8443", since the port is part of the target.
  return ::fnmatch(pat.c_str(), target.c_str(), FNM_PATHNAME) == 0;
}

bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& patterns) {
  // Header gives an empty string when no Origin was sent, so such a request passes without a
  // pattern.
  if (origin.empty()) return true;
  auto p = parseOrigin(origin);
  // An origin that does not parse, such as "null", is refused even when a pattern is "*".
  if (!p) return false;
  // Compared as text, port included: "example.com:443" and "example.com" differ.
  if (lower(p->hostport) == lower(host)) return true;
  for (const auto& pat : patterns) {
    if (OriginPatternMatches(pat, origin)) return true;
  }
  return false;
}

// Empty items are dropped: "a, ,b" gives "a" and "b".
std::vector<std::string> SplitHeaderList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    // Must come before the step past the comma: npos + 1 wraps to 0, and the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool IsUpgrade(const UpgradeRequest& request) {
  for (const auto& token : SplitHeaderList(request.Header("Upgrade"))) {
    if (lower(token) == "websocket") return true;
  }
  return false;
}

base::Result<ReadRequestResult> ReadRequest(int fd, std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  // 1500 ms becomes 1 s and 500000 us.
  timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  net::io_context local;
  Socket s(local);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int family = AF_UNIX;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) family = ss.ss_family;
  // The socket owns a duplicate, so its destruction on return leaves the caller's fd open.
  s.assign(net::generic::stream_protocol(family, SOCK_STREAM), ::dup(fd));
  beast::flat_buffer buf;
  http::request<http::empty_body> req;
  beast::error_code ec;
  http::read(s, buf, req, ec);
  // The option belongs to the socket, which fd shares with the duplicate, so it is cleared before
  // the error check and does not outlive a failed read either.
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  if (ec) return base::Unexpected(base::Errorf("reading the upgrade request: {}", ec.message()));
  ReadRequestResult out;
  out.Request.Method = std::string(req.method_string());
  out.Request.Target = std::string(req.target());
  for (const auto& f : req) out.Request.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // The read may have taken bytes past the head off the socket; they are handed back here, and
  // AcceptFd passes them on as the connection's first input.
  out.Buffered = beast::buffers_to_string(buf.data());
  return out;
}

}  // namespace internal::wsconn
