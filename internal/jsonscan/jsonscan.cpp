/*
 * Finds, skips and decodes parts of JSON text in place, without building a tree. The scanners in
 * detail take a position and give the one just past what they accepted, or nothing for malformed
 * text, so they chain: scanTopLevel walks the members, matchName and memberValue lead from name to
 * value, and skipValueAt passes over a value of whatever kind. Lookups of a single member plug a
 * callback into that walk and give their result only once the text is checked to its end.
 * StringValue, PlainStringValue and IntValue instead read a text that is one value. Returned views
 * point into the caller's text.
 */
#include "internal/jsonscan/jsonscan.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/json/plain_run.h"
#include "base/text/casefold.h"
#include "base/text/format.h"
#include "base/encoding/hash.h"
#include "base/text/utf8.h"
#include "internal/jsonscan/scan_parts.h"

namespace internal::jsonscan {
namespace detail {
namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool IsHex(char c) { return base::HexValue(c) >= 0; }

// The four digits of a \u escape, already validated.
char32_t Hex4(std::string_view s, size_t pos) {
  // Each digit shifts the sum by four bits: 00e9 gives 0, 0, 14, then 14 * 16 + 9 = 233, which is
  // U+00E9.
  char32_t r = 0;
  for (size_t i = 0; i < 4; ++i) r = r * 16 + char32_t(base::HexValue(s[pos + i]));
  return r;
}

// Setting bit 0x20 maps upper case onto lower case, so one range test covers both: 'A' (0x41)
// becomes 0x61. '@' becomes 0x60 and '[' becomes 0x7B, both just outside the range.
constexpr bool IsAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

struct StringEnd {
  size_t end;    // just past the closing quote
  bool escaped;  // a backslash occurred
};


// Scans string content from pos (inside the quotes) to the closing quote.
std::optional<StringEnd> stringTail(std::string_view data, size_t pos, bool escaped) {
  const size_t n = data.size();
  while (pos < n) {
    pos = base::json::PlainRunEnd(data.data(), pos, n);
    if (pos >= n) break;
    // The byte where the run stopped is classed again here, and one that is no quote, control byte
    // or backslash is simply stepped over.
    const auto c = static_cast<unsigned char>(data[pos]);
    if (c == '"') return StringEnd{pos + 1, escaped};
    if (c < 0x20) return std::nullopt;
    if (c == '\\') {
      if (!validStringEscape(data, pos + 1)) return std::nullopt;
      escaped = true;
      pos += data[pos + 1] == 'u' ? 6 : 2;
      continue;
    }
    ++pos;
  }
  return std::nullopt;
}

std::optional<StringEnd> stringEnd(std::string_view data, size_t pos) {
  if (pos >= data.size() || data[pos] != '"') return std::nullopt;
  return stringTail(data, pos + 1, false);
}

// Decodes the content of a validated string that holds escapes.
std::string decodeEscaped(std::string_view s) {
  // The content must have passed stringTail: the reads of s[i + 1] and of the four hex digits
  // below rely on that and check no bounds. The reserved size is a starting point and no limit,
  // since an invalid byte is replaced by a longer sequence.
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t r = Hex4(s, i);
          i += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate is a character only together with the low
            // one right after it; a following escape that is not one is
            // decoded on its own.
            if (i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u') {
              const char32_t lo = Hex4(s, i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              } else {
                r = base::kRuneError;
              }
            } else {
              r = base::kRuneError;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            // A low surrogate gets here only when no high one came right before it, as a proper
            // pair is consumed whole above.
            r = base::kRuneError;
          }
          base::AppendRune(out, r);
          break;
        }
        default: out += e; break;  // '"', '\\' and '/'
      }
      continue;
    }
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    const auto d = base::DecodeRune(s.substr(i));
    // The size tells an invalid byte from a replacement character that is really in the text: the
    // latter spans several bytes and is copied as it stands.
    if (d.rune == base::kRuneError && d.size == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(s.substr(i, size_t(d.size)));
    }
    i += size_t(d.size);
  }
  return out;
}

