/*
 * Pins the JSON of a default reload result: generation 0 and an empty diagnostics list, written
 * rather than omitted.
 */
#include "sdk/apitypes/config.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace sdk::apitypes {
namespace {

TEST(ConfigResults, DiagnosticsAreAlwaysWritten) {
  auto got = base::json::Marshal(ServerConfigReloadOutput{});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"generation":0,"diagnostics":[]})");
}

}  // namespace
}  // namespace sdk::apitypes
