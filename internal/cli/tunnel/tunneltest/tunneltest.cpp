/*
 * Plays the server end of control connections in memory: the first line a client writes is its
 * hello, and later ones run as requests against sessions, blocks and clients held in plain
 * containers. A request is recorded, given a scripted or hooked outcome if there is one, and,
 * unless that outcome stops it, applied to the model under mu_; then comes the answer, then the
 * events it caused. Connections reach the model through a shared Alive record, whose lock is taken
 * before mu_ and never while mu_ is held. mu_ is not recursive, so code that holds it gathers the
 * connections to notify or close and acts on them after releasing it.
 */
#include "internal/cli/tunnel/tunneltest/tunneltest.h"

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/net/addrport.h"
#include "base/sync/chan.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/registry.h"
#include "sdk/apitypes/session_methods.h"
#include "sdk/apitypes/session_windows.h"
#include "sdk/apitypes/attach.h"

namespace internal::cli::tunnel::tunneltest {

namespace api = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;

namespace {

// Builds the same kind of outcome a test can script, so request() sends a refusal by the model and
// an injected one through one path.
Outcome refusal(std::string code, std::string message, int status) {
  return Outcome{.kind = Outcome::kError, .code = std::move(code), .message = std::move(message), .status = status};
}

// Falls back to an empty object when marshalling fails, so the caller always has some JSON to
// send.
template <class T>
std::string mustJSON(const T& v) {
  auto text = base::json::Marshal(v);
  return text ? std::move(*text) : std::string("{}");
}

// Expands the home directory the way the modelled server would: "~" gives "/home/fake" and
// "~/a.sock" gives "/home/fake/a.sock". Other forms, such as "~bob/a.sock" or a relative path,
// come back unchanged.
std::string resolveServerPath(const std::string& path) {
  if (path == "~") return "/home/fake";
  if (path.starts_with("~/")) return "/home/fake/" + path.substr(2);
  return path;
}

}  // namespace

// Lets connections outlive the model: once it is gone they only fail.
struct FakeServer::Alive {
  // Held shared for as long as a connection is calling into the model, and exclusively by
  // ~FakeServer to clear srv. The destructor therefore waits for calls in progress, and later ones
  // find srv null.
  std::shared_mutex mu;
  FakeServer* srv = nullptr;
};

// One control connection as the model sees it. Lines for the client wait in out until ReadMessage
// takes them; lines from the client go straight into the model on the writer's own thread, so a
// request has been handled by the time WriteMessage returns.
struct FakeServer::Conn final : apiclient::ControlTransport {
  std::shared_ptr<FakeServer::Alive> alive;
  // Lets WriteMessage pass the model a shared handle to this object. It is weak because a shared
  // one would keep the connection alive forever; Control() must set it before the first write.
  std::weak_ptr<Conn> self;
  uint64_t id = 0;
  api::ClientID client;
  // Turns true at the first line written, whatever that line holds. No lock guards it, so writes
  // on one connection must not overlap.
  bool helloDone = false;
  std::mutex seqMu;
  uint64_t seq = 0;  // the last event's
  // Up to 16384 lines for a client that is slow to read.
  base::Chan<std::string> out{1 << 14};
  base::Signal dead;

  // The result is ignored: a line that cannot be queued is lost, and the model neither waits nor
  // learns of it.
  void send(std::string line) { (void)out.TrySend(std::move(line)); }
  // Only closes the signal and leaves the model alone. A later ended() then sees a closed
  // connection and returns early, so whoever calls this must also update the client's record, as
  // dropLocked does.
  void kill() { dead.Close(); }

  // Ends the connection from the client's side, at most once: only the call that closes the signal
  // goes on to the model. Status 1000 makes the model forget the client, so its token stops
  // working; any other status, such as the -1 from CloseNow, leaves the client "lost" and able to
  // resume.
  void ended(int status) {
    const bool first = dead.Close();
    if (!first) return;
    std::shared_lock g(alive->mu);
    if (alive->srv == nullptr) return;
    if (status == 1000) {
      // The id is still zero if the connection closes before its hello, and then there is no
      // client to forget.
      if (!client.IsZero()) alive->srv->ForgetClient(client);
    } else {
      alive->srv->connectionEnded(id);
    }
  }

  base::Error Close(int status, std::string_view) override {
    ended(status);
    return {};
  }
  void CloseNow() override { ended(-1); }

