#include "internal/rawjson/rawjson.h"

#include <gtest/gtest.h>

namespace internal::rawjson {
namespace {

TEST(RawJsonDecodeObject, EmptyAndNull) {
  for (std::string_view text : {"", " \n\t", "null", " null "}) {
    auto obj = DecodeObject(text);
    ASSERT_TRUE(obj.has_value()) << text << ": " << obj.error().message();
    EXPECT_TRUE(obj->members.empty()) << text;
  }
}

TEST(RawJsonDecodeObject, NotAnObject) {
  for (std::string_view text : {"[1]", "\"s\"", "12", "true", "[{\"a\":1}]"}) {
    auto obj = DecodeObject(text);
    ASSERT_FALSE(obj.has_value()) << text;
    EXPECT_EQ(obj.error(), ErrNotObject) << text;
    EXPECT_EQ(obj.error().message(), "rawjson: value is not a JSON object");
  }
}

TEST(RawJsonDecodeObject, SyntaxErrorsAreTheReaders) {
  for (std::string_view text : {"x", "{", "{\"a\":}", "{\"a\":1,}", "nul", "{\"a\" 1}"}) {
    auto obj = DecodeObject(text);
    ASSERT_FALSE(obj.has_value()) << text;
    EXPECT_NE(obj.error(), ErrNotObject) << text << ": " << obj.error().message();
  }
}

TEST(RawJsonDecodeObject, KeepsOrderRepeatsAndRawValues) {
  auto obj = DecodeObject(R"( {"b": [1, 2], "a":1, "\u0061":2, "c":{"x" : null}} trailing is not read)");
  ASSERT_TRUE(obj.has_value()) << obj.error().message();
  ASSERT_EQ(obj->members.size(), 4u);
  EXPECT_EQ(obj->members[0].Name, "b");
  EXPECT_EQ(obj->members[0].Value.text, "[1, 2]");
  EXPECT_EQ(obj->members[1].Name, "a");
  EXPECT_EQ(obj->members[2].Name, "a");  // decoded name
  EXPECT_EQ(obj->Get("a").text, "2");    // the last one wins
  bool found = true;
  EXPECT_TRUE(obj->Get("A", &found).empty());  // byte-for-byte names
  EXPECT_FALSE(found);
  EXPECT_EQ(obj->MarshalJSON(), R"({"b":[1, 2],"a":1,"a":2,"c":{"x" : null}})");
}

TEST(RawJsonMarshalJSON, EscapesNamesAndWritesEmptyValuesAsNull) {
  Object obj{{{"<a&b>", Raw{"1"}}, {"\xe2\x80\xa8", Raw{}}, {"q\"", Raw{"\"<\""}}}};
  EXPECT_EQ(obj.MarshalJSON(), R"({"\u003ca\u0026b\u003e":1,"\u2028":null,"q\"":"<"})");
  EXPECT_EQ(Object{}.MarshalJSON(), "{}");
}

TEST(RawJsonField, Cases) {
  auto v = Field(R"({"principal":{"kind":"unix"},"x":1})", "principal");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->text, R"({"kind":"unix"})");
  auto missing = Field(R"({"x":1})", "principal");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(Field("[]", "x").has_value());
}

TEST(RawJsonElements, Cases) {
  for (std::string_view text : {"", "  ", "null"}) {
    auto e = Elements(text);
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_TRUE(e->empty());
  }
  auto e = Elements(R"([1, {"a" : 2}, "s",null])");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  ASSERT_EQ(e->size(), 4u);
  EXPECT_EQ((*e)[1].text, R"({"a" : 2})");
  EXPECT_EQ((*e)[3].text, "null");
  EXPECT_FALSE(Elements("{}").has_value());
  EXPECT_FALSE(Elements("[1] 2").has_value());
  EXPECT_FALSE(Elements("[1,").has_value());
}

TEST(RawJsonEnsureArray, Cases) {
  const struct {
    std::string_view data;
    std::string_view want;
  } cases[] = {
      {R"({ "a" : 1, "s" : null, "b":2 })", R"({"a":1,"s":[],"b":2})"},
      {R"({"a": 1})", R"({"a":1,"s":[]})"},
      {"", R"({"s":[]})"},
      {"null", R"({"s":[]})"},
      {R"({"s":null,"s":null})", R"({"s":[],"s":[]})"},
      {R"({"s":[1],"s":null})", R"({"s":[],"s":[]})"},  // the last one decides
      // Anything but null comes back byte for byte.
      {R"({ "s" : [ 1, 2 ] })", R"({ "s" : [ 1, 2 ] })"},
      {R"({"s":0} )", R"({"s":0} )"},
      {R"({"s":"null"})", R"({"s":"null"})"},
      {R"({"s":null,"s":{}})", R"({"s":null,"s":{}})"},
  };
  for (const auto& c : cases) {
    auto got = EnsureArray(c.data, "s");
    ASSERT_TRUE(got.has_value()) << c.data << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.data;
  }
  EXPECT_FALSE(EnsureArray("[]", "s").has_value());
  EXPECT_FALSE(EnsureArray("{\"s\":", "s").has_value());
}

}  // namespace
}  // namespace internal::rawjson
