// internal/server/registry: the live sessions and what finds them. This
// header is the registry; routing.h reads which session or block a call
// names, targets.h resolves the names people type.
//
// The server's registry of live sessions: admission under limits, two-word
// default labels, creation with initial windows (all or nothing), the list
// order, destroy, adopt after a restart and shutdown; sessions destroyed
// with undo and held hidden; window transfers between sessions; the focus
// history of each person; and the undo-close stack of each client.
//
//   auto reg = server::NewSessions(setup, log, emit, idempotent, server::WithLimits({.Sessions = 8}));
//   reg->Register(router);
//   if (auto [s, ok] = reg->Lookup(id); ok) ...
//
// Locks, in order: a focus history's lock, then the registry's (mu), then
// the session locks; the registry lock is never held while waiting on a
// session. The only session access under it is publishCreate's label read.
// The table locks of the focus histories and of the undo-close stacks guard
// their tables only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/published.h"
#include "base/sync/rwmutex.h"
#include "base/sync/signal.h"
#include "internal/netapi/netapi.h"
#include "internal/server/requests/idempotency.h"
#include "internal/server/identity/identity.h"
#include "internal/session/session.h"
#include "internal/sessionapi/sessionapi.h"
#include "sdk/apitypes/events.h"
#include "sdk/apitypes/registry.h"

namespace internal::server {

namespace apitypes = ::sdk::apitypes;
namespace session = ::internal::session;
namespace netapi = ::internal::netapi;

using apitypes::BlockID;
using apitypes::ClientID;
using apitypes::SessionID;
using apitypes::WindowID;
using SessionPtr = std::shared_ptr<session::Session>;

inline constexpr base::LockRank kFocusHistoryRank{5, "server.focusHistory.mu"};
inline constexpr base::LockRank kRegistryRank{10, "server.sessions.mu"};

// ---------------------------------------------------------------- errors

class SessionNotFoundError final : public base::ErrorNode {
 public:
  explicit SessionNotFoundError(apitypes::SessionID id, bool before = false) : SessionID(id), Before(before) {}
  std::string message() const override;
  std::string_view code() const override { return "session_not_found"; }
  int status() const override { return 404; }
  apitypes::SessionID SessionID;
  bool Before = false;
};

class SessionAdmissionClosedError final : public base::ErrorNode {
 public:
  std::string message() const override { return "server is shutting down and is not accepting new sessions"; }
  int status() const override { return 409; }
};

class SessionAdmissionLimitedError final : public base::ErrorNode {
 public:
  explicit SessionAdmissionLimitedError(int limit) : Limit(limit) {}
  std::string message() const override;
  int status() const override { return 409; }
  int Limit = 0;
};

// ---------------------------------------------------------------- limits

// Admission limits; 0 means no limit.
struct Limits {
  int Sessions = 0;
  int Blocks = 0;
  int WindowsPerSession = 0;
  int PanesPerWindow = 0;
  Limits normalized() const;
};

// ---------------------------------------------------------------- window operations

// The window operations of the sessions that the registry drives: making a
// session's first windows and handing a window from one session to
// another. The session-side steps belong to the sessions; the registry only
// calls them in order, never holding two session locks.
class SessionWindowOps {
 public:
  virtual ~SessionWindowOps() = default;
  // The check of one initial window before anything is reserved.
  virtual base::Error ValidateNewWindow(const apitypes::SessionInitialWindowInput& in) const = 0;
  // Makes one window in the session (it becomes the active window).
  virtual base::Result<apitypes::SessionNewWindowOutput> NewWindow(
      session::Session& s, const base::Context& ctx, const apitypes::SessionInitialWindowInput& in) const = 0;

  // A window on its way between two sessions; opaque to the registry.
  using Transferred = std::shared_ptr<void>;
  struct Released {
    Transferred window;
    uint64_t revision = 0;
  };
  virtual int PaneCount(const session::Window& w) const = 0;
  virtual base::Error CheckAdoptWindow(session::Session& dst, int paneCount, const WindowID& before) const = 0;
  virtual base::Result<Released> ReleaseWindow(session::Session& src, const WindowID& id) const = 0;
  virtual base::Result<uint64_t> AdoptWindow(session::Session& dst, const Transferred& w, bool focus,
                                             const WindowID& before, const ClientID& client) const = 0;
  virtual base::Error ReturnWindow(session::Session& src, const Transferred& w) const = 0;
  virtual void CloseTransferred(const Transferred& w) const = 0;
};

// The window operations of the real sessions; the registry's own when no
// WithWindowOps is given.
std::shared_ptr<const SessionWindowOps> NewSessionWindowOps();

// ---------------------------------------------------------------- focus history

struct focusPlace {
  apitypes::SessionID session;
  apitypes::WindowID window;
  apitypes::BlockID block;
  bool operator==(const focusPlace&) const = default;
};

struct focusVisit {
  uint64_t seq = 0;
  focusPlace place;
};

// A filter of places; a zero ID sets no condition.
struct focusFilter {
  apitypes::SessionID SessionID;
  apitypes::SessionID NotSessionID;
  apitypes::WindowID WindowID;
  apitypes::WindowID NotWindowID;
  bool matches(const focusPlace& p) const;
};

inline constexpr size_t kFocusHistoryLimit = 64;

class focusHistory {
 public:
  // What reverse asks of a place: where focus was and is after focusing it.
  struct resolved {
    focusPlace before, after;
    bool ok = false;
  };
  using resolveFunc = std::function<base::Result<resolved>(const focusPlace&)>;
  struct reverseResult {
    uint64_t seq = 0;
    focusPlace place;
    bool reversed = false;
  };

