/*
 * Puts the server object behind HTTP routes and answers the help and guide pages. A request passes
 * through handler_, which logs it, identifies the peer and hands it to the mux; the mux calls the
 * matching method of Server. NewConfig is the way to build one, since the constructor stores the
 * configuration but neither registers routes nor sets handler_.
 */
#include "base/json/json.h"
#include "internal/server/http/http.h"
#include "internal/server/httptransport/httptransport.h"

namespace internal::server::http {

// Without a configured logger, one with default options is used; either way its lines carry the
// component name.
Server::Server(PassKey, Config c)
    : api_(std::move(c.API)),
      log_((c.Logger ? *c.Logger : base::Logger(base::LoggerOptions{})).With({"component", "server/http"})),
      mux_(std::make_shared<httpserver::Mux>()),
      webSocketOriginPatterns_(std::move(c.WebSocketOriginPatterns)),
      context_(std::move(c.Context)),
      controlOpened_(std::move(c.ControlOpened)),
      controlClosed_(std::move(c.ControlClosed)),
      keepalive_(c.Keepalive),
      guide_(std::move(c.Guide)) {}

std::shared_ptr<Server> NewConfig(Config c) {
  auto s = std::make_shared<Server>(Server::PassKey{}, std::move(c));
  // The routes hold the server weakly: it owns them through its handler.
  std::weak_ptr<const Server> weak = s;
  // Turns a member function into a route. If the server is already gone, the route returns without
  // writing a response.
  auto route = [weak](void (Server::*fn)(httpserver::ResponseWriter&, const httpserver::Request&) const) {
    return [weak, fn](httpserver::ResponseWriter& w, const httpserver::Request& r) {
      if (auto srv = weak.lock()) ((*srv).*fn)(w, r);
    };
  };
  s->mux_->Handle("GET /api/help", route(&Server::handleHelp));
  s->mux_->Handle("GET /api/control", route(&Server::handleControl));
  s->mux_->Handle("GET /api/data", route(&Server::handleData));
  s->mux_->Handle("GET /llms.txt", [weak](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    if (auto srv = weak.lock()) srv->handleGuide("llms.txt", w, r);
  });
  s->mux_->Handle("GET /llms.html", [weak](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    if (auto srv = weak.lock()) srv->handleGuide("llms.html", w, r);
  });
  // The handler captures the mux and not the server: the server owns the handler, so a shared
  // pointer back to it would keep both alive forever.
  std::shared_ptr<httpserver::Mux> mux = s->mux_;
  // Logging is outermost, so it covers the identification as well as the route.
  s->handler_ = httptransport::WithRequestLogging(
      s->log_, httptransport::Identify(s->log_, [mux](httpserver::ResponseWriter& w, const httpserver::Request& r) {
        mux->ServeHTTP(w, r);
      }));
  return s;
}

void Server::ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) const { handler_(w, r); }

// The returned handler holds the server strongly, which keeps the routes' weak pointers valid for
// as long as it is in use. The server must be owned by a shared_ptr, or shared_from_this throws.
httpserver::Handler Server::Handler() const {
  std::shared_ptr<const Server> self = shared_from_this();
  return [self](httpserver::ResponseWriter& w, const httpserver::Request& r) { self->ServeHTTP(w, r); };
}

bool Server::checkOrigin(httpserver::ResponseWriter& w, const httpserver::Request& r) const {
  // The namespace is needed: a bare checkOrigin would find this member first.
  return http::checkOrigin(log_, webSocketOriginPatterns_, w, r);
}

// Headers are set before WriteHeader, which sends them off with the status. A failed write is
// ignored, as the response has already begun.
void Server::writeJSON(httpserver::ResponseWriter& w, int status, const std::string& json) const {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(json);
}

// Also the source of the guide's paths, so the help answer and the guide list the same ones.
sdk::apitypes::HelpDoc Server::DescribeHelp(const base::Context& ctx) const {
  sdk::apitypes::HelpDoc doc;
  doc.HTTP = {std::string(kHelpPath), std::string(kControlPath), std::string(kDataPath), std::string(kLLMSTxtPath),
              std::string(kLLMSHTMLPath)};
  doc.Catalog = api_->DescribeHelp(ctx);
  return doc;
}

void Server::handleHelp(httpserver::ResponseWriter& w, const httpserver::Request& r) const {
  auto body = base::json::Marshal(DescribeHelp(r.Context));
  // The help records always encode; a failure would be a programming error.
  writeJSON(w, 200, body ? *body + "\n" : std::string("{}\n"));
}

void Server::handleGuide(std::string_view page, httpserver::ResponseWriter& w, const httpserver::Request& r) const {
  // llms.html is rendered from the same Markdown, so both fail under the
  // name of the step that failed first.
  std::string what = page == "llms.txt" ? "rendering llms.txt" : "rendering llms.html";
  // Starts as a failure, so a server without a renderer falls into the error branch below and
  // answers 500.
  base::Result<GuidePage> got = base::Unexpected(base::New("the API guide is not available in this build"));
  if (guide_) {
    auto catalog = api_->DescribeHelp(r.Context);
    const auto& history = api_->ControlHistory();
    GuideInput in;
    in.minRevision = history.Range().Min;
    in.revision = history.Range().Max;
    std::shared_ptr<ServerAPI> api = api_;
    // Holds its own reference to the API, so the function does not depend on this call's locals.
    in.ordered = [api](std::string_view m) { return api->OrderedMethod(m); };
    in.paths = DescribeHelp(r.Context).HTTP;
    // Points at a local, so the renderer may use the catalog during the call but must not keep it.
    in.catalog = &catalog;
    got = guide_(page, in);
  }
  if (!got) {
    log_.Error(what, {"method", r.Method}, {"path", r.Path}, {"err", got.error()});
    // The client gets the step and the cause in one message, such as "rendering llms.html: the API
    // guide is not available in this build".
    httptransport::WriteError(w, 500, base::Errorf("{}: {}", what, got.error()));
    return;
  }
  w.Header().Set("Content-Type", got->contentType);
  w.WriteHeader(200);
  (void)w.Write(got->body);
}

}  // namespace internal::server::http
