/*
 * Runs Parse on short Lua sources and compares what comes back as text, so that a case is just a
 * pair of strings. Sources that parse go through Tree, which dumps their statements; sources that
 * must fail are compared by error message, and two tests also read the fields of the Error inside.
 * The expected strings depend on the exact output of ast::Dump and of message(), so changing
 * either format breaks rows here even when the grammar stays the same. The tests share no state: a
 * chunk lives within one call, test body or loop pass.
 */
#include "lua/parse/parser.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "lua/ast/dump.h"

namespace lua::parse {
namespace {

using namespace std::literals;

// Folds both outcomes of a parse into one string, so that a table row needs a single comparison. A
// source that is refused by mistake then shows its syntax error in the failed comparison instead
// of ending the test.
std::string Tree(std::string_view src) {
  auto chunk = Parse(src, "src");
  // No expected tree starts with "ERROR" (they all open with '['), so a failed parse cannot pass
  // for a tree.
  if (!chunk) return "ERROR " + chunk.error().message();
  // The nodes live in the arena inside chunk, so the dump has to be made before chunk goes out of
  // scope; the string returned no longer needs it.
  return ast::Dump(chunk->Stmts);
}

// One row of a table: in Trees want is the whole dump, in Errors the whole message, position
// included.
struct Case {
  // A view made from a plain literal ends at the first zero byte. The row that has one in its
  // source therefore needs the sv suffix: without it "x = 1 + \0" would shrink from 9 bytes to 8,
  // and the parser would meet the end of the input instead of char(0).
  std::string_view src;
  std::string_view want;
};

// In a dump "@2" is a node's line and "@1-3" its first and last line. An elseif becomes an if
// nested in the else list and carries only its own line: in the six-line if the outer node is
// "if@1-6" and the first elseif "if@2". A local function is a local with a line range,
// "local@1-1", while "local f = function" gives a plain "local@1". A call alone in parentheses is
// "call1", since Lua cuts it to one value; in "(f() + 1)" the parentheses hold the sum, so the
// call stays "call".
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
  // Each source is parsed afresh, so the order of the rows does not matter and a row can be added
  // anywhere.
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong tree does not hide the rows after it. All rows fail
    // at this same line, so the source in the message is what tells them apart.
    EXPECT_EQ(Tree(c.src), c.want) << "source " << base::Quote(c.src);
  }
}

