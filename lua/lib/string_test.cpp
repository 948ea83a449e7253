/*
 * Checks the string library by calling its functions through a Lua state. Most tests are tables of
 * arguments with the expected outcome as text, where several results are joined by commas and a
 * raised error starts with "error:". The chunk test compares gsub and gmatch with the pattern
 * matcher called directly, and the budget test builds its own state with a small memory limit.
 */
#include <cmath>

#include "lua/lib/lib_test_util.h"
#include "lua/pm/pm.h"

namespace lua::lib {
namespace {

using StringTest = testing::LibTest;

TEST_F(StringTest, MetatableAndAliases) {
  LValue mt = L->GetMetatable(s("x"));
  ASSERT_TRUE(mt.IsTable());
  EXPECT_EQ(mt.AsTable(), global("string").AsTable());
  // The metatable is the string table, and its __index is that same table, which is what makes
  // method calls on strings work.
  EXPECT_EQ(mt.AsTable()->RawGetString(L->NewString("__index")).AsTable(), mt.AsTable());
  EXPECT_EQ(global("string.gfind").AsFunction(), global("string.gmatch").AsFunction());
  // ("abc"):upper() through the metatable.
  LValue upper = L->getField(s("abc"), s("upper"));
  EXPECT_EQ(lua::testing::callAs(L, "upper", upper, {s("abc")}).text(), "ABC");
}

TEST_F(StringTest, FindAndMatch) {
  struct Case {
    const char* fn;
    std::vector<LValue> args;
    std::string want;
  };
  // The first two rows differ only in a trailing nil, which makes five arguments and so turns the
  // plain search into a pattern search. Starting at 10 in "abc" is cut to the end, where the empty
  // pattern matches as 4,3. Numbers are accepted as subject and pattern through their text.
  std::vector<Case> cases = {
      {"string.find", {s("a.b"), s("."), n(1), LTrue}, "2,2"},
      {"string.find", {s("a.b"), s("."), n(1), LTrue, LNil}, "1,1"},
      {"string.find", {s("abc"), s("b"), n(-1)}, "nil"},
      {"string.find", {s("abc"), s(""), n(10)}, "4,3"},
      {"string.find", {s("hello world"), s("(o)(%s)")}, "5,6,o, "},
      {"string.find", {s("abc"), s("()b()")}, "2,2,2,3"},
      {"string.find", {s("abc"), s("[a")}, "error: test:1: unexpected EOS at 1"},
      {"string.match", {s("key=val"), s("(%w+)=(%w+)")}, "key,val"},
      {"string.match", {s("abc"), s("b.")}, "bc"},
      {"string.match", {s("abc"), s("x")}, "nil"},
      {"string.match", {s("abc"), s("c"), n(-1)}, "c"},
      {"string.find", {n(123), n(2)}, "2,2"},
      {"string.find", {s("x")}, "error: test:1: bad argument #2 to find (string expected, got nil)"},
  };
  for (const Case& c : cases) {
    lua::testing::CallResult r;
    // Each size is written out so that the function receives exactly as many arguments as the row
    // has, since find looks at the count. A row needs one to five arguments, because the default
    // branch reads args[4].
    switch (c.args.size()) {
      case 1: r = call(c.fn, {c.args[0]}); break;
      case 2: r = call(c.fn, {c.args[0], c.args[1]}); break;
      case 3: r = call(c.fn, {c.args[0], c.args[1], c.args[2]}); break;
      case 4: r = call(c.fn, {c.args[0], c.args[1], c.args[2], c.args[3]}); break;
      default: r = call(c.fn, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]}); break;
    }
    // The distance from the first element is the row's index, which tells which case failed.
    EXPECT_EQ(r.text(), c.want) << c.fn << " case " << (&c - cases.data());
  }
}

TEST_F(StringTest, Gmatch) {
  // In gmatch the ^ is no anchor, so the pattern finds the literal "^b" twice in this subject.
  auto it = call("string.gmatch", {s("a^b ^b"), s("^b")});
  ASSERT_EQ(it.size(), 1u);
  LValue iter = it[0];
  EXPECT_EQ(lua::testing::callAs(L, "iter", iter, {}).text(), "^b");
  EXPECT_EQ(lua::testing::callAs(L, "iter", iter, {}).text(), "^b");
  // After the last match the iterator returns no values at all, which reads as empty text.
  EXPECT_EQ(lua::testing::callAs(L, "iter", iter, {}).text(), "");
  auto pairs = call("string.gmatch", {s("k=v, a=b"), s("(%w+)=(%w+)")});
  EXPECT_EQ(lua::testing::callAs(L, "iter", pairs[0], {}).text(), "k,v");
  // The error comes from the call to gmatch, before any iterator exists.
  EXPECT_EQ(text("string.gmatch", {s("x"), s("(")}), "error: test:1: unfinished capture at EOS");
}

