// The session's API handler: the bound table, and the focus recorder told
// where a client's focus rests after each call of that client succeeded.
#include "internal/sessionapi/sessionapi.h"

#include <memory>
#include <mutex>

namespace internal::sessionapi {

namespace {

using recentFocusSupplier = std::function<std::vector<session::FocusPlace>()>;
inline constexpr base::ContextKey<recentFocusSupplier> recentFocusKey{"sessionapi.recent-focus"};

}  // namespace

std::function<session::APIHandler(session::Session&)> FocusRecordingHandler(std::shared_ptr<FocusRecorder> recorder) {
  return [recorder](session::Session& s) -> session::APIHandler {
    // Binding the table costs as much as the rest of a session's setup, and
    // a restore rebuilds every saved session at once, most of which no one
    // calls for a while: the first call binds it.
    struct lazyTable {
      std::once_flag once;
      api::API bound;
    };
    auto table = std::make_shared<lazyTable>();
    session::Session* sp = &s;
    return [table, recorder, sp](const base::Context& ctx,
                                 const action::RawAPIAction& call) -> base::Result<api::Any> {
      std::call_once(table->once, [&] { table->bound = Table().Bind(sp); });
      const api::API& bound = table->bound;
      if (!bound.HasMethod(call.Method)) {
        return base::Unexpected(base::MakeError<session::MethodNotFoundError>(call.Method));
      }
      auto [caller, ok] = action::CallerFromContext(ctx);
      if (!recorder || !ok) return bound.CallJSON(ctx, call.Method, call.Args.text);
      apitypes::SessionID id = sp->ID();
      // Nothing is read until a close asks for the places.
      recentFocusSupplier recent = [recorder, caller, id] { return recorder->RecentFocus(caller, id); };
      base::Context withRecent = base::WithValue(ctx, recentFocusKey, std::move(recent));
      auto result = bound.CallJSON(withRecent, call.Method, call.Args.text);
      if (!result) return result;
      session::FocusPlace place = sp->FocusedPlace();
      if (!place.BlockID.IsZero()) recorder->RecordFocus(caller, id, place);
      return result;
    };
  };
}

session::CloseOption closeFocusHistory(const base::Context& ctx) {
  std::vector<session::FocusPlace> recent;
  if (const recentFocusSupplier* supply = ctx.Value(recentFocusKey); supply && *supply) recent = (*supply)();
  return session::WithCloseFocusHistory(std::move(recent));
}

session::CloseOption closeUndo(const base::Context& ctx, bool undoable) {
  auto [caller, ok] = action::CallerFromContext(ctx);
  return session::WithCloseUndo(undoable && ok ? caller.ClientID : apitypes::ClientID());
}

}  // namespace internal::sessionapi
