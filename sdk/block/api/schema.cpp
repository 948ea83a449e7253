#include "sdk/block/api/schema.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text/format.h"
#include "base/time.h"

namespace sdk::block::api {

namespace jsonschema = ::internal::jsonschema;

namespace detail {

using base::Errorf;
using base::Unexpected;
using base::json::FieldDesc;
using base::json::TypeDesc;
using base::json::TypeKind;

void FatalMessage(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

// The state of one generation.
struct SchemaGen {
  const SchemaOptions* options = nullptr;
  std::vector<std::type_index> open;  // records being generated, for self-containment

  // The entry for a type: the options' first, then the built-in ones.
  const jsonschema::Schema* Lookup(std::type_index t) const {
    if (options != nullptr) {
      auto it = options->types.find(t);
      if (it != options->types.end() && it->second) return it->second.get();
    }
    // Points in time are written as RFC 3339 text.
    static const jsonschema::ConstSchemaPtr time_schema = jsonschema::TypeSchema("string");
    if (t == std::type_index(typeid(base::Time))) return time_schema.get();
    return nullptr;
  }
  // Marks a record as being generated; false when it already is.
  bool Enter(std::type_index t) {
    if (std::find(open.begin(), open.end(), t) != open.end()) return false;
    open.push_back(t);
    return true;
  }
  void Leave() { open.pop_back(); }
};

// Makes a schema nullable the way optional members are: one type T becomes
// ["null", T]; a list without "null" gets it in front.
void MakeNullable(jsonschema::Schema& s, bool only_single) {
  if (s.types.size() == 1) {
    if (s.types[0] != "null") s.types.insert(s.types.begin(), "null");
    return;
  }
  if (only_single || s.types.empty()) return;
  if (std::find(s.types.begin(), s.types.end(), "null") == s.types.end()) s.types.insert(s.types.begin(), "null");
}

// The checks of a declared description; nil when acceptable.
base::Error CheckDescription(std::string_view record, std::string_view member, std::string_view text) {
  if (text.empty()) return Errorf("member {} of {} has an empty description", member, record);
  // A leading word with "=" is reserved for settings, so it cannot start a
  // description.
  std::string_view first = text.substr(0, text.find_first_of(" \t\n"));
  if (first.find('=') != std::string_view::npos)
    return Errorf("member {} of {}: description {} has \"=\" before its first space", member, record,
                  base::Quote(text));
  return {};
}

// Adds a generated member to a record's schema.
void AddMember(jsonschema::Schema& rec, std::string_view name, jsonschema::SchemaPtr member, bool required, int depth,
               std::vector<int>& depths) {
  std::string key(name);
  auto at = std::find(rec.property_order.begin(), rec.property_order.end(), key);
  if (at != rec.property_order.end()) {
    // Two members of one JSON name: the codec reads and writes the less
    // deeply embedded one, at its own place; of two at one level the first
    // stays.
    size_t i = size_t(at - rec.property_order.begin());
    if (depth >= depths[i]) return;
    rec.property_order.erase(at);
    depths.erase(depths.begin() + std::ptrdiff_t(i));
    rec.properties.erase(key);
    std::erase(rec.required, key);
  }
  depths.push_back(depth);
  rec.AddProperty(key, std::move(member));
  if (required) rec.required.push_back(std::move(key));
}

jsonschema::SchemaPtr IntegerSchema(std::optional<double> min, std::optional<double> max) {
  auto s = jsonschema::TypeSchema("integer");
  s->minimum = min;
  s->maximum = max;
  return s;
}

base::Result<jsonschema::SchemaPtr> Generate(SchemaGen& gen, const TypeDesc& t);

// The members of a record in declaration order, up to the first failure;
// an embedded record's members count as the record's own, one level deeper.
base::Error GenerateMembers(SchemaGen& gen, const TypeDesc& r, jsonschema::Schema& rec, int depth,
                            std::vector<int>& depths) {
  for (const FieldDesc& d : r.fields) {
    if (d.embedded) {
      if (base::Error err = GenerateMembers(gen, *d.type, rec, depth + 1, depths)) return err;
      continue;
    }
    if (d.name == "-") continue;
    std::string_view record = r.name;
    if (d.name.empty()) return Errorf("member of {} has no JSON name", record);
    auto member = Generate(gen, *d.type);
    if (!member) return Errorf("member {} of {}: {}", d.name, record, member.error());
    // A description declared as "" is a mistake; none declared has no data.
    if (d.description.data() != nullptr) {
      if (base::Error err = CheckDescription(record, d.name, d.description)) return err;
      (*member)->description = std::string(d.description);
    }
    bool required = (d.flags & (base::json::kOmitEmpty | base::json::kOmitZero)) == 0;
    AddMember(rec, d.name, std::move(*member), required, depth, depths);
  }
  return {};
}

base::Result<jsonschema::SchemaPtr> GenerateRecord(SchemaGen& gen, const TypeDesc& r) {
  auto rec = jsonschema::TypeSchema("object");
  rec->additional_properties = jsonschema::SharedFalseSchema();
  std::vector<int> depths;  // per property, the embedding level it came from
  if (base::Error err = GenerateMembers(gen, r, *rec, 0, depths)) return Unexpected(err);
  return rec;
}

// The schema of a type with no optional wrapper around it.
base::Result<jsonschema::SchemaPtr> GenerateBare(SchemaGen& gen, const TypeDesc& t) {
  switch (t.kind) {
    case TypeKind::kBool: return jsonschema::TypeSchema("boolean");
    case TypeKind::kSigned:
      if (t.bits >= 64) return IntegerSchema(std::nullopt, std::nullopt);
      return IntegerSchema(double(t.min), double(t.max));
    case TypeKind::kUnsigned:
      if (t.bits >= 64) return IntegerSchema(0, std::nullopt);
      return IntegerSchema(0, double(t.max));
    case TypeKind::kFloat32:
    case TypeKind::kFloat64: return jsonschema::TypeSchema("number");
    case TypeKind::kString: return jsonschema::TypeSchema("string");
    // Byte strings are written as base64 text, so they are strings on the wire.
    case TypeKind::kBytes: return jsonschema::TypeSchema("string");
    case TypeKind::kValue:
    case TypeKind::kRaw: return jsonschema::NewSchema();
    case TypeKind::kList: {
      auto items = Generate(gen, *t.elem);
      if (!items) return Unexpected(Errorf("items of {}: {}", t.name, items.error()));
      auto s = jsonschema::NewSchema();
      s->types = {"null", "array"};
      s->items = std::move(*items);
      return s;
    }
    case TypeKind::kArray: {
      auto items = Generate(gen, *t.elem);
      if (!items) return Unexpected(Errorf("items of {}: {}", t.name, items.error()));
      auto s = jsonschema::TypeSchema("array");
      s->items = std::move(*items);
      s->min_items = int64_t(t.length);
      s->max_items = int64_t(t.length);
      return s;
    }
    case TypeKind::kMap: {
      if (t.key->kind != TypeKind::kString) return Unexpected(Errorf("map {} has keys that are not strings", t.name));
      auto values = Generate(gen, *t.elem);
      if (!values) return Unexpected(Errorf("values of {}: {}", t.name, values.error()));
      auto s = jsonschema::TypeSchema("object");
      s->additional_properties = std::move(*values);
      return s;
    }
    case TypeKind::kRecord: return GenerateRecord(gen, t);
    case TypeKind::kOptional:  // stripped by Generate
    case TypeKind::kCodec:
    case TypeKind::kOpaque: break;
  }
  return Unexpected(Errorf("no schema for type {}", t.name));
}

base::Result<jsonschema::SchemaPtr> Generate(SchemaGen& gen, const TypeDesc& desc) {
  const TypeDesc* t = &desc;
  bool wrapped = false;
  while (t->kind == TypeKind::kOptional) {
    t = t->elem;
    wrapped = true;
  }
  const std::type_index type(*t->type);

  bool entered = false;
  if (t->kind == TypeKind::kRecord) {
    if (!gen.Enter(type)) return Unexpected(Errorf("type {} contains itself", t->name));
    entered = true;
  }
  struct Leave {
    SchemaGen& gen;
    bool entered;
    ~Leave() {
      if (entered) gen.Leave();
    }
  } leave{gen, entered};

  if (const jsonschema::Schema* entry = gen.Lookup(type)) {
    auto copy = entry->Clone();
    if (wrapped) MakeNullable(*copy, false);
    return copy;
  }
  auto s = GenerateBare(gen, *t);
  if (s && wrapped) MakeNullable(**s, true);
  return s;
}

}  // namespace

base::Result<jsonschema::SchemaPtr> GenerateSchema(const TypeDesc& desc, const SchemaOptions* options) {
  SchemaGen gen;
  gen.options = options;
  return Generate(gen, desc);
}

jsonschema::SchemaPtr SchemaOfDesc(const TypeDesc& desc, std::string_view name, const SchemaOptions* options) {
  auto s = GenerateSchema(desc, options);
  if (!s) FatalMessage(fmt::format("generating schema for {}: {}", name, s.error()));
  return std::move(*s);
}

}  // namespace detail

void openTree(base::json::Value& tree) {
  if (tree.is_object()) {
    auto& members = tree.as_object();
    std::erase_if(members, [](const base::json::Value::Member& m) {
      return m.first == "additionalProperties" && m.second.is_bool() && !m.second.as_bool();
    });
    for (auto& m : members) openTree(m.second);
  } else if (tree.is_array()) {
    for (auto& e : tree.as_array()) openTree(e);
  }
}

namespace {

// Opening works on a copy of the objects, as openTree would on the
// schema's JSON form: every JSON object loses its "additionalProperties"
// members that are false before its other members are opened. In a schema
// that is the keyword, and a member of that name in a map of named schemas
// (a property called so, say); JSON values inside the schema (defaults,
// constants, enums, unknown keywords) are opened as trees. Going through
// the text instead (write, parse, open, write, read) cost more than half of
// resolving a method's schemas, at every start of a server.
bool falseSchema(const jsonschema::SchemaPtr& p) { return p && p->IsFalse(); }

void openNode(jsonschema::Schema& s);

void openChild(const jsonschema::SchemaPtr& p) {
  if (p) openNode(*p);
}

void openList(std::vector<jsonschema::SchemaPtr>& list) {
  for (const auto& child : list) openChild(child);
}

constexpr std::string_view kAdditional = "additionalProperties";

template <class Map>
void openMap(Map& m) {
  if (auto it = m.find(std::string(kAdditional)); it != m.end() && falseSchema(it->second)) m.erase(it);
  for (const auto& [name, child] : m) openChild(child);
}

// The properties keep the order they are written in.
void openProperties(jsonschema::Schema& s) {
  if (s.properties.empty()) return;
  std::vector<std::string> order;
  order.reserve(s.properties.size());
  for (const auto& name : s.property_order) {
    if (s.properties.contains(name) && std::find(order.begin(), order.end(), name) == order.end()) {
      order.push_back(name);
    }
  }
  for (const auto& [name, child] : s.properties) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  if (auto it = s.properties.find(std::string(kAdditional)); it != s.properties.end() && falseSchema(it->second)) {
    s.properties.erase(it);
    std::erase(order, kAdditional);
  }
  s.property_order = std::move(order);
  for (const auto& [name, child] : s.properties) openChild(child);
}

// One object of "dependencies" holds both forms, a name in both written as
// its schema.
void openDependencies(jsonschema::Schema& s) {
  if (auto it = s.dependencies.find(std::string(kAdditional)); it != s.dependencies.end() && falseSchema(it->second)) {
    s.dependencies.erase(it);
    s.dependencies_required.erase(std::string(kAdditional));
  }
  for (const auto& [name, child] : s.dependencies) openChild(child);
}

void openNode(jsonschema::Schema& s) {
  if (falseSchema(s.additional_properties)) s.additional_properties.reset();
  if (s.enum_) {
    for (auto& v : *s.enum_) openTree(v);
  }
  if (s.const_) openTree(*s.const_);
  if (s.default_) openTree(*s.default_);
  for (auto& [name, v] : s.extra) openTree(v);
  openChild(s.content_schema);
  openList(s.prefix_items);
  if (s.items_list) openList(*s.items_list);
  openChild(s.items);
  openChild(s.additional_items);
  openChild(s.contains);
  openChild(s.unevaluated_items);
  openProperties(s);
  openChild(s.additional_properties);
  openMap(s.pattern_properties);
  openChild(s.property_names);
  openMap(s.dependent_schemas);
  openDependencies(s);
  openChild(s.unevaluated_properties);
  openList(s.all_of);
  openList(s.any_of);
  openList(s.one_of);
  openChild(s.not_);
  openChild(s.if_);
  openChild(s.then_);
  openChild(s.else_);
  openMap(s.defs);
  openMap(s.definitions);
}

// How deep a JSON value nests; the deepest, when a number in it is not
// finite (which JSON cannot write).
int valueDepth(const base::json::Value& v) {
  if (v.is_number()) return std::isfinite(v.as_number()) ? 0 : base::json::kMaxDepth + 1;
  int d = 0;
  if (v.is_object()) {
    for (const auto& m : v.as_object()) d = std::max(d, valueDepth(m.second));
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) d = std::max(d, valueDepth(e));
  } else {
    return 0;
  }
  return d + 1;
}

bool finite(const std::optional<double>& v) { return !v || std::isfinite(*v); }

// Whether the schema may have no JSON form, or one so deep that writing or
// reading it could refuse it: such a schema is opened through its text,
// which gives the error. A nested schema is at most two levels of JSON
// deeper than its parent, and the bound is kept well inside the reader's.
constexpr int kPlainDepth = base::json::kMaxDepth / 2;

bool unwritable(const jsonschema::Schema& s, int depth) {
  if (2 * depth + 2 > kPlainDepth) return true;
  if (!finite(s.minimum) || !finite(s.maximum) || !finite(s.exclusive_minimum) || !finite(s.exclusive_maximum) ||
      !finite(s.multiple_of)) {
    return true;
  }
  auto deepValue = [&](const base::json::Value& v) { return 2 * depth + 2 + valueDepth(v) > kPlainDepth; };
  if (s.enum_) {
    for (const auto& v : *s.enum_) {
      if (deepValue(v)) return true;
    }
  }
  if ((s.const_ && deepValue(*s.const_)) || (s.default_ && deepValue(*s.default_))) return true;
  for (const auto& [name, v] : s.extra) {
    if (deepValue(v)) return true;
  }
  auto child = [&](const jsonschema::SchemaPtr& p) { return p && unwritable(*p, depth + 1); };
  auto list = [&](const std::vector<jsonschema::SchemaPtr>& l) { return std::any_of(l.begin(), l.end(), child); };
  auto map = [&](const std::map<std::string, jsonschema::SchemaPtr>& m) {
    return std::any_of(m.begin(), m.end(), [&](const auto& e) { return child(e.second); });
  };
  return child(s.content_schema) || list(s.prefix_items) || (s.items_list && list(*s.items_list)) ||
         child(s.items) || child(s.additional_items) || child(s.contains) || child(s.unevaluated_items) ||
         map(s.properties) || child(s.additional_properties) || map(s.pattern_properties) ||
         child(s.property_names) || map(s.dependent_schemas) || map(s.dependencies) ||
         child(s.unevaluated_properties) || list(s.all_of) || list(s.any_of) || list(s.one_of) || child(s.not_) ||
         child(s.if_) || child(s.then_) || child(s.else_) || map(s.defs) || map(s.definitions);
}

base::Result<jsonschema::SchemaPtr> openByText(const jsonschema::Schema& schema) {
  auto text = jsonschema::Write(schema);
  if (!text) return base::Unexpected(text.error());
  auto tree = base::json::Parse(*text);
  if (!tree) return base::Unexpected(tree.error());
  openTree(*tree);
  auto opened = base::json::Write(*tree);
  if (!opened) return base::Unexpected(opened.error());
  return jsonschema::Read(*opened);
}

}  // namespace

base::Result<jsonschema::SchemaPtr> openSchema(const jsonschema::ConstSchemaPtr& schema) {
  if (!schema) return jsonschema::SchemaPtr();
  if (unwritable(*schema, 0)) return openByText(*schema);
  jsonschema::SchemaPtr copy = schema->Clone();
  openNode(*copy);
  return copy;
}

base::Result<jsonschema::Resolved> resolveInputSchema(const jsonschema::ConstSchemaPtr& schema, bool strict) {
  if (!schema) return jsonschema::Resolved();
  jsonschema::ConstSchemaPtr use = schema;
  if (!strict) {
    auto opened = openSchema(schema);
    if (!opened) return base::Unexpected(base::Errorf("opening input schema: {}", opened.error()));
    use = std::move(*opened);
  }
  auto resolved = jsonschema::Resolve(*use);
  if (!resolved) return base::Unexpected(base::Errorf("resolving input schema: {}", resolved.error()));
  return std::move(*resolved);
}

}  // namespace sdk::block::api
