// What a data-ticket issuer hands back to the method that asked for it.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "sdk/apitypes/data/secret.h"
#include "sdk/apitypes/ids.h"

namespace sdk::apitypes {

// DataConnectInput asks for a ticket to one data source of a block. The
// connection must be attached to the block's session.
struct DataConnectInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  std::string DataRefID;
  std::string Subprotocol;

  bool operator==(const DataConnectInput&) const = default;

  JOV_JSON_FIELDS(field(&DataConnectInput::SessionID, "session_id", "The session that holds the block."),
                  field(&DataConnectInput::BlockID, "block_id", "The block."),
                  field(&DataConnectInput::DataRefID, "data_ref_id", "Which of the block's data sources, such as terminal."),
                  field(&DataConnectInput::Subprotocol, "subprotocol", omitempty,
                        "When set, the ticket works only on a data connection that uses this subprotocol."))
};

// DataConnectOutput is a single-use ticket for one data connection and how
// long it stays valid.
struct DataConnectOutput {
  data::Secret Ticket;
  uint32_t ExpiresInMillis = 0;

  bool operator==(const DataConnectOutput&) const = default;

  JOV_JSON_FIELDS(field(&DataConnectOutput::Ticket, "ticket",
                        "The ticket to present when opening the data connection. It can be used once."),
                  field(&DataConnectOutput::ExpiresInMillis, "expires_in_ms",
                        "Milliseconds until the ticket stops being accepted."))
};

}  // namespace sdk::apitypes
