/*
 * Drives the remote setup and its undoing end to end without a real host. A test writes the
 * probe's answer into a fresh directory, a shell script in ssh's place replays it and records the
 * remote commands, and a local HTTPS server hands out installers signed with a test key. The tests
 * then compare errors, questions, log echoes and recorded commands, mostly word for word. Probe
 * parsing, wording and result decoding are checked directly, with neither ssh nor server. Settings
 * travel through environment variables and process-wide ssh options, so the tests have to run one
 * after another in a process.
 */
#include "internal/install/remote.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/io/io.h"
#include "internal/install/httpstest/httpstest.h"
#include "internal/server/lifecycle/ssh_route.h"

namespace internal::install {
namespace {

namespace fs = std::filesystem;
namespace lc = ::internal::server::lifecycle;

// A file that does not exist reads as an empty string, with no error. calls() leans on this: no
// recorded command means no calls file, and so an empty list.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The stream is a temporary, so the text is flushed and the file closed when this statement
  // ends, before the mode is set or a script is run from it. The chmod sets the mode exactly,
  // whatever the umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

TEST(ParseHostInfo, Cases) {
  struct tc {
    const char* name;
    std::string out;
    HostInfo want;
  };
  // 5 bytes of key and 1,048,576 of value, so the line is just past 1 MiB. Its case wants the long
  // line itself dropped, the lines before it kept and the sudo line after it left unread.
  const std::string longLine = "user=" + std::string(1 << 20, 'x') + "\n";
  // Wanted values are filled by position: OS, UID, User, Sudo, Jov, UserJov, Systemctl,
  // NoUserManager. Most fields are strings, so reordering HostInfo would still compile here while
  // the values land in the wrong fields. Note that "uid=12a" gives -1 and not 12: a number with
  // anything after it is no number, and "uid=-1" ends at the same -1.
  const tc cases[] = {
      {"all keys, CR dropped, values trimmed",
       "os=Linux\r\nuid=1000\nuser= ann \nsudo=/usr/bin/sudo\njov=/usr/bin/jov\nsystemctl=/bin/systemctl\n"
       "user_jov=/home/ann/.local/bin/jov\n",
       {"Linux", 1000, "ann", "/usr/bin/sudo", "/usr/bin/jov", "/home/ann/.local/bin/jov", "/bin/systemctl"}},
      {"no os line, uid with letters", "uid=12a\nuser=ann\n", {"", -1, "ann", "", "", "", ""}},
      {"negative uid", "os=Linux\nuid=-1\n", {"Linux", -1, "", "", "", "", ""}},
      {"root", "os=LINUX\nuid=0\n", {"LINUX", 0, "", "", "", "", ""}},
      {"later lines win, first = splits, junk skipped",
       "os=Darwin\nnoise\nweird=1\nos=Linux\njov=/a=b\nuid=5\nuid=7\n", {"Linux", 7, "", "", "/a=b", "", ""}},
      {"empty user_jov", "os=Linux\nuser_jov=\n", {"Linux", -1, "", "", "", "", ""}},
      {"a line over 1 MiB ends the parse", "os=Linux\nuid=3\n" + longLine + "sudo=/usr/bin/sudo\n",
       {"Linux", 3, "", "", "", "", ""}},
      {"systemctl without a user manager",
       "os=Linux\nsystemctl=/bin/systemctl\nno_user_manager= Failed to connect to bus: No medium found\n",
       {"Linux", -1, "", "", "", "", "/bin/systemctl", "Failed to connect to bus: No medium found"}},
  };
  // The defaulted comparison covers every field, so a case also fails when something is filled in
  // that should have stayed empty.
  for (const tc& c : cases) EXPECT_EQ(parseHostInfo(c.out), c.want) << c.name;
}

TEST(ParseHostInfo, JSONAlwaysHasOSAndUID) {
  // os and uid are the two fields without omitempty. A reader of the JSON can thus count on both
  // keys, and sees -1 when the uid is not known.
  auto text = base::json::Marshal(HostInfo{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"os":"","uid":-1})");
}

TEST(RemoteErrors, Wording) {
  EXPECT_EQ(RemoteUnsupportedError("ann@box", "Darwin").message(),
            "ann@box runs Darwin. Setting up a Jov server over ssh works only on Linux so far. Nothing was changed");
  EXPECT_EQ(RemoteUnsupportedError("box", "").message(),
            "box runs an operating system that did not identify itself. Setting up a Jov server over ssh works only "
            "on Linux so far. Nothing was changed");
  // No error in, no error out: the caller can pass the installer's outcome through without testing
  // it first.
  EXPECT_FALSE(installError("box", {}, "hint"));
  // Exit status 3 with one line of remote output. The wording gives the status but not "oops",
  // because the remote output has already gone to the log above it.
  base::Error remoteFail = base::MakeError<sshtunnel::RemoteError>("box", 3, std::vector<std::string>{"oops"});
  EXPECT_EQ(installError("box", remoteFail, "Try this").message(),
            "the Jov installer failed on box with exit status 3. Its message is above. Try this");
  EXPECT_EQ(installError("box", remoteFail, "").message(),
            "the Jov installer failed on box with exit status 3. Its message is above");
  // An error that is not a RemoteError means the installer's own verdict is not known, so the
  // cause is appended and the hint left out.
  EXPECT_EQ(installError("box", base::New("ssh broke"), "hint").message(), "running the Jov installer on box: ssh broke");
  // Quotes would stop the host's shell from expanding the tilde, so this one path stays bare. Any
  // path with a space, like the next one, has to be quoted to remain one word.
  EXPECT_EQ(remoteExecutable("~/.local/bin/jov"), "~/.local/bin/jov");
  EXPECT_EQ(remoteExecutable("/opt/my jov"), "'/opt/my jov'");
}

// A fake ssh: it logs the remote words, answers the probe from D/probe and
// "jov server ..." from D/out, D/err and D/rc; everything else succeeds.
constexpr const char* kFakeSSH = R"sh(#!/bin/sh
D="$FAKE_SSH_DIR"
while [ $# -gt 0 ] && [ "$1" != "--" ]; do shift; done
shift 2
printf "%s\n" "$*" >> "$D/calls"
case "$*" in
*"uname -s"*) cat "$D/probe" ;;
*" server "*) cat "$D/out" 2>/dev/null; cat "$D/err" >&2 2>/dev/null; exit "$(cat "$D/rc" 2>/dev/null || echo 0)" ;;
*mktemp*) [ -e "$D/real-copy" ] && exec env PATH="$D/bin:$PATH" TMPDIR="$D/rtmp" /bin/sh -c "$*"
  cat > "$D/copied"; echo /tmp/jov-fake-copy ;;
