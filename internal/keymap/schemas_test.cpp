/*
 * Takes argument schemas from JSON text or built nodes through resolving, then checks argument
 * texts against the result. Reference cases compare the exact error of a refused schema; argument
 * cases resolve a schema once and run several argument texts over it. In the tables an empty
 * expected string means no complaint. Sentences are mostly compared whole, so a change of wording
 * has to be made here too.
 */
#include "internal/keymap/schemas.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

namespace internal::keymap {
namespace {

namespace apitypes = ::sdk::apitypes;
namespace js = ::internal::jsonschema;

// Folds success into an empty string, so one want field can hold either outcome.
std::string resolveError(const std::string& text) {
  auto got = ResolveSchemaJSON(text);
  return got ? std::string() : got.error().message();
}

TEST(KeymapSchemas, References) {
  // Common tail of the loop rows; each row puts the path of the reported schema in front. Where a
  // and b refer to each other, the one expected is /$defs/a.
  const std::string loop = "refers back to itself before checking anything inside the value, so validation would never end";
  struct Row {
    std::string schema, want;
  };
  // A loop is refused only when each step applies to the same value, as through allOf, not,
  // dependentSchemas or a bare $ref. Steps through properties, items or contains move to a smaller
  // value, so that recursion ends when the value does. In the escape rows ~1 stands for a slash
  // and ~0 for a tilde: "#/properties/a~1b" must find the member "a/b".
  const std::vector<Row> rows = {
      {R"({"$ref":"#/properties/missing"})",
       R"(the reference "#/properties/missing" at root names a keyword that has no schema)"},
      {R"({"$defs":{"a":{"properties":{"x":{"$ref":"#/$defs/nope"}}}}})",
       R"(the reference "#/$defs/nope" at /$defs/a/properties/x names a keyword that has no schema)"},
      {R"({"$defs":{"a":{"type":"string"}},"$ref":"#/$defs/a"})", ""},
      {R"({"$defs":{"a":{"$anchor":"here"}},"$ref":"#here"})", ""},
      {R"({"$defs":{"a":{"$ref":"#/$defs/a"}}})", "the schema at /$defs/a " + loop},
      {R"({"$defs":{"a":{"allOf":[{"$ref":"#/$defs/b"}]},"b":{"allOf":[{"$ref":"#/$defs/a"}]}}})",
       "the schema at /$defs/a " + loop},
      {R"({"$defs":{"a":{"not":{"$ref":"#/$defs/a"}}}})", "the schema at /$defs/a " + loop},
      {R"({"$defs":{"a":{"dependentSchemas":{"k":{"$ref":"#/$defs/a"}}}}})", "the schema at /$defs/a " + loop},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"a":{"dependencies":{"k":{"$ref":"#/definitions/a"},"j":["k"]}}}})",
       "the schema at /definitions/a " + loop},
      // Inside a member or element is not in place.
      {R"({"$defs":{"a":{"contains":{"$ref":"#/$defs/a"}}}})", ""},
      {R"({"dependentSchemas":{"k":{"properties":{"x":{"$ref":"#/dependentSchemas/k"}}}}})", ""},
      {R"({"contentSchema":{"$ref":"#/contentSchema/properties/none"}})",
       R"(the reference "#/contentSchema/properties/none" at /contentSchema names a keyword that has no schema)"},
      {R"({"$defs":{"a":{"properties":{"x":{"$ref":"#/$defs/a"}}}},"$ref":"#/$defs/a"})", ""},
      {R"({"$defs":{"a":{"items":{"$ref":"#/$defs/a"}}}})", ""},
      {R"({"properties":{"a/b":{"type":"string"},"c":{"$ref":"#/properties/a~1b"}}})", ""},
      {R"({"properties":{"a~b":{"type":"string"},"c":{"$ref":"#/properties/a~0b"}}})", ""},
      {R"({"properties":{"a":{"unevaluatedProperties":false}}})",
       R"(schema at "/properties/a": keyword "unevaluatedProperties" is not supported)"},
      // Not a URI reference, so not ours to report: the validator refuses it.
      {R"({"properties":{"c":{"$ref":"#/properties/%zz"}}})",
       R"(schema at "/properties/c": "$ref" "#/properties/%zz" is not a valid URI fragment)"},
  };
  for (const auto& row : rows) EXPECT_EQ(resolveError(row.schema), row.want) << row.schema;
}

// Generated schemas hold the shared false schema at many places; a pointer
// to any of them, or into it, names a schema, and the whole resolves.
TEST(KeymapSchemas, ReferencesToTheSharedFalseSchemaAtEachPlace) {
  // Puts the shared schema at two depths of one tree and aims the reference of property "r" at the
  // given pointer. A lookup that kept a single path per node could miss one of the two places.
  auto withRef = [](const char* to) {
    auto root = js::TypeSchema("object");
    root->additional_properties = js::SharedFalseSchema();
    auto inner = js::TypeSchema("object");
    inner->additional_properties = js::SharedFalseSchema();
    root->AddProperty("a", inner);
    auto r = js::NewSchema();
    r->ref = to;
    root->AddProperty("r", r);
    return root;
  };
  for (const char* to : {"#/additionalProperties", "#/additionalProperties/not", "#/properties/a/additionalProperties",
                         "#/properties/a/additionalProperties/not"}) {
    SCOPED_TRACE(to);
    auto root = withRef(to);
    // An Error converts to true when it holds a failure, so false is the good outcome here, while
    // the Result below is true on success.
    EXPECT_FALSE(checkSchemaRefs(*root));
    auto resolved = ResolveSchema(*root);
    EXPECT_TRUE(resolved) << resolved.error().message();
  }
  // The false schema is one "not" around a schema without a "not" of its own, so the pointer one
  // level deeper names nothing.
  EXPECT_EQ(checkSchemaRefs(*withRef("#/additionalProperties/not/not")).message(),
            R"(the reference "#/additionalProperties/not/not" at /properties/r names a keyword that has no schema)");
}

// Runs fn on a thread with a stack of 256 KiB, as small as a task's.
void onSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper only. The caller goes on with fn not run, so it must
  // check something that fn would have set.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 << 10), 0);
  pthread_t t;
  // A lambda without captures converts to the plain function pointer pthread_create takes; the
  // callable itself travels through the void pointer.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &fn), 0);
  // The thread uses fn by address and fn writes to the caller's locals, so the join must come
  // before returning. After it the caller can read the results without a lock.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(KeymapSchemas, LongChainOnATaskStack) {
  std::string s = R"({"$defs":{)";
  // Deep enough that a recursive walk overflows the 256 KiB stack whatever its
  // frame size (under 9 bytes a level), small enough for a sanitized build on
  // a busy machine.
  constexpr int n = 30000;
  // Entry i refers to entry i + 1, from d0 up to d30000, which is still undefined here. Doubled
  // braces are how fmt writes a single one.
  for (int i = 0; i < n; ++i) s += fmt::format(R"("d{}":{{"allOf":[{{"$ref":"#/$defs/d{}"}}]}},)", i, i + 1);
  // Copies the unfinished text, so this must stay ahead of the append below. Here the last entry
  // points back to d0; in the other text it ends the chain.
  std::string looped = s + fmt::format(R"("d{}":{{"$ref":"#/$defs/d0"}}}}}})", n);
  s += fmt::format(R"("d{}":{{"type":"object"}}}}}})", n);
  // Parsing stays on the test's own stack, so the small one limits nothing but the reference
  // check.
  auto chain = js::Read(s);
  auto loop = js::Read(looped);
  ASSERT_TRUE(chain && loop);
  base::Error chainErr, loopErr;
  onSmallStack([&] {
    chainErr = checkSchemaRefs(**chain);
    loopErr = checkSchemaRefs(**loop);
  });
  EXPECT_FALSE(chainErr) << chainErr.message();
  ASSERT_TRUE(loopErr);
  EXPECT_NE(loopErr.message().find("refers back to itself"), std::string::npos);
}

TEST(KeymapSchemas, Rewrites) {
  // The nested object reuses the names "direction" and "speed", so a message has to give the path,
  // such as "style.direction", to be unambiguous.
  auto schema = ResolveSchemaJSON(R"({
    "type":"object",
    "required":["direction","speed"],
    "additionalProperties":false,
    "properties":{
      "direction":{"type":"string"},
      "speed":{"type":"number","minimum":1},
      "style":{"type":"object","additionalProperties":false,"required":["direction"],
               "properties":{"direction":{},"speed":{},"size":{"type":"object"}}}}})");
  ASSERT_TRUE(schema) << schema.error().message();
  auto one = ResolveSchemaJSON(R"({"required":["direction"]})");
  ASSERT_TRUE(one);
  struct Row {
    // Points into the resolved results above, which must outlive the rows.
    const js::Resolved* schema;
    std::string args, want;
  };
  // Empty text is checked like an object without members, hence the missing property in the first
  // row. Text that is not JSON gives no sentence at all.
  const std::vector<Row> rows = {
      {&*one, "", R"(arguments for "act": missing required property "direction")"},
      {&*schema, "{}", R"(arguments for "act": missing required properties "direction", "speed")"},
      {&*schema, R"({"direction":"x","speed":2,"style":{}})",
       R"(arguments for "act": missing required property "style.direction")"},
      {&*schema, R"({"direction":"x","speed":2,"style":{"colour":1,"direction":1}})",
       R"(arguments for "act": unknown property "style.colour")"},
      {&*schema, R"("text")", R"(arguments for "act": arguments must be object, not string)"},
      {&*schema, R"({"direction":"x","speed":2,"style":{"direction":1,"size":"big"}})",
       R"(arguments for "act": "style.size" must be object, not string)"},
      {&*schema, R"({"direction":"x","speed":0})", R"(arguments for "act": property "speed": value 0 is less than minimum 1)"},
      {&*schema, R"({"direction":"x","speed":2})", ""},
      {&*schema, "not json", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(validateArgs("act", *row.schema, row.args), row.want) << row.args;
  // Passes with a number because this schema asks only that the member be present, not for a type.
  EXPECT_FALSE(ValidateArgs("act", *one, R"({"direction":1})"));
  EXPECT_EQ(ValidateArgs("act", *one, "{}").message(), R"(arguments for "act": missing required property "direction")");
}

TEST(KeymapSchemas, CheckArgs) {
  auto schemas = std::make_shared<Schemas>();
  auto req = ResolveSchemaJSON(R"({"required":["n"]})");
  ASSERT_TRUE(req);
  (*schemas)["lua.a"] = *req;
  (*schemas)["block.none"] = js::Resolved{};
  // The leading null map must be skipped for the lookup to reach the second. Actions stays empty,
  // since checkArgs is handed the action directly.
  Vocabulary v{.Schemas = {nullptr, schemas}};
  const apitypes::Action luaA{.Name = "lua.a", .Kind = apitypes::ActionKindLua};
  const apitypes::Action blockNone{.Name = "block.none", .Kind = apitypes::ActionKindBlock};
  const apitypes::Action blockBare{.Name = "block.bare", .Kind = apitypes::ActionKindBlock};
  // Shares its name with the Lua action that has a schema, so only the kind can explain why "{}"
  // draws no complaint.
  const apitypes::Action clientA{.Name = "lua.a", .Kind = apitypes::ActionKindClient};
  EXPECT_EQ(v.checkArgs(luaA, "{}"), R"(arguments for "lua.a": missing required property "n")");
  EXPECT_EQ(v.checkArgs(clientA, "{}"), "");
  // An entry with an empty Resolved turns checking off; having no entry, as with "block.bare",
  // means arguments are refused.
  EXPECT_EQ(v.checkArgs(blockNone, R"({"x":1})"), "");
  for (std::string args : {"", "  ", "null", "{ }"}) EXPECT_EQ(v.checkArgs(blockBare, args), "") << args;
  // An empty array still counts as arguments, unlike an empty object.
  for (std::string args : {R"({"x":1})", "[]", "3"}) {
    EXPECT_EQ(v.checkArgs(blockBare, args), R"("block.bare" takes no arguments)") << args;
  }
}

}  // namespace
}  // namespace internal::keymap
