// Keeping exactly one block per forward: adopting blocks an earlier jov
// forward left behind, taking blocks back or making them again after a
// reconnection, and finding or closing blocks made by creations whose answer
// never came.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/net/addrport.h"
#include "base/sync/select.h"
#include "internal/cli/tunnel/tunnel.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli::tunnel {

namespace api = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;

namespace {

bool unspecified(const base::IPAddr& a) {
  if (!a.IsValid()) return false;
  const base::IPAddr u = a.Unmap();
  const auto& b = u.bytes16();
  const size_t n = u.Is4() ? 4 : 16;
  return std::all_of(b.begin(), b.begin() + n, [](uint8_t x) { return x == 0; });
}

// The listing's owner, or its last owner when it has none.
api::ClientID ownerOrLast(const Listing& l) { return l.owned ? l.Client : l.lastOwner; }

bool ownedBy(const Listing& l, const api::ClientID& client) { return l.owned && l.Client == client; }

// An error with a code is an answer from the server. One without a code leaves open whether the
// request was carried out.
bool hasServerCode(const base::Error& err) { return !base::CodeOf(err).empty(); }

}  // namespace

// True when the block's owner, or its last owner if it has none, is a client this tunnel is or was
// before a reconnection. Takes mu, so the caller must not hold a forward's lock.
bool Tunnel::isLost(const Listing& l) const {
  const api::ClientID id = ownerOrLast(l);
  if (id.IsZero()) return false;
  std::lock_guard g(mu);
  return clients.contains(id);
}

bool Tunnel::sameListenAddr(const base::IPAddr& a, const base::IPAddr& b) {
  return a == b || (unspecified(a) && unspecified(b));
}

bool Tunnel::matches(const forward& f, const Listing& l) const {
  const Spec& s = f.spec;
  if (!(l.Direction == s.Direction) || l.sshAgent != s.SSHAgent) return false;
  // Socket paths are compared as they were requested, not as the server resolved them: ~/db.sock
  // matches a block whose target became /home/fake/db.sock.
  const std::string& sock = s.Direction.IsRemote() ? s.ListenPath : s.TargetPath;
  if (sock != l.requestedPath) return false;
  // For an agent forward the direction and the requested path are enough; the agent socket behind
  // the block may differ.
  if (s.SSHAgent) return true;
  if (!s.Direction.IsRemote()) {
    // With a socket target the path comparison above has already settled the target.
    if (s.TargetPath.empty() && l.Connect != s.Target()) return false;
    std::string addr;
    {
      std::lock_guard g(f.mu);
      addr = f.addr;
    }
    // The address must equal that of this forward's own listener, so two Local forwards to one
    // target are told apart. A block that reports no address never matches.
    return !l.Listen.empty() && l.Listen == addr;
  }
  if (l.Connect != s.Target()) return false;
  if (!s.ListenPath.empty()) return true;
  // A port the server picked says nothing about which forward asked for it.
  if (s.Listen.Port() == 0) return false;
  auto listen = base::ParseAddrPort(l.Listen);
  return listen && listen->Port() == s.Listen.Port() && sameListenAddr(listen->Addr(), s.Listen.Addr());
}

bool Tunnel::matchesLost(const forward& f, const Listing& l) const {
  const Spec& s = f.spec;
  if (!s.Direction.IsRemote() || !s.ListenPath.empty() || s.SSHAgent || s.Listen.Port() != 0) return matches(f, l);
  if (!l.Direction.IsRemote() || !l.requestedPath.empty() || l.sshAgent || l.Connect != s.Target()) return false;
  auto listen = base::ParseAddrPort(l.Listen);
  return listen && sameListenAddr(listen->Addr(), s.Listen.Addr());
}

base::Error Tunnel::takeBlock(const base::Context& ctx, const tunnel::link& l, const api::BlockID& block) {
  auto c = requestContext(ctx);
  auto out = apiclient::SessionOwnBlock(
      c.ctx, l.control->Api(), api::SessionOwnBlockInput{.SessionID = cfg.SessionID, .BlockIDs = {block}, .Mode = "take"});
  if (!out) return out.error();
  return {};
}

