#include "sdk/apiclient/invoke.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/sync/chan.h"
#include "internal/apitest/apitest.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/http.h"

namespace sdk::apiclient {
namespace {

using internal::apitest::Peer;
using internal::apitest::Server;
using internal::apitest::WelcomeJSON;

struct Version {
  std::string version;
  JOV_JSON_FIELDS(field(&Version::version, "version"))
};
struct Ratio {
  double ratio = 0;
  JOV_JSON_FIELDS(field(&Ratio::ratio, "ratio"))
};
struct Empty {
  JOV_JSON_FIELDS()
};

class FakeInvoker final : public Invoker {
 public:
  base::Result<std::string> reply = std::string();
  std::string method, args;
  int calls = 0;
  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view m, std::string_view a) override {
    ++calls;
    method = m;
    args = a;
    return reply;
  }
};

TEST(Invoke, ArgumentsAndResults) {
  FakeInvoker fake;
  fake.reply = std::string(R"( {"version":"1.2","extra":[1]} )");
  Version v;
  ASSERT_FALSE(Invoke({}, fake, "server.version", NoArgs{}, &v));
  EXPECT_EQ(fake.args, "");
  EXPECT_EQ(v.version, "1.2");

  // Raw JSON, bytes and texts go as they are, unchecked.
  ASSERT_FALSE(Invoke({}, fake, "m", base::json::Raw{"{ not json"}));
  EXPECT_EQ(fake.args, "{ not json");
  ASSERT_FALSE(Invoke({}, fake, "m", std::vector<uint8_t>{'[', '1'}));
  EXPECT_EQ(fake.args, "[1");
  ASSERT_FALSE(Invoke({}, fake, "m", std::string_view("{}")));
  EXPECT_EQ(fake.args, "{}");
  ASSERT_FALSE(Invoke({}, fake, "client.undo_close", Empty{}));
  EXPECT_EQ(fake.args, "{}");

  fake.calls = 0;
  base::Error bad = Invoke({}, fake, "m", Ratio{std::nan("")});
  EXPECT_EQ(bad.message().rfind("encoding API request body: ", 0), 0u) << bad.message();
  EXPECT_EQ(fake.calls, 0);

  // A blank result leaves the destination alone.
  for (std::string blank : {"", " \n\t"}) {
    fake.reply = blank;
    Version untouched{"kept"};
    ASSERT_FALSE(Invoke({}, fake, "server.version", NoArgs{}, &untouched));
    EXPECT_EQ(untouched.version, "kept");
    base::json::Raw raw;
    ASSERT_FALSE(Invoke({}, fake, "block.method", NoArgs{}, &raw));
    EXPECT_TRUE(raw.empty());
  }

  fake.reply = std::string("{nope");
  base::Error dec = Invoke({}, fake, "session.view", NoArgs{}, &v);
  EXPECT_EQ(dec.message().rfind("decoding API method \"session.view\" response: ", 0), 0u) << dec.message();
  EXPECT_FALSE(base::Is(MarkSessionGone("session.view", dec), ErrSessionGone));

  base::Error server = base::New("refused");
  fake.reply = base::Unexpected(server);
  EXPECT_EQ(Invoke({}, fake, "m", NoArgs{}, &v), server) << "an invoker's error comes back unchanged";
}

// The same call through a one-shot Client and through a ControlClient reaches
// the wire the same way; the one-shot call drops its connection.
TEST(Invoke, ClientAndControlClientSendTheSame) {
  base::Chan<std::string> sent(8);
  base::Chan<int> closes(8);
  Server srv;
  srv.OnControl([sent, closes](Peer& p) {
    if (!p.Read()) return;
    (void)p.WriteText(WelcomeJSON());
    for (;;) {
      auto m = p.Read();
      if (!m) {
        (void)closes.TrySend(p.ClientCloseStatus());
        return;
      }
      (void)sent.TrySend(m->data);
      std::string id = m->data.substr(m->data.find("control-"), 9);
      (void)p.WriteText(fmt::format(R"({{"type":"response","id":"{}","payload":{{"version":"9"}}}})", id));
    }
  });
  auto client = *NewConfig({.HTTPClient = UnixSocketHTTPClient(srv.SocketPath())});
  Version a, b;
  ASSERT_FALSE(client.Invoke({}, "server.version", NoArgs{}, &a));
  EXPECT_EQ(*closes.Recv({}), -1);
  auto control = *client.Control({});
  ASSERT_FALSE(Invoke({}, control->Api().invoker(), "server.version", NoArgs{}, &b));
  EXPECT_EQ(a.version, "9");
  EXPECT_EQ(b.version, "9");
  std::string one = *sent.Recv({}), two = *sent.Recv({});
  EXPECT_EQ(one, two);
  EXPECT_EQ(one, R"({"type":"request","id":"control-1","method":"server.version"})");

  // SetAPI replaces the typed face only.
  auto fake = std::make_shared<FakeInvoker>();
  fake->reply = std::string(R"({"version":"fake"})");
  control->SetAPI(API(fake));
  Version c;
  ASSERT_FALSE(Invoke({}, control->Api().invoker(), "server.version", NoArgs{}, &c));
  EXPECT_EQ(c.version, "fake");
  ASSERT_FALSE(control->Invoke({}, "server.version", NoArgs{}, &c));
  EXPECT_EQ(c.version, "9");
  auto privacy = ServerApplePrivacyStatus({}, control->Api());
  EXPECT_EQ(fake->method, "server.apple.privacy_status");
  EXPECT_EQ(fake->args, "");
}

}  // namespace
}  // namespace sdk::apiclient
