// One run of the built-in node, from a start to the next Close; shared by
// the node and its listener.
#pragma once

#include <mutex>

#include "internal/tailscale/node.h"

namespace internal::tailscale {

struct nodeGeneration {
  std::unique_ptr<nodeServer> srv;
  nodeServerStatus backendStatus;
  sdk::apitypes::TailscaleHTTPSState httpsState;
  sdk::apitypes::ServerTailscaleStatus status;
  base::Chan<std::monostate> changes{1};
  base::Context ctx;
  base::CancelFunc cancelWatch;
  base::WaitGroup statusWatches;
  base::WaitGroup tlsBinds;
  base::Logger log;
  bool loginRequested = false;
  bool loggingOut = false;
  bool loginRetryRunning = false;
  bool taggedWarned = false;
  std::mutex authMu;  // taken before Node::mu_
};

}  // namespace internal::tailscale
