#include "lua/parse/parser.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "lua/ast/dump.h"

namespace lua::parse {
namespace {

using namespace std::literals;

std::string Tree(std::string_view src) {
  auto chunk = Parse(src, "src");
  if (!chunk) return "ERROR " + chunk.error().message();
  return ast::Dump(chunk->Stmts);
}

struct Case {
  std::string_view src;
  std::string_view want;
};

TEST(ParserTest, Trees) {
  const Case cases[] = {
      {"", "[]"},
      {";;;", "[]"},
      {"x = 1", "[assign@1(id(x)@1 = num(1)@1)]"},
      {"a, b.c, d[1] = 1, 2", "[assign@1(id(a)@1, get(id(b)@1, str(\"c\")@1)@1, get(id(d)@1, num(1)@1)@1 = "
                              "num(1)@1, num(2)@1)]"},
      {"local a, b = ...", "[local@1(a, b = ...@1)]"},
      {"local x", "[local@1(x = )]"},
      {"return ...", "[return@1(...@1)]"},
      {"return", "[return@1()]"},
      {"return;", "[return@1()]"},
      {"f() ; g 'x' h {1}", "[callstmt@1(call(id(f)@1; )@1); callstmt@1(call(id(g)@1; str(\"x\")@1)@1); "
                            "callstmt@1(call(id(h)@1; {num(1)@1}@1)@1)]"},
      {"f 'a' 'b'", "[callstmt@1(call(call(id(f)@1; str(\"a\")@1)@1; str(\"b\")@1)@1)]"},
      {"f()\n(g)()", "[callstmt@1(call(call(call(id(f)@1; )@1; id(g)@2)@1; )@1)]"},
      {"o:m(1):n{}", "[callstmt@1(call(call(id(o)@1:m; num(1)@1)@1:n; {}@1)@1)]"},
      {"x = a.b.c", "[assign@1(id(x)@1 = get(get(id(a)@1, str(\"b\")@1)@1, str(\"c\")@1)@1)]"},
      // Precedence and associativity.
      {"x = -y ^ 2", "[assign@1(id(x)@1 = (-(id(y)@1 ^ num(2)@1)@1)@1)]"},
      {"x = 2 ^ -3 ^ 2", "[assign@1(id(x)@1 = (num(2)@1 ^ (-(num(3)@1 ^ num(2)@1)@1)@1)@1)]"},
      {"x = a .. b .. c", "[assign@1(id(x)@1 = (id(a)@1 .. (id(b)@1 .. id(c)@1)@1)@1)]"},
      {"x = not a == b", "[assign@1(id(x)@1 = ((not id(a)@1)@1 == id(b)@1)@1)]"},
      {"x = a < b == c", "[assign@1(id(x)@1 = ((id(a)@1 < id(b)@1)@1 == id(c)@1)@1)]"},
      {"x = a - b - c", "[assign@1(id(x)@1 = ((id(a)@1 - id(b)@1)@1 - id(c)@1)@1)]"},
      {"x = a or b and c or d", "[assign@1(id(x)@1 = ((id(a)@1 or (id(b)@1 and id(c)@1)@1)@1 or id(d)@1)@1)]"},
      {"x = a + b * c % d / e .. f", "[assign@1(id(x)@1 = ((id(a)@1 + (((id(b)@1 * id(c)@1)@1 % id(d)@1)@1 / "
                                     "id(e)@1)@1)@1 .. id(f)@1)@1)]"},
      {"x = #t + 1 >= 2 ~= true", "[assign@1(id(x)@1 = ((((#id(t)@1)@1 + num(1)@1)@1 >= num(2)@1)@1 ~= true@1)@1)]"},
      // Parentheses: no node of their own; the line moves to "(".
      {"x = (f())", "[assign@1(id(x)@1 = call1(id(f)@1; )@1)]"},
      {"x = (\nf())", "[assign@1(id(x)@1 = call1(id(f)@2; )@2)]"},
      {"x = ((\nf()))", "[assign@1(id(x)@1 = call1(id(f)@2; )@1)]"},
      {"x = (...)", "[assign@1(id(x)@1 = (...)@1)]"},
      {"x = (a)", "[assign@1(id(x)@1 = id(a)@1)]"},
      {"x = (\na\n+ b)", "[assign@1(id(x)@1 = (id(a)@2 + id(b)@3)@1)]"},
      {"x = (f() + 1)", "[assign@1(id(x)@1 = (call(id(f)@1; )@1 + num(1)@1)@1)]"},
      {"(f)()", "[callstmt@1(call(id(f)@1; )@1)]"},
      {"(f)().x = 1", "[assign@1(get(call(id(f)@1; )@1, str(\"x\")@1)@1 = num(1)@1)]"},
      // Lines of operators, indexing and calls follow the left operand.
      {"x = a\n+\nb", "[assign@1(id(x)@1 = (id(a)@1 + id(b)@3)@1)]"},
      {"x = -\na", "[assign@1(id(x)@1 = (-id(a)@2)@2)]"},
      {"x = a\n.b\n[c]\n:m()", "[assign@1(id(x)@1 = call(get(get(id(a)@1, str(\"b\")@2)@1, id(c)@3)@1:m; )@1)]"},
      {"x = {\n}", "[assign@1(id(x)@1 = {}@1)]"},
      // Constructors.
      {"x = {1, 2,}", "[assign@1(id(x)@1 = {num(1)@1, num(2)@1}@1)]"},
      {"x = {a = 1; [2] = 3; 4}", "[assign@1(id(x)@1 = {[str(\"a\")@1]=num(1)@1, [num(2)@1]=num(3)@1, num(4)@1}@1)]"},
      {"x = {a, a.b, a + 1, a == 1, a()}",
       "[assign@1(id(x)@1 = {id(a)@1, get(id(a)@1, str(\"b\")@1)@1, (id(a)@1 + num(1)@1)@1, "
       "(id(a)@1 == num(1)@1)@1, call(id(a)@1; )@1}@1)]"},
      {"x = {[[s]], f = function() end}", "[assign@1(id(x)@1 = {str(\"s\")@1, [str(\"f\")@1]=function()@1-1 []}@1)]"},
      // Blocks and their last lines.
      {"do\nend", "[do@1-2 []]"},
      {"while a do\nb()\nend", "[while@1-3(id(a)@1) [callstmt@2(call(id(b)@2; )@2)]]"},
      {"repeat\nx = 1\nuntil\na", "[repeat@1-4 [assign@2(id(x)@2 = num(1)@2)] until(id(a)@4)]"},
      {"if a then elseif b then else end", "[if@1-1(id(a)@1) [] else [if@1(id(b)@1) [] else []]]"},
      {"if a then x() end", "[if@1-1(id(a)@1) [callstmt@1(call(id(x)@1; )@1)] else []]"},
      {"if a then\nelseif b then\nelseif c then\nelse\nd()\nend",
       "[if@1-6(id(a)@1) [] else [if@2(id(b)@2) [] else [if@3(id(c)@3) [] else [callstmt@5(call(id(d)@5; )@5)]]]]"},
      {"for i = 1, 2 do end", "[for@1-1(i = num(1)@1, num(2)@1, -) []]"},
      {"for i = 1, 2, 3 do end", "[for@1-1(i = num(1)@1, num(2)@1, num(3)@1) []]"},
      {"for k, v in pairs(t) do\nend", "[forin@1-2(k, v in call(id(pairs)@1; id(t)@1)@1) []]"},
      {"while true do break end", "[while@1-1(true@1) [break@1]]"},
      {"do return 1, 2; end", "[do@1-1 [return@1(num(1)@1, num(2)@1)]]"},
      // Functions.
      {"function t.a.b:m()\nend",
       "[funcdef@1-2(get(get(id(t)@1, str(\"a\")@1)@1, str(\"b\")@1)@1:m) function()@1-2 []]"},
      {"function\nf\n(a, b, ...)\nreturn a\nend",
       "[funcdef@1-5(id(f)@2) function(a, b, ...)@3-5 [return@4(id(a)@4)]]"},
      {"function a\n.\nb() end", "[funcdef@1-3(get(id(a)@1, str(\"b\")@3)@3) function()@3-3 []]"},
      {"local function f() end", "[local@1-1(f = function()@1-1 [])]"},
      {"local\nfunction f\n()\nend", "[local@1-4(f = function()@3-4 [])]"},
      {"local f = function\n() end", "[local@1(f = function()@1-2 [])]"},
      {"f(function(...) end)", "[callstmt@1(call(id(f)@1; function(...)@1-1 [])@1)]"},
      // goto and labels are statements like any other.
      {"goto continue", "[goto@1(continue)]"},
      {"::a:: ::b::", "[label@1(a); label@1(b)]"},
      {"do goto x end ::x::", "[do@1-1 [goto@1(x)]; label@1(x)]"},
      {"x = 1\n", "[assign@1(id(x)@1 = num(1)@1)]"},
      {"x = 0x1F + 1e3 + .5", "[assign@1(id(x)@1 = ((num(0x1F)@1 + num(1e3)@1)@1 + num(.5)@1)@1)]"},
      {"x = nil, false, true, 'a\\n'",
       "[assign@1(id(x)@1 = nil@1, false@1, true@1, str(\"a\\n\")@1)]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tree(c.src), c.want) << "source " << base::Quote(c.src);
  }
}

TEST(ParserTest, Errors) {
  const Case cases[] = {
      {"x = = 1", "src line:1(column:5) near '=':   syntax error\n"},
      {"x", "src at EOF:   parse error\n"},
      {"x\n", "src at EOF:   parse error\n"},
      {"x y = 1", "src line:1(column:3) near 'y':   parse error\n"},
      {"a.b\nc()", "src line:2(column:1) near 'c':   parse error\n"},
      {"(x) = 1", "src line:1(column:5) near '=':   parse error\n"},
      {"(x)", "src at EOF:   parse error\n"},
      {"x[1] )", "src line:1(column:6) near ')':   parse error\n"},
      {"f() = 1", "src line:1(column:5) near '=':   syntax error\n"},
      {"f(), x = 1", "src line:1(column:4) near ',':   syntax error\n"},
      {"x, f() = 1", "src line:1(column:8) near '=':   syntax error\n"},
      {"x, (y) = 1", "src line:1(column:8) near '=':   syntax error\n"},
      {"x, y", "src at EOF:   syntax error\n"},
      {"return 1; x = 1", "src line:1(column:11) near 'x':   syntax error\n"},
      {"return;;", "src line:1(column:8) near ';':   syntax error\n"},
      {"while true do break x = 1 end", "src line:1(column:21) near 'x':   syntax error\n"},
      {"a:b.c()", "src line:1(column:4) near '.':   syntax error\n"},
      {"function f(a, ..., b) end", "src line:1(column:18) near ',':   syntax error\n"},
      {"x = {,}", "src line:1(column:6) near ',':   syntax error\n"},
      {"x = {;}", "src line:1(column:6) near ';':   syntax error\n"},
      {"x = {1,,2}", "src line:1(column:8) near ',':   syntax error\n"},
      {"x = {1 2}", "src line:1(column:8) near '2':   syntax error\n"},
      {"for i = 1 do end", "src line:1(column:12) near 'do':   syntax error\n"},
      {"for i do end", "src line:1(column:8) near 'do':   syntax error\n"},
      {"x = 1 2", "src line:1(column:7) near '2':   syntax error\n"},
      {"do x = 1 until", "src line:1(column:14) near 'until':   syntax error\n"},
      {"do x = 1", "src at EOF:   syntax error\n"},
      {"if a then", "src at EOF:   syntax error\n"},
      {"x = function() end ()", "src line:1(column:21) near ')':   syntax error\n"},
      {"x = {}.a", "src line:1(column:7) near '.':   syntax error\n"},
      {"x = 'a':upper()", "src line:1(column:8) near ':':   syntax error\n"},
      {"local 1", "src line:1(column:7) near '1':   syntax error\n"},
      {"local function (a) end", "src line:1(column:16) near '(':   syntax error\n"},
      {"goto 1", "src line:1(column:6) near '1':   syntax error\n"},
      {"goto", "src at EOF:   syntax error\n"},
      {"::a: ", "src line:1(column:4) near ':':   syntax error\n"},
      {"end", "src line:1(column:3) near 'end':   syntax error\n"},
      {")", "src line:1(column:1) near ')':   syntax error\n"},
      {"x = )", "src line:1(column:5) near ')':   syntax error\n"},
      {"x = a.1", "src line:1(column:7) near '.1':   syntax error\n"},
      {"x = a:m", "src at EOF:   syntax error\n"},
      {"function a:b:c() end", "src line:1(column:13) near ':':   syntax error\n"},
      {"function a:b.c() end", "src line:1(column:13) near '.':   syntax error\n"},
      {"repeat x = 1", "src at EOF:   syntax error\n"},
      {"if a then else elseif b then end", "src line:1(column:21) near 'elseif':   syntax error\n"},
      {"x = not", "src at EOF:   syntax error\n"},
      {"f(1,)", "src line:1(column:5) near ')':   syntax error\n"},
      // A lexical error surfaces when its token is needed.
      {"x = 'abc\n", "src line:2(column:0) near 'abc':   unterminated string\n"},
      {"x = y '", "src at EOF:   unterminated string\n"},
      // A lone name is refused as soon as the next token is read, before
      // anything after that token.
      {"x y '", "src line:1(column:3) near 'y':   parse error\n"},
  };
  for (const auto& c : cases) {
    auto chunk = Parse(c.src, "src");
    ASSERT_FALSE(chunk) << "source " << base::Quote(c.src) << " parsed as " << ast::Dump(chunk->Stmts);
    EXPECT_EQ(chunk.error().message(), c.want) << "source " << base::Quote(c.src);
    EXPECT_NE(base::As<Error>(chunk.error()), nullptr);
  }
}

TEST(ParserTest, ErrorFields) {
  auto chunk = Parse("x = = 1", "@init.lua");
  ASSERT_FALSE(chunk);
  const Error* e = base::As<Error>(chunk.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Pos.Source, "@init.lua");
  EXPECT_EQ(e->Pos.Line, 1);
  EXPECT_EQ(e->Pos.Column, 5);
  EXPECT_EQ(e->Token, "=");
  EXPECT_EQ(e->Message, "syntax error");
}

}  // namespace
}  // namespace lua::parse
