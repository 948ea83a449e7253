// What the script host puts into the context of a script's API call: the
// other server the call is addressed to, when the script chose one.
//
//   ctx = script::WithServer(ctx, {.Name = "laptop", .ID = "srv-2"});
//   if (auto target = script::ServerFromContext(ctx)) ... relay to target->Name ...
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/sync/context.h"
#include "sdk/apitypes/client_calls.h"

namespace internal::script {

// Another server that the calling client is connected to: the record a
// client_call_requested event names it by.
using ActionServer = ::sdk::apitypes::ActionServer;

inline constexpr base::ContextKey<ActionServer> kServerKey{"script.server"};

inline base::Context WithServer(const base::Context& ctx, ActionServer server) {
  return base::WithValue(ctx, kServerKey, std::move(server));
}

// The server the call is addressed to, and whether there is one.
inline std::optional<ActionServer> ServerFromContext(const base::Context& ctx) {
  if (const ActionServer* s = ctx.Value(kServerKey)) return *s;
  return std::nullopt;
}

}  // namespace internal::script
