/*
 * Exercises the skill and hook file operations on a real temporary directory tree. The fixture
 * gives a test a fresh root and a strict umask; the test lays out files with put, calls a
 * function, then compares error text, permission bits and directory listings, where a stray
 * temporary file shows up as an extra name. Write failures are injected through a process-wide
 * callback that must be cleared before a write that should succeed. Permission failures are
 * produced in a forked child that has given up root.
 */
#include "internal/agentharness/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"

namespace internal::agentharness {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class FilesDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "jov-agentfiles-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);  // the dropped child must reach it
    // Under 077 a plain create would give 0700 where 0755 is wanted and 0600 where 0644 is, so the
    // mode checks pass only if the code sets the bits itself.
    oldMask_ = ::umask(077);       // modes must not depend on the umask
  }
  void TearDown() override {
    ::umask(oldMask_);
    // An ASSERT can leave a test early with its callback still installed, and the next test's
    // writes would then go through it.
    base::detail::SetAtomicWriteFault(nullptr);
    std::error_code ec;
    // A test may leave directories at 0555, in which an ordinary user cannot delete entries. An
    // entry is opened up before the walk goes into it.
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator(); ++it) {
      ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(root_, ec);
  }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  // Writes in place, without a rename: an existing file keeps its bits, and a new one gets 0600
  // from the umask. Tests that need other bits call chmod afterwards.
  void put(std::string_view rel, std::string_view data) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << data;
  }
  std::string get(std::string_view rel) const {
    auto d = base::ReadFile(path(rel));
    return d ? *d : "<" + d.error().message() + ">";
  }
  static mode_t mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Directory iteration has no defined order, hence the sort. Hidden names are included, so a
  // leftover temporary file would be seen.
  static Names names(const std::string& dir) {
    Names out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
  mode_t oldMask_ = 0;
};

// Byte order puts SKILL.md before docs and ref.md, so an installer that just followed
// FileTree::Walk would write it first; the test of the write order relies on that.
Skill skill() {
  Skill s;
  s.Name = "jov";
  s.Marker = "<!-- jov -->";
  s.Files.Add("SKILL.md", "# Jov\n<!-- jov -->\n");
  s.Files.Add("docs/guide.md", "guide\n");
  s.Files.Add("ref.md", "ref\n");
  return s;
}

TEST_F(FilesDir, SkillStates) {
  const Skill s = skill();
  struct Row {
    const char* name;
    std::function<void()> setup;
    State want;
  };
  const std::string dir = path("skill");
  // The rows share one directory and run in order, each on what the one before left: "a file
  // missing" needs the installation made two rows earlier. Moving or dropping a row changes what
  // later ones test.
  const std::vector<Row> rows = {
      {"no directory", [] {}, State::missing},
      {"no SKILL.md", [&] { put("skill/ref.md", "ref\n"); }, State::missing},
      {"all files equal", [&] { ASSERT_FALSE(writeSkill(dir, s)); }, State::current},
      {"a file of the user's beside them", [&] { put("skill/mine.md", "x"); }, State::current},
      {"a file missing", [&] { fs::remove(path("skill/docs/guide.md")); }, State::outdated},
      {"a file differs", [&] {
         ASSERT_FALSE(writeSkill(dir, s));
         put("skill/ref.md", "old");
       }, State::outdated},
      {"SKILL.md differs", [&] {
         ASSERT_FALSE(writeSkill(dir, s));
         // Differs from the shipped text but still holds the marker, so it is outdated; the last
         // row differs too, but without the marker, and is foreign.
         put("skill/SKILL.md", "<!-- jov -->");
       },
       State::outdated},
      {"SKILL.md without the marker", [&] { put("skill/SKILL.md", "# Someone else's\n"); }, State::foreign},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.setup();
    const SkillState st = skillState(dir, s);
    EXPECT_EQ(st.State, row.want);
    EXPECT_FALSE(st.Err);
  }
  fs::remove_all(dir);
  // A directory in SKILL.md's place makes the read fail with something other than "not found",
  // which must not pass for missing.
  fs::create_directories(path("skill/SKILL.md"));
  const SkillState st = skillState(dir, s);
  EXPECT_EQ(st.State, State::unreadable);
  EXPECT_EQ(st.Err.message(), "read " + path("skill/SKILL.md") + ": is a directory");
}

// The callback captures nothing, so it reaches the test's log through this pointer. It refers to a
// local vector and may be used only while that test runs.
std::vector<std::string>* faultLog = nullptr;

