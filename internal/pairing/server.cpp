/*
 * Pairs devices with a server over a tunnel node: a timed window yields a link with a token, one
 * device at a time asks on /pair, and Allow writes it to the device list. One mutex guards the
 * window, the list and the index of paired keys, and a change a poll must notice closes a signal,
 * so the long poll reads the state again. Access is checked twice: allowDevice decides who enters
 * the tunnel, and Handler lets only paired devices past /pair. Start loads the list before it
 * starts the node, so the first admission already has it.
 */
#include "internal/pairing/server.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/net/closed.h"
#include "base/sync/select.h"
#include "base/text/format.h"
#include "internal/wsconn/wsconn.h"

namespace internal::pairing {

namespace {

// Equal tokens, in time that depends only on their length.
bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Volatile keeps the compiler from turning the loop into one that stops at the first difference.
  // The OR makes a difference stick: 'a' against 'b' gives 0x61 ^ 0x62 = 0x03, and later equal
  // bytes can't clear it.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

exchange::Reply stateReply(std::string_view state, std::string code = {}) {
  return exchange::Reply{.State = std::string(state), .Code = std::move(code)};
}

exchange::Reply reasonReply(std::string_view reason, std::string_view sentence) {
  return exchange::Reply{.Reason = std::string(reason), .Error = std::string(sentence)};
}

void writeReply(httpserver::ResponseWriter& w, int status, const exchange::Reply& reply) {
  // Only a waiting device comes back on the same connection, for its next poll.
  if (reply.State != exchange::kStateWaiting) w.Header().Set("Connection", "close");
  w.Header().Set("Content-Type", "application/json");
  // The state changes between polls, so a stored reply would show a device an outdated one.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  auto text = base::json::Marshal(reply);
  (void)w.Write(text ? *text + "\n" : std::string("{}\n"));
}

server::lifecycle::PairedDevice asPaired(const Device& d) {
  return server::lifecycle::PairedDevice{.Key = d.Key.String(), .Name = d.Name, .PairedAt = d.PairedAt};
}

// The registry's listener as the lifecycle serves it.
class netListener final : public server::lifecycle::NetListener {
 public:
  explicit netListener(std::shared_ptr<deviceListener> ln) : ln_(std::move(ln)) {}
  base::Result<base::Fd> Accept(const base::Context& ctx) override { return ln_->Accept(ctx); }
  base::Error Close() override { return ln_->Close(); }
  std::string Addr() const override { return ln_->Addr(); }

