// The built-in Tailscale node: the server joins a tailnet by itself through
// a node that runs in its own process. Node follows the node's sign-in
// state, asks for sign-in links (retrying failed requests), signs out,
// renames the device, publishes a status whenever it changes and offers the
// one listener that serves the API over HTTPS on the tailnet.
//
// Every call into the node library goes through nodeServer. Debian has no
// embedded node library, so the default server answers "unsupported
// operation" at Start; tests and other builds pass their own newServer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/waitgroup.h"
#include "internal/server/lifecycle/config.h"
#include "internal/tailscale/checks.h"
#include "internal/tailscale/tserror/tserror.h"
#include "internal/tailscale/whois/whois.h"
#include "sdk/apitypes/errorcode.h"
#include "sdk/apitypes/tailscale.h"

namespace internal::tailscale {

// A text that must never be logged or printed: it has no formatter and no
// stream operator, and Take hands it over once and clears it.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : value_(o.Take()) {}
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      clear();
      value_ = o.Take();
    }
    return *this;
  }
  ~Secret() { clear(); }

  bool empty() const { return value_.empty(); }
  // The value, leaving this empty.
  std::string Take() {
    std::string out = std::move(value_);
    clear();
    return out;
  }
  // For the one call that hands the key to the node library.
  const std::string& Reveal() const { return value_; }

 private:
  void clear() {
    std::fill(value_.begin(), value_.end(), '\0');
    value_.clear();
  }
  std::string value_;
};

// The API-coded failure every Tailscale operation answers with.
using tserror::TailscaleError;

// What the node library last reported; compared member by member.
struct nodeServerStatus {
  std::string backendState;
  std::string dnsName;
  std::string authURL;
  std::string ownerID;
  std::string ownerLoginName;
  std::string tailnetName;
  std::string selfTags;  // joined with ","
  bool operator==(const nodeServerStatus&) const = default;
};

struct nodeServerConfig {
  std::string dir;
  std::string hostname;
  Secret authKey;
  std::vector<std::string> advertiseTags;
  std::string controlURL;
  std::function<void(std::string_view)> logf;
  std::function<void(std::string_view)> userLogf;
};

// The node library's operations.
class nodeServer {
 public:
  virtual ~nodeServer() = default;
  virtual base::Error Close() = 0;
  // The DNS name a certificate was asked for.
  virtual base::Result<std::string> FetchCert(const base::Context& ctx) = 0;
  virtual base::Result<std::unique_ptr<server::lifecycle::NetListener>> ListenTLS(const base::Context& ctx,
                                                                                  std::string_view network,
                                                                                  std::string_view address) = 0;
  virtual base::Error Logout(const base::Context& ctx) = 0;
  virtual base::Error SetHostname(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Error Start() = 0;
  virtual base::Error StartLoginInteractive(const base::Context& ctx) = 0;
  // Calls cb after each change until the watch fails or ctx ends.
  virtual base::Error WatchStatus(const base::Context& ctx, const std::function<void(const nodeServerStatus&)>& cb) = 0;
  virtual base::Result<whois::Result> WhoIs(const base::Context& ctx, std::string_view address) = 0;
};

using newServerFunc = std::function<std::unique_ptr<nodeServer>(nodeServerConfig)>;

// The adapter over the embedded node library; on this build its Start
// answers "unsupported operation".
std::unique_ptr<nodeServer> newEmbeddedNodeServer(nodeServerConfig config);
// "jov-server-linux/" and the version number: the name the node reports.
std::string nodeAppName();

// The fixed folder of StateDir that holds the node directories.
inline constexpr std::string_view kNodesDirName = "tailscale";
inline constexpr std::chrono::seconds kDefaultLoginRetryDelay{15};
inline constexpr std::chrono::seconds kMaxLoginRetryDelay{60};
inline constexpr std::chrono::seconds kDefaultLoginRequestTimeout{10};
inline constexpr std::chrono::seconds kStatusRewatchDelay{1};

// Checks a device name by the node library's DNS label rule.
base::Error checkDNSLabel(std::string_view name);

class nodeListener;
struct nodeGeneration;

class Node {
 public:
  Node();
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Configuration, set before the first Start.
  std::string StateDir;
  std::string ControlURL;
  std::string Hostname;
  Secret AuthKey;
  std::vector<std::string> AdvertiseTags;
  newServerFunc newServer;
  interfaceLister listInterfaces;
  std::chrono::nanoseconds loginRetryDelay{0};
  std::chrono::nanoseconds loginRequestTimeout{0};
  base::Clock* clock = &base::SystemClock();

  base::Error Start(const base::Logger& logger);
  base::Error Close();
  base::Error Logout(const base::Context& ctx);
  base::Result<sdk::apitypes::ServerTailscaleStatus> RequestLogin(const base::Context& ctx);
  // With the status the caller shows when the request failed.
  std::pair<sdk::apitypes::ServerTailscaleStatus, base::Error> requestLogin(const base::Context& ctx);
  base::Error Rename(const base::Context& ctx, std::string_view hostname);
  void SetAllowTailnetMembers(bool allow);
  bool AllowTailnetMembers() const { return allow_.load(); }
  sdk::apitypes::ServerTailscaleStatus Status() const;
  base::Chan<std::monostate> StatusChanges() const;
  // Exactly one: the node listener.
  std::vector<std::shared_ptr<server::lifecycle::Listener>> Listeners();

 private:
  friend class nodeListener;
  friend struct nodeTesting;

  void refreshLocked(nodeGeneration& g);
  void onStatus(const std::shared_ptr<nodeGeneration>& g, const nodeServerStatus& st);
  base::Error interactiveLogin(const std::shared_ptr<nodeGeneration>& g, const base::Context& ctx);
  void watchLoop(std::shared_ptr<nodeGeneration> g);
  void retryLoop(std::shared_ptr<nodeGeneration> g);
  bool setHTTPSState(const std::shared_ptr<nodeGeneration>& g, sdk::apitypes::TailscaleHTTPSState s);

  mutable std::mutex mu_;
  std::shared_ptr<nodeGeneration> gen_;
  std::atomic<bool> allow_{false};
  std::shared_ptr<nodeListener> listener_;
};

}  // namespace internal::tailscale
