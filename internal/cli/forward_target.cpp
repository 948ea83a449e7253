// What the one-forward commands' arguments name, where their forward is
// reached, the local URL opener and the choice among a terminal's ports.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/exec/exec.h"
#include "base/text/format.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "internal/cli/forward_parts.h"
#include "internal/cli/output.h"
#include "internal/cli/tunnel/listing.h"
#include "internal/executil/executil.h"
#include "internal/server/lifecycle/endpoint.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli {

namespace {

// The usual ports by URL scheme, for URLs that give none.
const std::map<std::string, uint16_t, std::less<>>& fwdUsualPorts() {
  static const std::map<std::string, uint16_t, std::less<>> ports = {
      {"http", 80},        {"https", 443},  {"ssh", 22},    {"postgres", 5432},
      {"postgresql", 5432}, {"mysql", 3306}, {"redis", 6379}, {"vnc", 5900},
  };
  return ports;
}

base::Error fwdWantTarget(std::string_view text) {
  return base::Errorf("target {}: want a URL, host:port or port", base::Quote(text));
}

bool fwdUnspecified(const base::IPAddr& addr) {
  if (!addr.IsValid()) return false;
  const size_t n = addr.Is4() ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (addr.bytes16()[i] != 0) return false;
  }
  return true;
}

bool fwdIsV4(const base::IPAddr& addr, std::array<uint8_t, 4> b) { return addr == base::IPAddr::V4(b); }

// strings.Fields: the words between runs of white space.
std::vector<std::string> fwdFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> fwdSplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

void fwdReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

base::Result<uint16_t> parseTargetPort(std::string_view text) {
  auto bad = [&] { return base::Unexpected(base::Errorf("port {} is not a number from 1 to 65535", base::Quote(text))); };
  if (text.empty()) return bad();
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad();
    v = v * 10 + uint32_t(c - '0');
    if (v > 65535) return bad();
  }
  if (v == 0) return bad();
  return uint16_t(v);
}

base::Result<forwardTarget> parseForwardURL(std::string_view text) {
  auto parsed = base::ParseURL(text);
  if (!parsed) return base::Unexpected(base::Errorf("target {}: {}", base::Quote(text), parsed.error()));
  forwardTarget t;
  t.url = std::move(*parsed);
  t.isURL = true;
  if (t.url.scheme.empty()) return base::Unexpected(base::Errorf("target {} has no scheme", base::Quote(text)));
  t.host = t.url.Hostname();
  if (t.host.empty()) t.host = "localhost";
  if (std::string port = t.url.Port(); !port.empty()) {
    auto p = parseTargetPort(port);
    if (!p) return base::Unexpected(base::Errorf("target {}: {}", base::Quote(text), p.error()));
    t.port = *p;
    return t;
  }
  auto usual = fwdUsualPorts().find(t.url.scheme);
  if (usual == fwdUsualPorts().end()) {
    return base::Unexpected(base::Errorf("target {}: give a port; jov does not know the usual port for {}",
                                         base::Quote(text), t.url.scheme));
  }
  t.port = usual->second;
  return t;
}

base::Result<forwardTarget> parseForwardTarget(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return parseForwardURL(text);
  const bool bare = text.find(':') == std::string_view::npos;
  std::string host = "localhost";
  std::string portText(text);
  if (!bare) {
    auto hp = base::SplitHostPort(text);
    if (!hp || hp->host.empty()) return base::Unexpected(fwdWantTarget(text));
    host = std::move(hp->host);
    portText = std::move(hp->port);
  }
  auto port = parseTargetPort(portText);
  if (!port) {
    if (bare) return base::Unexpected(fwdWantTarget(text));
    return base::Unexpected(base::Errorf("target {}: {}", base::Quote(text), port.error()));
  }
  forwardTarget t;
  t.host = std::move(host);
  t.port = *port;
  t.url.scheme = "http";
  t.url.host = base::JoinHostPort(t.host, std::to_string(t.port));
  return t;
}

base::Result<base::IPAddr> parseForwardBind(std::string_view text) {
  auto addr = tunnel::ParseBind(text);
  if (!addr) return base::Unexpected(base::Errorf("--bind: {}", addr.error()));
  return addr;
}

bool isForwardBlockQuery(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return false;
  if (text.starts_with("block:")) return true;
  if (text.find(':') != std::string_view::npos) return false;
  auto port = parseTargetPort(text);
  if (!port) return true;
  return text != std::to_string(*port);
}

