// The server end's bridge on the process's I/O loop. A device's request
// reaches the WebSocket connection that answers it on that same loop: the
// loop that reads the relay link writes the local socket and then reads the
// other end of it itself, with no thread woken between the two. The answer
// is sealed and sent by the API worker that writes it (through the sink
// below); only what the sink refuses goes back through the socket, which
// the loop reads. With a task per direction each message woke one thread
// more on its way in and one more on its way out, at tens of microseconds
// each on a virtual machine, and an answer through the socket wakes the
// loop once more.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/sync/cpus.h"
#include "base/sync/task.h"
#include "internal/pairing/relay/link.h"
#include "internal/wsconn/native.h"

namespace internal::pairing::relay {

namespace {

namespace net = boost::asio;
using Descriptor = net::posix::stream_descriptor;

// The bridge is also the sink of the WebSocket connection over its local
// socket (wsconn::FrameSink): an API worker's answer is sealed and written
// to the link on the worker's own thread, so the loop is not woken to read
// it back out of the socket pair. The send side is shared under upMu_: the
// loop reads the socket and seals what it read as one step under it, and
// the sink takes a frame only when the socket holds nothing and no message
// is part-written, so a frame never overtakes bytes written before it. A
// frame that TLS cannot take whole at once stays with the loop to finish,
// and until it is done frames go through the socket as before: a worker
// never waits for a device that stopped reading.
class loopBridge : public std::enable_shared_from_this<loopBridge>, public wsconn::FrameSink {
 public:
  loopBridge(net::io_context& ioc, std::shared_ptr<TLSConn> link, Transport t, base::Fd local,
             std::shared_ptr<ConnEnd> end, std::function<void()> done)
      : ioc_(ioc),
        link_(std::move(link)),
        t_(std::move(t)),
        local_(std::move(local)),
        end_(std::move(end)),
        done_(std::move(done)),
        linkIO_(ioc),
        localIO_(ioc),
        closeIO_(ioc) {}

  // Registers the descriptors with the loop; false when it cannot take them.
  bool assign() {
    boost::system::error_code ec;
    linkIO_.assign(link_->fd(), ec);
    if (!ec) localIO_.assign(local_.get(), ec);
    if (!ec) closeIO_.assign(link_->closeFd(), ec);
    if (!ec) return true;
    for (Descriptor* d : {&linkIO_, &localIO_, &closeIO_}) {
      if (d->is_open()) (void)d->release();
    }
    return false;
  }

  // For a bridge the loop could not take: the parts back.
  void giveBack(std::shared_ptr<TLSConn>& link, Transport& t, base::Fd& local, std::shared_ptr<ConnEnd>& end,
                std::function<void()>& done) {
    link = std::move(link_);
    t = std::move(t_);
    local = std::move(local_);
    end = std::move(end_);
    done = std::move(done_);
  }

  void start() {
    // A link closed from outside (a dropped device, a closing server end)
    // must also end a local side that is only waiting to send.
    closeIO_.async_wait(Descriptor::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && !self->finished_) ::shutdown(self->local_.get(), SHUT_RDWR);
    });
    down();
    up();
  }

