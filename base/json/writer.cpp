// The writer: compact output, the string escapes, numbers and raw values.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/lexical.h"
#include "base/json/plain_run.h"
#include "base/json/json.h"
#include "base/json/pieces.h"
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

namespace {

// The escape of the byte or character at p[i], one the writer does not
// write as it is, written at d; gives the bytes of p it stands for. d may lie
// at or before p + i in the same storage, as long as what it writes ends by
// the end of the character: the character is read whole first.
[[gnu::always_inline]] inline size_t EscapeAt(const char* p, size_t i, size_t n, char*& d) {
  auto escape = [&](unsigned v) {
    const char buf[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
    std::memcpy(d, buf, 6);
    d += 6;
  };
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
    return 1;
  }
  base::DecodedRune r = base::DecodeRune(std::string_view(p + i, n - i));
  if (r.rune == 0xFFFD && r.size == 1) {
    std::memcpy(d, "\\ufffd", 6);
    d += 6;
    return 1;
  }
  if (r.rune == 0x2028 || r.rune == 0x2029) {
    // Line and paragraph separators end lines in JavaScript source.
    escape(unsigned(r.rune));
    return size_t(r.size);
  }
  std::memmove(d, p + i, size_t(r.size));
  d += r.size;
  return size_t(r.size);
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
    i += EscapeAt(p, i, n, d);
  }
  room();
  *d++ = '"';
  out.resize(size_t(d - out.data()));
}

namespace {

// The bytes AppendQuoted writes for s between its quotes, with the HTML
// escapes. Sixteen ASCII bytes are counted at once; any other character as
// EscapeAt writes it, so the count cannot differ from what it writes.
size_t QuotedBodySize(std::string_view s) {
  const size_t n = s.size();
  const char* p = s.data();
  size_t out = 0, i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (_mm_movemask_epi8(v) == 0) {
        auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
        const __m128i two =
            _mm_or_si128(_mm_or_si128(is('"'), is('\\')), _mm_or_si128(is('\n'), _mm_or_si128(is('\r'), is('\t'))));
        const __m128i six = _mm_or_si128(_mm_andnot_si128(two, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))),
                                         _mm_or_si128(is('<'), _mm_or_si128(is('>'), is('&'))));
        // What each byte adds to its one, summed across the sixteen (the
        // baseline has no popcount instruction: a call per block cost more).
        const __m128i extra =
            _mm_or_si128(_mm_and_si128(two, _mm_set1_epi8(1)), _mm_and_si128(six, _mm_set1_epi8(5)));
        const __m128i sums = _mm_sad_epu8(extra, _mm_setzero_si128());
        out += 16 + size_t(_mm_cvtsi128_si32(sums)) + size_t(_mm_extract_epi16(sums, 4));
        i += 16;
        continue;
      }
    }
#endif
    if (const size_t stop = EscapedRunEnd(p, i, std::min(n, i + 16), true); stop > i) {
      out += stop - i;
      i = stop;
      continue;
    }
    char scratch[8];
    char* d = scratch;
    i += EscapeAt(p, i, n, d);
    out += size_t(d - scratch);
  }
  return out;
}

}  // namespace

void QuoteInPlace(std::string& s, std::string_view before, std::string_view after) {
  const size_t n = s.size();
  const size_t body = QuotedBodySize(s);
  const size_t open = before.size() + 1;  // where the body starts
  const size_t total = open + body + 1 + after.size();
  // The text is first moved up by what its escapes add, so that the body,
  // written from the front, never passes the text not yet read: each
  // escape uses up as much of the lead as it adds, and the lead is gone
  // exactly at the end.
  const size_t from = open + (body - n);
  s.resize_and_overwrite(total, [&](char* p, size_t) {
    std::memmove(p + from, p, n);
    const char* src = p + from;
    char* d = p + open;
    size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
      // Sixteen at a time while the lead is that long; after a stop inside
      // them, the bytes past it were stored over only where they were read.
      if (i + 16 <= n && src + i - d >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const unsigned mask = EscapedMask16(src + i, true);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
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
        const size_t stop = EscapedRunEnd(src, i, n, true);
        std::memmove(d, src + i, stop - i);
        d += stop - i;
        i = stop;
        if (i >= n) break;
      }
      i += EscapeAt(src, i, n, d);
    }
    std::memcpy(p, before.data(), before.size());
    p[open - 1] = '"';
    p[open + body] = '"';
    std::memcpy(p + open + body + 1, after.data(), after.size());
    return total;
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
