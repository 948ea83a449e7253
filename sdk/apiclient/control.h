// The live control connection: one read loop, any number of concurrent calls
// matched by request id, a bounded queue of the server's events, and one
// recorded reason why the connection ended.
//
//   JOV_ASSIGN_OR_RETURN(auto control, client.Control(ctx));
//   auto frame = control->InvokeRawFrame(ctx, "session.list", "");
//   auto ev = control->ReadEvent(ctx);       // the next event, in order
//   control->Close(1000, "");
//
// Lock rules: the write slot is granted in arrival order; stateMu is held
// only for map and status updates, never across a write or a wait, and is
// released before the event queue's mutex is taken; the read loop never
// waits for a caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/apitypes/control.h"

namespace sdk::apiclient {

// Why a control client ended.
struct ControlStatus {
  base::Error Err;
  int CloseStatus = -1;  // the WebSocket close status in Err's chain; -1 when none
};

class ControlClient final : public Invoker, public std::enable_shared_from_this<ControlClient> {
 public:
  // Made by Client::Control only.
  ControlClient(apiclient::Client client, std::unique_ptr<ControlConn> conn, int64_t event_queue_limit);
  ~ControlClient() override;
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  const apiclient::Client& Client() const { return client_; }
  apitypes::ControlWelcome Welcome() const { return conn_->Welcome(); }
  bool Resumed() const { return conn_->Resumed(); }
  compat::Revision Revision() const { return revision_; }
  base::SignalView Done() const { return done_; }
  std::optional<ControlStatus> Status() const;
  ControlConn& Conn() { return *conn_; }

  base::Error Close(int status, std::string_view reason);
  // Close for a process that ends next (ControlTransport::Leave), unless
  // the client was attached to events.
  base::Error Leave(int status, std::string_view reason);
  void CloseNow();

  // The typed operations; SetAPI replaces them (by an API over a wrapper of
  // this client) and changes nothing else.
  const API& Api() const;
  void SetAPI(API api);

  // The reply's payload: one JSON value its frame's reader accepted whole,
  // or that a translation of the reply wrote (either way
  // base::json::Reader::checked_text can read it), or empty.
  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override;
  // The whole response. A frame with an error object comes back together with
  // its StreamResponseError; any other failure without a frame.
  std::pair<std::optional<apitypes::StreamFrame>, base::Error> InvokeRawFrame(const base::Context& ctx,
                                                                              std::string_view method,
                                                                              std::string_view args);
  // Sends every call before it waits for any reply, so that the calls share
  // one round trip; each result as InvokeRawFrame gives it, in call order.
  struct RawCall {
    std::string_view method;
    std::string_view args;
  };
  std::vector<std::pair<std::optional<apitypes::StreamFrame>, base::Error>> InvokeRawFrames(
      const base::Context& ctx, std::span<const RawCall> calls);

 private:
  // The response handed to its waiting call; closed without one at shutdown.
  // A channel's receive parks on one futex word, so the read loop wakes the
  // caller with one system call at most.
  struct Reply {
    base::Chan<apitypes::StreamFrame> frame{1};
  };

  // A request sent and registered, whose reply is still to come.
  struct pendingCall {
    std::string id;
    std::string method;
    std::shared_ptr<Reply> reply;
  };

 public:
  // A call sent whose reply is waited for later, so that calls started one
  // after another share one round trip. A call never waited for leaves its
  // reply unread.
  class StartedCall {
   private:
    friend class ControlClient;
    explicit StartedCall(pendingCall call) : call_(std::move(call)) {}
    pendingCall call_;
  };
  base::Result<StartedCall> StartRaw(const base::Context& ctx, std::string_view method, std::string_view args);
  // The reply of a started call, as InvokeRaw gives it; once only.
  base::Result<std::string> AwaitRaw(const base::Context& ctx, StartedCall& call);
  // A call of method whose reply came already, inside another reply (a
  // resolution's then): awaited, it is read as that call's own reply.
  StartedCall Answered(std::string_view method, apitypes::StreamFrame frame);

