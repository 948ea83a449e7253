// A local terminal: one program on a pty and the emulator that parses what it
// prints.
//
// The reader reads the program's output ahead into a bounded ring, in turns
// on the shared readiness loop (base/sync/readyloop.h), and the output task
// moves it to the output callback (the emulator itself until the
// multiplexer installs its own), so the program keeps printing while its
// last output is parsed; the writer task feeds typed input and the
// emulator's replies to the program from one queue, so no caller ever waits
// for a program that does not read. The two tasks run on the task pool only
// while they have work: a quiet terminal holds no thread at all.
//
//   JOV_ASSIGN_OR_RETURN(auto t, term::Terminal::NewLocal(std::move(cmd), {term::WithSize(size)}));
//   t->Start();
//   ... t->Write("ls\r") ...
//   t->Close();
//
// Locks, outermost first: the output lock (held by the output task around
// each callback), then whatever the output callback takes (the
// multiplexer's lock). The effect lock, the pause gate's lock and the writer's lock are
// leaves (the read-ahead ring shares the pause gate's lock). The emulator,
// size, colors and scheme have no lock of their own:
// they change only under the lock that guards the emulator.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec/exec.h"
#include "base/io/io.h"
#include "base/log.h"
#include "base/sync/readyloop.h"
#include "base/sync/signal.h"
#include "blocks/terminal/internal/emu/terminal.h"
#include "blocks/terminal/internal/term/colors.h"
#include "internal/pty/pty.h"

namespace blocks::terminal::internal::term {

struct Size {
  uint16_t Rows = 24;
  uint16_t Cols = 80;
  uint32_t CellWidth = 8;    // pixels
  uint32_t CellHeight = 16;  // pixels
  bool operator==(const Size&) const = default;
};

struct ChildExited {
  int64_t ExitCode = -1;  // -1 when no code could be had (a signal ended the child)
  std::string Error;      // empty for code 0; "exit status N", "signal: killed", or the failure
  std::chrono::nanoseconds Runtime{0};
};

// A control group for the child.
class Cgroup : public ::internal::pty::Cgroup {
 public:
  virtual std::string Name() const = 0;
  virtual std::string Path() const = 0;
  virtual base::Error Remove() = 0;
};

struct DesktopNotification {
  std::string Title;
  std::string Body;
  bool operator==(const DesktopNotification&) const = default;
};

struct ProgressReport {
  std::string State;  // "set", "indeterminate", "pause", "error", "remove", or empty for an unknown state
  std::optional<uint8_t> Progress;
  bool operator==(const ProgressReport&) const = default;
};

using ProgramStatus = emu::ProgramStatus;
using PromptMark = emu::PromptMark;
using Colors = DefaultColors;

struct config {
  Size size;
  std::string terminfoName;
  DefaultColors defaultColors;
  uint64_t maxKittyImageBytes = uint64_t{128} << 20;
  bool childIsShell = false;
  std::vector<std::string> resumedProgram;
  std::function<bool(const std::vector<std::string>&)> resumedProgramMatch;
  std::shared_ptr<Cgroup> cgroup;
  base::Logger cgroupLogger;
  std::function<base::Result<size_t>(std::string_view)> inputWriter;
};
using Option = std::function<void(config&)>;

Option WithSize(Size size);
Option WithCgroup(std::shared_ptr<Cgroup> cgroup, base::Logger logger = {});
Option WithTerminfoName(std::string name);
Option WithDefaultColors(DefaultColors colors);
Option WithShellChild();
Option WithResumedProgram(std::vector<std::string> args);
Option WithResumedProgramMatch(std::function<bool(const std::vector<std::string>&)> match);
Option WithMaxKittyImageBytes(uint64_t n);
// For tests: typed input goes to write instead of the program, which still
// runs on its pty and feeds the emulator; the emulator's replies still go
// to the program.
Option WithInputWriterForTest(std::function<base::Result<size_t>(std::string_view)> write);

// The kitty command limit for an image limit: the base64 size of n, at least 65 MiB.
uint64_t kittyCommandLimit(uint64_t maxKittyImageBytes);
// The byte limit the PNG decoder reads: the largest image limit of any
// terminal made so far.
uint64_t pngDecodeLimit();

// The most input a program may leave unread before Write refuses more.
inline constexpr size_t kMaxPendingInputBytes = size_t{64} << 20;
// Replies are dropped while more than this is waiting.
inline constexpr size_t kReplyLimitBytes = size_t{1} << 20;

extern const base::Sentinel ErrSuspended;     // "term: terminal is suspended"
extern const base::Sentinel ErrNotSuspended;  // "term: terminal is not suspended"
extern const base::Sentinel ErrInputFull;     // "terminal input queue is full: the program is not reading its input"

// Receives each piece of output; returns a buffer (unused by the reader).
using OutputCallback = std::function<std::span<char>(std::string_view data, bool more)>;
// Called after each read; returns the buffer for the next read, or an empty span.
using OutputIdleCallback = std::function<std::span<char>()>;

class Terminal {
 public:
  // Starts cmd on a new pty. The reader is not running yet.
  static base::Result<std::unique_ptr<Terminal>> NewLocal(base::Cmd cmd, std::vector<Option> options = {});
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Start();
  void Close();
  void RequestStop();
  ChildExited Wait();
  base::SignalView OutputDone() const { return outputDone_; }
  base::SignalView ChildWaited() const { return childWaited_; }
  void SetCompletionCallback(std::function<void(const ChildExited&)> cb);