"sh /tmp/jov-fake-copy"*) touch "$D/started"; exec sleep 30 ;;
"rm -f"*) [ -e "$D/rm-hangs" ] && exec sleep 60 ;;
"sh -s -- --user"*) [ -e "$D/cut" ] && { head -c "$(cat "$D/cut")" | sh -s -- --user; exit; } ;;
esac
exit 0
)sh";

// One HTTPS server for the whole program: the system's roots are read once
// per process, so its CA must be the one SSL_CERT_FILE names from the start.
class RemoteTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, which puts SSL_CERT_FILE in place before any
  // download. A failed ASSERT only leaves this function; the check on server_ in SetUp is what
  // then stops the tests when the server did not start.
  static void SetUpTestSuite() {
    auto srv = httpstest::Server::Start();
    ASSERT_TRUE(srv) << srv.error().message();
    // The static raw pointer owns the server from here on, until TearDownTestSuite deletes it.
    server_ = srv->release();
    ::setenv("SSL_CERT_FILE", server_->CAFile().c_str(), 1);
    // The key pair lies in the server's own directory, so it is shared by the suite's tests and
    // not tied to the per-test dir_.
    key_ = server_->Dir() + "/signing.pem";
    pub_ = server_->Dir() + "/signing.pub.pem";
    ASSERT_FALSE(httpstest::GenerateSigningKey(key_, pub_));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The key variable and the fake's directory are set anew for each test. One test unsets the key
  // variable and later puts PEM text in it, and the next test must start from the key file again.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ::setenv("JOV_INSTALLER_PUBLIC_KEY", pub_.c_str(), 1);
    char t[] = "/tmp/jovremote.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    // mkdtemp writes the chosen name into t. dir_ is assigned only after it succeeded, so after a
    // failure TearDown has an empty path and removes nothing.
    dir_ = t;
    // The fake drops its arguments up to "--" and the host after it, then appends the remaining
    // words to the calls file as one line. Counting lines therefore counts ssh runs, as long as a
    // remote command holds no newline.
    writeFile(dir_ + "/ssh", kFakeSSH, 0755);
    ::setenv("FAKE_SSH_DIR", dir_.c_str(), 1);
    lc::SetSSHOptions({.SSHPath = dir_ + "/ssh"});
  }
  void TearDown() override {
    // The options are process-wide. Without this reset they would still point at a fake ssh in a
    // directory that the next lines delete.
    lc::SetSSHOptions({});
    std::error_code ec;
    // The error_code form does not throw, so a directory that cannot be removed does not fail the
    // test.
    fs::remove_all(dir_, ec);
  }
  // Serves script at path, signed with the test key, and gives its address.
  static std::string serveSigned(const std::string& path, const std::string& script) {
    // The server outlives the test and keeps what it was told to serve, so each test uses paths of
    // its own. Reusing a path would let one test's installer answer another's request.
    server_->Handle(path, {.body = script});
    auto sig = httpstest::Sign(key_, script);
    EXPECT_TRUE(sig);
    // A failure to sign is recorded above but does not stop the helper. It then serves an empty
    // signature, and the download that follows is refused.
    server_->Handle(path + ".sig", {.body = sig ? *sig : ""});
    return server_->URL(path);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(readAll(dir_ + "/calls"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  static httpstest::Server* server_;
  static std::string key_, pub_;
  // New for each test and removed after it, while the server and keys above are shared. Inside one
  // test the directory is kept between table cases, so those that count calls delete the calls
  // file first.
  std::string dir_;
};
httpstest::Server* RemoteTest::server_ = nullptr;
std::string RemoteTest::key_, RemoteTest::pub_;

TEST_F(RemoteTest, FetchScriptAcceptsExactlyTheLimit) {
  std::string script = "#!/bin/sh\n";
  // Padding with '#' lengthens a comment, so the text stays a shell script and size is the only
  // thing being tested. The limit is 4 << 20 = 4,194,304 bytes, and a script of exactly that
  // length passes.
  script.resize(kMaxInstallerBytes, '#');
  ASSERT_EQ(script.size(), 4194304u);
  const std::string url = serveSigned("/limit/install.sh", script);
  auto got = FetchScript({}, nullptr, url);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, script);
}

TEST_F(RemoteTest, FetchScriptRefusals) {
  std::string tooLong = "#!/bin/sh\n";
  // One byte over the limit, 4,194,305. It is served with a valid signature further down, so size
  // alone can be what refuses it.
  tooLong.resize(kMaxInstallerBytes + 1, '#');
  const std::string good = "#!/bin/sh\necho hi\n";
  server_->Handle("/html/install.sh", {.body = "<html><body>Sorry</body></html>\n"});
  server_->Handle("/badsig/install.sh", {.body = good});
  // 64 bytes is the length of a real Ed25519 signature, so this one fails in the check itself and
  // not for its size.
  server_->Handle("/badsig/install.sh.sig", {.body = std::string(64, 'x')});
  // No signature file is served beside this one. The wanted error is the same as for a wrong
  // signature: unsigned and wrongly signed installers are not told apart.
  server_->Handle("/nosig/install.sh", {.body = good});
  server_->Handle("/tohttp/install.sh",
                  {.status = 302, .reason = "Found", .headers = {{"Location", "http://127.0.0.1:1/install.sh"}}});
  // A relative Location that leads back to itself, so following it ends only at the redirect
  // limit.
  server_->Handle("/loop/install.sh",
                  {.status = 301, .reason = "Moved Permanently", .headers = {{"Location", "/loop/install.sh"}}});
  // The signature of another text.
  auto other = httpstest::Sign(key_, good + "#");
  ASSERT_TRUE(other);
  server_->Handle("/othersig/install.sh", {.body = good});
  server_->Handle("/othersig/install.sh.sig", {.body = *other});
  const std::string tooLongURL = serveSigned("/toolong/install.sh", tooLong);

  // Ends the wanted message of the three installers that arrived but failed the signature check.
  // The loop below also uses it to tell those cases from failed downloads.
  const std::string unsignedTail =
      " did not return an installer signed with the Jov release key, so it was not run. Nothing was changed";
  struct tc {
    std::string url;
    std::string want;
  };
  const tc cases[] = {
      {tooLongURL, tooLongURL + " did not return the Jov installer, which is a shell script"},
      {server_->URL("/html/install.sh"),
       server_->URL("/html/install.sh") + " did not return the Jov installer, which is a shell script"},
      {server_->URL("/missing/install.sh"),
       "downloading the Jov installer: " + server_->URL("/missing/install.sh") + " returned 404 Not Found"},
      {server_->URL("/badsig/install.sh"), server_->URL("/badsig/install.sh") + unsignedTail},
      {server_->URL("/nosig/install.sh"), server_->URL("/nosig/install.sh") + unsignedTail},
      {server_->URL("/othersig/install.sh"), server_->URL("/othersig/install.sh") + unsignedTail},
      {server_->URL("/tohttp/install.sh"),
       "downloading the Jov installer: " + server_->URL("/tohttp/install.sh") +
           " redirected to http://127.0.0.1:1/install.sh, which is not https, so it was not followed"},
      {server_->URL("/loop/install.sh"),
       "downloading the Jov installer: " + server_->URL("/loop/install.sh") + " redirected more than 10 times"},
      {"http://" + server_->HostPort() + "/plain/install.sh",
       "downloading the Jov installer: http://" + server_->HostPort() +
           "/plain/install.sh is not an https address, so it was not fetched"},
  };
  for (const tc& c : cases) {
    auto got = FetchScript({}, nullptr, c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.want);
    // What came and was refused is no failure to download.
    const bool refused = c.want.ends_with(unsignedTail);
    // InstallerDownloadError must be there for all cases but the three signature refusals. That
    // includes the HTML page and the oversized script, which count as "not a script".
    // ApplyRemote's advice on other ways to get the installer hangs on this distinction.
    EXPECT_EQ(base::As<InstallerDownloadError>(got.error()) == nullptr, refused) << c.url;
  }
  // The first request and then the 10 redirects that may be followed, which makes 11. The eleventh
  // answer is again a redirect, and that one is refused.
  EXPECT_EQ(server_->Requests("/loop/install.sh"), 11);
  EXPECT_EQ(server_->Requests("/plain/install.sh"), 0);
}

TEST_F(RemoteTest, FetchScriptFollowsHTTPSRedirectsAndChecksTheBuiltInKey) {
  const std::string good = "#!/bin/sh\necho moved\n";
  // The signature is served beside /new/install.sh only. The fetch from /old can succeed only if
  // the signature is looked up next to the address where the redirects ended.
  serveSigned("/new/install.sh", good);
  server_->Handle("/old/install.sh",
                  {.status = 307, .reason = "Temporary Redirect", .headers = {{"Location", "/new/install.sh"}}});
  auto got = FetchScript({}, nullptr, server_->URL("/old/install.sh"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, good);

  ::unsetenv("JOV_INSTALLER_PUBLIC_KEY");
  // The count so far, since the server has already answered for this path. An unchanged count
  // further down shows that nothing was fetched.
  const int asked = server_->Requests("/new/install.sh");
  // With the variable gone the key built into the binary decides. Whether there is one depends on
  // how the build was configured, so both outcomes are covered below.
  auto refused = FetchScript({}, nullptr, server_->URL("/new/install.sh"));
  ASSERT_FALSE(refused);
  if (kReleasePublicKey.empty()) {
    // A build without a release key trusts no installer, and fetches none.
    EXPECT_TRUE(base::Is(refused.error(), ErrNoReleaseKey)) << refused.error().message();
    // The message has to name the variable, as setting it is the way on for someone whose build
    // has no key.
    EXPECT_NE(refused.error().message().find("JOV_INSTALLER_PUBLIC_KEY"), std::string::npos);
    EXPECT_EQ(server_->Requests("/new/install.sh"), asked);
  } else {
    // The test key is not the release key: the same installer is refused.
    EXPECT_NE(refused.error().message().find("did not return an installer signed with the Jov release key"),
              std::string::npos);
  }
  // A key given as PEM text serves as well as a file.
  ::setenv("JOV_INSTALLER_PUBLIC_KEY", readAll(pub_).c_str(), 1);
  // The variable now holds the PEM text itself and not a path. SetUp puts the path back for the
  // next test.
  auto pem = FetchScript({}, nullptr, server_->URL("/new/install.sh"));
  EXPECT_TRUE(pem) << pem.error().message();
}

// A server whose certificate no trusted authority signed is never asked
// for the installer: the download checks certificates.
TEST_F(RemoteTest, FetchScriptRefusesAnUntrustedCertificate) {
  // This server has a certificate authority of its own, while SSL_CERT_FILE names the one of the
  // shared server. The installer it offers carries a good signature, so only the certificate can
  // be the reason for refusal.
  auto stranger = httpstest::Server::Start();
  ASSERT_TRUE(stranger) << stranger.error().message();
  const std::string good = "#!/bin/sh\necho hi\n";
  auto sig = httpstest::Sign(key_, good);
  ASSERT_TRUE(sig);
  (*stranger)->Handle("/jov/install.sh", {.body = good});
  (*stranger)->Handle("/jov/install.sh.sig", {.body = *sig});
  auto got = FetchScript({}, nullptr, (*stranger)->URL("/jov/install.sh"));
  ASSERT_FALSE(got);
  // Only the start is compared, because the rest is the TLS failure as the library words it.
  EXPECT_EQ(got.error().message().rfind("downloading the Jov installer: ", 0), 0u) << got.error().message();
  // The connection fails in the handshake, before a request is sent, so the server counts none.
  EXPECT_EQ((*stranger)->Requests("/jov/install.sh"), 0) << got.error().message();
}

// A mirror address with a query: the signature is the file beside the
// installer, not a longer query.
TEST_F(RemoteTest, FetchScriptFindsTheSignatureBesideAnAddressWithAQuery) {
  const std::string good = "#!/bin/sh\necho versioned\n";
  auto sig = httpstest::Sign(key_, good);
  ASSERT_TRUE(sig);
  server_->Handle("/q/install.sh?v=2", {.body = good});
  // ".sig" goes on the path, before the query. Appending it to the whole address would ask for
  // /q/install.sh?v=2.sig, which this server does not serve.
  server_->Handle("/q/install.sh.sig?v=2", {.body = *sig});
  auto got = FetchScript({}, nullptr, server_->URL("/q/install.sh?v=2"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, good);
}

TEST_F(RemoteTest, DefaultScriptURLHonoursThePackageHost) {
  ::setenv("JOV_PACKAGE_HOST", "mirror.example:8443", 1);
  // The value is put in as it stands, so a port can be part of it.
  EXPECT_EQ(DefaultScriptURL(), "https://mirror.example:8443/jov/install.sh");
  ::setenv("JOV_PACKAGE_HOST", "", 1);
  // Set but empty counts as not set. The variable is removed afterwards because it would otherwise
  // reach the installer command lines that later tests compare.
  EXPECT_EQ(DefaultScriptURL(), "https://pkg.jov.dev/jov/install.sh");
  ::unsetenv("JOV_PACKAGE_HOST");
}

// Every refusal comes after the probe alone: nothing is asked, downloaded
// or run on the host.
TEST_F(RemoteTest, RefusalsBeforeAnyDownload) {
  // A good, signed installer is on offer, so the zero requests at the end show that ApplyRemote
  // stopped by itself and not for lack of one.
  const std::string url = serveSigned("/refuse/install.sh", "#!/bin/sh\nexit 0\n");
  struct tc {
    const char* name;
    std::string probe;
    bool package;
    std::string want;
  };
  // In the third case the uid reads as -1, which is not root, so the package needs sudo and the
  // probe found none. The fourth has "linux" in small letters and still gets as far as the package
  // refusal: the system's name is compared without regard to case.
  const tc cases[] = {
      {"Darwin", "os=Darwin\nuid=501\n", false,
       "box runs Darwin. Setting up a Jov server over ssh works only on Linux so far. Nothing was changed"},
      {"no os line", "uid=501\n", false,
       "box runs an operating system that did not identify itself. Setting up a Jov server over ssh works only on "
       "Linux so far. Nothing was changed"},
      {"uid with letters, package, no sudo", "os=Linux\nuid=12a\n", true,
       "installing the Jov package on box needs sudo, and box does not have it. Log in as root, or leave out "
       "--package to install Jov for your account alone"},
      {"package already there", "os=linux\nuid=1000\njov=/usr/bin/jov\n", false,
       "box already has the Jov package (/usr/bin/jov). Pass --package to update it and set up your server with "
       "it, or remove the package first to install Jov in ~/.local/bin instead"},
  };
  for (const tc& c : cases) {
    writeFile(dir_ + "/probe", c.probe);
    fs::remove(dir_ + "/calls");
    int asked = 0;
    base::BufferWriter log;
    // Ask says yes and counts how often it was called. A refusal can thus not come from an answer,
    // and the count shows whether anybody was asked.
    RemoteOptions o{.Package = c.package,
                    .Ask = [&](std::string_view) -> base::Result<bool> { return ++asked, true; },
                    .Log = &log,
                    .ScriptURL = url};
    RemoteResult r;
    base::Error err = ApplyRemote({}, "ssh://box", o, r);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(asked, 0) << c.name;
    EXPECT_EQ(calls().size(), 1u) << c.name;
    // The result is filled in even though the call failed; the host is known from the endpoint.
    EXPECT_EQ(r.Host, "box");
    EXPECT_EQ(log.str().rfind("+ ssh box sh -c '", 0), 0u) << log.str();
  }
  EXPECT_EQ(server_->Requests("/refuse/install.sh"), 0);
  // The type is checked as well as the wording, so that a caller can tell an unsupported host from
  // other failures. The options are empty here: the refusal needs neither Ask nor a log.
  EXPECT_TRUE(base::As<RemoteUnsupportedError>([&] {
    writeFile(dir_ + "/probe", "os=Darwin\n");
    RemoteResult r;
    return ApplyRemote({}, "ssh://box", {}, r);
  }()));
}

// An installer that cannot be downloaded: the Part's sentence, then the two
// ways on. One that came but is not signed gets no such advice.
TEST_F(RemoteTest, ApplyRemoteSaysTheWayOutOfAFailedDownload) {
  writeFile(dir_ + "/probe", "os=Linux\nuid=1000\nsystemctl=/bin/systemctl\n");
  server_->Handle("/unsigned/install.sh", {.body = "#!/bin/sh\nexit 0\n"});
  struct tc {
    std::string url, want;
  };
  // Nothing is served at /gone, hence the 404. The advice names the target as ann@box, with the
  // user, since that is the account the files have to reach.
  const tc cases[] = {
      {server_->URL("/gone/install.sh"),
       "downloading the Jov installer: " + server_->URL("/gone/install.sh") +
           " returned 404 Not Found. To download it from another package host, set JOV_PACKAGE_HOST to that host. Or "
           "download the release archive for ann@box and its installer, install.sh, on a machine that can, copy both "
           "to ann@box, and run the installer there with --user --tarball-file ARCHIVE"},
      {server_->URL("/unsigned/install.sh"),
       server_->URL("/unsigned/install.sh") +
           " did not return an installer signed with the Jov release key, so it was not run. Nothing was changed"},
  };
  for (const tc& c : cases) {
    fs::remove(dir_ + "/calls");
    int asked = 0;
    RemoteOptions o{.Ask = [&](std::string_view) -> base::Result<bool> { return ++asked, true; }, .ScriptURL = c.url};
    RemoteResult r;
    base::Error err = ApplyRemote({}, "ssh://ann@box", o, r);
    ASSERT_TRUE(err) << c.url;
    EXPECT_EQ(err.message(), c.want);
    // The installer is fetched and checked before the first question, so nobody is asked to agree
    // to something that then cannot be done.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(calls().size(), 1u) << "only the probe ran";
  }
}

TEST_F(RemoteTest, EndpointsThatAreNotPlainSSH) {
  RemoteResult r;
  EXPECT_EQ(ApplyRemote({}, "/run/jov.sock", {}, r).message(), "/run/jov.sock is not an ssh:// endpoint");
  // A path after the host would name a socket, and the setup has no use for one. It is refused and
  // not silently ignored.
  EXPECT_EQ(ApplyRemote({}, "ssh://box/run/jov.sock", {}, r).message(),
            "ssh://box/run/jov.sock names a socket path. jov server install always sets up the account's own server "
            "at its usual socket, so leave the path out");
  // The fake creates this file on its first run, so its absence means that not even the probe ran.
  EXPECT_FALSE(fs::exists(dir_ + "/calls"));
}

TEST_F(RemoteTest, ServerCommandOutputs) {
  // The probe finds two copies of jov. The per-account one is expected to win over
  // /usr/local/bin/jov, as the check on r.Executable shows.
  const std::string probe = "os=Linux\nuid=1000\njov=/usr/local/bin/jov\nsystemctl=/bin/systemctl\n"
                            "user_jov=/home/ann/.local/bin/jov\n";
  struct tc {
    const char* name;
    std::string out, err;
    int rc;
    std::string want;
  };
  // The first two exit with 0 but print no JSON object, so reading the output is what fails. In
  // the third the exit status decides: the first "Error:" line is taken without its prefix, and
  // the warning before it and the second error are passed over.
  const tc cases[] = {
      {"an array", "[1, 2]\n", "", 0, "reading what jov server uninstall printed: "},
      {"nothing", "", "", 0, "reading what jov server uninstall printed: "},
      {"an Error: line", "", "warning: first\nError: systemctl --user failed: no bus\nError: second\n", 1,
       "systemctl --user failed: no bus"},
  };
  for (const tc& c : cases) {
    writeFile(dir_ + "/probe", probe);
    writeFile(dir_ + "/out", c.out);
    writeFile(dir_ + "/err", c.err);
    writeFile(dir_ + "/rc", std::to_string(c.rc));
    RemoteRemoveResult r;
    RemoteOptions o{.Ask = [](std::string_view) -> base::Result<bool> { return true; }};
    base::Error err = RemoveRemote({}, "ssh://ann@box:2222", o, r);
    ASSERT_TRUE(err) << c.name;
    const std::string prefix = "undoing the server setup on ann@box:2222: " + c.want;
    EXPECT_EQ(err.message().substr(0, prefix.size()), prefix) << c.name << ": " << err.message();
    // For a failed command the whole message is known and compared exactly. The JSON cases compare
    // only the start, as the decoder's own words follow it.
    if (c.rc != 0) {
      EXPECT_EQ(err.message(), prefix) << c.name;
    }
    EXPECT_EQ(r.Executable, "~/.local/bin/jov");
    // The last call is the one under test. Calls from earlier cases are still in the file, so an
    // index from the front would not do.
    EXPECT_EQ(calls().back(), "~/.local/bin/jov server uninstall --json") << c.name;
  }
}

TEST_F(RemoteTest, RemoveRemoteChoosesTheExecutableAndAsks) {
  // An empty user_jov counts as not found, so the jov on the PATH is used. The space in its
  // directory makes the quotes in the remote command necessary.
  writeFile(dir_ + "/probe", "os=Linux\nuid=1000\njov=/opt/jov bin/jov\nsystemctl=/bin/systemctl\nuser_jov=\n");
  // "x" is a key the result does not know. It must be skipped without losing the ones beside it.
  writeFile(dir_ + "/out", "{\"manager\": \"systemd_user\", \"disabled\": true, \"removed\": [\"a\"], \"x\": 1}\n");
  std::vector<std::string> questions;
  RemoteOptions o{.Ask = [&](std::string_view q) -> base::Result<bool> {
    questions.emplace_back(q);
    return true;
  }};
  RemoteRemoveResult r;
  ASSERT_FALSE(RemoveRemote({}, "ssh://box", o, r));
  EXPECT_EQ(r.Executable, "/opt/jov bin/jov");
  EXPECT_EQ(calls().back(), "'/opt/jov bin/jov' server uninstall --json");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0],
            "Stop your server on box, and stop starting it on its own? Every program running in its sessions ends.");
  EXPECT_TRUE(r.Result().Disabled);
  EXPECT_EQ(r.Result().Removed, std::vector<std::string>{"a"});

  // No: the answer-was-no error, and nothing runs after the question.
  fs::remove(dir_ + "/calls");
  o.Ask = [](std::string_view) -> base::Result<bool> { return false; };
  RemoteRemoveResult no;
  base::Error err = RemoveRemote({}, "ssh://box", o, no);
  EXPECT_TRUE(base::Is(err, base::Error(ErrAnswerNo)));
  // The one call is the probe. It has to come first, because it finds the executable and tells
  // whether there is anything to undo.
  EXPECT_EQ(calls().size(), 1u);

  // Neither jov: nothing to undo.
  writeFile(dir_ + "/probe", "os=Linux\nuid=1000\nsystemctl=/bin/systemctl\n");
  // Ask still answers no here, yet the error is about the missing jov: that check comes before the
  // question.
  EXPECT_EQ(RemoveRemote({}, "ssh://box", o, no).message(), "box does not have jov, so there is no server setup to undo");
}

// A stream to the host cut short (ssh killed by Ctrl-C, a dropped link)
// ends the host's sh -s input early; the part of the installer that
// arrived must not run on its own.
TEST_F(RemoteTest, InstallerCutShortOnTheWayRunsNothing) {
  // The marker command is the second line, within the first 36 bytes. A shell that ran the lines
  // as they came in would create the file long before the stream broke off.
  std::string script = "#!/bin/sh\ntouch \"$FAKE_SSH_DIR/ran\"\n";
  // The filler moves the cut well past the marker line. 36 bytes, 2000 lines of 28 and a last line
  // of 11 make 56,047 bytes, so the fake passes on the first 28,023 and then ends the input.
  for (int i = 0; i < 2000; ++i) script += "# the rest of the installer\n";
  script += "echo whole\n";
  const std::string url = serveSigned("/cut/install.sh", script);
  writeFile(dir_ + "/probe", "os=Linux\nuid=1000\nsystemctl=/bin/systemctl\n");
  writeFile(dir_ + "/cut", std::to_string(script.size() / 2));
  base::BufferWriter log;
  RemoteOptions o{.Ask = [](std::string_view) -> base::Result<bool> { return true; }, .Log = &log, .ScriptURL = url};
  RemoteResult r;
  base::Error err = ApplyRemote({}, "ssh://box", o, r);
  ASSERT_TRUE(err) << log.str();
  // The status comes from whichever sh read the broken text and differs between shells, so it is
  // not compared.
  EXPECT_EQ(err.message().rfind("the Jov installer failed on box with exit status ", 0), 0u) << err.message();
  // sh -s normally runs each command as soon as it has read it. For this to hold, the installer
  // must be sent in a form that the shell has to read to its end before it runs any of it.
  EXPECT_FALSE(fs::exists(dir_ + "/ran")) << "the first half of the installer ran";
  EXPECT_EQ(log.str().find("whole"), std::string::npos) << log.str();
}

// The copy to the host fails midway (its disk is full): the partial copy
// does not stay behind in the host's temporary directory.
TEST_F(RemoteTest, FailedCopyLeavesNoRemoteFile) {
  const std::string url = serveSigned("/fullcopy/install.sh", "#!/bin/sh\necho package\n");
  // uid 0 selects the package way, which copies the installer to a file on the host instead of
  // feeding it to sh -s.
  writeFile(dir_ + "/probe", "os=Linux\nuid=0\nuser=root\n");
  // The mere presence of this file makes the fake run the real copy command, with its own bin
  // directory first on the PATH and rtmp as the temporary directory.
  writeFile(dir_ + "/real-copy", "");
  fs::create_directories(dir_ + "/rtmp");
  fs::create_directories(dir_ + "/bin");
  // Takes the place of cat in the copy command alone: it writes 5 bytes and then fails as on a
  // full disk. The probe is still answered by the system's cat.
  writeFile(dir_ + "/bin/cat", "#!/bin/sh\nhead -c 5\necho 'cat: write error: No space left on device' >&2\nexit 1\n",
            0755);
  base::BufferWriter log;
  RemoteOptions o{.Ask = [](std::string_view) -> base::Result<bool> { return true; }, .Log = &log, .ScriptURL = url};
  RemoteResult r;
  base::Error err = ApplyRemote({}, "ssh://box", o, r);
  ASSERT_TRUE(err) << log.str();
  EXPECT_EQ(err.message().rfind("copying " + url + " to box: ", 0), 0u) << err.message();
  // Shows that the copy failed at the write. If mktemp had failed instead, the empty directory
  // checked next would prove nothing.
  EXPECT_NE(log.str().find("No space left on device"), std::string::npos) << log.str();
  EXPECT_TRUE(fs::is_empty(dir_ + "/rtmp")) << "the partial copy stayed on the host";
}

// Ctrl-C while the package installer runs: the remote copy is still
// removed, and a hung removal gives up after its own limit.
TEST_F(RemoteTest, InterruptedPackageInstallRemovesWithALimit) {
  using namespace std::chrono_literals;
  const std::string script = "#!/bin/sh\necho package\n";
  const std::string url = serveSigned("/package/install.sh", script);
  writeFile(dir_ + "/probe", "os=Linux\nuid=0\nuser=root\n");
  writeFile(dir_ + "/rm-hangs", "");
  // A temporary directory for this side, so that the check at the end can tell whether the local
  // copy of the installer was removed.
  fs::create_directories(dir_ + "/tmp");
  ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
  // The package installer runs through sudo, which would drop the variable.
  ::setenv("JOV_PACKAGE_HOST", "mirror.example:8443", 1);
  std::vector<std::string> questions;
  base::BufferWriter log;
  RemoteOptions o{.Ask = [&](std::string_view q) -> base::Result<bool> {
                    questions.emplace_back(q);
                    return true;
                  },
                  .Log = &log,
                  .ScriptURL = url};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RemoteResult r;
  base::Error err;
  // ApplyRemote blocks until the installer ends, so it runs on a thread of its own and is
  // cancelled from this one. err and r are read only after the join.
  std::thread run([&] { err = ApplyRemote(ctx, "ssh://box", o, r); });
  // The fake creates "started" when the installer begins. Cancelling earlier would interrupt the
  // probe or the copy, with perhaps no remote file to remove yet.
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !fs::exists(dir_ + "/started") && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(fs::exists(dir_ + "/started")) << log.str();
  const auto cancelled = std::chrono::steady_clock::now();
  cancel();
  run.join();
  const auto took = std::chrono::steady_clock::now() - cancelled;
  ::unsetenv("TMPDIR");
  ::unsetenv("JOV_PACKAGE_HOST");
  EXPECT_TRUE(err);
  // The fake's rm sleeps for 60 seconds. A removal under the cancelled context would end at once,
  // and one without a limit would take the full minute. Between 9 and 40 seconds means that it ran
  // on after the cancellation and gave up by itself.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 40s);
  // The file on the host is the script byte for byte.
  EXPECT_EQ(readAll(dir_ + "/copied"), script);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0],
            "You log in to box as root, and a root login always installs Jov for the whole machine. Install the Jov "
            "package (/usr/bin/jov) on box as root?");
  EXPECT_EQ(r.Method, "package");
  EXPECT_EQ(r.Executable, "/usr/bin/jov");
  const std::string echoed = log.str();
  // The echo gives the installer's address as the input, not the name of the local temporary file,
  // which would tell the reader of the log nothing.
  EXPECT_NE(echoed.find("+ ssh box sh -c 'f=$(mktemp) && cat >\"$f\" && printf \"%s\\n\" \"$f\" || { rm -f \"$f\"; exit 1; }' < " + url + "\n"),
            std::string::npos)
      << echoed;
  // The package host goes along as a flag, since an environment variable would not get through
  // sudo. It is quoted because of the colon.
  EXPECT_NE(echoed.find("+ ssh box sh /tmp/jov-fake-copy --package-host 'mirror.example:8443'\n"), std::string::npos)
      << echoed;
  EXPECT_NE(echoed.find("+ ssh box rm -f /tmp/jov-fake-copy\n"), std::string::npos) << echoed;
  // A copy left on the host is reported in the log together with its path, so that it can be
  // removed by hand.
  EXPECT_NE(echoed.find("warning: could not remove /tmp/jov-fake-copy on box: "), std::string::npos) << echoed;
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp")) << "the local copy stayed";
}

