/*
 * Runs one tailnet node at a time and serves a handler on its listeners, with one serve task for
 * each listener and one watch task for the node. Enabling builds the node, binds its listeners,
 * starts the tasks and publishes the node's status; disabling, logging out, a failed listener and
 * close end in disableLocked, which undoes it. mu_ orders these operations and guards the node.
 * Background tasks, and the calls that release mu_ while they talk to the node, compare node_ with
 * the node they began with before they act on it.
 */
#include "internal/server/lifecycle/serve/tailscale.h"

#include "base/sync/task.h"

namespace internal::server::lifecycle {
namespace {

using sdk::apitypes::ServerTailscaleStatus;

}  // namespace

base::Error tailscaleError(std::string code, std::string text) {
  return ::internal::tailscale::tserror::New(sdk::apitypes::ErrorCode(std::move(code)), std::move(text));
}

tailnetController::tailnetController(std::shared_ptr<TailscaleConfig> config, httpserver::Handler handler,
                                     base::Logger logger, base::Context runCtx,
                                     std::chrono::nanoseconds shutdownTimeout, bool elevated,
                                     ServerTailscaleStatus status)
    : config_(std::move(config)),
      handler_(std::move(handler)),
      logger_(std::move(logger)),
      runCtx_(std::move(runCtx)),
      shutdownTimeout_(shutdownTimeout),
      elevated_(elevated),
      status_(std::move(status)) {}

// Only waits, so a running node must be ended with close first. failing_ comes last: a serve task
// adds to it before it leaves serving_, so no failure task can appear once serving_ is empty.
tailnetController::~tailnetController() {
  serving_.Wait();
  watching_.Wait();
  failing_.Wait();
}

// Needs mu_ held. The status listener runs after statusMu_ is released but still under mu_, so it
// may call TailscaleStatus, while any operation that takes mu_ would deadlock. An equal status is
// dropped without a call.
void tailnetController::publishLocked(const ServerTailscaleStatus& st) {
  if (st.Equal(status_)) return;
  {
    std::lock_guard status(statusMu_);
    status_ = st;
  }
  if (statusListener_) statusListener_(status_);
}

tailscaleReply tailnetController::TailscaleEnable(const base::Context&,
                                                                       const TailscaleEnableInput& in) {
  std::lock_guard lock(mu_);
  if (closed_) return {{}, tailscaleError("conflict", "server is shutting down")};
  if (elevated_) {
    return {{}, tailscaleError(
        "not_supported",
        "tailscale: this Jov server was started with --elevated to keep administrator rights, so it listens only on "
        "its named pipe and cannot join a tailnet")};
  }
  // With a node running, the hostname, key, tags and control URL in the input are ignored, and the
  // tag check below is not reached.
  if (node_) {
    node_->SetAllowTailnetMembers(in.AllowTailnetMembers);
    publishLocked(node_->Status());
    return {status_, {}};
  }
  if (!in.AdvertiseTags.empty() && !in.AllowTailnetMembers) {
    return {{}, tailscaleError(
        "bad_request",
        "tailscale: advertising tags gives this node a machine identity with no owner, so owner-only access would "
        "admit nobody. Pass --tailscale-allow-tailnet-members (allow_tailnet_members in the API) or drop the tags.")};
  }
  TailscaleNodeOptions opts{.Hostname = in.Hostname.empty() ? config_->Hostname : in.Hostname,
                            .AuthKey = in.AuthKey,
                            .AdvertiseTags = in.AdvertiseTags,
                            .ControlURL = in.ControlURL.empty() ? config_->ControlURL : in.ControlURL};
  if (!config_->New) return {{}, base::Errorf("constructing tailscale node: {}", base::New("no node"))};
  auto made = config_->New(opts);
  if (!made) return {{}, base::Errorf("constructing tailscale node: {}", made.error())};
  std::shared_ptr<TailscaleNode> node = *made;
  node->SetAllowTailnetMembers(in.AllowTailnetMembers);
  std::vector<listenerGroup> groups;
  auto listeners = node->Listeners();
  // Nothing serves until every listener is bound, so a failure at index 1 has only listener 0 and
  // the node to close, and status_ is untouched.
  for (size_t i = 0; i < listeners.size(); i++) {
    auto bound = listeners[i]->Listen(runCtx_, logger_);
    if (!bound) {
      std::vector<base::Error> errs{base::Errorf("binding tailnet listener {}: {}", i, bound.error())};
      for (auto& g : groups) {
        if (base::Error e = g.listener->Close()) errs.push_back(e);
      }
      if (base::Error e = node->Close()) errs.push_back(e);
      return {{}, base::Join(errs)};
    }
    groups.push_back(
        newListenerGroup(handler_, listeners[i], std::shared_ptr<NetListener>(std::move(*bound)), logger_));
  }
  // These tasks may fail before node_ is set below; their disableNode then waits for mu_, which
  // this call holds, and finds the node in place.
  for (const auto& g : groups) {
    serving_.Add(1);
    base::Go("tailnet-serve", [this, g, node] {
      base::Error err = g.Serve();
      if (err && !base::Is(err, httpserver::ErrServerClosed)) {
        logger_.Error("tailscale: tailnet listener failed; disabling tailnet serving", base::Err(err));
        // Disabling takes mu_, so it runs as its own task and this one can leave serving_ without
        // waiting for the lock.
        failing_.Add(1);
        base::Go("tailnet-disable", [this, node, err] {
          disableNode(node, err);
          failing_.Done();
        });
      }
      serving_.Done();
    });
  }
  node_ = node;
  groups_ = std::move(groups);
  watching_.Add(1);
  base::Go("tailnet-watch", [this, node] { watch(node); });
  publishLocked(node->Status());
  return {status_, {}};
}

// The received value carries nothing: the whole status is read again after each signal. The node
// check under mu_ keeps a late change from overwriting the disabled status or that of a newer
// node.
void tailnetController::watch(std::shared_ptr<TailscaleNode> node) {
  base::Chan<bool> changes = node->StatusChanges();
  for (;;) {
    auto got = changes.Recv(runCtx_);
    if (!got) break;  // the run ended or the node closed its channel
    ServerTailscaleStatus st = node->Status();
    std::lock_guard lock(mu_);
    if (node_ != node) break;
    publishLocked(st);
  }
  watching_.Done();
}

void tailnetController::disableNode(const std::shared_ptr<TailscaleNode>& node, const base::Error& cause) {
  std::lock_guard lock(mu_);
  if (node_ != node) return;
  if (base::Error err = disableLocked(cause.message())) {
    logger_.Error("tailscale: disabling after listener failure", base::Err(err));
  }
}

// Needs mu_ held; without a node it does nothing and succeeds. The disabled status is published
// before the shutdown, so it stands even when an error is returned.
base::Error tailnetController::disableLocked(const std::string& errorText) {
  if (!node_) return {};
  std::shared_ptr<TailscaleNode> node = std::move(node_);
  std::vector<listenerGroup> groups = std::move(groups_);
  node_.reset();
  groups_.clear();
  ServerTailscaleStatus off;
  off.State = sdk::apitypes::TailscaleStateDisabled;
  off.Error = errorText;
  publishLocked(off);
  // Built on the background context, so the end of runCtx_ does not shorten the time the groups
  // get.
  auto [sctx, stop] = base::WithTimeout(base::Background(), shutdownTimeout_);
  base::Error err = shutdownGroups(sctx, logger_, groups);
  stop();
  return base::Join(err, node->Close());
}

tailscaleReply tailnetController::TailscaleDisable(const base::Context&) {
  std::lock_guard lock(mu_);
  base::Error err = disableLocked("");
  if (err) return {status_, err};
  return {status_, {}};
}

tailscaleReply tailnetController::TailscaleLogout(const base::Context& ctx) {
  std::shared_ptr<TailscaleNode> node;
  {
    std::lock_guard lock(mu_);
    if (!node_) return {status_, {}};
    node = node_;
  }
  // mu_ is free during this call, so the node may be disabled or replaced meanwhile. In that case
  // the outcome below, even an error, is dropped and the current status returned.
  auto [lctx, stop] = base::WithTimeout(ctx, kTailscaleLogoutTimeout);
  base::Error err = node->Logout(lctx);
  stop();
  std::lock_guard lock(mu_);
  if (!err && node_ == node) {
    if (base::Error d = disableLocked("")) return {status_, d};
    return {status_, {}};
  }
  if (err && node_ == node) return {status_, err};
  return {status_, {}};
}

tailscaleReply tailnetController::TailscaleLogin(const base::Context& ctx) {
  std::shared_ptr<TailscaleNode> node;
  {
    std::lock_guard lock(mu_);
    node = node_;
    if (!node) {
      return {status_, tailscaleError("conflict", "enable Tailscale before requesting a sign-in link")};
    }
  }
  auto res = node->RequestLogin(ctx);
  std::lock_guard lock(mu_);
  // Published even when the request failed, but not for a node that was replaced while the lock
  // was free.
  if (node_ == node) publishLocked(node->Status());
  if (!res) return {status_, res.error()};
  return {status_, {}};
}

tailscaleReply tailnetController::TailscaleRename(const base::Context& ctx,
                                                                       const std::string& name) {
  std::lock_guard lock(mu_);
  if (!node_) {
    return {status_, 
        tailscaleError("conflict", "enable Tailscale before renaming it, or pass the hostname when enabling it")};
  }
  if (base::Error err = node_->Rename(ctx, name)) return {status_, err};
  // Kept only after the node accepted the name; a later enable with an empty hostname uses it.
  config_->Hostname = name;
  publishLocked(node_->Status());
  return {status_, {}};
}

ServerTailscaleStatus tailnetController::TailscaleStatus() const {
  std::lock_guard lock(statusMu_);
  return status_;
}

void tailnetController::SetTailscaleStatusListener(std::function<void(const ServerTailscaleStatus&)> fn) {
  std::lock_guard lock(mu_);
  statusListener_ = std::move(fn);
}

base::Error tailnetController::close() {
  base::Error err;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    err = disableLocked("");
  }
  // Waits without mu_, because the watch task needs that lock to notice that its node is gone.
  serving_.Wait();
  watching_.Wait();
  return err;
}

}  // namespace internal::server::lifecycle
