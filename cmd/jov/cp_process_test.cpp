// jov cp through the built program against a real `jov server run` whose
// home is a temporary directory: trees up and down with modes, times and
// links kept, the destination rules, a server without the fs block, an
// interrupted download, a client killed mid-download and a server killed
// mid-upload.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/jov/cutproxy_test_util.h"
#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;

// A jov run, given longer than most: the copies are large.
struct proc : jovproc::fileChild {
  proc() { limit = std::chrono::seconds(90); }
};

using jovproc::slurp;

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

void setTime(const std::string& path, long sec, long nsec) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = sec;
  ts[0].tv_nsec = ts[1].tv_nsec = nsec;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string stamp(const std::string& p);

// Path → kind, mode, modification time (a link's own), link target and
// content hash: what a copy must carry.
std::map<std::string, std::string> describe(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    out[p.substr(root.size())] = stamp(p);
  }
  return out;
}

std::string stamp(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  std::string d = fmt::format("{:o}", st.st_mode);
  d += fmt::format(" {}.{:09d}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode)) d += fmt::format(" #{:x}", std::hash<std::string>{}(slurp(p)));
  if (S_ISLNK(st.st_mode)) d += " -> " + sfs::read_symlink(p).string();
  return d;
}

std::vector<std::string> stagingIn(const std::string& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(d, ec)) {
    // The server's staging directories, and the ones downloads make here.
    const std::string name = e.path().filename().string();
    if (name.starts_with(".jov-fs-") || name.starts_with(".jov-cp-")) out.push_back(e.path().string());
  }
  return out;
}

