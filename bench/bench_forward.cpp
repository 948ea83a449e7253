// 1 GiB one way to a TCP sink on 127.0.0.1, three ways in one run: written
// straight to the sink over loopback TCP; through `jov forward new -L`, a
// real client process whose tunnel block in a real `jov server run` dials
// the sink (three sockets and two relays against one socket); and through
// `ssh -N -c aes128-gcm@openssh.com -L` to the loopback sshd fixture (its
// own config and keys, never the machine's). Compare bytes_per_second of
// BM_ForwardCopy/jov with /direct (goal: at least a third) and /ssh (goal:
// ahead of it).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kTotal = size_t(1) << 30;
constexpr size_t kChunk = size_t(1) << 20;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_forward: %s\n", why.c_str());
  std::exit(1);
}

// One MiB of random bytes, written again and again.
const std::string& chunk() {
  static const std::string& p = *new std::string([] {
    std::string s(kChunk, '\0');
    std::mt19937_64 rng(17);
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
          for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) total += size_t(n);
          ::close(c);
          std::lock_guard l(mu_);
          done_.push_back(total);
          cv_.notify_all();
        }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }
  size_t next() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 300s, [&] { return !done_.empty(); })) die("the sink saw no connection end");
    size_t n = done_.front();
    done_.erase(done_.begin());
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> done_;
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
  return fd;
}

// 1 GiB over plain TCP to port (the sink, or a forward's local end).
void copyTCP(uint16_t port) {
  int fd = dialTCP(port);
  if (fd < 0) die("connect failed");
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    std::string_view data = chunk();
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) die("write to a TCP connection failed");
      data.remove_prefix(size_t(n));
    }
  }
  ::shutdown(fd, SHUT_WR);
  if (theSink().next() != kTotal) die("the sink got a short copy");
  ::close(fd);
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

// A port that was free a moment ago: the forward binds it right after.
uint16_t freePort() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  return ntohs(a.sin_port);
}

// Waits until port accepts; the probe connection reaches the sink and ends.
void awaitForward(uint16_t port, const std::string& what) {
  for (int i = 0; i < 1200; ++i) {
    int fd = dialTCP(port);
    if (fd >= 0) {
      ::close(fd);
      theSink().next();
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  die(what + " never listened");
}

// A real `jov server run` with one session, and `jov forward new -L` to the
// sink running against it.
class jovForward {
 public:
  jovForward() {
    char t[] = "/tmp/jovbenchfwd.XXXXXX";
    if (::mkdtemp(t) == nullptr) die("mkdtemp");
    dir_ = t;
    const std::string sock = dir_ + "/server.sock";
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + dir_,
                                    "SHELL=/bin/sh",
                                    "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                    "XDG_RUNTIME_DIR=" + dir_,
                                    "XDG_STATE_HOME=" + dir_ + "/state",
                                    "XDG_CONFIG_HOME=" + dir_ + "/config"};
    server_ = spawn({JOV_BINARY, "server", "run", "--listen", sock}, env, dir_ + "/server.log");
    if (server_ < 0) die("could not start jov server");
    env.push_back("JOV_SERVER=" + sock);
    env.push_back("JOV_AUTOSTART=false");
    bool made = false;
    for (int i = 0; i < 600 && !made; ++i) {
      pid_t p = spawn({JOV_BINARY, "new", "bench"}, env, dir_ + "/new.log");
      int st = 0;
      ::waitpid(p, &st, 0);
      made = WIFEXITED(st) && WEXITSTATUS(st) == 0;
      if (!made) std::this_thread::sleep_for(50ms);
    }
    if (!made) die("no session");
    port_ = freePort();
    const std::string spec = "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(theSink().port());
    client_ = spawn({JOV_BINARY, "forward", "new", "-L", spec}, env, dir_ + "/forward.log");
    if (client_ < 0) die("could not start jov forward new");
    awaitForward(port_, "jov forward new");
  }
  ~jovForward() {
    for (pid_t p : {client_, server_}) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  uint16_t port() const { return port_; }

 private:
  std::string dir_;
  pid_t server_ = -1, client_ = -1;
  uint16_t port_ = 0;
};

jovForward& theJov() {
  static jovForward& f = *new jovForward();
  return f;
}

// ssh -N -L through the loopback sshd, with the cipher named.
class sshForward {
 public:
  sshForward() {
    auto sshd = internal::sshtest::Sshd::Start();
    if (!sshd) die("sshd: " + sshd.error().message());
    sshd_ = std::move(*sshd);
    port_ = freePort();
    const std::string spec = "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(theSink().port());
    pid_ = spawn({sshd_->SSHPath(), "-N", "-c", "aes128-gcm@openssh.com", "-o", "ExitOnForwardFailure=yes", "-L",
                  spec, sshd_->Host()},
                 sshd_->Env(), sshd_->Dir() + "/forward.log");
    if (pid_ < 0) die("could not start ssh");
    awaitForward(port_, "ssh -L");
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

sshForward& theSSH() {
  static sshForward& f = *new sshForward();
  return f;
}

// Arg: 0 direct, 1 jov forward new -L, 2 ssh -L.
void BM_ForwardCopy(benchmark::State& state) {
  const int way = int(state.range(0));
  const uint16_t port = way == 0 ? theSink().port() : way == 1 ? theJov().port() : theSSH().port();
  for (auto _ : state) copyTCP(port);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  state.SetLabel(way == 0 ? "direct" : way == 1 ? "jov" : "ssh");
}
BENCHMARK(BM_ForwardCopy)->ArgName("way")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