// The installer on the host fetches the release from the package host the
// installer came from, and from the channel asked for.
TEST_F(RemoteTest, InstallerGetsThePackageHostAndTheChannel) {
  const std::string url = serveSigned("/flags/install.sh", "#!/bin/sh\nexit 0\n");
  struct tc {
    const char* packageHost;  // nullptr: unset
    std::string channel;
    std::string want;
  };
  // An empty package host adds no flag, just like an unset one. "preview" needs no quotes, while a
  // space, a colon or brackets bring them on. The channel comes before the package host when both
  // are given.
  const tc cases[] = {
      {nullptr, "", "sh -s -- --user"},
      {"", "preview", "sh -s -- --user --channel preview"},
      {"mirror.example:8443", "", "sh -s -- --user --package-host 'mirror.example:8443'"},
      {"[::1]:8443", "pre view", "sh -s -- --user --channel 'pre view' --package-host '[::1]:8443'"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.packageHost != nullptr) {
      ::setenv("JOV_PACKAGE_HOST", c.packageHost, 1);
    } else {
      ::unsetenv("JOV_PACKAGE_HOST");
    }
    // No systemd: the run ends after the installer.
    writeFile(dir_ + "/probe", "os=Linux\nuid=1000\n");
    fs::remove(dir_ + "/calls");
    base::BufferWriter log;
    RemoteOptions o{.Channel = c.channel,
                    .Ask = [](std::string_view) -> base::Result<bool> { return true; },
                    .Log = &log,
                    .ScriptURL = url};
    RemoteResult r;
    base::Error err = ApplyRemote({}, "ssh://box", o, r);
    ::unsetenv("JOV_PACKAGE_HOST");
    // The variable is already unset at this point. A failed ASSERT leaves the test at once, and a
    // variable still set would then change the commands of later tests.
    ASSERT_FALSE(err) << err.message() << log.str();
    const std::vector<std::string> ran = calls();
    // The probe and then the installer. More calls may follow for the check of the server, so only
    // these two positions are fixed.
    ASSERT_GE(ran.size(), 2u);
    EXPECT_EQ(ran[1], c.want);
    EXPECT_NE(log.str().find("+ ssh box " + c.want + " < " + url + "\n"), std::string::npos) << log.str();
  }
}

