#include "internal/stdiobridge/stdiobridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/io/deadline.h"
#include "base/sync/context.h"

namespace internal::stdiobridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bridge's input copy outlives run; its readers live as long as the
// test program, and are never destroyed: a copy may still be reading while
// the program exits.
base::FdReader& KeptReader(int fd) {
  static auto* readers = new std::deque<base::FdReader>;
  static std::mutex mu;
  std::lock_guard lock(mu);
  return readers->emplace_back(fd);
}

// A connection over two pipes: it cannot half-close, so the bridge drains.
class pipeConn final : public Conn {
 public:
  pipeConn(int readFd, int writeFd) : conn_(FdConnOverPipes(readFd, writeFd)) {}
  base::IOResult Read(std::span<char> buf) override { return reader_->Read(buf); }
  base::IOResult Write(std::string_view d) override { return writer_->Write(d); }
  base::Error Close() override {
    (void)reader_->Close();
    return {};
  }
  base::Error SetReadDeadline(Clock::time_point t) override { return reader_->SetReadDeadline(t); }

 private:
  struct pair {
    std::shared_ptr<Conn> r, w;
  };
  static pair FdConnOverPipes(int r, int w) { return {FdConn(base::Fd(r)), FdConn(base::Fd(w))}; }
  pair conn_;
  Conn* reader_ = conn_.r.get();
  Conn* writer_ = conn_.w.get();
};

std::pair<int, int> SocketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}
std::pair<int, int> Pipe() {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  return {p[0], p[1]};
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ReadUntilEOF(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(StdioBridge, WithHalfCloseTheWholeAnswerArrivesAndTheServerClosingEndsIt) {
  auto [client, server] = SocketPair();  // client: the bridge's side
  auto [inR, inW] = Pipe();
  base::BufferWriter out;
  // The server reads the request to its end, answers, and closes.
  std::thread srv([server = server] {
    std::string req = ReadUntilEOF(server);
    std::string answer(200000, 'a');
    WriteAll(server, "got " + req + "\n" + answer);
    ::close(server);
  });
  WriteAll(inW, "request");
  ::close(inW);
  const auto t0 = Clock::now();
  base::Error err = run(FdConn(base::Fd(client)), KeptReader(inR), out, 1s, 5s);
  srv.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out.str().substr(0, 12), "got request\n");
  EXPECT_EQ(out.str().size(), 12u + 200000u);
  EXPECT_LT(Clock::now() - t0, 1s) << "the half-close let the server finish at once";
  ::close(inR);
}

TEST(StdioBridge, WithoutHalfCloseTheEndComesIdleAfterTheLastByteOrAtTheDrainLimit) {
  // The server answers once and stays open: the end comes the idle time
  // after its last byte.
  {
    auto [toServerR, toServerW] = Pipe();
    auto [fromServerR, fromServerW] = Pipe();
    auto [inR, inW] = Pipe();
    WriteAll(inW, "ping");
    ::close(inW);
    std::thread srv([&, r = toServerR, w = fromServerW] {
      char buf[4];
      ASSERT_EQ(::read(r, buf, 4), 4);
      WriteAll(w, "pong");
    });
    base::BufferWriter out;
    const auto t0 = Clock::now();
    base::Error err = run(std::make_shared<pipeConn>(fromServerR, toServerW), KeptReader(inR), out, 300ms, 3s);
    const auto took = Clock::now() - t0;
    srv.join();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(out.str(), "pong");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2500ms);
    ::close(toServerR);
    ::close(fromServerW);
    ::close(inR);
  }
  // The server keeps sending: the end comes at the drain limit.
  {
    auto [toServerR, toServerW] = Pipe();
    auto [fromServerR, fromServerW] = Pipe();
    auto [inR, inW] = Pipe();
    ::close(inW);
    std::atomic<bool> stop{false};
    std::thread srv([&, w = fromServerW] {
      while (!stop.load()) {
        if (::write(w, "x", 1) != 1) return;
        std::this_thread::sleep_for(20ms);
      }
    });
    base::BufferWriter out;
    const auto t0 = Clock::now();
    base::Error err = run(std::make_shared<pipeConn>(fromServerR, toServerW), KeptReader(inR), out, 300ms, 1s);
    const auto took = Clock::now() - t0;
    stop.store(true);
    srv.join();
    EXPECT_FALSE(err) << err.message();
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(out.str().empty());
    ::close(toServerR);
    ::close(fromServerW);
    ::close(inR);
  }
}

TEST(StdioBridge, TheServerClosingFirstEndsCleanlyWhileInputIsOpen) {
  auto [client, server] = SocketPair();
  auto [inR, inW] = Pipe();
  WriteAll(server, "bye");
  ::close(server);
  base::BufferWriter out;
  base::Error err = run(FdConn(base::Fd(client)), KeptReader(inR), out, 1s, 5s);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out.str(), "bye");
  ::close(inW);
}

TEST(StdioBridge, AResetIsACopyFailureAndOurOwnCloseIsNone) {
  {
    // A connection whose read fails with a system error.
    class failing final : public Conn {
     public:
      base::IOResult Read(std::span<char>) override { return {0, base::New("read: Connection reset by peer")}; }
      base::IOResult Write(std::string_view d) override { return {d.size(), {}}; }
      base::Error Close() override { return {}; }
      base::Error SetReadDeadline(Clock::time_point) override { return {}; }
    };
    auto [inR, inW] = Pipe();
    base::BufferWriter out;
    base::Error err = run(std::make_shared<failing>(), KeptReader(inR), out, 1s, 5s);
    EXPECT_EQ(err.message(), "copying from the connection: read: Connection reset by peer");
    ::close(inW);
  }
  {
    auto [client, server] = SocketPair();
    auto [inR, inW] = Pipe();
    auto conn = FdConn(base::Fd(client));
    std::thread closer([conn] {
      std::this_thread::sleep_for(200ms);
      (void)conn->Close();
    });
    base::BufferWriter out;
    base::Error err = run(conn, KeptReader(inR), out, 1s, 5s);
    closer.join();
    EXPECT_FALSE(err) << "a connection closed under the copy: " << err.message();
    ::close(server);
    ::close(inW);
  }
}

TEST(StdioBridge, TimeoutsAreDeadlines) {
  EXPECT_TRUE(isTimeout(base::Errorf("read: {}", base::Error(base::ErrIOTimeout))));
  EXPECT_TRUE(isTimeout(base::Error(base::ErrDeadlineExceeded)));
  EXPECT_FALSE(isTimeout(base::Error(base::ErrEOF)));
  EXPECT_FALSE(isTimeout({}));
}

}  // namespace
}  // namespace internal::stdiobridge
