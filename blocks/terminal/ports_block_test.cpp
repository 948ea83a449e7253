// Listening ports of a real terminal: a small listener program (this test
// binary, started again with JOV_PORTS_TEST_LISTENER set) runs under /bin/sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "base/fs/removetree.h"
#include "base/json/json.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/ports.h"
#include "blocks/terminal/testing.h"

namespace blocks::terminal {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::WaitFor;

int listenOn(bool dual) {
  int fd = ::socket(dual ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (dual) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 4) != 0) return -1;
  return fd;
}

int portOf(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Until stop exists, its directory is gone, or two minutes have passed: a
// test that removed its directory right after making stop, or ended before
// making it, left the setsid child (which no kill of the terminal's group
// reaches) sleeping for ever.
void waitForStop(const char* stop) {
  const std::string dir = std::filesystem::path(stop).parent_path().string();
  struct stat st{};
  for (int i = 0; i < 6000 && ::stat(stop, &st) != 0; i++) {
    if (::stat(dir.c_str(), &st) != 0) return;
    ::usleep(20000);
  }
}

// The listener: 127.0.0.1 and dual-stack "::" in the main process, a socket
// shared with a forked worker, and one in a setsid child whose parent stays.
int listenerMain() {
  const char* out = std::getenv("JOV_PORTS_TEST_OUT");
  const char* stop = std::getenv("JOV_PORTS_TEST_STOP");
  if (!out || !stop) return 2;
  int v4 = listenOn(false), dual = listenOn(true), shared = listenOn(false);
  if (v4 < 0 || dual < 0 || shared < 0) return 3;
  ::usleep(50000);  // the worker must start in a later clock tick
  pid_t worker = ::fork();
  if (worker == 0) {
    waitForStop(stop);
    _exit(0);
  }
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 4;
  pid_t session = ::fork();
  if (session == 0) {
    ::setsid();
    int own = listenOn(false);
    char line[32];
    int n = std::snprintf(line, sizeof line, "%d\n", own < 0 ? 0 : portOf(own));
    (void)!::write(pipefd[1], line, size_t(n));
    waitForStop(stop);
    _exit(0);
  }
  char buf[32] = {};
  (void)!::read(pipefd[0], buf, sizeof buf - 1);
  std::string tmp = std::string(out) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  std::fprintf(f, "%d %d %d %d %d %d %d\n", int(::getpid()), int(worker), int(session), portOf(v4), portOf(dual),
               portOf(shared), std::atoi(buf));
  std::fclose(f);
  std::rename(tmp.c_str(), out);
  waitForStop(stop);
  ::waitpid(worker, nullptr, 0);
  ::waitpid(session, nullptr, 0);
  return 0;
}

[[maybe_unused]] const bool kIsListener = [] {
  if (std::getenv("JOV_PORTS_TEST_LISTENER")) _exit(listenerMain());
  return false;
}();

// The listener (this program again) under /bin/sh, writing its report to
// out and ending once stop exists; the shell outlives it a little.
base::Cmd listenerCommand(const std::string& out, const std::string& stop) {
  base::Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"/bin/sh", "-c", "\"$0\"; sleep 8", std::filesystem::read_symlink("/proc/self/exe").string()};
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/tmp", "JOV_PORTS_TEST_LISTENER=1",
                                     "JOV_PORTS_TEST_OUT=" + out, "JOV_PORTS_TEST_STOP=" + stop};
  return cmd;
}

const ListeningPort* find(const PortsResp& r, int port) {
  for (const auto& p : r.Ports)
    if (p.Port == port) return &p;
  return nullptr;
}

// Each table reader in turn: the system's (sock_diag) and /proc/net/tcp.
class PortsOnARealTerminal : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Readers, PortsOnARealTerminal, ::testing::Values("netlink", "proc"));

