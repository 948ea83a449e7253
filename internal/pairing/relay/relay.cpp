/*
 * Carries tunnel connections through a relay, for the server end and for the device. The server
 * keeps one registration link on which the relay announces devices; each announcement starts a
 * task that gets its own link spliced to the device, answers the handshake, and joins the link by
 * a bridge to a socket pair whose other end goes to a handler. The device side makes the matching
 * calls in dialTunnel; Dial then bridges to a socket pair too, while Stream seals and opens
 * messages itself. The server's tasks share Server::Impl, whose links and flags are guarded by mu.
 * Closing it sets a flag, cancels the tasks, closes the links and then waits.
 */
#include "internal/pairing/relay/relay.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/io/deadline.h"
#include "base/random.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/sync/waitgroup.h"
#include "internal/pairing/relay/link.h"
#include "internal/pairing/tunnel/address/address.h"

namespace internal::pairing::relay {

const key::PresharedKey& AddressKeys::PresharedKey(const tunnel::Address& a) { return a.presharedKey_; }
void AddressKeys::SetPresharedKey(tunnel::Address& a, const key::PresharedKey& psk) { a.presharedKey_ = psk; }

// Hashes a fixed label with the node key and clamps the result into an X25519 scalar. One node key
// gives one discovery key for good, which matters because devices dial the public half stored in
// their address: another label would leave those addresses pointing nowhere. The caller owns the
// returned secret and wipes it.
key::Bytes32 DiscoveryPrivate(const key::NodePrivate& node) {
  key::Bytes32 k = crypto::Sha256("jov tunnel discovery 1", crypto::View(node.Raw32()));
  crypto::Clamp(k);
  return k;
}

key::DiscoPublic DiscoveryKey(const key::NodePrivate& node) {
  key::Bytes32 priv = DiscoveryPrivate(node);
  key::DiscoPublic pub = key::DiscoPublic::FromRaw32(crypto::X25519Base(priv));
  crypto::Wipe(priv.data(), priv.size());
  return pub;
}

namespace {

// Big endian, as accept reads it: 8080 is 0x1F90 and gives the bytes 0x1F and 0x90.
std::string portBytes(uint16_t port) { return {char(uint8_t(port >> 8)), char(uint8_t(port))}; }

// Registers on an open link: the relay's registered, or why not.
base::Error registerOn(TLSConn& c, const Region& region, const key::Bytes32& discoPriv, const Challenge& ch) {
  // The MAC is made from the private key and the relay's challenge, so ch must be the one that
  // came with this same link.
  Registration r;
  r.discovery = key::DiscoPublic::FromRaw32(crypto::X25519Base(discoPriv));
  r.mac = registrationMAC(discoPriv, ch);
  JOV_CHECK_ERR(writeFrame(c, FrameType::Register, EncodeRegister(r)));
  JOV_ASSIGN_OR_RETURN(Frame f, readControlFrame(c));
  if (f.type == FrameType::Registered) return {};
  if (f.type == FrameType::Refused) {
    return base::Errorf("relay {} refused the registration: {}", region.RegionID, ParseReason(f.payload));
  }
  return base::Errorf("relay {}: {}: {} instead of registered", region.RegionID, ErrBadFrame,
                      FrameTypeName(f.type));
}

}  // namespace

// ---------------------------------------------------------------------------
// The server end.

struct Server::Impl : std::enable_shared_from_this<Impl> {
  ServerConfig cfg;
  key::Bytes32 discoPriv{};
  std::chrono::nanoseconds keepAlive, deadAfter;

  base::Cancelable life = base::WithCancel(base::Background());
  base::WaitGroup tasks;
  // Slots taken by startTunnel and given back by serveTunnel once the handshake has ended either
  // way.
  std::atomic<int> handshakes{0};
  std::atomic<int64_t> registrations{0};

  struct Tunnel {
    key::NodePublic device;  // zero during the handshake
    std::shared_ptr<TLSConn> link;
  };
  std::mutex mu;
  // started goes back to false when Start fails to register; closed is final.
  bool started = false, closed = false;
  std::shared_ptr<TLSConn> reg;  // the registration link in use
  // A link opened ahead, up to its challenge, for the next device: it takes
  // a TCP connection and a TLS handshake off the way of every connection.
  std::shared_ptr<TLSConn> spare;
  // Set while a task dials a spare, so that two refills do not dial at once.
  bool spareOpening = false;
  // Raised before use, so the first id is 1 and 0 can mean that a link is not tracked.
  uint64_t nextTunnel = 0;
  std::map<uint64_t, Tunnel> tunnels;

