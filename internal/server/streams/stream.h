// internal/server/streams: the connected clients. This header is the
// stream of one client; client_calls.h holds the calls the server puts to a
// client, client_methods.h the methods a client calls about itself.
//
// Client streams: the server's side of one connected client, made when a
// client connects without a usable reconnect token and kept across control
// connections. A stream attaches its client to sessions or follows every
// session, filters the server's events for it into a bounded queue of
// shared encodings that one pump per connection drains, keeps the client for
// a grace period after a drop and hands it to the next connection that
// presents its reconnect token.
//
//   StreamServer srv({.listeners = &set, .history = &registry, .sessions = reg, .dispatch = serve});
//   auto conn = srv.ConnectStream(closeConn, principal, hello);       // at hello
//   send(welcome with conn->WelcomeClient());  conn->ConfirmWelcome();
//   auto pump = conn->Stream()->SubscribeEvents(connCtx, sendEvent);  // before the welcome
//   base::Go([pump] { pump(); });
//   auto out = conn->Stream()->APIHandler()->ServeAPI(ctx, req);    // every request
//   lost ? conn->Suspend() : conn->Close();                          // at the end
//
// Locks, in order: the listener set's, then a stream's mu, then a wireEvent's
// (dispatchEvent); the stream registry's, then a stream's mu. No session
// registration, lookup, view read or detach function runs under a stream's
// mu, and nothing waits under it. The server outlives its streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/encoding/siphash.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/rwmutex.h"
#include "base/sync/signal.h"
#include "base/sync/waitgroup.h"
#include "internal/client/client.h"
#include "internal/netapi/netapi.h"
#include "internal/server/streams/client_calls.h"
#include "internal/server/streams/client_methods.h"
#include "internal/server/requests/events.h"
#include "internal/server/identity/identity.h"
#include "internal/server/registry/sessions.h"
#include "internal/server/registry/targets.h"
#include "sdk/apitypes/attach.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/client_directory.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/data/secret.h"
#include "sdk/apitypes/dataconnect.h"
#include "sdk/compat/registry.h"

namespace internal::server {

namespace compat = ::sdk::compat;
using Secret = ::sdk::apitypes::data::Secret;
using ClientPtr = std::shared_ptr<::internal::client::Client>;

class Stream;
class StreamServer;
class dataAuthorizer;
using StreamPtr = std::shared_ptr<Stream>;

// ---------------------------------------------------------------- errors

// A request names a session the stream may not address.
class StreamSessionNotAttachedError final : public base::ErrorNode {
 public:
  explicit StreamSessionNotAttachedError(apitypes::SessionID id) : SessionID(id) {}
  std::string message() const override { return "stream is not attached to session " + SessionID.String(); }
  int status() const override { return 409; }
  apitypes::SessionID SessionID;
};

class ClientNotFoundError final : public base::ErrorNode {
 public:
  explicit ClientNotFoundError(apitypes::ClientID id) : ClientID(id) {}
  std::string message() const override { return "client " + ClientID.String() + " not found"; }
  int status() const override { return 404; }
  apitypes::ClientID ClientID;
};

// The event queue of a connection outgrew its cap. The transport closes the
// connection with its default status for a failed event source and this
// reason.
class eventBacklogError final : public base::ErrorNode {
 public:
  std::string message() const override { return "control event backlog exceeded"; }
  std::string_view CloseReason() const { return "event backlog exceeded"; }
};

inline constexpr base::Sentinel ErrStreamClosed{"the stream is closed"};
inline constexpr base::Sentinel ErrConnectionNotReceiving{"the connection is not receiving events"};
inline constexpr base::Sentinel ErrEventTooLarge{"the event is too large for one control message"};
inline constexpr base::Sentinel ErrClientTooOld{"the client is too old for the event"};
inline constexpr base::Sentinel ErrEventQueueFailed{"the connection's event queue has failed"};

// The most payload bytes a connection's queue holds.
inline constexpr size_t kEventQueueCap = 8 << 20;
inline constexpr std::chrono::seconds kDefaultReconnectGrace{60};

// ---------------------------------------------------------------- the stream in scope

// A context naming the stream a request, a key handler or a prompt runs for.
base::Context WithStream(const base::Context& parent, StreamPtr stream);
// The stream the context names, or none.
StreamPtr StreamFromContext(const base::Context& ctx);

// ---------------------------------------------------------------- the server's part

// The server's dispatch (its ServeAPI).
using DispatchFunc = std::function<base::Result<netapi::Output>(const base::Context&, const netapi::Request&)>;
// Offers an accepted session event to the client's script without waiting;
// gives the event name to report when the script's queue dropped it.
using ScriptEventFunc = std::function<std::optional<std::string>(const ClientPtr&, const base::Context&,
                                                                 const apitypes::SessionEvent&)>;
// A stream method the stream serves itself.
using StreamMethod = std::function<base::Result<netapi::Output>(Stream&, const base::Context&, const netapi::Request&)>;

struct StreamServerConfig {
  base::Logger log;
  listenerSet* listeners = nullptr;  // required
  MarshalEventFunc marshal = marshalEvent;
  const compat::Registry* history = nullptr;  // required
  std::shared_ptr<Sessions> sessions;         // required
  DispatchFunc dispatch;
  // Ends the client's data connections and forgets its tickets.
  std::function<void(const ClientID&)> releaseClient;
  // Issues the data tickets of data.connect; none answers it method-not-found.
  std::shared_ptr<dataAuthorizer> data;
  ScriptEventFunc scriptEvents;
  base::Clock* clock = nullptr;  // the system clock when none
  // Zero or negative: 60 seconds.
  std::chrono::nanoseconds grace{0};
  // The methods the stream serves itself by name; the defaults of
  // streamMethods() when empty.
  std::map<std::string, StreamMethod, std::less<>> methods;
  // The ports of the client's own methods (key map, keys, script, label,
  // undo). Each stream fills in the registry, the log and itself; a missing
  // port answers as client_methods.h says.
  ClientMethodEnv clientMethods;
  // The neighbours of calls to clients, client.action and session.bootstrap.
  ClientCallEnv calls;
};

// ---------------------------------------------------------------- tokens and the registry

struct secretHash {
  base::SipKey key = base::RandomSipKey();
  size_t operator()(const Secret& s) const;
};

// Tokens made invalid by a confirmed welcome, kept for a grace period.
class retiredTokens {
 public:
  void add(base::Clock::WallTime now, std::chrono::nanoseconds grace, const Secret& token);
  bool contains(base::Clock::WallTime now, const Secret& token) const;
  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<Secret, base::Clock::WallTime, secretHash> entries_;
};

class StreamConnection;

class streamRegistry {
 public:
  streamRegistry(StreamServer& server, std::chrono::nanoseconds grace) : server_(server), grace_(grace) {}

