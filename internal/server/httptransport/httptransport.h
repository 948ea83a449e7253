// What every HTTP endpoint of the server shares, whatever listener the
// connection came through: how a listener classifies its callers, the
// identify step that refuses unclassified callers with 403, the request log
// with the caller's fields, a response writer that remembers its status,
// the JSON error body, and the close of a control WebSocket by the error
// that ended it.
//
//   handler = WithRequestLogging(log, Identify(log, routes));
//   ctx = WithIdentifier(ctx, listener);  // per accepted connection
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "internal/httpserver/httpserver.h"
#include "internal/server/identity/identity.h"
#include "sdk/apitypes/control.h"

namespace internal::wsconn {
class Conn;
}

namespace internal::server::httptransport {

// The answer whenever no listener classified the connection.
inline constexpr base::Sentinel ErrNotClassified{"connection was not classified by its listener"};

// How a listener tells who sent a request.
class Identifier {
 public:
  virtual ~Identifier() = default;
  // The caller, or an error: a Denial refuses a known caller with a reason
  // it may read, anything else means the connection was not classified. A
  // principal may come with an error; it is still logged.
  virtual std::pair<identity::Principal, base::Error> Identify(const httpserver::Request& r) const = 0;
  virtual identity::Transport Transport() const = 0;
};

base::Context WithIdentifier(const base::Context& ctx, std::shared_ptr<const Identifier> id);
std::shared_ptr<const Identifier> IdentifierFromContext(const base::Context& ctx);

// The identify step: 403 for every caller that is not identified.
httpserver::Handler Identify(base::Logger logger, httpserver::Handler next);
// The request log: one "request complete" line per request, at error level
// for 500 and above, warn for 400 to 499, info otherwise.
httpserver::Handler WithRequestLogging(base::Logger logger, httpserver::Handler next);
// Stores the principal for the request log of ctx's request.
void RecordRequestPrincipal(const base::Context& ctx, const identity::Principal& p);

// The principal's log fields: principal, kind, listener, remote (when
// set), one identity field, path (when there are hops). The fields refer
// to p, which must outlive them.
void AppendPrincipalLogFields(std::vector<base::Field>& fields, const identity::Principal& p);

// A response writer that remembers the status it sent.
class StatusWriter final : public httpserver::ResponseWriter {
 public:
  explicit StatusWriter(httpserver::ResponseWriter& w) : w_(w) {}
  int Status() const { return status_; }
  // Records a status without writing (after a WebSocket upgrade).
  void SetStatus(int code) { status_ = code; }
  httpserver::ResponseWriter& Unwrap() { return w_; }

  httpserver::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    status_ = code;
    w_.WriteHeader(code);
  }
  base::Error Write(std::string_view data) override { return w_.Write(data); }
  base::Error Flush() override { return w_.Flush(); }
  base::Result<httpserver::Hijacked> Hijack() override { return w_.Hijack(); }

 private:
  httpserver::ResponseWriter& w_;
  int status_ = 200;
};

// The error's text as the body's error member.
void WriteError(httpserver::ResponseWriter& w, int status, const base::Error& err);
void WriteErrorResponse(httpserver::ResponseWriter& w, int status, const sdk::apitypes::ErrorResponse& body);

// Closes a control WebSocket by the error that ended it; true when the
// connection ended unexpectedly (dropped, not cancelled, no close frame).
bool CloseWebSocket(const base::Logger& logger, wsconn::Conn& conn, const base::Error& err);

}  // namespace internal::server::httptransport
