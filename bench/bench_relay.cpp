// The relay tunnel beside one loopback TLS stream of the same OpenSSL, in
// the same run.
//
// Throughput: 64 MiB from a device to a server end's handler through the
// loopback relay (each byte crosses TLS twice, device to relay and relay to
// server end, and is sealed and opened once end to end), against 64 MiB over
// one TLS stream. Compare bytes_per_second of BM_Tunnel64MiB with
// BM_TLS64MiB; the goal is at least a third.
//
// First byte: from the start of a fresh tunnel connection (Dial: two TLS
// links, the splice, the handshake) until the handler has read one byte,
// against a fresh TCP and TLS connection until the server has read one byte.
// Compare BM_TunnelFirstByte with BM_TLSFirstByte; the goal is at most 4x.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>

#include <benchmark/benchmark.h>

#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "internal/pairing/relay/relay.h"
#include "internal/pairing/relay/relaytest/relaytest.h"
#include "internal/pairing/relay/tls.h"
#include "internal/pairing/tunnel/address/address.h"

namespace {

namespace relay = internal::pairing::relay;
namespace key = internal::pairing::key;
namespace tunnel = internal::pairing::tunnel;

constexpr size_t kTotal = 64u << 20;
constexpr size_t kChunk = 64 * 1024;

// CPU time of the whole process (every thread: device, relay, server end),
// which says more than wall time on a busy machine.
double processCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool writeAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d.remove_prefix(size_t(n));
  }
  return true;
}

// A server end at a loopback relay whose handler counts what it reads and
// signals when it has `want` bytes.
struct TunnelRig {
  relay::relaytest::Relay r{1};
  key::NodePrivate serverKey = key::NodePrivate::Generate();
  key::PresharedKey psk = key::PresharedKey::Generate();
  std::atomic<size_t> want{1};
  std::mutex mu;
  std::shared_ptr<base::Signal> got = std::make_shared<base::Signal>();
  std::unique_ptr<relay::Server> srv;
  tunnel::Address addr;

  TunnelRig() {
    relay::ServerConfig cfg;
    cfg.NodeKey = serverKey;
    cfg.PresharedKey = psk;
    cfg.Region = r.Region();
    cfg.AllowDevice = [](const key::NodePublic&) { return true; };
    cfg.TCPPorts = {80};
    cfg.HandlerFor = [this](uint16_t) -> relay::Handler {
      return [this](relay::Conn c) {
        std::shared_ptr<base::Signal> sig;
        {
          std::lock_guard lock(mu);
          sig = got;
        }
        size_t target = want, n = 0;
        std::string buf(kChunk, '\0');
        while (n < target) {
          ssize_t k = ::read(c.Fd.get(), buf.data(), buf.size());
          if (k <= 0) break;
          n += size_t(k);
        }
        sig->Close();
      };
    };
    srv = std::make_unique<relay::Server>(std::move(cfg));
    if (auto err = srv->Start(base::Background())) {
      std::fprintf(stderr, "bench_relay: %s\n", err.message().c_str());
      std::abort();
    }
    addr.ServerKey = serverKey.Public();
    addr.DiscoveryKey = relay::DiscoveryKey(serverKey);
    addr.Relays = {1};
    relay::AddressKeys::SetPresharedKey(addr, psk);
  }

  std::shared_ptr<base::Signal> arm(size_t n) {
    want = n;
    std::lock_guard lock(mu);
    got = std::make_shared<base::Signal>();
    return got;
  }
};

TunnelRig& rig() {
  static TunnelRig* r = new TunnelRig;
  return *r;
}

