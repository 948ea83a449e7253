#include "internal/pairing/relay/relaytest/relaytest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "base/encoding/base64.h"
#include "base/encoding/hash.h"
#include "base/random.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/sync/waitgroup.h"
#include "internal/pairing/relay/frame.h"
#include "internal/pairing/relay/link.h"
#include "internal/pairing/relay/noise.h"
#include "internal/pairing/relay/tls.h"

namespace internal::pairing::relay::relaytest {

using Clock = TLSConn::Clock;

Cert MakeCert() {
  Cert out;
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  const long serial = long(base::RandomIntN(1u << 30)) + 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until a day ahead, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // A name of its own: OpenSSL finds a trusted certificate by its name, so
  // one roots file (SSL_CERT_FILE) can then trust several test servers.
  const std::string cn = "jov test relay " + std::to_string(serial);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both subject and issuer here, since it signs itself.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension is set, because the signature covers them.
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data pointer belongs to the BIO, so the bytes are copied out before BIO_free.
    std::string s(data, size_t(n));
    BIO_free(bio);
    return s;
  };
  out.CertPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.KeyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

namespace {

// Binds and listens on 127.0.0.1. Port 0 lets the kernel choose, and getsockname reads back the
// real number, so the returned port is one that clients can connect to.
base::Result<std::pair<base::Fd, int>> listenLoopback(int port) {
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Unexpected(base::Errorf("socket: {}", std::strerror(errno)));
  int one = 1;
  // Lets a restarted relay bind its former port while old connections linger in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return base::Unexpected(base::Errorf("bind 127.0.0.1:{}: {}", port, std::strerror(errno)));
  }
  if (listen(fd.get(), 128) != 0) return base::Unexpected(base::Errorf("listen: {}", std::strerror(errno)));
  socklen_t len = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return std::pair{std::move(fd), int(ntohs(a.sin_port))};
}

// Copies one direction of a splice.
void copyBytes(TLSConn& from, TLSConn& to) {
  std::string buf(65536, '\0');
  for (;;) {
    auto r = from.Read(buf);
    if (r.n > 0 && to.Write(std::string_view(buf.data(), r.n)).err) return;
    if (r.err) return;
  }
}

}  // namespace

// Tasks hold a shared_ptr to this state, so it outlives a task that is still unwinding. id, cert
// and sctx are set before start() launches anything and stay as they are; the maps, the settings
// and the stopped flag are guarded by mu, and the counters are atomic.
struct Relay::Impl : std::enable_shared_from_this<Impl> {
  int id = 0;
  // May begin as 0; start() stores the bound port here, so a restart comes back on the same one.
  int port = 0;
  Cert cert;
  SSL_CTX* sctx = nullptr;

  std::mutex mu;
  base::Fd listener;
  bool stopped = true;
  std::chrono::nanoseconds delay{0};
  std::chrono::nanoseconds silentAfter = std::chrono::seconds(90);
  std::string refuse;
  // Incremented before use, so the first link is 1 and 0 is free to mean "not tracked".
  uint64_t nextLink = 0;
  std::map<uint64_t, std::shared_ptr<TLSConn>> links;

  // One dial waiting for its accept. The dialler's and the acceptor's tasks both hold it, so it
  // survives removal from the pending map. The two pointers are not under mu: closing the matching
  // signal is what hands each one to the other task.
  struct Pending {
    std::shared_ptr<TLSConn> acceptor;  // set before accepted closes
    base::Signal accepted;
    std::shared_ptr<TLSConn> dialer;    // set before ready closes
    base::Signal ready;                 // both ends were told spliced
  };
  struct Reg {
    std::shared_ptr<TLSConn> conn;
    std::map<ConnID, std::shared_ptr<Pending>> pending;
  };
  std::map<key::Bytes32, std::shared_ptr<Reg>> regs;

  std::atomic<int64_t> registrations{0}, dials{0}, splices{0};
  base::WaitGroup tasks;
  base::Cancelable life;

  ~Impl() {
    if (sctx) SSL_CTX_free(sctx);
  }

