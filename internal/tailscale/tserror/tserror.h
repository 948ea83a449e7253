// TailscaleError: a failure of a Tailscale operation together with the API
// code its response carries. The server answers a missing Tailscale
// controller with one; the controller and the node make the others.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "sdk/apitypes/errorcode.h"

namespace internal::tailscale::tserror {

class TailscaleError final : public base::ErrorNode {
 public:
  TailscaleError(sdk::apitypes::ErrorCode code, base::Error err) : Code(std::move(code)), Err(std::move(err)) {}
  std::string message() const override { return Err.message(); }
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  std::string_view code() const override { return Code.String(); }

  sdk::apitypes::ErrorCode Code;
  base::Error Err;
};

// A TailscaleError with a cause of text alone.
inline base::Error New(sdk::apitypes::ErrorCode code, std::string text) {
  return base::MakeError<TailscaleError>(std::move(code), base::New(std::move(text)));
}

}  // namespace internal::tailscale::tserror