// systemctl that reaches no user manager (a container, sshd without PAM)
// is no systemd for the setup: jov goes on the host, the host's own jov
// server install does not run, and the warning says what starts a server.
TEST_F(RemoteTest, NoUserManagerInstallsAsWithoutSystemd) {
  const std::string url = serveSigned("/nomanager/install.sh", "#!/bin/sh\nexit 0\n");
  writeFile(dir_ + "/probe",
            "os=Linux\nuid=1000\nsystemctl=/bin/systemctl\n"
            "no_user_manager=Failed to connect to bus: No medium found\n");
  std::vector<std::string> questions;
  RemoteOptions o{.Ask = [&](std::string_view q) -> base::Result<bool> {
                    questions.emplace_back(q);
                    return true;
                  },
                  .ScriptURL = url};
  RemoteResult r;
  ASSERT_FALSE(ApplyRemote({}, "ssh://ann@box:2222", o, r));
  ASSERT_EQ(questions.size(), 1u);
  // The question speaks of installing jov alone. Setting up a server to start at boot is not
  // offered where systemd cannot do it.
  EXPECT_EQ(questions[0], "Install Jov in ~/.local/bin on ann@box:2222?");
  for (const std::string& c : calls()) EXPECT_EQ(c.find(" server install"), std::string::npos) << c;
  // Empty, since the host's own server install did not run and there is no record of one.
  EXPECT_TRUE(r.Install.empty());
  EXPECT_EQ(r.HostInfo.NoUserManager, "Failed to connect to bus: No medium found");
  // The check of the server may add warnings of its own. This one is expected first, and the
  // others are left open.
  ASSERT_GE(r.Warnings.size(), 1u);
  EXPECT_EQ(r.Warnings[0],
            "ann@box:2222 has systemd, but systemctl --user reaches no user manager for your account there (Failed to "
            "connect to bus: No medium found), so nothing starts the server at boot. Connecting with jov -S "
            "ssh://ann@box:2222 starts one that runs until the host restarts, and so does: ssh ssh://ann@box:2222 "
            "~/.local/bin/jov server start. Once systemctl --user works there, run jov server install again to start "
            "the server at boot");
}