// A callback that picks its result by its argument: "t" gives true, "n" gives nil and other text
// comes back in angle brackets. That covers the rejected, the kept and the replaced match in gsub.
int replFn(LState* L) {
  std::string a(L->CheckString(1));
  if (a == "t") {
    L->Push(LTrue);
  } else if (a == "n") {
    L->Push(LNil);
  } else {
    L->Push(LValue(L->NewString("<" + a + ">")));
  }
  return 1;
}

TEST_F(StringTest, Gsub) {
  LTable* map = table();
  L->RawSetField(map, "a", s("1"));
  L->RawSetField(map, "b", n(2));
  LValue fn(L->NewFunction(replFn));
  // Holds on to the function for the rest of the test, as otherwise only C++ variables refer to
  // it.
  kept.emplace_back(L->G, fn);
  struct Case {
    std::vector<LValue> args;
    std::string want;
  };
  // In "aab" the pattern "a*" matches "aa", then the empty text before "b" and again at the end,
  // which gives "--b-" and 3. For "()=()" on "x=1" the captures are the positions 2 and 3, so "x",
  // "2-3" and "1" join to "x2-31". In "a n" the callback returns nil for "n", which stays in place
  // but is counted.
  std::vector<Case> cases = {
      {{s("hello world"), s("o"), n(0), n(1)}, "hell0 world,1"},
      {{s("hello world"), s("o"), n(0), n(0)}, "hello world,0"},
      {{n(123), s("x"), s("y")}, "123,0"},
      {{s("abc"), s("%w"), s("%1%1")}, "aabbcc,3"},
      {{s("abc"), s("(a)"), s("%2")}, "error: test:1: invalid capture index"},
      {{s("abc"), s("b"), s("%x")}, "a%xc,1"},
      {{s("abc"), s("b"), s("%")}, "a%c,1"},
      {{s("abc"), s("b"), s("%%%0")}, "a%bc,1"},
      {{s("aab"), s("a*"), s("-")}, "--b-,3"},
      {{s("abc"), s("%w"), LValue(map)}, "12c,3"},
      {{s("a n t"), s("%w"), fn}, "error: test:1: invalid replacement value (a boolean)"},
      {{s("a n"), s("%w"), fn}, "<a> n,2"},
      {{s("x=1"), s("()=()"), s("%1-%2")}, "x2-31,1"},
      {{s("abc"), s("b"), LTrue}, "error: test:1: bad argument #3 to gsub (string or number or table or function expected, got boolean)"},
  };
  for (const Case& c : cases) {
    lua::testing::CallResult r =
        c.args.size() == 3 ? call("string.gsub", {c.args[0], c.args[1], c.args[2]})
                           : call("string.gsub", {c.args[0], c.args[1], c.args[2], c.args[3]});
    EXPECT_EQ(r.text(), c.want) << "case " << (&c - cases.data());
  }
  // The text of the number 123 and of the string "123" is the same, so the rows above cannot tell
  // them apart; this looks at the type.
  EXPECT_TRUE(call("string.gsub", {n(123), s("x"), s("y")})[0].IsNumber());
}

