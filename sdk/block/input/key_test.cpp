/*
 * Pins down the text forms of keys and modifier sets. Key tests check chosen numbers against
 * literal names, then walk the whole table for uniqueness and round trips, then cover numbers and
 * names outside it. Modifier tests do the same with fixed output, lenient input and every
 * combination of the named bits. Readers are mostly handed a variable that already holds some
 * other value, so one that left it untouched would be caught.
 */
#include "sdk/block/input/key.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace sdk::block::input {
namespace {

// The expected pairs are written out by hand rather than taken from the key list, so an entry
// inserted or moved there fails here. A round trip alone would not notice, since both directions
// would shift together.
TEST(KeyNames, NumbersAndNamesOfTheTable) {
  struct Case {
    int64_t value;
    std::string_view name;
  };
  // The ends of every run and every place where the order is not the obvious
  // one; the terminal relies on these numbers.
  const Case cases[] = {
      {0, "unidentified"},      {1, "backquote"},         {5, "comma"},
      {6, "digit_0"},           {15, "digit_9"},          {16, "equal"},
      {19, "intl_yen"},         {20, "key_a"},            {45, "key_z"},
      {46, "minus"},            {50, "slash"},            {51, "alt_left"},
      {58, "enter"},            {63, "space"},            {64, "tab"},
      {68, "delete"},           {73, "page_down"},        {74, "page_up"},
      {75, "arrow_down"},       {78, "arrow_up"},         {79, "num_lock"},
      {80, "numpad_0"},         {89, "numpad_9"},         {90, "numpad_add"},
      {104, "numpad_multiply"}, {107, "numpad_subtract"}, {108, "numpad_separator"},
      {109, "numpad_up"},       {110, "numpad_down"},     {111, "numpad_right"},
      {112, "numpad_left"},     {119, "numpad_page_down"}, {120, "escape"},
      {121, "f1"},              {145, "f25"},             {146, "fn"},
      {150, "pause"},           {159, "launch_app_1"},    {166, "media_track_previous"},
      {172, "wake_up"},         {173, "copy"},            {175, "paste"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(Key(c.value)), c.name) << c.value;
    auto k = ParseKey(c.name);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(k) << c.name;
    EXPECT_EQ(int64_t(*k), c.value) << c.name;
  }
  EXPECT_EQ(Key::Paste, Key(175));
  EXPECT_EQ(Key::NumpadSeparator, Key(108));
}

// Two keys sharing a name would fail twice: the second insert is refused, and the name reads back
// as the lower number.
TEST(KeyNames, EveryValueHasADistinctNameThatReadsBack) {
  std::set<std::string_view> seen;
  for (int i = 0; i < kKeyCount; ++i) {
    std::string_view name = String(Key(i));
    EXPECT_TRUE(seen.insert(name).second) << name;
    // -1 is no table number, so the comparison below passes only if the reader stored a value.
    Key k = Key(-1);
    UnmarshalText(name, k);
    EXPECT_EQ(int64_t(k), i) << name;
    EXPECT_EQ(MarshalText(Key(i)), name);
  }
  EXPECT_EQ(seen.size(), 176u);
}

// Covers both edges, one past the last key and one below the first, and shows that AppendText
// keeps what the buffer already holds.
TEST(KeyNames, OutOfRangePrintsUnidentified) {
  EXPECT_EQ(String(Key(176)), "unidentified");
  EXPECT_EQ(String(Key(-1)), "unidentified");
  std::string buf = "x:";
  AppendText(buf, Key(1000));
  EXPECT_EQ(buf, "x:unidentified");
}

TEST(KeyNames, UnknownTextReadsAsUnidentified) {
  for (std::string_view text : {"KEY_A", "KeyA", "key_a ", "", "nope"}) {
    // Starts from a real key, so Unidentified afterwards proves that a miss overwrites the
    // variable.
    Key k = Key::KeyB;
    UnmarshalText(text, k);
    EXPECT_EQ(k, Key::Unidentified) << text;
  }
  Key k = Key::Unidentified;
  UnmarshalText("key_a", k);
  EXPECT_EQ(k, Key::KeyA);
  EXPECT_EQ(int64_t(k), 20);
}

// The same kind of text that the lenient reader turns into Unidentified must be an error here.
TEST(KeyNames, ParseKeyRefusesUnknownNames) {
  auto k = ParseKey("Key_A");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "unknown key \"Key_A\"");
  // A name of 1,048,576 characters must not end up whole in the message: 60 are kept, and the dots
  // stand outside the closing quote.
  auto long_name = ParseKey(std::string(1 << 20, 'K'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message(), "unknown key \"" + std::string(60, 'K') + "\"...");
}

// Output follows the table, not the order of the operands: Super | Alt prints "alt+super".
TEST(ModsText, PrintsInTableOrder) {
  struct Case {
    Mods mods;
    std::string_view text;
  };
  const Case cases[] = {
      {Mods::None, ""},
      {Mods::Ctrl | Mods::Shift, "shift+ctrl"},
      {Mods::Super | Mods::Alt, "alt+super"},
      {Mods(0x03FF), "shift+ctrl+alt+super+caps_lock+num_lock+shift_side+ctrl_side+alt_side+super_side"},
      {Mods(0xFC00), ""},  // bits outside the table are not shown
      {Mods(0x8001), "shift"},
      {Mods::CapsLock | Mods::AltSide, "caps_lock+alt_side"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.mods), c.text);
    EXPECT_EQ(MarshalText(c.mods), c.text);
  }
}

// Accepts stray separators, blanks, repeats and aliases; a piece that is no exact name adds
// nothing and leaves its neighbours intact.
TEST(ModsText, ReadsLeniently) {
  struct Case {
    std::string_view text;
    Mods mods;
  };
  const Case cases[] = {
      {"", Mods::None},
      {"shift+ctrl", Mods::Shift | Mods::Ctrl},
      {"ctrl , shift", Mods::Shift | Mods::Ctrl},
      {"ctrl++,,shift", Mods::Shift | Mods::Ctrl},
      {"+ctrl+", Mods::Ctrl},
      {" \t ", Mods::None},
      {"Ctrl", Mods::None},  // names are exact and lower case
      {"meta", Mods::None},  // an alias of bindings, not of this text form
      {"cmd+option", Mods::Super | Mods::Alt},
      {"command+opt+control", Mods::Super | Mods::Alt | Mods::Ctrl},
      {"caps_lock+num_lock+bogus", Mods::CapsLock | Mods::NumLock},
      {"shift_side+ctrl_side+alt_side+super_side", Mods::ShiftSide | Mods::CtrlSide | Mods::AltSide | Mods::SuperSide},
      {"shift+shift", Mods::Shift},
      {"\xc2\xa0shift\xe3\x80\x80", Mods::Shift},  // Unicode blanks are trimmed too
  };
  for (const auto& c : cases) {
    // Super is set beforehand so that a reader merging into the old value would show an extra bit
    // in the cases that expect none.
    Mods m = Mods::Super;
    UnmarshalText(c.text, m);
    EXPECT_EQ(uint16_t(m), uint16_t(c.mods)) << c.text;
  }
}

TEST(ModsText, EverySetRoundTrips) {
  // The ten named bits fill 0x000 to 0x3FF, so this covers all 1024 sets; higher bits are not
  // printed and could not come back.
  for (uint32_t bits = 0; bits < 0x400; ++bits) {
    Mods m = Mods::Shift;
    UnmarshalText(String(Mods(bits)), m);
    ASSERT_EQ(uint16_t(m), bits);
  }
}

}  // namespace
}  // namespace sdk::block::input
