// Client streams over a real registry, a small revision registry and a fake
// clock, for the tests of this folder.
#pragma once

#include <algorithm>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/clock.h"
#include "internal/server/registry/registry_fixture.h"
#include "internal/server/servertest/stream_fakes.h"
#include "internal/server/streams/stream.h"
#include "sdk/compat/jsonchange/jsonchange.h"

namespace internal::server {

// Reaches inside a stream for the tests of its filter and queue.
struct StreamTestAccess {
  static bool accepts(Stream& s, const apitypes::Event& ev) {
    std::lock_guard l(s.mu_);
    return s.acceptEventLocked(ev);
  }
  // The entry has a null function and a live signal, the reverse of addAttached, which sets a
  // function and no signal. Both replace an entry already there for id. The interests index is
  // updated too, since fan-out finds streams through it and not through attached_.
  static void addPending(Stream& s, const SessionID& id) {
    std::lock_guard l(s.mu_);
    s.attached_[id] = streamAttachment{nullptr, base::Signal()};
    s.server_.interests().addSession(id, s.shared_from_this());
  }
  static void addAttached(Stream& s, const SessionID& id) {
    std::lock_guard l(s.mu_);
    s.attached_[id] = streamAttachment{[] {}, std::nullopt};
    s.server_.interests().addSession(id, s.shared_from_this());
  }
  // The scope string picks the index scope: kEventScopeAll gives all, an empty string gives none,
  // and any other string counts as session. The member is assigned first because the argument has
  // been moved from by the time the scope is chosen.
  static void setScope(Stream& s, std::string scope) {
    std::lock_guard l(s.mu_);
    s.eventScope_ = std::move(scope);
    s.server_.interests().setScope(s.shared_from_this(), s.eventScope_ == apitypes::kEventScopeAll ? streamInterests::Scope::all
                                                         : s.eventScope_.empty()                  ? streamInterests::Scope::none
                                                                                                 : streamInterests::Scope::session);
  }
  // Queues a payload as the listener would; whether it was queued.
  static bool queue(Stream& s, std::string payload) {
    // Overflow details are dropped here, but the overflow itself sticks: it sets the stream's
    // queue error, so later calls return false until a new subscription resets the queue. The
    // queue does not check for a subscriber, so payloads can be queued without one.
    std::optional<queueOverflow> o;
    std::lock_guard l(s.mu_);
    return s.queueEventLocked(std::make_shared<const std::string>(std::move(payload)), {}, o);
  }
  static size_t queuedBytes(Stream& s) {
    std::lock_guard l(s.mu_);
    return s.eventQueueBytes_;
  }
  // Written without mu_, so set it before another thread can reach the hook.
  static void setAfterRegister(Stream& s, std::function<void()> fn) { s.afterRegisterForTest_ = std::move(fn); }
  // How many times the server's fan-out hands ev to s.
  static int handed(Stream& s, const apitypes::Event& ev) {
    std::vector<StreamPtr> to;
    s.server_.interests().collect(ev, to);
    // Counts matches instead of looking for one, so a stream listed both by scope and by session
    // shows up as 2 if collect fails to merge the two. Nothing is dispatched to it.
    return int(std::count_if(to.begin(), to.end(), [&](const StreamPtr& p) { return p.get() == &s; }));
  }
  // fn runs with mu_ held: it may use the stream's Locked methods, but not the helpers here that
  // take mu_ themselves.
  static void withLocked(Stream& s, const std::function<void()>& fn) {
    std::lock_guard l(s.mu_);
    fn();
  }
};

namespace testing {

namespace compat = ::sdk::compat;

// Revisions 0 to 3: keymap_changed has no hash below 3; hosts_changed
// exists from 2.
inline compat::Registry smallHistory() {
  compat::Config cfg;
  cfg.Current = 3;
  cfg.Min = 0;
  cfg.Since["keymap_changed"] = 0;
  cfg.Since["hosts_changed"] = 2;
  // At revision 1, hosts_changed does not exist yet, so eventPayloadLocked refuses it; at revision
  // 2 it passes, while keymap_changed still loses its hash.
  cfg.Changes = {compat::jsonchange::Hide(3, "keymap_changed", {"/hash"}), compat::jsonchange::Drop(2, {"hosts_changed"})};
  return compat::Must(compat::New(cfg));
}

inline identity::Principal principal(int64_t uid) {
  return identity::UnixPrincipal(identity::Peer{.UID = uid, .GID = uid}, "");
}

// The defaults span the whole range of smallHistory, 0 to 3. Pass a lower revision to have events
// translated for the client.
inline apitypes::ControlHello hello(Secret token = {}, uint32_t revision = 3, uint32_t minRevision = 0) {
  apitypes::ControlHello h;
  h.Type = "hello";
  h.ReconnectToken = token;
  h.APIRevision = revision;
  h.APIMinRevision = minRevision;
  return h;
}

// The server's config holds plain pointers to clock, listeners and history, so these are declared
// before server and outlive it.
struct Streams {
  base::FakeClock clock;
  listenerSet listeners;
  compat::Registry history;
  servertest::FakeDispatch dispatch;
  std::shared_ptr<servertest::FakeWindowOps> ops = std::make_shared<servertest::FakeWindowOps>();
  std::shared_ptr<sessiontest::FakeCreator> creator =
      std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"});
  std::shared_ptr<Sessions> sessions;
  std::unique_ptr<StreamServer> server;
  // What the registry emits through; cleared before the registry closes.
  std::atomic<StreamServer*> emitter{nullptr};
  RemoveFunc unlisten;
  mutable std::mutex mu;
  std::vector<apitypes::Event> events;

