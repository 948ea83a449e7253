// The HTTP transport against raw Unix sockets, each pair in one benchmark
// so that the ratio compares runs of the same process on the same input:
//   - 300-byte control round trips through the real server (sequential and
//     8 at once) against a raw Unix-socket echo; ratio = raw time / server
//     time, the server's share of the raw throughput;
//   - 256 MiB of block output in 64 KiB data messages without deflate
//     against a raw Unix-socket copy;
//   - threads and memory per idle control connection at 1,000 connections.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/sync/task.h"
#include "internal/server/http/routes_fixture.h"
#include "sdk/apiclient/control.h"

namespace {

using internal::server::http::routestest::RoutesServer;
namespace servertest = internal::server::servertest;
namespace wsconn = internal::wsconn;
using Clock = std::chrono::steady_clock;

constexpr size_t kCallBytes = 300;
constexpr size_t kTotal = size_t(256) << 20;
constexpr size_t kPiece = 65536;

std::unique_ptr<RoutesServer> echoServer() {
  auto s = std::make_unique<RoutesServer>(servertest::renameHistory(),
                                          internal::server::http::routestest::RoutesOptions{.level = base::Level::kWarn});
  s->api->handle("fake.echo", [](const base::Context&, const internal::netapi::Request& req) {
    return base::Result<internal::netapi::Output>(internal::netapi::Output::Raw(req.Args));
  });
  return s;
}

// 300 bytes of arguments, as JSON.
std::string callArgs() {
  std::string a = "{\"pad\":\"";
  a.append(kCallBytes - a.size() - 2, 'x');
  a += "\"}";
  return a;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}
bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Seconds for calls round trips on each of conns raw echo connections at once.
double rawEcho(int conns, int calls) {
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int c = 0; c < conns; ++c) {
    ts.emplace_back([calls] {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
      std::thread echo([fd = sv[1]] {
        char buf[kCallBytes];
        while (readFull(fd, buf, sizeof buf)) writeAll(fd, buf, sizeof buf);
        ::close(fd);
      });
      std::string msg(kCallBytes, 'x');
      char back[kCallBytes];
      for (int i = 0; i < calls; ++i) {
        writeAll(sv[0], msg.data(), msg.size());
        if (!readFull(sv[0], back, sizeof back)) break;
      }
      ::shutdown(sv[0], SHUT_WR);
      echo.join();
      ::close(sv[0]);
    });
  }
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double serverEcho(RoutesServer& s, int conns, int calls) {
  auto client = s.client();
  auto ctx = base::Background();
  std::vector<std::shared_ptr<sdk::apiclient::ControlClient>> cs;
  for (int c = 0; c < conns; ++c) cs.push_back(*client.Control(ctx, {}));
  std::string args = callArgs();
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int c = 0; c < conns; ++c) {
    ts.emplace_back([&, c] {
      for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(cs[c]->InvokeRaw(ctx, "fake.echo", args));
    });
  }
  for (auto& t : ts) t.join();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& c : cs) (void)c->Close(1000, "");
  return took;
}

// Voluntary context switches of the whole process so far: each is a thread
// that went to sleep and had to be woken, the cost that dominates a round
// trip here and that, unlike wall time, does not swing with the machine's load.
int64_t sleepsSoFar() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw;
}

void roundTrips(benchmark::State& state) {
  int conns = int(state.range(0));
  constexpr int kCalls = 2000;
  auto s = echoServer();
  double raw = 0, srv = 0;
  int64_t rawSleeps = 0, srvSleeps = 0;
  for (auto _ : state) {
    int64_t z0 = sleepsSoFar();
    raw += rawEcho(conns, kCalls);
    int64_t z1 = sleepsSoFar();
    srv += serverEcho(*s, conns, kCalls);
    rawSleeps += z1 - z0;
    srvSleeps += sleepsSoFar() - z1;
  }
  double n = double(state.iterations()) * conns * kCalls;
  state.counters["raw_us_per_call"] = raw / n * 1e6;
  state.counters["server_us_per_call"] = srv / n * 1e6;
  state.counters["ratio"] = raw / srv;
  state.counters["raw_sleeps_per_call"] = double(rawSleeps) / n;
  state.counters["server_sleeps_per_call"] = double(srvSleeps) / n;
}
BENCHMARK(roundTrips)->Name("BM_ControlRoundTrip300B_vs_RawEcho")->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);

