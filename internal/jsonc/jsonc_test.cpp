/*
 * Checks the JSONC tree through its public calls, mostly by comparing exact output bytes, since
 * white space and comments are part of the promise. The usual path is parse a text, apply a patch,
 * run Format where layout matters, then compare Write with a literal. Refusals are checked by
 * message text, and a refused patch also by the tree still writing its old bytes. No test shares a
 * tree with another, so they can run in any order. Two large inputs guard the check for repeated
 * names against quadratic cost.
 */
#include "internal/jsonc/jsonc.h"

#include <chrono>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"

namespace internal::jsonc {
namespace {

// A failed parse is recorded without stopping the test, and the caller gets a default Value, a
// literal with an empty token. The error is read only when the expectation fails, because gtest
// skips the streamed operands on success.
Value mustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? std::move(*v) : Value();
}

TEST(Jsonc, UnchangedTreesWriteTheirInputBack) {
  // The texts mix CRLF with LF, tabs with spaces, a space before a colon, comments inside empty
  // brackets, and a last comment with no newline. A writer that normalized any of these would fail
  // here.
  const char* texts[] = {
      "{}",
      "  {\n}\n",
      "[]",
      "null",
      "-0.5e+10",
      R"("a\u00e9\n\"")",
      "// settings\n{\n  \"a\": 1, // one\n  /* two */ \"b\" : [1, 2,],\n}\n",
      "{\r\n\t\"hooks\": {\r\n\t\t\"x\": null\r\n\t}\r\n}",
      "{ /* empty */ }",
      "[ // nothing\n]",
      "{\"a\":{\"b\":[{\"c\":true},false,null,\"\"]}}",
      "{\"ü\": \"→\"} // trailing comment without newline",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Value v = mustParse(text);
    EXPECT_EQ(v.Write(), text);
  }
}

TEST(Jsonc, ParseRefusesWhatIsNotJSONWithComments) {
  struct Row {
    std::string text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"\xEF\xBB\xBF{}", "line 1, column 1: a byte-order mark is not allowed"},
      {"{\"a\": \"\xff\"}", "line 1, column 8: the text is not UTF-8"},
      {"{\"a\": 1 /* open", "line 1, column 9: a comment is not closed"},
      {"{\"a\": 1, \"a\": 2}", R"(line 1, column 10: member "a" appears twice in one object)"},
      {"{\"a\": 1, \"\\u0061\": 2}", R"(line 1, column 10: member "a" appears twice in one object)"},
      {"{} x", R"(line 1, column 4: unexpected character "x" after the value)"},
      {"", "line 1, column 1: no value"},
      {"// only a comment\n", "line 2, column 1: no value"},
      {"[01]", R"(line 1, column 3: unexpected character "1")"},
      {"[+1]", R"(line 1, column 2: unexpected character "+")"},
      {"[.5]", R"(line 1, column 2: unexpected character ".")"},
      {"[1.]", "line 1, column 4: a number needs digits after its point"},
      {"[NaN]", R"(line 1, column 2: unexpected character "N")"},
      {"[tru]", R"(line 1, column 2: unexpected character "t")"},
      {"[nullx]", R"(line 1, column 6: unexpected character "x")"},
      {"[1e400]", "line 1, column 2: a number beyond the range of a double"},
      {"{\"a\" 1}", R"(line 1, column 6: expected a colon, got character "1")"},
      {"{1: 2}", R"(line 1, column 2: expected a member name, got character "1")"},
      {"[1,,]", R"(line 1, column 4: unexpected character ",")"},
      {"[\"a\tb\"]", "line 1, column 4: a control character in a string"},
      {"[\"\\x\"]", "line 1, column 3: an invalid escape in a string"},
      {"[1", "line 1, column 3: unexpected end of text"},
  };
  for (const auto& row : rows) {
    auto v = Parse(row.text);
    // Has to be fatal: the next line reads the error, which exists only when the parse failed.
    ASSERT_FALSE(v) << row.text;
    EXPECT_EQ(v.error().message(), row.error) << row.text;
  }
  // The depth bound is base/json's: 100 levels pass, 101 do not.
  EXPECT_TRUE(Parse(std::string(100, '[') + std::string(100, ']')));
  auto deep = Parse(std::string(101, '[') + std::string(101, ']'));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error().message(), testing::HasSubstr("nested more than 100 levels deep"));
}

