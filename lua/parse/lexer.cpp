#include "lua/parse/lexer.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace lua::parse {

namespace {

constexpr std::string_view kKindNames[] = {
    "TAnd",   "TBreak",  "TDo",  "TElse",   "TElseIf", "TEnd",    "TFalse",  "TFor",    "TFunction",
    "TIf",    "TIn",     "TLocal", "TNil",  "TNot",    "TOr",     "TReturn", "TRepeat", "TThen",
    "TTrue",  "TUntil",  "TWhile", "TGoto", "TEqeq",   "TNeq",    "TLte",    "TGte",    "T2Comma",
    "T3Comma", "T2Colon", "TIdent", "TNumber", "TString",
};

// One byte per entry, so a one-character kind's name is a view into it.
constexpr std::array<char, 256> kBytes = [] {
  std::array<char, 256> a{};
  for (int i = 0; i < 256; ++i) a[i] = static_cast<char>(i);
  return a;
}();

struct Reserved {
  std::string_view word;
  int kind;
};
constexpr Reserved kReserved[] = {
    {"and", TAnd},     {"break", TBreak},   {"do", TDo},         {"else", TElse},   {"elseif", TElseIf},
    {"end", TEnd},     {"false", TFalse},   {"for", TFor},       {"function", TFunction},
    {"if", TIf},       {"in", TIn},         {"local", TLocal},   {"nil", TNil},     {"not", TNot},
    {"or", TOr},       {"return", TReturn}, {"repeat", TRepeat}, {"then", TThen},   {"true", TTrue},
    {"until", TUntil}, {"while", TWhile},   {"goto", TGoto},
};

// The reserved words by first letter: a name is looked up among the two or
// three of its letter, with no hashing.
struct ReservedByLetter {
  std::array<std::array<Reserved, 3>, 26> words{};
  std::array<int, 26> count{};
};
constexpr ReservedByLetter kReservedByLetter = [] {
  ReservedByLetter t;
  for (const Reserved& r : kReserved) {
    int l = r.word[0] - 'a';
    t.words[static_cast<size_t>(l)][static_cast<size_t>(t.count[static_cast<size_t>(l)]++)] = r;
  }
  return t;
}();

int ReservedKind(std::string_view word) {
  // Every reserved word is 2 to 8 lower-case letters; most names are not.
  if (word.size() < 2 || word.size() > 8 || word[0] < 'a' || word[0] > 'z') return 0;
  auto l = static_cast<size_t>(word[0] - 'a');
  for (int i = 0; i < kReservedByLetter.count[l]; i++) {
    const Reserved& r = kReservedByLetter.words[l][static_cast<size_t>(i)];
    if (r.word == word) return r.kind;
  }
  return 0;
}

constexpr uint64_t Bit(int c) { return uint64_t(1) << c; }
constexpr uint64_t kBlanks = Bit(' ') | Bit('\t');
constexpr uint64_t kWhite = kBlanks | Bit('\n');

bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsIdentStart(int c) { return IsLetter(c) || c == '_'; }
bool IsIdentPart(int c) { return IsLetter(c) || IsDigit(c) || c == '_'; }
bool IsHexDigit(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string_view TokenName(int kind) {
  if (kind >= TAnd && kind <= TString) return kKindNames[kind - TAnd];
  if (kind >= 0 && kind < 256) return {&kBytes[kind], 1};
  return {};
}

std::string Error::message() const {
  if (Token.empty()) return fmt::format("{}:{}: {}", Pos.Source, Pos.Line, Message);
  return fmt::format("{}:{}: {} near '{}'", Pos.Source, Pos.Line, Message, Token);
}

bool isNumber(std::string_view s) {
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = true;
    i = 2;
  }
  auto digit = [&](char c) { return hex ? IsHexDigit(c) : IsDigit(c); };
  size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'))) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

Scanner::Scanner(std::string_view text, std::string source)
    : p_(text.data()), end_(text.data() + text.size()), done_(true) {
  Pos.Source = std::move(source);
  Pos.Line = 1;
}

Scanner::Scanner(ByteReader& r, std::string source) : reader_(&r), buf_(std::make_unique<char[]>(4096)) {
  Pos.Source = std::move(source);
  Pos.Line = 1;
  p_ = end_ = buf_.get();
}

bool Scanner::Fill() {
  if (done_) return false;
  long n = reader_->Read(buf_.get(), 4096);
  if (n > 0) {
    p_ = buf_.get();
    end_ = p_ + n;
    return true;
  }
  done_ = true;
  if (n == 0) return false;
  // A failed read gives one zero byte, then the input ends: a reader that
  // keeps failing must not feed a comment or a string zeros forever.
  buf_[0] = 0;
  p_ = buf_.get();
  end_ = p_ + 1;
  return true;
}

void Scanner::Newline(int c) {
  if (c < 0) return;
  ++Pos.Line;
  Pos.Column = 0;
  int n = Peek();
  if ((c == '\n' && n == '\r') || (c == '\r' && n == '\n')) ++p_;
}

int Scanner::skipWhiteSpace(uint64_t set) {
  int c;
  do {
    c = Next();
  } while (c >= 0 && c < 64 && ((set >> c) & 1));
  return c;
}

Error Scanner::MakeError(std::string token, std::string message) const {
  ast::Position at = Pos;
  at.Line = Line();
  return Error(std::move(at), std::move(message), std::move(token));
}

Error Scanner::TokenError(const ast::Token& tok, std::string message) {
  return Error(tok.Pos, std::move(message), tok.Str);
}

std::optional<Error> Scanner::skipComments(std::string& buf) {
  // "--" has been consumed.
  int c = 0;
  if (Peek() == '[') {
    Next();
    int level = 0;
    while (Peek() == '=') {
      Next();
      ++level;
    }
    if (Peek() == '[') {
      Next();
      buf.clear();
      if (!scanLongBody(level, buf)) return MakeError("<eof>", "unfinished long comment");
      return std::nullopt;
    }
    // "--[" or "--[=" without a second "[" starts a line comment, whose
    // bytes so far were consumed with it.
  }
  while (c >= 0 && c != '\n') c = Next();
  return std::nullopt;
}

void Scanner::scanIdent(int c, std::string& buf) {
  buf += char(c);
  while (p_ != end_ || Fill()) {
    // Names never hold a line break, so the column just counts.
    const char* q = p_;
    while (q != end_ && IsIdentPart(static_cast<unsigned char>(*q))) ++q;
    buf.append(p_, q);
    Pos.Column += int(q - p_);
    bool more = q == end_;
    p_ = q;
    if (!more) break;
  }
}

std::optional<Error> Scanner::scanNumber(int c, std::string& buf) {
  buf += char(c);
  int exp = 'e';
  if (c == '0') {
    int n = Peek();
    if (n == 'x' || n == 'X') {
      buf += char(Next());
      exp = 'p';
    }
  }
  for (;;) {
    int n = Peek();
    if (n == exp || n == exp - 32) {
      buf += char(Next());
      int s = Peek();
      if (s == '+' || s == '-') buf += char(Next());
    } else if (n == '.' || IsIdentPart(n)) {
      buf += char(Next());
    } else {
      break;
    }
  }
  if (!isNumber(buf)) return MakeError(buf, "malformed number");
  return std::nullopt;
}

std::optional<Error> Scanner::scanString(int quote, std::string& buf) {
  for (;;) {
    // Plain bytes in bulk; the loop below sees only what is special.
    const char* q = p_;
    while (q != end_) {
      char ch = *q;
      if (ch == quote || ch == '\\' || ch == '\n' || ch == '\r') break;
      ++q;
    }
    buf.append(p_, q);
    Pos.Column += int(q - p_);
    p_ = q;
    // A line break ends the string on its own line, where the error is.
    int p = Peek();
    if (p < 0) return MakeError("<eof>", "unfinished string");
    if (p == '\n' || p == '\r') return MakeError(char(quote) + buf, "unfinished string");
    int c = Next();
    if (c == quote) return std::nullopt;
    if (c == '\\') {
      scanEscape(buf);
    } else {
      buf += char(c);
    }
  }
}

void Scanner::scanEscape(std::string& buf) {
  int c = Next();
  switch (c) {
    case 'a': buf += '\a'; return;
    case 'b': buf += '\b'; return;
    case 'f': buf += '\f'; return;
    case 'n': buf += '\n'; return;
    case 'r': buf += '\r'; return;
    case 't': buf += '\t'; return;
    case 'v': buf += '\v'; return;
    case -1: return;
    default: break;
  }
  if (IsDigit(c)) {
    int v = c - '0';
    for (int i = 0; i < 2 && IsDigit(Peek()); ++i) v = v * 10 + (Next() - '0');
    buf += char(v % 256);
    return;
  }
  // The line break, the quotes, the backslash and every other byte stand for
  // themselves.
  buf += char(c);
}

std::optional<Error> Scanner::scanMultilineString(int c, std::string& buf) {
  int level = 0;
  while (c == '=') {
    ++level;
    c = Next();
  }
  // The error shows the bracket so far, without the byte that broke it.
  if (c != '[') return MakeError("[" + std::string(size_t(level), '='), "invalid long string delimiter");
  stringOpen_ = "[" + std::string(size_t(level), '=') + "[";
  if (!scanLongBody(level, buf)) return MakeError("<eof>", "unfinished long string");
  return std::nullopt;
}

bool Scanner::scanLongBody(int level, std::string& buf) {
  int c = Next();
  if (c == '\n') c = Next();
  for (;;) {
    if (c < 0) return false;
    if (c != ']') {
      buf += char(c);
      c = Next();
      continue;
    }
    int eq = 0;
    c = Next();
    while (c == '=') {
      ++eq;
      c = Next();
    }
    if (eq == level && c == ']') return true;
    buf += ']';
    buf.append(size_t(eq), '=');
    // c may begin the closing bracket: look at it again.
  }
}

std::optional<Error> Scanner::Scan(Lexer& lexer, ast::Token& tok) {
  std::string& buf = tok.Str;
  for (;;) {
    buf.clear();
    int c = skipWhiteSpace(kBlanks);
    bool newline = false;
    if (c == '\n') {
      c = skipWhiteSpace(kWhite);
      newline = true;
    }
    lexer.PNewLine = c == '(' && lexer.PrevTokenType == ')' && newline;
    tok.Pos.Line = Pos.Line;
    tok.Pos.Column = Pos.Column;
    if (tok.Pos.Source.size() != Pos.Source.size()) tok.Pos.Source = Pos.Source;

    auto one = [&](int kind) {
      tok.Type = kind;
      buf += char(kind);
    };
    auto two = [&](int kind, char first, char second) {
      tok.Type = kind;
      buf += first;
      buf += second;
    };

    switch (c) {
      case -1:
        tok.Type = TEOF;
        break;
      case '"':
      case '\'':
        tok.Type = TString;
        stringOpen_.assign(1, char(c));
        if (auto err = scanString(c, buf)) return err;
        break;
      case '#': case '%': case '(': case ')': case '*': case '+': case ',':
      case '/': case ';': case ']': case '^': case '{': case '}':
        one(c);
        break;
      case '-':
        if (Peek() == '-') {
          Next();
          if (auto err = skipComments(buf)) return err;
          continue;
        }
        one(c);
        break;
      case '.': {
        int n = Peek();
        if (IsDigit(n)) {
          tok.Type = TNumber;
          if (auto err = scanNumber(c, buf)) return err;
        } else if (n == '.') {
          Next();
          if (Peek() == '.') {
            Next();
            tok.Type = T3Comma;
            buf = "...";
          } else {
            two(T2Comma, '.', '.');
          }
        } else {
          one(c);
        }
        break;
      }
      case ':':
        if (Peek() == ':') {
          Next();
          two(T2Colon, ':', ':');
        } else {
          one(c);
        }
        break;
      case '<':
      case '=':
      case '>':
        if (Peek() == '=') {
          Next();
          two(c == '<' ? TLte : c == '=' ? TEqeq : TGte, char(c), '=');
        } else {
          one(c);
        }
        break;
      case '~':
        // A lone "~" is a token no rule takes: the parser refuses it.
        if (Peek() != '=') {
          one(c);
          break;
        }
        Next();
        two(TNeq, '~', '=');
        break;
      case '[': {
        int n = Peek();
        if (n == '[' || n == '=') {
          tok.Type = TString;
          if (auto err = scanMultilineString(Next(), buf)) return err;
        } else {
          one(c);
        }
        break;
      }
      default:
        if (IsDigit(c)) {
          tok.Type = TNumber;
          if (auto err = scanNumber(c, buf)) return err;
        } else if (IsIdentStart(c)) {
          scanIdent(c, buf);
          int kind = ReservedKind(buf);
          tok.Type = kind ? kind : TIdent;
        } else {
          // Any other byte is a token of its own that no rule takes, so the
          // parser says what it expected there. A zero byte must not read
          // as the end of the input, so it gets a kind beyond the bytes.
          tok.Type = c == 0 ? kStrayZero : c;
          buf += char(c);
        }
        break;
    }
    tok.Name = TokenName(tok.Type);
    return std::nullopt;
  }
}

int Lexer::Lex() {
  PrevTokenType = Token.Type;
  if (auto err = scanner_.Scan(*this, next_)) throw ParseFailure{std::move(*err)};
  if (next_.Type == TEOF) {
    atEnd_ = true;
    return 0;
  }
  if (next_.Type == TString) stringOpen_ = scanner_.StringOpen();
  // Field by field: the chunk name is the same in every token, so it is
  // copied once rather than moved back and forth with each token.
  Token.Type = next_.Type;
  Token.Name = next_.Name;
  Token.Str.swap(next_.Str);
  Token.Pos.Line = next_.Pos.Line;
  Token.Pos.Column = next_.Pos.Column;
  if (Token.Pos.Source != next_.Pos.Source) Token.Pos.Source = next_.Pos.Source;
  return Token.Type;
}

std::string Lexer::nearText() const {
  if (atEnd_) return "<eof>";
  if (Token.Type == TString) {
    // As written: the value between its delimiters.
    std::string close = stringOpen_;
    if (close.size() > 1) {
      close.front() = ']';
      close.back() = ']';
    }
    return stringOpen_ + Token.Str + close;
  }
  if (Token.Str.size() == 1) {
    auto c = static_cast<unsigned char>(Token.Str[0]);
    if (c < 32 || c == 127) return fmt::format("char({})", int(c));
  }
  return Token.Str;
}

void Lexer::Error(std::string message) {
  ast::Position at = scanner_.Pos;
  at.Line = scanner_.Line();
  throw ParseFailure{parse::Error(std::move(at), std::move(message), nearText())};
}

void Lexer::ChunkError(std::string message) {
  ast::Position at = scanner_.Pos;
  at.Line = scanner_.Line();
  throw ParseFailure{parse::Error(std::move(at), std::move(message), "")};
}

void Lexer::TokenError(const ast::Token& tok, std::string message) {
  throw ParseFailure{Scanner::TokenError(tok, std::move(message))};
}

}  // namespace lua::parse
