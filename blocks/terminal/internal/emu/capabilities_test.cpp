/*
 * Checks that lookup returns the installed table's values unchanged, then tries an alias, a
 * string, a boolean and two absent names.
 */
#include "blocks/terminal/internal/emu/capabilities.h"

#include <gtest/gtest.h>

#include "internal/terminfo/terminfo.h"

namespace blocks::terminal::internal::emu {
namespace {

TEST(CapabilitiesTest, AnswersFromTheInstalledEntry) {
  const Capabilities& caps = BuiltinCapabilities();
  for (const auto& c : ::internal::terminfo::Capabilities()) {
    auto got = caps.lookup(c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.value) << c.name;
  }
  EXPECT_EQ(caps.lookup("Co"), std::optional<std::string>("256"));
  EXPECT_EQ(caps.lookup("Smulx"), std::optional<std::string>("\x1b[4:%p1%dm"));
  // A boolean that is present gives an empty string, which is distinct from nullopt for an absent
  // name.
  EXPECT_EQ(caps.lookup("am"), std::optional<std::string>(""));
  EXPECT_EQ(caps.lookup("zz"), std::nullopt);
  EXPECT_EQ(caps.lookup(""), std::nullopt);
}

}  // namespace
}  // namespace blocks::terminal::internal::emu
