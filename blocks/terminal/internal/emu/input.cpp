/*
 * Turns key, mouse, paste and focus events into the escape sequences and bytes that a terminal
 * program reads. The key and mouse encoders each copy the terminal's current modes in
 * set_from_terminal and then consult only that copy, so a mode change has no effect on them until
 * it is called again. Key events take either a legacy path or a kitty protocol path, depending on
 * whether any kitty flag is set; both draw on the same tables and text checks. The encoders append
 * to the caller's string and return false, with nothing appended, when an event has no report. The
 * mouse encoder also remembers the last reported cell, so its result depends on earlier events.
 * Paste and focus encoding keep no state.
 */
#include "blocks/terminal/internal/emu/input.h"

#include <fmt/format.h>

#include <cmath>

#include "base/text/utf8.h"
#include "blocks/terminal/internal/emu/modes.h"
#include "blocks/terminal/internal/emu/terminal.h"
#include "sdk/block/input/binding.h"

namespace blocks::terminal::internal::emu {

namespace in = ::sdk::block::input;
using in::Key;
using in::Mods;

namespace {

// Looks the mode up by its DEC number; a number that FindMode has no row for reads as off.
bool DecMode(const Terminal& t, unsigned number) {
  auto row = FindMode(ModeKind::kDec, number);
  return row && t.mode(*row);
}

// The legacy and kitty modifier parameter, before adding 1.
unsigned ModBits(Mods m, bool locks) {
  // The bits add up and callers send the sum plus 1, so "no modifiers" is 1: shift+ctrl is 1 + 4 =
  // 5 and goes out as 6.
  unsigned v = 0;
  if (in::Has(m, Mods::Shift)) v |= 1;
  if (in::Has(m, Mods::Alt)) v |= 2;
  if (in::Has(m, Mods::Ctrl)) v |= 4;
  if (in::Has(m, Mods::Super)) v |= 8;
  // The lock bits are opt-in because a lit Caps Lock or Num Lock would otherwise make mbits
  // nonzero and turn plain keys into modified forms.
  if (locks && in::Has(m, Mods::CapsLock)) v |= 64;
  if (locks && in::Has(m, Mods::NumLock)) v |= 128;
  return v;
}

// A key's functional form: CSI/SS3 final letter with number 1, or CSI n ~.
struct Functional {
  int number = 0;    // 1 for letter forms
  char final = 0;    // 'A'.. or '~'
  bool ss3 = false;  // unmodified form uses SS3 (F1-F4; cursor keys under DECCKM)
  // Set for the arrows, Home and End, whose SS3 form depends on the terminal's cursor key mode;
  // ss3 by contrast applies whatever the mode is.
  bool cursor = false;
};

// The tilde numbers skip 16, 22, 27 and 30, so they have to be listed and can't be computed from
// the key's position. An empty result means that the caller must try the key as keypad, control
// byte or text.
std::optional<Functional> LegacyFunctional(Key k) {
  switch (k) {
    case Key::ArrowUp: return Functional{1, 'A', false, true};
    case Key::ArrowDown: return Functional{1, 'B', false, true};
    case Key::ArrowRight: return Functional{1, 'C', false, true};
    case Key::ArrowLeft: return Functional{1, 'D', false, true};
    case Key::Home: return Functional{1, 'H', false, true};
    case Key::End: return Functional{1, 'F', false, true};
    case Key::F1: return Functional{1, 'P', true};
    case Key::F2: return Functional{1, 'Q', true};
    case Key::F3: return Functional{1, 'R', true};
    case Key::F4: return Functional{1, 'S', true};
    case Key::Insert: return Functional{2, '~'};
    case Key::Delete: return Functional{3, '~'};
    case Key::PageUp: return Functional{5, '~'};
    case Key::PageDown: return Functional{6, '~'};
    case Key::F5: return Functional{15, '~'};
    case Key::F6: return Functional{17, '~'};
    case Key::F7: return Functional{18, '~'};
    case Key::F8: return Functional{19, '~'};
    case Key::F9: return Functional{20, '~'};
    case Key::F10: return Functional{21, '~'};
    case Key::F11: return Functional{23, '~'};
    case Key::F12: return Functional{24, '~'};
    case Key::F13: return Functional{25, '~'};
    case Key::F14: return Functional{26, '~'};
    case Key::F15: return Functional{28, '~'};
    case Key::F16: return Functional{29, '~'};
    case Key::F17: return Functional{31, '~'};
    case Key::F18: return Functional{32, '~'};
    case Key::F19: return Functional{33, '~'};
    case Key::F20: return Functional{34, '~'};
    default: return std::nullopt;
  }
}

// Picks among the forms by final and modifiers. Ctrl+F5 has mods 4 and gives CSI 15;5~, while
// plain F5 gives CSI 15~. Here mods is the raw sum from ModBits; the 1 is added when it is
// written.
void WriteFunctional(std::string& out, const Functional& f, unsigned mods, bool cursorKeys) {
  if (f.final == '~') {
    if (mods == 0) {
      fmt::format_to(std::back_inserter(out), "\x1b[{}~", f.number);
    } else {
      fmt::format_to(std::back_inserter(out), "\x1b[{};{}~", f.number, mods + 1);
    }
    return;
  }
  // A modified key uses CSI even if its plain form is SS3, since the modifier needs a parameter:
  // plain F1 is SS3 P, shift+F1 is CSI 1;2P. The explicit 1 holds the first place so that the
  // modifier comes second.
  if (mods != 0) {
    fmt::format_to(std::back_inserter(out), "\x1b[1;{}{}", mods + 1, f.final);
  } else if (f.ss3 || (f.cursor && cursorKeys)) {
    out += "\x1bO";
    out += f.final;
  } else {
    out += "\x1b[";
    out += f.final;
  }
}

// The application keypad's SS3 letter of a numpad key, 0 for none.
char KeypadLetter(Key k) {
  switch (k) {
    case Key::Numpad0: return 'p';
    case Key::Numpad1: return 'q';
    case Key::Numpad2: return 'r';
    case Key::Numpad3: return 's';
    case Key::Numpad4: return 't';
    case Key::Numpad5: return 'u';
    case Key::Numpad6: return 'v';
    case Key::Numpad7: return 'w';
    case Key::Numpad8: return 'x';
    case Key::Numpad9: return 'y';
    case Key::NumpadEnter: return 'M';
    case Key::NumpadAdd: return 'k';
    case Key::NumpadSubtract: return 'm';
    case Key::NumpadMultiply: return 'j';
    case Key::NumpadDivide: return 'o';
    case Key::NumpadDecimal: return 'n';
    case Key::NumpadComma: return 'l';
    case Key::NumpadEqual: return 'X';
    default: return 0;
  }
}

// The control character ctrl makes of c, or -1.
int CtrlChar(int32_t c) {
  // Both cases fold to the same byte, so ctrl+c and ctrl+shift+c both give 3 ('c' - 'a' + 1).
  if (c >= 'a' && c <= 'z') return c - 'a' + 1;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
  switch (c) {
    // NUL is a real result here, which is why "no control character" is -1 and callers test for >=
    // 0.
    case ' ': case '@': case '2': return 0;
    case '[': case '3': return 0x1b;
    case '\\': case '4': return 0x1c;
    case ']': case '5': return 0x1d;
    case '^': case '6': return 0x1e;
    case '_': case '7': case '/': return 0x1f;
    case '?': case '8': return 0x7f;
    default: return -1;
  }
}

// The one code point of s, or 0 when s is empty, invalid or longer.
int32_t SingleRune(std::string_view s) {
  if (s.empty()) return 0;
  auto [r, size] = base::DecodeRune(s);
  // Decoding must use up the whole string; "ab" decodes 'a' with size 1 of 2 and gives 0. Text
  // that is kRuneError itself also gives 0, as it can't be told from a decoding failure.
  if (size_t(size) != s.size() || r == base::kRuneError) return 0;
  return int32_t(r);
}

// Leaves out the C0 controls, DEL and the C1 range 0x80 to 0x9f; zero and negative values fail the
// first test.
bool Printable(int32_t r) { return r >= 0x20 && r != 0x7f && !(r >= 0x80 && r < 0xa0); }

// The key's character without shift: the client's, else the US layout's.
int32_t BaseRune(const in::KeyEvent& ev) {
  // The client's value is checked before use because it is later appended as UTF-8 or sent as a
  // key code. Callers test the result for > 0 before they rely on it.
  if (ev.UnshiftedCodepoint > 0 && base::ValidRune(char32_t(ev.UnshiftedCodepoint))) return ev.UnshiftedCodepoint;
  return in::detail::keyPrintableRune(ev.Key);
}

// Text that a key types, as it may be sent: valid UTF-8 with no controls.
bool SendableText(std::string_view text) {
  // Validity is checked for the whole string first, so the loop below can step by each decoded
  // size without meeting a broken sequence.
  if (text.empty() || !base::ValidString(text)) return false;
  for (size_t i = 0; i < text.size();) {
    auto [r, size] = base::DecodeRune(text.substr(i));
    // One control character rejects the whole text, so a key whose text is a control byte has to
    // be encoded from its key or base character instead.
    if (base::IsControl(r)) return false;
    i += size;
  }
  return true;
}

// Kitty's key numbers for keys that are not text.
std::optional<Functional> KittyFunctional(Key k) {
  switch (k) {
    case Key::Escape: return Functional{27, 'u'};
    case Key::Enter: return Functional{13, 'u'};
    case Key::Tab: return Functional{9, 'u'};
    case Key::Backspace: return Functional{127, 'u'};
    // F3 must be caught before the legacy table, whose CSI R form would look like a cursor
    // position report. It shares the number 13 with Enter, so code that tests the number must test
    // the final too.
    case Key::F3: return Functional{13, '~'};
    case Key::CapsLock: return Functional{57358, 'u'};
    case Key::ScrollLock: return Functional{57359, 'u'};
    case Key::NumLock: return Functional{57360, 'u'};
    case Key::PrintScreen: return Functional{57361, 'u'};
    case Key::Pause: return Functional{57362, 'u'};
    case Key::ContextMenu: return Functional{57363, 'u'};
    case Key::Numpad0: return Functional{57399, 'u'};
    case Key::Numpad1: return Functional{57400, 'u'};
    case Key::Numpad2: return Functional{57401, 'u'};
    case Key::Numpad3: return Functional{57402, 'u'};
    case Key::Numpad4: return Functional{57403, 'u'};
    case Key::Numpad5: return Functional{57404, 'u'};
    case Key::Numpad6: return Functional{57405, 'u'};
    case Key::Numpad7: return Functional{57406, 'u'};
    case Key::Numpad8: return Functional{57407, 'u'};
    case Key::Numpad9: return Functional{57408, 'u'};
    case Key::NumpadDecimal: return Functional{57409, 'u'};
    case Key::NumpadDivide: return Functional{57410, 'u'};
    case Key::NumpadMultiply: return Functional{57411, 'u'};
    case Key::NumpadSubtract: return Functional{57412, 'u'};
    case Key::NumpadAdd: return Functional{57413, 'u'};
    case Key::NumpadEnter: return Functional{57414, 'u'};
    case Key::NumpadEqual: return Functional{57415, 'u'};
    case Key::NumpadSeparator: return Functional{57416, 'u'};
    case Key::NumpadLeft: return Functional{57417, 'u'};
    case Key::NumpadRight: return Functional{57418, 'u'};
    case Key::NumpadUp: return Functional{57419, 'u'};
    case Key::NumpadDown: return Functional{57420, 'u'};
    case Key::NumpadPageUp: return Functional{57421, 'u'};
    case Key::NumpadPageDown: return Functional{57422, 'u'};
    case Key::NumpadHome: return Functional{57423, 'u'};
    case Key::NumpadEnd: return Functional{57424, 'u'};
    case Key::NumpadInsert: return Functional{57425, 'u'};
    case Key::NumpadDelete: return Functional{57426, 'u'};
    case Key::NumpadBegin: return Functional{57427, 'u'};
    case Key::MediaPlayPause: return Functional{57430, 'u'};
    case Key::MediaStop: return Functional{57432, 'u'};
    case Key::MediaTrackNext: return Functional{57435, 'u'};
    case Key::MediaTrackPrevious: return Functional{57436, 'u'};
    case Key::AudioVolumeDown: return Functional{57438, 'u'};
    case Key::AudioVolumeUp: return Functional{57439, 'u'};
    case Key::AudioVolumeMute: return Functional{57440, 'u'};
    case Key::ShiftLeft: return Functional{57441, 'u'};
    case Key::ControlLeft: return Functional{57442, 'u'};
    case Key::AltLeft: return Functional{57443, 'u'};
    case Key::MetaLeft: return Functional{57444, 'u'};
    case Key::ShiftRight: return Functional{57447, 'u'};
    case Key::ControlRight: return Functional{57448, 'u'};
    case Key::AltRight: return Functional{57449, 'u'};
    case Key::MetaRight: return Functional{57450, 'u'};
    default: break;
  }
  // This has to come before the legacy lookup, which also knows F13 to F20: F20 gives 57376 + 7 =
  // 57383 here but 34 there. It relies on the enum listing F13 to F25 in sequence.
  if (k >= Key::F13 && k <= Key::F25) return Functional{57376 + int(int64_t(k) - int64_t(Key::F13)), 'u'};
  if (auto f = LegacyFunctional(k)) return f;
  return std::nullopt;
}

// Covers the lock keys as well as the held modifiers. In kitty mode these keys are silent unless
// every key is reported.
bool IsModifierKey(Key k) {
  switch (k) {
    case Key::ShiftLeft: case Key::ShiftRight: case Key::ControlLeft: case Key::ControlRight:
    case Key::AltLeft: case Key::AltRight: case Key::MetaLeft: case Key::MetaRight:
    case Key::CapsLock: case Key::NumLock: case Key::ScrollLock:
      return true;
    default: return false;
  }
}

}  // namespace

void KeyEncoder::set_from_terminal(const Terminal& t) {
  // option_as_alt is not a terminal mode, so it is saved across the reset; every other option
  // returns to its default and is then read from the terminal.
  bool optionAsAlt = opts_.option_as_alt;
  opts_ = KeyEncoderOptions{};
  opts_.option_as_alt = optionAsAlt;
  opts_.cursor_keys = t.mode(kModeCursorKeys);
  // Either source alone switches the keypad to application mode.
  opts_.keypad_application = t.keypad_application() || t.mode(kModeKeypadKeys);
  opts_.ignore_keypad_with_numlock = DecMode(t, 1035);
  opts_.alt_esc_prefix = DecMode(t, 1036);
  opts_.alt_sends_escape = DecMode(t, 1039);
  opts_.backarrow_sends_bs = DecMode(t, 67);
  opts_.linefeed = t.mode(kModeLinefeed);
  opts_.modify_other_keys = t.modify_other_keys();
  opts_.kitty_flags = t.kitty_keyboard_flags();
}

bool KeyEncoder::encode(const in::KeyEvent& ev, std::string& out) const {
  if (ev.Composing) return false;
  // Rejects key values outside the enum before any table or layout lookup sees them.
  if (int64_t(ev.Key) < 0 || int64_t(ev.Key) >= in::kKeyCount) return false;
  // Kitty mode must branch off before the release test, because it can report releases. The legacy
  // path has no form for a release and sends a repeat just like a press.
  if (opts_.kitty_flags != 0) return encodeKitty(ev, out);
  if (ev.Action == in::KeyAction::Release) return false;
  return encodeLegacy(ev, out);
}

bool KeyEncoder::encodeLegacy(const in::KeyEvent& ev, std::string& out) const {
  Mods mods = ev.Mods;
  // Alt that was used up in producing the typed character is not a modifier of it, so the
  // character goes out without an ESC prefix. With option_as_alt set, alt still counts.
  if (!opts_.option_as_alt && in::Has(ev.ConsumedMods, Mods::Alt)) mods &= ~Mods::Alt;
  bool alt = in::Has(mods, Mods::Alt);
  bool ctrl = in::Has(mods, Mods::Ctrl);
  bool shift = in::Has(mods, Mods::Shift);
  unsigned mbits = ModBits(mods, false);
  size_t start = out.size();
  // Called just before the bytes that it prefixes, so branches that carry alt in a modifier
  // parameter don't send it a second time as ESC.
  auto altPrefix = [&] {
    if (alt && (opts_.alt_esc_prefix || opts_.alt_sends_escape)) out += '\x1b';
  };

  if (auto f = LegacyFunctional(ev.Key)) {
    WriteFunctional(out, *f, mbits, opts_.cursor_keys);
    return true;
  }
  bool numlock = in::Has(mods, Mods::NumLock);
  // Num Lock can override the application keypad, but only if the terminal's mode asks for that;
  // the key then goes on to the steps below and can type its ordinary text.
  if (char l = KeypadLetter(ev.Key);
      l != 0 && opts_.keypad_application && !(numlock && opts_.ignore_keypad_with_numlock)) {
    if (mbits != 0) {
      fmt::format_to(std::back_inserter(out), "\x1b[1;{}{}", mbits + 1, l);
    } else {
      out += "\x1bO";
      out += l;
    }
    return true;
  }

  // Keys with a fixed control byte.
  int fixed = -1;
  switch (ev.Key) {
    case Key::Enter: case Key::NumpadEnter: fixed = '\r'; break;
    case Key::Tab: fixed = '\t'; break;
    case Key::Backspace: case Key::NumpadBackspace: fixed = opts_.backarrow_sends_bs ? 0x08 : 0x7f; break;
    case Key::Escape: fixed = 0x1b; break;
    default: break;
  }
  if (fixed >= 0) {
    // Shift+Tab (mbits exactly 1) is left out so that it reaches the CSI Z form below. Other
    // modified keys report their code: ctrl+Enter gives CSI 27;5;13~.
    if (opts_.modify_other_keys == 2 && mbits != 0 && !(fixed == '\t' && mbits == 1)) {
      // Backspace is reported as 127 whichever byte the backarrow mode chose for it.
      fmt::format_to(std::back_inserter(out), "\x1b[27;{};{}~", mbits + 1, fixed == 0x08 ? 0x7f : fixed);
      return true;
    }
    if (fixed == '\t' && shift) {
      altPrefix();
      out += "\x1b[Z";
      return true;
    }
    // Ctrl swaps Backspace's two bytes, whichever is the default. The else matters: two separate
    // tests would change 0x7f to 0x08 and straight back.
    if (fixed == 0x7f && ctrl) fixed = 0x08;
    else if (fixed == 0x08 && ctrl) fixed = 0x7f;
    altPrefix();
    out += char(fixed);
    // In linefeed mode Enter sends CR LF, after any ESC prefix.
    if (fixed == '\r' && opts_.linefeed) out += '\n';
    return true;
  }

  int32_t base = BaseRune(ev);
  int32_t textRune = SingleRune(ev.Text);
  bool sendable = SendableText(ev.Text);

  // This comes before the control byte step, as such chords are to be told apart by number:
  // ctrl+shift+a with text "A" gives CSI 27;6;65~, where a control byte would be 1 with or without
  // shift. Shift alone doesn't qualify and stays text.
  if (opts_.modify_other_keys == 2 && (ctrl || alt || in::Has(mods, Mods::Super)) && base > 0) {
    int32_t c = base;
    if (shift && textRune > 0 && Printable(textRune)) {
      c = textRune;
    } else if (shift && ev.Text.empty()) {
      c = in::detail::usShiftedRune(base);  // no text came with the chord
    }
    fmt::format_to(std::back_inserter(out), "\x1b[27;{};{}~", mbits + 1, c);
    return true;
  }
  if (ctrl) {
    int32_t c = (textRune > 0 && Printable(textRune)) ? textRune : base;
    // A character that is ctrl's own (such as ctrl+shift+2 typing "@")
    // tries the unshifted key next.
    int cc = CtrlChar(c);
    // If the typed character has no control form, the unshifted key decides: text "%" over base
    // '5' gives -1 first and then 0x1d.
    if (cc < 0) cc = CtrlChar(base);
    if (cc >= 0) {
      altPrefix();
      out += char(cc);
      return true;
    }
  }
  if (sendable) {
    altPrefix();
    out += ev.Text;
    return true;
  }
  // Space without usable text is handled here because the step below requires alt or ctrl.
  if (ev.Key == Key::Space) {
    altPrefix();
    out += ' ';
    return true;
  }
  // A chord whose event carries no text of its own (alt+b, alt+shift+.,
  // ctrl+1) still types its key's character, shifted when shift is held:
  // after the alt prefix this is what readline's and emacs's Meta commands
  // read.
  if (ev.Text.empty() && (alt || ctrl) && base > 0 && Printable(base)) {
    altPrefix();
    base::AppendRune(out, char32_t(shift ? in::detail::usShiftedRune(base) : base));
    return true;
  }
  out.resize(start);
  return false;
}

bool KeyEncoder::encodeKitty(const in::KeyEvent& ev, std::string& out) const {
  uint8_t flags = opts_.kitty_flags;
  bool reportAll = (flags & kKittyReportAll) != 0;
  bool reportEvents = (flags & kKittyReportEvents) != 0;
  in::KeyAction action = ev.Action;
  // Any action other than release or repeat counts as a press, so the later tests deal with three
  // values only.
  if (action != in::KeyAction::Release && action != in::KeyAction::Repeat) action = in::KeyAction::Press;
  if (action == in::KeyAction::Release && !reportEvents) return false;
  if (IsModifierKey(ev.Key) && !reportAll) return false;

  Mods mods = ev.Mods;
  if (!opts_.option_as_alt && in::Has(ev.ConsumedMods, Mods::Alt)) mods &= ~Mods::Alt;
  // Lock keys count only when every key is reported. Otherwise Enter with Caps Lock on would have
  // mbits 64 and lose its plain byte below.
  unsigned mbits = ModBits(mods, reportAll);
  // Modifiers that change what is sent: shift and the lock keys alone leave
  // text as text.
  unsigned textChanging = ModBits(mods, false) & ~1u;

  int32_t base = BaseRune(ev);
  std::optional<Functional> fn = KittyFunctional(ev.Key);
  bool sendable = SendableText(ev.Text);

  // Plain text stays plain unless every key is an escape code.
  if (!fn && !reportAll && textChanging == 0 && action != in::KeyAction::Release) {
    // The typed text wins, since it already reflects the layout and shift; the base character is
    // the fallback for an event without sendable text.
    if (sendable) {
      out += ev.Text;
      return true;
    }
    if (base > 0) {
      base::AppendRune(out, char32_t(base));
      return true;
    }
    return false;
  }
  if (!fn && !reportAll && textChanging == 0 && action == in::KeyAction::Release && !fn) {
    // The release of a text key is reported only as an escape code.
  }
  // Enter, Tab and Backspace keep their legacy bytes without modifiers
  // unless every key is an escape code; their release is never sent then.
  if (fn && fn->final == 'u' && !reportAll && mbits == 0 &&
      (fn->number == 13 || fn->number == 9 || fn->number == 127)) {
    if (action == in::KeyAction::Release) return false;
    out += char(fn->number == 127 ? 0x7f : fn->number);
    return true;
  }

  std::string event;
  // The event type is a subfield of the modifier parameter, so that parameter must be written, as
  // 1 if need be, whenever event is not empty. A press leaves it empty.
  if (reportEvents && action == in::KeyAction::Repeat) event = ":2";
  if (reportEvents && action == in::KeyAction::Release) event = ":3";

  if (fn && fn->final != 'u') {
    // Functional keys keep their legacy numbers and finals.
    if (fn->final == '~') {
      fmt::format_to(std::back_inserter(out), "\x1b[{}", fn->number);
    } else {
      out += "\x1b[";
      // A letter form needs its leading 1 only when a second parameter follows: releasing ArrowUp
      // with events reported gives CSI 1;1:3A, pressing it gives CSI A. The cursor key mode and
      // SS3 play no part on this path.
      if (mbits != 0 || !event.empty()) out += '1';
    }
    if (mbits != 0 || !event.empty()) fmt::format_to(std::back_inserter(out), ";{}{}", mbits + 1, event);
    out += fn->final;
    return true;
  }

  // A text key is named by its unshifted character, with shift shown in the modifiers:
  // ctrl+shift+a has code 97, not 65. Without a code it returns before anything is appended.
  int32_t code = fn ? fn->number : base;
  if (code <= 0) return false;
  out += "\x1b[";
  fmt::format_to(std::back_inserter(out), "{}", code);
  if ((flags & kKittyReportAlternates) != 0 && !fn) {
    // An event with alt or ctrl, or a release, may carry no text: the
    // shifted key is then the one shift makes of the key's character.
    int32_t shifted = SingleRune(ev.Text);
    if (shifted == 0 && ev.Text.empty()) shifted = in::detail::usShiftedRune(code);
    // The alternate is added only when shift is held and really changes the character:
    // ctrl+shift+a with text "A" gives CSI 97:65;6u.
    if (in::Has(mods, Mods::Shift) && shifted > 0 && shifted != code && Printable(shifted)) {
      fmt::format_to(std::back_inserter(out), ":{}", shifted);
    }
  }
  // Text is the third parameter, so it forces the modifier parameter out as well: a plain "a"
  // gives CSI 97;1;97u. A release types nothing and carries none.
  bool withText = (flags & kKittyReportText) != 0 && reportAll && sendable && action != in::KeyAction::Release;
  if (mbits != 0 || !event.empty() || withText) fmt::format_to(std::back_inserter(out), ";{}{}", mbits + 1, event);
  if (withText) {
    out += ';';
    bool first = true;
    // Text of several code points is sent as decimal numbers joined by colons, all within the one
    // parameter.
    for (size_t i = 0; i < ev.Text.size();) {
      auto [r, size] = base::DecodeRune(std::string_view(ev.Text).substr(i));
      if (!first) out += ':';
      first = false;
      fmt::format_to(std::back_inserter(out), "{}", uint32_t(r));
      i += size;
    }
  }
  out += 'u';
  return true;
}

void MouseEncoder::set_from_terminal(const Terminal& t) {
  // Several tracking modes can be on at once; testing from the widest down makes the one that
  // reports most win. The formats below are ranked in the same way, with the X10 form when none is
  // set.
  if (DecMode(t, 1003)) {
    tracking_ = MouseTracking::kAny;
  } else if (DecMode(t, 1002)) {
    tracking_ = MouseTracking::kButton;
  } else if (DecMode(t, 1000)) {
    tracking_ = MouseTracking::kNormal;
  } else if (DecMode(t, 9)) {
    tracking_ = MouseTracking::kX10;
  } else {
    tracking_ = MouseTracking::kNone;
  }
  if (DecMode(t, 1016)) {
    format_ = MouseFormat::kSgrPixels;
  } else if (DecMode(t, 1006)) {
    format_ = MouseFormat::kSgr;
  } else if (DecMode(t, 1015)) {
    format_ = MouseFormat::kUrxvt;
  } else if (DecMode(t, 1005)) {
    format_ = MouseFormat::kUtf8;
  } else {
    format_ = MouseFormat::kX10;
  }
}

namespace {

// The report's button number before modifiers and motion, or -1.
int ButtonCode(in::MouseButton b) {
  switch (b) {
    case in::MouseButton::Left: return 0;
    case in::MouseButton::Middle: return 1;
    case in::MouseButton::Right: return 2;
    case in::MouseButton::Four: return 64;
    case in::MouseButton::Five: return 65;
    case in::MouseButton::Six: return 66;
    case in::MouseButton::Seven: return 67;
    case in::MouseButton::Eight: return 128;
    case in::MouseButton::Nine: return 129;
    case in::MouseButton::Ten: return 130;
    case in::MouseButton::Eleven: return 131;
    default: return -1;
  }
}

// Relies on Four to Seven being consecutive in the enum; they are the buttons with codes 64 to 67.
bool IsWheel(in::MouseButton b) { return b >= in::MouseButton::Four && b <= in::MouseButton::Seven; }

}  // namespace

bool MouseEncoder::encode(const MouseInput& ev, std::string& out) {
  if (tracking_ == MouseTracking::kNone) return false;
  // NaN or infinity must stop here: clamping does not repair a NaN, and converting one to an
  // integer below would be undefined.
  if (!std::isfinite(ev.x) || !std::isfinite(ev.y)) return false;
  const auto& g = geometry_;
  // The cell sizes are divisors below, so no report can be made until the geometry is set.
  if (g.cell_width == 0 || g.cell_height == 0) return false;

  in::MouseAction action = ev.action;
  bool hasButton = ev.button != in::MouseButton::Unknown;
  int code = hasButton ? ButtonCode(ev.button) : -1;
  // Separates a button with no code, which is dropped, from no button at all, which is still valid
  // for motion and release.
  if (hasButton && code < 0) return false;

  switch (action) {
    case in::MouseAction::Press:
      if (!hasButton) return false;
      if (tracking_ == MouseTracking::kX10 && code > 2) return false;
      break;
    case in::MouseAction::Release:
      if (tracking_ == MouseTracking::kX10) return false;
      // A wheel step is a press only, so its release is dropped in every format.
      if (hasButton && IsWheel(ev.button)) return false;
      break;
    case in::MouseAction::Motion:
      if (tracking_ == MouseTracking::kX10 || tracking_ == MouseTracking::kNormal) return false;
      if (tracking_ == MouseTracking::kButton && !hasButton) return false;
      break;
    default:
      return false;
  }

  // The position within the screen, clamped to it.
  double px = double(ev.x) - g.padding_left;
  double py = double(ev.y) - g.padding_top;
  // The comparison keeps the difference from going below zero when the padding fills the screen;
  // the extent is then 0 and the position clamps to 0.
  double width = g.screen_width > g.padding_left + g.padding_right
                     ? double(g.screen_width - g.padding_left - g.padding_right) : 0;
  double height = g.screen_height > g.padding_top + g.padding_bottom
                      ? double(g.screen_height - g.padding_top - g.padding_bottom) : 0;
  // The last valid pixel is width - 1, so a pointer past the edge lands in the last cell: with
  // width 780 and cells 10 wide, px is at most 779 and col at most 77.
  px = std::clamp(px, 0.0, width > 0 ? width - 1 : 0.0);
  py = std::clamp(py, 0.0, height > 0 ? height - 1 : 0.0);
  int64_t col = int64_t(px / g.cell_width);
  int64_t row = int64_t(py / g.cell_height);

  // Motion inside the last reported cell would repeat the same coordinates, so it is dropped.
  // Pixel reports are exempt because their position changes within a cell.
  if (action == in::MouseAction::Motion && trackLastCell_ && format_ != MouseFormat::kSgrPixels) {
    if (lastCell_ && lastCell_->first == col && lastCell_->second == row) return false;
  }

  int cb;
  bool sgr = format_ == MouseFormat::kSgr || format_ == MouseFormat::kSgrPixels;
  // Outside the SGR formats a release is marked by button value 3, so the button's identity is
  // lost. SGR keeps the button and marks the release with a final 'm' instead.
  if (action == in::MouseAction::Release && !sgr) {
    cb = 3;
  } else {
    // Motion with no button held also uses 3; with the motion bit it becomes 3 | 32 = 35.
    cb = code < 0 ? 3 : code;
  }
  if (tracking_ != MouseTracking::kX10) {
    if (in::Has(ev.mods, Mods::Shift)) cb |= 4;
    if (in::Has(ev.mods, Mods::Alt)) cb |= 8;
    if (in::Has(ev.mods, Mods::Ctrl)) cb |= 16;
  }
  if (action == in::MouseAction::Motion) cb |= 32;

  int64_t x = col + 1, y = row + 1;
  size_t start = out.size();
  switch (format_) {
    case MouseFormat::kX10:
      // Each value must fit in one byte after adding 32, so the last column or row that can be
      // reported is 223. The test comes before any append, so out stays unchanged on failure.
      if (x + 32 > 255 || y + 32 > 255 || cb + 32 > 255) return false;
      out += "\x1b[M";
      out += char(cb + 32);
      out += char(x + 32);
      out += char(y + 32);
      break;
    case MouseFormat::kUtf8:
      // 2047 is the largest code point that UTF-8 holds in two bytes, which raises the limit for a
      // column or row to 2015.
      if (x + 32 > 2047 || y + 32 > 2047 || cb + 32 > 2047) return false;
      out += "\x1b[M";
      base::AppendRune(out, char32_t(cb + 32));
      base::AppendRune(out, char32_t(x + 32));
      base::AppendRune(out, char32_t(y + 32));
      break;
    case MouseFormat::kUrxvt:
      // Only the button keeps the offset of 32; the coordinates are plain decimal and need no
      // upper limit.
      fmt::format_to(std::back_inserter(out), "\x1b[{};{};{}M", cb + 32, x, y);
      break;
    case MouseFormat::kSgr:
      fmt::format_to(std::back_inserter(out), "\x1b[<{};{};{}{}", cb, x, y,
                     action == in::MouseAction::Release ? 'm' : 'M');
      break;
    case MouseFormat::kSgrPixels:
      fmt::format_to(std::back_inserter(out), "\x1b[<{};{};{}{}", cb, int64_t(px) + 1, int64_t(py) + 1,
                     action == in::MouseAction::Release ? 'm' : 'M');
      break;
  }
  if (out.size() == start) return false;
  // Stored after each successful report, presses and releases included, so a motion within the
  // cell of a press is dropped too when last-cell tracking is on.
  lastCell_ = std::make_pair(col, row);
  return true;
}

std::string PasteEncode(std::string_view text, bool bracketed) {
  std::string out;
  if (bracketed) {
    std::string body(text);
    static constexpr std::string_view kStart = "\x1b[200~";
    static constexpr std::string_view kEnd = "\x1b[201~";
    // Removing one marker can join the pieces around it into another: ESC [20, a whole end marker,
    // then 0~ leaves a start marker after the start pass has finished. The passes repeat until one
    // removes nothing; each removal shortens the body, so the loop ends.
    for (bool changed = true; changed;) {
      changed = false;
      for (std::string_view marker : {kStart, kEnd}) {
        for (size_t at; (at = body.find(marker)) != std::string::npos;) {
          body.erase(at, marker.size());
          changed = true;
        }
      }
    }
    // The two markers take 6 bytes each, hence 12. Line endings in the body are kept as they are,
    // unlike in the plain form below.
    out.reserve(body.size() + 12);
    out += kStart;
    out += body;
    out += kEnd;
    return out;
  }
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A CR LF pair becomes one CR, as a single press of Enter would send: "a\r\nb\n" becomes
    // "a\rb\r". Skipping the LF here keeps it from being turned into a second CR, and the bounds
    // test lets a CR at the very end pass through.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += '\r';
      ++i;
    } else if (c == '\n') {
      out += '\r';
    } else {
      out += c;
    }
  }
  return out;
}

std::string FocusEncode(bool gained) { return gained ? "\x1b[I" : "\x1b[O"; }

}  // namespace blocks::terminal::internal::emu
