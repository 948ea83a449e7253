// A real `jov server run` that runs short of descriptors, and one whose
// state directory is read-only: the server never aborts, tells a client that
// cannot be served why, serves again once descriptors are free, and still
// starts (without a log file, without saving) where it cannot write.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/jov/persist_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace persisttest;

// Under ThreadSanitizer a start that restores eighteen terminals at the
// limit takes fifteen seconds; three starts there check the threads, and
// the other builds make all twenty-two.
#if defined(__SANITIZE_THREAD__)
constexpr int kLimitedStarts = 3;
#else
constexpr int kLimitedStarts = 22;
#endif

// The lowest descriptor number pid does not use: with the soft limit set to
// it, the process has none free.
int lowestFree(pid_t pid) {
  std::vector<bool> used;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int n = std::stoi(e.path().filename().string());
    if (n >= int(used.size())) used.resize(size_t(n) + 1);
    used[size_t(n)] = true;
  }
  int n = 0;
  while (n < int(used.size()) && used[size_t(n)]) ++n;
  return n;
}

// Sets pid's soft limit on descriptors, keeping its hard one.
void setSoftLimit(pid_t pid, rlim_t soft) {
  struct rlimit lim {};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim), 0) << std::strerror(errno);
  lim.rlim_cur = soft;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class ServerLimitsProcess : public PersistFixture {
 protected:
  void TearDown() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    PersistFixture::TearDown();
  }

  // A connection of the test's own, kept open: one GET of the API help.
  int dialSocket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock_.data(), sock_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // The status line of a GET of /api/help on fd, which stays open.
  static std::string helpStatus(int fd) {
    const std::string req = "GET /api/help HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return "send failed";
    std::string got;
    char buf[4096];
    // The answer's head, then its body to the end (by its length, or to the
    // last chunk), so that the next answer starts afresh.
    for (;;) {
      const size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t cl = got.find("Content-Length: ");
        const size_t chunked = got.find("Transfer-Encoding: chunked");
        if (cl != std::string::npos && cl < head) {
          if (got.size() >= head + 4 + std::stoul(got.substr(cl + 16))) break;
        } else if (chunked != std::string::npos && chunked < head) {
          if (got.ends_with("\r\n0\r\n\r\n")) break;
        } else {
          break;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return "no answer: " + got;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "closed: " + got;
      got.append(buf, size_t(n));
    }
    return got.substr(0, got.find("\r\n"));
  }

  // Runs n `jov ...args` at once, each to its end.
  std::vector<persistRun> jovAtOnce(int n, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {JOV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> e = env({"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"});
    std::vector<pid_t> pids(size_t(n), -1);
    std::vector<persistRun> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const std::string o = dir_ + "/at-once." + std::to_string(i);
      EXPECT_EQ(jovproc::spawnChild(pids[size_t(i)], argv, e,
                                    {jovproc::devNull(0), {1, -1, o, O_WRONLY | O_CREAT | O_TRUNC},
                                     {2, -1, o + ".err", O_WRONLY | O_CREAT | O_TRUNC}},
                                    dir_),
                0);
    }
    for (int i = 0; i < n; ++i) {
      int st = 0;
      if (pids[size_t(i)] > 0) ::waitpid(pids[size_t(i)], &st, 0);
      const std::string o = dir_ + "/at-once." + std::to_string(i);
      out[size_t(i)].status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      out[size_t(i)].out = readAll(o);
      out[size_t(i)].err = readAll(o + ".err");
    }
    return out;
  }

  std::string mounted_;
};

