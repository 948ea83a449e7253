// Connecting, resuming, suspending and ending a stream's control
// connections, and the registry of streams by reconnect token and client ID.
#include <algorithm>
#include <mutex>

#include "base/sync/task.h"
#include "base/time.h"
#include "internal/antithesis/antithesis.h"
#include "internal/server/streams/stream.h"

namespace internal::server {
namespace {

namespace antithesis = ::internal::antithesis;

// Hit in rebind when a new connection takes over a stream whose previous one was never suspended.
const antithesis::Marker kRebindConnected =
    antithesis::Reachable("a client reconnects while its old connection is still open");
const antithesis::Marker kRebindWithoutTimer =
    antithesis::Reachable("a suspended stream is resumed after its grace timer fired");
// Hit in rebind when the presented token is not the stream's newest, as happens after a welcome
// got lost on its way.
const antithesis::Marker kPresentedOlderToken =
    antithesis::Reachable("a client resumes with the token it had before its newest welcome");
const antithesis::Marker kRetiredTokenPresented = antithesis::Reachable("a client presents a retired token");

// One error for an unknown token, a foreign principal and a closed stream. It never reaches the
// client: ConnectStream drops it and makes a new stream instead.
constinit const base::Sentinel errNoResume{"no stream to resume"};

}  // namespace

// Hashes the raw token bytes under a key, so the bucket a presented token falls into cannot be
// worked out without that key.
size_t secretHash::operator()(const Secret& s) const {
  const auto& b = s.bytes();
  return static_cast<size_t>(
      base::SipHash24(key, std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
}

// ---------------------------------------------------------------- retired tokens

void retiredTokens::add(base::Clock::WallTime now, std::chrono::nanoseconds grace, const Secret& token) {
  // Expired entries are swept on each add, so the table needs no timer and, after an add, holds
  // only tokens still within their grace.
  std::erase_if(entries_, [&](const auto& e) { return e.second <= now; });
  entries_[token] = now + std::chrono::duration_cast<base::Clock::WallTime::duration>(grace);
}

// The expiry moment itself no longer counts: with a grace of 60 s, a token retired at 100 s is
// found until just before 160 s. An expired entry that has not been swept yet also answers false.
bool retiredTokens::contains(base::Clock::WallTime now, const Secret& token) const {
  auto it = entries_.find(token);
  return it != entries_.end() && it->second > now;
}

// ---------------------------------------------------------------- the server's part

namespace {
// Zero and negative values both select the default, so a grace period cannot be switched off
// through the configuration.
std::chrono::nanoseconds graceOf(std::chrono::nanoseconds configured) {
  return configured <= std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(kDefaultReconnectGrace)
                                                        : configured;
}
}  // namespace

// clock_ and streams_ are built from config_, so config_ has to be initialized before them. The
// listener is added last, once the members it uses are in place; it captures this, which is why
// the destructor removes it first.
StreamServer::StreamServer(StreamServerConfig config)
    : config_(std::move(config)), clock_(config_.clock ? config_.clock : &base::SystemClock()),
      streams_(*this, graceOf(config_.grace)) {
  if (!config_.marshal) config_.marshal = marshalEvent;
  removeListener_ = config_.listeners->addFunc([this](const apitypes::Event& ev, wireEvent& wire) { fanOut(ev, wire); });
}

// The order matters: without the listener no event fans out into a server being torn down, Close
// then ends the suspended streams and bars new suspensions, and the loop ends the streams that are
// still connected.
StreamServer::~StreamServer() {
  removeListener_();
  Close();
  // Nothing outlives the server: close what the connections still hold.
  for (const auto& s : streams_.snapshot()) s->Close();
}

void StreamServer::Close() { streams_.close(); }

// The returned function keeps a bare this, so it must not be called after the server is gone. Each
// call takes a fresh snapshot.
TargetClientsFunc StreamServer::targetClients() const {
  return [this] {
    std::vector<std::shared_ptr<const TargetClient>> out;
    for (auto& s : streams_.snapshot()) out.push_back(std::move(s));
    return out;
  };
}

// Picks the highest revision both sides speak. With a server at 0 to 3, a client at 0 to 9 gets 3;
// a client at 5 to 9 also yields 3 at first, but that is below its minimum, so it is refused with
// both ranges in the error.
base::Result<compat::Revision> StreamServer::negotiateRevision(const apitypes::ControlHello& hello) const {
  const compat::Range server = config_.history->Range();
  const compat::Revision clientMax = hello.APIRevision;
  // A minimum above the maximum is lowered to it: max 2 with min 9 is read as 2 to 2.
  const compat::Revision clientMin = std::min(hello.APIMinRevision, hello.APIRevision);
  const compat::Revision chosen = std::min(clientMax, server.Max);
  if (chosen < server.Min || chosen < clientMin) {
    return base::Unexpected(base::MakeError<apitypes::ControlRevisionError>(server, compat::Range{clientMin, clientMax}));
  }
  return chosen;
}

// The revision is settled first, so a refused hello touches no token and creates no stream. After
// that the call always yields a connection: a resumed one if the token allows it, otherwise that
// of a new client.
base::Result<StreamConnection> StreamServer::ConnectStream(std::function<void()> closeTransport,
                                                           const identity::Principal& principal,
                                                           const apitypes::ControlHello& hello) {
  auto revision = negotiateRevision(hello);
  if (!revision) return base::Unexpected(revision.error());
  std::optional<apitypes::ClientInfo> info;
  if (hello.Client) info = ::internal::client::CleanInfo(*hello.Client);
  const Secret token = apitypes::data::NewSecret();

  if (!hello.ReconnectToken.IsZero()) {
    // A failed resume is not reported: the client learns it from resumed.
    auto resumed = streams_.resume(closeTransport, *revision, principal, hello.ReconnectToken, token);
    if (resumed) {
      // A hello without client info leaves the record as it is, and the change event goes out only
      // when SetInfo returns true.
      if (info && resumed->Stream()->client()->SetInfo(*info)) resumed->Stream()->reportClientChanged();
      return resumed;
    }
  }
  StreamPtr s = NewStream(principal, info.value_or(apitypes::ClientInfo{}));
  // Bound before it is added, so nobody can find the stream in the registry without a connection.
  // The joined event comes last, when a listener can already look the client up.
  Stream::rebound r = s->rebind(std::move(closeTransport), *revision, token, Secret{});
  streams_.add(s, token);
  emitEvent(apitypes::ClientJoined{s->clientView()});
  return StreamConnection(s, r.generation, token, false, *revision);
}

// ---------------------------------------------------------------- the registry

void streamRegistry::add(const StreamPtr& s, const Secret& token) {
  // Lock order: the registry's mutex first, then the stream's. snapshot, resume and confirmWelcome
  // nest them the same way, and code holding a stream's mutex must not call into the registry's
  // locked methods.
  std::lock_guard l(mu_);
  {
    std::lock_guard g(s->mu_);
    s->registryOrder_ = ++nextOrder_;
  }
  byToken_[token] = s;
  byID_[s->ID()] = s;
}

// A closed stream can still be in byID_ until remove takes it out, so it is filtered here.
StreamPtr streamRegistry::lookup(const ClientID& id) const {
  std::lock_guard l(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end() || it->second->isClosed()) return nullptr;
  return it->second;
}

// Returns the open streams in the order they were added, by registryOrder_. The shared pointers
// keep them alive for the caller, but a stream may close at any time after the locks are released.
std::vector<StreamPtr> streamRegistry::snapshot() const {
  std::vector<std::pair<uint64_t, StreamPtr>> open;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, s] : byID_) {
      std::lock_guard g(s->mu_);
      if (!s->closed_) open.emplace_back(s->registryOrder_, s);
    }
  }
  std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StreamPtr> out;
  out.reserve(open.size());
  for (auto& [order, s] : open) out.push_back(std::move(s));
  return out;
}