class CpProcess : public jovproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    local_ = dir_ + "/local";
    sfs::create_directories(local_);
  }
  // A jov command line run in the local directory, extra laid over its
  // environment.
  std::unique_ptr<proc> spawn(std::vector<std::string> args, std::vector<std::string> prefix = {},
                              const std::vector<std::string>& extra = {}) {
    args.insert(args.begin(), JOV_BINARY);
    prefix.insert(prefix.end(), args.begin(), args.end());
    auto p = std::make_unique<proc>();
    p->start(prefix, clientEnv(extra), nextOutputs(), "/dev/null", local_);
    return p;
  }
  run jov(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    return spawn(std::move(args), std::move(prefix))->finish();
  }
  // prefix runs the server (e.g. in a mount namespace of its own).
  void startServer(const std::vector<std::string>& extra = {}, const std::vector<std::string>& prefix = {}) {
    ProcessTest::startServer(extra, jovproc::mergeEnv({"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}, serverEnv_),
                             prefix);
  }
  void newSession(const std::string& label) {
    auto r = jov({"api", "call", "session.create", R"({"label":")" + label + R"("})"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A file of n random bytes, so that no compression on the way shortens it.
  void bigFile(const std::string& path, size_t n) {
    std::mt19937_64 rng(42);
    std::string chunk(1 << 20, '\0');
    std::ofstream out(path, std::ios::binary);
    for (size_t done = 0; done < n; done += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(&chunk[i], &v, 8);
      }
      out.write(chunk.data(), std::streamsize(std::min(chunk.size(), n - done)));
    }
  }
  // A tree with modes 0600 and 0755, a 0700 directory, nanosecond times, a
  // link inside and a FIFO inside (which no copy carries).
  void makeTree(const std::string& root) {
    sfs::create_directories(root + "/private/deeper");
    writeFile(root + "/secret", "only me\n", 0600);
    writeFile(root + "/run.sh", "#!/bin/sh\necho hi\n", 0755);
    writeFile(root + "/private/deeper/data.bin", std::string(300000, '\x7f'));
    writeFile(root + "/private/empty", "");
    ::chmod((root + "/private").c_str(), 0700);
    ::symlink("../secret", (root + "/private/link").c_str());
    ASSERT_EQ(::mkfifo((root + "/private/pipe").c_str(), 0644), 0);
    long ns = 111111111;
    for (const char* rel : {"secret", "run.sh", "private/deeper/data.bin", "private/empty", "private/link",
                            "private/deeper", "private", ""}) {
      setTime(root + "/" + rel, 1700000000 + ns % 977, ns);
      ns += 123457;
    }
  }

  // Whether a jov cp block is still in the server's sessions.
  bool cpBlockListed() {
    run r = jov({"block", "ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.find("jov cp") != std::string::npos;
  }
  // Waits until started's staging directory in dir holds some of file.
  bool stagingFills(proc& p, const std::string& dir, const std::string& file) {
    int status = -1;
    for (int i = 0; i < 6000; ++i) {
      for (const std::string& s : stagingIn(dir)) {
        std::error_code ec;
        if (sfs::file_size(s + "/" + file, ec) > 0) return true;
      }
      if (p.exited(&status)) break;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the copy never began: " << status << " " << slurp(p.errPath);
    return false;
  }

  std::string local_;
  std::vector<std::string> serverEnv_;
};

TEST_F(CpProcess, TreesGoUpAndComeBackWithModesTimesAndLinks) {
  startServer();
  newSession("work");
  makeTree(local_ + "/tree");
  writeFile(local_ + "/target.txt", "followed\n", 0640);
  setTime(local_ + "/target.txt", 1600000000, 5);
  ::symlink("target.txt", (local_ + "/named-link").c_str());
  auto want = describe(local_ + "/tree");
  want.erase("/private/pipe");
  sfs::create_directories(dir_ + "/up");

  run r = jov({"cp", "-r", "tree", "named-link", ":up/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(describe(dir_ + "/up/tree"), want);
  // A link named as a source is followed: a file with the link's name.
  EXPECT_EQ(stamp(dir_ + "/up/named-link"), stamp(local_ + "/target.txt"));
  EXPECT_TRUE(stagingIn(dir_ + "/up").empty());

  // Down again into a new name, with the server's path through "~".
  r = jov({"cp", "-r", "--progress", ":~/up/tree", "back"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(describe(local_ + "/back"), want);
  // Without a terminal the progress ends with one line of the full totals.
  EXPECT_TRUE(r.err.ends_with("293.0 KiB / 293.0 KiB, 8 / 8 entries\n")) << r.err;
  EXPECT_TRUE(stagingIn(local_).empty());

  // A FIFO named as a source is refused before the server is asked.
  r = jov({"cp", "tree/private/pipe", ":up/"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("is not a file or a directory, so it cannot be copied"), std::string::npos) << r.err;

  // The block went away with each command.
  r = jov({"block", "ls"});
  EXPECT_EQ(r.out.find("jov cp"), std::string::npos) << r.out;
}

TEST_F(CpProcess, DestinationRules) {
  startServer();
  newSession("work");
  writeFile(local_ + "/a.txt", "alpha\n");
  writeFile(local_ + "/b.txt", "beta\n");
  sfs::create_directories(local_ + "/dir");
  sfs::create_directories(dir_ + "/in/a.txt");
  writeFile(dir_ + "/in/kept", "kept\n");
  const auto inBefore = describe(dir_ + "/in");

  // One source to a new name, in the home directory.
  run r = jov({"cp", "a.txt", ":renamed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir_ + "/renamed"), "alpha\n");
  // An empty server path is the home directory.
  r = jov({"cp", "b.txt", ":"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir_ + "/b.txt"), "beta\n");

  // A file where a directory is: refused, nothing changed.
  r = jov({"cp", "a.txt", ":in/"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
  EXPECT_EQ(describe(dir_ + "/in"), inBefore);
  EXPECT_TRUE(stagingIn(dir_ + "/in").empty());

  // A directory onto a file: the reply itself names the entry and the
  // cause, since a remote server's log is out of reach.
  r = jov({"cp", "-r", "dir", ":renamed"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the server refused the upload: " + dir_ +
                       "/renamed: is not a directory, and the copy has a directory of that name; nothing was changed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("the server's log"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir_ + "/renamed"), "alpha\n");

  // Destinations that are missing, or cannot be written, say which.
  struct refusal {
    std::string dest, says;
  } refusals[] = {
      {":missingdir/sub/", dir_ + "/missingdir/sub: does not exist"},
      {":/proc/1", "/proc/1: is not writable"},
  };
  for (const auto& f : refusals) {
    r = jov({"cp", "a.txt", f.dest});
    EXPECT_EQ(r.status, 1) << f.dest << ": " << r.err;
    EXPECT_NE(r.err.find(f.says), std::string::npos) << f.dest << ": " << r.err;
    EXPECT_EQ(r.err.find("too large"), std::string::npos) << f.dest << ": " << r.err;
  }
  EXPECT_FALSE(sfs::exists(dir_ + "/missingdir"));

  // A local directory without -r fails before any server is asked.
  r = jov({"cp", "dir", ":"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("dir: is a directory; copying one needs recursion"), std::string::npos) << r.err;

  // A remote directory without -r: the server's message alone.
  r = jov({"cp", ":in", "."});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("status="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("in"), std::string::npos) << r.err;
  EXPECT_FALSE(sfs::exists(local_ + "/in"));

  // Two sources onto a file here.
  r = jov({"cp", ":renamed", ":b.txt", "a.txt"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("is not a directory, and 2 sources cannot share one name"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(local_ + "/a.txt"), "alpha\n");

  // Into an existing directory, merged; a server pattern as written.
  r = jov({"cp", ":*.txt", ":renamed", "dir"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(local_ + "/dir/b.txt"), "beta\n");
  EXPECT_EQ(slurp(local_ + "/dir/renamed"), "alpha\n");
  EXPECT_TRUE(stagingIn(local_ + "/dir").empty());

  // A file where a directory is, here: refused at the commit, nothing changed.
  sfs::create_directories(local_ + "/dir2/renamed");
  r = jov({"cp", ":renamed", "dir2/"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(sfs::is_directory(local_ + "/dir2/renamed"));
  EXPECT_TRUE(stagingIn(local_ + "/dir2").empty());

  // Local patterns are expanded here.
  sfs::create_directories(dir_ + "/txts");
  r = jov({"cp", "*.txt", ":txts/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir_ + "/txts/a.txt"), "alpha\n");
  EXPECT_EQ(slurp(dir_ + "/txts/b.txt"), "beta\n");
}

TEST_F(CpProcess, SessionsThatCanOrCannotHoldTheBlock) {
  startServer();
  writeFile(local_ + "/a.txt", "alpha\n");
  run r = jov({"cp", "a.txt", ":"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("the server has no session to hold the copy's block; create one with jov new"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(sfs::exists(dir_ + "/a.txt"));

  // Several sessions and no -s: the first candidate holds the block.
  newSession("one");
  newSession("two");
  r = jov({"cp", "a.txt", ":"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir_ + "/a.txt"), "alpha\n");

  r = jov({"cp", "-s", "two", "a.txt", ":second"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"cp", "-s", "nosuch", "a.txt", ":third"});
  EXPECT_EQ(r.status, 3) << r.err;
  r = jov({"cp", "-s", "", "a.txt", ":third"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("invalid session: "), std::string::npos) << r.err;
  EXPECT_FALSE(sfs::exists(dir_ + "/third"));
}

TEST_F(CpProcess, NoFsServerSaysSo) {
  startServer({"--no-fs"});
  newSession("work");
  writeFile(local_ + "/a.txt", "alpha\n");
  run r = jov({"cp", "a.txt", ":"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("creating the fs block (an older server, or one started with --no-fs, has none): "),
            std::string::npos)
      << r.err;
}

TEST_F(CpProcess, InterruptedDownloadLeavesNothing) {
  startServer();
  newSession("work");
  sfs::create_directories(dir_ + "/big");
  bigFile(dir_ + "/big/blob", size_t(256) << 20);
  sfs::create_directories(local_ + "/dest");

  auto p = spawn({"cp", "-r", ":big", "dest/"});
  // Interrupt once the staged tree has begun to fill.
  bool seen = false;
  int status = -1;
  for (int i = 0; i < 6000 && !seen; ++i) {
    for (const std::string& s : stagingIn(local_ + "/dest")) {
      std::error_code ec;
      if (sfs::file_size(s + "/big/blob", ec) > 0) seen = true;
    }
    if (!seen && p->exited(&status)) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(seen) << "the download never began: " << status << " " << slurp(p->errPath);
  ::kill(p->pid, SIGINT);
  EXPECT_EQ(p->wait(), 130) << slurp(p->errPath);
  EXPECT_NE(slurp(p->errPath).find("interrupted"), std::string::npos) << slurp(p->errPath);
  EXPECT_TRUE(stagingIn(local_ + "/dest").empty());
  EXPECT_FALSE(sfs::exists(local_ + "/dest/big"));
  run r = jov({"block", "ls"});
  EXPECT_EQ(r.out.find("jov cp"), std::string::npos) << r.out;
}

TEST_F(CpProcess, ASecondInterruptCutsTheBlockCloseShort) {
  startServer();
  newSession("work");
  sfs::create_directories(dir_ + "/big");
  bigFile(dir_ + "/big/blob", size_t(256) << 20);
  sfs::create_directories(local_ + "/dest");
  auto p = spawn({"cp", "-r", ":big", "dest/"});
  bool seen = false;
  int status = -1;
  for (int i = 0; i < 6000 && !seen; ++i) {
    for (const std::string& s : stagingIn(local_ + "/dest")) {
      std::error_code ec;
      if (sfs::file_size(s + "/big/blob", ec) > 0) seen = true;
    }
    if (!seen && p->exited(&status)) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(seen) << "the download never began: " << status << " " << slurp(p->errPath);
  // A server that answers nothing: the block's close would wait its 5 s.
  ::kill(server_->pid, SIGSTOP);
  ::kill(p->pid, SIGINT);
  std::this_thread::sleep_for(500ms);
  const auto second = std::chrono::steady_clock::now();
  ::kill(p->pid, SIGINT);
  const int got = p->wait(30s);
  const auto took = std::chrono::steady_clock::now() - second;
  ::kill(server_->pid, SIGCONT);
  EXPECT_EQ(got, 130) << slurp(p->errPath);
  EXPECT_LT(took, 4s) << slurp(p->errPath);
  EXPECT_TRUE(stagingIn(local_ + "/dest").empty());
}

TEST_F(CpProcess, ServerKilledMidUpload) {
  startServer();
  newSession("work");
  sfs::create_directories(local_ + "/big");
  bigFile(local_ + "/big/blob", size_t(256) << 20);
  sfs::create_directories(dir_ + "/in");
  writeFile(dir_ + "/in/kept", "kept\n");
  const auto before = describe(dir_ + "/in");

  auto p = spawn({"cp", "-r", "big", ":in/"});
  bool seen = false;
  int status = -1;
  for (int i = 0; i < 6000 && !seen; ++i) {
    for (const std::string& s : stagingIn(dir_ + "/in")) {
      std::error_code ec;
      if (sfs::file_size(s + "/big/blob", ec) > 0) seen = true;
    }
    if (!seen && p->exited(&status)) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(seen) << "the upload never began: " << status << " " << slurp(p->errPath);
  ::kill(server_->pid, SIGKILL);
  server_->wait(30s);
  server_.reset();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p->wait(60s), 1) << slurp(p->errPath);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  const std::string err = slurp(p->errPath);
  // Where the kill lands decides the words: the stream cut off, the
  // connection lost, its data connection ended or reset while still
  // opening, or the control connection's read ended under a request.
  EXPECT_TRUE(err.find("cut off") != std::string::npos || err.find("connection") != std::string::npos ||
              err.find("end of stream") != std::string::npos || err.find("reset by peer") != std::string::npos ||
              err.find("reading API control") != std::string::npos)
      << err;
  EXPECT_FALSE(stagingIn(dir_ + "/in").empty());  // the dead server's staging stays until its next start

  startServer();
  EXPECT_TRUE(stagingIn(dir_ + "/in").empty());
  EXPECT_EQ(describe(dir_ + "/in"), before);
}

// A client killed with -9 mid-download can clean up nothing itself: its
// staging directory goes with the next download into that folder, and the
// server closes its block once the connection has not come back within the
// grace.
TEST_F(CpProcess, AKilledDownloadLeavesNoStagingAndNoBlock) {
  serverEnv_ = {"JOV_TEST_RECONNECT_GRACE=3s"};
  startServer();
  newSession("work");
  sfs::create_directories(dir_ + "/big");
  bigFile(dir_ + "/big/blob", size_t(32) << 20);
  writeFile(dir_ + "/small.txt", "small\n");
  sfs::create_directories(local_ + "/dest");
  // The copy reaches the server through a proxy that lets 4 MiB through
  // each way and then holds, so however slow the machine the download is
  // still in flight, its staging directory filling, when it is killed.
  jovproc::cutProxy held(dir_ + "/held.sock", sock_);
  ASSERT_TRUE(held.ok());
  held.holdAfter(4 << 20);

  auto p = spawn({"cp", "-r", ":big", "dest/"}, {}, {"JOV_SERVER=" + held.path()});
  ASSERT_TRUE(stagingFills(*p, local_ + "/dest", "big/blob"));
  EXPECT_TRUE(cpBlockListed());
  ::kill(p->pid, SIGKILL);
  p->wait();
  ASSERT_EQ(stagingIn(local_ + "/dest").size(), 1u) << "what the killed copy left";
  const auto killed = std::chrono::steady_clock::now();

  run r = jov({"cp", ":small.txt", "dest/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(local_ + "/dest/small.txt"), "small\n");
  EXPECT_TRUE(stagingIn(local_ + "/dest").empty());
  EXPECT_FALSE(sfs::exists(local_ + "/dest/big"));

  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() - killed < 3s + 10s) {
    gone = !cpBlockListed();
    if (!gone) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(gone) << "the killed copy's block is still there";
}

// A private mount namespace with a 4 MiB tmpfs at dir, running what follows;
// with list, what it left there is printed on standard error afterwards.
std::vector<std::string> onSmallTmpfs(const std::string& dir, bool list = false) {
  const std::string script = list ? "mount -t tmpfs -o size=4m tmpfs \"$0\" || exit 99; \"$@\"; st=$?; "
                                    "echo \"left: [$(ls -A \"$0\")]\" >&2; exit $st"
                                  : "mount -t tmpfs -o size=4m tmpfs \"$0\" && exec \"$@\"";
  return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, dir};
}

TEST_F(CpProcess, FullDisks) {
  {
    sfs::create_directories(dir_ + "/probe");
    run probe = jov({"version"}, onSmallTmpfs(dir_ + "/probe"));
    if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  }
  sfs::create_directories(dir_ + "/full");
  startServer({}, onSmallTmpfs(dir_ + "/full"));
  newSession("work");
  bigFile(local_ + "/big", size_t(8) << 20);
  writeFile(dir_ + "/eight", slurp(local_ + "/big"));

  // The server keeps room free on its disk, so it refuses before writing.
  run r = jov({"cp", "big", ":full/"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the upload needs 8.0 MiB and must leave 2.0 GiB free"), std::string::npos) << r.err;

  // Here nothing keeps room: the download fills the disk and is undone.
  sfs::create_directories(local_ + "/small");
  r = jov({"cp", ":eight", "small/"}, onSmallTmpfs(local_ + "/small", true));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("no space left on device"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("left: []"), std::string::npos) << r.err;
}

}  // namespace

// More files than one flush round holds and directories large enough to be
// planned on several threads, up and down: every file whole, with its mode
// and time, and nothing left staged.
TEST_F(CpProcess, ManySmallFilesGoUpAndComeBackWhole) {
  startServer();
  newSession("work");
  for (int d = 0; d < 3; d++) {
    const std::string dir = local_ + "/many/d" + std::to_string(d);
    sfs::create_directories(dir);
    for (int f = 0; f < 700; f++) {
      const std::string p = dir + "/f" + std::to_string(f);
      writeFile(p, std::string(size_t(200 + f % 300), char('a' + f % 26)), f % 7 == 0 ? 0400 : f % 5 == 0 ? 0755 : 0644);
      setTime(p, 1600000000 + f, f * 1000);
    }
  }
  auto want = describe(local_ + "/many");
  sfs::create_directories(dir_ + "/up");

  run r = jov({"cp", "-r", "many", ":up/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(describe(dir_ + "/up/many"), want);
  EXPECT_TRUE(stagingIn(dir_ + "/up").empty());

  r = jov({"cp", "-r", ":up/many", "back"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(describe(local_ + "/back"), want);
  EXPECT_TRUE(stagingIn(local_).empty());
}
