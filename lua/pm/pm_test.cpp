/*
 * Runs small patterns over small subjects and compares the outcome with a written answer, as text
 * or byte by byte. The table tests go through show, which turns a search result into one string,
 * so a row can expect a list of matches, no match or an error in the same way. Tests that need an
 * offset, a single match or the Canceled flag call Find and read the FindResult themselves. The
 * tests share no variables, but those run on one thread share the compiled patterns it keeps, so
 * some patterns are repeated to show that no call runs another's program.
 */
#include "lua/pm/pm.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/sync/context.h"

namespace lua::pm {
namespace {

// Every match as its text, captures in parentheses: "[aaa]", "[x(a)(2)]".
std::string show(std::string_view pat, std::string_view subj, bool anchored = true, int limit = -1) {
  FindResult r = anchored ? Find(pat, subj, 0, limit) : FindUnanchored(pat, subj, 0, limit);
  // An error hides any matches found before it. The prefix keeps a failure apart from no match,
  // which gives an empty string, and from an empty match, which gives "[]".
  if (r.err) return "error: " + r.err->String();
  std::string out;
  for (const MatchData& m : r.matches) {
    // Captures come in pairs of start and end offsets, and the first pair is the whole match.
    // "(a)%1" over "aa" holds 0, 2, 0, 1: the match is "aa" and its capture "a".
    out += "[" + std::string(subj.substr(m.Capture(0), m.Capture(1) - m.Capture(0)));
    // Comparing i + 1 makes sure both halves of a pair exist before either is read.
    for (size_t i = 2; i + 1 < m.CaptureLength(); i += 2) {
      // A position capture has no text, so its number is printed, and that number counts from 1.
      // In "()a()" over "xa" the 'a' stands at offset 1, which gives "(2)(3)".
      if (m.IsPosCapture(i)) {
        out += "(" + std::to_string(m.Capture(i)) + ")";
      } else {
        out += "(" + std::string(subj.substr(m.Capture(i), m.Capture(i + 1) - m.Capture(i))) + ")";
      }
    }
    out += "]";
  }
  return out;
}

TEST(PatternTest, Matches) {
  struct Case {
    const char *pat, *subj, *want;
  };
  // Empty matches count too. "a*" over "baaac" matches nothing at 0, "aaa" from 1 to 4, then
  // nothing at 4 and at 5: after an empty match the search moves on one byte, and the end of the
  // subject is also tried.
  const Case cases[] = {
      {"", "abc", "[][][][]"},
      {"a*", "baaac", "[][aaa][][]"},
      {"^a", "ba", ""},
      {"a$", "aa", "[a]"},
      {"a$b", "xa$b", "[a$b]"},
      {"(a$)", "a$", "[a$(a$)]"},
      {"[]]", "a]", "[]]"},
      {"[^]]", "]b", "[b]"},
      {"[a-]", "-a", "[-][a]"},
      {"[%a-z]", "az-", ""},
      {"%bxy", "x(xy)y", "[x(xy)y]"},
      {"%b", "ab", ""},
      {"()a()", "xa", "[a(2)(3)]"},
      {"(a)%1", "aa", "[aa(a)]"},
      // A position capture referred back to is an empty run, also where
      // its position lies past the subject's last byte.
      {"()%1", "", "[(1)]"},
      {"x()%1", "ax", "[x(3)]"},
      {"%f[%w]%w+", "hello world", "[hello][world]"},
      {"a-b", "aaab", "[aaab]"},
      {"a?b", "bab", "[b][ab]"},
      {"a+", "baac", "[aa]"},
      {"%d+", "x12y345", "[12][345]"},
      {"%S+", "ab  c", "[ab][c]"},
      {"%%.", "%x", "[%x]"},
      {"*a", "*a", "[*a]"},
      {"[%]]", "]", "[]]"},
      {"(%a+)=(%w+)", "k=v1, x=2", "[k=v1(k)(v1)][x=2(x)(2)]"},
      {"%", "%", ""},
      {"\xff", "a\xff", "[\xff]"},
      {"[\x80-\xff]", "a\xc3", "[\xc3]"},
      {"%A", "a\x80", "[\x80]"},
      {"(%d)x", "a1x2xb3", "[1x(1)][2x(2)]"},
      {"%d", "", ""},
      {"b", "aab", "[b]"},
      {"^b", "ab", ""},
      // Quantifiers bind only to a single item just before them.
      {"a**", "aa*", "[aa*]"},
      {"a***", "a**x", "[a**][][]"},
      {"()*", "a*", "[*(2)]"},
      {"(a)*", "a*a", "[a*(a)]"},
      {"(a)%1*", "aa*", "[aa*(a)]"},
      {"%b()*", "(x)*", "[(x)*]"},
      {"(*)", "x*", "[*(*)]"},
      {"$*a", "$$a", "[$$a]"},
      {"x$*", "x$$x", "[x$$][x]"},
      {"^*", "*a", "[*]"},
      {"%f[*]*", "a**", "[*]"},
      // Brackets holding one byte, repeated sets, sets shared by a frontier.
      {"[a]+", "baab", "[aa]"},
      {"[%a][%a]", "ab1cd", "[ab][cd]"},
      {"[ab][cd]", "acbdab", "[ac][bd]"},
      {"%f[ab][ab]+", "xab ba", "[ab][ba]"},
      // Other %-letters are themselves; the class letters' capitals complement.
      {"%q%Q", "qQ", "[qQ]"},
      {"%W+", "ab, cd", "[, ]"},
      {"[%S]+", " ab ", "[ab]"},
      {"[^%A]+", "1ab2", "[ab]"},
      // Balances missing their closing byte never close.
      {"%bx", "xx", ""},
      {"%b()", "((a)(b))", "[((a)(b))]"},
      {"%b((", "(((", "[((]"},
      // The first item decides where a search may start.
      {"(a)", "bba", "[a(a)]"},
      {"()a", "ba", "[a(2)]"},
      {"%s", "a\tb c", "[\t][ ]"},
      {"[ab]c", "xacbc", "[ac][bc]"},
      {".", "ab", "[a][b]"},
      {"%", "a%", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.pat, c.subj), c.want) << c.pat << " over " << c.subj;
  // With '^' an ordinary byte the pattern matches both bytes of the subject. Read as an anchor it
  // would need an 'a' at offset 0 and find nothing.
  EXPECT_EQ(show("^a", "^a", false), "[^a]");
  EXPECT_EQ(show("a", "aaa", true, 2), "[a][a]");
  EXPECT_EQ(show("a", "b", true, 0), "");
  // Long patterns are compiled apart from the short ones; each call still
  // gets its own.
  std::string longA = "(x)" + std::string(300, 'a'), longB = "(x)" + std::string(300, 'b');
  // Both patterns are 303 bytes long and begin with the same "(x)", so neither length nor opening
  // tells them apart. Running the first again after the second shows that neither took the other's
  // place.
  EXPECT_EQ(show(longA, "x" + std::string(300, 'a')), "[x" + std::string(300, 'a') + "(x)]");
  EXPECT_EQ(show(longB, "x" + std::string(300, 'a')), "");
  EXPECT_EQ(show(longA, "x" + std::string(300, 'a')), "[x" + std::string(300, 'a') + "(x)]");
}

TEST(PatternTest, Errors) {
  struct Case {
    const char *pat, *want;
  };
  // Want holds the whole string, so message and position are both checked. For a stray ')' the
  // position is that of the byte before it, or 0 when it comes first: "ab)" gives 1 and ")" gives
  // 0. A bad capture index has a position for "%0" but none for an index such as "%2" that names
  // no finished capture.
  const Case cases[] = {
      {"[a", "error: unexpected EOS at 1"},
      {"[%", "error: unexpected EOS at EOS"},
      {"%0", "error: invalid capture index at 0"},
      {"(a", "error: unfinished capture at EOS"},
      {"a)", "error: invalid ')' at 0"},
      {"%fa", "error: missing '[' after '%f' in pattern"},
      {"%1(a)", "error: invalid capture index"},
      {"(a%1)", "error: invalid capture index"},
      {"[", "error: unexpected EOS at 0"},
      {"[^", "error: unexpected EOS at 1"},
      {"[a-", "error: unexpected EOS at 2"},
      {"[a-%", "error: unexpected EOS at EOS"},
      {"[]", "error: unexpected EOS at 1"},
      {"%f[", "error: unexpected EOS at 2"},
      {"%f[%", "error: unexpected EOS at EOS"},
      {"%f", "error: missing '[' after '%f' in pattern"},
      {")", "error: invalid ')' at 0"},
      {"ab)", "error: invalid ')' at 1"},
      {"())", "error: invalid ')' at 1"},
      {"(()", "error: unfinished capture at EOS"},
      {"((a)", "error: unfinished capture at EOS"},
      {"(%", "error: unfinished capture at EOS"},
      {"x%0", "error: invalid capture index at 1"},
      {"[%0]%0", "error: invalid capture index at 4"},
      {"(a)%2", "error: invalid capture index"},
      {"()%2", "error: invalid capture index"},
  };
  // Twice: a pattern that failed once fails the same way again.
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) EXPECT_EQ(show(c.pat, "aa"), c.want) << c.pat;
  }
}

