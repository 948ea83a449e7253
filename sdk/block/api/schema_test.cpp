#include "sdk/block/api/schema.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "base/json/json.h"
#include "base/time.h"

namespace sdk::block::api {

namespace jsonschema = ::internal::jsonschema;
namespace {

using base::json::Value;

// The schema as a generic tree, for comparisons that ignore keyword order.
Value AsTree(const jsonschema::Schema& s) {
  auto text = jsonschema::Write(s);
  EXPECT_TRUE(text) << text.error().message();
  auto v = base::json::Parse(text.value_or("null"));
  EXPECT_TRUE(v) << v.error().message();
  return v.value_or(Value());
}

Value Parsed(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Value());
}

#define EXPECT_SCHEMA(schema, json) EXPECT_EQ(AsTree(schema), Parsed(json)) << *jsonschema::Write(schema)

struct Inner {
  std::string name;
  JOV_JSON_FIELDS(field(&Inner::name, "name", "The inner name."))
};

struct Base {
  int32_t id = 0;
  std::string kind;
  JOV_JSON_FIELDS(field(&Base::id, "id", "The ID."), field(&Base::kind, "kind", omitempty))
};

struct Golden {
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  bool b = false;
  std::string s;
  std::optional<uint8_t> opt_u8;
  std::optional<std::string> opt_s;
  std::vector<std::string> list;
  std::vector<int32_t> list_opt;
  std::array<double, 4> fixed{};
  std::map<std::string, Inner> by_name;
  Value any;
  base::json::Raw raw;
  Inner inner;
  std::optional<Inner> maybe;
  base::Time at;
  uint32_t zero = 0;
  int hidden = 0;  // not declared: not part of the JSON form
  JOV_JSON_FIELDS(field(&Golden::i8, "i8"), field(&Golden::i16, "i16"), field(&Golden::i32, "i32"),
                  field(&Golden::i64, "i64"), field(&Golden::u8, "u8"), field(&Golden::u16, "u16"),
                  field(&Golden::u32, "u32"), field(&Golden::u64, "u64"), field(&Golden::f, "f"),
                  field(&Golden::d, "d"), field(&Golden::b, "b"), field(&Golden::s, "s", "A string."),
                  field(&Golden::opt_u8, "opt_u8"), field(&Golden::opt_s, "opt_s", omitempty, "Maybe a string."),
                  field(&Golden::list, "list"), field(&Golden::list_opt, "list_opt", omitempty),
                  field(&Golden::fixed, "fixed"), field(&Golden::by_name, "by_name"), field(&Golden::any, "any"),
                  field(&Golden::raw, "raw"), field(&Golden::inner, "inner", "The inner record."),
                  field(&Golden::maybe, "maybe"), field(&Golden::at, "at"), field(&Golden::zero, "zero", omitzero))
};

TEST(SchemaOf, Golden) {
  auto s = SchemaOf<Golden>();
  EXPECT_SCHEMA(*s, R"({
    "type": "object",
    "additionalProperties": false,
    "properties": {
      "i8": {"type": "integer", "minimum": -128, "maximum": 127},
      "i16": {"type": "integer", "minimum": -32768, "maximum": 32767},
      "i32": {"type": "integer", "minimum": -2147483648, "maximum": 2147483647},
      "i64": {"type": "integer"},
      "u8": {"type": "integer", "minimum": 0, "maximum": 255},
      "u16": {"type": "integer", "minimum": 0, "maximum": 65535},
      "u32": {"type": "integer", "minimum": 0, "maximum": 4294967295},
      "u64": {"type": "integer", "minimum": 0},
      "f": {"type": "number"},
      "d": {"type": "number"},
      "b": {"type": "boolean"},
      "s": {"type": "string", "description": "A string."},
      "opt_u8": {"type": ["null", "integer"], "minimum": 0, "maximum": 255},
      "opt_s": {"type": ["null", "string"], "description": "Maybe a string."},
      "list": {"type": ["null", "array"], "items": {"type": "string"}},
      "list_opt": {"type": ["null", "array"], "items": {"type": "integer", "minimum": -2147483648, "maximum": 2147483647}},
      "fixed": {"type": "array", "items": {"type": "number"}, "minItems": 4, "maxItems": 4},
      "by_name": {"type": "object", "additionalProperties": {
        "type": "object", "additionalProperties": false,
        "properties": {"name": {"type": "string", "description": "The inner name."}}, "required": ["name"]}},
      "any": true,
      "raw": true,
      "inner": {"type": "object", "additionalProperties": false, "description": "The inner record.",
        "properties": {"name": {"type": "string", "description": "The inner name."}}, "required": ["name"]},
      "maybe": {"type": ["null", "object"], "additionalProperties": false,
        "properties": {"name": {"type": "string", "description": "The inner name."}}, "required": ["name"]},
      "at": {"type": "string"},
      "zero": {"type": "integer", "minimum": 0, "maximum": 4294967295}
    },
    "required": ["i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f", "d", "b", "s", "opt_u8",
                 "list", "fixed", "by_name", "any", "raw", "inner", "maybe", "at"]
  })");
  // Properties keep declaration order, and required its order.
  std::vector<std::string> order = {"i8",    "i16",     "i32", "i64", "u8",     "u16",   "u32",  "u64",
                                    "f",     "d",       "b",   "s",   "opt_u8", "opt_s", "list", "list_opt",
                                    "fixed", "by_name", "any", "raw", "inner",  "maybe", "at",   "zero"};
  EXPECT_EQ(s->property_order, order);
  EXPECT_EQ(s->required.front(), "i8");
  EXPECT_EQ(s->required.back(), "at");
  EXPECT_TRUE(s->description.empty());
}

