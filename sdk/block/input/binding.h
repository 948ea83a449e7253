// Key bindings: the one text form in which people, scripts and clients name
// key chords ("ctrl+shift+t", "[KeyA]", "cmd+left") and sequences of chords
// ("ctrl+x>ctrl+s"), with matching against key events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/block/input/key.h"

namespace sdk::block::input {

// KeyBinding is one key chord, of one of three kinds:
//   physical  (Physical, Key set, Rune 0): a key position, "[KeyA]"; matches
//             that key whatever the layout makes it type;
//   character (Rune set): "a"; matches the event's unshifted code point, so it
//             follows the layout, and falls back to Key only for events that
//             carry no code point;
//   named     (Rune 0, Key set): "enter"; matches by key.
// The zero binding matches nothing and prints as "unidentified".
struct KeyBinding {
  // Parsing sets only shift, ctrl, alt and super; matching compares only
  // these four.
  ::sdk::block::input::Mods Mods = Mods::None;
  // For a character binding: the key that types the character on a US
  // keyboard (unidentified for "+" and ">").
  ::sdk::block::input::Key Key = Key::Unidentified;
  int32_t Rune = 0;
  bool Physical = false;

  // The canonical text: modifiers as ctrl, alt, shift, cmd in that order,
  // then the key. Every parsed binding prints in a form that reads back as
  // the same binding.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  base::Error UnmarshalText(std::string_view text);
  // In JSON a binding is its text.
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);

  // Match reports whether the event is this chord; the event's action is not
  // looked at.
  bool Match(const KeyEvent& ev) const;
  // MatchPress is Match for anything but a release.
  bool MatchPress(const KeyEvent& ev) const;
  // Event makes the key event this chord stands for, with the text a US
  // keyboard would type.
  KeyEvent Event(KeyAction action) const;

  bool operator==(const KeyBinding&) const = default;
};

// ParseKeyBinding reads modifier words and one key joined by "+". The key is
// a character ("a", "+", "/"), a key name ("enter", "pageup", "f5", "plus"),
// or a physical key name in brackets ("[KeyA]", "[Numpad5]").
base::Result<KeyBinding> ParseKeyBinding(std::string_view text);

// KeySequence is a list of chords typed one after another.
class KeySequence : public std::vector<KeyBinding> {
 public:
  using std::vector<KeyBinding>::vector;
  // The bindings' texts joined by ">".
  std::string String() const;
};

// ParseKeySequence reads bindings joined by ">"; a parsed sequence holds at
// least one binding. "+" and ">" may themselves be keys: "ctrl+>" is one
// binding and "a>>" is "a" then ">".
base::Result<KeySequence> ParseKeySequence(std::string_view text);

namespace detail {
// keyPrintableRune: the lower-case character a key types on a US keyboard
// (' ' for space), or 0.
int32_t keyPrintableRune(::sdk::block::input::Key k);
// usShiftedRune: the character shift makes of r on a US keyboard; others are
// returned unchanged.
int32_t usShiftedRune(int32_t r);
// The bracketed name of a physical key ("KeyA"), empty when it has none.
std::string_view PhysicalKeyName(::sdk::block::input::Key k);
}  // namespace detail

}  // namespace sdk::block::input
