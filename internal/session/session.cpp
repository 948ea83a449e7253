#include "internal/session/session.h"

#include <algorithm>
#include <shared_mutex>

#include "base/sync/parked.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/antithesis/antithesis.h"

namespace internal::session {

namespace {

namespace antithesis = ::internal::antithesis;

const antithesis::Condition kNoBlockOpenAfterClose =
    antithesis::Always("no block of a closed session is still open");

}  // namespace

// ---------------------------------------------------------------- options

Option WithCreators(std::map<std::string, std::shared_ptr<blk::Creator>> creators) {
  // The creators' metadata is read and checked once for every session the
  // option (and its copies) makes: a restore makes a hundred sessions with
  // one set of options, and each used to describe every creator again.
  struct prepared {
    std::once_flag once;
    std::vector<base::Result<std::shared_ptr<const preparedCreator>>> creators;
  };
  auto shared = std::make_shared<prepared>();
  return [creators = std::move(creators), shared](Session& s) -> base::Error {
    std::call_once(shared->once, [&] {
      for (const auto& [name, c] : creators) shared->creators.push_back(Session::prepareCreator(name, c));
    });
    size_t i = 0;
    for (const auto& [name, c] : creators) {
      const auto& p = shared->creators[i++];
      base::Error err = s.mutationErr();
      if (!err) err = p ? s.installCreator(**p) : p.error();
      if (err) return base::Errorf("registering creator {}: {}", base::Quote(name), err);
    }
    return {};
  };
}

Option WithBlockLimiter(std::shared_ptr<BlockLimiter> limiter) {
  return [limiter = std::move(limiter)](Session& s) -> base::Error {
    s.blockLimiter_ = limiter;
    return {};
  };
}

Option WithMaxPanesPerWindow(int n) {
  return [n](Session& s) -> base::Error {
    s.maxPanesPerWindow_ = std::max(n, 0);
    return {};
  };
}

Option WithMaxWindowsPerSession(int n) {
  return [n](Session& s) -> base::Error {
    s.maxWindowsPerSession_ = std::max(n, 0);
    return {};
  };
}

Option WithSessionLabel(std::string text) {
  return [text = std::move(text)](Session& s) -> base::Error {
    auto l = normalizeLabel(text);
    if (!l) return l.error();
    if (!l->empty()) s.label_ = *l;
    return {};
  };
}

Option WithDefaultSessionLabel(Label label) {
  return [label = std::move(label)](Session& s) -> base::Error {
    s.label_ = label;
    s.defaultLabel_ = label;
    return {};
  };
}

Option WithAPIHandler(std::function<APIHandler(Session&)> factory) {
  return [factory = std::move(factory)](Session& s) -> base::Error {
    if (!factory) return base::New("API handler factory is nil");
    APIHandler h = factory(s);
    if (!h) return base::New("API handler is nil");
    s.apiHandler_ = std::move(h);
    return {};
  };
}

Option WithBlockCheckpoint(std::function<void(const std::shared_ptr<Block>&)> fn) {
  return [fn = std::move(fn)](Session& s) -> base::Error {
    s.blockCheckpoint_ = fn;
    return {};
  };
}

Option WithLogger(base::Logger logger) {
  return [logger = std::move(logger)](Session& s) -> base::Error {
    s.logger_ = logger;
    return {};
  };
}

// ---------------------------------------------------------------- construction

Session::Session() : logger_(base::LoggerOptions{}) {}

Session::~Session() = default;

base::Result<std::shared_ptr<Session>> Session::New(std::vector<Option> options) {
  return make(std::move(options), false);
}

base::Result<std::shared_ptr<Session>> Session::make(std::vector<Option> options, bool lazyActions) {
  std::shared_ptr<Session> s(new Session());
  s->id_ = apitypes::NewSessionID();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  s->ctx_ = ctx;
  s->ctxCancel_ = cancel;
  s->label_ = defaultSessionLabel(s->id_);
  s->defaultLabel_ = s->label_;
  for (auto& opt : options) {
    if (!opt) continue;
    if (base::Error err = opt(*s)) {
      s->ctxCancel_();
      return base::Unexpected(err);
    }
  }
  // The loop counts in wg_ from the start, started or not.
  s->wg_.Add(1);
  if (lazyActions) {
    // A restore makes many sessions before any of them gets an action:
    // watching each one's channel at once is work for sessions that may
    // never get one.
    s->actionLoopStarted_.store(false);
  } else {
    s->startActionLoop();
  }
  return s;
}

void Session::ensureActionLoop() {
  if (actionLoopStarted_.load(std::memory_order_acquire) || actionLoopStarted_.exchange(true)) return;
  startActionLoop();
}

// The loop waits on the channel without a thread: a session gets actions
// in bursts, and between them a task waiting for each session would hold a
// thread, and its stack, for the session's whole life.
void Session::startActionLoop() {
  base::GoWhenReady(
      "session-actions", {ctx_, actionCh_.Readable()}, [self = shared_from_this()] { return self->takeActions(); },
      [self = shared_from_this()] { self->wg_.Done(); });
}

void Session::startTask(std::string name, base::TaskFn fn) {
  wg_.Add(1);
  base::Go(std::move(name), [self = shared_from_this(), fn = std::move(fn)]() mutable {
    fn();
    self->wg_.Done();
  });
}

void Session::internalError(std::string_view text, const BlockID& block) {
  internalErrors_.fetch_add(1);
  logger_.Error("internal error", {"error", std::string(text)}, {"session_id", id_.String()},
                {"block_id", block.IsZero() ? std::string() : block.String()});
}

// ---------------------------------------------------------------- label and revision

Label Session::GetLabel() const {
  std::shared_lock r(mu_);
  return label_;
}

uint64_t Session::currentViewRevision() const {
  std::shared_lock r(mu_);
  return viewRevision_;
}

base::Error Session::mutationErr() const {
  std::shared_lock r(mu_);
  return mutationErrLocked();
}

base::Error Session::mutationErrLocked() const {
  return state_ == sessionState::open ? base::Error() : ErrSessionClosing;
}

uint64_t Session::markViewChangedLocked() {
  ++viewRevision_;
  emitActiveWindowChangedLocked();
  return viewRevision_;
}

void Session::emitSessionViewChanged(uint64_t revision) { emitEvent(apitypes::SessionViewChanged{revision}); }

base::Result<uint64_t> Session::SetLabel(std::string_view text) {
  JOV_ASSIGN_OR_RETURN(Label l, normalizeLabel(text));
  uint64_t rev;
  bool changed;
  {
    std::unique_lock w(mu_);
    if (l.empty()) l = defaultLabel_;
    if (state_ != sessionState::open) return base::Unexpected(ErrSessionClosing);
    changed = l != label_;
    label_ = l;
    rev = viewRevision_;
    if (changed) {
      rev = markViewChangedLocked();
      emitToListeners(apitypes::SessionLabelChanged{l});
    }
  }
  if (changed) emitSessionViewChanged(rev);
  return rev;
}

// ---------------------------------------------------------------- listeners

std::function<void()> Session::addListener(std::function<void(const SessionEventPayload&)> deliver,
                                           std::function<void()> close) {
  if (mutationErr()) {
    if (close) close();
    return [] {};
  }
  uint64_t key;
  {
    std::lock_guard g(listenersMu_);
    key = nextListenerKey_++;
    listeners_.emplace(key, eventListener{std::move(deliver), std::move(close)});
  }
  std::weak_ptr<Session> weak = weak_from_this();
  return [weak, key] {
    if (auto s = weak.lock()) {
      std::lock_guard g(s->listenersMu_);
      s->listeners_.erase(key);
    }
  };
}

std::function<void()> Session::EventListener(base::Chan<SessionEventPayload> queue) {
  return addListener([queue](const SessionEventPayload& ev) { (void)queue.TrySend(ev); }, [queue] { queue.Close(); });
}

std::function<void()> Session::EventListenerFunc(std::function<void(const SessionEventPayload&)> fn) {
  return addListener(std::move(fn), nullptr);
}

void Session::emitToListeners(const SessionEventPayload& ev) {
  std::lock_guard g(listenersMu_);
  for (auto& [key, l] : listeners_) {
    if (l.deliver) l.deliver(ev);
  }
}

void Session::emitEvent(const SessionEventPayload& ev) {
  emitToListeners(ev);
  auto [mirrored, except] = blockEventMirror(ev);
  if (mirrored) emitEventToBlocksExcept(*mirrored, except);
}

std::pair<std::optional<event::Event>, BlockID> blockEventMirror(const SessionEventPayload& ev) {
  using R = std::pair<std::optional<event::Event>, BlockID>;
  return std::visit(
      [](const auto& e) -> R {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, apitypes::BlockOwnerChanged>) {
          return {event::OwnerChanged{e.BlockID, e.Owner, e.Previous, e.Reason}, {}};
        } else if constexpr (std::is_same_v<T, apitypes::BlockCreated>) {
          return {event::BlockCreated{e.BlockID}, e.BlockID};
        } else if constexpr (std::is_same_v<T, apitypes::BlockClosed>) {
          return {event::BlockClosed{e.BlockID}, {}};
        } else if constexpr (std::is_same_v<T, apitypes::CreatorChanged>) {
          return {event::CreatorChanged{}, {}};
        } else if constexpr (std::is_same_v<T, apitypes::SessionViewChanged>) {
          return {event::SessionViewChanged{}, {}};
        } else if constexpr (std::is_same_v<T, apitypes::BlockEvent>) {
          return {event::BlockEvent{e.BlockID, e.CreatorName, e.Name, e.Payload}, {}};
        } else if constexpr (std::is_same_v<T, apitypes::ClientConnectionChanged>) {
          return {event::ClientConnectionChanged{e.ClientID, e.ConnectionState}, {}};
        } else if constexpr (std::is_same_v<T, apitypes::ClientDisconnected>) {
          return {event::ClientDisconnected{e.ClientID}, {}};
        } else if constexpr (std::is_same_v<T, apitypes::ClientConnected>) {
          return {event::ClientConnected{e.ClientID}, {}};
        } else {
          return {std::nullopt, {}};
        }
      },
      ev);
}

