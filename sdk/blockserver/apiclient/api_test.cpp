/*
 * Checks the typed calls without a connection: a scripted invoker takes the transport's place, so
 * the tests see the exact method name and JSON arguments a call sends and choose the text it gets
 * back. The reply and the failure stay set until a test changes them, so one reply can serve
 * several calls in a row. Further tests cover base URLs that NewConfig refuses and the error
 * sentinels shared with the client library.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/apitypes/errorcode.h"
#include "sdk/blockserver/apiclient/apiclient.h"

namespace sdk::blockserver::apiclient {
namespace {

constexpr std::string_view kB = "block:01a10d99-0c06-7795-bf67-798ce4c36a33";
const bt::BlockID kBlock = *::sdk::apitypes::ParseBlockID(kB);

// Records every call and answers from a script.
class recordingInvoker final : public Invoker {
 public:
  struct Call {
    std::string method, args;
  };
  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view method, std::string_view args) override {
    calls.push_back({std::string(method), std::string(args)});
    // The call is recorded before this check, so a failed call still counts. A default Error is
    // false, so nothing fails until a test sets one.
    if (fail) return base::Unexpected(fail);
    return reply;
  }
  std::vector<Call> calls;
  std::string reply;
  base::Error fail;
};

// Puts kB in place of each $B. The search starts again from the front after a replacement, which
// ends because the ID itself holds no $B.
std::string withB(std::string s) {
  for (size_t p; (p = s.find("$B")) != std::string::npos;) s.replace(p, 2, kB);
  return s;
}

TEST(API, CallsOnTheWire) {
  recordingInvoker inv;
  API api(inv);
  base::Context ctx;

  inv.reply = R"({"creators":[{"name":"com.example.echo","title":"Echo","description":"Echoes.","flavors":[],"api":{}}]})";
  auto creators = api.CreatorList(ctx);
  ASSERT_TRUE(creators) << creators.error().message();
  ASSERT_EQ(creators->size(), 1u);
  EXPECT_EQ((*creators)[0].Name, "com.example.echo");

  // Create and Restore read the same block_id shape, so this reply serves both calls.
  inv.reply = withB(R"({"block_id":"$B"})");
  auto made = api.Create(ctx, {.Flavor = "com.example.echo.plain"});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, kBlock);
  auto restored = api.Restore(ctx, {.Create = {.Flavor = "com.example.echo.plain"}, .Dir = "/s"});
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, kBlock);

  inv.reply = R"( {"echo": [1, 2]} )";
  auto out = api.Method(ctx, {.BlockID = kBlock, .Method = "echo", .Args = base::json::Raw{R"({"x":1})"}});
  ASSERT_TRUE(out);
  // The outer spaces must survive: a result that was parsed and written again would not match.
  EXPECT_EQ(out->text, inv.reply);

  // These three calls have no output to fill, so neither an empty reply nor an object nobody reads
  // is an error. A false Error means success.
  inv.reply = "";
  EXPECT_FALSE(api.Event(ctx, {.BlockID = kBlock, .Event = base::json::Raw{R"({"type":"paste","payload":{}})"}}));
  inv.reply = R"({"ignored":true})";
  EXPECT_FALSE(api.Close(ctx, kBlock));
  EXPECT_FALSE(api.Snapshot(ctx, {.BlockID = kBlock}));

  // One entry per call above, in the same order. The list call sends an empty string, not {}, and
  // Restore's create fields lie flat beside dir.
  std::vector<std::pair<std::string, std::string>> want = {
      {"block_creator.list", ""},
      {"block.create", R"({"flavor":"com.example.echo.plain"})"},
      {"block.restore", R"({"flavor":"com.example.echo.plain","dir":"/s"})"},
      {"block.method", withB(R"({"block_id":"$B","method":"echo","args":{"x":1}})")},
      {"block.event", withB(R"({"block_id":"$B","event":{"type":"paste","payload":{}}})")},
      {"block.close", withB(R"({"block_id":"$B"})")},
      {"block.snapshot", withB(R"({"block_id":"$B"})")},
  };
  // Stops the test on a mismatch, because the loop below indexes inv.calls by want's size.
  ASSERT_EQ(inv.calls.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(inv.calls[i].method, want[i].first);
    EXPECT_EQ(inv.calls[i].args, want[i].second) << want[i].first;
  }
}

TEST(API, EmptyAndBadResults) {
  recordingInvoker inv;
  API api(inv);
  base::Context ctx;
  // A blank reply leaves the output record at its defaults, so Create succeeds with a zero block
  // ID.
  inv.reply = "  \n";
  auto zero = api.Create(ctx, {});
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  auto none = api.Method(ctx, {.BlockID = kBlock, .Method = "m"});
  ASSERT_TRUE(none);

  inv.reply = R"({"block_id":7})";
  auto bad = api.Create(ctx, {});
  ASSERT_FALSE(bad);
  // rfind from position 0 can match only at the start, so 0 means the message begins with this
  // prefix. The decoder's own text after it is left open.
  EXPECT_EQ(bad.error().message().rfind(R"(decoding API method "block.create" response: )", 0), 0u)
      << bad.error().message();

  // A failure of the invoker comes back as the very same error.
  inv.fail = base::New("boom");
  base::Error got = api.Close(ctx, kBlock);
  EXPECT_EQ(got, inv.fail);
}

TEST(NewConfig, RefusesABadBaseURL) {
  // In turn: no scheme, no host, an empty scheme, and user information in front of the host.
  for (std::string_view url : {"plugin", "http://", "://x", "http://user@plugin"}) {
    auto c = NewConfig(url, nullptr);
    EXPECT_FALSE(c) << url;
  }
  auto ok = NewConfig("http://plugin", nullptr);
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST(Sentinels, AreTheLibrarysOwn) {
  // Addresses are compared, not texts: each name is a reference to the library's object, so
  // base::Is answers alike through either name.
  EXPECT_EQ(&ErrControlClosed, &lib::ErrControlClosed);
  EXPECT_EQ(&ErrControlMessageTooLarge, &lib::ErrControlMessageTooLarge);
  base::Error e = lib::NewControlError("reading", base::New("eof"));
  EXPECT_TRUE(base::Is(e, ErrControlClosed));
}

}  // namespace
}  // namespace sdk::blockserver::apiclient