  explicit Streams(compat::Registry h = smallHistory(), std::function<void(StreamServerConfig&)> tweak = {})
      : history(std::move(h)) {
    auto c = creator;
    sessions = NewSessions(
        [c] {
          return std::vector<session::Option>{
              session::WithCreators(std::map<std::string, std::shared_ptr<::sdk::block::Creator>>{{"test.fake", c}})};
        },
        base::Logger(), [this](const apitypes::Event& ev) {
          // The registry is built before the server that takes it, so the server is looked up at
          // each event. Events emitted while the pointer is null are dropped.
          if (auto* s = emitter.load()) s->emitEvent(ev);
        },
        [](std::shared_ptr<const netapi::HandlerDesc> d) { return d; },
        {WithWindowOps(ops), WithUndoClock(clock)});
    StreamServerConfig cfg;
    cfg.listeners = &listeners;
    cfg.history = &history;
    cfg.sessions = sessions;
    cfg.dispatch = dispatch.func();
    cfg.clock = &clock;
    // Runs once the defaults are filled in and before the server takes the config, so a test can
    // override any field.
    if (tweak) tweak(cfg);
    server = std::make_unique<StreamServer>(std::move(cfg));
    emitter = server.get();
    unlisten = Listen(listeners, [this](const apitypes::Event& ev) {
      std::lock_guard l(mu);
      events.push_back(ev);
    });
  }
  ~Streams() {
    server.reset();
    // The server is already gone here. Whatever the registry emits while closing finds null and is
    // dropped instead of reaching a destroyed object.
    emitter = nullptr;
    sessions->Close();
    // The listener captures this and writes to events under mu, so it has to go before the members
    // do.
    unlisten();
  }

  // A failed create is recorded as a test failure and gives null, so the test goes on and the
  // caller must be ready for a null session.
  SessionPtr create() {
    auto out = sessions->create(base::Background(), apitypes::CreateSessionInput{});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (!out) return nullptr;
    return sessions->Lookup(out->SessionID).first;
  }

  // A refused connection fails the test but returns an empty StreamConnection. Two calls with
  // different uids connect as different principals.
  StreamConnection connect(servertest::FakeControlConn& conn, const apitypes::ControlHello& h = hello(),
                           int64_t uid = 1000) {
    auto c = server->ConnectStream(conn.closeFunc(), principal(uid), h);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : StreamConnection();
  }

  // Returns a copy, so callers walk it without holding mu while more events may be recorded.
  std::vector<apitypes::Event> emitted() const {
    std::lock_guard l(mu);
    return events;
  }
  void clearEvents() {
    std::lock_guard l(mu);
    events.clear();
  }
  // How many emitted events satisfy pred.
  template <class T, class P>
  int count(P&& pred) const {
    int n = 0;
    for (const auto& ev : emitted()) {
      // pred sees only events whose outer type is T. Events wrapped in a SessionEvent do not match
      // by their inner type; sessionEvents looks for those.
      if (const auto* e = std::get_if<T>(&ev); e && pred(*e)) n++;
    }
    return n;
  }
  // Session events of type T about a client.
  template <class T>
  std::vector<T> sessionEvents(const ClientID& client) const {
    std::vector<T> out;
    for (const auto& ev : emitted()) {
      const auto* se = std::get_if<apitypes::SessionEvent>(&ev);
      if (!se || !se->Event) continue;
      // Matches on the inner event, so T must be one that carries a ClientID. Order of emission is
      // kept.
      if (const auto* e = std::get_if<T>(&*se->Event); e && e->ClientID == client) out.push_back(*e);
    }
    return out;
  }
};

inline netapi::Request request(std::string method, std::string args = {}) {
  netapi::Request r;
  r.Method = std::move(method);
  r.Args = std::move(args);
  return r;
}

}  // namespace testing
}  // namespace internal::server
