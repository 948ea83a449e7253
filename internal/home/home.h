// Which server a --server value means and how it is reached: a host label of
// the host list, else an endpoint; and the home server. This build keeps no
// host list and no home record yet, so a label never names a host and the
// home is always this machine's own server.
//
//   home::HostsConfig cfg{{.Autostart = true, .CommandFactory = f}, 10s};
//   JOV_ASSIGN_OR_RETURN(auto conn, home::ConnectServer(ctx, cfg, "-S value"));
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/dial.h"
#include "internal/server/lifecycle/dirs.h"

namespace internal::home {

// The settings of every connection this package makes.
struct ConnectConfig {
  bool Autostart = false;
  server::lifecycle::CommandFactory CommandFactory;
  std::vector<sdk::apiclient::ControlOption> ControlOptions;
  bool retryForward = false;
  // Where the lifecycle reads the environment; the process's when unset.
  server::lifecycle::DirEnv Environment;
};

struct HostsConfig {
  ConnectConfig Connect;
  // The bound on each host-list step.
  std::chrono::nanoseconds Timeout{};
};

// The home server: Endpoint empty means this machine.
struct Record {
  std::string Endpoint;
  std::string Label;
  std::string Source;  // "default", "file" or "env"
  std::string Path;
  std::string HostID;

  // "this machine", the label, or the endpoint.
  std::string Name() const;
};

// The --server value is not a valid endpoint.
class EndpointError final : public base::ErrorNode {
 public:
  explicit EndpointError(base::Error err) : Err(std::move(err)) {}
  std::string message() const override { return Err.message(); }
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  base::Error Err;
};

// Reading the host list failed: "looking up the host %q: %v".
class LookupError final : public base::ErrorNode {
 public:
  LookupError(std::string label, base::Error err) : Label(std::move(label)), Err(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  std::string Label;
  base::Error Err;
};

// "no host named %q".
class UnknownHostError final : public base::ErrorNode {
 public:
  explicit UnknownHostError(std::string label) : Label(std::move(label)) {}
  std::string message() const override;
  std::string Label;
};

// One try of one endpoint of a host.
struct Attempt {
  std::string Endpoint;
  base::Error Err;
};

// Every endpoint of a named host failed.
class HostUnreachableError final : public base::ErrorNode {
 public:
  HostUnreachableError(std::string label, std::vector<Attempt> attempts);
  std::string message() const override;
  std::span<const base::Error> causes() const override { return errs_; }
  std::string Label;
  std::vector<Attempt> Attempts;

 private:
  std::vector<base::Error> errs_;
};

// The home could not be reached: "home %s is unreachable: %v".
class UnreachableError final : public base::ErrorNode {
 public:
  UnreachableError(home::Record record, std::string endpoint, base::Error err)
      : Record(std::move(record)), Endpoint(std::move(endpoint)), Err(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  home::Record Record;
  std::string Endpoint;
  base::Error Err;
};

// Not empty and no ':', '/' or '\\'.
bool LabelShaped(std::string_view text);

// The server a --server value means, connected.
base::Result<server::lifecycle::Connection> ConnectServer(const base::Context& ctx, const HostsConfig& cfg,
                                                          std::string_view server);
// Whether text names a host of the host list; never fails.
bool NamesHost(const base::Context& ctx, const HostsConfig& cfg, std::string_view text);
// The home server, connected; record is filled also on failure.
base::Result<server::lifecycle::Connection> Connect(const base::Context& ctx, const ConnectConfig& cfg,
                                                    Record* record);
base::Result<server::lifecycle::Connection> connectThisMachine(const base::Context& ctx, const ConnectConfig& cfg,
                                                               const Record& record);

}  // namespace internal::home
