// Waiting for many descriptors on a few threads.
//
// A ReadyLoop is a handful of epoll threads. Each watch registers one
// descriptor with one of them and has its handler called there whenever the
// descriptor may have become ready, when someone wakes it, or at the
// deadline it set: many long waits (a terminal's output, an idle
// connection) then hold no thread each, and a loop with nothing ready and
// no deadline sleeps without waking.
//
// Readiness is edge-triggered: a handler is called once per change, so it
// reads (or writes) until the call would block, or, to let the other watches
// of its thread have their turn first, stops early and calls Wake, which
// runs it again after them. A handler that does neither hears nothing more
// until the descriptor sees new data, however much is still unread.
//
//   auto w = base::ReadyLoop::Shared().Add(fd, base::ReadyLoop::kReadable, [&](uint32_t ready) {
//     ... read until EAGAIN, or a bounded turn and then w->Wake() ...
//   });
//   ...
//   (*w)->Stop();  // after this the handler neither runs nor will run
//
// Handlers run on the loop's threads with no lock held; one watch's handler
// never runs twice at once. A handler must not block for long: every other
// watch of its thread waits meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

class ReadyLoop {
 public:
  // The bits a handler is called with. The first four are the descriptor's
  // own (epoll's values); kWoken and kDue say that Wake or the deadline
  // called it, and may come with them.
  static constexpr uint32_t kReadable = 0x001;
  static constexpr uint32_t kWritable = 0x004;
  static constexpr uint32_t kError = 0x008;
  static constexpr uint32_t kHangup = 0x010;
  static constexpr uint32_t kWoken = uint32_t{1} << 30;
  static constexpr uint32_t kDue = uint32_t{1} << 29;
  using Handler = std::function<void(uint32_t ready)>;
  using Clock = std::chrono::steady_clock;

  class Watch;

  // A loop of at most threads threads, each named name (as ps shows the
  // first 15 bytes). A thread starts with the first watch given to it; a
  // new watch goes to the thread that has the fewest.
  ReadyLoop(std::string name, int threads);
  // Stops and joins the threads. Every watch must have been stopped.
  ~ReadyLoop();
  ReadyLoop(const ReadyLoop&) = delete;
  ReadyLoop& operator=(const ReadyLoop&) = delete;

  // The loop the process shares: one thread per four usable CPUs, at
  // least one. It lives as long as the process.
  static ReadyLoop& Shared();

  // Add watches fd for events (kReadable, kWritable or both; errors and
  // hang-ups are always heard). The caller keeps fd open until the watch
  // is stopped: a descriptor closed under a watch could be reused, and the
  // watch's next change would reach a stranger's file. Readiness at the
  // time of the call is reported as a first change.
  Result<std::unique_ptr<Watch>> Add(int fd, uint32_t events, Handler handler);

  // How many of the loop's threads have started.
  int ThreadsStarted();

 private:
  struct Shard;
  struct Entry;
  friend class Watch;

  std::string name_;
  std::mutex mu_;  // guards the choice of a shard
  std::vector<std::unique_ptr<Shard>> shards_;
};

class ReadyLoop::Watch {
 public:
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Wake has the handler called soon with kWoken, from any thread. From
  // the handler itself it calls the handler again once the other watches
  // due on its thread have run. Wakes before that call coalesce into one.
  void Wake();
  // WakeAt has the handler called with kDue once when has passed; it
  // replaces the deadline set before. Clock::time_point::max() clears it.
  void WakeAt(Clock::time_point when);
  // Stop removes the descriptor from the loop. Once it returns the handler
  // is not running and never runs again; from inside the handler it
  // returns at once, and the run under way is the last. Idempotent.
  void Stop();

 private:
  friend class ReadyLoop;
  explicit Watch(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
  std::shared_ptr<Entry> e_;
};

}  // namespace base