struct Embedding {
  std::string before;
  Base base;
  std::optional<int64_t> after;
  JOV_JSON_FIELDS(field(&Embedding::before, "before"), embed(&Embedding::base), field(&Embedding::after, "after"))
};

TEST(SchemaOf, EmbeddedMembersAtTheirPlace) {
  auto s = SchemaOf<Embedding>();
  EXPECT_SCHEMA(*s, R"({
    "type": "object", "additionalProperties": false,
    "properties": {
      "before": {"type": "string"},
      "id": {"type": "integer", "minimum": -2147483648, "maximum": 2147483647, "description": "The ID."},
      "kind": {"type": "string"},
      "after": {"type": ["null", "integer"]}
    },
    "required": ["before", "id", "after"]
  })");
  EXPECT_EQ(s->property_order, (std::vector<std::string>{"before", "id", "kind", "after"}));
}

// The outer "id" hides the embedded one, as in the codec.
struct Hiding {
  Base base;
  std::string id;
  JOV_JSON_FIELDS(embed(&Hiding::base), field(&Hiding::id, "id", omitempty, "The outer ID."))
};

TEST(SchemaOf, OuterMemberHidesEmbeddedOne) {
  auto s = SchemaOf<Hiding>();
  EXPECT_SCHEMA(*s, R"({"type": "object", "additionalProperties": false,
    "properties": {"kind": {"type": "string"}, "id": {"type": "string", "description": "The outer ID."}}})");
  EXPECT_EQ(s->property_order, (std::vector<std::string>{"kind", "id"}));
  EXPECT_EQ(*base::json::Marshal(Hiding{{7, "k"}, "x"}), R"({"kind":"k","id":"x"})");
}

struct Empty {
  JOV_JSON_FIELDS()
};

TEST(SchemaOf, EmptyRecord) {
  auto s = SchemaOf<Empty>();
  EXPECT_SCHEMA(*s, R"({"type": "object", "additionalProperties": false})");
  auto opened = openSchema(s);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_SCHEMA(**opened, R"({"type": "object"})");
}

struct Twice {
  Inner a;
  Inner b;
  std::vector<Inner> more;
  JOV_JSON_FIELDS(field(&Twice::a, "a"), field(&Twice::b, "b"), field(&Twice::more, "more"))
};

TEST(SchemaOf, OneTypeSideBySideIsNoRecursion) {
  auto s = SchemaOf<Twice>();
  EXPECT_EQ(s->property_order.size(), 3u);
  // Each use is its own object, so the tree resolves.
  EXPECT_TRUE(jsonschema::Resolve(*s));
}

