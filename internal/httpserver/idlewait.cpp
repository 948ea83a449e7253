#include "internal/httpserver/idlewait.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/sync/task.h"
#include "internal/wsconn/native.h"

namespace internal::httpserver {
namespace {

namespace asio = boost::asio;

// Every step after the constructor runs on the I/O thread, so the
// descriptor, the timer and ended need no lock.
class readableWait final : public IdleWait, public std::enable_shared_from_this<readableWait> {
 public:
  readableWait(asio::io_context& ioc, int fd, std::chrono::steady_clock::time_point deadline,
               std::move_only_function<void(WaitEnd)> done)
      : sd_(ioc), timer_(ioc, deadline), fd_(fd), done_(std::move(done)) {}

  void start() {
    if (ended_) return;  // cancelled first
    boost::system::error_code ec;
    sd_.assign(fd_, ec);
    // A descriptor the loop cannot watch is left to the reader to try.
    if (ec) return end(WaitEnd::kReadable);
    sd_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const boost::system::error_code& e) {
      self->end(e == asio::error::operation_aborted ? WaitEnd::kCanceled : WaitEnd::kReadable);
    });
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      if (!e) self->end(WaitEnd::kTimeout);
    });
  }

  void Cancel() override {
    asio::post(sd_.get_executor(), [self = shared_from_this()] { self->end(WaitEnd::kCanceled); });
  }

 private:
  void end(WaitEnd why) {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    // Off the loop again, still open: the descriptor is the caller's.
    if (sd_.is_open()) (void)sd_.release();
    base::Go("http-conn", [done = std::move(done_), why]() mutable { done(why); });
  }

  asio::posix::stream_descriptor sd_;
  asio::steady_timer timer_;
  const int fd_;
  std::move_only_function<void(WaitEnd)> done_;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<IdleWait> WaitReadable(int fd, std::chrono::steady_clock::time_point deadline,
                                       std::move_only_function<void(WaitEnd)> done) {
  auto ioc = wsconn::IOContext();
  if (!ioc) return nullptr;
  auto w = std::make_shared<readableWait>(**ioc, fd, deadline, std::move(done));
  asio::post(**ioc, [w] { w->start(); });
  return w;
}

}  // namespace internal::httpserver
