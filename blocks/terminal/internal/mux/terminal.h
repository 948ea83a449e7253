// The multiplexed terminal: the only way to a local terminal's emulator.
//
// It guards the emulator with its lock, feeds it every piece of program
// output and, in the same step, queues that output once for every stream
// client (one shared, reference-counted chunk, never a copy per client).
// Size, reset, clear and theme changes are ground mutations: applied to the
// emulator, and announced to the clients, only where the parser is at ground.
//
// Lock order, never reversed: the local terminal's output lock (held by the
// reader), then mu_, then clientMu_. Client writers and the stall timer take
// only clientMu_. Callbacks that run under mu_ (emulator effects, onResize)
// must not take it again.
//
// Every timer of this package comes from one clock (SetClockForTest), so tests
// drive them with a FakeClock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "blocks/terminal/internal/mux/inband.h"
#include "blocks/terminal/internal/term/terminal.h"

namespace blocks::terminal::internal::mux {

namespace kitty {
class kittyRewriter;
}

extern const base::Sentinel ErrClosed;                // "mux terminal closed"
extern const base::Sentinel ErrNonceZero;             // "mux client nonce must be nonzero"
extern const base::Error ErrResnapshotRequired;    // "mux client resnapshot required: data stream reconnect required"
extern const base::Error ErrBufferFull;            // "mux client buffer full: " + resnapshot required
extern const base::Sentinel ErrSnapshotTooLarge;      // "mux terminal snapshot too large"

inline constexpr size_t kChunkBytes = 65536;
inline constexpr size_t kPauseAboveBytes = size_t{2} << 20;
inline constexpr size_t kResumeAtOrBelowBytes = size_t{1} << 20;
inline constexpr size_t kPoolCacheBytes = 512 * 1024;
inline constexpr size_t kSnapshotLimitBytes = size_t{320} << 20;
inline constexpr std::chrono::milliseconds kGroundTimeout{250};

// The package's clock; the system clock unless a test set another.
base::Clock& clock();
void SetClockForTest(base::Clock* c);

class Terminal;
class Client;
struct outputChunk;

// One change that waits for the parser to reach ground.
class groundMutation {
 public:
  virtual ~groundMutation() = default;
  virtual base::Error apply(term::Terminal& t) = 0;
  // What every client receives where the change took effect; null for nothing.
  virtual std::shared_ptr<const chunkEncodable> event() const = 0;
  virtual bool isResize() const { return false; }
};

struct Mutation {
  std::shared_ptr<groundMutation> mutation;
};

Mutation ResizeMutation(term::Size size, ClientID owner, std::function<void()> onResize);
base::Result<Mutation> DefaultColorsMutation(const term::DefaultColors& colors);

struct MemoryUsage {
  bool Suspended = false;
  emu::MemoryReport Emulator{.compression_supported = false};
  uint64_t SnapshotBytes = 0;
  bool SnapshotInMemory = false;
  uint64_t OutputBufferBytes = 0;
  uint64_t OutputCacheBytes = 0;
  uint64_t ResidentBytes() const;
};

struct options {
  size_t maxClientBacklogBytes = size_t{256} << 20;
  std::chrono::nanoseconds stalledClientTimeout = std::chrono::seconds(192);
  std::chrono::nanoseconds compressDelay{0};
  std::chrono::nanoseconds parkWindow{0};
  std::chrono::nanoseconds idleThreshold{0};
  std::string suspendDir;
  base::Logger logger;
  std::function<void(const term::ChildExited&)> exitCallback;
  std::function<void(Terminal&)> outputBurstCallback;
  // For tests: wraps the sink a snapshot is sealed into, and replaces the
  // write of a sealed snapshot to its file.
  std::function<std::unique_ptr<base::Writer>(base::Writer& sink)> sealSink;
  std::function<base::Error(const std::string& path, base::Reader& sealed)> writeSealed;
};
using Option = std::function<void(options&)>;

Option WithMaxClientBacklogBytes(int64_t n);
Option WithStalledClientTimeout(std::chrono::nanoseconds d);
Option WithScrollbackCompression(std::chrono::nanoseconds d);
Option WithReaderParking(std::chrono::nanoseconds d);
Option WithIdleSuspend(std::chrono::nanoseconds threshold, std::string dir);
Option WithLogger(base::Logger logger);
Option WithExitCallback(std::function<void(const term::ChildExited&)> fn);
Option WithOutputBurstCallback(std::function<void(Terminal&)> fn);
Option WithSealSinkForTest(std::function<std::unique_ptr<base::Writer>(base::Writer& sink)> wrap);
Option WithSnapshotWriteForTest(std::function<base::Error(const std::string& path, base::Reader& sealed)> write);

// A chunk pool: 14 power-of-two classes from 8 bytes to 64 KiB, cached up to
// 512 KiB of cost (capacity + 64 bytes each). Guarded by the client lock.
class chunkPool {
 public:
  ~chunkPool();
  outputChunk* acquire(std::string_view data);
  outputChunk* acquireEmpty(size_t capacity);
  outputChunk* acquireEncodable(std::shared_ptr<const chunkEncodable> m);
  void release(outputChunk* c);
  void recycle(outputChunk* c);
  void clear();
  void close();
  size_t cachedBytes() const { return cachedBytes_; }

