/*
 * Feeds schemas and values to the validator and checks both the verdict and the wording of the
 * error. In the table tests, schema text passes through Read and Resolve to give a Resolved
 * handle, value text is parsed, and the error from Validate is compared with the expected message.
 * A base::Error that tests true means the value was refused, so EXPECT_FALSE on a Validate call
 * means the value was accepted. Tests that need large, deep or shared values call MustResolve and
 * build the value themselves. Since an empty handle accepts values, a resolved handle has to be
 * asserted before its verdict means anything.
 */
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/jsonschema/schema.h"

namespace internal::jsonschema {
namespace {

using base::json::Value;

// Reports a schema that cannot be read or resolved as a test failure that does not stop the
// caller, then hands back an empty handle. Callers assert the handle before they use it, because
// an empty one accepts values and would let rows that expect a pass succeed for nothing. The
// streamed error text is evaluated only when the expectation fails, so error() is not called on a
// good result.
Resolved MustResolve(std::string_view schema_text) {
  auto s = Read(schema_text);
  EXPECT_TRUE(s.has_value()) << schema_text << ": " << s.error().message();
  // EXPECT_TRUE does not leave the function, so this return keeps the double dereference below
  // from reaching into a failed result.
  if (!s) return {};
  auto r = Resolve(**s);
  EXPECT_TRUE(r.has_value()) << schema_text << ": " << r.error().message();
  return r ? *r : Resolved();
}

// A parse failure marks the test as failed and yields a default Value, so the caller carries on
// with it. An odd validation message right after a parse failure is therefore a consequence of
// that failure, not a second problem.
Value MustParse(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message();
  return v ? *v : Value();
}

// One table row. The pointers are borrowed: literals live for the whole program, and c_str() of a
// temporary string written inside a RunCases call stays valid until that call returns. Rows kept
// in a variable beyond that statement would need strings that outlive it.
struct Case {
  const char* schema;
  const char* value;
  const char* error;  // empty: valid
};

// Takes each row through both ways of checking, the parsed value by Validate and the raw text by
// Accepts. The comparison goes one way only: when Validate refuses, Accepts must refuse too, but
// Accepts may refuse something that Validate passes. A failed ASSERT returns from this function,
// so the rows after it are not run.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Failures are reported at lines of this shared loop, so the trace is what tells which row was
    // running.
    SCOPED_TRACE(std::string("schema ") + c.schema + " value " + c.value);
    Resolved r = MustResolve(c.schema);
    // Without this stop, a schema that failed to resolve would go on as an empty handle, and the
    // rows that expect no error would look fine.
    ASSERT_TRUE(r);
    base::Error err = r.Validate(MustParse(c.value));
    // The check over the text may leave a value to this one, never pass
    // what this one refuses.
    if (err) { EXPECT_FALSE(r.Accepts(c.value)) << err.message(); }
    if (std::string_view(c.error).empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // The message of an absent error proves nothing, so an unexpected pass ends the run of the
      // table here.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.error);
      // The message alone does not show the dynamic type of the error. Callers that look up a
      // ValidationError to read its location or kind depend on this.
      EXPECT_NE(base::As<ValidationError>(err), nullptr);
    }
  }
}

// A schema of true or {} accepts whatever value it gets here, and false refuses. The last row
// shows that {"not":{}} is reported with the wording of false and not with the message about the
// "not" schema that other negations produce.
TEST(ValidateTest, BooleanSchemas) {
  RunCases({
      {"true", "null", ""},
      {"true", R"({"a":[1,2]})", ""},
      {"{}", "\"x\"", ""},
      {"false", "1", "value not allowed"},
      {R"({"not":{}})", "{}", "value not allowed"},
  });
}

// Whether a number is an integer is decided by its value, not its spelling: 3.0, -0 and 1e3 pass,
// 1.5 does not. The message shows the value only for numbers; other kinds are just named. A list
// of types is worded in schema order, with commas and a final "or".
TEST(ValidateTest, Type) {
  // The long numbers sit at the edge of what a double can hold. 4503599627370495.5 is 2^52 - 0.5,
  // the largest double that still has a fraction, so it must be refused, while 2^52 itself passes.
  // 1e300 fits no 64-bit integer and still counts as one, so a check by conversion to such an
  // integer would get that row wrong.
  RunCases({
      {R"({"type":"string"})", "\"a\"", ""},
      {R"({"type":"string"})", "1", "expected string, got number 1"},
      {R"({"type":"array"})", "\"a\"", "expected array, got string"},
      {R"({"type":"object"})", "null", "expected object, got null"},
      {R"({"type":"boolean"})", "false", ""},
      {R"({"type":"boolean"})", "0", "expected boolean, got number 0"},
      {R"({"type":"null"})", "null", ""},
      {R"({"type":"number"})", "1.5", ""},
      {R"({"type":"number"})", "3", ""},
      {R"({"type":"integer"})", "3", ""},
      {R"({"type":"integer"})", "3.0", ""},
      {R"({"type":"integer"})", "-0", ""},
      {R"({"type":"integer"})", "1e3", ""},
      {R"({"type":"integer"})", "1.5", "expected integer, got number 1.5"},
      {R"({"type":"integer"})", "-0.5", "expected integer, got number -0.5"},
      {R"({"type":"integer"})", "1e-300", "expected integer, got number 1e-300"},
      {R"({"type":"integer"})", "4503599627370495.5", "expected integer, got number 4503599627370495.5"},
      {R"({"type":"integer"})", "-4503599627370495.5", "expected integer, got number -4503599627370495.5"},
      {R"({"type":"integer"})", "4503599627370496", ""},
      {R"({"type":"integer"})", "-9223372036854775808", ""},
      {R"({"type":"integer"})", "1e300", ""},
      {R"({"type":"integer"})", "-1e300", ""},
      {R"({"type":"integer"})", "\"3\"", "expected integer, got string"},
      {R"({"type":["null","string"]})", "null", ""},
      {R"({"type":["null","string"]})", "\"x\"", ""},
      {R"({"type":["null","string"]})", "[]", "expected null or string, got array"},
      {R"({"type":["string","number","null"]})", "true", "expected string, number or null, got boolean"},
      {R"({"type":["integer","string"]})", "2.5", "expected integer or string, got number 2.5"},
  });
}

