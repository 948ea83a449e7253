/*
 * Hosts blocks from the given creators and answers control requests for them over WebSocket
 * connections on a Unix socket. A request passes from the connection to serve, which decodes it
 * and finds a creator or hosted block to act on. Actions go the other way: a block's channel feeds
 * its forwarder task, broadcast copies the event into each connection's queue, and that
 * connection's subscription loop sends it. Connections, blocks and recorded requests share one
 * mutex, which is not held while a block's own code runs. Cancelling the life context ends
 * forwarders and connections together.
 */
#include "sdk/blockserver/blockservertest/blockservertest.h"

#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "base/json/json.h"
#include "base/sync/chan.h"
#include "base/text/format.h"
#include "base/sync/context.h"
#include "base/sync/task.h"
#include "internal/httpserver/httpserver.h"
#include "internal/netapi/control/control.h"
#include "internal/netapi/netapi.h"
#include "internal/unixsocket/unixsocket.h"
#include "internal/wsconn/wsconn.h"
#include "sdk/apihistory/apihistory.h"
#include "sdk/apitypes/control.h"
#include "sdk/block/api/handler.h"
#include "sdk/block/event/event.h"
#include "sdk/fsx/fsx.h"

namespace sdk::blockserver::blockservertest {
namespace {

namespace block = ::sdk::block;
namespace action = ::sdk::block::action;
namespace httpserver = ::internal::httpserver;
namespace netapi = ::internal::netapi;
namespace control = ::internal::netapi::control;
namespace wsconn = ::internal::wsconn;
namespace bt = ::sdk::blockserver::apitypes;
using base::Error;
using base::Result;
using base::Unexpected;

// Adapts the Unix socket listener, which it owns, to the interface httpserver::Server::Serve
// takes.
class unixListener final : public httpserver::Listener {
 public:
  explicit unixListener(std::unique_ptr<::internal::unixsocket::Listener> l) : l_(std::move(l)) {}
  Result<base::Fd> Accept(const base::Context& ctx) override { return l_->Accept(ctx); }
  Error Close() override { return l_->Close(); }

 private:
  std::unique_ptr<::internal::unixsocket::Listener> l_;
};

// Held by shared_ptr, so a request still using a block keeps it alive after another request has
// removed it from the map.
struct hosted {
  std::shared_ptr<block::Block> b;
  std::string creatorName;
  base::CancelFunc stopForwarder;
};

struct connState {
  // Filled by broadcast and drained by the connection's subscription loop, so one slow client
  // doesn't hold up the others.
  base::Chan<std::string> events{4096};
  std::shared_ptr<wsconn::Conn> ws;
};

// Snapshot without a shared file system: only a block that writes nothing succeeds.
class noFS final : public fsx::CreateFS {
 public:
  Result<std::unique_ptr<fsx::WritableFile>> Create(std::string_view name) override {
    return Unexpected(base::Errorf("no directory to write {} into", name));
  }
};

// A decoding error becomes the request's answer before a creator or block is touched.
template <class T>
Result<T> decode(const netapi::Request& req) {
  T v{};
  if (Error err = netapi::DecodeArgs(req, v)) return Unexpected(err);
  return v;
}

// A value that can't be marshalled is answered as JSON null, not as an error.
template <class T>
netapi::Output encoded(const T& v) {
  auto text = base::json::Marshal(v);
  return netapi::Output::Raw(text ? *text : std::string("null"));
}

}  // namespace

// Must be owned by a shared_ptr before add or handleControl runs, because both call
// weak_from_this. Tasks and request handlers keep only that weak reference and lock it for each
// use.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options opts;
  // Parent of the HTTP server's base context and of each forwarder's and connection's context.
  base::Cancelable life = base::WithCancel(base::Background());
  std::unique_ptr<httpserver::Server> http;

  // Guards conns, blocks and requests. It isn't recursive, and broadcast, find and add lock it
  // themselves, so don't call them, or send and forward, while holding it.
  mutable std::mutex mu;
  std::map<connState*, std::shared_ptr<connState>> conns;
  std::map<bt::BlockID, std::shared_ptr<hosted>> blocks;
  std::vector<Request> requests;

