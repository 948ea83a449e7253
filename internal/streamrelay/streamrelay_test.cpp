/*
 * Tests the relay that copies bytes between a socket connection and a Stream, in both directions
 * and through its failures. One side is a real loopback TCP or Unix socket; the other is an
 * in-memory stream whose state lives in a Core shared by the test and the stream object. A test
 * scripts the far end through Core, acts as the peer with plain blocking sockets, then compares
 * what the two sides saw with the relay's result and log. Serve runs on a task of its own in most
 * tests, so they wait for a signal or a Core condition before reading results. The waits carry
 * time limits, so a stuck relay shows up as a failed expectation and not as a hang.
 */
#include "internal/streamrelay/streamrelay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/io/io.h"
#include "base/logctx.h"
#include "base/sync/task.h"
#include "base/sync/waitgroup.h"

namespace internal::streamrelay {
namespace {

using namespace std::chrono_literals;

// The unit matters: setTimeouts puts count() straight into tv_sec, so this has to stay a value in
// whole seconds.
constexpr auto kLong = 15s;  // what no step of a test should ever need

// ------------------------------------------------------------ scripted stream

inline constexpr base::Sentinel ErrFakeAborted{"fake stream aborted"};
inline constexpr base::Sentinel ErrFakeClosed{"fake stream closed"};

// The far end of an in-memory stream, scripted by the test.
struct Core {
  // FakeStream and the capability structs hold this while they touch the fields below. It is not
  // recursive, so a predicate given to WaitFor must read the fields directly and must not call
  // Send, EndInput or the other locking methods.
  std::mutex mu;
  std::condition_variable cv;
  std::string toRelay;     // what the relay reads next
  // Read reports the end of input only once toRelay is empty, so Send followed by EndInput still
  // delivers the bytes first.
  bool farEOF = false;     // the far end's output is complete
  // Like farEOF, this takes effect after the bytes queued in toRelay have been read.
  base::Error readErr;     // the next read fails with it
  std::string fromRelay;   // what the relay wrote
  bool gotCloseWrite = false;
  int reads = 0;  // calls of Read, so a test knows the relay runs
  // While this is set, CloseWrite fails with it and gotCloseWrite stays false.
  base::Error closeWriteErr;
  // The cause given to the first CancelRead; an empty error means that reading was not cancelled.
  base::Error canceled;
  bool aborted = false;
  bool closed = false;
  // Separate from cv: closing it does not wake a blocked Read. After End, a reader stays blocked
  // until the relay cancels, aborts or closes the stream, or until input, EOF or a read error
  // arrives.
  base::Signal done;
  base::Error endErr;

  void Send(std::string_view s) {
    std::lock_guard l(mu);
    toRelay.append(s);
    cv.notify_all();
  }
  void EndInput() {
    std::lock_guard l(mu);
    farEOF = true;
    cv.notify_all();
  }
  void FailRead(base::Error e) {
    std::lock_guard l(mu);
    readErr = std::move(e);
    cv.notify_all();
  }
  // Fires the end signal.
  void End(base::Error e = {}) {
    {
      // endErr is stored before done closes, so code woken by Done finds the final error in Err.
      std::lock_guard l(mu);
      endErr = std::move(e);
    }
    done.Close();
  }
  // Runs pred with mu held, at once and again after notifications. Returns false if pred is still
  // false after kLong, so callers wrap it in an assertion.
  template <class F>
  bool WaitFor(F pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kLong, pred);
  }
  // Takes no lock itself, because Read evaluates it inside its wait, where mu is already held.
  bool stopped() const { return aborted || closed || canceled; }
  // The relay is finished with the stream, one way or the other.
  bool WaitEnded() {
    return WaitFor([&] { return aborted || closed; });
  }
};

// The part of the stream that is present in each Mix: reading, writing and half-close. Ending,
// cancelling, aborting and closing are separate bases, so a test can leave them out.
class FakeStream : public Stream {
 public:
  explicit FakeStream(std::shared_ptr<Core> c) : c_(std::move(c)) {}
  // A configured error is returned before anything is recorded, so gotCloseWrite means a
  // half-close that succeeded.
  base::Error CloseWrite() override {
    std::lock_guard l(c_->mu);
    if (c_->closeWriteErr) return c_->closeWriteErr;
    c_->gotCloseWrite = true;
    c_->cv.notify_all();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock l(c_->mu);
    // Counted and announced before the wait, so a test can tell that the relay has reached its
    // read loop even when there is nothing to read.
    c_->reads++;
    c_->cv.notify_all();
    c_->cv.wait(l, [&] { return !c_->toRelay.empty() || c_->farEOF || c_->readErr || c_->stopped(); });
    // The order of these checks is the contract. A cancel outranks abort and close, so the reader
    // gets the relay's own cause; the three outrank queued bytes, which are then dropped; and
    // queued bytes outrank readErr and EOF.
    if (c_->canceled) return base::Unexpected(c_->canceled);
    if (c_->aborted) return base::Unexpected(ErrFakeAborted);
    if (c_->closed) return base::Unexpected(ErrFakeClosed);
    if (!c_->toRelay.empty()) {
      // Short reads are normal: with 21 bytes queued and an 8-byte buffer this returns 8 and
      // leaves 13 for the next call.
      size_t n = std::min(buf.size(), c_->toRelay.size());
      std::memcpy(buf.data(), c_->toRelay.data(), n);
      c_->toRelay.erase(0, n);
      return n;
    }
    if (c_->readErr) return base::Unexpected(c_->readErr);
    return base::Unexpected(base::ErrEOF);
  }
  // Takes the whole span without blocking, so fromRelay grows in the order of the writes. A cancel
  // does not stop it, since CancelRead concerns the reading direction; only abort and close make
  // it fail.
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard l(c_->mu);
    if (c_->aborted) return base::Unexpected(ErrFakeAborted);
    if (c_->closed) return base::Unexpected(ErrFakeClosed);
    c_->fromRelay.append(reinterpret_cast<const char*>(data.data()), data.size());
    c_->cv.notify_all();
    return data.size();
  }

 protected:
  // Owns a share of the Core. The capability bases of Mix hold plain pointers to the same object,
  // and these stay valid because FakeStream is Mix's first base and so is destroyed last.
  std::shared_ptr<Core> c_;
};

// Placeholder for a capability that is left out. The number makes each placeholder a distinct
// type, because a class cannot name the same direct base twice; the constructor matches those of
// the real capabilities so Mix can initialize either one alike.
template <int>
struct NoCap {
  explicit NoCap(Core*) {}
};
// Exposes Core::End to the relay: Done fires when the test calls it, and Err then gives the error,
// empty for an orderly end.
struct EndCap : Ender {
  explicit EndCap(Core* c) : c_(c) {}
  base::SignalView Done() const override { return c_->done; }
  base::Error Err() const override {
    std::lock_guard l(c_->mu);
    return c_->endErr;
  }
  Core* c_;
};
struct CancelCap : ReadCanceler {
  explicit CancelCap(Core* c) : c_(c) {}
  void CancelRead(base::Error cause) override {
    std::lock_guard l(c_->mu);
    // The first cause wins. Tests compare it with the error Serve returned, and a later cancel
    // must not replace it.
    if (!c_->canceled) c_->canceled = cause;
    c_->cv.notify_all();
  }
  Core* c_;
};
// Abort and Close set different flags, which is how a test tells a broken-off relay from one that
// finished in order.
struct AbortCap : Aborter {
  explicit AbortCap(Core* c) : c_(c) {}
  base::Error Abort() override {
    std::lock_guard l(c_->mu);
    c_->aborted = true;
    c_->cv.notify_all();
    return {};
  }
  Core* c_;
};
struct CloseCap : Closer {
  explicit CloseCap(Core* c) : c_(c) {}
  base::Error Close() override {
    std::lock_guard l(c_->mu);
    c_->closed = true;
    c_->cv.notify_all();
    return {};
  }
  Core* c_;
};