  void add(const StreamPtr& s, const Secret& token);
  StreamPtr lookup(const ClientID& id) const;
  std::vector<StreamPtr> snapshot() const;
  base::Result<StreamConnection> resume(std::function<void()> closeTransport, compat::Revision revision,
                                        const identity::Principal& principal, const Secret& presented,
                                        const Secret& token);
  void confirmWelcome(const StreamPtr& s, uint64_t generation, base::Clock::WallTime now);
  bool remove(const StreamPtr& s, const std::vector<Secret>& tokens);
  void close();
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  std::chrono::nanoseconds grace() const { return grace_; }
  // How many tokens resume some stream now (for tests).
  size_t tokenCount() const;

 private:
  StreamServer& server_;
  const std::chrono::nanoseconds grace_;
  mutable base::Mutex mu_{kStreamRegistryRank};
  std::unordered_map<Secret, StreamPtr, secretHash> byToken_;
  std::map<ClientID, StreamPtr> byID_;
  uint64_t nextOrder_ = 0;
  retiredTokens retired_;
  std::atomic<bool> closed_{false};

 public:
  static constexpr base::LockRank kStreamRegistryRank{75, "streamRegistry.mu"};
};

// One control connection of a stream.
class StreamConnection {
 public:
  StreamConnection() = default;
  StreamConnection(StreamPtr stream, uint64_t generation, Secret token, bool resumed, compat::Revision revision)
      : stream_(std::move(stream)), generation_(generation), token_(token), resumed_(resumed), revision_(revision) {}

  const StreamPtr& Stream() const { return stream_; }
  compat::Revision Revision() const { return revision_; }
  uint64_t Generation() const { return generation_; }
  apitypes::ControlWelcomeClient WelcomeClient() const;
  // The client has this connection's welcome: the token it resumed with
  // stops resuming it.
  void ConfirmWelcome() const;
  // The connection was lost; whether the stream now waits for a reconnect.
  bool Suspend() const;
  // The connection ended cleanly: the stream closes unless a later
  // connection has taken it over.
  void Close() const;