  // TrySend's result is dropped: a connection whose queue refuses the payload misses that event,
  // and the others still get it.
  void broadcast(std::string payload) {
    std::lock_guard l(mu);
    for (auto& [_, c] : conns) (void)c->events.TrySend(payload);
  }
  void send(const bt::Event& ev) {
    auto text = bt::JSONEvent(ev).MarshalJSON();
    if (text) broadcast(std::move(*text));
  }

  // Returns a shared reference, or null for an unknown ID, so the caller can use the block after
  // the lock is released.
  std::shared_ptr<hosted> find(bt::BlockID id) {
    std::lock_guard l(mu);
    auto it = blocks.find(id);
    return it == blocks.end() ? nullptr : it->second;
  }

  // Gives an emitting block its channel and forwarder first and puts it in the map last, so no
  // request can reach a block that has no channel yet. Its first events may therefore go out
  // before the client has the answer with the new ID.
  bt::BlockID add(std::shared_ptr<block::Block> b, std::string creatorName) {
    auto h = std::make_shared<hosted>();
    h->b = std::move(b);
    h->creatorName = std::move(creatorName);
    bt::BlockID id = ::sdk::apitypes::NewBlockID();
    if (auto* em = dynamic_cast<block::Emitter*>(h->b.get())) {
      // Derived from life, so the forwarder ends when this block is closed or when the whole
      // server stops.
      auto [ctx, cancel] = base::WithCancel(life.ctx);
      h->stopForwarder = cancel;
      base::Chan<action::Action> ch;
      em->SetEmitter(ch);
      std::weak_ptr<Impl> self = weak_from_this();
      base::Go("blockservertest forwarder", [self, ch, ctx, id, name = h->creatorName] {
        for (;;) {
          auto a = ch.Recv(ctx);
          if (!a) return;
          // Locked for one action at a time; a reference held across the wait in Recv would keep
          // Impl alive as long as the block is idle.
          auto impl = self.lock();
          if (!impl) return;
          impl->forward(id, name, *a);
        }
      });
    }
    std::lock_guard l(mu);
    blocks[id] = std::move(h);
    return id;
  }

  // An event emission goes out as a BlockEvent with its name and payload; other actions, such as
  // checkpoint, go out as an Action. A close action is only reported here: the block stays hosted
  // until a close request comes.
  void forward(bt::BlockID id, const std::string& creatorName, const action::Action& a) {
    if (action::IsEventEmission(a)) {
      auto raw = action::ToRawEvent(a);
      if (!raw) return;
      send(bt::BlockEvent{.BlockID = id, .CreatorName = creatorName, .Name = raw->Name, .Payload = raw->Payload});
      return;
    }
    send(bt::Action{.BlockID = id, .Action = action::JSONAction(a)});
  }

  // Splits a full flavor name and looks up the creator: "com.example.echo.plain" gives the creator
  // "com.example.echo" and sets shortName to "plain". A name that can't be split is an invalid
  // request, an unknown creator a not-found error; shortName is set only on success.
  Result<std::pair<std::string, std::shared_ptr<block::Creator>>> creatorOf(std::string_view flavor,
                                                                            std::string& shortName) {
    auto split = block::SplitFlavorName(flavor);
    if (!split) return Unexpected(netapi::NewInvalidRequestError(base::Errorf("bad flavor {}", base::Quote(flavor))));
    auto it = opts.Creators.find(std::string(split->first));
    if (it == opts.Creators.end()) {
      return Unexpected(base::Errorf("no creator for flavor {}: {}", base::Quote(flavor), block::api::ErrNotFound));
    }
    shortName = std::string(split->second);
    return std::make_pair(it->first, it->second);
  }

  // Identity is attached only when both IDs are present; with either one zero the context passes
  // through unchanged.
  static base::Context withIdentity(const base::Context& ctx, const bt::CreateInput& in) {
    if (in.SessionID.IsZero() || in.BlockID.IsZero()) return ctx;
    return block::WithIdentity(ctx, {.SessionID = in.SessionID, .BlockID = in.BlockID});
  }

