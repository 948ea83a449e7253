/*
 * Checks the mapping of single runes and of whole strings, including a rune that has no one-rune
 * upper case and a stray byte that becomes U+FFFD.
 */
#include "base/text/case.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SimpleCase, MapsRunesOneToOne) {
  EXPECT_EQ(SimpleToUpper(U'a'), U'A');
  EXPECT_EQ(SimpleToUpper(U'é'), U'É');
  EXPECT_EQ(SimpleToLower(U'Σ'), U'σ');
  EXPECT_EQ(SimpleToUpper(U'ß'), U'ß');  // its upper case is two runes
  EXPECT_EQ(SimpleToUpper(U'1'), U'1');
  EXPECT_EQ(ToUpperSimple("straße ÿ\xff"), "STRAßE Ÿ\xef\xbf\xbd");
  EXPECT_EQ(ToLowerSimple("ÀÉÎ ABC"), "àéî abc");
}

}  // namespace
}  // namespace base
