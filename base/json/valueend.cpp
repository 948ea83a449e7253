/*
 * Scans bytes through a small state machine whose state, depth and string flags live in the
 * object, so a value may be split between chunks at any byte. Feed gives an offset into the
 * current chunk only, and nullopt while the value is still open.
 */
#include "base/json/valueend.h"

#include "base/json/lexical.h"

namespace base::json {
namespace {

// Takes in numbers and literals loosely: "1true" counts as one token, and the decoder judges it.
bool isTokenByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

}  // namespace

std::optional<size_t> ValueEnd::Feed(std::string_view chunk) {
  for (size_t i = 0; i < chunk.size(); ++i) {
    const auto c = static_cast<unsigned char>(chunk[i]);
    switch (state_) {
      case State::kSpace:
        if (internal::IsSpace(c)) break;
        if (c == '{' || c == '[') {
          state_ = State::kContainer;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::kString;
        } else if (isTokenByte(c)) {
          state_ = State::kToken;
        } else {
          // Cannot begin a value: the decoder names it.
          state_ = State::kDone;
          return i + 1;
        }
        break;
      case State::kToken:
        if (!isTokenByte(c)) {
          state_ = State::kDone;
          // The byte that ends a token is left out: "123 " gives 3, and a space arriving in the
          // next chunk gives 0.
          return i;
        }
        break;
      case State::kString:
        // The flag outlives the call, so a backslash ending one chunk still escapes the first byte
        // of the next.
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          state_ = State::kDone;
          return i + 1;
        }
        break;
      case State::kContainer:
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          // Braces and brackets share one count, so "[}" ends here too and is left to the decoder.
          if (--depth_ == 0) {
            state_ = State::kDone;
            return i + 1;
          }
        }
        break;
      case State::kDone:
        return 0;
    }
  }
  // Reached when an empty chunk follows the end, as the loop then never runs.
  if (state_ == State::kDone) return 0;
  return std::nullopt;
}

}  // namespace base::json
