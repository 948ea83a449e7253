// The pull reader: scanning, unescaping and the errors. The codecs of the
// scalar types stand on it, in scalars.cpp.
//
// Syntax messages follow the wording the rest of the system (and the people
// reading logs) know from the common JSON scanners: "invalid character 'x'
// looking for beginning of value", offsets counting the bytes read up to and
// including the offending one.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "base/json/lexical.h"
#include "base/json/plain_run.h"
#include "base/json/json.h"
#include "base/encoding/base64.h"
#include "base/encoding/hash.h"
#include "base/text/format.h"
#include "base/text/utf8.h"

namespace base::json {

namespace {

// The end of the text in the middle of a value: a syntax error that also
// answers to ErrUnexpectedEnd.
class UnexpectedEndError final : public SyntaxError {
 public:
  explicit UnexpectedEndError(int64_t offset) : SyntaxError("unexpected end of JSON input", offset) {}
  bool is(const Error& target) const override { return target == ErrUnexpectedEnd; }
};

std::string_view KindName(Reader::Kind k) {
  switch (k) {
    case Reader::Kind::Null: return "null";
    case Reader::Kind::Bool: return "bool";
    case Reader::Kind::Number: return "number";
    case Reader::Kind::String: return "string";
    case Reader::Kind::Array: return "array";
    case Reader::Kind::Object: return "object";
    default: return "value";
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// What a value of the given kind is called where something else came, or
// where it is wanted.
std::string_view KindWords(Reader::Kind k) {
  switch (k) {
    case Reader::Kind::Null: return "null";
    case Reader::Kind::Bool: return "true or false";
    case Reader::Kind::Number: return "a number";
    case Reader::Kind::String: return "a string";
    case Reader::Kind::Array: return "an array";
    case Reader::Kind::Object: return "an object";
    default: return "a value";
  }
}

// The words for a value_kind: the kind with its article, and a refused
// number as its own text.
std::string GotWords(std::string_view value_kind) {
  if (value_kind.starts_with("number ")) return std::string(value_kind.substr(7));
  if (value_kind == "null") return "null";
  if (value_kind == "bool") return "a boolean";
  if (value_kind == "array" || value_kind == "object") return "an " + std::string(value_kind);
  return "a " + std::string(value_kind);
}

// The integer labels: "int32" and "uint8" and the like, as their range.
std::string IntegerWords(std::string_view label) {
  const bool unsigned_ = label.starts_with("uint");
  std::string_view digits = label.substr(unsigned_ ? 4 : 3);
  int bits = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (ec != std::errc() || end != digits.data() + digits.size()) return {};
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64) return {};
  if (unsigned_) {
    const uint64_t hi = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    return "an integer from 0 to " + std::to_string(hi);
  }
  const int64_t hi = bits == 64 ? INT64_MAX : (int64_t(1) << (bits - 1)) - 1;
  return "an integer from " + std::to_string(-hi - 1) + " to " + std::to_string(hi);
}

// What a destination of the given label wants, from the label's standard
// shape; empty for a name the reader does not know the form of.
std::string WantWords(std::string_view label) {
  if (label == "bool") return "true or false";
  if (label == "string") return "a string";
  if (label == "float64") return "a number within ±1.8e308";
  if (label == "float32") return "a number within ±3.4e38";
  if (label.starts_with("int") || label.starts_with("uint")) return IntegerWords(label);
  if (label.starts_with("[")) return "an array";
  if (label.starts_with("map[")) return "an object";
  return {};
}

// A member name as one step of a path: bare when it is a plain word, else
// quoted in brackets, so that no name can read as more than one step.
std::string PathStep(std::string_view name) {
  bool plain = !name.empty();
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      plain = false;
      break;
    }
  }
  return plain ? std::string(name) : "[" + base::Quote(name) + "]";
}

std::string PathUnder(std::string step, std::string_view rest) {
  if (!rest.empty() && rest.front() != '[') step += '.';
  step += rest;
  return step;
}

}  // namespace