void Session::emitEventToBlocksExcept(const event::Event& ev, const BlockID& except) {
  std::vector<BlockID> ids;
  {
    std::lock_guard g(idPoolMu_);
    if (!idPool_.empty()) {
      ids = std::move(idPool_.back());
      idPool_.pop_back();
    }
  }
  std::vector<BlockID> waiting;
  {
    std::shared_lock r(mu_);
    if (ids.capacity() < blocks_.size()) ids.reserve(blocks_.size());
    for (const auto& [id, b] : blocks_) {
      if (b->state_ != blockState::open || id == except) continue;
      (b->start_ ? waiting : ids).push_back(id);
    }
  }
  if (!waiting.empty()) {
    // A restore registers a session's blocks one after another, and each
    // registration's event is queued in every block before it: one lock
    // for all of them, not two for each. One that started meanwhile gets
    // the event as a started block.
    std::unique_lock w(mu_);
    for (const BlockID& id : waiting) {
      auto it = blocks_.find(id);
      if (it == blocks_.end() || it->second->state_ != blockState::open) continue;
      Block& b = *it->second;
      if (!b.start_) {
        ids.push_back(id);
      } else if (!b.start_->noCreator && !b.start_->failed) {
        b.start_->events.push_back(ev);
      }
    }
  }
  for (const BlockID& id : ids) {
    (void)withBlockOrQueue(
        base::Background(), &ev,
        [&ev](Block& b) {
          try {
            (void)b.impl_->Event(ev);
          } catch (...) {
            // A block whose Event throws answered no action.
          }
        },
        id);
  }
  ids.clear();
  std::lock_guard g(idPoolMu_);
  idPool_.push_back(std::move(ids));
}

