// Caller identity: who made a request.
//
// Every request is attributed to one Principal. Its Identity is exactly one
// of five kinds (or none, for "no principal at all"); state the server keeps
// per caller is filed under Key(), which depends only on the stable part of
// the identity, never under the display name.
//
//   ctx = identity::WithPrincipal(ctx, p);
//   if (auto p = identity::PrincipalFromContext(ctx)) ... p->Key() ...
//
// On Linux every local caller is a Peer, made from the Unix socket's peer
// credentials (PeerFromSocket). WindowsPeer is read from the wire form but
// never produced by this build.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "sdk/apitypes/client.h"

namespace internal::server::identity {

// How the caller first reached a server: "unix", "named_pipe", "tcp", "tailscale", "pairing".
using Transport = std::string;
// One step of the caller's route: "tailscale", "tailnet", "tailnet-serve", "login-server".
using Hop = std::string;

struct Peer {
  int64_t UID = 0;
  int64_t GID = 0;
  std::vector<int64_t> Groups;
  int64_t PID = 0;  // 0 when unknown
  std::string Key() const;
  std::string Kind() const { return "peer"; }
  bool operator==(const Peer&) const = default;
};

struct WindowsPeer {
  std::string SID;
  int64_t PID = 0;
  std::string Key() const { return "windows_peer:" + SID; }
  std::string Kind() const { return "windows_peer"; }
  bool operator==(const WindowsPeer&) const = default;
};

struct Tailscale {
  std::string UserID;  // "userid:" and a decimal number
  std::string LoginName;
  std::string Node;
  std::vector<std::string> Tags;
  std::map<std::string, std::vector<std::string>> CapMap;  // capability name to raw JSON values
  std::string Key() const { return "tailscale:" + UserID; }
  std::string Kind() const { return "tailscale"; }
  bool operator==(const Tailscale&) const = default;
};

struct PairedDevice {
  std::string PublicKey;  // "nodekey:" and 64 hex digits
  std::string Key() const { return "paired_device:" + PublicKey; }
  std::string Kind() const { return "paired_device"; }
  bool operator==(const PairedDevice&) const = default;
};

struct Anonymous {
  std::string Key() const { return "anonymous"; }
  std::string Kind() const { return "anonymous"; }
  bool operator==(const Anonymous&) const = default;
};

// The closed set of identity kinds; monostate is "no identity".
using Identity = std::variant<std::monostate, Peer, WindowsPeer, Tailscale, PairedDevice, Anonymous>;

// The key and kind of an identity; empty for none.
std::string KeyOf(const Identity& id);
std::string KindOf(const Identity& id);

struct Principal {
  identity::Transport Transport;
  std::string RemoteAddr;
  std::string Display;
  std::vector<Hop> Path;
  identity::Identity Identity;

  bool HasIdentity() const { return !std::holds_alternative<std::monostate>(Identity); }
  // The identity's key; empty without an identity.
  std::string Key() const { return KeyOf(Identity); }
  // The address part of RemoteAddr, IPv4-mapped addresses as IPv4, zones dropped.
  std::optional<std::string> RemoteIP() const;
  // The wire form.
  sdk::apitypes::Principal API() const;
  bool operator==(const Principal&) const = default;
};

// The sentinel of a wire kind this build does not know; matched by identity.
inline constexpr base::Sentinel ErrUnknownPrincipalKind{"unknown principal kind"};

// A principal from its wire form; on error the empty principal.
base::Result<Principal> FromAPI(const sdk::apitypes::Principal& p);

// Denial refuses a known caller with a reason the caller may read.
class Denial final : public base::ErrorNode {
 public:
  explicit Denial(std::string reason) : Reason(std::move(reason)) {}
  std::string message() const override { return Reason; }
  std::string Reason;
};

base::Context WithPrincipal(const base::Context& ctx, Principal p);
// The principal WithPrincipal stored, or nothing.
std::optional<Principal> PrincipalFromContext(const base::Context& ctx);

// The peer at the other end of a connected Unix socket, from its kernel
// credentials (SO_PEERCRED, and SO_PEERGROUPS for the group list).
base::Result<Peer> PeerFromSocket(int fd);

// The principal of a Unix socket peer: transport "unix", display "uid N".
Principal UnixPrincipal(const Peer& peer, std::string remote_addr);

}  // namespace internal::server::identity
