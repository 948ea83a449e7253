#include "sdk/blockcmd/blockcmd.h"

#include <gtest/gtest.h>

namespace sdk::blockcmd {
namespace {

TEST(ConnectionInfoTest, WireForm) {
  ConnectionInfo info{.PID = 42, .Network = "unix", .Addr = "/run/p.sock", .BaseURL = "http://plugin"};
  EXPECT_EQ(base::json::Marshal(info).value(),
            R"({"pid":42,"network":"unix","addr":"/run/p.sock","base_url":"http://plugin"})");
  info.SDKVersion = "1.2";
  info.Features = {"snapshot"};
  EXPECT_EQ(base::json::Marshal(info).value(),
            R"({"pid":42,"network":"unix","addr":"/run/p.sock","base_url":"http://plugin","sdk_version":"1.2","features":["snapshot"]})");
}

TEST(ConnectionInfoTest, PayloadReadsTheRecordAtTopLevelAndSkipsTheUnknown) {
  ConnectionInfoPayload p;
  ASSERT_TRUE(base::json::Unmarshal(
                  R"({"pid":7,"network":"tcp4","addr":"127.0.0.1:80","base_url":"http://127.0.0.1","extra":{"a":[1]},"features":["x","y"]})",
                  p)
                  .nil());
  EXPECT_EQ(p.Info, (ConnectionInfo{.PID = 7,
                                    .Network = "tcp4",
                                    .Addr = "127.0.0.1:80",
                                    .BaseURL = "http://127.0.0.1",
                                    .Features = {"x", "y"}}));
  ConnectionInfoPayload absent;
  ASSERT_TRUE(base::json::Unmarshal("{}", absent).nil());
  EXPECT_EQ(absent.Info.PID, 0);
}

}  // namespace
}  // namespace sdk::blockcmd
