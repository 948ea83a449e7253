/*
 * Passes program output to the local emulator and to the stream clients under one lock, and runs
 * the timers that act when a terminal goes quiet. The reader calls processOutput for each piece of
 * data and processOutputIdle when a burst ends; the second flushes staged bytes and hands back a
 * buffer for the next read. Output is staged in a shared chunk, so small pieces are joined and
 * direct reads need no copy. A sequence number counts output calls, and its stamped copy tells the
 * timers whether activity has been recorded since. Access through Lock wakes a suspended terminal,
 * while peeks answer from its snapshot.
 */
#include "blocks/terminal/internal/mux/terminal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/heap.h"
#include "blocks/terminal/internal/kittymedium/kittymedium.h"
#include "blocks/terminal/internal/mux/chunk.h"
#include "blocks/terminal/internal/mux/kitty/rewriter.h"
#include "sdk/block/data/data.h"

namespace blocks::terminal::internal::mux {

constinit const base::Sentinel ErrClosed{"mux terminal closed"};
constinit const base::Sentinel ErrNonceZero{"mux client nonce must be nonzero"};
// Chains, not sentinels: the data plane knows a stream's end by the texts of
// its chain's leaves, so the reconnect error must stay a reachable cause.
const base::Error ErrResnapshotRequired =
    base::Errorf("mux client resnapshot required: {}", ::sdk::block::data::ErrReconnectRequired);
// Built from ErrResnapshotRequired, so it must stay below it: objects in one source file are
// initialised in the order they are defined.
const base::Error ErrBufferFull = base::Errorf("mux client buffer full: {}", ErrResnapshotRequired);
constinit const base::Sentinel ErrSnapshotTooLarge{"mux terminal snapshot too large"};

namespace {
std::atomic<base::Clock*> gClock{nullptr};
// Smallest free tail worth reading into; with less left, the staged chunk is sent and a new one
// started.
constexpr size_t kMinReadTail = 4096;
}  // namespace

base::Clock& clock() {
  base::Clock* c = gClock.load();
  // Null means no test clock is set, so the system clock serves.
  return c ? *c : base::SystemClock();
}
void SetClockForTest(base::Clock* c) { gClock.store(c); }

// The rewriter's view of this terminal; every call comes with mu_ held.
struct Terminal::kittyHost final : kitty::Host {
  explicit kittyHost(Terminal& t) : t(t) {}
  base::Result<emu::WriteResult> VTWriteUntil(std::string_view data, unsigned stops) override {
    return t.local_->VTWriteUntil(data, stops);
  }
  void VTWrite(std::string_view data) override { t.local_->VTWrite(data); }
  void FanoutOutput(std::string_view data, bool more) override { t.fanoutOutputLocked(data, more); }
  void FlushPending() override { t.flushPendingLocked(); }
  void FanoutDirect(std::string_view data) override {
    // Goes past the staging chunk, so anything still staged must be flushed first or it would
    // reach clients out of order.
    if (!data.empty() && t.hasClients_.load()) t.fanoutLocked(data, nullptr);
  }
  bool HasClients() override { return t.hasClients_.load(); }
  bool GroundPending() override { return t.pendingGround_ != nullptr; }
  void ApplyGround() override { (void)t.applyGroundMutationsLocked(t.takePendingGroundLocked(), true); }
  void ForceGround(base::Error err) override {
    (void)t.forceGroundMutationsLocked(t.takePendingGroundLocked(), std::move(err));
  }
  bool AtGround() override {
    emu::Terminal* e = t.local_->Emulator();
    // A suspended terminal has no emulator and so counts as not at ground.
    return e && e->at_ground();
  }
  bool HasKittyImage(uint32_t id) override {
    emu::Terminal* e = t.local_->Emulator();
    return e && e->has_kitty_image(id);
  }
  void ReplyToProgram(std::string bytes) override { t.local_->queueReply(bytes); }
  void Debug(std::string_view message, const base::Error& err) override {
    t.opts_.logger.Debug(message, base::Err(err));
  }

