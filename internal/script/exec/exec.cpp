/*
 * Carries a script from Start through Wait and Invoke to Close. Start builds the engine context
 * and wires its callbacks to the Run; Wait then reads events and dispatches them until the run
 * ends, the last session is gone or, with nothing to listen to, the timers are idle. A stop, a
 * failed timer and Close each record their reason under stopMu_ before they mark the end, so
 * whoever wakes up finds it. The loop and jov.wait share one event source: one of them reads at a
 * time, and what jov.wait reads for the handlers is queued in pending_.
 */
#include "internal/script/exec/exec.h"

#include <utility>

#include "base/json/json.h"
#include "base/sync/select.h"
#include "internal/script/command/library.h"
#include "internal/script/hostdecl/hostdecl.h"
#include "internal/script/settingdecl/settingdecl.h"
#include "internal/script/timer/timer.h"
#include "internal/script/ui/ui.h"
#include "internal/settingkeys/settingkeys.h"

namespace internal::script::exec {

namespace {

// The wire type after which readSource checks whether any followed session is left.
constexpr std::string_view kSessionDestroyed = "session_destroyed";

// The server of a run that was given none: every call says so instead of
// failing somewhere deeper.
class noServer final : public ::sdk::apiclient::Invoker {
 public:
  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view method, std::string_view) override {
    return base::Unexpected(base::Errorf("calling {}: the script has no server", method));
  }
};

// Lets a client's event stream serve as an EventSource. It owns the stream, which therefore lives
// as long as the source.
class streamSource final : public EventSource {
 public:
  explicit streamSource(std::unique_ptr<::sdk::apiclient::EventStream> s) : s_(std::move(s)) {}
  void AddSession(::sdk::apitypes::SessionID id) override { s_->AddSession(id); }
  bool AllSessions() override { return s_->AllSessions(); }
  base::Result<::sdk::apiclient::Event> Next(const base::Context& ctx) override { return s_->Next(ctx); }
  bool RemoveSession(::sdk::apitypes::SessionID id) override { return s_->RemoveSession(id); }
  std::vector<::sdk::apitypes::SessionID> Sessions() override { return s_->Sessions(); }

 private:
  std::unique_ptr<::sdk::apiclient::EventStream> s_;
};

// Gives text as a quoted and escaped JSON string, since WithGlobalJSON takes JSON: abc becomes
// "abc" with its quotes.
std::string jsonString(std::string_view text) {
  std::string out;
  base::json::AppendString(out, text);
  return out;
}

}  // namespace

std::shared_ptr<EventSource> StreamSource(std::unique_ptr<::sdk::apiclient::EventStream> stream) {
  return std::make_shared<streamSource>(std::move(stream));
}

// The servers come from script_ because the parameter has been moved from by then. This needs
// script_ to be declared before servers_ in the class.
Run::Run(PassKey, Script script) : script_(std::move(script)), servers_(script_.Servers) {}

// A destructor cannot report the error. After an explicit Close this call does nothing more.
Run::~Run() { (void)Close(); }

// ---------------------------------------------------------------- start

