/*
 * Pins the word lists and the shape of a label: the tables are checked for order, length, repeats
 * and plain lowercase letters, and drawn labels are split and looked up in them.
 */
#include "internal/haiku/haiku.h"

#include <set>

#include <gtest/gtest.h>

namespace internal::haiku {
namespace {

TEST(Haiku, ListsAreFixedAndInTableOrder) {
  EXPECT_EQ(kAdjectives.front(), "amber");
  EXPECT_EQ(kAdjectives[23], "quiet");
  EXPECT_EQ(kAdjectives.back(), "wispy");
  EXPECT_EQ(kNouns.front(), "atoll");
  EXPECT_EQ(kNouns[16], "meadow");
  EXPECT_EQ(kNouns[33], "willow");
  EXPECT_EQ(kNouns[34], "alcove");
  EXPECT_EQ(kNouns.back(), "vale");
  std::set<std::string_view> adj(kAdjectives.begin(), kAdjectives.end());
  std::set<std::string_view> nouns(kNouns.begin(), kNouns.end());
  // A set drops repeats, so a size equal to the table's length shows that every word is different.
  EXPECT_EQ(adj.size(), 36u);
  EXPECT_EQ(nouns.size(), 48u);
  for (auto w : adj) EXPECT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string_view::npos) << w;
  for (auto w : nouns) EXPECT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string_view::npos) << w;
}

TEST(Haiku, AdjNounJoinsOneWordOfEachList) {
  std::set<std::string_view> adj(kAdjectives.begin(), kAdjectives.end());
  std::set<std::string_view> nouns(kNouns.begin(), kNouns.end());
  std::set<std::string> seen;
  for (int i = 0; i < 2000; i++) {
    std::string label = AdjNoun();
    // The first hyphen is the separator because no word contains one, which the letter check of
    // the other test guarantees.
    auto dash = label.find('-');
    ASSERT_NE(dash, std::string::npos) << label;
    EXPECT_TRUE(adj.count(std::string_view(label).substr(0, dash))) << label;
    EXPECT_TRUE(nouns.count(std::string_view(label).substr(dash + 1))) << label;
    seen.insert(label);
  }
  // 2000 draws from 1728 labels: far more than a handful of distinct ones.
  EXPECT_GT(seen.size(), 500u);
}

}  // namespace
}  // namespace internal::haiku