// Equality follows JSON values: 1.0 equals the enum member 1, and {"b":2,"a":1} equals
// {"a":1,"b":2}, but 0 is not false and an extra member makes objects differ. An empty enum
// accepts nothing. In the last row the rendered value is cut, so its closing quote is gone and the
// dots follow the text directly.
TEST(ValidateTest, EnumAndConst) {
  RunCases({
      {R"({"enum":["left","right"]})", "\"left\"", ""},
      {R"({"enum":["left","right"]})", "\"up\"", R"(value "up" is not one of ["left","right"])"},
      {R"({"enum":["left","right"]})", "null", R"(value null is not one of ["left","right"])"},
      {R"({"enum":[1,{"a":[true]}]})", "1.0", ""},
      {R"({"enum":[1,{"a":[true]}]})", R"({"a":[true]})", ""},
      {R"({"enum":[]})", "1", "value 1 is not one of []"},
      // A nullable type does not make an enum accept null.
      {R"({"type":["null","string"],"enum":["before","after"]})", "null", R"(value null is not one of ["before","after"])"},
      {R"({"const":false})", "false", ""},
      {R"({"const":false})", "0", "value 0 is not the constant false"},
      {R"({"const":null})", "null", ""},
      {R"({"const":{"a":1,"b":2}})", R"({"b":2,"a":1})", ""},
      {R"({"const":{"a":1}})", R"({"a":1,"b":2})", R"(value {"a":1,"b":2} is not the constant {"a":1})"},
      {R"({"const":"x"})", R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")",
       R"(value "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa... is not the constant "x")"},
  });
}

// minimum and maximum include their bound, and the exclusive forms do not: 255 passes a maximum of
// 255, while 5 fails an exclusiveMaximum of 5.
TEST(ValidateTest, Numbers) {
  // The multipleOf rows with fractions need a tolerant comparison. In doubles 0.3 / 0.1 gives
  // 2.9999999999999996, so an exact test for a whole quotient would refuse 0.3. The tolerance has
  // to stay small enough that 0.35, at 3.5 times 0.1, is still refused.
  RunCases({
      {R"({"type":"integer","minimum":0,"maximum":255})", "0", ""},
      {R"({"type":"integer","minimum":0,"maximum":255})", "255", ""},
      {R"({"type":"integer","minimum":0,"maximum":255})", "300", "value 300 is greater than maximum 255"},
      {R"({"type":"integer","minimum":0,"maximum":255})", "-1", "value -1 is less than minimum 0"},
      {R"({"minimum":-2147483648})", "-2147483649", "value -2147483649 is less than minimum -2147483648"},
      {R"({"maximum":1.5})", "1.25", ""},
      {R"({"maximum":1.5})", "1.75", "value 1.75 is greater than maximum 1.5"},
      {R"({"exclusiveMinimum":0})", "0.001", ""},
      {R"({"exclusiveMinimum":0})", "0", "value 0 is not greater than exclusive minimum 0"},
      {R"({"exclusiveMaximum":5})", "5", "value 5 is not less than exclusive maximum 5"},
      {R"({"exclusiveMaximum":5})", "4.99", ""},
      {R"({"multipleOf":2})", "8", ""},
      {R"({"multipleOf":2})", "7", "value 7 is not a multiple of 2"},
      {R"({"multipleOf":0.1})", "0.3", ""},
      {R"({"multipleOf":0.01})", "19.99", ""},
      {R"({"multipleOf":0.1})", "0.35", "value 0.35 is not a multiple of 0.1"},
      // Number keywords leave other kinds alone.
      {R"({"minimum":5})", "\"1\"", ""},
  });
}

// Length limits are inclusive and, like patterns, apply to strings only: the number 5 passes a
// minLength of 5 without being measured. In UTF-8 the three umlauts take six bytes and the emoji
// takes four, yet they count as lengths 3 and 1.
TEST(ValidateTest, Strings) {
  // Rows whose pattern holds a parenthesis followed by a quote use the raw string delimiter j,
  // since that pair would end a plain raw string early. In the JSON text a backslash is doubled,
  // so "^\\d+$" reaches the matcher as ^\d+$.
  RunCases({
      {R"({"minLength":2,"maxLength":3})", "\"ab\"", ""},
      {R"({"minLength":2,"maxLength":3})", "\"a\"", "string length 1 is less than minLength 2"},
      {R"({"minLength":2,"maxLength":3})", "\"abcd\"", "string length 4 is greater than maxLength 3"},
      // Lengths count code points, not bytes.
      {R"({"maxLength":3})", "\"äöü\"", ""},
      {R"({"maxLength":1})", "\"😀\"", ""},
      {R"({"pattern":"^[a-z]+$"})", "\"abc\"", ""},
      {R"({"pattern":"^[a-z]+$"})", "\"aBc\"", R"(string "aBc" does not match pattern "^[a-z]+$")"},
      // Unanchored search, as ECMA-262 does.
      {R"({"pattern":"b"})", "\"abc\"", ""},
      // "$" is the end of the text, and "." matches no line break.
      {R"({"pattern":"^a$"})", R"("a\n")", R"(string "a\n" does not match pattern "^a$")"},
      {R"({"pattern":"^a.b$"})", R"("a\nb")", R"(string "a\nb" does not match pattern "^a.b$")"},
      {R"({"pattern":"^.{3}$"})", "\"äbc\"", ""},
      {R"({"pattern":"^\\d+$"})", "\"123\"", ""},
      {R"j({"pattern":"^(?!x)"})j", "\"xy\"", R"j(string "xy" does not match pattern "^(?!x)")j"},
      // Runaway backtracking is a failure, not a hang.
      {R"({"pattern":"^(a|aa)+$"})", "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab\"",
       R"(pattern "^(a|aa)+$" is too complex to match against this string)"},
      // Long strings are cut short in the message, at a character boundary.
      {R"({"pattern":"^x"})", "\"aééééééééééééééééééééééééééééééééééé\"",
       R"(string "aééééééééééééééééééééééééééééé"... does not match pattern "^x")"},
      // "format" is an annotation only.
      {R"({"type":"string","format":"date-time"})", "\"not a time\"", ""},
      {R"({"minLength":5})", "5", ""},
  });
}

