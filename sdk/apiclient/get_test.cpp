#include <gtest/gtest.h>

#include <string>

#include "internal/apitest/apitest.h"
#include "sdk/apiclient/http.h"
#include "sdk/apiclient/url.h"

namespace sdk::apiclient {
namespace {

TEST(PlainGet, StatusHeaderAndBoundedReads) {
  internal::apitest::Server srv;
  srv.SetHelp(200, R"({"methods":["a","b"]})");
  auto http = UnixSocketHTTPClient(srv.SocketPath());
  auto res = http->Get({}, ParseURL("http://jov/api/help").value(), {{"Accept", "application/json"}});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ((*res)->Status, 200);
  ASSERT_TRUE((*res)->ContentLength.has_value());
  EXPECT_EQ(*(*res)->ContentLength, 21u);
  EXPECT_FALSE((*res)->HeaderValue("content-LENGTH").empty());
  EXPECT_EQ((*res)->HeaderValue("X-None"), "");
  EXPECT_EQ((*res)->Read({}, 5).value(), R"({"met)");
  EXPECT_EQ((*res)->Read({}, 100).value(), R"(hods":["a","b"]})");
  EXPECT_EQ((*res)->Read({}, 100).value(), "");  // the end
  (*res)->Close();
  EXPECT_FALSE((*res)->Read({}, 1).has_value());

  // Any status is an answer; the body is the caller's to read or leave.
  srv.SetHelp(404, "not here");
  auto missing = http->Get({}, ParseURL("http://jov/api/help").value(), {});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ((*missing)->Status, 404);
}

TEST(PlainGet, ResolveRedactAndStatusText) {
  URL base = ParseURL("https://relays.test/v1/list?x=1").value();
  struct Case {
    std::string ref, want;
  };
  const Case cases[] = {
      {"/r/2", "https://relays.test/r/2"},
      {"other", "https://relays.test/v1/other"},
      {"?y=2", "https://relays.test/v1/list?y=2"},
      {"//cdn.test/a#frag", "https://cdn.test/a"},
      {"http://plain.test/", "http://plain.test/"},
      {"../up", "https://relays.test/up"},
  };
  for (const Case& c : cases) {
    auto got = ResolveReference(base, c.ref);
    ASSERT_TRUE(got.has_value()) << c.ref;
    EXPECT_EQ(got->String(), c.want) << c.ref;
  }
  EXPECT_FALSE(ResolveReference(base, "http://a b/").has_value());

  EXPECT_EQ(Redacted(ParseURL("http://me:secret@h.test/x").value()), "http://me:xxxxx@h.test/x");
  EXPECT_EQ(Redacted(ParseURL("http://me@h.test/x").value()), "http://me@h.test/x");
  EXPECT_EQ(Redacted(ParseURL("https://h.test/").value()), "https://h.test/");

  EXPECT_EQ(StatusText(304), "Not Modified");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(599), "");
  EXPECT_EQ(StatusText(-1), "");
}

}  // namespace
}  // namespace sdk::apiclient
