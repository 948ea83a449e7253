// The terminal type through the built program: with the account's ssh guard
// included by the ssh that is first on PATH (the loopback fixture's wrapper,
// whose -F file includes it) and the xterm-jov entry installed in the test
// HOME, a terminal that `jov server run` starts gets TERM=xterm-jov. The
// real ~/.ssh is never read: HOME is the test's, and the wrapper's config
// names its own keys and known hosts.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/cli/test_world.h"
#include "internal/sshconfig/sshconfig.h"
#include "internal/sshconfig/guard.h"
#include "internal/sshtest/sshtest.h"
#include "internal/terminfo/terminfo.h"

namespace {

using namespace std::chrono_literals;

using jovproc::slurp;

// The base fixture gives each test a private HOME and lets it choose the PATH its child processes
// see. The derived fixtures add a wrapper ssh, then setup helpers, then a loopback sshd, and each
// SetUp calls its parent's first because every path is built from dir_ and home_.
class TerminfoProcess : public jovproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    home_ = dir_ + "/home";
    std::filesystem::create_directories(home_);
  }
  // Built afresh on each call from home_ and path_, so a test that assigns path_ changes the
  // environment of the processes started afterwards, not of those already running.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const override {
    return ProcessTest::env(
        jovproc::mergeEnv({"PATH=" + path_, "HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config"}, extra));
  }
  // The screen of block in session once it shows want, or the last screen.
  std::string waitForScreen(const std::string& session, const std::string& block, const std::string& want) {
    std::string screen;
    // Polls up to 300 times with 100 ms between captures, so it gives up after about 30 seconds
    // plus the time the captures take. Running out is not a failure here: the caller gets the last
    // screen and its own expectation reports it.
    for (int i = 0; i < 300; ++i) {
      run r = jov({"capture", "-s", session, "-b", block});
      screen = r.out;
      if (screen.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return screen;
  }

  // A test replaces path_ to decide which ssh is found first; home_ stays as SetUp made it.
  std::string home_, path_ = "/usr/bin:/bin";
};

TEST_F(TerminfoProcess, ATerminalGetsXtermJovOnceTheSshGuardIsIncluded) {
  auto sshd = internal::sshtest::Sshd::Start();
  if (!sshd) GTEST_SKIP() << sshd.error().message();
  namespace sshconfig = internal::sshconfig;
  const sshconfig::Paths paths{.ConfigDir = home_ + "/.config/jov", .SSHDir = home_ + "/.ssh"};
  // The guard file must exist before the Include line that names it is put into the client config
  // below.
  ASSERT_FALSE(sshconfig::Setup{.paths = paths}.WriteGuard().err);
  ASSERT_FALSE(internal::terminfo::Install(home_ + "/.terminfo"));
  // The fixture's config is read in full before the same file is opened with trunc, which would
  // otherwise lose its keys and port.
  auto cfg = base::ReadFile((*sshd)->ClientConfig());
  ASSERT_TRUE(cfg);
  // The Include goes above the old text because ssh keeps the first value it obtains for an
  // option. The stream is a temporary, so the file is flushed and closed at the end of this
  // statement, before any ssh reads it.
  std::ofstream((*sshd)->ClientConfig(), std::ios::trunc) << sshconfig::IncludeLine(paths.GuardFile()) << "\n"
                                                          << *cfg;
  // This has to come before startServer(): a process's environment is fixed when it starts, and
  // the server must find the fixture's ssh ahead of /usr/bin/ssh.
  path_ = (*sshd)->BinDir() + ":/usr/bin:/bin";

  startServer();
  run r = jov({"new", "term"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The inner sh expands $TERM, so the screen shows what the terminal itself was given. The exec'd
  // sleep keeps the block running while its screen is polled, until the session is killed at the
  // end.
  r = jov({"run", "-s", "term", "--shell=none", "--", "sh", "-c", "echo TERM-is-$TERM; exec sleep 1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first line of output is the block's name. With no newline, find returns npos and substr
  // takes the whole text.
  const std::string block = r.out.substr(0, r.out.find('\n'));
  // Waits for the shorter prefix on purpose: TERM-is-xterm-256color matches too, so a wrong type
  // ends the polling at once and fails in the next check with the screen shown, not after the full
  // timeout.
  const std::string screen = waitForScreen("term", block, "TERM-is-xterm");
  EXPECT_NE(screen.find("TERM-is-xterm-jov"), std::string::npos)
      << screen << "\nserver log:\n" << slurp(server_->errPath);
  EXPECT_TRUE(std::filesystem::exists(home_ + "/.terminfo"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.ssh/known_hosts")) << "the test's ssh kept to its own files";
  r = jov({"kill", "term"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// jov terminfo status as a person types it, in a temporary HOME and
// XDG_CONFIG_HOME with a wrapper ssh first on PATH (ssh reads ~/.ssh from the
// password database, so the wrapper names the home's config with -F, or no
// config at all), against the same report made in process.
class TerminfoStatusProcess : public TerminfoProcess {
 protected:
  // Writes the wrapper ssh and puts it first on PATH. With a config in the test HOME it runs the
  // real ssh with -F on that file; without one it uses /dev/null. Either way -F also stops ssh
  // from reading the machine's /etc/ssh/ssh_config, so the results do not depend on the host.
  void SetUp() override {
    TerminfoProcess::SetUp();
    // GTEST_SKIP returns from this function only, so a derived SetUp that does more work has to
    // ask IsSkipped() itself.
    if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ssh";
    bin_ = dir_ + "/bin";
    tmp_ = dir_ + "/tmp";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(tmp_);
    std::ofstream(bin_ + "/ssh") << "#!/bin/sh\n"
                                    "if [ -f \"$HOME/.ssh/config\" ]; then exec /usr/bin/ssh -F \"$HOME/.ssh/config\" "
                                    "\"$@\"; fi\n"
                                    "exec /usr/bin/ssh -F /dev/null \"$@\"\n";
    ::chmod((bin_ + "/ssh").c_str(), 0755);
    path_ = bin_ + ":/usr/bin:/bin";
  }
  // Points TMPDIR at tmp_, so expectSameReports can list that directory and see whether a
  // temporary file outlived the command.
  std::vector<std::string> statusEnv() const { return env({"TMPDIR=" + tmp_}); }
  run jovStatus(std::vector<std::string> args) {
    args.insert(args.begin(), {JOV_BINARY, "terminfo", "status"});
    return command(args, statusEnv());
  }
  // The same command in this process, on the App's own paths; the machine's
  // drop-in is a path of the test's, since nothing here may read /etc/ssh.
  run inProcess(std::vector<std::string> args) {
    namespace cli = internal::cli;
    cli::App app;
    base::BufferWriter out, err;
    app.Stdout = &out;
    app.Stderr = &err;
    auto world = std::make_shared<cli::FakeWorld>();
    // Splits at the first '=' only, so a value may hold further ones: "A=b=c" becomes the name A
    // with the value "b=c". The fake world thus has the same variables that the built program is
    // started with.
    for (const std::string& e : statusEnv()) world->env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    app.World = world;
    app.sshPaths = std::make_shared<internal::sshconfig::Paths>(internal::sshconfig::Paths{
        .ConfigDir = home_ + "/.config/jov", .SSHDir = home_ + "/.ssh", .SystemFile = kSystemFile});
    // The prober gets the wrapper by its full path, because this process's own PATH is not changed
    // and would lead to another ssh.
    app.sshProber = std::make_shared<internal::sshconfig::Client>(bin_ + "/ssh");
    args.insert(args.begin(), {"terminfo", "status"});
    // The wrapper ssh that the prober runs reads HOME, and the temporary
    // guard goes to TMPDIR: both from this process's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    // The first element spells out its pair type, from which the list's type is deduced; the
    // braces around HOME then convert to it.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"TMPDIR", tmp_}, {"HOME", home_}}) {
      // The old value is copied into a string before setenv runs, since the pointer from getenv
      // may not survive the change. A missing variable is kept as nullopt, apart from an empty
      // one, so that it is unset again afterwards and not left as "".
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    // The error is held, not returned at once, so the environment is put back whether or not the
    // command failed.
    const base::Error e = app.Run(base::Background(), "jov", args);
    for (const auto& [name, old] : saved) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // Comes before the buffers are read, so that anything it prints is part of the returned
    // result.
    app.RenderError(e);
    return {internal::cli::ExitStatus(e), out.str(), err.str()};
  }
  // The report without the machine-wide drop-in, which the built program
  // looks for at its fixed place and the in-process run at the test's.
  static std::string withoutSystemGuard(const std::string& text) {
    std::string out;
    size_t at = 0;
    // Walks line by line, each line with its newline, and copies those that do not mention the
    // drop-in. "a\nsystem guard: x\nb\n" gives "a\nb\n". The text form must start the line, while
    // the JSON keys are looked for anywhere in it because they are indented.
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      // A last line without a newline ends at the last byte: for "ab", nl becomes 1, the line is
      // "ab" and at moves to 2, which ends the loop.
      if (nl == std::string::npos) nl = text.size() - 1;
      const std::string line = text.substr(at, nl + 1 - at);
      if (!line.starts_with("system guard: ") && line.find("\"system_guard_file\"") == std::string::npos &&
          line.find("\"system_guard_state\"") == std::string::npos) {
        out += line;
      }
      at = nl + 1;
    }
    return out;
  }
  // Compares the built program with the in-process run twice, as plain text and with --json, on
  // the account as the test has prepared it. It has to return void, because the ASSERT macros
  // leave it with a bare return.
  void expectSameReports() {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
      SCOPED_TRACE(args.empty() ? "text" : "json");
      run built = jovStatus(args);
      ASSERT_EQ(built.status, 0) << built.err;
      EXPECT_EQ(built.err, "");
      run here = inProcess(args);
      ASSERT_EQ(here.status, 0) << here.err;
      EXPECT_EQ(withoutSystemGuard(built.out), withoutSystemGuard(here.out));
      // The drop-in's lines were cut from both sides of the comparison, so the built program's
      // fixed path is checked here on its own.
      EXPECT_NE(built.out.find(args.empty() ? "\nsystem guard: /etc/ssh/ssh_config.d/50-jov.conf is "
                                            : "\"system_guard_file\": \"/etc/ssh/ssh_config.d/50-jov.conf\""),
                std::string::npos)
          << built.out;
      if (!args.empty()) {
        EXPECT_TRUE(base::json::Parse(built.out)) << built.out;
      }
      // Both runs used tmp_ as their temporary directory, so one listing after the pair covers
      // them both.
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(tmp_)) left.push_back(e.path().string());
      EXPECT_EQ(left, std::vector<std::string>{}) << "a temporary guard was left behind";
    }
  }
  // A path that does not exist, so the in-process report cannot pick up a drop-in that happens to
  // be installed on the machine.
  static constexpr const char* kSystemFile = "/nonexistent/jov-test/ssh_config.d/50-jov.conf";
  std::string bin_, tmp_;
};

TEST_F(TerminfoStatusProcess, AFreshAccountReportsTheSameAsInProcess) {
  expectSameReports();
  run r = jovStatus({});
  EXPECT_NE(r.out.find("\nNot ready: the xterm-jov entry is not installed for this account.\nFix it with: jov "
                       "terminfo setup\n"),
            std::string::npos)
      << r.out;
  // With no ~/.ssh/config the wrapper takes its /dev/null branch, and the status runs must not
  // have created the directory either.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.ssh")) << "status changed nothing";
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.config/jov"));
}

TEST_F(TerminfoStatusProcess, ASetUpAccountReportsTheSameAsInProcess) {
  namespace sshconfig = internal::sshconfig;
  const sshconfig::Paths paths{.ConfigDir = home_ + "/.config/jov", .SSHDir = home_ + "/.ssh"};
  // An ofstream does not create missing directories, so the configuration directory has to be
  // there before the hosts file is written.
  std::filesystem::create_directories(paths.ConfigDir);
  std::ofstream(paths.HostsFile()) << "web1\n";
  sshconfig::Setup setup{.paths = paths};
  ASSERT_FALSE(setup.WriteGuard().err);
  // Added, not a status for a line already present, because this HOME had no ssh config. From here
  // on the wrapper passes that config to ssh with -F, and the guard takes effect through it.
  ASSERT_EQ(setup.AddInclude().status, sshconfig::IncludeStatus::Added);
  ASSERT_FALSE(internal::terminfo::Install(home_ + "/.terminfo"));
  expectSameReports();
  run r = jovStatus({});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "term: xterm-jov (the entry is installed and the ssh guard is active)");
  EXPECT_NE(r.out.find("\ndowngrade: in effect, from Jov's guard, and web1 is let through as recorded\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nReady: a terminal started here is given TERM=xterm-jov.\n"), std::string::npos) << r.out;
}

// jov terminfo setup and remove for an account, as a person types them, in
// the same temporary HOME with the wrapper ssh.
class TerminfoSetupProcess : public TerminfoStatusProcess {
 protected:
  // Runs any terminfo subcommand with the environment the status runs use, so setup, remove and
  // status all see one account.
  run jovTerminfo(std::vector<std::string> args) {
    args.insert(args.begin(), {JOV_BINARY, "terminfo"});
    return command(args, statusEnv());
  }
  // Every file below the home, its mode and bytes; links as links.
  std::string homeState() const {
    std::map<std::string, std::string> items;
    std::error_code ec;
    // The error_code forms report trouble through ec without throwing; a home that cannot be
    // opened gives the end iterator and so an empty string.
    for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st;
      const std::string path = it->path().string();
      // lstat describes a link itself, not what it points to. An entry that is gone by now is
      // passed over.
      if (::lstat(path.c_str(), &st) != 0) continue;
      // st_mode holds the file type as well as the permissions: a regular file with 0644 is
      // written as 33188, so replacing a file by a link changes the text even before the contents
      // are compared.
      std::string item = std::to_string(st.st_mode) + " ";
      if (S_ISLNK(st.st_mode)) item += std::filesystem::read_symlink(path, ec).string();
      if (S_ISREG(st.st_mode)) item += slurp(path);
      items[path] = item;
    }
    std::string out;
    for (const auto& [p, i] : items) out += p + "\n" + i + "\n";
    return out;
  }
  // Adds nothing to argv, unlike the jov helpers, so the caller names the program itself.
  run runProgram(const std::vector<std::string>& argv) { return command(argv, statusEnv()); }
  std::string guardFile() const { return home_ + "/.config/jov/ssh_config"; }
  std::string sshConfig() const { return home_ + "/.ssh/config"; }
  // Spelled out here and not taken from sshconfig::IncludeLine, so the tests pin the exact text,
  // quotes included, that ends up in a user's config.
  std::string includeLine() const { return "Include \"" + guardFile() + "\""; }
};

TEST_F(TerminfoSetupProcess, AFreshAccountIsSetUpAndVerified) {
  run r = jovTerminfo({"setup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed xterm-jov in " + home_ + "/.terminfo\nwrote the ssh guard " + guardFile() +
                       "\nadded the Include line to " + sshConfig() +
                       "\nverified: ssh sends TERM=xterm-256color to hosts without the entry\n");
  EXPECT_EQ(r.err, "");
  // -A makes infocmp look in the given directory, so an xterm-jov entry installed elsewhere on the
  // machine cannot satisfy this check.
  run info = runProgram({"/usr/bin/infocmp", "-A", home_ + "/.terminfo", "xterm-jov"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("xterm-jov|jov|"), std::string::npos) << info.out;
  EXPECT_TRUE(slurp(sshConfig()).starts_with(
      "# Added by \"jov terminfo setup\". Remove it with \"jov terminfo remove\".\n" + includeLine() + "\n"))
      << slurp(sshConfig());

  // The second run must find all three pieces in place, change none of them, and still ask ssh to
  // verify the result.
  r = jovTerminfo({"setup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "xterm-jov is already installed in " + home_ + "/.terminfo\nthe ssh guard is already current: " +
                       guardFile() + "\nthe Include line is already first in " + sshConfig() +
                       "\nverified: ssh sends TERM=xterm-256color to hosts without the entry\n");

  // status agrees, and remove takes the guard out again but keeps the entry.
  r = jovStatus({});
  EXPECT_NE(r.out.find("\nReady: a terminal started here is given TERM=xterm-jov.\n"), std::string::npos) << r.out;
  r = jovTerminfo({"remove"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed the Include line from " + sshConfig() + "\nremoved the ssh guard " + guardFile() +
                       "\nleft the terminfo entry alone, so running shells keep working\n");
  EXPECT_FALSE(std::filesystem::exists(guardFile()));
  // terminfo keeps an entry in a subdirectory named by its first letter, here x.
  EXPECT_TRUE(std::filesystem::exists(home_ + "/.terminfo/x/xterm-jov"));
}

// The snapshot is compared only after the text and the JSON dry runs, so it covers both. The
// output has no "verified" line, since without the files there is nothing for ssh to confirm.
TEST_F(TerminfoSetupProcess, ADryRunWritesNothing) {
  const std::string before = homeState();
  run r = jovTerminfo({"setup", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dry run: nothing below is written\ninstalled xterm-jov in " + home_ +
                       "/.terminfo\nwrote the ssh guard " + guardFile() + "\nadded the Include line to " +
                       sshConfig() + "\n");
  r = jovTerminfo({"setup", "--dry-run", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n"
                   "  \"dry_run\": true,\n"
                   "  \"entry\": {\n"
                   "    \"directory\": \"" + home_ + "/.terminfo\",\n"
                   "    \"status\": \"would install\"\n"
                   "  },\n"
                   "  \"guard\": {\n"
                   "    \"path\": \"" + guardFile() + "\",\n"
                   "    \"status\": \"written\"\n"
                   "  },\n"
                   "  \"include\": {\n"
                   "    \"config_file\": \"" + sshConfig() + "\",\n"
                   "    \"status\": \"added\",\n"
                   "    \"comment_line\": \"# Added by \\\"jov terminfo setup\\\". Remove it with \\\"jov terminfo "
                   "remove\\\".\",\n"
                   "    \"include_line\": \"Include \\\"" + guardFile() + "\\\"\"\n"
                   "  }\n"
                   "}\n");
  EXPECT_EQ(homeState(), before);

  // This run really writes the entry, so it has to come after the snapshot comparison. The guard
  // and include objects are absent from the JSON because those steps were not asked for.
  r = jovTerminfo({"setup", "--entry-only", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"dry_run\": false,\n  \"entry\": {\n    \"directory\": \"" + home_ +
                       "/.terminfo\",\n    \"status\": \"installed\"\n  }\n}\n");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.ssh"));
  EXPECT_FALSE(std::filesystem::exists(guardFile()));

  // The two options exclude each other. Here status 2 marks a command line that is refused before
  // any work, and 1 marks work that failed.
  r = jovTerminfo({"setup", "--entry-only", "--system"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

// The config is a link to a file outside the home. Setup must not write through it or replace it,
// so it prints the lines to add, exits with 1 and holds back the guard file. The entry does not
// depend on ssh and is installed all the same.
TEST_F(TerminfoSetupProcess, ALinkedSSHConfigGetsTheLinesToAddByHand) {
  std::filesystem::create_directories(home_ + "/.ssh");
  std::filesystem::create_directories(dir_ + "/dotfiles");
  std::ofstream(dir_ + "/dotfiles/ssh_config") << "Host elsewhere\n  User ann\n";
  std::filesystem::create_symlink(dir_ + "/dotfiles/ssh_config", sshConfig());
  run r = jovTerminfo({"setup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "installed xterm-jov in " + home_ + "/.terminfo\ndid not write the ssh guard " + guardFile() +
                       ", because ssh would not read it yet. Run \"jov terminfo setup\" again once the Include line "
                       "below is in place\n" +
                       sshConfig() +
                       " was left alone: it is a symbolic link, so a dotfile manager probably owns it\nadd these "
                       "lines at the top of it yourself:\n\n    # Added by \"jov terminfo setup\". Remove it with "
                       "\"jov terminfo remove\".\n    " +
                       includeLine() + "\n\n");
  EXPECT_EQ(r.err, "Error: ssh does not send TERM=xterm-256color to hosts without the entry. The usual cause is a "
                   "SetEnv of your own parsed before the Include line, because ssh keeps the first one it sees\n");
  EXPECT_FALSE(std::filesystem::exists(guardFile()));
  // The link's target is read directly, which would show a write made through the link.
  EXPECT_EQ(slurp(dir_ + "/dotfiles/ssh_config"), "Host elsewhere\n  User ann\n");
}

TEST_F(TerminfoSetupProcess, AnSSHTooOldForTheGuard) {
  const std::string old = dir_ + "/oldbin";
  std::filesystem::create_directories(old);
  // Answers -V on stderr, where ssh prints its version, and passes every other call to the
  // wrapper. Only the reported version is old, so the skip has to come from reading it.
  std::ofstream(old + "/ssh") << "#!/bin/sh\n"
                                 "if [ \"$1\" = -V ]; then echo 'OpenSSH_7.4p1, OpenSSL 1.0.2k-fips  26 Jan 2017' >&2; "
                                 "exit 0; fi\n"
                                 "exec " << bin_ << "/ssh \"$@\"\n";
  ::chmod((old + "/ssh").c_str(), 0755);
  // bin_ can be left out of PATH because the script calls the wrapper by its full path.
  path_ = old + ":/usr/bin:/bin";
  const std::string skip =
      "skipped the ssh guard, because this ssh cannot read it. This ssh is OpenSSH_7.4p1, OpenSSL 1.0.2k-fips  26 Jan "
      "2017, and the guard uses the SetEnv keyword, which arrived in OpenSSH 7.8. An older ssh refuses any "
      "configuration that contains it, so the guard would break every ssh command. ssh still sends TERM unchanged. "
      "The guard works with OpenSSH 8.7 or later";
  // The dry run reports the skip on stdout and exits with 0; the real run below puts the same
  // words on stderr as an error and exits with 1, after installing the entry.
  run r = jovTerminfo({"setup", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dry run: nothing below is written\ninstalled xterm-jov in " + home_ + "/.terminfo\n" + skip + "\n");
  r = jovTerminfo({"setup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "installed xterm-jov in " + home_ + "/.terminfo\n");
  EXPECT_EQ(r.err, "Error: " + skip + "\n");
  EXPECT_TRUE(std::filesystem::exists(home_ + "/.terminfo/x/xterm-jov"));
  EXPECT_FALSE(std::filesystem::exists(guardFile()));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.ssh"));
  r = jovTerminfo({"setup", "--json"});
  EXPECT_EQ(r.status, 1);
  // JSON is still printed although the status is 1, because a skipped guard is an outcome with
  // fields of its own.
  EXPECT_NE(r.out.find("\"guard_skipped\": {\n    \"ssh_version\": \"OpenSSH_7.4p1, OpenSSL 1.0.2k-fips  26 Jan "
                       "2017\",\n    \"min_ssh_version\": \"7.8\",\n"),
            std::string::npos)
      << r.out;
}

TEST_F(TerminfoSetupProcess, AGuardTheUsersConfigAlreadyIncludesIsLeftInCharge) {
  // The guard lies outside the home and is reached only through the user's own Include, as a
  // packaged one would be. Setup has to notice that ssh already behaves as wanted and add neither
  // a file nor a line.
  const std::string external = dir_ + "/share/jov/ssh_config.d/50-jov.conf";
  std::filesystem::create_directories(std::filesystem::path(external).parent_path());
  auto text = internal::sshconfig::GuardFileContent(home_ + "/.config/jov/terminfo-hosts", {});
  ASSERT_TRUE(text);
  std::ofstream(external) << *text;
  std::filesystem::create_directories(home_ + "/.ssh");
  std::ofstream(sshConfig()) << "Include \"" << external << "\"\n";
  run r = jovTerminfo({"setup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed xterm-jov in " + home_ +
                       "/.terminfo\nthe ssh guard is already in effect from your ssh configuration, which includes " +
                       external + ", so nothing was added\nverified: ssh sends TERM=xterm-256color to hosts without "
                       "the entry\n");
  EXPECT_FALSE(std::filesystem::exists(guardFile()));
  EXPECT_EQ(slurp(sshConfig()), "Include \"" + external + "\"\n");
  r = jovTerminfo({"setup", "--dry-run", "--json"});
  // The newline straight after the path, with no comma, also pins this field as the last of its
  // object.
  EXPECT_NE(r.out.find("\"external_guard_in_effect\": true,\n  \"external_guard_include\": \"" + external + "\"\n"),
            std::string::npos)
      << r.out;
}

// A destination ssh would take for an option, or that no host name could
// be, is refused with the host named, and ssh never runs.
TEST_F(TerminfoSetupProcess, AHostNoHostNameCouldBeNeverReachesSsh) {
  const std::string ran = dir_ + "/ssh-ran";
  // Truncating the file keeps its mode, so the replaced wrapper is still executable. It appends
  // its arguments to a file, and the mere existence of that file after the loop shows that ssh was
  // run.
  std::ofstream(bin_ + "/ssh", std::ios::trunc) << "#!/bin/sh\necho \"$@\" >> '" << ran << "'\nexit 255\n";
  const struct {
    std::string destination, err;
  } rows[] = {
      {"bad\"host",
       "Error: the host \"bad\\\"host\" holds \"\\\"\", which no host name has; a host name has only letters, digits, "
       "'.', '-', '_', ':' and '%'\n"},
      {"ssh://-oProxyCommand=x",
       "Error: \"ssh://-oProxyCommand=x\": the destination \"-oProxyCommand=x\" begins with \"-\", which ssh would read as an option\n"},
      {"ann@-box",
       "Error: \"ann@-box\": the host \"-box\" begins with \"-\", which ssh would read as an option; give a host name or address\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.destination);
    run r = jovTerminfo({"host", "install", row.destination});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Only the start is compared, so further text may follow the error line.
    EXPECT_TRUE(r.err.starts_with(row.err)) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(ran)) << slurp(ran);
}

TEST_F(TerminfoSetupProcess, NoSSHLeavesTheGuardUnverified) {
  // PATH is a single empty directory, so not even the system's ssh can be found. The jov program
  // still starts because it is run by the path in JOV_BINARY.
  path_ = dir_ + "/nobin";
  std::filesystem::create_directories(path_);
  run r = jovTerminfo({"setup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nadded the Include line to " + sshConfig() +
                              "\nno ssh client on PATH, so the guard is installed but unverified\n"))
      << r.out;
}

// Finding nothing to remove counts as success. The JSON names the paths and the lines that were
// looked for, with the status "absent" for both.
TEST_F(TerminfoSetupProcess, RemoveOnAnAccountNeverSetUp) {
  run r = jovTerminfo({"remove"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "there is no Include line in " + sshConfig() + "\nthere is no ssh guard at " + guardFile() +
                       "\nleft the terminfo entry alone, so running shells keep working\n");
  r = jovTerminfo({"remove", "--json"});
  EXPECT_EQ(r.out,
            "{\n  \"dry_run\": false,\n  \"guard\": {\n    \"path\": \"" + guardFile() +
                "\",\n    \"status\": \"absent\"\n  },\n  \"include\": {\n    \"config_file\": \"" + sshConfig() +
                "\",\n    \"status\": \"absent\",\n    \"comment_line\": \"# Added by \\\"jov terminfo setup\\\". "
                "Remove it with \\\"jov terminfo remove\\\".\",\n    \"include_line\": \"Include \\\"" +
                guardFile() + "\\\"\"\n  }\n}\n");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.ssh"));
}

TEST_F(TerminfoSetupProcess, AFailedRunWithJSONPrintsNoJSON) {
  // The configuration directory is a file: the guard cannot be written.
  std::filesystem::create_directories(home_ + "/.config");
  std::ofstream(home_ + "/.config/jov") << "not a directory\n";
  run r = jovTerminfo({"setup", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
  // "Already installed" shows that the failed JSON run above had put the entry in place before it
  // reached the guard, although it printed nothing on stdout about it.
  r = jovTerminfo({"setup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "xterm-jov is already installed in " + home_ + "/.terminfo\n") << "what was done is told";
}

TEST_F(TerminfoSetupProcess, ShowCompilesWithTic) {
  run shown = jovTerminfo({"show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, std::string(internal::terminfo::Source()));
  // A shell is needed for the pipe. tic reads the source from stdin through "-", and -x keeps
  // capabilities that are not among the standard names, which would otherwise drop out of the
  // comparison.
  run tic = runProgram({"/bin/sh", "-c",
                        std::string(JOV_BINARY) + " terminfo show | /usr/bin/tic -x -o " + dir_ + "/compiled -"});
  ASSERT_EQ(tic.status, 0) << tic.err;
  // The entry that the program installs itself goes into a second directory, so that infocmp can
  // print both and the texts can be compared.
  ASSERT_FALSE(internal::terminfo::Install(dir_ + "/carried"));
  run fromShow = runProgram({"/usr/bin/infocmp", "-x", "-A", dir_ + "/compiled", "xterm-jov"});
  run carried = runProgram({"/usr/bin/infocmp", "-x", "-A", dir_ + "/carried", "xterm-jov"});
  ASSERT_EQ(fromShow.status, 0) << fromShow.err;
  ASSERT_EQ(carried.status, 0) << carried.err;
  // infocmp names the file it read in its first line.
  const auto body = [](const std::string& s) { return s.substr(s.find('\n') + 1); };
  EXPECT_EQ(body(fromShow.out), body(carried.out));
  EXPECT_NE(fromShow.out.find("xterm-jov|jov|"), std::string::npos) << fromShow.out;
}

// jov terminfo host install against a real sshd on loopback, whose sessions
// have a sandbox HOME, so tic compiles into the fixture's directory.
class TerminfoHostProcess : public TerminfoSetupProcess {
 protected:
  void SetUp() override {
    TerminfoSetupProcess::SetUp();
    // A skip in the parent's SetUp ends only that function, so without this check the code below
    // would go on for a test that is already skipped.
    if (IsSkipped()) return;
    if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/tic", X_OK) != 0) {
      GTEST_SKIP() << "no sshd or tic";
    }
  }
  // The fixture's client settings as this home's ~/.ssh/config, which the
  // wrapper hands to ssh; port is the one the config names.
  void useFixture(internal::sshtest::Sshd& sshd, const std::string& port, const std::string& top = "") {
    std::string cfg = slurp(sshd.ClientConfig());
    // The search text includes the indent and the newline, so port 222 cannot match inside "  Port
    // 2222\n". A missing line fails the test, since the config would then keep the real port
    // unnoticed.
    const std::string want = "  Port " + std::to_string(sshd.Port()) + "\n";
    const size_t at = cfg.find(want);
    ASSERT_NE(at, std::string::npos) << cfg;
    cfg.replace(at, want.size(), "  Port " + port + "\n");
    std::filesystem::create_directories(home_ + "/.ssh");
    std::ofstream(sshConfig(), std::ios::trunc) << top << cfg;
  }
  std::string hostsFile() const { return home_ + "/.config/jov/terminfo-hosts"; }
};

TEST_F(TerminfoHostProcess, InstallCompilesTheEntryRemotelyAndRecordsBothNames) {
  auto sshd = internal::sshtest::Sshd::Start();
  if (!sshd) GTEST_SKIP() << sshd.error().message();
  // The config's port is wrong: only -p after -- reaches the server.
  useFixture(**sshd, "1");
  // ssh takes command line options before its config file, so the -p given here overrides port 1.
  run r = jovTerminfo({"host", "install", (*sshd)->Host(), "--", "-p", std::to_string((*sshd)->Port())});
  ASSERT_EQ(r.status, 0) << r.err << "\n" << (*sshd)->Log();
  EXPECT_EQ(r.out, "installed xterm-jov on jovtest\nrecorded jovtest in " + hostsFile() + "\nrecorded 127.0.0.1 in " +
                       hostsFile() +
                       "\nthe second spelling is the one a guard included after your own Host blocks compares "
                       "against\nother spellings of this machine are still downgraded; install to each one you "
                       "use\nthis account has no ssh guard of its own at " +
                       guardFile() +
                       ", and only that guard lets recorded hosts through. Run \"jov terminfo setup\" to write it\n"
                       "verified: ssh sends TERM=xterm-jov to jovtest\n");
  // One name a line: the alias that was typed, then the address the config gives for it. A guard
  // may be handed either spelling, depending on where it is included.
  EXPECT_EQ(slurp(hostsFile()), "jovtest\n127.0.0.1\n");
  run info = runProgram({"/usr/bin/infocmp", "-A", (*sshd)->RemoteHome() + "/.terminfo", "xterm-jov"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("xterm-jov|jov|"), std::string::npos) << info.out;
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.terminfo")) << "nothing was compiled locally";

  // With the account's guard in place, the records pass it.
  useFixture(**sshd, std::to_string((*sshd)->Port()), "");
  r = jovTerminfo({"setup"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The address was recorded by the first install, so this one compiles the entry again but must
  // not add a duplicate line.
  r = jovTerminfo({"host", "install", "127.0.0.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed xterm-jov on 127.0.0.1\n127.0.0.1 was already recorded in " + hostsFile() +
                       "\nother spellings of this machine are still downgraded; install to each one you use\n"
                       "verified: ssh sends TERM=xterm-jov to 127.0.0.1\n");
  r = jovStatus({});
  EXPECT_NE(r.out.find("and jovtest is let through as recorded"), std::string::npos) << r.out;
}

TEST_F(TerminfoHostProcess, ARemoteHostWithoutTicRecordsNothing) {
  // Holds links to sh and mkdir and nothing else, so the remote install gets as far as tic and
  // fails there.
  const std::string nobin = dir_ + "/remote-nobin";
  std::filesystem::create_directories(nobin);
  std::filesystem::create_symlink("/bin/sh", nobin + "/sh");
  std::filesystem::create_symlink("/bin/mkdir", nobin + "/mkdir");
  // sshd keeps the fixture's own SetEnv PATH, so the sandbox PATH comes
  // from a command it is forced to run instead, for the install alone (the
  // fixture checks every session's PATH as it starts).
  const std::string force = dir_ + "/force.sh";
  // sshd puts the command the client asked for in SSH_ORIGINAL_COMMAND. PATH is narrowed only when
  // that text contains the install's marker; other sessions run as they came. The last line names
  // /bin/sh in full, so starting it does not depend on the narrowed PATH.
  std::ofstream(force) << "#!/bin/sh\n"
                          "case \"$SSH_ORIGINAL_COMMAND\" in *jov-terminfo-installed*) PATH="
                       << nobin << "; export PATH ;; esac\n"
                          "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n";
  ::chmod(force.c_str(), 0755);
  auto sshd = internal::sshtest::Sshd::Start({.config = {"ForceCommand " + force}});
  if (!sshd) GTEST_SKIP() << sshd.error().message();
  useFixture(**sshd, std::to_string((*sshd)->Port()));
  std::filesystem::create_directories(home_ + "/.config/jov");
  // A host recorded earlier, so the final check shows that the failed install neither added a name
  // nor disturbed the list.
  std::ofstream(hostsFile()) << "web1\n";
  run r = jovTerminfo({"host", "install", (*sshd)->Host()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: jovtest has no tic, so the entry cannot be compiled there. Install ncurses "
                       "(ncurses-bin on Debian and Ubuntu, ncurses on Fedora and RHEL) and try again. Nothing was "
                       "recorded, so sessions to that host keep TERM=xterm-256color, which is safe\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tic: not found\n"), std::string::npos) << "the remote shell's message reaches the user";
  EXPECT_EQ(slurp(hostsFile()), "web1\n");
}

}  // namespace
