// Client stream fan-out: one 2 KB session_event emitted to 1,000 streams
// attached to its session, each with a subscribed pump, timed until
// emitEvent returns with the event queued in all of them (the pumps drain
// between iterations, untimed). The baseline encodes the event once and
// copies it 1,000 times.
//
// Also: a client that never drains while 64 KB events are emitted to it and
// to 1,000 fast clients. Its queue fails with the backlog error; a counting
// allocator shows how many bytes are held for it at most.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sync/task.h"
#include "internal/server/servertest/fake.h"
#include "internal/server/streams/stream.h"
#include "internal/session/sessiontest/fake.h"

// Live heap bytes of the whole process.
static std::atomic<int64_t> g_live{0};

// Replaces the global allocator for the whole program; the standard array forms forward here too.
// A zero-byte request becomes one byte, because malloc(0) may return null, which would be taken
// for exhaustion.
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Counts the usable size of the block, not n. The delete below can ask for the same figure
  // again, so additions and subtractions cancel without a size header. Relaxed order is enough for
  // a plain sum.
  g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before the block is freed.
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
// Sized deletes go through the same counter; otherwise their blocks would stay counted as live.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

namespace apitypes = sdk::apitypes;
namespace compat = sdk::compat;
namespace server = internal::server;
namespace session = internal::session;

constexpr int kClients = 1000;

// One registry for the whole process, because the server configuration keeps only a pointer to it.
// Its current revision, 1, is the one the clients announce in their hello.
const compat::Registry& history() {
  static const compat::Registry reg = [] {
    compat::Config cfg;
    cfg.Current = 1;
    return compat::Must(compat::New(cfg));
  }();
  return reg;
}

apitypes::Event blockEvent(const apitypes::SessionID& sid, size_t bytes) {
  apitypes::BlockEvent be;
  be.BlockID = apitypes::NewBlockID();
  be.CreatorName = "term";
  be.Name = "output";
  // The JSON around the text adds 11 bytes, so 2000 gives a payload of 2011 bytes before the
  // event's own fields are encoded.
  be.Payload.text = R"({"text":")" + std::string(bytes, 'x') + R"("})";
  apitypes::SessionEvent se;
  se.SessionID = sid;
  se.Event = be;
  return se;
}

// A server with one session and streams attached to it.
struct world {
  server::listenerSet listeners;
  std::shared_ptr<server::Sessions> sessions;
  std::unique_ptr<server::StreamServer> srv;
  // Breaks a cycle: the sessions need an event callback when they are made, but the server that
  // emits those events is built from the sessions. Until the pointer is set, events are dropped.
  std::atomic<server::StreamServer*> emitter{nullptr};
  server::SessionPtr s;

  // Held by unique_ptr, so the address a pump task keeps stays valid when the vector grows.
  struct client {
    std::unique_ptr<base::Cancelable> conn;
    server::StreamConnection c;
    base::Signal ended;
    // The pump task writes this before it closes ended, so it may be read once ended is closed.
    base::Error err;
  };
  std::vector<std::unique_ptr<client>> clients;
  // Events handled by all unblocked clients together. It is never reset, so callers wait for a
  // running total.
  std::atomic<int64_t> received{0};

  world() {
    auto creator = std::make_shared<session::sessiontest::FakeCreator>(std::vector<std::string>{"shell"});
    sessions = server::NewSessions(
        [creator] {
          return std::vector<session::Option>{session::WithCreators(
              std::map<std::string, std::shared_ptr<::sdk::block::Creator>>{{"test.fake", creator}})};
        },
        base::Logger(), [this](const apitypes::Event& ev) {
          if (auto* e = emitter.load()) e->emitEvent(ev);
        },
        [](std::shared_ptr<const internal::netapi::HandlerDesc> d) { return d; }, {});
    server::StreamServerConfig cfg;
    cfg.listeners = &listeners;
    cfg.history = &history();
    cfg.sessions = sessions;
    srv = std::make_unique<server::StreamServer>(std::move(cfg));
    emitter = srv.get();
    auto out = sessions->create(base::Background(), apitypes::CreateSessionInput{});
    s = sessions->Lookup(out->SessionID).first;
  }
  ~world() {
    // Every connection is cancelled before any is waited for, so the pumps wind down side by side.
    // The tasks use both the client and this object, hence the wait before either is torn down.
    for (auto& c : clients) c->conn->cancel();
    for (auto& c : clients) c->ended.WaitFor(std::chrono::seconds(10));
    srv.reset();
    emitter = nullptr;
    sessions->Close();
  }

