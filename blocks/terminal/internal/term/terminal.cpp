#include "blocks/terminal/internal/term/terminal.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "base/fs/files.h"
#include "base/heap.h"
#include "base/text/utf8.h"
#include "base/sync/readyloop.h"
#include "base/sync/task.h"
#include "blocks/terminal/internal/emu/capabilities.h"
#include "blocks/terminal/internal/poller/poller.h"
#include "blocks/terminal/internal/term/png/png.h"
#include "internal/antithesis/antithesis.h"
#include "internal/version/version.h"

namespace blocks::terminal::internal::term {

namespace pty = ::internal::pty;

constinit const base::Sentinel ErrSuspended{"term: terminal is suspended"};
constinit const base::Sentinel ErrNotSuspended{"term: terminal is not suspended"};
constinit const base::Sentinel ErrInputFull{"terminal input queue is full: the program is not reading its input"};

namespace {

// The most output handed on in one piece, and the most read ahead of it.
constexpr size_t kReadBufferBytes = 65536;
constexpr size_t kReadAheadBytes = size_t{256} << 10;
// What the reader collects before it hands bytes on while more are ready.
constexpr size_t kHandOnBytes = size_t{32} << 10;
constexpr size_t kContinuationBytes = 65536;
constexpr size_t kScrollbackBytes = size_t{64} << 20;
constexpr size_t kProgramResumeCapture = 2048;
constexpr unsigned kGraphemeClusterBit = 38;
constexpr unsigned kReportColorSchemeBit = 39;

std::atomic<uint64_t> gPNGDecodeLimit{0};

const ::internal::antithesis::Marker kInputBacklog =
    ::internal::antithesis::Reachable("a terminal holds more than 1 MiB of input its program has not read");

const std::string& xtversionText() {
  static const std::string text = "jov " + ::internal::version::Current().Version;
  return text;
}

uint16_t clampPixels(uint64_t cells, uint64_t cell) {
  uint64_t v = cells * cell;
  return v > 65535 ? uint16_t{65535} : uint16_t(v);
}

pty::Winsize winsize(const Size& s) {
  return pty::Winsize{s.Rows, s.Cols, clampPixels(s.Cols, s.CellWidth), clampPixels(s.Rows, s.CellHeight)};
}

// The emulator's hook only stores a function pointer, so installing cannot
// fail; it is done once so that a later install elsewhere is not undone by the
// next terminal made here.
void installPNGDecoder() {
  static std::once_flag once;
  std::call_once(once, [] {
    emu::SetPNGDecoder([](std::string_view data) { return png::decodePNG(data, pngDecodeLimit()); });
  });
}

void raisePNGDecodeLimit(uint64_t n) {
  uint64_t cur = gPNGDecodeLimit.load();
  while (cur < n && !gPNGDecodeLimit.compare_exchange_weak(cur, n)) {
  }
}

}  // namespace

uint64_t kittyCommandLimit(uint64_t n) {
  constexpr uint64_t kFloor = uint64_t{65} << 20;
  uint64_t b64 = 4 * ((n + 2) / 3);
  return std::max(b64, kFloor);
}

uint64_t pngDecodeLimit() { return gPNGDecodeLimit.load(); }

Option WithSize(Size size) {
  return [size](config& c) { c.size = size; };
}
Option WithCgroup(std::shared_ptr<Cgroup> cgroup, base::Logger logger) {
  return [cgroup = std::move(cgroup), logger](config& c) {
    c.cgroup = cgroup;
    c.cgroupLogger = logger;
  };
}
Option WithTerminfoName(std::string name) {
  return [name = std::move(name)](config& c) { c.terminfoName = name; };
}
Option WithDefaultColors(DefaultColors colors) {
  return [colors = std::move(colors)](config& c) { c.defaultColors = colors; };
}
Option WithShellChild() {
  return [](config& c) { c.childIsShell = true; };
}
Option WithResumedProgram(std::vector<std::string> args) {
  return [args = std::move(args)](config& c) { c.resumedProgram = args; };
}
Option WithResumedProgramMatch(std::function<bool(const std::vector<std::string>&)> match) {
  return [match = std::move(match)](config& c) { c.resumedProgramMatch = match; };
}
Option WithMaxKittyImageBytes(uint64_t n) {
  return [n](config& c) { c.maxKittyImageBytes = n; };
}
Option WithInputWriterForTest(std::function<base::Result<size_t>(std::string_view)> write) {
  return [write = std::move(write)](config& c) { c.inputWriter = write; };
}

// ---- The effects the emulator raises ----

class Terminal::effects final : public emu::Effects {
 public:
  explicit effects(Terminal* t) : t_(t) {}

