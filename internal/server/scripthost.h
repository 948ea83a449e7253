// Client scripts on the script host: the client records' port (a ScriptHost
// that builds Scripts) over script::Script, sandboxed with the clients'
// limits.
#pragma once

#include <memory>

#include "internal/client/script.h"
#include "sdk/block/api/spec.h"

namespace internal::server {

// The description of one API namespace a client script may call.
class ScriptAPIDescription final : public ::internal::client::APIDescription {
 public:
  explicit ScriptAPIDescription(::sdk::block::api::Descriptor d) : descriptor(std::move(d)) {}
  ::sdk::block::api::Descriptor descriptor;
};

// The host that builds every client script of the server; it keeps no state.
::internal::client::ScriptHost& ClientScriptHost();

}  // namespace internal::server
