/*
 * Pins the envelope's exact text, what reading accepts and refuses, the kinds of typed events, and
 * the caller's way through a context. Most envelope tests are tables run through one loop, with
 * the Marshal helper turning an action into text. Expected texts are compared byte for byte, so a
 * change in member order, escaping or omitted members shows up here.
 */
#include "sdk/block/action/action.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace sdk::block::action {
namespace {

// Both IDs are parsed before main runs and dereferenced unchecked, so the texts must stay valid.
// They differ in prefix and last digit, which keeps a mix-up of the two visible.
const apitypes::BlockID kBlock = *apitypes::ParseBlockID("block:01a10d99-0c06-7795-bf67-798ce4c36a33");
const apitypes::ClientID kClient = *apitypes::ParseClientID("client:01a10d99-0c06-7795-bf67-798ce4c36a34");
constexpr std::string_view kBlockText = "block:01a10d99-0c06-7795-bf67-798ce4c36a33";

struct TitleChanged {
  std::string Title;
  bool operator==(const TitleChanged&) const = default;
  JOV_JSON_FIELDS(field(&TitleChanged::Title, "title"))
};
struct Bell {
  bool operator==(const Bell&) const = default;
  JOV_JSON_FIELDS()
};
// NaN has no JSON form, so encoding this payload fails. That is how the Failures test reaches the
// error path of a typed event.
struct Unwritable {
  double X = NAN;
  bool operator==(const Unwritable&) const { return false; }
  JOV_JSON_FIELDS(field(&Unwritable::X, "x"))
};

// A failed encoding is recorded without ending the test, and the empty string returned then fails
// the caller's comparison too, while the remaining cases still run. The error is only asked for
// its message when the check fails.
std::string Marshal(const Action& a) {
  auto text = JSONAction(a).MarshalJSON();
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

TEST(JSONAction, WrittenForms) {
  // Three events without content differ in the text: a raw one with an empty payload omits the
  // member, a typed one with a memberless record writes {}, and an unset api::Any writes null. The
  // api case shows that an ID of 0 is written while an absent caller is not.
  const std::pair<Action, std::string> cases[] = {
      {CloseAction{}, R"({"type":"close","payload":{}})"},
      {CheckpointAction{}, R"({"type":"checkpoint","payload":{}})"},
      {RawAPIAction{std::nullopt, kBlock, "write", 0, base::json::Raw{R"({"data":"x"})"}},
       R"({"type":"api","payload":{"target":")" + std::string(kBlockText) +
           R"(","method":"write","id":0,"args":{"data":"x"}}})"},
      {RawEventAction{"bell", {}}, R"({"type":"event","payload":{"name":"bell"}})"},
      {EventAction<Bell>{"bell", {}}, R"({"type":"event","payload":{"name":"bell","payload":{}}})"},
      {EventAction<TitleChanged>{"title_changed", {"a<b"}},
       R"({"type":"event","payload":{"name":"title_changed","payload":{"title":"a\u003cb"}}})"},
      {EventAction<api::Any>{"step", {}}, R"({"type":"event","payload":{"name":"step","payload":null}})"},
      {EventAction<api::Any>{"step", api::Any(TitleChanged{"t"})},
       R"({"type":"event","payload":{"name":"step","payload":{"title":"t"}}})"},
      {UnknownAction{"later", {}}, R"({"type":"later","payload":{}})"},
      {UnknownAction{"later", base::json::Raw{"[1]"}}, R"({"type":"later","payload":[1]})"},
  };
  for (const auto& [a, want] : cases) EXPECT_EQ(Marshal(a), want);
}

TEST(JSONAction, CallerIsWrittenWhenPresent) {
  RawAPIAction call{Caller{kClient, {}}, kBlock, "m", 9, base::json::Raw{"{}"}};
  std::string text = Marshal(call);
  // Only the start is compared, which fixes the caller as the payload's first member; the round
  // trip below covers the rest.
  EXPECT_TRUE(text.starts_with(R"({"type":"api","payload":{"caller":{"client_id":"client:)")) << text;
  JSONAction back;
  ASSERT_FALSE(back.UnmarshalJSON(text));
  EXPECT_EQ(*back.Action, Action(call));
}

// No typed event is listed, because it would come back as a RawEventAction and so never equal the
// action that was written.
TEST(JSONAction, EveryTypeRoundTrips) {
  const std::pair<std::string_view, Action> cases[] = {
      {"close", CloseAction{}},
      {"checkpoint", CheckpointAction{}},
      {"api", RawAPIAction{std::nullopt, kBlock, "write", 4, base::json::Raw{"[1,2]"}}},
      {"event", RawEventAction{"bell", base::json::Raw{R"({"n":1})"}}},
      {"some_future_action", UnknownAction{"some_future_action", base::json::Raw{R"({"x":1})"}}},
  };
  for (const auto& [type, a] : cases) {
    std::string text = Marshal(a);
    // The round trip alone would still pass if writer and reader both changed a type name in the
    // same way; this check catches that.
    EXPECT_TRUE(text.starts_with(R"({"type":")" + std::string(type) + "\"")) << text;
    JSONAction back;
    ASSERT_FALSE(back.UnmarshalJSON(text)) << text;
    EXPECT_EQ(*back.Action, a) << text;
  }
}

