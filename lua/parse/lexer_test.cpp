/*
 * Runs the scanner and lexer together over short sources and compares what comes out as one line
 * of text, so a case is just a source and its expected string. Tokens reads from memory and shows
 * kinds and positions; ReaderTokens reads through a ByteReader and shows only token text, which
 * lets the same source be cut at different buffer ends. In both, a thrown ParseFailure becomes the
 * tail of the string, after the tokens already read. The remaining tests call isNumber, TokenName
 * and the lexer's flags directly.
 */
#include "lua/parse/lexer.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text/format.h"

namespace lua::parse {
namespace {

using namespace std::literals;

// Every token of src as "Name:Str@line:column", or the error's full text
// after the tokens read before it.
std::string Tokens(std::string_view src) {
  // The lexer keeps a reference to the scanner, so the scanner is declared first and destroyed
  // last.
  Scanner scanner(src, "src");
  Lexer lexer(scanner);
  std::string out;
  try {
    // At the end Lex returns 0 and leaves the previous token in Token, so Token is read only after
    // a nonzero kind.
    while (lexer.Lex() != 0) {
      const ast::Token& t = lexer.Token;
      if (!out.empty()) out += ' ';
      // The position is taken once the token's first byte is consumed, so columns count from 1, in
      // bytes. A one-character kind is named by its own byte, which is why "." shows as ".:.".
      out += fmt::format("{}:{}@{}:{}", t.Name, t.Str, t.Pos.Line, t.Pos.Column);
    }
  } catch (ParseFailure& f) {
    // A Lex that throws has not yet touched Token; the half-read text stays inside the lexer and
    // shows only through the error.
    if (!out.empty()) out += ' ';
    out += "ERROR " + f.error.message();
  }
  return out;
}

struct Case {
  std::string_view src;
  std::string_view want;
};

TEST(LexerTest, Tokens) {
  // In 0x1e+5 the "e" is a hexadecimal digit, as only "p" opens an exponent after 0x, so the sign
  // ends the number and three tokens follow. A decimal escape takes at most three digits and wraps
  // at 256: \0677 is byte 67, "C", then a plain "7", and \300 is 44, a comma. The case for \256
  // yields a zero byte, so its expected text needs the sv suffix to keep its full length.
  const Case cases[] = {
      {"", ""},
      {"a.b", "TIdent:a@1:1 .:.@1:2 TIdent:b@1:3"},
      {"a..b", "TIdent:a@1:1 T2Comma:..@1:2 TIdent:b@1:4"},
      {"a...b", "TIdent:a@1:1 T3Comma:...@1:2 TIdent:b@1:5"},
      {".5", "TNumber:.5@1:1"},
      {"x = 0x1e+5", "TIdent:x@1:1 =:=@1:3 TNumber:0x1e@1:5 +:+@1:9 TNumber:5@1:10"},
      {"1e+5 3.25e-2 0xA.8p3 08 5.", "TNumber:1e+5@1:1 TNumber:3.25e-2@1:6 TNumber:0xA.8p3@1:14 TNumber:08@1:22 "
                                     "TNumber:5.@1:25"},
      {"== ~= <= >= < > = :: : ; , # % ^ * / + - ( ) [ ] { }",
       "TEqeq:==@1:1 TNeq:~=@1:4 TLte:<=@1:7 TGte:>=@1:10 <:<@1:13 >:>@1:15 =:=@1:17 T2Colon:::@1:19 :::@1:22 "
       ";:;@1:24 ,:,@1:26 #:#@1:28 %:%@1:30 ^:^@1:32 *:*@1:34 /:/@1:36 +:+@1:38 -:-@1:40 (:(@1:42 ):)@1:44 "
       "[:[@1:46 ]:]@1:48 {:{@1:50 }:}@1:52"},
      {"and break do else elseif end false for function if in local nil not or return repeat then true until "
       "while goto",
       "TAnd:and@1:1 TBreak:break@1:5 TDo:do@1:11 TElse:else@1:14 TElseIf:elseif@1:19 TEnd:end@1:26 "
       "TFalse:false@1:30 TFor:for@1:36 TFunction:function@1:40 TIf:if@1:49 TIn:in@1:52 TLocal:local@1:55 "
       "TNil:nil@1:61 TNot:not@1:65 TOr:or@1:69 TReturn:return@1:72 TRepeat:repeat@1:79 TThen:then@1:86 "
       "TTrue:true@1:91 TUntil:until@1:96 TWhile:while@1:102 TGoto:goto@1:108"},
      {"Goto And _x1 x_", "TIdent:Goto@1:1 TIdent:And@1:6 TIdent:_x1@1:10 TIdent:x_@1:14"},
      // Prefixes and extensions of reserved words are names.
      {"an andd els elseifx functions whilee gotoo repea x yz",
       "TIdent:an@1:1 TIdent:andd@1:4 TIdent:els@1:9 TIdent:elseifx@1:13 TIdent:functions@1:21 TIdent:whilee@1:31 TIdent:gotoo@1:38 TIdent:repea@1:44 TIdent:x@1:50 TIdent:yz@1:52"},
      // Line breaks: each of the four forms counts once.
      {"a\nb\r\nc\n\rd\re", "TIdent:a@1:1 TIdent:b@2:1 TIdent:c@3:1 TIdent:d@4:1 TIdent:e@5:1"},
      {"\t a -- note\n  b --[[ long\n\n ]] c --[==[ ]] ]==] d",
       "TIdent:a@1:3 TIdent:b@2:3 TIdent:c@4:5 TIdent:d@4:22"},
      {"--[x\ny", "TIdent:y@2:1"},
      {"--[", ""},
      {"-- only a comment", ""},
      // Strings and their escapes.
      {R"('\65\066\0677')", "TString:ABC7@1:1"},
      {R"('\256' "\300")", "TString:\0@1:1 TString:,@1:8"sv},
      {R"('\q' '\'' "\"" '\\')", "TString:q@1:1 TString:'@1:6 TString:\"@1:11 TString:\\@1:16"},
      {"'\\a\\b\\f\\n\\r\\t\\v'", "TString:\a\b\f\n\r\t\v@1:1"},
      {"'a\\\nb' c", "TString:a\nb@1:1 TIdent:c@2:4"},
      {"'a\\\r\nb'", "TString:a\nb@1:1"},
      {"\"it's\"", "TString:it's@1:1"},
      {"'\xc3\xa9\x01'", "TString:\xc3\xa9\x01@1:1"},
      {"[==[ a ]] b ]=] c]==]", "TString: a ]] b ]=] c@1:1"},
      {"[[\nx]]", "TString:x@1:1"},
      {"[[\r\nx\r\ny]] z", "TString:x\ny@1:1 TIdent:z@3:5"},
      {"[[]]]", "TString:@1:1 ]:]@1:5"},
      {"[=[]]=]", "TString:]@1:1"},
      {"t[[x]]", "TIdent:t@1:1 TString:x@1:2"},
      {"t[ [x]]", "TIdent:t@1:1 [:[@1:2 [:[@1:4 TIdent:x@1:5 ]:]@1:6 ]:]@1:7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tokens(c.src), c.want) << "source " << base::Quote(c.src);
  }
}

TEST(LexerTest, Errors) {
  const Case cases[] = {
      {"x = 'abc\n", "TIdent:x@1:1 =:=@1:3 ERROR src:1: unfinished string near ''abc'"},
      {"x = 'abc", "TIdent:x@1:1 =:=@1:3 ERROR src:1: unfinished string near '<eof>'"},
      {"'abc\\", "ERROR src:1: unfinished string near '<eof>'"},
      {"'a\r\nb'", "ERROR src:1: unfinished string near ''a'"},
      {"\n\"a\rb\"", "ERROR src:2: unfinished string near '\"a'"},
      {"[=x", "ERROR src:1: invalid long string delimiter near '[='"},
      {"[==\xc3", "ERROR src:1: invalid long string delimiter near '[=='"},
      {"[=", "ERROR src:1: invalid long string delimiter near '[='"},
      {"a [[ open", "TIdent:a@1:1 ERROR src:1: unfinished long string near '<eof>'"},
      {"a [==[ open\n]=]\n", "TIdent:a@1:1 ERROR src:3: unfinished long string near '<eof>'"},
      {"--[[ never closed", "ERROR src:1: unfinished long comment near '<eof>'"},
      {"--[=[ never\n closed ]]", "ERROR src:2: unfinished long comment near '<eof>'"},
      {"x = 1e+", "TIdent:x@1:1 =:=@1:3 ERROR src:1: malformed number near '1e+'"},
      {"0x", "ERROR src:1: malformed number near '0x'"},
      {"3..2 y", "ERROR src:1: malformed number near '3..2'"},
      {"1.2.3", "ERROR src:1: malformed number near '1.2.3'"},
      {"1_000", "ERROR src:1: malformed number near '1_000'"},
      {"0x1G", "ERROR src:1: malformed number near '0x1G'"},
      {"12ab\n", "ERROR src:1: malformed number near '12ab'"},
      {"1e", "ERROR src:1: malformed number near '1e'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tokens(c.src), c.want) << "source " << base::Quote(c.src);
  }
}

// A byte that starts no token is a token of its own, which the parser
// refuses where it stands with what it expected there.
TEST(LexerTest, StrayBytesAreTokens) {
  const Case cases[] = {
      {"a ~ b", "TIdent:a@1:1 ~:~@1:3 TIdent:b@1:5"},
      {"~", "~:~@1:1"},
      {"  !", "!:!@1:3"},
      {"a\fb", "TIdent:a@1:1 \f:\f@1:2 TIdent:b@1:3"},
      {"a\vb", "TIdent:a@1:1 \v:\v@1:2 TIdent:b@1:3"},
      {"\xc3\xa9", "\xc3:\xc3@1:1 \xa9:\xa9@1:2"},
      {"$", "$:$@1:1"},
      // "--[" and "--[=" without a second "[" begin line comments.
      {"--[=x\ny", "TIdent:y@2:1"},
      {"--[x\ny", "TIdent:y@2:1"},
      {"--[==\ny", "TIdent:y@2:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tokens(c.src), c.want) << "source " << base::Quote(c.src);
  }
  // A zero byte is not the end of the input.
  Scanner scanner("a\0b"sv, "src");
  Lexer lexer(scanner);
  EXPECT_EQ(lexer.Lex(), TIdent);
  // The kind is compared directly because kStrayZero is 256, for which TokenName gives an empty
  // name.
  EXPECT_EQ(lexer.Lex(), kStrayZero);
  EXPECT_EQ(lexer.Lex(), TIdent);
  EXPECT_EQ(lexer.Lex(), 0);
}

TEST(LexerTest, IsNumber) {
  for (std::string_view yes : {"5", "5.", ".5", "3.25e-2", "0x1F", "0xA.8p3", "08", "0X1f", "1E5", "0x1P-4", "0x.8"}) {
    EXPECT_TRUE(isNumber(yes)) << yes;
  }
  // The whole text must be used up: 0x1e+5 stops at the sign and 1p4 at the "p". A leading minus
  // is not part of a literal.
  for (std::string_view no : {"", ".", "0x", "1e", "1e+", "3..2", "1.2.3", "1_000", "0x1G", "12ab", "0x1e+5", "1p4",
                              "1e5e5", "-1", "0x1p"}) {
    EXPECT_FALSE(isNumber(no)) << no;
  }
}

// Reads the source in pieces of a given size, then fails or ends.
class PieceReader : public ByteReader {
 public:
  // The text is only viewed, so it must outlive the reader. A piece of 0 would read as the end of
  // the input.
  PieceReader(std::string_view text, size_t piece, bool fail) : text_(text), piece_(piece), fail_(fail) {}
  long Read(char* buf, size_t size) override {
    // The failure comes only after all the text has been handed out.
    if (text_.empty()) return fail_ ? -1 : 0;
    size_t n = std::min({size, piece_, text_.size()});
    std::copy_n(text_.data(), n, buf);
    text_.remove_prefix(n);
    return long(n);
  }

 private:
  std::string_view text_;
  size_t piece_;
  bool fail_;
};

std::string ReaderTokens(ByteReader& r) {
  Scanner scanner(r, "src");
  Lexer lexer(scanner);
  std::string out;
  try {
    while (lexer.Lex() != 0) out += lexer.Token.Str + "|";
  } catch (ParseFailure& f) {
    out += "ERROR " + f.error.message();
  }
  return out;
}

TEST(LexerTest, ReadsAcrossBufferEnds) {
  // The 5000 spaces exceed the scanner's 4096-byte buffer, so even the largest piece needs a
  // second read before "omega". Pieces of 1 put a buffer end inside each line break pair, escape,
  // long bracket and exponent.
  std::string src = "alpha 'be\\ta' [[g\r\nm]] --[==[ c ]==]\r\n 12.5e+3 ..." + std::string(5000, ' ') + "omega";
  for (size_t piece : {1, 2, 3, 7, 4096}) {
    PieceReader r(src, piece, false);
    EXPECT_EQ(ReaderTokens(r), "alpha|be\ta|g\nm|12.5e+3|...|omega|") << "pieces of " << piece;
  }
}

// A reader that fails gives one zero byte and then the end of the input:
// inside a long comment that must end the scan, not feed it zeros forever.
TEST(LexerTest, FailingReaderEndsTheInput) {
  // The pieces are 4, 4 and 3 bytes. The failed read then adds one zero byte to the comment, and
  // the next byte asked for is the end.
  PieceReader inComment("x --[[ open", 4, true);
  EXPECT_EQ(ReaderTokens(inComment), "x|ERROR src:1: unfinished long comment near '<eof>'");
  // Between tokens the zero byte is a token no rule takes, then the end.
  PieceReader atToken("x ", 4, true);
  EXPECT_EQ(ReaderTokens(atToken), "x|\0|"s);
}

TEST(LexerTest, TokenText) {
  ast::Token t;
  t.Type = TIdent;
  // The name is a view into a static table, so it stays valid for as long as the token is kept.
  t.Name = TokenName(TIdent);
  t.Str = "x";
  EXPECT_EQ(t.String(), "<type:TIdent, str:x>");
  EXPECT_EQ(TokenName('('), "(");
  EXPECT_EQ(TokenName(T3Comma), "T3Comma");
}

// A line break seen in the white space before "(" that follows ")" is noted;
// one ended by a comment is not.
TEST(LexerTest, PNewLine) {
  struct {
    std::string_view src;
    bool want;
  } cases[] = {{"f()\n(g)", true}, {"f() (g)", false}, {"f -- c\n(g)", false},
               {"f()\n  \n (g)", true}, {"f() -- c\n(g)", false}, {"x\n(g)", false}};
  for (const auto& c : cases) {
    Scanner scanner(c.src, "src");
    Lexer lexer(scanner);
    bool last = false;
    while (int k = lexer.Lex()) {
      // The flag is recomputed for each token, so it has to be read while "(" is current; the "g"
      // after it clears it again. The last "(" decides: in "f()\n(g)" the first follows a name and
      // gives false, the second gives true. A comment swallows its line break and starts the white
      // space afresh, hence false for "f() -- c\n(g)".
      if (k == '(') last = lexer.PNewLine;
    }
    EXPECT_EQ(last, c.want) << c.src;
  }
}

}  // namespace
}  // namespace lua::parse
