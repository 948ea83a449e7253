/*
 * Runs Walk over short JSON texts with a visitor that writes down each event, then compares the
 * result and the event list with what is expected. The first test covers valid and malformed
 * texts, the second the nesting bound, and the third a visitor that returns false at every
 * possible point. Because the events are kept even when Walk fails, the tests also pin how far a
 * walk gets before it gives up.
 */
#include "internal/jsonscan/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace internal::jsonscan {
namespace {

// Records every call as a short text; stops when the count reaches stop_at.
struct Recorder {
  std::vector<std::string> calls;
  // No list grows to this size, so a Recorder left at the default never stops the walk.
  size_t stop_at = SIZE_MAX;

  // The call is stored before the count is compared, so the call that gets the false is itself in
  // the list: with stop_at 1 the list ends up holding one call.
  bool add(std::string call) {
    calls.push_back(std::move(call));
    return calls.size() < stop_at;
  }
  bool VisitNull() { return add("null"); }
  bool VisitBool(bool v) { return add(v ? "true" : "false"); }
  bool VisitNumber(std::string_view n) { return add("num " + std::string(n)); }
  bool VisitString(std::string s) { return add("str " + s); }
  bool VisitObjectStart() { return add("{"); }
  bool VisitObjectKey(std::string k) { return add("key " + k); }
  bool VisitObjectEnd() { return add("}"); }
  bool VisitArrayStart() { return add("["); }
  bool VisitArrayEnd() { return add("]"); }
};

using Calls = std::vector<std::string>;

// A failing case lists the events delivered before the fault. In "[01]" the number ends after the
// 0, so "num 0" is reported before the 1 is found where a comma or bracket must stand.
TEST(JsonWalk, Cases) {
  const struct {
    std::string text;
    bool ok;
    Calls calls;
  } cases[] = {
      {"", false, {}},
      {"  ", false, {}},
      {"\"a\xff\"", false, {}},  // invalid UTF-8 anywhere: no call at all
      {"[1,\"\xc3\"]", false, {}},
      {" true\n", true, {"true"}},
      {"false", true, {"false"}},
      {"null", true, {"null"}},
      {"1 2", false, {"num 1"}},
      {"truex", false, {"true"}},
      {R"({"a":[1,true]})", true, {"{", "key a", "[", "num 1", "true", "]", "}"}},
      {R"({ "a" : "x\u00e9" , "a" : -1.5e3 })", true, {"{", "key a", "str x\xc3\xa9", "key a", "num -1.5e3", "}"}},
      {R"({"\u0041":{}})", true, {"{", "key A", "{", "}", "}"}},
      {"[ ]", true, {"[", "]"}},
      {"[01]", false, {"[", "num 0"}},
      {"-", false, {}},
      {"tru", false, {}},
      {"[1,]", false, {"[", "num 1"}},
      {R"({"a" 1})", false, {"{"}},
      {"{a:1}", false, {"{"}},
      {R"({"a":1,})", false, {"{", "key a", "num 1"}},
      {R"({"a":1)", false, {"{", "key a", "num 1"}},
      {"[1 2]", false, {"[", "num 1"}},
      {R"("a\qb")", false, {}},
      {"\"a\nb\"", false, {}},
      {R"(["\ud800"])", true, {"[", "str \xef\xbf\xbd", "]"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(Walk(c.text, r), c.ok) << c.text;
    EXPECT_EQ(r.calls, c.calls) << c.text;
  }
}

TEST(JsonWalk, DepthBound) {
  auto nested = [](int n) { return std::string(size_t(n), '[') + std::string(size_t(n), ']'); };
  Recorder r;
  EXPECT_TRUE(Walk(nested(100), r));
  Recorder deeper;
  EXPECT_FALSE(Walk(nested(101), deeper));
  EXPECT_EQ(deeper.calls, Calls(100, "["));  // the 100 starts around the refused one

  // Objects count towards the same bound as arrays: 101 of them, each the value of the one around
  // it, must be refused too.
  std::string objects;
  for (int i = 0; i < 101; ++i) objects += "{\"k\":";
  objects += "1" + std::string(101, '}');
  Recorder obj;
  EXPECT_FALSE(Walk(objects, obj));
  // Far deeper than the bound: refused without exhausting the stack.
  Recorder huge;
  EXPECT_FALSE(Walk(std::string(1 << 20, '['), huge));
}

TEST(JsonWalk, VisitorStopsTheWalk) {
  const std::string text = R"({"a":[1,true],"b":null})";
  Recorder all;
  ASSERT_TRUE(Walk(text, all));
  // The text yields nine events. The last round says false to the closing brace, so Walk must fail
  // even though the whole text has been read.
  for (size_t stop = 1; stop <= all.calls.size(); ++stop) {
    Recorder r;
    r.stop_at = stop;
    EXPECT_FALSE(Walk(text, r)) << stop;
    EXPECT_EQ(r.calls.size(), stop) << "no call after a false";
  }
}

}  // namespace
}  // namespace internal::jsonscan
