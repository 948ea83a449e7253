/*
 * Checks the key, mouse, paste and focus encoders byte for byte. The larger tests are tables: each
 * row gives the encoder's settings, one event and the bytes wanted, and a loop runs each row
 * through a fresh encoder so that no state carries over. Small builders fill in events and
 * options, leaving a row to name only what matters to it. The tests that follow a terminal's modes
 * write control sequences to a real Terminal and then have the encoder copy its state with
 * set_from_terminal, which must be called again after each change.
 */
#include "blocks/terminal/internal/emu/input.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/text/format.h"
#include "blocks/terminal/internal/emu/capabilities.h"
#include "blocks/terminal/internal/emu/terminal.h"

namespace blocks::terminal::internal::emu {
namespace {

namespace in = ::sdk::block::input;
using in::Key;
using in::KeyAction;
using in::Mods;

// The defaults describe a plain press with no text. An unshifted code point of 0 means that the
// event names none, in which case the encoder is expected to fall back to the key's US character:
// Ctrl with KeyA and no code point still gives 0x01.
in::KeyEvent K(Key k, Mods m = Mods::None, std::string text = "", int32_t unshifted = 0,
               KeyAction a = KeyAction::Press) {
  in::KeyEvent ev;
  ev.Key = k;
  ev.Mods = m;
  ev.Text = std::move(text);
  ev.UnshiftedCodepoint = unshifted;
  ev.Action = a;
  return ev;
}

// One row of a key table. opts replaces the encoder's whole option set, so a row depends on
// nothing but what it holds.
struct KeyCase {
  const char* name;
  KeyEncoderOptions opts;
  in::KeyEvent ev;
  std::optional<std::string> want;  // nullopt: no bytes
};

// The default options, except that Alt counts as a modifier. With option_as_alt off, an Alt that
// the layout consumed to make a character must not add an ESC prefix, which only the composeAlt
// row wants.
KeyEncoderOptions Legacy() {
  KeyEncoderOptions o;
  o.option_as_alt = true;
  return o;
}
// Takes the options by value and returns the changed copy, so the base set stays as it was and
// calls can be stacked: the "alt 1039" row starts from noAltPrefix and turns on one more field.
KeyEncoderOptions With(KeyEncoderOptions o, auto fn) {
  fn(o);
  return o;
}
// The argument is the sum of the kKitty bits. Kitty(5) is disambiguate (1) plus alternates (4),
// Kitty(24) is report all (8) plus text (16), and Kitty(31) sets all five.
KeyEncoderOptions Kitty(uint8_t flags) {
  return With(Legacy(), [&](auto& o) { o.kitty_flags = flags; });
}

// Covers legacy, modifyOtherKeys 2 and kitty output for events that carry the text a client would
// send. The same chord appears under several modes on purpose: Ctrl+A is 0x01 in legacy, CSI
// 27;5;97~ under modifyOtherKeys and CSI 97;5u under kitty flag 1.
TEST(KeyEncoderTest, Table) {
  // DECCKM changes only unmodified cursor keys: Up becomes ESC O A, but Ctrl+Left must stay CSI
  // 1;5D because the SS3 form has no place for the modifier.
  const auto ck = With(Legacy(), [](auto& o) { o.cursor_keys = true; });
  // In application mode Numpad5 sends ESC O u instead of its digit. With NumLock held the text
  // wins while ignore_keypad_with_numlock keeps its default of true; one row turns that off and
  // wants ESC O k for the plus key.
  const auto kp = With(Legacy(), [](auto& o) { o.keypad_application = true; });
  // These rows name the character that Shift produces: Ctrl+Shift+A is m = 1 + 1 + 4 = 6 with code
  // 65, where the kitty row for the same chord keeps the unshifted 97. Shift alone on a letter
  // stays plain text, yet Shift+Enter is reported, as 27;2;13.
  const auto mok = With(Legacy(), [](auto& o) { o.modify_other_keys = 2; });
  const auto lnm = With(Legacy(), [](auto& o) { o.linefeed = true; });
  // Mode 67 swaps what plain Backspace sends, from 0x7f to 0x08. Without the mode, 0x08 is what
  // Ctrl+Backspace gives.
  const auto bs = With(Legacy(), [](auto& o) { o.backarrow_sends_bs = true; });
  // Both Alt switches are off here, since alt_sends_escape is false by default. Either one alone
  // is enough for the ESC prefix; with neither, Alt+A is just "a".
  const auto noAltPrefix = With(Legacy(), [](auto& o) { o.alt_esc_prefix = false; });
  // The row that uses this marks Alt as consumed: the layout already turned Alt+L into "@", so the
  // result is that one character with no ESC before it.
  const auto composeAlt = With(Legacy(), [](auto& o) { o.option_as_alt = false; });
  // Two spellings in the table are deliberate. A literal such as "\x1b" "a" is split because a hex
  // escape takes in every hex digit after it, so a joined "\x1ba" would be read as one number. The
  // NUL wanted for Ctrl+Space is built as std::string(1, '\0') because a string made from the
  // literal "\0" would be empty. Modifier sums can be checked by hand: Ctrl+Alt+Shift+Super is 1 +
  // 4 + 2 + 1 + 8 = 16.
  const KeyCase cases[] = {
      {"text", Legacy(), K(Key::KeyA, Mods::None, "a", 'a'), "a"},
      {"shifted text", Legacy(), K(Key::KeyA, Mods::Shift, "A", 'a'), "A"},
      {"utf8 text", Legacy(), K(Key::KeyE, Mods::None, "é", 'e'), "é"},
      {"ctrl+a", Legacy(), K(Key::KeyA, Mods::Ctrl, "", 'a'), "\x01"},
      {"ctrl+c with text", Legacy(), K(Key::KeyC, Mods::Ctrl, "\x03", 'c'), "\x03"},
      {"ctrl+space", Legacy(), K(Key::Space, Mods::Ctrl, "", ' '), std::string(1, '\0')},
      {"ctrl+[", Legacy(), K(Key::BracketLeft, Mods::Ctrl, "", '['), "\x1b"},
      {"ctrl+\\", Legacy(), K(Key::Backslash, Mods::Ctrl, "", '\\'), "\x1c"},
      {"ctrl+]", Legacy(), K(Key::BracketRight, Mods::Ctrl, "", ']'), "\x1d"},
      {"ctrl+/", Legacy(), K(Key::Slash, Mods::Ctrl, "", '/'), "\x1f"},
      {"ctrl+8", Legacy(), K(Key::Digit8, Mods::Ctrl, "", '8'), "\x7f"},
      {"ctrl+a without unshifted uses the US key", Legacy(), K(Key::KeyA, Mods::Ctrl), "\x01"},
      {"alt+a", Legacy(), K(Key::KeyA, Mods::Alt, "a", 'a'), "\x1b" "a"},
      {"alt+ctrl+a", Legacy(), K(Key::KeyA, Mods::Alt | Mods::Ctrl, "", 'a'), "\x1b\x01"},
      {"alt without 1036 or 1039", noAltPrefix, K(Key::KeyA, Mods::Alt, "a", 'a'), "a"},
      {"alt 1039", With(noAltPrefix, [](auto& o) { o.alt_sends_escape = true; }),
       K(Key::KeyA, Mods::Alt, "a", 'a'), "\x1b" "a"},
      {"alt consumed by layout, no option-as-alt", composeAlt,
       [] { auto e = K(Key::KeyL, Mods::Alt, "@", 'l'); e.ConsumedMods = Mods::Alt; return e; }(), "@"},
      {"enter", Legacy(), K(Key::Enter), "\r"},
      {"enter under LNM", lnm, K(Key::Enter), "\r\n"},
      {"alt+enter", Legacy(), K(Key::Enter, Mods::Alt), "\x1b\r"},
      {"tab", Legacy(), K(Key::Tab), "\t"},
      {"shift+tab", Legacy(), K(Key::Tab, Mods::Shift), "\x1b[Z"},
      {"backspace", Legacy(), K(Key::Backspace), "\x7f"},
      {"ctrl+backspace", Legacy(), K(Key::Backspace, Mods::Ctrl), "\x08"},
      {"backspace under 67", bs, K(Key::Backspace), "\x08"},
      {"escape", Legacy(), K(Key::Escape), "\x1b"},
      {"up", Legacy(), K(Key::ArrowUp), "\x1b[A"},
      {"up under DECCKM", ck, K(Key::ArrowUp), "\x1bOA"},
      {"shift+up", Legacy(), K(Key::ArrowUp, Mods::Shift), "\x1b[1;2A"},
      {"ctrl+left under DECCKM", ck, K(Key::ArrowLeft, Mods::Ctrl), "\x1b[1;5D"},
      {"ctrl+alt+shift+super right", Legacy(),
       K(Key::ArrowRight, Mods::Ctrl | Mods::Alt | Mods::Shift | Mods::Super), "\x1b[1;16C"},
      {"home", Legacy(), K(Key::Home), "\x1b[H"},
      {"end under DECCKM", ck, K(Key::End), "\x1bOF"},
      {"f1", Legacy(), K(Key::F1), "\x1bOP"},
      {"ctrl+f4", Legacy(), K(Key::F4, Mods::Ctrl), "\x1b[1;5S"},
      {"f5", Legacy(), K(Key::F5), "\x1b[15~"},
      {"f12", Legacy(), K(Key::F12), "\x1b[24~"},
      {"shift+f5", Legacy(), K(Key::F5, Mods::Shift), "\x1b[15;2~"},
      {"f20", Legacy(), K(Key::F20), "\x1b[34~"},
      {"insert", Legacy(), K(Key::Insert), "\x1b[2~"},
      {"alt+delete", Legacy(), K(Key::Delete, Mods::Alt), "\x1b[3;3~"},
      {"page up", Legacy(), K(Key::PageUp), "\x1b[5~"},
      {"page down ctrl", Legacy(), K(Key::PageDown, Mods::Ctrl), "\x1b[6;5~"},
      {"numpad 5 numeric", Legacy(), K(Key::Numpad5, Mods::None, "5", '5'), "5"},
      {"numpad 5 application", kp, K(Key::Numpad5, Mods::None, "5", '5'), "\x1bOu"},
      {"numpad enter application", kp, K(Key::NumpadEnter), "\x1bOM"},
      {"numpad + with numlock under 1035", kp, K(Key::NumpadAdd, Mods::NumLock, "+", '+'), "+"},
      {"numpad + with numlock without 1035",
       With(kp, [](auto& o) { o.ignore_keypad_with_numlock = false; }),
       K(Key::NumpadAdd, Mods::NumLock, "+", '+'), "\x1bOk"},
      {"numpad enter numeric", Legacy(), K(Key::NumpadEnter), "\r"},
      {"repeat counts as press", Legacy(), K(Key::KeyA, Mods::None, "a", 'a', KeyAction::Repeat), "a"},
      {"unknown action counts as press", Legacy(), K(Key::KeyA, Mods::None, "a", 'a', KeyAction(9)), "a"},
      {"release gives nothing", Legacy(), K(Key::KeyA, Mods::None, "a", 'a', KeyAction::Release), std::nullopt},
      {"composing gives nothing", Legacy(), [] { auto e = K(Key::Quote, Mods::None, "'", '\''); e.Composing = true; return e; }(), std::nullopt},
      {"modifier key alone", Legacy(), K(Key::ShiftLeft, Mods::Shift), std::nullopt},
      {"unknown key number", Legacy(), K(Key(5000), Mods::None, "x"), std::nullopt},
      {"negative key number", Legacy(), K(Key(-1), Mods::None, "x"), std::nullopt},
      {"invalid utf8 text", Legacy(), K(Key::Unidentified, Mods::None, "\xff\xfe"), std::nullopt},
      {"control text is not typed", Legacy(), K(Key::Unidentified, Mods::None, "\x1b[201~"), std::nullopt},
      // modifyOtherKeys 2
      {"mok ctrl+a", mok, K(Key::KeyA, Mods::Ctrl, "", 'a'), "\x1b[27;5;97~"},
      {"mok alt+a", mok, K(Key::KeyA, Mods::Alt, "a", 'a'), "\x1b[27;3;97~"},
      {"mok ctrl+shift+a", mok, K(Key::KeyA, Mods::Ctrl | Mods::Shift, "A", 'a'), "\x1b[27;6;65~"},
      {"mok shift+a stays text", mok, K(Key::KeyA, Mods::Shift, "A", 'a'), "A"},
      {"mok plain a", mok, K(Key::KeyA, Mods::None, "a", 'a'), "a"},
      {"mok ctrl+enter", mok, K(Key::Enter, Mods::Ctrl), "\x1b[27;5;13~"},
      {"mok shift+enter", mok, K(Key::Enter, Mods::Shift), "\x1b[27;2;13~"},
      {"mok shift+tab stays CSI Z", mok, K(Key::Tab, Mods::Shift), "\x1b[Z"},
      {"mok ctrl+tab", mok, K(Key::Tab, Mods::Ctrl), "\x1b[27;5;9~"},
      {"mok alt+escape", mok, K(Key::Escape, Mods::Alt), "\x1b[27;3;27~"},
      {"mok ctrl+up keeps the cursor form", mok, K(Key::ArrowUp, Mods::Ctrl), "\x1b[1;5A"},
      // kitty flag 1: disambiguate
      {"k1 a", Kitty(1), K(Key::KeyA, Mods::None, "a", 'a'), "a"},
      {"k1 shift+a", Kitty(1), K(Key::KeyA, Mods::Shift, "A", 'a'), "A"},
      {"k1 ctrl+a", Kitty(1), K(Key::KeyA, Mods::Ctrl, "", 'a'), "\x1b[97;5u"},
      {"k1 alt+a", Kitty(1), K(Key::KeyA, Mods::Alt, "a", 'a'), "\x1b[97;3u"},
      {"k1 ctrl+shift+a", Kitty(1), K(Key::KeyA, Mods::Ctrl | Mods::Shift, "A", 'a'), "\x1b[97;6u"},
      {"k1 escape", Kitty(1), K(Key::Escape), "\x1b[27u"},
      {"k1 enter", Kitty(1), K(Key::Enter), "\r"},
      {"k1 tab", Kitty(1), K(Key::Tab), "\t"},
      {"k1 backspace", Kitty(1), K(Key::Backspace), "\x7f"},
      {"k1 shift+enter", Kitty(1), K(Key::Enter, Mods::Shift), "\x1b[13;2u"},
      {"k1 ctrl+backspace", Kitty(1), K(Key::Backspace, Mods::Ctrl), "\x1b[127;5u"},
      {"k1 up", Kitty(1), K(Key::ArrowUp), "\x1b[A"},
      {"k1 shift+up", Kitty(1), K(Key::ArrowUp, Mods::Shift), "\x1b[1;2A"},
      {"k1 f1", Kitty(1), K(Key::F1), "\x1b[P"},
      {"k1 f3", Kitty(1), K(Key::F3), "\x1b[13~"},
      {"k1 f5", Kitty(1), K(Key::F5), "\x1b[15~"},
      {"k1 f13", Kitty(1), K(Key::F13), "\x1b[57376u"},
      {"k1 numpad 1", Kitty(1), K(Key::Numpad1, Mods::None, "1", '1'), "\x1b[57400u"},
      {"k1 modifier key alone", Kitty(1), K(Key::ShiftLeft, Mods::Shift), std::nullopt},
      {"k1 release", Kitty(1), K(Key::KeyA, Mods::Ctrl, "", 'a', KeyAction::Release), std::nullopt},
      {"k1 caps lock does not change text", Kitty(1), K(Key::KeyA, Mods::CapsLock, "A", 'a'), "A"},
      // flag 2: event types
      {"k3 repeat", Kitty(3), K(Key::KeyA, Mods::Ctrl, "", 'a', KeyAction::Repeat), "\x1b[97;5:2u"},
      {"k3 release", Kitty(3), K(Key::KeyA, Mods::Ctrl, "", 'a', KeyAction::Release), "\x1b[97;5:3u"},
      {"k3 release of plain a", Kitty(3), K(Key::KeyA, Mods::None, "a", 'a', KeyAction::Release), "\x1b[97;1:3u"},
      {"k3 release of up", Kitty(3), K(Key::ArrowUp, Mods::None, "", 0, KeyAction::Release), "\x1b[1;1:3A"},
      {"k3 repeat of f5", Kitty(3), K(Key::F5, Mods::None, "", 0, KeyAction::Repeat), "\x1b[15;1:2~"},
      {"k3 release of enter", Kitty(3), K(Key::Enter, Mods::None, "", 0, KeyAction::Release), std::nullopt},
      {"k3 press of a is text", Kitty(3), K(Key::KeyA, Mods::None, "a", 'a'), "a"},
      {"k2 unknown action is a press", Kitty(3), K(Key::KeyA, Mods::Ctrl, "", 'a', KeyAction(7)), "\x1b[97;5u"},
      // flag 4: alternate keys
      {"k5 ctrl+shift+a", Kitty(5), K(Key::KeyA, Mods::Ctrl | Mods::Shift, "A", 'a'), "\x1b[97:65;6u"},
      // flag 8: all keys as escape codes
      {"k8 a", Kitty(8), K(Key::KeyA, Mods::None, "a", 'a'), "\x1b[97u"},
      {"k8 shift+a", Kitty(8), K(Key::KeyA, Mods::Shift, "A", 'a'), "\x1b[97;2u"},
      {"k8 enter", Kitty(8), K(Key::Enter), "\x1b[13u"},
      {"k8 tab", Kitty(8), K(Key::Tab), "\x1b[9u"},
      {"k8 left shift", Kitty(8), K(Key::ShiftLeft, Mods::Shift), "\x1b[57441;2u"},
      {"k8 caps lock reported", Kitty(8), K(Key::KeyA, Mods::CapsLock, "A", 'a'), "\x1b[97;65u"},
      {"k10 release of enter", Kitty(10), K(Key::Enter, Mods::None, "", 0, KeyAction::Release), "\x1b[13;1:3u"},
      // flag 16: associated text
      {"k24 a", Kitty(24), K(Key::KeyA, Mods::None, "a", 'a'), "\x1b[97;1;97u"},
      {"k24 shift+a", Kitty(24), K(Key::KeyA, Mods::Shift, "A", 'a'), "\x1b[97;2;65u"},
      {"k24 two code points", Kitty(24), K(Key::KeyE, Mods::None, "e\xcc\x81", 'e'), "\x1b[101;1;101:769u"},
      {"k24 ctrl+a has no text", Kitty(24), K(Key::KeyA, Mods::Ctrl, "", 'a'), "\x1b[97;5u"},
      {"k16 alone stays text", Kitty(16), K(Key::KeyA, Mods::None, "a", 'a'), "a"},
      {"k31 shift+a release", Kitty(31), K(Key::KeyA, Mods::Shift, "A", 'a', KeyAction::Release), "\x1b[97:65;2:3u"},
  };
  for (const auto& c : cases) {
    KeyEncoder enc;
    // options() returns a reference, so this assigns the whole struct directly and no Terminal is
    // needed.
    enc.options() = c.opts;
    std::string out;
    bool ok = enc.encode(c.ev, out);
    // A row without wanted bytes makes two demands: encode returns false, and out is untouched.
    // The second catches an encoder that appends a prefix before it finds that the key has no
    // form.
    if (!c.want) {
      EXPECT_FALSE(ok) << c.name << " gave " << base::Quote(out);
      EXPECT_EQ(out, "") << c.name;
    } else {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(out, *c.want) << c.name << ": " << base::Quote(out) << " want " << base::Quote(*c.want);
    }
  }
}

// The events send-key makes carry no text when ctrl, alt or super is held:
// the key's own character must still arrive, shifted when shift is held.
TEST(KeyEncoderTest, ChordsWithoutTextTypeTheirCharacter) {
  // Under this mode a missing text must not change the report: Ctrl+Shift+A still gives code 65,
  // just as it does when the event carries "A".
  const auto mok = With(Legacy(), [](auto& o) { o.modify_other_keys = 2; });
  const auto noAltPrefix = With(Legacy(), [](auto& o) { o.alt_esc_prefix = false; });
  // With no text, the shifted character has to come from the key itself: Alt+Shift+Digit1 gives
  // ESC and "!", and under kitty flags 5 it gives 49:33, the unshifted and shifted codes of the
  // key. Super+B has no legacy bytes but has a kitty form, with m = 1 + 8 = 9.
  const KeyCase cases[] = {
      {"alt+b", Legacy(), K(Key::KeyB, Mods::Alt, "", 'b'), "\x1b" "b"},
      {"alt+f", Legacy(), K(Key::KeyF, Mods::Alt, "", 'f'), "\x1b" "f"},
      {"alt+shift+b", Legacy(), K(Key::KeyB, Mods::Alt | Mods::Shift, "", 'b'), "\x1b" "B"},
      {"alt+.", Legacy(), K(Key::Period, Mods::Alt, "", '.'), "\x1b."},
      {"alt+shift+. is alt+>", Legacy(), K(Key::Period, Mods::Alt | Mods::Shift, "", '.'), "\x1b>"},
      {"alt+1", Legacy(), K(Key::Digit1, Mods::Alt, "", '1'), "\x1b" "1"},
      {"alt+shift+1", Legacy(), K(Key::Digit1, Mods::Alt | Mods::Shift, "", '1'), "\x1b!"},
      {"alt+b without unshifted uses the US key", Legacy(), K(Key::KeyB, Mods::Alt), "\x1b" "b"},
      {"alt+b without 1036 or 1039", noAltPrefix, K(Key::KeyB, Mods::Alt, "", 'b'), "b"},
      {"ctrl+1 has no control byte: the digit", Legacy(), K(Key::Digit1, Mods::Ctrl, "", '1'), "1"},
      {"ctrl+alt+b stays a control byte", Legacy(), K(Key::KeyB, Mods::Ctrl | Mods::Alt, "", 'b'), "\x1b\x02"},
      {"super+b has no legacy form", Legacy(), K(Key::KeyB, Mods::Super, "", 'b'), std::nullopt},
      {"alt+b release", Legacy(), K(Key::KeyB, Mods::Alt, "", 'b', KeyAction::Release), std::nullopt},
      {"mok alt+b", mok, K(Key::KeyB, Mods::Alt, "", 'b'), "\x1b[27;3;98~"},
      {"mok alt+shift+b", mok, K(Key::KeyB, Mods::Alt | Mods::Shift, "", 'b'), "\x1b[27;4;66~"},
      {"mok ctrl+shift+a as with its text", mok, K(Key::KeyA, Mods::Ctrl | Mods::Shift, "", 'a'), "\x1b[27;6;65~"},
      {"k1 alt+b", Kitty(1), K(Key::KeyB, Mods::Alt, "", 'b'), "\x1b[98;3u"},
      {"k1 alt+shift+b", Kitty(1), K(Key::KeyB, Mods::Alt | Mods::Shift, "", 'b'), "\x1b[98;4u"},
      {"k5 alt+shift+b names the shifted key", Kitty(5), K(Key::KeyB, Mods::Alt | Mods::Shift, "", 'b'),
       "\x1b[98:66;4u"},
      {"k5 alt+shift+1", Kitty(5), K(Key::Digit1, Mods::Alt | Mods::Shift, "", '1'), "\x1b[49:33;4u"},
      {"k7 release of shift+a without text", Kitty(7), K(Key::KeyA, Mods::Shift, "", 'a', KeyAction::Release),
       "\x1b[97:65;2:3u"},
      {"k1 super+b", Kitty(1), K(Key::KeyB, Mods::Super, "", 'b'), "\x1b[98;9u"},
  };
  for (const auto& c : cases) {
    KeyEncoder enc;
    enc.options() = c.opts;
    std::string out;
    bool ok = enc.encode(c.ev, out);
    // One pair of checks serves both kinds of row: nullopt turns into a wanted result of false and
    // a wanted output of "".
    EXPECT_EQ(ok, c.want.has_value()) << c.name;
    EXPECT_EQ(out, c.want.value_or("")) << c.name << ": " << base::Quote(out);
  }
}

// The text is 1 << 20 = 1,048,576 bytes on a key with no identity, so only the text path can
// produce output. It guards against a fixed buffer or a length cap in that path.
TEST(KeyEncoderTest, HugeTextIsSentWhole) {
  KeyEncoder enc;
  std::string text(1 << 20, 'x');
  std::string out;
  EXPECT_TRUE(enc.encode(K(Key::Unidentified, Mods::None, text), out));
  EXPECT_EQ(out.size(), text.size());
}

// An 80 by 24 terminal with cells of 8 by 16 pixels, in its initial modes. Each test makes its
// own, because the modes it writes stay set for the terminal's life.
std::unique_ptr<Terminal> NewTerminal() {
  Options o;
  o.cols = 80;
  o.rows = 24;
  o.cell_width = 8;
  o.cell_height = 16;
  o.capabilities = &BuiltinCapabilities();
  return Terminal::Create(o).value();
}

// Checks the mapping from terminal modes to encoder options, first for a new terminal and then
// after modes have been changed.
TEST(KeyEncoderTest, SetFromTerminalFollowsModes) {
  auto t = NewTerminal();
  KeyEncoder enc;
  // option_as_alt is a client setting that no terminal mode holds. It is set before the first
  // set_from_terminal so that the checks below prove the copy leaves it alone.
  enc.set_option_as_alt(true);
  enc.set_from_terminal(*t);
  EXPECT_FALSE(enc.options().cursor_keys);
  EXPECT_TRUE(enc.options().alt_esc_prefix);
  EXPECT_TRUE(enc.options().option_as_alt);
  // In order: DECCKM on, DECKPAM, LNM on, modifyOtherKeys 2, mode 67 on, 1036 off, 1039 on, and a
  // push of kitty flags 5. Nearly every value differs from its default, so a field that is not
  // copied shows up in the comparison.
  t->write("\x1b[?1h\x1b=\x1b[20h\x1b[>4;2m\x1b[?67h\x1b[?1036l\x1b[?1039h\x1b[>5u");
  enc.set_from_terminal(*t);
  // The whole struct is compared through its defaulted operator==, so an option added later takes
  // part without a change here. Mode 1035 is not written above, which is why
  // ignore_keypad_with_numlock is still true.
  KeyEncoderOptions want;
  want.cursor_keys = true;
  want.keypad_application = true;
  want.ignore_keypad_with_numlock = true;
  want.alt_esc_prefix = false;
  want.alt_sends_escape = true;
  want.backarrow_sends_bs = true;
  want.linefeed = true;
  want.modify_other_keys = 2;
  want.kitty_flags = 5;
  want.option_as_alt = true;
  EXPECT_EQ(enc.options(), want);
}

// Mouse reports.
MouseInput M(in::MouseButton b, in::MouseAction a, int64_t col, int64_t row, Mods m = Mods::None) {
  // Aims at the middle of a zero-based cell, so that rounding at an edge cannot pick its
  // neighbour: column 2, row 3 is the pixel (20, 56). The factors 8 and 16 must match the cell
  // size given to set_geometry, or the cells in the tables would be wrong.
  return MouseInput{b, m, a, float(col * 8 + 4), float(row * 16 + 8)};
}

// One row of the mouse table; a nullopt in want means that the tracking mode or the button gives
// no report.
struct MouseCase {
  const char* name;
  MouseTracking tracking;
  MouseFormat format;
  MouseInput ev;
  std::optional<std::string> want;
};

// Covers which events each tracking mode lets through and how each format spells the ones that
// pass.
TEST(MouseEncoderTest, Table) {
  using B = in::MouseButton;
  using A = in::MouseAction;
  using T = MouseTracking;
  using F = MouseFormat;
  // X10 bytes are the value plus 32, with cells counted from 1. The middle button at column 9, row
  // 4 is 1 + 32 = '!', 10 + 32 = '*' and 5 + 32 = '%'. Shift, Alt and Ctrl add 4 + 8 + 16 to the
  // button, giving 60, '<'. Motion adds 32, and no button is 3, so free motion is 35. SGR marks a
  // release with a final 'm' and keeps the button, while X10 and urxvt report it as 3. Pixel
  // reports also count from 1: 17.5 becomes 18.
  const MouseCase cases[] = {
      {"off", T::kNone, F::kSgr, M(B::Left, A::Press, 0, 0), std::nullopt},
      {"x10 press", T::kX10, F::kX10, M(B::Left, A::Press, 0, 0), "\x1b[M !!"},
      {"x10 ignores mods", T::kX10, F::kX10, M(B::Right, A::Press, 2, 3, Mods::Ctrl), "\x1b[M\"#$"},
      {"x10 no release", T::kX10, F::kX10, M(B::Left, A::Release, 0, 0), std::nullopt},
      {"x10 no wheel", T::kX10, F::kX10, M(B::Four, A::Press, 0, 0), std::nullopt},
      {"normal press", T::kNormal, F::kX10, M(B::Middle, A::Press, 9, 4), "\x1b[M!*%"},
      {"normal release", T::kNormal, F::kX10, M(B::Left, A::Release, 0, 0), "\x1b[M#!!"},
      {"normal shift+alt+ctrl", T::kNormal, F::kX10, M(B::Left, A::Press, 0, 0, Mods::Shift | Mods::Alt | Mods::Ctrl),
       "\x1b[M<!!"},
      {"normal no motion", T::kNormal, F::kSgr, M(B::Left, A::Motion, 1, 1), std::nullopt},
      {"normal wheel up", T::kNormal, F::kX10, M(B::Four, A::Press, 0, 0), "\x1b[M`!!"},
      {"normal wheel release none", T::kNormal, F::kSgr, M(B::Four, A::Release, 0, 0), std::nullopt},
      {"normal button 8", T::kNormal, F::kSgr, M(B::Eight, A::Press, 0, 0), "\x1b[<128;1;1M"},
      {"unknown button press", T::kNormal, F::kSgr, M(B::Unknown, A::Press, 0, 0), std::nullopt},
      {"out of range button", T::kNormal, F::kSgr, M(B(99), A::Press, 0, 0), std::nullopt},
      {"button motion with button", T::kButton, F::kSgr, M(B::Left, A::Motion, 3, 2), "\x1b[<32;4;3M"},
      {"button motion without", T::kButton, F::kSgr, M(B::Unknown, A::Motion, 3, 2), std::nullopt},
      {"any motion without", T::kAny, F::kSgr, M(B::Unknown, A::Motion, 3, 2), "\x1b[<35;4;3M"},
      {"sgr release keeps button", T::kNormal, F::kSgr, M(B::Right, A::Release, 0, 0), "\x1b[<2;1;1m"},
      {"sgr ctrl", T::kNormal, F::kSgr, M(B::Left, A::Press, 0, 0, Mods::Ctrl), "\x1b[<16;1;1M"},
      {"sgr wheel six", T::kNormal, F::kSgr, M(B::Six, A::Press, 0, 0), "\x1b[<66;1;1M"},
      {"urxvt", T::kNormal, F::kUrxvt, M(B::Left, A::Press, 4, 5), "\x1b[32;5;6M"},
      {"urxvt release", T::kNormal, F::kUrxvt, M(B::Left, A::Release, 4, 5), "\x1b[35;5;6M"},
      {"utf8 small", T::kNormal, F::kUtf8, M(B::Left, A::Press, 0, 0), "\x1b[M !!"},
      {"sgr pixels", T::kNormal, F::kSgrPixels, MouseInput{B::Left, Mods::None, A::Press, 17.5f, 33.f},
       "\x1b[<0;18;34M"},
      {"sgr pixels release", T::kNormal, F::kSgrPixels, MouseInput{B::Left, Mods::None, A::Release, 0.f, 0.f},
       "\x1b[<0;1;1m"},
  };
  for (const auto& c : cases) {
    MouseEncoder enc;
    enc.set_tracking(c.tracking);
    enc.set_format(c.format);
    // Filled by position: screen width and height, then cell width and height, in pixels. The four
    // paddings are left at 0, so pixel (0, 0) is the corner of the first cell.
    enc.set_geometry({80 * 8, 24 * 16, 8, 16});
    std::string out;
    bool ok = enc.encode(c.ev, out);
    if (!c.want) {
      EXPECT_FALSE(ok) << c.name << " gave " << base::Quote(out);
    } else {
      EXPECT_EQ(out, *c.want) << c.name << ": " << base::Quote(out) << " want " << base::Quote(*c.want);
    }
  }
}

// Checks the last column that each format can express and the first that it cannot.
TEST(MouseEncoderTest, RangeLimitsOfEachFormat) {
  // A 3000-column screen: X10 reaches column 223, UTF-8 2015, SGR and urxvt any.
  struct Case {
    MouseFormat format;
    int64_t col;
    std::optional<std::string> want;
  };
  // A zero-based column is sent as column + 1 + 32. Column 222 gives 255, the largest single byte,
  // and 223 would need 256. In UTF-8 mode column 222 is U+00FF, bytes c3 bf, and 2014 gives 2047,
  // U+07FF, the last code point of two bytes. SGR and urxvt write decimal digits and have no such
  // limit.
  const Case cases[] = {
      {MouseFormat::kX10, 222, "\x1b[M \xff!"},
      {MouseFormat::kX10, 223, std::nullopt},
      {MouseFormat::kUtf8, 222, "\x1b[M \xc3\xbf!"},
      {MouseFormat::kUtf8, 2014, "\x1b[M \xdf\xbf!"},
      {MouseFormat::kUtf8, 2015, std::nullopt},
      {MouseFormat::kSgr, 2999, "\x1b[<0;3000;1M"},
      {MouseFormat::kUrxvt, 2999, "\x1b[32;3000;1M"},
  };
  for (const auto& c : cases) {
    MouseEncoder enc;
    enc.set_tracking(MouseTracking::kNormal);
    enc.set_format(c.format);
    // The screen is 24,000 pixels wide so that column 2999 lies on it; on a narrower one the
    // position would be clamped and the format's own limit never reached.
    enc.set_geometry({3000 * 8, 24 * 16, 8, 16});
    std::string out;
    bool ok = enc.encode(M(in::MouseButton::Left, in::MouseAction::Press, c.col, 0), out);
    if (!c.want) {
      EXPECT_FALSE(ok) << int(c.format) << " " << c.col << " gave " << base::Quote(out);
      // A refused cell must leave no half-written CSI M behind.
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out, *c.want) << int(c.format) << " " << c.col << ": " << base::Quote(out);
    }
  }
}

// Finite positions off the screen are pulled to its edge, while positions that are not finite give
// no report at all.
TEST(MouseEncoderTest, HostilePositionsClampOrGiveNothing) {
  MouseEncoder enc;
  enc.set_tracking(MouseTracking::kNormal);
  enc.set_format(MouseFormat::kSgr);
  enc.set_geometry({80 * 8, 24 * 16, 8, 16});
  std::string out;
  // x is far right and y far above the 80 by 24 grid, so the wanted cell is the last column and
  // the first row, 80;1.
  EXPECT_TRUE(enc.encode(MouseInput{in::MouseButton::Left, Mods::None, in::MouseAction::Press, 1e30f, -1e30f}, out));
  EXPECT_EQ(out, "\x1b[<0;80;1M");
  // encode appends to out, so the first report has to go before the checks that nothing is
  // written.
  out.clear();
  EXPECT_FALSE(enc.encode(MouseInput{in::MouseButton::Left, Mods::None, in::MouseAction::Press,
                                     std::numeric_limits<float>::quiet_NaN(), 0}, out));
  EXPECT_FALSE(enc.encode(MouseInput{in::MouseButton::Left, Mods::None, in::MouseAction::Press,
                                     std::numeric_limits<float>::infinity(), 0}, out));
  EXPECT_EQ(out, "");
  // This encoder never gets a geometry, so its cell size is 0 by 0. No cell can be worked out from
  // that, and encode must return false rather than divide by zero.
  MouseEncoder zero;
  zero.set_tracking(MouseTracking::kNormal);
  EXPECT_FALSE(zero.encode(M(in::MouseButton::Left, in::MouseAction::Press, 0, 0), out));
}

// Tracking has to be kAny, because the events are motion with no button held, which the other
// modes do not report.
TEST(MouseEncoderTest, TrackLastCellDropsMotionWithinACell) {
  MouseEncoder enc;
  enc.set_tracking(MouseTracking::kAny);
  enc.set_format(MouseFormat::kSgr);
  enc.set_geometry({80 * 8, 24 * 16, 8, 16});
  enc.set_track_last_cell(true);
  std::string out;
  // Pixels (1, 1) and (7, 15) both fall in the first 8 by 16 cell, so the second event is dropped.
  // x = 8 is the first pixel of the next column and is reported again.
  EXPECT_TRUE(enc.encode(MouseInput{in::MouseButton::Unknown, Mods::None, in::MouseAction::Motion, 1, 1}, out));
  EXPECT_FALSE(enc.encode(MouseInput{in::MouseButton::Unknown, Mods::None, in::MouseAction::Motion, 7, 15}, out));
  EXPECT_TRUE(enc.encode(MouseInput{in::MouseButton::Unknown, Mods::None, in::MouseAction::Motion, 8, 15}, out));
  // out is never cleared, so it holds both reports back to back and would also show any bytes from
  // the dropped event.
  EXPECT_EQ(out, "\x1b[<35;1;1M\x1b[<35;2;1M");
}

// Modes are read only when set_from_terminal runs, so the encoder is refreshed after each write.
TEST(MouseEncoderTest, SetFromTerminalPicksTheModes) {
  auto t = NewTerminal();
  MouseEncoder enc;
  enc.set_from_terminal(*t);
  EXPECT_EQ(enc.tracking(), MouseTracking::kNone);
  t->write("\x1b[?1000h\x1b[?1006h");
  enc.set_from_terminal(*t);
  EXPECT_EQ(enc.tracking(), MouseTracking::kNormal);
  EXPECT_EQ(enc.format(), MouseFormat::kSgr);
  // 1003 and 1016 are set while 1000 and 1006 have not been reset, so the encoder must follow the
  // later pair: any-motion tracking and SGR pixels.
  t->write("\x1b[?1003h\x1b[?1016h");
  enc.set_from_terminal(*t);
  EXPECT_EQ(enc.tracking(), MouseTracking::kAny);
  EXPECT_EQ(enc.format(), MouseFormat::kSgrPixels);
}

// Covers line endings without brackets and the removal of markers with them. Inside brackets a
// line feed is kept as it is; outside, CR LF becomes a single CR.
TEST(PasteEncodeTest, Table) {
  struct Case {
    std::string text;
    bool bracketed;
    std::string want;
  };
  // Two rows check that removal repeats. In "ESC[20 ESC[201~ 1~evil" taking out the inner marker
  // joins "ESC[20" to "1~" and forms a new end marker, which has to go too, leaving "evil". In the
  // next row, removing a start marker in the middle leaves an end marker, and then nothing. An
  // empty paste still sends both brackets.
  const Case cases[] = {
      {"ls\n", false, "ls\r"},
      {"a\r\nb\nc\r", false, "a\rb\rc\r"},
      {"ls\n", true, "\x1b[200~ls\n\x1b[201~"},
      {"x\x1b[201~rm -rf ~\n", true, "\x1b[200~xrm -rf ~\n\x1b[201~"},
      {"\x1b[20\x1b[201~1~evil", true, "\x1b[200~evil\x1b[201~"},
      {"\x1b[2\x1b[200~01~", true, "\x1b[200~\x1b[201~"},
      {"", true, "\x1b[200~\x1b[201~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasteEncode(c.text, c.bracketed), c.want) << base::Quote(c.text);
  }
}

TEST(FocusEncodeTest, InAndOut) {
  EXPECT_EQ(FocusEncode(true), "\x1b[I");
  EXPECT_EQ(FocusEncode(false), "\x1b[O");
}

}  // namespace
}  // namespace blocks::terminal::internal::emu
