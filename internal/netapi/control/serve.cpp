#include <fmt/format.h>
#include <sched.h>

#include <chrono>
#include <thread>

#include "base/json/json.h"
#include "base/sync/chan.h"
#include "base/sync/parked.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/cpus.h"
#include "base/sync/task.h"
#include "base/text/format.h"
#include "internal/antithesis/antithesis.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/netapi/control/control.h"
#include "internal/netapi/control/internal.h"

namespace internal::netapi::control {

namespace antithesis = ::internal::antithesis;

namespace {

using namespace std::chrono_literals;

// How long the task of an unordered request waits for the next one before
// it goes back to the pool.
constexpr auto kRunnerSpin = 100us;
// A gap this long between two looks at the clock means the waiting task
// was preempted by another runnable thread (an interrupt or a virtual
// machine's exit costs a few microseconds); then no task waits for a while.
constexpr auto kPreempted = 50us;
constexpr std::chrono::nanoseconds kSpinPause = 2ms;
// Late requests in a row after which a connection's next request is not
// waited for.
constexpr int kSlowGaps = 2;
// How long a welcome that could not be written waits for the reading's
// end, which tells why (server::welcomeFailed).
constexpr auto kEarlyReadWait = 1s;

const antithesis::Marker kInflightWait =
    antithesis::Reachable("the connection is at its in-flight limit and the reader waits for room");
const antithesis::Marker kLaneFull = antithesis::Reachable("the ordered lane is full and the reader waits for room");
const antithesis::Marker kPeerLost = antithesis::Reachable("the keepalive declares a silent control client lost");
const antithesis::Marker kOrderedDropped =
    antithesis::Reachable("an ordered request was dropped because its connection ended");
const antithesis::Marker kTurnReleased =
    antithesis::Reachable("an ordered request released its turn to wait for a person");

struct outgoingMessage {
  std::string data;
  std::string requestID;
  std::shared_ptr<inflightRequests> inflight;
};

struct incomingRequest {
  requestMessage request;
  base::Error err;
};

std::string cutMethod(const std::string& m) {
  if (m.size() <= 128) return m;
  size_t n = 128;
  while (n > 0 && (static_cast<unsigned char>(m[n]) & 0xC0) == 0x80) --n;
  return m.substr(0, n) + "...";
}

// Hands err to the error queue without blocking; a full queue already holds
// the error that ends the connection.
void handErr(const base::Chan<base::Error>& errq, base::Error err) { (void)errq.TrySend(std::move(err)); }

struct server;

// The ordered lane and its executor; the executor task exits while the lane
// is idle, so an idle connection parks no thread for it. It holds its server
// weakly (the server holds it): once the connection is over and the server
// gone, what is left in the lane only leaves the table.
struct orderedExecutor : std::enable_shared_from_this<orderedExecutor> {
  std::weak_ptr<server> srv;
  std::shared_ptr<inflightRequests> inflight;
  base::Context ctx;
  base::Chan<requestMessage> lane;
  std::shared_ptr<OrderedGate> gate;
  std::mutex mu;
  bool running = false;
  std::string prev;  // written by the consumer task, or by the hand-off before it starts the next

  orderedExecutor(std::weak_ptr<server> s, std::shared_ptr<inflightRequests> t, base::Context c, size_t cap,
                  std::shared_ptr<OrderedGate> g)
      : srv(std::move(s)), inflight(std::move(t)), ctx(std::move(c)), lane(cap), gate(std::move(g)) {}

  // Admission: false when the request went into the lane, true while it is full.
  bool offer(requestMessage& r);
  void run();
  void handOff(OrderedTurn& turn);
};

struct server : std::enable_shared_from_this<server> {
  ServeOptions o;
  base::Clock* clock = &base::SystemClock();
  base::Context ctx;
  std::function<void()> cancel;
  std::shared_ptr<wsconn::Conn> conn;
  std::shared_ptr<Traffic> traffic;

  base::Chan<incomingRequest> incoming{16};
  base::Chan<outgoingMessage> outbound{32};
  base::Chan<base::Error> errq{3};
  base::Chan<base::Error> readerResult{1};
  std::shared_ptr<inflightRequests> inflight;
  std::shared_ptr<orderedExecutor> lane;

  std::atomic<bool> welcomeConfirmed{false};
  std::atomic<int64_t> reads{0};

  // Strand state.
  enum class Phase { kHello, kServing, kDone };
  Phase phase = Phase::kHello;
  base::Chan<base::Result<wsconn::Message>> helloCh{1};
  bool helloRead = false;  // the strand's: the hello (or the read's end) went to helloCh
  // What the client sent right behind its hello, read while the welcome
  // was being made: the first request of a caller that does not wait for
  // the welcome, which the task that wrote the welcome may start itself
  // (takeEarly). The reader stays paused while it is held.
  std::mutex earlyMu;
  std::optional<base::Result<wsconn::Message>> early;
  base::Signal earlyCame;  // closed once early holds what came
  std::optional<incomingRequest> pending;  // the element waiting for room in incoming
  std::atomic<bool> readPaused{false};
  // Requests handed to the admission loop and not yet through it: while
  // there are none, the reader starts a plain request itself.
  std::atomic<int64_t> admitting{0};
  // The writer's state: the strand's writer and a task that writes its
  // message itself when nothing else is queued share it under wmu.
  std::mutex wmu;
  bool writing = false;
  bool welcomed = false;  // no message goes out before the welcome
  std::atomic<bool> kickPending{false};
  std::optional<outgoingMessage> held;  // the writer's message waiting for the line

  std::shared_ptr<keepalive::Loop> keepalive;

  // The task that waits a moment for the next unordered request, and the
  // request handed to it.
  std::mutex runMu;
  bool runnerWaiting = false;
  std::optional<requestMessage> handed;
  std::atomic<bool> handedFlag{false};
  // When the last answer of an unordered request went out (steady clock),
  // and how many requests in a row came later after an answer than a task
  // waits (counted up to kSlowGaps). The wait of a caller who leaves more
  // time than that between calls (one behind a relay, one that thinks
  // between calls) only takes a core its own path needs, so it is left out
  // until a request comes in time again; one late request alone is more
  // often a preempted caller than a slow one. A new connection counts as
  // slow until its first request comes in time: most connections are a
  // short command's, which makes one call and leaves, and a task that
  // waited after it only held a core the command's own threads need.
  std::atomic<int64_t> answeredAt{0};
  std::atomic<int> slowGaps{kSlowGaps};

