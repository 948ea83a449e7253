// `jov server install ssh://…` and `jov server uninstall ssh://…` as a person
// types them, against a real loopback sshd whose sessions run in a sandbox
// (HOME, XDG_* and a PATH with fake systemctl, loginctl and id first). The
// installer is a fixture script signed with a test key and served by an
// HTTPS server with its own CA, found through JOV_PACKAGE_HOST; it puts a
// wrapper that runs the built jov at ~/.local/bin/jov (or /usr/bin/jov for
// the package, inside a private mount namespace with an overlay on /usr).
// The fake `systemctl start jov.socket` starts the unit the host's own jov
// wrote under systemd-socket-activate, as the local install tests do. The
// host list lives on this machine's own server, started by the test.
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/jov/fake_host_test_util.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/install/httpstest/httpstest.h"
#include "internal/sshtest/sshtest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace httpstest = internal::install::httpstest;

using jovproc::endProcess;
using jovproc::processGone;
using jovproc::readAll;
using jovproc::writeFile;

// An empty text, or one that stoi rejects by throwing, gives -1. TearDown passes the result
// straight to endProcess, also after tests in which no pid was written. Digits followed by the
// newline that `echo $$` adds still parse, because stoi stops at the first character that is not a
// digit.
int pidIn(const std::string& path) {
  const std::string text = readAll(path);
  try {
    return text.empty() ? -1 : std::stoi(text);
  } catch (...) {
    return -1;
  }
}

// The fixture installer: a wrapper that runs the built jov, put where the
// real installer puts jov.
constexpr const char* kInstaller = R"sh(#!/bin/sh
user=0
channel=
host=
while [ $# -gt 0 ]; do
  case "$1" in
  --user) user=1 ;;
  --channel) shift; channel="$1" ;;
  --package-host) shift; host="$1" ;;
  esac
  shift
done
S="@SCENARIO@"
printf '%s\n' "user=$user channel=$channel package-host=$host" >> "$S/installer"
if [ -e "$S/installer-waits" ]; then echo $$ > "$S/installer.pid"; touch "$S/installer-started"; sleep 60; exit 1; fi
if [ $user = 1 ]; then dest="$HOME/.local/bin"; else dest=/usr/bin; fi
mkdir -p "$dest"
printf '#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec %s "$@"\n' "@JOV@" > "$dest/jov"
chmod 755 "$dest/jov"
echo "fixture installer: installed jov in $dest"
)sh";

// One finished run of jov. The two streams stay apart because the tests look for the echoed ssh
// commands, questions and warnings in err and for the final report in out.
struct ran {
  int status = -1;
  std::string out, err;
};

