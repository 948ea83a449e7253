// The forward commands: `jov forward` (alias fwd) and its subcommands. ls
// and close are one-shot commands over a session's tunnel blocks; new,
// open, share and ssh-agent run the tunnel engine in the foreground.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/command/command.h"
#include "internal/cli/tunnel/listing.h"

namespace internal::cli {

class App;

std::unique_ptr<command::Command> newForwardCommand(App& app);

// One row of jov forward ls: the label of the session holding the forward,
// and the forward.
struct forwardListRow {
  std::string session;
  tunnel::Listing listing;
};

// The warnings of forward ls about forwards nothing carries: one line per
// session, in the order of each session's first orphan. several: more than
// one session was listed, so each line names its session.
std::vector<std::string> orphanedForwardsWarnings(const std::vector<forwardListRow>& rows, bool several);

}  // namespace internal::cli
