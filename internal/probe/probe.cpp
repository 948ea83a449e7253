#include "internal/probe/probe.h"

#include <optional>

#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/select.h"
#include "base/sync/waitgroup.h"
#include "sdk/apiclient/http.h"

namespace internal::probe {

std::shared_ptr<attemptGroup> newAttemptGroup() { return std::make_shared<attemptGroup>(); }

void progress::raise(int32_t to) {
  int32_t cur = stage.load();
  while (cur < to && !stage.compare_exchange_weak(cur, to)) {
  }
}

base::Context progress::withTrace(const base::Context& ctx) {
  sdk::apiclient::ClientTrace trace;
  trace.TLSHandshakeStart = [this] { raise(1); };
  trace.TLSHandshakeDone = [this](const base::Error& err) {
    if (!err) raise(2);
  };
  trace.GotConn = [this] { raise(2); };
  trace.GotFirstResponseByte = [this] { raise(3); };
  return sdk::apiclient::WithClientTrace(ctx, std::move(trace));
}

base::Error progress::wrapTimeout(base::Error err) const {
  const int32_t s = stage.load();
  if (s == 0 || !base::Is(err, base::ErrDeadlineExceeded)) return err;
  return base::MakeError<stalledError>(s, std::move(err));
}

std::string stalledError::message() const {
  std::string_view phrase;
  switch (stage_) {
    case 1: phrase = "connected, but the TLS handshake did not finish in time"; break;
    case 2: phrase = "connected, but the server did not answer the WebSocket upgrade in time"; break;
    default: phrase = "the server answered, but did not finish the Jov handshake in time"; break;
  }
  return std::string(phrase) + ": " + err_.message();
}

base::Error canceledErr(const base::Error& err, const base::Error& context_err) {
  if (base::As<stalledError>(err) != nullptr && base::Is(err, context_err)) return err;
  return context_err;
}

bool startsWithPrevious(const Candidate& candidate) {
  const auto* c = dynamic_cast<const Companion*>(&candidate);
  return c != nullptr && c->StartsWithPrevious();
}

probe::Result Prober::attempt(const base::Context& ctx, const CandidatePtr& candidate) const {
  probe::Result r{candidate, nullptr, {}};
  auto cfg = candidate->Config();
  if (!cfg) {
    r.Err = cfg.error();
    return r;
  }
  // The client reads what a secure dial needs (the trusted roots) as it is
  // made; the attempt's time limit starts after that, with the dial.
  auto client = sdk::apiclient::NewConfig(std::move(*cfg));
  if (!client) {
    r.Err = client.error();
    return r;
  }
  // Without a limit of its own the attempt runs under ctx itself: a scope
  // of its own would only add a subscription to every wait of the dial.
  std::optional<base::Cancelable> limited;
  if (Timeout.count() > 0) limited = base::WithTimeout(ctx, Timeout);
  // The hooks refer to prog until Control returns; nothing calls them later.
  progress prog;
  auto control = client->Control(prog.withTrace(limited ? limited->ctx : ctx), ControlOptions);
  if (limited) limited->cancel();
  if (!control) {
    r.Err = prog.wrapTimeout(control.error());
    return r;
  }
  r.Control = std::move(*control);
  return r;
}

namespace {

void closeNow(probe::Result& r) {
  if (r.Control) {
    r.Control->CloseNow();
    r.Control.reset();
  }
}

}  // namespace

void Prober::probe(const base::Context& ctx, const std::vector<CandidatePtr>& candidates,
                   const std::function<bool(indexedResult)>& consumer) const {
  if (candidates.size() == 1) {
    // One candidate has nothing to stagger or race: its attempt runs here,
    // not on two tasks of its own, since each hand-over between threads
    // costs a wake-up, and many probes at once (a check of every host) pay
    // for all of them. Nothing is left to cancel once it ends, so it runs
    // under ctx itself.
    indexedResult r{0, ctx.IsDone() ? probe::Result{candidates[0], nullptr, ctx.Err()} : attempt(ctx, candidates[0])};
    if (ctx.IsDone()) {
      closeNow(r.result);
      r.result.Err = canceledErr(r.result.Err, ctx.Err());
    }
    (void)consumer(std::move(r));
    return;
  }
  base::Cancelable derived = base::WithCancel(ctx);
  base::Cancelable stop = base::WithCancel(base::Background());
  base::Chan<indexedResult> results(0);
  base::WaitGroup wg;

  // The tasks take copies of what they use: nothing of this frame is touched
  // after wg.Wait, but the copies keep the sequence's state plain.
  const Prober self = *this;
  wg.Go([self, candidates, derived, stop, results, &wg] {
    std::optional<base::Chan<int>> sem;
    if (self.Limit > 0) sem.emplace(static_cast<size_t>(self.Limit));
    std::shared_ptr<attemptGroup> group;
    base::Timer timer;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const CandidatePtr& c = candidates[i];
      const bool opens = i == 0 || !startsWithPrevious(*c);
      if (opens && group) {
        group->done();
        if (self.Delay.count() > 0) base::WaitAny({derived.ctx, group->failed, timer.Fired()});
        group.reset();
      }
      bool slot = false;
      if (sem) slot = !sem->Send(derived.ctx, 0);
      if (derived.ctx.IsDone()) {
        if (slot) (void)sem->TryRecv();
        if (results.Send(stop.ctx, indexedResult{i, {c, nullptr, derived.ctx.Err()}})) return;
        continue;
      }
      if (opens) {
        group = newAttemptGroup();
        timer = base::SystemClock().NewTimer(self.Delay);
      }
      group->add();
      wg.Go([self, c, i, group, sem, derived, stop, results] {
        probe::Result r = self.attempt(derived.ctx, c);
        if (r.Err) group->done();
        if (sem) (void)sem->TryRecv();
        if (!results.Send(derived.ctx, indexedResult{i, r})) return;
        closeNow(r);
        r.Err = canceledErr(r.Err, derived.ctx.Err());
        (void)results.Send(stop.ctx, indexedResult{i, std::move(r)});
      });
    }
  });

  for (size_t n = 0; n < candidates.size(); ++n) {
    auto got = results.Recv(base::Background());
    if (!got) break;
    indexedResult r = std::move(*got);
    if (ctx.IsDone()) {
      closeNow(r.result);
      r.result.Err = canceledErr(r.result.Err, ctx.Err());
    }
    if (!consumer(std::move(r))) break;
  }
  derived.cancel();
  stop.cancel();
  wg.Wait();
}

void Prober::Probe(const base::Context& ctx, const std::vector<CandidatePtr>& candidates,
                   const std::function<bool(probe::Result)>& consumer) const {
  probe(ctx, candidates, [&](indexedResult r) { return consumer(std::move(r.result)); });
}

base::Result<probe::Result> Prober::First(const base::Context& ctx, const std::vector<CandidatePtr>& candidates) const {
  if (candidates.empty()) return base::Unexpected(base::New("no candidates to probe"));
  std::vector<base::Error> slots(candidates.size());
  std::optional<probe::Result> won;
  probe(ctx, candidates, [&](indexedResult r) {
    if (r.result.Err) {
      slots[r.index] = base::Errorf("probing {}: {}", r.result.Candidate->String(), r.result.Err);
      return true;
    }
    won = std::move(r.result);
    return false;
  });
  if (won) return std::move(*won);
  std::vector<base::Error> errs;
  for (auto& e : slots) {
    if (e) errs.push_back(std::move(e));
  }
  return base::Unexpected(base::Join(std::span<const base::Error>(errs)));
}

}  // namespace internal::probe