// SetUp builds everything in dependency order: mounts, sshd, HTTPS server, directories and fakes,
// signing key, served installer, and last the local server. Subclasses change the host either
// through the two virtual predicates, which SetUp reads, or by editing the remote bin directory
// after calling this SetUp.
class RemoteInstallProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and skips the test body, but GoogleTest still calls TearDown.
    // That is why TearDown tests which members were set before it uses them.
    if (::geteuid() != 0 && needsRoot()) GTEST_SKIP() << "the package method runs as root";
    if (privateUsr()) {
      // This has to come before sshd starts: child processes inherit the mount namespace, so the
      // remote sessions then see the same overlaid /usr as the test does.
      if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
      // A new namespace copies the propagation type of its mounts. Where / is shared, as systemd
      // sets it up, the overlay on /usr would spread back to the machine without this recursive
      // change to private.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "cannot make / private: " << std::strerror(errno);
      }
      char o[] = "/tmp/jovovl.XXXXXX";
      ASSERT_NE(::mkdtemp(o), nullptr);
      overlay_ = o;
      fs::create_directories(overlay_ + "/upper");
      fs::create_directories(overlay_ + "/work");
      // Reads fall through to the real /usr and writes land in upper, so an installed /usr/bin/jov
      // never reaches the machine's own directory. Overlayfs wants workdir empty and on the same
      // file system as upperdir, hence the two siblings under one temporary directory.
      const std::string opts = "lowerdir=/usr,upperdir=" + overlay_ + "/upper,workdir=" + overlay_ + "/work";
      if (::mount("overlay", "/usr", "overlay", 0, opts.c_str()) != 0) {
        GTEST_SKIP() << "no overlay on /usr: " << std::strerror(errno);
      }
      // Set only once the mount has succeeded. Otherwise TearDown would try to detach a /usr that
      // this fixture did not put there.
      mounted_ = true;
    }
    // A machine that cannot run the test sshd skips the tests, while an HTTPS server that fails to
    // start is a failure.
    auto sshd = internal::sshtest::Sshd::Start();
    if (!sshd) GTEST_SKIP() << sshd.error().message();
    sshd_ = std::move(*sshd);
    auto https = httpstest::Server::Start();
    ASSERT_TRUE(https) << https.error().message();
    https_ = std::move(*https);

    // mkdtemp rewrites the X characters in place, so it needs a writable array and not a string
    // literal.
    char t[] = "/tmp/jovrinst.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    for (const char* d : {"/home", "/run", "/state", "/config", "/scenario"}) fs::create_directories(dir_ + d);
    ::chmod((dir_ + "/run").c_str(), 0700);
    scenario_ = dir_ + "/scenario";
    // The fake systemctl, the fake loginctl and the installer are filled from the same map, so
    // they all share one scenario directory. Tests steer them by creating files there and read
    // back what they logged.
    const std::map<std::string, std::string> values = {
        {"@SCENARIO@", scenario_}, {"@UNIT_EXEC@", JOV_UNIT_EXEC}, {"@JOV@", JOV_BINARY}};
    writeFile(sshd_->RemoteBinDir() + "/systemctl", jovproc::fill(jovproc::kFakeSystemctl, values), 0755);
    writeFile(sshd_->RemoteBinDir() + "/loginctl", jovproc::fill(jovproc::kFakeLoginctl, values), 0755);
    writeFile(sshd_->RemoteBinDir() + "/id", jovproc::kFakeID, 0755);
    fs::create_directories(sshd_->RemoteHome());
    fs::create_directories(sshd_->RuntimeDir());
    ::chmod(sshd_->RuntimeDir().c_str(), 0700);

    // The result is an error value, so false means success. The key pair has to exist before
    // serveInstaller, which signs with the private half; env() names the public half for jov.
    ASSERT_FALSE(httpstest::GenerateSigningKey(dir_ + "/signing.pem", dir_ + "/signing.pub.pem"));
    // The placeholders are filled before signing, because the signature has to cover the exact
    // bytes that are served.
    serveInstaller(jovproc::fill(kInstaller, values));
    endpoint_ = "ssh://root@127.0.0.1:" + std::to_string(sshd_->Port());
    // Comes last because env() reads sshd_ and https_, and because the server's environment also
    // names the public key.
    startLocalServer();
  }
  void TearDown() override {
    // Null when SetUp skipped before sshd was up; then no remote process can exist.
    if (sshd_) {
      // Only a run with the installer-waits file writes this pid. The script then sleeps for 60
      // seconds and could outlive its ssh session.
      endProcess(pidIn(scenario_ + "/installer.pid"));
      endProcess(pidIn(scenario_ + "/server.pid"));
      // A server that the autostart check started on the host.
      (void)jov({"server", "stop"}, {"JOV_SERVER=" + sshd_->RuntimeDir() + "/server.sock"});
    }
    if (local_) {
      ::kill(local_->pid, SIGTERM);
      // The server gets its SIGTERM and up to 60 seconds to exit before its object is dropped and
      // its directory is deleted.
      local_->wait(60s);
    }
    local_.reset();
    https_.reset();
    sshd_.reset();
    // Runs after the servers are gone and before overlay_ is removed, since the mount uses upper
    // and work in it. MNT_DETACH takes the mount out of the tree at once, even if some process
    // still has a file open below /usr.
    if (mounted_) ::umount2("/usr", MNT_DETACH);
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    if (!overlay_.empty()) fs::remove_all(overlay_, ec);
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Asked by SetUp through virtual dispatch, so a subclass's answer is already in force while the
  // base SetUp runs. True puts the overlay on /usr.
  virtual bool privateUsr() const { return false; }
  virtual bool needsRoot() const { return false; }

  // Serves the script and a signature over the same string, so the two always match. A test that
  // wants a mismatch changes the key jov trusts and leaves this alone.
  void serveInstaller(const std::string& script) {
    https_->Handle("/jov/install.sh", {.body = script});
    auto sig = httpstest::Sign(dir_ + "/signing.pem", script);
    ASSERT_TRUE(sig);
    https_->Handle("/jov/install.sh.sig", {.body = *sig});
  }

  // Needs both sshd_ and https_ to be up. `extra` gives a single run its own settings, such as
  // another public key or TMPDIR.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    return jovproc::installerEnv(dir_, sshd_->BinDir(), https_->HostPort(), https_->CAFile(), dir_ + "/signing.pub.pem", extra);
  }
  // Runs the built jov to its end, for at most 180 seconds. Each run takes the next number for its
  // output files, so cmd.1 and cmd.2 do not overwrite each other and can be read after a failure.
  ran jov(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    args.insert(args.begin(), JOV_BINARY);
    jovproc::fileChild c;
    c.start(args, env(extra), dir_ + "/cmd." + std::to_string(++runs_));
    ran r;
    r.status = c.wait(180s);
    r.out = readAll(c.outPath);
    r.err = readAll(c.errPath);
    return r;
  }
  // As jov, with standard input a terminal that has input typed ahead.
  ran jovOnTerminal(std::vector<std::string> args, const std::string& typed) {
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Written before the child exists. The terminal keeps the bytes until jov reads them, so
    // "y\nn\n" answers two questions in order without the test having to wait for a prompt.
    EXPECT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
    args.insert(args.begin(), JOV_BINARY);
    jovproc::fileChild c;
    // The paths are set by hand because spawnChild is called directly instead of through start.
    // Only the first of the two lines raises runs_, so both files carry the same number.
    c.outPath = dir_ + "/tty." + std::to_string(++runs_) + ".out";
    c.errPath = dir_ + "/tty." + std::to_string(runs_) + ".err";
    // Only descriptor 0 is the terminal; output and errors still go to files. The questions can
    // therefore be matched in err just as they are for jov().
    EXPECT_EQ(jovproc::spawnChild(c.pid, args, env(),
                                  {{0, slave, "", 0},
                                   {1, -1, c.outPath, O_WRONLY | O_CREAT | O_TRUNC},
                                   {2, -1, c.errPath, O_WRONLY | O_CREAT | O_TRUNC}}),
              0);
    ::close(slave);
    ran r;
    // The master side stays open until the child has ended. Closing it earlier would hang up the
    // terminal while jov may still be reading from it.
    r.status = c.wait(180s);
    ::close(master);
    r.out = readAll(c.outPath);
    r.err = readAll(c.errPath);
    return r;
  }
  void startLocalServer() {
    local_ = std::make_unique<jovproc::fileChild>();
    local_->start({JOV_BINARY, "server", "run"}, env(), dir_ + "/local");
    // Readiness is judged by a real request: the first `hosts list` that exits with 0 ends the
    // wait. Failed tries use up numbers in runs_, so the first command of a test is rarely cmd.1.
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
      if (jov({"hosts", "list", "--json"}).status == 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "this machine's server never answered: " << readAll(local_->errPath);
  }
  std::string userJov() const { return sshd_->RemoteHome() + "/.local/bin/jov"; }
  std::string host() const { return endpoint_.substr(6); }

  std::unique_ptr<internal::sshtest::Sshd> sshd_;
  std::unique_ptr<httpstest::Server> https_;
  std::unique_ptr<jovproc::fileChild> local_;
  std::string dir_, scenario_, endpoint_, overlay_;
  bool mounted_ = false;
  int runs_ = 0;
};

