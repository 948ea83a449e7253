// One admitted data WebSocket: the block's output cut into binary
// messages, the client's messages handed to the block one at a time, and a
// pinger that skips a ping while traffic already shows the client is there.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/keepalive/keepalive.h"
#include "internal/server/http/api.h"
#include "internal/wsconn/wsconn.h"

namespace internal::server::http {

// The messages of a WebSocket, in order, for a reader that blocks. The
// connection reads ahead of the reader up to a bound (kInboxReadAhead bytes
// of queued messages, each counted at least kInboxMessageCost), pauses past
// it and resumes once the reader has taken the queue down to half, which
// pushes back on the client through the socket. A reader that keeps up thus
// meets a queue that is rarely empty, and the connection goes on reading
// while the reader works instead of the two taking turns per message.
class wsInbox {
 public:
  static constexpr int64_t kInboxReadAhead = int64_t(256) << 10;
  static constexpr int64_t kInboxMessageCost = 256;

  static std::shared_ptr<wsInbox> Start(const std::shared_ptr<wsconn::Conn>& conn);
  // The next message or the connection's failure; ctx's error, or
  // ErrDataHandshakeTimedOut after timeout.
  base::Result<wsconn::Message> next(const base::Context& ctx, std::chrono::nanoseconds timeout);
  // Hands a taken message's storage back to the connection for a later one.
  void recycle(std::string buf) { conn_->Recycle(std::move(buf)); }
  // From now on every message, then the failure, goes to offer on the
  // connection's strand, those waiting first; next is not called again.
  // offer must not block; false pauses reading until resume.
  void redirect(std::function<bool(base::Result<wsconn::Message>)> offer);
  void resume() { conn_->ResumeRead(); }

 private:
  static int64_t cost(const base::Result<wsconn::Message>& m) {
    return m ? std::max(int64_t(m->data.size()), kInboxMessageCost) : 0;
  }
  // On the connection's strand; false pauses its reading.
  bool deliver(base::Result<wsconn::Message> m);
  // The queue's first entry, if any; resumes a paused connection once the
  // queue is down to half.
  std::optional<base::Result<wsconn::Message>> take();

  std::shared_ptr<wsconn::Conn> conn_;
  std::mutex mu_;
  std::deque<base::Result<wsconn::Message>> queue_;  // under mu_
  int64_t queued_ = 0;                                // under mu_: bytes in queue_
  bool paused_ = false;                               // under mu_: deliver returned false
  bool waiting_ = false;                              // under mu_: the reader sleeps on doorbell_
  std::function<bool(base::Result<wsconn::Message>)> offer_;  // under mu_
  base::Chan<char> doorbell_{1};
};

// The block's output as binary messages of at most 65,536 bytes.
class dataWebSocketWriter final : public DataOutput {
 public:
  explicit dataWebSocketWriter(std::shared_ptr<wsconn::Conn> conn);
  base::IOResult Write(std::string_view data) override;
  base::Error CloseWrite() override;
  // Ends every write in progress and every later one; the socket drops.
  void abort() { cancel_(); }
  uint64_t waited() const { return waited_.load(); }

 private:
  std::shared_ptr<wsconn::Conn> conn_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<uint64_t> waited_{0};
};

// The client's messages as the block's input, handed over by the
// connection's strand. Up to kReaderQueue bytes of messages (each counted at
// least wsInbox::kInboxMessageCost) wait for the block, so that the block
// reads while the connection brings more; past that the connection pauses
// until the block has taken the queue down to half. An error of the
// WebSocket reaches the block, and run's caller, only after everything
// before it was read.
class dataWebSocketReader final : public DataInput, public std::enable_shared_from_this<dataWebSocketReader> {
 public:
  static constexpr size_t kReaderQueue = size_t(256) << 10;

  explicit dataWebSocketReader(std::shared_ptr<wsInbox> inbox) : inbox_(std::move(inbox)) {}
  // Takes the inbox's messages from now on; once, before run.
  void start();
  // Waits until the WebSocket failed, or stop; that error.
  base::Error run();
  // Closed once run would return: a serving loop waits on it with its
  // other items rather than keeping a task in run.
  base::SignalView stopped() const { return stopSignal_; }
  base::IOResult Read(std::span<char> buf) override;
  void CancelRead(base::Error cause) override;
  void stop(base::Error err);
  uint64_t received() const { return received_.load(); }

 private:
  // On the connection's strand; false pauses its reading.
  bool offer(base::Result<wsconn::Message> m);
  static size_t cost(const std::string& m) { return std::max(m.size(), size_t(wsInbox::kInboxMessageCost)); }
  // Drops the first message, its storage going back to the connection;
  // whether the connection is to resume reading.
  bool popFront();
  // The WebSocket's failure once nothing waits before it: whether stop is due.
  bool failDue() const { return failed_ && (messages_.empty() || canceled_); }

  std::shared_ptr<wsInbox> inbox_;
  std::atomic<uint64_t> received_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;  // under mu_; an empty one is the half-close
  size_t queued_ = 0;                 // under mu_: bytes in messages_
  size_t offset_ = 0;                 // under mu_: read of messages_.front()
  bool paused_ = false;               // under mu_: offer paused the connection
  bool failed_ = false;               // under mu_: the WebSocket failed with failure_
  base::Error failure_;
  bool halfClosed_ = false;
  bool canceled_ = false;
  base::Error cause_;
  bool stopped_ = false;
  base::Error err_;
  base::Signal stopSignal_;
};

class heuristicPinger final : public keepalive::AsyncPinger, public std::enable_shared_from_this<heuristicPinger> {
 public:
  heuristicPinger(std::shared_ptr<wsconn::Conn> conn, std::shared_ptr<dataWebSocketWriter> w,
                  std::shared_ptr<dataWebSocketReader> r)
      : conn_(std::move(conn)), writer_(std::move(w)), reader_(std::move(r)) {}
  // A ping, skipped (answered at once) when traffic since the last one shows
  // the client is there; no task waits for the answer, so the keepalive of
  // an idle connection runs on timers and completions. One at a time.
  void StartPing(const base::Context& ctx, std::move_only_function<void(base::Error)> done) override;
  // One ping, whatever the traffic.
  base::Error pingNow(const base::Context& ctx);
  void setOnPong(std::function<void()> fn) {
    std::lock_guard l(mu_);
    onPong_ = std::move(fn);
  }

 private:
  std::shared_ptr<wsconn::Conn> conn_;
  std::shared_ptr<dataWebSocketWriter> writer_;
  std::shared_ptr<dataWebSocketReader> reader_;
  // One ping, whatever the traffic: done gets its answer, or ctx's error
  // once ctx ends first.
  void startPingNow(const base::Context& ctx, std::move_only_function<void(base::Error)> done);
  // Whether traffic since the last look shows the client is there.
  bool trafficSinceLastLook();
  void ponged();

  std::mutex mu_;
  uint64_t seen_ = 0, seenReceived_ = 0;  // under mu_
  std::function<void()> onPong_;          // under mu_
};

struct dataSocket {
  base::Context ctx;
  std::shared_ptr<wsconn::Conn> conn;
  std::shared_ptr<dataWebSocketWriter> writer;
  std::shared_ptr<dataWebSocketReader> reader;
  std::shared_ptr<heuristicPinger> pinger;
  // Stops the reader with "use of closed network connection".
  void close() { reader->stop(wsconn::ErrClosed); }
};

std::shared_ptr<dataSocket> newDataSocket(const base::Context& ctx, std::shared_ptr<wsconn::Conn> conn,
                                          std::shared_ptr<wsInbox> inbox);

}  // namespace internal::server::http
