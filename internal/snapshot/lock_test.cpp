/*
 * Exercises the lock functions on real files, with no fakes: the path, record and process checks
 * first, then whole cycles of acquiring, writing a holder record, waiting, releasing and removing.
 * One process plays both holder and waiter, which works because the lock belongs to an open file
 * description and each acquireLock opens its own. Functions that return a base::Error give an
 * empty one on success, so EXPECT_FALSE around releaseLock, writeHolder or removeLock asserts that
 * the call worked. Timing matters in the waiting tests: their sleeps and timeouts are chosen so
 * that one event clearly comes before another.
 */
#include "internal/snapshot/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/files.h"

namespace internal::snapshot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a new directory tree of its own. SetUp makes only root_: acquireLock has the
// missing state directory created, while tests that put something at path_ themselves must create
// it first, since writeFile does not.
class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "snaplock-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the string's mutable buffer.
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/state/snapshot";
    path_ = root_ + "/state/snapshot.lock";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A record as a holder on another host would leave it.
  void writeFile(const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the next read. Opening it truncates, so a shorter record leaves no tail of a longer
    // one. The mode depends on the umask, which does not matter to readHolder: it checks only that
    // the file is regular.
    std::ofstream(path_, std::ios::binary) << content;
  }
  // The marker keeps a file that is gone apart from one that is there but empty, the state
  // releaseLock leaves.
  std::string readFile() {
    auto s = base::ReadFile(path_);
    return s ? *s : "<missing>";
  }

  std::string root_, dir_, path_;
};

TEST(LockPathTest, IsASiblingOfTheCleanedDirectory) {
  EXPECT_EQ(lockPath("/s/state/snapshot"), "/s/state/snapshot.lock");
  // The trailing slash has to go before the suffix is added; otherwise the result would be a file
  // named ".lock" inside the snapshot directory.
  EXPECT_EQ(lockPath("/s//state/./snapshot/"), "/s/state/snapshot.lock");
  EXPECT_EQ(lockPath("/s/state/x/../snapshot"), "/s/state/snapshot.lock");
  EXPECT_EQ(lockPath("snapshot"), "snapshot.lock");
}

TEST(HolderRecordTest, WritesMembersInOrderWithEscapes) {
  holderRecord rec{1, "h<o>st&", 42, base::DateOf(2024, 5, 1, 10, 20, 30, 500000000), "v1\u2028\u2029"};
  EXPECT_EQ(encodeHolder(rec),
            R"({"v":1,"host":"h\u003co\u003est\u0026","pid":42,"since":"2024-05-01T10:20:30.5Z","build":"v1\u2028\u2029"})");
  // A zero Since (omitzero) and an empty Build (omitempty) leave no member behind; the other three
  // are written whatever they hold.
  EXPECT_EQ(encodeHolder(holderRecord{1, "h", 2, {}, ""}), R"({"v":1,"host":"h","pid":2})");
}