std::string TypeError::message() const {
  std::string out;
  if (!field_.empty()) out = field_ + ": ";
  if (want_.empty()) return out + "the wrong kind of value (" + got_ + ")";
  return out + "want " + want_ + ", got " + got_;
}

Error TypeError::under_member(std::string_view name) const {
  return MakeError<TypeError>(value_kind_, type_, PathUnder(PathStep(name), field_), offset_, want_, got_);
}

Error TypeError::under_element(size_t index) const {
  return MakeError<TypeError>(value_kind_, type_, PathUnder("[" + std::to_string(index) + "]", field_), offset_,
                              want_, got_);
}

// ---------------------------------------------------------------- errors

Error Reader::invalid_char_(size_t at, std::string_view context) {
  return MakeError<SyntaxError>(
      "invalid character " + internal::QuoteChar(static_cast<unsigned char>(text_[at])) + " " + std::string(context),
      int64_t(at) + 1);
}

Error Reader::unexpected_end_() { return MakeError<UnexpectedEndError>(int64_t(text_.size())); }

Error Reader::syntax_error(std::string msg) { return MakeError<SyntaxError>(std::move(msg), int64_t(pos_)); }

Error Reader::type_error(std::string_view value_kind, std::string_view type) {
  return MakeError<TypeError>(std::string(value_kind), std::string(type), std::string(), int64_t(pos_),
                              WantWords(type), GotWords(value_kind));
}

Error Reader::mismatch(std::string_view type) {
  const Kind k = peek();
  if (k == Kind::End || k == Kind::Invalid) return skip();  // the syntax error
  // Where no number came at all, a number's bounds are beside the point.
  std::string want = WantWords(type);
  if (want.starts_with("an integer ")) want = "an integer";
  if (want.starts_with("a number ")) want = "a number";
  return MakeError<TypeError>(std::string(KindName(k)), std::string(type), std::string(), int64_t(pos_),
                              std::move(want), GotWords(KindName(k)));
}

Error Reader::mismatch(Kind want, std::string_view type) {
  const Kind k = peek();
  if (k == Kind::End || k == Kind::Invalid) return skip();
  return MakeError<TypeError>(std::string(KindName(k)), std::string(type), std::string(), int64_t(pos_),
                              std::string(KindWords(want)), GotWords(KindName(k)));
}

// ---------------------------------------------------------------- scanning

Error Reader::scan_literal_(std::string_view word) {
  // The first byte was classified by peek.
  for (size_t i = 1; i < word.size(); ++i) {
    size_t at = pos_ + i;
    if (at >= text_.size()) return unexpected_end_();
    if (text_[at] != word[i]) {
      return invalid_char_(at, "in literal " + std::string(word) + " (expecting " +
                                   internal::QuoteChar(static_cast<unsigned char>(word[i])) + ")");
    }
  }
  pos_ += word.size();
  return {};
}

Result<std::string_view> Reader::scan_number_() {
  const size_t start = pos_, n = text_.size();
  size_t i = pos_;
  auto digit = [&](size_t at) { return at < n && text_[at] >= '0' && text_[at] <= '9'; };
  if (text_[i] == '-') {
    ++i;
    if (i >= n) return Unexpected(unexpected_end_());
    if (!digit(i)) return Unexpected(invalid_char_(i, "in numeric literal"));
  }
  if (text_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && text_[i] == '.') {
    ++i;
    if (i >= n) return Unexpected(unexpected_end_());
    if (!digit(i)) return Unexpected(invalid_char_(i, "after decimal point in numeric literal"));
    while (digit(i)) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n) return Unexpected(unexpected_end_());
    if (!digit(i)) return Unexpected(invalid_char_(i, "in exponent of numeric literal"));
    while (digit(i)) ++i;
  }
  pos_ = i;
  return text_.substr(start, i - start);
}

