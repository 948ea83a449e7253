/*
 * Wraps the server's routes in request logging and caller identification, and ends control
 * WebSockets. The logging step puts an empty principal holder in the request context, the identify
 * step inside it fills the holder and passes the principal on to the routes, and the log line is
 * written from the holder once the handler returns. Identification therefore has to run inside
 * logging for the line to name its caller.
 */
#include "internal/server/httptransport/httptransport.h"

#include <chrono>
#include <mutex>

#include "base/json/json.h"
#include "internal/netapi/control/control.h"
#include "internal/wsconn/wsconn.h"

namespace internal::server::httptransport {
namespace {

const base::ContextKey<std::shared_ptr<const Identifier>> identifierCtxKey("httptransport.identifier");

// The principal one request's log line names; only the request's own task
// writes it, but a handler may hand the context to other tasks.
struct requestPrincipal {
  // Guards p, since a task that was handed the context may still record while the log step reads.
  std::mutex mu;
  std::optional<identity::Principal> p;
};
const base::ContextKey<std::shared_ptr<requestPrincipal>> requestPrincipalKey("httptransport.requestPrincipal");

// A text a log field holds itself (a field keeps only a view of plain strings).
struct ownedText {
  std::string text;
  std::string String() const { return text; }
};

}  // namespace

base::Context WithIdentifier(const base::Context& ctx, std::shared_ptr<const Identifier> id) {
  return base::WithValue(ctx, identifierCtxKey, std::move(id));
}

std::shared_ptr<const Identifier> IdentifierFromContext(const base::Context& ctx) {
  const auto* v = ctx.Value(identifierCtxKey);
  // A context without an identifier gives null, which Identify answers with 403.
  return v ? *v : nullptr;
}

void RecordRequestPrincipal(const base::Context& ctx, const identity::Principal& p) {
  const auto* rec = ctx.Value(requestPrincipalKey);
  // Without the logging step around the request there is no holder, and the call does nothing.
  if (!rec || !*rec) return;
  std::lock_guard l((*rec)->mu);
  (*rec)->p = p;
}

void AppendPrincipalLogFields(std::vector<base::Field>& fields, const identity::Principal& p) {
  fields.emplace_back("principal", p.Display);
  fields.emplace_back("kind", ownedText{identity::KindOf(p.Identity)});
  fields.emplace_back("listener", p.Transport);
  if (!p.RemoteAddr.empty()) fields.emplace_back("remote", p.RemoteAddr);
  // A variant holds one alternative, so at most one identity field is added; a Windows peer or an
  // anonymous caller gets none.
  if (const auto* peer = std::get_if<identity::Peer>(&p.Identity)) {
    fields.emplace_back("uid", peer->UID);
  } else if (const auto* dev = std::get_if<identity::PairedDevice>(&p.Identity)) {
    fields.emplace_back("paired_device", dev->PublicKey);
  } else if (const auto* ts = std::get_if<identity::Tailscale>(&p.Identity)) {
    fields.emplace_back("node", ts->Node);
  }
  if (!p.Path.empty()) {
    ownedText j;
    for (const auto& h : p.Path) {
      // Hops are joined in order with slashes: "tailscale" and "login-server" become
      // "tailscale/login-server".
      if (!j.text.empty()) j.text += "/";
      j.text += h;
    }
    fields.emplace_back("path", j);
  }
}

void WriteErrorResponse(httpserver::ResponseWriter& w, int status, const sdk::apitypes::ErrorResponse& body) {
  // The header must be set before WriteHeader sends the head.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  auto text = base::json::Marshal(body);
  // The status is already out by now, so a body that can't be marshalled leaves an empty answer,
  // and a failed write is ignored.
  if (text) (void)w.Write(*text + "\n");
}

void WriteError(httpserver::ResponseWriter& w, int status, const base::Error& err) {
  sdk::apitypes::ErrorResponse body;
  body.Error = err.message();
  WriteErrorResponse(w, status, body);
}

httpserver::Handler Identify(base::Logger logger, httpserver::Handler next) {
  return [logger = std::move(logger), next = std::move(next)](httpserver::ResponseWriter& w,
                                                             const httpserver::Request& r) {
    auto id = IdentifierFromContext(r.Context);
    if (!id) {
      WriteError(w, 403, ErrNotClassified);
      return;
    }
    auto [p, err] = id->Identify(r);
    // This comes before the error test so that the log line of a refused request can still name
    // the caller.
    if (p.HasIdentity()) RecordRequestPrincipal(r.Context, p);
    if (err) {
      // A denial's reason goes to the caller. Other errors may hold internal detail, so their text
      // goes to the log and the caller gets the general answer.
      if (const auto* d = base::As<identity::Denial>(err)) {
        WriteError(w, 403, base::New(d->Reason));
      } else {
        logger.Warn("could not identify connection; its requests will be refused", {"transport", id->Transport()},
                    {"remote_addr", r.RemoteAddr}, base::Err(err));
        WriteError(w, 403, ErrNotClassified);
      }
      return;
    }
    // The request is const, so a copy carries the context with the principal; next runs only on
    // this path.
    httpserver::Request inner = r;
    inner.Context = identity::WithPrincipal(r.Context, std::move(p));
    next(w, inner);
  };
}

httpserver::Handler WithRequestLogging(base::Logger logger, httpserver::Handler next) {
  return [logger = std::move(logger), next = std::move(next)](httpserver::ResponseWriter& w,
                                                             const httpserver::Request& r) {
    auto start = std::chrono::steady_clock::now();
    auto rec = std::make_shared<requestPrincipal>();
    httpserver::Request inner = r;
    inner.Context = base::WithValue(r.Context, requestPrincipalKey, rec);
    // The wrapper lets the status be read after the handler returns. A handler that writes only a
    // body, or nothing, counts as 200.
    StatusWriter sw(w);
    next(sw, inner);
    auto took = std::chrono::steady_clock::now() - start;
    // The principal is copied out under the lock, because the log fields keep views into it and it
    // must stay unchanged until the line is logged.
    std::optional<identity::Principal> p;
    {
      std::lock_guard l(rec->mu);
      p = rec->p;
    }
    int status = sw.Status();
    std::vector<base::Field> f;
    f.reserve(12);
    f.emplace_back("method", r.Method);
    f.emplace_back("path", r.Path);
    f.emplace_back("status", status);
    f.emplace_back("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    if (p && p->HasIdentity()) AppendPrincipalLogFields(f, *p);
    // Log is given a fixed list of twelve fields, so unused places are filled with empty ones. At
    // most ten are in use: four for the request, three for every principal, then remote, one
    // identity field and path. A new field must keep within twelve or raise the number here, in
    // reserve and in the list.
    f.resize(12);
    base::Level level = status >= 500 ? base::Level::kError : status >= 400 ? base::Level::kWarn : base::Level::kInfo;
    logger.Log(level, "request complete",
               {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]});
  };
}

bool CloseWebSocket(const base::Logger& logger, wsconn::Conn& conn, const base::Error& err) {
  if (!err) {
    (void)conn.Close(1000, "");
    return false;
  }
  // An error that knows its own close status is tested first, and the peer is told that status and
  // reason.
  if (const auto* ce = base::As<netapi::control::CloseStatusError>(err)) {
    logger.Warn("closing websocket", base::Err(err));
    (void)conn.Close(ce->WebSocketCloseStatus(), ce->WebSocketCloseReason());
    return false;
  }
  if (const auto* peer = base::As<wsconn::CloseError>(err)) {
    // The peer has sent its close frame, so none is sent from here. The listed codes end quietly;
    // others, such as 1011, are logged.
    switch (peer->Status) {
      case 1000:
      case 1001:
      case 1002:
      case 1003:
      case 1007:
      case 1008:
      case 1009:
        break;
      default:
        logger.Warn("websocket control ended", {"status", peer->Status}, base::Err(err));
    }
    return false;
  }
  // Only an error without a close status gets here. Cancellation is found through wrapping too, so
  // a wrapped ErrCanceled gives false and a dropped connection gives true.
  return !base::Is(err, base::ErrCanceled);
}

}  // namespace internal::server::httptransport
