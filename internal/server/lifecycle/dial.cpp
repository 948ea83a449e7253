/*
 * Finds and opens a control connection to a running server, and tests whether an endpoint accepts
 * connections at all. dialServer sends ssh endpoints to their own route, dials a single candidate
 * directly, and lets a prober choose when discoveryCandidates gives several. endpointReachable
 * goes beneath the control protocol: it only connects a socket, so a listener that is no Jov
 * server counts as reachable too.
 */
#include "internal/server/lifecycle/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "internal/server/lifecycle/status.h"
#include "base/net/url.h"

namespace internal::server::lifecycle {

// A Connection without a control client has nothing to close, which counts as success.
base::Error Connection::Close() {
  if (!Control) return {};
  return Control->Close(1000, "");
}

base::Error Connection::Leave() {
  if (!Control) return {};
  return Control->Leave(1000, "");
}

base::Result<std::vector<Candidate>> Candidates(std::string_view text) {
  JOV_ASSIGN_OR_RETURN(Endpoint ep, ParseEndpoint(text));
  return discoveryCandidates(text, ep);
}

// The endpoint as parsed comes first. The flag on each further candidate says whether it starts
// together with the one before it or in a later group. Endpoints that are not HTTP have just the
// one candidate.
std::vector<Candidate> discoveryCandidates(std::string_view text, const Endpoint& endpoint) {
  std::vector<Candidate> out;
  out.emplace_back(endpoint, false);
  if (endpoint.kind() != endpointKind::kHTTP) return out;
  auto u = base::ParseURL(endpoint.BaseURL());
  if (!u) return out;
  if (text.find("://") == std::string_view::npos) {
    if (u->Port().empty()) {
      out.emplace_back(endpoint.withSchemePort("https", kDefaultServerPort), true);
      out.emplace_back(endpoint.withSchemePort("http", kDefaultServerPort), false);
    } else {
      out.emplace_back(endpoint.withSchemePort("http", u->Port()), false);
    }
    return out;
  }
  if (!u->Port().empty() || (!u->path.empty() && u->path != "/")) return out;
  auto hp = endpoint.BaseURL().substr(0, endpoint.BaseURL().find("://"));
  out.emplace_back(endpoint.withSchemePort(hp, kDefaultServerPort), true);
  return out;
}

base::Result<std::shared_ptr<sdk::apiclient::ControlClient>> dial(
    const base::Context& ctx, const std::vector<sdk::apiclient::ControlOption>& options, const Endpoint& endpoint) {
  JOV_ASSIGN_OR_RETURN(auto cfg, endpoint.Config());
  JOV_ASSIGN_OR_RETURN(auto client, sdk::apiclient::NewConfig(std::move(cfg)));
  return client.Control(ctx, options);
}

base::Error noAnswerError(base::Error err, const Endpoint& endpoint) {
  return base::Errorf("Jov server at {} did not answer: {}", endpoint.String(), err);
}

base::Result<Connection> dialServer(const base::Context& ctx, std::string_view text,
                                    const std::vector<sdk::apiclient::ControlOption>& options,
                                    const Endpoint& endpoint) {
  if (endpoint.IsSSH()) return dialSSHServer(ctx, false, options, endpoint);
  std::vector<Candidate> cands = discoveryCandidates(text, endpoint);
  // The direct dial names the endpoint in its error and runs under the caller's context alone,
  // without the discovery limit.
  if (cands.size() == 1) {
    auto control = dial(ctx, options, endpoint);
    if (!control) {
      return base::Unexpected(
          gatewayError(base::Errorf("connecting to Jov server {}: {}", endpoint.String(), control.error()), endpoint));
    }
    return Connection{endpoint, std::move(*control), false};
  }
  // A deadline set by the caller replaces the discovery limit, even when it is longer.
  base::Cancelable limited = ctx.Deadline() ? base::WithCancel(ctx) : base::WithTimeout(ctx, kDiscoveryTimeout);
  std::vector<probe::CandidatePtr> ptrs;
  for (auto& c : cands) ptrs.push_back(std::make_shared<Candidate>(std::move(c)));
  probe::Prober prober;
  prober.Delay = discoveryDelay;
  prober.ControlOptions = options;
  // Every candidate is dialled and only one connection is kept.
  prober.ControlOptions.push_back(sdk::apiclient::WithoutEarlyCalls());
  auto won = prober.First(limited.ctx, ptrs);
  limited.cancel();
  if (!won) return base::Unexpected(base::Errorf("connecting to Jov server: {}", won.error()));
  // The cast holds because ptrs was filled with Candidate objects only. The winner's endpoint is
  // returned, which may differ in scheme or port from the one passed in.
  const auto* winner = static_cast<const Candidate*>(won->Candidate.get());
  return Connection{winner->Endpoint, std::move(won->Control), false};
}

namespace {

// A TCP connect to host:port that gives up at deadline.
bool tcpReachable(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host becomes a null node, which getaddrinfo resolves to the loopback address.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // Addresses are tried in turn and share one deadline, so a silent first address uses up the time
  // of those after it.
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    base::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
      break;
    }
    // A non-blocking connect reports EINPROGRESS while the handshake runs; any other error rules
    // this address out at once.
    if (errno != EINPROGRESS) continue;
    for (;;) {
      // Recomputed on each pass, so that a signal interrupting poll does not extend the wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd.get(), POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      // poll also wakes when the connection is refused. SO_ERROR tells the two apart: 0 means
      // connected.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ok = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
      break;
    }
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace

bool endpointReachable(const base::Context& ctx, std::chrono::nanoseconds timeout, const Endpoint& endpoint) {
  // WithoutCancel drops the caller's cancellation, leaving timeout as the limit of this context.
  base::Cancelable own = base::WithTimeout(base::WithoutCancel(ctx), timeout);
  bool ok = false;
  if (endpoint.IsNamedPipe()) {
    ok = pipeEndpointReachable(own.ctx, endpoint);
  } else if (endpoint.Network() == "unix") {
    // The kinds that listen on a Unix socket dial it directly, even those
    // (tailnet-serve, login-server) whose Dial serves clients otherwise.
    ok = dialUnix(endpoint.Address()).has_value();
  } else if (endpoint.Network() == "tcp") {
    auto [host, port] = endpoint.HostPort();
    ok = tcpReachable(host, port, std::chrono::steady_clock::now() + timeout);
  }
  own.cancel();
  return ok;
}

bool pipeEndpointReachable(const base::Context&, const Endpoint&) { return false; }


}  // namespace internal::server::lifecycle
