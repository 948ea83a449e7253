#include "internal/server/registry/sessions.h"

#include <algorithm>
#include <semaphore>
#include <shared_mutex>

#include "base/sync/waitgroup.h"
#include "base/text/case.h"
#include "base/text/format.h"
#include "internal/antithesis/antithesis.h"
#include "internal/client/client.h"
#include "internal/haiku/haiku.h"
#include "internal/server/registry/routing.h"

namespace internal::server {
namespace {

namespace antithesis = ::internal::antithesis;
namespace action = ::sdk::block::action;
using base::Errorf;

const antithesis::Marker kCreateRefusedStopping =
    antithesis::Reachable("a session create is refused because the server is stopping");

constexpr int kDefaultLabelTries = 32;
constexpr int kCloseBound = 64;

// Runs fn when it goes out of scope unless dismissed.
class scopeGuard {
 public:
  explicit scopeGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~scopeGuard() {
    if (fn_) fn_();
  }
  void dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

// Forwards the focus recorder of the session method table to the registry,
// without keeping the registry alive.
class registryRecorder final : public ::internal::sessionapi::FocusRecorder {
 public:
  explicit registryRecorder(std::weak_ptr<Sessions> s) : s_(std::move(s)) {}
  std::vector<session::FocusPlace> RecentFocus(const action::Caller& caller, const SessionID& s) override {
    if (auto reg = s_.lock()) return reg->RecentFocus(caller, s);
    return {};
  }
  void RecordFocus(const action::Caller& caller, const SessionID& s, const session::FocusPlace& place) override {
    if (auto reg = s_.lock()) reg->RecordFocus(caller, s, place);
  }

