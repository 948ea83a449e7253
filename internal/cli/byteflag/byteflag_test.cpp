/*
 * Checks byte sizes both ways: accepted text must give the exact count and its printed form, and
 * refused text must give the full message and leave the old value alone.
 */
#include "internal/cli/byteflag/byteflag.h"

#include <gtest/gtest.h>

#include "base/text/format.h"

namespace internal::cli::byteflag {
namespace {

TEST(ByteSize, AcceptedAndPrinted) {
  struct sizeCase {
    std::string text;
    int64_t bytes;
    std::string printed;
  };
  // The printed form can differ from the input: 2048B prints as 2KiB and 1024MiB as 1GiB.
  for (const auto& c : std::vector<sizeCase>{{"50MiB", 52428800, "50MiB"},
                                             {"1536", 1536, "1536"},
                                             {"2048B", 2048, "2KiB"},
                                             {"0", 0, "0"},
                                             {"3073KiB", 3146752, "3073KiB"},
                                             {"1024MiB", 1073741824, "1GiB"},
                                             {"8589934591GiB", 9223372035781033984, "8589934591GiB"},
                                             {"9223372036854775807", 9223372036854775807, "9223372036854775807"}}) {
    Size s;
    ASSERT_FALSE(s.Set(c.text)) << c.text;
    EXPECT_EQ(s.bytes, c.bytes) << c.text;
    EXPECT_EQ(s.String(), c.printed) << c.text;
  }
  EXPECT_EQ(Size{}.Type(), "size");
}

TEST(ByteSize, Refused) {
  // 8589934592GiB overflows once the unit is applied, while 9223372036854775808 is one past the
  // int64_t maximum with no unit at all.
  for (std::string text : {"10 KiB", "10kib", "1.5GiB", "-1", "+1", "KiB", "", "8589934592GiB",
                           "9223372036854775808", "99999999999999999999999", "1 ", "0x10"}) {
    Size s;
    // A nonzero start reveals a failed Set that writes zero or a partial count.
    s.bytes = 5;
    base::Error err = s.Set(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(), "invalid byte size " + base::Quote(text) + " (use bytes, KiB, MiB, or GiB)");
    EXPECT_EQ(s.bytes, 5) << "value unchanged";
  }
}

}  // namespace
}  // namespace internal::cli::byteflag
