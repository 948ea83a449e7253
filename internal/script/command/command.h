// Child processes started for a script library: one program by argument
// list (never through a shell), its output captured, discarded or streamed
// in chunks, a time-out, and a stop that reaches the whole process group, so
// grandchildren end with their parent.
//
//   auto p = command::Start(ctx, {.Argv = {"git", "status"}, .Env = env});
//   if (!p) return p.error();           // "git: executable file not found in PATH"
//   (*p)->Done().Wait();
//   auto r = (*p)->Result();             // r->ExitCode, r->Stdout, ...
//
// Each child is looked after by one task that polls its output pipes, its
// input pipe, its pidfd and a wake-up eventfd. Nothing of Lua is known here.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"

namespace base {
class Process;
}

namespace internal::script::command {

// "executable file not found in PATH": the cause of a start whose program
// is nowhere on the command's own PATH.
extern const base::Sentinel ErrNotFound;
// "stdin is closed": WriteStdin without an open input, after CloseStdin or
// after the child has ended.
extern const base::Sentinel ErrStdinClosed;

// How one output stream of the child is handled.
enum class OutputMode : uint8_t {
  OutputCapture = 0,  // read into a buffer, reported in the Result
  OutputDiscard = 1,  // the null device; nothing is read
  OutputStream = 2,   // read and handed out as Chunks
};

// Bytes one captured stream may hold; past it the command is stopped.
inline constexpr size_t kCaptureLimit = size_t{256} << 20;
// The most bytes one read takes, and so one chunk holds.
inline constexpr size_t kReadSize = 32768;
// Chunks queued before the reader stops reading.
inline constexpr size_t kChunkQueueSize = 16;
// How long a stopped child has between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kStopGrace{2};
// How long a pipe may stay quiet after the child's exit before its reader
// gives up on it (a grandchild may hold it open).
inline constexpr std::chrono::seconds kQuietAfterExit{1};

struct Spec {
  // The program and its arguments; Argv[0] names the program.
  std::vector<std::string> Argv;
  // Working directory; empty is the server's own.
  std::string Dir;
  // The whole environment of the child, and the PATH the program is looked
  // up on. Empty gives an empty environment, never the server's.
  std::vector<std::string> Env;
  // Written to standard input, which is then closed.
  std::string Stdin;
  // Keep standard input open for WriteStdin; Stdin is then not written.
  bool OpenStdin = false;
  OutputMode Stdout = OutputMode::OutputCapture;
  OutputMode Stderr = OutputMode::OutputCapture;
  // Every CR LF becomes LF, in captured text and in each chunk.
  bool NormalizeNewlines = false;
  // Stop the child when it runs longer; zero or less is no limit.
  std::chrono::nanoseconds Timeout{0};
  // The end of Start's context does not stop the child.
  bool Detach = false;
  // Called after every chunk that was queued, on the child's task: must be
  // safe from any task and must not block.
  std::function<void()> Notify;
  // Closed when nobody will take chunks any more; later output is dropped.
  base::SignalView Abandon;

  // The clock of the time-out and the stop's grace; the system's when unset.
  base::Clock* Clock = nullptr;
  // Bytes a captured stream may hold; 0 is kCaptureLimit.
  size_t CaptureLimit = 0;
};

struct Chunk {
  bool Stderr = false;
  std::string Data;
};

struct Result {
  // The exit status; -1 when a signal ended the child.
  int ExitCode = -1;
  // The signal that ended the child ("SIGTERM", "SIGKILL"), else empty.
  std::string Signal;
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;

  bool Success() const { return ExitCode == 0 && !TimedOut; }
};

class Process;

// The receive side of a child's chunks, shared by both streams: the chunks
// of one stream stay in order, the two streams interleave as they are read.
class ChunkQueue {
 public:
  // One chunk, or nothing when none is queued.
  std::optional<Chunk> TryRecv();
  // Ready while a chunk is queued.
  base::Waitable Readable() const { return chans_.Readable(); }
  size_t Len() const { return chans_.Len(); }
  // Made by Start for its process.
  explicit ChunkQueue(Process* p) : chans_(kChunkQueueSize), p_(p) {}

