#include "sdk/block/api/api.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"

namespace sdk::block::api {

namespace jsonschema = ::internal::jsonschema;
namespace {

// A record without members: empty input decodes to it, and as an output schema it accepts the
// empty object.
struct InfoReq {
  JOV_JSON_FIELDS()
};
struct Info {
  std::string kind;
  int64_t calls = 0;
  JOV_JSON_FIELDS(field(&Info::kind, "kind", "Which block answered."), field(&Info::calls, "calls"))
};
// Its text member is required, so an empty object fails the schema; the proxy tests rely on that.
struct EchoReq {
  std::string text;
  JOV_JSON_FIELDS(field(&EchoReq::text, "text"))
};

// An interface target: one table serves every block that implements it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual base::Result<Info> infoAPI(const base::Context& ctx, InfoReq req) = 0;
};

// Dialer and Listener differ in the kind they answer, and each counts its own calls, so a call
// that reaches the wrong target shows in the result.
class Dialer : public Tunnel {
 public:
  int64_t calls = 0;
  base::Result<Info> infoAPI(const base::Context&, InfoReq) override { return Info{"dial", ++calls}; }
};
class Listener : public Tunnel {
 public:
  int64_t calls = 0;
  base::Result<Info> infoAPI(const base::Context&, InfoReq) override { return Info{"listen", ++calls}; }
};

// Reset and Clear have the same signature and differ only in the kind they return, so a mix-up of
// the two functions is visible.
base::Result<Info> Reset(Tunnel*, const base::Context&, InfoReq) { return Info{"reset", 0}; }
base::Result<Info> Clear(Tunnel*, const base::Context&, InfoReq) { return Info{"clear", 0}; }
base::Result<Info> Fail(Tunnel*, const base::Context&, InfoReq) { return base::Unexpected(base::New("it broke")); }

// Compiled on first use and then shared by the tests that call it, so the table may already have
// been bound when a test starts. The entries cover a member function, free functions, a missing
// output schema and no schemas at all.
const Compiled<Tunnel*>& Table() {
  static const Compiled<Tunnel*> table = MustCompile(Spec<Tunnel*>{
      .Methods =
          {
              Method<Tunnel*, InfoReq, Info>("info", "Describes the block.", SchemaOf<InfoReq>(), SchemaOf<Info>(),
                                             &Tunnel::infoAPI),
              Method<Tunnel*, InfoReq, Info>("reset", "Resets.", SchemaOf<InfoReq>(), SchemaOf<Info>(), &Reset)
                  .WithActions({ActionSpec{.Name = "reset", .Title = "Reset"}}),
              Method<Tunnel*, InfoReq, Info>("clear", "Clears.", SchemaOf<InfoReq>(), SchemaOf<Info>(), &Clear)
                  .WithActions({ActionSpec{.Name = "clear", .Title = "Clear"}}),
              Method<Tunnel*, InfoReq, Info>("fail", "Fails.", SchemaOf<InfoReq>(), nullptr, &Fail),
              Method<Tunnel*, InfoReq, Info>("Upper", "Sorted first.", nullptr, nullptr, &Reset),
          },
      .Events = {NewEvent("connection_requested", SchemaOf<Info>())},
  });
  return table;
}

// Returns a reference into r, so with a temporary result it may be read only within the same full
// expression. On failure it reports through EXPECT, because ASSERT cannot be used in a function
// that returns a value, and falls back to a static empty record that outlives the call.
const Info& InfoOf(const base::Result<Any>& r) {
  static const Info none;
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return none;
  const Info* info = r->get<Info>();
  EXPECT_NE(info, nullptr) << r->type_name();
  return info ? *info : none;
}

TEST(Bind, EachTargetItsOwnHandlers) {
  Dialer d;
  Listener l;
  API dial = Table().Bind(&d);
  API listen = Table().Bind(&l);
  EXPECT_EQ(InfoOf(dial.CallJSON(base::Context(), "info", "")).kind, "dial");
  EXPECT_EQ(InfoOf(dial.CallJSON(base::Context(), "info", "{}")).calls, 2);
  EXPECT_EQ(InfoOf(listen.CallJSON(base::Context(), "info", "")).kind, "listen");
  EXPECT_EQ(l.calls, 1);
  EXPECT_EQ(d.calls, 2);
  // Binding twice gives an independent value that behaves alike.
  API again = Table().Bind(&d);
  // The third call on d: the new binding has the same target, so it continues the count from 2.
  EXPECT_EQ(InfoOf(again.Call(base::Context(), "info", InfoReq{})).calls, 3);
}

// Bindings to pointers share one table, made by whichever binds first;
// bindings made at once from many threads each reach their own target.
TEST(Bind, ConcurrentFirstBindingsEachReachTheirTarget) {
  // A table of its own, because Table() may have been bound by an earlier test, and then the
  // one-time set-up would no longer be raced for here.
  static const Compiled<Tunnel*> fresh = MustCompile(Spec<Tunnel*>{
      .Methods = {Method<Tunnel*, InfoReq, Info>("info", "Describes.", SchemaOf<InfoReq>(), SchemaOf<Info>(),
                                                 &Tunnel::infoAPI)}});
  // Both vectors get their full size before a thread starts and are not resized afterwards, so the
  // element addresses stay valid. Each thread writes only its own element of seen, which needs no
  // lock.
  std::vector<Dialer> targets(8);
  std::vector<int64_t> seen(targets.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < targets.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run; what is
    // captured by reference outlives the joins below.
    threads.emplace_back([&, i] {
      API api = fresh.Bind(&targets[i]);
      for (int k = 0; k < 3; ++k) seen[i] = InfoOf(api.CallJSON(base::Context(), "info", "")).calls;
    });
  }
  for (auto& t : threads) t.join();
  // Three calls on a target of one's own end at 3. Two bindings sharing a Dialer would have pushed
  // its count beyond that.
  for (size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(seen[i], 3) << i;
}

// A target that is not a pointer is kept by each binding.
TEST(Bind, ValueTargetsKeepTheirOwn) {
  // A shared_ptr is not a raw pointer type, so Bind skips the shared table and makes handlers that
  // hold this target.
  static const Compiled<std::shared_ptr<Dialer>> owned = MustCompile(Spec<std::shared_ptr<Dialer>>{
      .Methods = {Method<std::shared_ptr<Dialer>, InfoReq, Info>(
          "info", "Describes.", SchemaOf<InfoReq>(), SchemaOf<Info>(),
          [](const std::shared_ptr<Dialer>& d, const base::Context& ctx, InfoReq r) { return d->infoAPI(ctx, r); })}});
  auto d = std::make_shared<Dialer>();
  API api = owned.Bind(d);
  // Watches the Dialer without keeping it alive. Once d is reset, only the binding can still own
  // it, so an expired pointer would mean that no copy was kept.
  std::weak_ptr<Dialer> weak = d;
  d.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(InfoOf(api.CallJSON(base::Context(), "info", "")).calls, 1);
}

// The two methods have identical request and response types, so only the function stored with each
// entry can tell them apart. The unknown member in the second call also shows that extra input is
// accepted.
TEST(Bind, EmptyRecordsReachTheirOwnFunctions) {
  Dialer d;
  API api = Table().Bind(&d);
  EXPECT_EQ(InfoOf(api.CallJSON(base::Context(), "reset", "")).kind, "reset");
  EXPECT_EQ(InfoOf(api.CallJSON(base::Context(), "clear", R"({"unknown":1})")).kind, "clear");
  auto desc = api.Describe();
  EXPECT_EQ(desc.Methods.at("reset").Actions.at(0).Name, "reset");
  EXPECT_EQ(desc.Methods.at("clear").Actions.at(0).Name, "clear");
}

TEST(Call, NotFoundAndErrorsUnchanged) {
  Dialer d;
  API api = Table().Bind(&d);
  auto missing = api.Call(base::Context(), "nope", InfoReq{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(method "nope" not found)");
  // A missing method is not an input error, so a caller can tell a wrong name from wrong
  // arguments.
  EXPECT_FALSE(base::Is(missing.error(), ErrInvalidInput));
  EXPECT_FALSE(api.HasMethod("nope"));
  EXPECT_FALSE(api.Method("nope"));
  EXPECT_FALSE(api.HasMethod("INFO"));

  auto failed = api.CallJSON(base::Context(), "fail", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "it broke");

  // A lone bracket is unfinished JSON, so this fails while decoding and carries the input error
  // class, unlike the handler's own error above.
  auto bad_input = api.CallJSON(base::Context(), "info", "[");
  ASSERT_FALSE(bad_input);
  EXPECT_TRUE(base::Is(bad_input.error(), ErrInvalidInput));
  EXPECT_TRUE(bad_input.error().message().starts_with("decoding input: "));
}

TEST(API, DescribeAndNames) {
  Dialer d;
  API api = Table().Bind(&d);
  // Byte order puts upper case before lower case, so "Upper" comes first although the table
  // declares it last.
  EXPECT_EQ(api.MethodNames(), (std::vector<std::string>{"Upper", "clear", "fail", "info", "reset"}));
  ASSERT_TRUE(api.HasMethod("info"));
  auto info = api.Method("info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Description, "Describes the block.");
  EXPECT_EQ(info->Input, Table().Method("info")->Input);  // shared, the declared one
  EXPECT_EQ(api.Method("fail")->Output, nullptr);

  Descriptor desc = api.Describe();
  EXPECT_EQ(desc.Events.size(), 1u);
  EXPECT_EQ(desc.Methods.size(), 5u);
  // Describe returns maps of its own, so emptying them must leave the API's table as it was.
  desc.Methods.clear();
  desc.Events.clear();
  EXPECT_EQ(api.Describe().Methods.size(), 5u);
  EXPECT_EQ(api.Describe().Events.size(), 1u);

  API empty;
  EXPECT_TRUE(empty.MethodNames().empty());
  EXPECT_TRUE(empty.Describe().Methods.empty());
  EXPECT_TRUE(empty.Describe().Events.empty());
  auto none = empty.CallJSON(base::Context(), "info", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(method "info" not found)");

  // A spec without events must still bind, and describe itself with an empty event map.
  auto no_events =
      Compile(Spec<Tunnel*>{.Methods = {Method<Tunnel*, InfoReq, Info>("x", "", nullptr, nullptr, &Reset)}});
  ASSERT_TRUE(no_events);
  EXPECT_TRUE(no_events->Bind(&d).Describe().Events.empty());
}

// ---------------------------------------------------------------- proxies

struct Forwarded {
  // Records the latest forwarded call and returns a preset answer. A test may set the answer
  // before or after making the proxy, since it is read at call time.
  int calls = 0;
  std::string method;
  std::string input;
  base::Result<Any> answer = Any(base::json::Raw{R"({"kind":"remote","calls":1})"});

  // The returned function captures this, so the object must outlive the proxies made from it and
  // must not move. Proxies copy the function, yet the copies record into this one object.
  ProxyCall Call() {
    return [this](const base::Context&, std::string_view m, std::string_view in) -> base::Result<Any> {
      ++calls;
      // The views are copied into strings because the text they point to need not outlive the
      // call.
      method = m;
      input = in;
      return answer;
    };
  }
};

// "info" has schemas on both sides. "loose" has none, so neither check applies to it even with
// validation on, which lets tests look at forwarding alone.
Descriptor RemoteDesc() {
  Descriptor d;
  d.Events["connection_requested"] = SchemaOf<Info>();
  d.Methods["info"] = MethodDescriptor{"Describes.", SchemaOf<EchoReq>(), SchemaOf<Info>(), {}};
  d.Methods["loose"] = MethodDescriptor{"No schemas.", nullptr, nullptr, {}};
  return d;
}

TEST(Proxy, Errors) {
  // A null pointer becomes an empty std::function, which is refused before the descriptor is
  // looked at.
  auto no_call = Proxy(Descriptor{}, nullptr);
  ASSERT_FALSE(no_call);
  EXPECT_EQ(no_call.error().message(), "api: proxy requires a call function");

  Forwarded f;
  auto empty = Proxy(Descriptor{}, f.Call());
  ASSERT_TRUE(empty);
  auto none = empty->CallJSON(base::Context(), "info", "{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(method "info" not found)");

  Descriptor bad = RemoteDesc();
  // The reference is well-formed JSON, so reading succeeds; its target does not exist, so the
  // failure comes only when the proxy resolves it.
  bad.Methods["info"].Output = jsonschema::Read(R"({"$ref": "#missing"})").value();
  auto failed = Proxy(bad, f.Call());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(R"(method "info": resolving output schema: )"))
      << failed.error().message();
  // The output schema is cleared so that the input schema is the only one left that can fail.
  bad.Methods["info"].Output = nullptr;
  bad.Methods["info"].Input = jsonschema::Read(R"({"$ref": "#missing"})").value();
  failed = Proxy(bad, f.Call());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(R"(method "info": resolving input schema: )"))
      << failed.error().message();
  // Building a proxy, whether it succeeds or fails, forwards nothing, and neither does a call to
  // an unknown name.
  EXPECT_EQ(f.calls, 0);
}

TEST(Proxy, ForwardsRawText) {
  Forwarded f;
  auto api = Proxy(RemoteDesc(), f.Call());
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ(api->Describe().Events.size(), 1u);
  EXPECT_EQ(api->Method("info")->Description, "Describes.");

  // Extra members pass: proxy input schemas are opened. The text goes on
  // byte for byte.
  std::string text = R"( {"text": "hi", "extra": [1, 2]} )";
  auto out = api->CallJSON(base::Context(), "info", text);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(f.method, "info");
  EXPECT_EQ(f.input, text);
  // The answer passes the output check and is still the raw text that was returned, not a decoded
  // record.
  ASSERT_NE(out->get<base::json::Raw>(), nullptr);
  EXPECT_EQ(out->get<base::json::Raw>()->text, R"({"kind":"remote","calls":1})");

  struct Case {
    Input input;
    std::string sent;
  };
  EchoReq rec{"rec"};
  base::json::Bytes bytes{{'{', '}'}};
  base::json::Raw raw{R"({"text":"raw"})"};
  const Case cases[] = {
      {Input(), "{}"},
      {Input::RawJSON(""), "{}"},
      {Input(raw), R"({"text":"raw"})"},
      {Input(bytes), "{}"},  // byte strings are taken as they are
      {Input(rec), R"({"text":"rec"})"},
      {Input(&rec), R"({"text":"rec"})"},
  };
  // Sent to "loose" so that no schema interferes: "{}" would be refused by "info", which requires
  // text. Absent input and empty text both arrive as "{}", and a record is encoded the same way by
  // value and by pointer.
  for (const Case& c : cases) {
    ASSERT_TRUE(api->Call(base::Context(), "loose", c.input));
    EXPECT_EQ(f.input, c.sent);
  }
}

TEST(Proxy, InputChecks) {
  Forwarded f;
  auto api = Proxy(RemoteDesc(), f.Call());
  ASSERT_TRUE(api);
  struct Case {
    std::string_view input;
    std::string want;
  };
  // The first two inputs are readable JSON that breaks the schema. The last two fail earlier,
  // while being prepared: one is cut short, and the other has a number beyond the range of a
  // double, which ends near 1.8e308.
  const Case cases[] = {
      {R"({"text": 5})", "validating input: "},
      {"", "validating input: "},  // "{}" lacks the required text
      {"{", "preparing input for validation: "},
      {R"({"text":"x","n":1e400})", "preparing input for validation: "},
  };
  for (const Case& c : cases) {
    auto out = api->CallJSON(base::Context(), "info", c.input);
    ASSERT_FALSE(out) << c.input;
    EXPECT_TRUE(out.error().message().starts_with(c.want)) << out.error().message();
    EXPECT_NE(base::As<InputError>(out.error()), nullptr);
  }
  // Refused input must not reach the other process, so the count stays at zero.
  EXPECT_EQ(f.calls, 0);

  // NaN has no JSON form, so the input cannot be turned into text at all. That error comes before
  // validation and lacks the input error class.
  double nan = std::nan("");
  auto unencodable = api->Call(base::Context(), "info", nan);
  ASSERT_FALSE(unencodable);
  EXPECT_TRUE(unencodable.error().message().starts_with(R"(encoding input for method "info": )"))
      << unencodable.error().message();
  EXPECT_FALSE(base::Is(unencodable.error(), ErrInvalidInput));
  int number = 3;
  // Any other value is written as JSON: here a number, which the schema refuses.
  auto as_json = api->Call(base::Context(), "info", number);
  ASSERT_FALSE(as_json);
  EXPECT_TRUE(as_json.error().message().starts_with("validating input: "));
}

TEST(Proxy, OutputChecks) {
  struct Case {
    base::Result<Any> answer;
    std::string want;  // error prefix; "{}" the empty object back; empty: the answer back
  };
  base::Error remote = base::Errorf("remote: {}", ErrNotFound);
  const Case cases[] = {
      {Any(base::json::Raw{R"({"kind":"k","calls":2})"}), ""},
      {Any(Info{"typed", 3}), ""},
      {Any(base::json::Raw{R"({"kind":"k"})"}), "validating output: "},
      {Any(base::json::Raw{R"({"kind":"k","calls":2,"extra":1})"}), "validating output: "},  // never opened
      {Any(base::json::Raw{"{"}), "preparing output for validation: "},
      {Any(), "validating output: "},  // the empty object stands in, and lacks the members
      {base::Unexpected(remote), "remote: not found"},
  };
  // A fresh recorder per case keeps the count at 1. The call is made even where the answer is then
  // refused, since the output check can only run afterwards.
  for (const Case& c : cases) {
    Forwarded f;
    f.answer = c.answer;
    auto api = Proxy(RemoteDesc(), f.Call());
    ASSERT_TRUE(api);
    auto out = api->CallJSON(base::Context(), "info", R"({"text":"x"})");
    EXPECT_EQ(f.calls, 1);
    if (c.want.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      // Compared as JSON text, because the answers hold different types: raw text in one case and
      // a typed record in another.
      EXPECT_EQ(*out->MarshalJSON(), *c.answer->MarshalJSON());
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with(c.want)) << out.error().message();
    // A refused answer is not an InputError: the caller's arguments were fine, and the fault lies
    // with the result.
    EXPECT_EQ(base::As<InputError>(out.error()), nullptr);
  }

  // Without an output schema the result comes back as it is, even none.
  Forwarded f;
  // The same absent answer fails for "info", whose output schema requires members, but passes
  // untouched here.
  f.answer = Any();
  auto api = Proxy(RemoteDesc(), f.Call());
  auto loose = api->CallJSON(base::Context(), "loose", "");
  ASSERT_TRUE(loose);
  EXPECT_FALSE(loose->has_value());
}

TEST(Proxy, AbsentResultBecomesEmptyObject) {
  Descriptor d;
  // The output schema has no required members, so the empty object put in place of the absent
  // answer passes and is what the caller receives.
  d.Methods["m"] = MethodDescriptor{"", nullptr, SchemaOf<InfoReq>(), {}};
  Forwarded f;
  f.answer = Any();
  auto api = Proxy(d, f.Call());
  ASSERT_TRUE(api);
  auto out = api->CallJSON(base::Context(), "m", "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out->MarshalJSON(), "{}");
}

TEST(Proxy, ValidationOff) {
  Forwarded f;
  f.answer = Any(base::json::Raw{"not even json"});
  // The null option at the end must be skipped, as calling an empty std::function would throw.
  // With both checks off, text that is not JSON passes in both directions.
  auto api = Proxy(RemoteDesc(), f.Call(), WithProxyValidation(false, false), ProxyOption());
  ASSERT_TRUE(api);
  auto out = api->CallJSON(base::Context(), "info", "{ nope");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(f.input, "{ nope");
  EXPECT_EQ(out->get<base::json::Raw>()->text, "not even json");

  // Options apply in order: the last one wins.
  auto on = Proxy(RemoteDesc(), f.Call(), WithProxyValidation(false, false), WithProxyValidation(true, false));
  ASSERT_TRUE(on);
  // Input checking was turned back on by the second option, so the broken text is refused.
  EXPECT_FALSE(on->CallJSON(base::Context(), "info", "{ nope"));
  // Only the output is checked: the broken input is forwarded, and the error comes from the
  // answer, which is not JSON.
  auto out_only = Proxy(RemoteDesc(), f.Call(), WithProxyValidation(false, true));
  auto r = out_only->CallJSON(base::Context(), "info", "{ nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("preparing output for validation: "));
}

// ---------------------------------------------------------------- prune

ActionSpec Act(std::string name, std::string args = "") {
  // Empty args text means no fixed arguments: the tests below keep such actions even on a method
  // whose input schema requires a member.
  return ActionSpec{.Name = std::move(name), .Title = "T", .Args = base::json::Raw{std::move(args)}};
}

std::vector<std::string> Texts(const std::vector<base::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.message());
  return out;
}

// Methods are visited in name order: "bad_out", "ok", "zz". The first goes entirely, for its
// output schema. "ok" loses the dotted name and keeps three of its four actions. "zz" stays but
// loses both of its own: "x" is already taken by "ok", and "z" has arguments with no input schema
// to hold them to.
TEST(Prune, KeepsWhatIsUsable) {
  auto unresolvable = jsonschema::Read(R"({"$ref": "#nowhere"})").value();
  Descriptor d;
  d.Events["e"] = nullptr;
  d.Methods["bad_out"] = MethodDescriptor{"", nullptr, unresolvable, {Act("gone")}};
  d.Methods["ok"] = MethodDescriptor{
      "Kept.", SchemaOf<EchoReq>(), nullptr, {Act("bad_out"), Act("x"), Act("dot.ted"), Act("y", R"({"text":"a"})")}};
  d.Methods["zz"] = MethodDescriptor{"", nullptr, nullptr, {Act("x"), Act("z", "{}")}};

  auto [pruned, problems] = d.Prune();
  EXPECT_EQ(pruned.Events.size(), 1u);
  ASSERT_EQ(pruned.Methods.size(), 2u);
  EXPECT_FALSE(pruned.Methods.contains("bad_out"));
  const auto& ok = pruned.Methods.at("ok");
  EXPECT_EQ(ok.Description, "Kept.");
  ASSERT_EQ(ok.Actions.size(), 3u);
  EXPECT_EQ(ok.Actions[0].Name, "bad_out");  // its method was left out, so the name is free
  EXPECT_EQ(ok.Actions[1].Name, "x");
  EXPECT_EQ(ok.Actions[2].Name, "y");
  EXPECT_TRUE(pruned.Methods.at("zz").Actions.empty());

  auto texts = Texts(problems);
  // One problem for the dropped method and one for each of the three dropped actions, in visiting
  // order. The action "gone" gets no entry of its own, as it went with its method.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_TRUE(texts[0].starts_with(R"(method "bad_out" left out: resolving output schema: )")) << texts[0];
  EXPECT_EQ(texts[1], R"(method "ok": action "dot.ted" left out: name contains a dot)");
  EXPECT_EQ(texts[2], R"(method "zz": action "x" left out: duplicate name)");
  EXPECT_EQ(texts[3],
            R"(method "zz": action "z" left out: method has no input schema, so the action cannot have args)");
  // The original is unchanged.
  EXPECT_EQ(d.Methods.size(), 3u);
  EXPECT_EQ(d.Methods.at("ok").Actions.size(), 4u);
}

TEST(Prune, EmptyAndClean) {
  auto [empty, none] = Descriptor{}.Prune();
  EXPECT_TRUE(empty.Methods.empty());
  EXPECT_TRUE(empty.Events.empty());
  EXPECT_TRUE(none.empty());

  Descriptor only_events;
  only_events.Events["e"] = SchemaOf<Info>();
  auto [ev, ev_problems] = only_events.Prune();
  // A pointer comparison: the pruned copy shares the schema object and does not rebuild it.
  EXPECT_EQ(ev.Events.at("e"), only_events.Events.at("e"));
  EXPECT_TRUE(ev_problems.empty());

  auto [same, no_problems] = RemoteDesc().Prune();
  EXPECT_EQ(same.Methods.size(), 2u);
  EXPECT_TRUE(no_problems.empty());
}

TEST(Prune, InputSchemaOpenedForResolutionOnly) {
  // A closed input schema resolves either way; the pruned descriptor keeps
  // the declared one.
  Descriptor d;
  // Kept in a variable so that the pointer in the pruned descriptor can be compared with the one
  // declared.
  auto in = SchemaOf<EchoReq>();
  d.Methods["m"] = MethodDescriptor{"", in, nullptr, {Act("go", R"({"text":"a","extra":1})")}};
  auto [pruned, problems] = d.Prune();
  ASSERT_EQ(pruned.Methods.size(), 1u);
  EXPECT_EQ(pruned.Methods.at("m").Input, in);
  // Fixed arguments are held to the declared, closed schema.
  ASSERT_EQ(problems.size(), 1u);
  // The arguments satisfy the required text; the member "extra" is what the closed schema refuses.
  // Only the action is dropped, and the method stays.
  EXPECT_TRUE(problems[0].message().starts_with(R"(method "m": action "go" left out: validating args: )"));
}

}  // namespace
}  // namespace sdk::block::api