// ---------------------------------------------------------------- Close

void Session::Close() {
  std::vector<BlockID> ids;
  std::vector<ClientInfo> clients;
  std::vector<std::shared_ptr<dataChannel>> channels;
  ClientID keeper;
  {
    std::unique_lock w(mu_);
    if (state_ != sessionState::open) return;
    state_ = sessionState::closing;
    keeper = undoKeeper_;
    clients.reserve(clients_.size());
    for (auto& [id, c] : clients_) clients.push_back(std::move(c));
    clients_.clear();
    channels = cancelDataChannelsLocked([](const dataChannelKey&) { return true; }, blk::data::ErrBlockClosed);
    ids.reserve(blocks_.size());
    for (const auto& [id, b] : blocks_) ids.push_back(id);
  }
  for (const auto& ch : channels) ch->done.Wait();
  std::sort(clients.begin(), clients.end(), [](const ClientInfo& a, const ClientInfo& b) {
    if (a.ConnectedAt != b.ConnectedAt) return a.ConnectedAt < b.ConnectedAt;
    return a.ID.String() < b.ID.String();
  });
  for (const ClientInfo& c : clients) emitEvent(apitypes::ClientDisconnected{c.ID, c.Principal});
  // Block IDs are version-7, so their text order is their creation order;
  // closing in that order keeps BlockClosed events predictable.
  std::sort(ids.begin(), ids.end(), [](const BlockID& a, const BlockID& b) { return a.String() < b.String(); });
  closeBlocksTeardown(ids);
  // Held closes are freed through their undo entries; waiting for them
  // below would otherwise last until each entry expired.
  for (const ClientInfo& c : clients) dropUndo(c.ID);
  if (!keeper.IsZero()) dropUndo(keeper);
  backgroundCloses_.Wait();
  ctxCancel_(ErrSessionClosing);
  // A loop never started has nothing to finish.
  if (!actionLoopStarted_.exchange(true)) wg_.Done();
  wg_.Wait();
  {
    std::lock_guard g(listenersMu_);
    for (auto& [key, l] : listeners_) {
      if (l.close) l.close();
    }
    listeners_.clear();
  }
  std::unique_lock w(mu_);
  state_ = sessionState::closed;
  BlockID stillOpen;
  for (const auto& [id, b] : blocks_) {
    if (b->state_ == blockState::open) {
      stillOpen = id;
      break;
    }
  }
  kNoBlockOpenAfterClose.Check(stillOpen.IsZero(), [&] {
    return antithesis::DetailMap{{"session_id", id_.String()}, {"block_id", stillOpen.String()}};
  });
}

