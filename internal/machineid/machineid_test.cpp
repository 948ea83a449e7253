/*
 * Checks that differently written forms of one machine id derive the same identifier, that
 * unusable ids derive none, and that Key() agrees with a direct derivation from the system's id,
 * also across threads.
 */
#include "internal/machineid/machineid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/encoding/hash.h"

namespace internal::machineid {
namespace {

bool IsLowerHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(MachineID, DeriveNormalisesAndRejects) {
  const std::string base_id = detail::Derive("0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(IsLowerHex32(base_id));
  // Case, hyphens and surrounding white space do not matter.
  EXPECT_EQ(detail::Derive("0123456789ABCDEF0123456789ABCDEF"), base_id);
  EXPECT_EQ(detail::Derive("01234567-89ab-cdef-0123-456789abcdef"), base_id);
  EXPECT_EQ(detail::Derive("  0123456789abcdef0123456789abcdef\n"), base_id);
  EXPECT_NE(detail::Derive("0123456789abcdef0123456789abcdee"), base_id);
  // The identifier does not reveal the machine id.
  EXPECT_EQ(base_id.find("0123456789abcdef"), std::string::npos);
  // Some of these fail only after normalising: "0000-0000" becomes eight zeros, and "0123 4567"
  // keeps its inner space because only the ends are trimmed.
  for (std::string_view bad : {"", " \n", "----", "00000000000000000000000000000000", "0000-0000", "xyz",
                               "0123456789abcdef0123456789abcdeg", "0123 4567"}) {
    EXPECT_EQ(detail::Derive(bad), "") << bad;
  }
}

TEST(MachineID, DeriveIsHmacOfTheNormalisedID) {
  // Key = the normalised id, message = the constant's ASCII bytes, first 16 bytes of the MAC.
  const base::Sha256Digest mac = base::HmacSha256("a1b2c3", detail::kAppConstant);
  // "A1-B2-C3" normalises to "a1b2c3", the key used above.
  EXPECT_EQ(detail::Derive("A1-B2-C3"), base::HexEncode(std::span<const uint8_t>(mac.data(), 16)));
  EXPECT_EQ(detail::kAppConstant.size(), 32u);
}

TEST(MachineID, KeyIsStableAndComputedOnce) {
  const std::string first = Key();
  const std::string raw = detail::ReadSystemMachineID();
  EXPECT_EQ(first, detail::Derive(raw));
  // On a system without a machine id both sides above are empty, so the form is checked only when
  // an id was read.
  if (!raw.empty()) {
    EXPECT_TRUE(IsLowerHex32(first)) << first;
  }
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  // Each thread writes its own element of a vector sized beforehand, so no lock is needed.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&got, i] { got[i] = Key(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, first);
}

}  // namespace
}  // namespace internal::machineid
