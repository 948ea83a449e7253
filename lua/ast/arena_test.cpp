#include "lua/ast/arena.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/ast/ast.h"

namespace lua::ast {
namespace {

struct alignas(16) Wide {
  char bytes[24];
};

// Items of every size and alignment, small and larger than a block, keep
// their alignment and their contents while the arena grows around them.
TEST(ArenaTest, ItemsKeepAlignmentAndContents) {
  Arena arena;
  std::vector<std::pair<std::string_view, std::string>> texts;
  std::vector<Wide*> wides;
  std::vector<IdentExpr*> idents;
  for (int i = 0; i < 3000; ++i) {
    std::string text(size_t(i % 7 == 0 ? 5000 + i : i % 13), char('a' + i % 26));
    texts.emplace_back(arena.Copy(text), text);
    Wide* w = arena.New<Wide>();
    w->bytes[0] = char(i);
    wides.push_back(w);
    auto* id = arena.New<IdentExpr>();
    id->line = i;
    idents.push_back(id);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].first, texts[i].second) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wides[i]) % 16, 0u) << i;
    EXPECT_EQ(wides[i]->bytes[0], char(i)) << i;
    EXPECT_EQ(idents[i]->line, int(i));
    EXPECT_EQ(idents[i]->kind, ExprKind::Ident);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(idents[i]) % alignof(IdentExpr), 0u);
  }
}

TEST(ArenaTest, CopiedListsAndEmptyItems) {
  Arena arena;
  EXPECT_TRUE(arena.Copy(std::string_view()).empty());
  std::vector<int> none;
  EXPECT_TRUE(arena.Copy(none).empty());
  std::vector<int> many(100000);
  for (int i = 0; i < 100000; ++i) many[size_t(i)] = i * 3;
  auto list = arena.Copy(many);
  ASSERT_EQ(list.size(), many.size());
  EXPECT_EQ(list[99999], 99999 * 3);
  Arena moved = std::move(arena);
  EXPECT_EQ(list[12345], 12345 * 3);  // blocks stay where they were
}

// What came before a mark survives any number of rewinds to it, however
// much (small items, items bigger than a block) was made and dropped after,
// and what is made after a rewind is whole though it reuses dropped blocks.
TEST(ArenaTest, RewindKeepsWhatCameBefore) {
  Arena arena;
  std::string_view kept = arena.Copy(std::string(3000, 'k'));
  auto* id = arena.New<IdentExpr>();
  id->line = 7;
  Arena::Mark mark = arena.Position();
  size_t used = arena.Used();
  for (int round = 0; round < 5; ++round) {
    std::vector<std::pair<std::string_view, std::string>> made;
    for (int i = 0; i < 2000; ++i) {
      std::string text(size_t(i % 97 == 0 ? 20000 : i % 50), char('a' + (round + i) % 26));
      made.emplace_back(arena.Copy(text), text);
    }
    for (const auto& [v, text] : made) ASSERT_EQ(v, text) << round;
    EXPECT_GT(arena.Used(), used);
    arena.Rewind(mark);
    EXPECT_EQ(arena.Used(), used);
    EXPECT_EQ(kept, std::string(3000, 'k'));
    EXPECT_EQ(id->line, 7);
    EXPECT_EQ(id->kind, ExprKind::Ident);
  }
  Arena other = std::move(arena);
  EXPECT_EQ(kept, std::string(3000, 'k'));
  other = Arena();
  Arena fresh;
  EXPECT_EQ(fresh.Copy(std::string_view("after")), "after");
}

TEST(ArenaTest, KindsAndCasts) {
  Arena arena;
  Expr* e = arena.New<NumberExpr>();
  EXPECT_NE(As<NumberExpr>(e), nullptr);
  EXPECT_EQ(As<StringExpr>(e), nullptr);
  EXPECT_EQ(As<StringExpr>(static_cast<Expr*>(nullptr)), nullptr);
  Stmt* s = arena.New<GotoStmt>();
  EXPECT_NE(As<GotoStmt>(s), nullptr);
  EXPECT_EQ(As<LabelStmt>(s), nullptr);
}

}  // namespace
}  // namespace lua::ast
