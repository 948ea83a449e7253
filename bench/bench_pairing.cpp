// server.status over a paired device's tunnel connection next to the same
// call over the server's Unix socket, against one `jov server run` with
// pairing on, a loopback relay and a loopback relay list, in the same run.
//
//   BM_StatusOverUnixSocket   one server.status round trip on an open
//                             control connection over the Unix socket
//   BM_StatusOverTunnel       the same over an open tunnel connection of a
//                             paired device (TLS to the relay twice, sealed
//                             end to end); the device speaks through its
//                             tunnel Stream, as a device app's client would
//   Goal: the tunnel within 3 times the socket (counter tunnel_over_socket).
//   BM_StatusInterleaved      the same two calls in blocks of 100 taken in
//                             turn, 40 blocks each: tunnel_over_socket is
//                             the median of the pairs' ratios, the figure
//                             least moved by the machine's changing speed
//   BM_PingOverUnixSocket,    diagnostics: a WebSocket ping and its pong on
//   BM_PingOverTunnel         the same connections. The server's I/O thread
//                             answers it alone, so the tunnel's figure is
//                             what the transport costs a call (the relay's
//                             two hops, the device's sealing, the server
//                             end's bridge) with no API worker in it.
//   cpu_us is the CPU time of one call, the server's and this process's
//   threads together; server_cpu_us is the server's part of it, and the
//   rest of the tunnel's is this process's (the device's sealing and TLS,
//   the relay's two hops). Once the two cores are busy with other work a
//   call mostly waits for CPU, so these say more than the times do.
//   server_runs is how often per call one of the server's threads was put
//   on a CPU (woken, or given its CPU back after losing it): the server's
//   hand-offs a call pays for, since a thread still spinning when its work
//   comes is not put on again. server_wait_us is how long per call its
//   threads stood ready while another thread held the CPU they were put
//   on; the time an idle core takes to wake is not in it.
//
// Run both in one invocation, the socket first: the ratio uses its mean.
// JOV_BENCH_JOV names another jov to run as the server (an older build, for
// runs that alternate between two). JOV_BENCH_THREADS prints, for each run
// with counters, the server's threads that its calls put on a CPU.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/spawn.h"
#include "internal/netapi/control/rawclient_test.h"
#include "internal/pairing/key/key.h"
#include "internal/pairing/link/link.h"
#include "internal/pairing/relay/relay.h"
#include "internal/pairing/relay/relaytest/relaytest.h"
#include "internal/pairing/server_test_util.h"
#include "internal/pairing/tunnel/address/address.h"
#include "internal/pairing/tunnel/node.h"

namespace {

using namespace std::chrono_literals;
using internal::netapi::control::testing::Frame;
using internal::netapi::control::testing::RawClient;
namespace pairing = internal::pairing;
namespace tu = internal::pairing::testutil;

double socketMean = 0;

const char* jovBinary() {
  static const char* bin = std::getenv("JOV_BENCH_JOV") ? std::getenv("JOV_BENCH_JOV") : JOV_BINARY;
  return bin;
}

std::string memberOf(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return "";
  std::string v = m[1];
  for (size_t at; (at = v.find("\\u0026")) != std::string::npos;) v.replace(at, 6, "&");
  return v;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_pairing: %s\n", what.c_str());
  std::abort();
}

// The device's control client, speaking through its tunnel Stream on the
// calling thread the way a device app's own client would: the frames are
// RawClient's, but no socket pair and no pump tasks stand between the
// client and the relay link.
class streamClient {
 public:
  explicit streamClient(std::unique_ptr<pairing::relay::Stream> s) : s_(std::move(s)) {}