size_t streamRegistry::tokenCount() const {
  std::lock_guard l(mu_);
  return byToken_.size();
}

// Lookup, owner check and rebind happen under one hold of mu_, so two hellos with the same token
// run one after the other, and the second sees the token table as the first left it.
base::Result<StreamConnection> streamRegistry::resume(std::function<void()> closeTransport,
                                                      compat::Revision revision, const identity::Principal& principal,
                                                      const Secret& presented, const Secret& token) {
  StreamPtr s;
  Stream::rebound r;
  {
    std::lock_guard l(mu_);
    auto it = byToken_.find(presented);
    if (it == byToken_.end()) {
      // A retired token is refused like an unknown one; the table only serves to tell the two
      // apart for the marker.
      if (retired_.contains(server_.clock().Now(), presented)) kRetiredTokenPresented.Hit();
      return base::Unexpected(errNoResume);
    }
    s = it->second;
    // The token stays valid for its owner.
    if (s->client()->Principal().Key() != principal.Key()) return base::Unexpected(errNoResume);
    r = s->rebind(std::move(closeTransport), revision, token, presented);
    if (!r.ok) return base::Unexpected(errNoResume);
    if (!r.forget.IsZero()) {
      auto f = byToken_.find(r.forget);
      if (f != byToken_.end() && f->second == s) byToken_.erase(f);
    }
    byToken_[token] = s;
  }
  // The newest connection wins.
  if (r.oldClose) r.oldClose();
  // This and the close of the old transport run after mu_ is released, since both leave the
  // registry: one runs the caller's function, the other takes the stream's mutex and calls into
  // sessions.
  s->reportConnection();
  return StreamConnection(s, r.generation, token, true, revision);
}