TEST(ParserTest, Errors) {
  const Case cases[] = {
      {"x = = 1", "src:1: unexpected symbol near '='"},
      {"x", "src:1: '=' expected near '<eof>'"},
      {"x\n", "src:2: '=' expected near '<eof>'"},
      {"x y = 1", "src:1: '=' expected near 'y'"},
      {"a.b\nc()", "src:2: '=' expected near 'c'"},
      {"(x) = 1", "src:1: syntax error near '='"},
      {"(x)", "src:1: syntax error near '<eof>'"},
      {"x[1] )", "src:1: '=' expected near ')'"},
      {"f() = 1", "src:1: unexpected symbol near '='"},
      {"f(), x = 1", "src:1: unexpected symbol near ','"},
      {"x, f() = 1", "src:1: syntax error near '='"},
      {"x, (y) = 1", "src:1: syntax error near '='"},
      {"x, y", "src:1: '=' expected near '<eof>'"},
      {"return 1; x = 1", "src:1: '<eof>' expected near 'x'"},
      {"return;;", "src:1: '<eof>' expected near ';'"},
      {"while true do break x = 1 end", "src:1: 'end' expected near 'x'"},
      {"a:b.c()", "src:1: function arguments expected near '.'"},
      {"function f(a, ..., b) end", "src:1: ')' expected near ','"},
      {"x = {,}", "src:1: unexpected symbol near ','"},
      {"x = {;}", "src:1: unexpected symbol near ';'"},
      {"x = {1,,2}", "src:1: unexpected symbol near ','"},
      {"x = {1 2}", "src:1: '}' expected near '2'"},
      {"for i = 1 do end", "src:1: ',' expected near 'do'"},
      {"for i do end", "src:1: '=' or 'in' expected near 'do'"},
      {"x = 1 2", "src:1: unexpected symbol near '2'"},
      {"do x = 1 until", "src:1: 'end' expected near 'until'"},
      {"do x = 1", "src:1: 'end' expected near '<eof>'"},
      {"if a then", "src:1: 'end' expected near '<eof>'"},
      {"x = function() end ()", "src:1: unexpected symbol near ')'"},
      {"x = {}.a", "src:1: unexpected symbol near '.'"},
      {"x = 'a':upper()", "src:1: unexpected symbol near ':'"},
      {"local 1", "src:1: '<name>' expected near '1'"},
      {"local function (a) end", "src:1: '<name>' expected near '('"},
      {"goto 1", "src:1: '<name>' expected near '1'"},
      {"goto", "src:1: '<name>' expected near '<eof>'"},
      {"::a: ", "src:1: '::' expected near ':'"},
      {"end", "src:1: '<eof>' expected near 'end'"},
      {")", "src:1: unexpected symbol near ')'"},
      {"x = )", "src:1: unexpected symbol near ')'"},
      {"x = a.1", "src:1: unexpected symbol near '.1'"},
      {"x = a:m", "src:1: function arguments expected near '<eof>'"},
      {"function a:b:c() end", "src:1: '(' expected near ':'"},
      {"function a:b.c() end", "src:1: '(' expected near '.'"},
      {"repeat x = 1", "src:1: 'until' expected near '<eof>'"},
      {"if a then else elseif b then end", "src:1: 'end' expected near 'elseif'"},
      {"x = not", "src:1: unexpected symbol near '<eof>'"},
      {"f(1,)", "src:1: unexpected symbol near ')'"},
      // A lexical error surfaces when its token is needed.
      {"x = 'abc\n", "src:1: unfinished string near ''abc'"},
      {"x = y '", "src:1: unfinished string near '<eof>'"},
      // A lone name is refused at the token after it, before anything
      // after that token is read.
      {"x y '", "src:1: '=' expected near 'y'"},
      // What is left open is named with the line that opened it, when that
      // is another line; the error's line is where the input ended.
      {"function f()\n  x = 1\n", "src:3: 'end' expected (to close 'function' at line 1) near '<eof>'"},
      {"local function f()\n", "src:2: 'end' expected (to close 'function' at line 1) near '<eof>'"},
      {"x = function()\n\n", "src:3: 'end' expected (to close 'function' at line 1) near '<eof>'"},
      {"if a then\nelseif b then\nelse\n", "src:4: 'end' expected (to close 'if' at line 1) near '<eof>'"},
      {"while a do\n", "src:2: 'end' expected (to close 'while' at line 1) near '<eof>'"},
      {"for i = 1, 2 do\n", "src:2: 'end' expected (to close 'for' at line 1) near '<eof>'"},
      {"for k in pairs(t) do\n", "src:2: 'end' expected (to close 'for' at line 1) near '<eof>'"},
      {"repeat\n", "src:2: 'until' expected (to close 'repeat' at line 1) near '<eof>'"},
      {"do\nx = 1\ny = 2", "src:3: 'end' expected (to close 'do' at line 1) near '<eof>'"},
      {"f(\n1", "src:2: ')' expected (to close '(' at line 1) near '<eof>'"},
      {"x = (\n1", "src:2: ')' expected (to close '(' at line 1) near '<eof>'"},
      {"t = {\n1\n", "src:3: '}' expected (to close '{' at line 1) near '<eof>'"},
      {"t = {\n1,\n", "src:3: unexpected symbol near '<eof>'"},
      {"function f()\n  if a then\n  end\nx = 1\nend end", "src:5: '<eof>' expected near 'end'"},
      {"function f()\n  return 1\n  x = 2\nend", "src:3: 'end' expected (to close 'function' at line 1) near 'x'"},
      {"if a\nb()", "src:2: 'then' expected near 'b'"},
      {"while a\nb()", "src:2: 'do' expected near 'b'"},
      {"x = [[\n\nopen", "src:3: unfinished long string near '<eof>'"},
      {"--[==[\n\nopen", "src:3: unfinished long comment near '<eof>'"},
      {"x = \"abc\n", "src:1: unfinished string near '\"abc'"},
      // A string is shown as written, with its delimiters.
      {"x = 1 'a'", "src:1: unexpected symbol near ''a''"},
      {"x = 1 \"a\\tb\"", "src:1: unexpected symbol near '\"a\tb\"'"},
      {"x = 1 [==[\nab]==]", "src:2: unexpected symbol near '[==[ab]==]'"},
      {"x = 1 ~ 2", "src:1: unexpected symbol near '~'"},
      {"x = 1 + \x01", "src:1: unexpected symbol near 'char(1)'"},
      {"x = 1 + \0"sv, "src:1: unexpected symbol near 'char(0)'"},
  };
  for (const auto& c : cases) {
    auto chunk = Parse(c.src, "src");
    // Must be an ASSERT: the lines below read chunk.error(), which needs a failed parse. The price
    // is that a source that parses by mistake ends the whole test, and later rows do not run. The
    // streamed text is evaluated only when the check fails, so chunk->Stmts is read only when
    // there is a chunk.
    ASSERT_FALSE(chunk) << "source " << base::Quote(c.src) << " parsed as " << ast::Dump(chunk->Stmts);
    // Compares the full text: source name, line, what was wrong and the token near it. The column
    // is not part of it, so ErrorFields checks that separately.
    EXPECT_EQ(chunk.error().message(), c.want) << "source " << base::Quote(c.src);
    // Error here is lua::parse::Error. Callers may look for it inside the general base::Error, so
    // every failure has to carry one, those that come from the lexer included.
    EXPECT_NE(base::As<Error>(chunk.error()), nullptr);
  }
}

