#include "sdk/apiclient/control.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/heap.h"
#include "base/json/json.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/text/format.h"
#include "internal/jsonscan/jsonscan.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/frames.h"
#include "sdk/apiclient/large_reply.h"
#include "sdk/compat/registry.h"

namespace sdk::apiclient {

namespace {

struct largeReply {};
inline constexpr base::ContextKey<largeReply> kLargeReplyKey{"large reply"};

// The method-not-at-revision error of a request.
class RevisionTooLowError final : public base::ErrorNode {
 public:
  RevisionTooLowError(std::string method, compat::Revision since, compat::Revision revision)
      : Method(std::move(method)), Since(since), Revision(revision) {}
  std::string message() const override {
    if (Revision < Since) {
      return fmt::format("method {} needs API revision {}, but the server uses revision {}", base::Quote(Method),
                         Since.value(), Revision.value());
    }
    return fmt::format("method {} cannot send this request to a server that uses API revision {}",
                       base::Quote(Method), Revision.value());
  }
  std::string Method;
  compat::Revision Since;
  compat::Revision Revision;
};

// Forwards to a control client while it lives, so the client's own API does
// not keep it alive.
class WeakInvoker final : public Invoker {
 public:
  explicit WeakInvoker(std::weak_ptr<ControlClient> c) : c_(std::move(c)) {}
  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override {
    auto c = c_.lock();
    if (!c) return base::Unexpected(NewControlError("api control client released"));
    return c->InvokeRaw(ctx, method, args);
  }

