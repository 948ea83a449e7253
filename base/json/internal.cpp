/*
 * Low-level text work for the JSON code: UTF-8, case folding of names, base64, number conversion
 * and a syntax check. The functions keep no state between calls; the tables they consult are
 * constant. Those named for appending add to the caller's string and leave what it holds, while
 * the base64 decoder clears its output first. Bad UTF-8 is never an error here but turns into
 * U+FFFD, whereas bad base64 and bad numbers are reported through a false result.
 */
#include "base/json/internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/json.h"

namespace base::json::internal {

// Needs at least one byte in s. A malformed sequence gives U+FFFD with size 1, whatever its lead
// byte promised, so a caller moves on by one byte and the next valid character is not swallowed.
Rune DecodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  // The bounds check comes first, so a sequence cut off by the end of s is rejected without
  // reading past it.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out: they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {char32_t(c & 0x1F) << 6 | char32_t(p[1] & 0x3F), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = char32_t(c & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | char32_t(p[2] & 0x3F);
      // Rejects overlong forms and surrogates: E0 80 80 would give 0, and ED A0 80 would give
      // D800.
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
                   char32_t(p[3] & 0x3F);
      // F0 80 80 80 is overlong and F4 90 80 80 would be 0x110000, past the last code point; both
      // fall through to the replacement.
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {0xFFFD, 1};
}

// Surrogates and values above 0x10FFFF are written as U+FFFD, so what is appended is valid UTF-8.
// As an example of the split, 0x20AC goes out as E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r <= 0x10FFFF) {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.append("\xEF\xBF\xBD");
  }
}

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // The byte is shown as the character of that number: printable ASCII as
  // itself, controls as escapes, and bytes above 0x7F as Latin-1 letters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "'";
  switch (c) {
    case '\\': s += "\\\\"; break;
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      } else if (c < 0x7F) {
        s += char(c);
      } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      } else {
        // Encoded as a character, since the bare byte would not be valid UTF-8: 0xE9 becomes C3
        // A9.
        AppendRune(s, c);
      }
  }
  s += '\'';
  return s;
}

// ---------------------------------------------------------------- case folding

namespace {
struct FoldPair {
  char32_t from, to;
};
// Must be sorted by "from" in ascending order, as FoldRune searches it by halves.
constexpr FoldPair kFolds[] = {
#include "base/json/fold_table.inc"
};
}  // namespace

// ASCII letters fold to upper case without the table. A character with no entry is returned as it
// is.
char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), r,
                             [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(kFolds) && it->from == r) return it->to;
  return r;
}

// Two names match without regard to case when their folded forms are equal. Malformed bytes
// advance by one each, so the loop always ends.
void AppendFolded(std::string& out, std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back((c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : char(c));
      ++i;
      continue;
    }
    Rune r = DecodeRune(name.substr(i));
    AppendRune(out, FoldRune(r.rune));
    i += size_t(r.size);
  }
}

// Lets a caller skip folding. It errs on the side of false: a non-ASCII name counts as changing
// even if each of its characters folds to itself.
bool FoldIsIdentity(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z')) return false;
  return true;
}

// ---------------------------------------------------------------- base64

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
struct B64Decode {
  int8_t v[256] = {};
  constexpr B64Decode() {
    // -1 marks bytes outside the alphabet; zero would not do, as it is the value of 'A'.
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64[i])] = int8_t(i);
  }
};
constexpr B64Decode kB64Dec;
}  // namespace