  // Output path.
  void SetOutputCallback(OutputCallback cb);
  void SetOutputIdleCallback(OutputIdleCallback cb);
  base::Result<size_t> ContinuationMaxBytes();
  void VTWrite(std::string_view data);
  base::Result<emu::WriteResult> VTWriteUntil(std::string_view data, unsigned stops);
  uint64_t ReadCount() const { return readCount_.load(std::memory_order_relaxed); }
  // What the reader does with one read: the output callback under the
  // output lock. For tests and benchmarks that feed output themselves.
  void processOutput(std::string_view data);
  std::span<char> processOutputIdle();

  // Gives the system back the read-ahead pages that hold nothing, when all
  // output read was handed on; for a terminal gone quiet.
  void ReleaseIdleReadAhead();

  // Emulator replacement.
  base::Error Suspend(base::Writer& w);
  base::Error Resume(base::Reader& r);
  base::Error ResumeFresh();
  uint64_t Generation() const { return generation_; }

  // Emulator state: the caller holds the lock that guards the emulator.
  base::Error Resize(uint16_t rows, uint16_t cols, uint32_t cellWidth, uint32_t cellHeight);
  base::Result<std::string> Title();
  base::Result<std::string> Pwd();
  Colors DefaultColors() const { return colors_; }
  base::Error SetDefaultColors(const Colors& colors);
  base::Result<ModeState> Modes();
  // The emulator, or null while suspended.
  emu::Terminal* Emulator() { return emu_.get(); }

  // Input.
  base::Result<size_t> Write(std::string_view data);
  void queueReply(std::string_view data);
  void PauseOutput();
  void ResumeOutput();
  bool OutputPaused();
  void Park() {}
  void Unpark() {}
  bool ReaderParked() const { return false; }
  base::Result<term::InputMode> InputMode();

  // Effect callbacks.
  void SetTitleChangedCallback(std::function<void(const std::string&)> cb);
  void SetBellCallback(std::function<void()> cb);
  void SetClipboardCallback(std::function<void(const std::string&)> cb);
  void SetPwdChangedCallback(std::function<void(const std::string&)> cb);
  void SetDesktopNotificationCallback(std::function<void(const DesktopNotification&)> cb);
  void SetProgressReportCallback(std::function<void(const ProgressReport&)> cb);
  void SetProgramStatusCallback(std::function<void(const ProgramStatus&)> cb);
  void SetSemanticPromptCallback(std::function<void(const PromptMark&)> cb);
  void SetResetCallback(std::function<void()> cb);
  base::Error SetProgramResumeCallback(std::function<void(std::string)> cb);
  bool CapturesProgramResume();

  // Accessors.
  term::Size Size() const { return size_; }
  uint64_t MaxKittyImageBytes() const { return maxKittyImageBytes_; }
  int ChildPID() const { return childPID_; }
  bool ChildIsShell() const { return childIsShell_; }
  const std::vector<std::string>& ResumedProgram() const { return resumedProgram_; }
  const std::function<bool(const std::vector<std::string>&)>& ResumedProgramMatch() const {
    return resumedProgramMatch_;
  }
  std::shared_ptr<::internal::pty::Primary> Primary() const { return primary_; }
  uint64_t CgroupID() const { return cgroupID_; }
  base::Result<uint64_t> ReplicaDevice() const;
  bool resizePullScrollback() const { return resizePullScrollback_; }
  emu::ColorScheme scheme() const { return scheme_; }
  base::Result<int> ForegroundPID();
  base::Error AppendProcessEntries(std::vector<::internal::pty::ProcessEntry>& entries);
  base::Error ClearScreenBuffer();

  // For tests: the bytes waiting for the program, and whether a reply was dropped.
  size_t pendingInputBytesForTest();
  bool droppedRepliesForTest();

 private:
  class effects;
  friend class effects;
  struct writer;