TEST_F(FilesDir, WriteSkillOrderModesAndRemoval) {
  const Skill s = skill();
  std::vector<std::string> log;
  faultLog = &log;
  base::detail::SetAtomicWriteFault([](base::detail::AtomicWriteStep step, const std::string& temp) -> base::Error {
    if (step == base::detail::AtomicWriteStep::kWrite) faultLog->push_back(temp);
    return {};
  });
  const std::string dir = path("a/skills/jov");
  ASSERT_FALSE(writeSkill(dir, s));
  base::detail::SetAtomicWriteFault(nullptr);
  ASSERT_EQ(log.size(), 3u);
  // A temporary name is a dot, the final name, a varying part and ".tmp". The first group is
  // greedy, so ".guide.md.x1.tmp" gives "guide.md" and not "guide".
  const std::regex temp(R"(.*/\.([^/]+)\.[^/]+\.tmp$)");
  Names order;
  for (const auto& t : log) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t, m, temp)) << t;
    order.push_back(m[1]);
  }
  EXPECT_EQ(order, (Names{"guide.md", "ref.md", "SKILL.md"}));
  for (const char* d : {"a", "a/skills", "a/skills/jov", "a/skills/jov/docs"}) EXPECT_EQ(mode(path(d)), 0755u) << d;
  for (const char* f : {"a/skills/jov/SKILL.md", "a/skills/jov/docs/guide.md"}) EXPECT_EQ(mode(path(f)), 0644u) << f;
  EXPECT_EQ(skillState(dir, s).State, State::current);

  // The user's file keeps docs, and docs keeps the skill directory, yet the removal reports no
  // error. Once that file is gone, a second removal with no skill files left to delete takes both
  // directories but not their parent.
  put("a/skills/jov/docs/mine.md", "the user's");
  ASSERT_FALSE(removeSkill(dir, s));
  EXPECT_EQ(names(dir), Names{"docs"});
  EXPECT_EQ(names(dir + "/docs"), Names{"mine.md"});
  fs::remove(dir + "/docs/mine.md");
  ASSERT_FALSE(removeSkill(dir, s));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(path("a/skills")));
  // Never installed: nothing to do, and no error.
  EXPECT_FALSE(removeSkill(path("none/jov"), s));
}

TEST_F(FilesDir, WriteSkillStopsBeforeSkillMd) {
  // A file of the skill cannot be written: SKILL.md never is, so the skill
  // stays missing and the next installation starts over.
  const Skill s = skill();
  // A file cannot be renamed over a directory, so ref.md fails after docs/guide.md has had its
  // turn.
  fs::create_directories(path("skill/ref.md/x"));
  base::Error err = writeSkill(path("skill"), s);
  ASSERT_TRUE(err);
  EXPECT_EQ(skillState(path("skill"), s).State, State::missing);
  fs::remove_all(path("skill"));
  put("skill", "");  // a file where the directory goes
  err = writeSkill(path("skill"), s);
  EXPECT_EQ(err.message(), "mkdir " + path("skill") + ": not a directory");
}

TEST_F(FilesDir, MkdirAll) {
  put("file", "x");
  base::Error err = mkdirAll(path("file"), 0755);
  EXPECT_EQ(err.message(), "mkdir " + path("file") + ": not a directory");
  EXPECT_EQ(base::ErrnoOf(err), ENOTDIR);
  err = mkdirAll(path("file/below"), 0755);
  EXPECT_EQ(err.message(), "mkdir " + path("file") + ": not a directory");
  EXPECT_FALSE(mkdirAll(path("x/y/z"), 0750));
  EXPECT_EQ(mode(path("x/y/z")), 0750u);
  // An existing directory is success, with or without a trailing slash.
  EXPECT_FALSE(mkdirAll(path("x/y/z"), 0750));
  EXPECT_FALSE(mkdirAll(path("x/y/z/"), 0750));
}

TEST_F(FilesDir, PruneEmptyDirsStaysBelowTheTop) {
  struct Row {
    const char* name;
    std::vector<std::string> dirs, files;
    std::string from, top;
    Names left;  // what is below root afterwards, as "a", "a/b"
  };
  // No row expects an error, even for a start that is outside the top or missing. In the last row
  // a/b/gone does not exist, but its empty parent a/b is still removed. The ab row needs whole
  // path elements compared: as plain text "ab/c" starts with "a".
  for (const Row& r : std::vector<Row>{
           {"empty up to the top", {"a/b/c"}, {}, "a/b/c", "a", {"a"}},
           {"stops at a folder that holds a file", {"a/b/c"}, {"a/b/x"}, "a/b/c", "a", {"a", "a/b", "a/b/x"}},
           {"stops at a folder that holds a folder", {"a/b/c", "a/keep"}, {}, "a/b/c", "a", {"a", "a/keep"}},
           {"the top itself stays", {"a"}, {}, "a", "a", {"a"}},
           {"a folder outside the top is not touched", {"a", "z/y"}, {}, "z/y", "a", {"a", "z", "z/y"}},
           {"a name that only starts like the top", {"a", "ab/c"}, {}, "ab/c", "a", {"a", "ab", "ab/c"}},
           {"a missing start climbs on", {"a/b"}, {}, "a/b/gone", "a", {"a"}},
       }) {
    SCOPED_TRACE(r.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& d : r.dirs) fs::create_directories(path(d));
    for (const auto& f : r.files) put(f, "x");
    EXPECT_FALSE(pruneEmptyDirs(path(r.from), path(r.top)));
    Names left;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      left.push_back(e.path().string().substr(root_.size() + 1));
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, r.left);
  }
}

