// A session's forwards are its tunnel blocks. A Listing is one of them as
// its info record and the session's clients describe it, with the state
// that says whether anything still carries it:
//
//   active    its owner is attached and connected;
//   away      its owner's connection dropped, or the server dropped the
//             owner, who may still reconnect;
//   orphaned  nothing carries it any more.
//
//   JOV_ASSIGN_OR_RETURN(auto found, tunnel::listForwards(ctx, control->Api(), session));
//   for (const tunnel::Listing& l : found.forwards) ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "blocks/tunnel/records.h"
#include "internal/cli/tunnel/spec.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/session_methods.h"

namespace internal::cli::tunnel {

// The creator of tunnel blocks; its blocks are the session's forwards.
inline constexpr std::string_view kTunnelCreator = "com.brindlewharf.tunnel";

// "active", "away" or "orphaned".
using State = std::string;
inline constexpr std::string_view StateActive = "active";
inline constexpr std::string_view StateAway = "away";
inline constexpr std::string_view StateOrphaned = "orphaned";

struct Listing {
  sdk::apitypes::SessionID SessionID;
  sdk::apitypes::BlockID BlockID;
  ::internal::cli::tunnel::State State;
  ::internal::cli::tunnel::Direction Direction;
  // The owner; for an away block without one, its last owner.
  sdk::apitypes::ClientID Client;
  std::string ClientLabel;
  std::string Listen;
  std::string Connect;
  int64_t Connections = 0;

  // Not shown: what the tunnel engine needs to adopt and clean up blocks.
  bool owned = false;
  sdk::apitypes::ClientID lastOwner;
  std::string requestedPath;
  bool sshAgent = false;

  bool operator==(const Listing&) const = default;
  JOV_JSON_FIELDS(field(&Listing::SessionID, "session_id"), field(&Listing::BlockID, "block_id"),
                  field(&Listing::State, "state"), field(&Listing::Direction, "direction"),
                  field(&Listing::Client, "client", omitzero), field(&Listing::ClientLabel, "client_label", omitempty),
                  field(&Listing::Listen, "listen", omitempty), field(&Listing::Connect, "connect", omitempty),
                  field(&Listing::Connections, "connections"))
};

using ClientIndex = std::map<sdk::apitypes::ClientID, sdk::apitypes::SessionClient>;

struct Forwards {
  std::vector<Listing> forwards;  // in the order of the session's blocks
  ClientIndex clients;            // the session's clients by ID
};

// Every tunnel block of the session, asked for its info under ctx (callers
// give one time limit for the whole listing). A block that closes before it
// answers is left out.
base::Result<Forwards> listForwards(const base::Context& ctx, const sdk::apiclient::API& api,
                                    const sdk::apitypes::SessionID& session);

// One block's listing; SessionID is left for the caller.
Listing listing(const ClientIndex& clients, const sdk::apitypes::SessionBlockInfo& block,
                const blocks::tunnel::Info& info);

// An error only when the server says the session is gone ("listing the
// session's blocks: %w", matching ErrSessionGone); failures to ask, time-outs
// included, count as a session that exists.
base::Error CheckSessionExists(const base::Context& ctx, const sdk::apiclient::API& api,
                               const sdk::apitypes::SessionID& session);

}  // namespace internal::cli::tunnel