 private:
  static int classOf(size_t n);
  // The kept chunks by size class, made at the first chunk kept: a
  // terminal no client has read from keeps none.
  std::unique_ptr<std::array<std::vector<outputChunk*>, 14>> classes_;
  size_t cachedBytes_ = 0;
  bool closed_ = false;
};

// A client's queue of chunks.
class chunkQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  void push(outputChunk* c);
  outputChunk* pop();
  bool canPush(size_t n, size_t limit) const { return limit >= budget_ && limit - budget_ >= n; }
  size_t budget() const { return budget_; }
  void clear(chunkPool& pool);
  size_t tailCapacityForTest() const { return tail_.capacity(); }

 private:
  outputChunk* head_ = nullptr;
  std::vector<outputChunk*> tail_;
  size_t start_ = 0;
  size_t budget_ = 0;
};

class Client {
 public:
  base::SignalView Done() const { return done_; }
  // Why the client closed; none for a plain Close.
  base::Error Err();
  base::Error Close();
  uint64_t nonce() const { return nonce_; }
  // For tests: nothing queued and nothing being written.
  bool idleForTest();

 private:
  friend class Terminal;
  // One run of the client's writer: the bootstrap first, then the queue
  // until it is empty (true: wait for the next ring) or the client closed.
  bool writeQueued();
  base::Error writeAll(std::string_view b);
  void ring() { (void)doorbell_.TrySend('w'); }

  std::shared_ptr<Terminal> terminal_;
  std::shared_ptr<base::Writer> writer_;
  uint64_t nonce_ = 0;
  int index_ = -1;
  // Rung when the queue stops being empty: the writer waits for it on the
  // process's watches, so a quiet client holds no thread.
  base::Chan<char> doorbell_{1};
  base::Signal done_;
  std::string encoded_;
  std::string bootstrap_;
  chunkQueue pending_;
  bool bootstrapping_ = true;
  bool writing_ = false;
  uint64_t drained_ = 0;
  uint64_t drainedAtPause_ = 0;
  base::Error err_;
  bool closed_ = false;
};

