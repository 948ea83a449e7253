/*
 * Lists the hosts, dials each chosen one on its own task and turns the outcome into a status with
 * one reason. CheckHosts selects by label and runs checkHost per host; when no endpoint answered,
 * checkHost splits the attempts' errors with leafErrors and gives them to classifyError, which
 * walks an ordered table of tests. Each task writes only its own slot of the result, and the
 * endpoints that answered are saved once all tasks have finished.
 */
#include "internal/home/check.h"

#include <cerrno>
#include <functional>
#include <map>
#include <optional>

#include "base/fs/files.h"
#include "base/joined.h"
#include "base/json/json.h"
#include "base/net/operror.h"
#include "base/sync/waitgroup.h"
#include "base/text/casefold.h"
#include "base/text/format.h"
#include "internal/home/dial.h"
#include "internal/home/endpoints.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshtunnel/command.h"
#include "internal/sshtunnel/errors.h"
#include "internal/wsconn/tlserror.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/invoke.h"

namespace internal::home {

namespace lc = ::internal::server::lifecycle;

std::string_view String(HostStatus status) {
  switch (status) {
    case HostReachable: return "reachable";
    case HostDown: return "down";
    default: return "not reachable from here";
  }
}

std::string_view JSONName(HostStatus status) {
  switch (status) {
    case HostReachable: return "reachable";
    case HostDown: return "down";
    // Takes every other value too, so a number outside the enum still yields one of the three JSON
    // words.
    default: return "unreachable_from_here";
  }
}

namespace {

// The first error of err's chain, depth first, whose node matches: the
// error itself rather than its node, for texts of that error alone.
std::optional<base::Error> findError(const base::Error& err,
                                     const std::function<bool(const base::ErrorNode&)>& match) {
  // An empty error has no node, so it is answered before the next line dereferences one.
  if (!err) return std::nullopt;
  if (match(*err.node())) return err;
  // Depth first means that for a join of A and B, a match anywhere below A wins over B itself.
  for (const base::Error& cause : err.causes()) {
    if (auto found = findError(cause, match)) return found;
  }
  return std::nullopt;
}

template <class T>
std::optional<base::Error> findOf(const base::Error& err) {
  return findError(err, [](const base::ErrorNode& n) { return dynamic_cast<const T*>(&n) != nullptr; });
}

// Call it only on an error that findOf<T> returned for the same T: for another node the cast gives
// null, which is dereferenced here.
template <class T>
const T& nodeOf(const base::Error& err) {
  return *dynamic_cast<const T*>(err.node());
}

// Whether any system error in the chain has one of the numbers.
bool hasErrno(const base::Error& err, std::initializer_list<int> numbers) {
  return findError(err, [&](const base::ErrorNode& n) {
           const auto* e = dynamic_cast<const base::ErrnoError*>(&n);
           if (e == nullptr) return false;
           for (int number : numbers) {
             if (e->Errno() == number) return true;
           }
           return false;
         }).has_value();
}

// A refusal by an operation on a Unix socket: its OpError names the
// network, and the refusal lies below it.
bool refusedOnUnix(const base::Error& err) {
  return findError(err, [](const base::ErrorNode& n) {
           const auto* op = dynamic_cast<const base::OpError*>(&n);
           // The search starts again at op->Err, which ties the refusal to this very operation; a
           // refused TCP connection elsewhere in the chain does not count.
           return op != nullptr && op->Net == "unix" && hasErrno(op->Err, {ECONNREFUSED});
         }).has_value();
}

bool timedOut(const base::Error& err) {
  // A timeout comes in three forms: the context's deadline, the kernel's ETIMEDOUT, and an OpError
  // that reports Timeout() itself.
  if (base::Is(err, base::ErrDeadlineExceeded) || hasErrno(err, {ETIMEDOUT})) return true;
  return findError(err, [](const base::ErrorNode& n) {
           const auto* op = dynamic_cast<const base::OpError*>(&n);
           return op != nullptr && op->Timeout();
         }).has_value();
}

bool dialOp(const base::Error& err) {
  return findError(err, [](const base::ErrorNode& n) {
           const auto* op = dynamic_cast<const base::OpError*>(&n);
           return op != nullptr && op->Op == "dial";
         }).has_value();
}

// Each line break of text as "; ".
std::string breaksJoined(std::string text) {
  // Replacing one character by two lengthens the text, so the search resumes at at + 2, behind
  // what was just written. "a\n\nb" becomes "a; ; b".
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "; ");
  return text;
}

// server.status's one member a check reads.
struct statusHostID {
  std::string HostID;
  JOV_JSON_FIELDS(field(&statusHostID::HostID, "host_id"))
};

using Reason = std::pair<HostStatus, std::string>;

// One row of the classification: the first row whose test matches decides.
struct rule {
  // Returns nullopt when the row does not apply, and the next row is asked.
  std::function<std::optional<Reason>(const base::Error&)> test;
};

// The order carries meaning: a row for a specific cause has to stand above a broader one that
// matches the same error, so place a new row with care. The table is built on the first call and
// only read afterwards, also by several check tasks at once, which the static's initialisation
// allows.
const std::vector<rule>& rules() {
  static const std::vector<rule> table = {
      {[](const base::Error& err) -> std::optional<Reason> {
        auto e = findOf<lc::SSHNoServerError>(err);
        if (!e) return std::nullopt;
        const auto& ns = nodeOf<lc::SSHNoServerError>(*e);
        if (ns.Socket.empty()) return Reason{HostDown, "no Jov server is running"};
        return Reason{HostDown, "no Jov server at " + ns.Socket};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        auto e = findOf<lc::SSHJovNotFoundError>(err);
        if (!e) return std::nullopt;
        const auto& nf = nodeOf<lc::SSHJovNotFoundError>(*e);
        // Windows is tested first and so wins when both flags are set.
        if (nf.Windows) {
          return Reason{HostDown,
                        "jov not found on the host, which looks like Windows (not installed, or its folder is not on "
                        "the system PATH)"};
        }
        if (nf.PossiblyWindows) {
          return Reason{HostDown,
                        "jov not found on the host (not installed, or not on the PATH that commands run over ssh get, "
                        "which on Windows is the system PATH)"};
        }
        return Reason{HostDown,
                      "jov not found on the host (not installed, or not on the PATH of a non-interactive shell)"};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        auto e = findOf<lc::SSHHostCommandError>(err);
        if (!e) return std::nullopt;
        // Prints the error that was found, not err: text wrapped around it, such as "reaching: ",
        // stays out of the reason.
        return Reason{HostDown, oneLine(*e)};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        auto e = findOf<sshtunnel::Error>(err);
        if (!e) return std::nullopt;
        const auto& ssh = nodeOf<sshtunnel::Error>(*e);
        // KindNoServer alone counts as down; all other kinds of ssh failure become
        // HostNotReachable below.
        if (ssh.Kind == sshtunnel::KindNoServer) return Reason{HostDown, "no Jov server at the remote socket"};
        const std::string detail = breaksJoined(ssh.Detail.empty() ? ssh.message() : ssh.Detail);
        // The printed lines are looked up from the whole err, not from the ssh error found inside
        // it.
        return Reason{HostNotReachable, withPrintedLines("ssh: " + detail, err)};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        auto e = findOf<sshtunnel::RemoteError>(err);
        if (!e) return std::nullopt;
        return Reason{HostDown, "jov on the host failed: " + oneLine(*e)};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        if (!base::Is(err, base::ErrNotExist)) return std::nullopt;
        return Reason{HostNotReachable, "no socket at this path"};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        if (!base::Is(err, base::ErrUnsupported)) return std::nullopt;
        return Reason{HostNotReachable, "not supported on this system"};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        // Has to stand above the next row, which matches any ECONNREFUSED. On a Unix socket a
        // refusal comes from this machine and says nothing about the host; a refused TCP port is
        // an answer, so there the host is down.
        if (!refusedOnUnix(err)) return std::nullopt;
        return Reason{HostNotReachable, "nothing listens on the socket"};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        if (!hasErrno(err, {ECONNREFUSED})) return std::nullopt;
        return Reason{HostDown, "connection refused"};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        const auto* r = base::As<sdk::apiclient::ResponseError>(err);
        if (r == nullptr) return std::nullopt;
        return Reason{HostDown, fmt::format("not a Jov server (HTTP {})", r->StatusCode)};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        const auto* t = base::As<wsconn::TLSError>(err);
        // A TLS error of kind kOther falls through, so that the rows below can still name its
        // cause, such as a timeout.
        if (t == nullptr || t->kind == wsconn::TLSError::kOther) return std::nullopt;
        return Reason{HostDown, "not a Jov server (TLS failed: " + oneLine(err) + ")"};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        if (base::As<base::DNSError>(err) == nullptr) return std::nullopt;
        return Reason{HostNotReachable, "name does not resolve"};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        // Stands above the timeout row because a directWaitError can wrap a passed deadline, and
        // its own text tells more than "timed out".
        if (base::As<directWaitError>(err) == nullptr) return std::nullopt;
        return Reason{HostNotReachable, oneLine(err)};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        if (!timedOut(err)) return std::nullopt;
        return Reason{HostNotReachable, withPrintedLines("timed out", err)};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        if (!hasErrno(err, {ENETUNREACH, EHOSTUNREACH, EHOSTDOWN})) return std::nullopt;
        return Reason{HostNotReachable, "no route to host"};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        if (!base::Is(err, base::ErrCanceled)) return std::nullopt;
        return Reason{HostNotReachable, "canceled"};
      }},
      {[](const base::Error& err) -> std::optional<Reason> {
        // Catches the dial failures no row above names, such as EADDRNOTAVAIL. Without it they
        // would end in classifyError's fallback and read as down.
        if (!dialOp(err)) return std::nullopt;
        return Reason{HostNotReachable, oneLine(err)};
      }},
  };
  return table;
}

}  // namespace

