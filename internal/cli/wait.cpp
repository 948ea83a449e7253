/*
 * Runs a command that blocks until a block, window or session ends and turns that end into an exit
 * status. A target name is resolved over a control connection, and the kind found picks one of
 * three waits. Each wait attaches to the session first, then asks for state where it needs any,
 * and only then reads events, so an end between two steps is still noticed. Event handlers fill a
 * shared waitResult and return errWaitDone to stop the loop; other errors are worded by
 * classifyWaitStreamError. The --for limit starts with the event reading, not with the requests
 * before it.
 */
#include "internal/cli/wait.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/text/format.h"
#include "base/text/strings.h"
#include "blocks/terminal/records.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "internal/cli/output.h"
#include "internal/cli/session_road.h"
#include "internal/rawjson/indent.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/target.h"
#include "sdk/apitypes/view.h"

namespace internal::cli {

// Not a failure: callers look for it with base::Is, so it is found even under text the loop adds
// to a handler's error, such as "processing event sequence 6: ".
constinit const base::Sentinel errWaitDone{"wait done"};

namespace {

template <class T>
base::json::Raw waitPayloadOf(const T& record) {
  // A failed encoding gives an empty payload instead of an error. Without --json the wait's status
  // is unaffected; with it, writeWaitJSON refuses the blank text.
  auto text = base::json::Marshal(record);
  return base::json::Raw{text ? std::move(*text) : std::string()};
}

// The help page test compares this text line for line with help_wait.txt, so an edit here needs
// the same edit there. The modulo 256 it promises is done in waitResultForChildExit.
constexpr std::string_view kWaitLong =
    "Wait for a block, window, or session to end.\n"
    "\n"
    "Targets may be IDs, labels, ID suffixes, or a window's one-based position. If a\n"
    "target matches more than one resource, use a full ID.\n"
    "\n"
    "For a terminal block, wait returns the child process's exit status. It does not\n"
    "wait for the block itself to close, so it also works with terminals created with\n"
    "--keep-open.\n"
    "\n"
    "If a terminal closes before reporting a child exit, wait returns 1. A block that\n"
    "closes just as wait starts also returns 1, because Jov can no longer tell what\n"
    "kind of block it was. A target that was already closed when wait started is\n"
    "reported as not found, with status 3.\n"
    "\n"
    "If Jov cannot determine a terminal child's exit status, wait returns 1. Statuses\n"
    "above 255 are reduced modulo 256 to match shell behavior. A child's status is\n"
    "returned even when it matches one Jov uses for its own errors, such as 2 for a\n"
    "bad command line. With --json, a bad command line writes nothing to stdout,\n"
    "while a child's exit writes its payload.\n"
    "\n"
    "Waiting for any other block, a window, or a session succeeds when that resource\n"
    "closes or is destroyed.\n"
    "\n"
    "By default, wait runs until the target ends or the server disconnects. Use --for\n"
    "to limit the wait. The global --timeout still limits connections and individual\n"
    "API requests, but it does not limit event delivery. With --json, the command\n"
    "writes the payload that ended the wait as one line of JSON.\n"
    "\n"
    "Examples:\n"
    "  jov wait c2a9f3\n"
    "  jov wait build\n"
    "  jov wait 2 -s work\n"
    "  jov wait --for 10m $B || echo timed out";

// Reads events under a wait cancellation of its own until handler fills
// *result; how the loop ended otherwise is worded by classifyWaitStreamError.
base::Result<waitResult> waitFollowEvents(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                          std::chrono::nanoseconds duration, const std::shared_ptr<waitResult>& result,
                                          const eventHandler& handler) {
  auto [wctx, cancel] = newWaitContext(ctx, duration);
  base::Error err = readEvents(wctx, control, nopSubscribe, handler);
  // *result holds a real end only when the loop stopped on errWaitDone; after another error it is
  // still the default success value and must not be returned. wctx is classified before cancel(),
  // while its Err() still tells how the loop ended.
  base::Result<waitResult> out =
      base::Is(err, errWaitDone) ? base::Result<waitResult>(*result)
                                 : base::Unexpected(classifyWaitStreamError(wctx, std::move(err), duration));
  cancel();
  return out;
}

// Stops on session_destroyed of session and on window_closed of window in
// it: the server sends window_closed whenever the window leaves its session.
eventHandler waitWindowEndHandler(sdk::apitypes::SessionID session, sdk::apitypes::WindowID window,
                                  std::shared_ptr<waitResult> result) {
  // session_destroyed arrives on its own, while window_closed comes wrapped in a SessionEvent that
  // names its session. Returning no error keeps the loop reading.
  return [session, window, result](const sdk::apitypes::Event& ev, std::string_view) -> base::Error {
    if (const auto* destroyed = std::get_if<sdk::apitypes::SessionDestroyed>(&ev)) {
      if (destroyed->SessionID != session) return {};
      *result = waitResultForDestroyedSession(session);
      return errWaitDone;
    }
    const auto* wrapped = std::get_if<sdk::apitypes::SessionEvent>(&ev);
    if (wrapped == nullptr || wrapped->SessionID != session || !wrapped->Event) return {};
    const auto* closed = std::get_if<sdk::apitypes::WindowClosed>(&*wrapped->Event);
    if (closed == nullptr || closed->WindowID != window) return {};
    *result = waitResultForClosedWindow(window);
    return errWaitDone;
  };
}

eventHandler waitSessionEndHandler(sdk::apitypes::SessionID session, std::shared_ptr<waitResult> result) {
  return [session, result](const sdk::apitypes::Event& ev, std::string_view) -> base::Error {
    const auto* destroyed = std::get_if<sdk::apitypes::SessionDestroyed>(&ev);
    if (destroyed == nullptr || destroyed->SessionID != session) return {};
    *result = waitResultForDestroyedSession(session);
    return errWaitDone;
  };
}

// A session-gone answer of session.attach is an end, not a failure: the
// session went between resolution and attach.
base::Result<std::optional<waitResult>> waitAttach(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                                   const sdk::apitypes::SessionID& session) {
  // An empty optional means attached, go on; a filled one means the wait is over with success. The
  // attach answer's view is dropped here, so waitForWindow asks for its own.
  auto attached = attachSession(ctx, control, session);
  if (attached) return std::optional<waitResult>();
  if (base::Is(attached.error(), sdk::apiclient::ErrSessionGone)) {
    return std::optional<waitResult>(waitResultForDestroyedSession(session));
  }
  return base::Unexpected(std::move(attached).error());
}

}  // namespace

std::vector<std::string> waitTargetKinds(const scopeOptions& scope) {
  // The window scope is tested first because it is the narrower one: with both -s work and -w logs
  // given, just blocks are asked for.
  if (!scope.window.empty()) return {"block"};
  if (!scope.session.empty()) return {"block", "window"};
  return {"block", "window", "session"};
}

std::unique_ptr<command::Command> newWaitCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("wait TARGET", "Wait for a block, window, or session to end");
  cmd->long_text = std::string(kWaitLong);
  cmd->group = "automation";
  cmd->args = command::ExactArgs(1);
  cmd->Options().sorted = false;
  // Both closures share these options: the parser fills them through the pointers registered in
  // add_options, and run reads them afterwards.
  auto o = std::make_shared<waitOptions>();
  cmd->add_options = [o](command::Command& self) {
    blockScopeFlags(self, &o->scope);
    // No limit is the default, and help shows no default for it.
    self.Options().Duration(&o->waitTimeout, "for", 0, {}, "give up after `DURATION`").default_text.clear();
    self.Options().Bool(&o->jsonOutput, "json", 0, false, "output the terminating payload as JSON");
  };
  cmd->run = [&app, o](command::Command& self, const command::Args& args) -> base::Error {
    JOV_CHECK_ERR(checkTarget(args[0]));
    JOV_CHECK_ERR(o->scope.validate());
    const command::Option* limit = self.Options().Find("for");
    // Leaving --for out and passing --for 0 both give a zero waitTimeout, which further on means
    // no limit. The given flag tells them apart, so an explicit 0 is refused rather than waiting
    // without end.
    if (limit != nullptr && limit->given && o->waitTimeout <= std::chrono::nanoseconds::zero()) {
      return base::New("--for must be greater than zero");
    }
    return runWait(app, self, args[0], *o);
  };
  return cmd;
}

