#include "sdk/apitypes/tailscale.h"

namespace sdk::apitypes {

bool ServerTailscaleStatus::IsZero() const { return Equal(ServerTailscaleStatus{}); }

}  // namespace sdk::apitypes