  void confirmWelcome() {
    if (!o.confirmWelcome) return;
    if (welcomeConfirmed.exchange(true)) return;
    o.confirmWelcome();
  }

  // ---- reading, on the strand

  bool deliver(base::Result<wsconn::Message> m) {
    if (phase == Phase::kHello) {
      if (!helloRead) {
        helloRead = true;
        const bool read = bool(m);
        (void)helloCh.TrySend(std::move(m));
        return read;  // one message more may come before the welcome
      }
      {
        std::lock_guard lock(earlyMu);
        early = std::move(m);
      }
      earlyCame.Close();
      return false;  // paused until the handshake is over
    }
    if (phase == Phase::kDone) return false;
    if (!m) {
      readFailed(std::move(m).error());
      return false;
    }
    reads.fetch_add(1);
    confirmWelcome();
    if (m->binary) return stopWith(base::MakeError<ProtocolError>("control accepts only text messages", 1003));
    auto req = decodeRequest(m->data);
    if (!req) {
      auto type = ::internal::jsonscan::TopLevelString(m->data, "type");
      if (!type || type->empty() || *type == "request") {
        return stopWith(base::MakeError<ProtocolError>(fmt::format("decoding control request: {}", req.error().message())));
      }
      return true;
    }
    if (!req->Type.empty() && req->Type != "request") return true;
    if (base::Error err = checkEnvelope(req->Type, req->ID, req->Method)) return stopWith(err);
    if (startDirect(*req, !m->more)) return true;
    return push(incomingRequest{std::move(*req), {}});
  }

  // A request that the admission loop would start at once (nothing ahead
  // of it there, no error waiting, room in the in-flight limits) starts
  // here, without the hand-over. Anything else goes the loop's way, in
  // order.
  //
  // last: nothing of the client's was read after this request, which a
  // quick one needs to run here (runHere).
  bool startDirect(requestMessage& r, bool last) {
    if (admitting.load() != 0 || ctx.IsDone() || errq.Len() != 0) return false;
    if (o.ordered && o.ordered(r.Method)) return laneDirect(r);
    // Seen before this request is counted: nothing of the connection is
    // running, waiting in the lane or waiting to be written.
    const bool alone = last && o.quick && inflight->empty() && o.quick(r.Method);
    auto res = inflight->reserve(r.ID, int64_t(r.Payload.size()), true);
    if (!res.admitted) return false;  // the loop refuses it
    if (res.overLimit) {
      inflight->release(r.ID);  // the loop waits for room
      return false;
    }
    if (alone && !runnerWaits()) {
      runHere(std::move(r));
      return true;
    }
    startUnordered(std::move(r));
    return true;
  }

  // A quick request of an idle connection runs on the strand that read it
  // and its answer is written from there: a task for it costs a sleeping
  // thread's wake-up, which is most of such a call when the reader itself
  // was woken for it (a tunnel's caller is a relay's round trip away, so
  // no task is still waiting for it). The connection's next message is
  // read once it is done; since nothing else of the connection was in
  // flight, no answer is held up behind it, and nothing on the strand
  // waits: an answer that finds the queue full is left to a task. Requests
  // a client sent without waiting for answers were read together and go
  // to tasks, as before: the loop, which reads every connection, runs one
  // such request per read rather than a whole batch, and the in-flight
  // limits still hold such a client back.
  // A task that waits for the next request takes it without a wake-up,
  // and off the strand.
  bool runnerWaits() {
    std::lock_guard lock(runMu);
    return runnerWaiting && !handed;
  }

  void runHere(requestMessage r) { runOne(r, false); }