// Rejections come from two places in parseHolder. The decoder fails on a fractional pid, a
// malformed time, text that is not JSON, empty input and a second value after the first; the
// checks after it refuse a version or pid below 1 and a bad or missing host. A leading newline is
// plain JSON whitespace and does no harm.
TEST(HolderRecordTest, ParseTable) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int64_t pid;
  } cases[] = {
      {R"({"v":1,"host":"box","pid":7})", true, "box", 7},
      {R"({"V":3,"HOST":"box","Pid":7,"extra":[1,{"a":null}]})", true, "box", 7},  // any positive version
      {R"({"v":1,"host":"a","pid":7,"host":"b"})", true, "b", 7},                   // the later member wins
      {R"({"v":1,"host":"box","pid":7,"since":"2024-05-01T10:20:30Z","build":"x"})", true, "box", 7},
      {R"({"v":0,"host":"box","pid":7})", false, "", 0},
      {R"({"v":1,"host":"box","pid":0})", false, "", 0},
      {R"({"v":1,"host":"box","pid":-4})", false, "", 0},
      {R"({"v":1,"host":"","pid":7})", false, "", 0},
      {R"({"v":1,"pid":7})", false, "", 0},
      {R"({"v":1,"host":"a b","pid":7})", false, "", 0},
      {R"({"v":1,"host":"a\tb","pid":7})", false, "", 0},
      {R"({"v":1,"host":")" + std::string(256, 'h') + R"(","pid":7})", false, "", 0},
      {R"({"v":1,"host":"box","pid":7.5})", false, "", 0},
      {R"({"v":1,"host":"box","pid":7,"since":"yesterday"})", false, "", 0},
      {"not json", false, "", 0},
      {"", false, "", 0},
      {"\n{\"v\":1,\"host\":\"box\",\"pid\":7}", true, "box", 7},
      {R"({"v":1,"host":"box","pid":7} {})", false, "", 0},
  };
  for (const auto& c : cases) {
    auto [rec, ok] = parseHolder(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    // Host and pid are compared only for accepted records; in the rejected rows they are
    // placeholders.
    if (ok) {
      EXPECT_EQ(rec.Host, c.host) << c.in;
      EXPECT_EQ(rec.PID, c.pid) << c.in;
    }
  }
}

TEST(HolderRecordTest, ValidHostTable) {
  EXPECT_TRUE(validHost("box"));
  EXPECT_TRUE(validHost("Box-1.example_org"));
  EXPECT_TRUE(validHost("rechner-grün"));
  EXPECT_TRUE(validHost("機械"));
  // The limit counts bytes, not characters: 255 pass and 256 do not, so a name in a multi-byte
  // script reaches it with fewer letters.
  EXPECT_TRUE(validHost(std::string(255, 'h')));
  EXPECT_FALSE(validHost(std::string(256, 'h')));
  EXPECT_FALSE(validHost(""));
  EXPECT_FALSE(validHost("a b"));
  // A no-break space is not ' ', so it is the IsPrint test that refuses it.
  EXPECT_FALSE(validHost("a\u00a0b"));
  EXPECT_FALSE(validHost("a\nb"));
  EXPECT_FALSE(validHost("a\x7f"));
  EXPECT_FALSE(validHost("a\u200bb"));  // a format character
  // A lone 0xff byte is not UTF-8, so ValidString refuses the name before any rune is decoded.
  EXPECT_FALSE(validHost("a\xff"));
}

TEST(ProcessExistsTest, Table) {
  EXPECT_TRUE(processExists(::getpid()));
  EXPECT_TRUE(processExists(1));  // exists whether or not we may signal it
  // kill gives 0 and negative pids a meaning of their own, process groups, so processExists must
  // answer for them without calling it.
  EXPECT_FALSE(processExists(0));
  EXPECT_FALSE(processExists(-1));
  // The range check has to come before the cast: the low 32 bits of 2^40 are all zero, so a 32-bit
  // pid_t would become 0 and kill would probe this process's own group and succeed.
  EXPECT_FALSE(processExists(int64_t{1} << 40));
  pid_t child = ::fork();
  // _exit skips the exit handlers and stdio flushing inherited from the parent, so the child does
  // not repeat buffered test output.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an exited child remains as a zombie that kill still finds; only after
  // waitpid does its pid count as gone.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(processExists(child));
}

TEST(HostnameTest, GivenOrSystem) {
  EXPECT_EQ(hostname("given"), "given");
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(hostname(""), buf);
}

