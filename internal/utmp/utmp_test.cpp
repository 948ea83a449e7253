/*
 * Checks the exact text of the error and that base::Is still finds base::ErrUnsupported inside it.
 */
#include "internal/utmp/utmp.h"

#include <gtest/gtest.h>

#include "base/fs/files.h"

namespace internal::utmp {
namespace {

TEST(Utmp, UnsupportedWrapsTheStandardError) {
  base::Error err = Unsupported();
  EXPECT_EQ(err.message(), "utmp: unsupported operation");
  EXPECT_TRUE(base::Is(err, base::ErrUnsupported));
}

}  // namespace
}  // namespace internal::utmp