  Terminal& t;
};

// ---- Options ----

Option WithMaxClientBacklogBytes(int64_t n) {
  return [n](options& o) {
    // Zero or a negative number keeps the default of 256 MiB.
    if (n > 0) o.maxClientBacklogBytes = size_t(n);
  };
}
Option WithStalledClientTimeout(std::chrono::nanoseconds d) {
  return [d](options& o) {
    if (d.count() > 0) o.stalledClientTimeout = d;
  };
}
Option WithScrollbackCompression(std::chrono::nanoseconds d) {
  // Zero turns compression off, because stampActivityLocked then arms no timer.
  return [d](options& o) { o.compressDelay = d; };
}
Option WithReaderParking(std::chrono::nanoseconds d) {
  return [d](options& o) { o.parkWindow = d; };
}
Option WithIdleSuspend(std::chrono::nanoseconds threshold, std::string dir) {
  return [threshold, dir = std::move(dir)](options& o) {
    o.idleThreshold = threshold;
    o.suspendDir = dir;
  };
}
Option WithLogger(base::Logger logger) {
  return [logger](options& o) { o.logger = logger; };
}
Option WithExitCallback(std::function<void(const term::ChildExited&)> fn) {
  return [fn = std::move(fn)](options& o) { o.exitCallback = fn; };
}
Option WithOutputBurstCallback(std::function<void(Terminal&)> fn) {
  return [fn = std::move(fn)](options& o) { o.outputBurstCallback = fn; };
}

Option WithSealSinkForTest(std::function<std::unique_ptr<base::Writer>(base::Writer& sink)> wrap) {
  return [wrap = std::move(wrap)](options& o) { o.sealSink = wrap; };
}
Option WithSnapshotWriteForTest(std::function<base::Error(const std::string& path, base::Reader& sealed)> write) {
  return [write = std::move(write)](options& o) { o.writeSealed = write; };
}

// Counts what is in memory now: output buffers plus either the live screens or an in-memory
// snapshot. With a 65536-byte buffer, no cache and a sealed snapshot of 1000 bytes, the result is
// 66536 in memory and 65536 once the snapshot is on disk.
uint64_t MemoryUsage::ResidentBytes() const {
  uint64_t n = OutputBufferBytes + OutputCacheBytes;
  if (Suspended) {
    if (SnapshotInMemory) n += SnapshotBytes;
  } else {
    n += Emulator.primary.resident_bytes + Emulator.primary.image_bytes + Emulator.alternate.resident_bytes +
         Emulator.alternate.image_bytes;
  }
  return n;
}

// ---- Construction and close ----

std::shared_ptr<Terminal> Terminal::New(std::unique_ptr<term::Terminal> local, std::vector<Option> opts) {
  auto limit = local->ContinuationMaxBytes();
  if (!limit) {
    std::fprintf(stderr, "mux: reading terminal continuation limit: %s\n", limit.error().message().c_str());
    std::abort();
  }
  // The rest of the package relies on this exact limit, so a mismatch stops the process instead of
  // running on.
  if (*limit != 65536) {
    std::fprintf(stderr, "mux: terminal continuation limit is %zu, want %d\n", *limit, 65536);
    std::abort();
  }
  std::shared_ptr<Terminal> t(new Terminal());
  t->local_ = std::move(local);
  for (auto& o : opts) {
    // An empty option is skipped, since calling an empty std::function would throw.
    if (o) o(t->opts_);
  }
  // An image limit of 0 turns graphics off, so there is nothing to rewrite.
  t->kittyEnabled_ = t->local_->MaxKittyImageBytes() != 0;
  t->kittyHost_ = std::make_unique<kittyHost>(*t);
  t->kitty_ = std::make_unique<kitty::kittyRewriter>(*t->kittyHost_, t->kittyEnabled_, kittymedium::TempDir());
  term::Terminal* lt = t->local_.get();
  Terminal* tp = t.get();
  // The output path holds the local terminal's output lock while it calls
  // these, and they take mu_: so they are set without mu_ held, and before
  // any timer that could suspend through the local terminal is armed.
  lt->SetOutputCallback([tp](std::string_view d, bool more) { return tp->processOutput(d, more); });
  lt->SetOutputIdleCallback([tp] { return tp->processOutputIdle(); });
  {
    // The timers use weak_from_this, which works only because a shared_ptr already owns the
    // terminal here.
    std::lock_guard lock(t->mu_);
    t->stampActivityLocked();
    t->armIdleTimerLocked(t->opts_.idleThreshold);
    t->armParkTimerLocked();
  }
  // completeOutput takes mu_, so this is set after the block above has released it.
  lt->SetCompletionCallback([tp](const term::ChildExited& e) { tp->completeOutput(e); });
  return t;
}

Terminal::~Terminal() { Close(); }

void Terminal::Close() {
  // Runs once; a second caller waits here until the first has finished.
  std::call_once(closeOnce_, [this] {
    // Set before mu_ is taken, so whoever gets the lock next already sees the terminal as closed.
    closed_ = true;
    local_->RequestStop();
    {
      std::lock_guard lock(mu_);
      outputChunk* staged = pending_;
      pending_ = nullptr;
      kitty_->resetLocked();
      if (pendingGround_) {
        pendingGround_->timer.Stop();
        pendingGround_.reset();
      }
      for (auto* rec : {&compressTimer_, &parkTimer_, &idleTimer_}) {
        if (*rec) (*rec)->timer.Stop();
        rec->reset();
      }
      discardSnapshotLocked();
      std::lock_guard clock(clientMu_);
      // A staged chunk without references has no other owner and is freed here; one the reader is
      // still filling is kept by readChunk_ until the last step.
      if (staged && staged->refs == 0) delete staged;
      chunks_.close();
      while (!clients_.empty()) closeClientLocked(*clients_.back(), ErrClosed);
      endPauseLocked();
    }
    // Called without mu_, because the reader's callbacks take that lock and could not finish while
    // it was held here.
    local_->Close();
    // The reader has ended: nothing reads into the handed-out tail any more.
    std::lock_guard lock(mu_);
    std::lock_guard clock(clientMu_);
    setReadChunkLocked(nullptr);
  });
}

term::ChildExited Terminal::Wait() {
  // Opened by completeOutput, so the final output and exit message are queued before any waiter
  // goes on.
  done_.Wait();
  return local_->Wait();
}

// ---- Access ----

base::Error Terminal::Lock(const std::function<base::Error(term::Terminal&)>& fn) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  stampActivityLocked();
  JOV_CHECK_ERR(restoreLocked());
  return fn(*local_);
}

