// The ssh-tunnel helper: a route to a server on another host, held open
// for a desktop app that talks JSON lines on the helper's standard input
// and output (`jov __internal ssh-tunnel ssh://HOST[/SOCKET]`).
//
// The helper opens the route, announces once where to connect ("ready"),
// reports the route's state changes, carries ssh's questions to the app and
// its answers back, reports logins that wait on their host, and ends with
// exactly one "exit". In stdio mode there is no local socket, so the helper
// listens itself, on a private Unix socket, and relays every connection
// over a bridge of its own.
//
//   int status = sshhelper::Run(ctx, in, out, {.Endpoint = "ssh://host", ...});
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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/waitgroup.h"
#include "internal/server/lifecycle/ssh_login_wait.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshaskpass/sshaskpass.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::sshhelper {

namespace lc = ::internal::server::lifecycle;

struct RunOptions {
  std::string Endpoint;  // as the app gave it; empty when none
  bool Autostart = false;
  bool NoPrompt = false;
  std::string AskpassProgram;
  std::string SSHPath;
  std::vector<std::string> Options;
  bool UseLoginPath = false;
  std::shared_ptr<lc::SSHSocketCache> SocketCache;
  std::shared_ptr<lc::SSHForwardCache> ForwardCache;
  std::shared_ptr<lc::SSHStdioHostCache> StdioHostCache;
  std::chrono::nanoseconds Timeout{0};  // for opening the route; 0 or less: none
  std::optional<base::Logger> Logger;   // none: the process's default
};

// Runs the helper until the app stops it, its input ends, a signal comes or
// the route fails for good: 0 when it was asked to stop, 1 otherwise. in
// must outlive the reading of it, which ends only at the input's end.
int Run(const base::Context& ctx, base::Reader& in, base::Writer& out, RunOptions opts);

// ---------------------------------------------------------------- messages

struct Ready {
  std::string Type = "ready";
  int Version = 1;
  std::string Network;
  std::string Socket;
  std::string Mode;
  std::string Host;
  std::string RemoteSocket;
  JOV_JSON_FIELDS(field(&Ready::Type, "type"), field(&Ready::Version, "version"), field(&Ready::Network, "network"),
                  field(&Ready::Socket, "socket"), field(&Ready::Mode, "mode"), field(&Ready::Host, "host"),
                  field(&Ready::RemoteSocket, "remote_socket", omitempty))
};

struct State {
  std::string Type = "state";
  std::string State;  // "ready", "reconnecting" or "refused"
  std::string Mode;
  std::string Reason;
  std::string ErrorKind;
  bool operator==(const sshhelper::State&) const = default;
  JOV_JSON_FIELDS(field(&State::Type, "type"), field(&State::State, "state"), field(&State::Mode, "mode"),
                  field(&State::Reason, "reason", omitempty),
                  field(&State::ErrorKind, "error_kind", omitempty))
};

struct Exit {
  std::string Type = "exit";
  std::string Reason;
  std::string ErrorKind;
  JOV_JSON_FIELDS(field(&Exit::Type, "type"), field(&Exit::Reason, "reason"),
                  field(&Exit::ErrorKind, "error_kind", omitempty))
};

struct LoginWait {
  std::string Type = "login_wait";
  std::string ID;
  std::string Step;  // "started", "more" or "ended"
  std::vector<std::string> Lines;
  std::string Result;  // "logged_in", "failed" or "stopped"
  JOV_JSON_FIELDS(field(&LoginWait::Type, "type"), field(&LoginWait::ID, "id"), field(&LoginWait::Step, "step"),
                  field(&LoginWait::Lines, "lines", omitempty),
                  field(&LoginWait::Result, "result", omitempty))
};

struct Prompt {
  std::string Type = "prompt";
  std::string ID;
  std::string Kind;  // "secret", "confirm" or "message"
  std::string Text;
  int64_t PID = 0;
  JOV_JSON_FIELDS(field(&Prompt::Type, "type"), field(&Prompt::ID, "id"), field(&Prompt::Kind, "kind"),
                  field(&Prompt::Text, "text"), field(&Prompt::PID, "pid", omitempty))
};

struct Done {
  std::string Type = "done";
  std::string ID;
  std::string Reason;  // "answered", "canceled" or "withdrawn"
  JOV_JSON_FIELDS(field(&Done::Type, "type"), field(&Done::ID, "id"), field(&Done::Reason, "reason"))
};

// What the app sends: "answer", "cancel" or "stop".
struct incoming {
  std::string Type;
  std::string ID;
  std::string Text;
  JOV_JSON_FIELDS(field(&incoming::Type, "type"), field(&incoming::ID, "id"), field(&incoming::Text, "text"))
};

