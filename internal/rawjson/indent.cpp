#include "internal/rawjson/indent.h"

#include "base/json/json.h"
#include "base/text/strings.h"

namespace internal::rawjson {
namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies the string token starting at data[i] (a quote) and returns the index after it.
size_t CopyString(std::string_view data, size_t i, std::string& out) {
  const size_t start = i++;
  while (i < data.size()) {
    const char c = data[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    ++i;
    if (c == '"') break;
  }
  out.append(data.substr(start, i - start));
  return i;
}

base::Error Check(std::string_view data) {
  base::json::Raw value;
  return base::json::Unmarshal(data, value);
}

std::string Layout(std::string_view data, bool pretty, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(data.size() + data.size() / 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int d = 0; d < depth; ++d) out += indent;
  };
  for (size_t i = 0; i < data.size();) {
    const char c = data[i];
    if (IsJSONSpace(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      i = CopyString(data, i, out);
      continue;
    }
    if (!pretty) {
      out += c;
      ++i;
      continue;
    }
    switch (c) {
      case '{':
      case '[': {
        out += c;
        ++i;
        size_t j = i;
        while (j < data.size() && IsJSONSpace(data[j])) ++j;
        if (j < data.size() && (data[j] == '}' || data[j] == ']')) {
          out += data[j];
          i = j + 1;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        ++i;
        break;
      case ',':
        out += c;
        newline();
        ++i;
        break;
      case ':':
        out += ": ";
        ++i;
        break;
      default:
        out += c;
        ++i;
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> Indent(std::string_view data, std::string_view prefix, std::string_view indent) {
  JOV_CHECK_ERR(Check(data));
  return Layout(base::TrimSpace(data), true, prefix, indent);
}

base::Result<std::string> Compact(std::string_view data) {
  JOV_CHECK_ERR(Check(data));
  return Layout(data, false, {}, {});
}

}  // namespace internal::rawjson
