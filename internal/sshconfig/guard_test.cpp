/*
 * Checks the ssh guard on three levels: the exact text it generates, the edits it makes to files,
 * and what a prober or the real ssh client reports about the result. File tests run on the
 * GuardFilesTest fixture, whose temporary tree stands in for the configuration directory, the
 * account's .ssh and the machine's drop-in directory. The golden test spells out the generated
 * text literally, and later tests compare files with GuardFileContent and SystemFileContent, so
 * those comparisons rest on it. GuardRealSSHTest extends the fixture with a client and skips its
 * tests when none can be created. Many tests run in stages over the same files, so their steps
 * depend on order.
 */
#include "internal/sshconfig/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "base/sync/context.h"

namespace internal::sshconfig {
namespace {

// Any read failure becomes the text "<missing>", so a comparison fails with a readable message,
// and an absent file stays distinct from an empty one, which gives "".
std::string Slurp(const std::string& path) {
  auto d = base::ReadFile(path);
  return d ? *d : std::string("<missing>");
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that cannot be
// examined gives 0, which none of the expected modes equals. The mask 07777 keeps the setuid,
// setgid and sticky bits, so an unexpected one shows up too.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every test gets its own directory tree, and only its root exists at first: the code under test
// must create the parents it needs. SystemConfig stays empty, so a test that wants a main file
// edited has to set it in a copy of the paths.
class GuardFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/jov-guard-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    paths_.ConfigDir = dir_ + "/config/jov";
    paths_.SSHDir = dir_ + "/home/.ssh";
    paths_.SystemFile = dir_ + "/etc/ssh/ssh_config.d/50-jov.conf";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Creates the parent directories, replaces the whole file and then sets the mode with chmod, so
  // the process's umask has no influence on it.
  void Put(const std::string& path, const std::string& text, unsigned mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Binary mode writes CRLF and LF bytes as given. The temporary stream is destroyed at the end
    // of this statement, which flushes and closes the file before anything reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
  }
  // No file named like a temporary one is left beside path.
  void ExpectNoTempFiles(const std::string& dir) {
    // With an error_code, a directory that cannot be opened yields no entries, so the check passes
    // for one that does not exist.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      // A digit in the name marks a temporary file. This suits directories holding names such as
      // ssh_config, terminfo-hosts or config, but would report 50-jov.conf, so the drop-in's
      // directory must not be passed here. Just the last path component is tested, so digits in
      // the random root name do no harm.
      const std::string name = e.path().filename();
      EXPECT_EQ(name.find_first_of("0123456789"), std::string::npos) << "left behind: " << name;
    }
  }