  // Waits out the configured delay, or less if the relay is stopped. It takes mu to read the
  // delay, so neither this nor send() may be called with mu held.
  void pause() {
    std::chrono::nanoseconds d;
    {
      std::lock_guard lock(mu);
      d = delay;
    }
    if (d > std::chrono::nanoseconds::zero()) base::WaitAny({life.ctx.Done()}, d);
  }

  base::Error send(TLSConn& c, FrameType t, std::string_view payload = {}) {
    pause();
    return writeFrame(c, t, payload);
  }

  // Used for the first start and for each restart. A failure to listen returns before any state is
  // changed.
  base::Error start() {
    JOV_ASSIGN_OR_RETURN(auto l, listenLoopback(port));
    std::lock_guard lock(mu);
    listener = std::move(l.first);
    port = l.second;
    stopped = false;
    // A cancelled context cannot be revived, so each start makes a new one.
    life = base::WithCancel(base::Background());
    auto self = shared_from_this();
    // The loop gets the bare descriptor number. It stays valid because Stop() resets the listener
    // only after the tasks have ended.
    int lfd = listener.get();
    tasks.Go([self, lfd] { self->acceptLoop(lfd); });
    return {};
  }

  void acceptLoop(int lfd) {
    for (;;) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These errors concern a single call or connection; any other one, including that caused
        // by the shutdown in closeAll(), ends the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mu);
      // The flag is tested and the task started under one lock, so once closeAll() has set
      // stopped, no further link task can start behind the back of tasks.Wait().
      if (stopped) {
        ::close(fd);
        return;
      }
      auto self = shared_from_this();
      tasks.Go([self, fd] { self->serve(base::Fd(fd)); });
    }
  }

  // Adds the link to the map, or closes it and returns 0 if the relay has stopped. Doing both
  // under mu leaves no gap: either closeAll() finds the link in the map, or this finds stopped
  // set.
  uint64_t track(const std::shared_ptr<TLSConn>& c) {
    std::lock_guard lock(mu);
    if (stopped) {
      c->Close();
      return 0;
    }
    links[++nextLink] = c;
    return nextLink;
  }

  void untrack(uint64_t n) {
    std::lock_guard lock(mu);
    links.erase(n);
  }

  // Owns a link from handshake to close. The role handlers just return when they are done, and the
  // link is closed and untracked here.
  void serve(base::Fd fd) {
    base::Context lctx;
    {
      std::lock_guard lock(mu);
      lctx = life.ctx;
    }
    auto hctx = base::WithTimeout(lctx, std::chrono::seconds(10));
    auto c = TLSConn::Accept(hctx.ctx, sctx, std::move(fd));
    hctx.cancel();
    if (!c) return;
    std::shared_ptr<TLSConn> conn = *c;
    uint64_t n = track(conn);
    if (n) serveLink(conn, n);
    conn->Close();
    // With n at 0 this erases nothing, as no link has that number.
    untrack(n);
  }

  // Links that have said nothing but pings since their challenge.
  std::set<uint64_t> idle;

  void setIdle(uint64_t n, bool on) {
    std::lock_guard lock(mu);
    if (on) {
      idle.insert(n);
    } else {
      idle.erase(n);
    }
  }

  // The next frame, as long as the link is not silent past the limit.
  base::Result<Frame> readFrameWithin(TLSConn& conn) {
    std::chrono::nanoseconds silent;
    {
      std::lock_guard lock(mu);
      silent = silentAfter;
    }
    // The deadline is set anew for each frame, so any frame, a ping included, buys another full
    // period. With the default 90 seconds, a link that pings every 60 stays up. A changed limit
    // applies from the next call, not to a read already waiting.
    conn.SetReadDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(silent));
    return ReadFrame(conn);
  }

  // Takes a link through magic, challenge and the wait for a role. The first 10 second deadline
  // covers the magic; readFrameWithin() replaces it afterwards. The handler for the role runs
  // inside this call, so returning from it ends the link.
  void serveLink(const std::shared_ptr<TLSConn>& conn, uint64_t n) {
    conn->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    char magic[8];
    if (ReadFull(*conn, magic) || std::string_view(magic, 8) != kMagic) return;
    Challenge ch;
    // A fresh key and nonce for each link, so a registration computed for one challenge does not
    // verify against another.
    key::Bytes32 eph{};
    (void)base::FillRandom(std::span<uint8_t>(ch.nonce));
    (void)base::FillRandom(std::span<uint8_t>(eph));
    crypto::Clamp(eph);
    ch.relayKey = crypto::X25519Base(eph);
    if (send(*conn, FrameType::Challenge, EncodeChallenge(ch))) return;
    setIdle(n, true);
    // Clears the idle mark on every way out, including a failed read or pong while still waiting
    // for a role.
    struct Busy {
      Impl* self;
      uint64_t n;
      ~Busy() { self->setIdle(n, false); }
    } busy{this, n};
    for (;;) {
      auto f = readFrameWithin(*conn);
      if (!f) return;
      switch (f->type) {
        case FrameType::Ping:
          // Echoes at most the first 8 bytes of the ping; a shorter payload comes back whole.
          if (send(*conn, FrameType::Pong, f->payload.substr(0, 8))) return;
          continue;
        case FrameType::Pong:
          continue;
        default:
          setIdle(n, false);
          // Leaves only this switch and goes on to the one below, whereas the continue statements
          // above go back to read another frame.
          break;
      }
      switch (f->type) {
        case FrameType::Register:
          return serveRegistration(conn, eph, ch, f->payload);
        case FrameType::Dial:
          return serveDial(conn, f->payload);
        case FrameType::Accept:
          return serveAccept(conn, f->payload);
        default:
          return;
      }
    }
  }

  // Checks that the client holds the private half of its discovery key: both ends derive the same
  // X25519 secret, and the client's MAC over the label and the nonce must match the one computed
  // here. It then keeps the link as the target for dials until it fails or falls silent.
  void serveRegistration(const std::shared_ptr<TLSConn>& conn, const key::Bytes32& eph, const Challenge& ch,
                         std::string_view payload) {
    auto r = ParseRegister(payload);
    if (!r) return;
    std::string reason;
    {
      std::lock_guard lock(mu);
      reason = refuse;
    }
    key::Bytes32 shared{};
    bool ok = crypto::X25519(shared, eph, r->discovery.Raw32());
    if (ok) {
      std::string msg = "jov relay register 1";
      msg.append(crypto::View(ch.nonce));
      key::Bytes32 want = crypto::HmacSha256(crypto::View(shared), msg);
      // Compares in constant time; 0 means equal.
      ok = sodium_memcmp(want.data(), r->mac.data(), 32) == 0;
    }
    // A reason set through SetRefuse wins over this one, and it refuses valid registrations too.
    if (!ok && reason.empty()) reason = "the registration does not verify";
    if (!reason.empty()) {
      (void)send(*conn, FrameType::Refused, reason);
      return;
    }
    auto reg = std::make_shared<Reg>();
    reg->conn = conn;
    std::shared_ptr<Reg> old;
    {
      std::lock_guard lock(mu);
      // The newest registration for a key takes the slot. For a first registration the slot is
      // created empty, so old stays null.
      auto& slot = regs[r->discovery.Raw32()];
      old = slot;
      slot = reg;
    }
    // The displaced link is told why before it is closed. Its own task then wakes and finds in
    // dropRegistration() that the slot is no longer its own.
    if (old) {
      (void)writeFrame(*old->conn, FrameType::Replaced);
      old->conn->Close();
    }
    ++registrations;
    // The slot is filled and the count raised before the client hears of it, so a dial made right
    // after Registered arrives finds the key.
    if (send(*conn, FrameType::Registered)) return dropRegistration(r->discovery, reg);
    for (;;) {
      auto f = readFrameWithin(*conn);
      if (!f) break;
      // Other frames are ignored, though they too renew the silence deadline.
      if (f->type == FrameType::Ping && send(*conn, FrameType::Pong, f->payload.substr(0, 8))) break;
    }
    dropRegistration(r->discovery, reg);
  }

  void dropRegistration(const key::DiscoPublic& k, const std::shared_ptr<Reg>& reg) {
    std::lock_guard lock(mu);
    auto it = regs.find(k.Raw32());
    // Compares the entry, not just the key. If B has replaced A under the same key, A's task ends
    // up here later and must leave B's entry in place.
    if (it != regs.end() && it->second == reg) regs.erase(it);
  }

  // The dialler's half of a splice: park a Pending under a random id, announce the id to the
  // registered link, wait up to 10 seconds for an accept, then copy from dialler to acceptor.
  void serveDial(const std::shared_ptr<TLSConn>& conn, std::string_view payload) {
    auto k = ParseDial(payload);
    if (!k) return;
    conn->SetReadDeadline(Clock::time_point::max());  // a splice lasts as long as its ends want
    // Counts every well-formed dial, including those that fail below.
    ++dials;
    ConnID id;
    (void)base::FillRandom(std::span<uint8_t>(id));
    auto p = std::make_shared<Pending>();
    std::shared_ptr<Reg> reg;
    std::string failure;
    {
      std::lock_guard lock(mu);
      auto it = regs.find(k->Raw32());
      if (it == regs.end()) {
        failure = "no server is registered under this key";
      } else if (it->second->pending.size() >= 64) {
        failure = "too many connections are waiting for this server";
      } else {
        reg = it->second;
        // Stored before Incoming is sent, because the accept may arrive on another link at once.
        reg->pending[id] = p;
      }
    }
    if (!failure.empty()) {
      (void)send(*conn, FrameType::DialFailed, failure);
      return;
    }
    std::string_view idBytes(reinterpret_cast<const char*>(id.data()), id.size());
    bool told = !send(*reg->conn, FrameType::Incoming, idBytes);
    // Index 0 is the accepted signal; a timeout or a dialler that closed counts as no answer.
    bool ok = told && base::WaitAny({p->accepted, conn->ClosedSignal()}, std::chrono::seconds(10)) == 0;
    {
      std::lock_guard lock(mu);
      // Does nothing if serveAccept() has already taken the entry; otherwise a late accept with
      // this id finds nothing.
      reg->pending.erase(id);
    }
    if (!ok || !p->accepted.IsClosed()) {
      // The accept can land just as the wait gives up. Closing its link frees the acceptor's task,
      // which would otherwise wait for ready.
      if (p->accepted.IsClosed() && p->acceptor) p->acceptor->Close();
      (void)send(*conn, FrameType::DialFailed, "the server did not answer");
      return;
    }
    std::shared_ptr<TLSConn> acceptor = p->acceptor;
    // Both ends get Spliced before ready closes. Were ready closed first, the acceptor's task
    // could send copied bytes to the dialler ahead of that frame.
    if (send(*acceptor, FrameType::Spliced) || send(*conn, FrameType::Spliced)) {
      acceptor->Close();
      return;
    }
    ++splices;
    // The acceptor's task copies the other way; either end closing ends both.
    p->dialer = conn;
    p->ready.Close();
    copyBytes(*conn, *acceptor);
    // Ends the acceptor's copy loop as well; serve() closes the dialler's own link.
    acceptor->Close();
  }

  // The acceptor's half: claims the Pending, hands its link to the dialler's task, and copies the
  // other way once ready closes.
  void serveAccept(const std::shared_ptr<TLSConn>& conn, std::string_view payload) {
    auto id = ParseConnID(payload);
    if (!id) return;
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mu);
      // The frame carries only the connection id and no key, so every registration is searched.
      for (auto& [k, reg] : regs) {
        if (auto it = reg->pending.find(*id); it != reg->pending.end()) {
          p = it->second;
          // Taking the entry out under mu makes an id good for one accept; a second link quoting
          // it gets no Pending and is closed.
          reg->pending.erase(it);
          break;
        }
      }
    }
    if (!p) return;
    // Must precede the Close below, since serveDial() reads the pointer as soon as it sees that
    // signal.
    p->acceptor = conn;
    conn->SetReadDeadline(Clock::time_point::max());
    p->accepted.Close();
    // A dialler that gave up closes this link, which ends the wait.
    if (base::WaitAny({p->ready, conn->ClosedSignal()}, std::chrono::seconds(10)) != 0 || !p->ready.IsClosed()) return;
    std::shared_ptr<TLSConn> dialer = p->dialer;
    if (!dialer) return;
    copyBytes(*conn, *dialer);
    dialer->Close();
  }

  // Closes links that have not yet chosen a role, leaving registrations and splices alone.
  void dropIdle() {
    std::vector<std::shared_ptr<TLSConn>> all;
    {
      std::lock_guard lock(mu);
      for (uint64_t n : idle) {
        if (auto it = links.find(n); it != links.end()) all.push_back(it->second);
      }
    }
    for (auto& c : all) c->Close();
  }

  // Closes every tracked link. With stopping false the listener stays open, so clients can
  // reconnect at once.
  void closeAll(bool stopping) {
    std::vector<std::shared_ptr<TLSConn>> all;
    {
      std::lock_guard lock(mu);
      if (stopping) {
        stopped = true;
        // Shutdown wakes the blocked accept4 without freeing the descriptor number. The listener
        // is empty when Stop() runs a second time, as it does when the destructor follows an
        // explicit stop.
        if (listener) ::shutdown(listener.get(), SHUT_RDWR);
        life.cancel();
      }
      for (auto& [n, c] : links) all.push_back(c);
    }
    for (auto& c : all) c->Close();
  }
};

