// JSON Schema documents as objects, and the validator that checks generic JSON
// values against them.
//
// A Schema is a plain object whose fields are the keywords. It is built and
// changed freely while it is private (the generator, a hand-written type
// schema); once it is shared (stored in a method spec, handed to other tasks)
// it is treated as immutable and passed around as ConstSchemaPtr. Nested
// schemas are held by SchemaPtr; a tree must not hold one object at two places
// (Resolve refuses that), so builders use Clone or fresh objects, never a
// shared constant. The one exception is SharedFalseSchema, which nothing
// writes.
//
// Writing (Write, WriteTo) gives the JSON form clients see: the empty schema
// is `true`, the schema whose only keyword is "not" with the empty schema is
// `false`, "type" is a string for one name and an array for several, and
// keywords that are not set are left out. Reading (Read, FromValue) accepts
// true, false or an object; keywords this object does not know are kept in
// `extra` and written back.
//
// Validation needs the resolved form: Resolve checks a schema once (references,
// anchors, keyword values, patterns) and compiles it into a read-only structure
// whose Validate is cheap and safe to call from many threads at once.
//
//   auto s = jsonschema::NewSchema();
//   s->types = {"object"};
//   s->AddProperty("rect", rect_schema);
//   s->required = {"rect"};
//   JOV_ASSIGN_OR_RETURN(auto resolved, jsonschema::Resolve(*s));   // once, at start-up
//   if (auto err = resolved.Validate(value)) ...        // per call
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sparse.h"

namespace internal::jsonschema {

class Schema;
using SchemaPtr = std::shared_ptr<Schema>;
using ConstSchemaPtr = std::shared_ptr<const Schema>;

// Schema holds one JSON Schema object. An unset keyword is an empty string,
// an empty optional, a null pointer or an empty container (for keywords whose
// empty value is not meaningful: "type", "required", "properties", "allOf", ...).
//
// Keywords that generated schemas never set are held sparsely (base/sparse.h):
// a server's method tables hold thousands of schemas, and each of those
// members left empty in place took its bytes of a fresh page.
class Schema {
 public:
  // Identification and references.
  base::SparseString schema;                            // "$schema": the dialect; draft-07 names switch the rules, see Resolve
  base::SparseString id;                                // "$id"
  base::SparseString anchor;                            // "$anchor": a plain name, referred to as "#name"
  base::SparseString ref;                               // "$ref": "#", "#name" or a JSON pointer "#/$defs/x"; never empty when read
  base::SparseString dynamic_ref;                       // "$dynamicRef": kept and written; Resolve refuses it
  base::SparseString dynamic_anchor;                    // "$dynamicAnchor": in 2020-12 also a plain anchor for "$ref"
  base::SparseMap<std::string, SchemaPtr> defs;         // "$defs"
  base::SparseMap<std::string, SchemaPtr> definitions;  // "definitions" (draft-07's name)

  // Annotations: written and read, never asserted.
  std::string title;                                 // "title"
  std::string description;                           // "description"
  base::SparseOptional<base::json::Value> default_;  // "default" (may hold null)
  std::string format;                                // "format"
  SchemaPtr content_schema;                          // "contentSchema": walked (pointers may name it), never applied

  // Any value.
  std::vector<std::string> types;                              // "type": "null", "boolean", "object", "array", "number", "string", "integer"
  base::SparseOptional<std::vector<base::json::Value>> enum_;  // "enum"
  base::SparseOptional<base::json::Value> const_;              // "const" (may hold null)

  // Numbers.
  std::optional<double> minimum;                   // "minimum"
  std::optional<double> maximum;                   // "maximum"
  base::SparseOptional<double> exclusive_minimum;  // "exclusiveMinimum" (a number, as in draft-07 and later)
  base::SparseOptional<double> exclusive_maximum;  // "exclusiveMaximum"
  base::SparseOptional<double> multiple_of;        // "multipleOf", greater than 0

  // Strings; lengths count Unicode code points.
  base::SparseOptional<int64_t> min_length;   // "minLength"
  base::SparseOptional<int64_t> max_length;   // "maxLength"
  base::SparseOptional<std::string> pattern;  // "pattern": an ECMA-262 regular expression, unanchored

