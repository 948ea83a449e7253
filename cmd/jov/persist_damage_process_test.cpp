// Damaged and emptied stores under a real `jov server run`: a snapshot.db
// emptied, cut short or with pages zeroed while the server is stopped, and
// one cut short while it runs. Nothing the damaged file still holds is
// written over, no block state is deleted, the sessions that still read
// come back, and the status says where the file is.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "cmd/jov/persist_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace persisttest;

class PersistDamageProcess : public PersistFixture {
 protected:
  // n sessions s1..sn of `blocks` terminals each, by label.
  void makeSessions(int n, int blocks) {
    for (int i = 1; i <= n; ++i) {
      const std::string label = "s" + std::to_string(i);
      persistRun r = jov({"new", label});
      ASSERT_EQ(r.status, 0) << r.err;
      for (int b = 1; b < blocks; ++b) {
        r = jov({"split", "-s", label});
        ASSERT_EQ(r.status, 0) << r.err;
      }
    }
  }
  // The labels `jov ls` lists.
  std::set<std::string> labels() {
    persistRun r = jov({"ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> out;
    for (const auto& l : linesOf(r.out)) {
      if (l.empty() || l.starts_with("LABEL")) continue;
      out.insert(l.substr(0, l.find(' ')));
    }
    return out;
  }
  std::string status() { return jov({"server", "status"}).out; }
  // Waits until status says saving is off.
  bool savingOff() {
    for (int i = 0; i < 300; ++i) {
      if (status().find("\nsaving: off\n") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

// The names of the block-state directories, each with every file in it.
std::map<std::string, std::string> blockStates(const std::string& snap) {
  std::map<std::string, std::string> out;
  if (!fs::exists(snap + "/blocks")) return out;
  for (const auto& [path, bytes] : treeBytes(snap + "/blocks")) out[path] = bytes;
  for (const auto& e : fs::directory_iterator(snap + "/blocks")) out[e.path().string()] += "<dir>";
  return out;
}

std::set<std::string> dirNames(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Rows a query gives on a database with nobody else in it, as sqlite3 would
// print them: up to the first that fails.
std::vector<std::string> column(const std::string& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

constexpr size_t kPage = 4096;

std::string pageOf(const std::string& bytes, int64_t page) {
  return bytes.substr(static_cast<size_t>(page - 1) * kPage, kPage);
}

void zeroPage(const std::string& db, int64_t page) {
  int fd = ::open(db.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string zeros(kPage, '\0');
  ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>((page - 1) * kPage)),
            static_cast<ssize_t>(kPage));
  ::close(fd);
}

// A store emptied while the server was stopped. Beside saved block state it
// is damage: nothing is deleted, saving stays off, and the status names the
// file. Without any, it is a store that was never written to, and saving
// goes on as on a first start.
TEST_F(PersistDamageProcess, AnEmptiedStoreBesideSavedBlockStateIsDamageAndItsBlockStatesStay) {
  struct emptied {
    const char* name;
    int sessions;
    bool damage;
  };
  for (const emptied& c : {emptied{"beside block state", 3, true}, emptied{"with nothing saved", 0, false}}) {
    SCOPED_TRACE(c.name);
    startServer();
    makeSessions(c.sessions, 2);
    ASSERT_EQ(stopServer(SIGTERM), 0) << serverLog();
    const std::string snap = snapshotDir();
    ASSERT_FALSE(snap.empty());
    const std::string db = snap + "/snapshot.db";
    ASSERT_EQ(column(db, "SELECT count(*) FROM sessions"), std::vector<std::string>{std::to_string(c.sessions)});
    const auto states = blockStates(snap);
    ASSERT_EQ(dirNames(snap + "/blocks").size(), c.damage ? 6u : 0u);
    persistRun cut = runTo({"/usr/bin/truncate", "-s", "0", db}, env(), dir_);
    ASSERT_EQ(cut.status, 0) << cut.err;

    startServer();
    const std::string st = status();
    if (c.damage) {
      EXPECT_NE(st.find("\nsaving: off\n  not saving sessions: the saved sessions in " + db + " are damaged."),
                std::string::npos)
          << st;
      EXPECT_NE(st.find("to keep a copy, copy " + snap + " somewhere else"), std::string::npos) << st;
      EXPECT_NE(st.find("is empty, but the saved state of its blocks is still in " + snap + "/blocks"),
                std::string::npos)
          << st;
      // A start sweeps within moments; none may come while the store is bad.
      for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(blockStates(snap), states);
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_EQ(jov({"new", "meanwhile"}).status, 0);
    } else {
      EXPECT_NE(st.find("\nsaving: on\n"), std::string::npos) << st;
      EXPECT_EQ(st.find("damaged"), std::string::npos) << st;
    }
    ASSERT_EQ(stopServer(SIGTERM), 0) << serverLog();
    if (c.damage) {
      EXPECT_EQ(fs::file_size(db), 0u);
      EXPECT_EQ(blockStates(snap), states);
    } else {
      EXPECT_EQ(column(db, "SELECT count(*) FROM sessions"), std::vector<std::string>{"0"});
      EXPECT_EQ(placedMetaValue(db, "clean_shutdown"), "1");
    }
    std::error_code ec;
    fs::remove_all(dir_ + "/state", ec);
  }
}

// Damage to a stopped store that SQLite can partly read: the sessions whose
// pages still read come back, with their terminals' saved state, the file
// stays byte for byte as it was found, no block state is deleted, and the
// status says where the file is and how to keep a copy.
TEST_F(PersistDamageProcess, APartlyReadableStoreBringsBackTheSessionsThatStillRead) {
  struct spoil {
    const char* name;
    // Spoils db and gives the pages that no longer read.
    std::function<std::set<int64_t>(const std::string& db, const std::map<std::string, int64_t>& leafOf,
                                    const std::vector<int64_t>& indexPages, int64_t pages)>
        how;
    // Whether the blocks' rows, and so their saved state, still read.
    bool blocksRead;
    // Whether sqlite3 itself reads fewer sessions than come back.
    bool fewerBySqlite;
  };
  const std::vector<spoil> cases = {
      {"a leaf of the sessions and every index zeroed",
       [](const std::string& db, const std::map<std::string, int64_t>& leafOf, const std::vector<int64_t>& indexPages,
          int64_t) {
         std::set<int64_t> pages(indexPages.begin(), indexPages.end());
         pages.insert(leafOf.at("s3"));
         for (int64_t p : pages) zeroPage(db, p);
         return pages;
       },
       true, true},
      {"cut short in the middle",
       [](const std::string& db, const std::map<std::string, int64_t>& leafOf, const std::vector<int64_t>&,
          int64_t pages) {
         const int64_t from = leafOf.at("s4");
         fs::resize_file(db, static_cast<uintmax_t>(from - 1) * kPage);
         std::set<int64_t> gone;
         for (int64_t p = from; p <= pages; ++p) gone.insert(p);
         return gone;
       },
       false, false},
  };
  for (const spoil& c : cases) {
    SCOPED_TRACE(c.name);
    startServer();
    makeSessions(6, 3);
    const std::vector<std::string> first = blocksOf("s1");
    ASSERT_EQ(first.size(), 3u);
    ASSERT_TRUE(typeAndSee("s1", first[0], "cd " + dir_ + "/proj && echo in-$((6*7))", "in-42"));
    ASSERT_EQ(stopServer(SIGTERM), 0) << serverLog();
    const std::string snap = snapshotDir();
    const std::string db = snap + "/snapshot.db";
    ASSERT_EQ(column(db, "PRAGMA page_size"), std::vector<std::string>{std::to_string(kPage)});

    // Where each session's row is: the leaf of the sessions table that holds
    // its ID (the label sits in the same row).
    const std::string bytes = readAll(db);
    const int64_t pages = static_cast<int64_t>(bytes.size() / kPage);
    std::map<std::string, int64_t> leafOf;
    const auto leaves = column(db, "SELECT pageno FROM dbstat WHERE name = 'sessions' AND pagetype = 'leaf'");
    for (const auto& row : column(db, "SELECT id || ' ' || label FROM sessions")) {
      const std::string id = row.substr(0, row.find(' ')), label = row.substr(row.find(' ') + 1);
      for (const auto& leaf : leaves) {
        if (pageOf(bytes, std::stoll(leaf)).find(id) != std::string::npos) leafOf[label] = std::stoll(leaf);
      }
    }
    ASSERT_EQ(leafOf.size(), 6u) << "every session row is on a leaf page of its own table";
    ASSERT_LT(leafOf["s1"], leafOf["s3"]) << "the first and a middle session share a page; spread them";
    std::vector<int64_t> indexPages;
    for (const auto& p : column(db, "SELECT pageno FROM dbstat WHERE name LIKE 'sqlite_autoindex_%' OR name = "
                                    "'blocks_session_id'")) {
      indexPages.push_back(std::stoll(p));
    }
    const auto states = blockStates(snap);
    ASSERT_EQ(dirNames(snap + "/blocks").size(), 18u);

    const std::set<int64_t> gone = c.how(db, leafOf, indexPages, pages);
    std::set<std::string> back, lost;
    for (const auto& [label, leaf] : leafOf) (gone.contains(leaf) ? lost : back).insert(label);
    ASSERT_FALSE(lost.empty());
    ASSERT_TRUE(back.contains("s1"));
    // sqlite3 itself reads no more of them: its reads stop at the first
    // page that fails.
    if (c.fewerBySqlite) {
      EXPECT_LT(column(db, "SELECT label FROM sessions").size(), back.size());
    } else {
      EXPECT_LE(column(db, "SELECT label FROM sessions").size(), back.size());
    }
    const std::string spoiled = readAll(db);

    startServer();
    EXPECT_EQ(labels(), back);
    const std::string st = status();
    EXPECT_NE(st.find("\nsaving: off\n  not saving sessions: the saved sessions in " + db + " are damaged."),
              std::string::npos)
        << st;
    EXPECT_NE(st.find("to keep a copy, copy " + snap + " somewhere else"), std::string::npos) << st;
    const std::string log = serverLog();
    EXPECT_NE(log.find("restored saved sessions"), std::string::npos) << log;
    EXPECT_NE(log.find("sessions=" + std::to_string(back.size()) + " "), std::string::npos) << log;
    EXPECT_EQ(blocksOf("s1"), first);
    if (c.blocksRead) {
      // The terminal came back from its saved state, in the directory it went to.
      EXPECT_TRUE(typeAndSee("s1", first[0], "pwd", "\n" + dir_ + "/proj"))
          << jov({"capture", "-s", "s1", "-b", first[0]}).out;
    }
    // Changes now are not saved into the damaged file.
    ASSERT_EQ(jov({"new", "later"}).status, 0);
    ASSERT_EQ(stopServer(SIGTERM), 0) << serverLog();
    EXPECT_EQ(readAll(db), spoiled);
    EXPECT_EQ(blockStates(snap), states);

    // And again on the next start: the same sessions, the file still as it was.
    startServer();
    EXPECT_EQ(labels(), back);
    ASSERT_EQ(stopServer(SIGTERM), 0) << serverLog();
    EXPECT_EQ(readAll(db), spoiled);
    EXPECT_EQ(blockStates(snap), states);
    std::error_code ec;
    fs::remove_all(dir_ + "/state", ec);
  }
}

// snapshot.db cut short while the server runs: the next save finds it so,
// saving turns off and says where the file is, nothing more goes into the
// file or its log, no block state is deleted, and the next start brings
// back every session saved before the cut.
TEST_F(PersistDamageProcess, AStoreCutShortUnderARunningServerStopsSavingAndKeepsWhatWasSaved) {
  startServer();
  makeSessions(3, 2);
  const std::string snap = snapshotDir();
  const std::string db = snap + "/snapshot.db";
  // Saved, rows and block state alike.
  for (int i = 0; i < 300 && (column(db, "SELECT count(*) FROM blocks WHERE state_gen > 0") !=
                              std::vector<std::string>{"6"});
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(column(db, "SELECT count(*) FROM sessions"), std::vector<std::string>{"3"});
  ASSERT_EQ(column(db, "SELECT count(*) FROM blocks WHERE state_gen > 0"), std::vector<std::string>{"6"});
  EXPECT_NE(status().find("\nsaving: on\n"), std::string::npos);
  const auto states = blockStates(snap);

  persistRun cut = runTo({"/usr/bin/truncate", "-s", "4096", db}, env(), dir_);
  ASSERT_EQ(cut.status, 0) << cut.err;
  ASSERT_EQ(jov({"new", "after-the-cut"}).status, 0);
  ASSERT_TRUE(savingOff()) << status();
  const std::string st = status();
  EXPECT_NE(st.find("\nsaving: off\n  not saving sessions: " + db + " was damaged while the server ran"),
            std::string::npos)
      << st;
  EXPECT_NE(st.find("to keep a copy, copy " + snap + " somewhere else"), std::string::npos) << st;
  EXPECT_NE(st.find("shrank from "), std::string::npos) << st;
  const std::string cutBytes = readAll(db), log = readAll(db + "-wal");
  ASSERT_EQ(cutBytes.size(), 4096u);

  // More changes and the stop: nothing of them reaches the file or its log.
  ASSERT_EQ(jov({"new", "later"}).status, 0);
  ASSERT_EQ(jov({"split", "-s", "s1"}).status, 0);
  (void)stopServer(SIGTERM);
  EXPECT_EQ(readAll(db), cutBytes);
  EXPECT_EQ(readAll(db + "-wal"), log);
  const auto kept = blockStates(snap);
  for (const auto& [path, bytes] : states) {
    EXPECT_TRUE(kept.contains(path) && kept.at(path) == bytes) << path;
  }

  startServer();
  EXPECT_EQ(labels(), (std::set<std::string>{"s1", "s2", "s3"}));
  const std::string again = status();
  EXPECT_NE(again.find("\nsaving: off\n  not saving sessions: the saved sessions in " + db + " are damaged."),
            std::string::npos)
      << again;
  ASSERT_EQ(stopServer(SIGTERM), 0) << serverLog();
  EXPECT_EQ(readAll(db), cutBytes);
  EXPECT_EQ(readAll(db + "-wal"), log);
}

}  // namespace
