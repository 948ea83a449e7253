// The Tailscale controller: joins a tailnet through an in-process node when
// asked, serves the server's handler on every listener the node offers, and
// leaves again. It owns at most one node at a time and hands every change
// of its status to one listener, called with the controller's lock held.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "base/sync/waitgroup.h"
#include "internal/httpserver/httpserver.h"
#include "internal/server/lifecycle/controllers.h"
#include "internal/server/lifecycle/serve/groups.h"
#include "internal/tailscale/tserror/tserror.h"
#include "sdk/apitypes/tailscale.h"

namespace internal::server::lifecycle {

// The bound of a sign-out call to the node.
inline constexpr std::chrono::seconds kTailscaleLogoutTimeout{10};

// The controller's refusals are TailscaleErrors, so their codes reach the
// caller.
using ::internal::tailscale::tserror::TailscaleError;
base::Error tailscaleError(std::string code, std::string text);

// Every operation gives the controller's status together with its error.
using tailscaleReply = std::pair<sdk::apitypes::ServerTailscaleStatus, base::Error>;

class tailnetController {
 public:
  tailnetController(std::shared_ptr<TailscaleConfig> config, httpserver::Handler handler, base::Logger logger,
                    base::Context runCtx, std::chrono::nanoseconds shutdownTimeout, bool elevated,
                    sdk::apitypes::ServerTailscaleStatus status);
  ~tailnetController();

  tailscaleReply TailscaleEnable(const base::Context& ctx,
                                                                     const TailscaleEnableInput& in);
  tailscaleReply TailscaleDisable(const base::Context& ctx);
  tailscaleReply TailscaleLogin(const base::Context& ctx);
  tailscaleReply TailscaleLogout(const base::Context& ctx);
  tailscaleReply TailscaleRename(const base::Context& ctx, const std::string& name);
  sdk::apitypes::ServerTailscaleStatus TailscaleStatus() const;
  void SetTailscaleStatusListener(std::function<void(const sdk::apitypes::ServerTailscaleStatus&)> fn);
  // Once, at shutdown: disables and waits for every serve and watcher task.
  base::Error close();

 private:
  base::Error disableLocked(const std::string& errorText);
  void publishLocked(const sdk::apitypes::ServerTailscaleStatus& st);
  void disableNode(const std::shared_ptr<TailscaleNode>& node, const base::Error& cause);
  void watch(std::shared_ptr<TailscaleNode> node);

  std::shared_ptr<TailscaleConfig> config_;
  httpserver::Handler handler_;
  base::Logger logger_;
  base::Context runCtx_;
  std::chrono::nanoseconds shutdownTimeout_;
  bool elevated_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<TailscaleNode> node_;
  std::vector<listenerGroup> groups_;
  // Written under mu_ and statusMu_ both: TailscaleStatus takes only
  // statusMu_, so a status read never waits for an operation that holds
  // mu_ while it talks to the node or shuts listeners down.
  mutable std::mutex statusMu_;
  sdk::apitypes::ServerTailscaleStatus status_;
  std::function<void(const sdk::apitypes::ServerTailscaleStatus&)> statusListener_;
  base::WaitGroup serving_;
  base::WaitGroup watching_;
  // The listener-failure tasks: close does not wait for them, the
  // destructor does, since they take the lock.
  base::WaitGroup failing_;
};

}  // namespace internal::server::lifecycle
