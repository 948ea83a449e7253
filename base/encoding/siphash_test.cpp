/*
 * Pins SipHash24 to known outputs and checks that the key matters.
 */
#include "base/encoding/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(SipHashTest, ReferenceVectors) {
  SipKey key{};
  for (int i = 0; i < 16; ++i) key[i] = uint8_t(i);
  std::string msg;
  // Lengths 0, 8 and 15 cover an empty text, one whole word with no leftover, and one word with
  // the longest leftover of 7 bytes.
  for (int i = 0; i < 15; ++i) msg.push_back(char(i));
  struct Case {
    size_t len;
    uint64_t want;
  } cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}};
  for (const auto& c : cases) EXPECT_EQ(SipHash24(key, msg.substr(0, c.len)), c.want) << c.len;
}

TEST(SipHashTest, TheKeyChangesTheHash) {
  SipKey a{}, b{};
  // Only the key's last byte differs.
  b[15] = 1;
  EXPECT_NE(SipHash24(a, "text"), SipHash24(b, "text"));
  EXPECT_NE(RandomSipKey(), RandomSipKey());
}

}  // namespace
}  // namespace base
