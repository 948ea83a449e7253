// Finding the server on a host: which program answers as jov, whether its
// server runs (starting it when allowed), and where its socket is, learnt
// from the remote status command. Every remote command text here is ours;
// what comes back from the host is outside input and is checked before any
// of it reaches a shell (validSocket, QuoteArg).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/fs/path.h"
#include "base/json/json.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "base/net/url.h"

namespace internal::server::lifecycle {

namespace {

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool PrintsErrorLine(const sshtunnel::RemoteError& re) {
  return std::any_of(re.Stderr.begin(), re.Stderr.end(), [](const std::string& l) { return HasPrefix(l, "Error: "); });
}
bool IsCrash(std::string_view l) { return HasPrefix(l, "fatal error: ") || HasPrefix(l, "panic: "); }

// A RemoteError that printed an error line: jov ran and reported a failure.
bool JovReported(const base::Error& err) {
  const auto* re = base::As<sshtunnel::RemoteError>(err);
  return re != nullptr && PrintsErrorLine(*re);
}

// The missing-program rule: 127 from the shell, or 1 without jov's own
// error line (what Windows' shell gives for an unknown command).
bool Missing(const base::Error& err) {
  const auto* re = base::As<sshtunnel::RemoteError>(err);
  if (re == nullptr) return false;
  return re->ExitCode == 127 || (re->ExitCode == 1 && !PrintsErrorLine(*re));
}

int ExitCodeOf(const base::Error& err) {
  const auto* re = base::As<sshtunnel::RemoteError>(err);
  return re ? re->ExitCode : -1;
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

std::string_view ModeName(sshAutostartMode m) {
  switch (m) {
    case sshAutostartMode::kScript: return "script";
    case sshAutostartMode::kAutostartStatus: return "autostart-status";
    case sshAutostartMode::kStatus: return "status";
    default: return "";
  }
}

// The status object, decoded the way a typed decoder would: unknown members
// are ignored, null is absent, a member of the wrong type is an error.
struct statusDoc {
  std::vector<sshStatusListener> listeners;
  bool started = false;
};

base::Error WrongType(std::string_view what, std::string_view want) {
  return base::Errorf("json: cannot read {} as {}", what, want);
}

base::Result<statusDoc> DecodeStatus(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Unexpected(v.error());
  if (!v->is_object()) return base::Unexpected(WrongType("the status", "an object"));
  statusDoc doc;
  if (const auto* s = v->find("started"); s != nullptr && !s->is_null()) {
    if (!s->is_bool()) return base::Unexpected(WrongType("started", "a bool"));
    doc.started = s->as_bool();
  }
  const auto* ls = v->find("listeners");
  if (ls == nullptr || ls->is_null()) return doc;
  if (!ls->is_array()) return base::Unexpected(WrongType("listeners", "an array"));
  for (const auto& l : ls->as_array()) {
    if (l.is_null()) {
      doc.listeners.emplace_back();
      continue;
    }
    if (!l.is_object()) return base::Unexpected(WrongType("a listener", "an object"));
    sshStatusListener out;
    auto str = [&](std::string_view name, std::string& into) -> base::Error {
      const auto* m = l.find(name);
      if (m == nullptr || m->is_null()) return {};
      if (!m->is_string()) return WrongType(fmt::format("listeners[].{}", name), "a string");
      into = m->as_string();
      return {};
    };
    if (auto err = str("endpoint", out.endpoint)) return base::Unexpected(err);
    if (auto err = str("transport", out.transport)) return base::Unexpected(err);
    if (const auto* p = l.find("primary"); p != nullptr && !p->is_null()) {
      if (!p->is_bool()) return base::Unexpected(WrongType("listeners[].primary", "a bool"));
      out.primary = p->as_bool();
    }
    if (const auto* a = l.find("addresses"); a != nullptr && !a->is_null()) {
      if (!a->is_array()) return base::Unexpected(WrongType("listeners[].addresses", "an array"));
      for (const auto& x : a->as_array()) {
        if (x.is_null()) {
          out.addresses.emplace_back();
          continue;
        }
        if (!x.is_string()) return base::Unexpected(WrongType("listeners[].addresses[]", "a string"));
        out.addresses.push_back(x.as_string());
      }
    }
    doc.listeners.push_back(std::move(out));
  }
  return doc;
}

}  // namespace

std::string startUnsupportedError::message() const {
  const auto* re = base::As<sshtunnel::RemoteError>(Err);
  return "the host's jov is too old to start its server when asked: " +
         (re ? remoteMessage(*re) : Err.message());
}

std::vector<std::string> sshRoute::options() const {
  std::vector<std::string> out = opts.Options;
  if (connectTimeout.count() > 0) {
    const auto secs = std::max<int64_t>(1, (connectTimeout.count() + 999'999'999) / 1'000'000'000);
    out.push_back(fmt::format("ConnectTimeout={}", secs));
  }
  return out;
}

void sshRoute::setConnectTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu);
  if (connectTimeout.count() == 0 && d.count() > 0) connectTimeout = d;
}

void sshRoute::limitConnectTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu);
  if (d.count() > 0 && (connectTimeout.count() == 0 || d < connectTimeout)) connectTimeout = d;
}

