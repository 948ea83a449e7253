// One running terminal block: a multiplexed terminal with the block
// contract around it. It reports its program's effects and exit as events
// through its action queue, serves the "terminal" data stream, answers the
// terminal's method table and closes itself by its exit policy.
//
// A Block lives in a shared_ptr. Everything that may call in after Close
// (multiplexer callbacks, timers, action builders, waiting tasks) holds a
// weak_ptr and does nothing once it cannot lock it or the block is closed.
//
//   auto b = Block::New(std::move(local), settings);   // the reader runs from here
//   b->SetEmitter(queue);                                // events flow
//   b->Close();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/published.h"
#include "base/sync/signal.h"
#include "blocks/terminal/clipboard.h"
#include "blocks/terminal/command.h"
#include "blocks/terminal/foreground.h"
#include "blocks/terminal/internal/dataspool/dataspool.h"
#include "blocks/terminal/internal/savedstate/savedstate.h"
#include "blocks/terminal/internal/emu/input.h"
#include "blocks/terminal/internal/emu/selection.h"
#include "blocks/terminal/largeresult.h"
#include "blocks/terminal/programstatus.h"
#include "blocks/terminal/internal/mux/terminal.h"
#include "blocks/terminal/internal/term/terminal.h"
#include "blocks/terminal/records.h"
#include "blocks/terminal/resume.h"
#include "blocks/terminal/shell.h"
#include "blocks/terminal/transferconfig.h"
#include "internal/agentsock/agentsock.h"
#include "sdk/block/actionqueue/actionqueue.h"
#include "sdk/block/block.h"

