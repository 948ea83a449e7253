// The texts with which target resolution reports a target it cannot find.
#pragma once

#include <string>

#include "sdk/apitypes/ids.h"

namespace sdk::apitypes {

// TargetBlockNotOpenReason is how target resolution reports a block that is
// open in no session: "no open block has ID %q".
std::string TargetBlockNotOpenReason(BlockID block);

}  // namespace sdk::apitypes
