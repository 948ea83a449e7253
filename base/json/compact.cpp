#include "base/json/compact.h"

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

Result<std::string> Compact(std::string_view text) {
  if (Error err = internal::Validate(text)) return Unexpected(err);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (internal::IsSpace(static_cast<unsigned char>(c))) continue;
    if (c != '"') {
      out.push_back(c);
      continue;
    }
    // A whole string at once: validated, so its closing quote is the first
    // one not escaped.
    size_t end = i + 1;
    while (text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out.append(text.substr(i, end + 1 - i));
    i = end;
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
        size_t end = i + 1;
        while (text[end] != '"') end += text[end] == '\\' ? 2 : 1;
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
