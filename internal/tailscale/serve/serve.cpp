/*
 * Names the caller of a request that Tailscale Serve forwards over a Unix socket. Listening first
 * runs prepare, which checks the host and stores the daemon's uid; Accept compares each
 * connection's peer with that uid and leaves the outcome in the connection's context. identify
 * reads that record before it looks at a header, then has the daemon confirm the forwarded address
 * and login, and last asks the admission rule.
 */
#include "internal/tailscale/serve/serve.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/log.h"
#include "internal/server/lifecycle/unixlisten.h"
#include "internal/tailscale/serve/rfc2047.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::tailscale::serve {
namespace {

namespace identity = server::identity;

// An empty err means the peer passed the uid check. A context without this value means Accept
// never handled the connection, which identify reports as an error of its own.
struct peer {
  base::Error err;
};
const base::ContextKey<peer> peerKey("serve.peer");

constexpr mode_t kServeSocketMode = 0600;

base::Error denial(std::string reason) { return base::MakeError<identity::Denial>(std::move(reason)); }

// Header names compare without regard to ASCII case; the casts keep bytes above 127 from reaching
// tolower as negative values.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  }
  return true;
}

// inet_pton takes a bare address and nothing else, so a port, a list or surrounding spaces make it
// fail.
bool isIP(const std::string& s) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

}  // namespace

base::Error listener::prepare(const base::Context& ctx, const base::Logger& logger) {
  auto self = client_->ReadSelf(ctx);
  if (!self) return self.error();
  if (auto err = admission_.CheckHost(*self)) return err;
  // Only a warning, because admission reads the owner again for each request: once tailscaled
  // reports one, requests can pass without listening anew.
  if (self->UserID.empty() && !admission_.AllowIdentified) {
    logger.Warn("tailscaled has not reported this host's owner yet; requests are refused until it does",
                {"state", self->BackendState});
  }
  auto uid = client_->DaemonUID();
  if (!uid) return uid.error();
  daemon_uid_ = *uid;
  return {};
}

base::Result<std::unique_ptr<server::lifecycle::NetListener>> listener::Listen(const base::Context& ctx,
                                                                               const base::Logger& logger) {
  // Must precede opening the socket, as Accept needs the daemon's uid for the first connection.
  if (auto err = prepare(ctx, logger)) return base::Unexpected(err);
  JOV_ASSIGN_OR_RETURN(auto ln, server::lifecycle::ListenUnix(ctx, kServeSocketMode, endpoint_));
  logger.Info(fmt::format("serve socket {} accepts connections from uid {} (owner of {})", endpoint_.Address(),
                          daemon_uid_, client_->SocketPath()));
  return ln;
}

base::Result<std::unique_ptr<server::lifecycle::NetListener>> listener::ListenInherited(
    const base::Context& ctx, const base::Logger& logger, const sdlisten::Socket& socket) {
  if (auto err = prepare(ctx, logger)) return base::Unexpected(err);
  JOV_ASSIGN_OR_RETURN(auto ln,
                       server::lifecycle::ListenUnixInherited(ctx, logger, kServeSocketMode, endpoint_, socket));
  logger.Info(fmt::format("serve socket {} accepts connections from uid {} (owner of {})", endpoint_.Address(),
                          daemon_uid_, client_->SocketPath()));
  return ln;
}

// A wrong peer is recorded rather than turned away here, so the refusal comes out of identify as
// an ordinary error for the request.
base::Context listener::Accept(const base::Context& conn_ctx, const base::Fd& conn) {
  peer p;
  auto creds = unixsocket::PeerCredentials(conn.get());
  if (!creds) {
    p.err = creds.error();
  } else if (uid_t(creds->UID) != daemon_uid_) {
    p.err = base::Errorf("peer uid {} is not tailscaled (uid {})", creds->UID, daemon_uid_);
  }
  return base::WithValue(conn_ctx, peerKey, std::move(p));
}

std::pair<identity::Principal, base::Error> listener::identify(const server::lifecycle::Request& r) const {
  const peer* p = r.Context.Value(peerKey);
  // The peer is settled before any header is read, since the headers mean something only when the
  // daemon sent them.
  if (!p) return {{}, base::New("Serve peer credentials were not recorded")};
  if (p->err) return {{}, p->err};
  // The header's presence is enough to refuse, even next to a valid login and address.
  if (r.HeaderValue(kHeaderFunnel)) return {{}, denial("Funnel requests are not accepted")};
  auto login = r.HeaderValue(kHeaderUserLogin);
  if (!login || login->empty()) {
    return {{}, denial("no Tailscale identity was forwarded; tagged devices have none, and this socket accepts only "
                       "Tailscale Serve")};
  }
  // Collects every occurrence instead of taking one value, so that a repeated header is noticed:
  // two equal addresses are refused as well.
  std::vector<std::string> forwarded;
  for (const auto& [name, value] : r.Header) {
    if (sameName(name, kHeaderForwardedFor)) forwarded.push_back(value);
  }
  if (forwarded.size() != 1 || !isIP(forwarded[0])) {
    return {{}, denial("X-Forwarded-For must be exactly one IP address")};
  }
  // One deadline covers both the who-is lookup and the admission check, and each return after this
  // point cancels it first.
  auto [ctx, cancel] = base::WithTimeout(r.Context, tailscaled::kLookupTimeout);
  auto result = client_->WhoIs(ctx, forwarded[0]);
  if (!result) {
    cancel();
    return {{}, result.error()};
  }
  // A tagged device is refused here even if its login matches, and before the admission rule, so
  // AllowIdentified does not let it in.
  bool tagged = result->Tags && !result->Tags->empty();
  if (tagged || !LoginMatches(*login, result->LoginName)) {
    cancel();
    return {{}, denial("forwarded identity does not match tailscaled")};
  }
  // Built before the decision, so that a caller turned away by Admit is still returned with its
  // name.
  identity::Principal principal = tailscaled::tailnetPrincipal(*result, forwarded[0], "tailnet-serve");
  base::Error admitted = admission_.Admit(ctx, *client_, *result);
  cancel();
  return {std::move(principal), admitted};
}

// Drops the principal when there is an error; callers that want both use identify.
base::Result<identity::Principal> listener::Identify(const server::lifecycle::Request& r) const {
  auto [principal, err] = identify(r);
  if (err) return base::Unexpected(err);
  return principal;
}

}  // namespace internal::tailscale::serve