// Scans the string at pos_. With out, its unescaped text goes there; with
// view, it is given as a view of the text when it needed no change, else
// unescaped into *out; with neither, it is only checked.
Error Reader::scan_string_(std::string* out, std::string_view* view) {
  const size_t n = text_.size();
  const size_t start = pos_ + 1;
  size_t i = InlinePlainRunEnd(text_.data(), start, n);
  if (i >= n) return unexpected_end_();
  if (text_[i] == '"') {
    if (view)
      *view = text_.substr(start, i - start);
    else if (out)
      out->assign(text_.data() + start, i - start);
    pos_ = i + 1;
    return {};
  }
  auto hex4 = [&](size_t at, char32_t& v) -> Error {
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (at + k >= n) return unexpected_end_();
      int d = base::HexValue(text_[at + k]);
      if (d < 0) return invalid_char_(at + k, "in \\u hexadecimal character escape");
      v = v * 16 + char32_t(d);
    }
    return {};
  };
  // The character of the escape at i (u and four hex digits), and the index
  // after it: a surrogate stands for a character only as a high-low pair of
  // escapes; anything else reads as U+FFFD and what follows is read on its
  // own.
  auto unicode = [&](size_t& i, char32_t& r) -> Error {
    if (Error err = hex4(i + 2, r)) return err;
    i += 6;
    if (r >= 0xD800 && r < 0xE000) {
      char32_t lo = 0;
      if (r < 0xDC00 && i + 1 < n && text_[i] == '\\' && text_[i + 1] == 'u') {
        if (Error err = hex4(i + 2, lo)) return err;
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else {
          r = 0xFFFD;
        }
      } else {
        r = 0xFFFD;
      }
    }
    return {};
  };
  // The letter of an escape as the byte it stands for; 0 for u (four hex
  // digits follow), and -1 for a letter that is no escape.
  auto plain = [](char e) -> int {
    switch (e) {
      case '"': return '"';
      case '\\': return '\\';
      case '/': return '/';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'u': return 0;
      default: return -1;
    }
  };

  if (out) {
    // Decoded in place into *out, a piece of the text at a time: a piece
    // never writes more than three bytes for each it reads (an invalid
    // byte becomes U+FFFD), so its room is known before it is decoded, and
    // a long string (a capture) is neither appended to a piece at a time
    // nor grown more than a few times. The pieces start small and double,
    // so that a short string takes little more room than it needs.
    constexpr size_t kMaxPiece = 65536;
    constexpr size_t kReachBound = size_t(4) << 20;
    size_t piece = 256;
    out->assign(text_.data() + start, i - start);
    const char* t = text_.data();
    Error err;
    bool done = false;
    while (!done && !err) {
      if (i >= n) return unexpected_end_();
      const size_t from = i, piece_end = std::min(n, i + piece);
      const size_t at = out->size();
      if (piece == kMaxPiece / 2) {
        // A string this long is likely most of the text (a capture): it
        // takes room at once for the rest it can reach, up to a bound, since
        // valid text never decodes longer than it is written. Grown piece by
        // piece, a megabyte was copied and faulted in again at each
        // doubling; room it does not reach is never touched.
        out->reserve(at + std::min(n - from, kReachBound) + 3 * kMaxPiece + 36);
      }
      piece = std::min(2 * piece, kMaxPiece);
      out->resize_and_overwrite(at + 3 * (piece_end - from) + 36, [&](char* buf, size_t) {
        char* d = buf + at;
        while (i < piece_end) {
          bool stopped = false;
#if defined(__SSE2__)
          // Sixteen bytes at a time are copied whole and kept up to the
          // first that needs a look: the piece's room has more than sixteen
          // to spare, and a call to copy each short run cost more.
          while (i + 16 <= piece_end) {
            std::memcpy(d, t + i, 16);
            if (const unsigned mask = EscapedMask16(t + i, false); mask != 0) {
              const unsigned k = unsigned(__builtin_ctz(mask));
              d += k;
              i += k;
              stopped = true;
              break;
            }
            d += 16;
            i += 16;
          }
#endif
          if (!stopped) {
            const size_t run = i;
            i = PlainRunEnd(t, i, piece_end);
            std::memcpy(d, t + run, i - run);
            d += i - run;
          }
          if (i >= piece_end) break;
          const auto c = static_cast<unsigned char>(t[i]);
          if (c == '"') {
            pos_ = i + 1;
            done = true;
            break;
          }
          if (c < 0x20) {
            err = invalid_char_(i, "in string literal");
            break;
          }
          if (c >= 0x80) {
            base::DecodedRune r = base::DecodeRune(text_.substr(i));
            if (r.rune == 0xFFFD && r.size == 1) {
              if (refuse_invalid_utf8_) {
                err = MakeError<SyntaxError>("invalid UTF-8 in string literal", int64_t(i) + 1);
                break;
              }
              std::memcpy(d, kReplacement, 3);
              d += 3;
            } else {
              std::memcpy(d, t + i, size_t(r.size));
              d += r.size;
            }
            i += size_t(r.size);
            continue;
          }
          if (i + 1 >= n) {
            err = unexpected_end_();
            break;
          }
          const int e = plain(t[i + 1]);
          if (e < 0) {
            err = invalid_char_(i + 1, "in string escape code");
            break;
          }
          if (e > 0) {
            *d++ = char(e);
            i += 2;
            continue;
          }
          // An escaped ASCII character (u003c for "<") is the common case.
          if (i + 6 <= n && t[i + 2] == '0' && t[i + 3] == '0') {
            const int hi = base::HexValue(t[i + 4]), lo = base::HexValue(t[i + 5]);
            if (hi >= 0 && hi < 8 && lo >= 0) {
              *d++ = char(hi * 16 + lo);
              i += 6;
              continue;
            }
          }
          char32_t r = 0;
          if ((err = unicode(i, r))) break;
          d += base::EncodeRune(d, r);
        }
        return size_t(d - buf);
      });
    }
    if (err) return err;
    // A short string keeps no room its last piece did not need.
    if (out->size() < 4096 && out->capacity() > 2 * out->size() + 64) out->shrink_to_fit();
    if (view) *view = *out;
    return {};
  }

  if (checked_text_) {
    i = CheckedStringEnd(text_.data(), i, n);
    if (i >= n) return unexpected_end_();
    pos_ = i + 1;
    return {};
  }
  // Only checked. Without the UTF-8 check a byte from 0x80 needs no look.
  for (;;) {
    i = refuse_invalid_utf8_ ? CheckedRunEnd<true>(text_.data(), i, n) : CheckedRunEnd<false>(text_.data(), i, n);
    if (i >= n) return unexpected_end_();
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      pos_ = i + 1;
      return {};
    }
    if (c < 0x20) return invalid_char_(i, "in string literal");
    if (c >= 0x80) {
      base::DecodedRune r = base::DecodeRune(text_.substr(i));
      if (refuse_invalid_utf8_ && r.rune == 0xFFFD && r.size == 1) {
        return MakeError<SyntaxError>("invalid UTF-8 in string literal", int64_t(i) + 1);
      }
      i += size_t(r.size);
      continue;
    }
    if (i + 1 >= n) return unexpected_end_();
    const int e = plain(text_[i + 1]);
    if (e < 0) return invalid_char_(i + 1, "in string escape code");
    if (e > 0) {
      i += 2;
      continue;
    }
    if (i + 6 <= n && text_[i + 2] == '0' && text_[i + 3] == '0' && base::HexValue(text_[i + 4]) >= 0 &&
        base::HexValue(text_[i + 5]) >= 0) {
      i += 6;
      continue;
    }
    char32_t r = 0;
    if (Error err = unicode(i, r)) return err;
  }
}