// One bit per capability, so a mask runs from 0 to 15 and kAll is 1 + 2 + 4 + 8.
enum Caps { kEnd = 1, kCancel = 2, kAbort = 4, kClose = 8, kAll = 15 };

// A stream whose set of base interfaces is fixed by the bits of M. For example M = 9 (kEnd |
// kClose) derives from EndCap and CloseCap, with NoCap<2> and NoCap<3> in place of the other two,
// so it is neither a ReadCanceler nor an Aborter.
template <int M>
class Mix final : public FakeStream,
                  public std::conditional_t<(M & kEnd) != 0, EndCap, NoCap<1>>,
                  public std::conditional_t<(M & kCancel) != 0, CancelCap, NoCap<2>>,
                  public std::conditional_t<(M & kAbort) != 0, AbortCap, NoCap<3>>,
                  public std::conditional_t<(M & kClose) != 0, CloseCap, NoCap<4>> {
 public:
  explicit Mix(std::shared_ptr<Core> c)
      : FakeStream(c),
        std::conditional_t<(M & kEnd) != 0, EndCap, NoCap<1>>(c.get()),
        std::conditional_t<(M & kCancel) != 0, CancelCap, NoCap<2>>(c.get()),
        std::conditional_t<(M & kAbort) != 0, AbortCap, NoCap<3>>(c.get()),
        std::conditional_t<(M & kClose) != 0, CloseCap, NoCap<4>>(c.get()) {}
};

template <size_t... I>
StreamPtr makeMix(int mask, std::shared_ptr<Core> c, std::index_sequence<I...>) {
  using Maker = StreamPtr (*)(std::shared_ptr<Core>);
  static constexpr Maker makers[] = {[](std::shared_ptr<Core> c) -> StreamPtr {
    return std::make_shared<Mix<static_cast<int>(I)>>(std::move(c));
  }...};
  // The index is not checked, so mask must lie within the pack: 0 to 15 with the sequence
  // makeStream passes.
  return makers[mask](std::move(c));
}
StreamPtr makeStream(const std::shared_ptr<Core>& c, int mask = kAll) {
  // 16 is kAll + 1, one maker for each combination of the four bits; a fifth capability would need
  // 32.
  return makeMix(mask, c, std::make_index_sequence<16>());
}

// ------------------------------------------------------------ sockets

std::string tempDir() {
  // mkdtemp replaces the X characters in place, which is why this is a writable array and not a
  // pointer to a literal. The caller has to remove the directory.
  char tmpl[] = "/tmp/jov-relay-XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl), nullptr);
  return tmpl;
}

// Bounds blocking calls on the test's own sockets. A recv that gets nothing within kLong fails
// with EAGAIN, which readToEnd passes on in Ending::err.
void setTimeouts(int fd) {
  timeval tv{static_cast<time_t>(kLong.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

base::Fd dialAddr(base::AddrPort ap) {
  sockaddr_storage ss;
  socklen_t len = ap.ToSockaddr(ss);
  base::Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Set before connect, since on Linux the send timeout also limits how long a blocking connect
  // waits.
  setTimeouts(fd.get());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // ADD_FAILURE records the failure without leaving the function, so the caller still gets the
    // unconnected socket and the test goes on.
    ADD_FAILURE() << "connect: " << errno;
  }
  return fd;
}

base::Fd dialPath(const std::string& path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must be shorter than sun_path; the zeroed struct then supplies the terminating NUL.
  std::memcpy(sa.sun_path, path.data(), path.size());
  setTimeouts(fd.get());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ADD_FAILURE() << "connect: " << errno;
  }
  return fd;
}

base::Fd dialListener(const Listener& l) {
  Addr a = l.Address();
  // A Unix listener reports an invalid ip in its Address, so the validity of ip decides which kind
  // of socket to dial.
  return a.ip.IsValid() ? dialAddr(a.ip) : dialPath(a.path);
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an EPIPE error; without it SIGPIPE would end the whole test program.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send: " << errno;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// What a peer reads until its connection ends: 0 for a clean end, else the
// errno (EAGAIN: nothing came in time).
struct Ending {
  std::string data;
  // Also 0 when readToEnd stopped because it had upTo bytes, so with a limit it does not prove
  // that the connection ended.
  int err = 0;
};
// Without a limit this reads until EOF or an error. With one it returns as soon as it has exactly
// upTo bytes, even if the connection stays open.
Ending readToEnd(int fd, size_t upTo = SIZE_MAX) {
  Ending e;
  char buf[65536];
  while (e.data.size() < upTo) {
    // Asks for no more than what is missing, so later bytes stay in the socket for the next call:
    // with upTo 3 and "de" already read, it requests 1 byte.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, upTo - e.data.size()), 0);
    if (n == 0) return e;
    if (n < 0) {
      if (errno == EINTR) continue;
      e.err = errno;
      return e;
    }
    e.data.append(buf, static_cast<size_t>(n));
  }
  return e;
}

void resetClose(base::Fd& fd) {
  // Linger switched on with a time of zero makes close drop a TCP connection with RST instead of
  // the usual FIN.
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.Reset();
}

// A plain listening socket, TCP on loopback or Unix, for a Dialer's target.
class Target {
 public:
  explicit Target(bool unix, int backlog = 16) {
    if (unix) {
      dir_ = tempDir();
      path_ = dir_ + "/t.sock";
      fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, path_.data(), path_.size());
      EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    } else {
      fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      // Port 0 lets the kernel pick a free port, so tests can run side by side; getsockname below
      // finds out which one it was.
      base::AddrPort ap(base::IPAddr::V4({127, 0, 0, 1}), 0);
      sockaddr_storage ss;
      socklen_t len = ap.ToSockaddr(ss);
      EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
      // getsockname reads len as the buffer's capacity and overwrites it with the address length,
      // so it must be raised again from the IPv4 length used for bind.
      len = sizeof ss;
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
      port_ = base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Port();
    }
    EXPECT_EQ(::listen(fd_.get(), backlog), 0);
  }
  ~Target() {
    // Closing a Unix socket leaves its file behind, so the directory goes with the file in it. A
    // TCP target made no directory and skips this.
    if (!dir_.empty()) (void)base::RemoveTree(dir_);
  }
  // An omitted timeout passes zero, for which NewDialer uses its default; DialerTest expects that
  // to be 30s.
  Dialer dialer(std::chrono::nanoseconds timeout = {}) const {
    auto d = path_.empty() ? NewDialer("127.0.0.1", port_, "", timeout) : NewDialer("", 0, path_, timeout);
    EXPECT_TRUE(d.has_value());
    return *d;
  }
  base::Fd Accept() {
    // Polling first limits the wait. accept4 on this blocking socket would otherwise hang when the
    // relay never dials.
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLong).count())) != 1) {
      ADD_FAILURE() << "nothing to accept";
      return {};
    }
    base::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    setTimeouts(c.get());
    return c;
  }
  uint16_t port() const { return port_; }

 private:
  std::string dir_, path_;
  base::Fd fd_;
  // Stays 0 for a Unix target.
  uint16_t port_ = 0;
};