  // One admitted request, on a task or on the strand (mayWait false), noted
  // as the connection's latest for the waiting tasks' rules.
  void runOne(const requestMessage& r, bool mayWait) {
    spinSlot().last.store(this, std::memory_order_relaxed);
    handleRequestAsync(ctx, true, r, mayWait);
    answeredAt.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // An ordered request goes into the lane here on the same terms: what
  // the loop would do at once, without waking it first. While nothing is
  // in the loop the reader alone touches the lane, so the lane is made
  // here when it does not exist yet; a full lane is the loop's to wait for.
  bool laneDirect(requestMessage& r) {
    if (!inflight->reserve(r.ID, int64_t(r.Payload.size()), false).admitted) return false;  // the loop refuses it
    if (!lane) lane = newLane();
    if (lane->offer(r)) {
      inflight->release(r.ID);
      return false;
    }
    return true;
  }

  std::shared_ptr<orderedExecutor> newLane();

  // The request read behind the hello, taken by the task that wrote the
  // welcome, admitted and counted, when the reader would start it at once
  // on a task of its own: a plain unordered request, with nothing ahead of
  // it. Anything else is left where it is, for the reader to go through
  // as the next message once it goes on. Taking it spares the hand-over to
  // the reader and its hand-over to a task: the caller's first answer is
  // one thread's work after its hello. A quick request is taken too: the
  // reader, which would run it itself, is asleep by now and would first be
  // woken for it, where this task is running already, and a new
  // connection's task waits for no next request after it (slowGaps).
  std::optional<requestMessage> takeEarly() {
    std::lock_guard lock(earlyMu);
    if (!early || !*early || (*early)->binary) return std::nullopt;
    if (admitting.load() != 0 || ctx.IsDone() || errq.Len() != 0) return std::nullopt;
    auto req = decodeRequest((*early)->data);
    if (!req || checkEnvelope(req->Type, req->ID, req->Method)) return std::nullopt;
    if (o.ordered && o.ordered(req->Method)) return std::nullopt;
    auto res = inflight->reserve(req->ID, int64_t(req->Payload.size()), true);
    if (!res.admitted) return std::nullopt;
    if (res.overLimit) {
      inflight->release(req->ID);
      return std::nullopt;
    }
    early.reset();
    reads.fetch_add(1);
    return std::move(*req);
  }

  // The welcome could not be written. Since the reader goes on behind the
  // hello, what it read there may be why: the client's close, or a message
  // that the reading refused with a close of its own (text that is not
  // UTF-8, one over the limit), which went out first. The connection then
  // ends with that, as it would have once the welcome was out. A write
  // fails when the connection closes, so the reading ends within moments.
  base::Error welcomeFailed(base::Error err) {
    if (!ctx.IsDone()) (void)earlyCame.WaitFor(kEarlyReadWait);
    {
      std::lock_guard lock(earlyMu);
      if (early && !*early) {
        bool protocol = false;
        base::Error read = readError(early->error(), protocol);
        if (protocol || base::As<wsconn::CloseError>(read)) return read;
      }
    }
    return base::Errorf("writing control welcome: {}", err);
  }

  // ---- the tasks of unordered requests

  // An unordered request, admitted and counted, goes to the task that has
  // just finished one on this connection and waits a moment for the next,
  // or else to a new task. A caller that makes one call after another
  // sends the next request a few tens of microseconds after its answer
  // went out: the waiting task takes it without being woken, where a new
  // task costs a sleeping pool thread's wake-up.
  void startUnordered(requestMessage r) {
    if (int64_t at = answeredAt.load(std::memory_order_relaxed); at != 0) {
      const int64_t gap = std::chrono::steady_clock::now().time_since_epoch().count() - at;
      const bool late = gap > std::chrono::nanoseconds(kRunnerSpin).count();
      const int was = slowGaps.load(std::memory_order_relaxed);
      slowGaps.store(late ? std::min(was + 1, kSlowGaps) : 0, std::memory_order_relaxed);
    }
    {
      std::lock_guard lock(runMu);
      if (runnerWaiting && !handed) {
        handed = std::move(r);
        handedFlag.store(true, std::memory_order_release);
        return;
      }
    }
    base::Go("control request", [self = shared_from_this(), r = std::move(r)]() mutable { self->runUnordered(std::move(r)); });
  }

  void runUnordered(requestMessage r) {
    for (;;) {
      runOne(r, true);
      if (slowGaps.load(std::memory_order_relaxed) >= kSlowGaps) return;
      // One task waits per connection, and only a few in the process, and
      // none once another connection's request has come: a waiting task
      // keeps a core, which the other threads of a busy process need more.
      if (spinSlot().last.load(std::memory_order_relaxed) != this || !spinSlot().take()) return;
      if (std::chrono::steady_clock::now().time_since_epoch().count() < spinSlot().pauseUntil.load(std::memory_order_relaxed)) {
        spinSlot().give();
        return;
      }
      {
        std::lock_guard lock(runMu);
        if (runnerWaiting || ctx.IsDone()) {
          spinSlot().give();
          return;
        }
        runnerWaiting = true;
      }
      auto now = std::chrono::steady_clock::now();
      const auto until = now + kRunnerSpin;
      for (unsigned i = 1; !handedFlag.load(std::memory_order_acquire); ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 16 != 0) continue;
        auto prev = now;
        now = std::chrono::steady_clock::now();
        if (now - prev > kPreempted) {
          // The spin lost its core: the machine has more runnable threads
          // than cores, and spinning only delays the threads it waits for.
          spinSlot().pauseUntil.store(now.time_since_epoch().count() + kSpinPause.count(), std::memory_order_relaxed);
          break;
        }
        if (now >= until || ctx.IsDone() || spinSlot().last.load(std::memory_order_relaxed) != this) break;
      }
      spinSlot().give();
      std::lock_guard lock(runMu);
      runnerWaiting = false;
      if (!handed) return;
      r = std::move(*handed);
      handed.reset();
      handedFlag.store(false, std::memory_order_relaxed);
    }
  }

  // The process's slots for waiting tasks: a quarter of the cores this
  // process may run on, at least one; none with fewer than 4.
  struct spinSlots {
    std::atomic<int> free;
    std::atomic<const void*> last{nullptr};  // the connection whose request started last
    std::atomic<int64_t> pauseUntil{0};      // no task waits before this steady-clock time
    spinSlots() {
      free.store(base::LongSpinsPay() ? std::max(1, base::UsableCPUs() / 4) : 0);
    }
    bool take() {
      int n = free.load(std::memory_order_relaxed);
      while (n > 0 && !free.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
      }
      return n > 0;
    }
    void give() { free.fetch_add(1, std::memory_order_acq_rel); }
  };
  static spinSlots& spinSlot() {
    static spinSlots* slots = new spinSlots;
    return *slots;
  }


  bool push(incomingRequest in) {
    admitting.fetch_add(1);
    if (!incoming.TrySend(std::move(in))) return true;
    pending = std::move(in);
    readPaused.store(true);
    // The admission loop may have emptied the queue between the failed send
    // and the flag, seeing no pause to kick; unless this second try finds
    // room, any element it takes from now on sees the flag.
    if (!incoming.TrySend(std::move(*pending))) {
      pending.reset();
      readPaused.store(false);
      return true;
    }
    return false;
  }

  // The admission loop took an element: a paused reader may go on.
  void kickReader() {
    if (!readPaused.load()) return;
    conn->Post([self = shared_from_this()] {
      if (!self->pending || self->phase != Phase::kServing) return;
      if (self->incoming.TrySend(std::move(*self->pending))) return;  // still full
      bool stop = bool(self->pending->err);
      self->pending.reset();
      self->readPaused.store(false);
      if (stop) {
        self->phase = Phase::kDone;
        return;
      }
      self->conn->ResumeRead();
    });
  }

  bool stopWith(base::Error err) {
    // The reader stops; the element reaches the admission loop in order.
    bool went = push(incomingRequest{{}, std::move(err)});
    if (went) phase = Phase::kDone;
    return false;
  }

  // What a failed read ends the connection with; protocol: the error
  // carries the close status it ends with.
  static base::Error readError(base::Error err, bool& protocol) {
    protocol = base::As<CloseStatusError>(err) != nullptr;
    if (base::Is(err, wsconn::ErrInvalidUTF8)) {
      protocol = true;
      return base::MakeError<ProtocolError>("control text message is not valid UTF-8", 1007);
    }
    if (base::As<wsconn::ReadLimitError>(err)) {
      protocol = true;
      return base::MakeError<ReadLimitedError>(err);
    }
    return err;
  }

  void readFailed(base::Error err) {
    phase = Phase::kDone;
    bool protocol = false;
    err = readError(std::move(err), protocol);
    // markIdleHangup: a client that simply vanished while idle.
    if (!ctx.IsDone() && !base::As<wsconn::CloseError>(err) && !protocol &&
        incoming.Len() == 0 && !pending && inflight && inflight->empty()) {
      err = base::MakeError<IdleHangupError>(err);
    }
    (void)readerResult.TrySend(err);
    readerResult.Close();
    handErr(errq, err);
    if (!protocol) cancel();
  }

