// 256 MiB through two relays, TCP -> Listener relay -> in-memory stream ->
// Dialer relay -> TCP, beside a direct loopback TCP copy of the same bytes
// in the same run (a writer, one connection, a reader). Compare
// bytes_per_second of BM_Relayed with BM_Direct; BM_TwoHopProxy shows what
// the relayed path's second loopback connection costs by itself.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/io/io.h"
#include "base/sync/task.h"
#include "internal/streamrelay/streamrelay.h"

namespace {

namespace sr = internal::streamrelay;

// Bytes moved in each iteration. The benchmarks compare the reader's count with it and report a
// short copy as an error.
constexpr size_t kTotal = 256u << 20;
constexpr size_t kChunk = 64 * 1024;

// One direction of an in-memory stream: a bounded byte queue, which wakes
// the other side only when it waits.
class pipeBuf {
 public:
  // Blocks while the queue is empty and open, then returns what is there, up to buf.size(), so a
  // short read is normal. Bytes queued before Close are still delivered: end of file comes only
  // once size_ is 0.
  base::Result<size_t> Read(std::span<uint8_t> buf) {
    std::unique_lock l(mu_);
    if (size_ == 0 && !closed_) {
      // Changed only under mu_, which the wait releases, so a writer holding the lock sees a
      // nonzero count exactly when a reader still has to be woken.
      readers_++;
      readable_.wait(l, [&] { return size_ > 0 || closed_; });
      readers_--;
    }
    if (size_ == 0) return base::Unexpected(base::ErrEOF);
    size_t n = std::min(buf.size(), size_);
    for (size_t i = 0; i < n;) {
      // The queue wraps, so a copy may take two runs. With head_ at 1,048,000 and n = 1,000, the
      // first run takes the 576 bytes up to the end, head_ becomes 0, and the second takes the
      // other 424.
      size_t run = std::min(n - i, data_.size() - head_);
      std::memcpy(buf.data() + i, data_.data() + head_, run);
      head_ = (head_ + run) % data_.size();
      i += run;
    }
    size_ -= n;
    if (writers_ > 0) writable_.notify_one();  // a wake-up only for a waiting writer
    return n;
  }
  // Blocks only while the queue is full, then takes what fits and returns that count. The caller
  // must write the rest itself. After Close it fails even if there is room.
  base::Result<size_t> Write(std::span<const uint8_t> d) {
    std::unique_lock l(mu_);
    if (size_ == data_.size() && !closed_) {
      writers_++;
      writable_.wait(l, [&] { return size_ < data_.size() || closed_; });
      writers_--;
    }
    if (closed_) return base::Unexpected(base::ErrClosedPipe);
    size_t n = std::min(d.size(), data_.size() - size_);
    for (size_t i = 0; i < n;) {
      // Computed anew on each pass, because size_ has grown. With head_ 1,000,000 and size_ 40,000
      // the tail is 1,040,000, so at most 8,576 bytes fit before the end and the next pass starts
      // at 0.
      size_t tail = (head_ + size_) % data_.size();
      size_t run = std::min(n - i, data_.size() - tail);
      std::memcpy(data_.data() + tail, d.data() + i, run);
      size_ += run;
      i += run;
    }
    if (readers_ > 0) readable_.notify_one();
    return n;
  }
  // Wakes all waiters of both kinds: readers drain what is left and then get end of file, writers
  // get ErrClosedPipe. Calling it twice does no harm.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    readable_.notify_all();
    writable_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable readable_, writable_;
  int readers_ = 0, writers_ = 0;
  // Fixed capacity of 1 MiB. It must not be resized while in use, since the head and tail
  // positions are taken modulo its size.
  std::vector<uint8_t> data_ = std::vector<uint8_t>(1 << 20);
  // size_ is kept beside head_ because a full and an empty queue would have the same head and tail
  // position.
  size_t head_ = 0, size_ = 0;
  bool closed_ = false;
};

// One end of a two-way stream. Two ends share the same two queues crosswise: what one writes to
// out_, the other reads from its in_.
class memEnd final : public sr::Stream, public sr::Closer {
 public:
  memEnd(std::shared_ptr<pipeBuf> in, std::shared_ptr<pipeBuf> out) : in_(std::move(in)), out_(std::move(out)) {}
  // Ends only the outgoing direction. The peer reads the queued bytes and then end of file, while
  // this end can still read replies from in_.
  base::Error CloseWrite() override {
    out_->Close();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return in_->Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return out_->Write(d); }
  // Closes both queues, so a Read or Write blocked at either end returns.
  base::Error Close() override {
    in_->Close();
    out_->Close();
    return {};
  }