  Result<netapi::Output> serve(const base::Context& ctx, const netapi::Request& req) {
    const std::string& m = req.Method;
    {
      // Recorded before Intercept and before the method is recognised, so Requests() also shows
      // refused and unknown calls. The lock ends with this scope, which lets Intercept call
      // Requests() without a deadlock.
      std::lock_guard l(mu);
      requests.push_back({req.Method, req.Args});
    }
    if (opts.Intercept) {
      if (Error err = opts.Intercept(req.Method, req.Args)) return Unexpected(err);
    }
    if (m == bt::kMethodCreatorList) return listCreators();
    if (m == bt::kMethodCreate) {
      JOV_ASSIGN_OR_RETURN(auto in, decode<bt::CreateInput>(req));
      std::string flavor;
      JOV_ASSIGN_OR_RETURN(auto c, creatorOf(in.Flavor, flavor));
      JOV_ASSIGN_OR_RETURN(auto b, c.second->Create(withIdentity(ctx, in), flavor, block::Options(in.Options)));
      return encoded(bt::CreateOutput{add(std::move(b), c.first)});
    }
    if (m == bt::kMethodRestore) {
      if (opts.NoRestore) return Unexpected(base::MakeError<netapi::MethodNotFoundError>(m));
      JOV_ASSIGN_OR_RETURN(auto in, decode<bt::RestoreInput>(req));
      std::string flavor;
      JOV_ASSIGN_OR_RETURN(auto c, creatorOf(in.Create.Flavor, flavor));
      // Stays null when no directory is given, and the creator's Restore must accept that.
      // Otherwise it lives only to the end of this branch, so a creator must not keep the pointer.
      std::unique_ptr<fsx::FS> saved;
      if (!in.Dir.empty()) saved = fsx::DirFS(in.Dir);
      JOV_ASSIGN_OR_RETURN(auto b, c.second->Restore(withIdentity(ctx, in.Create), flavor,
                                                     block::Options(in.Create.Options), saved.get()));
      return encoded(bt::RestoreOutput{add(std::move(b), c.first)});
    }
    if (m == bt::kMethodMethod) {
      JOV_ASSIGN_OR_RETURN(auto in, decode<bt::MethodInput>(req));
      JOV_ASSIGN_OR_RETURN(auto h, hostedOf(in.BlockID));
      // A block without an API answers as if the called method didn't exist, naming the inner
      // method and not the control method.
      auto* p = dynamic_cast<block::APIProvider*>(h->b.get());
      if (!p) return Unexpected(base::MakeError<netapi::MethodNotFoundError>(in.Method));
      JOV_ASSIGN_OR_RETURN(auto out, p->API().CallJSON(ctx, in.Method, in.Args.text));
      JOV_ASSIGN_OR_RETURN(auto text, out.MarshalJSON());
      return netapi::Output::Raw(std::move(text));
    }
    if (m == bt::kMethodEvent) {
      JOV_ASSIGN_OR_RETURN(auto in, decode<bt::EventInput>(req));
      JOV_ASSIGN_OR_RETURN(auto h, hostedOf(in.BlockID));
      block::event::JSONEvent ev;
      if (Error err = ev.UnmarshalJSON(in.Event.text)) return Unexpected(netapi::NewInvalidRequestError(err));
      // An action returned by Event is broadcast on this thread, so it is queued for the
      // connections before the request is answered.
      if (auto a = h->b->Event(*ev.Event)) forward(in.BlockID, h->creatorName, *a);
      return netapi::Output::Raw("{}");
    }
    if (m == bt::kMethodClose) {
      JOV_ASSIGN_OR_RETURN(auto in, decode<bt::CloseInput>(req));
      std::shared_ptr<hosted> h;
      {
        // Lookup and removal happen under one lock, so of two close requests for the same ID only
        // one gets the block and the other gets not found.
        std::lock_guard l(mu);
        auto it = blocks.find(in.BlockID);
        if (it == blocks.end()) return Unexpected(base::Errorf("hosted block: {}", block::api::ErrNotFound));
        h = std::move(it->second);
        blocks.erase(it);
      }
      h->stopForwarder();
      // The error is held back until the closed event is sent: the block has already left the map,
      // so clients must hear of it even when Close fails.
      Error err = h->b->Close();
      send(bt::Closed{in.BlockID});
      if (err) return Unexpected(err);
      return netapi::Output::Raw("{}");
    }
    if (m == bt::kMethodSnapshot) {
      if (opts.NoSnapshot) return Unexpected(base::MakeError<netapi::MethodNotFoundError>(m));
      JOV_ASSIGN_OR_RETURN(auto in, decode<bt::SnapshotInput>(req));
      JOV_ASSIGN_OR_RETURN(auto h, hostedOf(in.BlockID));
      Error err;
      if (in.Dir.empty()) {
        noFS fs;
        err = h->b->Snapshot(ctx, fs);
      } else {
        // The temporary file system lasts until this statement ends, which covers the Snapshot
        // call but nothing the block might keep for later.
        err = h->b->Snapshot(ctx, *fsx::DirFS(in.Dir));
      }
      if (err) return Unexpected(err);
      return netapi::Output::Raw("{}");
    }
    return Unexpected(base::MakeError<netapi::MethodNotFoundError>(m));
  }

