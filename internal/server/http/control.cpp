/*
 * Turns an HTTP request into a WebSocket control connection and wires it to the server's client
 * stream. The handler checks the origin, takes over the socket, finds the principal, and then
 * hands a set of hooks to the serving loop and returns. The hello hook connects the stream and
 * stores it in a holder that the other hooks share; until then they find it empty. When serving
 * ends, one callback suspends or closes the stream, reports the end and releases the socket. An
 * observer gives each request a status and a log line.
 */
#include <chrono>
#include <mutex>

#include "base/sync/clock.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/server/http/http.h"
#include "internal/server/httptransport/httptransport.h"
#include "internal/wsconn/wsconn.h"

namespace internal::server::http {

wsconn::UpgradeRequest upgradeRequestOf(const httpserver::Request& r) {
  wsconn::UpgradeRequest u;
  u.Method = r.Method;
  u.Target = r.Target;
  u.Headers = r.Header.Fields;
  return u;
}

namespace {

namespace control = ::internal::netapi::control;

// The stream connection of one control connection, written once by the
// hello hook before any request or event is served.
struct streamHolder {
  std::mutex mu;
  std::shared_ptr<ControlStream> stream;
  // Returns a copy taken under the lock, so the caller keeps the stream alive while using it
  // without the lock. It is null until the hello hook has stored a stream.
  std::shared_ptr<ControlStream> get() {
    std::lock_guard l(mu);
    return stream;
  }
};

// Each request runs through the revision handler of the connection's
// revision, over the stream's own methods.
class connectionAPI final : public netapi::Handler {
 public:
  connectionAPI(std::shared_ptr<ServerAPI> api, std::shared_ptr<streamHolder> holder)
      : api_(std::move(api)), holder_(std::move(holder)) {}
  // The stream is looked up on each call because this object is made before the hello, when
  // neither the stream nor its revision is known.
  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const netapi::Request& req) const override {
    auto s = holder_->get();
    if (!s) return base::Unexpected(base::New("control request before the hello"));
    revisionHandler h(*api_, api_->ControlHistory(), s->Revision(), s->APIHandler());
    // From kResolveThenRevision on, this one method takes its own path, which still receives the
    // revision handler. Older revisions go through the handler like other methods.
    if (req.Method == "target.resolve" && s->Revision() >= kResolveThenRevision) return serveResolveThen(ctx, h, req);
    return h.ServeAPI(ctx, req);
  }

 private:
  std::shared_ptr<ServerAPI> api_;
  std::shared_ptr<streamHolder> holder_;
};

std::string rangeText(compat::Range r) { return r.Min.String() + ".." + r.Max.String(); }

void logControlDrop(const base::Logger& log, const base::Error& err, bool kept) {
  // An idle hangup is only worth a debug line when the client is not kept for a reconnect. If it
  // is kept, the same hangup is logged as a warning.
  if (!kept && control::IsIdleHangup(err)) {
    log.Debug("control client hung up without a close frame", base::Err(err));
    return;
  }
  log.Warn("websocket control ended unexpectedly", base::Err(err));
}

// Decodes a raw JSON member by wrapping it in a small object for the scanner: the member "abc",
// quotes included, becomes {"v":"abc"} and yields abc. Members that do not start with a quote,
// such as 12 or null, give nothing.
std::optional<std::string> jsonStringValue(std::string_view member) {
  if (member.empty() || member.front() != '"') return std::nullopt;
  std::string text = "{\"v\":" + std::string(member) + "}";
  return jsonscan::TopLevelString(text, "v");
}

}  // namespace

controlIDs controlPayloadIDs(std::string_view payload) {
  controlIDs ids;
  jsonscan::TopLevelField f[] = {{.Name = "session_id"}, {.Name = "window_id"}, {.Name = "block_id"}};
  if (!jsonscan::TopLevelFields(payload, f)) return ids;
  // The order must match the names in f, since the loop pairs the two arrays by index. An ID that
  // is absent or not a string stays empty, and a payload that fails the scan leaves all three
  // empty.
  std::string* out[] = {&ids.sessionID, &ids.windowID, &ids.blockID};
  for (int i = 0; i < 3; ++i) {
    if (!f[i].Found) continue;
    if (auto v = jsonStringValue(f[i].Value)) *out[i] = std::move(*v);
  }
  return ids;
}

// Reads the type nested inside the event member, so {"event":{"type":"key"}} gives key. A missing
// level or a type that is not a string gives nothing.
std::optional<std::string> controlBlockEventType(std::string_view payload) {
  auto ev = jsonscan::TopLevelValue(payload, "event");
  if (!ev) return std::nullopt;
  auto t = jsonscan::TopLevelValue(*ev, "type");
  if (!t) return std::nullopt;
  return jsonStringValue(*t);
}