double rawCopy() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  auto t0 = Clock::now();
  std::thread writer([fd = sv[1]] {
    std::string piece(kPiece, 'd');
    for (size_t sent = 0; sent < kTotal; sent += kPiece) writeAll(fd, piece.data(), piece.size());
    ::close(fd);
  });
  std::vector<char> buf(kPiece);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(sv[0], buf.data(), buf.size());
    if (n <= 0) break;
    total += size_t(n);
  }
  writer.join();
  ::close(sv[0]);
  benchmark::DoNotOptimize(total);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double serverCopy(RoutesServer& s, const std::string& content) {
  auto ch = std::make_shared<servertest::FakeDataConnection>(content, kPiece);
  auto ticket = s.api->addTicket(ch, "jov.data.terminal.v1");
  int fd = s.dial();
  auto ctx = base::Background();
  auto c = wsconn::Dial(ctx, base::Fd(fd),
                        {.Host = "jov",
                         .Target = "/api/data",
                         .Subprotocols = {"jov.data.terminal.v1"},
                         .Deflate = false,
                         .ReadLimit = 1 << 20});
  if (!c) return 0;
  std::vector<uint8_t> hello;
  sdk::apitypes::data::Hello{ticket}.Append(hello);
  auto t0 = Clock::now();
  (void)(*c)->Write(ctx, true, std::string(hello.begin(), hello.end()));
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    size_t total = 0;
    bool done = false;
  };
  auto st = std::make_shared<state>();
  bool first = true;
  // Each message's storage goes back, as the client library's data stream
  // gives it back once copied out.
  (*c)->Push([st, first, conn = (*c).get()](base::Result<wsconn::Message> m) mutable {
    std::lock_guard l(st->mu);
    if (!m || (!first && m->data.empty())) {
      st->done = true;
      st->cv.notify_all();
      return false;
    }
    if (!first) st->total += m->data.size();
    first = false;
    conn->Recycle(std::move(m->data));
    return true;
  });
  std::unique_lock l(st->mu);
  st->cv.wait(l, [&] { return st->done; });
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  l.unlock();
  (void)(*c)->Close(1000, "");
  ch->Done().WaitFor(std::chrono::seconds(10));
  return st->total == content.size() ? took : 0;
}

void dataCopy(benchmark::State& state) {
  auto s = echoServer();
  std::string content(kTotal, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 131 + (i >> 16));
  double raw = 0, srv = 0;
  for (auto _ : state) {
    raw += rawCopy();
    double t = serverCopy(*s, content);
    if (t == 0) {
      state.SkipWithError("the data stream did not arrive whole");
      return;
    }
    srv += t;
  }
  double n = double(state.iterations());
  state.counters["raw_MiB_s"] = double(kTotal >> 20) * n / raw;
  state.counters["server_MiB_s"] = double(kTotal >> 20) * n / srv;
  state.counters["ratio"] = raw / srv;
}
BENCHMARK(dataCopy)->Name("BM_Data256MiB_64KiB_NoDeflate_vs_RawCopy")->Iterations(2)->UseRealTime()->Unit(
    benchmark::kMillisecond);

int64_t processThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
  }
  return 0;
}
int64_t rssBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, rss = 0;
  f >> size >> rss;
  return rss * ::sysconf(_SC_PAGESIZE);
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void idleConnections(benchmark::State& state) {
  constexpr int kConns = 1000;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rlimit raised = rl;
  raised.rlim_cur = std::min<rlim_t>(4 * kConns + 512, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &raised);
  auto s = echoServer();
  for (auto _ : state) {
    int64_t threads0 = processThreads(), rss0 = rssBytes();
    // Raw WebSocket clients park no thread of their own, so what grows is the server's.
    std::vector<std::shared_ptr<wsconn::Conn>> cs;
    auto ctx = base::Background();
    std::string hello = "{\"type\":\"hello\",\"api_revision\":2,\"api_min_revision\":1}";
    for (int i = 0; i < kConns; ++i) {
      auto c = wsconn::Dial(ctx, base::Fd(s->dial()),
                            {.Host = "jov", .Target = "/api/control", .Subprotocols = {"jov.control.v1"}});
      if (!c) {
        state.SkipWithError(c.error().message().c_str());
        return;
      }
      (void)(*c)->Write(ctx, false, hello);
      cs.push_back(*c);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Idle connections cost no CPU: nothing may spin or poll while no message moves.
    double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["idle_cpu_percent"] = (cpuSeconds() - cpu0) * 100;
    int64_t threads1 = processThreads(), rss1 = rssBytes();
    state.counters["threads_per_conn"] = double(threads1 - threads0) / kConns;
    state.counters["KiB_per_conn"] = double(rss1 - rss0) / kConns / 1024;
    for (auto& c : cs) (void)c->Close(1000, "");
  }
  ::setrlimit(RLIMIT_NOFILE, &rl);
}
BENCHMARK(idleConnections)->Name("BM_IdleControlConnections1000")->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