  void Upgrade() {
    write("GET /api/control HTTP/1.1\r\nHost: jov\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Protocol: jov.control.v1\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      readExact(&c, 1);
      head += c;
    }
    if (head.find(" 101 ") == std::string::npos) die("no upgrade over the tunnel: " + head);
  }
  void Text(std::string_view payload) { write(RawClient::Encode(1, payload)); }
  void Send(int opcode, std::string_view payload) { write(RawClient::Encode(opcode, payload)); }
  Frame Read(int = 0) { return read(); }
  // The next data message; pings are answered.
  Frame ReadMessage() {
    for (;;) {
      Frame f = read();
      if (f.opcode == 9) {
        write(RawClient::Encode(10, f.payload));
        continue;
      }
      if (f.opcode == 10) continue;
      std::string all = f.payload;
      while (!f.fin) {
        f = read();
        all += f.payload;
      }
      f.payload = std::move(all);
      return f;
    }
  }

 private:
  void write(std::string_view data) {
    if (s_->Write(data).err) die("the tunnel connection ended");
  }
  void readExact(void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
      auto r = s_->Read(std::span<char>(c, n));
      if (r.n == 0) die("the tunnel connection ended: " + r.err.message());
      c += r.n;
      n -= r.n;
    }
  }
  Frame read() {
    Frame f;
    uint8_t h[2];
    readExact(h, 2);
    f.fin = h[0] & 0x80;
    f.opcode = h[0] & 0x0f;
    uint64_t n = h[1] & 0x7f;
    if (n >= 126) {
      uint8_t e[8];
      size_t len = n == 126 ? 2 : 8;
      readExact(e, len);
      n = 0;
      for (size_t i = 0; i < len; ++i) n = (n << 8) | e[i];
    }
    f.payload.resize(n);
    if (n) readExact(f.payload.data(), n);
    return f;
  }

  std::unique_ptr<pairing::relay::Stream> s_;
};

struct pairingWorld {
  std::string dir, sock, certs;
  pid_t server = -1;
  pairing::relay::relaytest::Relay relay{7};
  pairing::relay::relaytest::ListServer list;
  pairing::key::NodePrivate phone = pairing::key::NodePrivate::Generate();
  pairing::link::Link link;
  std::unique_ptr<RawClient> local;
  std::unique_ptr<streamClient> device;

  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + dir,
            "XDG_RUNTIME_DIR=" + dir,
            "XDG_STATE_HOME=" + dir + "/state",
            "XDG_CONFIG_HOME=" + dir + "/config",
            "JOV_SERVER=" + sock,
            "JOV_AUTOSTART=false",
            "SSL_CERT_FILE=" + certs,
            "JOV_TEST_PAIRING_RELAY_LIST_URL=" + list.URL()};
  }
  // Runs jov with args; its standard output.
  std::string jov(std::vector<std::string> args) {
    std::string out = dir + "/out";
    args.insert(args.begin(), jovBinary());
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    auto e = env();
    std::vector<char*> ev;
    for (auto& v : e) ev.push_back(v.data());
    ev.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen(out.c_str(), "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::unique_ptr<RawClient> control(int fd) {
    auto c = std::make_unique<RawClient>(fd);
    if (c->Upgrade("jov.control.v1").find(" 101 ") == std::string::npos) die("no upgrade");
    c->Text(R"({"type":"hello"})");
    if (c->ReadMessage().payload.find("\"welcome\"") == std::string::npos) die("no welcome");
    return c;
  }
  int dial() {
    auto addr = pairing::tunnel::ParseAddress(link.Address);
    if (!addr) die("bad address");
    auto fd = pairing::relay::Dial(base::Background(), relay.Region(), *addr, phone, pairing::tunnel::kAPIPort);
    if (!fd) die("dial: " + fd.error().message());
    return fd->Release();
  }

  pairingWorld() {
    std::signal(SIGPIPE, SIG_IGN);
    char t[] = "/tmp/jovpairbench.XXXXXX";
    if (::mkdtemp(t) == nullptr) std::abort();
    dir = t;
    sock = dir + "/server.sock";
    certs = dir + "/certs.pem";
    list.SetDocument(R"({"relays":[{"id":7,"host":"127.0.0.1","port":)" + std::to_string(relay.Port()) + "}]}");
    std::ofstream(certs) << relay.RootsPEM() << "\n" << list.RootsPEM() << "\n";
    server = spawnQuiet({jovBinary(), "server", "run", "--listen", sock}, env());
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      std::this_thread::sleep_for(25ms);
      up = jov({"api", "call", "server.status"}).find("instance_id") != std::string::npos;
    }
    if (!up) die("the server never answered");
    auto parsed = pairing::link::Parse(memberOf(jov({"api", "call", "server.pairing.open"}), "link"));
    if (!parsed) die("no link");
    link = *parsed;
    int c = dial();
    tu::Response asked = tu::roundTrip(c, "POST", "/pair", tu::pairBody(link.Token, "bench"));
    if (asked.status != 200) die("pair: " + asked.head);
    jov({"api", "call", "server.pairing.confirm", R"({"device_id":")" + phone.Public().String() + R"("})"});
    if (tu::roundTrip(c, "GET", "/pair").body.find("allowed") == std::string::npos) die("not allowed");
    ::close(c);
    auto addr = pairing::tunnel::ParseAddress(link.Address);
    auto s = pairing::relay::DialStream(base::Background(), relay.Region(), *addr, phone, pairing::tunnel::kAPIPort);
    if (!s) die("dial: " + s.error().message());
    device = std::make_unique<streamClient>(std::move(*s));
    device->Upgrade();
    device->Text(R"({"type":"hello"})");
    if (device->ReadMessage().payload.find("\"welcome\"") == std::string::npos) die("no welcome over the tunnel");
    int u = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    local = control(u);
  }
  ~pairingWorld() {
    local.reset();
    device.reset();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
};

