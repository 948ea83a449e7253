/*
 * Keeps one process-wide record of ssh options and one route per endpoint text, and turns ssh
 * failures into errors that tell a person what to do. SetSSHOptions stores the options, routeFor
 * copies them into a route on first use, and CloseSSHTunnels empties the table and closes what it
 * held. On failure, hostFailure sorts what a remote command printed into a typed error,
 * sshConnectError picks the most telling error out of the chain, and the message methods build the
 * text when asked. The process lock guards the table and options, while each route guards its
 * tunnel and socket with a small lock of its own, so other routes can read them.
 */
#include "internal/server/lifecycle/ssh_route.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/removetree.h"
#include "internal/server/lifecycle/ssh_login.h"
#include "internal/sshaskpass/sshaskpass.h"
#include "internal/sshconfig/sshconfig.h"
#include "internal/sshtunnel/errors.h"

namespace internal::server::lifecycle {

namespace {

// The process's options and routes, under one lock.
struct sshProcessState {
  base::Mutex mu{kSSHProcessLockRank};
  SSHOptions opts;
  std::map<std::string, std::shared_ptr<sshRoute>> routes;
};

// The state is allocated once and never deleted, so a thread still running at exit cannot meet a
// destroyed lock or table. It also means that no destructor closes the routes; CloseSSHTunnels has
// to be called for that.
sshProcessState& SSHProcess() {
  static auto* s = new sshProcessState();
  return *s;
}

// Shared ssh connections by text; nothing of the route adds to it yet.
struct sshShareRegistry {
  // CloseSSHTunnels takes this lock only after it has released the process lock, so the two are
  // not held together there.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<sshtunnel::Share>> shares;
};

sshShareRegistry& SSHShares() {
  static auto* r = new sshShareRegistry();
  return *r;
}

// The askpass server as bridge and gate.
class askpassBridge final : public SSHAskpass, public sshQuestionGate {
 public:
  explicit askpassBridge(std::shared_ptr<sshaskpass::Server> s) : s_(std::move(s)) {}
  base::Error Close() override { return s_->Close(); }
  base::Result<sshtunnel::AskpassPrompt> Start() override { return s_->Start(); }
  std::pair<bool, base::SignalView> Asking() override { return s_->Asking(); }
  bool RunUnlessAsking(const std::function<void()>& action) override { return s_->RunUnlessAsking(action); }

