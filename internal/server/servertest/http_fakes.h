// Fakes of what the HTTP routes reach: the server object, a client stream
// and a data channel whose output is a fixed text, so that a test can check
// what a client received byte for byte.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/netapi/netapi.h"
#include "internal/server/http/api.h"

namespace internal::server::servertest {

namespace compat = ::sdk::compat;
namespace dataproto = ::sdk::apitypes::data;

// One client stream. Events pushed with pushEvent go to the connection that
// subscribed last.
class FakeControlStream final : public http::ControlStream {
 public:
  FakeControlStream(sdk::apitypes::ClientID id, dataproto::Secret token, bool resumed, compat::Revision revision,
                    std::shared_ptr<const netapi::Handler> api);

  sdk::apitypes::ControlWelcomeClient WelcomeClient() const override;
  bool Resumed() const override { return resumed_; }
  compat::Revision Revision() const override { return revision_; }
  std::shared_ptr<const netapi::Handler> APIHandler() override { return api_; }
  std::function<base::Error()> SubscribeEvents(
      const base::Context& ctx, std::function<base::Error(uint64_t seq, std::string_view payload)> send) override;
  uint64_t LastEventSequence() const override { return seq_.load(); }
  netapi::OrderedGate& OrderedGate() override { return *gate_; }
  void ConfirmWelcome() override { confirmed.fetch_add(1); }
  bool Suspend() override;
  void Close() override { closed.fetch_add(1); }

  // Queues one event payload (JSON text).
  void pushEvent(std::string payload) { (void)events_.TrySend(std::move(payload)); }
  // Closed once SubscribeEvents has subscribed.
  base::SignalView subscribed() const { return subscribed_; }

  std::atomic<int> confirmed{0}, suspended{0}, closed{0};
  // What Suspend answers.
  std::atomic<bool> keepOnSuspend{true};
  dataproto::Secret token;

 private:
  friend class FakeHTTPAPI;
  sdk::apitypes::ClientID id_;
  bool resumed_;
  compat::Revision revision_;
  std::shared_ptr<const netapi::Handler> api_;
  std::shared_ptr<netapi::OrderedGate> gate_;
  base::Chan<std::string> events_{1024};
  std::atomic<uint64_t> seq_{0};
  base::Signal subscribed_;
};

class FakeDataConnection;

class FakeDataSink final : public http::DataSink, public std::enable_shared_from_this<FakeDataSink> {
 public:
  FakeDataSink(std::shared_ptr<FakeDataConnection> conn, dataproto::Welcome w, uint64_t offset)
      : conn_(std::move(conn)), welcome_(w), offset_(offset) {}
  std::shared_ptr<http::DataConnection> Connection() const override;
  dataproto::Welcome Welcome() const override { return welcome_; }
  base::SignalView Done() const override { return done_; }
  base::Error Attach(std::shared_ptr<http::DataOutput> w) override;
  void Detach() override;
  void ConfirmWelcome() override { confirmed.fetch_add(1); }
  std::atomic<int> confirmed{0};