// A Dialer::Serve on its own task, with its result.
struct Served {
  // Closed after err is written, so err may be read once this has fired and not before.
  base::Signal finished;
  base::Error err;
};
std::shared_ptr<Served> serveDial(const base::Context& ctx, const Dialer& d, const StreamPtr& s) {
  auto out = std::make_shared<Served>();
  // The captures are copies, including the share of Served, so the task does not depend on the
  // caller's locals still being there when it ends.
  base::Go([ctx, d, s, out] {
    out->err = d.Serve(ctx, s);
    out->finished.Close();
  });
  return out;
}

bool contains(const base::Error& err, std::string_view text) { return err.message().find(text) != std::string::npos; }

// ------------------------------------------------------------ argument checks

TEST(ListenTest, ChecksInOrder) {
  OpenFunc open = [](const base::Context&, base::AddrPort) -> base::Result<StreamPtr> { return nullptr; };
  base::AddrPort lo(base::IPAddr::V4({127, 0, 0, 1}), 0);
  // Most rows break several rules at once, and the message shows which check comes first. The
  // third row has zero connections, a negative timeout and no open function, yet only the
  // connection limit is reported.
  struct Case {
    base::AddrPort addr;
    std::string path;
    int maxConns;
    std::chrono::nanoseconds timeout;
    bool withOpen;
    std::string want;
  } cases[] = {
      {{}, "", 0, -1s, false, "streamrelay: listener needs an address or a path"},
      {lo, "/tmp/x.sock", 0, -1s, false, "streamrelay: listener has both an address and a path"},
      {lo, "", 0, -1s, false, "streamrelay: max connections must be at least 1, not 0"},
      {lo, "", -3, 0s, true, "streamrelay: max connections must be at least 1, not -3"},
      {lo, "", 1, -2s, false, "streamrelay: negative open timeout -2s"},
      {lo, "", 1, 0s, false, "streamrelay: listener needs an open function"},
  };
  for (const auto& c : cases) {
    auto l = Listen(c.addr, c.path, c.maxConns, c.timeout, c.withOpen ? open : OpenFunc());
    ASSERT_FALSE(l.has_value()) << c.want;
    EXPECT_EQ(l.error().message(), c.want);
  }
}

TEST(ListenTest, PortZeroPicksAPortAndAddrReportsIt) {
  auto open = [](const base::Context&, base::AddrPort) -> base::Result<StreamPtr> { return nullptr; };
  auto l = Listen(base::AddrPort(base::IPAddr::V4({127, 0, 0, 1}), 0), "", 4, 0s, open);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  Addr a = (*l)->Address();
  ASSERT_TRUE(a.ip.IsValid());
  EXPECT_NE(a.ip.Port(), 0);
  EXPECT_EQ((*l)->AddrString(), "127.0.0.1:" + std::to_string(a.ip.Port()));

  auto l6 = Listen(base::AddrPort(*base::IPAddr::Parse("::1"), 0), "", 4, 0s, open);
  // A machine without IPv6 cannot listen on ::1, so that failure is tolerated; where it works, the
  // address must be printed in brackets.
  if (l6) {
    EXPECT_EQ((*l6)->AddrString(), "[::1]:" + std::to_string((*l6)->Address().ip.Port()));
  }
}

TEST(ListenTest, PortInUseKeepsTheSocketError) {
  auto open = [](const base::Context&, base::AddrPort) -> base::Result<StreamPtr> { return nullptr; };
  auto first = Listen(base::AddrPort(base::IPAddr::V4({127, 0, 0, 1}), 0), "", 1, 0s, open);
  ASSERT_TRUE(first.has_value());
  // The first listener is still open and its Address holds the port the kernel chose, so this asks
  // for a port that is certainly taken.
  auto second = Listen((*first)->Address().ip, "", 1, 0s, open);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(base::ErrnoOf(second.error()), EADDRINUSE);
  EXPECT_TRUE(second.error().message().starts_with("streamrelay: ")) << second.error().message();
  // Where the forward is named already, a person reads the socket layer's
  // own words, and the errno is still there.
  const base::Error plain = Unprefixed(second.error());
  EXPECT_EQ(plain.message(), "listen tcp " + (*first)->AddrString() + ": address already in use");
  EXPECT_EQ(base::ErrnoOf(plain), EADDRINUSE);
  // Only the plain wrapping is taken off: the relay's own failures say
  // what failed, and other errors are left alone.
  for (const base::Error& kept :
       {base::Errorf("streamrelay: open stream: {}", base::New("no stream")), base::New("streamrelay: no cause"),
        base::Errorf("listening: {}", second.error()), base::Error()}) {
    // Unprefixed must hand these back unchanged. The third one contains a socket error but does
    // not begin with the relay's prefix, and the last one is the empty error.
    EXPECT_EQ(Unprefixed(kept), kept) << kept.message();
  }
  // An address this machine does not have.
  auto foreign = Listen(base::AddrPort(base::IPAddr::V4({192, 0, 2, 1}), 0), "", 1, 0s, open);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(base::ErrnoOf(foreign.error()), EADDRNOTAVAIL);
}

TEST(ListenTest, PrivilegedPortKeepsAccessDenied) {
  // Only root may bind ports below the unprivileged start; a child that
  // gives up root shows the error a user's listener gets.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
  // Giving up root cannot be undone within a process, so it happens in a child and the remaining
  // tests keep their rights.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. The exit
    // status tells the outcomes apart: 2 for a failed drop, 1 for a wrong result, 0 for EACCES.
    // _exit leaves without running the test program's own exit handlers in the child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto l = Listen(base::AddrPort(base::IPAddr::V4({127, 0, 0, 1}), 1), "", 1, 0s,
                    [](const base::Context&, base::AddrPort) -> base::Result<StreamPtr> { return nullptr; });
    ::_exit(!l && base::ErrnoOf(l.error()) == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "port 1 did not fail with EACCES for an unprivileged user";
}

TEST(DialerTest, ChecksInOrderAndTarget) {
  // The rows follow the order of the checks: the first one also lacks a target, but the negative
  // timeout is reported. A port without a host counts as a conflict beside a path, and as no
  // target without one.
  struct Case {
    std::string host;
    uint16_t port;
    std::string path;
    std::chrono::nanoseconds timeout;
    std::string want;
  } cases[] = {
      {"", 0, "", -1s, "streamrelay: negative dial timeout -1s"},
      {"h", 0, "/x", 0s, "streamrelay: dialer has both a path and a host or port"},
      {"", 5, "/x", 0s, "streamrelay: dialer has both a path and a host or port"},
      {"", 22, "", 0s, "streamrelay: dialer needs a host or a path"},
      {"h", 0, "", 0s, "streamrelay: dialer needs a port"},
  };
  for (const auto& c : cases) {
    auto d = NewDialer(c.host, c.port, c.path, c.timeout);
    ASSERT_FALSE(d.has_value()) << c.want;
    EXPECT_EQ(d.error().message(), c.want);
  }
  auto d = NewDialer("::1", 22, "", 0s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Network(), "tcp");
  EXPECT_EQ(d->Target(), "[::1]:22");
  // The zero passed above was replaced by the default, while the 2s given to the Unix dialer below
  // is kept.
  EXPECT_EQ(d->Timeout(), 30s);
  auto u = NewDialer("", 0, "/does/not/exist.sock", 2s);
  ASSERT_TRUE(u.has_value());  // nothing is checked until a stream comes
  EXPECT_EQ(u->Network(), "unix");
  EXPECT_EQ(u->Timeout(), 2s);
}

