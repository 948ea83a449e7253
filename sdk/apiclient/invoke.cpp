#include "sdk/apiclient/invoke.h"

namespace sdk::apiclient::detail {

base::Error DecodeResultError(std::string_view method, base::Error cause) {
  return base::Errorf("decoding API method {} response: {}", base::Quote(method), cause);
}

}  // namespace sdk::apiclient::detail