 private:
  std::weak_ptr<ControlClient> c_;
};

}  // namespace

base::Context WithLargeReply(const base::Context& ctx) { return base::WithValue(ctx, kLargeReplyKey, largeReply{}); }

ControlClient::ControlClient(apiclient::Client client, std::unique_ptr<ControlConn> conn, int64_t event_queue_limit)
    : client_(std::move(client)),
      conn_(std::move(conn)),
      newest_(conn_->Offered().Max),
      revision_(conn_->Revision()),
      queue_limit_(event_queue_limit > 0 ? event_queue_limit : kDefaultEventQueueLimit) {
  (void)write_slot_.TrySend('t');
}

ControlClient::~ControlClient() {
  (void)markShutdown(base::ErrCanceled, -1);
  conn_->CloseNow();
}

void ControlClient::Start() {
  {
    std::lock_guard lock(api_mu_);
    api_ = API(std::make_shared<WeakInvoker>(weak_from_this()));
  }
  // Where the transport can hand frames over on its own thread, they are
  // dispatched there: nothing in dispatching waits, and it saves a hand-over
  // per frame. Otherwise a read loop task of its own reads them.
  if (conn_->StartPush([self = shared_from_this()](base::Result<apitypes::StreamFrame> f) {
        (void)self->onFrame(std::move(f));
      })) {
    return;
  }
  base::Go("apiclient control read loop", [self = shared_from_this()] { self->readLoop(); });
}

void ControlClient::adoptEarly(std::span<const EarlyCall> sent, const EarlyCall* failed, const base::Error& err) {
  next_id_.store(sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const EarlyCall& c = sent[i];
    if (translating()) {
      // Sent in the newest shape, read by the server in its own: the answer
      // stands only if the shape is the same, or if the server reads what
      // differs as the translation would have it. An unregistered answer
      // is dropped as it arrives.
      auto down = downgradeRequest(c.method, c.args);
      if (!down || (*down != c.args && !c.olderServersIgnoreNewMembers)) continue;
    }
    pendingCall call{fmt::format("control-{}", i + 1), c.method, std::make_shared<Reply>()};
    {
      std::lock_guard lock(state_mu_);
      pending_.emplace(call.id, call.reply);
    }
    std::lock_guard lock(early_mu_);
    early_.push_back(EarlyStarted{c, StartedCall(std::move(call))});
  }
  if (err) (void)sendFailed(failed != nullptr ? failed->method : std::string_view(), err);
}

std::vector<ControlClient::EarlyStarted> ControlClient::TakeEarly() {
  std::lock_guard lock(early_mu_);
  return std::exchange(early_, {});
}

std::optional<base::Result<std::string>> ControlClient::EarlyAnswer(const base::Context& ctx, std::string_view method,
                                                                   std::string_view args) {
  std::shared_ptr<Reply> reply;
  {
    std::lock_guard lock(early_mu_);
    auto it = std::find_if(early_.begin(), early_.end(),
                           [&](const EarlyStarted& e) { return e.call.method == method && e.call.args == args; });
    if (it == early_.end()) return std::nullopt;
    reply = it->started.call_.reply;
  }
  auto got = reply->frame.Recv(ctx);
  if (!got) {
    // Left registered: the call's taker waits for the answer in its turn.
    base::Error err = got.error() != base::ErrChanClosed || ctx.IsDone() ? ctx.Err() : shutdownError();
    return base::Result<std::string>(base::Unexpected(std::move(err)));
  }
  // The read loop delivered the one answer and forgot the call, so nothing
  // else sends or closes here: the copy put back is what the taker reads.
  apitypes::StreamFrame kept = *got;
  (void)reply->frame.TrySend(std::move(kept));
  auto [frame, err] = settle(method, std::move(*got));
  if (err) return base::Result<std::string>(base::Unexpected(err));
  return base::Result<std::string>(std::move(frame->Payload.text));
}

const API& ControlClient::Api() const {
  std::lock_guard lock(api_mu_);
  return api_;
}

void ControlClient::SetAPI(API api) {
  std::lock_guard lock(api_mu_);
  api_ = std::move(api);
}

std::optional<ControlStatus> ControlClient::Status() const {
  std::lock_guard lock(state_mu_);
  return status_;
}

base::Error ControlClient::shutdownError() const {
  std::lock_guard lock(state_mu_);
  if (status_ && status_->Err) return status_->Err;
  return base::ErrCanceled;
}

base::Error ControlClient::markShutdown(base::Error cause, int close_status) {
  std::call_once(shutdown_once_, [&] {
    std::map<std::string, std::shared_ptr<Reply>, std::less<>> waiting;
    {
      std::lock_guard lock(state_mu_);
      status_ = ControlStatus{cause, close_status};
      waiting.swap(pending_);
    }
    for (auto& [id, reply] : waiting) reply->frame.Close();
    {
      std::lock_guard lock(events_mu_);
      events_closed_ = true;
    }
    (void)notify_.TrySend('n');
    write_slot_.Close();
    done_.Close();
  });
  return shutdownError();
}

base::Error ControlClient::Close(int status, std::string_view reason) {
  (void)markShutdown(base::ErrCanceled, status);
  return conn_->Close(status, reason);
}

base::Error ControlClient::Leave(int status, std::string_view reason) {
  // The server writes to an attached client unasked, and a write that met
  // this side gone before the close frame was read would end the
  // connection as lost: such a client stays for the answer.
  if (pushed_.load()) return Close(status, reason);
  (void)markShutdown(base::ErrCanceled, status);
  return conn_->Leave(status, reason);
}

void ControlClient::CloseNow() {
  (void)markShutdown(base::ErrCanceled, -1);
  conn_->CloseNow();
}

bool ControlClient::translating() const { return revision_ < newest_; }

base::Result<std::string> ControlClient::InvokeRaw(const base::Context& ctx, std::string_view method,
                                                   std::string_view args) {
  auto [frame, err] = InvokeRawFrame(ctx, method, args);
  if (err) return base::Unexpected(err);
  return std::move(frame->Payload.text);
}

std::pair<std::optional<apitypes::StreamFrame>, base::Error> ControlClient::InvokeRawFrame(
    const base::Context& ctx, std::string_view method, std::string_view args) {
  auto call = begin(ctx, method, args);
  if (!call) return {std::nullopt, call.error()};
  return finish(ctx, *call);
}

std::vector<std::pair<std::optional<apitypes::StreamFrame>, base::Error>> ControlClient::InvokeRawFrames(
    const base::Context& ctx, std::span<const RawCall> calls) {
  std::vector<base::Result<pendingCall>> sent;
  sent.reserve(calls.size());
  for (const RawCall& c : calls) sent.push_back(begin(ctx, c.method, c.args));
  std::vector<std::pair<std::optional<apitypes::StreamFrame>, base::Error>> out;
  out.reserve(calls.size());
  for (auto& call : sent) {
    if (!call) {
      out.emplace_back(std::nullopt, call.error());
    } else {
      out.push_back(finish(ctx, *call));
    }
  }
  return out;
}

base::Result<ControlClient::StartedCall> ControlClient::StartRaw(const base::Context& ctx, std::string_view method,
                                                                 std::string_view args) {
  JOV_ASSIGN_OR_RETURN(pendingCall call, begin(ctx, method, args));
  return StartedCall(std::move(call));
}

base::Result<std::string> ControlClient::AwaitRaw(const base::Context& ctx, StartedCall& call) {
  auto [frame, err] = finish(ctx, call.call_);
  if (err) return base::Unexpected(err);
  return std::move(frame->Payload.text);
}

ControlClient::StartedCall ControlClient::Answered(std::string_view method, apitypes::StreamFrame frame) {
  // Never registered: no frame of the connection is its reply.
  pendingCall call{std::string(), std::string(method), std::make_shared<Reply>()};
  (void)call.reply->frame.TrySend(std::move(frame));
  return StartedCall(std::move(call));
}

base::Result<ControlClient::pendingCall> ControlClient::begin(const base::Context& ctx, std::string_view method,
                                                              std::string_view args) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  if (method == "session.attach" || method == "session.attach_all") pushed_.store(true);
  std::string translated;
  if (translating()) {
    auto down = downgradeRequest(method, args);
    if (!down) return base::Unexpected(down.error());
    translated = std::move(*down);
    args = translated;
  }
  pendingCall call{fmt::format("control-{}", next_id_.fetch_add(1) + 1), std::string(method),
                   std::make_shared<Reply>()};
  {
    std::lock_guard lock(state_mu_);
    if (status_) {
      base::Error err = status_->Err ? status_->Err : base::ErrCanceled;
      return base::Unexpected(err);
    }
    pending_.emplace(call.id, call.reply);
  }
  if (base::Error err = send(ctx, method, call.id, args)) {
    std::lock_guard lock(state_mu_);
    pending_.erase(call.id);
    return base::Unexpected(err);
  }
  return call;
}

