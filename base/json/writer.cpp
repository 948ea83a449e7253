// The writer: compact output, the string escapes, numbers and raw values.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/lexical.h"
#include "base/json/json.h"
#include "base/encoding/base64.h"
#include "base/text/utf8.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that are written as they are inside strings: printable ASCII but
// for the quote and the backslash; "<", ">" and "&" are escaped too unless
// asked otherwise, so that the output can be embedded in HTML safely. Bytes
// from 0x80 take the slow path.
struct SafeSet {
  bool safe[256] = {};
  // The bytes an ASCII character takes written; 0 from 0x80, where a
  // character starts that must be decoded.
  uint8_t ascii_len[256] = {};
  constexpr explicit SafeSet(bool escape_html) {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[int('"')] = safe[int('\\')] = false;
    if (escape_html) safe[int('<')] = safe[int('>')] = safe[int('&')] = false;
    for (int c = 0; c < 0x80; ++c) ascii_len[c] = safe[c] ? 1 : 6;
    for (int c : {int('"'), int('\\'), int('\n'), int('\r'), int('\t')}) ascii_len[c] = 2;
  }
};
constexpr SafeSet kSafe(true);
constexpr SafeSet kSafeText(false);

void AppendUnicodeEscape(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
  out.append(buf, 6);
}

}  // namespace

void internal::AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  const SafeSet& safe = escape_html ? kSafe : kSafeText;
  const size_t n = s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // Written in place: a short string into room for its longest encoding
  // (six bytes a byte); a long one (a capture, a file) is measured first,
  // so that its buffer is neither grown and copied while it is written nor
  // several times its size.
  size_t room = 6 * n;
  if (n > 4096) {
    room = 0;
    for (size_t i = 0; i < n;) {
      if (const uint8_t len = safe.ascii_len[p[i]]) {
        room += len;
        ++i;
        continue;
      }
      const base::DecodedRune r = base::DecodeRune(s.substr(i));
      const bool escaped = (r.rune == 0xFFFD && r.size == 1) || r.rune == 0x2028 || r.rune == 0x2029;
      room += escaped ? 6 : size_t(r.size);
      i += size_t(r.size);
    }
  }
  const size_t at = out.size();
  out.resize_and_overwrite(at + room + 2, [&](char* buf, size_t) {
    char* d = buf + at;
    *d++ = '"';
    auto unicode = [&d](unsigned v) {
      d[0] = '\\';
      d[1] = 'u';
      d[2] = kHex[(v >> 12) & 15];
      d[3] = kHex[(v >> 8) & 15];
      d[4] = kHex[(v >> 4) & 15];
      d[5] = kHex[v & 15];
      d += 6;
    };
    size_t i = 0;
    while (i < n) {
      const unsigned char c = p[i];
      if (safe.safe[c]) {
        *d++ = char(c);
        ++i;
        continue;
      }
      if (c < 0x80) {
        switch (c) {
          case '"': d[0] = '\\', d[1] = '"', d += 2; break;
          case '\\': d[0] = '\\', d[1] = '\\', d += 2; break;
          case '\n': d[0] = '\\', d[1] = 'n', d += 2; break;
          case '\r': d[0] = '\\', d[1] = 'r', d += 2; break;
          case '\t': d[0] = '\\', d[1] = 't', d += 2; break;
          default: unicode(c); break;
        }
        ++i;
        continue;
      }
      const base::DecodedRune r = base::DecodeRune(s.substr(i));
      if (r.rune == 0xFFFD && r.size == 1) {
        unicode(0xFFFD);
        ++i;
        continue;
      }
      if (r.rune == 0x2028 || r.rune == 0x2029) {
        // Line and paragraph separators end lines in JavaScript source.
        unicode(unsigned(r.rune));
        i += size_t(r.size);
        continue;
      }
      std::memcpy(d, p + i, size_t(r.size));
      d += r.size;
      i += size_t(r.size);
    }
    *d++ = '"';
    return size_t(d - buf);
  });
}

void Writer::separate() {
  if (after_key_)
    after_key_ = false;
  else if (need_comma_)
    out_.push_back(',');
  need_comma_ = true;
}

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
}