bool hasLiteral(std::string_view data, size_t pos, std::string_view word) {
  // pos must not exceed data.size(), or the subtraction wraps around. Only the prefix is compared,
  // so whatever follows the word is left to the caller.
  return data.size() - pos >= word.size() && std::memcmp(data.data() + pos, word.data(), word.size()) == 0;
}

}  // namespace

// Containers are tracked on an explicit stack of bits, so deep input costs no
// call depth.
std::optional<size_t> skipValueAt(std::string_view data, size_t pos, int depth) {
  static_assert(kMaxDepth <= 128, "the container stack below holds 128 levels");
  // The container opened at level L has bit L % 64 of word L / 64, so level 70 uses bit 6 of the
  // second word.
  uint64_t objects[2] = {0, 0};  // bit per open level: an object (else an array)
  int level = 0;
  const size_t n = data.size();
  bool member = false;  // a member name comes before the next value
  // Each turn reads one value, preceded by its name when member is set. For {"a":[1]} the first
  // turn opens the object, the second reads the name and opens the array, and the third reads 1,
  // after which the inner loop closes both and returns 9.
  for (;;) {
    if (member) {
      pos = skipSpace(data, pos);
      auto name = stringEnd(data, pos);
      if (!name) return std::nullopt;
      pos = skipSpace(data, name->end);
      if (pos >= n || data[pos] != ':') return std::nullopt;
      ++pos;
    }
    pos = skipSpace(data, pos);
    if (pos >= n) return std::nullopt;
    const char c = data[pos];
    if (c == '{' || c == '[') {
      // depth counts the containers the caller has already opened, so with depth 1 only kMaxDepth
      // - 1 further levels fit.
      if (depth + level >= kMaxDepth) return std::nullopt;
      const bool obj = c == '{';
      const uint64_t bit = uint64_t(1) << (level % 64);
      if (obj) {
        objects[level / 64] |= bit;
      } else {
        // The bit may be left over from a closed container at the same level. In [{},[1]] the
        // empty object sets bit 1, and without this clearing the inner array would be taken for an
        // object.
        objects[level / 64] &= ~bit;
      }
      ++level;
      pos = skipSpace(data, pos + 1);
      // A closing bracket is accepted here only straight after the opening one. After a comma the
      // loop wants a value or a name instead, which is why [1,] and {"a":1,} fail.
      if (pos < n && data[pos] == (obj ? '}' : ']')) {
        ++pos;
        --level;
      } else {
        member = obj;
        continue;
      }
    } else if (c == '"') {
      auto s = stringEnd(data, pos);
      if (!s) return std::nullopt;
      pos = s->end;
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (!hasLiteral(data, pos, word)) return std::nullopt;
      pos += word.size();
    } else {
      // Any other first byte ends up here, and skipNumber refuses it unless it is a minus sign or
      // a digit.
      auto e = skipNumber(data, pos);
      if (!e) return std::nullopt;
      pos = *e;
    }
    // After a value: close what ends here, then find the next value.
    for (;;) {
      // The outermost value is complete. What follows it is not looked at, so callers check the
      // rest themselves.
      if (level == 0) return pos;
      pos = skipSpace(data, pos);
      if (pos >= n) return std::nullopt;
      const bool obj = (objects[(level - 1) / 64] >> ((level - 1) % 64)) & 1;
      if (data[pos] == ',') {
        ++pos;
        member = obj;
        break;
      }
      // The closer must suit the innermost container, so [1} is refused.
      if (data[pos] != (obj ? '}' : ']')) return std::nullopt;
      ++pos;
      --level;
    }
  }
}

