// The revision registry: which API revisions this build speaks.
#pragma once

#include "base/error.h"
#include "sdk/compat/revision.h"

namespace sdk::compat {

// The oldest and the current API revision of this build.
inline constexpr Revision kOldestRevision = 0;
inline constexpr Revision kCurrentRevision = 31;

// Registry answers which revisions this build speaks and negotiates one with
// a peer. This is a stand-in that knows only the range: the registry that
// translates messages between revisions replaces it, keeping these two calls.
class Registry {
 public:
  // The registry's own range: the oldest revision it speaks to the current one.
  compat::Range Range() const { return {kOldestRevision, kCurrentRevision}; }
  // The newest revision both this build and the peer speak, or a RangeError
  // whose Ours is this registry's range and whose Theirs is the peer's.
  base::Result<Revision> Negotiate(compat::Range theirs) const { return compat::Negotiate(Range(), theirs); }
};

}  // namespace sdk::compat