  // Hands out queued lines in order and blocks when there are none. A dead connection wins over
  // queued lines, so what was not read before a drop is lost, as with a cut network. A queued line
  // in turn wins over a cancelled context.
  base::Result<std::string> ReadMessage(const base::Context& ctx) override {
    for (;;) {
      if (dead.IsClosed()) return base::Unexpected(base::New("fake connection dropped"));
      if (auto m = out.TryRecv()) return std::move(*m);
      // Being woken only means that something may have changed, so both ends are checked again and
      // the loop retries the queue.
      base::WaitAny({ctx, dead, out.Readable()});
      if (dead.IsClosed()) return base::Unexpected(base::New("fake connection dropped"));
      if (ctx.IsDone()) return base::Unexpected(ctx.Err());
    }
  }

  base::Error WriteMessage(const base::Context&, std::string_view data) override {
    if (dead.IsClosed()) return base::New("fake connection closed");
    // Kept until the request is finished, including the test's hook and after callback, so the
    // model cannot be destroyed underneath them. For the same reason those callbacks must not
    // destroy the server themselves.
    std::shared_lock g(alive->mu);
    if (alive->srv == nullptr) return base::New("fake server gone");
    auto me = self.lock();
    if (!helloDone) {
      helloDone = true;
      send(alive->srv->hello(me, data));
      return {};
    }
    alive->srv->request(me, data);
    return {};
  }
};

// Opens connections into the model. It holds the Alive record rather than the server, so a client
// that keeps the carrier past the server's life gets an error from Control.
class fakeCarrier final : public apiclient::Carrier {
 public:
  explicit fakeCarrier(std::shared_ptr<FakeServer::Alive> alive) : alive_(std::move(alive)) {}

  base::Result<std::unique_ptr<apiclient::ControlTransport>> Control(const base::Context&) override {
    std::shared_lock g(alive_->mu);
    if (alive_->srv == nullptr) return base::Unexpected(base::New("fake server gone"));
    // The transport is handed out as a unique_ptr, yet the model keeps a weak
    // handle to it: a holder that shares ownership with a forwarding shell.
    auto conn = std::make_shared<FakeServer::Conn>();
    conn->alive = alive_;
    conn->self = conn;
    {
      // The number is assigned and the connection registered in one step under mu_. Numbers start
      // at 1 and are not reused, which leaves 0 free to mean "no connection" in a client's record.
      // The map's handle is weak, so only the shell and calls in progress keep a connection alive.
      std::lock_guard m(alive_->srv->mu_);
      conn->id = alive_->srv->nextConn_++;
      alive_->srv->conns_[conn->id] = conn;
    }
    return std::unique_ptr<apiclient::ControlTransport>(new shell(conn));
  }

  base::Result<std::unique_ptr<apiclient::Stream>> OpenStream(const base::Context&, std::string_view) override {
    return base::Unexpected(base::New("the fake server has no data streams"));
  }

 private:
  // Owns a connection; the connection ends when the client lets go of it.
  class shell final : public apiclient::ControlTransport {
   public:
    explicit shell(std::shared_ptr<FakeServer::Conn> c) : c_(std::move(c)) {}
    // Letting go without a Close counts as an abrupt end: the client becomes "lost" rather than
    // forgotten. After an earlier Close or a kill this does nothing.
    ~shell() override { c_->CloseNow(); }
    base::Error Close(int status, std::string_view reason) override { return c_->Close(status, reason); }
    void CloseNow() override { c_->CloseNow(); }
    base::Result<std::string> ReadMessage(const base::Context& ctx) override { return c_->ReadMessage(ctx); }
    base::Error WriteMessage(const base::Context& ctx, std::string_view data) override {
      return c_->WriteMessage(ctx, data);
    }

   private:
    std::shared_ptr<FakeServer::Conn> c_;
  };

  std::shared_ptr<FakeServer::Alive> alive_;
};

// The carrier and the server share one Alive record; through it the destructor can cut off
// carriers and connections that are still in use.
FakeServer::FakeServer(Options o) : opts_(o) {
  auto alive = std::make_shared<FakeServer::Alive>();
  alive->srv = this;
  carrier_ = std::make_shared<fakeCarrier>(alive);
  aliveToken_ = alive;
}

// Works in two steps: clearing srv first stops new connections and calls from entering the model,
// then each connection still alive is killed so that a blocked ReadMessage returns. In the other
// order a connection could be added after the list was made and never be woken.
FakeServer::~FakeServer() {
  {
    std::unique_lock g(aliveToken_->mu);
    aliveToken_->srv = nullptr;
  }
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard g(mu_);
    for (auto& [id, w] : conns_) {
      if (auto c = w.lock()) all.push_back(c);
    }
  }
  for (auto& c : all) c->kill();
}

