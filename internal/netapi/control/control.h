// The server side of one control WebSocket connection: the hello and
// welcome, requests and their responses, events, the in-flight limits, the
// ordered lane, and a keepalive that tells a slow client from a dead one.
//
//   auto [conn, traffic] = *control::Accept(std::move(fd), buffered, request, accept_opts);
//   control::ServeOptions o{.api = handler, .traffic = traffic};
//   base::Error end = control::ServeConn(ctx, cancel, conn, o);
//   ... close the WebSocket with end's close status, if it has one ...
//
// Reads, pings and timers run on the connection's strand; threads are used
// only for what blocks by contract: the admission of requests while it has
// some to admit, the event source, each unordered request and the ordered
// executor. A request that
// the admission loop would start at once is started by the reader itself
// (and a quick one that finds its connection idle is run there), and a
// message that finds the line free is written by the task that made it;
// the rest are handed over and written on the strand, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "internal/keepalive/keepalive.h"
#include "internal/netapi/netapi.h"
#include "internal/netapi/ordered.h"
#include "internal/wsconn/wsconn.h"
#include "sdk/apitypes/control.h"

namespace internal::netapi::control {

inline constexpr int64_t kMaxMessageBytes = 1 << 20;
// Responses at least this long are held against the byte limit while queued.
inline constexpr size_t kHeldResponseBytes = 16384;
inline constexpr auto kHelloTimeout = std::chrono::seconds(5);
// The close reason of every protocol error.
inline constexpr std::string_view kProtocolErrorReason = "protocol error";

// ---------------------------------------------------------------- errors

// CloseStatusError is an error that chooses the close frame of its
// connection. It is found through the cause chain (base::As).
class CloseStatusError : public base::ErrorNode {
 public:
  virtual int WebSocketCloseStatus() const = 0;
  virtual std::string WebSocketCloseReason() const = 0;
};

// The client broke the control protocol; 1002 unless another status is given.
class ProtocolError final : public CloseStatusError {
 public:
  explicit ProtocolError(std::string message, int status = 0) : message_(std::move(message)), status_(status) {}
  std::string message() const override { return message_; }
  int WebSocketCloseStatus() const override { return status_ ? status_ : 1002; }
  std::string WebSocketCloseReason() const override { return std::string(kProtocolErrorReason); }

 private:
  std::string message_;
  int status_;
};

// The server refuses the client: 1008 with the reason, cut to 123 bytes.
class RefusedError final : public CloseStatusError {
 public:
  explicit RefusedError(std::string reason) : Reason(std::move(reason)) {}
  std::string message() const override { return "refusing control client: " + Reason; }
  int WebSocketCloseStatus() const override { return 1008; }
  std::string WebSocketCloseReason() const override;
  std::string Reason;
};

// An event did not fit in one control message.
class EventTooLargeError final : public CloseStatusError {
 public:
  std::string message() const override;
  int WebSocketCloseStatus() const override { return 1009; }
  std::string WebSocketCloseReason() const override { return "event exceeds message limit"; }
  int64_t size = 0;
  std::string eventType, sessionID, sessionEventType, blockID, creatorName, blockEventName;
};
base::Error newEventTooLargeError(int64_t size, std::string_view payload);

// Whether a finished connection's error means the client vanished (so its
// stream stays for a reconnect).
bool IsConnectionLost(const base::Error& err);
// Whether err is the idle hang-up: the client's connection ended without a
// close frame while nothing was pending.
bool IsIdleHangup(const base::Error& err);

// The default HTTP-like status of a method error.
int StatusForError(const base::Error& err);
sdk::apitypes::StreamError errorForStatus(int status, const base::Error& err);

// ---------------------------------------------------------------- traffic

// pingGate orders keepalive pings against message writes: a ping waits for
// the message being written, then takes the line; new messages wait until
// the ping frame is out, not for its answer. All its steps run on the
// connection's strand; the state word is read from other threads.
class pingGate {
 public:
  // bit 0: a message write is in progress; bits 1..61: messages written;
  // bit 62: the line belongs to a ping; bit 63: a ping wants or holds the line.
  std::atomic<int64_t> state{0};

