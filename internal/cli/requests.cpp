/*
 * Gives failed requests their exit status and wording, and implements the invoker under a
 * connection's typed API. InvokeRaw first looks in ahead_ for a matching call left there by
 * SendAhead, TakeEarly or Adopt and waits for its reply; otherwise it runs the App's hook and
 * sends the call. Both routes go through requestWithTimeout. mu_ guards ahead_ and is released
 * before a request is sent or awaited. classifyRequestError, tooOldError and requestTooLarge
 * return an error they do not recognise unchanged.
 */
#include "internal/cli/requests.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/format.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/control.h"

namespace internal::cli {
namespace {

constexpr std::string_view kFirstVersion = "0.1.0";
constexpr std::string_view kLargeRequestVersion = "0.1.0-preview.10";
constexpr int64_t kLargeRequestKiB = 1024;
// In bytes, like RequestTooLargeError's Limit, and not in KiB like the constant above: 65536 /
// 1024 = 64 KiB. Only a server at or below this limit draws the advice to use a later one.
constexpr int64_t kSmallRequestLimit = 65536;

// One method key and the codes that count as a refusal of it. An empty cell is filler, which
// tooOldError skips.
struct tooOldRow {
  std::string_view key;
  std::array<std::string_view, 2> codes;
};

// The answer codes by which a server that predates a method refuses it.
constexpr std::array<tooOldRow, 7> kTooOldCodes = {{
    {"client.list", {"method_not_found", "not_found"}},
    {"client.keymap", {"method_not_found", "not_found"}},
    {"session.move", {"method_not_found", ""}},
    {"client.inspect", {"method_not_found", ""}},
    {"client.perform", {"method_not_found", ""}},
    {"client.set_label", {"method_not_found", ""}},
    {"target.resolve client", {"method_not_found", "bad_request"}},
}};

}  // namespace

// ErrDeadlineExceeded stays in the chain, so base::Is still finds it behind the exit status and
// the text.
base::Error timeoutError(std::string_view label, std::chrono::nanoseconds limit) {
  return withExitStatus(1, base::Errorf("{} timed out after {}; increase --timeout: {}", label,
                                        base::FormatDuration(limit), base::ErrDeadlineExceeded));
}

base::Error classifyRequestError(base::Error err) {
  if (!err) return {};
  const auto* r = base::As<sdk::apitypes::StreamResponseError>(err);
  if (r != nullptr && r->Status == 404) return withExitStatus(3, err);
  return err;
}

base::Error tooOldError(base::Error err, std::string_view commandPath, std::string_view methodKey) {
  const auto* r = base::As<sdk::apitypes::StreamResponseError>(err);
  if (r == nullptr) return err;
  const std::string_view code = r->Code.String();
  for (const tooOldRow& row : kTooOldCodes) {
    if (row.key != methodKey) continue;
    for (std::string_view c : row.codes) {
      // Without the empty check, an answer that carries no code would match the filler cells and
      // be reported as a server that is too old.
      if (!c.empty() && c == code) {
        // This replaces err together with its status: a 404 that classifyRequestError marked 3
        // leaves here with 4, and the server's own message is gone.
        return withExitStatus(4, base::Errorf("this server is too old for {}; it needs Jov {} or later", commandPath,
                                              kFirstVersion));
      }
    }
  }
  return err;
}

namespace {

// Goes depth first, an answer before the ones it wraps. The pointers borrow from err's chain and
// last only as long as it does.
void collectReplies(const base::Error& err, std::vector<const sdk::apitypes::StreamResponseError*>* out) {
  if (!err) return;
  if (const auto* r = dynamic_cast<const sdk::apitypes::StreamResponseError*>(err.node())) out->push_back(r);
  for (const base::Error& cause : err.causes()) collectReplies(cause, out);
}

}  // namespace

std::string withoutReplyWrapping(const base::Error& err, std::string text) {
  std::vector<const sdk::apitypes::StreamResponseError*> replies;
  collectReplies(err, &replies);
  for (const auto* r : replies) {
    // Without a message the wrapping is all there is to show.
    if (r->Message.empty()) continue;
    std::string plain = r->Message;
    if (!r->Code.empty() && !r->Code.IsKnown()) plain += " (" + r->Code.String() + ")";
    const std::string wrapped = r->message();
    // The search resumes after the inserted text. Starting again at the same place would never end
    // if a message contained its own wrapped form.
    for (size_t at = text.find(wrapped); at != std::string::npos; at = text.find(wrapped, at + plain.size())) {
      text.replace(at, wrapped.size(), plain);
    }
  }
  return text;
}

base::Error requestTooLarge(base::Error err, std::string_view subject) {
  // The worded error keeps the original as its cause, so the As below would find that again;
  // testing for tooLargeError first is what stops a second wording.
  if (!err || base::As<tooLargeError>(err) != nullptr) return err;
  const auto* big = base::As<sdk::apiclient::RequestTooLargeError>(err);
  if (big == nullptr) return err;
  // The size rounds up so that one just over the limit does not read as equal to it: 65537 bytes
  // show as 65 KiB against a limit of 64.
  const int64_t size = (big->Size + 1023) / 1024;
  const int64_t limit = big->Limit / 1024;
  const bool small = big->Limit <= kSmallRequestLimit;
  const std::string advice =
      fmt::format("a server from Jov {} or later, which accepts {} KiB", kLargeRequestVersion, kLargeRequestKiB);
  std::string message;
  if (subject.empty()) {
    message = fmt::format("the request is too large to send: it is {} KiB, and the server accepts at most {} KiB", size,
                          limit);
    if (small) message += "; use " + advice;
  } else {
    message = fmt::format("{} are too large to send: the request is {} KiB, and the server accepts at most {} KiB; pass "
                          "less data",
                          subject, size, limit);
    if (small) message += ", or use " + advice;
  }
  return withExitStatus(1, base::MakeError<tooLargeError>(std::move(message), err));
}

// A call that was sent, or whose reply was already handed over, and that no InvokeRaw has claimed
// yet.
struct requestInvoker::aheadCall {
  std::string method;
  std::string args;
  sdk::apiclient::ControlClient::StartedCall call;
};

// Arguments are compared as text, so the same JSON with other spacing is another call. It locks
// mu_ itself, so a caller must not hold it.
bool requestInvoker::ahead(std::string_view method, std::string_view args) {
  std::lock_guard lock(mu_);
  return std::any_of(ahead_.begin(), ahead_.end(),
                     [&](const auto& a) { return a->method == method && a->args == args; });
}

void requestInvoker::TakeEarly(sdk::apiclient::ControlClient& control) {
  // StartedCall values are later awaited on inner, so those of any other client are not taken.
  if (static_cast<sdk::apiclient::Invoker*>(&control) != inner) return;
  for (auto& e : control.TakeEarly()) {
    auto sent = std::make_shared<aheadCall>(aheadCall{e.call.method, e.call.args, std::move(e.started)});
    std::lock_guard lock(mu_);
    ahead_.push_back(std::move(sent));
  }
}

void requestInvoker::Adopt(std::string method, std::string args, sdk::apitypes::StreamFrame reply) {
  auto* control = dynamic_cast<sdk::apiclient::ControlClient*>(inner);
  if (control == nullptr) return;
  // method is moved only on the next line, since Answered still reads it here.
  auto call = control->Answered(method, std::move(reply));
  auto sent = std::make_shared<aheadCall>(aheadCall{std::move(method), std::move(args), std::move(call)});
  std::lock_guard lock(mu_);
  ahead_.push_back(std::move(sent));
}

void requestInvoker::SendAhead(const base::Context& ctx, std::string_view method, std::string args) {
  auto* control = dynamic_cast<sdk::apiclient::ControlClient*>(inner);
  if (control == nullptr || ahead(method, args)) return;
  if (app->beforeRequest) app->beforeRequest(method, args);
  // A long request is written before this returns: the send is bounded as
  // the call's own would be.
  auto [sctx, cancel] = base::WithTimeout(ctx, app->RequestTimeout);
  auto started = control->StartRaw(sctx, method, args);
  // This ends the limit on the send only. The wait for the answer gets a new deadline in
  // InvokeRaw.
  cancel();
  if (!started) return;
  auto sent = std::make_shared<aheadCall>(aheadCall{std::string(method), std::move(args), std::move(*started)});
  std::lock_guard lock(mu_);
  ahead_.push_back(std::move(sent));
}

base::Result<std::string> requestInvoker::InvokeRaw(const base::Context& ctx, std::string_view method,
                                                    std::string_view args) {
  std::shared_ptr<aheadCall> sent;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(ahead_.begin(), ahead_.end(),
                           [&](const auto& a) { return a->method == method && a->args == args; });
    if (it != ahead_.end()) {
      sent = std::move(*it);
      // A record serves one call. A second identical call finds nothing here and goes out as a
      // request of its own.
      ahead_.erase(it);
    }
  }
  if (sent) {
    // The cast holds because records are added only after inner proved to be a ControlClient;
    // inner must not be swapped while any remain. The hook is not run on this path, as no new
    // request goes out.
    auto* control = static_cast<sdk::apiclient::ControlClient*>(inner);
    return requestWithTimeout(*app, ctx, std::string(method) + " request",
                              [&](const base::Context& c) { return control->AwaitRaw(c, sent->call); });
  }
  if (app->beforeRequest) app->beforeRequest(method, args);
  return requestWithTimeout(*app, ctx, std::string(method) + " request",
                            [&](const base::Context& c) { return inner->InvokeRaw(c, method, args); });
}

}  // namespace internal::cli
