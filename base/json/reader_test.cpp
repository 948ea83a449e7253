/*
 * Reads small JSON texts through Unmarshal, Parse or a Reader driven by hand, then compares the
 * value, the error's wording and its byte offset with what is expected. The records declared
 * between the tests tie wire names to fields, and WriteReq serves as the general target for
 * several of them. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE(Unmarshal(...)) asserts success. Messages are mostly compared word for word, so new
 * wording in the reader needs the same change here. The tests share no mutable state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/text/format.h"

namespace base::json {
namespace {

// Reading happens over whatever the record already holds, so a member the text leaves out keeps
// its old number. Several tests depend on this: {"a":3} read over {1, 2} gives {3, 2}.
struct Inner {
  int32_t a = 0;
  int32_t b = 0;
  JOV_JSON_FIELDS(field(&Inner::a, "a"), field(&Inner::b, "b"))
};

// Has one field for each shape a record can hold: string, optional number, list, nested record,
// optional record and map. The declared wire name is also what error paths print, so
// {"BLOCK_ID":{}} is reported under block_id although the text spells it differently.
struct WriteReq {
  std::string block_id;
  std::optional<int32_t> repeat;
  std::vector<int32_t> list;
  Inner inner;
  std::optional<Inner> opt;
  std::map<std::string, int32_t> map;
  JOV_JSON_FIELDS(field(&WriteReq::block_id, "block_id"), field(&WriteReq::repeat, "repeat", omitempty),
                  field(&WriteReq::list, "list"), field(&WriteReq::inner, "inner"), field(&WriteReq::opt, "opt"),
                  field(&WriteReq::map, "map"))
};

// An empty Error becomes "<nil>", which matches no expected message, so a read that wrongly
// succeeds shows up as a plain text difference in EXPECT_EQ.
std::string ErrText(const Error& err) { return err ? err.message() : "<nil>"; }

// ---------------------------------------------------------------- syntax

struct SyntaxCase {
  std::string text;
  std::string message;
  // Counts bytes from one, including the offending byte: in "  }" the brace has index 2 and the
  // offset is 3. When the text ends too soon it is the size of the text, so "[1," gives 3.
  int64_t offset;
};

TEST(JsonReader, SyntaxErrors) {
  // The place where a number stops decides who complains about the rest. In "01" the number scan
  // ends after the leading zero, so the 1 is trailing data at the top level, while in "[01]" the
  // same 1 is refused after an array element. A byte from 0x80 up outside a string is quoted as
  // the character with that number, so \xff appears as U+00FF, written in UTF-8 as \xc3\xbf.
  const SyntaxCase cases[] = {
      {"x", "invalid character 'x' looking for beginning of value", 1},
      {"  }", "invalid character '}' looking for beginning of value", 3},
      {"{} {}", "invalid character '{' after top-level value", 4},
      {"1 2", "invalid character '2' after top-level value", 3},
      {"truex", "invalid character 'x' after top-level value", 5},
      {"01", "invalid character '1' after top-level value", 2},
      {"[01]", "invalid character '1' after array element", 3},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 2},
      {R"({"a",1})", "invalid character ',' after object key", 5},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 8},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 8},
      {"-x", "invalid character 'x' in numeric literal", 2},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", 3},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 3},
      {"1e+x", "invalid character 'x' in exponent of numeric literal", 4},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 4},
      {"fals0", "invalid character '0' in literal false (expecting 'e')", 5},
      {"nul", "unexpected end of JSON input", 3},
      {"nil", "invalid character 'i' in literal null (expecting 'u')", 2},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 3},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", 3},
      {R"("\x")", "invalid character 'x' in string escape code", 3},
      {R"("\'")", "invalid character '\\'' in string escape code", 3},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape", 6},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value", 1},
      {"\x85", "invalid character '\\u0085' looking for beginning of value", 1},
      {"", "unexpected end of JSON input", 0},
      {"   \n\t", "unexpected end of JSON input", 5},
      {"[1,", "unexpected end of JSON input", 3},
      {R"({"a")", "unexpected end of JSON input", 4},
      {R"("abc)", "unexpected end of JSON input", 4},
      {"-", "unexpected end of JSON input", 1},
  };
  for (const auto& c : cases) {
    // Value accepts each kind of JSON value, so no type error can hide the syntax error under
    // test.
    Value v;
    Error err = Unmarshal(c.text, v);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.message) << c.text;
    const auto* se = As<SyntaxError>(err);
    ASSERT_NE(se, nullptr) << c.text;
    EXPECT_EQ(se->offset(), c.offset) << c.text;
    // The end-of-text error is a SyntaxError that also answers to ErrUnexpectedEnd. Comparing the
    // two booleans checks both directions: the truncated cases match the sentinel and the other
    // syntax errors do not.
    EXPECT_EQ(Is(err, ErrUnexpectedEnd), c.message == "unexpected end of JSON input") << c.text;
  }
}

// Every proper prefix of a valid text is refused, none crashes; the cut ones
// that end inside a value report the unexpected end.
TEST(JsonReader, TruncatedAtEveryByte) {
  // The outer value has to be an object. A proper prefix of an object lacks its closing brace and
  // so is incomplete, whereas a bare number such as 12 cut to 1 would still be valid. The member
  // "extra" has no field in WriteReq, so cuts inside a skipped value are covered as well.
  const std::string text =
      R"({"block_id":"b\u00e9\ud83d\ude00","repeat":-12,"list":[1,2,3],"inner":{"a":1,"b":2},)"
      R"("opt":null,"map":{"x":1},"extra":[true,false,null,1.5e3,{"k":"v"}]})";
  // The whole text must read first. Otherwise the prefixes could be failing for some reason other
  // than the cut.
  WriteReq ok;
  ASSERT_FALSE(Unmarshal(text, ok));
  // Starts at zero, so the empty text counts as a prefix and must report the unexpected end too.
  for (size_t n = 0; n < text.size(); ++n) {
    WriteReq r;
    Error err = Unmarshal(text.substr(0, n), r);
    ASSERT_TRUE(err) << n;
    EXPECT_TRUE(Is(err, ErrUnexpectedEnd)) << n << ": " << err.message();
    Value v;
    EXPECT_TRUE(Unmarshal(text.substr(0, n), v)) << n;
  }
}

// A chain {"k":{"k":...{"k":1}...}} stepped through on the caller's own
// stack: deeper than the bound, while values inside it stay bounded.
struct Chain {
  int depth = 0;
  int64_t leaf = 0;
  // Walks the chain in a loop instead of by recursion. more says that a member name has been read
  // and its value is waiting; open counts the objects not yet closed. For {"k":{"k":1}} open goes
  // to 1, then 2, leaf becomes 1, and two false answers from step_next_member bring open back to
  // 0. The step calls leave the reader's own depth count where it was, which is why the chain may
  // be deeper than kMaxDepth.
  Error read_json(Reader& r) {
    std::string buf;
    // A name without escapes is a view of the text, but an escaped one is decoded into buf and
    // viewed there. The next step call may overwrite buf, so name has to be used before it.
    std::string_view name;
    JOV_ASSIGN_OR_RETURN(bool more, r.step_into_object(buf, name));
    int open = 1;
    depth = 1;
    while (open > 0) {
      if (!more) {
        --open;
        // Leaves before asking for another member: the outermost object is closed, and a further
        // step_next_member would read past the end of this value.
        if (open == 0) break;
        JOV_ASSIGN_OR_RETURN(more, r.step_next_member(buf, name));
        continue;
      }
      // Only an object under "k" is stepped into, and peek looks at the value without consuming
      // it. An empty object makes step_into_object answer false, and the branch above then closes
      // it like any other.
      if (name == "k" && r.peek() == Reader::Kind::Object) {
        ++open;
        ++depth;
        JOV_ASSIGN_OR_RETURN(more, r.step_into_object(buf, name));
        continue;
      }
      // Any value that is not stepped into is consumed whole by the reader, which counts its
      // nesting from the level where the stepping began. Exactly one value must be consumed here,
      // or step_next_member would not find a comma or a closing brace.
      JOV_CHECK_ERR(name == "k" ? r.read(leaf) : r.read(bounded));
      JOV_ASSIGN_OR_RETURN(more, r.step_next_member(buf, name));
    }
    return {};
  }
  // Takes the value of members not named "k"; the tests use it to place bounded nesting inside the
  // unbounded chain.
  Value bounded;
};

// Arrays stepped through the same way: [[[...[7, 8]...]]] far past the bound,
// each level counted on the caller's stack, and a value read inside still
// bounded from where the stepping began.
TEST(JsonReader, SteppingThroughArrays) {
  constexpr int kDeep = 20000;
  // The outer loop handles one value and the inner loop handles what follows it. open is the only
  // record of the nesting, since step_into_array and step_next_element keep no level in the
  // reader. A value that is not an array goes through r.read and stays bounded.
  const auto walk = [](std::string_view text, int& deepest, std::vector<int64_t>& leaves) -> Error {
    Reader r(text);
    int open = 0;
    deepest = 0;
    for (;;) {
      bool more;
      if (r.peek() == Reader::Kind::Array) {
        JOV_ASSIGN_OR_RETURN(more, r.step_into_array());
        // Uses open + 1 because an empty array never raises open, yet still counts as a level. In
        // [[], [1, []], 2] the innermost [] is met with open at 2, which gives the expected 3.
        deepest = std::max(deepest, open + 1);
        // An empty array is already closed when the step returns false, so it falls through to the
        // inner loop as a finished value.
        if (more) {
          ++open;
          continue;
        }
      } else {
        Value v;
        JOV_CHECK_ERR(r.read(v));
        if (v.is_number()) leaves.push_back(int64_t(v.as_number()));
      }
      // After a value: the next element, or the ends of the arrays.
      for (;;) {
        // With no array open the top-level value is complete, and finish refuses whatever still
        // follows; this is where "[]]" fails.
        if (open == 0) return r.finish();
        JOV_ASSIGN_OR_RETURN(more, r.step_next_element());
        if (more) break;
        --open;
      }
    }
  };
  std::string text = std::string(kDeep, '[') + "7, 8" + std::string(kDeep, ']');
  int deepest = 0;
  std::vector<int64_t> leaves;
  ASSERT_FALSE(walk(text, deepest, leaves));
  EXPECT_EQ(deepest, kDeep);
  EXPECT_EQ(leaves, (std::vector<int64_t>{7, 8}));
  leaves.clear();
  ASSERT_FALSE(walk("[[], [1, []], 2]", deepest, leaves));
  EXPECT_EQ(deepest, 3);
  EXPECT_EQ(leaves, (std::vector<int64_t>{1, 2}));
  for (std::string_view bad : {"[1,]", "[1 2]", "[", "[1", "[[]", "[]]"}) {
    EXPECT_TRUE(walk(bad, deepest, leaves)) << bad;
  }
  // An object read inside the stepped arrays is bounded where it stands.
  const auto holding = [](int n) { return "[[{\"v\":" + std::string(size_t(n), '[') + std::string(size_t(n), ']') + "}]]"; };
  // The object takes one level itself, so kMaxDepth - 1 arrays inside it reach the bound exactly
  // and one more passes it. The two arrays stepped through around it add nothing.
  EXPECT_FALSE(walk(holding(kMaxDepth - 1), deepest, leaves));
  EXPECT_TRUE(walk(holding(kMaxDepth), deepest, leaves));
}

TEST(JsonReader, SteppingAndUnboundedSkipLeaveTheBoundToEverythingElse) {
  constexpr int kDeep = 20000;
  std::string text;
  for (int i = 0; i < kDeep; i++) text += R"({"k":)";
  text += "7";
  text += std::string(kDeep, '}');
  Chain c;
  ASSERT_FALSE(Unmarshal(text, c));
  // One object was stepped into for each of the 20000 repeats, and the 7 at the bottom came
  // through the ordinary number read.
  EXPECT_EQ(c.depth, kDeep);
  EXPECT_EQ(c.leaf, 7);

  // A value read inside the chain is bounded from where the stepping began.
  auto nested = [](int n) { return std::string(size_t(n), '[') + std::string(size_t(n), ']'); };
  // Three objects are stepped through before "v" is read. If they counted, the 100 arrays under
  // "v" would stand at level 103 and be refused; since they do not, 100 pass and the text with 101
  // fails.
  std::string inside = R"({"k":{"k":{"v":)" + nested(kMaxDepth) + R"(,"k":1}}})";
  EXPECT_FALSE(Unmarshal(inside, c));
  std::string tooDeep = R"({"k":{"k":{"v":)" + nested(kMaxDepth + 1) + R"(,"k":1}}})";
  Error err = Unmarshal(tooDeep, c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("exceeded max depth of 100"), std::string::npos) << err.message();

  // skip_unbounded passes any depth; the text must still be well formed.
  struct Skipper {
    Error read_json(Reader& r) { return r.skip_unbounded(); }
  } sk;
  // Puts an object inside the deep arrays and arrays inside the object. skip_unbounded keeps one
  // flag for each open container to know whether a comma leads to a member name or to an element,
  // so a wrong flag would turn this valid text into a syntax error.
  std::string mixed = std::string(kDeep, '[') + R"({"a":[1,{"b":null}],"c":"x"})" + std::string(kDeep, ']');
  EXPECT_FALSE(Unmarshal(mixed, sk));
  EXPECT_FALSE(Unmarshal(text, sk));
  // Well-formedness still holds without a depth bound: the first text ends with its arrays open,
  // and the second closes an array with a brace after a comma.
  EXPECT_TRUE(Unmarshal(std::string(kDeep, '['), sk));
  EXPECT_TRUE(Unmarshal(R"({"a":[1,}]})", sk));
  // The library's own readers keep the bound.
  Value v;
  EXPECT_TRUE(Unmarshal(text, v));
}

TEST(JsonReader, DepthBound) {
  auto nested = [](int n) { return std::string(size_t(n), '[') + std::string(size_t(n), ']'); };
  Value v;
  // Exactly kMaxDepth levels are allowed. The check runs before a level is taken and refuses when
  // the count is already 100, so the 101st opening bracket is the one that fails.
  EXPECT_FALSE(Unmarshal(nested(kMaxDepth), v));
  Error err = Unmarshal(nested(kMaxDepth + 1), v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exceeded max depth of 100");
  EXPECT_NE(As<SyntaxError>(err), nullptr);

  // Far deeper input, in every place a value can stand, is an error and not
  // a stack overflow.
  std::string deep(100000, '[');
  // The brackets are not closed, but the reader stops at the 101st of them, long before it could
  // notice the missing ends. Its recursion therefore stays shallow whatever the length of the
  // text.
  EXPECT_TRUE(Unmarshal(deep, v));
  // An unknown member is skipped and a Raw keeps its text, neither building a Value. These paths
  // need the depth bound as much as the one that builds a tree.
  WriteReq r;
  EXPECT_TRUE(Unmarshal(R"({"unknown":)" + deep, r));
  Raw raw;
  EXPECT_TRUE(Unmarshal(deep, raw));
  std::string objs;
  for (int i = 0; i < 100000; ++i) objs += R"({"a":)";
  EXPECT_TRUE(Unmarshal(objs, v));
  EXPECT_TRUE(Parse(objs).error());
}

TEST(JsonReader, TrailingDataAndEmptyRefused) {
  WriteReq r;
  // One text holds one value. The first object is read in full, and the second is refused at its
  // opening brace.
  EXPECT_EQ(ErrText(Unmarshal(R"({"block_id":"a"}{"block_id":"b"})", r)),
            "invalid character '{' after top-level value");
  EXPECT_TRUE(Is(Unmarshal("", r), ErrUnexpectedEnd));
  EXPECT_TRUE(Is(Unmarshal(" ", r), ErrUnexpectedEnd));
  // Whitespace around the value is allowed on both sides; finish passes over it before it looks
  // for leftovers.
  EXPECT_FALSE(Unmarshal(" \t\r\n{}\n ", r));
}

// A syntax error anywhere in the text outranks a type error before it.
TEST(JsonReader, SyntaxErrorOutranksTypeError) {
  WriteReq r;
  // The string given to "repeat" is already a type error, but the brace after [1, is a fault of
  // the text itself. Unmarshal therefore has to look at the remaining text before it returns a
  // type error. The second text has the same mismatch with a sound remainder, and there the type
  // error comes through.
  Error err = Unmarshal(R"({"repeat":"x","list":[1,})", r);
  EXPECT_EQ(ErrText(err), "invalid character '}' looking for beginning of value");
  err = Unmarshal(R"({"repeat":"x"})", r);
  EXPECT_NE(As<TypeError>(err), nullptr);
}

// ---------------------------------------------------------------- strings

TEST(JsonReader, Strings) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      // Surrogates that do not pair read as U+FFFD; what follows is its own.
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      // Invalid UTF-8: each byte that starts no valid sequence is one U+FFFD.
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},          // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
      {"\"\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\"\x7f\"", "\x7f"},
      {"\"\xe2\x82\\n\"", "\xef\xbf\xbd\xef\xbf\xbd\n"},
  };
  for (const auto& [text, want] : cases) {
    // Starts with text that none of the cases expects, so a read that reports success without
    // writing the target is caught.
    std::string s = "unchanged";
    Error err = Unmarshal(text, s);
    ASSERT_FALSE(err) << text << ": " << err.message();
    EXPECT_EQ(s, want) << text;
  }
}

// A long string (a capture) is decoded a piece of the text at a time: each
// escape, character and invalid byte reads as it does alone, wherever a
// piece ends; and a fault deep in it is found at its place, whether the
// string is read or only checked.
TEST(JsonReader, LongStringsReadAsTheirPieces) {
  // Each entry pairs source text with what it decodes to. A lone surrogate or cut UTF-8 sequence
  // is followed by an ordinary character, so it cannot join with the start of the next piece. This
  // is what allows want to be built by plain concatenation.
  const std::pair<std::string, std::string> pieces[] = {
      {"plain text ", "plain text "},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u003c\u0026\u003e\u0000\u007f\u0080\u00e9\u20ac)", "<&>" + std::string(1, '\0') + "\x7f\xc2\x80\xc3\xa9\xe2\x82\xac"},
      {R"(\ud83d\ude00\uD83D\uDE00)", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
      {R"(\ud83dx\ude00x)", "\xef\xbf\xbdx\xef\xbf\xbdx"},
      {"a\xffz\xe2\x82x\xed\xa0\x80x", "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  // A fixed seed gives the same mixture on each run, so a failure can be repeated.
  uint32_t seed = 11;
  std::string text = "\"", want;
  // The decoder's pieces start at 256 bytes and double up to 65536. Those below the largest size
  // cover about 65280 bytes together, so 300000 bytes also takes it through several pieces of full
  // size and through the step that reserves room ahead.
  while (text.size() < 300000) {
    seed = seed * 1103515245 + 12345;
    // The low bits of this kind of generator repeat in very short cycles, so the choice is taken
    // from the higher ones.
    const auto& [in, out] = pieces[(seed >> 16) % std::size(pieces)];
    text += in;
    want += out;
  }
  std::string s;
  Error err = Unmarshal(text + "\"", s);
  ASSERT_FALSE(err) << err.message();
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two strings of 300000
  // bytes.
  EXPECT_TRUE(s == want) << "sizes " << s.size() << " and " << want.size();
  const std::string bad = text + "\\q\"";
  err = Unmarshal(bad, s);
  ASSERT_NE(As<SyntaxError>(err), nullptr) << ErrText(err);
  // The text ends in a backslash, q and a quote. The q is the second byte from the end, at index
  // size - 2, which makes its one-based offset size - 1.
  EXPECT_EQ(As<SyntaxError>(err)->offset(), int64_t(bad.size()) - 1);
  EXPECT_EQ(ErrText(err), "invalid character 'q' in string escape code");
  WriteReq r;
  // WriteReq has no member "x", so here the long string is only checked and not decoded. That goes
  // through a separate loop in the scanner, which must find the same fault.
  err = Unmarshal(R"({"x":)" + bad + "}", r);
  EXPECT_EQ(ErrText(err), "invalid character 'q' in string escape code");
  EXPECT_TRUE(Is(Unmarshal(text, s), ErrUnexpectedEnd)) << "a string cut anywhere ends too soon";
}

// The scanner takes plain text in steps of several bytes; a special byte at
// any place within such a step must still be seen.
TEST(JsonReader, SpecialBytesAtEveryPlace) {
  // Twenty places cover each position of a sixteen-byte step and the first few of the next one.
  // The tail shrinks as the pad grows, so plain text follows the special byte except at the last
  // place.
  for (size_t k = 0; k < 20; ++k) {
    std::string pad(k, 'a'), tail(19 - k, 'b');
    std::string s;
    ASSERT_FALSE(Unmarshal("\"" + pad + "\\n" + tail + "\"", s));
    EXPECT_EQ(s, pad + "\n" + tail);
    ASSERT_FALSE(Unmarshal("\"" + pad + "\xc3\xa9" + tail + "\"", s));
    EXPECT_EQ(s, pad + "\xc3\xa9" + tail);
    ASSERT_FALSE(Unmarshal("\"" + pad + "\xff" + tail + "\"", s));
    EXPECT_EQ(s, pad + "\xef\xbf\xbd" + tail);
    // 0x7f is an ordinary character in a JSON string; only bytes below 0x20 are refused, as the
    // 0x1f case below shows.
    ASSERT_FALSE(Unmarshal("\"" + pad + "\x7f " + tail + "\"", s));
    EXPECT_EQ(s, pad + "\x7f " + tail);
    ASSERT_FALSE(Unmarshal("\"" + pad + "\"", s));
    EXPECT_EQ(s, pad);
    Error err = Unmarshal("\"" + pad + "\x1f" + tail + "\"", s);
    ASSERT_NE(As<SyntaxError>(err), nullptr) << k;
    // The opening quote has index 0 and the pad fills 1 to k, so the control byte is at index k +
    // 1 and its one-based offset is k + 2.
    EXPECT_EQ(As<SyntaxError>(err)->offset(), int64_t(k) + 2);
  }
}

// ---------------------------------------------------------------- numbers

template <class T>
void ExpectInt(const std::string& text, std::optional<T> want) {
  // No accepted case expects 7, so this start value shows both that a good number is written and
  // that a refused one leaves the target untouched. A want of nullopt stands for refusal.
  T v = T(7);
  Error err = Unmarshal(text, v);
  if (want) {
    EXPECT_FALSE(err) << detail::TypeLabel<T>() << " " << text << ": " << ErrText(err);
    EXPECT_EQ(v, *want) << text;
  } else {
    ASSERT_TRUE(err) << detail::TypeLabel<T>() << " " << text;
    const auto* te = As<TypeError>(err);
    ASSERT_NE(te, nullptr) << text << ": " << err.message();
    // The kind carries the number's own text after the word "number", and the message takes its
    // "got" part from there. The comparison holds only for texts short enough to be shown whole,
    // as those used here are.
    EXPECT_EQ(te->value_kind(), "number " + text);
    EXPECT_EQ(te->type(), detail::TypeLabel<T>());
    EXPECT_EQ(v, T(7)) << "a refused number leaves the value";
  }
}

// Pairs the largest and smallest accepted values with their nearest refused neighbours. The form
// of the number counts as well as its value: 1.0 and 1e2 are whole numbers but are refused because
// they have a fraction or an exponent, and -0 is accepted by a signed type and refused by an
// unsigned one.
TEST(JsonReader, IntegerBoundsPerWidth) {
  ExpectInt<int8_t>("127", 127);
  ExpectInt<int8_t>("-128", -128);
  ExpectInt<int8_t>("128", std::nullopt);
  ExpectInt<int8_t>("-129", std::nullopt);
  ExpectInt<uint8_t>("255", 255);
  ExpectInt<uint8_t>("256", std::nullopt);
  ExpectInt<uint8_t>("-1", std::nullopt);
  ExpectInt<uint8_t>("-0", std::nullopt);
  ExpectInt<int16_t>("32767", 32767);
  ExpectInt<int16_t>("-32769", std::nullopt);
  ExpectInt<uint16_t>("65535", 65535);
  ExpectInt<uint16_t>("65536", std::nullopt);
  ExpectInt<int32_t>("2147483647", 2147483647);
  ExpectInt<int32_t>("-2147483648", std::numeric_limits<int32_t>::min());
  ExpectInt<int32_t>("2147483648", std::nullopt);
  ExpectInt<uint32_t>("4294967295", 4294967295u);
  ExpectInt<uint32_t>("4294967296", std::nullopt);
  ExpectInt<int64_t>("9223372036854775807", std::numeric_limits<int64_t>::max());
  ExpectInt<int64_t>("-9223372036854775808", std::numeric_limits<int64_t>::min());
  ExpectInt<int64_t>("9223372036854775808", std::nullopt);
  // A double cannot hold this number and would round it to 9007199254740992, so the result shows
  // that integers do not pass through floating point.
  ExpectInt<int64_t>("9007199254740993", int64_t(9007199254740993));  // 2^53+1, exact
  ExpectInt<int64_t>("-0", 0);
  ExpectInt<uint64_t>("18446744073709551615", std::numeric_limits<uint64_t>::max());
  ExpectInt<uint64_t>("18446744073709551616", std::nullopt);
  ExpectInt<int32_t>("1.5", std::nullopt);
  ExpectInt<int32_t>("1.0", std::nullopt);
  ExpectInt<int32_t>("1e2", std::nullopt);
  ExpectInt<int32_t>("1E2", std::nullopt);
  ExpectInt<int64_t>("123456789012345678901234567890", std::nullopt);
}

TEST(JsonReader, Floats) {
  const std::pair<std::string, double> cases[] = {
      {"0", 0},
      {"-0", -0.0},
      {"1.5", 1.5},
      {"1e2", 100},
      {"1E-2", 0.01},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // correctly rounded
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0},  // too small: zero, not an error
      {"-1e-400", -0.0},
  };
  for (const auto& [text, want] : cases) {
    // Starts away from zero so that the cases expecting zero prove the target was written.
    double d = 7;
    ASSERT_FALSE(Unmarshal(text, d)) << text;
    EXPECT_EQ(d, want) << text;
    // 0 and -0.0 compare equal, so the sign of a zero needs its own check.
    EXPECT_EQ(std::signbit(d), std::signbit(want)) << text;
  }
  for (std::string text : {"1e309", "-1e309", "1e99999999999999999999"}) {
    double d = 7;
    Error err = Unmarshal(text, d);
    ASSERT_NE(As<TypeError>(err), nullptr) << text;
    EXPECT_EQ(err.message(), "want a number within ±1.8e308, got " + text);
  }
  float f = 0;
  // 16777217 is 2^24 + 1, which lies halfway between two floats; it rounds to the even neighbour,
  // 16777216.
  ASSERT_FALSE(Unmarshal("16777217", f));
  EXPECT_EQ(f, 16777216.0f);
  ASSERT_FALSE(Unmarshal("1e-50", f));
  EXPECT_EQ(f, 0.0f);
  ASSERT_FALSE(Unmarshal("3.4028234e38", f));
  EXPECT_EQ(f, std::numeric_limits<float>::max());
  EXPECT_EQ(ErrText(Unmarshal("3.5e38", f)), "want a number within ±3.4e38, got 3.5e38");
  // A huge number is well-formed JSON, whatever reads it.
  Raw raw;
  // A Raw keeps the text of the number, so its range does not matter. Parse has to turn it into a
  // number and refuses it, although the syntax is fine.
  EXPECT_FALSE(Unmarshal("1e999999", raw));
  EXPECT_TRUE(Parse("1e999999").error());
}

// ---------------------------------------------------------------- records

TEST(JsonReader, CaseFoldedNames) {
  struct Case {
    std::string text;
    std::string block_id;
  };
  const Case cases[] = {
      {R"({"block_id":"x"})", "x"},
      {R"({"BLOCK_ID":"x"})", "x"},
      {R"({"Block_Id":"x"})", "x"},
      {R"({"\u0042LOCK_ID":"x"})", "x"},  // escaped name
      {R"({"blockid":"x"})", ""},           // underscores must match
      {R"({"block-id":"x"})", ""},
      {R"({"block_id ":"x"})", ""},
  };
  for (const auto& c : cases) {
    WriteReq r;
    ASSERT_FALSE(Unmarshal(c.text, r)) << c.text;
    EXPECT_EQ(r.block_id, c.block_id) << c.text;
  }
}

// The names use letters with case partners outside ASCII or with more than two forms. Changing
// only ASCII case would miss them, and so would comparing names of equal byte length: k takes one
// byte while its partner U+212A takes three.
struct Folds {
  std::string k;
  std::string s;
  std::string e;
  std::string sigma;
  JOV_JSON_FIELDS(field(&Folds::k, "k"), field(&Folds::s, "s"), field(&Folds::e, "\xc3\xa9t\xc3\xa9"),
                  field(&Folds::sigma, "\xcf\x83"))
};

TEST(JsonReader, UnicodeSimpleFolding) {
  Folds f;
  // KELVIN SIGN folds to k, LONG S to s; É to é; final sigma and capital
  // sigma to sigma.
  ASSERT_FALSE(Unmarshal("{\"\xe2\x84\xaa\":\"1\",\"\xc5\xbf\":\"2\",\"\xc3\x89T\xc3\x89\":\"3\",\"\xcf\x82\":\"4\"}", f));
  EXPECT_EQ(f.k, "1");
  EXPECT_EQ(f.s, "2");
  EXPECT_EQ(f.e, "3");
  EXPECT_EQ(f.sigma, "4");
  // A fresh record, so that these values cannot be left over from the first text. The capital
  // sigma is escaped here, which means folding has to run on the decoded name.
  Folds g;
  ASSERT_FALSE(Unmarshal("{\"\\u03a3\":\"5\",\"K\":\"6\"}", g));
  EXPECT_EQ(g.sigma, "5");
  EXPECT_EQ(g.k, "6");
}

// The two names differ only in case, so which field a member reaches depends on exact matches
// being tried first and then on the order of declaration.
struct TwoCases {
  int32_t lower = 0;
  int32_t upper = 0;
  JOV_JSON_FIELDS(field(&TwoCases::lower, "name"), field(&TwoCases::upper, "NAME"))
};

TEST(JsonReader, ExactMatchBeforeFold) {
  TwoCases t;
  // "NAME" and "name" each match exactly and set upper to 2 and lower to 1. "Name" matches neither
  // exactly, so folding picks the first declared field and lower ends as 3.
  ASSERT_FALSE(Unmarshal(R"({"NAME":2,"name":1,"Name":3})", t));
  EXPECT_EQ(t.upper, 2);
  EXPECT_EQ(t.lower, 3) << "a folded match goes to the first declared field";
}

TEST(JsonReader, RepeatedMembersDecodedInTurn) {
  WriteReq r;
  // Repeats are allowed by default, and each occurrence is read over the result of the one before.
  // Records keep members the later text does not name, maps gain entries, and lists are replaced,
  // so [1,2,3] followed by [4] leaves only 4. BLOCK_ID counts as a repeat of block_id because it
  // folds to the same field.
  ASSERT_FALSE(Unmarshal(R"({"inner":{"a":1,"b":2},"inner":{"a":3},"list":[1,2,3],"list":[4],)"
                         R"("block_id":"x","BLOCK_ID":"y","map":{"a":1},"map":{"b":2},)"
                         R"("opt":{"a":1},"opt":{"b":2}})",
                         r));
  EXPECT_EQ(r.inner.a, 3);
  EXPECT_EQ(r.inner.b, 2) << "a later object is read over the earlier one";
  EXPECT_EQ(r.list, std::vector<int32_t>{4});
  EXPECT_EQ(r.block_id, "y");
  EXPECT_EQ(r.map, (std::map<std::string, int32_t>{{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(r.opt);
  EXPECT_EQ(r.opt->a, 1);
  EXPECT_EQ(r.opt->b, 2);
}

TEST(JsonReader, NullLeavesFieldsAndResetsOptionals) {
  WriteReq r;
  // All six fields are filled beforehand, because on a default record a null that clears and a
  // null that leaves alone would look the same.
  r.block_id = "keep";
  r.inner.a = 5;
  r.repeat = 3;
  r.opt = Inner{1, 2};
  r.list = {1};
  r.map = {{"a", 1}};
  ASSERT_FALSE(Unmarshal(R"({"block_id":null,"inner":null,"repeat":null,"opt":null,"list":null,"map":null})", r));
  EXPECT_EQ(r.block_id, "keep");
  EXPECT_EQ(r.inner.a, 5);
  EXPECT_FALSE(r.repeat);
  EXPECT_FALSE(r.opt);
  EXPECT_TRUE(r.list.empty());
  EXPECT_TRUE(r.map.empty());
  r.block_id = "whole";
  // A null in place of the whole record leaves it as it was, as it does for the nested record
  // above.
  ASSERT_FALSE(Unmarshal("null", r));
  EXPECT_EQ(r.block_id, "whole");
}

TEST(JsonReader, UnknownMembersSkippedButChecked) {
  WriteReq r;
  ASSERT_FALSE(Unmarshal(R"({"x":{"y":[1,{"z":null}],"w":"\u00e9"},"block_id":"b"})", r));
  EXPECT_EQ(r.block_id, "b");
  // No field wants "x", yet its value must still be well-formed JSON: the trailing comma and the
  // bad escape are reported as they would be in a known member.
  EXPECT_EQ(ErrText(Unmarshal(R"({"x":[1,2,],"block_id":"b"})", r)),
            "invalid character ']' looking for beginning of value");
  EXPECT_EQ(ErrText(Unmarshal(R"({"x":"\q"})", r)), "invalid character 'q' in string escape code");
}

// A layout as a client might send one: records in lists and maps, the
// shapes a path has to name.
struct Pane {
  double size = 0;
  std::vector<std::string> tags;
  std::map<std::string, Inner> named;
  JOV_JSON_FIELDS(field(&Pane::size, "size"), field(&Pane::tags, "tags"), field(&Pane::named, "named"))
};
// Mixes lists, a fixed array and a map of lists, so that one path can combine member names,
// indexes and quoted map keys, as in layout.groups["g 1"][0].size.
struct Layout {
  std::vector<Pane> panes;
  std::array<Inner, 2> pair;
  std::map<std::string, std::vector<Pane>> groups;
  JOV_JSON_FIELDS(field(&Layout::panes, "panes"), field(&Layout::pair, "pair"), field(&Layout::groups, "groups"))
};
struct Screen {
  Layout layout;
  Value extra;
  // The map's keys are numbers, so a member name has to convert. "300" does not fit and is
  // reported at slots itself, while "3" does and becomes a step of the path, slots.3.
  std::map<uint8_t, bool> slots;
  JOV_JSON_FIELDS(field(&Screen::layout, "layout"), field(&Screen::extra, "extra"), field(&Screen::slots, "slots"))
};

// A value of the wrong kind is told where it stands, as a path of the wire's
// member names and indexes, what is wanted there and what came; never the
// names of the records it was read into.
TEST(JsonReader, TypeErrors) {
  // The bounds are shown only when a number came and was refused. For any other kind of value the
  // message says just "an integer", since the range would not help the reader of the message.
  const std::string i32 = "an integer from -2147483648 to 2147483647";
  struct Case {
    std::string text;
    std::string message;
    std::string field;
  };
  // Map keys come from the text and may hold characters that have a meaning in a path. "a.b c" and
  // "[0]" are therefore quoted inside brackets; printed bare, the second could not be told from a
  // list index.
  const Case req_cases[] = {
      {R"({"repeat":"3"})", "repeat: want an integer, got a string", "repeat"},
      {R"({"repeat":1.5})", "repeat: want " + i32 + ", got 1.5", "repeat"},
      {R"({"repeat":-2147483649})", "repeat: want " + i32 + ", got -2147483649", "repeat"},
      {R"({"block_id":3})", "block_id: want a string, got a number", "block_id"},
      {R"({"block_id":true})", "block_id: want a string, got a boolean", "block_id"},
      {R"({"BLOCK_ID":{}})", "block_id: want a string, got an object", "block_id"},
      {R"({"inner":[]})", "inner: want an object, got an array", "inner"},
      {R"({"inner":{"b":"x"}})", "inner.b: want an integer, got a string", "inner.b"},
      {R"({"opt":{"a":null,"b":[]}})", "opt.b: want an integer, got an array", "opt.b"},
      {R"({"list":{}})", "list: want an array, got an object", "list"},
      {R"({"list":[1,"2"]})", "list[1]: want an integer, got a string", "list[1]"},
      {R"({"map":[]})", "map: want an object, got an array", "map"},
      {R"({"map":{"ok":1,"x":false}})", "map.x: want an integer, got a boolean", "map.x"},
      {R"({"map":{"a.b c":"1"}})", "map[\"a.b c\"]: want an integer, got a string", "map[\"a.b c\"]"},
      {R"({"map":{"":null,"[0]":{}}})", "map[\"[0]\"]: want an integer, got an object", "map[\"[0]\"]"},
      {R"([])", "want an object, got an array", ""},
      {R"("s")", "want an object, got a string", ""},
  };
  for (const auto& c : req_cases) {
    WriteReq r;
    Error err = Unmarshal(c.text, r);
    const auto* te = As<TypeError>(err);
    ASSERT_NE(te, nullptr) << c.text << ": " << ErrText(err);
    EXPECT_EQ(err.message(), c.message) << c.text;
    EXPECT_EQ(te->field(), c.field) << c.text;
  }
  // Paths grow from the inside out as the error passes up. For the first case size becomes
  // [2].size under its element, then panes[2].size, then layout.panes[2].size. A dot is added only
  // before a step that does not begin with a bracket.
  const Case screen_cases[] = {
      {R"({"layout":{"panes":[{},{},{"size":"big"}]}})", "layout.panes[2].size: want a number, got a string",
       "layout.panes[2].size"},
      {R"({"layout":{"panes":[{"size":1e999}]}})", "layout.panes[0].size: want a number within ±1.8e308, got 1e999",
       "layout.panes[0].size"},
      {R"({"layout":{"panes":[{"tags":["a",null,7]}]}})", "layout.panes[0].tags[2]: want a string, got a number",
       "layout.panes[0].tags[2]"},
      {R"({"layout":{"panes":[{"named":{"left":{"a":"1"}}}]}})",
       "layout.panes[0].named.left.a: want an integer, got a string", "layout.panes[0].named.left.a"},
      {R"({"layout":{"pair":[{},{"b":{}}]}})", "layout.pair[1].b: want an integer, got an object",
       "layout.pair[1].b"},
      {R"({"layout":{"pair":"x"}})", "layout.pair: want an array, got a string", "layout.pair"},
      {R"({"layout":{"groups":{"g 1":[{"size":true}]}}})",
       "layout.groups[\"g 1\"][0].size: want a number, got a boolean", "layout.groups[\"g 1\"][0].size"},
      {R"({"extra":{"deep":[0,[1e400]]}})", "extra.deep[1][0]: want a number within ±1.8e308, got 1e400",
       "extra.deep[1][0]"},
      {R"({"slots":{"300":true}})", "slots: want member names that are integers from 0 to 255, got \"300\"",
       "slots"},
      {R"({"slots":{"3":"yes"}})", "slots.3: want true or false, got a string", "slots.3"},
      {R"({"layout":7})", "layout: want an object, got a number", "layout"},
  };
  for (const auto& c : screen_cases) {
    Screen s;
    Error err = Unmarshal(c.text, s);
    const auto* te = As<TypeError>(err);
    ASSERT_NE(te, nullptr) << c.text << ": " << ErrText(err);
    EXPECT_EQ(err.message(), c.message) << c.text;
    EXPECT_EQ(te->field(), c.field) << c.text;
  }
  // A syntax error later in the text still comes first.
  Screen s;
  // The type error at "layout" comes first in the text, but the rest is still checked, and the
  // brace inside the unclosed array wins.
  EXPECT_EQ(ErrText(Unmarshal(R"({"layout":7,"x":[})", s)), "invalid character '}' looking for beginning of value");

  bool b = false;
  EXPECT_EQ(ErrText(Unmarshal("1", b)), "want true or false, got a number");
  std::string str;
  EXPECT_EQ(ErrText(Unmarshal("{}", str)), "want a string, got an object");
  Bytes bytes;
  EXPECT_EQ(ErrText(Unmarshal("{}", bytes)), "want a string, got an object");
  Reader num(" 12");
  // Given a kind, the message takes its wording from the kind and not from the label, so an
  // unfamiliar label does not matter here.
  EXPECT_EQ(ErrText(num.mismatch(Reader::Kind::String, "Label")), "want a string, got a number");
  Reader unknown(" 12");
  const Error plain = unknown.mismatch("Label");
  EXPECT_EQ(ErrText(plain), "the wrong kind of value (a number)") << "a name of no known shape is not shown";
  ASSERT_NE(As<TypeError>(plain), nullptr);
  // The label is left out of the message but stays available to code through type().
  EXPECT_EQ(As<TypeError>(plain)->type(), "Label");
  // The reader's own steps say what they want too.
  Reader arr(R"({"a":1})");
  EXPECT_EQ(ErrText(arr.read_array([](Reader& rr) { return rr.skip(); })), "want an array, got an object");
  Reader numtext(R"("1")");
  EXPECT_EQ(ErrText(numtext.read_number_text().error()), "want a number, got a string");
  Reader bad(" ?");
  // When no value can begin at this place, mismatch returns the syntax error and not a type error;
  // text that has ended is handled the same way below.
  EXPECT_EQ(ErrText(bad.mismatch("Label")), "invalid character '?' looking for beginning of value");
  Reader none("  ");
  EXPECT_TRUE(Is(none.mismatch("Label"), ErrUnexpectedEnd));
}

// An error a codec made in words of its own passes up unchanged: only a
// type error takes a path.
struct Picky {
  std::string text;
  void write_json(Writer& w) const { w.string(text); }
  // Can fail in two ways: with the reader's TypeError when the value is no string, or with an
  // error of its own for one particular text. HoldsPicky lets the test see which of them gains a
  // path.
  Error read_json(Reader& r) {
    if (Error err = r.read_string(text)) return err;
    return text == "bad" ? base::New("picky refuses bad") : Error();
  }
};
struct HoldsPicky {
  std::vector<Picky> items;
  JOV_JSON_FIELDS(field(&HoldsPicky::items, "items"))
};

TEST(JsonReader, OtherErrorsKeepTheirWords) {
  HoldsPicky h;
  EXPECT_EQ(ErrText(Unmarshal(R"({"items":["ok","bad"]})", h)), "picky refuses bad");
  // The same position as above, but the reader's type error comes back with items[1] in front,
  // because it is rebuilt with one more step at each level it passes.
  EXPECT_EQ(ErrText(Unmarshal(R"({"items":["ok",3]})", h)), "items[1]: want a string, got a number");
}

TEST(JsonReader, ListsAndArrays) {
  // The list starts with two elements so that both effects show: the surviving element is read
  // over and keeps its b, and the one without a counterpart in the text is dropped.
  std::vector<Inner> list = {{1, 2}, {3, 4}};
  ASSERT_FALSE(Unmarshal(R"([{"a":9}])", list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].a, 9);
  EXPECT_EQ(list[0].b, 2) << "an existing element is read over";
  ASSERT_FALSE(Unmarshal("[]", list));
  EXPECT_TRUE(list.empty());

  std::array<int32_t, 3> arr = {7, 7, 7};
  ASSERT_FALSE(Unmarshal("[1]", arr));
  EXPECT_EQ(arr, (std::array<int32_t, 3>{1, 0, 0})) << "missing elements are zeroed";
  ASSERT_FALSE(Unmarshal("[1,2,3,4,5]", arr));
  EXPECT_EQ(arr, (std::array<int32_t, 3>{1, 2, 3})) << "extra elements are dropped";
  // The array is full after three elements, but the malformed fourth is still scanned and refused.
  EXPECT_TRUE(Unmarshal("[1,2,3,[}]", arr)) << "but checked";
}

TEST(JsonReader, IntegerMapKeys) {
  std::map<int32_t, std::string> m;
  // JSON member names are strings, so each one is converted to a number. A signed key may carry a
  // plus sign: "+3" becomes 3.
  ASSERT_FALSE(Unmarshal(R"({"1":"a","-2":"b","+3":"c","10":"d"})", m));
  EXPECT_EQ(m, (std::map<int32_t, std::string>{{1, "a"}, {-2, "b"}, {3, "c"}, {10, "d"}}));
  EXPECT_EQ(ErrText(Unmarshal(R"({"x":"a"})", m)),
            "want member names that are integers from -2147483648 to 2147483647, got \"x\"");
  EXPECT_TRUE(Unmarshal(R"({"2147483648":"a"})", m));
  std::map<uint8_t, int> u;
  EXPECT_TRUE(Unmarshal(R"({"-1":1})", u));
  EXPECT_EQ(ErrText(Unmarshal(R"({"+1":1})", u)), "want member names that are integers from 0 to 255, got \"+1\"")
      << "unsigned keys take no sign";
  ASSERT_FALSE(Unmarshal(R"({"255":1})", u));
  EXPECT_EQ(u.at(255), 1);
}

// A refused number is named by its text, and a megabyte of digits by its
// start and a marker only, at every place that names one.
TEST(JsonReader, RefusedNumbersAreNamedByTheirStart) {
  std::string digits;
  while (digits.size() < (1 << 20)) digits += "1234567890";
  // The excerpt keeps 61 digits and adds three dots, 64 bytes in all. A number of exactly 64
  // digits is therefore still shown whole, as one of the cases below checks.
  const std::string shown = digits.substr(0, 61) + "...";
  const std::string big = "1" + std::string(1 << 20, '0');  // past every float's range
  struct Case {
    // Names the case in a failure report; printing the text would put a megabyte into the log.
    std::string what;
    Error err;
    std::string message;
  };
  // The targets are declared before the table because each Unmarshal call runs while the table is
  // being built. The loop afterwards only looks at the stored errors.
  int64_t i64 = 0;
  uint8_t u8 = 0;
  float f32 = 0;
  double f64 = 0;
  WriteReq req;
  std::map<int32_t, int> by_int;
  std::map<uint16_t, int> by_uint;
  uint64_t u64 = 0;
  const std::string i64_range = "an integer from -9223372036854775808 to 9223372036854775807";
  const Case cases[] = {
      {"int64", Unmarshal(digits, i64), "want " + i64_range + ", got " + shown},
      {"uint8", Unmarshal(digits, u8), "want an integer from 0 to 255, got " + shown},
      {"int32 field", Unmarshal(R"({"repeat":)" + digits + "}", req),
       "repeat: want an integer from -2147483648 to 2147483647, got " + shown},
      {"fraction", Unmarshal(digits + ".5", i64), "want " + i64_range + ", got " + shown},
      {"float32", Unmarshal(big, f32), "want a number within ±3.4e38, got 1" + std::string(60, '0') + "..."},
      {"float64", Unmarshal(big, f64), "want a number within ±1.8e308, got 1" + std::string(60, '0') + "..."},
      {"signed key", Unmarshal("{\"" + digits + "\":1}", by_int),
       "want member names that are integers from -2147483648 to 2147483647, got \"" + shown + "\""},
      {"unsigned key", Unmarshal("{\"" + digits + "\":1}", by_uint),
       "want member names that are integers from 0 to 65535, got \"" + shown + "\""},
      // Up to the excerpt's size a number is shown whole.
      {"64 digits", Unmarshal(digits.substr(0, 64), i64), "want " + i64_range + ", got " + digits.substr(0, 64)},
      {"short", Unmarshal("300", u8), "want an integer from 0 to 255, got 300"},
      {"unsigned 64", Unmarshal("-1", u64), "want an integer from 0 to 18446744073709551615, got -1"},
  };
  for (const auto& c : cases) {
    const auto* te = As<TypeError>(c.err);
    ASSERT_NE(te, nullptr) << c.what << ": " << ErrText(c.err);
    EXPECT_EQ(c.err.message(), c.message) << c.what;
    // The seven extra bytes are the word "number" and its space. The limit keeps an error small
    // however long the refused number was.
    EXPECT_LE(te->value_kind().size(), 7 + kExcerptBytes) << c.what;
  }
}

TEST(JsonReader, BytesAndRaw) {
  Bytes b;
  ASSERT_FALSE(Unmarshal(R"("aGVsbG8=")", b));
  EXPECT_EQ(std::string(b.data.begin(), b.data.end()), "hello");
  // The JSON escape \n becomes a real line feed in the decoded string, and the base64 decoding
  // passes over it.
  ASSERT_FALSE(Unmarshal("\"aGVs\\nbG8=\"", b));
  EXPECT_EQ(std::string(b.data.begin(), b.data.end()), "hello");
  ASSERT_FALSE(Unmarshal("[1,2,255]", b));
  EXPECT_EQ(b.data, (std::vector<uint8_t>{1, 2, 255}));
  // Without its padding the second group of four is incomplete, and the error names the start of
  // that group, byte 4. The next case names the position of the bad character itself. Both count
  // from zero within the base64 text, unlike syntax offsets.
  EXPECT_EQ(ErrText(Unmarshal(R"("aGVsbG8")", b)), "illegal base64 data at input byte 4");
  EXPECT_EQ(ErrText(Unmarshal(R"("a!==")", b)), "illegal base64 data at input byte 1");
  EXPECT_TRUE(Unmarshal(R"("aGVsbG8=x")", b));
  ASSERT_FALSE(Unmarshal("null", b));
  EXPECT_TRUE(b.data.empty());

  struct Holder {
    Raw raw;
    JOV_JSON_FIELDS(field(&Holder::raw, "raw"))
  };
  Holder h;
  ASSERT_FALSE(Unmarshal(R"({"raw": { "a" : [1, 2] } })", h));
  // Whitespace inside the value is kept, while the spaces around it belong to the enclosing object
  // and are left out.
  EXPECT_EQ(h.raw.text, R"({ "a" : [1, 2] })") << "kept byte for byte";
  ASSERT_FALSE(Unmarshal(R"({"raw":null})", h));
  // For a Raw, null is a value like any other: its text is stored, where the Bytes above were
  // emptied.
  EXPECT_EQ(h.raw.text, "null");
}

// Custom codecs: an open enumeration that reads unknown values as its fallback.
constexpr std::string_view kKnownKinds[] = {"a", "b"};
struct Kind {
  std::string v;
  void write_json(Writer& w) const { w.string(v); }
  // Known texts are kept. An unknown string, a number or an object gives the fallback, while null
  // and the empty string give an empty text.
  Error read_json(Reader& r) { return ReadOpenEnum(r, v, kKnownKinds, "unknown"); }
};

TEST(JsonReader, CustomCodec) {
  // The elements are filled with "x" first, so the two empty results show that "" and null were
  // written and not merely left alone.
  std::vector<Kind> ks = {{"x"}, {"x"}, {"x"}, {"x"}, {"x"}, {"x"}};
  ASSERT_FALSE(Unmarshal(R"(["a","zzz",3,"",null,{"k":[1]}])", ks));
  ASSERT_EQ(ks.size(), 6u);
  EXPECT_EQ(ks[0].v, "a");
  EXPECT_EQ(ks[1].v, "unknown");
  EXPECT_EQ(ks[2].v, "unknown");
  EXPECT_EQ(ks[3].v, "");
  EXPECT_EQ(ks[4].v, "");
  EXPECT_EQ(ks[5].v, "unknown");
  // Only reading replaces unknown values; writing passes on whatever is held.
  EXPECT_EQ(*Marshal(std::vector<Kind>{{"zzz"}}), R"(["zzz"])") << "written unchanged";
  EXPECT_TRUE(Unmarshal(R"(["a",{"k":]])", ks)) << "malformed text still fails";
  // A codec that consumes nothing cannot hang the reader.
  struct Lazy {
    Error read_json(Reader&) { return {}; }
    void write_json(Writer& w) const { w.null(); }
  };
  std::vector<Lazy> lazy;
  // Lazy returns without moving the reader, so the 1 is still there when a comma or a closing
  // bracket is due. That ends in an error instead of an endless loop.
  EXPECT_TRUE(Unmarshal("[1,2]", lazy));
}

TEST(JsonReader, PullInterface) {
  Reader r(R"( {"a": [1, "x", null, true], "b": {}} )");
  std::vector<std::string> seen;
  // The callback runs once for each member and has to consume that member's value. The name is
  // copied into seen because it is only a view and may point at a buffer that the next name
  // reuses.
  Error err = r.read_object([&](std::string_view name, Reader& rr) -> Error {
    seen.emplace_back(name);
    if (name == "a") {
      return rr.read_array([&](Reader& e) -> Error {
        switch (e.peek()) {
          case Reader::Kind::Number: {
            auto t = e.read_number_text();
            if (!t) return t.error();
            seen.emplace_back(*t);
            return {};
          }
          default: {
            // The raw text of a string includes its quotes, which is why "\"x\"" is expected below
            // while the number appears as a bare 1.
            auto t = e.read_raw();
            if (!t) return t.error();
            seen.emplace_back(*t);
            return {};
          }
        }
      });
    }
    return rr.skip();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "1", "\"x\"", "null", "true", "b"}));
}

TEST(JsonReader, HostileNumbersAndStrings) {
  std::string huge = std::string(100000, '9');
  int64_t i = 0;
  EXPECT_NE(As<TypeError>(Unmarshal(huge, i)), nullptr);
  double d = 0;
  EXPECT_NE(As<TypeError>(Unmarshal(huge, d)), nullptr);
  // The 1 stands far below the smallest double, so the result is zero and not an error. The digits
  // still have to be scanned to the end.
  std::string frac = "0." + std::string(100000, '0') + "1";
  ASSERT_FALSE(Unmarshal(frac, d));
  EXPECT_EQ(d, 0);
  std::string lots = "[";
  // Repeated names are accepted by default, also many times over in one text.
  for (int k = 0; k < 20000; ++k) lots += R"({"a":1,"a":2},)";
  lots += "1]";
  Value v;
  EXPECT_FALSE(Unmarshal(lots, v));
  std::string many = "{";
  for (int k = 0; k < 50000; ++k) many += "\"k" + std::to_string(k % 1000) + "\":1,";
  many += "\"end\":1}";
  ASSERT_FALSE(Unmarshal(many, v));
  // The names run from k0 to k999 and then repeat, so 50000 members leave 1000 entries, and "end"
  // makes 1001.
  EXPECT_EQ(v.as_object().size(), 1001u);
}

// Random damage to a valid text: every result is a value or an error, and
// what reads back writes again.
TEST(JsonReader, MutatedInputNeverCrashes) {
  const std::string text =
      R"({"block_id":"b\u00e9\ud83d\ude00x","repeat":-12,"list":[1,2,3],"inner":{"a":1,"b":2},)"
      R"("opt":{"a":null},"map":{"x":1,"y":-2},"extra":[true,false,null,1.5e3,{"k":"v\n"}]})";
  // Holds the structural characters, the letters of escapes and literals, a control byte, DEL, the
  // two bytes of an é and a byte that UTF-8 never uses, so an edit can break the text at several
  // levels.
  const char alphabet[] = "{}[]\",:-+.eE0123456789 \\untrfalse\x01\x7f\xc3\xa9\xff";
  // The engine's sequence is fixed by the C++ standard and is reduced with % alone, so the same
  // damage is repeated on each run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 4000; ++round) {
    std::string m = text;
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // at may equal the size, which is a valid place to insert but not to erase or overwrite;
      // those two check it first.
      size_t at = rng() % (m.size() + 1);
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: m.insert(m.begin() + long(at), c); break;
        case 1:
          if (at < m.size()) m.erase(m.begin() + long(at));
          break;
        default:
          if (at < m.size()) m[at] = c;
          break;
      }
    }
    WriteReq r;
    if (!Unmarshal(m, r)) {
      auto out = Marshal(r);
      ASSERT_TRUE(out.has_value()) << m;
      WriteReq again;
      ASSERT_FALSE(Unmarshal(*out, again)) << *out;
      // WriteReq declares no comparison, so the written texts are compared instead: reading the
      // output back and writing it again must not change it.
      EXPECT_EQ(*Marshal(again), *out);
    }
    auto v = Parse(m);
    if (v) {
      auto out = Write(*v);
      ASSERT_TRUE(out.has_value()) << m;
      EXPECT_TRUE(Parse(*out).has_value()) << *out;
    }
    Raw raw;
    Error err = Unmarshal(m, raw);
    // A Raw needs only valid syntax, while Parse also refuses a number too large for a double,
    // which an edit to the exponent in 1.5e3 can produce. Raw must therefore fail exactly when
    // Parse fails with something other than a type error.
    EXPECT_EQ(bool(err), !v.has_value() && !As<TypeError>(v.error())) << m;
  }
}

struct RawAndCount {
  Raw content;
  int64_t id = 0;
  JOV_JSON_FIELDS(field(&RawAndCount::content, "content"), field(&RawAndCount::id, "id"))
};

// Texts a reader accepts, with strings that end at every place of a block
// after runs of escaped backslashes and quotes, strings in other scripts,
// nested values and members skipped, and type errors after a long string: a
// reader told the text was checked takes the same raw values, ends where
// the checking one ends, and reads the same records with the same errors.
TEST(JsonReader, CheckedTextReadsAsTheCheckingReader) {
  // In checked text the end of a string depends on counting backslashes: a quote closes it only
  // after an even number of them. Thus \\" ends the string, while \\\" carries on. Texts with a
  // wrong type or a wrong outer value are included so that the errors can be compared too.
  std::vector<std::string> texts = {
      R"({"content":"plain","id":3})",
      R"({"content":"","id":0})",
      R"({"content":"\\","id":1})",
      R"({"content":"\"","id":1})",
      R"({"content":"\\\"\\","x":"\\\\\"","id":2})",
      R"({"content":"\u0022\u005c\\u0041","id":4})",
      "{\"content\":\"\xe6\xbc\xa2\xe5\xad\x97 \xe2\x80\xa8\\u2029 \xc3\xa9\",\"id\":5}",
      R"({"skipped":{"a":["\"",{"b":"\\"}],"c":"x\ty"},"content":["\\\"",{"k":"v\""}],"id":6})",
      R"({"content":"a\"b","id":"not a number"})",
      R"({"content":"a\\","id":1.5})",
      R"(["a\\",{"content":"\\\\"}])",
      R"("\\\\\\\"\\")",
  };
  // The pads move each tail through more than two runs of sixteen bytes, so a group of backslashes
  // also falls across the boundary between two of them.
  for (size_t pad = 0; pad < 34; ++pad) {
    for (std::string_view tail : {"\\\\", "\\\"", "\\\\\\\"", "\\\\\\\\", "\\u005c", "\\n"}) {
      texts.push_back(R"({"content":")" + std::string(pad, 'a') + std::string(tail) + R"(","id":7,"z":")" +
                      std::string(pad, 'b') + std::string(tail) + "\"}");
    }
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // A precondition for what follows: a reader told that the text was checked no longer looks at
    // escapes or control bytes, so only text that passes a full skip and finish may be given to
    // it.
    Reader whole(text);
    ASSERT_FALSE(whole.skip());
    ASSERT_FALSE(whole.finish());
    Reader a(text), b(text);
    b.checked_text(true);
    auto ra = a.read_raw(), rb = b.read_raw();
    ASSERT_TRUE(ra && rb);
    // Both readers view the same string, so equal pointers and sizes mean the very same stretch of
    // text.
    EXPECT_EQ(ra->data(), rb->data());
    EXPECT_EQ(ra->size(), rb->size());
    EXPECT_EQ(a.offset(), b.offset());
    RawAndCount x, y;
    const Error ex = Unmarshal(text, x), ey = UnmarshalChecked(text, y);
    EXPECT_EQ(bool(ex), bool(ey));
    if (ex && ey) EXPECT_EQ(ex.message(), ey.message());
    // Compared after errors as well: a type error in "id" must leave the same content behind in
    // both records.
    EXPECT_EQ(x.content, y.content);
    EXPECT_EQ(x.id, y.id);
  }
}

}  // namespace
}  // namespace base::json

namespace base::json {
namespace {

TEST(JsonReader, RefuseRepeatedNames) {
  // Forty members are more than the sixteen names that are searched one by one, so the names have
  // moved into a hash set by the time "m3" repeats. The text ends with a comma, ready for one more
  // member.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    // Points at the opening quote of the second occurrence, counted from one: in {"a":1,"a":2}
    // that quote has index 7 and the offset is 8.
    int64_t offset = 0;
  } cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":2})", R"(duplicate object member name "a")", 8},
      // The same name in sibling and nested objects is no repeat.
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", ""},
      {R"([{"x":1},{"y":2,"x":3,"y":4}])", R"(duplicate object member name "y")", 23},
      // Escapes are compared after unescaping.
      {R"({"a\u0062":1,"ab":2})", R"(duplicate object member name "ab")", 14},
      {R"({"\u00e9":1,"\u00e9":2})", "duplicate object member name \"\xc3\xa9\"", 13},
      // A repeat deep inside a value that is only skipped is still found.
      {R"({"k":{"l":[{"q":0,"q":1}]}})", R"(duplicate object member name "q")", 19},
      // Past the scan limit the hash set takes over.
      {wide + "\"m3\":0}", R"(duplicate object member name "m3")", int64_t(wide.size()) + 1},
      {wide + "\"z\":0}", ""},
  };
  for (const auto& c : cases) {
    // The check sits where member names are scanned, so reading the raw text must report the same
    // repeat as skipping the value.
    for (bool raw : {false, true}) {
      Reader r(c.text);
      // Set before anything is read, because the list of an object's names is started when the
      // object is opened.
      r.refuse_repeated_names(true);
      Error err;
      if (raw) {
        auto got = r.read_raw();
        if (!got) err = got.error();
      } else {
        err = r.skip();
      }
      if (c.error.empty()) {
        EXPECT_FALSE(err) << c.text << ": " << ErrText(err);
        continue;
      }
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.message(), c.error) << c.text;
      auto* syntax = As<SyntaxError>(err);
      ASSERT_NE(syntax, nullptr) << c.text;
      EXPECT_EQ(syntax->offset(), c.offset) << c.text;
    }
    // Off by default: the same text reads.
    Reader plain(c.text);
    EXPECT_FALSE(plain.skip()) << c.text;
  }
}

TEST(JsonReader, RefuseInvalidUTF8) {
  struct Case {
    std::string text;
    // The one-based place of the first byte of the bad sequence. In "a\xc3" the quote and the a
    // come first, so the lone \xc3 has index 2 and offset 3.
    int64_t offset;  // 0: accepted
  } cases[] = {
      {"\"a\xc3\xa9\"", 0},
      {"\"a\xc3\"", 3},
      {"[\"ok\",\"\xff\"]", 8},
      {"{\"\xed\xa0\x80\":1}", 3},  // an encoded surrogate
      {"{\"k\":{\"z\":\"\xe2\x82\"}}", 12},
      {"\"\\u00e9\"", 0},  // escapes are not bytes of the text
      // Long enough for the scans that take sixteen bytes at a time.
      {"\"" + std::string(30, 'a') + "\xe6\x97\xa5\xe6\x9c\xac\\n\xc3\xa9" + std::string(20, 'b') + "\"", 0},
      {"\"\xe6\x97\xa5\xe6\x9c\xac\xe6\x97\xa5\xe6\x9c\xac\xe6\x97\xa5\xe6\x9c\xac\xff\xe6\x97\xa5\"", 20},
      {"[\"" + std::string(17, 'x') + "\",\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\"]", 39},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    r.refuse_invalid_utf8(true);
    Error err = r.skip();
    if (c.offset == 0) {
      EXPECT_FALSE(err) << c.text << ": " << ErrText(err);
      continue;
    }
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), "invalid UTF-8 in string literal");
    ASSERT_NE(As<SyntaxError>(err), nullptr);
    EXPECT_EQ(As<SyntaxError>(err)->offset(), c.offset) << c.text;
    // By default the same bytes are accepted; a string that is decoded gets U+FFFD in their place.
    Reader plain(c.text);
    EXPECT_FALSE(plain.skip()) << c.text;
  }
}

// Checking a string without the UTF-8 check passes over text in other
// scripts in long steps; what follows it is still looked at.
TEST(JsonReader, SkipFindsFaultsAfterTextInOtherScripts) {
  // At 18 bytes it is longer than one sixteen-byte step, so a long step cannot end exactly where
  // the text does.
  const std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // 18 bytes
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    // With the opening quote at index 0 and the text at 1 to 18, whatever follows starts at index
    // 19. The control byte there gives 20, and the q after a backslash gives 21.
    int64_t offset = 0;
  } cases[] = {
      {"[\"" + cjk + "\\\"" + cjk + "\",1]", ""},
      {"\"" + cjk + "\x01\"", "invalid character '\\x01' in string literal", 20},
      {"\"" + cjk + "\\q\"", "invalid character 'q' in string escape code", 21},
      {"\"" + cjk + "\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 24},
      {"\"" + cjk + cjk, "unexpected end of JSON input", 37},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    Error err = r.skip();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << ErrText(err);
      continue;
    }
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.error) << c.text;
    ASSERT_NE(As<SyntaxError>(err), nullptr);
    EXPECT_EQ(As<SyntaxError>(err)->offset(), c.offset) << c.text;
  }
}

TEST(JsonReader, ResetKeepsOptions) {
  Reader r(R"({"a":1,"a":2})");
  r.refuse_repeated_names(true);
  // Fails at the second "a" with the object still open, which leaves a level of depth and a list
  // of names behind in the reader.
  EXPECT_TRUE(r.skip());
  // A failed text leaves open objects behind; reset forgets them.
  r.reset(R"({"a":1,"b":{"a":2}})");
  EXPECT_FALSE(r.skip());
  EXPECT_FALSE(r.finish());
  r.reset(R"({"b":1,"b":2})");
  // The repeat is refused although the option was not set again, so reset clears the reader's
  // progress and keeps its settings.
  EXPECT_TRUE(r.skip());
}

struct Viewed {
  // Holds a view and not a copy, so the text that was read has to outlive the record.
  RawView result;
  int n = 0;
  JOV_JSON_FIELDS(field(&Viewed::result, "result", omitempty), field(&Viewed::n, "n"))
};

// A RawView is the value where it lies in the text read, and writes as the
// value it is (or is left out when absent).
TEST(JsonReader, RawViewReadsInPlace) {
  const std::string text = R"({"result": {"a": [1, "x\n"]} ,"n":2})";
  Viewed v;
  ASSERT_FALSE(Unmarshal(text, v));
  EXPECT_EQ(v.result.text, R"({"a": [1, "x\n"]})");
  // The second brace of the text is where the value starts; equal pointers show that nothing was
  // copied.
  EXPECT_EQ(v.result.text.data(), text.data() + text.find('{', 1));
  EXPECT_EQ(v.n, 2);
  // The view still holds the spaces, as checked above, but they do not appear in the written form.
  EXPECT_EQ(*Marshal(v), R"({"result":{"a":[1,"x\n"]},"n":2})");
  EXPECT_EQ(*Marshal(Viewed{}), R"({"n":0})");
  Viewed bad;
  EXPECT_TRUE(Unmarshal(R"({"result": {"a": ], "n": 1})", bad));
}

}  // namespace
}  // namespace base::json
