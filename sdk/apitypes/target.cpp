/*
 * Builds the text for a block that isn't open, with its ID in quotes.
 */
#include "sdk/apitypes/target.h"

#include "base/text/format.h"

namespace sdk::apitypes {

std::string TargetBlockNotOpenReason(BlockID block) {
  return "no open block has ID " + base::Quote(block.String());
}

}  // namespace sdk::apitypes
