#include "lua/lib/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text/utf8.h"

namespace lua::lib {

namespace {

// Wider widths and precisions are refused, so one directive cannot ask for
// gigabytes.
constexpr int kMaxWidth = 1000000;

struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1, prec = -1;
  char32_t verb = 0;
};

void appendRuneText(std::string& out, char32_t r) { base::AppendRune(out, r); }

// Pads body to the width: spaces on the left, on the right with '-', or
// zeros after the sign when zeros are asked for.
void pad(std::string& out, const Spec& s, std::string_view body, bool zeros, size_t len) {
  if (s.width < 0 || len >= static_cast<size_t>(s.width)) {
    out += body;
    return;
  }
  size_t n = static_cast<size_t>(s.width) - len;
  if (s.minus) {
    out += body;
    out.append(n, ' ');
  } else if (zeros && s.zero) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(n, '0');
    out += body.substr(sign);
  } else {
    out.append(n, ' ');
    out += body;
  }
}

void fmtInteger(std::string& out, const Spec& s, int64_t v, char32_t verb) {
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  int base = 10;
  bool upper = false;
  switch (verb) {
    case 'o': base = 8; break;
    case 'x': base = 16; break;
    case 'X': base = 16, upper = true; break;
    case 'b': base = 2; break;
    default: break;
  }
  if (verb == 'c') {
    std::string body;
    char32_t r = (v < 0 || v > 0x10FFFF || !base::ValidRune(static_cast<char32_t>(v))) ? 0xFFFD : static_cast<char32_t>(v);
    appendRuneText(body, r);
    pad(out, s, body, false, 1);
    return;
  }
  if (verb == 'U') {
    char buf[32];
    int prec = s.prec < 0 ? 4 : s.prec;
    std::snprintf(buf, sizeof buf, "U+%0*llX", prec, static_cast<unsigned long long>(static_cast<uint64_t>(v)));
    pad(out, s, buf, false, std::string_view(buf).size());
    return;
  }
  char digits[72];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, u, base);
  std::string d(digits, end);
  if (upper) {
    for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (s.prec >= 0) {
    if (s.prec == 0 && u == 0) d.clear();
    if (d.size() < static_cast<size_t>(s.prec)) d.insert(0, static_cast<size_t>(s.prec) - d.size(), '0');
  }
  std::string prefix;
  if (s.sharp) {
    if (base == 8 && (d.empty() || d[0] != '0')) prefix = "0";
    if (base == 16) prefix = upper ? "0X" : "0x";
    if (base == 2) prefix = "0b";
  }
  std::string sign = neg ? "-" : s.plus ? "+" : s.space ? " " : "";
  // Zero padding goes between the sign and prefix and the digits, and only
  // without a precision.
  if (s.zero && !s.minus && s.prec < 0 && s.width > 0) {
    size_t have = sign.size() + prefix.size() + d.size();
    if (have < static_cast<size_t>(s.width)) d.insert(0, static_cast<size_t>(s.width) - have, '0');
  }
  std::string body = sign + prefix + d;
  Spec sp = s;
  sp.zero = false;
  pad(out, sp, body, false, body.size());
}

bool fmtNonFinite(std::string& out, const Spec& s, double v, char32_t verb) {
  std::string_view t;
  if (!nonFiniteString(v, &t)) return false;
  std::string text(t);
  if (v > 0 && std::isinf(v)) {
    if (s.plus) {
      text = "+" + text;
    } else if (s.space) {
      text = " " + text;
    }
  }
  if (verb == 'E' || verb == 'F' || verb == 'G') {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  Spec sp = s;
  sp.zero = false;
  pad(out, sp, text, false, text.size());
  return true;
}

// %g without a precision: the shortest digits that read back, in exponent
// form below 1e-4 and from 1e6 up.
std::string shortestG(double v, bool upper) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string mant = sci.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "%c%c%02d", upper ? 'E' : 'e', exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp + 1) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  }
  return out;
}