// A record with its own JSON form: described only through the options.
struct Rect {
  double x = 0, y = 0;
  void write_json(base::json::Writer& w) const {
    w.begin_array();
    w.number(x);
    w.number(y);
    w.end_array();
  }
  base::Error read_json(base::json::Reader& r) {
    return r.read_array([](base::json::Reader& rr) { return rr.skip(); });
  }
};

struct Placed {
  Rect rect;
  std::optional<Rect> maybe;
  std::string id;
  std::optional<std::string> id2;
  JOV_JSON_FIELDS(field(&Placed::rect, "rect", "Where it is."), field(&Placed::maybe, "maybe"),
                  field(&Placed::id, "id"), field(&Placed::id2, "id2", omitempty))
};

jsonschema::ConstSchemaPtr RectSchema() {
  auto s = jsonschema::TypeSchema("array");
  s->items = jsonschema::TypeSchema("number");
  s->min_items = 2;
  s->max_items = 2;
  s->description = "A point.";
  return s;
}

TEST(SchemaOf, ExplicitSchemaFromOptions) {
  SchemaOptions opts;
  opts.Set<Rect>(RectSchema());
  auto nullable_id = jsonschema::NewSchema();
  nullable_id->types = {"string", "null"};
  opts.Set<std::string>(nullable_id);
  std::string before = *jsonschema::Write(*opts.types.at(typeid(Rect)));

  auto s = SchemaOf<Placed>(opts);
  EXPECT_SCHEMA(*s, R"({
    "type": "object", "additionalProperties": false,
    "properties": {
      "rect": {"type": "array", "items": {"type": "number"}, "minItems": 2, "maxItems": 2, "description": "Where it is."},
      "maybe": {"type": ["null", "array"], "items": {"type": "number"}, "minItems": 2, "maxItems": 2, "description": "A point."},
      "id": {"type": ["string", "null"]},
      "id2": {"type": ["string", "null"]}
    },
    "required": ["rect", "maybe", "id"]
  })");
  // A list that has "null" keeps its order.
  EXPECT_EQ(s->FindProperty("id2")->types, (std::vector<std::string>{"string", "null"}));
  // The options' schemas are copied, never changed.
  EXPECT_EQ(*jsonschema::Write(*opts.types.at(typeid(Rect))), before);
  EXPECT_NE(s->FindProperty("rect"), opts.types.at(typeid(Rect)).get());
  EXPECT_TRUE(jsonschema::Resolve(*s));
}

TEST(SchemaOf, NullableEntryWithoutNullGetsItFirst) {
  auto two = jsonschema::NewSchema();
  two->types = {"string", "number"};
  SchemaOptions opts;
  opts.Set<Rect>(two);
  auto s = SchemaOf<Placed>(opts);
  EXPECT_EQ(s->FindProperty("rect")->types, (std::vector<std::string>{"string", "number"}));
  EXPECT_EQ(s->FindProperty("maybe")->types, (std::vector<std::string>{"null", "string", "number"}));
}

TEST(SchemaOf, OptionsReplaceTheBuiltInTimeEntry) {
  struct At {
    base::Time at;
    JOV_JSON_FIELDS(field(&At::at, "at"))
  };
  EXPECT_SCHEMA(*SchemaOf<At>()->FindProperty("at"), R"({"type": "string"})");
  auto t = jsonschema::TypeSchema("string");
  t->format = "date-time";
  SchemaOptions opts;
  opts.Set<base::Time>(t);
  EXPECT_SCHEMA(*SchemaOf<At>(opts)->FindProperty("at"), R"({"type": "string", "format": "date-time"})");
}

TEST(SchemaOf, EntryForEnumValuesMadeNullable) {
  struct Move {
    std::optional<std::string> side;
    JOV_JSON_FIELDS(field(&Move::side, "side", omitempty))
  };
  auto side = jsonschema::TypeSchema("string");
  side->enum_ = std::vector<Value>{"before", "after"};
  SchemaOptions opts;
  opts.Set<std::string>(side);
  auto s = SchemaOf<Move>(opts);
  EXPECT_SCHEMA(*s->FindProperty("side"), R"({"type": ["null", "string"], "enum": ["before", "after"]})");
  // null passes the type but not the enum; leaving the member out passes.
  auto r = jsonschema::Resolve(*s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Validate(Parsed(R"({"side": null})")));
  EXPECT_FALSE(r->Validate(Parsed(R"({})")));
  EXPECT_FALSE(r->Validate(Parsed(R"({"side": "after"})")));
}