TEST(PatternTest, ClassesMatchTheirBytes) {
  // Both ends are included. Bytes are passed as int from 0 to 255, so those from 128 up stay
  // positive and fall outside the ASCII ranges below.
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  auto alpha = [&](int b) { return in(b, 'a', 'z') || in(b, 'A', 'Z'); };
  auto digit = [&](int b) { return in(b, '0', '9'); };
  auto space = [&](int b) { return in(b, 9, 13) || b == ' '; };
  // The four runs of printable ASCII signs around the digits, the capitals and the small letters;
  // the space is left out.
  auto punct = [&](int b) { return in(b, 33, 47) || in(b, 58, 64) || in(b, 91, 96) || in(b, 123, 126); };
  struct Case {
    const char* cls;
    std::function<bool(int)> want;
  };
  // The lambdas hold alpha, digit and the others by reference, which works because those live
  // until the end of this test.
  const Case cases[] = {
      {"%a", alpha},
      {"%A", [&](int b) { return !alpha(b); }},
      {"%c", [&](int b) { return in(b, 0, 31) || b == 127; }},
      {"%d", digit},
      {"%l", [&](int b) { return in(b, 'a', 'z'); }},
      {"%p", punct},
      {"%s", space},
      {"%S", [&](int b) { return !space(b); }},
      {"%u", [&](int b) { return in(b, 'A', 'Z'); }},
      {"%w", [&](int b) { return alpha(b) || digit(b); }},
      {"%x", [&](int b) { return digit(b) || in(b, 'a', 'f') || in(b, 'A', 'F'); }},
      {"%z", [](int b) { return b == 0; }},
      {"%Z", [](int b) { return b != 0; }},
      {"%.", [](int b) { return b == '.'; }},
      {".", [](int) { return true; }},
      {"q", [](int b) { return b == 'q'; }},
      {"[%a_]", [&](int b) { return alpha(b) || b == '_'; }},
      {"[^%d%s]", [&](int b) { return !digit(b) && !space(b); }},
      {"[a-f%u]", [&](int b) { return in(b, 'a', 'f') || in(b, 'A', 'Z'); }},
      {"[%w-]", [&](int b) { return alpha(b) || digit(b) || b == '-'; }},
      {"[z-a]", [](int) { return false; }},
      {"[^a-c]", [&](int b) { return !in(b, 'a', 'c'); }},
      {"[\x80-\xff.]", [&](int b) { return b >= 0x80 || b == '.'; }},
      {"[%a-z]", [](int) { return false; }},
      // A '-' after a range, or next to a class, leaves nothing of either
      // side; several '-' in a row count as one.
      {"[a-c-e]", [](int) { return false; }},
      {"[a-%d]", [](int) { return false; }},
      {"[%]-a]", [](int) { return false; }},
      {"[x-a-c]", [](int) { return false; }},
      {"[a--c]", [&](int b) { return in(b, 'a', 'c'); }},
      {"[a--]", [](int b) { return b == 'a' || b == '-'; }},
      {"[]-a]", [&](int b) { return in(b, ']', 'a'); }},
      {"[-a]", [](int b) { return b == '-' || b == 'a'; }},
      {"[^-]", [](int b) { return b != '-'; }},
      {"[a-cx]", [&](int b) { return in(b, 'a', 'c') || b == 'x'; }},
      {"[%a%d]", [&](int b) { return alpha(b) || digit(b); }},
      {"[%A%D]", [](int) { return true; }},
      {"[%z]", [](int b) { return b == 0; }},
      {"[%q]", [](int b) { return b == 'q'; }},
      {"[.[]", [](int b) { return b == '.' || b == '['; }},
      {"[^\x01-\xff]", [](int b) { return b == 0; }},
      {"%Q", [](int b) { return b == 'Q'; }},
      {"%W", [&](int b) { return !alpha(b) && !digit(b); }},
  };
  for (const Case& c : cases) {
    // The anchor goes before the class, outside any bracket, so it does not complement a set.
    // "[^%d%s]" becomes "^[^%d%s]".
    std::string pat = std::string("^") + c.cls;
    for (int b = 0; b < 256; b++) {
      // Built from a count and a byte, so that byte 0 gives a subject of length one; a C string
      // would end there and be empty.
      std::string subj(1, static_cast<char>(b));
      FindResult r = Find(pat, subj, 0, 1);
      // ASSERT leaves the test at the first pattern that fails to compile, instead of reporting it
      // again for each of the 256 bytes.
      ASSERT_FALSE(r.err.has_value()) << c.cls;
      EXPECT_EQ(!r.matches.empty(), c.want(b)) << c.cls << " on byte " << b;
    }
  }
}

