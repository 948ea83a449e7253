// The emulator's modes: one fixed table, a bit per row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace blocks::terminal::internal::emu {

// A number means nothing without its kind: 4 is "insert" under kAnsi but "slow_scroll" under kDec,
// and 12 is in both groups as well.
enum class ModeKind : uint8_t { kAnsi, kDec };

struct ModeInfo {
  std::string_view name;
  ModeKind kind;
  uint16_t number;
  bool on_by_default;
};

// Row order matters: a row's index is its bit in ModeSet and the value of its Mode constant.
// Inserting or moving a row shifts the rows after it, so the constants below must change with it;
// appending at the end leaves them valid. ModeSet has 64 bits, so a row at index 64 or later could
// not be stored.
inline constexpr std::array<ModeInfo, 43> kModeTable = {{
    {"disable_keyboard", ModeKind::kAnsi, 2, false},
    {"insert", ModeKind::kAnsi, 4, false},
    {"send_receive_mode", ModeKind::kAnsi, 12, true},
    {"linefeed", ModeKind::kAnsi, 20, false},
    {"cursor_keys", ModeKind::kDec, 1, false},
    {"132_column", ModeKind::kDec, 3, false},
    {"slow_scroll", ModeKind::kDec, 4, false},
    {"reverse_colors", ModeKind::kDec, 5, false},
    {"origin", ModeKind::kDec, 6, false},
    {"wraparound", ModeKind::kDec, 7, true},
    {"autorepeat", ModeKind::kDec, 8, false},
    {"mouse_event_x10", ModeKind::kDec, 9, false},
    {"cursor_blinking", ModeKind::kDec, 12, false},
    {"cursor_visible", ModeKind::kDec, 25, true},
    {"enable_mode_3", ModeKind::kDec, 40, false},
    {"reverse_wrap", ModeKind::kDec, 45, false},
    {"alt_screen_legacy", ModeKind::kDec, 47, false},
    {"keypad_keys", ModeKind::kDec, 66, false},
    {"backarrow_key_mode", ModeKind::kDec, 67, false},
    {"enable_left_and_right_margin", ModeKind::kDec, 69, false},
    {"mouse_event_normal", ModeKind::kDec, 1000, false},
    {"mouse_event_button", ModeKind::kDec, 1002, false},
    {"mouse_event_any", ModeKind::kDec, 1003, false},
    {"focus_event", ModeKind::kDec, 1004, false},
    {"mouse_format_utf8", ModeKind::kDec, 1005, false},
    {"mouse_format_sgr", ModeKind::kDec, 1006, false},
    {"mouse_alternate_scroll", ModeKind::kDec, 1007, true},
    {"mouse_format_urxvt", ModeKind::kDec, 1015, false},
    {"mouse_format_sgr_pixels", ModeKind::kDec, 1016, false},
    {"ignore_keypad_with_numlock", ModeKind::kDec, 1035, true},
    {"alt_esc_prefix", ModeKind::kDec, 1036, true},
    {"alt_sends_escape", ModeKind::kDec, 1039, false},
    {"reverse_wrap_extended", ModeKind::kDec, 1045, false},
    {"alt_screen", ModeKind::kDec, 1047, false},
    {"save_cursor", ModeKind::kDec, 1048, false},
    {"alt_screen_save_cursor_clear_enter", ModeKind::kDec, 1049, false},
    {"bracketed_paste", ModeKind::kDec, 2004, false},
    {"synchronized_output", ModeKind::kDec, 2026, false},
    {"grapheme_cluster", ModeKind::kDec, 2027, true},
    {"report_color_scheme", ModeKind::kDec, 2031, false},
    {"report_visibility", ModeKind::kDec, 2033, false},
    {"in_band_size_reports", ModeKind::kDec, 2048, false},
    {"kitty_paste_events", ModeKind::kDec, 5522, false},
}};

// Bit positions of the rows the emulator itself acts on.
enum Mode : uint8_t {
  // These are row indexes, not the numbers a program sends: "insert" is number 4 in the table but
  // sits in row 1.
  kModeInsert = 1,
  kModeLinefeed = 3,
  kModeCursorKeys = 4,
  kMode132Column = 5,
  kModeReverseColors = 7,
  kModeOrigin = 8,
  kModeWraparound = 9,
  kModeCursorVisible = 13,
  kModeEnableMode3 = 14,
  kModeReverseWrap = 15,
  // The alternate screen modes 47, 1047 and 1049 have rows of their own (16, 33 and 35), so
  // setting one bit leaves the other two as they were.
  kModeAltScreenLegacy = 16,
  kModeKeypadKeys = 17,
  kModeLeftRightMargin = 19,
  kModeReverseWrapExtended = 32,
  kModeAltScreen = 33,
  kModeSaveCursor = 34,
  kModeAltScreen1049 = 35,
  kModeSynchronizedOutput = 37,
  kModeGraphemeCluster = 38,
  kModeReportColorScheme = 39,
  kModeInBandSizeReports = 41,
};

// A set of table rows: bit i is row i.
struct ModeSet {
  uint64_t bits = 0;
  // The range test comes first because shifting a 64-bit value by 64 or more is undefined; a bit
  // out of range reads as off.
  bool has(unsigned bit) const { return bit < 64 && ((bits >> bit) & 1) != 0; }
  void set(unsigned bit, bool on) {
    if (bit >= 64) return;
    if (on) {
      // The 1 is widened before the shift, since rows such as 35 lie beyond a 32-bit int.
      bits |= uint64_t{1} << bit;
    } else {
      bits &= ~(uint64_t{1} << bit);
    }
  }
  // Compares the whole word, so sets are equal when every row agrees, including rows that have no
  // Mode constant.
  bool operator==(const ModeSet&) const = default;
};

// The defaults of the table's "on by default" column.
ModeSet DefaultModes();

// The row of a mode number, or nullopt when the table has none.
std::optional<unsigned> FindMode(ModeKind kind, unsigned number);

}  // namespace blocks::terminal::internal::emu
