// Accepts against reading the text and validating the value: the same
// verdict for every schema and document below, where the text check does
// not leave the document to the reader on purpose.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/jsonschema/schema.h"

namespace internal::jsonschema {
namespace {

enum Want {
  kValid,       // both pass
  kInvalid,     // the value reads and fails
  kUnreadable,  // the reader refuses the text
  kLeftToRead,  // valid, but the text check leaves it to the reader
};

struct Doc {
  std::string text;
  Want want;
};

struct Table {
  const char* name;
  const char* schema;
  std::vector<Doc> docs;
};

Resolved MustResolve(std::string_view schema_text) {
  auto s = Read(schema_text);
  EXPECT_TRUE(s.has_value()) << schema_text << ": " << s.error().message();
  if (!s) return {};
  auto r = Resolve(**s);
  EXPECT_TRUE(r.has_value()) << schema_text << ": " << r.error().message();
  return r ? *r : Resolved();
}

// What the generic check says of the text: a reading error, a validation
// error, or nothing.
Want Generic(const Resolved& r, std::string_view text, std::string& why) {
  auto value = base::json::Parse(text);
  if (!value) {
    why = value.error().message();
    return kUnreadable;
  }
  base::Error err = r.Validate(*value);
  if (err) {
    why = err.message();
    return kInvalid;
  }
  return kValid;
}

void RunTables(const std::vector<Table>& tables) {
  for (const auto& t : tables) {
    Resolved r = MustResolve(t.schema);
    ASSERT_TRUE(r) << t.name;
    for (const auto& d : t.docs) {
      SCOPED_TRACE(std::string(t.name) + ": " + d.text);
      std::string why;
      const Want generic = Generic(r, d.text, why);
      EXPECT_EQ(generic, d.want == kLeftToRead ? kValid : d.want) << why;
      EXPECT_EQ(r.Accepts(d.text), d.want == kValid) << why;
    }
  }
}

std::string Leaf() { return R"({"rect":[0,0,1,1],"block_id":"b"})"; }

std::string Nested(int levels, const std::string& innermost) {
  std::string node = innermost;
  for (int i = 0; i < levels; ++i) {
    node = R"({"rect":[0,0.5,1,0.5],"split":{"split_id":"s","direction":"vertical","ratio":0.5,"before":)" + node +
           R"(,"after":)" + Leaf() + "}}";
  }
  return node;
}

std::string View(const std::string& layout) {
  return R"({"revision":3,"session_id":"s1","windows":[{"window_id":"w","layers":[{"layer_id":"l","kind":"tiled",)"
         R"("bounds":[0,0,1,1],"layout":)" +
         layout + R"(,"blocks":[{"block_id":"b","label":"sh"}]}]}]})";
}

// The shape of a session view: closed records, nullable members, fixed-size
// number arrays, an enum, and a layout tree through an anchor.
const char* kView = R"({
  "type":"object","required":["revision","session_id"],"additionalProperties":false,
  "properties":{
    "revision":{"type":"integer","minimum":0},
    "session_id":{"type":["string","null"]},
    "windows":{"type":["null","array"],"items":{
      "type":"object","required":["window_id","layers"],"additionalProperties":false,
      "properties":{
        "window_id":{"type":["string","null"]},
        "layers":{"type":["null","array"],"items":{
          "type":"object","required":["layer_id","kind","bounds","layout","blocks"],"additionalProperties":false,
          "properties":{
            "layer_id":{"type":["string","null"]},
            "kind":{"type":"string"},
            "bounds":{"type":"array","items":{"type":"number"},"minItems":4,"maxItems":4},
            "layout":{"$anchor":"node","type":["object","null"],"required":["rect"],"properties":{
              "rect":{"type":"array","items":{"type":"number"},"minItems":4,"maxItems":4},
              "block_id":{"type":["string","null"]},
              "split":{"type":["object","null"],"required":["split_id","direction","ratio","before","after"],
                "properties":{"split_id":{"type":["string","null"]},
                  "direction":{"type":"string","enum":["horizontal","vertical"]},
                  "ratio":{"type":"number"},"before":{"$ref":"#node"},"after":{"$ref":"#node"}}}}},
            "blocks":{"type":["null","array"],"items":{"type":"object","required":["block_id"],
              "additionalProperties":false,
              "properties":{"block_id":{"type":["string","null"]},"label":{"type":"string"}}}}}}}}}}}})";