void fmtFloat(std::string& out, const Spec& s, double v, char32_t verb) {
  if (fmtNonFinite(out, s, v, verb)) return;
  if (verb == 'v') verb = 'g';
  if ((verb == 'g' || verb == 'G') && s.prec < 0 && !s.sharp) {
    std::string body = shortestG(v, verb == 'G');
    if (!body.empty() && body[0] != '-') {
      if (s.plus) {
        body = "+" + body;
      } else if (s.space) {
        body = " " + body;
      }
    }
    pad(out, s, body, true, body.size());
    return;
  }
  std::string f = "%";
  if (s.space) f += ' ';
  if (s.sharp) f += '#';
  if (s.plus) f += '+';
  if (s.minus) f += '-';
  if (s.zero) f += '0';
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.prec >= 0) f += "." + std::to_string(s.prec);
  f += static_cast<char>(verb);
  int n = std::snprintf(nullptr, 0, f.c_str(), v);
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), f.c_str(), v);
  buf.resize(static_cast<size_t>(n));
  out += buf;
}

void quote(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    if (d.rune == base::kRuneError && d.size == 1) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(s[0]));
      out += b;
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    std::string_view raw = s.substr(0, static_cast<size_t>(d.size));
    s.remove_prefix(static_cast<size_t>(d.size));
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (ascii ? (r < 0x80 && base::IsPrint(r)) : base::IsPrint(r)) {
      out += raw;
      continue;
    }
    char b[16];
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7f) {
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(b, sizeof b, "\\U%08x", static_cast<unsigned>(r));
    }
    out += b;
  }
  out += '"';
}

