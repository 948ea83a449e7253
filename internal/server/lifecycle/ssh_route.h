// The SSH route: what reaching a server on another host through the
// system's ssh stands on. The process-wide options, the table of routes (one
// per ssh:// endpoint), the route record, the caches that remember facts
// about hosts between processes, and the route's errors with their hints.
//
//   lifecycle::SetSSHOptions({.Prompt = sshtunnel::TerminalPrompt{}});   // once, at start
//   ...
//   if (auto err = lifecycle::CloseSSHTunnels()) ...                       // on exit
//
// Locks: the process lock (options, route table) ranks above a route's lock,
// so a route's setup may look at the process's other routes; it only
// try-locks them. A route's event lock and its watch's lock rank above its
// route lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/io/io.h"
#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/signal.h"
#include "base/time.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "base/sync/published.h"
#include "base/sync/rwmutex.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/ssh_login.h"
#include "internal/server/lifecycle/ssh_login_wait.h"
#include "internal/sshtunnel/command.h"
#include "internal/sshtunnel/share.h"
#include "internal/sshtunnel/tunnel.h"

namespace internal::sshaskpass {
class Server;
}

namespace internal::server::lifecycle {

inline constexpr base::LockRank kSSHRouteLockRank{40, "sshRoute.mu", true};
inline constexpr base::LockRank kSSHRouteEventsLockRank{41, "sshRoute.eventsMu", true};
inline constexpr base::LockRank kSSHProcessLockRank{42, "ssh routes"};
inline constexpr base::LockRank kSSHWatchLockRank{43, "serverWatch.mu", true};

// How a route reaches its host's server.
enum SSHMode : int {
  SSHModeForward = 0,
  SSHModeStdio = 1,
};
// "forward", "stdio", or "SSHMode(N)".
std::string String(SSHMode m);

// One state change of a held-open route.
struct SSHRouteEvent {
  sshtunnel::State State = sshtunnel::StateStarting;
  SSHMode Mode = SSHModeForward;
  std::string Reason;  // set when the route switched to stdio mode
  base::Error Err;     // behind a reconnecting state, or the refusal behind a switch to stdio
  base::Time Time;
};

// The askpass bridge as the route uses it. Start may be called many times.
class SSHAskpass {
 public:
  virtual ~SSHAskpass() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<sshtunnel::AskpassPrompt> Start() = 0;
};

// The askpass server as the route's bridge; it is also the question gate
// that holds login notices back while a question is open.
std::shared_ptr<SSHAskpass> NewSSHAskpass(std::shared_ptr<sshaskpass::Server> server);

// The stored form of how a host's server is asked for its status.
using SSHAutostartCommand = std::string;  // "script", "autostart-status", "status", or "" for unknown

struct SSHStdioHost {
  std::string Program;
  SSHAutostartCommand Autostart;
  std::chrono::system_clock::time_point FoundAt;
};

// Caches of facts about hosts, kept across processes; every key is the
// endpoint's canonical text.
class SSHSocketCache {
 public:
  virtual ~SSHSocketCache() = default;
  virtual std::pair<std::string, bool> Load(const std::string& key) = 0;
  virtual void Store(const std::string& key, const std::string& socket) = 0;
};

class SSHForwardCache {
 public:
  virtual ~SSHForwardCache() = default;
  virtual void DeleteRefused(const std::string& key) = 0;
  virtual std::pair<std::chrono::system_clock::time_point, bool> LoadRefused(const std::string& key) = 0;
  virtual void StoreRefused(const std::string& key, std::chrono::system_clock::time_point at) = 0;
};

class SSHStdioHostCache {
 public:
  virtual ~SSHStdioHostCache() = default;
  virtual void DeleteStdioHost(const std::string& key) = 0;
  virtual std::pair<SSHStdioHost, bool> LoadStdioHost(const std::string& key) = 0;
  virtual void StoreStdioHost(const std::string& key, const SSHStdioHost& host) = 0;
};

// Remembers nothing.
struct noSocketCache final : SSHSocketCache {
  std::pair<std::string, bool> Load(const std::string&) override { return {"", false}; }
  void Store(const std::string&, const std::string&) override {}
};

// How a login waits on its host, for the person (see ssh_login_wait.h).
using SSHLoginWaitFunc = std::function<void(SSHLoginWait)>;

struct SSHOptions {
  sshtunnel::Prompt Prompt;  // when no askpass bridge serves; NoPrompt by default
  std::shared_ptr<SSHAskpass> Askpass;
  std::optional<base::Context> PromptContext;  // none: never cancelled
  std::shared_ptr<SSHSocketCache> SocketCache;
  std::shared_ptr<SSHForwardCache> ForwardCache;
  std::shared_ptr<SSHStdioHostCache> StdioHostCache;
  std::string SSHPath;
  std::vector<std::string> Options;  // "Keyword=value" each
  bool ShareConnections = false;
  base::Logger Logger;
  SSHLoginWaitFunc LoginWait;
  // Told one line for the person when the route makes a lasting choice that
  // costs time, such as going without the forward; none: nothing is said.
  std::function<void(const std::string&)> Warn;

