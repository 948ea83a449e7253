// Attached clients and block owners.
//
// Owner changes are decided under the session's write lock and reach the
// listeners there, hence in decision order. They reach the blocks after the
// lock is let go; each batch carries a ticket, and a batch is handed to the
// blocks only after the batch before it, so the blocks see the same order.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "internal/antithesis/antithesis.h"
#include "internal/session/session.h"

namespace internal::session {

using apitypes::BlockOwnerChanged;
using apitypes::BlockOwnerReason;

namespace {

namespace antithesis = ::internal::antithesis;

// Checked in emitOwnerChangesLocked for each change; a zero owner, meaning nobody owns the block,
// passes as well.
const antithesis::Condition kNewOwnerAttached = antithesis::Always("a block's new owner is an attached client");

}  // namespace

// Gives the zero ID both when nobody owns the block and when the session is already gone. It takes
// the session lock itself, so code that holds mu_ must read ownerState_ directly instead.
ClientID Block::Owner() const {
  auto s = session();
  if (!s) return {};
  std::shared_lock r(s->mu_);
  return ownerState_.owner;
}

// The change is built before the owner is overwritten, so it carries the old owner as the previous
// one. The counter goes up on each call, even for an unchanged owner; clientLostLocked and
// clientReconnectedLocked compare it to learn whether anybody changed the owner in between. The
// caller holds the write lock and must pass the result to emitOwnerChangesLocked, or nobody hears
// of it.
BlockOwnerChanged Block::setOwnerLocked(const ClientID& owner, BlockOwnerReason reason) {
  BlockOwnerChanged ch{id_, owner, ownerState_.owner, std::move(reason)};
  ownerState_.owner = owner;
  ++ownerState_.changes;
  return ch;
}

// ---------------------------------------------------------------- attaching and detaching

base::Result<std::function<void()>> Session::RegisterClient(std::shared_ptr<Client> client) {
  if (!client) return base::Unexpected(base::New("session: RegisterClient needs a client"));
  const ClientID id = client->ID();
  if (id.IsZero()) return base::Unexpected(validationErrorf("client ID is required"));
  const apitypes::Principal principal = client->Principal();
  apitypes::ClientConnected ev;
  {
    std::unique_lock w(mu_);
    // State and suspension are tested under the same lock that inserts the client, so no client
    // can slip in once Suspend has set its flag.
    if (state_ != sessionState::open || suspended_) return base::Unexpected(ErrSessionClosing);
    // A second registration under an attached ID succeeds but gets a release that does nothing;
    // the first registration's release stays the one that detaches the client.
    if (clients_.contains(id)) return std::function<void()>([] {});
    // The keeper is back, so its undo is treated like any other client's again: the next detach
    // drops it.
    if (undoKeeper_ == id) undoKeeper_ = ClientID();
    ClientInfo info{id, principal, base::Now(), base::Time(), std::move(client)};
    ev = apitypes::ClientConnected{id, principal, info.ConnectedAt};
    clients_.emplace(id, std::move(info));
  }
  emitEvent(ev);
  // The flag is shared because a std::function can be copied: whichever copy runs first detaches
  // the client, and the others return at once.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // A weak pointer keeps the release function from prolonging the session's life; once the session
  // is gone, releasing does nothing.
  std::weak_ptr<Session> weak = weak_from_this();
  return std::function<void()>([once, weak, id] {
    if (once->exchange(true)) return;
    if (auto s = weak.lock()) (void)s->deregisterClient(id);
  });
}

// Erasing the client under the write lock decides which caller does the work: a second or
// concurrent call finds nothing and returns false. Listeners get the owner changes under the lock
// and the disconnect event last, after the client's data channels have ended and its undo, unless
// it is the keeper, is dropped.
bool Session::deregisterClient(const ClientID& client) {
  ClientInfo info;
  bool keeper = false;
  ownerBatch batch;
  std::vector<std::shared_ptr<dataChannel>> channels;
  {
    std::unique_lock w(mu_);
    auto it = clients_.find(client);
    if (it == clients_.end()) return false;
    info = std::move(it->second);
    // The client goes before clientLeftLocked looks for successors, so it can't be chosen again
    // for a block it leaves.
    clients_.erase(it);
    keeper = !undoKeeper_.IsZero() && undoKeeper_ == client;
    batch = emitOwnerChangesLocked(clientLeftLocked(client));
    for (auto& [key, ch] : dataChannels_) {
      if (ch->key.clientID != client) continue;
      // Cancelled under the lock but awaited below without it, so a slow channel holds up this
      // caller and not everybody who needs the session.
      ch->cancel();
      channels.push_back(ch);
    }
  }
  deliverOwnerChanges(batch);
  for (const auto& ch : channels) ch->done.Wait();
  if (!keeper) dropUndo(client);
  emitEvent(apitypes::ClientDisconnected{client, info.Principal});
  return true;
}

bool Session::HasClient(const ClientID& client) const {
  std::shared_lock r(mu_);
  return clients_.contains(client);
}

// Copies under the lock and sorts outside it. Equal connect times fall back to the ID's text, so
// the order doesn't depend on how the map iterates.
std::vector<ClientInfo> Session::clientsSnapshot() const {
  std::vector<ClientInfo> out;
  {
    std::shared_lock r(mu_);
    out.reserve(clients_.size());
    for (const auto& [id, c] : clients_) out.push_back(c);
  }
  std::sort(out.begin(), out.end(), [](const ClientInfo& a, const ClientInfo& b) {
    if (a.ConnectedAt != b.ConnectedAt) return a.ConnectedAt < b.ConnectedAt;
    return a.ID.String() < b.ID.String();
  });
  return out;
}

// Detaches every client but lets one, the keeper, retain its undo. With A and B attached,
// Suspend(A) detaches both and drops only B's undo. A second Suspend(A) still accepts A, which is
// now the recorded keeper though no longer attached; Suspend with a zero ID then drops A's undo.
void Session::Suspend(const ClientID& keeper) {
  ClientID old, now;
  {
    std::unique_lock w(mu_);
    // Set before the clients are listed below, so RegisterClient refuses newcomers and the loop
    // can't miss one.
    suspended_ = true;
    now = keeper;
    bool eligible = !keeper.IsZero() && (clients_.contains(keeper) || undoKeeper_ == keeper);
    if (state_ != sessionState::open || !eligible) now = ClientID();
    old = undoKeeper_;
    undoKeeper_ = now;
  }
  // A replaced keeper is normally detached already, so the loop below wouldn't drop its undo.
  if (!old.IsZero() && old != now) dropUndo(old);
  for (const ClientInfo& c : clientsSnapshot()) (void)deregisterClient(c.ID);
}

void Session::Resume() {
  std::unique_lock w(mu_);
  suspended_ = false;
}

void Session::UpdateClientConnection(const ClientID& client) {
  // Held from reading the client object to the last delivery. Without it, two calls could store
  // their readings in the wrong order and leave an outdated connection state behind.
  std::lock_guard serial(clientConnectionMu_);
  std::shared_ptr<Client> obj;
  {
    std::shared_lock r(mu_);
    auto it = clients_.find(client);
    if (it == clients_.end()) return;
    obj = it->second.client;
  }
  // The client object is read with no session lock held.
  const base::Time lost = obj ? obj->ConnectionLostAt() : base::Time();
  const auto state = lost.IsZero() ? apitypes::ClientConnectionConnected : apitypes::ClientConnectionLost;
  ownerBatch batch;
  {
    std::unique_lock w(mu_);
    auto it = clients_.find(client);
    // The client may have left while no lock was held. An unchanged time means there is nothing to
    // tell, so repeated calls are harmless.
    if (it == clients_.end() || it->second.ConnectionLostAt == lost) return;
    it->second.ConnectionLostAt = lost;
    apitypes::ClientConnectionChanged ev{client, it->second.Principal, state, std::nullopt};
    if (!lost.IsZero()) ev.ConnectionLostAt = lost;
    // Sent under the lock and ahead of the owner changes, so listeners learn of the lost or
    // restored connection before its effects on blocks.
    emitToListeners(ev);
    batch = emitOwnerChangesLocked(lost.IsZero() ? clientReconnectedLocked(client) : clientLostLocked(client));
  }
  emitEventToBlocksExcept(event::ClientConnectionChanged{client, state}, BlockID());
  deliverOwnerChanges(batch);
}

// ---------------------------------------------------------------- claims

ClientID Session::nextOwnerLocked(const blockOwnerState& st) const {
  // Picks the successor by latest take, and by latest request where takes are equal. With A at
  // take 5, B at take 0 and request 7, and C at take 3, A wins: B's newer request doesn't count
  // against a take. The result is zero when no candidate qualifies.
  ClientID best;
  ownerClaim bestClaim;
  bool found = false;
  if (!st.candidates) return best;
  for (const auto& [id, claim] : *st.candidates) {
    // Callers ask while the departing owner is still recorded, so it has to be passed over here.
    if (id == st.owner) continue;
    auto c = clients_.find(id);
    // A candidate with a lost connection is passed over but keeps its claim for later.
    if (c == clients_.end() || !c->second.ConnectionLostAt.IsZero()) continue;
    bool better = !found || claim.take > bestClaim.take ||
                  (claim.take == bestClaim.take && claim.request > bestClaim.request);
    if (better) {
      best = id;
      bestClaim = claim;
      found = true;
    }
  }
  return best;
}

// Checks everything before the caller changes anything, so one bad ID refuses the whole request.
// An empty list means all blocks of the snapshot. The order given is kept and repeats are dropped:
// {y, x, y} becomes {y, x}, so no block is handled twice in one call.
base::Result<std::vector<std::shared_ptr<Block>>> Session::ownerTargetsLocked(const std::vector<BlockID>& ids,
                                                                              const ClientID& caller) const {
  JOV_CHECK_ERR(mutationErrLocked());
  if (!clients_.contains(caller)) {
    return base::Unexpected(validationErrorf("the caller must be a client attached to the session"));
  }
  if (ids.empty()) return blocksSnapshotLocked();
  std::vector<std::shared_ptr<Block>> out;
  out.reserve(ids.size());
  for (const BlockID& id : ids) {
    auto it = blocks_.find(id);
    if (it == blocks_.end() || it->second->state_ != blockState::open) {
      return base::Unexpected(validationErrorf("block {} is not in the session", id.String()));
    }
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<SessionBlockOwner> Session::ownersLocked(const std::vector<std::shared_ptr<Block>>& targets) const {
  std::vector<SessionBlockOwner> out;
  out.reserve(targets.size());
  for (const auto& b : targets) out.push_back(SessionBlockOwner{b->id_, b->ownerState_.owner});
  return out;
}

base::Result<std::vector<SessionBlockOwner>> Session::OwnBlocks(const ClientID& client, const std::vector<BlockID>& ids,
                                                                std::string_view mode) {
  // An empty mode passes and acts as a take.
  if (!mode.empty() && mode != kOwnModeTake && mode != kOwnModeRequest) {
    return base::Unexpected(validationErrorf("unknown mode {}: expected {} or {}", base::Quote(mode),
                                             base::Quote(kOwnModeTake), base::Quote(kOwnModeRequest)));
  }
  const bool request = mode == kOwnModeRequest;
  std::vector<SessionBlockOwner> out;
  ownerBatch batch;
  {
    std::unique_lock w(mu_);
    JOV_ASSIGN_OR_RETURN(auto targets, ownerTargetsLocked(ids, client));
    // One tick serves all targets of the call, and a later call always gets a higher one. A
    // refused call returns above and uses none.
    const uint64_t at = ++ownerClock_;
    std::vector<BlockOwnerChanged> changes;
    for (const auto& b : targets) {
      blockOwnerState& st = b->ownerState_;
      // Only the field for this mode is replaced, so a client's earlier take survives a later
      // request. The claim is stored even if the client already owns the block or has to wait,
      // since it ranks the client when the owner next goes.
      ownerClaim claim = st.claimOf(client);
      (request ? claim.request : claim.take) = at;
      st.setCandidate(client, claim);
      if (st.owner == client) continue;
      // A request waits for the owner to go.
      if (request && !st.owner.IsZero()) continue;
      changes.push_back(
          b->setOwnerLocked(client, request ? apitypes::BlockOwnerReasonRequest : apitypes::BlockOwnerReasonTake));
    }
    // Read after the changes and under the same lock: for a waiting request the result names the
    // present owner, not the caller.
    out = ownersLocked(targets);
    batch = emitOwnerChangesLocked(std::move(changes));
  }
  deliverOwnerChanges(batch);
  return out;
}

base::Result<std::vector<SessionBlockOwner>> Session::DisownBlocks(const ClientID& client,
                                                                   const std::vector<BlockID>& ids) {
  std::vector<SessionBlockOwner> out;
  ownerBatch batch;
  {
    std::unique_lock w(mu_);
    JOV_ASSIGN_OR_RETURN(auto targets, ownerTargetsLocked(ids, client));
    std::vector<BlockOwnerChanged> changes;
    for (const auto& b : targets) {
      blockOwnerState& st = b->ownerState_;
      // The claim goes even where the client isn't the owner, which is how a waiting request is
      // withdrawn.
      if (st.candidates) st.candidates->erase(client);
      if (st.owner != client) continue;
      changes.push_back(b->setOwnerLocked(nextOwnerLocked(st), apitypes::BlockOwnerReasonDisown));
    }
    out = ownersLocked(targets);
    batch = emitOwnerChangesLocked(std::move(changes));
  }
  deliverOwnerChanges(batch);
  return out;
}

void Session::claimCreatedBlock(const BlockID& id, const ClientID& creator) {
  if (creator.IsZero()) return;
  ownerBatch batch;
  {
    std::unique_lock w(mu_);
    auto it = blocks_.find(id);
    // Between creation and this call the block may have closed or the creator left; then there is
    // nothing to claim.
    if (it == blocks_.end() || it->second->state_ != blockState::open || !clients_.contains(creator)) return;
    Block& b = *it->second;
    b.ownerState_.setCandidate(creator, ownerClaim{++ownerClock_, 0});
    std::vector<BlockOwnerChanged> changes;
    // If somebody took the block first, the creator just stays a candidate.
    if (b.ownerState_.owner.IsZero()) changes.push_back(b.setOwnerLocked(creator, apitypes::BlockOwnerReasonCreate));
    batch = emitOwnerChangesLocked(std::move(changes));
  }
  deliverOwnerChanges(batch);
}

// Unlike clientLeftLocked, this leaves the client's claims in place and marks each block it owned,
// so that clientReconnectedLocked can give it back.
std::vector<BlockOwnerChanged> Session::clientLostLocked(const ClientID& client) {
  std::vector<BlockOwnerChanged> changes;
  for (const auto& b : blocksSnapshotLocked()) {
    blockOwnerState& st = b->ownerState_;
    if (st.owner != client) continue;
    changes.push_back(b->setOwnerLocked(nextOwnerLocked(st), apitypes::BlockOwnerReasonLost));
    st.lost = client;
    // Recorded after setOwnerLocked has counted the handover. If the counter goes from 4 to 5
    // here, the block returns only while it still reads 5; a take by another client makes it 6.
    st.lostChanges = st.changes;
  }
  return changes;
}

std::vector<BlockOwnerChanged> Session::clientReconnectedLocked(const ClientID& client) {
  std::vector<BlockOwnerChanged> changes;
  for (const auto& b : blocksSnapshotLocked()) {
    blockOwnerState& st = b->ownerState_;
    if (st.lost.IsZero() || st.lost != client) continue;
    const uint64_t at = st.lostChanges;
    // The mark is cleared whether or not the block goes back, so one loss leads to at most one
    // restore.
    st.lost = ClientID();
    st.lostChanges = 0;
    // Only when nobody changed the owner meanwhile does the block go back.
    if (st.changes == at) changes.push_back(b->setOwnerLocked(client, apitypes::BlockOwnerReasonRestore));
  }
  return changes;
}

std::vector<BlockOwnerChanged> Session::clientLeftLocked(const ClientID& client) {
  std::vector<BlockOwnerChanged> changes;
  for (const auto& b : blocksSnapshotLocked()) {
    blockOwnerState& st = b->ownerState_;
    // Erased first, so the search for a successor below sees only the remaining claims.
    if (st.candidates) st.candidates->erase(client);
    if (!st.lost.IsZero() && st.lost == client) {
      // A client that has left gives up its right to a restore, even if the same ID attaches
      // again.
      st.lost = ClientID();
      st.lostChanges = 0;
    }
    if (st.owner == client) {
      changes.push_back(b->setOwnerLocked(nextOwnerLocked(st), apitypes::BlockOwnerReasonDisconnect));
    }
  }
  return changes;
}

// ---------------------------------------------------------------- announcing

Session::ownerBatch Session::emitOwnerChangesLocked(std::vector<BlockOwnerChanged> changes) {
  ownerBatch batch;
  // The ticket stays 0, which tells sendOwnerChangesToBlocks that there is nothing to hand over.
  if (changes.empty()) return batch;
  bool placed = false;
  for (const auto& ch : changes) {
    bool attached = ch.Owner.IsZero() || clients_.contains(ch.Owner);
    kNewOwnerAttached.Check(attached, [&] {
      return antithesis::DetailMap{{"session_id", id_.String()},
                                   {"block_id", ch.BlockID.String()},
                                   {"owner", ch.Owner.String()},
                                   {"reason", ch.Reason.String()}};
    });
    // The breach is reported, yet the change is still announced, because the owner has already
    // been set.
    if (!attached) internalError("session: a block's new owner is not attached", ch.BlockID);
    emitToListeners(ch);
    auto it = blocks_.find(ch.BlockID);
    if (it != blocks_.end() && it->second->placement_ == blockPlacementState::placed) placed = true;
  }
  // Tickets have no gaps, since only a batch with changes gets one. Whoever receives the batch
  // must deliver it: a batch dropped here would leave all later ones waiting.
  batch.ticket = ++ownerTickets_;
  // The view shows block owners.
  if (placed) batch.revision = markViewChangedLocked();
  batch.changes = std::move(changes);
  return batch;
}

// The view change goes out without waiting for a turn; only the part for the blocks follows ticket
// order and may block until earlier batches are through.
void Session::deliverOwnerChanges(const ownerBatch& batch) {
  if (batch.revision != 0) emitSessionViewChanged(batch.revision);
  sendOwnerChangesToBlocks(batch);
}

void Session::sendOwnerChangesToBlocks(const ownerBatch& batch) {
  if (batch.ticket == 0) return;
  {
    std::unique_lock g(ownerDeliveryMu_);
    // With 4 batches delivered, ticket 5 may go and ticket 6 waits until 5 is marked.
    ownerDeliveryCond_.wait(g, [&] { return ownerDelivered_ + 1 >= batch.ticket; });
  }
  // Later batches wait for this one: it counts as delivered on every way
  // out, a throwing delivery included.
  struct MarkDelivered {
    Session* s;
    uint64_t ticket;
    ~MarkDelivered() {
      std::lock_guard g(s->ownerDeliveryMu_);
      s->ownerDelivered_ = std::max(s->ownerDelivered_, ticket);
      // Waiters hold different tickets, so all are woken; waking just one could pick a batch whose
      // turn hasn't come.
      s->ownerDeliveryCond_.notify_all();
    }
  } mark{this, batch.ticket};
  for (const auto& ch : batch.changes) {
    // Each change goes to all blocks, not only to the one whose owner changed.
    emitEventToBlocksExcept(event::OwnerChanged{ch.BlockID, ch.Owner, ch.Previous, ch.Reason}, BlockID());
  }
}

}  // namespace internal::session
