#include "internal/tailscale/nodelistener.h"

#include "internal/tailscale/node_generation.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/server/identity/identity.h"
#include "internal/tailscale/tailscaled/tailscaled.h"
#include "internal/tcppeer/tcppeer.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::tailscale {
namespace {

namespace apitypes = ::sdk::apitypes;
namespace identity = server::identity;
using namespace std::chrono_literals;

constexpr auto kWhoIsTimeout = 5s;
constexpr auto kCertTimeout = 120s;
constexpr auto kCertSlowNotice = 2s;

struct acceptedPeer {
  whois::Result who;
  base::Error err;
};
const base::ContextKey<acceptedPeer> acceptedPeerKey("tailscale.acceptedPeer");

base::Error denial(std::string reason) { return base::MakeError<identity::Denial>(std::move(reason)); }

}  // namespace

deferredListener::deferredListener() = default;

bool deferredListener::adopt(std::unique_ptr<server::lifecycle::NetListener>& l) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  real_ = std::move(l);
  bound_.Close();
  return true;
}

void deferredListener::fail(base::Error err) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  err_ = std::move(err);
  bound_.Close();
}

base::Result<base::Fd> deferredListener::Accept(const base::Context& ctx) {
  int got = base::WaitAny({ctx, closedCh_, bound_});
  if (got == 0) return base::Unexpected(ctx.Err());
  if (got == 1) return base::Unexpected(unixsocket::ErrClosed);
  server::lifecycle::NetListener* real;
  {
    std::lock_guard lock(mu_);
    if (err_) return base::Unexpected(err_);
    real = real_.get();
  }
  // real stays until the listener is destroyed; Close only closes it.
  return real->Accept(ctx);
}

base::Error deferredListener::Close() {
  server::lifecycle::NetListener* real;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    closedCh_.Close();
    real = real_.get();
  }
  return real ? real->Close() : base::Error();
}

apitypes::ServerListenerAdmission nodeListener::Admission() const {
  return node_->AllowTailnetMembers() ? apitypes::ServerListenerAdmissionTailscaleIdentified
                                      : apitypes::ServerListenerAdmissionTailscaleOwner;
}

base::Result<std::unique_ptr<server::lifecycle::NetListener>> nodeListener::Listen(const base::Context&,
                                                                                   const base::Logger& logger) {
  if (auto err = node_->Start(logger)) return base::Unexpected(err);
  std::shared_ptr<nodeGeneration> g;
  {
    std::lock_guard lock(node_->mu_);
    g = node_->gen_;
    if (!g) return base::Unexpected(base::New("tailscale node is not started"));
    g->httpsState = apitypes::TailscaleHTTPSPending;
    node_->refreshLocked(*g);
    g->tlsBinds.Add();
  }
  auto d = std::make_shared<deferredListener>();
  base::Logger log = logger.With({"logger", "tailscale"});
  base::Go([this, g, d, log] {
    bind(g, d, log);
    g->tlsBinds.Done();
  });
  // The caller owns a listener object of its own; the binding task keeps d.
  struct owned final : server::lifecycle::NetListener {
    explicit owned(std::shared_ptr<deferredListener> d) : d(std::move(d)) {}
    ~owned() override { (void)d->Close(); }
    base::Result<base::Fd> Accept(const base::Context& ctx) override { return d->Accept(ctx); }
    base::Error Close() override { return d->Close(); }
    std::string Addr() const override { return d->Addr(); }
    std::shared_ptr<deferredListener> d;
  };
  return std::make_unique<owned>(d);
}

void nodeListener::bind(std::shared_ptr<nodeGeneration> g, std::shared_ptr<deferredListener> d, base::Logger log) {
  auto tls = g->srv->ListenTLS(g->ctx, "tcp", ":443");
  if (!tls) {
    d->fail(tls.error());
    return;
  }
  std::string name;
  {
    auto [cctx, cancel] = base::WithTimeout(g->ctx, kCertTimeout, *node_->clock);
    base::Timer slow = node_->clock->AfterFunc(kCertSlowNotice, [log] {
      log.Info("requesting tailnet https certificate, which can take a minute the first time");
    });
    auto cert = g->srv->FetchCert(cctx);
    slow.Stop();
    cancel();
    if (cert) {
      name = *cert;
    } else if (!g->ctx.IsDone()) {
      log.Warn("tailnet https certificate request failed, so clients may time out", base::Err(cert.error()));
    }
  }
  std::unique_ptr<server::lifecycle::NetListener> real = std::move(*tls);
  if (!d->adopt(real)) {
    (void)real->Close();
    return;
  }
  if (node_->setHTTPSState(g, apitypes::TailscaleHTTPSAvailable)) {
    if (!name.empty()) {
      log.Info("tailnet https listener ready", {"url", "https://" + name});
    } else {
      log.Info("tailnet https listener ready", {"addr", ":443"});
    }
  }
}

base::Context nodeListener::acceptAddress(const base::Context& conn_ctx, const std::string& remote) {
  acceptedPeer p;
  std::shared_ptr<nodeGeneration> g;
  {
    std::lock_guard lock(node_->mu_);
    g = node_->gen_;
  }
  if (remote.empty()) {
    p.err = base::New("tailscale peer closed the connection before it was accepted");
  } else if (!g) {
    p.err = base::New("tailscale node is not started");
  } else {
    auto [ctx, cancel] = base::WithTimeout(conn_ctx, kWhoIsTimeout, *node_->clock);
    auto who = g->srv->WhoIs(ctx, remote);
    cancel();
    if (who) {
      p.who = std::move(*who);
    } else {
      p.err = base::Errorf("resolving tailscale peer {}: {}", remote, who.error());
    }
  }
  return base::WithValue(conn_ctx, acceptedPeerKey, std::move(p));
}

base::Context nodeListener::Accept(const base::Context& conn_ctx, const base::Fd& conn) {
  std::string remote;
  if (auto ends = tcppeer::Ends(conn.get())) {
    const auto& r = ends->second;
    remote = r.IP.find(':') != std::string::npos ? fmt::format("[{}]:{}", r.IP, r.Port)
                                                 : fmt::format("{}:{}", r.IP, r.Port);
  }
  return acceptAddress(conn_ctx, remote);
}

std::pair<identity::Principal, base::Error> nodeListener::identify(const server::lifecycle::Request& r) const {
  const acceptedPeer* p = r.Context.Value(acceptedPeerKey);
  if (!p) return {{}, base::New("tailscale peer was not recorded")};
  if (p->err) return {{}, p->err};
  bool tagged = p->who.Tags && !p->who.Tags->empty();
  if (!node_->AllowTailnetMembers()) {
    std::string owner;
    {
      std::lock_guard lock(node_->mu_);
      if (node_->gen_) owner = node_->gen_->backendStatus.ownerID;
    }
    if (owner.empty()) return {{}, denial("forbidden")};
    if (tagged) return {{}, denial("forbidden: tagged tailscale nodes are not the node owner identity")};
    if (p->who.UserID != owner) return {{}, denial("forbidden")};
  }
  return {tailscaled::tailnetPrincipal(p->who, r.RemoteAddr, "tailscale"), {}};
}

base::Result<identity::Principal> nodeListener::Identify(const server::lifecycle::Request& r) const {
  auto [p, err] = identify(r);
  if (err) return base::Unexpected(err);
  return p;
}

}  // namespace internal::tailscale
