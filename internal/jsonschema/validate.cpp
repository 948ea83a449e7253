// Validation runs in two modes. The fast mode answers yes or no and builds no
// text; it is all that a valid value costs. Only when it says no, the value is
// checked again in the reporting mode, which tracks the location and words the
// first failure.
#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/text/format.h"
#include "internal/jsonschema/bounds.h"
#include "internal/jsonschema/names.h"
#include "internal/jsonschema/node.h"
#include "internal/jsonschema/regex.h"
#include "internal/jsonschema/schema.h"

namespace internal::jsonschema {

using base::json::Value;

std::string ValidationError::message() const {
  if (location_.empty()) return reason_;
  return fmt::format("at {}: {}", base::Quote(location_), reason_);
}

namespace {

using namespace bounds;

// How many failed branches an "anyOf" or "oneOf" report lists.
constexpr size_t kMaxBranchReports = 8;

std::string Num(double d) { return fmt::format("{}", d); }

// The value as compact JSON, cut short for messages.
std::string Show(const Value& v) {
  auto text = base::json::Write(v);
  return text ? base::Cut(*text) : std::string("?");
}

std::string Got(const Value& v) { return std::string(KindName(v.kind())); }

std::string Plural(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The finaliser of splitmix64: a bijection in which every input bit moves
// about half of the output bits.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// An order-independent hash of a value, for "uniqueItems": values that are
// equal (numbers by value, objects whatever their member order) hash alike.
uint64_t Hash(const Value& v, int depth) {
  constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
  if (depth > base::json::kMaxDepth) return 0;
  switch (v.kind()) {
    case Value::Kind::Null: return 1;
    case Value::Kind::Bool: return v.as_bool() ? 2 : 3;
    case Value::Kind::Number: {
      double d = v.as_number();
      if (d == 0) d = 0;  // -0 equals 0
      return std::hash<double>()(d) ^ 4;
    }
    case Value::Kind::String: return std::hash<std::string>()(v.as_string()) ^ 5;
    case Value::Kind::Array: {
      uint64_t h = 6;
      for (const auto& e : v.as_array()) h = h * kMix + Hash(e, depth + 1);
      return h;
    }
    case Value::Kind::Object: {
      // A member's name and value become one hash before the members are
      // summed (which ignores their order). Summing names and values apart
      // gave one hash to all objects that pair the same names with the same
      // values in any way, and each such pair had to be compared.
      uint64_t h = 7;
      for (const auto& [name, e] : v.as_object()) h += Mix(Mix(std::hash<std::string>()(name)) ^ Hash(e, depth + 1));
      return h;
    }
  }
  return 0;
}

constexpr const char* kTooManySteps = "checking this value against the schema takes too many steps";

// The size of a value in the budget's terms.
int64_t SizeOf(const Value& v, int depth) {
  int64_t n = 1;
  if (depth > base::json::kMaxDepth) return n;
  if (v.is_string()) {
    n += static_cast<int64_t>(v.as_string().size()) / kBytesPerValue;
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) n += SizeOf(e, depth + 1);
  } else if (v.is_object()) {
    for (const auto& m : v.as_object()) n += static_cast<int64_t>(m.first.size()) / kBytesPerValue + SizeOf(m.second, depth + 1);
  }
  return n;
}

// One pass over the value: its steps, and whether it has met a bound, after
// which nothing more is checked (the value fails whatever the rest says).
struct Budget {
  explicit Budget(const Value& v) : root(&v) {}
  const Value* root;
  int64_t used = 0;
  int64_t limit = kMinSteps;
  bool sized = false;      // the value was counted, which only a large check pays for
  bool exhausted = false;  // out of steps
  bool stopped = false;    // a bound was met

  bool Spend(int64_t n = 1) {
    used += n;
    if (used <= limit) return true;
    Size();
    exhausted = used > limit;
    return !exhausted;
  }

  // The steps left; the value is counted first when fewer than want are.
  int64_t Left(int64_t want) {
    if (limit - used < want) Size();
    return std::max<int64_t>(limit - used, 0);
  }