 private:
  std::shared_ptr<deviceListener> ln_;
};

}  // namespace

// Builds the server first and its node second, because the node's admission callback needs a
// pointer to the server. The server owns both the node and the connection registry, so their
// callbacks hold it weakly; a strong pointer would form a cycle and nothing would be freed.
base::Result<std::shared_ptr<Server>> NewServer(Config cfg) {
  if (cfg.Tunnel.AllowDevice) return base::Unexpected(base::New("pairing: Config.Tunnel.AllowDevice must be nil"));
  if (cfg.Tunnel.StatePath.empty()) return base::Unexpected(base::New("pairing: Config.Tunnel.StatePath is empty"));
  if (cfg.DevicesPath.empty()) {
    // The list defaults to the state file's directory: "/data/node.state" gives
    // "/data/devices.json", and a bare "node.state" gives "devices.json" in the working directory.
    cfg.DevicesPath = (std::filesystem::path(cfg.Tunnel.StatePath).parent_path() / "devices.json").string();
  }
  auto srv = std::shared_ptr<Server>(new Server(std::move(cfg)));
  std::weak_ptr<Server> weak = srv;
  srv->conns_ = std::make_shared<deviceConns>([weak] {
    if (auto s = weak.lock()) s->signal();
  });
  tunnel::NodeConfig nc = srv->cfg_.Tunnel;
  // Once the server is gone, the lock fails and the callback turns every device away.
  nc.AllowDevice = [weak](const key::NodePublic& k) {
    auto s = weak.lock();
    return s && s->allowDevice(k);
  };
  auto node = tunnel::NewNode(std::move(nc));
  if (!node) return base::Unexpected(node.error());
  srv->node_ = std::move(*node);
  return srv;
}

Server::Server(Config cfg) : cfg_(std::move(cfg)) {
  // Reads cfg_, since cfg has been moved from by now. The pairing clock wins over the tunnel's,
  // and the system clock is the last resort.
  clock_ = cfg_.Clock ? cfg_.Clock : cfg_.Tunnel.Clock ? cfg_.Tunnel.Clock : &base::SystemClock();
}

Server::~Server() {
  std::lock_guard lock(mu_);
  if (win_) {
    win_->timer.Stop();
    if (win_->waiting) win_->waiting->abandon.Stop();
  }
}

// Ignores an empty line, so callers can fill one under the lock, or leave it empty, and log after
// releasing it. The callers here log without mu_ held, so a log callback may call back into the
// server.
void Server::logf(const std::string& line) const {
  if (cfg_.Logf && !line.empty()) cfg_.Logf(line);
}

base::Time Server::now() const { return base::FromSysTime(clock_->Now()); }

void Server::signal() {
  std::lock_guard lock(mu_);
  signalLocked();
}

// A signal fires once: closing it wakes everyone who holds a view, and a fresh one takes its place
// for the next change. Needs mu_ held, so that no one can pair the new signal with the old state.
void Server::signalLocked() {
  changed_.Close();
  changed_ = base::Signal();
}

// Take the view before reading the state it is to watch; a change between the two then still wakes
// the caller.
base::SignalView Server::Changed() const {
  std::lock_guard lock(mu_);
  return changed_;
}

// Compares with the clock and doesn't rely on the timer having run: a two-minute window opened at
// 12:00:00 is closed at 12:02:00 sharp, even while win_ is still set.
bool Server::windowOpenLocked() const { return win_ && now() < win_->expires; }

// paired_ is derived from the list and must be rebuilt after each change to its entries. Entries
// that are not usable stay in the list but never let a device in.
void Server::rebuildPairedLocked() {
  paired_.clear();
  for (const deviceEntry& e : list_.entries) {
    if (e.usable) paired_[e.device.Key.Raw32()] = e.device;
  }
}

base::Error Server::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrNetClosed;
    if (!started_) {
      // A failed read leaves started_ false, so a later Start reads the file again. After a
      // successful read the list in memory is the one that counts.
      auto list = readDeviceList(cfg_.DevicesPath);
      if (!list) return list.error();
      list_ = std::move(*list);
      rebuildPairedLocked();
      started_ = true;
    }
  }
  // Runs without mu_, because the node's admission callback takes it.
  return node_->Start(ctx);
}

base::Result<Window> Server::OpenWindow(std::string_view serverName, std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) {
    return base::Unexpected(base::New("pairing: the window must last longer than zero"));
  }
  tunnel::Address addr = node_->Address();
  if (addr.IsZero()) return base::Unexpected(base::New("the server's tunnel has not started"));
  JOV_ASSIGN_OR_RETURN(std::string addrText, addr.Encode());

  std::lock_guard lock(mu_);
  if (closed_) return base::Unexpected(base::ErrNetClosed);
  // A new window replaces the open one, along with its token and any waiting request. Closing the
  // old one also schedules the sweep of its visitors.
  if (win_) closeWindowLocked();
  auto win = std::make_shared<window>();
  win->token = link::NewToken();
  win->expires = now().Add(duration);
  win->link = link::Link{.Address = addrText, .Name = std::string(serverName), .Token = win->token};
  // The window keeps the link as a device will read it (its name cleaned).
  if (auto back = link::Parse(win->link.String())) win->link = std::move(*back);
  std::weak_ptr<Server> weak = weak_from_this();
  std::weak_ptr<window> weakWin = win;
  win->timer = clock_->AfterFunc(duration, [weak, weakWin] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard l(s->mu_);
    // Compares identity, not just presence: a late timer of a replaced window must not close its
    // successor.
    if (s->win_ && s->win_ == weakWin.lock()) s->closeWindowLocked();
  });
  win_ = win;
  signalLocked();
  return pairing::Window{.Link = win->link, .Expires = win->expires};
}

