// The check of JSON text against a resolved schema, read in place: the fast
// mode of validate.cpp applied to the text rather than to a generic value,
// for results that are written only to be checked and sent. Each schema
// application, step and bound happens where it happens there (or earlier,
// which only makes this check give up sooner), so a yes here is a yes there.
// Where the text alone does not tell cheaply, it gives up, and the caller
// reads the value and validates it, which also words the report.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/encoding/hash.h"
#include "base/json/json.h"
#include "base/json/plain_run.h"
#include "internal/jsonschema/bounds.h"
#include "internal/jsonschema/node.h"
#include "internal/jsonschema/regex.h"
#include "internal/jsonschema/schema.h"

namespace internal::jsonschema {

namespace {

using namespace bounds;

constexpr size_t kUnknown = std::string_view::npos;

// The generic check measures its own stack, whose frames are larger than
// these; schemas nested this deep are left to it, so that its stack bound
// can never be met where this check went on.
constexpr int kTextFrames = kMaxFrames / 2;

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }


enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object, Invalid };

constexpr Kind KindOf(char c) {
  switch (c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return c == '-' || IsDigit(c) ? Kind::Number : Kind::Invalid;
  }
}

class TextCheck {
 public:
  explicit TextCheck(std::string_view text) : t_(text), floor_(StackFloor()) {}

  bool stopped() const { return stop_; }

  size_t Ws(size_t p) const {
    while (p < t_.size() && IsSpace(t_[p])) ++p;
    return p;
  }

  // Applies n to the value at p, which sits inside vdepth containers. On
  // success end is just past the value; a failure may leave it unknown.
  bool Eval(const Node& n, size_t p, int vdepth, size_t& end);

  // Past the value at p, checked as the reader checks it.
  size_t Skip(size_t p, int depth);

 private:
  // A bound met, a text the reader refuses, or an answer this check cannot
  // give: the outcome is no, whatever the rest says.
  bool Stop() {
    stop_ = true;
    return false;
  }

  // The budget, counted as the generic check counts it.
  bool Spend(int64_t n = 1) {
    used_ += n;
    if (used_ <= limit_) return true;
    Size();
    return used_ <= limit_;
  }
  int64_t Left(int64_t want) {
    if (limit_ - used_ < want) Size();
    return std::max<int64_t>(limit_ - used_, 0);
  }
  void Size() {
    if (sized_) return;
    sized_ = true;
    int64_t n = 0;
    size_t end = kUnknown;
    if (!SizeOf(Ws(0), 0, n, end)) {
      stop_ = true;
      return;
    }
    limit_ = std::max(limit_, kStepsPerValue * n);
  }
  bool SizeOf(size_t p, int depth, int64_t& n, size_t& end);

  size_t SkipString(size_t p, bool* plain) const;
  size_t SkipNumber(size_t p) const;
  bool Literal(size_t p, std::string_view word, size_t& end) const {
    if (t_.size() - p < word.size() || std::memcmp(t_.data() + p, word.data(), word.size()) != 0) return false;
    end = p + word.size();
    return true;
  }
  // The string at p, decoded as the reader decodes it: a view of the text
  // when nothing needs decoding, else scratch.
  bool String(size_t p, std::string& scratch, std::string_view& out, size_t& end) const;
  // The number at p as the reader reads it; false also for a number out of
  // range, which this check leaves to the reader.
  bool Number(size_t p, size_t& end, double& d) const;

  bool Search(const Pattern& pat, std::wstring_view text, bool& found);
  bool Type(const Node& n, Kind k, size_t p, size_t& end);
  int Same(const base::json::Value& e, Kind k, size_t p, size_t& end);
  bool Enum(const Node& n, Kind k, size_t p, size_t& end);
  bool Numeric(const Node& n, double d) const;
  bool Str(const Node& n, size_t p, size_t& end);
  bool Array(const Node& n, size_t p, int vdepth, size_t& end);
  bool Object(const Node& n, size_t p, int vdepth, size_t& end);
  bool Combine(const Node& n, size_t p, int vdepth, size_t& end);