  ~Impl() { crypto::Wipe(discoPriv.data(), discoPriv.size()); }

  void logf(std::string_view line) {
    if (cfg.Logf) cfg.Logf(line);
  }

  base::Result<std::shared_ptr<TLSConn>> registerOnce(const base::Context& ctx) {
    JOV_ASSIGN_OR_RETURN(OpenLink l, openLink(ctx, cfg.Region));
    // Closes the link when ctx ends, which is what gets registerOn out of a blocked read.
    auto stop = l.conn->CloseOnDone(ctx);
    base::Error err = registerOn(*l.conn, cfg.Region, discoPriv, l.challenge);
    stop.Stop();
    // A context that ended shows up as some error on a closed link, or not at all if the answer
    // came just before. Its cause replaces both, so a link that may be closed already is not
    // handed out.
    if (ctx.IsDone()) err = base::Cause(ctx);
    if (err) {
      l.conn->Close();
      return base::Unexpected(err);
    }
    ++registrations;
    return l.conn;
  }

  // False means that close has already collected the links it will close, so the caller must close
  // c itself.
  bool setReg(std::shared_ptr<TLSConn> c) {
    std::lock_guard lock(mu);
    if (closed) return false;
    reg = std::move(c);
    return true;
  }

  // Keeps the registration: serves the link until it fails, then dials
  // again with growing waits until Close.
  void keepRegistered(std::shared_ptr<TLSConn> link) {
    std::chrono::nanoseconds wait = kFirstRetry;
    while (!life.ctx.IsDone()) {
      if (link) {
        base::Error err = serveRegistration(link);
        link->Close();
        if (life.ctx.IsDone()) return;
        dropSpare();  // the relay that held it may be gone
        logf(fmt::format("relay: lost the registration at relay {}: {}", cfg.Region.RegionID, err));
        // A replaced registration means another server end holds this key
        // now: come back only after the longest wait.
        if (base::Is(err, errReplaced)) wait = kLastRetry;
        // With link empty, a failed dial goes from continue straight to the next wait and does not
        // serve the dead link again.
        link.reset();
      }
      // WaitAny gives the index of the signal, here 0 for the end of life, and a negative number
      // when the time runs out. The wait also comes before the first dial after a loss, so a relay
      // that drops every link is not dialed in a tight loop.
      if (base::WaitAny({life.ctx.Done()}, wait) == 0) return;
      auto ctx = base::WithTimeout(life.ctx, std::chrono::seconds(15));
      auto got = registerOnce(ctx.ctx);
      ctx.cancel();
      if (!got) {
        if (life.ctx.IsDone()) return;
        logf(fmt::format("relay: registering at relay {}: {}", cfg.Region.RegionID, got.error()));
        // The waits run kFirstRetry, then 2, 4 and 8 times that, up to kLastRetry; a registration
        // that succeeds starts them over.
        wait = std::min<std::chrono::nanoseconds>(wait * 2, kLastRetry);
        continue;
      }
      if (!setReg(*got)) {
        (*got)->Close();
        return;
      }
      link = *got;
      wait = kFirstRetry;
      refillSpare();
      logf(fmt::format("relay: registered again at relay {}", cfg.Region.RegionID));
    }
  }

  static constexpr base::Sentinel errReplaced{"a newer registration of this key replaced it"};
  static constexpr base::Sentinel errSilent{"the relay has been silent too long"};

