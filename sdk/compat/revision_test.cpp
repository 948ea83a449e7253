#include "sdk/compat/revision.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/json/json.h"

namespace sdk::compat {
namespace {

TEST(Negotiate, Table) {
  struct Case {
    Range ours, theirs;
    std::optional<uint32_t> want;  // none: no common revision
  } cases[] = {
      {{0, 31}, {0, 40}, 31},
      {{0, 31}, {5, 9}, 9},
      {{0, 31}, {32, 40}, std::nullopt},
      {{3, 31}, {0, 2}, std::nullopt},
      {{0, 31}, {31, 31}, 31},
      {{0, 31}, {0, 0}, 0},
      {{7, 7}, {7, 7}, 7},
      {{0, 31}, {9, 5}, std::nullopt},  // an inverted range holds nothing
      {{0, 0xffffffff}, {0xfffffffe, 0xffffffff}, 0xffffffff},  // unsigned throughout
  };
  for (const auto& c : cases) {
    auto got = Negotiate(c.ours, c.theirs);
    std::string what = c.ours.String() + " with " + c.theirs.String();
    if (!c.want) {
      ASSERT_FALSE(got) << what;
      const RangeError* e = base::As<RangeError>(got.error());
      ASSERT_NE(e, nullptr) << what;
      EXPECT_EQ(e->Ours, c.ours);
      EXPECT_EQ(e->Theirs, c.theirs);
    } else {
      ASSERT_TRUE(got) << what;
      EXPECT_EQ(got->value(), *c.want) << what;
    }
  }
  EXPECT_EQ(Negotiate({0, 31}, {32, 40}).error().message(), "compat: no common revision: ours 0..31, theirs 32..40");
}

TEST(Revision, TextAndRanges) {
  EXPECT_EQ(Revision(31).String(), "31");
  EXPECT_EQ(Revision(4294967295u).String(), "4294967295");
  Range r{7, 7};
  EXPECT_EQ(r.String(), "7..7");
  EXPECT_TRUE(r.Contains(7));
  EXPECT_FALSE(r.Contains(6));
  EXPECT_FALSE(r.Contains(8));
  EXPECT_EQ((Range{0, 31}).String(), "0..31");

  EXPECT_EQ(KindRequest.String(), "request");
  EXPECT_EQ(KindResponse.String(), "response");
  EXPECT_EQ(KindEvent.String(), "event");
  EXPECT_EQ(Kind{3}.String(), "kind(3)");
  EXPECT_EQ(Kind{255}.String(), "kind(255)");
  EXPECT_EQ(DirectionDown.String(), "down");
  EXPECT_EQ(DirectionUp.String(), "up");
  EXPECT_EQ(Direction{2}.String(), "direction(2)");
}

TEST(Revision, JSON) {
  EXPECT_EQ(*base::json::Marshal(Revision(12)), "12");
  Revision r;
  ASSERT_FALSE(base::json::Unmarshal("4294967295", r));
  EXPECT_EQ(r.value(), 4294967295u);
  EXPECT_TRUE(base::json::Unmarshal("4294967296", r));
  EXPECT_TRUE(base::json::Unmarshal("-1", r));
  EXPECT_TRUE(base::json::Unmarshal("\"3\"", r));
  EXPECT_EQ(r.value(), 4294967295u);
}

}  // namespace
}  // namespace sdk::compat