// A search that gives up says nothing about the text, so the value fails
// whatever encloses the pattern: a "not" above it or a later "anyOf" branch
// must not turn the unknown answer into a pass.
TEST(ValidateTest, PatternsThatGiveUpFailTheValue) {
  // Forty letters can be cut into non-empty groups in 2^39 ways, and (a+)+ may try them all once
  // the character after the run rules out a match. That is far beyond what a bounded search can
  // finish, so each row built from this run reaches the point of giving up.
  const std::string run = std::string(40, 'a');
  // The expected text names the pattern and not the enclosing "not" or "anyOf", so giving up has
  // to travel outward as its own kind of failure. In the "items" row "ok" contains characters
  // other than a and is settled quickly, so the failure is placed at "/1". The strings joined in
  // the rows are temporaries that live until RunCases returns.
  RunCases({
      // The second branch matches, but the first gives up before the search gets there.
      {R"({"not":{"pattern":"(a+)+b|x"}})", ("\"" + run + "x\"").c_str(),
       R"(pattern "(a+)+b|x" is too complex to match against this string)"},
      {R"({"items":{"not":{"pattern":"^(a+)+$"}}})", ("[\"ok\",\"" + run + "!\",\"" + run + "!\"]").c_str(),
       R"(at "/1": pattern "^(a+)+$" is too complex to match against this string)"},
      {R"({"anyOf":[{"pattern":"^(a+)+$"},{"type":"string"}]})", ("\"" + run + "!\"").c_str(),
       R"(pattern "^(a+)+$" is too complex to match against this string)"},
      {R"({"not":{"patternProperties":{"^(a+)+$":false}}})", ("{\"" + run + "!\":1}").c_str(),
       R"(pattern "^(a+)+$" is too complex to match against property name "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!")"},
      {R"({"propertyNames":{"not":{"pattern":"^(a+)+$"}}})", ("{\"" + run + "!\":1}").c_str(),
       R"(pattern "^(a+)+$" is too complex to match against this string)"},
  });
}

// Each search below backtracks over the rest of its text from every starting
// point: a few are allowed, two hundred spend the budget of the value.
TEST(ValidateTest, PatternSearchesAreCharged) {
  // The text has no x, so the pattern does not match and "not" lets the item pass. Reaching that
  // answer is costly: from each of the 300 letters the search runs to the end and backs off again,
  // about 300 * 301 / 2 = 45,150 positions for one item.
  Resolved r = MustResolve(R"({"items":{"not":{"pattern":"[a-z]+x"}}})");
  ASSERT_TRUE(r);
  const Value text(std::string(300, 'a') + "!");
  // Two items cost roughly 90,000 positions and must still be accepted, so an ordinary amount of
  // backtracking is not an error.
  EXPECT_FALSE(r.Validate(Value(Value::Array(2, text))));
  // Two hundred items come to about nine million positions. No single search is larger than
  // before, so only a budget shared by the whole value can stop this.
  EXPECT_THAT(r.Validate(Value(Value::Array(200, text))).message(), testing::HasSubstr("takes too many steps"));
}

// The bound of a search grows with its text: a long string meets a pattern
// that does not backtrack without giving up. (Far longer ones run out of the
// matcher's room for backtracking positions instead.)
TEST(ValidateTest, LongStringsMeetPatterns) {
  // The two alternatives start with different letters, so at each step at most one can match. The
  // work grows with the length of the text and not with the number of ways to split it.
  Resolved r = MustResolve(R"({"pattern":"^(ab|cd)+$"})");
  ASSERT_TRUE(r);
  std::string text;
  // Appends 20,000 pairs, 40,000 characters in all, in the repeating order cd, ab, ab, so both
  // alternatives are used.
  for (int i = 0; i < 20'000; ++i) text += i % 3 ? "ab" : "cd";
  EXPECT_FALSE(r.Validate(Value(text)));
  // One letter that fits neither alternative spoils the match at the very end. The answer must be
  // a plain mismatch and not a report that the pattern is too complex.
  text += "x";
  // Only the end of the message is compared, because it begins with a shortened copy of the long
  // string.
  EXPECT_THAT(r.Validate(Value(text)).message(), testing::EndsWith(R"(... does not match pattern "^(ab|cd)+$")"));
}

// Array keywords ignore other kinds of values, as the row with {} and minItems shows. prefixItems
// checks the items that are present and does not demand them, so ["a"] passes a two-schema prefix;
// "items" then covers what lies beyond the prefix.
TEST(ValidateTest, Arrays) {
  // An "items" of false is reported as a count at the array, such as "array has 2 items, at most 1
  // allowed" after a prefix of one, and not as a refusal of the extra item. uniqueItems compares
  // by JSON value: 1 equals 1.0 and 0 equals -0, but 1 differs from "1". The message gives the
  // indices of the equal pair, lower one first.
  RunCases({
      {R"({"type":"array","items":{"type":"number"},"minItems":4,"maxItems":4})", "[0,0.5,1,0.5]", ""},
      {R"({"type":"array","items":{"type":"number"},"minItems":4,"maxItems":4})", "[0,0.5,1]",
       "array length 3 is less than minItems 4"},
      {R"({"type":"array","items":{"type":"number"},"minItems":4,"maxItems":4})", "[1,2,3,4,5]",
       "array length 5 is greater than maxItems 4"},
      {R"({"type":"array","items":{"type":"number"}})", R"([1,2,"x"])", R"(at "/2": expected number, got string)"},
      {R"({"items":false})", "[]", ""},
      {R"({"items":false})", "[1]", "array has 1 item, at most 0 allowed"},
      {R"({"prefixItems":[{"type":"string"},{"type":"integer"}]})", R"(["a",1,null])", ""},
      {R"({"prefixItems":[{"type":"string"},{"type":"integer"}]})", R"(["a"])", ""},
      {R"({"prefixItems":[{"type":"string"},{"type":"integer"}]})", R"(["a","b"])", R"(at "/1": expected integer, got string)"},
      {R"({"prefixItems":[{"type":"string"}],"items":{"type":"integer"}})", R"(["a",1,2])", ""},
      {R"({"prefixItems":[{"type":"string"}],"items":{"type":"integer"}})", R"(["a",1,"b"])", R"(at "/2": expected integer, got string)"},
      {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a","b"])", "array has 2 items, at most 1 allowed"},
      {R"({"uniqueItems":true})", "[1,2,3]", ""},
      {R"({"uniqueItems":true})", "[1,2,1.0]", "array items 0 and 2 are equal"},
      {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1}])", "array items 0 and 1 are equal"},
      {R"({"uniqueItems":true})", R"([[1,2],[2,1],0,-0])", "array items 2 and 3 are equal"},
      {R"({"uniqueItems":true})", R"([{"a":1},{"a":2},"1",1])", ""},
      // Objects are equal whatever their member order, and differ when the
      // same values sit under other names.
      {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"a":2,"b":1}])", ""},
      {R"({"uniqueItems":true})", R"([{"a":1,"b":2,"c":3},{"a":2,"b":3,"c":1},{"c":3,"a":1,"b":2}])",
       "array items 0 and 2 are equal"},
      {R"({"uniqueItems":true})", R"([[{"x":{"a":1,"b":[2]}}],[{"x":{"b":[2],"a":1}}]])", "array items 0 and 1 are equal"},
      {R"({"minItems":1})", "{}", ""},
  });
}

