// The settings of the Tailscale and pairing controllers, the Tailscale node
// they drive, and the client side of the server.tailscale.* methods.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "base/sync/chan.h"
#include "internal/server/lifecycle/config.h"
#include "sdk/apitypes/tailscale.h"

namespace internal::server::lifecycle {

struct TailscaleNodeOptions {
  std::string Hostname;
  std::string AuthKey;
  std::vector<std::string> AdvertiseTags;
  std::string ControlURL;
};

// The built-in Tailscale node as the controller drives it.
class TailscaleNode {
 public:
  virtual ~TailscaleNode() = default;
  // Stops the node and its listeners; closes StatusChanges.
  virtual base::Error Close() = 0;
  // Listen of a node listener is what starts the node.
  virtual std::vector<std::shared_ptr<Listener>> Listeners() = 0;
  virtual base::Error Logout(const base::Context& ctx) = 0;
  virtual base::Error Rename(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<sdk::apitypes::ServerTailscaleStatus> RequestLogin(const base::Context& ctx) = 0;
  virtual void SetAllowTailnetMembers(bool allow) = 0;
  virtual sdk::apitypes::ServerTailscaleStatus Status() = 0;
  // Receives a value, sent without waiting, after each status change;
  // closed by Close.
  virtual base::Chan<bool> StatusChanges() = 0;
};

struct TailscaleConfig {
  std::function<base::Result<std::shared_ptr<TailscaleNode>>(const TailscaleNodeOptions&)> New;
  bool Enabled = false;
  // Used when an enable names none; a successful rename replaces it.
  std::string Hostname;
  std::string ControlURL;
  // Only for the enable at start.
  bool AllowTailnetMembers = false;
  std::string AuthKey;
  std::vector<std::string> AdvertiseTags;
};

// What server.tailscale.enable carries.
struct TailscaleEnableInput {
  std::string Hostname;
  bool AllowTailnetMembers = false;
  std::string AuthKey;
  std::vector<std::string> AdvertiseTags;
  std::string ControlURL;
};

// The device-pairing controller as the run loop holds it.
class PairingController {
 public:
  virtual ~PairingController() = default;
  virtual void Resume() = 0;
  virtual base::Error Close() = 0;
};

class PairingServer;

// What device pairing's controller is made from.
struct PairingSetup {
  base::Context ctx;
  std::string dir;
  std::string relayListURL;
  std::any relays;
  std::any relayRegion;
  // Called with the pairing server and a failure callback each time the
  // tunnel comes up; gives the function that stops serving it.
  std::function<std::function<base::Error()>(std::shared_ptr<PairingServer>, std::function<void(base::Error)>)> serve;
  base::Logger logger;
};

struct PairingConfig {
  // The pairing state directory; empty: "pairing" in the server's state directory.
  std::string Dir;
  std::string RelayListURL;
  // Passed through to device pairing.
  std::any Relays;
  std::any RelayRegion;
  // Device pairing's New.
  std::function<base::Result<std::shared_ptr<PairingController>>(PairingSetup)> NewController;
  // Receives the controller once the run loop installed and resumed it.
  std::function<void(std::shared_ptr<PairingController>)> controllerReady;
};

// What invokeTailscale gives back: the decoded status and the reply's
// "tailscale" member as the server wrote it.
struct TailscaleResult {
  sdk::apitypes::ServerTailscaleStatus Status;
  std::string JSON;
};

// Calls one server.tailscale.* method on the account's local server; never
// starts a server. args is the JSON text of the arguments, empty for none.
base::Result<TailscaleResult> invokeTailscale(const base::Context& ctx, std::string_view method, std::string_view args,
                                              const Config& config);

}  // namespace internal::server::lifecycle