  std::string dir_;
  Paths paths_;
};

// The comment block that opens every account guard, byte for byte. It names the hosts file on a
// line of its own, so the golden test must pass exactly that path.
constexpr std::string_view kGuardHead =
    "# Written by \"jov terminfo setup\". Jov owns this file and rewrites it, so\n"
    "# edits made here are lost. Remove it with \"jov terminfo remove\".\n"
    "#\n"
    "# Jov terminals may set TERM=xterm-jov. A host that has no terminfo entry by\n"
    "# that name cannot run curses programs at all, so announce xterm-256color to\n"
    "# every host except the ones recorded in\n"
    "# /h/.config/jov/terminfo-hosts\n"
    "# as having the entry. Jov copies that list into the Match line below whenever\n"
    "# it changes the file. After editing the file by hand, run \"jov terminfo setup\"\n"
    "# to copy it again. Outside a Jov terminal this block does nothing.\n"
    "\n";

// Pins the generated text literally. A change of wording here also means that guards already
// written by the program no longer equal the wanted bytes and count as stale.
TEST(GuardTextTest, GoldenGuardFiles) {
  const std::string hosts = "/h/.config/jov/terminfo-hosts";
  auto none = GuardFileContent(hosts, {});
  ASSERT_TRUE(none) << none.error().message();
  // Without recorded hosts the Match line needs no host criterion. The x before $TERM keeps a word
  // on the left of the comparison when TERM is empty or unset, so the shell test stays well formed
  // and is simply false.
  EXPECT_EQ(*none, std::string(kGuardHead) +
                       "Match exec \"/bin/sh -c '[ x$TERM = xxterm-jov ]'\"\n"
                       "    SetEnv TERM=xterm-256color\n");
  // Unusable records and case duplicates never reach the match line.
  auto two = GuardFileContent(hosts, {"a", " B ", "A", "bad/host"});
  ASSERT_TRUE(two) << two.error().message();
  // " B " is trimmed but keeps its case, "A" falls away as a variant of the earlier "a", and
  // "bad/host" is unusable, which leaves !a,!B. The closing * is needed because an ssh pattern
  // list made up of negated patterns alone never matches.
  EXPECT_EQ(*two, std::string(kGuardHead) +
                      "Match host !a,!B,* exec \"/bin/sh -c '[ x$TERM = xxterm-jov ]'\"\n"
                      "    SetEnv TERM=xterm-256color\n");

  // ch is the character as the message shows it: in quotes and escaped, so a newline appears as a
  // backslash and an n.
  struct Bad {
    std::string path, ch;
  };
  for (const Bad& b : {Bad{"/h/a\"b/hosts", "\"\\\"\""}, Bad{"C:\\Users\\x\\hosts", "\"\\\\\""},
                       Bad{"/h/100%/hosts", "\"%\""}, Bad{"/h/a\nb/hosts", "\"\\n\""}}) {
    // The host list is empty here, so the refusal depends on the path of the hosts file alone.
    auto got = GuardFileContent(b.path, {});
    ASSERT_FALSE(got) << b.path;
    EXPECT_EQ(got.error().message(), "ssh guard: cannot use " + base::Quote(b.path) +
                                         " in ssh configuration, because it contains " + b.ch +
                                         " (set XDG_CONFIG_HOME to use a configuration directory without it)");
  }

  // The tilde sits inside the sh -c command, so the shell expands it for whichever account runs
  // ssh. When that account has a guard file there, the second test fails, the Match does not apply
  // and the drop-in sets nothing. The path is fixed text and does not follow XDG_CONFIG_HOME.
  EXPECT_EQ(SystemFileContent(),
            "# Installed by Jov for every account on this machine.\n"
            "#\n"
            "# Jov terminals may set TERM=xterm-jov. A host that has no terminfo entry by\n"
            "# that name cannot run curses programs at all, so announce xterm-256color to\n"
            "# every host. An account that runs \"jov terminfo setup\" gets a guard of its\n"
            "# own in ~/.config/jov/ssh_config, which lets through the hosts the account\n"
            "# records as having the entry, and this block leaves the decision to it.\n"
            "# Outside a Jov terminal this block does nothing.\n"
            "\n"
            "Match exec \"/bin/sh -c '[ x$TERM = xxterm-jov ] && [ ! -f ~/.config/jov/ssh_config ]'\"\n"
            "    SetEnv TERM=xterm-256color\n");

  // Quotes and backslashes inside the path each gain a backslash, while the space needs none
  // because the whole path is quoted.
  EXPECT_EQ(IncludeLine("/h/my \"x\"\\cfg"), "Include \"/h/my \\\"x\\\"\\\\cfg\"");
  // The drop-in's own name is replaced by *.conf, so the line covers its neighbours in that
  // directory as well.
  EXPECT_EQ(SystemIncludeLine("/etc/ssh/ssh_config.d/50-jov.conf"), "Include \"/etc/ssh/ssh_config.d/*.conf\"");
  EXPECT_EQ(String(IncludeStatus::AlreadyFirst), "already first");
  EXPECT_EQ(String(IncludeStatus::Absent), "absent");
  // 9 lies beyond the last enumerator, Absent = 6, and so takes the numeric form.
  EXPECT_EQ(String(IncludeStatus(9)), "IncludeStatus(9)");
}

TEST(GuardTextTest, DefaultPathsFollowTheEnvironment) {
  const char* old_home = std::getenv("HOME");
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // The values are copied before setenv changes the environment, which may invalidate what getenv
  // returned. Afterwards the old pointers serve just as null checks, telling an unset variable
  // from an empty one.
  const std::string saved_home = old_home ? old_home : "", saved_xdg = old_xdg ? old_xdg : "";
  ::setenv("HOME", "/h", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  auto p = DefaultPaths();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GuardFile(), "/h/.config/jov/ssh_config");
  EXPECT_EQ(p->HostsFile(), "/h/.config/jov/terminfo-hosts");
  EXPECT_EQ(p->UserConfigFile(), "/h/.ssh/config");
  EXPECT_EQ(p->SystemFile, "/etc/ssh/ssh_config.d/50-jov.conf");
  // By default there is no main file to edit, so the system include operations are refused until a
  // caller names one.
  EXPECT_EQ(p->SystemConfig, "");
  ::setenv("XDG_CONFIG_HOME", "/x", 1);
  // XDG_CONFIG_HOME replaces ~/.config, and "/jov" is still appended.
  EXPECT_EQ(DefaultPaths()->GuardFile(), "/x/jov/ssh_config");
  ::setenv("HOME", "", 1);
  // An empty HOME is an error even while XDG_CONFIG_HOME is set.
  auto none = DefaultPaths();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("locating the home directory: ")) << none.error().message();
  // The environment belongs to the whole process and later tests see it. A variable that was unset
  // is unset again, because an empty value would mean something else, as the empty HOME above
  // shows.
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

// Covers the full life of both files: created, left alone when current, kept by a dry run,
// removed, and found absent the second time.
TEST_F(GuardFilesTest, WriteAndRemoveGuardAndDropIn) {
  sshconfig::Setup s{.paths = paths_};
  auto first = s.WriteGuard();
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_TRUE(first.changed);
  // No hosts file exists yet, and that counts as an empty list rather than a failure.
  EXPECT_EQ(Slurp(paths_.GuardFile()), *GuardFileContent(paths_.HostsFile(), {}));
  EXPECT_EQ(ModeOf(paths_.GuardFile()), 0644u);
  EXPECT_EQ(ModeOf(paths_.ConfigDir), 0755u);
  ExpectNoTempFiles(paths_.ConfigDir);
  struct stat before {};
  ::stat(paths_.GuardFile().c_str(), &before);
  auto again = s.WriteGuard();
  EXPECT_FALSE(again.changed);
  struct stat after {};
  ::stat(paths_.GuardFile().c_str(), &after);
  // An atomic replacement creates the new file while the old one still exists, so it must have
  // another inode. The same inode therefore proves that nothing was replaced, which comparing
  // contents could not show.
  EXPECT_EQ(before.st_ino, after.st_ino) << "an up-to-date guard was rewritten";

  // A hosts path ssh cannot carry fails the write and leaves nothing.
  sshconfig::Setup bad{.paths = {.ConfigDir = dir_ + "/50%"}};
  auto refused = bad.WriteGuard();
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err.message().starts_with("ssh guard: cannot use ")) << refused.err.message();
  // The text is generated before the directory is made, so a refused path does not even leave an
  // empty directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/50%"));

  EXPECT_TRUE(s.WriteSystemFile().changed);
  EXPECT_EQ(Slurp(paths_.SystemFile), SystemFileContent());
  EXPECT_EQ(ModeOf(paths_.SystemFile), 0644u);
  EXPECT_FALSE(s.WriteSystemFile().changed);

  // A dry run answers changed == true, as the real removal would, yet the file has to be there
  // afterwards for the real removal below to report a change as well.
  sshconfig::Setup dry{.paths = paths_, .DryRun = true};
  EXPECT_TRUE(dry.RemoveGuard().changed);
  EXPECT_TRUE(std::filesystem::exists(paths_.GuardFile()));
  EXPECT_TRUE(s.RemoveGuard().changed);
  EXPECT_FALSE(std::filesystem::exists(paths_.GuardFile()));
  EXPECT_FALSE(s.RemoveGuard().changed);
  EXPECT_TRUE(s.RemoveSystemFile().changed);
  EXPECT_FALSE(s.RemoveSystemFile().changed);
  // A dangling link is a file to remove, not a missing one.
  ::symlink("/nonexistent", paths_.GuardFile().c_str());
  EXPECT_TRUE(s.RemoveGuard().changed);
  // exists() follows links and would be false for a dangling one even if it were still there, so
  // the link itself is examined.
  EXPECT_FALSE(std::filesystem::is_symlink(paths_.GuardFile()));
}