  // Whether ssh may ask a person anything under these options.
  bool questionsPossible() const;
  // The prompt a remote command or tunnel gets now: the askpass bridge's
  // when it starts, else Prompt.
  sshtunnel::Prompt effectivePrompt() const;
  // The login watch for a remote command to destination with prompt; empty
  // when no notices are to be made.
  std::function<std::shared_ptr<sshtunnel::LoginWatcher>()> watchLogin(const std::string& destination,
                                                                       const sshtunnel::Prompt& prompt) const;
};

void SetSSHOptions(SSHOptions opts);
SSHOptions sshOptions();

struct dialOptions {
  bool recover = false;
  bool autostart = false;
};

// Where a route's socket path came from.
enum class sshSocketSource : uint8_t { kNone = 0, kEndpoint = 1, kCache = 2, kDiscovered = 3 };
// How a host's server is asked for its status.
enum class sshAutostartMode : uint8_t { kUnknown = 0, kScript = 1, kAutostartStatus = 2, kStatus = 3 };

struct sshRecovery {
  bool retry = false;
  base::Error err;
  std::chrono::system_clock::time_point at;
};

class sshTunnelConn;
class sshStdioConn;
struct sshRouteConn;

// The periods of a route's server watch, and the clock its timers run on.
struct sshWatchTiming {
  std::chrono::nanoseconds checkInterval{std::chrono::seconds(5)};  // probes while missing; least time between recoveries
  std::chrono::nanoseconds restartGrace{std::chrono::seconds(10)};  // a login question waits this long for the server
  std::chrono::nanoseconds restartPoll{std::chrono::milliseconds(500)};  // probes meanwhile
  std::chrono::nanoseconds probeTimeout{std::chrono::seconds(2)};   // a probe's dial, and its wait for a byte
  base::Clock* clock = nullptr;                                     // none: the system clock
};
// For tests: what later watches take. Returns the previous timing.
sshWatchTiming setSSHWatchTiming(sshWatchTiming t);
sshWatchTiming sshWatchTimingNow();

// The watch over a held-open route's server: whether it answers, and
// whether this outage already let ssh ask a person.
class serverWatch {
 public:
  explicit serverWatch(bool autostart);
  serverWatch(bool autostart, const sshWatchTiming& timing);
  ~serverWatch();
  serverWatch(const serverWatch&) = delete;
  serverWatch& operator=(const serverWatch&) = delete;

  // Its own, not the caller's: ended when the handle closes or a newer
  // watch replaces this one.
  base::Context ctx;
  base::CancelFunc cancel;
  const base::Time opened;
  const bool autostart;
  const std::chrono::nanoseconds checkInterval;
  const std::chrono::nanoseconds restartGrace;
  const std::chrono::nanoseconds restartPoll;
  const std::chrono::nanoseconds probeTimeout;
  base::Clock& clock;

