/*
 * Checks how the API's text enums decode from JSON and how two ClientKind values encode back. The
 * first test covers types that fold unrecognised input into a fallback value; the second covers
 * types that keep a string they are given and report an error for another JSON kind. Both lean on
 * Read, which flattens a decode into one string so that values and errors can be compared the same
 * way.
 */
#include "sdk/apitypes/enums.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"

namespace sdk::apitypes {
namespace {

// A failed decode comes back as "error: " plus the message, so a row that wants a plain value
// fails visibly when decoding breaks.
template <class T>
std::string Read(std::string_view json) {
  T v;
  if (base::Error err = base::json::Unmarshal(json, v)) return "error: " + err.message();
  return v.String();
}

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
    // A new type needs its own branch below. Without one got stays empty, and a row that wants ""
    // would pass with nothing decoded.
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
  EXPECT_EQ(*base::json::Marshal(ClientKind()), R"("")");

  // Only malformed text fails.
  ClientKind k;
  // Unmarshal returns an error that tests true when set, so EXPECT_TRUE here expects a failure.
  EXPECT_TRUE(base::json::Unmarshal("[1,", k));
  EXPECT_TRUE(base::json::Unmarshal("nope", k));
}

TEST(KeptEnums, Reading) {
  EXPECT_EQ(Read<PromptEndReason>(R"("superseded")"), "superseded");
  EXPECT_EQ(Read<TailscaleState>(R"("RUNNING")"), "RUNNING");
  EXPECT_EQ(Read<PrincipalKind>("null"), "");
  std::string err = Read<ClientConnectionState>("5");
  EXPECT_EQ(err, "error: want a string, got a number");
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(Read<LayerKind>("{}").rfind("error: ", 0), 0u);
}

}  // namespace
}  // namespace sdk::apitypes