  // ---- writing: on the strand, or by a task whose message finds the line
  // free and nothing queued before it

  void kickWriter() {
    if (kickPending.exchange(true)) return;
    conn->Post([self = shared_from_this()] {
      self->kickPending.store(false);
      self->writeStep();
    });
  }

  // Responses that will never be written leave the in-flight table, so
  // its counts come back to zero however the connection ended.
  void dropQueued() {
    while (auto m = outbound.TryRecv()) {
      if (m->inflight) m->inflight->release(m->requestID);
    }
  }

  void writeStep() {
    if (ctx.IsDone()) dropQueued();
    std::unique_lock lock(wmu);
    if (writing || !welcomed || ctx.IsDone()) return;
    if (!held) {
      auto m = outbound.TryRecv();
      if (!m) return;
      if (m->inflight) m->inflight->release(m->requestID);
      held = std::move(*m);
    }
    writing = true;  // the line is claimed before the gate is asked, so no task writes meanwhile
    lock.unlock();
    if (traffic && !traffic->gate.startMessage([self = shared_from_this()] { self->writeStep(); })) {
      lock.lock();
      writing = false;
      return;
    }
    lock.lock();
    std::string data = std::move(held->data);
    held.reset();
    lock.unlock();
    conn->StartWrite(false, std::move(data), [self = shared_from_this()](base::Error err) { self->wrote(std::move(err), true); });
  }

  // A message write ended; on the strand, or on the thread of a task that
  // wrote its message itself.
  void wrote(base::Error err, bool onStrand) {
    bool grant = false;
    if (traffic) {
      if (onStrand) {
        traffic->gate.endMessage();
      } else {
        grant = traffic->gate.endMessageElsewhere();
      }
    }
    {
      std::lock_guard lock(wmu);
      writing = false;
    }
    if (grant) conn->Post([self = shared_from_this()] { self->traffic->gate.grantWaiting(); });
    if (err) {
      handErr(errq, err);
      cancel();
      // Nothing will be written after this; what was queued while the
      // write was under way would otherwise stay in the table for good.
      dropQueued();
      return;
    }
    if (onStrand) return writeStep();
    if (outbound.Len() > 0) kickWriter();
  }

  // A task's message goes out on its own thread when the line is free and
  // nothing waits before it: no hand-over to the strand and back. True
  // when it was written (or failed) here.
  bool writeDirect(outgoingMessage& m) {
    {
      std::lock_guard lock(wmu);
      if (writing || !welcomed || held || outbound.Len() > 0 || ctx.IsDone()) return false;
      writing = true;
    }
    if (traffic && !traffic->gate.tryStartMessage()) {
      {
        std::lock_guard lock(wmu);
        writing = false;
      }
      return false;  // a ping wants the line: the strand's writer waits for it
    }
    if (m.inflight) m.inflight->release(m.requestID);
    conn->StartWrite(false, std::move(m.data), [self = shared_from_this()](base::Error err) {
      self->wrote(std::move(err), false);
    });
    return true;
  }

  // Queues one message for the writer, waiting for room or the context's end.
  // Once the connection has ended nothing is queued and the context's error
  // comes back: a queue with room would otherwise take the message and
  // report it sent, and a sender that stops only on failure would spin.
  base::Error queue(outgoingMessage m) {
    if (ctx.IsDone()) return ctx.Err();
    if (writeDirect(m)) return {};
    if (base::Error err = outbound.Send(ctx, std::move(m))) return err;
    return queued();
  }

  // queue for the strand, which must not wait for the writer it runs: a
  // full queue is waited for by a task of its own.
  base::Error queueNow(outgoingMessage m) {
    if (ctx.IsDone()) return ctx.Err();
    if (writeDirect(m)) return {};
    if (base::Error err = outbound.TrySend(std::move(m)); err == base::ErrWouldBlock) {
      base::Go("control response", [self = shared_from_this(), m = std::move(m)]() mutable {
        std::string id = m.requestID;
        if (base::Error err = self->queue(std::move(m))) {
          self->inflight->release(id);
          handErr(self->errq, err);
        }
      });
      return {};
    } else if (err) {
      return err;
    }
    return queued();
  }

  // After a message went into the queue: the writer is started, unless the
  // connection ended meanwhile and nothing queued is written any more.
  base::Error queued() {
    if (ctx.IsDone()) {
      dropQueued();
      return ctx.Err();
    }
    kickWriter();
    return {};
  }

  // ---- requests

  // written: whether the payload is the writer's own text (see encodeResponse).
  base::Result<sdk::apitypes::StreamResponse> handleRequest(const std::shared_ptr<WaitTracker>& tracker,
                                                            const base::Context& rctx, const requestMessage& r,
                                                            bool& written) {
    written = false;
    if (base::Error err = checkEnvelope(r.Type, r.ID, r.Method)) return base::Unexpected(err);
    if (rctx.IsDone()) return base::Unexpected(rctx.Err());
    uint64_t seq = o.lastEventSequence ? o.lastEventSequence() : 0;
    Request req{.Method = r.Method, .Args = r.Payload, .ID = r.ID, .WaitTracker = tracker};
    RequestInfo info{r.ID, r.Method, r.Payload};
    base::Result<Output> result = base::Unexpected(base::Error());
    base::Error err;
    int status = 0;
    if (o.wrapper) {
      bool called = false;
      status = o.wrapper(info, [&]() -> base::Error {
        if (called) return base::New("control: the wrapper called the handler twice");
        called = true;
        result = o.api->ServeAPI(rctx, req);
        err = result ? base::Error() : result.error();
        return err;
      });
      if (!called && !err) err = base::New("control: the wrapper did not call the handler");
    } else if (o.observer) {
      auto start = std::chrono::steady_clock::now();
      result = o.api->ServeAPI(rctx, req);
      err = result ? base::Error() : result.error();
      status = o.observer(info, err, std::chrono::steady_clock::now() - start);
    } else {
      result = o.api->ServeAPI(rctx, req);
      err = result ? base::Error() : result.error();
      status = err ? StatusForError(err) : 200;
    }
    if (rctx.IsDone()) return base::Unexpected(rctx.Err());
    sdk::apitypes::StreamResponse resp;
    resp.Type = "response";
    resp.ID = r.ID;
    resp.Seq = seq;
    if (err) {
      if (status == 0) status = StatusForError(err);
      resp.Error = errorForStatus(status, err);
      return resp;
    }
    written = !result || result->IsWritten();
    auto text = result && !result->empty() ? std::move(*result).TakeEncoded()
                                           : base::Result<std::string>(std::string("null"));
    if (!text) return base::Unexpected(base::Errorf("encoding result: {}", text.error()));
    resp.Payload.text = std::move(*text);
    return resp;
  }

