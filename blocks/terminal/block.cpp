/*
 * Runs one terminal block, tying a local terminal, shared among clients by the mux, to the
 * session's calls. Effects of the program's output arrive on the reader thread and become queued
 * actions, some of them throttled. Input and session events come in through Event, while Data
 * serves the terminal stream and file transfers. Blocks are built by New, because start needs a
 * shared owner before it can hand weak references to callbacks. Exit news waits for the first
 * emitter. Close raises closed_ before tearing down the rest, and Event and the effect callbacks
 * test it.
 */
#include "blocks/terminal/block.h"

#include "base/fs/files.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/procinfo/procinfo.h"
#include "sdk/block/data/data.h"

namespace blocks::terminal {

namespace action = ::sdk::block::action;
namespace actionqueue = ::sdk::block::actionqueue;
namespace event = ::sdk::block::event;
namespace data = ::sdk::block::data;

namespace {

// The moment the package started: input times are kept as nanoseconds
// after it, plus one, so 0 can mean never.
const std::chrono::steady_clock::time_point& TimeBase() {
  static const auto base = std::chrono::steady_clock::now();
  return base;
}
// Takes the time base during static initialization; otherwise the first input would set it.
[[maybe_unused]] const bool kTimeBaseMade = (TimeBase(), true);

// The terminal stream's writer: the mux client writes from its own task,
// which may outlive the Data call, so the stream is let go of on return.
class StreamWriter final : public base::Writer {
 public:
  explicit StreamWriter(data::Stream& s) : stream_(&s) {}
  base::IOResult Write(std::string_view d) override {
    // Held across the stream write, so Detach waits for a write under way and none touches the
    // stream afterwards. Later writes get ErrBlockClosed.
    std::lock_guard lock(mu_);
    if (!stream_) return {0, data::ErrBlockClosed};
    auto n = stream_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
    if (!n) return {0, n.error()};
    return {*n, {}};
  }
  void Detach() {
    std::lock_guard lock(mu_);
    stream_ = nullptr;
  }

