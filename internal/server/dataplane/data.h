// internal/server/dataplane: the blocks' data connections, beside the
// control connection; this header is its whole interface.
//
// The data plane: single-use tickets, the data connections they open, and
// resumes of a dropped connection.
//
// A client gets a ticket over its control connection (data.connect, a block
// method); its data WebSocket presents it in a HELLO and gets a connection
// whose WELCOME carries a reconnect token and the channel nonce. When the
// WebSocket drops, the block goes on writing into the connection's 1 MiB
// detached-output buffer; a RESUME with the token and the count of bytes the
// client received attaches a new sink, which gets the held bytes first.
// Input is not resumed: once the first WebSocket's reader fails, the block's
// reads fail with "data connection lost".
//
//   auto t = auth->issue(session, client, ref, "", block);          // ticket
//   auto c = auth->redeemHello(ctx, sessions, sub, t->Ticket, who);  // HELLO
//   write(welcome(c->Welcome())); (*c)->Attach(wsWriter, wsReader);
//   auto sink = auth->redeemResume(sub, token, received, who);       // RESUME
//   write(welcome(sink->Welcome())); sink->Attach(wsWriter); sink->ConfirmWelcome();
//
// Locks, in order: a connection's attachMu, the authorizer's mu, the
// connection's mu. The output buffer's locks are taken under attachMu at
// most, never under the other two. randomMu is taken alone. CloseWithCause
// waits for the connection to finish, and finishing takes the authorizer's
// mu, so it is called with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/published.h"
#include "base/sync/rwmutex.h"
#include "base/sync/signal.h"
#include "internal/backlog/backlog.h"
#include "internal/client/client.h"
#include "internal/server/identity/identity.h"
#include "internal/server/registry/routing.h"
#include "internal/server/registry/sessions.h"
#include "internal/server/streams/stream.h"
#include "internal/session/session.h"
#include "sdk/apitypes/data/handshake.h"
#include "sdk/apitypes/data/ref.h"
#include "sdk/apitypes/data/secret.h"
#include "sdk/apitypes/dataconnect.h"
#include "sdk/block/data/data.h"

namespace internal::server {

namespace wiredata = ::sdk::apitypes::data;
namespace blockdata = ::sdk::block::data;
using wiredata::RejectReason;
using DataRef = wiredata::Ref;

inline constexpr base::LockRank kDataAttachRank{100, "DataConnection.attachMu"};
inline constexpr base::LockRank kDataAuthorizerRank{105, "dataAuthorizer.mu"};
inline constexpr base::LockRank kDataConnectionRank{107, "DataConnection.mu"};
inline constexpr base::LockRank kDataInboundRank{109, "dataInbound.mu"};
// Below every other ranked lock: taking it while holding one is flagged.
inline constexpr base::LockRank kDataRandomRank{1, "dataAuthorizer.randomMu"};

inline constexpr uint32_t kDataTicketMillis = 60000;
inline constexpr std::chrono::milliseconds kDataTicketLifetime{kDataTicketMillis};
// What every WELCOME announces, whatever the configured grace: clients rely on it.
inline constexpr uint32_t kDataWelcomeGraceMillis = 60000;
inline constexpr int64_t kDataOutputLimit = 1 << 20;

inline constexpr base::Sentinel ErrDataConnectionClosed{"data connection closed"};
inline constexpr base::Sentinel ErrDataSinkSuperseded{"data sink superseded"};
inline constexpr base::Sentinel ErrDataSinkDetached{"data sink detached"};
inline constexpr base::Sentinel ErrDataInputClosed{"data input closed by its provider"};
inline constexpr base::Sentinel ErrDataInputAfterEnd{"data input sent after its end"};

// Fills its argument with secure random bytes.
using DataRandomSource = std::function<base::Error(std::span<uint8_t>)>;
DataRandomSource systemRandomSource();

// The transport's WebSocket, as the data plane sees it. A reader that can
// abort a pending read offers session::ReadCanceler; a writer that can be
// told the output ended offers backlog::CloseWriter.
using DataWriterPtr = std::shared_ptr<base::Writer>;
using DataReaderPtr = std::shared_ptr<base::Reader>;

struct dataChannelKey {
  ClientID clientID;
  SessionID sessionID;
  BlockID blockID;
  std::string ref;
  auto operator<=>(const dataChannelKey&) const = default;
};

struct dataTicket {
  ClientID clientID;
  std::string principalKey;
  SessionID sessionID;
  BlockID blockID;
  std::string ref;
  base::Clock::WallTime expiresAt;
  std::string subprotocol;
};

struct dataEndedToken {
  std::string principalKey;
  base::Clock::WallTime expiresAt;
};

class dataAuthorizer;
class DataConnection;
class DataSink;
using DataConnectionPtr = std::shared_ptr<DataConnection>;
using DataSinkPtr = std::shared_ptr<DataSink>;

// ---------------------------------------------------------------- block input

class dataInbound : public std::enable_shared_from_this<dataInbound> {
 public:
  explicit dataInbound(std::function<void()> lateInput) : lateInput_(std::move(lateInput)) {}

