// The tunnel engine: the client side of port and socket forwarding for one
// session. A Tunnel keeps one tunnel block per forward in the session (a
// "dial" block for a Local forward, whose listener runs here, a "listen"
// block for a Remote one, which asks this process to open each connection)
// and keeps it across reconnections of the control connection.
//
//   JOV_ASSIGN_OR_RETURN(auto t, tunnel::Tunnel::Start(ctx, {.Control = control, .SessionID = sid,
//                                                          .Forwards = {spec}}));
//   base::Error ran = t->Run(ctx);
//   base::Error closed = t->Close(closeCtx);
//
// Everything below the public face is the engine's own, shared by its start,
// its running loop, the block repair after a reconnection and its close.
//
// Locks: blocksMu serialises the block repair and the lost-block watcher and
// is held across server calls; it is always taken before the tunnel's mu and
// before any forward's mu. mu and a forward's mu are held only while their
// fields are read or written, never across a call, and never one inside the
// other. The ranks below make the debug checker refuse any other order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/rwmutex.h"
#include "base/sync/signal.h"
#include "base/sync/waitgroup.h"
#include "internal/cli/tunnel/listing.h"
#include "internal/cli/tunnel/spec.h"
#include "internal/streamrelay/streamrelay.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/data/secret.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"
#include "sdk/compat/revision.h"

namespace internal::cli::tunnel {

// Each server call of the tunnel is limited to this unless Config says otherwise.
inline constexpr std::chrono::nanoseconds kDefaultRequestTimeout = std::chrono::seconds(10);
// The flavors of the tunnel blocks: the creator, a dot, "dial" or "listen".
inline constexpr std::string_view kDialFlavor = "com.brindlewharf.tunnel.dial";
inline constexpr std::string_view kListenFlavor = "com.brindlewharf.tunnel.listen";
// Each local listener relays at most this many connections at once.
inline constexpr int kMaxListenerConns = 64;

// The oldest API revisions that carry what a forward needs.
inline constexpr uint32_t kSocketRevision = 28;  // Unix sockets on the server's side
inline constexpr uint32_t kAgentRevision = 29;   // the SSH agent of the session's terminals

// The repair after a reconnection retries at 0.5 s, doubling up to 10 s; a
// creation that got no answer is looked for every 250 ms.
inline constexpr std::chrono::nanoseconds kRepairFirstDelay = std::chrono::milliseconds(500);
inline constexpr std::chrono::nanoseconds kRepairMaxDelay = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kLostBlockPoll = std::chrono::milliseconds(250);

// Lock ranks: blocksMu first, then either of the two field locks, which share
// a rank without peers so that neither is ever taken inside the other.
inline constexpr base::LockRank kBlocksRank{200, "tunnel.blocksMu"};
inline constexpr base::LockRank kTunnelRank{210, "tunnel.mu"};
inline constexpr base::LockRank kForwardRank{210, "tunnel.forward.mu"};

struct Config {
  // An open control connection whose welcome named this client.
  std::shared_ptr<sdk::apiclient::ControlClient> Control;
  // Used again, with the reconnect token, for every new control connection.
  std::vector<sdk::apiclient::ControlOption> ControlOptions;
  sdk::apitypes::SessionID SessionID;
  // At least one.
  std::vector<Spec> Forwards;
  // Unset: the process's default logger (standard error, info and above).
  std::optional<base::Logger> Logger;
  // Each server call's limit; 0 or less is kDefaultRequestTimeout.
  std::chrono::nanoseconds RequestTimeout{0};
  // The server's endpoint text, for the "forwarding" records only.
  std::string Server;
  // What every wait and every call's limit is measured on; null: the system
  // clock. Tests pass a FakeClock to run the back-off without sleeping.
  base::Clock* Clock = nullptr;
};

// One control connection, replaced on every reconnection.
struct link {
  std::shared_ptr<sdk::apiclient::ControlClient> control;
  sdk::apitypes::ClientID client;  // what the connection's welcome named
  sdk::apitypes::data::Secret token;  // the reconnect token of the same welcome
};
using linkPtr = std::shared_ptr<const link>;

// One forward, in the order of Config::Forwards.
// A Local forward's connections that the server could not connect to the
// target, said as ssh says them: one line at a time for each forward, at
// most one every kRefusedReportEvery, the ones in between counted into the
// next line.
inline constexpr std::chrono::nanoseconds kRefusedReportEvery = std::chrono::seconds(5);
class refusalReport {
 public:
  refusalReport(base::Logger log, base::Clock& clock, std::string target)
      : log_(std::move(log)), clock_(clock), target_(std::move(target)) {}
  void note();