std::pair<std::optional<apitypes::StreamFrame>, base::Error> ControlClient::finish(const base::Context& ctx,
                                                                                   pendingCall& call) {
  // The request is on its way: the server's work on it is time this thread
  // would only wait.
  if (ctx.Value(kLargeReplyKey) != nullptr) base::ReadyKeptBuffer();
  auto got = call.reply->frame.Recv(ctx);
  if (!got) {
    if (got.error() != base::ErrChanClosed) {
      std::lock_guard lock(state_mu_);
      pending_.erase(call.id);
      return {std::nullopt, ctx.Err()};
    }
    if (ctx.IsDone()) return {std::nullopt, ctx.Err()};
    return {std::nullopt, shutdownError()};
  }
  return settle(call.method, std::move(*got));
}

std::pair<std::optional<apitypes::StreamFrame>, base::Error> ControlClient::settle(std::string_view method,
                                                                                   apitypes::StreamFrame got) const {
  std::optional<apitypes::StreamFrame> frame = std::move(got);
  if (frame->Error) {
    base::Error err = frame->ResponseError();
    return {std::move(frame), err};
  }
  if (translating()) {
    if (base::Error err = upgradeResponse(method, *frame)) return {std::nullopt, err};
  }
  // A braced {} for the error would pick the pair's copying constructor,
  // a copy of the whole payload.
  return {std::move(frame), base::Error()};
}

