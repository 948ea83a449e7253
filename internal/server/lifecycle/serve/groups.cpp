/*
 * Builds an HTTP server around each bound listener and shuts a set of them down together.
 * newListenerGroup wires a connTracker into the server's state hook, so connection events land in
 * setState. shutdownGroups starts one thread per group, which ends connections that have sent
 * nothing, lets Shutdown wait for the rest and then closes the server if that wait failed. Hook
 * and shutdown threads share the tracker's map, so its methods hold mu_.
 */
#include "internal/server/lifecycle/serve/groups.h"

#include <sys/socket.h>

#include <thread>

#include "internal/server/http/http.h"
#include "internal/server/httptransport/httptransport.h"
#include "internal/server/identity/identity.h"

namespace internal::server::lifecycle {
namespace {

class netListenerAdapter final : public httpserver::Listener {
 public:
  explicit netListenerAdapter(std::shared_ptr<NetListener> l) : l_(std::move(l)) {}
  base::Result<base::Fd> Accept(const base::Context& ctx) override { return l_->Accept(ctx); }
  base::Error Close() override { return l_->Close(); }

 private:
  std::shared_ptr<NetListener> l_;
};

}  // namespace

base::Context withListenerIdentifier(const base::Context& ctx, std::shared_ptr<Listener> listener) {
  return httptransport::WithIdentifier(ctx, http::IdentifierOf(std::move(listener)));
}

void connTracker::setState(int fd, httpserver::ConnState state) {
  std::lock_guard lock(mu_);
  switch (state) {
    case httpserver::ConnState::kNew:
      if (inShutdown_) {
        // Accepted after the shutdown began: ended, never served.
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      conns_[fd] = state;
      return;
    // A hijacked connection is no longer the server's, and a closed descriptor's number can be
    // reused, so neither may stay in the map.
    case httpserver::ConnState::kHijacked:
    case httpserver::ConnState::kClosed: conns_.erase(fd); return;
    default: conns_[fd] = state; return;
  }
}

void connTracker::closeNewConns() {
  std::lock_guard lock(mu_);
  // Set under the same lock as the sweep: a connection is either in the map and ended here, or
  // comes later and is ended in setState.
  inShutdown_ = true;
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->second == httpserver::ConnState::kNew) {
      // Under the lock: the descriptor cannot be closed and reused for
      // another connection before it is shut down.
      ::shutdown(it->first, SHUT_RDWR);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

int connTracker::numActive() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [fd, st] : conns_) n += st == httpserver::ConnState::kActive;
  return n;
}

base::Error listenerGroup::Serve() const { return server->Serve(std::make_shared<netListenerAdapter>(listener)); }

listenerGroup newListenerGroup(httpserver::Handler handler, std::shared_ptr<Listener> listener,
                               std::shared_ptr<NetListener> bound, const base::Logger& logger) {
  listenerGroup g;
  g.listener = std::move(bound);
  g.conns = std::make_shared<connTracker>();
  httpserver::Config cfg;
  cfg.Handler = std::move(handler);
  // What the accept loop has to say (accepts failing for want of
  // descriptors) goes to the server's log.
  cfg.Logger = logger;
  cfg.ReadHeaderTimeout = kGroupReadHeaderTimeout;
  cfg.IdleTimeout = kGroupIdleTimeout;
  // The listener is captured by value, so it lives as long as this hook. Its Accept derives the
  // connection's context, and the identifier is added on top.
  cfg.ConnContext = [listener](const base::Context& ctx, const base::Fd& conn) {
    return withListenerIdentifier(listener->Accept(ctx, conn), listener);
  };
  // Holds a share of the tracker rather than a reference to g, which is a local of this function.
  cfg.ConnStateHook = [conns = g.conns](int fd, httpserver::ConnState st) { conns->setState(fd, st); };
  g.server = std::make_shared<httpserver::Server>(std::move(cfg));
  return g;
}

base::Error shutdownGroups(const base::Context& ctx, const base::Logger& logger,
                           const std::vector<listenerGroup>& groups) {
  // Each thread writes only its own slot, so these need no lock; they are read after the joins.
  std::vector<base::Error> errs(groups.size());
  std::vector<int> counts(groups.size(), 0);
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < groups.size(); i++) {
    tasks.emplace_back([&, i] {
      const listenerGroup& g = groups[i];
      g.conns->closeNewConns();
      base::Error err = g.server->Shutdown(ctx);
      if (!err) return;
      // Running out of time is not reported as an error. Active requests are counted before Close
      // cuts them off, and err is cleared so that only Close's own error remains. Counts of 2 and
      // 1 give one warning that says 3.
      if (ctx.IsDone() && base::Is(err, ctx.Err())) {
        counts[i] = g.conns->numActive();
        err = {};
      }
      errs[i] = base::Join(err, g.server->Close());
    });
  }
  for (auto& t : tasks) t.join();
  int total = 0;
  for (int c : counts) total += c;
  if (total > 0) logger.Warn("shutdown timeout ended with requests still in progress", {"connections", total});
  return base::Join(errs);
}

}  // namespace internal::server::lifecycle