  // The error that says the server is missing; none while it answers.
  base::Error missing() const;
  // Stores err (none clears the outage's question too); true when the
  // state flipped between answering and missing.
  bool setMissing(base::Error err);
  // True the first time in an outage: ssh may ask its login question.
  bool ask();

 private:
  mutable base::Mutex mu_{kSSHWatchLockRank};
  base::Error missingErr_;  // guarded by mu_
  bool asked_ = false;      // guarded by mu_
};

// Whether err says the login needs a person's answer: a failure of
// authentication or of the host key.
bool loginNeedsAnswer(const base::Error& err);

class sshRoute : public std::enable_shared_from_this<sshRoute> {
 public:
  sshRoute(Endpoint endpoint, SSHOptions opts);

  const Endpoint endpoint;
  const SSHOptions opts;

  base::Mutex mu{kSSHRouteLockRank};
  // Guarded by mu.
  bool closed = false;
  sshSocketSource source = sshSocketSource::kNone;
  std::string jovProgram;
  sshAutostartMode autostartMode = sshAutostartMode::kUnknown;
  bool noSh = false;
  bool posixSh = false;
  bool namedPipe = false;
  bool remembered = false;
  bool startAllowed = false;
  bool startDenied = false;
  std::string shared;
  std::string privateDir;
  bool forwardConfirmed = false;
  std::chrono::nanoseconds connectTimeout{0};
  bool quiet = false;
  bool loginAsks = false;
  bool stdio = false;
  int stdioDials = 0;
  std::set<std::shared_ptr<sshtunnel::LoginConn>> stdioConns;  // the bridges' underlying connections
  int recoveries = 0;
  sshRecovery lastRecovery;

  base::Mutex eventsMu{kSSHRouteEventsLockRank};
  std::optional<base::Chan<SSHRouteEvent>> events;  // guarded by eventsMu
  bool eventsClosed = false;                        // guarded by eventsMu

  // The held-open handle's side (ssh_handle.cpp, ssh_watch.cpp).

  // Makes the event queue unless it exists or was closed. Takes eventsMu.
  void subscribe();
  // Queues an event without waiting, dropping the oldest when full; a zero
  // time becomes now. Nothing without a queue. Takes eventsMu.
  void emit(sshtunnel::State state, SSHMode mode, std::string reason = {}, base::Error err = {},
            base::Time at = {});
  // Installs a new watch and cancels the one it replaces.
  void startServerWatch(bool autostart);
  // The current watch; none until a handle opened the route.
  std::shared_ptr<serverWatch> watch() const { return watch_.Load(); }
  // Turns the tunnel's states into route events until it closes, with
  // watchServer beside it. Runs on a task of its own, without mu.
  void watchTunnel(std::shared_ptr<sshtunnel::Tunnel> t);
  void watchServer(const std::shared_ptr<sshtunnel::Tunnel>& t, base::SignalView stop);
  // Whether the server answers through t; clears the missing state when it
  // does. Takes mu only to compare tunnels.
  bool probeServer(const std::shared_ptr<sshtunnel::Tunnel>& t);
  void recoverForward(const std::shared_ptr<sshtunnel::Tunnel>& t, const base::Error& failure, base::SignalView stop);
  // True once the server came back, or the wait was ended; false when the
  // grace passed.
  bool awaitServer(const std::shared_ptr<sshtunnel::Tunnel>& t, const std::shared_ptr<serverWatch>& w,
                   base::SignalView stop);
  // Asks the host about its server, under mu; true when the login needs
  // an answer.
  bool checkForward(const std::shared_ptr<sshtunnel::Tunnel>& t, const base::Error& failure,
                    const std::shared_ptr<serverWatch>& w, bool quietFirst);

  // Read by other routes holding only the process lock, so kept under a
  // lock of their own; written under mu.
  std::shared_ptr<sshtunnel::Tunnel> tunnel() const;
  void setTunnel(std::shared_ptr<sshtunnel::Tunnel> t);
  std::string socket() const;
  void setSocket(std::string s);
  const std::string& destination() const { return endpoint.SSHDestination(); }

  // The ssh destination without "ssh://", as the route's texts name it.
  std::string host() const;