  // Reads the link in this task while a second one sends the pings. The loop is left only with err
  // set, so the result is always an error that tells why the registration ended.
  base::Error serveRegistration(const std::shared_ptr<TLSConn>& link) {
    base::Signal done;
    auto self = shared_from_this();
    tasks.Go([self, link, done] {
      // A negative result means that keepAlive passed with neither signal, which is the time for a
      // ping.
      while (base::WaitAny({done, link->ClosedSignal()}, self->keepAlive) < 0) {
        std::string id = base::RandomBytes(8);
        // A failed write ends only the pings; the reading loop learns of the dead link from its
        // own error or its deadline.
        if (writeFrame(*link, FrameType::Ping, id)) break;
        self->pingSpare();
      }
    });
    base::Error err;
    for (;;) {
      // Set anew before every read, so a frame of any kind proves the relay alive. With the
      // defaults of 30 and 90 seconds about three pings can go unanswered before errSilent.
      link->SetReadDeadline(TLSConn::Clock::now() + std::chrono::duration_cast<TLSConn::Clock::duration>(deadAfter));
      auto f = ReadFrame(*link);
      if (!f) {
        err = base::Is(f.error(), base::ErrIOTimeout) ? base::Error(errSilent) : f.error();
        break;
      }
      if (f->type == FrameType::Incoming) {
        auto id = ParseConnID(f->payload);
        if (!id) {
          err = id.error();
          break;
        }
        startTunnel(*id);
      } else if (f->type == FrameType::Ping) {
        // Echoes at most 8 bytes, however long the payload was; a shorter one comes back whole.
        if (auto werr = writeFrame(*link, FrameType::Pong, f->payload.substr(0, 8))) {
          err = werr;
          break;
        }
      } else if (f->type == FrameType::Replaced) {
        err = errReplaced;
        break;
      } else if (f->type != FrameType::Pong) {
        err = base::Errorf("{}: {} on a registration", ErrBadFrame, FrameTypeName(f->type));
        break;
      }
    }
    done.Close();
    return err;
  }

  // Starts a task that dials, because opening a link takes network round trips and callers must
  // not wait for them. The flag is set under the same lock as the test, so a second caller sees
  // it.
  void refillSpare() {
    {
      std::lock_guard lock(mu);
      if (closed || spare || spareOpening) return;
      spareOpening = true;
    }
    auto self = shared_from_this();
    tasks.Go([self] {
      auto ctx = base::WithTimeout(self->life.ctx, std::chrono::seconds(15));
      auto l = openLink(ctx.ctx, self->cfg.Region);
      ctx.cancel();
      std::lock_guard lock(self->mu);
      self->spareOpening = false;
      // A failure is not logged or tried again here; the next device connection or the next new
      // registration asks for a spare again.
      if (!l) return;
      // close ran during the dial and could not see this link, so it is closed here.
      if (self->closed) return l->conn->Close();
      self->spare = l->conn;
    });
  }

  // Takes the link out under the lock, so it has one user at a time: a ping, a splice or a drop.
  std::shared_ptr<TLSConn> takeSpare() {
    std::lock_guard lock(mu);
    return std::exchange(spare, nullptr);
  }

  void dropSpare() {
    if (auto s = takeSpare()) s->Close();
  }

  // Keeps the spare from looking silent to the relay. It is taken out for
  // the ping, so a ping can never follow an accept onto a spliced link.
  void pingSpare() {
    auto s = takeSpare();
    if (!s) return;
    if (writeFrame(*s, FrameType::Ping, base::RandomBytes(8))) return s->Close();
    std::lock_guard lock(mu);
    // While the ping was being written a refill may have stored a new spare, or close may have
    // passed; this link is then one too many.
    if (closed || spare) return s->Close();
    spare = std::move(s);
  }

  // The test of closed and the insertion share one lock, so either close finds the link in tunnels
  // or this finds closed set. The second case closes the link and gives 0.
  uint64_t track(std::shared_ptr<TLSConn> link) {
    std::lock_guard lock(mu);
    if (closed) {
      link->Close();
      return 0;
    }
    uint64_t id = ++nextTunnel;
    tunnels[id] = Tunnel{{}, std::move(link)};
    return id;
  }

  void untrack(uint64_t id) {
    std::lock_guard lock(mu);
    tunnels.erase(id);
  }

  void startTunnel(const ConnID& id) {
    // A handshake takes a slot until the device is admitted and its port
    // named; past the limit the dial is left to time out at the relay.
    if (handshakes.fetch_add(1) >= kMaxHandshakes) {
      handshakes.fetch_sub(1);
      logf(fmt::format("relay: dropped a device connection at relay {}: {} handshakes at once",
                       cfg.Region.RegionID, kMaxHandshakes));
      return;
    }
    auto self = shared_from_this();
    tasks.Go([self, id] {
      self->serveTunnel(id);
    });
  }