TEST(Jsonc, StandardViewDropsCommentsAndTrailingCommas) {
  // The string holds "//" on purpose: comment removal must respect string bounds, or the rest of
  // the line would be lost.
  Value v = mustParse("// c\n{ \"a\": [1, 2,], /* x */ \"b\": {\"c\": \"d // not a comment\",},}\n");
  EXPECT_FALSE(v.IsStandard());
  EXPECT_EQ(v.Standard(), R"({"a":[1,2],"b":{"c":"d // not a comment"}})");
  EXPECT_TRUE(base::json::Parse(v.Standard()));
  // Line breaks and indentation alone leave a text standard; a single trailing comma, as below,
  // does not.
  EXPECT_TRUE(mustParse("{\n  \"a\": [1, 2]\n}\n").IsStandard());
  EXPECT_FALSE(mustParse("[1,]").IsStandard());
}

TEST(Jsonc, PointersNameMembersAndElements) {
  Value v = mustParse(R"({"a/b": {"c~d": [10, 20]}, "": 1})");
  struct Row {
    const char* pointer;
    const char* standard;  // null: nothing there
  };
  // In a pointer ~1 stands for a slash and ~0 for a tilde, so "/a~1b" reaches the member "a/b",
  // while "/a/b" looks for a member "a" and finds none. "/" names the member whose name is empty,
  // whereas "" is the whole document. An index with a leading zero, one past the end, "-", an
  // unknown escape and a missing first slash all give null.
  const Row rows[] = {
      {"", R"({"a/b":{"c~d":[10,20]},"":1})"},
      {"/a~1b", R"({"c~d":[10,20]})"},
      {"/a~1b/c~0d/1", "20"},
      {"/", "1"},
      {"/a~1b/c~0d/01", nullptr},
      {"/a~1b/c~0d/2", nullptr},
      {"/a~1b/c~0d/-", nullptr},
      {"/a~2b", nullptr},
      {"/a/b", nullptr},
      {"a~1b", nullptr},
  };
  for (const auto& row : rows) {
    const Value* at = v.Find(row.pointer);
    if (row.standard == nullptr) {
      EXPECT_EQ(at, nullptr) << row.pointer;
    } else {
      ASSERT_NE(at, nullptr) << row.pointer;
      EXPECT_EQ(at->Standard(), row.standard) << row.pointer;
    }
  }
}

TEST(Jsonc, PatchesEditACopyAndKeepEverythingElse) {
  const std::string file =
      "{\n"
      "\t// the person's note\n"
      "\t\"theme\": \"dark\", /* why */\n"
      "\t\"hooks\": {\n"
      "\t\t\"Start\": [1, 2],\n"
      "\t},\n"
      "}\n";
  struct Row {
    const char* patch;
    std::string want;  // after Format with a tab; empty: the patch fails and nothing changes
  };
  const std::vector<Row> rows = {
      {R"([{"op":"add","path":"/new","value":{"a":[1,{"b":null}],"e":{}}}])",
       "{\n\t// the person's note\n\t\"theme\": \"dark\", /* why */\n\t\"hooks\": {\n\t\t\"Start\": [1, 2],\n\t},\n"
       "\t\"new\": {\n\t\t\"a\": [\n\t\t\t1,\n\t\t\t{\n\t\t\t\t\"b\": null\n\t\t\t}\n\t\t],\n\t\t\"e\": {}\n\t},\n}\n"},
      {R"([{"op":"add","path":"/hooks/Start/-","value":3}])",
       "{\n\t// the person's note\n\t\"theme\": \"dark\", /* why */\n\t\"hooks\": {\n\t\t\"Start\": [1, 2,\n\t\t\t3\n\t\t],\n\t},\n}\n"},
      {R"([{"op":"replace","path":"/theme","value":"light"}])",
       "{\n\t// the person's note\n\t\"theme\": \"light\", /* why */\n\t\"hooks\": {\n\t\t\"Start\": [1, 2],\n\t},\n}\n"},
      {R"([{"op":"add","path":"/theme","value":"light"}])",
       "{\n\t// the person's note\n\t\"theme\": \"light\", /* why */\n\t\"hooks\": {\n\t\t\"Start\": [1, 2],\n\t},\n}\n"},
      // A removed member's comments stay, before what follows.
      {R"([{"op":"remove","path":"/theme"}])",
       "{\n\t// the person's note\n /* why */\n\t\"hooks\": {\n\t\t\"Start\": [1, 2],\n\t},\n}\n"},
      {R"([{"op":"remove","path":"/hooks/Start/0"},{"op":"test","path":"/hooks/Start","value":[2]}])",
       "{\n\t// the person's note\n\t\"theme\": \"dark\", /* why */\n\t\"hooks\": {\n\t\t\"Start\": [ 2],\n\t},\n}\n"},
      {R"([{"op":"test","path":"/theme","value":"light"}])", ""},
      {R"([{"op":"remove","path":"/theme"},{"op":"remove","path":"/theme"}])", ""},
      {R"([{"op":"replace","path":"/none","value":1}])", ""},
      {R"([{"op":"add","path":"/hooks/Start/3","value":1}])", ""},
      {R"([{"op":"add","path":"/no/such","value":1}])", ""},
      {R"([{"op":"add","path":"/theme/x","value":1}])", ""},
      {R"([{"op":"move","from":"/theme","path":"/x"}])", ""},
      {R"([{"op":"add","path":"~2","value":1}])", ""},
      {R"([{"op":"add","path":"/x"}])", ""},
      {R"({"op":"add"})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.patch);
    // Parsed anew for each row, so that no patch sees the edits of another.
    Value v = mustParse(file);
    base::Error err = v.Patch(row.patch);
    if (row.want.empty()) {
      EXPECT_TRUE(err);
      // The row that removes /theme twice shows why this matters: its first operation succeeds,
      // yet "theme" must still be there once the second fails.
      EXPECT_EQ(v.Write(), file);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    Format(v, "\t");
    EXPECT_EQ(v.Write(), row.want);
    // Formatted output has to stay readable by Parse; a comma lost or swallowed by a line comment
    // would show here.
    EXPECT_TRUE(Parse(v.Write())) << v.Write();
  }
}

TEST(Jsonc, NewMembersOfEmptyAndOneLineObjects) {
  Value v = mustParse("{\n  \"hooks\": {}\n}\n");
  ASSERT_FALSE(v.Patch(R"([{"op":"add","path":"/hooks/SessionStart","value":[{"hooks":[{"type":"command","command":"jov","timeout":5}]}]}])"));
  Format(v, "  ");
  EXPECT_EQ(v.Write(),
            "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"type\": \"command\",\n            \"command\": \"jov\",\n            \"timeout\": 5\n"
            "          }\n        ]\n      }\n    ]\n  }\n}\n");
  // Adding then removing a member gives the bytes back.
  const std::string file = "{ \"a\": 1, /* c */ }";
  Value w = mustParse(file);
  ASSERT_FALSE(w.Patch(R"([{"op":"add","path":"/b","value":[1]}])"));
  ASSERT_FALSE(w.Patch(R"([{"op":"remove","path":"/b"}])"));
  // No Format runs in between, so the comma after 1 and the comment before the brace must survive
  // both patches by themselves.
  EXPECT_EQ(w.Write(), file);
  // A line comment before a removed element keeps its line break.
  Value x = mustParse("[1, // one\n2]");
  ASSERT_FALSE(x.Patch(R"([{"op":"remove","path":"/1"}])"));
  // The comma goes with the removed element, but the newline must stay: without it the closing
  // bracket would become part of the comment.
  EXPECT_EQ(x.Write(), "[1 // one\n]");
  Value y = mustParse("[// first\n1,2]");
  ASSERT_FALSE(y.Patch(R"([{"op":"remove","path":"/0"}])"));
  EXPECT_EQ(y.Write(), "[// first\n2]");
}

TEST(Jsonc, WholeDocumentReplaceKeepsItsTrivia) {
  Value v = mustParse("// top\n[1]\n");
  ASSERT_FALSE(v.Patch(R"([{"op":"replace","path":"","value":{"a":1}}])"));
  Format(v, "  ");
  EXPECT_EQ(v.Write(), "// top\n{\n  \"a\": 1\n}\n");
  // The root can be replaced but not removed, as no document would be left.
  EXPECT_TRUE(v.Patch(R"([{"op":"remove","path":""}])"));
}


TEST(Jsonc, PatchesKeepTheDepthBound) {
  // A value a patch adds deep in the tree must not make a text that Parse
  // refuses; the patch fails and the tree stays as it was.
  const std::string doc = std::string(90, '[') + std::string(90, ']');
  std::string path;
  // From the outermost array, 89 steps of "/0" lead to the 90th and innermost one, which is empty.
  for (int i = 0; i < 89; ++i) path += "/0";
  for (const char* op : {"add", "replace"}) {
    SCOPED_TRACE(op);
    Value v = mustParse(doc);
    // Doubled braces are fmt's escape for literal ones. The value adds 20 levels to 90, making
    // 110. The depth message is expected for both operations, although the innermost array has no
    // element 0 to replace.
    const std::string patch = fmt::format(R"([{{"op":"{}","path":"{}/0","value":{}{}}}])", op, path,
                                          std::string(20, '['), std::string(20, ']'));
    base::Error err = v.Patch(patch);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), testing::HasSubstr("nested more than 100 levels deep"));
    EXPECT_EQ(v.Write(), doc);
  }
  // Up to the bound is fine: 90 levels and 10 more.
  Value v = mustParse(doc);
  // "/-" appends inside the 90th array, so the deepest level is exactly 100.
  ASSERT_FALSE(v.Patch(fmt::format(R"([{{"op":"add","path":"{}/-","value":{}{}}}])", path, std::string(10, '['),
                                   std::string(10, ']'))));
  EXPECT_TRUE(Parse(v.Write()));
}


TEST(Jsonc, WideObjectsParseInLinearTime) {
  // The check for repeated names once compared every name with every other:
  // 100000 members took many minutes.
  std::string doc = "{";
  for (int i = 0; i < 100000; ++i) doc += fmt::format("{}\"k{}\":1", i ? "," : "", i);
  doc += "}";
  const auto start = std::chrono::steady_clock::now();
  Value v = mustParse(doc);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Shows that the time measured covers a complete read.
  EXPECT_EQ(v.members.size(), 100000u);
  // substr(1) drops the opening brace, so the new "k0" comes first and the document's own "k0" is
  // the repeat.
  auto twice = Parse("{\"k0\":1," + doc.substr(1));
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message(), testing::HasSubstr(R"(member "k0" appears twice in one object)"));
}