TEST(UnsupportedErrorTest, MatchesTheUnsupportedSentinel) {
  base::Error e = base::Errorf("streamrelay: {}", base::MakeError<unsupportedError>());
  EXPECT_EQ(e.message(), "streamrelay: Unix sockets are not supported on Windows");
  // Is has to find the sentinel through the added prefix, so callers can test for it without
  // comparing text.
  EXPECT_TRUE(base::Is(e, base::ErrUnsupported));
}

// ------------------------------------------------------------ the relay, both networks

class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  // The suite runs each TEST_P twice, with false for TCP on loopback and true for Unix sockets.
  bool unix() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Networks, RelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unix" : "TCP"; });

TEST_P(RelayTest, OrderlyEndBothWaysClosesNormally) {
  Target t(unix());
  auto core = std::make_shared<Core>();
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink, .level = base::Level::kDebug, .timestamps = false});
  auto served = serveDial(base::WithLogger(base::Background(), log), t.dialer(), makeStream(core));
  base::Fd peer = t.Accept();

  // The peer half-closes; bytes still flow back until the stream ends.
  writeAll(peer.get(), "ping");
  ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
  // The relay passes the peer's end of input on as CloseWrite, after the bytes before it. Once
  // this holds, fromRelay is complete and can be compared in full.
  ASSERT_TRUE(core->WaitFor([&] { return core->gotCloseWrite; }));
  EXPECT_EQ(core->fromRelay, "ping");
  core->Send("pong after half-close");
  // 21 is the length of the text sent, so the call returns while the connection is still open and
  // shows that data flows after the peer's half-close.
  Ending got = readToEnd(peer.get(), 21);
  EXPECT_EQ(got.data, "pong after half-close");
  core->EndInput();
  // Nothing is left to read, so this sees just the ending: err 0 means the relay finished the
  // connection with an orderly close and not a reset.
  got = readToEnd(peer.get());
  EXPECT_EQ(got.err, 0);
  EXPECT_EQ(got.data, "");
  // An orderly end of the stream after the connection's end changes nothing.
  core->End();

  ASSERT_TRUE(served->finished.WaitFor(kLong));
  EXPECT_FALSE(served->err) << served->err.message();
  // Close without Abort or CancelRead is the mark of an orderly relay; the failure tests below
  // expect the reverse.
  EXPECT_TRUE(core->closed);
  EXPECT_FALSE(core->aborted);
  EXPECT_FALSE(core->canceled);
  std::string target = t.dialer().Target();
  // The whole list is compared, so an extra debug line from the relay would fail the test too.
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{"DEBUG relay dialed target target=" + target,
                                                     "DEBUG relay ended target=" + target + " err=<nil>"}));
}

TEST_P(RelayTest, CloseWriteUnsupportedStillEndsCleanly) {
  Target t(unix());
  auto core = std::make_shared<Core>();
  // The sentinel sits inside another error, so the relay has to look through the wrapping. A
  // half-close that fails for a different reason ends the relay with an error, as kHalfCloseFails
  // shows.
  core->closeWriteErr = base::Errorf("half-close: {}", base::ErrUnsupported);
  // Without kEnd the stream has no Done signal, so the relay must finish on the two ends of input
  // alone.
  auto served = serveDial(base::Background(), t.dialer(), makeStream(core, kCancel | kAbort | kClose));
  base::Fd peer = t.Accept();
  writeAll(peer.get(), "x");
  ::shutdown(peer.get(), SHUT_WR);
  core->Send("y");
  core->EndInput();
  Ending got = readToEnd(peer.get());
  EXPECT_EQ(got.data, "y");
  EXPECT_EQ(got.err, 0);
  ASSERT_TRUE(served->finished.WaitFor(kLong));
  EXPECT_FALSE(served->err) << served->err.message();
  EXPECT_TRUE(core->WaitFor([&] { return core->fromRelay == "x"; }));
}

// What happens, at which point of the relay, and what each side must see.
enum class Event { kPeerReset, kStreamAbort, kStreamEndsFirst, kStreamReadError, kContextEnd, kHalfCloseFails };
// kFresh acts before any byte has moved, kMidstream after "abc" and "def" have crossed, and
// kAfterPeerHalfClose after the peer's half-close has also reached the stream.
enum class Phase { kFresh, kMidstream, kAfterPeerHalfClose };

struct MatrixCase {
  Event event;
  Phase phase;
  // Matched as a substring, so rows for a peer reset can leave out the system's error text, which
  // follows the prefix.
  std::string wantErr;  // in the relay's result
};

