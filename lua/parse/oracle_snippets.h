// The snippets of the luac5.1 oracle, shared by the parser's and the
// compiler's tests. Test-only: nothing but *_test.cpp includes this.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace lua::parse::oracle {

// A source text with the verdict of luac5.1 -p. The parser has to give the same verdict, so a text
// on which the two differ does not belong in this table.
struct Snippet {
  // Views a string literal, so it stays valid for the whole run. A NUL inside the literal would
  // cut the text short, as the length is found by searching for it.
  std::string_view src;
  bool accepted;
};

// What luac5.1 -p says of src: 1 accepted, 0 refused, -1 not installed.
inline int Luac(std::string_view src) {
  // Being static, this asks the shell once per process, however many snippets are checked.
  static const bool installed = std::system("command -v luac5.1 >/dev/null 2>&1") == 0;
  if (!installed) return -1;
  // A writable array, because mkstemp replaces the six X characters in place. The unique name lets
  // test programs run side by side.
  char path[] = "/tmp/jov-luac-XXXXXX";
  int fd = mkstemp(path);
  // Without a temporary file the answer is the same as for a missing luac5.1, and callers then
  // skip the comparison.
  if (fd < 0) return -1;
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before luac5.1 opens it. Binary mode asks for the bytes unchanged, which
  // matters for snippets with "\r" and "\r\n".
  std::ofstream(path, std::ios::binary) << src;
  // The descriptor served just to create the file; the stream above opened the path by itself.
  close(fd);
  // With -p luac5.1 parses and writes no output file. Its messages are discarded, since the exit
  // status alone carries the verdict.
  std::string cmd = std::string("luac5.1 -p ") + path + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  unlink(path);
  // Exit status 0 gives 1. Any other end, such as exit status 1 or death by a signal, gives 0 and
  // counts as a refusal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

inline constexpr Snippet kSnippets[] = {
    // Accepted.
    {"", true},
    {"x = 1", true},
    {"local a, b, c = 1, 2", true},
    {"local a; a = 1", true},
    {"x, y = y, x", true},
    {"a.b.c = 1", true},
    {"a[b][c] = 1", true},
    {"a.b[c].d = f()", true},
    {"f()", true},
    {"f 'str'", true},
    {"f [[long]]", true},
    {"f {1, 2}", true},
    {"f 'a' 'b' {c}", true},
    {"o:m()", true},
    {"o:m 'x'", true},
    {"o.p:m{}", true},
    {"(f)()", true},
    {"(f or g)(1)", true},
    {"(o):m()", true},
    {"(a).b = 1", true},
    {"f()()", true},
    {"f().x = 1", true},
    {"f():g().h = 1", true},
    {"do end", true},
    {"do local x = 1 end", true},
    {"while x do x = x - 1 end", true},
    {"while true do break end", true},
    {"repeat local x = 1 until x", true},
    {"if a then elseif b then else end", true},
    {"if a then b() elseif c then d() end", true},
    {"for i = 1, 10 do end", true},
    {"for i = 10, 1, -1 do print(i) end", true},
    {"for k, v in pairs(t) do end", true},
    {"for k in next, t do end", true},
    {"function f() end", true},
    {"function f(a, b) return a + b end", true},
    {"function f(...) return ... end", true},
    {"function f(a, ...) local t = {...} end", true},
    {"function a.b.c() end", true},
    {"function a.b:c() return self end", true},
    {"local function f() return f() end", true},
    {"local f = function() end", true},
    {"return", true},
    {"return;", true},
    {"return 1, 2, 3", true},
    {"return f()", true},
    {"return ...", true},
    {"do return end", true},
    {"x = 1; y = 2;", true},
    {"x = {}", true},
    {"x = {1, 2, 3,}", true},
    {"x = {a = 1; b = 2}", true},
    {"x = {[1] = 2, [f()] = 3}", true},
    {"x = {f(), ...}", true},
    {"x = {{}, {{}}}", true},
    {"x = -1 ^ 2", true},
    {"x = not not a", true},
    {"x = #t + 1", true},
    {"x = a .. b .. c", true},
    {"x = 1 + 2 * 3 - 4 / 5 % 6 ^ 7", true},
    {"x = a < b and b <= c or c > d and d >= e or e == f or f ~= g", true},
    {"x = (a)", true},
    {"x = ((a))", true},
    {"x = (...)", true},
    {"x = 0x1F + 1e3 + .5 + 5. + 3.25e-2", true},
    {"x = 'a\\65\\n\\t\\\\'", true},
    {"x = \"it's\"", true},
    {"x = [==[ ]] ]=] ]==]", true},
    {"x = nil, true, false", true},
    {"x = function(...) return select('#', ...) end", true},
    {"local t = {n = 1, [\"k\"] = 2, 3}", true},
    {"-- only a comment", true},
    {"--[[ long\ncomment ]] x = 1", true},
    {"--[==[ ]] ]==] x = 1", true},
    {"x = 1 -- trailing", true},
    {"x = 1\r\ny = 2\r\n", true},
    {"x = 1\ry = 2\r", true},
    // Refused.
    {"x", false},
    {"x = ", false},
    {"x = = 1", false},
    {"x y", false},
    {"(x) = 1", false},
    {"(x)", false},
    {"f() = 1", false},
    {"x, f() = 1", false},
    {"a.b", false},
    {"a:b.c()", false},
    {"a:b", false},
    {"return 1; x = 1", false},
    {"return return", false},
    {"while true do break x = 1 end", false},
    {"do", false},
    {"end", false},
    {"do end end", false},
    {"if a then", false},
    {"if a then else elseif b then end", false},
    {"if a b() end", false},
    {"while a b() end", false},
    {"repeat x = 1", false},
    {"for i = 1 do end", false},
    {"for i do end", false},
    {"for 1 = 1, 2 do end", false},
    {"for a.b = 1, 2 do end", false},
    {"for i = 1, 2 end", false},
    {"function f(a, ..., b) end", false},
    {"function f(a,) end", false},
    {"function f(1) end", false},
    {"function f() ", false},
    {"function (a) end", false},
    {"function a:b:c() end", false},
    {"function a:b.c() end", false},
    {"local 1", false},
    {"local function (a) end", false},
    {"local function a.b() end", false},
    {"local a.b = 1", false},
    {"x = {,}", false},
    {"x = {;}", false},
    {"x = {1,,2}", false},
    {"x = {1 2}", false},
    {"x = {[1]}", false},
    {"x = {a.b = 1}", false},
    {"x = 1 2", false},
    {"x = )", false},
    {"x = not", false},
    {"x = a +", false},
    {"x = a.1", false},
    {"x = {}.a", false},
    {"x = 'a':upper()", false},
    {"x = function() end ()", false},
    {"x = (1", false},
    {"f(1,)", false},
    {"f(", false},
    {"x = 'abc", false},
    {"x = 'abc\ndef'", false},
    {"x = [[abc", false},
    {"x = [=[abc]]", false},
    {"--[[ never closed", false},
    {"x = 1e+", false},
    {"x = 0x", false},
    {"x = 3..2", false},
    {"x = 1.2.3", false},
    {"x = 12ab", false},
    {"x = a ~ b", false},
    {"x = !a", false},
    {"x = a @ b", false},
    {"x = $", false},
    {"x = a \xc3\xa9", false},
    {"x = \"a\\\n", false},
    {"a.b:c = 1", false},
    {"x = ...  ...", false},
    {"x.y", false},
    {"x[1]", false},
    {"...", false},
    {"1", false},
    {"nil", false},
};

}  // namespace lua::parse::oracle