 private:
  std::shared_ptr<sshaskpass::Server> s_;
};

// The first error of type T in err's chain, as a handle the result can
// hold; nil when there is none.
template <class T>
base::Error FindInChain(const base::Error& err) {
  // Searches depth first: the error itself, then its causes in order. The handle returned is the
  // matching node, so words wrapped around it are lost but its own causes stay reachable.
  if (!err) return {};
  if (dynamic_cast<const T*>(err.node()) != nullptr) return err;
  for (const auto& c : err.causes()) {
    if (auto found = FindInChain<T>(c)) return found;
  }
  return {};
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// failing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool IsErrorLine(std::string_view l) { return StartsWith(l, "Error: "); }
bool IsCrashLine(std::string_view l) { return StartsWith(l, "fatal error: ") || StartsWith(l, "panic: "); }

std::string HostOf(const Endpoint& ep) {
  std::string_view d = ep.SSHDestination();
  if (StartsWith(d, "ssh://")) d.remove_prefix(6);
  return std::string(d);
}

}  // namespace

std::shared_ptr<SSHAskpass> NewSSHAskpass(std::shared_ptr<sshaskpass::Server> server) {
  return std::make_shared<askpassBridge>(std::move(server));
}

// Any one of the three is enough. sshHint stays silent on unanswered questions when this is true.
bool SSHOptions::questionsPossible() const {
  return Askpass != nullptr || std::holds_alternative<sshtunnel::TerminalPrompt>(Prompt) ||
         std::holds_alternative<sshtunnel::AskpassPrompt>(Prompt);
}

// The askpass bridge takes precedence over Prompt. A bridge that fails to start costs only a
// warning, and since nothing is remembered, the next call tries Start again.
sshtunnel::Prompt SSHOptions::effectivePrompt() const {
  if (Askpass) {
    auto p = Askpass->Start();
    if (p) return *p;
    Logger.Warn("ssh askpass did not start, so ssh asks as Prompt says", {"error", p.error().message()});
  }
  return Prompt;
}

// Returns a factory, not a watcher. Without a LoginWait callback, or with NoPrompt, the factory is
// empty, so callers must test it before calling.
std::function<std::shared_ptr<sshtunnel::LoginWatcher>()> SSHOptions::watchLogin(
    const std::string& destination, const sshtunnel::Prompt& prompt) const {
  if (!LoginWait || std::holds_alternative<sshtunnel::NoPrompt>(prompt)) return {};
  std::shared_ptr<sshQuestionGate> gate;
  if (std::holds_alternative<sshtunnel::TerminalPrompt>(prompt)) {
    gate = std::make_shared<terminalEchoGate>(STDIN_FILENO);
  } else if (std::holds_alternative<sshtunnel::AskpassPrompt>(prompt)) {
    // A cross-cast: askpassBridge is both an SSHAskpass and a gate. The result is null when
    // Askpass is unset or its class is not a gate as well.
    gate = std::dynamic_pointer_cast<sshQuestionGate>(Askpass);
  }
  // The lambda holds copies, so it may outlive these options. Every watcher it makes shares the
  // one gate.
  return [destination, gate, notify = LoginWait]() -> std::shared_ptr<sshtunnel::LoginWatcher> {
    return newSSHLoginWaiter(destination, gate, notify);
  };
}

// Routes already in the table keep the copy they were made with; new options reach only routes
// made afterwards.
void SetSSHOptions(SSHOptions opts) {
  auto& p = SSHProcess();
  std::lock_guard lock(p.mu);
  p.opts = std::move(opts);
}

SSHOptions sshOptions() {
  auto& p = SSHProcess();
  std::lock_guard lock(p.mu);
  return p.opts;
}

// The constructor reads the endpoint member because ep has been moved from by then. An endpoint
// without an address leaves the socket empty and source at kNone. No lock on mu is needed for
// source, as nobody else can see the route yet.
sshRoute::sshRoute(Endpoint ep, SSHOptions o) : endpoint(std::move(ep)), opts(std::move(o)) {
  setSocket(endpoint.Address());
  if (!endpoint.Address().empty()) source = sshSocketSource::kEndpoint;
}

// The copy keeps the tunnel alive after the lock is gone, even if setTunnel replaces it meanwhile.
std::shared_ptr<sshtunnel::Tunnel> sshRoute::tunnel() const {
  std::lock_guard lock(tunnelMu_);
  return tunnel_;
}

void sshRoute::setTunnel(std::shared_ptr<sshtunnel::Tunnel> t) {
  {
    std::lock_guard lock(tunnelMu_);
    tunnel_.swap(t);
  }
  // The replaced tunnel is released here, after the lock: a last release
  // closes it.
}

std::string sshRoute::socket() const {
  std::lock_guard lock(tunnelMu_);
  return socket_;
}

void sshRoute::setSocket(std::string s) {
  std::lock_guard lock(tunnelMu_);
  socket_.swap(s);
}

std::string sshRoute::host() const { return HostOf(endpoint); }

// Only the tunnel's error is returned; failures to close bridges or remove the directory are
// dropped. A second call finds no tunnel, no connections and no directory, and returns no error.
base::Error sshRoute::close() {
  base::Error err;
  std::set<std::shared_ptr<sshtunnel::LoginConn>> conns;
  std::string dir;
  {
    std::lock_guard lock(mu);
    closed = true;
    if (auto t = tunnel()) {
      err = t->Close();
      setTunnel(nullptr);
    }
    // Swapped out under mu but closed after it, so that ending the ssh sessions does not hold up
    // whoever waits for mu.
    conns.swap(stdioConns);
    dir.swap(privateDir);
  }
  for (const auto& c : conns) (void)c->Close();
  if (!dir.empty()) (void)base::RemoveTree(dir);
  return err;
}

// A line starting with "Error: " is taken as proof that jov itself ran. For example, "sh: jov: not
// found" gives an SSHHostCommandError, while "Error: no server" gives an SSHNoServerError with the
// detail "no server".
base::Error sshRoute::hostFailure(const std::string& socket, const sshtunnel::RemoteError& re) const {
  bool jovRan = false;
  for (const auto& l : re.Stderr) jovRan = jovRan || IsErrorLine(l);
  // The cause keeps its own copy of the remote failure.
  base::Error cause = base::MakeError<sshtunnel::RemoteError>(re.Destination, re.ExitCode, re.Stderr);
  // A host with noSh or namedPipe set counts as Windows here, which selects the wording about
  // GODEBUG in the message.
  if (!jovRan) return base::MakeError<SSHHostCommandError>(endpoint, cause, noSh || namedPipe);
  return base::MakeError<SSHNoServerError>(endpoint, socket, remoteMessage(re), cause);
}

namespace {

// The options of endpoint's route, or the process's when it has none yet.
SSHOptions RouteOptions(const Endpoint& endpoint) {
  auto& p = SSHProcess();
  std::lock_guard lock(p.mu);
  // Uses find, not the index operator, because a lookup for an error text must not add an empty
  // entry to the table.
  auto it = p.routes.find(endpoint.String());
  return it != p.routes.end() ? it->second->opts : p.opts;
}

}  // namespace

// Hands out shared handles, so the routes stay valid after the process lock is released, even if
// they leave the table.
std::vector<std::shared_ptr<sshRoute>> otherSSHRoutes(const sshRoute* self) {
  auto& p = SSHProcess();
  std::lock_guard lock(p.mu);
  std::vector<std::shared_ptr<sshRoute>> out;
  for (const auto& [key, r] : p.routes) {
    if (r.get() != self) out.push_back(r);
  }
  return out;
}

std::shared_ptr<sshtunnel::Tunnel> sshTunnelOfOtherRoute(const sshRoute* self) {
  auto& p = SSHProcess();
  std::lock_guard lock(p.mu);
  // Reading sockets and tunnels takes only each route's tunnelMu_, never its mu. A route in setup
  // may hold mu while it waits for the process lock, so taking mu here could deadlock.
  const std::string sock = self->socket();
  for (const auto& [key, r] : p.routes) {
    if (r.get() == self) continue;
    auto t = r->tunnel();
    if (t && r->destination() == self->destination() && r->socket() == sock) return t;
  }
  return nullptr;
}

// Lookup and creation happen under one lock, so concurrent callers with the same endpoint text get
// the same route.
std::shared_ptr<sshRoute> routeFor(const Endpoint& endpoint) {
  auto& p = SSHProcess();
  std::lock_guard lock(p.mu);
  auto& slot = p.routes[endpoint.String()];
  if (!slot) slot = std::make_shared<sshRoute>(endpoint, p.opts);
  return slot;
}

// The pointer comparison keeps an old route from removing a newer one under the same key. The
// route is not closed. Erasing may drop the last reference, so a caller that goes on using r must
// hold its own.
void forgetSSHRoute(const sshRoute* r) {
  auto& p = SSHProcess();
  std::lock_guard lock(p.mu);
  auto it = p.routes.find(r->endpoint.String());
  if (it != p.routes.end() && it->second.get() == r) p.routes.erase(it);
}

base::Error CloseSSHTunnels() {
  std::map<std::string, std::shared_ptr<sshRoute>> routes;
  std::shared_ptr<SSHAskpass> askpass;
  {
    auto& p = SSHProcess();
    std::lock_guard lock(p.mu);
    // The table is emptied under the lock and the routes are closed outside it: close takes a
    // route's mu, which must be taken before the process lock, never after. A routeFor call from
    // here on makes a fresh route.
    routes.swap(p.routes);
    askpass = p.opts.Askpass;
  }
  // One failed close does not stop the others; errors are collected and joined at the end.
  std::vector<base::Error> errs;
  for (auto& [key, r] : routes) {
    if (auto err = r->close()) errs.push_back(err);
  }
  std::map<std::string, std::shared_ptr<sshtunnel::Share>> shares;
  {
    auto& s = SSHShares();
    std::lock_guard lock(s.mu);
    shares.swap(s.shares);
  }
  for (auto& [key, sh] : shares) {
    if (auto err = sh->Close()) errs.push_back(err);
  }
  if (askpass) {
    if (auto err = askpass->Close()) errs.push_back(err);
  }
  return base::Join(std::span<const base::Error>(errs));
}

// Only builds the command and runs nothing. It takes the process's current options, not the copy
// held by a route for this endpoint.
base::Result<sshtunnel::Command> SSHCommand(std::vector<std::string> args, const Endpoint& endpoint) {
  if (!endpoint.IsSSH()) return base::Unexpected(base::Errorf("{} is not an ssh:// endpoint", endpoint.String()));
  SSHOptions o = sshOptions();
  return sshtunnel::Command{.Destination = endpoint.SSHDestination(),
                            .Args = std::move(args),
                            .Prompt = o.Prompt,
                            .SSHPath = o.SSHPath,
                            .Options = o.Options,
                            .Logger = o.Logger};
}

// The emptiness test must come first, since path[0] needs a character. The explicit length 4 keeps
// the NUL in the set, where a plain C string would end. "/run/jov.sock" passes; "run/jov.sock" and
// "/run/a:b" do not.
bool validSocket(std::string_view path) {
  return !path.empty() && path[0] == '/' && path.find_first_of(std::string_view(":\0\n\r", 4)) == path.npos;
}

// Prefers the last "Error: " line without its prefix, then the first crash line, then the last
// line of any kind, then the exit status. For "Error: a", "Error: b", "bye" the result is "b".
std::string remoteMessage(const sshtunnel::RemoteError& re) {
  for (auto it = re.Stderr.rbegin(); it != re.Stderr.rend(); ++it) {
    if (IsErrorLine(*it)) return it->substr(7);
  }
  // The first crash line is the useful one, because a Go program prints its stack traces after it.
  for (const auto& l : re.Stderr) {
    if (IsCrashLine(l)) return l;
  }
  if (!re.Stderr.empty()) return re.Stderr.back();
  return fmt::format("exit status {}", re.ExitCode);
}

// The first crash line alone decides. If it is a panic, the answer is false even when a later
// fatal error names GODEBUG.
bool stoppedByGodebug(const sshtunnel::RemoteError& re) {
  for (const auto& l : re.Stderr) {
    if (IsCrashLine(l)) return StartsWith(l, "fatal error: ") && l.find("GODEBUG") != std::string::npos;
  }
  return false;
}

namespace {

// What forgets the known key of destination's host: ssh names it in
// known_hosts as [HOST]:PORT off the default port, else as HOST.
std::string RemoveKnownKeyCommand(const std::string& destination) {
  std::string_view d = destination;
  if (StartsWith(d, "ssh://")) {
    d.remove_prefix(6);
    d = d.substr(0, d.find('/'));
  }
  // The last "@" ends the user part, so a user name may contain one itself.
  if (const size_t at = d.rfind('@'); at != std::string_view::npos) d.remove_prefix(at + 1);
  std::string_view host = d, port;
  if (StartsWith(d, "[")) {
    const size_t close = d.find(']');
    // In "[::1]:2222" the bracket closes at index 4, so the host is the 3 characters "::1" and the
    // port starts at index 6. Without a closing bracket, the rest is the host.
    host = d.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && d.substr(close + 1).starts_with(':')) port = d.substr(close + 2);
  } else if (const size_t colon = d.find(':'); colon != std::string_view::npos && d.rfind(':') == colon) {
    // Reached only with exactly one colon. A bare IPv6 address has several, so it is kept whole as
    // the host.
    host = d.substr(0, colon);
    port = d.substr(colon + 1);
  }
  std::string name(host);
  if (!port.empty() && port != "22") name = "[" + name + "]:" + std::string(port);
  // Quoting matters because the brackets of "[build]:2222" are pattern characters to a shell.
  return "ssh-keygen -R " + sshconfig::ShellQuote(name);
}

}  // namespace

std::string sshHint(const sshtunnel::Error& failure, bool questionsPossible, const std::string& destination) {
  // ssh never offers to accept a changed key, with a terminal or without.
  if (failure.HostKeyChanged()) {
    std::string remove = failure.RemoveKnownKeyCommand();
    if (remove.empty()) remove = RemoveKnownKeyCommand(destination);
    return fmt::format(
        "The host's key has changed since ssh recorded it, and ssh refuses a changed key. Someone may be "
        "intercepting the connection, or the host was reinstalled or given a new key. If the change is expected, "
        "forget the old key with the command below, then run \"ssh {}\" to check and accept the new one:\n  {}",
        sshconfig::DestinationCommandLine(destination), remove);
  }
  // If ssh was able to ask, the failure is not for want of a prompt, so the hints below would
  // mislead.
  if (questionsPossible) return "";
  switch (failure.Kind) {
    case sshtunnel::KindAuthentication:
      return "ssh could not ask for a passphrase or password here. Add the key to ssh-agent with ssh-add, or run the "
             "command in a terminal";
    case sshtunnel::KindHostKey:
      return fmt::format(
          "ssh could not ask whether to trust the host's key here. Run \"ssh {}\" once in a terminal to check and "
          "accept it, or run the command in a terminal",
          sshconfig::DestinationCommandLine(destination));
    default:
      return "";
  }
}

// Each search covers the whole chain, so the order of these tests decides, not the depth of an
// error. An SSHNoServerError from hostFailure also carries a RemoteError; testing for that first
// would lose the better message.
base::Error sshConnectError(const base::Error& err, const Endpoint& endpoint) {
  const std::string ep = endpoint.String();
  auto wrap = [&](const base::Error& inner) { return base::Errorf("connecting to Jov server {}: {}", ep, inner); };
  // The route's own errors say everything already; the outer words go.
  if (auto e = FindInChain<SSHNoServerError>(err)) return e;
  if (auto e = FindInChain<SSHJovNotFoundError>(err)) return e;
  if (auto e = FindInChain<SSHHostCommandError>(err)) return e;
  if (auto e = FindInChain<sshLoginDroppedError>(err)) {
    // The empty message makes Failure fall back to the text of the wrapped error.
    return base::MakeError<SSHConnectError>("", wrap(e), std::vector<std::string>{}, std::string(kSSHMaxStartupsHint),
                                            false);
  }
  if (auto e = FindInChain<sshtunnel::Error>(err)) {
    const auto* se = base::As<sshtunnel::Error>(e);
    // The hint depends on whether this route could ask, so the route's own options are used, or
    // the process's if the route is no longer in the table.
    return base::MakeError<SSHConnectError>("", wrap(e), sshtunnel::PrintedLines(e),
                                            sshHint(*se, RouteOptions(endpoint).questionsPossible(),
                                                    endpoint.SSHDestination()),
                                            se->LoginTimedOut());
  }
  // The run was ended from this side. The text names which of the two happened, and the stalled
  // flag lets message add advice about what the host printed.
  if (auto e = FindInChain<sshtunnel::StoppedError>(err)) {
    const bool canceled = base::Is(e, base::ErrCanceled);
    return base::MakeError<SSHConnectError>(
        fmt::format("connecting to Jov server {}: {}", ep,
                    canceled ? "canceled before ssh finished" : "ssh did not finish in time"),
        wrap(e), sshtunnel::PrintedLines(e), "", true);
  }
  // Wraps just the remote failure, dropping words around it; the last line keeps the whole chain.
  if (auto e = FindInChain<sshtunnel::RemoteError>(err)) return wrap(e);
  return wrap(err);
}

std::string SSHConnectError::message() const {
  std::string out = Failure();
  const std::string block = sshtunnel::PrintedBlock(printed_, "  ");
  if (!block.empty()) out += "\n" + block;
  if (!hint_.empty()) out += "\n" + hint_;
  // Needs printed lines as well, because the advice refers to a request that the person can read
  // above it.
  if (loginStalled_ && !printed_.empty()) {
    out += "\nIf the host asks you to do something, such as open a link, do that and try again";
  }
  return out;
}

// Detail has already lost its "Error: " prefix in remoteMessage, so the tests for an old jov can
// match at the start of the text.
std::string SSHNoServerError::message() const {
  const std::string host = HostOf(Endpoint);
  // A jov from before its server could be started on request: telling the
  // person to start one there would only repeat the failure.
  if (Detail.starts_with("unknown command") || Detail.starts_with("unknown flag")) {
    return fmt::format(
        "the jov on {} is too old to start a server ({}); run \"jov server install {}\" to install a current jov "
        "there",
        host, Detail, Endpoint.SSHDestination());
  }
  // Gives "on build" when the socket is unknown, else for example "at /run/jov.sock on build".
  std::string where = Socket.empty() ? "on " + host : fmt::format("at {} on {}", Socket, host);
  std::string detail = Detail.empty() ? "" : " (" + Detail + ")";
  return fmt::format(
      "no Jov server is running {}{}; start one there with \"jov server start\", or run \"jov server install\" there "
      "so that one starts at boot and when needed",
      where, detail);
}

std::string SSHHostCommandError::message() const {
  const std::string host = HostOf(Endpoint);
  const auto* re = base::As<sshtunnel::RemoteError>(Err);
  std::string out =
      fmt::format("a command that Jov ran on {} to reach its server failed with exit status {}", host,
                  re ? re->ExitCode : -1);
  // Without a RemoteError there are no stderr lines to quote, and the status above was given as
  // -1. Everything below relies on re being set.
  if (re == nullptr) return out;
  if (!re->Stderr.empty()) out += ": " + remoteMessage(*re);
  if (stoppedByGodebug(*re)) {
    out += fmt::format(
        ". The ssh sessions on {} set GODEBUG, {}, to a value that stops programs that read it when they start, such "
        "as jov",
        host, Windows ? "often in the user or system environment variables" : "often from /etc/environment");
  }
  return out;
}

std::string SSHJovNotFoundError::message() const {
  const std::string host = HostOf(Endpoint);
  if (Windows) {
    return fmt::format(
        "jov was not found on {}, which looks like a Windows machine: either Jov is not installed there, or its "
        "folder is not on the system PATH. Install Jov there with its Windows installer, which adds it to the system "
        "PATH, and the next ssh session finds it",
        host);
  }
  // Reached only when Windows is false, so a definite finding wins over a possible one. This text
  // covers both kinds of host.
  if (PossiblyWindows) {
    return fmt::format(
        "jov was not found on {0}: either Jov is not installed there, or it is not on the PATH that commands run over "
        "ssh get. If {0} runs Windows, install Jov with its Windows installer, which adds it to the system PATH. "
        "Otherwise, run \"jov server install {1}\" to install Jov there from here, or set PATH in a file that the "
        "shell reads for commands run without a login shell, such as ~/.cshrc for csh",
        host, Endpoint.SSHDestination());
  }
  return fmt::format(
      "jov was not found on {}: either Jov is not installed there, or it is not on the PATH of a non-interactive "
      "shell. To install Jov there from here, run \"jov server install {}\". Otherwise set PATH for non-interactive "
      "shells there, for example in ~/.bashrc for bash or ~/.zshenv for zsh, since ssh runs commands without a login "
      "shell",
      host, Endpoint.SSHDestination());
}

}  // namespace internal::server::lifecycle
