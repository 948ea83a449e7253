// The records of one key-map layer (bindings, removals, modes and
// diagnostics) live in layer.h; this header is the name scripts include.
#pragma once

#include "internal/keymap/layer.h"