pairingWorld& world() {
  static pairingWorld w;
  return w;
}

// What the threads of pid have had of the scheduler: CPU time run and time
// stood ready without a CPU, in ns, and the times they were put on one.
// Threads that ended are not counted, and none of the server's or the
// bench's ends during a run.
struct schedTotals {
  double ranNs = 0, waitedNs = 0, runs = 0;
};
// Each thread's, by thread id, with its name.
struct threadSched {
  std::string name;
  schedTotals t;
};
std::map<std::string, threadSched> threadsOf(pid_t pid) {
  std::map<std::string, threadSched> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat"), comm(t.path() / "comm");
    threadSched ts;
    std::getline(comm, ts.name);
    if (in >> ts.t.ranNs >> ts.t.waitedNs >> ts.t.runs) out[t.path().filename()] = ts;
  }
  return out;
}
schedTotals schedOf(pid_t pid) {
  schedTotals sum;
  for (const auto& [tid, ts] : threadsOf(pid)) {
    sum.ranNs += ts.t.ranNs;
    sum.waitedNs += ts.t.waitedNs;
    sum.runs += ts.t.runs;
  }
  return sum;
}
double cpuNanos(pid_t pid) { return schedOf(pid).ranNs; }

// With JOV_BENCH_THREADS set, which of the server's threads a run's calls
// put on a CPU, on standard error: where the hand-offs of a call are.
void printThreads(const char* what, const std::map<std::string, threadSched>& before,
                  const std::map<std::string, threadSched>& after, double calls) {
  std::fprintf(stderr, "%s: the server's threads, per call\n", what);
  for (const auto& [tid, a] : after) {
    auto it = before.find(tid);
    const schedTotals b = it == before.end() ? schedTotals{} : it->second.t;
    const double runs = (a.t.runs - b.runs) / calls;
    if (runs < 0.01) continue;
    std::fprintf(stderr, "  %-8s %-18s runs %5.2f  cpu_us %7.1f  wait_us %6.1f\n", tid.c_str(), a.name.c_str(), runs,
                 (a.t.ranNs - b.ranNs) / 1e3 / calls, (a.t.waitedNs - b.waitedNs) / 1e3 / calls);
  }
}

