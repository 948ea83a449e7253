/*
 * Drives handlers built by JSONMethod through raw text, records and pointers, and uses the wording
 * of the error to tell which step of a call stopped it. Most tests put a Recorder behind the
 * handler: its call count shows whether the function was reached, and its stored request shows
 * what arrived there. Failures are also checked by class, since a refused input must count as
 * ErrInvalidInput while a wrong argument type or a bad result must not. Further tests call
 * ValidateOutput, jsonValue, validate and InputError directly, and the last ones follow the JSON
 * text a result carries as it is copied, changed and taken.
 */
#include "sdk/block/api/handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/text/format.h"
#include "sdk/block/api/schema.h"

namespace sdk::block::api {

namespace jsonschema = ::internal::jsonschema;
namespace {

// Req::Validate wraps this one, so a test can find it by identity under the "input: " and
// "validating: " layers instead of relying on the text alone.
constinit const base::Sentinel ErrRecordRule{"record rule"};

// Has no Validate, which makes it the plain type for the validate test. Its "a" is written even
// when empty and the schema requires it, while an empty "b" is left out: {"x", ""} becomes
// {"a":"x"}.
struct Inner {
  std::string a;
  std::string b;
  JOV_JSON_FIELDS(field(&Inner::a, "a"), field(&Inner::b, "b", omitempty))
};

// Only block_id lacks omitempty, so it is the one member the schema requires. A default record
// still writes it, as "", and so meets the requirement; refusing such a record takes an extra rule
// like the one in NonEmptyBlockID.
struct Req {
  std::string block_id;
  std::optional<int32_t> count;
  std::optional<Inner> inner;
  double ratio = 0;
  JOV_JSON_FIELDS(field(&Req::block_id, "block_id"), field(&Req::count, "count", omitempty),
                  field(&Req::inner, "inner", omitempty), field(&Req::ratio, "ratio", omitempty))

  base::Error Validate() const {
    // The value "bad" is an ordinary string to the schema, so a request carrying it passes
    // decoding and the schema check and is stopped here, by the record's own check.
    if (block_id == "bad") return base::Errorf("block_id is bad: {}", ErrRecordRule);
    return {};
  }
};

// Can fail in two separate ways: "bad" in out breaks its own check, and a NaN in value cannot be
// written as JSON. The second shows only when something writes the record.
struct Resp {
  std::string out;
  double value = 0;
  JOV_JSON_FIELDS(field(&Resp::out, "out"), field(&Resp::value, "value", omitempty))

  base::Error Validate() const {
    if (out == "bad") return base::New("out is bad");
    return {};
  }
};

struct NoMembers {
  JOV_JSON_FIELDS()
};

jsonschema::Resolved Resolve(const jsonschema::ConstSchemaPtr& s, bool strict = false) {
  auto r = resolveInputSchema(s, strict);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns one. After a failure the test goes on with an empty handle,
  // which means no schema check, so later failures in the same test may only follow from this one.
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(jsonschema::Resolved());
}

// Output schemas are resolved as declared, without the strict or open choice that input schemas
// get. The pointer is dereferenced at once and must not be null.
jsonschema::Resolved ResolveOutput(const jsonschema::ConstSchemaPtr& s) {
  auto r = jsonschema::Resolve(*s);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(jsonschema::Resolved());
}

// A handler whose function records what it received and answers with
// whatever the test set up.
struct Recorder {
  int calls = 0;
  Req got;
  // Read at the time of the call, not when the handler is built, so a test may set it before each
  // call or change it between two calls to one handler.
  base::Result<Resp> answer = Resp{"ok"};