base::Error ControlClient::send(const base::Context& ctx, std::string_view method, const std::string& id,
                                std::string_view payload) {
  auto token = write_slot_.Recv(ctx);
  if (!token) {
    if (ctx.IsDone()) return ctx.Err();
    return shutdownError();
  }
  auto release = [this] { (void)write_slot_.TrySend('t'); };
  if (ctx.IsDone()) {
    release();
    return ctx.Err();
  }
  if (done_.IsClosed()) {
    release();
    return shutdownError();
  }
  auto encoded = EncodeRequest("request", id, method, payload, conn_->SendLimit());
  if (!encoded) {
    release();
    return encoded.error();
  }
  base::Error werr;
  if (encoded->size() <= 8192) {
    if (auto* async = dynamic_cast<AsyncWriter*>(&conn_->Transport())) {
      // The caller goes on to wait for its reply without waiting for the
      // write: a failed write ends the connection, and with it that wait,
      // with the error recorded here. The slot is held until the message is
      // queued, so messages still leave in slot order.
      async->StartWrite(std::move(*encoded), [weak = weak_from_this(), m = std::string(method)](base::Error err) {
        if (!err) return;
        if (auto self = weak.lock()) (void)self->sendFailed(m, err);
      });
      release();
      return {};
    }
    werr = conn_->Transport().WriteMessage(ctx, *encoded);
    release();
  } else {
    // A long message is written to its end whatever becomes of its caller, so
    // the connection never carries half a message.
    base::Chan<base::Error> result(1);
    base::Context wctx = base::WithoutCancel(ctx);
    base::Go("apiclient control write", [self = shared_from_this(), wctx, msg = std::move(*encoded), result] {
      base::Error err = self->conn_->Transport().WriteMessage(wctx, msg);
      (void)self->write_slot_.TrySend('t');
      (void)result.TrySend(std::move(err));
    });
    auto got = result.Recv(ctx);
    if (!got) return ctx.Err();
    werr = std::move(*got);
  }
  if (!werr) return {};
  return sendFailed(method, werr);
}

base::Error ControlClient::sendFailed(std::string_view method, const base::Error& werr) {
  base::Error cause = NewControlError(fmt::format("sending control request {}", base::Quote(method)), werr);
  base::Error recorded = markShutdown(cause, CloseStatusOf(werr));
  conn_->CloseNow();
  return recorded;
}

void ControlClient::readLoop() {
  base::Context ctx;
  while (onFrame(conn_->Read(ctx))) {
  }
}

