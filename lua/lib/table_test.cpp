/*
 * Exercises the table library through calls by name: editing and joining, sorting checked against
 * std::sort, and comparators that misbehave. Script-side comparators all enter through
 * cmpTrampoline, which runs whatever cmpBody holds, so a test must set cmpBody before it calls
 * table.sort. Results are compared as text in key order by items, or without regard to order by
 * bag.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "lua/lib/lib_test_util.h"

namespace lua::lib {
namespace {

using TableTest = testing::LibTest;

// cmpTrampoline is a plain function and can carry no state of its own, so it looks up the body
// here at each call.
std::function<int(LState*)> cmpBody;
int cmpTrampoline(LState* L) { return cmpBody(L); }

std::string items(LTable* t) {
  std::string out;
  for (int64_t i = 1; i <= t->Len(); i++) out += (i > 1 ? "," : "") + t->RawGetInt(i).String();
  return out;
}

TEST_F(TableTest, InsertRemoveConcat) {
  LTable* t = table({n(1), n(2), n(3)});
  EXPECT_EQ(text("table.insert", {LValue(t)}), "error: test:1: wrong number of arguments");
  // The nil is dropped, so the length stays 3.
  call("table.insert", {LValue(t), LNil});
  EXPECT_EQ(items(t), "1,2,3");
  // Position 0 stores under key 0 and shifts nothing, which is why items does not show it.
  call("table.insert", {LValue(t), n(0), s("x")});
  EXPECT_EQ(items(t), "1,2,3");
  EXPECT_EQ(t->RawGet(n(0)).String(), "x");
  call("table.insert", {LValue(t), n(2), s("y")});
  EXPECT_EQ(items(t), "1,y,2,3");
  EXPECT_EQ(text("table.remove", {LValue(t)}), "3");
  // Position 0 takes the last element, here the 2 of 1,y,2, while position 9 below lies past the
  // end and gives nil.
  EXPECT_EQ(text("table.remove", {LValue(t), n(0)}), "2");
  EXPECT_EQ(text("table.remove", {LValue(t), n(9)}), "nil");
  EXPECT_EQ(items(t), "1,y");
  EXPECT_EQ(text("table.remove", {LValue(table())}), "nil");

  LTable* c = table({n(1), n(2), n(3)});
  EXPECT_EQ(text("table.concat", {LValue(c), s(", ")}), "1, 2, 3");
  // The start 3 lies after the end 2, so nothing is joined.
  EXPECT_EQ(text("table.concat", {LValue(c), s(", "), n(3), n(2)}), "");
  // The number 0 serves as the separator and the range starts at 2, giving 2, 0, 3 run together.
  EXPECT_EQ(text("table.concat", {LValue(c), n(0), n(2)}), "203");
  EXPECT_EQ(text("table.concat", {LValue(table({n(1), LValue(table()), n(3)}))}),
            "error: test:1: invalid value (table) at index 2 in table for concat");

  LTable* m = table();
  m->RawSet(n(2.5), LTrue);
  EXPECT_EQ(text("table.maxn", {LValue(m)}), "2.5");
  LTable* neg = table();
  neg->RawSet(n(-1), LTrue);
  EXPECT_EQ(text("table.maxn", {LValue(neg)}), "0");
  LTable* named = table();
  // A field named n has no say in the length.
  named->RawSetString(L->NewString("n"), n(3));
  EXPECT_EQ(text("table.getn", {LValue(named)}), "0");
}

TEST_F(TableTest, SortOrders) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  // Sizes up to 5 are handled by insertion sort alone; 13 is just large enough to be partitioned.
  for (int size : {0, 1, 2, 5, 13, 100, 1000}) {
    for (int kind = 0; kind < 4; kind++) {
      std::vector<double> v(static_cast<size_t>(size));
      for (int i = 0; i < size; i++) {
        // The four kinds are random values with many duplicates, ascending, descending, and two
        // alternating values.
        v[static_cast<size_t>(i)] = kind == 0 ? static_cast<double>(rng() % 50)
                                    : kind == 1 ? i
                                    : kind == 2 ? size - i
                                                : (i % 2 ? 1 : 2);
      }
      LTable* t = table();
      for (int i = 0; i < size; i++) t->RawSetInt(i + 1, n(v[static_cast<size_t>(i)]));
      EXPECT_EQ(text("table.sort", {LValue(t)}), "");
      std::sort(v.begin(), v.end());
      for (int i = 0; i < size; i++) ASSERT_EQ(t->RawGetInt(i + 1).AsNumberRaw(), v[static_cast<size_t>(i)]);
    }
  }
  // A descending comparator; one returning a number counts as true.
  cmpBody = [](LState* L) {
    L->Push(LValue(L->CheckNumber(1) > L->CheckNumber(2)));
    return 1;
  };
  LTable* t = table({n(3), n(1), n(2)});
  call("table.sort", {LValue(t), LValue(L->NewFunction(cmpTrampoline))});
  EXPECT_EQ(items(t), "3,2,1");
  EXPECT_EQ(text("table.sort", {LValue(t), LNil}), "error: test:1: bad argument #2 to sort (function expected, got nil)");
  // The sort asks whether the second element is less than the first, so the message names string
  // before number.
  EXPECT_EQ(text("table.sort", {LValue(table({n(1), s("x")}))}),
            "error: test:1: attempt to compare string with number");
}

// The multiset of values under keys 1..n.
std::map<std::string, int> bag(LTable* t, int64_t n) {
  std::map<std::string, int> b;
  // The count runs to the given n, not the table's length, so a missing value would show up as an
  // extra nil.
  for (int64_t i = 1; i <= n; i++) b[t->RawGet(LValue(static_cast<double>(i))).String()]++;
  return b;
}

TEST_F(TableTest, HostileComparatorsKeepAPermutation) {
  constexpr int64_t kSize = 300;
  auto fresh = [&] {
    LTable* t = table();
    // 37 and 300 share no factor, so each value from 0 to 299 appears exactly once in scrambled
    // order: key 1 gets 37 and key 9 gets 33.
    for (int64_t i = 1; i <= kSize; i++) t->RawSetInt(i, n(static_cast<double>((i * 37) % kSize)));
    return t;
  };
  // These are static so that the lambdas below can use them without captures.
  static std::mt19937 rng(1);
  static LTable* target = nullptr;
  static int calls = 0;
  struct Case {
    const char* name;
    std::function<int(LState*)> cmp;
    bool fails;
  };
  std::vector<Case> cases = {
      {"random answers",
       [](LState* L) {
         L->Push(LValue((rng() & 1) != 0));
         return 1;
       },
       false},
      {"always true",
       [](LState* L) {
         L->Push(LTrue);
         return 1;
       },
       false},
      {"throws midway",
       [](LState* L) {
         // The error leaves the sort between two swaps, so the table must still hold all its
         // values.
         if (++calls == 500) L->raiseError(1, "boom");
         L->Push(LValue(L->CheckNumber(1) < L->CheckNumber(2)));
         return 1;
       },
       true},
      {"grows the table",
       [](LState* L) {
         // Many appends move the array part's storage.
         for (int i = 0; i < 64; i++) target->Append(LValue(1e6));
         L->Push(LValue((rng() & 1) != 0));
         return 1;
       },
       false},
      {"shrinks the table",
       [](LState* L) {
         int64_t len = target->Len();
         // Clears up to 41 keys from the end, for example 260 to 300, so the sort goes on to read
         // keys that now hold nil.
         for (int64_t k = std::max<int64_t>(len - 40, 1); k <= len; k++) target->RawSetInt(k, LNil);
         L->Push(LValue((rng() & 1) != 0));
         return 1;
       },
       false},
  };
  for (const Case& c : cases) {
    LTable* t = fresh();
    target = t;
    // Reset for each case so that the 500th comparison is counted from the start of its own sort.
    calls = 0;
    auto before = bag(t, kSize);
    cmpBody = c.cmp;
    auto r = call("table.sort", {LValue(t), LValue(L->NewFunction(cmpTrampoline))});
    EXPECT_EQ(r.error.has_value(), c.fails) << c.name;
    // Only these comparators leave the table alone; the other two change its contents, so for them
    // the test is that the sort ends without an error.
    if (std::string(c.name) == "throws midway" || std::string(c.name) == "random answers" ||
        std::string(c.name) == "always true") {
      EXPECT_EQ(bag(t, kSize), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace lua::lib