// Takes the window out of win_ first, while w keeps it alive to the end. A device still waiting
// gets no answer from here; the signal wakes its poll, which then finds the request gone. Those
// who came in only to pair are disconnected later, in two sweeps, so that they can still fetch
// that answer.
void Server::closeWindowLocked() {
  std::shared_ptr<window> w = std::move(win_);
  win_.reset();
  if (!w) return;
  w->timer.Stop();
  if (w->waiting) w->waiting->abandon.Stop();
  signalLocked();
  if (w->visitors.empty()) return;
  // The sweeps run after the window is gone, so they carry their own copy of the keys.
  std::vector<key::Bytes32> keys(w->visitors.begin(), w->visitors.end());
  std::weak_ptr<Server> weak = weak_from_this();
  clock_->AfterFunc(kGentleSweepAfter, [weak, keys] {
    if (auto s = weak.lock()) s->sweep(keys, false);
  });
  clock_->AfterFunc(kForcedSweepAfter, [weak, keys] {
    if (auto s = weak.lock()) s->sweep(keys, true);
  });
}

// Picks the keys under the lock and disconnects after releasing it, because the registry's
// callback takes mu_ through signal. Paired devices are skipped, among them the one whose approval
// closed the window.
void Server::sweep(const std::vector<key::Bytes32>& keys, bool forced) {
  std::vector<key::Bytes32> kept;
  {
    std::lock_guard lock(mu_);
    for (const auto& k : keys) {
      if (paired_.contains(k)) continue;
      // A device that came in again for a newer window is spared.
      if (win_ && win_->visitors.contains(k)) continue;
      kept.push_back(k);
    }
  }
  for (const auto& raw : kept) {
    auto k = key::NodePublic::FromRaw32(raw);
    // The gentle sweep lets a device still reading its last answer finish.
    if (!forced && conns_->count(k) > 0) continue;
    bool dropped = node_->DisconnectDevice(k);
    int closed = conns_->closeDevice(k);
    if (dropped || closed > 0) {
      logf(fmt::format("pairing: disconnected {}, which came in to pair and was not allowed", k.ShortString()));
    }
  }
}

void Server::CloseWindow() {
  std::lock_guard lock(mu_);
  if (win_) closeWindowLocked();
}

std::optional<Window> Server::Window() const {
  std::lock_guard lock(mu_);
  if (!windowOpenLocked()) return std::nullopt;
  return pairing::Window{.Link = win_->link, .Expires = win_->expires};
}

std::optional<Request> Server::Waiting() const {
  std::lock_guard lock(mu_);
  if (!windowOpenLocked() || !win_->waiting) return std::nullopt;
  return win_->waiting->req;
}

base::Result<Device> Server::Allow(const key::NodePublic& device) {
  // Inside the class, Device names the method, so the type needs its namespace.
  pairing::Device d;
  {
    std::lock_guard lock(mu_);
    // The key must be that of the request waiting now, so an approval that comes late can't fall
    // on another device that has since taken the place.
    if (!windowOpenLocked() || !win_->waiting || !(win_->waiting->req.DeviceKey == device)) {
      return base::Unexpected(ErrNotWaiting);
    }
    d = pairing::Device{.Key = device, .Name = win_->waiting->req.Name, .PairedAt = now().UTC().Truncate(1s)};
    // A device paired again moves to the end; what is not usable stays.
    std::vector<deviceEntry> entries;
    // With A, B, C in the list, allowing A again gives B, C, A, with A's new name and time.
    for (const deviceEntry& e : list_.entries) {
      if (e.usable && e.device.Key == device) continue;
      entries.push_back(e);
    }
    deviceEntry added;
    added.usable = true;
    added.device = d;
    entries.push_back(std::move(added));
    // The file is written before anything in memory changes. If that fails, the window and the
    // request stay as they were and Allow can be called again.
    if (auto err = writeDeviceList(cfg_.DevicesPath, list_.extra, entries)) return base::Unexpected(err);
    list_.entries = std::move(entries);
    rebuildPairedLocked();
    // The index is rebuilt under the same lock, so the poll this wakes reads "allowed" although
    // its window is gone.
    closeWindowLocked();
  }
  logf(fmt::format("pairing: paired {} ({})", d.Key.ShortString(), base::Quote(d.Name)));
  return d;
}

// The window stays open for other devices, while this key is barred until it closes. The device
// isn't disconnected here, so its poll can still deliver the refusal.
base::Error Server::Refuse(const key::NodePublic& device) {
  std::lock_guard lock(mu_);
  if (!windowOpenLocked() || !win_->waiting || !(win_->waiting->req.DeviceKey == device)) return ErrNotWaiting;
  dropWaitingLocked();
  win_->refused.insert(device.Raw32());
  signalLocked();
  return {};
}

