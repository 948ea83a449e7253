/*
 * Keeps the server side of one client's stream: it answers the client's requests, tracks the
 * sessions it is attached to and picks the server events it receives. A request is looked up in a
 * table of handlers that act on the stream itself; what is not found there passes a session access
 * check and goes to the configured dispatch function. attached_, eventScope_ and closed_ are
 * guarded by mu_, and a change to an attachment updates interests_ under the same lock. Attaching
 * takes two locked steps with a pending entry between them, which events, detaching and closing
 * all have to allow for. Closing marks the stream closed first, releases what it holds outside the
 * lock and signals done_ last.
 */
#include "internal/server/streams/stream.h"

#include <algorithm>
#include <mutex>

#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/server/streams/client_calls_stream.h"
#include "internal/server/registry/routing.h"
#include "sdk/block/followers.h"

namespace internal::server {
namespace {

constexpr base::ContextKey<StreamPtr> streamKey{"server.stream"};

// The client record as the sessions see it.
class streamSessionClient final : public session::Client {
 public:
  explicit streamSessionClient(ClientPtr c) : c_(std::move(c)) {}
  ClientID ID() const override { return c_->ID(); }
  apitypes::Principal Principal() const override { return c_->Principal().API(); }
  apitypes::ClientInfo Info() const override { return c_->Info(); }
  base::Time ConnectionLostAt() const override { return c_->ConnectionLostAt(); }

 private:
  ClientPtr c_;
};

// The answer of a method with nothing to report, such as a detach.
struct emptyOutput {
  bool operator==(const emptyOutput&) const = default;
  JOV_JSON_FIELDS()
};

// Owns a share of the stream, so the stream lives as long as a handler made by APIHandler does.
class streamAPI final : public netapi::Handler {
 public:
  explicit streamAPI(StreamPtr s) : stream(std::move(s)) {}
  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const netapi::Request& req) const override {
    return stream->serveRequest(ctx, req);
  }
  StreamPtr stream;
};

// A client method as a stream method: decoded with the method's refusals,
// served as the calling client.
template <class In, class Out>
StreamMethod clientMethod(std::string_view method,
                          base::Result<Out> (*serve)(const base::Context&, const ClientPtr&, const In&,
                                                     const ClientMethodEnv&)) {
  // The refusals are copied once, when the method table is built, and travel with the handler; a
  // request does not look them up again.
  std::vector<refusedMember> refused;
  for (const RefusedMember& r : clientMethodRefusals(method)) refused.push_back({r.Member, r.Reason});
  return [method, serve, refused = std::move(refused)](Stream& s, const base::Context& ctx,
                                                       const netapi::Request& req) -> base::Result<netapi::Output> {
    In in;
    if (base::Error err = decodeClientRequest(method, req.Args, in, refused)) {
      return base::Unexpected(invalidClientRequest(method, std::move(err)));
    }
    auto out = serve(s.client()->WithContext(ctx), s.client(), in, s.clientMethodEnv());
    if (!out) return base::Unexpected(out.error());
    return netapi::Output::Of(std::move(*out));
  };
}

base::Error repeatedMember(std::string_view method, std::string_view member) {
  return netapi::NewInvalidRequestError(
      base::Errorf("decoding {} input: {} appears more than once", method, member));
}

// The session an ID member names for the access check, read as routing reads it.
base::Result<std::optional<SessionID>> namedSession(std::string_view method, std::string_view member,
                                                    const RequestSessionID& r) {
  // A member given twice is an error rather than a choice of one value, so the check never has to
  // guess which session was meant.
  switch (r.kind) {
    case RequestSessionID::Kind::repeated:
      return base::Unexpected(repeatedMember(method, member));
    case RequestSessionID::Kind::id:
      // A zero ID counts as naming no session. Like a missing member it gives an empty optional,
      // not an error, and the caller then has nothing to check.
      if (r.id.IsZero()) return std::optional<SessionID>();
      return std::optional<SessionID>(r.id);
    default:
      return std::optional<SessionID>();
  }
}

}  // namespace