  // The lambda keeps a pointer to this Recorder, so the Recorder must outlive the handler and stay
  // where it is. The pointer is also what lets the lambda count and store although the handler
  // calls it as a const object.
  MethodHandler Handler(jsonschema::Resolved in, jsonschema::Resolved out) {
    return JSONMethod<Req, Resp>(std::move(in), std::move(out),
                                 [this](const base::Context&, Req req) -> base::Result<Resp> {
                                   ++calls;
                                   got = std::move(req);
                                   return answer;
                                 });
  }
};

// Looks for the InputError node itself, through any wrapping. Asking for ErrInvalidInput is the
// wider question, as an error that wraps the bare sentinel would answer yes to it too.
bool IsInputError(const base::Error& err) { return base::As<InputError>(err) != nullptr; }

TEST(JSONMethod, RawInputTable) {
  struct Case {
    const char* name;
    std::string_view input;
    bool strict;
    std::string want;  // error prefix; empty: the function runs
  };
  // The prefixes follow the order of the steps: "decoding", "preparing", "validating", then the
  // record's own check. {"BLOCK_ID":"x"} fills the record, since decoding ignores case, but the
  // schema looks at the raw text and misses "block_id". 2147483648 is one more than an int32_t
  // holds, so decoding refuses it. 1e400 sits in a member that decoding skips, and fails only when
  // the whole text is read into a generic value for the schema.
  const Case cases[] = {
      {"empty text is an empty object, which lacks block_id", "", false, "validating input: "},
      {"whitespace is not empty", "  ", false, "decoding input: "},
      {"null decodes but the schema wants an object", "null", false, "validating input: "},
      {"two values", R"({"block_id":"x"} {})", false, "decoding input: "},
      {"not JSON", "{", false, "decoding input: "},
      {"wrong kind", R"({"block_id":5})", false, "decoding input: "},
      {"plain", R"({"block_id":"x"})", false, ""},
      {"undeclared member, open", R"({"block_id":"x","other":1})", false, ""},
      {"undeclared member, strict", R"({"block_id":"x","other":1})", true, "validating input: "},
      {"nested undeclared member, open", R"({"block_id":"x","inner":{"a":"1","zz":2}})", false, ""},
      {"nested undeclared member, strict", R"({"block_id":"x","inner":{"a":"1","zz":2}})", true, "validating input: "},
      {"required member in another case", R"({"BLOCK_ID":"x"})", false, "validating input: "},
      {"optional member in another case, open", R"({"block_id":"x","COUNT":3})", false, ""},
      {"optional member in another case, strict", R"({"block_id":"x","COUNT":3})", true, "validating input: "},
      {"out of the member's bounds", R"({"block_id":"x","count":2147483648})", false, "decoding input: "},
      {"huge number in an ignored member", R"({"block_id":"x","huge":1e400})", false,
       "preparing input for validation: "},
      {"own check", R"({"block_id":"bad"})", false, "input: validating: block_id is bad: record rule"},
  };
  auto schema = SchemaOf<Req>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Recorder for each row, so that the count is exactly 1 after a success and 0 after a
    // refusal.
    Recorder rec;
    auto h = rec.Handler(Resolve(schema, c.strict), ResolveOutput(SchemaOf<Resp>()));
    auto out = h(base::Context(), Input::RawJSON(c.input));
    if (c.want.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(rec.calls, 1);
      ASSERT_NE(out->get<Resp>(), nullptr);
      EXPECT_EQ(out->get<Resp>()->out, "ok");
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_TRUE(out.error().message().starts_with(c.want)) << out.error().message();
    // Every failure before the call is the caller's fault.
    EXPECT_TRUE(IsInputError(out.error()));
    EXPECT_TRUE(base::Is(out.error(), ErrInvalidInput));
  }
}

TEST(JSONMethod, DecodedValues) {
  Recorder rec;
  auto h = rec.Handler(Resolve(SchemaOf<Req>()), {});
  // The schema is open, so it lets "COUNT" pass as an undeclared member and never checks the 3
  // against the declaration of "count".
  ASSERT_TRUE(h(base::Context(), Input::RawJSON(R"({"block_id":"x","COUNT":3})")));
  EXPECT_EQ(rec.got.count, 3);  // filled through the case-insensitive match

  // A repeated member: the record merges the objects, the schema sees the
  // last one alone.
  ASSERT_TRUE(h(base::Context(), Input::RawJSON(R"({"block_id":"x","inner":{"a":"1"},"inner":{"a":"2","b":"3"}})")));
  EXPECT_EQ(rec.got.inner->a, "2");
  EXPECT_EQ(rec.got.inner->b, "3");
  // Merged, the record would hold a = "1" and b = "3" and look complete. The schema is given
  // {"b":"3"} for "inner", so the call fails although decoding succeeded.
  auto merged = h(base::Context(), Input::RawJSON(R"({"block_id":"x","inner":{"a":"1"},"inner":{"b":"3"}})"));
  ASSERT_FALSE(merged);  // "a" is required, and the last "inner" lacks it
  EXPECT_TRUE(merged.error().message().starts_with("validating input: ")) << merged.error().message();
}

TEST(JSONMethod, WithoutInputSchemaNullRunsOnDefaults) {
  Recorder rec;
  // A marker: finding "" afterwards proves that the call delivered a fresh default record, which
  // an untouched got could not show.
  rec.got.block_id = "left over";
  auto h = rec.Handler({}, {});
  auto out = h(base::Context(), Input::RawJSON("null"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.got.block_id, "");
  // The record's own check runs without a schema too.
  auto bad = h(base::Context(), Input::RawJSON(R"({"block_id":"bad"})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrRecordRule));
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidInput));
}

TEST(JSONMethod, NoMembersAcceptsNothingAndExtras) {
  int calls = 0;
  auto h = JSONMethod<NoMembers, NoMembers>(Resolve(SchemaOf<NoMembers>()), ResolveOutput(SchemaOf<NoMembers>()),
                                            [&](const base::Context&, NoMembers) -> base::Result<NoMembers> {
                                              ++calls;
                                              return NoMembers{};
                                            });
  // The resolved schema is open, so the "x" in the last text passes it, and decoding drops it: the
  // function receives the same empty record all three times.
  for (std::string_view in : {"", "{}", R"({"x":1})"}) {
    auto out = h(base::Context(), Input::RawJSON(in));
    ASSERT_TRUE(out) << in << ": " << out.error().message();
    EXPECT_EQ(*out->MarshalJSON(), "{}");
  }
  EXPECT_EQ(calls, 3);
}

// A schema that holds records to more than their declaration: block_id must
// not be empty.
jsonschema::Resolved NonEmptyBlockID() {
  // The rule goes into the declaration before Resolve reads it. A default record writes block_id
  // as "", whose length 0 is below 1, so it is refused although the member is present.
  auto s = SchemaOf<Req>();
  s->FindProperty("block_id")->min_length = 1;
  return Resolve(s);
}

TEST(JSONMethod, RecordForms) {
  Recorder rec;
  auto h = rec.Handler(NonEmptyBlockID(), {});
  Req good{.block_id = "b1", .count = 2};
  Req empty;

  // This call and the next two take the three accepted forms in turn: the record, a pointer to it
  // and a pointer to const. Each ends in a copy into the handler's own argument, which is what the
  // function then receives by move.
  ASSERT_TRUE(h(base::Context(), good));
  EXPECT_EQ(rec.got.block_id, "b1");
  ASSERT_TRUE(h(base::Context(), &good));
  const Req* cp = &good;
  ASSERT_TRUE(h(base::Context(), cp));
  EXPECT_EQ(rec.calls, 3);
  EXPECT_EQ(good.count, 2);  // the caller's record is not touched

  // Records go through the schema check like decoded input, written as JSON.
  auto refused = h(base::Context(), empty);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("validating input: ")) << refused.error().message();
  EXPECT_TRUE(IsInputError(refused.error()));
  // A null pointer means a default record, which is refused here too...
  Req* null = nullptr;
  auto from_null = h(base::Context(), null);
  ASSERT_FALSE(from_null);
  EXPECT_TRUE(from_null.error().message().starts_with("validating input: "));
  // ...and runs where nothing refuses it.
  Recorder plain;
  auto h2 = plain.Handler({}, {});
  ASSERT_TRUE(h2(base::Context(), null));
  EXPECT_EQ(plain.calls, 1);

  // A record that cannot be written as JSON.
  Req nan{.block_id = "x", .ratio = std::nan("")};
  auto unwritable = h(base::Context(), nan);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().message().starts_with("preparing input for validation: "))
      << unwritable.error().message();
  EXPECT_TRUE(IsInputError(unwritable.error()));