base::Result<std::unique_ptr<Run>> Script::Start(const base::Context& ctx) const {
  auto run = std::make_unique<Run>(Run::PassKey(), *this);
  // The callbacks below keep this raw pointer. The Run lives on the heap, so its address holds
  // when the unique_ptr is returned, but it must outlive the context that calls them.
  Run* r = run.get();
  // Nothing of the script runs on a timer before Wait or Invoke.
  r->timers_ = timer::NewLibrary([r](const base::Error& failure) { r->timerFailed(failure); });
  r->timers_->Hold();
  std::string args = Args.empty() ? "{}" : Args;
  std::shared_ptr<::sdk::apiclient::Invoker> server = Server;
  if (!server) server = std::make_shared<noServer>();
  // Unknown actions go to their own server if one is set, else to the run's server, or to
  // noServer, which names the method it could not call.
  std::shared_ptr<::sdk::apiclient::Invoker> actionServer = ActionServer ? ActionServer : server;

  std::vector<Option> opts;
  opts.push_back(WithSandbox(false));
  opts.push_back(WithLoadTimeout(std::chrono::nanoseconds(-1)));
  opts.push_back(WithDispatchTimeout(std::chrono::nanoseconds(-1)));
  opts.push_back(WithActionTimeout(std::chrono::nanoseconds(-1)));
  opts.push_back(WithAPI("session", RunSessionAPIDescriptor()));
  opts.push_back(WithInvoker(std::make_shared<sessionInvoker>(
      server, &r->servers_, [r](const base::Context& c) { return r->openEvents(c); }, [r] { r->updateHeard(); })));
  opts.push_back(WithStop([r](int code) { r->stop(code); }));
  opts.push_back(WithRun(::internal::script::Run{.SessionID = Session,
                                                 .BlockID = Block,
                                                 .ClientID = r->clientID(),
                                                 .Origin = r->engineOrigin()}));
  opts.push_back(WithInvokeFallback(
      [r, actionServer](const base::Context& c, std::string_view action, std::string_view json) {
        return invokeOnServer(c, *actionServer, r->script_.Client.get(),
                              {.origin = r->script_.Origin, .session = r->script_.Session, .block = r->script_.Block},
                              action, json);
      }));
  opts.push_back(WithLibrary(std::make_shared<timer::SleepLibrary>()));
  // jov.wait reads from the same source as the event loop; readSource keeps the two from taking
  // each other's events.
  opts.push_back(WithWait([r](const base::Context& c) { return r->nextUnseen(c); }));
  opts.push_back(WithLibrary(command::NewLibrary()));
  opts.push_back(WithLibrary(r->timers_));
  // readSource asks interest_ which events the handlers want when it reads on behalf of jov.wait.
  opts.push_back(WithInterest(&r->interest_));
  // A run checks declarations but keeps none: it is not the configuration.
  opts.push_back(WithLibrary(hostdecl::Library()));
  opts.push_back(WithLibrary(settingdecl::Library(&settingkeys::Registry())));
  opts.push_back(WithLibrary(ui::NewLibrary(nullptr)));
  opts.push_back(WithGlobalJSON("args", args));
  if (Client) {
    std::shared_ptr<exec::Client> client = Client;
    opts.push_back(WithClientPerformer([client](const base::Context& c, std::string_view action, std::string_view json) {
      ::sdk::apitypes::ClientAction a{.Action = std::string(action)};
      a.Args.text = std::string(json);
      return client->Perform(c, a);
    }));
  }
  if (Logger) opts.push_back(WithLogger(*Logger));
  if (Servers) opts.push_back(WithRunServers(Servers));
  // Zero IDs set no global, so a script sees these names only when the run has such a value.
  if (!Session.IsZero()) opts.push_back(WithGlobalJSON("session_id", jsonString(Session.String())));
  if (!Block.IsZero()) opts.push_back(WithGlobalJSON("block_id", jsonString(Block.String())));
  if (::sdk::apitypes::ClientID id = r->clientID(); !id.IsZero()) {
    opts.push_back(WithGlobalJSON("client_id", jsonString(id.String())));
  }
  // The chunk is loaded under its path when it has one, so engine errors carry the path and are
  // renamed to Name on the way out.
  opts.push_back(WithSource(Path.empty() ? Name : Path, Source));

  auto vm = NewContext(ctx, std::move(opts));
  if (!vm) {
    const auto* load = base::As<LoadError>(vm.error());
    // This run has no vm_, which is why the other methods check for it. Its servers are left for
    // Close.
    if (load && base::Is(vm.error(), ErrStopped)) {
      // The script stopped itself while loading: a run whose wait gives
      // the stop at once.
      r->diagnostics_ = rename(load->Layer.Diagnostics, Path, Name);
      return run;
    }
    (void)r->servers_.close();
    return base::Unexpected(loadError(ctx, vm.error(), Path, Name));
  }
  r->vm_ = std::move(*vm);
  return run;
}

::internal::script::Origin Run::engineOrigin() const {
  // Any other origin, the empty one included, counts as API.
  if (script_.Origin == "key") return ::internal::script::Origin::Key;
  if (script_.Origin == "palette") return ::internal::script::Origin::Palette;
  return ::internal::script::Origin::API;
}

::sdk::apitypes::ClientID Run::clientID() const { return script_.Client ? script_.Client->ID() : ::sdk::apitypes::ClientID{}; }

// ---------------------------------------------------------------- the end

void Run::stop(int code) {
  {
    std::lock_guard lock(stopMu_);
    // stop(0) keeps the plain ErrStopped, and stop(3) an ExitError with Code 3. It is stored
    // before markEnded so that a woken wait finds it.
    stopErr_ = code == 0 ? base::Error(ErrStopped) : base::MakeError<ExitError>(code);
  }
  markEnded();
}

