// The lexical pieces of JSON text that the files of base/json share:
// whitespace, quoting of strings and of single bytes, number text both ways,
// whole-text validation, and the case fold test of member names. Not part of
// base/json's interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::json::internal {

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte as the reader's messages show it: 'x', '\n', '\x01', '"', '\''.
std::string QuoteChar(unsigned char c);

// True when name is ASCII and has no lower-case letter, so that its fold
// keys (base::AppendFoldKeys) are the name itself.
bool FoldIsIdentity(std::string_view name);

// s as a JSON string with the writer's escapes.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

// Shortest text that reads back to v: plain decimal for 1e-6 <= |v| < 1e21,
// else exponent form ("1e+21", "1e-7"). single: v is a float32.
void AppendFloat(std::string& out, double v, bool single);

// Reads a JSON number as a double (or float32). Out of range (overflow) gives
// false; underflow rounds to zero or a subnormal as usual.
bool ParseFloat(std::string_view text, bool single, double& out);

// Validates one whole JSON text (one value, whitespace around).
Error Validate(std::string_view text);

}  // namespace base::json::internal