  Req bad{.block_id = "bad"};
  auto own = h(base::Context(), &bad);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "input: validating: block_id is bad: record rule");
  // Still the 3 calls from the start: none of the four refusals since then reached the function.
  EXPECT_EQ(rec.calls, 3);
}

TEST(JSONMethod, InvalidInputType) {
  Recorder rec;
  auto h = rec.Handler({}, {});
  Resp wrong;
  std::string text = "{}";
  int number = 42;
  struct Case {
    Input input;
    std::string given;
  };
  // A std::string is refused even though it holds valid JSON, because only raw JSON is decoded and
  // any other value is matched by its type. An empty Input and one made from an empty Any have no
  // type at all and are named "<nil>".
  const Case cases[] = {
      {Input(number), "int"},
      {Input(wrong), std::string(base::TypeName<Resp>())},
      {Input(text), std::string(base::TypeName<std::string>())},
      {Input(), "<nil>"},
      {Input(Any()), "<nil>"},
  };
  for (const Case& c : cases) {
    auto out = h(base::Context(), c.input);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "invalid input type " + c.given + ", expected " + std::string(base::TypeName<Req>()));
    // A fault of the calling code, not of the caller's input.
    EXPECT_FALSE(base::Is(out.error(), ErrInvalidInput));
  }
  EXPECT_EQ(rec.calls, 0);
}

