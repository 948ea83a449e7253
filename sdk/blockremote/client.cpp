/*
 * Keeps one replaceable control connection to a block server, makes calls on it, and routes its
 * events to subscribers by hosted block. Each connection has a pump task that reads events and
 * passes them to dispatch, which delivers to the matching subscriptions under mu_. A rebind raises
 * the generation before it cancels the earlier pump, so a late report from that pump is ignored,
 * and the subscriptions stay in place. A lost connection is noticed by the pump or by the next
 * call, whichever comes first, and lasts until a rebind.
 */
#include "sdk/blockremote/client.h"

#include <atomic>

#include "base/sync/task.h"
#include "sdk/block/action/action.h"

namespace sdk::blockremote {

using base::Error;
using base::Result;
using base::Unexpected;
namespace action = ::sdk::block::action;

namespace {

// A connection whose queue has ended fires Done as it shuts down; a read
// error that matches ErrControlClosed before Done has fired waits this long
// for it, so the pump does not spin on the same error.
constexpr auto kDoneGrace = std::chrono::seconds(1);

// Gives the bit for an event that must not be lost, or 0 for one that goes through the queue. An
// action whose inner value is absent also gives 0.
keptEvents keptKindOf(const bt::Event& ev) {
  if (std::holds_alternative<bt::Closed>(ev)) return keptClosed;
  if (const auto* a = std::get_if<bt::Action>(&ev); a && a->Action.Action) {
    if (std::holds_alternative<action::CheckpointAction>(*a->Action.Action)) return keptCheckpoint;
    if (std::holds_alternative<action::CloseAction>(*a->Action.Action)) return keptClose;
  }
  return 0;
}

}  // namespace

void subscription::deliver(const bt::Event& ev) {
  keptEvents bit = keptKindOf(ev);
  if (bit == 0) {
    (void)events.TrySend(ev);
    return;
  }
  {
    // The bit is set before the wake is sent, so a woken reader finds it. A failed wake send means
    // a token is already waiting, which covers this bit too: a close and two checkpoints leave
    // bits 2|1 = 3 and one token.
    std::lock_guard l(mu_);
    kept_ |= bit;
  }
  (void)wake.TrySend('k');
}

// Reads and clears under one lock, so a bit set meanwhile is either returned now or left for the
// next take.
keptEvents subscription::takeKept() {
  std::lock_guard l(mu_);
  keptEvents k = kept_;
  kept_ = 0;
  return k;
}

ClientOption WithScratchDir(std::string dir) {
  return [dir = std::move(dir)](clientConfig& c) { c.scratchDir = dir; };
}
ClientOption WithoutSharedFS() {
  return [](clientConfig& c) { c.noSharedFS = true; };
}

// A null control is accepted: no pump starts, and calls report ErrRemoteDisconnected until a
// rebind. The pump's generation of 1 must equal the initial gen_, or its disconnect report would
// be ignored.
std::shared_ptr<Client> NewClient(std::shared_ptr<bc::ControlClient> control, std::vector<ClientOption> options) {
  clientConfig cfg;
  for (const auto& o : options) {
    if (o) o(cfg);
  }
  auto c = std::make_shared<Client>(std::move(cfg));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  c->control_ = control;
  c->cancel_ = cancel;
  c->hasCancel_ = true;
  if (control) {
    c->startPump(ctx, 1, std::move(control));
  }
  return c;
}

Client::~Client() {
  // A client dropped without Close still stops its pump.
  if (hasCancel_) cancel_();
}

void Client::SetLogger(base::Logger logger) {
  (void)logger_.Swap(std::make_shared<const base::Logger>(std::move(logger)));
}

void Client::Close() {
  base::CancelFunc cancel;
  bool had = false;
  {
    std::lock_guard l(mu_);
    // Returning early keeps hostGen_ from rising twice and the done signals from being closed
    // again.
    if (closed_) return;
    closed_ = true;
    disconnected_ = false;
    control_.reset();
    gen_++;
    hostGen_++;
    cancel = cancel_;
    had = hasCancel_;
    cancel_ = {};
    hasCancel_ = false;
    for (auto& [_, byNumber] : subs_) {
      for (auto& [_n, s] : byNumber) s->done.Close();
    }
    subs_.clear();
  }
  // Cancelled after mu_ is released, so nothing that the cancellation sets off runs under the
  // lock.
  if (had) cancel();
}

Error Client::Rebind(std::shared_ptr<bc::ControlClient> control) { return rebind(std::move(control), false); }
Error Client::RebindNewProcess(std::shared_ptr<bc::ControlClient> control) {
  return rebind(std::move(control), true);
}

Error Client::rebind(std::shared_ptr<bc::ControlClient> control, bool newProcess) {
  if (!control) return ErrRebindNil;
  base::CancelFunc old;
  bool hadOld = false;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  uint64_t gen = 0;
  {
    std::lock_guard l(mu_);
    if (closed_) return ErrClientClosed;
    disconnected_ = false;
    // Raised under the same lock that swaps the connection. If gen_ goes from 1 to 2, a pump still
    // reporting with 1 no longer matches.
    gen = ++gen_;
    if (newProcess) hostGen_++;
    old = cancel_;
    hadOld = hasCancel_;
    control_ = control;
    cancel_ = cancel;
    hasCancel_ = true;
  }
  if (hadOld) old();
  startPump(ctx, gen, std::move(control));
  return {};
}

// Needs mu_ held. It checks the connection's Done itself, so a caller need not wait for the pump
// to report the loss.
Result<std::shared_ptr<bc::ControlClient>> Client::currentLocked() {
  if (closed_) return Unexpected(Error(ErrClientClosed));
  if (!disconnected_ && control_ && control_->Done().IsClosed()) {
    // The pump has ended or is ending.
    disconnected_ = true;
    cancel_ = {};
    hasCancel_ = false;
  }
  if (disconnected_ || !control_) return Unexpected(Error(ErrRemoteDisconnected));
  return control_;
}

Result<std::shared_ptr<bc::ControlClient>> Client::currentControl() {
  std::lock_guard l(mu_);
  return currentLocked();
}

Error Client::Err() {
  auto c = currentControl();
  return c ? Error{} : c.error();
}

uint64_t Client::hostGeneration() {
  std::lock_guard l(mu_);
  return hostGen_;
}

Result<std::vector<::sdk::apitypes::ListedBlockCreator>> Client::CreatorList(const base::Context& ctx) {
  // The shared pointer is copied under the lock and used outside it, so a rebind during the call
  // leaves that call on the connection it began with.
  JOV_ASSIGN_OR_RETURN(auto c, currentControl());
  return c->CreatorList(ctx);
}

Result<bt::BlockID> Client::Create(const base::Context& ctx, const bt::CreateInput& in) {
  JOV_ASSIGN_OR_RETURN(auto c, currentControl());
  return c->Create(ctx, in);
}

Result<base::json::Raw> Client::Method(const base::Context& ctx, const bt::MethodInput& in) {
  JOV_ASSIGN_OR_RETURN(auto c, currentControl());
  return c->Method(ctx, in);
}

Error Client::Event(const base::Context& ctx, const bt::EventInput& in) {
  auto c = currentControl();
  if (!c) return c.error();
  return (*c)->Event(ctx, in);
}

Error Client::CloseBlock(const base::Context& ctx, bt::BlockID id) {
  auto c = currentControl();
  if (!c) return c.error();
  return (*c)->Close(ctx, id);
}

void Client::startPump(base::Context ctx, uint64_t gen, std::shared_ptr<bc::ControlClient> control) {
  // The pump holds the client weakly and locks it for one event at a time. A strong reference
  // would keep a dropped client alive, and its destructor would never cancel the pump.
  std::weak_ptr<Client> self = weak_from_this();
  base::Go("blockremote pump", [self, ctx = std::move(ctx), gen, control = std::move(control)] {
    for (;;) {
      auto ev = control->ReadEvent(ctx);
      if (ev) {
        auto c = self.lock();
        if (!c) return;
        c->dispatch(*ev);
        continue;
      }
      if (ctx.Err()) return;  // rebound or closed
      if (!control->Done().IsClosed() && base::Is(ev.error(), bc::ErrControlClosed)) {
        (void)control->Done().WaitFor(kDoneGrace);
      }
      if (control->Done().IsClosed()) {
        if (auto c = self.lock()) c->markDisconnected(gen, control);
        return;
      }
      // An event that did not decode: skipped without a word.
    }
  });
}

void Client::markDisconnected(uint64_t gen, const std::shared_ptr<bc::ControlClient>& control) {
  std::lock_guard l(mu_);
  // Both the generation and the connection must still be current, so a report that arrives after a
  // rebind or a close changes nothing.
  if (closed_ || gen != gen_ || control != control_) return;
  disconnected_ = true;
  cancel_ = {};
  hasCancel_ = false;
}

void Client::dispatch(const bt::Event& ev) {
  if (const auto* u = std::get_if<bt::UnknownEvent>(&ev)) {
    warnUnknownOnce("event", u->Type);
    return;
  }
  auto id = bt::HostedBlockOf(ev);
  if (!id) return;
  std::lock_guard l(mu_);
  if (closed_) return;
  auto it = subs_.find(*id);
  if (it == subs_.end()) return;
  for (auto& [_, s] : it->second) s->deliver(ev);
}

std::pair<std::shared_ptr<subscription>, std::function<void()>> Client::subscribe(bt::BlockID id) {
  auto s = std::make_shared<subscription>();
  uint64_t n = 0;
  {
    std::lock_guard l(mu_);
    if (closed_) {
      s->done.Close();
      return {s, [] {}};
    }
    n = next_++;
    subs_[id][n] = s;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Client> self = weak_from_this();
  return {s, [self, once, id, n] {
            // The flag makes repeated calls harmless. After a Close the lookups below find no
            // entry, so done is not closed a second time.
            if (once->exchange(true)) return;
            auto c = self.lock();
            if (!c) return;
            std::lock_guard l(c->mu_);
            auto it = c->subs_.find(id);
            if (it == c->subs_.end()) return;
            auto sit = it->second.find(n);
            if (sit == it->second.end()) return;
            sit->second->done.Close();
            it->second.erase(sit);
            // Dropping the empty inner map keeps subs_ limited to blocks that have a subscriber.
            if (it->second.empty()) c->subs_.erase(it);
          }};
}

size_t Client::subscribedBlocks() {
  std::lock_guard l(mu_);
  return subs_.size();
}

void Client::warnUnknownOnce(std::string_view kind, std::string_view type) {
  auto logger = logger_.Load();
  // Returns before the type is remembered, so a type first seen without a logger is still warned
  // about once there is one.
  if (!logger) return;
  std::string key;
  key.reserve(kind.size() + 1 + type.size());
  key.append(kind);
  // The zero byte separates the two parts, so kind and type cannot run together into the key of
  // another pair.
  key.push_back('\0');
  key.append(type);
  {
    std::lock_guard l(unknownMu_);
    if (!unknownTypes_.insert(std::move(key)).second) return;
  }
  std::string msg = "skipping a hosted block ";
  msg.append(kind);
  msg.append(" with an unknown type");
  logger->Warn(msg, {"type", type}, {"likely_cause", "the plugin is newer than Jov"});
}

}  // namespace sdk::blockremote