sshtunnel::Command sshRoute::command(bool promptAllowed, std::vector<std::string> args) const {
  sshtunnel::Prompt prompt = sshtunnel::NoPrompt{};
  if (opts.questionsPossible() && !quiet) {
    prompt = opts.effectivePrompt();
    if (!promptAllowed) {
      const auto* ap = std::get_if<sshtunnel::AskpassPrompt>(&prompt);
      if (ap == nullptr || !ap->EveryRun) prompt = sshtunnel::NoPrompt{};
    }
  }
  sshtunnel::Command cmd{.Destination = destination(),
                         .Args = std::move(args),
                         .Prompt = prompt,
                         .SSHPath = opts.SSHPath,
                         .Options = options(),
                         .Logger = opts.Logger};
  cmd.WatchLogin = opts.watchLogin(destination(), prompt);
  return cmd;
}

std::vector<std::string> sshRoute::jovCommandAfter(std::string_view prefix,
                                                   const std::vector<std::string>& words) const {
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  if (posixSh && !namedPipe && line.find('\\') == std::string::npos) {
    return {"sh", "-c", sshtunnel::QuoteArg(std::string(prefix) + "GODEBUG= exec " + line)};
  }
  return words;
}

std::vector<std::string> sshRoute::markedStatusCommand(std::string_view prefix, const std::string& program,
                                                       bool autostart, sshAutostartMode mode) const {
  if (source == sshSocketSource::kEndpoint) {
    return jovCommandAfter(prefix, {program, "-S", sshtunnel::QuoteArg(socket()), "server", "status", "--json"});
  }
  if (autostart) {
    if (mode == sshAutostartMode::kAutostartStatus) return {program, "__internal", "autostart-status"};
    if (mode != sshAutostartMode::kStatus) {
      const std::string script = std::string(prefix) +
                                 "case \"${JOV_AUTOSTART-}\" in \"\"|1|t|T|true|TRUE|True) GODEBUG= " + program +
                                 " server start --json;; *) GODEBUG= " + program + " server status --json;; esac";
      return {"sh", "-c", sshtunnel::QuoteArg(script)};
    }
  }
  return jovCommandAfter(prefix, {program, "server", "status", "--json"});
}

sshtunnel::Command sshRoute::statusRun(const std::string& program, bool autostart, sshAutostartMode mode) const {
  sshtunnel::Command cmd = command(true, markedStatusCommand("", program, autostart, mode));
  if (cmd.WatchLogin) {
    // The empty line the shell prints first tells the login watch that the
    // login is over; Output takes it off again.
    auto words = markedStatusCommand("echo; ", program, autostart, mode);
    if (!words.empty() && words[0] == "sh") {
      cmd.Args = std::move(words);
      cmd.StartMarker = "\n";
    }
  }
  return cmd;
}