 private:
  std::weak_ptr<Sessions> s_;
};

}  // namespace

std::string SessionNotFoundError::message() const {
  return (Before ? "before session " : "session ") + SessionID.String() + " not found";
}

std::string SessionAdmissionLimitedError::message() const {
  return fmt::format("server already has its maximum of {} sessions; destroy one before creating another", Limit);
}

Limits Limits::normalized() const {
  auto nn = [](int v) { return v < 0 ? 0 : v; };
  return Limits{nn(Sessions), nn(Blocks), nn(WindowsPerSession), nn(PanesPerWindow)};
}

SessionsOption WithLimits(Limits limits) {
  return [limits](Sessions& s) {
    s.limits_ = limits.normalized();
    s.blockLimiter_ = session::NewBlockLimiter(s.limits_.Blocks);
  };
}

SessionsOption WithWindowOps(std::shared_ptr<const SessionWindowOps> ops) {
  return [ops = std::move(ops)](Sessions& s) { s.windowOps_ = ops; };
}

SessionsOption WithUndoClock(base::Clock& clock) {
  return [&clock](Sessions& s) { s.undoCloseStacks_.setClock(&clock); };
}

std::optional<action::Caller> callerFromContext(const base::Context& ctx) {
  auto c = ::internal::client::FromContext(ctx);
  if (!c) return std::nullopt;
  return action::Caller{c->ID(), c->Principal().API()};
}

std::shared_ptr<Sessions> NewSessions(SessionSetupFunc setup, base::Logger log, EmitFunc emit,
                                      IdempotencyWrapper idempotent, std::vector<SessionsOption> options) {
  auto s = std::make_shared<Sessions>(Sessions::PassKey{}, std::move(setup), std::move(log), std::move(emit),
                                      std::move(idempotent));
  s->recorder_ = std::make_shared<registryRecorder>(s);
  for (auto& o : options) o(*s);
  if (!s->windowOps_) s->windowOps_ = NewSessionWindowOps();
  return s;
}

Sessions::Sessions(PassKey, SessionSetupFunc setup, base::Logger log, EmitFunc emit, IdempotencyWrapper idempotent)
    : setup_(std::move(setup)), log_(log.With({"resource", "sessions"})), emit_(std::move(emit)),
      idempotent_(std::move(idempotent)) {
  if (!emit_) emit_ = [](const apitypes::Event&) {};
}

// ---------------------------------------------------------------- queries

std::pair<SessionPtr, bool> Sessions::Lookup(const SessionID& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return {nullptr, false};
  return {it->second.Session, true};
}

int Sessions::Count() const {
  std::shared_lock lock(mu_);
  return int(sessions_.size());
}

int Sessions::activityLocked() const { return int(sessions_.size() + held_.size()) + creating_ + closing_; }

void Sessions::changedLocked() {
  activityChanged_.Close();
  activityChanged_ = base::Signal();
}

std::pair<int, base::SignalView> Sessions::Activity() const {
  std::shared_lock lock(mu_);
  return {activityLocked(), activityChanged_};
}

std::vector<SessionPtr> Sessions::All() const {
  std::shared_lock lock(mu_);
  std::vector<SessionPtr> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(sessions_.at(id).Session);
  return out;
}

std::vector<apitypes::ListedSession> Sessions::snapshot() const {
  std::vector<SessionPtr> all = All();
  std::vector<apitypes::ListedSession> out;
  out.reserve(all.size());
  for (const auto& s : all) out.push_back(apitypes::ListedSession{s->ID(), s->GetLabel()});
  return out;
}

// ---------------------------------------------------------------- options

std::vector<session::Option> Sessions::SessionOptions() {
  std::vector<session::Option> out;
  if (setup_) {
    for (auto& o : setup_()) out.push_back(std::move(o));
  }
  std::weak_ptr<Sessions> weak = weak_from_this();
  out.push_back(session::WithUndoCloseStacks([weak](const ClientID& c) -> std::shared_ptr<session::UndoCloseStack> {
    if (auto reg = weak.lock()) return reg->undoCloseStacks_.lookup(c);
    return nullptr;
  }));
  out.push_back(session::WithBlockLimiter(blockLimiter_));
  out.push_back(session::WithMaxPanesPerWindow(limits_.PanesPerWindow));
  out.push_back(session::WithMaxWindowsPerSession(limits_.WindowsPerSession));
  out.push_back([weak](session::Session& s) -> base::Error {
    SessionID id = s.ID();
    return session::WithBlockCheckpoint([weak, id](const std::shared_ptr<session::Block>& b) {
      auto reg = weak.lock();
      if (!reg) return;
      if (auto fn = reg->checkpoint_.Load()) (*fn)(id, b);
    })(s);
  });
  out.push_back(session::WithAPIHandler(::internal::sessionapi::FocusRecordingHandler(recorder_)));
  return out;
}

void Sessions::setCheckpoint(std::function<void(const SessionID&, const std::shared_ptr<session::Block>&)> fn) {
  (void)checkpoint_.Swap(fn ? std::make_shared<const checkpointFunc>(std::move(fn)) : nullptr);
}

// ---------------------------------------------------------------- admission

base::Error Sessions::reserveCreate() {
  std::unique_lock lock(mu_);
  if (!accepting_) {
    kCreateRefusedStopping.Hit([] { return antithesis::DetailMap{{"step", std::string("reserve")}}; });
    return base::MakeError<SessionAdmissionClosedError>();
  }
  if (limits_.Sessions > 0 && activityLocked() >= limits_.Sessions) {
    return base::MakeError<SessionAdmissionLimitedError>(limits_.Sessions);
  }
  creating_++;
  changedLocked();
  return {};
}

base::Error Sessions::publishCreate(sessionState st, const SessionID& id) {
  std::unique_lock lock(mu_);
  if (!accepting_) {
    kCreateRefusedStopping.Hit([] { return antithesis::DetailMap{{"step", std::string("publish")}}; });
    return base::MakeError<SessionAdmissionClosedError>();
  }
  creating_--;
  if (creating_ == 0) activityCond_.Broadcast(mu_);
  apitypes::Label label = st.Session->GetLabel();
  sessions_.emplace(id, std::move(st));
  order_.push_back(id);
  emitEvent(apitypes::SessionCreated{apitypes::ListedSession{id, label}});
  return {};
}

void Sessions::cancelCreate() {
  std::unique_lock lock(mu_);
  creating_--;
  changedLocked();
  if (creating_ == 0) activityCond_.Broadcast(mu_);
}

void Sessions::finishClose() {
  std::unique_lock lock(mu_);
  closing_--;
  changedLocked();
  if (closing_ == 0) activityCond_.Broadcast(mu_);
}

apitypes::Label Sessions::generateDefaultSessionLabel() {
  std::vector<SessionPtr> live = All();
  std::vector<std::string> taken;
  taken.reserve(live.size());
  for (const auto& s : live) taken.push_back(base::ToLowerSimple(s->GetLabel().String()));
  for (int i = 0; i < kDefaultLabelTries; i++) {
    std::string candidate = labelSource_ ? labelSource_() : ::internal::haiku::AdjNoun();
    if (std::find(taken.begin(), taken.end(), candidate) == taken.end()) return apitypes::Label(candidate);
  }
  return {};
}

std::function<void()> Sessions::listen(const SessionPtr& s) {
  SessionID id = s->ID();
  EmitFunc emit = emit_;
  return s->EventListenerFunc([emit, id](const apitypes::SessionEventPayload& ev) {
    emit(apitypes::SessionEvent{id, ev});
  });
}

// ---------------------------------------------------------------- create, destroy, move, adopt

base::Result<apitypes::CreateSessionOutput> Sessions::create(const base::Context& ctx,
                                                             const apitypes::CreateSessionInput& in) {
  for (size_t i = 0; i < in.InitialWindows.size(); i++) {
    base::Error err = windowOps_ ? windowOps_->ValidateNewWindow(in.InitialWindows[i])
                                 : base::New("this server cannot make windows");
    if (err) return base::Unexpected(Errorf("initial_windows[{}]: {}", i, err));
  }
  if (base::Error err = reserveCreate()) return base::Unexpected(err);
  scopeGuard cancel([this] { cancelCreate(); });

  apitypes::Label defaultLabel = generateDefaultSessionLabel();
  std::vector<session::Option> options;
  if (!defaultLabel.empty()) options.push_back(session::WithDefaultSessionLabel(defaultLabel));
  for (auto& o : SessionOptions()) options.push_back(std::move(o));
  if (!in.Label.empty()) options.push_back(session::WithSessionLabel(in.Label.String()));
  auto made = session::Session::New(std::move(options));
  if (!made) {
    log_.Error("session setup failed", base::Err(made.error()));
    base::Error err = Errorf("session setup: {}", made.error());
    // A label the caller sent that no session may carry is their input's
    // fault, not the server's.
    if (!in.Label.empty() && !apitypes::NormalizeLabel(in.Label.String())) err = netapi::NewInvalidRequestError(err);
    return base::Unexpected(err);
  }
  SessionPtr s = *made;

  base::Context windowCtx = ctx;
  if (auto caller = callerFromContext(ctx)) windowCtx = action::WithCaller(ctx, *caller);
  apitypes::CreateSessionOutput out;
  out.SessionID = s->ID();
  for (size_t i = 0; i < in.InitialWindows.size(); i++) {
    auto w = windowOps_->NewWindow(*s, windowCtx, in.InitialWindows[i]);
    if (!w) {
      s->Close();
      if (ctx.Err() && base::Is(w.error(), base::ErrCanceled)) {
        log_.Info("session create canceled while starting its initial windows", {"index", int64_t(i)},
                  base::Err(w.error()));
      } else {
        log_.Error("session initial window failed", {"index", int64_t(i)}, base::Err(w.error()));
      }
      return base::Unexpected(Errorf("initial_windows[{}]: {}", i, w.error()));
    }
    out.InitialWindows.push_back(std::move(*w));
  }

  sessionState st{s, listen(s)};
  if (base::Error err = publishCreate(std::move(st), s->ID())) {
    s->Close();
    return base::Unexpected(err);
  }
  cancel.dismiss();
  log_.Info("session created", {"session_id", s->ID().String()}, {"label", s->GetLabel().String()});
  return out;
}

std::pair<sessionState, bool> Sessions::remove(const SessionID& id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return {{}, false};
  sessionState st = std::move(it->second);
  sessions_.erase(it);
  order_.erase(std::find(order_.begin(), order_.end(), id));
  closing_++;
  return {std::move(st), true};
}

base::Error Sessions::destroy(const base::Context& ctx, const apitypes::DestroySessionInput& in) {
  if (in.Undoable) {
    if (auto c = ::internal::client::FromContext(ctx); c && hold(in.SessionID, c->ID())) return {};
  }
  auto [st, found] = remove(in.SessionID);
  if (!found) {
    log_.Warn("session destroy: not found", {"session_id", in.SessionID.String()});
    return base::MakeError<SessionNotFoundError>(in.SessionID);
  }
  std::string label = st.Session->GetLabel().String();
  st.Session->Close();
  emitEvent(apitypes::SessionDestroyed{in.SessionID});
  log_.Info("session destroyed", {"session_id", in.SessionID.String()}, {"label", label});
  finishClose();
  return {};
}

base::Error Sessions::Move(const SessionID& id, const SessionID& before) {
  std::unique_lock lock(mu_);
  auto at = std::find(order_.begin(), order_.end(), id);
  if (at == order_.end()) return base::MakeError<SessionNotFoundError>(id);
  if (before == id) {
    return netapi::NewInvalidRequestError(base::New("before_session_id must identify a different session"));
  }
  size_t from = size_t(at - order_.begin());
  size_t target = order_.size() - 1;
  if (!before.IsZero()) {
    auto b = std::find(order_.begin(), order_.end(), before);
    if (b == order_.end()) return base::MakeError<SessionNotFoundError>(before, true);
    target = size_t(b - order_.begin());
    if (from < target) target--;
  }
  if (target == from) return {};
  order_.erase(order_.begin() + from);
  order_.insert(order_.begin() + target, id);
  emitEvent(apitypes::SessionMoved{id, before});
  return {};
}

base::Error Sessions::Adopt(SessionPtr s) {
  if (!s) return base::New("session is nil");
  std::function<void()> unlisten = listen(s);
  std::unique_lock lock(mu_);
  if (!accepting_) {
    lock.unlock();
    unlisten();
    return base::MakeError<SessionAdmissionClosedError>();
  }
  if (sessions_.count(s->ID())) {
    lock.unlock();
    unlisten();
    return Errorf("a session with ID {} already exists", s->ID().String());
  }
  SessionID id = s->ID();
  sessions_.emplace(id, sessionState{std::move(s), std::move(unlisten)});
  order_.push_back(id);
  changedLocked();
  return {};
}

std::vector<sessionState> Sessions::reset() {
  std::unique_lock lock(mu_);
  std::vector<sessionState> out;
  out.reserve(sessions_.size());
  for (auto& [id, st] : sessions_) out.push_back(std::move(st));
  closing_ += int(out.size());
  sessions_.clear();
  order_.clear();
  return out;
}

void Sessions::Close() {
  {
    std::unique_lock lock(mu_);
    accepting_ = false;
    while (creating_ > 0) activityCond_.Wait(mu_);
  }
  freeHeld();
  std::vector<sessionState> live = reset();
  if (!live.empty()) log_.Debug("closing sessions", {"count", int64_t(live.size())});
  std::counting_semaphore<kCloseBound> places(kCloseBound);
  base::WaitGroup wg;
  for (auto& st : live) {
    places.acquire();
    wg.Go([this, st, &places] {
      SessionID id = st.Session->ID();
      st.Session->Close();
      emitEvent(apitypes::SessionDestroyed{id});
      finishClose();
      places.release();
    });
  }
  wg.Wait();
  std::unique_lock lock(mu_);
  while (closing_ > 0) activityCond_.Wait(mu_);
}

// ---------------------------------------------------------------- routed session methods

base::Result<netapi::Output> Sessions::serveSessionMethod(const base::Context& ctx, const std::string& method,
                                                         std::string args, const SessionID& id) {
  auto [s, ok] = Lookup(id);
  if (!ok) return base::Unexpected(base::MakeError<SessionNotFoundError>(id));
  action::RawAPIAction call;
  call.Caller = callerFromContext(ctx);
  call.Method = method;
  call.Args.text = std::move(args);
  return awaitAction(s->Action(BlockID{}, action::Action(std::move(call))));
}

}  // namespace internal::server
