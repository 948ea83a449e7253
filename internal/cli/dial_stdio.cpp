// The host side of the ssh route's stdio mode: `ssh HOST jov __internal
// dial-stdio` joins ssh's standard streams to the server on this machine.
// A client on another host runs it, often a newer or older jov than this
// one, so unknown words are stepped over; whatever fails is said on one
// line, since it reaches the client as a line of ssh's standard error.
#include <unistd.h>

#include <cctype>

#include "internal/cli/connect.h"
#include "internal/cli/errors.h"
#include "internal/cli/server_status.h"
#include "internal/stdiobridge/stdiobridge.h"

namespace internal::cli {

namespace lc = ::internal::server::lifecycle;

namespace {

constexpr std::chrono::seconds kDrainIdle{1};
constexpr std::chrono::seconds kDrainLimit{5};

// text with every run of white space, line breaks included, as one space.
std::string oneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

base::Error dialStdio(App& app, command::Command& self) {
  if (!app.Server.empty()) {
    auto ep = lc::ParseEndpoint(app.Server);
    if (!ep || !ep->IsLocal()) {
      return base::Errorf(
          "--server {} is not on this machine, and dial-stdio only connects to a Unix socket or named pipe on this "
          "machine",
          app.Server);
    }
  }
  const base::Context& ctx = self.context();
  // The connect proves the server runs (starting it when allowed); the
  // bridge itself has no time limit.
  JOV_ASSIGN_OR_RETURN(lc::Connection conn, app.connect(ctx));
  auto [dctx, cancel] = base::WithTimeout(ctx, app.RequestTimeout);
  auto fd = conn.Endpoint.Dial(dctx);
  cancel();
  if (!fd) {
    (void)conn.Close();
    return base::Errorf("connecting to Jov server {}: {}", conn.Endpoint.String(), fd.error());
  }
  // The bridge's input copy may still be in a read of standard input when
  // the bridge returns (the server ended first), and while the process
  // exits: the reader it reads through is never destroyed.
  static base::FdReader* const stdinReader = new base::FdReader(STDIN_FILENO);
  base::Reader* in = self.In() != nullptr ? self.In() : stdinReader;
  base::Error err = stdiobridge::run(stdiobridge::FdConn(std::move(*fd)), *in, self.Out(), kDrainIdle, kDrainLimit);
  (void)conn.Close();
  return err;
}

}  // namespace

std::unique_ptr<command::Command> newDialStdioCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("dial-stdio",
                                                "Connect standard input and output to the Jov server on this machine");
  cmd->disable_option_parsing = true;
  cmd->args = command::ArbitraryArgs();
  cmd->run = [&app](command::Command& self, const command::Args& args) -> base::Error {
    base::Error err = applyKnownOptions(self, args);
    if (!err && helpAsked(self)) return self.ShowHelp();
    if (!err) {
      app.resolveAutostart(self);
      err = dialStdio(app, self);
    }
    if (!err) return {};
    // A new error rather than a rewording: the connect's own exit status
    // stays behind, since this command has only the one.
    return withExitStatus(1, base::Errorf("{}", oneLine(err.message())));
  };
  return cmd;
}

}  // namespace internal::cli
