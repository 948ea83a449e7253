/*
 * Writes a DataConnectOutput as JSON, checks the exact text and reads it back into an equal value.
 */
#include "sdk/apitypes/dataconnect.h"

#include <gtest/gtest.h>

namespace sdk::apitypes {
namespace {

TEST(DataConnectOutput, RoundTrip) {
  data::Secret::Bytes bytes{};
  // The bytes run from 0xf0 to 0xff, all different, so a swapped byte would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0xf0 + i);
  DataConnectOutput out{data::Secret(bytes), 30000};
  auto text = base::json::Marshal(out);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"({"ticket":")" + out.Ticket.MarshalText() + R"(","expires_in_ms":30000})");
  EXPECT_EQ(out.Ticket.MarshalText().size(), 22u);
  DataConnectOutput back;
  ASSERT_FALSE(base::json::Unmarshal(*text, back));
  EXPECT_EQ(back, out);
}

}  // namespace
}  // namespace sdk::apitypes