  // Takes one announced device from the splice to its handler. Each return after track has to
  // untrack, until the bridge's end callback takes over that duty.
  void serveTunnel(const ConnID& id) {
    auto ctx = base::WithTimeout(life.ctx, kHandshakeTimeout);
    uint64_t tracked = 0;
    std::shared_ptr<TLSConn> link;
    Handler handler;
    uint16_t port = 0;
    // Starts as an error, so that a link that was not spliced or not tracked takes the failure
    // path below.
    base::Result<Transport> t = base::Unexpected(base::Error());
    key::NodePublic device;
    {
      std::string_view idBytes(reinterpret_cast<const char*>(id.data()), id.size());
      link = spliceLink(ctx.ctx, EncodeFrame(FrameType::Accept, idBytes));
      if (link) tracked = track(link);
      if (tracked) {
        auto stop = link->CloseOnDone(ctx.ctx);
        t = accept(*link, tracked, device, port, handler);
        // Stop gives false when the time limit has already fired. The link is then being closed,
        // so even a finished handshake counts as failed.
        if (!stop.Stop()) t = base::Unexpected(base::Cause(ctx.ctx));
      }
    }
    ctx.cancel();
    // Given back before the bridge starts: the limit counts handshakes, not open connections.
    handshakes.fetch_sub(1);
    if (!t) {
      if (link) link->Close();
      if (tracked) untrack(tracked);
      return;
    }
    auto pair = socketPair();
    if (!pair) {
      logf(fmt::format("relay: {}", pair.error()));
      link->Close();
      untrack(tracked);
      return;
    }
    if (link->Closed()) {  // dropped or closed during the handshake
      untrack(tracked);
      return;
    }
    // Takes the descriptor's number here because the bridge call below moves the owner away.
    auto end = std::make_shared<ConnEnd>(pair->second.get());
    // The bridge outlives this task: Close waits for it as for a task.
    tasks.Add(1);
    end->SetSink(bridgeOnLoop(link, std::move(*t), std::move(pair->second), end, [self = shared_from_this(), tracked] {
      self->untrack(tracked);
      self->tasks.Done();
    }));
    // Started outside tasks, so Close does not wait for a handler to return.
    base::Go("tunnel-handler", [handler, c = Conn{std::move(pair->first), device, port, end}]() mutable {
      handler(std::move(c));
    });
  }

  // A link spliced to the device: the spare when it still works, else a new
  // one whose accept goes with the magic.
  std::shared_ptr<TLSConn> spliceLink(const base::Context& ctx, const std::string& acceptFrame) {
    std::shared_ptr<TLSConn> link = takeSpare();
    // Asked for right after the take, so that the next device finds a spare while this one is
    // still in its handshake.
    refillSpare();
    if (link) {
      auto stop = link->CloseOnDone(ctx);
      bool ok = !link->Write(acceptFrame).err && waitSpliced(*link);
      stop.Stop();
      if (ok) return link;
      link->Close();  // the relay dropped it meanwhile: the dial still waits
      // With the time used up there is no point in a second link. Otherwise a new one is tried
      // with the same accept frame.
      if (ctx.IsDone()) return nullptr;
    }
    auto opened = openLink(ctx, cfg.Region, acceptFrame);
    if (!opened) return nullptr;
    auto stop = opened->conn->CloseOnDone(ctx);
    bool ok = waitSpliced(*opened->conn);
    stop.Stop();
    if (!ok) {
      opened->conn->Close();
      return nullptr;
    }
    return opened->conn;
  }

  // False for a read error as well as for any other frame; the callers close the link in both
  // cases.
  static bool waitSpliced(TLSConn& link) {
    auto f = readControlFrame(link);
    return f && f->type == FrameType::Spliced;
  }

