// What the HTTP routes need of the server object, of a client stream and of
// a data connection. The routes call nothing else, so they run against fakes
// as well as against the real server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/netapi/netapi.h"
#include "internal/netapi/ordered.h"
#include "internal/server/identity/identity.h"
#include "internal/session/session.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/data/handshake.h"
#include "sdk/apitypes/help.h"
#include "sdk/compat/registry.h"

namespace internal::server::http {

namespace compat = ::sdk::compat;
namespace dataproto = ::sdk::apitypes::data;

// One control connection's client stream, as the control route uses it.
class ControlStream {
 public:
  virtual ~ControlStream() = default;
  // The welcome's client member: id, this connection's reconnect token, resumed.
  virtual sdk::apitypes::ControlWelcomeClient WelcomeClient() const = 0;
  virtual bool Resumed() const = 0;
  // The revision the hello settled.
  virtual compat::Revision Revision() const = 0;
  // The stream's own methods, passing the rest to the server's dispatch.
  virtual std::shared_ptr<const netapi::Handler> APIHandler() = 0;
  // Subscribes now, on the caller's thread, and gives what then sends each
  // queued event in order until the connection or the stream ends, to be
  // run once on a task of its own; empty when there is nothing to send.
  virtual std::function<base::Error()> SubscribeEvents(
      const base::Context& ctx, std::function<base::Error(uint64_t seq, std::string_view payload)> send) = 0;
  // SubscribeEvents whose sending waits without a thread between events:
  // gives what starts it, which gives ended what the function of
  // SubscribeEvents returns, once, on a task. By default that function
  // runs on a task of its own.
  using EventPumpStart = std::function<void(std::function<void(base::Error)> ended)>;
  virtual EventPumpStart StartEvents(const base::Context& ctx,
                                     std::function<base::Error(uint64_t seq, std::string_view payload)> send);
  virtual uint64_t LastEventSequence() const = 0;
  // Lives as long as the stream, across its connections.
  virtual netapi::OrderedGate& OrderedGate() = 0;
  // The client surely has this connection's welcome.
  virtual void ConfirmWelcome() = 0;
  // This connection was lost: whether the client stays for a reconnect.
  virtual bool Suspend() = 0;
  // This connection ended cleanly: the stream closes unless a newer
  // connection of the client has taken it over.
  virtual void Close() = 0;
};

// The WebSocket's writer as a data connection's output: Write sends binary
// messages; CloseWrite marks the end of the output.
class DataOutput : public base::Writer {
 public:
  virtual base::Error CloseWrite() = 0;
};

// The WebSocket's reader as a data connection's input; CancelRead drops all
// further input.
class DataInput : public base::Reader, public session::ReadCanceler {};

class DataSink;

// One block data channel, across any number of WebSockets.
class DataConnection {
 public:
  virtual ~DataConnection() = default;
  // The current WELCOME values.
  virtual dataproto::Welcome Welcome() const = 0;
  // Attaches a WebSocket's writer as the output and its reader (or none)
  // as the input; "data connection closed" once the connection finishes.
  virtual base::Result<std::shared_ptr<DataSink>> Attach(std::shared_ptr<DataOutput> w,
                                                         std::shared_ptr<DataInput> r) = 0;
  // Ends the connection and waits until its block side has finished.
  virtual void CloseWithCause(base::Error cause) = 0;
  // Why it finished.
  virtual base::Error Err() const = 0;
  // Closed once the connection has finished.
  virtual base::SignalView Done() const = 0;
  // Closed once the connection begins to close (before its block side has
  // finished): a write blocked on a client that stopped reading must then
  // end, or the close would wait for that client for ever.
  virtual base::SignalView Closing() const = 0;
};

// One WebSocket's place in a data connection.
class DataSink {
 public:
  virtual ~DataSink() = default;
  virtual std::shared_ptr<DataConnection> Connection() const = 0;
  // The WELCOME values when the sink was made.
  virtual dataproto::Welcome Welcome() const = 0;
  // Closed once the sink is detached or superseded by a newer one.
  virtual base::SignalView Done() const = 0;
  // Replays the output held while detached, then attaches w; fails with
  // "data connection closed" or "data sink superseded".
  virtual base::Error Attach(std::shared_ptr<DataOutput> w) = 0;
  // Detaches the sink and starts the reconnect grace.
  virtual void Detach() = 0;
  // Retires the reconnect token that the sink's welcome replaced.
  virtual void ConfirmWelcome() = 0;
};

// A data connection or a reject reason (0: none).
struct RedeemedHello {
  std::shared_ptr<DataConnection> conn;
  dataproto::RejectReason reject{0};
};
struct RedeemedResume {
  std::shared_ptr<DataSink> sink;
  dataproto::RejectReason reject{0};
};

// The server object as the routes reach it.
class ServerAPI {
 public:
  virtual ~ServerAPI() = default;
  // Connects a client stream for a control connection's hello: a new one,
  // or the one whose reconnect token the hello presents.
  // sdk::apitypes::ControlRevisionError when no revision is shared.
  virtual base::Result<std::shared_ptr<ControlStream>> ConnectStream(std::function<void()> closeConn,
                                                                     const identity::Principal& principal,
                                                                     const sdk::apitypes::ControlHello& hello) = 0;
  // Whether the transport runs the method in arrival order.
  virtual bool OrderedMethod(std::string_view method) const = 0;
  // Whether the method answers at once, so the transport may run it on the
  // thread that read it (netapi::MethodDesc::Quick).
  virtual bool QuickMethod(std::string_view method) const = 0;
  // The revision registry requests, results and events are translated by.
  virtual const compat::Registry& ControlHistory() const = 0;
  // The name a request translates under: the method, or for block.method
  // on an existing block "<creator>.<method>".
  virtual std::string RequestName(const netapi::Request& req) const = 0;
  virtual RedeemedHello RedeemDataHello(const base::Context& ctx, std::string_view subprotocol,
                                        const dataproto::Secret& ticket, const identity::Principal& principal) = 0;
  virtual RedeemedResume RedeemDataResume(std::string_view subprotocol, const dataproto::Secret& token,
                                          uint64_t received, const identity::Principal& principal) = 0;
  // The help catalogue of the running server.
  virtual sdk::apitypes::HelpCatalog DescribeHelp(const base::Context& ctx) const = 0;
};

}  // namespace internal::server::http
