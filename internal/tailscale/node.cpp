/*
 * Runs one tailnet node at a time and turns its reports into the published status. Start creates a
 * generation, the state of one run, and stores it in gen_; a watch task passes reports through
 * onStatus to refreshLocked, which publishes and signals real changes. Work done without mu_ keeps
 * its own pointer to the generation and compares it with gen_ under the lock, so late results of a
 * closed run leave a newer one alone. Sign-in and sign-out take turns on authMu, which is taken
 * before mu_ when both are held. Close detaches the generation before it stops and awaits its
 * tasks.
 */
#include "internal/tailscale/node.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/sync/task.h"
#include "base/text/format.h"
#include "internal/tailscale/node_generation.h"
#include "internal/tailscale/nodelistener.h"

namespace internal::tailscale {

namespace apitypes = ::sdk::apitypes;

namespace {

// A backend state not listed here, an empty one included, is published as starting.
apitypes::TailscaleState publishedState(std::string_view backend) {
  if (backend == "Running") return apitypes::TailscaleStateRunning;
  if (backend == "NeedsLogin") return apitypes::TailscaleStateNeedsLogin;
  if (backend == "NeedsMachineAuth") return apitypes::TailscaleStateNeedsMachineApproval;
  return apitypes::TailscaleStateStarting;
}

// "tag:a,tag:b" gives two entries. An empty text gives no entries rather than one empty entry, but
// an empty piece between or after commas is kept.
std::vector<std::string> splitTags(const std::string& joined) {
  std::vector<std::string> out;
  if (joined.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t comma = joined.find(',', pos);
    out.push_back(joined.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr size_t kMaxLabelBytes = 63;

}  // namespace

// The empty check must come first, since front and back need at least one character. 63 bytes
// still pass and 64 fail.
base::Error checkDNSLabel(std::string_view name) {
  if (name.empty()) return base::New("empty DNS label");
  if (name.size() > kMaxLabelBytes) {
    return base::Errorf("{} is too long, max length is {} bytes", base::Quote(name), kMaxLabelBytes);
  }
  if (!asciiAlnum(name.front())) {
    return base::Errorf("{} is not a valid DNS label: must start with a letter or number", base::Quote(name));
  }
  if (!asciiAlnum(name.back())) {
    return base::Errorf("{} is not a valid DNS label: must end with a letter or number", base::Quote(name));
  }
  // Starts at the second character, so a one-letter name has nothing left to check. "my-pc"
  // passes, while "my_pc" fails and the error quotes "_".
  for (char c : name.substr(1, name.size() - 1)) {
    if (!asciiAlnum(c) && c != '-') {
      return base::Errorf("{} is not a valid DNS label: contains invalid character {}", base::Quote(name),
                          base::Quote(std::string_view(&c, 1)));
    }
  }
  return {};
}

Node::Node() = default;

Node::~Node() { (void)Close(); }

// Starting a running node succeeds without effect. mu_ is held to the end, so the first report of
// the new watch task waits until the generation is fully set up. A failed start leaves gen_ empty,
// and Start can be called again.
base::Error Node::Start(const base::Logger& logger) {
  std::lock_guard lock(mu_);
  if (gen_) return {};
  if (StateDir.empty()) return base::New("tailscale state directory is required");
  if (auto err = ValidateAdvertiseTags(AdvertiseTags)) {
    return base::MakeError<TailscaleError>(apitypes::ErrorCodeBadRequest, err);
  }
  if (auto err = ValidateControlURL(ControlURL)) {
    return base::MakeError<TailscaleError>(apitypes::ErrorCodeBadRequest, err);
  }
  std::string dir = (std::filesystem::path(StateDir) / kNodesDirName / controlDirName(ControlURL)).string();
  if (auto err = base::MkdirAll(dir, 0700)) return base::Errorf("creating tailscale state directory: {}", err);
  base::Logger log = logger.With({"logger", "tailscale"});

  nodeServerConfig cfg;
  cfg.dir = dir;
  cfg.hostname = Hostname.empty() ? "jov" : Hostname;
  cfg.authKey = std::move(AuthKey);  // used by this start only, whatever its outcome
  cfg.advertiseTags = AdvertiseTags;
  cfg.controlURL = ControlURL;
  cfg.logf = [log](std::string_view line) { log.Debug(line); };
  cfg.userLogf = [log](std::string_view line) { log.Info(line); };
  // cfg is moved away on the next line, but the log lines below still need the name.
  std::string hostname = cfg.hostname;
  std::unique_ptr<nodeServer> srv = newServer ? newServer(std::move(cfg)) : newEmbeddedNodeServer(std::move(cfg));
  if (ControlURL.empty()) {
    log.Info("starting node", {"hostname", hostname});
  } else {
    log.Info("starting node", {"hostname", hostname}, {"control_url", ControlURL});
  }
  warnSmallMTU(log, listInterfaces);
  // The server is closed even though its start failed, and an error from that is joined to the
  // first rather than lost.
  if (auto err = srv->Start()) {
    base::Error closeErr = srv->Close();
    return base::Join(base::Errorf("starting tailscale node: {}", err), closeErr);
  }

  auto g = std::make_shared<nodeGeneration>();
  g->srv = std::move(srv);
  // With this seed, a first report that says only "Starting" equals the stored one, and onStatus
  // drops it.
  g->backendStatus.backendState = "Starting";
  g->status.State = apitypes::TailscaleStateStarting;
  g->status.AllowTailnetMembers = allow_.load();
  g->status.ControlURL = ControlURL;
  // This context derives from no caller's, so the watch outlives the call to Start and runs until
  // Close cancels it.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  g->ctx = ctx;
  g->cancelWatch = cancel;
  g->log = log;
  gen_ = g;
  (void)g->changes.TrySend(std::monostate{});
  // Counted before the task is launched, so that Close cannot get past Wait while the task has yet
  // to run.
  g->statusWatches.Add();
  base::Go([this, g] {
    watchLoop(g);
    g->statusWatches.Done();
  });
  return {};
}

// A watch that returns while the context is still live counts as failed, even without an error,
// and is opened again after a second. Holding g by value keeps the generation alive after Close
// detaches it.
void Node::watchLoop(std::shared_ptr<nodeGeneration> g) {
  for (;;) {
    base::Error err = g->srv->WatchStatus(g->ctx, [this, g](const nodeServerStatus& st) { onStatus(g, st); });
    if (g->ctx.IsDone()) return;
    g->log.Warn("status watch failed; retrying", base::Err(err));
    if (clock->Sleep(g->ctx, kStatusRewatchDelay)) return;
  }
}

// The inner block releases mu_ before a sign-in is requested, because interactiveLogin locks
// authMu and then mu_ itself; calling it with mu_ held would deadlock.
void Node::onStatus(const std::shared_ptr<nodeGeneration>& g, const nodeServerStatus& st) {
  {
    std::lock_guard lock(mu_);
    if (gen_ != g || st == g->backendStatus) return;
    g->backendStatus = st;
    // In either state the sign-in has gone through, so a later "NeedsLogin" may request a new
    // link.
    if (st.backendState == "Running" || st.backendState == "NeedsMachineAuth") g->loginRequested = false;
    refreshLocked(*g);
  }
  // The node asks for a sign-in link on its own whenever it needs one.
  if (st.backendState == "NeedsLogin" && st.authURL.empty()) (void)interactiveLogin(g, g->ctx);
}

// The caller holds mu_ and passes the current generation. The status is rebuilt from scratch each
// time, so no field survives from an older report.
void Node::refreshLocked(nodeGeneration& g) {
  const auto& b = g.backendStatus;
  bool allow = allow_.load();
  // Warns once, not on each report; turning member access off again rearms it.
  if (!allow && !b.selfTags.empty() && !g.taggedWarned) {
    g.taggedWarned = true;
    g.log.Warn("this node is tagged (" + b.selfTags + "); owner-only " +
               "access admits nobody because a tagged node has no owner. Pass --" + "tailscale-allow-tailnet-members" +
               " or drop the tags.");
  }
  apitypes::ServerTailscaleStatus s;
  s.State = publishedState(b.backendState);
  s.DNSName = b.dnsName;
  s.AuthURL = b.authURL;
  s.Account.LoginName = b.ownerLoginName;
  s.TailnetName = b.tailnetName;
  s.AllowTailnetMembers = allow;
  s.Tags = splitTags(b.selfTags);
  s.HTTPS.State = g.httpsState;
  if (g.httpsState == apitypes::TailscaleHTTPSAvailable && !b.dnsName.empty()) s.HTTPS.URL = "https://" + b.dnsName;
  s.ControlURL = ControlURL;
  // A report can differ only in something that is not published, such as ownerID, and then nobody
  // is woken.
  if (s.Equal(g.status)) return;
  g.status = std::move(s);
  (void)g.changes.TrySend(std::monostate{});  // a waiting signal stands for this one too
}

// authMu stays held during the request, so a second caller waits and then finds loginRequested
// set, which it takes as success without asking again. mu_ is free meanwhile, so status reports
// still get through.
base::Error Node::interactiveLogin(const std::shared_ptr<nodeGeneration>& g, const base::Context& ctx) {
  std::lock_guard auth(g->authMu);
  {
    std::lock_guard lock(mu_);
    if (gen_ != g) return base::New("tailscale node stopped while requesting login");
    if (g->loggingOut) return base::New("tailscale node is signing out");
    if (g->loginRequested) return {};
    g->loginRequested = true;
  }
  auto timeout = loginRequestTimeout.count() > 0 ? loginRequestTimeout : kDefaultLoginRequestTimeout;
  auto [rctx, cancel] = base::WithTimeout(ctx, timeout, *clock);
  base::Error err = g->srv->StartLoginInteractive(rctx);
  cancel();
  if (!err) return {};
  std::lock_guard lock(mu_);
  if (gen_ == g) {
    g->loginRequested = false;
    // The flag allows one retry task per generation. A failure inside that task therefore does not
    // start another.
    if (!g->loginRetryRunning && !g->loggingOut) {
      g->loginRetryRunning = true;
      // Done under mu_ while g is still current. Close detaches g under the same lock before it
      // waits, so this Add always precedes that Wait.
      g->statusWatches.Add();
      base::Go([this, g] {
        retryLoop(g);
        g->statusWatches.Done();
      });
      g->log.Warn("tailscale: login initiation failed; retrying", base::Err(err));
    }
  }
  return err;
}

void Node::retryLoop(std::shared_ptr<nodeGeneration> g) {
  // With the default the waits are 15, 30, 60 and then 60 seconds again.
  std::chrono::nanoseconds delay = loginRetryDelay.count() > 0 ? loginRetryDelay : kDefaultLoginRetryDelay;
  for (;;) {
    if (clock->Sleep(g->ctx, delay)) return;
    {
      std::lock_guard lock(mu_);
      if (gen_ != g) return;
      const auto& b = g->backendStatus;
      // A link has arrived, a request is already under way or sign-in is no longer wanted.
      // Clearing the flag under the same lock lets a later failure start a new retry task.
      if (b.backendState != "NeedsLogin" || !b.authURL.empty() || g->loginRequested || g->loggingOut) {
        g->loginRetryRunning = false;
        return;
      }
    }
    (void)interactiveLogin(g, g->ctx);
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kMaxLoginRetryDelay);
  }
}

std::pair<apitypes::ServerTailscaleStatus, base::Error> Node::requestLogin(const base::Context& ctx) {
  std::shared_ptr<nodeGeneration> g;
  {
    std::lock_guard lock(mu_);
    g = gen_;
  }
  if (!g) return {Status(), base::New("tailscale node is not started")};
  if (auto err = interactiveLogin(g, ctx)) return {Status(), base::Errorf("requesting tailscale login: {}", err)};
  std::lock_guard lock(mu_);
  // The node may have been closed or restarted during the request; the caller then gets a disabled
  // status and an error instead of another run's status.
  if (gen_ == g) return {g->status, {}};
  apitypes::ServerTailscaleStatus off;
  off.State = apitypes::TailscaleStateDisabled;
  return {off, base::New("tailscale node stopped while requesting login")};
}

base::Result<apitypes::ServerTailscaleStatus> Node::RequestLogin(const base::Context& ctx) {
  auto [status, err] = requestLogin(ctx);
  if (err) return base::Unexpected(err);
  return status;
}

base::Error Node::Logout(const base::Context& ctx) {
  std::shared_ptr<nodeGeneration> g;
  {
    std::lock_guard lock(mu_);
    if (!gen_) return {};
    g = gen_;
    // Set before waiting for authMu, so that a sign-in queued ahead of this call gives up and the
    // retry task stops. A failed sign-out clears it again.
    g->loggingOut = true;
  }
  std::lock_guard auth(g->authMu);
  if (auto err = g->srv->Logout(ctx)) {
    std::lock_guard lock(mu_);
    g->loggingOut = false;
    return base::Errorf("logging out tailscale node: {}", err);
  }
  return {};
}

base::Error Node::Rename(const base::Context& ctx, std::string_view hostname) {
  if (auto err = checkDNSLabel(hostname)) return base::MakeError<TailscaleError>(apitypes::ErrorCodeBadRequest, err);
  std::lock_guard lock(mu_);
  if (!gen_) return base::New("tailscale node is not started");
  if (auto err = gen_->srv->SetHostname(ctx, hostname)) return base::Errorf("renaming tailscale node: {}", err);
  // Stored only after the node accepted the name, so a later Start uses the new name and a failed
  // rename changes nothing.
  Hostname = std::string(hostname);
  return {};
}

void Node::SetAllowTailnetMembers(bool allow) {
  // exchange returns the old value, so setting the same value again ends here without taking mu_.
  if (allow_.exchange(allow) == allow) return;
  std::lock_guard lock(mu_);
  if (!gen_) return;
  if (!allow) gen_->taggedWarned = false;
  refreshLocked(*gen_);
}

apitypes::ServerTailscaleStatus Node::Status() const {
  std::lock_guard lock(mu_);
  if (gen_) return gen_->status;
  apitypes::ServerTailscaleStatus s;
  s.State = apitypes::TailscaleStateDisabled;
  s.AllowTailnetMembers = allow_.load();
  return s;
}

// Each generation has its own channel, so a waiter must fetch a new one after a restart. With no
// node running the channel is already closed, which keeps a receiver from waiting for a signal
// that cannot come.
base::Chan<std::monostate> Node::StatusChanges() const {
  std::lock_guard lock(mu_);
  if (gen_) return gen_->changes;
  base::Chan<std::monostate> closed(1);
  closed.Close();
  return closed;
}

base::Error Node::Close() {
  std::shared_ptr<nodeGeneration> g;
  {
    std::lock_guard lock(mu_);
    g = std::move(gen_);
    gen_ = nullptr;
  }
  if (!g) return {};
  // mu_ is no longer held here, since the tasks need it to finish. Cancelling comes before the
  // waits because it ends the watch and any retry sleep; the channel closes once the tasks are
  // gone.
  g->cancelWatch();
  base::Error err = g->srv->Close();
  g->statusWatches.Wait();
  g->tlsBinds.Wait();
  g->changes.Close();
  if (err) return base::Errorf("closing tailscale node: {}", err);
  return {};
}

// False tells the caller that its generation is no longer the current one. An unchanged state
// still answers true.
bool Node::setHTTPSState(const std::shared_ptr<nodeGeneration>& g, apitypes::TailscaleHTTPSState s) {
  std::lock_guard lock(mu_);
  if (gen_ != g) return false;
  if (g->httpsState == s) return true;
  g->httpsState = s;
  refreshLocked(*g);
  return true;
}

std::vector<std::shared_ptr<server::lifecycle::Listener>> Node::Listeners() {
  std::lock_guard lock(mu_);
  // Created on first use and then kept, so later calls return the same listener even after the
  // node restarts.
  if (!listener_) listener_ = std::make_shared<nodeListener>(this);
  return {listener_};
}

}  // namespace internal::tailscale