namespace {

// The position of a member's value: past whitespace, ':' and whitespace.
std::optional<size_t> memberValue(std::string_view data, size_t pos) {
  pos = skipSpace(data, pos);
  if (pos >= data.size() || data[pos] != ':') return std::nullopt;
  // The result may be the end of the data when nothing follows the colon; the scan of the value
  // then fails.
  return skipSpace(data, pos + 1);
}

// The frame every top-level lookup shares: one object, only whitespace around
// it. member(pos) handles the member whose name starts at pos and gives the
// position just past its value.
template <class F>
bool scanTopLevel(std::string_view data, F&& member) {
  if (data.empty()) return false;
  const size_t n = data.size();
  size_t pos = skipSpace(data, 0);
  if (pos >= n || data[pos] != '{') return false;
  pos = skipSpace(data, pos + 1);
  if (pos < n && data[pos] == '}') {
    ++pos;
  } else {
    for (;;) {
      // The callback decides how the value is passed over, and nothing from it ends the whole walk
      // as a failure.
      std::optional<size_t> end = member(pos);
      if (!end) return false;
      pos = skipSpace(data, *end);
      if (pos >= n) return false;
      if (data[pos] == ',') {
        // The next member must start with its name, so ",}" fails there.
        pos = skipSpace(data, pos + 1);
        continue;
      }
      if (data[pos] != '}') return false;
      ++pos;
      break;
    }
  }
  // Anything but white space after the closing brace fails the lookup, so {} x is refused even
  // though its object is complete.
  return skipSpace(data, pos) == n;
}

// Skips a member value inside the top-level object.
std::optional<size_t> skipMemberValue(std::string_view data, size_t pos) { return skipValueAt(data, pos, 1); }

// scanTopLevel for a lookup of one member: the values of other members are
// skipped, and found(pos) handles each value, at pos, of a member named name
// and gives the position just past it.
template <class F>
bool scanNamed(std::string_view data, std::string_view name, F&& found) {
  // The walk does not stop at a match. found runs again for every later member of the same name,
  // which lets the callbacks make the last one count, and the rest of the text is still checked.
  return scanTopLevel(data, [&](size_t pos) -> std::optional<size_t> {
    auto m = matchName(data, pos, name);
    if (!m) return std::nullopt;
    auto v = memberValue(data, m->end);
    if (!v) return std::nullopt;
    if (!m->matches) return skipMemberValue(data, *v);
    return found(*v);
  });
}

// Accepts an optional minus and digits without leading zeros: 0, -0 and 12 pass, while 007, +1,
// 1.0, a lone minus and an empty text do not. The range is not checked here; parseInt does that.
bool isCanonicalInt(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') return i + 1 == s.size();
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

base::Error intError(std::string_view text, std::string_view why) {
  // A number's digits are not bounded, so the message shows only their start.
  return base::Errorf("decoding integer value: {}",
                      base::New(fmt::format("parsing {}: {}", base::QuoteExcerpt(text), why)));
}

}  // namespace

bool validStringEscape(std::string_view data, size_t pos) {
  if (pos >= data.size()) return false;
  switch (data[pos]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u':
      // pos is at the u, so five bytes are needed: the u and its four digits.
      if (data.size() - pos < 5) return false;
      for (size_t i = 1; i <= 4; ++i) {
        if (!IsHex(data[pos + i])) return false;
      }
      return true;
    default:
      return false;
  }
}

std::optional<size_t> skipString(std::string_view data, size_t pos) {
  auto e = stringEnd(data, pos);
  if (!e) return std::nullopt;
  return e->end;
}

std::optional<ScannedString> scanString(std::string_view data, size_t pos) {
  auto e = stringEnd(data, pos);
  if (!e) return std::nullopt;
  // e->end is past the closing quote, so both quotes are taken off: for "ab" at 0 the end is 4 and
  // the content has 4 - 0 - 2 = 2 bytes.
  std::string_view content = data.substr(pos + 1, e->end - pos - 2);
  if (!e->escaped) return ScannedString{std::string(content), e->end};
  return ScannedString{decodeEscaped(content), e->end};
}

std::optional<PlainScan> scanPlainString(std::string_view data, size_t pos) {
  auto e = stringEnd(data, pos);
  if (!e) return std::nullopt;
  // Plain here means free of escapes; non-ASCII bytes are allowed. The bytes are left empty for an
  // escaped string, but its end is still given so that the caller can go on past it.
  if (e->escaped) return PlainScan{{}, e->end, false};
  return PlainScan{data.substr(pos + 1, e->end - pos - 2), e->end, true};
}

std::optional<NameMatch> matchNameSlow(std::string_view data, size_t pos, std::string_view want) {
  // Starts over from the opening quote, because the name has to be decoded as a whole before its
  // runes can be folded.
  auto s = scanString(data, pos);
  if (!s) return std::nullopt;
  return NameMatch{base::EqualFold(s->text, want), s->end};
}

std::optional<NameMatch> matchName(std::string_view data, size_t pos, std::string_view want) {
  if (pos >= data.size() || data[pos] != '"') return std::nullopt;
  const size_t n = data.size();
  size_t i = pos + 1;
  size_t j = 0;
  for (;;) {
    if (i >= n) return std::nullopt;
    const auto c = static_cast<unsigned char>(data[i]);
    // All of want must be used up as well: the name sess against session_id stops with j at 4 of
    // 10 and does not match.
    if (c == '"') return NameMatch{j == want.size(), i + 1};
    if (c == '\\' || c >= 0x80) return matchNameSlow(data, pos, want);
    if (c < 0x20) return std::nullopt;
    if (j >= want.size()) break;
    const auto w = static_cast<unsigned char>(want[j]);
    // A difference of 0x20 alone is not enough, since '@' and '`' also differ by it without being
    // the same letter.
    if (c == w || (IsAsciiLetter(c) && (c ^ w) == 0x20)) {
      ++i;
      ++j;
      continue;
    }
    // A non-ASCII wanted rune may still fold to this ASCII byte (the Kelvin
    // sign and k, the long s and s).
    if (w >= 0x80) return matchNameSlow(data, pos, want);
    break;
  }
  // The names already differ, so the remainder is scanned just to check it and find its end. No
  // escape was passed before i, as one would have gone to matchNameSlow.
  auto e = stringTail(data, i, false);
  if (!e) return std::nullopt;
  return NameMatch{false, e->end};
}

std::optional<size_t> skipValue(std::string_view data, size_t pos) { return skipValueAt(data, pos, 0); }

std::optional<size_t> skipObject(std::string_view data, size_t pos) {
  if (pos >= data.size() || data[pos] != '{') return std::nullopt;
  return skipValueAt(data, pos, 0);
}

std::optional<size_t> skipArray(std::string_view data, size_t pos) {
  if (pos >= data.size() || data[pos] != '[') return std::nullopt;
  return skipValueAt(data, pos, 0);
}

// Takes the longest prefix that is a JSON number and leaves the byte after it to the caller. For
// 01 it stops after the 0, and the stray 1 then fails as neither a comma nor a closer. A point or
// an exponent without a digit after it is malformed, so 1. and 1e+ give nothing.
std::optional<size_t> skipNumber(std::string_view data, size_t pos) {
  const size_t n = data.size();
  size_t i = pos;
  if (i < n && data[i] == '-') ++i;
  if (i >= n) return std::nullopt;
  if (data[i] == '0') {
    ++i;
  } else if (data[i] >= '1' && data[i] <= '9') {
    while (i < n && IsDigit(data[i])) ++i;
  } else {
    return std::nullopt;
  }
  if (i < n && data[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(data[i])) return std::nullopt;
    while (i < n && IsDigit(data[i])) ++i;
  }
  if (i < n && (data[i] == 'e' || data[i] == 'E')) {
    ++i;
    if (i < n && (data[i] == '+' || data[i] == '-')) ++i;
    if (i >= n || !IsDigit(data[i])) return std::nullopt;
    while (i < n && IsDigit(data[i])) ++i;
  }
  return i;
}

base::Result<std::optional<int64_t>> parseInt(std::string_view text) {
  int64_t v = 0;
  // from_chars reads a minus sign but skips no white space and takes no plus sign. It also stops
  // quietly at the first foreign byte, so the end is compared below. 9223372036854775807 is the
  // largest value that fits; one more gives the range error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return base::Unexpected(intError(text, "value out of the 64-bit integer range"));
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Unexpected(base::Errorf("decoding integer value: {}",
                                         base::New(fmt::format("parsing {}: not a decimal integer", base::QuoteExcerpt(text)))));
  }
  return v;
}