// Unlike Lock, this neither wakes the terminal nor checks for closing nor stamps activity, so fn
// may find no emulator.
void Terminal::Inspect(const std::function<void(term::Terminal&)>& fn) {
  std::lock_guard lock(mu_);
  fn(*local_);
}

base::Error Terminal::Peek(const std::function<void(const std::string&, const std::string&)>& fn) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  // Title and directory were saved with the snapshot, so asking for them neither wakes the
  // terminal nor puts off suspension.
  if (suspended_) {
    fn(suspended_->title, suspended_->pwd);
    return {};
  }
  JOV_ASSIGN_OR_RETURN(std::string title, local_->Title());
  JOV_ASSIGN_OR_RETURN(std::string pwd, local_->Pwd());
  fn(title, pwd);
  return {};
}

base::Result<term::ModeState> Terminal::PeekModes() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Unexpected(ErrClosed);
  if (suspended_) return suspended_->modes;
  return local_->Modes();
}

base::Result<mux::MemoryUsage> Terminal::MemoryUsage() {
  std::lock_guard lock(mu_);
  mux::MemoryUsage m;
  if (closed_) return base::Unexpected(ErrClosed);
  // The whole capacity of the staging chunk counts, not just the bytes filled.
  m.OutputBufferBytes = pending_ ? pending_->cap : 0;
  {
    std::lock_guard clock(clientMu_);
    m.OutputCacheBytes = chunks_.cachedBytes();
  }
  if (suspended_) {
    m.Suspended = true;
    m.SnapshotBytes = suspended_->size;
    m.SnapshotInMemory = suspended_->data != nullptr;
  } else if (auto* e = local_->Emulator()) {
    m.Emulator = e->memory();
  }
  return m;
}