  // A payload the writer made goes into the envelope as it is: the
  // envelope is written without it and the payload put in front of its
  // closing brace, which gives the same text as writing the whole, without
  // checking and copying a large result once more.
  base::Result<std::string> encodeResponse(sdk::apitypes::StreamResponse& r, bool written) {
    base::Result<std::string> text;
    if (written && !r.Error && !r.Payload.text.empty()) {
      std::string payload = std::move(r.Payload.text);
      r.Payload.text.clear();
      text = base::json::Marshal(r);
      if (text && !text->empty() && text->back() == '}') {
        text->pop_back();
        text->append(",\"payload\":");
        payload.insert(0, *text);
        payload.push_back('}');
        *text = std::move(payload);
      } else {
        r.Payload.text = std::move(payload);
        text = base::json::Marshal(r);
      }
    } else {
      text = base::json::Marshal(r);
    }
    if (!text) return base::Unexpected(base::Errorf("encoding control response: {}", text.error()));
    if (int64_t(text->size()) <= kMaxMessageBytes) return text;
    sdk::apitypes::StreamResponse big;
    big.Type = "response";
    big.ID = r.ID;
    big.Seq = r.Seq;
    big.Error = sdk::apitypes::StreamError{sdk::apitypes::ErrorCodeTooLarge,
                                           fmt::format("control response exceeds {} bytes", kMaxMessageBytes), 413};
    auto again = base::json::Marshal(big);
    if (!again) return base::Unexpected(base::Errorf("encoding too_large response: {}", again.error()));
    return again;
  }

  // mayWait: false on the strand, whose writer the answer may have to wait for.
  void handleRequestAsync(const base::Context& rctx, bool counted, const requestMessage& r, bool mayWait = true) {
    bool written = false;
    auto resp = handleRequest(counted ? std::shared_ptr<WaitTracker>(inflight) : nullptr, rctx, r, written);
    if (!resp) {
      inflight->release(r.ID);
      handErr(errq, resp.error());
      return;
    }
    auto data = encodeResponse(*resp, written);
    if (!data) {
      inflight->release(r.ID);
      handErr(errq, data.error());
      return;
    }
    if (counted && data->size() >= kHeldResponseBytes) inflight->holdResponse(r.ID, int64_t(data->size()));
    outgoingMessage m{std::move(*data), r.ID, inflight};
    if (base::Error err = mayWait ? queue(std::move(m)) : queueNow(std::move(m))) {
      inflight->release(r.ID);
      handErr(errq, err);
    }
  }

  // ---- events

  // The event message of one event, within the message limit.
  static base::Result<std::string> eventMessage(uint64_t seq, std::string_view payload) {
    sdk::apitypes::StreamEvent ev;
    ev.Type = "event";
    ev.Seq = seq;
    ev.Payload.text = std::string(payload);
    auto text = base::json::Marshal(ev);
    if (!text) return base::Unexpected(base::Errorf("encoding control event: {}", text.error()));
    if (int64_t(text->size()) > kMaxMessageBytes) {
      return base::Unexpected(newEventTooLargeError(int64_t(text->size()), payload));
    }
    return text;
  }

  base::Error sendEvent(uint64_t seq, std::string_view payload) {
    auto text = eventMessage(seq, payload);
    if (!text) return text.error();
    return queue(outgoingMessage{std::move(*text), {}, nullptr});
  }

  // sendEvent for a pump that waits without a thread: a full queue is not
  // waited for here but answered with base::NotReadyError, whose Ready is
  // the queue's room; the pump sends the event again then. So a client that
  // does not read holds no thread while its events wait.
  base::Error trySendEvent(uint64_t seq, std::string_view payload) {
    auto text = eventMessage(seq, payload);
    if (!text) return text.error();
    outgoingMessage m{std::move(*text), {}, nullptr};
    if (ctx.IsDone()) return ctx.Err();
    if (writeDirect(m)) return {};
    if (base::Error err = outbound.TrySend(std::move(m)); err == base::ErrWouldBlock) {
      return base::MakeError<base::NotReadyError>(outbound.Writable());
    } else if (err) {
      return err;
    }
    return queued();
  }

  // The connection's error after the context ended: one already waiting, else the context's.
  base::Error endedError() {
    if (auto e = errq.TryRecv(); e && *e) return *e;
    return ctx.Err() ? ctx.Err() : base::ErrCanceled;
  }

  // Waits for the client's first message without a task, up to the hello
  // deadline, and hands then what readHello makes of it, on a task.
  void awaitHello(std::move_only_function<void(base::Result<sdk::apitypes::ControlHello>)> then);
  base::Result<sdk::apitypes::ControlHello> readHello();
  // One run of the admission loop, which waits without a thread between
  // requests: what has come goes through; false once the connection is
  // over, with the error that ended it in admitEnd.
  bool admitStep();
  base::Error admitEnd;
  base::Error finish(base::Error result, bool readerStarted);
  void startKeepalive(const keepalive::Schedule& sched);
  void pingAfterWelcome();
};

// ---- the pingers

// Pings through the ping gate; a ping that failed while the connection was
// busy is reported as ErrPingBusy.
class slowPeerPinger final : public keepalive::AsyncPinger, public std::enable_shared_from_this<slowPeerPinger> {
 public:
  slowPeerPinger(std::shared_ptr<server> s, bool confirm) : s_(std::move(s)), confirm_(confirm) {}

