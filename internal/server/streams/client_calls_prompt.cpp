// Prompts: one question put at once to every connected app that is not
// already showing one; the first answer wins and the others are told that
// the prompt ended.
#include <mutex>

#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "internal/server/streams/client_calls_stream.h"

namespace internal::server {
namespace {

// These words reach the script as PromptAnswer.Reason; two of them, timeout and cancelled, also go
// to clients as the reason a prompt ended. An empty Reason means there is a real answer, so none
// of them may be empty.
constexpr std::string_view kReasonNoClient = "no_client";
constexpr std::string_view kReasonBusy = "busy";
constexpr std::string_view kReasonUnsupported = "unsupported";
constexpr std::string_view kReasonTimeout = "timeout";
constexpr std::string_view kReasonCancelled = "cancelled";

// One prompt put to several clients.
class sharedPrompt {
 public:
  // Ranks above pendingCalls.mu (100), because admit locks this mutex while a stream's call table
  // is already locked.
  static constexpr base::LockRank kRank{110, "sharedPrompt.mu"};

  // Under the asked stream's call table lock: whether the answer is taken.
  // The first result stops the prompt; an error answer leaves it running.
  bool admit(bool hasResult) {
    // Every asked stream has its own table lock, so two clients can answer at the same moment.
    // This mutex picks one: the first result sets stopped_, and later results and errors get
    // false.
    std::lock_guard l(mu_);
    if (stopped_) return false;
    if (hasResult) stopped_ = true;
    return true;
  }
  // Whether this call stopped it.
  bool stop() {
    // True for the first caller only, and false as well when a result was admitted before.
    // runPrompt relies on that false to learn that an answer is on its way and must not be
    // dropped.
    std::lock_guard l(mu_);
    return !std::exchange(stopped_, true);
  }

