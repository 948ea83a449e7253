// Reaching a server that already runs, without ever starting one, and
// telling whether anything listens at an endpoint.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/probe/probe.h"
#include "internal/server/lifecycle/endpoint.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/server.h"

namespace internal::server::lifecycle {

inline constexpr std::string_view kDefaultServerPort = "7297";
// The stagger between groups of one host's candidates.
inline std::chrono::nanoseconds discoveryDelay = std::chrono::milliseconds(300);
// The limit of probing several candidates when the caller set none.
inline constexpr std::chrono::nanoseconds kDiscoveryTimeout = std::chrono::seconds(3);

struct ServerStatus;

// A live control connection and the endpoint that answered.
struct Connection {
  ::internal::server::lifecycle::Endpoint Endpoint;
  std::shared_ptr<sdk::apiclient::ControlClient> Control;
  // This call started the server that answered.
  bool Started = false;
  // What the server this call started said of saving its sessions, for the
  // command to warn of once; empty when it started none.
  sdk::apitypes::ServerSavingStatus StartedSaving;
  // How that server's configuration file loaded, for the same warning;
  // empty when it started none.
  sdk::apitypes::ServerConfigStatus StartedConfig;
  // What the command should show of the server this call started when it
  // has no log file to write to: why, and what it logged while starting.
  std::string StartNotice;

  // Closes the control connection with status 1000.
  base::Error Close();
  // The same for a command on its way out, which does not wait for the
  // server's answer over a Unix socket to the server's own process
  // (ControlClient::Leave).
  base::Error Leave();
  // The status report over this connection; stateDir only finds the log.
  base::Result<ServerStatus> Status(const base::Context& ctx, std::string_view stateDir) const;
};

// One address at which a server named by a host may answer.
struct Candidate final : probe::Companion {
  Candidate(::internal::server::lifecycle::Endpoint e, bool with_previous)
      : Endpoint(std::move(e)), WithPrevious(with_previous) {}
  ::internal::server::lifecycle::Endpoint Endpoint;
  bool WithPrevious = false;

  base::Result<sdk::apiclient::Config> Config() const override { return Endpoint.Config(); }
  std::string String() const override { return Endpoint.String(); }
  bool StartsWithPrevious() const override { return WithPrevious; }
};

base::Result<std::vector<Candidate>> Candidates(std::string_view text);
std::vector<Candidate> discoveryCandidates(std::string_view text, const Endpoint& endpoint);

// Connects without autostart; text is the endpoint as the person typed it.
base::Result<Connection> dialServer(const base::Context& ctx, std::string_view text,
                                    const std::vector<sdk::apiclient::ControlOption>& options,
                                    const Endpoint& endpoint);
// One attempt at endpoint; the client library's errors unchanged.
base::Result<std::shared_ptr<sdk::apiclient::ControlClient>> dial(
    const base::Context& ctx, const std::vector<sdk::apiclient::ControlOption>& options, const Endpoint& endpoint);
// "Jov server at %s did not answer: %w".
base::Error noAnswerError(base::Error err, const Endpoint& endpoint);
// Whether anything accepts a connection at endpoint within timeout; the
// caller's cancellation does not cut it short.
bool endpointReachable(const base::Context& ctx, std::chrono::nanoseconds timeout, const Endpoint& endpoint);
// Named pipes do not exist here: nothing listens on one.
bool pipeEndpointReachable(const base::Context& ctx, const Endpoint& endpoint);

// Through the ssh route: sets the route up on first use, then dials the
// control connection and recovers from a refused forward or a vanished
// server (ssh_dial.cpp). A positive connectTimeout bounds how long ssh may
// take to reach the host, so that a host that never answers gives way.
base::Result<Connection> dialSSHServer(const base::Context& ctx, bool autostart,
                                       const std::vector<sdk::apiclient::ControlOption>& options,
                                       const Endpoint& endpoint,
                                       std::chrono::nanoseconds connectTimeout = std::chrono::nanoseconds{0});

}  // namespace internal::server::lifecycle
