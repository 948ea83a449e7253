// The little UTF-8 and white-space handling that binding texts need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace sdk::block::input::detail {

inline constexpr int32_t kRuneError = 0xFFFD;

// DecodeRune reads the first character of s: the code point and its length in
// bytes. An empty s gives (kRuneError, 0); a byte that does not start a valid,
// shortest-form sequence gives (kRuneError, 1).
std::pair<int32_t, size_t> DecodeRune(std::string_view s);

// DecodeLastRune is DecodeRune for the last character of s.
std::pair<int32_t, size_t> DecodeLastRune(std::string_view s);

// AppendRune appends r in UTF-8; a value that is no Unicode scalar value
// (negative, a surrogate, above U+10FFFF) is written as U+FFFD.
void AppendRune(std::string& out, int32_t r);

// IsUnicodeSpace: the White_Space property.
bool IsUnicodeSpace(int32_t r);

// TrimSpace removes Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

// IsBlank: the six ASCII blanks (space, \t, \n, \v, \f, \r).
constexpr bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// AsciiLower lowers A-Z only; names in the tables are plain ASCII.
std::string AsciiLower(std::string_view s);

}  // namespace sdk::block::input::detail