// The objects share one set of names and one set of values and differ only in which name holds
// which value. A comparison that treated names and values as separate sets would call items 0 and
// 1 equal.
TEST(ValidateTest, UniqueItemsOverPermutedObjects) {
  // Every order of the values 0..4 under the names k0..k4: all distinct.
  Resolved r = MustResolve(R"({"uniqueItems":true})");
  ASSERT_TRUE(r);
  // next_permutation visits all orders only when it starts from the sorted one, so these values
  // must stay ascending.
  std::vector<int> values = {0, 1, 2, 3, 4};
  Value::Array objects;
  // The body runs before the first step so that the sorted order is included. next_permutation
  // returns false when it wraps around to that order, which ends the loop after 5! = 120 objects.
  do {
    Value::Object o;
    for (size_t i = 0; i < values.size(); ++i) o.emplace_back("k" + std::to_string(i), Value(values[i]));
    objects.emplace_back(std::move(o));
  } while (std::next_permutation(values.begin(), values.end()));
  ASSERT_EQ(objects.size(), 120u);
  // Passes a copy, because the list is extended and validated again below.
  EXPECT_FALSE(r.Validate(Value(objects)));

  // One of them again, its members in reverse order.
  Value::Object again = objects[37].as_object();
  // Reversing the members changes their order but not the object as a JSON value, so it must be
  // found equal to the item it was copied from.
  std::reverse(again.begin(), again.end());
  objects.emplace_back(std::move(again));
  // The first 120 objects hold indices 0 to 119, so the appended copy is item 120.
  EXPECT_EQ(r.Validate(Value(objects)).message(), "array items 37 and 120 are equal");
}

// The "$schema" member selects the dialect, with or without the trailing "#". Under draft-07 an
// array in "items" is a tuple by position and "additionalItems" governs the rest; a single schema
// in "items" still applies to each item.
TEST(ValidateTest, Draft07Tuples) {
  RunCases({
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"string"},{"type":"integer"}]})",
       R"(["a",1,{}])", ""},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"string"},{"type":"integer"}]})",
       R"(["a","b"])", R"(at "/1": expected integer, got string)"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema","items":[{"type":"string"}],"additionalItems":false})",
       R"(["a","b"])", "array has 2 items, at most 1 allowed"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","items":{"type":"string"}})", R"(["a",2])",
       R"(at "/1": expected string, got number 2)"},
      // draft-07 has no "prefixItems" and 2020-12 no "additionalItems": neither is asserted there.
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","prefixItems":[{"type":"string"}]})", "[1]", ""},
      {R"({"items":{"type":"string"},"additionalItems":false})", R"(["a","b"])", ""},
  });
}

// Object keywords ignore other kinds of values, so [] passes a bare "required". The message for
// missing members names only the first one in the order of "required": {} lacks both members of
// rec but reports just "split_id".
TEST(ValidateTest, Objects) {
  const char* rec = R"({"type":"object","properties":{"split_id":{"type":"string"},"ratio":{"type":"number"}},
                        "required":["split_id","ratio"],"additionalProperties":false})";
  // A name matched by patternProperties does not count as additional, so "x-a" passes even with
  // additionalProperties set to false. A failure of propertyNames is reported with the prefix
  // 'property name "A":' and not as a location, since a pointer leads to a value and not to a
  // name. Shortened names keep their closing quote, with the dots after it.
  RunCases({
      {rec, R"({"split_id":"s","ratio":0.5})", ""},
      {rec, R"({"ratio":0.5})", R"(missing property "split_id")"},
      {rec, R"({})", R"(missing property "split_id")"},
      {rec, R"({"split_id":"s","ratio":0.5,"x":1})", R"(additional property "x" not allowed)"},
      {rec, R"({"split_id":1,"ratio":0.5})", R"(at "/split_id": expected string, got number 1)"},
      {rec, "[]", "expected object, got array"},
      // Missing members are reported before wrong ones.
      {rec, R"({"split_id":1})", R"(missing property "ratio")"},
      {R"({"required":["a"]})", "{\"a\":null}", ""},
      {R"({"required":["a"]})", "[]", ""},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":{"type":"integer"}})", R"({"a":"x","b":1})", ""},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":{"type":"integer"}})", R"({"a":"x","b":"y"})",
       R"(at "/b": expected integer, got string)"},
      {R"({"additionalProperties":true})", R"({"a":1})", ""},
      {R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})", R"({"x-a":"1"})", ""},
      {R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})", R"({"x-a":1})",
       R"(at "/x-a": expected string, got number 1)"},
      {R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})", R"({"y":1})",
       R"(additional property "y" not allowed)"},
      {R"({"propertyNames":{"pattern":"^[a-z]+$"}})", R"({"abc":1})", ""},
      {R"({"propertyNames":{"pattern":"^[a-z]+$"}})", R"({"abc":1,"A":2})",
       R"(property name "A": string "A" does not match pattern "^[a-z]+$")"},
      {R"({"minProperties":2})", R"({"a":1})", "object has 1 property, fewer than minProperties 2"},
      {R"({"maxProperties":1})", R"({"a":1,"b":2})", "object has 2 properties, more than maxProperties 1"},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1,"b":2})", ""},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"c":1})", ""},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", R"(property "a" requires property "b")"},
      // Names from the value are cut short in messages.
      {R"({"additionalProperties":false})", R"({"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx":1})",
       R"(additional property "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"... not allowed)"},
      {R"({"propertyNames":{"maxLength":3}})", R"({"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx":1})",
       R"(property name "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"...: string length 70 is greater than maxLength 3)"},
      // Pointer tokens are escaped in locations.
      {R"({"properties":{"a/b":{"properties":{"c~d":{"type":"string"}}}}})", R"({"a/b":{"c~d":1}})",
       R"(at "/a~1b/c~0d": expected string, got number 1)"},
  });
}

