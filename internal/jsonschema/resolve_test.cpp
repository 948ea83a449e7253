/*
 * Exercises Resolve on schema trees read from JSON text or built by hand, checking the error text
 * as closely as the verdict. Text cases go through Read first, which must succeed, so that a
 * refusal can be pinned on Resolve. The table-driven tests put the schema text in a SCOPED_TRACE,
 * so a failure shows which row broke. Hand-built trees cover what text cannot express, such as one
 * object at two places or a schema that contains itself. Some tests also run the resolved form and
 * compare its verdicts and schema locations.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "internal/jsonschema/schema.h"

namespace internal::jsonschema {
namespace {

// These schemas have a shape that Read accepts but a meaning that Resolve must refuse: dangling
// references, clashing anchors, unknown types, negative counts and unsupported keywords.
TEST(ResolveTest, RefusesBadSchemas) {
  struct Case {
    const char* schema;
    // Null means that the message ends in the regex engine's own words, so just its beginning is
    // compared.
    const char* error;
  };
  // References must land on a schema, not merely on a JSON value: "#/properties" names the map
  // around the schemas, and "#/x-extra/a" lies inside an unknown keyword, so both fail. Array
  // indexes are strict too: with two elements under "anyOf", "01" is refused for its leading zero
  // and "2" for being one past the end.
  const Case cases[] = {
      {R"({"$ref":"other.json#/a"})",
       R"(schema: "$ref" "other.json#/a" names another document; only references inside this schema are supported)"},
      {R"({"properties":{"a":{"$ref":"https://example.com/s.json"}}})",
       R"(schema at "/properties/a": "$ref" "https://example.com/s.json" names another document; only references inside this schema are supported)"},
      {R"({"items":{"$ref":"#nowhere"}})", R"(schema at "/items": "$ref" "#nowhere": no anchor "nowhere" in this schema)"},
      {R"({"$ref":"#/$defs/missing","$defs":{"a":true}})", R"(schema: "$ref" "#/$defs/missing": no schema at "/$defs/missing")"},
      {R"({"$ref":"#/properties"})", R"(schema: "$ref" "#/properties": no schema at "/properties")"},
      {R"({"$ref":"#/x-extra/a","x-extra":{"a":{}}})", R"(schema: "$ref" "#/x-extra/a": no schema at "/x-extra/a")"},
      {R"({"$ref":"#/anyOf/01","anyOf":[true,true]})", R"(schema: "$ref" "#/anyOf/01": no schema at "/anyOf/01")"},
      {R"({"$ref":"#/anyOf/2","anyOf":[true,true]})", R"(schema: "$ref" "#/anyOf/2": no schema at "/anyOf/2")"},
      {R"({"$ref":"#/%zz"})", R"(schema: "$ref" "#/%zz" is not a valid URI fragment)"},
      {R"({"$defs":{"a":{"$anchor":"n"},"b":{"$anchor":"n"}}})", R"(schema at "/$defs/b": anchor "n" is also defined at "/$defs/a")"},
      {R"({"$anchor":"1st"})", R"(schema: "$anchor" "1st" is not a valid anchor name)"},
      {R"({"type":"strin"})", R"(schema: unknown type "strin")"},
      {R"({"items":{"type":["string","null","string"]}})", R"(schema at "/items": type "string" is listed twice)"},
      {R"({"minItems":-1})", R"(schema: "minItems" must not be negative, got -1)"},
      {R"({"properties":{"a":{"maxLength":-2}}})", R"(schema at "/properties/a": "maxLength" must not be negative, got -2)"},
      {R"({"minProperties":-1})", R"(schema: "minProperties" must not be negative, got -1)"},
      {R"({"multipleOf":0})", R"(schema: "multipleOf" must be greater than 0, got 0)"},
      {R"({"multipleOf":-2})", R"(schema: "multipleOf" must be greater than 0, got -2)"},
      {R"({"pattern":"("})", nullptr},
      {R"({"patternProperties":{"[":true}})", nullptr},
      {R"({"items":[{"type":"string"}]})",
       R"(schema: "items" must be one schema in draft 2020-12; a tuple is "prefixItems")"},
      {R"({"unevaluatedProperties":false})", R"(schema: keyword "unevaluatedProperties" is not supported)"},
      {R"({"properties":{"a":{"unevaluatedItems":false}}})",
       R"(schema at "/properties/a": keyword "unevaluatedItems" is not supported)"},
      {R"({"$dynamicRef":"#x"})", R"(schema: keyword "$dynamicRef" is not supported)"},
      {R"({"minContains":-1})", R"(schema: "minContains" must not be negative, got -1)"},
      {R"({"dependentSchemas":{"a":{"$ref":"#nope"}}})",
       R"(schema at "/dependentSchemas/a": "$ref" "#nope": no anchor "nope" in this schema)"},
      {R"({"$defs":{"a":{"$anchor":"n"},"b":{"$dynamicAnchor":"n"}}})",
       R"(schema at "/$defs/b": anchor "n" is also defined at "/$defs/a")"},
      {R"({"$dynamicAnchor":"1st"})", R"(schema: "$dynamicAnchor" "1st" is not a valid anchor name)"},
      {R"({"$ref":"#/contains","items":true})", R"(schema: "$ref" "#/contains": no schema at "/contains")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto s = Read(c.schema);
    // The ASSERT forms leave the test here, since error() below may be asked for just when there
    // is one.
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto r = Resolve(**s);
    ASSERT_FALSE(r.has_value());
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      // The prefix stops before the closing quote on purpose, so that it fits both "pattern" and
      // "patternProperties".
      EXPECT_THAT(r.error().message(), testing::StartsWith("schema: invalid \"pattern"));
    }
  }
}

// A child that fails must not leave behind what its parent had built so far
// (LeakSanitizer watches), and the error names the child's place. Names are
// longer than the short-string buffer, so that a lost copy is a lost block.
TEST(ResolveTest, FailingChildrenNameTheirPlace) {
  struct Case {
    const char* schema;
    // The JSON pointer expected in the message; array elements appear by their zero-based index.
    const char* place;
  };
  // Rows with two names put the good child first, both in the text and in byte order, so that
  // something may already be built when the bad one fails. The last row checks that a pointer
  // grows through four kinds of nesting: a property, "items", an "anyOf" element and "not".
  const Case cases[] = {
      {R"({"properties":{"a_property_name_longer_than_sso":{"type":"bogus"}}})", "/properties/a_property_name_longer_than_sso"},
      {R"({"properties":{"a_property_name_longer_than_sso":{},"b_property_name_longer_than_sso":{"type":"bogus"}}})",
       "/properties/b_property_name_longer_than_sso"},
      {R"({"patternProperties":{"^x":{"type":"bogus"}}})", "/patternProperties/^x"},
      {R"({"patternProperties":{"^a_pattern_longer_than_sso":{},"^x":{"type":"bogus"}}})", "/patternProperties/^x"},
      {R"({"items":{"type":"bogus"}})", "/items"},
      {R"({"prefixItems":[true,{"type":"bogus"}]})", "/prefixItems/1"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[true,{"type":"bogus"}]})", "/items/1"},
      {R"({"additionalItems":{"type":"bogus"}})", "/additionalItems"},
      {R"({"allOf":[{"type":"bogus"}]})", "/allOf/0"},
      {R"({"anyOf":[true,{"type":"bogus"}]})", "/anyOf/1"},
      {R"({"oneOf":[true,true,{"type":"bogus"}]})", "/oneOf/2"},
      {R"({"not":{"type":"bogus"}})", "/not"},
      {R"({"if":{"type":"bogus"}})", "/if"},
      {R"({"if":true,"then":{"type":"bogus"}})", "/then"},
      {R"({"if":true,"else":{"type":"bogus"}})", "/else"},
      {R"({"additionalProperties":{"type":"bogus"}})", "/additionalProperties"},
      {R"({"propertyNames":{"type":"bogus"}})", "/propertyNames"},
      {R"({"$defs":{"a_definition_longer_than_sso":{"type":"bogus"}}})", "/$defs/a_definition_longer_than_sso"},
      {R"({"definitions":{"a_definition_longer_than_sso":{"type":"bogus"}}})", "/definitions/a_definition_longer_than_sso"},
      {R"({"properties":{"a_property_name_longer_than_sso":{"items":{"anyOf":[{"not":{"type":"bogus"}}]}}}})",
       "/properties/a_property_name_longer_than_sso/items/anyOf/0/not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto s = Read(c.schema);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto r = Resolve(**s);
    ASSERT_FALSE(r.has_value());
    // The whole message is rebuilt from the place, so "/not" expects: schema at "/not": unknown
    // type "bogus".
    EXPECT_EQ(r.error().message(), std::string("schema at \"") + c.place + "\": unknown type \"bogus\"");
  }
}

// The bounds in "a{2,1}" run backwards and "(" is never closed, so neither compiles. The message
// must quote the pattern and say whether it came from "pattern" or from a "patternProperties"
// name; what follows the last colon is left open.
TEST(ResolveTest, RegexErrorsNameThePattern) {
  auto s = Read(R"({"properties":{"a":{"pattern":"a{2,1}"}}})");
  ASSERT_TRUE(s.has_value());
  auto r = Resolve(**s);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), testing::StartsWith(R"(schema at "/properties/a": invalid "pattern" "a{2,1}": )"));
  s = Read(R"({"patternProperties":{"(":true}})");
  ASSERT_TRUE(s.has_value());
  r = Resolve(**s);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), testing::StartsWith(R"(schema: invalid "patternProperties" name "(": )"));
}

TEST(ResolveTest, RefusesOneObjectAtTwoPlaces) {
  // This one object ends up under "a" and again as the second choice under "b". The error is
  // placed at the later spot and mentions the earlier one.
  auto shared = TypeSchema("string");
  auto s = NewSchema();
  s->AddProperty("a", shared);
  auto inner = NewSchema();
  inner->any_of = {TypeSchema("null"), shared};
  s->AddProperty("b", inner);
  auto r = Resolve(*s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(schema at "/properties/b/anyOf/1": the same schema object also appears at "/properties/a")");

  // The same holds for the false schema: builders make a new one each time.
  auto f = FalseSchema();
  // Here f hangs both on the root and on its child "c". Clone makes a separate copy for each
  // place, which is why the cloned tree resolves while the original does not.
  auto t = NewSchema();
  t->additional_properties = f;
  auto child = NewSchema();
  child->additional_properties = f;
  t->AddProperty("c", child);
  EXPECT_FALSE(Resolve(*t).has_value());
  EXPECT_TRUE(Resolve(*t->Clone()).has_value());

  // A tree that contains itself is refused rather than walked for ever.
  auto loop = NewSchema();
  loop->items = loop;
  r = Resolve(*loop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(schema at "/items": the same schema object also appears at the root)");
  // The schema owns itself through items, so its reference count cannot reach zero until this link
  // is cut.
  loop->items = nullptr;  // let it go
}

// The shared false schema may stand at any number of places. Such a tree
// resolves, validates and writes as the same tree of fresh objects does,
// a reference to any one of its places (or to the empty schema inside it)
// included.
TEST(ResolveTest, TheSharedFalseSchemaStandsAtManyPlaces) {
  // Takes the pointer by value but changes the schema it points to, then hands the same pointer
  // back so that calls can be nested in the tree building below.
  auto closed = [](SchemaPtr s) {
    s->additional_properties = SharedFalseSchema();
    return s;
  };
  auto ref = [](const char* to) {
    auto r = NewSchema();
    r->ref = to;
    return r;
  };
  auto root = closed(TypeSchema("object"));
  auto inner = closed(TypeSchema("object"));
  inner->AddProperty("n", TypeSchema("integer"));
  root->AddProperty("a", inner);
  auto list = TypeSchema("array");
  list->items = closed(TypeSchema("object"));
  root->AddProperty("l", list);
  auto either = NewSchema();
  either->any_of = {TypeSchema("null"), closed(TypeSchema("object"))};
  root->AddProperty("o", either);
  // "no" points at a shared false schema and so refuses any value; "yes" points at the empty
  // schema under that false schema's "not" and so accepts any value.
  root->AddProperty("no", ref("#/properties/l/items/additionalProperties"));
  root->AddProperty("yes", ref("#/properties/o/anyOf/1/additionalProperties/not"));
  // Cloning gives each place its own false schema, which makes this the plain tree to compare
  // against; the assertion after it checks that the sharing is really gone.
  const SchemaPtr fresh = root->Clone();
  ASSERT_NE(fresh->additional_properties.get(), SharedFalseSchema().get());

  auto shared = Resolve(*root);
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  auto own = Resolve(*fresh);
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ(*Write(*root), *Write(*fresh));
  for (const char* text : {R"({})", R"({"x":1})", R"({"a":{"n":1}})", R"({"a":{"n":1,"m":2}})", R"({"a":{"n":"s"}})",
                           R"({"l":[{},{"z":1}]})", R"({"o":null})", R"({"o":{"y":1}})", R"({"no":1})",
                           R"({"yes":[1]})"}) {
    SCOPED_TRACE(text);
    auto v = base::json::Parse(text);
    ASSERT_TRUE(v.has_value());
    base::Error a = shared->Validate(*v), b = own->Validate(*v);
    // An Error converts to true when it holds a failure, so the empty string here stands for a
    // valid document on either side.
    EXPECT_EQ(a ? a.message() : "", b ? b.message() : "");
    const auto* va = base::As<ValidationError>(a);
    const auto* vb = base::As<ValidationError>(b);
    // Both sides must agree on whether there is a ValidationError before either pointer is
    // followed.
    ASSERT_EQ(va == nullptr, vb == nullptr);
    if (va) {
      EXPECT_EQ(va->schema_location, vb->schema_location);
    }
    // Accepts takes the JSON text itself, whereas Validate takes the parsed value, so both entry
    // points are compared.
    EXPECT_EQ(shared->Accepts(text), own->Accepts(text));
  }
  // The reference names the second place, not the first the object was met at.
  auto v = base::json::Parse(R"({"no":1})");
  base::Error err = shared->Validate(*v);
  const auto* named = base::As<ValidationError>(err);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->schema_location, "/properties/l/items/additionalProperties");

  // A change to the copy stays in the copy.
  fresh->additional_properties->not_ = TypeSchema("string");
  EXPECT_TRUE(SharedFalseSchema()->IsFalse());
  EXPECT_TRUE(root->additional_properties->IsFalse());
}

TEST(ResolveTest, DeepSchemasAreRefused) {
  // Built by hand because Read stops at the same depth limit and would refuse the text before
  // Resolve saw it. The root is at depth 0 and the loop adds kMaxDepth + 1 levels, so the
  // innermost schema is the first one past the limit.
  auto root = NewSchema();
  Schema* cur = root.get();
  for (int i = 0; i < base::json::kMaxDepth + 1; ++i) {
    cur->not_ = TypeSchema("string");
    cur = cur->not_.get();
  }
  auto r = Resolve(*root);
  ASSERT_FALSE(r.has_value());
  // The limit is written out as 100, so changing base::json::kMaxDepth means changing this text as
  // well.
  EXPECT_THAT(r.error().message(), testing::HasSubstr("schemas nested more than 100 levels deep"));
}

TEST(ResolveTest, Accepts) {
  // A few rows need care. In a pointer "~1" stands for a slash and "~0" for a tilde, so "a~1b~0c"
  // finds the key "a/b~c". A "$ref" to "#" at the root refers to itself and still resolves. The
  // "x-unknown" row would be refused for its "type" of 5 if its value were read as a schema.
  const char* schemas[] = {
      "true",
      "false",
      R"({"$ref":"#"})",
      R"({"$anchor":"a","properties":{"x":{"$ref":"#a"}}})",
      R"({"$defs":{"a":{"$anchor":"b","type":"string"}},"items":{"$ref":"#b"}})",
      R"({"$ref":"#/$defs/a~1b~0c","$defs":{"a/b~c":true}})",
      R"({"$ref":"#/items/items/prefixItems/1","items":{"items":{"prefixItems":[true,{"type":"string"}]}}})",
      R"({"$ref":"#/not/if","not":{"if":true}})",
      R"({"type":["null","object"],"required":["absent"],"dependentRequired":{"x":["y"]}})",
      R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[true],"$id":"#root","properties":{"a":{"$ref":"#root"}}})",
      // Unknown "$schema" values read as 2020-12.
      R"({"$schema":"https://example.com/my-dialect","prefixItems":[true]})",
      // Keywords it does not know are annotations.
      R"({"x-unknown":{"type":5},"contentEncoding":"base64"})",
      R"({"pattern":"^[\\p{L}_][\\w.-]*$"})",
  };
  for (const char* text : schemas) {
    SCOPED_TRACE(text);
    auto s = Read(text);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto r = Resolve(**s);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // The EXPECT above does not stop the test, so the result is tested again before it is
    // dereferenced.
    if (r) {
      EXPECT_TRUE(*r);
    }
  }
}

// Resolve takes a reference to the schema, so this guards against a resolved form that keeps
// pointers into it.
TEST(ResolveTest, ResolvedFormIsIndependentOfTheSchema) {
  auto s = TypeSchema("object");
  s->AddProperty("n", TypeSchema("integer"));
  s->required = {"n"};
  auto r = Resolve(*s);
  ASSERT_TRUE(r.has_value());
  s.reset();  // the resolved form keeps what it needs
  // Validate returns an Error, so false means that the document is valid.
  EXPECT_FALSE(r->Validate(*base::json::Parse(R"({"n":1})")));
  EXPECT_EQ(r->Validate(*base::json::Parse(R"({})")).message(), R"(missing property "n")");
}

}  // namespace
}  // namespace internal::jsonschema
