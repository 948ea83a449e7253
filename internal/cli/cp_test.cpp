#include "internal/cli/cp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "base/io/io.h"
#include "base/sync/clock.h"
#include "internal/cli/errors.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli {
namespace {

using namespace std::chrono_literals;

// A lookup that knows two labels and never fails, so an error seen with it comes from the parser's
// own rules. "build" is deliberately not among them: "build:x" stays a local path.
base::Result<bool> namesWeb(std::string_view text) { return text == "web" || text == "db"; }

TEST(CpOperand, SidesAndHosts) {
  struct row {
    std::string arg;
    cpOperand want;
  };
  // The split is at the first colon, so "::x" is the remote path ":x" with no host. An empty
  // remote path is accepted at this level; whether it makes sense depends on the operand's
  // position, which parseCpOperands judges.
  const std::vector<row> rows = {
      {":docs/", {true, "", "docs/"}},
      {":", {true, "", ""}},
      {"::x", {true, "", ":x"}},
      {"web:/var/www/", {true, "web", "/var/www/"}},
      {"web:", {true, "web", ""}},
      {"build:x", {false, "", "build:x"}},  // no host of that label
      {"C:\\data", {false, "", "C:\\data"}},
      {"C:data", {false, "", "C:data"}},
      {"./a:b", {false, "", "./a:b"}},
      {"a/web:b", {false, "", "a/web:b"}},
      {"report.pdf", {false, "", "report.pdf"}},
  };
  for (const row& r : rows) {
    auto got = parseCpOperand(r.arg, namesWeb);
    ASSERT_TRUE(got) << r.arg << ": " << got.error().message();
    EXPECT_EQ(*got, r.want) << r.arg;
  }
  // The one-letter check comes before any lookup.
  EXPECT_EQ(parseCpOperand("C:x", [](std::string_view) { return true; }), (cpOperand{false, "", "C:x"}));
}

// When the hosts cannot be read, "box:x" is neither taken for a local path
// nor answered with "nothing here is on a server": the lookup's own error
// is the command's, with its status. Operands that need no lookup never
// ask for one.
TEST(CpOperands, AFailedHostLookupIsTheError) {
  // Records each text the lookup is asked about, so the test can tell that no lookup was made from
  // one that was made and passed.
  std::vector<std::string> asked;
  const cpHostLookup broken = [&](std::string_view text) -> base::Result<bool> {
    asked.emplace_back(text);
    return base::Unexpected(withExitStatus(4, base::New("home this machine is unreachable")));
  };
  // Each list has exactly one operand that needs the lookup, as source or as destination. In the
  // last one both operands look remote, yet the lookup's failure is reported and not the usage
  // error about two server sides.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"big.sha", "box:lbl.sha"}, {"box:lbl.sha", "."}, {"box:a", ":b"}}) {
    asked.clear();
    auto got = parseCpOperands(args, "", broken);
    ASSERT_FALSE(got) << ::testing::PrintToString(args);
    EXPECT_EQ(got.error().message(), "home this machine is unreachable");
    EXPECT_EQ(ExitStatus(got.error()), 4);
    EXPECT_EQ(asked, std::vector<std::string>{"box"});
  }
  asked.clear();
  // None of these reaches the lookup: "./box:a" has a slash before its colon, "C:b" has a
  // one-letter label, and ":c" has no label. With a lookup that fails on every call, a single
  // needless question would fail the parse.
  auto local = parseCpOperands({"./box:a", "C:b", ":c"}, "", broken);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(*local, (cpOperands{true, "", {"./box:a", "C:b"}, "c"}));
  EXPECT_TRUE(asked.empty());
}