 private:
  std::mutex mu_;
  data::Stream* stream_;
};

}  // namespace

// Decides whether a finished child closes the block. A run longer than the threshold closes it
// whatever the exit code; a shorter one needs a reliable 0. With a threshold of 2 s, code 1 after
// 5 s closes, code 1 after exactly 2 s stays open, and code 0 after 1 s closes unless exit codes
// are unreliable. A stopping session never closes the block this way.
bool ClosesOnExit(const ResolvedExitPolicy& policy, const term::ChildExited& exit, bool stopping,
                  bool exitCodeUnreliable) {
  if (!policy.onCompletion || stopping) return false;
  return exit.Runtime > policy.quickExitThreshold || (exit.ExitCode == 0 && !exitCodeUnreliable);
}

// logger_ is built from s_ and not from the parameter, which has been moved from by then. This
// needs s_ declared ahead of logger_, as members are initialized in declaration order.
Block::Block(BlockSettings settings)
    : s_(std::move(settings)), logger_(std::make_shared<const base::Logger>(s_.logger)) {}

std::shared_ptr<Block> Block::New(std::unique_ptr<term::Terminal> local, BlockSettings settings) {
  std::shared_ptr<Block> b(new Block(std::move(settings)));
  b->start(std::move(local));
  return b;
}

Block::~Block() {
  // The session closes a block before letting go of it. Should the last
  // reference go on the reader thread, closing the terminal there would
  // wait for that very thread, so the terminal is closed on a task.
  pendingClipboard_.Close();  // ends the clipboard worker of a block never closed
  // Close has already shut the terminal of a closed block. Here the task takes ownership, so the
  // terminal outlives this object until its own close is done.
  if (!closed_.IsClosed() && term_) {
    base::Go("terminal close", [t = std::move(term_)] { t->Close(); });
  }
}

void Block::start(std::unique_ptr<term::Terminal> local) {
  base::Clock* clock = s_.clock ? s_.clock : &base::SystemClock();
  throttle_ = std::make_unique<actionqueue::Throttle>(actions_, std::chrono::milliseconds(100), *clock);
  startForeground();
  installEffects(*local);

  std::weak_ptr<Block> weak = weak_from_this();
  // Zero or a negative timeout means the 60 s default, not that suspending is off.
  auto idle = s_.idleSuspendTimeout > std::chrono::nanoseconds(0) ? s_.idleSuspendTimeout : std::chrono::seconds(60);
  // Moving the unique_ptr into the mux changes the owner and not the object's address, so this
  // pointer and local_ go on naming the same terminal.
  term::Terminal* lt = local.get();
  local_ = lt;
  // Read before local is moved from; afterwards the unique_ptr is null.
  applied_.size = local->Size();
  applied_.theme = local->DefaultColors();
  applied_.hasTheme = true;
  term_ = mux::Terminal::New(
      std::move(local),
      {mux::WithIdleSuspend(idle, s_.snapshotDir), mux::WithStalledClientTimeout(s_.stalledClientTimeout),
       mux::WithMaxClientBacklogBytes(s_.maxClientBacklogBytes),
       mux::WithScrollbackCompression(std::chrono::milliseconds(250)), mux::WithReaderParking(std::chrono::seconds(2)),
       mux::WithLogger(*logger()),
       mux::WithExitCallback([weak](const term::ChildExited& e) {
         // The callbacks hold weak references. With a strong one the block would own the mux, the
         // mux the callback and the callback the block, and none would be freed.
         if (auto self = weak.lock()) self->childExited(e);
       }),
       mux::WithOutputBurstCallback([weak](mux::Terminal&) {
         if (auto self = weak.lock(); self && !self->closed_.IsClosed()) self->scheduleForegroundCheck();
       })});
  startProgramResume(*lt);
  startPortWatch();
  // Comes last, so that the effects, the mux and the watches are in place before the terminal
  // starts.
  lt->Start();
}

void Block::installEffects(term::Terminal& local) {
  std::weak_ptr<Block> weak = weak_from_this();
  // Every effect runs on the reader thread; a block that is gone or closed
  // hears nothing more.
  auto guard = [weak]() -> std::shared_ptr<Block> {
    // The shared_ptr handed back keeps the block alive for the length of the call it guards.
    auto self = weak.lock();
    if (!self || self->closed_.IsClosed()) return nullptr;
    return self;
  };
  term::Terminal* lt = &local;
  local.SetTitleChangedCallback([guard](const std::string& t) {
    if (auto s = guard()) s->onTitle(t);
  });
  local.SetBellCallback([guard] {
    if (auto s = guard()) s->onBell();
  });
  local.SetClipboardCallback([guard](const std::string& t) {
    if (auto s = guard()) s->onClipboard(t);
  });
  local.SetPwdChangedCallback([guard](const std::string& p) {
    if (auto s = guard()) s->onPwd(p);
  });
  local.SetDesktopNotificationCallback([guard](const term::DesktopNotification& n) {
    if (auto s = guard()) s->onNotification(n);
  });
  local.SetProgressReportCallback([guard](const term::ProgressReport& r) {
    if (auto s = guard()) s->onProgress(r);
  });
  local.SetProgramStatusCallback([guard](const term::ProgramStatus& st) {
    if (auto s = guard()) s->onProgramStatus(st);
  });
  local.SetSemanticPromptCallback([guard](const term::PromptMark& m) {
    if (auto s = guard()) s->onPrompt(m);
  });
  local.SetResetCallback([guard] {
    if (auto s = guard()) s->onReset();
  });
  (void)lt;
}

// Title, bell, pwd and progress events from the reader thread go through here, since a program can
// repeat them as fast as it writes.
template <class T>
void Block::emitThrottled(std::string name, T payload) {
  throttle_->Emit(actionqueue::Static(action::EventAction<T>{std::move(name), std::move(payload)}));
}

// Skips the throttle. Notifications, exit news and the title and pwd replayed to a new emitter go
// this way.
template <class T>
void Block::emitDirect(std::string name, T payload) {
  actions_.Emit(actionqueue::Static(action::EventAction<T>{std::move(name), std::move(payload)}));
}

// ---- Effects ----

std::optional<ProcessRef> Block::currentOwner(term::Terminal& local) {
  std::lock_guard lock(ownersMu_);
  ownerStamps& o = owners_;
  const uint64_t reads = local.ReadCount();
  // Several effects parsed from one read share one lookup, as the read count has not moved between
  // them. The time check further limits lookups when reads follow each other quickly.
  if (!o.everLookedUp || reads != o.ptyRead) {
    o.ptyRead = reads;
    auto now = std::chrono::steady_clock::now();
    if (!o.everLookedUp || now - o.lookedUp >= std::chrono::microseconds(100)) {
      o.everLookedUp = true;
      o.lookedUp = now;
      o.owner = foregroundRef();
    }
  }
  return o.owner;
}

std::optional<ProcessRef> Block::foregroundRef() {
  if (!term_ || term_->ChildPID() == 0) return std::nullopt;
  auto cmd = FindCommand(ForegroundOf(*term_));
  if (!cmd) return std::nullopt;
  if (!cmd->name.empty()) return ProcessRef{int64_t(cmd->pid), cmd->name};
  return processRef(int(cmd->pid));
}

std::optional<ProcessRef> Block::processRef(int pid) {
  auto st = ::internal::procinfo::Stat(pid);
  if (!st) return std::nullopt;
  // Starts from the stat name and replaces it with the executable's file name when that can be
  // read.
  ProcessRef ref{pid, st->Name};
  if (auto exe = ::internal::procinfo::Exe(pid)) ref.Name = base::Base(*exe);
  return ref;
}

void Block::onTitle(const std::string& title) {
  // Found before the lock below, because currentOwner takes ownersMu_ itself.
  std::optional<ProcessRef> owner = local_ ? currentOwner(*local_) : std::nullopt;
  {
    std::lock_guard lock(ownersMu_);
    // Value and owner are kept as a pair, so emitCurrentState can tell whether the owner belongs
    // to the title now shown.
    owners_.title = {title, owner};
  }
  emitThrottled("title_changed", TitleChanged{title, owner});
}

void Block::onBell() { emitThrottled("bell", Bell{}); }

void Block::onClipboard(const std::string& text) { writeChildClipboard(text); }

void Block::onPwd(const std::string& pwd) {
  std::optional<ProcessRef> owner = local_ ? currentOwner(*local_) : std::nullopt;
  {
    std::lock_guard lock(ownersMu_);
    owners_.pwd = {pwd, owner};
  }
  emitThrottled("pwd_changed", PwdChanged{pwd, owner});
  actions_.Emit(actionqueue::Static(action::CheckpointAction{}), actionqueue::Latest());
}

void Block::onNotification(const term::DesktopNotification& n) {
  emitDirect("desktop_notification", DesktopNotification{n.Title, n.Body});
}

void Block::onProgress(const term::ProgressReport& r) {
  // A remove with nothing showing is dropped: one report followed by two removes emits two events.
  if (r.State == "remove" && !hasProgress_) return;
  hasProgress_ = r.State != "remove";
  emitThrottled("progress_report", ProgressReport{r.State, r.Progress});
}

void Block::onPrompt(const term::PromptMark& m) {
  if (m.kind == 1 && m.prompt_kind == 0) primaryPromptStarted();
}

void Block::onReset() { resetApplied(); }

// ---- Exit ----

void Block::childExited(const term::ChildExited& exit) {
  // Stored before anything is announced, because publishExit may run later on another task and
  // reads the exit from here. The runtime is kept apart and put back together with it there.
  lastExit_.Swap(std::make_shared<const ChildExited>(ChildExited{exit.ExitCode, exit.Error}));
  lastExitRuntime_.store(exit.Runtime.count());
  removedAtExit_ = removeInProgressStatus();
  if (s_.resumeJob) s_.resumeJob->shellExited();
  if (resume_) resume_->Stop();
  endPortWatch();
  if (emitterReady_.IsClosed()) {
    publishExit();
    return;
  }
  // Waits for an emitter without holding the block: the weak reference lets a block dropped
  // meanwhile go, and closed ends the wait.
  base::Go("terminal exit", [weak = weak_from_this(), ready = base::SignalView(emitterReady_),
                             closed = base::SignalView(closed_)] {
    // WaitAny gives the index of a signal that fired: 0 is the emitter, 1 the close. closed is
    // tested again because both may have fired.
    int which = base::WaitAny({ready, closed});
    if (which != 0 || closed.IsClosed()) return;
    if (auto self = weak.lock()) self->publishExit();
  });
}

void Block::publishExit() {
  // The exchange lets one caller through, so the exit is announced at most once.
  if (exitPublished_.exchange(true)) return;
  auto last = lastExit_.Load();
  if (!last) return;
  if (!removedAtExit_.empty()) {
    emitDirect("program_status_removed", ProgramStatusRemoved{removedAtExit_, "child_exited"});
  }
  emitDirect("child_exited", *last);
  term::ChildExited exit{last->ExitCode, last->Error, std::chrono::nanoseconds(lastExitRuntime_.load())};
  // The close action is queued after the exit event, so the reason goes out ahead of the close.
  if (ClosesOnExit(s_.exitPolicy, exit, s_.stopping.IsClosed(), s_.exitCodeUnreliable)) {
    actions_.Emit(actionqueue::Static(action::CloseAction{}));
  }
}

// ---- The session's calls ----

void Block::SetEmitter(base::Chan<action::Action> ch) {
  // The emitter goes in before emitterReady_ closes, since that wakes a waiting exit task whose
  // actions would be dropped without one.
  actions_.SetEmitter(std::move(ch));
  emitterReady_.Close();
  // The saved entry the restore used is now tried; saving at once records
  // what the restored terminal runs. Actions queued before there is an
  // emitter are dropped, so this waits for the first one.
  if (s_.resumed && !resumedSaveAsked_.exchange(true)) {
    actions_.Emit(actionqueue::Static(action::CheckpointAction{}), actionqueue::Latest());
  }
  requestProcessChanged();
  emitCurrentState();
  emitProgramResumeState();
  requestProgramResumeDetect();
}

void Block::emitCurrentState() {
  if (!term_) return;
  std::string title, pwd;
  base::Error err = term_->Peek([&](const std::string& t, const std::string& p) {
    title = t;
    pwd = p;
  });
  if (!err) {
    ownerStamps o;
    {
      std::lock_guard lock(ownersMu_);
      o = owners_;
    }
    if (!title.empty()) {
      // The owner goes along if the title it was recorded with is the one on screen. With "vim"
      // recorded and "sh" showing, the owner is left empty.
      emitDirect("title_changed",
                 TitleChanged{title, o.title.value == title ? o.title.owner : std::optional<ProcessRef>()});
    }
    if (!pwd.empty()) {
      emitDirect("pwd_changed", PwdChanged{pwd, o.pwd.value == pwd ? o.pwd.owner : std::optional<ProcessRef>()});
    }
  }
  emitProgramStatusRecords();
  requestPortsChanged();
}

void Block::setLastInput() {
  auto since = std::chrono::steady_clock::now() - TimeBase();
  // The added 1 keeps an input at the very base apart from never: 5 ns is stored as 6, and
  // LastInput takes the 1 off again.
  lastInput_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() + 1);
}