control::Observer Server::controlObserver(const base::Context& ctx, const base::Logger& connLog) const {
  std::shared_ptr<ServerAPI> api = api_;
  return [api, ctx, connLog](const control::RequestInfo& req, const base::Error& err,
                             std::chrono::nanoseconds took) -> int {
    bool ordered = api->OrderedMethod(req.Method);
    // Successful ordered methods log at debug and the others at info.
    base::Level okLevel = ordered ? base::Level::kDebug : base::Level::kInfo;
    int status = 200;
    if (err) {
      status = statusForError(err);
      // Both conditions are needed: the request was canceled and the connection's own context has
      // ended. Such a request is logged at the success level, whatever its status. A cancellation
      // while the connection lives on falls through to the normal logging.
      if (ctx.Err() && base::Is(err, base::ErrCanceled)) {
        auto ids = controlPayloadIDs(req.Payload);
        std::vector<base::Field> f{{"request_id", req.ID}, {"netapi_method", req.Method}};
        if (!ids.sessionID.empty()) f.emplace_back("session_id", ids.sessionID);
        if (!ids.windowID.empty()) f.emplace_back("window_id", ids.windowID);
        if (!ids.blockID.empty()) f.emplace_back("block_id", ids.blockID);
        f.emplace_back("duration", took);
        // The call below indexes twelve fields, so the vector is padded to that length; at most
        // six are filled here, and at most eight in the completion line.
        f.resize(12);
        connLog.Log(okLevel, "control request canceled",
                    {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]});
        return status;
      }
      if (status >= 500) {
        connLog.Error("control invoke failed", {"request_id", req.ID}, {"netapi_method", req.Method}, base::Err(err));
      }
    } else if (!connLog.Enabled(okLevel)) {
      return status;
    }
    // A 404 logs as a warning and a 500 as an error. The 500 has then produced two lines, since
    // the one above carries the error text and this one the IDs and duration.
    base::Level level = status >= 500 ? base::Level::kError : status >= 400 ? base::Level::kWarn : okLevel;
    auto ids = controlPayloadIDs(req.Payload);
    std::optional<std::string> evType;
    if (req.Method == "block.event") evType = controlBlockEventType(req.Payload);
    std::vector<base::Field> f{{"request_id", req.ID}, {"netapi_method", req.Method}};
    if (!ids.sessionID.empty()) f.emplace_back("session_id", ids.sessionID);
    if (!ids.windowID.empty()) f.emplace_back("window_id", ids.windowID);
    if (!ids.blockID.empty()) f.emplace_back("block_id", ids.blockID);
    if (evType) f.emplace_back("block_event_type", *evType);
    f.emplace_back("rpc_status", status);
    f.emplace_back("duration", took);
    f.resize(12);
    connLog.Log(level, "control request complete",
                {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]});
    return status;
  };
}

