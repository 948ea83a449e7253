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

// Takes a chunk's top-level statements while the parse goes on, so that a
// long chunk never has its whole tree in memory: a compiler can turn each
// batch into code before the next is parsed.
class StmtSink {
 public:
  virtual ~StmtSink() = default;
  // Top-level statements in order. A batch goes as soon as another
  // statement that is not a label starts, or at the end of the chunk, when
  // last is true (every statement of a chunk goes, possibly in an empty
  // last batch). The nodes of a batch live until Statements returns; the
  // names (locals, labels, fields, methods) until the parse returns.
  virtual void Statements(ast::List<ast::Stmt> stmts, bool last) = 0;
};

// Parses as Parse does and gives the statements to sink; a syntax error
// stops the parse and is the result, whatever sink did before.
base::Error ParseEach(std::string_view text, std::string_view name, StmtSink& sink);
base::Error ParseEach(ByteReader& reader, std::string_view name, StmtSink& sink);

}  // namespace lua::parse