TEST(Jsonc, FormatKeepsACommentBeforeTheClosingBracket) {
  Value v = mustParse("{ \"a\": 1 /* keep */ }");
  ASSERT_FALSE(v.Patch(R"([{"op":"add","path":"/b","value":2}])"));
  Format(v, "  ");
  // The comma goes straight after 1 and the comment moves behind the new last member. The old
  // member stays on the brace's line, as only the added one is laid out.
  EXPECT_EQ(v.Write(), "{ \"a\": 1,\n  \"b\": 2 /* keep */\n}");
  Value w = mustParse("[ /* keep */ ]");
  ASSERT_FALSE(w.Patch(R"([{"op":"add","path":"/-","value":2}])"));
  Format(w, "  ");
  EXPECT_EQ(w.Write(), "[\n  2 /* keep */\n]");
}

}  // namespace
}  // namespace internal::jsonc

namespace internal::jsonc {
namespace {

TEST(Jsonc, ManyMembersParseInLinearTime) {
  // Many members: a repeat check that compares every pair would not
  // finish; the last member repeats the first.
  std::string text = "{";
  for (int i = 0; i < 300'000; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  // Each generated member ends in a comma, so the repeat can be appended directly. Coming last, it
  // is found only after all 300000 names have been taken in.
  text += "\"k0\":1}";
  auto v = Parse(text);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("member \"k0\" appears twice"), std::string::npos) << v.error().message();
}

}  // namespace
}  // namespace internal::jsonc
