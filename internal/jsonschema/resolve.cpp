// Resolution compiles a Schema tree into Nodes (node.h): it checks what
// reading could not (references, anchors, type names, counts, patterns) and
// looks up what validation needs, so that Validate only reads.
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "base/encoding/hash.h"
#include "base/text/format.h"
#include "internal/jsonschema/names.h"
#include "internal/jsonschema/node.h"
#include "internal/jsonschema/schema.h"

namespace internal::jsonschema {

using base::Error;

namespace {

// One trailing "#" is ignored. Any other text, the empty one included, gives false, and the schema
// is then handled by the draft 2020-12 rules.
bool IsDraft07(std::string_view uri) {
  if (uri.ends_with("#")) uri.remove_suffix(1);
  return uri == "http://json-schema.org/draft-07/schema" || uri == "https://json-schema.org/draft-07/schema";
}

// The shared false schema and the empty schema inside it: the objects a tree
// may hold at more than one place.
bool Shared(const Schema& s) {
  // Identity is compared, not content: a separately built schema that says the same is not shared,
  // and Walk refuses it at a second place.
  static const Schema* const no = SharedFalseSchema().get();
  return &s == no || &s == no->not_.get();
}

// ASCII only: "a-1.b" passes, "1a" and "" do not. Since a valid name is never empty and never
// starts with "/", Target can tell an anchor from the root and from a pointer by looking at the
// start of the fragment.
bool ValidAnchor(std::string_view a) {
  if (a.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(a[0])) return false;
  for (char c : a.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

// Works in two passes. Walk makes a Node for each place in the tree and records places, anchors
// and references on the way; then Run fills in the reference targets from those records. The
// tables are never cleared, so one Resolver serves one Run.
class Resolver {
 public:
  explicit Resolver(const Schema& root) : root_(root), draft07_(IsDraft07(root.schema)) {}

  // On an error the local impl is dropped and takes the nodes made so far with it, so a caller
  // gets either a complete graph or none.
  base::Result<std::shared_ptr<const Resolved::Impl>> Run() {
    auto impl = std::make_shared<Resolved::Impl>();
    impl_ = impl.get();
    std::string path;
    JOV_ASSIGN_OR_RETURN(const Node* root, Walk(root_, path, 0));
    // References wait until the whole tree is walked, since one may name a schema that comes later
    // or one that encloses it, as "#" does in a recursive schema.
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

  // path is one buffer shared by the whole walk: the segment is added for the child and cut off
  // again afterwards, on failure as well, so the caller finds it unchanged. A null child is walked
  // as empty_ and so gets a node of its own that restricts nothing.
  base::Result<const Node*> Child(const SchemaPtr& s, std::string& path, std::string_view seg, int depth) {
    const size_t mark = path.size();
    AppendPointer(path, seg);
    base::Result<const Node*> r = s ? Walk(*s, path, depth + 1) : Walk(empty_, path, depth + 1);
    path.resize(mark);
    return r;
  }
  // For children that sit under a keyword and a name or index, such as "/properties/a". The two
  // segments count as a single level of depth.
  base::Result<const Node*> Child2(const SchemaPtr& s, std::string& path, std::string_view seg1,
                                   std::string_view seg2, int depth) {
    const size_t mark = path.size();
    AppendPointer(path, seg1);
    auto r = Child(s, path, seg2, depth);
    path.resize(mark);
    return r;
  }
  // The result keeps the order of the list, and each child's place ends in its index: the second
  // schema of a root "allOf" is at "/allOf/1".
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
  // The child nodes are not handed back. They stay owned by impl_ and are reached through
  // references, by way of seen_ and the anchors.
  Error Maps(const std::map<std::string, SchemaPtr>& m, std::string& path, std::string_view kw, int depth) {
    for (const auto& [name, child] : m) JOV_RETURN_IF_ERROR(Child2(child, path, kw, name, depth));
    return {};
  }
  // An absent count and a count of 0 both pass.
  Error CheckCount(const std::optional<int64_t>& v, const std::string& path, std::string_view kw) {
    if (v && *v < 0) return Fail(path, "{} must not be negative, got {}", base::Quote(kw), *v);
    return {};
  }

  base::Result<const Node*> Walk(const Schema& s, std::string& path, int depth);
  base::Result<const Node*> Target(const std::string& ref, const std::string& path);
  // The schema a pointer names; *at becomes its place as Walk writes it.
  base::Result<const Schema*> Pointer(std::string_view pointer, const std::string& ref, const std::string& path,
                                      std::string* at);

  // Must outlive the Resolver: seen_ and anchors_ hold addresses of schemas in this tree, and
  // refs_ holds addresses of their reference strings.
  const Schema& root_;
  const bool draft07_;
  const Schema empty_;  // stands in for a null child pointer: it accepts everything
  // Borrowed from the shared pointer in Run, and set before the first Walk, which adds its nodes
  // here.
  Resolved::Impl* impl_ = nullptr;
  // For each schema object, the place where it was first met and its node there. The node is null
  // from the moment Walk enters the object until its Node has been made.
  std::unordered_map<const Schema*, std::pair<std::string, const Node*>> seen_;
  // The node at each place of a shared object; seen_ has its first.
  std::unordered_map<std::string, const Node*> shared_at_;
  // Anchor name to the schema it marks; the place is kept for the message about a second
  // definition.
  std::unordered_map<std::string, std::pair<const Schema*, std::string>> anchors_;
  // The node pointer stays good while Impl::nodes grows, because the vector moves the owning
  // pointers and not the nodes. The path is a copy, since the walk goes on changing its buffer.
  struct PendingRef {
    Node* node;
    const std::string* ref;
    std::string path;
  };
  std::vector<PendingRef> refs_;
};

// Builds the node for one schema and, by recursion, those below it. The checks stop at the first
// problem, so the order of the steps decides which error is reported when a schema has several.
base::Result<const Node*> Resolver::Walk(const Schema& s, std::string& path, int depth) {
  // The root is at depth 0, so depth kMaxDepth itself is still allowed.
  if (depth > base::json::kMaxDepth) return base::Unexpected(Fail(path, "schemas nested more than {} levels deep", base::json::kMaxDepth));
  bool first = true;
  if (&s != &empty_) {
    // Entered before the children are walked, so an object that contains itself is caught at its
    // second visit instead of recursing. empty_ is left out because it stands at many places.
    auto [it, fresh] = seen_.try_emplace(&s, path, nullptr);
    first = fresh;
    if (!fresh && !Shared(s)) {
      const std::string& other = it->second.first;
      return base::Unexpected(Fail(path, "the same schema object also appears at {}",
                                   other.empty() ? std::string("the root") : base::Quote(other)));
    }
  }
  // Keywords this validator does not implement: ignored, they would let a
  // schema pass values it is meant to refuse, so the schema is refused.
  for (const auto& [name, set] : {std::pair<std::string_view, bool>{"unevaluatedItems", bool(s.unevaluated_items)},
                                  {"unevaluatedProperties", bool(s.unevaluated_properties)},
                                  {"$dynamicRef", !s.dynamic_ref.empty()}}) {
    if (set) return base::Unexpected(Fail(path, "keyword {} is not supported", base::Quote(name)));
  }
  auto owned = std::make_unique<Node>();
  Node& n = *owned;
  // Copied now, because path is a buffer that the walk of the children will change.
  n.location = path;
  // Ownership moves to impl_, but the Node stays where it is on the heap, so n remains valid
  // through the recursion below.
  impl_->nodes.push_back(std::move(owned));
  // A shared object met again keeps its first node here; the node of each further place goes into
  // shared_at_ only.
  if (&s != &empty_ && first) seen_[&s].second = &n;
  if (Shared(s)) shared_at_.emplace(path, &n);

  // Anchors.
  auto add_anchor = [&](const std::string& name, std::string_view kw) -> Error {
    if (!ValidAnchor(name)) return Fail(path, "{} {} is not a valid anchor name", base::Quote(kw), base::Quote(name));
    // try_emplace leaves an existing entry alone, so it still gives the place of the first
    // definition for the message.
    auto [it, fresh] = anchors_.try_emplace(name, &s, path);
    if (!fresh) return Fail(path, "anchor {} is also defined at {}", base::Quote(name), base::Quote(it->second.second));
    return {};
  };
  if (!s.anchor.empty()) JOV_CHECK_ERR(add_anchor(s.anchor, "$anchor"));
  // The same name as this schema's own "$anchor" names the same schema.
  if (!draft07_ && !s.dynamic_anchor.empty() && s.dynamic_anchor != s.anchor) {
    JOV_CHECK_ERR(add_anchor(s.dynamic_anchor, "$dynamicAnchor"));
  }
  // Draft-07 spells an anchor as an "$id" that starts with "#": "#item" defines "item". A bare "#"
  // leaves an empty name, which add_anchor refuses.
  if (draft07_ && s.id.starts_with("#")) JOV_CHECK_ERR(add_anchor(s.id.substr(1), "$id"));

  if (!s.ref.empty()) {
    // The other keywords are still compiled below even when the reference replaces them, so that
    // pointers to the schemas under them resolve.
    n.ref_only = draft07_;
    refs_.push_back({&n, &s.ref.str(), path});
  }
  n.always_false = s.IsFalse();

  // Types.
  for (const auto& t : s.types) {
    // Each name becomes one bit: "null" and "string" together give 1 | 32 = 33. Zero is free to
    // mean an unknown name, as every known type has a bit set.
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
    // Written as a negated comparison so that NaN, which is not greater than anything, is refused
    // along with 0 and negative steps.
    if (!(*s.multiple_of > 0) || !std::isfinite(*s.multiple_of)) {
      return base::Unexpected(Fail(path, "\"multipleOf\" must be greater than 0, got {}", *s.multiple_of));
    }
    n.multiple_of = s.multiple_of;
  }
  // These test whether a bound is present, not its value: a "minimum" of 0 sets the flag too.
  n.has_number = n.minimum || n.maximum || n.exclusive_minimum || n.exclusive_maximum || n.multiple_of;

  // Strings.
  JOV_CHECK_ERR(CheckCount(s.min_length, path, "minLength"));
  JOV_CHECK_ERR(CheckCount(s.max_length, path, "maxLength"));
  n.min_length = s.min_length;
  n.max_length = s.max_length;
  if (s.pattern) {
    auto re = CompileRegex(*s.pattern);
    // A bad pattern fails here, while its place in the schema is known, and not on the first
    // string to be checked.
    if (!re) return base::Unexpected(Fail(path, "invalid \"pattern\" {}: {}", base::Quote(*s.pattern), re.error()));
    n.pattern = Pattern{*s.pattern, std::move(*re)};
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
  // Brings both dialects to one form, a prefix and a rest. In draft-07 an "items" list [A, B] with
  // "additionalItems" C gives prefix {A, B} and rest C, the same node that 2020-12 gets from
  // "prefixItems" [A, B] and "items" C. Without a list, draft-07 takes the single "items" as the
  // rest and does not apply "additionalItems".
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
  if (s.contains) {
    JOV_ASSIGN_OR_RETURN(n.contains, Child(s.contains, path, "contains", depth));
  }
  JOV_CHECK_ERR(CheckCount(s.min_contains, path, "minContains"));
  JOV_CHECK_ERR(CheckCount(s.max_contains, path, "maxContains"));
  // Draft-07 has "contains" but not its bounds: exactly one match at least.
  if (!draft07_) {
    // Without "minContains" the node keeps its default of 1; an explicit 0 replaces it.
    if (s.min_contains) n.min_contains = *s.min_contains;
    n.max_contains = s.max_contains;
  }
  // The bounds of "contains" do not set the flag by themselves: with no "contains" there are no
  // matches to count.
  n.has_array = !n.prefix.empty() || n.rest || n.min_items || n.max_items || n.unique || n.contains;

  // Objects. std::map keeps the names in byte order, which FindProp relies on.
  for (const auto& [name, child] : s.properties) {
    JOV_ASSIGN_OR_RETURN(const Node* node, Child2(child, path, "properties", name, depth));
    n.props.push_back({name, node});
  }
  // Use only once n.props is complete, because the index is a position in that table. With
  // properties "a" and "c", a required "c" gets index 1 and a required "b" gets -1.
  auto req = [&n](const std::string& name) { return Req{name, n.FindProp(name)}; };
  for (const auto& name : s.required) n.required.push_back(req(name));
  for (const auto& [re_text, child] : s.pattern_properties) {
    auto re = CompileRegex(re_text);
    if (!re) {
      return base::Unexpected(Fail(path, "invalid \"patternProperties\" name {}: {}", base::Quote(re_text), re.error()));
    }
    JOV_ASSIGN_OR_RETURN(const Node* node, Child2(child, path, "patternProperties", re_text, depth));
    n.pattern_props.push_back({Pattern{re_text, std::move(*re)}, node});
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
  // Each dialect has its own spelling of dependencies; the other's children
  // are walked all the same, since pointers may name them.
  auto add_required = [&](const std::map<std::string, std::vector<std::string>>& m) {
    for (const auto& [name, needs] : m) {
      DepReq d{req(name), {}};
      for (const auto& need : needs) d.needs.push_back(req(need));
      n.dependent_required.push_back(std::move(d));
    }
  };
  auto add_schemas = [&](const std::map<std::string, SchemaPtr>& m, std::string_view kw, bool applied) -> Error {
    for (const auto& [name, child] : m) {
      JOV_ASSIGN_OR_RETURN(const Node* node, Child2(child, path, kw, name, depth));
      // With applied false the child has still been walked, so it can be the target of a
      // reference, but this node does not check it.
      if (applied) n.dependent_schemas.push_back({req(name), node});
    }
    return {};
  };
  if (draft07_) {
    add_required(s.dependencies_required);
  } else {
    add_required(s.dependent_required);
  }
  JOV_CHECK_ERR(add_schemas(s.dependent_schemas, "dependentSchemas", !draft07_));
  JOV_CHECK_ERR(add_schemas(s.dependencies, "dependencies", draft07_));
  // Computed last in this section, since it reads the tables that the steps above fill.
  n.has_object = !n.props.empty() || !n.required.empty() || !n.pattern_props.empty() || n.additional ||
                 n.property_names || n.min_props || n.max_props || !n.dependent_required.empty() ||
                 !n.dependent_schemas.empty();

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
  // "then" and "else" do not count alone: without an "if" there is nothing to choose between them.
  n.has_combine = !n.all_of.empty() || !n.any_of.empty() || !n.one_of.empty() || n.not_ || n.if_;

  if (s.content_schema) {  // an annotation: resolved with the tree, never applied
    // The node is not linked from n, but an error inside the content schema still makes the whole
    // schema fail.
    JOV_RETURN_IF_ERROR(Child(s.content_schema, path, "contentSchema", depth));
  }
  // Definitions are not attached to n either; they take part in validation only where a reference
  // leads to them.
  JOV_CHECK_ERR(Maps(s.defs, path, "$defs", depth));
  JOV_CHECK_ERR(Maps(s.definitions, path, "definitions", depth));
  return &n;
}

// Decodes the %XX escapes of a URI fragment.
bool PercentDecode(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must be there: "%2" at the end of the text is refused before in[i + 2] would be
    // read past it.
    if (i + 2 >= in.size()) return false;
    int hi = base::HexValue(in[i + 1]), lo = base::HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Finds the node that a reference means; path is the place of the referring schema and serves the
// messages only. It needs the finished walk, because it only looks nodes up and makes none.
base::Result<const Node*> Resolver::Target(const std::string& ref, const std::string& path) {
  if (!ref.starts_with("#")) {
    return base::Unexpected(
        Fail(path, "\"$ref\" {} names another document; only references inside this schema are supported", base::Quote(ref)));
  }
  std::string fragment;
  // Decoding comes before the fragment is classified and split, so an escaped "/" counts as a
  // separator, and "%7E1" becomes "~1", which Pointer then reads as a "/" inside a name.
  if (!PercentDecode(std::string_view(ref).substr(1), fragment)) {
    return base::Unexpected(Fail(path, "\"$ref\" {} is not a valid URI fragment", base::Quote(ref)));
  }
  const Schema* target = nullptr;
  std::string at;
  if (fragment.empty()) {
    // at stays empty, which is also how Walk writes the place of the root.
    target = &root_;
  } else if (fragment[0] == '/') {
    JOV_ASSIGN_OR_RETURN(target, Pointer(fragment, ref, path, &at));
  } else {
    auto it = anchors_.find(fragment);
    if (it == anchors_.end()) {
      return base::Unexpected(Fail(path, "\"$ref\" {}: no anchor {} in this schema", base::Quote(ref), base::Quote(fragment)));
    }
    target = it->second.first;
  }
  // An object held at many places has a node at each; the pointer says which.
  if (Shared(*target)) {
    // seen_ knows only the first place of a shared object, whose node carries that place's
    // location. Looking up the exact place gives a node whose location matches the pointer.
    if (auto it = shared_at_.find(at); it != shared_at_.end()) return it->second;
  }
  auto it = seen_.find(target);
  if (it == seen_.end()) {
    // Every schema reachable by a pointer was walked; this cannot happen.
    return base::Unexpected(Fail(path, "\"$ref\" {} names no schema of this document", base::Quote(ref)));
  }
  return it->second.second;
}

// Follows the pointer down the Schema tree. Each turn of the loop takes a keyword, plus a name or
// index where the keyword holds several schemas, and so ends on a schema again; a pointer that
// stops at "/properties" therefore names none. Tokens are unescaped for lookup and escaped again
// into at, which makes at comparable with the paths that Walk wrote.
base::Result<const Schema*> Resolver::Pointer(std::string_view pointer, const std::string& ref,
                                              const std::string& path, std::string* at) {
  auto none = [&]() { return base::Unexpected(Fail(path, "\"$ref\" {}: no schema at {}", base::Quote(ref), base::Quote(pointer))); };
  // Splits off the next token, unescaping "~1" and "~0".
  std::string_view rest = pointer;
  // Gives false at the end of the pointer. An empty token is still a token: "/properties/" yields
  // "properties" and then "", which can name a member called "".
  auto next = [&rest](std::string& tok) -> bool {
    if (rest.empty()) return false;
    // rest starts with "/" here each time: Target passes only such pointers, and the cut below
    // leaves the next slash in place.
    rest.remove_prefix(1);  // the "/"
    size_t end = rest.find('/');
    std::string_view raw = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    tok.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      // One pass handles both escapes, so "~01" becomes "~1" and is not turned into "/"
      // afterwards. A "~" before anything else is kept as it is.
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
    // Nine digits at most keep v below 10^9, so the sum below cannot overflow. "0" is an index,
    // "01" is not.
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
    AppendPointer(*at, tok);
    // Leaves child pointing into the map itself, not at a copy, so cur stays valid for the next
    // turn.
    auto in_map = [&](const std::map<std::string, SchemaPtr>& m) -> bool {
      if (!next(key)) return false;
      AppendPointer(*at, key);
      auto it = m.find(key);
      if (it == m.end()) return false;
      child = &it->second;
      return true;
    };
    auto in_list = [&](const std::vector<SchemaPtr>& list) -> bool {
      if (!next(key)) return false;
      AppendPointer(*at, key);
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
    } else if (tok == "dependentSchemas") {
      ok = in_map(cur->dependent_schemas);
    } else if (tok == "dependencies") {
      ok = in_map(cur->dependencies);
    } else if (tok == "items") {
      // The list form needs an index as its next token, the single form takes none: "/items/0"
      // against "/items".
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
                                : tok == "contains"             ? &cur->contains
                                : tok == "contentSchema"        ? &cur->content_schema
                                : tok == "not"                  ? &cur->not_
                                : tok == "if"                   ? &cur->if_
                                : tok == "then"                 ? &cur->then_
                                : tok == "else"                 ? &cur->else_
                                                                : nullptr;
      // A keyword that the schema does not have leaves ok false, just as an unknown token does.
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

}  // namespace

base::Result<Resolved> Resolve(const Schema& root) {
  // The Resolver and its tables end with this statement. The nodes can outlive it, since their
  // pointers lead to other nodes and not to Schema objects.
  JOV_ASSIGN_OR_RETURN(auto impl, Resolver(root).Run());
  return Resolved(std::move(impl));
}

}  // namespace internal::jsonschema