namespace {

base::Result<waitResult> waitForTarget(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                       const sdk::apitypes::TargetCandidate& target, const waitOptions& o) {
  if (target.Kind == "block") return waitForBlock(ctx, control, target, o);
  if (target.Kind == "window") return waitForWindow(ctx, control, target, o);
  if (target.Kind == "session") return waitForSession(ctx, control, target, o);
  return base::Unexpected(base::Errorf("unsupported wait target kind {}", base::Quote(target.Kind)));
}

}  // namespace

base::Error runWait(App& app, command::Command& cmd, std::string_view target, const waitOptions& o) {
  const base::Context& ctx = cmd.context();
  // Filled only when the callback ends without error; JOV_CHECK_ERR returns otherwise, so the
  // dereferences below have a value.
  std::optional<waitResult> ended;
  JOV_CHECK_ERR(withControl(app, ctx, [&](sdk::apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto found, app.resolveAnyTarget(ctx, control, waitTargetKinds(o.scope), target,
                                                          o.scope.session, o.scope.window));
    JOV_ASSIGN_OR_RETURN(ended, waitForTarget(ctx, control, found, o));
    return {};
  }));
  // Written before the status is decided: a failing child's payload and its
  // message both appear.
  if (o.jsonOutput) JOV_CHECK_ERR(withExitStatus(1, writeWaitJSON(cmd.Out(), ended->payload)));
  return waitExitError(*ended);
}