  // The writer, before each message: true to go on; false after filing
  // resume, which runs once the ping frame is out.
  bool startMessage(std::function<void()> resume);
  // The writer, after each message, written or not.
  void endMessage();
  // From any thread: startMessage for a writer that cannot wait on the
  // strand; false (and nothing changed) when a ping wants the line.
  bool tryStartMessage();
  // From any thread: endMessage, whose grant of the line to a waiting ping
  // (true) the caller then runs on the strand with grantWaiting.
  bool endMessageElsewhere();
  void grantWaiting() { grantLine(); }
  // Takes the ping lock and the line; locked(waited) runs when it has them.
  // Cancel (with the same id) withdraws a ping that still waits.
  void lockPing(uint64_t id, std::function<void(bool waited)> locked);
  bool cancelPing(uint64_t id);
  // The ping frame goes out: message writes may start again.
  void pingFrame();
  void unlockPing();

  int64_t messagesWritten() const { return (state.load() & ~(int64_t(3) << 62)) >> 1; }

 private:
  void grantLine();
  bool locked_ = false;
  uint64_t holder_ = 0;
  std::deque<std::pair<uint64_t, std::function<void(bool)>>> pings_;
  std::function<void(bool)> wantLine_;
  bool waited_ = false;
  std::function<void()> writerWake_;
};

// Traffic meters one accepted connection.
struct Traffic {
  std::shared_ptr<wsconn::Meter> meter = std::make_shared<wsconn::Meter>();
  pingGate gate;
};

struct Accepted {
  std::shared_ptr<wsconn::Conn> conn;
  std::shared_ptr<Traffic> traffic;
};

// The WebSocket accept with every byte counted and pings ordered against
// messages.
base::Result<Accepted> Accept(base::Fd fd, std::string buffered, const wsconn::UpgradeRequest& request,
                              wsconn::AcceptOptions opts);
base::Result<Accepted> AcceptFd(base::Fd fd, wsconn::AcceptOptions opts);

// A context with parent's values but not its deadline, expiring after span;
// it ends with parent for any other reason than parent's deadline.
base::Cancelable withNewTimeout(const base::Context& parent, std::chrono::nanoseconds span,
                                base::Clock& clock = base::SystemClock());

// ---------------------------------------------------------------- serving

struct RequestInfo {
  std::string ID;
  std::string Method;
  std::string Payload;
};
// Calls call at most once and returns the status it chooses (0: derive it).
using Wrapper = std::function<int(const RequestInfo&, const std::function<base::Error()>& call)>;
// After every request; the status it returns (0: derive it).
using Observer = std::function<int(const RequestInfo&, const base::Error&, std::chrono::nanoseconds)>;
using SendFunc = std::function<base::Error(uint64_t seq, std::string_view payload)>;
// An event source that can subscribe at once: subscribes on the calling
// thread and gives what then calls send per event until it fails or the
// connection ends (empty: nothing will be sent).
using EventsSubscribeFunc = std::function<base::Result<std::function<base::Error()>>(const base::Context&, const SendFunc& send)>;
// An event source that waits without a thread: subscribes on the calling
// thread and gives what starts the sending; that gives ended, once and on a
// task, what the function of EventsSubscribeFunc would return (empty:
// nothing will be sent).
using EventsStartFunc = std::function<base::Result<std::function<void(std::function<void(base::Error)> ended)>>(
    const base::Context&, const SendFunc& send)>;
using HelloFunc =
    std::function<base::Error(const base::Context&, const sdk::apitypes::ControlHello&, sdk::apitypes::ControlWelcome&)>;

class inflightRequests;

struct ServeOptions {
  std::shared_ptr<const Handler> api;
  HelloFunc hello;
  std::function<void()> confirmWelcome;
  Wrapper wrapper;
  Observer observer;
  // The client's event source: the connection's own thread subscribes
  // before it writes the welcome, and the rest runs on a task of its own,
  // so the welcome waits for no other task.
  EventsSubscribeFunc subscribeEvents;
  // Used instead when set: subscribeEvents's way, and the sending holds no
  // thread between events.
  EventsStartFunc startEvents;
  std::function<uint64_t()> lastEventSequence;
  std::function<bool(std::string_view)> ordered;
  // Methods that answer at once and wait for nothing (netapi's Quick): one
  // that comes while nothing else of its connection is in flight runs on
  // the thread that read it, which writes the answer too.
  std::function<bool(std::string_view)> quick;
  // The gate comes with a share in its owner: the ordered lane releases it
  // after a request whose handling may have dropped the connection's stream.
  std::function<std::shared_ptr<OrderedGate>()> orderedGate;
  int requestBuffer = 0;         // 16
  int outboundBuffer = 0;        // 32
  int orderedBuffer = 0;         // 64
  int maxInFlight = 0;           // 512
  int64_t maxInFlightBytes = 0;  // 8 MiB
  keepalive::Schedule keepalive;
  std::shared_ptr<Traffic> traffic;
  // The clock of the hello deadline and the keepalive.
  base::Clock* clock = nullptr;
  // Tests: handed the connection's in-flight table once it exists.
  std::function<void(std::shared_ptr<inflightRequests>)> inspectInflight;
};

// Serves one connection from the hello to its end and returns the error
// that ended it. cancel cancels ctx and must be given. After a close-status
// error ctx is left running so that the caller can send the close frame.
base::Error ServeConn(const base::Context& ctx, std::function<void()> cancel, std::shared_ptr<wsconn::Conn> conn,
                      ServeOptions opts);
// ServeConn that holds no task of the caller's: the hello is waited for
// without one, a task writes the welcome, and from then on the connection
// waits without a thread between requests. done gets what ServeConn
// returns, once: on the caller's thread for a connection refused before its
// hello is waited for, else on a task.
void StartServeConn(const base::Context& ctx, std::function<void()> cancel, std::shared_ptr<wsconn::Conn> conn,
                    ServeOptions opts, std::move_only_function<void(base::Error)> done);

// Closes conn as err asks: its close status and reason, 1000 for none, and
// 1011 for an error without a status of its own.
void CloseWebSocket(wsconn::Conn& conn, const base::Error& err);

// ---------------------------------------------------------------- internals, for tests

struct requestMessage {
  std::string Type, ID, Method, Payload;
};
// The fast path, falling back to the general reader; the reader's error.
base::Result<requestMessage> decodeRequest(std::string_view data);
// The four envelope checks.
base::Error checkEnvelope(std::string_view type, std::string_view id, std::string_view method);

class inflightRequests final : public WaitTracker {
 public:
  inflightRequests(int max_count, int64_t max_bytes) : maxCount(max_count), maxBytes(max_bytes) {}
  struct Reserved {
    bool admitted;
    bool overLimit;
  };
  Reserved reserve(const std::string& id, int64_t bytes, bool counted);
  bool hasRoom();
  bool empty();
  void holdResponse(const std::string& id, int64_t n);
  void release(const std::string& id);
  bool StartWait(const std::string& id) override;
  void EndWait(const std::string& id) override;
  // Blocks until there is room (stopped false) or the connection ends.
  std::pair<bool, base::Error> waitForRoom(const base::Context& ctx, const base::Chan<base::Error>& errq);

  int64_t count() {
    std::lock_guard l(mu);
    return count_;
  }
  int64_t bytes() {
    std::lock_guard l(mu);
    return bytes_;
  }
  size_t entries() {
    std::lock_guard l(mu);
    return ids.size();
  }

  const int maxCount;
  const int64_t maxBytes;
  base::Chan<bool> wake{1};

 private:
  struct heldRequest {
    bool counted = false;
    int64_t bytes = 0;
  };
  bool roomLocked() const { return count_ <= maxCount && (bytes_ <= maxBytes || count_ < 2); }
  void wakeLocked() {
    if (waiting_) (void)wake.TrySend(true);
  }
  std::mutex mu;
  std::unordered_map<std::string, heldRequest> ids;
  int64_t count_ = 0;
  int64_t bytes_ = 0;
  bool waiting_ = false;
};

}  // namespace internal::netapi::control
