/*
 * Fixes the JSON form of the input events and the schemas that describe it. Values go through
 * Marshal and Unmarshal, and the exact text or error message is compared, so member order,
 * escaping and wording all count. Two policies run through the tests: unknown keys, modifiers and
 * mouse buttons are read leniently and turn into a neutral value, while unknown actions and wheel
 * modes are errors in both directions. Key bindings travel as their text form and report the
 * parser's own errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "internal/jsonschema/schema.h"
#include "sdk/block/input/binding.h"
#include "sdk/block/input/key.h"
#include "sdk/block/input/mouse.h"
#include "sdk/block/input/schema.h"

namespace sdk::block::input {
namespace {

// These are checked while compiling, so a change to a member that alters whether a type satisfies
// Sendable stops the build here. The second line holds KeyBinding outside that set on purpose.
static_assert(Sendable<KeyEvent> && Sendable<MouseEvent> && Sendable<WheelEvent> && Sendable<PasteEvent>);
static_assert(!Sendable<KeyBinding>);

// A failed write is recorded and gives an empty string, so the caller's comparison fails as well
// instead of reading a missing value.
template <class T>
std::string Write(const T& v) {
  auto out = base::json::Marshal(v);
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or("");
}

// The target is value-initialised first, so members absent from the JSON keep their defaults and
// can be compared with a fresh event.
template <class T>
T Read(std::string_view json) {
  T v{};
  base::Error err = base::json::Unmarshal(json, v);
  EXPECT_FALSE(err) << json << ": " << err.message();
  return v;
}

// Success returns "no error", which lets a caller compare one string or, where the wording belongs
// to the JSON reader, merely require something else.
template <class T>
std::string ReadError(std::string_view json) {
  T v{};
  base::Error err = base::json::Unmarshal(json, v);
  return err ? err.message() : "no error";
}

TEST(KeyEventJSON, WritesEveryMember) {
  KeyEvent ev;
  ev.Key = Key::KeyA;
  ev.Mods = Mods::Ctrl | Mods::Shift | Mods::CapsLock;
  ev.ConsumedMods = Mods::Shift;
  ev.Text = "A<";
  ev.UnshiftedCodepoint = 97;
  ev.Action = KeyAction::Repeat;
  EXPECT_EQ(Write(ev),
            R"({"key":"key_a","mods":"shift+ctrl+caps_lock","consumed_mods":"shift","text":"A\u003c",)"
            R"("unshifted_codepoint":97,"composing":false,"action":"repeat"})");
  EXPECT_EQ(Write(KeyEvent{}),
            R"({"key":"unidentified","mods":"","consumed_mods":"","text":"","unshifted_codepoint":0,)"
            R"("composing":false,"action":"press"})");
  EXPECT_EQ(Read<KeyEvent>(Write(ev)), ev);
}

TEST(KeyEventJSON, KeysAndModsNeverFail) {
  struct Case {
    std::string_view key;
    Key want;
  };
  // Names are matched exactly, including case. A name that is not known becomes Unidentified
  // instead of an error, so an event with an unfamiliar key can still be read.
  const Case cases[] = {
      {R"("key_a")", Key::KeyA}, {R"("KEY_A")", Key::Unidentified}, {R"("KeyA")", Key::Unidentified},
      {R"("")", Key::Unidentified}, {R"("numpad_separator")", Key::NumpadSeparator},
  };
  for (const auto& c : cases) {
    auto ev = Read<KeyEvent>(std::string(R"({"key":)") + std::string(c.key) + "}");
    EXPECT_EQ(ev.Key, c.want) << c.key;
  }
  // Commas and blanks work as separators too. Words that are not recognised are skipped: neither
  // "Ctrl" nor "meta" counts here, though both are accepted in a key binding, so the result is
  // None.
  auto ev = Read<KeyEvent>(R"({"mods":"ctrl , shift","consumed_mods":"Ctrl+meta"})");
  EXPECT_EQ(ev.Mods, Mods::Ctrl | Mods::Shift);
  EXPECT_EQ(ev.ConsumedMods, Mods::None);
  // null leaves a member at its value, as for every member.
  ev = Read<KeyEvent>(R"({"key":null,"mods":null,"action":null})");
  EXPECT_EQ(ev, KeyEvent{});
  // Another kind of value is no text at all.
  EXPECT_NE(ReadError<KeyEvent>(R"({"key":20})"), "no error");
  EXPECT_NE(ReadError<KeyEvent>(R"({"mods":1})"), "no error");
}

TEST(KeyEventJSON, Actions) {
  struct Case {
    std::string_view action;
    std::string_view error;  // empty: reads as release
  };
  const Case cases[] = {
      {"1", ""},
      {R"("1")", ""},
      {R"("release")", ""},
      {R"("rel\u0065ase")", ""},
      {" 1 ", ""},
      {"3", "unknown key action 3"},
      {"-1", "unknown key action -1"},
      {R"("3")", "unknown key action 3"},
      {R"("Release")", "unknown key action \"Release\""},
      {R"("")", "unknown key action \"\""},
      {R"("motion")", "unknown key action \"motion\""},
      {R"("\u0000")", "unknown key action \"\\x00\""},
  };
  for (const auto& c : cases) {
    std::string json = std::string(R"({"action":)") + std::string(c.action) + "}";
    KeyEvent ev;
    base::Error err = base::json::Unmarshal(json, ev);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << json << ": " << err.message();
      // Release is the expected value because a fresh event already holds Press; a reader that
      // accepted the text but stored nothing would be caught.
      EXPECT_EQ(ev.Action, KeyAction::Release) << json;
    } else {
      ASSERT_TRUE(err) << json;
      EXPECT_EQ(err.message(), c.error) << json;
    }
  }
  // Neither an integer nor a string.
  for (std::string_view bad : {"true", "[1]", "{}"}) {
    KeyAction a = KeyAction::Press;
    base::Error err = UnmarshalJSON(bad, a);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(err.message().starts_with("decoding key action: ")) << err.message();
  }
  // A number that cannot be an integer: the integer reader's own error.
  for (std::string_view bad : {"1.5", "1e3", "99999999999999999999"}) {
    KeyAction a = KeyAction::Press;
    base::Error err = UnmarshalJSON(bad, a);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(err.message().starts_with("decoding integer value: ")) << err.message();
  }
  // A long name is shown by its start, escaped or not.
  for (std::string_view escape : {"", "\\u0041"}) {
    KeyAction a = KeyAction::Press;
    base::Error err = UnmarshalJSON("\"" + std::string(escape) + std::string(1 << 20, 'A') + "\"", a);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "unknown key action \"" + std::string(60, 'A') + "\"...");
  }
  // Repeat is not the default, so the check can tell an untouched value from one that null had
  // reset.
  KeyAction a = KeyAction::Repeat;
  EXPECT_FALSE(UnmarshalJSON("null", a));
  EXPECT_EQ(a, KeyAction::Repeat);
}

TEST(KeyEventJSON, UnknownActionCannotBeWritten) {
  KeyEvent ev;
  // Writing refuses the value rather than emitting something that could not be read back. The
  // error is the same through the whole event as for the action alone, with no member name in
  // front.
  ev.Action = KeyAction(7);
  auto out = base::json::Marshal(ev);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "unknown key action 7");
  auto one = MarshalJSON(KeyAction(7));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "unknown key action 7");
  EXPECT_EQ(MarshalJSON(KeyAction::Release).value(), R"("release")");
}

TEST(MouseEventJSON, HeldButtons) {
  MouseEvent ev;
  ev.Button = MouseButton::Left;
  ev.X = 3;
  ev.Y = 4;
  EXPECT_EQ(Write(ev),
            R"({"button":"left","mods":"","buttons":null,"x":3,"y":4,"pixel":null,"action":"press"})");

  // The buttons are given as right, eleven but written as eleven, right, in order of their names,
  // which keeps the output stable. An out-of-range button is written as "unknown" instead of
  // failing, unlike an out-of-range action.
  ev.Buttons = MouseButtons{{MouseButton::Right, true}, {MouseButton::Eleven, true}};
  ev.Pixel = Pixel{.X = 30, .Y = -2};
  ev.Action = MouseAction::Motion;
  ev.Button = MouseButton(12);
  EXPECT_EQ(Write(ev), R"({"button":"unknown","mods":"","buttons":{"eleven":true,"right":true},"x":3,"y":4,)"
                       R"("pixel":{"x":30,"y":-2},"action":"motion"})");

  auto back = Read<MouseEvent>(R"({"buttons":{"left":true,"thumb":true,"Left":true},"button":"middle"})");
  ASSERT_TRUE(back.Buttons);
  // Three names give two entries: "thumb" and "Left" are both unknown and fall on the same map
  // key.
  EXPECT_EQ(*back.Buttons, (MouseButtons{{MouseButton::Left, true}, {MouseButton::Unknown, true}}));
  EXPECT_EQ(back.Button, MouseButton::Middle);
  // An empty object and null stay distinct: the first is a known set with nothing held, the second
  // no set at all.
  EXPECT_EQ(Read<MouseEvent>(R"({"buttons":{}})").Buttons, MouseButtons{});
  EXPECT_EQ(Read<MouseEvent>(R"({"buttons":null})").Buttons, std::nullopt);
  EXPECT_EQ(Read<MouseEvent>(R"({"button":"twelve"})").Button, MouseButton::Unknown);
}

TEST(MouseEventJSON, ActionsAndModesRefuseUnknownValues) {
  EXPECT_EQ(Read<MouseEvent>(R"({"action":"release"})").Action, MouseAction::Release);
  EXPECT_EQ(Read<MouseEvent>(R"({"action":2})").Action, MouseAction::Motion);
  // "repeat" is a valid key action but not a mouse action; the two sets of names are separate even
  // though both share press and release.
  EXPECT_EQ(ReadError<MouseEvent>(R"({"action":"repeat"})"), "unknown mouse action \"repeat\"");
  EXPECT_EQ(ReadError<MouseEvent>(R"({"action":5})"), "unknown mouse action 5");
  EXPECT_TRUE(ReadError<MouseEvent>(R"({"action":false})").starts_with("decoding mouse action: "));

  EXPECT_EQ(Read<WheelEvent>(R"({"delta_mode":"page"})").DeltaMode, WheelDeltaMode::Page);
  EXPECT_EQ(Read<WheelEvent>(R"({"delta_mode":"1"})").DeltaMode, WheelDeltaMode::Line);
  EXPECT_EQ(ReadError<WheelEvent>(R"({"delta_mode":"px"})"), "unknown wheel delta mode \"px\"");
  EXPECT_EQ(ReadError<WheelEvent>(R"({"delta_mode":3})"), "unknown wheel delta mode 3");
  EXPECT_TRUE(ReadError<WheelEvent>(R"({"delta_mode":[]})").starts_with("decoding wheel delta mode: "));

  // The values lie just outside the range on either side, -1 below and 3 above, so both ends of
  // the check are covered when writing.
  MouseEvent bad;
  bad.Action = MouseAction(-1);
  EXPECT_EQ(base::json::Marshal(bad).error().message(), "unknown mouse action -1");
  WheelEvent wbad;
  wbad.DeltaMode = WheelDeltaMode(3);
  EXPECT_EQ(base::json::Marshal(wbad).error().message(), "unknown wheel delta mode 3");
  EXPECT_EQ(MarshalJSON(WheelDeltaMode::Line).value(), R"("line")");
  EXPECT_EQ(MarshalJSON(MouseAction::Motion).value(), R"("motion")");
}

TEST(MouseButtonText, NamesAndFallback) {
  EXPECT_EQ(String(MouseButton(12)), "unknown");
  EXPECT_EQ(String(MouseButton(-1)), "unknown");
  EXPECT_EQ(MarshalText(MouseButton::Nine), "nine");
  // Starting from Left shows that the failed lookup overwrites the old value and that case is not
  // ignored. UnmarshalText hides an unknown name this way, whereas ParseMouseButton below returns
  // an error for it.
  MouseButton b = MouseButton::Left;
  UnmarshalText("LEFT", b);
  EXPECT_EQ(b, MouseButton::Unknown);
  EXPECT_EQ(ParseMouseButton("ten").value(), MouseButton::Ten);
  EXPECT_EQ(ParseMouseButton("Ten").error().message(), "unknown mouse button \"Ten\"");
  EXPECT_EQ(ParseMouseButton(std::string(1 << 20, 'T')).error().message(),
            "unknown mouse button \"" + std::string(60, 'T') + "\"...");
}

TEST(WheelEventJSON, FractionalAndNegativeDeltas) {
  WheelEvent ev;
  // The fractions are exact in binary, so they print in full and compare equal after the round
  // trip. A whole number such as -3 is written without a decimal point.
  ev.DeltaX = -0.5;
  ev.DeltaY = 120.25;
  ev.DeltaZ = -3;
  ev.DeltaMode = WheelDeltaMode::Line;
  ev.Mods = Mods::Ctrl;
  EXPECT_EQ(Write(ev), R"({"mods":"ctrl","delta_x":-0.5,"delta_y":120.25,"delta_z":-3,"delta_mode":"line",)"
                       R"("x":0,"y":0,"pixel":null})");
  EXPECT_EQ(Read<WheelEvent>(Write(ev)), ev);
}

TEST(PasteEventJSON, Text) {
  PasteEvent p;
  p.Text = "a&b\n";
  EXPECT_EQ(Write(p), R"({"text":"a\u0026b\n"})");
  EXPECT_EQ(Read<PasteEvent>(Write(p)), p);
}

TEST(KeyBindingJSON, IsItsText) {
  // A small holder shows that bindings work as elements of a list inside another object, using
  // their text form in both directions.
  struct Holder {
    std::vector<KeyBinding> bindings;
    JOV_JSON_FIELDS(field(&Holder::bindings, "bindings"))
  };
  Holder h = Read<Holder>(R"({"bindings":["shift+ctrl+a","[keya]","ctrl++"]})");
  ASSERT_EQ(h.bindings.size(), 3u);
  // Reading normalises, so the output is not the input: modifiers are reordered and [keya] gets
  // its proper case. An error in one element comes out with the binding parser's message, without
  // a list position.
  EXPECT_EQ(Write(h), R"({"bindings":["ctrl+shift+a","[KeyA]","ctrl++"]})");
  EXPECT_EQ(ReadError<Holder>(R"({"bindings":["ctrl+"]})"), "invalid key binding \"ctrl+\"");
  EXPECT_NE(ReadError<Holder>(R"({"bindings":[5]})"), "no error");
}

TEST(InputSchemas, TextTypes) {
  auto key = KeySchema();
  EXPECT_EQ(key->types, std::vector<std::string>{"string"});
  ASSERT_TRUE(key->enum_);
  // Fixes the number of names and three positions: the first, one in the middle and the last, 175
  // being 176 - 1. Inserting or removing a key before one of these places shifts it, so the
  // numbers must be updated together.
  ASSERT_EQ(key->enum_->size(), 176u);
  EXPECT_EQ((*key->enum_)[0], base::json::Value("unidentified"));
  EXPECT_EQ((*key->enum_)[108], base::json::Value("numpad_separator"));
  EXPECT_EQ((*key->enum_)[175], base::json::Value("paste"));
  EXPECT_TRUE(key->description.starts_with("The physical key, named after its W3C KeyboardEvent code"));

  auto mods = ModsSchema();
  // There is no list of allowed values because the text can be any combination of names; the order
  // and the meaning are given in the description instead.
  EXPECT_FALSE(mods->enum_);
  EXPECT_EQ(mods->description,
            "The modifier keys held down, joined with + in this order: shift, ctrl, alt, super, caps_lock, "
            "num_lock, shift_side, ctrl_side, alt_side, super_side. On a Mac, super is the Command key. The lock "
            "names mean the lock is on, and a name ending in _side means the right-hand key of that pair is held. "
            "An empty string means none.");

  auto action = KeyActionSchema();
  // Comparing the written schema also fixes the order of its members and of the three allowed
  // names.
  EXPECT_EQ(internal::jsonschema::Write(*action).value(),
            R"({"description":"What happened to the key: press, release, or repeat while it's held down.",)"
            R"("type":"string","enum":["press","release","repeat"]})");

  auto binding = KeyBindingSchema();
  EXPECT_FALSE(binding->enum_);
  EXPECT_FALSE(binding->pattern);
  EXPECT_TRUE(binding->description.starts_with("A key binding: modifiers, then a key, joined with +"));
  // Fresh objects: a caller may place each in a tree of its own.
  EXPECT_NE(KeySchema(), KeySchema());
}

}  // namespace
}  // namespace sdk::block::input
