// The mark of the events a client may send to a block.
#pragma once

#include <type_traits>

namespace sdk::block::input {

// SendableMarker is an empty base of every event record that a client may
// send to a block (key, mouse, wheel, paste). It carries no data and is never
// serialised; it only lets the block event layer tell these records apart
// from others at compile time.
struct SendableMarker {
  bool operator==(const SendableMarker&) const = default;
};

template <class T>
concept Sendable = std::is_base_of_v<SendableMarker, T>;

}  // namespace sdk::block::input
