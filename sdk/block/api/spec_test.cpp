/*
 * Pins down how a Spec is checked, compiled, bound and called, using one small Target whose
 * counter shows whether a handler ran. The helpers build method, action and schema values, some of
 * them faulty on purpose, and the tests feed these to Compile or MustCompile and compare the
 * resulting error text. Compile resolves schemas at once, while MustCompile leaves them to the
 * first call, so the later tests check that both routes give the same message. Wording and order
 * of checks are both part of what is tested: a change to either in declare, ValidateActions or
 * CheckEvents shows up here.
 */
#include "sdk/block/api/spec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/block/api/ahead.h"
#include "sdk/block/api/api.h"
#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"

namespace sdk::block::api {

namespace jsonschema = ::internal::jsonschema;
namespace {

struct Target {
  // Counts handler runs, not attempts: a call refused by validation or by a schema that does not
  // resolve leaves it unchanged.
  int calls = 0;
};

struct StepReq {
  std::string step;
  JOV_JSON_FIELDS(field(&StepReq::step, "step", omitempty))
};
struct StepResp {
  std::string step;
  JOV_JSON_FIELDS(field(&StepResp::step, "step"))
};

// The handler behind the methods in these tests. It adds to the counter and echoes the step, so a
// test can tell a call that reached the target from one stopped earlier.
base::Result<StepResp> RunStep(Target* t, const base::Context&, StepReq req) {
  ++t->calls;
  return StepResp{req.step};
}

// Default arguments are evaluated at each call, so a caller that needs to compare schema pointers
// has to pass its own schema, as LookupsAndDescribe does. Passing nullptr means no schema, which
// differs from leaving the argument out.
MethodSpec<Target*> M(std::string name, jsonschema::ConstSchemaPtr in = SchemaOf<StepReq>(),
                      jsonschema::ConstSchemaPtr out = SchemaOf<StepResp>()) {
  return Method<Target*, StepReq, StepResp>(std::move(name), "Runs a step.", std::move(in), std::move(out), &RunStep);
}

// The title is filled in so that the action gets past ActionSpec::Validate and reaches the later
// rules. Empty args mean that the action passes no arguments, and then the argument checks do not
// apply.
ActionSpec A(std::string name, std::string args = "") {
  return ActionSpec{.Name = std::move(name), .Title = "Do It", .Args = base::json::Raw{std::move(args)}};
}

// The text is well-formed JSON and reads as a schema, but its reference points into another
// document. The failure therefore comes at resolving, not at reading.
jsonschema::ConstSchemaPtr Unresolvable() {
  auto s = jsonschema::Read(R"({"$ref": "elsewhere.json#x"})");
  EXPECT_TRUE(s);
  return *s;
}

jsonschema::ConstSchemaPtr Unwritable() {
  auto s = jsonschema::TypeSchema("number");
  // JSON has no way to write infinity, so this schema fails one step earlier than Unresolvable
  // does: the table below expects an error about opening the input schema, not about resolving it.
  s->maximum = std::numeric_limits<double>::infinity();
  return s;
}

// Returns an empty string on success, so a case whose want is "" asserts that the declaration
// compiles.
std::string CompileError(const Spec<Target*>& spec) {
  auto c = Compile(spec);
  if (c) return "";
  return c.error().message();
}

// The cases fix the order of the checks in declare. For each method in turn these are the name,
// the handler, the schemas and then the duplicate scan; actions follow once the methods have
// passed, and events come last. Several cases carry two faults at once to show which one is
// reported.
TEST(Compile, ErrorTable) {
  // A null BindFunc is what Validate reports as a missing handler. The next spec lacks a name as
  // well, which shows that the name is checked first.
  MethodSpec<Target*> no_bind("nobind", "", nullptr, nullptr, nullptr);
  MethodSpec<Target*> nameless_unbound("", "", nullptr, nullptr, nullptr);
  struct Case {
    const char* name;
    Spec<Target*> spec;
    std::string want;  // exact text, or a prefix ending in ": "
  };
  // In the case with a duplicate whose output does not resolve, the second "m" fails on its schema
  // before the scan over earlier entries sees the repeated name. Swapping those two steps in
  // declare would change the message to "duplicate name".
  const Case cases[] = {
      {"empty", {}, ""},
      {"plain", {.Methods = {M("a"), M("b")}, .Events = {NewEvent("a", SchemaOf<StepResp>())}}, ""},
      {"empty name first, though the handler is missing too",
       {.Methods = {nameless_unbound}},
       "defining API method: empty name"},
      {"missing handler", {.Methods = {no_bind}}, R"(defining API method: method "nobind": missing handler)"},
      {"input cannot be opened",
       {.Methods = {M("m", Unwritable())}},
       R"(defining API method: method "m": opening input schema: )"},
      {"input cannot be resolved",
       {.Methods = {M("m", Unresolvable())}},
       R"(defining API method: method "m": resolving input schema: )"},
      {"input cannot be resolved even when strict",
       {.Methods = {M("m", Unresolvable()).WithStrictInput()}},
       R"(defining API method: method "m": resolving input schema: )"},
      {"output cannot be resolved",
       {.Methods = {M("m", nullptr, Unresolvable())}},
       R"(defining API method: method "m": resolving output schema: )"},
      {"duplicate method", {.Methods = {M("m"), M("n"), M("m")}}, R"(defining API method "m": duplicate name)"},
      {"the duplicate's own checks come first",
       {.Methods = {M("m"), M("m", nullptr, Unresolvable())}},
       R"(defining API method: method "m": resolving output schema: )"},
      {"refused action",
       {.Methods = {M("m").WithActions({ActionSpec{.Name = "go"}})}},
       R"(defining API method "m": action "go": empty title)"},
      {"event without name", {.Events = {NewEvent("", nullptr)}}, "defining API event: empty name"},
      {"duplicate event",
       {.Events = {NewEvent("e", nullptr), NewEvent("f", nullptr), NewEvent("e", SchemaOf<StepResp>())}},
       R"(defining API event "e": duplicate name)"},
      {"actions before events",
       {.Methods = {M("m").WithActions({A("x.y")})}, .Events = {NewEvent("", nullptr)}},
       R"(defining API method "m": action "x.y": name contains a dot)"},
      {"a method and an event may share a name, events and actions are never compared",
       {.Methods = {M("m").WithActions({A("bell")})}, .Events = {NewEvent("m", nullptr), NewEvent("bell", nullptr)}},
       ""},
      {"dots in method names", {.Methods = {M("session.view")}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = CompileError(c.spec);
    // A want ending in ": " stops where the schema library's own wording begins, so only the
    // prefix is compared. Full messages made by this package do not end that way and are compared
    // exactly.
    if (c.want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

TEST(Compile, CausesStayReachable) {
  auto c = Compile(Spec<Target*>{.Methods = {M("m", Unresolvable())}});
  ASSERT_FALSE(c);
  // Guards the index below: causes()[0] on an empty list would be undefined behaviour, and the
  // fatal assertion leaves the test before that.
  ASSERT_FALSE(c.error().causes().empty());
  // "defining API method: %w" around "method %q: %w" around the resolver's error.
  base::Error inner = c.error().causes()[0];
  EXPECT_TRUE(inner.message().starts_with(R"(method "m": resolving input schema: )"));
}

TEST(Compile, EmptyTableDescribesAbsentMaps) {
  auto c = Compile(Spec<Target*>{});
  ASSERT_TRUE(c);
  Descriptor d = c->Describe();
  EXPECT_TRUE(d.Events.empty());
  EXPECT_TRUE(d.Methods.empty());
  // A lookup that finds nothing gives nullopt, not an empty descriptor or a null schema.
  EXPECT_FALSE(c->Method("x"));
  EXPECT_FALSE(c->Event("x"));
}

TEST(Compile, MethodsWithoutSchemasOrDescription) {
  auto spec = Method<Target*, StepReq, StepResp>("bare", "", nullptr, nullptr, &RunStep);
  auto c = Compile(Spec<Target*>{.Methods = {spec}});
  ASSERT_TRUE(c) << c.error().message();
  auto d = c->Method("bare");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Input, nullptr);
  EXPECT_EQ(d->Output, nullptr);
  Target t;
  // With no input schema nothing is validated, and decoding into StepReq passes over the member it
  // does not know. The call therefore reaches the handler with an empty step.
  auto out = c->Bind(&t).CallJSON(base::Context(), "bare", R"({"anything": [1]})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(t.calls, 1);
}

TEST(Compile, LookupsAndDescribe) {
  // Kept in variables so that the checks below can compare pointers and prove that the table hands
  // out the declared schema objects, not equal copies.
  auto in = SchemaOf<StepReq>();
  auto payload = SchemaOf<StepResp>();
  auto c = Compile(Spec<Target*>{.Methods = {M("b", in).WithActions({A("go")}), M("a")},
                                 .Events = {NewEvent("changed", payload), NewEvent("bare", nullptr)}});
  ASSERT_TRUE(c) << c.error().message();

  auto b = c->Method("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Description, "Runs a step.");
  EXPECT_EQ(b->Input, in);  // the declared schema itself, not the opened one
  ASSERT_EQ(b->Actions.size(), 1u);
  EXPECT_EQ(b->Actions[0].Name, "go");
  // Names match byte for byte, with no case folding and no trimming.
  EXPECT_FALSE(c->Method("B"));
  EXPECT_FALSE(c->Method("b "));

  auto e = c->Event("changed");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, payload);
  // The result has two layers. The optional says whether the event exists, and the pointer inside
  // may be null for an event without a payload, so a present "bare" differs from the absent "x" of
  // the empty table.
  auto bare = c->Event("bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, nullptr);

  Descriptor d = c->Describe();
  EXPECT_EQ(d.Events.size(), 2u);
  ASSERT_EQ(d.Methods.size(), 2u);
  EXPECT_EQ(d.Methods.at("b").Input, in);
  // The declared schema is still closed after compiling, although calls are validated against an
  // opened form. Opening must therefore work on a copy; changing the shared schema in place would
  // make the descriptor wrong.
  EXPECT_TRUE(d.Methods.at("b").Input->additional_properties->IsFalse());
  // Each Describe is new.
  d.Methods.clear();
  EXPECT_EQ(c->Describe().Methods.size(), 2u);
}

// Each With... call starts from a copy, so the spec it is called on must stay as it was. New
// actions go after the old ones: one holds a1, and two holds a1, a2, a3, which is 1 + 2 = 3
// entries.
TEST(MethodSpec, WithActionsAndStrictInputAreCopies) {
  auto base = M("m");
  auto one = base.WithActions({A("a1")});
  auto two = one.WithActions({A("a2"), A("a3")});
  EXPECT_TRUE(base.actions().empty());
  ASSERT_EQ(one.actions().size(), 1u);
  ASSERT_EQ(two.actions().size(), 3u);
  EXPECT_EQ(two.actions()[0].Name, "a1");
  EXPECT_EQ(two.actions()[2].Name, "a3");
  EXPECT_TRUE(base.WithActions({}).actions().empty());

  auto strict = two.WithStrictInput();
  EXPECT_TRUE(strict.strict_input());
  EXPECT_FALSE(two.strict_input());
  // Turning on strict input must carry the actions along, since it copies the whole spec before
  // setting the flag.
  EXPECT_EQ(strict.actions().size(), 3u);
}

TEST(Validate, SpecsAndActions) {
  EXPECT_EQ(EventSpec("", nullptr).Validate().message(), "empty name");
  EXPECT_FALSE(EventSpec("e", nullptr).Validate());
  EXPECT_FALSE(M("m").Validate());
  struct Case {
    ActionSpec action;
    std::string want;
  };
  // The first three cases also lack a title, yet the empty name and the dot are reported before
  // it. Args that are not JSON pass here because decoding them is left to ValidateActions.
  const Case cases[] = {
      {ActionSpec{}, "empty name"},
      {ActionSpec{.Name = "a.b"}, "name contains a dot"},
      {ActionSpec{.Name = "a"}, "empty title"},
      {ActionSpec{.Name = "a", .Title = "A", .Args = base::json::Raw{"not json"}}, ""},  // not examined here
  };
  // An Error converts to true when it holds a failure, so a valid action is mapped to "" to match
  // the want column.
  for (const Case& c : cases) EXPECT_EQ(c.action.Validate() ? c.action.Validate().message() : "", c.want);
}

// A descriptor of methods and actions, for the rules of actions.
Descriptor Desc(std::vector<std::pair<std::string, MethodDescriptor>> methods) {
  Descriptor d;
  // The map sorts by name, so the order in which a test lists its methods has no effect on the
  // order of the checks. A repeated name would be dropped, because emplace keeps the first.
  for (auto& [name, m] : methods) d.Methods.emplace(name, std::move(m));
  return d;
}

// Passing nullptr for the schema gives a method that takes no declared input, which is the case
// where an action may not have args.
MethodDescriptor WithActs(std::vector<ActionSpec> actions, jsonschema::ConstSchemaPtr in = SchemaOf<StepReq>()) {
  return MethodDescriptor{"", std::move(in), nullptr, std::move(actions)};
}

TEST(ValidateActions, Table) {
  struct Case {
    const char* name;
    Descriptor desc;
    std::string want;
  };
  // Methods are visited in byte order, where "Alpha" comes before "zeta" because upper-case
  // letters sort first; Alpha's action x is accepted and zeta's is the duplicate. The last two
  // cases together show that an input schema is resolved only for an action that has args.
  const Case cases[] = {
      {"own method's name without args", Desc({{"reset", WithActs({A("reset")})}}), ""},
      {"own method's name with args", Desc({{"reset", WithActs({A("reset", R"({"step":"x"})")})}}),
       R"(defining API method "reset": action "reset": an action named after its method cannot have args)"},
      {"another method's name, before the duplicate check",
       Desc({{"a", WithActs({A("b")})}, {"b", WithActs({A("b")})}}),
       R"(defining API method "a": action "b": name is used by method "b")"},
      {"duplicate within one method", Desc({{"m", WithActs({A("x"), A("x")})}}),
       R"(defining API method "m": action "x": duplicate name)"},
      {"duplicate across methods: the later name in byte order is refused",
       Desc({{"zeta", WithActs({A("x")})}, {"Alpha", WithActs({A("x")})}}),
       R"(defining API method "zeta": action "x": duplicate name)"},
      {"args without an input schema", Desc({{"m", WithActs({A("x", "{}")}, nullptr)}}),
       R"(defining API method "m": action "x": method has no input schema, so the action cannot have args)"},
      {"args that fit", Desc({{"m", WithActs({A("x", R"({"step":"two"})")})}}), ""},
      {"args are held to the declared, closed schema", Desc({{"m", WithActs({A("x", R"({"step":"two","y":1})")})}}),
       R"(defining API method "m": action "x": validating args: )"},
      {"args of the wrong kind", Desc({{"m", WithActs({A("x", R"({"step":2})")})}}),
       R"(defining API method "m": action "x": validating args: )"},
      {"args that are not JSON", Desc({{"m", WithActs({A("x", "{")})}}),
       R"(defining API method "m": action "x": decoding args: )"},
      {"input schema that does not resolve", Desc({{"m", WithActs({A("x", "{}")}, Unresolvable())}}),
       R"(defining API method "m": action "x": resolving input schema: )"},
      {"no args, no schema needed", Desc({{"m", WithActs({A("x")}, Unresolvable())}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.desc.ValidateActions();
    std::string got = err ? err.message() : "";
    if (c.want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

// Calls and action args follow different rules on purpose. A call is checked against the opened
// input schema, so the unknown member y passes; the fixed args of an action are checked against
// the schema as declared, which refuses y.
TEST(ValidateActions, OpenCallsButClosedArgs) {
  // The same member that an action may not fix passes in a call.
  auto c = Compile(Spec<Target*>{.Methods = {M("m")}});
  ASSERT_TRUE(c);
  Target t;
  EXPECT_TRUE(c->Bind(&t).CallJSON(base::Context(), "m", R"({"step":"two","y":1})"));
  auto bad = Compile(Spec<Target*>{.Methods = {M("m").WithActions({A("x", R"({"step":"two","y":1})")})}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(R"(defining API method "m": action "x": validating args: )"));
}

using MustCompileDeath = ::testing::Test;

TEST(MustCompileDeath, StopsWithTheError) {
  // The threadsafe style runs the child process from a fresh start of the test binary instead of
  // continuing from a bare fork, which matters in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_DEATH searches the child's standard error for the pattern, so Fatal has to print the
  // message before it ends the process.
  EXPECT_DEATH(MustCompile(Spec<Target*>{.Methods = {M("m"), M("m")}}), R"(defining API method "m": duplicate name)");
  EXPECT_DEATH(MustCompile(Spec<Target*>{.Methods = {M("")}}), "defining API method: empty name");
  auto ok = MustCompile(Spec<Target*>{.Methods = {M("m")}});
  EXPECT_TRUE(ok.Method("m"));
}

// The tables a program declares resolve each method's schemas at its first
// call: a schema at fault fails that method's calls with Compile's error and
// no other, whether the bindings share one table (pointers) or each keep
// their own (values), and Resolve finds it without a call.
TEST(MustCompile, ResolvesEachMethodAtItsFirstCall) {
  // Taken from Compile itself, so the comparisons below show that the late error equals the early
  // one. The assertion after it keeps an empty or unrelated text from passing as the expected
  // value.
  const std::string want = CompileError(Spec<Target*>{.Methods = {M("bad", Unresolvable())}});
  ASSERT_TRUE(want.starts_with(R"(defining API method: method "bad": resolving input schema: )")) << want;
  using Owned = std::shared_ptr<Target>;
  // A shared_ptr target is not a raw pointer type, so declare makes no SharedTables for it and
  // each binding builds its own table.
  auto owned = [](std::string name, jsonschema::ConstSchemaPtr in) {
    return Method<Owned, StepReq, StepResp>(std::move(name), "Runs a step.", std::move(in), SchemaOf<StepResp>(),
                                            [](const Owned& t, const base::Context& ctx, StepReq req) {
                                              return RunStep(t.get(), ctx, std::move(req));
                                            });
  };
  const auto shared = MustCompile(Spec<Target*>{.Methods = {M("ok"), M("bad", Unresolvable())}});
  const auto values =
      MustCompile(Spec<Owned>{.Methods = {owned("ok", SchemaOf<StepReq>()), owned("bad", Unresolvable())}});
  // Resolve walks the methods in declaration order: "ok" resolves, then "bad" gives the error.
  // Nothing is called, so the counter stays at zero.
  EXPECT_EQ(shared.Resolve().message(), want);
  EXPECT_EQ(values.Resolve().message(), want);
  EXPECT_TRUE(shared.Method("bad")) << "described all the same";

  auto target = std::make_shared<Target>();
  // Both bindings act on the same Target, so the counter adds up over the two rounds of the loop.
  for (const API& bound : {shared.Bind(target.get()), values.Bind(target)}) {
    auto bad = bound.CallJSON(base::Context(), "bad", "{}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), want);
    EXPECT_FALSE(base::Is(bad.error(), ErrInvalidInput)) << "the declaration's fault, not the caller's";
    EXPECT_TRUE(bound.CallJSON(base::Context(), "ok", R"({"step":"one"})"));
    // Opened as Compile opens it: unknown members pass, a wrong type does not.
    EXPECT_TRUE(bound.CallJSON(base::Context(), "ok", R"({"step":"one","extra":1})"));
    auto typed = bound.CallJSON(base::Context(), "ok", R"({"step":5})");
    ASSERT_FALSE(typed);
    EXPECT_TRUE(base::Is(typed.error(), ErrInvalidInput)) << typed.error().message();
  }
  // Two bindings times two accepted calls each, the plain one and the one with the extra member.
  // The calls to "bad" and the one with a number for step stop before the handler.
  EXPECT_EQ(target->calls, 4);
}

// Schemas resolved ahead serve every later binding's calls as a first call's
// would have: the method at fault still fails each call with Compile's
// error, the others check their input as opened; names the table lacks, a
// binding of its own and the empty API are passed over.
TEST(MustCompile, SchemasResolvedAheadServeLaterCalls) {
  const std::string want = CompileError(Spec<Target*>{.Methods = {M("bad", Unresolvable())}});
  const auto shared = MustCompile(Spec<Target*>{.Methods = {M("ok"), M("bad", Unresolvable()), M("later")}});
  // Binding to a null target is enough here, since resolving ahead needs the table's schemas and
  // calls no method. The result is visible to the later binding of t because bindings to a pointer
  // share one table.
  ResolveAhead(shared.Bind(nullptr), {"ok", "bad", "missing"});
  ResolveAhead(API(), {"ok"});
  using Owned = std::shared_ptr<Target>;
  const auto values = MustCompile(Spec<Owned>{.Methods = {Method<Owned, StepReq, StepResp>(
                                      "ok", "Runs a step.", SchemaOf<StepReq>(), SchemaOf<StepResp>(),
                                      [](const Owned& t, const base::Context& ctx, StepReq req) {
                                        return RunStep(t.get(), ctx, std::move(req));
                                      })}});
  auto owned = std::make_shared<Target>();
  ResolveAhead(values.Bind(owned), {"ok"});

  Target t;
  API bound = shared.Bind(&t);
  auto bad = bound.CallJSON(base::Context(), "bad", "{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), want);
  EXPECT_TRUE(bound.CallJSON(base::Context(), "ok", R"({"step":"one","extra":1})"));
  auto typed = bound.CallJSON(base::Context(), "ok", R"({"step":5})");
  ASSERT_FALSE(typed);
  EXPECT_TRUE(base::Is(typed.error(), ErrInvalidInput)) << typed.error().message();
  // This method was not in the list given to ResolveAhead, so its schemas are resolved here, at
  // its first call.
  EXPECT_TRUE(bound.CallJSON(base::Context(), "later", R"({"step":"two"})"));
  auto missing = bound.CallJSON(base::Context(), "missing", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(method "missing" not found)");
  // The call with the extra member and the call to "later" count. The failed, mistyped and missing
  // ones never reach RunStep.
  EXPECT_EQ(t.calls, 2);
  EXPECT_TRUE(values.Bind(owned).CallJSON(base::Context(), "ok", R"({"step":"one"})"));
  EXPECT_EQ(owned->calls, 1);
}

// Threads that make a method's first calls at once all see one resolution.
TEST(MustCompile, FirstCallsAtOnce) {
  // Strict input makes the extra member a refusal. With the default opened schema both calls of a
  // thread would be accepted and the test could not tell whether validation was in force.
  const auto table = MustCompile(Spec<Target*>{.Methods = {M("m").WithStrictInput()}});
  // Each thread has its own target and its own slot in got, and neither vector changes size while
  // threads run, so the test needs no lock. What the threads do share is the table and its first
  // resolution.
  std::vector<Target> targets(8);
  std::vector<std::string> got(targets.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < targets.size(); ++i) {
    threads.emplace_back([&, i] {
      API api = table.Bind(&targets[i]);
      auto refused = api.CallJSON(base::Context(), "m", R"({"step":"x","extra":1})");
      auto ok = api.CallJSON(base::Context(), "m", R"({"step":"x"})");
      // A result converts to true on success, so the first call should give "refused" and the
      // second " ok".
      got[i] = (refused ? "accepted" : "refused") + std::string(ok ? " ok" : " failed");
    });
  }
  // Joining comes before the results are read, which makes the threads' writes visible here.
  // Destroying a thread that is still joinable would end the program.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(got[i], "refused ok") << i;
    EXPECT_EQ(targets[i].calls, 1) << i;
  }
}

}  // namespace
}  // namespace sdk::block::api