 private:
  base::Mutex mu_{kRank};
  bool stopped_ = false;
};

// One prompt sent to one client.
struct promptCall {
  StreamPtr stream;
  std::string id;
  replyQueue reply;
  base::SignalView connDone;  // the connection the event went out on stops receiving
};

// Only a call that ended as stopped is told of the end, since its client may still show the
// prompt. The last two count as gone in promptFailures.
enum class promptOutcome { replied, stopped, connectionEnded, streamClosed };

struct promptCallResult {
  size_t call = 0;
  promptOutcome outcome = promptOutcome::stopped;
  callReply reply;
};

struct promptFailures {
  int gone = 0;
  std::string first;
  // Keeps the first reason in order of arrival, not in order of the clients asked. An unsupported
  // client is passed over so that a more telling failure from another one can be reported.
  void add(const base::Error& err) {
    std::string reason = promptAnswer({}, err).Reason;
    if (first.empty() && reason != kReasonUnsupported) first = std::move(reason);
  }
};

promptCallResult waitPromptCall(const promptCall& c, size_t index, const base::SignalView& stop) {
  promptCallResult r{index, promptOutcome::stopped, {}};
  // The position in this list is the value tested below: 0 the reply, 1 the stop, 2 the stream's
  // end, 3 the connection's end.
  const int which = base::WaitAny({c.reply.Readable(), stop, c.stream->context(), c.connDone});
  if (which == 0) {
    if (auto got = c.reply.TryRecv()) {
      r.outcome = promptOutcome::replied;
      r.reply = std::move(*got);
      return r;
    }
  }
  // An answer may have been taken from the table just as another signal woke this wait. abandon
  // removes the entry and returns such an answer, so an admitted result still arrives as replied
  // and is not lost.
  if (auto got = c.stream->calls().pending.abandon(c.id, c.reply)) {
    r.outcome = promptOutcome::replied;
    r.reply = std::move(*got);
    return r;
  }
  r.outcome = which == 2 ? promptOutcome::streamClosed
              : which == 3 ? promptOutcome::connectionEnded
                           : promptOutcome::stopped;
  return r;
}

void notifyEnded(const promptCall& c, const base::Logger& log, std::string_view reason) {
  if (c.connDone.IsClosed()) return;
  auto sent = c.stream->sendEventOnConn(
      apitypes::ClientPromptEnded{c.id, apitypes::PromptEndReason(std::string(reason))});
  if (!sent) {
    log.Debug("client prompt end not sent", {"client_id", c.stream->ID().String()}, {"call_id", c.id},
              {"err", sent.error().message()});
  }
}

void runPrompt(StreamServer& server, const base::Context& ctx, std::shared_ptr<sharedPrompt> shared,
               std::chrono::nanoseconds limit, std::vector<promptCall> calls, base::Chan<PromptAnswer> answer) {
  // Room for one result per call, and each wait sends exactly one, so TrySend finds space even
  // when nobody is receiving.
  base::Chan<promptCallResult> results(calls.size());
  base::Signal stop;
  for (size_t i = 0; i < calls.size(); i++) {
    base::Go("client-prompt-wait", [c = calls[i], i, stop, results] {
      (void)results.TrySend(waitPromptCall(c, i, stop));
    });
  }
  base::Timer timer = server.clock().NewTimer(limit);
  std::vector<std::optional<promptOutcome>> outcomes(calls.size());
  size_t outstanding = calls.size();
  std::optional<size_t> winner;
  std::string ending;
  PromptAnswer out;
  promptFailures failures;
  bool settling = false;  // an answer was admitted before the prompt could be stopped
  // Must run once for each result: it frees the client for its next prompt and counts down
  // outstanding, on which both loops depend.
  auto record = [&](promptCallResult r) {
    outcomes[r.call] = r.outcome;
    calls[r.call].stream->calls().prompting.store(false);
    outstanding--;
    return r;
  };
  for (;;) {
    const int which = settling ? 0 : base::WaitAny({results.Readable(), ctx, timer.Fired()});
    if (which == 1 || which == 2) {
      // Winning the stop means no result was admitted and none will be, so the prompt can end
      // here. Losing it means a client has already been told its answer was accepted; the loop
      // then ignores time and cancellation and waits for that answer.
      if (shared->stop()) {
        ending = which == 1 ? kReasonCancelled : kReasonTimeout;
        out.Reason = ending;
        break;
      }
      settling = true;
      continue;
    }
    auto got = settling ? results.Recv(base::Background()) : results.TryRecv();
    if (!got) continue;
    promptCallResult r = record(std::move(*got));
    // A result marked as cancelled by the person wins too: the others are told "answered", while
    // the script receives the reason "cancelled".
    if (r.outcome == promptOutcome::replied && !r.reply.err) {
      winner = r.call;
      ending = "answered";
      out = promptAnswer(r.reply.result, {});
      break;
    }
    if (r.outcome == promptOutcome::replied) {
      failures.add(r.reply.err);
    } else {
      failures.gone++;
    }
    if (outstanding == 0) {
      shared->stop();
      // A client's own failure goes first, then no_client, then unsupported. With one app
      // answering not_supported and another disconnected, first is empty and gone is 1, so the
      // reason is no_client.
      out.Reason = !failures.first.empty() ? failures.first
                   : failures.gone > 0     ? std::string(kReasonNoClient)
                                           : std::string(kReasonUnsupported);
      break;
    }
  }
  timer.Stop();
  // Releases the waits still running. The loop below then collects them, which clears their
  // prompting flags and fills in outcomes before anyone is notified or the answer is sent.
  stop.Close();
  while (outstanding > 0) {
    auto got = results.Recv(base::Background());
    if (!got) break;
    record(std::move(*got));
  }
  // Empty when every call failed by itself; then no client is left showing the prompt and none is
  // told.
  if (!ending.empty()) {
    for (size_t i = 0; i < calls.size(); i++) {
      if (winner && *winner == i) continue;
      if (outcomes[i] == promptOutcome::stopped) notifyEnded(calls[i], server.config().log, ending);
    }
  }
  if (!winner) {
    server.config().log.Debug("client prompt ended", {"asked", int64_t(calls.size())},
                              {"reason", ending.empty() ? out.Reason : ending});
  }
  (void)answer.TrySend(std::move(out));
}

class streamsPrompter final : public Prompter {
 public:
  explicit streamsPrompter(StreamServer& server) : server_(server) {}

  base::Chan<PromptAnswer> Prompt(const base::Context& ctx, const PromptRequest& req) override {
    StreamPtr inScope = StreamFromContext(ctx);
    if (!inScope) {
      base::Chan<PromptAnswer> answer(1);
      (void)answer.TrySend(PromptAnswer{{}, std::string(kReasonNoClient)});
      return answer;
    }
    std::vector<StreamPtr> candidates = server_.streams().snapshot();
    // The asking client may be absent from the snapshot. It is added only if absent, because a
    // second entry would meet its own prompting flag and count as busy.
    if (std::find(candidates.begin(), candidates.end(), inScope) == candidates.end()) candidates.push_back(inScope);
    auto answer = askEveryApp(server_, ctx, ActionNameFromContext(ctx), candidates, req);
    // The action waits for a person: the connection's later keys and
    // actions go first.
    if (answer.Len() == 0) netapi::ReleaseOrderedTurn(ctx);
    return answer;
  }

