/*
 * Converts a block server's listing into local creators, and wraps each hosted block it makes in a
 * proxy that keeps the recipe for making it again. Calls and events going out pass through
 * ensureRemote first, which compares the client's host generation with the proxy's and, if they
 * differ, creates a new hosted block, replays the session attachment and moves the subscription
 * over. Events coming back are read by a forwarding task, filtered by the current block ID and
 * sent as actions on the session's channel. The proxy's ID, generation and emitter state change
 * together under mu_, which is released before calls to the server and before an action is sent.
 */
#include "sdk/blockremote/remote.h"

#include <set>
#include <utility>

#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/text/format.h"
#include "sdk/block/event/event.h"

namespace sdk::blockremote {

using base::Error;
using base::Errorf;
using base::Result;
using base::Unexpected;
namespace action = ::sdk::block::action;
namespace event = ::sdk::block::event;

// ---------------------------------------------------------------- creators

Result<Discovered> Discover(const base::Context& ctx, std::shared_ptr<Client> client) {
  if (!client) return Unexpected(base::New("client is nil"));
  JOV_ASSIGN_OR_RETURN(auto listed, client->CreatorList(ctx));
  Discovered out;
  for (const auto& lc : listed) {
    auto c = NewCreator(client, lc);
    if (!c) {
      out.Problems.push_back(Errorf("creator {} left out: {}", base::Quote(lc.Name), c.error()));
      continue;
    }
    // A listing that failed to convert never entered the map, so it does not claim its name. With
    // two listings of "x", the first undecodable and the second good, the second is kept and one
    // problem is reported.
    if (out.Creators.contains(lc.Name)) {
      out.Problems.push_back(Errorf("creator {} left out: advertised more than once", base::Quote(lc.Name)));
      continue;
    }
    for (const Error& p : (*c)->Problems()) out.Problems.push_back(Errorf("creator {}: {}", base::Quote(lc.Name), p));
    out.Creators.emplace(lc.Name, std::move(*c));
  }
  return out;
}

Result<std::shared_ptr<Creator>> NewCreator(std::shared_ptr<Client> client,
                                            const ::sdk::apitypes::ListedBlockCreator& listed) {
  if (!client) return Unexpected(base::New("client is nil"));
  JOV_ASSIGN_OR_RETURN(auto c, detail::CreatorFromListing(listed));
  // The client is attached only here; a creator straight from CreatorFromListing can describe
  // itself but has nothing to create blocks with.
  c->client_ = std::move(client);
  return c;
}

Result<std::shared_ptr<Creator>> detail::CreatorFromListing(const ::sdk::apitypes::ListedBlockCreator& listed) {
  auto [desc, problems] = listed.API.PrunedBlockAPI();
  block::Flavors flavors;
  std::map<std::string, std::string> remoteNames;
  for (const auto& lf : listed.Flavors) {
    auto f = bt::BlockFlavor(lf);
    if (!f) return Unexpected(Errorf("decoding options schema for {}.{}: {}", listed.Name, lf.Name, f.error()));
    // A short name listed twice keeps the later listing.
    flavors[lf.Name] = std::move(*f);
    // Overwritten in step with flavors above, so the schema and the full name always come from the
    // same listing.
    remoteNames[lf.Name] = lf.Flavor;
  }
  auto norm = block::NormalizeCreatorMetadata(
      {.Title = listed.Title, .Description = listed.Description, .HostID = listed.HostID}, flavors);
  if (!norm) {
    return Unexpected(Errorf("invalid metadata for remote creator {}: {}", base::Quote(listed.Name), norm.error()));
  }
  auto c = std::shared_ptr<Creator>(new Creator());
  c->name_ = listed.Name;
  c->info_ = std::move(norm->first);
  c->api_ = std::move(desc);
  c->problems_ = std::move(problems);
  for (auto& [name, f] : norm->second) c->flavors_[name] = Creator::flavor{std::move(f), remoteNames[name]};
  return c;
}

block::Flavors Creator::Flavors() {
  block::Flavors out;
  for (const auto& [name, f] : flavors_) out[name] = f.local;
  return out;
}

Result<bt::CreateInput> Creator::createInput(const base::Context& ctx, std::string_view flavor,
                                             const block::Options& options) const {
  // Callers use the short name; the request carries the full name stored beside it.
  auto it = flavors_.find(std::string(flavor));
  if (it == flavors_.end()) {
    return Unexpected(Errorf("unknown remote flavor {} for creator {}", base::Quote(flavor), base::Quote(name_)));
  }
  JOV_ASSIGN_OR_RETURN(std::string raw, block::RawOptions(options));
  bt::CreateInput in;
  in.Flavor = it->second.remote;
  in.Options.text = std::move(raw);
  // Without an identity in the context both IDs keep their defaults and creation still goes ahead.
  if (auto [id, ok] = block::IdentityFromContext(ctx); ok) {
    in.SessionID = id.SessionID;
    in.BlockID = id.BlockID;
  }
  return in;
}

Result<std::shared_ptr<block::Block>> Creator::Create(const base::Context& ctx, std::string_view flavor,
                                                      const block::Options& options) {
  JOV_ASSIGN_OR_RETURN(auto in, createInput(ctx, flavor, options));
  JOV_ASSIGN_OR_RETURN(auto id, client_->Create(ctx, in));
  JOV_ASSIGN_OR_RETURN(auto b, newRecreatableBlock(client_, api_, id, in));
  return std::shared_ptr<block::Block>(std::move(b));
}

Result<std::shared_ptr<block::Block>> Creator::Restore(const base::Context& ctx, std::string_view flavor,
                                                       const block::Options& options, fsx::ReadFS* saved) {
  JOV_ASSIGN_OR_RETURN(auto in, createInput(ctx, flavor, options));
  auto id = client_->restore(ctx, saved, in);
  if (!id) {
    // Only a missing method falls back to a fresh block. Any other failure is returned, so a
    // failed restore is not passed off as a new, empty block.
    if (isMethodNotFound(id.error())) return Create(ctx, flavor, options);
    return Unexpected(id.error());
  }
  // Made again later with block.create, like any other: what was restored
  // into this process is not carried into a replacement.
  JOV_ASSIGN_OR_RETURN(auto b, newRecreatableBlock(client_, api_, *id, in));
  return std::shared_ptr<block::Block>(std::move(b));
}

// ---------------------------------------------------------------- proxies

struct Block::emitterState {
  std::shared_ptr<subscription> sub;
  std::function<void()> unsubscribe;
  // Ends when the subscription does, so that a delivery waiting on the
  // session gives up then.
  base::Cancelable life;
  base::AfterFuncHandle endWithSubscription;
  // Guarded by the proxy's mu.
  std::optional<base::Chan<action::Action>> emitter;
  // Child of life, renewed with each channel: it ends when the channel is replaced or when the
  // subscription ends. emit has to tell the two apart.
  base::Context emitterCtx;
  base::CancelFunc emitterCancel;
};

Result<std::shared_ptr<Block>> newRecreatableBlock(std::shared_ptr<Client> client, const block::api::Descriptor& desc,
                                                   bt::BlockID id, const bt::CreateInput& in) {
  auto b = std::shared_ptr<Block>(new Block());
  b->client_ = std::move(client);
  b->id_ = id;
  b->createInput_ = in;  // the options' bytes are a copy of their own
  b->hostGen_ = b->client_->hostGeneration();
  // The proxy owns api_, which owns this callback. A shared pointer here would form a cycle and
  // the proxy would never be destroyed.
  std::weak_ptr<Block> weak = b;
  auto call = [weak](const base::Context& ctx, std::string_view method,
                     std::string_view input) -> Result<block::api::Any> {
    auto self = weak.lock();
    if (!self) return Unexpected(ErrHostedBlockGone);
    // Must come before remoteID() is read below, since it may replace the ID.
    JOV_CHECK_ERR(self->ensureRemote(ctx));
    JOV_ASSIGN_OR_RETURN(auto out, self->client_->Method(ctx, bt::MethodInput{.BlockID = self->remoteID(),
                                                                              .Method = std::string(method),
                                                                              .Args = base::json::Raw{std::string(input)}}));
    return block::api::Any(std::move(out));
  };
  // The block server checks its own methods' input and output.
  auto api = block::api::Proxy(desc, std::move(call), block::api::WithProxyValidation(false, false));
  if (!api) return Unexpected(Errorf("building API for remote block {}: {}", id.String(), api.error()));
  b->api_ = std::move(*api);
  return b;
}

Block::~Block() {
  std::shared_ptr<emitterState> st;
  {
    std::lock_guard l(mu_);
    st = std::move(emitterState_);
  }
  if (st) st->unsubscribe();
}

// Takes mu_, which is not recursive, so code already holding the lock must read id_ directly.
bt::BlockID Block::remoteID() {
  std::lock_guard l(mu_);
  return id_;
}

// Call with mu_ held. Subscribing under it follows the lock order, proxy before client.
std::shared_ptr<Block::emitterState> Block::newEmitterStateLocked(bt::BlockID id) {
  auto st = std::make_shared<emitterState>();
  std::tie(st->sub, st->unsubscribe) = client_->subscribe(id);
  st->life = base::WithCancel(base::Background());
  // Captures only the cancel function; capturing st would make the state keep itself alive through
  // its own handle.
  st->endWithSubscription = base::AfterFunc(st->sub->done, [cancel = st->life.cancel] { cancel(); });
  return st;
}

void Block::setEmitter(emitterState& st, base::Chan<action::Action> ch) {
  // Wakes a delivery still blocked on the old channel. It then waits for mu_, picks up the new
  // channel and context as a pair, and offers the same action again. Without this the forwarder
  // could stay stuck on a channel nobody reads. Call with mu_ held.
  st.emitterCancel();
  st.emitter = std::move(ch);
  auto fresh = base::WithCancel(st.life.ctx);
  st.emitterCtx = fresh.ctx;
  st.emitterCancel = fresh.cancel;
}

void Block::SetEmitter(base::Chan<action::Action> ch) {
  std::shared_ptr<emitterState> st;
  {
    std::lock_guard l(mu_);
    if (emitterState_) {
      // Setting the same channel again changes nothing, so a delivery in progress is not
      // interrupted.
      if (!emitterState_->emitter || !(*emitterState_->emitter == ch)) setEmitter(*emitterState_, std::move(ch));
      return;
    }
    st = newEmitterStateLocked(id_);
    setEmitter(*st, std::move(ch));
    emitterState_ = st;
  }
  startForwarder(std::move(st));
}

void Block::startForwarder(std::shared_ptr<emitterState> st) {
  // The task shares ownership of the proxy, so the proxy cannot be destroyed while the loop runs.
  base::Go("blockremote forwarder", [self = shared_from_this(), st = std::move(st)] { self->forwardEvents(st); });
}

void Block::forwardEvents(const std::shared_ptr<emitterState>& st) {
  subscription& sub = *st->sub;
  for (;;) {
    // The result is the position in the list: 0 for the subscription's end, 1 for a wake-up about
    // kept events, 2 for a queued event.
    const int which = base::WaitAny({sub.done, sub.wake.Readable(), sub.events.Readable()});
    if (which == 0) break;
    if (which == 2) {
      auto ev = sub.events.TryRecv();
      if (ev && !forwardEvent(st, *ev)) break;
      continue;
    }
    (void)sub.wake.TryRecv();
    // What was queued before the kept events came goes first.
    bool stop = false;
    while (!stop) {
      auto ev = sub.events.TryRecv();
      if (!ev) break;
      stop = !forwardEvent(st, *ev);
    }
    if (stop) break;
    const keptEvents kept = sub.takeKept();
    // A checkpoint goes out before either kind of close. If checkpoint and closed are both kept,
    // the session gets CheckpointAction, then CloseAction, and the loop ends.
    if ((kept & keptCheckpoint) && !emit(st, action::CheckpointAction{})) break;
    if (kept & keptClosed) {
      {
        std::lock_guard l(mu_);
        // Set before CloseAction is sent, so a session that answers by calling Close finds the
        // block already gone and the server is not asked. The comparison keeps a late notice about
        // a replaced block from marking its successor closed.
        if (emitterState_ == st) remoteClosed_ = true;
      }
      (void)emit(st, action::CloseAction{});
      break;
    }
    // Unlike keptClosed, this leaves remoteClosed_ unset and the loop running, so a later Close
    // still asks the server to close the block.
    if ((kept & keptClose) && !emit(st, action::CloseAction{})) break;
  }
  clearEmitterState(st);
}

// Returns false only when forwarding must stop. Skipped events return true, so one stale or
// unknown event does not end the loop.
bool Block::forwardEvent(const std::shared_ptr<emitterState>& st, const bt::Event& ev) {
  const bt::BlockID current = remoteID();
  if (const auto* be = std::get_if<bt::BlockEvent>(&ev)) {
    // Events from before a re-creation name the old hosted block.
    if (be->BlockID != current) return true;
    return emit(st, action::RawEventAction{be->Name, be->Payload});
  }
  if (const auto* a = std::get_if<bt::Action>(&ev)) {
    if (a->BlockID != current || !a->Action.Action) return true;
    action::Action act = *a->Action.Action;
    if (const auto* u = std::get_if<action::UnknownAction>(&act)) {
      client_->warnUnknownOnce("action", u->Type);
      return true;
    }
    // A caller in a plug-in's action is the plug-in's claim, not a client
    // this server saw: the session must not act on it.
    if (auto* call = std::get_if<action::RawAPIAction>(&act)) call->Caller.reset();
    return emit(st, std::move(act));
  }
  return true;
}

bool Block::emit(const std::shared_ptr<emitterState>& st, action::Action a) {
  for (;;) {
    std::optional<base::Chan<action::Action>> ch;
    base::Context ctx;
    {
      // Channel and context are copied together, and the lock is released before Send, which may
      // block: setEmitter needs mu_ to cancel that very wait.
      std::lock_guard l(mu_);
      ch = st->emitter;
      ctx = st->emitterCtx;
    }
    if (!ch) return true;  // no session to take it: dropped
    if (!ch->Send(ctx, a)) return true;
    // The subscription's end cancels ctx as well, so it is ruled out before a finished context is
    // taken to mean a replaced channel.
    if (st->sub->done.IsClosed()) return false;
    // The channel was replaced: offer the action to the new one. A channel
    // that was closed takes nothing more.
    if (!ctx.IsDone()) return true;
  }
}

void Block::clearEmitterState(const std::shared_ptr<emitterState>& st) {
  {
    std::lock_guard l(mu_);
    // After a re-creation the old forwarder ends while emitterState_ already holds the new state,
    // which must stay.
    if (emitterState_ == st) emitterState_.reset();
  }
  // Close or ensureRemote may already have called this for the same state, so unsubscribe has to
  // accept repeated calls.
  st->unsubscribe();
  st->endWithSubscription.Stop();
  st->life.cancel();
}

void Block::rememberContextEvent(const event::Event& ev) {
  if (const auto* a = std::get_if<event::SessionAttached>(&ev)) {
    std::lock_guard l(mu_);
    sessionAttached_ = *a;
    hasSessionAttached_ = true;
  }
}

// Takes the new block's ID as an argument because id_ still names the old one at this point. With
// no attachment seen yet there is nothing to send, and that counts as success.
Error Block::replayContextEvents(const base::Context& ctx, bt::BlockID id) {
  event::SessionAttached attached;
  {
    std::lock_guard l(mu_);
    if (!hasSessionAttached_) return {};
    attached = sessionAttached_;
  }
  auto text = event::JSONEvent(attached).MarshalJSON();
  if (!text) return Errorf("encoding session attachment replay: {}", text.error());
  if (Error err = client_->Event(ctx, bt::EventInput{.BlockID = id, .Event = base::json::Raw{std::move(*text)}})) {
    return Errorf("replaying session attachment: {}", err);
  }
  return {};
}

Error Block::ensureRemote(const base::Context& ctx) {
  // Read before Create on purpose. If the generation goes from 4 to 5 during creation, 4 is
  // recorded, and the next use sees the mismatch and creates again.
  const uint64_t g = client_->hostGeneration();
  bt::CreateInput in;
  {
    std::lock_guard l(mu_);
    // An empty flavor means there is no recipe, so such a proxy keeps the ID it has.
    if (createInput_.Flavor.empty()) return {};
    if (g == hostGen_ && !id_.IsZero()) return {};
    in = createInput_;
  }
  JOV_ASSIGN_OR_RETURN(bt::BlockID fresh, client_->Create(ctx, in));
  // Done before id_ is switched, so other callers cannot reach the new block ahead of its
  // attachment. On failure id_ and hostGen_ stay as they were and the next use tries again. The
  // background context lets the cleanup run even if ctx has ended.
  if (Error err = replayContextEvents(ctx, fresh)) {
    (void)client_->CloseBlock(base::Background(), fresh);
    return err;
  }
  std::shared_ptr<emitterState> old, next;
  {
    std::unique_lock l(mu_);
    // Creation runs unlocked, so two callers can both get this far. The first records its block;
    // the second finds the generation current, closes its own spare and uses the first one's.
    if (g == hostGen_ && !id_.IsZero()) {
      // Another caller made it again first.
      l.unlock();
      (void)client_->CloseBlock(base::Background(), fresh);
      return {};
    }
    id_ = fresh;
    hostGen_ = g;
    remoteClosed_ = false;
    if (emitterState_) {
      old = emitterState_;
      next = newEmitterStateLocked(fresh);
      // The session's channel carries over, so the session need not call SetEmitter again.
      if (old->emitter) setEmitter(*next, *old->emitter);
      emitterState_ = next;
    }
  }
  if (old) {
    old->unsubscribe();
    startForwarder(std::move(next));
  }
  return {};
}

// Always returns nothing: whatever the block does in response arrives through the emitter. The
// attachment is remembered first, so it can be replayed later even if forwarding fails now.
std::optional<action::Action> Block::Event(const event::Event& ev) {
  rememberContextEvent(ev);
  if (ensureRemote(base::Background())) return std::nullopt;
  auto text = event::JSONEvent(ev).MarshalJSON();
  if (!text) return std::nullopt;
  (void)client_->Event(base::Background(), bt::EventInput{.BlockID = remoteID(), .Event = base::json::Raw{std::move(*text)}});
  return std::nullopt;
}

Error Block::Close() {
  // Later calls return the first call's result, and concurrent ones wait for it.
  std::call_once(closeOnce_, [this] {
    const uint64_t g = client_->hostGeneration();
    std::shared_ptr<emitterState> st;
    bt::BlockID id;
    bool gone = false;
    {
      std::lock_guard l(mu_);
      st = std::move(emitterState_);
      id = id_;
      // The generation counts only for a proxy with a recipe. For example, hostGen_ 2 against a
      // current 3 means the block went with its process.
      gone = remoteClosed_ || (!createInput_.Flavor.empty() && g != hostGen_);
    }
    if (st) st->unsubscribe();
    if (!gone) closeErr_ = client_->CloseBlock(base::Background(), id);
  });
  return closeErr_;
}

Error Block::Snapshot(const base::Context& ctx, fsx::CreateFS& fs) {
  bt::BlockID id;
  {
    std::lock_guard l(mu_);
    // Reading the generation under mu_ keeps to the lock order. The lock is released before the
    // snapshot itself, which calls the server.
    const bool stale = !createInput_.Flavor.empty() && client_->hostGeneration() != hostGen_;
    if (remoteClosed_ || stale) return ErrHostedBlockGone;
    id = id_;
  }
  // A stale hosted block is not made again for a snapshot: there is nothing
  // in the new process to save.
  return client_->snapshot(ctx, fs, id);
}

}  // namespace sdk::blockremote
