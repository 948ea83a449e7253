#include "internal/wsconn/wsconn.h"

#include "internal/wsconn/frames.h"
#include "internal/wsconn/native.h"
#include "internal/wsconn/tlserror.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>

#include <array>
#include <atomic>
#include <memory>
#include <vector>
#include <chrono>
#include <thread>
#include <utility>
#include <optional>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <fmt/format.h>
#include <zlib.h>

#include "base/fs/files.h"
#include "base/heap.h"
#include "base/net/operror.h"
#include "base/openssl/openssl.h"
#include "base/random.h"
#include "base/sync/processthread.h"
#include "base/sync/signal.h"
#include "base/sync/cpus.h"
#include "base/sync/select.h"
#include "base/sync/waitgroup.h"
#include "base/text/format.h"
#include "base/text/utf8.h"

namespace internal::wsconn {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using Socket = net::generic::stream_protocol::socket;
using Strand = net::strand<net::io_context::executor_type>;

namespace {

// How long the I/O thread keeps looking for more work after its last
// handler before it sleeps in the reactor. A request's answer, or the next
// request of a caller that has just been handed its answer, usually comes
// within tens of microseconds; sleeping and being woken costs as much again
// here (in virtual machines a wake-up is an interrupt to another core), and
// a thread that sleeps between every message pays it twice per round trip.
// The spin is bounded, and only follows work: an idle process spends
// nothing. A process confined to fewer than 4 CPUs does not spin at all
// (base::LongSpinsPay).
constexpr auto kIoSpin = std::chrono::microseconds(50);

// Spins in a row that ran their full length without catching any work,
// after which the loop sleeps in the reactor as soon as it runs out of
// work: a server that answers a short command now and then waits a whole
// round trip of the command's for its next message, and every spin there
// ran to its end for nothing. One time in kIoProbeEvery it spins all the
// same, and so does the next time after work that came within a spin's
// reach while the loop slept; a spin that catches work brings the spin
// back for good. (Measured on a stream of short commands: of the spins
// that came back each time such work did, one in eight caught anything.)
// The probes are rarer than a waiter's (base::Spinner): this spin is five
// times as long, and a stream of messages wakes the loop thousands of
// times a second, so it finds the spin again within milliseconds.
constexpr int kIoMissesToSleep = 3;
constexpr unsigned kIoProbeEvery = 32;

// Set by a handler (SleepAfterHandlers): once nothing more is ready, the
// loop sleeps at once. Per thread: a call off the loop touches only its
// own thread's, which nothing reads.
thread_local bool sleepWhenIdle = false;

void runSpinning(net::io_context& ioc) {
  static const bool spin = base::LongSpinsPay();
  int misses = 0;
  unsigned skipped = 0;
  std::chrono::steady_clock::time_point idleSince{};
  while (!ioc.stopped()) {
    if (ioc.run_one() == 0 || !spin) continue;
    auto last = std::chrono::steady_clock::now();
    if (last - idleSince <= kIoSpin) misses = std::min(misses, kIoMissesToSleep - 1);
    if (misses >= kIoMissesToSleep && ++skipped < kIoProbeEvery) {
      // What the handler queued for itself still runs before the sleep.
      while (!ioc.stopped() && ioc.poll() > 0) {
      }
      sleepWhenIdle = false;
      idleSince = std::chrono::steady_clock::now();
      continue;
    }
    skipped = 0;
    // Work found after a poll came up empty: the spin caught it. Work
    // found at once is what the handlers queued themselves.
    bool emptied = false;
    bool caught = false;
    while (!ioc.stopped()) {
      // A poll is a reactor pass that does not block: one system call.
      if (ioc.poll() > 0) {
        last = std::chrono::steady_clock::now();
        caught = caught || emptied;
        continue;
      }
      emptied = true;
      if (std::exchange(sleepWhenIdle, false)) break;
      if (std::chrono::steady_clock::now() - last >= kIoSpin) {
        if (!caught && misses < kIoMissesToSleep) ++misses;
        break;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (caught) misses = 0;
    idleSince = last;
  }
}

// Done first on the I/O thread, which a short command starts before it
// looks up its server: what a first connection would otherwise pay for on
// its way, while the thread is still waiting for it. The HTTP layer's table
// of header names (the caller's thread builds the upgrade request with it;
// a caller that comes first builds it itself, and the other waits), and
// this thread's inflater with the library's choice of code for this
// processor, made at its first use: the first compressed answer arrives
// here.
void warmUp() {
  (void)http::string_to_field("Host");
  std::string in, out;
  (void)detail::InflateMessage(in, 16, out);
}

// The one WebSocket I/O thread of the process, for both sides. It is
// stopped at exit before the sentinel errors its handlers hand out are
// destroyed (a close posted just before exit would otherwise run against
// freed globals), and before OpenSSL's own cleanup: a TLS connection torn
// down on this thread while the process exits would otherwise free its
// state into a library that has already cleaned up.
net::io_context& ioContext() {
  // OpenSSL's exit handler is registered here, before the thread exists, so
  // that it runs after the thread's stop. The library itself is opened by
  // the first TLS configuration or sealed file, so plain and Unix-socket
  // connections never load it.
  base::openssl::CleanUpAtExit();
  // The layer's masks and handshake keys come from a generator it seeds
  // once; left to itself it seeds from std::random_device, whose set-up
  // asks the processor what it offers, which in a virtual machine traps
  // to the host, on the way of a first handshake. The kernel's generator
  // seeds it instead, once, before any connection exists; should it fail,
  // the layer seeds itself as before.
  static const bool seeded = [] {
    std::array<uint32_t, 8> v{};
    if (base::FillRandom(std::as_writable_bytes(std::span(v)))) return false;
    std::seed_seq ss(v.begin(), v.end());
    websocket::seed_prng(ss);
    return true;
  }();
  (void)seeded;
  static auto* ioc = new net::io_context(1);
  static base::ProcessThread thread(
      [] {
        warmUp();
        auto idle = net::make_work_guard(*ioc);  // runs until stopped, idle or not
        runSpinning(*ioc);
      },
      [] { ioc->stop(); });
  return *ioc;
}

// The loop, once it can watch descriptors. Asio makes its epoll descriptor
// and eventfd with the first socket or timer and throws when it cannot (no
// descriptor left): made here, where that is caught, the failure costs the
// one connection that asked, and the next asks again. Once made, sockets
// and timers on the loop need no descriptor of their own.
base::Result<net::io_context*> watchingContext() {
  net::io_context& ioc = ioContext();
  static std::atomic<bool> ready{false};
  if (ready.load(std::memory_order_acquire)) return &ioc;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (ready.load(std::memory_order_relaxed)) return &ioc;
  try {
    net::steady_timer probe(ioc);
  } catch (const boost::system::system_error& e) {
    const boost::system::error_code& code = e.code();
    base::Error why = code.category() == boost::system::system_category() ? base::Errno(code.value())
                                                                           : base::New(code.message());
    return base::Unexpected(base::Wrap(why, "starting the I/O loop"));
  }
  ready.store(true, std::memory_order_release);
  return &ioc;
}

// One receive that does not wait, repeated when a signal interrupts it.
ssize_t recvNow(int fd, msghdr& mh) {
  ssize_t got;
  do {
    got = ::recvmsg(fd, &mh, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

namespace detail {

// What a read or write of the socket layer completes with. Beast's many
// handler types are erased here, so the socket's and TLS's operations are
// compiled once rather than once per Beast operation.
using IoHandler = std::move_only_function<void(beast::error_code, size_t)>;

// Up to a few buffers of one write, at most kWritePiece bytes in all. The
// HTTP layer hands an upgrade request or its answer over as one buffer per
// header line and then some, about a dozen: with room for fewer, the request
// went out in two writes and the other side woke twice to read it.
struct Gather {
  std::array<net::const_buffer, 24> bufs;
  size_t n = 0;
  const net::const_buffer* begin() const { return bufs.data(); }
  const net::const_buffer* end() const { return bufs.data() + n; }
};

// Where the WebSocket layer's own output stands: inside one of its frames
// or between two. A frame of our own may go out only between the layer's
// frames; the cursor reads the headers of what the layer wrote to know.
class FrameCursor {
 public:
  // The layer wrote the first n bytes of g.
  void advance(const Gather& g, size_t n) {
    for (size_t i = 0; i < g.n && n > 0; ++i) {
      const size_t len = std::min(g.bufs[i].size(), n);
      frames_.advance(static_cast<const uint8_t*>(g.bufs[i].data()), len);
      n -= len;
    }
  }
  bool between() const { return frames_.between(); }
  // The layer wrote a close frame: no data frame may follow it.
  bool closeSent() const { return frames_.sawClose(); }

 private:
  detail::InboundCursor frames_;
};

// A message written as one frame by this side itself, not by the layer:
// its header and payload, and how much of both went out.
struct OwnFrame {
  uint8_t hdr[14];
  size_t hdrLen = 0;
  std::string data;
  std::string_view view;  // the payload: data, or the caller's bytes while it waits
  size_t off = 0;         // bytes of header and payload written
  size_t total() const { return hdrLen + view.size(); }
};

// XORs n bytes of from with the 4-byte key into to (which may be from),
// 32 bytes at a step: every byte of a stream's payload passes here once on
// each side, so word-at-a-time XOR was a tenth of a busy connection's
// thread.
void maskCopy(char* to, const char* from, size_t n, const uint8_t key[4]) {
  using block = uint64_t __attribute__((vector_size(32)));
  uint32_t k32;
  std::memcpy(&k32, key, 4);
  const uint64_t k64 = uint64_t(k32) << 32 | k32;
  const block kb = {k64, k64, k64, k64};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    block w;
    std::memcpy(&w, from + i, 32);
    w ^= kb;
    std::memcpy(to + i, &w, 32);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, from + i, 8);
    w ^= k64;
    std::memcpy(to + i, &w, 8);
  }
  for (; i < n; ++i) to[i] = char(uint8_t(from[i]) ^ key[i & 3]);
}

void maskBytes(char* data, size_t n, const uint8_t key[4]) { maskCopy(data, data, n, key); }

// The socket, TLS over it when asked, with the bytes read before the
// take-over served first, and every byte counted.
//
// Its write side is shared: the WebSocket layer writes on the strand, and a
// message of our own may be written as one frame from any thread while the
// layer is between frames. The owner of the write side is tracked under a
// lock; a layer write that comes while an own frame is out waits for its
// end, and the socket is not closed under an own frame's writes (it is shut
// down, which ends them, and closed after).
class CountingStream {
 public:
  using executor_type = Socket::executor_type;

  CountingStream(Socket sock, std::string prefix, std::shared_ptr<Meter> meter)
      : sock_(std::move(sock)), fd_(sock_.native_handle()), prefix_(std::move(prefix)), meter_(std::move(meter)) {}

  executor_type get_executor() { return sock_.get_executor(); }
  Socket& socket() { return sock_; }
  void startTLS(ssl::context& ctx) { tls_ = std::make_unique<ssl::stream<Socket&>>(sock_, ctx); }
  ssl::stream<Socket&>* tls() { return tls_.get(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& bufs, Handler&& handler) {
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    readSome(first, IoHandler(std::forward<Handler>(handler)));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& bufs, Handler&& handler) {
    Gather g;
    size_t total = 0;
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      if (g.n == g.bufs.size() || total == kWritePiece) break;
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      size_t take = std::min(b.size(), kWritePiece - total);
      g.bufs[g.n++] = net::const_buffer(b.data(), take);
      total += take;
    }
    writeSome(g, IoHandler(std::forward<Handler>(handler)));
  }

  void readSome(net::mutable_buffer b, IoHandler h);
  void writeSome(const Gather& g, IoHandler h);

  // How far the peer has taken what this side wrote: the bytes handed to
  // the socket, and what of them the kernel still holds unread by the peer
  // (-1: not known).
  struct Progress {
    uint64_t sent = 0;
    int queued = -1;
    // Whether the peer took something between then and now.
    bool since(const Progress& then) const {
      return sent > then.sent || (queued >= 0 && then.queued >= 0 && queued < then.queued);
    }
  };
  Progress progress() const {
    Progress p{sent_.load(std::memory_order_relaxed), -1};
    int q = 0;
    if (::ioctl(fd_, SIOCOUTQ, &q) == 0) p.queued = q;
    return p;
  }

  // Own frames. tryOwn takes the write side for one; kBusy: the layer is
  // inside a frame of its own (onLayerIdle runs once it is between frames);
  // kNever: no own frame may go out any more (TLS, a close frame sent, or
  // the socket closed).
  enum class Claim { kOwned, kBusy, kNever };
  Claim tryOwn(bool wantKick);
  // Writes what it can of f without blocking: 0 when all of it went out,
  // EAGAIN when the socket is full, else the error. A frame not yet begun
  // goes to the sink when it takes it whole.
  int pushOwn(OwnFrame& f);
  // Set once, before any write.
  void setSink(std::shared_ptr<FrameSink> sink) { sink_ = std::move(sink); }
  // Waits until the socket takes more of f, or fails; on the writer's own
  // thread, which owns the write side meanwhile.
  void waitWritable();
  // Writes the rest of f on the strand; done gets the outcome there.
  void finishOwnAsync(std::shared_ptr<OwnFrame> f, std::move_only_function<void(beast::error_code)> done);
  // Gives the write side back after an own frame.
  void releaseOwn();
  // Set once, before any write: runs on the strand when the layer, which
  // kept an own frame waiting, is between frames again.
  void onLayerIdle(std::function<void()> fn) { on_idle_ = std::move(fn); }
  // The connection this stream is part of. Work this stream leaves on the
  // executor holds it, since the last reference to the connection may go
  // before that work runs, and the work uses the stream.
  void setOwner(std::weak_ptr<void> owner) {
    owner_life_ = std::move(owner);
    owned_ = true;
  }
  // A hold on the owner for work left on the executor; empty once the
  // owner is being destroyed.
  std::shared_ptr<void> hold() const { return owner_life_.lock(); }
  // Leaves fn on the executor holding the owner; nothing once the owner is
  // being destroyed, which closes the socket itself.
  template <class F>
  void postHeld(F&& fn) {
    std::shared_ptr<void> keep = hold();
    if (owned_ && !keep) return;
    net::post(sock_.get_executor(), [keep = std::move(keep), fn = std::forward<F>(fn)]() mutable { fn(); });
  }
  // Closes the socket, or, while an own frame is being written, shuts it
  // down and closes it once that write ended. On the strand.
  void closeSocket();
  // Leaves fn on the executor once the layer's close frame is written
  // whole, at once when it already is. Never under TLS, whose writes the
  // stream does not follow frame by frame. On the strand.
  void onCloseWritten(std::function<void()> fn);
  // The handshake is over: what the layer writes and reads from now on is
  // frames. From here on the layer is never handed bytes past the end of
  // the frame it is in, so between its frames it holds none of the next.
  void startFraming() {
    std::lock_guard lock(wmu_);
    framing_ = true;
    rframing_ = !tls_;
  }
  // The dialling side, before its upgrade: the layer is handed no byte
  // past the end of the server's answer, so the frames behind it stay here.
  void capHandshake() { hs_cap_ = !tls_; }

  // Reads of our own, on the strand, between the layer's frames: the bytes
  // read ahead that neither the layer nor we have taken yet.
  bool ownReadable() const { return rframing_ && rcur_.between(); }
  const uint8_t* ahead() const { return reinterpret_cast<const uint8_t*>(in_.get()) + in_pos_; }
  size_t aheadSize() const { return in_end_ - in_pos_; }
  size_t aheadCapacity() const { return in_cap_; }
  // The first n bytes read ahead were taken (whole frames, or a frame's
  // head and the part of its payload that came with it).
  void consume(size_t n) { in_pos_ += n; }
  // The bytes that came with the take-over count as read ahead too.
  void fillAhead() {
    if (in_pos_ == in_end_ && !prefix_.empty()) compactAhead();
  }
  // Reads what comes next straight into p[0..n) first (a payload's rest;
  // n may be 0), the rest into the read-ahead after what is still there; h
  // gets the bytes that went to p, on the strand. A layer read that comes
  // meanwhile is served once this one is done, from what it read. At most
  // aheadMax bytes go to the read-ahead.
  void readOwn(char* p, size_t n, std::move_only_function<void(beast::error_code, size_t)> h,
               size_t aheadMax = SIZE_MAX);
  // A read for a frame like the last: its head of hdr bytes into the empty
  // read-ahead, its payload of len bytes straight into p, what follows
  // into the read-ahead behind the head. h gets the bytes read; the head
  // bytes are then what is read ahead, and the caller either keeps the
  // payload (keepPredicted) or gives it back (undoPredicted), which puts the
  // stream together in the read-ahead as an ordinary read would have.
  void readPredicted(size_t hdr, char* p, size_t len, std::move_only_function<void(beast::error_code, size_t)> h);
  void keepPredicted() {
    in_pos_ = pred_head_;
    in_end_ = pred_head_ + pred_extra_;
  }
  void undoPredicted(const char* p, size_t r) {
    std::memmove(in_.get() + pred_head_ + r, in_.get() + pred_head_, pred_extra_);
    std::memcpy(in_.get() + pred_head_, p, r);
    in_end_ += r + pred_extra_;
    pred_extra_ = 0;
  }

  // Reads by the owner (Conn::ReadDirect), on its own thread while it holds
  // the reading, when the strand reads nothing. Each is one receive that
  // does not wait: into the given buffers first, then into at most
  // aheadMax bytes of the read-ahead's free room. They return the bytes
  // received, 0 at the end of the stream, or -1 with errno set.
  int nativeFd() const { return fd_; }
  ssize_t recvOwn(char* p1, size_t n1, char* p2, size_t n2, size_t aheadMax = SIZE_MAX);
  // A frame like the last, laid out as readPredicted lays it out; then
  // keepPredicted or undoPredicted as there.
  ssize_t recvPredicted(size_t hdr, char* p, size_t len, size_t aheadMax);
  // While the owner holds the reading the socket is only shut down, not
  // closed, and it is closed once the reading is back.
  void leaseRead() {
    std::lock_guard lock(wmu_);
    read_leased_ = true;
  }
  void endLease();

  // Blocking reads for the server's own upgrade-request read (plain only).
  template <class Buffers>
  size_t read_some(const Buffers& bufs, beast::error_code& ec) {
    if (in_pos_ < in_end_) {
      size_t n = net::buffer_copy(bufs, net::buffer(in_.get() + in_pos_, in_end_ - in_pos_));
      in_pos_ += n;
      return n;
    }
    if (!prefix_.empty()) {
      size_t n = net::buffer_copy(bufs, net::buffer(prefix_));
      prefix_.erase(0, n);
      return n;
    }
    return sock_.read_some(bufs, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    beast::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  // The accepting thread's own write of the upgrade answer (plain only,
  // before anything else of the connection runs): the socket is
  // non-blocking meanwhile, and a full one is waited for until deadline,
  // as the layer's handshake timeout would have bounded it.
  void setWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { wdeadline_ = deadline; }
  template <class Buffers>
  size_t write_some(const Buffers& bufs, beast::error_code& ec) {
    for (;;) {
      size_t n = sock_.write_some(beast::buffers_prefix(kWritePiece, bufs), ec);
      if (ec != net::error::would_block || !wdeadline_) {
        countSent(n);
        return n;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wdeadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return 0;
      }
      pollfd pf{fd_, POLLOUT, 0};
      if (::poll(&pf, 1, int(std::min<int64_t>(left.count(), INT32_MAX))) < 0 && errno != EINTR) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      ec = {};
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    beast::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  // Bytes received past what a read asked for, served to the next reads.
  static constexpr size_t kReadAhead = 64 << 10;
  size_t takeAhead(net::mutable_buffer b) {
    size_t n = std::min(b.size(), in_end_ - in_pos_);
    if (hs_cap_) n = std::min(n, handshakeRoom(n));
    if (rframing_) {
      n = rcur_.room(ahead(), n);
      rcur_.advance(ahead(), n);
    }
    std::memcpy(b.data(), in_.get() + in_pos_, n);
    in_pos_ += n;
    return n;
  }
  // How many of the next n bytes read ahead belong to the server's answer
  // to the upgrade; the end of its head ends the cap.
  size_t handshakeRoom(size_t n) {
    static constexpr char kEnd[] = "\r\n\r\n";
    for (size_t i = 0; i < n; ++i) {
      char c = in_[in_pos_ + i];
      hs_match_ = c == kEnd[hs_match_] ? hs_match_ + 1 : (c == '\r' ? 1 : 0);
      if (hs_match_ == 4) {
        hs_cap_ = false;
        return i + 1;
      }
    }
    return n;
  }
  // Moves what is read ahead to the front of its buffer, which is made on
  // first use, and the bytes that came with the take-over behind it.
  void compactAhead();
  // A layer read in framing mode or under the handshake cap: from the read
  // -ahead, or from the socket into it (straight into b up to the end of
  // the frame's payload when inside one), capped.
  void readCapped(net::mutable_buffer b, IoHandler h);
  // After an own read: the layer read that queued behind it goes on, or
  // gets the read's error when nothing is left to hand it.
  void resumeWaitingLayer(beast::error_code ec);

  // A metered connection is written in pieces, so that its meter shows a
  // slow peer's progress; an own frame of another goes out in one write.
  size_t pieceBudget() const { return meter_ ? kWritePiece : SIZE_MAX; }
  void issueLayerWrite(const Gather& g, IoHandler h);
  void layerWrote(const Gather& g, size_t n);

  void countSent(size_t n) {
    sent_.fetch_add(n, std::memory_order_relaxed);
    if (meter_) meter_->sent += int64_t(n);
  }

  Socket sock_;
  const int fd_;
  std::atomic<uint64_t> sent_{0};
  std::unique_ptr<ssl::stream<Socket&>> tls_;
  std::string prefix_;
  std::shared_ptr<Meter> meter_;
  // The read-ahead, made on the first read and never zeroed: only bytes
  // received are read from it, and zeroing it would touch every page of
  // it for each connection, on the one thread that serves them all.
  std::unique_ptr<char[]> in_;
  size_t in_pos_ = 0, in_end_ = 0;
  size_t in_cap_ = kReadAhead;  // grows for a stream of long binary messages
  size_t pred_head_ = 0, pred_extra_ = 0;  // the last predicted read's layout
  // On the strand once set: what the layer was handed of the frames.
  bool rframing_ = false;
  bool hs_cap_ = false;
  std::optional<std::chrono::steady_clock::time_point> wdeadline_;
  int hs_match_ = 0;
  detail::InboundCursor rcur_;
  bool own_pending_ = false;  // a read of our own is under way
  std::optional<std::pair<net::mutable_buffer, IoHandler>> layer_waiting_;  // a layer read behind it

  // The write side, under wmu_.
  enum class Owner { kNone, kLayer, kOwn };
  std::mutex wmu_;
  Owner owner_ = Owner::kNone;
  FrameCursor cursor_;
  std::optional<std::pair<Gather, IoHandler>> deferred_;  // a layer write waiting for an own frame's end
  bool sock_closed_ = false;
  bool close_deferred_ = false;
  bool read_leased_ = false;
  bool kick_wanted_ = false;
  bool framing_ = false;
  std::function<void()> on_idle_;
  std::function<void()> on_close_written_;
  std::weak_ptr<void> owner_life_;
  bool owned_ = false;
  std::shared_ptr<FrameSink> sink_;
};

void CountingStream::compactAhead() {
  if (!in_) in_ = std::make_unique_for_overwrite<char[]>(in_cap_);
  if (in_pos_ > 0) {
    std::memmove(in_.get(), in_.get() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  if (!prefix_.empty() && in_end_ < in_cap_) {
    size_t n = std::min(prefix_.size(), in_cap_ - in_end_);
    std::memcpy(in_.get() + in_end_, prefix_.data(), n);
    prefix_.erase(0, n);
    in_end_ += n;
    if (meter_) meter_->received += int64_t(n);
  }
}

void CountingStream::readOwn(char* p, size_t n, std::move_only_function<void(beast::error_code, size_t)> h,
                             size_t aheadMax) {
  compactAhead();
  std::array<net::mutable_buffer, 2> bufs{
      net::mutable_buffer(p, n), net::mutable_buffer(in_.get() + in_end_, std::min(in_cap_ - in_end_, aheadMax))};
  own_pending_ = true;
  // A read rather than a wait for readiness: the socket is tried at once,
  // and a wait re-arms its registration with the reactor every time.
  auto done = [this, n, h = std::move(h)](beast::error_code ec, size_t got) mutable {
    own_pending_ = false;
    if (meter_) meter_->received += int64_t(got);
    if (got > n) in_end_ += got - n;
    h(ec, std::min(got, n));
    resumeWaitingLayer(ec);
  };
  sock_.async_read_some(bufs, IoHandler(std::move(done)));
}

void CountingStream::readPredicted(size_t hdr, char* p, size_t len,
                                   std::move_only_function<void(beast::error_code, size_t)> h) {
  size_t want = hdr + len + kReadAhead;
  if (in_cap_ < want || !in_) {
    in_cap_ = std::max(in_cap_, want);
    in_ = std::make_unique_for_overwrite<char[]>(in_cap_);
  }
  in_pos_ = in_end_ = 0;  // the read-ahead is empty here
  std::array<net::mutable_buffer, 3> bufs{net::mutable_buffer(in_.get(), hdr), net::mutable_buffer(p, len),
                                          net::mutable_buffer(in_.get() + hdr, in_cap_ - hdr - len)};
  own_pending_ = true;
  auto done = [this, hdr, len, h = std::move(h)](beast::error_code ec, size_t got) mutable {
    own_pending_ = false;
    if (meter_) meter_->received += int64_t(got);
    pred_head_ = std::min(got, hdr);
    pred_extra_ = got > hdr + len ? got - hdr - len : 0;
    in_pos_ = 0;
    in_end_ = pred_head_;
    h(ec, got);  // keeps or gives back the payload before any layer read goes on
    resumeWaitingLayer(ec);
  };
  sock_.async_read_some(bufs, IoHandler(std::move(done)));
}

void CountingStream::resumeWaitingLayer(beast::error_code ec) {
  if (!layer_waiting_) return;
  auto w = std::move(*layer_waiting_);
  layer_waiting_.reset();
  if (ec && in_pos_ == in_end_) {
    net::post(sock_.get_executor(), [h = std::move(w.second), ec]() mutable { h(ec, 0); });
  } else {
    readCapped(w.first, std::move(w.second));
  }
}

void CountingStream::readCapped(net::mutable_buffer b, IoHandler h) {
  if (own_pending_) {
    layer_waiting_.emplace(b, std::move(h));
    return;
  }
  if (in_pos_ == in_end_) compactAhead();
  if (in_pos_ < in_end_ || b.size() == 0) {
    size_t n = b.size() == 0 ? 0 : takeAhead(b);
    net::post(sock_.get_executor(), [h = std::move(h), n]() mutable { h(beast::error_code{}, n); });
    return;
  }
  size_t direct = rframing_ ? size_t(std::min<uint64_t>(rcur_.payloadLeft(), b.size())) : 0;
  if (direct > 0) {
    // Inside a payload: straight into the caller's buffer up to the
    // frame's end, and what follows into the read-ahead.
    std::array<net::mutable_buffer, 2> bufs{net::mutable_buffer(b.data(), direct),
                                            net::mutable_buffer(in_.get(), in_cap_)};
    auto done = [this, direct, b, h = std::move(h)](beast::error_code ec, size_t n) mutable {
      if (meter_) meter_->received += int64_t(n);
      size_t mine = std::min(n, direct);
      rcur_.advance(static_cast<const uint8_t*>(b.data()), mine);
      if (n > direct) {
        in_pos_ = 0;
        in_end_ = n - direct;
      }
      h(ec, mine);
    };
    sock_.async_read_some(bufs, IoHandler(std::move(done)));
    return;
  }
  auto done = [this, b, h = std::move(h)](beast::error_code ec, size_t n) mutable {
    if (meter_) meter_->received += int64_t(n);
    in_pos_ = 0;
    in_end_ = n;
    size_t k = n > 0 ? takeAhead(b) : 0;
    h(ec, k);
  };
  sock_.async_read_some(net::buffer(in_.get(), in_cap_), IoHandler(std::move(done)));
}

void CountingStream::readSome(net::mutable_buffer b, IoHandler h) {
  if (!tls_ && (rframing_ || hs_cap_)) return readCapped(b, std::move(h));
  if (!prefix_.empty()) {
    size_t n = net::buffer_copy(b, net::buffer(prefix_));
    prefix_.erase(0, n);
    if (meter_) meter_->received += int64_t(n);
    net::post(sock_.get_executor(), [h = std::move(h), n]() mutable { h(beast::error_code{}, n); });
    return;
  }
  if (in_pos_ < in_end_ || b.size() == 0) {
    size_t n = b.size() == 0 ? 0 : takeAhead(b);
    net::post(sock_.get_executor(), [h = std::move(h), n]() mutable { h(beast::error_code{}, n); });
    return;
  }
  if (tls_) {
    auto done = [m = meter_, h = std::move(h)](beast::error_code ec, size_t n) mutable {
      if (m) m->received += int64_t(n);
      h(ec, n);
    };
    tls_->async_read_some(b, IoHandler(std::move(done)));
    return;
  }
  // One receive fills the caller's buffer and, past it, the read-ahead:
  // the WebSocket layer asks for a frame header into a small buffer of its
  // own, then for the payload, and a message then costs one system call
  // rather than two, while the payload still goes straight to the caller.
  if (!in_) in_ = std::make_unique_for_overwrite<char[]>(in_cap_);
  std::array<net::mutable_buffer, 2> bufs{b, net::mutable_buffer(in_.get(), in_cap_)};
  size_t want = b.size();
  auto done = [this, want, m = meter_, h = std::move(h)](beast::error_code ec, size_t n) mutable {
    if (m) m->received += int64_t(n);
    if (n > want) {
      in_pos_ = 0;
      in_end_ = n - want;
      n = want;
    }
    h(ec, n);
  };
  sock_.async_read_some(bufs, IoHandler(std::move(done)));
}

void CountingStream::writeSome(const Gather& g, IoHandler h) {
  if (!tls_) {
    std::lock_guard lock(wmu_);
    if (owner_ == Owner::kOwn) {
      deferred_.emplace(g, std::move(h));
      return;
    }
    owner_ = Owner::kLayer;
  }
  issueLayerWrite(g, std::move(h));
}

void CountingStream::issueLayerWrite(const Gather& g, IoHandler h) {
  if (tls_) {
    auto done = [this, h = std::move(h)](beast::error_code ec, size_t n) mutable {
      countSent(n);
      h(ec, n);
    };
    tls_->async_write_some(g, IoHandler(std::move(done)));
    return;
  }
  auto done = [this, g, h = std::move(h)](beast::error_code ec, size_t n) mutable {
    countSent(n);
    layerWrote(g, n);
    h(ec, n);
  };
  sock_.async_write_some(g, IoHandler(std::move(done)));
}

void CountingStream::layerWrote(const Gather& g, size_t n) {
  bool kick = false;
  std::function<void()> closeWritten;
  {
    std::lock_guard lock(wmu_);
    if (framing_) cursor_.advance(g, n);
    owner_ = Owner::kNone;
    if (kick_wanted_ && (cursor_.between() || cursor_.closeSent())) {
      kick_wanted_ = false;
      kick = true;
    }
    if (on_close_written_ && cursor_.closeSent() && cursor_.between()) closeWritten = std::exchange(on_close_written_, {});
  }
  if (kick && on_idle_) net::post(sock_.get_executor(), on_idle_);
  if (closeWritten) net::post(sock_.get_executor(), std::move(closeWritten));
}

void CountingStream::onCloseWritten(std::function<void()> fn) {
  if (tls_) return;
  {
    std::lock_guard lock(wmu_);
    if (!framing_ || !cursor_.closeSent() || !cursor_.between()) {
      on_close_written_ = std::move(fn);
      return;
    }
  }
  net::post(sock_.get_executor(), std::move(fn));
}

CountingStream::Claim CountingStream::tryOwn(bool wantKick) {
  if (tls_) return Claim::kNever;
  std::lock_guard lock(wmu_);
  if (!framing_ || sock_closed_ || close_deferred_ || cursor_.closeSent()) return Claim::kNever;
  if (owner_ != Owner::kNone || !cursor_.between()) {
    if (wantKick) kick_wanted_ = true;
    return Claim::kBusy;
  }
  owner_ = Owner::kOwn;
  return Claim::kOwned;
}

int CountingStream::pushOwn(OwnFrame& f) {
  size_t total = f.total();
  // A metered connection's frame longer than a piece keeps to the socket,
  // whose meter shows its progress.
  if (sink_ && f.off == 0 && total <= pieceBudget() &&
      sink_->TakeFrame(std::string_view(reinterpret_cast<const char*>(f.hdr), f.hdrLen), f.view)) {
    countSent(total);
    f.off = total;
    return 0;
  }
  while (f.off < total) {
    iovec iov[2];
    int k = 0;
    size_t budget = pieceBudget();
    if (f.off < f.hdrLen) {
      size_t take = std::min(f.hdrLen - f.off, budget);
      iov[k++] = {f.hdr + f.off, take};
      budget -= take;
    }
    size_t at = f.off > f.hdrLen ? f.off - f.hdrLen : 0;
    if (budget > 0 && at < f.view.size()) {
      iov[k++] = {const_cast<char*>(f.view.data()) + at, std::min(budget, f.view.size() - at)};
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = size_t(k);
    ssize_t n = ::sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
    countSent(size_t(n));
    f.off += size_t(n);
  }
  return 0;
}

void CountingStream::waitWritable() {
  pollfd p{fd_, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

void CountingStream::finishOwnAsync(std::shared_ptr<OwnFrame> f, std::move_only_function<void(beast::error_code)> done) {
  struct Step {
    CountingStream* s;
    std::shared_ptr<void> keep;
    std::shared_ptr<OwnFrame> f;
    std::shared_ptr<std::move_only_function<void(beast::error_code)>> done;
    void operator()(beast::error_code ec, size_t n) {
      s->countSent(n);
      f->off += n;
      if (ec || f->off >= f->total()) return (*done)(ec);
      next();
    }
    void next() {
      Gather g;
      size_t budget = s->pieceBudget();
      if (f->off < f->hdrLen) {
        size_t take = std::min(f->hdrLen - f->off, budget);
        g.bufs[g.n++] = net::const_buffer(f->hdr + f->off, take);
        budget -= take;
      }
      size_t at = f->off > f->hdrLen ? f->off - f->hdrLen : 0;
      if (budget > 0 && at < f->view.size()) {
        g.bufs[g.n++] = net::const_buffer(f->view.data() + at, std::min(budget, f->view.size() - at));
      }
      s->sock_.async_write_some(g, IoHandler(Step(*this)));
    }
  };
  auto d = std::make_shared<std::move_only_function<void(beast::error_code)>>(std::move(done));
  net::post(sock_.get_executor(), [step = Step{this, hold(), std::move(f), std::move(d)}]() mutable { step.next(); });
}

void CountingStream::releaseOwn() {
  std::optional<std::pair<Gather, IoHandler>> layer;
  bool close = false;
  {
    std::lock_guard lock(wmu_);
    owner_ = Owner::kNone;
    if (deferred_) {
      // The waiting layer write goes first, before any further own frame.
      owner_ = Owner::kLayer;
      layer = std::move(deferred_);
      deferred_.reset();
    }
    close = close_deferred_;
  }
  if (layer) {
    postHeld([this, l = std::move(*layer)]() mutable { issueLayerWrite(l.first, std::move(l.second)); });
  }
  if (close) postHeld([this] { closeSocket(); });
}

ssize_t CountingStream::recvOwn(char* p1, size_t n1, char* p2, size_t n2, size_t aheadMax) {
  compactAhead();
  iovec iov[3] = {{p1, n1}, {p2, n2}, {in_.get() + in_end_, std::min(aheadMax, in_cap_ - in_end_)}};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = 3;
  ssize_t got = recvNow(fd_, mh);
  if (got <= 0) return got;
  if (meter_) meter_->received += int64_t(got);
  if (size_t(got) > n1 + n2) in_end_ += size_t(got) - n1 - n2;
  return got;
}

ssize_t CountingStream::recvPredicted(size_t hdr, char* p, size_t len, size_t aheadMax) {
  size_t want = hdr + len + kReadAhead;
  if (in_cap_ < want || !in_) {
    in_cap_ = std::max(in_cap_, want);
    in_ = std::make_unique_for_overwrite<char[]>(in_cap_);
  }
  in_pos_ = in_end_ = 0;  // the read-ahead is empty here
  iovec iov[3] = {{in_.get(), hdr}, {p, len}, {in_.get() + hdr, std::min(aheadMax, in_cap_ - hdr - len)}};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = 3;
  ssize_t got = recvNow(fd_, mh);
  size_t n = got > 0 ? size_t(got) : 0;
  if (meter_) meter_->received += int64_t(n);
  pred_head_ = std::min(n, hdr);
  pred_extra_ = n > hdr + len ? n - hdr - len : 0;
  in_end_ = pred_head_;
  return got;
}

void CountingStream::endLease() {
  bool close = false;
  {
    std::lock_guard lock(wmu_);
    read_leased_ = false;
    close = close_deferred_ && owner_ != Owner::kOwn;
  }
  if (close) postHeld([this] { closeSocket(); });
}

void CountingStream::closeSocket() {
  {
    std::lock_guard lock(wmu_);
    if (owner_ == Owner::kOwn || read_leased_) {
      ::shutdown(fd_, SHUT_RDWR);
      close_deferred_ = true;
      return;
    }
    sock_closed_ = true;
  }
  beast::error_code ec;
  sock_.close(ec);
}

void teardown(beast::role_type, CountingStream& s, beast::error_code& ec) {
  s.socket().shutdown(Socket::shutdown_both, ec);
  s.closeSocket();
  ec = {};
}

inline void beast_close_socket(CountingStream& s) { s.closeSocket(); }

// The dialling side's end of a close: no more bytes from here, then what
// the server still sends is read and dropped until it closes its end, at
// most for the close bound. Closing at once would leave the server's
// answering close frame to a closed socket, whose write fails.
void drainThenClose(CountingStream& s, std::move_only_function<void()> done) {
  struct Drain {
    net::steady_timer timer;
    std::array<char, 4096> buf;
    std::move_only_function<void()> done;
    explicit Drain(Socket::executor_type ex) : timer(ex) {}
  };
  beast::error_code ec;
  s.socket().shutdown(Socket::shutdown_send, ec);
  auto d = std::make_shared<Drain>(s.get_executor());
  d->done = std::move(done);
  CountingStream* cs = &s;
  Socket* sock = &s.socket();
  std::shared_ptr<void> keep = s.hold();
  d->timer.expires_after(kCloseTimeout);
  d->timer.async_wait([cs, keep](beast::error_code e) {
    if (e) return;
    cs->closeSocket();
  });
  struct Loop {
    std::shared_ptr<Drain> d;
    CountingStream* cs;
    Socket* sock;
    std::shared_ptr<void> keep;
    void operator()(beast::error_code e, size_t) {
      if (!e) return sock->async_read_some(net::buffer(d->buf), IoHandler(Loop{d, cs, sock, keep}));
      d->timer.cancel();
      beast::error_code ignored;
      sock->shutdown(Socket::shutdown_both, ignored);
      cs->closeSocket();
      auto fn = std::move(d->done);
      fn();
    }
  };
  sock->async_read_some(net::buffer(d->buf), IoHandler(Loop{d, cs, sock, std::move(keep)}));
}

// The close handshake is over once the close frames crossed. The accepting
// side closes the socket at once rather than read until the peer closes its
// end, which a peer that stopped reading would never do.
template <class Handler>
void async_teardown(beast::role_type role, CountingStream& s, Handler&& h) {
  if (role == beast::role_type::client) {
    auto fn = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(h));
    drainThenClose(s, [fn]() mutable { (*fn)(beast::error_code{}); });
    return;
  }
  beast::error_code ec;
  s.socket().shutdown(Socket::shutdown_both, ec);
  s.closeSocket();
  net::post(s.get_executor(), [h = std::forward<Handler>(h)]() mutable { h(beast::error_code{}); });
}

}  // namespace detail

namespace {

// The library's error as a value: the system's code kept as one (its text
// unchanged), a TLS failure as a TLSError, anything else by its text.
base::Error beastError(const beast::error_code& ec, long verifyResult = X509_V_OK) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return base::MakeError<base::SystemError>(std::error_code(ec.value(), std::system_category()));
  }
  if (ec.category() == net::error::get_ssl_category()) {
    const unsigned long code = static_cast<unsigned long>(ec.value());
    const int reason = ERR_GET_REASON(code);
    TLSError::Kind kind = TLSError::kOther;
    if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
      switch (reason) {
        case SSL_R_CERTIFICATE_VERIFY_FAILED: kind = TLSError::kVerify; break;
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
        case SSL_R_UNKNOWN_PROTOCOL: kind = TLSError::kRecordHeader; break;
        default:
          if (reason >= SSL_AD_REASON_OFFSET) kind = TLSError::kAlert;
          break;
      }
    }
    return base::MakeError<TLSError>(kind, code, reason, kind == TLSError::kVerify ? verifyResult : X509_V_OK,
                                     ec.message());
  }
  return base::New(ec.message());
}

std::string statusText(unsigned code, std::string_view reason) {
  if (reason.empty()) reason = http::obsolete_reason(http::int_to_status(code));
  return fmt::format("{} {}", code, reason);
}

// Whether a finished upgrade saw any of the server's answer: success, or a
// failure of the HTTP or WebSocket layer over what arrived (not a dropped
// or cancelled connection, nor a stream that ended before any answer).
bool answered(const beast::error_code& ec) {
  if (!ec) return true;
  if (ec == http::error::end_of_stream) return false;
  return ec.category() == http::make_error_code(http::error::bad_version).category() ||
         ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
}

class TLSClientConfigImpl final : public TLSClientConfig {
 public:
  ssl::context ctx{ssl::context::tls_client};
};

// The bound of the dialling side's opening handshake, counted from the dial:
// longer than the close bound, since the transport under it may still be
// logging in over ssh, whose dropped logins are retried for 6 s.
constexpr std::chrono::seconds kOpenTimeout{15};

// The compressor's settings, the layer's and ours alike. The fastest level:
// data streams carry files that mostly do not compress, where the default
// level spends about 2.5 times as long on each byte for the same output. At
// that level the compressor looks at only a few earlier places of each hash;
// with the layer's small table (memLevel 4) most of them are collisions, and
// an 18 KB JSON reply took 1.5 to 2 times as long as with zlib's usual table.
constexpr int kDeflateLevel = 1;
constexpr int kDeflateMemLevel = 8;

// Large text messages of the listening side are deflated here rather than by
// the layer, and go out as frames of our own. The layer's compressor belongs
// to its connection and is made at the connection's first compressed
// message: a connection that gets one large reply and closes (a command's)
// paid each time for mapping, faulting in and clearing the compressor's
// buffers, a few hundred KB. One compressor kept warm serves the whole process
// here; a message that finds it busy makes one of its own. The last few
// messages deflated are kept with their encoding, compared whole: a reply
// sent unchanged again and again (the key map every command asks for) is
// deflated once.
class sharedDeflater {
  // A compressor's window (log2 of its bytes) and the memory level that
  // sizes its hash table.
  struct deflateBits {
    int window, memLevel;
  };
  static constexpr deflateBits kLargeBits{15, kDeflateMemLevel};
  // Each message starts the compressor afresh, which clears its history
  // and hash table: 128 KB at the full window, more than deflating a reply
  // of a kilobyte costs (one naming a client, never the same twice, took
  // 45 us). A message no longer than the window finds every match it
  // could in the full one, so small messages have a compressor of their
  // own, an eighth the size.
  static constexpr size_t kSmallMax = 4 << 10;
  static constexpr deflateBits kSmallBits{12, 5};

  // zlib's own compressor, raw DEFLATE: at the fastest level it takes about
  // three quarters of the time the layer's port of it takes for the same
  // stream, and a capture's reply is a megabyte of it. Its window and table
  // are set once, as a stream here serves one kind of message.
  class stream {
   public:
    explicit stream(const deflateBits& bits = kLargeBits) {
      ok_ = deflateInit2(&zs_, kDeflateLevel, Z_DEFLATED, -bits.window, bits.memLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~stream() {
      if (ok_) deflateEnd(&zs_);
    }
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;

    // data's DEFLATE bytes appended to out, ended by a full flush whose 00
    // 00 ff ff is kept; false when the compressor failed.
    bool compressInto(std::string_view data, std::string& out) {
      if (!ok_ || deflateReset(&zs_) != Z_OK) return false;
      // Text shrinks to a third or less: room for that to begin with, grown
      // when it does not, and never cleared, so that no page of room the
      // output does not reach is touched.
      const size_t at = out.size();
      size_t room = data.size() / 3 + 64;
      out.resize_and_overwrite(at + room, [](char*, size_t n) { return n; });
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs_.avail_in = 0;
      size_t left = data.size();
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      zs_.avail_out = uInt(std::min<size_t>(room, UINT_MAX));
      for (;;) {
        // zlib counts in 32 bits: a longer input is given a piece at a time.
        if (zs_.avail_in == 0 && left > 0) {
          zs_.avail_in = uInt(std::min<size_t>(left, UINT_MAX));
          left -= zs_.avail_in;
        }
        const int rc = ::deflate(&zs_, left > 0 ? Z_NO_FLUSH : Z_FULL_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
        // The flush is complete once it left room unused.
        if (left == 0 && zs_.avail_in == 0 && zs_.avail_out > 0) break;
        if (zs_.avail_out > 0) continue;
        const size_t used = out.size();
        out.resize_and_overwrite(2 * out.size(), [](char*, size_t n) { return n; });
        zs_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        zs_.avail_out = uInt(std::min<size_t>(out.size() - used, UINT_MAX));
      }
      const size_t n = size_t(reinterpret_cast<char*>(zs_.next_out) - out.data());
      out.resize(n);
      return n >= at + 4 && std::memcmp(out.data() + n - 4, "\x00\x00\xff\xff", 4) == 0;
    }

    // data deflated as compressInto does, into the stream's own room, which
    // is kept for its next message: the bytes stay there until the next call
    // or release. A capture's reply is deflated in parts, and each part's
    // room, a third of the part, was mapped afresh and unmapped after: two
    // system calls and fresh pages per part of every capture.
    std::optional<std::string_view> compressKept(std::string_view data) {
      room_.clear();
      if (!compressInto(data, room_)) return std::nullopt;
      return std::string_view(room_);
    }
    // After the room's bytes were copied out. Only a room whose written
    // pages are few is kept: a message that compresses badly leaves its
    // large room to the system, as before.
    void release() {
      if (room_.size() > kRoomKeptMax) room_ = std::string();
    }

   private:
    static constexpr size_t kRoomKeptMax = 64 << 10;
    z_stream zs_{};
    bool ok_ = false;
    std::string room_;
  };

 public:
  static sharedDeflater& get() {
    static sharedDeflater* d = new sharedDeflater;  // never destroyed: writers may run at exit
    return *d;
  }

  // The message's DEFLATE bytes as permessage-deflate carries them (without
  // context takeover: no earlier message is referred to), put in out; false
  // when the compressor failed, and the message is then sent as it is, out
  // untouched. out may be the string that holds data: it is written only
  // once data has been read whole.
  bool encode(std::string_view data, std::string& out) {
    if (data.size() > kKeptMax) return deflateLarge(data, out);
    return encodeKept(data, out);
  }

  // As encode, for a message not expected again (a stream's data): nothing
  // is kept, which spares copying each message and comparing it with the
  // kept ones.
  bool encodeOnce(std::string_view data, std::string& out) { return deflateLarge(data, out); }

 private:
  bool encodeKept(std::string_view data, std::string& out) {
    std::shared_ptr<const std::string> got = kept(data);
    if (!got) {
      got = deflateOne(data);
      if (!got) return false;
      std::lock_guard lock(keptMu_);
      kept_.push_front(entry{std::string(data), got});
      if (kept_.size() > kKept) kept_.pop_back();
    }
    out.assign(*got);
    return true;
  }

 public:
  // The encoding of a message deflated lately, or nullptr.
  std::shared_ptr<const std::string> kept(std::string_view data) {
    if (data.size() > kKeptMax) return nullptr;
    std::lock_guard lock(keptMu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->text.size() != data.size() || std::memcmp(it->text.data(), data.data(), data.size()) != 0) continue;
      if (it != kept_.begin()) kept_.splice(kept_.begin(), kept_, it);
      return it->deflated;
    }
    return nullptr;
  }

  // How many bytes sample deflates to at the layer's level and with its
  // small window, on the small compressor when it is free: a compressor
  // made for each sample cost a tenth of a millisecond at the first large
  // message of every connection, and a command's connection has one.
  // Nothing when the compressor failed.
  std::optional<size_t> sampledSize(std::string_view sample) {
    auto size = [&](stream& ds) -> std::optional<size_t> {
      const std::optional<std::string_view> got = ds.compressKept(sample);
      const std::optional<size_t> n = got ? std::optional<size_t>(got->size() - 4) : std::nullopt;
      ds.release();
      return n;
    };
    if (std::unique_lock lock(smallMu_, std::try_to_lock); lock.owns_lock()) return size(small_);
    stream own{kSmallBits};
    return size(own);
  }

  // Deflates data whole, as the layer does at a message's end: a full flush,
  // whose empty stored block's last four bytes (00 00 ff ff) the receiver
  // puts back. The encoding is kept with the message, so it is made in a
  // string of its own rather than in the stream's room.
  static std::shared_ptr<const std::string> compress(stream& ds, std::string_view data) {
    std::string out;
    if (!ds.compressInto(data, out)) return nullptr;
    out.resize(out.size() - 4);
    return std::make_shared<const std::string>(std::move(out));
  }

 private:
  // A large message is deflated in parts at once, each part with an empty
  // history and ended by its full flush, so that each stops on a byte
  // boundary and the next follows it in the same stream: the receiver reads
  // one DEFLATE stream whose later parts never refer back. A capture's reply
  // of about a megabyte took 5 ms to deflate whole, while the client, and
  // the processors it would use, waited for it.
  static constexpr size_t kPartMin = 256 << 10;
  static constexpr int kPartsMax = 4;

  // fn run on the warm compressor, or on one of its own when another
  // message holds that one.
  template <class F>
  auto onStream(F&& fn) {
    if (std::unique_lock lock(streamMu_, std::try_to_lock); lock.owns_lock()) return fn(stream_);
    stream own;
    return fn(own);
  }

  // A message too large to keep, deflated into out: in parts at once when
  // it is large enough, each part in its stream's kept room, and the parts
  // copied out one after the other once every part is done.
  bool deflateLarge(std::string_view data, std::string& out) {
    int parts = int(std::min<size_t>(data.size() / kPartMin, kPartsMax));
    if (parts > 1) parts = std::min(parts, base::UsableCPUs());
    if (parts <= 1) {
      return onStream([&](stream& ds) {
        auto got = ds.compressKept(data);
        if (got) out.assign(got->substr(0, got->size() - 4));
        ds.release();
        return bool(got);
      });
    }
    const size_t each = data.size() / size_t(parts);
    std::vector<std::optional<std::string_view>> outs(static_cast<size_t>(parts));
    std::vector<std::unique_ptr<stream>> streams(static_cast<size_t>(parts) - 1);
    base::WaitGroup wg;
    for (int k = 1; k < parts; ++k) {
      streams[size_t(k) - 1] = takeStream();
      const size_t from = size_t(k) * each, to = k + 1 == parts ? data.size() : from + each;
      wg.Go([&, k, from, to] { outs[size_t(k)] = streams[size_t(k) - 1]->compressKept(data.substr(from, to - from)); });
    }
    // The first part's room lives only as long as its stream is held, so
    // the parts are joined while it is.
    const bool ok = onStream([&](stream& ds) {
      outs[0] = ds.compressKept(data.substr(0, each));
      wg.Wait();
      const bool all = std::all_of(outs.begin(), outs.end(), [](const auto& o) { return o.has_value(); });
      if (all) {
        size_t total = 0;
        for (const auto& o : outs) total += o->size();
        // Every part is read: out may be where data was.
        out.clear();
        out.reserve(total);
        for (const auto& o : outs) out.append(*o);
        out.resize(total - 4);  // the last flush's marker
      }
      ds.release();
      return all;
    });
    for (auto& st : streams) {
      st->release();
      giveStream(std::move(st));
    }
    return ok;
  }

  std::shared_ptr<const std::string> deflateOne(std::string_view data) {
    if (data.size() <= kSmallMax) {
      if (std::unique_lock lock(smallMu_, std::try_to_lock); lock.owns_lock()) return compress(small_, data);
    }
    return onStream([&](stream& ds) { return compress(ds, data); });
  }

  // Warm compressors for the parts beyond the first, kept for the next large
  // message.
  std::unique_ptr<stream> takeStream() {
    std::lock_guard lock(spareMu_);
    if (spare_.empty()) return std::make_unique<stream>();
    auto st = std::move(spare_.back());
    spare_.pop_back();
    return st;
  }
  void giveStream(std::unique_ptr<stream> st) {
    std::lock_guard lock(spareMu_);
    if (spare_.size() < size_t(kPartsMax)) spare_.push_back(std::move(st));
  }

  static constexpr size_t kKept = 4;
  // What the kept encodings may hold stays small, yet takes a terminal's
  // description (about 68 KB, the same at each capture or send that asks
  // for it), whose deflating took most of a millisecond each time.
  static constexpr size_t kKeptMax = 128 << 10;
  struct entry {
    std::string text;
    std::shared_ptr<const std::string> deflated;
  };
  std::mutex keptMu_;
  std::list<entry> kept_;  // most recently used first
  std::mutex streamMu_;
  stream stream_;
  std::mutex smallMu_;
  stream small_{kSmallBits};
  std::mutex spareMu_;
  std::vector<std::unique_ptr<stream>> spare_;
};

class Connection final : public Conn, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Strand strand, Socket sock, std::string prefix, std::shared_ptr<Meter> meter)
      : strand_(strand), ws_(std::move(sock), std::move(prefix), meter), meter_(std::move(meter)),
        close_timer_(strand) {}

  base::Error dial(const base::Context& ctx, const DialOptions& o) {
    client_ = true;
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed)) seed = uint64_t(reinterpret_cast<uintptr_t>(this));
    mask_state_ = seed | 1;
    watchLayer();
    configure(o.Deflate, o.DeflateThreshold, o.ReadLimit, false);
    // The opening handshake may wait on a transport that is still being
    // made (an ssh login whose drops are retried); the close bound applies
    // once the connection is open.
    setHandshakeBound(kOpenTimeout);
    std::string protocols;
    for (const auto& p : o.Subprotocols) {
      if (!protocols.empty()) protocols += ", ";
      protocols += p;
    }
    ws_.set_option(websocket::stream_base::decorator([protocols, ua = o.UserAgent](websocket::request_type& req) {
      if (!ua.empty()) req.set(http::field::user_agent, ua);
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    }));
    auto* tlsConfig = static_cast<TLSClientConfigImpl*>(o.TLS.get());
    if (tlsConfig) ws_.next_layer().startTLS(tlsConfig->ctx);
    ws_.next_layer().capHandshake();

    struct Done {
      base::Signal sig;
      beast::error_code ec;
      websocket::response_type res;
      long verify = X509_V_OK;  // the certificate check's result
    };
    auto d = std::make_shared<Done>();
    auto self = shared_from_this();
    const DialTrace* trace = o.Trace;
    auto finish = [d](beast::error_code ec) {
      d->ec = ec;
      d->sig.Close();
    };
    auto upgrade = [self, d, trace, host = o.Host, target = o.Target, finish](beast::error_code ec) {
      if (ec) return finish(ec);
      if (trace && trace->GotConn) trace->GotConn();
      self->ws_.async_handshake(d->res, host, target, [self, trace, finish](beast::error_code ec) {
        if (trace && trace->GotFirstResponseByte && answered(ec)) trace->GotFirstResponseByte();
        if (!ec) self->setHandshakeBound(kCloseTimeout);
        finish(ec);
      });
    };
    // A plain socket's upgrade starts here: nothing else of the connection
    // runs yet, and the socket takes the request at once, so the server
    // answers while the I/O thread is still starting (the first dial of a
    // process starts it) instead of after. The rest of the handshake runs
    // on the strand.
    if (!ws_.next_layer().tls()) {
      upgrade({});
    } else {
      net::post(strand_, [self, d, trace, upgrade, name = o.ServerName] {
        auto* tls = self->ws_.next_layer().tls();
        if (trace && trace->TLSHandshakeStart) trace->TLSHandshakeStart();
        auto tlsDone = [trace, upgrade, d, tls](beast::error_code ec) {
          if (ec) d->verify = SSL_get_verify_result(tls->native_handle());
          if (trace && trace->TLSHandshakeDone) trace->TLSHandshakeDone(ec ? beastError(ec, d->verify) : base::Error());
          upgrade(ec);
        };
        if (!SSL_set_tlsext_host_name(tls->native_handle(), name.c_str())) {
          return tlsDone(beast::error_code(int(::ERR_get_error()), net::error::get_ssl_category()));
        }
        tls->set_verify_mode(ssl::verify_peer);
        tls->set_verify_callback(ssl::host_name_verification(name));
        tls->async_handshake(ssl::stream_base::client, [tlsDone](beast::error_code ec) { tlsDone(ec); });
      });
    }
    if (base::WaitAny({d->sig, ctx}) == 1 && !d->sig.IsClosed()) {
      CloseNow();
      d->sig.Wait();
      return base::Cause(ctx);
    }
    if (d->ec) {
      unsigned code = d->res.result_int();
      CloseNow();
      // Only an answer that was read is a refusal: a connection that failed
      // midway leaves a status Beast filled in itself.
      if (answered(d->ec) && code != 0 && code != 101) {
        return base::MakeError<RefusedError>(int(code), statusText(code, d->res.reason()), d->res.body().substr(0, 4096));
      }
      return beastError(d->ec, d->verify);
    }
    subprotocol_ = std::string(d->res[http::field::sec_websocket_protocol]);
    const beast::string_view ext = d->res[http::field::sec_websocket_extensions];
    deflate_on_ = o.Deflate && ext.find("permessage-deflate") != beast::string_view::npos;
    inflate_whole_ = deflate_on_ && ext.find("server_no_context_takeover") != beast::string_view::npos;
    own_deflate_ = deflate_on_ && fullWindow(ext, "client_max_window_bits");
    threshold_ = o.DeflateThreshold;
    ws_.next_layer().startFraming();
    watchPongs();
    return {};
  }

  base::Error accept(const UpgradeRequest& r, const AcceptOptions& o) {
    http::request<http::empty_body> req;
    req.method_string(r.Method);
    req.target(r.Target);
    req.version(11);
    for (const auto& [k, v] : r.Headers) req.insert(k, v);

    std::string chosen;
    std::vector<std::string> offered = SplitHeaderList(r.Header("Sec-WebSocket-Protocol"));
    if (o.Select) {
      chosen = o.Select(offered);
    } else if (o.Subprotocols.empty()) {
      if (!offered.empty()) chosen = offered.front();
    } else {
      for (const auto& want : o.Subprotocols) {
        for (const auto& got : offered) {
          if (got == want) {
            chosen = want;
            break;
          }
        }
        if (!chosen.empty()) break;
      }
    }
    subprotocol_ = chosen;

    configure(o.Deflate, o.DeflateThreshold, o.ReadLimit, o.AutoFragment);
    ws_.next_layer().setSink(o.sink);
    utf8_reason_ = o.InvalidUTF8Reason;
    watchLayer();
    threshold_ = o.DeflateThreshold;
    auto_fragment_ = o.AutoFragment;
    // Runs after the layer chose its extensions: whether deflate was agreed.
    ws_.set_option(websocket::stream_base::decorator([chosen, this](websocket::response_type& res) {
      if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
      const beast::string_view ext = res[http::field::sec_websocket_extensions];
      deflate_on_ = ext.find("permessage-deflate") != beast::string_view::npos;
      inflate_whole_ = deflate_on_ && ext.find("client_no_context_takeover") != beast::string_view::npos;
      own_deflate_ = deflate_on_ && fullWindow(ext, "server_max_window_bits");
    }));

    // Nothing else of the connection runs yet, and a new socket takes the
    // answer at once: the caller writes it itself instead of handing it to
    // the strand and waiting for the I/O thread to come round to it and
    // back, two wake-ups on every accept.
    beast::error_code ec;
    auto& next = ws_.next_layer();
    next.socket().non_blocking(true, ec);
    if (!ec) {
      next.setWriteDeadline(std::chrono::steady_clock::now() + kCloseTimeout);
      ws_.accept(req, ec);
      next.setWriteDeadline(std::nullopt);
      // The socket stays non-blocking: every later read and write of it is
      // asynchronous or of our own, and the I/O thread would only set it so
      // again.
    }
    if (ec) {
      CloseNow();
      return base::MakeError<AcceptError>(400, fmt::format("accepting websocket: {}", ec.message()));
    }
    ws_.next_layer().startFraming();
    watchPongs();
    return {};
  }

  // What both sides set before the handshake: deflate without context
  // takeover either way, the handshake and close bound, no idle pings, and
  // the read limit counted here, after inflation.
  void configure(bool deflate, size_t threshold, int64_t limit, bool autoFragment) {
    websocket::permessage_deflate pmd;
    (client_ ? pmd.client_enable : pmd.server_enable) = deflate;
    pmd.client_no_context_takeover = true;
    pmd.server_no_context_takeover = true;
    pmd.msg_size_threshold = threshold;
    pmd.compLevel = kDeflateLevel;
    pmd.memLevel = kDeflateMemLevel;
    ws_.set_option(pmd);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(0);
    ws_.auto_fragment(autoFragment);
    limit_ = limit;
  }

  // The layer's bound on a handshake, opening or closing.
  void setHandshakeBound(std::chrono::seconds bound) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = bound;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
  }

  // The layer would end a close handshake of ours after its own wall-clock
  // limit, even while the peer is still reading what came before the close
  // frame; armCloseBound bounds it by the peer's progress instead. On the
  // strand, before the layer's close starts.
  void dropLayerCloseTimeout() {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
  }

  // A ping is done when its pong comes. After the peer's close no frame
  // of our own goes out: the layer answers writes then.
  void watchPongs() {
    ws_.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
      auto s = weak.lock();
      if (!s) return;
      if (kind == websocket::frame_type::close) {
        s->no_own_.store(true);
        s->peer_closed_.store(true);
      }
      if (kind == websocket::frame_type::pong) s->answerPing({});
    });
  }

  // A message that waited for the layer to end a frame of its own goes on.
  void watchLayer() {
    ws_.next_layer().setOwner(weak_from_this());
    ws_.next_layer().onLayerIdle([weak = weak_from_this()] {
      if (auto s = weak.lock()) s->writeNext();
    });
  }

  std::string Subprotocol() const override { return subprotocol_; }

  void SetReadLimit(int64_t n) override {
    net::post(strand_, [self = shared_from_this(), n] { self->limit_ = n; });
  }

  void Push(std::function<bool(base::Result<Message>)> deliver) override {
    net::post(strand_, [self = shared_from_this(), deliver = std::move(deliver)]() mutable {
      self->deliver_ = std::move(deliver);
      self->startRead();
    });
  }

  void ResumeRead() override {
    net::post(strand_, [self = shared_from_this()] {
      if (!self->paused_) return;
      self->paused_ = false;
      self->startRead();
    });
  }

  void Recycle(std::string buf) override {
    if (buf.capacity() < kFirstPiece || buf.capacity() > kPooledMax) return;
    buf.clear();
    std::lock_guard lock(pool_mu_);
    if (pool_.size() < kPoolSize) pool_.push_back(std::move(buf));
  }

  void StartWrite(bool binary, std::string data, std::move_only_function<void(base::Error)> done) override {
    if (const OwnKind kind = claimOwn(data); kind != OwnKind::kNone) {
      detail::OwnFrame f;
      f.data = std::move(data);
      f.view = f.data;
      const bool deflated = ownPayload(f, kind, binary);
      frame(f, binary, deflated);
      base::Error err;
      if (!writeOwn(f, err)) return finishLater(std::move(f), std::move(done));
      // A large message's room (its bytes as sent, deflated or not) serves
      // the next large one written, which then touches no fresh pages.
      base::KeepLargeBuffer(std::move(f.data));
      if (!err || strand_.running_in_this_thread()) return done(std::move(err));
      net::post(strand_, [done = std::move(done), err = std::move(err)]() mutable { done(std::move(err)); });
      return;
    }
    queueWrite(Pending{binary, std::move(data), std::move(done)});
  }

  base::Error Write(const base::Context& ctx, bool binary, std::string data) override {
    if (const OwnKind kind = ctx.IsDone() ? OwnKind::kNone : claimOwn(data); kind != OwnKind::kNone) {
      detail::OwnFrame f;
      f.data = std::move(data);
      f.view = f.data;
      base::Error err = writeOwnWaiting(ctx, f, binary, ownPayload(f, kind, binary));
      if (!err) base::KeepLargeBuffer(std::move(f.data));
      return err;
    }
    return writeQueued(ctx, binary, std::move(data));
  }

  base::Error WriteFrom(const base::Context& ctx, bool binary, std::string_view data) override {
    if (const OwnKind kind = ctx.IsDone() ? OwnKind::kNone : claimOwn(data); kind != OwnKind::kNone) {
      detail::OwnFrame f;
      f.view = data;
      // The dialling side masks the caller's bytes into a copy as it makes
      // the frame: one pass over them rather than a copy and a pass.
      return writeOwnWaiting(ctx, f, binary, ownPayload(f, kind, binary));
    }
    return writeQueued(ctx, binary, std::string(data));
  }

  uint64_t StartPing(std::move_only_function<void(base::Error)> done) override {
    auto fn = std::make_shared<std::move_only_function<void(base::Error)>>(std::move(done));
    uint64_t id = ++ping_ids_;
    net::post(strand_, [self = shared_from_this(), fn, id] {
      self->reclaimIdleDirect();  // its pong must be read even while the owner is not reading
      if (self->closed_) return (*fn)(ErrClosed);
      if (self->ping_) return (*fn)(base::New("websocket: a ping is already outstanding"));
      self->ping_ = std::move(*fn);
      self->ping_id_ = id;
      if (self->meter_ && self->meter_->on_ping_frame) self->meter_->on_ping_frame();
      self->ws_.async_ping({}, [self](beast::error_code ec) {
        if (ec) self->answerPing(beastError(ec));
      });
    });
    return id;
  }

  void AbortPing(uint64_t id, base::Error err) override {
    net::post(strand_, [self = shared_from_this(), id, err = std::move(err)] {
      if (self->ping_id_ == id) self->answerPing(err);
    });
  }

  base::Error Close(int status, std::string_view reason) override { return closeAndWait(status, reason, false); }

  void StartClose(int status, std::string_view reason, std::move_only_function<void(base::Error)> done) override {
    startClose(status, reason, false, std::move(done));
  }

  // Over a Unix-domain socket to another process the peer reads all that
  // was written, the close frame last, whether this side is still there or
  // not, so a process on its way out need not wait for the answer (and the
  // peer's wake-up to send it). Not so over TCP, where closing with bytes
  // unread resets the connection and can take what was written with it,
  // nor over a socket pair of this process's own (the bridge of an ssh or
  // tunnel route), whose other end ends with the process and would lose
  // what it had not passed on yet.
  base::Error Leave(int status, std::string_view reason) override {
    const int fd = ws_.next_layer().nativeFd();
    int domain = 0;
    socklen_t len = sizeof domain;
    struct ucred peer {};
    socklen_t peerLen = sizeof peer;
    const bool local = ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX &&
                       ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) == 0 && peer.pid > 0 &&
                       peer.pid != ::getpid();
    return closeAndWait(status, reason, local);
  }

  // startClose, waited for.
  base::Error closeAndWait(int status, std::string_view reason, bool leave) {
    auto sig = std::make_shared<base::Signal>();
    auto err = std::make_shared<base::Error>();
    startClose(status, reason, leave, [sig, err](base::Error e) {
      *err = std::move(e);
      sig->Close();
    });
    sig->Wait();
    return *err;
  }

  // The close handshake; with leave, the socket is closed once the close
  // frame is written, and that is the outcome.
  void startClose(int status, std::string_view reason, bool leave,
                  std::move_only_function<void(base::Error)> done) {
    auto fn = std::make_shared<std::move_only_function<void(base::Error)>>(std::move(done));
    websocket::close_reason cr(websocket::close_code(uint16_t(status)),
                               beast::string_view(reason.data(), reason.size()));
    net::post(strand_, [self = shared_from_this(), fn, cr, leave] {
      // Once: a leave's outcome comes before the layer's close ends.
      auto finish = [fn](const beast::error_code& ec) {
        if (!*fn) return;
        auto call = std::exchange(*fn, nullptr);
        base::Error err;
        if (ec && ec != websocket::error::closed && ec != net::error::operation_aborted &&
            ec != net::error::not_connected) {
          err = beastError(ec);
        }
        call(std::move(err));
      };
      if (self->closed_ || self->close_started_ || self->pending_close_) return finish(net::error::not_connected);
      self->no_own_.store(true);
      // A peer that stops reading leaves the close frame behind a stuck
      // write; the bound then drops the socket and ends both.
      self->armCloseBound(self->ws_.next_layer().progress());
      auto begin = [self, finish, cr, leave] {
        if (self->closed_ || self->close_started_) return finish(net::error::not_connected);
        self->close_started_ = true;
        self->handOverRead();
        self->dropLayerCloseTimeout();
        if (leave) {
          self->ws_.next_layer().onCloseWritten([weak = self->weak_from_this(), finish] {
            if (auto s = weak.lock()) s->dropNow();
            finish({});
          });
        }
        self->ws_.async_close(cr, [self, finish](beast::error_code ec) {
          self->close_timer_.cancel();
          self->dropNow();
          finish(ec);
        });
      };
      // The layer's close reads the peer's frames itself: a frame that this
      // side is reading on its own is read to its end first, within the bound.
      if (self->own_mid_) {
        self->pending_close_ = std::move(begin);
        return;
      }
      // Likewise the owner gives its reading back first, between frames.
      if (self->direct_on_) {
        self->pending_close_ = std::move(begin);
        return self->reclaimDirect();
      }
      begin();
    });
  }

  void CloseNow() override {
    net::post(strand_, [self = shared_from_this()] { self->dropNow(); });
  }

  void Post(std::function<void()> fn) override { net::post(strand_, std::move(fn)); }

  void RequestDirectRead(std::move_only_function<void()> granted) override {
    if (!client_) return;
    auto fn = std::make_shared<std::move_only_function<void()>>(std::move(granted));
    net::post(strand_, [self = shared_from_this(), fn] {
      if (self->direct_on_ || !self->directMovable()) return;
      if (!self->direct_wake_) {
        self->direct_wake_ = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!self->direct_wake_) return;
      }
      self->direct_granted_ = std::move(*fn);
      // Not reading (paused, or not yet started): the reading moves at once.
      if (!self->reading_ && self->deliver_) self->grantDirect();
    });
  }

  std::optional<size_t> ReadDirect(std::span<char> buf, std::string& rest) override {
    int idle = kDirectIdle;
    if (!direct_state_.compare_exchange_strong(idle, kDirectBusy)) return std::nullopt;
    auto& s = ws_.next_layer();
    for (;;) {
      if (direct_yield_.load()) return giveDirectBack();
      s.fillAhead();
      detail::FrameHead h;
      detail::HeadStatus st = detail::ParseFrameHead(s.ahead(), s.aheadSize(), h);
      if (st == detail::HeadStatus::kOdd) return giveDirectBack();
      if (st == detail::HeadStatus::kOk) {
        if (h.opcode != 2 || h.length == 0 || !detail::PlainDataFrame(h, false, direct_limit_)) {
          return giveDirectBack();
        }
        return directPayload(h, buf, rest);
      }
      if (s.aheadSize() == 0 && direct_guess_.len > 0 && buf.size() >= direct_guess_.len) {
        if (auto n = directPredicted(buf, rest)) return *n == 0 ? giveDirectBack() : leaveDirect(*n);
        continue;
      }
      if (directRecv(nullptr, 0, nullptr, 0, true) < 0) return giveDirectBack();
    }
  }

  void EndDirectRead() override {
    int idle = kDirectIdle;
    if (direct_state_.compare_exchange_strong(idle, kDirectOff)) postDirectResume();
  }

 private:
  struct Pending {
    bool binary;
    std::string data;
    std::move_only_function<void(base::Error)> done;
  };

  // ---- writes
  //
  // A message goes out as a frame of our own, written by the caller's
  // thread when nothing else is queued or being written and the layer is
  // between frames: the bytes are those the layer would write (but for the
  // dialling side's mask key), without a hand-over to the I/O thread. A
  // socket that is full takes the rest on the strand. Messages that need
  // the layer (deflated, fragmented, TLS, or after a close began) and
  // messages queued behind others go through the queue, in order.

  // Our compressor uses the whole window: whether the agreed extensions
  // (ext) leave this side's (named by param) at its full 15 bits. A peer
  // that asked for a smaller one gets the layer's compressor.
  static bool fullWindow(beast::string_view ext, beast::string_view param) {
    const size_t at = ext.find(param);
    if (at == beast::string_view::npos) return true;
    const beast::string_view rest = ext.substr(at + param.size());
    return rest.starts_with("=15") && (rest.size() == 3 || rest[3] == ';' || rest[3] == ',' || rest[3] == ' ');
  }

  // How a message goes out as a frame of our own: as it is, deflated by us,
  // or not at all (through the layer). Either side deflates its own: the
  // layer's compressor is a port of zlib's at about three quarters of its
  // speed, and it sends a large message in fragments, which the peer cannot
  // inflate whole. A tree copied as a stream of small files spent a third
  // of the sending side's time in it, and a tenth of the receiver's in the
  // layer's decoder.
  enum class OwnKind { kNone, kPlain, kDeflated };
  OwnKind ownKind(std::string_view data) const {
    if (no_own_.load() || auto_fragment_) return OwnKind::kNone;
    if (!deflate_on_ || data.size() < threshold_ || !worthDeflating(data)) return OwnKind::kPlain;
    return own_deflate_ ? OwnKind::kDeflated : OwnKind::kNone;
  }

  // Whether deflate would shrink a large message enough to pay for itself.
  // A sample of it is compressed at the layer's level; a message whose
  // sample barely shrinks (a compressed file, random bytes) goes out whole
  // and uncompressed, as permessage-deflate lets any message do. Without
  // this a data stream of such bytes runs at the compressor's speed.
  //
  // A connection mostly carries one kind of bytes, and a sample costs a
  // compressor's set-up besides its 8 KiB: a verdict holds for the next
  // 4 MiB of large messages before another sample is taken. Each sample
  // that agrees with the last doubles that span, up to 64 MiB (a busy
  // stream of random bytes otherwise spends a tenth of its writer's time
  // sampling); one that differs starts over at 4 MiB.
  bool worthDeflating(std::string_view data) const {
    if (data.size() < kSampleFrom) return true;
    // A message deflated lately (the key map each command asks for on a
    // connection of its own) needs no sample: how much it shrank is known,
    // and a sample costs more than the rest of sending it.
    if (auto known = sharedDeflater::get().kept(data)) return known->size() * 10 < data.size() * 9;
    if (verdict_left_.load(std::memory_order_relaxed) > 0) {
      verdict_left_.fetch_sub(int64_t(data.size()), std::memory_order_relaxed);
      return verdict_.load(std::memory_order_relaxed);
    }
    const bool worth = sampleShrinks(data);
    const int64_t last = verdict_span_.load(std::memory_order_relaxed);
    const int64_t span =
        last > 0 && worth == verdict_.load(std::memory_order_relaxed) ? std::min(2 * last, kVerdictMax) : kVerdictBytes;
    verdict_.store(worth, std::memory_order_relaxed);
    verdict_span_.store(span, std::memory_order_relaxed);
    verdict_left_.store(span, std::memory_order_relaxed);
    return worth;
  }
  static constexpr size_t kSampleFrom = 16 << 10;
  static constexpr int64_t kVerdictBytes = 4 << 20;
  static constexpr int64_t kVerdictMax = 64 << 20;
  mutable std::atomic<bool> verdict_{true};
  mutable std::atomic<int64_t> verdict_left_{0};
  mutable std::atomic<int64_t> verdict_span_{0};  // 0 before the first sample

  static bool sampleShrinks(std::string_view data) {
    constexpr size_t kPiece = 4 << 10;
    // The start and the middle, since a message may open with a header
    // that compresses well whatever follows.
    std::array<char, 2 * kPiece> sample;
    const std::string_view start = data.substr(0, kPiece), middle = data.substr(data.size() / 2, kPiece);
    std::memcpy(sample.data(), start.data(), start.size());
    std::memcpy(sample.data() + start.size(), middle.data(), middle.size());
    const size_t in = start.size() + middle.size();
    const std::optional<size_t> got = sharedDeflater::get().sampledSize({sample.data(), in});
    return !got || *got * 10 < in * 9;  // at least a tenth smaller
  }

  // Takes the write side for one own frame, when nothing is queued or
  // being written.
  OwnKind claimOwn(std::string_view data) {
    const OwnKind kind = ownKind(data);
    if (kind == OwnKind::kNone) return kind;
    std::lock_guard lock(qmu_);
    if (writing_ || !writes_.empty()) return OwnKind::kNone;
    if (ws_.next_layer().tryOwn(false) != detail::CountingStream::Claim::kOwned) return OwnKind::kNone;
    writing_ = true;
    return kind;
  }

  // A claimed frame's payload: the message itself (f.view, set by the
  // caller), or its deflated bytes. A message the compressor failed on goes
  // out as it is, which permessage-deflate allows any message.
  bool ownPayload(detail::OwnFrame& f, OwnKind kind, bool binary) {
    if (kind != OwnKind::kDeflated) return false;
    auto& d = sharedDeflater::get();
    if (!(binary ? d.encodeOnce(f.view, f.data) : d.encode(f.view, f.data))) return false;
    f.view = f.data;
    return true;
  }

  // The frame's header; the dialling side masks the payload, in place when
  // it is f.data, else into f.data, which then becomes the payload.
  void frame(detail::OwnFrame& f, bool binary, bool deflated = false) {
    size_t n = f.view.size();
    uint8_t* h = f.hdr;
    size_t i = 0;
    h[i++] = uint8_t(0x80 | (deflated ? 0x40 : 0) | (binary ? 0x2 : 0x1));
    uint8_t m = client_ ? 0x80 : 0;
    if (n < 126) {
      h[i++] = uint8_t(m | n);
    } else if (n <= 0xffff) {
      h[i++] = uint8_t(m | 126);
      h[i++] = uint8_t(n >> 8);
      h[i++] = uint8_t(n);
    } else {
      h[i++] = uint8_t(m | 127);
      for (int k = 7; k >= 0; --k) h[i++] = uint8_t(uint64_t(n) >> (8 * k));
    }
    if (client_) {
      // xorshift64*, seeded from the system's entropy per connection.
      mask_state_ ^= mask_state_ >> 12;
      mask_state_ ^= mask_state_ << 25;
      mask_state_ ^= mask_state_ >> 27;
      uint32_t key = uint32_t((mask_state_ * 0x2545F4914F6CDD1DULL) >> 32);
      std::memcpy(h + i, &key, 4);
      if (f.view.data() == f.data.data()) {
        detail::maskBytes(f.data.data(), n, h + i);
      } else {
        const char* from = f.view.data();
        // The operation is told n, not the size it is handed: GCC 12's
        // library hands it the grown capacity when the string grows.
        f.data.resize_and_overwrite(n, [&](char* p, size_t) {
          detail::maskCopy(p, from, n, h + i);
          return n;
        });
        f.view = f.data;
      }
      i += 4;
    }
    f.hdrLen = i;
  }

  base::Error ownWriteError(const beast::error_code& ec) {
    if (ec == net::error::broken_pipe || ec == net::error::connection_reset || ec == net::error::operation_aborted ||
        ec == net::error::bad_descriptor || ec == net::error::not_connected) {
      return base::Errorf("writing websocket message: {}: {}", ErrClosed, beastError(ec));
    }
    return beastError(ec);
  }

  // Writes what the socket takes of a claimed frame now; true when that
  // was all of it or it failed (err), false when the rest must wait.
  bool writeOwn(detail::OwnFrame& f, base::Error& err) {
    int e = ws_.next_layer().pushOwn(f);
    if (e == EAGAIN) return false;
    if (e != 0) err = ownWriteError(beast::error_code(e, net::error::get_system_category()));
    endOwn(bool(err));
    return true;
  }

  // The claimed frame is done: the write side goes back, and what queued
  // meanwhile goes on. A failed frame may have left part of itself on the
  // wire, which ends the connection.
  void endOwn(bool failed) {
    ws_.next_layer().releaseOwn();
    bool more;
    {
      std::lock_guard lock(qmu_);
      writing_ = false;
      more = !writes_.empty();
    }
    if (failed) CloseNow();
    if (more) net::post(strand_, [self = shared_from_this()] { self->writeNext(); });
  }

  // The rest of a claimed frame, written on the strand; done gets the
  // outcome there.
  void finishLater(detail::OwnFrame&& f, std::move_only_function<void(base::Error)> done) {
    // The caller's bytes are only lent for the call: a frame that must wait
    // keeps a copy. Its own bytes move with it; the view is pointed at them
    // again, since a short string's bytes live inside the frame.
    bool lent = !f.view.empty() && f.view.data() != f.data.data();
    auto p = std::make_shared<detail::OwnFrame>(std::move(f));
    if (lent) p->data.assign(p->view);
    p->view = p->data;
    ws_.next_layer().finishOwnAsync(p, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) mutable {
      base::Error err;
      if (ec) err = self->ownWriteError(ec);
      self->endOwn(bool(err));
      done(std::move(err));
    });
  }

  // A waiting writer writes its frame to the end itself: when the socket
  // is full it waits for room rather than hand the rest over. A ctx that
  // ends drops the connection, whose socket is then shut down under the
  // frame, which ends the wait.
  base::Error writeOwnWaiting(const base::Context& ctx, detail::OwnFrame& f, bool binary, bool deflated) {
    frame(f, binary, deflated);
    base::Error now;
    if (writeOwn(f, now)) return now;
    auto& stream = ws_.next_layer();
    base::AfterFuncHandle stop = base::AfterFunc(ctx, [weak = weak_from_this()] {
      if (auto s = weak.lock()) s->CloseNow();
    });
    int e;
    do {
      stream.waitWritable();
      e = stream.pushOwn(f);
    } while (e == EAGAIN);
    stop.Stop();
    base::Error err;
    if (e != 0) err = ownWriteError(beast::error_code(e, net::error::get_system_category()));
    endOwn(bool(err));
    if (err && ctx.IsDone()) return base::Cause(ctx);
    return err;
  }

  void queueWrite(Pending w) {
    bool kick;
    {
      std::lock_guard lock(qmu_);
      writes_.push_back(std::move(w));
      kick = !writing_ && writes_.size() == 1;
    }
    if (kick) net::post(strand_, [self = shared_from_this()] { self->writeNext(); });
  }

  base::Error writeQueued(const base::Context& ctx, bool binary, std::string data) {
    auto sig = std::make_shared<base::Signal>();
    auto err = std::make_shared<base::Error>();
    queueWrite(Pending{binary, std::move(data), [sig, err](base::Error e) {
                         *err = std::move(e);
                         sig->Close();
                       }});
    if (base::WaitAny({*sig, ctx}) == 1 && !sig->IsClosed()) {
      CloseNow();
      sig->Wait();
      return base::Cause(ctx);
    }
    return *err;
  }

  // The bound of a close handshake: the socket drops once the peer has
  // taken nothing of what was written for kCloseTimeout. A slow peer still
  // reading what came before the close frame is not gone, and dropping it
  // would cost it the stream's end; one that reads nothing, or has read all
  // and does not answer, is dropped. On the strand.
  void armCloseBound(detail::CountingStream::Progress last) {
    close_timer_.expires_after(kCloseTimeout);
    close_timer_.async_wait([self = shared_from_this(), last](beast::error_code ec) {
      if (ec || self->closed_) return;
      auto now = self->ws_.next_layer().progress();
      if (now.since(last)) return self->armCloseBound(now);
      self->dropNow();
    });
  }

  void dropNow() {
    no_own_.store(true);
    if (!closed_) {
      closed_ = true;
      beast::error_code ec;
      ws_.next_layer().socket().shutdown(Socket::shutdown_both, ec);
      ws_.next_layer().closeSocket();
    }
    reclaimDirect();  // the shut-down socket ends an owner's wait
    startPendingClose();  // which finds the connection closed
    answerPing(ErrClosed);
  }

  void answerPing(base::Error err) {
    if (!ping_) return;
    auto fn = std::move(ping_);
    ping_ = nullptr;
    fn(std::move(err));
  }

  base::Error readError(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      auto r = ws_.reason();
      return base::MakeError<CloseError>(int(r.code), std::string(r.reason.data(), r.reason.size()));
    }
    if (ec == websocket::error::bad_frame_payload) return ErrInvalidUTF8;
    if (closed_ && (ec == net::error::operation_aborted || ec == net::error::bad_descriptor)) return ErrClosed;
    // The peer's close frame came whole, and the layer's answer to it, or
    // the wait for the end of the stream, met a peer already gone: a peer
    // that said goodbye need not stay for the reply.
    if (peer_closed_.load()) {
      auto r = ws_.reason();
      return base::MakeError<CloseError>(int(r.code), std::string(r.reason.data(), r.reason.size()));
    }
    return beastError(ec);
  }

  // On the strand: the next queued message, once nothing is being written.
  void writeNext() {
    for (;;) {
      std::unique_lock lock(qmu_);
      if (writing_ || writes_.empty()) return;
      if (closed_) {
        Pending w = std::move(writes_.front());
        writes_.pop_front();
        lock.unlock();
        w.done(ErrClosed);
        continue;
      }
      // A queued message goes out as a frame of our own only as it is.
      bool own = ownKind(writes_.front().data) == OwnKind::kPlain;
      if (own) {
        auto c = ws_.next_layer().tryOwn(true);
        if (c == detail::CountingStream::Claim::kBusy) return;  // the layer's frame ends with a kick
        own = c == detail::CountingStream::Claim::kOwned;
      }
      writing_ = true;
      auto w = std::make_shared<Pending>(std::move(writes_.front()));
      writes_.pop_front();
      lock.unlock();
      if (own) {
        detail::OwnFrame f;
        f.data = std::move(w->data);
        f.view = f.data;
        frame(f, w->binary);
        base::Error err;
        if (!writeOwn(f, err)) return finishLater(std::move(f), std::move(w->done));
        w->done(std::move(err));
        continue;
      }
      ws_.binary(w->binary);
      // A message that had to wait for the layer is still sent whole and
      // uncompressed when deflate would not pay: a busy data stream of
      // random bytes otherwise runs at the compressor's speed.
      ws_.compress(!deflate_on_ || w->data.size() < threshold_ || worthDeflating(w->data));
      ws_.async_write(net::buffer(w->data), [self = shared_from_this(), w](beast::error_code ec, size_t) {
        base::Error err;
        if (ec && self->client_ && ec == websocket::error::closed) {
          // The peer's close came first: the writer learns its status.
          auto r = self->ws_.reason();
          err = base::MakeError<CloseError>(int(r.code), std::string(r.reason.data(), r.reason.size()));
        } else if (ec) {
          if (self->closed_ || ec == net::error::broken_pipe || ec == net::error::connection_reset ||
              ec == net::error::operation_aborted || ec == net::error::bad_descriptor || ec == websocket::error::closed) {
            err = base::Errorf("writing websocket message: {}: {}", ErrClosed, beastError(ec));
          } else {
            err = beastError(ec);
          }
        }
        {
          std::lock_guard lock(self->qmu_);
          self->writing_ = false;
        }
        w->done(std::move(err));
        self->writeNext();
      });
      return;
    }
  }

  // One read is pending unless the owner paused reading or the connection failed.
  void startRead() {
    if (reading_ || failed_ || paused_ || !deliver_ || direct_on_) return;
    if (direct_granted_ && grantDirect()) return;
    reading_ = true;
    readNext();
  }

  // ---- reads of our own
  //
  // Between messages, plain data frames (whole, uncompressed, masked as
  // they must be, within the limit) are taken from the read-ahead here,
  // as many as it holds in one pass, without the layer; so are whole
  // compressed ones from a peer that deflates each message with an empty
  // history, inflated at once. Anything else (control frames, fragments,
  // other compressed frames, a frame the protocol forbids, plain text that
  // is not UTF-8, TLS, and everything once a close began) is left where it
  // is for the layer, which reads it from the read-ahead as it would from
  // the socket. A binary or compressed frame's payload, and a text one
  // longer than the read-ahead, is read straight into its buffer.

  // The next message, by either path.
  void readNext() {
    if (close_started_ || closed_ || !ws_.next_layer().ownReadable()) return readPiece();
    ownPass();
  }

  void ownPass() {
    auto& s = ws_.next_layer();
    for (;;) {
      if (direct_granted_ && grantDirect()) return;
      s.fillAhead();
      detail::FrameHead h;
      detail::HeadStatus st = detail::ParseFrameHead(s.ahead(), s.aheadSize(), h);
      if (st == detail::HeadStatus::kOk && inflate_whole_ && detail::DeflatedDataFrame(h, !client_, limit_)) {
        if (!ownDeflated(h)) return;
        continue;
      }
      if (st == detail::HeadStatus::kOdd || (st == detail::HeadStatus::kOk && !detail::PlainDataFrame(h, !client_, limit_))) {
        if (st == detail::HeadStatus::kOk) sizeFromHead(h);
        return readPiece();
      }
      bool text = h.opcode == 1;
      size_t whole = st == detail::HeadStatus::kOk ? h.size + size_t(h.length) : 0;
      // Text longer than the read-ahead (a capture's reply from a peer that
      // did not agree to deflate, or one that did not shrink) is read
      // straight into its message like long binary, and checked once whole;
      // through the layer it went a piece at a time, each checked and handed
      // over on its own.
      const bool longText = st == detail::HeadStatus::kOk && text && whole > s.aheadCapacity();
      if (st == detail::HeadStatus::kShort && s.aheadSize() == 0 && guess_.len > 0) return ownPredicted();
      if (st == detail::HeadStatus::kShort || (text && !longText && s.aheadSize() < whole)) {
        return ownRead(nullptr, 0, [](Connection& c, size_t) { c.readNext(); });
      }
      takeMessageBuffer(size_t(h.length));
      size_t have = std::min<size_t>(s.aheadSize() - h.size, size_t(h.length));
      rd_.resize_and_overwrite(size_t(h.length), [&](char* p, size_t n) {
        std::memcpy(p, s.ahead() + h.size, have);
        return n;
      });
      if (have < h.length) {
        s.consume(h.size + have);
        own_mid_ = true;
        own_got_ = have;
        own_head_ = h;
        return ownRest();
      }
      if (h.masked) detail::maskBytes(rd_.data(), rd_.size(), h.key);
      if (text && !base::ValidString(rd_)) {
        rd_.clear();
        // Without a reason of the owner's, the layer reads the frame again
        // and answers it as it does (1007 with no reason).
        if (utf8_reason_.empty()) return readPiece();
        s.consume(whole);
        return failClosing(websocket::close_code::bad_payload, utf8_reason_, ErrInvalidUTF8);
      }
      s.consume(whole);
      guess_.follow(h);
      if (!ownDeliver(!text)) return;
    }
  }

  // A whole compressed message, when the peer deflates each with an empty
  // history (as both sides ask): its payload is read like a binary frame's,
  // straight into a buffer, and inflated at once rather than a piece at a
  // time through the layer, whose decoder is a few times slower and whose
  // pieces are each a pass through the strand. true: the frame was whole in
  // the read-ahead and reading goes on here; false: the rest is being read
  // (ownRest finishes it), or reading stopped.
  bool ownDeflated(const detail::FrameHead& h) {
    auto& s = ws_.next_layer();
    const size_t len = size_t(h.length);
    takeMessageBuffer(len + detail::kInflateTail);
    const size_t have = std::min<size_t>(s.aheadSize() - h.size, len);
    rd_.resize_and_overwrite(len, [&](char* p, size_t n) {
      std::memcpy(p, s.ahead() + h.size, have);
      return n;
    });
    s.consume(h.size + have);
    guess_.len = 0;
    if (have < len) {
      own_mid_ = true;
      own_got_ = have;
      own_head_ = h;
      ownRest();
      return false;
    }
    if (h.masked) detail::maskBytes(rd_.data(), rd_.size(), h.key);
    return inflateOwn(h.opcode == 1) && ownDeliver(h.opcode == 2);
  }

  // rd_'s compressed payload becomes its message; false when that failed
  // and reading ended.
  bool inflateOwn(bool text) {
    std::string in = std::move(rd_);
    rd_ = std::string();
    // A whole-buffer decoder needs its room at once, and a message whose
    // room was short is decoded again in more. A large one (a capture's
    // reply shrinks to a fifteenth) gets room for far more than text
    // usually shrinks by: room it does not reach is never touched. A small
    // one (an event, a reply) gets room for what text usually shrinks by,
    // since it is kept with its room, and one left with far more room than
    // it fills is copied into its own size: room past the allocator's
    // mapping threshold costs a fresh mapping per message.
    const size_t max = size_t(limit_);
    const bool large = in.size() >= kWholeRoomFrom;
    size_t room = std::min(max, large ? 64 * in.size() : 8 * in.size() + 4096);
    // A client's large reply is inflated into the room of one given up
    // before it (a capture's reply into its block description's), whose
    // pages were touched already, instead of a fresh mapping.
    if (client_ && large) (void)base::TakeLargeBuffer(rd_, room);
    detail::InflateStatus st = detail::InflateMessage(in, room, rd_);
    while (st == detail::InflateStatus::kTooBig && room < max) {
      room = std::min(max, 8 * room);
      st = detail::InflateMessage(in, room, rd_);
    }
    // What it did not take, or found too long even for the most room (a
    // stream cut short reads on into the bytes put behind it), the layer's
    // decoder answers.
    base::Error err;
    if (st != detail::InflateStatus::kOk) err = layerInflate(in, max, rd_, st);
    if (!large && rd_.capacity() > 2 * rd_.size() + 65536) rd_.shrink_to_fit();
    Recycle(std::move(in));
    if (st == detail::InflateStatus::kTooBig) {
      rd_.clear();
      base::Error big = base::MakeError<ReadLimitError>(limit_);
      std::string reason = big.message();
      failClosing(websocket::close_code::too_big, reason, std::move(big));
      return false;
    }
    if (err) {
      rd_.clear();
      fail(std::move(err));
      return false;
    }
    if (text && !base::ValidString(rd_)) {
      rd_.clear();
      // As the layer answers a compressed message: 1007 without a reason.
      failClosing(websocket::close_code::bad_payload, "", ErrInvalidUTF8);
      return false;
    }
    return true;
  }

  // What the layer's own decoder makes of a payload the whole-buffer one did
  // not take, fed as the layer feeds it, so that the answer is the layer's:
  // its error, or the message it reads. st becomes kTooBig past max.
  base::Error layerInflate(std::string_view in, size_t max, std::string& out, detail::InflateStatus& st) {
    beast::zlib::inflate_stream is;
    is.reset(15);
    static constexpr uint8_t kEmptyBlock[4] = {0x00, 0x00, 0xff, 0xff};
    out.clear();
    st = detail::InflateStatus::kOk;
    for (std::string_view part : {in, std::string_view(reinterpret_cast<const char*>(kEmptyBlock), 4)}) {
      beast::zlib::z_params zs;
      zs.next_in = part.data();
      zs.avail_in = part.size();
      while (zs.avail_in > 0) {
        const size_t at = out.size();
        const size_t room = std::max<size_t>(4096, at);
        out.resize_and_overwrite(at + room, [](char*, size_t n) { return n; });
        zs.next_out = out.data() + at;
        zs.avail_out = room;
        beast::error_code ec;
        is.write(zs, beast::zlib::Flush::sync, ec);
        out.resize(at + room - zs.avail_out);
        if (out.size() > max) {
          st = detail::InflateStatus::kTooBig;
          return {};
        }
        if (ec == beast::zlib::error::need_buffers) break;
        if (ec) return readError(ec);
      }
    }
    return {};
  }

  // A stream of long binary messages of one size, as a data stream's are:
  // the next frame is read with its payload straight into its message.
  static constexpr uint64_t kPredictMin = 16 << 10, kPredictMax = 1 << 20;
  // The guess that the next frame is a long binary one like the last; len
  // 0: no guess.
  struct FrameGuess {
    size_t len = 0, head = 0;
    void follow(const detail::FrameHead& h) {
      bool big = h.opcode == 2 && h.length >= kPredictMin && h.length <= kPredictMax;
      len = big ? size_t(h.length) : 0;
      head = h.size;
    }
    // Whether the read-ahead starts with the guessed head, of a frame this
    // side may read itself; h is that head.
    bool matches(const detail::CountingStream& s, bool masked, int64_t limit, detail::FrameHead& h) const {
      return detail::ParseFrameHead(s.ahead(), s.aheadSize(), h) == detail::HeadStatus::kOk && h.size == head &&
             h.opcode == 2 && h.length == len && detail::PlainDataFrame(h, masked, limit);
    }
  };

  void ownPredicted() {
    size_t hdr = guess_.head, len = guess_.len;
    if (pred_.capacity() < len) {
      std::lock_guard lock(pool_mu_);
      if (!pool_.empty()) {
        pred_ = std::move(pool_.back());
        pool_.pop_back();
      }
    }
    if (pred_.capacity() < len) pred_.reserve(len);
    pred_.resize_and_overwrite(len, [](char*, size_t n) { return n; });
    own_waiting_ = true;
    ws_.next_layer().readPredicted(hdr, pred_.data(), len,
                                   [self = shared_from_this(), gen = own_gen_, hdr, len](beast::error_code ec, size_t got) {
      auto& s = self->ws_.next_layer();
      size_t r = got > hdr ? std::min(got - hdr, len) : 0;
      bool mine = gen == self->own_gen_;
      if (mine) self->own_waiting_ = false;
      detail::FrameHead h;
      bool match = !ec && mine && self->guess_.matches(s, !self->client_, self->limit_, h);
      if (!match) {
        s.undoPredicted(self->pred_.data(), r);
        self->pred_.clear();
        self->guess_.len = 0;
        if (!mine) return;  // the layer took the read over and reads these bytes
        if (ec) return self->ownFailed(ec);
        return self->ownPass();
      }
      s.keepPredicted();
      self->rd_ = std::move(self->pred_);
      self->pred_ = std::string();
      self->own_mid_ = true;
      self->own_got_ = r;
      self->own_head_ = h;
      self->ownRest();
    });
  }

  // The rest of a long frame's payload (binary, or text past the
  // read-ahead), straight into its message. The receive that ends a long
  // payload takes no more than the next frame's head behind it, so that the
  // next payload too comes straight from the socket into its message
  // instead of through the read-ahead and a copy.
  void ownRest() {
    if (own_got_ < own_head_.length) {
      return ownRead(
          rd_.data() + own_got_, size_t(own_head_.length) - own_got_,
          [](Connection& c, size_t mine) {
            c.own_got_ += mine;
            c.ownRest();
          },
          directAheadMax(size_t(own_head_.length)));
    }
    own_mid_ = false;
    if (own_head_.masked) detail::maskBytes(rd_.data(), rd_.size(), own_head_.key);
    const bool deflated = own_head_.rsv != 0;
    if (deflated && !inflateOwn(own_head_.opcode == 1)) return startPendingClose();
    if (!deflated && own_head_.opcode == 1 && !base::ValidString(rd_)) {
      // Gone from the read-ahead, so answered here as the layer would: 1007,
      // with the owner's reason when it gave one.
      rd_.clear();
      failClosing(websocket::close_code::bad_payload, utf8_reason_, ErrInvalidUTF8);
      return startPendingClose();
    }
    if (!deflated) guess_.follow(own_head_);
    bool more = ownDeliver(own_head_.opcode == 2);
    if (pending_close_) {
      // The close that waited for this frame; the layer's read is pending
      // under it, as for any close.
      if (more) readPiece();
      return startPendingClose();
    }
    if (more) readNext();
  }

  // A close begins: a read of our own that waits for bytes hands over to
  // the layer, whose read is then pending under the close, as it would be
  // had the layer read all along.
  void handOverRead() {
    if (!own_waiting_) return;
    own_waiting_ = false;
    ++own_gen_;
    readPiece();
  }

  void startPendingClose() {
    if (!pending_close_) return;
    auto start = std::move(pending_close_);
    pending_close_ = nullptr;
    start();
  }

  void ownRead(char* p, size_t n, void (*next)(Connection&, size_t), size_t aheadMax = SIZE_MAX) {
    own_waiting_ = true;
    ws_.next_layer().readOwn(
        p, n,
        [self = shared_from_this(), next, gen = own_gen_](beast::error_code ec, size_t mine) {
          if (gen != self->own_gen_) return;  // the layer took the read over, with these bytes
          self->own_waiting_ = false;
          if (ec) {
            self->own_mid_ = false;
            self->rd_.clear();
            return self->ownFailed(ec);
          }
          next(*self, mine);
        },
        aheadMax);
  }

  void ownFailed(beast::error_code ec) {
    startPendingClose();
    fail(readError(ec));
  }

  // Delivers the message read into rd_; false when reading stops here.
  bool ownDeliver(bool binary) {
    Message m;
    m.binary = binary;
    m.data = std::move(rd_);
    m.more = ws_.next_layer().aheadSize() > 0;
    rd_ = std::string();
    reading_ = false;
    if (!deliver_(std::move(m))) {
      paused_ = true;
      return false;
    }
    reading_ = true;
    return true;
  }

  // rd_ gets a recycled buffer when there is one, with room for n bytes.
  void takeMessageBuffer(size_t n) {
    if (rd_.capacity() < std::max(n, kFirstPiece)) {
      std::lock_guard lock(pool_mu_);
      if (!pool_.empty()) {
        rd_ = std::move(pool_.back());
        pool_.pop_back();
      }
    }
    rd_.clear();
    if (rd_.capacity() < n) rd_.reserve(n);
  }

  // The room a message that begins with this head will likely need, for the
  // layer to read it into: a large reply (a capture's megabyte) grown from
  // a few KB doubled and copied itself five times over, faulting in twice
  // its size. A large compressed frame is guessed at six times its size;
  // room the message does not reach is never touched, so a guess too large
  // costs no memory, and one too small grows as before. Small compressed
  // frames (events, most replies) start small as before, since their
  // messages are kept with their room.
  void sizeFromHead(const detail::FrameHead& h) {
    if (h.opcode != 1 && h.opcode != 2) return;
    const bool compressed = (h.rsv & 4) != 0;
    if (compressed && h.length < kHintedMin) return;
    uint64_t want = compressed ? 6 * h.length + 65536 : h.length;
    if (limit_ > 0) want = std::min<uint64_t>(want, uint64_t(limit_) + 1);
    size_hint_ = size_t(std::min<uint64_t>(want, kHintMax));
  }

  // Reads the next piece of the message straight into its own string,
  // which grows without being zero-filled first. A message starts in a
  // recycled buffer when there is one, else in a small one: the first piece
  // holds at most what came with the frame's header. A large message starts
  // in the room its frame's head suggested (sizeFromHead).
  void readPiece() {
    size_t at = rd_.size();
    size_t room = limit_ > 0 ? size_t(limit_) - std::min(size_t(limit_), at) + 1 : 65536;
    size_t want = std::min<size_t>(65536, room);
    const size_t hint = std::exchange(size_hint_, 0);
    if (at == 0 && rd_.capacity() < kFirstPiece) {
      std::lock_guard lock(pool_mu_);
      if (!pool_.empty()) {
        rd_ = std::move(pool_.back());
        pool_.pop_back();
      }
    }
    // The buffer grows only once what is left of it is less than a small
    // piece: an inflated reply comes a few kilobytes per read, and asking
    // for a whole read's worth of room each time grew a 20 KB message's
    // buffer past the allocator's mapping threshold (a fresh mapping and
    // its page faults for every such message). A message whose head gave
    // a hint starts with that room.
    size_t need = at + (at == 0 ? std::max(std::min(want, kFirstPiece), hint) : want);
    if (rd_.capacity() - at < std::min(want, kFirstPiece) || rd_.capacity() < at + hint) {
      rd_.reserve(std::max(need, at == 0 ? need : 2 * rd_.capacity()));
    }
    size_t chunk = std::min(want, rd_.capacity() - at);
    rd_.resize_and_overwrite(at + chunk, [](char*, size_t n) { return n; });
    ws_.async_read_some(net::buffer(rd_.data() + at, chunk), [self = shared_from_this(), at](beast::error_code ec,
                                                                                             size_t n) {
      self->rd_.resize(at + n);
      if (ec) return self->fail(self->readError(ec));
      if (self->limit_ > 0 && int64_t(self->rd_.size()) > self->limit_) {
        // Counted after inflation, so a small compressed frame cannot
        // grow a message past the limit.
        base::Error err = base::MakeError<ReadLimitError>(self->limit_);
        std::string reason = err.message();
        return self->failClosing(websocket::close_code::too_big, reason, std::move(err));
      }
      if (!self->ws_.is_message_done()) return self->readPiece();
      Message m;
      m.binary = self->ws_.got_binary();
      m.data = std::move(self->rd_);
      self->rd_ = std::string();
      self->reading_ = false;
      if (!self->deliver_(std::move(m))) {
        self->paused_ = true;
        return;
      }
      self->startRead();
    });
  }

  // On the strand: a message this side refuses ends the reading with err,
  // and the close goes out with the refusal's own status and reason.
  void failClosing(websocket::close_code code, const std::string& reason, base::Error err) {
    // A close already on its way (this side's own, begun while the read was
    // out) carries on; the layer takes one close at a time.
    if (close_started_ || closed_) return fail(std::move(err));
    close_started_ = true;
    no_own_.store(true);
    armCloseBound(ws_.next_layer().progress());
    dropLayerCloseTimeout();
    ws_.async_close(websocket::close_reason(code, reason), [self = shared_from_this()](beast::error_code) {
      self->close_timer_.cancel();
      self->dropNow();
    });
    fail(std::move(err));
  }

  // ---- reads on the owner's thread (Conn::ReadDirect)
  //
  // The reading moves at a message boundary, when the strand has nothing
  // pending and every unread byte is in the read-ahead, and comes back at
  // a frame's start, with the read-ahead holding what the owner read past
  // it. direct_state_ says who may touch the read side: the strand while
  // off, nobody while idle (either side may take it), the owner while busy.
  // Whoever moves it from idle to off, or the owner from busy to off, has
  // the strand resume its reading, exactly once per grant.

  static constexpr int kDirectOff = 0, kDirectIdle = 1, kDirectBusy = 2;

  bool directMovable() {
    return client_ && !ws_.next_layer().tls() && !deflate_on_ && !closed_ && !close_started_ && !failed_ &&
           !pending_close_ && !no_own_.load();
  }

  // On the strand, at a message boundary with nothing pending.
  bool grantDirect() {
    auto& s = ws_.next_layer();
    if (!directMovable() || !s.ownReadable()) return false;
    direct_on_ = true;
    reading_ = false;
    direct_limit_ = limit_;
    s.leaseRead();
    direct_yield_.store(false);
    direct_state_.store(kDirectIdle);
    auto granted = std::move(direct_granted_);
    direct_granted_ = nullptr;
    granted();
    return true;
  }

  // On the strand: the reading back at once when the owner is not reading,
  // else at its next frame's start (its wait is woken for that).
  void reclaimDirect() {
    if (!direct_on_) return;
    direct_yield_.store(true);
    int idle = kDirectIdle;
    if (direct_state_.compare_exchange_strong(idle, kDirectOff)) return resumeAfterDirect();
    if (idle == kDirectBusy) {
      uint64_t one = 1;
      (void)!::write(direct_wake_.get(), &one, sizeof one);
    }
  }

  void reclaimIdleDirect() {
    int idle = kDirectIdle;
    if (direct_on_ && direct_state_.compare_exchange_strong(idle, kDirectOff)) resumeAfterDirect();
  }

  void postDirectResume() {
    net::post(strand_, [self = shared_from_this()] { self->resumeAfterDirect(); });
  }

  // On the strand, once per grant: the strand reads again from where the
  // owner left, and what waited for that goes on.
  void resumeAfterDirect() {
    direct_on_ = false;
    direct_yield_.store(false);
    ws_.next_layer().endLease();
    startRead();
    startPendingClose();
  }

  // The owner's: it gives the reading back at this frame's start.
  std::optional<size_t> giveDirectBack() {
    direct_state_.store(kDirectOff);
    postDirectResume();
    return std::nullopt;
  }

  // The owner's, after a whole message: the reading stays with it unless
  // the strand asked for it meanwhile.
  std::optional<size_t> leaveDirect(size_t n) {
    direct_state_.store(kDirectIdle);
    if (direct_yield_.load()) EndDirectRead();
    return n;
  }

  // Waits for the socket to have bytes; between frames also for the
  // strand's wish to take the reading back. false: that wish, or an error.
  bool directWait(bool between) {
    if (between && direct_yield_.load()) return false;
    pollfd fds[2] = {{ws_.next_layer().nativeFd(), POLLIN, 0}, {direct_wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(direct_wake_.get(), &v, sizeof v);
    }
    return true;
  }

  // One receive for the owner, by recv (which does not wait), waiting as
  // directWait does. -1: the end of the stream, an error, or the strand's
  // wish.
  template <class Recv>
  ssize_t directRecvWith(Recv recv, bool between) {
    for (;;) {
      ssize_t got = recv();
      if (got > 0) return got;
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
      if (!directWait(between)) return -1;
    }
  }
  ssize_t directRecv(char* p1, size_t n1, char* p2, size_t n2, bool between, size_t aheadMax = SIZE_MAX) {
    return directRecvWith([&] { return ws_.next_layer().recvOwn(p1, n1, p2, n2, aheadMax); }, between);
  }

  // The payload of the binary frame with head h, which starts the
  // read-ahead: its first bytes into buf, the rest into rest. Only what
  // came in with the head (or with an earlier receive) is copied; the rest
  // goes there straight from the socket.
  std::optional<size_t> directPayload(const detail::FrameHead& h, std::span<char> buf, std::string& rest) {
    auto& s = ws_.next_layer();
    size_t len = size_t(h.length);
    size_t first = std::min(len, buf.size());
    // Sized by hand: GCC 12's library hands the operation the grown
    // capacity, not the size asked for, when the string grows, and a rest
    // longer than the payload would take the next frame's bytes as its own.
    const size_t restLen = len - first;
    rest.resize_and_overwrite(restLen, [restLen](char*, size_t) { return restLen; });
    s.consume(h.size);
    size_t got = 0;
    while (got < len) {
      if (s.aheadSize() > 0) {
        size_t k = std::min(s.aheadSize(), len - got);
        const char* from = reinterpret_cast<const char*>(s.ahead());
        size_t inBuf = got < first ? std::min(k, first - got) : 0;
        if (inBuf > 0) std::memcpy(buf.data() + got, from, inBuf);
        if (k > inBuf) std::memcpy(rest.data() + (got + inBuf - first), from + inBuf, k - inBuf);
        s.consume(k);
        got += k;
        continue;
      }
      bool inFirst = got < first;
      size_t restAt = inFirst ? 0 : got - first;
      ssize_t r = directRecv(inFirst ? buf.data() + got : nullptr, inFirst ? first - got : 0, rest.data() + restAt,
                             rest.size() - restAt, false, directAheadMax(len));
      if (r < 0) return giveDirectBack();
      got += std::min(size_t(r), len - got);
    }
    direct_guess_.follow(h);
    return leaveDirect(len);
  }

  // A frame like the last, read with its payload straight into buf. Its
  // length; 0 when the stream ended or failed or the strand wants the
  // reading; nullopt when the guess was wrong (the bytes are then back in
  // the read-ahead, as an ordinary receive would have left them).
  std::optional<size_t> directPredicted(std::span<char> buf, std::string& rest) {
    auto& s = ws_.next_layer();
    size_t hdr = direct_guess_.head, len = direct_guess_.len;
    ssize_t got = directRecvWith([&] { return s.recvPredicted(hdr, buf.data(), len, directAheadMax(len)); }, true);
    if (got < 0) return size_t(0);
    size_t r = size_t(got) > hdr ? std::min(size_t(got) - hdr, len) : 0;
    detail::FrameHead h;
    if (!direct_guess_.matches(s, false, direct_limit_, h)) {
      s.undoPredicted(buf.data(), r);
      direct_guess_.len = 0;
      return std::nullopt;
    }
    s.keepPredicted();
    rest.clear();
    while (r < len) {
      ssize_t k = directRecv(buf.data() + r, len - r, nullptr, 0, false, directAheadMax(len));
      if (k < 0) return size_t(0);
      r += std::min(size_t(k), len - r);
    }
    return len;
  }

  // What a receive that ends a long payload takes of the bytes behind it:
  // the next frame's head, so that its payload too comes straight from the
  // socket rather than through the read-ahead. Behind short frames, as
  // much as there is, which takes a run of them in one receive.
  static size_t directAheadMax(size_t len) { return len >= kPredictMin ? kMaxFrameHead : SIZE_MAX; }
  static constexpr size_t kMaxFrameHead = 14;

  void fail(base::Error err) {
    reading_ = false;
    failed_ = true;
    no_own_.store(true);
    answerPing(err);
    // The last delivery. A server's receiver holds its owner, which holds
    // this connection, so its callback goes with it; kept, it would keep
    // both for ever. A client's receiver holds itself weakly, and its
    // connection still answers through the callback after the failure.
    if (client_) {
      if (deliver_) deliver_(base::Unexpected(std::move(err)));
    } else if (auto deliver = std::exchange(deliver_, nullptr)) {
      deliver(base::Unexpected(std::move(err)));
    }
  }

  Strand strand_;
  websocket::stream<detail::CountingStream> ws_;
  std::shared_ptr<Meter> meter_;
  net::steady_timer close_timer_;
  std::string rd_;  // the message being read
  // Reads of our own, on the strand: a binary frame whose payload is still
  // coming, and a close asked for meanwhile (it starts once the frame is in).
  std::string pred_;  // the payload of a predicted read
  FrameGuess guess_;
  bool own_mid_ = false;
  bool own_waiting_ = false;  // for the socket to have bytes; own_gen_ names the wait
  uint64_t own_gen_ = 0;
  size_t own_got_ = 0;
  detail::FrameHead own_head_;
  std::function<void()> pending_close_;
  // Reads on the owner's thread: the strand's view (direct_on_: the
  // reading is away), and the owner's while it holds the reading.
  bool direct_on_ = false;
  std::move_only_function<void()> direct_granted_;  // asked for and not yet granted
  base::Fd direct_wake_;                            // wakes an owner's wait
  std::atomic<int> direct_state_{kDirectOff};
  std::atomic<bool> direct_yield_{false};  // the strand wants the reading back
  int64_t direct_limit_ = 0;
  FrameGuess direct_guess_;
  // The room of the next message the layer reads, from its frame's head; 0:
  // none.
  static constexpr size_t kHintMax = 64 << 20;  // above the largest read limit a client sets
  static constexpr uint64_t kHintedMin = 16 << 10;
  size_t size_hint_ = 0;
  // Recycled message buffers: a few, of the sizes a data stream's messages
  // have, so that an idle connection holds little.
  static constexpr size_t kFirstPiece = 4096;
  static constexpr size_t kPooledMax = 256 << 10;
  static constexpr size_t kPoolSize = 8;
  std::mutex pool_mu_;
  std::vector<std::string> pool_;
  std::string subprotocol_;
  bool client_ = false;
  // On the strand.
  int64_t limit_ = 32768;
  // The peer deflates each message with an empty history (set in the
  // handshake): a whole compressed message is inflated here at once.
  bool inflate_whole_ = false;
  static constexpr size_t kWholeRoomFrom = 16 << 10;  // compressed bytes
  std::string utf8_reason_;  // the close reason for text that is not UTF-8
  std::function<bool(base::Result<Message>)> deliver_;
  bool reading_ = false, paused_ = false, failed_ = false;
  bool closed_ = false, close_started_ = false;
  std::atomic<bool> peer_closed_{false};  // the peer's close frame was read whole
  // Writes, under qmu_ (the flags above them are set before any write).
  bool deflate_on_ = false;  // agreed in the handshake
  bool own_deflate_ = false;  // the listening side deflates large text messages itself
  size_t threshold_ = 512;
  bool auto_fragment_ = false;
  std::atomic<bool> no_own_{false};  // a close began, the peer closed, or reading failed
  uint64_t mask_state_ = 1;          // the writer's (the one holding writing_)
  std::mutex qmu_;
  bool writing_ = false;
  std::deque<Pending> writes_;
  std::move_only_function<void(base::Error)> ping_;
  uint64_t ping_id_ = 0;
  std::atomic<uint64_t> ping_ids_{0};
};

// The socket on the loop; fd is closed when the loop cannot take it.
base::Result<Socket> adopt(const Strand& strand, base::Fd fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int family = AF_UNIX;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) family = ss.ss_family;
  Socket s(strand);
  beast::error_code ec;
  s.assign(net::generic::stream_protocol(family, SOCK_STREAM), fd.get(), ec);
  if (ec) return base::Unexpected(base::Wrap(beastError(ec), "watching the connection"));
  (void)fd.Release();
  return s;
}

void answerRefusal(int fd, int status, std::string_view text) {
  std::string body = fmt::format("{{\"error\":{}}}", base::Quote(text));
  std::string res = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      status == 403 ? "Forbidden" : "Bad Request", body.size(), body);
  size_t off = 0;
  while (off < res.size()) {
    ssize_t n = ::send(fd, res.data() + off, res.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Accept(base::Fd fd, std::string buffered, const UpgradeRequest& request,
                                           const AcceptOptions& opts) {
  std::string origin = request.Header("Origin");
  if (!OriginAllowed(origin, request.Header("Host"), opts.OriginPatterns)) {
    std::string text = fmt::format("request Origin {} is not authorized for Host {}", base::Quote(origin),
                                   base::Quote(request.Header("Host")));
    answerRefusal(fd.get(), 403, text);
    return base::Unexpected(base::MakeError<AcceptError>(403, text));
  }
  auto ioc = watchingContext();
  if (!ioc) {
    answerRefusal(fd.get(), 503, ioc.error().message());
    return base::Unexpected(base::MakeError<AcceptError>(503, ioc.error().message()));
  }
  Strand strand = net::make_strand(**ioc);
  JOV_ASSIGN_OR_RETURN(Socket sock, adopt(strand, std::move(fd)));
  auto c = std::make_shared<Connection>(strand, std::move(sock), std::move(buffered), opts.meter);
  JOV_CHECK_ERR(c->accept(request, opts));
  return std::shared_ptr<Conn>(std::move(c));
}

base::Result<std::shared_ptr<Conn>> AcceptFd(base::Fd fd, const AcceptOptions& opts) {
  auto got = ReadRequest(fd.get(), std::chrono::seconds(10));
  if (!got) {
    std::string text = got.error().message();
    answerRefusal(fd.get(), 400, text);
    return base::Unexpected(base::MakeError<AcceptError>(400, text));
  }
  return Accept(std::move(fd), std::move(got->Buffered), got->Request, opts);
}

base::Result<net::io_context*> IOContext() { return watchingContext(); }

void SleepAfterHandlers() { sleepWhenIdle = true; }

void StartIO() { (void)watchingContext(); }

ssl::context& NativeTLSContext(TLSClientConfig& c) { return static_cast<TLSClientConfigImpl&>(c).ctx; }

base::Result<std::shared_ptr<TLSClientConfig>> NewTLSClientConfig(std::string_view rootCAs) {
  ioContext();  // OpenSSL's exit handler is in place before anything of it is made
  if (std::string why; !base::openssl::Loadable(base::openssl::Library::kSsl, &why)) {
    return base::Unexpected(base::Errorf("setting up TLS: {}", why));
  }
  static const bool ssl = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)ssl;
  auto c = std::make_shared<TLSClientConfigImpl>();
  beast::error_code ec;
  c->ctx.set_verify_mode(ssl::verify_peer, ec);
  if (rootCAs.empty()) {
    c->ctx.set_default_verify_paths(ec);
  } else {
    c->ctx.add_certificate_authority(net::buffer(rootCAs.data(), rootCAs.size()), ec);
  }
  if (ec) return base::Unexpected(base::Errorf("setting up TLS: {}", beastError(ec)));
  return std::shared_ptr<TLSClientConfig>(std::move(c));
}

base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, base::Fd fd, const DialOptions& opts) {
  if (ctx.IsDone()) return base::Unexpected(base::Cause(ctx));
  JOV_ASSIGN_OR_RETURN(net::io_context * ioc, watchingContext());
  Strand strand = net::make_strand(*ioc);
  JOV_ASSIGN_OR_RETURN(Socket sock, adopt(strand, std::move(fd)));
  auto c = std::make_shared<Connection>(strand, std::move(sock), std::string(), opts.meter);
  JOV_CHECK_ERR(c->dial(ctx, opts));
  return std::shared_ptr<Conn>(std::move(c));
}

}  // namespace internal::wsconn