std::optional<base::Clock::MonoTime> Block::LastInput() const {
  int64_t v = lastInput_.load();
  if (v == 0) return std::nullopt;
  return TimeBase() + std::chrono::nanoseconds(v - 1);
}

std::optional<action::Action> Block::Event(const event::Event& ev) {
  if (closed_.IsClosed()) return std::nullopt;
  if (const auto* k = std::get_if<::sdk::block::input::KeyEvent>(&ev)) {
    setLastInput();
    handleKey(*k);
    return std::nullopt;
  }
  if (const auto* p = std::get_if<::sdk::block::input::PasteEvent>(&ev)) {
    setLastInput();
    handlePaste(p->Text);
    return std::nullopt;
  }
  if (const auto* m = std::get_if<::sdk::block::input::MouseEvent>(&ev)) {
    setLastInput();
    return handleMouse(*m);
  }
  if (const auto* w = std::get_if<::sdk::block::input::WheelEvent>(&ev)) {
    setLastInput();
    return handleWheel(*w);
  }
  // Handled without setLastInput, so a focus change does not count as input.
  if (const auto* f = std::get_if<event::FocusEvent>(&ev)) {
    handleFocus(f->Action);
    return std::nullopt;
  }
  if (const auto* a = std::get_if<event::SessionAttached>(&ev)) {
    {
      std::lock_guard lock(eventMu_);
      if (a->BlockID != blockID_) {
        blockID_ = a->BlockID;
        // From the settings' logger, so that a block attached again carries one ID.
        logger_.Swap(std::make_shared<const base::Logger>(s_.logger.With({"block_id", blockID_.String()})));
      }
    }
    if (s_.agentSockets.present()) {
      // A failure here is logged and goes no further; the terminal runs on without the agent
      // socket.
      if (base::Error err = s_.agentSockets.AttachTerminal(a->BlockID, a->SessionID)) {
        logger()->Warn("terminal has no SSH agent socket", base::Err(err));
      }
    }
    return std::nullopt;
  }
  if (const auto* o = std::get_if<event::OwnerChanged>(&ev)) {
    handleOwnerChanged(*o);
    return std::nullopt;
  }
  if (const auto* d = std::get_if<event::ClientDisconnected>(&ev)) {
    {
      std::lock_guard lock(eventMu_);
      proposals_.erase(d->ClientID);
    }
    abortClientTransfers(d->ClientID);
    return std::nullopt;
  }
  return std::nullopt;
}