// The host's jov server install fails after jov went on the host: the
// error says so, instead of ending on the host's "Nothing was changed".
TEST_F(RemoteTest, FailedServerSetupSaysJovIsInstalled) {
  const std::string url = serveSigned("/setupfails/install.sh", "#!/bin/sh\nexit 0\n");
  writeFile(dir_ + "/probe", "os=Linux\nuid=1000\nsystemctl=/bin/systemctl\n");
  // The fake gives this answer and the status below to any command with " server " in it. The
  // installer before it still succeeds, which leaves jov on the host with no server set up.
  writeFile(dir_ + "/err", "Error: writing the units: disk full. Nothing was changed\n");
  writeFile(dir_ + "/rc", "1");
  RemoteOptions o{.Ask = [](std::string_view) -> base::Result<bool> { return true; }, .ScriptURL = url};
  RemoteResult r;
  base::Error err = ApplyRemote({}, "ssh://box", o, r);
  ASSERT_TRUE(err);
  // The host's sentence is kept whole, though its "Nothing was changed" speaks only of the host's
  // own step. The sentence added after it corrects the picture and gives the path.
  EXPECT_EQ(err.message(),
            "setting up the server on box: writing the units: disk full. Nothing was changed. Jov itself is installed "
            "on box, as ~/.local/bin/jov");
}

