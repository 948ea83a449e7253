/*
 * Builds clients from a Config and opens control connections with them. NewConfig checks the
 * settings once and puts them in a ClientState, which clients then share as const; a changed
 * schedule makes a new state instead of altering the old one. To open a connection, the carrier
 * dials, then handshake sends the hello, perhaps some early calls, and checks the welcome before a
 * ControlConn takes over the transport. From then on Send encodes requests under the agreed size
 * limit, and incoming messages go through DecodeFrame, either pulled by Read or pushed by
 * StartPush. A malformed frame ends the connection with a close status that fits the fault.
 */
#include "sdk/apiclient/client.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "internal/wsconn/wsconn.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/frames.h"
#include "sdk/apiclient/http.h"
#include "sdk/apiclient/websocket.h"
#include "sdk/apihistory/apihistory.h"
#include "sdk/compat/registry.h"

namespace sdk::apiclient {

namespace detail {

// Shared by copies of a Client and by their invokers, so it must not change once a Client holds
// it. WithSchedule shows the way to vary a field: copy the state, change the copy, wrap it in a
// new Client.
struct ClientState {
  URL baseURL;
  std::string account;
  std::shared_ptr<apiclient::HTTPClient> http;
  std::shared_ptr<apiclient::Carrier> carrier;
  // True only when NewConfig made the WebSocket carrier itself. openControlConn applies a
  // keepalive option to the carrier only in that case.
  bool defaultCarrier = false;
  KeepaliveSchedule keepalive;
  // Borrowed, not owned: a clock passed in Config must outlive the clients that share this state.
  // Null means the system clock.
  base::Clock* clock = nullptr;
};

}  // namespace detail

namespace {

// Lets a Client serve as the Invoker behind its own api_. It holds the state and not a Client,
// because constructing a Client creates an invoker, and a Client member here would make that
// construction recurse without end.
class ClientInvoker final : public Invoker {
 public:
  explicit ClientInvoker(std::shared_ptr<const detail::ClientState> st) : st_(std::move(st)) {}
  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override {
    Client c(st_);
    return c.InvokeRaw(ctx, method, args);
  }

