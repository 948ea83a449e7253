// target.resolve's then: called on the one terminal resolved and attached,
// through the handler a block.method request goes to, with its errors
// answered as block.method's would be; in any other case the resolution
// stands alone and nothing is called.
#include <gtest/gtest.h>

#include "internal/server/http/http.h"
#include "sdk/apitypes/target.h"

namespace internal::server::http {
namespace {

namespace apitypes = ::sdk::apitypes;

// Fixed ids, so the arguments of the second call can be compared as one whole text.
constexpr std::string_view kS = "session:00000000-0000-4000-8000-000000000001";
constexpr std::string_view kB = "block:00000000-0000-4000-8000-0000001234ab";

// Resolves to out, and answers block.method with method's reply.
class fakeAPI final : public netapi::Handler {
 public:
  apitypes::TargetResolveOutput out;
  // Raw, so this exact text can be looked for inside then; the test of a failing call puts an
  // error here instead.
  base::Result<netapi::Output> method = netapi::Output::Raw(R"({"bytes_written":2})");
  // The resolution as text, as a translation for an older connection gives it.
  bool translated = false;
  // Mutable because ServeAPI is const. Order is kept: the resolution is at index 0, a call made
  // for then at index 1.
  mutable std::vector<netapi::Request> calls;

  // Records before it dispatches, so a request for an unexpected method is counted too before it
  // fails.
  base::Result<netapi::Output> ServeAPI(const base::Context&, const netapi::Request& req) const override {
    calls.push_back(req);
    if (req.Method == "target.resolve") {
      // One resolution goes out as encoded text or as the typed object, so serveResolveThen has to
      // cope with both forms.
      return translated ? netapi::Output::Raw(*base::json::Marshal(out)) : netapi::Output::Of(out);
    }
    if (req.Method == "block.method") return method;
    return base::Unexpected(base::New("method not found"));
  }
};

// Builds a resolution of equal results, each naming kS and kB: queries 2 with attached set gives
// two results and one attached session. With attached set, queries must be at least 1, since the
// session id is taken from the first result.
apitypes::TargetResolveOutput resolvedTo(std::string_view creator, bool attached, int queries = 1) {
  apitypes::TargetResolveOutput out;
  for (int i = 0; i < queries; ++i) {
    apitypes::TargetResult r;
    r.Query = "";
    r.Status = "resolved";
    apitypes::TargetCandidate t;
    t.Kind = "block";
    (void)base::json::Unmarshal(fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", kS, kB), t);
    // The decoded text has no kind, so setting it here makes the candidate a block whatever
    // Unmarshal does with an absent field.
    t.Kind = "block";
    r.Target = t;
    r.Block = apitypes::TargetBlockKind{std::string(creator), "terminal"};
    out.Results.push_back(r);
  }
  if (attached) out.Attached.push_back(out.Results.front().Target->SessionID);
  return out;
}

// The creator_name t has to equal the creator given to resolvedTo for the call to happen.
const std::string kThen =
    R"({"kinds":["block"],"queries":[""],"attach":true,"then":{"method":"write","args":{"data":"hi"},"creator_name":"t"}})";

// Folds success and both kinds of failure into one string, so a failed output shows its message in
// a comparison instead of being dereferenced.
std::string encoded(const base::Result<netapi::Output>& out) {
  if (!out) return "error: " + out.error().message();
  auto text = out->Encode();
  return text ? *text : "encoding: " + text.error().message();
}

TEST(ResolveThen, CallsTheMethodOnTheOneTerminalResolvedAndAttached) {
  for (bool translated : {false, true}) {
    SCOPED_TRACE(translated ? "a translated resolution" : "the registry's own");
    fakeAPI api;
    api.out = resolvedTo("t", true);
    api.translated = translated;
    netapi::Request req{"target.resolve", kThen, "control-1", nullptr};
    auto got = serveResolveThen(base::Background(), api, req);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(api.calls.size(), 2u);
    // The resolver gets the arguments as they came, then included.
    EXPECT_EQ(api.calls[0].Args, kThen);
    EXPECT_EQ(api.calls[1].Method, "block.method");
    // The ids come from the resolution, the method and its args from then. The creator_name is a
    // condition on the call and is not passed on.
    EXPECT_EQ(api.calls[1].Args,
              fmt::format(R"({{"session_id":"{}","block_id":"{}","method":"write","args":{{"data":"hi"}}}})", kS, kB));
    EXPECT_EQ(api.calls[1].ID, "control-1");
    const std::string resolution = encoded(netapi::Output::Of(api.out));
    // The expected reply is the plain resolution with its last brace cut off and then added as the
    // final member: {"a":1} would become {"a":1,"then":{...}}. The three braces at the end close
    // the result, then and the whole record.
    EXPECT_EQ(encoded(got), resolution.substr(0, resolution.size() - 1) + R"(,"then":{"result":{"bytes_written":2}}})");
    // The reply reads back as the record it is.
    apitypes::TargetResolveOutput back;
    // Unmarshal returns an error, so false means the text decoded.
    ASSERT_FALSE(base::json::Unmarshal(encoded(got), back));
    ASSERT_TRUE(back.Then.has_value());
    EXPECT_EQ(back.Then->Result.text, R"({"bytes_written":2})");
  }
}

TEST(ResolveThen, AFailedCallIsAnsweredAsBlockMethodWouldBe) {
  struct row {
    std::string name;
    base::Error err;
    std::string want;
  };
  // Both errors take the same path and differ in their message alone: "block not found" becomes
  // not_found with 404, an unrecognized message becomes internal with 500.
  const std::vector<row> rows = {
      {"a block gone", base::New("block not found"),
       R"({"error":{"code":"not_found","message":"block not found","status":404}})"},
      {"a failure of the method", base::New("the disk caught fire"),
       R"({"error":{"code":"internal","message":"the disk caught fire","status":500}})"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    fakeAPI api;
    api.out = resolvedTo("t", true);
    api.method = base::Unexpected(c.err);
    auto got = serveResolveThen(base::Background(), api, netapi::Request{"target.resolve", kThen, "", nullptr});
    const std::string text = encoded(got);
    // The resolution succeeded, so the failure sits inside then and the reply itself is no error.
    // The brace after want closes the whole record, which proves that then comes last and holds
    // nothing beside the error.
    EXPECT_NE(text.find(R"("then":)" + c.want + "}"), std::string::npos) << text;
    apitypes::TargetResolveOutput back;
    ASSERT_FALSE(base::json::Unmarshal(text, back)) << text;
    ASSERT_TRUE(back.Then && back.Then->Error);
    EXPECT_EQ(back.Then->Error->Message, c.err.message());
  }
}

TEST(ResolveThen, NothingIsCalledUnlessTheResolutionAllowsIt) {
  struct row {
    std::string name;
    apitypes::TargetResolveOutput out;
    std::string args = kThen;
  };
  auto unresolved = resolvedTo("t", true);
  unresolved.Results.front().Status = "not_found";
  unresolved.Results.front().Target.reset();
  auto noKind = resolvedTo("t", true);
  noKind.Results.front().Block.reset();
  // Each row spoils one condition of the case that does call, resolvedTo("t", true) with kThen. In
  // the two queries row both results name the same block, so it is the number of results that
  // stops the call.
  const std::vector<row> rows = {
      {"another creator's block", resolvedTo("other", true)},
      {"a session not attached", resolvedTo("t", false)},
      {"two queries", resolvedTo("t", true, 2)},
      {"a query that did not resolve", unresolved},
      {"a block whose kind is not known", noKind},
      {"no then", resolvedTo("t", true), R"({"kinds":["block"],"queries":[""],"attach":true})"},
      {"a null then", resolvedTo("t", true), R"({"kinds":["block"],"queries":[""],"attach":true,"then":null})"},
      {"a then that does not decode", resolvedTo("t", true),
       R"({"kinds":["block"],"queries":[""],"attach":true,"then":{"method":7}})"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    fakeAPI api;
    api.out = c.out;
    auto got = serveResolveThen(base::Background(), api, netapi::Request{"target.resolve", c.args, "", nullptr});
    // One call means the resolution ran and no block.method followed.
    ASSERT_EQ(api.calls.size(), 1u);
    EXPECT_EQ(api.calls[0].Method, "target.resolve");
    // The reply equals the resolution's own encoding, with no then member. That holds for the
    // undecodable then as well: it is passed over, not answered as an error.
    EXPECT_EQ(encoded(got), encoded(netapi::Output::Of(c.out)));
  }
}

}  // namespace
}  // namespace internal::server::http
