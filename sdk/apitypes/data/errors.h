// The sentinel errors of the data connection's codecs. Every refusal of this
// package wraps one of them; callers test for them with base::Is.
#pragma once

#include "base/error.h"

namespace sdk::apitypes::data {

// A message shorter than its fixed size.
inline const base::Error ErrTruncated = base::Sentinel("truncated data protocol value");
// A wrong opcode, or text that is not a Secret.
inline const base::Error ErrMalformed = base::Sentinel("malformed data protocol value");
// A value the protocol forbids even though it fits the layout (a zero nonce).
inline const base::Error ErrNonCanonical = base::Sentinel("non-canonical data protocol value");
// A value from a reserved range (an undefined reject reason).
inline const base::Error ErrReserved = base::Sentinel("reserved data protocol value");
inline const base::Error ErrInvalidRef = base::Sentinel("invalid data reference");
inline const base::Error ErrInvalidSubprotocol = base::Sentinel("invalid data subprotocol");

}  // namespace sdk::apitypes::data