TEST_F(LockFileTest, ReadHolderTable) {
  fs::create_directories(root_ + "/state");
  std::string rec = R"({"v":1,"host":"elsewhere","pid":7,"since":"2024-05-01T10:20:30.25Z","build":"b9"})";
  writeFile("\n" + rec);
  // The record's host differs from "here", so pid 7 is not looked up on this machine and the
  // result does not depend on what runs here.
  auto h = readHolder(path_, "here");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Host, "elsewhere");
  EXPECT_EQ(h->PID, 7);
  EXPECT_EQ(h->Since, base::DateOf(2024, 5, 1, 10, 20, 30, 250000000));
  EXPECT_EQ(h->Build, "b9");
  EXPECT_FALSE(h->SameHost);

  EXPECT_FALSE(readHolder(path_, "").has_value());  // no host name: no holder read at all

  // This host in another case, a process that exists: believed, same host.
  writeFile("\n" + fmt::format(R"({{"v":1,"host":"HeRe","pid":{}}})", ::getpid()));
  h = readHolder(path_, "hErE");
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->SameHost);

  // This host, a process that has gone: stale.
  pid_t child = ::fork();
  if (child == 0) _exit(0);
  ::waitpid(child, nullptr, 0);
  writeFile("\n" + fmt::format(R"({{"v":1,"host":"HERE","pid":{}}})", child));
  EXPECT_FALSE(readHolder(path_, "here").has_value());

  // Exactly 4096 bytes after the newline are read; 4097 are not believed.
  std::string head = R"({"v":1,"host":"elsewhere","pid":7,"build":")";
  std::string tail = R"("})";
  // The filler makes the JSON exactly kMaxHolderBytes long: head, then as many b's as are left,
  // then tail. The newline is extra, because reading starts at byte 1.
  std::string exact = head + std::string(kMaxHolderBytes - head.size() - tail.size(), 'b') + tail;
  ASSERT_EQ(exact.size(), 4096u);
  writeFile("\n" + exact);
  EXPECT_TRUE(readHolder(path_, "here").has_value());
  // Still well-formed JSON, so only its length can get it refused. readHolder asks for up to 4097
  // bytes, one more than it accepts, and getting them all tells it the record is too long.
  std::string over = head + std::string(kMaxHolderBytes + 1 - head.size() - tail.size(), 'b') + tail;
  writeFile("\n" + over);
  EXPECT_FALSE(readHolder(path_, "here").has_value());

  // Garbage of every size: no holder, no crash.
  std::string junk;
  // Unsigned multiplication wraps at 32 bits and the shift keeps the top byte, so the same 10 MiB
  // of bytes come out on each run: i = 1 gives 0x9e, i = 2 gives 0x3c.
  for (int i = 0; i < 10 << 20; ++i) junk.push_back(static_cast<char>(i * 2654435761u >> 24));
  writeFile(junk);
  EXPECT_FALSE(readHolder(path_, "here").has_value());
  // The large file is turned away by length alone; the 99 bytes after the first one here are
  // within the limit and reach parseHolder.
  writeFile(junk.substr(0, 100));
  EXPECT_FALSE(readHolder(path_, "here").has_value());
  // Reading at offset 1 of an empty file returns 0 bytes, so the parser gets empty text and
  // refuses it.
  writeFile("");
  EXPECT_FALSE(readHolder(path_, "here").has_value());
  fs::remove(path_);
  EXPECT_FALSE(readHolder(path_, "here").has_value());
}

TEST_F(LockFileTest, TimeoutOfZeroWaitsTwoSeconds) {
  auto held = acquireLock(base::Background(), dir_, 1s, "here");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  auto start = std::chrono::steady_clock::now();
  auto again = acquireLock(base::Background(), dir_, 0s, "here");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(again.has_value());
  EXPECT_GE(took, 2s);
  EXPECT_TRUE(base::Is(again.error(), ErrInUse));
  const auto* locked = base::As<LockedError>(again.error());
  ASSERT_NE(locked, nullptr);
  // Waited is the timeout in force, here the default that replaced 0, not a measured time, so it
  // can be compared exactly.
  EXPECT_EQ(locked->Waited(), 2s);
  EXPECT_FALSE(locked->Holder().has_value());  // the file is empty: no record was written
  EXPECT_EQ(again.error().message(), "snapshot is in use by another process: waited 2s for " + path_);
  EXPECT_FALSE(releaseLock(*held));
}