  Terminal();
  base::Result<std::unique_ptr<emu::Terminal>> newEmulator(uint16_t rows, uint16_t cols, uint32_t cw, uint32_t ch);
  emu::Options emulatorOptions() const;
  void startReaper();
  // One turn of the reader on the readiness loop.
  void onOutputReady(uint32_t ready);
  void stopWatch();
  // Wakes a reader that stopped for want of room or behind the pause gate
  // (pause gate lock held).
  void wakeStalledReaderLocked();
  void outputLoop();
  // Lets the output task take every byte held (pause gate lock held).
  void handOnLocked();
  // Whether the output task has bytes to hand on, or the end to finish.
  bool outputDueLocked() const;
  // Starts the output task when it is due and not running.
  void kickOutputLocked();
  void finishOutput();
  void stopReader();
  void deliverHeldClear();
  void reportSchemeChange(emu::ColorScheme s);
  std::unique_lock<std::mutex> lockDefaultOutput();

  template <class F>
  F loadCallback(const F& field) {
    std::lock_guard lock(effectMu_);
    return field;
  }

  std::unique_ptr<emu::Terminal> emu_;
  std::once_flag stopOnce_;
  std::shared_ptr<::internal::pty::Primary> primary_;
  std::once_flag closeOnce_;
  std::mutex outputMu_;
  OutputCallback outputCallback_;
  OutputIdleCallback outputIdleCallback_;
  std::atomic<bool> defaultOutput_{false};
  std::atomic<uint64_t> readCount_{0};
  term::Size size_;
  emu::ColorScheme scheme_ = emu::ColorScheme::kDark;
  std::string xtversion_;
  std::string terminfoName_;
  uint64_t maxKittyImageBytes_ = 0;
  bool childIsShell_ = false;
  std::vector<std::string> resumedProgram_;
  std::function<bool(const std::vector<std::string>&)> resumedProgramMatch_;
  Colors colors_;
  uint64_t generation_ = 0;
  base::Logger logger_;

  std::mutex effectMu_;
  std::function<void(const std::string&)> titleChangedCallback_;
  std::function<void()> bellCallback_;
  std::function<void(const std::string&)> clipboardCallback_;
  std::function<void(const std::string&)> pwdChangedCallback_;
  std::function<void(const DesktopNotification&)> desktopNotificationCallback_;
  std::function<void(const ProgressReport&)> progressReportCallback_;
  std::function<void(const ProgramStatus&)> programStatusCallback_;
  std::function<void(std::string)> programResumeCallback_;
  std::function<void(const PromptMark&)> semanticPromptCallback_;
  std::function<void()> resetCallback_;
  bool heldClear_ = false;
  std::unique_ptr<effects> effects_;

  // The reader.
  std::mutex readerMu_;
  bool readerClosed_ = false;
  std::optional<base::Signal> readerDone_;

  // The pause gate; it also carries the reader's stop request and guards
  // the read-ahead ring: bytes [aheadHead_, aheadTail_) of the stream are
  // read and not yet handed on, at those positions modulo the ring's size.
  std::mutex pauseMu_;
  bool paused_ = false;
  bool readerClosing_ = false;
  // Mapped on its own: a page costs memory only once output was read into it.
  struct ringUnmap {
    void operator()(char* p) const;
  };
  std::unique_ptr<char[], ringUnmap> ahead_;
  uint64_t aheadHead_ = 0;
  uint64_t aheadTail_ = 0;
  // Bytes before aheadReady_ are handed on to the output task, which then
  // takes everything held; the reader moves it on (handOnLocked).
  uint64_t aheadReady_ = 0;
  bool aheadEnded_ = false;
  // Where in the ring the read under way goes: [at, at + len); len is 0
  // between reads.
  size_t readSpanAt_ = 0, readSpanLen_ = 0;
  // The reader's watch on the loop, and what it waits for: room or the
  // gate (stalled), or the quiet time after the child's exit.
  std::shared_ptr<base::ReadyLoop::Watch> watch_;
  bool readerStalled_ = false;
  bool quietDue_ = false;
  // The output task runs only while output is due, so a quiet terminal
  // holds no thread for it; the one running owns outputNext_.
  bool outputStarted_ = false;
  bool outputRunning_ = false;
  std::span<char> outputNext_;  // the buffer for the next piece (a staging chunk's free tail), or none
  base::Signal outputFinished_;  // the reader's done signal, closed by the last output task

  std::unique_ptr<writer> writer_;
  std::function<base::Result<size_t>(std::string_view)> inputWriter_;

  base::Signal outputDone_;
  std::once_flag finishOnce_;
  std::function<void(const ChildExited&)> completionCallback_;
  bool completed_ = false;

  uint64_t replicaDev_ = 0;
  base::Error replicaDevErr_;
  bool resizePullScrollback_ = false;
  base::Signal processDone_;
  base::Signal childWaited_;
  uint64_t cgroupID_ = 0;
  std::shared_ptr<Cgroup> cgroup_;
  bool cgroupPlaced_ = false;
  std::chrono::steady_clock::time_point started_;
  ChildExited processExit_;
  int childPID_ = 0;
};

}  // namespace blocks::terminal::internal::term