void BM_Tunnel64MiB(benchmark::State& state) {
  TunnelRig& t = rig();
  std::string chunk(kChunk, 'x');
  double cpu = 0;
  for (auto _ : state) {
    auto done = t.arm(kTotal);
    auto fd = relay::Dial(base::Background(), t.r.Region(), t.addr, key::NodePrivate::Generate(), 80);
    if (!fd) return state.SkipWithError(fd.error().message().c_str());
    auto start = std::chrono::steady_clock::now();
    double cpu0 = processCPUSeconds();
    for (size_t n = 0; n < kTotal; n += kChunk) writeAll(fd->get(), chunk);
    done->Wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += processCPUSeconds() - cpu0;
  }
  state.counters["cpu_ms_per_iter"] = 1e3 * cpu / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_Tunnel64MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A TLS server on loopback that reads `want` bytes per connection.
struct TLSRig {
  relay::relaytest::Cert cert = relay::relaytest::MakeCert();
  SSL_CTX* sctx = *relay::TLSConn::ServerContext(cert.CertPEM, cert.KeyPEM);
  int lfd = -1, port = 0;

  TLSRig() {
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 16);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }

  // Accepts one connection and reads want bytes on a task; done fires then.
  void serveOne(size_t want, std::shared_ptr<base::Signal> done) {
    base::Go([this, want, done] {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      auto c = relay::TLSConn::Accept(base::Background(), sctx, base::Fd(fd));
      if (c) {
        std::string buf(kChunk, '\0');
        for (size_t n = 0; n < want;) {
          auto r = (*c)->Read(buf);
          if (r.err) break;
          n += r.n;
        }
      }
      done->Close();
    });
  }
};

TLSRig& tlsRig() {
  static TLSRig* r = new TLSRig;
  return *r;
}

void BM_TLS64MiB(benchmark::State& state) {
  TLSRig& t = tlsRig();
  std::string chunk(kChunk, 'x');
  double cpu = 0;
  for (auto _ : state) {
    auto done = std::make_shared<base::Signal>();
    t.serveOne(kTotal, done);
    auto c = relay::TLSConn::Dial(base::Background(), "127.0.0.1", t.port, t.cert.CertPEM);
    if (!c) return state.SkipWithError(c.error().message().c_str());
    auto start = std::chrono::steady_clock::now();
    double cpu0 = processCPUSeconds();
    for (size_t n = 0; n < kTotal; n += kChunk) (void)(*c)->Write(chunk);
    done->Wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += processCPUSeconds() - cpu0;
  }
  state.counters["cpu_ms_per_iter"] = 1e3 * cpu / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_TLS64MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TunnelFirstByte(benchmark::State& state) {
  TunnelRig& t = rig();
  key::NodePrivate device = key::NodePrivate::Generate();
  double cpu = 0;
  for (auto _ : state) {
    auto done = t.arm(1);
    auto start = std::chrono::steady_clock::now();
    double cpu0 = processCPUSeconds();
    auto fd = relay::Dial(base::Background(), t.r.Region(), t.addr, device, 80);
    if (!fd) return state.SkipWithError(fd.error().message().c_str());
    writeAll(fd->get(), "x");
    done->Wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += processCPUSeconds() - cpu0;
  }
  state.counters["cpu_ms_per_iter"] = 1e3 * cpu / double(state.iterations());
}
BENCHMARK(BM_TunnelFirstByte)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_TLSFirstByte(benchmark::State& state) {
  TLSRig& t = tlsRig();
  double cpu = 0;
  for (auto _ : state) {
    auto done = std::make_shared<base::Signal>();
    t.serveOne(1, done);
    auto start = std::chrono::steady_clock::now();
    double cpu0 = processCPUSeconds();
    auto c = relay::TLSConn::Dial(base::Background(), "127.0.0.1", t.port, t.cert.CertPEM);
    if (!c) return state.SkipWithError(c.error().message().c_str());
    (void)(*c)->Write("x");
    done->Wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += processCPUSeconds() - cpu0;
  }
  state.counters["cpu_ms_per_iter"] = 1e3 * cpu / double(state.iterations());
}
BENCHMARK(BM_TLSFirstByte)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