  // On a spliced link: runs the handshake, asks the admission test and reads
  // the port. Any failure closes the link; nothing here is logged, since any
  // device may cause one.
  base::Result<Transport> accept(TLSConn& link, uint64_t tracked, key::NodePublic& device, uint16_t& port,
                                 Handler& handler) {
    Handshake hs = Handshake::Responder(cfg.NodeKey, cfg.PresharedKey);
    std::string msg;
    JOV_CHECK_ERR(ReadMessage(link, msg));
    if (auto got = hs.ReadMessage1(msg); !got) return base::Unexpected(got.error());
    device = hs.RemoteStatic();
    // Known by its key from here on, before the admission test is asked: a
    // device dropped after that answer still has its connection closed.
    {
      std::lock_guard lock(mu);
      if (auto it = tunnels.find(tracked); it != tunnels.end()) it->second.device = device;
    }
    // Asked before message 2 is written, so a refused device gets no answer, only the end of the
    // link. Without an AllowDevice function every device is refused.
    if (!cfg.AllowDevice || !cfg.AllowDevice(device)) return base::Unexpected(base::New("device refused"));
    JOV_ASSIGN_OR_RETURN(std::string m2, hs.WriteMessage2());
    std::string out;
    AppendMessage(out, m2);
    JOV_CHECK_ERR(link.Write(out).err);
    Transport t = hs.Split();
    JOV_CHECK_ERR(ReadMessage(link, msg));
    std::string pt;
    JOV_CHECK_ERR(t.Open(msg, pt));  // a wrong pre-shared key fails here
    if (pt.size() != 2) return base::Unexpected(base::Errorf("{}: port message of {} bytes", ErrBadFrame, pt.size()));
    // The cast to uint8_t comes first because char may be signed: 0x90 would widen to a negative
    // number and spoil the high byte. 0x1F and 0x90 give 8080.
    port = uint16_t(uint8_t(pt[0]) << 8 | uint8_t(pt[1]));
    if (std::find(cfg.TCPPorts.begin(), cfg.TCPPorts.end(), port) == cfg.TCPPorts.end()) {
      return base::Unexpected(base::Errorf("port {} is not served", port));
    }
    // Looked up while a failure can still close the link, before a bridge and a socket pair exist.
    if (cfg.HandlerFor) handler = cfg.HandlerFor(port);
    if (!handler) return base::Unexpected(base::Errorf("port {} has no handler", port));
    return t;
  }

  // Copies the links under the lock and closes them after it is released. The entries stay in
  // tunnels until each tunnel's own task or bridge removes them. Gives true when at least one link
  // was found.
  bool disconnect(const key::NodePublic& d) {
    std::vector<std::shared_ptr<TLSConn>> links;
    {
      std::lock_guard lock(mu);
      for (auto& [id, tn] : tunnels) {
        if (!tn.device.IsZero() && tn.device == d) links.push_back(tn.link);
      }
    }
    for (auto& l : links) l->Close();
    return !links.empty();
  }

  // Only the first call does the work and waits; a later one returns at once.
  void close() {
    std::vector<std::shared_ptr<TLSConn>> links;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      if (reg) links.push_back(reg);
      if (spare) links.push_back(std::exchange(spare, nullptr));
      for (auto& [id, tn] : tunnels) links.push_back(tn.link);
    }
    // Cancelled before the links are closed, so keepRegistered takes the failing read for the end
    // and does not log a loss or dial again.
    life.cancel();
    for (auto& l : links) l->Close();
    // Must run without mu, which the ending tasks need in order to untrack their tunnels.
    tasks.Wait();
  }
};

Server::Server(ServerConfig cfg) : impl_(std::make_shared<Impl>()) {
  // The key is derived before cfg is moved away below.
  impl_->discoPriv = DiscoveryPrivate(cfg.NodeKey);
  // Zero or a negative duration selects the default, here and for deadAfter.
  impl_->keepAlive = cfg.KeepAlive > std::chrono::nanoseconds::zero() ? cfg.KeepAlive : std::chrono::seconds(30);
  impl_->deadAfter = cfg.DeadAfter > std::chrono::nanoseconds::zero() ? cfg.DeadAfter : std::chrono::seconds(90);
  impl_->cfg = std::move(cfg);
}

Server::~Server() { Close(); }

// The first registration runs in the caller's time under ctx, so a wrong setup is reported at
// once; a background task takes over only after it succeeds.
base::Error Server::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return base::New("relay server is closed");
    if (impl_->started) return base::New("relay server already started");
    // Set before the dial and without holding the lock during it, so a second Start meanwhile is
    // refused and does not register twice.
    impl_->started = true;
  }
  auto got = impl_->registerOnce(ctx);
  if (!got) {
    std::lock_guard lock(impl_->mu);
    // Lets the caller try Start again after a failure.
    impl_->started = false;
    return got.error();
  }
  if (!impl_->setReg(*got)) {
    (*got)->Close();
    return base::New("relay server is closed");
  }
  impl_->refillSpare();
  auto impl = impl_;
  impl_->tasks.Go([impl, link = *got] { impl->keepRegistered(link); });
  return {};
}