bool canBackquote(std::string_view s) {
  if (!base::ValidString(s)) return false;
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == '`' || (b < ' ' && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

void fmtString(std::string& out, const Spec& s, std::string_view str, char32_t verb) {
  switch (verb) {
    case 's':
    case 'v': {
      std::string_view body = str;
      size_t runes = 0;
      size_t i = 0;
      while (i < body.size() && (s.prec < 0 || runes < static_cast<size_t>(s.prec))) {
        base::DecodedRune d = base::DecodeRune(body.substr(i));
        i += static_cast<size_t>(d.size);
        runes++;
      }
      body = body.substr(0, i);
      pad(out, s, body, true, runes);
      return;
    }
    case 'q': {
      std::string q;
      if (s.sharp && canBackquote(str)) {
        q = "`" + std::string(str) + "`";
      } else {
        quote(q, str, s.plus);
      }
      pad(out, s, q, true, base::RuneCount(q));
      return;
    }
    case 'x':
    case 'X': {
      const char* hex = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::string_view in = str;
      if (s.prec >= 0 && static_cast<size_t>(s.prec) < in.size()) in = in.substr(0, static_cast<size_t>(s.prec));
      std::string h;
      for (size_t i = 0; i < in.size(); i++) {
        if (s.space && i > 0) h += ' ';
        if (s.sharp && (s.space || i == 0)) h += verb == 'x' ? "0x" : "0X";
        unsigned char b = static_cast<unsigned char>(in[i]);
        h += hex[b >> 4];
        h += hex[b & 15];
      }
      pad(out, s, h, false, h.size());
      return;
    }
    default: break;
  }
}

void badVerb(std::string& out, char32_t verb, const LValue& v) {
  out += "%!";
  appendRuneText(out, verb);
  out += "(";
  out += TypeName(v.Type());
  out += "=";
  out += v.String();
  out += ")";
}

bool isIntVerb(char32_t c) {
  return c == 'b' || c == 'c' || c == 'd' || c == 'o' || c == 'x' || c == 'X' || c == 'U';
}
bool isFloatVerb(char32_t c) { return c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' || c == 'G'; }

void fmtNumber(std::string& out, const Spec& s, double n, char32_t verb);

void fmtInt64Verb(std::string& out, const Spec& s, int64_t v, char32_t verb, const LValue& orig) {
  if (verb == 'v') verb = 'd';
  if (isIntVerb(verb)) {
    fmtInteger(out, s, v, verb);
  } else if (isFloatVerb(verb)) {
    fmtFloat(out, s, static_cast<double>(v), verb);
  } else {
    badVerb(out, verb, orig);
  }
}

void fmtNumber(std::string& out, const Spec& s, double n, char32_t verb) {
  if (isFloatVerb(verb)) {
    fmtFloat(out, s, n, verb);
    return;
  }
  if (isIntVerb(verb)) {
    fmtInteger(out, s, clampToInt64(n), verb);
    return;
  }
  if (verb == 'i') {
    fmtInteger(out, s, clampToInt64(n), 'd');
    return;
  }
  if (verb == 's' || verb == 'q') {
    fmtString(out, s, NumberToString(n), verb);
    return;
  }
  if (isInteger(n) && !isNegativeZero(n)) {
    fmtInt64Verb(out, s, static_cast<int64_t>(n), verb, LValue(n));
    return;
  }
  if (fmtNonFinite(out, s, n, verb)) return;
  if (verb == 'v') {
    fmtFloat(out, s, n, 'g');
  } else {
    badVerb(out, verb, LValue(n));
  }
}

void fmtValue(std::string& out, const Spec& s, const LValue& v) {
  char32_t verb = s.verb;
  if (v.IsNumber()) {
    fmtNumber(out, s, v.AsNumberRaw(), verb);
    return;
  }
  if (v.IsString()) {
    std::string_view str = v.AsString()->view();
    double n;
    if (verb == 'd' || verb == 'i') {
      if (toNumber(str, &n)) {
        fmtInteger(out, s, clampToInt64(n), 'd');
      } else {
        fmtString(out, s, str, 's');
      }
      return;
    }
    if (verb == 's' || verb == 'v' || verb == 'q' || verb == 'x' || verb == 'X') {
      fmtString(out, s, str, verb);
    } else {
      badVerb(out, verb, v);
    }
    return;
  }
  if (verb == 's' || verb == 'v' || verb == 'q' || verb == 'x' || verb == 'X') {
    fmtString(out, s, v.String(), verb);
  } else {
    badVerb(out, verb, v);
  }
}

}  // namespace

std::string FormatValues(std::string_view f, std::span<const LValue> values) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec s;
    for (; i < f.size(); i++) {
      char c = f[i];
      if (c == '+') {
        s.plus = true;
      } else if (c == '-') {
        s.minus = true;
      } else if (c == '#') {
        s.sharp = true;
      } else if (c == ' ') {
        s.space = true;
      } else if (c == '0') {
        s.zero = !s.minus;
      } else {
        break;
      }
    }
    bool badWidth = false, badPrec = false;
    auto num = [&](int* dst, bool* bad) {
      if (i >= f.size() || f[i] < '0' || f[i] > '9') return;
      int64_t n = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // Past the limit the digits are only skipped: counted on, a long
        // run of them would overflow.
        if (!*bad) n = n * 10 + (f[i] - '0');
        if (n > kMaxWidth) *bad = true;
        i++;
      }
      *dst = *bad ? -1 : static_cast<int>(n);
    };
    num(&s.width, &badWidth);
    if (i < f.size() && f[i] == '.') {
      i++;
      s.prec = 0;
      num(&s.prec, &badPrec);
    }
    if (s.minus) s.zero = false;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    base::DecodedRune d = base::DecodeRune(f.substr(i));
    s.verb = d.rune;
    i += static_cast<size_t>(d.size);
    if (s.verb == '%') {
      out += '%';
      continue;
    }
    if (badWidth) out += "%!(BADWIDTH)";
    if (badPrec) out += "%!(BADPREC)";
    if (argi >= values.size()) {
      out += "%!";
      appendRuneText(out, s.verb);
      out += "(MISSING)";
      continue;
    }
    fmtValue(out, s, values[argi++]);
  }
  if (argi < values.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < values.size(); k++) {
      if (k > argi) out += ", ";
      out += TypeName(values[k].Type());
      out += "=";
      out += values[k].String();
    }
    out += ")";
  }
  return out;
}

}  // namespace lua::lib