TEST(AcceptsTest, SessionViewShape) {
  std::string sideways = Nested(3, Leaf());
  sideways.replace(sideways.rfind("\"vertical\""), 10, "\"sideways\"");
  RunTables({{"view", kView,
              {
                  {View(Leaf()), kValid},
                  {View("null"), kValid},
                  {View(Nested(40, Leaf())), kValid},
                  {R"({"revision":0,"session_id":null,"windows":null})", kValid},
                  {R"({"revision":0,"session_id":null,"windows":[]})", kValid},
                  {" \n\t{\"revision\" : 0 , \"session_id\" : null }\r\n", kValid},
                  {R"({"revision":1e2,"session_id":"s"})", kValid},
                  {R"({"revision":2.0,"session_id":"s"})", kValid},
                  {R"({"session_id":"s"})", kInvalid},                    // missing property
                  {R"({"revision":1,"session_id":"s","extra":1})", kInvalid},  // additional property
                  {R"({"revision":-1,"session_id":"s"})", kInvalid},     // minimum
                  {R"({"revision":1.5,"session_id":"s"})", kInvalid},    // integer
                  {R"({"revision":"1","session_id":"s"})", kInvalid},    // type
                  {R"({"revision":1,"session_id":5})", kInvalid},
                  {R"({"revision":1,"session_id":"s","windows":{}})", kInvalid},
                  {R"({"revision":1,"session_id":"s","windows":[{"window_id":"w"}]})", kInvalid},
                  {View(sideways), kInvalid},                            // enum, deep in the tree
                  {View(Nested(3, R"({"block_id":"b"})")), kInvalid},   // required, deep in the tree
                  {View(R"({"rect":[0,0,1]})"), kInvalid},               // minItems
                  {View(R"({"rect":[0,0,1,1,1]})"), kInvalid},           // maxItems
                  {View(R"({"rect":[0,0,1,"1"]})"), kInvalid},           // items
                  {View(R"({"rect":[0,0,1,1],"split":{"split_id":"s"}})"), kInvalid},
                  {R"({"revision":1,"session_id":"s"} x)", kUnreadable},
                  {R"({"revision":1,"session_id":"s")", kUnreadable},
                  {R"({"revision":01,"session_id":"s"})", kUnreadable},
                  {R"({"revision":1,"session_id":"s",})", kUnreadable},
                  {"", kUnreadable},
              }}});
}

TEST(AcceptsTest, Strings) {
  RunTables({
      {"lengths", R"({"type":"string","minLength":2,"maxLength":3})",
       {
           {R"("ab")", kValid},
           {R"("a")", kInvalid},
           {R"("abcd")", kInvalid},
           {"\"\xC3\xA4\xC3\xB6\xC3\xBC\"", kValid},  // three code points in six bytes
           {R"("\u00e4\u00f6")", kValid},
           {R"("\ud83d\ude00\ud83d\ude00")", kValid},  // pairs of escapes are one code point each
           {R"("\ud83d")", kInvalid},                  // a lone surrogate reads as one U+FFFD
           {"\"a\xFF\"", kValid},                        // an invalid byte reads as U+FFFD
           {R"("a\"b")", kValid},
           {R"("a\/")", kValid},
           {R"("ab\x")", kUnreadable},
           {R"("\u12")", kUnreadable},
           {"\"a\tb\"", kUnreadable},  // a raw control byte
           {R"("ab)", kUnreadable},
           {"1", kInvalid},
       }},
      {"pattern", R"({"type":"string","pattern":"^[a-z]+\\.[a-z]+$"})",
       {
           {R"("com.example")", kValid},
           {R"("com\u002eexample")", kValid},
           {R"("com-example")", kInvalid},
           {R"("Com.example")", kInvalid},
       }},
      {"names", R"({"propertyNames":{"maxLength":3,"pattern":"^[a-z]"},"patternProperties":{"^x":{"type":"integer"}}})",
       {
           {R"({"abc":null,"x":1,"xy":2})", kValid},
           {R"({"abcd":1})", kInvalid},
           {R"({"Ab":1})", kInvalid},
           {R"({"x":"1"})", kInvalid},
           {R"({"\u0078":"1"})", kInvalid},  // the escaped name is still "x"
       }},
  });
}