Relay::Relay(int id, int port) : impl_(std::make_shared<Impl>()) {
  impl_->id = id;
  impl_->port = port;
  // Made once per Relay, so clients that trust RootsPEM() still trust it after a restart.
  impl_->cert = MakeCert();
  auto ctx = TLSConn::ServerContext(impl_->cert.CertPEM, impl_->cert.KeyPEM);
  if (!ctx) {
    std::fprintf(stderr, "relaytest: %s\n", ctx.error().message().c_str());
    std::abort();
  }
  impl_->sctx = *ctx;
  if (auto err = impl_->start()) {
    std::fprintf(stderr, "relaytest: %s\n", err.message().c_str());
    std::abort();
  }
}

Relay::~Relay() { Stop(); }

int Relay::ID() const { return impl_->id; }
int Relay::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}
const std::string& Relay::RootsPEM() const { return impl_->cert.CertPEM; }

relay::Region Relay::Region() const {
  relay::Region r;
  r.RegionID = impl_->id;
  r.RegionCode = "jov" + std::to_string(impl_->id);
  r.RegionName = "test relay " + std::to_string(impl_->id);
  r.Nodes.push_back(RegionNode{.Name = std::to_string(impl_->id) + "a",
                               .RegionID = impl_->id,
                               .HostName = "127.0.0.1",
                               .DERPPort = Port(),
                               .STUNPort = 0,
                               .TestRootsPEM = impl_->cert.CertPEM});
  return r;
}