// Sends no signal; callers do that once their own changes are complete. A poll in progress holds
// its own pointer to the request, which therefore outlives this.
void Server::dropWaitingLocked() {
  if (!win_ || !win_->waiting) return;
  win_->waiting->abandon.Stop();
  win_->waiting.reset();
}

std::vector<Device> Server::Devices() const {
  std::lock_guard lock(mu_);
  std::vector<pairing::Device> out;
  for (const deviceEntry& e : list_.entries) {
    if (e.usable) out.push_back(e.device);
  }
  return out;
}

std::optional<Device> Server::Device(const key::NodePublic& device) const {
  std::lock_guard lock(mu_);
  auto it = paired_.find(device.Raw32());
  if (it == paired_.end()) return std::nullopt;
  return it->second;
}

bool Server::Connected(const key::NodePublic& device) const { return conns_->count(device) > 0; }

bool Server::Visiting() const {
  // The registry's lock is never held together with the server's.
  std::vector<key::NodePublic> keys = conns_->keys();
  std::lock_guard lock(mu_);
  for (const auto& k : keys) {
    if (!paired_.contains(k.Raw32())) return true;
  }
  return false;
}

// Returns false, without an error, for a device that isn't paired. As in Allow, the file comes
// first, and a failed write leaves the device paired.
base::Result<bool> Server::Remove(const key::NodePublic& device) {
  {
    std::lock_guard lock(mu_);
    if (!paired_.contains(device.Raw32())) return false;
    std::vector<deviceEntry> entries = withoutDevice(list_.entries, device);
    if (auto err = writeDeviceList(cfg_.DevicesPath, list_.extra, entries)) return base::Unexpected(err);
    list_.entries = std::move(entries);
    rebuildPairedLocked();
    signalLocked();
  }
  // Comes after the index is updated, so that a device reconnecting at once is no longer admitted
  // as paired.
  node_->DisconnectDevice(device);
  conns_->closeDevice(device);
  logf(fmt::format("pairing: removed {}", device.ShortString()));
  return true;
}

// Sets closed_ first, so later calls to Start, OpenWindow and Serve fail. The HTTP server is moved
// out and closed without mu_, which its handlers need to finish. An error there doesn't keep the
// node from being closed; both errors are joined.
base::Error Server::Close() {
  std::shared_ptr<httpserver::Server> hs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (win_) closeWindowLocked();
    hs = std::move(httpSrv_);
    httpSrv_.reset();
  }
  base::Error httpErr;
  if (hs) httpErr = hs->Close();
  conns_->closeAll();
  base::Error nodeErr = node_->Close();
  return base::Join(httpErr, nodeErr);
}

bool Server::allowDevice(const key::NodePublic& device) {
  std::lock_guard lock(mu_);
  if (paired_.contains(device.Raw32())) return true;
  if (!windowOpenLocked()) return false;
  if (win_->refused.contains(device.Raw32())) return false;
  // A visitor has shown no token yet, only arrived while the window was open. Recording it here is
  // what lets the sweep find it later.
  win_->visitors.insert(device.Raw32());
  return true;
}

// Paired comes first and needs no window, since Allow closes the window before the device can read
// its answer. Waiting and refused exist only while a window is open.
exchange::Reply Server::stateLocked(const key::NodePublic& device) const {
  if (paired_.contains(device.Raw32())) return stateReply(exchange::kStateAllowed);
  if (windowOpenLocked()) {
    if (win_->waiting && win_->waiting->req.DeviceKey == device) {
      return stateReply(exchange::kStateWaiting, win_->waiting->req.Code);
    }
    if (win_->refused.contains(device.Raw32())) return stateReply(exchange::kStateRefused);
  }
  return stateReply(exchange::kStateNone);
}