// Strings long enough for the scans that take sixteen bytes at a time,
// with text in another script before what the check must still look at.
TEST(AcceptsTest, LongStringsInOtherScripts) {
  const std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // 6 code points
  RunTables({
      {"skipped", R"({"type":"object","properties":{"n":{"type":"integer"}}})",
       {
           {"{\"s\":\"" + cjk + "\\n\\\"" + cjk + "\",\"n\":1}", kValid},
           {"{\"s\":\"" + cjk + "\xff" + cjk + "\",\"n\":1}", kValid},
           {"{\"s\":\"" + cjk + "\x01\",\"n\":1}", kUnreadable},
           {"{\"s\":\"" + cjk + "\\q\",\"n\":1}", kUnreadable},
           {"{\"s\":\"" + cjk + cjk + "\",\"n\":\"1\"}", kInvalid},
       }},
      {"lengths", R"({"type":"string","maxLength":13})",
       {
           {"\"" + cjk + "\\n" + cjk + "\"", kValid},
           {"\"" + cjk + "\\n" + cjk + "x\"", kInvalid},
           {"\"" + cjk + cjk + "\\u0041\"", kValid},
           {"\"" + cjk + "\\t\xff" + cjk + "\"", kInvalid},  // the invalid byte is one U+FFFD: 14
       }},
  });
}

TEST(AcceptsTest, Numbers) {
  RunTables({
      {"bounds", R"({"type":"number","minimum":-1,"exclusiveMaximum":10,"multipleOf":0.5})",
       {
           {"-1", kValid},
           {"9.5", kValid},
           {"-0", kValid},
           {"1E0", kValid},
           {"10", kInvalid},
           {"-1.5", kInvalid},
           {"0.3", kInvalid},
           {"1e400", kUnreadable},  // too large for a double
           {"-", kUnreadable},
           {"1.", kUnreadable},
           {"1e", kUnreadable},
           {".5", kUnreadable},
           {"+1", kUnreadable},
           {"NaN", kUnreadable},
       }},
      {"integer", R"({"type":"integer"})",
       {
           {"3", kValid},
           {"3.0", kValid},
           {"1e3", kValid},
           {"1.5", kInvalid},
           {"\"3\"", kInvalid},
       }},
      {"tiny", R"({"type":"number","minimum":0})",
       {
           {"1e-400", kLeftToRead},  // reads as 0: compared, it is left to the reader
           {"0.5", kValid},
       }},
      {"any number", R"({"type":"number"})",
       {
           {"1e-400", kLeftToRead},  // out of a double's range: the reader tells underflow from overflow
           {"1e308", kValid},
       }},
  });
}

TEST(AcceptsTest, EnumAndConst) {
  RunTables({
      {"scalars", R"({"enum":["a",1,true,null]})",
       {
           {R"("a")", kValid},
           {R"("\u0061")", kValid},
           {"1.0", kValid},
           {"true", kValid},
           {"null", kValid},
           {"false", kInvalid},
           {R"("b")", kInvalid},
           {"[]", kInvalid},
           {"tru", kUnreadable},
       }},
      {"containers", R"({"enum":[[1],{"a":1}]})",
       {
           {"[1]", kLeftToRead},
           {R"({"a":1})", kLeftToRead},
           {"1", kInvalid},
       }},
      {"const", R"({"const":"on"})", {{R"("on")", kValid}, {R"("off")", kInvalid}}},
  });
}

TEST(AcceptsTest, Objects) {
  RunTables({
      {"declared", R"({"properties":{"a":{"type":"integer"}},"required":["a","z"],"dependentRequired":{"a":["b"]}})",
       {
           {R"({"a":1,"b":2,"z":3})", kValid},
           {R"({"a":1,"z":3})", kInvalid},  // dependentRequired
           {R"({"b":1,"z":3})", kInvalid},  // required
           {R"({"a":1,"b":2})", kInvalid},  // required without a property schema
           {R"({"a":"x","b":2,"z":3})", kInvalid},
           {R"({"a":1,"b":2,"z":3,})", kUnreadable},
           {R"({"a" 1})", kUnreadable},
           {R"({a:1})", kUnreadable},
       }},
      // A read object holds a repeated name once, with its last value.
      {"repeated names", R"({"properties":{"a":{"type":"integer"}},"minProperties":2,"maxProperties":2})",
       {
           {R"({"a":1,"b":2})", kValid},
           {R"({"a":1,"a":2})", kInvalid},                // one member, fewer than minProperties
           {R"({"a":1,"b":2,"a":3})", kLeftToRead},       // three names but two members
           {R"({"a":"x","b":2,"a":3})", kLeftToRead},     // only the last value counts
           {R"({"a":1,"b":2,"a":"x"})", kInvalid},
       }},
      {"closed", R"({"properties":{"a":true},"additionalProperties":{"type":"string"}})",
       {
           {R"({"a":[1,{"b":null}],"c":"x"})", kValid},
           {R"({"c":1})", kInvalid},
           {R"({"a":[1,{"b":nul}]})", kUnreadable},  // a fault inside a value nobody checks
       }},
  });
}