base::Result<std::optional<int64_t>> intValueSlow(std::string_view text) {
  size_t pos = skipSpace(text, 0);
  std::string decoded;
  std::string_view number;
  if (pos < text.size() && text[pos] == '"') {
    // A string counts when its content, escapes decoded, is exactly a number.
    auto s = scanString(text, pos);
    if (!s || skipSpace(text, s->end) != text.size()) return std::nullopt;
    // number views decoded from here on, so decoded is declared outside this block to outlive it.
    decoded = std::move(s->text);
    number = decoded;
    auto e = skipNumber(number, 0);
    if (!e || *e != number.size()) return std::nullopt;
  } else {
    auto e = skipNumber(text, pos);
    if (!e || skipSpace(text, *e) != text.size()) return std::nullopt;
    number = text.substr(pos, *e - pos);
  }
  if (!isCanonicalInt(number)) {
    return base::Unexpected(intError(number, "an integer is written without a fraction or an exponent"));
  }
  return parseInt(number);
}

}  // namespace detail

using namespace detail;

std::optional<std::string> TopLevelString(std::string_view data, std::string_view name) {
  std::optional<std::string> result;
  bool ok = scanNamed(data, name, [&](size_t v) -> std::optional<size_t> {
    // A null clears what an earlier member of the same name gave, so {"id":"a","id":null} yields
    // nothing, while a number or an object in that place fails the whole lookup.
    if (hasLiteral(data, v, "null")) {
      result.reset();
      return skipMemberValue(data, v);
    }
    auto s = scanString(data, v);
    if (!s) return std::nullopt;  // not a string, or a malformed one: the lookup fails
    result = std::move(s->text);
    return s->end;
  });
  if (!ok) return std::nullopt;
  return result;
}

