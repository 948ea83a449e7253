#include "internal/jsonarg/jsonarg.h"

#include "base/text/format.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "base/text/strings.h"

namespace internal::jsonarg {
base::Result<std::string> Read(std::string_view arg, base::Reader* input) {
  if (arg.empty()) return base::Unexpected(base::New("JSON argument must not be empty"));
  std::string source;
  base::Result<std::string> text;
  if (arg == "-") {
    if (input == nullptr) return base::Unexpected(base::New("reading JSON from stdin: stdin is unavailable"));
    source = "stdin";
    text = base::ReadAll(*input);
  } else if (arg.front() == '@') {
    if (arg.size() == 1) return base::Unexpected(base::New("JSON file path after @ must not be empty"));
    const std::string path(arg.substr(1));
    source = "file " + base::Quote(path);
    text = base::ReadFile(path);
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