std::vector<base::Error> leafErrors(const base::Error& err) {
  if (!err) return {};
  std::span<const base::Error> members = base::JoinedErrors(err);
  // No members means that err is not a join, so it is its own single leaf.
  if (members.empty()) return {err};
  return {members.begin(), members.end()};
}

std::string withPrintedLines(std::string text, const base::Error& err) {
  const std::vector<std::string> printed = sshtunnel::PrintedLines(err);
  if (printed.empty()) return text;
  text += "; ssh printed: ";
  for (size_t i = 0; i < printed.size(); ++i) {
    if (i) text += " | ";
    text += printed[i];
  }
  return text;
}

std::pair<HostStatus, std::string> classifyError(const base::Error& err) {
  // No error proves nothing about the machine, hence the same status a fresh HostCheck starts
  // with.
  if (!err) return {HostNotReachable, ""};
  for (const rule& r : rules()) {
    if (auto got = r.test(err)) return std::move(*got);
  }
  // An error no row knows counts as a sign that something answered. A new kind of failure that
  // should read as not reachable therefore needs a row of its own.
  return {HostDown, oneLine(err)};
}

HostCheck checkHost(const base::Context& ctx, const ConnectConfig& cfg, const Host& host,
                    std::string_view preferred) {
  HostCheck out;
  out.Host = host;
  hostDial d = dialHost(ctx, cfg, host.Record, preferred);
  out.Attempts = std::move(d.attempts);
  if (d.connection) {
    out.Status = HostReachable;
    out.Endpoint = d.endpoint;
    // The status request is made only when the record holds a host ID to compare with; otherwise
    // the open connection is proof enough.
    if (!host.Record.HostID.empty() && d.connection->Control) {
      statusHostID status;
      base::Error err = sdk::apiclient::Invoke(ctx, *d.connection->Control, "server.status",
                                               sdk::apiclient::NoArgs{}, &status);
      // A failed request or an answer without an ID leaves Detail empty, and even a different ID
      // leaves the host reachable: the mismatch is only a note.
      if (!err && !status.HostID.empty() && status.HostID != host.Record.HostID) {
        out.Detail = fmt::format("the address now leads to a different machine (host_id {}, the record has {})",
                                 status.HostID, host.Record.HostID);
      }
    }
    (void)d.connection->Close();
    return out;
  }
  out.Status = HostNotReachable;
  // The first error that shows the host down decides, wherever it stands. With a timeout at the
  // first endpoint and a refused port at the second, the result is HostDown with the second
  // endpoint and "connection refused".
  for (const Attempt& a : out.Attempts) {
    for (const base::Error& leaf : leafErrors(a.Err)) {
      auto [status, reason] = classifyError(leaf);
      if (status != HostDown) continue;
      out.Status = HostDown;
      out.Endpoint = a.Endpoint;
      out.Detail = std::move(reason);
      return out;
    }
  }
  // Nothing showed the host down, so the first endpoint and its first error speak for all. With no
  // attempts, Endpoint and Detail stay empty.
  if (!out.Attempts.empty()) {
    const Attempt& first = out.Attempts.front();
    out.Endpoint = first.Endpoint;
    std::vector<base::Error> leaves = leafErrors(first.Err);
    if (!leaves.empty()) out.Detail = classifyError(leaves.front()).second;
  }
  return out;
}