void Writer::integer(int64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, size_t(res.ptr - buf));
}

void Writer::uinteger(uint64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, size_t(res.ptr - buf));
}

namespace {
Error Unsupported(double v) {
  return Errorf("unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
}
}  // namespace

void Writer::number(double v) {
  separate();
  if (!std::isfinite(v)) {
    fail(Unsupported(v));
    out_.append("null");
    return;
  }
  internal::AppendFloat(out_, v, false);
}

void Writer::number32(float v) {
  separate();
  if (!std::isfinite(v)) {
    fail(Unsupported(v));
    out_.append("null");
    return;
  }
  internal::AppendFloat(out_, v, true);
}

void AppendString(std::string& out, std::string_view s) { internal::AppendQuoted(out, s); }
void AppendStringNoHTML(std::string& out, std::string_view s) { internal::AppendQuoted(out, s, false); }

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && internal::IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && internal::IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void Writer::string(std::string_view s) {
  separate();
  internal::AppendQuoted(out_, s);
}

void Writer::key(std::string_view name) {
  separate();
  internal::AppendQuoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  ++open_;
  need_comma_ = false;
}

void Writer::end_object() {
  if (open_ == 0) {
    fail(New("json writer: end_object without begin_object"));
    return;
  }
  out_.push_back('}');
  --open_;
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  ++open_;
  need_comma_ = false;
}

void Writer::end_array() {
  if (open_ == 0) {
    fail(New("json writer: end_array without begin_array"));
    return;
  }
  out_.push_back(']');
  --open_;
  need_comma_ = true;
}

// A raw value goes in compacted, with the same escapes of "<", ">", "&",
// U+2028 and U+2029 inside its strings as written strings get; other bytes
// of its strings are kept as they are. It is checked first, so a bad value
// fails the writer instead of corrupting the output.
void Writer::marshaled(const Result<std::string>& text) {
  if (!text) {
    fail(text.error());
    null();
    return;
  }
  raw(*text);
}

void Writer::raw(std::string_view json) {
  if (Error err = internal::Validate(json)) {
    fail(Errorf("invalid raw JSON value: {}", err));
    separate();
    out_.append("null");
    return;
  }
  separate();
  out_.reserve(out_.size() + json.size());
  // Copied a run at a time: only white space outside strings and, inside
  // them, the quote, escapes and what is escaped for HTML need a look.
  static constexpr auto kStop = [] {
    std::array<bool, 256> t{};
    for (int c : {int('"'), int('\\'), int('<'), int('>'), int('&'), 0xE2}) t[size_t(c)] = true;
    return t;
  }();
  const char* p = json.data();
  const size_t n = json.size();
  bool in_string = false;
  size_t i = 0;
  while (i < n) {
    if (!in_string) {
      const size_t start = i;
      while (i < n && !internal::IsSpace(static_cast<unsigned char>(p[i])) && p[i] != '"') ++i;
      out_.append(p + start, i - start);
      if (i >= n) break;
      if (p[i] == '"') {
        in_string = true;
        out_.push_back('"');
      }
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && !kStop[static_cast<unsigned char>(p[i])]) ++i;
    out_.append(p + start, i - start);
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '"':
        in_string = false;
        out_.push_back('"');
        break;
      case '\\':
        out_.push_back('\\');
        out_.push_back(p[++i]);  // the escape's letter; validated above
        break;
      case '<':
      case '>':
      case '&': AppendUnicodeEscape(out_, c); break;
      default:  // 0xE2
        if (i + 2 < n && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(p[i + 2]) == 0xA8 || static_cast<unsigned char>(p[i + 2]) == 0xA9)) {
          AppendUnicodeEscape(out_, static_cast<unsigned char>(p[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
          i += 2;
        } else {
          out_.push_back(char(c));
        }
        break;
    }
    ++i;
  }
}

namespace detail {

void WriteBytes(Writer& w, const Bytes& b) {
  w.string(base::StdEncoding.Encode(std::span<const uint8_t>(b.data)));  // base64 needs no escapes
}

}  // namespace detail

}  // namespace base::json
