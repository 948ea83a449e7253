// server.config_reload's arguments: none. Its result is in config.h.
#pragma once

#include "base/json/json.h"
#include "sdk/apitypes/config.h"

namespace sdk::apitypes {

struct ServerConfigReloadInput {
  bool operator==(const ServerConfigReloadInput&) const = default;
  JOV_JSON_FIELDS()
};

}  // namespace sdk::apitypes
