// A release as a person gets it. scripts/dist packs and signs the built jov
// with a throwaway Ed25519 key; an HTTPS server of the test's own on
// 127.0.0.1 serves it as the package host, its certificate authority
// trusted through SSL_CERT_FILE here and CURL_CA_BUNDLE on the host; a real
// sshd on 127.0.0.1 is the host, with systemctl, loginctl and id faked as in
// the remote install tests. `jov server install ssh://jovtest --yes` puts
// the released program in the host account's ~/.local/bin and the server
// there answers; a tampered archive, a checksum list or an installer signed
// by another key are refused with nothing changed on the host. The
// installer also works offline from a copied archive, twice over.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

using jovproc::readAll;
using jovproc::writeFile;

// The outcome of a finished command. A test that expects a status from 0 up cannot mistake the
// initial -1 for it.
struct ran {
  int status = -1;
  std::string out, err;
};

// Runs argv to its end, waiting up to 180 seconds, and reads the output files only then, so they
// are complete. base is the stem of those files' names. Its directory must exist, and each run
// needs its own base to keep its output apart from that of the others.
ran runIn(const std::string& base, std::vector<std::string> argv, const std::vector<std::string>& env) {
  jovproc::fileChild c;
  c.start(argv, env, base);
  ran r;
  r.status = c.wait(180s);
  r.out = readAll(c.outPath);
  r.err = readAll(c.errPath);
  return r;
}

// A package host that must not be asked: it counts the connections it gets
// and closes each at once, so a fetch from it fails at once as well.
class decoyHost {
 public:
  // Binds to port 0, so the kernel picks a free port on the loopback address, and getsockname then
  // writes the chosen one into a. The chain stops at the first call that fails; the thread is then
  // never started, and the destructor copes with that state.
  decoyHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ADD_FAILURE() << "no decoy listener: " << std::strerror(errno);
      return;
    }
    // Must come after getsockname, because until then a holds port 0.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;  // shut down
        }
        // Counted before the close, so a client that has seen its connection end is already in the
        // number a test reads.
        connections_.fetch_add(1);
        ::close(c);
      }
    });
  }
  // The order matters. shutdown makes the blocked accept4 return with an error, which ends the
  // thread, and join waits for that. Closing first would free the descriptor's number for reuse
  // while the thread could still pass it to accept4.
  ~decoyHost() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // May be called while the thread is still accepting, which is why the counter is atomic.
  int Connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Every file below dir, as paths relative to it.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing directory counts as an empty one, so a test can ask about a place that an install
  // never created.
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    // Directories themselves are left out, so an empty one that stays behind does not show in the
    // result.
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
  }
  return out;
}