std::string at(const forwardTarget& target, std::string_view host, uint16_t port) {
  base::URL u = target.url;
  u.host = base::JoinHostPort(host, std::to_string(port));
  return u.String();
}

std::string localForwardHost(const base::IPAddr& addr) {
  if (fwdIsV4(addr, {127, 0, 0, 1}) || fwdUnspecified(addr)) return "localhost";
  return addr.String();
}

std::string serverForwardHost(const base::IPAddr& addr, const server::lifecycle::Endpoint& endpoint) {
  if (!fwdUnspecified(addr)) return localForwardHost(addr);
  std::string host;
  if (endpoint.IsLocal()) {
    host = "localhost";
  } else if (endpoint.IsSSH()) {
    if (auto u = base::ParseURL(endpoint.SSHDestination())) host = u->Hostname();
  } else {
    host = endpoint.HostPort().first;
  }
  if (!host.empty()) return host;
  return addr.String();
}

base::Result<uint16_t> forwardPort(const std::vector<std::string>& addrs) {
  if (addrs.size() != 1) return base::Unexpected(base::New("the tunnel does not have exactly one forward"));
  const std::string& addr = addrs[0];
  auto hp = base::SplitHostPort(addr);
  if (!hp) {
    return base::Unexpected(base::Errorf("the forward listens on {}, which has no port: {}", base::Quote(addr),
                                         hp.error()));
  }
  auto port = tunnel::parsePort(hp->port, false);
  if (!port) {
    return base::Unexpected(base::Errorf("the forward listens on {}, which has no port: {}", base::Quote(addr),
                                         port.error()));
  }
  return *port;
}

// --- The URL opener ---

std::vector<std::vector<std::string>> urlOpenCommands(std::string_view platform, std::string_view browsers,
                                                      std::string_view url) {
  std::vector<std::vector<std::string>> out;
  const std::string text(url);
  if (auto u = base::ParseURL(url); u && (u->scheme == "http" || u->scheme == "https")) {
    for (std::string_view piece : fwdSplitAll(browsers, platform == "windows" ? ';' : ':')) {
      std::vector<std::string> words = fwdFields(piece);
      if (words.empty()) continue;
      bool placed = false;
      for (std::string& w : words) {
        if (w.find("%s") == std::string::npos) continue;
        fwdReplaceAll(w, "%s", text);
        placed = true;
      }
      if (!placed) words.push_back(text);
      out.push_back(std::move(words));
    }
  }
  if (platform == "darwin") {
    out.push_back({"open", text});
  } else if (platform == "windows") {
    out.push_back({"rundll32", "url.dll,FileProtocolHandler", text});
  } else {
    out.push_back({"xdg-open", text});
  }
  return out;
}

base::Error openURL(App& app, const base::Context& ctx, std::string_view url) {
  if (app.openURLFunc) return app.openURLFunc(ctx, url);
  const std::string platform = app.goos.empty() ? "linux" : app.goos;
  const std::vector<std::string> pathEnv = {"PATH=" + app.world().Getenv("PATH")};
  std::vector<std::string> names;
  for (std::vector<std::string>& command : urlOpenCommands(platform, app.world().Getenv("BROWSER"), url)) {
    names.push_back(command[0]);
    auto found = base::LookPath(command[0], &pathEnv);
    if (!found) continue;
    base::Cmd cmd;
    cmd.path = *found;
    cmd.args = std::move(command);
    // Not the command's cancellation: Ctrl-C ends the forward, not a browser
    // that is still starting.
    if (base::Error err = executil::Run(base::WithoutCancel(ctx), cmd)) {
      return base::Errorf("{}: {}", cmd.args[0], err);
    }
    return {};
  }
  return base::Errorf("found none of {}", fmt::join(names, ", "));
}

// --- Terminal blocks ---

std::string processLabel(const blocks::terminal::ProcessInfo& process) {
  if (!process.Script.empty()) {
    std::string_view s = process.Script;
    size_t cut = s.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? s : s.substr(cut + 1));
  }
  if (!process.Argv0.empty()) return process.Argv0;
  return process.Name;
}

std::string blockListenerHost(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "127.0.0.1";
  bool six = false;
  for (const std::string& text : addresses) {
    auto parsed = base::IPAddr::Parse(text);
    if (!parsed) continue;
    const base::IPAddr a = parsed->Unmap();
    if (a.Is4()) {
      if (fwdUnspecified(a)) return "127.0.0.1";
      if (a.bytes16()[0] == 127) return a.String();
      continue;
    }
    if (a == base::IPAddr::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) || fwdUnspecified(a)) six = true;
  }
  if (six) return "::1";
  return addresses[0];
}

