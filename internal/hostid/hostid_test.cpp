/*
 * Runs ID on temporary directories: first creation, existing content, failures, and races between
 * threads and between processes. The race tests hold their callers at a common start and then
 * require one shared identity. Exact file names and bytes are checked as well, because other
 * processes depend on what is left on disk.
 */
#include "internal/hostid/hostid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/fs/files.h"
#include "base/encoding/uuid.h"

namespace internal::hostid {
namespace {

namespace fs = std::filesystem;

// A directory of its own for each test, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "jov-hostid-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Replaces what the file held before; the parent directory must already exist.
void WriteRaw(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Sorted, because a directory is listed in no particular order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HostID, CreatesOnceThenReads) {
  TempDir tmp;
  // Two levels are missing, so ID has to make the parent as well.
  const std::string dir = tmp.path() + "/state/deeper";
  auto first = ID(dir);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto parsed = base::ParseUuid(*first);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Version(), 4);
  // The file ends in a line feed that the returned text does not have.
  EXPECT_EQ(*base::ReadFile(dir + "/host-id"), *first + "\n");
  EXPECT_EQ(*ID(dir), *first);
  // Only the identity remains: no temporary files.
  EXPECT_EQ(Names(dir), std::vector<std::string>{"host-id"});
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/host-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HostID, ExistingContentIsTrimmedWhateverItsForm) {
  TempDir tmp;
  WriteRaw(tmp.path() + "/host-id", "  \t my-host-identity \n\n");
  EXPECT_EQ(*ID(tmp.path()), "my-host-identity");
  WriteRaw(tmp.path() + "/host-id", "abc");  // no line feed
  EXPECT_EQ(*ID(tmp.path()), "abc");
}

TEST(HostID, EmptyFileFailsAndIsKept) {
  TempDir tmp;
  const std::string path = tmp.path() + "/host-id";
  WriteRaw(path, " \n\t ");
  auto got = ID(tmp.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "host identity file " + path + " is empty");
  EXPECT_EQ(*base::ReadFile(path), " \n\t ");  // not replaced
}

TEST(HostID, ReadAndCreateFailuresAreWrapped) {
  TempDir tmp;
  // host-id is a directory: reading it fails with something other than "does not exist".
  ASSERT_EQ(mkdir((tmp.path() + "/a").c_str(), 0700), 0);
  // An empty directory under the file's name can be opened but not read as a file.
  ASSERT_EQ(mkdir((tmp.path() + "/a/host-id").c_str(), 0700), 0);
  auto bad_read = ID(tmp.path() + "/a");
  ASSERT_FALSE(bad_read.has_value());
  EXPECT_EQ(bad_read.error().message().rfind("reading host identity: ", 0), 0u) << bad_read.error().message();

  // The directory cannot be made: a file stands where its parent should be.
  WriteRaw(tmp.path() + "/file", "x");
  // Looking up a name below a regular file fails with "not a directory", which does not count as
  // missing. ID therefore stops at the read and never tries to make the directory.
  auto bad_dir = ID(tmp.path() + "/file/sub");
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().message().rfind("reading host identity: ", 0), 0u) << bad_dir.error().message();

  // The directory is a dangling link: reading finds nothing, making it fails.
  ASSERT_EQ(symlink((tmp.path() + "/gone/away").c_str(), (tmp.path() + "/dangling").c_str()), 0);
  auto dangling = ID(tmp.path() + "/dangling");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().message(),
            "creating host identity directory: mkdir " + tmp.path() + "/dangling: file exists");
  // The cause is still recognizable beneath the added text.
  EXPECT_TRUE(base::Is(dangling.error(), base::ErrExist));

  auto no_parent = ID(tmp.path() + "/b/sub");
  ASSERT_TRUE(no_parent.has_value());  // missing parents are created
}

TEST(HostID, RacingThreadsAgreeOnOneIdentity) {
  // One round may happen to run in sequence, so the race is tried on 20 fresh directories.
  for (int round = 0; round < 20; ++round) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/state";
    constexpr int kThreads = 8;
    // A starting line: each thread counts itself in and waits until all 8 are there.
    std::atomic<int> ready{0};
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it. Each thread writes only its own element
      // of got, so no lock is needed.
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        auto id = ID(dir);
        got[t] = id ? *id : "error: " + id.error().message();
      });
    }
    for (auto& th : threads) th.join();
    const std::set<std::string> distinct(got.begin(), got.end());
    ASSERT_EQ(distinct.size(), 1u) << "round " << round << ": " << got[0] << " vs " << got[1];
    // Eight equal error texts would also form a set of one, so the text must be a UUID too.
    EXPECT_TRUE(base::ParseUuid(*distinct.begin()).has_value()) << *distinct.begin();
    EXPECT_EQ(Names(dir), std::vector<std::string>{"host-id"});
  }
}

// The same race without shared memory. The children wait on one pipe and report over another.
TEST(HostID, RacingProcessesAgreeOnOneIdentity) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/state";
  constexpr int kProcs = 4;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int go[2];  // closing the write end releases every child at once
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // A read sees the end of a pipe only when every copy of its write end is closed, so each
      // child must drop the one it inherited.
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);
      auto id = ID(dir);
      // A line this short goes into the pipe in one piece, so lines of different children do not
      // mix.
      const std::string line = (id ? *id : "error") + "\n";
      (void)!write(fds[1], line.data(), line.size());
      // Leaves without running destructors, so that a child does not delete the directory the
      // others still use.
      _exit(0);
    }
    pids.push_back(pid);
  }
  // Without this the read loop below would never see the end of the pipe.
  close(fds[1]);
  close(go[0]);
  // The last open write end closes here, and every waiting read returns.
  close(go[1]);
  std::string all;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> distinct;
  size_t lines = 0;
  for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    distinct.insert(all.substr(start, nl - start));
  }
  // Counted apart from the set, which would hide a child that reported nothing.
  EXPECT_EQ(lines, size_t{kProcs});
  ASSERT_EQ(distinct.size(), 1u) << all;
  // If every child had written "error", the set would still hold one text; this comparison catches
  // that.
  EXPECT_EQ(*ID(dir), *distinct.begin());
}

}  // namespace
}  // namespace internal::hostid
