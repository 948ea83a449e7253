/*
 * Pins down how the shared records and their enums go to and from JSON. Enums are read through one
 * helper that folds a value or an error into a single string, so both outcomes compare alike. Some
 * enums replace unknown values with a fallback; others keep the string and refuse other JSON
 * types. Nested records are marshalled against exact text, or read from handwritten JSON with
 * tolerated oddities and with errors that must surface.
 */
#include "sdk/apitypes/records.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "sdk/apitypes/enums.h"

namespace sdk::apitypes {
namespace {

// Gives the value's own text, or "error: " and the message. Reading 7 as a ClientKind gives other,
// while reading 5 as a ClientConnectionState gives text that starts with the prefix.
template <class T>
std::string Read(std::string_view json) {
  T v;
  // The error returned here is true on failure, the reverse of Marshal's result, which is true on
  // success.
  if (base::Error err = base::json::Unmarshal(json, v)) return "error: " + err.message();
  return v.String();
}

// The fallback differs by type: other, failed, denied, unknown, or empty for BlockOwnerReason. For
// ClientKind, null and "" don't count as unknown and stay empty.
TEST(OpenEnums, Reading) {
  struct Case {
    std::string type;
    std::string json;
    std::string want;
  } cases[] = {
      {"ClientKind", R"("robot")", "other"},
      {"ClientKind", R"("App")", "other"},  // case counts
      {"ClientKind", R"("")", ""},
      {"ClientKind", "null", ""},
      {"ClientKind", "7", "other"},
      {"ClientKind", R"({"a":[1]})", "other"},
      {"ClientKind", "[]", "other"},
      {"ClientKind", "true", "other"},
      {"ClientKind", R"("cli")", "cli"},
      {"ClientKind", R"("other")", "other"},
      {"ClientPlatform", R"("freebsd")", "freebsd"},
      {"ClientPlatform", R"("plan9")", "other"},
      {"PerformOutcome", R"("exploded")", "failed"},
      {"PerformOutcome", R"("timeout")", "timeout"},
      {"PerformOutcome", "1.5", "failed"},
      {"FileAccess", R"("maybe")", "denied"},
      {"FileAccess", R"("readable")", "readable"},
      {"PrivacyStatus", R"("restricted")", "unknown"},
      {"PrivacyStatus", R"("not_determined")", "not_determined"},
      {"BlockOwnerReason", R"("stolen")", ""},
      {"BlockOwnerReason", R"("Take")", ""},
      {"BlockOwnerReason", "3", ""},
      {"BlockOwnerReason", R"("restore")", "restore"},
  };
  for (const auto& c : cases) {
    // The type is a template argument, so a row's type name has to be matched by hand. A new type
    // in the table needs its own line here, or got stays empty.
    std::string got;
    if (c.type == "ClientKind") got = Read<ClientKind>(c.json);
    if (c.type == "ClientPlatform") got = Read<ClientPlatform>(c.json);
    if (c.type == "PerformOutcome") got = Read<PerformOutcome>(c.json);
    if (c.type == "FileAccess") got = Read<FileAccess>(c.json);
    if (c.type == "PrivacyStatus") got = Read<PrivacyStatus>(c.json);
    if (c.type == "BlockOwnerReason") got = Read<BlockOwnerReason>(c.json);
    EXPECT_EQ(got, c.want) << c.type << " " << c.json;
  }

  // Written unchanged, known or not.
  EXPECT_EQ(*base::json::Marshal(ClientKind("robot")), R"("robot")");
  // The enum itself writes "" when empty; leaving it out is up to the omitempty on a record's
  // field.
  EXPECT_EQ(*base::json::Marshal(ClientKind()), R"("")");

  // Only malformed text fails.
  ClientKind k;
  // A complete list falls back to other, but this one is cut short and isn't JSON at all.
  EXPECT_TRUE(base::json::Unmarshal("[1,", k));
  EXPECT_TRUE(base::json::Unmarshal("nope", k));
}

// These enums keep text they don't know, case included, so RUNNING stays as it is. Null reads as
// empty, and a number or an object is an error.
TEST(KeptEnums, Reading) {
  EXPECT_EQ(Read<PromptEndReason>(R"("superseded")"), "superseded");
  EXPECT_EQ(Read<TailscaleState>(R"("RUNNING")"), "RUNNING");
  EXPECT_EQ(Read<PrincipalKind>("null"), "");
  std::string err = Read<ClientConnectionState>("5");
  // With position 0, rfind can match only at the start, which makes this a prefix test.
  EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
  EXPECT_NE(err.find("ClientConnectionState"), std::string::npos) << err;
  EXPECT_EQ(Read<LayerKind>("{}").rfind("error: ", 0), 0u);
}

TEST(NestedRecords, Writing) {
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  };
  ClientView view;
  view.Principal.Kind = PrincipalKindPeer;
  view.Principal.Transport = PrincipalTransportUnix;
  view.Principal.Display = "uid 0";
  // Set to 0 on purpose: the expected text has "uid":0, which a rule that dropped zero numbers
  // would lose.
  view.Principal.UID = 0;
  view.ConnectedAt = base::DateOf(2024, 5, 1, 10, 20, 30, 0);
  // Copied before the changes below, so view keeps no lost state or time for its own row.
  ClientView lost = view;
  // The last two arguments are nanoseconds and a zone offset in seconds: 120000000 and 3600 come
  // out as .12 and +01:00.
  lost.ConnectedAt = base::DateOf(2024, 5, 1, 10, 20, 30, 120000000, 3600);
  // Five nanoseconds need all nine digits, giving 31.000000005, and without an offset the time
  // ends in Z.
  lost.ConnectionLostAt = base::DateOf(2024, 5, 1, 10, 20, 31, 5);
  lost.ConnectionState = ClientConnectionLost;

