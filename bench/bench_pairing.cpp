// server.status over a paired device's tunnel connection next to the same
// call over the server's Unix socket, against one `jov server run` with
// pairing on, a loopback relay and a loopback relay list, in the same run.
//
//   BM_StatusOverUnixSocket   one server.status round trip on an open
//                             control connection over the Unix socket
//   BM_StatusOverTunnel       the same over an open tunnel connection of a
//                             paired device (TLS to the relay twice, sealed
//                             end to end)
//   Goal: the tunnel within 3 times the socket (counter tunnel_over_socket).
//
// Run both in one invocation, the socket first: the ratio uses its mean.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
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

struct pairingWorld {
  std::string dir, sock, certs;
  pid_t server = -1;
  pairing::relay::relaytest::Relay relay{7};
  pairing::relay::relaytest::ListServer list;
  pairing::key::NodePrivate phone = pairing::key::NodePrivate::Generate();
  pairing::link::Link link;
  std::unique_ptr<RawClient> local, device;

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
    args.insert(args.begin(), JOV_BINARY);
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
    server = spawnQuiet({JOV_BINARY, "server", "run", "--listen", sock}, env());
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
    device = control(dial());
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

double statusCalls(benchmark::State& state, RawClient& c) {
  int id = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string n = std::to_string(++id);
    c.Text(R"({"type":"request","id":")" + n + R"(","method":"server.status"})");
    for (;;) {
      Frame f = c.ReadMessage();
      if (f.opcode != 1) die("connection ended");
      if (f.payload.find("\"id\":\"" + n + "\"") != std::string::npos) break;
    }
  }
  double mean = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(id);
  state.counters["mean_us"] = mean * 1e6;
  return mean;
}

void BM_StatusOverUnixSocket(benchmark::State& state) { socketMean = statusCalls(state, *world().local); }

void BM_StatusOverTunnel(benchmark::State& state) {
  double mean = statusCalls(state, *world().device);
  if (socketMean > 0) state.counters["tunnel_over_socket"] = mean / socketMean;
}

BENCHMARK(BM_StatusOverUnixSocket)->Iterations(2000);
BENCHMARK(BM_StatusOverTunnel)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