 private:
  StreamPtr stream_;
  uint64_t generation_ = 0;
  Secret token_;
  bool resumed_ = false;
  compat::Revision revision_;
};

// Which streams an event may concern, by what each stream follows: the
// fan-out hands an event to those streams alone rather than to every stream
// of the server, so that a client joining costs the clients that follow
// client events, not every connected one. A stream is listed wherever its
// state may take the event (its own filter still decides), from before that
// state is set until after it is cleared, both under the stream's mu.
// Its lock is a leaf: taken under a stream's mu by the stream's changes, and
// under the listener set's by the fan-out, which copies out what it needs.
class streamInterests {
 public:
  enum class Scope { none, session, all };
  // Every open stream (keymap and hosts changes reach them all).
  void add(const StreamPtr& s);
  // Leaves every list: the stream closed.
  void remove(const Stream* s);
  void setScope(const StreamPtr& s, Scope scope);
  // The stream has an entry (pending or attached) for the session, or no longer.
  void addSession(const SessionID& id, const StreamPtr& s);
  void removeSession(const SessionID& id, const Stream* s);
  // The streams that may take ev, each once, appended to out.
  void collect(const apitypes::Event& ev, std::vector<StreamPtr>& out);
  // How many streams follow the session, for tests.
  size_t sessionFollowers(const SessionID& id);

  static constexpr base::LockRank kRank{85, "streamInterests.mu"};

 private:
  using members = std::unordered_map<const Stream*, std::weak_ptr<Stream>>;
  static void append(const members& m, std::vector<StreamPtr>& out, const members* skip = nullptr);

  base::Mutex mu_{kRank};
  members every_;
  members scoped_;  // scope "session" or "all"
  members all_;     // scope "all"
  std::map<SessionID, members> bySession_;
};

// The server's side of the client streams: making and resuming them, their
// registry, emitting their events and the client directory.
class StreamServer {
 public:
  explicit StreamServer(StreamServerConfig config);
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;
  ~StreamServer();

  base::Result<StreamConnection> ConnectStream(std::function<void()> closeTransport,
                                               const identity::Principal& principal,
                                               const apitypes::ControlHello& hello);
  base::Result<compat::Revision> negotiateRevision(const apitypes::ControlHello& hello) const;
  // A new stream, not yet registered; info is already cleaned.
  StreamPtr NewStream(const identity::Principal& principal, apitypes::ClientInfo info);

  // Encodes once and hands the event to every listener.
  void emitEvent(const apitypes::Event& ev);
  std::pair<EventBytes, base::Error> encodeEvent(const apitypes::Event& ev) const;

  // client.list and client.inspect.
  void registerClientDirectory(netapi::Router& router);
  std::vector<apitypes::ClientView> serveClientList(const base::Context& ctx, const netapi::Request& req,
                                                     const apitypes::ClientListInput& in) const;
  base::Result<apitypes::ClientInspectOutput> serveClientInspect(const base::Context& ctx, const netapi::Request& req,
                                                                 const apitypes::ClientInspectInput& in) const;

  // The open streams as target resolution sees them.
  TargetClientsFunc targetClients() const;

  // Shuts the registry: unconnected streams close now, connected ones when
  // their connections end.
  void Close();

  streamRegistry& streams() { return streams_; }
  const streamRegistry& streams() const { return streams_; }
  const StreamServerConfig& config() const { return config_; }
  base::Clock& clock() const { return *clock_; }
  const compat::Registry& history() const { return *config_.history; }
  compat::Revision currentRevision() const { return config_.history->Range().Max; }
  const std::shared_ptr<Sessions>& sessions() const { return config_.sessions; }
  streamInterests& interests() { return *interests_; }

 private:
  friend class Stream;
  // The one listener of the streams: hands the event to those that may take it.
  void fanOut(const apitypes::Event& ev, wireEvent& wire);

  StreamServerConfig config_;
  base::Clock* clock_;
  streamRegistry streams_;
  // Shared with the streams, which may outlive the server by a moment (a
  // task that ends holds one) and leave the lists when they go.
  std::shared_ptr<streamInterests> interests_ = std::make_shared<streamInterests>();
  // Used only under the listener set's lock, one emit at a time.
  std::vector<StreamPtr> fanOutTo_;
  RemoveFunc removeListener_;
};

// ---------------------------------------------------------------- the stream

struct streamAttachment {
  std::function<void()> cleanup;  // attached
  std::optional<base::Signal> ready;  // pending
  bool pending() const { return ready.has_value(); }
};

struct queuedEvent {
  uint64_t seq = 0;
  EventBytes payload;
  base::Clock::MonoTime enqueuedAt;
};

// What a queue overflow reports.
struct queueOverflow {
  size_t bytes = 0;
  size_t count = 0;
  std::chrono::nanoseconds oldestAge{0};
};

// Sends one event. A send that finds no room answers base::NotReadyError
// rather than waiting: the pump then waits, without a thread, for its Ready
// and sends the same event again.
using EventSendFunc = std::function<base::Error(uint64_t seq, const EventBytes& payload)>;

class Stream final : public TargetClient, public ClientMethodStream, public std::enable_shared_from_this<Stream> {
 public:
  struct PassKey {
   private:
    PassKey() = default;
    friend class StreamServer;
  };
  Stream(PassKey, StreamServer& server, ClientPtr client);
  ~Stream() override;

