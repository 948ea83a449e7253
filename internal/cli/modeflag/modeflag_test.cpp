/*
 * Checks which texts a socket mode accepts, what it reports afterwards, and that a refusal quotes
 * the text and leaves the value unset.
 */
#include "internal/cli/modeflag/modeflag.h"

#include <gtest/gtest.h>

#include "base/text/format.h"

namespace internal::cli::modeflag {
namespace {

TEST(SocketModeValue, AcceptedAndRefused) {
  struct modeCase {
    std::string text;
    uint32_t perm;
    std::string printed;
  };
  // Leading zeros add nothing to the number, so the long text still means 0660.
  for (const auto& c : std::vector<modeCase>{
           {"600", 0600, "0600"}, {"0600", 0600, "0600"}, {"0660", 0660, "0660"}, {"0770", 0770, "0770"},
           {"0", 0, "0000"}, {"00000000000000000000660", 0660, "0660"}}) {
    SocketMode m;
    ASSERT_FALSE(m.Set(c.text)) << c.text;
    EXPECT_TRUE(m.IsSet());
    EXPECT_EQ(m.Perm(), c.perm);
    EXPECT_EQ(m.String(), c.printed);
  }
  // 0644 and 0777 hold bits for other accounts, 1600 a bit above the owner's, and the run of
  // sevens passes 32 bits.
  for (std::string text : {"0644", "0777", "1600", "rw", "", "-600", "+600", "0o600", "8", "77777777777"}) {
    SocketMode m;
    base::Error err = m.Set(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(), "invalid socket mode " + base::Quote(text) +
                                 " (want octal owner and group permission bits such as 0600 or 0660)");
    EXPECT_FALSE(m.IsSet());
  }
  SocketMode unset;
  EXPECT_EQ(unset.String(), "0600");
  EXPECT_EQ(unset.Perm(), 0u);
  EXPECT_EQ(unset.Type(), "mode");
}

}  // namespace
}  // namespace internal::cli::modeflag
