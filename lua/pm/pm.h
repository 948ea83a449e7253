// Lua 5.1 patterns over byte strings: compiled into a small program, which
// each thread keeps for the patterns it repeats, and matched by a
// backtracking machine whose backtracking lives on an explicit stack, so deep
// nesting costs heap, not native stack.
//
//   auto r = lua::pm::Find("(%a+)=(%d+)", "x=10", 0, 1);
//   if (r.err) ... r.err->String() ...
//   r.matches[0].Capture(2)  // 0-based offset of "x"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/signal.h"

namespace lua::pm {

// Nesting deeper than this is "pattern/input too complex".
inline constexpr int kMaxDepth = 1000000;

struct Error {
  static constexpr int kEOS = -1;
  static constexpr int kNoPos = -2;
  int Pos = kNoPos;
  std::string Message;
  // The search stopped because its done signal fired; Message is empty.
  bool Canceled = false;
  std::string String() const;
};

class MatchData {
 public:
  size_t CaptureLength() const { return captures.size(); }
  uint32_t Capture(size_t i) const { return captures[i] >> 1; }
  bool IsPosCapture(size_t i) const { return (captures[i] & 1) != 0; }
  std::vector<uint32_t> captures;
};

struct FindResult {
  std::vector<MatchData> matches;
  std::optional<Error> err;
  // Where the search goes on when it stopped at its limit with subject left
  // to search; -1 when it searched to the end. A search from there finds
  // what one search without the limit would have found next.
  int resume = -1;
};

// Searches subject from offset for up to limit matches (negative: no limit).
// A leading '^' anchors. done, when given, is polled every few thousand steps.
FindResult Find(std::string_view pattern, std::string_view subject, int offset, int limit,
                const base::SignalView* done = nullptr);
// The same with '^' an ordinary byte everywhere.
FindResult FindUnanchored(std::string_view pattern, std::string_view subject, int offset, int limit,
                          const base::SignalView* done = nullptr);

}  // namespace lua::pm