TEST_P(PortsOnARealTerminal, ListenersAppearAndGo) {
  std::unique_ptr<portwatch::Watcher> own;
  if (GetParam() == "proc") {
    portwatch::Options o;
    o.NewTracker = [] { return portwatch::NewScanTracker({.table = portscan::ProcNetTable()}); };
    o.Scan = [](portscan::Scanner&, std::vector<portscan::Result> results, std::span<const portscan::Target> targets) {
      portscan::Scanner s({.table = portscan::ProcNetTable()});
      return s.Scan(std::move(results), targets);
    };
    own = std::make_unique<portwatch::Watcher>(std::move(o));
    setPortWatcherForTest(own.get());
  }
  auto dir = std::filesystem::temp_directory_path() / ("jov-ports-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string out = (dir / "ports").string(), stop = (dir / "stop").string();
  auto local = term::Terminal::NewLocal(listenerCommand(out, stop), {});
  ASSERT_TRUE(local) << local.error().message();
  auto block = Block::New(std::move(*local), {});
  Collector events;
  block->SetEmitter(events.ch());

  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(out); }, 20s)) << "the listener did not start";
  int mainPid, worker, session, v4, dual, shared, ownPort;
  {
    std::ifstream f(out);
    f >> mainPid >> worker >> session >> v4 >> dual >> shared >> ownPort;
  }
  ASSERT_NE(ownPort, 0);

  PortsResp r;
  ASSERT_TRUE(WaitFor([&] {
    auto got = block->portsAPI(base::Background(), {});
    if (!got) return false;
    r = *got;
    return r.Ports.size() >= 4;
  }, 20s)) << base::json::Marshal(r).value_or("");
  EXPECT_EQ(r.Status, "ok");
  ASSERT_EQ(r.Ports.size(), 4u) << base::json::Marshal(r).value_or("") << " dual-stack listed once";
  ASSERT_TRUE(find(r, v4) && find(r, dual) && find(r, shared) && find(r, ownPort));
  EXPECT_EQ(find(r, v4)->Address, "127.0.0.1");
  EXPECT_EQ(find(r, v4)->Pid, mainPid);
  EXPECT_EQ(find(r, dual)->Address, "::");
  EXPECT_EQ(find(r, dual)->Pid, mainPid);
  EXPECT_EQ(find(r, shared)->Pid, mainPid) << "the earlier process wins over the worker " << worker;
  EXPECT_EQ(find(r, ownPort)->Pid, session);
  std::set<int64_t> described;
  for (const auto& p : r.Processes) described.insert(p.Pid);
  EXPECT_EQ(described, (std::set<int64_t>{mainPid, session}));

  ASSERT_TRUE(WaitFor([&] {
    for (const auto& p : events.Payloads("ports_changed")) {
      PortsResp e;
      if (!base::json::Unmarshal(p, e) && e.Ports.size() == 4) return true;
    }
    return false;
  }, 20s)) << "no ports_changed with the four ports";

  std::ofstream(stop).put('x');
  // Asking makes the watcher look at once; sweeps stretch with their cost
  // on a loaded machine.
  ASSERT_TRUE(WaitFor([&] {
    auto got = block->portsAPI(base::Background(), {});
    return got && got->Ports.empty();
  }, 20s));
  ASSERT_TRUE(WaitFor([&] {
    auto p = events.Payloads("ports_changed");
    return !p.empty() && p.back() == R"({"status":"ok","ports":[],"processes":[]})";
  }, 20s)) << "no ports_changed with an empty list: " << [&] {
    std::string all;
    for (const auto& p : events.Payloads("ports_changed")) all += p + "\n";
    return all;
  }();
  const size_t sent = events.Payloads("ports_changed").size();
  ASSERT_TRUE(events.WaitName("child_exited", 20s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(events.Payloads("ports_changed").size(), sent) << "the exit after the ports went sends none";
  auto after = block->portsAPI(base::Background(), {});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "unsupported");
  (void)block->Close();
  block.reset();
  setPortWatcherForTest(nullptr);
  (void)base::RemoveTree(dir);
}

// Polls only once the test lets it. The gate is a relaxed flag, which
// orders nothing: whatever the block reads on the watcher's and the action
// queue's threads after it opens is ordered after the test's own writes
// only by the block's locks, so ThreadSanitizer sees any read that lacks one.
class gatedTracker final : public portwatch::Tracker {
 public:
  explicit gatedTracker(const std::atomic<bool>& open) : open_(open), inner_(portwatch::NewScanTracker()) {}
  base::Error Add(portwatch::Terminal* t, portscan::Target target) override { return inner_->Add(t, std::move(target)); }
  base::Error Close() override { return inner_->Close(); }
  base::Result<portscan::PollResult<portwatch::Terminal*>> Poll(std::span<portwatch::Terminal* const> hints) override {
    while (!open_.load(std::memory_order_relaxed)) std::this_thread::sleep_for(1ms);
    return inner_->Poll(hints);
  }
  void Remove(portwatch::Terminal* t) override { inner_->Remove(t); }

 private:
  const std::atomic<bool>& open_;
  std::unique_ptr<portwatch::Tracker> inner_;
};

// The session names the block (and so its logger) while the first ports
// event is still held: the watcher's poll waits at the gate, so the event's
// builder, which makes the results spool with the block's logger, runs on
// the action queue's thread only after the block learnt its ID.
TEST(PortsOfABlock, TheFirstPortsEventAfterTheSessionNamedTheBlockReadsItsLoggerSafely) {
  std::atomic<bool> open{false};
  portwatch::Options o;
  o.NewTracker = [&open] { return std::make_unique<gatedTracker>(open); };
  o.SweepStart = 20ms;
  auto watcher = std::make_unique<portwatch::Watcher>(std::move(o));
  setPortWatcherForTest(watcher.get());

  auto dir = std::filesystem::temp_directory_path() / ("jov-ports-named-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string out = (dir / "ports").string(), stop = (dir / "stop").string();
  auto local = term::Terminal::NewLocal(listenerCommand(out, stop), {});
  ASSERT_TRUE(local) << local.error().message();
  auto block = Block::New(std::move(*local), {});
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(out); }, 20s)) << "the listener did not start";

  Collector events;
  block->SetEmitter(events.ch());
  (void)block->Event(sdk::block::event::SessionAttached{sdk::apitypes::NewSessionID(), sdk::apitypes::NewBlockID()});
  open.store(true, std::memory_order_relaxed);

  EXPECT_TRUE(events.WaitName("ports_changed", 20s)) << "no ports_changed once the watcher polled";
  std::ofstream(stop).put('x');
  (void)block->Close();
  block.reset();
  setPortWatcherForTest(nullptr);
  watcher.reset();
  (void)base::RemoveTree(dir);
}

}  // namespace
}  // namespace blocks::terminal
