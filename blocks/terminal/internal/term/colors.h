// A terminal's theme (default colors and scheme) and its emulator modes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "blocks/terminal/internal/emu/effects.h"
#include "blocks/terminal/internal/emu/modes.h"
#include "blocks/terminal/internal/emu/terminal.h"

namespace blocks::terminal::internal::term {

namespace emu = ::blocks::terminal::internal::emu;

// DefaultColors: colors written "RRGGBB" or "#RRGGBB", palette entries
// "index=color", scheme "light", "dark" or empty (decided from the background).
struct DefaultColors {
  std::string Foreground;
  std::string Background;
  std::string Cursor;
  std::vector<std::string> Palette;
  std::string Scheme;

  // The first invalid color, palette entry or scheme; nothing is applied.
  base::Error Validate() const;
  bool IsZero() const;
  bool Equal(const DefaultColors& other) const;
};

using ModeSet = emu::ModeSet;
using Screen = emu::Screens;

struct ModeState {
  emu::Screens Screen = emu::Screens::kPrimary;
  ModeSet Modes;
  bool operator==(const ModeState&) const = default;
};

// The primary screen with the modes that are on by default.
ModeState DefaultModeState();

// The line discipline's echo, line editing and signal keys.
struct InputMode {
  bool Echo = false;
  bool Canonical = false;
  bool Signals = false;
  bool operator==(const InputMode&) const = default;
};

base::Result<emu::Rgb> parseDefaultColor(std::string_view field, std::string_view text);
base::Result<std::pair<uint8_t, emu::Rgb>> parsePaletteEntry(std::string_view text);
emu::ColorScheme resolveScheme(const DefaultColors& colors);
base::Error setDefaultColors(emu::Terminal& t, const DefaultColors& colors);
base::Error resetDefaultColors(emu::Terminal& t, const DefaultColors& colors);

}  // namespace blocks::terminal::internal::term