  void StartPing(const base::Context& ctx, std::move_only_function<void(base::Error)> done) override {
    auto fn = std::make_shared<std::move_only_function<void(base::Error)>>(std::move(done));
    auto srv = s_.lock();
    if (!srv) return (*fn)(wsconn::ErrClosed);
    if (!srv->traffic) {
      // No metering: the ping goes straight out.
      uint64_t id = srv->conn->StartPing([srv, fn, confirm = confirm_](base::Error err) {
        if (!err && confirm) srv->confirmWelcome();
        (*fn)(std::move(err));
      });
      watch(ctx, id, nullptr);
      return;
    }
    auto start = std::make_shared<Snapshot>(Snapshot{srv->clock->Monotonic(), srv->traffic->meter->sent.load(),
                                                     srv->traffic->meter->received.load()});
    uint64_t gate_id = ++ids_;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto finish = [srv, fn, start, finished](base::Error err, bool waited) {
      if (finished->exchange(true)) return;
      if (err) {
        int64_t recv = srv->traffic->meter->received.load() - start->received;
        int64_t sent = srv->traffic->meter->sent.load() - start->sent;
        if (recv > 0 || (waited && sent > 0)) err = base::Errorf("{}: {}", keepalive::ErrPingBusy, err);
      }
      (*fn)(std::move(err));
    };
    auto self = shared_from_this();
    srv->conn->Post([self, srv, ctx, gate_id, finish, confirm = confirm_, start] {
      srv->traffic->gate.lockPing(gate_id, [self, srv, ctx, finish, confirm, start](bool waited) {
        if (ctx.IsDone()) {
          srv->traffic->gate.unlockPing();
          finish(ctx.Err(), waited);
          return;
        }
        // A ping that waited for the line keeps its whole allowance,
        // counted from when the line became its own.
        base::Context pctx = ctx;
        std::shared_ptr<base::Cancelable> fresh;
        if (waited) {
          if (auto dl = ctx.Deadline()) {
            auto allowance = *dl - srv->clock->Now();
            allowance += srv->clock->Monotonic() - start->at;
            fresh = std::make_shared<base::Cancelable>(withNewTimeout(ctx, allowance, *srv->clock));
            pctx = fresh->ctx;
          }
        }
        uint64_t id = srv->conn->StartPing([srv, finish, confirm, waited, fresh](base::Error err) {
          srv->traffic->gate.unlockPing();
          if (fresh) fresh->cancel();
          if (!err && confirm) srv->confirmWelcome();
          finish(std::move(err), waited);
        });
        self->watch(pctx, id, nullptr);
      });
    });
    // A context that ends while the ping waits for the line withdraws it.
    (void)base::AfterFunc(ctx, [srv, gate_id, finish, ctx] {
      srv->conn->Post([srv, gate_id, finish, ctx] {
        if (srv->traffic->gate.cancelPing(gate_id)) finish(ctx.Err(), true);
      });
    });
  }

 private:
  struct Snapshot {
    base::Clock::MonoTime at;
    int64_t sent, received;
  };

  void watch(const base::Context& ctx, uint64_t id, std::nullptr_t) {
    auto srv = s_.lock();
    if (!srv) return;
    auto conn = srv->conn;
    (void)base::AfterFunc(ctx, [conn, id, ctx] { conn->AbortPing(id, ctx.Err()); });
  }