// Runs each include operation on a prepared file and compares the status, the reason and every
// byte of the file afterwards.
TEST_F(GuardFilesTest, IncludeEditTable) {
  const std::string g = paths_.GuardFile();
  const std::string inc = "Include \"" + g + "\"";
  const std::string cmt = "# Added by \"jov terminfo setup\". Remove it with \"jov terminfo remove\".";
  const std::string sys_inc = "Include \"" + dir_ + "/etc/ssh/ssh_config.d/*.conf\"";
  // This marker decides what a system removal may touch: an identical Include line without it
  // above stays and the result is Absent. The account's removal does not need its marker and takes
  // the Include line either way.
  const std::string sys_cmt =
      "# Added by \"jov terminfo setup --system\". Remove it with \"jov terminfo remove --system\".";
  enum Op { kAdd, kRemove, kAddSystem, kRemoveSystem };
  // One edit: the file before, the operation, and the expected outcome. The trailing flags default
  // to a plain, writable file and a real run.
  struct Case {
    std::string name;
    Op op;
    std::optional<std::string> before;  // nullopt: no file
    IncludeStatus want;
    std::string after;  // the whole file afterwards
    bool dry = false;
    // The contents go into a separate file and the configuration path becomes a link to it.
    bool symlink = false;
    bool not_writable = false;
    // Stays empty unless the expected status is Skipped.
    std::string reason;
  };
  // Existing includes are looked for before links and permissions matter, so a linked or
  // unwritable file that already has the line reports its position, and Skipped appears when a
  // write would be needed. Inserted lines take the file's own line ending. An include below a Host
  // line is reported as NotFirst and not moved, since ssh would apply it within that block only. A
  // line naming a second path is kept on removal, because dropping it would also drop the other
  // file.
  const std::vector<Case> cases = {
      {"missing file", kAdd, std::nullopt, IncludeStatus::Added, cmt + "\n" + inc + "\n"},
      {"crlf file", kAdd, "Host x\r\n  User y\r\n", IncludeStatus::Added,
       cmt + "\r\n" + inc + "\r\nHost x\r\n  User y\r\n"},
      {"no final newline", kAdd, "Host x", IncludeStatus::Added, cmt + "\n" + inc + "\nHost x"},
      {"comments first", kAdd, "\n# mine\n  \t\n" + inc + "\nHost *\n", IncludeStatus::AlreadyFirst,
       "\n# mine\n  \t\n" + inc + "\nHost *\n"},
      {"host block above", kAdd, "Host x\n  User y\n" + inc + "\n", IncludeStatus::NotFirst,
       "Host x\n  User y\n" + inc + "\n"},
      {"dry run", kAdd, "Host x\n", IncludeStatus::Added, "Host x\n", true},
      {"symlink with include at top", kAdd, inc + "\n", IncludeStatus::AlreadyFirst, inc + "\n", false, true},
      {"symlink without include", kAdd, "Host x\n", IncludeStatus::Skipped, "Host x\n", false, true, false,
       "it is a symbolic link, so a dotfile manager probably owns it"},
      {"not writable", kAdd, "Host x\n", IncludeStatus::Skipped, "Host x\n", false, false, true,
       "it is not writable by this account"},
      {"not writable, include there", kAdd, "Host x\n" + inc + "\n", IncludeStatus::NotFirst,
       "Host x\n" + inc + "\n", false, false, true},
      {"remove with comment, crlf", kRemove, "# top\r\n" + cmt + "\r\n" + inc + "\r\nHost x\r\n",
       IncludeStatus::Removed, "# top\r\nHost x\r\n"},
      {"remove without comment", kRemove, "Host x\n" + inc + "\nHost y", IncludeStatus::Removed, "Host x\nHost y"},
      {"remove absent", kRemove, "Host x\n", IncludeStatus::Absent, "Host x\n"},
      {"remove a two-path include", kRemove, "Include \"" + g + "\" ~/.ssh/other\n", IncludeStatus::Absent,
       "Include \"" + g + "\" ~/.ssh/other\n"},
      {"remove dry run", kRemove, cmt + "\n" + inc + "\n", IncludeStatus::Removed, cmt + "\n" + inc + "\n", true},
      {"remove from a symlink", kRemove, inc + "\n", IncludeStatus::Skipped, inc + "\n", false, true, false,
       "it is a symbolic link, so a dotfile manager probably owns it"},
      {"system add", kAddSystem, "Host *\n  SendEnv LANG\n", IncludeStatus::Added,
       sys_cmt + "\n" + sys_inc + "\nHost *\n  SendEnv LANG\n"},
      {"system include of the file itself", kAddSystem,
       "Include " + dir_ + "/etc/ssh/ssh_config.d/50-jov.conf\n", IncludeStatus::AlreadyFirst,
       "Include " + dir_ + "/etc/ssh/ssh_config.d/50-jov.conf\n"},
      {"system remove without comment", kRemoveSystem, sys_inc + "\n", IncludeStatus::Absent, sys_inc + "\n"},
      {"system remove with comment", kRemoveSystem, "x\n  " + sys_cmt + "  \n" + sys_inc + "\ny\n",
       IncludeStatus::Removed, "x\ny\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts from nothing. A link left by an earlier case would make the next symlink
    // call fail, and old contents would spoil the cases that begin without a file.
    std::filesystem::remove_all(dir_ + "/home", ec);
    std::filesystem::remove_all(dir_ + "/real", ec);
    Paths p = paths_;
    // The main file is placed below home, so the cleanup above covers it too.
    p.SystemConfig = dir_ + "/home/etc-ssh_config";
    const bool system = c.op == kAddSystem || c.op == kRemoveSystem;
    const std::string file = system ? p.SystemConfig : p.UserConfigFile();
    if (c.before) {
      if (c.symlink) {
        Put(dir_ + "/real/config", *c.before);
        // Put made the directory of the link's target, and the link itself needs its own directory
        // to exist.
        std::filesystem::create_directories(p.SSHDir);
        ::symlink((dir_ + "/real/config").c_str(), file.c_str());
      } else {
        // 0640 differs from the 0600 given to a new file, so the mode check below can tell kept
        // bits from default ones.
        Put(file, *c.before, 0640);
      }
    }
    sshconfig::Setup s{.paths = p, .DryRun = c.dry};
    // In the other cases writable stays empty and Setup uses its ordinary access check.
    if (c.not_writable) s.writable = [](const std::string&) { return false; };
    IncludeResult r;
    switch (c.op) {
      case kAdd: r = s.AddInclude(); break;
      case kRemove: r = s.RemoveInclude(); break;
      case kAddSystem: r = s.AddSystemInclude(); break;
      case kRemoveSystem: r = s.RemoveSystemInclude(); break;
    }
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(String(r.status), String(c.want));
    EXPECT_EQ(r.reason, c.reason);
    if (!c.before && c.dry) {
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    EXPECT_EQ(Slurp(file), c.after);
    if (c.symlink) {
      // Renaming a temporary file over the path would have turned the link into a regular file,
      // which the contents alone would not reveal.
      EXPECT_TRUE(std::filesystem::is_symlink(file));
    } else if (!c.before) {
      // A configuration file and ssh directory created by the program are private to the account.
      EXPECT_EQ(ModeOf(file), 0600u);
      EXPECT_EQ(ModeOf(p.SSHDir), 0700u);
    } else {
      // Since a replacement is a new file, the old mode has to be carried over to it explicitly.
      EXPECT_EQ(ModeOf(file), 0640u) << "the file's own bits are kept";
    }
    ExpectNoTempFiles(base::Dir(file));
  }

  // paths_ has no SystemConfig, so both operations fail with the sentinel instead of returning a
  // status such as Absent.
  sshconfig::Setup none{.paths = paths_};
  EXPECT_TRUE(base::Is(none.AddSystemInclude().err, ErrNoSystemConfig));
  EXPECT_TRUE(base::Is(none.RemoveSystemInclude().err, ErrNoSystemConfig));
}

TEST(IncludeLinesTest, Reader) {
  using W = std::vector<std::string>;
  struct Case {
    std::string line;
    W paths;
  };
  // The keyword must come first, in any case, and be a whole word, so "Includes" and "Host
  // include" give nothing. Blanks or one = separate it from its paths, and a trailing \r is not
  // part of a path. A closing quote ends a path even without a blank after it, so "/b c"x gives
  // two. An unclosed quote discards the whole line.
  const Case cases[] = {
      {"Include /a", {"/a"}},
      {"  \tinclude\t/a /b", {"/a", "/b"}},
      {"INCLUDE=\"/my dir/cfg\"", {"/my dir/cfg"}},
      {"Include = /a\r", {"/a"}},
      {"Include \"/a\" \"/b c\"x", {"/a", "/b c", "x"}},
      {"Include \"/unclosed /a", {}},
      {"Includes /a", {}},
      {"Include", {}},
      {"Include   ", {}},
      {"# Include /a", {}},
      {"Host include", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(guardfile::IncludePaths(c.line), c.paths);
  }
  // Lines keep their own terminators, and joining gives the bytes back.
  const std::string text = "a\r\nb\n\nc\r\nd";
  auto lines = guardfile::SplitLines(text);
  // The blank line counts as a line with empty text, giving a, b, the blank one, c and d. Keeping
  // each terminator with its line is what lets an edit preserve a file that mixes CRLF and LF.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].end, "\r\n");
  EXPECT_EQ(lines[1].end, "\n");
  EXPECT_EQ(lines[4].end, "");
  EXPECT_EQ(guardfile::JoinLines(lines), text);
}

// Follows the hosts file through additions and removals, first without a guard and then with one
// that has to keep up.
TEST_F(GuardFilesTest, HostsTable) {
  const std::string hosts = paths_.HostsFile();
  // No guard file: only the hosts file is written.
  auto added = AddHost(hosts, "  box.example  ");
  ASSERT_FALSE(added.err) << added.err.message();
  EXPECT_TRUE(added.changed);
  EXPECT_EQ(Slurp(hosts), "box.example\n");
  // The list is private to the account, while the guard generated from it is written with mode
  // 0644.
  EXPECT_EQ(ModeOf(hosts), 0600u);
  EXPECT_FALSE(std::filesystem::exists(paths_.GuardFile()));
  // A case duplicate is not added and the file is left alone.
  auto dup = AddHost(hosts, "BOX.example");
  EXPECT_FALSE(dup.changed);
  EXPECT_FALSE(dup.err);

  // CRLF, comments, blank lines and a missing final ending.
  Put(hosts, "# mine\r\n\r\nalpha\r\n  spaced  \r\nBeta", 0600);
  ASSERT_TRUE(AddHost(hosts, "gamma").changed);
  // "Beta" had no line ending. It receives CRLF, the ending the file uses, before the new line is
  // appended; otherwise the two names would run together.
  EXPECT_EQ(Slurp(hosts), "# mine\r\n\r\nalpha\r\n  spaced  \r\nBeta\r\ngamma\r\n");
  auto recs = ReadHosts(hosts);
  ASSERT_TRUE(recs);
  // Comments and blank lines are no records, but the blanks around "spaced" are kept: trimming is
  // left to guardHosts.
  EXPECT_EQ(*recs, (std::vector<std::string>{"alpha", "  spaced  ", "Beta", "gamma"}));
  ASSERT_TRUE(RemoveHost(hosts, "BETA").changed);
  EXPECT_EQ(Slurp(hosts), "# mine\r\n\r\nalpha\r\n  spaced  \r\ngamma\r\n");
  EXPECT_FALSE(RemoveHost(hosts, "nothere").changed);
  // Every case variant goes.
  Put(hosts, "a\nA\n# a\nb\n", 0600);
  ASSERT_TRUE(RemoveHost(hosts, "a").changed);
  // "# a" survives because whole lines are compared, not words within them.
  EXPECT_EQ(Slurp(hosts), "# a\nb\n");

  // Validation, in order, naming the first offending byte.
  struct Bad {
    std::string host, msg;
  };
  // The two sides of the length limit: 1022 bytes pass and 1023 are refused.
  const std::string long1022(1022, 'h'), long1023(1023, 'h');
  EXPECT_TRUE(validHost(long1022));
  // The order of the checks shows in the messages: "#x" is refused as a comment although # is not
  // an allowed character either, and "a/b@c" names the slash because it comes first. The accented
  // letter takes two bytes, c3 a9, and the message names the first of them, escaped, while the
  // host itself is printed unchanged.
  const Bad bads[] = {
      {"   ", "invalid host: it is blank"},
      {"#x", "invalid host: \"#x\" begins with #, which is a comment in this file"},
      {long1023, "invalid host: \"" + long1023 + "\" is longer than 1022 bytes, which ssh cannot compare"},
      {"a/b@c", "invalid host: \"a/b@c\" contains \"/\", and a host may use only letters, digits, '.', '-', '_' and ':'"},
      {"u@h", "invalid host: \"u@h\" contains \"@\", and a host may use only letters, digits, '.', '-', '_' and ':'"},
      {"h\xc3\xa9", "invalid host: \"h\xc3\xa9\" contains \"\\xc3\", and a host may use only letters, digits, '.', "
                    "'-', '_' and ':'"},
  };
  for (const Bad& b : bads) {
    // Shortened so that the host of 1023 bytes does not flood the trace.
    SCOPED_TRACE(b.host.substr(0, 20));
    auto r = AddHost(hosts, b.host);
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(base::Is(r.err, ErrInvalidHost));
    EXPECT_EQ(r.err.message(), b.msg);
  }

  // With a guard, every change brings it up to date, and only when its bytes
  // differ.
  Put(hosts, "", 0600);
  sshconfig::Setup s{.paths = paths_};
  ASSERT_TRUE(s.WriteGuard().changed);
  // The guard exists now, so this one call updates both files.
  ASSERT_TRUE(AddHost(hosts, "a").changed);
  EXPECT_EQ(Slurp(paths_.GuardFile()), *GuardFileContent(hosts, {"a"}));
  // Held open, the first guard's inode cannot be reused by a later one, so
  // a rewrite always shows as another inode.
  struct stat before {};
  const int first = ::open(paths_.GuardFile().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ::fstat(first, &before);
  // A comment changes the list but not the guard text.
  Put(hosts, "a\n# note\nbad/one\n", 0600);
  // "A-other" is no variant of "a", since names are compared whole. Put changed the list without
  // touching the guard, and this call generates the guard from the complete list, leaving out the
  // comment and "bad/one".
  ASSERT_TRUE(AddHost(hosts, "A-other").changed);
  EXPECT_EQ(Slurp(paths_.GuardFile()), *GuardFileContent(hosts, {"a", "A-other"}));
  ASSERT_TRUE(RemoveHost(hosts, "A-other").changed);
  struct stat mid {};
  ::stat(paths_.GuardFile().c_str(), &mid);
  // The trailing blank is trimmed before the comparison, so the host is already recorded.
  ASSERT_TRUE(AddHost(hosts, "a ").changed == false);
  Put(hosts, "a\n# note\nbad/one\nzz\n", 0600);
  // "zz" was put into the list by hand and never reached the guard. Removing it changes the list,
  // but the guard text is that for "a" both before and after.
  ASSERT_TRUE(RemoveHost(hosts, "zz").changed);
  struct stat after {};
  ::stat(paths_.GuardFile().c_str(), &after);
  EXPECT_EQ(mid.st_ino, after.st_ino) << "a guard with the same bytes was rewritten";
  // Shows that the inode comparison above can detect a rewrite at all: between the two readings
  // the guard was replaced when "A-other" came and went.
  EXPECT_NE(before.st_ino, mid.st_ino);
  ::close(first);

  auto [usable, unusable] = guardHosts({"a", " b ", "B", "x/y", "A"});
  // "B" and "A" are dropped as variants of earlier names and appear in neither list, so the two
  // sizes need not add up to the number of records.
  EXPECT_EQ(usable, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(unusable, (std::vector<std::string>{"x/y"}));
}

// The hosts file is written before the guard is refreshed, so a failure in the second step must
// not hide that the first one took effect.
TEST_F(GuardFilesTest, AFailedGuardRefreshStillReportsTheChange) {
  sshconfig::Setup s{.paths = paths_};
  ASSERT_TRUE(s.WriteGuard().changed);
  // The guard becomes a directory: reading it fails.
  std::filesystem::remove(paths_.GuardFile());
  // Reading a directory fails for root too, which removing read permission would not achieve.
  std::filesystem::create_directories(paths_.GuardFile());
  auto r = AddHost(paths_.HostsFile(), "box");
  EXPECT_TRUE(r.changed);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.message().starts_with("reading " + paths_.GuardFile() + ": ")) << r.err.message();
  EXPECT_EQ(Slurp(paths_.HostsFile()), "box\n");
}

// A scripted prober, to see which probes ran.
class FakeProber : public Prober {
 public:
  std::string Path() const override { return "/fake/ssh"; }
  // Records the host and terminal of each call before deciding whether to fail, so a failing probe
  // is counted too. The configuration file is not recorded: probes that differ in that alone look
  // the same in calls.
  base::Result<Resolved> Resolve(const base::Context&, const Request& req) const override {
    calls.push_back(req.Host + " " + req.Term);
    // fail_at is the number of calls that succeed first. With 1, the first call passes, and the
    // second makes the size 2 > 1 and fails. A negative value turns failing off.
    if (fail_at >= 0 && int(calls.size()) > fail_at) {
      return base::Unexpected(base::Errorf("ssh -G {}: {}", req.Host, base::New("exit status 255")));
    }
    return Resolved(downgrade ? "setenv TERM=xterm-256color\n" : "user x\n");
  }
  openssh::Version Version(const base::Context&) const override { return openssh::ParseVersion("OpenSSH_9.2p1"); }
  // Mutable because Prober's methods are const.
  mutable std::vector<std::string> calls;
  int fail_at = -1;
  bool downgrade = false;
};

// Builds up one installation step by step and diagnoses it after each change, first without a
// client and then with scripted probes. The files of one stage are the starting point of the next.
TEST_F(GuardFilesTest, DiagnoseStatesAndPredicates) {
  // Nothing installed, no client.
  Diagnosis d = Diagnose(base::Background(), dir_ + "/home", nullptr, "", paths_);
  ASSERT_FALSE(d.Err) << d.Err.message();
  EXPECT_EQ(d.GuardState, "missing");
  EXPECT_EQ(d.SystemState, "missing");
  // For a diagnosis "added" means that no include was found, so AddInclude would add one. Nothing
  // is written.
  EXPECT_EQ(String(d.Include), "added");
  // Without a SystemConfig there is no main file to look into, so the state remains unknown.
  EXPECT_EQ(String(d.SystemInclude), "unknown");
  EXPECT_FALSE(d.HasClient);
  EXPECT_FALSE(d.Downgraded);
  // Derived from the home argument and not from ConfigDir, which lies elsewhere in this fixture,
  // because the drop-in tests a fixed place below the home directory.
  EXPECT_EQ(d.SystemGuardDefersTo, dir_ + "/home/.config/jov/ssh_config");
  EXPECT_FALSE(d.SystemGuardDefers());
  EXPECT_FALSE(d.AccountGuardIgnored());

  // A guard one byte off is stale; hosts and unusable records are listed; a
  // guard that hands %h to a shell is reported.
  Put(paths_.HostsFile(), "a\nx/y\n");
  // A single extra space at the end suffices, since the state comes from comparing all bytes.
  Put(paths_.GuardFile(), *GuardFileContent(paths_.HostsFile(), {"a"}) + " ");
  Put(paths_.SystemFile, "Match host * exec \"check %h\"\n  SetEnv TERM=xterm-256color\n");
  d = Diagnose(base::Background(), dir_ + "/home", nullptr, "", paths_);
  EXPECT_EQ(d.GuardState, "stale");
  EXPECT_EQ(d.SystemState, "stale");
  EXPECT_EQ(d.Hosts, (std::vector<std::string>{"a", "x/y"}));
  EXPECT_EQ(d.UnusableHosts, (std::vector<std::string>{"x/y"}));
  // The account's guard also has an exec, but its command contains neither %h nor %n, so just the
  // drop-in is listed.
  EXPECT_EQ(d.UnsafeGuards, (std::vector<std::string>{paths_.SystemFile}));

  // The account's guard at the drop-in's fixed place without its include is
  // ignored by ssh.
  Paths home_paths = paths_;
  // Moves the configuration directory to the place the drop-in looks at, so that writing the
  // account's guard makes the drop-in stand back.
  home_paths.ConfigDir = dir_ + "/home/.config/jov";
  home_paths.SSHDir = dir_ + "/home/.ssh";
  ASSERT_TRUE(sshconfig::Setup{.paths = home_paths}.WriteGuard().changed);
  d = Diagnose(base::Background(), dir_ + "/home", nullptr, "", home_paths);
  EXPECT_EQ(d.GuardState, "current");
  EXPECT_TRUE(d.SystemGuardDefers());
  // The worst combination: the guard's presence silences the drop-in, yet no include makes ssh
  // read the guard, so neither takes effect. Adding the include below resolves it.
  EXPECT_TRUE(d.AccountGuardIgnored());
  EXPECT_FALSE(d.AccountGuardInEffect());
  ASSERT_EQ(sshconfig::Setup{.paths = home_paths}.AddInclude().status, IncludeStatus::Added);
  d = Diagnose(base::Background(), dir_ + "/home", nullptr, "", home_paths);
  EXPECT_TRUE(d.AccountGuardInEffect());
  EXPECT_FALSE(d.AccountGuardIgnored());

  // A main file to edit: its include is read, a missing one counts as empty.
  home_paths.SystemConfig = dir_ + "/etc/ssh/ssh_config";
  ASSERT_TRUE(sshconfig::Setup{.paths = home_paths}.WriteSystemFile().changed);
  d = Diagnose(base::Background(), dir_ + "/home", nullptr, "", home_paths);
  // The main file does not exist yet, which is no error; an empty file has no include either.
  EXPECT_EQ(String(d.SystemInclude), "added");
  EXPECT_FALSE(d.SystemGuardInEffect());
  Put(home_paths.SystemConfig, "Host *\nInclude " + dir_ + "/etc/ssh/ssh_config.d/*.conf\n");
  d = Diagnose(base::Background(), dir_ + "/home", nullptr, "", home_paths);
  EXPECT_EQ(String(d.SystemInclude), "not first");
  // An include that is not first still counts as in effect for the drop-in. "Host *" above it
  // matches every host, so ssh does read the included files here.
  EXPECT_TRUE(d.SystemGuardInEffect());

  // The probes run in order, the recorded host's only with records, and the
  // first error stops the rest, the external search too.
  FakeProber fake;
  // A private TMPDIR makes any temporary guard left behind by the diagnosis visible as an entry in
  // an otherwise empty directory.
  const std::string tmp = dir_ + "/tmp";
  std::filesystem::create_directories(tmp);
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  d = Diagnose(base::Background(), dir_ + "/home", &fake, "", paths_);
  if (old_tmp) ::setenv("TMPDIR", saved_tmp.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary guard stayed behind";
  ASSERT_FALSE(d.Err) << d.Err.message();
  EXPECT_TRUE(d.HasClient);
  EXPECT_EQ(d.ClientPath, "/fake/ssh");
  EXPECT_EQ(d.ClientVersion.Minor, 2);
  EXPECT_EQ(d.RecordedHost, "a");
  // The first two probes tell a downgrade for this terminal from one for every terminal. The third
  // asks about "a", the first usable record, and the fourth tests the guard on its own.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{std::string(ProbeHost) + " xterm-jov",
                                                 std::string(ProbeHost) + " xterm-256color", "a xterm-jov",
                                                 std::string(ProbeHost) + " xterm-jov",
                                                 // The external-guard search; no downgrade ends it.
                                                 std::string(ProbeHost) + " xterm-jov"}));
  FakeProber failing;
  // The first probe succeeds and the second, for the ordinary terminal type, fails.
  failing.fail_at = 1;
  d = Diagnose(base::Background(), dir_ + "/home", &failing, "", paths_);
  ASSERT_TRUE(d.Err);
  EXPECT_EQ(d.Err.message(), std::string("ssh -G ") + std::string(ProbeHost) + ": exit status 255");
  EXPECT_EQ(failing.calls.size(), 2u);
  // Results of the failed probe and of those after it keep their initial values, so a caller has
  // to look at Err before reading them as answers.
  EXPECT_FALSE(d.Unconditional);
  EXPECT_TRUE(d.RecordedHost.empty());
  // A hosts file that cannot be read stops at once.
  std::filesystem::remove(paths_.HostsFile());
  std::filesystem::create_directories(paths_.HostsFile());
  d = Diagnose(base::Background(), dir_ + "/home", &fake, "", paths_);
  ASSERT_TRUE(d.Err);
  EXPECT_TRUE(d.Err.message().starts_with("reading " + paths_.HostsFile())) << d.Err.message();
  // Even the state of the guard is left unset, because judging whether it is current needs the
  // list of hosts first.
  EXPECT_EQ(d.GuardState, "");
}

TEST(HostToShellTest, MatchExecLines) {
  struct Case {
    std::string text;
    bool want;
  };
  // A line counts when its first word is Match, it has an exec criterion, and %h or %n follows.
  // Keywords may be in any case and be joined by =, but the tokens are case-sensitive, so %H and
  // %N do not count. The guard's own Match line is among the negatives, which keeps the program
  // from reporting itself.
  const Case cases[] = {
      {"Match exec \"check %h\"\n", true},
      {"  match\thost x EXEC \"run %n\"\n", true},
      {"Match=exec \"x %h\"", true},
      {"Match exec \"/bin/sh -c '[ x$TERM = xxterm-jov ]'\"\n", false},
      {"Match exec \"X %H %N\"\n", false},
      {"Host %h exec\n", false},
      {"# Match exec %h\n", false},
      {"Matches exec %h\n", false},
  };
  char tmpl[] = "/tmp/jov-hostshell-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string f = std::string(tmpl) + "/c";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The stream closes at the end of the statement, so the complete text is on disk before the
    // check reads it.
    std::ofstream(f, std::ios::trunc) << c.text;
    EXPECT_EQ(passesHostToShell(f), c.want);
  }
  EXPECT_FALSE(passesHostToShell(std::string(tmpl) + "/none"));
  std::filesystem::remove_all(tmpl);
}

// The real client, reading -F files.
class GuardRealSSHTest : public GuardFilesTest {
 protected:
  // The base SetUp runs first, so the directory exists when the client is looked for. GTEST_SKIP
  // returns from here and the test body does not run, which is why the bodies may use client_
  // without a null check; TearDown still removes the directory.
  void SetUp() override {
    GuardFilesTest::SetUp();
    auto c = NewClient();
    if (!c) GTEST_SKIP() << c.error().message();
    client_ = std::make_unique<Client>(*c);
  }
  // Asks ssh how it would treat one host from one terminal type, reading the given file. A failed
  // probe is recorded as a test failure and also gives false, so an EXPECT_FALSE on the result
  // cannot quietly pass because of an error.
  bool Downgrades(const std::string& host, const std::string& term, const std::string& file) {
    auto r = client_->Resolve(base::Background(), {.Host = host, .Term = term, .ConfigFile = file});
    EXPECT_TRUE(r) << r.error().message();
    return r && r->DowngradesTERM();
  }
  std::unique_ptr<Client> client_;
};

// Checks that ssh itself reads the generated text as intended, which comparing strings cannot
// show. The guard file is handed over directly, so no Include line is involved.
TEST_F(GuardRealSSHTest, TheGuardDowngradesOnlyThisSystemsTerminalsAndLetsRecordedHostsThrough) {
  ASSERT_TRUE(AddHost(paths_.HostsFile(), "a").changed);
  ASSERT_TRUE(AddHost(paths_.HostsFile(), "b").changed);
  ASSERT_TRUE(sshconfig::Setup{.paths = paths_}.WriteGuard().changed);
  const std::string g = paths_.GuardFile();
  EXPECT_TRUE(Downgrades(std::string(ProbeHost), "xterm-jov", g));
  EXPECT_FALSE(Downgrades(std::string(ProbeHost), "xterm-256color", g));
  EXPECT_FALSE(Downgrades("a", "xterm-jov", g));
  EXPECT_FALSE(Downgrades("B", "xterm-jov", g)) << "ssh compares host patterns without regard to case";
  // "c" is not recorded, so the closing * of the pattern list catches it.
  EXPECT_TRUE(Downgrades("c", "xterm-jov", g));
  // The drop-in stands back for an account with its own guard at the fixed
  // place; this test's HOME has none.
  ASSERT_TRUE(sshconfig::Setup{.paths = paths_}.WriteSystemFile().changed);
  EXPECT_TRUE(Downgrades(std::string(ProbeHost), "xterm-jov", paths_.SystemFile));
  EXPECT_FALSE(Downgrades(std::string(ProbeHost), "xterm-256color", paths_.SystemFile));

  // Verify reads the config through the client on PATH.
  auto [v, err] = Verify(base::Background(), g);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(v.Downgrades);
  EXPECT_TRUE(v.Client.Known());
  EXPECT_TRUE(v.SupportsSetEnv());
  // ssh fails on a named configuration file that does not exist. The version is still filled in,
  // so a caller can report the client beside the error.
  auto [v2, err2] = Verify(base::Background(), dir_ + "/none");
  EXPECT_TRUE(err2);
  EXPECT_FALSE(v2.Downgrades);
  EXPECT_TRUE(v2.Client.Known());

  auto [ver, accepts] = ClientReadsGuard(base::Background(), client_.get());
  EXPECT_TRUE(ver.Known());
  EXPECT_TRUE(accepts);
  // Without a prober the version is unknown, and an unknown version counts as accepting the guard.
  auto [unknown, accepts_none] = ClientReadsGuard(base::Background(), nullptr);
  EXPECT_FALSE(unknown.Known());
  EXPECT_TRUE(accepts_none);
}

// Rewrites the account's configuration for each stage and asks whether something other than the
// account's own guard handles TERM.
TEST_F(GuardRealSSHTest, FindExternalGuard) {
  // A module's guard, included from a package manager's share directory.
  const std::string module = dir_ + "/nix/share/jov/ssh_config.d/guard.conf";
  Put(module, "Match exec \"/bin/sh -c '[ x$TERM = xxterm-jov ]'\"\n    SetEnv TERM=xterm-256color\n");
  const std::string cfg = paths_.UserConfigFile();
  Put(cfg, "Include \"" + module + "\"\nHost *\n  ServerAliveInterval 5\n");
  // The empty file name selects the configuration under paths_, so the search stays inside the
  // temporary tree.
  auto found = FindExternalGuard(base::Background(), client_.get(), "", paths_);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->InEffect);
  // The path comes back without the quotes it has in the Include line.
  EXPECT_EQ(found->IncludePath, module);

  // A plain setting for every terminal is no guard.
  Put(cfg, "SetEnv TERM=xterm-256color\n");
  found = FindExternalGuard(base::Background(), client_.get(), "", paths_);
  ASSERT_TRUE(found) << found.error().message();
  // This setting also changes TERM for a terminal that announces another type, and that difference
  // between terminals is what makes a guard.
  EXPECT_FALSE(found->InEffect);

  // The account's own guard is not an external one.
  ASSERT_TRUE(sshconfig::Setup{.paths = paths_}.WriteGuard().changed);
  Put(cfg, "Include " + paths_.GuardFile() + "\n");
  found = FindExternalGuard(base::Background(), client_.get(), "", paths_);
  ASSERT_TRUE(found);
  // ssh does downgrade through this include, so the search has to discount the account's own guard
  // and not just look at the outcome.
  EXPECT_FALSE(found->InEffect);

  // No client, or no file: not in effect.
  EXPECT_FALSE(FindExternalGuard(base::Background(), nullptr, cfg, paths_)->InEffect);
  EXPECT_FALSE(FindExternalGuard(base::Background(), client_.get(), dir_ + "/none", paths_)->InEffect);
  // A file ssh refuses gives the probe error.
  Put(cfg, "NoSuchKeyword yes\n");
  // ssh rejects an unknown keyword, and that is passed on as an error: "no guard found" would be a
  // wrong answer when the question could not be asked.
  found = FindExternalGuard(base::Background(), client_.get(), "", paths_);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with("ssh -G ")) << found.error().message();
}

