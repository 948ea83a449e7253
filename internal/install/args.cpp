/*
 * Checks the command line of the install and uninstall commands before anything is set up. The
 * operands are first split at the parser's "--" position, and the checks then run on the two
 * halves in a fixed order, so a command line with several mistakes reports only the first.
 * Separate checks reject flags that make sense only with an endpoint, and anonymous access on
 * listeners beyond loopback. Nothing here keeps state: an empty error means accepted.
 */
#include "internal/install/args.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/text/format.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::install {

installArgs splitInstallArgs(std::span<const std::string> args, int lenAtDash) {
  installArgs out;
  if (lenAtDash < 0 || static_cast<size_t>(lenAtDash) > args.size()) {
    out.positional.assign(args.begin(), args.end());
    return out;
  }
  out.dashGiven = true;
  out.positional.assign(args.begin(), args.begin() + lenAtDash);
  out.serverFlags.assign(args.begin() + lenAtDash, args.end());
  return out;
}

namespace {

bool hasSSHScheme(std::string_view s) {
  constexpr std::string_view scheme = "ssh://";
  if (s.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

base::Error serverInstallArgs(Command command, bool user, std::span<const std::string> args, int lenAtDash) {
  installArgs split = splitInstallArgs(args, lenAtDash);
  if (split.positional.size() > 1) {
    return base::Errorf("accepts at most {} arg(s), received {}", 1, split.positional.size());
  }
  if (command == Command::kUninstall && split.dashGiven) {
    return base::New("jov server uninstall takes no server flags after --");
  }
  // No endpoint means this machine, where server flags and --user are both fine; the checks below
  // may therefore read positional[0].
  if (split.positional.empty()) return {};
  if (split.dashGiven) {
    return base::New(
        "server flags after -- cannot be used with an ssh:// endpoint. On the other machine, set them in a drop-in "
        "file for jov.service with \"systemctl --user edit jov.service\"");
  }
  if (!hasSSHScheme(split.positional[0])) {
    return base::Errorf(
        "{} is not an ssh:// endpoint. Give ssh://[USER@]HOST[:PORT] to set up another machine, or nothing to set up "
        "this one",
        base::Quote(split.positional[0]));
  }
  if (user) {
    return base::New(
        "--user cannot be used with an ssh:// endpoint. A server that stops at logout would stop as soon as ssh "
        "disconnects, so over ssh the server always starts at boot");
  }
  return {};
}

base::Error needsEndpoint(const std::function<bool(std::string_view flag)>& given) {
  for (std::string_view flag : {"package", "label", "channel", "yes"}) {
    if (given(flag)) return base::Errorf("--{} needs an ssh:// endpoint", flag);
  }
  return {};
}

namespace {

// Does no name lookup: apart from "localhost", a name counts as reachable, and so does an empty
// host, which neither inet_pton call accepts.
bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

base::Error checkAnonymousListeners(bool allowAnonymous, std::span<const std::string> extraEndpoints,
                                    std::string* warning) {
  if (!allowAnonymous) return {};
  std::vector<std::string> loopback;
  for (const auto& text : extraEndpoints) {
    auto ep = server::lifecycle::ParseListenEndpoint(text);
    if (!ep || ep->Network() != "tcp" || ep->IsTailnet() || ep->IsTailnetServe()) continue;
    if (!loopbackHost(ep->HostPort().first)) {
      return base::Errorf(
          "--allow-anonymous with {} would give anyone who can reach that address full use of your account's "
          "terminals, from every boot on. Install without it, or run jov server run --allow-anonymous by hand. "
          "Nothing was changed",
          text);
    }
    // Collected rather than reported at once, because a later endpoint may still be refused, and
    // then no warning is written.
    loopback.push_back(text);
  }
  if (!loopback.empty() && warning != nullptr) {
    std::string list;
    for (size_t i = 0; i < loopback.size(); i++) list += (i > 0 ? " and " : "") + loopback[i];
    *warning = fmt::format(
        "warning: --allow-anonymous lets every program and account of this machine that can reach {} use your "
        "account's terminals without signing in, from every boot on\n",
        list);
  }
  return {};
}

}  // namespace internal::install