base::Context WithStream(const base::Context& parent, StreamPtr stream) {
  return base::WithValue(parent, streamKey, std::move(stream));
}

// Null when the context did not come through WithStream.
StreamPtr StreamFromContext(const base::Context& ctx) {
  if (const StreamPtr* s = ctx.Value(streamKey)) return *s;
  return nullptr;
}

// ---------------------------------------------------------------- making a stream

Stream::Stream(PassKey, StreamServer& server, ClientPtr client)
    : server_(server), client_(std::move(client)), sessionClient_(std::make_shared<streamSessionClient>(client_)),
      interests_(server.interests_), revision_(server.currentRevision()) {
  // The context hangs off the background context, not off a request, so it outlives the call that
  // made the stream and lasts until cancel_ is called, as closeWhen and the destructor do.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Covers a stream that is dropped without having been closed. After closeWhen both calls come a
// second time, so both have to tolerate repeats.
Stream::~Stream() {
  interests_->remove(this);
  cancel_();
}

// Registration with interests_ happens here and not in the constructor because it needs the shared
// pointer, which does not exist until make_shared returns. The undo stack added under the client's
// ID is released by closeWhen.
StreamPtr StreamServer::NewStream(const identity::Principal& principal, apitypes::ClientInfo info) {
  auto s = std::make_shared<Stream>(Stream::PassKey{}, *this, ::internal::client::New(principal, std::move(info)));
  interests_->add(s);
  config_.sessions->undoStacks().add(s->ID());
  return s;
}

ClientID Stream::ID() const { return client_->ID(); }
apitypes::ClientInfo Stream::Info() const { return client_->Info(); }

// A pending attachment does not count here, unlike in requestAllowed, which goes on to ask the
// session.
bool Stream::isAttached(const SessionID& s) const {
  std::lock_guard l(mu_);
  if (closed_) return false;
  auto it = attached_.find(s);
  return it != attached_.end() && !it->second.pending();
}

bool Stream::isClosed() const {
  std::lock_guard l(mu_);
  return closed_;
}

std::shared_ptr<const netapi::Handler> Stream::APIHandler() { return std::make_shared<streamAPI>(shared_from_this()); }

// The count goes up before the task starts, so the Wait in closeWhen cannot slip past a task that
// is about to run. A task must not call closeWhen on its own stream: it would wait for its own
// Done.
void Stream::startBackground(std::string name, std::function<void()> fn) {
  backgroundTasks_.Add(1);
  base::Go(std::move(name), [this, fn = std::move(fn)] {
    fn();
    backgroundTasks_.Done();
  });
}

// ---------------------------------------------------------------- requests

std::map<std::string, StreamMethod, std::less<>> streamMethods() {
  // Entries of this table are called by serveRequest before its session access check, so that
  // check does not cover them.
  std::map<std::string, StreamMethod, std::less<>> m;
  m["session.attach"] = [](Stream& s, const base::Context&, const netapi::Request& req) -> base::Result<netapi::Output> {
    apitypes::SessionAttachInput in;
    if (base::Error err = netapi::DecodeArgs(req, in)) return base::Unexpected(err);
    auto out = s.attach(in.SessionID);
    if (!out) return base::Unexpected(out.error());
    return netapi::Output::Of(std::move(*out));
  };
  m["session.attach_all"] = [](Stream& s, const base::Context&,
                               const netapi::Request& req) -> base::Result<netapi::Output> {
    apitypes::SessionAttachAllInput in;
    if (base::Error err = netapi::DecodeArgs(req, in)) return base::Unexpected(err);
    auto out = s.attachAll(in.EventScope);
    if (!out) return base::Unexpected(out.error());
    return netapi::Output::Of(std::move(*out));
  };
  m["session.detach"] = [](Stream& s, const base::Context&, const netapi::Request& req) {
    return s.serveDetach(req);
  };
  m["data.connect"] = [](Stream& s, const base::Context& ctx,
                         const netapi::Request& req) -> base::Result<netapi::Output> {
    apitypes::DataConnectInput in;
    if (base::Error err = netapi::DecodeArgs(req, in)) return base::Unexpected(err);
    auto out = s.dataConnect(ctx, in);
    if (!out) return base::Unexpected(out.error());
    return netapi::Output::Of(std::move(*out));
  };
  m["client.keymap"] = clientMethod<apitypes::ClientKeymapInput>("client.keymap", serveClientKeymap);
  m["client.key"] = clientMethod<apitypes::ClientKeyInput>("client.key", serveClientKey);
  // The script is noted after a failed call too: noteScript looks at whether the client has a
  // script now, not at the answer.
  m["client.set_script"] = [serve = clientMethod<apitypes::ClientSetScriptInput>("client.set_script", serveClientSetScript)](
                                Stream& s, const base::Context& ctx, const netapi::Request& req) {
    auto out = serve(s, ctx, req);
    s.noteScript();
    return out;
  };
  m["client.set_label"] = clientMethod<apitypes::ClientSetLabelInput>("client.set_label", serveClientSetLabel);
  m["client.undo_close"] = clientMethod<apitypes::ClientUndoCloseInput>("client.undo_close", serveClientUndoClose);
  m["session.bootstrap"] = serveSessionBootstrap;
  m["client.action"] = serveClientActionRequest;
  m["client.reply"] = serveClientReplyRequest;
  return m;
}

// Built on the first call and kept. A name passed to row must exist in clientMethodRows, otherwise
// at() throws during that first call.
const std::vector<netapi::MethodDesc>& streamMethodDescs() {
  static const std::vector<netapi::MethodDesc> descs = [] {
    std::map<std::string_view, const ClientMethodRow*> rows;
    for (const auto& r : clientMethodRows()) rows[r.Method] = &r;
    auto row = [&](std::string_view name) {
      const ClientMethodRow* r = rows.at(name);
      return netapi::MethodDesc{.Method = std::string(r->Method), .Description = std::string(r->Description),
                                .Ordered = r->Ordered};
    };
    return std::vector<netapi::MethodDesc>{
        row("client.set_script"),
        row("client.key"),
        row("client.keymap"),
        {.Method = "client.action",
         .Description = "Perform an action from the configuration file or a block, as this client.",
         .Ordered = true},
        {.Method = "client.reply",
         .Description = "Answer a client_call_requested, client_perform_requested, or client_prompt_requested event."},
        row("client.set_label"),
        // After every ordered request the connection sent before, the close it undoes among them.
        {.Method = "client.undo_close",
         .Description = "Reopen what this client closed most recently, a pane, a window, or a session, if it can "
                        "still be undone.",
         .Ordered = true},
    };
  }();
  return descs;
}

// A method without a description counts as unordered. That includes names that are in the method
// table but not in the list, such as session.attach.
bool isOrderedStreamMethod(std::string_view method) {
  for (const auto& d : streamMethodDescs()) {
    if (d.Method == method) return d.Ordered;
  }
  return false;
}

// Gives the same answer as a request for an unknown method when no dispatch function is
// configured.
base::Result<netapi::Output> serveUnwiredStreamMethod(Stream&, const base::Context&, const netapi::Request& req) {
  return base::Unexpected(base::MakeError<netapi::MethodNotFoundError>(req.Method));
}

base::Result<std::optional<SessionID>> streamRequestSessionID(std::string_view method, std::string_view args) {
  return namedSession(method, "session_id", requestSessionID(args));
}

// Finds the handler for a request. Table methods run at once with the stream in their context; for
// the rest, each session named must be allowed before dispatch is called. A window transfer from
// session A to session B therefore needs access to both, and is refused with the error for B if
// only A is attached.
base::Result<netapi::Output> Stream::serveRequest(const base::Context& ctx, const netapi::Request& req) {
  static const auto defaults = streamMethods();
  // A configured table replaces the built-in one as a whole. With a single entry configured,
  // session.attach is no longer found here and falls through to dispatch.
  const auto& methods = server_.config().methods.empty() ? defaults : server_.config().methods;
  base::Context scoped = WithStream(ctx, shared_from_this());
  if (auto it = methods.find(req.Method); it != methods.end()) return it->second(*this, scoped, req);

  const bool checked = req.Method != "client.list" && req.Method != "client.perform";
  if (checked) {
    auto named = streamRequestSessionID(req.Method, req.Args);
    if (!named) return base::Unexpected(named.error());
    if (*named && !requestAllowed(**named)) return base::Unexpected(sessionAccessError(**named));
    // The destination of a transfer is addressed as much as its source.
    if (req.Method == "session.transfer_window") {
      auto to = namedSession(req.Method, "to_session_id", requestToSessionID(req.Args));
      if (!to) return base::Unexpected(to.error());
      if (*to && !requestAllowed(**to)) return base::Unexpected(sessionAccessError(**to));
    }
  }
  const auto& dispatch = server_.config().dispatch;
  if (!dispatch) return base::Unexpected(base::MakeError<netapi::MethodNotFoundError>(req.Method));
  return dispatch(client_->WithContext(scoped), req);
}

base::Error Stream::checkSessionAccess(const base::Context&, const SessionID& id) {
  if (requestAllowed(id)) return {};
  return sessionAccessError(id);
}

base::Context Stream::clientInScope(const base::Context& ctx) {
  return client_->WithContext(WithStream(ctx, shared_from_this()));
}

base::Result<netapi::Output> Stream::serveRequest(const base::Context& ctx, std::string_view method,
                                                  std::string args) {
  netapi::Request req;
  req.Method = std::string(method);
  req.Args = std::move(args);
  return serveRequest(ctx, req);
}

// Works on a copy, so filling in the sessions, the log and this stream leaves the shared
// configuration untouched.
ClientMethodEnv Stream::clientMethodEnv() {
  ClientMethodEnv env = server_.config().clientMethods;
  env.sessions = server_.sessions().get();
  env.log = server_.config().log;
  env.stream = shared_from_this();
  return env;
}

// Decides from the stream's own state where it can, in this order: a closed stream may address
// nothing, a finished attachment suffices, and so does an event scope. Without a scope, an ID with
// no entry is refused. What remains is a pending entry, for which the session itself is asked.
bool Stream::requestAllowed(const SessionID& id) {
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    auto it = attached_.find(id);
    if (it != attached_.end() && !it->second.pending()) return true;
    // After session.attach_all, with either scope, requests may name sessions the stream is not
    // attached to.
    if (!eventScope_.empty()) return true;
    if (it == attached_.end()) return false;
  }
  // A pending attach counts once the session lists the client.
  auto [s, ok] = server_.sessions()->Lookup(id);
  // Asked with mu_ released. Between RegisterClient and the second lock in attach the entry is
  // still pending although the session already knows the client, and a request sent in that gap
  // must not be refused.
  return ok && s->HasClient(ID());
}

