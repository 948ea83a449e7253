// Per-request time limits and the wording of failed requests.
//
//   auto status = requestWithTimeout(app, ctx, "server status request",
//                                    [&](const base::Context& c) { return conn.Status(c, ""); });
//
// Every typed call through a connection from App::connect already runs
// under requestInvoker; requestWithTimeout is for the other routes.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/cli/app.h"
#include "sdk/apiclient/invoke.h"

namespace sdk::apitypes {
struct StreamFrame;
}  // namespace sdk::apitypes

namespace internal::cli {

// "%s timed out after %s; increase --timeout: %w", status 1.
base::Error timeoutError(std::string_view label, std::chrono::nanoseconds limit);
// A server answer of status 404 gets status 3.
base::Error classifyRequestError(base::Error err);
// "this server is too old for %s; it needs Jov %s or later" (status 4) when
// the answer's code means the server lacks methodKey; err otherwise.
base::Error tooOldError(base::Error err, std::string_view commandPath, std::string_view methodKey);
// An over-large request in KiB, worded once; subject may be empty.
base::Error requestTooLarge(base::Error err, std::string_view subject);
// The text of err for people: every server answer in the chain reads as its
// message (and its code, when this build does not know it) instead of the
// request ID, status and code the client library wraps it in.
//
//   `creating window: stream response "control-4" failed: busy (status=409 code=conflict)`
//   becomes `creating window: busy`.
std::string withoutReplyWrapping(const base::Error& err, std::string text);

// A request-too-large failure in KiB.
class tooLargeError final : public base::ErrorNode {
 public:
  tooLargeError(std::string message, base::Error err) : message_(std::move(message)), err_(std::move(err)) {}
  std::string message() const override { return message_; }
  std::span<const base::Error> causes() const override { return {&err_, 1}; }

 private:
  std::string message_;
  base::Error err_;
};

// Runs call under its own deadline of app.RequestTimeout. A failure after
// the deadline passed is a time-out; an interrupt is never one.
template <class F>
auto requestWithTimeout(const App& app, const base::Context& ctx, std::string_view label, F&& call)
    -> decltype(call(ctx)) {
  using R = decltype(call(ctx));
  auto [rctx, cancel] = base::WithTimeout(ctx, app.RequestTimeout);
  R result = call(rctx);
  cancel();
  if (!result) {
    if (base::Is(rctx.Err(), base::ErrDeadlineExceeded)) {
      return base::Unexpected(timeoutError(label, app.RequestTimeout));
    }
    return base::Unexpected(classifyRequestError(std::move(result).error()));
  }
  return result;
}

// The invoker under a connection's typed API: the App's hook, then the
// request under its own deadline. It does not own the wrapped client, whose
// API it is, so no cycle keeps either alive.
//
// A call can also be sent ahead of its turn (SendAhead), over a control
// client, when it depends on nothing the calls before it answer: the call
// made in its turn with the same method and arguments then waits for that
// reply instead of sending again, under its own deadline counted from then,
// and sees exactly what it would have seen. A call sent ahead that is never
// made in its turn is left unanswered and unreported.
class requestInvoker final : public sdk::apiclient::Invoker {
 public:
  requestInvoker(sdk::apiclient::Invoker* inner, const App* app) : inner(inner), app(app) {}
  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override;
  // Sends method with args now, the App's hook first. Nothing is sent when
  // the wrapped client is not a control client; a failure to send is
  // dropped, and the call is made in its turn as if never sent ahead.
  // A call already sent ahead with the same method and args is not sent
  // again.
  void SendAhead(const base::Context& ctx, std::string_view method, std::string args);
  // Takes the calls the control client wrote behind its hello as sent
  // ahead (their hook ran before the connection was made).
  void TakeEarly(sdk::apiclient::ControlClient& control);
  // Takes reply, which came inside another, as the reply of the call of
  // method with args: that call, made in its turn, sends nothing and gets
  // it. Nothing when the wrapped client is not a control client.
  void Adopt(std::string method, std::string args, sdk::apitypes::StreamFrame reply);

  sdk::apiclient::Invoker* inner;
  const App* app;

 private:
  struct aheadCall;
  bool ahead(std::string_view method, std::string_view args);
  std::mutex mu_;
  std::vector<std::shared_ptr<aheadCall>> ahead_;
};

}  // namespace internal::cli
