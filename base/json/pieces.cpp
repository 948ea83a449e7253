#include "base/json/pieces.h"

#include <array>
#include <cstring>
#include <string>

#include "base/encoding/hash.h"
#include "base/json/json.h"
#include "base/json/lexical.h"
#include "base/json/plain_run.h"
#include "base/text/utf8.h"

namespace base::json {

namespace {

// The byte a two-byte escape stands for, by its letter; 0 for u and for
// letters that are no escape.
constexpr std::array<char, 256> kShortUnescape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// The first place from want on where body may be cut: not inside a
// character (no continuation byte follows the cut), and with no backslash in
// the six bytes before it, so that no escape (at most six bytes, and a
// surrogate pair's second half starts right after its first) spans the cut.
// body's end when there is none.
size_t cutFrom(std::string_view body, size_t from, size_t want) {
  if (want >= body.size()) return body.size();
  size_t clear = 0;  // bytes without a backslash just before p
  size_t p = want >= from + 6 ? want - 6 : from;
  for (; p < want; ++p) clear = body[p] == '\\' ? 0 : clear + 1;
  for (; p < body.size(); ++p) {
    const auto c = static_cast<unsigned char>(body[p]);
    if ((clear >= 6 || p - from == clear) && (c & 0xC0) != 0x80) return p;
    clear = c == '\\' ? 0 : clear + 1;
  }
  return body.size();
}

}  // namespace

Error ReadStringPieces(std::string_view quoted, const std::function<bool(std::string_view)>& each,
                       size_t pieceBytes) {
  if (pieceBytes == 0) pieceBytes = 1;
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    std::string out;
    Reader r(quoted);
    if (Error err = r.read_string(out)) return err;
    if (!out.empty()) (void)each(out);
    return {};
  }
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string chunk, out;
  for (size_t at = 0; at < body.size();) {
    const size_t end = cutFrom(body, at, at + pieceBytes);
    chunk.assign(1, '"');
    chunk.append(body.substr(at, end - at));
    chunk.push_back('"');
    Reader r(chunk);
    if (Error err = r.read_string(out)) return err;
    if (!out.empty() && !each(out)) return {};
    at = end;
  }
  return {};
}

Error ReadStringPiecesInPlace(std::span<char> quoted, const std::function<bool(std::string_view)>& each,
                              size_t pieceBytes) {
  if (pieceBytes == 0) pieceBytes = 1;
  const size_t n = quoted.size();
  if (n < 2 || quoted[0] != '"' || quoted[n - 1] != '"') {
    const std::string_view text(quoted.data(), n);
    if (Error err = internal::Validate(text)) return err;
    return ReadStringPieces(text, each, pieceBytes);
  }
  char* s = quoted.data();
  const size_t end = n - 1;  // the closing quote
  // Text is read at p and written at d. What is written is never longer
  // than what was read (an escape is longer than what it stands for, and an
  // invalid byte takes its three only where two were saved before it), so d
  // never passes p, and a write before p overwrites only text already read.
  size_t p = 1, d = 1, piece = 1, from = 1;
  // Hands over the piece written since the last, and, when not to go on,
  // says so.
  auto flush = [&]() {
    const bool more = d == piece || each(std::string_view(s + piece, d - piece));
    piece = d;
    from = p;
    return more;
  };
  auto hex4 = [&](size_t at, char32_t& v) {
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = at + k < end ? base::HexValue(s[at + k]) : -1;
      if (h < 0) return false;
      v = v * 16 + char32_t(h);
    }
    return true;
  };
  bool tooEarly = false;
  while (p < end) {
    if (p - from >= pieceBytes && !flush()) return {};
#if defined(__SSE2__)
    if (p + 16 <= end) {
      // Sixteen bytes are taken at once and kept up to the first that needs
      // a look: a capture has one every dozen bytes or so, and a call to
      // find or move each short run cost more than the run. They are put
      // back at d whole unless that would overwrite text not yet read.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
      const unsigned mask = EscapedMask16(s + p, false);
      const size_t k = mask == 0 ? 16 : size_t(__builtin_ctz(mask));
      if (p - d + k >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s + d), v);
      } else {
        for (size_t j = 0; j < k; ++j) s[d + j] = s[p + j];
      }
      d += k;
      p += k;
      if (mask == 0) continue;
    } else
#endif
    {
      for (; p < end; ++p, ++d) {
        const auto b = static_cast<unsigned char>(s[p]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        s[d] = s[p];
      }
      if (p >= end) break;
    }
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '\\') {
      if (p + 1 >= end) break;
      const auto e = static_cast<unsigned char>(s[p + 1]);
      if (const char one = kShortUnescape[e]; one != 0) {
        s[d++] = one;
        p += 2;
        continue;
      }
      if (e != 'u') break;
      // An escaped ASCII character (u003c for "<") is the common case.
      if (p + 6 <= end && s[p + 2] == '0' && s[p + 3] == '0') {
        const int hi = base::HexValue(s[p + 4]), lo = base::HexValue(s[p + 5]);
        if (hi >= 0 && hi < 8 && lo >= 0) {
          s[d++] = char(hi * 16 + lo);
          p += 6;
          continue;
        }
      }
      // As the reader reads it: a surrogate stands for a character only as
      // a high-low pair of escapes; anything else reads as U+FFFD, and what
      // follows is read on its own.
      char32_t r = 0;
      if (!hex4(p + 2, r)) break;
      size_t used = 6;
      if (r >= 0xD800 && r < 0xE000) {
        char32_t low = 0;
        if (r < 0xDC00 && p + 7 < end && s[p + 6] == '\\' && s[p + 7] == 'u') {
          if (!hex4(p + 8, low)) break;
          if (low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            used = 12;
          } else {
            r = 0xFFFD;
          }
        } else {
          r = 0xFFFD;
        }
      }
      // Four bytes at most, from six (or twelve for four): d stays before p.
      char buf[4];
      const size_t k = base::EncodeRune(buf, r);
      std::memcpy(s + d, buf, k);
      d += k;
      p += used;
      continue;
    }
    if (c < 0x80) break;  // a control byte, or a quote before the end
    const base::DecodedRune r = base::DecodeRune(std::string_view(s + p, end - p));
    if (r.rune == base::kRuneError && r.size == 1) {
      // An invalid byte reads as U+FFFD, three bytes for one: written in
      // place only when that much has been saved before it.
      if (p - d < 2) {
        tooEarly = true;
        break;
      }
      d += base::EncodeRune(s + d, base::kRuneError);
      ++p;
      continue;
    }
    std::memmove(s + d, s + p, size_t(r.size));
    d += size_t(r.size);
    p += size_t(r.size);
  }
  if (!flush() || p >= end) return {};
  // The rest, from p, as a string of its own, behind a quote put over the
  // byte before p, which was read and handed over already: an invalid byte
  // too early to take its replacement in place is read with a copy, and
  // text the reader refuses gets its refusal (at offsets in the rest).
  s[p - 1] = '"';
  const std::string_view rest(s + p - 1, n - (p - 1));
  // ReadStringPieces reads its pieces as strings of their own, which would
  // pass a quote inside the text: the rest is checked whole first.
  if (Error err = internal::Validate(rest)) return err;
  if (tooEarly) return ReadStringPieces(rest, each, pieceBytes);
  return MakeError<SyntaxError>("invalid string", int64_t(p));
}

}  // namespace base::json