  // A client whose send either counts or, blocked, waits for its connection to end.
  client& add(bool blocked) {
    auto c = std::make_unique<client>();
    c->conn = std::make_unique<base::Cancelable>(base::WithCancel(base::Background()));
    apitypes::ControlHello h;
    h.APIRevision = 1;
    identity_ = internal::server::identity::UnixPrincipal({.UID = 1000, .GID = 1000}, "");
    base::CancelFunc cancel = c->conn->cancel;
    // The stream's close function cancels the connection's context, so a close from the server's
    // side also ends a blocked handler waiting on that context.
    c->c = *srv->ConnectStream([cancel] { cancel(); }, identity_, h);
    (void)c->c.Stream()->attach(s->ID());
    // Holds add back until the task has subscribed. An event emitted right after add is then
    // queued for this client too; if it were missed, waitReceived would wait for a count that
    // never comes.
    base::Signal ready;
    // Taken before c is moved into the vector below; the object itself does not move.
    client* raw = c.get();
    base::Go([this, raw, blocked, ready] {
      base::Context ctx = raw->conn->ctx;
      // Subscribed before the client counts as added, then pumped as the
      // control connection does.
      std::function<base::Error()> pump = raw->c.Stream()->SubscribeEvents(
          ctx, [this, blocked, ctx](uint64_t, const server::EventBytes&) -> base::Error {
            // The handler stays in its first event until the connection ends, so later events pile
            // up in this client's queue. It never adds to received.
            if (blocked) {
              base::WaitAny({ctx});
              return ctx.Err();
            }
            received.fetch_add(1, std::memory_order_relaxed);
            return {};
          });
      ready.Close();
      // The pump runs on this task until it returns, so err holds the reason the client stopped.
      raw->err = pump ? pump() : base::Error();
      raw->ended.Close();
    });
    ready.Wait();
    clients.push_back(std::move(c));
    return *clients.back();
  }

  // Polls every 50 microseconds with no time limit. n is the total since the world was made, not
  // the number for one event.
  void waitReceived(int64_t n) {
    while (received.load(std::memory_order_relaxed) < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

  internal::server::identity::Principal identity_;
};

void BM_FanoutToStreams(benchmark::State& state) {
  world w;
  for (int i = 0; i < kClients; i++) w.add(false);
  const apitypes::Event ev = blockEvent(w.s->ID(), 2000);
  int64_t want = 0;
  for (auto _ : state) {
    w.srv->emitEvent(ev);
    state.PauseTiming();
    // Each event adds one receipt per client, so after three iterations the target is 3000.
    // Waiting for it starts the next emit with every handler caught up.
    want += kClients;
    w.waitReceived(want);
    state.ResumeTiming();
  }
  state.counters["clients"] = kClients;
}
// Wall time, because the pump tasks take events while emitEvent runs.
BENCHMARK(BM_FanoutToStreams)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

void BM_EncodeOnceAndCopy(benchmark::State& state) {
  const apitypes::Event ev = blockEvent(apitypes::NewSessionID(), 2000);
  std::vector<std::string> slots(kClients);
  for (auto _ : state) {
    // Encoding is inside the timed part, once per iteration, followed by one copy for each client.
    auto encoded = server::marshalEvent(ev);
    for (auto& slot : slots) slot = *encoded;
    benchmark::DoNotOptimize(slots.data());
    state.PauseTiming();
    // Swapping with an empty string gives up the slot's memory, which clear would keep. Every
    // timed copy therefore has to allocate again.
    for (auto& slot : slots) std::string().swap(slot);
    state.ResumeTiming();
  }
  state.counters["clients"] = kClients;
}
BENCHMARK(BM_EncodeOnceAndCopy)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

void BM_SlowClientBacklog(benchmark::State& state) {
  for (auto _ : state) {
    world w;
    for (int i = 0; i < kClients; i++) w.add(false);
    const apitypes::Event ev = blockEvent(w.s->ID(), 64 << 10);
    // This first event lets the fast clients make their first-use allocations before the baseline
    // is taken.
    w.srv->emitEvent(ev);  // every pump has run once
    w.waitReceived(kClients);
    // Read before the slow client is added, so its connection and stream count towards the peak
    // along with its queue.
    const int64_t before = g_live.load();
    auto& slow = w.add(true);
    int64_t peak = 0, emitted = 0, want = kClients;
    // Stops when the slow client's pump ends, or after 1000 events, which bounds the text sent to
    // it at 62.5 MiB.
    while (!slow.ended.IsClosed() && emitted < 1000) {
      w.srv->emitEvent(ev);
      emitted++;
      // Counts the fast clients only. One event has been received by each already, so the first
      // pass waits for 2000.
      want += kClients;
      w.waitReceived(want);
      // Sampled after the fast clients have handled the event, so what remains above the baseline
      // is mainly what is held for the slow one. The figure covers the whole process.
      peak = std::max(peak, g_live.load() - before);
    }
    slow.ended.WaitFor(std::chrono::seconds(10));
    state.counters["held_peak_bytes"] = static_cast<double>(peak);
    state.counters["cap_bytes"] = static_cast<double>(server::kEventQueueCap);
    state.counters["events_until_failure"] = static_cast<double>(emitted);
    // Tells a full queue apart from the context error that the blocked handler itself returns.
    state.counters["failed_with_backlog"] = base::As<server::eventBacklogError>(slow.err) != nullptr ? 1 : 0;
    state.SetLabel(slow.err ? slow.err.message() : "no failure");
  }
}
// One pass is enough: the result is in the counters, and the time also includes setting up the
// world and its 1000 clients.
BENCHMARK(BM_SlowClientBacklog)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