// The package question says that it installs for the whole machine; a
// root login gets it without --package, and is told why.
TEST_F(RemoteTest, PackageQuestions) {
  const std::string url = serveSigned("/questions/install.sh", "#!/bin/sh\nexit 0\n");
  struct tc {
    std::string probe;
    bool package;
    std::string want;
  };
  // The first host has systemctl, so its question includes the server at boot; the second has
  // none, and the question ends with the package. The first is also asked for the package though
  // Package is false.
  const tc cases[] = {
      {"os=Linux\nuid=0\nsystemctl=/bin/systemctl\n", false,
       "You log in to box as root, and a root login always installs Jov for the whole machine. Install the Jov "
       "package (/usr/bin/jov) on box as root, and set up your server there to start at boot?"},
      {"os=Linux\nuid=1000\nsudo=/usr/bin/sudo\n", true,
       "Install the Jov package (/usr/bin/jov) for the whole machine on box through sudo?"},
  };
  for (const tc& c : cases) {
    writeFile(dir_ + "/probe", c.probe);
    fs::remove(dir_ + "/calls");
    std::vector<std::string> questions;
    RemoteOptions o{.Package = c.package,
                    .Ask = [&](std::string_view q) -> base::Result<bool> {
                      questions.emplace_back(q);
                      return false;
                    },
                    .ScriptURL = url};
    RemoteResult r;
    EXPECT_TRUE(base::Is(ApplyRemote({}, "ssh://box", o, r), base::Error(ErrAnswerNo))) << c.want;
    EXPECT_EQ(questions, std::vector<std::string>{c.want});
    // The choice of executable is stored before the question, so a caller sees what would have
    // been installed even after a no.
    EXPECT_EQ(r.Executable, "/usr/bin/jov");
    EXPECT_EQ(calls().size(), 1u) << "only the probe ran";
  }
}

TEST(RemoteResultDecode, LaxAndPartial) {
  RemoteResult r;
  r.Install.text = R"({"manager":"systemd_user","executable":"/usr/bin/jov","unknown":{"a":1},"socket":"started"})";
  EXPECT_EQ(r.Result().Socket, "started");
  EXPECT_EQ(r.Result().Executable, "/usr/bin/jov");
  // "written" holds a number of the wrong type, so decoding breaks off there. What was read before
  // it, the manager, must still come through.
  r.Install.text = R"({"manager":"systemd_user","written":7})";
  EXPECT_EQ(r.Result().Manager, "systemd_user");
  RemoteResult empty;
  // Without an install record the result is a default one and not an error, so a caller can read
  // it on a host where no server was set up.
  EXPECT_EQ(empty.Result(), install::Result{});
}

}  // namespace
}  // namespace internal::install