  void write_to_program(std::string_view bytes) override { t_->queueReply(bytes); }
  std::optional<emu::SizeReport> size() override {
    const auto& s = t_->size_;
    return emu::SizeReport{s.Rows, s.Cols, s.CellWidth, s.CellHeight};
  }
  std::optional<std::string> xtversion() override { return t_->xtversion_; }
  std::optional<emu::ColorScheme> color_scheme() override { return t_->scheme_; }

  void title_changed() override {
    t_->deliverHeldClear();
    auto cb = t_->loadCallback(t_->titleChangedCallback_);
    if (!cb) return;
    auto title = t_->Title();
    if (title) cb(*title);
  }
  void bell() override {
    t_->deliverHeldClear();
    if (auto cb = t_->loadCallback(t_->bellCallback_)) cb();
  }
  emu::ClipboardResult clipboard_write(const emu::ClipboardContents& contents) override {
    t_->deliverHeldClear();
    const emu::ClipboardEntry* text = nullptr;
    for (const auto& e : contents.entries) {
      if (e.mime == "text/plain") {
        text = &e;
        break;
      }
    }
    if (!text) return emu::ClipboardResult::kNotHandled;
    if (!base::ValidString(text->data)) return emu::ClipboardResult::kInvalid;
    auto cb = t_->loadCallback(t_->clipboardCallback_);
    if (!cb) return emu::ClipboardResult::kNotHandled;
    cb(text->data);
    return emu::ClipboardResult::kOk;
  }
  void pwd_changed() override {
    t_->deliverHeldClear();
    auto cb = t_->loadCallback(t_->pwdChangedCallback_);
    if (!cb) return;
    auto pwd = t_->Pwd();
    if (pwd) cb(*pwd);
  }
  void desktop_notification(std::string_view title, std::string_view body) override {
    t_->deliverHeldClear();
    if (auto cb = t_->loadCallback(t_->desktopNotificationCallback_)) {
      cb(DesktopNotification{std::string(title), std::string(body)});
    }
  }
  void progress_report(const emu::ProgressReport& r) override {
    t_->deliverHeldClear();
    auto cb = t_->loadCallback(t_->progressReportCallback_);
    if (!cb) return;
    static constexpr const char* kStates[] = {"remove", "set", "error", "indeterminate", "pause"};
    ProgressReport out;
    if (r.state < 5) out.State = kStates[r.state];
    if (r.progress >= 0) out.Progress = uint8_t(std::min<int>(r.progress, 255));
    cb(out);
  }
  void semantic_prompt(const emu::PromptMark& mark) override {
    t_->deliverHeldClear();
    if (auto cb = t_->loadCallback(t_->semanticPromptCallback_)) cb(mark);
  }
  void program_status(const emu::ProgramStatus& status) override {
    t_->deliverHeldClear();
    if (status.state == emu::ProgramStatus::kClear && status.id.empty()) {
      t_->heldClear_ = true;
      return;
    }
    if (auto cb = t_->loadCallback(t_->programStatusCallback_)) cb(status);
  }
  void unhandled_sequence(const emu::UnhandledSequence& seq) override {
    if (seq.kind != emu::SequenceKind::kOsc || seq.truncated || !seq.body.starts_with("7577;")) return;
    t_->deliverHeldClear();
    auto cb = t_->loadCallback(t_->programResumeCallback_);
    if (!cb) return;
    try {
      cb(std::string(seq.body.substr(5)));
    } catch (const std::exception& e) {
      t_->logger_.Error("Program Resume callback panicked", {"panic", std::string_view(e.what())});
    } catch (...) {
      t_->logger_.Error("Program Resume callback panicked", {"panic", std::string_view("unknown exception")});
    }
  }
  void reset() override {
    t_->heldClear_ = false;
    if (auto cb = t_->loadCallback(t_->resetCallback_)) cb();
  }

 private:
  Terminal* t_;
};

void Terminal::deliverHeldClear() {
  if (!heldClear_) return;
  heldClear_ = false;
  if (auto cb = loadCallback(programStatusCallback_)) {
    ProgramStatus clear;
    clear.state = ProgramStatus::kClear;
    clear.kind = ProgramStatus::kNone;
    clear.progress = -1;
    cb(clear);
  }
}

// ---- The pty writer ----

// The writer runs as a task only while input waits: a terminal nobody types
// into holds no thread for it (the task pool keeps a thread warm a while,
// so a typist's next key starts no new one).
struct Terminal::writer {
  std::mutex mu;
  // Made with the first piece and dropped when it empties: an empty deque
  // still holds two blocks, half a KiB a terminal that waits for no input.
  std::unique_ptr<std::deque<std::string>> pending;
  base::Error err;
  size_t pendingBytes = 0;
  bool droppedReplies = false;
  bool running = false;  // a task is writing, or about to
  std::condition_variable idle;  // running went false
  std::shared_ptr<pty::Primary> input;

