// What `jov -S ssh://...` says and does when the host is not the easy case:
// its sessions have no XDG runtime directory, its key changed, its sshd
// goes away under a long command, or its jov is too old to start a server.
// Everything runs through the built program and a real loopback sshd of the
// test's own (the host is this machine); the account's ~/.ssh is never read.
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
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"
#include "cmd/jov/sshroute_test_util.h"
#include "internal/sshtest/sshtest.h"

namespace {

using namespace std::chrono_literals;

using sshroutetest::readText;
using sshroutetest::routeChild;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class SSHRouteFaults : public sshroutetest::RouteTest {
 protected:
  void TearDown() override {
    for (const std::string& sock : serversToStop_) {
      (void)jov({"server", "stop"}, {"JOV_SERVER=" + sock, "JOV_AUTOSTART=false"});
    }
    RouteTest::TearDown();
  }
  // The clients attached to session work on the remote server, one ID a
  // line; the listing itself attaches to none.
  std::string attachedToWork() {
    auto r = jov({"client", "ls", "-s", "work", "--all", "-q"}, {"JOV_SERVER=" + remoteSock_, "JOV_AUTOSTART=false"});
    return r.status == 0 ? r.out : "?";
  }
  // Until a client that was not in before is attached to work.
  bool newClientOnWork(const std::string& before) {
    for (int i = 0; i < 600; ++i) {
      const std::string now = attachedToWork();
      for (size_t at = 0; now != "?" && at < now.size();) {
        const size_t end = now.find('\n', at);
        const std::string id = now.substr(at, end - at);
        if (!id.empty() && before.find(id) == std::string::npos) return true;
        at = end == std::string::npos ? now.size() : end + 1;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string url() const { return "ssh://" + sshd_->Host() + remoteSock_; }

  std::vector<std::string> serversToStop_;
};

// A host whose ssh sessions get neither XDG_RUNTIME_DIR nor JOV_RUNTIME_DIR
// (a container, sshd without PAM): the route starts a server there on
// demand, in a private directory of the account's own in the temporary
// directory, and the next command finds that same server.
TEST_F(SSHRouteFaults, AHostWithoutARuntimeDirectoryGetsAServerOnDemand) {
  const std::string runUser = "/run/user/" + std::to_string(::geteuid());
  struct stat st {};
  if (::lstat(runUser.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    GTEST_SKIP() << runUser << " exists, so the host's server would go there and not below the test's directory";
  }
  const std::string tmp = dir_ + "/remote-tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  ASSERT_NO_FATAL_FAILURE(remoteJov("unset JOV_RUNTIME_DIR XDG_RUNTIME_DIR\nTMPDIR=" + tmp +
                                    "; export TMPDIR\nASAN_OPTIONS=detect_leaks=0 exec " + JOV_BINARY + " \"$@\"\n"));
  const std::string root = tmp + "/jov-" + std::to_string(::geteuid());
  const std::string sock = root + "/server.sock";
  serversToStop_.push_back(sock);
  const std::string host = "ssh://" + sshd_->Host();

  // This side has no runtime variables either: its tunnel's socket goes
  // below a private directory of its own temporary directory.
  const std::string here = dir_ + "/client-tmp";
  ASSERT_EQ(::mkdir(here.c_str(), 0700), 0);
  auto without = [&](const std::string& tmpdir, std::vector<std::string> args) {
    routeChild c;
    std::vector<std::string> e = env({"TMPDIR=" + tmpdir});
    std::erase_if(e, [](const std::string& v) {
      return v.starts_with("JOV_RUNTIME_DIR=") || v.starts_with("XDG_RUNTIME_DIR=");
    });
    args.insert(args.begin(), JOV_BINARY);
    c.start(args, e, dir_ + "/cmd" + std::to_string(++runs_));
    jovproc::run out;
    out.status = c.wait();
    out.out = readText(c.outPath);
    out.err = readText(c.errPath);
    return out;
  };

  auto r = without(here, {"-S", host, "new", "work"});
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd:\n" << sshd_->Log();
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(here + "/jov-" + std::to_string(::geteuid()) + "/ssh"));
  r = without(here, {"-S", host, "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "work")) << r.out;
  // A person on the host, whose shell has no runtime variables either,
  // finds that same server with a plain `jov ls`.
  r = without(tmp, {"ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "work")) << r.out;
}

// ssh refuses a changed key and never offers to accept it: the words say it
// changed and how to forget the old key, not to accept it in a terminal.
TEST_F(SSHRouteFaults, AChangedHostKeyIsToldApartFromAnUnknownOne) {
  const std::string other = dir_ + "/other_host_key";
  ASSERT_FALSE(internal::sshtest::GenerateKey(other));
  std::string pub = readText(other + ".pub");
  ASSERT_FALSE(pub.empty());
  const std::string port = std::to_string(sshd_->Port());
  ASSERT_FALSE(base::WriteFileAtomic(sshd_->KnownHostsFile(), "[127.0.0.1]:" + port + " " + pub, 0600));

  auto r = jov({"-S", url(), "ls"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(contains(r.err, "ssh host key verification failed")) << r.err;
  EXPECT_TRUE(contains(r.err, "The host's key has changed since ssh recorded it")) << r.err;
  // The command ssh printed, with its known-hosts file.
  EXPECT_TRUE(contains(r.err, "ssh-keygen -f ")) << r.err;
  EXPECT_TRUE(contains(r.err, "-R ")) << r.err;
  EXPECT_TRUE(contains(r.err, "[127.0.0.1]:" + port)) << r.err;
  EXPECT_FALSE(contains(r.err, "once in a terminal")) << r.err;
}

// sshd gone under a long `wait` or `events`: still "server went away" and
// status 4, but the cause names the lost connection and says the server
// there may still run, which it does.
TEST_F(SSHRouteFaults, ALostSSHConnectionIsNotADeadServer) {
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  auto r = jov({"-S", url(), "new", "work"});
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd:\n" << sshd_->Log();
  ASSERT_EQ(jov({"-S", url(), "run", "-s", "work", "--", "sleep", "1000"}).status, 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"wait", "work"},
                                                std::vector<std::string>{"events", "-s", "work"}}) {
    SCOPED_TRACE(args[0]);
    if (!sshd_->Running()) ASSERT_FALSE(sshd_->Restart());
    // A client lost before stays listed for a while, ready to come back.
    const std::string before = attachedToWork();
    ASSERT_NE(before, "?");
    jovproc::pipeChild cmd;
    std::vector<std::string> argv = {JOV_BINARY, "-S", url()};
    argv.insert(argv.end(), args.begin(), args.end());
    cmd.start(argv, env({"JOV_AUTOSTART=false"}));
    ASSERT_TRUE(newClientOnWork(before));
    // Ends the daemon and every session process it serves, by pid.
    ASSERT_FALSE(sshd_->Stop());
    EXPECT_EQ(cmd.finish(60s), 4) << cmd.err;
    EXPECT_TRUE(cmd.err.starts_with("Error: server went away: the connection to ssh://" + sshd_->Host())) << cmd.err;
    EXPECT_TRUE(contains(cmd.err, " was lost (ssh ended with exit status 255")) << cmd.err;
    EXPECT_TRUE(contains(cmd.err, "; the server there may still be running")) << cmd.err;
    // And it does, with the program it was waiting for.
    r = jov({"ls"}, {"JOV_SERVER=" + remoteSock_, "JOV_AUTOSTART=false"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "work")) << r.out;
  }
}

// A jov on the host from before `jov server start`: the words say it is too
// old and point at installing a current one, not at the command that failed.
TEST_F(SSHRouteFaults, AnOldJovOnTheHostIsCalledTooOld) {
  ASSERT_NO_FATAL_FAILURE(remoteJov(
      "case \"$1 $2\" in\n"
      "'server start') echo 'Error: unknown command \"start\" for \"jov server\"' >&2; exit 1;;\n"
      "'server status') echo 'Error: jov server is not running' >&2; exit 1;;\n"
      "esac\n"
      "echo \"Error: unknown command \\\"$1\\\" for \\\"jov\\\"\" >&2\nexit 1\n"));
  const std::string host = "ssh://" + sshd_->Host();
  auto r = jov({"-S", host, "ls"}, {});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "the jov on " + sshd_->Host() + " is too old to start a server")) << r.err;
  EXPECT_TRUE(contains(r.err, "unknown command \"start\" for \"jov server\"")) << r.err;
  EXPECT_TRUE(contains(r.err, "jov server install " + host)) << r.err;
  EXPECT_FALSE(contains(r.err, "start one there with")) << r.err;
}

}  // namespace