void Server::Close() { impl_->close(); }

bool Server::DisconnectDevice(const key::NodePublic& device) { return impl_->disconnect(device); }

int64_t Server::Registrations() const { return impl_->registrations.load(); }

// ---------------------------------------------------------------------------
// The device side.

namespace {

struct dialed {
  std::shared_ptr<TLSConn> link;
  Transport transport;
};

// The device's end of a new tunnel connection, up to the port.
base::Result<dialed> dialTunnel(const base::Context& parent, const Region& region, const tunnel::Address& address,
                                const key::NodePrivate& device, uint16_t port) {
  // One limit covers the dial, the splice, both handshake messages and sending the port. It does
  // not bound the connection returned.
  auto ctx = base::WithTimeout(parent, kHandshakeTimeout);
  // The dial and the first handshake message go with the magic: the relay
  // holds the message until the splice, and drops it with the link if the
  // server is not there.
  Handshake hs = Handshake::Initiator(device, address.ServerKey, AddressKeys::PresharedKey(address));
  JOV_ASSIGN_OR_RETURN(std::string m1, hs.WriteMessage1());
  std::string early = EncodeFrame(FrameType::Dial, crypto::View(address.DiscoveryKey.Raw32()));
  AppendMessage(early, m1);
  JOV_ASSIGN_OR_RETURN(OpenLink l, openLink(ctx.ctx, region, early));
  auto stop = l.conn->CloseOnDone(ctx.ctx);
  // A lambda, so that each early return inside it comes back to the one place below that stops the
  // watcher and closes the link.
  auto run = [&]() -> base::Result<Transport> {
    JOV_ASSIGN_OR_RETURN(Frame f, readControlFrame(*l.conn));
    if (f.type == FrameType::DialFailed) {
      return base::Unexpected(
          base::Errorf("relay {} could not reach the server: {}", region.RegionID, ParseReason(f.payload)));
    }
    if (f.type != FrameType::Spliced) {
      return base::Unexpected(base::Errorf("relay {}: {}: {}", region.RegionID, ErrBadFrame, FrameTypeName(f.type)));
    }
    std::string out;
    std::string msg;
    if (auto err = ReadMessage(*l.conn, msg)) {
      // The server closes the link without a word when message 1 does not authenticate or the
      // device is not admitted, so a wrong server key in the address ends here and not at
      // ReadMessage2.
      if (base::Is(err, base::ErrEOF)) return base::Unexpected(base::New("the server refused the tunnel connection"));
      return base::Unexpected(err);
    }
    if (!hs.ReadMessage2(msg)) {
      return base::Unexpected(
          base::New("the server's answer does not authenticate (the address's keys do not match the server's)"));
    }
    Transport t = hs.Split();
    std::string ct;
    // The port is the first transport message. It also shows the server that this end holds the
    // pre-shared key, as it would not open otherwise.
    JOV_CHECK_ERR(t.Seal(portBytes(port), ct));
    out.clear();
    AppendMessage(out, ct);
    JOV_CHECK_ERR(l.conn->Write(out).err);
    // No reply is awaited: a port the server does not serve shows up later as the end of the link.
    return t;
  };
  auto t = run();
  bool fired = !stop.Stop();
  // A watcher that fired has closed the link or is doing so, so even a good transport is dropped
  // here.
  if (fired || ctx.ctx.IsDone()) {
    l.conn->Close();
    return base::Unexpected(ctx.ctx.IsDone() ? base::Cause(ctx.ctx) : base::Error(base::ErrCanceled));
  }
  if (!t) {
    l.conn->Close();
    return base::Unexpected(t.error());
  }
  return dialed{std::move(l.conn), std::move(*t)};
}

}  // namespace

