// One HTTP server per bound listener, each with its own connection
// tracking, and their bounded graceful shutdown.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "internal/httpserver/httpserver.h"
#include "internal/server/lifecycle/config.h"

namespace internal::server::lifecycle {

// How long a connection may take to send its request head, and stay idle
// between requests.
inline constexpr std::chrono::seconds kGroupReadHeaderTimeout{10};
inline constexpr std::chrono::seconds kGroupIdleTimeout{120};

class connTracker {
 public:
  void setState(int fd, httpserver::ConnState state);
  // Refuses every connection from now on and ends the ones that have not
  // sent a request yet.
  void closeNewConns();
  int numActive() const;

 private:
  mutable std::mutex mu_;
  std::map<int, httpserver::ConnState> conns_;
  bool inShutdown_ = false;
};

struct listenerGroup {
  std::shared_ptr<NetListener> listener;
  std::shared_ptr<httpserver::Server> server;
  std::shared_ptr<connTracker> conns;

  // Serves until shut down; httpserver::ErrServerClosed after a shutdown.
  base::Error Serve() const;
};

// Serves handler on bound; listener tags each connection and identifies
// each request's caller.
listenerGroup newListenerGroup(httpserver::Handler handler, std::shared_ptr<Listener> listener,
                               std::shared_ptr<NetListener> bound,
                               const base::Logger& logger = {});

// Shuts every group down at once against ctx; requests still running at
// the deadline are counted in one warning and their connections closed.
base::Error shutdownGroups(const base::Context& ctx, const base::Logger& logger,
                           const std::vector<listenerGroup>& groups);

// The identifier the transport asks about each request of listener.
base::Context withListenerIdentifier(const base::Context& ctx, std::shared_ptr<Listener> listener);

}  // namespace internal::server::lifecycle
