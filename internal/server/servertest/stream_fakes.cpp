/*
 * Plays the transport and the dispatch around a client stream. FakeControlConn runs a stream's
 * event pump on a task and records what it sends in a shared sink that a test can block, inspect
 * and clear. Its context ends the pump, and ended_ reports that the task has finished.
 * FakeDispatch records each request before answering it.
 */
#include "internal/server/servertest/stream_fakes.h"

#include <chrono>

#include "base/sync/task.h"
#include "internal/client/client.h"
#include "internal/server/requests/events.h"

namespace internal::server::servertest {

FakeControlConn::FakeControlConn() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

FakeControlConn::~FakeControlConn() {
  // Cancelling comes before unblocking so that a held send wakes to a cancelled context and
  // records nothing. The wait comes last because the task uses this object's members.
  cancel_();
  unblock();
  if (started_) ended_.Wait();
}

std::function<void()> FakeControlConn::closeFunc() {
  return [this] {
    closedByServer_ = true;
    cancel_();
    unblock();
  };
}

void FakeControlConn::startEvents(const StreamPtr& stream) {
  base::Signal ready;
  started_ = true;
  // The task closes ready even when the stream gives no pump, so the caller does not hang; the run
  // then ends without an error.
  base::Go("fake-conn-events", [this, stream, ready] {
    std::function<base::Error()> pump = stream->SubscribeEvents(
        ctx_, [sink = sink_, ctx = ctx_](uint64_t seq, const EventBytes& payload) -> base::Error {
          std::unique_lock l(sink->mu);
          sink->cv.wait(l, [&] { return !sink->blocked || ctx.Err(); });
          if (ctx.Err()) return ctx.Err();
          sink->received.push_back({seq, payload});
          sink->cv.notify_all();
          return {};
        });
    ready.Close();
    base::Error err = pump ? pump() : base::Error();
    {
      std::lock_guard l(errMu_);
      err_ = err;
    }
    // Closed after err_ is stored, so waitEvents() reads the final error.
    ended_.Close();
  });
  ready.Wait();
}

base::Error FakeControlConn::waitEvents() {
  if (!ended_.WaitFor(std::chrono::seconds(10))) return base::New("events did not end");
  std::lock_guard l(errMu_);
  return err_;
}

void FakeControlConn::block() {
  std::lock_guard l(sink_->mu);
  sink_->blocked = true;
}

void FakeControlConn::unblock() {
  std::lock_guard l(sink_->mu);
  sink_->blocked = false;
  sink_->cv.notify_all();
}

bool FakeControlConn::waitFor(size_t n) const {
  std::unique_lock l(sink_->mu);
  // Counts what arrived since the last clear(), and n of 0 succeeds at once.
  return sink_->cv.wait_for(l, std::chrono::seconds(10), [&] { return sink_->received.size() >= n; });
}

std::vector<FakeControlConn::Received> FakeControlConn::received() const {
  std::lock_guard l(sink_->mu);
  return sink_->received;
}

std::vector<std::string> FakeControlConn::types() const {
  std::vector<std::string> out;
  for (const auto& r : received()) {
    auto env = envelopeFields(*r.payload);
    // An unreadable envelope gives an empty string, which keeps positions in line with received().
    out.push_back(env.ok ? typeName(env.type).first : std::string());
  }
  return out;
}

void FakeControlConn::clear() {
  std::lock_guard l(sink_->mu);
  sink_->received.clear();
}

DispatchFunc FakeDispatch::func() {
  // Captures this, so the FakeDispatch must outlive the returned function.
  return [this](const base::Context& ctx, const netapi::Request& req) -> base::Result<netapi::Output> {
    Call c{req.Method, req.Args, {}, StreamFromContext(ctx) != nullptr};
    if (auto rec = ::internal::client::FromContext(ctx)) c.client = rec->ID();
    {
      std::lock_guard l(mu_);
      calls_.push_back(c);
    }
    // Called without mu_, so answer may itself use calls().
    if (answer) return answer(req);
    return netapi::Output::Raw("{}");
  };
}

std::vector<FakeDispatch::Call> FakeDispatch::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

}  // namespace internal::server::servertest
