// The scanner's reading of a key event payload against the record reader's:
// wherever the scanner takes a text it gives the reader's event, and it
// leaves every text the reader might fold differently to the reader.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "internal/server/registry/routing.h"

namespace internal::server {
namespace {

namespace input = ::sdk::block::input;

// Deeper than the JSON reader and the scanner go, under one member.
constexpr size_t kDeepNesting = 100;

TEST(KeyPayloadScan, AgreesWithTheReader) {
  input::KeyEvent full;
  full.Key = input::Key::KeyA;
  full.Mods = input::Mods::Shift | input::Mods::Ctrl;
  full.ConsumedMods = input::Mods::Shift;
  full.Text = "A";
  full.UnshiftedCodepoint = 'a';
  full.Composing = true;
  full.Action = input::KeyAction::Repeat;
  const std::string written = base::json::Marshal(full).value();

  const struct {
    std::string payload;
    bool scanned;  // whether the scanner takes it (else the reader decides)
  } cases[] = {
      // The forms clients write.
      {written, true},
      {"{}", true},
      {R"( { "key" : "key_a" , "text" : "a" } )", true},
      {R"({"KEY":"key_a","Mods":"ctrl","Consumed_Mods":"shift","TEXT":"x"})", true},
      {R"({"key":null,"mods":null,"text":null,"unshifted_codepoint":null,"composing":null,"action":null})", true},
      {R"({"key":"no such key","mods":" shift , cmd + nonsense"})", true},
      {"{\"text\":\"\xc3\xa9\xe2\x82\xac\"}", true},
      {R"({"unshifted_codepoint":-2147483648})", true},
      {R"({"unshifted_codepoint":2147483647})", true},
      {R"({"unshifted_codepoint":-0})", true},
      {R"({"action":1})", true},
      {R"({"action":"release"})", true},
      {R"({"action":"2"})", true},
      {R"({"composing":false})", true},
      {R"({"action":"re\u006cease"})", true},  // the action's own codec reads its raw text
      // Repeated members, also under another case: the reader's last one wins.
      {R"({"key":"key_a","key":"key_b"})", false},
      {R"({"text":"a","TEXT":"b"})", false},
      {R"({"text":"a","text":null})", false},
      // Names the reader folds or decodes.
      {R"({"k\u0065y":"key_a"})", false},
      {"{\"\xe2\x84\xaa" "ey\":\"key_a\"}", false},  // the Kelvin sign folds to k
      {"{\"mod\xc5\xbf\":\"shift\"}", false},       // the long s folds to s
      {R"({"keys":"key_a"})", false},
      // Values the reader decodes, replaces or refuses.
      {R"({"text":"a\nb"})", false},
      {R"({"text":"\u00e9"})", false},
      {"{\"text\":\"\xff\"}", false},
      {"{\"key\":\"Key\xc3\"}", false},
      {R"({"key":1})", false},
      {R"({"text":true})", false},
      {R"({"unshifted_codepoint":2147483648})", false},
      {R"({"unshifted_codepoint":-2147483649})", false},
      {R"({"unshifted_codepoint":97.0})", false},
      {R"({"unshifted_codepoint":1e2})", false},
      {R"({"unshifted_codepoint":"97"})", false},
      {R"({"composing":1})", false},
      {R"({"composing":"true"})", false},
      {R"({"action":3})", false},
      {R"({"action":"Release"})", false},
      {R"({"action":1.5})", false},
      // Unknown members, and texts that are no object.
      {R"({"key":"key_a","extra":{"deep":[1]}})", false},
      {R"({"key":"key_a",})", false},
      {R"({"key":"key_a"} x)", false},
      {R"({"key":"key_a")", false},
      {"null", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    input::KeyEvent want;
    base::Error err = base::json::Unmarshal(c.payload, want);
    auto got = scanKeyEventPayload(c.payload);
    EXPECT_EQ(got.has_value(), c.scanned);
    if (got) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(*got, want);
    }
    // Through the event decoder the answer is the reader's, whichever reads it.
    auto ev = decodeBlockEventPayload("key", c.payload);
    ASSERT_EQ(bool(ev), !err);
    if (ev) {
      EXPECT_EQ(std::get<input::KeyEvent>(*ev), want);
    }
  }
  EXPECT_EQ(*scanKeyEventPayload(written), full);
}

// What block.event's arguments decode to without the one walk: the
// scanner's reading where it applies, else the full decode.
base::Result<DecodedBlockEvent> specifiedBlockEvent(std::string_view args) {
  if (auto fast = decodeBlockEventInputFast(args)) return std::move(*fast);
  return decodeBlockEventInputFallback(args);
}

TEST(BlockEventOnePass, TakesTheWrittenFormsAndGivesWayOnTheRest) {
  const std::string sid = apitypes::NewSessionID().String(), bid = apitypes::NewBlockID().String();
  const std::string ids = R"("session_id":")" + sid + R"(","block_id":")" + bid + R"(")";
  input::KeyEvent key;
  key.Mods = input::Mods::Shift;
  key.ConsumedMods = input::Mods::Shift;
  key.Text = "A";
  key.UnshiftedCodepoint = 'a';
  const std::string written = base::json::Marshal(key).value();
  const struct {
    std::string args;
    bool onePass;  // read in the one walk (else another reading decides)
  } cases[] = {
      // What clients write, in any member order and spacing.
      {"{" + ids + R"(,"event":{"type":"key","payload":)" + written + "}}", true},
      {R"({"event":{"type":"key","payload":)" + written + "}," + ids + "}", true},
      {" {\n" + ids + R"( , "event" : { "payload" : {"text":"a"} , "type" : "key" } } )", true},
      {"{" + ids + R"(,"event":{"type":"key"}})", true},
      {"{" + ids + R"(,"event":{"type":"key","payload":{}}})", true},
      {"{" + ids + R"(,"EVENT":{"Type":"key","PAYLOAD":{"TEXT":"b","Mods":"ctrl"}}})", true},
      {"{" + ids + R"(,"event":{"type":"key","payload":{"key":null,"composing":true,"action":"release"}}})", true},
      {"{" + ids + R"(,"event":{"type":"paste","payload":{"text":"a\tb"}}})", true},
      {"{" + ids + R"(,"event":{"type":"focus"}})", true},
      {"{" + ids + R"(,"event":{"type":"no_such","payload":[1, {"x":2}]}})", true},
      {"{" + ids + R"(,"event":{"type":"key","payload":{"text":"a"},"extra":[1]}})", true},
      {"{" + ids + R"(,"x":{"deep":[[{"a":1}]]}})", true},
      {"{" + ids + "}", true},
      {R"({"session_id":null,"block_id":null})", true},
      {"", true},
      {"{}", true},
      // A key payload the scanner leaves to the reader, read as written.
      {"{" + ids + R"(,"event":{"type":"key","payload":{"text":"\u00e9"}}})", false},
      {"{" + ids + R"(,"event":{"type":"key","payload":{"key":"key_a","KEY":"key_b"}}})", false},
      {"{" + ids + R"(,"event":{"type":"key","payload":{"key":"key_a","x":1}}})", false},
      {"{" + ids + R"(,"event":{"type":"key","payload":{"text":1}}})", false},
      // Repeated, escaped or folded members, at either level.
      {"{" + ids + R"(,"session_id":null})", false},
      {"{" + ids + R"(,"event":{"type":"key"},"Event":null})", false},
      {"{" + ids + R"(,"event":{"type":"key","type":"paste"}})", false},
      {"{" + ids + R"(,"event":{"type":"key","payload":{},"payload":{}}})", false},
      {"{" + ids + R"(,"ev\u0065nt":{"type":"key"}})", false},
      {"{" + ids + R"(,"event":{"typ\u0065":"key"}})", false},
      {"{" + ids + R"(,"\u0078":1})", false},
      // Values of another kind or form, and failures.
      {"{" + ids + R"(,"event":null})", false},
      {"{" + ids + R"(,"event":[]})", false},
      {"{" + ids + R"(,"event":{"type":"k\u0065y"}})", false},
      {"{" + ids + R"(,"event":{"type":""}})", false},
      {"{" + ids + R"(,"event":{"type":5}})", false},
      {"{" + ids + R"(,"event":{"payload":{}}})", false},
      {"{" + ids + R"(,"event":{"type":"paste","payload":{"text":5}}})", false},
      {R"({"session_id":"session:zz"})", false},
      {R"({"session_id":")" + bid + R"("})", false},
      {R"({"block_id":5})", false},
      // Not one well-formed object.
      {"{" + ids + R"(,"event":{"type":"key","payload":{"text":"a",}}})", false},
      {"{" + ids + R"(,"event":{"type":"key","payload":{"text":"a"}})", false},
      {"{" + ids + "} x", false},
      {"{" + ids + "}{}", false},
      {"{" + ids + R"(,"x":)" + std::string(kDeepNesting, '[') + std::string(kDeepNesting, ']') + "}", false},
      {"[]", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 160));
    auto want = specifiedBlockEvent(c.args);
    // What the record held before does not leak into the answer.
    DecodedBlockEvent one{apitypes::NewSessionID(), apitypes::NewBlockID(), std::nullopt};
    const bool took = decodeBlockEventInputOnePass(c.args, one);
    EXPECT_EQ(took, c.onePass);
    if (took) {
      ASSERT_TRUE(want) << want.error().message();
      EXPECT_EQ(one, *want);
      auto full = decodeBlockEventInputFallback(c.args);
      ASSERT_TRUE(full) << full.error().message();
      EXPECT_EQ(one, *full);
    }
    // Routing answers what the two readings answer, whichever reads it.
    auto routed = decodeBlockEventInput(c.args);
    ASSERT_EQ(bool(routed), bool(want));
    if (routed) {
      EXPECT_EQ(*routed, *want);
    } else {
      EXPECT_EQ(routed.error().message(), want.error().message());
    }
  }
}

}  // namespace
}  // namespace internal::server
