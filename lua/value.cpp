/*
 * Turns Lua values into text and text into numbers, and hashes string bytes. AppendNumber does the
 * number formatting, and NumberToString, LVAsString and LValue::String all end up there. toNumber
 * goes the other way and serves LVAsNumber: it checks the syntax itself and leaves only the harder
 * conversions to from_chars. No state is kept between calls, and text results are plain
 * std::string copies, not collected strings.
 */
#include "lua/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>


namespace lua {

std::string_view TypeName(LValueType t) {
  static constexpr std::string_view kNames[] = {"nil",      "boolean", "number", "string", "function",
                                                "userdata", "thread",  "table",  "channel"};
  // Indexed by the enum's value without a range check, so the order of kNames must follow
  // LValueType.
  return kNames[static_cast<int>(t)];
}

uint32_t HashBytes(std::string_view s) {
  uint64_t h = 1469598103934665603ull ^ s.size();
  if (s.size() <= LString::kMaxShort) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  } else {
    // Long strings are never interned, and hashing every byte of each one
    // made costs more than their look-ups save: about 32 bytes spread over
    // the string, with the length, tell them apart well enough.
    size_t step = (s.size() >> 5) + 1;
    // Walks back from the last byte. For 100 bytes the step is 4, so bytes 100, 96, ... 4 are
    // mixed in, 25 in all. Long strings that differ only in skipped bytes get the same hash, which
    // is why RawEqual still compares the text.
    for (size_t i = s.size(); i >= step; i -= step) h = (h ^ static_cast<unsigned char>(s[i - 1])) * 1099511628211ull;
  }
  // Folds high bits into the low half before the cut to 32 bits.
  return static_cast<uint32_t>(h ^ (h >> 29));
}

bool isInteger(double n) {
  // The upper bound is exclusive because 2^63 does not fit int64_t while -2^63 does. NaN fails the
  // comparisons and the infinities fail the range, so a true result means the cast to int64_t is
  // defined.
  return n >= -9223372036854775808.0 && n < 9223372036854775808.0 && std::trunc(n) == n;
}

bool isNegativeZero(double n) { return n == 0 && std::signbit(n); }