TEST_F(StringTest, Format) {
  LTable* withMeta = table();
  LTable* mt = table();
  // The callback is installed to show that it is not used: "%s" prints the table's plain text even
  // with a __tostring in its metatable.
  L->RawSetField(mt, "__tostring", LValue(L->NewFunction(replFn)));
  L->SetMetatable(LValue(withMeta), LValue(mt));
  // Taken from the value at run time, so the expected row follows whatever text this table has.
  std::string tableText = LValue(withMeta).String();
  struct Case {
    std::vector<LValue> args;
    std::string want;
  };
  // Several rows pin down behavior that differs from C's printf. Negative numbers in "%x" print a
  // sign and the magnitude, "%c" of 233 writes the character as two UTF-8 bytes, and widths count
  // characters, so "é" in "%5s" gets four spaces. Missing values and unknown letters appear as
  // marks in the output and raise no error. A lone "%" counts as one directive, so its argument is
  // handed over and shown as extra.
  std::vector<Case> cases = {
      {{s("%d"), n(3.9)}, "3"},
      {{s("%d"), s("12")}, "12"},
      {{s("%d"), n(NAN)}, "error: test:1: bad argument #2 to format (number has no integer representation)"},
      {{s("%x"), n(-1)}, "-1"},
      {{s("%x"), n(-255)}, "-ff"},
      {{s("%c"), n(233)}, "\xc3\xa9"},
      {{s("%5.1f"), s("3.14159")}, "  3.1"},
      {{s("%s"), LValue(withMeta)}, tableText},
      {{s("%d %d"), n(1)}, "1 %!d(MISSING)"},
      {{s("%d"), n(1), n(2)}, "1"},
      {{s("%"), n(1)}, "%!(NOVERB)%!(EXTRA number=1)"},
      {{s("%d"), LTrue}, "%!d(boolean=true)"},
      {{s("%s|%5s|%-5s|%.2s"), s("a"), s("é"), s("b"), s("héllo")}, "a|    é|b    |hé"},
      {{s("%q"), s("a\"b\n\x01\xff")}, "\"a\\\"b\\n\\x01\\xff\""},
      {{s("%g"), n(0.1 + 0.2)}, "0.30000000000000004"},
      {{s("%g|%g|%g"), n(1e6), n(100000), n(1e-5)}, "1e+06|100000|1e-05"},
      {{s("%.3g|%#g|%e|%E"), n(1234.5), n(1), n(12345.678), n(0.5)}, "1.23e+03|1.00000|1.234568e+04|5.000000E-01"},
      {{s("%5.1f|%+e|%E|%-6g|"), n(INFINITY), n(INFINITY), n(-INFINITY), n(NAN)}, "  inf|+inf|-INF|nan   |"},
      {{s("%05d|%+d|% d|%-4d|%.3d"), n(-42), n(5), n(5), n(7), n(7)}, "-0042|+5| 5|7   |007"},
      {{s("%#x|%#o|%X|%b|%#b"), n(255), n(8), n(255), n(5), n(5)}, "0xff|010|FF|101|0b101"},
      {{s("%U|%i|%d"), n(0x1F600), n(7.5), n(1e300)}, "U+1F600|7|9223372036854775807"},
      {{s("%x|% X|%#x"), s("hi"), s("hi"), s("hi")}, "6869|68 69|0x6869"},
      {{s("%s %s"), n(2), LNil}, "2 nil"},
      {{s("%5s|%-3d|"), n(2), n(1)}, "    2|1  |"},
      {{s("%%|%5%")}, "%|%"},
      {{s("%z"), n(1)}, "%!z(number=1)"},
      {{s("%99999999d|%.99999999d"), n(1), n(2)}, "%!(BADWIDTH)1|%!(BADPREC)2"},
      // Digits far past the limit are skipped, not counted into an overflow.
      {{s("%66666666666666666666d|%.66666666666666666666d"), n(1), n(2)}, "%!(BADWIDTH)1|%!(BADPREC)2"},
  };
  for (const Case& c : cases) {
    lua::testing::CallResult r;
    // Rows may have one to six arguments; the default branch reads args[5]. The exact count
    // matters, as missing and surplus values are themselves tested.
    switch (c.args.size()) {
      case 1: r = call("string.format", {c.args[0]}); break;
      case 2: r = call("string.format", {c.args[0], c.args[1]}); break;
      case 3: r = call("string.format", {c.args[0], c.args[1], c.args[2]}); break;
      case 4: r = call("string.format", {c.args[0], c.args[1], c.args[2], c.args[3]}); break;
      case 5: r = call("string.format", {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]}); break;
      default: r = call("string.format", {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]}); break;
    }
    EXPECT_EQ(r.text(), c.want) << "case " << (&c - cases.data());
  }
}