TEST_F(LockFileTest, WaiterNamesAHolderOnAnotherHost) {
  auto held = acquireLock(base::Background(), dir_, 1s, "here");
  ASSERT_TRUE(held.has_value());
  ASSERT_FALSE(writeHolder(*held, holderRecord{1, "elsewhere", 4242, base::Unix(1700000000, 0), "b1"}));
  EXPECT_EQ(readFile(), "\n" R"({"v":1,"host":"elsewhere","pid":4242,"since":"2023-11-14T22:13:20Z","build":"b1"})");
  auto again = acquireLock(base::Background(), dir_, 250ms, "here");
  ASSERT_FALSE(again.has_value());
  const auto* locked = base::As<LockedError>(again.error());
  ASSERT_NE(locked, nullptr);
  ASSERT_TRUE(locked->Holder().has_value());
  EXPECT_FALSE(locked->Holder()->SameHost);
  EXPECT_EQ(again.error().message(),
            "snapshot is in use by another process: waited 250ms for " + path_ + " (held by pid 4242 on elsewhere)");

  // This host, in another case, and a pid that has gone: the record is stale.
  pid_t child = ::fork();
  if (child == 0) _exit(0);
  ::waitpid(child, nullptr, 0);
  // This record is shorter than the one before it; putHolder truncates first, so no old bytes
  // trail after the new JSON and spoil it.
  ASSERT_FALSE(writeHolder(*held, holderRecord{1, "HERE", child, {}, ""}));
  again = acquireLock(base::Background(), dir_, 50ms, "here");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "snapshot is in use by another process: waited 50ms for " + path_);

  // The holder reading its own record keeps its lock.
  ASSERT_FALSE(writeHolder(*held, holderRecord{1, "here", ::getpid(), {}, ""}));
  // readHolder opens and closes a descriptor of its own on the locked file. If that close dropped
  // the lock, the acquireLock below would succeed instead of timing out.
  auto own = readHolder(path_, "here");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->PID, ::getpid());
  again = acquireLock(base::Background(), dir_, 50ms, "here");
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message(), ::testing::EndsWith(fmt::format(" (held by pid {} on here)", ::getpid())));

  EXPECT_FALSE(releaseLock(*held));
  EXPECT_EQ(readFile(), "");  // released: empty, still there
  // The empty file left by the release does not stand in the way: what excludes others is the lock
  // on it, not its existence.
  auto next = acquireLock(base::Background(), dir_, 50ms, "here");
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(removeLock(*next, path_));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LockFileTest, CancelWhileWaiting) {
  auto held = acquireLock(base::Background(), dir_, 1s, "here");
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  // The 10 s timeout is far beyond the 50 ms cancel, so the wait ends with a cancellation.
  // acquireLock makes a LockedError only of an exceeded deadline, hence the plain wrapped error.
  auto again = acquireLock(ctx, dir_, 10s, "here");
  t.join();
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(base::Is(again.error(), ErrInUse));
  EXPECT_EQ(again.error().message(), "locking snapshot: context canceled");

  // A caller's deadline that passes first is a timeout all the same.
  auto [dctx, stop] = base::WithTimeout(base::Background(), 50ms);
  // The wait runs under a context derived from dctx, so the earlier of the two deadlines, 50 ms,
  // ends it.
  again = acquireLock(dctx, dir_, 10s, "here");
  stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrInUse));
  EXPECT_FALSE(releaseLock(*held));
}

