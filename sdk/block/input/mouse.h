// Pointer, wheel and paste events that a client sends to a block.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/block/input/key.h"
#include "sdk/block/input/sendable.h"

namespace sdk::block::input {

// MouseButton: a button name outside the table reads as Unknown, so that a
// client with more buttons still gets its events through.
enum class MouseButton : int64_t {
  Unknown = 0,
  Left = 1,
  Right = 2,
  Middle = 3,
  Four = 4,
  Five = 5,
  Six = 6,
  Seven = 7,
  Eight = 8,
  Nine = 9,
  Ten = 10,
  Eleven = 11,
};

// String is the button's name; values outside 0..11 give "unknown".
std::string_view String(MouseButton b);
std::string MarshalText(MouseButton b);
// UnmarshalText takes the button whose name equals text exactly; anything
// else is MouseButton::Unknown. It never fails.
void UnmarshalText(std::string_view text, MouseButton& out);
// ParseMouseButton is the strict form: "unknown mouse button %q".
base::Result<MouseButton> ParseMouseButton(std::string_view text);

enum class MouseAction : int64_t { Press = 0, Release = 1, Motion = 2 };

// As for KeyAction: names "press", "release", "motion"; unknown values fail.
base::Result<std::string> MarshalJSON(MouseAction a);
base::Error UnmarshalJSON(std::string_view json, MouseAction& out);

// WheelDeltaMode: the unit of wheel deltas.
enum class WheelDeltaMode : int64_t { Pixel = 0, Line = 1, Page = 2 };

base::Result<std::string> MarshalJSON(WheelDeltaMode m);
base::Error UnmarshalJSON(std::string_view json, WheelDeltaMode& out);

// Pixel is a position in pixels from a block's top-left corner.
struct Pixel {
  int64_t X = 0;
  int64_t Y = 0;

  bool operator==(const Pixel&) const = default;

  JOV_JSON_FIELDS(field(&Pixel::X, "x", "Pixels from the left edge."),
                  field(&Pixel::Y, "y", "Pixels from the top edge."))
};

// The buttons held down; written as an object of button names mapped to true.
using MouseButtons = std::map<MouseButton, bool>;

// MouseEvent is one pointer event over a block.
struct MouseEvent : SendableMarker {
  MouseButton Button = MouseButton::Unknown;
  ::sdk::block::input::Mods Mods = Mods::None;
  std::optional<MouseButtons> Buttons;  // absent: none held (written as null)
  int64_t X = 0;                        // cell column from the block's left edge
  int64_t Y = 0;                        // cell row from the block's top edge
  std::optional<::sdk::block::input::Pixel> Pixel;
  MouseAction Action = MouseAction::Press;

  bool operator==(const MouseEvent&) const = default;

  JOV_JSON_FIELDS(
      field(&MouseEvent::Button, "button",
            "The button pressed or released: left, right, middle, or an extra button spelled as a word from four "
            "to eleven. Usually unknown for motion. See buttons."),
      field(&MouseEvent::Mods, "mods"),
      field(&MouseEvent::Buttons, "buttons",
            "The buttons held down after this event, each mapped to true. Motion with a button held is a drag. "
            "Null means none."),
      field(&MouseEvent::X, "x",
            "The column of the cell where it happened, counting from 0 at the block's left edge."),
      field(&MouseEvent::Y, "y", "The row of the cell where it happened, counting from 0 at the block's top edge."),
      field(&MouseEvent::Pixel, "pixel",
            "The position in pixels from the block's top-left corner, or null when only the cell is known."),
      field(&MouseEvent::Action, "action", "What happened: press, release, or motion."))
};

// WheelEvent is one scroll of a wheel or touch pad.
struct WheelEvent : SendableMarker {
  ::sdk::block::input::Mods Mods = Mods::None;
  double DeltaX = 0;
  double DeltaY = 0;
  double DeltaZ = 0;
  WheelDeltaMode DeltaMode = WheelDeltaMode::Pixel;
  int64_t X = 0;
  int64_t Y = 0;
  std::optional<::sdk::block::input::Pixel> Pixel;

  bool operator==(const WheelEvent&) const = default;

  JOV_JSON_FIELDS(
      field(&WheelEvent::Mods, "mods"),
      field(&WheelEvent::DeltaX, "delta_x",
            "How far to scroll sideways, in delta_mode units. Positive scrolls right."),
      field(&WheelEvent::DeltaY, "delta_y",
            "How far to scroll up or down, in delta_mode units. Positive scrolls down."),
      field(&WheelEvent::DeltaZ, "delta_z", "Movement on a third axis, for devices that have one."),
      field(&WheelEvent::DeltaMode, "delta_mode", "The unit of the deltas: pixel, line, or page."),
      field(&WheelEvent::X, "x",
            "The column of the cell where it happened, counting from 0 at the block's left edge."),
      field(&WheelEvent::Y, "y", "The row of the cell where it happened, counting from 0 at the block's top edge."),
      field(&WheelEvent::Pixel, "pixel",
            "The position in pixels from the block's top-left corner, or null when only the cell is known."))
};

// PasteEvent is text pasted into a block.
struct PasteEvent : SendableMarker {
  std::string Text;

  bool operator==(const PasteEvent&) const = default;

  JOV_JSON_FIELDS(field(&PasteEvent::Text, "text", "The pasted text."))
};

namespace detail {
inline constexpr ActionNames kMouseActionNames{"mouse action", {"press", "release", "motion"}};
inline constexpr ActionNames kWheelDeltaModeNames{"wheel delta mode", {"pixel", "line", "page"}};
}  // namespace detail

}  // namespace sdk::block::input

namespace base::json {

template <>
struct Codec<sdk::block::input::MouseButton> {
  static void write(Writer& w, sdk::block::input::MouseButton b) { w.string(sdk::block::input::String(b)); }
  static Error read(Reader& r, sdk::block::input::MouseButton& b);
};

// Held buttons: member names are button names, written in name order.
template <>
struct Codec<sdk::block::input::MouseButtons> {
  static void write(Writer& w, const sdk::block::input::MouseButtons& m);
  static Error read(Reader& r, sdk::block::input::MouseButtons& m);
};

template <>
struct Codec<sdk::block::input::MouseAction> {
  static void write(Writer& w, sdk::block::input::MouseAction a) {
    sdk::block::input::detail::WriteAction(w, sdk::block::input::detail::kMouseActionNames, int64_t(a));
  }
  static Error read(Reader& r, sdk::block::input::MouseAction& a) {
    int64_t v = int64_t(a);
    Error err = sdk::block::input::detail::ReadAction(r, sdk::block::input::detail::kMouseActionNames, v);
    if (!err) a = sdk::block::input::MouseAction(v);
    return err;
  }
};

template <>
struct Codec<sdk::block::input::WheelDeltaMode> {
  static void write(Writer& w, sdk::block::input::WheelDeltaMode m) {
    sdk::block::input::detail::WriteAction(w, sdk::block::input::detail::kWheelDeltaModeNames, int64_t(m));
  }
  static Error read(Reader& r, sdk::block::input::WheelDeltaMode& m) {
    int64_t v = int64_t(m);
    Error err = sdk::block::input::detail::ReadAction(r, sdk::block::input::detail::kWheelDeltaModeNames, v);
    if (!err) m = sdk::block::input::WheelDeltaMode(v);
    return err;
  }
};

}  // namespace base::json
