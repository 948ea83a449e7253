#include "internal/pairing/relaylist/list.h"

#include <gtest/gtest.h>

#include <string>

namespace internal::pairing::relaylist {
namespace {

std::string Doc(const std::string& relays, const std::string& extra = "") {
  return R"({"relays":[)" + relays + "]" + extra + "}";
}

const std::string kActive9 = R"({"id":9,"host":"nine.example"})";

TEST(RelayList, ParseRelayCases) {
  struct Case {
    const char* name;
    std::string relay;
    std::optional<Relay> want;
  };
  auto relay = [](int id, std::string host, int port = 443, int stun = 3478, State st = State::kActive,
                  std::string name = "") {
    return Relay{.ID = id, .Name = std::move(name), .Host = std::move(host), .Port = port, .STUNPort = stun, .State = st};
  };
  const Case cases[] = {
      {"defaults", R"({"id":7,"host":"r.example"})", relay(7, "r.example")},
      {"everything", R"({"id":7,"host":"r.example","port":8443,"stun_port":3479,"state":"closing","name":" Frankfurt\t1 "})",
       relay(7, "r.example", 8443, 3479, State::kClosing, "Frankfurt 1")},
      {"port null", R"({"id":7,"host":"r.example","port":null,"stun_port":null,"state":null})", relay(7, "r.example")},
      {"port as a string", R"({"id":7,"host":"r.example","port":"443"})", std::nullopt},
      {"port 0", R"({"id":7,"host":"r.example","port":0})", std::nullopt},
      {"port 65536", R"({"id":7,"host":"r.example","port":65536})", std::nullopt},
      {"port 4.43e2", R"({"id":7,"host":"r.example","port":4.43e2})", relay(7, "r.example")},
      {"id 12.0", R"({"id":12.0,"host":"r.example"})", relay(12, "r.example")},
      {"id 12.5", R"({"id":12.5,"host":"r.example"})", std::nullopt},
      {"id 0", R"({"id":0,"host":"r.example"})", std::nullopt},
      {"id as a string", R"({"id":"7","host":"r.example"})", std::nullopt},
      {"no id", R"({"host":"r.example"})", std::nullopt},
      {"state Active", R"({"id":7,"host":"r.example","state":"Active"})", relay(7, "r.example", 443, 3478, State::kClosing)},
      {"state unknown", R"({"id":7,"host":"r.example","state":"paused"})", relay(7, "r.example", 443, 3478, State::kClosing)},
      {"state a number", R"({"id":7,"host":"r.example","state":1})", relay(7, "r.example", 443, 3478, State::kClosing)},
      {"state retired", R"({"id":7,"host":"r.example","state":"retired"})", relay(7, "r.example", 443, 3478, State::kRetired)},
      {"host with capitals and a dot", R"({"id":7,"host":"Relay-1.Example.COM."})", relay(7, "relay-1.example.com")},
      {"host with _", R"({"id":7,"host":"relay_1.example"})", std::nullopt},
      {"label of 64 bytes", R"({"id":7,"host":")" + std::string(64, 'a') + R"(.example"})", std::nullopt},
      {"label of 63 bytes", R"({"id":7,"host":")" + std::string(63, 'a') + R"(.example"})",
       relay(7, std::string(63, 'a') + ".example")},
      {"dotted digits", R"({"id":7,"host":"192.0.2.1"})", relay(7, "192.0.2.1")},
      {"IPv6 literal", R"({"id":7,"host":"[::1]"})", std::nullopt},
      {"empty label", R"({"id":7,"host":"a..example"})", std::nullopt},
      {"label starting with -", R"({"id":7,"host":"-a.example"})", std::nullopt},
      {"two trailing dots", R"({"id":7,"host":"a.example.."})", std::nullopt},
      {"no host", R"({"id":7})", std::nullopt},
      {"host not text", R"({"id":7,"host":7})", std::nullopt},
      {"name not text", R"({"id":7,"host":"r.example","name":["x"]})", relay(7, "r.example")},
      {"not an object", R"([7,"r.example"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseRelay(c.relay);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(RelayList, ParseDocument) {
  // Retired relays alone leave nothing usable; beside an active one they stay.
  auto retired = Parse(Doc(R"({"id":1,"host":"a.example","state":"retired"})"));
  ASSERT_FALSE(retired.has_value());
  EXPECT_TRUE(base::Is(retired.error(), ErrNoUsableRelay));
  auto mixed = Parse(Doc(R"({"id":1,"host":"a.example","state":"retired"},)" + kActive9));
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->Relays.size(), 2u);
  EXPECT_EQ(mixed->Relays[0].State, State::kRetired);

  // The first relay of an ID counts; damaged ones are skipped.
  auto twice = Parse(Doc(R"({"id":7,"host":"first.example"},{"id":7.5},"x",{"id":7,"host":"second.example"})"));
  ASSERT_TRUE(twice.has_value());
  ASSERT_EQ(twice->Relays.size(), 1u);
  EXPECT_EQ(twice->Relay(7)->Host, "first.example");
  EXPECT_FALSE(twice->Relay(8).has_value());

  struct AgeCase {
    std::string member;
    base::Duration want;
  };
  using std::chrono::seconds;
  const AgeCase ages[] = {
      {"", seconds(3600)},
      {R"(,"max_age_seconds":10)", seconds(300)},
      {R"(,"max_age_seconds":1e9)", seconds(604800)},
      {R"(,"max_age_seconds":1e400)", seconds(604800)},
      {R"(,"max_age_seconds":-1e400)", seconds(300)},
      {R"(,"max_age_seconds":"100000")", seconds(3600)},
      {R"(,"max_age_seconds":null)", seconds(3600)},
      {R"(,"max_age_seconds":1234.5)", std::chrono::milliseconds(1234500)},
      {R"(,"max_age_seconds":604800)", seconds(604800)},
  };
  for (const AgeCase& a : ages) {
    SCOPED_TRACE(a.member);
    auto l = Parse(Doc(kActive9, a.member));
    ASSERT_TRUE(l.has_value()) << l.error().message();
    EXPECT_EQ(l->MaxAge, a.want);
  }

  auto message = Parse(Doc(kActive9, R"(,"message":" Maintenance\ntonight )" + std::string(2000, 'x') + R"(","extra":1)"));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->Message.size(), 1024u);
  EXPECT_TRUE(message->Message.starts_with("Maintenance tonight xxx"));
  auto message_not_text = Parse(Doc(kActive9, R"(,"message":5)"));
  EXPECT_EQ(message_not_text->Message, "");

  struct BadCase {
    std::string doc;
    std::string error;
  };
  const BadCase bad[] = {
      {"null", "relay list is not a JSON object"},
      {R"({"relays":"all"})", std::string(ErrNoUsableRelay.message())},
      {R"({"relays":null})", std::string(ErrNoUsableRelay.message())},
      {"{}", std::string(ErrNoUsableRelay.message())},
  };
  for (const BadCase& b : bad) {
    SCOPED_TRACE(b.doc);
    auto l = Parse(b.doc);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().message(), b.error);
  }
  for (const std::string& doc : std::vector<std::string>{"[1]", "", "{", "7", R"({"relays":[]} x)"}) {
    auto l = Parse(doc);
    ASSERT_FALSE(l.has_value()) << doc;
    EXPECT_TRUE(l.error().message().starts_with("relay list is not a JSON object: ")) << l.error().message();
  }
}

}  // namespace
}  // namespace internal::pairing::relaylist