sdk::block::api::API Block::API() { return MethodTable().Bind(this); }

base::Error Block::Data(const base::Context& ctx, const data::Ref& ref, data::Stream& stream) {
  const std::string& r = ref.String();
  // Transfer refs are picked out first, so the subprotocol check below applies to the rest. A
  // wrong subprotocol is reported before an unknown ref.
  if (r.size() > 6 && r.starts_with("upload:")) return receiveUpload(ctx, r, stream);
  if (r.size() > 8 && r.starts_with("download:")) return sendDownload(ctx, r, stream);
  std::string sub = data::Subprotocol(ctx);
  if (sub != "jov.data.terminal.v1") return base::Errorf("{}: {}", data::ErrSubprotocolNotSupported, base::Quote(sub));
  if (r != "terminal") return base::Errorf("{}: {}", data::ErrRefNotFound, base::Quote(r));
  return dataTerminal(ctx, stream);
}

base::Error Block::dataTerminal(const base::Context& ctx, data::Stream& stream) {
  if (ctx.IsDone()) return ctx.Err();
  if (base::Error err = stream.CloseRead()) return err;
  const uint64_t nonce = data::ChannelNonce(ctx);
  auto writer = std::make_shared<StreamWriter>(stream);
  base::Result<std::shared_ptr<mux::Client>> client = base::Unexpected(mux::ErrClosed);
  {
    // Covers both reading owner_ and registering, so an owner change made under eventMu_ cannot
    // fall between the two.
    std::lock_guard lock(eventMu_);
    client = term_->RegisterClient(writer, nonce, owner_);
  }
  if (!client) return client.error();
  requestProcessChanged();
  int which = base::WaitAny({ctx.Done(), (*client)->Done()});
  base::Error out;
  if (which == 0) {
    (void)(*client)->Close();
    out = ctx.Err();
  } else {
    // Read before Close, so that what is returned is why the client ended and not an effect of
    // closing it here.
    base::Error err = (*client)->Err();
    (void)(*client)->Close();
    out = base::Is(err, mux::ErrClosed) ? base::Errorf("{}: {}", data::ErrBlockClosed, err.message()) : err;
  }
  // The stream belongs to the caller and may be gone after the return, while the mux can still
  // hold the writer.
  writer->Detach();
  return out;
}