  void attach(DataReaderPtr r);
  base::Result<size_t> Read(std::span<uint8_t> buf);
  void fail(base::Error cause);
  void late();
  void closeRead();

 private:
  std::function<void()> lateInput_;
  base::Mutex mu_{kDataInboundRank};
  std::condition_variable_any cond_;
  DataReaderPtr r_;
  bool eof_ = false;
  base::Error err_;
  bool readClosed_ = false;
};

// Cancels the reader's pending read with "data input closed by its
// provider", or reads it dry in the background.
void releaseDataInput(const DataReaderPtr& r);
// Reads r in pieces of 4096 bytes and drops them, calling onData once at the
// first piece; stops at an error other than the end, or at a second end.
void drainDataInput(const DataReaderPtr& r, const std::function<void()>& onData);

// ---------------------------------------------------------------- the block's stream

class dataProviderStream final : public blockdata::Stream, public session::ReadCanceler {
 public:
  explicit dataProviderStream(DataConnection& c) : c_(c) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  base::Error CloseRead() override;
  base::Error CloseWrite() override;
  void CancelRead(base::Error cause) override;

 private:
  DataConnection& c_;
};

// ---------------------------------------------------------------- sinks

// One WebSocket's output side of a data connection; also the output
// buffer's destination (its writer side).
class DataSink final : public base::Writer, public backlog::CloseWriter, public std::enable_shared_from_this<DataSink> {
 public:
  DataSink(DataConnectionPtr c, wiredata::Welcome welcome, bool resumed)
      : connection_(std::move(c)), welcome_(welcome), resumed_(resumed) {}

  const wiredata::Welcome& Welcome() const { return welcome_; }
  const DataConnectionPtr& Connection() const { return connection_; }
  // Closes when the sink is detached or a newer sink replaced it.
  base::SignalView Done() const { return done_; }
  // Replays the held output into w, then passes later output through.
  base::Error Attach(DataWriterPtr w);
  // The client has this sink's WELCOME: the token it resumed with retires.
  void ConfirmWelcome();
  void Detach();
  bool resumed() const { return resumed_; }

  // The writer side.
  base::IOResult Write(std::string_view p) override;
  base::Error CloseWrite() override;

  std::string String() const { return "data sink"; }

 private:
  friend class DataConnection;
  friend class dataAuthorizer;
  base::Error attach(DataWriterPtr w);
  void retireLocked();

  const DataConnectionPtr connection_;
  const wiredata::Welcome welcome_;
  base::Signal done_;
  base::Published<base::Writer> w_;
  std::atomic<bool> attached_{false};
  bool detached_ = false;  // under the connection's mu
  const bool resumed_;
  bool replaying_ = false;  // under the connection's mu
};

// ---------------------------------------------------------------- connections

class DataConnection final : public std::enable_shared_from_this<DataConnection> {
 public:
  struct PassKey {
   private:
    PassKey() = default;
    friend class dataAuthorizer;
    friend struct DataTestAccess;
  };
  DataConnection(PassKey, std::shared_ptr<dataAuthorizer> authorizer, SessionPtr session, dataChannelKey key,
                 std::string principalKey, std::string subprotocol, const base::Context& parent,
                 wiredata::Welcome welcome);
  ~DataConnection();

  wiredata::Welcome Welcome() const;
  // Attaches a WebSocket's writer and reader; firstOnly refuses a connection
  // that has started already.
  base::Result<DataSinkPtr> attach(DataWriterPtr w, DataReaderPtr r, bool firstOnly);
  base::Result<DataSinkPtr> Attach(DataWriterPtr w, DataReaderPtr r) { return attach(std::move(w), std::move(r), false); }
  // The only attach, with no input; waits until the connection finishes.
  base::Error Serve(DataWriterPtr w);
  base::SignalView Done() const { return done_; }
  // Closes once the connection begins to close, before it has finished.
  base::SignalView Closing() const { return ctx_.Done(); }
  base::Error Err() const;
  // Ends the connection and waits until it has finished; call with no lock held.
  base::Error CloseWithCause(base::Error cause);
  base::Error Close() { return CloseWithCause({}); }

  const dataChannelKey& key() const { return key_; }
  const std::string& principalKey() const { return principalKey_; }
  const std::string& subprotocol() const { return subprotocol_; }
  uint64_t sent() const { return sent_.load(); }
  uint64_t inDoubt() const { return inDoubt_.load(); }
  std::string String() const { return "data connection"; }

 private:
  friend class DataSink;
  friend class dataAuthorizer;
  friend class dataProviderStream;
  friend struct DataTestAccess;