void Relay::SetDelay(std::chrono::nanoseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = d;
}
void Relay::SetRefuse(std::string reason) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = std::move(reason);
}
void Relay::SetSilentAfter(std::chrono::nanoseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->silentAfter = d;
}
void Relay::DropLinks() { impl_->closeAll(false); }
void Relay::DropIdleLinks() { impl_->dropIdle(); }
int64_t Relay::IdleLinks() const {
  std::lock_guard lock(impl_->mu);
  return int64_t(impl_->idle.size());
}

// The order matters: closing the links unblocks the tasks, waiting lets them finish with the
// listener and the maps, and only then are those cleared.
void Relay::Stop() {
  impl_->closeAll(true);
  impl_->tasks.Wait();
  std::lock_guard lock(impl_->mu);
  impl_->listener.Reset();
  impl_->regs.clear();
}

// Does nothing while the relay is running. Otherwise it reuses the port, certificate and settings,
// and the counters carry on from their old values. The lock is released first because start()
// takes it.
base::Error Relay::Restart() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopped) return {};
  }
  return impl_->start();
}

// A running total, unlike Registered(), which tells whether a key is registered now.
int64_t Relay::Registrations() const { return impl_->registrations.load(); }
int64_t Relay::Dials() const { return impl_->dials.load(); }
int64_t Relay::Splices() const { return impl_->splices.load(); }
int64_t Relay::OpenLinks() const {
  std::lock_guard lock(impl_->mu);
  return int64_t(impl_->links.size());
}
bool Relay::Registered(const key::DiscoPublic& k) const {
  std::lock_guard lock(impl_->mu);
  return impl_->regs.contains(k.Raw32());
}

