#include "sdk/apitypes/pairing.h"

#include <gtest/gtest.h>

#include <string_view>

#include "base/json/json.h"
#include "sdk/apitypes/enums.h"

namespace sdk::apitypes {
namespace {

TEST(PairingStatus, Equality) {
  ServerPairingStatus a;
  a.State = PairingStateOn;
  a.OpenUntil = base::DateOf(2024, 5, 1, 12, 0, 0, 0);
  a.Request = ServerPairingRequest{"nodekey:2de6", "phone", "123456", base::DateOf(2024, 5, 1, 11, 0, 0, 0)};
  ServerPairingStatus b = a;
  b.OpenUntil = a.OpenUntil.In(2 * 3600);  // the same instant in another zone
  b.Request.RequestedAt = a.Request.RequestedAt.In(-5 * 3600);
  EXPECT_TRUE(a.Equal(b));
  EXPECT_NE(*base::json::Marshal(a), *base::json::Marshal(b));

  ServerPairingStatus c = a;
  c.Devices = {ServerPairingDevice{"nodekey:7a10", "", {}, true}};
  EXPECT_FALSE(a.Equal(c));
  ServerPairingStatus d = c;
  d.Devices[0].Connected = false;
  EXPECT_FALSE(c.Equal(d));
  d = c;
  d.Devices[0].PairedAt = base::DateOf(2024, 1, 1, 0, 0, 0, 0);
  EXPECT_FALSE(c.Equal(d));
  ServerPairingStatus e = a;
  e.Request.Code = "654321";
  EXPECT_FALSE(a.Equal(e));

  EXPECT_TRUE(ServerPairingStatus{}.IsZero());
  EXPECT_FALSE(a.IsZero());
  ServerPairingStatus only_error;
  only_error.Error = "no network";
  EXPECT_FALSE(only_error.IsZero());

  EXPECT_TRUE(ServerPairingRequest{}.IsZero());
  EXPECT_FALSE((ServerPairingRequest{"", "", "", base::DateOf(2024, 1, 1, 0, 0, 0, 0)}.IsZero()));
  EXPECT_FALSE((ServerPairingRequest{"", "n", "", {}}.IsZero()));
}

TEST(PairingStatus, JSON) {
  ServerPairingStatus s;
  s.State = PairingStateStarting;
  EXPECT_EQ(*base::json::Marshal(s), R"({"state":"starting"})");
  s.OpenUntil = base::DateOf(2024, 5, 1, 12, 0, 0, 0);
  s.Request = ServerPairingRequest{"nodekey:2de6", "", "123456", base::DateOf(2024, 5, 1, 11, 59, 0, 0)};
  s.Devices = {ServerPairingDevice{"nodekey:7a10", "tablet", base::DateOf(2024, 4, 1, 0, 0, 0, 0), true},
               ServerPairingDevice{"nodekey:7a11", "", {}, false}};
  constexpr std::string_view want =
      R"({"state":"starting","open_until":"2024-05-01T12:00:00Z","request":{"device_id":"nodekey:2de6","code":"123456","requested_at":"2024-05-01T11:59:00Z"},)"
      R"("devices":[{"id":"nodekey:7a10","name":"tablet","paired_at":"2024-04-01T00:00:00Z","connected":true},{"id":"nodekey:7a11"}]})";
  EXPECT_EQ(*base::json::Marshal(s), want);
  ServerPairingStatus back;
  ASSERT_FALSE(base::json::Unmarshal(want, back));
  EXPECT_TRUE(back.Equal(s));

  // A record that holds the status leaves an empty one out.
  struct Status {
    ServerPairingStatus Pairing;
    JOV_JSON_FIELDS(field(&Status::Pairing, "pairing", omitzero))
  };
  EXPECT_EQ(*base::json::Marshal(Status{}), "{}");
  Status some;
  some.Pairing.State = PairingStateOff;
  EXPECT_EQ(*base::json::Marshal(some), R"({"pairing":{"state":"off"}})");
}

}  // namespace
}  // namespace sdk::apitypes