class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  static std::shared_ptr<Terminal> New(std::unique_ptr<term::Terminal> local, std::vector<Option> opts = {});
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Access to the emulator.
  base::Error Lock(const std::function<base::Error(term::Terminal&)>& fn);
  void Inspect(const std::function<void(term::Terminal&)>& fn);
  base::Error Peek(const std::function<void(const std::string& title, const std::string& pwd)>& fn);
  base::Result<term::ModeState> PeekModes();

  // Forwarders, without the lock.
  int ChildPID() const { return local_->ChildPID(); }
  bool ChildIsShell() const { return local_->ChildIsShell(); }
  const std::vector<std::string>& ResumedProgram() const { return local_->ResumedProgram(); }
  std::shared_ptr<::internal::pty::Primary> Primary() const { return local_->Primary(); }
  uint64_t CgroupID() const { return local_->CgroupID(); }
  base::SignalView ChildWaited() const { return local_->ChildWaited(); }
  base::Result<uint64_t> ReplicaDevice() const { return local_->ReplicaDevice(); }
  base::Result<term::InputMode> InputMode() { return local_->InputMode(); }
  base::Result<int> ForegroundPID() { return local_->ForegroundPID(); }
  base::Error AppendProcessEntries(std::vector<::internal::pty::ProcessEntry>& e) {
    return local_->AppendProcessEntries(e);
  }

  term::ChildExited Wait();
  base::SignalView Done() const { return done_; }
  base::Result<mux::MemoryUsage> MemoryUsage();
  void Close();

  // Stream clients.
  base::Result<std::shared_ptr<Client>> RegisterClient(std::shared_ptr<base::Writer> writer, uint64_t nonce,
                                                       ClientID owner);

  // Ground mutations.
  base::Error Schedule(std::vector<Mutation> mutations);
  base::Error Resize(term::Size size, ClientID owner, std::function<void()> onResize);
  void SetPendingResizeOwner(ClientID owner);
  base::Error Reset();
  base::Error Clear();
  base::Error SetDefaultColors(const term::DefaultColors& colors);

  // Idle suspend: seals the emulator away now if allowed (then writes the
  // snapshot file outside the lock); false when refused or already suspended.
  base::Result<bool> Suspend();
  bool Suspended();

  // The local terminal's callbacks; public for tests and benchmarks that
  // feed output as the reader would (through term::Terminal::processOutput).
  std::span<char> processOutput(std::string_view data, bool more);
  std::span<char> processOutputIdle();
  void completeOutput(const term::ChildExited& exit);

  // For tests.
  bool outputPausedForTest() const { return outputPaused_.load(); }
  size_t clientCountForTest();
  uint64_t compressPassesForTest();
  bool groundPendingForTest();
  term::Terminal& localForTest() { return *local_; }

 private:
  friend class Client;
  struct timerRec;
  struct pendingGround;
  struct suspendedSnapshot;
  struct diskCommit;
  struct kittyHost;
  Terminal() = default;

  // Output.
  void fanoutOutputLocked(std::string_view p, bool more);
  void flushPendingLocked();
  void fanoutLocked(std::string_view data, outputChunk* chunk);
  void enqueueBytesLocked(std::string_view data);
  void enqueueEncodableLocked(std::shared_ptr<const chunkEncodable> m);
  std::span<char> nextReadBufferLocked();
  void setReadChunkLocked(outputChunk* c);
  void writeOutputLocked(std::string_view data, bool more);

  // Clients (clientMu_ held).
  void closeClientLocked(Client& c, base::Error err);
  void closeClientsLocked(const base::Error& err);
  void pauseOutputLocked();
  void resumeOutputIfCaughtUpLocked();
  void resumeOutputLocked();
  void endPauseLocked();
  void pauseTimerFired(const std::shared_ptr<timerRec>& rec);
  int firstCaughtUpLocked() const;
  base::Result<std::string> snapshotLocked();

  // Ground mutations (mu_ held).
  base::Error scheduleGroundMutationsLocked(std::vector<std::shared_ptr<groundMutation>> list);
  base::Error applyGroundMutationsLocked(const std::vector<std::shared_ptr<groundMutation>>& list, bool messages);
  base::Error forceGroundMutationsLocked(const std::vector<std::shared_ptr<groundMutation>>& list,
                                         base::Error cause);
  std::vector<std::shared_ptr<groundMutation>> takePendingGroundLocked();
  void groundTimerFired(const std::shared_ptr<pendingGround>& rec);

  // Activity and timers (mu_ held).
  void stampActivityLocked();
  base::Error restoreLocked();
  void armIdleTimerLocked(std::chrono::nanoseconds d);
  void idleTimerFired(const std::shared_ptr<timerRec>& rec);
  void idleCheckLocked(const std::shared_ptr<timerRec>& rec);
  base::Result<bool> suspendLocked();
  std::optional<diskCommit> captureCommitLocked();
  void runCommit(diskCommit c);
  void discardSnapshotLocked();
  void armCompressTimerLocked(std::chrono::nanoseconds d);
  void compressTimerFired(const std::shared_ptr<timerRec>& rec);
  void compressPass();
  void dropIdleCachesLocked();
  void armParkTimerLocked();
  void parkTimerFired(const std::shared_ptr<timerRec>& rec);
  std::shared_ptr<timerRec> armTimer(std::chrono::nanoseconds d, void (Terminal::*fired)(const std::shared_ptr<timerRec>&));

  std::mutex mu_;
  std::unique_ptr<term::Terminal> local_;
  bool complete_ = false;
  term::ChildExited completedExit_;
  base::Signal done_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> hasClients_{false};
  outputChunk* pending_ = nullptr;
  outputChunk* readChunk_ = nullptr;

  std::mutex clientMu_;
  std::vector<std::shared_ptr<Client>> clients_;
  chunkPool chunks_;
  std::atomic<bool> outputPaused_{false};
  std::shared_ptr<timerRec> pauseTimer_;
  std::vector<std::shared_ptr<Client>> wake_;

  std::shared_ptr<pendingGround> pendingGround_;
  bool kittyEnabled_ = false;
  // Declared before the rewriter, which keeps a reference to it.
  std::unique_ptr<kittyHost> kittyHost_;
  std::unique_ptr<kitty::kittyRewriter> kitty_;
  options opts_;

  std::chrono::steady_clock::time_point lastActivity_;
  uint64_t outputSeq_ = 0;
  uint64_t outputSeqStamped_ = 0;
  std::shared_ptr<timerRec> compressTimer_;
  bool compressDirty_ = false;
  uint64_t compressPasses_ = 0;
  std::shared_ptr<timerRec> parkTimer_;
  std::shared_ptr<timerRec> idleTimer_;
  std::shared_ptr<suspendedSnapshot> suspended_;
  uint64_t parkOutputSeq_ = 0;
  std::once_flag closeOnce_;
};

}  // namespace blocks::terminal::internal::mux