// With the server at its descriptor limit, every command fails at once and
// names the cause, nothing spins, the failed accepts are logged once for
// the burst, a connection already open is still served, and once
// descriptors are free again commands work as before.
TEST_F(ServerLimitsProcess, AtTheLimitClientsLearnWhyAndServingResumes) {
  startServer();
  ASSERT_EQ(jov({"new", "held"}).status, 0);
  const int open = dialSocket();
  ASSERT_GE(open, 0);
  ASSERT_EQ(helpStatus(open), "HTTP/1.1 200 OK");

  // A descriptor the server opens for a moment (a look into /proc, say)
  // would leave a number free once closed: the lowest of a few looks is
  // the one the server keeps free.
  int limit = lowestFree(server_);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    limit = std::min(limit, lowestFree(server_));
  }
  setSoftLimit(server_, rlim_t(limit));
  const auto before = std::chrono::steady_clock::now();
  std::vector<persistRun> runs;
  for (int batch = 0; batch < 20; ++batch) {
    for (auto& r : jovAtOnce(10, {"--timeout", "20s", "ls"})) runs.push_back(std::move(r));
  }
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_EQ(runs.size(), 200u);
  for (const auto& r : runs) {
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("the server has run out of file descriptors ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", limit " + std::to_string(limit) + ")"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("increase --timeout"), std::string::npos) << r.err;
  }
  // Each was told at once, not after its time limit ran out.
  EXPECT_LT(took, 200s);
  // The connection that was open before is served at the limit.
  EXPECT_EQ(helpStatus(open), "HTTP/1.1 200 OK");

  setSoftLimit(server_, 4096);
  persistRun r = jov({"ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("held"), std::string::npos) << r.out;
  EXPECT_EQ(helpStatus(open), "HTTP/1.1 200 OK");
  ::close(open);
  EXPECT_EQ(stopServer(SIGTERM), 0) << serverLog();

  const std::string log = serverLog();
  EXPECT_EQ(count(log, "accepting connections failed"), 1u) << log;
  EXPECT_NE(log.find("limit=" + std::to_string(limit)), std::string::npos) << log;
  EXPECT_EQ(count(log, "accepting connections again"), 1u) << log;
}

// Starts whose saved terminals take more descriptors than the limit allows
// (a low hard limit, which the server cannot raise) never end the server:
// each start answers, or refuses with the cause, and stops on SIGTERM.
TEST_F(ServerLimitsProcess, StartsUnderALowLimitNeverAbort) {
  startServer();
  for (int s = 0; s < 6; ++s) {
    const std::string label = "s" + std::to_string(s);
    ASSERT_EQ(jov({"new", label}).status, 0);
    ASSERT_EQ(jov({"split", "-s", label}).status, 0);
    ASSERT_EQ(jov({"split", "-s", label}).status, 0);
  }
  ASSERT_EQ(stopServer(SIGTERM), 0) << serverLog();

  wrap_ = {"/usr/bin/prlimit", "--nofile=64:64", "--"};
  for (int round = 0; round < kLimitedStarts; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> argv = wrap_;
    argv.insert(argv.end(), {JOV_BINARY, "server", "run", "--listen", sock_});
    log_ = dir_ + "/limited." + std::to_string(round) + ".log";
    ASSERT_EQ(jovproc::spawnChild(server_, argv, env(),
                                  {jovproc::devNull(0), jovproc::devNull(1), {2, -1, log_, O_WRONLY | O_CREAT | O_TRUNC}}),
              0);
    // Answered, or refused: either is the server alive. A server whose
    // terminals hold every descriptor but the one it accepts with may also
    // close a connection it cannot serve, which the client sees as a broken
    // pipe before it reads why.
    bool answered = false;
    std::string last;
    for (int i = 0; i < 300 && !answered; ++i) {
      persistRun r = jov({"--timeout", "20s", "ls"});
      answered = r.status == 0 || r.err.find("run out of file descriptors") != std::string::npos ||
                 r.err.find("too many open files") != std::string::npos ||
                 r.err.find("Broken pipe") != std::string::npos;
      last = r.err;
      ASSERT_TRUE(serverRunning()) << serverLog();
      if (!answered) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answered) << last << serverLog();
    // Commands while restore holds what descriptors there are.
    for (int i = 0; i < 2; ++i) (void)jov({"--timeout", "20s", "ls"});
    ASSERT_TRUE(serverRunning()) << serverLog();
    const int status = stopServer(SIGTERM);
    const std::string log = serverLog();
    EXPECT_GE(status, 0) << log;  // -1: ended by a signal, such as an abort
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    EXPECT_NE(log.find("Jov server ready"), std::string::npos) << log;
  }
}

// A state directory mounted read-only: the server still starts, as the
// command that started it says, without a log file and without saving;
// the command shows this start's lines only, never an older server's; a
// terminal made then works; nothing on disk changes.
TEST_F(ServerLimitsProcess, AReadOnlyStateDirectoryStillStarts) {
  personal_ = true;
  persistRun r = jov({"server", "start"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(jov({"new", "kept"}).status, 0);
  ASSERT_EQ(jov({"server", "stop"}).status, 0);
  const std::string state = dir_ + "/state";
  const auto before = treeBytes(state);
  bool oldLog = false;
  for (const auto& [path, bytes] : before) oldLog = oldLog || (path.ends_with(".log") && bytes.find("Jov server stopped") != std::string::npos);
  ASSERT_TRUE(oldLog);

  if (::mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "mounting needs privileges this test lacks: " << std::strerror(errno);
  }
  mounted_ = state;
  ASSERT_EQ(::mount(nullptr, state.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  struct Start {
    const char* name;
    std::vector<std::string> args;
  };
  for (const Start& start : {Start{"server start", {"server", "start"}}, Start{"autostart", {"ls"}}}) {
    SCOPED_TRACE(start.name);
    r = jov(start.args, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the server runs without a log file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("read-only file system"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Jov server ready"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not saving sessions"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Jov server stopped"), std::string::npos) << r.err;
    // A second command meets the running server and says nothing of it.
    persistRun again = jov({"ls"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("without a log file"), std::string::npos) << again.err;

    r = jov({"new", "fresh"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> blocks = blocksOf("fresh");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(typeAndSee("fresh", blocks[0], "echo reach-$((6*7))", "reach-42"));
    r = jov({"server", "status"});
    EXPECT_NE(r.out.find("saving: off"), std::string::npos) << r.out;
    r = jov({"server", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  ASSERT_EQ(::umount2(state.c_str(), MNT_DETACH), 0);
  mounted_.clear();
  EXPECT_EQ(treeBytes(state), before);
  // With the directory writable again the saved session comes back.
  r = jov({"ls"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kept"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("without a log file"), std::string::npos) << r.err;
}

}  // namespace