Error Reader::enter_() {
  if (depth_ >= kMaxDepth) {
    return MakeError<SyntaxError>("exceeded max depth of " + std::to_string(kMaxDepth), int64_t(pos_) + 1);
  }
  ++depth_;
  return {};
}

Result<bool> Reader::begin_array_() {
  Kind k = peek();
  if (k != Kind::Array) return Unexpected(mismatch(Kind::Array, "array"));
  JOV_CHECK_ERR(enter_());
  ++pos_;
  skip_ws_();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  return true;
}

Result<bool> Reader::next_element_() {
  skip_ws_();
  if (pos_ >= text_.size()) return Unexpected(unexpected_end_());
  char c = text_[pos_];
  if (c == ',') {
    ++pos_;
    return true;
  }
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  return Unexpected(invalid_char_(pos_, "after array element"));
}

// The member names of each open object. Names that needed no unescaping are
// views of the text; the others are kept in owned, whose strings never move
// (a deque grows and shrinks at its end only). An object with many members
// also gets a hash set, so a large object costs no quadratic scan.
struct Reader::NameFrame {
  size_t start = 0;  // first name of this object in names
  size_t owned = 0;  // size of owned when the object opened
  std::unique_ptr<std::unordered_set<std::string_view>> set;
};
struct Reader::NameTable {
  static constexpr size_t kScanLimit = 16;
  std::vector<std::string_view> names;
  std::deque<std::string> owned;
  std::vector<NameFrame> frames;
};