TEST_F(LockFileTest, WaiterStartsOverWhenTheFileIsDeletedUnderIt) {
  auto held = acquireLock(base::Background(), dir_, 1s, "here");
  ASSERT_TRUE(held.has_value());
  struct stat old {};
  ASSERT_EQ(::stat(path_.c_str(), &old), 0);
  std::atomic<bool> done{false};
  // A Result must hold something before the thread assigns it. It is not atomic, so it is read
  // only after join; done is what may be looked at while the waiter runs.
  base::Result<processlock::Lock> got = base::Unexpected(base::New("not run"));
  std::thread waiter([&] {
    got = acquireLock(base::Background(), dir_, 10s, "here");
    done = true;
  });
  // The waiter has opened the old file and polls its lock.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  // removeLock unlinks the file before it closes the lock. The waiter then obtains a lock on a
  // file that path_ no longer names, lockIsAt tells it so, and it goes round again and creates a
  // new file.
  ASSERT_FALSE(removeLock(*held, path_));
  waiter.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  struct stat mine {}, now {};
  // Device and inode of the held descriptor must match those at path_. Had the waiter kept the
  // deleted file, the stat of path_ would fail or show another file.
  ASSERT_EQ(::fstat(got->File(), &mine), 0);
  ASSERT_EQ(::stat(path_.c_str(), &now), 0);
  EXPECT_EQ(mine.st_ino, now.st_ino);
  EXPECT_EQ(mine.st_dev, now.st_dev);
  auto at = lockIsAt(*got, path_);
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(*at);
  EXPECT_FALSE(releaseLock(*got));
}

// A lock file that is not a regular file of this user's own is refused
// before anything is written through it: whatever it names outside the state
// directory keeps its bytes, and a FIFO is not waited on.
TEST_F(LockFileTest, RefusedLockFilesAreNeitherWrittenNorTruncated) {
  struct Case {
    std::string name;
    std::function<void(const std::string& lock, const std::string& outside)> make;
    FileFault fault;
    std::string what;
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"a link to a file elsewhere",
       [](const std::string& lock, const std::string& outside) {
         std::ofstream(outside, std::ios::binary) << "someone's notes\n";
         fs::create_symlink(outside, lock);
       },
       FileFault::kSymlink, "is a symbolic link"},
      {"a link to nothing yet",
       [](const std::string& lock, const std::string& outside) { fs::create_symlink(outside, lock); },
       FileFault::kSymlink, "is a symbolic link"},
      {"a link to this user's own lock file",
       [](const std::string& lock, const std::string& outside) {
         // Writing nothing still creates the file. With mode 0600 the target would pass refuseFile
         // by itself, so the link is the only ground for refusal.
         std::ofstream(outside, std::ios::binary) << "";
         fs::permissions(outside, fs::perms(0600));
         fs::create_symlink(outside, lock);
       },
       FileFault::kSymlink, "is a symbolic link"},
      {"a FIFO", [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       FileFault::kNotRegular, "is not a regular file"},
      {"a directory",
       [](const std::string& lock, const std::string&) {
         // openLockFile expects a regular file, so a directory is reported as kNotRegular;
         // kNotDirectory is for the opposite case.
         fs::create_directory(lock);
         fs::permissions(lock, fs::perms(0700));
       },
       FileFault::kNotRegular, "is not a regular file"},
      {"another user's",
       [](const std::string& lock, const std::string&) {
         std::ofstream(lock, std::ios::binary) << "\n{\"v\":1,\"host\":\"them\",\"pid\":7}";
         fs::permissions(lock, fs::perms(0600));
         // Giving a file away takes privilege, hence needsRoot. A failed ASSERT here leaves only
         // this lambda, which is why the loop checks HasFatalFailure after calling make.
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       FileFault::kOwner, "is owned by uid 65534", true},
      {"mode 0666",
       [](const std::string& lock, const std::string&) {
         std::ofstream(lock, std::ios::binary) << "\n{\"v\":1,\"host\":\"them\",\"pid\":7}";
         // Set explicitly because the umask may strip bits on creation. 0666 is also readable by
         // all and writable by group, but describeMode tests writing by others first, so that is
         // the text expected.
         fs::permissions(lock, fs::perms(0666));
       },
       FileFault::kMode, "is writable by others"},
      {"mode 0640",
       [](const std::string& lock, const std::string&) {
         std::ofstream(lock, std::ios::binary) << "left as it is";
         fs::permissions(lock, fs::perms(0640));
       },
       FileFault::kMode, "is readable by group"},
  };
  // What lstat and a read of path show, so that a change of either is seen.
  auto look = [](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("<missing>");
    std::string seen = fmt::format("mode {:o} uid {} size {}", st.st_mode, st.st_uid, st.st_size);
    // Only regular files are read: opening the FIFO for reading would block with no writer.
    if (S_ISREG(st.st_mode)) seen += " " + base::ReadFile(path).value_or("<unreadable>");
    if (S_ISLNK(st.st_mode)) seen += " -> " + fs::read_symlink(path).string();
    return seen;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Each case starts from an empty tree, or the link, FIFO or directory of the previous one
    // would still occupy path_.
    fs::remove_all(root_);
    fs::create_directories(root_ + "/state");
    fs::create_directories(root_ + "/elsewhere");
    const std::string outside = root_ + "/elsewhere/target";
    c.make(path_, outside);
    if (HasFatalFailure()) return;
    const std::string lockBefore = look(path_), outsideBefore = look(outside);

    auto start = std::chrono::steady_clock::now();
    auto r = acquireLock(base::Background(), dir_, 5s, "here");
    ASSERT_FALSE(r.has_value());
    // Refused at once, not waited out as a held lock would be.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Three layers make up this text: acquireLock's prefix, the process lock's own, and the
    // BadFileError message. The checks below show that the wrapping hides neither the sentinel nor
    // the typed error.
    EXPECT_EQ(r.error().message(),
              "locking snapshot: opening process lock: bad owner or permissions: " + path_ + " " + c.what);
    EXPECT_TRUE(base::Is(r.error(), ErrBadPermissions));
    EXPECT_FALSE(base::Is(r.error(), ErrInUse));
    const auto* bad = base::As<BadFileError>(r.error());
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->Fault(), c.fault);
    EXPECT_EQ(bad->Path(), path_);
    EXPECT_EQ(look(path_), lockBefore);
    EXPECT_EQ(look(outside), outsideBefore);
  }
}

