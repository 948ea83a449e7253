#include "base/sparse.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using SMap = SparseMap<std::string, int>;

TEST(SparseMap, UnsetReadsAsEmptyAndReadsMakeNothing) {
  static_assert(sizeof(SMap) == sizeof(void*));
  SMap m;
  const SMap& c = m;
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.size(), 0u);
  EXPECT_FALSE(c.contains("a"));
  EXPECT_EQ(c.find("a"), c.end());
  EXPECT_THROW((void)c.at("a"), std::out_of_range);
  // Writable iteration and lookups on an unset map find nothing.
  int seen = 0;
  for (auto& [k, v] : m) seen += v;
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(m.find("a"), m.end());
  EXPECT_EQ(m.erase("a"), 0u);
  EXPECT_TRUE(c.empty());
  // Another unset map still reads empty after all that.
  EXPECT_TRUE(SMap().map().empty());
}

TEST(SparseMap, WritesCopiesAndAssignmentsKeepMapSemantics) {
  SMap m;
  m["b"] = 2;
  m.emplace("a", 1);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("a"), 1);
  const std::map<std::string, int>& view = m;
  EXPECT_EQ(view, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  std::string order;
  for (const auto& [k, v] : static_cast<const SMap&>(m)) order += k;
  EXPECT_EQ(order, "ab");

  // A copy is its own map: writes to either leave the other alone.
  SMap copy = m;
  copy["a"] = 10;
  m.erase("b");
  EXPECT_EQ(copy.at("a"), 10);
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(m.at("a"), 1);
  EXPECT_EQ(m.size(), 1u);
  m = copy;
  EXPECT_TRUE(m == copy);
  m["c"] = 3;
  EXPECT_FALSE(copy.contains("c"));

  // Erasing through a found iterator, then assigning maps whole.
  auto it = m.find("c");
  ASSERT_NE(it, m.end());
  m.erase(it);
  EXPECT_FALSE(m.contains("c"));
  m = std::map<std::string, int>{{"x", 7}};
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("x"), 7);
  m = std::map<std::string, int>{};
  EXPECT_TRUE(m.empty());

  SMap moved = std::move(copy);
  EXPECT_EQ(moved.size(), 2u);
}

TEST(SparseString, ReadsAsTheTextItWasGiven) {
  static_assert(sizeof(SparseString) == sizeof(void*));
  struct Case {
    const char* set;
    bool empty;
  };
  for (const Case& c : {Case{"", true}, Case{"#", false}, Case{"#/$defs/x", false}}) {
    SCOPED_TRACE(c.set);
    SparseString s;
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.str(), "");
    s = std::string(c.set);
    EXPECT_EQ(s.empty(), c.empty);
    EXPECT_EQ(s.str(), c.set);
    EXPECT_TRUE(s == c.set);
    EXPECT_TRUE(s == std::string_view(c.set));
    EXPECT_EQ(s.size(), std::string_view(c.set).size());
    EXPECT_EQ(std::string_view(s), c.set);
    const std::string& as = s;
    EXPECT_EQ(as, c.set);
    EXPECT_EQ(s.starts_with('#'), !c.empty);
    EXPECT_EQ(s.starts_with("#/"), std::string_view(c.set).starts_with("#/"));
    if (!c.empty) {
      EXPECT_EQ(s.substr(1), std::string(c.set + 1));
    }

    // Copies are their own; setting the empty text unsets.
    SparseString copy = s;
    copy = "other";
    EXPECT_EQ(s.str(), c.set);
    copy = "";
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(copy == SparseString());
  }
}

template <class O>
concept AssignsFromEmptyBraces = requires(O x) { x = {}; };

TEST(SparseOptional, HoldsAValueOrNoneAsOptionalDoes) {
  static_assert(sizeof(SparseOptional<std::string>) == sizeof(void*));
  // std::optional's x = {} clears; here it would set a value-initialised
  // value (a bound of 0), so it is refused at compile time.
  static_assert(!AssignsFromEmptyBraces<SparseOptional<int64_t>>);
  static_assert(!AssignsFromEmptyBraces<SparseOptional<std::string>>);
  static_assert(AssignsFromEmptyBraces<std::optional<int64_t>>);
  SparseOptional<std::string> s;
  EXPECT_FALSE(s);
  EXPECT_FALSE(s.has_value());
  EXPECT_THROW((void)s.value(), std::bad_optional_access);
  EXPECT_EQ(s.value_or("none"), "none");
  EXPECT_EQ(std::optional<std::string>(s), std::nullopt);

  // An empty value is a value: "pattern": "" is set.
  s = std::string();
  EXPECT_TRUE(s);
  EXPECT_EQ(*s, "");
  EXPECT_EQ(std::optional<std::string>(s), std::optional<std::string>(""));

  s = std::string("a+");
  SparseOptional<std::string> copy = s;
  *copy += "b";
  EXPECT_EQ(*s, "a+");
  EXPECT_EQ(*copy, "a+b");
  EXPECT_EQ(copy->size(), 3u);
  EXPECT_FALSE(s == copy);
  copy = s;
  EXPECT_TRUE(s == copy);

  copy = std::nullopt;
  EXPECT_FALSE(copy);
  EXPECT_TRUE(copy == std::nullopt);
  copy = std::optional<std::string>("x");
  EXPECT_EQ(copy.value(), "x");
  copy = std::optional<std::string>();
  EXPECT_FALSE(copy);

  // Numbers keep their value through the conversion a validator's node takes.
  SparseOptional<int64_t> bound;
  std::optional<int64_t> taken = bound;
  EXPECT_FALSE(taken);
  bound = 0;
  taken = bound;
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 0);
  SparseOptional<std::vector<int>> list = std::vector<int>{1, 2};
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], 2);
}

}  // namespace
}  // namespace base