  // The calls written behind the hello (WithEarlyCalls) whose answers are
  // those the same calls made now would get, each with its started call;
  // once only. Below the newest revision a call stands only when its
  // translation leaves it as it went; the others are left for their turn.
  struct EarlyStarted {
    EarlyCall call;
    StartedCall started;
  };
  std::vector<EarlyStarted> TakeEarly();
  // The answer to the call of method with args written behind the hello, as
  // AwaitRaw gives it, left in place for the one who takes that call
  // (TakeEarly), so a check made before it costs no round trip of its own.
  // Nothing when no such call went early or it was taken already. Not while
  // the call's taker awaits it: the one answer would go to either reader.
  std::optional<base::Result<std::string>> EarlyAnswer(const base::Context& ctx, std::string_view method,
                                                       std::string_view args);

  template <class A, class R = std::nullptr_t>
  base::Error Invoke(const base::Context& ctx, std::string_view method, const A& args, R* result = nullptr) {
    return apiclient::Invoke(ctx, *this, method, args, result);
  }

  // The next event frame, in arrival order; after shutdown the queued ones,
  // then the shutdown error.
  base::Result<apitypes::StreamFrame> ReadEvent(const base::Context& ctx);

  // Starts the read loop; called once by Client::Control.
  void Start();
  // Takes the calls written behind the hello, before Start: those sent, and
  // the failed write that stopped the next one, which ends the connection
  // as a failed send of that call would.
  void adoptEarly(std::span<const EarlyCall> sent, const EarlyCall* failed, const base::Error& err);

 private:
  base::Result<pendingCall> begin(const base::Context& ctx, std::string_view method, std::string_view args);
  std::pair<std::optional<apitypes::StreamFrame>, base::Error> finish(const base::Context& ctx, pendingCall& call);
  // A reply received for a call of method, as finish gives it.
  std::pair<std::optional<apitypes::StreamFrame>, base::Error> settle(std::string_view method,
                                                                      apitypes::StreamFrame frame) const;

  void readLoop();
  // Dispatches one frame read; false once reading has ended.
  bool onFrame(base::Result<apitypes::StreamFrame> frame);
  // Records the first cause; returns the recorded shutdown error.
  base::Error markShutdown(base::Error cause, int close_status);
  base::Error shutdownError() const;
  base::Error send(const base::Context& ctx, std::string_view method, const std::string& id,
                   std::string_view payload);
  // Ends the connection for a failed write; the recorded shutdown error.
  base::Error sendFailed(std::string_view method, const base::Error& werr);
  void pushEvent(apitypes::StreamFrame frame, size_t bytes);
  bool translating() const;
  base::Result<std::string> downgradeRequest(std::string_view method, std::string_view args) const;
  base::Error upgradeResponse(std::string_view method, apitypes::StreamFrame& frame) const;
  // The frame to queue, or nothing to drop it.
  std::optional<apitypes::StreamFrame> upgradeEvent(apitypes::StreamFrame frame) const;

  apiclient::Client client_;
  std::unique_ptr<ControlConn> conn_;
  compat::Revision newest_;  // of the revisions offered; below it, messages are translated
  compat::Revision revision_;
  std::atomic<uint64_t> next_id_{0};
  base::Chan<char> write_slot_{1};
  base::Signal done_;
  std::once_flag shutdown_once_;

  mutable std::mutex state_mu_;  // stateMu
  std::map<std::string, std::shared_ptr<Reply>, std::less<>> pending_;
  std::optional<ControlStatus> status_;

  // The event queue.
  std::mutex events_mu_;
  std::deque<std::pair<apitypes::StreamFrame, size_t>> frames_;
  int64_t queued_bytes_ = 0;
  const int64_t queue_limit_;
  bool events_closed_ = false;
  base::Chan<char> notify_{1};
  // Attached, or sent an event: the server may write at any time.
  std::atomic<bool> pushed_{false};

  std::mutex early_mu_;
  std::vector<EarlyStarted> early_;

  mutable std::mutex api_mu_;
  API api_;
  base::Signal loop_done_;
};

}  // namespace sdk::apiclient
