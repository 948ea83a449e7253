/*
 * Runs the decider inside a scratch directory, where the home directory, the system terminfo
 * directory and the ssh on PATH are all supplied by the test. Data goes from files on disk and a
 * hand-built environment list, through lookup and probe, to a Decision whose verdict and exact
 * wording are both compared. Shell scripts stand in for ssh where a case needs a certain version,
 * failure or hang; the real ssh, infocmp and the loopback sshd are used where the host has them,
 * and those checks are skipped otherwise. Wording in the expected strings is part of the contract,
 * so changing a message means changing it here too.
 */
#include "internal/terminfo/terminfo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "internal/sshconfig/guard.h"
#include "internal/sshtest/sshtest.h"

namespace internal::terminfo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own directory tree, removed afterwards. Paths in the tests hang off dir_, so
// an entry installed on the host or in the real home directory cannot sway a lookup.
class TerminfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "terminfo-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer it is given, hence the mutable local string; dir_
    // takes its own copy before that string goes away.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    const std::string p = dir_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes and before a script is run. An existing file is truncated, which lets a loop
    // rewrite the same script.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  // A fake ssh on its own PATH: script is the body of a shell script.
  environ::List FakeSSH(const std::string& script) {
    Write("bin/ssh", "#!/bin/sh\n" + script, 0755);
    // PATH holds nothing but the fake's directory, so a script can use only shell builtins and
    // absolute paths such as /bin/sleep.
    return {"PATH=" + dir_ + "/bin", "HOME=" + dir_ + "/home"};
  }
  decider Decider() {
    decider d = newDecider();
    // The scratch directory replaces the host's system directories; the os, runner and finder stay
    // as newDecider set them. The sys directory does not exist until a test writes to it.
    d.system_dirs = {dir_ + "/sys"};
    return d;
  }

  std::string dir_;
};

// Covers the modes settled without looking at the host: Windows in automatic mode, a name given
// outright, and a name that is refused. A name given outright is honoured on Windows too.
TEST_F(TerminfoTest, DecideByMode) {
  struct Case {
    std::string mode;
    std::string os;
    std::string term;
    std::string reason;
    bool automatic;
  };
  const std::string kBad = "JOV_TERM is not a usable entry name: ";
  // Refused names fall back to xterm-256color. Checks go by character, not byte: U+0085 counts as
  // whitespace and U+0090 as a control character, though each is two bytes in UTF-8. Three spaces
  // are blank yet not automatic, since only an empty mode or "auto" is.
  const Case cases[] = {
      {"", "windows", "xterm-256color", "a Windows child talks to ConPTY, whose capabilities are not the emulator's", true},
      {"auto", "windows", "xterm-256color", "a Windows child talks to ConPTY, whose capabilities are not the emulator's",
       true},
      {"xterm-256color", "linux", "xterm-256color", "JOV_TERM names this entry", false},
      {"xterm-256color", "windows", "xterm-256color", "JOV_TERM names this entry", false},
      {"screen", "linux", "screen", "JOV_TERM names this entry", false},
      {"   ", "linux", "xterm-256color", kBad + "it is blank", false},
      {std::string(65, 'x'), "linux", "xterm-256color", kBad + "it is 65 bytes, over the 64 byte limit", false},
      {"a=b", "linux", "xterm-256color", kBad + "it contains an equals sign", false},
      {"a b", "linux", "xterm-256color", kBad + "it contains whitespace", false},
      {"a\tb", "linux", "xterm-256color", kBad + "it contains whitespace", false},
      {"a\x1b" "b", "linux", "xterm-256color", kBad + "it contains a control character", false},
      {"a\u0085b", "linux", "xterm-256color", kBad + "it contains whitespace", false},
      {"a\u0090b", "linux", "xterm-256color", kBad + "it contains a control character", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    decider d = Decider();
    d.os = c.os;
    Decision got = d.decide(base::Background(), c.mode, {});
    EXPECT_EQ(got.Term, c.term);
    // Mode keeps the text as given, even when the name was refused.
    EXPECT_EQ(got.Mode, c.mode);
    EXPECT_EQ(got.Reason, c.reason);
    // Neither a guard nor a directory list may be set here: that is how a reader of the Decision
    // tells that no examination took place.
    EXPECT_FALSE(got.Examined());
    EXPECT_EQ(got.Automatic(), c.automatic);
  }
}

TEST_F(TerminfoTest, SearchDirsAndLookup) {
  decider d = Decider();
  d.system_dirs = {"/s1", "/s2"};
  // The home directory leads. The empty element before the first colon expands in place to /s1 and
  // /s2, then /opt/ti follows; the later /s2 and second /opt/ti are dropped as duplicates.
  EXPECT_EQ(d.searchDirs({"HOME=/h", "TERMINFO_DIRS=:/opt/ti:/s2:/opt/ti"}),
            (std::vector<std::string>{"/h/.terminfo", "/s1", "/s2", "/opt/ti"}));
  EXPECT_EQ(d.searchDirs({"TERMINFO_DIRS="}), (std::vector<std::string>{"/s1", "/s2"}));
  // An empty HOME adds no directory, and system directories not named by an empty element go last.
  EXPECT_EQ(d.searchDirs({"HOME=", "TERMINFO_DIRS=/a"}), (std::vector<std::string>{"/a", "/s1", "/s2"}));

  // An empty x/xterm-jov does not count; 78/xterm-jov of the same directory does.
  Write("ti/x/xterm-jov", "");
  const std::string want = Write("ti/78/xterm-jov", "entry");
  d = Decider();
  LookupResult r = d.lookup({"HOME=" + dir_ + "/home", "TERMINFO_DIRS=" + dir_ + "/ti"});
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.path, want);
  // The list ends at the directory that had the entry, so sys is not in it. The home directory is
  // listed although it does not exist.
  EXPECT_EQ(r.searched, (std::vector<std::string>{dir_ + "/home/.terminfo", dir_ + "/ti"}));
}

