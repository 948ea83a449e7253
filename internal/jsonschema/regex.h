// The regular expressions of "pattern" and "patternProperties": ECMA-262
// syntax without flags, matched against code points, with a bound on the work
// of each search. The matcher behind them is heavy to compile, so only
// regex.cpp sees it.
//
//   JOV_ASSIGN_OR_RETURN(RegexPtr re, CompileRegex("^[a-z]+$"));
//   RegexSearch found = SearchRegex(*re, Widen(text), 100'000);
//   if (found.match == RegexMatch::kYes) ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace internal::jsonschema {

// A compiled pattern; only regex.cpp knows what is inside.
class Regex;
struct RegexRelease {
  void operator()(Regex* re) const;
};
using RegexPtr = std::unique_ptr<Regex, RegexRelease>;

// CompileRegex compiles an ECMA-262 pattern without flags: "^" and "$" mark
// the ends of the text and "." matches no line terminator. The error is the
// matcher's description of what is wrong.
base::Result<RegexPtr> CompileRegex(std::string_view pattern);

// Widen decodes UTF-8 into code points (an invalid byte reads as U+FFFD), the
// text a search reads; one widened text can meet several patterns.
std::wstring Widen(std::string_view utf8);

enum class RegexMatch {
  kYes,
  kNo,
  // The search gave up: it visited max_states states of the matcher (or ran
  // out of backtracking room) without an answer. Nothing is known about the
  // text.
  kTooComplex,
};

struct RegexSearch {
  RegexMatch match;
  // How many times the matcher stepped forward or back through the text
  // (again and again where it backtracks): the measure of the search's work
  // that its caller can charge.
  int64_t moves;
};

// SearchRegex looks for the pattern anywhere in text (ECMA-262 test is
// unanchored). It gives up after max_states states (at least one).
RegexSearch SearchRegex(const Regex& re, std::wstring_view text, int64_t max_states);

}  // namespace internal::jsonschema