TEST(CpOperands, UsageErrorsInOrder) {
  struct row {
    std::vector<std::string> args;
    std::string server;
    std::string err;  // empty: accepted as want
    cpOperands want;
  };
  const std::string allRemote =
      "the sources and the destination are all on a server; jov cp copies between this machine and one server";
  const std::string noneRemote =
      "nothing here is on a server; write a server's path as :path, or as label:path for a known host";
  // Several rows break more than one rule and so fix which is reported. {":a", "web:b"} names two
  // hosts but gets the all-on-a-server text; with "." as destination the differing hosts are the
  // error. An empty path is refused for a source and accepted for a destination, where ":" yields
  // dest "". With ":" paths and --server build, host stays empty: the global value is not copied
  // into the result.
  const std::vector<row> rows = {
      {{}, "", "give at least one source and a destination", {}},
      {{"a"}, "", "give at least one source and a destination", {}},
      {{"a", "b"}, "", noneRemote, {}},
      {{":a", ":b"}, "", allRemote, {}},
      {{":a", "web:b"}, "", allRemote, {}},
      {{"a", "web:x", ":b"}, "", allRemote, {}},
      {{":a", "web:b", "."}, "", "the sources are on different servers; jov cp copies from one at a time", {}},
      {{"web:x", "."}, "build", "--server names build but the path names web; give one, and write the path as :path",
       {}},
      {{"web:x", "."}, "web", "", {false, "web", {"x"}, "."}},
      {{"f", "web:"}, "", "", {true, "web", {"f"}, ""}},
      {{"f", "web:d"}, "db", "--server names db but the path names web; give one, and write the path as :path", {}},
      {{":", "."}, "", "a source on the server needs a path after the colon", {}},
      {{":a", ":", "."}, "", "a source on the server needs a path after the colon", {}},
      {{"file", ":"}, "", "", {true, "", {"file"}, ""}},
      {{"C:\\data", ":"}, "", "", {true, "", {"C:\\data"}, ""}},
      {{"./a:b", "C:data", ":in/"}, "", "", {true, "", {"./a:b", "C:data"}, "in/"}},
      {{":a", ":'*.txt'", "out"}, "build", "", {false, "", {"a", "'*.txt'"}, "out"}},
      {{"web:a", "web:b", "."}, "", "", {false, "web", {"a", "b"}, "."}},
  };
  for (const row& r : rows) {
    auto got = parseCpOperands(r.args, r.server, namesWeb);
    const std::string name = ::testing::PrintToString(r.args) + " -S " + r.server;
    if (r.err.empty()) {
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message();
      EXPECT_EQ(*got, r.want) << name;
    } else {
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error().message(), r.err) << name;
      EXPECT_EQ(ExitStatus(got.error()), 2) << name;
    }
  }
}

