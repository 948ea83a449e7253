// Every register a prototype's code touches lies inside the window it
// declares (NumUsedRegisters): the machine sizes the window from it, and a
// call nils whatever lies above it, so a value written past it is lost.
// Checked by a walker that knows only what each opcode reads and writes,
// over snippets and over whole programs; and the window against luac5.1's
// "slots", which is a bound this compiler must reach where luac reaches it
// for the same reason.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "lua/code/compile_test_util.h"

namespace lua::code::testing {
namespace {

// The highest register the code reads or writes and must keep, or "" when
// every one is inside the window; else a text naming the word. The machine
// writes past the window only for an open CALL's results, an open VARARG and
// the loop variables of FORLOOP and TFORLOOP, whose registers it keeps, so
// the walker leaves those out.
std::string windowFault(const FunctionProto* p, const std::string& where) {
  const int n = p->NumUsedRegisters;
  std::string fault;
  // The loop variables, which the machine keeps past the window.
  std::vector<bool> loopVar(256);
  for (uint32_t w : p->Code) {
    int a = opGetArgA(w);
    if (opGetOpCode(w) == OP_FORLOOP) loopVar[static_cast<size_t>(a + 3)] = true;
    if (opGetOpCode(w) == OP_TFORLOOP) {
      for (int r = a + 3; r <= a + 2 + opGetArgC(w) && r < 256; r++) loopVar[static_cast<size_t>(r)] = true;
    }
  }
  auto need = [&](int r, size_t pc, std::string_view what) {
    if (r >= n && !loopVar[static_cast<size_t>(r)] && fault.empty()) {
      fault = where + ": word " + std::to_string(pc + 1) + " (" + std::string(what) + ") uses register " +
              std::to_string(r) + " of a window of " + std::to_string(n);
    }
  };
  auto rk = [&](int x, size_t pc, std::string_view what) {
    if (x < kOpBitRk) need(x, pc, what);
  };
  for (size_t pc = 0; pc < p->Code.size(); pc++) {
    uint32_t w = p->Code[pc];
    int op = opGetOpCode(w);
    int a = opGetArgA(w);
    int b = opGetArgB(w);
    int c = opGetArgC(w);
    std::string_view name = op <= kOpCodeMax ? opcodeTable[op].name : "?";
    switch (op) {
      case OP_MOVE: case OP_MOVEN: case OP_UNM: case OP_NOT: case OP_LEN: case OP_TESTSET:
        need(a, pc, name);
        need(b, pc, name);
        break;
      case OP_LOADK: case OP_LOADBOOL: case OP_GETUPVAL: case OP_GETGLOBAL: case OP_SETGLOBAL:
      case OP_SETUPVAL: case OP_NEWTABLE: case OP_TEST:
        need(a, pc, name);
        break;
      case OP_CLOSURE: {
        need(a, pc, name);
        size_t bx = static_cast<size_t>(opGetArgBx(w));
        // The capture words after it name registers to capture.
        int ups = bx < p->FunctionPrototypes.size() ? p->FunctionPrototypes[bx]->NumUpvalues : 0;
        for (int i = 0; i < ups && pc + 1 < p->Code.size(); i++) {
          pc++;
          if (opGetOpCode(p->Code[pc]) == OP_MOVE) need(opGetArgB(p->Code[pc]), pc, "capture");
        }
        break;
      }
      case OP_LOADNIL: need(b, pc, name); break;
      case OP_GETTABLE: case OP_GETTABLEKS:
        need(a, pc, name);
        need(b, pc, name);
        rk(c, pc, name);
        break;
      case OP_SETTABLE: case OP_SETTABLEKS:
      case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV: case OP_MOD: case OP_POW:
        if (op == OP_SETTABLE || op == OP_SETTABLEKS) rk(a, pc, name); else need(a, pc, name);
        rk(b, pc, name);
        rk(c, pc, name);
        break;
      case OP_SELF:
        need(a + 1, pc, name);
        need(b, pc, name);
        rk(c, pc, name);
        break;
      case OP_CONCAT:
        need(a, pc, name);
        need(c, pc, name);
        break;
      case OP_EQ: case OP_LT: case OP_LE:
        rk(b, pc, name);
        rk(c, pc, name);
        break;
      case OP_CALL: case OP_TAILCALL:
        need(a, pc, name);
        if (b != 0) need(a + b - 1, pc, name);
        if (op == OP_CALL && c > 1) need(a + c - 2, pc, name);
        break;
      case OP_RETURN:
        if (b > 1) need(a + b - 2, pc, name);
        break;
      case OP_FORPREP: need(a + 2, pc, name); break;
      case OP_FORLOOP: need(a + 2, pc, name); break;
      case OP_TFORLOOP: need(a + 2, pc, name); break;
      case OP_SETLIST:
        need(a, pc, name);
        if (b != 0) need(a + b, pc, name);
        if (c == 0) pc++;
        break;
      case OP_VARARG:
        if (b > 1) need(a + b - 2, pc, name);
        break;
      default: break;
    }
  }
  for (size_t i = 0; i < p->FunctionPrototypes.size() && fault.empty(); i++) {
    fault = windowFault(p->FunctionPrototypes[i], where + "/" + std::to_string(i));
  }
  return fault;
}

// The windows of the chunk and its nested prototypes, in luac's order
// (each function, then its children).
void windows(const FunctionProto* p, std::vector<int>* out) {
  out->push_back(p->NumUsedRegisters);
  for (const FunctionProto* q : p->FunctionPrototypes) windows(q, out);
}

// luac5.1's "slots" per function, in its listing's order; empty when luac5.1
// is not installed or refuses the source.
std::vector<int> luacSlots(std::string_view src) {
  static const bool installed = std::system("command -v luac5.1 >/dev/null 2>&1") == 0;
  std::vector<int> out;
  if (!installed) return out;
  char path[] = "/tmp/jov-luac-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return out;
  std::ofstream(path, std::ios::binary) << src;
  close(fd);
  std::string cmd = std::string("luac5.1 -l -o /dev/null ") + path + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  std::string text;
  if (f != nullptr) {
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, k);
    pclose(f);
  }
  unlink(path);
  static const std::regex slots(R"(, (\d+) slots?,)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), slots); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

// Closures and calls whose arguments or callee are built in the register
// above the ones already counted: the shapes that lost a closure argument.
constexpr std::string_view kSnippets[] = {
    "local f; local g = function(n) return f(function() return n end) end",
    "local f; local g = function(n) f(function() return n end) end",
    "local f; local g = function(n) local x = f(function() return n end); return x end",
    "local f; local g = function(n) return f(n, function() return n end) end",
    "local f; local g = function(n) return f(function() return n end, n) end",
    "local f; local g = function() return f(function() end) end",
    "local g = function() return (function() return 1 end)() end",
    "local g = function(n) return (function() return n end)() end",
    "local g = function(a, b) return a(function() end) end",
    "local g = function() local t = {function() end} return t end",
    "local g = function() return {function() end} end",
    "local g = function(o) return o:m(function() end) end",
    "local g = function(n) return n, function() return n end end",
    "local g = function(n) x = function() return n end end",
    "local g = function(n) local t = {}; t.f = function() return n end; return t end",
    "local g = function(n) return select('#', function() end) end",
    "local g = function() return function() end end",
    "local g = function(...) return f(function(...) return ... end, ...) end",
    "local g = function(n) for i = 1, n do f(function() return i end) end end",
    "local g = function(t) for k, v in pairs(t) do f(function() return k, v end) end end",
    "local g = function(n) if n then return f(function() end) end end",
    "local g = function(n) return f(g(function() end)) end",
    "local g = function(n) return n and f(function() end) end",
    "local g = function(n) return f(function() end) .. 'x' end",
};

TEST_F(CompilerTest, EveryRegisterTouchedIsInsideTheWindow) {
  for (std::string_view src : kSnippets) {
    auto c = CompileString(L->G, src, "t");
    ASSERT_TRUE(c) << src << ": " << c.error().message();
    EXPECT_EQ(windowFault(c->Proto, "main"), "") << src;
  }
}

TEST_F(CompilerTest, EveryRegisterTouchedIsInsideTheWindowOfWholePrograms) {
  std::vector<std::filesystem::path> files;
  for (const char* dir : {JOV_TEST_SOURCE_DIR "/../testdata/common", JOV_TEST_SOURCE_DIR "/../testdata/deviations",
                          "/usr/share/doc/lua5.1-doc/test"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".lua") files.push_back(e.path());
    }
  }
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string src = ss.str();
    if (src.starts_with("#")) src.insert(0, "--");
    auto c = CompileString(L->G, src, path.filename().string());
    if (!c) continue;  // the deviation table holds sources 5.1 refuses
    EXPECT_EQ(windowFault(c->Proto, path.filename().string()), "");
  }
}

// Where luac5.1 needs more slots than this compiler declares, the shapes
// above lose values; everywhere else the two may differ by allocation.
TEST_F(CompilerTest, WindowsReachLuac51sSlotsOnClosureArguments) {
  for (std::string_view src : kSnippets) {
    // An open VARARG may write past the window; luac counts one slot for it.
    if (src.find("...") != std::string_view::npos) continue;
    std::vector<int> theirs = luacSlots(src);
    if (theirs.empty()) GTEST_SKIP() << "luac5.1 not installed";
    auto c = CompileString(L->G, src, "t");
    ASSERT_TRUE(c) << src;
    std::vector<int> ours;
    windows(c->Proto, &ours);
    ASSERT_EQ(ours.size(), theirs.size()) << src;
    for (size_t i = 0; i < ours.size(); i++) {
      EXPECT_GE(ours[i], theirs[i]) << src << " function " << i;
    }
  }
}

}  // namespace
}  // namespace lua::code::testing