 private:
  // Tunnel bytes to the local socket, one message at a time: the next is
  // read from the link only once the last is all in the socket, so
  // back-pressure is the kernel's. A message that does not authenticate
  // ends the connection both ways.
  void down() {
    // Whether the socket may hold bytes that TLS has not taken yet: on the
    // way in from a wait, yes. Once a message went out, a device's next one
    // usually waits for its answer, so a read would only say "not yet":
    // unless TLS holds more, the loop waits, which returns at once for
    // bytes already there.
    bool fresh = true;
    for (;;) {
      if (outAt_ < out_.size()) {
        ssize_t n = ::send(local_.get(), out_.data() + outAt_, out_.size() - outAt_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          localIO_.async_wait(Descriptor::wait_write, step(&loopBridge::down));
          return;
        }
        if (n < 0) {
          // The local side is gone: nothing more can be delivered.
          endDown(SHUT_RDWR);
          return;
        }
        outAt_ += size_t(n);
        continue;
      }
      size_t used = 0;
      base::Result<std::string_view> msg = TakeMessage(in_, used);
      if (!msg) {
        endDown(SHUT_RDWR);
        return;
      }
      if (used > 0) {
        out_.clear();
        outAt_ = 0;
        base::Error err = t_.recv().DecryptWithAd({}, *msg, out_);
        in_.erase(0, used);
        if (err) {
          link_->Close();
          endDown(SHUT_RDWR);
          return;
        }
        if (out_.empty()) {
          endDown(SHUT_WR);  // the device's half close
          return;
        }
        fresh = false;
        continue;
      }
      if (!fresh && !link_->Buffered()) {
        // The message's handlers wake the thread that answers it, and the
        // device's next message comes a round trip through the relay
        // later: nothing the loop's short look could catch.
        wsconn::SleepAfterHandlers();
        linkIO_.async_wait(Descriptor::wait_read, step(&loopBridge::down));
        return;
      }
      TLSConn::Attempt r = link_->TryRead(readBuf_);
      if (r.n > 0) {
        in_.append(readBuf_.data(), r.n);
        continue;
      }
      if (r.want != 0) {
        linkIO_.async_wait(r.want == POLLIN ? Descriptor::wait_read : Descriptor::wait_write, step(&loopBridge::down));
        return;
      }
      endDown(SHUT_RDWR);  // the link ended, or was closed
      return;
    }
  }

  // Local bytes into the tunnel. The end of the local stream goes out as an
  // empty message, the tunnel's half close.
  void up() {
    std::unique_lock lock(upMu_);
    if (upEnded_) return;
    for (;;) {
      if (frameAt_ < frame_.size()) {
        // A write that has to wait is made again with the same bytes.
        TLSConn::Attempt r = link_->TryWrite(std::string_view(frame_).substr(frameAt_));
        if (r.want != 0) {
          waitLink(r.want);
          return;
        }
        if (r.err) {
          ::shutdown(local_.get(), SHUT_RDWR);
          lock.unlock();
          endUp();
          return;
        }
        frameAt_ += r.n;
        // The relay's reader of the link is woken, maybe onto this CPU.
        wsconn::SleepAfterHandlers();
        continue;
      }
      if (sentEnd_) {
        lock.unlock();
        endUp();
        return;
      }
      // Read under the lock and sealed before it is let go: a frame the
      // sink took in between would go out before these bytes.
      upBuf_.resize(kMaxPlaintext);
      ssize_t n = ::recv(local_.get(), upBuf_.data(), upBuf_.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waitLocal();
        return;
      }
      if (n < 0) {
        link_->Close();
        lock.unlock();
        endUp();
        return;
      }
      frameAt_ = 0;
      if (t_.send().SealMessage(std::string_view(upBuf_.data(), size_t(n)), frame_)) {
        frame_.clear();
        link_->Close();
        ::shutdown(local_.get(), SHUT_RDWR);
        lock.unlock();
        endUp();
        return;
      }
      if (n == 0) sentEnd_ = true;
    }
  }

