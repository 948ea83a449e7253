#include "internal/server/streams/client_calls.h"

#include <mutex>

#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/text/format.h"
#include "internal/server/streams/client_calls_stream.h"

namespace internal::server {
namespace {

constexpr base::ContextKey<std::string> actionNameKey{"server.actionName"};

struct emptyReply {
  bool operator==(const emptyReply&) const = default;
  JOV_JSON_FIELDS()
};

}  // namespace

// ---------------------------------------------------------------- the coded error

int ClientActionError::status() const {
  static const std::map<std::string, int, std::less<>> statuses = {
      {"bad_request", 400}, {"not_supported", 400},      {"refused", 403},   {"not_found", 404},
      {"conflict", 409},    {"client_unavailable", 409}, {"too_large", 413}, {"timeout", 504},
  };
  if (auto it = statuses.find(Code.String()); it != statuses.end()) return it->second;
  return 500;
}

apitypes::ErrorCode actionErrorCode(const base::Error& err) {
  if (const auto* e = base::As<ClientActionError>(err); e && !e->Code.empty()) return e->Code;
  return apitypes::ErrorCode("internal");
}

base::Context WithActionName(const base::Context& parent, std::string name) {
  return base::WithValue(parent, actionNameKey, std::move(name));
}

std::string ActionNameFromContext(const base::Context& ctx) {
  if (const std::string* s = ctx.Value(actionNameKey)) return *s;
  return {};
}

// ---------------------------------------------------------------- pending calls

std::pair<std::string, replyQueue> pendingCalls::add(bool perform) {
  return addChecked(base::Background(), perform, nullptr, nullptr);
}

std::pair<std::string, replyQueue> pendingCalls::addChecked(const base::Context& ctx, bool perform,
                                                            callCheckFunc check, callAdmitFunc admit) {
  pendingCall call;
  call.perform = perform;
  call.done = ctx;
  call.check = std::move(check);
  call.admit = std::move(admit);
  replyQueue reply = call.reply;
  std::lock_guard l(mu_);
  std::string id = std::to_string(++last_);
  calls_.emplace(id, std::move(call));
  return {std::move(id), std::move(reply)};
}

pendingCalls::takeResult pendingCalls::take(std::string_view id, const base::json::Raw* result) {
  std::lock_guard l(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return {};
  pendingCall& call = it->second;
  if (call.done.Err()) return {};
  if (result != nullptr && call.check) {
    if (base::Error err = call.check(*result)) return {std::nullopt, std::move(err)};
  }
  if (call.admit && !call.admit(result != nullptr)) return {};
  takeResult out{std::move(call), {}};
  calls_.erase(it);
  return out;
}

void pendingCalls::remove(std::string_view id) {
  std::lock_guard l(mu_);
  if (auto it = calls_.find(id); it != calls_.end()) calls_.erase(it);
}

std::optional<callReply> pendingCalls::abandon(std::string_view id, const replyQueue& reply) {
  {
    std::lock_guard l(mu_);
    if (auto it = calls_.find(id); it != calls_.end()) {
      calls_.erase(it);
      return std::nullopt;
    }
  }
  // Taken: the answer is being delivered right now.
  auto r = reply.Recv(base::Background());
  if (!r) return std::nullopt;
  return std::move(*r);
}

size_t pendingCalls::size() const {
  std::lock_guard l(mu_);
  return calls_.size();
}

// ---------------------------------------------------------------- perform queue

std::optional<base::Chan<bool>> performQueue::admit() {
  std::lock_guard l(mu_);
  if (admitted_ >= kMaxAdmitted) return std::nullopt;
  if (!turn_) turn_.emplace(1);
  admitted_++;
  return turn_;
}

void performQueue::leave() {
  std::lock_guard l(mu_);
  admitted_--;
}

int performQueue::admitted() const {
  std::lock_guard l(mu_);
  return admitted_;
}

// ---------------------------------------------------------------- relay

base::Result<replyQueue> startRelay(Stream& s, const base::Context& ctx, std::string_view serverName,
                                    std::string_view serverID, std::string_view method, base::json::Raw args) {
  auto [id, reply] = s.calls().pending.addChecked(ctx, false, nullptr, nullptr);
  auto sent = s.sendEventOnConn(apitypes::ClientCallRequested{id, std::string(serverID), std::string(method), args});
  if (!sent) {
    s.calls().pending.remove(id);
    const char* code = base::Is(sent.error(), ErrEventTooLarge) ? "too_large" : "conflict";
    return base::Unexpected(actionErrorf(code, "cannot ask the client to call {} on {}: {}", method,
                                         base::Quote(serverName), sent.error()));
  }
  const auto limit = s.server().config().calls.remoteCallLimit;
  replyQueue out(1);
  base::Timer timer = s.server().clock().NewTimer(limit);
  auto self = s.shared_from_this();
  base::Go("client-relay", [self, ctx, id = id, reply = reply, out, timer, limit, method = std::string(method),
                            server = std::string(serverName)]() mutable {
    callReply outcome;
    switch (base::WaitAny({reply.Readable(), self->context(), ctx, timer.Fired()})) {
      case 0:
        if (auto r = reply.TryRecv()) outcome = std::move(*r);
        break;
      case 1:
        outcome.err = actionErrorf("conflict", "the connection closed while waiting for the client to call {} on {}",
                                   method, base::Quote(server));
        break;
      case 2:
        outcome.err = base::Errorf("waiting for the client to call {} on {}: {}", method, base::Quote(server),
                                   ctx.Err());
        break;
      default:
        outcome.err =
            base::Errorf("{}: no reply from {} within {}", method, base::Quote(server), base::FormatDuration(limit));
        break;
    }
    // Withdrawn before the caller hears the outcome: a reply that comes
    // after the caller was told the call timed out must be refused, not
    // accepted and dropped.
    self->calls().pending.remove(id);
    timer.Stop();
    (void)out.TrySend(std::move(outcome));
  });
  return out;
}

base::Result<base::json::Raw> relayCall(Stream& s, const base::Context& ctx, std::string_view serverName,
                                        std::string_view serverID, std::string_view method, base::json::Raw args) {
  auto q = startRelay(s, ctx, serverName, serverID, method, std::move(args));
  if (!q) return base::Unexpected(q.error());
  auto r = q->Recv(base::Background());
  if (!r) return base::Unexpected(r.error());
  if (r->err) return base::Unexpected(r->err);
  return std::move(r->result);
}

// ---------------------------------------------------------------- client.reply

std::string cutReplyMessage(std::string message) {
  constexpr size_t kMax = apitypes::kMaxReplyMessageBytes;
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  if (message.size() <= kMax) return message;
  size_t cut = kMax - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) cut--;
  message.resize(cut);
  message += kEllipsis;
  return message;
}

base::Result<apitypes::ClientReplyInput> decodeClientReplyInput(std::string_view args) {
  auto invalid = [](base::Error err) {
    return base::Unexpected(netapi::NewInvalidRequestError(base::Errorf("client reply request: {}", err)));
  };
  apitypes::ClientReplyInput in;
  const refusedMember refused[] = {kRefuseClientID};
  if (base::Error err = decodeClientRequest("client.reply", args, in, refused)) return invalid(std::move(err));
  if (in.CallID.empty()) return invalid(base::New("call_id is required"));
  return in;
}

base::Error serveClientReply(Stream& s, std::string_view args) {
  auto in = decodeClientReplyInput(args);
  if (!in) return in.error();
  if (in->Error) in->Error->Message = cutReplyMessage(std::move(in->Error->Message));
  const bool hasResult = !in->Result.empty();
  if (hasResult == in->Error.has_value()) {
    return actionErrorf("bad_request", "the reply to call {} must set exactly one of result and error",
                        base::Quote(in->CallID));
  }
  auto taken = s.calls().pending.take(in->CallID, hasResult ? &in->Result : nullptr);
  if (taken.checkErr) {
    return actionErrorf("bad_request", "the reply to call {} was not accepted: {}", base::Quote(in->CallID),
                        taken.checkErr);
  }
  if (!taken.call) {
    return actionErrorf("not_found",
                        "no call {} is waiting for a reply: it was never made, was already answered, or timed out",
                        base::Quote(in->CallID));
  }
  callReply reply;
  if (hasResult) {
    reply.result = std::move(in->Result);
  } else if (taken.call->perform) {
    std::string code = in->Error->Code.empty() ? "internal" : in->Error->Code.String();
    reply.err = newActionError(code, base::New(in->Error->Message));
  } else {
    reply.err = base::New(in->Error->Message);
  }
  (void)taken.call->reply.TrySend(std::move(reply));
  return {};
}

base::Result<netapi::Output> serveClientReplyRequest(Stream& s, const base::Context&, const netapi::Request& req) {
  if (base::Error err = serveClientReply(s, req.Args)) return base::Unexpected(err);
  return netapi::Output::Of(emptyReply{});
}

}  // namespace internal::server
