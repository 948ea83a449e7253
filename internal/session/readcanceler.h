// The one capability a data stream needs to be abandoned mid-read; kept
// apart from session.h so that stream users need not include the session.
#pragma once

#include "base/error.h"

namespace internal::session {

// A data stream that can abort a read in progress offers this.
class ReadCanceler {
 public:
  virtual ~ReadCanceler() = default;
  virtual void CancelRead(base::Error cause) = 0;
};

}  // namespace internal::session
