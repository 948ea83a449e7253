// The sentinel errors of the data connection's codecs. Every refusal of this
// package wraps one of them; callers test for them with base::Is.
#pragma once

#include "base/error.h"

namespace sdk::apitypes::data {

// A message shorter than its fixed size.
inline constexpr base::Sentinel ErrTruncated{"truncated data protocol value"};
// A wrong opcode, or text that is not a Secret.
inline constexpr base::Sentinel ErrMalformed{"malformed data protocol value"};
// A value the protocol forbids even though it fits the layout (a zero nonce).
inline constexpr base::Sentinel ErrNonCanonical{"non-canonical data protocol value"};
// A value from a reserved range (an undefined reject reason).
inline constexpr base::Sentinel ErrReserved{"reserved data protocol value"};
inline constexpr base::Sentinel ErrInvalidRef{"invalid data reference"};
inline constexpr base::Sentinel ErrInvalidSubprotocol{"invalid data subprotocol"};

}  // namespace sdk::apitypes::data