TEST_F(StringTest, Others) {
  struct Case {
    const char* fn;
    std::vector<LValue> args;
    std::string want;
  };
  // Two copies of "ab" too many is not needed to fail: 1073741824 is one more than 2147483647 / 2
  // allows. The length of "héllo" is 6 because bytes are counted. "@" and "[" are the neighbors of
  // "A" and "Z" in ASCII and must not change. A stray byte \xff comes out of upper as the three
  // bytes of U+FFFD.
  std::vector<Case> cases = {
      {"string.rep", {s("ab"), n(3)}, "ababab"},
      {"string.rep", {s("ab"), n(1073741824)}, "error: test:1: resulting string too large"},
      {"string.rep", {s("x"), n(0)}, ""},
      {"string.rep", {s(""), n(5)}, ""},
      {"string.byte", {s("abc"), n(-1)}, "99"},
      {"string.byte", {s("abc"), n(0)}, ""},
      {"string.byte", {s("abc"), n(1), n(3)}, "97,98,99"},
      {"string.sub", {s("abc"), n(0)}, "abc"},
      {"string.sub", {s("abc"), n(2), n(100)}, "bc"},
      {"string.sub", {s("abc"), n(4)}, ""},
      {"string.sub", {s("abc"), n(-2), n(-2)}, "b"},
      {"string.char", {n(104), n(105)}, "hi"},
      {"string.char", {n(256)}, "error: test:1: bad argument #1 to char (invalid value)"},
      {"string.char", {n(-1)}, "error: test:1: bad argument #1 to char (invalid value)"},
      {"string.len", {s("héllo")}, "6"},
      {"string.reverse", {s("abc")}, "cba"},
      {"string.lower", {s("ÀÉ Straße ABC")}, "àé straße abc"},
      {"string.upper", {s("àé straße\xff")}, "ÀÉ STRAßE\xef\xbf\xbd"},
      {"string.upper", {s("a\xff")}, "A\xef\xbf\xbd"},
      {"string.lower", {s("AZaz@[")}, "azaz@["},
      {"string.dump", {}, "error: test:1: WendleLua does not support the string.dump"},
  };
  for (const Case& c : cases) {
    lua::testing::CallResult r;
    // Unlike the switches above, this one has a branch for no arguments, which the dump row needs.
    // Three is the most a row may have.
    switch (c.args.size()) {
      case 0: r = call(c.fn, {}); break;
      case 1: r = call(c.fn, {c.args[0]}); break;
      case 2: r = call(c.fn, {c.args[0], c.args[1]}); break;
      default: r = call(c.fn, {c.args[0], c.args[1], c.args[2]}); break;
    }
    EXPECT_EQ(r.text(), c.want) << c.fn << " case " << (&c - cases.data());
  }
}

TEST_F(StringTest, RunawayPatternStopsWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  L->SetContext(ctx);
  // Canceling before the calls makes the outcome independent of timing: the signal is already set
  // when the functions first look at it.
  cancel();
  std::string subj(300, 'a');
  // The subject has no "b", so the six repeated items would be tried in a vast number of splits.
  // Only the check of the context inside the matcher ends this early.
  EXPECT_EQ(text("string.find", {s(subj), s("a*a*a*a*a*a*b")}), "error: test:1: context canceled");
  // rep looks at the context for the first time at its 4096th copy, so the count must be at least
  // that large.
  EXPECT_EQ(text("string.rep", {s("x"), n(1e6)}), "error: test:1: context canceled");
  L->RemoveContext();
}


// What gsub with a plain text replacement gives, from one search for every
// match at once.
std::string replaceAll(std::string_view subject, std::string_view pattern, std::string_view repl, int limit) {
  // A negative limit asks for all matches. The replacement is inserted as it is, without percent
  // handling, so it must not contain a percent sign if the result is to agree with gsub.
  pm::FindResult r = pm::Find(pattern, subject, 0, limit);
  std::string out;
  size_t last = 0;
  for (const pm::MatchData& m : r.matches) {
    out.append(subject.substr(last, m.Capture(0) - last));
    out.append(repl);
    last = m.Capture(1);
  }
  // The text after the last match, or the whole subject when nothing matched.
  out.append(subject.substr(last));
  return out;
}