// The "error_kind" of err: empty for none, "jov_not_found", "no_server",
// the kind of an ssh failure, "timeout" for a deadline, else "other".
std::string errorKind(const base::Error& err);

LoginWait loginWaitMessage(const lc::SSHLoginWait& notice);

// Standard output: one write per message, nothing after the final one.
class lineWriter {
 public:
  explicit lineWriter(base::Writer& w) : w_(w) {}

  template <class T>
  void send(const T& msg) {
    auto text = base::json::Marshal(msg);
    if (!text) return;  // a message that cannot be encoded is dropped
    write(*text + "\n", false);
  }
  // Writes msg, then refuses every later write.
  template <class T>
  void close(const T& msg) {
    auto text = base::json::Marshal(msg);
    write(text ? *text + "\n" : std::string(), true);
  }

 private:
  void write(const std::string& line, bool last);

  std::mutex mu_;
  base::Writer& w_;
  bool closed_ = false;
};

// The run's stop: the first reason wins; every stop ends the run's context.
class runner {
 public:
  runner(std::shared_ptr<lineWriter> out, base::Logger log, base::CancelFunc cancel)
      : out(std::move(out)), log(std::move(log)), cancel_(std::move(cancel)) {}

  void stop(const std::string& reason);
  std::pair<std::string, bool> stopReason();

  const std::shared_ptr<lineWriter> out;
  const base::Logger log;

 private:
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::string reason_;
  bool stopping_ = false;
};

// Stops r on an interrupt ("received an interrupt") or a termination
// ("received " and the signal's name); gives the action that undoes it.
std::function<void()> handleSignals(const std::shared_ptr<runner>& r);

// Buffered input of 4,096 bytes.
class lineReader {
 public:
  explicit lineReader(base::Reader& r) : r_(r), buf_(kBufferSize, '\0') {}
  static constexpr size_t kBufferSize = 4096;

 private:
  friend std::pair<std::string, base::Error> readLine(lineReader& in);
  base::Reader& r_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
};

// The longest line kept, its line end included.
inline constexpr size_t kMaxLine = 65536;

// One line without its line end ("\n", then "\r"), and the read error with
// whatever came before it. A longer line is read to its end and given as
// empty.
std::pair<std::string, base::Error> readLine(lineReader& in);

class prompter;
// Reads the app's lines until the input ends, then stops r.
void readMessages(base::Reader& in, const std::shared_ptr<runner>& r, const std::shared_ptr<prompter>& p);
// One line from the app.
void handle(std::string_view line, runner& r, prompter& p);

// Asks the app ssh's questions, one reply queue per open question.
class prompter final : public sshaskpass::Prompter {
 public:
  prompter(std::shared_ptr<lineWriter> out, std::function<bool(int64_t)> running,
           std::chrono::nanoseconds poll = std::chrono::milliseconds(500))
      : out_(std::move(out)), running_(std::move(running)), poll_(poll) {}

  base::Result<std::string> Ask(const base::Context& ctx, const sshaskpass::Question& q) override;
  // Hands a reply to the open question id; false when none is open. A
  // second reply to one question is dropped.
  bool deliver(const std::string& type, const std::string& id, const std::string& text);

 private:
  std::shared_ptr<lineWriter> out_;
  std::function<bool(int64_t)> running_;
  std::chrono::nanoseconds poll_;
  std::mutex mu_;
  int lastID_ = 0;
  std::map<std::string, base::Chan<incoming>> pending_;
};

// The askpass server that asks through p, in the runtime root's "ssh"
// directory, asking on every run of ssh.
base::Result<std::unique_ptr<sshaskpass::Server>> newAskpass(const base::Context& ctx, const std::string& program,
                                                             std::shared_ptr<sshaskpass::Prompter> p);

class connReport;

// Writes "state" messages, each only when it differs from the last.
class stateReporter {
 public:
  stateReporter(std::shared_ptr<lineWriter> out, sshhelper::State last) : out_(std::move(out)), last_(std::move(last)) {}

  void set(const sshhelper::State& s);
  connReport startConn();

 private:
  friend class connReport;
  // Under mu_.
  void writeLocked(const sshhelper::State& s);

  std::shared_ptr<lineWriter> out_;
  std::mutex mu_;
  sshhelper::State last_;
  uint64_t changes_ = 0;  // raised by each change a connection report made
};

// What one relayed connection says about logins: a refusal turns the state
// to "refused", a later connection that logged in turns it back. Each
// counts only when nothing changed since the connection began.
class connReport {
 public:
  connReport(stateReporter* reporter, uint64_t changes) : reporter_(reporter), changes_(changes) {}
  void answered(bool loggedIn);
  void failed(const base::Error& err);

 private:
  stateReporter* reporter_;
  uint64_t changes_;
};

// ---------------------------------------------------------------- relay

