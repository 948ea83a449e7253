// The WebSocket carrier: the default Carrier, over the client's HTTPClient.
// The control connection is GET /api/control with subprotocol
// "jov.control.v1"; each data stream is GET /api/data with its data
// subprotocol; "jov.as.<account>" follows when an account is set.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync/clock.h"
#include "sdk/apiclient/carrier.h"
#include "sdk/apiclient/keepalive.h"
#include "sdk/apiclient/url.h"

namespace sdk::apiclient {

class HTTPClient;

std::shared_ptr<Carrier> NewWebSocketCarrier(URL base, std::string account, std::shared_ptr<HTTPClient> http,
                                             KeepaliveSchedule keepalive, base::Clock& clock);

// The WebSocket URL for path: ws for http, wss for https; other schemes fail
// with "unsupported Jov API URL scheme %q".
base::Result<std::string> WebSocketURL(const URL& base, std::string_view path);

}  // namespace sdk::apiclient
