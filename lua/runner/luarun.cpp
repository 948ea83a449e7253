// luarun file [args...]: runs a Lua file with every standard library and
// the global arg, as lua5.1 does; errors go to standard error with status 1.
// A cancellable context is installed, as the server always has one, so the
// benchmarks measure the polling it costs. Standard output is buffered as
// lua5.1's C stdio buffers it, and flushed before an error message.
#include <malloc.h>

#include <cstdio>
#include <string>

#include "base/sync/context.h"
#include "lua/code/compile.h"
#include "lua/lib/lib.h"
#include "lua/lib/sys.h"
#include "lua/parse/lexer.h"

namespace {

base::Result<lua::CompiledChunk> compileChunk(lua::LState* L, std::string_view text, std::string_view name) {
  auto c = lua::code::CompileString(L->G, text, name);
  if (!c) return base::Unexpected(c.error());
  return lua::CompiledChunk{c->Proto, c->Pin};
}

// The loader's reader as the parser reads it.
class ChunkBytes final : public lua::parse::ByteReader {
 public:
  explicit ChunkBytes(lua::ChunkReader& r) : r_(r) {}
  long Read(char* buf, size_t size) override { return r_.Read(buf, size); }

 private:
  lua::ChunkReader& r_;
};

base::Result<lua::CompiledChunk> compileChunkReader(lua::LState* L, lua::ChunkReader& reader, std::string_view name) {
  ChunkBytes bytes(reader);
  auto c = lua::code::CompileReader(L->G, bytes, name);
  if (!c) return base::Unexpected(c.error());
  return lua::CompiledChunk{c->Proto, c->Pin};
}

int traceback(lua::LState* L) {
  lua::LValue msg = L->Get(1);
  std::string text = msg.IsString() || msg.IsNumber() ? L->ToString(1) : "(error object is a " + std::string(lua::TypeName(msg.Type())) + " value)";
  L->Push(lua::LValue(L->NewString(text + "\n" + L->stackTrace(1))));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file [args...]\n", argv[0]);
    return 1;
  }
  // A short process keeps the memory it freed: handing pages back (trimming
  // the heap, unmapping a large block) costs far more here than the pages,
  // and most of it happened in the teardown at exit.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  lua::lib::sys::BufferStdoutLikeStdio();
  lua::SetChunkCompiler(compileChunk);
  lua::SetChunkReaderCompiler(compileChunkReader);
  lua::lib::Install();
  lua::StatePtr state = lua::NewState();
  lua::LState* L = state.get();
  auto cancel = base::WithCancel(base::Background());
  L->SetContext(cancel.ctx);
  lua::LTable* arg = L->NewTable();
  L->Push(lua::LValue(arg));
  for (int i = 0; i < argc; i++) {
    arg->RawSetInt(i - 1, lua::LValue(L->NewString(argv[i])));
  }
  L->SetGlobal("arg", lua::LValue(arg));
  L->Pop(1);
  auto [fn, err] = L->LoadFile(argv[1]);
  if (err) {
    lua::lib::sys::StdoutFlush();
    std::fprintf(stderr, "%s: %s\n", argv[0], err->ObjectText.c_str());
    return 1;
  }
  L->Push(lua::LValue(fn));
  for (int i = 2; i < argc; i++) L->Push(lua::LValue(L->NewString(argv[i])));
  if (auto e = L->PCall(argc - 2, 0, L->NewFunction(traceback))) {
    lua::lib::sys::StdoutFlush();
    std::fprintf(stderr, "%s: %s\n", argv[0], e->ObjectText.c_str());
    return 1;
  }
  lua::lib::sys::StdoutFlush();
  return 0;
}
