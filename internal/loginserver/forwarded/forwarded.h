// The identity a login server attaches to each request it hands to an
// account's own server: URL-safe base64 without padding over one JSON object
// {"v": 1, "principal": {...}, "account": "name"}.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "internal/server/identity/identity.h"
#include "sdk/apitypes/client.h"

namespace internal::loginserver::forwarded {

inline constexpr std::string_view kHeader = "X-Jov-Forwarded-Identity";
inline constexpr int kVersion = 1;

struct envelope {
  int Version = 0;
  sdk::apitypes::Principal Principal;
  std::string Account;
  JOV_JSON_FIELDS(field(&envelope::Version, "v"), field(&envelope::Principal, "principal"),
                  field(&envelope::Account, "account"))
};

// The caller's principal and the account the request is for.
base::Result<std::pair<server::identity::Principal, std::string>> Decode(std::string_view value);

// The header value for an envelope, as a login server writes it.
base::Result<std::string> Encode(const envelope& e);

}  // namespace internal::loginserver::forwarded
