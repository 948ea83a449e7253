// The writer: compact output, the string escapes, numbers and raw values.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/lexical.h"
#include "base/json/plain_run.h"
#include "base/json/json.h"
#include "base/encoding/base64.h"
#include "base/text/utf8.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
  out.append(buf, 6);
}

}  // namespace

void internal::AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  const size_t n = s.size();
  const char* p = s.data();
  // Room for a quarter more than the text: a long string (a capture, a
  // file) with the usual share of escapes is written without its buffer
  // growing, and so being copied, on the way.
  out.reserve(out.size() + n + n / 4 + 2);
  out += '"';
  size_t start = 0, i = 0;
  for (;;) {
    // Printable ASCII but the quote and the backslash goes as it is; "<",
    // ">" and "&" are escaped too unless asked otherwise, so that the output
    // can be embedded in HTML safely. Bytes from 0x80 take the slow path.
    i = EscapedRunEnd(p, i, n, escape_html);
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      out.append(p + start, i - start);
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: AppendUnicodeEscape(out, c); break;
      }
      start = ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (r.rune == 0xFFFD && r.size == 1) {
      out.append(p + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Line and paragraph separators end lines in JavaScript source.
      out.append(p + start, i - start);
      AppendUnicodeEscape(out, unsigned(r.rune));
      i += size_t(r.size);
      start = i;
      continue;
    }
    i += size_t(r.size);
  }
  out.append(p + start, n - start);
  out += '"';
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