std::vector<blockListener> blockListeners(const blocks::terminal::PortsResp& ports) {
  std::map<int64_t, const blocks::terminal::ProcessInfo*> byPid;
  for (const blocks::terminal::ProcessInfo& p : ports.Processes) byPid.emplace(p.Pid, &p);
  struct portEntry {
    uint16_t port;
    int64_t pid;
    std::vector<std::string> addresses;
  };
  std::vector<portEntry> order;
  for (const blocks::terminal::ListeningPort& lp : ports.Ports) {
    if (lp.Protocol != "tcp" || lp.Port == 0) continue;
    auto it = std::find_if(order.begin(), order.end(), [&](const portEntry& e) { return e.port == lp.Port; });
    if (it == order.end()) it = order.insert(order.end(), portEntry{lp.Port, lp.Pid, {}});
    it->addresses.push_back(lp.Address);
  }
  std::vector<blockListener> out;
  for (const portEntry& e : order) {
    blockListener l;
    l.host = blockListenerHost(e.addresses);
    l.port = e.port;
    if (auto p = byPid.find(e.pid); p != byPid.end()) l.process = processLabel(*p->second);
    out.push_back(std::move(l));
  }
  return out;
}

base::Result<blockListener> chooseBlockListener(std::string_view query, const blocks::terminal::PortsResp& ports) {
  std::vector<blockListener> found = blockListeners(ports);
  if (found.size() == 1) return found[0];
  const std::string q = base::Quote(query);
  if (found.size() > 1) {
    std::string msg = fmt::format("the programs in block {} listen on {} ports; forward one with:", q, found.size());
    for (const blockListener& l : found) {
      msg += "\n  jov forward open " + base::JoinHostPort(l.host, std::to_string(l.port));
      if (!l.process.empty()) msg += "  (" + l.process + ")";
    }
    return base::Unexpected(base::New(msg));
  }
  std::string status = ports.Status;
  if (status != "ok" && status != "partial" && status != "unsupported") status = "partial";
  if (status == "unsupported") {
    return base::Unexpected(base::Errorf(
        "the server cannot list the ports of block {}: its program has exited, or the server cannot look for ports "
        "on its system; give the port to forward instead",
        q));
  }
  if (status == "partial" || ports.Truncated) {
    return base::Unexpected(base::Errorf(
        "found no port that a program in block {} listens on, but the server could not look at all of them; give "
        "the port to forward instead",
        q));
  }
  return base::Unexpected(base::Errorf("no program in block {} is listening on a TCP port", q));
}

forwardTarget target(const blockListener& listener) {
  forwardTarget t;
  t.host = listener.host;
  t.port = listener.port;
  t.url.scheme = "http";
  t.url.host = base::JoinHostPort(t.host, std::to_string(t.port));
  return t;
}

bool confirmSessionGone(const base::Context& ctx, sdk::apiclient::ControlClient& control, const base::Error& err,
                        const sdk::apitypes::SessionID& session) {
  if (base::Is(err, sdk::apiclient::ErrSessionGone)) return true;
  if (ctx.IsDone()) return false;
  if (base::Is(err, base::ErrDeadlineExceeded)) return false;
  return bool(tunnel::CheckSessionExists(ctx, control.Api(), session));
}

// --- Runs ---

base::Error forwardSessionGoneError(bool stopped, const sdk::apitypes::SessionID& session) {
  return withExitStatus(3, base::Errorf("session {} is gone, so {}", formatShortID(session),
                                        stopped ? "its forwards stopped" : "its forwards cannot start"));
}

std::string forwardClientLabel(std::string_view hostname) { return std::string(hostname.substr(0, hostname.find('.'))); }

sdk::apitypes::ClientInfo forwardClientInfo() {
  sdk::apitypes::ClientInfo info = clientInfo();
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) info.Label = forwardClientLabel(host);
  return info;
}

std::vector<sdk::apiclient::ControlOption> forwardControlOptions() {
  return {sdk::apiclient::WithClientInfo(forwardClientInfo()),
          sdk::apiclient::WithKeepalive({std::chrono::seconds(15), std::chrono::seconds(10)})};
}

}  // namespace internal::cli
