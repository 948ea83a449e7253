/*
 * Serves block.method, block.event and block.close and builds the schema settings their
 * descriptions use. The handlers decode the arguments and pass them to one shared Blocks object,
 * which looks up the session before it touches a block. Method calls then wait for the session's
 * answer, while events are dispatched and closes return the new revision. Decoding failures become
 * invalid-request errors, and errors from the session lookup or the session itself are passed on
 * as they are.
 */
#include "base/text/format.h"
#include "internal/client/client.h"
#include "internal/server/registry/routing.h"

namespace internal::server {
namespace {

namespace action = ::sdk::block::action;
namespace js = ::internal::jsonschema;
using base::Errorf;

js::SchemaPtr describedString(std::string description = {}) {
  auto s = js::TypeSchema("string");
  s->description = std::move(description);
  return s;
}

// Only type is required, matching the decoder, which reads a key event without a payload as one
// with no fields set.
js::SchemaPtr eventEnvelopeSchema() {
  auto s = js::TypeSchema("object");
  s->AddProperty("type", describedString("The kind of event, such as key, paste, mouse, wheel, or focus."));
  auto payload = js::TypeSchema("object");
  payload->description = "The event's fields. Leaving it out is the same as an empty object.";
  s->AddProperty("payload", payload);
  s->required = {"type"};
  return s;
}

::sdk::block::api::SchemaOptions makeServerOptions() {
  ::sdk::block::api::SchemaOptions o;
  // Raw JSON gets a schema without a type because any value may stand there. The ID types below
  // are described as plain strings, the form they have in the arguments.
  o.Set<base::json::Raw>(js::NewSchema());
  o.Set<apitypes::BlockID>(js::TypeSchema("string"));
  o.Set<apitypes::SessionID>(js::TypeSchema("string"));
  o.Set<apitypes::WindowID>(js::TypeSchema("string"));
  o.Set<apitypes::ClientID>(js::TypeSchema("string"));
  o.Set<apitypes::Label>(js::TypeSchema("string"));
  o.Set<apitypes::ErrorCode>(js::TypeSchema("string"));
  o.Set<event::JSONEvent>(eventEnvelopeSchema());
  return o;
}

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. Its address is what the handlers and block.close pass on as their source of settings.
const ::sdk::block::api::SchemaOptions& serverSchemaOptions() {
  static const auto o = makeServerOptions();
  return o;
}

Blocks::Blocks(std::shared_ptr<Sessions> sessions, base::Logger log)
    : sessions_(std::move(sessions)), log_(log.With({"resource", "blocks"})) {}

// The Blocks object must already be owned by a shared_ptr, or shared_from_this throws. Both
// handlers and the close lambda hold that pointer, so the object lives as long as any of them. An
// issuer set with setData after registration still takes effect, since data_ is read at each call.
void Blocks::Register(netapi::Router& router) {
  auto self = shared_from_this();
  // Registered without OrderedHandler, unlike the two below: this call stays in awaitAction until
  // the session answers, however long that takes.
  router.Handle("block.method", std::make_shared<blockMethodHandler>(self));
  router.Handle("block.event", netapi::OrderedHandler(std::make_shared<blockEventHandler>(self)));
  router.Handle("block.close",
                netapi::OrderedHandler(netapi::TypedHandler<apitypes::BlockCloseInput, apitypes::BlockCloseOutput>(
                    "block.close", "Close a block and end the program running in it.",
                    [self](const base::Context& ctx, const netapi::Request&, apitypes::BlockCloseInput& in) {
                      return self->close(ctx, in);
                    },
                    &serverSchemaOptions)));
}

// An empty requiredCreator accepts a block of any creator, which is how block.method itself calls
// this.
base::Result<netapi::Output> Blocks::serveMethod(const base::Context& ctx, const netapi::Request& req,
                                                 std::string_view requiredCreator) const {
  auto in = decodeBlockMethodInput(req.Args);
  if (!in) return base::Unexpected(netapi::NewInvalidRequestError(in.error()));
  return method(ctx, requiredCreator, *in);
}

base::Result<netapi::Output> Blocks::method(const base::Context& ctx, std::string_view requiredCreator,
                                            const BlockMethodInput& in) const {
  // Checked before the session lookup, so a request with no block and an unknown session is told
  // about the block.
  if (in.BlockID.IsZero()) return base::Unexpected(netapi::NewInvalidRequestError(base::New("block_id is required")));
  auto [s, ok] = sessions_->Lookup(in.SessionID);
  if (!ok) return base::Unexpected(base::MakeError<SessionNotFoundError>(in.SessionID));
  if (!requiredCreator.empty()) {
    // A block of another creator ends the call with a 409 conflict: with "a" required and a block
    // created by "b", nothing reaches the session. When GetBlock finds no block there is no
    // creator to compare, and the action below gives the answer.
    if (auto b = s->GetBlock(in.BlockID); b && b->CreatorName() != requiredCreator) {
      return base::Unexpected(base::MakeError<BlockCreatorMismatchError>(std::string(requiredCreator), in.Method,
                                                                          in.BlockID, b->CreatorName()));
    }
  }
  action::RawAPIAction call;
  call.Caller = callerFromContext(ctx);
  call.Target = in.BlockID;
  call.Method = in.Method;
  call.Args = in.Args;
  // The result goes out as the reply's JSON text alone (awaitAction).
  std::vector<session::ActionOption> options{session::WithWaitContext(ctx), session::WithCallerWaiting(),
                                             session::WithTextReply()};
  // A ticket issuer goes along only when the context carries a client and setData has supplied a
  // function. Without either, the call still runs, just without that option.
  if (auto c = ::internal::client::FromContext(ctx); c && data_) {
    options.push_back(session::WithTicketIssuer(data_(s, c, in.BlockID)));
  }
  return awaitAction(s->Action(BlockID{}, action::Action(std::move(call)), std::move(options)));
}

// Exactly one of block_id and window_id must be set; a window stands for its focused block.
base::Result<apitypes::BlockCloseOutput> Blocks::close(const base::Context& ctx,
                                                       const apitypes::BlockCloseInput& in) const {
  if (!in.BlockID.IsZero() && !in.WindowID.IsZero()) {
    return base::Unexpected(session::validationErrorf("block_id and window_id are mutually exclusive"));
  }
  if (in.BlockID.IsZero() && in.WindowID.IsZero()) {
    return base::Unexpected(session::validationErrorf("block_id or window_id is required"));
  }
  auto [s, ok] = sessions_->Lookup(in.SessionID);
  if (!ok) return base::Unexpected(base::MakeError<SessionNotFoundError>(in.SessionID));
  BlockID target = in.BlockID;
  if (!in.WindowID.IsZero()) {
    auto w = s->GetWindow(in.WindowID);
    if (!w) return base::Unexpected(base::MakeError<session::WindowNotFoundError>(in.WindowID, false));
    // Resolved once, so the keep_last check, the close and the reply all name the same block even
    // if focus moves meanwhile.
    target = w->FocusedBlock().first;
  }
  // Blocks are counted over all layers of a window. One block in each of two layers gives 2, so
  // either may be closed; a count of 1 with the target present means it is the last one. A target
  // found in no window passes here and is left to CloseBlock.
  if (in.KeepLast) {
    apitypes::SessionView view = s->View();
    for (const auto& w : view.Windows) {
      int64_t count = 0;
      bool here = false;
      for (const auto& l : w.Layers) {
        for (const auto& b : l.Blocks) {
          count++;
          here = here || b.BlockID == target;
        }
      }
      if (here && count == 1) {
        return base::Unexpected(
            session::validationErrorf("cannot close the last block in window {}", w.WindowID.String()));
      }
    }
  }
  // May be null, so the undo option below falls back to a zero ClientID when there is no client or
  // the request is not undoable.
  auto client = ::internal::client::FromContext(ctx);
  std::vector<session::CloseOption> options{
      session::WithCloseFocusHistory(sessions_->recentFocusFor(ctx, in.SessionID)),
      session::WithCloseUndo(in.Undoable && client ? client->ID() : ClientID{}),
  };
  auto rev = s->CloseBlock(target, std::move(options));
  if (!rev) return base::Unexpected(rev.error());
  // Reached only after a successful close, so a failed one records no focus change.
  sessions_->recordFocusAfter(ctx, *s);
  return apitypes::BlockCloseOutput{target, *rev};
}

// Returns an empty error on success. The session is checked first, so an unknown session is
// reported even when the event is missing too.
base::Error Blocks::event(const base::Context& ctx, const SessionID& sid, const BlockID& b,
                          const std::optional<ClientEvent>& ev) const {
  auto [s, ok] = sessions_->Lookup(sid);
  if (!ok) return base::MakeError<SessionNotFoundError>(sid);
  if (!ev) return netapi::NewInvalidRequestError(base::New("event is required"));
  // An unrecognized type such as "no_such" decodes without error and is refused only here. Testing
  // it before IsSendable lets the message quote the type as the client sent it.
  if (const auto* u = std::get_if<::sdk::block::event::UnknownEvent>(&*ev)) {
    return netapi::NewInvalidRequestError(
        Errorf("event type {} is not supported by this server", base::Quote(u->Type)));
  }
  if (!::sdk::block::event::IsSendable(*ev)) {
    return netapi::NewInvalidRequestError(
        Errorf("event type {} is sent only by the server, not by a client", base::Quote(eventTypeName(*ev))));
  }
  return s->DispatchBlockEvent(ctx, b, *ev);
}

// The output schema is left open because the result's shape depends on the method called.
blockMethodHandler::blockMethodHandler(std::shared_ptr<const Blocks> b)
    : b_(std::move(b)), input_(netapi::DeferredSchema<BlockMethodInput>(&serverSchemaOptions)),
      output_(::internal::jsonschema::NewSchema()) {}

base::Result<netapi::Output> blockMethodHandler::ServeAPI(const base::Context& ctx, const netapi::Request& req) const {
  return b_->serveMethod(ctx, req, "");
}

std::vector<netapi::MethodDesc> blockMethodHandler::MethodDesc() const {
  return {netapi::MethodDesc{"block.method", "Call a method that a block provides and return its result.", input_,
                             output_, false, false}};
}

blockEventHandler::blockEventHandler(std::shared_ptr<const Blocks> b)
    : b_(std::move(b)), input_(netapi::DeferredSchema<BlockEventInput>(&serverSchemaOptions)),
      output_(netapi::DeferredSchema<BlockEventOutput>(&serverSchemaOptions)) {}

base::Result<netapi::Output> blockEventHandler::ServeAPI(const base::Context& ctx, const netapi::Request& req) const {
  auto in = decodeBlockEventInput(req.Args);
  if (!in) return base::Unexpected(netapi::NewInvalidRequestError(in.error()));
  // The error goes out unwrapped, since event has already chosen its kind; only decoding errors
  // are turned into invalid requests here.
  if (base::Error err = b_->event(ctx, in->session, in->block, in->ev)) return base::Unexpected(err);
  return netapi::Output::Of(BlockEventOutput{});
}

std::vector<netapi::MethodDesc> blockEventHandler::MethodDesc() const {
  return {netapi::MethodDesc{"block.event", "Send an input event, such as a key press or a paste, to a block.", input_,
                             output_, true, false}};
}

}  // namespace internal::server