  void record(const focusPlace& p);
  std::vector<session::FocusPlace> recent(const SessionID& s) const;
  base::Result<reverseResult> reverse(const resolveFunc& resolve, uint64_t cursor, const focusFilter& filter);
  // A copy of the visits, oldest first (for tests).
  std::vector<focusVisit> visits() const;

 private:
  void pushLocked(const focusPlace& p);
  mutable base::Mutex mu_{kFocusHistoryRank};
  uint64_t next_ = 0;
  std::vector<focusVisit> visits_;
};

class focusHistories {
 public:
  // None for "" and "anonymous".
  std::shared_ptr<focusHistory> forKey(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<focusHistory>> byPrincipal_;
};

// ---------------------------------------------------------------- undo-close stacks

inline constexpr int64_t kUndoCloseLimit = 32;
inline constexpr std::chrono::seconds kUndoCloseLifetime{60};

class undoCloseStacks {
 public:
  // The stacks' clock; the system clock when none is set.
  void setClock(base::Clock* clock) { clock_ = clock; }
  void add(const ClientID& client);
  std::shared_ptr<session::UndoCloseStack> lookup(const ClientID& client) const;
  base::Result<session::UndoCloseLanding> undoClose(const ClientID& client) const;
  void release(const ClientID& client);

 private:
  base::Clock* clock_ = nullptr;
  mutable std::mutex mu_;
  std::map<ClientID, std::shared_ptr<session::UndoCloseStack>> byClient_;
};

// ---------------------------------------------------------------- the registry

class Sessions;
using SessionSetupFunc = std::function<std::vector<session::Option>()>;
using EmitFunc = std::function<void(const apitypes::Event&)>;
// Wraps a handler so that a repeated idempotency key answers the earlier result.
using IdempotencyWrapper =
    std::function<std::shared_ptr<const netapi::HandlerDesc>(std::shared_ptr<const netapi::HandlerDesc>)>;
using SessionsOption = std::function<void(Sessions&)>;

SessionsOption WithLimits(Limits limits);
// The session-side window operations (initial windows and transfers).
SessionsOption WithWindowOps(std::shared_ptr<const SessionWindowOps> ops);
// The clock of the undo-close stacks (the system clock by default).
SessionsOption WithUndoClock(base::Clock& clock);

struct sessionState {
  SessionPtr Session;
  std::function<void()> unlisten;
};

struct heldSession {
  sessionState state;
  size_t index = 0;
  bool settled = false;  // guarded by the registry's lock
};

std::shared_ptr<Sessions> NewSessions(SessionSetupFunc setup, base::Logger log, EmitFunc emit,
                                      IdempotencyWrapper idempotent, std::vector<SessionsOption> options = {});

class Sessions : public std::enable_shared_from_this<Sessions> {
 public:
  struct PassKey {
   private:
    PassKey() = default;
    friend std::shared_ptr<Sessions> NewSessions(SessionSetupFunc, base::Logger, EmitFunc, IdempotencyWrapper,
                                                 std::vector<SessionsOption>);
  };
  Sessions(PassKey, SessionSetupFunc setup, base::Logger log, EmitFunc emit, IdempotencyWrapper idempotent);

  void Register(netapi::Router& router);

  std::pair<SessionPtr, bool> Lookup(const SessionID& id) const;
  int Count() const;
  std::pair<int, base::SignalView> Activity() const;
  std::vector<SessionPtr> All() const;
  std::vector<apitypes::ListedSession> snapshot() const;

  std::vector<session::Option> SessionOptions();
  base::Error Adopt(SessionPtr s);
  base::Error Move(const SessionID& id, const SessionID& before);
  void Close();

  // The methods' bodies, callable without the router.
  base::Result<apitypes::CreateSessionOutput> create(const base::Context& ctx, const apitypes::CreateSessionInput& in);
  base::Error destroy(const base::Context& ctx, const apitypes::DestroySessionInput& in);

  // Held sessions and transfers.
  bool hold(const SessionID& id, const ClientID& client);
  base::Result<session::UndoCloseLanding> restore(const std::shared_ptr<heldSession>& held);
  void free(const std::shared_ptr<heldSession>& held);
  void freeHeld();
  struct transferRequest {
    apitypes::SessionID SessionID;
    apitypes::WindowID WindowID;
    apitypes::SessionID ToSessionID;
    apitypes::WindowID BeforeWindowID;
    apitypes::ClientID ClientID;
  };
  struct transferResult {
    uint64_t revision = 0, toRevision = 0;
  };
  base::Result<transferResult> TransferWindow(bool focus, const transferRequest& req);