// ---------------------------------------------------------------- actions

ActionOption WithTicketIssuer(blk::data::TicketIssuer issuer) {
  return [issuer = std::move(issuer)](sessionAction& a) { a.ticketIssuer = issuer; };
}

ActionOption WithWaitContext(base::Context ctx) {
  return [ctx = std::move(ctx)](sessionAction& a) { a.waitCtx = ctx; };
}

ActionOption WithCallerWaiting() {
  return [](sessionAction& a) { a.callerWaits = true; };
}

ActionOption WithTextReply() {
  return [](sessionAction& a) { a.textReply = true; };
}

base::Error Session::wrapClosing(base::Error err) const {
  if (!err || !ctx_.IsDone() || !base::Is(err, base::ErrCanceled) || base::Is(err, ErrSessionClosing)) return err;
  return base::Errorf("{}: {}", ErrSessionClosing, err);
}

static base::Error blockCallError(base::Error err, const BlockID& id) {
  if (err == ErrBlockNotFound) return base::Errorf("{}: {}", ErrBlockNotFound, id.String());
  return err;
}

base::Chan<ActionResult> Session::Action(const BlockID& blockID, std::optional<action::Action> act,
                                         std::vector<ActionOption> options) {
  base::Chan<ActionResult> done(1);
  if (!act) {
    done.Close();
    return done;
  }
  if (base::Error err = mutationErr()) {
    (void)done.TrySend(ActionResult{{}, err});
    done.Close();
    return done;
  }
  sessionAction sa{blockID, std::move(*act), done, {}, std::nullopt};
  for (auto& opt : options) {
    if (opt) opt(sa);
  }
  if (sa.callerWaits && callOnCaller(sa)) return done;
  actionsOnTheWay_.fetch_add(1);
  ensureActionLoop();
  if (base::Error err = actionCh_.Send(ctx_, std::move(sa))) {
    actionsOnTheWay_.fetch_sub(1);
    base::Error cause = err == base::ErrChanClosed ? ErrSessionClosing : base::Error(base::ErrCanceled);
    (void)done.TrySend(ActionResult{{}, wrapClosing(cause)});
    done.Close();
  }
  return done;
}