  Prompt input;
  input.Kind = PromptKindInput;
  input.Title = "T";
  Prompt pick;
  pick.Kind = PromptKindPick;
  pick.Title = "P";
  pick.AllowOther = true;
  pick.Items = {PromptItem{"a", "A"}};

  ServerTailscaleHTTPSStatus https;
  // Needed because omitzero acts on the field that holds a record: the empty status alone gives
  // {"state":""}, but inside this holder it gives {}.
  struct HoldsHTTPS {
    ServerTailscaleHTTPSStatus HTTPS;
    ServerTailscaleAccount Account;
    JOV_JSON_FIELDS(field(&HoldsHTTPS::HTTPS, "https", omitzero), field(&HoldsHTTPS::Account, "account", omitzero))
  };

  Case cases[] = {
      {"empty info left out; uid 0 written", base::json::Marshal(view),
       R"({"client_id":null,"principal":{"kind":"peer","transport":"unix","display":"uid 0","uid":0},"connected_at":"2024-05-01T10:20:30Z"})"},
      {"fractions and zones", base::json::Marshal(lost),
       R"({"client_id":null,"principal":{"kind":"peer","transport":"unix","display":"uid 0","uid":0},"connected_at":"2024-05-01T10:20:30.12+01:00","connection_state":"lost","connection_lost_at":"2024-05-01T10:20:31.000000005Z"})"},
      {"principal without IDs", base::json::Marshal(Principal{}), R"({"kind":"","transport":"","display":""})"},
      {"prompt without items", base::json::Marshal(input), R"({"kind":"input","title":"T"})"},
      {"pick", base::json::Marshal(pick),
       R"({"kind":"pick","title":"P","allow_other":true,"items":[{"id":"a","title":"A"}]})"},
      {"empty HTTPS status and account left out", base::json::Marshal(HoldsHTTPS{}), "{}"},
      {"HTTPS status with a state", base::json::Marshal(HoldsHTTPS{{TailscaleHTTPSPending, ""}, {"a@b"}}),
       R"({"https":{"state":"pending"},"account":{"login_name":"a@b"}})"},
      {"bare HTTPS status", base::json::Marshal(https), R"({"state":""})"},
      {"client call error", base::json::Marshal(ClientCallError{ErrorCodeNotFound, "gone"}),
       R"({"code":"not_found","message":"gone"})"},
      {"listed session with an empty label", base::json::Marshal(ListedSession{}),
       R"({"session_id":null,"label":""})"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }

  ClientView far = view;
  // RFC 3339 has four-digit years, so this time has no valid text and the marshalling must fail.
  far.ConnectedAt = base::DateOf(10000, 1, 1, 0, 0, 0, 0);
  auto bad = base::json::Marshal(far);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("year"), std::string::npos) << bad.error().message();
}

TEST(NestedRecords, Reading) {
  ClientView v;
  // False means no error. The capitals in CLIENT_ID, the unknown member and the nulls must all be
  // tolerated.
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"CLIENT_ID":null,"info":{"kind":"","platform":"beos","name":"x"},"principal":{"kind":"new_kind","uid":null,"gid":-3,"tags":null},"connection_lost_at":null,"unknown":[{}],"session_ids":[]})",
      v));
  EXPECT_TRUE(v.Info.Kind.empty());
  // The platform falls back to other, while the principal's kind below keeps its unknown name.
  EXPECT_EQ(v.Info.Platform, "other");
  EXPECT_EQ(v.Principal.Kind, "new_kind");
  EXPECT_FALSE(v.Principal.UID.has_value());
  EXPECT_EQ(v.Principal.GID, -3);
  EXPECT_FALSE(v.ConnectionLostAt.has_value());
  EXPECT_TRUE(v.ConnectedAt.IsZero());

  // Empty kind stays empty and is left out again.
  auto again = base::json::Marshal(v.Info);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, R"({"platform":"other","name":"x"})");

  // Each row spoils one member, and the error has to come out of the read of the whole view.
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
    // A fresh view for each row, so nothing from an earlier read carries over.
    ClientView out;
    EXPECT_TRUE(base::json::Unmarshal(c.json, out)) << c.name;
  }
}

}  // namespace
}  // namespace sdk::apitypes