base::Result<std::string> sshRoute::plainStatus(const base::Context& ctx, const std::string& program,
                                                bool autostart) {
  auto first = sshOutputWithRetry(ctx, opts.Logger, statusRun(program, autostart, sshAutostartMode::kUnknown), seams);
  if (first) return first;
  const auto* re = base::As<sshtunnel::RemoteError>(first.error());
  if (re == nullptr || posixSh || noSh || namedPipe || !stoppedByGodebug(*re)) return first;
  opts.Logger.Info("ssh host's GODEBUG stops jov, trying again through sh without it", {"endpoint", endpoint.String()},
                   {"error", remoteMessage(*re)});
  posixSh = true;
  auto again = sshOutputWithRetry(ctx, opts.Logger, statusRun(program, autostart, sshAutostartMode::kUnknown), seams);
  if (again || JovReported(again.error())) return again;
  opts.Logger.Debug("ssh host could not run jov through sh", {"endpoint", endpoint.String()},
                    {"error", again.error().message()});
  posixSh = false;
  return first;
}

base::Result<std::string> sshRoute::autostartStatus(const base::Context& ctx, const std::string& program) {
  sshAutostartMode mode = autostartMode;
  if (mode == sshAutostartMode::kUnknown && namedPipe) mode = sshAutostartMode::kAutostartStatus;
  auto run = [&](sshAutostartMode m) {
    return sshOutputWithRetry(ctx, opts.Logger, statusRun(program, true, m), seams);
  };
  if (mode == sshAutostartMode::kUnknown || mode == sshAutostartMode::kScript) {
    auto out = run(sshAutostartMode::kScript);
    if (!out && ExitCodeOf(out.error()) == 127 && base::As<sshtunnel::RemoteError>(out.error())) return out;
    if (out || JovReported(out.error())) {
      autostartMode = sshAutostartMode::kScript;
      posixSh = true;
      return out;
    }
    const auto* re = base::As<sshtunnel::RemoteError>(out.error());
    const auto* se = base::As<sshtunnel::Error>(out.error());
    const bool shellish = re != nullptr || (se != nullptr && se->Kind == sshtunnel::KindOther);
    if (mode == sshAutostartMode::kScript || !shellish || (re != nullptr && re->ExitCode != 1)) return out;
    opts.Logger.Debug("ssh host's shell could not run the autostart script, trying autostart-status",
                      {"endpoint", endpoint.String()}, {"shell_error", shellMessage(out.error())});
    noSh = true;
    mode = sshAutostartMode::kAutostartStatus;
  }
  if (mode == sshAutostartMode::kAutostartStatus) {
    auto out = run(sshAutostartMode::kAutostartStatus);
    if (!out || !Blank(*out)) {
      if (!out && !JovReported(out.error())) return out;
      autostartMode = sshAutostartMode::kAutostartStatus;
      return out;
    }
    opts.Logger.Debug("ssh host's jov does not have autostart-status, asking for its status only",
                      {"endpoint", endpoint.String()});
    autostartMode = sshAutostartMode::kStatus;
  }
  auto out = run(sshAutostartMode::kStatus);
  if (!out && JovReported(out.error())) {
    // Keep the remote failure itself, not a copy of its text.
    return base::Unexpected(base::MakeError<startUnsupportedError>(out.error()));
  }
  return out;
}

