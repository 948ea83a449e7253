/*
 * Lets the HTTP side ask a lifecycle listener who sent a request, by copying the request's fields
 * into the listener's own request type and its answer into a principal and error pair.
 */
#include "internal/server/http/http.h"
#include "internal/server/httptransport/httptransport.h"
#include "internal/server/lifecycle/config.h"

namespace internal::server::http {
namespace {

class listenerIdentifier final : public httptransport::Identifier {
 public:
  explicit listenerIdentifier(std::shared_ptr<const lifecycle::Listener> l) : l_(std::move(l)) {}
  std::pair<identity::Principal, base::Error> Identify(const httpserver::Request& r) const override {
    lifecycle::Request req;
    req.Context = r.Context;
    req.RemoteAddr = r.RemoteAddr;
    req.Method = r.Method;
    req.Target = r.Target;
    req.Host = r.Host;
    req.Header = r.Header.Fields;
    auto p = l_->Identify(req);
    // On failure the principal is only a default value, so the error has to be looked at first.
    if (!p) return {identity::Principal{}, p.error()};
    return {std::move(*p), {}};
  }
  identity::Transport Transport() const override { return std::string(l_->Transport().String()); }

 private:
  // Shared ownership keeps the listener alive as long as the identifier.
  std::shared_ptr<const lifecycle::Listener> l_;
};

}  // namespace

std::shared_ptr<const httptransport::Identifier> IdentifierOf(std::shared_ptr<const lifecycle::Listener> l) {
  return std::make_shared<listenerIdentifier>(std::move(l));
}

}  // namespace internal::server::http
