#include "internal/cli/wait.h"

#include <variant>

#include <fmt/format.h>

#include "base/text/format.h"
#include "base/text/strings.h"
#include "blocks/terminal/records.h"
#include "internal/cli/errors.h"
#include "internal/cli/output.h"
#include "internal/rawjson/indent.h"
#include "sdk/apiclient/control.h"

namespace internal::cli {

constinit const base::Sentinel errWaitDone{"wait done"};

namespace {

template <class T>
base::json::Raw waitPayloadOf(const T& record) {
  auto text = base::json::Marshal(record);
  return base::json::Raw{text ? std::move(*text) : std::string()};
}

}  // namespace

waitResult waitResultForClosedBlock(bool terminal, const sdk::apitypes::BlockID& block) {
  waitResult r;
  r.payload = waitPayloadOf(sdk::apitypes::BlockClosed{block});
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
  r.childExited = exitCode >= 0;
  if (exitCode < 0) {
    r.exitStatus = 1;
  } else {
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
    result->payload = be->Payload;
    return errWaitDone;
  };
}

base::Result<waitResult> waitForBlockEnd(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                         bool terminal, std::chrono::nanoseconds duration,
                                         sdk::apitypes::SessionID session, sdk::apitypes::BlockID block) {
  auto result = std::make_shared<waitResult>();
  base::Error err = readEvents(ctx, control, nopSubscribe, newBlockEndHandler(session, block, terminal, result));
  if (base::Is(err, errWaitDone)) return *result;
  return base::Unexpected(classifyWaitStreamError(ctx, std::move(err), duration));
}

base::Error classifyWaitStreamError(const base::Context& ctx, base::Error err, std::chrono::nanoseconds duration) {
  if (duration > std::chrono::nanoseconds::zero() && base::Is(ctx.Err(), base::ErrDeadlineExceeded)) {
    return withExitStatus(1, base::Errorf("wait timed out after {}: {}", base::FormatDuration(duration), err));
  }
  return classifyEventStreamError(std::move(err));
}

base::Error nopSubscribe(const base::Context&, sdk::apiclient::ControlClient&) { return {}; }

base::Error waitExitError(const waitResult& result) {
  if (result.exitStatus == 0) return {};
  std::string message = result.errorMessage;
  if (message.empty()) message = fmt::format("wait ended with status {}", result.exitStatus);
  if (result.childExited) return childExit(result.exitStatus, base::New(std::move(message)));
  return withExitStatus(result.exitStatus, base::New(std::move(message)));
}

base::Cancelable newWaitContext(const base::Context& ctx, std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return base::WithCancel(ctx);
  return base::WithTimeout(ctx, duration);
}

base::Error writeWaitJSON(base::Writer& w, const base::json::Raw& payload) {
  if (base::TrimSpace(payload.text).empty()) return base::New("wait completed without a JSON payload");
  auto compact = rawjson::Compact(payload.text);
  if (!compact) return base::Errorf("compacting wait JSON: {}", compact.error());
  return base::WriteString(w, *compact + "\n");
}

}  // namespace internal::cli
