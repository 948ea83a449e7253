// 256 MiB of random bytes carried to a TCP sink on 127.0.0.1 three ways in
// one run: a direct loopback TCP copy, a data stream of ours through a dial
// tunnel of a real `jov server run`, and `ssh -N -L` through a loopback sshd
// (its own config and keys, never the machine's). Compare bytes_per_second of
// BM_TunnelCopy/jov with /ssh and /direct. BM_OneMoreConnection times opening
// one more connection over what is already up (the tunnel block, or ssh's
// live session) until its first byte reaches the sink.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/sshtest/sshtest.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/data.h"
#include "sdk/apiclient/http.h"

namespace {

using namespace std::chrono_literals;
namespace apiclient = ::sdk::apiclient;
namespace fs = std::filesystem;

constexpr size_t kTotal = size_t(256) << 20;
constexpr size_t kChunk = size_t(256) << 10;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_tunnel: %s\n", why.c_str());
  std::exit(1);
}

const std::string& payload() {
  static const std::string& p = *new std::string([] {
    std::string s(kTotal, '\0');
    std::mt19937_64 rng(11);
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }());
  return p;
}

// A TCP sink on 127.0.0.1: each connection is read to its end, and the
// bytes it carried are handed to whoever waits for the next finished one.
class sink {
 public:
  sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) die("sink");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          std::vector<char> buf(1 << 20);
          size_t total = 0;
          bool first = true;
          for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) {
            total += size_t(n);
            if (first) {
              first = false;
              std::lock_guard l(mu_);
              ++firsts_;
              cv_.notify_all();
            }
          }
          ::close(c);
          std::lock_guard l(mu_);
          done_.push_back(total);
          cv_.notify_all();
        }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }
  // The byte count of the next connection to end.
  size_t next() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 120s, [&] { return !done_.empty(); })) die("the sink saw no connection end");
    size_t n = done_.front();
    done_.erase(done_.begin());
    return n;
  }
  // Waits until one more connection has delivered its first byte.
  void firstByte(int before) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 60s, [&] { return firsts_ > before; })) die("no first byte reached the sink");
  }
  int firsts() {
    std::lock_guard l(mu_);
    return firsts_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> done_;
  int firsts_ = 0;
};

sink& theSink() {
  static sink& s = *new sink();
  return s;
}

int dialTCP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void writeAllFD(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), std::min(data.size(), kChunk), MSG_NOSIGNAL);
    if (n <= 0) die("write to a TCP connection failed");
    data.remove_prefix(size_t(n));
  }
}

// A copy over plain TCP to port (the sink itself, or ssh's local end).
void copyTCP(uint16_t port) {
  int fd = dialTCP(port);
  if (fd < 0) die("connect failed");
  writeAllFD(fd, payload());
  ::shutdown(fd, SHUT_WR);
  if (theSink().next() != kTotal) die("the sink got a short copy");
  ::close(fd);
}

std::string randomName() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 26; ++i) s += kAlphabet[rd() % 32];
  return s;
}

std::string member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  auto at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
  std::vector<char*> argv, envp;
  std::vector<std::string> e = env;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& x : e) envp.push_back(x.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A real `jov server run` with one session and a dial tunnel to the sink,
// and an owner's control connection that opens its streams.
class jovServer {
 public:
  jovServer() {
    char t[] = "/tmp/jovbenchtun.XXXXXX";
    if (::mkdtemp(t) == nullptr) die("mkdtemp");
    dir_ = t;
    sock_ = dir_ + "/server.sock";
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                          "HOME=" + dir_,
                                          "SHELL=/bin/sh",
                                          "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                          "XDG_RUNTIME_DIR=" + dir_,
                                          "XDG_STATE_HOME=" + dir_ + "/state",
                                          "XDG_CONFIG_HOME=" + dir_ + "/config"};
    pid_ = spawn({JOV_BINARY, "server", "run", "--listen", sock_}, env, dir_ + "/server.log");
    if (pid_ < 0) die("could not start jov");
    for (int i = 0; i < 600 && !control_; ++i) {
      apiclient::Config cfg;
      cfg.HTTPClient = apiclient::UnixSocketHTTPClient(sock_);
      auto client = apiclient::NewConfig(cfg);
      if (client) {
        auto c = client->Control({});
        if (c) control_ = *c;
      }
      if (!control_) std::this_thread::sleep_for(50ms);
    }
    if (!control_) die("the server never answered");
    session_ = member(call("session.create", "{}"), "session_id");
    call("session.attach", R"({"session_id":")" + session_ + R"("})");
    block_ = member(call("session.new_block", R"({"session_id":")" + session_ +
                                                  R"(","flavor":"com.brindlewharf.tunnel.dial","options":{"host":"127.0.0.1","port":)" +
                                                  std::to_string(theSink().port()) + "}}"),
                    "block_id");
    if (block_.empty()) die("no tunnel block");
  }
  ~jovServer() {
    control_.reset();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string call(std::string_view method, std::string_view args) {
    auto out = control_->InvokeRaw({}, method, args);
    if (!out) die(std::string(method) + ": " + out.error().message());
    return *out;
  }
  std::unique_ptr<apiclient::DataConn> open() {
    sdk::apitypes::DataConnectInput in;
    in.SessionID = *sdk::apitypes::ParseSessionID(session_);
    in.BlockID = *sdk::apitypes::ParseBlockID(block_);
    in.DataRefID = "conn:" + randomName();
    in.Subprotocol = "jov.data.bytes.v1";
    auto dc = apiclient::DataConnect({}, *control_, "jov.data.bytes.v1", in);
    if (!dc) die("data.connect: " + dc.error().message());
    return std::move(*dc);
  }

 private:
  std::string dir_, sock_, session_, block_;
  pid_t pid_ = -1;
  std::shared_ptr<apiclient::ControlClient> control_;
};

