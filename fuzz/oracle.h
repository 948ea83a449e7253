// What every fuzz target shares: the entry point it defines, and how it stops
// when a property it checks does not hold.
//
// A broken property is a finding like a crash: the target says on stderr what
// broke and aborts, so libFuzzer keeps the input and the replay test fails on
// it. Inputs a target cannot use (a text that is not JSON, a schema that does
// not resolve) are no failure: the target returns 0 and the fuzzer moves on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

template <class... A>
[[noreturn]] void Fail(const char* file, int line, const char* check, fmt::format_string<A...> f, A&&... a) {
  std::string msg = fmt::format("fuzz oracle failed at {}:{}: ({}) ", file, line, check);
  msg += fmt::format(f, std::forward<A>(a)...);
  msg += '\n';
  std::fputs(msg.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

// A text for a failure message: quoted, cut short when long.
inline std::string Show(std::string_view s) { return base::QuoteExcerpt(s, 200); }

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether view lies inside text (an empty view at its end counts).
inline bool Inside(std::string_view view, std::string_view text) {
  auto b = reinterpret_cast<uintptr_t>(text.data());
  auto v = reinterpret_cast<uintptr_t>(view.data());
  return v >= b && v + view.size() <= b + text.size();
}

}  // namespace fuzz

// FUZZ_CHECK(cond, "format", args...): fails the input when cond is false.
#define FUZZ_CHECK(cond, ...)                                            \
  do {                                                                   \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, __VA_ARGS__); \
  } while (0)