// Tells a session that exists but is not attached from one that does not exist. It is also the
// answer on a closed stream, where a live session is reported as not attached.
base::Error Stream::sessionAccessError(const SessionID& id) const {
  if (server_.sessions()->Lookup(id).second) return base::MakeError<StreamSessionNotAttachedError>(id);
  return base::MakeError<SessionNotFoundError>(id);
}

// Attaches once per session however many calls arrive. The first call leaves a pending entry,
// registers with the session without holding mu_, then locks again to complete the entry. Calls
// for an attached session just answer, and calls that meet a pending entry wait for it. withView
// chooses whether the answer carries the session's view.
base::Result<apitypes::SessionAttachOutput> Stream::attach(const SessionID& id, bool withView) {
  auto answer = [this, withView](const SessionPtr& s) -> base::Result<apitypes::SessionAttachOutput> {
    if (!withView) return apitypes::SessionAttachOutput{ID(), {}};
    auto view = publicSessionView(s->View());
    if (!view) return base::Unexpected(view.error());
    return apitypes::SessionAttachOutput{ID(), std::move(*view)};
  };
  for (;;) {
    std::unique_lock l(mu_);
    if (closed_) return base::Unexpected(base::ErrCanceled);
    if (auto it = attached_.find(id); it != attached_.end()) {
      if (!it->second.pending()) {
        l.unlock();
        auto [s, ok] = server_.sessions()->Lookup(id);
        if (!ok) return base::Unexpected(base::MakeError<SessionNotFoundError>(id));
        return answer(s);
      }
      // Copied under the lock, because the entry can be erased as soon as the lock is released.
      base::Signal ready = *it->second.ready;
      l.unlock();
      // Index 0 is the stream's own context, so the stream was closed. Otherwise the signal fired,
      // which says only that the other attempt is over: the loop looks again, and finds either a
      // finished attachment or no entry, in which case this call makes its own attempt.
      if (base::WaitAny({ctx_, ready}) == 0) return base::Unexpected(base::ErrCanceled);
      continue;
    }
    base::Signal ready;
    // The entry goes in before the registration, so that a second attach waits instead of
    // registering the client twice, and so that events the session sends from now on are already
    // accepted.
    attached_[id] = streamAttachment{nullptr, ready};
    interests_->addSession(id, shared_from_this());
    l.unlock();

    // Takes mu_ itself, so call it unlocked. The signal is compared because the entry may no
    // longer be this call's: the session's end can have erased it and a later attach put in its
    // own. The signal is closed in either case, or waiting calls would hang.
    auto removePending = [&] {
      {
        std::lock_guard g(mu_);
        auto it = attached_.find(id);
        if (it != attached_.end() && it->second.pending() && *it->second.ready == ready) {
          attached_.erase(it);
          interests_->removeSession(id, this);
        }
      }
      ready.Close();
    };
    auto [s, ok] = server_.sessions()->Lookup(id);
    if (!ok) {
      removePending();
      return base::Unexpected(base::MakeError<SessionNotFoundError>(id));
    }
    auto detachFn = s->RegisterClient(sessionClient_);
    if (!detachFn) {
      removePending();
      return base::Unexpected(detachFn.error());
    }
    if (afterRegisterForTest_) afterRegisterForTest_();
    l.lock();
    // closeWhen found this entry pending, so it had no cleanup to run for it. The registration
    // just made must be undone here, or the session would keep a client that is gone.
    if (closed_) {
      l.unlock();
      (*detachFn)();
      return base::Unexpected(base::ErrCanceled);
    }
    auto it = attached_.find(id);
    // The same comparison as in removePending: only the entry this call put in may be completed.
    // Storing the cleanup and clearing the signal under one lock means that detach and closeWhen
    // see the entry either pending or with its cleanup in place.
    if (it != attached_.end() && it->second.pending() && *it->second.ready == ready) {
      it->second.cleanup = std::move(*detachFn);
      it->second.ready.reset();
      l.unlock();
      ready.Close();
      return answer(s);
    }
    // The session was destroyed meanwhile.
    l.unlock();
    (*detachFn)();
    return base::Unexpected(base::MakeError<SessionNotFoundError>(id));
  }
}

