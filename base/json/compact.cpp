#include "base/json/compact.h"

#include <cstring>

#include "base/json/json.h"
#include "base/json/lexical.h"

namespace base::json {

Result<std::string> CompactHTML(std::string_view text) {
  std::string out;
  Writer w(out);
  w.raw(text);
  if (w.error()) return Unexpected(w.error());
  return out;
}

namespace {

// The end of the string whose opening quote is at text[open]: the index of
// its closing quote. The text is valid JSON, so there is one.
size_t StringEnd(std::string_view text, size_t open) {
  size_t at = open + 1;
  for (;;) {
    const void* q = std::memchr(text.data() + at, '"', text.size() - at);
    size_t quote = static_cast<size_t>(static_cast<const char*>(q) - text.data());
    // Escaped when an odd number of backslashes stands before it.
    size_t slashes = 0;
    while (quote - slashes > open + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote;
    at = quote + 1;
  }
}

}  // namespace

Result<std::string> Compact(std::string_view text) {
  if (Error err = internal::Validate(text)) return Unexpected(err);
  std::string out;
  out.reserve(text.size());
  // Runs between white space and strings go over whole; a string is copied
  // as it stands, its spaces included.
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (i < text.size() && text[i] != '"' && !internal::IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    out.append(text.data() + run, i - run);
    if (i == text.size()) break;
    if (text[i] == '"') {
      const size_t end = StringEnd(text, i);
      out.append(text.data() + i, end + 1 - i);
      i = end + 1;
    } else {
      ++i;
    }
  }
  return out;
}

Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent) {
  if (Error err = internal::Validate(text)) return Unexpected(err);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t depth = 0;
  // An opened container indents only once its first element comes, so an
  // empty one stays "[]" or "{}".
  bool pending = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (size_t d = 0; d < depth; ++d) out.append(indent);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (internal::IsSpace(static_cast<unsigned char>(c))) continue;
    if (pending && c != ']' && c != '}') {
      pending = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '[':
      case '{':
        pending = true;
        out.push_back(c);
        break;
      case ']':
      case '}':
        if (pending) {
          pending = false;
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case '"': {
        const size_t end = StringEnd(text, i);
        out.append(text.substr(i, end + 1 - i));
        i = end;
        break;
      }
      default: out.push_back(c); break;
    }
  }
  return out;
}

}  // namespace base::json