TEST(JSONMethod, FunctionErrorsUnchanged) {
  Recorder rec;
  // The output schema is there to show that it plays no part: a call whose function fails returns
  // before any output check.
  auto h = rec.Handler({}, ResolveOutput(SchemaOf<Resp>()));
  base::Error plain = base::Errorf("disk full: {}", ErrConflict);
  rec.answer = base::Unexpected(plain);
  auto out = h(base::Context(), Input::RawJSON("{}"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), plain);  // the very same error

  // A function can report a bad request of its own this way. The handler adds no prefix, and the
  // class it gave the error is kept.
  base::Error bad_request = inputErrorf("name {} is taken", base::Quote("x"));
  rec.answer = base::Unexpected(bad_request);
  out = h(base::Context(), Input::RawJSON("{}"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "name \"x\" is taken");
  EXPECT_TRUE(base::Is(out.error(), ErrInvalidInput));
}

TEST(JSONMethod, OutputChecks) {
  struct Case {
    Resp answer;
    bool with_schema;
    std::string want;
  };
  // A result must pass the schema first and its own check second. "bad" is a fine string to the
  // schema, so both of its rows fail in the own check with the same words. NaN fails only where a
  // schema forces the record to be written.
  const Case cases[] = {
      {Resp{"fine"}, true, ""},
      {Resp{"bad"}, true, "output: validating: out is bad"},
      {Resp{"bad"}, false, "output: validating: out is bad"},
      {Resp{"x", std::nan("")}, true, "preparing output for validation: "},
      {Resp{"x", std::nan("")}, false, ""},  // nothing writes it without a schema
  };
  for (const Case& c : cases) {
    Recorder rec;
    rec.answer = c.answer;
    auto h = rec.Handler({}, c.with_schema ? ResolveOutput(SchemaOf<Resp>()) : jsonschema::Resolved());
    auto out = h(base::Context(), Input::RawJSON("{}"));
    EXPECT_EQ(rec.calls, 1);  // the function has acted either way
    if (c.want.empty()) {
      EXPECT_TRUE(out);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with(c.want)) << out.error().message();
    EXPECT_FALSE(base::Is(out.error(), ErrInvalidInput));
  }

  // An output schema stricter than the record: "out" must be "yes".
  auto strict = SchemaOf<Resp>();
  // The Recorder answers "ok" by default, which its own check accepts, so this constant is the
  // only thing that can refuse the result.
  strict->FindProperty("out")->const_ = base::json::Value("yes");
  Recorder rec;
  auto h = rec.Handler({}, ResolveOutput(strict));
  auto out = h(base::Context(), Input::RawJSON("{}"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("validating output: ")) << out.error().message();
  EXPECT_FALSE(IsInputError(out.error()));
}

TEST(JSONMethod, ContextReachesTheFunction) {
  static constexpr base::ContextKey<std::string> kCaller{"caller"};
  std::string seen;
  auto h =
      JSONMethod<NoMembers, NoMembers>({}, {}, [&](const base::Context& ctx, NoMembers) -> base::Result<NoMembers> {
        if (const std::string* c = ctx.Value(kCaller)) seen = *c;
        return NoMembers{};
      });
  ASSERT_TRUE(h(base::WithValue(base::Context(), kCaller, std::string("client-1")), Input::RawJSON("")));
  EXPECT_EQ(seen, "client-1");
}

TEST(InputError, TextAndClass) {
  // Without a cause the text falls back to "invalid input", and the class holds all the same,
  // since InputError decides it itself and not through its cause.
  base::Error none = base::MakeError<InputError>();
  EXPECT_EQ(none.message(), "invalid input");
  EXPECT_TRUE(base::Is(none, ErrInvalidInput));

  base::Error cause = base::Errorf("size: {}", ErrTooLarge);
  // Three layers, of which two add text: "writing: " from the outer error, nothing from the
  // InputError, and "size: too large" from the cause.
  base::Error wrapped = base::Errorf("writing: {}", NewInputError(cause));
  EXPECT_EQ(wrapped.message(), "writing: size: too large");
  EXPECT_TRUE(base::Is(wrapped, ErrInvalidInput));
  EXPECT_TRUE(base::Is(wrapped, ErrTooLarge));  // the test goes on past the input error
  ASSERT_NE(base::As<InputError>(wrapped), nullptr);
  EXPECT_EQ(base::As<InputError>(wrapped)->Unwrap(), cause);

  EXPECT_FALSE(base::Is(ErrNotFound, ErrInvalidInput));
  EXPECT_EQ(ErrInvalidInput.message(), "invalid input");
  EXPECT_EQ(ErrNotFound.message(), "not found");
  EXPECT_EQ(ErrTooLarge.message(), "too large");
  EXPECT_EQ(ErrConflict.message(), "conflict");
}

TEST(JSONValue, Forms) {
  struct Case {
    Input input;
    std::string want;  // written back; empty: an error
  };
  base::json::Raw raw{R"({"b":1,"a":[true,null]})"};
  base::json::Bytes bytes{{'h', 'i'}};
  Inner inner{"x", ""};
  double nan = std::nan("");
  // Member order survives the round trip, with "b" still before "a", while the spaces around 1.5
  // do not, as the text is parsed and written again. The bytes 'h' and 'i' come out in base64 as
  // "aGk=".
  const Case cases[] = {
      {Input(raw), R"({"b":1,"a":[true,null]})"},
      {Input::RawJSON(" 1.5 "), "1.5"},
      {Input::RawJSON("{"), ""},
      {Input(bytes), R"("aGk=")"},  // a byte string is encoded, not taken as JSON
      {Input(inner), R"({"a":"x"})"},
      {Input(nan), ""},
  };
  for (const Case& c : cases) {
    auto v = jsonValue(c.input);
    if (c.want.empty()) {
      EXPECT_FALSE(v);
      continue;
    }
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*base::json::Write(*v), c.want);
  }
}

TEST(Validate, OnlyValidatableTypesAreAsked) {
  // A false result means no error. Inner passes because it has no check to run, Req because its
  // check found nothing.
  EXPECT_FALSE(validate(Inner{}));
  EXPECT_FALSE(validate(Req{.block_id = "ok"}));
  base::Error err = validate(Req{.block_id = "bad"});
  EXPECT_EQ(err.message(), "validating: block_id is bad: record rule");
  EXPECT_TRUE(base::Is(err, ErrRecordRule));
}

// The output check as it was: the result read into a generic value, which
// the schema then checks. The check over the text must answer alike, in the
// same words.
std::string ReadAndValidate(const jsonschema::Resolved& schema, std::string_view text) {
  // The two prefixes must stay the same as those in ValidateOutput, because the table test
  // compares whole messages. An accepted text gives "".
  auto value = base::json::Parse(text);
  if (!value) return base::Errorf("preparing output for validation: {}", value.error()).message();
  if (base::Error err = schema.Validate(*value)) return base::Errorf("validating output: {}", err).message();
  return "";
}

TEST(ValidateOutput, AnswersAsReadingTheValueDoes) {
  struct Table {
    const char* schema;
    std::vector<std::string> docs;
  };
  // 101 arrays, one inside the other. Under the schema it is tried with, the outer array's only
  // item is itself an array, so it is neither a string nor an integer.
  const std::string deep = std::string(101, '[') + std::string(101, ']');
  // Documents are chosen on both sides of each rule. Repeated members matter most: the generic
  // value keeps the last one, so "n":1 followed by "n":"x" is refused and the reverse accepted,
  // and the check over the text must agree. For the oneOf schema, -1 matches only the integer
  // branch and 0.5 only the minimum, so both pass; 3 matches both branches and -0.5 neither, so
  // both fail.
  const Table tables[] = {
      {R"({"type":"object","required":["id","n"],"additionalProperties":false,"properties":{
          "id":{"type":["string","null"]},"n":{"type":"integer","minimum":0,"maximum":9},
          "r":{"type":"array","items":{"type":"number"},"minItems":2,"maxItems":2},
          "d":{"type":"string","enum":["horizontal","vertical"]},"c":{"const":1},
          "s":{"type":"string","minLength":1,"maxLength":2,"pattern":"^[a-z]+$"}}})",
       {R"({"id":"a","n":1,"r":[0,1],"d":"vertical","c":1,"s":"ab"})", R"({"id":null,"n":9})",
        R"({"n":1})", R"({"id":"a","n":1,"x":0})", R"({"id":1,"n":1})", R"({"id":"a","n":1.5})",
        R"({"id":"a","n":-1})", R"({"id":"a","n":10})", R"({"id":"a","n":1,"r":[0]})",
        R"({"id":"a","n":1,"r":[0,1,2]})", R"({"id":"a","n":1,"r":[0,"1"]})", R"({"id":"a","n":1,"d":"up"})",
        R"({"id":"a","n":1,"c":2})", R"({"id":"a","n":1,"s":""})", R"({"id":"a","n":1,"s":"abc"})",
        R"({"id":"a","n":1,"s":"A"})", R"({"id":"a","n":1,"n":"x"})", R"({"id":"a","n":"x","n":1})",
        R"({"id":"a","n":1} 1)", R"({"id":"a","n":1)", R"({"id":"a","n":01})", "", "nul", R"({"id":"a\x"})"}},
      {R"({"propertyNames":{"maxLength":2},"minProperties":1,"maxProperties":2,"dependentRequired":{"a":["b"]},
          "patternProperties":{"^x":{"type":"integer"}}})",
       {R"({"b":1})", R"({})", R"({"a":1,"b":1,"c":1})", R"({"abc":1})", R"({"a":1})", R"({"x":"1"})",
        R"({"b":1,"b":2})"}},
      {R"({"items":{"anyOf":[{"type":"string"},{"type":"integer"}]},"uniqueItems":true})",
       {R"(["a",1])", R"(["a","a"])", R"([1.5])", deep}},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0}],"not":{"const":7}})", {"-1", "0.5", "3", "-0.5", "7"}},
      {R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"type":"null"}})", {R"("ab")", R"("a")", "null", "1"}},
  };
  for (const auto& t : tables) {
    auto parsed = jsonschema::Read(t.schema);
    ASSERT_TRUE(parsed) << parsed.error().message();
    jsonschema::Resolved schema = ResolveOutput(*parsed);
    for (const auto& doc : t.docs) {
      SCOPED_TRACE(doc);
      // Passed as raw JSON, the document is checked exactly as it stands, with its repeated
      // members and syntax errors, and nothing is written first.
      base::Error err = detail::ValidateOutput(schema, Input::RawJSON(doc));
      EXPECT_EQ(err ? err.message() : "", ReadAndValidate(schema, doc));
    }
  }
}

