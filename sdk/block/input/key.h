// Physical keys, modifier sets, key actions and key events: the vocabulary in
// which clients report what a person typed.
//
// Key numbers and modifier bits equal those of the terminal emulator's key
// events, so the terminal block passes them on unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/block/input/sendable.h"

namespace sdk::block::input {

struct KeyBinding;

// Key names a physical key by its place on the keyboard, not by what it
// types. Values outside 0..175 carry no name and print as "unidentified".
enum class Key : int64_t {
#define X(id, name) id,
#include "sdk/block/input/keys.def"
#undef X
};

inline constexpr int kKeyCount = 176;

// String is the key's name; values outside the table give "unidentified".
std::string_view String(Key k);
std::string MarshalText(Key k);
void AppendText(std::string& out, Key k);
// UnmarshalText takes the key whose name equals text exactly (case matters);
// anything else is Key::Unidentified. It never fails, so that a client with
// a newer key table still gets its events through.
void UnmarshalText(std::string_view text, Key& out);
// ParseKey is the strict form: "unknown key %q" for a text that is no name.
base::Result<Key> ParseKey(std::string_view text);

// Mods is a set of modifier bits.
enum class Mods : uint16_t {
  None = 0,
  Shift = 0x0001,
  Ctrl = 0x0002,
  Alt = 0x0004,
  Super = 0x0008,  // the Command key on a Mac
  CapsLock = 0x0010,
  NumLock = 0x0020,
  ShiftSide = 0x0040,  // the held shift is the right-hand one
  CtrlSide = 0x0080,
  AltSide = 0x0100,
  SuperSide = 0x0200,
};

constexpr Mods operator|(Mods a, Mods b) { return Mods(uint16_t(a) | uint16_t(b)); }
constexpr Mods operator&(Mods a, Mods b) { return Mods(uint16_t(a) & uint16_t(b)); }
constexpr Mods operator^(Mods a, Mods b) { return Mods(uint16_t(a) ^ uint16_t(b)); }
constexpr Mods operator~(Mods a) { return Mods(uint16_t(~uint16_t(a))); }
constexpr Mods& operator|=(Mods& a, Mods b) { return a = a | b; }
constexpr Mods& operator&=(Mods& a, Mods b) { return a = a & b; }
// Has reports whether every bit of want is set in m.
constexpr bool Has(Mods m, Mods want) { return (m & want) == want; }

// The four modifiers that take part in key bindings.
inline constexpr Mods kBindingMods = Mods::Shift | Mods::Ctrl | Mods::Alt | Mods::Super;

// String names the set bits in the fixed order shift, ctrl, alt, super,
// caps_lock, num_lock, shift_side, ctrl_side, alt_side, super_side, joined
// by "+"; bits outside the table are not shown; no bits give "".
std::string String(Mods m);
std::string MarshalText(Mods m);
void AppendText(std::string& out, Mods m);
// UnmarshalText reads names split at "+" and "," (blanks around them
// allowed), with the aliases cmd, command (super), opt, option (alt) and
// control (ctrl). Unknown names are dropped; it never fails.
void UnmarshalText(std::string_view text, Mods& out);

// KeyAction: what happened to the key.
enum class KeyAction : int64_t { Press = 0, Release = 1, Repeat = 2 };

// MarshalJSON writes the action's name as a JSON string; other values fail
// with "unknown key action %d".
base::Result<std::string> MarshalJSON(KeyAction a);
// UnmarshalJSON reads an integer 0..2 (a JSON number or a string holding
// one) or a name ("press", "release", "repeat"). JSON null leaves out as it
// is.
base::Error UnmarshalJSON(std::string_view json, KeyAction& out);

// KeyEvent is one key as the keyboard reported it.
struct KeyEvent : SendableMarker {
  ::sdk::block::input::Key Key = Key::Unidentified;
  ::sdk::block::input::Mods Mods = Mods::None;
  // The modifiers the layout used to produce Text (shift for a capital);
  // also included in Mods.
  ::sdk::block::input::Mods ConsumedMods = Mods::None;
  std::string Text;
  // What the key types without shift (110 for n); 0 if none. Character
  // bindings match on it, so they follow the keyboard layout.
  int32_t UnshiftedCodepoint = 0;
  bool Composing = false;
  KeyAction Action = KeyAction::Press;

