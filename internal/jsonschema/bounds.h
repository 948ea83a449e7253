// The bounds of one validation, shared by the check of generic values
// (validate.cpp) and the check over JSON text (validate_text.cpp), which must
// meet every bound exactly where the other does.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json.h"

namespace internal::jsonschema::bounds {

// How many schemas one validation may enter on top of each other. A recursive
// schema spends a few levels per level of the value, and values are at most
// kMaxDepth deep; a chain of references that never moves into the value (such
// as {"$ref": "#"}) runs into this bound instead of the stack's.
inline constexpr int kMaxFrames = 8 * base::json::kMaxDepth;

// The frame bound alone does not keep a loop off the end of the stack: a
// frame's size depends on the build (over 12 KB with sanitizers and
// optimisation) and threads' stacks differ in size. So the depth reached is
// measured too, against the end of the thread's own stack less this margin,
// which the deepest check still needs for what it calls (formatting, a
// regular expression search).
inline constexpr size_t kStackMargin = size_t(256) << 10;

// The address of the calling frame, to measure how deep the recursion went
// (the frame address, not a local's, which a sanitizer may move elsewhere).
inline const char* StackMark() { return static_cast<const char*>(__builtin_frame_address(0)); }

// The lowest address the validation of this thread may reach; null when the
// thread's stack cannot be told, and only the frame bound holds.
inline const char* StackFloor() {
  thread_local const char* const floor = []() -> const char* {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
    void* low = nullptr;
    size_t size = 0;
    int err = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (err != 0 || low == nullptr) return nullptr;
    return static_cast<const char*>(low) + std::min(size / 4, kStackMargin);
  }();
  return floor;
}

// How many schema applications one validation may spend. Valid schemas can
// still make the work grow exponentially with the value's depth (a recursive
// "oneOf" tries every branch at every level), so the work is bounded: at
// least kMinSteps, and for a large value kStepsPerValue for each of its
// values, where each kBytesPerValue bytes of a string or a member name count
// as one value more (patterns search them).
inline constexpr int64_t kMinSteps = 200'000;
inline constexpr int64_t kStepsPerValue = 64;
inline constexpr int64_t kBytesPerValue = 16;

// Pattern searches are charged to the same budget: a step, and one more for
// each kRegexMovesPerStep moves of the matcher through the text. A search may
// visit kRegexStates states plus kRegexStatesPerChar for each code point, but
// no more than kRegexStatesPerStep for each step left. A search that gives up
// is a bound met like the others: nothing is known about the text, so the
// value fails.
inline constexpr int64_t kRegexMovesPerStep = 4;
inline constexpr int64_t kRegexStates = 100'000;
inline constexpr int64_t kRegexStatesPerChar = 32;
inline constexpr int64_t kRegexStatesPerStep = 4;

// Whole numbers, without a call into the maths library: every finite double
// of magnitude 2^52 or more is whole, and below that the conversion to an
// integer drops exactly the fraction.
inline bool IsInteger(double d) {
  if (!std::isfinite(d)) return false;
  if (std::fabs(d) >= 4503599627370496.0) return true;
  return static_cast<double>(static_cast<int64_t>(d)) == d;
}

// A string's length as "minLength" and "maxLength" count it: code points.
inline size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Whether d is a multiple of step. Decimal steps such as 0.1 have no exact
// double, so a quotient within a few units of rounding of a whole number
// counts as whole.
inline bool MultipleOf(double d, double step) {
  double q = d / step;
  return std::isfinite(q) && std::fabs(q - std::nearbyint(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
}

}  // namespace internal::jsonschema::bounds
