// The HTTP side of the server that every listener serves: the browser
// origin check in front of both WebSocket routes and the status of a
// failed method call.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "internal/httpserver/httpserver.h"

namespace internal::server::http {

// Whether a request may go on to a WebSocket route. A page over plain HTTP
// that reaches the server by a DNS name, from its own origin, is what a
// DNS-rebinding page looks like: it is refused (403, logged at warn) unless
// an origin pattern allows it. Pages over https, at localhost or at an IP
// address pass; cross-origin pages are the WebSocket accept's to judge.
bool checkOrigin(const base::Logger& logger, const std::vector<std::string>& patterns, httpserver::ResponseWriter& w,
                 const httpserver::Request& r);

// The HTTP-like status of a failed method call, for the control
// connection's error responses.
int statusForError(const base::Error& err);

}  // namespace internal::server::http