// ---- Output ----

std::span<char> Terminal::processOutput(std::string_view data, bool more) {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  // Raised before anything else, so a compression pass or timer that gets the lock next sees the
  // new output even before it is stamped.
  outputSeq_++;
  // If the restore reports an error, this piece of output goes neither to clients nor to an
  // emulator.
  if (restoreLocked()) return {};
  // The rewriting path is needed only for graphics or for changes waiting for ground; otherwise
  // the bytes go straight through.
  if (!data.empty() && (kittyEnabled_ || pendingGround_)) {
    writeOutputLocked(data, more);
  } else if (data.empty() || !hasClients_.load()) {
    local_->VTWrite(data);
  } else {
    fanoutOutputLocked(data, more);
    // The data may lie in the chunk just sent to clients; the reader's own reference keeps those
    // bytes valid for this write.
    local_->VTWrite(data);
  }
  // The reader takes its next buffer from processOutputIdle.
  return {};
}

std::span<char> Terminal::processOutputIdle() {
  std::span<char> next;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // An idle step without new output does not stamp, so it cannot keep a quiet terminal awake.
    if (outputSeq_ != outputSeqStamped_) stampActivityLocked();
    // A park timer that lapsed in silence is armed again here at the first new output.
    if (!parkTimer_ && opts_.parkWindow.count() > 0 && outputSeq_ != parkOutputSeq_) armParkTimerLocked();
    flushPendingLocked();
    // The next read goes straight into a staging chunk's free tail, so
    // output on its way to clients is not copied at all.
    next = nextReadBufferLocked();
  }
  // Called after mu_ is released, so the callback may use Lock.
  if (opts_.outputBurstCallback && !closed_) opts_.outputBurstCallback(*this);
  return next;
}

void Terminal::fanoutOutputLocked(std::string_view p, bool more) {
  if (p.empty() || !hasClients_.load()) return;
  // The reader filled the chunk's own tail, so growing the length is enough. With 1000 bytes
  // staged, a 200-byte read at offset 1000 just makes the length 1200.
  if (pending_ && p.data() == pending_->buf.get() + pending_->len && p.size() <= pending_->cap - pending_->len) {
    pending_->len += p.size();
    if (!more) flushPendingLocked();
    return;
  }
  size_t staged = pending_ ? pending_->len : 0;
  // Staged bytes go out first to keep the order: 60000 staged and 6000 new would exceed the 65536
  // limit.
  if (staged + p.size() > kChunkBytes) {
    flushPendingLocked();
    staged = 0;
  }
  // Copying pays only when pieces can be joined; a lone small piece with nothing to follow is sent
  // directly below.
  if (p.size() < kChunkBytes && (more || staged > 0)) {
    if (!pending_) {
      std::lock_guard lock(clientMu_);
      pending_ = chunks_.acquireEmpty(kChunkBytes);
    }
    std::memcpy(pending_->buf.get() + pending_->len, p.data(), p.size());
    pending_->len += p.size();
    if (!more) flushPendingLocked();
    return;
  }
  fanoutLocked(p, nullptr);
}

