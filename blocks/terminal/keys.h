// What a terminal makes of a key, for callers outside the terminal block
// that press keys on a user's behalf.
#pragma once

#include "sdk/block/input/key.h"

namespace blocks::terminal {

// Whether the press of ev gives a program any bytes in some keyboard mode it
// may have asked for (the legacy forms, modifyOtherKeys or the kitty
// protocol). A key that gives none in every mode can never arrive.
bool KeyPressCanArrive(const ::sdk::block::input::KeyEvent& ev);

}  // namespace blocks::terminal