TEST_F(TerminfoTest, EntryHomeOnly) {
  decider d = Decider();
  const environ::List env = {"HOME=" + dir_ + "/home"};
  const std::string home_entry = Write("home/.terminfo/x/xterm-jov", "entry");
  EXPECT_TRUE(d.entryHomeOnly(home_entry, env));
  EXPECT_FALSE(d.entryHomeOnly(dir_ + "/elsewhere/x/xterm-jov", env));
  EXPECT_FALSE(d.entryHomeOnly(home_entry, {"HOME="}));
  Write("sys/x/xterm-jov", "entry");
  EXPECT_FALSE(d.entryHomeOnly(home_entry, env)) << "a system directory holds it too";
  d.os = "darwin";
  // With sys gone the files are as they were for the first check, which gave true, so the false
  // below comes from the os alone.
  fs::remove_all(dir_ + "/sys");
  EXPECT_FALSE(d.entryHomeOnly(home_entry, env));
}

TEST_F(TerminfoTest, OverridesTermAndProbeEnv) {
  struct Case {
    const char* out;
    bool want;
  };
  // The keyword matches in any case and TERM may follow other assignments, but the variable name
  // is case-sensitive and the value must match whole: xterm-256color-x is no match.
  const Case cases[] = {
      {"user me\nsetenv TERM=xterm-256color\n", true},
      {"  SetEnv FOO=1 TERM=xterm-256color  \n", true},
      {"setenv TERM=xterm-256color-x\n", false},
      {"setenv term=xterm-256color\n", false},
      {"setenv\n", false},
      {"sendenv TERM=xterm-256color\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(overridesTerm(c.out), c.want) << c.out;
  // An entry without an equals sign, "Term", is dropped as well; the others keep their order and
  // the new TERM goes last.
  EXPECT_EQ(probeEnv({"term=x", "A=1", "TERM=y", "Term", "B=2"}),
            (environ::List{"A=1", "B=2", "TERM=xterm-jov"}));
}

TEST_F(TerminfoTest, ProbeWithFakeSSH) {
  // Answers the -G call and exits, so whatever follows it in a script serves only the version
  // call.
  const std::string kG = "[ \"$1\" = -G ] && { echo \"setenv TERM=xterm-256color\"; exit 0; }\n";
  struct Case {
    const char* name;
    std::string script;
    Guard guard;
    std::string detail;
  };
  // A version problem outranks a -G problem: the 8.6 script gives no override either, yet the
  // verdict is ssh-too-old. 10.0 needs a numeric comparison, as text it would sort below 8.7. A
  // version found on stderr counts even if the run exits 255. The last script answers only if TERM
  // is xterm-jov and the host argument ends in .invalid.
  const Case cases[] = {
      {"8.6", "echo 'OpenSSH_8.6p1, LibreSSL 3.3.6' >&2\n", kGuardSSHTooOld,
       "this ssh is OpenSSH_8.6p1, LibreSSL 3.3.6, and SetEnv TERM needs OpenSSH 8.7 or later"},
      {"8.7", kG + "echo OpenSSH_8.7p1 >&2\n", kGuardActive, ""},
      {"10.0", kG + "echo OpenSSH_10.0p2 >&2\n", kGuardActive, ""},
      {"no digits", "echo OpenSSH_x >&2\n", kGuardSSHTooOld,
       "ssh -V named no OpenSSH version, and SetEnv TERM needs 8.7 or later"},
      {"failing run with a version", kG + "echo OpenSSH_9.2p1 >&2; exit 255\n", kGuardActive, ""},
      {"failing run, silent", "exit 3\n", kGuardSSHTooOld, "ssh -V failed: exit status 3"},
      {"version hangs", "exec /bin/sleep 30\n", kGuardSSHTooOld, "ssh -V did not finish within 300ms"},
      {"-G hangs", "[ \"$1\" = -G ] && exec /bin/sleep 30\necho OpenSSH_9.2p1 >&2\n", kGuardAbsent,
       "ssh -G did not finish within 300ms"},
      {"-G fails", "[ \"$1\" = -G ] && exit 255\necho OpenSSH_9.2p1 >&2\n", kGuardAbsent,
       "ssh -G failed: exit status 255"},
      {"-G passes TERM", "[ \"$1\" = -G ] && { echo \"sendenv TERM\"; exit 0; }\necho OpenSSH_9.2p1 >&2\n",
       kGuardAbsent, "ssh -G would forward TERM unchanged"},
      {"-G sees the probe environment",
       "[ \"$1\" = -G ] && { [ \"$TERM\" = xterm-jov ] && [ \"$2\" != \"${2%.invalid}\" ] && "
       "echo 'setenv TERM=xterm-256color'; exit 0; }\necho OpenSSH_9.2p1 >&2\n",
       kGuardActive, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decider d = Decider();
    // The detail strings quote this limit, so "within 300ms" in the table must change with it.
    d.probe_limit = 300ms;
    environ::List env = FakeSSH(c.script);
    env.push_back("term=lower");
    const auto start = std::chrono::steady_clock::now();
    auto [guard, detail] = d.probe(base::Background(), env);
    // The hanging scripts sleep for 30 seconds, so finishing under 5 shows the command was killed,
    // not waited for. Their exec makes the sleeper the very process that was started.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(guard, c.guard) << guard.String();
    EXPECT_EQ(detail, c.detail);
  }
}

TEST_F(TerminfoTest, DecideWithAnInstalledEntry) {
  decider d = Decider();
  ASSERT_FALSE(Install(dir_ + "/home/.terminfo"));
  // The PATH directory does not exist, so no ssh is found, and the guard is satisfied because
  // nothing could carry the name away.
  const environ::List no_ssh = {"HOME=" + dir_ + "/home", "PATH=" + dir_ + "/empty"};
  Decision got = d.decide(base::Background(), "auto", no_ssh);
  EXPECT_EQ(got.Term, "xterm-jov");
  EXPECT_EQ(got.Guard, kGuardNoSSHClient);
  EXPECT_EQ(got.Reason, "the entry is installed and the ssh guard is no-ssh-client");
  EXPECT_EQ(got.EntryPath, dir_ + "/home/.terminfo/x/xterm-jov");
  EXPECT_TRUE(got.EntryHomeOnly);
  EXPECT_TRUE(got.Examined());

  // The entry is still installed under this home, so the fallback is due to the ssh version alone.
  environ::List old = FakeSSH("echo OpenSSH_8.1p1 >&2\n");
  got = d.decide(base::Background(), "", old);
  EXPECT_EQ(got.Term, "xterm-256color");
  EXPECT_EQ(got.Reason, "this ssh client is too old to obey the guard");

  got = d.decide(base::Background(), "", {"HOME=" + dir_ + "/nohome"});
  EXPECT_EQ(got.Term, "xterm-256color");
  EXPECT_EQ(got.Reason, "the xterm-jov entry is not installed on this host");
  ASSERT_TRUE(got.SearchedDirs.has_value());
  EXPECT_EQ(*got.SearchedDirs, (std::vector<std::string>{dir_ + "/nohome/.terminfo", dir_ + "/sys"}));
  EXPECT_TRUE(got.EntryPath.empty());
}

// The real ssh, given a configuration that carries the guard, is "active".
TEST_F(TerminfoTest, RealSSHWithTheGuard) {
  auto ssh = base::LookPath("ssh");
  if (!ssh) GTEST_SKIP() << "no ssh client";
  const std::string conf = Write("ssh_config", "Host *\n  SetEnv TERM=xterm-256color\n");
  // Only the script written to bin/ssh matters here; the returned environment is unused. The
  // wrapper puts -F first, so ssh reads this configuration in place of the user's own.
  FakeSSH("exec " + *ssh + " -F " + conf + " \"$@\"\n");
  decider d = Decider();
  auto [guard, detail] = d.probe(base::Background(), {"PATH=" + dir_ + "/bin", "HOME=" + dir_});
  EXPECT_EQ(guard, kGuardActive) << detail;
}

TEST_F(TerminfoTest, InstallAndIsInstalled) {
  const std::string ti = dir_ + "/ti";
  EXPECT_FALSE(IsInstalled(ti));
  ASSERT_FALSE(Install(ti));
  const auto files = entryFiles(ti);
  EXPECT_EQ(files, (std::vector<std::string>{ti + "/x/xterm-jov", ti + "/78/xterm-jov", ti + "/j/jov",
                                             ti + "/6a/jov"}));
  // Inode numbers tell a file left alone from one replaced, which size and content cannot.
  std::map<std::string, ino_t> inodes;
  for (const auto& f : files) {
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), Compiled().size());
    inodes[f] = st.st_ino;
  }
  EXPECT_TRUE(IsInstalled(ti));
  ASSERT_FALSE(Install(ti));
  for (const auto& f : files) {
    struct stat st;
    ::stat(f.c_str(), &st);
    EXPECT_EQ(st.st_ino, inodes[f]) << "a second Install rewrote " << f;
  }
  {
    // Opening for both reading and writing does not truncate, so the file keeps its size and inode
    // and only a content comparison can notice the change. The enclosing block closes the stream
    // before the check.
    std::fstream f(files[2], std::ios::in | std::ios::out | std::ios::binary);
    // The names begin at byte 12, so byte 20 is the "v" of xterm-jov.
    f.seekp(20);
    f.put('\x7f');
  }
  EXPECT_FALSE(IsInstalled(ti));
  ASSERT_FALSE(Install(ti));
  EXPECT_TRUE(IsInstalled(ti));
  for (const auto& f : files) {
    struct stat st;
    ::stat(f.c_str(), &st);
    // Checks both directions at once: the damaged file must have a new inode and the other three
    // must keep theirs.
    EXPECT_EQ(st.st_ino != inodes[f], f == files[2]) << f;
  }
  // A file a byte longer than the entry is not the entry.
  std::ofstream(files[1], std::ios::app) << 'x';
  EXPECT_FALSE(IsInstalled(ti));
}

TEST_F(TerminfoTest, FifoIsRefusedNotWaitedOn) {
  const std::string ti = dir_ + "/ti";
  ASSERT_FALSE(Install(ti));
  const std::string f = entryFiles(ti)[0];
  ASSERT_EQ(::unlink(f.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
  EXPECT_FALSE(IsInstalled(ti));
  ASSERT_FALSE(Install(ti));
  EXPECT_TRUE(IsInstalled(ti));
}

TEST_F(TerminfoTest, CompiledEntryMatchesTheSource) {
  const std::string_view bin = Compiled();
  ASSERT_GT(bin.size(), 12u);
  // The magic is stored low byte first: 0432 octal is 0x011A, so the file starts with 0x1A, 0x01.
  EXPECT_EQ(static_cast<unsigned char>(bin[0]) | (static_cast<unsigned char>(bin[1]) << 8), 0432);
  // The names follow the 12-byte header: 17 characters and a NUL. The explicit length keeps that
  // NUL, which a plain literal would lose.
  EXPECT_EQ(bin.substr(12, 18), std::string_view("xterm-jov|jov|Jov\0", 18));
  EXPECT_NE(Source().find("\nxterm-jov|jov|Jov,\n"), std::string_view::npos);

  auto infocmp = base::LookPath("infocmp");
  if (!infocmp) GTEST_SKIP() << "no infocmp";
  const std::string ti = dir_ + "/ti";
  ASSERT_FALSE(Install(ti));
  std::string dumped, diff;
  // Without -x infocmp leaves out the extended capabilities; -A makes it read the entry from the
  // scratch directory.
  base::Cmd dump = base::Command(*infocmp, {"-x", "-A", ti, "xterm-jov"});
  dump.stdout_ = base::Stream::Capture(&dumped);
  ASSERT_FALSE(dump.Run());
  const std::string dumped_path = Write("dumped.src", dumped);
  const std::string source_path = Write("source.src", std::string(Source()));
  base::Cmd cmp = base::Command(*infocmp, {"-x", "-F", source_path, dumped_path});
  cmp.stdout_ = base::Stream::Capture(&diff);
  ASSERT_FALSE(cmp.Run());
  EXPECT_NE(diff.find("The following entries are equivalent:\nxterm-jov = xterm-jov"), std::string::npos) << diff;
  EXPECT_NE(diff.find("Differing entries:\n"), std::string::npos) << diff;
  // The heading is 19 bytes with its newline; nothing after it means infocmp found no difference
  // between source and compiled entry.
  EXPECT_EQ(diff.substr(diff.find("Differing entries:\n") + 19), "") << diff;
}

TEST_F(TerminfoTest, Capabilities) {
  std::map<std::string, std::string> caps;
  for (const Capability& c : Capabilities()) caps[c.name] = c.value;
  const std::map<std::string, std::string> want = {
      {"am", ""},
      {"Tc", ""},
      {"colors", "256"},
      {"pairs", "32767"},
      {"Pst", "\x1b]7501;%p1%s\x1b\\"},
      {"Smulx", "\x1b[4:%p1%dm"},
      {"Sync", "\x1b[?2026%?%p1%{1}%-%tl%eh%;"},
      {"bel", "\x07"},
      {"dsl", "\x1b]2;\x07"},
      {"kbs", "\x7f"},
      {"Se", "\x1b[2 q"},
      {"kf63", "\x1b[1;4R"},
      {"kUP7", "\x1b[1;7A"},
      {"smcup", "\x1b[?1049h"},
  };
  for (const auto& [name, value] : want) {
    // Presence is checked first because indexing the map would insert an empty value, and a
    // missing boolean such as "am" would then pass.
    ASSERT_TRUE(caps.count(name)) << name;
    EXPECT_EQ(caps[name], value) << name;
  }
  for (const char* key : {"kUP", "kDN", "kLFT", "kRIT", "kHOM", "kEND", "kIC", "kDC", "kNXT", "kPRV"}) {
    // Ten keys with six endings each, such as kUP and kUP3 to kUP7.
    for (const char* suffix : {"", "3", "4", "5", "6", "7"}) EXPECT_TRUE(caps.count(std::string(key) + suffix)) << key << suffix;
  }
  for (int i = 1; i <= 63; ++i) EXPECT_TRUE(caps.count("kf" + std::to_string(i))) << i;

  // The comma in the comment line ends no field, and the escaped one stays in x. In y, \0 becomes
  // byte 0x80, \101 is octal for "A" and ^G is byte 7. Hexadecimal 0x10 is reported as decimal 16,
  // gone@ is left out, and the second w wins.
  const auto parsed = ParseSource(
      "# comment, with a comma\nt|test,\n\tx=a\\,b, y=\\0\\101^G,\n  z#0x10, gone@, w=1, w=2,\n");
  std::map<std::string, std::string> got;
  for (const Capability& c : parsed) got[c.name] = c.value;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"x", "a,b"}, {"y", "\x80" "A\x07"}, {"z", "16"}, {"w", "2"}}));
}

}  // namespace
}  // namespace internal::terminfo