// A method call's turn on the session task does nothing but start the call
// on a task of its own. When nothing sent earlier is still on its way to
// the session task or being handled there, that turn can be taken at once
// on the caller's task, and a caller that waits for the answer anyway can
// run the call itself: the order of actions is the same, and the two
// hand-overs to the session task and to a call task are saved.
bool Session::callOnCaller(const sessionAction& sa) {
  const action::RawAPIAction* call = action::AsAPICall(sa.act);
  if (!call || actionsOnTheWay_.load() != 0) return false;
  // Counted before the token is looked at: while the token has not fired
  // the session task still counts in wg, so Close's wait sees this call.
  wg_.Add(1);
  if (ctx_.IsDone()) {
    wg_.Done();
    return false;
  }
  runCall(sa, *call);
  wg_.Done();
  return true;
}

void Session::syncActions() {
  auto ch = Action(BlockID(), action::CheckpointAction{});
  (void)ch.Recv(base::Background());
}

void Session::finishAction(const sessionAction& sa, ActionResult r) {
  if (!sa.doneCh) return;
  (void)sa.doneCh->TrySend(std::move(r));
  sa.doneCh->Close();
}

bool Session::takeActions() {
  for (;;) {
    auto a = actionCh_.TryRecv();
    if (!a) return a.error() == base::ErrWouldBlock && !ctx_.IsDone();
    processAction(std::move(*a));
    actionsOnTheWay_.fetch_sub(1);
  }
}

void Session::processAction(sessionAction sa) {
  const action::Action& act = sa.act;
  if (std::holds_alternative<action::CloseAction>(act)) {
    if (sa.blockId.IsZero()) return finishAction(sa, {});
    auto r = closeBlocks({sa.blockId}, true, true, true, {});
    if (!r) return finishAction(sa, {{}, r.error()});
    r->set->freeAsync();
    return finishAction(sa, {});
  }
  if (std::holds_alternative<action::CheckpointAction>(act)) {
    if (blockCheckpoint_ && !sa.blockId.IsZero()) {
      if (auto b = GetBlock(sa.blockId)) blockCheckpoint_(b);
    }
    return finishAction(sa, {});
  }
  if (action::AsAPICall(act)) return processRawAPIAction(std::move(sa));
  if (action::IsEventEmission(act)) {
    auto raw = action::ToRawEvent(act);
    if (!raw) return finishAction(sa, {{}, raw.error()});
    if (sa.blockId.IsZero()) return finishAction(sa, {{}, base::New("event action requires an originating block")});
    std::string creatorName;
    base::Error err = withBlockOrQueue(
        base::Background(), nullptr, [&](Block& b) { creatorName = b.creatorName_; }, sa.blockId);
    if (err) return finishAction(sa, {{}, base::Errorf("{}: {}", ErrBlockNotFound, sa.blockId.String())});
    emitEvent(apitypes::BlockEvent{sa.blockId, creatorName, raw->Name, raw->Payload});
    return finishAction(sa, {});
  }
  finishAction(sa, {});
}

void Session::processRawAPIAction(sessionAction sa) {
  // One task object, with the Done of wg in it, rather than a function
  // wrapped in another.
  wg_.Add(1);
  base::Go("session-call", [self = shared_from_this(), sa = std::move(sa)]() mutable {
    self->runCall(sa, *action::AsAPICall(sa.act));
    self->wg_.Done();
  });
}

