/*
 * Reads JSON Schema documents into trees of Schema nodes, writes such trees back as JSON, and
 * copies and builds them. Text passes through Read and FromValue into SchemaReader, which descends
 * recursively and checks the shape of each keyword it knows; whether the schema makes sense is
 * left to Resolve. Writing runs the other way, from Write or WriteTo down through WriteSchema,
 * with failures recorded in the Writer. Nodes hold their children by shared pointer, so an
 * ordinary copy of a Schema shares its subtrees and Clone is needed for an independent one.
 * Reader, writer, CloneNode and NoKeywordsBut each go through the fields by hand and must be kept
 * in step.
 */
#include "internal/jsonschema/schema.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text/format.h"
#include "internal/jsonschema/names.h"

namespace internal::jsonschema {

using base::Error;
using base::json::Value;

namespace {

// A tree deeper than this cannot come from reading (the JSON reader stops far
// earlier), so it can only be a schema that contains itself.
constexpr int kCloneDepthLimit = 10000;

// Declared ahead because CloneMap and CloneList call it and it calls them.
SchemaPtr CloneNode(const SchemaPtr& p, int depth);

// Works in place on a map that was already copied along with its Schema: the names are the copy's
// own, but the pointers still lead to the source's children until they are replaced here.
template <class Map>
void CloneMap(Map& m, int depth) {
  for (auto& [name, child] : m) child = CloneNode(child, depth);
}

void CloneList(std::vector<SchemaPtr>& list, int depth) {
  for (auto& child : list) child = CloneNode(child, depth);
}

// Copies a node and then its subtree, depth first. No record is kept of nodes already seen, so a
// child reachable from two places becomes two separate copies, which is what lets a cloned tree
// pass Resolve's check for repeated objects.
SchemaPtr CloneNode(const SchemaPtr& p, int depth) {
  if (!p) return nullptr;
  if (depth > kCloneDepthLimit) {
    // The function returns a plain pointer and has no way to report an error, so a runaway tree
    // ends the process with a message instead of overflowing the stack.
    std::fputs("jsonschema: Clone: schema tree nested too deeply; does it contain itself?\n", stderr);
    std::abort();
  }
  // The copy constructor brings over the plain values, but each child pointer still refers to the
  // source's child. A field that holds children and is not replaced below would stay shared, and a
  // change to the clone would then reach the original.
  auto c = std::make_shared<Schema>(*p);
  ++depth;
  CloneMap(c->defs, depth);
  CloneMap(c->definitions, depth);
  c->content_schema = CloneNode(c->content_schema, depth);
  c->items = CloneNode(c->items, depth);
  // The list is optional, and an unset one must stay unset, because WriteSchema chooses the form
  // of "items" by its presence.
  if (c->items_list) CloneList(*c->items_list, depth);
  CloneList(c->prefix_items, depth);
  c->additional_items = CloneNode(c->additional_items, depth);
  c->contains = CloneNode(c->contains, depth);
  c->unevaluated_items = CloneNode(c->unevaluated_items, depth);
  CloneMap(c->properties, depth);
  c->additional_properties = CloneNode(c->additional_properties, depth);
  CloneMap(c->pattern_properties, depth);
  c->property_names = CloneNode(c->property_names, depth);
  c->unevaluated_properties = CloneNode(c->unevaluated_properties, depth);
  CloneMap(c->dependent_schemas, depth);
  CloneMap(c->dependencies, depth);
  CloneList(c->all_of, depth);
  CloneList(c->any_of, depth);
  CloneList(c->one_of, depth);
  c->not_ = CloneNode(c->not_, depth);
  c->if_ = CloneNode(c->if_, depth);
  c->then_ = CloneNode(c->then_, depth);
  c->else_ = CloneNode(c->else_, depth);
  return c;
}

// Whether no keyword other than (optionally) "not" is set.
bool NoKeywordsBut(const Schema& s, bool allow_not) {
  // Optional fields count by presence, not by value, so "minItems" of 0 is still a keyword.
  // WriteSchema shortens a schema to true or false on the strength of this test, so a field left
  // out of the list would vanish when a schema holding nothing else is written. Unknown keywords
  // in extra count as well; property_order does not, as it merely arranges properties.
  return s.schema.empty() && s.id.empty() && s.anchor.empty() && s.ref.empty() && s.dynamic_ref.empty() &&
         s.dynamic_anchor.empty() && !s.content_schema && !s.contains && !s.min_contains && !s.max_contains &&
         !s.unevaluated_items && !s.unevaluated_properties && s.dependent_schemas.empty() &&
         s.dependencies.empty() && s.dependencies_required.empty() && s.defs.empty() &&
         s.definitions.empty() && s.title.empty() && s.description.empty() && !s.default_ && s.format.empty() &&
         s.types.empty() && !s.enum_ && !s.const_ && !s.minimum && !s.maximum && !s.exclusive_minimum &&
         !s.exclusive_maximum && !s.multiple_of && !s.min_length && !s.max_length && !s.pattern && !s.items &&
         !s.items_list && s.prefix_items.empty() && !s.additional_items && !s.min_items && !s.max_items &&
         !s.unique_items && s.properties.empty() && s.required.empty() && !s.additional_properties &&
         s.pattern_properties.empty() && !s.property_names && !s.min_properties && !s.max_properties &&
         s.dependent_required.empty() && s.all_of.empty() && s.any_of.empty() && s.one_of.empty() &&
         (allow_not || !s.not_) && !s.if_ && !s.then_ && !s.else_ && s.extra.empty();
}

// ---------------------------------------------------------------- writing

void WriteSchema(base::json::Writer& w, const Schema& s, int depth);

// An absent child writes no key at all, unlike a null element in a list or map, where something
// must stand in its position.
void WriteChild(base::json::Writer& w, std::string_view key, const SchemaPtr& p, int depth) {
  if (!p) return;
  w.key(key);
  WriteSchema(w, *p, depth + 1);
}

// Writes the key even for an empty list, so callers that want an empty list left out test for that
// first.
void WriteList(base::json::Writer& w, std::string_view key, const std::vector<SchemaPtr>& list, int depth) {
  w.key(key);
  w.begin_array();
  for (const auto& child : list) {
    if (child) {
      WriteSchema(w, *child, depth + 1);
    } else {
      w.boolean(true);  // a missing element accepts everything, like the empty schema
    }
  }
  w.end_array();
}

// An empty map is the same as an absent keyword here: "$defs":{} reads as an empty map and is not
// written back.
void WriteMap(base::json::Writer& w, std::string_view key, const std::map<std::string, SchemaPtr>& m, int depth) {
  if (m.empty()) return;
  w.key(key);
  w.begin_object();
  for (const auto& [name, child] : m) {
    w.key(name);
    if (child) {
      WriteSchema(w, *child, depth + 1);
    } else {
      w.boolean(true);
    }
  }
  w.end_object();
}

// A set value of 0 is written; only an unset one is skipped.
void WriteNumber(base::json::Writer& w, std::string_view key, const std::optional<double>& v) {
  if (!v) return;
  w.key(key);
  w.number(*v);
}

void WriteCount(base::json::Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  if (!v) return;
  w.key(key);
  w.integer(*v);
}

// For these fields an empty string means not set, so a "title" of "" disappears on writing. A
// pattern is held as an optional instead and does not go through here.
void WriteString(base::json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.key(key);
  w.string(v);
}

void WriteStrings(base::json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// With properties a and b and a property_order of b, b, x, this writes b once, passes over the
// repeat and the unknown x, and then adds a, which the order did not mention.
void WriteProperties(base::json::Writer& w, const Schema& s, int depth) {
  if (s.properties.empty()) return;
  w.key("properties");
  w.begin_object();
  // The declared order first; a name listed twice, or not a property, is
  // skipped so that every property is written exactly once.
  std::vector<const std::string*> written;
  written.reserve(s.property_order.size());
  for (const auto& name : s.property_order) {
    auto it = s.properties.find(name);
    if (it == s.properties.end()) continue;
    bool dup = false;
    for (const auto* n : written) dup = dup || *n == name;
    if (dup) continue;
    // Keeps the address of the map's own key rather than of the name in property_order. Map keys
    // are unique and do not move, so the second loop can tell what is done by comparing addresses.
    written.push_back(&it->first);
    w.key(name);
    if (it->second) {
      WriteSchema(w, *it->second, depth + 1);
    } else {
      w.boolean(true);
    }
  }
  // What property_order left out follows in the map's byte order, so the output is the same from
  // run to run.
  for (const auto& [name, child] : s.properties) {
    bool done = false;
    for (const auto* n : written) done = done || n == &name;
    if (done) continue;
    w.key(name);
    if (child) {
      WriteSchema(w, *child, depth + 1);
    } else {
      w.boolean(true);
    }
  }
  w.end_object();
}

// Both forms of "dependencies" in one object, by name in byte order; a name
// held in both forms (only a builder can do that) is written as its schema.
void WriteDependencies(base::json::Writer& w, const Schema& s, int depth) {
  if (s.dependencies.empty() && s.dependencies_required.empty()) return;
  w.key("dependencies");
  w.begin_object();
  // Both maps are sorted by name, so one pass over the two iterators merges them. With a schema
  // for b and lists for a, b and c, the output is the list for a, the schema for b and the list
  // for c.
  auto schemas = s.dependencies.begin();
  auto lists = s.dependencies_required.begin();
  while (schemas != s.dependencies.end() || lists != s.dependencies_required.end()) {
    const bool schema_next =
        lists == s.dependencies_required.end() || (schemas != s.dependencies.end() && schemas->first <= lists->first);
    if (schema_next) {
      // The list of the same name has to be passed over while schemas still points at that name;
      // otherwise it would be written next as a duplicate key.
      if (lists != s.dependencies_required.end() && lists->first == schemas->first) ++lists;
      w.key(schemas->first);
      if (schemas->second) {
        WriteSchema(w, *schemas->second, depth + 1);
      } else {
        w.boolean(true);
      }
      ++schemas;
    } else {
      w.key(lists->first);
      WriteStrings(w, lists->second);
      ++lists;
    }
  }
  w.end_object();
}

// Writes one schema as a single JSON value, calling itself through the helpers above. Keywords
// come out in the fixed order below, whatever order they were read in.
void WriteSchema(base::json::Writer& w, const Schema& s, int depth) {
  // Also what stops the recursion when a schema contains itself.
  if (depth > base::json::kMaxDepth) {
    w.fail(base::Errorf("writing schema: schemas nested more than {} levels deep", base::json::kMaxDepth));
    // The caller may already have written a key, so a value has to follow; the recorded failure is
    // what counts, and Write returns it instead of the text.
    w.null();
    return;
  }
  // The boolean forms are the shortest, so {} is written as true and {"not":{}} as false. This
  // applies to nested schemas too.
  if (s.IsTrue()) {
    w.boolean(true);
    return;
  }
  if (s.IsFalse()) {
    w.boolean(false);
    return;
  }
  w.begin_object();
  WriteString(w, "$schema", s.schema);
  WriteString(w, "$id", s.id);
  WriteString(w, "$anchor", s.anchor);
  WriteString(w, "$ref", s.ref);
  WriteString(w, "$dynamicRef", s.dynamic_ref);
  WriteString(w, "$dynamicAnchor", s.dynamic_anchor);
  WriteString(w, "title", s.title);
  WriteString(w, "description", s.description);
  // One type is written as a bare string, so ["string"] comes back as "string", which means the
  // same.
  if (s.types.size() == 1) {
    w.key("type");
    w.string(s.types[0]);
  } else if (!s.types.empty()) {
    w.key("type");
    WriteStrings(w, s.types);
  }
  // Tested for presence, so an empty "enum" is still written.
  if (s.enum_) {
    w.key("enum");
    w.begin_array();
    for (const auto& v : *s.enum_) w.write(v);
    w.end_array();
  }
  if (s.const_) {
    w.key("const");
    w.write(*s.const_);
  }
  WriteString(w, "format", s.format);
  WriteChild(w, "contentSchema", s.content_schema, depth);
  if (s.default_) {
    w.key("default");
    w.write(*s.default_);
  }
  WriteNumber(w, "minimum", s.minimum);
  WriteNumber(w, "exclusiveMinimum", s.exclusive_minimum);
  WriteNumber(w, "maximum", s.maximum);
  WriteNumber(w, "exclusiveMaximum", s.exclusive_maximum);
  WriteNumber(w, "multipleOf", s.multiple_of);
  WriteCount(w, "minLength", s.min_length);
  WriteCount(w, "maxLength", s.max_length);
  if (s.pattern) {
    w.key("pattern");
    w.string(*s.pattern);
  }
  if (!s.prefix_items.empty()) WriteList(w, "prefixItems", s.prefix_items, depth);
  // Both forms share the key "items", so at most one is written; the array form wins if a builder
  // has set both.
  if (s.items_list) {
    WriteList(w, "items", *s.items_list, depth);
  } else {
    WriteChild(w, "items", s.items, depth);
  }
  WriteChild(w, "additionalItems", s.additional_items, depth);
  WriteCount(w, "minItems", s.min_items);
  WriteCount(w, "maxItems", s.max_items);
  // False is the default and is not written, so an explicit false is lost in a round trip.
  if (s.unique_items) {
    w.key("uniqueItems");
    w.boolean(true);
  }
  WriteChild(w, "contains", s.contains, depth);
  WriteCount(w, "minContains", s.min_contains);
  WriteCount(w, "maxContains", s.max_contains);
  WriteChild(w, "unevaluatedItems", s.unevaluated_items, depth);
  WriteProperties(w, s, depth);
  if (!s.required.empty()) {
    w.key("required");
    WriteStrings(w, s.required);
  }
  WriteChild(w, "additionalProperties", s.additional_properties, depth);
  WriteMap(w, "patternProperties", s.pattern_properties, depth);
  WriteChild(w, "propertyNames", s.property_names, depth);
  WriteCount(w, "minProperties", s.min_properties);
  WriteCount(w, "maxProperties", s.max_properties);
  if (!s.dependent_required.empty()) {
    w.key("dependentRequired");
    w.begin_object();
    for (const auto& [name, list] : s.dependent_required) {
      w.key(name);
      WriteStrings(w, list);
    }
    w.end_object();
  }
  WriteMap(w, "dependentSchemas", s.dependent_schemas, depth);
  WriteDependencies(w, s, depth);
  WriteChild(w, "unevaluatedProperties", s.unevaluated_properties, depth);
  if (!s.all_of.empty()) WriteList(w, "allOf", s.all_of, depth);
  if (!s.any_of.empty()) WriteList(w, "anyOf", s.any_of, depth);
  if (!s.one_of.empty()) WriteList(w, "oneOf", s.one_of, depth);
  WriteChild(w, "not", s.not_, depth);
  WriteChild(w, "if", s.if_, depth);
  WriteChild(w, "then", s.then_, depth);
  WriteChild(w, "else", s.else_, depth);
  WriteMap(w, "$defs", s.defs, depth);
  WriteMap(w, "definitions", s.definitions, depth);
  // Unknown keywords go last, in the order they were added. An entry whose name IsKeyword
  // recognises is dropped, so that a builder cannot use extra to repeat a key written above.
  for (const auto& [name, v] : s.extra) {
    if (IsKeyword(name)) continue;
    w.key(name);
    w.write(v);
  }
  w.end_object();
}

// ---------------------------------------------------------------- reading

class SchemaReader {
 public:
  // The path is one buffer shared by the whole descent. It holds the JSON pointer to v on entry,
  // empty at the root, and the helpers below restore it after each child. The depth counts
  // enclosing schemas, not pointer segments.
  base::Result<SchemaPtr> Read(const Value& v, std::string& path, int depth);

 private:
  // Gives the errors about keyword values one form. Reading {"items":{"minItems":1.5}} yields:
  // schema at "/items": "minItems" must be an integer, got number 1.5.
  Error Fail(const std::string& path, std::string_view keyword, std::string_view want, const Value& got) {
    return base::Errorf("{}: {} must be {}, got {}", Where(path), base::Quote(keyword), want, Describe(got));
  }
  // A number is shown with its value, because where an integer is wanted the kind alone would not
  // tell what is wrong.
  static std::string Describe(const Value& v) {
    if (v.is_number()) return fmt::format("number {}", v.as_number());
    return std::string(KindName(v.kind()));
  }

  // For keywords that hold a single schema. The path is cut back to its old length on failure too;
  // by then the error has already put the full path into its message.
  base::Result<SchemaPtr> Child(const Value& v, std::string& path, std::string_view seg, int depth) {
    const size_t mark = path.size();
    AppendPointer(path, seg);
    auto r = Read(v, path, depth + 1);
    path.resize(mark);
    return r;
  }
  // For a schema one step further down, under a keyword and then a name or index, as in
  // "/anyOf/1". Two segments are added, but the depth rises by just one since one schema is
  // entered.
  base::Result<SchemaPtr> Child2(const Value& v, std::string& path, std::string_view seg1, std::string_view seg2,
                                 int depth) {
    const size_t mark = path.size();
    AppendPointer(path, seg1);
    AppendPointer(path, seg2);
    auto r = Read(v, path, depth + 1);
    path.resize(mark);
    return r;
  }
  // An empty array is refused along with values that are not arrays. The first bad element ends
  // the read, and the children built so far are released with out.
  base::Result<std::vector<SchemaPtr>> List(const Value& v, std::string& path, std::string_view kw, int depth) {
    if (!v.is_array() || v.as_array().empty()) return base::Unexpected(Fail(path, kw, "a non-empty array of schemas", v));
    std::vector<SchemaPtr> out;
    out.reserve(v.as_array().size());
    for (size_t i = 0; i < v.as_array().size(); ++i) {
      JOV_ASSIGN_OR_RETURN(SchemaPtr child, Child2(v.as_array()[i], path, kw, std::to_string(i), depth));
      out.push_back(std::move(child));
    }
    return out;
  }
  // Unlike List, this takes an empty object. The order is passed for "properties" alone, since a
  // std::map sorts its names and the declared order would otherwise be lost.
  base::Result<std::map<std::string, SchemaPtr>> Map(const Value& v, std::string& path, std::string_view kw,
                                                     std::vector<std::string>* order, int depth) {
    if (!v.is_object()) return base::Unexpected(Fail(path, kw, "an object of schemas", v));
    std::map<std::string, SchemaPtr> out;
    for (const auto& [name, child] : v.as_object()) {
      // Were a name to come up twice, the later child would replace the earlier one and order
      // would list the name twice, which WriteProperties copes with.
      JOV_ASSIGN_OR_RETURN(out[name], Child2(child, path, kw, name, depth));
      if (order) order->push_back(name);
    }
    return out;
  }
  base::Result<std::string> String(const Value& v, const std::string& path, std::string_view kw) {
    if (!v.is_string()) return base::Unexpected(Fail(path, kw, "a string", v));
    return v.as_string();
  }
  // An empty array is fine, and repeated strings are kept as they are. The error describes the
  // whole array, not the element at fault.
  base::Result<std::vector<std::string>> Strings(const Value& v, const std::string& path, std::string_view kw) {
    if (!v.is_array()) return base::Unexpected(Fail(path, kw, "an array of strings", v));
    std::vector<std::string> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      if (!e.is_string()) return base::Unexpected(Fail(path, kw, "an array of strings", v));
      out.push_back(e.as_string());
    }
    return out;
  }
  base::Result<double> Number(const Value& v, const std::string& path, std::string_view kw) {
    if (!v.is_number()) return base::Unexpected(Fail(path, kw, "a number", v));
    return v.as_number();
  }
  base::Result<int64_t> Count(const Value& v, const std::string& path, std::string_view kw) {
    // 2^63 is exactly representable; every double below it in magnitude that
    // has no fraction fits in int64.
    constexpr double kLimit = 9223372036854775808.0;
    // Integers are judged by value, so 3.0 is taken as 3 while 1.5 is refused. The range test
    // comes before the cast because converting a double that does not fit is undefined behaviour.
    // The limits are uneven because -2^63 fits in int64 and 2^63 does not. Negative counts pass
    // here and are refused by Resolve.
    if (!v.is_number() || std::trunc(v.as_number()) != v.as_number() || v.as_number() >= kLimit ||
        v.as_number() < -kLimit) {
      return base::Unexpected(Fail(path, kw, "an integer", v));
    }
    return static_cast<int64_t>(v.as_number());
  }
};

// Turns one JSON value into a schema node, recursing through Child, Child2, List and Map. Each
// keyword fills a field of its own, so their order in the document does not matter, and no keyword
// is checked against another. The first error ends the whole read.
base::Result<SchemaPtr> SchemaReader::Read(const Value& v, std::string& path, int depth) {
  if (depth > base::json::kMaxDepth) {
    return base::Unexpected(base::Errorf("{}: schemas nested more than {} levels deep", Where(path), base::json::kMaxDepth));
  }
  // Both calls make new nodes, so two false schemas in one document are separate objects, as
  // Resolve expects.
  if (v.is_bool()) return v.as_bool() ? TrueSchema() : FalseSchema();
  if (!v.is_object()) {
    return base::Unexpected(base::Errorf("{}: a schema must be an object or a boolean, got {}", Where(path), Describe(v)));
  }
  auto s = std::make_shared<Schema>();
  for (const auto& [kw, val] : v.as_object()) {
    if (kw == "$schema") {
      JOV_ASSIGN_OR_RETURN(s->schema, String(val, path, kw));
    } else if (kw == "$id") {
      JOV_ASSIGN_OR_RETURN(s->id, String(val, path, kw));
    } else if (kw == "$anchor") {
      JOV_ASSIGN_OR_RETURN(s->anchor, String(val, path, kw));
    } else if (kw == "$ref") {
      JOV_ASSIGN_OR_RETURN(s->ref, String(val, path, kw));
      // An empty reference would read back as no reference at all.
      if (s->ref.empty()) return base::Unexpected(Fail(path, kw, "a non-empty string", val));
    } else if (kw == "$dynamicRef") {
      JOV_ASSIGN_OR_RETURN(s->dynamic_ref, String(val, path, kw));
      if (s->dynamic_ref.empty()) return base::Unexpected(Fail(path, kw, "a non-empty string", val));
    } else if (kw == "$dynamicAnchor") {
      JOV_ASSIGN_OR_RETURN(s->dynamic_anchor, String(val, path, kw));
    } else if (kw == "contentSchema") {
      JOV_ASSIGN_OR_RETURN(s->content_schema, Child(val, path, kw, depth));
    } else if (kw == "contains") {
      JOV_ASSIGN_OR_RETURN(s->contains, Child(val, path, kw, depth));
    } else if (kw == "minContains") {
      JOV_ASSIGN_OR_RETURN(s->min_contains, Count(val, path, kw));
    } else if (kw == "maxContains") {
      JOV_ASSIGN_OR_RETURN(s->max_contains, Count(val, path, kw));
    } else if (kw == "unevaluatedItems") {
      JOV_ASSIGN_OR_RETURN(s->unevaluated_items, Child(val, path, kw, depth));
    } else if (kw == "unevaluatedProperties") {
      JOV_ASSIGN_OR_RETURN(s->unevaluated_properties, Child(val, path, kw, depth));
    } else if (kw == "dependentSchemas") {
      JOV_ASSIGN_OR_RETURN(s->dependent_schemas, Map(val, path, kw, nullptr, depth));
    } else if (kw == "dependencies") {
      // One keyword with two meanings, told apart by the value: an array lists the names required
      // along with the property, and anything else is read as a schema. {"a":["b"],"c":true} puts
      // a in dependencies_required and c in dependencies.
      if (!val.is_object()) return base::Unexpected(Fail(path, kw, "an object of schemas or string arrays", val));
      for (const auto& [name, dep] : val.as_object()) {
        if (dep.is_array()) {
          JOV_ASSIGN_OR_RETURN(s->dependencies_required[name], Strings(dep, path, kw));
        } else {
          JOV_ASSIGN_OR_RETURN(s->dependencies[name], Child2(dep, path, kw, name, depth));
        }
      }
    } else if (kw == "$defs") {
      JOV_ASSIGN_OR_RETURN(s->defs, Map(val, path, kw, nullptr, depth));
    } else if (kw == "definitions") {
      JOV_ASSIGN_OR_RETURN(s->definitions, Map(val, path, kw, nullptr, depth));
    } else if (kw == "title") {
      JOV_ASSIGN_OR_RETURN(s->title, String(val, path, kw));
    } else if (kw == "description") {
      JOV_ASSIGN_OR_RETURN(s->description, String(val, path, kw));
    } else if (kw == "default") {
      // Kept as the raw value, since a default may be of any kind, null included.
      s->default_ = val;
    } else if (kw == "format") {
      JOV_ASSIGN_OR_RETURN(s->format, String(val, path, kw));
    } else if (kw == "type") {
      // Both spellings end up in the one list. The names themselves are not checked here; Resolve
      // refuses an unknown or repeated type.
      if (val.is_string()) {
        s->types = {val.as_string()};
      } else {
        if (!val.is_array() || val.as_array().empty()) {
          return base::Unexpected(Fail(path, kw, "a string or a non-empty array of strings", val));
        }
        for (const auto& e : val.as_array()) {
          if (!e.is_string()) return base::Unexpected(Fail(path, kw, "a string or a non-empty array of strings", val));
          s->types.push_back(e.as_string());
        }
      }
    } else if (kw == "enum") {
      if (!val.is_array()) return base::Unexpected(Fail(path, kw, "an array", val));
      s->enum_ = val.as_array();
    } else if (kw == "const") {
      s->const_ = val;
    } else if (kw == "minimum") {
      JOV_ASSIGN_OR_RETURN(s->minimum, Number(val, path, kw));
    } else if (kw == "maximum") {
      JOV_ASSIGN_OR_RETURN(s->maximum, Number(val, path, kw));
    } else if (kw == "exclusiveMinimum") {
      JOV_ASSIGN_OR_RETURN(s->exclusive_minimum, Number(val, path, kw));
    } else if (kw == "exclusiveMaximum") {
      JOV_ASSIGN_OR_RETURN(s->exclusive_maximum, Number(val, path, kw));
    } else if (kw == "multipleOf") {
      JOV_ASSIGN_OR_RETURN(s->multiple_of, Number(val, path, kw));
    } else if (kw == "minLength") {
      JOV_ASSIGN_OR_RETURN(s->min_length, Count(val, path, kw));
    } else if (kw == "maxLength") {
      JOV_ASSIGN_OR_RETURN(s->max_length, Count(val, path, kw));
    } else if (kw == "pattern") {
      JOV_ASSIGN_OR_RETURN(s->pattern, String(val, path, kw));
    } else if (kw == "items") {
      // The tuple form is kept apart from "prefixItems" even though both are lists of schemas, so
      // that it is written back under its own key and Resolve can accept or refuse it according to
      // "$schema".
      if (val.is_array()) {
        JOV_ASSIGN_OR_RETURN(s->items_list, List(val, path, kw, depth));
      } else if (val.is_object() || val.is_bool()) {
        JOV_ASSIGN_OR_RETURN(s->items, Child(val, path, kw, depth));
      } else {
        return base::Unexpected(Fail(path, kw, "a schema or an array of schemas", val));
      }
    } else if (kw == "prefixItems") {
      JOV_ASSIGN_OR_RETURN(s->prefix_items, List(val, path, kw, depth));
    } else if (kw == "additionalItems") {
      JOV_ASSIGN_OR_RETURN(s->additional_items, Child(val, path, kw, depth));
    } else if (kw == "minItems") {
      JOV_ASSIGN_OR_RETURN(s->min_items, Count(val, path, kw));
    } else if (kw == "maxItems") {
      JOV_ASSIGN_OR_RETURN(s->max_items, Count(val, path, kw));
    } else if (kw == "uniqueItems") {
      if (!val.is_bool()) return base::Unexpected(Fail(path, kw, "a boolean", val));
      s->unique_items = val.as_bool();
    } else if (kw == "properties") {
      JOV_ASSIGN_OR_RETURN(s->properties, Map(val, path, kw, &s->property_order, depth));
    } else if (kw == "required") {
      JOV_ASSIGN_OR_RETURN(s->required, Strings(val, path, kw));
    } else if (kw == "additionalProperties") {
      JOV_ASSIGN_OR_RETURN(s->additional_properties, Child(val, path, kw, depth));
    } else if (kw == "patternProperties") {
      JOV_ASSIGN_OR_RETURN(s->pattern_properties, Map(val, path, kw, nullptr, depth));
    } else if (kw == "propertyNames") {
      JOV_ASSIGN_OR_RETURN(s->property_names, Child(val, path, kw, depth));
    } else if (kw == "minProperties") {
      JOV_ASSIGN_OR_RETURN(s->min_properties, Count(val, path, kw));
    } else if (kw == "maxProperties") {
      JOV_ASSIGN_OR_RETURN(s->max_properties, Count(val, path, kw));
    } else if (kw == "dependentRequired") {
      if (!val.is_object()) return base::Unexpected(Fail(path, kw, "an object of string arrays", val));
      for (const auto& [name, list] : val.as_object()) {
        // Checked ahead of Strings so that the message describes the object as a whole; Strings is
        // then left to find elements that are not strings.
        if (!list.is_array()) return base::Unexpected(Fail(path, kw, "an object of string arrays", val));
        JOV_ASSIGN_OR_RETURN(s->dependent_required[name], Strings(list, path, kw));
      }
    } else if (kw == "allOf") {
      JOV_ASSIGN_OR_RETURN(s->all_of, List(val, path, kw, depth));
    } else if (kw == "anyOf") {
      JOV_ASSIGN_OR_RETURN(s->any_of, List(val, path, kw, depth));
    } else if (kw == "oneOf") {
      JOV_ASSIGN_OR_RETURN(s->one_of, List(val, path, kw, depth));
    } else if (kw == "not") {
      JOV_ASSIGN_OR_RETURN(s->not_, Child(val, path, kw, depth));
    } else if (kw == "if") {
      JOV_ASSIGN_OR_RETURN(s->if_, Child(val, path, kw, depth));
    } else if (kw == "then") {
      JOV_ASSIGN_OR_RETURN(s->then_, Child(val, path, kw, depth));
    } else if (kw == "else") {
      JOV_ASSIGN_OR_RETURN(s->else_, Child(val, path, kw, depth));
    } else {
      // Kept verbatim and never read as a schema, so a nonsensical value under an unknown keyword
      // does no harm and a "$ref" into it finds nothing.
      s->extra.emplace_back(kw, val);
    }
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------- Schema

bool Schema::IsTrue() const { return NoKeywordsBut(*this, false); }

// Matches just the form that FalseSchema builds, a "not" around the empty schema with nothing
// beside it. Other schemas that refuse every value, such as one with an empty "enum", are not
// recognised.
bool Schema::IsFalse() const { return not_ && not_->IsTrue() && NoKeywordsBut(*this, true); }

// Adding a name again replaces its schema but keeps its first position in the order. The name is
// copied into property_order before it is moved into the map, so these steps cannot be swapped.
// Returns the schema itself so that calls can be chained.
Schema& Schema::AddProperty(std::string name, SchemaPtr s) {
  bool listed = false;
  for (const auto& n : property_order) listed = listed || n == name;
  if (!listed) property_order.push_back(name);
  properties[std::move(name)] = std::move(s);
  return *this;
}

// Null means either that there is no such property or that its entry holds a null pointer. The
// schema keeps ownership, so the result lasts no longer than the entry does.
Schema* Schema::FindProperty(std::string_view name) const {
  auto it = properties.find(std::string(name));
  return it == properties.end() ? nullptr : it->second.get();
}

// CloneNode works on shared pointers, so this node is first wrapped in a shallow copy, which is
// dropped once the deep copy has been made from it.
SchemaPtr Schema::Clone() const { return CloneNode(std::make_shared<Schema>(*this), 0); }

void Schema::write_json(base::json::Writer& w) const { WriteTo(w, *this); }

// This object is replaced only after the whole value has been read, so it stays as it was on
// failure. Places named in errors start from this schema, not from the document around it.
base::Error Schema::read_json(base::json::Reader& r) {
  auto raw = r.read_raw();
  if (!raw) return raw.error();
  auto s = Read(*raw);
  if (!s) return s.error();
  *this = std::move(**s);
  return {};
}

SchemaPtr NewSchema() { return std::make_shared<Schema>(); }

// Builds the same empty node as NewSchema; the name tells the reader that accepting everything is
// intended rather than a starting point to fill in.
SchemaPtr TrueSchema() { return std::make_shared<Schema>(); }

// Makes both the outer and the inner node anew on each call, so the result can be changed freely
// and placed in a tree without being taken for a repeat.
SchemaPtr FalseSchema() {
  auto s = std::make_shared<Schema>();
  s->not_ = std::make_shared<Schema>();
  return s;
}

// Hands the same object to each caller, so it must not be modified: a change would show in every
// schema that holds it. Clone a tree first to get a copy that can be edited.
SchemaPtr SharedFalseSchema() {
  // Never destroyed: generated schemas hold it in statics of their own.
  static const SchemaPtr* const shared = new SchemaPtr(FalseSchema());
  return *shared;
}

// Takes any name unchecked; a misspelt one comes to light in Resolve.
SchemaPtr TypeSchema(std::string name) {
  auto s = std::make_shared<Schema>();
  s->types.push_back(std::move(name));
  return s;
}

// Returns nothing: a failure such as too deep a nesting stays in the Writer, where the caller has
// to look for it.
void WriteTo(base::json::Writer& w, const Schema& s) { WriteSchema(w, s, 0); }

base::Result<std::string> Write(const Schema& s) {
  std::string out;
  base::json::Writer w(out);
  WriteSchema(w, s, 0);
  // Checked at the end because writing carries on after a failure; the text gathered so far is
  // then discarded.
  if (w.error()) return base::Unexpected(w.error());
  return out;
}

// The entry point for a value that is already parsed; the empty path stands for the root, which
// errors call just "schema".
base::Result<SchemaPtr> FromValue(const Value& v) {
  std::string path;
  return SchemaReader().Read(v, path, 0);
}

// Syntax errors come from the parser and shape errors from FromValue. Success does not yet mean
// that the schema can be used, since references, anchors and patterns are first examined by
// Resolve.
base::Result<SchemaPtr> Read(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Unexpected(v.error());
  return FromValue(*v);
}

}  // namespace internal::jsonschema
