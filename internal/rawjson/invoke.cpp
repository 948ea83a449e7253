/*
 * Fetches a method's reply as raw JSON text and names the method in the error when that text does
 * not decode.
 */
#include "internal/rawjson/invoke.h"

#include "base/text/format.h"
#include "base/text/strings.h"

namespace internal::rawjson {
namespace detail {

base::Error DecodeReplyError(std::string_view method, base::Error cause) {
  return base::Errorf("decoding API method {} response: {}", base::Quote(method), cause);
}

base::Result<Raw> InvokeRawReply(const base::Context& ctx, sdk::apiclient::Invoker& invoker, std::string_view method,
                                 std::string_view args) {
  auto reply = invoker.InvokeRaw(ctx, method, args);
  if (!reply) return base::Unexpected(reply.error());
  Raw raw;
  // Blank text is no JSON value and would fail in Unmarshal, so it leaves early as an empty Raw.
  if (base::TrimSpace(*reply).empty()) return raw;
  if (base::Error err = base::json::Unmarshal(*reply, raw)) return base::Unexpected(DecodeReplyError(method, err));
  return raw;
}

}  // namespace detail
}  // namespace internal::rawjson
