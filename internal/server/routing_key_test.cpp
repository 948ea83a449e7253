// The scanner's reading of a key event payload against the record reader's:
// wherever the scanner takes a text it gives the reader's event, and it
// leaves every text the reader might fold differently to the reader.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "internal/server/routing.h"

namespace internal::server {
namespace {

namespace input = ::sdk::block::input;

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

}  // namespace
}  // namespace internal::server