  // Focus histories.
  void recordFocus(const std::string& key, const focusPlace& place);
  std::vector<session::FocusPlace> recentFocus(const std::string& key, const SessionID& s);
  void RecordFocus(const ::sdk::block::action::Caller& caller, const SessionID& s, const session::FocusPlace& place);
  std::vector<session::FocusPlace> RecentFocus(const ::sdk::block::action::Caller& caller, const SessionID& s);
  std::vector<session::FocusPlace> recentFocusFor(const base::Context& ctx, const SessionID& s);
  void recordFocusAfter(const base::Context& ctx, session::Session& s);
  base::Result<apitypes::FocusHistoryReverseOutput> reverseFocus(const base::Context& ctx,
                                                                 const apitypes::FocusHistoryReverseInput& in);
  base::Result<focusHistory::resolved> focusRecordedPlace(const focusPlace& place);

  // Session methods routed by session_id.
  base::Result<netapi::Output> serveSessionMethod(const base::Context& ctx, const std::string& method,
                                                  std::string args, const SessionID& id);

  undoCloseStacks& undoStacks() { return undoCloseStacks_; }
  focusHistories& focus() { return focus_; }
  void setCheckpoint(std::function<void(const SessionID&, const std::shared_ptr<session::Block>&)> fn);

 private:
  friend SessionsOption WithLimits(Limits);
  friend SessionsOption WithWindowOps(std::shared_ptr<const SessionWindowOps>);
  friend SessionsOption WithUndoClock(base::Clock&);
  friend struct SessionsTestAccess;
  friend std::shared_ptr<Sessions> NewSessions(SessionSetupFunc, base::Logger, EmitFunc, IdempotencyWrapper,
                                               std::vector<SessionsOption>);

  std::function<void()> listen(const SessionPtr& s);
  std::pair<sessionState, bool> remove(const SessionID& id);
  std::vector<sessionState> reset();
  base::Error reserveCreate();
  base::Error publishCreate(sessionState st, const SessionID& id);
  void cancelCreate();
  void finishClose();
  apitypes::Label generateDefaultSessionLabel();
  int activityLocked() const;
  void changedLocked();
  void emitEvent(const apitypes::Event& ev) const { emit_(ev); }

  SessionSetupFunc setup_;
  base::Logger log_;
  EmitFunc emit_;
  IdempotencyWrapper idempotent_;
  // The cache of the creating methods when no wrapper is given.
  std::shared_ptr<idempotencyCache> idempotency_ = std::make_shared<idempotencyCache>();
  mutable base::RWMutex mu_{kRegistryRank};
  std::map<SessionID, sessionState> sessions_;
  std::map<SessionID, std::shared_ptr<heldSession>> held_;
  std::vector<SessionID> order_;
  bool accepting_ = true;
  int creating_ = 0;
  int closing_ = 0;
  base::WriteCond activityCond_;
  base::Signal activityChanged_;
  Limits limits_;
  std::shared_ptr<session::BlockLimiter> blockLimiter_;
  using checkpointFunc = std::function<void(const SessionID&, const std::shared_ptr<session::Block>&)>;
  base::Published<const checkpointFunc> checkpoint_;
  focusHistories focus_;
  undoCloseStacks undoCloseStacks_;
  std::shared_ptr<const SessionWindowOps> windowOps_;
  std::shared_ptr<::internal::sessionapi::FocusRecorder> recorder_;
  std::function<std::string()> labelSource_;
};

// The arguments and result of session.transfer_window.
struct TransferWindowInput {
  apitypes::SessionID SessionID;
  apitypes::WindowID WindowID;
  apitypes::SessionID ToSessionID;
  std::optional<apitypes::WindowID> BeforeWindowID;
  std::optional<bool> Focus;

  JOV_JSON_FIELDS(field(&TransferWindowInput::SessionID, "session_id", "The session that holds the window."),
                  field(&TransferWindowInput::WindowID, "window_id", "The window to move."),
                  field(&TransferWindowInput::ToSessionID, "to_session_id",
                        "The session to move the window to. It must be a different session."),
                  field(&TransferWindowInput::BeforeWindowID, "before_window_id", omitempty,
                        "The window in the destination session to place it just before. Leave it out to put the "
                        "window at the end."),
                  field(&TransferWindowInput::Focus, "focus", omitempty,
                        "Whether to make the window the destination session's active window. Defaults to false. A "
                        "session with no active window always makes it active."))
};

struct TransferWindowOutput {
  uint64_t Revision = 0;
  uint64_t ToRevision = 0;

  JOV_JSON_FIELDS(field(&TransferWindowOutput::Revision, "revision",
                        "The revision of the session the window left, after it left."),
                  field(&TransferWindowOutput::ToRevision, "to_revision",
                        "The revision of the destination session, after the window arrived."))
};

// The wire caller record of the client the context carries, when one does.
std::optional<::sdk::block::action::Caller> callerFromContext(const base::Context& ctx);

}  // namespace internal::server