std::shared_ptr<apiclient::Carrier> FakeServer::Carrier() { return carrier_; }

apiclient::Client FakeServer::NewClient() { return *apiclient::NewConfig({.Carrier = carrier_}); }

base::Result<std::shared_ptr<apiclient::ControlClient>> FakeServer::Connect(const base::Context& ctx,
                                                                            std::string label,
                                                                            std::vector<apiclient::ControlOption> opts) {
  // With an empty label no client info is added here, and the hello carries only what opts put in
  // it.
  if (!label.empty()) {
    api::ClientInfo info;
    info.Name = "jov";
    info.Label = std::move(label);
    opts.insert(opts.begin(), apiclient::WithClientInfo(info));
  }
  return NewClient().Control(ctx, opts);
}

// Takes effect at the next hello; clients already welcomed keep the revision they were told.
void FakeServer::SetRevision(uint32_t revision) {
  std::lock_guard g(mu_);
  opts_.revision = revision;
}

void FakeServer::SetNameClients(bool on) {
  std::lock_guard g(mu_);
  opts_.nameClients = on;
}

api::SessionID FakeServer::AddSession() {
  std::lock_guard g(mu_);
  sessions_.push_back(api::NewSessionID());
  return sessions_.back();
}

bool FakeServer::HasSession(const api::SessionID& session) const {
  std::lock_guard g(mu_);
  return std::find(sessions_.begin(), sessions_.end(), session) != sessions_.end();
}

// The session is gone from the model before the event goes out, so a client that reacts at once
// with another call gets session_not_found. Clients that are not connected lose the session too,
// but receive nothing.
void FakeServer::DestroySession(const api::SessionID& session) {
  std::vector<std::shared_ptr<Conn>> to;
  {
    std::lock_guard g(mu_);
    std::erase(sessions_, session);
    std::erase_if(blocks_, [&](const Block& b) { return b.session == session; });
    for (auto& [id, c] : clients_) {
      if (std::find(c.sessions.begin(), c.sessions.end(), session) == c.sessions.end()) continue;
      std::erase(c.sessions, session);
      // conn is 0 for a client without a connection, and the weak handle may have expired; in both
      // cases there is nobody to tell.
      if (auto it = conns_.find(c.conn); c.conn != 0 && it != conns_.end()) {
        if (auto conn = it->second.lock()) to.push_back(conn);
      }
    }
  }
  const std::string envelope = *api::JSONEvent(api::SessionDestroyed{session}).MarshalJSON();
  for (auto& c : to) c->send(eventLine(*c, envelope));
}

// The client gets a real token, which a test can read through FindClient and use to resume it.
// conn stays 0 whatever state is given, so no events reach it until then.
api::ClientID FakeServer::AddClient(const api::SessionID& session, std::string label, std::string state) {
  std::lock_guard g(mu_);
  Client c;
  c.id = api::NewClientID();
  c.token = api::data::NewSecret();
  c.info.Name = "jov";
  c.info.Label = std::move(label);
  c.state = std::move(state);
  c.sessions.push_back(session);
  clients_[c.id] = c;
  return c.id;
}

api::BlockID FakeServer::AddBlock(Block b) {
  std::lock_guard g(mu_);
  // A caller may choose the id, for example to refer to it elsewhere; a zero id is replaced by a
  // new one.
  if (b.id.IsZero()) b.id = api::NewBlockID();
  blocks_.push_back(b);
  return b.id;
}

bool FakeServer::CloseBlock(const api::BlockID& block) {
  api::SessionID session;
  std::vector<std::shared_ptr<Conn>> to;
  {
    std::lock_guard g(mu_);
    auto it = std::find_if(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.id == block; });
    if (it == blocks_.end()) return false;
    session = it->session;
    blocks_.erase(it);
  }
  // SendSessionEvent locks mu_ itself, so the block is erased in the scope above and the lock
  // released before this call.
  SendSessionEvent(session, api::BlockClosed{.BlockID = block});
  return true;
}

