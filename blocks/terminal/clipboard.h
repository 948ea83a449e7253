// The last copy the terminal's program made with OSC 52, kept as a keyed
// hash, its length and its time, so that a copy seen again by other means
// can be recognised without keeping the text.
#pragma once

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

}  // namespace blocks::terminal