  // Arrays.
  SchemaPtr items;                                          // "items" as one schema
  base::SparseOptional<std::vector<SchemaPtr>> items_list;  // "items" as a list: draft-07's tuple form
  std::vector<SchemaPtr> prefix_items;                      // "prefixItems" (2020-12 tuples)
  SchemaPtr additional_items;                               // "additionalItems" (draft-07, after a tuple)
  std::optional<int64_t> min_items;                         // "minItems"
  std::optional<int64_t> max_items;                         // "maxItems"
  bool unique_items = false;                                // "uniqueItems"; written only when true
  SchemaPtr contains;                                       // "contains"
  base::SparseOptional<int64_t> min_contains;               // "minContains" (2020-12; 1 when absent)
  base::SparseOptional<int64_t> max_contains;               // "maxContains" (2020-12)
  SchemaPtr unevaluated_items;                              // "unevaluatedItems": kept and written; Resolve refuses it

  // Objects. "properties" is written in property_order first, then the
  // properties that the order does not name, in ascending byte order.
  std::map<std::string, SchemaPtr> properties;                                // "properties"
  std::vector<std::string> property_order;                                    // the order of "properties" when written
  std::vector<std::string> required;                                          // "required", in order
  SchemaPtr additional_properties;                                            // "additionalProperties": a schema, TrueSchema or FalseSchema
  base::SparseMap<std::string, SchemaPtr> pattern_properties;                 // "patternProperties": regex -> schema
  SchemaPtr property_names;                                                   // "propertyNames"
  base::SparseOptional<int64_t> min_properties;                               // "minProperties"
  base::SparseOptional<int64_t> max_properties;                               // "maxProperties"
  base::SparseMap<std::string, std::vector<std::string>> dependent_required;  // "dependentRequired" (2020-12)
  base::SparseMap<std::string, SchemaPtr> dependent_schemas;                  // "dependentSchemas" (2020-12)
  // "dependencies" (draft-07): each member is a schema or a list of names;
  // the two forms are held apart and written as one object in byte order.
  base::SparseMap<std::string, SchemaPtr> dependencies;
  base::SparseMap<std::string, std::vector<std::string>> dependencies_required;
  SchemaPtr unevaluated_properties;  // "unevaluatedProperties": kept and written; Resolve refuses it

  // Combinations and conditions.
  std::vector<SchemaPtr> all_of;  // "allOf"
  std::vector<SchemaPtr> any_of;  // "anyOf"
  std::vector<SchemaPtr> one_of;  // "oneOf"
  SchemaPtr not_;                 // "not"
  SchemaPtr if_;                  // "if"
  SchemaPtr then_;                // "then"
  SchemaPtr else_;                // "else"

  // Keywords this object does not know, in the order read, written back
  // unchanged after the known ones. Names of known keywords are not allowed
  // here; writing skips them.
  std::vector<std::pair<std::string, base::json::Value>> extra;

  // The empty schema: no keyword set, so it accepts every value (written true).
  bool IsTrue() const;
  // The schema whose only keyword is "not" with the empty schema: it refuses
  // every value (written false).
  bool IsFalse() const;

  // Sets the property `name` (replacing an earlier one in place) and puts it
  // at the end of property_order when it is new there. Returns *this.
  Schema& AddProperty(std::string name, SchemaPtr s);
  // The property's schema, or nullptr.
  Schema* FindProperty(std::string_view name) const;

  // A deep copy: every nested schema is a new object, so the copy shares
  // nothing with this one (a node held at two places here becomes two nodes).
  // The tree must not contain itself.
  SchemaPtr Clone() const;

  // The system's JSON codec hooks, so a Schema can be a member of a record.
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);
};

// A new empty schema (accepts everything).
SchemaPtr NewSchema();
// A new empty schema; the name says what it is for ("additionalProperties": true).
SchemaPtr TrueSchema();
// A new schema that refuses every value: "not" with the empty schema.
SchemaPtr FalseSchema();
// The process's one false schema, for builders that close many objects (a
// generated record's "additionalProperties"): a tree may hold it, and the
// empty schema inside it, at any number of places. Never write through it;
// Clone gives a copy of its own.
SchemaPtr SharedFalseSchema();
// A new schema with one type name: {"type": name}.
SchemaPtr TypeSchema(std::string name);

// ---------------------------------------------------------------- JSON form

// Write returns the schema as compact JSON text. It fails on a number that is
// not finite and on a tree nested more deeply than base::json::kMaxDepth
// schemas.
base::Result<std::string> Write(const Schema& s);
// WriteTo writes the schema into a writer; failures are recorded in the writer.
void WriteTo(base::json::Writer& w, const Schema& s);