void Run::timerFailed(const base::Error& failure) {
  base::Error err = report(failure);
  // OnHandlerError may return no error; the failure is then dealt with and the run goes on.
  if (!err) return;
  {
    std::lock_guard lock(stopMu_);
    // The first timer failure wins; later ones are reported but do not replace it.
    if (!timerErr_) timerErr_ = err;
  }
  markEnded();
}

base::Error Run::endResult() {
  std::lock_guard lock(stopMu_);
  // The order matters: a timer failure outranks a stop, and a stop outranks a close. A plain stop
  // becomes success, while a code such as 3 stays an error.
  if (timerErr_) return timerErr_;
  if (stopErr_) return stopErr_ == base::Error(ErrStopped) ? base::Error() : stopErr_;
  // Closed under a wait: that is no success.
  if (closed_) return ErrScriptClosed;
  return {};
}

// Unlike endResult, this gives a plain stop as an error too, so Invoke can tell its caller that
// the action did not finish.
base::Error Run::stopError() {
  std::lock_guard lock(stopMu_);
  return stopErr_;
}

// Picks the true reason for a broken wait. The end of the run cancels the loop's context, so the
// failure in hand may be no more than that cancellation.
base::Error Run::waitError(const base::Context& ctx, const base::Error& failure) {
  if (ctx.IsDone()) return ctx.Err();
  if (hasEnded()) return endResult();
  return failure;
}

void Run::startTimers() { timers_->Release(); }

// ---------------------------------------------------------------- wait

base::Error Run::Wait(const base::Context& ctx) {
  startTimers();
  // A script that stopped while loading returns here, before anything needs vm_.
  if (stopError() || hasEnded()) return endResult();
  if (vm_ && !vm_->HandlerEvents().empty()) {
    auto source = openEvents(ctx);
    if (!source) return source.error();
    // A null source without an error means that the run has no events; it then waits for its
    // timers like a run without handlers.
    if (*source) {
      auto [loop, cancel] = base::WithCancel(ctx);
      // The end of the run, whatever the loop is blocked on, ends the loop.
      base::AfterFuncHandle watcher = base::AfterFunc(ended_, [cancel] { cancel(); });
      // Cleans up on every way out of the loop. It is declared last, so it is destroyed before the
      // cancel function and the watcher it refers to.
      struct release {
        base::CancelFunc& cancel;
        base::AfterFuncHandle& watcher;
        ~release() {
          cancel();
          watcher.Stop();
        }
      } onReturn{cancel, watcher};
      for (;;) {
        auto next = nextEvent(loop);
        // This passes the caller's ctx, not loop, since loop is also cancelled when the run ends
        // by itself.
        if (!next) return waitError(ctx, next.error());
        if (next->valid && vm_->Interested(next->ev)) {
          if (base::Error err = dispatch(loop, next->ev)) return waitError(ctx, err);
        }
        if (hasEnded()) return endResult();
        // Checked after the dispatch, so handlers still get the last session's event, and a
        // handler that attached another session keeps the run alive.
        if (next->lastSessionGone && (*source)->Sessions().empty()) return {};
      }
    }
  }
  // Nothing to listen to: the run lasts as long as its timers.
  int got = base::WaitAny({timers_->Idle(), ended_, ctx});
  if (got < 2 || hasEnded()) return endResult();
  return ctx.Err();
}

base::Error Run::Listen(const base::Context& ctx) {
  auto source = openEvents(ctx);
  return source ? base::Error() : source.error();
}

// ---------------------------------------------------------------- events

base::Result<EventSource*> Run::openEvents(const base::Context& ctx) {
  // Held while opening, so a second caller waits and gets the same source or the same error
  // instead of opening another.
  std::lock_guard lock(eventsMu_);
  if (eventsOpened_ || !script_.OpenEvents) {
    if (eventsErr_) return base::Unexpected(eventsErr_);
    return events_.get();
  }
  auto opened = script_.OpenEvents(ctx);
  if (!opened) {
    // Given up by its caller, not failed: a later call tries again.
    if (ctx.IsDone()) return base::Unexpected(opened.error());
    eventsErr_ = opened.error();
    eventsOpened_ = true;
    return base::Unexpected(eventsErr_);
  }
  events_ = std::move(*opened);
  eventsOpened_ = true;
  // Only a run that follows a session can lose its last one; readSource relies on this.
  heard_ = events_ && !events_->Sessions().empty();
  return events_.get();
}

