// Walk: one pass over a JSON text that checks it and reports its structure to
// a visitor, building nothing itself.
//
// The script libraries turn JSON into Lua values with it: their visitor builds
// the tables directly, and they fall back to the full decoder whenever Walk
// gives false, so Walk never needs to explain a failure.
//
// A visitor is any type with these members, each returning true to go on and
// false to stop the walk (Walk then returns false at once):
//
//   bool VisitNull();
//   bool VisitBool(bool value);
//   bool VisitNumber(std::string_view text);   // a view into the payload
//   bool VisitString(std::string text);        // decoded
//   bool VisitObjectStart();
//   bool VisitObjectKey(std::string key);      // decoded
//   bool VisitObjectEnd();
//   bool VisitArrayStart();
//   bool VisitArrayEnd();
//
// Walk is a template over the visitor, so every call is a direct one.
// Events already delivered stay delivered when the walk fails later; a visitor
// that builds something discards it when Walk returns false.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/text/utf8.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/jsonscan/scan_parts.h"

namespace internal::jsonscan {

namespace detail {

template <class V>
struct walkParser {
  std::string_view payload;
  V& visitor;
  std::ptrdiff_t pos = 0;

  size_t at() const { return size_t(pos); }
  bool atEnd() const { return at() >= payload.size(); }
  void skipSpace() { pos = std::ptrdiff_t(detail::skipSpace(payload, at())); }

  bool literal(std::string_view word) {
    if (payload.size() - at() < word.size() || payload.substr(at(), word.size()) != word) return false;
    pos += std::ptrdiff_t(word.size());
    return true;
  }

  // Recursion is bounded by kMaxDepth containers, so the stack is too.
  bool value(int depth) {
    skipSpace();
    if (atEnd()) return false;
    switch (payload[at()]) {
      case '"': {
        auto s = scanString(payload, at());
        if (!s) return false;
        pos = std::ptrdiff_t(s->end);
        return visitor.VisitString(std::move(s->text));
      }
      case '[':
        return depth < kMaxDepth && array(depth + 1);
      case '{':
        return depth < kMaxDepth && object(depth + 1);
      case 't':
        return literal("true") && visitor.VisitBool(true);
      case 'f':
        return literal("false") && visitor.VisitBool(false);
      case 'n':
        return literal("null") && visitor.VisitNull();
      default: {
        auto end = skipNumber(payload, at());
        if (!end) return false;
        std::string_view text = payload.substr(at(), *end - at());
        pos = std::ptrdiff_t(*end);
        return visitor.VisitNumber(text);
      }
    }
  }

  bool array(int depth) {
    ++pos;
    if (!visitor.VisitArrayStart()) return false;
    skipSpace();
    if (!atEnd() && payload[at()] == ']') {
      ++pos;
      return visitor.VisitArrayEnd();
    }
    for (;;) {
      if (!value(depth)) return false;
      skipSpace();
      if (atEnd()) return false;
      const char c = payload[at()];
      ++pos;
      if (c == ']') return visitor.VisitArrayEnd();
      if (c != ',') return false;
      skipSpace();
    }
  }

  bool object(int depth) {
    ++pos;
    if (!visitor.VisitObjectStart()) return false;
    skipSpace();
    if (!atEnd() && payload[at()] == '}') {
      ++pos;
      return visitor.VisitObjectEnd();
    }
    for (;;) {
      auto name = scanString(payload, at());
      if (!name) return false;
      pos = std::ptrdiff_t(name->end);
      skipSpace();
      if (atEnd() || payload[at()] != ':') return false;
      ++pos;
      if (!visitor.VisitObjectKey(std::move(name->text))) return false;
      if (!value(depth)) return false;
      skipSpace();
      if (atEnd()) return false;
      const char c = payload[at()];
      ++pos;
      if (c == '}') return visitor.VisitObjectEnd();
      if (c != ',') return false;
      skipSpace();
    }
  }
};

}  // namespace detail

// True when payload is exactly one valid JSON value (whitespace around it
// allowed), valid UTF-8 throughout, nested at most kMaxDepth deep, and the
// visitor never asked to stop.
template <class V>
bool Walk(std::string_view payload, V& visitor) {
  if (!base::ValidString(payload)) return false;
  detail::walkParser<V> p{payload, visitor, 0};
  if (!p.value(0)) return false;
  p.skipSpace();
  return p.atEnd();
}

}  // namespace internal::jsonscan