void Reader::reset(std::string_view text) {
  text_ = text;
  pos_ = 0;
  depth_ = 0;
  if (names_) {
    names_->names.clear();
    names_->owned.clear();
    names_->frames.clear();
  }
}

void Reader::open_names_() {
  if (!names_) names_ = std::make_shared<NameTable>();
  names_->frames.push_back({names_->names.size(), names_->owned.size(), nullptr});
}

void Reader::close_names_() {
  NameTable& t = *names_;
  if (t.frames.empty()) return;
  t.names.resize(t.frames.back().start);
  t.owned.resize(t.frames.back().owned);
  t.frames.pop_back();
}

Error Reader::note_name_(std::string_view name, size_t at) {
  NameTable& t = *names_;
  NameFrame& f = t.frames.back();
  bool repeated = false;
  if (f.set) {
    repeated = f.set->contains(name);
  } else {
    for (size_t i = f.start; i < t.names.size(); ++i) {
      if (t.names[i] == name) {
        repeated = true;
        break;
      }
    }
  }
  if (repeated) {
    return MakeError<SyntaxError>("duplicate object member name " + base::Quote(name), int64_t(at) + 1);
  }
  const char* base = text_.data();
  if (name.data() < base || name.data() + name.size() > base + text_.size()) {
    t.owned.emplace_back(name);
    name = t.owned.back();
  }
  t.names.push_back(name);
  if (f.set) {
    f.set->insert(name);
  } else if (t.names.size() - f.start > NameTable::kScanLimit) {
    f.set = std::make_unique<std::unordered_set<std::string_view>>(t.names.begin() + std::ptrdiff_t(f.start),
                                                                    t.names.end());
  }
  return {};
}

Result<std::string_view> Reader::member_name_(std::string& buf) {
  skip_ws_();
  if (pos_ >= text_.size()) return Unexpected(unexpected_end_());
  if (text_[pos_] != '"') return Unexpected(invalid_char_(pos_, "looking for beginning of object key string"));
  std::string_view name;
  const size_t at = pos_;
  JOV_CHECK_ERR(scan_string_(&buf, &name));
  if (refuse_repeated_) JOV_CHECK_ERR(note_name_(name, at));
  skip_ws_();
  if (pos_ >= text_.size()) return Unexpected(unexpected_end_());
  if (text_[pos_] != ':') return Unexpected(invalid_char_(pos_, "after object key"));
  ++pos_;
  return name;
}

Result<bool> Reader::begin_object_(std::string& buf, std::string_view& name) {
  Kind k = peek();
  if (k != Kind::Object) return Unexpected(mismatch(Kind::Object, "object"));
  JOV_CHECK_ERR(enter_());
  ++pos_;
  skip_ws_();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (refuse_repeated_) open_names_();
  JOV_ASSIGN_OR_RETURN(name, member_name_(buf));
  return true;
}

Result<bool> Reader::next_member_(std::string& buf, std::string_view& name) {
  skip_ws_();
  if (pos_ >= text_.size()) return Unexpected(unexpected_end_());
  char c = text_[pos_];
  if (c == ',') {
    ++pos_;
    JOV_ASSIGN_OR_RETURN(name, member_name_(buf));
    return true;
  }
  if (c == '}') {
    ++pos_;
    --depth_;
    if (refuse_repeated_) close_names_();
    return false;
  }
  return Unexpected(invalid_char_(pos_, "after object key:value pair"));
}