// Read reads one JSON Schema document from text: true, false or an object.
// A text that is not JSON gives the JSON reader's error unchanged; a keyword
// whose value has the wrong JSON kind (such as {"type": 5}) gives an error
// that names the schema's location and the keyword.
base::Result<SchemaPtr> Read(std::string_view text);
// FromValue reads a schema from a generic JSON value, with Read's rules.
base::Result<SchemaPtr> FromValue(const base::json::Value& v);

// ---------------------------------------------------------------- validation

// ValidationError is the error Validate returns: where the value failed (a
// JSON pointer into the value, empty for the value itself) and why.
// Its message is `at "/rect": expected array, got string`, or the reason
// alone for the value itself.
//
// Beside the text it says which subschema failed and what kind of failure it
// is, so that callers can word their own sentences: the missing required
// members (all of one object's), the members not allowed, or the type wanted
// and found.
class ValidationError : public base::ErrorNode {
 public:
  enum class Kind { other, missingRequired, notAllowed, wrongType };

  ValidationError(std::string location, std::string reason)
      : location_(std::move(location)), reason_(std::move(reason)) {}
  std::string message() const override;
  const std::string& location() const { return location_; }
  const std::string& reason() const { return reason_; }

  Kind kind = Kind::other;
  std::vector<std::string> names;  // missingRequired, notAllowed: the members
  std::string want;                // wrongType: the type names wanted ("object", "string or null")
  std::string found;               // wrongType: the type given
  std::string schema_location;     // the failing subschema: a JSON pointer into the schema, "root" for the root

 private:
  std::string location_;
  std::string reason_;
};

// Resolved is the prepared, read-only form of one schema: the only form that
// validates. It is a cheap handle (copies share one compiled structure) and
// does not refer to the Schema it was made from. A default-constructed handle
// holds no schema and accepts every value.
class Resolved {
 public:
  Resolved() = default;

  explicit operator bool() const { return impl_ != nullptr; }

  // Validate checks a value. It keeps its working state on the stack, so any
  // number of threads may validate through one Resolved at once. It reports
  // the first failure as a ValidationError (an "anyOf" or "oneOf" lists its
  // branches' first failures). Values nested more deeply than
  // base::json::kMaxDepth, and reference chains that never reach a value's
  // member or element (such as {"$ref": "#"}), fail instead of recursing
  // without end; so does a check whose work runs away (a recursive "oneOf"
  // doubles it at every level), past a budget that grows with the value's
  // size, and a "pattern" or "patternProperties" search that backtracks past
  // its own bound. A bound met anywhere fails the value, even under "not".
  base::Error Validate(const base::json::Value& v) const;

  // Accepts checks JSON text without building a value: true only when
  // base::json::Parse reads the text and Validate accepts what it reads.
  // False when either fails, and also where the answer is not cheap to find
  // over the text (a repeated member name where a count depends on it,
  // "uniqueItems", an "enum" or "const" met by an array or object, a bound
  // met): Parse and Validate then give the answer and the report. Without a
  // schema it tells whether the text parses.
  bool Accepts(std::string_view text) const;

  struct Impl;

 private:
  friend base::Result<Resolved> Resolve(const Schema& root);
  explicit Resolved(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Resolve prepares a schema for validation, once. The rules are those of
// draft 2020-12 unless the root's "$schema" names draft-07; then "items" may
// be a list (a tuple, with "additionalItems" after it), and a schema with
// "$ref" is that reference alone (its other keywords are ignored). In draft
// 2020-12 "$ref" applies beside the other keywords and "items" must be one
// schema.
//
// References stay inside the document: "#" (the root), "#name" (an "$anchor",
// or in draft-07 an "$id" of the form "#name") and JSON pointers such as
// "#/$defs/x" or "#/definitions/x". Nothing is ever loaded.
//
// It fails, naming the schema's location, on: a reference to another
// document, an unknown anchor or a pointer that names no schema, an anchor
// defined twice or not a valid name, one schema object at two places of the
// tree, an unknown or repeated type name, a negative count, a "multipleOf"
// that is not greater than 0, a "pattern" or "patternProperties" name that is
// not a valid regular expression, an "items" list in draft 2020-12, and a tree
// nested more deeply than base::json::kMaxDepth schemas.
base::Result<Resolved> Resolve(const Schema& root);

}  // namespace internal::jsonschema
