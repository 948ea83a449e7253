// client.perform: one client asks another to perform an action the other
// declared, queued behind the asked client's other requests, and waits a
// bounded time for its answer.
#include <algorithm>

#include "base/sync/select.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/server/streams/client_calls_stream.h"
#include "internal/server/streams/client_ports.h"
#include "internal/server/registry/routing.h"

namespace internal::server {
namespace {

constexpr auto kDefaultPerformLimit = std::chrono::seconds(10);
constexpr auto kMaxPerformLimit = std::chrono::seconds(30);

// Built once, on first use, and then shared. A ClientID is described to callers as a plain string.
const ::sdk::block::api::SchemaOptions& performSchemaOptions() {
  static const auto o = [] {
    ::sdk::block::api::SchemaOptions o = serverSchemaOptions();
    o.Set<apitypes::ClientID>(::internal::jsonschema::TypeSchema("string"));
    return o;
  }();
  return o;
}

// Folds error codes into the few outcomes that are reported. Anything not listed, such as
// client_unavailable or too_large, counts as failed.
std::string_view outcomeOf(const apitypes::ErrorCode& code) {
  const std::string& c = code.String();
  if (c == "refused" || c == "bad_request" || c == "not_supported") return "refused";
  if (c == "timeout") return "timeout";
  return "failed";
}

}  // namespace

void registerClientPerform(StreamServer& server, netapi::Router& router) {
  router.Handle("client.perform",
                netapi::TypedHandler<apitypes::ClientPerformInput, apitypes::ClientPerformOutput>(
                    "client.perform", "Ask another client to perform one of its actions and wait for its answer.",
                    [&server](const base::Context& ctx, const netapi::Request& req, apitypes::ClientPerformInput& in) {
                      return serveClientPerform(server, ctx, req, in);
                    },
                    &performSchemaOptions));
}

// Checks the input in order, finds the asked client, runs the request and then reports it. Returns
// before perform, for bad input or an unknown client, emit no event, since no asked stream has
// taken part yet.
base::Result<apitypes::ClientPerformOutput> serveClientPerform(StreamServer& server, const base::Context& ctx,
                                                               const netapi::Request& req,
                                                               const apitypes::ClientPerformInput& in) {
  const auto requester = ::internal::client::FromContext(ctx);
  if (!requester) {
    return base::Unexpected(actionErrorf("bad_request", "client.perform must be sent on a client connection"));
  }
  if (in.ClientID.IsZero()) return base::Unexpected(actionErrorf("bad_request", "client_id is required"));
  if (in.Action.empty()) return base::Unexpected(actionErrorf("bad_request", "action is required"));
  if (in.Action.size() > apitypes::kMaxPerformActionBytes) {
    return base::Unexpected(actionErrorf("bad_request", "action must be at most {} bytes, but it is {} bytes",
                                         apitypes::kMaxPerformActionBytes, in.Action.size()));
  }
  if (in.TimeoutMS < 0) return base::Unexpected(actionErrorf("bad_request", "timeout_ms must not be negative"));
  // The pointer is held until the function returns, because perform and reportPerformed both work
  // on a reference to the stream.
  StreamPtr asked = server.streams().lookup(in.ClientID);
  if (!asked) return base::Unexpected(base::MakeError<ClientNotFoundError>(in.ClientID));
  apitypes::PerformRequester who{requester->ID(), requester->Info(), requester->Principal().API()};
  base::Result<apitypes::ClientPerformOutput> out;
  {
    // The guard covers only the blocking part; the inner scope ends it before the outcome is
    // reported.
    netapi::WaitGuard waiting = req.StartWait();
    out = perform(*asked, ctx, who, in);
  }
  // Reached for success and for each failure inside perform, including requests refused before
  // anything was sent.
  reportPerformed(*asked, in.Action, out ? base::Error() : out.error(), who);
  return out;
}

// The name used in error texts, taken from the first field that is set. A label desk appears in
// quotes, a name term with version 2 appears as term 2, and the ID is the last resort.
std::string displayName(const Stream& s) {
  const apitypes::ClientInfo info = s.Info();
  if (!info.Label.empty()) return base::Quote(info.Label);
  if (!info.Name.empty()) return info.Version.empty() ? info.Name : info.Name + " " + info.Version;
  if (!info.Kind.empty()) return info.Kind.String();
  return s.ID().String();
}

// Zero and negative values give the default of 10 s, 1500 gives 1.5 s, and 30000 or more gives 30
// s. The upper bound is compared in milliseconds, before the conversion to nanoseconds, so a huge
// value cannot overflow.
std::chrono::nanoseconds performLimit(int64_t timeoutMS) {
  if (timeoutMS <= 0) return kDefaultPerformLimit;
  if (timeoutMS >= std::chrono::milliseconds(kMaxPerformLimit).count()) return kMaxPerformLimit;
  return std::chrono::milliseconds(timeoutMS);
}

// Returns the arguments to send on: an empty value when they are missing or null, otherwise the
// trimmed text.
base::Result<base::json::Raw> checkPerformRequest(Stream& asked, std::string_view name, std::string_view action,
                                                  const base::json::Raw& args) {
  const auto& record = asked.client();
  const auto declared = record->Actions();
  // A client that declared no actions at all is not filtered here; the request goes on and the
  // client decides for itself.
  if (!declared.empty() && std::none_of(declared.begin(), declared.end(),
                                        [&](const apitypes::Action& a) { return a.Name == action; })) {
    return base::Unexpected(actionErrorf("not_supported", "{} does not offer {}", name, base::Quote(action)));
  }
  const std::string_view text = base::TrimSpace(args.text);
  if (text.empty() || text == "null") return base::json::Raw{};
  if (text.front() != '{') return base::Unexpected(actionErrorf("bad_request", "args must be a JSON object"));
  auto [schema, known] = record->ActionSchema(action);
  // Arguments are validated only when the action has a schema and the server has keymaps
  // configured; otherwise they pass on as given.
  if (schema) {
    if (const Keymaps* keymaps = asked.server().config().clientMethods.keymaps) {
      if (base::Error err = keymaps->ValidateArgs(action, *schema, text)) {
        return base::Unexpected(newActionError("bad_request", base::New(err.message())));
      }
    }
  }
  return base::json::Raw{std::string(text)};
}

base::Result<apitypes::ClientPerformOutput> perform(Stream& asked, const base::Context& ctx,
                                                    const apitypes::PerformRequester& requester,
                                                    const apitypes::ClientPerformInput& in) {
  const std::string name = displayName(asked);
  // Checked before admission, so a request to a client that is waiting to reconnect takes no place
  // in the queue.
  if (!asked.client()->ConnectionLostAt().IsZero()) {
    return base::Unexpected(actionErrorf("client_unavailable", "{} is waiting to reconnect", name));
  }
  auto args = checkPerformRequest(asked, name, in.Action, in.Args);
  if (!args) return base::Unexpected(args.error());

  // Admission bounds how many requests may wait or run for one client. A null turn means the limit
  // is reached; a granted one has to be matched by leave().
  auto turn = asked.calls().performs.admit();
  if (!turn) {
    return base::Unexpected(actionErrorf("client_unavailable", "{} is busy: {} requests are already waiting", name,
                                         performQueue::kMaxAdmitted));
  }
  // Gives the place back on each way out from here on. It is declared before the cleanup object
  // below and so destroyed after it: the turn comes free first, then the place.
  struct leaver {
    Stream& s;
    ~leaver() { s.calls().performs.leave(); }
  } leave{asked};

  // Waiting in the turn queue's send keeps arrival order; the wait ends
  // with the requester or with the asked client's stream.
  auto [waitCtx, cancelWait] = base::WithCancel(ctx);
  // Ties the wait to the asked client as well. Without it a requester would stay queued behind a
  // closed stream until its own context ended.
  auto stopOnClose = base::AfterFunc(asked.context(), [cancel = cancelWait] { cancel(); });
  // Putting the token into the channel takes the turn, and receiving it again gives the turn to
  // the next request in line.
  base::Error waitErr = turn->Send(waitCtx, true);
  stopOnClose.Stop();
  cancelWait();
  // The turn may come free as the stream closes, before the wait notices.
  if (!waitErr && asked.context().Err()) {
    (void)turn->TryRecv();
    waitErr = asked.context().Err();
  }
  if (waitErr) {
    // Closing the asked stream also cancels waitCtx, so the wait error alone cannot say who left.
    // The asked client's context is looked at first, and only then is the requester blamed.
    if (asked.context().Err()) {
      return base::Unexpected(actionErrorf("client_unavailable", "{} disconnected while the request waited", name));
    }
    return base::Unexpected(base::Errorf("waiting for {} to take the request: {}", name, ctx.Err() ? ctx.Err() : waitErr));
  }

  // Registered before the event is sent, so that even an immediate answer finds its entry.
  auto [id, reply] = asked.calls().pending.add(true);
  base::Timer timer;
  // Runs on each return below: it stops the timer, drops the pending entry and frees the turn. The
  // timer is held by reference because it is only armed later, after the event has gone out.
  struct cleanup {
    Stream& s;
    const std::string& id;
    base::Timer& timer;
    base::Chan<bool> turn;
    ~cleanup() {
      timer.Stop();
      s.calls().pending.remove(id);
      (void)turn.TryRecv();
    }
  } done{asked, id, timer, *turn};

  apitypes::ClientPerformRequested ev{id,           in.Action,  *args, apitypes::ActionOrigin(in.Origin),
                                      in.SessionID, in.BlockID, requester};
  auto sent = asked.sendEventOnConn(ev);
  // Nothing has reached the client yet, so the request ends here without starting its time limit.
  // An event over the size limit gets a code of its own.
  if (!sent) {
    const char* code = base::Is(sent.error(), ErrEventTooLarge) ? "too_large" : "client_unavailable";
    return base::Unexpected(
        actionErrorf(code, "cannot ask {} to perform {}: {}", name, base::Quote(in.Action), sent.error()));
  }
  // The limit starts only after sending, so time spent in the queue does not count against the
  // answer.
  const auto limit = performLimit(in.TimeoutMS);
  timer = asked.server().clock().NewTimer(limit);

  std::optional<callReply> answer;
  // The case numbers are positions in this list: 0 reply, 1 asked stream closed, 2 connection used
  // for sending lost, 3 requester's context, and the timer as default. Reordering the list means
  // renumbering the cases.
  switch (base::WaitAny({reply.Readable(), asked.context(), *sent, ctx, timer.Fired()})) {
    case 0:
      if (auto r = reply.TryRecv()) answer = std::move(*r);
      break;
    case 1:
      return base::Unexpected(actionErrorf("client_unavailable", "{} disconnected while the request waited", name));
    case 2:
      // An answer may have come in just as the connection went away. If abandon hands one back it
      // is used like any other, and only otherwise does the request fail.
      answer = asked.calls().pending.abandon(id, reply);
      if (!answer) {
        return base::Unexpected(
            actionErrorf("client_unavailable", "{} lost its connection before it answered", name));
      }
      break;
    case 3:
      return base::Unexpected(
          base::Errorf("waiting for {} to perform {}: {}", name, base::Quote(in.Action), ctx.Err()));
    default:
      return base::Unexpected(
          actionErrorf("timeout", "{} did not answer within {}", name, base::FormatDuration(limit)));
  }
  if (!answer) return base::Unexpected(actionErrorf("client_unavailable", "{} did not answer", name));
  // The asked client's own error is passed on unchanged, so its code also decides the reported
  // outcome.
  if (answer->err) return base::Unexpected(answer->err);
  apitypes::ClientPerformOutput out;
  // A JSON null from the client counts as no result, and Result keeps its default value.
  if (base::TrimSpace(answer->result.text) != "null") out.Result = std::move(answer->result);
  out.PerformedBy = asked.ID();
  return out;
}

// Emits one event about the request and writes a debug line with the same outcome. A null error
// means the action was performed.
void reportPerformed(Stream& asked, std::string_view action, const base::Error& err,
                     const apitypes::PerformRequester& requester) {
  apitypes::ClientPerformed ev;
  ev.ClientID = asked.ID();
  ev.Action = std::string(action);
  ev.Requester = requester;
  if (!err) {
    ev.Outcome = apitypes::PerformOutcome("performed");
  } else {
    const apitypes::ErrorCode code = actionErrorCode(err);
    // The event carries both the folded outcome and the exact code: bad_request, for example, is
    // reported as refused with bad_request kept in the error.
    ev.Outcome = apitypes::PerformOutcome(std::string(outcomeOf(code)));
    ev.Error = apitypes::ClientCallError{code, err.message()};
  }
  const std::string outcome = ev.Outcome.String();
  asked.server().emitEvent(ev);
  asked.server().config().log.Debug("client perform", {"client_id", asked.ID().String()},
                                    {"action", std::string(action)}, {"requester", requester.ClientID.String()},
                                    {"outcome", outcome});
}

}  // namespace internal::server