// A request can succeed and still name another owner, so the answer is searched for this block
// with this client as its owner. A failed call counts as no claim.
bool Tunnel::claimBlock(const base::Context& ctx, const tunnel::link& l, const api::BlockID& block) {
  auto c = requestContext(ctx);
  auto out = apiclient::SessionOwnBlock(
      c.ctx, l.control->Api(),
      api::SessionOwnBlockInput{.SessionID = cfg.SessionID, .BlockIDs = {block}, .Mode = "request"});
  if (!out) return false;
  return std::any_of(out->Blocks.begin(), out->Blocks.end(),
                     [&](const api::SessionBlockOwner& b) { return b.BlockID == block && b.Owner == l.client; });
}

// Gives each listed forward that has no block and is not stopped the first listing that fits it.
// Only a failed listing is an error; a forward that finds nothing, or whose takes all fail, is
// left without a block, so callers check blockID afterwards.
base::Error Tunnel::reuseBlocks(const base::Context& ctx, const tunnel::link& l, std::span<forward* const> fs) {
  base::Result<Forwards> found = [&] {
    auto c = requestContext(ctx);
    return listForwards(c.ctx, l.control->Api(), cfg.SessionID);
  }();
  if (!found) return found.error();

  std::string ownLabel;
  if (auto it = found->clients.find(l.client); it != found->clients.end()) ownLabel = it->second.Info.Label;

  // Every forward's block, not only the given ones': two forwards never share one.
  std::set<api::BlockID> taken;
  for (const auto& f : forwards) {
    const api::BlockID b = f->blockID();
    if (!b.IsZero()) taken.insert(b);
  }

  for (forward* f : fs) {
    {
      std::lock_guard g(f->mu);
      if (!f->block.IsZero() || f->stopped) continue;
    }
    for (const Listing& listing : found->forwards) {
      if (taken.contains(listing.BlockID)) continue;
      const bool lost = isLost(listing);
      bool candidate;
      if (lost) {
        candidate = matchesLost(*f, listing);
      } else {
        // An away client's block is adopted only if both labels are equal and not empty; otherwise
        // two unlabelled clients would pass for the same one.
        const bool left = listing.State == StateOrphaned ||
                          (listing.State == StateAway && !ownLabel.empty() && ownLabel == listing.ClientLabel);
        candidate = !listing.owned && left && matches(*f, listing);
      }
      if (!candidate) continue;
      // Marked before the take, so a block that could not be taken is not tried again for a later
      // forward in this call.
      taken.insert(listing.BlockID);
      if (!ownedBy(listing, l.client)) {
        if (base::Error err = takeBlock(ctx, l, listing.BlockID)) {
          log.Debug("could not take a block", {"forward", f->spec}, {"block", listing.BlockID}, base::Err(err));
          continue;
        }
      }
      {
        std::lock_guard g(f->mu);
        f->block = listing.BlockID;
        // A Local forward keeps its listener's address. The listing's address may be empty, in
        // which case needsAddr stays true and a later pass asks for it.
        if (f->spec.Direction.IsRemote()) f->addr = listing.Listen;
      }
      if (lost) {
        addLost(-1);
        log.Info("found the block that the server made without answering", {"forward", f->spec},
                 {"block", listing.BlockID});
      } else {
        log.Info("adopted a block that an earlier jov forward left behind", {"forward", f->spec},
                 {"block", listing.BlockID});
      }
      break;
    }
  }
  return {};
}

// Looks repeatedly for the block of an unanswered creation, since the server may finish it late.
// Returns true once the forward holds a block; a session that is gone ends the search without the
// warning.
bool Tunnel::findLostBlock(const base::Context& ctx, const tunnel::link& l, forward& f, const base::Error& creation) {
  if (hasServerCode(creation)) return false;  // the server refused: it made nothing
  if (!f.blockID().IsZero()) return false;
  // One limit covers the whole search, checked after each look. With a limit of 1s, a 250ms poll
  // and instant answers, looks happen at 0, 250, 500, 750 and 1000ms: five in all.
  const auto deadline = clock.Monotonic() + cfg.RequestTimeout;
  forward* one[] = {&f};
  while (!ctx.IsDone()) {
    base::Error err = reuseBlocks(ctx, l, one);
    if (!f.blockID().IsZero()) return true;
    if (err) {
      log.Debug("could not look for a lost block", {"forward", f.spec}, base::Err(err));
      if (base::Is(err, apiclient::ErrSessionGone)) return false;
      if (base::Is(err, apiclient::ErrControlClosed)) break;
    }
    if (clock.Monotonic() >= deadline) break;
    if (clock.Sleep(ctx, kLostBlockPoll)) break;
  }
  log.Warn("the server did not answer, but it may have made the block anyway (jov forward ls lists it)",
           {"forward", f.spec}, base::Err(creation));
  return false;
}