 private:
  void Size() {
    if (sized) return;
    sized = true;
    limit = std::max(limit, kStepsPerValue * SizeOf(*root, 0));
  }
};

struct State {
  explicit State(Budget& b) : budget(&b), stack_floor(StackFloor()) {}
  Budget* budget;
  const char* stack_floor;  // stacks grow down, towards it
  int frames = 0;
  const Node* node = nullptr;     // the schema being applied, for the failure's schema location
  int listing = 0;                // > 0 inside a branch being listed: nested branches are not listed again
  std::vector<std::string> path;  // reporting mode only: the pointer tokens of the value being checked
  std::optional<ValidationError> failure;
  // Reporting mode: the first bound met, anywhere (inside "anyOf" branches
  // too). It explains a failure better than what it caused.
  std::optional<ValidationError> limit;
  bool hit_limit = false;  // either mode: a bound was met

  // A state for checking a branch on its own, at the same place.
  State Nested(int deeper_listing) const {
    State inner(*budget);
    inner.stack_floor = stack_floor;
    inner.frames = frames;
    inner.node = node;
    inner.listing = listing + deeper_listing;
    inner.path = path;
    return inner;
  }

  // Takes over what a nested check of a branch found.
  void Absorb(State& inner) {
    if (inner.limit && !limit) limit = std::move(inner.limit);
    hit_limit = hit_limit || inner.hit_limit;
  }
};

std::string Location(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& seg : path) AppendPointer(out, seg);
  return out;
}

ValidationError Failure(const State& st, std::string reason) {
  ValidationError e(Location(st.path), std::move(reason));
  e.schema_location = st.node == nullptr || st.node->location.empty() ? std::string("root") : st.node->location;
  return e;
}

class Validator {
 public:
  // The fast mode when R is false; the reporting mode when true.
  template <bool R>
  static bool Eval(const Node& n, const Value& v, int vdepth, State& st);

 private:
  template <bool R>
  static bool Fail(State& st, std::string reason) {
    if constexpr (R) {
      if (!st.failure) st.failure.emplace(Failure(st, std::move(reason)));
    }
    return false;
  }
  // Fail, saying what kind of failure it is for callers that word their own.
  template <bool R>
  static bool FailKind(State& st, std::string reason, ValidationError::Kind kind, std::vector<std::string> names,
                       std::string want = {}, std::string found = {}) {
    if constexpr (R) {
      if (!st.failure) {
        st.failure.emplace(Failure(st, std::move(reason)));
        st.failure->kind = kind;
        st.failure->names = std::move(names);
        st.failure->want = std::move(want);
        st.failure->found = std::move(found);
      }
    }
    return false;
  }
  // A bound was met. Recorded in both modes: a fast check inside a report
  // still knows the place of the report's value.
  template <bool R>
  static bool Limit(State& st, std::string reason) {
    st.hit_limit = true;
    st.budget->stopped = true;
    if (!st.limit) st.limit.emplace(Failure(st, reason));
    return Fail<R>(st, std::move(reason));
  }

  // Searches text for a pattern within the budget. False when the search met
  // a bound; else found says whether the pattern matched. name is the
  // property name searched, or null for a string value.
  template <bool R>
  static bool Search(const Pattern& p, std::wstring_view text, const std::string* name, State& st, bool& found) {
    if (!st.budget->Spend()) return Limit<R>(st, kTooManySteps);
    const int64_t own = kRegexStates + kRegexStatesPerChar * static_cast<int64_t>(text.size());
    const int64_t states = std::min(own, kRegexStatesPerStep * st.budget->Left(own / kRegexStatesPerStep + 1));
    const RegexSearch search = SearchRegex(*p.re, text, std::max<int64_t>(states, 1));
    if (search.match == RegexMatch::kTooComplex) {
      if (states < own) {
        // It had less room than a search of its own, for want of steps.
        st.budget->exhausted = true;
        return Limit<R>(st, kTooManySteps);
      }
      if (name) {
        return Limit<R>(st, fmt::format("pattern {} is too complex to match against property name {}",
                                        base::Quote(p.text), base::QuoteExcerpt(*name)));
      }
      return Limit<R>(st, fmt::format("pattern {} is too complex to match against this string", base::Quote(p.text)));
    }
    if (!st.budget->Spend(search.moves / kRegexMovesPerStep)) return Limit<R>(st, kTooManySteps);
    found = search.match == RegexMatch::kYes;
    return true;
  }

