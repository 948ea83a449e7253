#include "internal/jsonarg/jsonarg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace internal::jsonarg {
namespace {

// The system's error text in lower case, as every message here is written.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return base::Unexpected(base::New(fmt::format("open {}: {}", path, ErrnoText(errno))));
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return base::Unexpected(base::New(fmt::format("read {}: {}", path, ErrnoText(errno))));
      break;
    }
  }
  return out;
}

base::Result<std::string> ReadStream(std::istream& in) {
  std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return base::Unexpected(base::New("read failed"));
  return out;
}

}  // namespace

base::Result<std::string> Read(std::string_view arg, std::istream* input) {
  if (arg.empty()) return base::Unexpected(base::New("JSON argument must not be empty"));
  std::string source;
  base::Result<std::string> text;
  if (arg == "-") {
    if (input == nullptr) return base::Unexpected(base::New("reading JSON from stdin: stdin is unavailable"));
    source = "stdin";
    text = ReadStream(*input);
  } else if (arg.front() == '@') {
    if (arg.size() == 1) return base::Unexpected(base::New("JSON file path after @ must not be empty"));
    const std::string path(arg.substr(1));
    source = "file " + base::Quote(path);
    text = ReadFile(path);
  } else {
    source = "argument";
    text = std::string(arg);
  }
  if (!text) return base::Unexpected(base::Errorf("reading JSON from {}: {}", source, text.error()));

  const std::string_view trimmed = base::TrimSpace(*text);
  if (trimmed.empty()) return base::Unexpected(base::New(fmt::format("JSON from {} must not be empty", source)));
  // The reader's own message would only repeat an offset into text the user
  // can see; the source is what tells them where to look.
  base::json::Raw value;
  if (base::json::Unmarshal(trimmed, value)) {
    return base::Unexpected(base::New(fmt::format("invalid JSON in {}", source)));
  }
  if (trimmed.front() != '{') return base::Unexpected(base::New(fmt::format("JSON from {} must be an object", source)));
  return std::string(trimmed);
}

}  // namespace internal::jsonarg