// Runs one repair pass before the link is published, then leaves what failed to a task in the
// group. If the session is gone, the link is not published.
base::Error Tunnel::reclaim(const base::Context& ctx, linkPtr l, base::WaitGroup& group) {
  auto [retry, err] = ensureBlocks(ctx, *l);
  if (err == errSessionGone) return err;
  // Published even when a retry is due, so that connections proceed on the forwards that work
  // while the repair goes on.
  setLink(l);
  if (retry) {
    group.Go([this, ctx, l] { repair(ctx, l); });
  }
  return {};
}

// Waits before each pass, because reclaim has just made one. It ends when a pass needs no retry,
// the session is gone, the context ends or this connection ends; a repair belongs to one link.
void Tunnel::repair(const base::Context& ctx, linkPtr l) {
  std::chrono::nanoseconds delay = kRepairFirstDelay;
  for (;;) {
    base::Timer t = clock.NewTimer(delay);
    base::WaitAny({ctx, l->control->Done(), t.Fired()});
    if (ctx.IsDone() || l->control->Done().IsClosed()) {
      t.Stop();
      return;
    }
    auto [retry, err] = ensureBlocks(ctx, *l);
    // A session that is gone does not come back; the event loop ends the run.
    if (!retry || err == errSessionGone) return;
    // The waits run 500ms, 1s, 2s, 4s and 8s, then stay at 10s.
    delay = std::min(delay * 2, kRepairMaxDelay);
  }
}

// The flag asks for another pass; the error is set only when the blocks could not be listed.
// blocksMu is held through the pass and the cleanup, so the watcher cannot close a block that a
// forward is about to adopt.
std::pair<bool, base::Error> Tunnel::ensureBlocks(const base::Context& ctx, const tunnel::link& l) {
  std::lock_guard g(blocksMu);
  auto [retry, err] = ensureBlocksLocked(ctx, l);
  if (!retry && !err) closeLostBlocks(ctx, l);
  return {retry, err};
}

// The caller holds blocksMu. First the blocks that forwards already hold are checked and taken
// back, then forwards without one adopt a block, and only what is still missing is created.
std::pair<bool, base::Error> Tunnel::ensureBlocksLocked(const base::Context& ctx, const tunnel::link& l) {
  base::Result<api::SessionListBlocksOutput> listed = [&] {
    auto c = requestContext(ctx);
    return apiclient::SessionListBlocks(c.ctx, l.control->Api(), api::SessionListBlocksInput{cfg.SessionID});
  }();
  if (!listed) {
    if (base::CodeOf(listed.error()) == "session_not_found") return {true, errSessionGone};
    log.Debug("could not list the session's blocks", base::Err(listed.error()));
    return {true, listed.error()};
  }
  std::map<api::BlockID, api::ClientID> owners;
  // A block whose owner dropped away is still in the map, so being absent means closed and a
  // different owner means it must be taken back.
  for (const api::SessionBlockInfo& b : listed->Blocks) owners[b.BlockID] = b.Owner;

  bool retry = false;
  // Set once a call found the connection ended: what follows in the pass
  // cannot reach the server, and a creation sent on it would be counted as
  // one that may have made a block.
  bool ended = false;
  auto noteEnd = [&](const base::Error& err) {
    if (base::Is(err, apiclient::ErrControlClosed)) ended = true;
  };
  std::vector<forward*> missing;
  const bool resumed = l.control->Resumed();
  for (const auto& fp : forwards) {
    forward& f = *fp;
    if (f.isStopped()) continue;
    const api::BlockID block = f.blockID();
    auto owner = block.IsZero() ? owners.end() : owners.find(block);
    if (!block.IsZero() && owner == owners.end() && resumed) {
      // The same client came back and its block is gone: someone closed it
      // while the connection was down.
      stop(f);
      continue;
    }
    // Reached by a forward that had no block, and by one whose block is gone when this is a new
    // client rather than a resumed one.
    if (owner == owners.end()) {
      {
        std::lock_guard g(f.mu);
        // Cleared only if it is still the block that was looked up, so that one set in the
        // meantime is kept.
        if (f.block == block) f.block = {};
      }
      missing.push_back(&f);
      continue;
    }
    if (owner->second != l.client) {
      if (base::Error err = takeBlock(ctx, l, block)) {
        log.Info("could not take back the block", {"forward", f.spec}, {"block", block}, base::Err(err));
        noteEnd(err);
        retry = true;
        continue;
      }
      log.Debug("took back the block", {"forward", f.spec}, {"block", block});
    }
    // Also tried for a block this client already owns, since an earlier pass may have taken it and
    // then failed to learn its address.
    if (f.needsAddr()) {
      if (base::Error err = lookupAddr(ctx, l, f)) {
        log.Info("could not find out where the block listens", {"forward", f.spec}, {"block", block},
                 base::Err(err));
        noteEnd(err);
        retry = true;
        continue;
      }
      logForward(f);
    }
  }
  if (missing.empty()) return {retry, {}};
  if (ended) return {true, {}};

  // Adoption comes before creation: a fixed port still held by a left block would make a new
  // creation fail, and a lost block would get a duplicate.
  if (base::Error err = reuseBlocks(ctx, l, missing)) {
    log.Info("could not look for blocks to reuse", base::Err(err));
    return {true, {}};
  }
  for (forward* f : missing) {
    if (!f->blockID().IsZero()) {
      logForward(*f);
      continue;
    }
    if (ended || l.control->Done().IsClosed()) return {true, {}};
    base::Error err = createBlock(ctx, l, *f);
    // A conflicting block may have appeared after the look above, so one more look may adopt it.
    // If that finds nothing, the conflict is handled like any other failed creation.
    if (err && base::CodeOf(err) == "conflict") {
      forward* one[] = {f};
      if (!reuseBlocks(ctx, l, one) && !f->blockID().IsZero()) {
        logForward(*f);
        continue;
      }
    }
    if (err) {
      log.Info("could not make the block again", {"forward", f->spec}, base::Err(err));
      // No answer: the block may exist all the same, to be found or closed.
      if (!hasServerCode(err) && f->blockID().IsZero()) addLost(1);
      noteEnd(err);
      retry = true;
      continue;
    }
    log.Info("made the block again", {"forward", f->spec}, {"block", f->blockID()});
    logForward(*f);
  }
  return {retry, {}};
}

