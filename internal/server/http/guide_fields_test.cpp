/*
 * Checks the Markdown lists and the size and duration texts by comparing exact strings. Most list
 * rules sit in one table, where each schema is parsed from JSON text and rendered with a new field
 * set. Separate tests cover what a table row cannot show: state carried from one render to the
 * next, a property order set by hand on the schema, and nesting built in a loop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/jsonschema/schema.h"
#include "internal/server/http/guide_fields.h"

namespace internal::server::http {
namespace {

using namespace std::chrono_literals;

// A parse failure is reported without ending the test, and the null result then renders as empty
// text. The error is read only on failure, since the streamed message is not evaluated otherwise.
jsonschema::ConstSchemaPtr fieldsSchema(std::string_view text) {
  auto s = jsonschema::Read(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << s.error().message();
  return s ? *s : nullptr;
}

// One render of one schema with a fresh field set.
struct FieldListCase {
  // Printed when the case fails; it is the only thing that tells the rows apart in the output.
  std::string name;
  std::string schema;  // empty: no schema
  // Passed to render and expected back only for a closed object without properties. Rows that give
  // "None." and want something else show that it is not used elsewhere.
  std::string emptyText;
  std::string want;
};

// Each wanted text is compared in full, so a change to any wording, to the spacing or to the order
// of the sentences shows up here.
TEST(GuideFieldList, Cases) {
  // The first rows have schemas without properties and expect a whole sentence or nothing; the
  // rows from "required label" on expect list items. The pair of two-member and three-member
  // objects marks both sides of the sharing limit: with two members the object is written twice,
  // with three the second one becomes a reference.
  const std::vector<FieldListCase> cases = {
      {"no schema", "", "None.", ""},
      {"closed empty result", R"({"type":"object","additionalProperties":false})", "An empty object, `{}`.",
       "An empty object, `{}`."},
      {"closed empty arguments", R"({"type":"object","additionalProperties":false})", "None.", "None."},
      {"open object", R"({"type":"object"})", "None.", "Any JSON object."},
      {"open object, additionalProperties true", R"({"type":"object","additionalProperties":true})", "None.",
       "Any JSON object."},
      {"true schema", "true", "None.", "Any JSON value."},
      {"description only", R"({"description":"Anything."})", "None.", "Any JSON value."},
      {"integer", R"({"type":"integer"})", "None.", "An integer."},
      {"string", R"({"type":"string"})", "None.", "A string."},
      {"map", R"({"type":"object","additionalProperties":{"type":"integer"}})", "None.",
       "A map of string to integer."},
      {"required label",
       R"({"type":"object","properties":{"label":{"type":"string","description":"The new label.","maxLength":128}},"required":["label"]})",
       "None.", "- `label` (string, required): The new label. At most 128 characters."},
      {"string or null", R"({"type":"object","properties":{"x":{"type":["string","null"]}}})", "None.",
       "- `x` (string or null)"},
      {"null first still last", R"({"type":"object","properties":{"x":{"type":["null","integer"]}}})", "None.",
       "- `x` (integer or null)"},
      {"fixed-length array",
       R"({"type":"object","properties":{"p":{"type":"array","items":{"type":"number"},"minItems":4,"maxItems":4}}})",
       "None.", "- `p` (array of 4 numbers)"},
      {"nested or gets a comma",
       R"({"type":"object","properties":{"v":{"type":["array","null"],"items":{"type":["string","integer"]}}}})",
       "None.", "- `v` (array of strings or integers, or null)"},
      {"array of arrays", R"({"type":"object","properties":{"m":{"type":"array","items":{"type":"array"}}}})",
       "None.", "- `m` (array of arrays of values of any type)"},
      {"array of maps",
       R"({"type":"object","properties":{"m":{"type":"array","items":{"type":"object","additionalProperties":{"type":"string"}}}}})",
       "None.", "- `m` (array of map of string to string values)"},
      {"byte range gives no sentence",
       R"({"type":"object","properties":{"b":{"type":"integer","minimum":0,"maximum":255}}})", "None.",
       "- `b` (integer)"},
      {"range sentence", R"({"type":"object","properties":{"n":{"type":"integer","minimum":1,"maximum":100}}})",
       "None.", "- `n` (integer): From 1 to 100."},
      {"fractional range", R"({"type":"object","properties":{"n":{"type":"number","minimum":0.5,"maximum":65536}}})",
       "None.", "- `n` (number): From 0.5 to 65536."},
      {"minimum 0 alone", R"({"type":"object","properties":{"n":{"type":"integer","minimum":0}}})", "None.",
       "- `n` (integer)"},
      {"minimum alone", R"({"type":"object","properties":{"n":{"type":"integer","minimum":2}}})", "None.",
       "- `n` (integer): At least 2."},
      {"maximum alone", R"({"type":"object","properties":{"n":{"type":"integer","maximum":9}}})", "None.",
       "- `n` (integer): At most 9."},
      {"enum of two", R"({"type":"object","properties":{"s":{"type":"string","enum":["session","all"]}}})", "None.",
       "- `s` (string): One of `session` or `all`."},
      {"enum of three", R"({"type":"object","properties":{"s":{"type":"string","enum":["a","b","c"]}}})", "None.",
       "- `s` (string): One of `a`, `b`, or `c`."},
      {"enum of one", R"({"type":"object","properties":{"s":{"type":"integer","enum":[3]}}})", "None.",
       "- `s` (integer): Always `3`."},
      {"const", R"({"type":"object","properties":{"t":{"const":"hello"}}})", "None.", "- `t` (any): Always `hello`."},
      {"item enum",
       R"({"type":"object","properties":{"k":{"type":"array","items":{"type":"string","enum":["x","y"]}}}})",
       "None.", "- `k` (array of strings): Each item is one of `x` or `y`."},
      {"pattern, default, deprecated",
       R"({"type":"object","properties":{"p":{"type":"string","pattern":"^[a-z]+$","default":"ab","deprecated":true}}})",
       "None.", "- `p` (string): Matches `^[a-z]+$`. Defaults to `\"ab\"`. Deprecated."},
      {"anyOf wins over type",
       R"({"type":"object","properties":{"u":{"type":"object","anyOf":[{"type":"string"},{"type":"integer"},{"type":"string"}]}}})",
       "None.", "- `u` (string or integer)"},
      {"description from items",
       R"({"type":"object","properties":{"l":{"type":"array","items":{"type":"string","description":" A name. "}}}})",
       "None.", "- `l` (array of strings): A name."},
      {"description from an alternative",
       R"({"type":"object","properties":{"l":{"oneOf":[{"type":"string"},{"type":"null","description":"Nothing."}]}}})",
       "None.", "- `l` (string or null): Nothing."},
      {"unknown reference", R"({"type":"object","properties":{"r":{"$ref":"#/$defs/x"}}})", "None.",
       "- `r` (see `#/$defs/x`)"},
      {"anchor", R"({"type":"object","properties":{"node":{"$anchor":"node","type":"object","properties":{"child":{"$ref":"#node"}}}}})",
       "None.", "- `node` (object)\n  - `child` (object, same fields as `node`)"},
      {"two-member object repeats",
       R"({"type":"object","properties":{"a":{"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"}}},"b":{"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"}}}}})",
       "None.",
       "- `a` (object)\n  - `x` (integer)\n  - `y` (integer)\n- `b` (object)\n  - `x` (integer)\n  - `y` (integer)"},
      {"three-member object once",
       R"({"type":"object","properties":{"a":{"type":"object","description":"First.","properties":{"x":{"type":"integer"},"y":{"type":"integer"},"z":{"type":"integer"}}},"b":{"type":"array","items":{"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"},"z":{"type":"integer"}}}}}})",
       "None.",
       "- `a` (object): First.\n  - `x` (integer)\n  - `y` (integer)\n  - `z` (integer)\n- `b` (array of objects): It "
       "has the same fields as `a`."},
  };
  for (const auto& c : cases) {
    // Made inside the loop so that anchors and listed objects of one case cannot turn an object of
    // a later case into a reference.
    llmsFieldSet set;
    // Empty text stands for a null schema and must not reach the parser, which would report it as
    // a failure.
    auto schema = c.schema.empty() ? nullptr : fieldsSchema(c.schema);
    // The section is the same for the whole render, so a reference inside a case never names it:
    // the three-member row ends in "as `a`." and no more.
    EXPECT_EQ(set.render(schema, c.emptyText, "arguments"), c.want) << c.name;
  }
}

// One field set serves two renders here, which is how the arguments and the result of a method
// share their objects.
TEST(GuideFieldList, SharedObjectNamesTheSectionItWasListedIn) {
  // Three members are the fewest that are shared; with two, each use would be written out in full.
  const std::string point = R"({"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"},"z":{"type":"integer"}}})";
  llmsFieldSet set;
  // Both members hold the same object, so the first render already covers a reference within one
  // section: `from` is listed and `to` refers to it.
  auto args = fieldsSchema(R"({"type":"object","properties":{"from":)" + point + R"(,"to":)" + point + "}}");
  auto result = fieldsSchema(R"({"type":"object","properties":{"at":)" + point + "}}");
  // This render has to come first, because it records the object under the path `from` and the
  // section "arguments".
  EXPECT_EQ(set.render(args, "None.", "arguments"),
            "- `from` (object)\n  - `x` (integer)\n  - `y` (integer)\n  - `z` (integer)\n"
            "- `to` (object): It has the same fields as `from`.");
  // The section differs from the recorded one, so the sentence names it. The path is still that of
  // the first listing, not `to`, since a reference records nothing new.
  EXPECT_EQ(set.render(result, "An empty object, `{}`.", "result"),
            "- `at` (object): It has the same fields as `from` in the arguments.");
}

// Builds the schema directly instead of parsing it, so that property_order can hold entries that
// do not match the properties.
TEST(GuideFieldList, PropertyOrderThenByteOrder) {
  auto s = jsonschema::TypeSchema("object");
  for (const char* name : {"b", "c", "a", "d"}) s->properties[name] = jsonschema::TypeSchema("string");
  // "missing" has no property and the second "d" is a repeat, so both are skipped. "a" and "c" are
  // not named here and follow in the map's order, which is alphabetical and not the order of
  // insertion above.
  s->property_order = {"d", "missing", "b", "d"};
  llmsFieldSet set;
  EXPECT_EQ(set.render(s, "None.", ""), "- `d` (string)\n- `b` (string)\n- `a` (string)\n- `c` (string)");
}

// Thirteen objects lie inside one another, one more than the list shows.
TEST(GuideFieldList, DeepNestingStopsAtTwelveLevels) {
  std::string schema = R"({"type":"string"})";
  // Wraps from the inside out: l12 goes around the string first and l0 ends up outermost, so the
  // number in a name equals the depth of its list item.
  for (int i = 12; i >= 0; i--) {
    schema = R"({"type":"object","properties":{"l)" + std::to_string(i) + R"(":)" + schema + "}}";
  }
  llmsFieldSet set;
  std::string got = set.render(fieldsSchema(schema), "None.", "");
  // l11 is the twelfth level, at depth 11 with two spaces for each, hence 22 spaces. It still
  // appears as an object although its own member is left out.
  EXPECT_NE(got.find(std::string(22, ' ') + "- `l11` (object)"), std::string::npos) << got;
  // l12 would be at depth 12, which the limit excludes.
  EXPECT_EQ(got.find("`l12`"), std::string::npos) << got;
}

// Covers the two helpers that take no schema.
TEST(GuideFieldList, SizesAndSpans) {
  // The values lie on both sides of each rule: 512 and 1000 have no unit because they are below
  // 1024 or no multiple of it, 1536 is one and a half KiB and gets none either, and 65536 is a
  // multiple of KiB but not of MiB.
  const std::vector<std::pair<int64_t, std::string>> sizes = {
      {1048576, "1,048,576 bytes (1 MiB)"}, {65536, "65,536 bytes (64 KiB)"}, {512, "512 bytes"},
      {0, "0 bytes"}, {1000, "1,000 bytes"}, {1024, "1,024 bytes (1 KiB)"}, {3 << 20, "3,145,728 bytes (3 MiB)"},
      {1536, "1,536 bytes"}, {123456789, "123,456,789 bytes"}};
  for (const auto& [n, want] : sizes) EXPECT_EQ(llmsBytes(n), want) << n;
  // 120 s stays in seconds because it is a whole number of them, and 1 s is the only singular. The
  // last two have a fraction of a second and take the compact form.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> spans = {
      {120s, "120 seconds"}, {5s, "5 seconds"}, {1s, "1 second"}, {500ms, "500ms"}, {90500ms, "1m30.5s"}};
  for (const auto& [d, want] : spans) EXPECT_EQ(llmsDuration(d), want) << d.count();
}

}  // namespace
}  // namespace internal::server::http
