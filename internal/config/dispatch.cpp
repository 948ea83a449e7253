// Key dispatch and action calls into the script of the last load. They read
// the published result once and never take loadMu; the owner recorded in
// the context is what refuses a call that comes back from the same script.
#include "base/text/format.h"
#include "internal/client/script.h"
#include "internal/config/config.h"
#include "internal/config/loader_internal.h"
#include "internal/script/script.h"

namespace internal::config {

bool Loader::Interested(const script::Event& event, const ::sdk::block::input::KeySequence& prefix) const {
  if (closed_.load()) return false;
  auto vm = heldVM();
  return vm && vm->InterestedInSequence(prefix, event);
}

base::Result<bool> Loader::DispatchKey(const base::Context& ctx, const script::Event& event,
                                       const ::sdk::block::input::KeySequence& prefix) {
  if (closed_.load()) return base::Unexpected(ErrClosed);
  if (::internal::client::ActiveOwnerFromContext(ctx) == this) return base::Unexpected(ErrSelfCall);
  auto vm = heldVM();
  if (!vm || !vm->InterestedInSequence(prefix, event)) return false;
  script::DispatchResult r = vm->DispatchSequence(::internal::client::WithActiveOwner(ctx, this), prefix, event);
  // The script host always delivers both answers, so these waits end; the
  // dispatch's own time limit bounds them.
  auto handled = r.Handled.Recv(base::Background());
  auto err = r.Done.Recv(base::Background());
  if (err && *err) return base::Unexpected(*err);
  if (!handled) return base::Unexpected(script::ErrScriptClosed);
  return *handled;
}

base::Result<script::InvokeOutcome> Loader::Invoke(const base::Context& ctx, const script::InvokeRequest& req) {
  if (closed_.load()) return base::Unexpected(ErrClosed);
  if (::internal::client::ActiveOwnerFromContext(ctx) == this) return base::Unexpected(ErrSelfCall);
  auto vm = heldVM();
  if (!vm || !vm->HasAction(req.Name)) {
    return base::Unexpected(base::Errorf("{} {}", ErrNoAction, base::Quote(req.Name)));
  }
  auto out = vm->Invoke(::internal::client::WithActiveOwner(ctx, this), req);
  if (out) return out;
  base::Error err = shortenError(out.error());
  if (isCloseError(ctx, err)) return base::Unexpected(base::Errorf("{}: {}", ErrClosed, err));
  return base::Unexpected(err);
}

bool Loader::isCloseError(const base::Context& ctx, const base::Error& err) const {
  if (!closed_.load()) return false;
  if (base::Is(err, script::ErrScriptClosed)) return true;
  return base::Is(err, base::ErrCanceled) && !ctx.Err();
}

base::Error Loader::shortenError(const base::Error& err) const {
  constexpr std::string_view kPanic = "script panic: ";
  const std::string prefix = dirPrefix();
  const std::string text = err.message();
  std::string_view head;
  std::string_view rest = text;
  if (rest.starts_with(kPanic)) {
    head = kPanic;
    rest.remove_prefix(kPanic.size());
  }
  if (prefix.empty() || !rest.starts_with(prefix)) return err;
  rest.remove_prefix(prefix.size());
  return base::MakeError<shortenedError>(std::string(head) + std::string(rest), err);
}

}  // namespace internal::config