// edit runs with mu_ held and must not call back into the server, which would deadlock. The
// reference it gets is valid only during the call.
bool FakeServer::EditBlock(const api::BlockID& block, const std::function<void(Block&)>& edit) {
  std::lock_guard g(mu_);
  for (Block& b : blocks_) {
    if (b.id == block) {
      edit(b);
      return true;
    }
  }
  return false;
}

// Returns copies, so changing them does not change the model; EditBlock does that.
std::vector<Block> FakeServer::Blocks(const api::SessionID& session) const {
  std::lock_guard g(mu_);
  std::vector<Block> out;
  for (const Block& b : blocks_) {
    if (b.session == session) out.push_back(b);
  }
  return out;
}

std::optional<Block> FakeServer::FindBlock(const api::BlockID& block) const {
  std::lock_guard g(mu_);
  for (const Block& b : blocks_) {
    if (b.id == block) return b;
  }
  return std::nullopt;
}

std::optional<Client> FakeServer::FindClient(const api::ClientID& client) const {
  std::lock_guard g(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

// Needs mu_ held. Marks the client lost and clears the owner of its blocks in every session,
// leaving info.LastOwner as it was. Its session list stays, so a client that resumes gets events
// again without a new attach. The live connection, if any, is added to kill for the caller to
// close once mu_ is released.
void FakeServer::dropLocked(Client& c, std::vector<std::shared_ptr<Conn>>& kill) {
  if (c.conn != 0) {
    if (auto it = conns_.find(c.conn); it != conns_.end()) {
      if (auto conn = it->second.lock()) kill.push_back(conn);
    }
  }
  c.conn = 0;
  c.state = "lost";
  for (Block& b : blocks_) {
    if (b.owner == c.id) b.owner = {};
  }
}

void FakeServer::DropClient(const api::ClientID& client) {
  std::vector<std::shared_ptr<Conn>> kill;
  {
    std::lock_guard g(mu_);
    auto it = clients_.find(client);
    if (it == clients_.end()) return;
    dropLocked(it->second, kill);
  }
  for (auto& c : kill) c->kill();
}

// Differs from DropClient in erasing the record, token and session list included, so a later hello
// with the old token starts a new client. dropLocked must come first, since it works on the record
// and uses its id to find the blocks.
void FakeServer::ForgetClient(const api::ClientID& client) {
  std::vector<std::shared_ptr<Conn>> kill;
  {
    std::lock_guard g(mu_);
    auto it = clients_.find(client);
    if (it == clients_.end()) return;
    dropLocked(it->second, kill);
    clients_.erase(it);
  }
  for (auto& c : kill) c->kill();
}

void FakeServer::connectionEnded(uint64_t conn) {
  std::vector<std::shared_ptr<Conn>> kill;
  std::lock_guard g(mu_);
  // Removed before dropLocked runs, so that the lookup there finds nothing and kill stays empty.
  conns_.erase(conn);
  for (auto& [id, c] : clients_) {
    // Matched by connection number, not by client: when a client has already resumed on connection
    // 5, the late end of its connection 3 changes nothing.
    if (c.conn == conn) dropLocked(c, kill);
  }
  // The connection is the one ending; nothing else to kill.
}

// The payload is serialized once and then numbered separately for each connection. The session is
// not checked: for one nobody is attached to, the event goes nowhere.
void FakeServer::SendSessionEvent(const api::SessionID& session, api::SessionEventPayload ev) {
  std::vector<std::shared_ptr<Conn>> to;
  {
    std::lock_guard g(mu_);
    for (auto& [id, c] : clients_) {
      if (c.conn == 0 || std::find(c.sessions.begin(), c.sessions.end(), session) == c.sessions.end()) continue;
      if (auto it = conns_.find(c.conn); it != conns_.end()) {
        if (auto conn = it->second.lock()) to.push_back(conn);
      }
    }
  }
  api::SessionEvent se;
  se.SessionID = session;
  se.Event = std::move(ev);
  const std::string envelope = *api::JSONEvent(std::move(se)).MarshalJSON();
  for (auto& c : to) c->send(eventLine(*c, envelope));
}

// Numbers events per connection, from 1: the first line reads
// {"type":"event","seq":1,"payload":...}. The envelope is pasted in as it is, so it must already
// be valid JSON.
std::string FakeServer::eventLine(Conn& c, const std::string& envelope) {
  std::lock_guard g(c.seqMu);
  c.seq++;
  return fmt::format(R"({{"type":"event","seq":{},"payload":{}}})", c.seq, envelope);
}

void FakeServer::Script(std::string method, Outcome o) {
  std::lock_guard g(mu_);
  scripts_[method].push_back(std::move(o));
}

// Drops the outcomes still waiting for all methods; the hook stays in place.
void FakeServer::ClearScripts() {
  std::lock_guard g(mu_);
  scripts_.clear();
}

void FakeServer::SetHook(std::function<std::optional<Outcome>(const Call&)> hook) {
  std::lock_guard g(mu_);
  hook_ = std::move(hook);
}

void FakeServer::SetAfter(std::function<void(const Call&)> after) {
  std::lock_guard g(mu_);
  after_ = std::move(after);
}

std::vector<Call> FakeServer::Calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

// Counts calls as they arrived, so those refused, dropped or left hanging by an outcome are
// included.
int64_t FakeServer::CallCount(std::string_view method) const {
  std::lock_guard g(mu_);
  return std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.method == method; });
}

