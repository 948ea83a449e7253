// The argument records of server.version and server.whoami, which take no
// members. Their results, and the records of server.status and server.stop,
// are in server.h.
#pragma once

#include "base/json/json.h"

namespace sdk::apitypes {

// VersionInput holds the arguments of server.version; it has no members.
struct VersionInput {
  bool operator==(const VersionInput&) const = default;
  JOV_JSON_FIELDS()
};

// ServerWhoamiInput holds the arguments of server.whoami; it has no members.
struct ServerWhoamiInput {
  bool operator==(const ServerWhoamiInput&) const = default;
  JOV_JSON_FIELDS()
};

}  // namespace sdk::apitypes