blockInView blockCreatorInView(const sdk::apitypes::SessionView& view, const sdk::apitypes::BlockID& block) {
  for (const auto& window : view.Windows) {
    for (const auto& layer : window.Layers) {
      for (const auto& b : layer.Blocks) {
        if (b.BlockID == block) return {true, b.CreatorName};
      }
    }
  }
  // Found false with an empty creator, which waitForBlock reads as not a terminal.
  return {};
}

base::Result<waitResult> waitForBlock(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                      const sdk::apitypes::TargetCandidate& target, const waitOptions& o) {
  // A session already gone at this attach is returned as an error, status 3, where a window or
  // session wait would succeed.
  JOV_ASSIGN_OR_RETURN(auto attached, attachSession(ctx, control, target.SessionID));
  // From here on the session's events queue; the view was read after that
  // began, and describe after it too.
  blockInView seen = blockCreatorInView(attached.View, target.BlockID);
  bool described = false;
  // Describe is asked as well because a detached block is missing from the view. Its answer wins
  // over the view's; status 3 (not found) leaves the view's answer standing, and another failure
  // ends the command.
  auto desc = sdk::apiclient::SessionDescribeBlock(
      ctx, control.Api(), sdk::apitypes::SessionDescribeBlockInput{target.SessionID, target.BlockID});
  if (desc) {
    described = true;
    seen = {true, desc->Block.CreatorName};
  } else if (ExitStatus(desc.error()) != 3) {
    return base::Unexpected(withExitStatus(1, std::move(desc).error()));
  }
  const bool terminal = seen.creatorName == kTerminalCreatorName;
  // A block described as a terminal is asked for a recorded exit first. One known to the view
  // alone, or no terminal, is waited on by events. One in neither place gets only the events
  // already queued. A terminal that just the view knows still counts as one, so closing without an
  // exit gives it status 1.
  if (described && terminal) return waitForTerminalBlock(ctx, control, target, o);
  // The limit starts here: with --for 50ms and a slow describe, the full 50 ms are still left for
  // events.
  auto [wctx, cancel] = newWaitContext(ctx, o.waitTimeout);
  auto r = seen.found ? waitForBlockEnd(wctx, control, terminal, o.waitTimeout, target.SessionID, target.BlockID)
                      : missingBlockResult(wctx, control, target, o.waitTimeout);
  cancel();
  return r;
}

