// jov cp with a known host's label before the colon, through the built
// program as a person types it. The host list lives in this machine's own
// server, which is running or has gone (stopped, as the exit-when-empty
// server goes after its last use) when the copy starts; the host is a real
// `jov server run` behind a real loopback sshd. The fixture's ssh wrapper is
// first on PATH; the account's own ~/.ssh is never read.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/atomicfile.h"
#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/sshtest/sshtest.h"

namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;
using jovproc::run;
using jovproc::slurp;

// Starting servers and routes through ssh take their time on a loaded machine.
struct child : jovproc::fileChild {
  child() { limit = std::chrono::seconds(90); }
};

class CpHostProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sshd = internal::sshtest::Sshd::Start();
    if (!sshd) GTEST_SKIP() << sshd.error().message();
    sshd_ = std::move(*sshd);
    char t[] = "/tmp/jovcphost.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    for (const char* d : {"/home", "/run", "/local", "/remote"}) sfs::create_directories(dir_ + d);
    ::chmod((dir_ + "/run").c_str(), 0700);
    remoteSock_ = sshd_->RuntimeDir() + "/server.sock";
    // The host's own jov, in case the route asks it for anything.
    const std::string script = std::string("#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec ") + JOV_BINARY + " \"$@\"\n";
    ASSERT_FALSE(base::WriteFileAtomic(sshd_->RemoteBinDir() + "/jov", script, 0755));
    ASSERT_EQ(::chmod((sshd_->RemoteBinDir() + "/jov").c_str(), 0755), 0);
  }
  void TearDown() override {
    // The servers this test started, its own and the ones autostart started.
    if (!dir_.empty()) (void)jov({"server", "stop"}, {"JOV_AUTOSTART=false"});
    if (remote_) remote_->stop();
    remote_.reset();
    if (!dir_.empty()) (void)base::RemoveTree(dir_);
  }
  // This machine's account: its own runtime, state and config directories,
  // and the default autostart.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    return jovproc::mergeEnv({"PATH=" + sshd_->BinDir() + ":/usr/bin:/bin", "HOME=" + dir_ + "/home",
                              "SHELL=/bin/sh", "XDG_RUNTIME_DIR=" + dir_ + "/run",
                              "XDG_STATE_HOME=" + dir_ + "/state", "XDG_CONFIG_HOME=" + dir_ + "/config",
                              "ASAN_OPTIONS=detect_leaks=0"},
                             extra);
  }
  // jov args typed in the local directory.
  run jov(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    child c;
    args.insert(args.begin(), JOV_BINARY);
    c.start(args, env(extra), dir_ + "/cmd" + std::to_string(++runs_), "/dev/null", dir_ + "/local");
    return c.finish();
  }
  // The host's server, as its own account would run it, with a session to
  // hold the copies' blocks.
  void startRemote() {
    remote_ = std::make_unique<child>();
    remote_->start({JOV_BINARY, "server", "run", "--listen", remoteSock_},
                   env({"HOME=" + sshd_->RemoteHome(), "JOV_RUNTIME_DIR=" + sshd_->RuntimeDir(),
                        "XDG_STATE_HOME=" + sshd_->StateHome(), "XDG_CONFIG_HOME=" + sshd_->ConfigHome()}),
                   dir_ + "/remote-server");
    const std::vector<std::string> there = {"JOV_SERVER=" + remoteSock_, "JOV_AUTOSTART=false"};
    ASSERT_TRUE(jovproc::eventually([&] { return jov({"ls", "-q"}, there).status == 0; }))
        << slurp(remote_->errPath);
    run r = jov({"api", "call", "session.create", R"({"label":"hold"})"}, there);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // This machine's server, running or surely not.
  void localServer(bool running) {
    if (running) {
      run r = jov({"server", "start"});
      ASSERT_EQ(r.status, 0) << r.err;
      r = jov({"server", "status"}, {"JOV_AUTOSTART=false"});
      ASSERT_EQ(r.status, 0) << r.err;
      return;
    }
    run r = jov({"server", "stop"}, {"JOV_AUTOSTART=false"});
    ASSERT_NE(r.status, -1) << r.err;
    r = jov({"server", "status"}, {"JOV_AUTOSTART=false"});
    ASSERT_EQ(r.status, 1) << r.out;
    ASSERT_NE(r.err.find("jov server is not running"), std::string::npos) << r.err;
  }

  std::unique_ptr<internal::sshtest::Sshd> sshd_;
  std::string dir_, remoteSock_;
  int runs_ = 0;
  std::unique_ptr<child> remote_;
};

TEST_F(CpHostProcess, ALabelBeforeTheColonReachesTheHostWhetherOrNotThisMachinesServerRuns) {
  ASSERT_NO_FATAL_FAILURE(startRemote());
  run r = jov({"hosts", "add", "box", "ssh://" + sshd_->Host() + remoteSock_});
  ASSERT_EQ(r.status, 0) << r.err;

  struct row {
    bool running;
    bool upload;
  };
  const std::vector<row> rows = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& c = rows[i];
    SCOPED_TRACE(std::string(c.running ? "server running, " : "no server, ") + (c.upload ? "upload" : "download"));
    ASSERT_NO_FATAL_FAILURE(localServer(c.running));
    const std::string name = "f" + std::to_string(i) + ".txt";
    const std::string content = "copy " + std::to_string(i) + "\n" + std::string(100000 + i, 'x');
    const std::string here = dir_ + "/local/" + name, there = dir_ + "/remote/" + name;
    ASSERT_FALSE(base::WriteFileAtomic(c.upload ? here : there, content, 0644));
    r = c.upload ? jov({"cp", name, "box:" + there}) : jov({"cp", "box:" + there, name});
    ASSERT_EQ(r.status, 0) << r.err << "\nsshd:\n" << sshd_->Log();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(c.upload ? there : here), content);
  }
}

// A label that no host has is a local path, as before, also when finding
// that out takes starting this machine's server; hosts that cannot be read
// say so instead.
TEST_F(CpHostProcess, AnUnknownLabelIsALocalPathAndAnUnreadableListIsSaid) {
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/local/up.txt", "up\n", 0644));
  const std::string plain =
      "Error: nothing here is on a server; write a server's path as :path, or as label:path for a known host\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cp", "up.txt", "nobox:x"}, {"cp", "nobox:x", "."}}) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    ASSERT_NO_FATAL_FAILURE(localServer(false));
    run r = jov(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with(plain)) << r.err;
  }

  // No server, and none may be started: the label cannot be told from a
  // path here.
  ASSERT_NO_FATAL_FAILURE(localServer(false));
  run r = jov({"cp", "up.txt", "box:x"}, {"JOV_AUTOSTART=false"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: looking up the host \"box\": ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("; for a path on this machine, begin it with ./\n")) << r.err;
  EXPECT_EQ(r.err.find("nothing here is on a server"), std::string::npos) << r.err;
}

}  // namespace