TEST(ValidateOutput, ARecordIsWrittenOnce) {
  jsonschema::Resolved schema = ResolveOutput(SchemaOf<Resp>());
  std::string written;
  ASSERT_FALSE(detail::ValidateOutput(schema, Input(Resp{"x", 2.5}), &written));
  // Equal to a plain Marshal of the record, which is what allows the handler to hand this text on
  // as the result's JSON.
  EXPECT_EQ(written, *base::json::Marshal(Resp{"x", 2.5}));

  auto strict = SchemaOf<Resp>();
  // Changes only the second declaration; the schema resolved above still serves the NaN case
  // below. With a maximum of 1 the text check rejects 2.5, and the generic value is then read to
  // word the error.
  strict->FindProperty("value")->maximum = 1;
  base::Error err = detail::ValidateOutput(ResolveOutput(strict), Input(Resp{"x", 2.5}));
  EXPECT_EQ(err.message(), R"(validating output: at "/value": value 2.5 is greater than maximum 1)");
  err = detail::ValidateOutput(schema, Input(Resp{"x", std::nan("")}));
  EXPECT_TRUE(err.message().starts_with("preparing output for validation: ")) << err.message();
}

// The text an Any came with is what is checked, where it lies, and nothing
// is written for it.
TEST(ValidateOutput, AnAnysTextIsCheckedAsItIs) {
  auto strict = SchemaOf<Resp>();
  strict->FindProperty("value")->maximum = 1;
  const jsonschema::Resolved schema = ResolveOutput(strict);
  // Record and text disagree on purpose. The record's 2.5 would break the maximum of 1 and the
  // text's 0.5 does not, so success proves that the text was checked; the second Any swaps the
  // numbers and must fail.
  const Any fits = Any::WithJSON(Resp{"x", 2.5}, *base::json::Marshal(Resp{"x", 0.5}));
  std::string written = "untouched";
  EXPECT_FALSE(detail::ValidateOutput(schema, Input(fits), &written));
  // A successful check does overwrite the string, with an empty one. RunSteps relies on this:
  // empty means there is no newly written text to attach to the result.
  EXPECT_EQ(written, "");
  const Any over = Any::WithJSON(Resp{"x", 0.5}, *base::json::Marshal(Resp{"x", 2.5}));
  base::Error err = detail::ValidateOutput(schema, Input(over));
  EXPECT_EQ(err.message(), R"(validating output: at "/value": value 2.5 is greater than maximum 1)");
}