// Sets the scope without registering the client with any session, so it needs no cleanup on
// closing. A later call replaces the scope of an earlier one.
base::Result<apitypes::SessionAttachAllOutput> Stream::attachAll(std::string_view scope) {
  if (scope != apitypes::kEventScopeAll && scope != apitypes::kEventScopeSession) {
    return base::Unexpected(netapi::NewInvalidRequestError(
        base::Errorf("session.attach_all request: event_scope must be {} or {}", base::Quote(apitypes::kEventScopeAll),
                     base::Quote(apitypes::kEventScopeSession))));
  }
  {
    std::lock_guard l(mu_);
    if (closed_) return base::Unexpected(base::ErrCanceled);
    eventScope_ = std::string(scope);
    interests_->setScope(shared_from_this(), scope == apitypes::kEventScopeAll
                                                         ? streamInterests::Scope::all
                                                         : streamInterests::Scope::session);
  }
  // Taken after the scope is set. A session created in between may show up both in the snapshot
  // and as an event, but it cannot be missing from both.
  return apitypes::SessionAttachAllOutput{server_.sessions()->snapshot()};
}

// False when there is no finished attachment. A pending one is left alone, and the attach in
// progress completes it. The cleanup is moved out and run after mu_ is released.
bool Stream::detach(const SessionID& id) {
  std::function<void()> cleanup;
  {
    std::lock_guard l(mu_);
    auto it = attached_.find(id);
    if (it == attached_.end() || it->second.pending()) return false;
    cleanup = std::move(it->second.cleanup);
    attached_.erase(it);
    interests_->removeSession(id, this);
  }
  if (cleanup) cleanup();
  return true;
}