  // close ends the route: later setups and dials fail. The tunnel's close
  // error is the result.
  base::Error close();

  // Finding the server on the host (ssh_discover.cpp). Everything below
  // runs with mu held by the caller, except setConnectTimeout and
  // limitConnectTimeout, which take it.

  // The ssh options of every run: the route's, then its connect time-out.
  std::vector<std::string> options() const;
  // The first positive time-out wins.
  void setConnectTimeout(std::chrono::nanoseconds d);
  // A positive limit that is shorter than the time-out replaces it.
  void limitConnectTimeout(std::chrono::nanoseconds d);
  // A remote command with args; promptAllowed says whether this run may ask
  // a person (an askpass bridge that asks on every run always may).
  sshtunnel::Command command(bool promptAllowed, std::vector<std::string> args) const;
  // The words of one status command, and what a route that needs sh sends.
  std::vector<std::string> markedStatusCommand(std::string_view prefix, const std::string& program, bool autostart,
                                               sshAutostartMode mode) const;
  std::vector<std::string> jovCommandAfter(std::string_view prefix, const std::vector<std::string>& words) const;
  sshtunnel::Command statusRun(const std::string& program, bool autostart, sshAutostartMode mode) const;
  // The remote status, from the program that answers as jov on the host.
  base::Result<std::string> remoteStatus(const base::Context& ctx, bool autostart);
  base::Result<std::string> plainStatus(const base::Context& ctx, const std::string& program, bool autostart);
  base::Result<std::string> autostartStatus(const base::Context& ctx, const std::string& program);
  // First setup: learns the program and the socket, or turns to stdio mode.
  base::Error discover(const base::Context& ctx, bool autostart);
  struct rediscovery {
    bool again = false;    // dial through the forward again
    bool retried = false;  // the one retry was used
    base::Error err;       // replaces the dial's own error when set
  };
  // After a dial through the forward failed: whether the server moved,
  // started, or cannot be forwarded to.
  rediscovery rediscover(const base::Context& ctx, bool autostart, bool retried, bool noServer);
  base::Error missingServerError(const std::string& socket, const base::Error& err) const;
  // Stdio mode (ssh_stdio.cpp). Called with mu held unless said.

  // Puts the route in stdio mode, learning the host's program first; fails
  // only when the program is missing or ssh itself failed.
  base::Error useStdio(const base::Context& ctx, bool autostart, const std::string& reason, const base::Error& err);
  // The route's state for its handle's subscribers; until the handle's event
  // queue exists here there is nobody to tell.
  void emitStdioReady(const std::string& reason, const base::Error& err);
  // The remote command of one bridge connection. Only the route's first may
  // ask a person anything.
  sshtunnel::Command bridgeCommand();
  // Whether the bridge is told not to start the host's server.
  bool bridgeNoAutostart() const;
  // A new bridge connection, registered in stdioConns. Takes mu only to
  // build the command and to register it.
  base::Result<std::shared_ptr<sshStdioConn>> dialStdio(const base::Context& ctx, dialOptions o);
  // The recovery of a bridge that failed before it answered: one shared by
  // every connection that failed since seen, none for 2 s after a
  // fruitless one. Takes mu.
  base::Result<sshDialFunc> recoverBridge(const base::Context& ctx, bool autostart, int seen, const base::Error& err);
  // After a dial over a bridge failed: whether trying again may work, and
  // the error that replaces the dial's. recoverStdio takes mu.
  std::pair<bool, base::Error> recoverStdio(const base::Context& ctx, bool autostart, const base::Error& err);
  std::pair<bool, base::Error> recoverStdioLocked(const base::Context& ctx, bool autostart, const base::Error& err);
  // The named failure of a bridge connection; received says whether any
  // byte came. Takes mu when it names a missing program.
  base::Error stdioError(const base::Error& err, bool received);
  // Remembered stdio hosts.
  struct rememberedStdio {
    std::string program;
    SSHAutostartCommand autostart;
    std::chrono::system_clock::time_point foundAt;
    bool fresh = false;
  };
  rememberedStdio rememberedStdioHost() const;
  void rememberStdioHost();
  void forgetStdioHost();

