// Saved blocks that cannot start at a restore for a reason outside their
// saved data (a server at its descriptor limit, a shell that is gone) are
// kept: their rows and saved state stay in the store, their sessions keep
// them, and a later start brings them back.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

// A saved block row: its session and committed generation.
struct savedBlock {
  std::string session;
  int64_t gen = 0;
  bool operator==(const savedBlock&) const = default;
};

// The block rows of a stopped server's snapshot.db, by block ID.
std::map<std::string, savedBlock> savedBlocks(const std::string& db) {
  std::map<std::string, savedBlock> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, "SELECT id, session_id, state_gen FROM blocks", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto text = [&](int i) {
          const unsigned char* t = sqlite3_column_text(st, i);
          return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        out[text(0)] = savedBlock{text(1), sqlite3_column_int64(st, 2)};
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

// The first line of a log that holds text; empty when none does.
std::string lineWith(const std::string& log, const std::string& text) {
  for (const std::string& l : linesOf(log)) {
    if (l.find(text) != std::string::npos) return l;
  }
  return "";
}

class PersistRestoreProcess : public PersistFixture {
 protected:
  // Starts `jov server run` under wrap_ like startServer, without asking
  // it anything: a server at its descriptor limit may have none left for a
  // client.
  void launchServer() {
    std::vector<std::string> argv = wrap_;
    argv.insert(argv.end(), {JOV_BINARY, "server", "run", "--listen", sock_});
    log_ = dir_ + "/server." + std::to_string(++runs_) + ".log";
    ASSERT_EQ(jovproc::spawnChild(server_, argv, env(),
                                  {jovproc::devNull(0), jovproc::devNull(1),
                                   {2, -1, log_, O_WRONLY | O_CREAT | O_TRUNC}}),
              0);
  }
  // Polls the server's log for text; false after limit.
  bool logShows(const std::string& text, std::chrono::seconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (serverLog().find(text) != std::string::npos) return true;
      if (!serverRunning()) return serverLog().find(text) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The generation directory of every saved block, each of which must
  // name one that is on disk.
  void expectStateOnDisk(const std::map<std::string, savedBlock>& rows) {
    const std::string snap = snapshotDir();
    for (const auto& [id, row] : rows) {
      EXPECT_GT(row.gen, 0) << id;
      const std::string uuid = id.substr(id.find(':') + 1);
      EXPECT_TRUE(fs::is_directory(snap + "/blocks/" + uuid + "/" + std::to_string(row.gen))) << id;
    }
  }
};

// Six sessions of three terminals each, saved; then a server whose hard
// descriptor limit lets only some of them start. The others are kept, not
// lost: after its stop all 18 rows and their saved states are still there,
// and a start without the limit brings every terminal back in the
// directory it was in. Six times in a row. The limited server is asked
// nothing: at its limit it may have no descriptor left to accept with.
TEST_F(PersistRestoreProcess, TerminalsThatFindNoDescriptorsAtRestoreAreKeptAndComeBack) {
  constexpr int kSessions = 6, kBlocks = 3, kTrials = 6;
  startServer();
  std::map<std::string, std::string> dirOf;  // block ID to the directory its shell went to
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    const std::string label = "s" + std::to_string(i);
    persistRun r = jov({"new", label});
    ASSERT_EQ(r.status, 0) << r.err;
    sessions.push_back(label);
    for (int j = 1; j < kBlocks; ++j) ASSERT_EQ(jov({"split", "-s", label}).status, 0);
    const std::vector<std::string> blocks = blocksOf(label);
    ASSERT_EQ(blocks.size(), size_t(kBlocks));
    for (size_t j = 0; j < blocks.size(); ++j) {
      const std::string dir = dir_ + "/t" + std::to_string(i) + "-" + std::to_string(j);
      fs::create_directories(dir);
      ASSERT_TRUE(typeAndSee(label, blocks[j], "cd " + dir + " && echo at-$((40+2))-" + std::to_string(j),
                             "at-42-" + std::to_string(j)));
      dirOf[blocks[j]] = dir;
    }
  }
  ASSERT_EQ(jov({"server", "stop"}).status, 0);
  ASSERT_EQ(reapServer(), 0) << serverLog();
  const std::string db = snapshotDir() + "/snapshot.db";
  const std::map<std::string, savedBlock> saved = savedBlocks(db);
  ASSERT_EQ(saved.size(), size_t(kSessions * kBlocks));
  expectStateOnDisk(saved);

  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // The server raises its soft limit to the hard one; a hard limit of
    // about seven descriptors a terminal leaves some of them none.
    wrap_ = {"/usr/bin/prlimit", "--nofile=64:64", "--"};
    launchServer();
    wrap_.clear();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(logShows("started restored blocks")) << serverLog();
    const std::string limited = serverLog();
    ASSERT_NE(limited.find("could not start, and is kept with its saved state"), std::string::npos) << limited;
    EXPECT_EQ(limited.find("is lost"), std::string::npos) << limited;
    // At its limit the server may fail to snapshot the terminals that did
    // start; what counts is what the store holds afterwards.
    stopServer(SIGTERM);
    // Every row is there with the state it had: the blocks that started
    // may have saved newer ones, the others kept theirs.
    const std::map<std::string, savedBlock> after = savedBlocks(db);
    ASSERT_EQ(after.size(), saved.size()) << limited;
    for (const auto& [id, row] : saved) {
      ASSERT_TRUE(after.contains(id)) << id;
      EXPECT_EQ(after.at(id).session, row.session) << id;
      EXPECT_GE(after.at(id).gen, row.gen) << id;
    }
    expectStateOnDisk(after);

    startServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(logShows("started restored blocks")) << serverLog();
    const std::string full = serverLog();
    EXPECT_NE(lineWith(full, "started restored blocks").find("skipped_blocks=0 not_running=0 fresh_blocks=0"),
              std::string::npos)
        << full;
    for (const std::string& s : sessions) EXPECT_EQ(blocksOf(s).size(), size_t(kBlocks)) << s;
    if (trial == kTrials - 1) {
      for (const auto& [block, dir] : dirOf) {
        const std::string session = "s" + dir.substr(dir.rfind("/t") + 2, dir.rfind('-') - dir.rfind("/t") - 2);
        EXPECT_TRUE(typeAndSee(session, block, "pwd", "\n" + dir)) << block;
      }
    }
    EXPECT_EQ(stopServer(SIGTERM), 0) << serverLog();
    EXPECT_EQ(savedBlocks(db).size(), saved.size());
  }
}

// A shell that is gone by the next start is no fault of the saved
// terminals: the one that ran the account's default shell and the one
// started through a shell of its own both come back, with their rows and
// saved state, the first in the directory it was in.
TEST_F(PersistRestoreProcess, TerminalsWhoseShellIsGoneAtRestoreAreKept) {
  const std::string shell = dir_ + "/bin/mysh";
  fs::create_directories(dir_ + "/bin");
  fs::copy_file("/bin/bash", shell);
  startServer({}, {"SHELL=" + shell});
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string label;
    std::vector<std::string> args;  // of jov new
    bool shellPrompt;               // the terminal runs a shell that reads what is typed
  };
  const std::vector<Case> cases = {
      {"default", {"new", "default"}, true},
      {"own", {"new", "own", "--shell", shell, "--", "sleep", "1000"}, false},
  };
  std::map<std::string, std::string> blockOf;
  for (const Case& c : cases) {
    persistRun r = jov(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> blocks = blocksOf(c.label);
    ASSERT_EQ(blocks.size(), 1u);
    blockOf[c.label] = blocks[0];
    if (c.shellPrompt) {
      ASSERT_TRUE(typeAndSee(c.label, blocks[0], "cd " + dir_ + "/proj && echo $0-$((6*7))", "mysh-42"));
    }
  }
  ASSERT_EQ(jov({"server", "stop"}).status, 0);
  ASSERT_EQ(reapServer(), 0) << serverLog();
  const std::string db = snapshotDir() + "/snapshot.db";
  const std::map<std::string, savedBlock> saved = savedBlocks(db);
  ASSERT_EQ(saved.size(), cases.size());
  fs::remove(shell);

  startServer({}, {"SHELL=" + shell});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(logShows("started restored blocks")) << serverLog();
  const std::string log = serverLog();
  EXPECT_EQ(log.find("is lost"), std::string::npos) << log;
  EXPECT_NE(lineWith(log, "started restored blocks").find("skipped_blocks=0 not_running=0 fresh_blocks=0"),
            std::string::npos)
      << log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(blocksOf(c.label), std::vector<std::string>{blockOf[c.label]});
  }
  EXPECT_TRUE(typeAndSee("default", blockOf["default"], "pwd", "\n" + dir_ + "/proj"));
  EXPECT_EQ(stopServer(SIGTERM), 0) << serverLog();
  const std::map<std::string, savedBlock> after = savedBlocks(db);
  ASSERT_EQ(after.size(), saved.size());
  for (const auto& [id, row] : saved) {
    ASSERT_TRUE(after.contains(id)) << id;
    EXPECT_EQ(after.at(id).session, row.session);
  }
  expectStateOnDisk(after);
}

}  // namespace