base::Result<std::string> sshRoute::remoteStatus(const base::Context& ctx, bool autostart) {
  std::vector<std::string> candidates;
  if (!jovProgram.empty()) {
    candidates.push_back(jovProgram);
  } else {
    for (auto c : kSSHJovCandidates) candidates.emplace_back(c);
  }
  base::Error last;
  bool saw127 = false;
  for (const auto& c : candidates) {
    if (noSh && c != "jov") break;
    if (c == kSSHJovCandidates[2] && !saw127) break;
    auto out = (autostart && source != sshSocketSource::kEndpoint) ? autostartStatus(ctx, c)
                                                                    : plainStatus(ctx, c, autostart);
    if (out || !Missing(out.error())) {
      if (out || base::As<sshtunnel::Error>(out.error()) == nullptr) jovProgram = c;
      return out;
    }
    last = out.error();
    saw127 = saw127 || ExitCodeOf(last) == 127;
  }
  const bool windows = noSh || namedPipe;
  return base::Unexpected(base::MakeError<SSHJovNotFoundError>(endpoint, windows, !windows && !saw127, last));
}

std::string shellMessage(const base::Error& err) {
  std::vector<std::string> lines;
  if (const auto* re = base::As<sshtunnel::RemoteError>(err)) {
    lines = re->Stderr;
  } else if (const auto* se = base::As<sshtunnel::Error>(err)) {
    lines = se->Stderr;
  }
  for (const auto& l : lines) {
    if (IsCrash(l)) return l;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!Blank(*it)) return std::string(Trim(*it));
  }
  return err.message();
}

base::Error sshRoute::discover(const base::Context& ctx, bool autostart) {
  auto status = remoteStatus(ctx, autostart);
  if (!status) {
    const base::Error& err = status.error();
    if (base::As<SSHJovNotFoundError>(err)) return err;
    if (base::As<startUnsupportedError>(err)) {
      opts.Logger.Info("ssh host's jov cannot start its server when asked, using dial-stdio",
                       {"endpoint", endpoint.String()}, {"error", err.message()});
      if (noSh) {
        namedPipe = true;
        rememberStdioHost();
      }
      return useStdio(ctx, autostart, "the host's jov is too old to start its server when asked", {});
    }
    if (const auto* re = base::As<sshtunnel::RemoteError>(err)) return hostFailure("", *re);
    return err;
  }
  auto found = parseStatusSocket(*status);
  if (!found) return base::Errorf("reading the server status from {}: {}", host(), found.error());
  if (!found->second && listensOnNamedPipe(*status)) {
    namedPipe = true;
    opts.Logger.Info("ssh host's server listens only on a named pipe, as on Windows, using dial-stdio",
                     {"endpoint", endpoint.String()});
    rememberStdioHost();
    return useStdio(ctx, autostart,
                    "the host's server listens only on a named pipe, as on Windows, which ssh cannot forward to", {});
  }
  if (found->second) {
    setSocket(found->first);
    source = sshSocketSource::kDiscovered;
    if (opts.SocketCache) opts.SocketCache->Store(endpoint.String(), found->first);
    return {};
  }
  opts.Logger.Info("ssh host did not report its socket, using dial-stdio", {"endpoint", endpoint.String()});
  return useStdio(ctx, autostart, "the host's jov is too old to say where its server listens", {});
}