TEST(AcceptsTest, Arrays) {
  RunTables({
      {"tuple", R"({"prefixItems":[{"type":"string"},{"type":"integer"}],"items":false})",
       {
           {R"(["a",1])", kValid},
           {R"(["a"])", kValid},
           {R"(["a",1,2])", kInvalid},
           {R"([1,1])", kInvalid},
           {"[1,]", kUnreadable},
           {"[", kUnreadable},
       }},
      {"unique", R"({"uniqueItems":true})",
       {
           {"[1,2]", kLeftToRead},
           {"[1]", kValid},
           {"[1,1.0]", kInvalid},
       }},
  });
}

TEST(AcceptsTest, Combinations) {
  RunTables({
      {"anyOf", R"({"anyOf":[{"type":"string"},{"type":"integer","minimum":5}]})",
       {{R"("x")", kValid}, {"7", kValid}, {"3", kInvalid}, {"null", kInvalid}}},
      {"oneOf", R"({"oneOf":[{"type":"integer"},{"minimum":0}]})",
       {{"-3", kValid}, {"0.5", kValid}, {"3", kInvalid}, {"-0.5", kInvalid}}},
      {"not", R"({"not":{"type":"null"}})", {{"1", kValid}, {"null", kInvalid}, {"[nul]", kUnreadable}}},
      {"if", R"({"if":{"type":"integer"},"then":{"minimum":0},"else":{"type":"string"}})",
       {{"1", kValid}, {R"("x")", kValid}, {"-1", kInvalid}, {"1.5", kInvalid}}},
      {"allOf", R"({"allOf":[{"type":"array"},{"items":{"enum":[1,2]}}]})",
       {{"[1,2,1]", kValid}, {"[1,3]", kInvalid}, {"{}", kInvalid}}},
  });
}

std::string Arrays(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

TEST(AcceptsTest, Bounds) {
  // Both branches look into the same member at every level: the work
  // doubles with each level and runs out of steps.
  std::string doubling = "{}";
  for (int i = 0; i < 40; ++i) doubling = R"({"a":)" + doubling + "}";
  std::string many = "[";
  for (int i = 0; i < 100'000; ++i) many += i ? ",1" : "1";
  many += "]";
  RunTables({
      {"depth", R"({"$anchor":"a","type":"array","items":{"$ref":"#a"}})",
       {{Arrays(100), kValid}, {Arrays(101), kUnreadable}}},
      {"unchecked depth", "true", {{Arrays(100), kValid}, {Arrays(101), kUnreadable}}},
      {"steps", R"({"$anchor":"n","oneOf":[
          {"type":"object","properties":{"a":{"$ref":"#n"}}},
          {"type":"object","properties":{"a":{"$ref":"#n"}},"required":["b"]}]})",
       {{doubling, kInvalid}, {"{}", kValid}}},
      // Three steps an item are more than the least budget: the budget grows
      // with the value, counted over the text.
      {"large", R"({"items":{"allOf":[{"type":"number"},{"minimum":0}]}})", {{many, kValid}}},
      {"loop", R"({"$ref":"#"})", {{"1", kInvalid}}},
      {"pattern", R"({"pattern":"^(a|aa)+$"})", {{"\"" + std::string(70, 'a') + "b\"", kInvalid}, {R"("aa")", kValid}}},
  });
}

TEST(AcceptsTest, WithoutASchemaTheTextMustRead) {
  Resolved none;
  EXPECT_TRUE(none.Accepts(R"({"a":[1,"x",null]})"));
  EXPECT_FALSE(none.Accepts(R"({"a":[1,"x",null])"));
  EXPECT_FALSE(none.Accepts(""));
}

}  // namespace
}  // namespace internal::jsonschema
