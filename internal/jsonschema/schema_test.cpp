/*
 * Pins the JSON form of schemas by building them in code or reading them from text, writing them
 * back, and comparing the result byte for byte. Most tests go through two helpers that turn a
 * failed read or write into a test failure and still hand back something usable. Tests of failures
 * call Read, Write or Unmarshal directly and compare error messages, in full or by a fragment. The
 * later tests cover cloning, the limits on writing, and a schema held as a member of another
 * record.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/jsonschema/schema.h"

namespace internal::jsonschema {
namespace {

// The failure recorded here is not fatal: the caller goes on with an empty string, and its own
// comparison then fails as well. The streamed message is evaluated only when the check fails, so
// error() is not called on a successful result.
std::string MustWrite(const Schema& s) {
  auto text = Write(s);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text ? *text : std::string();
}

// On failure the caller gets an empty schema in place of a null pointer, because callers
// dereference the result at once. That empty schema writes as "true", so a failed read can still
// pass a later comparison with "true"; the EXPECT_TRUE is what marks the test as failed.
SchemaPtr MustRead(std::string_view text) {
  auto s = Read(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << s.error().message();
  return s ? *s : NewSchema();
}

TEST(SchemaTest, TrueAndFalseForms) {
  EXPECT_TRUE(NewSchema()->IsTrue());
  EXPECT_FALSE(NewSchema()->IsFalse());
  EXPECT_TRUE(FalseSchema()->IsFalse());
  EXPECT_FALSE(FalseSchema()->IsTrue());
  EXPECT_EQ(MustWrite(*TrueSchema()), "true");
  EXPECT_EQ(MustWrite(*FalseSchema()), "false");

  // Any keyword at all, even an annotation or an unknown one, makes it an object.
  auto described = NewSchema();
  described->description = "anything";
  EXPECT_FALSE(described->IsTrue());
  EXPECT_EQ(MustWrite(*described), R"({"description":"anything"})");
  auto extra = NewSchema();
  extra->extra.emplace_back("x-kind", base::json::Value("y"));
  EXPECT_FALSE(extra->IsTrue());
  // The false form is a "not" holding the empty schema. Once a title sits beside it the short form
  // "false" would lose the title, so the object is written out, with the inner empty schema as
  // "true".
  auto not_with_sibling = FalseSchema();
  not_with_sibling->title = "t";
  EXPECT_FALSE(not_with_sibling->IsFalse());
  EXPECT_EQ(MustWrite(*not_with_sibling), R"({"title":"t","not":true})");
  // "not" of something other than the empty schema is no false form.
  auto not_string = NewSchema();
  not_string->not_ = TypeSchema("string");
  EXPECT_FALSE(not_string->IsFalse());
  EXPECT_EQ(MustWrite(*not_string), R"({"not":{"type":"string"}})");

  // Both spellings of each form must read to the same state: "{}" has no keyword, just like
  // "true", and {"not":{}} is the long way to say "false".
  EXPECT_TRUE(MustRead("true")->IsTrue());
  EXPECT_TRUE(MustRead("{}")->IsTrue());
  EXPECT_TRUE(MustRead("false")->IsFalse());
  EXPECT_TRUE(MustRead(R"({"not":{}})")->IsFalse());
}

// A generated record as clients see it: property order, required order,
// nested true/false forms, integer bounds without fractions.
TEST(SchemaTest, WritesGeneratedRecord) {
  auto s = NewSchema();
  s->types = {"object"};
  auto port = TypeSchema("integer");
  port->minimum = 0;
  port->maximum = 65535;
  // Set after the bounds yet expected first in the output: keywords come out in the writer's fixed
  // order, not in the order of assignment.
  port->description = "The port.";
  s->AddProperty("port", port);
  auto names = NewSchema();
  // Two types are written as an array in the given order, while the single types elsewhere in this
  // record are written as plain strings.
  names->types = {"null", "array"};
  names->items = TypeSchema("string");
  s->AddProperty("names", names);
  auto raw = TrueSchema();
  s->AddProperty("any", raw);
  auto big = TypeSchema("integer");
  // The bounds are doubles, and both of these whole numbers are held exactly. They must appear as
  // plain digits, with no ".0" and no exponent, though they do not fit a signed 32-bit integer on
  // the upper side.
  big->minimum = -2147483648.0;
  big->maximum = 4294967295.0;
  s->AddProperty("big", big);
  auto ratio = TypeSchema("number");
  ratio->minimum = 0.25;
  s->AddProperty("ratio", ratio);
  // Listed in its own order, independent of the properties: "any", "big" and "ratio" are declared
  // but stay optional.
  s->required = {"port", "names"};
  s->additional_properties = FalseSchema();
  EXPECT_EQ(MustWrite(*s),
            R"({"type":"object","properties":{"port":{"description":"The port.","type":"integer","minimum":0,"maximum":65535},)"
            R"("names":{"type":["null","array"],"items":{"type":"string"}},"any":true,)"
            R"("big":{"type":"integer","minimum":-2147483648,"maximum":4294967295},"ratio":{"type":"number","minimum":0.25}},)"
            R"("required":["port","names"],"additionalProperties":false})");
}

TEST(SchemaTest, PropertiesOutsideTheOrderFollowInByteOrder) {
  auto s = NewSchema();
  // Filling the map directly bypasses AddProperty, so none of these names enters property_order by
  // itself.
  s->properties["zeta"] = TypeSchema("string");
  s->properties["Alpha"] = TypeSchema("string");
  s->properties["beta"] = TypeSchema("string");
  s->property_order = {"zeta", "missing", "zeta"};  // unknown and repeated names are skipped
  // "zeta" comes first because the order names it. The two others follow by byte value, where "A"
  // (0x41) sorts before "b" (0x62).
  EXPECT_EQ(MustWrite(*s),
            R"({"properties":{"zeta":{"type":"string"},"Alpha":{"type":"string"},"beta":{"type":"string"}}})");
}

TEST(SchemaTest, AddPropertyReplacesInPlace) {
  auto s = NewSchema();
  s->AddProperty("a", TypeSchema("string"));
  s->AddProperty("b", TypeSchema("string"));
  s->AddProperty("a", TypeSchema("number"));
  // Adding "a" a second time swaps its schema but keeps its first position; a second entry or a
  // move to the end would give a different list.
  EXPECT_EQ(s->property_order, (std::vector<std::string>{"a", "b"}));
  // Fatal on purpose, since the next line dereferences the pointer.
  ASSERT_NE(s->FindProperty("a"), nullptr);
  EXPECT_EQ(s->FindProperty("a")->types, std::vector<std::string>{"number"});
  EXPECT_EQ(s->FindProperty("c"), nullptr);
}

// Text that reads and writes back unchanged (keyword order aside, the writer's
// order is used in these texts).
TEST(SchemaTest, RoundTrip) {
  // The comparison is on whole strings, so a text added here must already be in the writer's form:
  // its keyword order, no spaces, no empty lists, and numbers spelled as the writer spells them,
  // such as 1e+21.
  const char* texts[] = {
      "true",
      "false",
      R"({"type":"string"})",
      R"({"type":["string","null"]})",
      R"({"type":["null","integer"],"minimum":0,"maximum":255})",
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"urn:x","title":"T","description":"D"})",
      R"({"$anchor":"view-layout-node","type":["object","null"],"properties":{"rect":{"type":"array","items":{"type":"number"},"minItems":4,"maxItems":4},)"
      R"("split":{"type":["object","null"],"properties":{"before":{"$ref":"#view-layout-node"}},"required":["before"]}},"required":["rect"]})",
      R"({"enum":["left","right",null,1.5,{"a":[]}],"const":{"b":false}})",
      R"({"type":"string","format":"date-time","default":"x","minLength":1,"maxLength":9,"pattern":"^a"})",
      R"({"exclusiveMinimum":-1.5,"exclusiveMaximum":1e+21,"multipleOf":0.01})",
      R"({"prefixItems":[{"type":"string"},true],"items":false,"uniqueItems":true})",
      R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"string"},{"type":"number"}],"additionalItems":false})",
      R"({"properties":{"b":true,"a":false},"additionalProperties":{"type":"integer"},"patternProperties":{"^x-":true},)"
      R"("propertyNames":{"maxLength":3},"minProperties":1,"maxProperties":2,"dependentRequired":{"a":["b","c"]}})",
      R"({"allOf":[{"type":"integer"}],"anyOf":[{"minimum":1},true],"oneOf":[false,{"maximum":0}],"not":{"type":"null"},)"
      R"("if":{"type":"string"},"then":{"minLength":1},"else":false})",
      R"({"$defs":{"a":{"type":"string"}},"definitions":{"b":true}})",
      // Unknown keywords are carried along, in their order, after the known ones.
      R"({"type":"object","x-order":[3,1],"readOnly":true,"examples":[{"a":1}],"$comment":"c"})",
      R"({"const":null,"default":null})",
      R"({"$ref":"#a","$dynamicRef":"#b","$dynamicAnchor":"c","type":"string","contentSchema":{"type":"object"}})",
      R"({"contains":{"type":"integer"},"minContains":2,"maxContains":3,"unevaluatedItems":false})",
      R"({"dependentRequired":{"a":["b"]},"dependentSchemas":{"b":false,"c":{"required":["d"]}},)"
      R"("dependencies":{"a":["x"],"b":{"minProperties":2},"c":[]},"unevaluatedProperties":true})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto s = MustRead(text);
    EXPECT_EQ(MustWrite(*s), text);
  }
}

// Here the written text differs from what was read. Keywords that say nothing, such as
// "uniqueItems":false or an empty "required", are dropped, and a schema left with no keywords is
// then written as "true".
TEST(SchemaTest, ReadingNormalises) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // One type in a list is written as a string.
      {R"({"type":["string"]})", R"({"type":"string"})"},
      // Counts are integers; a whole float is one.
      {R"({"minItems":4.0,"maxLength":1e1})", R"({"maxLength":10,"minItems":4})"},
      {R"({"uniqueItems":false})", "true"},
      {R"({"required":[],"properties":{}})", "true"},
      {R"({"title":""})", "true"},
      {R"({"not":true})", "false"},
      {R"({"properties":{"z":true,"a":{}}})", R"({"properties":{"z":true,"a":true}})"},
      {R"({"minimum":5.0})", R"({"minimum":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The temporary schema pointer lives until the end of the full expression, so the reference
    // passed to MustWrite stays valid during the call.
    EXPECT_EQ(MustWrite(*MustRead(c.in)), c.out);
  }
}

// Messages give the place as a JSON pointer and omit it at the root. Names are escaped in it:
// "a~b/c" becomes "a~0b~1c", with "~" as "~0" and "/" as "~1". A bad entry in a string list is
// reported against the whole list, hence "got array", while a bad subschema is reported at its own
// place. The count 1e19 is whole but still refused; it lies above the largest signed 64-bit
// integer, about 9.2e18.
TEST(SchemaTest, ReadingErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type":5})", R"(schema: "type" must be a string or a non-empty array of strings, got number 5)"},
      {R"({"type":[]})", R"(schema: "type" must be a string or a non-empty array of strings, got array)"},
      {R"({"type":["string",1]})", R"(schema: "type" must be a string or a non-empty array of strings, got array)"},
      {R"("string")", "schema: a schema must be an object or a boolean, got string"},
      {"null", "schema: a schema must be an object or a boolean, got null"},
      {R"({"properties":{"a":{"minimum":"0"}}})", R"(schema at "/properties/a": "minimum" must be a number, got string)"},
      {R"({"properties":[]})", R"(schema: "properties" must be an object of schemas, got array)"},
      {R"({"properties":{"a":1}})", R"(schema at "/properties/a": a schema must be an object or a boolean, got number 1)"},
      {R"({"items":"x"})", R"(schema: "items" must be a schema or an array of schemas, got string)"},
      {R"({"items":[{"type":1}]})", R"(schema at "/items/0": "type" must be a string or a non-empty array of strings, got number 1)"},
      {R"({"minItems":1.5})", R"(schema: "minItems" must be an integer, got number 1.5)"},
      {R"({"maxLength":1e19})", R"(schema: "maxLength" must be an integer, got number 1e+19)"},
      {R"({"required":"a"})", R"(schema: "required" must be an array of strings, got string)"},
      {R"({"required":["a",2]})", R"(schema: "required" must be an array of strings, got array)"},
      {R"({"enum":{}})", R"(schema: "enum" must be an array, got object)"},
      {R"({"anyOf":[]})", R"(schema: "anyOf" must be a non-empty array of schemas, got array)"},
      {R"({"allOf":{}})", R"(schema: "allOf" must be a non-empty array of schemas, got object)"},
      {R"({"uniqueItems":1})", R"(schema: "uniqueItems" must be a boolean, got number 1)"},
      {R"({"$ref":""})", R"(schema: "$ref" must be a non-empty string, got string)"},
      {R"({"$ref":1})", R"(schema: "$ref" must be a string, got number 1)"},
      {R"({"dependentRequired":{"a":"b"}})", R"(schema: "dependentRequired" must be an object of string arrays, got object)"},
      {R"({"$defs":{"a~b/c":{"pattern":false}}})", R"(schema at "/$defs/a~0b~1c": "pattern" must be a string, got boolean)"},
      {R"({"not":[]})", R"(schema at "/not": a schema must be an object or a boolean, got array)"},
      {R"({"dependencies":[]})", R"(schema: "dependencies" must be an object of schemas or string arrays, got array)"},
      {R"({"dependencies":{"a":1}})", R"(schema at "/dependencies/a": a schema must be an object or a boolean, got number 1)"},
      {R"({"dependencies":{"a":[1]}})", R"(schema: "dependencies" must be an array of strings, got array)"},
      {R"({"dependentSchemas":{"a":"x"}})", R"(schema at "/dependentSchemas/a": a schema must be an object or a boolean, got string)"},
      {R"({"minContains":-0.5})", R"(schema: "minContains" must be an integer, got number -0.5)"},
      {R"({"contentSchema":2})", R"(schema at "/contentSchema": a schema must be an object or a boolean, got number 2)"},
      {R"({"$dynamicRef":""})", R"(schema: "$dynamicRef" must be a non-empty string, got string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Read is called directly because MustRead would count the expected error as a test failure.
    auto s = Read(c.text);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.error);
  }
}

// Text that is not JSON must give the parser's message unchanged, without the "schema:" prefix.
// The expected message is taken from Parse itself, so rewording the parser's errors does not break
// this test. The last input is a complete value followed by more text.
TEST(SchemaTest, NotJSONGivesTheReadersError) {
  for (const char* text : {"", "{", "{\"type\":}", "true false"}) {
    SCOPED_TRACE(text);
    auto s = Read(text);
    ASSERT_FALSE(s.has_value());
    auto v = base::json::Parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(s.error().message(), v.error().message());
  }
}

TEST(SchemaTest, CloneSharesNothing) {
  // One node is placed at three spots of the tree: properties "a" and "b", and the first "anyOf"
  // branch under "items".
  auto shared = TypeSchema("string");
  auto s = NewSchema();
  s->AddProperty("a", shared);
  s->AddProperty("b", shared);
  s->items = NewSchema();
  s->items->any_of = {shared, FalseSchema()};
  s->defs["d"] = TypeSchema("number");
  s->extra.emplace_back("x", base::json::Value(1));

  auto c = s->Clone();
  // Equal text shows that the content was copied; the pointer checks below show that the nodes
  // were not reused.
  EXPECT_EQ(MustWrite(*c), MustWrite(*s));
  EXPECT_NE(c->FindProperty("a"), shared.get());
  // Sharing inside the original is undone too: the single node becomes a separate one at each
  // place.
  EXPECT_NE(c->FindProperty("a"), c->FindProperty("b"));
  EXPECT_NE(c->items.get(), s->items.get());
  EXPECT_NE(c->items->any_of[0].get(), shared.get());
  EXPECT_NE(c->defs["d"].get(), s->defs["d"].get());
  // The clone resolves although the original holds one node twice.
  EXPECT_FALSE(Resolve(*s).has_value());
  // Resolve refuses a node that appears twice, so cloning is the way to make a schema built from
  // shared parts resolvable.
  EXPECT_TRUE(Resolve(*c).has_value());
  // Changing the copy leaves the original alone.
  c->FindProperty("a")->types = {"integer"};
  // Checked through the pointer still held from the original, which would show a change made to a
  // node common to both trees.
  EXPECT_EQ(shared->types, std::vector<std::string>{"string"});
}

TEST(SchemaTest, WriteFailures) {
  auto s = TypeSchema("number");
  // JSON has no spelling for infinity, so the write must fail instead of producing text that no
  // reader accepts.
  s->maximum = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(Write(*s).has_value());

  // A chain deeper than the JSON depth bound is refused instead of recursing on.
  auto root = NewSchema();
  // A borrowed pointer that walks down the chain; root owns the nodes and must outlive it.
  Schema* cur = root.get();
  // Each turn adds one "items" level, five more than the bound, so the chain is too deep wherever
  // the count starts by a level or two. With the 100 named in the message, that is 105 nested
  // schemas.
  for (int i = 0; i < base::json::kMaxDepth + 5; ++i) {
    cur->items = NewSchema();
    cur = cur->items.get();
  }
  cur->types = {"string"};
  auto text = Write(*root);
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), testing::HasSubstr("nested more than 100 levels"));
}

// Holds the schema by value, to show that it can be a plain field of a record that is marshalled
// and unmarshalled.
struct Holder {
  Schema schema;
  std::string name;
  JOV_JSON_FIELDS(field(&Holder::schema, "schema"), field(&Holder::name, "name"))
};

TEST(SchemaTest, MemberOfARecord) {
  Holder h;
  h.schema.types = {"string"};
  h.name = "n";
  auto text = base::json::Marshal(h);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, R"({"schema":{"type":"string"},"name":"n"})");
  Holder back;
  // Unmarshal returns an error that is true when something went wrong, so false means success
  // here, the reverse of has_value() on the results of Read and Write.
  ASSERT_FALSE(base::json::Unmarshal(R"({"schema":{"type":["a","b"]},"name":"m"})", back));
  EXPECT_EQ(back.schema.types, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back.name, "m");
  // The same record is reused after a successful read. Only the error is checked; nothing is
  // asserted about what the failed call leaves in it.
  base::Error err = base::json::Unmarshal(R"({"schema":{"type":5}})", back);
  ASSERT_TRUE(err);
  // Matches just a fragment, so the test does not depend on any text around the schema reader's
  // own message.
  EXPECT_THAT(err.message(), testing::HasSubstr(R"("type" must be)"));
}

}  // namespace
}  // namespace internal::jsonschema