void Server::handleControl(httpserver::ResponseWriter& w, const httpserver::Request& r) const {
  if (!checkOrigin(w, r)) return;
  auto hj = w.Hijack();
  if (!hj) {
    httptransport::WriteError(w, 500, hj.error());
    return;
  }
  wsconn::AcceptOptions ao;
  ao.Subprotocols = {std::string(sdk::apitypes::kControlProtocol)};
  ao.OriginPatterns = webSocketOriginPatterns_;
  ao.Deflate = true;
  ao.DeflateThreshold = 512;
  ao.ReadLimit = control::kMaxMessageBytes;
  if (const auto* sink = r.Context.Value(wsconn::kFrameSinkKey)) ao.sink = *sink;
  // Null when the writer is not a StatusWriter, so both uses below test it. After the hijack the
  // status has to be recorded by hand.
  auto* sw = dynamic_cast<httptransport::StatusWriter*>(&w);
  auto accepted = control::Accept(std::move(hj->Conn), std::move(hj->Buffered), upgradeRequestOf(r), ao);
  if (!accepted) {
    if (const auto* ae = base::As<wsconn::AcceptError>(accepted.error()); ae && sw) sw->SetStatus(ae->Status);
    return;
  }
  if (sw) sw->SetStatus(101);
  std::shared_ptr<wsconn::Conn> ws = accepted->conn;
  // Closed when the handler returns, unless the connection went on to be
  // served: then when that ends.
  struct closeNow {
    std::shared_ptr<wsconn::Conn>& ws;
    bool armed = true;
    ~closeNow() {
      if (armed) ws->CloseNow();
    }
  } closer{ws};

  auto principal = identity::PrincipalFromContext(r.Context);
  if (!principal) {
    log_.Error("control connection reached the handler without a principal", {"remote", r.RemoteAddr});
    (void)ws->Close(1011, "connection has no principal");
    return;
  }

  base::Logger connLog = log_.With({{"transport", "control"}, {"protocol", sdk::apitypes::kControlProtocol}});
  {
    std::vector<base::Field> pf;
    httptransport::AppendPrincipalLogFields(pf, *principal);
    for (const auto& f : pf) connLog = connLog.With(f);
  }
  // Derived from the server's context and not the request's, because the connection goes on after
  // this handler returns.
  auto [baseCtx, cancel] = base::WithCancel(context_);
  base::Context ctx = identity::WithPrincipal(baseCtx, *principal);
  auto opened = std::chrono::steady_clock::now();
  connLog.Info("control opened");
  if (controlOpened_) {
    // The hook may replace the context. The replacement is what the observer, the serving loop and
    // controlClosed_ receive, so values the hook adds are still there at the end.
    base::Context next = controlOpened_(ctx);
    ctx = next;
  }

  auto holder = std::make_shared<streamHolder>();
  std::shared_ptr<ServerAPI> api = api_;
  control::ServeOptions o;
  o.api = std::make_shared<connectionAPI>(api_, holder);
  identity::Principal who = *principal;
  o.hello = [api, holder, who, cancel, connLog](const base::Context&, const sdk::apitypes::ControlHello& hello,
                                               sdk::apitypes::ControlWelcome& welcome) -> base::Error {
    // The stream gets a way to end this connection by canceling its context. If connecting fails,
    // the holder stays empty and the end callback has no stream to suspend or close.
    auto got = api->ConnectStream([cancel] { cancel(); }, who, hello);
    if (!got) {
      if (const auto* re = base::As<sdk::apitypes::ControlRevisionError>(got.error())) {
        connLog.Info("refusing control client with no common API revision", {"server_revisions", rangeText(re->Server)},
                     {"client_revisions", rangeText(re->Client)});
        // A client without a shared revision gets a RefusedError; other failures are passed on
        // unchanged.
        return base::MakeError<control::RefusedError>(got.error().message());
      }
      return got.error();
    }
    std::shared_ptr<ControlStream> s = *got;
    {
      std::lock_guard l(holder->mu);
      holder->stream = s;
    }
    if (s->Resumed()) connLog.Info("control connection resumed client");
    welcome.Client = s->WelcomeClient();
    welcome.APIRevision = s->Revision();
    welcome.APIServerRevision = api->ControlHistory().Range().Max;
    welcome.APIMinRevision = api->ControlHistory().Range().Min;
    return {};
  };
  o.confirmWelcome = [holder] {
    if (auto s = holder->get()) s->ConfirmWelcome();
  };
  o.observer = controlObserver(ctx, connLog);
  using pumpStart = std::function<void(std::function<void(base::Error)>)>;
  o.startEvents = [holder](const base::Context& ectx, const control::SendFunc& send) -> base::Result<pumpStart> {
    auto s = holder->get();
    if (!s) return pumpStart();
    pumpStart start = s->StartEvents(ectx, send);
    if (!start) return start;
    // The wrapper holds the stream, so it stays alive as long as the start function does. An empty
    // start is returned as it is above, because wrapping it would make it look callable.
    return pumpStart([s, start = std::move(start)](std::function<void(base::Error)> ended) { start(std::move(ended)); });
  };
  o.lastEventSequence = [holder]() -> uint64_t {
    auto s = holder->get();
    return s ? s->LastEventSequence() : 0;
  };
  o.ordered = [api](std::string_view m) { return api->OrderedMethod(m); };
  o.quick = [api](std::string_view m) { return api->QuickMethod(m); };
  o.orderedGate = [holder]() -> std::shared_ptr<netapi::OrderedGate> {
    auto s = holder->get();
    // The returned pointer addresses the gate but shares ownership of the whole stream, so the
    // gate cannot be destroyed while someone still holds it.
    return s ? std::shared_ptr<netapi::OrderedGate>(s, &s->OrderedGate()) : nullptr;
  };
  o.keepalive = keepalive_;
  o.traffic = accepted->traffic;

  // The connection is served from here on without this task: between
  // requests it holds no thread. The server counts it until it ends.
  closer.armed = false;
  // The captures keep the server, the socket and the hijack's hold alive until the connection
  // ends. shared_from_this requires that the server is itself owned by a shared_ptr.
  auto ended = [self = shared_from_this(), ws, holder, connLog, ctx, cancel, opened,
                hold = std::move(hj->Hold)](base::Error end) {
    bool unexpected = httptransport::CloseWebSocket(connLog, *ws, end);
    if (auto s = holder->get()) {
      if (control::IsConnectionLost(end)) {
        // Suspend comes before the logging because its answer sets the log level. A lost
        // connection may leave the stream waiting for a reconnect, while any other end closes it.
        bool kept = s->Suspend();
        if (unexpected) logControlDrop(connLog, end, kept);
        if (kept) connLog.Info("control connection lost, keeping client for reconnect");
      } else {
        s->Close();
      }
    } else if (unexpected) {
      connLog.Warn("websocket control ended unexpectedly", base::Err(end));
    }
    // Runs even when the hello never succeeded, so it pairs with controlOpened_. It comes before
    // the cancel below, which would otherwise hand the hook a context already ended.
    if (self->controlClosed_) self->controlClosed_(ctx);
    connLog.Info("control closed", {"duration", std::chrono::steady_clock::now() - opened});
    cancel();
    ws->CloseNow();
  };
  control::StartServeConn(ctx, [cancel] { cancel(); }, ws, std::move(o), std::move(ended));
}

}  // namespace internal::server::http
