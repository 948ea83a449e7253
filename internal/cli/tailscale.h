// `jov server tailscale`: the server's Tailscale node switched from the
// command line, and its tailnet address drawn as a QR code for pairing.
//
//   JOV_ASSIGN_OR_RETURN(std::string url, pairingURL(status.Tailscale, naming));
//   JOV_ASSIGN_OR_RETURN(std::string drawing, renderQRCode(url, /*color=*/false));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "internal/cli/command/command.h"
#include "internal/server/lifecycle/status.h"
#include "sdk/apitypes/tailscale.h"

namespace internal::server::lifecycle {
struct TailscaleResult;
}

namespace internal::cli {

class App;

// How a suggested command names the server: the shared server by its
// socket path, another local one by the -S text as typed, a remote one not
// at all.
struct pairingNaming {
  bool shared = false;
  std::string name;

  // "jov [-S NAME ]" and the subcommand, such as "server tailscale on".
  std::string suggest(std::string_view subcommand) const;
};
pairingNaming namePairingServer(const server::lifecycle::Endpoint& reached, std::string_view typed);

// The HTTPS address once it is available; otherwise what the person must do
// first, with status 1.
base::Result<std::string> pairingURL(const sdk::apitypes::ServerTailscaleStatus& status, const pairingNaming& naming);

// The pairing text or JSON for a status the command read.
base::Error writePairingFor(App& app, command::Command& cmd, const server::lifecycle::ServerStatus& status,
                            bool json);

// The reply of a node command: its tailscale member as sent (--json), else
// the status lines.
base::Error renderTailscaleResult(base::Writer& w, const server::lifecycle::TailscaleResult& result, bool json);

// The QR code of url at error correction level M with a quiet zone of four
// modules, two module rows per line of half blocks. With color, dark modules
// are black on white whatever the terminal's colours. A URL past the code's
// capacity fails.
base::Result<std::string> renderQRCode(std::string_view url, bool color);
// The drawing of a square module matrix (true: dark), quiet zone included.
std::string drawQRModules(const std::vector<std::vector<bool>>& modules, bool color);

std::unique_ptr<command::Command> newServerTailscaleCommand(App& app);

}  // namespace internal::cli