// Called back by the session invoker. After a detach that leaves nothing followed, heard_ is
// false, so a later destroyed event does not count as losing the last session.
void Run::updateHeard() {
  std::lock_guard lock(eventsMu_);
  heard_ = events_ && !events_->Sessions().empty();
}

base::Result<Run::sourceEvent> Run::readSource(const base::Context& ctx, bool forLoop) {
  // Sending takes the reading slot and leave frees it on every return. Unlike a mutex, waiting for
  // it ends when ctx does.
  if (base::Error err = reading_.Send(ctx, true)) return base::Unexpected(ctx.IsDone() ? ctx.Err() : err);
  struct leave {
    const base::Chan<bool>& slot;
    ~leave() { (void)slot.TryRecv(); }
  } onReturn{reading_};
  if (forLoop) {
    // jov.wait may have read while the loop waited for the slot: what it
    // queued comes before anything read now.
    if (auto queued = takePending()) return std::move(*queued);
  }
  EventSource* source;
  {
    std::lock_guard lock(eventsMu_);
    // Only the pointer is taken under the lock. Next can block for long, and attach or detach must
    // reach eventsMu_ meanwhile; events_ is not replaced once it is opened.
    source = events_.get();
  }
  auto got = source->Next(ctx);
  if (!got) {
    if (!ctx.IsDone()) {
      std::lock_guard lock(pendingMu_);
      // Kept for dispatch: a source that fails inside a handler's jov.wait must end the run as a
      // source failure, not as the handler's.
      sourceErr_ = got.error();
    }
    return base::Unexpected(got.error());
  }
  sourceEvent out;
  // With two sessions followed, the end of the first leaves heard_ true and reports nothing; the
  // end of the second sets lastSessionGone once and clears heard_.
  if (got->Type == kSessionDestroyed && !source->AllSessions()) {
    std::lock_guard lock(eventsMu_);
    bool none = source->Sessions().empty();
    out.lastSessionGone = heard_ && none;
    heard_ = !none;
  }
  // An event that cannot be decoded stays invalid but is still returned, because it may carry
  // lastSessionGone.
  auto ev = FromWireEvent(got->Raw.text);
  if (ev) {
    out.ev = std::move(*ev);
    out.valid = true;
  }
  if (!forLoop) {
    // Read for jov.wait: what the handlers want, and the loss of the last
    // session, are theirs later, queued before the slot is free again so
    // the loop cannot read past them.
    bool wanted = out.valid && interest_.Matches(out.ev);
    if (wanted || out.lastSessionGone) {
      std::lock_guard lock(pendingMu_);
      // The event is copied, since jov.wait gets it too. One that no handler wants is queued as
      // invalid, only for the lost session.
      pending_.push_back(sourceEvent{.ev = out.ev, .valid = wanted, .lastSessionGone = out.lastSessionGone});
    }
  }
  return out;
}

std::optional<Run::sourceEvent> Run::takePending() {
  std::lock_guard lock(pendingMu_);
  if (pending_.empty()) return std::nullopt;
  sourceEvent ev = std::move(pending_.front());
  pending_.pop_front();
  return ev;
}

base::Result<Run::sourceEvent> Run::nextEvent(const base::Context& ctx) {
  // Queued events are older than anything still in the source, so they go first, and without
  // waiting for the slot.
  if (auto queued = takePending()) return std::move(*queued);
  return readSource(ctx, true);
}

base::Result<::internal::script::Event> Run::nextUnseen(const base::Context& ctx) {
  auto source = openEvents(ctx);
  if (!source) return base::Unexpected(source.error());
  if (!*source) return base::Unexpected(base::New("no events are available to this script"));
  for (;;) {
    // This does not look at pending_: what is queued there was already returned by an earlier
    // jov.wait and now belongs to the handlers.
    auto got = readSource(ctx, false);
    if (!got) return base::Unexpected(got.error());
    if (got->valid) return std::move(got->ev);
  }
}

// ---------------------------------------------------------------- dispatch

