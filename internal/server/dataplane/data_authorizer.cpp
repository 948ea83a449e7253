// Tickets, HELLOs and RESUMEs.
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/random.h"
#include "internal/server/dataplane/data.h"

namespace internal::server {

DataRandomSource systemRandomSource() {
  return [](std::span<uint8_t> out) { return base::FillRandom(out); };
}

dataAuthorizer::dataAuthorizer(DataAuthorizerConfig cfg)
    : log_(std::move(cfg.log)),
      clock_(cfg.clock ? cfg.clock : &base::SystemClock()),
      random_(cfg.random ? std::move(cfg.random) : systemRandomSource()),
      grace_(cfg.grace > std::chrono::nanoseconds::zero() ? cfg.grace
                                                           : std::chrono::nanoseconds(kDefaultReconnectGrace)) {}

dataAuthorizer::~dataAuthorizer() = default;

// ---------------------------------------------------------------- random values

base::Result<Secret> dataAuthorizer::secret() {
  Secret::Bytes b{};
  std::lock_guard l(randomMu_);
  if (base::Error e = random_(std::span<uint8_t>(b.data(), b.size()))) return base::Unexpected(e);
  return Secret(b);
}

base::Result<uint64_t> dataAuthorizer::nonce() {
  std::lock_guard l(randomMu_);
  for (int i = 0; i < 8; i++) {
    uint8_t b[8] = {};
    if (base::Error e = random_(std::span<uint8_t>(b, sizeof b))) return base::Unexpected(e);
    uint64_t v = 0;
    for (int k = 7; k >= 0; k--) v = (v << 8) | b[k];
    if (v != 0) return v;
  }
  return base::Unexpected(base::New("generating nonzero data channel nonce"));
}

// ---------------------------------------------------------------- tickets

base::Result<apitypes::DataConnectOutput> dataAuthorizer::issue(const SessionPtr& s,
                                                                const ::internal::client::Client& c,
                                                                const DataRef& ref, std::string_view subprotocol,
                                                                const BlockID& block) {
  if (base::Error e = s->ValidateData(ref, c.ID(), block)) return base::Unexpected(e);
  if (!subprotocol.empty()) {
    if (base::Error e = wiredata::ValidateSubprotocol(subprotocol)) return base::Unexpected(e);
  }
  const auto now = clock_->Now();
  for (int i = 0; i < 8; i++) {
    auto t = secret();
    if (!t) return base::Unexpected(base::Errorf("generating data ticket: {}", t.error()));
    std::lock_guard l(mu_);
    if (closed_) return base::Unexpected(base::ErrCanceled);
    std::erase_if(tickets_, [&](const auto& kv) { return kv.second.expiresAt <= now; });
    if (tickets_.contains(*t)) continue;
    tickets_.emplace(*t, dataTicket{c.ID(), c.Principal().Key(), s->ID(), block, ref.String(),
                                    now + kDataTicketLifetime, std::string(subprotocol)});
    return apitypes::DataConnectOutput{*t, kDataTicketMillis};
  }
  return base::Unexpected(base::New("generating unique data ticket"));
}

BlockTicketIssuerFunc dataAuthorizer::blockIssuer() {
  std::weak_ptr<dataAuthorizer> weak = weak_from_this();
  return [weak](const SessionPtr& s, const std::shared_ptr<::internal::client::Client>& c,
                const BlockID& block) -> blockdata::TicketIssuer {
    return [weak, s, c, block](const DataRef& ref, std::string_view sub) -> base::Result<apitypes::DataConnectOutput> {
      auto a = weak.lock();
      if (!a || !c) return base::Unexpected(base::ErrCanceled);
      return a->issue(s, *c, ref, sub, block);
    };
  };
}

// ---------------------------------------------------------------- HELLO

RejectReason dataAuthorizer::dataAdmissionReject(const base::Error& err) {
  if (base::Is(err, session::ErrClientNotAttached)) return wiredata::RejectInvalidSecret;
  if (base::Is(err, session::ErrBlockNotFound) || base::Is(err, session::ErrBlockCannotStart) ||
      base::Is(err, session::ErrNoDataProvider) || base::Is(err, session::ErrSessionClosing)) {
    return wiredata::RejectUnavailable;
  }
  return wiredata::RejectInternalError;
}

void dataAuthorizer::removeMark(const dataChannelKey& key) {
  std::lock_guard l(mu_);
  if (auto it = active_.find(key); it != active_.end() && !it->second) active_.erase(it);
}

std::expected<DataConnectionPtr, RejectReason> dataAuthorizer::redeemHello(const base::Context& ctx,
                                                                         const Sessions& sessions,
                                                                         std::string_view subprotocol,
                                                                         const Secret& ticket,
                                                                         const identity::Principal& principal) {
  const auto now = clock_->Now();
  const std::string presentedBy = principal.Key();
  dataTicket t;
  dataChannelKey key;
  {
    std::unique_lock l(mu_);
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return std::unexpected(wiredata::RejectInvalidSecret);
    t = std::move(it->second);
    tickets_.erase(it);  // used up by its first presentation
    if (closed_ || !(now < t.expiresAt)) return std::unexpected(wiredata::RejectInvalidSecret);
    if (presentedBy != t.principalKey) {
      log_.Warn("data ticket presented by a different principal", {"issued_to", t.principalKey},
                {"presented_by", presentedBy}, {"session_id", t.sessionID.String()}, {"block_id", t.blockID.String()});
      return std::unexpected(wiredata::RejectInvalidSecret);
    }
    if (!t.subprotocol.empty() && t.subprotocol != subprotocol) {
      return std::unexpected(wiredata::RejectSubprotocolMismatch);
    }
    key = dataChannelKey{t.clientID, t.sessionID, t.blockID, t.ref};
    if (auto a = active_.find(key); a != active_.end()) {
      DataConnectionPtr live = a->second;
      if (!live || !live->cancelIfDetached()) return std::unexpected(wiredata::RejectAlreadyConnected);
      // It waits for a resume: this HELLO takes its stream over.
      l.unlock();
      (void)live->CloseWithCause({});
      l.lock();
      if (closed_) return std::unexpected(wiredata::RejectInvalidSecret);
      if (active_.contains(key)) return std::unexpected(wiredata::RejectAlreadyConnected);
    }
    active_[key] = nullptr;
  }
  auto fail = [&](RejectReason r) {
    removeMark(key);
    return std::unexpected(r);
  };
  auto [s, ok] = sessions.Lookup(t.sessionID);
  if (!ok) return fail(wiredata::RejectInvalidSecret);
  const DataRef ref(t.ref);
  if (base::Error e = s->ValidateData(ref, t.clientID, t.blockID)) return fail(dataAdmissionReject(e));
  auto token = secret();
  if (!token) return fail(wiredata::RejectInternalError);
  auto n = nonce();
  if (!n) return fail(wiredata::RejectInternalError);

  wiredata::Welcome welcome{*token, kDataWelcomeGraceMillis, *n};
  auto c = std::make_shared<DataConnection>(DataConnection::PassKey{}, shared_from_this(), s, key, t.principalKey,
                                            std::string(subprotocol), ctx, welcome);
  c->bindSelf();
  std::unique_lock l(mu_);
  auto a = active_.find(key);
  if (closed_ || a == active_.end() || a->second) {
    if (a != active_.end() && !a->second) active_.erase(a);
    l.unlock();
    c->cancel_(ErrDataConnectionClosed);
    return std::unexpected(wiredata::RejectInvalidSecret);
  }
  if (tokens_.contains(*token)) {
    active_.erase(a);
    l.unlock();
    c->cancel_(ErrDataConnectionClosed);
    return std::unexpected(wiredata::RejectInternalError);
  }
  a->second = c;
  tokens_[*token] = c;
  return c;
}

// ---------------------------------------------------------------- RESUME

void dataAuthorizer::pruneEndedLocked(base::Clock::WallTime now) {
  std::erase_if(endedTokens_, [&](const auto& kv) { return kv.second.expiresAt <= now; });
}

RejectReason dataAuthorizer::endedTokenRejectLocked(const Secret& token, const std::string& presentedBy) {
  auto it = endedTokens_.find(token);
  if (it == endedTokens_.end()) {
    // A retired token resumes nothing either; the table only tells them apart.
    (void)retired_.contains(clock_->Now(), token);
    return wiredata::RejectInvalidSecret;
  }
  if (it->second.principalKey == presentedBy) return wiredata::RejectUnavailable;
  log_.Warn("data reconnect token presented by a different principal", {"issued_to", it->second.principalKey},
            {"presented_by", presentedBy});
  return wiredata::RejectInvalidSecret;
}

std::expected<DataSinkPtr, RejectReason> dataAuthorizer::redeemResume(std::string_view subprotocol,
                                                                    const Secret& token, uint64_t received,
                                                                    const identity::Principal& principal) {
  auto next = secret();
  if (!next) return std::unexpected(wiredata::RejectInternalError);
  const auto now = clock_->Now();
  const std::string presentedBy = principal.Key();
  DataConnectionPtr c;
  {
    std::lock_guard l(mu_);
    if (closed_) return std::unexpected(wiredata::RejectInvalidSecret);
    pruneEndedLocked(now);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::unexpected(endedTokenRejectLocked(token, presentedBy));
    c = it->second;
    if (c->principalKey_ != presentedBy) {
      log_.Warn("data reconnect token presented by a different principal", {"issued_to", c->principalKey_},
                {"presented_by", presentedBy});
      return std::unexpected(wiredata::RejectInvalidSecret);
    }
    if (c->subprotocol_ != subprotocol) return std::unexpected(wiredata::RejectSubprotocolMismatch);
    std::lock_guard cl(c->mu_);
    c->detachSinkLocked();
  }

  std::lock_guard attach(c->attachMu_);
  {
    std::lock_guard l(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end() || it->second != c) return std::unexpected(endedTokenRejectLocked(token, presentedBy));
    std::lock_guard cl(c->mu_);
    if (c->welcome_.NextReconnectToken == token && !c->resumedWith_.IsZero()) {
      if (auto old = tokens_.find(c->resumedWith_); old != tokens_.end() && old->second == c) tokens_.erase(old);
      c->resumedWith_ = Secret();
    }
  }

  auto settled = c->settle();
  if (!settled) return std::unexpected(wiredata::RejectUnavailable);
  const uint64_t sent = *settled;
  if (received != sent) {
    const uint64_t doubt = c->inDoubt_.load();
    (void)c->CloseWithCause({});
    if (received > sent && received - sent > doubt) return std::unexpected(wiredata::RejectMalformedHandshake);
    return std::unexpected(wiredata::RejectUnavailable);
  }

  (void)c->output_.Buffered();  // how much the replay carries; instrumentation only
  std::lock_guard l(mu_);
  if (tokens_.contains(*next)) return std::unexpected(wiredata::RejectInternalError);
  std::lock_guard cl(c->mu_);
  if (c->endedLocked()) return std::unexpected(wiredata::RejectUnavailable);
  const Secret newest = c->welcome_.NextReconnectToken;
  if (!(newest == token)) {
    if (auto w = tokens_.find(newest); w != tokens_.end() && w->second == c) tokens_.erase(w);
  }
  if (!c->resumedWith_.IsZero() && !(c->resumedWith_ == token)) {
    if (auto r = tokens_.find(c->resumedWith_); r != tokens_.end() && r->second == c) tokens_.erase(r);
    c->resumedWith_ = Secret();
  }
  c->resumedWith_ = token;
  tokens_[*next] = c;
  c->welcome_.NextReconnectToken = *next;
  c->inDoubt_.store(0);
  return c->newSinkLocked(true);
}

// ---------------------------------------------------------------- endings

void dataAuthorizer::releaseConnection(const DataConnection& c, const dataChannelKey& key, const Secret& newest,
                                       const Secret& resumedWith) {
  std::lock_guard l(mu_);
  if (auto it = active_.find(key); it != active_.end() && it->second.get() == &c) active_.erase(it);
  const auto now = clock_->Now();
  if (!closed_) pruneEndedLocked(now);
  for (const Secret& t : {newest, resumedWith}) {
    if (t.IsZero()) continue;
    if (auto it = tokens_.find(t); it != tokens_.end() && it->second.get() == &c) tokens_.erase(it);
    if (!closed_) endedTokens_[t] = dataEndedToken{c.principalKey_, now + grace_};
  }
}

std::vector<DataConnectionPtr> dataAuthorizer::takeActiveLocked(const std::function<bool(const dataChannelKey&)>& match) {
  std::vector<DataConnectionPtr> live;
  for (auto it = active_.begin(); it != active_.end();) {
    if (!match(it->first)) {
      ++it;
    } else if (it->second) {
      live.push_back(it->second);  // removed from active_ when it finishes
      ++it;
    } else {
      it = active_.erase(it);  // a HELLO in progress finds its mark gone
    }
  }
  return live;
}

void dataAuthorizer::releaseClient(const ClientID& id) {
  std::vector<DataConnectionPtr> closing;
  {
    std::lock_guard l(mu_);
    std::erase_if(tickets_, [&](const auto& kv) { return kv.second.clientID == id; });
    closing = takeActiveLocked([&](const dataChannelKey& k) { return k.clientID == id; });
  }
  for (auto& c : closing) (void)c->CloseWithCause({});
}

void dataAuthorizer::close() {
  std::vector<DataConnectionPtr> closing;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    tickets_.clear();
    endedTokens_.clear();
    closing = takeActiveLocked([](const dataChannelKey&) { return true; });
  }
  for (auto& c : closing) (void)c->CloseWithCause({});
}

// ---------------------------------------------------------------- wiring

void useDataAuthorizer(const std::shared_ptr<dataAuthorizer>& a, StreamServerConfig& streams, Blocks* blocks) {
  streams.data = a;
  std::weak_ptr<dataAuthorizer> weak = a;
  streams.releaseClient = [weak](const ClientID& id) {
    if (auto s = weak.lock()) s->releaseClient(id);
  };
  if (blocks) blocks->setData(a->blockIssuer());
}

}  // namespace internal::server