// Covers input that is incomplete or has extras yet must be read: a missing or null payload, a
// member the record does not have, and an unknown kind. An unknown kind without a payload is
// stored with {}, not with an empty Raw.
TEST(JSONAction, ReadingEdges) {
  struct Case {
    std::string_view text;
    Action want;
  };
  const Case cases[] = {
      {R"({"type":"close"})", CloseAction{}},
      {R"({"type":"close","payload":{"why":1}})", CloseAction{}},
      {R"({"type":"checkpoint","payload":null})", CheckpointAction{}},
      {R"({"type":"later"})", UnknownAction{"later", base::json::Raw{"{}"}}},
      {R"({"type":"event","payload":{"name":"bell"}})", RawEventAction{"bell", {}}},
  };
  for (const auto& c : cases) {
    JSONAction env;
    base::Error err = env.UnmarshalJSON(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(*env.Action, c.want) << c.text;
  }
  // The filled-in payload is written out again, so the text that comes back is longer than the one
  // read.
  JSONAction env;
  ASSERT_FALSE(env.UnmarshalJSON(R"({"type":"later"})"));
  EXPECT_EQ(*env.MarshalJSON(), R"({"type":"later","payload":{}})");
}

TEST(JSONAction, Failures) {
  // 300 opening brackets with no closing one. The payload has to be scanned as part of the
  // envelope, so the error comes from that stage and not from the api payload.
  std::string deep = R"({"type":"api","payload":)" + std::string(300, '[');
  struct Case {
    std::string text;
    std::string_view prefix;
  };
  // The prefix tells which stage refused the text. {"type":"close","payload":"x"} is a well-formed
  // envelope and fails only when the payload is decoded, while the same type with an unclosed
  // object fails before the type is looked at. An id of -1 fails because the field is unsigned.
  const Case cases[] = {
      {R"({"payload":{}})", "action type is required"},
      {R"({"type":null})", "action type is required"},
      {R"({"type":"checkpoint","payload":[]})", "decoding checkpoint action payload: "},
      {R"({"type":"close","payload":"x"})", "decoding close action payload: "},
      {R"({"type":"api","payload":{"id":-1}})", "decoding api action payload: "},
      {R"({"type":"api","payload":{"target":"window:01a10d99-0c06-7795-bf67-798ce4c36a33"}})",
       "decoding api action payload: "},
      {R"({"type":"event","payload":{"name":3}})", "decoding event action payload: "},
      {R"({"type":"close","payload":{})", "decoding action envelope: "},
      {R"("close")", "decoding action envelope: "},
      {"", "decoding action envelope: "},
      {deep, "decoding action envelope: "},
  };
  for (const auto& c : cases) {
    // Starts with an action in the holder, so the last check of the loop can show that a failed
    // read did not replace or clear it.
    JSONAction env(CheckpointAction{});
    base::Error err = env.UnmarshalJSON(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_TRUE(err.message().starts_with(c.prefix)) << c.text << ": " << err.message();
    EXPECT_EQ(*env.Action, Action(CheckpointAction{}));
  }
  EXPECT_EQ(JSONAction().MarshalJSON().error().message(), "action is required");
  EXPECT_EQ(JSONAction(UnknownAction{}).MarshalJSON().error().message(), "unknown action type is required");
  auto bad = JSONAction(EventAction<Unwritable>{"x", {}}).MarshalJSON();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("normalizing event action: ")) << bad.error().message();
}

// a and b share a payload type but not a name, and must be of one kind; c has another payload type
// and must differ.
TEST(TypedEventAction, KeepsItsPayloadType) {
  Action a = EventAction<TitleChanged>{"title_changed", {"x"}};
  Action b = EventAction<TitleChanged>{"other_name", {"y"}};
  Action c = EventAction<Bell>{"bell", {}};
  EXPECT_EQ(KindOf(a), KindOf(b));
  EXPECT_NE(KindOf(a), KindOf(c));
  EXPECT_EQ(KindOf(a), typeid(EventAction<TitleChanged>));
  EXPECT_EQ(KindOf(Action(CheckpointAction{})), typeid(CheckpointAction));
  const auto& typed = std::get<TypedEventAction>(a);
  ASSERT_NE(typed.get<TitleChanged>(), nullptr);
  EXPECT_EQ(typed.get<TitleChanged>()->Payload.Title, "x");
  // Asking for the wrong payload type gives nullptr, where an unchecked cast would read a
  // TitleChanged as a Bell.
  EXPECT_EQ(typed.get<Bell>(), nullptr);

  EXPECT_TRUE(IsEventEmission(a));
  EXPECT_TRUE(IsEventEmission(Action(RawEventAction{"n", {}})));
  EXPECT_FALSE(IsEventEmission(Action(CloseAction{})));
  auto raw = ToRawEvent(a);
  ASSERT_TRUE(raw);
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ(*raw, (RawEventAction{"title_changed", base::json::Raw{R"({"title":"x"})"}}));
  EXPECT_FALSE(ToRawEvent(Action(CloseAction{})));
  EXPECT_EQ(AsAPICall(Action(CloseAction{})), nullptr);
}

TEST(Caller, FromContext) {
  auto [none, none_set] = CallerFromContext(base::Background());
  EXPECT_FALSE(none_set);
  EXPECT_EQ(none, Caller{});

  apitypes::Principal p;
  p.Display = "uid 501";
  // The client ID is zero but the principal is filled in, so the display name proves that the
  // stored caller came back and not a blank one, although it counts as not set.
  auto [zero, zero_set] = CallerFromContext(WithCaller(base::Background(), Caller{{}, p}));
  EXPECT_FALSE(zero_set);
  EXPECT_EQ(zero.Principal.Display, "uid 501");

  auto [got, set] = CallerFromContext(WithCaller(base::Background(), Caller{kClient, p}));
  EXPECT_TRUE(set);
  EXPECT_EQ(got.ClientID, kClient);
}

}  // namespace
}  // namespace sdk::block::action