base::Error Run::dispatch(const base::Context& ctx, const ::internal::script::Event& ev) {
  DispatchResult r = vm_->Dispatch(ctx, ev);
  // Waits for the handlers to finish, so the loop handles one event at a time.
  auto done = r.Done.Recv(ctx);
  if (!done) return ctx.IsDone() ? ctx.Err() : done.error();
  base::Error err = *done;
  if (!err) return {};
  // If the run itself has ended, ctx is done as well, but the failures are still looked at: a
  // handler may have failed beside the one that stopped the script.
  if (ctx.IsDone() && !hasEnded()) return ctx.Err();
  {
    std::lock_guard lock(pendingMu_);
    // When the source broke during a handler's wait, that error is returned in place of the
    // handler failures it led to.
    if (sourceErr_) return sourceErr_;
  }
  // Several causes: one failure for each failed handler.
  std::vector<base::Error> failures;
  if (err.causes().size() > 1) {
    failures.assign(err.causes().begin(), err.causes().end());
  } else {
    // A single cause is taken as part of the failure's own chain, so the error is kept whole with
    // its outer text.
    failures.push_back(err);
  }
  for (const base::Error& each : failures) {
    // A stop is no failure; Wait sees it through hasEnded after the dispatch.
    if (base::Is(each, ErrStopped)) continue;
    if (base::Error reported = report(each)) return reported;
  }
  return {};
}

base::Error Run::report(const base::Error& failure) {
  // Timers and the event loop can both fail, so the lock lets OnHandlerError run for one failure
  // at a time.
  std::lock_guard lock(reportMu_);
  base::Error e = handlerFailure(failure, script_.Path, script_.Name);
  if (script_.OnHandlerError) return script_.OnHandlerError(e);
  return e;
}

// ---------------------------------------------------------------- the rest

base::Result<std::string> Run::Invoke(const base::Context& ctx, std::string_view action, std::string_view args) {
  startTimers();
  // Comes before the check of vm_, so a script that stopped while loading answers with its stop
  // and not with ErrScriptClosed.
  if (base::Error err = stopError()) return base::Unexpected(err);
  if (!vm_) return base::Unexpected(ErrScriptClosed);
  // Checked up front, so that a misspelt name gets an error that holds the names the script does
  // define.
  if (!vm_->HasAction(action)) {
    std::vector<std::string> defined;
    for (const auto& a : vm_->Actions()) defined.push_back(a.Name);
    return base::Unexpected(base::MakeError<UnknownActionError>(std::string(action), std::move(defined)));
  }
  InvokeRequest req{.Name = std::string(action),
                    .Args = std::string(args),
                    .Origin = engineOrigin(),
                    .ClientID = clientID(),
                    .SessionID = script_.Session,
                    .BlockID = script_.Block};
  auto out = vm_->Invoke(ctx, req);
  if (out) return std::move(out->Result);
  if (ctx.IsDone() && base::Is(out.error(), ctx.Err())) return base::Unexpected(out.error());
  if (base::Is(out.error(), ErrStopped)) {
    // Gives the recorded stop itself, so the caller can read the code from an ExitError.
    if (base::Error err = stopError()) return base::Unexpected(err);
  }
  auto e = std::make_shared<ScriptError>();
  // Unlike handlerFailure, this keeps the whole text and only renames it; Location stays empty.
  e->Message = renameText(out.error().message(), script_.Path, script_.Name);
  e->Err[0] = out.error();
  return base::Unexpected(base::Error(std::shared_ptr<const base::ErrorNode>(std::move(e))));
}

std::vector<std::string> Run::HandlerEvents() const { return vm_ ? vm_->HandlerEvents() : std::vector<std::string>{}; }

int Run::Timers() const { return timers_ ? timers_->Len() : 0; }

std::string Run::Result() const { return vm_ ? vm_->Result() : std::string(); }

std::vector<::sdk::apitypes::ConfigDiagnostic> Run::Diagnostics() const {
  if (vm_) return rename(vm_->Keymap().Diagnostics, script_.Path, script_.Name);
  // Already renamed in Start, as the engine context that held them is gone.
  return diagnostics_;
}

std::vector<::sdk::apitypes::Action> Run::Actions() const {
  return vm_ ? vm_->Actions() : std::vector<::sdk::apitypes::Action>{};
}

base::Error Run::Close() {
  // Runs once, whoever comes first; later calls wait for it if need be and return the same
  // closeErr_.
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(stopMu_);
      // Set before markEnded, so a wait that wakes up returns ErrScriptClosed when there was no
      // stop or timer failure.
      closed_ = true;
    }
    // A wait still under way returns instead of reading on.
    markEnded();
    base::Error scriptErr = vm_ ? vm_->Close() : base::Error();
    if (timers_) timers_->Stop();
    // The servers close after the script and its timers, which can call them. Join keeps both
    // errors when both closes fail.
    closeErr_ = base::Join(scriptErr, servers_.close());
  });
  return closeErr_;
}

}  // namespace internal::script::exec