// ---------------------------------------------------------------------------

struct ListServer::Impl : std::enable_shared_from_this<Impl> {
  Cert cert;
  SSL_CTX* sctx = nullptr;
  base::Fd listener;
  int port = 0;
  std::mutex mu;
  std::string body;
  std::atomic<int64_t> requests{0}, notModified{0};
  std::atomic<bool> stopped{false};
  base::WaitGroup tasks;

  ~Impl() {
    if (sctx) SSL_CTX_free(sctx);
  }

  void acceptLoop() {
    for (;;) {
      int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (stopped) {
        ::close(fd);
        return;
      }
      auto self = shared_from_this();
      tasks.Go([self, fd] { self->serve(base::Fd(fd)); });
    }
  }

  // Answers one request per connection and closes it. The handshake and the reading of the request
  // each get 10 seconds.
  void serve(base::Fd fd) {
    auto hctx = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto c = TLSConn::Accept(hctx.ctx, sctx, std::move(fd));
    hctx.cancel();
    if (!c) return;
    TLSConn& conn = **c;
    conn.SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    std::string in;
    char buf[4096];
    // Reads up to the blank line that ends the headers. Input that reaches 64 KiB or stops without
    // one is closed unanswered and not counted.
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
      auto r = conn.Read(buf);
      in.append(buf, r.n);
      if (r.err) break;
    }
    if (in.find("\r\n\r\n") == std::string::npos) return conn.Close();
    ++requests;
    std::string doc;
    {
      std::lock_guard lock(mu);
      // Copied once, so the tag and the body sent belong together even if SetDocument() runs
      // meanwhile.
      doc = body;
    }
    // The quoted first 16 hex digits of the body's SHA-256, so the tag changes when the document
    // does.
    std::string etag = "\"" + base::HexEncode(base::Sha256(doc)).substr(0, 16) + "\"";
    std::string lower = in;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    bool match = false;
    // Header names are case-insensitive, so the search uses the lowered copy. Lowering keeps the
    // length, so the offsets also fit the original text, where the tag is looked up anywhere in
    // the line; a list of tags therefore matches too.
    if (size_t p = lower.find("\r\nif-none-match:"); p != std::string::npos) {
      size_t end = in.find("\r\n", p + 2);
      match = in.substr(p + 2, end - p - 2).find(etag) != std::string::npos;
    }
    // The trailing space makes the path exact: "/relays?x" gets a 404.
    bool found = in.starts_with("GET /relays ");
    std::string out;
    if (!found) {
      out = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    } else if (match) {
      ++notModified;
      out = "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nETag: " + etag + "\r\n\r\n";
    } else {
      out = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\nETag: " + etag +
            "\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc;
    }
    (void)conn.Write(out);
    conn.Close();
  }
};