  // Evaluates a child value (a member or element) under its pointer token.
  template <bool R, class Seg>
  static bool Descend(const Node& n, const Value& v, int vdepth, State& st, const Seg& seg) {
    if constexpr (R) {
      if constexpr (std::is_integral_v<Seg>) {
        st.path.push_back(std::to_string(seg));
      } else {
        st.path.emplace_back(seg);
      }
      bool ok = Eval<true>(n, v, vdepth + 1, st);
      st.path.pop_back();
      return ok;
    } else {
      return Eval<false>(n, v, vdepth + 1, st);
    }
  }

  template <bool R>
  static bool Type(const Node& n, const Value& v, State& st);
  template <bool R>
  static bool Number(const Node& n, double d, State& st);
  template <bool R>
  static bool String(const Node& n, const std::string& s, State& st);
  template <bool R>
  static bool Array(const Node& n, const Value::Array& a, int vdepth, State& st);
  template <bool R>
  static bool Object(const Node& n, const Value::Object& o, int vdepth, State& st);
  template <bool R>
  static bool Combine(const Node& n, const Value& v, int vdepth, State& st);
  static std::string Branches(const char* kw, const std::vector<const Node*>& list, const Value& v, int vdepth,
                              State& st);
};

template <bool R>
bool Validator::Eval(const Node& n, const Value& v, int vdepth, State& st) {
  // After a bound the outcome is known (the value fails), and the work that
  // met it may be met again at every other place.
  if (st.budget->stopped) return false;
  struct At {
    State& st;
    const Node* saved;
    At(State& s, const Node* n) : st(s), saved(s.node) { s.node = n; }
    ~At() { st.node = saved; }
  } at(st, &n);
  if (vdepth > base::json::kMaxDepth) {
    return Limit<R>(st, fmt::format("value nested more than {} levels deep", base::json::kMaxDepth));
  }
  if (st.frames >= kMaxFrames) {
    return Limit<R>(st, fmt::format("schemas nested more than {} levels deep while checking this value (a \"$ref\" loop?)",
                                    kMaxFrames));
  }
  if (st.stack_floor != nullptr && StackMark() < st.stack_floor) {
    return Limit<R>(st, "schemas nested too deep for the stack while checking this value (a \"$ref\" loop?)");
  }

  if (!st.budget->Spend()) return Limit<R>(st, kTooManySteps);
  struct Frame {
    State& st;
    explicit Frame(State& s) : st(s) { ++st.frames; }
    ~Frame() { --st.frames; }
  } frame(st);

  if (n.always_false) return Fail<R>(st, "value not allowed");
  if (n.ref) {
    if (!Eval<R>(*n.ref, v, vdepth, st)) return false;
    if (n.ref_only) return true;
  }
  if (n.types && !Type<R>(n, v, st)) return false;
  if (n.enum_) {
    bool found = false;
    for (const auto& e : *n.enum_) {
      if (e == v) {
        found = true;
        break;
      }
    }
    if (!found) {
      if constexpr (R) {
        std::string list;
        for (const auto& e : *n.enum_) {
          if (!list.empty()) list += ",";
          list += Show(e);
        }
        return Fail<R>(st, fmt::format("value {} is not one of [{}]", Show(v), list));
      }
      return false;
    }
  }
  if (n.const_ && !(*n.const_ == v)) {
    if constexpr (R) return Fail<R>(st, fmt::format("value {} is not the constant {}", Show(v), Show(*n.const_)));
    return false;
  }
  switch (v.kind()) {
    case Value::Kind::Number:
      if (n.has_number && !Number<R>(n, v.as_number(), st)) return false;
      break;
    case Value::Kind::String:
      if (n.has_string && !String<R>(n, v.as_string(), st)) return false;
      break;
    case Value::Kind::Array:
      if (n.has_array && !Array<R>(n, v.as_array(), vdepth, st)) return false;
      break;
    case Value::Kind::Object:
      if (n.has_object && !Object<R>(n, v.as_object(), vdepth, st)) return false;
      // Applied to the object itself, so its failures speak for the object.
      for (const auto& d : n.dependent_schemas) {
        bool present = false;
        for (const auto& m : v.as_object()) {
          if (m.first == d.key.name) {
            present = true;
            break;
          }
        }
        if (present && !Eval<R>(*d.node, v, vdepth, st)) return false;
      }
      break;
    default:
      break;
  }
  return !n.has_combine || Combine<R>(n, v, vdepth, st);
}

template <bool R>
bool Validator::Type(const Node& n, const Value& v, State& st) {
  uint8_t bit = 0;
  switch (v.kind()) {
    case Value::Kind::Null: bit = kNull; break;
    case Value::Kind::Bool: bit = kBoolean; break;
    case Value::Kind::Object: bit = kObject; break;
    case Value::Kind::Array: bit = kArray; break;
    case Value::Kind::String: bit = kString; break;
    case Value::Kind::Number:
      bit = kNumber;
      if ((n.types & kInteger) && IsInteger(v.as_number())) bit |= kInteger;
      break;
  }
  if (n.types & bit) return true;
  if constexpr (R) {
    std::string want;
    for (size_t i = 0; i < n.type_names.size(); ++i) {
      if (i) want += i + 1 == n.type_names.size() ? " or " : ", ";
      want += n.type_names[i];
    }
    std::string got = Got(v);
    std::string found = got;
    if (v.is_number()) got += " " + Num(v.as_number());
    return FailKind<R>(st, fmt::format("expected {}, got {}", want, got), ValidationError::Kind::wrongType, {}, want,
                       std::move(found));
  }
  return false;
}

template <bool R>
bool Validator::Number(const Node& n, double d, State& st) {
  if (n.minimum && d < *n.minimum) {
    return Fail<R>(st, R ? fmt::format("value {} is less than minimum {}", Num(d), Num(*n.minimum)) : "");
  }
  if (n.maximum && d > *n.maximum) {
    return Fail<R>(st, R ? fmt::format("value {} is greater than maximum {}", Num(d), Num(*n.maximum)) : "");
  }
  if (n.exclusive_minimum && !(d > *n.exclusive_minimum)) {
    return Fail<R>(st, R ? fmt::format("value {} is not greater than exclusive minimum {}", Num(d),
                                       Num(*n.exclusive_minimum))
                         : "");
  }
  if (n.exclusive_maximum && !(d < *n.exclusive_maximum)) {
    return Fail<R>(st, R ? fmt::format("value {} is not less than exclusive maximum {}", Num(d),
                                       Num(*n.exclusive_maximum))
                         : "");
  }
  if (n.multiple_of) {
    if (!MultipleOf(d, *n.multiple_of)) {
      return Fail<R>(st, R ? fmt::format("value {} is not a multiple of {}", Num(d), Num(*n.multiple_of)) : "");
    }
  }
  return true;
}

template <bool R>
bool Validator::String(const Node& n, const std::string& s, State& st) {
  if (n.min_length || n.max_length) {
    const size_t len = CodePoints(s);
    if (n.min_length && int64_t(len) < *n.min_length) {
      return Fail<R>(st, R ? fmt::format("string length {} is less than minLength {}", len, *n.min_length) : "");
    }
    if (n.max_length && int64_t(len) > *n.max_length) {
      return Fail<R>(st, R ? fmt::format("string length {} is greater than maxLength {}", len, *n.max_length) : "");
    }
  }
  if (n.pattern) {
    bool found = false;
    if (!Search<R>(*n.pattern, Widen(s), nullptr, st, found)) return false;
    if (!found) {
      return Fail<R>(st, R ? fmt::format("string {} does not match pattern {}", base::QuoteExcerpt(s), base::Quote(n.pattern->text))
                           : "");
    }
  }
  return true;
}

template <bool R>
bool Validator::Array(const Node& n, const Value::Array& a, int vdepth, State& st) {
  if (n.min_items && int64_t(a.size()) < *n.min_items) {
    return Fail<R>(st, R ? fmt::format("array length {} is less than minItems {}", a.size(), *n.min_items) : "");
  }
  if (n.max_items && int64_t(a.size()) > *n.max_items) {
    return Fail<R>(st, R ? fmt::format("array length {} is greater than maxItems {}", a.size(), *n.max_items) : "");
  }
  const size_t tuple = std::min(n.prefix.size(), a.size());
  for (size_t i = 0; i < tuple; ++i) {
    if (!Descend<R>(*n.prefix[i], a[i], vdepth, st, i)) return false;
  }
  if (n.rest) {
    if (n.rest->always_false && a.size() > n.prefix.size()) {
      return Fail<R>(st, R ? fmt::format("array has {}, at most {} allowed", Plural(a.size(), "item", "items"),
                                         n.prefix.size())
                           : "");
    }
    for (size_t i = n.prefix.size(); i < a.size(); ++i) {
      if (!Descend<R>(*n.rest, a[i], vdepth, st, i)) return false;
    }
  }
  if (n.contains) {
    // Without an upper bound the count need only reach the lower one.
    const int64_t enough = n.max_contains ? *n.max_contains + 1 : n.min_contains;
    int64_t matches = 0;
    for (size_t i = 0; i < a.size() && matches < enough; ++i) {
      if (Eval<false>(*n.contains, a[i], vdepth + 1, st)) ++matches;
      if (st.budget->stopped) return false;  // the bound met is the report
    }
    if (matches < n.min_contains) {
      if (matches == 0) return Fail<R>(st, "array has no item that matches \"contains\"");
      return Fail<R>(st, R ? fmt::format("array has {} that {} \"contains\", fewer than minContains {}",
                                         Plural(size_t(matches), "item", "items"), matches == 1 ? "matches" : "match",
                                         n.min_contains)
                           : "");
    }
    if (n.max_contains && matches > *n.max_contains) {
      return Fail<R>(st, R ? fmt::format("array has more than maxContains {} items that match \"contains\"",
                                         *n.max_contains)
                           : "");
    }
  }
  if (n.unique && a.size() > 1) {
    std::vector<std::pair<uint64_t, size_t>> hashed;  // (hash, index)
    hashed.reserve(a.size());
    for (size_t i = 0; i < a.size(); ++i) hashed.emplace_back(Hash(a[i], vdepth + 1), i);
    std::sort(hashed.begin(), hashed.end());
    for (size_t i = 0; i < hashed.size();) {
      size_t j = i + 1;
      while (j < hashed.size() && hashed[j].first == hashed[i].first) ++j;
      for (size_t x = i; x < j; ++x) {
        for (size_t y = x + 1; y < j; ++y) {
          if (a[hashed[x].second] == a[hashed[y].second]) {
            size_t lo = std::min(hashed[x].second, hashed[y].second);
            size_t hi = std::max(hashed[x].second, hashed[y].second);
            return Fail<R>(st, R ? fmt::format("array items {} and {} are equal", lo, hi) : "");
          }
        }
      }
      i = j;
    }
  }
  return true;
}

template <bool R>
bool Validator::Object(const Node& n, const Value::Object& o, int vdepth, State& st) {
  if (n.min_props && int64_t(o.size()) < *n.min_props) {
    return Fail<R>(st, R ? fmt::format("object has {}, fewer than minProperties {}",
                                       Plural(o.size(), "property", "properties"), *n.min_props)
                         : "");
  }
  if (n.max_props && int64_t(o.size()) > *n.max_props) {
    return Fail<R>(st, R ? fmt::format("object has {}, more than maxProperties {}",
                                       Plural(o.size(), "property", "properties"), *n.max_props)
                         : "");
  }
  auto named = [&o](const std::string& name) {
    for (const auto& m : o) {
      if (m.first == name) return true;
    }
    return false;
  };
  auto present = [&named](const Req& r, auto&& seen) { return r.index >= 0 ? bool(seen(r.index)) : named(r.name); };

  // Which declared properties the value has: a bit per property, on the
  // stack for the usual small tables.
  uint64_t small = 0;
  std::vector<uint64_t> large;
  if (n.props.size() > 64) large.assign((n.props.size() + 63) / 64, 0);
  uint64_t* const bits = large.empty() ? &small : large.data();
  auto mark = [bits](int i) { bits[i >> 6] |= uint64_t(1) << (i & 63); };
  auto seen = [bits](int i) -> bool { return (bits[i >> 6] >> (i & 63)) & 1; };

  if constexpr (R) {
    // Reported in reading order: what is missing before what is wrong.
    std::vector<std::string> missing;
    for (const auto& r : n.required) {
      if (!named(r.name)) missing.push_back(r.name);
    }
    if (!missing.empty()) {
      std::string reason = fmt::format("missing property {}", base::Quote(missing.front()));
      return FailKind<R>(st, std::move(reason), ValidationError::Kind::missingRequired, std::move(missing));
    }
  }
  for (const auto& [name, value] : o) {
    bool matched = false;
    if (!n.props.empty()) {
      int i = n.FindProp(name);
      if (i >= 0) {
        matched = true;
        mark(i);
        if (!Descend<R>(*n.props[size_t(i)].node, value, vdepth, st, name)) return false;
      }
    }
    const std::wstring wide = n.pattern_props.empty() ? std::wstring() : Widen(name);
    for (const auto& pp : n.pattern_props) {
      bool found = false;
      if (!Search<R>(pp.pattern, wide, &name, st, found)) return false;
      if (found) {
        matched = true;
        if (!Descend<R>(*pp.node, value, vdepth, st, name)) return false;
      }
    }
    if (!matched && n.additional) {
      if (n.additional->always_false) {
        if constexpr (R) {
          // All of the object's members that are not allowed, for callers
          // that name them together.
          std::vector<std::string> names;
          for (const auto& [other, _] : o) {
            if (n.FindProp(other) >= 0) continue;
            if (!n.pattern_props.empty() && other != name) continue;  // patterns: only the one checked
            if (std::find(names.begin(), names.end(), other) == names.end()) names.push_back(other);
          }
          return FailKind<R>(st, fmt::format("additional property {} not allowed", base::QuoteExcerpt(name)),
                             ValidationError::Kind::notAllowed, std::move(names));
        }
        return false;
      }
      if (!Descend<R>(*n.additional, value, vdepth, st, name)) return false;
    }
    if (n.property_names) {
      const Value key(name);
      if (!Eval<false>(*n.property_names, key, vdepth + 1, st)) {
        if constexpr (R) {
          State inner = st.Nested(0);
          Eval<true>(*n.property_names, key, vdepth + 1, inner);
          st.Absorb(inner);
          std::string why = inner.failure ? inner.failure->reason() : std::string("not allowed");
          return Fail<R>(st, fmt::format("property name {}: {}", base::QuoteExcerpt(name), why));
        }
        return false;
      }
    }
  }
  for (const auto& r : n.required) {
    if (!present(r, seen)) return Fail<R>(st, R ? fmt::format("missing property {}", base::Quote(r.name)) : "");
  }
  for (const auto& d : n.dependent_required) {
    if (!present(d.key, seen)) continue;
    for (const auto& need : d.needs) {
      if (!present(need, seen)) {
        return Fail<R>(st, R ? fmt::format("property {} requires property {}", base::Quote(d.key.name), base::Quote(need.name))
                             : "");
      }
    }
  }
  return true;
}

// Lists the first failure of each branch, for a value that matched none.
std::string Validator::Branches(const char* kw, const std::vector<const Node*>& list, const Value& v, int vdepth,
                                State& st) {
  std::string out = fmt::format("value matches no schema of \"{}\"", kw);
  if (st.listing > 0) {
    // Not listed again, but a depth bound met below must still be found.
    if (!st.hit_limit || st.limit) return out;
    for (const Node* branch : list) {
      State inner = st.Nested(1);
      Eval<true>(*branch, v, vdepth, inner);
      st.Absorb(inner);
      if (st.limit) break;
    }
    return out;
  }
  const std::string here = Location(st.path);
  out += " (";
  for (size_t i = 0; i < list.size() && i < kMaxBranchReports; ++i) {
    State inner = st.Nested(1);
    Eval<true>(*list[i], v, vdepth, inner);
    st.Absorb(inner);
    if (i) out += "; ";
    out += fmt::format("{}: ", i);
    if (!inner.failure) {
      out += "failed";
    } else if (inner.failure->location() == here) {
      out += inner.failure->reason();
    } else {
      out += inner.failure->message();
    }
  }
  if (list.size() > kMaxBranchReports) out += fmt::format("; and {} more", list.size() - kMaxBranchReports);
  out += ")";
  return out;
}

template <bool R>
bool Validator::Combine(const Node& n, const Value& v, int vdepth, State& st) {
  for (const Node* s : n.all_of) {
    if (!Eval<R>(*s, v, vdepth, st)) return false;
  }
  if (!n.any_of.empty()) {
    bool any = false;
    for (const Node* s : n.any_of) {
      if (Eval<false>(*s, v, vdepth, st)) {
        any = true;
        break;
      }
    }
    if (!any) {
      if constexpr (R) return Fail<R>(st, Branches("anyOf", n.any_of, v, vdepth, st));
      return false;
    }
  }
  if (!n.one_of.empty()) {
    int first = -1, second = -1;
    for (size_t i = 0; i < n.one_of.size() && second < 0; ++i) {
      if (Eval<false>(*n.one_of[i], v, vdepth, st)) (first < 0 ? first : second) = int(i);
    }
    if (first < 0) {
      if constexpr (R) return Fail<R>(st, Branches("oneOf", n.one_of, v, vdepth, st));
      return false;
    }
    if (second >= 0) {
      return Fail<R>(st, R ? fmt::format("value matches schemas {} and {} of \"oneOf\"; exactly one must match", first,
                                         second)
                           : "");
    }
  }
  if (n.not_ && Eval<false>(*n.not_, v, vdepth, st)) {
    return Fail<R>(st, "value must not match the \"not\" schema");
  }
  if (n.if_) {
    const Node* branch = Eval<false>(*n.if_, v, vdepth, st) ? n.then_ : n.else_;
    if (branch && !Eval<R>(*branch, v, vdepth, st)) return false;
  }
  return true;
}

}  // namespace

base::Error Resolved::Validate(const Value& v) const {
  if (!impl_) return {};
  Budget budget(v);
  State st(budget);
  // A bound met anywhere fails the value, even under a "not" or in a "oneOf"
  // branch that did not decide: what lies beyond it was never checked.
  if (Validator::Eval<false>(*impl_->root, v, 0, st) && !st.hit_limit) return {};
  // Out of steps: a report would only spend more of them.
  if (budget.exhausted) return base::MakeError<ValidationError>(std::move(*st.limit));
  // Reporting repeats some checks (a failed "anyOf" is tried again branch by
  // branch), so it gets more room than the check that failed.
  Budget report_budget(v);
  report_budget.limit = 4 * budget.limit;
  State report(report_budget);
  Validator::Eval<true>(*impl_->root, v, 0, report);
  if (report.limit) return base::MakeError<ValidationError>(std::move(*report.limit));
  if (st.limit) return base::MakeError<ValidationError>(std::move(*st.limit));
  if (!report.failure) return base::MakeError<ValidationError>("", "value does not match the schema");
  return base::MakeError<ValidationError>(std::move(*report.failure));
}

}  // namespace internal::jsonschema