TEST_F(GuardRealSSHTest, DiagnoseWithTheRealClient) {
  ASSERT_TRUE(AddHost(paths_.HostsFile(), "a").changed);
  sshconfig::Setup s{.paths = paths_};
  ASSERT_TRUE(s.WriteGuard().changed);
  ASSERT_EQ(s.AddInclude().status, IncludeStatus::Added);
  // The configuration file is named explicitly because an empty name would let ssh read its usual
  // files, and the result would depend on the machine running the test.
  Diagnosis d = Diagnose(base::Background(), dir_ + "/home", client_.get(), paths_.UserConfigFile(), paths_);
  ASSERT_FALSE(d.Err) << d.Err.message();
  EXPECT_EQ(d.GuardState, "current");
  EXPECT_EQ(String(d.Include), "already first");
  EXPECT_TRUE(d.AccountGuardInEffect());
  EXPECT_TRUE(d.HasClient);
  EXPECT_EQ(d.ClientPath, client_->Path());
  EXPECT_TRUE(d.ClientVersion.Known());
  EXPECT_TRUE(d.Downgraded);
  EXPECT_FALSE(d.Unconditional);
  EXPECT_EQ(d.RecordedHost, "a");
  // Host "a" is exempted by !a in the guard's Match line, although the probe host is downgraded
  // from the same terminal.
  EXPECT_FALSE(d.RecordedHostDowngraded);
  EXPECT_TRUE(d.GuardWorksAlone);
  EXPECT_FALSE(d.ExternalGuardInEffect);

  // A setting for every host downgrades both terminal types.
  Put(paths_.UserConfigFile(), "SetEnv TERM=xterm-256color\n");
  // Put replaced the whole file, so the Include line is gone and the plain setting is what ssh
  // reads. It exempts no host, so even the recorded one is downgraded.
  d = Diagnose(base::Background(), dir_ + "/home", client_.get(), paths_.UserConfigFile(), paths_);
  ASSERT_FALSE(d.Err) << d.Err.message();
  EXPECT_TRUE(d.Downgraded);
  EXPECT_TRUE(d.Unconditional);
  EXPECT_TRUE(d.RecordedHostDowngraded);

  // A file ssh refuses: the first probe's error, nothing after it.
  Put(paths_.UserConfigFile(), "NoSuchKeyword yes\n");
  d = Diagnose(base::Background(), dir_ + "/home", client_.get(), paths_.UserConfigFile(), paths_);
  ASSERT_TRUE(d.Err);
  EXPECT_TRUE(d.Err.message().starts_with("ssh -G " + std::string(ProbeHost) + ": ")) << d.Err.message();
  EXPECT_FALSE(d.Downgraded);
  EXPECT_FALSE(d.GuardWorksAlone);
  EXPECT_TRUE(d.RecordedHost.empty());
}

}  // namespace
}  // namespace internal::sshconfig