void Session::runCall(const sessionAction& sa, const action::RawAPIAction& call) {
  base::Result<api::Any> result;
  if (call.Target.IsZero()) {
    if (!apiHandler_) {
      result = base::Unexpected(base::MakeError<MethodNotFoundError>(call.Method));
    } else {
      base::Context ctx = ctx_;
      if (call.Caller) ctx = action::WithCaller(ctx, *call.Caller);
      try {
        result = apiHandler_(ctx, call);
      } catch (...) {
        result = base::Unexpected(PanicFromCurrentException());
      }
      if (!result) result = base::Unexpected(wrapClosing(result.error()));
    }
  } else {
    const base::Context& wait = sa.waitCtx ? *sa.waitCtx : base::Background();
    base::Error err = withBlockOrQueue(
        wait, nullptr,
        [&](Block& b) {
          if (!b.api_.HasMethod(call.Method)) {
            result = base::Unexpected(base::MakeError<MethodNotFoundError>(call.Method));
            return;
          }
          try {
            if (!call.Caller && !sa.ticketIssuer && !sa.textReply) {
              result = b.api_.CallJSON(b.ctx_, call.Method, call.Args.text);
            } else {
              base::Context ctx = b.ctx_;
              if (call.Caller) ctx = action::WithCaller(ctx, *call.Caller);
              if (sa.ticketIssuer) ctx = blk::data::WithTicketIssuer(ctx, sa.ticketIssuer);
              if (sa.textReply) ctx = api::WithTextResult(ctx);
              result = b.api_.CallJSON(ctx, call.Method, call.Args.text);
            }
          } catch (...) {
            result = base::Unexpected(PanicFromCurrentException());
          }
          // A call cut short because its block closed meanwhile (its program
          // exited, say) is a call on a block that is gone, or on a session
          // that is closing, which callers tell apart from a server fault.
          if (!result && b.ctx_.IsDone() && base::Is(result.error(), base::ErrCanceled) &&
              !base::Is(result.error(), ErrBlockNotFound) && !base::Is(result.error(), ErrSessionClosing)) {
            result = base::Unexpected(
                mutationErr() ? base::Errorf("{}: {}", ErrSessionClosing, result.error())
                              : base::Errorf("{}: {}: {}", ErrBlockNotFound, call.Target.String(), result.error()));
          }
        },
        call.Target);
    if (err) result = base::Unexpected(blockCallError(err, call.Target));
  }
  deliverAPIResult(std::move(result), sa, call);
}

void Session::deliverAPIResult(base::Result<api::Any> result, const sessionAction& sa,
                               const action::RawAPIAction& call) {
  if (call.ID == 0 || sa.blockId.IsZero()) {
    // No reply follows, so the result moves to the caller.
    if (result) return finishAction(sa, {std::move(*result), {}});
    return finishAction(sa, {{}, std::move(result).error()});
  }
  if (result) {
    finishAction(sa, {*result, {}});
  } else {
    finishAction(sa, {{}, result.error()});
  }
  event::RawAPIResponse reply;
  reply.ID = call.ID;
  if (!result) {
    reply.Error = result.error().message();
  } else if (const auto* raw = result->get<base::json::Raw>()) {
    reply.Result = *raw;
  } else if (result->has_value()) {
    auto text = result->MarshalJSON();
    if (text) {
      reply.Result = base::json::Raw{std::move(*text)};
    } else {
      reply.Error = "encoding response: " + text.error().message();
    }
  }
  event::Event ev = std::move(reply);
  (void)withBlockOrQueue(
      base::Background(), nullptr,
      [&](Block& b) {
        try {
          (void)b.impl_->Event(ev);
        } catch (...) {
        }
      },
      sa.blockId);
}

base::Error Session::DispatchBlockEvent(const base::Context& ctx, const BlockID& blockID, const event::Event& ev) {
  JOV_CHECK_ERR(mutationErr());
  std::optional<action::Action> answer;
  base::Error err = withBlockOrQueue(
      ctx, nullptr,
      [&](Block& b) {
        try {
          answer = b.impl_->Event(ev);
        } catch (...) {
          answer.reset();
        }
      },
      blockID);
  if (err) return blockCallError(err, blockID);
  if (answer) (void)Action(blockID, std::move(*answer));
  return {};
}