// A connection to the host's server that the relay copies to.
class remoteConn {
 public:
  virtual ~remoteConn() = default;
  virtual base::IOResult Read(std::span<char> buf) = 0;
  virtual base::IOResult Write(std::string_view data) = 0;
  // Whether the connection logged in; true when it cannot tell.
  virtual bool LoggedIn() const = 0;
  // Ends the connection; reads and writes blocked on it return. May be
  // called more than once, and while they run.
  virtual void Close() = 0;
};

using relayDialFunc = std::function<base::Result<std::unique_ptr<remoteConn>>(const base::Context&)>;

// A reader whose first read of at least one byte runs first.
class readNotifier final : public base::Reader {
 public:
  readNotifier(base::Reader& r, std::function<void()> first) : reader(r), first(std::move(first)) {}
  base::IOResult Read(std::span<char> buf) override;

  base::Reader& reader;
  std::function<void()> first;
  bool notified = false;
};

struct localListener {
  std::shared_ptr<unixsocket::Listener> listener;
  std::function<void()> cleanup;
};

// Listens on a new socket "relay-PID-RANDOM.sock", mode 0600, in the
// runtime root's "ssh" directory (0700, ours only); cleanup removes it.
base::Result<localListener> listenLocal(const base::Logger& log);

class relay;
// Listens (its error returned unchanged) and serves every connection over a
// new one that dial makes, until close.
base::Result<std::shared_ptr<relay>> startRelay(const base::Context& ctx, relayDialFunc dial,
                                                std::shared_ptr<stateReporter> status, base::Logger log);

class relay : public std::enable_shared_from_this<relay> {
 public:
  // Stops accepting, ends every relayed connection and waits for them.
  void close();

  const std::string& path() const { return listener_->Path(); }

 private:
  friend base::Result<std::shared_ptr<relay>> startRelay(const base::Context& ctx, relayDialFunc dial,
                                                         std::shared_ptr<stateReporter> status, base::Logger log);
  struct conn {
    base::Fd fd;
  };
  relay(const base::Context& ctx, localListener l, relayDialFunc dial, std::shared_ptr<stateReporter> status,
        base::Logger log)
      : listener_(std::move(l.listener)),
        cleanup_(std::move(l.cleanup)),
        dial_(std::move(dial)),
        status_(std::move(status)),
        ctx_(ctx),
        log_(std::move(log)) {}
  void serve();
  bool track(const std::shared_ptr<conn>& c);
  void untrack(const std::shared_ptr<conn>& c);
  void serveConn(const std::shared_ptr<conn>& local);

  std::shared_ptr<unixsocket::Listener> listener_;
  std::function<void()> cleanup_;
  relayDialFunc dial_;
  std::shared_ptr<stateReporter> status_;
  base::Context ctx_;
  base::Logger log_;
  base::WaitGroup wg_;
  std::mutex mu_;
  std::optional<std::set<std::shared_ptr<conn>>> conns_{std::in_place};
  std::once_flag closeOnce_;
};

// ---------------------------------------------------------------- the route

// What the helper holds of a route: lifecycle's SSHRoute, or a test's.
class helperRoute {
 public:
  virtual ~helperRoute() = default;
  virtual lc::SSHMode Mode() const = 0;
  virtual std::optional<sshtunnel::Addr> Addr() const = 0;
  virtual std::string RemoteSocket() const = 0;
  virtual base::Chan<lc::SSHRouteEvent> Events() const = 0;
  virtual base::Error Close() = 0;
  // A new connection to the host's server, recovering as a first dial
  // would, with the autostart flag the route was opened with.
  virtual base::Result<std::unique_ptr<remoteConn>> dial(const base::Context& ctx) = 0;
};

// OpenSSHRoute, held as a helperRoute.
base::Result<std::shared_ptr<helperRoute>> openRoute(const base::Context& ctx, bool autostart,
                                                     const lc::Endpoint& endpoint);
// For tests: opens instead of openRoute.
inline std::function<base::Result<std::shared_ptr<helperRoute>>(const base::Context&, bool, const lc::Endpoint&)>
    openRouteForTest;

// The exit a forward-mode helper must take because its announced socket no
// longer reaches the server; none while it does.
std::optional<Exit> movedExit(helperRoute& route, const Ready& announced);
// Follows the route's events until one ends the run (its exit) or ctx ends.
std::optional<Exit> watch(const base::Context& ctx, helperRoute& route, stateReporter& reporter,
                          const Ready& announced, const base::Logger& log);

// The system useLoginPath applies on; a variable, so a test can aim it at
// this one.
inline std::string loginPathPlatform = "darwin";
// Takes the login shell's PATH on macOS; on Linux it does nothing.
void useLoginPath(const base::Context& ctx, const base::Logger& log);

}  // namespace internal::sshhelper