jovServer& theServer() {
  static jovServer& s = *new jovServer();
  return s;
}

// ssh -N -L through the loopback sshd, to the sink.
class sshForward {
 public:
  sshForward() {
    auto sshd = internal::sshtest::Sshd::Start();
    if (!sshd) die("sshd: " + sshd.error().message());
    sshd_ = std::move(*sshd);
    // A free local port, taken and let go: ssh binds it right after.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(probe);
    const std::string spec = "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(theSink().port());
    pid_ = spawn({sshd_->SSHPath(), "-N", "-o", "ExitOnForwardFailure=yes", "-L", spec, sshd_->Host()}, sshd_->Env(),
                 sshd_->Dir() + "/forward.log");
    if (pid_ < 0) die("could not start ssh");
    for (int i = 0; i < 600; ++i) {
      int fd = dialTCP(port_);
      if (fd >= 0) {
        ::close(fd);
        // The probe connection reaches the sink and ends there.
        theSink().next();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    die("ssh -L never listened");
  }
  ~sshForward() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<internal::sshtest::Sshd> sshd_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

sshForward& theForward() {
  static sshForward& f = *new sshForward();
  return f;
}

void copyJov() {
  auto dc = theServer().open();
  std::string_view data = payload();
  while (!data.empty()) {
    auto r = dc->Write(data.substr(0, kChunk));
    if (r.err) die("data stream write: " + r.err.message());
    data.remove_prefix(r.n);
  }
  if (auto err = dc->CloseWrite()) die("data stream close: " + err.message());
  if (theSink().next() != kTotal) die("the sink got a short copy");
  dc->Close();
}

// Arg: 0 direct, 1 jov, 2 ssh -L.
void BM_TunnelCopy(benchmark::State& state) {
  const int way = int(state.range(0));
  if (way == 1) theServer();
  if (way == 2) theForward();
  for (auto _ : state) {
    switch (way) {
      case 0: copyTCP(theSink().port()); break;
      case 1: copyJov(); break;
      default: copyTCP(theForward().port()); break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  state.SetLabel(way == 0 ? "direct" : way == 1 ? "jov" : "ssh");
}
BENCHMARK(BM_TunnelCopy)->ArgName("way")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// One more connection until its first byte reaches the sink; Arg as above.
void BM_OneMoreConnection(benchmark::State& state) {
  const int way = int(state.range(0));
  if (way == 1) theServer();
  if (way == 2) theForward();
  for (auto _ : state) {
    const int before = theSink().firsts();
    if (way == 1) {
      auto dc = theServer().open();
      if (dc->Write("x").err) die("write");
      theSink().firstByte(before);
      state.PauseTiming();
      dc->CloseWrite();
      theSink().next();
      dc->Close();
      state.ResumeTiming();
    } else {
      int fd = dialTCP(way == 0 ? theSink().port() : theForward().port());
      if (fd < 0) die("connect failed");
      writeAllFD(fd, "x");
      theSink().firstByte(before);
      state.PauseTiming();
      ::shutdown(fd, SHUT_WR);
      theSink().next();
      ::close(fd);
      state.ResumeTiming();
    }
  }
  state.SetLabel(way == 0 ? "direct" : way == 1 ? "jov" : "ssh");
}
BENCHMARK(BM_OneMoreConnection)->ArgName("way")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