// A tree node that contains itself: only an options entry can describe it,
// through an anchor and references to it.
struct Node {
  std::string id;
  std::vector<Node> children;
  JOV_JSON_FIELDS(field(&Node::id, "id"), field(&Node::children, "children"))
};
struct Tree {
  Node root;
  JOV_JSON_FIELDS(field(&Tree::root, "root", "The root node."))
};

jsonschema::ConstSchemaPtr NodeSchema() {
  auto node = jsonschema::NewSchema();
  node->anchor = "tree-node";
  node->types = {"object"};
  node->AddProperty("id", jsonschema::TypeSchema("string"));
  auto children = jsonschema::NewSchema();
  children->types = {"array", "null"};
  auto ref = jsonschema::NewSchema();
  ref->ref = "#tree-node";
  children->items = ref;
  node->AddProperty("children", children);
  node->required = {"id"};
  return node;
}

TEST(SchemaOf, RecursiveRecordThroughAnchor) {
  SchemaOptions opts;
  opts.Set<Node>(NodeSchema());
  auto s = SchemaOf<Tree>(opts);
  EXPECT_SCHEMA(*s, R"({
    "type": "object", "additionalProperties": false,
    "properties": {
      "root": {"$anchor": "tree-node", "type": "object", "description": "The root node.",
        "properties": {"id": {"type": "string"},
                       "children": {"type": ["array", "null"], "items": {"$ref": "#tree-node"}}},
        "required": ["id"]}
    },
    "required": ["root"]
  })");
  auto r = resolveInputSchema(s, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Validate(Parsed(R"({"root": {"id": "a", "children": [{"id": "b", "children": [{"id": "c"}]}]}})")));
  EXPECT_TRUE(r->Validate(Parsed(R"({"root": {"id": "a", "children": [{"id": "b", "children": [{"x": 1}]}]}})")));
}

using SchemaOfDeath = ::testing::Test;

struct WithMap {
  std::map<int, std::string> m;
  JOV_JSON_FIELDS(field(&WithMap::m, "m"))
};
struct EmptyDescription {
  int a = 0;
  JOV_JSON_FIELDS(field(&EmptyDescription::a, "a", ""))
};
struct EqualsFirst {
  int a = 0;
  JOV_JSON_FIELDS(field(&EqualsFirst::a, "a", "mode=fast makes it quick"))
};
struct EqualsLater {
  int a = 0;
  JOV_JSON_FIELDS(field(&EqualsLater::a, "a", "The mode=fast setting."))
};
struct NoSchemaMember {
  Rect r;
  JOV_JSON_FIELDS(field(&NoSchemaMember::r, "r"))
};
struct NoSchemaItems {
  std::vector<Rect> r;
  JOV_JSON_FIELDS(field(&NoSchemaItems::r, "r"))
};

TEST(SchemaOfDeath, FatalErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SchemaOptions a, b;
  EXPECT_DEATH(SchemaOf<Empty>(a, b), "^SchemaOf accepts at most one options value\n");
  EXPECT_DEATH(SchemaOf<Node>(), "^generating schema for sdk::block::api::\\{anonymous\\}::Node: .*contains itself");
  EXPECT_DEATH(SchemaOf<WithMap>(), "^generating schema for .*WithMap: .*keys that are not strings");
  EXPECT_DEATH(SchemaOf<EmptyDescription>(), "^generating schema for .*EmptyDescription: .*empty description");
  EXPECT_DEATH(SchemaOf<EqualsFirst>(), "^generating schema for .*EqualsFirst: .*\"mode=fast makes it quick\"");
  EXPECT_DEATH(SchemaOf<NoSchemaMember>(), "^generating schema for .*NoSchemaMember: .*no schema for type .*Rect");
  EXPECT_DEATH(SchemaOf<NoSchemaItems>(), "^generating schema for .*NoSchemaItems: .*items of .*no schema for type");
}

