// The HTTP side of the server that every listener serves: one handler
// (request log, identify step, five GET routes), the browser origin check
// in front of both WebSocket routes, the control and data routes, the help
// document and the status of a failed method call.
//
//   auto srv = http::NewConfig({.API = api, .Logger = log, .Context = runCtx});
//   httpserver::Server hs({.Handler = [srv](auto& w, auto& r) { srv->ServeHTTP(w, r); }, ...});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "internal/httpserver/httpserver.h"
#include "internal/keepalive/keepalive.h"
#include "internal/netapi/control/control.h"
#include "internal/server/http/api.h"

namespace internal::server {
class StreamConnection;
}
namespace internal::server::lifecycle {
class Listener;
}
namespace internal::server::httptransport {
class Identifier;
}
namespace internal::wsconn {
struct UpgradeRequest;
}

namespace internal::server::http {

// The control route's view of a client stream's connection.
std::shared_ptr<ControlStream> ControlStreamOf(StreamConnection c);
// A listener of the server lifecycle as the identify step asks it.
std::shared_ptr<const httptransport::Identifier> IdentifierOf(std::shared_ptr<const lifecycle::Listener> l);
// The WebSocket upgrade a route's request asks for, as both routes accept it.
wsconn::UpgradeRequest upgradeRequestOf(const httpserver::Request& r);

inline constexpr std::string_view kHelpPath = "/api/help";
inline constexpr std::string_view kControlPath = "/api/control";
inline constexpr std::string_view kDataPath = "/api/data";
inline constexpr std::string_view kLLMSTxtPath = "/llms.txt";
inline constexpr std::string_view kLLMSHTMLPath = "/llms.html";

// The guide pages: the body and its content type, or why it failed. The
// guide text is built elsewhere; until it is set the pages answer 500.
struct GuidePage {
  std::string body;
  std::string contentType;
};
struct GuideInput {
  compat::Revision minRevision;
  compat::Revision revision;
  std::function<bool(std::string_view)> ordered;
  sdk::apitypes::HelpHTTP paths;
  const sdk::apitypes::HelpCatalog* catalog = nullptr;
};
// "llms.txt" or "llms.html" for input.
using GuideRenderer = std::function<base::Result<GuidePage>(std::string_view page, const GuideInput& input)>;

struct Config {
  std::shared_ptr<ServerAPI> API;
  std::vector<std::string> WebSocketOriginPatterns;
  // Absent: a logger to standard error.
  std::optional<base::Logger> Logger;
  // The parent of every control connection's context; absent: never ends.
  base::Context Context;
  std::function<base::Context(const base::Context&)> ControlOpened;
  std::function<void(const base::Context&)> ControlClosed;
  keepalive::Schedule Keepalive;
  GuideRenderer Guide;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct PassKey {
   private:
    PassKey() = default;
    friend std::shared_ptr<Server> NewConfig(Config);
  };
  Server(PassKey, Config c);

  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) const;
  httpserver::Handler Handler() const;

  // Whether a request may go on to a WebSocket route; on refusal it has
  // been answered.
  bool checkOrigin(httpserver::ResponseWriter& w, const httpserver::Request& r) const;
  void writeJSON(httpserver::ResponseWriter& w, int status, const std::string& json) const;

  const base::Logger& log() const { return log_; }
  const std::shared_ptr<ServerAPI>& api() const { return api_; }
  // The help document: the catalogue and the five paths.
  sdk::apitypes::HelpDoc DescribeHelp(const base::Context& ctx) const;

  // The control observer of a connection: its status for each request.
  netapi::control::Observer controlObserver(const base::Context& ctx, const base::Logger& connLog) const;

 private:
  friend std::shared_ptr<Server> NewConfig(Config);
  void handleHelp(httpserver::ResponseWriter& w, const httpserver::Request& r) const;
  void handleControl(httpserver::ResponseWriter& w, const httpserver::Request& r) const;
  void handleData(httpserver::ResponseWriter& w, const httpserver::Request& r) const;
  void handleGuide(std::string_view page, httpserver::ResponseWriter& w, const httpserver::Request& r) const;