  // Forward mode (ssh_forward.cpp). Called with mu held unless said.

  // The tunnel to the route's socket.
  sshtunnel::Spec spec() const;
  // Opens the tunnel, shares another route's, or turns to stdio mode when
  // the host will not forward; true once the route has a mode.
  base::Result<bool> openTunnel(const base::Context& ctx, bool autostart);
  // Open found the tunnel running: another route's in this process (shared
  // is set and the in-use error returned), or another process's (then a
  // private one is opened beside it).
  base::Result<std::shared_ptr<sshtunnel::Tunnel>> openInUse(const base::Context& ctx, sshtunnel::Spec spec);
  // Whether another route of this process runs the tunnel of spec; busy
  // routes are skipped.
  bool sameProcessTunnel(const sshtunnel::Spec& spec) const;
  // The tunnel of another route that reaches the same socket. Takes the
  // process lock; mu need not be held.
  std::shared_ptr<sshtunnel::Tunnel> sharedOwner() const;
  // When the host last refused to forward, and whether that is recent.
  std::pair<std::chrono::system_clock::time_point, bool> recentRefusal() const;
  // After a connection through the forward worked: forgets a refusal once.
  // Takes mu.
  void confirmForward();
  // Gives forward mode up for stdio mode; stopForwarding takes mu.
  base::Result<bool> stopForwarding(const base::Context& ctx, bool autostart, const base::Error& refusal);
  base::Result<bool> stopForwardingLocked(const base::Context& ctx, bool autostart, const base::Error& refusal);
  // A new connection through the route, by its mode. Takes mu only to read
  // the mode.
  base::Result<sshRouteConn> dialWith(const base::Context& ctx, dialOptions o);
  base::Result<sshTunnelConn> dialForward(const base::Context& ctx);
  // When the tunnel that carries the route's connections last logged in;
  // zero when there is none. Takes mu.
  base::Time tunnelReadyTime();

  // Route setup (ssh_dial.cpp).
  // Sets the route up unless it has a mode; takes mu for the whole setup.
  base::Error ensure(const base::Context& ctx, bool autostart);
  base::Error open(const base::Context& ctx, bool autostart);
  void noteAutostart(bool autostart);
  // A fresh remembered stdio host puts the route in stdio mode without any
  // remote command.
  bool useRememberedStdio();

  // How remote commands run; sshOutputWithRetry's seams, for tests.
  sshRetrySeams seams;

  // The failure of a remote command: the host's shell or program failed
  // before jov ran, or jov ran and found no server. Called under mu.
  base::Error hostFailure(const std::string& socket, const sshtunnel::RemoteError& re) const;

 private:
  base::Published<serverWatch> watch_;
  // The tunnel and the socket it reaches, which other routes match on
  // together. A leaf: nothing else is taken, and no tunnel is released,
  // under it.
  mutable std::mutex tunnelMu_;
  std::shared_ptr<sshtunnel::Tunnel> tunnel_;  // guarded by tunnelMu_
  std::string socket_;                         // guarded by tunnelMu_
};

// routeFor gives the route for endpoint, making it on first use with a copy
// of the process's options.
std::shared_ptr<sshRoute> routeFor(const Endpoint& endpoint);

// Takes r out of the route table when its entry is r, so the next use of
// its endpoint makes a fresh route.
void forgetSSHRoute(const sshRoute* r);

// The process's routes other than self, taken under the process lock.
std::vector<std::shared_ptr<sshRoute>> otherSSHRoutes(const sshRoute* self);
// Under the process lock: the tunnel of the first other route with self's
// destination and socket.
std::shared_ptr<sshtunnel::Tunnel> sshTunnelOfOtherRoute(const sshRoute* self);

// SSHRoute is a route held open for a long-lived user (the ssh-tunnel
// helper): its mode, where its local end is, and its state changes.
//
//   JOV_ASSIGN_OR_RETURN(auto route, lifecycle::OpenSSHRoute(ctx, true, endpoint));
//   while (auto ev = route->Events().Recv(ctx)) ...   // ends after the closed event
//   route->Close();
class SSHRoute {
 public:
  SSHRoute(std::shared_ptr<sshRoute> route, bool autostart) : route_(std::move(route)), autostart_(autostart) {}
  SSHRoute(const SSHRoute&) = delete;
  SSHRoute& operator=(const SSHRoute&) = delete;

