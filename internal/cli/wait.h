// Waiting on a control connection for a block to end, and turning how it
// ended into the command's outcome. The caller attaches the connection to
// the block's session before the block can end, so the end is either queued
// already or still to come.
//
//   JOV_ASSIGN_OR_RETURN(waitResult r, waitForBlockEnd(ctx, *control, true, {}, session, block));
//   return waitExitError(r);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "internal/cli/events.h"
#include "sdk/apitypes/ids.h"

namespace internal::cli {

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
