#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/state.h"

namespace lua {
namespace {

struct Tag {
  int id;
  std::set<int>* freed;
  ~Tag() { freed->insert(id); }
};

int nothing(LState*) { return 0; }

// Random graphs of tables, user data and closures, cycles included: a
// collection frees exactly the nodes the roots cannot reach, and runs each
// freed payload's destructor once.
TEST(Collector, FreesExactlyTheUnreachable) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::set<int> freed;
    {
      StatePtr state = NewState();
      LState* L = state.get();
      const int n = 300;
      Pinned builder(L->G, LValue(L->NewTable()));
      LTable* all = builder.get().AsTable();
      std::vector<LTable*> nodes;
      std::vector<std::vector<int>> edges(n);
      LString* tagKey = L->NewString("tag");
      Pinned keepKey(L->G, LValue(tagKey));
      for (int i = 0; i < n; i++) {
        LTable* t = L->NewTable();
        all->RawSetInt(i + 1, LValue(t));
        nodes.push_back(t);
        LUserData* u = L->NewUserData();
        u->Value = std::make_shared<Tag>(i, &freed);
        t->RawSetString(tagKey, LValue(u));
      }
      for (int i = 0; i < n; i++) {
        int k = static_cast<int>(rng() % 4);
        for (int e = 0; e < k; e++) {
          int j = static_cast<int>(rng() % n);
          edges[static_cast<size_t>(i)].push_back(j);
          switch (rng() % 3) {
            case 0: nodes[static_cast<size_t>(i)]->RawSetInt(e + 1, LValue(nodes[static_cast<size_t>(j)])); break;
            case 1: {
              LUserData* u = nodes[static_cast<size_t>(i)]->RawGetString(tagKey).AsUserData();
              if (u->Metatable.IsNil()) {
                u->Metatable = LValue(nodes[static_cast<size_t>(j)]);
              } else {
                nodes[static_cast<size_t>(i)]->RawSet(LValue(nodes[static_cast<size_t>(j)]), LTrue);  // a key edge
              }
              break;
            }
            default: {
              L->Push(LValue(nodes[static_cast<size_t>(j)]));
              LFunction* f = L->NewClosure(nothing, 1);
              nodes[static_cast<size_t>(i)]->RawSetInt(100 + e, LValue(f));
              break;
            }
          }
        }
      }
      std::vector<int> roots;
      for (int r = 0; r < 10; r++) roots.push_back(static_cast<int>(rng() % n));
      LTable* reg = L->G->Registry;
      for (int r : roots) reg->RawSetInt(r + 1, LValue(nodes[static_cast<size_t>(r)]));
      builder.set(LNil);
      std::vector<bool> reach(n, false);
      std::vector<int> work(roots);
      while (!work.empty()) {
        int x = work.back();
        work.pop_back();
        if (reach[static_cast<size_t>(x)]) continue;
        reach[static_cast<size_t>(x)] = true;
        for (int y : edges[static_cast<size_t>(x)]) work.push_back(y);
      }
      L->G->Collect();
      std::set<int> want;
      for (int i = 0; i < n; i++) {
        if (!reach[static_cast<size_t>(i)]) want.insert(i);
      }
      EXPECT_EQ(freed, want) << "seed " << seed;
      // Dropping every root frees the rest.
      for (int r : roots) reg->RawSetInt(r + 1, LNil);
      L->G->Collect();
      EXPECT_EQ(freed.size(), static_cast<size_t>(n)) << "seed " << seed;
    }
  }
}

TEST(Collector, ShortStringsAreInternedAndSwept) {
  StatePtr state = NewState();
  LState* L = state.get();
  LString* a = L->NewString("hello");
  EXPECT_EQ(a, L->NewString("hello"));
  Pinned keep(L->G, LValue(a));
  std::string longText(100, 'x');
  LValue b(L->NewString(longText));
  Pinned keepB(L->G, b);
  EXPECT_TRUE(RawEqual(b, LValue(L->NewString(longText))));
  size_t before = L->G->ObjectCount();
  for (int i = 0; i < 1000; i++) L->NewString("garbage" + std::to_string(i));
  L->G->Collect();
  EXPECT_LE(L->G->ObjectCount(), before);
  EXPECT_EQ(L->NewString("hello"), a);
}

// A thread counts with its stacks: dropped threads start collections long
// before thousands of them (each holding a stack) pile up, and their stacks
// serve the threads made after them.
TEST(Collector, DroppedThreadsAreCollectedAsTheyPileUp) {
  StatePtr state = NewState();
  LState* L = state.get();
  size_t before = L->G->ObjectCount();
  size_t most = 0;
  for (int i = 0; i < 2000; i++) {
    L->NewThread();
    most = std::max(most, L->G->ObjectCount() - before);
  }
  EXPECT_LT(most, 100u);
  L->G->Collect();
  EXPECT_GT(L->G->stacks.Count(), 0u);
}

// A table's parts count as allocated when they are made: dropped tables
// whose items fill far more memory than their objects start collections
// long before thousands of them pile up.
TEST(Collector, DroppedTablesCountTheirParts) {
  StatePtr state = NewState();
  LState* L = state.get();
  size_t before = L->G->ObjectCount();
  size_t most = 0;
  for (int i = 0; i < 2000; i++) {
    LTable* t = L->CreateTable(0, 0);
    for (int k = 1; k <= 512; k++) t->RawSetInt(k, LValue(static_cast<double>(k)));
    most = std::max(most, L->G->ObjectCount() - before);
  }
  EXPECT_LT(most, 100u);
}

// Interned strings through collections that free some of them while the
// table grows: a kept string is found again as the same object, a freed one
// comes back as a new object with its bytes, and long strings (not interned)
// keep theirs; the bytes end in a NUL for the C functions that read them.
TEST(Collector, InternedStringsSurviveCollectionsAndGrowth) {
  StatePtr state = NewState();
  LState* L = state.get();
  Global* g = L->G;
  std::vector<Pinned> kept;
  std::vector<LString*> keptPtr;
  for (int round = 0; round < 4; round++) {
    for (int i = 0; i < 3000; i++) {
      std::string text = "s" + std::to_string(round) + "_" + std::to_string(i);
      LString* s = L->NewString(text);
      ASSERT_EQ(s->view(), text);
      ASSERT_EQ(s->data()[s->size()], '\0');
      if (i % 7 == 0) {
        kept.emplace_back(g, LValue(s));
        keptPtr.push_back(s);
      }
    }
    g->Collect();
    for (size_t k = 0; k < keptPtr.size(); k++) {
      std::string text(keptPtr[k]->view());
      ASSERT_EQ(L->NewString(text), keptPtr[k]) << text;
    }
  }
  size_t before = g->ObjectCount();
  for (int i = 0; i < 3000; i++) {
    if (i % 7 == 0) continue;
    std::string text = "s0_" + std::to_string(i);
    ASSERT_EQ(L->NewString(text)->view(), text);
  }
  g->Collect();
  EXPECT_EQ(g->ObjectCount(), before);
  std::string longText(5000, 'x');
  LString* a = L->NewString(longText);
  Pinned keepA(g, LValue(a));
  LString* b = L->NewString(longText);
  EXPECT_NE(a, b);
  EXPECT_TRUE(RawEqual(LValue(a), LValue(b)));
  EXPECT_EQ(a->view(), longText);
  EXPECT_EQ(std::string(L->NewString(std::string_view("a\0b", 3))->view()), std::string("a\0b", 3));
  EXPECT_EQ(L->NewString(""), L->NewString(std::string()));
}

}  // namespace
}  // namespace lua