TEST_P(RelayTest, FailureMatrix) {
  // For each row the loop builds a new target, Core and context, brings the relay to the phase,
  // triggers the event and then checks the result, the stream and the peer.
  const MatrixCase cases[] = {
      {Event::kPeerReset, Phase::kFresh, "streamrelay: connection to stream: "},
      {Event::kPeerReset, Phase::kMidstream, "streamrelay: connection to stream: "},
      {Event::kStreamAbort, Phase::kFresh, "streamrelay: stream ended: far end broke"},
      {Event::kStreamAbort, Phase::kMidstream, "streamrelay: stream ended: far end broke"},
      {Event::kStreamAbort, Phase::kAfterPeerHalfClose, "streamrelay: stream ended: far end broke"},
      {Event::kStreamEndsFirst, Phase::kFresh, "streamrelay: stream closed before the connection finished"},
      {Event::kStreamEndsFirst, Phase::kMidstream, "streamrelay: stream closed before the connection finished"},
      {Event::kStreamReadError, Phase::kMidstream, "streamrelay: stream to connection: read broke"},
      {Event::kStreamReadError, Phase::kAfterPeerHalfClose, "streamrelay: stream to connection: read broke"},
      {Event::kContextEnd, Phase::kFresh, "context canceled"},
      {Event::kContextEnd, Phase::kMidstream, "context canceled"},
      {Event::kContextEnd, Phase::kAfterPeerHalfClose, "context canceled"},
      {Event::kHalfCloseFails, Phase::kMidstream, "streamrelay: half-close stream: no half-close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "event " << static_cast<int>(c.event) << " phase "
                                      << static_cast<int>(c.phase));
    Target t(unix());
    auto core = std::make_shared<Core>();
    // Written without the lock, so it has to come before serveDial starts the task that reads it.
    if (c.event == Event::kHalfCloseFails) core->closeWriteErr = base::New("no half-close");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto served = serveDial(ctx, t.dialer(), makeStream(core));
    base::Fd peer = t.Accept();

    if (c.phase != Phase::kFresh) {
      writeAll(peer.get(), "abc");
      core->Send("def");
      // Checking both directions proves that the exchange is over, so the event cannot overtake
      // bytes still on their way.
      ASSERT_TRUE(core->WaitFor([&] { return core->fromRelay == "abc"; }));
      EXPECT_EQ(readToEnd(peer.get(), 3).data, "def");
    }
    // Accept can return as soon as the kernel has completed the connection, before the relay has
    // gone on from its dial. A counted Read shows that copying has begun, so the event strikes the
    // relay and not the dial.
    ASSERT_TRUE(core->WaitFor([&] { return core->reads > 0; }));  // the relay runs
    if (c.phase == Phase::kAfterPeerHalfClose || c.event == Event::kHalfCloseFails) {
      ::shutdown(peer.get(), SHUT_WR);
      // A failing CloseWrite leaves gotCloseWrite false, so waiting for it here would run into the
      // time limit.
      if (c.event != Event::kHalfCloseFails) {
        ASSERT_TRUE(core->WaitFor([&] { return core->gotCloseWrite; }));
      }
    }
    switch (c.event) {
      case Event::kPeerReset:
        if (unix()) {
          // A Unix socket has no RST: a peer that closes with bytes unread
          // is its reset.
          core->Send("unread");
          // Waits until "unread" has reached the peer's receive buffer; closing before that would
          // look like an ordinary end.
          pollfd p{peer.get(), POLLIN, 0};
          ASSERT_EQ(::poll(&p, 1, 15000), 1);
        }
        resetClose(peer);
        break;
      case Event::kStreamAbort:
        core->End(base::New("far end broke"));
        break;
      case Event::kStreamEndsFirst:
        // No error is passed, but the connection is still open in both directions, so even an
        // orderly end of the stream counts as a failure.
        core->End();
        break;
      case Event::kStreamReadError:
        core->FailRead(base::New("read broke"));
        break;
      case Event::kContextEnd:
        cancel();
        break;
      case Event::kHalfCloseFails:
        // The shutdown above was the trigger already: it made the relay call CloseWrite, which
        // fails.
        break;
    }
    ASSERT_TRUE(served->finished.WaitFor(kLong));
    ASSERT_TRUE(served->err);
    EXPECT_TRUE(contains(served->err, c.wantErr)) << served->err.message();
    if (c.event == Event::kContextEnd) {
      EXPECT_TRUE(base::Is(served->err, base::ErrCanceled));
    }
    if (c.event == Event::kPeerReset && !unix()) {
      // The errno must survive the relay's wrapping, so callers can recognize a reset without
      // parsing the message.
      EXPECT_EQ(base::ErrnoOf(served->err), ECONNRESET);
    }

    // The stream is aborted with the relay's error: CancelRead, then Abort.
    ASSERT_TRUE(core->WaitEnded());
    // The same error reaches both parties: Serve returns it and the stream's reader is cancelled
    // with it.
    EXPECT_EQ(core->canceled, served->err);
    EXPECT_TRUE(core->aborted);
    EXPECT_FALSE(core->closed);
    // After kPeerReset the test has closed its own end, so there is no socket left to read from.
    if (c.event != Event::kPeerReset) {
      // The peer sees a reset, never a clean end (TCP; a Unix socket has no
      // reset to send, and its peer sees the end of the connection).
      Ending end = readToEnd(peer.get());
      if (!unix()) {
        EXPECT_EQ(end.err, ECONNRESET) << "read " << end.data.size() << " bytes";
      }
      if (unix()) {
        EXPECT_TRUE(end.err == 0 || end.err == ECONNRESET) << end.err;
      }
    }
    cancel();
  }
}

TEST_P(RelayTest, AbortUsesCloseWhenTheStreamHasNoAbort) {
  // Masks 9, 11 and 1. The cast gives the list a single element type: the combined masks are int,
  // while kEnd alone is a Caps, and the loop could not deduce a common type.
  for (int mask : {kEnd | kClose, kEnd | kCancel | kClose, int(kEnd)}) {
    Target t(unix());
    auto core = std::make_shared<Core>();
    auto served = serveDial(base::Background(), t.dialer(), makeStream(core, mask));
    base::Fd peer = t.Accept();
    core->End(base::New("gone"));
    if (mask == kEnd) core->EndInput();  // nothing else can stop its reader
    ASSERT_TRUE(served->finished.WaitFor(kLong));
    EXPECT_TRUE(contains(served->err, "streamrelay: stream ended: gone")) << served->err.message();
    EXPECT_EQ(core->closed, (mask & kClose) != 0) << mask;
    // CancelRead is used whenever the stream offers it, also when Close has to stand in for Abort;
    // with neither Abort nor Close the relay must still return the error.
    EXPECT_EQ(bool(core->canceled), (mask & kCancel) != 0) << mask;
    EXPECT_FALSE(core->aborted);
  }
}

TEST_P(RelayTest, StreamEndingDuringTheDialAbortsIt) {
  if (unix()) GTEST_SKIP() << "a Unix connect never waits for a handshake";
  // A listener whose accept queue is full drops new handshakes, so a dial
  // to it waits.
  Target t(false, 0);
  // With a backlog of 0 Linux still queues one connection, and this one takes the place. It must
  // stay open and unaccepted for the whole test, or the later dials would go through.
  base::Fd filler = dialAddr(base::AddrPort(base::IPAddr::V4({127, 0, 0, 1}), t.port()));
  auto core = std::make_shared<Core>();
  auto d = t.dialer();
  auto served = serveDial(base::Background(), d, makeStream(core));
  ::usleep(100'000);
  // Confirms that the dial is waiting, so that the End below interrupts a dial and not a running
  // relay.
  EXPECT_FALSE(served->finished.IsClosed());
  core->End();
  // The dialer's default time-out of 30s is longer than kLong, so returning in time here must come
  // from the stream's end.
  ASSERT_TRUE(served->finished.WaitFor(kLong));
  // The prefix appears twice because the dial error wraps the complete error for a stream that
  // ended early.
  EXPECT_EQ(served->err.message(),
            "streamrelay: dial " + d.Target() + ": streamrelay: stream closed before the connection finished");
  ASSERT_TRUE(core->WaitEnded());
  EXPECT_EQ(core->canceled, served->err);
  EXPECT_TRUE(core->aborted);

  // The same waiting dial ends at the dial time-out.
  auto core2 = std::make_shared<Core>();
  auto served2 = serveDial(base::Background(), t.dialer(200ms), makeStream(core2));
  ASSERT_TRUE(served2->finished.WaitFor(kLong));
  // Here the network stands before the target and the cause reads as a time-out, which sets it
  // apart from the dial interrupted above.
  EXPECT_EQ(served2->err.message(), "streamrelay: dial tcp " + d.Target() + ": i/o timeout");
  EXPECT_TRUE(core2->aborted);
}

TEST_P(RelayTest, RefusedDialAbortsTheStream) {
  std::string dir = tempDir();
  base::Result<Dialer> d = unix() ? NewDialer("", 0, dir + "/none.sock", 0s) : [] {
    // gone is destroyed when the lambda returns, which closes its listening socket. The dialer
    // keeps the port number, so its connect is refused. The Unix variant names a file that was
    // never created, which gives ENOENT.
    Target gone(false);  // a port that was just free
    return NewDialer("127.0.0.1", gone.port(), "", 0s);
  }();
  ASSERT_TRUE(d.has_value());
  auto core = std::make_shared<Core>();
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink, .level = base::Level::kDebug, .timestamps = false});
  // Called on the test's own thread: a refused dial returns without a peer, so there is nothing to
  // do meanwhile.
  base::Error err = d->Serve(base::WithLogger(base::Background(), log), makeStream(core));
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so comparing its result with 0 is a prefix
  // test.
  EXPECT_EQ(sink->Text().rfind("DEBUG relay dial failed target=" + d->Target() + " err=", 0), 0u) << sink->Text();
  EXPECT_EQ(err.message().rfind("streamrelay: dial " + d->Network() + " " + d->Target() + ": ", 0), 0u)
      << err.message();
  EXPECT_EQ(base::ErrnoOf(err), unix() ? ENOENT : ECONNREFUSED);
  EXPECT_EQ(core->canceled, err);
  EXPECT_TRUE(core->aborted);
  (void)base::RemoveTree(dir);
}