TEST(PatternTest, ManyPatternsKeepTheirOwnPrograms) {
  // More patterns than a thread keeps compiled, twice over and in both
  // readings of '^': each call must still run its own.
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 300; i++) {
      std::string n = std::to_string(i);
      // For 7 the subject is "^7 x7y". Each number has its own subject, so a program kept for
      // another number would give a different answer.
      std::string subj = "^" + n + " x" + n + "y";
      EXPECT_EQ(show("x" + n + "(.)", subj), "[x" + n + "y(y)]") << n;
      // The anchor wants the number at offset 0, where the subject has '^', so nothing matches.
      EXPECT_EQ(show("^" + n, subj), "") << n;
      // The same pattern string right after its anchored reading: a program looked up by its text
      // alone would give the wrong one of the two answers.
      EXPECT_EQ(show("^" + n, subj, false), "[^" + n + "]") << n;
    }
  }
}

TEST(PatternTest, DepthLimit) {
  // As many bytes as kMaxDepth. The star runs into the limit and must come back as an error, not
  // crash or return a shortened match.
  std::string a(1000000, 'a');
  EXPECT_EQ(show("a*", a), "error: pattern/input too complex");
  std::string shorter(100000, 'a');
  // A tenth of the limit still passes. The '$' forces the match to reach the end, so an end offset
  // of 100000 shows that the star took the whole subject.
  FindResult r = Find("a*$", shorter, 0, 1);
  // ASSERT, because matches[0] is read next and an error should be reported before that.
  ASSERT_FALSE(r.err.has_value());
  EXPECT_EQ(r.matches[0].Capture(1), 100000u);
}

TEST(PatternTest, RunawayMatchStopsWhenDone) {
  // Exponential backtracking that would run for ages.
  std::string subj(200, 'a');
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Fired before the search starts, so the result does not depend on timing: the first poll
  // already sees the signal.
  cancel();
  base::SignalView done = ctx.Done();
  // The subject has no 'b', so every way to share out the bytes fails. Six stars can split up to
  // 200 bytes in about 10^11 ways, far more steps than lie between two polls.
  FindResult r = Find("a*a*a*a*a*a*b", subj, 0, -1, &done);
  ASSERT_TRUE(r.err.has_value());
  // The flag is what tells a stopped search from a bad pattern, since both set err.
  EXPECT_TRUE(r.err->Canceled);
}

}  // namespace
}  // namespace lua::pm
