// 1 GiB one way to a TCP sink on 127.0.0.1, three ways in one run: written
// straight to the sink over loopback TCP; through `jov forward new -L`, a
// real client process whose tunnel block in a real `jov server run` dials
// the sink (three sockets and two relays against one socket); and through
// `ssh -N -c aes128-gcm@openssh.com -L` to the loopback sshd fixture (its
// own config and keys, never the machine's). Compare bytes_per_second of
// BM_ForwardCopy/jov with /direct (goal: at least a third) and /ssh (goal:
// ahead of it).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "internal/sshtest/sshtest.h"

namespace {

using namespace std::chrono_literals;
using loopback::die;
using loopback::theSink;

constexpr size_t kTotal = size_t(1) << 30;
constexpr size_t kChunk = size_t(1) << 20;

// One MiB of random bytes, written again and again.
const std::string& chunk() {
  static const std::string& p = *new std::string(loopback::randomBytes(kChunk, 17));
  return p;
}

size_t sinkNext() { return theSink().next(300s); }

// 1 GiB over plain TCP to port (the sink, or a forward's local end).
void copyTCP(uint16_t port) {
  int fd = loopback::dialTCP(port, false);
  if (fd < 0) die("connect failed");
  for (size_t sent = 0; sent < kTotal; sent += kChunk) loopback::sendAll(fd, chunk(), kChunk);
  ::shutdown(fd, SHUT_WR);
  if (sinkNext() != kTotal) die("the sink got a short copy");
  ::close(fd);
}

// Waits until port accepts; the probe connection reaches the sink and ends.
void awaitForward(uint16_t port, const std::string& what) {
  for (int i = 0; i < 1200; ++i) {
    int fd = loopback::dialTCP(port, false);
    if (fd >= 0) {
      ::close(fd);
      sinkNext();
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
    loopback::removeAtExit(dir_);
    const std::string sock = dir_ + "/server.sock";
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + dir_,
                                    "SHELL=/bin/sh",
                                    "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                    "XDG_RUNTIME_DIR=" + dir_,
                                    "XDG_STATE_HOME=" + dir_ + "/state",
                                    "XDG_CONFIG_HOME=" + dir_ + "/config"};
    server_ = loopback::spawn({JOV_BINARY, "server", "run", "--listen", sock}, env, dir_ + "/server.log");
    if (server_ < 0) die("could not start jov server");
    env.push_back("JOV_SERVER=" + sock);
    env.push_back("JOV_AUTOSTART=false");
    bool made = false;
    for (int i = 0; i < 600 && !made; ++i) {
      pid_t p = loopback::spawn({JOV_BINARY, "new", "bench"}, env, dir_ + "/new.log");
      int st = p < 0 ? -1 : loopback::waitFor(p);
      made = WIFEXITED(st) && WEXITSTATUS(st) == 0;
      if (!made) std::this_thread::sleep_for(50ms);
    }
    if (!made) die("no session");
    port_ = loopback::freePort();
    const std::string spec = "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(theSink().port());
    client_ = loopback::spawn({JOV_BINARY, "forward", "new", "-L", spec}, env, dir_ + "/forward.log");
    if (client_ < 0) die("could not start jov forward new");
    awaitForward(port_, "jov forward new");
  }
  uint16_t port() const { return port_; }

 private:
  std::string dir_;
  pid_t server_ = -1, client_ = -1;
  uint16_t port_ = 0;
};

// Its processes and directory go at exit.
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
    port_ = loopback::freePort();
    const std::string spec = "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(theSink().port());
    pid_ = loopback::spawn({sshd_->SSHPath(), "-N", "-c", "aes128-gcm@openssh.com", "-o", "ExitOnForwardFailure=yes",
                            "-L", spec, sshd_->Host()},
                           sshd_->Env(), sshd_->Dir() + "/forward.log");
    if (pid_ < 0) die("could not start ssh");
    awaitForward(port_, "ssh -L");
  }
  ~sshForward() { loopback::stop(pid_); }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<internal::sshtest::Sshd> sshd_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Not leaked, so that the fixture's sshd goes at exit with its ssh.
sshForward& theSSH() {
  static sshForward f;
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
