// An in-memory server for tests of the tunnel engine: a carrier whose
// control connections reach a small model of sessions, tunnel blocks and
// clients instead of a real server. The control clients it gives are real
// (handshake, calls, events, ends), so everything the engine does through
// them runs as it would against a server.
//
//   tunneltest::FakeServer srv;
//   auto sid = srv.AddSession();
//   auto control = *srv.Connect(ctx, "laptop");           // a real ControlClient
//   srv.Script("session.new_block", {.kind = tunneltest::Outcome::kDropAfter});
//   ... the engine creates a block: it is made, and the connection drops unanswered
//   srv.Blocks(sid)                                        // what the session holds now
//
// The model answers session.attach, session.new_block (tunnel flavors only),
// block.method "info", session.own_block, session.list_blocks,
// session.list_clients and block.close; any other method fails with
// "method_not_found". A tunnel block loses its owner as soon as the owner's
// connection drops (its last owner stays); the client then stays "lost"
// until it reconnects with its token or the test forgets it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "blocks/tunnel/records.h"
#include "sdk/apiclient/carrier.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/data/secret.h"
#include "sdk/apitypes/events.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"

namespace internal::cli::tunnel::tunneltest {

inline constexpr std::string_view kTunnelCreator = "com.brindlewharf.tunnel";

// What one call gets instead of its normal answer.
struct Outcome {
  enum Kind {
    kNormal,      // carried out and answered
    kError,       // refused with code, message and status; nothing happens
    kDropBefore,  // the connection drops; nothing happens
    kDropAfter,   // carried out, then the connection drops without an answer
    kHang,        // never answered; nothing happens
    kHangAfter,   // carried out, never answered
    kReply,       // carried out, answered with payload instead of the result
  };
  Kind kind = kNormal;
  std::string code = "internal";
  std::string message = "injected failure";
  int status = 500;
  std::string payload;  // kReply: raw JSON sent as the result
};

// One call the model received.
struct Call {
  std::string method;
  std::string args;  // the raw arguments
  sdk::apitypes::ClientID client;
};

struct Block {
  sdk::apitypes::BlockID id;
  sdk::apitypes::SessionID session;
  std::string creator = std::string(kTunnelCreator);
  std::string flavor;  // full flavor name
  sdk::apitypes::Label label;
  sdk::apitypes::ClientID owner;
  blocks::tunnel::Info info;  // info.LastOwner kept by the model
};

struct Client {
  sdk::apitypes::ClientID id;
  sdk::apitypes::data::Secret token;
  sdk::apitypes::ClientInfo info;
  std::string state;  // "" connected, "lost"
  std::vector<sdk::apitypes::SessionID> sessions;  // attached to
  uint64_t conn = 0;  // the live connection's number; 0 when none
};

struct Options {
  uint32_t revision = 36;  // the API revision of every welcome
  bool nameClients = true;  // false: welcomes carry no client record
};

class FakeServer {
 public:
  explicit FakeServer(Options o = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // ---- connecting
  std::shared_ptr<sdk::apiclient::Carrier> Carrier();
  // An API client configuration over this model.
  sdk::apiclient::Client NewClient();
  // A control connection whose hello carries label (empty: none) and opts.
  base::Result<std::shared_ptr<sdk::apiclient::ControlClient>> Connect(
      const base::Context& ctx, std::string label = "", std::vector<sdk::apiclient::ControlOption> opts = {});
  void SetRevision(uint32_t revision);
  void SetNameClients(bool on);

  // ---- the model
  sdk::apitypes::SessionID AddSession();
  // Removes the session and its blocks; attached connections get
  // session_destroyed.
  void DestroySession(const sdk::apitypes::SessionID& session);
  bool HasSession(const sdk::apitypes::SessionID& session) const;
  // A client that is not connected (state "lost" unless given another),
  // such as the owner of a block an earlier jov forward left.
  sdk::apitypes::ClientID AddClient(const sdk::apitypes::SessionID& session, std::string label,
                                    std::string state = "lost");
  // Puts a block in the session as it is (no event).
  sdk::apitypes::BlockID AddBlock(Block b);
  // Closes a block as another client would: block_closed goes out.
  bool CloseBlock(const sdk::apitypes::BlockID& block);
  // Changes a block in place; false when there is none.
  bool EditBlock(const sdk::apitypes::BlockID& block, const std::function<void(Block&)>& edit);
  std::vector<Block> Blocks(const sdk::apitypes::SessionID& session) const;
  std::optional<Block> FindBlock(const sdk::apitypes::BlockID& block) const;
  std::optional<Client> FindClient(const sdk::apitypes::ClientID& client) const;
  // Drops the client's connection (as a network cut would): the client is
  // "lost", its tunnel blocks lose their owner.
  void DropClient(const sdk::apitypes::ClientID& client);
  // The server gave the client up: it leaves every session and its token no
  // longer resumes it.
  void ForgetClient(const sdk::apitypes::ClientID& client);
  // Sends one session event to every connection attached to session.
  void SendSessionEvent(const sdk::apitypes::SessionID& session, sdk::apitypes::SessionEventPayload ev);

  // ---- scripting
  // The next calls of method get these outcomes, one each, in order.
  void Script(std::string method, Outcome o);
  void ClearScripts();
  // Asked before every call (after the scripts): an outcome replaces the
  // normal answer; nothing lets the call through. Runs without the model's
  // lock, so it may change the model.
  void SetHook(std::function<std::optional<Outcome>(const Call&)> hook);
  // Called after a call was carried out (normal or "after" outcomes), with
  // the model's lock released.
  void SetAfter(std::function<void(const Call&)> after);
  std::vector<Call> Calls() const;
  int64_t CallCount(std::string_view method) const;
  void ClearCalls();

  // For the transport.
  struct Conn;
  struct Alive;

 private:
  friend struct Conn;
  friend class fakeCarrier;

  // The welcome for a hello; registers the connection.
  std::string hello(const std::shared_ptr<Conn>& conn, std::string_view text);
  // Handles one request line; sends its answer on conn unless the outcome withholds it.
  void request(const std::shared_ptr<Conn>& conn, std::string_view text);
  // The client's connection ended (dropped or closed by either side).
  void connectionEnded(uint64_t conn);
  void dropLocked(Client& c, std::vector<std::shared_ptr<Conn>>& kill);
  // Runs the method on the model: the result's JSON or an error outcome.
  struct answer {
    std::string result;
    std::optional<Outcome> error;
  };
  answer apply(const Call& call, std::vector<std::pair<std::shared_ptr<Conn>, std::string>>& events);
  std::string eventLine(Conn& c, const std::string& envelope);

  mutable std::mutex mu_;
  std::shared_ptr<Alive> aliveToken_;
  Options opts_;
  std::shared_ptr<sdk::apiclient::Carrier> carrier_;
  uint64_t nextConn_ = 1;
  uint16_t nextPort_ = 40000;
  int64_t revision_ = 1;
  std::map<uint64_t, std::weak_ptr<Conn>> conns_;
  std::vector<sdk::apitypes::SessionID> sessions_;
  std::vector<Block> blocks_;  // in creation order
  std::map<sdk::apitypes::ClientID, Client> clients_;
  std::map<std::string, std::deque<Outcome>, std::less<>> scripts_;
  std::function<std::optional<Outcome>(const Call&)> hook_;
  std::function<void(const Call&)> after_;
  std::vector<Call> calls_;
};

}  // namespace internal::cli::tunnel::tunneltest
