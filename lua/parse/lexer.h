// The Lua lexer: bytes to tokens.
//
// A Scanner reads the source byte by byte and counts lines and columns; its
// Scan produces one token per call. A Lexer sits between the scanner and the
// parser: it remembers the last token handed out, and raises the errors of
// both (an Error, thrown as a ParseFailure that only the parse entry
// catches). Numeric literals stay text: the lexer only checks their form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lua/ast/ast.h"

namespace lua::parse {

// Token kinds. A one-character token's kind is its byte value.
inline constexpr int TAnd = 57346;
inline constexpr int TBreak = 57347;
inline constexpr int TDo = 57348;
inline constexpr int TElse = 57349;
inline constexpr int TElseIf = 57350;
inline constexpr int TEnd = 57351;
inline constexpr int TFalse = 57352;
inline constexpr int TFor = 57353;
inline constexpr int TFunction = 57354;
inline constexpr int TIf = 57355;
inline constexpr int TIn = 57356;
inline constexpr int TLocal = 57357;
inline constexpr int TNil = 57358;
inline constexpr int TNot = 57359;
inline constexpr int TOr = 57360;
inline constexpr int TReturn = 57361;
inline constexpr int TRepeat = 57362;
inline constexpr int TThen = 57363;
inline constexpr int TTrue = 57364;
inline constexpr int TUntil = 57365;
inline constexpr int TWhile = 57366;
inline constexpr int TGoto = 57367;
inline constexpr int TEqeq = 57368;
inline constexpr int TNeq = 57369;
inline constexpr int TLte = 57370;
inline constexpr int TGte = 57371;
inline constexpr int T2Comma = 57372;
inline constexpr int T3Comma = 57373;
inline constexpr int T2Colon = 57374;
inline constexpr int TIdent = 57375;
inline constexpr int TNumber = 57376;
inline constexpr int TString = 57377;
// Names the precedence level of the prefix operators; never a token.
inline constexpr int UNARY = 57378;
// The end of the input inside the lexer (the parser sees 0).
inline constexpr int TEOF = -1;
// A zero byte in the source, which no rule takes (its byte value would read
// as the end of the input).
inline constexpr int kStrayZero = 256;

// The name of a kind: "TIdent" for the kinds from 57346 on, the character
// itself for a one-character kind, "" for anything else.
std::string_view TokenName(int kind);

// A lexical or syntax error, worded as every other Lua error is:
//   "<source>:<line>: <message> near '<token>'"
// where token is the offending token as written ("<eof>" at the end of the
// input), and the " near" part is left out when there is no token (a limit
// of the whole chunk). Pos.Line is the line the scanner had reached.
struct Error : base::ErrorNode {
  ast::Position Pos;
  std::string Message;
  std::string Token;

  Error(ast::Position pos, std::string message, std::string token)
      : Pos(std::move(pos)), Message(std::move(message)), Token(std::move(token)) {}
  std::string message() const override;
};

// What a raised Error travels in, up to Parse.
struct ParseFailure {
  Error error;
};

// Where the scanner's bytes come from.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills up to size bytes of buf; returns the count, 0 at the end of the
  // input, negative on a read failure.
  virtual long Read(char* buf, size_t size) = 0;
};

// Whether text is a well-formed numeric literal: an optional "0x"/"0X";
// digits (hexadecimal after the prefix) with an optional "." and more, at
// least one digit in all; an optional exponent ("e", or "p" after the
// prefix, either case) with an optional sign and at least one decimal digit.
bool isNumber(std::string_view text);

class Lexer;

class Scanner {
 public:
  // Reads text, which must outlive the scanner.
  Scanner(std::string_view text, std::string source);
  // Reads r through a buffer of 4096 bytes; r must outlive the scanner.
  Scanner(ByteReader& r, std::string source);

  ast::Position Pos;

  // Consumes one byte and returns it, a line break as 10, -1 at the end.
  int Next() {
    if (p_ == end_ && !Fill()) {
      if (Pos.Line >= 0) endLine_ = Pos.Line;
      Pos.Line = -1;
      Pos.Column = 0;
      return -1;
    }
    int c = static_cast<unsigned char>(*p_++);
    if (c == '\n' || c == '\r') {
      Newline(c);
      return '\n';
    }
    ++Pos.Column;
    return c;
  }
  // The next byte, not consumed, or -1 at the end.
  int Peek() {
    if (p_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(*p_);
  }
  // Counts the line break c just read, with the second byte of a pair.
  void Newline(int c);
  // Consumes bytes of set (bit b for byte b < 64) and returns the first
  // byte that is not in it, consumed too.
  int skipWhiteSpace(uint64_t set);

  // The next token into tok (kind TEOF at the end), or an error.
  std::optional<Error> Scan(Lexer& lexer, ast::Token& tok);

  Error MakeError(std::string token, std::string message) const;
  static Error TokenError(const ast::Token& tok, std::string message);

  // The line the scanner has reached; the last line once the end of the
  // input has been read (where Pos.Line is -1).
  int Line() const { return Pos.Line < 0 ? endLine_ : Pos.Line; }
  // How the string token just scanned was opened ("'", "\"", "[==["), for
  // showing it as written in an error.
  const std::string& StringOpen() const { return stringOpen_; }

 private:
  bool Fill();
  std::optional<Error> skipComments(std::string& buf);
  void scanIdent(int c, std::string& buf);
  std::optional<Error> scanNumber(int c, std::string& buf);
  std::optional<Error> scanString(int quote, std::string& buf);
  void scanEscape(std::string& buf);
  std::optional<Error> scanMultilineString(int c, std::string& buf);
  // Reads a long bracket's body up to its closing bracket of level "="s.
  bool scanLongBody(int level, std::string& buf);

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  ByteReader* reader_ = nullptr;
  std::unique_ptr<char[]> buf_;
  bool done_ = false;
  int endLine_ = 1;
  std::string stringOpen_;
};

class Lexer {
 public:
  explicit Lexer(Scanner& scanner) : scanner_(scanner) {}

  ast::List<ast::Stmt> Stmts;
  bool PNewLine = false;
  // The last token handed to the parser.
  ast::Token Token;
  int PrevTokenType = TNil;

  // The next token's kind (0 at the end of the input), its token in Token.
  // A lexical error is raised.
  int Lex();
  // Raises an Error at the scanner's line, near the current token as it
  // was written ("<eof>" once Lex has returned 0).
  [[noreturn]] void Error(std::string message);
  // Raises an Error at the scanner's line that names no token.
  [[noreturn]] void ChunkError(std::string message);
  [[noreturn]] void TokenError(const ast::Token& tok, std::string message);

  Scanner& scanner() { return scanner_; }

 private:
  // The current token's text as an error shows it.
  std::string nearText() const;

  Scanner& scanner_;
  ast::Token next_;
  bool atEnd_ = false;
  std::string stringOpen_;
};

}  // namespace lua::parse