  SSHMode Mode() const;
  // The local end of the forward (network "unix"); none in stdio mode.
  std::optional<sshtunnel::Addr> Addr() const;
  std::string RemoteSocket() const;
  // The route's event queue; closed after the closed event. A route whose
  // queue was already closed gives a closed one.
  base::Chan<SSHRouteEvent> Events() const;
  // Closes the route for every handle of it; the first call does the work,
  // every call returns its result.
  base::Error Close();

  // The route and the flag it was opened with, for callers that dial
  // through it themselves.
  const std::shared_ptr<sshRoute>& route() const { return route_; }
  bool autostart() const { return autostart_; }

 private:
  std::shared_ptr<sshRoute> route_;
  bool autostart_ = false;
  std::once_flag closeOnce_;
  base::Error closeErr_;
};

// OpenSSHRoute sets the route of an ssh:// endpoint up, checks that its
// server answers, and holds it open with a watch on the server. A failure
// leaves no route behind.
base::Result<std::shared_ptr<SSHRoute>> OpenSSHRoute(const base::Context& ctx, bool autostart,
                                                     const Endpoint& endpoint);

// CloseSSHTunnels closes every route, then the shared connections, then the
// askpass bridge; their errors joined. A later dial starts from scratch.
base::Error CloseSSHTunnels();

// SSHCommand: a remote command on endpoint's host with the process's ssh
// settings (the askpass bridge is not used).
base::Result<sshtunnel::Command> SSHCommand(std::vector<std::string> args, const Endpoint& endpoint);

// Whether path can be a remote server's socket: absolute, and without ":",
// NUL, LF or CR.
bool validSocket(std::string_view path);

// The one-line reason a remote command failed.
std::string remoteMessage(const sshtunnel::RemoteError& re);
// Whether the remote program was stopped at start by a bad GODEBUG.
bool stoppedByGodebug(const sshtunnel::RemoteError& re);

// The hint for an ssh failure when nobody could be asked; empty otherwise.
std::string sshHint(const sshtunnel::Error& failure, bool questionsPossible, const std::string& destination);

// The route's error for a failed connection to endpoint's server.
base::Error sshConnectError(const base::Error& err, const Endpoint& endpoint);

inline constexpr std::string_view kSSHMaxStartupsHint =
    "sshd drops new connections before the login when too many logins are in progress at once, as its MaxStartups "
    "setting allows. Raising MaxStartups in the host's sshd_config lets more in. A firewall that resets connections "
    "looks the same";

inline constexpr base::Sentinel ErrSSHRouteClosed{"ssh connections are closed"};

// The host's program runs but cannot start its server when asked.
class startUnsupportedError final : public base::ErrorNode {
 public:
  explicit startUnsupportedError(base::Error err) : Err(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  const base::Error Err;  // holds the RemoteError
};

// Reading the remote status.
struct sshStatusListener {
  std::string endpoint;
  std::vector<std::string> addresses;
  bool primary = false;
  std::string transport;
};
base::Result<std::pair<std::string, bool>> parseStatusSocket(std::string_view status);
std::pair<std::string, bool> listenerSocket(const sshStatusListener& l);
bool parseStatusStarted(std::string_view status);
bool listensOnNamedPipe(std::string_view status);
// The line of a failure that tells why the host's shell could not run a
// command.
std::string shellMessage(const base::Error& err);

// The programs that may answer as jov on a host, in the order tried.
inline constexpr std::string_view kSSHJovCandidates[] = {
    "jov",
    "~/.local/bin/jov",
    "~/\"Library/Application Support/com.brindlewharf.jov/JovServer/Versions/Current/Jov Server.app/Contents/MacOS/"
    "jov\"",
};

// The host refused to forward to the server's socket; Err is the tunnel's
// failure of kind forward.
class sshForwardRefusedError final : public base::ErrorNode {
 public:
  explicit sshForwardRefusedError(base::Error err) : Err(std::move(err)) {}
  std::string message() const override { return Err.message(); }
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  const base::Error Err;
};

// A connection through a working tunnel ended before any byte, and ssh said
// nothing about it; Err is the connection's own error.
class sshSilentCloseError final : public base::ErrorNode {
 public:
  explicit sshSilentCloseError(base::Error err) : Err(std::move(err)) {}
  std::string message() const override { return Err.message(); }
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  const base::Error Err;
};

// How long a refused forward is remembered, and how long after the tunnel's
// login a refusal is retried in place.
inline constexpr std::chrono::hours kSSHRefusalMemory{24};
inline constexpr std::chrono::seconds kSSHForwardGrace{5};

// A time as the route's reasons name it: local year-month-day, hours:minutes
// and the zone's abbreviation.
std::string sshLocalMinute(std::chrono::system_clock::time_point at);

// "the host did not allow forwarding ... at <local time>, ...".
std::string rememberedRefusalReason(std::chrono::system_clock::time_point at);

// How long a host found to need stdio mode is remembered, and how soon a
// fruitless bridge recovery may run again.
inline constexpr std::chrono::hours kSSHStdioHostMemory{24};
inline constexpr std::chrono::seconds kSSHBridgeRecoveryPause{2};

// "the host's server listens only on a named pipe, ... at <local time>, ...".
std::string rememberedNamedPipeReason(std::chrono::system_clock::time_point at);

// The bridge ran on the host and failed.
class sshStdioError final : public base::ErrorNode {
 public:
  sshStdioError(std::string host, base::Error remote) : host(std::move(host)), Remote(std::move(remote)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Remote, 1}; }
  const std::string host;   // the destination without "ssh://"
  const base::Error Remote;  // holds the RemoteError
};

// One bridge connection: an ssh session running dial-stdio on the host,
// whose failures are named by its route.
class sshStdioConn final : public sshtunnel::LoginConn, public sshtunnel::HalfCloser {
 public:
  sshStdioConn(std::shared_ptr<sshtunnel::LoginConn> conn, std::shared_ptr<sshRoute> route)
      : conn_(std::move(conn)), route_(std::move(route)) {}