namespace internal::terminfo {
namespace {

// The account's guard, written by sshconfig and included from the file the
// loopback fixture's ssh wrapper hands to ssh with -F, makes the verdict
// "active", so a terminal gets xterm-jov.
TEST_F(TerminfoTest, TheAccountsGuardIncludedThroughTheFixtureWrapperIsActive) {
  auto sshd = sshtest::Sshd::Start();
  if (!sshd) GTEST_SKIP() << sshd.error().message();
  const std::string home = dir_ + "/home";
  sshconfig::Paths paths{.ConfigDir = home + "/.config/jov", .SSHDir = home + "/.ssh"};
  ASSERT_FALSE(sshconfig::Setup{.paths = paths}.WriteGuard().err);
  ASSERT_FALSE(Install(home + "/.terminfo"));
  // The fixture's directory comes first so that ssh resolves to its wrapper, not to the one in
  // /usr/bin.
  const environ::List env = {"PATH=" + (*sshd)->BinDir() + ":/usr/bin:/bin", "HOME=" + home};
  decider d = Decider();

  // Without the include, ssh forwards the name.
  Decision got = d.decide(base::Background(), "", env);
  // The guard file has been written by now, but nothing includes it, so it has no effect yet.
  EXPECT_EQ(got.Guard, kGuardAbsent) << got.GuardDetail;
  EXPECT_EQ(got.Term, "xterm-256color");

  // Read before the file is reopened below, since that truncates it.
  auto cfg = base::ReadFile((*sshd)->ClientConfig());
  ASSERT_TRUE(cfg);
  // The include goes at the top: ssh keeps the first value it finds for an option, and an Include
  // placed after a Host line would apply only to that block.
  std::ofstream((*sshd)->ClientConfig(), std::ios::trunc) << sshconfig::IncludeLine(paths.GuardFile()) << "\n" << *cfg;
  got = d.decide(base::Background(), "", env);
  EXPECT_EQ(got.Guard, kGuardActive) << got.GuardDetail;
  EXPECT_EQ(got.Term, "xterm-jov");
  // The fixture's own hosts still answer through the edited file.
  auto out = base::ReadFile((*sshd)->ClientConfig());
  EXPECT_TRUE(out && out->starts_with("Include \"" + paths.GuardFile() + "\"\n"));
}

}  // namespace
}  // namespace internal::terminfo