  // At most one wait of each kind at a time: a frame the sink leaves makes
  // the loop run up beside its wait for the socket.
  void waitLink(short want) {
    if (upWaitsLink_) return;
    upWaitsLink_ = true;
    linkIO_.async_wait(want == POLLIN ? Descriptor::wait_read : Descriptor::wait_write,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         self->upWaitsLink_ = false;
                         if (ec == net::error::operation_aborted || self->finished_) return;
                         self->up();
                       });
  }

  void waitLocal() {
    if (upWaitsLocal_) return;
    upWaitsLocal_ = true;
    localIO_.async_wait(Descriptor::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->upWaitsLocal_ = false;
      if (ec == net::error::operation_aborted || self->finished_) return;
      self->up();
    });
  }

 public:
  // On the writer's thread; never waits.
  bool TakeFrame(std::string_view head, std::string_view payload) override {
    size_t n = head.size() + payload.size();
    if (n == 0 || n > kMaxPlaintext) return false;
    std::lock_guard lock(upMu_);
    if (upEnded_ || sentEnd_ || frameAt_ < frame_.size()) return false;
    // Bytes in the socket go first; and a socket whose input has ended
    // (shut down from the tunnel's side, or by the writer) takes nothing
    // more this way either.
    char c;
    ssize_t k = ::recv(local_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (k >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    sinkBuf_.assign(head);
    sinkBuf_.append(payload);
    if (t_.send().SealMessage(sinkBuf_, frame_)) {
      frame_.clear();
      return false;  // the socket's way ends the connection
    }
    frameAt_ = 0;
    TLSConn::Attempt r = link_->TryWrite(frame_);
    if (r.want == 0 && !r.err) frameAt_ = r.n;
    if (frameAt_ > 0) {
      // The relay's reader of the link is woken, maybe onto this CPU: the
      // writer's thread (a task, or the loop) sleeps at once when it is
      // next idle, rather than hold it off with a spin.
      base::SleepWithoutSpin();
      wsconn::SleepAfterHandlers();
    }
    if (frameAt_ == frame_.size()) return true;
    // TLS holds the frame until the socket takes the rest, took only part
    // of it, or failed: the loop goes on with it as with one of its own.
    net::post(ioc_, [self = shared_from_this()] {
      if (!self->finished_) self->up();
    });
    return true;
  }

 private:
  std::function<void(const boost::system::error_code&)> step(void (loopBridge::*fn)()) {
    return [self = shared_from_this(), fn](const boost::system::error_code& ec) {
      if (ec == net::error::operation_aborted || self->finished_) return;
      ((*self).*fn)();
    };
  }

  void endDown(int how) {
    ::shutdown(local_.get(), how);
    downDone_ = true;
    if (upDone_) finish();
  }

  void endUp() {
    {
      std::lock_guard lock(upMu_);
      upEnded_ = true;
    }
    upDone_ = true;
    if (downDone_) finish();
  }

  // Both directions have ended: the link closes and the end is told before
  // the local socket closes.
  void finish() {
    finished_ = true;
    boost::system::error_code ignored;
    for (Descriptor* d : {&linkIO_, &localIO_, &closeIO_}) {
      d->cancel(ignored);
      (void)d->release();  // the descriptors belong to the link and to local_
    }
    link_->Close();
    if (end_) end_->End();
    local_.Reset();
    if (done_) std::exchange(done_, nullptr)();
  }

  net::io_context& ioc_;
  std::shared_ptr<TLSConn> link_;
  Transport t_;  // its send side under upMu_
  base::Fd local_;
  std::shared_ptr<ConnEnd> end_;
  std::function<void()> done_;
  Descriptor linkIO_, localIO_, closeIO_;
  std::array<char, 16 * 1024> readBuf_;  // a TLS record's worth
  std::string in_, out_;                 // link bytes not yet taken; a message being delivered
  size_t outAt_ = 0;
  std::mutex upMu_;
  std::string upBuf_, sinkBuf_, frame_;  // under upMu_; frame_: a sealed message being sent
  size_t frameAt_ = 0;
  bool sentEnd_ = false;
  bool upEnded_ = false;  // nothing more goes out
  bool upWaitsLink_ = false, upWaitsLocal_ = false;
  bool downDone_ = false, upDone_ = false, finished_ = false;
};

}  // namespace

std::shared_ptr<wsconn::FrameSink> bridgeOnLoop(std::shared_ptr<TLSConn> link, Transport t, base::Fd local,
                                                std::shared_ptr<ConnEnd> end, std::function<void()> done) {
  auto ioc = wsconn::IOContext();
  if (ioc) {
    auto b = std::make_shared<loopBridge>(**ioc, std::move(link), std::move(t), std::move(local), std::move(end),
                                          std::move(done));
    if (b->assign()) {
      net::post(**ioc, [b] { b->start(); });
      return b;
    }
    b->giveBack(link, t, local, end, done);
  }
  // The loop could not be started (no descriptors left for it) or refused
  // a descriptor (out of memory for its registration): the connection
  // still gets its bridge, on tasks of its own.
  base::Go("tunnel-bridge", [link = std::move(link), t = std::move(t), local = std::move(local), end = std::move(end),
                             done = std::move(done)]() mutable {
    bridge(std::move(link), std::move(t), std::move(local), std::move(end));
    if (done) done();
  });
  return nullptr;
}

}  // namespace internal::pairing::relay