void Server::armAbandonLocked(const std::shared_ptr<window>& win, const std::shared_ptr<request>& req) {
  std::weak_ptr<Server> weak = weak_from_this();
  std::weak_ptr<window> weakWin = win;
  std::weak_ptr<request> weakReq = req;
  req->abandon = clock_->AfterFunc(kAbandonAfter, [weak, weakWin, weakReq] {
    auto s = weak.lock();
    if (!s) return;
    std::string line;
    {
      std::lock_guard lock(s->mu_);
      auto w = weakWin.lock();
      auto r = weakReq.lock();
      // Stopping the timer may come too late if this callback is already waiting for mu_. So it
      // checks again that the window and the request are still current and that no poll is under
      // way.
      if (!w || !r || s->win_ != w || w->waiting != r || r->polls > 0) return;
      line = fmt::format("pairing: {} stopped waiting", r->req.DeviceKey.ShortString());
      s->dropWaitingLocked();
      s->signalLocked();
    }
    s->logf(line);
  });
}

// Grants the single waiting place. If A asks, it gets a code; asking again returns the same code
// and keeps the first name, while B gets 409 until A's place is free.
std::pair<int, exchange::Reply> Server::ask(std::string_view token, std::string_view name,
                                            const key::NodePublic& device) {
  std::string line;
  std::pair<int, exchange::Reply> out;
  {
    std::lock_guard lock(mu_);
    // A closed window and a wrong token get the same answer, so the reply doesn't tell which it
    // was.
    if (!windowOpenLocked() || !sameToken(token, win_->token)) {
      return {403, reasonReply(exchange::kReasonNotPairing, exchange::kNotPairingSentence)};
    }
    if (win_->refused.contains(device.Raw32())) return {200, stateReply(exchange::kStateRefused)};
    if (win_->waiting) {
      if (win_->waiting->req.DeviceKey == device) return {200, stateReply(exchange::kStateWaiting, win_->waiting->req.Code)};
      return {409, reasonReply(exchange::kReasonBusy, exchange::kBusySentence)};
    }
    auto req = std::make_shared<request>();
    req->req = pairing::Request{.DeviceKey = device, .Name = std::string(name), .Code = exchange::NewCode(), .AskedAt = now()};
    win_->waiting = req;
    // Armed before the first poll, so a device that asks and never polls doesn't hold the place
    // for good.
    armAbandonLocked(win_, req);
    signalLocked();
    line = fmt::format("pairing: {} ({}) asks to pair", device.ShortString(), base::Quote(req->req.Name));
    out = {200, stateReply(exchange::kStateWaiting, req->req.Code)};
  }
  logf(line);
  return out;
}

exchange::Reply Server::wait(const base::Context& ctx, std::chrono::nanoseconds limit, const key::NodePublic& device) {
  base::Timer timer = clock_->NewTimer(limit);
  std::shared_ptr<request> req;
  std::shared_ptr<window> win;
  {
    std::lock_guard lock(mu_);
    if (windowOpenLocked() && win_->waiting && win_->waiting->req.DeviceKey == device) {
      req = win_->waiting;
      win = win_;
      // Counts polls because they can overlap: with two running, the first to end leaves 1 and
      // arms nothing, and the second leaves 0 and starts the abandon timer again.
      ++req->polls;
      req->abandon.Stop();
    }
  }
  exchange::Reply out;
  for (;;) {
    base::SignalView sig;
    {
      std::lock_guard lock(mu_);
      out = stateLocked(device);
      // State and signal are taken under one lock. Were the signal taken later, a change in
      // between would go unnoticed until the limit.
      sig = changed_;
    }
    if (out.State != exchange::kStateWaiting) break;
    int got = base::WaitAny({ctx, timer.Fired(), sig});
    // Index 2 is the signal, which calls for another look. A cancelled context or the time limit
    // ends the poll with the state last read, "waiting", and the device may poll again.
    if (got != 2) break;
  }
  timer.Stop();
  if (req) {
    std::lock_guard lock(mu_);
    --req->polls;
    // The request may have been allowed, refused or replaced meanwhile; only one that still holds
    // the place gets a new timer.
    if (req->polls == 0 && win_ == win && win->waiting == req) armAbandonLocked(win, req);
  }
  return out;
}

// Frees the place without barring the device, which may ask again in the same window. With nothing
// waiting it changes nothing and just reports the state, so repeating it is harmless.
exchange::Reply Server::withdraw(const key::NodePublic& device) {
  std::string line;
  exchange::Reply out;
  {
    std::lock_guard lock(mu_);
    if (windowOpenLocked() && win_->waiting && win_->waiting->req.DeviceKey == device) {
      line = fmt::format("pairing: {} stopped waiting", device.ShortString());
      dropWaitingLocked();
      signalLocked();
    }
    out = stateLocked(device);
  }
  logf(line);
  return out;
}

