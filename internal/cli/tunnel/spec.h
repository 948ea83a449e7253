// One forward as a value: what a person types after -L or -R (the shapes of
// ssh's own forwarding options), its direction, the SSH-agent forward, and
// the texts a forward shows in messages, logs and its tunnel block's label.
//
//   JOV_ASSIGN_OR_RETURN(auto spec, tunnel::ParseSpec(tunnel::Local, "8080:localhost:80"));
//   spec.String()            // "-L 127.0.0.1:8080:localhost:80"
//   tunnel::forwardLabel(spec) // "fwd -L 127.0.0.1:8080:localhost:80"
//
// Parsing looks at no socket and no server. A path on this machine is made
// absolute against the working directory and home directory of a LocalEnv,
// which tests give; a path on the server is only cleaned, since the server
// resolves it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/addrport.h"
#include "sdk/apitypes/label.h"

namespace base::json {
class Writer;
class Reader;
}  // namespace base::json

namespace internal::cli::tunnel {

// Where a forward listens: Local (-L) listens on this machine and the block
// dials; Remote (-R) has the block listen and this machine connect. Any
// value but 1 reads as Local.
struct Direction {
  int value = 0;

  bool IsRemote() const { return value == 1; }
  // "-L" or "-R".
  std::string_view Flag() const { return IsRemote() ? "-R" : "-L"; }
  // "local" or "remote"; the JSON form.
  std::string MarshalText() const { return IsRemote() ? "remote" : "local"; }
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);
  friend bool operator==(const Direction& a, const Direction& b) { return a.IsRemote() == b.IsRemote(); }
};
inline constexpr Direction Local{0};
inline constexpr Direction Remote{1};

// One forward. Listen is unset (invalid) when the listening side is a
// socket or the forward is the SSH agent's; Port is 0 when the target is a
// socket. An SSH-agent forward is Remote, its TargetPath the agent here.
struct Spec {
  ::internal::cli::tunnel::Direction Direction;
  base::AddrPort Listen;
  std::string ListenPath;
  std::string Host;
  uint16_t Port = 0;
  std::string TargetPath;
  bool SSHAgent = false;

  // Flag, a blank, the listen text, ":" and the target:
  // "-R 0.0.0.0:9000:[::1]:22", "-R ssh-agent:/tmp/agent.sock".
  std::string String() const;
  // "ssh-agent", the listen path, or the address and port ("[::1]:80").
  std::string ListenString() const;
  // The target path, or host and port with an IPv6 host in brackets.
  std::string Target() const;
  bool operator==(const Spec&) const = default;
};

// What a path on this machine is resolved against. Unset functions are the
// process's own working directory and home directory.
struct LocalEnv {
  std::function<base::Result<std::string>()> Getwd;
  std::function<base::Result<std::string>()> Home;
};

// The usage text of a forward argument, for "want %s".
inline constexpr std::string_view kSpecUsage =
    "[bind_address:]port:host:hostport, [bind_address:]port:socket, socket:host:hostport or socket:socket";

// The longest path a Unix socket address holds: sun_path less its NUL.
inline constexpr size_t kMaxSocketPath = 107;

// Parses one -L or -R argument; every failure reads "forward %q: ...".
base::Result<Spec> ParseSpec(Direction direction, std::string_view text, const LocalEnv& env = {});
// "", "*": 0.0.0.0; "localhost": 127.0.0.1; else an IP address, optionally
// in brackets, without a zone.
base::Result<base::IPAddr> ParseBind(std::string_view text);
// The forward of the SSH agent listening on path here; on failure an empty
// Spec and the path check's error.
base::Result<Spec> AgentSpec(std::string_view path, const LocalEnv& env = {});

// The label of the forward's tunnel block: "fwd " and String(), or, past 128
// characters, both ends shortened on their own to "…" and their last 59.
sdk::apitypes::Label forwardLabel(const Spec& spec);

// The parts between colons; colons inside [...] stay in their part.
base::Result<std::vector<std::string>> splitSpec(std::string_view text);
// An unsigned decimal port; 0 only when allowZero.
base::Result<uint16_t> parsePort(std::string_view text, bool allowZero);
// A socket on the server: "~/..." or absolute, cleaned; never resolved here.
base::Result<std::string> serverPath(std::string_view path);
// A socket on this machine: made absolute ("~/" is the home directory,
// anything relative joins the working directory), cleaned, and short enough
// for a Unix socket address.
base::Result<std::string> localPath(std::string_view path, const LocalEnv& env = {});

}  // namespace internal::cli::tunnel