void AppendBase64(std::string& out, const uint8_t* data, size_t n) {
  // Four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // The missing bytes count as zero bits. The single byte 0x4D gives 0x4D0000, whose top sextets
  // are 19 and 16, so "TQ==" is written.
  if (n - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
}

// Padding is required, and CR and LF are skipped wherever they stand. On failure bad is set to an
// offset in the input and out keeps the bytes decoded so far; on success bad is not written.
bool DecodeBase64(std::string_view in, std::vector<uint8_t>& out, size_t& bad) {
  out.clear();
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  size_t i = 0;
  auto skip_newlines = [&] {
    while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) ++i;
  };
  for (;;) {
    skip_newlines();
    if (i >= in.size()) break;
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '=') {
      // Padding completes a quantum of two (==) or three (=) sextets and must
      // end the input.
      size_t pad_at = i;
      // Also catches a '=' right after a complete group, where no sextet is waiting: "TWFu=" fails
      // at offset 4.
      if (have < 2) {
        bad = pad_at;
        return false;
      }
      ++i;
      if (have == 2) {
        skip_newlines();
        if (i >= in.size() || in[i] != '=') {
          bad = i >= in.size() ? in.size() : i;
          return false;
        }
        ++i;
      }
      skip_newlines();
      if (i < in.size()) {
        bad = i;
        return false;
      }
      if (have == 2) {
        // Two sextets are 12 bits, of which the upper 8 are the byte; three are 18 bits, holding
        // two bytes above 2 spare bits.
        out.push_back(uint8_t(acc >> 4));
      } else {
        out.push_back(uint8_t(acc >> 10));
        out.push_back(uint8_t(acc >> 2));
      }
      return true;
    }
    int8_t v = kB64Dec.v[c];
    if (v < 0) {
      bad = i;
      return false;
    }
    acc = acc << 6 | uint32_t(v);
    ++i;
    if (++have == 4) {
      out.push_back(uint8_t(acc >> 16));
      out.push_back(uint8_t(acc >> 8));
      out.push_back(uint8_t(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have != 0) {
    // Unpadded tail: the reported position is where the missing padding starts.
    bad = in.size() - (have == 1 ? 1 : 0);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- numbers

void AppendFloat(std::string& out, double v, bool single) {
  // Large enough because fixed notation is used only below 1e21 and from 1e-6 up, where the
  // shortest digits stay short.
  char buf[64];
  double abs = std::fabs(v);
  bool exp = false;
  if (abs != 0) {
    if (single) {
      // Compared as a float, so that the limits are rounded the same way as the value.
      float a = float(abs);
      exp = a < 1e-6f || a >= 1e21f;
    } else {
      exp = abs < 1e-6 || abs >= 1e21;
    }
  }
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result res = single ? std::to_chars(buf, buf + sizeof buf, float(v), fmt)
                                    : std::to_chars(buf, buf + sizeof buf, v, fmt);
  size_t n = size_t(res.ptr - buf);
  // Only a negative exponent padded to two digits is shortened; "1e-10" and "1e+21" stay as they
  // are.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" -> "1e-7"
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

namespace {
// Whether a number the conversion found out of range is too large (rather
// than too small) in magnitude: its leading digit's place value decides.
bool TooLarge(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  int64_t lead = 0;  // decimal exponent of the first nonzero digit, plus one
  bool found = false;
  int64_t int_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (found || text[i] != '0') {
      found = true;
      ++int_digits;
    }
  }
  // For 123.4 this is 3. Without a nonzero integer digit it is 0, and the fraction then lowers it:
  // 0.005 gives -2.
  lead = int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int64_t zeros = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!found) {
        if (text[i] == '0') {
          ++zeros;
        } else {
          found = true;
          lead = -zeros;
        }
      }
    }
  }
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Stops growing once past a billion, so a very long exponent cannot overflow, while its sign
      // still decides the result.
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // 1e400 gives 1 + 400, too large; 1e-400 gives 1 - 400, too small.
  return found && lead + exp > 0;
}
}  // namespace

// The whole text must be consumed, and out is written only on success. A single is parsed directly
// as a float, because going through double could round twice.
bool ParseFloat(std::string_view text, bool single, double& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  std::from_chars_result res;
  double d = 0;
  if (single) {
    float f = 0;
    res = std::from_chars(b, e, f);
    d = f;
  } else {
    res = std::from_chars(b, e, d);
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Only overflow is an error; a value too small for the type reads as zero.
    if (TooLarge(text)) return false;
    // The conversion leaves its value unset on underflow, so zero is supplied here, with the sign
    // of the text kept.
    out = text.front() == '-' ? -0.0 : 0.0;
    return true;
  }
  if (res.ec != std::errc() || res.ptr != e) return false;
  out = d;
  return true;
}

// Passes over one value without storing it, then requires that nothing but the end follows, which
// is what refuses "[1] 2".
Error Validate(std::string_view text) {
  Reader r(text);
  if (Error err = r.skip()) return err;
  return r.finish();
}

}  // namespace base::json::internal