// Builds the schema through the code interface and puts the same four checks to both sizes: a
// complete object, one without its last member, one wrong type and one unknown name.
TEST(ValidateTest, ManyPropertiesUseTheSortedTable) {
  // More than 8 properties switch the lookup to binary search; more than 64
  // switch the presence bits to the heap.
  for (int count : {12, 80}) {
    SCOPED_TRACE(count);
    // The names are added in numeric order, but sorted as text p10 comes before p2. A lookup table
    // that mixed up its sorted positions with the order of insertion would attach the wrong schema
    // or presence bit to a name.
    auto s = NewSchema();
    s->types = {"object"};
    for (int i = 0; i < count; ++i) {
      std::string name = "p" + std::to_string(i);
      s->AddProperty(name, TypeSchema("integer"));
      s->required.push_back(name);
    }
    // Acts as "additionalProperties": false does in schema text, so a name that the lookup fails
    // to find is refused instead of ignored.
    s->additional_properties = FalseSchema();
    auto r = Resolve(*s);
    ASSERT_TRUE(r) << r.error().message();
    Value::Object o;
    for (int i = 0; i < count; ++i) o.emplace_back("p" + std::to_string(i), Value(i));
    // Validates a copy, since the same object is altered step by step for the checks that follow.
    EXPECT_FALSE(r->Validate(Value(o)));
    // Drops the last member, p11 or p79. With 80 properties that one was added after the first 64,
    // so its absence must also be noticed in the larger presence storage.
    Value::Object missing(o.begin(), o.end() - 1);
    EXPECT_EQ(r->Validate(Value(missing)).message(), "missing property \"p" + std::to_string(count - 1) + "\"");
    o[3].second = Value("x");
    EXPECT_EQ(r->Validate(Value(o)).message(), "at \"/p3\": expected integer, got string");
    // Restores the right type, so that the unknown name added next is the only thing wrong with
    // the object.
    o[3].second = Value(3);
    o.emplace_back("zz", Value(1));
    EXPECT_EQ(r->Validate(Value(o)).message(), "additional property \"zz\" not allowed");
  }
}

// allOf and if/then/else pass on the message of the failing subschema as it is, while anyOf and
// oneOf wrap the failures of their branches, each with its index and a location relative to the
// value. An absent "else" accepts: 1.5 is not a string, so without "else" nothing is asserted
// about it.
TEST(ValidateTest, Combinations) {
  const char* rect = R"({"anyOf":[
      {"type":"array","items":{"type":"number"},"minItems":4,"maxItems":4},
      {"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},"w":{"type":"number"},"h":{"type":"number"}},
       "required":["x","y","w","h"]}]})";
  // The oneOf rows cover each outcome for "integer" and "at least 3": 1 matches only the first,
  // 3.5 only the second, 4 matches both and 1.5 neither. A match of both is an error that names
  // the two indices.
  RunCases({
      {rect, "[0,0,1,1]", ""},
      {rect, R"({"x":0,"y":0,"w":1,"h":1,"extra":true})", ""},
      {rect, R"({"x":0.5})",
       R"(value matches no schema of "anyOf" (0: expected array, got object; 1: missing property "y"))"},
      {rect, R"([1,2,"3",4])",
       R"(value matches no schema of "anyOf" (0: at "/2": expected number, got string; 1: expected object, got array))"},
      {R"({"anyOf":[{"type":["string","number","null"]},{"const":false}]})", "false", ""},
      {R"({"anyOf":[{"type":["string","number","null"]},{"const":false}]})", "true",
       R"(value matches no schema of "anyOf" (0: expected string, number or null, got boolean; 1: value true is not the constant false))"},
      {R"({"allOf":[{"type":"integer"},{"minimum":3}]})", "4", ""},
      {R"({"allOf":[{"type":"integer"},{"minimum":3}]})", "2", "value 2 is less than minimum 3"},
      {R"({"oneOf":[{"type":"integer"},{"minimum":3}]})", "1", ""},
      {R"({"oneOf":[{"type":"integer"},{"minimum":3}]})", "3.5", ""},
      {R"({"oneOf":[{"type":"integer"},{"minimum":3}]})", "4",
       R"(value matches schemas 0 and 1 of "oneOf"; exactly one must match)"},
      {R"({"oneOf":[{"type":"integer"},{"minimum":3}]})", "1.5",
       R"(value matches no schema of "oneOf" (0: expected integer, got number 1.5; 1: value 1.5 is less than minimum 3))"},
      {R"({"not":{"type":"string"}})", "1", ""},
      {R"({"not":{"type":"string"}})", "\"a\"", R"(value must not match the "not" schema)"},
      {R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"type":"integer"}})", "\"ab\"", ""},
      {R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"type":"integer"}})", "\"a\"",
       "string length 1 is less than minLength 2"},
      {R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"type":"integer"}})", "1.5",
       "expected integer, got number 1.5"},
      {R"({"if":{"type":"string"},"then":{"minLength":2}})", "1.5", ""},
      // Branch failures are listed at their own depth only at the outer level.
      {R"({"properties":{"a":{"anyOf":[{"type":"string"},{"anyOf":[{"type":"null"},{"type":"boolean"}]}]}}})",
       R"({"a":1})",
       R"(at "/a": value matches no schema of "anyOf" (0: expected string, got number 1; 1: value matches no schema of "anyOf"))"},
  });
}

// The anchor sits on the "layout" property and not on the root, and "before" and "after" refer
// back to it, which makes the schema recursive. Recursion in a value ends with a null node or with
// one that has no "split", since only "rect" is required. A split must name both children, though
// either may be null.
const char* kLayoutNode = R"({
  "type":"object",
  "properties":{"layout":{
    "$anchor":"view-layout-node","type":["object","null"],"required":["rect"],
    "properties":{
      "rect":{"type":"array","items":{"type":"number"},"minItems":4,"maxItems":4},
      "block_id":{"type":["string","null"]},
      "split":{"type":["object","null"],"required":["split_id","direction","ratio","before","after"],
        "properties":{"split_id":{"type":"string"},"direction":{"type":"string","enum":["horizontal","vertical"]},
          "ratio":{"type":"number"},"before":{"$ref":"#view-layout-node"},"after":{"$ref":"#view-layout-node"}}}}}},
  "required":["layout"]})";

// A node without "split", the smallest end point for the recursion that still carries a
// "block_id".
std::string LeafJSON() { return R"({"rect":[0,0,1,1],"block_id":"b"})"; }

// Wraps the text from the inside out. The chain of splits runs through "before", and each "after"
// is a leaf, so the depth grows by one split per level while the text grows only linearly; zero
// levels give a bare leaf. The outermost split comes first in the text and the innermost last,
// which the edits by find and rfind in the tests depend on.
std::string NestedLayout(int levels) {
  std::string node = LeafJSON();
  for (int i = 0; i < levels; ++i) {
    node = R"({"rect":[0,0,1,1],"split":{"split_id":"s","direction":"vertical","ratio":0.5,"before":)" + node +
           R"(,"after":)" + LeafJSON() + "}}";
  }
  return node;
}

