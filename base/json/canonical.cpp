/*
 * Turns JSON text into its canonical bytes in one recursive pass. Canonical drives canonValue over
 * a Reader, which appends scalars and arrays to the output as they are read, while an object's
 * members are rendered into separate strings and sorted first. Numbers pass through a double and
 * CanonicalNumber, so different spellings of one value come out alike.
 */
#include "base/json/canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/text/utf8.h"

namespace base::json {
namespace {

void canonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

// The UTF-16 code units of a (valid, unescaped) UTF-8 name: the order of
// members is theirs, which differs from byte order above U+FFFF.
std::u16string utf16Of(std::string_view s) {
  std::u16string out;
  while (!s.empty()) {
    auto d = base::DecodeRune(s);
    char32_t r = d.rune;
    // Splits the rune into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
    // give D83D and whose low ten bits 0x200 give DE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      out += char16_t(0xd800 + (r >> 10));
      out += char16_t(0xdc00 + (r & 0x3ff));
    } else {
      out += char16_t(r);
    }
    // Advancing by at least one byte guarantees that the loop ends even if a decode reports size
    // 0.
    s.remove_prefix(std::max<size_t>(d.size, 1));
  }
  return out;
}

// Consumes one value from r and appends its canonical form to out. After an error out may hold a
// partial text, which Canonical discards.
Error canonValue(Reader& r, std::string& out) {
  switch (r.peek()) {
    case Reader::Kind::Null:
      if (Error err = r.read_null()) return err;
      out += "null";
      return {};
    case Reader::Kind::Bool: {
      bool b = false;
      if (Error err = r.read_bool(b)) return err;
      out += b ? "true" : "false";
      return {};
    }
    case Reader::Kind::Number: {
      auto text = r.read_number_text();
      if (!text) return text.error();
      // strtod needs a terminating null, which a view into the input does not promise.
      std::string t(*text);
      double v = std::strtod(t.c_str(), nullptr);
      // An overflowing number such as 1e400 reads as infinity and stops here, so CanonicalNumber
      // gets finite values only.
      if (!std::isfinite(v)) return base::Errorf("number {} is out of the range of a double", t);
      out += CanonicalNumber(v);
      return {};
    }
    case Reader::Kind::String: {
      std::string s;
      if (Error err = r.read_string(s)) return err;
      canonString(out, s);
      return {};
    }
    case Reader::Kind::Array: {
      out += '[';
      bool first = true;
      Error err = r.read_array([&](Reader& el) -> Error {
        if (!first) out += ',';
        first = false;
        return canonValue(el, out);
      });
      if (err) return err;
      out += ']';
      return {};
    }
    case Reader::Kind::Object: {
      struct member {
        std::u16string key;
        std::string name, value;
      };
      std::vector<member> members;
      Error err = r.read_object([&](std::string_view name, Reader& v) -> Error {
        member m{utf16Of(name), std::string(name), {}};
        if (Error e = canonValue(v, m.value)) return e;
        members.push_back(std::move(m));
        return {};
      });
      if (err) return err;
      std::stable_sort(members.begin(), members.end(), [](const member& a, const member& b) { return a.key < b.key; });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        canonString(out, members[i].name);
        out += ':';
        out += members[i].value;
      }
      out += '}';
      return {};
    }
    default: return r.mismatch("value");
  }
}

}  // namespace

std::string CanonicalNumber(double v) {
  // Negative zero also compares equal to 0, so its sign is dropped here.
  if (v == 0) return "0";
  std::string out;
  if (v < 0) {
    out += '-';
    v = -v;
  }
  // The shortest digits that read back as v, and their decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, size_t(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The exponent text has a sign and at least two digits, such as "-03", which atoi reads as -3.
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int k = int(digits.size());
  const int n = exp10 + 1;  // v = 0.digits × 10^n
  // Here k counts the digits and n places the decimal point. An integer of up to 21 digits is
  // padded with zeros: 17 digits with n = 21 get four.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 4.5 has digits "45" and n = 1, giving "4" and "5" around
    // it.
    out += digits.substr(0, size_t(n));
    out += '.';
    out += digits.substr(size_t(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions get -n zeros after the point: 0.002 has digits "2" and n = -2, giving
    // "0.002".
    out += "0.";
    out.append(size_t(-n), '0');
    out += digits;
  } else {
    // Everything else takes an exponent of n - 1: 1e30 has n = 31 and gives "1e+30", and 1e-7 has
    // n = -6 and gives "1e-7".
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

Result<std::string> Canonical(std::string_view text) {
  Reader r(text);
  std::string out;
  Error err = canonValue(r, out);
  // Catches text left after the first value, as in "{} {}".
  if (!err) err = r.finish();
  if (err) return base::Unexpected(err);
  return out;
}

}  // namespace base::json
