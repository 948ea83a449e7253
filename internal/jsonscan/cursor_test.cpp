// The cursor against the lookups: it takes exactly the texts they take as
// well-formed (also at the depth bound), gives the members as written, and
// its readers take only their own kind, leaving anything else unread.
#include "internal/jsonscan/cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/jsonscan/jsonscan.h"
#include "internal/jsonscan/scan_parts.h"

namespace internal::jsonscan {
namespace {

std::string cursorNested(int depth, std::string_view open, std::string_view close, std::string_view inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Walks a value at the cursor: objects member by member, everything else
// with one reader. typed picks the kind's own reader where there is one.
// Each member is recorded as "name=raw" (objects as "name={").
bool cursorWalk(Cursor& c, bool typed, std::vector<std::string>& out, const std::string& name) {
  if (c.EnterObject()) {
    out.push_back(name + "={");
    CursorName n;
    while (c.NextMember(n)) {
      if (!cursorWalk(c, typed, out, std::string(n.Bytes))) return false;
    }
    return !c.Failed();
  }
  if (c.Failed()) return false;
  const size_t start = c.Pos();
  if (typed) {
    if (c.Null()) return out.push_back(name + "=null"), true;
    if (auto b = c.Bool()) return out.push_back(name + "=" + (*b ? "true" : "false")), true;
    if (auto n = c.Number()) return out.push_back(name + "=" + std::string(*n)), true;
    if (auto s = c.PlainString()) return out.push_back(name + "=\"" + std::string(*s) + "\""), true;
    if (c.Failed()) return false;
    EXPECT_EQ(c.Pos(), start) << "a reader that gave nothing moved the cursor";
  }
  auto v = c.Value();
  if (!v) return false;
  out.push_back(name + "=" + std::string(*v));
  return true;
}

// A cursor at the value of text's first member, whose name goes to name.
Cursor cursorAtFirstMember(std::string_view text, CursorName& name) {
  Cursor cur(text);
  EXPECT_TRUE(cur.EnterObject());
  EXPECT_TRUE(cur.NextMember(name));
  return cur;
}

bool lookupsTakeIt(std::string_view text) {
  auto end = detail::skipValue(text, detail::skipSpace(text, 0));
  return end && detail::skipSpace(text, *end) == text.size();
}

TEST(JsonCursor, WalksWhatTheLookupsTake) {
  const std::string deepOK = cursorNested(kMaxDepth, "{\"a\":", "}", "1");
  const std::string deepBad = cursorNested(kMaxDepth + 1, "{\"a\":", "}", "1");
  // Objects opened by the cursor and arrays it skips count against one bound.
  const std::string mixedOK = cursorNested(kMaxDepth / 2, "{\"a\":", "}", cursorNested(kMaxDepth / 2, "[", "]", "1"));
  const std::string mixedBad =
      cursorNested(kMaxDepth / 2, "{\"a\":", "}", cursorNested(kMaxDepth / 2 + 1, "[", "]", "1"));
  const struct {
    std::string text;
    bool ok;
    std::vector<std::string> members;  // as the walk records them, when ok
  } cases[] = {
      {"{}", true, {"={"}},
      {" { } ", true, {"={"}},
      {R"({"a":1,"b":"x","c":null,"d":true,"e":false})", true, {"={", "a=1", "b=\"x\"", "c=null", "d=true", "e=false"}},
      {R"( { "a" : { "b" : [1, {"c":2}] } , "d" : -1.5e3 } )", true, {"={", "a={", "b=[1, {\"c\":2}]", "d=-1.5e3"}},
      {R"({"a\"b":"x\u0041"})", true, {"={", "a\\\"b=\"x\\u0041\""}},
      {"{\"\xc3\xa9\":\"\xc3\xa9\"}", true, {"={", "\xc3\xa9=\"\xc3\xa9\""}},
      {R"({"a":1,"a":2})", true, {"={", "a=1", "a=2"}},
      {"1", true, {"=1"}},
      {R"("x")", true, {"=\"x\""}},
      {"[1,2]", true, {"=[1,2]"}},
      {deepOK, true, {}},
      {mixedOK, true, {}},
      {deepBad, false, {}},
      {mixedBad, false, {}},
      {"", false, {}},
      {"   ", false, {}},
      {"{", false, {}},
      {"{}}", false, {}},
      {"{} x", false, {}},
      {"{}{}", false, {}},
      {R"({"a":1,})", false, {}},
      {R"({,"a":1})", false, {}},
      {R"({"a" 1})", false, {}},
      {R"({"a":})", false, {}},
      {R"({"a":1 "b":2})", false, {}},
      {R"({a:1})", false, {}},
      {R"({"a":nul})", false, {}},
      {R"({"a":nullx})", false, {}},
      {R"({"a":tru})", false, {}},
      {R"({"a":-})", false, {}},
      {R"({"a":01})", false, {}},
      {R"({"a":1.})", false, {}},
      {R"({"a":"x)", false, {}},
      {"{\"a\":\"x\ny\"}", false, {}},
      {"{\"a\nb\":1}", false, {}},
      {R"({"a":"\x"})", false, {}},
      {R"({"a\q":1})", false, {}},
      {R"({"a":[1,]})", false, {}},
      {R"({"a":{"b":1,}})", false, {}},
      {R"({"a":x})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    ASSERT_EQ(lookupsTakeIt(c.text), c.ok) << "the table disagrees with the lookups";
    for (bool typed : {false, true}) {
      SCOPED_TRACE(typed ? "typed readers" : "raw values");
      Cursor cur(c.text);
      std::vector<std::string> got;
      const bool walked = cursorWalk(cur, typed, got, "") && cur.AtEnd();
      EXPECT_EQ(walked, c.ok);
      if (c.ok && !c.members.empty()) {
        EXPECT_EQ(got, c.members);
      }
      if (!walked) {
        EXPECT_FALSE(cur.AtEnd());
      }
    }
  }
}

TEST(JsonCursor, ReadersTakeOnlyTheirKind) {
  enum reader { null, boolean, number, plain, value };
  const struct {
    std::string value;
    reader r;
    bool takes;      // the reader answers
    bool fails;      // the cursor fails for good
    std::string got;  // the answer's text, when it answers
  } cases[] = {
      {"null", null, true, false, ""},
      {"nul", null, false, true, ""},
      {"1", null, false, false, ""},
      {"true", boolean, true, false, "true"},
      {"false", boolean, true, false, "false"},
      {"fals", boolean, false, true, ""},
      {"\"true\"", boolean, false, false, ""},
      {"-12.5e+3", number, true, false, "-12.5e+3"},
      {"0", number, true, false, "0"},
      {"-", number, false, true, ""},
      {"\"1\"", number, false, false, ""},
      {"\"ab\"", plain, true, false, "ab"},
      {"\"\"", plain, true, false, ""},
      {"\"\xc3\xa9\"", plain, true, false, "\xc3\xa9"},
      {"\"a\\nb\"", plain, false, false, ""},  // escaped: readable another way
      {"\"ab", plain, false, true, ""},
      {"1", plain, false, false, ""},
      {"[1, {\"a\":[]}]", value, true, false, "[1, {\"a\":[]}]"},
      {"{\"a\":1}", value, true, false, "{\"a\":1}"},
      {"[1,", value, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = "{\"m\": " + c.value + " }";
    CursorName name;
    Cursor cur = cursorAtFirstMember(text, name);
    ASSERT_FALSE(cur.Failed());
    const size_t at = cur.Pos();
    std::optional<std::string> got;
    switch (c.r) {
      case null: if (cur.Null()) got = ""; break;
      case boolean: if (auto b = cur.Bool()) got = *b ? "true" : "false"; break;
      case number: if (auto n = cur.Number()) got = std::string(*n); break;
      case plain: if (auto s = cur.PlainString()) got = std::string(*s); break;
      case value: if (auto v = cur.Value()) got = std::string(*v); break;
    }
    EXPECT_EQ(got.has_value(), c.takes);
    EXPECT_EQ(cur.Failed(), c.fails);
    if (got) {
      EXPECT_EQ(*got, c.got);
      EXPECT_FALSE(cur.NextMember(name));
      EXPECT_TRUE(cur.AtEnd());
    } else if (!c.fails) {
      // Nothing read: the value is still there for another reader.
      EXPECT_EQ(cur.Pos(), at);
      EXPECT_TRUE(cur.Value().has_value());
      EXPECT_FALSE(cur.NextMember(name));
      EXPECT_TRUE(cur.AtEnd());
    }
  }
}

TEST(JsonCursor, NamesAsWritten) {
  const struct {
    std::string name;  // as written between the quotes
    bool plain;
    std::optional<bool> isSessionID;
  } cases[] = {
      {"session_id", true, true},
      {"SESSION_ID", true, true},
      {"Session_Id", true, true},
      {"session-id", true, false},
      {"session_i", true, false},
      {"session\\u005fid", false, std::nullopt},
      {"\xc5\xbf" "ession_id", false, std::nullopt},  // the long s folds to s: only folding can tell
      {"", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "{\"" + c.name + "\":1}";
    CursorName name;
    Cursor cur = cursorAtFirstMember(text, name);
    ASSERT_FALSE(cur.Failed());
    EXPECT_EQ(name.Bytes, c.name);
    EXPECT_EQ(name.Plain, c.plain);
    EXPECT_EQ(name.Is("session_id"), c.isSessionID);
    // The same verdict as the lookups' member pass gives.
    TopLevelMember m{name.Bytes, name.Plain, {}};
    EXPECT_EQ(PlainNameIs(m, "session_id"), c.isSessionID);
  }
}

TEST(JsonCursor, UsedOutOfTurnFails) {
  CursorName name;
  {
    // A member asked for before the last one's value was read.
    Cursor c(R"({"a":1,"b":2})");
    ASSERT_TRUE(c.EnterObject());
    ASSERT_TRUE(c.NextMember(name));
    EXPECT_FALSE(c.NextMember(name));
    EXPECT_TRUE(c.Failed());
  }
  {
    // Two values for one member.
    Cursor c(R"({"a":1})");
    ASSERT_TRUE(c.EnterObject());
    ASSERT_TRUE(c.NextMember(name));
    ASSERT_TRUE(c.Number());
    EXPECT_FALSE(c.Number());
    EXPECT_TRUE(c.Failed());
    EXPECT_FALSE(c.AtEnd());
  }
  {
    // A member asked of no open object.
    Cursor c("1");
    EXPECT_FALSE(c.NextMember(name));
    EXPECT_TRUE(c.Failed());
  }
  {
    // Stopping inside an object is not the end.
    Cursor c(R"({"a":{"b":1}})");
    ASSERT_TRUE(c.EnterObject());
    ASSERT_TRUE(c.NextMember(name));
    ASSERT_TRUE(c.EnterObject());
    EXPECT_FALSE(c.AtEnd());
  }
}

}  // namespace
}  // namespace internal::jsonscan
