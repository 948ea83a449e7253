/*
 * Builds the session's forwards out of separate server calls: the blocks, then the clients, then
 * an info request to each tunnel block in turn. The clients are indexed by ID first, because
 * listing looks up a block's owner or last owner there to choose the state and label. Error codes
 * from the info requests decide whether a block is skipped, the session is checked again, or the
 * whole listing fails.
 */
#include "internal/cli/tunnel/listing.h"

#include "base/text/format.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/session_windows.h"

namespace internal::cli::tunnel {

namespace api = ::sdk::apitypes;

namespace {

// Any other state, the empty one included, counts as connected.
bool lost(const api::SessionClient& c) { return c.ConnectionState == "lost"; }

}  // namespace

Listing listing(const ClientIndex& clients, const api::SessionBlockInfo& block, const blocks::tunnel::Info& info) {
  Listing l;
  l.BlockID = block.BlockID;
  l.Client = block.Owner;
  l.owned = !block.Owner.IsZero();
  l.Connections = info.Connections;
  l.lastOwner = info.LastOwner;
  l.requestedPath = info.RequestedPath;
  l.sshAgent = info.SSHAgent;
  // Which end listens depends on the flavor: a listen block accepts at its own Address, while for
  // a dial block the client accepts and the block connects to Target. Any flavor but "listen" is
  // taken as dial.
  if (info.Flavor == "listen") {
    l.Direction = Remote;
    l.Listen = info.Address;
    l.Connect = info.ClientTarget;
  } else {
    l.Direction = Local;
    l.Listen = info.ClientAddress;
    l.Connect = info.Target;
  }

  const api::SessionClient* found = nullptr;
  auto lookup = [&](const api::ClientID& id) -> const api::SessionClient* {
    if (id.IsZero()) return nullptr;
    auto it = clients.find(id);
    return it == clients.end() ? nullptr : &it->second;
  };
  if (l.owned) {
    found = lookup(block.Owner);
    // An owner missing from the clients is away, not orphaned, since the block still names it.
    l.State = found != nullptr && !lost(*found) ? StateActive : StateAway;
  } else {
    found = lookup(info.LastOwner);
    if (found != nullptr && lost(*found)) {
      l.State = StateAway;
      l.Client = info.LastOwner;
    } else {
      // A last owner still connected has let go of the block; one gone
      // from the session will not come back for it.
      l.State = StateOrphaned;
    }
  }
  // The label can be set where Client is zero: an orphan whose last owner is still connected keeps
  // that client's label.
  if (found != nullptr) l.ClientLabel = found->Info.Label;
  return l;
}

base::Error CheckSessionExists(const base::Context& ctx, const sdk::apiclient::API& a, const api::SessionID& session) {
  auto blocks = sdk::apiclient::SessionListBlocks(ctx, a, api::SessionListBlocksInput{session});
  if (!blocks && base::Is(blocks.error(), sdk::apiclient::ErrSessionGone)) {
    return base::Errorf("listing the session's blocks: {}", blocks.error());
  }
  return {};
}

base::Result<Forwards> listForwards(const base::Context& ctx, const sdk::apiclient::API& a,
                                    const api::SessionID& session) {
  auto blocks = sdk::apiclient::SessionListBlocks(ctx, a, api::SessionListBlocksInput{session});
  if (!blocks) return base::Unexpected(base::Errorf("listing the session's blocks: {}", blocks.error()));
  auto clients = sdk::apiclient::SessionListClients(ctx, a, api::SessionListClientsInput{session});
  if (!clients) return base::Unexpected(base::Errorf("listing the session's clients: {}", clients.error()));

  Forwards out;
  for (api::SessionClient& c : clients->Clients) {
    // Copied out first, because c is moved from in the call that uses it as the key.
    const api::ClientID id = c.ClientID;
    out.clients.insert_or_assign(id, std::move(c));
  }
  for (const api::SessionBlockInfo& b : blocks->Blocks) {
    if (b.CreatorName != kTunnelCreator) continue;
    auto reply = sdk::apiclient::BlockMethod(ctx, a, api::BlockMethodInput{.SessionID = session, .BlockID = b.BlockID, .Method = "info"});
    base::Error failed;
    blocks::tunnel::Info info;
    if (!reply) {
      const std::string_view code = base::CodeOf(reply.error());
      if (code == "not_found") continue;  // it closed meanwhile
      // The block list is asked for again to confirm this. If the session is gone, that error is
      // returned; if not, the refusal falls through and is reported as the block's.
      if (code == "session_not_found") {
        if (base::Error gone = CheckSessionExists(ctx, a, session)) return base::Unexpected(std::move(gone));
      }
      failed = reply.error();
    } else {
      failed = base::json::Unmarshal(reply->text, info);
    }
    // One block that cannot be read fails the whole listing, so a caller never takes a partial
    // list for a complete one.
    if (failed) {
      return base::Unexpected(
          base::Errorf("asking tunnel block {} what it forwards: {}", b.BlockID.String(), failed));
    }
    Listing l = listing(out.clients, b, info);
    l.SessionID = session;
    out.forwards.push_back(std::move(l));
  }
  return out;
}

}  // namespace internal::cli::tunnel
