// Resolution compiles a Schema tree into Nodes that hold everything a
// validation needs, already looked up: type masks, sorted property tables with
// required members as indices, compiled regular expressions, and reference
// targets as plain pointers. Validate then only reads.
//
// Validation runs in two modes. The fast mode answers yes or no and builds no
// text; it is all that a valid value costs. Only when it says no, the value is
// checked again in the reporting mode, which tracks the location and words the
// first failure.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include <boost/regex.hpp>
#include <fmt/format.h>

#include "base/text/format.h"
#include "base/text/utf8.h"
#include "internal/jsonschema/internal.h"
#include "internal/jsonschema/schema.h"

namespace internal::jsonschema {

using base::Error;
using base::json::Value;

std::string ValidationError::message() const {
  if (location_.empty()) return reason_;
  return fmt::format("at {}: {}", base::Quote(location_), reason_);
}

namespace {

// How many schemas one validation may enter on top of each other. A recursive
// schema spends a few levels per level of the value, and values are at most
// kMaxDepth deep; a chain of references that never moves into the value (such
// as {"$ref": "#"}) runs into this bound instead of the stack's.
constexpr int kMaxFrames = 8 * base::json::kMaxDepth;

// How many failed branches an "anyOf" or "oneOf" report lists.
constexpr size_t kMaxBranchReports = 8;

// ---------------------------------------------------------------- regular expressions

// Patterns are ECMA-262 expressions matched against code points: the text is
// widened to UTF-32 (wchar_t on this platform). The matcher gives up on
// expressions whose backtracking runs away instead of hanging.
std::wstring Widen(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);  // an invalid byte reads as U+FFFD
    out.push_back(static_cast<wchar_t>(d.rune));
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

struct Regex {
  std::string text;
  boost::wregex re;
};

enum class Match { kYes, kNo, kTooComplex };

// Searches text already widened, so one text can meet several patterns.
Match Search(const Regex& r, const std::wstring& wide) {
  try {
    return boost::regex_search(wide, r.re) ? Match::kYes : Match::kNo;
  } catch (const std::exception&) {
    return Match::kTooComplex;
  }
}

base::Result<std::unique_ptr<Regex>> Compile(const std::string& text) {
  auto r = std::make_unique<Regex>();
  r->text = text;
  try {
    // ECMA-262 without flags: "^" and "$" mark the ends of the text, and "."
    // matches no line terminator.
    r->re.assign(Widen(text), boost::regex::ECMAScript | boost::regex::no_mod_m | boost::regex::no_mod_s);
  } catch (const std::exception& e) {
    return base::Unexpected(base::New(e.what()));
  }
  return r;
}

// ---------------------------------------------------------------- compiled nodes

enum TypeBit : uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

struct Node;

struct Prop {
  std::string name;
  const Node* node;

  // Most mismatches in a short table differ in length or first byte.
  bool Is(std::string_view n) const {
    return name.size() == n.size() && (n.empty() || (name[0] == n[0] && std::memcmp(name.data(), n.data(), n.size()) == 0));
  }
};

struct Req {
  std::string name;
  int index;  // into Node::props, or -1 when no property schema names it
};

struct PatternProp {
  std::unique_ptr<Regex> re;
  const Node* node;
};

struct DepReq {
  Req key;  // the property whose presence brings in the needs
  std::vector<Req> needs;
};

struct Node {
  bool always_false = false;
  const Node* ref = nullptr;
  bool ref_only = false;  // draft-07: the reference replaces every other keyword

  uint8_t types = 0;  // 0: any kind
  std::vector<std::string> type_names;

  std::optional<std::vector<Value>> enum_;
  std::optional<Value> const_;

  bool has_number = false;
  std::optional<double> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;

  bool has_string = false;
  std::optional<int64_t> min_length, max_length;
  std::unique_ptr<Regex> pattern;

  bool has_array = false;
  std::vector<const Node*> prefix;  // tuple positions
  const Node* rest = nullptr;       // the elements after the tuple (all of them without one)
  std::optional<int64_t> min_items, max_items;
  bool unique = false;

