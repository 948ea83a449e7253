// Saved sessions across restarts of a real `jov server run`: a clean stop,
// kill -9 at random moments (some inside a slowed-down commit), a window
// moved between sessions, a store held by another process, stores the
// server must not touch, and --restore=false.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <functional>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "cmd/jov/persist_test_util.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/snapshot/lock.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace persisttest;

class PersistProcess : public PersistFixture {};

TEST_F(PersistProcess, RoundTripThroughACleanStop) {
  startServer();
  persistRun r = jov({"new", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string work = firstLine(r.out);
  r = jov({"new", "build"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string build = firstLine(r.out);
  r = jov({"split", "-s", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"window", "rename", "-s", "work", "editor"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> blocks = blocksOf("work");
  ASSERT_FALSE(blocks.empty());
  ASSERT_TRUE(typeAndSee("work", blocks[0], "cd " + dir_ + "/proj && echo in-$((6*7))", "in-42"));

  EXPECT_EQ(stopServer(SIGTERM), 0) << serverLog();
  const std::string snap = snapshotDir();
  ASSERT_FALSE(snap.empty());
  std::error_code ec;
  EXPECT_EQ(fs::exists(snap + "/snapshot.db-wal") ? fs::file_size(snap + "/snapshot.db-wal", ec) : 0u, 0u);

  startServer();
  const std::string log = serverLog();
  EXPECT_NE(log.find("restored saved sessions"), std::string::npos) << log;
  EXPECT_NE(log.find("sessions=2"), std::string::npos) << log;
  EXPECT_NE(log.find("clean_shutdown=true"), std::string::npos) << log;
  r = jov({"ls", "--short=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("work"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("build"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(work), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(build), std::string::npos) << r.out;
  r = jov({"window", "ls", "-s", "work"});
  EXPECT_NE(r.out.find("editor"), std::string::npos) << r.out;
  EXPECT_EQ(blocksOf("work"), blocks);
  EXPECT_TRUE(typeAndSee("work", blocks[0], "pwd", "\n" + dir_ + "/proj")) << jov({"capture", "-s", "work", "-b", blocks[0]}).out;
}

// Whether some process of this account works in dir: with a fresh dir,
// only a shell that has run its cd there.
bool someProcessIn(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code rec;
    if (fs::read_symlink(e.path() / "cwd", rec) == dir) return true;
  }
  return false;
}

// A stop that comes as soon as the shell has run a cd: the terminal's output
// may not have been looked at yet, or is being looked at as the server
// stops. Every time, the shell comes back in the directory it went to.
TEST_F(PersistProcess, AStopRightAfterACdBringsTheShellBackThere) {
  startServer();
  persistRun r = jov({"new", "moves"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> blocks = blocksOf("moves");
  ASSERT_EQ(blocks.size(), 1u);
  const std::string& block = blocks[0];
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE("stop " + std::to_string(i));
    // The -x keeps one name from being the start of another in the screen.
    const std::string to = dir_ + "/moved-" + std::to_string(i) + "-x";
    ASSERT_TRUE(fs::create_directory(to));
    ASSERT_EQ(jov({"send", "-s", "moves", "-b", block, "cd " + to}).status, 0);
    ASSERT_EQ(jov({"send-key", "-s", "moves", "-b", block, "enter"}).status, 0);
    bool moved = false;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         !moved && std::chrono::steady_clock::now() < until;) {
      moved = someProcessIn(to);
      if (!moved) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(moved) << jov({"capture", "-s", "moves", "-b", block}).out;
    r = jov({"server", "stop"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(reapServer(), 0) << serverLog();
    const std::string stopped = serverLog();

    startServer();
    ASSERT_EQ(blocksOf("moves"), blocks);
    EXPECT_TRUE(typeAndSee("moves", block, "pwd", "\n" + to))
        << jov({"capture", "-s", "moves", "-b", block}).out << "\nthe stopped server's log:\n" << stopped;
  }
}

// One session's acknowledged history: the window labels after each
// operation, and the directories its first terminal was sent to.
struct sessionHistory {
  std::string label;
  std::vector<std::vector<std::string>> states;
  std::vector<std::string> dirs;
  bool killed = false;
};

TEST_F(PersistProcess, KillNineKeepsAPrefixOfEveryAcknowledgedHistory) {
  for (const unsigned seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::map<std::string, sessionHistory> sessions;  // by ID
    int made = 0;
    int compared = 0, terminals = 0;
    bool lastKillWasLate = true;  // the last kill came long after the last operation
    int64_t lastRunCount = 0;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // Round 2 holds every commit 50 ms, and its kill lands while writes run.
      const bool slowCommits = round == 2;
      startServer({}, slowCommits ? std::vector<std::string>{"JOV_TEST_SNAPSHOT_COMMIT_DELAY=50ms"}
                                  : std::vector<std::string>{});
      if (round > 0) {
        // Every start counts one run, whatever the last one's end.
        const std::string runs = metaValue(snapshotDir() + "/snapshot.db", "run_count");
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(std::stoll(runs), lastRunCount + 1);
        lastRunCount = std::stoll(runs);
        const std::string log = serverLog();
        EXPECT_NE(log.find("clean_shutdown=false"), std::string::npos) << log;
        persistRun ls = jov({"ls", "-q"});
        ASSERT_EQ(ls.status, 0) << ls.err;
        std::set<std::string> live;
        for (const auto& l : linesOf(ls.out)) live.insert(firstLine(l));
        for (auto it = sessions.begin(); it != sessions.end();) {
          auto& [id, h] = *it;
          if (!live.contains(id)) {
            // Only a session made or killed shortly before the kill may be
            // missing.
            EXPECT_TRUE(h.killed || !lastKillWasLate) << "session " << h.label << " is lost";
            it = sessions.erase(it);
            continue;
          }
          EXPECT_TRUE(!h.killed || !lastKillWasLate) << "session " << h.label << " was killed and came back";
          h.killed = false;
          const auto now = windowLabels(id);
          size_t match = h.states.size();
          for (size_t i = 0; i < h.states.size(); ++i) {
            if (h.states[i] == now) match = i;
          }
          ASSERT_LT(match, h.states.size()) << "session " << h.label << " came back in a state it never had";
          if (lastKillWasLate) {
            EXPECT_EQ(match, h.states.size() - 1) << "session " << h.label << " lost acknowledged operations";
          }
          h.states = {now};
          compared++;
          ++it;
        }
        // One terminal: it is back in a directory it was in.
        for (auto& [id, h] : sessions) {
          if (h.dirs.size() < 2) continue;
          auto blocks = blocksOf(id);
          ASSERT_FALSE(blocks.empty());
          const std::string mark = "pwd-" + std::to_string(rng() % 100000);
          ASSERT_TRUE(typeAndSee(id, blocks[0], "echo " + mark + "-$(pwd)-end", mark + "-/"));
          const std::string screen = jov({"capture", "-s", id, "-b", blocks[0]}).out;
          const auto at = screen.rfind(mark + "-/");
          const std::string pwd = screen.substr(at + mark.size() + 1, screen.find("-end", at) - at - mark.size() - 1);
          EXPECT_NE(std::find(h.dirs.begin(), h.dirs.end(), pwd), h.dirs.end()) << pwd;
          h.dirs = {pwd};
          terminals++;
          break;
        }
      }
      // Random operations, each acknowledged by the command line.
      const int ops = 5 + int(rng() % 5);
      for (int i = 0; i < ops; ++i) {
        const int what = int(rng() % 5);
        if (what == 0 || sessions.empty()) {
          const std::string label = "s" + std::to_string(seed) + "x" + std::to_string(++made);
          persistRun r = jov({"new", label});
          ASSERT_EQ(r.status, 0) << r.err;
          const std::string id = firstLine(r.out);
          sessions[id] = sessionHistory{.label = label, .states = {windowLabels(id)}, .dirs = {dir_}};
          continue;
        }
        auto it = sessions.begin();
        std::advance(it, rng() % sessions.size());
        auto& [id, h] = *it;
        if (h.killed) continue;
        if (what == 1) {
          persistRun r = jov({"window", "new", "-s", id, "w" + std::to_string(rng() % 1000)});
          ASSERT_EQ(r.status, 0) << r.err;
        } else if (what == 2) {
          persistRun r = jov({"window", "rename", "-s", id, "r" + std::to_string(rng() % 1000)});
          ASSERT_EQ(r.status, 0) << r.err;
        } else if (what == 3) {
          auto blocks = blocksOf(id);
          if (blocks.empty()) continue;
          const std::string to = rng() % 2 ? dir_ + "/proj" : dir_ + "/other";
          ASSERT_TRUE(typeAndSee(id, blocks[0], "cd " + to + " && echo at-$((6*7))-$RANDOM", "at-42"));
          h.dirs.push_back(to);
          continue;
        } else {
          if (rng() % 3 != 0) continue;
          persistRun r = jov({"kill", id});
          ASSERT_EQ(r.status, 0) << r.err;
          h.killed = true;
          continue;
        }
        h.states.push_back(windowLabels(id));
      }
      if (round == 0) {
        // A first start has nothing to read: its store is made when the
        // first session is saved, and counts that start as run 1.
        const std::string runs = placedMetaValue(snapshotDir() + "/snapshot.db", "run_count");
        ASSERT_EQ(runs, "1");
        lastRunCount = 1;
      }
      // The kill: late (the saver has long written) or while writes run.
      lastKillWasLate = !slowCommits;
      std::this_thread::sleep_for(slowCommits ? std::chrono::milliseconds(rng() % 300) : 5s);
      stopServer(SIGKILL);
    }
    stopServer(SIGKILL);
    EXPECT_GT(compared, 0);
    EXPECT_GT(terminals, 0);
    std::error_code ec;
    fs::remove_all(dir_ + "/state", ec);
  }
}

TEST_F(PersistProcess, AutostartRestoresAfterAKill) {
  personal_ = true;
  startServer();
  ASSERT_EQ(jov({"new", "kept"}).status, 0);
  std::this_thread::sleep_for(2s);
  stopServer(SIGKILL);
  // No server runs: `jov ls` starts one, which restores.
  persistRun r = jov({"ls"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kept"), std::string::npos) << r.out;
  // The autostarted server is not this test's child: jov server stop ends
  // it, and its socket goes with it.
  persistRun stop = jov({"server", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Jov server stopped.\n");
  EXPECT_FALSE(fs::exists(dir_ + "/run/jov/server.sock"));
}

TEST_F(PersistProcess, AFirstStartKilledAsSoonAsItAnswersLeavesAStoreTheNextOneSavesInto) {
  // A first start makes its database only when it first saves something;
  // a kill -9 before that leaves none, never one that the next start
  // refuses, and what that start saves survives the next kill.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::error_code ec;
    fs::remove_all(dir_ + "/state", ec);
    startServer();
    stopServer(SIGKILL);
    startServer();
    const std::string log = serverLog();
    EXPECT_EQ(log.find("not saving"), std::string::npos) << log;
    const std::string label = "kept" + std::to_string(round);
    ASSERT_EQ(jov({"new", label}).status, 0);
    std::this_thread::sleep_for(2s);
    stopServer(SIGKILL);
    startServer();
    persistRun r = jov({"ls"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(label), std::string::npos) << r.out << serverLog();
    // The killed first start saved nothing and so counted no run.
    EXPECT_EQ(metaValue(snapshotDir() + "/snapshot.db", "run_count"), "2");
    stopServer(SIGKILL);
  }
}

TEST_F(PersistProcess, AWindowMovedToAnotherSessionComesBackThere) {
  startServer();
  ASSERT_EQ(jov({"new", "from"}).status, 0);
  ASSERT_EQ(jov({"new", "to"}).status, 0);
  ASSERT_EQ(jov({"window", "new", "-s", "from", "mover"}).status, 0);
  std::vector<std::string> before = blocksOf("from");
  ASSERT_EQ(before.size(), 2u);
  const std::string moved = before[1];
  ASSERT_TRUE(typeAndSee("from", moved, "cd " + dir_ + "/other && echo moved-$((6*7))", "moved-42"));
  persistRun r = jov({"window", "move", "-s", "from", "mover", "--to", "to"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::this_thread::sleep_for(3s);
  stopServer(SIGKILL);

  startServer();
  std::vector<std::string> to = blocksOf("to");
  EXPECT_NE(std::find(to.begin(), to.end(), moved), to.end()) << serverLog();
  std::vector<std::string> from = blocksOf("from");
  EXPECT_EQ(std::find(from.begin(), from.end(), moved), from.end());
  EXPECT_TRUE(typeAndSee("to", moved, "pwd", "\n" + dir_ + "/other")) << jov({"capture", "-s", "to", "-b", moved}).out;
}

TEST_F(PersistProcess, RestoreFalseSavesNothing) {
  startServer({"--restore=false"});
  ASSERT_EQ(jov({"new", "gone"}).status, 0);
  EXPECT_NE(serverLog().find("not restoring or saving sessions, because the server was started with --restore=false"),
            std::string::npos);
  EXPECT_NE(serverLog().find("/snapshot"), std::string::npos) << serverLog();
  EXPECT_EQ(stopServer(SIGTERM), 0);
  startServer();
  persistRun r = jov({"ls"});
  EXPECT_EQ(r.out.find("gone"), std::string::npos) << r.out;
}

// Stores the server must leave as they are: it serves without saving, says
// why in the sentence that fits, and every byte of the store, of its lock
// file and of whatever a link there names outside the state directory stays,
// through a stop as a user types it.
TEST_F(PersistProcess, UnusableStoresAreLeftAlone) {
  struct spoil {
    std::string name;
    // Given the snapshot directory and a path outside the state directory.
    std::function<void(const std::string& snap, const std::string& outside)> apply;
    std::string line;  // the warning, after "not saving sessions: "
    std::string err;   // what its err names, when it names a file
    bool needsRoot = false;
  };
  const std::string ownerOrMode = "another user could change the saved sessions. Fix the owner and permissions";
  const std::string aLink = "a file of the saved sessions is a symbolic link, which Jov does not follow. Put the "
                            "file itself in place of the link, or delete the link, then run 'jov server stop' and "
                            "start the server again";
  const std::string notRegular = "a file of the saved sessions is not a regular file. Move it out of the way, then "
                                 "run 'jov server stop' and start the server again";
  const std::string record = "\n{\"v\":1,\"host\":\"elsewhere\",\"pid\":7}";
  const std::vector<spoil> cases = {
      {"another host's",
       [](const std::string& snap, const std::string&) {
         execSQL(snap + "/snapshot.db", "UPDATE meta SET value = 'elsewhere' WHERE key = 'host_id'");
       },
       "the saved sessions belong to another computer", "snapshot.db belongs to host"},
      {"a newer version's",
       [](const std::string& snap, const std::string&) {
         execSQL(snap + "/snapshot.db",
                 "PRAGMA user_version = 2; INSERT INTO meta (key, value) VALUES ('reader_version', '2') ON CONFLICT "
                 "(key) DO UPDATE SET value = excluded.value");
       },
       "a newer version of Jov saved them", ""},
      {"random bytes",
       [](const std::string& snap, const std::string&) {
         std::ofstream f(snap + "/snapshot.db", std::ios::binary | std::ios::trunc);
         std::mt19937 rng(7);
         for (int i = 0; i < 8192; ++i) f.put(char(rng()));
       },
       "the saved sessions in ", "/snapshot/snapshot.db are damaged. The sessions that could still be read are back"},
      {"open to everyone", [](const std::string& snap, const std::string&) { ::chmod(snap.c_str(), 0777); },
       ownerOrMode, "snapshot is writable by others"},
      {"a link in place of the database",
       [](const std::string& snap, const std::string& outside) {
         fs::rename(snap + "/snapshot.db", outside);
         fs::create_symlink(outside, snap + "/snapshot.db");
       },
       aLink, "snapshot.db is a symbolic link"},
      {"a FIFO in place of the database",
       [](const std::string& snap, const std::string& outside) {
         fs::rename(snap + "/snapshot.db", outside);
         ASSERT_EQ(::mkfifo((snap + "/snapshot.db").c_str(), 0600), 0);
       },
       notRegular, "snapshot.db is not a regular file"},
      {"a link in place of the lock file",
       [](const std::string& snap, const std::string& outside) {
         std::ofstream(outside, std::ios::binary) << "someone's notes\n";
         fs::remove(snap + ".lock");
         fs::create_symlink(outside, snap + ".lock");
       },
       aLink, "snapshot.lock is a symbolic link"},
      {"a link to nothing in place of the lock file",
       [](const std::string& snap, const std::string& outside) {
         fs::remove(snap + ".lock");
         fs::create_symlink(outside, snap + ".lock");
       },
       aLink, "snapshot.lock is a symbolic link"},
      {"a FIFO in place of the lock file",
       [](const std::string& snap, const std::string&) {
         fs::remove(snap + ".lock");
         ASSERT_EQ(::mkfifo((snap + ".lock").c_str(), 0600), 0);
       },
       notRegular, "snapshot.lock is not a regular file"},
      {"a directory in place of the lock file",
       [](const std::string& snap, const std::string&) {
         fs::remove(snap + ".lock");
         fs::create_directory(snap + ".lock");
         ::chmod((snap + ".lock").c_str(), 0700);
       },
       notRegular, "snapshot.lock is not a regular file"},
      {"a lock file open to everyone",
       [&](const std::string& snap, const std::string&) {
         std::ofstream(snap + ".lock", std::ios::binary | std::ios::trunc) << record;
         ::chmod((snap + ".lock").c_str(), 0666);
       },
       ownerOrMode, "snapshot.lock is writable by others"},
      {"another user's lock file",
       [&](const std::string& snap, const std::string&) {
         std::ofstream(snap + ".lock", std::ios::binary | std::ios::trunc) << record;
         ASSERT_EQ(::chown((snap + ".lock").c_str(), 65534, 65534), 0);
       },
       ownerOrMode, "snapshot.lock is owned by uid 65534", true},
  };
  // What lstat and a read of path show, so that a change of either is seen.
  auto look = [](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("<missing>");
    std::string seen = "mode " + std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) seen += " " + readAll(path);
    if (S_ISLNK(st.st_mode)) seen += " -> " + fs::read_symlink(path).string();
    return seen;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    startServer();
    ASSERT_EQ(jov({"new", "keep"}).status, 0);
    ASSERT_EQ(stopServer(SIGTERM), 0);
    const std::string snap = snapshotDir();
    ASSERT_FALSE(snap.empty());
    const std::string outside = dir_ + "/outside";
    c.apply(snap, outside);
    if (HasFatalFailure()) return;
    const auto before = treeBytes(snap);
    const std::string dirBefore = look(snap), lockBefore = look(snap + ".lock"), outsideBefore = look(outside);

    startServer();
    const std::string log = serverLog();
    EXPECT_NE(log.find("WARN not saving sessions: " + c.line), std::string::npos) << log;
    if (!c.err.empty()) {
      EXPECT_NE(log.find(c.err), std::string::npos) << log;
    }
    // The status says so too, in the log's own words.
    persistRun status = jov({"server", "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("\nsaving: off\n  not saving sessions: " + c.line), std::string::npos) << status.out;
    EXPECT_EQ(jov({"new", "fresh"}).status, 0);
    persistRun r = jov({"server", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reapServer(), 0) << serverLog();
    EXPECT_EQ(treeBytes(snap), before);
    EXPECT_EQ(look(snap), dirBefore);
    EXPECT_EQ(look(snap + ".lock"), lockBefore);
    EXPECT_EQ(look(outside), outsideBefore);
    std::error_code ec;
    fs::remove_all(dir_ + "/state", ec);
    fs::remove(outside, ec);
  }
}

// A store cut short on disk: the command that starts the server says, once,
// that nothing is saved and what to do; the status keeps saying it until the
// saved sessions are discarded and the next server saves again.
TEST_F(PersistProcess, AServerThatCannotSaveSaysSoToTheCommandThatStartedItAndInItsStatus) {
  personal_ = true;
  startServer();
  ASSERT_EQ(jov({"new", "kept"}).status, 0);
  ASSERT_EQ(stopServer(SIGTERM), 0) << serverLog();
  const std::string db = snapshotDir() + "/snapshot.db";
  ASSERT_TRUE(fs::exists(db));
  persistRun cut = runTo({"/usr/bin/truncate", "-s", "4096", db}, env(), dir_);
  ASSERT_EQ(cut.status, 0) << cut.err;

  // The warning names the file, and how to keep a copy of it.
  const std::string hint = "not saving sessions: the saved sessions in " + db +
                           " are damaged. The sessions that could still be read are back, and nothing is written to "
                           "the file, so that what is left in it can be recovered: to keep a copy, copy " +
                           snapshotDir() +
                           " somewhere else. Run 'jov server stop --discard' to delete them and start saving again";
  persistRun r = jov({"ls"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "LABEL  ID\n");
  EXPECT_EQ(r.err, "warning: " + hint + "\n");
  // Once: the next command finds the server running and keeps quiet.
  r = jov({"ls"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = jov({"server", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nsaving: off\n  " + hint + "\n  error: snapshot database is damaged: "),
            std::string::npos)
      << r.out;
  r = jov({"server", "status", "--json"});
  EXPECT_NE(r.out.find("\"saving\": {\n    \"state\": \"disabled\",\n"), std::string::npos) << r.out;
  // A server started on purpose says the same, as long as the store stays.
  r = jov({"server", "stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"server", "start"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: " + hint + "\n");

  // Doing what it says: the next server saves again and says nothing.
  r = jov({"server", "stop", "--discard"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"ls"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = jov({"server", "status"});
  EXPECT_NE(r.out.find("\nsaving: on\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not saving"), std::string::npos) << r.out;
}

// Another process holds the store: the start fails naming it, or waits for
// it and restores once it lets go.
TEST_F(PersistProcess, AHeldStoreIsExplainedOrWaitedFor) {
  startServer();
  ASSERT_EQ(jov({"new", "waited"}).status, 0);
  ASSERT_EQ(stopServer(SIGTERM), 0);
  const std::string snap = snapshotDir();
  ASSERT_FALSE(snap.empty());
  auto hold = [&] {
    auto l = internal::snapshot::acquireLock(base::Background(), snap, std::chrono::seconds(1),
                                             internal::snapshot::hostname(""));
    EXPECT_TRUE(l);
    EXPECT_FALSE(internal::snapshot::writeHolder(
        *l, internal::snapshot::holderRecord{.Version = 1, .Host = internal::snapshot::hostname(""), .PID = ::getpid()}));
    return std::move(*l);
  };
  {
    auto lock = hold();
    std::vector<std::string> argv = {JOV_BINARY, "server", "run", "--listen", sock_};
    persistRun r = runTo(argv, env(), dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("another Jov server (pid " + std::to_string(::getpid()) +
                         ") is still using the saved sessions after "),
              std::string::npos)
        << r.err;
  }
  std::optional<internal::processlock::Lock> lock(hold());
  // Let go only once the new server says it waits, however long a loaded
  // machine takes to start it, and 500 ms into that wait.
  const std::string nextLog = dir_ + "/server." + std::to_string(runs_ + 1) + ".log";
  std::thread release([&, nextLog] {
    for (int i = 0; i < 600; ++i) {
      if (readAll(nextLog).find("waiting for another Jov server to release the saved sessions") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    lock.reset();
  });
  startServer();
  release.join();
  const std::string log = serverLog();
  EXPECT_NE(log.find("waiting for another Jov server to release the saved sessions"), std::string::npos) << log;
  EXPECT_NE(log.find("the other Jov server released the saved sessions"), std::string::npos) << log;
  EXPECT_NE(log.find("restored saved sessions"), std::string::npos) << log;
  EXPECT_NE(jov({"ls"}).out.find("waited"), std::string::npos);
}

}  // namespace

namespace {

// Waits until the saver has written a store that holds label.
bool savedWith(const std::string& snap, const std::string& label) {
  for (int i = 0; i < 200; ++i) {
    if (!snap.empty() && fs::exists(snap + "/snapshot.db")) {
      sqlite3* c = nullptr;
      bool found = false;
      if (sqlite3_open_v2((snap + "/snapshot.db").c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c, "SELECT count(*) FROM sessions WHERE label = ?", -1, &st, nullptr) ==
            SQLITE_OK) {
          sqlite3_bind_text(st, 1, label.c_str(), -1, SQLITE_TRANSIENT);
          if (sqlite3_step(st) == SQLITE_ROW) found = sqlite3_column_int(st, 0) > 0;
        }
        sqlite3_finalize(st);
      }
      sqlite3_close(c);
      if (found) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

TEST_F(PersistProcess, ServerStopEndsTheServerAndDiscardDeletesItsSavedSessions) {
  startServer();
  ASSERT_EQ(jov({"new", "kept"}).status, 0);
  const std::string snap = snapshotDir();
  ASSERT_TRUE(savedWith(snap, "kept")) << serverLog();

  persistRun r = jov({"server", "stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Jov server stopped.\n");
  EXPECT_EQ(reapServer(), 0) << serverLog();
  EXPECT_FALSE(fs::exists(sock_));
  r = jov({"server", "stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("jov server is not running"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // A plain stop saved the sessions; a stop with --discard deletes them.
  startServer();
  r = jov({"ls"});
  EXPECT_NE(r.out.find("kept"), std::string::npos) << r.out;
  r = jov({"server", "stop", "--discard"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Jov server stopped. Deleted its saved sessions.\n");
  EXPECT_EQ(reapServer(), 0) << serverLog();
  EXPECT_FALSE(fs::exists(snap));
  startServer();
  r = jov({"ls"});
  EXPECT_EQ(r.out.find("kept"), std::string::npos) << r.out;
  EXPECT_EQ(jov({"server", "stop"}).status, 0);
  EXPECT_EQ(reapServer(), 0);

  // With nothing running: what that server saved, then nothing.
  ASSERT_TRUE(fs::exists(snap));
  r = jov({"server", "stop", "--discard"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No Jov server was running. Deleted its saved sessions.\n");
  EXPECT_FALSE(fs::exists(snap));
  r = jov({"server", "stop", "--discard"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No Jov server was running, and there were no saved sessions in " + snap + ".\n");

  r = jov({"-S", "http://127.0.0.1:1", "server", "stop", "--discard"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: operation requires a local Unix server endpoint\n");
}

TEST_F(PersistProcess, ServerStopIfIdleLeavesABusyServerAndItsSessions) {
  startServer();
  persistRun r = jov({"new", "busy"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string busy = firstLine(r.out);
  const std::string snap = snapshotDir();
  ASSERT_TRUE(savedWith(snap, "busy")) << serverLog();

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"server", "stop", "--if-idle"}, {"server", "stop", "--if-idle", "--discard"}}) {
    r = jov(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.err, "Error: the server has 1 session, so it was not stopped\n") << args.back();
    EXPECT_TRUE(serverRunning());
    EXPECT_EQ(jov({"ls", "-q"}).status, 0);
  }
  // Nothing was deleted: a restart restores the session.
  ASSERT_TRUE(fs::exists(snap));
  EXPECT_EQ(stopServer(SIGTERM), 0);
  startServer();
  r = jov({"ls"});
  EXPECT_NE(r.out.find("busy"), std::string::npos) << r.out;

  // A client that stays connected keeps the server busy as well.
  ASSERT_EQ(jov({"kill", busy}).status, 0);
  pid_t watcher = -1;
  int events[2];
  ASSERT_EQ(::pipe2(events, O_CLOEXEC), 0);
  ASSERT_EQ(jovproc::spawnChild(watcher, {JOV_BINARY, "events"}, env({"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}),
                                {jovproc::devNull(0), {1, events[1]}, jovproc::devNull(2)}),
            0);
  ::close(events[1]);
  // Only a watcher that has seen an event is surely connected: until then
  // the server may be idle indeed.
  ::fcntl(events[0], F_SETFL, O_NONBLOCK);
  std::string seen;
  for (int i = 0; i < 300 && seen.find("probe") == std::string::npos; ++i) {
    if (i % 20 == 0) {
      (void)jov({"kill", "probe"});
      (void)jov({"new", "probe"});
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(events[0], buf, sizeof buf)) > 0) seen.append(buf, size_t(n));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(seen.find("probe"), std::string::npos) << "jov events never reported the probe session";
  ASSERT_EQ(jov({"kill", "probe"}).status, 0);
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    r = jov({"server", "stop", "--if-idle"});
    refused = r.status == 1 && r.err.find("other client connection, so it was not stopped") != std::string::npos;
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused) << r.err;
  ::kill(watcher, SIGKILL);
  ::waitpid(watcher, nullptr, 0);
  ::close(events[0]);

  // Idle at last: it stops.
  bool stopped = false;
  for (int i = 0; i < 100 && !stopped; ++i) {
    r = jov({"server", "stop", "--if-idle"});
    stopped = r.status == 0;
    if (!stopped) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stopped) << r.err;
  EXPECT_EQ(r.out, "Jov server stopped.\n");
  EXPECT_EQ(reapServer(), 0) << serverLog();
}

TEST_F(PersistProcess, ServerLogsPrintsTheDetachedServerLog) {
  // The server writes where jov server start would have it write.
  startServer();
  const std::string logFile = serverDir() + ".log";
  EXPECT_EQ(jov({"server", "stop"}).status, 0);
  EXPECT_EQ(reapServer(), 0);
  persistRun r = jov({"server", "logs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: JOV_SERVER: opening detached server log \"" + logFile +
                       "\" created by jov server start (servers started by a service manager use that manager's "
                       "logs): open " + logFile + ": no such file or directory\n");

  logPath_ = logFile;
  // As jov server start launches it: its log path in the environment.
  startServer({"--log-max-size", "16KiB", "--log-level", "debug"}, {"JOV_SERVER_LOG_PATH=" + logFile});
  const std::string followOut = dir_ + "/follow.out";
  pid_t follower = -1;
  ASSERT_EQ(jovproc::spawnChild(follower, {JOV_BINARY, "server", "logs", "--follow", "-n", "1"},
                                env({"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}),
                                {jovproc::devNull(0), {1, -1, followOut, O_WRONLY | O_CREAT | O_TRUNC},
                                 jovproc::devNull(2)}),
            0);
  std::error_code ec;
  uintmax_t largest = 0, previous = 0;
  int emptied = 0;
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(jov({"ls", "-q"}).status, 0);
    const uintmax_t size = fs::file_size(logFile, ec);
    largest = std::max(largest, size);
    if (size < previous) ++emptied;
    previous = size;
  }
  EXPECT_LE(largest, 16u * 1024u);
  EXPECT_GE(emptied, 2) << "the size limit never emptied the log";

  const std::string before = readAll(logFile);
  persistRun last = jov({"server", "logs", "-n", "5"});
  persistRun all = jov({"server", "logs", "--all"});
  if (readAll(logFile) == before) {  // nothing was logged meanwhile
    std::vector<std::string> lines = linesOf(before);
    ASSERT_GE(lines.size(), 5u);
    std::string tail;
    for (size_t i = lines.size() - 5; i < lines.size(); ++i) tail += lines[i] + "\n";
    EXPECT_EQ(last.out, tail);
    EXPECT_EQ(all.out, before);
  }
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(all.status, 0) << all.err;
  r = jov({"server", "logs", "-n", "5", "--all"});
  EXPECT_EQ(r.status, 2) << r.err;
  r = jov({"server", "logs", "--lines", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: --lines must be greater than zero\n");

  // A rotation as logrotate does it: rename, then SIGHUP. New lines land
  // only in the new file, and the follower goes on with it.
  fs::rename(logFile, logFile + ".1");
  ::kill(server_, SIGHUP);
  bool reopened = false;
  for (int i = 0; i < 100 && !reopened; ++i) {
    reopened = readAll(logFile).find("reopened the server log") != std::string::npos;
    if (!reopened) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(reopened) << readAll(logFile + ".1").substr(0, 3000);
  const std::string rotated = readAll(logFile + ".1");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(jov({"ls", "-q"}).status, 0);
  EXPECT_EQ(readAll(logFile + ".1"), rotated) << "a line went to the renamed log after the reopen";
  EXPECT_NE(readAll(logFile).find("control opened"), std::string::npos);
  EXPECT_TRUE(serverRunning());

  // The follower ends with the server, after whole lines only.
  EXPECT_EQ(jov({"server", "stop"}).status, 0);
  EXPECT_EQ(reapServer(), 0);
  int st = 0;
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = ::waitpid(follower, &st, WNOHANG) == follower;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    ::kill(follower, SIGKILL);
    ::waitpid(follower, &st, 0);
  }
  EXPECT_TRUE(ended) << "jov server logs --follow outlived the server";
  const std::string followed = readAll(followOut);
  EXPECT_TRUE(followed.empty() || followed.back() == '\n');
  EXPECT_NE(followed.find("control opened"), std::string::npos) << followed.substr(0, 2000);
  for (const std::string& l : linesOf(followed)) EXPECT_TRUE(l.starts_with("20")) << l;
  EXPECT_NE(followed.find("reopened the server log"), std::string::npos) << "the follower lost the rotated log";
}

// The login server's command surface, through the built program: its
// checks come first, then the refusal of a build without a login server.
TEST_F(PersistProcess, LoginServerChecksItsWordsThenIsRefused) {
  const std::string notBuilt =
      "Error: jov login-server is not built yet: this build cannot run the multi-account login server (unsupported "
      "operation)\n";
  persistRun r = jov({"login-server", "session", "--", "jov", "server", "run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: --account is required\n");
  r = jov({"login-server", "session", "--account", "ann", "--"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: account server arguments must follow -- and must not be empty\n");
  r = jov({"login-server", "session", "--account", "ann", "--", "jov", "server", "run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, notBuilt);
  r = jov({"login-server"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, notBuilt);
}

// SIGHUP without a log path: a server with no terminal logs it and keeps
// serving; one started under nohup keeps ignoring it.
TEST_F(PersistProcess, AHangupWithoutALogPathNeverStopsADetachedServer) {
  struct row {
    std::vector<std::string> wrap;
    bool logged;
  };
  for (const row& r : {row{{"/usr/bin/setsid"}, true}, row{{"/usr/bin/setsid", "/usr/bin/nohup"}, false}}) {
    SCOPED_TRACE(r.wrap.back());
    wrap_ = r.wrap;
    startServer();
    ::kill(server_, SIGHUP);
    auto logged = [&] {
      return serverLog().find("hang-up signal received; the server has no terminal and keeps running") !=
             std::string::npos;
    };
    for (int i = 0; i < 100 && !logged(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(jov({"ls", "-q"}).status, 0);
    EXPECT_TRUE(serverRunning());
    EXPECT_EQ(logged(), r.logged) << serverLog();
    EXPECT_EQ(serverLog().find("reopened the server log"), std::string::npos);
    EXPECT_EQ(jov({"server", "stop"}).status, 0);
    EXPECT_EQ(reapServer(), 0);
  }
}