// Follows the reference through several levels and checks that locations are pointers into the
// value, built from each member passed on the way, with no trace of the "$ref" itself.
TEST(ValidateTest, RecursionThroughAnchor) {
  Resolved r = MustResolve(kLayoutNode);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r.Validate(MustParse(R"({"layout":null})")));
  EXPECT_FALSE(r.Validate(MustParse(R"({"layout":)" + NestedLayout(5) + "}")));
  std::string bad = NestedLayout(3);
  // rfind hits the innermost split, the third of three, so the expected location passes through
  // "before" twice. The count 10 is the length of "vertical" with its quotes.
  bad.replace(bad.rfind("\"vertical\""), 10, "\"sideways\"");
  EXPECT_EQ(r.Validate(MustParse(R"({"layout":)" + bad + "}")).message(),
            R"(at "/layout/split/before/split/before/split/direction": value "sideways" is not one of ["horizontal","vertical"])");
  std::string missing = NestedLayout(2);
  // find hits the outermost split, hence the location "/layout/split". The 15 characters cover the
  // member together with its comma, so that the text stays valid JSON.
  missing.replace(missing.find(R"("split_id":"s",)"), 15, "");
  EXPECT_EQ(r.Validate(MustParse(R"({"layout":)" + missing + "}")).message(),
            R"(at "/layout/split": missing property "split_id")");
}

// Real nesting up to the reader's bound must pass, and deeper values must yield an error instead
// of using up the stack.
TEST(ValidateTest, DeepRecursionStaysBounded) {
  Resolved r = MustResolve(kLayoutNode);
  ASSERT_TRUE(r);
  // 45 levels of splits are 90 levels of objects below "layout": within the reader's bound.
  EXPECT_FALSE(r.Validate(MustParse(R"({"layout":)" + NestedLayout(45) + "}")));

  // A value built in code can be deeper than any parsed one.
  Value deep = Value(Value::Array{});
  // Adds 300 arrays around the first one, 301 in all, well over the 100 levels named in the
  // expected message.
  for (int i = 0; i < 300; ++i) deep = Value(Value::Array{deep});
  // The schema refers to itself for the items, so validation goes one level deeper with each
  // nested array and does not stop early.
  Resolved items = MustResolve(R"({"$anchor":"a","type":"array","items":{"$ref":"#a"}})");
  base::Error err = items.Validate(deep);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), testing::HasSubstr("value nested more than 100 levels deep"));
}

// None of these schemas moves to a smaller part of the value before it meets itself again, so the
// depth of the value cannot end the recursion.
TEST(ValidateTest, ReferenceLoopsFailInsteadOfRecursing) {
  // The enclosing keyword must not swallow the loop failure. Under "not" a failure would otherwise
  // count as a pass, and in the oneOf row the value 1 already matches "integer", so taking the
  // loop for an ordinary mismatch would accept the value.
  for (const char* schema : {R"({"$ref":"#"})", R"({"anyOf":[{"$ref":"#"}]})", R"({"not":{"$ref":"#"}})",
                             R"({"oneOf":[{"type":"integer"},{"$ref":"#"}]})",
                             R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"allOf":[{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})"}) {
    SCOPED_TRACE(schema);
    Resolved r = MustResolve(schema);
    ASSERT_TRUE(r);
    base::Error err = r.Validate(Value(1));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), testing::HasSubstr("a \"$ref\" loop?"));
  }
}

// A frame's size depends on the build, so a loop is stopped by the stack it
// has used too, on a thread with a small stack as on the main one.
TEST(ValidateTest, ReferenceLoopsStopOnASmallStack) {
  // "if" is true, so "then" is always taken, and it refers back to the root with the same value.
  Resolved r = MustResolve(R"({"then":{"$ref":"#"},"if":true})");
  ASSERT_TRUE(r);
  // Written by the thread and read here only after the join, which is what orders the two accesses
  // without a lock.
  std::string message;
  auto run = [&] {
    base::Error err = r.Validate(Value(1));
    message = err ? err.message() : "no error";
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Asks for 512 KiB. std::thread offers no way to choose a stack size, which is why this test
  // goes through pthread directly.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t(512) << 10), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, which a lambda without captures converts to.
  // The capturing closure is handed over by address and called inside, so run must stay alive
  // until the thread has ended.
  ASSERT_EQ(pthread_create(
                &thread, &attr, [](void* f) -> void* { (*static_cast<decltype(run)*>(f))(); return nullptr; }, &run),
            0);
  // The join has to come before message is read and before run, r and message go out of scope,
  // since the thread uses all three by reference.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_THAT(message, testing::HasSubstr("a \"$ref\" loop?"));
}

// Two sides of one limit: a small value that causes enormous work is refused, and a large value
// that needs only a little work per item is accepted.
TEST(ValidateTest, WorkIsBounded) {
  // Both branches look into the same member at every level: the work doubles
  // with each level of the value.
  Resolved r = MustResolve(R"({"$anchor":"n","oneOf":[
      {"type":"object","properties":{"a":{"$ref":"#n"}}},
      {"type":"object","properties":{"a":{"$ref":"#n"}},"required":["b"]}]})");
  ASSERT_TRUE(r);
  std::string text = "{}";
  // Forty wrappings make a text of only 242 characters, yet forty doublings come to about 10^12
  // visits. oneOf cannot stop at the first match, as it has to know whether a second branch
  // matches too.
  for (int i = 0; i < 40; ++i) text = R"({"a":)" + text + "}";
  base::Error err = r.Validate(MustParse(text));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), testing::HasSubstr("takes too many steps"));

  // A large value gets a budget in proportion to its size.
  Resolved numbers = MustResolve(R"({"type":"array","items":{"type":"number"}})");
  // A fixed limit on steps that suits small values could refuse a quarter of a million plain
  // numbers, so this fails if the budget stops growing with the value.
  Value::Array many(250'000, Value(1.5));
  EXPECT_FALSE(numbers.Validate(Value(std::move(many))));
}

