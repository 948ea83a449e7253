#include "internal/client/client.h"
#include "internal/server/registry/routing.h"
#include "internal/server/help/schema_tables.h"

namespace internal::server {
namespace {

constexpr std::string_view kIdempotentMethods[] = {"session.create", "session.new_block", "session.new_layer",
                                                   "session.new_split", "session.new_window"};

constexpr std::string_view kOrderedMethods[] = {
    "session.close_layer",        "session.close_window",         "session.detach_block",
    "session.disown_block",       "session.float_block",          "session.focus_block",
    "session.focus_direction",    "session.focus_next_pane",      "session.focus_next_window",
    "session.focus_previous_pane", "session.focus_previous_window", "session.focus_window",
    "session.move_block",         "session.move_window",          "session.new_layer",
    "session.new_split",          "session.new_window",           "session.own_block",
    "session.set_layer_state",    "session.swap_blocks",          "session.zoom_block",
};

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

}  // namespace

void Sessions::Register(netapi::Router& router) {
  auto self = shared_from_this();
  auto wrapIdempotent = [this](std::shared_ptr<const netapi::HandlerDesc> h) {
    return idempotent_ ? idempotent_(std::move(h)) : newIdempotentHandler(std::move(h), idempotency_);
  };
  router.Handle("session.create",
                wrapIdempotent(netapi::TypedHandler<apitypes::CreateSessionInput, apitypes::CreateSessionOutput>(
                    "session.create", "Create a session, optionally with its first windows already in it.",
                    [self](const base::Context& ctx, const netapi::Request&, apitypes::CreateSessionInput& in) {
                      return self->create(ctx, in);
                    },
                    &createSchemaOptions)));
  // Quick: the list is copied under the registry's and each session's
  // read lock, which no operation holds while it waits.
  router.Handle("session.list",
                netapi::QuickHandler(netapi::TypedHandler<apitypes::ListSessionsInput, apitypes::ListSessionsOutput>(
                    "session.list", "List the sessions on the server.",
                    [self](const base::Context&, const netapi::Request&,
                           apitypes::ListSessionsInput&) -> base::Result<apitypes::ListSessionsOutput> {
                      return apitypes::ListSessionsOutput{self->snapshot()};
                    },
                    &serverSchemaOptions)));
  router.Handle("session.destroy", netapi::TypedHandler<apitypes::DestroySessionInput, apitypes::EmptyOutput>(
                                       "session.destroy", "Destroy a session and close every block in it.",
                                       [self](const base::Context& ctx, const netapi::Request&,
                                              apitypes::DestroySessionInput& in) -> base::Result<apitypes::EmptyOutput> {
                                         if (base::Error err = self->destroy(ctx, in)) return base::Unexpected(err);
                                         return apitypes::EmptyOutput{};
                                       },
                                       &serverSchemaOptions));
  router.Handle("session.move",
                netapi::TypedHandler<apitypes::MoveSessionInput, apitypes::EmptyOutput>(
                    "session.move", "Move a session to another place in the order that session.list returns.",
                    [self](const base::Context&, const netapi::Request&,
                           apitypes::MoveSessionInput& in) -> base::Result<apitypes::EmptyOutput> {
                      if (base::Error err = self->Move(in.SessionID, in.BeforeSessionID)) return base::Unexpected(err);
                      return apitypes::EmptyOutput{};
                    },
                    &serverSchemaOptions));
  router.Handle("session.transfer_window",
                netapi::OrderedHandler(netapi::TypedHandler<TransferWindowInput, TransferWindowOutput>(
                    "session.transfer_window", "Move a window, with its blocks still running, to another session.",
                    [self](const base::Context& ctx, const netapi::Request&,
                           TransferWindowInput& in) -> base::Result<TransferWindowOutput> {
                      auto c = ::internal::client::FromContext(ctx);
                      auto r = self->TransferWindow(
                          in.Focus.value_or(false),
                          transferRequest{in.SessionID, in.WindowID, in.ToSessionID,
                                          in.BeforeWindowID.value_or(WindowID{}), c ? c->ID() : ClientID{}});
                      if (!r) return base::Unexpected(r.error());
                      return TransferWindowOutput{r->revision, r->toRevision};
                    },
                    &serverSchemaOptions)));
  router.Handle("focus_history.reverse",
                netapi::OrderedHandler(
                    netapi::TypedHandler<apitypes::FocusHistoryReverseInput, apitypes::FocusHistoryReverseOutput>(
                        "focus_history.reverse", "Step back through the focus changes the calling principal made.",
                        [self](const base::Context& ctx, const netapi::Request&,
                               apitypes::FocusHistoryReverseInput& in) { return self->reverseFocus(ctx, in); },
                        &serverSchemaOptions)));

  for (std::string_view name : ::internal::sessionapi::MethodNames()) {
    if (!name.starts_with("session.")) continue;
    std::shared_ptr<const netapi::HandlerDesc> h = std::make_shared<sessionMethodHandler>(self, std::string(name));
    if (listed(kIdempotentMethods, name)) h = wrapIdempotent(std::move(h));
    if (listed(kOrderedMethods, name)) h = netapi::OrderedHandler(std::move(h));
    router.Handle(name, std::move(h));
  }
}

}  // namespace internal::server