base::Result<netapi::Output> Stream::serveDetach(const netapi::Request& req) {
  apitypes::SessionDetachInput in;
  if (base::Error err = netapi::DecodeArgs(req, in)) return base::Unexpected(err);
  if (in.SessionID.IsZero()) {
    return base::Unexpected(
        netapi::NewInvalidRequestError(base::Errorf("decoding {} input: session_id is required", req.Method)));
  }
  if (isClosed()) return base::Unexpected(base::ErrCanceled);
  // The result is ignored on purpose: detaching from a session that is not attached gives the same
  // empty answer, so a client may repeat the request.
  detach(in.SessionID);
  return netapi::Output::Of(emptyOutput{});
}

// ---------------------------------------------------------------- server events

bool Stream::acceptEventLocked(const apitypes::Event& ev) const {
  // The caller holds mu_. Either scope covers the coming and going of sessions, while block events
  // need the full scope or an entry for their session. A stream with the session scope that is
  // attached to A hears that B was destroyed and gets A's block events, but not B's.
  const bool any = !eventScope_.empty();
  const bool all = eventScope_ == apitypes::kEventScopeAll;
  // Pending entries count, so events that arrive while attach is still registering are not lost.
  auto entry = [&](const SessionID& id) { return attached_.contains(id); };
  return std::visit(
      [&]<class T>(const T& e) -> bool {
        if constexpr (std::is_same_v<T, apitypes::SessionCreated> || std::is_same_v<T, apitypes::SessionMoved> ||
                      std::is_same_v<T, apitypes::TailscaleStatusChanged>) {
          return any;
        } else if constexpr (std::is_same_v<T, apitypes::SessionDestroyed>) {
          return any || entry(e.SessionID);
        } else if constexpr (std::is_same_v<T, apitypes::SessionEvent>) {
          const bool block = e.Event && std::holds_alternative<apitypes::BlockEvent>(*e.Event);
          if (block) return all || entry(e.SessionID);
          return any || entry(e.SessionID);
        } else if constexpr (std::is_same_v<T, apitypes::KeymapChanged> || std::is_same_v<T, apitypes::HostsChanged>) {
          return true;
        } else if constexpr (std::is_same_v<T, apitypes::ClientScriptEventsDropped>) {
          if (all) return true;
          auto it = attached_.find(e.SessionID);
          // Without the full scope, the notice reaches only the client whose script missed the
          // event, and only while it is attached to that session.
          return it != attached_.end() && !it->second.pending() && e.ClientID == ID();
        } else {
          // A kind of event not named above needs the full scope; a newly added kind ends up here
          // until it gets its own branch.
          return all;
        }
      },
      ev);
}

