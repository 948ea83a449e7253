#include "sdk/apitypes/pairing.h"

namespace sdk::apitypes {

bool ServerPairingRequest::IsZero() const {
  return DeviceID.empty() && Name.empty() && Code.empty() && RequestedAt.IsZero();
}

bool ServerPairingStatus::IsZero() const { return Equal(ServerPairingStatus{}); }

}  // namespace sdk::apitypes