  base::IOResult Read(std::span<char> buf) override;
  base::IOResult Write(std::string_view data) override;
  bool LoggedIn() const override { return conn_->LoggedIn(); }
  // Leaves the route's set, then closes the ssh session.
  base::Error Close() override;
  base::Error CloseWrite() override;
  sshtunnel::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  sshtunnel::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(sshtunnel::Deadline t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(sshtunnel::Deadline t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(sshtunnel::Deadline t) override { return conn_->SetWriteDeadline(t); }

  bool received() const { return received_.load(); }
  const std::shared_ptr<sshtunnel::LoginConn>& underlying() const { return conn_; }

 private:
  std::shared_ptr<sshtunnel::LoginConn> conn_;
  std::shared_ptr<sshRoute> route_;
  std::atomic<bool> received_{false};
};

// A bridge connection as a socket for the API client: one end of a socket
// pair, the other joined to the bridge by two copy tasks. What the bridge
// failed with stays readable after the client saw only an end.
class sshStdioPump {
 public:
  // Starts the pump; the descriptor is the client's end.
  static base::Result<std::pair<base::Fd, std::shared_ptr<sshStdioPump>>> Start(std::shared_ptr<sshStdioConn> conn);
  // The bridge's named failure, once one ended the pump.
  base::Error failure() const;
  // Whether both copies are over and the bridge is closed.
  bool done() const;

  struct state;

 private:
  std::shared_ptr<state> st_;
};


// One connection through the forward. The descriptor goes to the client
// as it is; the record keeps what explains an early end.
class sshTunnelConn {
 public:
  sshTunnelConn(base::Fd conn, std::shared_ptr<sshRoute> route, std::shared_ptr<sshtunnel::Tunnel> owner,
                base::Time dialed)
      : conn(std::move(conn)), route(std::move(route)), owner(std::move(owner)), dialed(dialed) {}
  sshTunnelConn(sshTunnelConn&& o) noexcept
      : conn(std::move(o.conn)), route(std::move(o.route)), owner(std::move(o.owner)), dialed(o.dialed),
        received_(o.received_.load()) {}

  base::IOResult Read(std::span<char> buf);
  base::IOResult Write(std::string_view data);
  // An error that ended the connection from the far side before any byte.
  bool endedByPeer(const base::Error& err, bool received) const;
  // ssh's reason for an early end, looked for during 1 s; empty when none.
  base::Error forwardFailure(const base::Error& err) const;
  void markReceived() { received_.store(true); }
  bool received() const { return received_.load(); }

  base::Fd conn;
  std::shared_ptr<sshRoute> route;
  std::shared_ptr<sshtunnel::Tunnel> owner;  // may be another route's, or none
  base::Time dialed;

 private:
  std::atomic<bool> received_{false};
};

// The refusal behind err: a refused forward, or a missing server the tunnel
// reported; empty otherwise.
base::Error forwardRefusal(const base::Error& err);

// One connection of a route: through the forward, or over a bridge.
struct sshRouteConn {
  std::optional<sshTunnelConn> forward;
  std::shared_ptr<sshStdioConn> stdio;
};

// Waits between retries of a forward refused soon after login.
class forwardBackoff {
 public:
  // false once the grace window after ready passed (or ready is zero), or
  // when ctx ended first.
  bool wait(const base::Context& ctx, base::Time ready);
  std::chrono::nanoseconds next() const { return delay_; }

 private:
  std::chrono::nanoseconds delay_{0};
};

class SSHConnectError final : public base::ErrorNode {
 public:
  SSHConnectError(std::string message, base::Error err, std::vector<std::string> printed, std::string hint,
                  bool loginStalled)
      : message_(std::move(message)),
        err_(std::move(err)),
        printed_(std::move(printed)),
        hint_(std::move(hint)),
        loginStalled_(loginStalled) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&err_, 1}; }
  std::string Failure() const { return message_.empty() ? err_.message() : message_; }
  const std::vector<std::string>& Printed() const { return printed_; }
  const std::string& Hint() const { return hint_; }
  bool LoginStalled() const { return loginStalled_; }