ListServer::ListServer() : impl_(std::make_shared<Impl>()) {
  impl_->cert = MakeCert();
  auto ctx = TLSConn::ServerContext(impl_->cert.CertPEM, impl_->cert.KeyPEM);
  auto l = listenLoopback(0);
  if (!ctx || !l) {
    std::fprintf(stderr, "relaytest: cannot start the relay list server\n");
    std::abort();
  }
  impl_->sctx = *ctx;
  impl_->listener = std::move(l->first);
  impl_->port = l->second;
  // The task's own reference keeps the state alive while the loop runs.
  auto impl = impl_;
  impl_->tasks.Go([impl] { impl->acceptLoop(); });
}

ListServer::~ListServer() {
  // Set before the shutdown, so a connection accepted at the last moment is closed rather than
  // served. Requests already in progress run to their end, and the wait below lasts until they do.
  impl_->stopped = true;
  ::shutdown(impl_->listener.get(), SHUT_RDWR);
  impl_->tasks.Wait();
}

// Affects requests that copy the body after this call. Until it is first called, the served
// document is empty.
void ListServer::SetDocument(std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->body = std::move(body);
}
std::string ListServer::URL() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + "/relays"; }
const std::string& ListServer::RootsPEM() const { return impl_->cert.CertPEM; }
// Includes requests answered with 404 or 304.
int64_t ListServer::Requests() const { return impl_->requests.load(); }
int64_t ListServer::NotModified() const { return impl_->notModified.load(); }

}  // namespace internal::pairing::relay::relaytest
