// The routes' view of the real server object: client streams, dispatch
// facts, the help catalogue and the data plane, each passed through to
// server::Server.
//
//   auto api = http::NewServerAPI(srv);
//   auto routes = http::NewConfig(http::NewTransportConfig(srv, {.Logger = log}));
#pragma once

#include <memory>

#include "internal/server/http/api.h"
#include "internal/server/http/http.h"

namespace internal::server {
class Server;
}

namespace internal::server::http {

std::shared_ptr<ServerAPI> NewServerAPI(std::shared_ptr<server::Server> srv);

// cfg with the routes' API set to srv's and the guide pages rendered from
// the live catalogue, unless cfg already has them.
Config NewTransportConfig(std::shared_ptr<server::Server> srv, Config cfg = {});

// The guide renderer over renderLLMSTxt and renderLLMSHTML.
GuideRenderer NewGuideRenderer();

}  // namespace internal::server::http
