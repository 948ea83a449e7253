// A full disk under a real server's saved sessions, and the notice after a
// crash: the state directory is a small tmpfs that dd fills, the server a
// real `jov server run`, and what the test checks is also what the store
// holds afterwards.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "cmd/jov/persist_test_util.h"

namespace {

using namespace persisttest;

// The labels of a store's saved sessions, read as another program would.
std::set<std::string> savedLabels(const std::string& db) {
  std::set<std::string> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, "SELECT label FROM sessions", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        if (const unsigned char* t = sqlite3_column_text(st, 0)) out.insert(reinterpret_cast<const char*>(t));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

bool pollFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class PersistDiskProcess : public PersistFixture {
 protected:
  // The fixture's own teardown deletes dir_, which must not reach into a
  // mount still in place: the servers end and the mount goes first.
  void TearDown() override {
    stopServer(SIGKILL);
    if (personal_) {
      (void)jov({"server", "stop"});
      personal_ = false;
    }
    unmountState();
    PersistFixture::TearDown();
  }
  // The state directory on a tmpfs of its own, which the test can fill.
  // Unmounted before the fixture deletes the directory.
  bool mountState() {
    state_ = dir_ + "/state";
    fs::create_directories(state_);
    if (::mount("tmpfs", state_.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
      const int e = errno;
      if (e == EPERM) return false;
      ADD_FAILURE() << "mounting a tmpfs: " << std::strerror(e);
      return false;
    }
    mounted_ = true;
    return true;
  }
  void unmountState() {
    if (mounted_) ::umount2(state_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  // Fills the state directory's file system to its last byte, with dd.
  void fillDisk() {
    persistRun r = runTo({"/bin/dd", "if=/dev/zero", "of=" + state_ + "/fill", "bs=4k"}, env(), dir_);
    ASSERT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }
  void freeDisk() { fs::remove(state_ + "/fill"); }
  std::string db() const { return snapshotDir() + "/snapshot.db"; }
  // Whether `jov server status` says saving is in the given state.
  bool savingShows(const std::string& shown) {
    persistRun r = jov({"server", "status"});
    return r.out.find("saving: " + shown) != std::string::npos;
  }

  std::string state_;
  bool mounted_ = false;
};

TEST_F(PersistDiskProcess, AStopOnAFullDiskSaysTheFinalSaveFailedAndStillStops) {
  if (!mountState()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (EPERM)";
  startServer();
  ASSERT_EQ(jov({"new", "kept"}).status, 0);
  ASSERT_TRUE(pollFor([&] { return savedLabels(db()).contains("kept"); })) << serverLog();

  fillDisk();
  persistRun made = jov({"new", "full7"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The save of full7 has been tried, and failed.
  ASSERT_TRUE(pollFor([&] { return savingShows("failing"); })) << serverLog();

  persistRun stop = jov({"server", "stop"});
  EXPECT_NE(stop.status, 0) << stop.out << stop.err;
  EXPECT_EQ(stop.out.find("Jov server stopped."), std::string::npos) << stop.out;
  EXPECT_NE(stop.err.find("the server stopped, but the final save failed: "), std::string::npos) << stop.err;
  EXPECT_NE(stop.err.find("database or disk is full"), std::string::npos) << stop.err;
  EXPECT_NE(stop.err.find("were not saved"), std::string::npos) << stop.err;
  // "changes since HH:MM:SS": the last save that worked, the one of kept.
  EXPECT_NE(stop.err.find("changes since "), std::string::npos) << stop.err;
  EXPECT_EQ(stop.err.find("changes since the server started"), std::string::npos) << stop.err;
  // And the server is gone all the same.
  EXPECT_NE(reapServer(), -2);

  // On disk, read with room to read it: what was saved before the disk
  // filled, and no clean stop.
  freeDisk();
  EXPECT_EQ(savedLabels(db()), (std::set<std::string>{"kept"}));
  EXPECT_EQ(metaValue(db(), "clean_shutdown"), "0");

  // With room again, a stop that saves says it stopped, and nothing else.
  startServer();
  persistRun again = jov({"server", "stop"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Jov server stopped.\n");
  EXPECT_NE(reapServer(), -2);
  EXPECT_EQ(metaValue(db(), "clean_shutdown"), "1");
}

TEST_F(PersistDiskProcess, AStartOnAFullDiskKeepsTheSavedSessionsAndRestoresThemOnceThereIsRoom) {
  if (!mountState()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (EPERM)";
  const std::set<std::string> five = {"s1", "s2", "s3", "s4", "s5"};
  startServer();
  for (const auto& l : five) ASSERT_EQ(jov({"new", l}).status, 0);
  ASSERT_TRUE(pollFor([&] { return savedLabels(db()) == five; })) << serverLog();
  persistRun stop = jov({"server", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  ASSERT_NE(reapServer(), -2);
  const auto saved = treeBytes(snapshotDir());

  fillDisk();
  startServer();
  // Saving is off for now, and both the status and a new session say that
  // the saved ones are kept and come back.
  persistRun status = jov({"server", "status"});
  EXPECT_NE(status.out.find("saving: off"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("the disk is full"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("They are kept"), std::string::npos) << status.out;
  EXPECT_NE(serverLog().find("They are kept"), std::string::npos) << serverLog();
  persistRun made = jov({"new", "meanwhile"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.err.find("warning: not saving sessions for now"), std::string::npos) << made.err;
  // Nothing of the saved sessions was touched: the database and the
  // block states are as the clean stop left them.
  for (const auto& [path, bytes] : saved) EXPECT_TRUE(readAll(path) == bytes) << path;

  freeDisk();
  // The server opens the store by itself: the five come back beside the
  // session made meanwhile, and all six are saved.
  std::set<std::string> six = five;
  six.insert("meanwhile");
  EXPECT_TRUE(pollFor([&] {
    persistRun ls = jov({"ls"});
    return std::all_of(six.begin(), six.end(), [&](const std::string& l) { return ls.out.find(l) != std::string::npos; });
  })) << jov({"ls"}).out << serverLog();
  EXPECT_TRUE(pollFor([&] { return savedLabels(db()) == six; })) << serverLog();
  EXPECT_TRUE(savingShows("on")) << jov({"server", "status"}).out;
  persistRun made2 = jov({"new", "later"});
  EXPECT_EQ(made2.status, 0) << made2.err;
  EXPECT_EQ(made2.err, "");

  // And they survive a restart.
  persistRun stop2 = jov({"server", "stop"});
  EXPECT_EQ(stop2.status, 0) << stop2.err;
  ASSERT_NE(reapServer(), -2);
  six.insert("later");
  EXPECT_EQ(savedLabels(db()), six);
}

TEST_F(PersistDiskProcess, TheFirstAutostartAfterACrashSaysSoOnce) {
  personal_ = true;
  startServer();
  ASSERT_EQ(jov({"new", "kept"}).status, 0);
  ASSERT_TRUE(pollFor([&] { return savedLabels(db()).contains("kept"); })) << serverLog();
  stopServer(SIGKILL);
  EXPECT_EQ(metaValue(db(), "clean_shutdown"), "0");

  persistRun first = jov({"ls"}, true);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("kept"), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("stopped unexpectedly"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("may be missing"), std::string::npos) << first.err;
  persistRun second = jov({"ls"}, true);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");

  // A clean stop, then an autostart: nothing to say.
  persistRun stop = jov({"server", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(metaValue(db(), "clean_shutdown"), "1");
  persistRun third = jov({"ls"}, true);
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.err, "");
}

}  // namespace