// ------------------------------------------------------------ the listener

struct ListenFixture {
  // Creates the listener at once, but a test must assign open before Serve, since the function
  // given to Listen looks it up at each connection. That function holds this, so the fixture has
  // to stay at one address.
  explicit ListenFixture(bool unix, int maxConns = 8, std::chrono::nanoseconds openTimeout = 0s) {
    sink = std::make_shared<base::MemorySink>();
    logger = base::Logger(base::LoggerOptions{.sink = sink, .level = base::Level::kDebug, .timestamps = false});
    if (unix) {
      dir = tempDir();
      path = dir + "/l.sock";
    }
    auto l = Listen(unix ? base::AddrPort() : base::AddrPort(base::IPAddr::V4({127, 0, 0, 1}), 0), path, maxConns,
                    openTimeout, [this](const base::Context& ctx, base::AddrPort peer) -> base::Result<StreamPtr> {
                      {
                        // Recorded before open is called, and the lock is released again first.
                        // WaitOpens can thus return while an open is still blocked, which the
                        // tests with waiting opens rely on.
                        std::lock_guard lock(mu);
                        peers.push_back(peer);
                        opens++;
                      }
                      cv.notify_all();
                      return open(ctx, peer);
                    });
    EXPECT_TRUE(l.has_value()) << l.error().message();
    ln = std::move(*l);
  }
  ~ListenFixture() {
    (void)ln->Close();
    // The serving task uses this object, so the destructor closes the listener to end Serve and
    // then waits for the task. If Serve was never started the count is zero and there is nothing
    // to wait for.
    serving.Wait();
    if (!dir.empty()) (void)base::RemoveTree(dir);
  }
  void Serve(base::Context ctx = base::Background()) {
    // Counted before the task starts; counting inside it would let the destructor's Wait pass
    // before the task had registered.
    serving.Add(1);
    base::Go([this, ctx] {
      serveErr = ln->Serve(base::WithLogger(ctx, logger));
      served.Close();
      // The last use of the fixture in the task, because the destructor may go on as soon as the
      // count drops.
      serving.Done();
    });
  }
  // True once at least n opens have begun; they need not have returned.
  bool WaitOpens(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLong, [&] { return opens >= n; });
  }
  // The relay may log an event after the peer has already seen it, so the text is polled for: 1500
  // rounds of 10ms come to 15s, the same limit as kLong.
  bool WaitLog(std::string_view text) {
    for (int i = 0; i < 1500; i++) {
      if (sink->Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::function<base::Result<StreamPtr>(const base::Context&, base::AddrPort)> open;
  std::shared_ptr<base::MemorySink> sink;
  base::Logger logger;
  std::string dir, path;
  std::unique_ptr<Listener> ln;
  std::mutex mu;
  std::condition_variable cv;
  int opens = 0;
  std::vector<base::AddrPort> peers;
  base::WaitGroup serving;
  base::Signal served;
  base::Error serveErr;
};

TEST_P(RelayTest, ListenerRelaysWithPeerAndLogs) {
  ListenFixture f(unix());
  auto core = std::make_shared<Core>();
  f.open = [&](const base::Context&, base::AddrPort) -> base::Result<StreamPtr> { return makeStream(core); };
  f.Serve();
  base::Fd c = dialListener(*f.ln);
  writeAll(c.get(), "hello");
  ::shutdown(c.get(), SHUT_WR);
  ASSERT_TRUE(core->WaitFor([&] { return core->gotCloseWrite; }));
  EXPECT_EQ(core->fromRelay, "hello");
  core->Send("world");
  core->EndInput();
  Ending got = readToEnd(c.get());
  EXPECT_EQ(got.data, "world");
  EXPECT_EQ(got.err, 0);
  // The client can see the end of the connection before the relay has finished, so the log, the
  // peers and the stream's state are read after this line has appeared.
  ASSERT_TRUE(f.WaitLog("relay ended"));
  std::string log = f.sink->Text();
  std::string listen = "listen=" + f.ln->AddrString();
  EXPECT_NE(log.find("DEBUG relay opened stream " + listen), std::string::npos) << log;
  EXPECT_NE(log.find("relay ended " + listen), std::string::npos) << log;
  ASSERT_EQ(f.peers.size(), 1u);
  if (unix()) {
    // A Unix client has no address to report, so open receives an invalid AddrPort and the log
    // leaves the peer field out.
    EXPECT_FALSE(f.peers[0].IsValid());
    EXPECT_EQ(log.find("peer="), std::string::npos);
  } else {
    EXPECT_EQ(f.peers[0].Addr().String(), "127.0.0.1");
    EXPECT_NE(log.find("peer=" + f.peers[0].String()), std::string::npos) << log;
  }
  EXPECT_TRUE(core->closed);
}

TEST(ListenerTest, MappedPeerIsUnmapped) {
  base::Signal got;
  base::AddrPort peer;
  auto l = Listen(base::AddrPort(*base::IPAddr::Parse("::"), 0), "", 1, 0s,
                  [&](const base::Context&, base::AddrPort p) -> base::Result<StreamPtr> {
                    // Written before the signal closes, so the test thread can read peer after
                    // waiting for got.
                    peer = p;
                    got.Close();
                    return nullptr;
                  });
  if (!l) GTEST_SKIP() << "no IPv6 here: " << l.error().message();
  base::WaitGroup wg;
  // The task holds a plain pointer to the listener and its open function refers to the locals
  // above, so the test closes the listener and waits for the task before they go out of scope.
  wg.Go([ln = l->get()] { (void)ln->Serve(base::Background()); });
  // An IPv4 client of the IPv6 wildcard arrives as ::ffff:127.0.0.1.
  base::Fd c = dialAddr(base::AddrPort(base::IPAddr::V4({127, 0, 0, 1}), (*l)->Address().ip.Port()));
  ASSERT_TRUE(got.WaitFor(kLong));
  EXPECT_TRUE(peer.Addr().Is4());
  EXPECT_EQ(peer.Addr().String(), "127.0.0.1");
  (void)(*l)->Close();
  wg.Wait();
}

TEST_P(RelayTest, OpenWithNothingResetsTheConnection) {
  ListenFixture f(unix());
  f.open = [](const base::Context&, base::AddrPort) -> base::Result<StreamPtr> { return nullptr; };
  f.Serve();
  base::Fd c = dialListener(*f.ln);
  // Bytes the relay leaves unread make a Unix peer see its close as a reset,
  // when they arrive before it; the relay may have closed already.
  if (unix()) (void)::send(c.get(), "unread", 6, MSG_NOSIGNAL);
  Ending end = readToEnd(c.get());
  if (!unix()) {
    EXPECT_EQ(end.err, ECONNRESET);
  }
  // A null stream without an error counts as a failed open: the relay supplies the cause "no
  // stream" itself.
  ASSERT_TRUE(f.WaitLog("relay open failed"));
  EXPECT_NE(f.sink->Text().find("err=\"streamrelay: open stream: no stream\""), std::string::npos) << f.sink->Text();
}

TEST_P(RelayTest, OpenErrorAbortsTheStreamItCameWith) {
  ListenFixture f(unix());
  auto core = std::make_shared<Core>();
  f.open = [&](const base::Context&, base::AddrPort) -> base::Result<StreamPtr> {
    abortStream(makeStream(core), base::New("refused by the block"));  // what a half-made stream gets
    return base::Unexpected(base::New("refused by the block"));
  };
  f.Serve();
  base::Fd c = dialListener(*f.ln);
  Ending end = readToEnd(c.get());
  if (!unix()) {
    EXPECT_EQ(end.err, ECONNRESET);
  }
  // The function's own error text is kept behind the relay's prefix, so the log tells why the open
  // was refused.
  ASSERT_TRUE(f.WaitLog("streamrelay: open stream: refused by the block"));
}

TEST_P(RelayTest, SlowOpenTimesOutAndItsLateStreamIsAborted) {
  // Four connections at most and 50ms for an open, which the function below overruns on purpose.
  ListenFixture f(unix(), 4, 50ms);
  auto core = std::make_shared<Core>();
  base::Signal release;
  base::Error openCause;
  f.open = [&](const base::Context& ctx, base::AddrPort) -> base::Result<StreamPtr> {
    // Waits for the time-out and then goes on blocking, like an open that does not stop when its
    // context ends. The second wait is bounded, so a failing test does not leave the task stuck.
    ctx.Done().Wait();
    openCause = base::Cause(ctx);
    release.WaitFor(kLong);
    return makeStream(core);
  };
  f.Serve();
  base::Fd c = dialListener(*f.ln);
  // Bytes the relay leaves unread make a Unix peer see its close as a reset,
  // when they arrive before it; the relay may have closed already.
  if (unix()) (void)::send(c.get(), "unread", 6, MSG_NOSIGNAL);
  Ending end = readToEnd(c.get());  // reset at the time-out, before the open returns
  if (!unix()) {
    EXPECT_EQ(end.err, ECONNRESET);
  }
  // open is still held at release, so no stream exists yet: the client was reset without waiting
  // for open to return.
  EXPECT_FALSE(core->stopped());
  release.Close();
  ASSERT_TRUE(core->WaitEnded());
  // The late stream is aborted with the time-out that ended the connection, naming the configured
  // limit, and still matches the deadline sentinel.
  EXPECT_EQ(core->canceled.message(), "streamrelay: open stream: timed out after 50ms: context deadline exceeded");
  EXPECT_TRUE(base::Is(core->canceled, base::ErrDeadlineExceeded));
  EXPECT_TRUE(core->aborted);
  EXPECT_TRUE(base::Is(openCause, base::ErrDeadlineExceeded));
}

TEST_P(RelayTest, MaxConnsOneKeepsTheSecondClientInTheBacklog) {
  ListenFixture f(unix(), 1);
  std::vector<std::shared_ptr<Core>> cores{std::make_shared<Core>(), std::make_shared<Core>()};
  std::atomic<int> next{0};
  // Hands out the cores in the order of the opens; the counter is atomic because open runs on the
  // relay's tasks.
  f.open = [&](const base::Context&, base::AddrPort) -> base::Result<StreamPtr> { return makeStream(cores[next++]); };
  f.Serve();
  base::Fd c1 = dialListener(*f.ln);
  ASSERT_TRUE(f.WaitOpens(1));
  base::Fd c2 = dialListener(*f.ln);  // the kernel completes it; the relay does not accept it
  writeAll(c2.get(), "second");
  // Nothing signals that an open did not happen, so the test gives the relay 300ms in which it
  // could wrongly accept the second client.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.opens, 1);
  }
  // The first relay ends in order; the second connection comes in.
  ::shutdown(c1.get(), SHUT_WR);
  cores[0]->EndInput();
  EXPECT_EQ(readToEnd(c1.get()).err, 0);
  ASSERT_TRUE(f.WaitOpens(2));
  // "second" was sent before the relay accepted the connection; the kernel held it, and it must
  // arrive complete.
  EXPECT_TRUE(cores[1]->WaitFor([&] { return cores[1]->fromRelay == "second"; }));
}

TEST_P(RelayTest, SecondServeFailsAndServeAfterCloseReturns) {
  ListenFixture f(unix());
  f.open = [](const base::Context&, base::AddrPort) -> base::Result<StreamPtr> { return nullptr; };
  f.Serve();
  // Once a connection has been opened the first Serve runs; a second fails at once.
  base::Fd c = dialListener(*f.ln);
  ASSERT_TRUE(f.WaitOpens(1));
  // Runs on the test's thread, so this call must fail at once; if it started to serve, the test
  // would hang here.
  base::Error second = f.ln->Serve(base::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(second.message(), "streamrelay: Serve called more than once");
  // An empty error converts to false, so this expects Close to succeed. The first Serve then
  // returns without an error as well.
  EXPECT_FALSE(f.ln->Close());
  ASSERT_TRUE(f.served.WaitFor(kLong));
  EXPECT_FALSE(f.serveErr) << f.serveErr.message();

  ListenFixture g(unix());
  g.open = f.open;
  EXPECT_FALSE(g.ln->Close());
  EXPECT_FALSE(g.ln->Close());  // any number of times, the first result
  auto start = std::chrono::steady_clock::now();
  // A listener closed before it ever served gives a Serve that returns at once without an error,
  // not one that waits or reports the closed socket.
  EXPECT_FALSE(g.ln->Serve(base::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_P(RelayTest, CloseWhileRelayingResetsAndAbortsEverything) {
  ListenFixture f(unix());
  std::vector<std::shared_ptr<Core>> cores;
  for (int i = 0; i < 3; i++) cores.push_back(std::make_shared<Core>());
  std::atomic<int> next{0};
  f.open = [&](const base::Context&, base::AddrPort) -> base::Result<StreamPtr> { return makeStream(cores[next++]); };
  f.Serve();
  std::vector<base::Fd> clients;
  for (int i = 0; i < 3; i++) {
    clients.push_back(dialListener(*f.ln));
    writeAll(clients.back().get(), "x");
  }
  ASSERT_TRUE(f.WaitOpens(3));
  for (auto& core : cores) {
    // One byte through each relay proves that the three are copying before Close strikes; the
    // order in which cores were assigned to clients does not matter.
    ASSERT_TRUE(core->WaitFor([&] { return core->fromRelay == "x"; }));
  }
  EXPECT_FALSE(f.ln->Close());
  ASSERT_TRUE(f.served.WaitFor(kLong));
  EXPECT_FALSE(f.serveErr) << f.serveErr.message();
  for (auto& core : cores) {
    ASSERT_TRUE(core->WaitEnded());
    // Streams cut off by Close get a cause that matches ErrCanceled, although the context passed
    // to Serve was not cancelled.
    EXPECT_TRUE(base::Is(core->canceled, base::ErrCanceled)) << core->canceled.message();
    EXPECT_TRUE(core->aborted);
  }
  if (!unix()) {
    for (auto& c : clients) {
      EXPECT_EQ(readToEnd(c.get()).err, ECONNRESET);
    }
  }
}

TEST_P(RelayTest, ContextEndStopsServeAndPendingOpens) {
  ListenFixture f(unix());
  base::Error openCause;
  base::Signal opened;
  f.open = [&](const base::Context& ctx, base::AddrPort) -> base::Result<StreamPtr> {
    opened.Close();
    ctx.Done().Wait();
    openCause = base::Cause(ctx);
    return base::Unexpected(base::Cause(ctx));
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  f.Serve(ctx);
  base::Fd c = dialListener(*f.ln);
  // Makes sure an open is in progress when the context ends; cancelling earlier would only test
  // the accept loop.
  ASSERT_TRUE(opened.WaitFor(kLong));
  cancel();
  ASSERT_TRUE(f.served.WaitFor(kLong));
  // The end of the context is a requested stop, so Serve reports no error, while the pending open
  // sees the cancellation as its cause.
  EXPECT_FALSE(f.serveErr);
  EXPECT_TRUE(base::Is(openCause, base::ErrCanceled));
  if (!unix()) {
    // The listening socket is gone as well.
    base::Fd again(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss;
    socklen_t len = f.ln->Address().ip.ToSockaddr(ss);
    EXPECT_NE(::connect(again.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  }
}

// ------------------------------------------------------------ Unix socket files

class UnixPathTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tempDir(); }
  void TearDown() override { (void)base::RemoveTree(dir_); }
  // These listeners are never served: the tests look at what Listen and Close do with the path.
  base::Result<std::unique_ptr<Listener>> listen(const std::string& path) {
    return Listen({}, path, 1, 0s, [](const base::Context&, base::AddrPort) -> base::Result<StreamPtr> {
      return nullptr;
    });
  }
  std::string dir_;
};

TEST_F(UnixPathTest, ModesStaleLiveAndOtherFiles) {
  std::string path = dir_ + "/a/b/s.sock";
  auto l = listen(path);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Listen has created the missing directories a and b itself. The socket is open to its owner
  // alone, and so are the new directories, with 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*l)->AddrString(), path);

  // A live socket is in use.
  auto live = listen(path);
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(base::ErrnoOf(live.error()), EADDRINUSE) << live.error().message();

  // Another listener's socket took the path: closing leaves it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto other = listen(path);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  // l is still open, but the file at its path now belongs to other. Close must notice that and not
  // remove a file merely because the name matches.
  EXPECT_FALSE((*l)->Close());
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  // Its own socket goes at close.
  EXPECT_FALSE((*other)->Close());
  EXPECT_NE(::lstat(path.c_str(), &st), 0);

  // A stale socket (nothing listens) is replaced.
  {
    // Bound but never listening. When the block ends the descriptor closes and the file remains,
    // as after a program that stopped without cleaning up.
    base::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  auto fresh = listen(path);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  // A connection that succeeds shows that the path leads to the new listener and not to the
  // leftover file.
  base::Fd c = dialPath(path);
  EXPECT_TRUE(c.valid());
  (void)(*fresh)->Close();

  // A regular file is left alone.
  std::string file = dir_ + "/plain";
  // The temporary stream is destroyed at the end of the statement, so the text is in the file
  // before Listen looks at it.
  std::ofstream(file) << "keep me";
  auto refused = listen(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrNotSocket));
  EXPECT_NE(refused.error().message().find("the path exists and is not a socket"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(file), "keep me");

  // 108 bytes do not fit a socket address.
  std::string longPath = dir_ + "/" + std::string(108 - dir_.size() - 1, 'p');
  // For a 21-byte directory name this is 21 + 1 + 86. sun_path holds 108 bytes on Linux, so a path
  // of that length leaves no room for the terminating NUL.
  ASSERT_EQ(longPath.size(), 108u);
  auto tooLong = listen(longPath);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_TRUE(base::Is(tooLong.error(), ErrPathTooLong));
  EXPECT_NE(tooLong.error().message().find("the socket path is too long"), std::string::npos);
}

// ------------------------------------------------------------ many at once

TEST(RelayStressTest, ManyConcurrentRelaysEndInRandomWays) {
  constexpr int kRelays = 64;
  // The longer queue leaves room for all 64 dials.
  Target t(false, 128);
  Dialer d = t.dialer();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::vector<std::shared_ptr<Core>> cores;
  std::vector<std::shared_ptr<Served>> served;
  std::vector<base::Fd> peers;
  for (int i = 0; i < kRelays; i++) {
    cores.push_back(std::make_shared<Core>());
    served.push_back(serveDial(ctx, d, makeStream(cores.back())));
    // Accepting right after each dial keeps the indices aligned: no other connection is pending,
    // so peers[i] belongs to cores[i].
    peers.push_back(t.Accept());
  }
  // A fixed seed gives the same sequence of endings in each run; what varies is how the threads
  // interleave.
  std::mt19937 rng(97);
  base::WaitGroup enders;
  std::vector<int> ways(kRelays);
  for (int i = 0; i < kRelays; i++) {
    ways[i] = static_cast<int>(rng() % 5);
    // Each task works on its own index and the vectors no longer grow, so the tasks need no lock
    // among themselves.
    enders.Go([&, i] {
      auto& core = cores[i];
      // The sizes differ by index, 1000 to 1063 bytes one way and 2000 to 2063 the other, so the
      // relays do not all move the same amounts.
      writeAll(peers[i].get(), std::string(1000 + i, 'a'));
      core->Send(std::string(2000 + i, 'b'));
      switch (ways[i]) {
        case 0:  // orderly
          ::shutdown(peers[i].get(), SHUT_WR);
          core->EndInput();
          readToEnd(peers[i].get());
          break;
        case 1:
          resetClose(peers[i]);
          break;
        case 2:
          core->End(base::New("gone"));
          break;
        case 3:
          core->FailRead(base::New("broken"));
          break;
        case 4:
          // Takes exactly what was sent and then closes, so this is an ordinary end of the
          // connection with the stream's far end still open.
          readToEnd(peers[i].get(), 2000 + i);
          peers[i].Reset();
          break;
      }
    });
  }
  // The tasks refer to the vectors by reference and may close entries of peers, so they must be
  // done before the results are gathered.
  enders.Wait();
  for (int i = 0; i < kRelays; i++) {
    if (ways[i] == 4) continue;  // the relay may still wait on the stream
    ASSERT_TRUE(served[i]->finished.WaitFor(kLong)) << i;
    if (ways[i] == 0) {
      EXPECT_FALSE(served[i]->err) << served[i]->err.message();
    }
    // A reset, an aborted stream and a failed read must each surface as an error, whichever bytes
    // had crossed by then.
    if (ways[i] >= 1 && ways[i] <= 3) {
      EXPECT_TRUE(served[i]->err) << i;
    }
  }
  cancel();  // what is left ends with the context
  for (int i = 0; i < kRelays; i++) {
    // Covers the relays skipped above: their stream never ends by itself, so the cancelled context
    // is what lets them return. Their result is not checked, as it depends on how far they had
    // come.
    ASSERT_TRUE(served[i]->finished.WaitFor(kLong)) << i;
  }
}

}  // namespace
}  // namespace internal::streamrelay
