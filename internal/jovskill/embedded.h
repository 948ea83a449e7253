// The skill's templates as the build compiled them into the program.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace internal::jovskill::detail {

struct EmbeddedFile {
  const char* path;  // below the templates folder, "/" separated
  const unsigned char* data;
  size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

// The file's bytes; none for a path the build did not embed.
std::optional<std::string_view> EmbeddedText(std::string_view path);

}  // namespace internal::jovskill::detail