// Runs in two parts: under mu_ it judges the event, drops a destroyed session's entry and queues
// the payload; after unlocking it starts the background tasks and offers session events to the
// client's script. The script part does not depend on hasEventSubscriber_.
void Stream::dispatchEvent(const apitypes::Event& ev, wireEvent& wire) {
  std::optional<queueOverflow> overflow;
  bool accepted = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // Must come before the entry is erased below: without a scope, the entry is the reason a
    // SessionDestroyed event is accepted at all.
    accepted = acceptEventLocked(ev);
    if (const auto* d = std::get_if<apitypes::SessionDestroyed>(&ev)) {
      // The session is gone: nothing to detach from.
      if (auto it = attached_.find(d->SessionID); it != attached_.end()) {
        // Wakes calls waiting in attach. The attach that owns the entry finds it missing at its
        // second lock, undoes its registration and answers that the session was not found.
        if (it->second.pending()) it->second.ready->Close();
        attached_.erase(it);
        interests_->removeSession(d->SessionID, this);
      }
    }
    if (accepted && hasEventSubscriber_) {
      auto payload = eventPayloadLocked(wire);
      if (payload) {
        queueEventLocked(*payload, {}, overflow);
      } else if (!base::Is(payload.error(), compat::ErrMessageDoesNotExist)) {
        // Encoding failures are queued in the payload's place, so the subscriber learns of them.
        // The one exception is ErrMessageDoesNotExist, where the event is skipped silently.
        queueEventLocked(nullptr, payload.error(), overflow);
      }
    }
  }
  if (overflow) {
    startBackground("stream-overflow-log", [self = shared_from_this(), o = *overflow] { self->logOverflow(o); });
  }
  const auto* sev = std::get_if<apitypes::SessionEvent>(&ev);
  const auto& offer = server_.config().scriptEvents;
  if (!accepted || sev == nullptr || !offer || !client_->HasScript()) return;
  // The script keeps receiving its sessions' events while the connection is lost.
  if (auto dropped = offer(client_, ctx_, *sev)) {
    // Emitted from a task of its own, not from within the delivery of the current event. The task
    // gives up if the stream's context has ended by the time it runs.
    startBackground("stream-script-drop", [self = shared_from_this(), sid = sev->SessionID, name = *dropped] {
      if (self->ctx_.Err()) return;
      self->server_.emitEvent(apitypes::ClientScriptEventsDropped{sid, self->ID(), name});
    });
  }
}

