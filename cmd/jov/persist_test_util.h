// A real `jov server run` with a state directory of its own, and what the
// persistence tests read of it: the store's rows and meta values, the
// snapshot directory, the server's log and its terminals' screens.
#pragma once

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "cmd/jov/spawn_test_util.h"

namespace persisttest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct persistRun {
  int status = -1;
  std::string out, err;
};

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs argv in tmp to its end (at most limit) with both outputs in files.
// A session made so starts its terminal in tmp, the directory the tests
// expect a restored terminal to come back in when its later moves were lost.
inline persistRun runTo(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& tmp,
                 std::chrono::seconds limit = 60s) {
  static int n = 0;
  const std::string out = tmp + "/out." + std::to_string(++n), err = out + ".err";
  pid_t pid = -1;
  const int rc = jovproc::spawnChild(pid, argv, env,
                                     {jovproc::devNull(0), {1, -1, out, O_WRONLY | O_CREAT | O_TRUNC},
                                      {2, -1, err, O_WRONLY | O_CREAT | O_TRUNC}},
                                     tmp);
  persistRun r;
  if (rc != 0) return r;
  const auto until = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = readAll(out);
  r.err = readAll(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

inline std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Every file below dir with its bytes.
inline std::map<std::string, std::string> treeBytes(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = readAll(e.path().string());
  }
  return out;
}

// Runs SQL on a stopped server's snapshot.db, as another program would.
inline void execSQL(const std::string& db, const std::string& sql) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(c);
}

// A value of the meta table of a server's snapshot.db, read while the
// server may have it open; empty when there is none.
inline std::string metaValue(const std::string& db, const std::string& key) {
  sqlite3* c = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, "SELECT value FROM meta WHERE key = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

// metaValue once the server has put its store in place: a first start
// makes its database only when something is first saved.
inline std::string placedMetaValue(const std::string& db, const std::string& key) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string out = metaValue(db, key);
  while (out.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = metaValue(db, key);
  }
  return out;
}

class PersistFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovpersist.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    sock_ = dir_ + "/run/jov.sock";
    fs::create_directories(dir_ + "/run");
    ::chmod((dir_ + "/run").c_str(), 0700);
    fs::create_directories(dir_ + "/proj");
    fs::create_directories(dir_ + "/other");
  }
  void TearDown() override {
    stopServer(SIGKILL);
    if (personal_) (void)jov({"server", "stop"});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin",
                                  "HOME=" + dir_,
                                  "SHELL=/bin/bash",
                                  "TERM=xterm-256color",
                                  "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "XDG_CONFIG_HOME=" + dir_ + "/config",
                                  "ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  persistRun jov(std::vector<std::string> args, bool autostart = false) {
    args.insert(args.begin(), JOV_BINARY);
    std::vector<std::string> extra;
    if (!personal_) extra.push_back("JOV_SERVER=" + sock_);
    if (!autostart) extra.push_back("JOV_AUTOSTART=false");
    return runTo(args, env(extra), dir_);
  }
  // Starts `jov server run` with its log in log_; waits until it answers.
  void startServer(std::vector<std::string> flags = {}, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> argv = wrap_;
    argv.insert(argv.end(), {JOV_BINARY, "server", "run"});
    if (!personal_) {
      argv.push_back("--listen");
      argv.push_back(sock_);
    }
    argv.insert(argv.end(), flags.begin(), flags.end());
    log_ = logPath_.empty() ? dir_ + "/server." + std::to_string(++runs_) + ".log" : logPath_;
    ASSERT_EQ(jovproc::spawnChild(server_, argv, env(extraEnv),
                                  {jovproc::devNull(0), jovproc::devNull(1),
                                   {2, -1, log_, O_WRONLY | O_CREAT | (logPath_.empty() ? O_TRUNC : O_APPEND)}}),
              0);
    for (int i = 0; i < 600; ++i) {
      if (jov({"ls", "-q"}).status == 0) return;
      int st = 0;
      if (::waitpid(server_, &st, WNOHANG) == server_) {
        server_ = -1;
        FAIL() << "the server ended: " << readAll(log_);
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never answered: " << readAll(log_);
  }
  // Ends the server with sig; its exit status (-1 for a signal).
  int stopServer(int sig) {
    if (server_ <= 0) return -2;
    ::kill(server_, sig);
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (::waitpid(server_, &st, WNOHANG) != server_) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(server_, SIGKILL);
        ::waitpid(server_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    server_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The exit status of a server that something else stopped; -2 when it
  // is still running after limit (it is then killed).
  int reapServer(std::chrono::seconds limit = 15s) {
    if (server_ <= 0) return -2;
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (::waitpid(server_, &st, WNOHANG) != server_) {
      if (std::chrono::steady_clock::now() > until) {
        stopServer(SIGKILL);
        return -2;
      }
      std::this_thread::sleep_for(10ms);
    }
    server_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool serverRunning() const { return server_ > 0 && ::waitpid(server_, nullptr, WNOHANG) == 0; }
  std::string serverLog() const { return readAll(log_); }
  // The snapshot directory of the one server directory.
  std::string snapshotDir() const {
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/state")) {
      if (e.is_directory() && e.path().filename() == "snapshot") return e.path().string();
    }
    return "";
  }
  std::string serverDir() const { return fs::path(snapshotDir()).parent_path().string(); }

  // Types a line into a terminal and waits until text shows on its screen.
  bool typeAndSee(const std::string& session, const std::string& block, const std::string& line,
                  const std::string& want) {
    if (jov({"send", "-s", session, "-b", block, line}).status != 0) return false;
    if (jov({"send-key", "-s", session, "-b", block, "enter"}).status != 0) return false;
    for (int i = 0; i < 150; ++i) {
      persistRun r = jov({"capture", "-s", session, "-b", block});
      if (r.out.find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The terminal blocks of a session.
  std::vector<std::string> blocksOf(const std::string& session) {
    persistRun r = jov({"block", "ls", "-s", session, "-q", "--short=false"});
    std::vector<std::string> out;
    for (const auto& l : linesOf(r.out)) {
      if (l.starts_with("block:")) out.push_back(l.substr(0, l.find_first_of(" \t")));
    }
    return out;
  }
  // The labels of the windows of a session, in order.
  std::vector<std::string> windowLabels(const std::string& session) {
    persistRun r = jov({"window", "ls", "-s", session});
    std::vector<std::string> out;
    for (const auto& l : linesOf(r.out)) {
      if (l.empty()) continue;
      out.push_back(l);
    }
    return out;
  }

  std::string dir_, sock_, log_;
  // Programs the server runs under (setsid, nohup), each execing the next.
  std::vector<std::string> wrap_;
  // Where the server writes its log instead of a file of the test's own.
  std::string logPath_;
  pid_t server_ = -1;
  int runs_ = 0;
  // The account's own endpoint below XDG_RUNTIME_DIR, which autostart uses.
  bool personal_ = false;
};

}  // namespace persisttest
