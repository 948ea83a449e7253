// Encoders that turn a client's input events into the bytes a program
// expects under the modes it has set: keys, mouse reports, pastes and focus
// changes.
//
// Keys follow xterm's control-sequence rules (C0 controls, the alt ESC
// prefix, CSI and SS3 cursor and function keys, `CSI n;m ~`, `CSI 1;m X`,
// modifyOtherKeys 2's `CSI 27;m;c ~`) unless the active screen has kitty
// keyboard flags, which select the kitty protocol's `CSI code;mods u` forms.
// A modifier parameter m is 1 + shift(1) + alt(2) + ctrl(4) + super(8); the
// kitty form adds caps_lock(64) and num_lock(128) when every key is reported
// as an escape code.
//
// Events pass through as the input vocabulary defines them; an unknown key
// action counts as a press, and anything hostile (unknown keys or buttons,
// invalid UTF-8, huge cells) gives no bytes rather than wrong ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/block/input/key.h"
#include "sdk/block/input/mouse.h"

namespace blocks::terminal::internal::emu {

class Terminal;

// The terminal state a key encoder follows.
struct KeyEncoderOptions {
  bool cursor_keys = false;                 // DECCKM: cursor keys send SS3
  bool keypad_application = false;          // DECKPAM or mode 66
  bool ignore_keypad_with_numlock = true;   // 1035
  bool alt_esc_prefix = true;               // 1036
  bool alt_sends_escape = false;            // 1039
  bool backarrow_sends_bs = false;          // 67: backspace sends BS, not DEL
  bool linefeed = false;                    // LNM: Enter sends CR LF
  int modify_other_keys = 0;                // 0, 1 or 2
  uint8_t kitty_flags = 0;                  // the active screen's flags
  bool option_as_alt = false;               // alt is a modifier, not a layout key

  bool operator==(const KeyEncoderOptions&) const = default;
};

inline constexpr uint8_t kKittyDisambiguate = 1;
inline constexpr uint8_t kKittyReportEvents = 2;
inline constexpr uint8_t kKittyReportAlternates = 4;
inline constexpr uint8_t kKittyReportAll = 8;
inline constexpr uint8_t kKittyReportText = 16;

class KeyEncoder {
 public:
  void set_from_terminal(const Terminal& t);
  void set_option_as_alt(bool on) { opts_.option_as_alt = on; }
  KeyEncoderOptions& options() { return opts_; }
  const KeyEncoderOptions& options() const { return opts_; }

  // Appends the bytes of ev to out; false when it gives none (a release
  // outside kitty's event reports, a composing key, a key with no form).
  bool encode(const ::sdk::block::input::KeyEvent& ev, std::string& out) const;

 private:
  bool encodeLegacy(const ::sdk::block::input::KeyEvent& ev, std::string& out) const;
  bool encodeKitty(const ::sdk::block::input::KeyEvent& ev, std::string& out) const;
  KeyEncoderOptions opts_;
};

enum class MouseTracking : uint8_t { kNone, kX10, kNormal, kButton, kAny };
enum class MouseFormat : uint8_t { kX10, kUtf8, kSgr, kUrxvt, kSgrPixels };

struct MouseGeometry {
  uint32_t screen_width = 0;  // pixels
  uint32_t screen_height = 0;
  uint32_t cell_width = 0;
  uint32_t cell_height = 0;
  uint32_t padding_top = 0, padding_bottom = 0, padding_left = 0, padding_right = 0;
};

struct MouseInput {
  ::sdk::block::input::MouseButton button = ::sdk::block::input::MouseButton::Unknown;  // Unknown: none
  ::sdk::block::input::Mods mods = ::sdk::block::input::Mods::None;
  ::sdk::block::input::MouseAction action = ::sdk::block::input::MouseAction::Press;
  float x = 0;  // pixels from the screen's top-left corner
  float y = 0;
};

class MouseEncoder {
 public:
  void set_from_terminal(const Terminal& t);
  void set_tracking(MouseTracking t) { tracking_ = t; }
  void set_format(MouseFormat f) { format_ = f; }
  void set_geometry(const MouseGeometry& g) { geometry_ = g; }
  // With track-last-cell on, motion within the cell last reported sends
  // nothing.
  void set_track_last_cell(bool on) { trackLastCell_ = on; }
  MouseTracking tracking() const { return tracking_; }
  MouseFormat format() const { return format_; }

  // Appends the report of ev to out; false when the mode sends none or the
  // format cannot express the cell.
  bool encode(const MouseInput& ev, std::string& out);

 private:
  MouseTracking tracking_ = MouseTracking::kNone;
  MouseFormat format_ = MouseFormat::kX10;
  MouseGeometry geometry_;
  bool trackLastCell_ = false;
  std::optional<std::pair<int64_t, int64_t>> lastCell_;
};

// The paste's bytes: with bracketed on, the text between CSI 200 ~ and
// CSI 201 ~, with every marker inside the text removed (repeatedly, so no
// splice forms a new one) so that pasted text cannot end the bracket; off,
// the text with CR LF and LF sent as CR.
std::string PasteEncode(std::string_view text, bool bracketed);

// CSI I when focus is gained, CSI O when it is lost.
std::string FocusEncode(bool gained);

}  // namespace blocks::terminal::internal::emu
