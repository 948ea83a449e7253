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