TEST_F(LockFileTest, AWaiterNeverReadsAHolderThroughALink) {
  fs::create_directories(root_ + "/state");
  const std::string elsewhere = root_ + "/record";
  // The record behind the link is acceptable, so only the refusal to follow the link can explain
  // the empty result.
  std::ofstream(elsewhere, std::ios::binary) << "\n" R"({"v":1,"host":"elsewhere","pid":7})";
  fs::create_symlink(elsewhere, path_);
  EXPECT_FALSE(readHolder(path_, "here").has_value());
  fs::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // O_NONBLOCK lets the open return with no writer present, and the S_ISREG check then turns the
  // FIFO away before any read.
  EXPECT_FALSE(readHolder(path_, "here").has_value());  // at once: nothing writes to the FIFO
}

TEST_F(LockFileTest, ALinkToTheLockedFileIsNotTheLockedFile) {
  auto held = acquireLock(base::Background(), dir_, 1s, "here");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  const std::string link = root_ + "/state/other.lock";
  fs::create_symlink(path_, link);
  // lockIsAt looks at the path with lstat, so it compares the link's own inode; a stat would
  // follow the link and wrongly report a match.
  auto at = lockIsAt(*held, link);
  ASSERT_TRUE(at.has_value());
  EXPECT_FALSE(*at);
  at = lockIsAt(*held, path_);
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(*at);
  EXPECT_FALSE(releaseLock(*held));
}

TEST_F(LockFileTest, FailuresOtherThanTheWaitAreWrapped) {
  fs::create_directories(root_ + "/state");
  std::ofstream(root_ + "/state/file") << "x";
  // The lock path is state/file/snapshot.lock, whose parent is a regular file, so the failure
  // comes before any lock file is opened and is not taken for a timeout.
  auto r = acquireLock(base::Background(), root_ + "/state/file/snapshot", 50ms, "here");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("locking snapshot: creating process lock directory: "));
}

}  // namespace
}  // namespace internal::snapshot
