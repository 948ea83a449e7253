#include "internal/treecopy/treecopy.h"

#include <gtest/gtest.h>

namespace internal::treecopy {
namespace {
}  // namespace
}  // namespace internal::treecopy
