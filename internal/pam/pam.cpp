#include "internal/pam/pam.h"

#include "base/fs/files.h"

namespace internal::pam {

base::Result<std::unique_ptr<Handle>> Start(std::string_view, std::string_view) {
  return base::Unexpected(base::ErrUnsupported);
}

}  // namespace internal::pam
