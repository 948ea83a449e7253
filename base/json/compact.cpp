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

namespace {

// The \u escape of "<", ">" or "&" at text[at] (a backslash), as the
// character; 0 for any other escape.
char HTMLEscaped(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at + 1] != 'u' || text.substr(at + 2, 2) != "00") return 0;
  const char hi = text[at + 4];
  const char lo = static_cast<char>(text[at + 5] | 0x20);  // hex digits ignore case
  if (hi == '3' && lo == 'c') return '<';
  if (hi == '3' && lo == 'e') return '>';
  if (hi == '2' && lo == '6') return '&';
  return 0;
}

// The string text[open..end] (quotes included) with its escapes of "<", ">"
// and "&" written as the characters.
void AppendWithoutHTMLEscapes(std::string& out, std::string_view text, size_t open, size_t end) {
  for (size_t i = open; i <= end; ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (const char c = HTMLEscaped(text, i)) {
      out.push_back(c);
      i += 5;
      continue;
    }
    // Any other escape goes over whole, so "\\u003c" stays as it is.
    out.push_back(text[i]);
    out.push_back(text[++i]);
  }
}

Result<std::string> IndentText(std::string_view text, std::string_view prefix, std::string_view indent,
                               bool keepHTMLEscapes) {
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
        if (keepHTMLEscapes) {
          out.append(text.substr(i, end + 1 - i));
        } else {
          AppendWithoutHTMLEscapes(out, text, i, end);
        }
        i = end;
        break;
      }
      default: out.push_back(c); break;
    }
  }
  return out;
}

}  // namespace

Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent) {
  return IndentText(text, prefix, indent, true);
}

Result<std::string> IndentNoHTML(std::string_view text, std::string_view prefix, std::string_view indent) {
  return IndentText(text, prefix, indent, false);
}

}  // namespace base::json
