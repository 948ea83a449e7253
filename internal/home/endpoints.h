// What one run of jov learned about reaching other machines, kept for the
// next run in host-endpoints.json in the state directory: the endpoint that
// last reached each host, and for ssh endpoints where the server's socket
// lies, when the host refused to forward it, and whether the host is reached
// through the dial-stdio bridge instead.
//
// Every fact is a hint: a file that cannot be read reads as empty, a write
// that fails is dropped, and nothing here reports an error. There are no
// locks: each change reads the file, edits it and renames a whole new one
// into place, so readers never see part of a file, and two processes
// changing it at the same moment may lose one of the two changes.
//
//   auto cache = std::make_shared<home::SSHEndpointCache>();
//   opts.SocketCache = cache; opts.ForwardCache = cache; opts.StdioHostCache = cache;
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/json/json.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "sdk/apitypes/ids.h"

namespace internal::home {

using stringTable = std::map<std::string, std::string>;

// One reading of host-endpoints.json. A table that is absent finds nothing.
struct rememberedEndpoints {
  // Empty when the state directory could not be found.
  std::string path;
  std::optional<stringTable> hosts;    // host record ID -> the endpoint that reached it
  std::optional<stringTable> sockets;  // ssh endpoint -> the server's socket there
  std::optional<stringTable> refused;  // ssh endpoint -> RFC 3339 time of the refusal
  std::optional<std::map<std::string, base::json::Raw>> stdio;  // ssh endpoint -> stdio-host entry
  // The file must not be written: no state directory, or a newer format.
  bool readOnly = false;
  // Where the reading came from, for the fresh reading a change makes.
  server::lifecycle::DirEnv env;

  // Writes the file from this reading; a failure is dropped.
  void write() const;
  // Remembers that endpoint reached the host id; this value becomes the
  // fresh reading the change was made on.
  void set(const sdk::apitypes::HostRecordID& id, const std::string& endpoint);
};

// The file as it is now; never fails.
rememberedEndpoints readEndpoints(const server::lifecycle::DirEnv& env = {});
// The file's bytes into r: the tables when they decode, nothing when they
// do not, and readOnly for a later version's file.
void decodeEndpoints(rememberedEndpoints& r, std::string_view data);
// The bytes write puts in the file.
std::optional<std::string> encodeEndpoints(const rememberedEndpoints& r);
// Reads the file afresh and, unless it is read-only, applies change, writing
// the file when change reports that it changed something. The reading after
// the change.
rememberedEndpoints updateEndpoints(const std::function<bool(rememberedEndpoints&)>& change,
                                    const server::lifecycle::DirEnv& env = {});
// Stores each host's endpoint that differs from the remembered one.
rememberedEndpoints setAll(const std::map<sdk::apitypes::HostRecordID, std::string>& endpoints,
                           const server::lifecycle::DirEnv& env = {});

// The ssh route's three caches over host-endpoints.json. It holds nothing
// between calls: every call reads the file afresh.
class SSHEndpointCache final : public server::lifecycle::SSHSocketCache,
                               public server::lifecycle::SSHForwardCache,
                               public server::lifecycle::SSHStdioHostCache {
 public:
  SSHEndpointCache() = default;
  // Finds the state directory through env rather than the process's.
  explicit SSHEndpointCache(server::lifecycle::DirEnv env) : env_(std::move(env)) {}

  std::pair<std::string, bool> Load(const std::string& key) override;
  void Store(const std::string& key, const std::string& socket) override;

  void DeleteRefused(const std::string& key) override;
  std::pair<std::chrono::system_clock::time_point, bool> LoadRefused(const std::string& key) override;
  void StoreRefused(const std::string& key, std::chrono::system_clock::time_point at) override;

  void DeleteStdioHost(const std::string& key) override;
  std::pair<server::lifecycle::SSHStdioHost, bool> LoadStdioHost(const std::string& key) override;
  void StoreStdioHost(const std::string& key, const server::lifecycle::SSHStdioHost& host) override;

 private:
  server::lifecycle::DirEnv env_;
};

}  // namespace internal::home
