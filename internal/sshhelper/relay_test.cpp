// The stdio-mode relay: a private socket, many connections at once, login
// refusals reported and withdrawn, and a close that ends every copy.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fs/files.h"
#include "base/sync/published.h"
#include "base/sync/task.h"
#include "internal/sshhelper/sshhelper.h"
#include "internal/sshhelper/sshhelper_testutil.h"
#include "internal/sshtunnel/errors.h"

namespace internal::sshhelper {
namespace {

using namespace std::chrono_literals;

// One end of a socket pair as the host's server connection; the test holds
// the other end.
class pairConn final : public remoteConn {
 public:
  // loggedIn is fixed for the connection's life, so a test chooses up front what the relay hears
  // when the first byte arrives.
  pairConn(base::Fd fd, bool loggedIn) : fd_(std::move(fd)), loggedIn_(loggedIn) {}
  base::IOResult Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, base::ErrEOF};
    return {0, base::Errno(errno)};
  }
  base::IOResult Write(std::string_view d) override {
    ssize_t n = ::send(fd_.get(), d.data(), d.size(), MSG_NOSIGNAL);
    if (n < 0) return {0, base::Errno(errno)};
    // One send with no loop, so a partial one comes back as an error with the count that did go
    // out.
    return {static_cast<size_t>(n), n == static_cast<ssize_t>(d.size()) ? base::Error() : base::New("short")};
  }
  bool LoggedIn() const override { return loggedIn_; }
  // Shuts the socket down without closing it, which wakes a relay copy blocked in Read and gives
  // the test's end an end of file. The descriptor itself goes with the object.
  void Close() override {
    closed = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
  std::atomic<bool> closed{false};

 private:
  base::Fd fd_;
  bool loggedIn_;
};

// A remote whose first read fails as the ssh login did.
class failingConn final : public remoteConn {
 public:
  // Takes the relay down its "ended before it answered" path: the error comes with no byte, so
  // nothing is copied and the notifier never fires. Write accepts everything, so the copy towards
  // the host cannot be the one that fails.
  explicit failingConn(base::Error err) : err_(std::move(err)) {}
  base::IOResult Read(std::span<char>) override { return {0, err_}; }
  base::IOResult Write(std::string_view d) override { return {d.size(), {}}; }
  bool LoggedIn() const override { return false; }
  void Close() override {}

 private:
  base::Error err_;
};

// Gives an empty Fd when the connection is refused or the path is gone, which tests check as a
// boolean.
base::Fd connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The struct starts zeroed and the copy stops one byte short of the array, so the path always
  // ends in a zero.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return base::Fd();
  }
  return base::Fd(fd);
}