base::Result<std::optional<blocks::terminal::ChildExited>> terminalLastExit(const base::Context& ctx,
                                                                             sdk::apiclient::ControlClient& control,
                                                                             const sdk::apitypes::TargetCandidate& target) {
  sdk::apitypes::BlockMethodInput in;
  in.SessionID = target.SessionID;
  in.BlockID = target.BlockID;
  in.Method = "process";
  in.Args = base::json::Raw{"{}"};
  auto raw = sdk::apiclient::BlockMethod(ctx, control.Api(), in);
  if (!raw) return base::Unexpected(withExitStatus(1, std::move(raw).error()));
  // A blank answer and a null last_exit both come out as an empty optional, meaning no exit is
  // recorded.
  if (base::TrimSpace(raw->text).empty()) return std::optional<blocks::terminal::ChildExited>();
  blocks::terminal::ProcessResp resp;
  if (base::Error err = base::json::Unmarshal(raw->text, resp)) {
    return base::Unexpected(withExitStatus(1, base::Errorf("decoding terminal process response: {}", err)));
  }
  return std::move(resp.LastExit);
}

base::Result<waitResult> waitForTerminalBlock(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                              const sdk::apitypes::TargetCandidate& target, const waitOptions& o) {
  // Asked after the attach, so an exit is either in this answer or arrives as an event. An exit
  // found in both is taken from here, and the queue is not read.
  auto last = terminalLastExit(ctx, control, target);
  // A block or method gone meanwhile leaves its end to the events.
  if (!last && ExitStatus(last.error()) != 3) return base::Unexpected(std::move(last).error());
  if (last && *last) return waitResultForChildExit((*last)->ExitCode, (*last)->Error);
  auto [wctx, cancel] = newWaitContext(ctx, o.waitTimeout);
  auto r = waitForBlockEnd(wctx, control, true, o.waitTimeout, target.SessionID, target.BlockID);
  cancel();
  return r;
}

base::Result<waitResult> missingBlockResult(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                            const sdk::apitypes::TargetCandidate& target,
                                            std::chrono::nanoseconds duration) {
  auto result = std::make_shared<waitResult>();
  // Already cancelled: the loop hands out what is queued, then stops.
  auto [queuedOnly, cancel] = base::WithCancel(ctx);
  cancel();
  // true treats the block as a terminal although its kind is unknown, so a queued child_exited can
  // still supply a status; the handler checks the creator named in the event. With exit code 5 and
  // then block_closed queued, the wait ends with 5.
  base::Error err = readEvents(queuedOnly, control, nopSubscribe,
                               newBlockEndHandler(target.SessionID, target.BlockID, true, result));
  if (base::Is(err, errWaitDone)) return *result;
  // What kind of block it was can no longer be told.
  if (base::Is(err, base::ErrCanceled) && !ctx.Err()) return waitResultForClosedBlock(true, target.BlockID);
  return base::Unexpected(classifyWaitStreamError(ctx, std::move(err), duration));
}

base::Result<waitResult> waitForWindow(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                       const sdk::apitypes::TargetCandidate& target, const waitOptions& o) {
  const sdk::apitypes::SessionID session = target.SessionID;
  const sdk::apitypes::WindowID window = target.WindowID;
  JOV_ASSIGN_OR_RETURN(auto gone, waitAttach(ctx, control, session));
  if (gone) return std::move(*gone);
  // Asked after the attach, so a window still listed here can only close later, as an event.
  auto view = sdk::apiclient::SessionView(ctx, control.Api(), sdk::apitypes::SessionViewInput{session});
  if (!view) {
    // Status 3 means the session went after the attach. The window went with it, so this is a
    // success, reported with the window's payload.
    if (ExitStatus(view.error()) != 3) return base::Unexpected(withExitStatus(1, std::move(view).error()));
    return waitResultForClosedWindow(window);
  }
  // A window gone between resolution and attach has ended already.
  const bool there = std::any_of(view->Windows.begin(), view->Windows.end(),
                                 [&](const sdk::apitypes::WindowView& w) { return w.WindowID == window; });
  if (!there) return waitResultForClosedWindow(window);
  auto result = std::make_shared<waitResult>();
  return waitFollowEvents(ctx, control, o.waitTimeout, result, waitWindowEndHandler(session, window, result));
}