// Checks the parts that message() is put together from, for callers that read them directly.
TEST(ParserTest, ErrorFields) {
  // The second '=' is the token that cannot start an expression.
  auto chunk = Parse("x = = 1", "@init.lua");
  ASSERT_FALSE(chunk);
  const Error* e = base::As<Error>(chunk.error());
  // Stops the test on null, as the checks below dereference e and would crash the whole test
  // program.
  ASSERT_NE(e, nullptr);
  // The name is kept just as it was passed, with its leading '@'.
  EXPECT_EQ(e->Pos.Source, "@init.lua");
  EXPECT_EQ(e->Pos.Line, 1);
  // Columns count from 1: in "x = = 1" x is 1, the first '=' is 3 and the second is 5.
  EXPECT_EQ(e->Pos.Column, 5);
  // The bare token; the quotes and the word "near" are added when the message is built, as the
  // Errors row for the same source shows.
  EXPECT_EQ(e->Token, "=");
  EXPECT_EQ(e->Message, "unexpected symbol");
}

// The source ends in a newline, so the end of the input is on a line of its own with nothing on
// it.
TEST(ParserTest, ErrorsAtTheEndKeepTheLastLine) {
  auto chunk = Parse("x = 1\nif a then\n  y = 2\n", "init.lua");
  ASSERT_FALSE(chunk);
  const Error* e = base::As<Error>(chunk.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Pos.Line, 4);
  EXPECT_EQ(e->Token, "<eof>");
  EXPECT_EQ(e->Message, "'end' expected (to close 'if' at line 2)");
  EXPECT_EQ(chunk.error().message(), "init.lua:4: 'end' expected (to close 'if' at line 2) near '<eof>'");
}

// The limit is reported by position alone: the exact comparison would fail if a "near" part
// followed.
TEST(ParserTest, TooDeepNestingNamesNoToken) {
  // The parentheses balance, so depth is the only reason to refuse this source. 300 is well over
  // kMaxSyntaxLevels, which is 200, so the test does not depend on how many levels the chunk and
  // the statement take up themselves. Raising the limit past 300 would make the source parse and
  // the test fail.
  std::string src = "x = " + std::string(300, '(') + "1" + std::string(300, ')');
  auto chunk = Parse(src, "src");
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message(), "src:1: chunk has too many syntax levels");
}

}  // namespace
}  // namespace lua::parse
