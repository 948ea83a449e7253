// The entry of the API client library: a checked configuration (Client),
// the control handshake (ControlConn) and one-shot calls.
//
//   JOV_ASSIGN_OR_RETURN(auto client, apiclient::NewConfig({.BaseURL = url, .HTTPClient = http}));
//   JOV_ASSIGN_OR_RETURN(auto control, client.Control(ctx, {apiclient::WithClientInfo(info)}));
//   auto raw = control->InvokeRaw(ctx, "server.version", "");
//
// Nothing here logs, retries or reconnects: a caller that wants to continue
// after a drop opens a new connection with WithReconnectToken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "sdk/apiclient/carrier.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/apiclient/keepalive.h"
#include "sdk/apiclient/url.h"
#include "sdk/apitypes/control.h"

namespace sdk::compat {
class Registry;
}

namespace sdk::apiclient {

class HTTPClient;
class ControlClient;
class DataConn;

// The base URL used when Config leaves it empty; the host only names the
// server in requests (a Unix-socket HTTP client ignores it).
inline constexpr std::string_view kDefaultBaseURL = "http://jov";

// The event queue of a control client holds at most this many bytes unless
// WithEventQueueLimit says otherwise.
inline constexpr int64_t kDefaultEventQueueLimit = int64_t(64) << 20;

// Limits of a help document and of a control message.
inline constexpr int64_t kMaxHelpBytes = int64_t(32) << 20;
inline constexpr int64_t kMaxControlMessageBytes = int64_t(16) << 20;
inline constexpr size_t kHelloClientInfoLimit = 512;

struct Config {
  std::string BaseURL;  // empty: kDefaultBaseURL
  std::string Account;  // empty: none
  std::shared_ptr<apiclient::HTTPClient> HTTPClient;  // null: DefaultHTTPClient()
  std::shared_ptr<apiclient::Carrier> Carrier;        // null: the WebSocket carrier
  // Keepalive watches and the data handshake's timer run on it; null: the system clock.
  base::Clock* Clock = nullptr;
};

// A call written right behind the hello, before the welcome is read.
struct EarlyCall {
  std::string method;
  std::string args;
  // The members an older revision's translation takes from args are ones
  // a server of that revision ignores: it answers the call as it would the
  // translated one, so that answer stands at any revision.
  bool olderServersIgnoreNewMembers = false;
};

// What a control connection is opened with; edited by ControlOptions in order.
struct ControlOptions {
  apitypes::data::Secret reconnectToken;
  apitypes::ClientInfo clientInfo;
  std::optional<Keepalive> keepalive;
  int64_t eventQueueLimit = kDefaultEventQueueLimit;
  const compat::Registry* registry = nullptr;  // null: the built-in API history
  std::vector<EarlyCall> early;
  // Called just before each early call is written.
  std::function<void(const EarlyCall&)> beforeEarly;
};
using ControlOption = std::function<void(ControlOptions&)>;

ControlOption WithReconnectToken(apitypes::data::Secret token);
ControlOption WithClientInfo(apitypes::ClientInfo info);
ControlOption WithKeepalive(Keepalive k);
// Caps the bytes of events waiting to be read; past it the connection ends
// with "control event queue overflow: %d bytes unread".
ControlOption WithEventQueueLimit(int64_t bytes);
// Writes calls right behind the hello (Client::Control only), so that they
// share the handshake's round trip; ControlClient::TakeEarly hands out
// those whose answers stand. None goes early on a connection that resumes
// a client, nor one longer than the smallest limit a welcome may announce.
// A server of an older revision reads a call in its own shape before the
// client knows its revision, and a call whose answer does not stand there
// is made again in its turn: early calls must be free of effects.
// before, when set, is called just before each one is written.
ControlOption WithEarlyCalls(std::vector<EarlyCall> calls, std::function<void(const EarlyCall&)> before = {});
// Takes back WithEarlyCalls, for a dial whose connection may not be the one
// used.
ControlOption WithoutEarlyCalls();

namespace testing {
// Translates with r instead of the built-in API history; r must outlive the connection.
ControlOption WithRegistry(const compat::Registry* r);
}  // namespace testing

// A carrier that can be copied with another keepalive schedule; the default
// WebSocket carrier is one, so WithKeepalive reaches its watches.
class ScheduledCarrier {
 public:
  virtual ~ScheduledCarrier() = default;
  virtual std::shared_ptr<Carrier> WithSchedule(KeepaliveSchedule s) const = 0;
};

// One handshaken control connection without a reader of its own: one task
// sends and one task reads at a time.
class ControlConn {
 public:
  // history null: the built-in API history, which is built only when a
  // message has to be translated (History()).
  ControlConn(std::unique_ptr<ControlTransport> transport, apitypes::ControlWelcome welcome,
              const compat::Registry* history, std::optional<Keepalive> keepalive);
  ~ControlConn();