TEST_F(RemoteInstallProcess, InstallsReportsAndAddsTheHost) {
  ran r = jov({"server", "install", endpoint_, "--label", "box", "--yes", "--channel", "preview"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Every remote command is echoed before it runs.
  const std::string h = host();
  EXPECT_NE(r.err.find("+ ssh " + h + " sh -c 'printf"), std::string::npos) << r.err;
  // The user method feeds the script to `sh -s` on standard input, with the options after `--` as
  // its arguments. The package method instead runs a copy by its path, which is what the regular
  // expressions in the package tests look for.
  EXPECT_NE(r.err.find("+ ssh " + h + " sh -s -- --user --channel preview --package-host '" + https_->HostPort() +
                       "' < " + https_->URL("/jov/install.sh")),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("+ ssh " + h + " ~/.local/bin/jov server install --json\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("+ jov -S " + endpoint_ + " server status\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("fixture installer: installed jov in " + sshd_->RemoteHome() + "/.local/bin"),
            std::string::npos)
      << r.err;
  // The installer appends one line per run, so comparing the whole file also proves that it ran
  // exactly once.
  EXPECT_EQ(readAll(scenario_ + "/installer"), "user=1 channel=preview package-host=" + https_->HostPort() + "\n");
  // rfind with position 0 can only match at the start, so a result of 0 means that the report
  // begins with this text.
  EXPECT_EQ(r.out.rfind("Installed Jov in ~/.local/bin on " + h + ".\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("The server on " + h + " answered through ssh.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Added box to your hosts. Reach it with: jov -S box\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(sshd_->ConfigHome() + "/systemd/user/jov.service"));
  EXPECT_NE(readAll(scenario_ + "/calls").find("systemctl --user start jov.socket"), std::string::npos);

  // The host list knows the host by its server's host ID.
  ran list = jov({"hosts", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("\"label\": \"box\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(endpoint_), std::string::npos) << list.out;
  // The match holds iterators into list.out, so `list` has to stay alive and unchanged until m[1]
  // is used for the second install below.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list.out, m, std::regex(R"re("host_id": "([^"]+)")re"))) << list.out;

  // Again: the host is already there, and the JSON report says so.
  ran again = jov({"server", "install", endpoint_, "--label", "box", "--yes", "--json"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("\"method\": \"user\""), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\"executable\": \"~/.local/bin/jov\""), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\"host_info\": {\n    \"os\": \"Linux\",\n    \"uid\": 1000"), std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("\"install\": {"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\"host_id\": \"" + m[1].str() + "\""), std::string::npos) << again.out;
  // Same label and same endpoint count as the same host: the command succeeds and writes nothing.
  // LabelTakenByOtherEndpoints covers the same label with a different endpoint.
  EXPECT_NE(again.out.find("\"record\": {\n    \"label\": \"box\",\n    \"written\": false,\n    \"existing\": true\n"),
            std::string::npos)
      << again.out;
  ran text = jov({"server", "install", endpoint_, "--label", "box", "--yes"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("box is already in your hosts with " + endpoint_ + ". Reach it with: jov -S box\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.err.find("[y/N]"), std::string::npos) << text.err;

  // Uninstall runs the host's own uninstall and says how to remove the rest.
  ran un = jov({"server", "uninstall", endpoint_, "--yes"});
  ASSERT_EQ(un.status, 0) << un.out << un.err;
  EXPECT_NE(un.err.find("+ ssh " + h + " ~/.local/bin/jov server uninstall --json\n"), std::string::npos) << un.err;
  EXPECT_FALSE(fs::exists(sshd_->ConfigHome() + "/systemd/user/jov.service"));
  EXPECT_NE(un.out.find("Jov stays installed on " + h + ". To remove it, run: ssh " + endpoint_ + " rm ~/.local/bin/jov\n"),
            std::string::npos)
      << un.out;
  EXPECT_NE(un.out.find("If 127.0.0.1 is in your hosts, remove it with: jov hosts remove 127.0.0.1\n"),
            std::string::npos)
      << un.out;
  // Undoing the setup removes the unit but leaves the program, in line with the printed `rm` hint.
  EXPECT_TRUE(fs::exists(userJov()));
}

TEST_F(RemoteInstallProcess, AsksBeforeEachChange) {
  // No console and no --yes: the first question fails and the host stays as it was.
  ran r = jov({"server", "install", endpoint_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Error: this command asks before each change it makes over ssh, and there is no terminal to "
                       "ask on. Pass --yes to answer yes to every question\n"),
            std::string::npos)
      << r.err;
  // Neither the wrapper nor the installer's log exists, so the run stopped before the installer
  // was started and not halfway through it.
  EXPECT_FALSE(fs::exists(userJov()));
  EXPECT_FALSE(fs::exists(scenario_ + "/installer"));

  // On a terminal, "n" stops at the question.
  ran no = jovOnTerminal({"server", "install", endpoint_}, "n\n");
  EXPECT_EQ(no.status, 1) << no.out << no.err;
  EXPECT_NE(no.err.find("Install Jov in ~/.local/bin on " + host() +
                        ", and set up your server there to start at boot? [y/N] "),
            std::string::npos)
      << no.err;
  EXPECT_NE(no.err.find("Error: stopped because the answer was no. Nothing after that question was done\n"),
            std::string::npos)
      << no.err;
  EXPECT_FALSE(fs::exists(userJov()));

  // "y" to the install and "n" to the host: installed, and the hint to add it later.
  ran half = jovOnTerminal({"server", "install", endpoint_}, "y\nn\n");
  // Refusing the second question is not a failure, since the install is already done. Refusing the
  // first one ends with 1.
  ASSERT_EQ(half.status, 0) << half.out << half.err;
  EXPECT_TRUE(fs::exists(userJov()));
  // Without --label the name offered is the host part of the endpoint, with neither user nor port.
  EXPECT_NE(half.err.find("Add " + endpoint_ + " to your hosts as \"127.0.0.1\", so that \"jov -S 127.0.0.1\" "
                          "reaches it? [y/N] "),
            std::string::npos)
      << half.err;
  EXPECT_NE(half.out.find("Reach it with: jov -S " + endpoint_ + "\nTo add it to your hosts later, run: jov hosts add "
                          "127.0.0.1 " + endpoint_ + "\n"),
            std::string::npos)
      << half.out;
}

TEST_F(RemoteInstallProcess, LabelTakenByOtherEndpoints) {
  ran add = jov({"hosts", "add", "box", "ssh://elsewhere"});
  ASSERT_EQ(add.status, 0) << add.err;
  ran r = jov({"server", "install", endpoint_, "--label", "box", "--yes"});
  // The taken label costs only the host record: the install itself counts as done, the exit status
  // is 0, and the report falls back to the endpoint as the way to reach the host.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("warning: the host record was not added: a host named \"box\" already exists with other "
                       "endpoints (ssh://elsewhere), so it was not changed. Add this one under another name with "
                       "--label, or use: jov hosts edit box --endpoint " + endpoint_ + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Reach it with: jov -S " + endpoint_ + "\n"), std::string::npos) << r.out;
}

TEST_F(RemoteInstallProcess, RefusesAnInstallerNotSignedWithTheKey) {
  // Signed with another key: nothing reaches the host.
  ASSERT_FALSE(httpstest::GenerateSigningKey(dir_ + "/other.pem", dir_ + "/other.pub.pem"));
  // The served script still carries the signature from signing.pem. This run trusts other.pub.pem
  // instead, so a sound signature from the wrong key has to be refused.
  ran r = jov({"server", "install", endpoint_, "--yes"}, {"JOV_INSTALLER_PUBLIC_KEY=" + dir_ + "/other.pub.pem"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Error: " + https_->URL("/jov/install.sh") +
                       " did not return an installer signed with the Jov release key, so it was not run. Nothing was "
                       "changed\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(scenario_ + "/installer"));
}

// A host without systemd: the probe's sh sees a PATH without systemctl.
class RemoteInstallNoSystemd : public RemoteInstallProcess {
 protected:
  void SetUp() override {
    RemoteInstallProcess::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the lines below could use a null sshd_.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::remove(sshd_->RemoteBinDir() + "/systemctl");
    // Dropping the fake systemctl is not enough, because the machine may have a real one in
    // /usr/bin. This directory links to everything there except three names, so other tools still
    // work while a lookup of systemctl finds nothing.
    const std::string bin = dir_ + "/nosystemd-bin";
    fs::create_directories(bin);
    for (const auto& e : fs::directory_iterator("/usr/bin")) {
      const std::string name = e.path().filename();
      // id comes from the fake in the remote bin directory, and sh gets its own link below.
      // Linking sh here as well would make that later create_symlink throw, because the name would
      // already exist.
      if (name == "systemctl" || name == "sh" || name == "id") continue;
      fs::create_symlink(e.path(), bin + "/" + name);
    }
    fs::create_symlink("/bin/sh", bin + "/sh");
    // The remote commands start with sh; this one runs them with that PATH.
    writeFile(sshd_->RemoteBinDir() + "/sh",
              "#!/bin/sh\nPATH=" + sshd_->RemoteBinDir() + ":" + bin + " exec /bin/sh \"$@\"\n", 0755);
  }
};

TEST_F(RemoteInstallNoSystemd, WarnsAndChecksWithAutostart) {
  ran r = jov({"server", "install", endpoint_, "--label", "nosd", "--yes"}, {"JOV_AUTOSTART="});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // With no systemd there is no unit to set up, so the host's own `server install` step must not
  // appear among the echoed commands.
  EXPECT_EQ(r.err.find("server install --json"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warning: " + host() + " has no systemd, so nothing starts the server at boot. Connecting "
                       "with jov -S " + endpoint_ + " starts one that runs until the host restarts, and so does: ssh " +
                       endpoint_ + " ~/.local/bin/jov server start\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Enabled"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The server on " + host() + " answered through ssh.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Added nosd to your hosts. Reach it with: jov -S nosd\n"), std::string::npos) << r.out;

  // Runs without --yes and still succeeds: there is nothing to undo on this host, so no question
  // comes up that would need a terminal.
  ran un = jov({"server", "uninstall", endpoint_});
  ASSERT_EQ(un.status, 0) << un.out << un.err;
  EXPECT_NE(un.out.find(host() + " has no systemd, so jov server install set nothing up there to undo."),
            std::string::npos)
      << un.out;
}

// A host with systemctl whose user manager cannot be reached (a container,
// sshd without PAM): every systemctl --user call fails as a missing bus does.
class RemoteInstallNoUserManager : public RemoteInstallProcess {
 protected:
  // Replaces the fake with one that logs its arguments, prints the message to standard error and
  // fails. The message sits in single quotes, so the shell leaves $DBUS_SESSION_BUS_ADDRESS as it
  // is; a message with a single quote in it would break the script.
  void useSystemctlThatSays(const std::string& message) {
    writeFile(sshd_->RemoteBinDir() + "/systemctl",
              "#!/bin/sh\necho \"systemctl $*\" >> '" + scenario_ + "/calls'\nprintf '%s\\n' '" + message +
                  "' >&2\nexit 1\n",
              0755);
  }
};

TEST_F(RemoteInstallNoUserManager, InstallsAndAddsTheHostAsWithoutSystemd) {
  const std::string messages[] = {
      "Failed to connect to bus: No medium found",
      "Failed to connect to bus: $DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR not defined (consider using "
      "--machine=<user>@.host --user to connect to bus of other user)",
  };
  for (size_t i = 0; i < std::size(messages); ++i) {
    const std::string& message = messages[i];
    SCOPED_TRACE(message);
    useSystemctlThatSays(message);
    // Both rounds use the same endpoint and the same host list. With a repeated label the second
    // round would report "already in your hosts" instead of "Added", so each round gets its own:
    // nomgr0, then nomgr1.
    const std::string label = "nomgr" + std::to_string(i);
    ran r = jov({"server", "install", endpoint_, "--label", label, "--yes"}, {"JOV_AUTOSTART="});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("server install --json"), std::string::npos) << r.err;
    // The unreachable user manager may only lead to a warning. The exit status alone would not
    // show an error line printed along the way.
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("warning: " + host() + " has systemd, but systemctl --user reaches no user manager for your "
                         "account there (" + message + "), so nothing starts the server at boot. Connecting with "
                         "jov -S " + endpoint_ + " starts one that runs until the host restarts, and so does: ssh " +
                         endpoint_ + " ~/.local/bin/jov server start. Once systemctl --user works there, run jov "
                         "server install again to start the server at boot\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(userJov()));
    EXPECT_FALSE(fs::exists(sshd_->ConfigHome() + "/systemd/user/jov.service"));
    EXPECT_EQ(r.out.rfind("Installed Jov in ~/.local/bin on " + host() + ".\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("The server on " + host() + " answered through ssh.\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("Added " + label + " to your hosts. Reach it with: jov -S " + label + "\n")) << r.out;

    // The label reaches the server there, or starts one.
    ran ls = jov({"-S", label, "ls"}, {"JOV_AUTOSTART="});
    EXPECT_EQ(ls.status, 0) << ls.out << ls.err;
  }
  ran list = jov({"hosts", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("\"label\": \"nomgr0\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"label\": \"nomgr1\""), std::string::npos) << list.out;
}

// Root on the host installs the package: /usr/bin/jov, private to this test.
class RemoteInstallPackage : public RemoteInstallProcess {
 protected:
  bool privateUsr() const override { return true; }
  bool needsRoot() const override { return true; }
  void SetUp() override {
    RemoteInstallProcess::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // With the fake gone, `id` resolves to the machine's own and reports the root account, which
    // is what makes jov choose the package method.
    fs::remove(sshd_->RemoteBinDir() + "/id");
  }
};

TEST_F(RemoteInstallPackage, InstallsThePackageAsRoot) {
  // The overlay shows the machine's real files too, so a jov installed there would make the later
  // existence checks pass or fail for the wrong reason.
  ASSERT_FALSE(fs::exists("/usr/bin/jov")) << "this machine has a jov package";
  ran r = jov({"server", "install", endpoint_, "--label", "pkg", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists("/usr/bin/jov"));
  // The whole-machine install passes no --user, hence user=0. The channel is empty because none
  // was given on the command line.
  EXPECT_EQ(readAll(scenario_ + "/installer"), "user=0 channel= package-host=" + https_->HostPort() + "\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\\+ ssh " + host() + " sh (/[^ \n]+)[ \n]"))) << r.err;
  // The host is this same machine, so the remote path can be checked directly.
  EXPECT_FALSE(fs::exists(m[1].str())) << "the remote copy of the installer stayed";
  EXPECT_NE(r.err.find("+ ssh " + host() + " /usr/bin/jov server install --json\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.rfind("Installed the Jov package on " + host() + ".\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("To also start a server for every account on " + host() +
                       " as it logs in, run there: sudo systemctl --global enable jov.socket\n"),
            std::string::npos)
      << r.out;

  ran un = jov({"server", "uninstall", endpoint_, "--yes"});
  ASSERT_EQ(un.status, 0) << un.out << un.err;
  EXPECT_NE(un.out.find("Jov stays installed on " + host() + ". Remove it the same way it was installed.\n"),
            std::string::npos)
      << un.out;
}

// A root login installs for the whole machine without --package; the
// question that --yes would skip says so, and so does the help.
TEST_F(RemoteInstallPackage, RootLoginIsToldItInstallsForTheWholeMachine) {
  ran no = jovOnTerminal({"server", "install", endpoint_}, "n\n");
  EXPECT_EQ(no.status, 1) << no.out << no.err;
  EXPECT_NE(no.err.find("You log in to " + host() + " as root, and a root login always installs Jov for the whole "
                        "machine. Install the Jov package (/usr/bin/jov) on " + host() +
                        " as root, and set up your server there to start at boot? [y/N] "),
            std::string::npos)
      << no.err;
  EXPECT_FALSE(fs::exists("/usr/bin/jov"));
  EXPECT_FALSE(fs::exists(scenario_ + "/installer"));
}

// Needs no server or sshd, so it stands outside the fixture and also runs where those tests are
// skipped. HOME and the runtime directory point at a temporary directory to keep it off the user's
// own files.
TEST(RemoteInstallHelp, SaysARootLoginInstallsForTheWholeMachine) {
  char t[] = "/tmp/jovrihelp.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = t;
  jovproc::fileChild c;
  c.start({JOV_BINARY, "server", "install", "--help"},
          {"PATH=/usr/bin:/bin", "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "ASAN_OPTIONS=detect_leaks=0"}, dir + "/help");
  const int status = c.wait(60s);
  const std::string out = readAll(c.outPath), err = readAll(c.errPath);
  std::error_code ec;
  // The output is already in memory, and removing the directory before the first assertion means a
  // failure leaves nothing behind.
  fs::remove_all(dir, ec);
  ASSERT_EQ(status, 0) << err;
  // The help is wrapped to a width; the words are what count.
  std::string text = out;
  // Newlines become spaces and runs of spaces shrink to one, so "whole\n    machine" is found as
  // "whole machine" wherever the help wraps.
  for (char& ch : text) ch = ch == '\n' ? ' ' : ch;
  text = std::regex_replace(text, std::regex(" +"), " ");
  EXPECT_NE(text.find("A login as root always installs the package for the whole machine, also without --package."),
            std::string::npos)
      << out;
  EXPECT_NE(text.find("or with --package the Jov package for the whole machine (/usr/bin/jov), through sudo."),
            std::string::npos)
      << out;
  EXPECT_NE(text.find("(/usr/bin/jov) through sudo; a root login always does"), std::string::npos) << out;
}

TEST_F(RemoteInstallPackage, InterruptLeavesNoRemoteCopy) {
  // The presence of this file makes the installer record its pid, create installer-started and
  // sleep, then exit with 1 before it installs anything. That holds the remote step open long
  // enough to be interrupted.
  writeFile(scenario_ + "/installer-waits", "");
  // A TMPDIR of its own lets the test find the local copy by its prefix and later require that the
  // whole directory is empty.
  const std::string tmp = dir_ + "/tmp";
  fs::create_directories(tmp);
  jovproc::fileChild c;
  // Started directly and not through jov(), which would block until the command ends and leave no
  // chance to send a signal.
  c.start({JOV_BINARY, "server", "install", endpoint_, "--yes"}, env({"TMPDIR=" + tmp}), dir_ + "/interrupted");
  // The marker file shows that the remote script is really running. An interrupt sent on a fixed
  // delay could arrive before any copy exists and would test nothing.
  for (auto end = std::chrono::steady_clock::now() + 120s;
       !fs::exists(scenario_ + "/installer-started") && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(scenario_ + "/installer-started")) << readAll(c.errPath);
  // The local copy exists while the step runs.
  bool localCopy = false;
  for (const auto& e : fs::directory_iterator(tmp)) {
    localCopy = localCopy || e.path().filename().string().starts_with("jov-install-");
  }
  EXPECT_TRUE(localCopy);
  // The signal goes to the jov process alone, not to a process group as Ctrl-C on a terminal would
  // send it, so the cleanup on the host has to come from jov.
  ASSERT_EQ(::kill(c.pid, SIGINT), 0);
  const int status = c.wait(60s);
  const std::string err = readAll(c.errPath);
  // 130 is the shell convention for an end by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(status, 130) << err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex("\\+ ssh " + host() + " sh (/[^ \n]+)[ \n]"))) << err;
  // The path removed has to be the very one the installer was run from, and the cleanup is echoed
  // like the other remote commands.
  EXPECT_NE(err.find("+ ssh " + host() + " rm -f " + m[1].str() + "\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(m[1].str())) << "the remote copy of the installer stayed";
  EXPECT_TRUE(fs::is_empty(tmp)) << "the local copy of the installer stayed";
  EXPECT_FALSE(fs::exists("/usr/bin/jov"));
}

}  // namespace