// One release for the whole program: packing it takes a while.
class ReleaseProcess : public ::testing::Test {
 protected:
  // googletest calls this once for a suite, not for each test, and ReleaseOverSSH inherits it, so
  // both suites find the static members filled before their first test. The tests must leave the
  // packed files as they are, since the next one uses them too.
  static void SetUpTestSuite() {
    char t[] = "/tmp/jovrelease.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    root_ = t;
    auto https = httpstest::Server::Start();
    ASSERT_TRUE(https) << https.error().message();
    // The static member is a plain pointer, so ownership is taken out of the smart pointer here
    // and ends with the delete in TearDownTestSuite.
    https_ = https->release();
    // The result is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(httpstest::GenerateSigningKey(root_ + "/release.pem", root_ + "/release.pub.pem"));
    // A sound key that the installs are not told to trust. What it signs has a well-formed
    // signature and must still be refused.
    ASSERT_FALSE(httpstest::GenerateSigningKey(root_ + "/other.pem", root_ + "/other.pub.pem"));
    // The HTTPS server has to be running already: the script writes the package host into the
    // installer, and its port is known only after the start.
    ran dist = runIn(root_ + "/dist",
                     {"/bin/sh", std::string(JOV_SOURCE_DIR) + "/scripts/dist", "--jov", JOV_BINARY, "--key",
                      root_ + "/release.pem", "--out", root_ + "/out", "--package-host", https_->HostPort()},
                     {"PATH=/usr/bin:/bin", "HOME=" + root_, "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(dist.status, 0) << dist.out << dist.err;
    // The archive's name contains the version, so it is looked up in the output rather than
    // spelled out here.
    for (const auto& e : fs::directory_iterator(root_ + "/out/jov/stable")) {
      const std::string name = e.path().filename();
      if (name.starts_with("jov-") && name.ends_with(".tar.gz")) archiveName_ = name;
    }
    ASSERT_FALSE(archiveName_.empty()) << dist.out;
    // 7 is the length of ".tar.gz" and 4 that of "jov-". From jov-1.2.3-linux-amd64.tar.gz, top is
    // jov-1.2.3-linux-amd64, rfind gives 9, and the 9 - 4 = 5 characters from position 4 are
    // 1.2.3. Searching from the end keeps a version that itself contains "-linux-" whole.
    const std::string top = archiveName_.substr(0, archiveName_.size() - 7);
    version_ = top.substr(4, top.rfind("-linux-") - 4);
  }
  static void TearDownTestSuite() {
    delete https_;
    https_ = nullptr;
    std::error_code ec;
    // root_ is empty when mkdtemp failed, and then there is nothing to remove.
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  static std::string released(const std::string& rel) { return readAll(root_ + "/out/jov/" + rel); }
  static std::string archivePath() { return root_ + "/out/jov/stable/" + archiveName_; }

  // What the package host serves; the release as packed unless a test
  // gives another part.
  struct served {
    // These initializers read the packed files anew for each object, so a test can change its own
    // copy without touching the release or another test's object.
    std::string archive = released("stable/" + archiveName_);
    std::string sums = released("stable/SHA256SUMS");
    std::string sumsSig = released("stable/SHA256SUMS.sig");
    std::string installer = released("install.sh");
    std::string installerSig = released("install.sh.sig");
  };
  // Sets all five paths on each call. The server is shared by the suite, so a case that replaced
  // only the part it changes would run with what an earlier case left behind.
  static void serve(const served& s) {
    https_->Handle("/jov/install.sh", {.body = s.installer});
    https_->Handle("/jov/install.sh.sig", {.body = s.installerSig});
    https_->Handle("/jov/stable/SHA256SUMS", {.body = s.sums});
    https_->Handle("/jov/stable/SHA256SUMS.sig", {.body = s.sumsSig});
    https_->Handle("/jov/stable/" + archiveName_, {.body = s.archive});
  }

  static std::string root_, archiveName_, version_;
  static httpstest::Server* https_;
};
std::string ReleaseProcess::root_, ReleaseProcess::archiveName_, ReleaseProcess::version_;
httpstest::Server* ReleaseProcess::https_ = nullptr;

// The host: a real sshd whose sessions fetch with the test's CA and keep
// their temporary files where the test can see them.
class ReleaseOverSSH : public ReleaseProcess {
 protected:
  // The steps build on each other: the sshd needs the certificate file of the HTTPS server, the
  // fakes need the sshd's directories, and env() needs both servers. The local jov server
  // therefore comes last.
  void SetUp() override {
    ASSERT_NE(https_, nullptr);
    char t[] = "/tmp/jovrelssh.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    // remote-tmp becomes TMPDIR for the host's sessions, and scenario is the directory the fakes
    // are given. hostChanges looks into both.
    for (const char* d : {"/home", "/run", "/state", "/config", "/scenario", "/remote-tmp"}) {
      fs::create_directories(dir_ + d);
    }
    ::chmod((dir_ + "/run").c_str(), 0700);
    auto sshd = internal::sshtest::Sshd::Start(
        {.env = {"CURL_CA_BUNDLE=" + https_->CAFile(), "SSL_CERT_FILE=" + https_->CAFile(),
                 "TMPDIR=" + dir_ + "/remote-tmp", "ASAN_OPTIONS=detect_leaks=0"}});
    // Where no sshd can be started the test is skipped, not failed. GTEST_SKIP returns from SetUp,
    // and TearDown still runs, with sshd_ and local_ both null.
    if (!sshd) GTEST_SKIP() << sshd.error().message();
    sshd_ = std::move(*sshd);
    // The fakes are script templates; these are the placeholders in them and what each is replaced
    // with.
    const std::map<std::string, std::string> values = {{"@SCENARIO@", dir_ + "/scenario"},
                                                       {"@UNIT_EXEC@", JOV_UNIT_EXEC}};
    // They go into the directory for the remote sessions' programs, so that the install talks to
    // them and not to the machine's own service manager.
    writeFile(sshd_->RemoteBinDir() + "/systemctl", jovproc::fill(jovproc::kFakeSystemctl, values), 0755);
    writeFile(sshd_->RemoteBinDir() + "/loginctl", jovproc::fill(jovproc::kFakeLoginctl, values), 0755);
    writeFile(sshd_->RemoteBinDir() + "/id", jovproc::kFakeID, 0755);
    fs::create_directories(sshd_->RemoteHome());
    fs::create_directories(sshd_->RuntimeDir());
    ::chmod(sshd_->RuntimeDir().c_str(), 0700);
    // Default values mean the release as packed. This also undoes what the test before this one
    // served.
    serve({});
    // This machine's own server keeps the host list.
    local_ = std::make_unique<jovproc::fileChild>();
    local_->start({JOV_BINARY, "server", "run"}, env(), dir_ + "/local");
    // Success is the return inside the loop; falling out of it means that 90 seconds have passed.
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
      if (jov({"hosts", "list", "--json"}).status == 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "this machine's server never answered: " << readAll(local_->errPath);
  }
  // The remote server is stopped first, while the sshd and the directories it uses still exist.
  // The call to jov belongs inside the check, because env() uses sshd_. The temporary directory
  // goes last, when no process started here should need it.
  void TearDown() override {
    if (sshd_) {
      const std::string pid = readAll(dir_ + "/scenario/server.pid");
      // The check for an empty string covers tests in which no server was started on the host:
      // readAll then has no number to give, and std::stoi throws on an empty string.
      if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
      (void)jov({"server", "stop"}, {"JOV_SERVER=" + sshd_->RuntimeDir() + "/server.sock"});
    }
    if (local_) {
      ::kill(local_->pid, SIGTERM);
      local_->wait(60s);
    }
    // Both objects are destroyed before their files are removed below.
    local_.reset();
    sshd_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Valid only once sshd_ is set. The key to trust is the public half of release.pem, which is why
  // anything signed with other.pem has to be refused.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    return jovproc::installerEnv(dir_, sshd_->BinDir(), https_->HostPort(), https_->CAFile(), root_ + "/release.pub.pem", extra);
  }
  // The counter gives each run its own output files, cmd.1, cmd.2 and so on. They lie directly in
  // dir_, outside the directories that hostChanges searches.
  ran jov(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    args.insert(args.begin(), JOV_BINARY);
    return runIn(dir_ + "/cmd." + std::to_string(++runs_), args, env(extra));
  }

  // What the install would have changed on the host.
  std::vector<std::string> hostChanges() const {
    // The prefix tells which place a file was found in. An empty list says several things at once:
    // nothing was installed, no unit was written, no temporary file stayed behind and the fakes
    // recorded no call.
    std::vector<std::string> changed;
    for (const std::string& f : filesBelow(sshd_->RemoteHome())) changed.push_back("~/" + f);
    for (const std::string& f : filesBelow(sshd_->ConfigHome())) changed.push_back("config/" + f);
    for (const std::string& f : filesBelow(dir_ + "/remote-tmp")) changed.push_back("tmp/" + f);
    for (const std::string& f : filesBelow(dir_ + "/scenario")) changed.push_back("calls/" + f);
    return changed;
  }

  std::unique_ptr<internal::sshtest::Sshd> sshd_;
  std::unique_ptr<jovproc::fileChild> local_;
  std::string dir_;
  int runs_ = 0;
};

TEST_F(ReleaseOverSSH, InstallsTheReleaseAndTheServerAnswers) {
  const std::string endpoint = "ssh://" + sshd_->Host();
  ran r = jov({"server", "install", endpoint, "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The line echoes the command that is run. The installer is fetched on this side and goes to the
  // remote shell through standard input, which is what sh -s reads its script from.
  EXPECT_NE(r.err.find("+ ssh " + sshd_->Host() + " sh -s -- --user --package-host '" + https_->HostPort() + "' < " +
                       https_->URL("/jov/install.sh") + "\n"),
            std::string::npos)
      << r.err;
  const std::string bin = sshd_->RemoteHome() + "/.local/bin";
  EXPECT_NE(r.err.find("Installing Jov " + version_ + " in " + bin + "\n"), std::string::npos) << r.err;
  // The installer ends by running what it installed.
  EXPECT_NE(r.err.find("jov " + version_), std::string::npos) << r.err;
  // At least one and not exactly one, because the server and its counts are shared with the other
  // tests of the suite.
  EXPECT_GE(https_->Requests("/jov/stable/" + archiveName_), 1);
  EXPECT_TRUE(fs::exists(bin + "/jov"));
  EXPECT_TRUE(fs::exists(sshd_->RemoteHome() + "/.local/share/bash-completion/completions/jov"));
  EXPECT_TRUE(fs::exists(sshd_->RemoteHome() + "/.terminfo/x/xterm-jov"));
  EXPECT_TRUE(fs::exists(sshd_->ConfigHome() + "/systemd/user/jov.service"));
  // With 0 as the position, rfind can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(r.out.rfind("Installed Jov in ~/.local/bin on " + sshd_->Host() + ".\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("The server on " + sshd_->Host() + " answered through ssh.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Added " + sshd_->Host() + " to your hosts. Reach it with: jov -S " + sshd_->Host() + "\n"),
            std::string::npos)
      << r.out;

  ran status = jov({"-S", endpoint, "server", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  // Ties the server that answers to the release that was packed, through the version taken from
  // the archive's name.
  EXPECT_NE(status.out.find("\"jov_version\": \"" + version_ + "\""), std::string::npos) << status.out;

  // As the README's tour goes on: a session there, by label and by endpoint.
  ran remote = jov({"-S", sshd_->Host(), "new", "remote"});
  // The short name works as a server because the install added it to the host list. The session
  // made through it then shows up through the endpoint, so both lead to the same server.
  ASSERT_EQ(remote.status, 0) << remote.out << remote.err;
  ran listed = jov({"-S", endpoint, "ls"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("remote"), std::string::npos) << listed.out;

  // Stopping it, or reading its log, is that host's to do; both forms say how.
  ran stop = jov({"-S", endpoint, "server", "stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, "Error: operation requires a local Unix server endpoint, and " + endpoint +
                          " is a server on another machine. Run it on that host instead: ssh " + endpoint +
                          " jov server stop\n");
  ran logs = jov({"-S", sshd_->Host(), "server", "logs"});
  // The two refusals differ in status as well as in wording: 1 for stop, 2 for logs.
  EXPECT_EQ(logs.status, 2);
  EXPECT_EQ(logs.err.rfind("Error: --server \"" + sshd_->Host() +
                               "\" is a host, but jov server logs works only with the server on this machine (give "
                               "that server's socket or pipe path instead). Run it on that host instead: ssh " +
                               endpoint + " jov server logs\n",
                           0),
            0u)
      << logs.err;
  EXPECT_EQ(jov({"-S", endpoint, "server", "status"}).status, 0) << "the server is still running";
}

// JOV_PACKAGE_HOST moves the whole install: the installer that runs on the
// host fetches the release from where this side fetched the installer, in
// the channel asked for, and never from the package host it was packed with.
TEST_F(ReleaseOverSSH, ThePackageHostAndTheChannelReachTheHostsInstaller) {
  // Stands in for the package host written into the installer, so that a fetch from there shows up
  // as a connection.
  decoyHost packedIn;
  served s;
  const std::string packed = "release_package_host='" + https_->HostPort() + "'";
  const size_t at = s.installer.find(packed);
  ASSERT_NE(at, std::string::npos) << "make dist wrote no package host into the installer";
  // The new text may differ in length from the old; replace takes care of that, since only the old
  // length is given.
  s.installer.replace(at, packed.size(), "release_package_host='" + packedIn.HostPort() + "'");
  // The signature covers the installer's bytes, so it has to be made again after the edit. With
  // the old one the install would stop before the installer runs.
  auto sig = httpstest::Sign(root_ + "/release.pem", s.installer);
  ASSERT_TRUE(sig);
  s.installerSig = *sig;
  serve(s);
  // The preview channel has the same release.
  https_->Handle("/jov/preview/SHA256SUMS", {.body = s.sums});
  https_->Handle("/jov/preview/SHA256SUMS.sig", {.body = s.sumsSig});
  https_->Handle("/jov/preview/" + archiveName_, {.body = s.archive});
  // Earlier tests may have fetched the stable archive already, so the count is compared with this
  // value and not with zero.
  const int stable = https_->Requests("/jov/stable/" + archiveName_);

  const std::string endpoint = "ssh://" + sshd_->Host();
  ran r = jov({"server", "install", endpoint, "--yes", "--channel", "preview"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("+ ssh " + sshd_->Host() + " sh -s -- --user --channel preview --package-host '" +
                       https_->HostPort() + "' < " + https_->URL("/jov/install.sh") + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Downloading " + https_->URL("/jov/preview/" + archiveName_) + "\n"), std::string::npos)
      << r.err;
  // An exact count works here because this is the only test that serves or asks for the preview
  // archive.
  EXPECT_EQ(https_->Requests("/jov/preview/" + archiveName_), 1);
  EXPECT_EQ(https_->Requests("/jov/stable/" + archiveName_), stable);
  // No connection at all means that the host passed on the command line won over the one written
  // in the script.
  EXPECT_EQ(packedIn.Connections(), 0);
  EXPECT_TRUE(fs::exists(sshd_->RemoteHome() + "/.local/bin/jov"));
  ran status = jov({"-S", endpoint, "server", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("\"jov_version\": \"" + version_ + "\""), std::string::npos) << status.out;
}

// Before anything changes on the host: a channel the installer does not
// know, an installer that cannot be downloaded (with the ways on), and a
// build that trusts no release key.
TEST_F(ReleaseOverSSH, RefusalsBeforeTheInstaller) {
  const std::string host = sshd_->Host();
  // The tail that the download errors share. It names both ways on: another package host, or
  // copying the archive and the installer by hand.
  const std::string wayOut =
      ". To download it from another package host, set JOV_PACKAGE_HOST to that host. Or download the release "
      "archive for " + host + " and its installer, install.sh, on a machine that can, copy both to " + host +
      ", and run the installer there with --user --tarball-file ARCHIVE\n";
  // The error is checked at its two ends, so the reason for a failed download in between may vary.
  // An empty errEnd matches anything.
  struct tc {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string errStart, errEnd;
  };
  // Port 1 gives a refused connection, while the path after the port in the last case gives a 404
  // from a server that does answer. That case also shows that JOV_PACKAGE_HOST may carry a path. A
  // wrong flag value ends with status 2, a failed download with 1.
  std::vector<tc> cases = {
      {"unknown channel", {"--channel", "nightly"}, {}, 2,
       "Error: invalid channel \"nightly\" for --channel (want stable, preview, or snapshot)\n", ""},
      {"no package host", {}, {"JOV_PACKAGE_HOST=127.0.0.1:1"}, 1,
       "Error: downloading the Jov installer: ", wayOut},
      {"no package host, as JSON", {"--json"}, {"JOV_PACKAGE_HOST=127.0.0.1:1"}, 1,
       "Error: downloading the Jov installer: ", wayOut},
      {"the installer is missing", {}, {"JOV_PACKAGE_HOST=" + https_->HostPort() + "/nothing-here"}, 1,
       "Error: downloading the Jov installer: " + https_->URL("/nothing-here/jov/install.sh") + " returned 404 Not Found",
       wayOut},
  };
  // A binary with a built-in key still has one to trust when the variable is empty, so this case
  // can be tested only without it.
  if (!JOV_RELEASE_KEY_BUILT_IN) {
    cases.push_back({"no release key", {}, {"JOV_INSTALLER_PUBLIC_KEY="}, 1,
                     "Error: this build of jov trusts no release, because it was built without a release key. Set "
                     "JOV_INSTALLER_PUBLIC_KEY to the public key that Jov releases are signed with (a PEM key, or the "
                     "path of a file that holds one). Nothing was changed\n",
                     ""});
  }
  const int fetched = https_->Requests("/jov/stable/" + archiveName_);
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"server", "install", "ssh://" + host, "--yes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ran r = jov(args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    // The last line is the error; what comes before is the probe's echo.
    const size_t at = r.err.find("Error: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string err = r.err.substr(at);
    EXPECT_EQ(err.rfind(c.errStart, 0), 0u) << err;
    EXPECT_TRUE(err.ends_with(c.errEnd)) << err;
    // "sh -s" would be in the echoed command that runs the installer, so its absence shows that
    // the refusal came first.
    EXPECT_EQ(r.err.find("sh -s"), std::string::npos) << r.err;
    // Checked after each case, but the host is not reset in between, so a change made by one case
    // also fails those that follow.
    EXPECT_EQ(hostChanges(), std::vector<std::string>{});
  }
  EXPECT_EQ(https_->Requests("/jov/stable/" + archiveName_), fetched);
}

TEST_F(ReleaseOverSSH, RefusesWhatTheReleaseKeyDidNotSign) {
  served tampered;
  // Flips one bit in the middle. The size stays the same and only the digest changes, while the
  // checksum list and its signature are still the genuine ones.
  tampered.archive[tampered.archive.size() / 2] ^= 0x01;
  // A list that lists the tampered archive, signed by another key.
  served resigned = tampered;
  {
    const std::string path = root_ + "/tampered.tar.gz";
    writeFile(path, tampered.archive);
    ran sum = runIn(root_ + "/sum", {"/usr/bin/sha256sum", path}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(sum.status, 0) << sum.err;
    // sha256sum prints the digest as 64 hexadecimal characters, followed by the path it read. The
    // line is built again with the archive's plain name, so the list does match the tampered
    // archive and the signature is the only thing wrong with it.
    resigned.sums = sum.out.substr(0, 64) + "  " + archiveName_ + "\n";
    auto sig = httpstest::Sign(root_ + "/other.pem", resigned.sums);
    ASSERT_TRUE(sig);
    resigned.sumsSig = *sig;
  }
  // The installer itself is unchanged here; only its signature comes from the other key.
  served otherInstaller;
  {
    auto sig = httpstest::Sign(root_ + "/other.pem", otherInstaller.installer);
    ASSERT_TRUE(sig);
    otherInstaller.installerSig = *sig;
  }
  const std::string host = sshd_->Host();
  // ranInstaller tells who refuses: the installer on the host, after it was started there, or jov
  // on this side, before anything is run.
  struct tc {
    const char* name;
    served s;
    std::string want;
    bool ranInstaller;
  };
  // Each case breaks a different link: archive to checksum list, checksum list to key, installer
  // to key.
  const tc cases[] = {
      {"an archive with one byte changed", tampered,
       https_->URL("/jov/stable/" + archiveName_) +
           " does not match its SHA-256 in the checksum list, so nothing was installed",
       true},
      {"a checksum list signed by another key", resigned,
       "the checksum list at " + https_->URL("/jov/stable") +
           "/SHA256SUMS is not signed with the Jov release key, so nothing was installed",
       true},
      {"an installer signed by another key", otherInstaller,
       "Error: " + https_->URL("/jov/install.sh") +
           " did not return an installer signed with the Jov release key, so it was not run. Nothing was changed\n",
       false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.s);
    ran r = jov({"server", "install", "ssh://" + host, "--yes"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sh -s -- --user") != std::string::npos, c.ranInstaller) << r.err;
    // When the installer refuses, jov adds its own error after the installer's message, so both
    // must be in the output.
    if (c.ranInstaller) {
      EXPECT_NE(r.err.find("Error: the Jov installer failed on " + host + " with exit status 1. Its message is above"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(r.out, "");
    // This holds even where the installer ran: it must have removed what it downloaded to the
    // temporary directory and not have called the service manager.
    EXPECT_EQ(hostChanges(), std::vector<std::string>{}) << r.err;
  }
}

// The installer of the release, run by hand with a copied archive: no
// network, a fresh home, twice.
TEST_F(ReleaseProcess, InstallsOfflineFromACopiedArchiveTwice) {
  const std::string dir = root_ + "/offline";
  const std::string home = dir + "/home";
  const std::string copies = dir + "/copied";
  fs::create_directories(home);
  fs::create_directories(copies);
  // The archive is copied alone, with no SHA256SUMS beside it, so the installer has to recognise
  // its own release from what it carries itself.
  fs::copy_file(archivePath(), copies + "/" + archiveName_);
  const std::string installer = root_ + "/out/jov/install.sh";
  // Any download would fail: nothing listens on port 1.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home, "JOV_PACKAGE_HOST=127.0.0.1:1",
                                        "ASAN_OPTIONS=detect_leaks=0"};
  const std::string bin = home + "/.local/bin";
  const std::vector<std::string> args = {"/bin/sh", installer, "--user", "--tarball-file", copies + "/" + archiveName_};
  // Both runs get the same arguments and environment, so whatever differs in the second comes from
  // what the first left in home.
  ran first = runIn(dir + "/first", args, env);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // Each file has to be both announced and present, so neither a wrong message nor a silent copy
  // gets by.
  for (const std::string& f : {bin + "/jov", home + "/.local/share/bash-completion/completions/jov",
                               home + "/.local/share/zsh/site-functions/_jov",
                               home + "/.config/fish/completions/jov.fish", home + "/.terminfo/x/xterm-jov"}) {
    EXPECT_NE(first.out.find("+ installed " + f + "\n"), std::string::npos) << f << "\n" << first.out;
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  EXPECT_NE(first.out.find("jov " + version_ + "\n"), std::string::npos) << first.out;
  // PATH in env is just /usr/bin:/bin, so the hint has to appear.
  EXPECT_NE(first.out.find(bin + " is not on your PATH"), std::string::npos) << first.out;
  const std::vector<std::string> installed = filesBelow(home);

  ran again = runIn(dir + "/again", args, env);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // The second run finds the files in place and announces none as installed, yet it still ends by
  // running the program, as the version line shows.
  EXPECT_EQ(again.out.find("+ installed"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("jov " + version_ + "\n"), std::string::npos) << again.out;
  EXPECT_EQ(filesBelow(home), installed);
  // What it installed is the archive's program.
  const std::string top = archiveName_.substr(0, archiveName_.size() - 7);
  // The archive unpacks into one directory named like itself without ".tar.gz", which is how top
  // leads to the packed program.
  ASSERT_EQ(runIn(dir + "/unpack", {"/bin/tar", "-xzf", archivePath(), "-C", dir}, env).status, 0);
  ran sums = runIn(dir + "/sums", {"/usr/bin/sha256sum", bin + "/jov", dir + "/" + top + "/bin/jov"}, env);
  ASSERT_EQ(sums.status, 0) << sums.err;
  // The output has one line for each file, starting with its digest. The first 64 characters are
  // compared with the 64 after the first newline, so equal contents pass although the paths
  // differ.
  EXPECT_EQ(sums.out.substr(0, 64), sums.out.substr(sums.out.find('\n') + 1, 64)) << sums.out;

  // The whole-machine form installs under --prefix.
  ran prefixed = runIn(dir + "/prefixed",
                       {"/bin/sh", installer, "--prefix", dir + "/opt", "--tarball-file", copies + "/" + archiveName_},
                       env);
  ASSERT_EQ(prefixed.status, 0) << prefixed.out << prefixed.err;
  // With --prefix, bin and share lie directly below the given directory, without the .local in
  // between.
  EXPECT_TRUE(fs::exists(dir + "/opt/bin/jov"));
  EXPECT_TRUE(fs::exists(dir + "/opt/share/bash-completion/completions/jov"));
}

TEST_F(ReleaseProcess, InstallerRefusals) {
  const std::string dir = root_ + "/refusals";
  fs::create_directories(dir + "/copied");
  std::string bytes = readAll(archivePath());
  // One flipped bit gives the archive a digest that the installer does not know, while its file
  // name stays the right one.
  bytes[bytes.size() / 3] ^= 0x01;
  const std::string tampered = dir + "/copied/" + archiveName_;
  writeFile(tampered, bytes);
  const std::string installer = root_ + "/out/jov/install.sh";
  struct tc {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 marks a wrong command line, 1 an archive or an installer that cannot be vouched for.
  // The second case uses the genuine archive, so what stops it is the missing key in the script
  // from the source tree.
  const tc cases[] = {
      {"an archive with one byte changed", {installer, "--user", "--tarball-file", tampered}, 1,
       "install.sh: " + tampered +
           " is in no signed checksum list: it is not this installer's release, and no SHA256SUMS beside it lists "
           "it. It was not installed\n"},
      {"the tree's installer, which has no key",
       {std::string(JOV_SOURCE_DIR) + "/scripts/install.sh", "--user", "--tarball-file", archivePath()}, 1,
       "install.sh: this copy of install.sh carries no release key, so it cannot check what it installs. Use the "
       "install.sh of a Jov release (make dist writes it)\n"},
      {"an unknown channel", {installer, "--user", "--channel", "nightly"}, 2,
       "install.sh: unknown channel \"nightly\" (want stable, preview or snapshot)\n"},
      {"--user with --prefix", {installer, "--user", "--prefix", dir + "/opt"}, 2,
       "install.sh: --user installs in ~/.local, so it does not take --prefix\n"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index comes from its address within the array, so c has to stay a reference; a
    // copy would lie elsewhere and make the subtraction meaningless. A home for each case keeps
    // them from seeing each other's files.
    const std::string home = dir + "/home-" + std::to_string(&c - cases);
    fs::create_directories(home);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), "/bin/sh");
    // The output files go beside home and not into it, where filesBelow would count them as
    // installed.
    ran r = runIn(home + ".run", argv, {"PATH=/usr/bin:/bin", "HOME=" + home, "JOV_PACKAGE_HOST=127.0.0.1:1"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(filesBelow(home), std::vector<std::string>{});
  }
}

}  // namespace