  bool has_object = false;
  std::vector<Prop> props;  // sorted by name
  std::vector<Req> required;
  std::vector<PatternProp> pattern_props;
  const Node* additional = nullptr;
  const Node* property_names = nullptr;
  std::optional<int64_t> min_props, max_props;
  std::vector<DepReq> dependent_required;

  bool has_combine = false;
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_ = nullptr;
  const Node* if_ = nullptr;
  const Node* then_ = nullptr;
  const Node* else_ = nullptr;

  int FindProp(std::string_view name) const {
    if (props.size() <= 8) {
      for (size_t i = 0; i < props.size(); ++i) {
        if (props[i].Is(name)) return int(i);
      }
      return -1;
    }
    auto it = std::lower_bound(props.begin(), props.end(), name,
                               [](const Prop& p, std::string_view n) { return std::string_view(p.name) < n; });
    if (it != props.end() && it->name == name) return int(it - props.begin());
    return -1;
  }
};

}  // namespace

struct Resolved::Impl {
  std::vector<std::unique_ptr<Node>> nodes;
  const Node* root = nullptr;
};

namespace {

// ---------------------------------------------------------------- resolution

bool IsDraft07(std::string_view uri) {
  if (uri.ends_with("#")) uri.remove_suffix(1);
  return uri == "http://json-schema.org/draft-07/schema" || uri == "https://json-schema.org/draft-07/schema";
}

bool ValidAnchor(std::string_view a) {
  if (a.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(a[0])) return false;
  for (char c : a.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

std::string Where(const std::string& path) {
  return path.empty() ? std::string("schema") : "schema at " + base::Quote(path);
}

class Resolver {
 public:
  explicit Resolver(const Schema& root) : root_(root), draft07_(IsDraft07(root.schema)) {}

  base::Result<std::shared_ptr<const Resolved::Impl>> Run() {
    auto impl = std::make_shared<Resolved::Impl>();
    impl_ = impl.get();
    std::string path;
    JOV_ASSIGN_OR_RETURN(const Node* root, Walk(root_, path, 0));
    for (auto& pending : refs_) {
      JOV_ASSIGN_OR_RETURN(pending.node->ref, Target(*pending.ref, pending.path));
    }
    impl->root = root;
    return impl;
  }

 private:
  template <class... Args>
  Error Fail(const std::string& path, fmt::format_string<Args...> f, Args&&... args) {
    return base::Errorf("{}: {}", Where(path), fmt::format(f, std::forward<Args>(args)...));
  }

  base::Result<const Node*> Child(const SchemaPtr& s, std::string& path, std::string_view seg, int depth) {
    const size_t mark = path.size();
    AppendPointer(path, seg);
    base::Result<const Node*> r = s ? Walk(*s, path, depth + 1) : Walk(empty_, path, depth + 1);
    path.resize(mark);
    return r;
  }
  base::Result<const Node*> Child2(const SchemaPtr& s, std::string& path, std::string_view seg1,
                                   std::string_view seg2, int depth) {
    const size_t mark = path.size();
    AppendPointer(path, seg1);
    auto r = Child(s, path, seg2, depth);
    path.resize(mark);
    return r;
  }
  base::Result<std::vector<const Node*>> List(const std::vector<SchemaPtr>& list, std::string& path,
                                               std::string_view kw, int depth) {
    std::vector<const Node*> out;
    out.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      JOV_ASSIGN_OR_RETURN(const Node* child, Child2(list[i], path, kw, std::to_string(i), depth));
      out.push_back(child);
    }
    return out;
  }
  Error Maps(const std::map<std::string, SchemaPtr>& m, std::string& path, std::string_view kw, int depth) {
    for (const auto& [name, child] : m) JOV_RETURN_IF_ERROR(Child2(child, path, kw, name, depth));
    return {};
  }
  Error CheckCount(const std::optional<int64_t>& v, const std::string& path, std::string_view kw) {
    if (v && *v < 0) return Fail(path, "{} must not be negative, got {}", base::Quote(kw), *v);
    return {};
  }

  base::Result<const Node*> Walk(const Schema& s, std::string& path, int depth);
  base::Result<const Node*> Target(const std::string& ref, const std::string& path);
  base::Result<const Schema*> Pointer(std::string_view pointer, const std::string& ref, const std::string& path);

  const Schema& root_;
  const bool draft07_;
  const Schema empty_;  // stands in for a null child pointer: it accepts everything
  Resolved::Impl* impl_ = nullptr;
  std::unordered_map<const Schema*, std::pair<std::string, const Node*>> seen_;
  std::unordered_map<std::string, std::pair<const Schema*, std::string>> anchors_;
  struct PendingRef {
    Node* node;
    const std::string* ref;
    std::string path;
  };
  std::vector<PendingRef> refs_;
};

base::Result<const Node*> Resolver::Walk(const Schema& s, std::string& path, int depth) {
  if (depth > base::json::kMaxDepth) return base::Unexpected(Fail(path, "schemas nested more than {} levels deep", base::json::kMaxDepth));
  if (&s != &empty_) {
    auto [it, fresh] = seen_.try_emplace(&s, path, nullptr);
    if (!fresh) {
      const std::string& other = it->second.first;
      return base::Unexpected(Fail(path, "the same schema object also appears at {}",
                                   other.empty() ? std::string("the root") : base::Quote(other)));
    }
  }
  auto owned = std::make_unique<Node>();
  Node& n = *owned;
  impl_->nodes.push_back(std::move(owned));
  if (&s != &empty_) seen_[&s].second = &n;

  // Anchors.
  auto add_anchor = [&](const std::string& name, std::string_view kw) -> Error {
    if (!ValidAnchor(name)) return Fail(path, "{} {} is not a valid anchor name", base::Quote(kw), base::Quote(name));
    auto [it, fresh] = anchors_.try_emplace(name, &s, path);
    if (!fresh) return Fail(path, "anchor {} is also defined at {}", base::Quote(name), base::Quote(it->second.second));
    return {};
  };
  if (!s.anchor.empty()) JOV_CHECK_ERR(add_anchor(s.anchor, "$anchor"));
  if (draft07_ && s.id.starts_with("#")) JOV_CHECK_ERR(add_anchor(s.id.substr(1), "$id"));

  if (!s.ref.empty()) {
    n.ref_only = draft07_;
    refs_.push_back({&n, &s.ref, path});
  }
  n.always_false = s.IsFalse();

  // Types.
  for (const auto& t : s.types) {
    uint8_t bit = t == "null"      ? kNull
                  : t == "boolean" ? kBoolean
                  : t == "object"  ? kObject
                  : t == "array"   ? kArray
                  : t == "number"  ? kNumber
                  : t == "string"  ? kString
                  : t == "integer" ? kInteger
                                   : 0;
    if (!bit) return base::Unexpected(Fail(path, "unknown type {}", base::Quote(t)));
    if (n.types & bit) return base::Unexpected(Fail(path, "type {} is listed twice", base::Quote(t)));
    n.types |= bit;
  }
  n.type_names = s.types;
  n.enum_ = s.enum_;
  n.const_ = s.const_;

  // Numbers.
  n.minimum = s.minimum;
  n.maximum = s.maximum;
  n.exclusive_minimum = s.exclusive_minimum;
  n.exclusive_maximum = s.exclusive_maximum;
  if (s.multiple_of) {
    if (!(*s.multiple_of > 0) || !std::isfinite(*s.multiple_of)) {
      return base::Unexpected(Fail(path, "\"multipleOf\" must be greater than 0, got {}", *s.multiple_of));
    }
    n.multiple_of = s.multiple_of;
  }
  n.has_number = n.minimum || n.maximum || n.exclusive_minimum || n.exclusive_maximum || n.multiple_of;

  // Strings.
  JOV_CHECK_ERR(CheckCount(s.min_length, path, "minLength"));
  JOV_CHECK_ERR(CheckCount(s.max_length, path, "maxLength"));
  n.min_length = s.min_length;
  n.max_length = s.max_length;
  if (s.pattern) {
    auto re = Compile(*s.pattern);
    if (!re) return base::Unexpected(Fail(path, "invalid \"pattern\" {}: {}", base::Quote(*s.pattern), re.error()));
    n.pattern = std::move(*re);
  }
  n.has_string = n.min_length || n.max_length || n.pattern;

  // Arrays. Children of keywords that the dialect does not have are still
  // walked: they are part of the tree, and pointers may name them.
  JOV_CHECK_ERR(CheckCount(s.min_items, path, "minItems"));
  JOV_CHECK_ERR(CheckCount(s.max_items, path, "maxItems"));
  JOV_ASSIGN_OR_RETURN(std::vector<const Node*> prefix_items, List(s.prefix_items, path, "prefixItems", depth));
  std::vector<const Node*> items_list;
  if (s.items_list) {
    if (!draft07_) {
      return base::Unexpected(Fail(path, "\"items\" must be one schema in draft 2020-12; a tuple is \"prefixItems\""));
    }
    JOV_ASSIGN_OR_RETURN(items_list, List(*s.items_list, path, "items", depth));
  }
  const Node* items = nullptr;
  if (s.items) {
    JOV_ASSIGN_OR_RETURN(items, Child(s.items, path, "items", depth));
  }
  const Node* additional_items = nullptr;
  if (s.additional_items) {
    JOV_ASSIGN_OR_RETURN(additional_items, Child(s.additional_items, path, "additionalItems", depth));
  }
  if (draft07_) {
    if (s.items_list) {
      n.prefix = std::move(items_list);
      n.rest = additional_items;
    } else {
      n.rest = items;
    }
  } else {
    n.prefix = std::move(prefix_items);
    n.rest = items;
  }
  n.min_items = s.min_items;
  n.max_items = s.max_items;
  n.unique = s.unique_items;
  n.has_array = !n.prefix.empty() || n.rest || n.min_items || n.max_items || n.unique;

  // Objects. std::map keeps the names in byte order, which FindProp relies on.
  for (const auto& [name, child] : s.properties) {
    JOV_ASSIGN_OR_RETURN(const Node* node, Child2(child, path, "properties", name, depth));
    n.props.push_back({name, node});
  }
  auto req = [&n](const std::string& name) { return Req{name, n.FindProp(name)}; };
  for (const auto& name : s.required) n.required.push_back(req(name));
  for (const auto& [re_text, child] : s.pattern_properties) {
    auto re = Compile(re_text);
    if (!re) {
      return base::Unexpected(Fail(path, "invalid \"patternProperties\" name {}: {}", base::Quote(re_text), re.error()));
    }
    JOV_ASSIGN_OR_RETURN(const Node* node, Child2(child, path, "patternProperties", re_text, depth));
    n.pattern_props.push_back({std::move(*re), node});
  }
  if (s.additional_properties) {
    JOV_ASSIGN_OR_RETURN(n.additional, Child(s.additional_properties, path, "additionalProperties", depth));
  }
  if (s.property_names) {
    JOV_ASSIGN_OR_RETURN(n.property_names, Child(s.property_names, path, "propertyNames", depth));
  }
  JOV_CHECK_ERR(CheckCount(s.min_properties, path, "minProperties"));
  JOV_CHECK_ERR(CheckCount(s.max_properties, path, "maxProperties"));
  n.min_props = s.min_properties;
  n.max_props = s.max_properties;
  if (!draft07_) {
    for (const auto& [name, needs] : s.dependent_required) {
      DepReq d{req(name), {}};
      for (const auto& need : needs) d.needs.push_back(req(need));
      n.dependent_required.push_back(std::move(d));
    }
  }
  n.has_object = !n.props.empty() || !n.required.empty() || !n.pattern_props.empty() || n.additional ||
                 n.property_names || n.min_props || n.max_props || !n.dependent_required.empty();

  // Combinations.
  JOV_ASSIGN_OR_RETURN(n.all_of, List(s.all_of, path, "allOf", depth));
  JOV_ASSIGN_OR_RETURN(n.any_of, List(s.any_of, path, "anyOf", depth));
  JOV_ASSIGN_OR_RETURN(n.one_of, List(s.one_of, path, "oneOf", depth));
  if (s.not_) {
    JOV_ASSIGN_OR_RETURN(n.not_, Child(s.not_, path, "not", depth));
  }
  if (s.if_) {
    JOV_ASSIGN_OR_RETURN(n.if_, Child(s.if_, path, "if", depth));
  }
  if (s.then_) {
    JOV_ASSIGN_OR_RETURN(n.then_, Child(s.then_, path, "then", depth));
  }
  if (s.else_) {
    JOV_ASSIGN_OR_RETURN(n.else_, Child(s.else_, path, "else", depth));
  }
  n.has_combine = !n.all_of.empty() || !n.any_of.empty() || !n.one_of.empty() || n.not_ || n.if_;

  JOV_CHECK_ERR(Maps(s.defs, path, "$defs", depth));
  JOV_CHECK_ERR(Maps(s.definitions, path, "definitions", depth));
  return &n;
}

// Decodes the %XX escapes of a URI fragment.
bool PercentDecode(std::string_view in, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

base::Result<const Node*> Resolver::Target(const std::string& ref, const std::string& path) {
  if (!ref.starts_with("#")) {
    return base::Unexpected(
        Fail(path, "\"$ref\" {} names another document; only references inside this schema are supported", base::Quote(ref)));
  }
  std::string fragment;
  if (!PercentDecode(std::string_view(ref).substr(1), fragment)) {
    return base::Unexpected(Fail(path, "\"$ref\" {} is not a valid URI fragment", base::Quote(ref)));
  }
  const Schema* target = nullptr;
  if (fragment.empty()) {
    target = &root_;
  } else if (fragment[0] == '/') {
    JOV_ASSIGN_OR_RETURN(target, Pointer(fragment, ref, path));
  } else {
    auto it = anchors_.find(fragment);
    if (it == anchors_.end()) {
      return base::Unexpected(Fail(path, "\"$ref\" {}: no anchor {} in this schema", base::Quote(ref), base::Quote(fragment)));
    }
    target = it->second.first;
  }
  auto it = seen_.find(target);
  if (it == seen_.end()) {
    // Every schema reachable by a pointer was walked; this cannot happen.
    return base::Unexpected(Fail(path, "\"$ref\" {} names no schema of this document", base::Quote(ref)));
  }
  return it->second.second;
}

base::Result<const Schema*> Resolver::Pointer(std::string_view pointer, const std::string& ref,
                                              const std::string& path) {
  auto none = [&]() { return base::Unexpected(Fail(path, "\"$ref\" {}: no schema at {}", base::Quote(ref), base::Quote(pointer))); };
  // Splits off the next token, unescaping "~1" and "~0".
  std::string_view rest = pointer;
  auto next = [&rest](std::string& tok) -> bool {
    if (rest.empty()) return false;
    rest.remove_prefix(1);  // the "/"
    size_t end = rest.find('/');
    std::string_view raw = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    tok.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        tok += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        tok += raw[i];
      }
    }
    return true;
  };
  auto index = [](const std::string& tok, size_t size) -> std::optional<size_t> {
    if (tok.empty() || tok.size() > 9 || (tok.size() > 1 && tok[0] == '0')) return std::nullopt;
    size_t v = 0;
    for (char c : tok) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + size_t(c - '0');
    }
    if (v >= size) return std::nullopt;
    return v;
  };
  const Schema* cur = &root_;
  std::string tok, key;
  while (next(tok)) {
    const SchemaPtr* child = nullptr;
    auto in_map = [&](const std::map<std::string, SchemaPtr>& m) -> bool {
      if (!next(key)) return false;
      auto it = m.find(key);
      if (it == m.end()) return false;
      child = &it->second;
      return true;
    };
    auto in_list = [&](const std::vector<SchemaPtr>& list) -> bool {
      if (!next(key)) return false;
      auto i = index(key, list.size());
      if (!i) return false;
      child = &list[*i];
      return true;
    };
    bool ok = false;
    if (tok == "properties") {
      ok = in_map(cur->properties);
    } else if (tok == "patternProperties") {
      ok = in_map(cur->pattern_properties);
    } else if (tok == "$defs") {
      ok = in_map(cur->defs);
    } else if (tok == "definitions") {
      ok = in_map(cur->definitions);
    } else if (tok == "items") {
      if (cur->items_list) {
        ok = in_list(*cur->items_list);
      } else if (cur->items) {
        child = &cur->items;
        ok = true;
      }
    } else if (tok == "prefixItems") {
      ok = in_list(cur->prefix_items);
    } else if (tok == "allOf") {
      ok = in_list(cur->all_of);
    } else if (tok == "anyOf") {
      ok = in_list(cur->any_of);
    } else if (tok == "oneOf") {
      ok = in_list(cur->one_of);
    } else {
      const SchemaPtr* single = tok == "additionalItems"        ? &cur->additional_items
                                : tok == "additionalProperties" ? &cur->additional_properties
                                : tok == "propertyNames"        ? &cur->property_names
                                : tok == "not"                  ? &cur->not_
                                : tok == "if"                   ? &cur->if_
                                : tok == "then"                 ? &cur->then_
                                : tok == "else"                 ? &cur->else_
                                                                : nullptr;
      if (single && *single) {
        child = single;
        ok = true;
      }
    }
    // A null element stands for the empty schema, which has no node of its
    // own to refer to.
    if (!ok || !*child) return none();
    cur = child->get();
  }
  return cur;
}

// ---------------------------------------------------------------- validation

bool IsInteger(double d) { return std::isfinite(d) && std::trunc(d) == d; }

std::string Num(double d) { return fmt::format("{}", d); }

// The value as compact JSON, cut short for messages.
std::string Show(const Value& v) {
  auto text = base::json::Write(v);
  std::string s = text ? *text : std::string("?");
  if (s.size() > 64) {
    size_t cut = 61;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    s += "...";
  }
  return s;
}

// A string for messages: quoted, and cut short (at a character boundary)
// when long.
std::string Excerpt(std::string_view s) {
  if (s.size() <= 64) return base::Quote(s);
  size_t cut = 60;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return base::Quote(s.substr(0, cut)) + "...";
}

std::string Got(const Value& v) { return std::string(KindName(v.kind())); }

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string Plural(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// An order-independent hash of a value, for "uniqueItems": values that are
// equal (numbers by value, objects whatever their member order) hash alike.
size_t Hash(const Value& v, int depth) {
  constexpr size_t kMix = 0x9E3779B97F4A7C15ull;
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
      size_t h = 6;
      for (const auto& e : v.as_array()) h = h * kMix + Hash(e, depth + 1);
      return h;
    }
    case Value::Kind::Object: {
      size_t h = 7;
      for (const auto& [name, e] : v.as_object()) h += std::hash<std::string>()(name) * 31 + Hash(e, depth + 1) * kMix;
      return h;
    }
  }
  return 0;
}