base::Result<waitResult> waitForSession(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                        const sdk::apitypes::TargetCandidate& target, const waitOptions& o) {
  const sdk::apitypes::SessionID session = target.SessionID;
  // No state is read after this attach: its success shows the session was there, and the end can
  // then come only as session_destroyed.
  JOV_ASSIGN_OR_RETURN(auto gone, waitAttach(ctx, control, session));
  if (gone) return std::move(*gone);
  auto result = std::make_shared<waitResult>();
  return waitFollowEvents(ctx, control, o.waitTimeout, result, waitSessionEndHandler(session, result));
}

waitResult waitResultForClosedBlock(bool terminal, const sdk::apitypes::BlockID& block) {
  waitResult r;
  r.payload = waitPayloadOf(sdk::apitypes::BlockClosed{block});
  // Other blocks keep the default status 0, since closing is the end waited for. A terminal that
  // closes first never told its child's status, so it counts as failed.
  if (terminal) {
    r.exitStatus = 1;
    r.errorMessage = "block " + formatShortID(block) + " closed";
  }
  return r;
}

waitResult waitResultForClosedWindow(const sdk::apitypes::WindowID& window) {
  waitResult r;
  r.payload = waitPayloadOf(sdk::apitypes::WindowClosed{window});
  return r;
}

waitResult waitResultForDestroyedSession(const sdk::apitypes::SessionID& session) {
  waitResult r;
  r.payload = waitPayloadOf(sdk::apitypes::SessionDestroyed{session});
  return r;
}

waitResult waitResultForChildExit(int64_t exitCode, std::string_view errorText) {
  waitResult r;
  r.payload = waitPayloadOf(blocks::terminal::ChildExited{exitCode, std::string(errorText)});
  // A negative code carries no exit status, such as -1 with "signal: killed"; it becomes a plain 1
  // and is not marked as the child's own.
  r.childExited = exitCode >= 0;
  if (exitCode < 0) {
    r.exitStatus = 1;
  } else {
    // Keeps the low eight bits: 256 becomes 0 and so a success, 257 becomes 1, 130 stays 130. The
    // payload built above still holds the full code.
    r.exitStatus = static_cast<int>(exitCode & 0xff);
  }
  r.errorMessage = std::string(errorText);
  if (r.errorMessage.empty() && r.exitStatus != 0) {
    r.errorMessage = fmt::format("child exited with status {}", r.exitStatus);
  }
  return r;
}