void Terminal::flushPendingLocked() {
  outputChunk* c = pending_;
  // Detached first, so later output starts a new chunk and cannot alter one that clients share.
  pending_ = nullptr;
  if (!c) return;
  if (c->len > 0) {
    c->dataBytesBudget = c->len;
    fanoutLocked(c->data(), c);
    return;
  }
  std::lock_guard lock(clientMu_);
  // An empty chunk that the reader still holds is left alone; setReadChunkLocked recycles it when
  // the reader moves on.
  if (c->refs == 0) chunks_.recycle(c);
}

std::span<char> Terminal::nextReadBufferLocked() {
  if (!hasClients_.load()) {
    std::lock_guard lock(clientMu_);
    setReadChunkLocked(nullptr);
    // An empty span means there is no staging buffer to read into, since without clients nothing
    // needs staging.
    return {};
  }
  // Must come before clientMu_ is taken, as the flush takes that lock itself. At 62000 bytes only
  // 3536 are free, so the chunk is sent.
  if (pending_ && pending_->cap - pending_->len < kMinReadTail) flushPendingLocked();
  std::lock_guard lock(clientMu_);
  if (!pending_) pending_ = chunks_.acquireEmpty(kChunkBytes);
  setReadChunkLocked(pending_);
  return {pending_->buf.get() + pending_->len, pending_->cap - pending_->len};
}

void Terminal::setReadChunkLocked(outputChunk* c) {
  if (c == readChunk_) return;
  // The reader's reference keeps the buffer from being reused while a read may still be filling
  // it.
  if (c) c->refs++;
  outputChunk* old = readChunk_;
  readChunk_ = c;
  if (old) {
    if (--old->refs == 0) {
      // The staging chunk holds no reference of its own: keep it while it is staged.
      if (old != pending_) chunks_.recycle(old);
    }
  }
}

void Terminal::completeOutput(const term::ChildExited& exit) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      stampActivityLocked();
      if (!restoreLocked()) {
        // Bytes the rewriter holds back must come out before the exit message, as no later output
        // will complete them.
        if (kitty_->holding()) kitty_->releaseHoldLocked({});
        auto* e = local_->Emulator();
        if (e && !e->at_ground()) {
          // CAN (0x18) cancels an unfinished escape sequence. Clients and emulator both get it, so
          // their parsers return to ground together and the waiting changes can apply.
          enqueueBytesLocked("\x18");
          local_->VTWrite("\x18");
        }
        auto list = takePendingGroundLocked();
        if (!list.empty()) (void)applyGroundMutationsLocked(list, true);
      }
    }
    // Checked again because Close sets the flag without holding mu_.
    if (!closed_) {
      completedExit_ = exit;
      complete_ = true;
      enqueueEncodableLocked(std::make_shared<childExitedAPC>(exit.ExitCode));
    }
  }
  done_.Close();
  if (opts_.exitCallback) opts_.exitCallback(exit);
}

// ---- Activity, compression and parking ----

std::shared_ptr<Terminal::timerRec> Terminal::armTimer(std::chrono::nanoseconds d,
                                                       void (Terminal::*fired)(const std::shared_ptr<timerRec>&)) {
  auto rec = std::make_shared<timerRec>();
  // Weak references keep a timer from prolonging the terminal's life, and a record already dropped
  // does nothing. The handlers take mu_, which arming callers hold, so they cannot run before the
  // record is stored.
  std::weak_ptr<Terminal> self = weak_from_this();
  std::weak_ptr<timerRec> weakRec = rec;
  rec->timer = clock().AfterFunc(d, [self, weakRec, fired] {
    auto t = self.lock();
    auto r = weakRec.lock();
    if (!t || !r) return;
    ((*t).*fired)(r);
  });
  return rec;
}

void Terminal::stampActivityLocked() {
  lastActivity_ = clock().Monotonic();
  outputSeqStamped_ = outputSeq_;
  if (opts_.compressDelay.count() > 0) {
    compressDirty_ = true;
    armCompressTimerLocked(opts_.compressDelay);
  }
}