  void pushLocked(std::string_view b) {
    if (b.empty()) return;
    if (!pending) pending = std::make_unique<std::deque<std::string>>();
    pending->emplace_back(b);
    pendingBytes += b.size();
    if (pendingBytes > kReplyLimitBytes) kInputBacklog.Hit();
    if (!running) {
      running = true;
      base::Go("pty-writer", [this] { run(); });
    }
  }

  base::Result<size_t> enqueue(std::string_view b) {
    std::lock_guard lock(mu);
    if (err) return base::Unexpected(err);
    // A program that never reads must not grow the server without bound.
    if (pendingBytes + b.size() > kMaxPendingInputBytes) return base::Unexpected(ErrInputFull);
    pushLocked(b);
    return b.size();
  }

  // Whether this is the first reply dropped.
  bool enqueueReply(std::string_view b) {
    std::lock_guard lock(mu);
    if (err) return false;
    if (pendingBytes > kReplyLimitBytes) {
      bool first = !droppedReplies;
      droppedReplies = true;
      return first;
    }
    pushLocked(b);
    return false;
  }

  base::Error writeAll(std::string_view b) {
    while (!b.empty()) {
      auto n = input->Write(b);
      if (!n) return n.error();
      if (*n == 0) return base::New("multiple Read calls return no data or error");
      b.remove_prefix(std::min(*n, b.size()));
    }
    return {};
  }

  void run() {
    for (;;) {
      std::string piece;
      {
        std::lock_guard lock(mu);
        if (err || !pending) {
          // Nothing of the writer is touched after this: close may free it.
          running = false;
          idle.notify_all();
          return;
        }
        piece = std::move(pending->front());
        pending->pop_front();
        pendingBytes -= piece.size();
        if (pending->empty()) pending.reset();
      }
      if (auto e = writeAll(piece)) {
        std::lock_guard lock(mu);
        if (!err) err = e;
        pending.reset();
        pendingBytes = 0;
      }
    }
  }

  void close() {
    {
      std::lock_guard lock(mu);
      err = base::ErrClosed;
      pending.reset();
      pendingBytes = 0;
    }
    // Ends a write blocked on a program that does not read.
    (void)input->Close();
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return !running; });
  }
};

// ---- Making a terminal ----

Terminal::Terminal() : effects_(std::make_unique<effects>(this)) {}

Terminal::~Terminal() { Close(); }

emu::Options Terminal::emulatorOptions() const {
  emu::Options o;
  o.cols = size_.Cols;
  o.rows = size_.Rows;
  o.cell_width = size_.CellWidth;
  o.cell_height = size_.CellHeight;
  o.max_history_bytes = kScrollbackBytes;
  o.max_continuation_bytes = kContinuationBytes;
  o.pull_history_on_resize = resizePullScrollback_;
  o.terminfo_name = terminfoName_;
  o.mode_defaults = emu::DefaultModes();
  o.mode_defaults.set(kGraphemeClusterBit, true);
  o.effects = effects_.get();
  o.capabilities = &emu::BuiltinCapabilities();
  return o;
}

base::Result<std::unique_ptr<emu::Terminal>> Terminal::newEmulator(uint16_t rows, uint16_t cols, uint32_t cw,
                                                                     uint32_t ch) {
  installPNGDecoder();
  raisePNGDecodeLimit(maxKittyImageBytes_);
  emu::Options o = emulatorOptions();
  o.rows = rows;
  o.cols = cols;
  o.cell_width = cw;
  o.cell_height = ch;
  JOV_ASSIGN_OR_RETURN(auto e, emu::Terminal::Create(o));
  e->set_kitty_image_limit(maxKittyImageBytes_);
  e->set_max_apc_bytes(kittyCommandLimit(maxKittyImageBytes_));
  e->set_capture_limit(loadCallback(programResumeCallback_) ? kProgramResumeCapture : 0);
  return e;
}

