/*
 * Checks the Lua table through its public calls: how keys split between array and hash, what
 * length and walk order come out, and how memory follows the size hints. The fixture gives each
 * test a fresh state and a pinned table, and its helpers make pinned strings and collect a walk's
 * keys as text. Most tests run a short fixed sequence whose results hang on the order of the
 * stores. The last one plays seeded random steps against a std::map and compares every key after
 * each step.
 */
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/state.h"

namespace lua {
namespace {

class TableTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the pins below are made from L->G and go before it.
  StatePtr L = NewState();
  LTable* t = nullptr;
  Pinned pin;
  void SetUp() override {
    t = L->NewTable();
    pin = Pinned(L->G, LValue(t));
  }
  std::vector<Pinned> kept;  // a collection may run at any allocation
  LValue S(const char* s) {
    LValue v(L->NewString(s));
    kept.emplace_back(L->G, v);
    return v;
  }
  // Feeds each returned key back into Next until a nil key ends the walk, so a broken resume shows
  // up as a missing, repeated or misplaced key.
  std::vector<std::string> walk() {
    std::vector<std::string> keys;
    LValue k;
    for (;;) {
      auto [nk, v] = t->Next(k);
      if (nk.IsNil()) break;
      keys.push_back(nk.String());
      k = nk;
    }
    return keys;
  }
};

TEST_F(TableTest, HolesAndLength) {
  t->RawSetInt(1, S("a"));
  t->RawSetInt(3, S("c"));
  EXPECT_EQ(t->Len(), 3);
  EXPECT_EQ(t->RawGetInt(2).Type(), LValueType::Nil);
  // Clearing the last item trims the hole below it too, so the length drops from 3 to 1, not to 2.
  t->RawSetInt(3, LNil);
  EXPECT_EQ(t->Len(), 1);
}

TEST_F(TableTest, FarStoresGoToTheHash) {
  t->RawSetInt(67108863, LValue(1.0));
  EXPECT_LT(t->ArrayCapacity(), 64u);
  EXPECT_EQ(t->RawGetInt(67108863).AsNumberRaw(), 1.0);
  EXPECT_EQ(t->RawGet(LValue(67108863.0)).AsNumberRaw(), 1.0);
  EXPECT_EQ(t->Len(), 0);
  t->RawSetInt(1000, LNil);
  EXPECT_LT(t->ArrayCapacity(), 64u);
  EXPECT_EQ(t->Len(), 0);
}

TEST_F(TableTest, HashHeldArrayKeysMoveIntoTheArray) {
  // With an empty array a store counts one live item, and 1 * 2 is less than 10, so the key goes
  // to the hash.
  t->RawSetInt(10, LValue(10.0));
  t->RawSetInt(3, LValue(3.0));
  EXPECT_EQ(t->Len(), 0);  // 3 would leave the array less than half full
  t->RawSetInt(2, LValue(2.0));
  EXPECT_EQ(t->Len(), 3);  // a hole at 1, then 2, and 3 moved in from the hash
  t->RawSetInt(1, LValue(1.0));
  EXPECT_EQ(t->Len(), 3);
  // Storing 9 makes 10 the next array key, and migrateFromHash then pulls it out of the hash.
  for (int i = 4; i <= 9; i++) t->RawSetInt(i, LValue(static_cast<double>(i)));
  EXPECT_EQ(t->Len(), 10);
  EXPECT_EQ(t->HashLive(), 0u);
  std::vector<std::string> want;
  for (int i = 1; i <= 10; i++) want.push_back(std::to_string(i));
  EXPECT_EQ(walk(), want);
}

TEST_F(TableTest, OtherNumberKeysUseTheHash) {
  for (double k : {0.0, -1.0, 1.5, 67108864.0}) t->RawSet(LValue(k), LValue(7.0));
  EXPECT_TRUE(t->RawGetInt(0).IsNil());
  EXPECT_EQ(t->RawGet(LValue(0.0)).AsNumberRaw(), 7.0);
  // RawGetH turns -0 into 0 before the look-up, so both reach the same node.
  EXPECT_EQ(t->RawGet(LValue(-0.0)).AsNumberRaw(), 7.0);
  EXPECT_EQ(t->RawGet(LValue(1.5)).AsNumberRaw(), 7.0);
  EXPECT_EQ(t->Len(), 0);
}

TEST_F(TableTest, WalkKeepsFirstStoreOrder) {
  t->RawSet(S("b"), LValue(1.0));
  t->RawSet(S("a"), LValue(1.0));
  t->RawSet(LTrue, LValue(1.0));
  t->RawSet(S("c"), LValue(1.0));
  t->RawSetInt(1, LValue(1.0));
  EXPECT_EQ(walk(), (std::vector<std::string>{"1", "b", "a", "true", "c"}));
  t->RawSet(S("a"), LNil);
  EXPECT_EQ(walk(), (std::vector<std::string>{"1", "b", "true", "c"}));
  // The deleted node kept its key and place, so this store reuses it. One dead node is too few for
  // compact(), after which the key would have gone to the end.
  t->RawSet(S("a"), LValue(1.0));
  EXPECT_EQ(walk(), (std::vector<std::string>{"1", "b", "a", "true", "c"}));
}

TEST_F(TableTest, NextResumes) {
  t->RawSet(S("x"), LValue(1.0));
  t->RawSet(S("y"), LValue(2.0));
  t->RawSet(S("z"), LValue(3.0));
  struct Case {
    LValue key;
    // Compared as text, so the nil key that ends a walk reads "nil".
    const char* next;
  } cases[] = {
      {S("never"), "y"},       // an unknown key resumes after the first stored key
      {LValue(0.0), "y"},      // so does an explicit 0 never stored
      {LValue(5.0), "x"},      // an array key past a missing array starts the hash walk
      {S("y"), "z"},
      {S("z"), "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(t->Next(c.key).first.String(), c.next) << c.key.String();
  t->RawSetInt(1, S("one"));
  t->RawSetInt(2, S("two"));
  EXPECT_EQ(t->Next(LValue(1.0)).first.String(), "2");
  // No array item follows 2 and the hash doesn't hold it, so the walk enters the hash at its first
  // node.
  EXPECT_EQ(t->Next(LValue(2.0)).first.String(), "x");
}

TEST_F(TableTest, ClearingDuringAWalk) {
  for (int i = 1; i <= 5; i++) t->RawSetInt(i, LValue(1.0));
  for (const char* k : {"a", "b", "c", "d"}) t->RawSet(S(k), LValue(1.0));
  std::vector<std::string> seen;
  LValue k;
  for (;;) {
    auto [nk, v] = t->Next(k);
    if (nk.IsNil()) break;
    seen.push_back(nk.String());
    // Clearing 1 to 4 leaves the array's size alone, but clearing 5 trims it to 0. Next(5) then
    // finds no array and must go on to "a" rather than stop.
    t->RawSet(nk, LNil);
    k = nk;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4", "5", "a", "b", "c", "d"}));
  EXPECT_TRUE(t->Next(LNil).first.IsNil());
}

TEST_F(TableTest, AppendInsertRemove) {
  auto items = [&] {
    std::string s;
    for (int64_t i = 1; i <= t->Len(); i++) s += t->RawGetInt(i).String() + ",";
    return s;
  };
  t->Append(LNil);
  EXPECT_EQ(t->Len(), 0);
  t->Append(S("a"));
  t->Append(S("b"));
  t->Append(S("c"));
  t->Insert(2, S("x"));
  EXPECT_EQ(items(), "a,x,b,c,");
  t->Insert(6, S("y"));  // one past the end is a gap of one: grows
  EXPECT_EQ(items(), "a,x,b,c,nil,y,");
  t->Insert(0, S("z"));
  EXPECT_EQ(t->RawGet(LValue(0.0)).String(), "z");
  EXPECT_EQ(t->Remove(1).String(), "a");
  // A position below 1 takes the last item. That leaves x,b,c,nil, and the trim brings the length
  // to 3.
  EXPECT_EQ(t->Remove(0).String(), "y");
  EXPECT_EQ(items(), "x,b,c,");
  EXPECT_TRUE(t->Remove(9).IsNil());
  EXPECT_EQ(items(), "x,b,c,");
}

TEST_F(TableTest, DeletedKeysDoNotPileUp) {
  char buf[32];
  for (int i = 0; i < 1000000; i++) {
    std::snprintf(buf, sizeof buf, "k%d", i);
    // Not made with S(), which would keep a million strings pinned.
    LValue k(L->NewString(buf));
    t->RawSet(k, LValue(1.0));
    t->RawSet(k, LNil);
  }
  // Nine dead nodes are enough for the next new key to compact the hash, so the node count stays
  // small however many keys pass through.
  EXPECT_EQ(t->HashLive(), 0u);
  EXPECT_LT(t->HashEntries(), 64u);
}

// A size hint allocates nothing until its part gets a first key; the part
// then holds the hinted count without growing.
TEST_F(TableTest, SizeHintsWaitForTheFirstKey) {
  LTable* h = L->CreateTable(100, 20);
  Pinned keepH(L->G, LValue(h));
  EXPECT_EQ(h->MemSize(), sizeof(LTable));
  // The first store reserves max(1, 100) items, so the other 99 fit without a new block.
  for (int i = 1; i <= 100; i++) h->RawSetInt(i, LValue(1.0));
  EXPECT_EQ(h->ArrayCapacity(), 100u);
  size_t withArray = h->MemSize();
  EXPECT_GT(withArray, sizeof(LTable));
  h->RawSet(S("k0"), LValue(2.0));
  size_t withHash = h->MemSize();
  EXPECT_GT(withHash, withArray);
  for (int i = 1; i < 20; i++) h->RawSet(S(("k" + std::to_string(i)).c_str()), LValue(2.0));
  EXPECT_EQ(h->MemSize(), withHash);
  // k0 to k19 filled the 20 hinted nodes; the 21st key doubles the room to 40.
  h->RawSet(S("k20"), LValue(2.0));
  EXPECT_GT(h->MemSize(), withHash);
  EXPECT_EQ(h->HashLive(), 21u);
  EXPECT_EQ(h->RawGet(S("k7")).AsNumberRaw(), 2.0);
}

// A model: an ordered map from a key's text to its value, and the order in
// which keys were first stored.
TEST_F(TableTest, MatchesAModel) {
  std::mt19937 rng(12345);
  std::vector<LValue> keys;
  Pinned keep(L->G, LValue(L->NewTable()));
  // Keeps the strings in keys reachable, since the vector itself pins nothing.
  LTable* holder = keep.get().AsTable();
  for (int i = 1; i <= 40; i++) keys.push_back(LValue(static_cast<double>(i)));
  for (double d : {0.0, -1.0, 2.5, 1e6, 67108863.0, 67108864.0, 500.0}) keys.push_back(LValue(d));
  for (int i = 0; i < 30; i++) {
    LValue s(L->NewString("s" + std::to_string(i)));
    holder->RawSetInt(i + 1, s);
    keys.push_back(s);
  }
  keys.push_back(LTrue);
  keys.push_back(LFalse);
  std::map<std::string, double> model;
  // The type is part of the name, so keys of different types with the same text stay apart.
  auto name = [](const LValue& k) { return std::string(TypeName(k.Type())) + ":" + k.String(); };
  for (int step = 0; step < 20000; step++) {
    const LValue& k = keys[rng() % keys.size()];
    int r = static_cast<int>(rng() % 10);
    // Of ten outcomes, six store, three delete and one walks the table.
    if (r < 6) {
      double v = static_cast<double>(step);
      t->RawSet(k, LValue(v));
      model[name(k)] = v;
    } else if (r < 9) {
      t->RawSet(k, LNil);
      model.erase(name(k));
    } else {
      // A walk that clears about half of what it meets still meets every key.
      std::set<std::string> seen;
      LValue cur;
      for (;;) {
        auto [nk, v] = t->Next(cur);
        if (nk.IsNil()) break;
        ASSERT_TRUE(seen.insert(name(nk)).second) << "twice: " << name(nk);
        ASSERT_EQ(model.count(name(nk)), 1u) << name(nk);
        if (rng() % 2) {
          t->RawSet(nk, LNil);
          model.erase(name(nk));
        }
        cur = nk;
      }
      // Keys cleared on the way have left the model, so what remains must all have been met.
      for (auto& [kn, v] : model) ASSERT_TRUE(seen.count(kn)) << "missed " << kn;
    }
    for (const LValue& key : keys) {
      auto it = model.find(name(key));
      LValue got = t->RawGet(key);
      if (it == model.end()) {
        ASSERT_TRUE(got.IsNil()) << name(key) << " at step " << step;
      } else {
        ASSERT_EQ(got.AsNumberRaw(), it->second) << name(key) << " at step " << step;
      }
    }
    int64_t n = t->Len();
    if (n > 0) {
      ASSERT_FALSE(t->RawGetInt(n).IsNil());
    }
    // Holds for an empty array too: with n at 0, key 1 must be nil, so no item just past the end
    // may be left in the hash.
    ASSERT_TRUE(t->RawGetInt(n + 1).IsNil());
  }
}

}  // namespace
}  // namespace lua