sshRoute::rediscovery sshRoute::rediscover(const base::Context& ctx, bool autostart, bool retried, bool noServer) {
  if (closed || stdio || (!tunnel() && shared.empty())) return {false, retried, {}};
  const std::string old = socket();
  auto status = remoteStatus(ctx, autostart);
  if (!status) {
    base::Error e = missingServerError(old, status.error());
    if (base::As<SSHHostCommandError>(e)) return {false, retried, e};
    if (!noServer && base::As<SSHNoServerError>(e)) return {false, retried, e};
    return {false, retried, {}};
  }
  auto found = parseStatusSocket(*status);
  if (!found) return {false, retried, {}};
  if (source != sshSocketSource::kEndpoint && found->second && found->first != old) {
    opts.Logger.Info("ssh host's server moved", {"endpoint", endpoint.String()}, {"from", old},
                     {"to", found->first});
    if (auto t = tunnel()) {
      (void)t->Close();
      setTunnel(nullptr);
    }
    shared.clear();
    setSocket(found->first);
    source = sshSocketSource::kDiscovered;
    if (opts.SocketCache) opts.SocketCache->Store(endpoint.String(), found->first);
    auto opened = openTunnel(ctx, autostart);
    if (!opened) return {false, false, opened.error()};
    return {*opened, false, {}};
  }
  if (found->second && found->first == old && parseStatusStarted(*status)) {
    opts.Logger.Info("ssh host started its server", {"endpoint", endpoint.String()}, {"socket", old});
    return {true, true, {}};
  }
  if (retried && noServer) {
    base::Error why = sshtunnel::NewError(sshtunnel::KindForward, destination(),
                                          fmt::format("a server answers at {}, but connections forwarded to it fail",
                                                      old),
                                          {}, {});
    auto stopped = stopForwardingLocked(ctx, autostart, why);
    if (!stopped) return {false, true, stopped.error()};
    return {*stopped, true, {}};
  }
  if (retried) {
    opts.Logger.Info("ssh host's server is running, but connections through the tunnel close without a word from ssh",
                     {"endpoint", endpoint.String()}, {"socket", old});
    return {false, true, {}};
  }
  opts.Logger.Info("ssh host's server is running, trying the forward again", {"endpoint", endpoint.String()},
                   {"socket", old});
  return {true, true, {}};
}

base::Error sshRoute::missingServerError(const std::string& socket, const base::Error& err) const {
  if (const auto* re = base::As<sshtunnel::RemoteError>(err)) {
    if (!base::As<SSHJovNotFoundError>(err)) return hostFailure(socket, *re);
    return base::MakeError<SSHNoServerError>(
        endpoint, socket, remoteMessage(*re),
        base::MakeError<sshtunnel::RemoteError>(re->Destination, re->ExitCode, re->Stderr));
  }
  if (base::As<startUnsupportedError>(err)) {
    return base::MakeError<SSHNoServerError>(endpoint, socket, "the host's jov is too old to start its server when asked",
                                             err);
  }
  return err;
}

void sshRoute::rememberStdioHost() {
  if (!opts.StdioHostCache || !namedPipe || jovProgram.empty()) return;
  opts.StdioHostCache->StoreStdioHost(
      endpoint.String(), {.Program = jovProgram,
                          .Autostart = std::string(ModeName(autostartMode)),
                          .FoundAt = std::chrono::system_clock::now()});
}

std::pair<std::string, bool> listenerSocket(const sshStatusListener& l) {
  if (!HasPrefix(l.endpoint, "unix://")) return {"", false};
  if (!l.addresses.empty() && validSocket(l.addresses[0])) return {l.addresses[0], true};
  auto u = base::ParseURL(l.endpoint);
  if (!u) return {"", false};
  std::string p = base::CleanPath(u->path);
  if (u->path.empty() || !validSocket(p)) return {"", false};
  return {p, true};
}

base::Result<std::pair<std::string, bool>> parseStatusSocket(std::string_view status) {
  auto doc = DecodeStatus(status);
  if (!doc) return base::Unexpected(doc.error());
  auto ls = doc->listeners;
  std::stable_sort(ls.begin(), ls.end(), [](const auto& a, const auto& b) { return a.primary && !b.primary; });
  for (const auto& l : ls) {
    if (auto s = listenerSocket(l); s.second) return s;
  }
  return std::pair<std::string, bool>{"", false};
}

bool parseStatusStarted(std::string_view status) {
  auto doc = DecodeStatus(status);
  return doc && doc->started;
}

bool listensOnNamedPipe(std::string_view status) {
  auto doc = DecodeStatus(status);
  if (!doc) return false;
  return std::any_of(doc->listeners.begin(), doc->listeners.end(), [](const auto& l) {
    return l.transport == "named_pipe" || HasPrefix(l.endpoint, "npipe:");
  });
}

}  // namespace internal::server::lifecycle
