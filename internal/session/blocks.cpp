// Creators and blocks of a session: registration, lookup, labels, and the
// one way into a running block (withBlockOrQueue).
#include <algorithm>
#include <shared_mutex>

#include "base/text/format.h"
#include "base/sync/select.h"
#include "internal/session/session.h"

namespace internal::session {

// ---------------------------------------------------------------- names

namespace {

// Accepts 1 to 63 characters of lower-case letters, digits and inner hyphens: "a-b" passes, while
// "-a", "a-" and "A" fail. The empty case must be refused first, because front() and back() need
// at least one character.
bool creatorLabel(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!ok(l.front()) || !ok(l.back())) return false;
  for (char c : l) {
    if (!ok(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

// Walks the dot-separated labels and fails on the first bad one. "a.b" is two good labels; "a..b"
// and "a." each give an empty label and are refused.
bool validCreatorName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!creatorLabel(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Splits at the last dot, because creator names may hold dots themselves: "a.b.c" gives creator
// "a.b" and flavor "c". A dot at either end leaves one part empty and gives nullopt.
std::optional<std::pair<std::string, std::string>> splitQualifiedFlavor(std::string_view q) {
  size_t dot = q.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == q.size()) return std::nullopt;
  std::string_view c = q.substr(0, dot), l = q.substr(dot + 1);
  if (!validCreatorName(c) || !blk::ValidFlavorName(l)) return std::nullopt;
  return std::make_pair(std::string(c), std::string(l));
}

api::Descriptor cloneCreatorAPIDescriptor(const api::Descriptor& d) { return d; }

// ---------------------------------------------------------------- creators

base::Result<std::shared_ptr<const preparedCreator>> Session::prepareCreator(
    const std::string& name, const std::shared_ptr<blk::Creator>& creator) {
  if (!creator) return base::Unexpected(base::New("creator is nil"));
  if (!validCreatorName(name)) return base::Unexpected(base::Errorf("invalid creator name {}", base::Quote(name)));
  // The calls into the creator happen here, and this function takes no session lock around them.
  // Everything is gathered in a preparedCreator, so that installCreator has only map inserts left
  // to do under the lock.
  auto norm = blk::NormalizeCreatorMetadata(creator->Describe(), creator->Flavors());
  if (!norm) {
    return base::Unexpected(base::Errorf("invalid metadata for creator {}: {}", base::Quote(name), norm.error()));
  }
  auto c = std::make_shared<Creator>();
  c->name_ = name;
  c->info_ = norm->first;
  c->api_ = creator->DescribeAPI();
  auto out = std::make_shared<preparedCreator>();
  for (const auto& [local, flavor] : norm->second) {
    if (!blk::ValidFlavorName(local)) {
      return base::Unexpected(
          base::Errorf("creator {} returned invalid flavor name {}", base::Quote(name), base::Quote(local)));
    }
    // The key has the same form NewBlock looks up: creator "a.b" with local flavor "c" is stored
    // as "a.b.c". The entry carries the creator pointer, so one lookup yields all that Create
    // needs.
    out->flavors.emplace_back(name + "." + local, sessionFlavor{creator, name, local, flavor, c->info_.HostID});
    c->flavors_.emplace(local, flavor);
  }
  out->creator = std::move(c);
  return std::shared_ptr<const preparedCreator>(std::move(out));
}

// A session that refuses changes is turned away before the creator is called at all.
// installCreator asks again under the lock, since the session's state can change while the creator
// is being described.
base::Error Session::RegisterCreator(const std::string& name, std::shared_ptr<blk::Creator> creator) {
  JOV_CHECK_ERR(mutationErr());
  JOV_ASSIGN_OR_RETURN(auto prepared, prepareCreator(name, creator));
  return installCreator(*prepared);
}

base::Error Session::installCreator(const preparedCreator& p) {
  const std::string& name = p.creator->Name();
  {
    std::unique_lock w(mu_);
    JOV_CHECK_ERR(mutationErrLocked());
    if (creators_.contains(name)) return base::Errorf("creator {} already registered", base::Quote(name));
    // All qualified names are checked before the first insert, so a clash leaves both creators_
    // and flavorIndex_ as they were.
    for (const auto& [q, e] : p.flavors) {
      if (flavorIndex_.contains(q)) return base::Errorf("flavor {} already registered", base::Quote(q));
    }
    creators_.emplace(name, p.creator);
    for (const auto& [q, e] : p.flavors) flavorIndex_.emplace(q, e);
  }
  // Sent after both maps are filled and the lock is released, so a listener that looks up the
  // creator finds it.
  emitEvent(apitypes::CreatorChanged{});
  return {};
}

std::vector<std::shared_ptr<const Creator>> Session::creatorsSnapshot() const {
  std::vector<std::shared_ptr<const Creator>> out;
  {
    std::shared_lock r(mu_);
    out.reserve(creators_.size());
    for (const auto& [n, c] : creators_) out.push_back(c);
  }
  // Sorting by name makes the result independent of the order of creators_. It works on the copied
  // pointers, so the lock need not be held for it.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  return out;
}

std::vector<std::shared_ptr<const Creator>> Session::Creators() const { return creatorsSnapshot(); }

// ---------------------------------------------------------------- block options

BlockOption WithBlockLabel(std::string text) {
  // The text is normalized when NewBlock applies the option, not when the option is made, so a bad
  // label comes back as NewBlock's error.
  return [text = std::move(text)](blockConfig& c) -> base::Error {
    auto l = normalizeLabel(text);
    if (!l) return l.error();
    c.label = *l;
    return {};
  };
}

BlockOption WithBlockOptions(blk::Options options) {
  // Replaces whatever options an earlier option set; the last one in the list wins. The captured
  // value is copied rather than moved, so the same BlockOption can be applied again.
  return [options = std::move(options)](blockConfig& c) -> base::Error {
    c.options = options;
    return {};
  };
}

BlockOption withPlacementHold() {
  return [](blockConfig& c) -> base::Error {
    c.placementHold = true;
    return {};
  };
}

// Checks the form only. Whether the flavor is registered is settled by NewBlock's lookup in
// flavorIndex_.
base::Error validateBlockFlavor(std::string_view flavor) {
  if (flavor.empty()) return base::Errorf("{}: flavor is required", ErrInvalidBlockFlavor);
  if (!splitQualifiedFlavor(flavor)) return base::Errorf("{}: {}", ErrInvalidBlockFlavor, base::Quote(flavor));
  return {};
}

base::Error BlockCreateReq::Validate() const {
  JOV_CHECK_ERR(validateBlockFlavor(Flavor));
  auto l = normalizeLabel(Label.String());
  if (!l) return l.error();
  return {};
}

// ---------------------------------------------------------------- making blocks

base::Result<Session::NewBlockResult> Session::NewBlock(const base::Context& ctx, std::string_view flavor,
                                                        std::vector<BlockOption> options) {
  // The flavor's form, the options and the lookup all come before the slot is taken, so a failure
  // in them has nothing to undo.
  JOV_CHECK_ERR(validateBlockFlavor(flavor));
  blockConfig cfg;
  for (auto& opt : options) {
    if (!opt) continue;
    JOV_CHECK_ERR(opt(cfg));
  }
  // Copied out under the read lock, because Create runs without it. The copy also keeps the
  // creator alive for the duration of the call.
  sessionFlavor sf;
  {
    std::shared_lock r(mu_);
    auto it = flavorIndex_.find(std::string(flavor));
    if (it == flavorIndex_.end()) return base::Unexpected(base::Errorf("{}: {}", ErrBlockFlavorNotFound, base::Quote(flavor)));
    sf = it->second;
  }
  JOV_CHECK_ERR(acquire(blockLimiter_.get()));
  // Gives the slot back on every exit until keep is set, which happens only once the block is
  // registered.
  struct SlotGuard {
    BlockLimiter* l;
    bool keep = false;
    ~SlotGuard() {
      if (!keep) release(l);
    }
  } slot{blockLimiter_.get()};

  // The ID is chosen before Create so that the creator can read it from its context. registerBlock
  // then keeps it, as it makes an ID only when it finds a zero one.
  BlockID id = apitypes::NewBlockID();
  base::Context cctx = blk::WithIdentity(ctx, blk::Identity{id_, id});
  ClientID creatingClient;
  if (auto [caller, ok] = action::CallerFromContext(ctx); ok) creatingClient = caller.ClientID;

  base::Result<std::shared_ptr<blk::Block>> made;
  // An exception from the creator becomes an ordinary error and leaves by the same path as a
  // returned one.
  try {
    made = sf.creator->Create(cctx, sf.localName, cfg.options);
  } catch (...) {
    made = base::Unexpected(PanicFromCurrentException());
  }
  if (!made) return base::Unexpected(base::Errorf("creating {}: {}", base::Quote(flavor), made.error()));
  // Success with a null pointer counts as a failure too, because the code below calls methods on
  // the block.
  if (!*made) return base::Unexpected(base::Errorf("creating {}: {}", base::Quote(flavor), base::New("creator made no block")));
  std::shared_ptr<blk::Block> impl = std::move(*made);

  // Without a label the block is named after the local flavor: "a.b.c" is labelled "c". The
  // default made from the ID in registerBlock is for blocks that arrive with an empty label.
  Label label = cfg.label.empty() ? Label(sf.localName) : cfg.label;
  std::string raw;
  // Options that cannot be turned into raw form do not stop the creation; the block is registered
  // with an empty string instead.
  if (auto r = blk::RawOptions(cfg.options)) raw = std::move(*r);

  auto reg = registerImpl(sf.creatorName, impl, label, std::string(flavor),
                          registerRest{id, sf.hostID, std::move(raw), cfg.placementHold, creatingClient});
  if (!reg) {
    // The session did not take the block, so it is closed here. An exception from Close is
    // dropped, so that the caller gets the registration error.
    try {
      (void)impl->Close();
    } catch (...) {
    }
    return base::Unexpected(reg.error());
  }
  slot.keep = true;
  return NewBlockResult{*reg, currentViewRevision()};
}

// Registers a block made elsewhere. Both a full limiter and a refused registration come back as a
// zero ID, with the slot returned in the second case. The empty registerRest makes registerBlock
// choose the ID and label.
BlockID Session::RegisterBlock(const std::string& creatorName, std::shared_ptr<blk::Block> impl) {
  if (acquire(blockLimiter_.get())) return {};
  auto r = registerImpl(creatorName, std::move(impl), Label(), "", registerRest{});
  if (!r) {
    release(blockLimiter_.get());
    return {};
  }
  return *r;
}

base::Result<BlockID> Session::registerImpl(const std::string& creatorName, std::shared_ptr<blk::Block> impl,
                                            Label label, const std::string& flavor, registerRest rest) {
  auto b = std::make_shared<Block>();
  b->id_ = rest.id;
  b->impl_ = std::move(impl);
  b->label_ = std::move(label);
  b->creatorName_ = creatorName;
  b->flavor_ = flavor;
  b->hostID_ = rest.hostID;
  b->options_ = std::move(rest.options);
  b->placementHold_ = rest.placementHold;
  return registerBlock(std::move(b), rest.creatingClient);
}

base::Result<BlockID> Session::registerBlock(std::shared_ptr<Block> b, const ClientID& creatingClient) {
  JOV_CHECK_ERR(mutationErr());
  if (!validCreatorName(b->creatorName_)) return base::Unexpected(base::Errorf("invalid creator name {}", base::Quote(b->creatorName_)));
  // API() is called before the lock is taken and before the block is in blocks_, so other threads
  // can find the block only with its table already set.
  if (auto* p = dynamic_cast<blk::APIProvider*>(b->impl_.get())) {
    b->api_ = p->API();
    b->hasAPI_ = true;
  }
  {
    std::unique_lock w(mu_);
    // Asked again because the lock was not held since the first check.
    JOV_CHECK_ERR(mutationErrLocked());
    auto [bctx, bcancel] = base::WithCancel(ctx_);
    if (b->id_.IsZero()) b->id_ = apitypes::NewBlockID();
    if (blocks_.contains(b->id_)) {
      // Cancels the context just derived from ctx_, as no block will own it.
      bcancel();
      return base::Unexpected(base::Errorf("block {} is already registered", b->id_.String()));
    }
    b->ctx_ = bctx;
    b->ctxCancel_ = bcancel;
    if (b->label_.empty()) b->label_ = defaultBlockLabel(b->id_);
    b->session_ = weak_from_this();
    b->placement_ = blockPlacementState::detached;
    b->state_ = blockState::open;
    if (!b->placementHold_) b->closePending_ = false;
    b->actions_ = base::Chan<action::Action>(0);
    blocks_.emplace(b->id_, b);
    // This lease covers the unlocked steps below, up to the matching dropLease. Until then
    // waitLeases on this block does not return.
    b->addLease();
    // A child of the block's context: stop ends the action loop alone, while cancelling the
    // block's context ends the loop as well.
    auto [stopCtx, stop] = base::WithCancel(bctx);
    b->loopStop_ = stop;
    startBlockActions(b, stopCtx);
  }
  if (auto* e = dynamic_cast<blk::Emitter*>(b->impl_.get())) e->SetEmitter(b->actions_);
  std::optional<action::Action> answer;
  // Runs without the session's lock. A block that throws here stays registered and is treated as
  // having given no answer.
  try {
    answer = b->impl_->Event(event::SessionAttached{id_, b->id_});
  } catch (...) {
    answer.reset();
  }
  emitEvent(apitypes::BlockCreated{b->id_});
  claimCreatedBlock(b->id_, creatingClient);
  {
    std::unique_lock w(mu_);
    // The lock was released in between, so the block may have been removed or its ID may lead to
    // another object. Only the same object is marked attached; the lease is dropped in either
    // case.
    auto it = blocks_.find(b->id_);
    if (it != blocks_.end() && it->second == b) {
      b->attached_ = true;
    }
    b->dropLease();
    placementCond_.Broadcast(mu_);
  }
  // Carried out only after the block is attached and the lease is dropped. Its result is ignored:
  // a failing action does not undo the registration.
  if (answer) (void)Action(b->id_, std::move(*answer));
  return b->id_;
}

// ---------------------------------------------------------------- lookups

std::shared_ptr<Block> Session::GetBlock(const BlockID& id) const {
  // A block that is still in the map but no longer open is reported as absent.
  std::shared_lock r(mu_);
  auto it = blocks_.find(id);
  if (it == blocks_.end() || it->second->state_ != blockState::open) return nullptr;
  return it->second;
}

// The caller holds mu_, shared or exclusive. Sorting by the ID's text gives a stable order, and
// each text is built once rather than in every comparison.
std::vector<std::shared_ptr<Block>> Session::blocksSnapshotLocked() const {
  std::vector<std::pair<std::string, std::shared_ptr<Block>>> keyed;
  for (const auto& [id, b] : blocks_) {
    if (b->state_ == blockState::open) keyed.emplace_back(id.String(), b);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<Block>> out;
  out.reserve(keyed.size());
  for (auto& [k, b] : keyed) out.push_back(std::move(b));
  return out;
}

std::vector<std::shared_ptr<Block>> Session::blocksSnapshot() const {
  std::shared_lock r(mu_);
  return blocksSnapshotLocked();
}

// False means the block could not be entered. The background context never ends, so a caller
// cannot cut a wait short.
bool Session::WithBlock(const BlockID& id, const std::function<void(blk::Block&)>& fn) {
  return !withBlockOrQueue(
      base::Background(), nullptr,
      [&](Block& b) {
        if (b.impl_) fn(*b.impl_);
      },
      id);
}

base::Result<uint64_t> Session::SetBlockLabel(const BlockID& id, std::string_view text) {
  JOV_ASSIGN_OR_RETURN(Label l, normalizeLabel(text));
  // An empty text resets the label to the default made from the ID.
  if (l.empty()) l = defaultBlockLabel(id);
  uint64_t rev;
  bool emit = false;
  {
    std::unique_lock w(mu_);
    JOV_CHECK_ERR(mutationErrLocked());
    auto it = blocks_.find(id);
    if (it == blocks_.end() || it->second->state_ != blockState::open) return base::Unexpected(ErrBlockNotFound);
    Block& b = *it->second;
    bool changed = b.label_ != l;
    b.label_ = l;
    rev = viewRevision_;
    // Only a real change to a placed block moves the revision and sends an event. At revision 7,
    // setting the same label again, or relabelling a detached block, returns 7 and emits nothing.
    if (changed && b.placement_ == blockPlacementState::placed) {
      rev = markViewChangedLocked();
      emit = true;
    }
  }
  if (emit) emitSessionViewChanged(rev);
  return rev;
}

// ---------------------------------------------------------------- withBlockOrQueue

Session::enterOutcome Session::enterBlock(const base::Context& ctx, const event::Event* ev, const BlockID& id,
                                          std::shared_ptr<Block>& out, base::Error& err) {
  {
    // The common case, a started block with no snapshot admitted, needs
    // only the read lock: a snapshot's admission and a close both take the
    // write lock, so they see the gate count and the lease taken here.
    std::shared_lock r(mu_);
    auto it = blocks_.find(id);
    if (it == blocks_.end()) {
      err = ErrBlockNotFound;
      return enterOutcome::failed;
    }
    Block& b = *it->second;
    if (!b.start_ && !b.gateSnapshot_) {
      if (b.state_ != blockState::open || !b.impl_) {
        err = ErrBlockNotFound;
        return enterOutcome::failed;
      }
      // Each run outcome must be paired with one leaveBlock, which takes back both counts.
      out = it->second;
      out->gateCalls_.fetch_add(1);
      out->addLease();
      return enterOutcome::run;
    }
  }
  // The read lock was given up before this one is taken, so the block is looked up afresh.
  std::unique_lock w(mu_);
  auto it = blocks_.find(id);
  if (it != blocks_.end() && it->second->start_) {
    std::shared_ptr<Block> b = it->second;
    // An event never waits for the start: it joins the start's list, or is dropped if there is no
    // creator or the start failed, and the outcome is queued either way. Calls without an event
    // wait below.
    if (ev && b->state_ == blockState::open) {
      if (!b->start_->noCreator && !b->start_->failed) b->start_->events.push_back(*ev);
      return enterOutcome::queued;
    }
    if (base::Error e = waitStartedLocked(ctx, b, w)) {
      err = e;
      return enterOutcome::failed;
    }
    // The wait is handed the lock and may let go of it, so the old iterator cannot be relied on.
    it = blocks_.find(id);
  }
  // Every pass repeats all checks, because while the lock is released the block can close or
  // another snapshot can be admitted.
  for (;;) {
    if (it == blocks_.end() || it->second->state_ != blockState::open || !it->second->impl_) {
      err = ErrBlockNotFound;
      return enterOutcome::failed;
    }
    if (!it->second->gateSnapshot_) break;
    // A snapshot is admitted: the block's state must not change under it.
    base::Signal gate = *it->second->gateSnapshot_;
    w.unlock();
    int which = base::WaitAny({gate, ctx});
    w.lock();
    // A gate that has closed wins over a context that ended at the same time; the call then goes
    // on.
    if (which == 1 && !gate.IsClosed()) {
      err = base::Cause(ctx);
      return enterOutcome::failed;
    }
    it = blocks_.find(id);
  }
  out = it->second;
  out->gateCalls_.fetch_add(1);
  out->addLease();
  return enterOutcome::run;
}

void Session::leaveBlock(Block& b) {
  // Only the call that brings the count from 1 to 0 signals, and only if someone waits, which
  // spares other calls the write lock. gateDrained_ is tested again under the lock, as it may have
  // been reset meanwhile.
  if (b.gateCalls_.fetch_sub(1) == 1 && b.gateWaiting_.load()) {
    std::unique_lock w(mu_);
    if (b.gateDrained_) {
      b.gateDrained_->Close();
      b.gateDrained_.reset();
    }
  }
  // Comes last, because waitLeases may return as soon as the lease is gone.
  b.dropLease();
}

// ---------------------------------------------------------------- Block

void Block::addLease() {
  std::lock_guard g(leaseMu_);
  ++leases_;
}

void Block::dropLease() {
  std::lock_guard g(leaseMu_);
  // Notifying with leaseMu_ held keeps a waiter from returning, and perhaps destroying the block,
  // while leaseCv_ is still in use.
  if (--leases_ == 0) leaseCv_.notify_all();
}

// Does not keep new leases out, so entry has to be barred first. A thread that holds a lease on
// this block would wait for itself forever.
void Block::waitLeases() {
  std::unique_lock g(leaseMu_);
  leaseCv_.wait(g, [&] { return leases_ == 0; });
}

// label_ is guarded by the session's lock; with the session gone there is no lock to take.
Label Block::GetLabel() const {
  auto s = session();
  if (!s) return label_;
  std::shared_lock r(s->mu_);
  return label_;
}

// Stays true after a failed start for as long as start_ is kept; StartError tells the two apart.
bool Block::Pending() const {
  auto s = session();
  if (!s) return false;
  std::shared_lock r(s->mu_);
  return start_ && state_ == blockState::open;
}

base::Error Block::StartError() const {
  auto s = session();
  if (!s) return {};
  std::shared_lock r(s->mu_);
  if (!start_ || state_ != blockState::open) return {};
  return start_->failed;
}

base::Result<api::API> Block::APITable(const base::Context& ctx) const {
  if (ready_) {
    // A start that fails, leaving the block kept but not running, ends the
    // wait as well as one that works.
    std::optional<base::Signal> tried;
    // The signal is copied under the lock and waited on without it. If the start has already
    // failed or has no creator, tried stays empty and the current table is returned without
    // waiting.
    if (auto s = session()) {
      std::shared_lock r(s->mu_);
      if (start_ && !start_->noCreator && !start_->failed) tried = start_->tried;
    }
    // Index 0 is the context. Its end counts only if neither signal has closed by then.
    if (tried && base::WaitAny({ctx, *ready_, *tried}) == 0 && !ready_->IsClosed() && !tried->IsClosed()) {
      return base::Unexpected(base::Cause(ctx));
    }
  }
  auto s = session();
  if (!s) return base::Unexpected(base::Errorf("{}: {}", ErrBlockNotFound, id_.String()));
  std::shared_lock r(s->mu_);
  return api_;
}

base::Result<api::Descriptor> Block::DescribeAPI(const base::Context& ctx) const {
  JOV_ASSIGN_OR_RETURN(api::API table, APITable(ctx));
  return table.Describe();
}

std::shared_ptr<Window> Block::GetWindow() const {
  auto s = session();
  if (!s) return nullptr;
  auto p = s->blockPlacement(id_);
  return p ? p->window : nullptr;
}

// An empty error means the block is open and placed, so it can be detached. The open check comes
// first, so a closed block is reported as not found whatever its placement.
base::Error Block::detachPlacementErrLocked() const {
  if (state_ != blockState::open) return base::Errorf("{}: {}", ErrBlockNotFound, id_.String());
  switch (placement_) {
    case blockPlacementState::detached:
      return base::Errorf("{}: {}", ErrBlockDetached, id_.String());
    case blockPlacementState::inProgress:
      return base::Errorf("{}: {}", ErrPlacementInProgress, id_.String());
    case blockPlacementState::placed:
      return {};
  }
  // Called under the session's lock, so the session is there.
  if (auto s = session()) s->internalError("session: block has invalid placement state", id_);
  return base::Errorf("internal error: session: block has invalid placement state: {}", id_.String());
}

}  // namespace internal::session
