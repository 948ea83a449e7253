// Boost.Regex gives up on a search after a number of states that it estimates
// from the lengths of the text and of the pattern: for a text of 10,000
// characters that is 10^8 states, seconds of backtracking, and the part that
// grows with the pattern has no cap at all. The estimate is made only for
// random-access iterators; for any other iterator the matcher takes
// BOOST_REGEX_MAX_STATE_COUNT as it stands. So the text is read through a
// bidirectional iterator, and the macro is the bound the caller gave the
// current search. The iterator also counts its moves, which measure the
// search's work for the caller.
//
// Both stay in this file. The iterator type is private to it, so the matchers
// built here are instances that no other file can share, and a file elsewhere
// that includes Boost.Regex with the default bound does not clash with them.
#include "internal/jsonschema/regex.h"

#include <cstddef>
#include <exception>
#include <iterator>

namespace internal::jsonschema {
namespace {
// The bound of the search running on this thread, and the moves it made.
thread_local std::ptrdiff_t regex_max_states = 1;
thread_local int64_t regex_moves = 0;
}  // namespace
}  // namespace internal::jsonschema

#define BOOST_REGEX_MAX_STATE_COUNT (::internal::jsonschema::regex_max_states)
#include <boost/regex.hpp>

#include "base/text/utf8.h"

namespace internal::jsonschema {

namespace {

// A pointer into widened text that only steps, so that the matcher keeps to
// the bound it is given (see above), and that counts its moves.
class StepIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = wchar_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const wchar_t*;
  using reference = const wchar_t&;

  StepIterator() = default;
  explicit StepIterator(const wchar_t* p) : p_(p) {}

  reference operator*() const { return *p_; }
  pointer operator->() const { return p_; }
  StepIterator& operator++() {
    ++regex_moves;
    ++p_;
    return *this;
  }
  StepIterator operator++(int) {
    ++regex_moves;
    return StepIterator(p_++);
  }
  StepIterator& operator--() {
    ++regex_moves;
    --p_;
    return *this;
  }
  StepIterator operator--(int) {
    ++regex_moves;
    return StepIterator(p_--);
  }
  bool operator==(const StepIterator&) const = default;

 private:
  const wchar_t* p_ = nullptr;
};

}  // namespace

class Regex {
 public:
  boost::wregex re;
};

void RegexRelease::operator()(Regex* re) const { delete re; }

std::wstring Widen(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    out.push_back(static_cast<wchar_t>(d.rune));
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

base::Result<RegexPtr> CompileRegex(std::string_view pattern) {
  RegexPtr r(new Regex);
  try {
    r->re.assign(Widen(pattern), boost::regex::ECMAScript | boost::regex::no_mod_m | boost::regex::no_mod_s);
  } catch (const std::exception& e) {
    return base::Unexpected(base::New(e.what()));
  }
  return r;
}

RegexSearch SearchRegex(const Regex& r, std::wstring_view text, int64_t max_states) {
  regex_max_states = max_states > 0 ? static_cast<std::ptrdiff_t>(max_states) : 1;
  regex_moves = 0;
  const StepIterator first(text.data()), last(text.data() + text.size());
  RegexMatch match;
  try {
    match = boost::regex_search(first, last, r.re) ? RegexMatch::kYes : RegexMatch::kNo;
  } catch (const std::exception&) {
    // The bound of states, the matcher's bound of nested repeats, or its
    // backtracking stack: all say the search could not finish.
    match = RegexMatch::kTooComplex;
  }
  return {match, regex_moves};
}

}  // namespace internal::jsonschema