// The text the output check wrote is the result's JSON form, until the
// record is reached for change.
TEST(JSONMethod, TheResultKeepsTheTextItWasCheckedAs) {
  Recorder rec;
  rec.answer = Resp{"checked", 0.5};
  auto out = rec.Handler({}, ResolveOutput(SchemaOf<Resp>()))(base::Context(), Input::RawJSON("{}"));
  ASSERT_TRUE(out) << out.error().message();
  const std::string want = *base::json::Marshal(Resp{"checked", 0.5});
  ASSERT_NE(out->json(), nullptr);
  EXPECT_EQ(*out->json(), want);
  EXPECT_EQ(*out->MarshalJSON(), want);
  EXPECT_EQ(*Input(*out).MarshalJSON(), want);
  Any copy = *out;
  EXPECT_EQ(copy.json(), out->json());  // copies share the text

  // Asking a non-const Any for its record makes it drop its text, as the record may now be changed
  // through the pointer. Only this copy lets go; the other still holds the text that was checked.
  copy.get<Resp>()->out = "changed";
  EXPECT_EQ(copy.json(), nullptr);
  EXPECT_EQ(*copy.MarshalJSON(), *base::json::Marshal(Resp{"changed", 0.5}));
  EXPECT_EQ(*out->MarshalJSON(), want);

  // Without an output schema nothing is written before the caller writes.
  auto unchecked = rec.Handler({}, {})(base::Context(), Input::RawJSON("{}"));
  ASSERT_TRUE(unchecked);
  // With no schema the check writes nothing, so the result carries its record alone and
  // MarshalJSON writes it on demand, to the same text.
  EXPECT_EQ(unchecked->json(), nullptr);
  EXPECT_EQ(*unchecked->MarshalJSON(), want);
}

