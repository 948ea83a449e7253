/*
 * Walks one JSON text front to back with a single position and no stack of open objects.
 * EnterObject and NextMember move between levels and names, and a reader such as Number or Value
 * consumes the value that a name announces. expectValue_ keeps the order of calls: a name sets it,
 * and a value read or an object opened clears it, so a call out of turn sets failed_ for good. The
 * rules for strings, numbers and skipped values come from the detail scanners, which the lookups
 * use too.
 */
#include "internal/jsonscan/cursor.h"

#include <cstring>

#include "internal/jsonscan/jsonscan.h"
#include "internal/jsonscan/scan_parts.h"

namespace internal::jsonscan {
namespace {

// The end of the member name whose opening quote is at pos, and whether it
// is plain. Names are short and mostly plain, so they are walked byte by
// byte here; anything else goes through the lookups' own string scan.
struct cursorNameEnd {
  size_t end;  // just past the closing quote
  bool plain;
};
std::optional<cursorNameEnd> scanCursorName(std::string_view data, size_t pos) {
  if (pos >= data.size() || data[pos] != '"') return std::nullopt;
  for (size_t i = pos + 1; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"') return cursorNameEnd{i + 1, true};
    if (c < 0x20) return std::nullopt;
    if (c == '\\' || c >= 0x80) break;
  }
  auto s = detail::scanPlainString(data, pos);
  if (!s) return std::nullopt;
  // A name with no escape but with non-ASCII bytes is plain to scanPlainString, yet ASCII
  // comparison cannot settle its case folding, so plain is false here whatever s says.
  return cursorNameEnd{s->end, false};
}

}  // namespace

void Cursor::skipSpace() { pos_ = detail::skipSpace(data_, pos_); }

bool Cursor::EnterObject() {
  if (failed_ || !expectValue_) return fail();
  skipSpace();
  if (pos_ >= data_.size() || data_[pos_] != '{') return false;
  if (depth_ >= kMaxDepth) return fail();
  ++pos_;
  ++depth_;
  first_ = true;
  expectValue_ = false;
  return true;
}

bool Cursor::NextMember(CursorName& name) {
  if (failed_ || expectValue_ || depth_ == 0) return fail();
  skipSpace();
  if (pos_ >= data_.size()) return fail();
  if (first_) {
    // One flag serves all levels: it is cleared before an inner object can close, so the outer
    // object then correctly expects ',' or '}'.
    first_ = false;
    if (data_[pos_] == '}') {
      ++pos_;
      --depth_;
      return false;
    }
  } else if (data_[pos_] == ',') {
    // The next member must start with its name, so ",}" fails below.
    ++pos_;
    skipSpace();
  } else if (data_[pos_] == '}') {
    ++pos_;
    --depth_;
    return false;
  } else {
    return fail();
  }
  auto s = scanCursorName(data_, pos_);
  if (!s) return fail();
  // s->end counts both quotes. In {"id":1} the name opens at 1 and ends at 5, so 5 - 1 - 2 = 2
  // bytes are taken from 2.
  name.Bytes = data_.substr(pos_ + 1, s->end - pos_ - 2);
  name.Plain = s->plain;
  pos_ = detail::skipSpace(data_, s->end);
  if (pos_ >= data_.size() || data_[pos_] != ':') return fail();
  pos_ = detail::skipSpace(data_, pos_ + 1);
  expectValue_ = true;
  return true;
}

bool Cursor::Null() {
  if (failed_ || !expectValue_) return fail();
  skipSpace();
  if (pos_ >= data_.size() || data_[pos_] != 'n') return false;
  // Only four bytes are compared. In nullx the x stays at pos_, where the following NextMember or
  // AtEnd refuses it.
  if (data_.size() - pos_ < 4 || std::memcmp(data_.data() + pos_, "null", 4) != 0) return fail();
  pos_ += 4;
  expectValue_ = false;
  return true;
}

std::optional<bool> Cursor::Bool() {
  if (failed_ || !expectValue_) return fail(), std::nullopt;
  skipSpace();
  if (pos_ >= data_.size() || (data_[pos_] != 't' && data_[pos_] != 'f')) return std::nullopt;
  const bool v = data_[pos_] == 't';
  const std::string_view word = v ? "true" : "false";
  if (data_.size() - pos_ < word.size() || data_.substr(pos_, word.size()) != word) return fail(), std::nullopt;
  pos_ += word.size();
  expectValue_ = false;
  return v;
}

std::optional<std::string_view> Cursor::PlainString() {
  if (failed_ || !expectValue_) return fail(), std::nullopt;
  skipSpace();
  if (pos_ >= data_.size() || data_[pos_] != '"') return std::nullopt;
  auto s = detail::scanPlainString(data_, pos_);
  if (!s) return fail(), std::nullopt;
  // pos_ and expectValue_ stay as they are, so Value can still take the escaped string.
  if (!s->plain) return std::nullopt;
  pos_ = s->end;
  expectValue_ = false;
  return s->bytes;
}

std::optional<std::string_view> Cursor::Number() {
  if (failed_ || !expectValue_) return fail(), std::nullopt;
  skipSpace();
  if (pos_ >= data_.size() || !(data_[pos_] == '-' || (data_[pos_] >= '0' && data_[pos_] <= '9'))) {
    return std::nullopt;
  }
  auto end = detail::skipNumber(data_, pos_);
  if (!end) return fail(), std::nullopt;
  std::string_view text = data_.substr(pos_, *end - pos_);
  pos_ = *end;
  expectValue_ = false;
  return text;
}

std::optional<std::string_view> Cursor::Value() {
  if (failed_ || !expectValue_) return fail(), std::nullopt;
  skipSpace();
  // Passing depth_ makes containers inside the skipped value count together with the objects
  // already open.
  auto end = detail::skipValueAt(data_, pos_, depth_);
  if (!end) return fail(), std::nullopt;
  std::string_view text = data_.substr(pos_, *end - pos_);
  pos_ = *end;
  expectValue_ = false;
  return text;
}

bool Cursor::AtEnd() const {
  // expectValue_ starts out true, so an empty text is not at its end.
  return !failed_ && !expectValue_ && depth_ == 0 && detail::skipSpace(data_, pos_) == data_.size();
}

}  // namespace internal::jsonscan
