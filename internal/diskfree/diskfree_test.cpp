#include "internal/diskfree/diskfree.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "base/fs/files.h"

namespace internal::diskfree {
namespace {

TEST(BytesTest, AvailableToTheCallerNotTheWholeVolume) {
  struct statvfs st;
  ASSERT_EQ(::statvfs("/", &st), 0);
  auto got = Bytes("/");
  ASSERT_TRUE(got.has_value());
  EXPECT_LE(*got, static_cast<uint64_t>(st.f_bfree) * st.f_frsize);

  auto missing = Bytes("/no/such/dir/at/all");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_FALSE(Bytes(std::string("/\0x", 3)).has_value());
}

}  // namespace
}  // namespace internal::diskfree
