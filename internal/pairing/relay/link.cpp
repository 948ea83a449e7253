#include "internal/pairing/relay/link.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"

namespace internal::pairing::relay {

base::Result<OpenLink> openLink(const base::Context& ctx, const Region& region, std::string_view early) {
  if (region.Nodes.empty()) return base::Unexpected(base::Errorf("relay {} has no node to connect to", region.RegionID));
  base::Error last;
  for (const RegionNode& node : region.Nodes) {
    auto conn = TLSConn::Dial(ctx, node.HostName, node.DERPPort, node.TestRootsPEM);
    if (!conn) {
      last = conn.error();
      if (ctx.IsDone()) break;
      continue;
    }
    auto stop = (*conn)->CloseOnDone(ctx);
    base::Error err;
    base::Result<Frame> f = base::Unexpected(base::Error());
    std::string first(kMagic);
    first.append(early);
    if (auto werr = (*conn)->Write(first).err) {
      err = werr;
    } else {
      f = ReadFrame(**conn);
      if (!f) err = f.error();
    }
    stop.Stop();
    if (ctx.IsDone()) return base::Unexpected(base::Cause(ctx));
    if (!err && f->type != FrameType::Challenge) {
      err = base::Errorf("{}: {} instead of a challenge", ErrBadFrame, FrameTypeName(f->type));
    }
    base::Result<Challenge> c = base::Unexpected(base::Error());
    if (!err) {
      c = ParseChallenge(f->payload);
      if (!c) err = c.error();
    }
    if (err) {
      (*conn)->Close();
      last = base::Errorf("relay {} ({}): {}", region.RegionID, node.HostName, err);
      continue;
    }
    return OpenLink{std::move(*conn), *c};
  }
  return base::Unexpected(last);
}

key::Bytes32 registrationMAC(const key::Bytes32& discoPriv, const Challenge& c) {
  key::Bytes32 shared{};
  if (!crypto::X25519(shared, discoPriv, c.relayKey)) return {};
  std::string msg = "jov relay register 1";
  msg.append(crypto::View(c.nonce));
  key::Bytes32 mac = crypto::HmacSha256(crypto::View(shared), msg);
  crypto::Wipe(shared.data(), shared.size());
  return mac;
}

base::Error writeFrame(TLSConn& c, FrameType t, std::string_view payload) {
  return c.Write(EncodeFrame(t, payload)).err;
}

base::Result<Frame> readControlFrame(TLSConn& c) {
  for (;;) {
    JOV_ASSIGN_OR_RETURN(Frame f, ReadFrame(c));
    if (f.type == FrameType::Pong) continue;
    if (f.type == FrameType::Ping) {
      JOV_CHECK_ERR(writeFrame(c, FrameType::Pong, f.payload.substr(0, 8)));
      continue;
    }
    return f;
  }
}

base::Result<std::pair<base::Fd, base::Fd>> socketPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Unexpected(base::Errorf("socketpair: {}", std::strerror(errno)));
  }
  return std::pair{base::Fd(sv[0]), base::Fd(sv[1])};
}

namespace {

bool writeAllLocal(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads what local has, waiting for input in poll rather than in the read:
// each time the other end takes in a message that pumpDown wrote to this
// socket, the kernel wakes whatever sleeps on the socket to say there is
// room to write. A thread asleep in read(2) takes that wake-up too, for
// nothing, once per message delivered; a poll for input sleeps through it.
ssize_t readLocal(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
    if (errno == EINTR) continue;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

// Local bytes into the tunnel. The end of the local stream goes out as an
// empty message, the tunnel's half close.
void pumpUp(TLSConn& link, CipherState& send, int fd) {
  std::string buf(kMaxPlaintext, '\0'), frame;
  for (;;) {
    ssize_t n = readLocal(fd, buf);
    if (n < 0) {
      link.Close();
      return;
    }
    if (send.SealMessage(std::string_view(buf.data(), size_t(n)), frame)) {
      link.Close();
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (link.Write(frame).err) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (n == 0) return;
  }
}

// Tunnel bytes to the local socket. A message that does not authenticate
// ends the connection both ways.
void pumpDown(TLSConn& link, CipherState& recv, int fd) {
  std::string ct, pt;
  for (;;) {
    if (ReadMessage(link, ct)) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (recv.DecryptWithAd({}, ct, pt)) {
      link.Close();
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (pt.empty()) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
    if (!writeAllLocal(fd, pt)) {
      // The local side is gone: nothing more can be delivered.
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

void bridge(std::shared_ptr<TLSConn> link, Transport t, base::Fd local, std::shared_ptr<ConnEnd> end) {
  struct Up {
    CipherState send;
    base::Signal done;
  };
  auto up = std::make_shared<Up>();
  up->send = std::move(t.send());
  int fd = local.get();
  base::Go("tunnel-up", [up, link, fd] {
    pumpUp(*link, up->send, fd);
    up->done.Close();
  });
  pumpDown(*link, t.recv(), fd);
  // A link closed from outside (a dropped device, a closing server end)
  // must also end a local side that is only waiting to send.
  if (base::WaitAny({up->done, link->ClosedSignal()}) == 1) ::shutdown(fd, SHUT_RDWR);
  up->done.Wait();
  link->Close();
  if (end) end->End();
}

void ConnEnd::Shutdown() {
  std::lock_guard lock(mu_);
  if (!ended_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void ConnEnd::OnEnd(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      fns_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool ConnEnd::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void ConnEnd::End() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    fns.swap(fns_);
  }
  for (auto& fn : fns) fn();
}

}  // namespace internal::pairing::relay
