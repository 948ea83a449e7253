#include "sdk/block/data/data.h"

namespace sdk::block::data {
namespace {

inline constexpr base::ContextKey<apitypes::ClientID> kClientIDKey{"data client ID"};
inline constexpr base::ContextKey<uint64_t> kNonceKey{"data channel nonce"};
inline constexpr base::ContextKey<std::string> kSubprotocolKey{"data subprotocol"};
inline constexpr base::ContextKey<TicketIssuer> kIssuerKey{"data ticket issuer"};

}  // namespace

std::string CloseError::message() const {
  if (!cause_) return code_.String();
  return code_.String() + ": " + cause_.message();
}

std::span<const base::Error> CloseError::causes() const {
  if (!cause_) return {};
  return {&cause_, 1};
}

base::Error NewCloseError(CloseCode code, base::Error cause) {
  return base::MakeError<CloseError>(code, std::move(cause));
}

CloseCode CloseCodeOf(const base::Error& err) {
  if (!err) return CloseOK;
  if (const auto* ce = base::As<CloseError>(err)) return ce->Code();
  if (base::Is(err, ErrReconnectRequired)) return CloseReconnectRequired;
  if (base::Is(err, ErrBlockClosed)) return CloseBlockClosed;
  if (base::Is(err, ErrRefNotFound)) return CloseRefNotFound;
  if (base::Is(err, ErrSubprotocolNotSupported)) return CloseSubprotocolNotSupported;
  if (base::Is(err, base::ErrCanceled)) return CloseAborted;
  if (base::Is(err, ErrConnectionLost) || base::Is(err, ErrClosedByClient) || base::Is(err, ErrAbortedByClient)) {
    return CloseAborted;
  }
  return CloseInternal;
}

base::Context WithClientID(const base::Context& ctx, apitypes::ClientID id) {
  return base::WithValue(ctx, kClientIDKey, id);
}

std::pair<apitypes::ClientID, bool> ClientID(const base::Context& ctx) {
  const apitypes::ClientID* id = ctx.Value(kClientIDKey);
  if (!id || id->IsZero()) return {apitypes::ClientID{}, false};
  return {*id, true};
}

base::Context WithChannelNonce(const base::Context& ctx, uint64_t nonce) {
  return base::WithValue(ctx, kNonceKey, nonce);
}

uint64_t ChannelNonce(const base::Context& ctx) {
  const uint64_t* n = ctx.Value(kNonceKey);
  return n ? *n : 0;
}

base::Context WithSubprotocol(const base::Context& ctx, std::string subprotocol) {
  return base::WithValue(ctx, kSubprotocolKey, std::move(subprotocol));
}

std::string Subprotocol(const base::Context& ctx) {
  const std::string* s = ctx.Value(kSubprotocolKey);
  return s ? *s : std::string();
}

base::Context WithTicketIssuer(const base::Context& ctx, TicketIssuer issuer) {
  return base::WithValue(ctx, kIssuerKey, std::move(issuer));
}

base::Result<apitypes::DataConnectOutput> IssueTicket(const base::Context& ctx, const Ref& ref,
                                                      std::string_view subprotocol) {
  const TicketIssuer* issuer = ctx.Value(kIssuerKey);
  if (!issuer || !*issuer) return base::Unexpected(ErrNoTicketIssuer);
  return (*issuer)(ref, subprotocol);
}

}  // namespace sdk::block::data
