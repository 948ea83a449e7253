// What a data-ticket issuer hands back to the method that asked for it.
#pragma once

#include <cstdint>

#include "base/json/json.h"
#include "sdk/apitypes/data/secret.h"

namespace sdk::apitypes {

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