TEST(SchemaOf, ByteStringsAreText) {
  // Written as base64 text, so described as a string, not a list of numbers.
  struct Blob {
    base::json::Bytes data;
    std::optional<base::json::Bytes> more;
    JOV_JSON_FIELDS(field(&Blob::data, "data"), field(&Blob::more, "more", omitempty))
  };
  EXPECT_SCHEMA(*SchemaOf<Blob>(), R"({"type": "object", "additionalProperties": false,
    "properties": {"data": {"type": "string"}, "more": {"type": ["null", "string"]}}, "required": ["data"]})");
}

TEST(SchemaOf, HashMapsAreObjectsToo) {
  // Described by their shape, though the codec writes only ordered maps.
  struct Counts {
    std::unordered_map<std::string, uint8_t> by_name;
    std::optional<std::unordered_map<std::string, bool>> flags;
    JOV_JSON_FIELDS(field(&Counts::by_name, "by_name"), field(&Counts::flags, "flags", omitempty))
  };
  EXPECT_SCHEMA(*SchemaOf<Counts>(), R"({"type": "object", "additionalProperties": false,
    "properties": {"by_name": {"type": "object", "additionalProperties": {"type": "integer", "minimum": 0, "maximum": 255}},
                   "flags": {"type": ["null", "object"], "additionalProperties": {"type": "boolean"}}},
    "required": ["by_name"]})");
}

TEST(SchemaOf, EqualsAfterTheFirstSpaceIsFine) {
  EXPECT_EQ(SchemaOf<EqualsLater>()->FindProperty("a")->description, "The mode=fast setting.");
}

TEST(SchemaOf, NewObjectEveryCall) {
  auto a = SchemaOf<Inner>();
  auto b = SchemaOf<Inner>();
  EXPECT_NE(a.get(), b.get());
  a->description = "changed";
  EXPECT_TRUE(SchemaOf<Inner>()->description.empty());
}

TEST(OpenSchema, RemovesOnlyFalseAdditionalProperties) {
  auto s = jsonschema::Read(R"({
    "type": "object", "additionalProperties": false,
    "properties": {
      "list": {"type": "array", "items": {"type": "object", "additionalProperties": false}},
      "either": {"anyOf": [{"type": "object", "additionalProperties": false}, {"type": "string"}]},
      "map": {"type": "object", "additionalProperties": {"type": "object", "additionalProperties": false}},
      "open": {"type": "object", "additionalProperties": true},
      "additionalProperties": {"type": "object", "additionalProperties": false}
    },
    "required": ["list"]
  })");
  ASSERT_TRUE(s) << s.error().message();
  std::string before = *jsonschema::Write(**s);
  auto opened = openSchema(*s);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_SCHEMA(**opened, R"({
    "type": "object",
    "properties": {
      "list": {"type": "array", "items": {"type": "object"}},
      "either": {"anyOf": [{"type": "object"}, {"type": "string"}]},
      "map": {"type": "object", "additionalProperties": {"type": "object"}},
      "open": {"type": "object", "additionalProperties": true},
      "additionalProperties": {"type": "object"}
    },
    "required": ["list"]
  })");
  EXPECT_EQ(*jsonschema::Write(**s), before);  // the declared schema is unchanged
  auto none = openSchema(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

struct Nest {
  Inner inner;
  std::vector<Inner> list;
  std::optional<Inner> maybe;
  std::map<std::string, Inner> by_name;
  JOV_JSON_FIELDS(field(&Nest::inner, "inner"), field(&Nest::list, "list"), field(&Nest::maybe, "maybe"),
                  field(&Nest::by_name, "by_name"))
};

// Every generated record is closed by the one false schema they share. A
// strict schema refuses an undeclared member at each level; opening one
// (a copy, with the false schemas taken out) accepts them, and leaves the
// declared schema and the next one made as closed as before.
TEST(SchemaOf, ClosedRecordsShareOneFalseSchemaAndOpeningLeavesItClosed) {
  auto s = SchemaOf<Nest>();
  const jsonschema::Schema* shared = jsonschema::SharedFalseSchema().get();
  EXPECT_EQ(s->additional_properties.get(), shared);
  EXPECT_EQ(s->FindProperty("inner")->additional_properties.get(), shared);
  EXPECT_EQ(s->FindProperty("list")->items->additional_properties.get(), shared);
  const std::string declared = *jsonschema::Write(*s);
  const std::string ok = R"("inner": {"name": "a"}, "list": [{"name": "b"}], "maybe": null, "by_name": {})";
  struct Case {
    std::string value;
    std::string strict;  // the strict schema's error; the opened one accepts every case
  };
  const Case cases[] = {
      {"{" + ok + "}", ""},
      {"{" + ok + R"(, "x": 1})", R"(additional property "x" not allowed)"},
      {R"({"inner": {"name": "a", "x": 1}, "list": [], "maybe": null, "by_name": {}})",
       R"(at "/inner": additional property "x" not allowed)"},
      {R"({"inner": {"name": "a"}, "list": [{"name": "b"}, {"name": "c", "x": 1}], "maybe": null, "by_name": {}})",
       R"(at "/list/1": additional property "x" not allowed)"},
      {R"({"inner": {"name": "a"}, "list": [], "maybe": {"name": "m", "x": 1}, "by_name": {}})",
       R"(at "/maybe": additional property "x" not allowed)"},
      {R"({"inner": {"name": "a"}, "list": [], "maybe": null, "by_name": {"k": {"name": "n", "x": 1}}})",
       R"(at "/by_name/k": additional property "x" not allowed)"},
  };
  for (int round = 0; round < 2; ++round) {
    auto strict = resolveInputSchema(SchemaOf<Nest>(), true);
    ASSERT_TRUE(strict) << strict.error().message();
    auto opened = resolveInputSchema(s, false);
    ASSERT_TRUE(opened) << opened.error().message();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      base::Error refused = strict->Validate(Parsed(c.value));
      EXPECT_EQ(refused ? refused.message() : "", c.strict);
      EXPECT_FALSE(opened->Validate(Parsed(c.value)));
    }
  }
  EXPECT_EQ(*jsonschema::Write(*s), declared);
  EXPECT_EQ(*jsonschema::Write(*SchemaOf<Nest>()), declared);
  EXPECT_TRUE(shared->IsFalse());
}

