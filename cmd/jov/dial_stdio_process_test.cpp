// `jov __internal dial-stdio` through the built program, as ssh runs it on
// the server's host: its standard streams carry the raw bytes of one
// connection to the local server, and every failure is one line.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

std::string readText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

class DialStdioProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovdialstdio.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    sock_ = dir_ + "/server.sock";
  }
  void TearDown() override {
    if (server_) {
      ::kill(server_->pid, SIGTERM);
      server_->wait(30s);
    }
    server_.reset();
    (void)base::RemoveTree(dir_);
  }
  std::vector<std::string> env(std::vector<std::string> extra) const {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin",       "HOME=" + dir_,
                                  "SHELL=/bin/sh",            "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_RUNTIME_DIR=" + dir_,  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  struct run {
    int status = -1;
    std::string out, err;
  };
  // Runs jov with the file input as its standard input.
  run jov(std::vector<std::string> args, const std::string& input, std::vector<std::string> extra) {
    const std::string base = dir_ + "/cmd" + std::to_string(++runs_);
    EXPECT_FALSE(base::WriteFileAtomic(base + ".in", input));
    args.insert(args.begin(), JOV_BINARY);
    jovproc::fileChild c;
    EXPECT_EQ(jovproc::spawnChild(c.pid, args, env(extra),
                                  {{0, -1, base + ".in", O_RDONLY},
                                   {1, -1, base + ".out", O_WRONLY | O_CREAT | O_TRUNC},
                                   {2, -1, base + ".err", O_WRONLY | O_CREAT | O_TRUNC}}),
              0);
    run r;
    r.status = c.wait();
    r.out = readText(base + ".out");
    r.err = readText(base + ".err");
    return r;
  }
  void startServer() {
    server_ = std::make_unique<jovproc::fileChild>();
    server_->start({JOV_BINARY, "server", "run", "--listen", sock_}, env({}), dir_ + "/server");
    for (int i = 0; i < 600 && !std::filesystem::exists(sock_); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(sock_)) << readText(server_->errPath);
  }

  std::string dir_, sock_;
  int runs_ = 0;
  std::unique_ptr<jovproc::fileChild> server_;
};

TEST_F(DialStdioProcess, StandardStreamsCarryOneConnectionToTheLocalServer) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // What a client sends first over a new connection; the server answers and
  // ends the connection, which ends the bridge after its input ended.
  const std::string request = "GET /nowhere HTTP/1.1\r\nHost: jov\r\nConnection: close\r\n\r\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"__internal", "dial-stdio", "--server", "unix://" + sock_},
           // A newer client's words this build does not know are stepped over.
           {"__internal", "dial-stdio", "--some-new-flag", "--server=" + sock_, "extra"},
       }) {
    run r = jov(args, request, {"JOV_AUTOSTART=false"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 ")) << r.out;
  }
  // JOV_SERVER chooses the server as for every command.
  run r = jov({"__internal", "dial-stdio"}, request, {"JOV_AUTOSTART=false", "JOV_SERVER=" + sock_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 ")) << r.out;
}

TEST_F(DialStdioProcess, EveryFailureIsOneLineWithStatusOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"a server on another machine",
            {"--server", "ssh://elsewhere/run/jov.sock"},
            "Error: --server ssh://elsewhere/run/jov.sock is not on this machine, and dial-stdio only connects to a "
            "Unix socket or named pipe on this machine\n"},
           {"a TCP endpoint", {"-S", "http://127.0.0.1:7"},
            "Error: --server http://127.0.0.1:7 is not on this machine, and dial-stdio only connects to a Unix socket "
            "or named pipe on this machine\n"},
           {"no server and autostart off", {"--server", sock_}, ""},
           {"no server, autostart off by option, an unknown option beside it",
            {"-S", sock_, "--autostart=false", "--from-a-newer-client"}, ""},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"__internal", "dial-stdio"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run r = jov(args, "", {"JOV_AUTOSTART=false"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    if (!c.want.empty()) { EXPECT_EQ(r.err, c.want); }
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(sock_)) << "autostart off starts nothing";
}

}  // namespace