void FakeServer::ClearCalls() {
  std::lock_guard g(mu_);
  calls_.clear();
}

// Resumes the client whose token the hello carries, or makes a new one when there is no token or
// it matches nobody. A hello that cannot be parsed is not refused: the result of parsing is
// ignored and whatever h holds is used.
std::string FakeServer::hello(const std::shared_ptr<Conn>& conn, std::string_view text) {
  api::ControlHello h;
  (void)base::json::Unmarshal(text, h);
  std::vector<std::shared_ptr<Conn>> kill;
  api::ControlWelcome w = api::NewControlWelcome();
  {
    std::lock_guard g(mu_);
    Client* found = nullptr;
    if (!h.ReconnectToken.IsZero()) {
      for (auto& [id, c] : clients_) {
        if (c.token == h.ReconnectToken) found = &c;
      }
    }
    const bool resumed = found != nullptr;
    if (found != nullptr) {
      // The client reconnected while its old connection was still open, so the old one is dropped.
      // This has to happen before the record is updated below, because dropLocked sets conn to 0
      // and the state to "lost". Blocks lose their owner here too; resuming does not give them
      // back, and the client has to call session.own_block again.
      if (found->conn != 0 && found->conn != conn->id) dropLocked(*found, kill);
    } else {
      Client c;
      c.id = api::NewClientID();
      if (h.Client) c.info = *h.Client;
      found = &clients_.emplace(c.id, c).first->second;
    }
    // Each hello issues a new token, so the one just used cannot resume the client a second time.
    found->token = api::data::NewSecret();
    found->state = "";
    found->conn = conn->id;
    conn->client = found->id;
    // When this is off the client is still recorded in the model, but it never learns its id or
    // token and so cannot resume.
    if (opts_.nameClients) {
      w.Client = api::ControlWelcomeClient{.ID = found->id, .ReconnectToken = found->token, .Resumed = resumed};
    }
    w.APIRevision = opts_.revision;
    w.APIServerRevision = opts_.revision;
  }
  for (auto& c : kill) c->kill();
  return mustJSON(w);
}