  // Weak: the server holds the keepalive loop that holds this pinger.
  std::weak_ptr<server> s_;
  bool confirm_;
  std::atomic<uint64_t> ids_{0};
};

void server::startKeepalive(const keepalive::Schedule& sched) {
  auto pinger = std::make_shared<slowPeerPinger>(shared_from_this(), true);
  std::weak_ptr<server> weak = shared_from_this();
  keepalive = keepalive::Loop::Start(ctx, pinger, sched, *clock, [weak](base::Error err) {
    auto self = weak.lock();
    if (!self) return;
    kPeerLost.Hit([self] {
      antithesis::DetailMap d{{"messages_read", int64_t(self->reads.load())}};
      if (self->traffic) {
        int64_t st = self->traffic->gate.state.load();
        d["messages_written"] = self->traffic->gate.messagesWritten();
        d["write_in_progress"] = bool(st & 1);
        d["bytes_sent"] = int64_t(self->traffic->meter->sent.load());
        d["bytes_received"] = int64_t(self->traffic->meter->received.load());
      }
      return d;
    });
    handErr(self->errq, base::MakeError<PeerLostError>(err));
  });
}

void server::pingAfterWelcome() {
  auto pinger = std::make_shared<slowPeerPinger>(shared_from_this(), true);
  auto timeout = o.keepalive.Timeout > 0ns ? o.keepalive.Timeout : std::chrono::nanoseconds(60s);
  auto tc = std::make_shared<base::Cancelable>(base::WithTimeout(ctx, timeout, *clock));
  pinger->StartPing(tc->ctx, [tc, pinger](base::Error) { tc->cancel(); });
}

void server::awaitHello(std::move_only_function<void(base::Result<sdk::apitypes::ControlHello>)> then) {
  base::Timer deadline = clock->NewTimer(kHelloTimeout);
  conn->Push([self = shared_from_this()](base::Result<wsconn::Message> m) { return self->deliver(std::move(m)); });
  // The wait holds no task: a client that connects and says nothing for a
  // while costs no thread.
  base::GoWhenReady(
      "control hello", {ctx, helloCh.Readable(), deadline.Fired()}, [] { return false; },
      [self = shared_from_this(), deadline, then = std::move(then)]() mutable {
        deadline.Stop();
        then(self->readHello());
      });
}

base::Result<sdk::apitypes::ControlHello> server::readHello() {
  if (ctx.IsDone()) return base::Unexpected(endedError());
  auto first = helloCh.TryRecv();
  if (!first) return base::Unexpected(base::MakeError<ProtocolError>("control hello deadline exceeded", 1008));
  if (!*first) {
    base::Error err = first->error();
    if (base::Is(err, wsconn::ErrInvalidUTF8)) {
      return base::Unexpected(base::MakeError<ProtocolError>("control text message is not valid UTF-8", 1007));
    }
    return base::Unexpected(err);
  }
  const wsconn::Message& m = **first;
  if (m.binary) return base::Unexpected(base::MakeError<ProtocolError>("control accepts only text messages", 1003));
  sdk::apitypes::ControlHello hello;
  if (base::Error err = base::json::Unmarshal(m.data, hello)) {
    // The reader's words only: they never quote member values, so a
    // reconnect token cannot reach a log through this text.
    std::string what = "invalid JSON";
    if (base::As<base::json::TypeError>(err)) what = "a member has the wrong type";
    if (base::Is(err, base::json::ErrUnexpectedEnd)) what = "unexpected end of JSON input";
    return base::Unexpected(base::MakeError<ProtocolError>(fmt::format("decoding control hello: {}", what)));
  }
  if (hello.Type != "hello") {
    return base::Unexpected(base::MakeError<ProtocolError>("control hello must be the first client frame"));
  }
  return hello;
}

// Runs the hello hook; the welcome out.
base::Result<std::pair<std::string, bool>> welcomeFor(server& s, const sdk::apitypes::ControlHello& hello) {
  sdk::apitypes::ControlWelcome w;
  w.Type = "welcome";
  w.Protocol = std::string(sdk::apitypes::kControlProtocol);
  w.Limits.MaxMessageBytes = kMaxMessageBytes;
  if (s.o.hello) {
    if (base::Error err = s.o.hello(s.ctx, hello, w)) {
      return base::Unexpected(base::Errorf("choosing control client: {}", err));
    }
  }
  auto text = base::json::Marshal(w);
  if (!text) return base::Unexpected(base::Errorf("encoding control welcome: {}", text.error()));
  return std::make_pair(std::move(*text), w.Client && w.Client->Resumed);
}

bool orderedExecutor::offer(requestMessage& r) {
  std::lock_guard l(mu);
  if (lane.TrySend(std::move(r))) return true;
  if (!running) {
    running = true;
    base::Go("control ordered", [self = shared_from_this()] { self->run(); });
  }
  return false;
}

void orderedExecutor::run() {
  for (;;) {
    std::optional<requestMessage> r;
    {
      std::lock_guard l(mu);
      if (ctx.IsDone()) {
        running = false;
        if (size_t n = lane.Len()) kOrderedDropped.Hit([n] { return antithesis::DetailMap{{"waiting", int64_t(n)}}; });
        // The dropped requests leave the table, which outlives this task.
        while (auto d = lane.TryRecv()) inflight->release(d->ID);
        return;
      }
      auto got = lane.TryRecv();
      if (!got) {
        running = false;  // idle: the next offer starts a new task
        return;
      }
      r = std::move(*got);
    }
    if (!gate || !gate->Acquire(ctx)) {
      // (a connection without a gate keeps its order on this lane alone)
    } else {
      kOrderedDropped.Hit([m = cutMethod(r->Method)] { return antithesis::DetailMap{{"method", m}}; });
      inflight->release(r->ID);
      std::lock_guard l(mu);
      running = false;
      // The gate gave way because the connection ended: no task will take
      // the requests behind this one, so they leave the table too.
      while (auto d = lane.TryRecv()) inflight->release(d->ID);
      return;
    }
    auto s = srv.lock();
    if (!s) {
      // The connection is over and its server gone: nothing answers any more.
      if (gate) gate->Release();
      inflight->release(r->ID);
      std::lock_guard l(mu);
      running = false;
      while (auto d = lane.TryRecv()) inflight->release(d->ID);
      return;
    }
    auto turn = std::make_shared<OrderedTurn>(r->ID, prev, [self = shared_from_this()](OrderedTurn& t) { self->handOff(t); });
    s->handleRequestAsync(WithOrderedTurn(ctx, turn), false, *r);
    s.reset();
    if (turn->Finish()) return;  // released: the hand-off freed the gate and started a successor
    if (gate) gate->Release();
    prev = r->ID;
  }
}

void orderedExecutor::handOff(OrderedTurn& turn) {
  kTurnReleased.Hit();
  if (gate) gate->Release();
  prev = turn.ID();
  base::Go("control ordered", [self = shared_from_this()] { self->run(); });
}

std::shared_ptr<orderedExecutor> server::newLane() {
  std::shared_ptr<OrderedGate> gate = o.orderedGate ? o.orderedGate() : nullptr;
  return std::make_shared<orderedExecutor>(weak_from_this(), inflight, ctx, size_t(o.orderedBuffer), std::move(gate));
}

bool server::admitStep() {
  auto end = [&](base::Error err) {
    admitEnd = std::move(err);
    return false;
  };
  for (;;) {
    // In the order of their weight: the context, an error, a request.
    if (ctx.IsDone()) return end(endedError());
    if (auto e = errq.TryRecv()) return end(*e ? *e : endedError());
    auto in = incoming.TryRecv();
    if (!in) {
      if (in.error() == base::ErrChanClosed) return end(endedError());
      return true;
    }
    // Counted out once this element is through (started, or in the lane).
    struct Through {
      std::atomic<int64_t>& n;
      ~Through() { n.fetch_sub(1); }
    } through{admitting};
    kickReader();
    if (in->err) return end(in->err);
    if (ctx.IsDone()) return end(endedError());
    requestMessage r = std::move(in->request);
    bool ordered = o.ordered && o.ordered(r.Method);
    auto res = inflight->reserve(r.ID, int64_t(r.Payload.size()), !ordered);
    if (!res.admitted) {
      return end(base::MakeError<ProtocolError>(fmt::format("control request id {} is already in flight", base::Quote(r.ID))));
    }
    if (!ordered) {
      if (res.overLimit) {
        kInflightWait.Hit([t = inflight] {
          return antithesis::DetailMap{{"in_flight", t->count()},
                                       {"in_flight_bytes", t->bytes()},
                                       {"max_in_flight", int64_t(t->maxCount)},
                                       {"max_bytes", t->maxBytes}};
        });
        auto [stopped, err] = inflight->waitForRoom(ctx, errq);
        if (stopped) {
          inflight->release(r.ID);
          return end(err ? err : endedError());
        }
      }
      startUnordered(std::move(r));
      continue;
    }
    if (!lane) lane = newLane();
    bool hit = false;
    while (lane->offer(r)) {
      if (!hit) {
        kLaneFull.Hit();
        hit = true;
      }
      int w = base::WaitAny({ctx, errq.Readable(), lane->lane.Writable()});
      if (w == 0) {
        inflight->release(r.ID);
        return end(endedError());
      }
      if (w == 1) {
        auto e = errq.TryRecv();
        if (e) {
          inflight->release(r.ID);
          return end(*e ? *e : endedError());
        }
      }
    }
  }
}

// The connection's end as ServeConn gives it.
base::Error server::finish(base::Error result, bool readerStarted) {
  // A (preferPeerClose): a write that failed because the client closed
  // first gives way to the client's own close.
  if (readerStarted && result && !base::As<wsconn::CloseError>(result) && base::Is(result, wsconn::ErrClosed)) {
    cancel();
    auto r = readerResult.Recv(base::Background());
    if (r && base::As<wsconn::CloseError>(*r)) result = *r;
  }
  // B: after a close-status error the context stays, so the caller can
  // still send the close frame; otherwise it ends here.
  if (!base::As<CloseStatusError>(result)) cancel();
  if (keepalive) keepalive->Stop();
  return result;
}

}  // namespace

base::Error ServeConn(const base::Context& ctx, std::function<void()> cancel, std::shared_ptr<wsconn::Conn> conn,
                      ServeOptions o) {
  base::Chan<base::Error> end(1);
  StartServeConn(ctx, std::move(cancel), std::move(conn), std::move(o),
                 [end](base::Error err) { (void)end.TrySend(std::move(err)); });
  auto got = end.Recv(base::Background());
  return got ? *got : base::Error();
}

namespace {

// The rest of a connection once its hello has come: the welcome, the
// events and the admission of requests.
void serveAfterHello(const std::shared_ptr<server>& s, base::Result<sdk::apitypes::ControlHello> hello,
                     std::move_only_function<void(base::Error)> done);

}  // namespace

void StartServeConn(const base::Context& ctx, std::function<void()> cancel, std::shared_ptr<wsconn::Conn> conn,
                    ServeOptions o, std::move_only_function<void(base::Error)> done) {
  if (!cancel) Fatal("netapi/control: ServeConn requires a cancel function");
  if (o.requestBuffer < 1) o.requestBuffer = 16;
  if (o.outboundBuffer < 1) o.outboundBuffer = 32;
  if (o.orderedBuffer < 1) o.orderedBuffer = 64;
  if (o.maxInFlight < 1) o.maxInFlight = 512;
  if (o.maxInFlightBytes < 1) o.maxInFlightBytes = 8 << 20;

  auto s = std::make_shared<server>();
  s->o = o;
  if (o.clock) s->clock = o.clock;
  s->ctx = ctx;
  s->cancel = cancel;
  s->conn = conn;
  s->traffic = o.traffic;
  s->incoming = base::Chan<incomingRequest>(size_t(o.requestBuffer));
  s->outbound = base::Chan<outgoingMessage>(size_t(o.outboundBuffer));
  s->inflight = std::make_shared<inflightRequests>(o.maxInFlight, o.maxInFlightBytes);
  if (o.inspectInflight) o.inspectInflight(s->inflight);

  conn->SetReadLimit(kMaxMessageBytes);
  if (conn->Subprotocol() != sdk::apitypes::kControlProtocol) {
    return done(s->finish(base::MakeError<ProtocolError>("control subprotocol jov.control.v1 is required"), false));
  }
  s->awaitHello([s, done = std::move(done)](base::Result<sdk::apitypes::ControlHello> hello) mutable {
    serveAfterHello(s, std::move(hello), std::move(done));
  });
}

namespace {

void serveAfterHello(const std::shared_ptr<server>& s, base::Result<sdk::apitypes::ControlHello> hello,
                     std::move_only_function<void(base::Error)> done) {
  const ServeOptions& o = s->o;
  const base::Context& ctx = s->ctx;
  const std::shared_ptr<wsconn::Conn>& conn = s->conn;
  bool reader_started = false;
  auto finish = [&](base::Error err) { done(s->finish(std::move(err), reader_started)); };
  if (!hello) return finish(hello.error());
  auto welcome = welcomeFor(*s, *hello);
  if (!welcome) return finish(welcome.error());
  auto [welcome_text, resumed] = std::move(*welcome);

  // A source that can subscribe at once does so here, before any request
  // is read, so that every request's events are queued for this
  // connection; they wait there for the sending, a task started once the
  // reader is under way, and the welcome waits for no other task.
  std::function<base::Error()> pump;
  std::function<void(std::function<void(base::Error)>)> startEvents;
  const SendFunc send = [s](uint64_t seq, std::string_view payload) { return s->sendEvent(seq, payload); };
  auto subscribeFailed = [&](const base::Error& err) {
    if (base::Is(err, base::ErrCanceled) || s->ctx.IsDone()) return finish(s->endedError());
    return finish(base::MakeError<EventSourceError>(err));
  };
  if (o.startEvents) {
    auto sub = o.startEvents(s->ctx, [s](uint64_t seq, std::string_view payload) { return s->trySendEvent(seq, payload); });
    if (!sub) return subscribeFailed(sub.error());
    startEvents = std::move(*sub);
  } else if (o.subscribeEvents) {
    auto sub = o.subscribeEvents(s->ctx, send);
    if (!sub) return subscribeFailed(sub.error());
    pump = std::move(*sub);
  }

  // The subscription ends with the pump, which ends with the connection's
  // context: it runs even when the welcome cannot be written (finish then
  // cancels that context).
  auto startPump = [&] {
    if (startEvents) {
      startEvents([s](base::Error err) {
        if (!err || base::Is(err, base::ErrCanceled) || s->ctx.IsDone()) return;
        handErr(s->errq, base::MakeError<EventSourceError>(err));
      });
      return;
    }
    if (!pump) return;
    base::Go("control events", [s, run = std::move(pump)] {
      base::Error err = run();
      if (!err || base::Is(err, base::ErrCanceled) || s->ctx.IsDone()) return;
      handErr(s->errq, base::MakeError<EventSourceError>(err));
    });
  };
  if (base::Error err = conn->Write(ctx, false, welcome_text)) {
    startPump();
    return finish(s->welcomeFailed(std::move(err)));
  }
  // The welcome is out: a task's answer may go straight to the line from
  // now on, behind whatever the writer already holds.
  {
    std::lock_guard lock(s->wmu);
    s->welcomed = true;
  }
  std::optional<requestMessage> first = s->takeEarly();
  if (first) s->confirmWelcome();
  // Serving: the reader goes on from the paused hello read, with the
  // message it read behind the hello unless this task took it.
  conn->Post([s] {
    s->phase = server::Phase::kServing;
    std::optional<base::Result<wsconn::Message>> m;
    {
      std::lock_guard lock(s->earlyMu);
      m = std::move(s->early);
      s->early.reset();
    }
    if (!m || s->deliver(std::move(*m))) s->conn->ResumeRead();
    s->writeStep();  // events queued before the welcome
  });
  startPump();
  reader_started = true;
  s->startKeepalive(o.keepalive);
  if (resumed && o.confirmWelcome) s->pingAfterWelcome();
  base::GoWhenReady(
      "control admit", {s->ctx, s->errq.Readable(), s->incoming.Readable()}, [s] { return s->admitStep(); },
      [s, done = std::move(done)]() mutable { done(s->finish(std::move(s->admitEnd), true)); });
  if (first) s->runUnordered(std::move(*first));
}

}  // namespace

}  // namespace internal::netapi::control