namespace blocks::terminal {

namespace mux = ::blocks::terminal::internal::mux;
namespace term = ::blocks::terminal::internal::term;

class blockPorts;
struct blockTransfers;

// What a block is made with.
struct BlockSettings {
  ResolvedExitPolicy exitPolicy;
  bool exitCodeUnreliable = false;
  std::string snapshotDir;  // empty: spools and snapshots in memory
  ::internal::agentsock::Dir agentSockets;
  std::string workDir;
  std::string home;
  UploadConfig uploads;
  DownloadConfig downloads;
  std::chrono::nanoseconds idleSuspendTimeout{0};
  std::chrono::nanoseconds stalledClientTimeout{0};
  int64_t maxClientBacklogBytes = 0;
  std::string resumeToken;
  std::shared_ptr<ProgramResume> resume;  // none: off
  bool resumed = false;                    // the shell starts a saved program
  std::shared_ptr<resumeJobWatcher> resumeJob;  // its job, when it has one
  base::SignalView stopping;
  base::Logger logger;
  base::Clock* clock = nullptr;  // the throttle's; none: the system clock
};

// Whether an exit closes the terminal under the policy: only when closing
// on completion, the server is not stopping, and the program either ran
// longer than the quick-exit threshold or succeeded with a reliable code.
bool ClosesOnExit(const ResolvedExitPolicy& policy, const term::ChildExited& exit, bool stopping,
                  bool exitCodeUnreliable);

class Block final : public sdk::block::Emitter,
                    public sdk::block::APIProvider,
                    public sdk::block::DataProvider,
                    public std::enable_shared_from_this<Block> {
 public:
  static std::shared_ptr<Block> New(std::unique_ptr<term::Terminal> local, BlockSettings settings);
  ~Block() override;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  base::Error Close() override;
  std::optional<sdk::block::action::Action> Event(const sdk::block::event::Event& ev) override;
  base::Error Snapshot(const base::Context& ctx, sdk::fsx::CreateFS& fs) override;
  void SetEmitter(base::Chan<sdk::block::action::Action> ch) override;
  sdk::block::api::API API() override;
  base::Error Data(const base::Context& ctx, const sdk::block::data::Ref& ref,
                   sdk::block::data::Stream& stream) override;

  // When a client last sent input; nullopt for never.
  std::optional<base::Clock::MonoTime> LastInput() const;
  const std::shared_ptr<mux::Terminal>& terminal() const { return term_; }
  dataspool::Spool& results() { return resultSpool(); }
  base::SignalView closed() const { return closed_; }

  // Method handlers, bound through the method table.
  base::Result<WriteResp> writeAPI(const base::Context& ctx, WriteReq req);
  base::Result<FormatResp> formatAPI(const base::Context& ctx, FormatReq req);
  base::Result<TitleResp> titleAPI(const base::Context& ctx, TitleReq req);
  base::Result<PwdResp> pwdAPI(const base::Context& ctx, PwdReq req);
  base::Result<ResizeResp> resizeAPI(const base::Context& ctx, ResizeReq req);
  base::Result<SizeResp> sizeAPI(const base::Context& ctx, SizeReq req);
  base::Result<SetThemeResp> setThemeAPI(const base::Context& ctx, ThemeColors req);
  base::Result<ResetResp> resetAPI(const base::Context& ctx, ResetReq req);
  base::Result<ClearResp> clearAPI(const base::Context& ctx, ClearReq req);
  base::Result<ProcessResp> processAPI(const base::Context& ctx, ProcessReq req);
  base::Result<ListDirResp> listDirAPI(const base::Context& ctx, ListDirReq req);
  base::Result<ClipboardReadResp> clipboardReadAPI(const base::Context& ctx, ClipboardReadReq req);
  base::Result<BlobReadResp> blobReadAPI(const base::Context& ctx, BlobReadReq req);
  base::Result<ProgramStatusResp> programStatusAPI(const base::Context& ctx, ProgramStatusReq req);
  base::Result<ProgramResumeRecordsResp> programResumeRecordsAPI(const base::Context& ctx,
                                                                 ProgramResumeRecordsReq req);
  base::Result<InputModeResp> inputModeAPI(const base::Context& ctx, InputModeReq req);
  base::Result<ModesResp> modesAPI(const base::Context& ctx, ModesReq req);
  base::Result<PortsResp> portsAPI(const base::Context& ctx, PortsReq req);
  base::Result<sdk::apitypes::DataConnectOutput> uploadBeginAPI(const base::Context& ctx, UploadBeginReq req);
  base::Result<DownloadBeginResp> downloadBeginAPI(const base::Context& ctx, DownloadBeginReq req);

  // The first part of a large output, the whole stored in the results
  // spool when it does not fit.
  base::Result<FirstPart> firstPart(std::string output, std::string_view kind, int64_t maxBytes);

  // For a component that sees clipboard writes made inside the terminal by
  // other means than OSC 52: queues the copy unless it repeats the
  // program's own last OSC 52 copy within a second; whether it was queued.
  bool WriteObservedClipboard(const std::string& text);

  // For tests: the effect handlers as the emulator calls them.
  foregroundTracker& foregroundForTest() { return *foreground_; }
  void programStatusForTest(std::optional<ProcessRef> owner, const term::ProgramStatus& st) {
    applyProgramStatus(owner, base::FromSysTime(clock().Now()), st.state, st.kind, st.progress, st.id, st.app,
                       st.title, st.message);
  }
  void foregroundChangedForTest(int pid, bool wrapper, int child) { foregroundChanged(pid, "", "", false, wrapper, child); }
  void titleChangedForTest(const std::string& title) { onTitle(title); }
  void progressForTest(const term::ProgressReport& r) { onProgress(r); }
  void childExitedForTest(const term::ChildExited& exit) { childExited(exit); }
  // What a foreground check does for program resume when it saw a change,
  // and when it saw none.
  void programResumeForegroundChangedForTest() { programResumeForegroundChanged(); }
  void programResumeForegroundUnchangedForTest(int pid) { programResumeForegroundUnchanged(pid); }
  void programResumeReportForTest(std::string_view payload) { onProgramResumeReport(payload); }
  std::optional<internal::savedstate::Resume> programResumeToSaveForTest() { return programResumeToSave(); }
  std::optional<ProgramResumeChanged> programResumeChangedForTest() {
    auto ev = programResumeChangedAction();
    return ev ? std::optional<ProgramResumeChanged>(ev->Payload) : std::nullopt;
  }
  size_t actionsWaitingForTest() const { return actions_.Waiting(); }

 private:
  struct ownerStamp {
    std::string value;
    std::optional<ProcessRef> owner;
  };
  struct ownerStamps {
    ownerStamp title;
    ownerStamp pwd;
    std::optional<ProcessRef> owner;
    base::Clock::MonoTime lookedUp{};
    bool everLookedUp = false;
    uint64_t ptyRead = 0;
  };

  Block(BlockSettings settings);
  void start(std::unique_ptr<term::Terminal> local);
  void installEffects(term::Terminal& local);

  // Effects, on the reader thread with the multiplexer's lock held.
  void onTitle(const std::string& title);
  void onBell();
  void onClipboard(const std::string& text);
  void onPwd(const std::string& pwd);
  void onNotification(const term::DesktopNotification& n);
  void onProgress(const term::ProgressReport& r);
  void onProgramStatus(const term::ProgramStatus& s);
  void onPrompt(const term::PromptMark& m);
  void onReset();

  std::optional<ProcessRef> currentOwner(term::Terminal& local);
  std::optional<ProcessRef> foregroundRef();
  static std::optional<ProcessRef> processRef(int pid);

  void childExited(const term::ChildExited& exit);
  void publishExit();
  void emitCurrentState();
  void setLastInput();

  // Input handlers (input.cpp): events turned into the program's bytes.
  void handleKey(const sdk::block::input::KeyEvent& ev);
  // The key encoder, set to the terminal's modes now; eventMu_ held.
  internal::emu::KeyEncoder& encoderLocked();
  void handlePaste(const std::string& text);
  std::optional<sdk::block::action::Action> handleMouse(const sdk::block::input::MouseEvent& ev);
  std::optional<sdk::block::action::Action> handleWheel(const sdk::block::input::WheelEvent& ev);
  std::optional<sdk::block::action::Action> handleWheelMouseTracking(const sdk::block::input::WheelEvent& ev);
  int64_t wheelViewportDelta(const sdk::block::input::WheelEvent& ev);
  // Rows of a turn on the alternate screen sent as cursor up (negative) or
  // down keys.
  void handleWheelAlternateScroll(int64_t rows);
  void handleFocus(sdk::block::event::FocusAction action);
  void queueInput(const std::string& bytes);

  // Size, ownership and theme (size.cpp).
  struct ownedState {
    term::Size size{0, 0, 0, 0};  // Cols 0: no size held; CellWidth 0: keep the cell size
    base::Time sizeUpdatedAt{};
    term::DefaultColors theme;
    bool hasTheme = false;
    void merge(const ownedState& p);
  };
  void handleOwnerChanged(const sdk::block::event::OwnerChanged& ev);
  base::Error applySizeLocked(term::Size size, const sdk::block::action::Caller& caller);
  std::function<void()> sizeChangedCallback(term::Size size, const sdk::block::action::Caller& caller);
  term::Size withAppliedCells(term::Size size) const;

  // Mouse selection and links (selection.cpp), under eventMu_.
  struct selectionState {
    std::unique_ptr<internal::emu::SelectionGesture> gesture;
    uint64_t generation = 0;
    struct point {
      int64_t X = 0, Y = 0;
      bool operator==(const point&) const = default;
    } anchor;
  };
  struct selectionResult {
    bool handled = false;
    std::optional<sdk::block::action::Action> action;
    std::string text;
  };
  enum class gestureKind { press, drag, release };
  selectionResult handleMouseSelection(const sdk::block::input::MouseEvent& ev);
  bool applySelectionGestureLocked(const sdk::block::input::MouseEvent& ev, gestureKind kind);
  std::pair<double, double> selectionSurfacePosition(const sdk::block::input::MouseEvent& ev, gestureKind kind,
                                                     selectionState::point cell) const;
  selectionState::point clampCellLocked(const sdk::block::input::MouseEvent& ev) const;
  std::string selectedTextLocked();
  std::string hyperlinkURIAtLocked(const sdk::block::input::MouseEvent& ev);
  bool clearSelectionLocked();
  void dropStaleGestureLocked(term::Terminal& local);
  void closeSelectionGestureLocked();
  std::optional<sdk::block::action::Action> reportSelection(const std::string& text);
  void clearSelection();

  // The foreground tracker, ports, program status, clipboard and transfers.
  void requestProcessChanged();
  void scheduleForegroundCheck();
  void requestPortsChanged();
  void startPortWatch();
  void endPortWatch();
  void closePortView();
  void stopForegroundTimer();
  void primaryPromptStarted();
  void resetApplied();
  std::vector<std::string> removeInProgressStatus();
  void emitProgramStatusRecords();
  static void runClipboard(std::weak_ptr<Block> weak, std::shared_ptr<clipboardWorker> worker);
  void writeChildClipboard(const std::string& text);
  void abortClientTransfers(const sdk::apitypes::ClientID& client);
  // The size last applied, under eventMu_; the foreground tracker's last
  // process directory and whether a check has run, under its lock.
  std::optional<ResizeReq> appliedSizeToSave();
  std::pair<std::string, bool> lastCwdToSave();
  void closeTransfers(const sdk::apitypes::BlockID& id);

  template <class T>
  void emitThrottled(std::string name, T payload);
  template <class T>
  void emitDirect(std::string name, T payload);

  // Program status (programstatus.cpp).
  void applyProgramStatus(const std::optional<ProcessRef>& owner, base::Time at, uint8_t state, uint8_t kind,
                          int8_t progress, const std::string& id, const std::string& app, const std::string& title,
                          const std::string& message);
  void foregroundChanged(int pid, const std::string& name, const std::string& cwd, bool inExec, bool wrapper,
                         int child);
  // Foreground tracking (foregroundblock.cpp).
  void startForeground();
  foregroundReading readForegroundIdentity();
  void forgetForeground(int pid);
  // Clipboard (clipboard.cpp).
  void queueClipboard(std::string text);
  void storeClipboard(const std::string& text);
  base::Clock& clock() const { return s_.clock ? *s_.clock : base::SystemClock(); }

  base::Error dataTerminal(const base::Context& ctx, sdk::block::data::Stream& stream);

  // Program resume (resumeblock.cpp).
  struct resumeOwnerName {
    std::string startID;
    std::string name;
  };
  // Owner names by pid, each with the start identity it was read for.
  struct resumeOwnerNames {
    std::mutex mu;
    std::map<int, resumeOwnerName> names;
    std::vector<std::string> lookup(const std::vector<resumestore::Record>& records);
  };
  struct resumeVerdict {
    int pid = 0;
    bool trusted = false;
    std::string rule;
    std::string reason;
    std::vector<std::string> command;
    std::vector<std::string> env;
    bool operator==(const resumeVerdict&) const = default;
  };
  struct resumeVerdicts {
    std::mutex mu;
    std::vector<resumeVerdict> sent;
  };
  struct programResumePickState {
    std::mutex mu;
    // The record picked and what it saves, made at the first pick: most
    // terminals never run a program to bring back. None: nothing picked.
    struct picked {
      resumestore::Record record;
      std::optional<internal::savedstate::Resume> saved;
    };
    std::unique_ptr<picked> pick;
  };
  struct redetectTimer {
    std::mutex mu;
    std::optional<base::Timer> timer;
    uint64_t gen = 0;
    bool stopped = false;
  };
  void startProgramResume(term::Terminal& local);
  void onProgramResumeReport(std::string_view payload);
  void programResumeChanged(const resumestore::Change& change);
  void programResumeRulesChanged();
  void emitProgramResumeState();
  void queueProgramResumeEvent();
  std::optional<sdk::block::action::EventAction<ProgramResumeChanged>> programResumeChangedAction();
  std::vector<ProgramResumeRecord> programResumeRecordsOf(const std::vector<resumestore::Record>& records,
                                                          int picked);
  std::vector<ProgramResumeRecord> programResumeRecordList();
  int programResumeForeground();
  std::optional<resumestore::Record> programResumePick();
  void requestProgramResumeRepick();
  void repickProgramResume();
  void setProgramResumePick(bool ok, const resumestore::Record& record);
  std::optional<internal::savedstate::Resume> programResumeToSave();
  void requestProgramResumeDetect();
  void queueProgramResumeDetect();
  void detectProgramResume();
  bool programResumeCanDetect() const;
  void scheduleProgramResumeRedetect();
  void programResumeRedetect(uint64_t gen, int step);
  void stopProgramResumeRedetect();
  void stopProgramResume();
  void programResumeForegroundChanged();
  void programResumeForegroundUnchanged(int pid);

  BlockSettings s_;
  std::shared_ptr<mux::Terminal> term_;
  term::Terminal* local_ = nullptr;  // owned by term_
  // Gains the block's ID when a session attaches the block, while handlers,
  // method calls and the action queue's builders log from their own threads.
  base::Published<const base::Logger> logger_;
  std::shared_ptr<const base::Logger> logger() const { return logger_.Load(); }
  std::shared_ptr<ResumeStore> resume_;  // none without a token
  std::shared_ptr<resumerules::Current> resumeRules_;
  std::function<void()> resumeRulesCancel_;
  // 0 none, 1 to 6 the store's reason, 256 a new rule set.
  std::atomic<uint32_t> resumeReason_{0};
  resumeOwnerNames resumeNames_;
  resumeVerdicts resumeSent_;
  programResumePickState resumePick_;
  redetectTimer resumeRedetect_;

  std::mutex eventMu_;
  sdk::apitypes::BlockID blockID_{};
  sdk::apitypes::ClientID owner_{};
  ownedState applied_;                                       // under eventMu_
  bool sized_ = false;  // a size was applied since the start; under eventMu_
  std::map<sdk::apitypes::ClientID, ownedState> proposals_;  // under eventMu_
  selectionState selection_;                                 // under eventMu_

  std::once_flag closeOnce_;
  base::Signal closed_;
  base::Signal emitterReady_;
  std::shared_ptr<clipboardWorker> clipboardWorker_ = std::make_shared<clipboardWorker>();
  base::Published<const ChildExited> lastExit_;
  std::atomic<int64_t> lastExitRuntime_{0};
  std::atomic<bool> exitPublished_{false};
  std::atomic<bool> resumedSaveAsked_{false};
  std::vector<std::string> removedAtExit_;

  sdk::block::actionqueue::Queue actions_;
  std::unique_ptr<sdk::block::actionqueue::Throttle> throttle_;
  // The clipboard's and the large results' spools, made at their first use:
  // most terminals never copy to the clipboard or hand out a large result.
  dataspool::Spool& clipboardSpool();
  dataspool::Spool& resultSpool();
  std::once_flag clipboardOnce_, resultsOnce_;
  std::shared_ptr<dataspool::Spool> clipboard_;
  std::shared_ptr<dataspool::Spool> results_;
  int64_t resultsLimit_ = 268435456;

  std::atomic<int64_t> lastInput_{0};
  std::unique_ptr<internal::emu::KeyEncoder> enc_;      // under eventMu_
  std::unique_ptr<internal::emu::MouseEncoder> mouse_;  // under eventMu_
  std::mutex focusMu_;
  bool focused_ = false;  // under focusMu_
  bool hasProgress_ = false;  // under the multiplexer's lock
  ownerStamps owners_;        // written under the multiplexer's lock
  std::mutex ownersMu_;       // lets handlers read the stamps outside Peek

  programStatusStore programStatus_;
  std::shared_ptr<foregroundTracker> foreground_;
  // Held shared while the foreground is read from the terminal, so that
  // Close never closes the pty under a check running on its timer.
  std::shared_mutex foregroundReadMu_;
  recentCopy childCopy_;
  base::Chan<std::string> pendingClipboard_{1};

  // Listening ports (ports.cpp).
  blockPorts& portState();
  std::optional<PortsResp> currentPorts();
  std::once_flag portsOnce_;
  std::shared_ptr<blockPorts> ports_;

  // Uploads, downloads and listings (transfers.cpp).
  blockTransfers& transfers();
  std::string homeDir() const;
  base::Error receiveUpload(const base::Context& ctx, const std::string& ref, sdk::block::data::Stream& stream);
  void pasteUpload(const std::vector<std::string>& paths);
  base::Error sendDownload(const base::Context& ctx, const std::string& ref, sdk::block::data::Stream& stream);
  std::once_flag transfersOnce_;
  std::shared_ptr<blockTransfers> transfers_;
  std::atomic<bool> transfersMade_{false};  // set once transfers_ is made

  friend struct CreatorAccess;
 public:
  // The foreground check's hints to the port watcher: the foreground
  // process changed, or something else happened in the terminal.
  void hintPorts();
  void notePortActivity();
  // The working directory of the foreground process, else of the child,
  // else empty; workingDir falls back to the home directories.
  std::string processWorkingDir();
  std::string workingDir();
  // Merges a creating client's wishes into its proposal (creation only).
  void proposeForCreator(const sdk::apitypes::ClientID& client, std::optional<ResizeReq> size,
                         std::optional<ThemeColors> theme);
  bool hasProposalForTest(const sdk::apitypes::ClientID& client);
  std::optional<ResizeReq> appliedSizeToSaveForTest() {
    std::lock_guard lock(eventMu_);
    return appliedSizeToSave();
  }
};

// The terminal's compiled method table.
const sdk::block::api::Compiled<Block*>& MethodTable();

}  // namespace blocks::terminal
