#include "internal/sshtest/sshtest.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/sync/context.h"
#include "base/text/strings.h"
#include "internal/executil/executil.h"

namespace internal::sshtest {
namespace {

using namespace std::chrono_literals;

// What a look at ~/.ssh of the passwd home shows: whether it is there and
// when it last changed.
std::string RealSSHDirState() {
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw) return "no passwd entry";
  const std::string dir = std::string(pw->pw_dir) + "/.ssh";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return "absent";
  std::string state = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    struct stat fst;
    if (::stat(e.path().c_str(), &fst) == 0)
      state += " " + e.path().filename().string() + "@" + std::to_string(fst.st_mtim.tv_sec) + "." +
               std::to_string(fst.st_mtim.tv_nsec) + "/" + std::to_string(fst.st_atim.tv_sec);
  }
  return state;
}

executil::Captured SSH(const Sshd& s, std::vector<std::string> words) {
  base::Cmd cmd;
  cmd.path = s.SSHPath();
  cmd.args = {s.SSHPath(), "-T", "-o", "BatchMode=yes"};
  cmd.args.insert(cmd.args.end(), words.begin(), words.end());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  executil::Captured got = executil::Output(ctx, cmd);
  cancel();
  return got;
}

std::string Comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

TEST(SshdTest, StartsRestartsAndStopsCleanly) {
  const std::string before = RealSSHDirState();
  std::string dir;
  pid_t first_pid = 0;
  {
    auto started = Sshd::Start();
    ASSERT_TRUE(started) << started.error().message();
    Sshd& s = **started;
    dir = s.Dir();
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    executil::Captured got = SSH(s, {"--", s.Host(), "echo \"$JOV_RUNTIME_DIR $XDG_STATE_HOME $XDG_CONFIG_HOME\""});
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(base::TrimSpace(got.out), s.RuntimeDir() + " " + s.StateHome() + " " + s.ConfigHome());

    // A key the server does not know is refused; so is a passphrase key
    // without anyone to type the passphrase.
    for (const std::string& host : {s.WrongKeyHost(), s.PassphraseHost()}) {
      got = SSH(s, {"--", host, "true"});
      const auto* exit = base::As<base::ExitError>(got.err);
      ASSERT_NE(exit, nullptr) << host << ": " << got.err.message();
      EXPECT_EQ(exit->Code(), 255) << host;
    }

    // A session that lasts, then a restart: it is gone, and the same port
    // and host key serve again.
    base::Cmd held;
    held.path = s.SSHPath();
    held.args = {s.SSHPath(), "-T", "-o", "BatchMode=yes", "--", s.Host(), "sleep 600"};
    ASSERT_FALSE(held.Start());
    std::vector<pid_t> sessions;
    bool sleeping = false;
    for (int i = 0; i < 3000 && !sleeping; ++i) {
      sessions = s.SessionPIDs();
      for (pid_t p : sessions) sleeping = sleeping || Comm(p) == "sleep";
      if (!sleeping) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(sleeping) << "no remote sleep below sshd";
    first_pid = s.Pid();
    const int port = s.Port();
    ASSERT_FALSE(s.Restart());
    EXPECT_EQ(s.Port(), port);
    EXPECT_TRUE(ProcessGone(first_pid));
    for (pid_t p : sessions) EXPECT_TRUE(ProcessGone(p)) << p << " " << Comm(p);
    EXPECT_NE(held.Wait(), base::Error()) << "the held session outlived the restart";

    got = SSH(s, {"--", s.Host(), "echo again"});
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.out, "again\n");

    const pid_t pid = s.Pid();
    ASSERT_FALSE(s.Stop());
    EXPECT_FALSE(s.Running());
    EXPECT_TRUE(ProcessGone(pid));
  }
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the fixture left " << dir;
  EXPECT_EQ(RealSSHDirState(), before) << "the fixture touched the account's own ~/.ssh";
}

TEST(SshdTest, ExtraConfigApplies) {
  auto started = Sshd::Start({.config = {"PermitTTY no"}});
  ASSERT_TRUE(started) << started.error().message();
  Sshd& s = **started;
  base::Cmd cmd;
  cmd.path = s.SSHPath();
  cmd.args = {s.SSHPath(), "-tt", "-o", "BatchMode=yes", "--", s.Host(), "true"};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  executil::Captured got = executil::CombinedOutput(ctx, cmd);
  cancel();
  EXPECT_NE(got.out.find("PTY allocation request failed"), std::string::npos) << got.out << got.err.message();
}