int64_t clampToInt64(double n) {
  // Must come first: NaN would fail both range tests below and reach a cast that is undefined for
  // it.
  if (std::isnan(n)) return 0;
  if (n >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (n < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}

bool nonFiniteString(double n, std::string_view* out) {
  if (std::isnan(n)) {
    *out = "nan";
  } else if (std::isinf(n)) {
    *out = n > 0 ? "inf" : "-inf";
  } else {
    return false;
  }
  return true;
}

void AppendNumber(std::string& out, double n) {
  char buf[64];
  if (isInteger(n)) {
    // Tested before the cast, since int64_t has no negative zero and the sign would be lost.
    if (isNegativeZero(n)) {
      out += "-0";
      return;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(n));
    out.append(buf, r.ptr);
    return;
  }
  std::string_view nf;
  if (nonFiniteString(n, &nf)) {
    out += nf;
    return;
  }
  // Shortest round-trip digits, then our own layout.
  auto r = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  size_t epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  int exp = 0;
  // from_chars refuses a leading "+", so it is stepped over: "1.2345675e+06" gives exp 6.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+'), s.data() + s.size(), exp);
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  while (nd > 1 && digits[nd - 1] == '0') nd--;
  if (neg) out += '-';
  // Fixed layout for exponents -4 to 5: 123456.5 has exponent 5 and stays as it is, 1234567.5 has
  // 6 and becomes 1.2345675e+06.
  if (exp >= -4 && exp < 6) {
    if (exp < 0) {
      out += "0.";
      // For 0.0001 the exponent is -4: three zeros go in, then the digit 1.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, nd);
    } else {
      size_t intDigits = static_cast<size_t>(exp) + 1;
      if (nd <= intDigits) {
        out.append(digits, nd);
        out.append(intDigits - nd, '0');
      } else {
        out.append(digits, intDigits);
        out += '.';
        out.append(digits + intDigits, nd - intDigits);
      }
    }
    return;
  }
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out.append(digits + 1, nd - 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int ae = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, as in 1e-05.
  if (ae < 10) out += '0';
  out += std::to_string(ae);
}

std::string NumberToString(double n) {
  std::string s;
  AppendNumber(s, n);
  return s;
}

bool isSpace(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

namespace {
int digitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Not a digit: 36 is above both bases, so a "< base" test ends the run of digits.
  return 36;
}
}  // namespace

bool toNumber(std::string_view s, double* out) {
  *out = 0;
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    i++;
  }
  int base = 10;
  char expLetter = 'e';
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    expLetter = 'p';
    i += 2;
  }
  size_t digitsStart = i;
  while (i < s.size() && digitValue(s[i]) < base) i++;
  size_t intDigits = i - digitsStart;
  // Short plain integers skip from_chars. Fifteen decimal digits stay below 2^53 and convert
  // exactly; sixteen hex digits just fill the uint64_t, and the cast rounds once.
  if (i == s.size() && intDigits > 0 && intDigits <= (base == 10 ? 15u : 16u)) {
    uint64_t v = 0;
    for (size_t j = digitsStart; j < i; j++) v = v * base + digitValue(s[j]);
    double d = static_cast<double>(v);
    *out = neg ? -d : d;
    return true;
  }
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t fs = i;
    while (i < s.size() && digitValue(s[i]) < base) i++;
    fracDigits = i - fs;
  }
  // At least one digit is required, which refuses "." and "0x.p1", and also "inf" and "nan", which
  // from_chars would take.
  if (intDigits + fracDigits == 0) return false;
  bool hasExp = false;
  // OR with 0x20 folds the letter to lower case. In hex an "e" was already consumed as a digit, so
  // "0x1e" is 30 and only "p" starts an exponent.
  if (i < s.size() && (s[i] | 0x20) == expLetter) {
    hasExp = true;
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t es = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == es) return false;
  }
  if (i != s.size()) return false;
  // from_chars takes neither a "+" nor a "0x" prefix: strip them and put the
  // sign back afterwards.
  std::string_view body = s.substr(digitsStart - (base == 16 ? 2 : 0));
  if (base == 16) body.remove_prefix(2);
  std::string tmp(body);
  std::chars_format fmt = std::chars_format::general;
  if (base == 16) {
    fmt = std::chars_format::hex;
    if (!hasExp) tmp += "p0";
  }
  double d = 0;
  auto r = std::from_chars(tmp.data(), tmp.data() + tmp.size(), d, fmt);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on range errors; work out which way.
    bool tiny = false;
    size_t ep = tmp.find_first_of(base == 16 ? "pP" : "eE");
    if (ep != std::string::npos && ep + 1 < tmp.size() && tmp[ep + 1] == '-') tiny = true;
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc() || r.ptr != tmp.data() + tmp.size()) {
    return false;
  }
  *out = neg ? -d : d;
  return true;
}

double LVAsNumber(const LValue& v) {
  if (v.IsNumber()) return v.AsNumberRaw();
  double d = 0;
  // Text that does not parse gives 0, the same as the text "0"; a caller that must tell them apart
  // needs toNumber.
  if (v.IsString() && toNumber(v.AsString()->view(), &d)) return d;
  return 0;
}

std::string LVAsString(const LValue& v) {
  if (v.IsString()) return std::string(v.AsString()->view());
  if (v.IsNumber()) return NumberToString(v.AsNumberRaw());
  return {};
}

std::string LValue::String() const {
  switch (type_) {
    case LValueType::Nil: return "nil";
    case LValueType::Bool: return b_ ? "true" : "false";
    case LValueType::Number: return NumberToString(n_);
    case LValueType::String: return std::string(AsString()->view());
    default: {
      char buf[64];
      // The name is a string_view, which promises no terminating NUL, so it is copied for %s.
      std::snprintf(buf, sizeof buf, "%s: 0x%llx", std::string(TypeName(type_)).c_str(),
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(o_)));
      return buf;
    }
  }
}

}  // namespace lua