void Server::serveExchange(httpserver::ResponseWriter& w, const httpserver::Request& r, const key::NodePublic& device) {
  if (r.Method == "GET" || r.Method == "HEAD") {
    // A device whose connection breaks ends its poll at once, so its
    // request is abandoned 15 s after the break, not after the poll's limit.
    auto poll = base::WithCancel(r.Context);
    auto onGone = base::AfterFunc(w.PeerGone(), [cancel = poll.cancel] { cancel(); });
    exchange::Reply reply = wait(poll.ctx, kLongPoll, device);
    onGone.Stop();
    poll.cancel();
    writeReply(w, 200, reply);
    return;
  }
  if (r.Method == "POST") {
    auto body = w.ReadBody(exchange::kMaxRequestBytes);
    // A body that can't be read and one that can't be parsed both end in the same 400.
    base::Result<exchange::Request> req =
        body ? exchange::ParseRequest(*body) : base::Result<exchange::Request>(base::Unexpected(body.error()));
    if (!req) {
      writeReply(w, 400, reasonReply(exchange::kReasonBadRequest, exchange::kBadRequestSentence));
      return;
    }
    auto [status, reply] = ask(req->Token, req->Name, device);
    writeReply(w, status, reply);
    return;
  }
  if (r.Method == "DELETE") {
    writeReply(w, 200, withdraw(device));
    return;
  }
  w.Header().Set("Allow", "GET, HEAD, POST, DELETE");
  writeReply(w, 405, reasonReply(exchange::kReasonBadRequest, exchange::kBadMethodSentence));
}

// A server run on this listener needs ConnContext and Handler as well: Handler aborts each request
// whose context lacks the device key that ConnContext stores.
std::unique_ptr<server::lifecycle::NetListener> Server::Listener() {
  return std::make_unique<netListener>(std::make_shared<deviceListener>(node_->Listener(), conns_));
}

base::Context Server::ConnContext(const base::Context& ctx, const base::Fd& conn) {
  auto k = conns_->deviceOf(conn.get());
  if (!k) return ctx;
  base::Context with = base::WithValue(ctx, connContextKey, *k);
  // A WebSocket over the connection then writes its frames into the tunnel
  // itself.
  if (auto sink = conns_->sinkOf(conn.get())) with = base::WithValue(with, wsconn::kFrameSinkKey, std::move(sink));
  return with;
}

httpserver::Handler Server::Handler(httpserver::Handler next) {
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak, next = std::move(next)](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    auto s = weak.lock();
    const key::NodePublic* k = r.Context.Value(connContextKey);
    // Not from the tunnel: no answer at all.
    if (!s || !k) {
      w.Abort();
      return;
    }
    // Comes before the paired check, since a device that is not yet paired must reach /pair. On
    // any other path it is cut off without an answer.
    if (r.Path == "/pair") {
      s->serveExchange(w, r, *k);
      return;
    }
    // Looked up for each request, so a removed device is turned away even on a connection opened
    // while it was paired.
    auto d = s->Device(*k);
    if (!d) {
      w.Abort();
      return;
    }
    httpserver::Request with = r;
    with.Context = base::WithValue(r.Context, deviceContextKey, asPaired(*d));
    if (next) next(w, with);
  };
}

base::Error Server::Serve(httpserver::Handler next) {
  std::weak_ptr<Server> weak = weak_from_this();
  auto hs = std::make_shared<httpserver::Server>(httpserver::Config{
      .Handler = Handler(std::move(next)),
      .ConnContext = [weak](const base::Context& ctx, const base::Fd& conn) {
        auto s = weak.lock();
        return s ? s->ConnContext(ctx, conn) : ctx;
      },
      .ReadHeaderTimeout = kServeReadHeaderTimeout,
  });
  {
    std::lock_guard lock(mu_);
    if (closed_) return httpserver::ErrServerClosed;
    if (httpSrv_) return base::New("pairing: Serve called twice");
    // Stored under the lock before serving begins, so Close either finds the server here or has
    // already set closed_ and stops Serve above.
    httpSrv_ = hs;
  }
  return hs->Serve(std::make_shared<deviceListener>(node_->Listener(), conns_));
}

}  // namespace internal::pairing