TEST_F(FilesDir, RemoveHookFileLeavesALink) {
  put("real.json", "{}\n");
  fs::create_symlink("real.json", path("link.json"));
  // False without an error means the link was left alone; true means no file remains at the path,
  // which also covers one that was gone before the call.
  auto r = removeHookFile(path("link.json"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::is_symlink(path("link.json")));
  r = removeHookFile(path("real.json"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(path("real.json")));
  r = removeHookFile(path("real.json"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << "already gone is gone";
}

TEST_F(FilesDir, ResolveLinks) {
  put("file", "x");
  // A chain of n links from l<n> down to l1, which leads to the file.
  auto chain = [&](int n, const std::string& prefix) {
    for (int i = 1; i <= n; ++i) {
      const std::string to = i == 1 ? "../file" : prefix + std::to_string(i - 1);
      fs::create_directories(path("links"));
      fs::create_symlink(to, path("links/" + prefix + std::to_string(i)));
    }
    return path("links/" + prefix + std::to_string(n));
  };
  auto ok = resolveLinks(chain(39, "a"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, path("file"));
  // 39 links resolve and 40 are refused, which fixes the boundary. The error names the path
  // reached at the limit: 40 hops from b40 pass b39 down to b1 and end at the file.
  auto tooMany = resolveLinks(chain(40, "b"));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), path("file") + ": too many levels of symbolic links");
  fs::create_symlink("loop2", path("links/loop1"));
  // One link is relative and the other absolute, so both kinds are followed. From loop1 an even
  // number of hops, 40, comes back to loop1, the name in the error.
  fs::create_symlink(path("links/loop1"), path("links/loop2"));
  auto loop = resolveLinks(path("links/loop1"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), path("links/loop1") + ": too many levels of symbolic links");
  // A link that leads nowhere resolves to where it leads.
  fs::create_symlink("sub/new.json", path("links/dangling"));
  EXPECT_EQ(*resolveLinks(path("links/dangling")), path("links/sub/new.json"));
  EXPECT_EQ(*resolveLinks(path("nothing")), path("nothing"));
}

TEST_F(FilesDir, WriteHookFiles) {
  // A new file: 0600 in new 0755 directories.
  ASSERT_FALSE(writeHookFile(path("home/.agent/settings.json"), "{}\n"));
  EXPECT_EQ(mode(path("home/.agent")), 0755u);
  EXPECT_EQ(mode(path("home/.agent/settings.json")), 0600u);
  EXPECT_EQ(get("home/.agent/settings.json"), "{}\n");

  // A link stays a link; the file it leads to keeps its bits.
  put("dotfiles/settings.json", "{\"old\":1}");
  ::chmod(path("dotfiles/settings.json").c_str(), 0640);
  fs::create_directories(path("home/.other"));
  fs::create_symlink("../../dotfiles/settings.json", path("home/.other/settings.json"));
  ASSERT_FALSE(writeHookFile(path("home/.other/settings.json"), "{\"new\":1}"));
  EXPECT_TRUE(fs::is_symlink(path("home/.other/settings.json")));
  EXPECT_EQ(get("dotfiles/settings.json"), "{\"new\":1}");
  EXPECT_EQ(mode(path("dotfiles/settings.json")), 0640u);
  EXPECT_EQ(names(path("dotfiles")), Names{"settings.json"});

  // A link to a file not there yet makes it where the link leads.
  fs::create_symlink("../elsewhere/hooks.json", path("home/hooks.json"));
  ASSERT_FALSE(writeHookFile(path("home/hooks.json"), "{}"));
  EXPECT_EQ(get("elsewhere/hooks.json"), "{}");

  auto loop = [&] {
    fs::create_symlink("l2", path("home/l1"));
    fs::create_symlink("l1", path("home/l2"));
    return writeHookFile(path("home/l1"), "{}");
  }();
  EXPECT_EQ(loop.message(), path("home/l1") + ": too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(path("home/l1")));

  // A directory where the file should be.
  fs::create_directories(path("home/dir.json"));
  EXPECT_TRUE(writeHookFile(path("home/dir.json"), "{}"));
  EXPECT_TRUE(fs::is_directory(path("home/dir.json")));
}

TEST_F(FilesDir, ReadHookFiles) {
  auto missing = readHookFile(path("none.json"), *JSONHooks());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*(*missing)->Bytes(), "");
  put("bad.json", "{\"hooks\": [");
  auto bad = readHookFile(path("bad.json"), *JSONHooks());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(path("bad.json") + ": ")) << bad.error().message();
  EXPECT_TRUE(bad.error().message().ends_with("; fix it or edit it by hand")) << bad.error().message();
  put("array.json", "[]");
  EXPECT_EQ(readHookFile(path("array.json"), *JSONHooks()).error().message(),
            path("array.json") + ": the file is not a JSON object; fix it or edit it by hand");
  fs::create_directories(path("dir.json"));
  EXPECT_EQ(readHookFile(path("dir.json"), *JSONHooks()).error().message(),
            "read " + path("dir.json") + ": is a directory");
  // Ten megabytes of members parse and stay as they were.
  std::string big = "{";
  // The comma goes before each member but the first, so the text is valid JSON wherever the size
  // limit stops the loop: {"k0":0,"k1":1}.
  for (int i = 0; big.size() < 10'000'000; ++i) big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  big += "}";
  put("big.json", big);
  auto doc = readHookFile(path("big.json"), *JSONHooks());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)->Bytes()->size(), big.size());
}