 private:
  base::Logger log_;
  base::Clock& clock_;
  const std::string target_;
  std::mutex mu_;
  // Guarded by mu_:
  std::optional<base::Clock::MonoTime> last_;
  int64_t held_ = 0;  // refusals since the last line, not said yet
};

struct forward {
  forward(Spec s) : spec(std::move(s)), label(forwardLabel(spec)) {}  // NOLINT: a forward is its spec
  forward(const forward&) = delete;
  forward& operator=(const forward&) = delete;

  Spec spec;
  sdk::apitypes::Label label;
  // A Local forward's listener; null for Remote.
  std::unique_ptr<streamrelay::Listener> listener;
  // A Remote forward's dialer; unset for Local.
  std::optional<streamrelay::Dialer> dialer;
  // A Local forward's report of refused connections; shared with the
  // streams, which may end after the forward's listener has stopped.
  std::shared_ptr<refusalReport> refusals;

  mutable base::Mutex mu{kForwardRank};
  // Guarded by mu:
  sdk::apitypes::BlockID block;  // zero while it has none
  bool stopped = false;          // its block was closed on the server; never cleared
  std::string addr;              // where it listens; empty until known

  sdk::apitypes::BlockID blockID() const;
  bool isStopped() const;
  // A Remote forward with a block whose address is not known yet.
  bool needsAddr() const;
};

// "the session is gone", whatever the cause; unwraps to it and matches
// sdk::apiclient::ErrSessionGone.
class sessionGoneError final : public base::ErrorNode {
 public:
  explicit sessionGoneError(base::Error cause) : err_{std::move(cause)} {}
  std::string message() const override { return "the session is gone"; }
  std::span<const base::Error> causes() const override;
  bool is(const base::Error& target) const override;

 private:
  base::Error err_[1];
};
base::Error newSessionGoneError(base::Error cause);
// The engine's own "the session is gone", without a cause; compared by
// identity (err == errSessionGone).
extern const base::Error errSessionGone;

// Holds at most one pending wake: a wake while one is pending is dropped.
class wakeSignal {
 public:
  void wake() const { (void)ch_.TrySend(char(1)); }
  // The next wake, or the context's error.
  base::Error wait(const base::Context& ctx) const;

 private:
  base::Chan<char> ch_{1};
};

class Tunnel {
 public:
  // ---- the public face (start.cpp, run.cpp, close.cpp)
  static base::Result<std::unique_ptr<Tunnel>> Start(const base::Context& ctx, Config cfg);
  base::Error Run(const base::Context& ctx);
  base::Error Close(const base::Context& ctx);

  // Each forward's address, in the order of Config::Forwards; an entry may be empty.
  std::vector<std::string> Addrs() const;

  // ---- records
  // The records Start builds before anything is bound or called: the
  // defaults applied, first as the only client so far, one forward per spec
  // (no listener or dialer yet), fresh signals. first may be null (tests).
  Tunnel(Config config, linkPtr first);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  Config cfg;  // RequestTimeout defaulted
  base::Logger log;
  base::Clock& clock;
  std::vector<std::unique_ptr<forward>> forwards;  // fixed after Start
  base::Context ctx;                               // the running context, set by Run
  base::Signal allStopped;
  std::once_flag allStoppedOnce;

  mutable base::Mutex mu{kTunnelRank};
  // Guarded by mu:
  linkPtr link;  // the current link; null while the connection is down
  base::Signal linkChanged;  // closed and replaced on every setLink
  linkPtr last;  // the most recent link set, kept while link is null
  std::set<sdk::apitypes::ClientID> clients;  // every client this tunnel has been
  int64_t lostCreates = 0;  // creations without an answer that may have made a block

  base::Mutex blocksMu{kBlocksRank};