// A reference may lead to any subschema, not only to definitions: "#/properties/a" and "#/anyOf/1"
// work as well, and the fragment is percent-decoded, so "a%20b" finds the key "a b". Locations in
// the messages follow the value, not the path of the reference.
TEST(ValidateTest, References) {
  // The same value "ab" with a maxLength of 1 beside "$ref" fails under 2020-12 and passes under
  // draft-07, where the siblings are ignored. In the rows that point into "contains" or
  // "dependentSchemas" the holding keyword does not itself apply, as the value is an object or
  // lacks the member "a"; the failure can therefore come only through the reference.
  RunCases({
      {R"({"$defs":{"pos":{"type":"integer","minimum":0}},"properties":{"n":{"$ref":"#/$defs/pos"}}})", R"({"n":1})", ""},
      {R"({"$defs":{"pos":{"type":"integer","minimum":0}},"properties":{"n":{"$ref":"#/$defs/pos"}}})", R"({"n":-1})",
       R"(at "/n": value -1 is less than minimum 0)"},
      {R"({"definitions":{"s":{"type":"string"}},"items":{"$ref":"#/definitions/s"}})", R"(["a",1])",
       R"(at "/1": expected string, got number 1)"},
      {R"({"properties":{"a":{"type":"string"},"b":{"$ref":"#/properties/a"}}})", R"({"b":1})",
       R"(at "/b": expected string, got number 1)"},
      {R"({"$defs":{"a b":{"type":"string"}},"$ref":"#/$defs/a%20b"})", "1", "expected string, got number 1"},
      {R"({"anyOf":[{"type":"object"},{"type":"string"}],"properties":{"x":{"$ref":"#/anyOf/1"}}})", R"({"x":"1"})", ""},
      {R"({"anyOf":[{"type":"object"},{"type":"string"}],"properties":{"x":{"$ref":"#/anyOf/1"}}})", R"({"x":1})",
       R"(at "/x": expected string, got number 1)"},
      // 2020-12: "$ref" applies beside its siblings.
      {R"({"$defs":{"s":{"type":"string"}},"properties":{"a":{"$ref":"#/$defs/s","maxLength":1}}})", R"({"a":"ab"})",
       R"(at "/a": string length 2 is greater than maxLength 1)"},
      // draft-07: a schema with "$ref" is the reference alone.
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"s":{"type":"string"}},
          "properties":{"a":{"$ref":"#/definitions/s","maxLength":1}}})", R"({"a":"ab"})", ""},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","$ref":"#/definitions/s","definitions":{"s":{"type":"string"}}})",
       "1", "expected string, got number 1"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"s":{"$id":"#str","type":"string"}},
          "items":{"$ref":"#str"}})", "[1]", R"(at "/0": expected string, got number 1)"},
      // Pointers and anchors reach into the newer keywords' subschemas.
      {R"({"dependentSchemas":{"a":{"type":"object","maxProperties":1}},"properties":{"x":{"$ref":"#/dependentSchemas/a"}}})",
       R"({"x":{"p":1,"q":2}})", R"(at "/x": object has 2 properties, more than maxProperties 1)"},
      {R"({"contains":{"type":"string"},"properties":{"x":{"$ref":"#/contains"}}})", R"({"x":1})",
       R"(at "/x": expected string, got number 1)"},
      {R"({"contentSchema":{"type":"string"},"properties":{"x":{"$ref":"#/contentSchema"}}})", R"({"x":1})",
       R"(at "/x": expected string, got number 1)"},
      {R"({"$defs":{"s":{"$dynamicAnchor":"str","type":"string"}},"items":{"$ref":"#str"}})", "[1]",
       R"(at "/0": expected string, got number 1)"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","dependencies":{"a":{"type":"object","minProperties":3}},
          "properties":{"x":{"$ref":"#/dependencies/a"}}})", R"({"x":{}})",
       R"(at "/x": object has 0 properties, fewer than minProperties 3)"},
  });
}

// The keywords of dependencies and "contains", each under the dialect that
// has it; the other dialect's spelling is walked but not asserted.
TEST(ValidateTest, DependenciesAndContains) {
  // A fragment that ends in a comma, made to be spliced in right after an opening brace. Without
  // it the same keywords are read under the 2020-12 rules.
  const std::string d07 = R"("$schema":"http://json-schema.org/draft-07/schema#",)";
  // Kept in a named string, like those below, because the rows store only a pointer and several of
  // them share it.
  const std::string deps = "{" + d07 + R"("dependencies":{"card":["billing"],"gift":{"required":["note"]}}})";
  const std::string dep_schemas = R"({"dependentSchemas":{"gift":{"required":["note"],"properties":{"note":{"type":"string"}}}}})";
  const std::string contains = R"({"contains":{"type":"integer"}})";
  const std::string bounded = R"({"contains":{"type":"integer"},"minContains":2,"maxContains":3})";
  // When the item count is too low the message gives the exact number of matches, but above
  // maxContains it says only "more than". A minContains of 0 lets an array without a match pass,
  // while maxContains is still enforced. A dependent schema applies to the whole object, so a
  // missing "note" is reported at the object and a wrong one at "/note".
  RunCases({
      // draft-07 "dependencies": the list form requires, the schema form applies to the whole object.
      {deps.c_str(), R"({"card":1,"billing":2})", ""},
      {deps.c_str(), R"({"card":1})", R"(property "card" requires property "billing")"},
      {deps.c_str(), R"({"billing":1})", ""},
      {deps.c_str(), R"({"gift":1,"note":"x"})", ""},
      {deps.c_str(), R"({"gift":1})", R"(missing property "note")"},
      {deps.c_str(), "[1]", ""},
      // 2020-12 has no "dependencies", draft-07 no "dependentSchemas".
      {R"({"dependencies":{"a":["b"],"c":false}})", R"({"a":1,"c":2})", ""},
      {("{" + d07 + R"("dependentSchemas":{"a":false}})").c_str(), R"({"a":1})", ""},
      {dep_schemas.c_str(), R"({"gift":1,"note":"x"})", ""},
      {dep_schemas.c_str(), R"({"other":1})", ""},
      {dep_schemas.c_str(), R"({"gift":1})", R"(missing property "note")"},
      {dep_schemas.c_str(), R"({"gift":1,"note":2})", R"(at "/note": expected string, got number 2)"},
      {R"({"dependentSchemas":{"a":false}})", R"({"a":1})", "value not allowed"},
      // "contains": at least one match, then the 2020-12 bounds.
      {contains.c_str(), R"(["a",1])", ""},
      {contains.c_str(), R"(["a","b"])", R"(array has no item that matches "contains")"},
      {contains.c_str(), "[]", R"(array has no item that matches "contains")"},
      {contains.c_str(), R"({"a":1})", ""},
      {bounded.c_str(), R"([1,"a",2])", ""},
      {bounded.c_str(), R"([1,2,3])", ""},
      {bounded.c_str(), R"([1,"a"])", R"(array has 1 item that matches "contains", fewer than minContains 2)"},
      {bounded.c_str(), R"([1,2,3,4])", R"(array has more than maxContains 3 items that match "contains")"},
      {R"({"contains":{"type":"integer"},"minContains":0})", R"(["a"])", ""},
      {R"({"contains":{"type":"integer"},"minContains":0,"maxContains":0})", R"(["a",1])",
       R"(array has more than maxContains 0 items that match "contains")"},
      {R"({"items":{"type":"number"},"contains":{"minimum":5}})", "[1,7]", ""},
      {R"({"items":{"type":"number"},"contains":{"minimum":5}})", "[1,2]", R"(array has no item that matches "contains")"},
      // draft-07 has "contains" but not its bounds.
      {("{" + d07 + R"("contains":{"type":"integer"},"minContains":3})").c_str(), R"(["a",1])", ""},
      {("{" + d07 + R"("contains":{"type":"integer"},"maxContains":0})").c_str(), R"([1,2])", ""},
      {("{" + d07 + R"("contains":{"type":"integer"}})").c_str(), R"(["a"])", R"(array has no item that matches "contains")"},
      // Nested: the failure is placed at the array.
      {R"({"properties":{"ids":{"contains":{"const":7}}}})", R"({"ids":[1]})",
       R"(at "/ids": array has no item that matches "contains")"},
      // "contentSchema" is an annotation only.
      {R"({"type":"string","contentMediaType":"application/json","contentSchema":{"type":"object"}})", R"("[1]")", ""},
  });
}