  Result<std::shared_ptr<hosted>> hostedOf(bt::BlockID id) {
    auto h = find(id);
    if (!h) return Unexpected(base::Errorf("hosted block {}: {}", id.String(), block::api::ErrNotFound));
    return h;
  }

  // Built afresh from opts for each request. Creators come in name order because they sit in a
  // std::map, and the extra entries follow.
  Result<netapi::Output> listCreators() {
    ::sdk::apitypes::BlockCreatorListOutput out;
    for (const auto& [name, c] : opts.Creators) {
      auto info = c->Describe();
      ::sdk::apitypes::ListedBlockCreator lc{.Name = name, .Title = info.Title, .Description = info.Description,
                                             .HostID = info.HostID};
      for (const auto& [flavor, f] : c->Flavors()) {
        ::sdk::apitypes::ListedBlockFlavor lf{.Name = flavor, .Flavor = name + "." + flavor, .Title = f.Title,
                                              .Description = f.Description};
        if (f.Spec) {
          auto text = base::json::Marshal(*f.Spec);
          if (text) lf.OptionsSchema.text = std::move(*text);
        }
        lc.Flavors.push_back(std::move(lf));
      }
      // A null schema, or one that can't be marshalled, yields an empty Raw. Method schemas keep
      // that; events without a schema get {} below.
      auto schemaText = [](const ::internal::jsonschema::ConstSchemaPtr& sch) {
        base::json::Raw raw;
        if (sch) {
          if (auto text = base::json::Marshal(*sch)) raw.text = std::move(*text);
        }
        return raw;
      };
      const auto desc = c->DescribeAPI();
      // An event without a schema has fields of any shape.
      for (const auto& [event, schema] : desc.Events) {
        lc.API.Events[event] = schema ? schemaText(schema) : base::json::Raw{"{}"};
      }
      for (const auto& [method, md] : desc.Methods) {
        lc.API.Methods[method] = {.Description = md.Description,
                                  .InputSchema = schemaText(md.Input),
                                  .OutputSchema = schemaText(md.Output)};
      }
      out.Creators.push_back(std::move(lc));
    }
    for (const auto& extra : opts.ExtraListed) out.Creators.push_back(extra);
    return encoded(out);
  }

  // Runs for the whole life of one control connection: takes over the socket, upgrades it, serves
  // it until it ends, then removes it from conns.
  void handleControl(httpserver::ResponseWriter& w, const httpserver::Request& r) {
    auto hj = w.Hijack();
    if (!hj) return;
    wsconn::UpgradeRequest up{.Method = r.Method, .Target = r.Target, .Headers = r.Header.Fields};
    wsconn::AcceptOptions ao;
    ao.Subprotocols = {std::string(::sdk::apitypes::kControlProtocol)};
    ao.ReadLimit = control::kMaxMessageBytes;
    auto accepted = control::Accept(std::move(hj->Conn), std::move(hj->Buffered), up, ao);
    if (!accepted) return;
    auto cs = std::make_shared<connState>();
    cs->ws = accepted->conn;
    {
      std::lock_guard l(mu);
      // Registered before serving starts, so events broadcast before the client's subscription
      // runs wait in the queue.
      conns[cs.get()] = cs;
    }
    std::weak_ptr<Impl> self = weak_from_this();
    control::ServeOptions o;
    o.api = std::make_shared<netapi::HandlerFunc>([self](const base::Context& ctx, const netapi::Request& req)
                                                      -> Result<netapi::Output> {
      auto impl = self.lock();
      if (!impl) return Unexpected(base::New("block server stopped"));
      return impl->serve(ctx, req);
    });
    o.hello = [](const base::Context&, const ::sdk::apitypes::ControlHello&, ::sdk::apitypes::ControlWelcome& w) {
      w.APIRevision = ::sdk::apihistory::Current;
      w.APIServerRevision = ::sdk::apihistory::Current;
      return Error{};
    };
    // Returns the loop that feeds this connection. Sequence numbers start at 1 each time the loop
    // starts; a cancelled context ends it without an error, a failed send with that error.
    o.subscribeEvents = [cs](const base::Context& ctx, const control::SendFunc& sendFn) {
      return Result<std::function<Error()>>([cs, ctx, sendFn]() -> Error {
        for (uint64_t seq = 1;; seq++) {
          auto p = cs->events.Recv(ctx);
          if (!p) return Error{};
          if (Error err = sendFn(seq, *p)) return err;
        }
      });
    };
    o.traffic = accepted->traffic;
    auto [ctx, cancel] = base::WithCancel(life.ctx);
    Error end = control::ServeConn(ctx, [cancel] { cancel(); }, cs->ws, o);
    control::CloseWebSocket(*cs->ws, end);
    cs->ws->CloseNow();
    cancel();
    // Erased last, so OpenConnections() counts a connection until its WebSocket has been shut
    // down.
    std::lock_guard l(mu);
    conns.erase(cs.get());
  }
};