base::Error Block::Close() {
  // A concurrent call waits for the first to finish and a later one finds the work done, so a
  // return means the teardown is over.
  std::call_once(closeOnce_, [this] {
    closed_.Close();
    stopForegroundTimer();
    stopProgramResume();
    closePortView();
    {
      std::unique_lock lock(clipboardWorker_->mu);
      clipboardWorker_->closed = true;
      clipboardWorker_->idle.wait(lock, [&] { return !clipboardWorker_->running; });
    }
    // Made here if never used, so that later calls find them closed.
    (void)clipboardSpool().Close();
    (void)resultSpool().Close();
    sdk::apitypes::BlockID id;
    {
      // The ID is copied out so that the calls below run without eventMu_.
      std::lock_guard lock(eventMu_);
      id = blockID_;
      closeSelectionGestureLocked();
    }
    closeTransfers(id);
    if (s_.agentSockets.present() && !id.IsZero()) s_.agentSockets.DetachTerminal(id);
    // The throttle was built over actions_, so it closes before the queue it feeds.
    throttle_->Close();
    actions_.Close();
    { std::unique_lock wait(foregroundReadMu_); }  // a foreground read under way ends first
    if (term_) term_->Close();
  });
  return {};
}

base::Result<FirstPart> Block::firstPart(std::string output, std::string_view kind, int64_t maxBytes) {
  return CutFirstPart(resultSpool(), std::move(output), kind, maxBytes);
}

dataspool::Spool& Block::clipboardSpool() {
  std::call_once(clipboardOnce_, [this] {
    clipboard_ = dataspool::Spool::New({.dir = s_.snapshotDir, .clock = &clock(), .logger = *logger()});
  });
  return *clipboard_;
}

dataspool::Spool& Block::resultSpool() {
  std::call_once(resultsOnce_, [this] {
    // Unlike the clipboard's spool, this one sets its own limits: 5 minutes, 4 blobs and
    // resultsLimit_ bytes. resultsLimit_ is read once, at the first use, so changing it later has
    // no effect on the spool.
    results_ = dataspool::Spool::New({.dir = s_.snapshotDir,
                                      .ttl = std::chrono::minutes(5),
                                      .max_blobs = 4,
                                      .max_bytes = resultsLimit_,
                                      .clock = &clock(),
                                      .logger = *logger()});
  });
  return *results_;
}

}  // namespace blocks::terminal