 private:
  std::shared_ptr<pipeBuf> in_, out_;
};

// Binds to port 0, so the kernel picks a free port, and hands that port back through the argument.
// The socket already listens on return, so a client may connect before accept is called.
base::Fd listenLoopback(uint16_t& port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  base::AddrPort ap(base::IPAddr::V4({127, 0, 0, 1}), 0);
  sockaddr_storage ss;
  socklen_t len = ap.ToSockaddr(ss);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
  ::listen(fd.get(), 16);
  // getsockname reads len as the room available, so it goes back to the full buffer size first.
  len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port = base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Port();
  return fd;
}

base::Fd dialLoopback(uint16_t port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  base::AddrPort ap(base::IPAddr::V4({127, 0, 0, 1}), port);
  sockaddr_storage ss;
  socklen_t len = ap.ToSockaddr(ss);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
  return fd;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that would
// end the process. The final shutdown gives the reader its end of file while the socket stays open
// for reading.
void writeTotal(int fd) {
  std::vector<char> buf(kChunk, 'x');
  size_t left = kTotal;
  while (left > 0) {
    ssize_t n = ::send(fd, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
    if (n <= 0) return;
    left -= static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

// End of file and an error both end the count, so the caller has to compare the total.
size_t readAll(int fd) {
  std::vector<char> buf(kChunk);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

void BM_Direct(benchmark::State& state) {
  for (auto _ : state) {
    uint16_t port = 0;
    base::Fd ln = listenLoopback(port);
    std::thread writer([port] {
      base::Fd c = dialLoopback(port);
      writeTotal(c.get());
      // Holds the connection open until the other side closes.
      readAll(c.get());
    });
    base::Fd conn(::accept(ln.get(), nullptr, nullptr));
    size_t got = readAll(conn.get());
    // Must come before the join: the writer thread sits in readAll until this connection closes.
    conn.Reset();
    writer.join();
    if (got != kTotal) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_Relayed(benchmark::State& state) {
  for (auto _ : state) {
    // The sink the dialer connects to.
    uint16_t sinkPort = 0;
    base::Fd sink = listenLoopback(sinkPort);
    auto dialer = sr::NewDialer("127.0.0.1", sinkPort, "", std::chrono::seconds(0));
    auto ab = std::make_shared<pipeBuf>(), ba = std::make_shared<pipeBuf>();
    // Reads ba and writes ab; dialSide does the reverse, so the payload travels through ab and the
    // end of the reply direction through ba.
    auto listenSide = std::make_shared<memEnd>(ba, ab);
    auto dialSide = std::make_shared<memEnd>(ab, ba);
    auto l = sr::Listen(base::AddrPort(base::IPAddr::V4({127, 0, 0, 1}), 0), "", 1, std::chrono::seconds(0),
                        [&](const base::Context&, base::AddrPort) -> base::Result<sr::StreamPtr> {
                          // Serving runs in its own task so that this callback can return the
                          // listener's end at once. The dialer and dialSide are captured by value,
                          // so the task keeps its own copies.
                          base::Go([d = *dialer, dialSide] { (void)d.Serve(base::Background(), dialSide); });
                          return sr::StreamPtr(listenSide);
                        });
    if (!l || !dialer) {
      state.SkipWithError("setup");
      return;
    }
    std::thread serve([&] { (void)(*l)->Serve(base::Background()); });
    std::thread writer([&] {
      base::Fd c = dialLoopback((*l)->Address().ip.Port());
      writeTotal(c.get());
      readAll(c.get());
    });
    base::Fd conn(::accept(sink.get(), nullptr, nullptr));
    size_t got = readAll(conn.get());
    ::shutdown(conn.get(), SHUT_WR);
    // The shutdown just above travels back through both relays and ends the writer's readAll.
    // Without it this join would wait.
    writer.join();
    (void)(*l)->Close();
    // Serve runs until the listener is closed, so Close comes before this join.
    serve.join();
    if (got != kTotal) state.SkipWithError("short copy");
  }
  // The payload is counted once, although it crosses two TCP connections.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// What the two loopback hops of the relayed path cost by themselves: a bare
// proxy thread copying from one connection into another with read(2) and
// write(2), no stream in between. Not a goal, a floor for the reading.
void BM_TwoHopProxy(benchmark::State& state) {
  for (auto _ : state) {
    uint16_t inPort = 0, outPort = 0;
    base::Fd in = listenLoopback(inPort), out = listenLoopback(outPort);
    std::thread writer([inPort] {
      base::Fd c = dialLoopback(inPort);
      writeTotal(c.get());
      readAll(c.get());
    });
    std::thread proxy([&] {
      base::Fd a(::accept(in.get(), nullptr, nullptr));
      base::Fd b = dialLoopback(outPort);
      std::vector<char> buf(kChunk);
      for (;;) {
        ssize_t n = ::recv(a.get(), buf.data(), buf.size(), 0);
        if (n <= 0) break;
        // send may take only part of the buffer, so the rest is offered again before the next
        // recv.
        for (ssize_t done = 0; done < n;) {
          ssize_t w = ::send(b.get(), buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) return;
          done += w;
        }
      }
      ::shutdown(b.get(), SHUT_WR);
      // Waits for the sink to close. Leaving the lambda then closes the inbound connection, which
      // releases the writer; hence the order below: reset, join the proxy, join the writer.
      readAll(b.get());
    });
    base::Fd conn(::accept(out.get(), nullptr, nullptr));
    size_t got = readAll(conn.get());
    conn.Reset();
    proxy.join();
    writer.join();
    if (got != kTotal) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Wall time is used here because much of the work runs on threads other than the one being timed.
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TwoHopProxy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Relayed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