 private:
  friend class FakeDataConnection;
  std::shared_ptr<FakeDataConnection> conn_;
  dataproto::Welcome welcome_;
  uint64_t offset_;
  base::Signal done_;
};

// A data channel whose block writes content in pieces of chunk bytes to
// whichever sink is attached, and from a resume's count onwards after a
// resume. Everything stays held, so any count up to what was written, and
// the bytes of a failed write still in doubt, resumes. With stallLimit set, a write that takes longer ends the channel
// with "data stream reconnect required", as the multiplexer ends a slow
// client.
class FakeDataConnection final : public http::DataConnection,
                                 public std::enable_shared_from_this<FakeDataConnection> {
 public:
  FakeDataConnection(std::string content, size_t chunk, std::chrono::nanoseconds stallLimit = {});
  ~FakeDataConnection() override;

  dataproto::Welcome Welcome() const override;
  base::Result<std::shared_ptr<http::DataSink>> Attach(std::shared_ptr<http::DataOutput> w,
                                                       std::shared_ptr<http::DataInput> r) override;
  void CloseWithCause(base::Error cause) override;
  base::Error Err() const override;
  base::SignalView Done() const override { return done_; }
  base::SignalView Closing() const override { return closing_; }

  // A RESUME with token and count: the new sink or a reject reason.
  http::RedeemedResume resume(const dataproto::Secret& token, uint64_t received);
  // Whether token resumes this channel.
  bool hasToken(const dataproto::Secret& token) const;
  // What the client sent on its first WebSocket, until it ended its input.
  std::string input() const;
  // Bytes handed to sinks' writers so far.
  uint64_t written() const;
  // How long the block's write in progress has been waiting (zero: none is).
  std::chrono::nanoseconds writeWaiting() const;
  // Whether a WebSocket has attached yet.
  bool started() const;
  // While paused the block writes nothing.
  void setPaused(bool paused);
  // The block stops writing, as if paused, once its position reaches n
  // (0: no such limit): a test that drops the connection there knows
  // the rest is still unwritten, however fast the block outruns the reader.
  void setPauseAt(uint64_t n);

 private:
  friend class FakeDataSink;
  void produce();
  void readInput(std::shared_ptr<http::DataInput> r);
  void finish(base::Error err);
  base::Error attachWriter(FakeDataSink* sink, std::shared_ptr<http::DataOutput> w);
  void detach(FakeDataSink* sink);

  const std::string content_;
  const size_t chunk_;
  const std::chrono::nanoseconds stallLimit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  dataproto::Welcome welcome_;
  std::shared_ptr<FakeDataSink> sink_;
  std::shared_ptr<http::DataOutput> w_;
  uint64_t offset_ = 0;
  uint64_t written_ = 0;
  bool started_ = false;
  bool paused_ = false;
  uint64_t pauseAt_ = 0;
  bool writing_ = false;
  std::chrono::steady_clock::time_point writeSince_;
  uint64_t inDoubt_ = 0;  // of the last failed write, what the writer did not report as written
  bool closing_flag_ = false;
  bool finished_ = false;
  base::Error err_;
  base::Error cause_;
  std::string input_;
  base::Signal closing_;
  base::Signal done_;
  base::Signal producerDone_;
};

// The server object: methods from a router, ordered and quick methods by name,
// client streams by reconnect token, data channels by ticket and token.
class FakeHTTPAPI final : public http::ServerAPI {
 public:
  explicit FakeHTTPAPI(compat::Registry history);

  base::Result<std::shared_ptr<http::ControlStream>> ConnectStream(
      std::function<void()> closeConn, const identity::Principal& principal,
      const sdk::apitypes::ControlHello& hello) override;
  bool OrderedMethod(std::string_view method) const override { return ordered.count(std::string(method)) > 0; }
  bool QuickMethod(std::string_view method) const override { return quick.count(std::string(method)) > 0; }
  const compat::Registry& ControlHistory() const override { return history_; }
  std::string RequestName(const netapi::Request& req) const override;
  http::RedeemedHello RedeemDataHello(const base::Context& ctx, std::string_view subprotocol,
                                      const dataproto::Secret& ticket, const identity::Principal& principal) override;
  http::RedeemedResume RedeemDataResume(std::string_view subprotocol, const dataproto::Secret& token,
                                        uint64_t received, const identity::Principal& principal) override;
  sdk::apitypes::HelpCatalog DescribeHelp(const base::Context& ctx) const override;

  // A ticket that opens ch once, for subprotocol.
  dataproto::Secret addTicket(std::shared_ptr<FakeDataConnection> ch, std::string subprotocol);
  std::vector<std::shared_ptr<FakeControlStream>> streams() const;

  // Registers fn on the router and lists it in the help.
  void handle(std::string name, netapi::HandlerFn fn);
  // Every stream serves these.
  std::shared_ptr<netapi::Router> router = std::make_shared<netapi::Router>();
  std::set<std::string> ordered;
  std::set<std::string> quick;
  // block.method translates under this name when set.
  std::string blockMethodName;
  // Connections the routes ended, by closeConn.
  std::atomic<int> connectCalls{0};

 private:
  compat::Registry history_;
  mutable std::mutex mu_;
  std::vector<std::string> helpNames_;
  std::vector<std::shared_ptr<FakeControlStream>> streams_;
  struct ticketEntry {
    std::shared_ptr<FakeDataConnection> ch;
    std::string subprotocol;
  };
  std::map<dataproto::Secret::Bytes, ticketEntry> tickets_;
  std::vector<std::pair<std::shared_ptr<FakeDataConnection>, std::string>> channels_;
};

// A registry with one change: at revision 2 the member "old" of requests
// and results of fake.rename became "new"; fake.added exists from 2 on.
compat::Registry renameHistory();

}  // namespace internal::server::servertest
