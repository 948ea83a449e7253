// Where the first JSON value of a stream ends, found a chunk at a time, so
// that a reader of one value from a pipe or socket knows it has the whole
// value without waiting for more (Go's json.Decoder reads one value so).
//
//   base::json::ValueEnd end;
//   while (...) {
//     buf.append(chunk);
//     if (auto n = end.Feed(chunk)) { value = buf.substr(0, buf.size() - chunk.size() + *n); break; }
//   }
//   // At the end of the stream, end.Complete() says whether a bare number or
//   // literal reached it; anything else left open is cut short.
//
// Only the value's extent is found here; the bytes are checked by whoever
// decodes them (Unmarshal), which reports malformed text in its own words:
// a byte that cannot begin a value ends the value just after it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace base::json {

class ValueEnd {
 public:
  // Takes the stream's next bytes. Once the value is complete: the offset in
  // chunk just past it; a number or literal ends at the byte after it, which
  // is not part of it. Nothing after the end is looked at; a call after the
  // end answers 0.
  std::optional<size_t> Feed(std::string_view chunk);
  // Whether a value has begun (anything but whitespace was fed).
  bool Started() const { return state_ != State::kSpace; }
  // At the end of the stream: whether the value fed is complete, a bare
  // number or literal counting as complete there.
  bool Complete() const { return state_ == State::kDone || state_ == State::kToken; }

 private:
  enum class State : unsigned char { kSpace, kToken, kString, kContainer, kDone };
  State state_ = State::kSpace;
  bool in_string_ = false;  // inside a string within a container
  bool escaped_ = false;    // the last byte was a backslash in a string
  size_t depth_ = 0;
};

}  // namespace base::json