base::Result<std::unique_ptr<Terminal>> Terminal::NewLocal(base::Cmd cmd, std::vector<Option> options) {
  config cfg;
  for (auto& o : options) {
    if (o) o(cfg);
  }
  std::vector<pty::StartOption> startOpts{pty::WithSize(winsize(cfg.size))};
  auto placed = std::make_shared<std::atomic<bool>>(cfg.cgroup != nullptr);
  if (cfg.cgroup) {
    std::string name = cfg.cgroup->Name();
    base::Logger logger = cfg.cgroupLogger;
    startOpts.push_back(pty::WithCgroup(cfg.cgroup, [placed, name, logger](const base::Error& err) {
      placed->store(false);
      logger.Warn("starting terminal outside its cgroup", {"cgroup", name}, base::Err(err));
    }));
  }
  auto removeCgroup = [&cfg] {
    if (!cfg.cgroup) return;
    if (auto err = cfg.cgroup->Remove()) {
      cfg.cgroupLogger.Debug("leaving terminal cgroup in place", {"cgroup", cfg.cgroup->Name()}, base::Err(err));
    }
  };
  auto primary = pty::Start(cmd, startOpts);
  if (!primary) {
    removeCgroup();
    return base::Unexpected(primary.error());
  }
  auto started = std::chrono::steady_clock::now();
  cmd.args.clear();
  cmd.env.reset();

  std::unique_ptr<Terminal> t(new Terminal());
  t->started_ = started;
  t->primary_ = *primary;
  t->logger_ = cfg.cgroupLogger;
  t->cgroup_ = cfg.cgroup;
  t->cgroupPlaced_ = placed->load();
  if (cfg.cgroup && t->cgroupPlaced_) {
    (void)cfg.cgroup->Path();
    if (auto dir = cfg.cgroup->OpenDir()) {
      struct stat st {};
      if (fstat(*dir, &st) == 0) t->cgroupID_ = st.st_ino;
      ::close(*dir);
    }
  }

  // Around the started pty.
  if (auto dev = pty::ReplicaDevice(*t->primary_)) {
    t->replicaDev_ = *dev;
  } else {
    t->replicaDevErr_ = dev.error();
  }
  t->size_ = cfg.size;
  t->scheme_ = resolveScheme(cfg.defaultColors);
  t->resizePullScrollback_ = !pty::hasScreenBuffer(*t->primary_);
  t->xtversion_ = xtversionText();
  t->terminfoName_ = cfg.terminfoName;
  t->maxKittyImageBytes_ = cfg.maxKittyImageBytes;
  t->childIsShell_ = cfg.childIsShell;
  t->resumedProgram_ = cfg.resumedProgram;
  t->resumedProgramMatch_ = cfg.resumedProgramMatch;
  t->colors_ = cfg.defaultColors;
  t->childPID_ = t->primary_->ChildPID();
  t->inputWriter_ = cfg.inputWriter;

  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Terminal>> {
    (void)t->primary_->Close();
    (void)t->primary_->KillChild();
    (void)t->primary_->WaitChild();
    removeCgroup();
    // Nothing else was started: let the destructor find nothing to do.
    std::call_once(t->closeOnce_, [] {});
    return base::Unexpected(std::move(err));
  };
  auto e = t->newEmulator(cfg.size.Rows, cfg.size.Cols, cfg.size.CellWidth, cfg.size.CellHeight);
  if (!e) return fail(e.error());
  if (auto err = setDefaultColors(**e, t->colors_)) {
    return fail(base::Errorf("setting terminal default colors: {}", err));
  }
  t->writer_ = std::make_unique<writer>();
  t->writer_->input = t->primary_;
  t->emu_ = std::move(*e);
  t->outputCallback_ = [tp = t.get()](std::string_view data, bool) -> std::span<char> {
    if (tp->emu_) tp->VTWrite(data);
    return {};
  };
  t->defaultOutput_ = true;
  t->startReaper();
  return t;
}

void Terminal::startReaper() {
  auto waiter = [this] {
    base::Signal waited = childWaited_;
    base::Signal done = processDone_;
    auto [code, err] = primary_->WaitChild();
    waited.Close();
    if (cgroup_) {
      if (auto rerr = cgroup_->Remove()) {
        logger_.Debug("leaving terminal cgroup in place", {"cgroup", cgroup_->Name()}, base::Err(rerr));
      }
    }
    processExit_.ExitCode = code;
    processExit_.Error = err ? err.message() : std::string();
    processExit_.Runtime = std::chrono::steady_clock::now() - started_;
    done.Close();
  };
  auto err = poller::Poller::Shared().watchProcess(childPID_, [waiter] { base::Go("pty-waiter", waiter); });
  if (err) base::Go("pty-waiter", waiter);
}

// ---- Life ----

void Terminal::ringUnmap::operator()(char* p) const { (void)::munmap(p, kReadAheadBytes); }

void Terminal::Start() {
  std::lock_guard lock(readerMu_);
  if (readerDone_ || readerClosed_) return;
  readerDone_.emplace();
  std::lock_guard pause(pauseMu_);
  // A heap block would write its header into the first page: a terminal
  // that never prints would still hold it.
  void* ring = ::mmap(nullptr, kReadAheadBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ring == MAP_FAILED) throw std::bad_alloc();
  ahead_.reset(static_cast<char*>(ring));
  outputFinished_ = *readerDone_;
  outputStarted_ = true;
  // The output is read on the shared readiness loop, so a terminal waiting
  // for its program holds no thread: a thousand quiet terminals cost the
  // loop's few threads, not a thousand.
  auto w = base::ReadyLoop::Shared().Add(primary_->Fd(), base::ReadyLoop::kReadable,
                                         [this](uint32_t ready) { onOutputReady(ready); });
  if (!w) {
    // As a failed read would: the output ends with what there is (nothing).
    logger_.Error("terminal output cannot be read", base::Err(w.error()));
    aheadEnded_ = true;
    handOnLocked();
    return;
  }
  watch_ = std::move(*w);
  // Once the child is gone, its output ends when it falls quiet, which
  // only the loop's deadline can tell: the watch hears of the exit.
  primary_->OnConsoleClosed([w = std::weak_ptr<base::ReadyLoop::Watch>(watch_)] {
    if (auto watch = w.lock()) watch->Wake();
  });
  watch_->Wake();  // what the program printed before the watch began
}