  // TargetClient.
  ClientID ID() const override;
  apitypes::ClientInfo Info() const override;
  bool isAttached(const SessionID& s) const override;
  bool isClosed() const override;

  const ClientPtr& client() const { return client_; }
  identity::Principal Principal() const { return client_->Principal(); }
  netapi::OrderedGate& OrderedGate() { return orderedGate_; }
  std::shared_ptr<const netapi::Handler> APIHandler();
  // The stream's own context: it ends when the stream closes.
  const base::Context& context() const { return ctx_; }
  // Closed once the stream has closed completely.
  base::SignalView Done() const { return done_; }
  apitypes::ClientView clientView() const;
  StreamServer& server() const { return server_; }
  // The calls put to the client, its perform queue and its prompt flag.
  streamCalls& calls() { return calls_; }
  // The event scope set by session.attach_all or session.bootstrap; empty
  // while none is.
  std::string eventScope() const;

  // Requests.
  bool requestAllowed(const SessionID& id);
  base::Error sessionAccessError(const SessionID& id) const;
  // withView false: the answer's view is left empty, for a caller that
  // reads none of it (target.resolve's attach).
  base::Result<apitypes::SessionAttachOutput> attach(const SessionID& id, bool withView = true);
  base::Result<apitypes::SessionAttachAllOutput> attachAll(std::string_view scope);
  bool detach(const SessionID& id);
  base::Result<apitypes::DataConnectOutput> dataConnect(const base::Context& ctx, const apitypes::DataConnectInput& in);
  base::Result<netapi::Output> serveDetach(const netapi::Request& req);
  // After client.set_script: a client's script hears its sessions' events
  // whether or not the connection takes them, so it follows them too.
  void noteScript();
  base::Result<netapi::Output> serveRequest(const base::Context& ctx, const netapi::Request& req);

  // ClientMethodStream: what the client's own methods need of their stream.
  base::Error checkSessionAccess(const base::Context& ctx, const SessionID& id) override;
  base::Context clientInScope(const base::Context& ctx) override;
  base::Result<netapi::Output> serveRequest(const base::Context& ctx, std::string_view method,
                                            std::string args) override;
  // The environment the client's own methods run in for this stream.
  ClientMethodEnv clientMethodEnv();

  // Server events.
  void dispatchEvent(const apitypes::Event& ev, wireEvent& wire);

  // The event queue and pump, in two steps: subscribes here, on the
  // caller's thread, and gives the pump that sends each event until it
  // fails, to be run once; empty when the stream is closed. Until it runs,
  // events wait in the queue.
  std::function<base::Error()> SubscribeEvents(const base::Context& ctx, EventSendFunc send);
  // SubscribeEvents for a pump that waits without a thread: subscribes
  // here and gives what starts it, once; ended then gets what the function
  // of SubscribeEvents would return, once, on a task. Between events the
  // pump holds no thread. Empty when the stream is closed.
  using EventPumpStart = std::function<void(std::function<void(base::Error)> ended)>;
  EventPumpStart StartEvents(const base::Context& ctx, EventSendFunc send);
  uint64_t LastEventSequence() const;
  base::Result<base::SignalView> sendEventOnConn(const apitypes::Event& ev);

  // Connections.
  struct rebound {
    uint64_t generation = 0;
    std::function<void()> oldClose;
    bool ok = false;
    Secret forget;
  };
  rebound rebind(std::function<void()> closeTransport, compat::Revision revision, const Secret& token,
                 const Secret& presented);
  bool suspend(uint64_t generation);
  void reportConnection();
  void reportClientChanged() override;
  // The generation and whether it is connected (for tests).
  std::pair<uint64_t, bool> connectionState() const;

  void Close() { closeWhen({}); }
  // Closes the stream if it is open and cond (called with mu held) allows.
  void closeWhen(const std::function<bool()>& cond);