// A failure names the subschema that refused the value, as a pointer into
// the schema; kind and names say what refused it.
TEST(ValidateTest, FailuresNameTheirSubschema) {
  // Holds the structured part of a failure, which the message tables do not look at.
  struct Row {
    const char* schema;
    const char* value;
    // A JSON pointer into the schema, with the word "root" standing for the top schema in place of
    // an empty pointer.
    const char* schema_location;
    ValidationError::Kind kind;
    // The names come as a complete list, in contrast to the message: an object that lacks both a
    // and b yields {"a","b"} here, while the message mentions only the first. Left empty for
    // failures that are not about names.
    std::vector<std::string> names;
  };
  // Through a "$ref" the location is that of the target, "/$defs/n", and not that of the "items"
  // that refers to it. A failed "contains" is placed at the schema that holds the keyword, not at
  // the subschema no item matched. Names are escaped as in value pointers, so "a/b" becomes
  // "a~1b".
  const Row rows[] = {
      {R"({"type":"object"})", "1", "root", ValidationError::Kind::wrongType, {}},
      {R"({"properties":{"style":{"required":["a","b"],"properties":{"a":{}}}}})", R"({"style":{}})",
       "/properties/style", ValidationError::Kind::missingRequired, {"a", "b"}},
      {R"({"properties":{"a":{"additionalProperties":false}}})", R"({"a":{"x":1,"y":2}})", "/properties/a",
       ValidationError::Kind::notAllowed, {"x", "y"}},
      {R"({"$defs":{"n":{"minimum":1}},"items":{"$ref":"#/$defs/n"}})", "[0]", "/$defs/n", ValidationError::Kind::other, {}},
      {R"({"allOf":[true,{"maxLength":1}]})", R"("ab")", "/allOf/1", ValidationError::Kind::other, {}},
      {R"({"dependentSchemas":{"a":{"properties":{"b":{"type":"string"}}}}})", R"({"a":1,"b":2})",
       "/dependentSchemas/a/properties/b", ValidationError::Kind::wrongType, {}},
      {R"({"properties":{"a/b":{"contains":false}}})", R"({"a/b":[1]})", "/properties/a~1b", ValidationError::Kind::other, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.schema) + " " + row.value);
    Resolved r = MustResolve(row.schema);
    base::Error err = r.Validate(MustParse(row.value));
    const auto* v = base::As<ValidationError>(err);
    // Stops before the fields are read through the pointer, as the lookup gives null when the
    // value was accepted or the error has another type.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->schema_location, row.schema_location);
    EXPECT_EQ(v->kind, row.kind);
    EXPECT_EQ(v->names, row.names);
  }
}

// A default-constructed handle tests false and accepts the value. This is why the other tests
// assert the result of MustResolve before they trust a pass.
TEST(ValidateTest, NullHandleAcceptsEverything) {
  Resolved none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.Validate(Value(1)));
}

// A Value put together in code must behave like a parsed one. The accessors give the two halves of
// the message separately: location() the pointer to the value and reason() the text without the
// 'at "/n":' prefix.
TEST(ValidateTest, ValueBuiltInCode) {
  Resolved r = MustResolve(R"({"type":"object","properties":{"n":{"type":"integer","maximum":255}}})");
  Value v = Value(Value::Object{});
  v.set("n", Value(300));
  base::Error err = r.Validate(v);
  ASSERT_TRUE(err);
  const auto* ve = base::As<ValidationError>(err);
  ASSERT_NE(ve, nullptr);
  EXPECT_EQ(ve->location(), "/n");
  EXPECT_EQ(ve->reason(), "value 300 is greater than maximum 255");
}

// One handle and two constant values are shared by all the threads without a lock, so Validate
// must not keep per-call state in the handle. The mix of good and bad values exercises the passing
// path and the building of error messages at the same time.
TEST(ValidateTest, ConcurrentValidation) {
  Resolved r = MustResolve(kLayoutNode);
  ASSERT_TRUE(r);
  const Value good = MustParse(R"({"layout":)" + NestedLayout(4) + "}");
  const Value bad = MustParse(R"({"layout":{"rect":[0,0,1]}})");
  // Threads count mismatches here and the main thread checks the sum once, which keeps a repeated
  // failure from flooding the log. It is atomic because several threads may add to it at once.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each round can add at most two failures, one for the good value being refused and one for
      // the bad value passing or giving a different message.
      for (int i = 0; i < 200; ++i) {
        if (r.Validate(good)) ++failures;
        base::Error err = r.Validate(bad);
        if (!err || err.message() != R"(at "/layout/rect": array length 3 is less than minItems 4)") ++failures;
      }
    });
  }
  // Joining first makes the count final and keeps the values captured by reference alive while the
  // threads use them; destroying a std::thread that is still joinable would also end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace internal::jsonschema