// Ends the time in which two tokens resume the stream. If T1 was presented and T2 handed out, T1
// stops working here and T2 remains. A report from a replaced connection, a first connection or a
// repeated call changes nothing, because the generation differs or resumedWith_ is zero.
void streamRegistry::confirmWelcome(const StreamPtr& s, uint64_t generation, base::Clock::WallTime now) {
  std::lock_guard l(mu_);
  Secret previous;
  {
    std::lock_guard g(s->mu_);
    if (s->closed_ || s->generation_ != generation || s->resumedWith_.IsZero()) return;
    previous = s->resumedWith_;
    s->resumedWith_ = Secret{};
  }
  auto f = byToken_.find(previous);
  if (f != byToken_.end() && f->second == s) byToken_.erase(f);
  retired_.add(now, grace_, previous);
}

// Returns true only to the call that really took the stream out of byID_, so a second removal can
// be told from the first. A token is erased only while it still maps to this stream.
bool streamRegistry::remove(const StreamPtr& s, const std::vector<Secret>& tokens) {
  std::lock_guard l(mu_);
  for (const Secret& t : tokens) {
    auto f = byToken_.find(t);
    if (f != byToken_.end() && f->second == s) byToken_.erase(f);
  }
  auto it = byID_.find(s->ID());
  if (it == byID_.end() || it->second != s) return false;
  byID_.erase(it);
  return true;
}

void streamRegistry::close() {
  // Set before the streams are copied: a stream whose connection drops from now on sees it in
  // suspend and closes instead of waiting out its grace.
  closed_.store(true, std::memory_order_release);
  std::vector<StreamPtr> all;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, s] : byID_) all.push_back(s);
  }
  // Runs on a copy, without mu_, and ends only streams that have no connection. Connected ones
  // live on until their connection drops or closes.
  for (const auto& s : all) s->closeWhen([raw = s.get()] { return !raw->connected_; });
}

// ---------------------------------------------------------------- one connection

apitypes::ControlWelcomeClient StreamConnection::WelcomeClient() const {
  apitypes::ControlWelcomeClient c;
  c.ID = stream_->ID();
  c.ReconnectToken = token_;
  c.Resumed = resumed_;
  return c;
}

void StreamConnection::ConfirmWelcome() const {
  stream_->server_.streams().confirmWelcome(stream_, generation_, stream_->server_.clock().Now());
}

bool StreamConnection::Suspend() const { return stream_->suspend(generation_); }

