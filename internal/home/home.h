// Which server a --server value means and how it is reached, and the home
// server: the one that keeps this account's host list. The home record comes
// from JOV_HOME, else from home.json in the state directory; with neither the
// home is this machine's own server. Every operation reads the environment
// and the files afresh: nothing is cached in the process.
//
//   home::HostsConfig cfg{{.Autostart = true, .CommandFactory = f}, 10s};
//   JOV_ASSIGN_OR_RETURN(auto conn, home::ConnectServer(ctx, cfg, "-S value"));
//   JOV_ASSIGN_OR_RETURN(home::Record rec, home::Choose(ctx, cfg.Connect, "ssh://studio", ""));
#pragma once

#include <array>
#include <optional>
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

// Where a home record came from.
enum class Source : int {
  kDefault = 0,  // no JOV_HOME and no home.json: this machine
  kFile = 1,     // home.json
  kEnv = 2,      // JOV_HOME
};
// "default", "file" or "env"; any other value reads "default".
std::string_view String(Source source);

// The home server.
struct Record {
  // As written in home.json or JOV_HOME; empty means this machine.
  std::string Endpoint;
  // What the home's server reported when it was chosen; may be empty.
  std::string HostID;
  // The stored label, else the endpoint's default label.
  std::string Label;
  home::Source Source = home::Source::kDefault;
  // home.json's full path, whether or not the file exists.
  std::string Path;

  bool IsThisMachine() const { return Endpoint.empty(); }
  // "this machine", the label, or the endpoint: how every message names it.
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
  // As written in the host's record.
  std::string Endpoint;
  // None for the attempt that succeeded.
  base::Error Err;

  // Why it failed, on one line, with what ssh printed after "ssh printed: ".
  std::string Reason() const;
  // The lines ssh printed for Err.
  std::vector<std::string> PrintedLines() const;
};

// Every endpoint of a named host failed: "host %q could not be reached:"
// and a line for each attempt.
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
// Proves that endpoint answers, asks it for its host ID and stores it as the
// home; every failure begins "home was not changed". An empty label means
// the endpoint's default label.
base::Result<Record> Choose(const base::Context& ctx, const ConnectConfig& cfg, std::string_view endpoint,
                            std::string_view label);

// ---------------------------------------------------------------- the record

// Set and Unset while JOV_HOME names the home.
inline constexpr base::Sentinel ErrSetByEnv{"the home is set by JOV_HOME, unset it to change home.json"};
// A home.json of a later format.
inline constexpr base::Sentinel ErrNewerFile{"home.json was written by a newer Jov"};
// Neither home.json nor host-endpoints.json is read past this size.
inline constexpr size_t kMaxFileSize = 1 << 20;

// home.json in this machine's state directory.
base::Result<std::string> Path(const server::lifecycle::DirEnv& env = {});
// The current home record.
base::Result<Record> Resolve(const server::lifecycle::DirEnv& env = {});
// Writes home.json from the record's Endpoint, HostID and Label.
base::Error Set(const Record& record, const server::lifecycle::DirEnv& env = {});
// Removes home.json: this machine is the home again.
base::Error Unset(const server::lifecycle::DirEnv& env = {});
// The name shown for an endpoint without a label: a network endpoint's
// host, an ssh destination's host, else a socket's or pipe's own name.
std::string DefaultLabel(const server::lifecycle::Endpoint& endpoint);
// The home's own directory below "homes" in the state directory, named by
// its host ID so that no host ID can name a path outside it. Creates nothing.
base::Result<std::string> DataDir(const Record& record, const server::lifecycle::DirEnv& env = {});

// home.json's bytes read as the record they hold; path names the file in
// errors. encodeRecord gives the bytes Set writes.
base::Result<Record> decodeRecord(const std::string& path, std::string_view data);
base::Result<std::string> encodeRecord(const Record& record);
// A stored file's bytes; one over kMaxFileSize fails without being read whole.
base::Result<std::string> readStoredFile(const std::string& path);
// The first 16 bytes of text's SHA-256, in 32 lower-case hex digits.
std::string hashName(std::string_view text);
// Replaces path's contents through a new temporary file beside it and a
// rename. flush puts the bytes on stable storage before the rename.
base::Error writeFileAtomic(const std::string& path, std::string_view data, bool flush);
// The lifecycle's Connect to text as an endpoint; an EndpointError when it
// does not parse. The empty text lets the lifecycle choose.
base::Result<server::lifecycle::Connection> connectEndpointText(const base::Context& ctx, const ConnectConfig& cfg,
                                                                std::string_view text);
// JOV_HOME when it is set and not empty.
std::optional<std::string> homeEnv(const server::lifecycle::DirEnv& env);

}  // namespace internal::home
