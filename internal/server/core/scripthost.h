// Client scripts on the script host: the client records' port (a ScriptHost
// that builds Scripts) over script::Script, sandboxed with the clients'
// limits.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/sync/context.h"
#include "internal/client/script.h"
#include "sdk/block/api/spec.h"

namespace internal::client {
class Client;
}
namespace internal::script {
struct Event;
}
namespace sdk::apitypes {
struct SessionEvent;
}

namespace internal::server {

// The description of one API namespace a client script may call.
class ScriptAPIDescription final : public ::internal::client::APIDescription {
 public:
  using DescribeFunc = const ::sdk::block::api::Descriptor& (*)();
  explicit ScriptAPIDescription(::sdk::block::api::Descriptor d) : own_(std::move(d)) {}
  // Described at the first script that uses it: the session API's table is
  // compiled then, not when the server is built.
  explicit ScriptAPIDescription(DescribeFunc describe) : describe_(describe) {}
  const ::sdk::block::api::Descriptor& descriptor() const { return describe_ ? describe_() : own_; }

 private:
  ::sdk::block::api::Descriptor own_;
  DescribeFunc describe_ = nullptr;
};

// The script host's event of a client record's event.
::internal::script::Event toScriptEvent(const ::internal::client::ScriptEvent& e);

// The host that builds every client script of the server; it keeps no state.
::internal::client::ScriptHost& ClientScriptHost();

// Offers a session event to the client's script without waiting; the name
// of the event when the script's full queue dropped it and the drop is to
// be reported. An event a script cannot hear is skipped.
std::optional<std::string> OfferScriptEvent(::internal::client::Client& c, const base::Context& ctx,
                                            const ::sdk::apitypes::SessionEvent& ev);

}  // namespace internal::server
