/*
 * Looks up files built into the program and turns them into templates at the first request for any
 * of them. parsed() builds one map from path to parse result, and embeddedTemplate() answers from
 * it. EmbeddedText() and embeddedPaths() read the embedded table directly and cause no parsing.
 */
#include "internal/jovskill/templates.h"

#include <map>
#include <string>

#include "base/log.h"
#include "base/text/format.h"
#include "internal/jovskill/embedded.h"

namespace internal::jovskill {

namespace detail {

// The view points into the embedded table and copies nothing; an unknown path gives nullopt.
std::optional<std::string_view> EmbeddedText(std::string_view path) {
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (path == kEmbeddedFiles[i].path) {
      return std::string_view(reinterpret_cast<const char*>(kEmbeddedFiles[i].data), kEmbeddedFiles[i].size);
    }
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

struct parsedTemplates {
  // Keeps failed parses too, so a lookup can tell a missing path from a broken template.
  // std::less<> allows a search by string_view without building a string.
  std::map<std::string, base::Result<base::Template>, std::less<>> byPath;
};

const parsedTemplates& parsed() {
  // Built at the first use of any template; a function-local static is
  // initialised once even when threads race to it.
  static const parsedTemplates all = [] {
    parsedTemplates out;
    for (size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
      const detail::EmbeddedFile& f = detail::kEmbeddedFiles[i];
      // For "hooks/session-start.md" the name is "session-start.md". Without a slash rfind gives
      // npos, and npos + 1 wraps to 0, so the whole path is the name.
      std::string_view path = f.path;
      // Templates are named after their file, as the agents' texts cite them.
      std::string name(path.substr(path.rfind('/') + 1));
      auto t = base::Template::Parse(name, std::string_view(reinterpret_cast<const char*>(f.data), f.size));
      if (!t) {
        base::Logger(base::LoggerOptions{})
            .Error("jovskill: internal error: an embedded template does not parse", {"template", std::string(path)},
                   base::Err(t.error()));
      }
      out.byPath.emplace(std::string(path), std::move(t));
    }
    return out;
  }();
  return all;
}

}  // namespace

base::Result<const base::Template*> embeddedTemplate(std::string_view path) {
  const auto& all = parsed().byPath;
  auto it = all.find(path);
  if (it == all.end()) {
    return base::Unexpected(base::Errorf("jovskill: internal error: no embedded template {}", base::Quote(path)));
  }
  if (!it->second) {
    return base::Unexpected(base::Errorf("jovskill: internal error: the embedded template {} does not parse: {}",
                                         base::Quote(path), it->second.error()));
  }
  // The pointer leads into the static map, which does not change once built, so callers may keep
  // it.
  return &*it->second;
}

std::vector<std::string_view> embeddedPaths() {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < detail::kEmbeddedFileCount; ++i) out.push_back(detail::kEmbeddedFiles[i].path);
  return out;
}

}  // namespace internal::jovskill