  std::shared_ptr<ServerAPI> api_;
  httpserver::Handler handler_;
  base::Logger log_;
  std::shared_ptr<httpserver::Mux> mux_;
  std::vector<std::string> webSocketOriginPatterns_;
  base::Context context_;
  std::function<base::Context(const base::Context&)> controlOpened_;
  std::function<void(const base::Context&)> controlClosed_;
  keepalive::Schedule keepalive_;
  GuideRenderer guide_;
};

// A ready server; it cannot fail.
std::shared_ptr<Server> NewConfig(Config c);

// The origin check with the logger and patterns given.
bool checkOrigin(const base::Logger& logger, const std::vector<std::string>& patterns, httpserver::ResponseWriter& w,
                 const httpserver::Request& r);

// The HTTP-like status of a failed method call, for the control
// connection's error responses.
int statusForError(const base::Error& err);

// ---------------------------------------------------------------- revision translation

// A method the connection's revision cannot call.
class revisionTooLowError final : public base::ErrorNode {
 public:
  revisionTooLowError(std::string method, compat::Revision since, compat::Revision revision, compat::Range supported)
      : method_(std::move(method)), since_(since), revision_(revision), supported_(supported) {}
  std::string message() const override;
  std::string_view code() const override { return "revision_too_low"; }

 private:
  std::string method_;
  compat::Revision since_, revision_;
  compat::Range supported_;
};

// The revision from which target.resolve can call a block method of the
// block it resolved (its request's then).
inline constexpr compat::Revision kResolveThenRevision{35};
// target.resolve served by api, and when its request has then, the block
// method then names, called through api as a block.method request is.
base::Result<netapi::Output> serveResolveThen(const base::Context& ctx, const netapi::Handler& api,
                                              const netapi::Request& req);

// Per request: upgrades an older client's arguments to the newest shapes
// and downgrades the result back. A client at the newest revision passes
// through untouched.
class revisionHandler final : public netapi::Handler {
 public:
  revisionHandler(const ServerAPI& api, const compat::Registry& history, compat::Revision revision,
                  std::shared_ptr<const netapi::Handler> next)
      : api_(api), history_(history), revision_(revision), next_(std::move(next)) {}
  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const netapi::Request& req) const override;

 private:
  const ServerAPI& api_;
  const compat::Registry& history_;
  compat::Revision revision_;
  std::shared_ptr<const netapi::Handler> next_;
};

// ---------------------------------------------------------------- data route internals, for tests

// A refused data handshake.
class dataRejectError final : public base::ErrorNode {
 public:
  dataRejectError(dataproto::RejectReason reason, base::Error cause) : reason_(reason), cause_{std::move(cause)} {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(cause_, 1); }
  dataproto::RejectReason reason() const { return reason_; }

 private:
  dataproto::RejectReason reason_;
  base::Error cause_[1];
};

inline constexpr base::Sentinel ErrDataHandshakeTimedOut{"data handshake timed out"};
inline constexpr std::chrono::seconds kDataHandshakeTimeout{5};
inline constexpr std::chrono::seconds kDataResumeWelcomeTimeout{5};
inline constexpr size_t kDataMessageBytes = 65536;

// The close of a data WebSocket by the reject reason.
int rejectCloseStatus(dataproto::RejectReason reason);
// The close code of a data stream's ending error, and its close.
dataproto::CloseCode dataCloseCode(const base::Error& err);
struct dataClose {
  int status;
  std::string reason;
};
dataClose dataCloseFor(const base::Error& err);
// Whether a data connection's ending is logged as unexpected.
bool dataShouldLog(const base::Error& err);

// The payload members a control request log line names.
struct controlIDs {
  std::string sessionID, windowID, blockID;
};
controlIDs controlPayloadIDs(std::string_view payload);
std::optional<std::string> controlBlockEventType(std::string_view payload);

}  // namespace internal::server::http
