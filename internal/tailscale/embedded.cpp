/*
 * Provides a nodeServer whose tailnet operations fail as unsupported, and rewords two tailnet
 * errors for a custom control server. In the class, the operations take their error from Start,
 * while Close succeeds. customControlError swaps a recognised condition for a controlServerError
 * that carries new text but keeps the condition as its cause, so callers can go on testing for it.
 */
#include <fmt/format.h>

#include "base/fs/files.h"
#include "internal/tailscale/embedded.h"
#include "internal/version/version.h"

namespace internal::tailscale {
namespace {

// Debian packages no embedded node library: every operation that needs the
// running node answers "unsupported operation", and the lifecycle installs
// no Tailscale controller.
class embeddedNodeServer final : public nodeServer {
 public:
  explicit embeddedNodeServer(nodeServerConfig config) : config_(std::move(config)) {}

  // Nothing is ever started, so there is nothing to release and cleanup reports no error.
  base::Error Close() override { return {}; }
  base::Result<std::string> FetchCert(const base::Context&) override { return base::Unexpected(Start()); }
  base::Result<std::unique_ptr<server::lifecycle::NetListener>> ListenTLS(const base::Context&,
                                                                          std::string_view network,
                                                                          std::string_view address) override {
    // Checked first, so a call with "udp" gets the specific message instead of the general
    // unsupported error.
    if (network != "tcp") {
      return base::Unexpected(base::Errorf("ListenTLS({}, {}): only tcp is supported", base::Quote(network),
                                           base::Quote(address)));
    }
    return base::Unexpected(Start());
  }
  base::Error Logout(const base::Context&) override { return Start(); }
  base::Error SetHostname(const base::Context&, std::string_view) override { return Start(); }
  // The one place that picks the error: the other operations return Start(), so a change here
  // changes them all, Logout included.
  base::Error Start() override { return base::ErrUnsupported; }
  base::Error StartLoginInteractive(const base::Context&) override { return Start(); }
  // Returns at once and never calls the callback, so a caller gets no status report.
  base::Error WatchStatus(const base::Context&, const std::function<void(const nodeServerStatus&)>&) override {
    return Start();
  }
  base::Result<whois::Result> WhoIs(const base::Context&, std::string_view) override {
    return base::Unexpected(Start());
  }

 private:
  nodeServerConfig config_;
};

// Separates what is shown from what is matched: message() gives only the new text, while causes()
// exposes the sentinel to base::Is.
class controlServerError final : public base::ErrorNode {
 public:
  controlServerError(base::Error sentinel, std::string message)
      : sentinel_(std::move(sentinel)), message_(std::move(message)) {}
  std::string message() const override { return message_; }
  // A one-element view of the member, valid only as long as this node lives.
  std::span<const base::Error> causes() const override { return {&sentinel_, 1}; }

 private:
  base::Error sentinel_;
  std::string message_;
};

}  // namespace

std::string nodeAppName() { return "jov-server-linux/" + version::Current().Number(); }

std::unique_ptr<nodeServer> newEmbeddedNodeServer(nodeServerConfig config) {
  return std::make_unique<embeddedNodeServer>(std::move(config));
}

base::Error customControlError(base::Error err, std::string_view controlURL) {
  // Without a custom URL the sentinels' own wording, which points to the hosted admin page, is the
  // right one.
  if (controlURL.empty() || !err) return err;
  if (base::Is(err, errMagicDNSOff)) {
    // Built from the sentinel, not from err, so any context wrapped around the condition is
    // dropped from the result.
    return base::MakeError<controlServerError>(
        errMagicDNSOff,
        fmt::format("MagicDNS is off on the control server at {}. Turn it on there, then turn Tailscale on again.",
                    controlURL));
  }
  if (base::Is(err, errHTTPSCertificatesOff)) {
    return base::MakeError<controlServerError>(
        errHTTPSCertificatesOff,
        fmt::format("The control server at {} doesn't issue HTTPS certificates, which Jov needs to serve over the "
                    "tailnet. On Headscale, turn on dns.certificates with a dns.challenge.provider, then turn "
                    "Tailscale on again.",
                    controlURL));
  }
  // Any other error passes through unchanged, even with a custom server.
  return err;
}

}  // namespace internal::tailscale
