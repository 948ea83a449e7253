// jov terminfo setup and remove for the machine, and the host commands, in
// process: the machine's paths are a temporary directory's, ssh for host
// install is a recording fake, and nothing outside the test's directory is
// read or written.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "internal/cli/terminfo.h"
#include "internal/cli/test_world.h"

namespace internal::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be read comes back as the text "<missing>", so a comparison with expected
// content fails with a readable difference instead of touching an empty result.
std::string tsRead(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : "<missing>";
}

// Root passes every permission check; with these capabilities lowered on
// this thread for a while, it meets the checks an account does.
class tsWithoutFileCapabilities {
 public:
  tsWithoutFileCapabilities() {
    // Version 3 of the capability interface spreads 64 bits over two structs, which is why saved_
    // and lowered each have two elements. The 0 is the pid and means the calling thread.
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // The copy starts from the thread's present sets, so only the three bits below change and
    // saved_ stays intact for the destructor.
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // The three capabilities are numbered 1, 2 and 3, so their bits are all in the first struct:
    // the masks are 0x2, 0x4 and 0x8. Only the effective set loses them. The permitted set keeps
    // them, and without that the destructor could not raise them again.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) lowered[0].effective &= ~(1u << cap);
    ok_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~tsWithoutFileCapabilities() {
    // Restores only what was really lowered. When capget or capset failed, ok_ is false and saved_
    // may hold nothing worth writing back.
    if (ok_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// Each test gets its own directory tree, and every call of run builds a new App over it.
// Successive runs in one test therefore share only the files on disk and the members of this
// fixture.
class TerminfoCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char t[] = "/tmp/jovtisetup.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    home_ = dir_ + "/home";
    fs::create_directories(home_);
    fs::create_directories(dir_ + "/share/terminfo");
    // SystemConfig is left empty, which is the state in which no main ssh file is edited. A test
    // that wants one edited names it before it calls run.
    paths_ = {.ConfigDir = home_ + "/.config/jov",
              .SSHDir = home_ + "/.ssh",
              .SystemFile = dir_ + "/etc/ssh/ssh_config.d/50-jov.conf"};
  }
  void TearDown() override {
    ::chmod((dir_ + "/etc/ssh/ssh_config.d").c_str(), 0755);
    // One test leaves the drop-in directory at 0555, and an ordinary account cannot delete entries
    // from a directory it may not write. The mode is therefore put back before the tree is
    // removed.
    fs::remove_all(dir_);
  }
  // Runs one command line and returns its exit status with everything it wrote to the two streams.
  TestRun run(std::vector<std::string> args) {
    App app;
    base::BufferWriter out, err;
    app.Stdout = &out;
    app.Stderr = &err;
    auto world = std::make_shared<FakeWorld>();
    // The nobin directory is not created by this fixture, so a search of this PATH finds no
    // program. That is what leads host install to report that there is no ssh client on PATH.
    world->env = {{"HOME", home_}, {"PATH", dir_ + "/nobin"}};
    app.World = world;
    // The paths are copied for each run, so a change a test makes to paths_ takes effect at its
    // next call of run.
    app.sshPaths = std::make_shared<sshconfig::Paths>(paths_);
    app.sshProber = prober_;
    app.systemTerminfoDir = dir_ + "/share/terminfo";
    app.goos = goos_;
    app.sshRunner = [this](const base::Context&, const std::vector<std::string>& args, base::Reader* in,
                           base::Writer* out, base::Writer* err) -> base::Error {
      sshArgs_.push_back(args);
      auto input = base::ReadAll(*in);
      sshInput_ = input ? *input : "<unreadable>";
      (void)base::WriteString(*out, sshOut_);
      (void)base::WriteString(*err, sshErr_);
      return sshErrResult_;
    };
    const base::Error e = app.Run(base::Background(), "jov", args);
    // The error has to be rendered before err.str() is read, or the "Error: ..." line that the
    // tests compare would be absent from the result.
    app.RenderError(e);
    return {ExitStatus(e), out.str(), err.str()};
  }

  // goos_ stays empty unless a test names a platform.
  std::string dir_, home_, goos_;
  sshconfig::Paths paths_;
  std::shared_ptr<const sshconfig::Prober> prober_;  // none
  // One element is added for each call of the fake ssh and none is cleared between runs, so an
  // empty vector proves that ssh was not started so far in the test.
  std::vector<std::vector<std::string>> sshArgs_;
  // The default output is the confirmation line that the remote script echoes last, so an install
  // succeeds unless a test changes it.
  std::string sshInput_, sshOut_ = "jov-terminfo-installed\n", sshErr_;
  base::Error sshErrResult_;
};

// The four runs build on each other: a first setup, a repeat that finds everything in place, a
// removal, and a removal with nothing left to remove.
TEST_F(TerminfoCommands, SetupForTheMachineWritesTheEntryAndTheDropInOnly) {
  TestRun r = run({"terminfo", "setup", "--system"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed xterm-jov in " + dir_ + "/share/terminfo\nwrote the system ssh guard " +
                       paths_.SystemFile + "\n");
  EXPECT_TRUE(terminfo::IsInstalled(dir_ + "/share/terminfo"));
  EXPECT_EQ(tsRead(paths_.SystemFile), sshconfig::SystemFileContent());
  EXPECT_FALSE(fs::exists(home_ + "/.ssh")) << "no include edit, no account file";
  EXPECT_FALSE(fs::exists(home_ + "/.terminfo"));

  // Entry and guard are both there from the first run, so the statuses turn to "already installed"
  // and "already current" and the run still succeeds.
  r = run({"terminfo", "setup", "--system", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"dry_run\": false,\n  \"entry\": {\n    \"directory\": \"" + dir_ +
                       "/share/terminfo\",\n    \"status\": \"already installed\"\n  },\n  \"system_guard\": {\n    "
                       "\"path\": \"" +
                       paths_.SystemFile + "\",\n    \"status\": \"already current\"\n  }\n}\n");

  r = run({"terminfo", "remove", "--system"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed the system ssh guard " + paths_.SystemFile + "\nleft the terminfo entry in " + dir_ +
                       "/share/terminfo alone, so running shells keep working\n");
  EXPECT_FALSE(fs::exists(paths_.SystemFile));
  // Removal takes away the guard only. Shells that already run with TERM=xterm-jov still need the
  // entry.
  EXPECT_TRUE(terminfo::IsInstalled(dir_ + "/share/terminfo"));
  // The drop-in went in the run before, so this one reports its absence and does not claim a
  // removal.
  r = run({"terminfo", "remove", "--system", "--dry-run"});
  EXPECT_EQ(r.out, "dry run: nothing below is written\nthere is no system ssh guard at " + paths_.SystemFile +
                       "\nleft the terminfo entry in " + dir_ + "/share/terminfo alone, so running shells keep "
                       "working\n");
}

TEST_F(TerminfoCommands, SetupForTheMachineEditsAMainFileOnlyWhenOneIsNamed) {
  paths_.SystemConfig = dir_ + "/etc/ssh/ssh_config";
  // A dry run prints the same past-tense lines as a real one. Only the first line of the output
  // tells them apart.
  TestRun r = run({"terminfo", "setup", "--system", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dry run: nothing below is written\ninstalled xterm-jov in " + dir_ +
                       "/share/terminfo\nwrote the system ssh guard " + paths_.SystemFile +
                       "\nadded the Include line to " + paths_.SystemConfig + "\n");
  // Not even the parent directory was made, so the dry run stops short of creating directories as
  // well as files.
  EXPECT_FALSE(fs::exists(dir_ + "/etc"));
  r = run({"terminfo", "setup", "--system", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The quotes inside comment_line and include_line are escaped once more here because they are
  // JSON strings. The file itself, read below, has the plain form.
  EXPECT_THAT(r.out, HasSubstr("\"system_include\": {\n    \"config_file\": \"" + paths_.SystemConfig +
                               "\",\n    \"status\": \"added\",\n    \"comment_line\": \"# Added by \\\"jov terminfo "
                               "setup --system\\\". Remove it with \\\"jov terminfo remove --system\\\".\",\n    "
                               "\"include_line\": \"Include \\\"" + dir_ + "/etc/ssh/ssh_config.d/*.conf\\\"\"\n  }"));
  EXPECT_THAT(tsRead(paths_.SystemConfig), HasSubstr("Include \"" + dir_ + "/etc/ssh/ssh_config.d/*.conf\"\n"));
  r = run({"terminfo", "remove", "--system"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Matching both lines as one string also fixes their order: the Include line goes first, then
  // the guard file it leads to.
  EXPECT_THAT(r.out,
              HasSubstr("removed the Include line from " + paths_.SystemConfig + "\nremoved the system ssh guard"));
}

TEST_F(TerminfoCommands, APermissionFailureOnTheDropInAsksForSudo) {
  const std::string dropIns = dir_ + "/etc/ssh/ssh_config.d";
  // The directory exists but will not be writable, so the failure comes from writing the drop-in
  // and not from creating its parent.
  fs::create_directories(dropIns);
  ::chmod(dropIns.c_str(), 0555);
  TestRun r;
  {
    // The inner block ends the lowering as soon as the run is over, so the chmod and remove calls
    // below have the full capabilities again. The skip on the next line also leaves through the
    // destructor.
    tsWithoutFileCapabilities lowered;
    // An ordinary account already meets the permission checks, so the result of the lowering
    // matters only for root.
    if (::geteuid() == 0 && !lowered.ok()) GTEST_SKIP() << "cannot lower root's capabilities here";
    r = run({"terminfo", "setup", "--system"});
  }
  EXPECT_EQ(r.status, 1);
  // The entry is written before the guard, so a failure at the guard leaves the entry and its line
  // of output behind.
  EXPECT_EQ(r.out, "installed xterm-jov in " + dir_ + "/share/terminfo\n") << "the entry stays installed";
  EXPECT_THAT(r.err, HasSubstr("permission denied. Rerun with sudo\n"));
  EXPECT_THAT(r.err, HasSubstr("Error: writing " + paths_.SystemFile));

  // Any other failure is passed on as it is.
  ::chmod(dropIns.c_str(), 0755);
  fs::remove(dropIns);
  // A regular file at the directory's path makes the write fail for root too, and for a reason
  // other than permission. The advice to use sudo must then be absent.
  std::ofstream(dropIns) << "a file where the directory belongs\n";
  r = run({"terminfo", "setup", "--system"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, Not(HasSubstr("sudo")));
  r = run({"terminfo", "setup", "--system", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "") << "a failed run prints no JSON";
}

TEST_F(TerminfoCommands, PlatformsThatCannotSetUp) {
  // The platform is a setting of the App, so these refusals can be tested on Linux.
  goos_ = "windows";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"terminfo", "setup"}, {"terminfo", "remove", "--json"}, {"terminfo", "setup", "--system"}}) {
    TestRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: jov terminfo setup and remove are not supported on Windows, where Jov terminals keep "
                     "TERM=xterm-256color\n");
  }
  goos_ = "darwin";
  TestRun r = run({"terminfo", "setup", "--system"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: macOS has no writable system terminfo database, so the entry is installed per account. "
                   "sudo there keeps HOME, so \"jov terminfo setup\" on its own is enough\n");
  // Entries whose names begin with x are kept in a subdirectory x. Its absence shows that the
  // refusal came before anything was installed.
  EXPECT_FALSE(fs::exists(dir_ + "/share/terminfo/x"));
  // Only setup is refused on darwin for the machine; remove with the same flag ends with status 0.
  r = run({"terminfo", "remove", "--system"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(TerminfoCommands, FlagsAndHelp) {
  // The two flags exclude each other. This is a usage error, with status 2, where a command that
  // fails while running ends with 1.
  TestRun r = run({"terminfo", "setup", "--entry-only", "--system"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("entry-only"));
  EXPECT_FALSE(fs::exists(dir_ + "/share/terminfo/x"));
  r = run({"terminfo", "setup", "--help"});
  ASSERT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Install xterm-jov where programs find it, and configure ssh so that the name is not "
                               "sent to a host that does not have the entry."));
  // The search for the flags starts at the Options heading, so a mention of a flag earlier in the
  // help cannot be taken for its entry in the list.
  const size_t flags = r.out.find("\nOptions:\n");
  ASSERT_NE(flags, std::string::npos) << r.out;
  const size_t entryOnly = r.out.find("--entry-only", flags);
  const size_t dryRun = r.out.find("--dry-run", flags);
  const size_t system = r.out.find("--system", flags);
  const size_t json = r.out.find("--json", flags);
  EXPECT_LT(entryOnly, dryRun);
  EXPECT_LT(dryRun, system);
  EXPECT_LT(system, json);
  r = run({"terminfo", "remove", "--help"});
  EXPECT_THAT(r.out, HasSubstr("remove the guard that every account on this machine shares"));
  EXPECT_THAT(r.out, Not(HasSubstr("--entry-only")));
  // A group named without a subcommand prints its help and counts as success.
  r = run({"terminfo", "host"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Install xterm-jov on a remote host and record that it is there"));
}

TEST_F(TerminfoCommands, HostInstallSplitsItsArguments) {
  struct row {
    std::vector<std::string> args;
    int status;
    // This is only the start of the expected text, because the usage follows the error.
    std::string err;
  };
  // Everything after -- belongs to ssh, so "-- web1" leaves no destination at all and is reported
  // as 0, while "web1 web2" is reported as 2.
  const std::vector<row> rows = {
      {{"web1", "web2"}, 2,
       "Error: expected one destination, got 2. Put ssh's own options after --, as in \"jov terminfo host install "
       "web1 -- -p 2222\"\n"},
      {{"--", "web1"}, 2,
       "Error: expected one destination, got 0. Put ssh's own options after --, as in \"jov terminfo host install "
       "web1 -- -p 2222\"\n"},
      {{"ssh://[::1"}, 2, "Error: \"ssh://[::1\" has no closing bracket\n"},
  };
  for (const auto& rw : rows) {
    std::vector<std::string> args = {"terminfo", "host", "install"};
    args.insert(args.end(), rw.args.begin(), rw.args.end());
    TestRun r = run(args);
    EXPECT_EQ(r.status, rw.status);
    EXPECT_TRUE(r.err.starts_with(rw.err)) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Usage:"));
  }
  // Every row was turned down before ssh was started and before a record was written.
  EXPECT_TRUE(sshArgs_.empty());
  EXPECT_FALSE(fs::exists(paths_.HostsFile()));

  TestRun r = run({"terminfo", "host", "install", "ann@Web1", "--", "-p", "2222", "-J", "jump"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(sshArgs_.size(), 1u);
  // The caller's options go between the fixed ones and --, and the destination follows --, where
  // ssh cannot take it for an option. ssh keeps the first value it gets for a setting, so the two
  // Control settings come first and hold even if the caller passes others.
  EXPECT_EQ(sshArgs_[0],
            (std::vector<std::string>{
                "-T", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-p", "2222", "-J", "jump", "--", "ann@Web1",
                "sh -c 'mkdir -p \"$HOME/.terminfo\" || exit; out=$(tic -x -o \"$HOME/.terminfo\" - 2>&1) || { "
                "status=$?; printf \"%s\\n\" \"$out\" >&2; exit $status; }; echo jov-terminfo-installed'"}));
  // The entry travels as standard input, which tic reads through its "-" argument.
  EXPECT_EQ(sshInput_, std::string(terminfo::Source()));
  EXPECT_EQ(r.out, "installed xterm-jov on Web1\nrecorded Web1 in " + paths_.HostsFile() +
                       "\nother spellings of this machine are still downgraded; install to each one you use\n"
                       "this account has no ssh guard of its own at " + paths_.GuardFile() +
                       ", and only that guard lets recorded hosts through. Run \"jov terminfo setup\" to write it\n"
                       "no ssh client on PATH, so the record could not be checked\n");
  // The user part of ann@Web1 is for the connection only. The record holds the host alone, in the
  // spelling that was typed.
  EXPECT_EQ(tsRead(paths_.HostsFile()), "Web1\n");
  // Records match without regard to case, so web1 finds Web1. The message repeats the new spelling
  // and no second record is needed.
  r = run({"terminfo", "host", "install", "web1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nweb1 was already recorded in " + paths_.HostsFile() + "\n"));
}

TEST_F(TerminfoCommands, HostInstallWithoutTicRecordsNothing) {
  // The remote shell's "not found", and an ssh that ended well without the
  // confirmation line.
  for (const bool notFound : {true, false}) {
    // 127 is the status a shell gives for a command it cannot find. The second pass has a
    // successful ssh with no output, and the absent confirmation line alone must lead to the same
    // message.
    sshErrResult_ = notFound ? base::MakeError<base::ExitError>(127, 0, false) : base::Error();
    sshOut_ = "";
    sshErr_ = notFound ? "sh: 1: tic: not found\n" : "";
    TestRun r = run({"terminfo", "host", "install", "web1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // What the remote side wrote to its error stream is passed on first, ahead of jov's own error.
    EXPECT_EQ(r.err, sshErr_ + "Error: web1 has no tic, so the entry cannot be compiled there. Install ncurses "
                               "(ncurses-bin on Debian and Ubuntu, ncurses on Fedora and RHEL) and try again. Nothing "
                               "was recorded, so sessions to that host keep TERM=xterm-256color, which is safe\n");
    EXPECT_FALSE(fs::exists(paths_.HostsFile()));
  }
  // 255 is how ssh reports a failure of its own, such as a connection that could not be made. It
  // must not be blamed on a missing tic.
  sshErrResult_ = base::MakeError<base::ExitError>(255, 0, false);
  TestRun r = run({"terminfo", "host", "install", "web1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: ssh web1: exit status 255\n");
}

TEST_F(TerminfoCommands, HostForgetAndList) {
  TestRun r = run({"terminfo", "host", "ls", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no hosts file the member is null and not an empty array. The last run of this test shows
  // the array form.
  EXPECT_EQ(r.out, "{\n  \"file\": \"" + paths_.HostsFile() + "\",\n  \"hosts\": null\n}\n");
  r = run({"terminfo", "host", "list"});
  EXPECT_EQ(r.out, "no hosts are recorded in " + paths_.HostsFile() + "\n");

  fs::create_directories(paths_.ConfigDir);
  // The comment line is skipped when hosts are listed, yet it must survive when forget rewrites
  // the file.
  std::ofstream(paths_.HostsFile()) << "web1\n# a comment\nweb2\n";
  r = run({"terminfo", "host", "ls"});
  EXPECT_EQ(r.out, "web1\nweb2\n");
  // WEB1 removes the record web1, since case does not count, and the message repeats what was
  // typed.
  r = run({"terminfo", "host", "forget", "WEB1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "forgot WEB1\n");
  EXPECT_EQ(tsRead(paths_.HostsFile()), "# a comment\nweb2\n");
  r = run({"terminfo", "host", "forget", "web1"});
  EXPECT_EQ(r.out, "web1 was not recorded in " + paths_.HostsFile() + "\n");
  // A name with a character that no host may contain is an error with status 1, where a valid name
  // that is not recorded gets a plain message. The file stays as it was.
  r = run({"terminfo", "host", "forget", "web2;reboot"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: invalid host: \"web2;reboot\" contains \";\""));
  EXPECT_EQ(tsRead(paths_.HostsFile()), "# a comment\nweb2\n");
  r = run({"terminfo", "host", "ls", "--json"});
  EXPECT_EQ(r.out, "{\n  \"file\": \"" + paths_.HostsFile() + "\",\n  \"hosts\": [\n    \"web2\"\n  ]\n}\n");
}

TEST_F(TerminfoCommands, ShowPrintsTheSourceAsStored) {
  TestRun r = run({"terminfo", "show"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The comparison is exact, so show may add neither a heading nor a final newline of its own.
  EXPECT_EQ(r.out, std::string(terminfo::Source()));
}

}  // namespace
}  // namespace internal::cli