std::optional<std::string_view> TopLevelPlainString(std::string_view data, std::string_view name) {
  std::optional<std::string_view> result;
  bool ok = scanNamed(data, name, [&](size_t v) -> std::optional<size_t> {
    if (v < data.size() && data[v] == '"') {
      auto s = scanPlainString(data, v);
      if (!s) return std::nullopt;
      if (s->plain) {
        result = s->bytes;
      } else {
        // The last member decides: an escaped string, or below a value of another kind, drops an
        // earlier plain match instead of leaving it to be taken as the answer. Unlike in
        // TopLevelString, the walk goes on.
        result.reset();
      }
      return s->end;
    }
    result.reset();
    return skipMemberValue(data, v);
  });
  if (!ok) return std::nullopt;
  return result;
}

std::optional<std::string_view> TopLevelValue(std::string_view data, std::string_view name) {
  std::optional<std::string_view> result;
  bool ok = scanNamed(data, name, [&](size_t v) -> std::optional<size_t> {
    auto end = skipMemberValue(data, v);
    // The value is kept as written, so a null member gives the text null and not an empty result.
    if (end) result = data.substr(v, *end - v);
    return end;
  });
  if (!ok) return std::nullopt;
  return result;
}

bool TopLevelFields(std::string_view data, std::span<TopLevelField> fields) {
  if (data.empty()) return false;
  // Clears results of an earlier call, as Found is also what detects duplicates below. When the
  // walk fails, fields met before the bad spot stay filled, so they count only if true is
  // returned.
  for (auto& f : fields) {
    f.Value = {};
    f.Found = false;
    f.Duplicate = false;
  }
  return scanTopLevel(data, [&](size_t pos) -> std::optional<size_t> {
    auto name_end = skipString(data, pos);
    if (!name_end) return std::nullopt;
    auto v = memberValue(data, *name_end);
    if (!v) return std::nullopt;
    auto end = skipMemberValue(data, *v);
    if (!end) return std::nullopt;
    for (auto& f : fields) {
      auto m = matchName(data, pos, f.Name);
      if (m && m->matches) {
        f.Value = data.substr(*v, *end - *v);
        // Duplicate takes the old Found before Found is set: false for the first occurrence, true
        // from the second on. Value ends up with the last one.
        f.Duplicate = f.Found;
        f.Found = true;
        // A member goes to the first field whose name matches, so a second entry with the same
        // name would stay unfound.
        break;
      }
    }
    return end;
  });
}