 private:
  friend class Process;
  base::Chan<Chunk> chans_;
  Process* p_;
};

class Process : public std::enable_shared_from_this<Process> {
 public:
  struct PassKey {
    explicit PassKey() = default;
  };
  Process(PassKey, Spec& spec);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // Absent when no stream is streamed.
  ChunkQueue* Chunks() { return chunks_.get(); }
  // Closes once the exit has been collected and all output has been read.
  base::SignalView Done() const { return done_; }
  // Closes once the exit has been collected.
  base::SignalView Exited() const { return exited_; }
  bool Running() const { return !exited_.IsClosed(); }
  // The outcome; meaningful once Done has closed.
  base::Result<command::Result> Result() const;
  // Result that moves the captured text out instead of copying it, for a
  // caller that asks once; later calls see empty text.
  base::Result<command::Result> TakeResult();

  // Writes the whole text to the open standard input, bounded by ctx. When
  // ctx ends first, the input is closed and ctx's error returned.
  base::Error WriteStdin(const base::Context& ctx, std::string_view text);
  // Closes the open standard input; twice is harmless.
  void CloseStdin();
  // Sends sig to the child's process group; a child that has ended counts
  // as success.
  base::Error Signal(int sig);
  // SIGTERM to the group, SIGKILL after the grace if the child still runs;
  // once, and nothing once the exit has been collected.
  void Stop();

  // One piped output stream; the loop's own.
  struct Pipe;

 private:
  friend class ChunkQueue;
  friend base::Result<std::shared_ptr<Process>> Start(const base::Context& ctx, Spec spec);
  struct WriteRequest {
    std::string data;
    size_t off = 0;
    std::optional<base::Chan<base::Error>> report;  // absent for the Stdin text
  };

  void wake();
  void loop();
  void reap();
  void closeStdinLocked();  // on the loop, reqMu_ held
  void readPipe(Pipe& p);
  bool deliver(Pipe& p, Chunk c);
  void writeStdin();
  void onTimeout();
  void killGroupIfRunning(int sig, bool* sent);

  // Fixed at start.
  std::vector<std::string> argv_;
  bool normalize_;
  std::function<void()> notify_;
  base::SignalView abandon_;
  base::Clock* clock_;
  size_t captureLimit_;
  pid_t pid_ = -1;
  std::unique_ptr<base::Process> proc_;
  std::unique_ptr<ChunkQueue> chunks_;
  base::Signal exited_;
  base::Signal done_;
  int wakeFd_ = -1;

  // Owned by the loop.
  std::vector<std::unique_ptr<Pipe>> pipes_;
  int stdinFd_ = -1;
  bool closeStdinWhenWritten_ = false;
  std::deque<WriteRequest> writes_;

  // The exit state and the group's signals: a signal is sent only while the
  // child has not been reaped, so its process group still exists.
  mutable std::mutex mu_;
  bool reaped_ = false;
  int exitCode_ = -1;
  int exitSignal_ = 0;
  base::Error waitErr_;
  std::string captureFailure_;  // written by the loop before done_
  std::string stdoutBuf_, stderrBuf_;

  // Requests from other tasks to the loop.
  std::mutex reqMu_;
  bool stdinOpen_ = false;
  bool closeStdinAsked_ = false;
  std::deque<WriteRequest> newWrites_;

  std::atomic<bool> timedOut_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> readerBlocked_{false};
  base::Timer timeoutTimer_;
  base::Timer graceTimer_;
  base::AfterFuncHandle ctxStop_;
  base::AfterFuncHandle abandonWake_;
};

// Starts the child. Every failure reads "<Argv[0]>: <cause>", and nothing
// opened for it stays open.
base::Result<std::shared_ptr<Process>> Start(const base::Context& ctx, Spec spec);

// The base list without the unset names, then the set variables in byte
// order of their names (each replacing entries of its name).
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::map<std::string, std::string>& set,
                                  const std::vector<std::string>& unset);

}  // namespace internal::script::command