base::Result<base::Fd> Dial(const base::Context& ctx, const Region& region, const tunnel::Address& address,
                            const key::NodePrivate& device, uint16_t port) {
  // ctx bounds only the setup. The bridge started below does not get it, so a later cancel leaves
  // the connection open.
  JOV_ASSIGN_OR_RETURN(dialed d, dialTunnel(ctx, region, address, device, port));
  auto pair = socketPair();
  if (!pair) {
    d.link->Close();
    return base::Unexpected(pair.error());
  }
  base::Go("tunnel-dial", [link = d.link, tr = std::move(d.transport), fd = std::move(pair->second)]() mutable {
    bridge(link, std::move(tr), std::move(fd));
  });
  return std::move(pair->first);
}

// readMu guards ct, pt, at, readErr and the receiving cipher; writeMu guards frame and the sending
// cipher. The two sets do not overlap, so one read and one write can run at the same time.
struct Stream::Impl {
  std::shared_ptr<TLSConn> link;
  Transport t;
  std::mutex readMu, writeMu;
  std::string ct, pt, frame;  // kept between calls: no allocation per message
  size_t at = 0;              // read of pt so far
  // Stays set: once the data at hand has been read, every later Read gives this error again.
  base::Error readErr;

  // The caller holds writeMu over sealing and writing together, because messages must reach the
  // link in the order of their counters. Empty data makes a message too, the one that CloseWrite
  // needs.
  base::Error send(std::string_view data) {
    if (auto err = t.send().SealMessage(data, frame)) {
      link->Close();
      return err;
    }
    return link->Write(frame).err;
  }
};

base::Result<std::unique_ptr<Stream>> DialStream(const base::Context& ctx, const Region& region,
                                                 const tunnel::Address& address, const key::NodePrivate& device,
                                                 uint16_t port) {
  JOV_ASSIGN_OR_RETURN(dialed d, dialTunnel(ctx, region, address, device, port));
  auto impl = std::make_unique<Stream::Impl>();
  impl->link = std::move(d.link);
  impl->t = std::move(d.transport);
  return std::unique_ptr<Stream>(new Stream(std::move(impl)));
}

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stream::~Stream() { impl_->link->Close(); }

base::IOResult Stream::Read(std::span<char> buf) {
  Impl& s = *impl_;
  std::lock_guard lock(s.readMu);
  if (buf.empty()) return {};
  // Everything in pt has been handed out, so the next message is fetched. Errors are stored and
  // reported on the next turn; an empty message leaves pt empty and so ends as ErrEOF on that turn
  // too.
  while (s.at == s.pt.size()) {
    if (s.readErr) return {0, s.readErr};
    s.pt.clear();
    s.at = 0;
    if (auto err = ReadMessage(*s.link, s.ct)) {
      s.readErr = err;
      continue;
    }
    if (auto err = s.t.Open(s.ct, s.pt)) {
      // Nothing after a message that does not authenticate can be trusted.
      s.link->Close();
      s.readErr = err;
      continue;
    }
    if (s.pt.empty()) s.readErr = base::ErrEOF;  // the server's half close
  }
  // A message larger than buf is handed out in parts: 100 bytes read with a 64-byte buffer give
  // 64, then 36, and only after that is the link read again.
  size_t n = std::min(buf.size(), s.pt.size() - s.at);
  std::memcpy(buf.data(), s.pt.data() + s.at, n);
  s.at += n;
  return {n, {}};
}

base::IOResult Stream::Write(std::string_view data) {
  Impl& s = *impl_;
  std::lock_guard lock(s.writeMu);
  size_t done = 0;
  // Empty data sends nothing, which matters because the peer takes an empty message for the end of
  // the stream.
  while (done < data.size()) {
    // A message holds at most 65519 bytes: 150000 bytes go out as 65519, 65519 and 18962.
    std::string_view part = data.substr(done, kMaxPlaintext);
    // done counts only messages written in full; nothing of the failed one is included, though
    // part of it may have left.
    if (auto err = s.send(part)) return {done, err};
    done += part.size();
  }
  return {done, {}};
}

// Sends the empty message that marks the end of this direction. The link stays open, so reading
// goes on.
base::Error Stream::CloseWrite() {
  std::lock_guard lock(impl_->writeMu);
  return impl_->send({});
}

// Takes neither lock, since a Read waiting on the link holds readMu.
void Stream::Close() { impl_->link->Close(); }

// ---------------------------------------------------------------------------
// Probes and the nearest relay.