// Opening a schema's JSON form: write it, parse it, open the tree, write
// and read it again.
jsonschema::SchemaPtr openedByText(const jsonschema::Schema& s) {
  auto tree = base::json::Parse(*jsonschema::Write(s));
  openTree(*tree);
  return *jsonschema::Read(*base::json::Write(*tree));
}

TEST(OpenSchema, OpensAsItsJSONFormWouldBeOpened) {
  const char* cases[] = {
      // A false schema made only by opening stays: its parent was opened first.
      R"({"additionalProperties": {"not": {"additionalProperties": false}}})",
      R"({"type": "object", "additionalProperties": false, "properties": {"additionalProperties": false,
          "a": {"type": "object", "additionalProperties": false}, "b": true}, "required": ["a"]})",
      R"({"default": {"additionalProperties": false, "x": [{"additionalProperties": false}]},
          "const": [{"additionalProperties": false}], "enum": [{"additionalProperties": false, "y": 1}, 2]})",
      R"({"$defs": {"additionalProperties": false, "d": {"type": "object", "additionalProperties": false}},
          "definitions": {"additionalProperties": false}, "$ref": "#/$defs/d"})",
      R"({"patternProperties": {"additionalProperties": false, "^x": {"additionalProperties": false}},
          "dependentSchemas": {"additionalProperties": false, "k": {"additionalProperties": false}},
          "dependencies": {"additionalProperties": false, "b": ["c"], "e": {"additionalProperties": false}}})",
      R"({"x-extra": {"additionalProperties": false, "k": [{"additionalProperties": false}]}})",
      R"({"$schema": "http://json-schema.org/draft-07/schema#", "items": [{"additionalProperties": false}],
          "additionalItems": {"additionalProperties": false}})",
      R"({"prefixItems": [{"additionalProperties": false}], "items": {"additionalProperties": false},
          "contains": {"additionalProperties": false}, "propertyNames": {"additionalProperties": false},
          "allOf": [{"additionalProperties": false}], "anyOf": [false, {"additionalProperties": false}],
          "oneOf": [{"additionalProperties": false}], "not": {"additionalProperties": false},
          "if": {"additionalProperties": false}, "then": {"additionalProperties": false},
          "else": {"additionalProperties": false}, "contentSchema": {"additionalProperties": false}})",
      R"({"additionalProperties": true, "properties": {"o": {"additionalProperties": {"type": "string"}}}})",
      R"(false)",
      R"(true)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto s = jsonschema::Read(text);
    ASSERT_TRUE(s) << s.error().message();
    auto opened = openSchema(*s);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*jsonschema::Write(**opened), *jsonschema::Write(*openedByText(**s)));
    EXPECT_EQ((*opened)->property_order, openedByText(**s)->property_order);
  }

  // A builder's schema: an order that misses a property or names one twice,
  // a member without a schema, one schema at two places.
  auto shared = jsonschema::TypeSchema("object");
  shared->additional_properties = jsonschema::FalseSchema();
  auto built = jsonschema::TypeSchema("object");
  built->properties = {{"b", shared}, {"a", shared}, {"c", nullptr}, {"additionalProperties", jsonschema::FalseSchema()}};
  built->property_order = {"c", "c", "gone", "additionalProperties"};
  built->all_of = {nullptr, shared};
  auto opened = openSchema(built);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*jsonschema::Write(**opened), *jsonschema::Write(*openedByText(*built)));
  EXPECT_EQ((*opened)->property_order, openedByText(*built)->property_order);
  EXPECT_TRUE(jsonschema::Resolve(**opened));
  EXPECT_TRUE(shared->additional_properties);  // the declared schema is unchanged

  // Nested past what the JSON reader takes, or not: opened as the text would
  // be, or refused as it is.
  for (int levels : {10, 24, 25, 40, 60}) {
    SCOPED_TRACE(levels);
    auto root = jsonschema::TypeSchema("object");
    jsonschema::Schema* at = root.get();
    for (int i = 0; i < levels; i++) {
      auto next = jsonschema::TypeSchema("object");
      next->additional_properties = jsonschema::FalseSchema();
      at->AddProperty("a", next);
      at = next.get();
    }
    auto text = jsonschema::Write(*root);
    auto tree = text ? base::json::Parse(*text) : base::Result<Value>(base::Unexpected(text.error()));
    auto got = openSchema(root);
    ASSERT_EQ(bool(got), bool(tree));
    if (got) {
      EXPECT_EQ(*jsonschema::Write(**got), *jsonschema::Write(*openedByText(*root)));
    }
  }
}