// The socket is listening before the serving thread starts, so a client can connect as soon as the
// constructor returns. A failure to make the directory or socket aborts the process.
Server::Server(Options o) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(o);
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/jov-bst-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
  path_ = dir_ + "/blocks.sock";
  auto l = ::internal::unixsocket::Listen(path_, 0600);
  if (!l) std::abort();
  httpserver::Mux mux;
  std::weak_ptr<Impl> self = impl_;
  mux.Handle("GET /api/control", [self, this](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    accepted_++;
    if (auto impl = self.lock()) impl->handleControl(w, r);
  });
  impl_->http = std::make_unique<httpserver::Server>(httpserver::Config{
      .Handler = [mux = std::move(mux)](httpserver::ResponseWriter& w, const httpserver::Request& r) {
        mux.ServeHTTP(w, r);
      },
      .BaseContext = impl_->life.ctx});
  auto listener = std::make_shared<unixListener>(std::move(*l));
  serving_ = std::thread([this, listener] { (void)impl_->http->Serve(listener); });
}

// The order matters: connections are dropped and life is cancelled so that handlers return, the
// serving thread is joined, and only then are the remaining blocks closed. With life cancelled
// first, no block_closed events are sent for them.
Server::~Server() {
  DropConnections();
  impl_->life.cancel();
  (void)impl_->http->Close();
  serving_.join();
  WaitOpenConnections(0, std::chrono::seconds(10));
  // Moved out under the lock and closed without it, since Close runs the block's own code.
  std::vector<std::shared_ptr<hosted>> left;
  {
    std::lock_guard l(impl_->mu);
    for (auto& [_, h] : impl_->blocks) left.push_back(h);
    impl_->blocks.clear();
  }
  for (auto& h : left) {
    h->stopForwarder();
    (void)h->b->Close();
  }
  // With an error code, remove_all reports failure without throwing, which matters in a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::shared_ptr<::sdk::apiclient::HTTPClient> Server::HTTP() const {
  return ::sdk::apiclient::UnixSocketHTTPClient(path_);
}

int Server::OpenConnections() const {
  std::lock_guard l(impl_->mu);
  return int(impl_->conns.size());
}

// Polls about every 5 ms for exactly n, so a count that only passes through n between two polls
// can be missed. The count is checked at least once, even with a zero timeout.
bool Server::WaitOpenConnections(int n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (OpenConnections() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t Server::Blocks() const {
  std::lock_guard l(impl_->mu);
  return impl_->blocks.size();
}

std::vector<Request> Server::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

void Server::ClearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->requests.clear();
}

void Server::SendRawEvent(std::string payload) { impl_->broadcast(std::move(payload)); }
void Server::SendEvent(const apitypes::Event& ev) { impl_->send(ev); }

// Closes outside the lock, because each connection's handler needs mu to remove itself. It doesn't
// wait for that; follow it with WaitOpenConnections(0) to see them gone.
void Server::DropConnections() {
  std::vector<std::shared_ptr<connState>> all;
  {
    std::lock_guard l(impl_->mu);
    for (auto& [_, c] : impl_->conns) all.push_back(c);
  }
  for (auto& c : all) c->ws->CloseNow();
}

}  // namespace sdk::blockserver::blockservertest
