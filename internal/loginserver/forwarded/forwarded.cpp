/*
 * Converts between the header text and a principal with its account name. Decode peels the layers
 * in a fixed order, base64, JSON, version, account, then principal, and returns the first failure.
 * Encode checks none of the field values, so an envelope whose Version is still 0 encodes but is
 * refused by Decode.
 */
#include "internal/loginserver/forwarded/forwarded.h"

#include "base/encoding/base64.h"
#include "base/text/format.h"

namespace internal::loginserver::forwarded {

base::Result<std::pair<server::identity::Principal, std::string>> Decode(std::string_view value) {
  // Strict: one text per identity, so two headers never name the same caller.
  auto bytes = base::RawURLEncoding.Strict().Decode(value);
  if (!bytes) return base::Unexpected(base::Errorf("decoding forwarded identity base64: {}", bytes.error()));
  envelope e;
  if (auto err = base::json::Unmarshal(*bytes, e)) {
    return base::Unexpected(base::Errorf("decoding forwarded identity JSON: {}", err));
  }
  // Tested before the other fields, so a sender with another format gets the version message and
  // not a complaint about its account or principal.
  if (e.Version != kVersion) {
    return base::Unexpected(base::Errorf("unsupported forwarded identity version {}: this account server reads "
                                         "version {}, so the login server is probably a different version of Jov",
                                         e.Version, kVersion));
  }
  if (e.Account.empty()) return base::Unexpected(base::New("forwarded identity account is empty"));
  auto p = server::identity::FromAPI(e.Principal);
  if (!p) {
    // A kind that has text but is unknown, such as "robot", suggests a newer sender; an empty kind
    // falls through to the general message.
    if (base::Is(p.error(), server::identity::ErrUnknownPrincipalKind) && !e.Principal.Kind.String().empty()) {
      return base::Unexpected(base::Errorf("unsupported forwarded principal kind {}: the login server is probably a "
                                           "newer version of Jov than this account server",
                                           base::Quote(e.Principal.Kind.String())));
    }
    return base::Unexpected(base::Errorf("invalid forwarded principal: {}", p.error()));
  }
  return std::pair{std::move(*p), std::move(e.Account)};
}

base::Result<std::string> Encode(const envelope& e) {
  JOV_ASSIGN_OR_RETURN(auto text, base::json::Marshal(e));
  return base::RawURLEncoding.Encode(text);
}

}  // namespace internal::loginserver::forwarded