TEST(CpPatterns, ExpandedSortedOrKeptAsWritten) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array and not a
  // string literal.
  char t[] = "/tmp/jovcppat.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string d = t;
  // Created out of alphabetical order, so the sorted result below does not simply echo the order
  // of creation.
  for (const char* n : {"b.txt", "a.txt", "c.log"}) {
    FILE* f = std::fopen((d + "/" + n).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // Sorting applies within one pattern's matches; the arguments keep their own order. "*.none"
  // matches nothing and "[x" has an unclosed bracket, and both come back as written.
  EXPECT_EQ(expandLocalPatterns({d + "/*.txt", d + "/c.log", d + "/*.none", d + "/[x"}),
            (std::vector<std::string>{d + "/a.txt", d + "/b.txt", d + "/c.log", d + "/*.none", d + "/[x"}));
  EXPECT_EQ(expandLocalPatterns({d + "/missing"}), (std::vector<std::string>{d + "/missing"}));
  std::filesystem::remove_all(d);
}

TEST(CpProgress, ByteCounts) {
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it is divided by
  // 1024 and its 1023.999 prints as "1024.0 KiB". INT64_MAX is just under 8 times 2^60 and must
  // come out without overflowing.
  const std::vector<std::pair<int64_t, std::string>> rows = {
      {0, "0 B"},           {512, "512 B"},           {1023, "1023 B"},
      {1024, "1.0 KiB"},    {1536, "1.5 KiB"},        {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"}, {int64_t(1) << 60, "1.0 EiB"}, {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& [n, want] : rows) EXPECT_EQ(formatByteCount(n), want) << n;
}

TEST(CpProgress, TerminalRedrawsInPlaceAndEndsWithTotals) {
  base::FakeClock clock;
  base::BufferWriter w;
  // In these totals 12 is the entry count and 2048 the byte count shown after the slashes; the
  // first number does not appear in the line.
  cpProgress p(w, {1, 12, 2048}, true, clock);
  p.update(1, 1500);  // the first update always draws
  p.update(2, 1600);  // too soon
  // Exactly the interval, not more: an update that comes 100 ms after the last drawn one is
  // already due.
  clock.Advance(100ms);
  p.update(3, 100);  // shorter: padded over the longer one
  p.done(true);
  // The first line is 33 characters and the second 31, so two spaces cover what would be left of
  // the longer one. The last line shows the totals, not the 100 bytes of the latest update, and is
  // drawn although no time has passed since then.
  EXPECT_EQ(w.str(),
            "\r1.5 KiB / 2.0 KiB, 1 / 12 entries"
            "\r100 B / 2.0 KiB, 3 / 12 entries  "
            "\r2.0 KiB / 2.0 KiB, 12 / 12 entries\n");
}

TEST(CpProgress, TerminalLineWipedAfterFailure) {
  base::FakeClock clock;
  base::BufferWriter w;
  cpProgress p(w, {1, 3, 10}, true, clock);
  p.update(1, 5);
  p.done(false);
  // "5 B / 10 B, 1 / 3 entries" is 25 characters, hence 25 spaces. The closing carriage return
  // leaves the cursor at the start of an empty line, ready for the error message.
  EXPECT_EQ(w.str(), "\r5 B / 10 B, 1 / 3 entries\r" + std::string(25, ' ') + "\r");

  base::BufferWriter quiet;
  // With no line drawn there is nothing to wipe, so a copy that fails before its first update
  // leaves the output untouched.
  cpProgress never(quiet, {1, 3, 10}, true, clock);
  never.done(false);
  EXPECT_EQ(quiet.str(), "");
}

TEST(CpProgress, WithoutTerminalALineEveryFiveSeconds) {
  base::FakeClock clock;
  base::BufferWriter w;
  cpProgress p(w, {2, 4, 4096}, false, clock);
  p.update(1, 1024);
  // The interval runs from the last line printed, not from the last call: the update at 4999 ms is
  // dropped, and the one at 5000 ms prints although it follows by only 1 ms.
  clock.Advance(4999ms);
  p.update(2, 2048);
  clock.Advance(1ms);
  p.update(3, 3072);
  p.done(true);
  EXPECT_EQ(w.str(),
            "1.0 KiB / 4.0 KiB, 1 / 4 entries\n"
            "3.0 KiB / 4.0 KiB, 3 / 4 entries\n"
            "4.0 KiB / 4.0 KiB, 4 / 4 entries\n");

  base::BufferWriter failed;
  cpProgress q(failed, {2, 4, 4096}, false, clock);
  q.update(1, 1);
  // Lines already written to a file or pipe cannot be taken back, so a failure adds neither a wipe
  // nor a line of totals.
  q.done(false);
  EXPECT_EQ(failed.str(), "1 B / 4.0 KiB, 1 / 4 entries\n");
}

TEST(CpWording, CloseCodesByDirection) {
  struct row {
    int status;
    std::string upload, download;
  };
  // Only 4006 and 4007 read differently for the two directions. 4042 has no wording of its own and
  // falls back to the error's text behind a general opening, status included.
  const std::vector<row> rows = {
      {4001, "the copy was cut off before it finished; nothing was changed",
       "the copy was cut off before it finished; nothing was changed"},
      {4002, "the copy's block was closed on the server before it finished; nothing was changed",
       "the copy's block was closed on the server before it finished; nothing was changed"},
      {4006,
       "the server refused the upload: a file would have replaced a directory or a directory a file, or the server "
       "could not create one of the entries (the server's log says which); nothing was changed",
       "the server ended the download as refused (the server's log says which)"},
      {4007,
       "the server could not write the files (the server's log says which); if it failed while renaming, some of "
       "them may be in place",
       "the server could not read a file, or one changed while it was being sent (the server's log says which)"},
      {4008, "the server's disk is full; nothing was changed", "the server's disk is full; nothing was changed"},
      {4042, "the copy did not finish: API data connection closed: API data connection closed (status 4042)",
       "the copy did not finish: API data connection closed: API data connection closed (status 4042)"},
  };
  for (const row& r : rows) {
    base::Error closed = sdk::apiclient::CloseStatusError(r.status);
    EXPECT_EQ(cpCloseError(closed, true).message(), r.upload) << r.status;
    EXPECT_EQ(cpCloseError(closed, false).message(), r.download) << r.status;
    // The new wording still wraps the original error, so callers can go on testing for a closed
    // data connection after the text has changed.
    EXPECT_TRUE(base::Is(cpCloseError(closed, true), sdk::apiclient::ErrDataConnectionClosed)) << r.status;
  }
  base::Error other = base::New("something else");
  // Compares the nodes and not the texts: an error that is no stream end has to come back as the
  // same error, not as a copy with an equal message.
  EXPECT_EQ(cpCloseError(other, true).node(), other.node());
}

// With the server's own account of the failure, the reply names the entry
// and the cause instead of pointing at a log that may be on another host;
// a link that went away is worded as such, without its status.
TEST(CpWording, ServerReasonsAndALostConnection) {
  const std::string why = "/srv/www/site: is not a directory, and the copy has a directory of that name";
  const std::string unchanged =
      "the connection to the server was lost before the copy finished; the destination is unchanged, so copy again "
      "once the server can be reached";
  struct row {
    std::string name;
    int status;
    bool upload;
    cpEnd end;
    std::string want;
  };
  // Status -1 is the lost connection. allSent changes the text only for an upload that ended that
  // way, since only then is it unknown whether the files are in place. A download, or a 4001 close
  // after everything was sent, keeps its usual wording.
  const std::vector<row> rows = {
      {"refused upload", 4006, true, {why}, "the server refused the upload: " + why + "; nothing was changed"},
      {"refused download", 4006, false, {why}, "the server ended the download as refused: " + why},
      {"failed write", 4007, true, {why},
       "the server could not write the files: " + why + "; if it failed while renaming, some of them may be in place"},
      {"failed read", 4007, false, {why}, "the server could not read a file, or one changed while it was being sent: " + why},
      {"full disk", 4008, true, {why}, "the server's disk is full: " + why + "; nothing was changed"},
      {"lost while sending", -1, true, {}, unchanged},
      {"lost while receiving", -1, false, {}, unchanged},
      {"lost while receiving, all sent", -1, false, {.allSent = true}, unchanged},
      {"lost after all was sent", -1, true, {.allSent = true},
       "the connection to the server was lost after all of the files were sent, before the server confirmed them; "
       "they may or may not be in place there, so look at the destination, or copy again once the server can be "
       "reached"},
      {"cut off by the server", 4001, true, {.allSent = true},
       "the copy was cut off before it finished; nothing was changed"},
  };
  for (const row& r : rows) {
    base::Error got = cpCloseError(sdk::apiclient::CloseStatusError(r.status), r.upload, r.end);
    EXPECT_EQ(got.message(), r.want) << r.name;
    // The fallback wording carries "(status N)", so finding that word would mean that a row had
    // missed its own text.
    EXPECT_EQ(got.message().find("status"), std::string::npos) << r.name;
  }
}

TEST(CpWording, LocalErrorsByKind) {
  // Only the kind decides the exit status: an invalid request gives 2, while a full disk, or an
  // error with no kind at all, gives 1. The message passes through unchanged.
  base::Error invalid = treecopy::errf(treecopy::KindInvalid, "/tmp/d", "is a directory; copying one needs recursion");
  EXPECT_EQ(cpLocalError(invalid).message(), "/tmp/d: is a directory; copying one needs recursion");
  EXPECT_EQ(ExitStatus(cpLocalError(invalid)), 2);
  base::Error full = treecopy::errf(treecopy::KindNoSpace, "/tmp/d/x", "no space left on device");
  EXPECT_EQ(ExitStatus(cpLocalError(full)), 1);
  EXPECT_EQ(ExitStatus(cpLocalError(base::New("plain"))), 1);
}

// A download's staging directory lives as long as its copy: the next
// download into the folder removes those whose copies died, and never one
// that a running copy holds, in this process or another.
class CpStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jov-cpstaging-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A child process that makes a staging directory in dir_, writes a file
  // into it, reports the path and then waits to be killed.
  struct child {
    pid_t pid = -1;
    std::string path;
  };
  // A real process is needed because the test is about the kernel dropping the lock at a process's
  // death. When this returns with a path, the child has its lock and has tried to create its file;
  // an empty path means that it could make no staging directory.
  child holder() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // st stays in scope through the endless pause below, which keeps the descriptor open and the
      // flock held until the child is killed.
      auto st = newCpStaging(dir_);
      // _exit skips the exit handlers and buffered output copied from the parent by fork. The pipe
      // closes with the process, so the parent reads an empty path.
      if (!st) ::_exit(1);
      std::FILE* f = std::fopen((st->path + "/partial").c_str(), "w");
      if (f) std::fclose(f);
      (void)!::write(fds[1], st->path.data(), st->path.size());
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    child c{pid, ""};
    char buf[4096];
    // The read ends only when every write end is closed, which is why the parent closes its own
    // before this loop and the child closes its one after reporting.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) c.path.append(buf, size_t(n));
    ::close(fds[0]);
    return c;
  }
  // SIGKILL cannot be caught, so no clean-up code runs in the child. Waiting for it matters: once
  // waitpid returns, its descriptors are closed and the lock is free, so a following clean-up
  // cannot race with the dying process.
  static void kill9(const child& c) {
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
  }
  // Looks at the entry itself without following it, so a link counts as existing whatever it
  // points to.
  bool exists(const std::string& p) const { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

  std::string dir_;
};

TEST_F(CpStagingTest, NamesAndRefusals) {
  auto a = newCpStaging(dir_), b = newCpStaging(dir_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  const std::string name = std::filesystem::path(a->path).filename().string();
  EXPECT_TRUE(name.starts_with(".jov-cp-")) << name;
  // The 8 characters of the prefix and the 26 random ones.
  EXPECT_EQ(name.size(), 8u + 26u);
  EXPECT_EQ(std::filesystem::path(a->path).parent_path().string(), dir_);
  EXPECT_FALSE(treecopy::IsStaging(a->path)) << "never taken for one of a server's own";

  struct row {
    std::string dir;
    treecopy::Kind kind;
    // Only the start is compared, because a refusal to write ends in the system's text for errno,
    // which can differ with the user running the test.
    std::string prefix;
  } rows[] = {
      {dir_ + "/missing", treecopy::KindNotExist, dir_ + "/missing: does not exist"},
      {"/proc/1", treecopy::KindPermission, "/proc/1: is not writable: "},
  };
  for (const auto& r : rows) {
    auto refused = newCpStaging(r.dir);
    ASSERT_FALSE(refused) << r.dir;
    EXPECT_EQ(treecopy::KindOf(refused.error()), r.kind) << r.dir;
    EXPECT_TRUE(refused.error().message().starts_with(r.prefix)) << refused.error().message();
  }
}

TEST_F(CpStagingTest, OnlyStaleOnesAreRemoved) {
  // Both children are forked before this process takes a lock of its own. A child forked later
  // would inherit the open descriptor and share its flock, which would then outlive the close in
  // this process.
  child live = holder(), dead = holder();
  ASSERT_FALSE(live.path.empty());
  ASSERT_FALSE(dead.path.empty());
  kill9(dead);
  auto mine = newCpStaging(dir_);
  ASSERT_TRUE(mine);
  // A directory left without its lock: its copy died in the open.
  std::string orphan;
  {
    // Leaving the block closes the descriptor and so drops the lock, while the directory itself
    // stays: the same state that a dead copy leaves.
    auto gone = newCpStaging(dir_);
    ASSERT_TRUE(gone);
    orphan = gone->path;
  }
  // Things that only look like it, and a server's own staging directory.
  const std::string other = dir_ + "/" + std::string(treecopy::kStagingPrefix) + "SERVERSOWN";
  // Each is kept for a different reason: the file fails to open as a directory, the link is not
  // followed, and the bare prefix has no random part, so its name is passed over before any lock
  // is tried.
  const std::string file = dir_ + "/.jov-cp-FILE", link = dir_ + "/.jov-cp-LINK", bare = dir_ + "/.jov-cp-";
  std::filesystem::create_directory(other);
  std::filesystem::create_directory(bare);
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const std::string pointed = dir_ + "/pointed";
  std::filesystem::create_directory(pointed);
  std::filesystem::create_directory_symlink(pointed, link);

  // The two are the killed child's directory and the orphan. The one held by this very process
  // survives too, since a flock belongs to the open file description and the cleaner's fresh open
  // of the directory conflicts with it.
  EXPECT_EQ(cleanStaleCpStaging(dir_), 2);
  EXPECT_TRUE(exists(live.path + "/partial")) << "another process's live copy";
  EXPECT_TRUE(exists(mine->path)) << "this process's live copy";
  EXPECT_FALSE(exists(dead.path)) << "killed with -9";
  EXPECT_FALSE(exists(orphan));
  for (const auto& kept : {other, file, link, bare, pointed}) EXPECT_TRUE(exists(kept)) << kept;

  kill9(live);
  // The same directory that was kept a moment ago goes now, with the file inside it; nothing but
  // its owner's death has changed.
  EXPECT_EQ(cleanStaleCpStaging(dir_), 1);
  EXPECT_FALSE(exists(live.path));
  EXPECT_TRUE(exists(mine->path));
  // A directory that cannot be opened counts as having nothing to clean, not as an error.
  EXPECT_EQ(cleanStaleCpStaging(dir_ + "/missing"), 0);
}

}  // namespace
}  // namespace internal::cli
