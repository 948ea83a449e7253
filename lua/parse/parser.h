// Parse: Lua source to its syntax tree.
//
//   auto chunk = lua::parse::Parse(source, "@init.lua");
//   if (!chunk) ... chunk.error().message() ...  // a lua::parse::Error inside
//   for (ast::Stmt* s : chunk->Stmts) ...
//
// The first error ends the parse; nothing of a partial tree is returned.
// Nesting (blocks, functions, parentheses, constructors, prefix and
// right-associative operators) stops at 200 levels with "chunk has too many
// syntax levels"; long left-associative chains are read in loops, so no
// input makes the parser recurse deeper than that.
#pragma once

#include <string_view>

#include "base/error.h"
#include "lua/ast/arena.h"
#include "lua/ast/ast.h"
#include "lua/parse/lexer.h"

namespace lua::parse {

// A parsed chunk: its statements and the arena that holds them.
struct Chunk {
  ast::Arena Arena;
  ast::List<ast::Stmt> Stmts;
};

// The nesting level at which a parse stops. The call that loads a chunk
// counts as the first level, so the chunk itself is the second.
inline constexpr int kMaxSyntaxLevels = 200;

base::Result<Chunk> Parse(std::string_view text, std::string_view name);
base::Result<Chunk> Parse(ByteReader& reader, std::string_view name);

}  // namespace lua::parse