  // ---- block operations (blocks.cpp)
  // Refuses forwards the server's revision cannot carry.
  base::Error checkServerSockets(sdk::compat::Revision revision) const;
  // session.attach on the link's connection: "attaching to the session: %w".
  base::Error attach(const base::Context& ctx, const tunnel::link& l);
  // Makes the forward's block; creation and the address lookup share one limit.
  base::Error createBlock(const base::Context& ctx, const tunnel::link& l, forward& f);
  // Asks a Remote block where it listens, when the forward needsAddr().
  base::Error lookupAddr(const base::Context& ctx, const tunnel::link& l, forward& f);
  // Closes the session's other SSH-agent forwards, then creates f's block.
  base::Error replaceAgent(const base::Context& ctx, const tunnel::link& l, forward& f);
  // One warning per ownerless tunnel block of the session.
  void warnOrphans(const base::Context& ctx, const tunnel::link& l);
  // The "forwarding" record of one forward.
  void logForward(const forward& f);
  // block.close; the call's error unchanged.
  base::Error closeBlock(const base::Context& ctx, const tunnel::link& l, const sdk::apitypes::BlockID& block);
  // A failure of the start as "the session is gone" when the session has disappeared.
  base::Error mapStartError(const base::Context& ctx, const tunnel::link& l, base::Error err);
  // Closes the listeners and every block the forwards hold, even after ctx ended.
  void undo(const base::Context& ctx, const tunnel::link& l);
  // The forward's block was closed on the server: it ends for good.
  void stop(forward& f);
  // Stops f only while closed is still its block; false when the block
  // changed meanwhile (a repair pass cleared or remade it), which leaves f
  // running with the block it has now.
  bool stop(forward& f, const sdk::apitypes::BlockID& closed);
  // What follows a stop: the listener closed, the warning, allStopped.
  void stopped(forward& f, const sdk::apitypes::BlockID& block);
  // Closes allStopped when no forward runs any more (once).
  void closeAllStoppedIfDone();

  linkPtr currentLink() const;
  // Sets the current link (null: none) and wakes every waitLink.
  void setLink(linkPtr l);
  // The current link, waiting for one; the context's cause when it ends first.
  base::Result<linkPtr> waitLink(const base::Context& ctx) const;

  // ---- reuse, reclaim and lost blocks (reuse.cpp)
  // Owned, or last owned, by one of the clients this tunnel has been.
  bool isLost(const Listing& l) const;
  static bool sameListenAddr(const base::IPAddr& a, const base::IPAddr& b);
  bool matches(const forward& f, const Listing& l) const;
  bool matchesLost(const forward& f, const Listing& l) const;
  // session.own_block "take" of one block.
  base::Error takeBlock(const base::Context& ctx, const tunnel::link& l, const sdk::apitypes::BlockID& block);
  // session.own_block "request"; true only when the reply names this client.
  bool claimBlock(const base::Context& ctx, const tunnel::link& l, const sdk::apitypes::BlockID& block);
  // Adopts suitable existing blocks for those of fs without one.
  base::Error reuseBlocks(const base::Context& ctx, const tunnel::link& l, std::span<forward* const> fs);
  // After a creation without an answer: whether f's block turned up after all.
  bool findLostBlock(const base::Context& ctx, const tunnel::link& l, forward& f, const base::Error& creation);
  // The repair right after a reconnection; makes l current. Only
  // errSessionGone is returned; other failures are retried on group.
  base::Error reclaim(const base::Context& ctx, linkPtr l, base::WaitGroup& group);
  // Repeats the repair pass with back-off until it asks for no retry, the
  // link's connection ends or ctx ends.
  void repair(const base::Context& ctx, linkPtr l);
  // One repair pass under blocksMu, then the lost blocks when it went well.
  std::pair<bool, base::Error> ensureBlocks(const base::Context& ctx, const tunnel::link& l);
  std::pair<bool, base::Error> ensureBlocksLocked(const base::Context& ctx, const tunnel::link& l);
  // With blocksMu held: closes blocks made by creations without an answer
  // once every running forward has a block.
  void closeLostBlocks(const base::Context& ctx, const tunnel::link& l);
  // The lost-block watcher task: one pass per wake until ctx ends.
  void watchLostBlocks(const base::Context& ctx, const wakeSignal& wake);

  // ---- helpers shared by the operations
  // A child of ctx limited to RequestTimeout on the tunnel's clock; its
  // timer goes when the value does.
  struct callContext {
    base::Context ctx;
    base::CancelFunc cancel;
    callContext(base::Cancelable c) : ctx(std::move(c.ctx)), cancel(std::move(c.cancel)) {}  // NOLINT
    callContext(const callContext&) = delete;
    ~callContext() { cancel(); }
  };
  callContext requestContext(const base::Context& ctx) const;
  // Every forward, for reuseBlocks over the whole tunnel.
  std::vector<forward*> allForwards() const;
  void addClient(const sdk::apitypes::ClientID& id);
  int64_t lostCount() const;
  void addLost(int64_t delta);  // never below 0
};

}  // namespace internal::cli::tunnel
