#include "base/json/lexical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text/format.h"
#include "base/json/json.h"
#include "base/text/utf8.h"

namespace base::json::internal {

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // The byte is shown as the character of that number (bytes above 0x7F as
  // Latin-1 letters), quoted the way strings are, between single quotes.
  std::string rune;
  base::AppendRune(rune, c);
  std::string q = base::Quote(rune);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// ---------------------------------------------------------------- case folding

bool FoldIsIdentity(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z')) return false;
  return true;
}

// ---------------------------------------------------------------- numbers

void AppendFloat(std::string& out, double v, bool single) {
  char buf[64];
  double abs = std::fabs(v);
  bool exp = false;
  if (abs != 0) {
    if (single) {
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
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return found && lead + exp > 0;
}
}  // namespace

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
    out = text.front() == '-' ? -0.0 : 0.0;
    return true;
  }
  if (res.ec != std::errc() || res.ptr != e) return false;
  out = d;
  return true;
}

Error Validate(std::string_view text) {
  Reader r(text);
  if (Error err = r.skip()) return err;
  return r.finish();
}

}  // namespace base::json::internal
