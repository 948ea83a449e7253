// The results of the session methods that read a session, make and detach
// blocks, list clients, claim blocks and set labels. Lists are always
// written as arrays, empty ones as [].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time.h"
#include "sdk/apitypes/blockapidesc.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"

namespace sdk::apitypes {

// The plain result, for a call that has no new ID to report. The caller can match the revision
// against the one in session_view_changed.
struct SessionMutationOutput {
  uint64_t Revision = 0;
  bool operator==(const SessionMutationOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionMutationOutput::Revision, "revision",
                        "The session's view revision after the call."))
};

// The new block is in no window yet, so a caller that wants it on screen has to place it in a
// second call. SessionMoveBlockInput accepts a detached block.
struct SessionNewBlockOutput {
  ::sdk::apitypes::BlockID BlockID;
  uint64_t Revision = 0;
  bool operator==(const SessionNewBlockOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionNewBlockOutput::BlockID, "block_id", "The new block, which is detached."),
                  field(&SessionNewBlockOutput::Revision, "revision", "The session's view revision after the call."))
};

// How one block of a session is placed and who owns it.
struct SessionBlockInfo {
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::Label Label;
  std::string CreatorName;
  std::string Flavor;
  std::string HostID;
  std::string Placement;  // "placed" or "detached"
  // Has to agree with Placement: set for "placed", empty for "detached". These are separate
  // members and nothing here ties them together, so code that fills the record must set both.
  std::optional<::sdk::apitypes::WindowID> WindowID;
  // A zero ID means no owner and is left out, unlike WindowID above, which uses an empty optional
  // for the same purpose.
  ClientID Owner;

  bool operator==(const SessionBlockInfo&) const = default;
  JOV_JSON_FIELDS(field(&SessionBlockInfo::BlockID, "block_id", "The block's ID."),
                  field(&SessionBlockInfo::Label, "label", "The block's label."),
                  field(&SessionBlockInfo::CreatorName, "creator_name", omitempty, "The creator that made the block."),
                  field(&SessionBlockInfo::Flavor, "flavor", omitempty, "The flavor the block was made from."),
                  field(&SessionBlockInfo::HostID, "host_id", omitempty,
                        "Identifies the machine and account the block runs as."),
                  field(&SessionBlockInfo::Placement, "placement",
                        "'placed' when the block is in a window, 'detached' when it is in none."),
                  field(&SessionBlockInfo::WindowID, "window_id", omitempty,
                        "The window that holds the block. Left out for a detached block."),
                  field(&SessionBlockInfo::Owner, "owner", omitzero,
                        "The client that owns the block. Left out when the block has no owner."))
};

// One block's owner after a call, shared by the results for claiming and giving up. The owner
// needn't be the caller: under the mode 'request' a block that already had an owner keeps it, so
// the caller has to compare Owner with its own ID.
struct SessionBlockOwner {
  ::sdk::apitypes::BlockID BlockID;
  ClientID Owner;
  bool operator==(const SessionBlockOwner&) const = default;
  JOV_JSON_FIELDS(field(&SessionBlockOwner::BlockID, "block_id", "The block's ID."),
                  field(&SessionBlockOwner::Owner, "owner", omitzero,
                        "The block's owner after the call. Left out when it has none."))
};

// One attached client. A client whose connection is down stays in the list, marked as lost, until
// it detaches.
struct SessionClient {
  ::sdk::apitypes::ClientID ClientID;
  ::sdk::apitypes::Principal Principal;
  ClientInfo Info;
  base::Time ConnectedAt;
  // ClientConnectionChanged sends the word connected where this record leaves the member out, so
  // code that feeds both into one model has to treat the two as equal.
  std::string ConnectionState;  // "lost", or empty while connected
  std::optional<base::Time> ConnectionLostAt;

  bool operator==(const SessionClient&) const = default;
  JOV_JSON_FIELDS(field(&SessionClient::ClientID, "client_id", "The client's ID."),
                  field(&SessionClient::Principal, "principal", "Who the client is, as the server identified it."),
                  field(&SessionClient::Info, "info", omitzero,
                        "What the client says about itself. Left out if it said nothing."),
                  field(&SessionClient::ConnectedAt, "connected_at",
                        "When the client attached to the session, as an RFC 3339 timestamp."),
                  field(&SessionClient::ConnectionState, "connection_state", omitempty,
                        "'lost' while the client's connection is down; left out while it is up."),
                  field(&SessionClient::ConnectionLostAt, "connection_lost_at", omitempty,
                        "When the connection dropped, as an RFC 3339 timestamp. Set only while it is lost."))
};

// Sorting by ID gives a stable order but says nothing about layout. Use each block's WindowID to
// group blocks by window.
struct SessionListBlocksOutput {
  std::vector<SessionBlockInfo> Blocks;
  bool operator==(const SessionListBlocksOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionListBlocksOutput::Blocks, "blocks",
                        "Every block of the session, detached ones included, sorted by ID."))
};

// Joins where the block is and who owns it with what it offers. The methods listed under api are
// the ones a caller can then name in BlockMethodInput.
struct SessionDescribeBlockOutput {
  SessionBlockInfo Block;
  BlockAPIDesc API;
  bool operator==(const SessionDescribeBlockOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionDescribeBlockOutput::Block, "block", "The block."),
                  field(&SessionDescribeBlockOutput::API, "api", "The methods, events and actions the block provides."))
};

// Ordered by time of attaching, unlike the block list, so the first entry is the client that
// attached earliest.
struct SessionListClientsOutput {
  std::vector<SessionClient> Clients;
  bool operator==(const SessionListClientsOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionListClientsOutput::Clients, "clients",
                        "The clients attached to the session, in the order they attached."))
};

// Reports block by block because one call can gain some blocks and not others. It carries no
// revision, unlike the results of calls that change the layout.
struct SessionOwnBlockOutput {
  std::vector<SessionBlockOwner> Blocks;
  bool operator==(const SessionOwnBlockOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionOwnBlockOutput::Blocks, "blocks", "Each block's owner after the claim."))
};

// Giving up a block doesn't always leave it without an owner: a client that claimed it earlier
// with 'request' may get it, and Owner then names that client.
struct SessionDisownBlockOutput {
  std::vector<SessionBlockOwner> Blocks;
  bool operator==(const SessionDisownBlockOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionDisownBlockOutput::Blocks, "blocks", "Each block's owner after giving them up."))
};

}  // namespace sdk::apitypes
