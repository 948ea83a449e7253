// The records of client.inspect. client.list's records and ClientView, which
// the client events carry too, are in client.h.
#pragma once

#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/keymap.h"

namespace sdk::apitypes {

// ClientInspectInput names the client to describe: any client, not only the caller.
struct ClientInspectInput {
  ::sdk::apitypes::ClientID ClientID;

  bool operator==(const ClientInspectInput&) const = default;

  JOV_JSON_FIELDS(field(&ClientInspectInput::ClientID, "client_id", "The client to describe."))
};

struct ClientInspectOutput {
  ClientView Client;
  std::vector<Action> Actions;

  bool operator==(const ClientInspectOutput&) const = default;

  JOV_JSON_FIELDS(field(&ClientInspectOutput::Client, "client", "The client as the server knows it now."),
                  field(&ClientInspectOutput::Actions, "actions", omitempty,
                        "The actions the client offers, from its latest client.keymap request that listed any. "
                        "Left out if it never offered any."))
};

}  // namespace sdk::apitypes