// Runs one request from arrival to events. A line that does not parse is dropped without an answer
// and without appearing in Calls().
void FakeServer::request(const std::shared_ptr<Conn>& conn, std::string_view text) {
  api::StreamRequest req;
  if (base::json::Unmarshal(text, req)) return;
  Call call{.method = req.Method, .args = req.Payload.text, .client = conn->client};
  std::optional<Outcome> outcome;
  std::function<std::optional<Outcome>(const Call&)> hook;
  std::function<void(const Call&)> after;
  {
    std::lock_guard g(mu_);
    // Recorded before the outcome is chosen, so a test can also see the calls that were never
    // carried out.
    calls_.push_back(call);
    // A scripted outcome is used up by the call that takes it, and the hook is not asked for that
    // call. The queue can be empty because its entry stays in the map after the last outcome is
    // taken.
    if (auto it = scripts_.find(req.Method); it != scripts_.end() && !it->second.empty()) {
      outcome = std::move(it->second.front());
      it->second.pop_front();
    }
    // Copied so they can run after mu_ is released, which lets them call the server's own methods.
    hook = hook_;
    after = after_;
  }
  if (!outcome && hook) outcome = hook(call);
  const Outcome o = outcome.value_or(Outcome{});

  // The answer carries the number of the last event without advancing it: after two events it says
  // 2, and the next event is still 3.
  auto respond = [&](std::string result) {
    uint64_t seq;
    {
      std::lock_guard g(conn->seqMu);
      seq = conn->seq;
    }
    // Gives a kReply outcome without a payload an empty object as its result.
    if (result.empty()) result = "{}";
    conn->send(mustJSON(api::NewStreamResponse(req.ID, seq, base::json::Raw{std::move(result)})));
  };
  auto refuse = [&](const Outcome& e) {
    uint64_t seq;
    {
      std::lock_guard g(conn->seqMu);
      seq = conn->seq;
    }
    conn->send(mustJSON(api::NewStreamErrorResponse(
        req.ID, seq, api::StreamError{.Code = api::ErrorCode(e.code), .Message = e.message, .Status = e.status})));
  };
  // kill() alone would leave the client's record as connected, and the later ended() would skip
  // the model, so the bookkeeping is done here.
  auto drop = [&] {
    conn->kill();
    connectionEnded(conn->id);
  };

  // These three kinds return before apply(), so the model stays as it was, no events go out and
  // the after callback is not called.
  switch (o.kind) {
    case Outcome::kError:
      refuse(o);
      return;
    case Outcome::kDropBefore:
      drop();
      return;
    case Outcome::kHang:
      return;
    default:
      break;
  }

  std::vector<std::pair<std::shared_ptr<Conn>, std::string>> events;
  answer a;
  {
    std::lock_guard g(mu_);
    // Events are only collected here, each with its target connection, so that they can be sent
    // after the answer and outside mu_.
    a = apply(call, events);
  }
  // Takes mu_ through connectionEnded, so it must stay outside the block above. The change is
  // already made, but blocks this client owned, including one just created, lose their owner.
  if (o.kind == Outcome::kDropAfter) drop();
  if (o.kind == Outcome::kNormal) {
    if (a.error) {
      refuse(*a.error);
    } else {
      respond(std::move(a.result));
    }
  } else if (o.kind == Outcome::kReply) {
    // The payload is sent even if the model refused the call. kHangAfter matches no branch here:
    // the call took effect, its events still go out, and only the answer is withheld.
    respond(o.payload);
  }
  // The caller gets its answer before the events its own call caused. Lines queued for a
  // connection that was just dropped are never read.
  for (auto& [c, envelope] : events) c->send(eventLine(*c, envelope));
  // Also called when the model itself refused the call under a normal outcome.
  if (after) after(call);
}

