#include "internal/cli/session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text/strings.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "sdk/apitypes/client.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;

base::Error validateNewArgs(const command::Command& cmd, const command::Args& args) {
  const int dash = cmd.ArgsLenAtDash();
  if (dash < 0) {
    if (args.size() > 1) return base::New("command arguments must follow --");
    return {};
  }
  if (dash >= 2) return base::Errorf("accepts at most 1 arg before --, received {}", dash);
  return {};
}

newArgs splitNewArgs(const command::Args& args, int argsLenAtDash) {
  newArgs out;
  const size_t before = argsLenAtDash < 0 ? args.size() : std::min<size_t>(size_t(argsLenAtDash), args.size());
  if (before == 1) out.label = args[0];
  if (argsLenAtDash >= 0) out.command.assign(args.begin() + before, args.end());
  return out;
}

base::Error listJSONSessionError(const command::Command& cmd) {
  return withExitStatus(2, base::Errorf("{} --json requires one session. Pass -s SESSION", cmd.CommandPath()));
}

std::string describeAge(std::chrono::nanoseconds age) {
  using namespace std::chrono;
  if (age < nanoseconds::zero()) age = nanoseconds::zero();
  if (age < minutes(1)) return fmt::format("{}s ago", duration_cast<seconds>(age).count());
  if (age < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(age).count());
  if (age < hours(24)) return fmt::format("{}h ago", duration_cast<hours>(age).count());
  return fmt::format("{}d ago", duration_cast<hours>(age).count() / 24);
}

std::string describePrincipal(const sdk::apitypes::Principal& principal) {
  std::string out = principal.Display + " over " + principal.Transport.String();
  if (!principal.Path.empty()) out += " via " + fmt::format("{}", fmt::join(principal.Path, "/"));
  if (principal.Kind == sdk::apitypes::PrincipalKindTailscale && !principal.Node.empty()) {
    out += " from " + principal.Node;
  } else if (principal.Kind == sdk::apitypes::PrincipalKindAnonymous && !principal.RemoteAddr.empty()) {
    out += " from " + principal.RemoteAddr;
  }
  return out;
}

}  // namespace internal::cli

namespace internal::cli {

namespace {

std::unique_ptr<command::Command> sessionPending(std::string use, std::string short_text) {
  auto cmd = std::make_unique<command::Command>(std::move(use), std::move(short_text));
  cmd->Options().sorted = false;
  cmd->run = [](command::Command& self, const command::Args&) { return commandUnavailable(self); };
  return cmd;
}

}  // namespace

base::Result<listSessions> selectListSessions(App&, const command::Command& cmd, sdk::apiclient::ControlClient&,
                                              std::string_view, bool, bool) {
  return base::Unexpected(commandUnavailable(cmd));
}

skipDecision skipGoneSession(base::Error err, bool, std::string_view) { return {false, std::move(err)}; }

std::unique_ptr<command::Command> newSessionCommand(App&) { return sessionPending("session [command]", "Manage sessions"); }
std::unique_ptr<command::Command> newSessionCreateCommand(App&) {
  return sessionPending("new [LABEL] [-- COMMAND...]", "Create a session");
}
std::unique_ptr<command::Command> newSessionListCommand(App&) { return sessionPending("ls", "List sessions"); }
std::unique_ptr<command::Command> newSessionKillCommand(App&) { return sessionPending("kill SESSION...", "Kill sessions"); }

}  // namespace internal::cli
