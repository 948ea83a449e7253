// Compile: Lua source or a parsed chunk to the prototype of its main function.
//
//   auto c = lua::code::CompileString(L->G, source, "@init.lua");
//   if (!c) ... c.error().message() ...  // Lua's text of the syntax or compile error
//   LFunction* f = L->NewLuaFunction(c->Proto);  // c->Pin keeps Proto alive till here
//
// A syntax error is the lua::parse::Error of the parse; a compile error is a
// CompileError (base::As<lua::code::CompileError> reaches its fields). Only
// the first error of a chunk is reported. Every prototype the compiler makes
// is kept from the collector while it is being built; the finished one stays
// pinned through the result's Pin until the caller has made a function of it
// (or rooted it otherwise).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "lua/state.h"

namespace lua {
class FunctionProto;
namespace parse {
class ByteReader;
struct Chunk;
}  // namespace parse
}  // namespace lua

namespace lua::code {

// "<Source>:<Line>: <Message>", the form of the syntax errors.
struct CompileError : base::ErrorNode {
  int Line = 0;
  std::string Source;
  std::string Message;

  CompileError(int line, std::string source, std::string message)
      : Line(line), Source(std::move(source)), Message(std::move(message)) {}
  std::string message() const override;
};

// A compiled chunk: the main function's prototype and the pin that keeps it.
struct Compiled {
  FunctionProto* Proto = nullptr;
  Pinned Pin;
};

// Compiles a parsed chunk named name. Folding rewrites the tree in places,
// with the nodes it adds taken from the chunk's arena, so the tree stays
// whole; compile it once.
base::Result<Compiled> Compile(Global* g, parse::Chunk& chunk, std::string_view name);

// Parses and compiles source text, or source read from reader.
base::Result<Compiled> CompileString(Global* g, std::string_view source, std::string_view name);
base::Result<Compiled> CompileReader(Global* g, parse::ByteReader& reader, std::string_view name);

}  // namespace lua::code
