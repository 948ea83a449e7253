// The generic value: reading, writing, member access and comparison.
#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>
#include <vector>

#include "base/json/lexical.h"
#include "base/json/json.h"
#include "base/text/format.h"

namespace base::json {

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object())
    if (k == name) return &v;
  return nullptr;
}

Value* Value::find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(name));
}

void Value::set(std::string name, Value v) {
  if (!is_object()) v_ = Object{};
  if (Value* old = find(name)) {
    *old = std::move(v);
    return;
  }
  as_object().emplace_back(std::move(name), std::move(v));
}

bool Value::erase(std::string_view name) {
  if (!is_object()) return false;
  auto& obj = as_object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it->first == name) {
      obj.erase(it);
      return true;
    }
  }
  return false;
}

namespace {

using MemberRef = const Value::Member*;

// By name, then by place: members of one name keep the order they stand in.
bool NameThenPlace(MemberRef a, MemberRef b) {
  int c = a->first.compare(b->first);
  return c < 0 || (c == 0 && std::less<MemberRef>()(a, b));
}

// Member order does not count, so each side is looked at sorted by name:
// n log n, where a lookup per member would make a hostile object of many
// members quadratic. Repeated names (which only an object built by hand can
// have) pair up in the order they stand, which keeps the comparison an
// equivalence: an object always equals its copy.
bool SameMembers(const Value::Object& x, const Value::Object& y) {
  if (x.size() != y.size()) return false;
  // The usual case, the same names in the same places, needs no sorting.
  size_t from = 0;
  while (from < x.size() && x[from].first == y[from].first) ++from;
  for (size_t i = 0; i < from; ++i)
    if (!(x[i].second == y[i].second)) return false;
  const size_t n = x.size() - from;
  if (n == 0) return true;
  constexpr size_t kOnStack = 16;
  std::array<MemberRef, 2 * kOnStack> small;
  std::vector<MemberRef> large;
  MemberRef* xs = small.data();
  if (n > kOnStack) {
    large.resize(2 * n);
    xs = large.data();
  }
  MemberRef* ys = xs + n;
  for (size_t i = 0; i < n; ++i) {
    xs[i] = &x[from + i];
    ys[i] = &y[from + i];
  }
  std::sort(xs, xs + n, NameThenPlace);
  std::sort(ys, ys + n, NameThenPlace);
  // All names first: they are cheap to compare, the values may be deep.
  for (size_t i = 0; i < n; ++i)
    if (xs[i]->first != ys[i]->first) return false;
  for (size_t i = 0; i < n; ++i)
    if (!(xs[i]->second == ys[i]->second)) return false;
  return true;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::Number: return a.as_number() == b.as_number();
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::Array: return a.as_array() == b.as_array();
    case Value::Kind::Object: return SameMembers(a.as_object(), b.as_object());
  }
  return false;
}

namespace detail {

Error ReadValue(Reader& r, Value& out) {
  switch (r.peek()) {
    case Reader::Kind::Null:
      out = Value();
      return r.read_null();
    case Reader::Kind::Bool: {
      bool b = false;
      if (Error err = r.read_bool(b)) return err;
      out = Value(b);
      return {};
    }
    case Reader::Kind::Number: {
      auto text = r.read_number_text();
      if (!text) return text.error();
      double d = 0;
      if (!internal::ParseFloat(*text, false, d)) return r.type_error("number " + base::Cut(*text), "float64");
      out = Value(d);
      return {};
    }
    case Reader::Kind::String: {
      std::string s;
      if (Error err = r.read_string(s)) return err;
      out = Value(std::move(s));
      return {};
    }
    case Reader::Kind::Array: {
      Value::Array arr;
      Error err = r.read_array([&](Reader& rr) -> Error {
        arr.emplace_back();
        Error e = ReadValue(rr, arr.back());
        return e ? UnderElement(std::move(e), arr.size() - 1) : e;
      });
      if (err) return err;
      out = Value(std::move(arr));
      return {};
    }
    case Reader::Kind::Object: {
      Value::Object obj;
      // Repeated names keep their first place; large objects get an index so
      // that hostile input with many members stays linear.
      std::unordered_map<std::string, size_t> index;
      constexpr size_t kIndexFrom = 16;
      Error err = r.read_object([&](std::string_view name, Reader& rr) -> Error {
        if (obj.size() == kIndexFrom && index.empty()) {
          for (size_t i = 0; i < obj.size(); ++i) index.emplace(obj[i].first, i);
        }
        Value* slot = nullptr;
        if (!index.empty()) {
          auto it = index.find(std::string(name));
          if (it != index.end()) slot = &obj[it->second].second;
        } else {
          for (auto& [k, v] : obj)
            if (k == name) slot = &v;
        }
        if (slot) {
          Value fresh;
          if (Error e = ReadValue(rr, fresh)) return UnderMember(std::move(e), name);
          *slot = std::move(fresh);
          return {};
        }
        obj.emplace_back(std::string(name), Value());
        if (!index.empty()) index.emplace(obj.back().first, obj.size() - 1);
        Error e = ReadValue(rr, obj.back().second);
        return e ? UnderMember(std::move(e), name) : e;
      });
      if (err) return err;
      out = Value(std::move(obj));
      return {};
    }
    default: return Mismatch(r, "value");
  }
}

namespace {
void WriteValueAt(Writer& w, const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); return;
    case Value::Kind::Bool: w.boolean(v.as_bool()); return;
    case Value::Kind::Number: w.number(v.as_number()); return;
    case Value::Kind::String: w.string(v.as_string()); return;
    default: break;
  }
  if (depth >= kMaxDepth) {
    w.fail(Errorf("exceeded max depth of {}", kMaxDepth));
    w.null();
    return;
  }
  if (v.is_array()) {
    w.begin_array();
    for (const Value& e : v.as_array()) WriteValueAt(w, e, depth + 1);
    w.end_array();
    return;
  }
  w.begin_object();
  for (const auto& [k, e] : v.as_object()) {
    w.key(k);
    WriteValueAt(w, e, depth + 1);
  }
  w.end_object();
}
}  // namespace

void WriteValue(Writer& w, const Value& v) { WriteValueAt(w, v, 0); }

}  // namespace detail

Result<Value> Parse(std::string_view text) {
  Value v;
  if (Error err = Unmarshal(text, v)) return Unexpected(std::move(err));
  return v;
}

Result<std::string> Write(const Value& v) { return Marshal(v); }

}  // namespace base::json
