#include "internal/tailscale/tailscaled/tailnet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::tailscale::tailscaled {
namespace {

namespace lifecycle = server::lifecycle;
namespace identity = server::identity;

// How often a blocked Accept looks at its context.
constexpr int kAcceptSliceMillis = 100;

// Pairs a listening socket with an eventfd, so Close can be called while another thread blocks in
// Accept. Close leaves both descriptors open until destruction; otherwise a running Accept could
// poll a number that the kernel has since given to another file.
class tcpListener final : public lifecycle::NetListener {
 public:
  tcpListener(base::Fd fd, base::Fd wake, std::string addr)
      : fd_(std::move(fd)), wake_(std::move(wake)), addr_(std::move(addr)) {}

  base::Result<base::Fd> Accept(const base::Context& ctx) override {
    for (;;) {
      if (closed_.load()) return base::Unexpected(unixsocket::ErrClosed);
      if (ctx.IsDone()) return base::Unexpected(ctx.Err());
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, kAcceptSliceMillis);
      if (n < 0 && errno != EINTR) return base::Unexpected(base::Wrap(base::Errno(errno), "accept"));
      // A timeout, EINTR or wake-up leads back to the checks at the top. wake_ is not read, so
      // once written it stays readable and ends later polls at once too.
      if (n <= 0 || fds[1].revents) continue;
      // Linux does not pass the listener's non-blocking flag on, so the accepted socket is a
      // blocking one.
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return base::Fd(c);
      // The client may have gone between poll and accept4. That costs its connection, not the
      // listener.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      // The shutdown in Close can make accept4 fail before the loop sees closed_; callers should
      // still get ErrClosed.
      if (closed_.load()) return base::Unexpected(unixsocket::ErrClosed);
      return base::Unexpected(base::Wrap(base::Errno(errno), "accept"));
    }
  }
  base::Error Close() override {
    // exchange lets only the first call act; later ones return success.
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    ::shutdown(fd_.get(), SHUT_RDWR);
    return {};
  }
  std::string Addr() const override { return addr_; }

 private:
  base::Fd fd_;
  base::Fd wake_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// Runs one worker thread per listener; each pushes what it accepts onto ready_, and Accept takes
// from the front. mu_ guards ready_, offered_ and done_. cv_ wakes callers of Accept, and taken_
// wakes workers waiting for their offer to be taken. The list must not be empty, because Addr
// reads its first element.
class fanInListener final : public lifecycle::NetListener {
 public:
  explicit fanInListener(std::vector<std::unique_ptr<lifecycle::NetListener>> ls) : ls_(std::move(ls)) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    // Started last, since a worker uses the other members at once. The raw pointers stay valid
    // because ls_ does not change afterwards.
    for (auto& l : ls_) workers_.emplace_back([this, l = l.get()] { work(*l); });
  }
  ~fanInListener() override { (void)Close(); }

  base::Result<base::Fd> Accept(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    for (;;) {
      // Checked before ready_, so once Close has begun a queued connection is no longer handed
      // out; Close drops it instead.
      if (done_) return base::Unexpected(unixsocket::ErrClosed);
      if (!ready_.empty()) {
        // The entry may also be a worker's accept error, which reaches the caller as the result of
        // this call.
        auto r = std::move(ready_.front());
        ready_.pop_front();
        // Each waiting worker has its own threshold, so all of them must look again.
        taken_.notify_all();
        return r;
      }
      if (ctx.IsDone()) return base::Unexpected(ctx.Err());
      // Nothing signals cv_ when ctx is cancelled, hence a limited wait and another look at it.
      cv_.wait_for(lock, std::chrono::milliseconds(kAcceptSliceMillis));
    }
  }

  base::Error Close() override {
    // A second caller, the destructor included, waits for the first to finish and gets the same
    // close_err_.
    std::call_once(close_once_, [this] {
      {
        // Set under mu_, so a worker cannot test done_, miss the notification and then sleep for
        // good.
        std::lock_guard lock(mu_);
        done_ = true;
      }
      cv_.notify_all();
      taken_.notify_all();
      cancel_();
      std::vector<base::Error> errs;
      for (auto& l : ls_) {
        base::Error err = l->Close();
        // A listener that was already closed is no failure here.
        if (err && !base::Is(err, unixsocket::ErrClosed)) errs.push_back(err);
      }
      // Joined without holding mu_, which each worker needs to see done_ and leave. After this
      // nothing can be pushed, so the clearing below is final.
      for (auto& w : workers_) w.join();
      std::lock_guard lock(mu_);
      ready_.clear();  // connections nobody took close here
      close_err_ = base::Join(errs);
    });
    return close_err_;
  }