// How many schema applications one validation may spend. Valid schemas can
// still make the work grow exponentially with the value's depth (a recursive
// "oneOf" tries every branch at every level), so the work is bounded: at
// least kMinSteps, and for a large value kStepsPerValue for each of its
// values.
constexpr int64_t kMinSteps = 200'000;
constexpr int64_t kStepsPerValue = 64;

int64_t CountValues(const Value& v, int depth) {
  int64_t n = 1;
  if (depth > base::json::kMaxDepth) return n;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) n += CountValues(e, depth + 1);
  } else if (v.is_object()) {
    for (const auto& m : v.as_object()) n += CountValues(m.second, depth + 1);
  }
  return n;
}

struct Budget {
  explicit Budget(const Value& v) : root(&v) {}
  const Value* root;
  int64_t used = 0;
  int64_t limit = kMinSteps;
  bool sized = false;  // the value was counted, which only a large check pays for

  bool Spend() {
    if (++used <= limit) return true;
    if (!sized) {
      sized = true;
      limit = std::max(limit, kStepsPerValue * CountValues(*root, 0));
    }
    return used <= limit;
  }
};

struct State {
  explicit State(Budget& b) : budget(&b) {}
  Budget* budget;
  int frames = 0;
  int listing = 0;                // > 0 inside a branch being listed: nested branches are not listed again
  std::vector<std::string> path;  // reporting mode only: the pointer tokens of the value being checked
  std::optional<ValidationError> failure;
  // Reporting mode: the first depth bound met, anywhere (inside "anyOf"
  // branches too). It explains a failure better than what it caused.
  std::optional<ValidationError> limit;
  bool hit_limit = false;  // either mode: a depth bound was met

