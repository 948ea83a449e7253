// The in-band "resize" message of a terminal's data stream.
//
// Inside the output bytes the server places a few messages a client picks
// out of the stream, each an APC string: ESC _ "jov1" ; nonce ; JSON ESC \.
// The nonce is the client's own channel nonce, so a program's output cannot
// forge a message.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "sdk/apitypes/ids.h"

namespace sdk::apitypes::data::terminal {

// The longest message Append writes; reserve this much per message.
inline constexpr size_t kMaxResizeMessageLen = 182;

struct Resize {
  uint16_t Cols = 0;          // cells; not 0
  uint16_t Rows = 0;          // cells; not 0
  uint32_t CellWidthPx = 0;   // 0 is written as is
  uint32_t CellHeightPx = 0;  // 0 is written as is
  ClientID Owner;             // whose size the terminal follows; zero: nobody's

  // Append writes the whole message for the client with this channel nonce
  // after the bytes already in buf. A zero nonce, zero columns and zero rows
  // are refused, in that order, wrapping ErrNonCanonical; after a failure
  // buf is exactly as it was.
  base::Error Append(std::string& buf, uint64_t nonce) const;
};

}  // namespace sdk::apitypes::data::terminal
