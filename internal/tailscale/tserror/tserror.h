// TailscaleError: a failure of a Tailscale operation together with the API
// code its response carries. The server answers a missing Tailscale
// controller with one; the controller and the node make the others.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "sdk/apitypes/errorcode.h"

namespace internal::tailscale::tserror {

struct TailscaleErrorTag;
using TailscaleError = sdk::apitypes::CodedCause<TailscaleErrorTag>;

// A TailscaleError with a cause of text alone.
inline base::Error New(sdk::apitypes::ErrorCode code, std::string text) {
  return base::MakeError<TailscaleError>(std::move(code), base::New(std::move(text)));
}

}  // namespace internal::tailscale::tserror