 private:
  friend class StreamServer;
  friend class streamRegistry;
  friend class StreamConnection;
  friend struct StreamTestAccess;

  bool acceptEventLocked(const apitypes::Event& ev) const;
  base::Result<EventBytes> eventPayloadLocked(wireEvent& wire);
  bool queueEventLocked(const EventBytes& payload, const base::Error& encodingErr,
                        std::optional<queueOverflow>& overflow);
  struct subscription {
    uint64_t number = 0;
    base::SignalView failed;
    base::Chan<bool> wake{0};
    std::function<void()> unsubscribe;
    bool ok = false;
    // Taken from the queue, and not yet sent: the connection had no room
    // for it. Only the pump, one run at a time, touches it.
    std::optional<queuedEvent> held;
  };
  subscription subscribeEvents();
  // One run of a pump: sends what is queued; false once the pump is over,
  // with its end in out, or once the connection has no room, with what
  // makes room in blocked.
  bool pumpEvents(const base::Context& ctx, subscription& sub, const EventSendFunc& send, base::Error& out,
                  std::optional<base::Waitable>& blocked);
  void logOverflow(const queueOverflow& o) const;
  void startBackground(std::string name, std::function<void()> fn);
  void expire(uint64_t generation);

  StreamServer& server_;
  const ClientPtr client_;
  std::shared_ptr<session::Client> sessionClient_;
  const std::shared_ptr<streamInterests> interests_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::WaitGroup backgroundTasks_;
  base::Signal done_;

  mutable base::Mutex mu_{kStreamRank};
  std::map<SessionID, streamAttachment> attached_;
  std::string eventScope_;
  bool closed_ = false;
  // Connection state.
  uint64_t generation_ = 0;
  bool connected_ = false;
  std::function<void()> closeTransport_;
  base::Timer expiry_;
  base::Clock::WallTime graceDeadline_{};
  Secret token_;
  Secret resumedWith_;
  uint64_t registryOrder_ = 0;
  compat::Revision revision_;
  // The event queue.
  uint64_t eventSubscription_ = 0;
  uint64_t lastEventSequence_ = 0;
  base::SlotQueue<queuedEvent> eventQueue_;
  size_t eventQueueBytes_ = 0;
  base::Chan<bool> eventWake_{1};
  base::Signal eventQueueFailed_;
  base::Error eventQueueError_;
  bool hasEventSubscriber_ = false;
  std::optional<base::Signal> eventSubscriptionDone_;
  // Held while a connection takes the events: blocks look for changes in
  // the background only while some client would hear of them.
  std::shared_ptr<void> following_;
  std::shared_ptr<void> scriptFollowing_;  // while the client has a script

  netapi::OrderedGate orderedGate_;
  streamCalls calls_;
  // Runs after a session registered the client in attach; for tests.
  std::function<void()> afterRegisterForTest_;
};

// The methods a stream serves itself.
std::map<std::string, StreamMethod, std::less<>> streamMethods();

// The server's list of the client methods the stream serves itself, without
// schemas: the server's method descriptions, its help and the transport's
// ordered set read it.
const std::vector<netapi::MethodDesc>& streamMethodDescs();
// Whether the transport runs the stream method in arrival order, one at a
// time per connection; false for a name that is not a stream method.
bool isOrderedStreamMethod(std::string_view method);
base::Result<netapi::Output> serveUnwiredStreamMethod(Stream& s, const base::Context& ctx, const netapi::Request& req);

// The session a request's arguments name for the access check; absent for
// none, an invalid-request error for a session_id given more than once.
base::Result<std::optional<SessionID>> streamRequestSessionID(std::string_view method, std::string_view args);

// ---------------------------------------------------------------- client requests

// A member a client request may not carry, and why.
struct refusedMember {
  std::string_view name;
  std::string_view reason;
};
inline constexpr refusedMember kRefuseClientID{"client_id", "the request always acts as the calling client"};

namespace detail {
base::Error decodeClientRequest(std::string_view method, std::string_view args, const base::json::TypeDesc& type,
                                void* dst, std::span<const refusedMember> refused);
}

// Decodes a client.* request: blank arguments as {}, failures as "decoding
// %s input: %w", a refused member (any value, null too) as "decoding %s
// input: %q is not accepted: %s".
template <class T>
base::Error decodeClientRequest(std::string_view method, std::string_view args, T& dst,
                                std::span<const refusedMember> refused) {
  return detail::decodeClientRequest(method, args, base::json::DescOf<T>(), &dst, refused);
}

}  // namespace internal::server
