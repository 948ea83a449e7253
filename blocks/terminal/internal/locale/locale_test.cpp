/*
 * Runs a table of environments through Env and compares each result whole, so the order of entries
 * counts as well as their text: the supplied LC_CTYPE=C.UTF-8 must come last, and an LC_CTYPE=C it
 * replaces must be gone from its old place.
 */
#include "blocks/terminal/internal/locale/locale.h"

#include <gtest/gtest.h>

namespace blocks::terminal::internal::locale {
namespace {

using ::internal::environ::List;

TEST(EnvTest, SuppliesUTF8) {
  struct Case {
    List in;
    List want;
    bool err;
  };
  const Case cases[] = {
      {{"A=1"}, {"A=1", "LC_CTYPE=C.UTF-8"}, false},
      {{"LANG=C.UTF-8"}, {"LANG=C.UTF-8"}, false},
      {{"LANG=C"}, {"LANG=C", "LC_CTYPE=C.UTF-8"}, false},
      // A locale this system does not have is dropped, not passed on.
      {{"LANG=xx_NOPE.UTF-8", "LC_TIME=nope"}, {"LC_CTYPE=C.UTF-8"}, false},
      {{"LC_CTYPE=C", "LANG=C.UTF-8"}, {"LANG=C.UTF-8", "LC_CTYPE=C.UTF-8"}, false},
      {{"LC_CTYPE=C.UTF-8", "LANG=C"}, {"LC_CTYPE=C.UTF-8", "LANG=C"}, false},
      {{"LC_ALL=", "LANG=C.UTF-8"}, {"LC_ALL=", "LANG=C.UTF-8"}, false},
      {{"LC_ALL=C.UTF-8", "LC_CTYPE=C"}, {"LC_ALL=C.UTF-8", "LC_CTYPE=C"}, false},
      {{"LC_ALL=C"}, {"LC_ALL=C"}, true},
      {{"LC_ALL=nope", "LANG=C"}, {"LANG=C", "LC_CTYPE=C.UTF-8"}, false},
  };
  for (const auto& c : cases) {
    auto r = Env(c.in);
    // The first input entry names the failing row; an empty input has none to index, hence the
    // guard.
    EXPECT_EQ(r.env, c.want) << (c.in.empty() ? "" : c.in[0]);
    EXPECT_EQ(static_cast<bool>(r.err), c.err) << (c.in.empty() ? "" : c.in[0]);
  }
}

}  // namespace
}  // namespace blocks::terminal::internal::locale