  // Called once the connection is shared: lets late input reach it.
  void bindSelf();
  void run(uint64_t nonce);
  DataSinkPtr newSinkLocked(bool resumed);
  void detachSinkLocked();
  // The bytes delivered so far, once no write to an old sink is in
  // progress; none when the connection cannot settle.
  std::optional<uint64_t> settle();
  bool cancelIfDetached();
  void startGraceLocked();
  void stopGraceLocked();
  void graceExpired(uint64_t generation);
  void finish(base::Error err);
  // A sink has taken the held output: lets a connection whose block has
  // returned finish.
  void noteDelivered();
  void abort(base::Error err);
  static base::Error serveDataErr(base::Error err);
  bool endedLocked() const { return finished_ || closing_; }

  const std::shared_ptr<dataAuthorizer> authorizer_;
  const SessionPtr session_;
  const dataChannelKey key_;
  const std::string principalKey_;
  const std::string subprotocol_;
  backlog::Writer output_{kDataOutputLimit};
  std::shared_ptr<dataInbound> input_;
  std::shared_ptr<std::weak_ptr<DataConnection>> lateCell_;
  dataProviderStream stream_{*this};
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Signal done_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> inDoubt_{0};

  base::Mutex attachMu_{kDataAttachRank};
  mutable base::Mutex mu_{kDataConnectionRank};
  wiredata::Welcome welcome_;
  Secret resumedWith_;
  bool started_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool providerDone_ = false;  // the block's side has returned
  // Closed once a sink has taken everything the block wrote after the block
  // returned: a connection that ended while detached waits for it.
  base::Signal delivered_;
  base::Error err_;
  base::Error abortErr_;
  DataSinkPtr sink_;
  base::Timer grace_;
  bool graceRunning_ = false;
  uint64_t graceGen_ = 0;
  base::Clock::WallTime graceDeadline_{};
};

// ---------------------------------------------------------------- the authorizer

struct DataAuthorizerConfig {
  base::Logger log;
  base::Clock* clock = nullptr;  // the system clock when none
  DataRandomSource random;       // the system's secure source when empty
  // The reconnect grace; zero or negative means 60 seconds.
  std::chrono::nanoseconds grace{0};
};

class dataAuthorizer final : public std::enable_shared_from_this<dataAuthorizer> {
 public:
  explicit dataAuthorizer(DataAuthorizerConfig cfg);
  ~dataAuthorizer();

  base::Result<apitypes::DataConnectOutput> issue(const SessionPtr& s, const ::internal::client::Client& c,
                                                  const DataRef& ref, std::string_view subprotocol,
                                                  const BlockID& block);
  std::expected<DataConnectionPtr, RejectReason> redeemHello(const base::Context& ctx, const Sessions& sessions,
                                                             std::string_view subprotocol, const Secret& ticket,
                                                             const identity::Principal& principal);
  std::expected<DataSinkPtr, RejectReason> redeemResume(std::string_view subprotocol, const Secret& token,
                                                        uint64_t received, const identity::Principal& principal);
  void releaseClient(const ClientID& id);
  void releaseConnection(const DataConnection& c, const dataChannelKey& key, const Secret& newest,
                         const Secret& resumedWith);
  void close();

  // What block methods issue tickets through (Blocks::setData).
  BlockTicketIssuerFunc blockIssuer();

  std::chrono::nanoseconds grace() const { return grace_; }
  base::Clock& clock() const { return *clock_; }
  const base::Logger& log() const { return log_; }

 private:
  friend class DataConnection;
  friend class DataSink;
  friend struct DataTestAccess;

  base::Result<Secret> secret();
  base::Result<uint64_t> nonce();
  RejectReason endedTokenRejectLocked(const Secret& token, const std::string& presentedBy);
  static RejectReason dataAdmissionReject(const base::Error& err);
  void pruneEndedLocked(base::Clock::WallTime now);
  void removeMark(const dataChannelKey& key);
  // The live connections of the matching keys; their none marks go.
  std::vector<DataConnectionPtr> takeActiveLocked(const std::function<bool(const dataChannelKey&)>& match);

  mutable base::Mutex mu_{kDataAuthorizerRank};
  base::Mutex randomMu_{kDataRandomRank};
  base::Logger log_;
  base::Clock* clock_;
  DataRandomSource random_;
  bool closed_ = false;
  std::unordered_map<Secret, dataTicket, secretHash> tickets_;
  std::map<dataChannelKey, DataConnectionPtr> active_;  // none: a HELLO is being redeemed
  std::unordered_map<Secret, DataConnectionPtr, secretHash> tokens_;
  std::unordered_map<Secret, dataEndedToken, secretHash> endedTokens_;
  retiredTokens retired_;
  std::chrono::nanoseconds grace_;
};

// Makes the authorizer the data plane of the streams and the block methods:
// streams issue tickets through it and release their client's connections
// when they close; block methods hand tickets to their caller.
void useDataAuthorizer(const std::shared_ptr<dataAuthorizer>& a, StreamServerConfig& streams, Blocks* blocks);

}  // namespace internal::server
