// 256 MiB of random bytes carried to a TCP sink on 127.0.0.1 three ways in
// one run: a direct loopback TCP copy, a data stream of ours through a dial
// tunnel of a real `jov server run`, and `ssh -N -L` through a loopback sshd
// (its own config and keys, never the machine's). Compare bytes_per_second of
// BM_TunnelCopy/jov with /ssh and /direct. BM_OneMoreConnection times opening
// one more connection over what is already up (the tunnel block, or ssh's
// live session) until its first byte reaches the sink.
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/loopback.h"
#include "internal/sshtest/sshtest.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/data.h"
#include "sdk/apiclient/http.h"

namespace {

using namespace std::chrono_literals;
namespace apiclient = ::sdk::apiclient;
using loopback::die;
using loopback::theSink;

constexpr size_t kTotal = size_t(256) << 20;
constexpr size_t kChunk = size_t(256) << 10;

const std::string& payload() {
  static const std::string& p = *new std::string(loopback::randomBytes(kTotal, 11));
  return p;
}

size_t sinkNext() { return theSink().next(120s); }

int dialTCP(uint16_t port) { return loopback::dialTCP(port, true); }

void writeAllFD(int fd, std::string_view data) { loopback::sendAll(fd, data, kChunk); }

// A copy over plain TCP to port (the sink itself, or ssh's local end).
void copyTCP(uint16_t port) {
  int fd = dialTCP(port);
  if (fd < 0) die("connect failed");
  writeAllFD(fd, payload());
  ::shutdown(fd, SHUT_WR);
  if (sinkNext() != kTotal) die("the sink got a short copy");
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

// A real `jov server run` with one session and a dial tunnel to the sink,
// and an owner's control connection that opens its streams.
class jovServer {
 public:
  jovServer() {
    char t[] = "/tmp/jovbenchtun.XXXXXX";
    if (::mkdtemp(t) == nullptr) die("mkdtemp");
    dir_ = t;
    loopback::removeAtExit(dir_);
    sock_ = dir_ + "/server.sock";
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                          "HOME=" + dir_,
                                          "SHELL=/bin/sh",
                                          "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                          "XDG_RUNTIME_DIR=" + dir_,
                                          "XDG_STATE_HOME=" + dir_ + "/state",
                                          "XDG_CONFIG_HOME=" + dir_ + "/config"};
    pid_ = loopback::spawn({JOV_BINARY, "server", "run", "--listen", sock_}, env, dir_ + "/server.log");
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

// Left for exit, which stops the server and removes its directory: the
// control connection is not closed after the WebSocket thread has gone.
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
    port_ = loopback::freePort();
    const std::string spec = "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(theSink().port());
    pid_ = loopback::spawn({sshd_->SSHPath(), "-N", "-o", "ExitOnForwardFailure=yes", "-L", spec, sshd_->Host()},
                           sshd_->Env(), sshd_->Dir() + "/forward.log");
    if (pid_ < 0) die("could not start ssh");
    for (int i = 0; i < 600; ++i) {
      int fd = dialTCP(port_);
      if (fd >= 0) {
        ::close(fd);
        // The probe connection reaches the sink and ends there.
        sinkNext();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    die("ssh -L never listened");
  }
  ~sshForward() { loopback::stop(pid_); }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<internal::sshtest::Sshd> sshd_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Not leaked, so that the fixture's sshd goes at exit with its ssh.
sshForward& theForward() {
  static sshForward f;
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
  if (sinkNext() != kTotal) die("the sink got a short copy");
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
      sinkNext();
      dc->Close();
      state.ResumeTiming();
    } else {
      int fd = dialTCP(way == 0 ? theSink().port() : theForward().port());
      if (fd < 0) die("connect failed");
      writeAllFD(fd, "x");
      theSink().firstByte(before);
      state.PauseTiming();
      ::shutdown(fd, SHUT_WR);
      sinkNext();
      ::close(fd);
      state.ResumeTiming();
    }
  }
  state.SetLabel(way == 0 ? "direct" : way == 1 ? "jov" : "ssh");
}
BENCHMARK(BM_OneMoreConnection)->ArgName("way")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