// Carries out one method with mu_ held by the caller, so it must not use the public methods, which
// lock it again. The methods that change blocks finish their checks first, so a refused call
// leaves the blocks and revision_ unchanged.
FakeServer::answer FakeServer::apply(const Call& call,
                                     std::vector<std::pair<std::shared_ptr<Conn>, std::string>>& events) {
  auto fail = [](std::string code, std::string message, int status) {
    return answer{.error = refusal(std::move(code), std::move(message), status)};
  };
  auto hasSession = [&](const api::SessionID& s) {
    return std::find(sessions_.begin(), sessions_.end(), s) != sessions_.end();
  };
  // A block id given with the wrong session counts as not found, even if the block exists
  // elsewhere.
  auto findBlock = [&](const api::SessionID& s, const api::BlockID& id) -> Block* {
    for (Block& b : blocks_) {
      if (b.id == id && b.session == s) return &b;
    }
    return nullptr;
  };
  auto sessionEvent = [&](const api::SessionID& s, api::SessionEventPayload ev) {
    api::SessionEvent se;
    se.SessionID = s;
    se.Event = std::move(ev);
    const std::string envelope = *api::JSONEvent(std::move(se)).MarshalJSON();
    for (auto& [id, c] : clients_) {
      if (c.conn == 0 || std::find(c.sessions.begin(), c.sessions.end(), s) == c.sessions.end()) continue;
      if (auto it = conns_.find(c.conn); it != conns_.end()) {
        if (auto conn = it->second.lock()) events.emplace_back(conn, envelope);
      }
    }
  };
  auto noSession = [&] { return fail("session_not_found", "session not found", 404); };
  auto badArgs = [&](const base::Error& err) { return fail("invalid_argument", err.message(), 400); };

  if (call.method == "session.attach") {
    api::SessionAttachInput in;
    if (base::Error err = base::json::Unmarshal(call.args, in)) return badArgs(err);
    if (!hasSession(in.SessionID)) return noSession();
    Client& c = clients_[call.client];
    // Attaching twice is harmless: the session is listed once, and the answer is the same unless
    // the revision has moved on.
    if (std::find(c.sessions.begin(), c.sessions.end(), in.SessionID) == c.sessions.end()) {
      c.sessions.push_back(in.SessionID);
    }
    return answer{.result = fmt::format(R"({{"client_id":"{}","view":{{"revision":{},"session_id":"{}"}}}})",
                                        call.client.String(), revision_, in.SessionID.String())};
  }
  if (call.method == "session.new_block") {
    api::SessionNewBlockInput in;
    if (base::Error err = base::json::Unmarshal(call.args, in)) return badArgs(err);
    if (!hasSession(in.SessionID)) return noSession();
    Block b;
    b.id = api::NewBlockID();
    b.session = in.SessionID;
    b.flavor = in.Flavor;
    b.label = in.Label;
    b.owner = call.client;
    b.info.LastOwner = call.client;
    const std::string creator(kTunnelCreator);
    // The block keeps the full flavor name, while its info holds only "dial" or "listen"; the
    // address check below relies on the short one.
    if (in.Flavor == creator + ".dial") {
      blocks::tunnel::DialOptions o;
      // Options may be left out altogether; they are then read as an empty object and take their
      // defaults.
      if (base::Error err = base::json::Unmarshal(in.Options.text.empty() ? "{}" : in.Options.text, o)) {
        return badArgs(err);
      }
      b.info.Flavor = "dial";
      // A path wins over host and port. With "~/db.sock" the target becomes "/home/fake/db.sock"
      // and RequestedPath keeps what the client wrote.
      if (!o.Path.empty()) {
        b.info.Target = resolveServerPath(o.Path);
        b.info.RequestedPath = o.Path;
      } else {
        if (o.Host.empty() || o.Port == 0) return fail("invalid_argument", "dial needs host and port, or path", 400);
        b.info.Target = base::JoinHostPort(o.Host, o.Port);
      }
      b.info.ClientAddress = o.ClientAddress;
    } else if (in.Flavor == creator + ".listen") {
      blocks::tunnel::ListenOptions o;
      if (base::Error err = base::json::Unmarshal(in.Options.text.empty() ? "{}" : in.Options.text, o)) {
        return badArgs(err);
      }
      b.info.Flavor = "listen";
      if (o.SSHAgent) {
        // One agent tunnel per session; one in another session does not count.
        for (const Block& other : blocks_) {
          if (other.session == in.SessionID && other.info.SSHAgent) {
            return fail("conflict", "the session already has an SSH agent tunnel", 409);
          }
        }
        b.info.SSHAgent = true;
        // The port counter is borrowed here just to make the name unique: on a new server the
        // first socket is "/run/fake/agent-40000.sock", and the next port handed out is 40001.
        b.info.Address = fmt::format("/run/fake/agent-{}.sock", nextPort_++);
      } else if (!o.Path.empty()) {
        b.info.Address = resolveServerPath(o.Path);
        b.info.RequestedPath = o.Path;
      } else {
        const std::string host = o.Address.empty() ? "127.0.0.1" : o.Address;
        const uint16_t port = o.Port != 0 ? o.Port : nextPort_++;
        b.info.Address = base::JoinHostPort(host, port);
      }
      for (const Block& other : blocks_) {
        if (other.info.Flavor == "listen" && other.info.Address == b.info.Address) {
          return fail("unavailable", "listening on " + b.info.Address + ": address already in use", 503);
        }
      }
      b.info.ClientTarget = o.ClientTarget;
    } else {
      return fail("not_found", "no such flavor " + in.Flavor, 404);
    }
    blocks_.push_back(b);
    revision_++;
    // Reaches every connected client attached to the session, including the caller if it has
    // attached.
    sessionEvent(in.SessionID, api::BlockCreated{.BlockID = b.id});
    return answer{.result = mustJSON(api::SessionNewBlockOutput{.BlockID = b.id, .Revision = uint64_t(revision_)})};
  }
  if (call.method == "block.method") {
    api::BlockMethodInput in;
    if (base::Error err = base::json::Unmarshal(call.args, in)) return badArgs(err);
    if (!hasSession(in.SessionID)) return noSession();
    Block* b = findBlock(in.SessionID, in.BlockID);
    if (b == nullptr) return fail("not_found", "no such block", 404);
    // A block whose creator is not kTunnelCreator, as a test may add with AddBlock, has no "info"
    // method here.
    if (in.Method != "info" || b->creator != kTunnelCreator) return fail("method_not_found", "no such method", 404);
    return answer{.result = mustJSON(b->info)};
  }
  if (call.method == "session.own_block") {
    api::SessionOwnBlockInput in;
    if (base::Error err = base::json::Unmarshal(call.args, in)) return badArgs(err);
    if (!hasSession(in.SessionID)) return noSession();
    std::vector<Block*> which;
    // An empty list means all blocks of the session.
    if (in.BlockIDs.empty()) {
      for (Block& b : blocks_) {
        if (b.session == in.SessionID) which.push_back(&b);
      }
    }
    // Every id is looked up before any owner changes, so one unknown id refuses the whole call.
    // The pointers stay valid because blocks_ does not grow or shrink in this branch.
    for (const api::BlockID& id : in.BlockIDs) {
      Block* b = findBlock(in.SessionID, id);
      if (b == nullptr) return fail("not_found", "no such block", 404);
      which.push_back(b);
    }
    api::SessionOwnBlockOutput out;
    for (Block* b : which) {
      // Mode "request" takes only blocks without an owner; any other mode takes them from their
      // present owner. The answer reports the owner after this step, so if A holds a block and B
      // requests it, B reads A and knows it was not given.
      if (in.Mode != "request" || b->owner.IsZero()) {
        b->owner = call.client;
        b->info.LastOwner = call.client;
      }
      out.Blocks.push_back(api::SessionBlockOwner{.BlockID = b->id, .Owner = b->owner});
    }
    return answer{.result = mustJSON(out)};
  }
  if (call.method == "session.list_blocks") {
    api::SessionListBlocksInput in;
    if (base::Error err = base::json::Unmarshal(call.args, in)) return badArgs(err);
    if (!hasSession(in.SessionID)) return noSession();
    api::SessionListBlocksOutput out;
    for (const Block& b : blocks_) {
      if (b.session != in.SessionID) continue;
      api::SessionBlockInfo info;
      info.BlockID = b.id;
      info.Label = b.label;
      info.CreatorName = b.creator;
      info.Flavor = b.flavor;
      info.Placement = "detached";
      info.Owner = b.owner;
      out.Blocks.push_back(std::move(info));
    }
    return answer{.result = mustJSON(out)};
  }
  if (call.method == "session.list_clients") {
    api::SessionListClientsInput in;
    if (base::Error err = base::json::Unmarshal(call.args, in)) return badArgs(err);
    if (!hasSession(in.SessionID)) return noSession();
    api::SessionListClientsOutput out;
    for (const auto& [id, c] : clients_) {
      // Lost clients are listed too, since dropping a connection keeps their sessions;
      // ConnectionState tells them apart.
      if (std::find(c.sessions.begin(), c.sessions.end(), in.SessionID) == c.sessions.end()) continue;
      api::SessionClient sc;
      sc.ClientID = id;
      sc.Info = c.info;
      sc.ConnectionState = c.state;
      out.Clients.push_back(std::move(sc));
    }
    return answer{.result = mustJSON(out)};
  }
  if (call.method == "block.close") {
    api::BlockCloseInput in;
    if (base::Error err = base::json::Unmarshal(call.args, in)) return badArgs(err);
    if (!hasSession(in.SessionID)) return noSession();
    // Ownership is not checked: any client may close any block of the session.
    auto it = std::find_if(blocks_.begin(), blocks_.end(),
                           [&](const Block& b) { return b.id == in.BlockID && b.session == in.SessionID; });
    if (it == blocks_.end()) return fail("not_found", "no such block", 404);
    blocks_.erase(it);
    revision_++;
    sessionEvent(in.SessionID, api::BlockClosed{.BlockID = in.BlockID});
    return answer{.result = "{}"};
  }
  return fail("method_not_found", "unknown method " + call.method, 404);
}

}  // namespace internal::cli::tunnel::tunneltest