// Taking the text moves it out only from its last holder: a copy that
// shares it keeps it, and raw text or a value without text is as written.
TEST(JSONMethod, TakingTheTextLeavesCopiesTheirs) {
  Recorder rec;
  rec.answer = Resp{"taken", 1.5};
  auto out = rec.Handler({}, ResolveOutput(SchemaOf<Resp>()))(base::Context(), Input::RawJSON("{}"));
  ASSERT_TRUE(out) << out.error().message();
  const std::string want = *base::json::Marshal(Resp{"taken", 1.5});
  // Must be made before the first TakeJSON: it brings the holders of the text to two, so that call
  // copies the text and gives up its share, leaving this Any as the last holder.
  Any copy = *out;
  EXPECT_EQ(*std::move(*out).TakeJSON(), want);
  ASSERT_NE(copy.json(), nullptr);
  EXPECT_EQ(*copy.json(), want);
  EXPECT_EQ(*std::move(copy).TakeJSON(), want);
  // Reading copy after std::move is intended here: TakeJSON gives up only the text and leaves the
  // record in place, so MarshalJSON can write it afresh.
  EXPECT_EQ(copy.json(), nullptr) << "the last holder gave its text up";
  EXPECT_EQ(*copy.MarshalJSON(), want) << "and writes its value again";
  // Raw JSON comes back byte for byte, with its inner spaces, since it is returned as text and
  // never parsed.
  EXPECT_EQ(*Any(base::json::Raw{R"({ "raw" : 1 })"}).TakeJSON(), R"({ "raw" : 1 })");
  EXPECT_EQ(*Any(Resp{"plain", 0}).TakeJSON(), *base::json::Marshal(Resp{"plain", 0}));
}

}  // namespace
}  // namespace sdk::block::api