bool TopLevelMembers(std::string_view data, TopLevelMemberVisitor visit, void* ctx) {
  return scanTopLevel(data, [&](size_t pos) -> std::optional<size_t> {
    auto name = stringEnd(data, pos);
    if (!name) return std::nullopt;
    auto v = memberValue(data, name->end);
    if (!v) return std::nullopt;
    auto end = skipMemberValue(data, *v);
    if (!end) return std::nullopt;
    const std::string_view n = data.substr(pos + 1, name->end - pos - 2);
    // A name must be free of escapes and purely ASCII to be plain, which is stricter than in
    // scanPlainString.
    const bool plain = !name->escaped && std::all_of(n.begin(), n.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80;
    });
    TopLevelMember m{n, plain, data.substr(*v, *end - *v)};
    // The visitor runs before the rest of the text is checked, so what it gathered counts only
    // when the whole call returns true. A visitor that returns false ends the walk, and the caller
    // sees the same false as for malformed text.
    if (!visit(ctx, m)) return std::nullopt;
    return end;
  });
}

std::optional<bool> PlainNameIs(const TopLevelMember& m, std::string_view want) {
  if (!m.PlainName) return std::nullopt;
  if (m.Name.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto c = static_cast<unsigned char>(m.Name[i]);
    const auto w = static_cast<unsigned char>(want[i]);
    // Follows the same ASCII case rule as matchName; the equal sizes checked above keep both
    // indexes in range.
    if (c != w && !(IsAsciiLetter(c) && (c ^ w) == 0x20)) return false;
  }
  return true;
}

std::optional<std::string> RemoveTopLevelField(std::string_view data, std::string_view name) {
  std::string out;
  out.reserve(data.size());
  out += '{';
  bool first = true;
  bool ok = scanTopLevel(data, [&](size_t pos) -> std::optional<size_t> {
    auto m = matchName(data, pos, name);
    if (!m) return std::nullopt;
    auto v = memberValue(data, m->end);
    if (!v) return std::nullopt;
    auto end = skipMemberValue(data, *v);
    if (!end) return std::nullopt;
    if (!m->matches) {
      // first tracks members kept, not members seen, so no comma is left where one was dropped.
      // Removing a from {"a":1, "b":2, "A":3} gives {"b":2}, and removing the only member gives
      // {}.
      if (!first) out += ',';
      first = false;
      // Name, colon and value are copied as written; white space between members is lost.
      out.append(data.substr(pos, *end - pos));
    }
    return end;
  });
  if (!ok) return std::nullopt;
  out += '}';
  return out;
}

std::optional<std::string> StringValue(std::string_view data) {
  auto s = scanString(data, skipSpace(data, 0));
  // White space may surround the string, but any other byte after it makes the result empty.
  if (!s || skipSpace(data, s->end) != data.size()) return std::nullopt;
  return std::move(s->text);
}

std::optional<std::string_view> PlainStringValue(std::string_view data) {
  auto s = scanPlainString(data, skipSpace(data, 0));
  if (!s || !s->plain || skipSpace(data, s->end) != data.size()) return std::nullopt;
  return s->bytes;
}

base::Result<std::optional<int64_t>> IntValue(std::string_view data) {
  size_t b = 0, e = data.size();
  while (b < e && IsSpace(data[b])) ++b;
  while (e > b && IsSpace(data[e - 1])) --e;
  const std::string_view text = data.substr(b, e - b);
  if (text.empty()) return std::nullopt;
  if (text.front() == '"') {
    // A lone quote is both first and last byte, so the length is checked as well.
    if (text.size() < 2 || text.back() != '"') return std::nullopt;
    const std::string_view inner = text.substr(1, text.size() - 2);
    // Plain integers, quoted or not, are parsed straight from the text; only unusual forms pay for
    // the slower scan.
    if (isCanonicalInt(inner)) return parseInt(inner);
    if (!inner.empty() && (inner.front() == '-' || (inner.front() >= '0' && inner.front() <= '9'))) {
      return intValueSlow(text);
    }
    if (inner.find('\\') != std::string_view::npos) return intValueSlow(text);
    return std::nullopt;
  }
  if (isCanonicalInt(text)) return parseInt(text);
  if (text.front() == '-' || (text.front() >= '0' && text.front() <= '9')) return intValueSlow(text);
  return std::nullopt;
}

}  // namespace internal::jsonscan