// Matches are found a few thousand at a time; across those chunks gsub and
// gmatch find what one search finds, empty matches and limits included.
TEST_F(StringTest, ManyMatchesAcrossChunks) {
  std::string subject;
  // Each group of three steps adds "abbb", so the subject is 12000 bytes with 3000 "a" and 9000
  // "b".
  for (int i = 0; i < 9000; i++) subject += (i % 3 == 0) ? "ab" : "b";
  struct chunkCase {
    const char* pattern;
    int limit;
  };
  // The limits sit around the chunk size of 4096: 4097 needs one match from a second chunk, and
  // 8192 fills exactly two. The empty pattern without a limit matches at all 12001 positions, and
  // "x*" gives only empty matches. "^b*" checks that an anchored pattern matches once, at the
  // start, and not again.
  const chunkCase cases[] = {{"", -1}, {"b*", -1}, {"a", -1}, {"b", 4097}, {"", 8192}, {"^b*", -1}, {"x*", 5000}};
  for (const auto& c : cases) {
    std::string want = replaceAll(subject, c.pattern, "-", c.limit);
    // The limit is passed only when there is one: gsub takes a limit below 1 as no replacement at
    // all, so -1 would return the subject unchanged.
    auto got = c.limit < 0 ? call("string.gsub", {s(subject), s(c.pattern), s("-")})
                           : call("string.gsub", {s(subject), s(c.pattern), s("-"), n(c.limit)});
    ASSERT_EQ(got.size(), 2u) << c.pattern;
    EXPECT_EQ(got[0].String(), want) << c.pattern << " " << c.limit;
    pm::FindResult all = pm::Find(c.pattern, subject, 0, c.limit);
    EXPECT_EQ(got[1].AsNumberRaw(), static_cast<double>(all.matches.size())) << c.pattern;
  }
  // gmatch walks every match of a subject with many.
  auto it = call("string.gmatch", {s(subject), s("a?b")});
  ASSERT_EQ(it.size(), 1u);
  LValue iter = it[0];
  // The iterator is called thousands of times, and each call makes new strings, so it is pinned
  // for the whole loop.
  kept.emplace_back(L->G, iter);
  size_t seen = 0;
  while (true) {
    auto r = lua::testing::callAs(L, "iter", iter, {});
    if (r.size() == 0 || r[0].IsNil()) break;
    // The optional "a" is there in every third match, following the way the subject was built.
    EXPECT_EQ(r[0].String(), seen % 3 == 0 ? "ab" : "b") << seen;
    seen++;
  }
  // 9000 matches take three chunks: 4096, 4096 and 808.
  EXPECT_EQ(seen, 9000u);
}

// Natives that build a result in a buffer of their own fail against the
// memory limit before the buffer exists.
TEST(StringBudgetTest, LargeResultsFailBeforeTheirBuffers) {
  // The limit is 8 MiB. The libraries are opened by hand right after, as the options leave them
  // out.
  StatePtr state = NewState(Options{.SkipOpenLibs = true, .MemoryLimit = 8 << 20});
  LState* L = state.get();
  OpenLibs(L);
  auto lib = [&](const char* table, const char* name) {
    return L->G->Globals->RawGetString(L->NewString(table)).AsTable()->RawGetString(L->NewString(name));
  };
  std::vector<Pinned> pins;
  // Five strings are pinned in this test, so with room for 8 the vector never has to move its
  // elements.
  pins.reserve(8);
  auto str = [&](std::string_view text) {
    pins.emplace_back(L->G, LValue(L->NewString(text)));
    return pins.back().get();
  };
  Pinned big(L->G, LValue(L->NewString(std::string(size_t{2} << 20, 'x'))));
  LTable* four = L->NewTable();
  Pinned keepFour(L->G, LValue(four));
  // All four entries are the same 2 MiB string, so the table costs little while joining it would
  // give 8 MiB.
  for (int i = 1; i <= 4; i++) four->RawSetInt(i, big.get());
  struct budgetCase {
    const char* name;
    LValue fn;
    std::vector<LValue> args;
  };
  // Each row asks for more than the state may hold. rep wants 2^30 bytes, which is below its own
  // length limit, so the memory check is what stops it. format counts four strings of 2 MiB twice,
  // which makes 16 MiB. gsub would turn each byte into four and reach 8 MiB on top of the subject.
  std::vector<budgetCase> cases = {
      {"rep", lib("string", "rep"), {str("x"), LValue(1073741824.0)}},
      {"concat", lib("table", "concat"), {LValue(four)}},
      {"format", lib("string", "format"), {str("%s%s%s%s"), big.get(), big.get(), big.get(), big.get()}},
      {"gsub", lib("string", "gsub"), {big.get(), str("x"), str("xxxx")}},
  };
  for (const auto& c : cases) {
    auto r = lua::testing::callAs(L, c.name, c.fn, c.args);
    // The text has no "test:1:" position, unlike the errors raised by the library functions.
    EXPECT_EQ(r.text(), "error: not enough memory") << c.name;
  }
  // Within the budget the same work succeeds.
  auto r = lua::testing::callAs(L, "rep", lib("string", "rep"), {str("x"), LValue(65536.0)});
  EXPECT_EQ(r[0].AsString()->size(), 65536u);
}

}  // namespace
}  // namespace lua::lib