// The scheduler counters of a run of calls, per call.
class callCounters {
 public:
  callCounters() : server_(world().server), before_(schedOf(server_)), selfBefore_(cpuNanos(::getpid())) {
    if (std::getenv("JOV_BENCH_THREADS")) threads_ = threadsOf(server_);
  }
  void Report(benchmark::State& state, double calls, const char* what) const {
    const schedTotals after = schedOf(server_);
    if (std::getenv("JOV_BENCH_THREADS")) printThreads(what, threads_, threadsOf(server_), calls);
    const double self = cpuNanos(::getpid()) - selfBefore_;
    // The CPU of a call on both sides (the bench holds the device and the
    // relay): on a loaded machine the plainer figure of the two.
    state.counters["cpu_us"] = (self + after.ranNs - before_.ranNs) / 1e3 / calls;
    state.counters["server_cpu_us"] = (after.ranNs - before_.ranNs) / 1e3 / calls;
    state.counters["server_runs"] = (after.runs - before_.runs) / calls;
    state.counters["server_wait_us"] = (after.waitedNs - before_.waitedNs) / 1e3 / calls;
  }

 private:
  pid_t server_;
  schedTotals before_;
  double selfBefore_;
  std::map<std::string, threadSched> threads_;
};

template <class Client>
void statusCall(Client& c, int id) {
  std::string n = std::to_string(id);
  c.Text(R"({"type":"request","id":")" + n + R"(","method":"server.status"})");
  for (;;) {
    Frame f = c.ReadMessage();
    if (f.opcode != 1) die("connection ended");
    if (f.payload.find("\"id\":\"" + n + "\"") != std::string::npos) return;
  }
}

template <class Client>
double statusCalls(benchmark::State& state, Client& c, const char* what) {
  int id = 0;
  const callCounters counters;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) statusCall(c, ++id);
  double mean = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(id);
  state.counters["mean_us"] = mean * 1e6;
  counters.Report(state, double(id), what);
  return mean;
}

void BM_StatusOverUnixSocket(benchmark::State& state) { socketMean = statusCalls(state, *world().local, "socket"); }

void BM_StatusOverTunnel(benchmark::State& state) {
  double mean = statusCalls(state, *world().device, "tunnel");
  if (socketMean > 0) state.counters["tunnel_over_socket"] = mean / socketMean;
}

// The mean of n calls in a row, in seconds.
template <class Client>
double statusBlock(Client& c, int& id, int n) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) statusCall(c, ++id);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Blocks of calls over the socket and over the tunnel in turn: this
// machine's speed moves by up to two times within seconds, so the two
// runs above, one after the other, can each catch another phase. Within a
// block the calls follow each other as above (a thread still spinning
// from the last call can take the next); the ratio is the median of each
// pair of blocks' ratio.
void BM_StatusInterleaved(benchmark::State& state) {
  constexpr int kBlock = 100;
  std::vector<double> socket, tunnel, ratio;
  int id = 1000000;
  for (auto _ : state) {
    const double s = statusBlock(*world().local, id, kBlock);
    const double t = statusBlock(*world().device, id, kBlock);
    socket.push_back(s);
    tunnel.push_back(t);
    ratio.push_back(t / s);
  }
  state.counters["socket_us"] = median(socket) * 1e6;
  state.counters["tunnel_us"] = median(tunnel) * 1e6;
  state.counters["tunnel_over_socket"] = median(ratio);
}

template <class Client>
void pingCalls(benchmark::State& state, Client& c, const char* what) {
  const callCounters counters;
  int64_t n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    c.Send(9, "p");
    for (;;) {
      Frame f = c.Read(10000);
      if (f.opcode == 10) break;
      if (f.opcode == 9) {
        c.Send(10, f.payload);
        continue;
      }
      // Anything but the server's own messages: the end, or no answer.
      if (f.opcode != 1 && f.opcode != 2) die("no pong");
    }
    ++n;
  }
  state.counters["mean_us"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(n) * 1e6;
  counters.Report(state, double(n), what);
}

void BM_PingOverUnixSocket(benchmark::State& state) { pingCalls(state, *world().local, "socket ping"); }
void BM_PingOverTunnel(benchmark::State& state) { pingCalls(state, *world().device, "tunnel ping"); }

BENCHMARK(BM_StatusOverUnixSocket)->Iterations(2000);
BENCHMARK(BM_StatusOverTunnel)->Iterations(2000);
BENCHMARK(BM_StatusInterleaved)->Iterations(40);
BENCHMARK(BM_PingOverUnixSocket)->Iterations(2000);
BENCHMARK(BM_PingOverTunnel)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