 private:
  StreamServer& server_;
};

}  // namespace

std::shared_ptr<Prompter> newConfigPrompter(StreamServer& server) { return std::make_shared<streamsPrompter>(server); }

base::Chan<PromptAnswer> askEveryApp(StreamServer& server, const base::Context& ctx, const std::string& action,
                                     const std::vector<StreamPtr>& candidates, const PromptRequest& req) {
  base::Chan<PromptAnswer> answer(1);
  auto shared = std::make_shared<sharedPrompt>();
  // Whole milliseconds for the event, so 30 s becomes 30000; the server's own timer runs on the
  // unrounded limit.
  const auto timeoutMS = std::chrono::duration_cast<std::chrono::milliseconds>(req.Timeout).count();
  std::vector<promptCall> calls;
  bool busy = false;
  bool unsupported = false;
  for (const StreamPtr& s : candidates) {
    if (s->Info().Kind != apitypes::ClientKindApp) continue;
    if (!s->client()->ConnectionLostAt().IsZero()) continue;
    // Test and set in one step, so of two prompts arriving together only one gets this client.
    // Whoever sets the flag must clear it: the failed send below does, and otherwise record in
    // runPrompt.
    if (s->calls().prompting.exchange(true)) {
      busy = true;
      continue;
    }
    const PromptCheckFunc& check = server.config().calls.promptCheck;
    // Registered before the event is sent, since the client can reply as soon as it has the ID.
    // Passing true for perform keeps the client's error code, which promptAnswer needs to
    // recognise not_supported. Both callbacks hold copies, as they can run after this function has
    // returned.
    auto [id, reply] = s->calls().pending.addChecked(
        ctx, true,
        [check, prompt = req.Prompt](const base::json::Raw& result) { return checkPromptResult(check, result, prompt); },
        [shared](bool hasResult) { return shared->admit(hasResult); });
    auto sent = s->sendEventOnConn(apitypes::ClientPromptRequested{id, action, req.Prompt, timeoutMS});
    if (!sent) {
      s->calls().pending.remove(id);
      s->calls().prompting.store(false);
      if (base::Is(sent.error(), ErrClientTooOld)) {
        unsupported = true;
      } else {
        server.config().log.Debug("client prompt not sent", {"client_id", s->ID().String()},
                                  {"err", sent.error().message()});
      }
      continue;
    }
    calls.push_back(promptCall{s, id, reply, *sent});
  }
  if (calls.empty()) {
    // One busy app outweighs any that are too old: busy and unsupported both set gives "busy".
    std::string_view reason = busy ? kReasonBusy : unsupported ? kReasonUnsupported : kReasonNoClient;
    (void)answer.TrySend(PromptAnswer{{}, std::string(reason)});
    return answer;
  }
  // The task holds the server by reference, so the server must outlive it. The copied answer is
  // the same queue the caller receives.
  base::Go("client-prompt", [&server, ctx, shared, limit = req.Timeout, calls = std::move(calls), answer]() mutable {
    runPrompt(server, ctx, std::move(shared), limit, std::move(calls), answer);
  });
  return answer;
}

base::Error checkPromptResult(const PromptCheckFunc& check, const base::json::Raw& result,
                              const apitypes::Prompt& prompt) {
  apitypes::ClientPromptResult r;
  if (base::Error err = base::json::Unmarshal(result.text, r)) {
    return base::Errorf("the result is not a prompt result: {}", err);
  }
  // Without a check, any result that decodes is accepted.
  if (!check) return {};
  auto [message, fits] = check(r, prompt);
  if (!fits) return base::New(message);
  return {};
}

// An error takes precedence and the result is then not read, so failures.add can pass an empty
// one.
PromptAnswer promptAnswer(const base::json::Raw& result, const base::Error& err) {
  if (err) {
    if (actionErrorCode(err).String() == "not_supported") return {{}, std::string(kReasonUnsupported)};
    return {{}, "the client could not show the prompt: " + err.message()};
  }
  apitypes::ClientPromptResult r;
  if (base::Error decodeErr = base::json::Unmarshal(result.text, r)) {
    return {{}, "the client could not show the prompt: " + decodeErr.message()};
  }
  if (r.Cancelled) return {{}, std::string(kReasonCancelled)};
  return {std::move(r), ""};
}

}  // namespace internal::server
