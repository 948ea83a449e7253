/*
 * Decodes a small record from JSON text, then encodes it again and compares the result.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

namespace {
struct Sample {
  std::string data;
  std::optional<int32_t> repeat;
  JOV_JSON_FIELDS(field(&Sample::data, "data", "Bytes."), field(&Sample::repeat, "repeat", omitempty))
};
// "DATA" matches no declared name exactly, so only the case-folded lookup can fill data.
TEST(Json, Smoke) {
  Sample s;
  ASSERT_FALSE(base::json::Unmarshal(R"({"DATA":"x","repeat":3})", s));
  EXPECT_EQ(s.data, "x");
  EXPECT_EQ(*base::json::Marshal(s), R"({"data":"x","repeat":3})");
}
}  // namespace