  std::string Addr() const override { return ls_.front()->Addr(); }

 private:
  void work(lifecycle::NetListener& l) {
    for (;;) {
      // Waits without the lock, so a quiet listener holds up neither the other workers nor Accept.
      auto r = l.Accept(ctx_);
      std::unique_lock lock(mu_);
      if (done_) return;  // r's connection closes with it
      bool failed = !r.has_value();
      ready_.push_back(std::move(r));
      cv_.notify_one();
      // Hand over before accepting more, so connections wait in the kernel's
      // queue rather than here.
      size_t mine = ++offered_;
      // offered_ counts pushes and ready_.size() those still waiting, so the difference is the
      // number taken. The queue is first in, first out: this worker's entry is gone once that
      // number reaches mine. With offers 1 and 2 queued, one take gives 2 - 1 = 1, which frees the
      // worker whose mine is 1 but not the one whose mine is 2.
      taken_.wait(lock, [&] { return done_ || ready_.empty() || offered_ - ready_.size() >= mine; });
      // A worker whose listener failed hands the error over once and ends; the others carry on.
      if (done_ || failed) return;
    }
  }

  std::vector<std::unique_ptr<lifecycle::NetListener>> ls_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_, taken_;
  std::deque<base::Result<base::Fd>> ready_;
  size_t offered_ = 0;
  bool done_ = false;
  std::vector<std::thread> workers_;
  std::once_flag close_once_;
  base::Error close_err_;
};

// What Accept learned of one connection.
struct tailnetPeer {
  whois::Result result;
  // Set when the caller could not be identified; result then says nothing.
  base::Error err;
  // Set when the caller is known but not admitted. It is kept apart from err so that identify can
  // still return the principal.
  base::Error admitErr;
};

// A forwarded connection, resolved at its first request.
struct forwardedPeer {
  tcppeer::Endpoint local, remote;
  // Mutable because identify reaches the struct through a pointer to const. peer may be read only
  // after the call_once on once has returned.
  mutable std::once_flag once;
  mutable tailnetPeer peer;
};

// Accept sets exactly one of the two pointers. They are shared, so requests carrying the same
// context reach the same stored answer.
struct tailnetPeerRecord {
  std::shared_ptr<const tailnetPeer> direct;
  std::shared_ptr<const forwardedPeer> forwarded;
};
const base::ContextKey<tailnetPeerRecord> tailnetPeerKey("tailscaled.tailnetPeer");

std::string joinAddrs(const std::vector<std::string>& ips) {
  std::string out = "[";
  for (size_t i = 0; i < ips.size(); i++) {
    if (i) out += " ";
    out += ips[i];
  }
  return out + "]";
}

// An IPv6 address needs brackets to keep its colons apart from the port: "[::1]:80".
std::string endpointText(const tcppeer::Endpoint& e) {
  return e.IP.find(':') != std::string::npos ? fmt::format("[{}]:{}", e.IP, e.Port)
                                             : fmt::format("{}:{}", e.IP, e.Port);
}

}  // namespace

base::Result<std::unique_ptr<lifecycle::NetListener>> listenTCP(const std::string& address, const std::string& port) {
  addrinfo hints{};
  // The numeric flags refuse host and service names, so this call does not wait for a name server.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(address.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Unexpected(base::Errorf("listen tcp {}: {}", address, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  std::string text = address.find(':') != std::string::npos ? "[" + address + "]:" + port : address + ":" + port;
  // Non-blocking because a connection that poll reported may be gone when accept4 runs; a blocking
  // call would then hold Accept past its context.
  base::Fd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Unexpected(base::Errorf("listen tcp {}: {}", text, std::strerror(errno)));
  // Allows the port to be bound again while old connections to it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket to its own family, so it cannot collide with an IPv4 listener on the same
  // port.
  if (res->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
    return base::Unexpected(base::Errorf("listen tcp {}: {}", text, std::strerror(errno)));
  }
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return std::make_unique<tcpListener>(std::move(fd), std::move(wake), text);
}