bool ControlClient::onFrame(base::Result<apitypes::StreamFrame> frame) {
  if (!frame) {
    base::Error err = NewControlError("reading API control", frame.error());
    (void)markShutdown(err, CloseStatusOf(frame.error()));
    loop_done_.Close();
    return false;
  }
  if (frame->Type == apitypes::kTypeEvent) {
    if (translating()) {
      auto up = upgradeEvent(std::move(*frame));
      if (!up) return true;
      size_t bytes = up->Payload.text.size();
      pushEvent(std::move(*up), bytes);
    } else {
      size_t bytes = frame->Payload.text.size();
      pushEvent(std::move(*frame), bytes);
    }
  } else if (frame->Type == apitypes::kTypeResponse) {
    std::shared_ptr<Reply> reply;
    {
      std::lock_guard lock(state_mu_);
      auto it = pending_.find(frame->ID);
      if (it != pending_.end()) {
        reply = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (reply) (void)reply->frame.TrySend(std::move(*frame));
  }
  return true;
}

void ControlClient::pushEvent(apitypes::StreamFrame frame, size_t bytes) {
  pushed_.store(true);
  int64_t unread = 0;
  {
    std::lock_guard lock(events_mu_);
    if (events_closed_) return;
    if (queued_bytes_ + int64_t(bytes) > queue_limit_) {
      unread = queued_bytes_ + int64_t(bytes);
    } else {
      queued_bytes_ += int64_t(bytes);
      frames_.emplace_back(std::move(frame), bytes);
    }
  }
  if (unread == 0) {
    (void)notify_.TrySend('n');
    return;
  }
  // The reader fell too far behind: what is queued is still handed out, then
  // the connection ends instead of growing without bound.
  (void)markShutdown(NewControlError(fmt::format("control event queue overflow: {} bytes unread", unread)), -1);
  conn_->CloseNow();
}

base::Result<apitypes::StreamFrame> ControlClient::ReadEvent(const base::Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(events_mu_);
      if (!frames_.empty()) {
        auto [frame, bytes] = std::move(frames_.front());
        frames_.pop_front();
        queued_bytes_ -= int64_t(bytes);
        // One flag stands for any number of pushes: pass it on while frames
        // remain, or a second waiting reader would sleep beside a queued frame.
        if (!frames_.empty() || events_closed_) (void)notify_.TrySend('n');
        return std::move(frame);
      }
      if (events_closed_) {
        (void)notify_.TrySend('n');
        break;
      }
    }
    int which = base::WaitAny({ctx, notify_.Readable()});
    if (which == 0) return base::Unexpected(ctx.Err());
    (void)notify_.TryRecv();
  }
  return base::Unexpected(shutdownError());
}

// Revision translation.

base::Result<std::string> ControlClient::downgradeRequest(std::string_view method, std::string_view args) const {
  compat::Message m{compat::KindRequest, std::string(method), compat::MakeBody(std::string(args))};
  const compat::Registry& history = conn_->History();
  compat::Translation t = history.Downgrade(revision_, m);
  if (t.error) {
    if (base::Is(t.error, compat::ErrMessageDoesNotExist)) {
      return base::Unexpected(base::MakeError<RevisionTooLowError>(std::string(method), history.Since(method),
                                                                    revision_));
    }
    return base::Unexpected(
        base::Errorf("translating {} request to API revision {}: {}", method, revision_.value(), t.error));
  }
  if (!t.message.Body) return std::string();
  return *t.message.Body;
}

base::Error ControlClient::upgradeResponse(std::string_view method, apitypes::StreamFrame& frame) const {
  compat::Message m{compat::KindResponse, std::string(method), compat::MakeBody(std::move(frame.Payload.text))};
  compat::Translation t = conn_->History().Upgrade(revision_, m);
  if (t.error) {
    return base::Errorf("translating {} response from API revision {}: {}", method, revision_.value(), t.error);
  }
  frame.Payload.text = t.message.Body ? *t.message.Body : std::string();
  return {};
}