 private:
  std::shared_ptr<const detail::ClientState> st_;
};

// Accepts ASCII letters, digits, _ and . anywhere, and - anywhere but first. So "a-b.c" passes,
// while "-a", "a b" and the empty string fail. Bytes outside ASCII fail too, whether char is
// signed or not.
bool validAccount(std::string_view a) {
  auto head = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  };
  if (a.empty() || !head(a[0])) return false;
  for (char c : a.substr(1)) {
    if (!head(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

// api_ is built from st_ and not from st, which has been moved from by then. This relies on st_
// being declared before api_ in the class.
Client::Client(std::shared_ptr<const detail::ClientState> st)
    : st_(std::move(st)), api_(std::make_shared<ClientInvoker>(st_)) {}

const URL& Client::BaseURL() const { return st_->baseURL; }
const std::string& Client::Account() const { return st_->account; }
const std::shared_ptr<HTTPClient>& Client::HTTP() const { return st_->http; }
const std::shared_ptr<Carrier>& Client::Carrier() const { return st_->carrier; }
base::Clock& Client::Clock() const { return st_->clock ? *st_->clock : base::SystemClock(); }

base::Result<Client> NewConfig(Config config) {
  // An empty account means that none was given and skips the check; only a name that is present
  // has to be well formed.
  if (!config.Account.empty() && !validAccount(config.Account)) {
    return base::Unexpected(base::New(
        "Jov API account must be a non-empty passwd-style name using only ASCII letters, digits, _, -, or ., and "
        "must not start with -"));
  }
  std::string base_text = config.BaseURL.empty() ? std::string(kDefaultBaseURL) : config.BaseURL;
  auto parsed = ParseURL(base_text);
  if (!parsed) return base::Unexpected(base::Errorf("parsing Jov API base URL: {}", parsed.error()));
  // Parsing can succeed without these two parts, for example on a bare path, but there would be
  // nothing to dial.
  if (parsed->Scheme.empty() || parsed->Host.empty()) {
    return base::Unexpected(base::New("Jov API base URL must include scheme and host"));
  }
  if (parsed->HasUserInfo) {
    return base::Unexpected(base::New("Jov API base URL must not include user information; use Config.Account"));
  }
  auto st = std::make_shared<detail::ClientState>();
  st->baseURL = std::move(*parsed);
  st->account = std::move(config.Account);
  st->http = config.HTTPClient ? std::move(config.HTTPClient) : DefaultHTTPClient();
  // Made before any dial, a client is the place to read a secure server's
  // trusted roots: outside the time limit the caller then sets for the dial.
  if (st->baseURL.Scheme == "https" || st->baseURL.Scheme == "wss") st->http->PrepareTLS();
  st->clock = config.Clock;
  if (config.Carrier) {
    st->carrier = std::move(config.Carrier);
  } else {
    // The carrier gets the same default schedule that the state holds. WithSchedule later merges
    // into the state's copy, so the two have to start out equal.
    st->carrier = NewWebSocketCarrier(st->baseURL, st->account, st->http, st->keepalive,
                                      config.Clock ? *config.Clock : base::SystemClock());
    st->defaultCarrier = true;
  }
  return Client(std::move(st));
}

// Derives a client whose carrier uses k merged over the present schedule; the original and its
// connections stay as they were. If the carrier has no ScheduledCarrier interface, the result is
// an unchanged copy and no error tells of it.
Client Client::WithSchedule(const Keepalive& k) const {
  auto* sc = dynamic_cast<ScheduledCarrier*>(st_->carrier.get());
  if (!sc) return *this;
  auto st = std::make_shared<detail::ClientState>(*st_);
  // The merged schedule is stored before it is handed to the carrier, so that a further
  // WithSchedule builds on this one.
  st->keepalive = st_->keepalive.With(k);
  st->carrier = sc->WithSchedule(st->keepalive);
  return Client(std::move(st));
}

ControlOption WithReconnectToken(apitypes::data::Secret token) {
  return [token](ControlOptions& o) { o.reconnectToken = token; };
}
ControlOption WithClientInfo(apitypes::ClientInfo info) {
  return [info = std::move(info)](ControlOptions& o) { o.clientInfo = info; };
}
ControlOption WithKeepalive(Keepalive k) {
  return [k](ControlOptions& o) { o.keepalive = k; };
}
ControlOption WithEventQueueLimit(int64_t bytes) {
  return [bytes](ControlOptions& o) { o.eventQueueLimit = bytes; };
}
// The option keeps its own copies and copies them again each time it is applied, so one option can
// be used for several connections.
ControlOption WithEarlyCalls(std::vector<EarlyCall> calls, std::function<void(const EarlyCall&)> before) {
  return [calls = std::move(calls), before = std::move(before)](ControlOptions& o) {
    o.early = calls;
    o.beforeEarly = before;
  };
}
// Options run in order, so this cancels a WithEarlyCalls that stands before it in the list and has
// no effect on one that follows.
ControlOption WithoutEarlyCalls() {
  return [](ControlOptions& o) {
    o.early.clear();
    o.beforeEarly = nullptr;
  };
}
namespace testing {
// The registry is borrowed, and the ControlConn keeps the pointer, so it must outlive the
// connection. Null selects the built-in history.
ControlOption WithRegistry(const compat::Registry* r) {
  return [r](ControlOptions& o) { o.registry = r; };
}
}  // namespace testing

// The welcome.

namespace {

std::string quoted(std::string_view s) { return base::Quote(s); }

std::string formatRevision(compat::Revision r) { return std::to_string(r.value()); }

}  // namespace

// Renders a welcome as a Go-style literal for error texts. Absent and empty are kept apart:
// missing Features print as []string(nil), an empty list as []string{}.
std::string FormatWelcome(const apitypes::ControlWelcome& w) {
  std::string out = "apitypes.ControlWelcome{";
  out += "Type:" + quoted(w.Type);
  out += ", Protocol:" + quoted(w.Protocol);
  out += fmt::format(", Limits:apitypes.ControlLimits{{MaxMessageBytes:{}}}", w.Limits.MaxMessageBytes);
  out += ", Carriers:[]apitypes.Carrier{";
  for (size_t i = 0; i < w.Carriers.size(); ++i) {
    const auto& c = w.Carriers[i];
    if (i) out += ", ";
    // In the fmt string a doubled brace stands for one. The closing "}}" after the loop is a plain
    // string, so both braces are printed: one ends the ALPN list, the other the carrier.
    out += "apitypes.Carrier{Name:" + quoted(c.Name) + fmt::format(", Port:{}, ALPN:[]string{{", c.Port);
    for (size_t j = 0; j < c.ALPN.size(); ++j) out += (j ? ", " : "") + quoted(c.ALPN[j]);
    out += "}}";
  }
  out += "}";
  if (w.Client) {
    // The reconnect token is a credential: an error text must never carry it.
    out += ", Client:&apitypes.ControlWelcomeClient{ID:" + quoted(w.Client->ID.String()) +
           ", ReconnectToken:data.Secret{REDACTED}" + (w.Client->Resumed ? ", Resumed:true}" : ", Resumed:false}");
  } else {
    out += ", Client:(*apitypes.ControlWelcomeClient)(nil)";
  }
  if (w.Features) {
    out += ", Features:[]string{";
    for (size_t j = 0; j < w.Features->size(); ++j) out += (j ? ", " : "") + quoted((*w.Features)[j]);
    out += "}";
  } else {
    out += ", Features:[]string(nil)";
  }
  out += ", APIRevision:" + formatRevision(w.APIRevision);
  out += ", APIServerRevision:" + formatRevision(w.APIServerRevision);
  out += ", APIMinRevision:" + formatRevision(w.APIMinRevision);
  out += "}";
  return out;
}

// ControlConn.

ControlConn::ControlConn(std::unique_ptr<ControlTransport> transport, apitypes::ControlWelcome welcome,
                         const compat::Registry* history, std::optional<Keepalive> keepalive)
    : transport_(std::move(transport)),
      welcome_(std::move(welcome)),
      history_(history),
      keepalive_(keepalive) {}

ControlConn::~ControlConn() = default;

const compat::Registry& ControlConn::History() const { return history_ ? *history_ : apihistory::History(); }

// Has to choose as openControlConn does, so that it reports the range the hello really offered.
// Reading Spoken avoids building the built-in history just to learn its range.
compat::Range ControlConn::Offered() const { return history_ ? history_->Range() : apihistory::Spoken; }

// The server's limit applies only up to this library's own maximum. handshake has already refused
// a welcome below kMinMaxMessageBytes, so a tiny or negative limit does not get here.
int64_t ControlConn::SendLimit() const { return std::min(welcome_.Limits.MaxMessageBytes, kMaxControlMessageBytes); }

// Encodes one request, with payload inserted as ready JSON text. An empty type means an ordinary
// request.
base::Result<std::string> EncodeRequest(std::string_view type, std::string_view id, std::string_view method,
                                        std::string_view payload, int64_t limit) {
  apitypes::StreamRequest req;
  req.Type = type.empty() ? std::string(apitypes::kTypeRequest) : std::string(type);
  req.ID = std::string(id);
  req.Method = std::string(method);
  req.Payload.text = std::string(payload);
  auto text = base::json::Marshal(req);
  if (!text) return base::Unexpected(base::Errorf("encoding control request: {}", text.error()));
  // The limit covers the whole encoded message, not just the payload. With a limit of 100, a text
  // of 100 bytes passes and one of 101 gives RequestTooLargeError.
  if (int64_t(text->size()) > limit) {
    return base::Unexpected(base::MakeError<RequestTooLargeError>(int64_t(text->size()), limit));
  }
  return std::move(*text);
}

base::Error ControlConn::Send(const base::Context& ctx, std::string_view type, std::string_view id,
                              std::string_view method, std::string_view payload) {
  // An oversized request is refused before anything is written, so the connection remains usable.
  // After an error from WriteMessage it is not.
  JOV_ASSIGN_OR_RETURN(auto text, EncodeRequest(type, id, method, payload, SendLimit()));
  return transport_->WriteMessage(ctx, text);
}

namespace detail {

namespace {

// StreamFrame, but for where its payload lies.
struct framePlaces {
  // The strings are copies and outlive the message. Payload alone points into the message's
  // storage, so it must be used before that storage is changed or moved.
  std::string Type;
  std::string ID;
  uint64_t Seq = 0;
  base::json::RawView Payload;  // where it lies in its message
  std::optional<apitypes::StreamError> Error;
  JOV_JSON_FIELDS(field(&framePlaces::Type, "type"), field(&framePlaces::ID, "id", omitempty),
                  field(&framePlaces::Seq, "seq", omitempty), field(&framePlaces::Payload, "payload", omitempty),
                  field(&framePlaces::Error, "error", omitempty))
};

}  // namespace

// Takes msg by value so that its storage can become the payload's. fault must not be null; it is
// filled only on failure, with the close status and reason that the caller sends: 1007 for bad
// UTF-8, 1002 for a protocol error.
base::Result<apitypes::StreamFrame> DecodeFrame(std::string msg, FrameFault* fault, bool utf8Checked) {
  auto fail = [&](int status, std::string_view reason, base::Error err) -> base::Result<apitypes::StreamFrame> {
    fault->status = status;
    fault->reason = std::string(reason);
    return base::Unexpected(std::move(err));
  };
  if (!utf8Checked && !base::ValidString(msg)) {
    return fail(1007, "invalid UTF-8 control frame", base::New("reading control frame: invalid UTF-8"));
  }
  framePlaces read;
  if (base::Error err = base::json::Unmarshal(msg, read)) {
    return fail(1002, "malformed control frame", base::Errorf("decoding control frame: {}", err));
  }
  apitypes::StreamFrame frame;
  // Worked out before the next line moves read.Type away; later tests use frame.Type.
  const bool response = read.Type == apitypes::kTypeResponse;
  frame.Type = std::move(read.Type);
  frame.ID = std::move(read.ID);
  frame.Seq = read.Seq;
  frame.Error = std::move(read.Error);
  // A reply's payload, and an event's that fills most of the message's
  // room (a capture's reply is nearly the whole message), moves to the
  // front of that storage: no second buffer of its size to fault in. A reply
  // is read and dropped by its caller, so the room it keeps does not stay;
  // a smaller event's is copied out, so that a queued event keeps no room it
  // does not use.
  if (!read.Payload.empty()) {
    // Offset and length are taken first, because the view no longer describes the payload once the
    // bytes shift.
    const size_t at = size_t(read.Payload.text.data() - msg.data()), n = read.Payload.text.size();
    // For an event, the test is whether the payload fills at least half of the capacity. With a
    // capacity of 1000, an event payload of 500 bytes keeps the storage and one of 499 is copied.
    // A response keeps it at any size.
    if (response || 2 * n >= msg.capacity()) {
      // Source and target overlap when the payload is longer than the text before it, which memcpy
      // does not allow.
      std::memmove(msg.data(), msg.data() + at, n);
      msg.resize(n);
      frame.Payload.text = std::move(msg);
    } else {
      frame.Payload.text.assign(read.Payload.text);
    }
  }
  // Only events and responses have required parts. A frame of another type passes as it is, so the
  // receiver has to cope with types it does not know.
  if (frame.Type == apitypes::kTypeEvent) {
    if (frame.Payload.empty()) {
      return fail(1002, "malformed control envelope", base::New("control event payload is required"));
    }
  } else if (frame.Type == apitypes::kTypeResponse) {
    if (frame.ID.empty()) {
      return fail(1002, "malformed control envelope", base::New("control response id is required"));
    }
    // An error takes precedence: a response that carries both an error and a payload reaches the
    // caller with the error alone.
    if (frame.Error) frame.Payload.text.clear();
  }
  return frame;
}

}  // namespace detail

// Returns false, with deliver unused, when the transport cannot push; the caller then has to use
// Read. After true, Read must not be called. deliver runs on the transport's thread and must not
// block.
bool ControlConn::StartPush(std::function<void(base::Result<apitypes::StreamFrame>)> deliver) {
  auto* push = dynamic_cast<PushReader*>(transport_.get());
  if (!push) return false;
  push->StartPush([push, deliver = std::move(deliver)](base::Result<std::string> msg) {
    // A transport failure means the connection is already finished, so it is passed on without
    // starting a close.
    if (!msg) return deliver(base::Unexpected(msg.error()));
    detail::FrameFault fault;
    // Checked as it was read: a second pass over a capture's megabyte
    // would find nothing.
    auto frame = detail::DecodeFrame(std::move(*msg), &fault, true);
    // StartClose and not Close, because this runs inside the transport's own delivery, where
    // waiting for the close would block its thread. The transport's final failure still follows,
    // so deliver can get an error more than once.
    if (!frame) push->StartClose(fault.status, fault.reason);
    deliver(std::move(frame));
  });
  return true;
}

base::Result<apitypes::StreamFrame> ControlConn::Read(const base::Context& ctx) {
  JOV_ASSIGN_OR_RETURN(auto msg, transport_->ReadMessage(ctx));
  detail::FrameFault fault;
  auto frame = detail::DecodeFrame(std::move(msg), &fault);
  // The result of Close is dropped in favour of the decoding error, which says why the connection
  // ended. There is no skipping of a bad frame.
  if (!frame) (void)transport_->Close(fault.status, fault.reason);
  return frame;
}

// Opening a control connection.

namespace {

// The early calls, numbered as the control client numbers its own.
void sendEarly(const base::Context& ctx, ControlTransport& t, const ControlOptions& o, detail::EarlySent& out) {
  for (const EarlyCall& c : o.early) {
    // IDs start at control-1, as count is raised only after a successful write. The server's limit
    // is not known before its welcome, so the smallest limit an acceptable welcome can set is
    // used.
    auto encoded = EncodeRequest("request", fmt::format("control-{}", out.count + 1), c.method, c.args,
                                 apitypes::kMinMaxMessageBytes);
    // A call that cannot be encoded or is too long ends the loop instead of being skipped, which
    // keeps order and numbering unbroken. No error is set; count shows how many calls went out.
    if (!encoded) return;
    // Runs before the write, so it has also run for a call whose write then fails and which is not
    // counted.
    if (o.beforeEarly) o.beforeEarly(c);
    if (base::Error err = t.WriteMessage(ctx, *encoded)) {
      out.err = std::move(err);
      return;
    }
    ++out.count;
  }
}

// Performs the opening exchange on a fresh transport. It does not close the transport on failure;
// openControlConn does. With early null, early calls in the options are not sent.
base::Result<apitypes::ControlWelcome> handshake(const base::Context& ctx, ControlTransport& t,
                                                 const ControlOptions& o, compat::Range offered,
                                                 detail::EarlySent* early) {
  apitypes::ControlHello hello;
  hello.Type = std::string(apitypes::kTypeHello);
  hello.ReconnectToken = o.reconnectToken;
  if (!(o.clientInfo == apitypes::ClientInfo{})) hello.Client = o.clientInfo;
  hello.APIRevision = offered.Max;
  hello.APIMinRevision = offered.Min;
  auto text = base::json::Marshal(hello);
  if (!text) return base::Unexpected(base::Errorf("encoding API control hello: {}", text.error()));
  // Client information is optional, so a hello that reaches the limit is encoded again without it
  // rather than failing the connection.
  if (hello.Client && text->size() >= kHelloClientInfoLimit) {
    hello.Client.reset();
    text = base::json::Marshal(hello);
    if (!text) return base::Unexpected(base::Errorf("encoding API control hello: {}", text.error()));
  }
  if (base::Error err = t.WriteMessage(ctx, *text)) {
    return base::Unexpected(base::Errorf("writing API control hello: {}", err));
  }
  // A resuming client's server takes any request as the sign that its
  // welcome arrived, and retires the token the client would fall back on
  // if the welcome were lost on the way: such a client sends none early.
  const bool earlyOut = early != nullptr && !o.early.empty() && o.reconnectToken.IsZero();
  // The server answers early calls right behind its welcome, and the
  // transport reads ahead on its own thread, so a raised limit set after
  // the welcome could come too late for a long answer: with early calls
  // out, the limit is raised first and the welcome held to the old one here.
  auto* limiter = dynamic_cast<ReadLimiter*>(&t);
  const bool raisedEarly = earlyOut && limiter != nullptr;
  if (raisedEarly) limiter->SetReadLimit(kMaxControlMessageBytes);
  if (earlyOut) sendEarly(ctx, t, o, *early);
  auto msg = t.ReadMessage(ctx);
  if (!msg) return base::Unexpected(base::Errorf("reading API control welcome: {}", msg.error()));
  // The transport let this message through under the raised limit, so the old one is enforced here
  // with a ReadLimitError. A welcome of exactly kMinMaxMessageBytes still passes.
  if (raisedEarly && int64_t(msg->size()) > apitypes::kMinMaxMessageBytes) {
    return base::Unexpected(base::Errorf(
        "reading API control welcome: {}",
        NewControlError("reading control message",
                        base::MakeError<internal::wsconn::ReadLimitError>(apitypes::kMinMaxMessageBytes))));
  }
  if (!base::ValidString(*msg)) {
    return base::Unexpected(base::New("reading API control welcome: server sent invalid UTF-8"));
  }
  apitypes::ControlWelcome w;
  if (base::Error err = base::json::Unmarshal(*msg, w)) {
    return base::Unexpected(base::Errorf("decoding API control welcome: {}", err));
  }
  // sendEarly and SendLimit count on the minimum size checked here. The error text shows the whole
  // welcome, which is why FormatWelcome masks the token.
  if (w.Type != apitypes::kTypeWelcome || w.Protocol != apitypes::kControlProtocol ||
      w.Limits.MaxMessageBytes < apitypes::kMinMaxMessageBytes) {
    return base::Unexpected(base::Errorf("invalid API control welcome: {}", FormatWelcome(w)));
  }
  // The server picks the revision, and it must lie in the offered range. If 3 to 7 was offered and
  // a server speaking 8 to 9 answers with 9, the error carries both ranges.
  if (!offered.Contains(w.APIRevision)) {
    return base::Unexpected(base::MakeError<apitypes::ControlRevisionError>(
        compat::Range{w.APIMinRevision, w.APIServerRevision}, offered));
  }
  // Sets the limit for the rest of the connection, replacing one raised for early calls. The upper
  // bound keeps a server from asking for more than kMaxControlMessageBytes. A transport without
  // ReadLimiter keeps whatever limit it has.
  if (limiter != nullptr) {
    limiter->SetReadLimit(std::clamp(w.Limits.MaxMessageBytes, apitypes::kMinMaxMessageBytes, kMaxControlMessageBytes));
  }
  return w;
}

}  // namespace

base::Result<std::unique_ptr<ControlConn>> Client::OpenControlConn(const base::Context& ctx,
                                                                   const std::vector<ControlOption>& opts) const {
  ControlOptions o;
  for (const auto& opt : opts) {
    // Options are applied in order, so a later one overrides an earlier one on the same field.
    // Empty functions are skipped, as calling one would throw.
    if (opt) opt(o);
  }
  // With null there is nowhere to report how many early calls went out, so this path sends none,
  // even if opts ask for them.
  return openControlConn(ctx, o, nullptr);
}

base::Result<std::unique_ptr<ControlConn>> Client::openControlConn(const base::Context& ctx, const ControlOptions& o,
                                                                   detail::EarlySent* early) const {
  // The built-in history is not built here: most connections meet a server
  // of this very revision and never translate a message.
  const compat::Range offered = o.registry ? o.registry->Range() : apihistory::Spoken;
  Client use = *this;
  // A carrier passed in Config keeps its own schedule here. The option is still stored in the
  // ControlConn below, where DataConnect finds it.
  if (o.keepalive && st_->defaultCarrier) use = WithSchedule(*o.keepalive);
  JOV_ASSIGN_OR_RETURN(auto transport, use.Carrier()->Control(ctx));
  auto welcome = handshake(ctx, *transport, o, offered, early);
  if (!welcome) {
    // The opening exchange failed, so the connection is dropped at once, without a close handshake
    // to wait for.
    transport->CloseNow();
    return base::Unexpected(welcome.error());
  }
  return std::make_unique<ControlConn>(std::move(transport), std::move(*welcome), o.registry, o.keepalive);
}

// Fetches the help text through the HTTP client and not the carrier, so a carrier passed in Config
// plays no part in it. kMaxHelpBytes is handed over as the size bound.
base::Result<std::string> Client::HelpRaw(const base::Context& ctx) const {
  URL u = JoinPath(st_->baseURL, "/api/help");
  return st_->http->GetHelp(ctx, u, kMaxHelpBytes);
}

}  // namespace sdk::apiclient