TEST(OpenTree, LeavesOtherValuesAlone) {
  Value v = Parsed(R"([{"additionalProperties": false, "a": {"additionalProperties": 0}}, "additionalProperties", 1])");
  openTree(v);
  EXPECT_EQ(v, Parsed(R"([{"a": {"additionalProperties": 0}}, "additionalProperties", 1])"));
}

TEST(ResolveInputSchema, StrictAndOpened) {
  auto s = SchemaOf<Inner>();
  auto opened = resolveInputSchema(s, false);
  auto strict = resolveInputSchema(s, true);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(strict) << strict.error().message();
  Value extra = Parsed(R"({"name": "x", "other": 1})");
  EXPECT_FALSE(opened->Validate(extra));
  EXPECT_TRUE(strict->Validate(extra));
  // The declared schema stays closed.
  EXPECT_TRUE(s->additional_properties && s->additional_properties->IsFalse());

  for (bool st : {false, true}) {
    auto none = resolveInputSchema(nullptr, st);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
}

TEST(ResolveInputSchema, Errors) {
  auto outside = jsonschema::Read(R"({"$ref": "other.json#x"})");
  ASSERT_TRUE(outside);
  auto r = resolveInputSchema(*outside, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("resolving input schema: ")) << r.error().message();

  // One object at two places of the tree.
  auto shared = jsonschema::TypeSchema("string");
  auto twice = jsonschema::TypeSchema("object");
  twice->AddProperty("a", shared);
  twice->AddProperty("b", shared);
  auto strict = resolveInputSchema(twice, true);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().message().starts_with("resolving input schema: ")) << strict.error().message();

  auto nan = jsonschema::TypeSchema("number");
  nan->minimum = std::numeric_limits<double>::quiet_NaN();
  auto open = resolveInputSchema(nan, false);
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().message().starts_with("opening input schema: ")) << open.error().message();
}

}  // namespace
}  // namespace sdk::block::api
