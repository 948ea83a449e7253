/*
 * Checks SchemaFromRaw on empty text, the two boolean schemas, an object with an unknown keyword,
 * and text it must refuse.
 */
#include "sdk/apitypes/schema_raw.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace sdk::apitypes {
namespace {

TEST(SchemaFromRaw, Forms) {
  auto none = SchemaFromRaw("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  auto yes = SchemaFromRaw("true");
  // Success alone is not enough here: a null schema is also a successful result, so the pointer is
  // tested before it is used.
  ASSERT_TRUE(yes && *yes);
  EXPECT_TRUE((*yes)->IsTrue());
  auto no = SchemaFromRaw("false");
  ASSERT_TRUE(no && *no);
  EXPECT_TRUE((*no)->IsFalse());

  // Unknown keywords are carried along and written back.
  auto obj = SchemaFromRaw(R"({"type":["string","null"],"x-order":3,"items":[{"type":"number"}]})");
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ((*obj)->types, (std::vector<std::string>{"string", "null"}));
  // Both texts are parsed before they are compared, so spacing in the written schema does not
  // matter.
  auto back = base::json::Parse(*internal::jsonschema::Write(**obj));
  EXPECT_EQ(*back, *base::json::Parse(R"({"type":["string","null"],"x-order":3,"items":[{"type":"number"}]})"));

  // A single space is not empty text, so it goes to the reader and must fail, unlike "".
  for (std::string_view bad : {R"({"type": 5})", "[]", "{", " ", "1"}) EXPECT_FALSE(SchemaFromRaw(bad)) << bad;
}

}  // namespace
}  // namespace sdk::apitypes
