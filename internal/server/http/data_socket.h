// One admitted data WebSocket: the block's output cut into binary
// messages, the client's messages handed to the block one at a time, and a
// pinger that skips a ping while traffic already shows the client is there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/keepalive/keepalive.h"
#include "internal/server/http/api.h"
#include "internal/wsconn/wsconn.h"

namespace internal::server::http {

// The messages of a WebSocket, one at a time, for a reader that blocks:
// the connection reads the next message only once the last was taken.
class wsInbox {
 public:
  static std::shared_ptr<wsInbox> Start(const std::shared_ptr<wsconn::Conn>& conn);
  // The next message or the connection's failure; ctx's error, or
  // ErrDataHandshakeTimedOut after timeout.
  base::Result<wsconn::Message> next(const base::Context& ctx, std::chrono::nanoseconds timeout);
  // The same without a time limit; stop's closing gives stopErr.
  base::Result<wsconn::Message> next(const base::SignalView& stop, const std::function<base::Error()>& stopErr);

 private:
  std::shared_ptr<wsconn::Conn> conn_;
  base::Chan<base::Result<wsconn::Message>> ch_{1};
  bool first_ = true;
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

// The client's messages as the block's input, one message held at a time.
class dataWebSocketReader final : public DataInput {
 public:
  explicit dataWebSocketReader(std::shared_ptr<wsInbox> inbox) : inbox_(std::move(inbox)) {}
  // Reads client messages until the WebSocket fails; that error.
  base::Error run();
  base::IOResult Read(std::span<char> buf) override;
  void CancelRead(base::Error cause) override;
  void stop(base::Error err);
  uint64_t received() const { return received_.load(); }

 private:
  base::Error receive(wsconn::Message m);

  std::shared_ptr<wsInbox> inbox_;
  std::atomic<uint64_t> received_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string message_;
  size_t offset_ = 0;
  bool has_ = false;
  bool halfClosed_ = false;
  bool canceled_ = false;
  base::Error cause_;
  bool stopped_ = false;
  base::Error err_;
  base::Signal stopSignal_;
};

class heuristicPinger final : public keepalive::Pinger {
 public:
  heuristicPinger(std::shared_ptr<wsconn::Conn> conn, std::shared_ptr<dataWebSocketWriter> w,
                  std::shared_ptr<dataWebSocketReader> r)
      : conn_(std::move(conn)), writer_(std::move(w)), reader_(std::move(r)) {}
  base::Error Ping(const base::Context& ctx) override;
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
  uint64_t seen_ = 0, seenReceived_ = 0;
  std::mutex mu_;
  std::function<void()> onPong_;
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