void Terminal::armCompressTimerLocked(std::chrono::nanoseconds d) {
  // A running timer is left as it is; when it fires, it works out how much quiet is still missing.
  if (compressTimer_ || closed_ || suspended_) return;
  compressTimer_ = armTimer(d, &Terminal::compressTimerFired);
}

void Terminal::compressTimerFired(const std::shared_ptr<timerRec>& rec) {
  {
    std::lock_guard lock(mu_);
    // A timer that was replaced or stopped while waiting for the lock no longer matches and must
    // do nothing.
    if (compressTimer_ != rec) return;
    compressTimer_.reset();
    auto elapsed = clock().Monotonic() - lastActivity_;
    if (outputSeq_ != outputSeqStamped_) elapsed = std::chrono::nanoseconds(0);
    if (elapsed < opts_.compressDelay) {
      // With a 10-second delay and activity at seconds 0 and 7, the timer fires at 10, finds 3
      // seconds of quiet and waits 7 more.
      armCompressTimerLocked(opts_.compressDelay - elapsed);
      return;
    }
    // Cleared before the pass, so any stamp made during it sets the flag again and ends the pass.
    compressDirty_ = false;
  }
  compressPass();
}

void Terminal::compressPass() {
  bool deflated = false;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || compressDirty_ || outputSeq_ != outputSeqStamped_) return;
      auto* e = local_->Emulator();
      if (!e) return;
      emu::CompressResult r = e->compress_step();
      if (r == emu::CompressResult::kDone) {
        compressPasses_++;
        dropIdleCachesLocked();
        break;
      }
      if (r != emu::CompressResult::kMore) {
        opts_.logger.Debug("scrollback compression unavailable, disabling it",
                           base::Err(base::New("unexpected compression result")));
        opts_.compressDelay = std::chrono::nanoseconds(0);
        return;
      }
      deflated = true;
    }
    // Sleeping between steps with mu_ free lets output and other callers in during a long pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The pages' open blocks lie among what stays, so the heap keeps them
  // unless trimmed, and a terminal gone quiet would stay near the size of
  // its text before deflating: one trim per pass that deflated a page.
  if (deflated) base::ReleaseFreedMemory();
}

uint64_t Terminal::compressPassesForTest() {
  std::lock_guard lock(mu_);
  return compressPasses_;
}

void Terminal::dropIdleCachesLocked() {
  kitty_->dropBuffers();
  local_->ReleaseIdleReadAhead();
  std::lock_guard lock(clientMu_);
  // A chunk the reader was given must stay, even when empty, because a read may be writing into
  // it.
  if (pending_ && pending_->len == 0 && pending_ != readChunk_) {
    chunks_.recycle(pending_);
    pending_ = nullptr;
  }
  // Swapping with an empty vector gives its storage back, which clear() would not do.
  std::vector<std::shared_ptr<Client>>().swap(wake_);
  chunks_.clear();
}

void Terminal::armParkTimerLocked() {
  if (opts_.parkWindow.count() <= 0 || parkTimer_) return;
  // Remembers the count at arming, so the timer can tell whether output came during the window.
  parkOutputSeq_ = outputSeq_;
  parkTimer_ = armTimer(opts_.parkWindow, &Terminal::parkTimerFired);
}

void Terminal::parkTimerFired(const std::shared_ptr<timerRec>& rec) {
  std::lock_guard lock(mu_);
  if (parkTimer_ != rec) return;
  parkTimer_.reset();
  if (closed_) return;
  // Silence leaves the timer unarmed until the next output; a paused stream keeps it running, as
  // its quiet says nothing about the program.
  if (outputSeq_ != parkOutputSeq_ || outputPaused_.load()) armParkTimerLocked();
}

}  // namespace blocks::terminal::internal::mux
