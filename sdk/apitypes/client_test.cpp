/*
 * Checks the exact JSON that client records write and what they accept when read. Writing is
 * compared as whole text, including times and unset members. Reading is tolerant of unknown
 * members and new names but must fail on values of the wrong type. The tests rely on Marshal's
 * result being true on success and Unmarshal's being true on failure.
 */
#include "sdk/apitypes/client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "sdk/apitypes/enums.h"

namespace sdk::apitypes {
namespace {

TEST(ClientRecords, Writing) {
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  };
  ClientView view;
  view.Principal.Kind = PrincipalKindPeer;
  view.Principal.Transport = PrincipalTransportUnix;
  view.Principal.Display = "uid 0";
  // Zero is a real user ID, so it must be written; only a UID without a value is left out, as the
  // case for an empty Principal shows.
  view.Principal.UID = 0;
  view.ConnectedAt = base::DateOf(2024, 5, 1, 10, 20, 30, 0);
  ClientView lost = view;
  // The last two numbers are nanoseconds and the offset from UTC in seconds: 120000000 writes as
  // .12 with its trailing zeros dropped, and 3600 as +01:00. The 5 nanoseconds below need all nine
  // digits.
  lost.ConnectedAt = base::DateOf(2024, 5, 1, 10, 20, 30, 120000000, 3600);
  lost.ConnectionLostAt = base::DateOf(2024, 5, 1, 10, 20, 31, 5);
  lost.ConnectionState = ClientConnectionLost;

  Case cases[] = {
      {"empty info left out; uid 0 written", base::json::Marshal(view),
       R"({"client_id":null,"principal":{"kind":"peer","transport":"unix","display":"uid 0","uid":0},"connected_at":"2024-05-01T10:20:30Z"})"},
      {"fractions and zones", base::json::Marshal(lost),
       R"({"client_id":null,"principal":{"kind":"peer","transport":"unix","display":"uid 0","uid":0},"connected_at":"2024-05-01T10:20:30.12+01:00","connection_state":"lost","connection_lost_at":"2024-05-01T10:20:31.000000005Z"})"},
      {"principal without IDs", base::json::Marshal(Principal{}), R"({"kind":"","transport":"","display":""})"},
      {"client call error", base::json::Marshal(ClientCallError{ErrorCodeNotFound, "gone"}),
       R"({"code":"not_found","message":"gone"})"},
      {"client list", base::json::Marshal(ClientListOutput{}), R"({"clients":[]})"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }

  ClientView far = view;
  // RFC 3339 has room for four digits of year, so 10000 can't be written. Marshal must report that
  // as an error that mentions the year, not write a malformed time.
  far.ConnectedAt = base::DateOf(10000, 1, 1, 0, 0, 0, 0);
  auto bad = base::json::Marshal(far);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("year"), std::string::npos) << bad.error().message();
}

TEST(ClientRecords, Reading) {
  ClientView v;
  // Packs many tolerated oddities into one text: a member name in capitals, nulls for a number, a
  // list and a time, a negative gid, and an unknown member holding a list. None of them may make
  // the read fail.
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"CLIENT_ID":null,"info":{"kind":"","platform":"beos","name":"x"},"principal":{"kind":"new_kind","uid":null,"gid":-3,"tags":null},"connection_lost_at":null,"unknown":[{}],"session_ids":[]})",
      v));
  EXPECT_TRUE(v.Info.Kind.empty());
  // An unknown platform is folded into "other", whereas the unknown principal kind below keeps its
  // text.
  EXPECT_EQ(v.Info.Platform, "other");
  EXPECT_EQ(v.Principal.Kind, "new_kind");
  EXPECT_FALSE(v.Principal.UID.has_value());
  EXPECT_EQ(v.Principal.GID, -3);
  EXPECT_FALSE(v.ConnectionLostAt.has_value());
  // The text has no connected_at, so the time stays at its zero value.
  EXPECT_TRUE(v.ConnectedAt.IsZero());

  // Empty kind stays empty and is left out again.
  auto again = base::json::Marshal(v.Info);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, R"({"platform":"other","name":"x"})");

  // Each text has one fault, so a failure points to a single rule. The session ID row is a
  // well-formed ID with the wrong prefix, and the time row has a space where RFC 3339 text as
  // written elsewhere here has a T.
  struct Bad {
    std::string name;
    std::string json;
  } bad[] = {
      {"uid a string", R"({"principal":{"uid":"501"}})"},
      {"uid a fraction", R"({"principal":{"uid":1.5}})"},
      {"tags an object", R"({"principal":{"tags":{}}})"},
      {"session ID of another kind", R"({"session_ids":["block:01a10d99-0c06-7795-bf67-798ce4c36a33"]})"},
      {"time not RFC 3339", R"({"connected_at":"2024-05-01 10:20:30"})"},
      {"info a list", R"({"info":[]})"},
  };
  for (const auto& c : bad) {
    ClientView out;
    EXPECT_TRUE(base::json::Unmarshal(c.json, out)) << c.name;
  }
}

}  // namespace
}  // namespace sdk::apitypes