// An account that can log in (a real shell) other than root, to run the
// fixture as; none on many machines.
struct Account {
  uid_t uid;
  gid_t gid;
  std::string name, home;
};
std::optional<Account> OtherAccount() {
  std::optional<Account> found;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    if (pw->pw_uid == 0) continue;
    const std::string shell = pw->pw_shell ? pw->pw_shell : "";
    if (shell.empty() || shell.ends_with("nologin") || shell.ends_with("false") || shell.ends_with("sync")) continue;
    if (::access(shell.c_str(), X_OK) != 0) continue;
    found = Account{pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_dir};
    break;
  }
  ::endpwent();
  return found;
}

// Whether an account may run the program at path: search permission on
// every directory above it, read and execute on the file.
bool RunnableBy(const std::string& path, uid_t uid, gid_t gid) {
  auto allowed = [&](const std::string& p, mode_t need) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return false;
    const mode_t bits = st.st_uid == uid ? (st.st_mode >> 6) : st.st_gid == gid ? (st.st_mode >> 3) : st.st_mode;
    return (bits & need) == need;
  };
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (!allowed(path.substr(0, at), 01)) return false;
  }
  return allowed("/", 01) && allowed(path, 05);
}

// As another account sshd runs unprivileged and logs that account in: the
// same test, run again by this program as that account.
TEST(SshdTest, RunsAsAnotherAccount) {
  if (std::getenv("JOV_SSHTEST_CHILD")) GTEST_SKIP() << "already the other account";
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the other tests run the fixture as this account already";
  const std::optional<Account> account = OtherAccount();
  if (!account) GTEST_SKIP() << "no account other than root with a login shell";
  const uid_t uid = account->uid;
  const gid_t gid = account->gid;
  const std::string name = account->name, home = account->home;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  if (!RunnableBy(self, uid, gid)) GTEST_SKIP() << name << " cannot run " << self;

  std::vector<std::string> env = {"JOV_SSHTEST_CHILD=1", "HOME=" + home, "USER=" + name, "LOGNAME=" + name,
                                  "PATH=/usr/local/bin:/usr/bin:/bin", "TMPDIR=/tmp"};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  base::Cmd cmd;
  cmd.env = env;
  cmd.dir = "/tmp";
  const std::vector<std::string> test = {self, "--gtest_filter=SshdTest.StartsRestartsAndStopsCleanly"};
  // ssh and sshd refuse to start without a /dev/null they can open for
  // reading and writing. Where the machine's is not open to other accounts
  // (some containers), the child gets a proper one in a mount namespace of
  // its own; nothing outside it changes.
  struct stat null_st;
  std::string scratch;
  if (::stat("/dev/null", &null_st) == 0 && (null_st.st_mode & 0006) != 0006) {
    char tmpl[] = "/tmp/jov-sshtest-null-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch = tmpl;
    cmd.path = "/usr/bin/unshare";
    cmd.args = {"unshare", "-m", "/bin/sh", "-c",
                "mount -t tmpfs tmpfs \"$0\" && mknod \"$0/null\" c 1 3 && chmod 666 \"$0/null\" && "
                "mount --bind \"$0/null\" /dev/null && exec setpriv --reuid=\"$1\" --regid=\"$2\" --clear-groups "
                "\"$3\" \"$4\"",
                scratch, std::to_string(uid), std::to_string(gid), test[0], test[1]};
  } else {
    cmd.path = self;
    cmd.args = test;
    cmd.attr.uid = uid;
    cmd.attr.gid = gid;
  }
  std::string out;
  cmd.stdout_ = base::Stream::Capture(&out);
  cmd.stderr_ = base::Stream::Capture(&out);
  base::Error err = cmd.Run();
  if (!scratch.empty()) ::rmdir(scratch.c_str());
  EXPECT_FALSE(err) << "as " << name << ": " << err.message() << "\n" << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace internal::sshtest
