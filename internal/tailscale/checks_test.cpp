/*
 * Tests the start checks with tables of inputs and exact messages, then follows the MTU warning
 * from threshold to log line. Interfaces are built by hand and passed in through the lister, so
 * the expected texts don't depend on the host. Only the last assertion queries the real system.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/tailscale/checks.h"

namespace internal::tailscale {
namespace {

// Copies each line into an owned string, so the test can read it after Write returns; the index in
// lines is the order of logging.
struct capturedLog final : base::LogSink {
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(StartChecks, ControlURL) {
  struct Case {
    std::string url, want;  // want: empty for valid
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"https://hs.example.com", ""},
      {"HTTPS://hs.example.com/base/path", ""},
      {"http://10.0.0.1:8080", ""},
      {"https://hs.example.com/?x=1", "invalid tailscale control URL \"https://hs.example.com/?x=1\": must not contain "
                                      "credentials, a query, or a fragment"},
      {"https://hs.example.com/#f", "invalid tailscale control URL \"https://hs.example.com/#f\": must not contain "
                                    "credentials, a query, or a fragment"},
      {"https://me@hs.example.com", "invalid tailscale control URL \"https://me@hs.example.com\": must not contain "
                                    "credentials, a query, or a fragment"},
      {"ftp://hs.example.com", "invalid tailscale control URL \"ftp://hs.example.com\": scheme must be http or https"},
      {"https:///path", "invalid tailscale control URL \"https:///path\": missing host"},
      {"https:opaque", "invalid tailscale control URL \"https:opaque\": missing host"},
  };
  for (const auto& c : cases) {
    base::Error err = ValidateControlURL(c.url);
    // An empty want means the URL must pass. Otherwise the ASSERT stops the test before message()
    // is compared on a missing error.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.url << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.url;
      EXPECT_EQ(err.message(), c.want) << c.url;
    }
  }
  // Kept out of the table because the end of this message is the parser's own wording; only the
  // prefix is fixed.
  base::Error bad = ValidateControlURL("ht tp://x");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.message().starts_with("invalid tailscale control URL \"ht tp://x\": ")) << bad.message();
}

TEST(StartChecks, Tags) {
  struct Case {
    std::vector<std::string> tags;
    std::string want;
  };
  // The last row holds two bad tags after a good one: the loop must go past tag:ok and report
  // tag:no_way, never reaching bad.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"tag:ci", "tag:a-1"}, ""},
      {{"tag:"}, "invalid tailscale advertise tag \"tag:\": tag names must not be empty"},
      {{"ci"}, "invalid tailscale advertise tag \"ci\": tags must start with 'tag:'"},
      {{"tag:1ci"}, "invalid tailscale advertise tag \"tag:1ci\": tag names must start with a letter, after 'tag:'"},
      {{"tag:ok", "tag:no_way", "bad"},
       "invalid tailscale advertise tag \"tag:no_way\": tag names can only contain numbers, letters, or dashes"},
  };
  for (const auto& c : cases) {
    base::Error err = ValidateAdvertiseTags(c.tags);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

TEST(StartChecks, ControlDirName) {
  EXPECT_EQ(controlDirName(""), "node");
  std::string a = controlDirName("https://hs.example.com");
  // The name must be repeatable, or the same server would get a different directory on the next
  // call.
  EXPECT_EQ(a, controlDirName("https://hs.example.com"));
  EXPECT_NE(a, controlDirName("https://hs2.example.com"));
  // 5 characters for "node-" and 16 hex digits. As an ASSERT it also protects substr(5) below,
  // which throws on a shorter string.
  ASSERT_EQ(a.size(), 5u + 16u);
  EXPECT_TRUE(a.starts_with("node-"));
  EXPECT_EQ(a.substr(5).find_first_not_of("0123456789abcdef"), std::string::npos);
  // SHA-256("abc") starts ba7816bf8f01cfea.
  EXPECT_EQ(controlDirName("abc"), "node-ba7816bf8f01cfea");
}

TEST(StartChecks, SmallMTU) {
  // lo, tun and down all have an MTU far below the threshold and each fails exactly one flag test,
  // so losing any one of those filters changes a result below.
  netInterface eth{.Name = "eth0", .MTU = 1280, .Up = true, .Loopback = false, .PointToPoint = false};
  netInterface small{.Name = "eth1", .MTU = 1200, .Up = true, .Loopback = false, .PointToPoint = false};
  netInterface lo{.Name = "lo", .MTU = 600, .Up = true, .Loopback = true, .PointToPoint = false};
  netInterface tun{.Name = "tun0", .MTU = 600, .Up = true, .Loopback = false, .PointToPoint = true};
  netInterface down{.Name = "eth2", .MTU = 600, .Up = false, .Loopback = false, .PointToPoint = false};
  netInterface tiny{.Name = "t", .MTU = 50, .Up = true, .Loopback = false, .PointToPoint = false};
  const int th = mtuThreshold("");
  EXPECT_EQ(th, 1360);
  EXPECT_EQ(mtuThreshold("1500"), 1580);
  EXPECT_EQ(mtuThreshold("9000"), 1976 + 80);
  EXPECT_EQ(mtuThreshold("junk"), 1360);
  // Only eth may count: 1280 - 80 suggests 1200. If one of the 600-byte interfaces got through,
  // the text would turn plural and suggest 520.
  std::string one = smallMTUMessage({eth, lo, tun, down}, th);
  EXPECT_EQ(one,
            "interface eth0 (MTU 1280) is smaller than the 1360 bytes that Tailscale's WireGuard packets need. Packets "
            "will be fragmented, and connections may stall. To fix this, raise the interface MTU (for an Apple "
            "container VM, pass --network default,mtu=1500 to container create or container run), or start the "
            "server with TS_DEBUG_MTU=1200 (jov server start --env TS_DEBUG_MTU=1200).");
  EXPECT_NE(smallMTUMessage({small}, th).find("TS_DEBUG_MTU=1120 (jov server start --env TS_DEBUG_MTU=1120)"),
            std::string::npos);
  std::string two = smallMTUMessage({eth, small}, th);
  EXPECT_TRUE(two.starts_with("interfaces eth0 (MTU 1280), eth1 (MTU 1200) are smaller than")) << two;
  // 50 - 80 is negative and must be raised to 0. The space after the 0 makes sure that it is the
  // whole number.
  EXPECT_NE(smallMTUMessage({tiny}, th).find("TS_DEBUG_MTU=0 "), std::string::npos);
  EXPECT_EQ(smallMTUMessage({lo, tun, down}, th), "");

  auto sink = std::make_shared<capturedLog>();
  // The level has to be kDebug, or the line for a failed listing would not reach the sink.
  base::Logger log(base::LoggerOptions{.sink = sink, .level = base::Level::kDebug, .timestamps = false});
  // A lister that fails must leave one debug line and no warning.
  warnSmallMTU(log, [] { return base::Result<std::vector<netInterface>>(base::Unexpected(base::New("no list"))); });
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("DEBUG"), std::string::npos) << sink->lines[0];
  EXPECT_NE(sink->lines[0].find("could not list interfaces to check their MTU"), std::string::npos);
  // Two interfaces still give a single warning line. The threshold here comes from the process
  // environment: a TS_DEBUG_MTU of 1200 would lower it to 1280, and eth would no longer count as
  // small.
  warnSmallMTU(log, [&] { return base::Result<std::vector<netInterface>>(std::vector<netInterface>{eth, eth}); });
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_NE(sink->lines[1].find("WARN"), std::string::npos) << sink->lines[1];
  // Checks success only, as the interfaces differ from host to host.
  EXPECT_TRUE(systemInterfaces().has_value());
}

}  // namespace
}  // namespace internal::tailscale
