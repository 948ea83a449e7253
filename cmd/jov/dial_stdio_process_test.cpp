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
#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

class DialStdioProcess : public jovproc::ProcessTest {
 protected:
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const override {
    return ProcessTest::env(jovproc::mergeEnv({"XDG_CONFIG_HOME"}, extra));
  }
  // Runs jov with the file input as its standard input.
  run jov(std::vector<std::string> args, const std::string& input, const std::vector<std::string>& extra) {
    const std::string in = dir_ + "/in" + std::to_string(runs_ + 1);
    EXPECT_FALSE(base::WriteFileAtomic(in, input));
    args.insert(args.begin(), JOV_BINARY);
    return command(args, env(extra), std::chrono::seconds(60), in);
  }
  // Up once its socket is there: what dial-stdio connects to.
  void startServer() {
    server_ = std::make_unique<jovproc::fileChild>();
    server_->start({JOV_BINARY, "server", "run", "--listen", sock_}, env(), nextOutputs("server"));
    jovproc::waitAnswering(*server_, [&] { return std::filesystem::exists(sock_); }, "the server", 30s);
  }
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
