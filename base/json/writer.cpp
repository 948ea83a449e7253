// The writer: compact output, the string escapes, numbers and raw values.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/lexical.h"
#include "base/json/plain_run.h"
#include "base/json/json.h"
#include "base/encoding/base64.h"
#include "base/heap.h"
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
  // Written through a pointer into room taken ahead, a quarter more than
  // the text to begin with: a long string (a capture, a file) with the
  // usual share of escapes is written without its buffer growing, and so
  // being copied, on the way. A capture has an escape every dozen bytes or
  // so, and a string append for each run and each escape cost more than
  // finding them.
  constexpr size_t kStep = 128;  // the most one pass of the loop writes, with room to spare
  size_t at = out.size();
  const size_t want = at + n + n / 4 + 2 + kStep;
  // A string this long (a capture's reply) takes the room a large string
  // given up last left, pages and all, when it is enough.
  if (want >= kKeptBufferFrom) (void)TakeLargeBuffer(out, want);
  out.resize_and_overwrite(std::max(out.capacity(), want), [](char*, size_t k) { return k; });
  char* d = out.data() + at;
  char* end = out.data() + out.size();
  auto room = [&] {
    if (size_t(end - d) >= kStep) return;
    at = size_t(d - out.data());
    out.resize_and_overwrite(2 * out.size(), [](char*, size_t k) { return k; });
    d = out.data() + at;
    end = out.data() + out.size();
  };
  auto escape = [&](unsigned v) {
    const char buf[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
    std::memcpy(d, buf, 6);
    d += 6;
  };
  *d++ = '"';
  size_t i = 0;
  while (i < n) {
    room();
    // Printable ASCII but the quote and the backslash goes as it is; "<",
    // ">" and "&" are escaped too unless asked otherwise, so that the output
    // can be embedded in HTML safely. Bytes from 0x80 take the slow path.
#if defined(__SSE2__)
    if (i + 16 <= n) {
      // All sixteen go out; only those before the first stop count.
      std::memcpy(d, p + i, 16);
      const unsigned mask = EscapedMask16(p + i, escape_html);
      if (mask == 0) {
        d += 16;
        i += 16;
        continue;
      }
      const unsigned k = unsigned(__builtin_ctz(mask));
      d += k;
      i += k;
    } else
#endif
    {
      const size_t stop = EscapedRunEnd(p, i, n, escape_html);
      const size_t e = std::min(stop, i + kStep / 2);
      std::memcpy(d, p + i, e - i);
      d += e - i;
      i = e;
      if (i < stop) continue;  // a run cut at the loop's step
      if (i >= n) break;
    }
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': std::memcpy(d, "\\\"", 2), d += 2; break;
        case '\\': std::memcpy(d, "\\\\", 2), d += 2; break;
        case '\n': std::memcpy(d, "\\n", 2), d += 2; break;
        case '\r': std::memcpy(d, "\\r", 2), d += 2; break;
        case '\t': std::memcpy(d, "\\t", 2), d += 2; break;
        default: escape(c); break;
      }
      ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (r.rune == 0xFFFD && r.size == 1) {
      std::memcpy(d, "\\ufffd", 6);
      d += 6;
      ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Line and paragraph separators end lines in JavaScript source.
      escape(unsigned(r.rune));
      i += size_t(r.size);
      continue;
    }
    std::memcpy(d, p + i, size_t(r.size));
    d += r.size;
    i += size_t(r.size);
  }
  room();
  *d++ = '"';
  out.resize(size_t(d - out.data()));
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
