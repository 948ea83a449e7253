/*
 * Tests reloading from the bottom up: path inference, signatures and inspection on temporary
 * files, then the poll's settling, then watchers over real plug-in processes. The process tests
 * share ReloadTest, where setArgs rewrites the file a plug-in reads its arguments from and tick()
 * moves a fake clock by one poll. Results are read from log lines in a memory sink, from the live
 * child processes and from a block's counter, which starts again at zero in a new process. A test
 * must load, then wait in watching(), and only then tick, or the clock could advance before the
 * ticker waits on it.
 */
#include "internal/blockplugin/reload.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding/hash.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "internal/procinfo/procinfo.h"
#include "sdk/blockexec/fixture_test.h"
#include "sdk/block/api/api.h"

namespace internal::blockplugin {
namespace {

using namespace std::chrono_literals;

// Owns one temporary directory and removes its tree at the end. If mkdtemp fails, path_ stays
// empty and the destructor removes nothing, so tests that need the directory should check path()
// first.
class reloadDir {
 public:
  reloadDir() {
    // mkdtemp replaces the X characters in place, hence a mutable string.
    std::string tmpl = "/tmp/blockreload-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~reloadDir() {
    if (!path_.empty()) (void)base::RemoveTree(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Truncates in place, so an existing file keeps its inode; replaceFile is the one that gives a
// path a new inode.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::trunc);
  f << content;
}

// Writes a new file and renames it over path, as an editor or a build does.
void replaceFile(const std::string& path, const std::string& content) {
  // The temporary name is in the same directory, so the rename stays on one file system and swaps
  // the file in a single step.
  writeFile(path + ".new", content);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

// Moves path's modification time by d, its content untouched.
void touch(const std::string& path, std::chrono::seconds d) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The first entry is the access time, handed back as read; only the second, the modification
  // time, is shifted by whole seconds.
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += d.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> pathsOf(const sourceMetadata& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// Each case is a program, its arguments and the one path, or none, that should be watched when
// ReloadDirs is empty.
TEST(ReloadPathsTest, Inference) {
  struct tc {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // The third case passes through most branches: what stands before "run" is ignored, the empty
  // argument is skipped, "-race" stands alone, "-ldflags" takes "-s -w" with it, and "main.go" is
  // left. A flag whose value is missing gives no path, and "run" means nothing to a program other
  // than go.
  const tc cases[] = {
      {"go", {"run", "-tags", "a,b", "./cmd/plugin"}, {"./cmd/plugin"}},
      {"go", {"run", "-tags=x", "./dir", "more"}, {"./dir"}},
      {"go", {"-C", "src", "run", "", "-race", "-ldflags", "-s -w", "main.go"}, {"main.go"}},
      {"go", {"run", "-exec", "wrap", "-gccgoflags", "g", "pkg"}, {"pkg"}},
      {"go", {"run", "-tags"}, {}},
      {"go", {"run"}, {}},
      {"go", {"build", "./x"}, {}},
      {"/opt/blocks/echo", {"--flag"}, {"/opt/blocks/echo"}},
      {"bin/echo", {}, {"bin/echo"}},
      {"python3", {"run", "x"}, {}},
  };
  for (const auto& c : cases) {
    Plugin p{.Path = c.path, .Args = c.args, .ReloadDirs = {}};
    EXPECT_EQ(p.inferredReloadPaths(), c.want) << c.path << " " << (c.args.empty() ? "" : c.args[0]);
  }
  // Repeats the table by hand, so that dropping a flag from it fails here.
  for (const char* f : {"-C", "-p", "-mod", "-exec", "-tags", "-pkgdir", "-gcflags", "-ldflags", "-modfile",
                        "-overlay", "-asmflags", "-compiler", "-toolexec", "-gccgoflags"}) {
    EXPECT_TRUE(goRunFlagHasSeparateValue(f)) << f;
  }
  // The match is exact: a value joined with "=", a second dash or a missing dash all make it
  // false.
  for (const char* f : {"-race", "-v", "-tags=x", "--tags", "tags", ""}) EXPECT_FALSE(goRunFlagHasSeparateValue(f)) << f;
}

// Five entries become two: the empty one is dropped, "/x/../a" resolves to "/a", and "src/b/" is
// the same place as "src/b". Path and Args play no part because ReloadDirs is given.
TEST(ReloadPathsTest, AbsoluteSortedAndWithoutDuplicates) {
  auto cwd = base::AbsPath(".");
  ASSERT_TRUE(cwd);
  Plugin p{.Path = "go", .Args = {"run", "./ignored"}, .ReloadDirs = {"src/b", "", "/x/../a", "src/b/", "/a"}};
  auto paths = p.reloadPaths();
  ASSERT_TRUE(paths) << paths.error().message();
  // Where the working directory sorts relative to "/a" depends on where the test runs, so the
  // expectation is sorted as well.
  std::vector<std::string> want = {"/a", *cwd + "/src/b"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*paths, want);

  Plugin goRun{.Path = "go", .Args = {"run", "-tags", "t", "./cmd/p"}, .ReloadDirs = {}};
  EXPECT_EQ(goRun.reloadPaths().value_or(std::vector<std::string>{}), std::vector<std::string>{*cwd + "/cmd/p"});
  Plugin bare{.Path = "sh", .Args = {}, .ReloadDirs = {}};
  // The fallback is not empty, so an error from reloadPaths fails this check instead of passing
  // for an empty list.
  EXPECT_TRUE(bare.reloadPaths().value_or(std::vector<std::string>{"x"}).empty());
}

TEST(SignatureTest, PathZeroByteAndContent) {
  reloadDir d;
  ASSERT_FALSE(d.path().empty());
  ASSERT_EQ(::mkdir((d.path() + "/a").c_str(), 0755), 0);
  writeFile(d.path() + "/a/b.txt", "abc");
  auto cwd = base::AbsPath(".");
  ASSERT_TRUE(cwd);
  // A relative path can be hashed only from inside the directory. The old working directory is
  // restored before the result is asserted, so a failed assertion does not leave later tests in a
  // removed directory.
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  // The info can stay at its defaults because the signature uses only the path and the content.
  auto relative = sourceSignature({sourceFile{.path = "a/b.txt", .info = {}}});
  ASSERT_EQ(::chdir(cwd->c_str()), 0);
  ASSERT_TRUE(relative) << relative.error().message();
  // The length is 7 for the path, 1 for the zero byte and 3 for the content; without it the view
  // would end at the zero byte.
  EXPECT_EQ(*relative, base::HexEncode(base::Sha256(std::string_view("a/b.txt\0abc", 11))));

  // Every file in order; a backslash in a name hashes as a slash.
  writeFile(d.path() + "/a\\c", "xyz");
  // The second file must be opened under its backslash name although "/a/c" goes into the hash. No
  // file of that other name exists, so opening the normalised path would fail.
  auto two = sourceSignature({sourceFile{.path = d.path() + "/a/b.txt", .info = {}},
                              sourceFile{.path = d.path() + "/a\\c", .info = {}}});
  ASSERT_TRUE(two) << two.error().message();
  // Nothing separates one file's content from the next file's path.
  const std::string want = d.path() + "/a/b.txt" + std::string(1, '\0') + "abc" + d.path() + "/a/c" +
                           std::string(1, '\0') + "xyz";
  EXPECT_EQ(*two, base::HexEncode(base::Sha256(want)));

  // Larger than one read, so the file is hashed in pieces.
  std::string big(200 * 1024 + 17, 'q');
  // The 204,817 bytes span three full 65,536-byte chunks and 8,209 bytes more. Letters strewn at
  // every 997th byte make the chunks differ, so a lost or repeated one changes the hash.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = char('a' + i % 26);
  writeFile(d.path() + "/big", big);
  auto large = sourceSignature({sourceFile{.path = d.path() + "/big", .info = {}}});
  ASSERT_TRUE(large);
  EXPECT_EQ(*large, base::HexEncode(base::Sha256(d.path() + "/big" + std::string(1, '\0') + big)));

  auto missing = sourceSignature({sourceFile{.path = d.path() + "/gone", .info = {}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + d.path() + "/gone: no such file or directory");

  // A file swapped for a FIFO after the inspection fails at once rather
  // than waiting for a writer that never comes.
  ASSERT_EQ(::mkfifo((d.path() + "/fifo").c_str(), 0644), 0);
  auto fifo = sourceSignature({sourceFile{.path = d.path() + "/fifo", .info = {}}});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "read " + d.path() + "/fifo: not a regular file");
}

TEST(InspectTest, WalksRegularFilesInOrderAndSkipsTrees) {
  reloadDir d;
  // The reload path itself is named "dist": it is still walked.
  const std::string root = d.path() + "/dist";
  // The empty name creates root itself and so must come first; likewise a parent stands before its
  // children.
  for (const char* dir : {"", "/sub", "/sub/dist", "/node_modules", "/.git", "/vendor", "/result", "/.direnv",
                          "/sub/deeper"}) {
    ASSERT_EQ(::mkdir((root + dir).c_str(), 0755), 0) << dir;
  }
  for (const char* f : {"/b", "/a", "/sub/c", "/sub/deeper/e", "/sub/dist/skipped", "/node_modules/x", "/.git/HEAD",
                        "/vendor/v", "/result/r", "/.direnv/d", "/sub.txt"}) {
    writeFile(root + f, f);
  }
  // A link to a file, a link to a directory and a FIFO: none is a regular file or a directory to
  // lstat, so the walk leaves out all three.
  ASSERT_EQ(::symlink((root + "/a").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/linkdir").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  // A single file given by a link is taken under the link's name.
  const std::string single = d.path() + "/single";
  writeFile(d.path() + "/target", "t");
  ASSERT_EQ(::symlink((d.path() + "/target").c_str(), single.c_str()), 0);
  // A FIFO given as a reload path is left out, and never opened.
  ASSERT_EQ(::mkfifo((d.path() + "/pipe").c_str(), 0644), 0);

  auto files = inspectSources({root, single, d.path() + "/pipe"});
  ASSERT_TRUE(files) << files.error().message();
  // The name "sub" sorts before "sub.txt", so everything below sub comes first. Sorting whole
  // paths would give another order, since "." is less than "/".
  EXPECT_EQ(pathsOf(*files), (std::vector<std::string>{root + "/a", root + "/b", root + "/sub/c",
                                                       root + "/sub/deeper/e", root + "/sub.txt", single}));
  struct stat target {};
  ASSERT_EQ(::stat((d.path() + "/target").c_str(), &target), 0);
  // The inode is that of the target, which shows that the link was followed for the description
  // while its own name was kept.
  EXPECT_EQ(files->back().info.ino, target.st_ino);
  EXPECT_EQ(files->back().info.size, 1);

  auto missing = inspectSources({d.path() + "/missing"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + d.path() + "/missing: no such file or directory");
  // Adding the path to the error must not hide its cause from base::Is.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  for (const char* name : {".git", "dist", "result", "vendor", ".direnv", "node_modules"}) {
    EXPECT_TRUE(shouldSkipReloadDir(name)) << name;
  }
  // Names are compared whole and with case, so a similar name is still entered.
  for (const char* name : {"src", "Dist", ".github", "node_modules2"}) EXPECT_FALSE(shouldSkipReloadDir(name)) << name;
}

// Takes away one difference after another, until only the file's identity is left to tell the
// versions apart.
TEST(InspectTest, AReplacedFileIsAChangeEvenWithTheSameSizeAndTime) {
  reloadDir d;
  const std::string f = d.path() + "/f";
  writeFile(f, "same");
  auto before = inspectSources({f});
  ASSERT_TRUE(before);
  EXPECT_TRUE(equal(*before, *before));
  // Both files exist until the rename, so they cannot share an inode. The content has four bytes
  // in each.
  replaceFile(f, "SAME");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // Splits the nanosecond count back into seconds and a remainder, undoing the sum made during
  // inspection, so the new file gets exactly the old time.
  const timespec times[2] = {st.st_atim,
                             timespec{.tv_sec = time_t(before->at(0).info.mtimeNanos / 1'000'000'000),
                                      .tv_nsec = long(before->at(0).info.mtimeNanos % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  auto after = inspectSources({f});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at(0).info.size, before->at(0).info.size);
  EXPECT_EQ(after->at(0).info.mtimeNanos, before->at(0).info.mtimeNanos);
  EXPECT_FALSE(equal(*before, *after));

  // Changes the mode alone: size, modification time and inode stay.
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  auto chmodded = inspectSources({f});
  ASSERT_TRUE(chmodded);
  EXPECT_FALSE(equal(*after, *chmodded));
  EXPECT_FALSE(equal(*after, sourceMetadata{}));
}

// The two-tick settling, step by step.
TEST(PollTest, SettlesOverTwoTicksAndReloadsOnlyForNewContent) {
  reloadDir d;
  const std::string src = d.path() + "/src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/node_modules").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/.git").c_str(), 0755), 0);
  writeFile(src + "/main.c", "one");
  writeFile(src + "/node_modules/dep.js", "dep");
  writeFile(src + "/.git/index", "i");
  const std::vector<std::string> paths = {src};
  auto st = newReloadState(paths);
  ASSERT_TRUE(st) << st.error().message();
  const std::string first = st->contentSignature;
  EXPECT_EQ(first.size(), 64u);
  // An error is recorded as a failure and then read as false, so the steps below can treat the
  // answer as a plain bool.
  auto poll = [&] {
    auto r = st->poll(paths);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  };
  EXPECT_FALSE(poll());
  EXPECT_FALSE(st->hasPendingMetadata);

  // Touched, same content: pending, then committed without a reload.
  touch(src + "/main.c", 5s);
  EXPECT_FALSE(poll());
  EXPECT_TRUE(st->hasPendingMetadata);
  EXPECT_FALSE(poll());
  EXPECT_FALSE(st->hasPendingMetadata);
  EXPECT_EQ(st->contentSignature, first);
  // The touched metadata was committed above, so this tick finds nothing to do.
  EXPECT_FALSE(poll());

  // Saved with new content: pending at the first tick, a reload at the next.
  replaceFile(src + "/main.c", "two");
  EXPECT_FALSE(poll());
  EXPECT_TRUE(st->hasPendingMetadata);
  EXPECT_TRUE(poll());
  EXPECT_FALSE(st->hasPendingMetadata);
  EXPECT_NE(st->contentSignature, first);
  EXPECT_FALSE(poll());

  // Still changing at the second tick: pending again, a reload only once it
  // holds still.
  replaceFile(src + "/main.c", "three");
  EXPECT_FALSE(poll());
  // "three" is pending when "four" takes its place, so the second poll only marks the new version.
  // The third finds it unchanged, hashes it and asks for the reload; "three" itself is never
  // hashed.
  replaceFile(src + "/main.c", "four");
  EXPECT_FALSE(poll());
  EXPECT_TRUE(st->hasPendingMetadata);
  EXPECT_TRUE(poll());

  // Dependency and version-control trees never count.
  replaceFile(src + "/node_modules/dep.js", "changed");
  replaceFile(src + "/.git/index", "changed");
  // Two polls would be enough to settle and report a change if one were seen; the third checks
  // that nothing lingers.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(poll());
    EXPECT_FALSE(st->hasPendingMetadata);
  }

  // A failed inspection leaves the state as it was.
  replaceFile(src + "/main.c", "five");
  EXPECT_FALSE(poll());
  const reloadState saved = *st;
  // Moving the directory away makes the stat of the reload path fail while its files stay as they
  // are.
  ASSERT_EQ(::rename(src.c_str(), (src + ".moved").c_str()), 0);
  auto failed = st->poll(paths);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stat " + src + ": no such file or directory");
  EXPECT_TRUE(st->hasPendingMetadata);
  EXPECT_TRUE(equal(st->pendingMetadata, saved.pendingMetadata));
  EXPECT_EQ(st->contentSignature, saved.contentSignature);
  ASSERT_EQ(::rename((src + ".moved").c_str(), src.c_str()), 0);
  // Moving the directory back kept the file's inode and time, so the pending metadata still
  // matches and one poll is enough.
  EXPECT_TRUE(poll());
}

// ---- Watchers over real plug-in processes, ticked by hand.

bool live(int pid) { return procinfo::System().ReadStat(pid).has_value(); }

// A child may end between the listing and this look, so each pid is checked again.
std::vector<int> liveKids() {
  std::vector<int> kids;
  (void)procinfo::System().AppendChildren(::getpid(), kids);
  std::vector<int> out;
  for (int k : kids) {
    if (live(k)) out.push_back(k);
  }
  return out;
}

// The plug-in programs among them, not their groups' guards.
std::vector<int> livePluginKids() { return ::sdk::blockexec::testing::GroupLeaders(liveKids()); }

// Checks f about every 10 ms in real time, independent of the fake clock. f runs at least once,
// even with a limit of zero.
template <class F>
bool eventually(F f, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The leading space keeps a longer field name ending in "pid" from matching. From " pid=42
// network=unix" the 5 characters are skipped and stoll stops at the space, giving 42; a line
// without the field gives 0.
int64_t pidField(const std::string& line) {
  const auto at = line.find(" pid=");
  return at == std::string::npos ? 0 : std::stoll(line.substr(at + 5));
}

// Runs real plug-in programs under a clock moved by hand. The directory outlives them: it is
// removed with the fixture's members, after TearDown has waited for watchers and processes to end.
class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to happen before load, because a watcher takes its clock when it makes its ticker.
    detail::SetReloadClock(&clock_);
    logger_ = base::Logger(
        base::LoggerOptions{.sink = sink_, .format = base::LogFormat::kText, .level = base::Level::kDebug});
    ASSERT_FALSE(dir_.path().empty());
    plugin_ = dir_.path() + "/plugin";
    ASSERT_EQ(::mkdir(plugin_.c_str(), 0755), 0);
    // The program is a link (which a walk leaves out) that reads its
    // arguments from the file beside it, so changing that file both counts
    // as a source change and changes what the replacement does.
    program_ = plugin_ + "/prog";
    ASSERT_EQ(::symlink(JOV_BLOCK_PLUGIN_FIXTURE, program_.c_str()), 0);
  }
  void TearDown() override {
    // The order matters. Closing the set stops the processes but not the watchers, which end with
    // the context. Only when none is left may clock_ be unhooked, since their tickers use it until
    // then.
    if (set_) (void)set_->Close();
    cancel_();
    EXPECT_TRUE(eventually([] { return detail::ReloadWatchers() == 0; })) << "a reload watcher is still running";
    detail::SetReloadClock(nullptr);
    EXPECT_TRUE(eventually([] { return liveKids().empty(); })) << "plug-in processes are still running";
  }
  // Writes one argument to a line and swaps the file in whole, so each call gives it a new inode
  // and the next poll sees a change.
  void setArgs(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += a + "\n";
    replaceFile(program_ + ".args", text);
  }
  // The directory is named explicitly because inference would give only the program link, and the
  // argument file beside it would go unwatched.
  Plugin watched() const { return Plugin{.Path = program_, .Args = {}, .ReloadDirs = {plugin_}}; }
  // A failed ASSERT leaves only this helper, so tests ask HasFatalFailure after calling it.
  void load(Config cfg) {
    cfg.Reload = true;
    auto set = Load(ctx_, logger_, std::move(cfg));
    ASSERT_TRUE(set) << set.error().message();
    set_ = *set;
  }
  // Waits until the watchers wait on their tickers.
  void watching(int64_t n = 1) { ASSERT_TRUE(clock_.BlockUntilFor(n, 30s)); }
  // One tick, handled by the one watcher.
  void tick() {
    // Read before the clock moves, so the handled tick cannot be missed. The counter rises after
    // any reload is over, and the 90 s wait is longer than the 60 s a replacement may take by
    // default. With several watchers the first to finish would end the wait.
    const int64_t before = detail::ReloadTicks();
    clock_.Advance(1s);
    ASSERT_TRUE(eventually([&] { return detail::ReloadTicks() > before; }, 90s)) << "the tick was not handled";
  }
  // A line counts if it contains all the words, in whatever order.
  std::vector<std::string> lines(const std::vector<std::string>& words) const {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      if (std::all_of(words.begin(), words.end(), [&](const auto& w) { return l.find(w) != std::string::npos; })) {
        out.push_back(l);
      }
    }
    return out;
  }
  std::string log() const { return sink_->Text(); }
  // Gives null when the block cannot be made or offers no API, which callers assert on.
  std::shared_ptr<::sdk::block::APIProvider> echoBlock() {
    auto creator = set_->Creators().at("com.example.echo");
    auto b = creator->Create(ctx_, "plain", {});
    EXPECT_TRUE(b) << b.error().message();
    return b ? std::dynamic_pointer_cast<::sdk::block::APIProvider>(*b) : nullptr;
  }
  // Returns an empty string on failure, so the caller's comparison with the expected JSON fails
  // too.
  std::string call(::sdk::block::APIProvider& b, std::string_view method, std::string_view args = "") {
    auto out = b.API().CallJSON(ctx_, method, args);
    EXPECT_TRUE(out) << method << ": " << out.error().message();
    if (!out) return "";
    auto text = out->MarshalJSON();
    return text ? *text : "";
  }

  base::FakeClock clock_;
  base::Cancelable scope_ = base::WithCancel(base::Background());
  base::Context ctx_ = scope_.ctx;
  base::CancelFunc cancel_ = scope_.cancel;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::Logger logger_;
  reloadDir dir_;
  std::string plugin_, program_;
  std::optional<Set> set_;
};

TEST_F(ReloadTest, AChangedSourceBringsAReplacementThatServesTheBlocks) {
  setArgs({"serve"});
  load({.Plugins = {watched()}});
  if (HasFatalFailure()) return;
  EXPECT_EQ(lines({" INFO ", "block plugin reload watcher started", "plugin_index=0", "reload_paths=" + plugin_})
                .size(),
            1u)
      << log();
  auto kids = livePluginKids();
  ASSERT_EQ(kids.size(), 1u);
  const int first = kids[0];
  auto block = echoBlock();
  ASSERT_TRUE(block);
  // Leaves 5 in the first process's counter, so a later 0 can only come from a new one.
  EXPECT_EQ(call(*block, "add", R"({"n":5})"), R"({"count":5})");
  watching();

  // Saved: the first tick only marks it pending.
  setArgs({"serve", "--creator=com.example.echo", "--creator=com.example.extra"});
  tick();
  // Settling needs a second tick, so no process may have been started yet.
  EXPECT_TRUE(lines({"block plugin source changed; reloading"}).empty()) << log();
  tick();
  ASSERT_EQ(lines({" INFO ", "block plugin source changed; reloading", "plugin_index=0"}).size(), 1u) << log();
  auto reloaded = lines({" INFO ", "block plugin reloaded", "plugin_index=0", "network=unix", "addr=", "base_url="});
  ASSERT_EQ(reloaded.size(), 1u) << log();
  // The pid comes from the log and is then checked against the children that really run.
  const int64_t second = pidField(reloaded[0]);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(live(first)) << "the old process was not stopped";
  EXPECT_EQ(livePluginKids(), std::vector<int>{int(second)});
  // The block is made again in the new process at its next use.
  EXPECT_EQ(call(*block, "count"), R"({"count":0})");
  // A count of 2, not 7, shows that the old process's 5 was not carried over.
  EXPECT_EQ(call(*block, "add", R"({"n":2})"), R"({"count":2})");
  // Stopping the old process and its control is no failure to warn about.
  EXPECT_TRUE(lines({"block plugin process exited"}).empty()) << log();
  EXPECT_TRUE(lines({"block plugin control closed"}).empty()) << log();
  EXPECT_TRUE(lines({"closing previous block plugin process"}).empty()) << log();

  // A further change replaces the replacement.
  setArgs({"serve"});
  // One tick marks the change and the next reloads, now with a replacement as the process to be
  // stopped.
  tick();
  tick();
  reloaded = lines({"block plugin reloaded"});
  ASSERT_EQ(reloaded.size(), 2u) << log();
  const int64_t third = pidField(reloaded[1]);
  EXPECT_FALSE(live(int(second)));
  EXPECT_EQ(call(*block, "count"), R"({"count":0})");
  // An error value tests as true, so false here means that Close succeeded.
  EXPECT_FALSE(set_->Close());
  EXPECT_FALSE(live(int(third))) << "the replacement outlived Close";
}

TEST_F(ReloadTest, ATouchedFileDoesNotReload) {
  setArgs({"serve"});
  load({.Plugins = {watched()}});
  if (HasFatalFailure()) return;
  watching();
  touch(program_ + ".args", 3s);
  // The first tick marks the touched file pending, the second hashes it and commits, and the third
  // finds nothing new.
  tick();
  tick();
  tick();
  EXPECT_TRUE(lines({"block plugin source changed"}).empty()) << log();
  EXPECT_EQ(livePluginKids().size(), 1u);
}

// A replacement that lost a creator is stopped, the old process serves on,
// and the same change is tried at every tick until the sources come back.
TEST_F(ReloadTest, AReplacementWithoutACreatorFailsAndIsRetried) {
  setArgs({"serve"});
  load({.Plugins = {watched()}});
  if (HasFatalFailure()) return;
  const int first = livePluginKids().at(0);
  auto block = echoBlock();
  ASSERT_TRUE(block);
  EXPECT_EQ(call(*block, "add", R"({"n":3})"), R"({"count":3})");
  watching();
  setArgs({"serve", "--creator=com.example.other"});
  // One tick to mark the change and two failed attempts. The failure keeps the pending state, so
  // the retry needs no further settling and three ticks give exactly two warnings.
  tick();
  tick();
  tick();
  auto failed = lines({" WARN ", "reloading block plugin failed", "plugin_index=0",
                       R"(replacement plugin no longer advertises creator \"com.example.echo\")"});
  EXPECT_EQ(failed.size(), 2u) << log();
  EXPECT_EQ(lines({"block plugin source changed; reloading"}).size(), 2u) << log();
  EXPECT_TRUE(lines({"block plugin reloaded"}).empty()) << log();
  EXPECT_EQ(livePluginKids(), std::vector<int>{first});
  // The counter still holds 3, so it is the same process and not a fresh one that answers.
  EXPECT_EQ(call(*block, "count"), R"({"count":3})") << "the old process stopped serving";

  // Back to the loaded content: committed without a reload.
  setArgs({"serve"});
  // The rewritten file has a new inode, so it is pending first. The second tick finds the
  // signature of the loaded content and commits without a reload, and the third is idle; both
  // totals therefore stay at 2.
  tick();
  tick();
  tick();
  EXPECT_EQ(lines({"reloading block plugin failed"}).size(), 2u) << log();
  EXPECT_EQ(lines({"block plugin source changed; reloading"}).size(), 2u) << log();
  EXPECT_EQ(livePluginKids(), std::vector<int>{first});
}

TEST_F(ReloadTest, AWrappersNestedProcessesAreStoppedOnBothSides) {
  setArgs({"wrapper"});
  load({.Plugins = {watched()}});
  if (HasFatalFailure()) return;
  auto ready = lines({"block plugin ready"});
  ASSERT_EQ(ready.size(), 1u);
  // The log reports the pid of the program that serves, while the child list holds the wrapper
  // that started it; the test needs both to see that neither is left behind.
  const int64_t firstNested = pidField(ready[0]);
  const int firstWrapper = livePluginKids().at(0);
  ASSERT_NE(firstNested, firstWrapper);
  watching();
  // Names the creator already offered, so the content changes but the creator check still passes.
  setArgs({"wrapper", "--creator=com.example.echo"});
  tick();
  tick();
  auto reloaded = lines({"block plugin reloaded"});
  ASSERT_EQ(reloaded.size(), 1u) << log();
  const int64_t secondNested = pidField(reloaded[0]);
  EXPECT_NE(secondNested, firstNested);
  EXPECT_TRUE(live(int(secondNested)));
  EXPECT_FALSE(live(int(firstNested)));
  EXPECT_FALSE(live(firstWrapper));
  EXPECT_TRUE(lines({"not its own"}).empty()) << log();
  EXPECT_FALSE(set_->Close());
  EXPECT_FALSE(live(int(secondNested))) << "the replacement's nested process outlived Close";
}

// Every process of a reloaded plug-in started a child of its own: the old
// one goes with its child at the reload, a replacement that fails its
// check goes with its child, and the last one with its child at Close.
TEST_F(ReloadTest, EachProcessesChildrenEndWithIt) {
  namespace bt = ::sdk::blockexec::testing;
  // A file name of its own for each generation, so one process's child cannot be mistaken for
  // another's.
  auto sleeperFile = [&](const std::string& name) { return dir_.path() + "/" + name + ".sleeper"; };
  setArgs({"serve", "--fork-sleep=" + sleeperFile("first")});
  load({.Plugins = {watched()}});
  if (HasFatalFailure()) return;
  const bt::Sleeper first = bt::ReadSleeper(sleeperFile("first"));
  ASSERT_GT(first.pid, 0);
  // The child belongs to the process group led by its plug-in process.
  EXPECT_EQ(first.group, livePluginKids().at(0));
  watching();

  // Lacks the registered creator, so this replacement is refused after it has already started a
  // child, which must then go as well.
  setArgs({"serve", "--creator=com.example.other", "--fork-sleep=" + sleeperFile("refused")});
  tick();
  tick();
  ASSERT_EQ(lines({"reloading block plugin failed"}).size(), 1u) << log();
  const bt::Sleeper refused = bt::ReadSleeper(sleeperFile("refused"));
  ASSERT_GT(refused.pid, 0);
  EXPECT_TRUE(bt::ProcGone(refused.pid)) << "the refused replacement's child still runs";
  EXPECT_TRUE(bt::GroupMembers(refused.group).empty());
  // The refusal must not touch the process still serving, nor its child.
  EXPECT_FALSE(bt::ProcGone(first.pid));

  setArgs({"serve", "--fork-sleep=" + sleeperFile("second")});
  // Two ticks should do; the loop allows four and stops at the first reload, because a further
  // tick is of no use here.
  for (int i = 0; i < 4 && lines({"block plugin reloaded"}).empty(); ++i) tick();
  ASSERT_EQ(lines({"block plugin reloaded"}).size(), 1u) << log();
  EXPECT_TRUE(bt::ProcGone(first.pid)) << "the old process's child outlived the reload";
  EXPECT_TRUE(bt::GroupMembers(first.group).empty());
  const bt::Sleeper second = bt::ReadSleeper(sleeperFile("second"));
  ASSERT_GT(second.pid, 0);
  EXPECT_FALSE(bt::ProcGone(second.pid));

  EXPECT_FALSE(set_->Close());
  EXPECT_TRUE(bt::ProcGone(second.pid)) << "the replacement's child outlived Close";
  EXPECT_TRUE(bt::GroupMembers(second.group).empty());
}

// Once the set is closed, a change starts a replacement that cannot be
// bound, and stops it again.
TEST_F(ReloadTest, AChangeAfterCloseIsWarnedAndLeavesNothing) {
  setArgs({"serve"});
  load({.Plugins = {watched()}});
  if (HasFatalFailure()) return;
  watching();
  // The watcher ends with the context and not with the set, so the ticks below are still handled.
  EXPECT_FALSE(set_->Close());
  EXPECT_TRUE(eventually([] { return liveKids().empty(); }));
  // Names the registered creator, so the replacement passes that check and fails only at the
  // rebind.
  setArgs({"serve", "--creator=com.example.echo"});
  tick();
  tick();
  EXPECT_EQ(lines({"reloading block plugin failed", "rebinding remote adapter: blockremote: client closed"}).size(), 1u)
      << log();
  EXPECT_TRUE(eventually([] { return liveKids().empty(); }));
}

// Three plug-ins load side by side: one discovered and watched, one whose bare program name gives
// no path, and one whose reload directory does not exist. Losing the watcher must not stop a
// plug-in from serving.
TEST_F(ReloadTest, WhereReloadIsOff) {
  setArgs({"serve"});
  const std::string blocks = dir_.path() + "/blocks";
  ASSERT_EQ(::mkdir(blocks.c_str(), 0755), 0);
  const std::string discovered = blocks + "/echo";
  ASSERT_EQ(::symlink(JOV_BLOCK_PLUGIN_FIXTURE, discovered.c_str()), 0);
  // A creator name of its own keeps the three plug-ins from offering the same one.
  writeFile(discovered + ".args", "serve\n--creator=com.example.discovered\n");
  load({.Dirs = {blocks},
        .Plugins = {Plugin{.Path = "sh", .Args = {"-c", std::string("exec ") + program_}, .ReloadDirs = {}},
                    Plugin{.Path = program_,
                           .Args = {"serve", "--creator=com.example.third"},
                           .ReloadDirs = {dir_.path() + "/missing"}}}});
  if (HasFatalFailure()) return;
  // A discovered plug-in watches its program file only.
  EXPECT_EQ(lines({"block plugin reload watcher started", "plugin_index=0", "reload_paths=" + discovered}).size(), 1u)
      << log();
  // Lists are logged joined with commas, so a comma after the program's path would mean that a
  // second path is watched.
  EXPECT_TRUE(lines({"block plugin reload watcher started", "reload_paths=" + discovered + ","}).empty()) << log();
  EXPECT_EQ(lines({" WARN ", "block plugin reload disabled for entry", "plugin_index=1", "no reload paths inferred"})
                .size(),
            1u)
      << log();
  EXPECT_EQ(lines({" WARN ", "block plugin reload disabled for entry", "plugin_index=2",
                   "stat " + dir_.path() + "/missing: no such file or directory",
                   "reload_paths=" + dir_.path() + "/missing"})
                .size(),
            1u)
      << log();
  EXPECT_EQ(lines({"block plugin reload watcher started"}).size(), 1u) << log();
  // One creator from each plug-in, the two unwatched ones included.
  EXPECT_EQ(set_->Creators().size(), 3u);
}

}  // namespace
}  // namespace internal::blockplugin