// ---------------------------------------------------------------- public reading

Error Reader::read_null() {
  Kind k = peek();
  if (k != Kind::Null) return mismatch(Kind::Null, "null");
  return scan_literal_("null");
}

Error Reader::read_bool(bool& out) {
  Kind k = peek();
  if (k != Kind::Bool) return mismatch(Kind::Bool, "bool");
  bool v = text_[pos_] == 't';
  if (Error err = scan_literal_(v ? "true" : "false")) return err;
  out = v;
  return {};
}

Result<std::string_view> Reader::read_number_text() {
  Kind k = peek();
  if (k != Kind::Number) return Unexpected(mismatch(Kind::Number, "number"));
  return scan_number_();
}

Error Reader::read_string(std::string& out) {
  Kind k = peek();
  if (k != Kind::String) return mismatch(Kind::String, "string");
  return scan_string_(&out, nullptr);
}

Error Reader::skip() {
  switch (peek()) {
    case Kind::End: return unexpected_end_();
    case Kind::Invalid: return invalid_char_(pos_, "looking for beginning of value");
    case Kind::Null: return scan_literal_("null");
    case Kind::Bool: return scan_literal_(text_[pos_] == 't' ? "true" : "false");
    case Kind::Number: {
      auto n = scan_number_();
      return n ? Error() : n.error();
    }
    case Kind::String: return scan_string_(nullptr, nullptr);
    case Kind::Array: return read_array([](Reader& r) { return r.skip(); });
    case Kind::Object:
      return read_object([](std::string_view, Reader& r) { return r.skip(); });
  }
  return {};
}

Result<bool> Reader::step_into_object(std::string& buf, std::string_view& name) {
  JOV_ASSIGN_OR_RETURN(bool more, begin_object_(buf, name));
  // An empty object gave its level back already; an open one never counts.
  if (more) --depth_;
  return more;
}

Result<bool> Reader::step_next_member(std::string& buf, std::string_view& name) {
  JOV_ASSIGN_OR_RETURN(bool more, next_member_(buf, name));
  if (!more) ++depth_;  // next_member_ gave back a level this object never took
  return more;
}

Result<bool> Reader::step_into_array() {
  JOV_ASSIGN_OR_RETURN(bool more, begin_array_());
  if (more) --depth_;
  return more;
}

Result<bool> Reader::step_next_element() {
  JOV_ASSIGN_OR_RETURN(bool more, next_element_());
  if (!more) ++depth_;
  return more;
}

Error Reader::skip_unbounded() {
  std::vector<bool> open;  // per open container: true for an object
  std::string buf;
  std::string_view name;
  for (;;) {
    const Kind k = peek();
    if (k == Kind::Object || k == Kind::Array) {
      JOV_ASSIGN_OR_RETURN(bool more, k == Kind::Object ? begin_object_(buf, name) : begin_array_());
      if (more) {
        --depth_;
        open.push_back(k == Kind::Object);
        continue;  // the first member's value or the first element
      }
    } else {
      JOV_CHECK_ERR(skip());
    }
    for (;;) {
      if (open.empty()) return {};
      JOV_ASSIGN_OR_RETURN(bool more, open.back() ? next_member_(buf, name) : next_element_());
      if (more) break;
      ++depth_;
      open.pop_back();
    }
  }
}

Result<std::string_view> Reader::read_raw() {
  skip_ws_();
  size_t start = pos_;
  JOV_CHECK_ERR(skip());
  return text_.substr(start, pos_ - start);
}

Error RawView::read_json(Reader& r) {
  auto got = r.read_raw();
  if (!got) return got.error();
  text = *got;
  return {};
}

void RawView::write_json(Writer& w) const {
  if (text.empty()) {
    w.null();
  } else {
    w.raw(text);
  }
}

Error Reader::finish() {
  skip_ws_();
  if (pos_ < text_.size()) return invalid_char_(pos_, "after top-level value");
  return {};
}

}  // namespace base::json
