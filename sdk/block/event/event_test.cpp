/*
 * Pins down the JSON contract of the events: the exact texts written, the spellings accepted on
 * reading, the error texts, and which records a client may send. The tests are tables of cases run
 * through JSONEvent or the FocusAction functions, sharing three fixed IDs and the Marshal helper.
 * Round trips check that each type name leads back to its own record, while the written forms fix
 * member order, omitted members and escaping. Peers depend on these texts, so a changed
 * expectation here means a changed wire format.
 */
#include "sdk/block/event/event.h"

#include <gtest/gtest.h>

#include <string>

namespace sdk::block::event {
namespace {

// Parsed while the program starts and dereferenced unchecked, so the texts must stay well-formed
// IDs. They differ in prefix and last digit, which makes an ID that lands in the wrong member
// visible in a comparison.
const BlockID kBlock = *apitypes::ParseBlockID("block:01a10d99-0c06-7795-bf67-798ce4c36a33");
const ClientID kClient = *apitypes::ParseClientID("client:01a10d99-0c06-7795-bf67-798ce4c36a34");
const SessionID kSession = *apitypes::ParseSessionID("session:01a10d99-0c06-7795-bf67-798ce4c36a35");

// A failure is recorded without ending the test, since ASSERT cannot be used in a function that
// returns a value. The empty string then fails the caller's own comparison.
std::string Marshal(const Event& ev) {
  auto text = JSONEvent(ev).MarshalJSON();
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

TEST(FocusAction, Reading) {
  struct Case {
    std::string_view json;
    int want;  // -1: fails
    std::string_view error;
  };
  const Case cases[] = {
      {"1", 1, ""},
      {R"("1")", 1, ""},
      {R"("out")", 1, ""},
      {R"("\u006fut")", 1, ""},
      {"0", 0, ""},
      {R"("in")", 0, ""},
      {" \"in\" ", 0, ""},
      {"2", -1, "unknown focus action 2"},
      {"-1", -1, "unknown focus action -1"},
      {R"("sideways")", -1, R"(unknown focus action "sideways")"},
      {R"("side\nways")", -1, R"(unknown focus action "side\nways")"},
      {"true", -1, "decoding focus action: "},
      {"1.5", -1, "decoding integer value: "},
      {"[", -1, "decoding focus action: "},
  };
  for (const auto& c : cases) {
    // Starts from 9, neither In nor Out, so that a read which succeeds without storing anything
    // shows up as a wrong value.
    FocusAction a = FocusAction(9);
    base::Error err = UnmarshalJSON(c.json, a);
    if (c.want >= 0) {
      ASSERT_FALSE(err) << c.json << ": " << err.message();
      EXPECT_EQ(int(a), c.want) << c.json;
    } else {
      ASSERT_TRUE(err) << c.json;
      // Only the start is compared, because what follows a "decoding" prefix is the wording of the
      // layer below.
      EXPECT_TRUE(err.message().starts_with(c.error)) << c.json << ": " << err.message();
    }
  }
}

TEST(FocusAction, Writing) {
  EXPECT_EQ(*MarshalJSON(FocusAction::In), R"("in")");
  EXPECT_EQ(*MarshalJSON(FocusAction::Out), R"("out")");
  // The enumeration has a fixed underlying type, so it can hold 5; the refusal comes when it is
  // written.
  auto bad = MarshalJSON(FocusAction(5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown focus action 5");
  // The same failure inside an envelope keeps its text and gains the name of the event it came
  // from.
  auto env = JSONEvent(FocusEvent{.Action = FocusAction(5)}).MarshalJSON();
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message(), "encoding focus event payload: unknown focus action 5");
}

// Every known type name, both ways: written under its name and read back
// into the same record.
TEST(JSONEvent, EveryTypeRoundTrips) {
  const std::pair<std::string_view, Event> cases[] = {
      {"session_attached", SessionAttached{kSession, kBlock}},
      {"block_created", BlockCreated{kBlock}},
      {"block_closed", BlockClosed{kBlock}},
      {"client_connected", ClientConnected{kClient}},
      {"client_disconnected", ClientDisconnected{kClient}},
      {"client_connection_changed", ClientConnectionChanged{kClient, apitypes::ClientConnectionState("lost")}},
      {"owner_changed", OwnerChanged{kBlock, kClient, ClientID{}, apitypes::BlockOwnerReasonTake}},
      {"block_event", BlockEvent{kBlock, "com.example", "bell", base::json::Raw{R"({"n":1})"}}},
      {"creator_changed", CreatorChanged{}},
      {"session_view_changed", SessionViewChanged{}},
      {"focus", FocusEvent{.Action = FocusAction::Out}},
      {"api_response", RawAPIResponse{7, base::json::Raw{"[1,2]"}, ""}},
      {"key", input::KeyEvent{}},
      {"mouse", input::MouseEvent{}},
      {"wheel", input::WheelEvent{}},
      {"paste", input::PasteEvent{{}, "hi"}},
      {"some_future_event", UnknownEvent{"some_future_event", base::json::Raw{R"({"x":[1]})"}}},
  };
  for (const auto& [name, ev] : cases) {
    std::string text = Marshal(ev);
    // Checks that "type" comes before "payload" too, not only that both are present.
    EXPECT_TRUE(text.starts_with(R"({"type":")" + std::string(name) + R"(","payload":)")) << text;
    JSONEvent back;
    ASSERT_FALSE(back.UnmarshalJSON(text)) << text;
    // Comparing variants compares the alternative first, so CreatorChanged read back as
    // SessionViewChanged fails although both records are empty.
    EXPECT_EQ(*back.Event, ev) << text;
    EXPECT_EQ(TypeName(*back.Event), name);
  }
}

TEST(JSONEvent, WrittenForms) {
  const std::pair<Event, std::string_view> cases[] = {
      {CreatorChanged{}, R"({"type":"creator_changed","payload":{}})"},
      {SessionViewChanged{}, R"({"type":"session_view_changed","payload":{}})"},
      {OwnerChanged{kBlock, {}, {}, {}},
       R"({"type":"owner_changed","payload":{"block_id":"block:01a10d99-0c06-7795-bf67-798ce4c36a33"}})"},
      {OwnerChanged{kBlock, {}, {}, apitypes::BlockOwnerReasonDisown},
       R"({"type":"owner_changed","payload":{"block_id":"block:01a10d99-0c06-7795-bf67-798ce4c36a33","reason":"disown"}})"},
      {SessionAttached{}, R"({"type":"session_attached","payload":{"session_id":null,"block_id":null}})"},
      {BlockEvent{kBlock, "", "bell", {}},
       R"({"type":"block_event","payload":{"block_id":"block:01a10d99-0c06-7795-bf67-798ce4c36a33","name":"bell"}})"},
      {RawAPIResponse{3, {}, "boom <&>"},
       R"({"type":"api_response","payload":{"id":3,"result":null,"error":"boom \u003c\u0026\u003e"}})"},
      {UnknownEvent{"later", {}}, R"({"type":"later","payload":{}})"},
  };
  for (const auto& [ev, want] : cases) EXPECT_EQ(Marshal(ev), want);
}

TEST(JSONEvent, ReadingEdges) {
  struct Case {
    std::string_view text;
    Event want;
  };
  // A missing payload reads as {}, while a present one is kept even when it is "". Member names
  // match without regard to case, and unknown members are ignored.
  const Case cases[] = {
      {R"({"type":"creator_changed"})", CreatorChanged{}},
      {R"({"type":"creator_changed","payload":{"ignored":true}})", CreatorChanged{}},
      {R"({"type":"later"})", UnknownEvent{"later", base::json::Raw{"{}"}}},
      {R"({"type":"later","payload":""})", UnknownEvent{"later", base::json::Raw{R"("")"}}},
      {R"({"TYPE":"block_closed","Payload":{"BLOCK_ID":"block:01a10d99-0c06-7795-bf67-798ce4c36a33"}})",
       BlockClosed{kBlock}},
      {R"({"type":"focus","payload":{"action":1}})", FocusEvent{.Action = FocusAction::Out}},
  };
  for (const auto& c : cases) {
    JSONEvent env;
    base::Error err = env.UnmarshalJSON(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(*env.Event, c.want) << c.text;
  }
  // An unknown event read without a payload is written back with {}.
  JSONEvent env;
  ASSERT_FALSE(env.UnmarshalJSON(R"({"type":"later"})"));
  EXPECT_EQ(*env.MarshalJSON(), R"({"type":"later","payload":{}})");
}

TEST(JSONEvent, Failures) {
  // The brackets are never closed, so this text is malformed as well as deeply nested.
  std::string deep(200, '[');
  struct Case {
    std::string_view text;
    std::string_view prefix;
  };
  const Case cases[] = {
      {R"({"payload":{}})", "event type is required"},
      {R"({"type":"","payload":{}})", "event type is required"},
      {R"({"type":"focus","payload":{"action":"up"}})",
       R"(decoding focus event payload: unknown focus action "up")"},
      {R"({"type":"block_closed","payload":[]})", "decoding block_closed event payload: "},
      {R"({"type":"creator_changed","payload":[})", "decoding event envelope: "},
      {R"({"type":"key","payload":{"key":5}})", "decoding key event payload: "},
      {R"({"type":1})", "decoding event envelope: "},
      {R"([])", "decoding event envelope: "},
      {R"({"type":"block_clo)", "decoding event envelope: "},
      {"", "decoding event envelope: "},
      {deep, "decoding event envelope: "},
  };
  for (const auto& c : cases) {
    // Holds an event beforehand, so that a failed read which cleared or half-filled the holder
    // would be noticed.
    JSONEvent env(BlockCreated{kBlock});
    base::Error err = env.UnmarshalJSON(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_TRUE(err.message().starts_with(c.prefix)) << c.text << ": " << err.message();
    EXPECT_EQ(*env.Event, Event(BlockCreated{kBlock})) << "a failed read keeps the old event";
  }
  // Two kinds of emptiness with separate errors: a holder without an event, and an unknown event
  // without a type name.
  EXPECT_EQ(JSONEvent().MarshalJSON().error().message(), "event is required");
  EXPECT_EQ(JSONEvent(UnknownEvent{}).MarshalJSON().error().message(), "unknown event type is required");
}

TEST(Sendable, RefusalTexts) {
  struct Case {
    Event ev;
    std::string_view error;  // empty: sendable
  };
  const Case cases[] = {
      {FocusEvent{}, ""},
      {input::KeyEvent{}, ""},
      {input::MouseEvent{}, ""},
      {input::WheelEvent{}, ""},
      {input::PasteEvent{}, ""},
      {UnknownEvent{"later", {}}, R"(event type "later" is not supported by this server)"},
      {BlockClosed{kBlock}, R"(event type "block_closed" is sent only by the server, not by a client)"},
      {RawAPIResponse{}, R"(event type "api_response" is sent only by the server, not by a client)"},
      {SessionAttached{}, R"(event type "session_attached" is sent only by the server, not by a client)"},
  };
  for (const auto& c : cases) {
    // An empty expected text also states that IsSendable must be true, so both functions are held
    // to the same answer.
    EXPECT_EQ(IsSendable(c.ev), c.error.empty()) << TypeName(c.ev);
    base::Error err = CheckSendable(c.ev);
    EXPECT_EQ(err ? err.message() : "", c.error);
  }
}

}  // namespace
}  // namespace sdk::block::event
