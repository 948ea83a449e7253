/*
 * Builds the default mode set and finds modes by scanning kModeTable, whose row index is the bit
 * that ModeSet uses for the mode.
 */
#include "blocks/terminal/internal/emu/modes.h"

namespace blocks::terminal::internal::emu {

ModeSet DefaultModes() {
  ModeSet s;
  for (unsigned i = 0; i < kModeTable.size(); ++i) s.set(i, kModeTable[i].on_by_default);
  return s;
}

std::optional<unsigned> FindMode(ModeKind kind, unsigned number) {
  for (unsigned i = 0; i < kModeTable.size(); ++i) {
    if (kModeTable[i].kind == kind && kModeTable[i].number == number) return i;
  }
  return std::nullopt;
}

}  // namespace blocks::terminal::internal::emu
