/*
 * Lets a connection on an older API revision use the newest methods: the arguments are upgraded,
 * the next handler runs, and its result is downgraded to the connection's revision. Both
 * translations look up the same request name in the history. A request that cannot be upgraded is
 * refused before the method runs, and a method's own error passes back untranslated.
 */
#include <fmt/format.h>

#include "base/text/format.h"

#include "internal/server/http/http.h"

namespace internal::server::http {

std::string revisionTooLowError::message() const {
  // With since 5 and revision 3 the method is too new for the connection. With since 0 it is not,
  // so the refusal must mean that the old request form was withdrawn.
  if (revision_ < since_) {
    return fmt::format("method {} needs API revision {}, but this connection uses revision {} (the server supports {} "
                       "to {})",
                       base::Quote(method_), since_.value(), revision_.value(), supported_.Min.value(),
                       supported_.Max.value());
  }
  return fmt::format("method {} no longer accepts requests from API revision {}, which this connection uses (the "
                     "server supports {} to {})",
                     base::Quote(method_), revision_.value(), supported_.Min.value(), supported_.Max.value());
}

base::Result<netapi::Output> revisionHandler::ServeAPI(const base::Context& ctx, const netapi::Request& req) const {
  if (revision_ >= history_.Range().Max) return next_->ServeAPI(ctx, req);
  // The history is keyed by this name, which may differ from req.Method; the errors still quote
  // the method as the client sent it.
  std::string name = api_.RequestName(req);

  compat::Body in = compat::MakeBody(req.Args);
  auto up = history_.Upgrade(revision_, {compat::KindRequest, name, in});
  if (up.error) {
    if (base::Is(up.error, compat::ErrMessageDoesNotExist)) {
      return base::Unexpected(
          base::MakeError<revisionTooLowError>(req.Method, history_.Since(name), revision_, history_.Range()));
    }
    return base::Unexpected(base::MakeError<netapi::InvalidRequestError>(up.error));
  }
  base::Result<netapi::Output> out;
  const compat::Body& got = up.message.Body;
  // The registry hands back the body it was given when no change touched it.
  if (got == in || (got && got->empty() && req.Args.empty())) {
    out = next_->ServeAPI(ctx, req);
  } else {
    // Only the arguments change; the id and the wait tracker must stay those of the incoming
    // request. A null body becomes empty arguments.
    netapi::Request upgraded{req.Method, got ? *got : std::string(), req.ID, req.WaitTracker};
    out = next_->ServeAPI(ctx, upgraded);
  }
  if (!out) return out;

  // With no change between the revisions for this name, the result object goes on as it is and is
  // not encoded here.
  if (!history_.Chain(revision_, name)) return out;
  auto encoded = out->Encode();
  if (!encoded) return base::Unexpected(base::Errorf("encoding result: {}", encoded.error()));
  auto down = history_.Downgrade(revision_, {compat::KindResponse, name, compat::MakeBody(std::move(*encoded))});
  if (down.error) {
    return base::Unexpected(base::Errorf("translating result to API revision {}: {}", revision_.value(), down.error));
  }
  return netapi::Output::Raw(down.message.Body ? *down.message.Body : std::string());
}

}  // namespace internal::server::http
