/*
 * Pins the JSON of the block server's records and event envelopes: exact text for what is written,
 * and the start of the message for what fails to read. The cases stand in tables that pair a value
 * or a text with the result wanted, with $B, $B2 and $S filled in by Sub. Written events are
 * decoded again to prove the round trip. The last tests cover an event nested in another record
 * and the step from a listed flavor to the block contract's Flavor.
 */
#include "sdk/blockserver/apitypes/apitypes.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/apitypes/schema_raw.h"

namespace sdk::blockserver::apitypes {
namespace {

// The IDs differ only in their prefix and last digit (3, 5 and 4), so swapping the hosted block,
// the server's own block or the session shows up in a comparison.
constexpr std::string_view kB = "block:01a10d99-0c06-7795-bf67-798ce4c36a33";
constexpr std::string_view kB2 = "block:01a10d99-0c06-7795-bf67-798ce4c36a35";
constexpr std::string_view kS = "session:01a10d99-0c06-7795-bf67-798ce4c36a34";
// The * takes the parsed value without a check, so the texts above must stay valid IDs.
const BlockID kBlock = *::sdk::apitypes::ParseBlockID(kB);
const BlockID kServerBlock = *::sdk::apitypes::ParseBlockID(kB2);
const SessionID kSession = *::sdk::apitypes::ParseSessionID(kS);

// A failure is reported here and gives an empty string, so the caller's comparison runs without
// reading a missing result.
template <class T>
std::string Marshal(const T& v) {
  auto text = base::json::Marshal(v);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

std::string Sub(std::string text) {
  // Searches from the front again after each replacement; it ends because the IDs hold no $.
  auto at = [&](std::string_view key, std::string_view val) {
    for (size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, key.size(), val);
  };
  // $B2 must go before $B. The other way round, $B would match inside "$B2" and leave the hosted
  // block's ID followed by a stray 2.
  at("$B2", kB2);
  at("$B", kB);
  at("$S", kS);
  return text;
}

TEST(Records, WireForms) {
  CreateInput bare{.Flavor = "com.example.echo.plain"};
  // Label stays unset and so must not appear in the text. The block_id here is the server's own
  // block, unlike the one in the other records.
  CreateInput full{.Flavor = "com.example.echo.plain",
                   .Options = base::json::Raw{R"({"n":1})"},
                   .SessionID = kSession,
                   .BlockID = kServerBlock};
  RestoreInput restore{.Create = full, .Dir = "/tmp/x"};
  // Optional fields vanish when empty, so CreateInput{} is just {} and a MethodInput without Args
  // has no args key. RestoreInput writes its create fields at the top level, with dir last.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Marshal(CreateInput{}), "{}"},
      {Marshal(bare), R"({"flavor":"com.example.echo.plain"})"},
      {Marshal(full), Sub(R"({"flavor":"com.example.echo.plain","options":{"n":1},"session_id":"$S","block_id":"$B2"})")},
      {Marshal(CreateOutput{kBlock}), Sub(R"({"block_id":"$B"})")},
      {Marshal(MethodInput{.BlockID = kBlock, .Method = "echo"}), Sub(R"({"block_id":"$B","method":"echo"})")},
      {Marshal(MethodInput{.BlockID = kBlock, .Method = "echo", .Args = base::json::Raw{"[1]"}}),
       Sub(R"({"block_id":"$B","method":"echo","args":[1]})")},
      {Marshal(EventInput{.BlockID = kBlock, .Event = base::json::Raw{R"({"type":"paste"})"}}),
       Sub(R"({"block_id":"$B","event":{"type":"paste"}})")},
      {Marshal(CloseInput{kBlock}), Sub(R"({"block_id":"$B"})")},
      {Marshal(SnapshotInput{.BlockID = kBlock}), Sub(R"({"block_id":"$B"})")},
      {Marshal(SnapshotInput{.BlockID = kBlock, .Dir = "/d"}), Sub(R"({"block_id":"$B","dir":"/d"})")},
      {Marshal(restore), Sub(R"({"flavor":"com.example.echo.plain","options":{"n":1},"session_id":"$S","block_id":"$B2","dir":"/tmp/x"})")},
      {Marshal(RestoreInput{.Create = bare}), R"({"flavor":"com.example.echo.plain"})"},
      {Marshal(RestoreOutput{kBlock}), Sub(R"({"block_id":"$B"})")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Reads the flat object back: the embedded fields must return to Create while dir lands in
  // RestoreInput itself.
  RestoreInput back;
  ASSERT_FALSE(base::json::Unmarshal(Marshal(restore), back));
  EXPECT_EQ(back, restore);
}

TEST(JSONEvent, WrittenForms) {
  // These cases cover all four kinds of event. An empty creator_name or inner payload is left out,
  // a zero block ID is written as null, and the unknown payload { "a" : [1, 2] } keeps its
  // spacing.
  struct Case {
    Event ev;
    std::string want;
  } cases[] = {
      {BlockEvent{.BlockID = kBlock, .CreatorName = "com.example.echo", .Name = "bell"},
       Sub(R"({"type":"block_event","payload":{"block_id":"$B","creator_name":"com.example.echo","name":"bell"}})")},
      {BlockEvent{.BlockID = kBlock, .Name = "said", .Payload = base::json::Raw{R"({"text":"hi"})"}},
       Sub(R"({"type":"block_event","payload":{"block_id":"$B","name":"said","payload":{"text":"hi"}}})")},
      {Action{.BlockID = kBlock, .Action = ::sdk::block::action::CloseAction{}},
       Sub(R"({"type":"block_action","payload":{"block_id":"$B","action":{"type":"close","payload":{}}}})")},
      {Action{.BlockID = kBlock, .Action = ::sdk::block::action::CheckpointAction{}},
       Sub(R"({"type":"block_action","payload":{"block_id":"$B","action":{"type":"checkpoint","payload":{}}}})")},
      {Closed{kBlock}, Sub(R"({"type":"block_closed","payload":{"block_id":"$B"}})")},
      {Closed{}, R"({"type":"block_closed","payload":{"block_id":null}})"},
      {UnknownEvent{.Type = "block_future", .Payload = base::json::Raw{R"({ "a" : [1, 2] })"}},
       R"({"type":"block_future","payload":{ "a" : [1, 2] }})"},
      {UnknownEvent{.Type = "block_future"}, R"({"type":"block_future","payload":{}})"},
  };
  for (const auto& c : cases) {
    auto text = JSONEvent(c.ev).MarshalJSON();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.want);
    auto back = DecodeEvent(*text);
    ASSERT_TRUE(back) << back.error().message();
    // An unknown event with an empty payload cannot come back equal: it is written with {}, so it
    // reads back holding the text {}. That case is compared with {} and the others with the event
    // they started from.
    if (std::holds_alternative<UnknownEvent>(c.ev) && std::get<UnknownEvent>(c.ev).Payload.empty()) {
      EXPECT_EQ(std::get<UnknownEvent>(*back).Payload.text, "{}");
    } else {
      EXPECT_EQ(*back, c.ev) << *text;
    }
  }
}

TEST(JSONEvent, ReadingEdges) {
  // No payload, or an empty one, reads as an empty object.
  for (std::string_view text : {R"({"type":"block_closed"})", R"({"type":"block_closed","payload":null})"}) {
    auto ev = DecodeEvent(text);
    ASSERT_TRUE(ev) << text << ": " << ev.error().message();
    ASSERT_TRUE(std::holds_alternative<Closed>(*ev)) << text;
    // Neither text gives a block_id, so the ID stays zero; reading does not treat a missing ID as
    // an error.
    EXPECT_TRUE(std::get<Closed>(*ev).BlockID.IsZero());
  }
  // An unknown type is carried byte for byte and written back the same.
  std::string unknown = R"({"type":"block_moved","payload":{"z" : 1,"a":"\u00e9"}})";
  auto ev = DecodeEvent(unknown);
  ASSERT_TRUE(ev) << ev.error().message();
  auto* u = std::get_if<UnknownEvent>(&*ev);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Type, "block_moved");
  EXPECT_EQ(u->Payload.text, R"({"z" : 1,"a":"\u00e9"})");
  // The whole text can match only because it already has the written layout: type first, then
  // payload, with no spaces between them.
  EXPECT_EQ(*JSONEvent(*ev).MarshalJSON(), unknown);
  auto bare = DecodeEvent(R"({"type":"block_moved"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<UnknownEvent>(*bare).Payload.text, "{}");
  // An action inside keeps its own envelope's rules.
  auto act = DecodeEvent(Sub(R"({"type":"block_action","payload":{"block_id":"$B","action":{"type":"later","payload":[1]}}})"));
  ASSERT_TRUE(act) << act.error().message();
  // The first Action is the event record, the next its JSONAction holder and the last the optional
  // value in that holder.
  const auto& inner = std::get<Action>(*act).Action.Action;
  ASSERT_TRUE(inner);
  // An action type not known here does not fail the event around it; it is kept as an
  // UnknownAction, even with an array as payload.
  EXPECT_EQ(std::get<::sdk::block::action::UnknownAction>(*inner).Type, "later");
}

TEST(JSONEvent, Failures) {
  // want is only the start of the message. Cases that end in a colon and a space leave the
  // decoder's own wording open.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"payload":{}})", "hosted block event type is required"},
      {R"({"type":"","payload":{}})", "hosted block event type is required"},
      {R"({"type":"block_event","payload":"hi"})", "decoding block_event event payload: "},
      {R"({"type":"block_closed","payload":[]})", "decoding block_closed event payload: "},
      {R"({"type":"block_action","payload":{"action":{"payload":{}}}})", "decoding block_action event payload: "},
      {R"({"type":"block_action"})", "decoding block_action event payload: action is required"},
      {R"({"type":"block_action","payload":{"action":null}})",
       "decoding block_action event payload: action type is required"},
      {R"({"type":"block_closed","payload":{"block_id":"session:x"}})", "decoding block_closed event payload: "},
      {R"("block_closed")", "decoding hosted block event envelope: "},
      {R"({"type":"block_closed"} x)", "decoding hosted block event envelope: "},
      {"", "decoding hosted block event envelope: "},
  };
  // A missing action and a null one fail differently: the first decodes and is then refused with
  // "action is required", the second fails while the payload is read, with "action type is
  // required". Empty input and text after the closing brace fail earlier, at the envelope.
  for (const auto& c : cases) {
    auto ev = DecodeEvent(c.text);
    ASSERT_FALSE(ev) << c.text;
    EXPECT_EQ(ev.error().message().substr(0, c.want.size()), c.want) << c.text << ": " << ev.error().message();
  }
  // The payload's decoder error is wrapped, not replaced.
  auto str = DecodeEvent(R"({"type":"block_event","payload":"hi"})");
  // A message longer than the prefix shows that the decoder's text follows it.
  EXPECT_GT(str.error().message().size(), std::string_view("decoding block_event event payload: ").size());

  // The empty type makes the read fail, and the Closed event held before must still be there
  // afterwards.
  JSONEvent keep(Closed{kBlock});
  EXPECT_TRUE(keep.UnmarshalJSON(R"({"type":""})"));
  EXPECT_EQ(keep, JSONEvent(Closed{kBlock}));

  EXPECT_EQ(JSONEvent().MarshalJSON().error().message(), "hosted block event is required");
  EXPECT_EQ(JSONEvent(UnknownEvent{}).MarshalJSON().error().message(), "unknown hosted block event type is required");
  // An Action with nothing inside is refused when written just as when read, so neither direction
  // lets such an event through.
  auto badAction = JSONEvent(Action{.BlockID = kBlock}).MarshalJSON();
  ASSERT_FALSE(badAction);
  EXPECT_EQ(badAction.error().message(), "encoding block_action event payload: action is required");
}

TEST(JSONEvent, InsideARecord) {
  // A record with an event as its field goes through write_json and read_json, not through direct
  // calls to MarshalJSON and UnmarshalJSON.
  struct Holder {
    JSONEvent Ev;
    JOV_JSON_FIELDS(field(&Holder::Ev, "ev"))
  };
  Holder h{JSONEvent(Closed{kBlock})};
  std::string text = Marshal(h);
  EXPECT_EQ(text, Sub(R"({"ev":{"type":"block_closed","payload":{"block_id":"$B"}}})"));
  // Starts with no event, so an equal Ev afterwards can only come from the text.
  Holder back;
  ASSERT_FALSE(base::json::Unmarshal(text, back));
  EXPECT_EQ(back.Ev, h.Ev);
  EXPECT_EQ(HostedBlockOf(*back.Ev.Event), kBlock);
  EXPECT_EQ(HostedBlockOf(UnknownEvent{"x", {}}), std::nullopt);
}

TEST(BlockFlavor, FromListing) {
  // Name and Flavor are set in the listing but have no place in the result, which takes the title,
  // the description and the schema.
  auto plain = BlockFlavor({.Name = "plain", .Flavor = "c.plain", .Title = "Plain", .Description = "A plain one."});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Title, "Plain");
  EXPECT_EQ(plain->Description, "A plain one.");
  // Nothing was listed as options schema, so success comes with a null Spec; the object schema
  // below gives one that is set.
  EXPECT_EQ(plain->Spec, nullptr);

  auto typed = BlockFlavor({.Title = "T", .Description = "D", .OptionsSchema = base::json::Raw{R"({"type":"object"})"}});
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_NE(typed->Spec, nullptr);

  // The wanted message comes from SchemaFromRaw itself on the same cut-off schema. This checks
  // that BlockFlavor adds nothing to the error, without fixing the decoder's wording here.
  auto want = ::sdk::apitypes::SchemaFromRaw(R"({"type":)");
  ASSERT_FALSE(want);
  auto bad = BlockFlavor({.Title = "T", .Description = "D", .OptionsSchema = base::json::Raw{R"({"type":)"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), want.error().message());
}

}  // namespace
}  // namespace sdk::blockserver::apitypes