eventHandler newBlockEndHandler(sdk::apitypes::SessionID session, sdk::apitypes::BlockID block, bool terminal,
                                std::shared_ptr<waitResult> result) {
  return [session, block, terminal, result](const sdk::apitypes::Event& ev, std::string_view) -> base::Error {
    if (const auto* destroyed = std::get_if<sdk::apitypes::SessionDestroyed>(&ev)) {
      if (destroyed->SessionID != session) return {};
      *result = waitResultForDestroyedSession(session);
      // Only status and message change for a terminal; the payload stays the session's, since that
      // is what ended the wait.
      if (terminal) {
        result->exitStatus = 1;
        result->errorMessage = "session " + formatShortID(session) + " destroyed";
      }
      return errWaitDone;
    }
    const auto* wrapped = std::get_if<sdk::apitypes::SessionEvent>(&ev);
    if (wrapped == nullptr || wrapped->SessionID != session || !wrapped->Event) return {};
    if (const auto* closed = std::get_if<sdk::apitypes::BlockClosed>(&*wrapped->Event)) {
      if (closed->BlockID != block) return {};
      *result = waitResultForClosedBlock(terminal, block);
      return errWaitDone;
    }
    // The creator is compared as well as the name, since another creator's event may also be
    // called child_exited. For a block that is no terminal, such events are ignored and only its
    // closing or its session's end counts.
    const auto* be = std::get_if<sdk::apitypes::BlockEvent>(&*wrapped->Event);
    if (!terminal || be == nullptr || be->BlockID != block || be->CreatorName != kTerminalCreatorName ||
        be->Name != "child_exited") {
      return {};
    }
    blocks::terminal::ChildExited exited;
    if (base::Error err = base::json::Unmarshal(be->Payload.text, exited)) {
      return base::Errorf("decoding terminal child exit: {}", err);
    }
    *result = waitResultForChildExit(exited.ExitCode, exited.Error);
    // Replaces the re-encoded payload with the one received, so --json prints the fields the
    // server sent, even those ChildExited lacks.
    result->payload = be->Payload;
    return errWaitDone;
  };
}

base::Result<waitResult> waitForBlockEnd(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                         bool terminal, std::chrono::nanoseconds duration,
                                         sdk::apitypes::SessionID session, sdk::apitypes::BlockID block) {
  auto result = std::make_shared<waitResult>();
  // Unlike waitFollowEvents, this makes no context of its own: the caller sets the limit on ctx
  // and cancels it after the return.
  base::Error err = readEvents(ctx, control, nopSubscribe, newBlockEndHandler(session, block, terminal, result));
  if (base::Is(err, errWaitDone)) return *result;
  return base::Unexpected(classifyWaitStreamError(ctx, std::move(err), duration));
}

base::Error classifyWaitStreamError(const base::Context& ctx, base::Error err, std::chrono::nanoseconds duration) {
  // Without --for a passed deadline is not called a wait timeout. An interrupt leaves ctx
  // cancelled, not past its deadline, so it goes on to classifyEventStreamError.
  if (duration > std::chrono::nanoseconds::zero() && base::Is(ctx.Err(), base::ErrDeadlineExceeded)) {
    return withExitStatus(1, base::Errorf("wait timed out after {}: {}", base::FormatDuration(duration), err));
  }
  return classifyEventStreamError(std::move(err));
}

base::Error nopSubscribe(const base::Context&, sdk::apiclient::ControlClient&) { return {}; }

base::Error waitExitError(const waitResult& result) {
  if (result.exitStatus == 0) return {};
  std::string message = result.errorMessage;
  // The results built above set a message with each non-zero status; this covers a waitResult
  // filled by other code.
  if (message.empty()) message = fmt::format("wait ended with status {}", result.exitStatus);
  // Marked as the child's own so that a 2 brings no usage hint and a 130 is not shown as an
  // interrupt.
  if (result.childExited) return childExit(result.exitStatus, base::New(std::move(message)));
  return withExitStatus(result.exitStatus, base::New(std::move(message)));
}

base::Cancelable newWaitContext(const base::Context& ctx, std::chrono::nanoseconds duration) {
  // Both branches return a cancel function, so callers can call it without asking whether a limit
  // was set.
  if (duration <= std::chrono::nanoseconds::zero()) return base::WithCancel(ctx);
  return base::WithTimeout(ctx, duration);
}

base::Error writeWaitJSON(base::Writer& w, const base::json::Raw& payload) {
  if (base::TrimSpace(payload.text).empty()) return base::New("wait completed without a JSON payload");
  // Only whitespace goes: { "exit_code": 0 } is printed as {"exit_code":0}.
  auto compact = rawjson::Compact(payload.text);
  if (!compact) return base::Errorf("compacting wait JSON: {}", compact.error());
  return base::WriteString(w, *compact + "\n");
}

}  // namespace internal::cli