namespace {

struct Span {
  size_t begin = 0, end = 0;
  bool found() const { return end != 0; }
};

// The spans of members "type" and "payload" of the object at [off, off+len)
// of text; false when the object is malformed, lacks either, or repeats one.
bool envelopeSpans(std::string_view text, size_t off, size_t len, Span& type, Span& payload) {
  std::string_view obj = text.substr(off, len);
  internal::jsonscan::TopLevelField fields[] = {{.Name = "type"}, {.Name = "payload"}};
  if (!internal::jsonscan::TopLevelFields(obj, fields)) return false;
  for (auto& f : fields) {
    if (!f.Found || f.Duplicate) return false;
  }
  auto at = [&](std::string_view v) {
    size_t b = size_t(v.data() - text.data());
    return Span{b, b + v.size()};
  };
  type = at(fields[0].Value);
  payload = at(fields[1].Value);
  return true;
}

std::optional<std::string> typeName(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  std::string_view inner = v.substr(1, v.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return internal::jsonscan::StringValue(v);
}

}  // namespace

// The Client's own calls that stand on a control client.

base::Result<std::shared_ptr<ControlClient>> Client::Control(const base::Context& ctx,
                                                             const std::vector<ControlOption>& opts) const {
  ControlOptions o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  detail::EarlySent early;
  JOV_ASSIGN_OR_RETURN(auto conn, openControlConn(ctx, o, &early));
  auto impl = std::make_shared<ControlClient>(*this, std::move(conn), o.eventQueueLimit);
  impl->adoptEarly(std::span(o.early).first(early.count), early.err ? &o.early[early.count] : nullptr, early.err);
  impl->Start();
  // The read loop keeps the client it reads for; the caller's handle ends
  // the connection when its last copy goes, so a forgotten client never
  // outlives its owner.
  struct Owner {
    std::shared_ptr<ControlClient> c;
    ~Owner() {
      if (c) c->CloseNow();
    }
  };
  auto owner = std::make_shared<Owner>();
  owner->c = impl;
  return std::shared_ptr<ControlClient>(owner, impl.get());
}

base::Result<std::string> Client::InvokeRaw(const base::Context& ctx, std::string_view method,
                                            std::string_view args) {
  JOV_ASSIGN_OR_RETURN(auto control, Control(ctx));
  auto [frame, err] = control->InvokeRawFrame(ctx, method, args);
  control->CloseNow();
  if (err) return base::Unexpected(err);
  return std::move(frame->Payload.text);
}

std::optional<apitypes::StreamFrame> ControlClient::upgradeEvent(apitypes::StreamFrame frame) const {
  return detail::UpgradeEvent(conn_->History(), revision_, std::move(frame));
}

namespace detail {

std::optional<apitypes::StreamFrame> UpgradeEvent(const compat::Registry& history, compat::Revision revision,
                                                  apitypes::StreamFrame frame) {
  const compat::Registry* history_ = &history;
  compat::Revision revision_ = revision;
  const std::string& text = frame.Payload.text;
  Span type, body;
  if (!envelopeSpans(text, 0, text.size(), type, body)) return frame;
  auto name = typeName(std::string_view(text).substr(type.begin, type.end - type.begin));
  if (!name) return frame;
  if (*name == "session_event") {
    std::string_view outer_payload = std::string_view(text).substr(body.begin, body.end - body.begin);
    auto inner = internal::jsonscan::TopLevelValue(outer_payload, "event");
    if (!inner) return frame;
    size_t off = size_t(inner->data() - text.data());
    if (!envelopeSpans(text, off, inner->size(), type, body)) return frame;
    name = typeName(std::string_view(text).substr(type.begin, type.end - type.begin));
    if (!name) return frame;
  }
  if (body.begin < type.end) return frame;
  if (!history_->Exists(revision_, *name)) return std::nullopt;
  // No change applies: the event is queued as the very bytes that arrived.
  if (compat::Len(history_->Chain(revision_, *name)) == 0) return frame;
  compat::Body old_body = compat::MakeBody(text.substr(body.begin, body.end - body.begin));
  compat::Translation t = history_->Upgrade(revision_, {compat::KindEvent, *name, old_body});
  if (t.error) {
    if (base::Is(t.error, compat::ErrMessageDoesNotExist)) return std::nullopt;
    return frame;
  }
  if (t.message.Name == *name && t.message.Body == old_body) return frame;
  std::string out;
  out.reserve(text.size() + 64);
  out.append(text, 0, type.begin);
  if (t.message.Name == *name) {
    out.append(text, type.begin, type.end - type.begin);
  } else {
    base::json::AppendString(out, t.message.Name);
  }
  out.append(text, type.end, body.begin - type.end);
  if (t.message.Body) out.append(*t.message.Body);
  out.append(text, body.end, std::string::npos);
  frame.Payload.text = std::move(out);
  return frame;
}

}  // namespace detail
}  // namespace sdk::apiclient