// ---------------------------------------------------------------- closing

void Stream::noteScript() {
  const bool has = client_->HasScript();
  std::lock_guard l(mu_);
  // The closed check matters when client.set_script finishes after closeWhen: without it a new
  // handle would be stored on a stream that has already let go of its own. Replacing one script
  // with another keeps the existing handle.
  if (closed_ || !has) {
    scriptFollowing_.reset();
  } else if (!scriptFollowing_) {
    scriptFollowing_ = sdk::block::FollowEvents();
  }
}

// Closes the stream once. cond is called with mu_ held, so it may read guarded state but must not
// lock mu_; an empty one closes unconditionally. A second call returns at once, even while the
// first is still at work, so whoever needs the end must wait for done_.
void Stream::closeWhen(const std::function<bool()>& cond) {
  std::vector<std::function<void()>> cleanups;
  std::vector<Secret> tokens;
  {
    std::lock_guard l(mu_);
    if (closed_ || (cond && !cond())) return;
    closed_ = true;
    scriptFollowing_.reset();
    connected_ = false;
    closeTransport_ = nullptr;
    expiry_.Stop();
    for (auto& [id, entry] : attached_) {
      if (entry.pending()) {
        // Only the waiting calls are woken here. The attach in progress sees closed_ at its second
        // lock and undoes its own registration.
        entry.ready->Close();
      } else if (entry.cleanup) {
        cleanups.push_back(std::move(entry.cleanup));
      }
    }
    attached_.clear();
    interests_->remove(this);
    // Zero tokens are left out, so a stream that has none passes an empty list.
    for (const Secret& t : {token_, resumedWith_}) {
      if (!t.IsZero()) tokens.push_back(t);
    }
  }
  // Holds the stream for the rest of the method, which goes on using its members after the
  // registry has let go of it.
  auto self = shared_from_this();
  const bool registered = server_.streams().remove(self, tokens);
  if (const auto& release = server_.config().releaseClient) release(ID());
  // An emit that found the stream before it closed ends before the context does.
  server_.config().listeners->awaitEmits();
  // Cancelled before the Wait, so that tasks watching the context can finish early. The wait for
  // emits comes earlier still, because dispatchEvent can start new tasks, which must not happen
  // once the Wait has passed.
  cancel_();
  backgroundTasks_.Wait();
  // Run without mu_, and before the client is closed and its departure is announced.
  for (auto& c : cleanups) c();
  server_.sessions()->undoStacks().release(ID());
  client_->Close();
  // Announced only if the registry still held the stream, so one that was not registered leaves
  // without an event.
  if (registered) server_.emitEvent(apitypes::ClientLeft{ID()});
  // Last, so that whoever waits on done_ finds all of the above finished.
  done_.Close();
}

}  // namespace internal::server
