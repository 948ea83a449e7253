// The last copy the terminal's program made with OSC 52, kept as a keyed
// hash, its length and its time, so that a copy seen again by other means
// can be recognised without keeping the text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/sync/clock.h"

namespace blocks::terminal {

class recentCopy {
 public:
  void remember(std::string_view text, base::Clock::WallTime now);
  // Whether text repeats the copy remembered no more than a second before
  // now (inclusive; a remembered time after now counts as within).
  bool matches(std::string_view text, base::Clock::WallTime now);

 private:
  std::mutex mu_;
  uint64_t hash_ = 0;
  int64_t size_ = 0;
  std::optional<base::Clock::WallTime> at_;
};

// Whether the clipboard worker runs: it is started by a copy and ends when
// no copy waits, so a terminal that copies nothing holds no task for it.
// Shared with the worker, which outlives the block it serves at most by
// its last steps.
struct clipboardWorker {
  std::mutex mu;
  std::condition_variable idle;  // running went false
  bool running = false;
  bool closed = false;  // no worker starts any more
};

}  // namespace blocks::terminal