  const apitypes::ControlWelcome& Welcome() const { return welcome_; }
  compat::Revision Revision() const { return welcome_.APIRevision; }
  bool Resumed() const { return welcome_.Client && welcome_.Client->Resumed; }
  const compat::Registry& History() const;
  // The revisions this side offered: History().Range(), without building it.
  compat::Range Offered() const;
  const std::optional<Keepalive>& KeepaliveOption() const { return keepalive_; }
  // The send limit: the welcome's max_message_bytes, at most 16 MiB.
  int64_t SendLimit() const;

  // Encodes one request (type "" means "request") and writes it.
  base::Error Send(const base::Context& ctx, std::string_view type, std::string_view id, std::string_view method,
                   std::string_view payload);
  // One decoded and checked frame; a malformed one ends the connection.
  base::Result<apitypes::StreamFrame> Read(const base::Context& ctx);
  // Hands every later frame (then the final failure) to deliver on the
  // transport's thread, when the transport can; false when it cannot.
  bool StartPush(std::function<void(base::Result<apitypes::StreamFrame>)> deliver);
  base::Error Close(int status, std::string_view reason) { return transport_->Close(status, reason); }
  base::Error Leave(int status, std::string_view reason) { return transport_->Leave(status, reason); }
  void CloseNow() { transport_->CloseNow(); }
  ControlTransport& Transport() { return *transport_; }

 private:
  std::unique_ptr<ControlTransport> transport_;
  apitypes::ControlWelcome welcome_;
  const compat::Registry* history_;
  std::optional<Keepalive> keepalive_;
};

// Encodes a request for ControlConn::Send and the control client's sender;
// a RequestTooLargeError when it is longer than limit.
base::Result<std::string> EncodeRequest(std::string_view type, std::string_view id, std::string_view method,
                                        std::string_view payload, int64_t limit);

namespace detail {
struct ClientState;
// What went out behind the hello: how many of the early calls, and the
// failure that stopped the next one.
struct EarlySent {
  size_t count = 0;
  base::Error err;
};
}  // namespace detail

// A checked configuration; cheap to copy, immutable, safe to share.
class Client final : public Invoker {
 public:
  Client() = default;

  const URL& BaseURL() const;
  const std::string& Account() const;
  const std::shared_ptr<apiclient::HTTPClient>& HTTP() const;
  const std::shared_ptr<apiclient::Carrier>& Carrier() const;
  base::Clock& Clock() const;
  const API& Api() const { return api_; }

  // The help document's bytes (GET /api/help), at most kMaxHelpBytes.
  base::Result<std::string> HelpRaw(const base::Context& ctx) const;
  base::Result<std::unique_ptr<ControlConn>> OpenControlConn(const base::Context& ctx,
                                                             const std::vector<ControlOption>& opts = {}) const;
  base::Result<std::shared_ptr<ControlClient>> Control(const base::Context& ctx,
                                                       const std::vector<ControlOption>& opts = {}) const;
  // One-shot call: opens a control connection, makes the call, drops it.
  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override;
  template <class A, class R = std::nullptr_t>
  base::Error Invoke(const base::Context& ctx, std::string_view method, const A& args, R* result = nullptr) {
    return apiclient::Invoke(ctx, *this, method, args, result);
  }

  // A copy whose carrier (when it is the default one) uses schedule s.
  Client WithSchedule(const Keepalive& k) const;

  explicit Client(std::shared_ptr<const detail::ClientState> st);
  const std::shared_ptr<const detail::ClientState>& state() const { return st_; }

 private:
  base::Result<std::unique_ptr<ControlConn>> openControlConn(const base::Context& ctx, const ControlOptions& o,
                                                             detail::EarlySent* early) const;

  std::shared_ptr<const detail::ClientState> st_;
  API api_;
};

base::Result<Client> NewConfig(Config config);

// The welcome printed with every member and its type name, every Secret
// masked, for error texts.
std::string FormatWelcome(const apitypes::ControlWelcome& w);

}  // namespace sdk::apiclient