// Asks only for the same generation, not for a live connection: it ends a suspended stream too,
// but does nothing once a newer connection has taken over.
void StreamConnection::Close() const {
  stream_->closeWhen([raw = stream_.get(), g = generation_] { return raw->generation_ == g; });
}

// ---------------------------------------------------------------- the stream's side

Stream::rebound Stream::rebind(std::function<void()> closeTransport, compat::Revision revision, const Secret& token,
                               const Secret& presented) {
  std::lock_guard l(mu_);
  if (closed_) return {};
  // At most two tokens resume a stream. Say token_ is T2 and resumedWith_ is T1: presenting T2
  // forgets T1, presenting T1 forgets T2, and the presented one then stands beside the new T3. On
  // the first bind all are zero, so there is nothing to forget.
  rebound r;
  // The token the client presented stays valid; of the two older ones the other goes.
  r.forget = presented == token_ ? resumedWith_ : token_;
  if (!presented.IsZero() && !(presented == token_)) kPresentedOlderToken.Hit();
  // The old close function is handed back, not run here, because the stream's mutex is held.
  if (connected_) {
    kRebindConnected.Hit();
    r.oldClose = std::move(closeTransport_);
  }
  // Stop comes first in the condition so that it runs in every case. If it finds nothing to stop
  // on a suspended stream, the timer has fired, but its expiry has not closed the stream yet.
  if (!expiry_.Stop() && !connected_ && generation_ > 0) kRebindWithoutTimer.Hit();
  expiry_ = base::Timer();
  // From here on Suspend, Close, ConfirmWelcome and any pending expiry of the previous connection
  // no longer match and have no effect.
  ++generation_;
  connected_ = true;
  closeTransport_ = std::move(closeTransport);
  token_ = token;
  resumedWith_ = presented;
  revision_ = revision;
  client_->SetConnectionLost(base::Time{});
  r.generation = generation_;
  r.ok = true;
  return r;
}

// Returns true if the stream now waits for its client, false if the report was stale or the stream
// was closed instead.
bool Stream::suspend(uint64_t generation) {
  const bool hasScript = client_->HasScript();
  std::unique_lock l(mu_);
  if (closed_ || generation != generation_ || !connected_) return false;
  connected_ = false;
  closeTransport_ = nullptr;
  // Waiting only pays if a returning client would find something again: an attachment, an event
  // scope or a loaded script.
  const bool keep = !attached_.empty() || !eventScope_.empty() || hasScript;
  if (!keep || server_.streams().isClosed()) {
    l.unlock();
    closeWhen([this, generation] { return generation_ == generation; });
    return false;
  }
  base::Clock& clock = server_.clock();
  const auto grace = server_.streams().grace();
  client_->SetConnectionLost(base::FromSysTime(clock.Now()));
  graceDeadline_ = clock.Now() + std::chrono::duration_cast<base::Clock::WallTime::duration>(grace);
  // Weak, so that a pending timer does not keep an ended stream alive.
  std::weak_ptr<Stream> weak = shared_from_this();
  expiry_ = clock.AfterFunc(grace, [weak, generation] {
    // The close waits for sessions and tasks: not on the clock's thread.
    if (auto self = weak.lock()) base::Go("stream-grace", [self, generation] { self->expire(generation); });
  });
  l.unlock();
  reportConnection();
  return true;
}

// Checks again at the moment of closing: a timer armed for generation 1 that fires after a resume
// made it 2 leaves the stream open.
void Stream::expire(uint64_t generation) {
  closeWhen([this, generation] { return generation_ == generation && !connected_; });
}

std::pair<uint64_t, bool> Stream::connectionState() const {
  std::lock_guard l(mu_);
  return {generation_, connected_};
}

// The IDs are copied first so that no session is called with the stream's mutex held. Sessions
// that have gone in the meantime are skipped.
void Stream::reportConnection() {
  std::vector<SessionID> ids;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, entry] : attached_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    if (auto [s, ok] = server_.sessions()->Lookup(id); ok) s->UpdateClientConnection(ID());
  }
}

void Stream::reportClientChanged() { server_.emitEvent(apitypes::ClientChanged{clientView()}); }

}  // namespace internal::server