  // The event as a binding by layout: its binding modifiers, its key, and its
  // unshifted character (an ASCII capital lowered) or failing that the
  // character its key types on a US keyboard.
  KeyBinding LogicalKeyBinding() const;
  // The event as a binding by key position.
  KeyBinding PhysicalKeyBinding() const;

  bool operator==(const KeyEvent&) const = default;

  JOV_JSON_FIELDS(
      field(&KeyEvent::Key, "key"),
      field(&KeyEvent::Mods, "mods"),
      field(&KeyEvent::ConsumedMods, "consumed_mods",
            "The modifiers the keyboard layout used to produce text, such as shift for a capital letter. "
            "Written like mods, which also includes them."),
      field(&KeyEvent::Text, "text",
            "The text the key typed. Empty for keys that type nothing, such as arrows and modifiers."),
      field(&KeyEvent::UnshiftedCodepoint, "unshifted_codepoint",
            "The Unicode code point the key types without shift, such as 110 for n. Bindings such as ctrl+n "
            "match on it, so they follow the keyboard layout. 0 if none."),
      field(&KeyEvent::Composing, "composing",
            "True while the key is part of an unfinished composition, such as a dead key or an input method."),
      field(&KeyEvent::Action, "action"))
};

namespace detail {
// The three names of an action-like enumeration (key, mouse and wheel
// actions share their JSON rules).
struct ActionNames {
  std::string_view what;  // "key action"
  std::string_view names[3];
};
inline constexpr ActionNames kKeyActionNames{"key action", {"press", "release", "repeat"}};

// The name of v, or the error "unknown <what> %d".
base::Result<std::string_view> ActionName(const ActionNames& names, int64_t v);
// Reads an integer 0..2 or one of the names from JSON text. JSON null leaves
// out unchanged.
base::Error ReadAction(const ActionNames& names, std::string_view json, int64_t& out);
// The codec halves the three enumerations share.
void WriteAction(base::json::Writer& w, const ActionNames& names, int64_t v);
base::Error ReadAction(base::json::Reader& r, const ActionNames& names, int64_t& out);
// Reads a JSON string for a text form; null leaves set false, any other kind
// of value is a type error naming type.
base::Error ReadTextMember(base::json::Reader& r, std::string_view type, std::string& out, bool& set);
}  // namespace detail

}  // namespace sdk::block::input

namespace base::json {

template <>
struct Codec<sdk::block::input::Key> {
  static void write(Writer& w, sdk::block::input::Key k) { w.string(sdk::block::input::String(k)); }
  static Error read(Reader& r, sdk::block::input::Key& k);
};

template <>
struct Codec<sdk::block::input::Mods> {
  static void write(Writer& w, sdk::block::input::Mods m) { w.string(sdk::block::input::String(m)); }
  static Error read(Reader& r, sdk::block::input::Mods& m);
};

template <>
struct Codec<sdk::block::input::KeyAction> {
  static void write(Writer& w, sdk::block::input::KeyAction a) {
    sdk::block::input::detail::WriteAction(w, sdk::block::input::detail::kKeyActionNames, int64_t(a));
  }
  static Error read(Reader& r, sdk::block::input::KeyAction& a) {
    int64_t v = int64_t(a);
    Error err = sdk::block::input::detail::ReadAction(r, sdk::block::input::detail::kKeyActionNames, v);
    if (!err) a = sdk::block::input::KeyAction(v);
    return err;
  }
};

}  // namespace base::json