// Closes blocks of this tunnel that no forward holds. The caller holds blocksMu, which keeps the
// set of current blocks valid during the calls to the server. With no creation counted as lost it
// returns without a call.
void Tunnel::closeLostBlocks(const base::Context& ctx, const tunnel::link& l) {
  if (lostCount() == 0) return;
  std::set<api::BlockID> current;
  for (const auto& f : forwards) {
    std::lock_guard g(f->mu);
    // A lost block may still be the one a forward without a block adopts.
    if (!f->stopped && f->block.IsZero()) return;
    if (!f->block.IsZero()) current.insert(f->block);
  }
  base::Result<Forwards> found = [&] {
    auto c = requestContext(ctx);
    return listForwards(c.ctx, l.control->Api(), cfg.SessionID);
  }();
  if (!found) {
    log.Debug("could not look for lost blocks to close", base::Err(found.error()));
    return;
  }
  for (const Listing& listing : found->forwards) {
    if (current.contains(listing.BlockID) || !isLost(listing)) continue;
    // A block last owned by an earlier client must be claimed first. If another client gets it, it
    // is left open and still counted.
    if (!ownedBy(listing, l.client) && !claimBlock(ctx, l, listing.BlockID)) continue;
    base::Error err = closeBlock(ctx, l, listing.BlockID);
    // A block already gone settles the count just as closing it does.
    if (!err || base::CodeOf(err) == "not_found") {
      addLost(-1);
      log.Info("closed a block that the server made without answering, after making another",
               {"block", listing.BlockID});
    } else {
      log.Debug("could not close a lost block", {"block", listing.BlockID}, base::Err(err));
    }
  }
}

// Handles lost blocks that show up after the repair has finished. Each wake leads to one look, and
// the loop ends when waiting fails.
void Tunnel::watchLostBlocks(const base::Context& ctx, const wakeSignal& wake) {
  while (!wake.wait(ctx)) {
    linkPtr l = currentLink();
    // Nothing is lost by skipping a wake without a link: a repair pass that completes on the next
    // link looks for lost blocks too.
    if (l == nullptr) continue;
    std::lock_guard g(blocksMu);
    closeLostBlocks(ctx, *l);
  }
}

}  // namespace internal::cli::tunnel
