// Which server a command would use and what it is doing.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "base/time.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/endpoint.h"
#include "sdk/apitypes/server.h"

namespace internal::server::lifecycle {

struct ServerStatus {
  ::internal::server::lifecycle::Endpoint Endpoint;
  int64_t PID = 0;
  std::string InstanceID;
  std::string HostID;
  base::Time StartedAt;
  bool ExitEmpty = false;
  int64_t SessionCount = 0;
  std::string JovVersion;
  int64_t APIRevision = 0;
  int64_t APIMinRevision = 0;
  sdk::apitypes::ServerTailscaleStatus Tailscale;
  std::vector<sdk::apitypes::ServerListenerStatus> Listeners;
  // Empty when the server keeps no saved sessions, or is too old to say.
  sdk::apitypes::ServerSavingStatus Saving;
  // How the configuration file loaded; State is empty from a server too
  // old to say.
  sdk::apitypes::ServerConfigStatus Config;
  sdk::apitypes::Principal You;
  // The account the server runs as, when it says.
  std::string Account;
  // The members as received, for output that passes on what this client
  // does not know; empty when absent.
  std::string TailscaleJSON;
  std::string ListenersJSON;
  std::string SavingJSON;
  std::string ConfigJSON;
  std::string YouJSON;
  // The server log, when the endpoint is local and the log is a regular file.
  std::string LogPath;
  // From a start: the Connection's StartNotice.
  std::string StartNotice;
};

// Chooses the server as every command does, connects without starting one,
// reports and closes.
base::Result<ServerStatus> Status(const base::Context& ctx, const Config& config);

}  // namespace internal::server::lifecycle