  std::string_view t_;
  const char* floor_;
  int64_t used_ = 0;
  int64_t limit_ = kMinSteps;
  bool sized_ = false;
  bool stop_ = false;
  int frames_ = 0;
};

size_t TextCheck::SkipString(size_t p, bool* plain) const {
  const size_t n = t_.size();
  size_t i = p + 1;
  bool pl = true;
  for (;;) {
    // A byte from 0x80 needs a look only while the caller may still learn
    // that the string is plain: the reader takes it either way.
    i = plain != nullptr && pl ? base::json::InlinePlainRunEnd(t_.data(), i, n)
                               : base::json::CheckedRunEnd<false>(t_.data(), i, n);
    if (i >= n) return kUnknown;
    const auto c = static_cast<unsigned char>(t_[i]);
    if (c == '"') {
      if (plain) *plain = pl;
      return i + 1;
    }
    if (c < 0x20) return kUnknown;
    pl = false;
    if (c >= 0x80) {
      ++i;  // the reader takes any byte here, invalid UTF-8 as U+FFFD
      continue;
    }
    if (i + 1 >= n) return kUnknown;
    switch (t_[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': i += 2; break;
      case 'u':
        if (n - i < 6) return kUnknown;
        for (size_t k = 2; k < 6; ++k) {
          if (base::HexValue(t_[i + k]) < 0) return kUnknown;
        }
        i += 6;
        break;
      default: return kUnknown;
    }
  }
}

size_t TextCheck::SkipNumber(size_t p) const {
  const size_t n = t_.size();
  size_t i = p;
  if (i < n && t_[i] == '-') ++i;
  if (i >= n) return kUnknown;
  size_t digits = 0;
  if (t_[i] == '0') {
    ++i;
  } else if (IsDigit(t_[i])) {
    while (i < n && IsDigit(t_[i])) ++i, ++digits;
  } else {
    return kUnknown;
  }
  if (i < n && t_[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(t_[i])) return kUnknown;
    while (i < n && IsDigit(t_[i])) ++i;
  }
  bool exponent = false;
  if (i < n && (t_[i] == 'e' || t_[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < n && (t_[i] == '+' || t_[i] == '-')) ++i;
    if (i >= n || !IsDigit(t_[i])) return kUnknown;
    while (i < n && IsDigit(t_[i])) ++i;
  }
  // The reader refuses a number too large for a double; only an exponent or
  // a long run of digits can make one.
  if (exponent || digits > 300) {
    double d = 0;
    auto res = std::from_chars(t_.data() + p, t_.data() + i, d);
    if (res.ec != std::errc() || res.ptr != t_.data() + i) return kUnknown;
  }
  return i;
}

bool TextCheck::Number(size_t p, size_t& end, double& d) const {
  if (end == kUnknown) end = SkipNumber(p);
  if (end == kUnknown) return false;
  auto res = std::from_chars(t_.data() + p, t_.data() + end, d);
  return res.ec == std::errc() && res.ptr == t_.data() + end;
}

bool TextCheck::String(size_t p, std::string& scratch, std::string_view& out, size_t& end) const {
  bool plain = false;
  end = SkipString(p, &plain);
  if (end == kUnknown) return false;
  if (plain) {
    out = t_.substr(p + 1, end - p - 2);
    return true;
  }
  // Escapes and non-ASCII bytes are rare in what this checks: the reader's
  // own decoding keeps them exactly as a read value holds them.
  base::json::Reader r(t_.substr(p, end - p));
  if (r.read_string(scratch)) return false;
  out = scratch;
  return true;
}

size_t TextCheck::Skip(size_t p, int depth) {
  static_assert(base::json::kMaxDepth <= 128, "the container stack below holds 128 levels");
  uint64_t objects[2] = {0, 0};  // bit per open level: an object (else an array)
  int level = 0;
  const size_t n = t_.size();
  bool member = false;  // a member name comes before the next value
  for (;;) {
    if (member) {
      p = Ws(p);
      if (p >= n || t_[p] != '"') return kUnknown;
      p = SkipString(p, nullptr);
      if (p == kUnknown) return kUnknown;
      p = Ws(p);
      if (p >= n || t_[p] != ':') return kUnknown;
      ++p;
    }
    p = Ws(p);
    if (p >= n) return kUnknown;
    const char c = t_[p];
    if (c == '{' || c == '[') {
      if (depth + level >= base::json::kMaxDepth) return kUnknown;
      const bool obj = c == '{';
      const uint64_t bit = uint64_t(1) << (level % 64);
      if (obj) {
        objects[level / 64] |= bit;
      } else {
        objects[level / 64] &= ~bit;
      }
      ++level;
      p = Ws(p + 1);
      if (p < n && t_[p] == (obj ? '}' : ']')) {
        ++p;
        --level;
      } else {
        member = obj;
        continue;
      }
    } else if (c == '"') {
      p = SkipString(p, nullptr);
      if (p == kUnknown) return kUnknown;
    } else if (c == 't' || c == 'f' || c == 'n') {
      size_t e = 0;
      if (!Literal(p, c == 't' ? "true" : c == 'f' ? "false" : "null", e)) return kUnknown;
      p = e;
    } else {
      p = SkipNumber(p);
      if (p == kUnknown) return kUnknown;
    }
    // After a value: close what ends here, then find the next value.
    for (;;) {
      if (level == 0) return p;
      p = Ws(p);
      if (p >= n) return kUnknown;
      const bool obj = (objects[(level - 1) / 64] >> ((level - 1) % 64)) & 1;
      if (t_[p] == ',') {
        ++p;
        member = obj;
        break;
      }
      if (t_[p] != (obj ? '}' : ']')) return kUnknown;
      ++p;
      --level;
    }
  }
}

// The value's size as the generic check counts it, for a large value's
// budget. A read value holds a repeated member once, so such an object is
// left to it.
bool TextCheck::SizeOf(size_t p, int depth, int64_t& n, size_t& end) {
  n += 1;
  if (p >= t_.size()) return false;
  const Kind k = KindOf(t_[p]);
  if (k == Kind::String) {
    std::string scratch;
    std::string_view s;
    if (!String(p, scratch, s, end)) return false;
    n += static_cast<int64_t>(s.size()) / kBytesPerValue;
    return true;
  }
  if (k != Kind::Array && k != Kind::Object) {
    end = Skip(p, depth);
    return end != kUnknown;
  }
  if (depth >= base::json::kMaxDepth) return false;
  const char close = k == Kind::Array ? ']' : '}';
  std::vector<std::string> names;
  size_t i = Ws(p + 1);
  if (i < t_.size() && t_[i] == close) {
    end = i + 1;
    return true;
  }
  for (;;) {
    if (k == Kind::Object) {
      if (i >= t_.size() || t_[i] != '"') return false;
      std::string scratch;
      std::string_view name;
      size_t name_end = kUnknown;
      if (!String(i, scratch, name, name_end)) return false;
      n += static_cast<int64_t>(name.size()) / kBytesPerValue;
      names.emplace_back(name);
      i = Ws(name_end);
      if (i >= t_.size() || t_[i] != ':') return false;
      i = Ws(i + 1);
    }
    size_t value_end = kUnknown;
    if (!SizeOf(i, depth + 1, n, value_end)) return false;
    i = Ws(value_end);
    if (i >= t_.size()) return false;
    if (t_[i] == ',') {
      i = Ws(i + 1);
      continue;
    }
    if (t_[i] != close) return false;
    end = i + 1;
    break;
  }
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

bool TextCheck::Search(const Pattern& pat, std::wstring_view text, bool& found) {
  if (!Spend()) return Stop();
  const int64_t own = kRegexStates + kRegexStatesPerChar * static_cast<int64_t>(text.size());
  const int64_t states = std::min(own, kRegexStatesPerStep * Left(own / kRegexStatesPerStep + 1));
  const RegexSearch search = SearchRegex(*pat.re, text, std::max<int64_t>(states, 1));
  if (search.match == RegexMatch::kTooComplex) return Stop();
  if (!Spend(search.moves / kRegexMovesPerStep)) return Stop();
  found = search.match == RegexMatch::kYes;
  return true;
}

bool TextCheck::Eval(const Node& n, size_t p, int vdepth, size_t& end) {
  if (stop_) return false;
  if (vdepth > base::json::kMaxDepth || frames_ >= kTextFrames) return Stop();
  if (floor_ != nullptr && StackMark() < floor_) return Stop();
  if (!Spend()) return Stop();
  struct Frame {
    int& frames;
    explicit Frame(int& f) : frames(f) { ++frames; }
    ~Frame() { --frames; }
  } frame(frames_);

  if (n.always_false) return false;
  if (n.ref) {
    if (!Eval(*n.ref, p, vdepth, end)) return false;
    if (n.ref_only) return true;
  }
  if (p >= t_.size()) return Stop();
  const Kind k = KindOf(t_[p]);
  if (k == Kind::Invalid) return Stop();
  if (n.types && !Type(n, k, p, end)) return false;
  if ((n.enum_ || n.const_) && !Enum(n, k, p, end)) return false;
  switch (k) {
    case Kind::Number:
      if (n.has_number) {
        double d = 0;
        if (!Number(p, end, d)) return Stop();
        if (!Numeric(n, d)) return false;
      }
      break;
    case Kind::String:
      if (n.has_string && !Str(n, p, end)) return false;
      break;
    case Kind::Array:
      if (n.has_array && !Array(n, p, vdepth, end)) return false;
      break;
    case Kind::Object:
      if (n.has_object && !Object(n, p, vdepth, end)) return false;
      break;
    default: break;
  }
  if (stop_) return false;
  if (end == kUnknown) {
    end = Skip(p, vdepth);
    if (end == kUnknown) return Stop();
  }
  return !n.has_combine || Combine(n, p, vdepth, end);
}

bool TextCheck::Type(const Node& n, Kind k, size_t p, size_t& end) {
  uint8_t bit = 0;
  switch (k) {
    case Kind::Null: bit = kNull; break;
    case Kind::Bool: bit = kBoolean; break;
    case Kind::Object: bit = kObject; break;
    case Kind::Array: bit = kArray; break;
    case Kind::String: bit = kString; break;
    case Kind::Number:
      bit = kNumber;
      if ((n.types & kInteger) && !(n.types & kNumber)) {
        double d = 0;
        if (!Number(p, end, d)) return Stop();
        if (IsInteger(d)) bit |= kInteger;
      }
      break;
    default: return Stop();
  }
  return (n.types & bit) != 0;
}

// Whether the value at p equals e as read values compare: 1 yes, 0 no, -1
// when this check leaves it to the reader (an array or object against one of
// its kind) or the text is refused.
int TextCheck::Same(const base::json::Value& e, Kind k, size_t p, size_t& end) {
  using VK = base::json::Value::Kind;
  switch (k) {
    case Kind::Null:
      if (end == kUnknown && !Literal(p, "null", end)) return -1;
      return e.is_null() ? 1 : 0;
    case Kind::Bool: {
      const bool b = t_[p] == 't';
      if (end == kUnknown && !Literal(p, b ? "true" : "false", end)) return -1;
      return e.is_bool() && e.as_bool() == b ? 1 : 0;
    }
    case Kind::Number: {
      double d = 0;
      if (!Number(p, end, d)) return -1;
      return e.is_number() && e.as_number() == d ? 1 : 0;
    }
    case Kind::String: {
      if (!e.is_string()) return 0;
      std::string scratch;
      std::string_view s;
      if (!String(p, scratch, s, end)) return -1;
      return s == e.as_string() ? 1 : 0;
    }
    case Kind::Array: return e.kind() == VK::Array ? -1 : 0;
    case Kind::Object: return e.kind() == VK::Object ? -1 : 0;
    default: return -1;
  }
}

bool TextCheck::Enum(const Node& n, Kind k, size_t p, size_t& end) {
  if (n.enum_) {
    bool found = false;
    for (const auto& e : *n.enum_) {
      const int same = Same(e, k, p, end);
      if (same < 0) return Stop();
      if (same > 0) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (n.const_) {
    const int same = Same(*n.const_, k, p, end);
    if (same < 0) return Stop();
    if (same == 0) return false;
  }
  return true;
}

bool TextCheck::Numeric(const Node& n, double d) const {
  if (n.minimum && d < *n.minimum) return false;
  if (n.maximum && d > *n.maximum) return false;
  if (n.exclusive_minimum && !(d > *n.exclusive_minimum)) return false;
  if (n.exclusive_maximum && !(d < *n.exclusive_maximum)) return false;
  if (n.multiple_of && !MultipleOf(d, *n.multiple_of)) return false;
  return true;
}

bool TextCheck::Str(const Node& n, size_t p, size_t& end) {
  std::string scratch;
  std::string_view s;
  if (!String(p, scratch, s, end)) return Stop();
  if (n.min_length || n.max_length) {
    const size_t len = CodePoints(s);
    if (n.min_length && int64_t(len) < *n.min_length) return false;
    if (n.max_length && int64_t(len) > *n.max_length) return false;
  }
  if (n.pattern) {
    bool found = false;
    if (!Search(*n.pattern, Widen(s), found)) return false;
    if (!found) return false;
  }
  return true;
}

// The items' counts are checked after the items here and before them in the
// generic check: this check then only spends more, never less.
bool TextCheck::Array(const Node& n, size_t p, int vdepth, size_t& end) {
  if (vdepth >= base::json::kMaxDepth) return Stop();
  if (n.contains) return Stop();  // a failed item is not a failed array here
  size_t count = 0;
  size_t i = Ws(p + 1);
  if (i < t_.size() && t_[i] == ']') {
    end = i + 1;
  } else {
    for (;;) {
      const Node* item = count < n.prefix.size() ? n.prefix[count] : n.rest;
      size_t item_end = kUnknown;
      if (item != nullptr) {
        if (!Eval(*item, i, vdepth + 1, item_end)) return false;
      } else {
        item_end = Skip(i, vdepth + 1);
        if (item_end == kUnknown) return Stop();
      }
      ++count;
      i = Ws(item_end);
      if (i >= t_.size()) return Stop();
      if (t_[i] == ',') {
        i = Ws(i + 1);
        continue;
      }
      if (t_[i] != ']') return Stop();
      end = i + 1;
      break;
    }
  }
  if (n.min_items && int64_t(count) < *n.min_items) return false;
  if (n.max_items && int64_t(count) > *n.max_items) return false;
  if (n.unique && count > 1) return Stop();  // equal items compare as read values
  return true;
}

// A read object holds a repeated member once, with its last value: every
// value must pass here, so the last one passes there; presence is the same;
// only the count of members differs, and that is counted by name.
bool TextCheck::Object(const Node& n, size_t p, int vdepth, size_t& end) {
  if (vdepth >= base::json::kMaxDepth) return Stop();
  if (!n.dependent_schemas.empty()) return Stop();  // applied to the whole object once its names are known
  // Which declared properties the text has: a bit per property, on the
  // stack for the usual small tables.
  uint64_t small = 0;
  std::vector<uint64_t> large;
  if (n.props.size() > 64) large.assign((n.props.size() + 63) / 64, 0);
  uint64_t* const bits = large.empty() ? &small : large.data();
  auto mark = [bits](int i) { bits[i >> 6] |= uint64_t(1) << (i & 63); };
  auto seen = [bits](int i) -> bool { return (bits[i >> 6] >> (i & 63)) & 1; };
  // Names that are required without a property schema, found by name.
  std::vector<std::pair<std::string_view, bool>> unindexed;
  auto want = [&unindexed](const Req& r) {
    if (r.index < 0) unindexed.emplace_back(r.name, false);
  };
  for (const auto& r : n.required) want(r);
  for (const auto& d : n.dependent_required) {
    want(d.key);
    for (const auto& need : d.needs) want(need);
  }
  auto present = [&](const Req& r) {
    if (r.index >= 0) return seen(r.index);
    for (const auto& [name, found] : unindexed) {
      if (found && name == r.name) return true;
    }
    return false;
  };
  const bool count_names = n.min_props.has_value();
  std::vector<std::string> names;
  size_t count = 0;

  size_t i = Ws(p + 1);
  if (i < t_.size() && t_[i] == '}') {
    end = i + 1;
  } else {
    for (;;) {
      if (i >= t_.size() || t_[i] != '"') return Stop();
      const size_t name_at = i;
      std::string scratch;
      std::string_view name;
      size_t name_end = kUnknown;
      if (!String(i, scratch, name, name_end)) return Stop();
      i = Ws(name_end);
      if (i >= t_.size() || t_[i] != ':') return Stop();
      const size_t value_at = Ws(i + 1);
      size_t value_end = kUnknown;

      bool matched = false;
      if (!n.props.empty()) {
        int k = n.FindProp(name);
        if (k >= 0) {
          matched = true;
          mark(k);
          if (!Eval(*n.props[size_t(k)].node, value_at, vdepth + 1, value_end)) return false;
        }
      }
      if (!n.pattern_props.empty()) {
        const std::wstring wide = Widen(name);
        for (const auto& pp : n.pattern_props) {
          bool found = false;
          if (!Search(pp.pattern, wide, found)) return false;
          if (found) {
            matched = true;
            if (!Eval(*pp.node, value_at, vdepth + 1, value_end)) return false;
          }
        }
      }
      if (!matched && n.additional) {
        if (n.additional->always_false) return false;
        if (!Eval(*n.additional, value_at, vdepth + 1, value_end)) return false;
      }
      if (n.property_names) {
        size_t key_end = kUnknown;
        if (!Eval(*n.property_names, name_at, vdepth + 1, key_end)) return false;
      }
      if (value_end == kUnknown) {
        value_end = Skip(value_at, vdepth + 1);
        if (value_end == kUnknown) return Stop();
      }
      for (auto& [want_name, found] : unindexed) {
        if (want_name == name) found = true;
      }
      if (count_names) names.emplace_back(name);
      ++count;

      i = Ws(value_end);
      if (i >= t_.size()) return Stop();
      if (t_[i] == ',') {
        i = Ws(i + 1);
        continue;
      }
      if (t_[i] != '}') return Stop();
      end = i + 1;
      break;
    }
  }
  if (n.max_props && int64_t(count) > *n.max_props) return false;  // a repeated name only counts more
  if (count_names) {
    std::sort(names.begin(), names.end());
    count = size_t(std::unique(names.begin(), names.end()) - names.begin());
    if (int64_t(count) < *n.min_props) return false;
  }
  for (const auto& r : n.required) {
    if (!present(r)) return false;
  }
  for (const auto& d : n.dependent_required) {
    if (!present(d.key)) continue;
    for (const auto& need : d.needs) {
      if (!present(need)) return false;
    }
  }
  return true;
}

bool TextCheck::Combine(const Node& n, size_t p, int vdepth, size_t& end) {
  for (const Node* s : n.all_of) {
    if (!Eval(*s, p, vdepth, end)) return false;
  }
  if (!n.any_of.empty()) {
    bool any = false;
    for (const Node* s : n.any_of) {
      if (Eval(*s, p, vdepth, end)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (!n.one_of.empty()) {
    int first = -1, second = -1;
    for (size_t i = 0; i < n.one_of.size() && second < 0; ++i) {
      if (Eval(*n.one_of[i], p, vdepth, end)) (first < 0 ? first : second) = int(i);
    }
    if (first < 0 || second >= 0) return false;
  }
  if (n.not_ && Eval(*n.not_, p, vdepth, end)) return false;
  if (n.if_) {
    const Node* branch = Eval(*n.if_, p, vdepth, end) ? n.then_ : n.else_;
    if (branch && !Eval(*branch, p, vdepth, end)) return false;
  }
  return true;
}

}  // namespace

bool Resolved::Accepts(std::string_view text) const {
  TextCheck check(text);
  const size_t p = check.Ws(0);
  if (p >= text.size()) return false;
  size_t end = kUnknown;
  if (impl_) {
    if (!check.Eval(*impl_->root, p, 0, end)) return false;
  } else {
    end = check.Skip(p, 0);
  }
  if (check.stopped() || end == kUnknown) return false;
  return check.Ws(end) == text.size();
}

}  // namespace internal::jsonschema