// A block's actions go to the session loop from a task that runs only while
// the block's sender waits: most blocks emit nothing for long stretches, and
// a task waiting for each of them would hold a thread, and its stack, for
// the block's whole life. Watches on the channel and on the stop context
// start the task; each run takes what is offered, then ends.
struct blockPump {
  struct watch : base::detail::Watch {
    blockPump* pump = nullptr;
  };
  std::shared_ptr<Session> session;
  // Both held until the forwarding ends: the watches point at this pump.
  std::shared_ptr<Block> block;
  std::shared_ptr<blockPump> self;
  base::Context stop;
  base::Waitable offered, stopped;
  watch onOffer, onStop;
  // Kicks since the last run looked: a run starts on the first.
  std::atomic<int> kicks{0};
  // Whether onOffer is in place. A channel readable already when it was to
  // be put in place takes no watch, and nothing would kick a run for the
  // offers after those the run takes: the run puts it in place then.
  bool offerWatched = false;

  static void Notify(base::detail::Watch* w) { static_cast<watch*>(w)->pump->kick(); }
  void kick() {
    if (kicks.fetch_add(1, std::memory_order_acq_rel) == 0) {
      base::Go("block-actions", [p = self] { p->run(); });
    }
  }
  void run();
};

void blockPump::run() {
  Session& s = *session;
  Block& b = *block;
  for (;;) {
    int seen = kicks.load(std::memory_order_acquire);
    bool ended = stop.IsDone();
    while (!ended) {
      auto a = b.actions_.TryRecv();
      if (!a) {
        ended = a.error() != base::ErrWouldBlock;
        break;
      }
      s.actionsOnTheWay_.fetch_add(1);
      s.ensureActionLoop();
      if (base::Error err =
              s.actionCh_.Send(b.ctx_, sessionAction{b.id_, std::move(*a), std::nullopt, {}, std::nullopt})) {
        s.actionsOnTheWay_.fetch_sub(1);
        ended = true;
      }
      ended = ended || stop.IsDone();
    }
    if (ended) break;
    if (!offerWatched) {
      offerWatched = offered.source()->Subscribe(&onOffer);
      if (!offerWatched) continue;  // offered again meanwhile
    }
    // Kicked meanwhile: look again; else the next kick starts a new run.
    if (kicks.compare_exchange_strong(seen, 0, std::memory_order_acq_rel)) return;
  }
  // Ended: no watch fires after this, and kicks stays raised, so no run
  // starts again.
  if (offered.source()) offered.source()->Unsubscribe(&onOffer);
  if (stopped.source()) stopped.source()->Unsubscribe(&onStop);
  std::shared_ptr<Session> keep = std::move(session);
  std::shared_ptr<Block> done = std::move(block);
  self.reset();  // the running task holds it still
  done->loopDone_.Close();
  keep->wg_.Done();
}

void Session::startBlockActions(const std::shared_ptr<Block>& b, base::Context stopCtx) {
  auto p = std::make_shared<blockPump>();
  p->session = shared_from_this();
  p->block = b;
  p->self = p;
  p->stop = stopCtx;
  p->offered = b->actions_.Readable();
  p->stopped = base::Waitable(stopCtx);
  p->onOffer.pump = p->onStop.pump = p.get();
  p->onOffer.notify = p->onStop.notify = &blockPump::Notify;
  b->pump_ = p;
  wg_.Add(1);
  // Raised while the watches are put in place, so that one firing meanwhile
  // starts no run of its own: the run started below looks at once. A stop
  // context that has ended already takes no watch, and that run ends.
  p->kicks.store(1);
  p->offerWatched = p->offered.source()->Subscribe(&p->onOffer);
  const bool stopWatched = p->stopped.source() == nullptr || p->stopped.source()->Subscribe(&p->onStop);
  // A new block has offered nothing yet: with both watches in place and no
  // kick meanwhile, the first offer or the stop starts the first run, and a
  // run now would only look and end, a task hand-off for every block made.
  if (int one = 1; p->offerWatched && stopWatched && p->kicks.compare_exchange_strong(one, 0)) return;
  base::Go("block-actions", [p] { p->run(); });
}

}  // namespace internal::session