TEST_F(FilesDir, ReplaceFileFaultsLeaveTheOldFile) {
  using Step = base::detail::AtomicWriteStep;
  for (const Step step : {Step::kWrite, Step::kSync, Step::kRename}) {
    SCOPED_TRACE(static_cast<int>(step));
    put("d/settings.json", "old");
    // Static, so that the callback can read it without a capture. It is assigned separately
    // because a static's initialiser would run on the first pass only.
    static Step failing;
    failing = step;
    base::detail::SetAtomicWriteFault([](Step s, const std::string&) -> base::Error {
      if (s == failing) return base::New("injected");
      return {};
    });
    base::Error err = replaceFile(path("d/settings.json"), "new", 0644);
    base::detail::SetAtomicWriteFault(nullptr);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("injected"), std::string::npos) << err.message();
    EXPECT_EQ(get("d/settings.json"), "old");
    EXPECT_EQ(names(path("d")), Names{"settings.json"});
  }
  // 0604 can come neither from the old file, which has 0600, nor from the umask, so it shows that
  // perm was applied as given.
  ASSERT_FALSE(replaceFile(path("d/settings.json"), "new", 0604));
  EXPECT_EQ(get("d/settings.json"), "new");
  EXPECT_EQ(mode(path("d/settings.json")), 0604u);
}

// Runs fn in a child that cannot write where its owner can: as root, the
// child drops to nobody, since root writes anywhere. Returns the child's
// exit status (0 when every expectation held).
int asUnprivileged(const std::function<int()>& fn) {
  // Failed expectations in a forked child would not reach the parent's test result, so fn reports
  // through the exit status.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. 90 keeps a
    // failed drop apart from fn's own codes. _exit ends the child without returning into the
    // fixture, whose TearDown would delete the parent's tree.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 100 plus its number, 111 for SIGSEGV (11), so a crash cannot
  // pass as 0 or as one of fn's small codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(FilesDir, UnwritableDirectoryKeepsOldFiles) {
  const Skill s = skill();
  put("ro/settings.json", "{\"old\":1}\n");
  ::chmod(path("ro/settings.json").c_str(), 0644);
  ASSERT_FALSE(writeSkill(path("ro/skills/jov"), s));
  put("ro/skills/jov/ref.md", "old ref");
  // 0555 lets the child list and enter the directories but not create, rename or delete in them,
  // which a replacement by rename needs. ro was made 0700 under the umask, so this also opens it
  // to the child.
  for (const char* d : {"ro/skills/jov/docs", "ro/skills/jov", "ro/skills", "ro"}) ::chmod(path(d).c_str(), 0555);
  const int rc = asUnprivileged([&] {
    if (!writeHookFile(path("ro/settings.json"), "{}")) return 1;
    if (!writeSkill(path("ro/skills/jov"), s)) return 2;
    if (!removeSkill(path("ro/skills/jov"), s)) return 3;
    if (!replaceFile(path("ro/new.json"), "{}", 0600)) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(get("ro/settings.json"), "{\"old\":1}\n");
  EXPECT_EQ(get("ro/skills/jov/ref.md"), "old ref");
  EXPECT_EQ(get("ro/skills/jov/SKILL.md"), "# Jov\n<!-- jov -->\n");
  EXPECT_EQ(names(path("ro")), (Names{"settings.json", "skills"}));
  EXPECT_EQ(names(path("ro/skills/jov")), (Names{"SKILL.md", "docs", "ref.md"}));
}

}  // namespace
}  // namespace internal::agentharness
