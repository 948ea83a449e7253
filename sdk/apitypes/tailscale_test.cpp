/*
 * Pins the JSON form and the equality of the Tailscale status records. Local structs hold the
 * records as omitzero fields, because an empty record is left out by the record that holds it and
 * not by itself. The JSON is compared as whole text, so the order of members counts, as does which
 * empty ones are left out.
 */
#include "sdk/apitypes/tailscale.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "sdk/apitypes/enums.h"

namespace sdk::apitypes {
namespace {

TEST(TailscaleRecords, AccountAndHTTPS) {
  // Marshalled on its own below, where no holder can leave it out: its empty state is then
  // written, while its empty URL is not.
  ServerTailscaleHTTPSStatus https;
  struct HoldsHTTPS {
    ServerTailscaleHTTPSStatus HTTPS;
    ServerTailscaleAccount Account;
    JOV_JSON_FIELDS(field(&HoldsHTTPS::HTTPS, "https", omitzero), field(&HoldsHTTPS::Account, "account", omitzero))
  };

  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"empty HTTPS status and account left out", base::json::Marshal(HoldsHTTPS{}), "{}"},
      {"HTTPS status with a state", base::json::Marshal(HoldsHTTPS{{TailscaleHTTPSPending, ""}, {"a@b"}}),
       R"({"https":{"state":"pending"},"account":{"login_name":"a@b"}})"},
      {"bare HTTPS status", base::json::Marshal(https), R"({"state":""})"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

TEST(TailscaleRecords, StatusEqualityAndJSON) {
  ServerTailscaleStatus a;
  a.State = TailscaleStateRunning;
  a.Account.LoginName = "a@b";
  a.Tags = {"tag:jov"};
  a.HTTPS = ServerTailscaleHTTPSStatus{TailscaleHTTPSAvailable, "https://x"};
  ServerTailscaleStatus b = a;
  EXPECT_TRUE(a.Equal(b));
  b.Tags = {"tag:jov", "tag:ci"};
  EXPECT_FALSE(a.Equal(b));
  // Starting again from a copy of a leaves one field different at each check, so an earlier change
  // can't be what makes the records unequal.
  b = a;
  b.HTTPS.URL = "https://y";
  EXPECT_FALSE(a.Equal(b));
  b = a;
  b.AllowTailnetMembers = true;
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(ServerTailscaleStatus{}.IsZero());
  EXPECT_FALSE(a.IsZero());

  EXPECT_EQ(*base::json::Marshal(a),
            R"({"state":"running","account":{"login_name":"a@b"},"allow_tailnet_members":false,"tags":["tag:jov"],"https":{"state":"available","url":"https://x"}})");

  // A record that holds the status leaves an empty one out.
  struct Status {
    ServerTailscaleStatus Tailscale;
    JOV_JSON_FIELDS(field(&Status::Tailscale, "tailscale", omitzero))
  };
  EXPECT_EQ(*base::json::Marshal(Status{}), "{}");
  Status some;
  some.Tailscale.State = TailscaleStateDisabled;
  // One set field makes the whole record non-zero. allow_tailnet_members is then written even
  // though it is false, while the empty account, tags and https stay out.
  EXPECT_EQ(*base::json::Marshal(some), R"({"tailscale":{"state":"disabled","allow_tailnet_members":false}})");
}

}  // namespace
}  // namespace sdk::apitypes
