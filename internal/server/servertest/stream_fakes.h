// Fakes of what a client stream meets on its two sides: the control
// connection of the transport (its close function and a recording event
// send) and the server's dispatch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/netapi/netapi.h"
#include "internal/server/streams/stream.h"

namespace internal::server::servertest {

// One control connection: the close function ConnectStream gets, the pump
// run with a recording send, and the end report.
class FakeControlConn {
 public:
  struct Received {
    uint64_t seq = 0;
    EventBytes payload;
  };

  FakeControlConn();
  ~FakeControlConn();
  FakeControlConn(const FakeControlConn&) = delete;
  FakeControlConn& operator=(const FakeControlConn&) = delete;

  // What the transport hands ConnectStream: cancels this connection.
  std::function<void()> closeFunc();
  const base::Context& context() const { return ctx_; }
  bool closedByServer() const { return closedByServer_.load(); }

  // Runs Events on a task and waits until the pump has subscribed.
  void startEvents(const StreamPtr& stream);
  // Waits for the pump to end; its error.
  base::Error waitEvents();
  bool eventsEnded() const { return ended_.IsClosed(); }

  // While blocked, send waits (a client that never reads).
  void block();
  void unblock();

  // Waits until at least n events arrived (false after a few seconds).
  bool waitFor(size_t n) const;
  std::vector<Received> received() const;
  // The type of each received envelope ("session_event", "client_joined", ...).
  std::vector<std::string> types() const;
  void clear();

 private:
  // What the send function records. The stream's pump may make one more
  // send after Events returned, so it holds this, not the connection.
  struct sink {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Received> received;
    bool blocked = false;
  };

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> closedByServer_{false};
  std::shared_ptr<sink> sink_ = std::make_shared<sink>();
  bool started_ = false;
  base::Signal ended_;
  std::mutex errMu_;
  base::Error err_;
};

// The server's dispatch: records each request with the client its context
// carries, and answers {} or what answer gives.
class FakeDispatch {
 public:
  struct Call {
    std::string method;
    std::string args;
    ClientID client;
    bool streamInScope = false;
  };
  DispatchFunc func();
  std::vector<Call> calls() const;
  std::function<base::Result<netapi::Output>(const netapi::Request&)> answer;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace internal::server::servertest