// A stream may deliver a message in pieces, so this reads on until n bytes are there. It asks for
// no more than what is left and returns a shorter string at the end of the stream or on an error,
// which the caller's comparison then shows.
std::string readN(int fd, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

struct relayFixture : ::testing::Test {
  std::string dir;
  testutil::memoryWriter w;
  std::shared_ptr<lineWriter> out = std::make_shared<lineWriter>(w);
  // The reporter starts out in the state the app would already have been told, so a test that
  // changes nothing expects no lines at all.
  std::shared_ptr<stateReporter> status =
      std::make_shared<stateReporter>(out, State{.State = "ready", .Mode = "stdio"});
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  base::Logger log{{.sink = logs, .level = base::Level::kDebug, .timestamps = false}};
  base::Cancelable run = base::WithCancel(base::Background());

  void SetUp() override {
    // A fresh directory for each test, so the ssh directory below it does not exist until the
    // relay, or the test itself, makes it.
    char t[] = "/tmp/jovrelay.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir = t;
    ::setenv("JOV_RUNTIME_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    run.cancel();
    ::unsetenv("JOV_RUNTIME_DIR");
    std::filesystem::remove_all(dir);
  }
  void waitFor(const std::function<bool()>& cond) {
    // At most 2000 waits of 5 ms, about 10 seconds. The assertion tests the condition once more
    // and, on failure, leaves only this helper; the test's body goes on, marked as failed.
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(cond());
  }
};

TEST_F(relayFixture, ListensOnAPrivateSocketThatCloseRemoves) {
  // No client connects in this test, so the dial function is there only to fill the argument.
  auto r = startRelay(run.ctx, [](const base::Context&) -> base::Result<std::unique_ptr<remoteConn>> {
    return base::Unexpected(base::New("unused"));
  }, status, log);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string path = (*r)->path();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dir + "/ssh");
  // rfind from position 0 that returns 0 is a prefix test; the random part of the name is left
  // unchecked.
  EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("relay-" + std::to_string(::getpid()) + "-", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat((dir + "/ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  (*r)->close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(relayFixture, RefusesADirectoryOthersCanEnter) {
  // Made before the relay starts, so checkDir finds it and does not create its own with mode 0700.
  // The chmod that follows sets 0755 whatever the umask is, and 0755 & 077 is not zero.
  std::filesystem::create_directories(dir + "/ssh");
  ::chmod((dir + "/ssh").c_str(), 0755);
  // A null dial is enough, as listening fails before a relay exists to call it.
  auto r = startRelay(run.ctx, nullptr, status, log);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("listening for connections to the host: ", 0), 0u) << r.error().message();
}

TEST_F(relayFixture, ServesSeveralConnectionsAtOnce) {
  // Each dial gets a pair whose far end an echo task serves.
  base::WaitGroup echoes;
  auto r = startRelay(run.ctx, [&](const base::Context&) -> base::Result<std::unique_ptr<remoteConn>> {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Unexpected(base::Errno(errno));
    auto far = std::make_shared<base::Fd>(sv[1]);
    echoes.Go([far] {
      char buf[256];
      // The echo ends when read gives 0 or fails, which happens once the relay shuts its end of
      // the pair.
      for (ssize_t n; (n = ::read(far->get(), buf, sizeof buf)) > 0;) (void)::send(far->get(), buf, n, MSG_NOSIGNAL);
    });
    return std::make_unique<pairConn>(base::Fd(sv[0]), true);
  }, status, log);
  ASSERT_TRUE(r.has_value());
  std::vector<base::Fd> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(connectTo((*r)->path()));
    ASSERT_TRUE(clients.back());
  }
  // All four open together, answered in any order.
  for (int i = 3; i >= 0; --i) {
    // Used last to first, so a relay that served one connection at a time would leave the first of
    // these reads waiting.
    const std::string msg = "hello " + std::to_string(i);
    ASSERT_EQ(::write(clients[i].get(), msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    EXPECT_EQ(readN(clients[i].get(), msg.size()), msg);
  }
  (*r)->close();
  // Returns only if close ended the remote side of all four connections; an echo task left in a
  // read would hang the test here.
  echoes.Wait();
  // Connections that logged in while nothing was refused say nothing.
  EXPECT_TRUE(w.lines().empty());
}

TEST_F(relayFixture, RefusedLoginThenAConnectionThatAnswers) {
  const base::Error auth = sshtunnel::NewError(sshtunnel::KindAuthentication, "h", "Permission denied", {}, {});
  std::atomic<int> dials{0};
  base::Published<base::Fd> far;  // set by the dialing task
  auto r = startRelay(run.ctx, [&](const base::Context&) -> base::Result<std::unique_ptr<remoteConn>> {
    // dials++ yields the count before this call: the first connection fails in the dial, the
    // second on its first read, and the third works.
    switch (dials++) {
      case 0: return base::Unexpected(auth);
      case 1: return std::make_unique<failingConn>(auth);  // refused after the dial, before any byte
      default: {
        int sv[2];
        (void)::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        (void)far.Swap(std::make_shared<base::Fd>(sv[1]));
        return std::make_unique<pairConn>(base::Fd(sv[0]), true);
      }
    }
  }, status, log);
  ASSERT_TRUE(r.has_value());
  {
    base::Fd c = connectTo((*r)->path());
    char b;
    // A read of 0 is the end of the stream: serveConn returned after the failed dial and the last
    // reference to the conn went with its task.
    EXPECT_EQ(::read(c.get(), &b, 1), 0);  // the relay closed it
  }
  waitFor([&] { return w.lines().size() == 1; });
  EXPECT_NE(w.lines()[0].find(R"("state":"refused","mode":"stdio")"), std::string::npos) << w.lines()[0];
  EXPECT_NE(w.lines()[0].find(R"("error_kind":"auth")"), std::string::npos);
  EXPECT_NE(logs->Text().find("could not connect to the host's server"), std::string::npos);
  {
    base::Fd c = connectTo((*r)->path());
    char b;
    EXPECT_EQ(::read(c.get(), &b, 1), 0);
  }
  waitFor([&] { return logs->Text().find("ended before it answered") != std::string::npos; });
  EXPECT_EQ(w.lines().size(), 1u);  // already refused for that reason
  base::Fd c = connectTo((*r)->path());
  // Both conditions are needed, since the count goes up before the far end is published.
  waitFor([&] { return dials.load() == 3 && far.Load() != nullptr; });
  // The host speaks first here. This byte is what fires the notifier and makes the relay report
  // the login as answered, which replaces the refusal with a second line saying ready.
  ASSERT_EQ(::write(far.Load()->get(), "x", 1), 1);
  EXPECT_EQ(readN(c.get(), 1), "x");
  waitFor([&] { return w.lines().size() == 2; });
  EXPECT_EQ(w.lines()[1], R"({"type":"state","state":"ready","mode":"stdio"})");
  (*r)->close();
}

TEST_F(relayFixture, CloseDuringACopyEndsBothEnds) {
  base::Published<base::Fd> far;  // set by the dialing task
  pairConn* remote = nullptr;
  auto r = startRelay(run.ctx, [&](const base::Context&) -> base::Result<std::unique_ptr<remoteConn>> {
    int sv[2];
    (void)::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    (void)far.Swap(std::make_shared<base::Fd>(sv[1]));
    auto c = std::make_unique<pairConn>(base::Fd(sv[0]), true);
    remote = c.get();
    return c;
  }, status, log);
  ASSERT_TRUE(r.has_value());
  base::Fd c = connectTo((*r)->path());
  ASSERT_EQ(::write(c.get(), "ping", 4), 4);
  waitFor([&] { return far.Load() != nullptr; });
  // Once the ping has come through, the connection is dialed and its copies are under way, so
  // close meets a live connection and not one still being set up.
  EXPECT_EQ(readN(far.Load()->get(), 4), "ping");
  // Both directions are idle in a read when the relay closes.
  auto closed = base::Async([&] {
    (*r)->close();
    return true;
  });
  // The close runs in a task of its own, so one that hangs fails the assertion after 30 seconds
  // and says why.
  base::Cancelable limit = base::WithTimeout(base::Background(), 30s);
  ASSERT_TRUE(closed.Wait(limit.ctx).has_value()) << "close did not return";
  limit.cancel();
  char b;
  EXPECT_EQ(::read(c.get(), &b, 1), 0);
  EXPECT_EQ(::read(far.Load()->get(), &b, 1), 0);
  // The socket file is gone, so connecting fails and connectTo gives an empty Fd.
  EXPECT_FALSE(connectTo((*r)->path()));
  // An end the relay brought about itself must not be reported as a refused login.
  EXPECT_TRUE(w.lines().empty());
  (void)remote;
}

TEST(ReadNotifier, FirstRunsOnceOnTheFirstByte) {
  testutil::stringReader in("abc", 1);
  int calls = 0;
  readNotifier n(in, [&] { ++calls; });
  char buf[4];
  // Four reads of a three-byte text, so the callback has later chances to run again, yet the count
  // stays at 1.
  for (int i = 0; i < 4; ++i) (void)n.Read(buf);
  EXPECT_EQ(calls, 1);
  // A source that ends without a byte must not count as an answer, so the shared count does not
  // move.
  testutil::stringReader empty("");
  readNotifier m(empty, [&] { ++calls; });
  EXPECT_TRUE(base::Is(m.Read(buf).err, base::ErrEOF));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace internal::sshhelper
