// `jov wait` and its pieces: waiting on a control connection for a block,
// window or session to end, and turning how it ended into the command's
// outcome. The caller attaches the connection to the target's session before
// the target can end, so the end is either queued already or still to come.
//
//   JOV_ASSIGN_OR_RETURN(waitResult r, waitForBlockEnd(ctx, *control, true, {}, session, block));
//   return waitExitError(r);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "internal/cli/command/command.h"
#include "internal/cli/events.h"
#include "internal/cli/targets.h"
#include "sdk/apitypes/ids.h"

namespace blocks::terminal {
struct ChildExited;
}  // namespace blocks::terminal
namespace sdk::apitypes {
struct SessionView;
struct TargetCandidate;
}  // namespace sdk::apitypes

namespace internal::cli {

class App;

// The creator of terminal blocks.
inline constexpr std::string_view kTerminalCreatorName = "com.brindlewharf.terminal";

// How a wait ended.
struct waitResult {
  int exitStatus = 0;
  base::json::Raw payload;   // what ended the wait, written by --json
  std::string errorMessage;  // shown when the status is not 0
  bool childExited = false;  // the status is a terminal child's own
  bool operator==(const waitResult&) const = default;
};

// The option values of one `jov wait`.
struct waitOptions {
  scopeOptions scope;
  std::chrono::nanoseconds waitTimeout{};  // --for; zero: no limit
  bool jsonOutput = false;
};

// `jov wait TARGET`: its words are checked before anything is sent.
std::unique_ptr<command::Command> newWaitCommand(App& app);

// Connects, resolves target, waits by the kind it names, writes the payload
// with --json and gives the outcome.
base::Error runWait(App& app, command::Command& cmd, std::string_view target, const waitOptions& o);

// The kinds a wait target may be, by the scope given: -w blocks only, -s
// blocks and windows, neither all three.
std::vector<std::string> waitTargetKinds(const scopeOptions& scope);

// The three kinds of wait. Each attaches to the target's session before it
// reads the session's state, so an end is either seen in that state or
// queued as an event.
base::Result<waitResult> waitForBlock(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                      const sdk::apitypes::TargetCandidate& target, const waitOptions& o);
base::Result<waitResult> waitForWindow(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                       const sdk::apitypes::TargetCandidate& target, const waitOptions& o);
base::Result<waitResult> waitForSession(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                        const sdk::apitypes::TargetCandidate& target, const waitOptions& o);

// A terminal block that describe found: an exit the terminal already
// recorded ends the wait at once, else its events decide.
base::Result<waitResult> waitForTerminalBlock(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                              const sdk::apitypes::TargetCandidate& target, const waitOptions& o);

// The terminal's recorded exit from its own process method; none while its
// program runs or when it started none.
base::Result<std::optional<blocks::terminal::ChildExited>> terminalLastExit(const base::Context& ctx,
                                                                             sdk::apiclient::ControlClient& control,
                                                                             const sdk::apitypes::TargetCandidate& target);

// A block that was resolved but is now in neither the view nor describe:
// only the events already queued may still tell how it ended; otherwise it
// is "block %s closed", status 1. ctx is the wait's own cancellation, whose
// end is worded as the wait's.
base::Result<waitResult> missingBlockResult(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                            const sdk::apitypes::TargetCandidate& target,
                                            std::chrono::nanoseconds duration);

// Whether the view holds block, and its creator. Detached blocks are in no
// window, so never in the view.
struct blockInView {
  bool found = false;
  std::string creatorName;
};
blockInView blockCreatorInView(const sdk::apitypes::SessionView& view, const sdk::apitypes::BlockID& block);

// A handler's way to stop readEvents once it filled its result.
extern const base::Sentinel errWaitDone;

// Stops on session_destroyed of session, block_closed of block, and (with
// terminal) the terminal's child_exited of block; fills *result and returns
// errWaitDone then. Every other event is passed over.
eventHandler newBlockEndHandler(sdk::apitypes::SessionID session, sdk::apitypes::BlockID block, bool terminal,
                                std::shared_ptr<waitResult> result);

// Reads the queued and coming events until the block ends. duration only
// words a timeout: the caller limits the wait through ctx.
base::Result<waitResult> waitForBlockEnd(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                         bool terminal, std::chrono::nanoseconds duration,
                                         sdk::apitypes::SessionID session, sdk::apitypes::BlockID block);

waitResult waitResultForClosedBlock(bool terminal, const sdk::apitypes::BlockID& block);
waitResult waitResultForClosedWindow(const sdk::apitypes::WindowID& window);
waitResult waitResultForDestroyedSession(const sdk::apitypes::SessionID& session);
waitResult waitResultForChildExit(int64_t exitCode, std::string_view errorText);

// "wait timed out after %s: %w" when ctx's own deadline of a positive
// duration passed; otherwise classifyEventStreamError.
base::Error classifyWaitStreamError(const base::Context& ctx, base::Error err, std::chrono::nanoseconds duration);

// The subscribe step of a wait: the attach was made before.
base::Error nopSubscribe(const base::Context& ctx, sdk::apiclient::ControlClient& control);

// None for status 0; a child's own status as a childExitError; otherwise the
// message with its status.
base::Error waitExitError(const waitResult& result);

// A child of ctx, with a deadline when duration is positive.
base::Cancelable newWaitContext(const base::Context& ctx, std::chrono::nanoseconds duration);

// The payload compacted on one line, flushed when w can be.
base::Error writeWaitJSON(base::Writer& w, const base::json::Raw& payload);

}  // namespace internal::cli
