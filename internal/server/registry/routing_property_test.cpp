// Fixed-seed texts for the routed entry points: wherever the scanner's
// reading applies it must give what the full decode gives, fail exactly
// when the full decode fails, and requestSessionID must name the session
// that routing uses.
#include <random>

#include <gtest/gtest.h>

#include "base/text/strings.h"
#include "internal/server/registry/routing.h"

namespace internal::server {
namespace {

class gen {
 public:
  explicit gen(uint32_t seed) : rng_(seed) {}

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin(int percent = 50) { return int(pick(100)) < percent; }
  template <class T>
  const T& of(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  std::string ws() { return of<std::string>({"", "", " ", "\n\t ", "  "}); }

  std::string sessionName() {
    return of<std::string>({"session_id", "session_id", "SESSION_ID", "Session_Id", "session\\u005fid",
                            "\\u0073ession_id", "sessionid", "session_ID"});
  }
  std::string blockName() { return of<std::string>({"block_id", "block_id", "Block_ID", "block\\u005fid"}); }
  std::string methodName() { return of<std::string>({"method", "method", "METHOD", "m\\u0065thod"}); }
  std::string eventName() { return of<std::string>({"event", "event", "Event", "\\u0065vent"}); }

  std::string idValue(const std::string& kind, const std::string& uuid) {
    switch (pick(12)) {
      case 0: return "null";
      case 1: return "\"" + kind + ":zz\"";
      case 2: return "\"" + std::string(kind == "session" ? "block" : "session") + ":" + uuid + "\"";
      case 3: return "5";
      case 4: return "{}";
      case 5: return "\"\"";
      case 6: return "\"" + kind + ":00000000-0000-0000-0000-000000000000\"";
      case 7: return "\"\\u00" + hex(kind[0]) + kind.substr(1) + ":" + uuid + "\"";
      case 8: return "\"" + kind + ":" + upper(uuid) + "\"";
      default: return "\"" + kind + ":" + uuid + "\"";
    }
  }

  std::string other() {
    return of<std::string>({"1", "\"x\"", "null", "[1,{\"a\":[]}]", "{\"session_id\":\"nested\"}", "true",
                            "{\"deep\":[[[{\"x\":1}]]]}", "\"a\\nb\""});
  }

  std::string eventValue() {
    switch (pick(18)) {
      case 0: return "null";
      case 1: return R"({"type":"focus"})";
      case 2: return R"({"type":"focus","payload":{"action":"out"}})";
      case 3: return R"({"type":"p\u0061ste","payload":{"text":"hi"}})";
      case 4: return R"({"type":"paste","payload":{"text":5}})";
      case 5: return R"({"type":"paste","payload":null})";
      case 6: return R"({"type":"block_closed","payload":{}})";
      case 7: return R"({"type":"no_such","payload":{"x":[1, 2]}})";
      case 8: return R"({"type":"","payload":{}})";
      case 9: return R"({"type":5})";
      case 10: return R"({"type":"paste","type":"focus"})";
      case 11: return R"({"TYPE":"paste","Payload":{"TEXT":"x"}})";
      case 12: return "[]";
      case 13: return R"({"type":"key","payload":{"key":"key_a","mods":"shift","text":"A","action":"press"}})";
      case 14: return R"({"type":"key","payload":{"Key":"enter","key":"tab"}})";
      case 15: return R"({"type":"key","payload":{"text":"\u00e9","unshifted_codepoint":2147483648}})";
      case 16: return R"({"type":"key","payload":{"action":"Release","composing":true}})";
      default: return R"({ "payload" : { "text" : "a\tb" } , "type" : "paste" })";
    }
  }

  std::string argsText(const std::vector<std::pair<std::string, std::string>>& members) {
    int shape = int(pick(20));
    if (shape == 0) return of<std::string>({"", "   ", "[]", "null", "\"x\"", "{", "{}}", "{\"a\":}"});
    std::string out = ws() + "{" + ws();
    bool first = true;
    for (const auto& [name, value] : members) {
      if (!first) out += "," + ws();
      first = false;
      out += "\"" + name + "\"" + ws() + ":" + ws() + value + ws();
    }
    out += "}" + ws();
    if (shape == 1) out += of<std::string>({"x", "{}", "1", "//"});
    return out;
  }

  std::string uuid() {
    static const char* digits = "0123456789abcdef";
    std::string u = "0190a0a0-0000-7000-8000-";
    for (int i = 0; i < 12; i++) u.push_back(digits[pick(16)]);
    return u;
  }

 private:
  static std::string hex(char c) {
    static const char* d = "0123456789abcdef";
    return {d[(c >> 4) & 15], d[c & 15]};
  }
  static std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  std::mt19937 rng_;
};

constexpr int kRounds = 6000;

std::vector<std::pair<std::string, std::string>> members(gen& g, std::vector<std::function<std::string()>> names,
                                                         std::vector<std::function<std::string()>> values) {
  std::vector<std::pair<std::string, std::string>> out;
  int count = int(g.pick(5));
  for (int i = 0; i < count; i++) {
    size_t k = g.pick(names.size());
    out.emplace_back(names[k](), values[k]());
  }
  if (out.size() > 1 && g.coin(20)) std::swap(out.front(), out.back());
  return out;
}

TEST(RoutingProperty, SessionMethodArgs) {
  gen g(29);
  int fast = 0;
  for (int i = 0; i < kRounds; i++) {
    std::string u = g.uuid();
    std::string text = g.argsText(members(
        g, {[&] { return g.sessionName(); }, [] { return std::string("window_id"); }, [] { return std::string("x"); }},
        {[&] { return g.idValue("session", u); }, [&] { return g.other(); }, [&] { return g.other(); }}));
    SCOPED_TRACE(text);
    auto full = decodeSessionMethodArgsFull(text);
    if (auto f = decodeSessionMethodArgsFast(text)) {
      fast++;
      ASSERT_EQ(bool(*f), bool(full));
      if (*f) {
        EXPECT_EQ(**f, *full);
      }
    }
    auto routed = decodeSessionMethodArgs(text);
    RequestSessionID named = requestSessionID(text);
    if (routed) {
      ASSERT_TRUE(named.kind == RequestSessionID::Kind::id || named.kind == RequestSessionID::Kind::repeated);
      EXPECT_EQ(named.id, routed->id);
    } else {
      EXPECT_NE(named.kind, RequestSessionID::Kind::id);
    }
  }
  EXPECT_GT(fast, kRounds / 10);
}

TEST(RoutingProperty, BlockMethodInput) {
  gen g(2929);
  int fast = 0;
  for (int i = 0; i < kRounds; i++) {
    std::string su = g.uuid(), bu = g.uuid();
    std::string text = g.argsText(
        members(g,
                {[&] { return g.sessionName(); }, [&] { return g.blockName(); }, [&] { return g.methodName(); },
                 [] { return std::string("args"); }, [] { return std::string("x"); }},
                {[&] { return g.idValue("session", su); }, [&] { return g.idValue("block", bu); },
                 [&] { return g.of<std::string>({"\"write\"", "\"wr\\u0069te\"", "null", "5", "\"\""}); },
                 [&] { return g.other(); }, [&] { return g.other(); }}));
    SCOPED_TRACE(text);
    auto full = decodeBlockMethodInputFallback(text);
    if (auto f = decodeBlockMethodInputFast(text)) {
      fast++;
      ASSERT_EQ(bool(*f), bool(full));
      if (*f) {
        EXPECT_EQ(**f, *full);
      }
    }
    auto routed = decodeBlockMethodInput(text);
    RequestSessionID named = requestSessionID(text);
    if (routed && !routed->SessionID.IsZero()) {
      ASSERT_TRUE(named.kind == RequestSessionID::Kind::id || named.kind == RequestSessionID::Kind::repeated);
      EXPECT_EQ(named.id, routed->SessionID);
    }
    if (routed && routed->SessionID.IsZero()) {
      // A repeated member whose last value is null routes to no session.
      EXPECT_TRUE(named.kind == RequestSessionID::Kind::absent ||
                  (named.kind == RequestSessionID::Kind::repeated && named.id.IsZero()));
    }
  }
  EXPECT_GT(fast, kRounds / 10);
}

TEST(RoutingProperty, BlockEventInput) {
  gen g(292929);
  int fast = 0, onePass = 0;
  for (int i = 0; i < kRounds; i++) {
    std::string su = g.uuid(), bu = g.uuid();
    std::string text = g.argsText(members(
        g, {[&] { return g.sessionName(); }, [&] { return g.blockName(); }, [&] { return g.eventName(); },
            [] { return std::string("x"); }},
        {[&] { return g.idValue("session", su); }, [&] { return g.idValue("block", bu); },
         [&] { return g.eventValue(); }, [&] { return g.other(); }}));
    SCOPED_TRACE(text);
    auto full = decodeBlockEventInputFallback(text);
    if (auto f = decodeBlockEventInputFast(text)) {
      fast++;
      ASSERT_EQ(bool(*f), bool(full)) << (*f ? full.error().message() : f->error().message());
      if (*f) {
        EXPECT_EQ(**f, *full);
      }
    }
    DecodedBlockEvent one;
    if (decodeBlockEventInputOnePass(text, one)) {
      onePass++;
      ASSERT_TRUE(full) << full.error().message();
      EXPECT_EQ(one, *full);
    }
    auto routed = decodeBlockEventInput(text);
    RequestSessionID named = requestSessionID(text);
    if (routed && !routed->session.IsZero()) {
      ASSERT_TRUE(named.kind == RequestSessionID::Kind::id || named.kind == RequestSessionID::Kind::repeated);
      EXPECT_EQ(named.id, routed->session);
    }
    if (routed && routed->session.IsZero()) {
      // A repeated member whose last value is null routes to no session.
      EXPECT_TRUE(named.kind == RequestSessionID::Kind::absent ||
                  (named.kind == RequestSessionID::Kind::repeated && named.id.IsZero()));
    }
  }
  EXPECT_GT(fast, kRounds / 10);
  EXPECT_GT(onePass, kRounds / 20);
}

TEST(RoutingProperty, TransferDestination) {
  gen g(5105);
  for (int i = 0; i < kRounds / 2; i++) {
    std::string u = g.uuid(), v = g.uuid();
    std::string text = g.argsText(members(
        g,
        {[&] { return g.sessionName(); },
         [&] { return g.of<std::string>({"to_session_id", "TO_SESSION_ID", "to\u005fsession_id"}); },
         [] { return std::string("window_id"); }},
        {[&] { return g.idValue("session", u); }, [&] { return g.idValue("session", v); }, [&] { return g.other(); }}));
    SCOPED_TRACE(text);
    TransferWindowInput in;
    std::string_view trimmed = base::TrimSpace(text);
    if (base::json::Unmarshal(trimmed.empty() ? std::string_view("{}") : trimmed, in)) continue;
    RequestSessionID named = requestToSessionID(text);
    if (in.ToSessionID.IsZero()) {
      EXPECT_TRUE(named.kind == RequestSessionID::Kind::absent || named.id.IsZero());
    } else {
      EXPECT_EQ(named.id, in.ToSessionID);
    }
  }
}

}  // namespace
}  // namespace internal::server
