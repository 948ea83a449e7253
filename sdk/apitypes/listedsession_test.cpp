#include "sdk/apitypes/listedsession.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace sdk::apitypes {
namespace {

TEST(ListedSession, EmptyLabelIsWritten) {
  auto got = base::json::Marshal(ListedSession{});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"session_id":null,"label":""})");
}

}  // namespace
}  // namespace sdk::apitypes