std::unique_ptr<lifecycle::NetListener> fanIn(std::vector<std::unique_ptr<lifecycle::NetListener>> ls) {
  return std::make_unique<fanInListener>(std::move(ls));
}

base::Result<std::unique_ptr<lifecycle::NetListener>> tailnetListener::Listen(const base::Context& ctx,
                                                                              const base::Logger& logger) {
  JOV_ASSIGN_OR_RETURN(auto self, client_->ReadSelf(ctx));
  // Checked before anything is bound: a tagged host under owner-only admission, for one, fails
  // here with that reason.
  if (auto err = admission_.CheckHost(self)) return base::Unexpected(err);
  // Accept compares remote addresses with this snapshot.
  self_ = self;
  auto [host, port] = endpoint_.HostPort();
  if (self.UserspaceNetworking) {
    if (!host.empty()) {
      return base::Unexpected(base::Errorf(
          "tailscaled uses userspace networking, which delivers connections for every tailnet address to 127.0.0.1, "
          "so Jov cannot listen on {} alone; use tailnet://:{}",
          host, port));
    }
    // Forwarded mode: the daemon hands every tailnet connection over from
    // 127.0.0.1, so the listener binds there and trusts only the daemon's
    // own sockets.
    JOV_ASSIGN_OR_RETURN(daemon_uid_, client_->DaemonUID());
    JOV_ASSIGN_OR_RETURN(auto ln, listenTCP("127.0.0.1", port));
    logger.Info("tailnet listener bound", {"address", ln->Addr()});
    // Set only after the bind has succeeded; from then on Accept and identify take the forwarded
    // path.
    userspace_ = true;
    std::vector<std::unique_ptr<lifecycle::NetListener>> one;
    one.push_back(std::move(ln));
    return fanIn(std::move(one));
  }
  std::vector<std::string> addrs;
  if (!host.empty()) {
    // Both sides are normalized, so "0:0:0:0:0:0:0:1" finds an address reported as "::1".
    std::string want = normalizeIP(host);
    bool found = std::any_of(self.TailscaleIPs.begin(), self.TailscaleIPs.end(),
                             [&](const std::string& ip) { return normalizeIP(ip) == want; });
    if (!found) {
      return base::Unexpected(base::Errorf("{} is not one of this host's tailnet addresses: {}", host,
                                           joinAddrs(self.TailscaleIPs)));
    }
    addrs.push_back(host);
  } else {
    addrs = self.TailscaleIPs;
    if (addrs.empty()) return base::Unexpected(base::New("this host has no tailnet addresses"));
  }
  std::vector<std::unique_ptr<lifecycle::NetListener>> ls;
  for (const auto& a : addrs) {
    auto ln = listenTCP(a, port);
    if (!ln) {
      // All or nothing: if one address cannot be bound, those already bound are given up.
      for (auto& l : ls) (void)l->Close();
      return base::Unexpected(ln.error());
    }
    logger.Info("tailnet listener bound", {"address", (*ln)->Addr()});
    ls.push_back(std::move(*ln));
  }
  return fanIn(std::move(ls));
}

