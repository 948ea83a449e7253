#include "internal/rawjson/invoke.h"

#include <gtest/gtest.h>

#include <cmath>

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

class FakeInvoker : public Invoker {
 public:
  base::Result<std::string> reply;
  std::string method, args;
  int calls = 0;

  base::Result<std::string> InvokeRaw(std::string_view m, std::string_view a) override {
    ++calls;
    method = m;
    args = a;
    return reply;
  }
};

TEST(RawJsonInvoke, DecodesAndKeepsTheRawReply) {
  FakeInvoker fake;
  fake.reply = " {\"PID\": 7, \"extra\":[1, 2], \"instance_id\":\"i\"}\n";
  auto got = Invoke<Status>(fake, "server.status");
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
    auto got = Invoke<Status>(fake, "server.status");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->value, Status{});
    EXPECT_TRUE(got->raw.empty());
  }
}

TEST(RawJsonInvoke, ReplyThatDoesNotDecode) {
  FakeInvoker fake;
  for (std::string_view bad : {R"({"pid":"seven"})", "{\"pid\":", "[1]"}) {
    fake.reply = std::string(bad);
    auto got = Invoke<Status>(fake, "server.status");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().message().starts_with("decoding API method \"server.status\" response: "))
        << got.error().message();
    EXPECT_FALSE(got.error().causes().empty());
  }
}

TEST(RawJsonInvoke, EncodesArguments) {
  FakeInvoker fake;
  fake.reply = "{}";
  ASSERT_TRUE(Invoke<Status>(fake, "m", std::string(R"({"raw" : 1})")).has_value());
  EXPECT_EQ(fake.args, R"({"raw" : 1})");  // text is sent as it is
  ASSERT_TRUE(Invoke<Status>(fake, "m", Raw{R"({ "a":1 })"}).has_value());
  EXPECT_EQ(fake.args, R"({ "a":1 })");
  ASSERT_TRUE(Invoke<Status>(fake, "m", Args{"session:x", 0.5}).has_value());
  EXPECT_EQ(fake.args, R"({"session_id":"session:x","ratio":0.5})");

  fake.calls = 0;
  auto bad = Invoke<Status>(fake, "m", Args{"s", std::nan("")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("encoding API request body: ")) << bad.error().message();
  EXPECT_EQ(fake.calls, 0);
}

TEST(RawJsonInvoke, FailuresPassThroughMarkSessionGone) {
  FakeInvoker fake;
  const base::Error gone = base::WithCode(base::New("session not found: session:x"), "session_not_found", 404);
  fake.reply = base::Unexpected(gone);
  auto got = Invoke<Status>(fake, "session.view");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrSessionGone));
  EXPECT_TRUE(base::Is(got.error(), gone));
  EXPECT_EQ(got.error().message(), gone.message());
  EXPECT_EQ(base::CodeOf(got.error()), "session_not_found");

  auto other = Invoke<Status>(fake, "server.status");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), gone);  // unchanged
}

TEST(RawJsonMarkSessionGone, ByMethod) {
  const base::Error by_code = base::WithCode(base::New("x"), "session_not_found", 404);
  const base::Error not_found = base::WithCode(base::New("x"), "not_found", 404);
  const base::Error conflict = base::WithCode(base::New("x"), "conflict", 409);
  const base::Error plain = base::New("x");
  const struct {
    std::string_view method;
    base::Error err;
    bool gone;
  } cases[] = {
      {"session.view", by_code, true},          {"session.list_blocks", by_code, true},
      {"session.close_window", by_code, true},  {"session.list_clients", by_code, true},
      {"block.close", by_code, true},           {"session.view", not_found, false},
      {"session.attach", not_found, true},      {"session.attach", conflict, true},
      {"session.attach", plain, false},         {"session.destroy", not_found, true},
      {"session.destroy", conflict, false},     {"session.create", by_code, false},
      {"session.view", plain, false},
  };
  for (const auto& c : cases) {
    base::Error got = MarkSessionGone(c.method, c.err);
    EXPECT_EQ(base::Is(got, ErrSessionGone), c.gone) << c.method << " " << c.err.message();
    EXPECT_TRUE(base::Is(got, c.err));
    if (!c.gone) {
      EXPECT_EQ(got, c.err);
    }
  }
  EXPECT_FALSE(MarkSessionGone("session.view", base::Error()));
}

}  // namespace
}  // namespace internal::rawjson