  // A state for checking a branch on its own, at the same place.
  State Nested(int deeper_listing) const {
    State inner(*budget);
    inner.frames = frames;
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

class Validator {
 public:
  // The fast mode when R is false; the reporting mode when true.
  template <bool R>
  static bool Eval(const Node& n, const Value& v, int vdepth, State& st);

 private:
  template <bool R>
  static bool Fail(State& st, std::string reason) {
    if constexpr (R) {
      if (!st.failure) st.failure.emplace(Location(st.path), std::move(reason));
    }
    return false;
  }
  // A bound was met. Recorded in both modes: a fast check inside a report
  // still knows the place of the report's value.
  template <bool R>
  static bool Limit(State& st, std::string reason) {
    st.hit_limit = true;
    if (!st.limit) st.limit.emplace(Location(st.path), reason);
    return Fail<R>(st, std::move(reason));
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
  if (vdepth > base::json::kMaxDepth) {
    return Limit<R>(st, fmt::format("value nested more than {} levels deep", base::json::kMaxDepth));
  }
  if (st.frames >= kMaxFrames) {
    return Limit<R>(st, fmt::format("schemas nested more than {} levels deep while checking this value (a \"$ref\" loop?)",
                                    kMaxFrames));
  }
  if (!st.budget->Spend()) {
    return Limit<R>(st, "checking this value against the schema takes too many steps");
  }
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
    if (v.is_number()) got += " " + Num(v.as_number());
    return Fail<R>(st, fmt::format("expected {}, got {}", want, got));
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
    // Decimal steps such as 0.1 have no exact double, so a quotient within a
    // few units of rounding of a whole number counts as whole.
    double q = d / *n.multiple_of;
    bool ok = std::isfinite(q) && std::fabs(q - std::nearbyint(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
    if (!ok) return Fail<R>(st, R ? fmt::format("value {} is not a multiple of {}", Num(d), Num(*n.multiple_of)) : "");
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
    switch (Search(*n.pattern, Widen(s))) {
      case Match::kYes: break;
      case Match::kNo:
        return Fail<R>(st, R ? fmt::format("string {} does not match pattern {}", Excerpt(s), base::Quote(n.pattern->text))
                             : "");
      case Match::kTooComplex:
        return Fail<R>(st, R ? fmt::format("pattern {} is too complex to match against this string",
                                           base::Quote(n.pattern->text))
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
  if (n.unique && a.size() > 1) {
    std::vector<std::pair<size_t, size_t>> hashed;  // (hash, index)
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
    for (const auto& r : n.required) {
      if (!named(r.name)) return Fail<R>(st, fmt::format("missing property {}", base::Quote(r.name)));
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
      switch (Search(*pp.re, wide)) {
        case Match::kYes:
          matched = true;
          if (!Descend<R>(*pp.node, value, vdepth, st, name)) return false;
          break;
        case Match::kNo: break;
        case Match::kTooComplex:
          return Fail<R>(st, R ? fmt::format("pattern {} is too complex to match against property name {}",
                                             base::Quote(pp.re->text), base::Quote(name))
                               : "");
      }
    }
    if (!matched && n.additional) {
      if (n.additional->always_false) {
        return Fail<R>(st, R ? fmt::format("additional property {} not allowed", base::Quote(name)) : "");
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
          return Fail<R>(st, fmt::format("property name {}: {}", base::Quote(name), why));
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
  if (budget.used > budget.limit) return base::MakeError<ValidationError>(std::move(*st.limit));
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

base::Result<Resolved> Resolve(const Schema& root) {
  JOV_ASSIGN_OR_RETURN(auto impl, Resolver(root).Run());
  return Resolved(std::move(impl));
}

}  // namespace internal::jsonschema
