/*
 * Runs Invoke against a fake invoker that records the call and returns a preset reply or error.
 * The tests follow a call from end to end: how arguments are encoded, what the typed value and the
 * raw text hold afterwards, and which error comes back when encoding, the call or decoding fails.
 */
#include "internal/rawjson/invoke.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sdk/apitypes/control.h"

namespace internal::rawjson {
namespace {

struct Status {
  int64_t pid = 0;
  std::string instance_id;
  JOV_JSON_FIELDS(field(&Status::pid, "pid"), field(&Status::instance_id, "instance_id"))
  bool operator==(const Status&) const = default;
};

struct Args {
  std::string session_id;
  double ratio = 0;
  JOV_JSON_FIELDS(field(&Args::session_id, "session_id"), field(&Args::ratio, "ratio"))
};

class FakeInvoker : public sdk::apiclient::Invoker {
 public:
  base::Result<std::string> reply;
  std::string method, args;
  int calls = 0;

  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view m, std::string_view a) override {
    ++calls;
    // Copied into strings, because the views may point into the body Invoke encoded, which is gone
    // by the time a test looks.
    method = m;
    args = a;
    return reply;
  }
};

TEST(RawJsonInvoke, DecodesAndKeepsTheRawReply) {
  FakeInvoker fake;
  // "PID" still fills pid, as names match without regard to case, and the unknown member is
  // skipped. Only the outer white space is missing from the raw text below; the space inside the
  // array stays.
  fake.reply = " {\"PID\": 7, \"extra\":[1, 2], \"instance_id\":\"i\"}\n";
  auto got = Invoke<Status>({}, fake, "server.status");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(fake.method, "server.status");
  EXPECT_EQ(fake.args, "");  // no arguments: none sent
  EXPECT_EQ(got->value, (Status{7, "i"}));
  EXPECT_EQ(got->raw.text, "{\"PID\": 7, \"extra\":[1, 2], \"instance_id\":\"i\"}");
}

TEST(RawJsonInvoke, BlankReplyIsNoFailure) {
  FakeInvoker fake;
  for (std::string_view blank : {"", " \r\n"}) {
    fake.reply = std::string(blank);
    auto got = Invoke<Status>({}, fake, "server.status");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->value, Status{});
    EXPECT_TRUE(got->raw.empty());
  }
}

TEST(RawJsonInvoke, ReplyThatDoesNotDecode) {
  FakeInvoker fake;
  // A member of the wrong type, a text cut short, and an array where an object is needed.
  for (std::string_view bad : {R"({"pid":"seven"})", "{\"pid\":", "[1]"}) {
    fake.reply = std::string(bad);
    auto got = Invoke<Status>({}, fake, "server.status");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().message().starts_with("decoding API method \"server.status\" response: "))
        << got.error().message();
    EXPECT_FALSE(got.error().causes().empty());
  }
}

// The reply is read once, into the T: a reply that is no JSON still reports
// its syntax error, the one reading it as a bare value gives, even where a
// member of the wrong type comes before it; the raw text is the value alone.
TEST(RawJsonInvoke, SyntaxErrorWinsOverTypeError) {
  FakeInvoker fake;
  // Each text has a member of the wrong type ahead of its syntax error: a trailing comma, text
  // after the value, a missing value.
  for (std::string_view bad : {R"({"pid":"seven",})", R"({"pid":"seven"} x)", R"({"instance_id":1, "pid":})"}) {
    fake.reply = std::string(bad);
    auto got = Invoke<Status>({}, fake, "server.status");
    ASSERT_FALSE(got.has_value()) << bad;
    // A Raw has no typed members to mismatch, so decoding into it gives the syntax error alone to
    // compare with.
    base::json::Raw raw;
    const base::Error syntax = base::json::Unmarshal(bad, raw);
    ASSERT_TRUE(syntax) << bad;
    EXPECT_EQ(got.error().message(), "decoding API method \"server.status\" response: " + syntax.message()) << bad;
  }
  // The first text has nothing to trim and is moved into raw whole; the second is copied without
  // its outer white space.
  for (std::string_view spaced : {"{\"pid\":1}", "\t\r\n {\"pid\":1} \n"}) {
    fake.reply = std::string(spaced);
    auto got = Invoke<Status>({}, fake, "server.status");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->raw.text, "{\"pid\":1}");
  }
}

TEST(RawJsonInvoke, EncodesArguments) {
  FakeInvoker fake;
  fake.reply = "{}";
  ASSERT_TRUE(Invoke<Status>({}, fake, "m", std::string(R"({"raw" : 1})")).has_value());
  EXPECT_EQ(fake.args, R"({"raw" : 1})");  // text is sent as it is
  ASSERT_TRUE(Invoke<Status>({}, fake, "m", Raw{R"({ "a":1 })"}).has_value());
  EXPECT_EQ(fake.args, R"({ "a":1 })");
  ASSERT_TRUE(Invoke<Status>({}, fake, "m", Args{"session:x", 0.5}).has_value());
  EXPECT_EQ(fake.args, R"({"session_id":"session:x","ratio":0.5})");

  fake.calls = 0;
  // NaN has no JSON form, so encoding fails and the invoker is never reached; the count was reset
  // because the calls above raised it.
  auto bad = Invoke<Status>({}, fake, "m", Args{"s", std::nan("")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("encoding API request body: ")) << bad.error().message();
  EXPECT_EQ(fake.calls, 0);
}

TEST(RawJsonInvoke, FailuresPassThroughMarkSessionGone) {
  FakeInvoker fake;
  const base::Error gone = base::MakeError<sdk::apitypes::StreamResponseError>(
      "control-1", sdk::apitypes::ErrorCode("session_not_found"), "session not found: session:x", 404);
  fake.reply = base::Unexpected(gone);
  auto got = Invoke<Status>({}, fake, "session.view");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), sdk::apiclient::ErrSessionGone));
  // The marked error matches both the new sentinel and the original, and keeps the original's
  // message and code.
  EXPECT_TRUE(base::Is(got.error(), gone));
  EXPECT_EQ(got.error().message(), gone.message());
  EXPECT_EQ(base::CodeOf(got.error()), "session_not_found");

  // The fake still returns the same error; only the method differs, and for this one no mark is
  // added.
  auto other = Invoke<Status>({}, fake, "server.status");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), gone);  // unchanged
}

}  // namespace
}  // namespace internal::rawjson