 private:
  const std::string message_;
  const base::Error err_;
  const std::vector<std::string> printed_;
  const std::string hint_;
  const bool loginStalled_;
};

class SSHNoServerError final : public base::ErrorNode {
 public:
  SSHNoServerError(::internal::server::lifecycle::Endpoint endpoint, std::string socket, std::string detail, base::Error err)
      : Endpoint(std::move(endpoint)), Socket(std::move(socket)), Detail(std::move(detail)), Err(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  const ::internal::server::lifecycle::Endpoint Endpoint;
  const std::string Socket;
  const std::string Detail;
  const base::Error Err;
};

class SSHHostCommandError final : public base::ErrorNode {
 public:
  SSHHostCommandError(::internal::server::lifecycle::Endpoint endpoint, base::Error err, bool windows)
      : Endpoint(std::move(endpoint)), Err(std::move(err)), Windows(windows) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  const ::internal::server::lifecycle::Endpoint Endpoint;
  const base::Error Err;  // holds the RemoteError
  const bool Windows;
};

class SSHJovNotFoundError final : public base::ErrorNode {
 public:
  SSHJovNotFoundError(::internal::server::lifecycle::Endpoint endpoint, bool windows, bool possiblyWindows, base::Error err)
      : Endpoint(std::move(endpoint)), Windows(windows), PossiblyWindows(possiblyWindows), Err(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  const ::internal::server::lifecycle::Endpoint Endpoint;
  const bool Windows;
  const bool PossiblyWindows;
  const base::Error Err;
};


}  // namespace internal::server::lifecycle