// Does not refuse a connection itself. Whatever goes wrong is stored in the record and comes out
// of identify.
base::Context tailnetListener::Accept(const base::Context& conn_ctx, const base::Fd& conn) {
  auto ends = tcppeer::Ends(conn.get());
  if (userspace_) {
    auto fp = std::make_shared<forwardedPeer>();
    if (ends) {
      fp->local = ends->first;
      fp->remote = ends->second;
    } else {
      // Uses up once with the error, so identify skips a lookup for which it would have no
      // endpoints.
      std::call_once(fp->once, [&] { fp->peer.err = ends.error(); });
    }
    return base::WithValue(conn_ctx, tailnetPeerKey, tailnetPeerRecord{nullptr, std::move(fp)});
  }
  auto peer = std::make_shared<tailnetPeer>();
  if (!ends) {
    peer->err = ends.error();
  } else {
    std::string remote = normalizeIP(ends->second.IP);
    bool own = std::any_of(self_.TailscaleIPs.begin(), self_.TailscaleIPs.end(),
                           [&](const std::string& ip) { return normalizeIP(ip) == remote; });
    // Such a connection was opened on this host, not by another node, so it is turned down without
    // a who-is.
    if (own) {
      peer->err = base::New("connection from this host's own tailnet address");
    } else {
      // The lookup and the admission share this one timeout, and the end of conn_ctx stops them
      // earlier.
      auto [ctx, cancel] = base::WithTimeout(conn_ctx, kLookupTimeout);
      auto result = client_->WhoIs(ctx, endpointText({remote, ends->second.Port}));
      if (!result) {
        peer->err = base::Is(result.error(), errTailscaledPeerNotFound) ? base::New("peer is not a tailnet node")
                                                                        : result.error();
      } else {
        peer->result = *result;
        peer->admitErr = admission_.Admit(ctx, *client_, *result);
      }
      cancel();
    }
  }
  return base::WithValue(conn_ctx, tailnetPeerKey, tailnetPeerRecord{std::move(peer), nullptr});
}

std::pair<identity::Principal, base::Error> tailnetListener::identify(const lifecycle::Request& r) const {
  const tailnetPeerRecord* rec = r.Context.Value(tailnetPeerKey);
  // Happens for a request whose context did not come from Accept.
  if (!rec || (!rec->direct && !rec->forwarded)) return {{}, base::New("tailnet peer identity was not recorded")};
  const tailnetPeer* peer = rec->direct.get();
  if (rec->forwarded) {
    const forwardedPeer& fp = *rec->forwarded;
    // The first request does the lookup; concurrent ones wait for it and later ones read the
    // stored answer. Failures are kept too, so a connection whose lookup failed stays refused.
    std::call_once(fp.once, [&] {
      tailnetPeer& p = fp.peer;
      auto uid = peer_uid_(fp.local, fp.remote);
      if (!uid) {
        p.err = base::Errorf("finding the owner of the connecting socket: {}", uid.error());
        return;
      }
      if (*uid != daemon_uid_) {
        p.err = base::Errorf("connection is not from tailscaled: it was opened by user {}, and tailscaled runs as "
                             "user {}",
                             *uid, daemon_uid_);
        return;
      }
      // The request's values but not its cancellation: the answer is kept
      // for every later request of the connection.
      auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(r.Context), kLookupTimeout);
      auto result = client_->WhoIs(ctx, endpointText(fp.remote));
      if (!result) {
        p.err = base::Is(result.error(), errTailscaledPeerNotFound)
                    ? base::New("tailscaled did not forward this connection from a tailnet node")
                    : result.error();
        cancel();
        return;
      }
      // Read anew for this connection instead of using self_, so a change of owner or tags since
      // Listen counts.
      auto self = client_->ReadSelf(ctx);
      cancel();
      if (!self) {
        p.err = base::Errorf("reading this host's Tailscale node: {}", self.error());
        return;
      }
      // Refused before the comparison below, since an empty ID could not show that the peer is a
      // different node.
      if (result->NodeID.empty()) {
        p.err = base::New("tailscaled did not report the connecting node's ID");
        return;
      }
      // The remote address is loopback for every forwarded peer, so the own host is recognized by
      // node ID instead.
      if (result->NodeID == self->NodeID) {
        p.err = base::New("connection from this host's own tailnet node");
        return;
      }
      p.result = *result;
      p.admitErr = admission_.Decide(*self, *result);
    });
    peer = &fp.peer;
  }
  // err comes with an empty principal, while admitErr comes with a filled one, so the caller can
  // tell who was refused.
  if (peer->err) return {{}, peer->err};
  return {tailnetPrincipal(peer->result, r.RemoteAddr, "tailnet"), peer->admitErr};
}

// Folds an admission refusal into the error and drops the principal; identify keeps both.
base::Result<identity::Principal> tailnetListener::Identify(const lifecycle::Request& r) const {
  auto [p, err] = identify(r);
  if (err) return base::Unexpected(err);
  return p;
}

}  // namespace internal::tailscale::tailscaled