base::Error Probe(const base::Context& parent, const Region& region, std::chrono::nanoseconds timeout) {
  auto ctx = base::WithTimeout(parent, timeout);
  // A key of its own, because a registration under a server's real key would replace the live one.
  key::NodePrivate throwaway = key::NodePrivate::Generate();
  key::Bytes32 disco = DiscoveryPrivate(throwaway);
  auto l = openLink(ctx.ctx, region);
  if (!l) {
    crypto::Wipe(disco.data(), disco.size());
    return l.error();
  }
  auto stop = l->conn->CloseOnDone(ctx.ctx);
  base::Error err = registerOn(*l->conn, region, disco, l->challenge);
  stop.Stop();
  crypto::Wipe(disco.data(), disco.size());
  l->conn->Close();
  // An expired context wins even over a registration that was accepted.
  if (ctx.ctx.IsDone()) return base::Cause(ctx.ctx);
  return err;
}

namespace {

// The best of three ping round trips to one relay.
base::Result<std::chrono::nanoseconds> pingRegion(const base::Context& ctx, const Region& region) {
  JOV_ASSIGN_OR_RETURN(OpenLink l, openLink(ctx, region));
  auto stop = l.conn->CloseOnDone(ctx);
  auto best = std::chrono::nanoseconds::max();
  base::Error err;
  for (int i = 0; i < 3 && !err; ++i) {
    std::string id = base::RandomBytes(8);
    // Taken after the link is open, so neither the TCP connection nor the TLS handshake is part of
    // the time.
    auto start = std::chrono::steady_clock::now();
    if ((err = writeFrame(*l.conn, FrameType::Ping, id))) break;
    for (;;) {
      auto f = ReadFrame(*l.conn);
      if (!f) {
        err = f.error();
        break;
      }
      // Other frames, and a pong with another id, are passed over, so the time always belongs to
      // this ping.
      if (f->type == FrameType::Pong && f->payload == id) break;
    }
    // The smallest time is the least disturbed by passing delays: 40, 25 and 31 ms give 25 ms.
    if (!err) best = std::min<std::chrono::nanoseconds>(best, std::chrono::steady_clock::now() - start);
  }
  stop.Stop();
  l.conn->Close();
  if (ctx.IsDone()) return base::Unexpected(base::Cause(ctx));
  if (err) return base::Unexpected(base::Errorf("relay {}: {}", region.RegionID, err));
  return best;
}

}  // namespace

base::Result<int> Nearest(const base::Context& parent, const std::vector<Region>& regions,
                          std::chrono::nanoseconds timeout) {
  if (regions.empty()) return base::Unexpected(base::New("no relay to measure"));
  auto ctx = base::WithTimeout(parent, timeout);
  struct Result {
    std::mutex mu;
    std::vector<base::Result<std::chrono::nanoseconds>> got;
  };
  auto res = std::make_shared<Result>();
  // Each slot starts as an error and is then filled by the task with the same index.
  res->got.assign(regions.size(), base::Unexpected(base::Error()));
  base::WaitGroup wg;
  for (size_t i = 0; i < regions.size(); ++i) {
    wg.Go([res, i, ctx = ctx.ctx, region = regions[i]] {
      auto r = pingRegion(ctx, region);
      std::lock_guard lock(res->mu);
      res->got[i] = std::move(r);
    });
  }
  // Waits for every relay, so one that does not answer holds the result back until the time limit
  // ends its ping.
  wg.Wait();
  int bestID = 0;
  auto best = std::chrono::nanoseconds::max();
  std::vector<base::Error> errs;
  for (size_t i = 0; i < regions.size(); ++i) {
    // The strict comparison lets the earlier region in the list win a tie.
    if (res->got[i] && *res->got[i] < best) {
      best = *res->got[i];
      bestID = regions[i].RegionID;
    } else if (!res->got[i]) {
      errs.push_back(res->got[i].error());
    }
  }
  // 0 stands for no answer at all, so a region with RegionID 0 could not be chosen.
  if (bestID == 0) {
    // A cancelled caller gets its own cause; when only the time limit here ran out, the error
    // lists what each relay reported.
    if (parent.IsDone()) return base::Unexpected(base::Cause(parent));
    return base::Unexpected(base::Errorf("no relay answered: {}", base::Join(errs)));
  }
  return bestID;
}

}  // namespace internal::pairing::relay