base::Result<CheckedHosts> CheckHosts(const base::Context& ctx, const HostsConfig& cfg,
                                      const std::vector<std::string>& labels) {
  CheckedHosts out;
  JOV_ASSIGN_OR_RETURN(out.List, ListHosts(ctx, cfg));

  // Points into out.List.Hosts, which must not change until the tasks below are done.
  std::vector<const Host*> selected;
  // This pass only validates, so that an unknown label returns before anything is dialled.
  for (const std::string& label : labels) {
    bool found = false;
    for (const Host& h : out.List.Hosts) found = found || base::EqualFold(h.Record.Label, label);
    if (!found) return base::Unexpected(base::Errorf("{}: {}", ErrNoHostLabel, base::Quote(label)));
  }
  // Walking the list rather than the labels keeps the list's order and takes a host once however
  // often it is named: {"GAMMA", "alpha", "Alpha"} selects alpha, then gamma.
  for (const Host& h : out.List.Hosts) {
    bool wanted = labels.empty();
    for (const std::string& label : labels) wanted = wanted || base::EqualFold(h.Record.Label, label);
    if (wanted) selected.push_back(&h);
  }

  ConnectConfig connect = cfg.Connect;
  // A check looks; it never starts a server, and each ssh endpoint is tried
  // afresh rather than as an earlier refusal remembered it.
  connect.Autostart = false;
  connect.retryForward = true;
  // Read once before the tasks start; they all look up the same map and none changes it.
  const rememberedEndpoints remembered = readEndpoints(connect.Environment);

  // Sized up front because the tasks write by index: growing the vector while they run would move
  // the elements under them.
  out.Checks.resize(selected.size());
  {
    base::WaitGroup wg;
    for (size_t i = 0; i < selected.size(); ++i) {
      // i is copied since the loop goes on changing it. The rest may be held by reference because
      // Wait returns before any of it goes out of scope.
      wg.Go([&, i] {
        const Host& host = *selected[i];
        // A zero or negative Timeout sets no limit of the check's own; the task then ends with ctx
        // at the latest.
        base::Cancelable task = cfg.Timeout.count() > 0 ? base::WithTimeout(ctx, cfg.Timeout) : base::WithCancel(ctx);
        std::string preferred;
        if (remembered.hosts) {
          if (auto it = remembered.hosts->find(host.Record.ID.String()); it != remembered.hosts->end()) {
            preferred = it->second;
          }
        }
        out.Checks[i] = checkHost(task.ctx, connect, host, preferred);
        task.cancel();
      });
    }
    wg.Wait();
  }

  std::map<apitypes::HostRecordID, std::string> answered;
  for (const HostCheck& c : out.Checks) {
    // Hosts that did not answer are left out, so setAll is handed nothing for them.
    if (c.Status == HostReachable) answered[c.Host.Record.ID] = c.Endpoint;
  }
  // A hint for next time: a failure to write it costs only speed.
  if (!answered.empty()) (void)setAll(answered, connect.Environment);
  return out;
}

}  // namespace internal::home