// Reads ahead while an output task parses: with one thread for both, the
// program stalls on the pty's small buffer whenever the emulator is busy.
// The ring bounds what is held, and the pause gate stops both.
//
// The pty gives a few KiB per read, so the output task is handed bytes only
// once kHandOnBytes are held, or when the reader is about to wait (nothing
// more is ready, the ring is full, the gate is shut, its turn is over) or
// has ended: a busy program's output is parsed in large pieces at the cost
// of few wake-ups, and a byte never waits for more output that may not come.
void Terminal::ReleaseIdleReadAhead() {
  std::lock_guard lock(pauseMu_);
  if (!ahead_ || aheadHead_ != aheadTail_) return;
  // Nothing is held, so the output task reads no part of the ring, and the
  // reader may be inside a read into its span alone: every whole page
  // outside the span is free to drop (it reads as zeros when next written).
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t ring = uintptr_t(ahead_.get());
  auto drop = [&](uintptr_t from, uintptr_t to) {
    from = (from + page - 1) & ~(page - 1);
    to &= ~(page - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  };
  if (readSpanLen_ == 0) {
    drop(ring, ring + kReadAheadBytes);
    return;
  }
  drop(ring, ring + readSpanAt_);
  drop(ring + readSpanAt_ + readSpanLen_, ring + kReadAheadBytes);
}

// One turn of the reader on the loop: reads what is ready, at most a ring's
// worth (what it reads ahead of the parser anyway), so that a program that
// never stops printing takes its turns between the other terminals'
// instead of holding their thread. A turn of a 64 KiB piece cost a busy
// terminal a tenth and more of its throughput on two loaded CPUs.
void Terminal::onOutputReady(uint32_t ready) {
  const bool due = ready & base::ReadyLoop::kDue;
  size_t turn = 0;
  for (;;) {
    std::span<char> into;
    {
      std::lock_guard lock(pauseMu_);
      if (due) quietDue_ = false;
      if (aheadEnded_) return;
      const bool room = aheadTail_ - aheadHead_ < kReadAheadBytes;
      if (!room || (paused_ && !readerClosing_)) {
        // What frees room or lifts the pause wakes the reader again.
        readerStalled_ = true;
        handOnLocked();
        return;
      }
      const size_t used = size_t(aheadTail_ - aheadHead_);
      const size_t at = size_t(aheadTail_ % kReadAheadBytes);
      into = {ahead_.get() + at, std::min({kReadAheadBytes - used, kReadAheadBytes - at, kReadAheadBytes - turn})};
      readSpanAt_ = at;
      readSpanLen_ = into.size();
    }
    auto n = primary_->ReadReady(into);
    std::lock_guard lock(pauseMu_);
    readSpanLen_ = 0;
    if (!n || (*n == 0 && turn == 0 && due && primary_->ConsoleClosed())) {
      // The end, a failed read, or a program gone that printed nothing for
      // the quiet time after its exit (a background job may hold the
      // replica open, so the end may never come otherwise).
      aheadEnded_ = true;
      handOnLocked();
      return;
    }
    if (*n == 0) {
      handOnLocked();
      if (primary_->ConsoleClosed() && watch_ && (turn > 0 || !quietDue_)) {
        quietDue_ = true;
        watch_->WakeAt(base::ReadyLoop::Clock::now() + pty::Primary::kExitQuiet);
      }
      return;
    }
    aheadTail_ += *n;
    turn += *n;
    if (aheadTail_ - aheadReady_ >= kHandOnBytes) handOnLocked();
    if (turn >= kReadAheadBytes) {
      // More may be ready: the next turn comes after the other terminals'.
      handOnLocked();
      if (watch_) watch_->Wake();
      return;
    }
  }
}

// Ends the reader as a closed read would: nothing is read after this, and
// the output task takes what is held.
void Terminal::stopWatch() {
  std::shared_ptr<base::ReadyLoop::Watch> w;
  {
    std::lock_guard lock(readerMu_);
    readerClosed_ = true;  // a Start from here on starts nothing
    std::lock_guard pause(pauseMu_);
    w = std::move(watch_);
  }
  if (!w) return;
  w->Stop();  // waits for a turn under way
  std::lock_guard pause(pauseMu_);
  if (!aheadEnded_) {
    aheadEnded_ = true;
    handOnLocked();
  }
}

void Terminal::handOnLocked() {
  if (aheadReady_ == aheadTail_ && !aheadEnded_) return;
  aheadReady_ = aheadTail_;
  kickOutputLocked();
}

bool Terminal::outputDueLocked() const {
  if (aheadReady_ > aheadHead_ && (!paused_ || readerClosing_)) return true;
  return aheadTail_ == aheadHead_ && aheadEnded_;
}

void Terminal::kickOutputLocked() {
  if (!outputStarted_ || outputRunning_ || !outputDueLocked()) return;
  outputRunning_ = true;
  base::Go("pty-output", [this] { outputLoop(); });
}

// Runs while output is due; what makes it due again (a hand-on, a resume,
// the reader's end) starts the next one. The last one, which finds the
// stream ended, lets Close go on.
void Terminal::outputLoop() {
  std::span<char> next;
  {
    std::lock_guard lock(pauseMu_);
    next = outputNext_;
  }
  for (;;) {
    const char* from = nullptr;
    size_t n = 0;
    {
      std::lock_guard lock(pauseMu_);
      if (!outputDueLocked()) {
        // Nothing of this terminal is touched after this: the next task,
        // or Close, may go on at once.
        outputNext_ = next;
        outputRunning_ = false;
        return;
      }
      // Everything held goes, handed on or not: it is in hand already.
      const size_t at = size_t(aheadHead_ % kReadAheadBytes);
      n = std::min({size_t(aheadTail_ - aheadHead_), kReadAheadBytes - at, kReadBufferBytes});
      from = ahead_.get() + at;
    }
    if (n == 0) break;
    auto consumed = [&] {
      std::lock_guard lock(pauseMu_);
      aheadHead_ += n;
      if (aheadReady_ < aheadHead_) aheadReady_ = aheadHead_;
      wakeStalledReaderLocked();
    };
    if (!next.empty()) {
      // Copied where the multiplexer stages output for its clients, the
      // piece needs no copy there, and the ring has its room back at once.
      n = std::min(n, next.size());
      std::memcpy(next.data(), from, n);
      consumed();
      processOutput(std::string_view(next.data(), n));
    } else {
      processOutput(std::string_view(from, n));
      consumed();
    }
    next = processOutputIdle();
  }
  base::Signal done;
  {
    // The stream ended, so the reader reads into the ring no more.
    std::lock_guard lock(pauseMu_);
    done = outputFinished_;
    ahead_.reset();
  }
  finishOutput();
  done.Close();
}

void Terminal::processOutput(std::string_view data) {
  std::lock_guard lock(outputMu_);
  readCount_.fetch_add(1, std::memory_order_relaxed);
  if (outputCallback_) (void)outputCallback_(data, false);
}

std::span<char> Terminal::processOutputIdle() {
  std::lock_guard lock(outputMu_);
  if (outputIdleCallback_) return outputIdleCallback_();
  return {};
}

void Terminal::finishOutput() {
  std::call_once(finishOnce_, [this] {
    base::Signal outDone = outputDone_;
    processDone_.Wait();
    std::function<void(const ChildExited&)> cb;
    {
      std::lock_guard lock(outputMu_);
      completed_ = true;
      cb = std::move(completionCallback_);
      completionCallback_ = nullptr;
    }
    if (cb) cb(processExit_);
    outDone.Close();
  });
}

void Terminal::stopReader() {
  std::optional<base::Signal> done;
  {
    std::lock_guard lock(readerMu_);
    readerClosed_ = true;
    done = readerDone_;
  }
  if (done) {
    {
      std::lock_guard lock(pauseMu_);
      readerClosing_ = true;
      kickOutputLocked();  // bytes held behind a pause go now
    }
    done->Wait();
  } else {
    finishOutput();
  }
}

void Terminal::SetCompletionCallback(std::function<void(const ChildExited&)> cb) {
  {
    std::lock_guard lock(outputMu_);
    if (!completed_) {
      completionCallback_ = std::move(cb);
      return;
    }
  }
  if (cb) cb(processExit_);
}

void Terminal::RequestStop() {
  std::call_once(stopOnce_, [this] { (void)primary_->KillChild(); });
}

void Terminal::Close() {
  std::call_once(closeOnce_, [this] {
    ResumeOutput();
    stopWatch();
    writer_->close();
    RequestStop();
    stopReader();
    (void)primary_->Close();
    processDone_.Wait();
    // As in Suspend: the thread that closes would keep dozens of the
    // emulator's small blocks in its cache, a page each.
    base::FreeOnPassingThread([this] { emu_.reset(); });
  });
}

ChildExited Terminal::Wait() {
  processDone_.Wait();
  return processExit_;
}

// ---- Output path ----

void Terminal::SetOutputCallback(OutputCallback cb) {
  std::lock_guard lock(outputMu_);
  outputCallback_ = std::move(cb);
  defaultOutput_ = false;
}

void Terminal::SetOutputIdleCallback(OutputIdleCallback cb) {
  std::lock_guard lock(outputMu_);
  outputIdleCallback_ = std::move(cb);
}

base::Result<size_t> Terminal::ContinuationMaxBytes() {
  std::lock_guard lock(outputMu_);
  if (!emu_) return base::Unexpected(ErrSuspended);
  return emu_->continuation_max_bytes();
}

void Terminal::VTWrite(std::string_view data) {
  if (data.empty() || !emu_) return;
  emu_->write(data);
  deliverHeldClear();
}

base::Result<emu::WriteResult> Terminal::VTWriteUntil(std::string_view data, unsigned stops) {
  if (!emu_) return base::Unexpected(ErrSuspended);
  emu::WriteResult r = emu_->write_until(data, stops);
  deliverHeldClear();
  return r;
}

// ---- Emulator replacement ----

std::unique_lock<std::mutex> Terminal::lockDefaultOutput() {
  if (defaultOutput_.load()) return std::unique_lock(outputMu_);
  return {};
}

base::Error Terminal::Suspend(base::Writer& w) {
  auto lock = lockDefaultOutput();
  if (!emu_) return ErrSuspended;
  base::Error err;
  // The emulator is thousands of small blocks, and its snapshot's encoding
  // makes and frees more: on the sealing thread, dozens of them would stay
  // in its cache of freed blocks, each keeping a page resident.
  base::FreeOnPassingThread([&] {
    std::string snap;
    emu_->encode_snapshot(snap);
    if (auto r = w.Write(snap); r.err) {
      err = base::Errorf("encoding suspend snapshot: {}", r.err);
      return;
    }
    emu_.reset();
  });
  return err;
}

base::Error Terminal::Resume(base::Reader& r) {
  auto lock = lockDefaultOutput();
  if (emu_) return ErrNotSuspended;
  auto snap = base::ReadAll(r);
  if (!snap) return base::Errorf("decoding suspend snapshot: {}", snap.error());
  emu::Options o = emulatorOptions();
  auto e = emu::Terminal::Decode(*snap, o);
  if (!e) return base::Errorf("decoding suspend snapshot: {}", e.error());
  auto& t = **e;
  bool grapheme = t.mode(kGraphemeClusterBit);
  emu::ModeSet defaults = t.mode_defaults();
  defaults.set(kGraphemeClusterBit, true);
  t.set_mode_defaults(defaults);
  t.set_mode(kGraphemeClusterBit, grapheme);
  t.set_pull_history_on_resize(resizePullScrollback_);
  t.set_terminfo_name(terminfoName_);
  t.set_kitty_image_limit(maxKittyImageBytes_);
  t.set_max_apc_bytes(kittyCommandLimit(maxKittyImageBytes_));
  t.set_capture_limit(loadCallback(programResumeCallback_) ? kProgramResumeCapture : 0);
  t.set_effects(effects_.get());
  emu_ = std::move(*e);
  generation_++;
  return {};
}

base::Error Terminal::ResumeFresh() {
  auto lock = lockDefaultOutput();
  if (emu_) return ErrNotSuspended;
  auto e = newEmulator(size_.Rows, size_.Cols, size_.CellWidth, size_.CellHeight);
  if (!e) return base::Errorf("creating replacement terminal: {}", e.error());
  if (auto err = setDefaultColors(**e, colors_)) {
    return base::Errorf("setting replacement terminal default colors: {}", err);
  }
  emu_ = std::move(*e);
  generation_++;
  return {};
}

// ---- Emulator state ----

base::Error Terminal::Resize(uint16_t rows, uint16_t cols, uint32_t cw, uint32_t ch) {
  if (!emu_) return ErrSuspended;
  JOV_CHECK_ERR(emu_->resize(cols, rows, cw, ch));
  size_ = term::Size{rows, cols, cw, ch};
  if (outputDone_.IsClosed()) return {};
  auto err = pty::resize(*primary_, winsize(size_));
  if (err && !outputDone_.IsClosed()) return err;
  return {};
}

base::Result<std::string> Terminal::Title() {
  if (!emu_) return base::Unexpected(ErrSuspended);
  return emu_->title();
}

base::Result<std::string> Terminal::Pwd() {
  if (!emu_) return base::Unexpected(ErrSuspended);
  return emu_->pwd();
}

base::Error Terminal::SetDefaultColors(const Colors& colors) {
  JOV_CHECK_ERR(colors.Validate());
  if (!emu_) return ErrSuspended;
  JOV_CHECK_ERR(resetDefaultColors(*emu_, colors));
  colors_ = colors;
  reportSchemeChange(resolveScheme(colors));
  return {};
}

void Terminal::reportSchemeChange(emu::ColorScheme s) {
  if (s == scheme_) return;
  scheme_ = s;
  if (emu_ && emu_->mode(kReportColorSchemeBit)) {
    queueReply(s == emu::ColorScheme::kDark ? "\x1b[?997;1n" : "\x1b[?997;2n");
  }
}

base::Result<ModeState> Terminal::Modes() {
  if (!emu_) return base::Unexpected(base::Errorf("reading active screen: {}", ErrSuspended));
  return ModeState{emu_->active_screen(), emu_->modes()};
}

// ---- Input and reader control ----

base::Result<size_t> Terminal::Write(std::string_view data) {
  if (inputWriter_) return inputWriter_(data);
  return writer_->enqueue(data);
}

void Terminal::queueReply(std::string_view data) {
  if (writer_->enqueueReply(data)) {
    logger_.Warn("terminal program is not reading its input, dropping replies to its queries", {"pid", childPID_},
                 {"limit_bytes", int64_t(kReplyLimitBytes)});
  }
}

size_t Terminal::pendingInputBytesForTest() {
  std::lock_guard lock(writer_->mu);
  return writer_->pendingBytes;
}

bool Terminal::droppedRepliesForTest() {
  std::lock_guard lock(writer_->mu);
  return writer_->droppedReplies;
}

void Terminal::PauseOutput() {
  std::lock_guard lock(pauseMu_);
  paused_ = true;
}

void Terminal::ResumeOutput() {
  std::lock_guard lock(pauseMu_);
  paused_ = false;
  kickOutputLocked();
  wakeStalledReaderLocked();
}

void Terminal::wakeStalledReaderLocked() {
  if (!readerStalled_) return;
  readerStalled_ = false;
  if (watch_) watch_->Wake();
}

bool Terminal::OutputPaused() {
  std::lock_guard lock(pauseMu_);
  return paused_;
}

base::Result<term::InputMode> Terminal::InputMode() {
  struct termios tio {};
  if (tcgetattr(primary_->Fd(), &tio) != 0) {
    return base::Unexpected(base::Errorf("reading the console input mode: {}", base::Errno(errno)));
  }
  return term::InputMode{(tio.c_lflag & ECHO) != 0, (tio.c_lflag & ICANON) != 0, (tio.c_lflag & ISIG) != 0};
}

// ---- Callbacks ----

void Terminal::SetTitleChangedCallback(std::function<void(const std::string&)> cb) {
  std::lock_guard lock(effectMu_);
  titleChangedCallback_ = std::move(cb);
}
void Terminal::SetBellCallback(std::function<void()> cb) {
  std::lock_guard lock(effectMu_);
  bellCallback_ = std::move(cb);
}
void Terminal::SetClipboardCallback(std::function<void(const std::string&)> cb) {
  std::lock_guard lock(effectMu_);
  clipboardCallback_ = std::move(cb);
}
void Terminal::SetPwdChangedCallback(std::function<void(const std::string&)> cb) {
  std::lock_guard lock(effectMu_);
  pwdChangedCallback_ = std::move(cb);
}
void Terminal::SetDesktopNotificationCallback(std::function<void(const DesktopNotification&)> cb) {
  std::lock_guard lock(effectMu_);
  desktopNotificationCallback_ = std::move(cb);
}
void Terminal::SetProgressReportCallback(std::function<void(const ProgressReport&)> cb) {
  std::lock_guard lock(effectMu_);
  progressReportCallback_ = std::move(cb);
}
void Terminal::SetProgramStatusCallback(std::function<void(const ProgramStatus&)> cb) {
  std::lock_guard lock(effectMu_);
  programStatusCallback_ = std::move(cb);
}
void Terminal::SetSemanticPromptCallback(std::function<void(const PromptMark&)> cb) {
  std::lock_guard lock(effectMu_);
  semanticPromptCallback_ = std::move(cb);
}
void Terminal::SetResetCallback(std::function<void()> cb) {
  std::lock_guard lock(effectMu_);
  resetCallback_ = std::move(cb);
}

base::Error Terminal::SetProgramResumeCallback(std::function<void(std::string)> cb) {
  bool set = static_cast<bool>(cb);
  {
    std::lock_guard lock(effectMu_);
    programResumeCallback_ = std::move(cb);
  }
  if (emu_) emu_->set_capture_limit(set ? kProgramResumeCapture : 0);
  return {};
}

bool Terminal::CapturesProgramResume() {
  std::lock_guard lock(effectMu_);
  return static_cast<bool>(programResumeCallback_);
}

// ---- Accessors ----

base::Result<uint64_t> Terminal::ReplicaDevice() const {
  if (replicaDevErr_) return base::Unexpected(replicaDevErr_);
  return replicaDev_;
}

base::Result<int> Terminal::ForegroundPID() { return primary_->NewestProcessPID(); }

base::Error Terminal::AppendProcessEntries(std::vector<pty::ProcessEntry>& entries) {
  return primary_->AppendProcessEntries(entries);
}

base::Error Terminal::ClearScreenBuffer() { return pty::clearScreenBuffer(*primary_); }

}  // namespace blocks::terminal::internal::term
