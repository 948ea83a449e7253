// Many people at once against one saving server, through the built `jov`:
// 32 clients run a fixed-seed mix of new, split, window new, kill, session
// rename and block close as separate processes. The server must live
// through it, and what it restores must be what was acknowledged: after a
// clean stop exactly the sessions alive at the stop, after a kill -9 a
// prefix of each session's history that holds every change acknowledged
// well before the kill.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using steadyClock = std::chrono::steady_clock;

constexpr unsigned kSeed = 168;
constexpr int kClients = 32;
constexpr int kOpsPerClient = 10;
constexpr size_t kLivePerClient = 2;
// The saver writes a change within its coalescing delay (250 ms) of it;
// the rest is room for a loaded machine's write.
constexpr auto kSaveMargin = 1500ms;

struct stressRun {
  int status = -1;
  std::string out, err;
  steadyClock::time_point start, end;
};

// The file's bytes; empty when it cannot be read.
std::string readAll(const std::string& path) { return base::ReadFile(path).value_or(""); }

std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// What one session looks like from outside: its label and the IDs of its
// blocks. No session at all is the state before its creation and after
// its kill.
struct sessionState {
  bool present = false;
  std::string label;
  std::set<std::string> blocks;
  // Blocks made by a command whose answer never came, so whose IDs are
  // unknown.
  int unknownBlocks = 0;
  bool operator==(const sessionState&) const = default;
};

std::string describe(const sessionState& s) {
  if (!s.present) return "(no session)";
  std::string out = "label " + s.label + (s.blocks.empty() && s.unknownBlocks == 0 ? ", no blocks" : ", blocks");
  for (const auto& b : s.blocks) out += " " + b;
  if (s.unknownBlocks > 0) out += " and " + std::to_string(s.unknownBlocks) + " unknown";
  return out;
}

// Whether a session read from the server is in the state a history
// expects.
bool matches(const sessionState& want, const sessionState& got) {
  if (want.present != got.present) return false;
  if (!want.present) return true;
  if (want.label != got.label) return false;
  for (const auto& b : want.blocks) {
    if (!got.blocks.contains(b)) return false;
  }
  return got.blocks.size() == want.blocks.size() + size_t(want.unknownBlocks);
}

// The sessions that differ between two readings of a server.
std::string differences(const std::map<std::string, sessionState>& want,
                        const std::map<std::string, sessionState>& got) {
  std::string out;
  for (const auto& [id, w] : want) {
    auto it = got.find(id);
    if (it == got.end()) {
      out += "\n  missing " + id + ": " + describe(w);
    } else if (it->second != w) {
      out += "\n  " + id + ": want " + describe(w) + ", got " + describe(it->second);
    }
  }
  for (const auto& [id, g] : got) {
    if (!want.contains(id)) out += "\n  unexpected " + id + ": " + describe(g);
  }
  return out;
}

// One operation a client ran on one session, and the session's state once
// the server had applied it.
struct step {
  std::string what;
  steadyClock::time_point start, end;
  bool acked = false;
  sessionState after;
};

// One session as the client that made it saw it. Only that client acts on
// it, one command at a time, so its steps are in the server's order.
struct sessionLog {
  std::string id;  // empty while the creation was never acknowledged
  std::string firstLabel;
  std::vector<step> steps;  // steps[0] is the creation
  std::vector<std::string> splitBlocks;  // blocks a split made, which can close without emptying a window
  sessionState now() const { return steps.back().after; }
  bool alive() const { return !id.empty() && steps.back().acked && steps.back().after.present; }
};

// One of the 32 people: a fixed-seed run of operations on the sessions it
// made itself, each a `jov` command as typed, one after another.
struct stressClient {
  int index = 0;
  std::mt19937 rng;
  std::vector<sessionLog> sessions;
  // Commands that failed while the server should have been there.
  std::vector<std::string> failures;
  int made = 0, renamed = 0;

  std::vector<size_t> alive() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (sessions[i].alive()) out.push_back(i);
    }
    return out;
  }
};

// The blocks `jov new`, `jov window new` or `jov split` reported with --json.
std::vector<std::string> createdBlocks(const std::string& out) {
  std::vector<std::string> blocks;
  auto doc = base::json::Parse(out);
  if (!doc) return blocks;
  std::function<void(const base::json::Value&)> walk = [&](const base::json::Value& v) {
    if (v.is_array()) {
      for (const auto& e : v.as_array()) walk(e);
    } else if (v.is_object()) {
      for (const auto& [k, e] : v.as_object()) {
        if (k == "block_ids" && e.is_array()) {
          for (const auto& b : e.as_array()) {
            if (b.is_string()) blocks.push_back(b.as_string());
          }
        } else if (k == "block_id" && e.is_string()) {
          blocks.push_back(e.as_string());
        } else {
          walk(e);
        }
      }
    }
  };
  walk(*doc);
  return blocks;
}

std::string sessionIDOf(const std::string& out) {
  auto doc = base::json::Parse(out);
  if (!doc) return "";
  const auto* id = doc->find("session_id");
  return id != nullptr && id->is_string() ? id->as_string() : "";
}

class StressProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovstress.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    fs::create_directories(dir_ + "/run");
    fs::create_directories(dir_ + "/out");
    ::chmod((dir_ + "/run").c_str(), 0700);
  }
  void TearDown() override {
    stopServer(SIGKILL);
    // A server that autostart brought up is no child of ours.
    (void)jov({"server", "stop"});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> env(bool autostart) const {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin",
                                  "HOME=" + dir_,
                                  "SHELL=/bin/sh",
                                  "TERM=xterm-256color",
                                  "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "XDG_CONFIG_HOME=" + dir_ + "/config",
                                  "ASAN_OPTIONS=detect_leaks=0"};
    if (!autostart) e.push_back("JOV_AUTOSTART=false");
    return e;
  }
  // Runs `jov args` to its end (at most a minute) with both outputs kept.
  stressRun jov(std::vector<std::string> args, bool autostart = false) {
    args.insert(args.begin(), JOV_BINARY);
    const std::string base = dir_ + "/out/" + std::to_string(++outs_);
    stressRun r;
    pid_t pid = -1;
    r.start = steadyClock::now();
    const int rc = jovproc::spawnChild(pid, args, env(autostart),
                                       {jovproc::devNull(0), {1, -1, base, O_WRONLY | O_CREAT | O_TRUNC},
                                        {2, -1, base + ".err", O_WRONLY | O_CREAT | O_TRUNC}},
                                       dir_);
    if (rc != 0) {
      r.end = steadyClock::now();
      r.err = "posix_spawn failed";
      return r;
    }
    const auto until = r.start + 60s;
    int st = 0;
    for (;;) {
      if (::waitpid(pid, &st, WNOHANG) == pid) break;
      if (steadyClock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    r.end = steadyClock::now();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = readAll(base);
    r.err = readAll(base + ".err");
    fs::remove(base);
    fs::remove(base + ".err");
    return r;
  }
  // Starts `jov server run` on the account's own endpoint, which autostart
  // would use too, and waits until it answers as itself.
  void startServer() {
    log_ = dir_ + "/server." + std::to_string(++runs_) + ".log";
    ASSERT_EQ(jovproc::spawnChild(server_, {JOV_BINARY, "server", "run"}, env(false),
                                  {jovproc::devNull(0), jovproc::devNull(1),
                                   {2, -1, log_, O_WRONLY | O_CREAT | O_TRUNC}}),
              0);
    for (int i = 0; i < 600; ++i) {
      if (jov({"ls", "-q"}).status == 0) {
        ASSERT_EQ(servingPid(), server_) << "another server answers";
        return;
      }
      if (!serverRunning()) FAIL() << "the server ended: " << readAll(log_);
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never answered: " << readAll(log_);
  }
  // The pid the answering server reports; -1 when none answers.
  pid_t servingPid() {
    stressRun r = jov({"server", "status"});
    if (r.status != 0) return -1;
    for (const auto& l : linesOf(r.out)) {
      if (l.starts_with("pid: ")) return pid_t(std::stol(l.substr(5)));
    }
    return -1;
  }
  bool serverRunning() {
    if (server_ <= 0) return false;
    int st = 0;
    if (::waitpid(server_, &st, WNOHANG) != server_) return true;
    server_ = -1;
    serverStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  // Ends our server with sig; its exit status (128 + the signal for one).
  int stopServer(int sig) {
    if (server_ <= 0) return serverStatus_;
    ::kill(server_, sig);
    return reapServer(30s);
  }
  // The exit status of a server something else stopped, or -2 when it
  // outlives limit (it is then killed).
  int reapServer(std::chrono::seconds limit) {
    if (server_ <= 0) return serverStatus_;
    int st = 0;
    const auto until = steadyClock::now() + limit;
    while (::waitpid(server_, &st, WNOHANG) != server_) {
      if (steadyClock::now() > until) {
        ::kill(server_, SIGKILL);
        ::waitpid(server_, &st, 0);
        server_ = -1;
        return -2;
      }
      std::this_thread::sleep_for(10ms);
    }
    server_ = -1;
    serverStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return serverStatus_;
  }
  std::string serverLog() const { return readAll(log_); }
  // What the server's log says about its end: from a sanitizer's report
  // or a task's exception when there is one, without the ordinary lines
  // logged meanwhile, else the log's last lines.
  std::string serverLogTail() const {
    const std::string log = serverLog();
    size_t from = std::string::npos;
    for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "ended with an exception"}) {
      from = std::min(from, log.find(mark));
    }
    if (from == std::string::npos) return log.size() > 4000 ? "..." + log.substr(log.size() - 4000) : log;
    from = log.rfind('\n', from);
    std::string out;
    for (const auto& l : linesOf(log.substr(from == std::string::npos ? 0 : from + 1))) {
      if (l.size() > 20 && l[4] == '/' && l[7] == '/' && (l.find(" INFO ") == 19 || l.find(" DEBUG ") == 19)) continue;
      out += l + "\n";
      if (out.size() > 8000) break;
    }
    return out;
  }

  // The warnings and errors of the server's log, such as what a restore
  // could not bring back.
  std::string serverWarnings() const {
    std::string out;
    for (const auto& l : linesOf(serverLog())) {
      if (l.find(" WARN ") != std::string::npos || l.find(" ERROR ") != std::string::npos) out += l + "\n";
      if (out.size() > 8000) break;
    }
    return out;
  }

  // Every session the server lists, by ID, with its label.
  std::optional<std::map<std::string, std::string>> listSessions() {
    stressRun r = jov({"ls", "--json"});
    if (r.status != 0) {
      ADD_FAILURE() << "jov ls --json: " << r.err;
      return std::nullopt;
    }
    auto doc = base::json::Parse(r.out);
    if (!doc) {
      ADD_FAILURE() << "jov ls --json printed no JSON: " << r.out;
      return std::nullopt;
    }
    const base::json::Value* list = doc->is_array() ? &*doc : doc->find("sessions");
    if (list == nullptr || !list->is_array()) {
      ADD_FAILURE() << "jov ls --json printed no list of sessions: " << r.out;
      return std::nullopt;
    }
    std::map<std::string, std::string> out;
    for (const auto& s : list->as_array()) {
      const auto* id = s.find("session_id");
      const auto* label = s.find("label");
      if (id == nullptr || !id->is_string()) {
        ADD_FAILURE() << "a session without an ID: " << r.out;
        continue;
      }
      out[id->as_string()] = label != nullptr && label->is_string() ? label->as_string() : "";
    }
    return out;
  }
  // The state of each listed session, its blocks read with a few commands
  // at once.
  std::map<std::string, sessionState> readStates(const std::map<std::string, std::string>& listed) {
    std::map<std::string, sessionState> out;
    std::vector<std::string> ids;
    for (const auto& [id, label] : listed) {
      out[id] = sessionState{.present = true, .label = label};
      ids.push_back(id);
    }
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&] {
        for (size_t i = next++; i < ids.size(); i = next++) {
          stressRun r = jov({"block", "ls", "-s", ids[i], "-q", "--short=false"});
          std::lock_guard g(mu);
          EXPECT_EQ(r.status, 0) << "jov block ls -s " << ids[i] << ": " << r.err;
          for (const auto& l : linesOf(r.out)) out[ids[i]].blocks.insert(l.substr(0, l.find_first_of(" \t")));
        }
      });
    }
    for (auto& t : readers) t.join();
    return out;
  }

  // One operation of c's, chosen by its generator among what it knows
  // exists. Gives false once c should stop: a command failed.
  bool runOp(stressClient& c) {
    const std::string me = "c" + std::to_string(c.index);
    const auto live = c.alive();
    const int roll = int(c.rng() % 100);
    // A fresh session, often killed by the next operation: its terminal's
    // first snapshot is then queued or running when the kill lands. A client
    // keeps at most two sessions alive, so the 32 stay within the server's
    // limit of 64.
    if (live.empty() || (roll < 30 && live.size() < kLivePerClient)) {
      const std::string label = me + "n" + std::to_string(++c.made);
      sessionLog s{.firstLabel = label};
      stressRun r = jov({"--timeout", "60s", "new", label, "--json"}, clientsAutostart_);
      step st{.what = "new " + label, .start = r.start, .end = r.end, .acked = r.status == 0};
      st.after = sessionState{.present = true, .label = label};
      if (st.acked) {
        s.id = sessionIDOf(r.out);
        const auto blocks = createdBlocks(r.out);
        st.after.blocks.insert(blocks.begin(), blocks.end());
        if (s.id.empty() || blocks.size() != 1) {
          c.failures.push_back("jov new " + label + " --json printed no session with one block: " + r.out);
          st.acked = false;
        }
      } else {
        st.after.unknownBlocks = 1;
      }
      s.steps.push_back(std::move(st));
      c.sessions.push_back(std::move(s));
      return c.sessions.back().steps.back().acked || failed(c, "jov new " + label, r);
    }
    enum { opKill, opSplit, opWindow, opRename, opClose } kind = roll < 55 ? opKill
                                                                 : roll < 70 ? opSplit
                                                                 : roll < 80 ? opWindow
                                                                 : roll < 90 ? opRename
                                                                             : opClose;
    size_t pick = live[c.rng() % live.size()];
    if (kind == opKill && c.rng() % 10 < 7) pick = live.back();  // mostly the newest
    if (kind == opClose) {
      std::vector<size_t> closable;
      for (size_t i : live) {
        if (!c.sessions[i].splitBlocks.empty()) closable.push_back(i);
      }
      if (closable.empty()) {
        kind = opSplit;
      } else {
        pick = closable[c.rng() % closable.size()];
      }
    }
    sessionLog& t = c.sessions[pick];
    sessionState after = t.now();
    std::vector<std::string> argv;
    std::string closing;
    switch (kind) {
      case opKill:
        argv = {"kill", t.id};
        after = sessionState{};
        break;
      case opSplit:
        argv = {"split", "-s", t.id, "--json"};
        after.unknownBlocks = 1;
        break;
      case opWindow:
        argv = {"window", "new", "-s", t.id, "--json"};
        after.unknownBlocks = 1;
        break;
      case opRename:
        after.label = me + "r" + std::to_string(++c.renamed);
        argv = {"session", "rename", t.id, after.label};
        break;
      case opClose: {
        const size_t at = c.rng() % t.splitBlocks.size();
        closing = t.splitBlocks[at];
        argv = {"block", "close", "-s", t.id, closing};
        after.blocks.erase(closing);
        break;
      }
    }
    std::string what = "jov";
    for (const auto& a : argv) what += " " + a;
    argv.insert(argv.begin(), {"--timeout", "60s"});
    stressRun r = jov(argv, clientsAutostart_);
    step st{.what = what, .start = r.start, .end = r.end, .acked = r.status == 0};
    if (st.acked && (kind == opSplit || kind == opWindow)) {
      const auto blocks = createdBlocks(r.out);
      if (blocks.size() != 1) {
        c.failures.push_back(what + " printed no one new block: " + r.out);
      } else {
        after.unknownBlocks = 0;
        after.blocks.insert(blocks[0]);
        if (kind == opSplit) t.splitBlocks.push_back(blocks[0]);
      }
    }
    if (st.acked && kind == opClose) std::erase(t.splitBlocks, closing);
    st.after = std::move(after);
    t.steps.push_back(std::move(st));
    return t.steps.back().acked || failed(c, what, r);
  }
  // Keeps a failure that came while the server should have answered.
  bool failed(stressClient& c, const std::string& what, const stressRun& r) {
    if (!stopping_ || r.end < killedAt_) {
      c.failures.push_back(what + " failed with status " + std::to_string(r.status) + ": " + r.err);
    }
    return false;
  }
  // Runs every client to its end, or until stopping_ or a failure. With
  // pauseAt, every client stops after that many operations until all have
  // come that far, and they go on together once the saver's margin has
  // passed: what came before is then settled on disk, whatever the speed
  // of the machine.
  std::vector<stressClient> runClients(unsigned seed, int pauseAt = -1) {
    std::vector<stressClient> clients(kClients);
    std::vector<std::thread> threads;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    auto arrive = [&] {
      std::unique_lock l(mu);
      if (++arrived == kClients) cv.notify_all();
      return l;
    };
    for (int i = 0; i < kClients; ++i) {
      clients[i].index = i;
      clients[i].rng.seed(seed + unsigned(i));
      threads.emplace_back([&, this, &c = clients[i]] {
        bool paused = false;
        for (int op = 0; op < kOpsPerClient && !stopping_; ++op) {
          if (op == pauseAt) {
            paused = true;
            auto l = arrive();
            cv.wait(l, [&] { return arrived == kClients; });
            l.unlock();
            std::this_thread::sleep_for(kSaveMargin + 250ms);
          }
          if (!runOp(c)) break;
          ++acked_;
        }
        if (pauseAt >= 0 && !paused) (void)arrive();
      });
    }
    for (auto& t : threads) t.join();
    return clients;
  }
  // What the clients' acknowledged operations left, by session ID.
  static std::map<std::string, sessionState> acknowledged(const std::vector<stressClient>& clients) {
    std::map<std::string, sessionState> out;
    for (const auto& c : clients) {
      for (const auto& s : c.sessions) {
        if (s.alive()) out[s.id] = s.now();
      }
    }
    return out;
  }
  static std::string failuresOf(const std::vector<stressClient>& clients) {
    std::string out;
    int n = 0;
    for (const auto& c : clients) {
      for (const auto& f : c.failures) {
        if (++n <= 5) out += "\n  " + f.substr(0, f.find_last_not_of('\n') + 1);
      }
    }
    if (n > 5) out += "\n  and " + std::to_string(n - 5) + " more";
    return out;
  }

  bool clientsAutostart_ = true;
  std::atomic<bool> stopping_{false};
  std::atomic<int> acked_{0};
  // Set before stopping_: when the kill -9 was sent.
  steadyClock::time_point killedAt_ = steadyClock::time_point::max();
  // When the killed server was reaped: nothing started after it was applied.
  steadyClock::time_point deadAt_ = steadyClock::time_point::max();

  std::string dir_, log_;
  pid_t server_ = -1;
  int serverStatus_ = -2;
  int runs_ = 0;
  std::atomic<int> outs_{0};
};

}  // namespace

TEST_F(StressProcess, ConcurrentClientsLeaveTheServerUpAndACleanStopKeepsWhatWasAlive) {
  startServer();
  // As people type them: a missing server would be started, and the pid
  // check below tells such a one from the server that should have lived.
  clientsAutostart_ = true;
  const auto clients = runClients(kSeed);
  const bool running = serverRunning();
  const std::string failures = failuresOf(clients);
  EXPECT_TRUE(failures.empty()) << "commands failed:" << failures;
  ASSERT_TRUE(running) << "the server ended with status " << serverStatus_ << ":\n" << serverLogTail();
  ASSERT_EQ(servingPid(), server_) << "another server answers, so the first one ended:\n" << serverLogTail();

  // Nothing is in flight now: the server shows what was acknowledged.
  const auto want = acknowledged(clients);
  EXPECT_GT(want.size(), 0u);
  const auto listed = listSessions();
  ASSERT_TRUE(listed);
  const auto before = readStates(*listed);
  EXPECT_EQ(differences(want, before), "");

  stressRun stop = jov({"server", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  // The final save is bounded (3 s) and takes one more snapshot of every
  // block; on two loaded cores under the sanitizers that can run out, and
  // the server then says so and exits 1. What it saved before must still
  // come back whole, which is what the restore below checks.
  const int exited = reapServer(30s);
  if (exited != 0) {
    EXPECT_EQ(exited, 1) << serverLogTail();
    EXPECT_NE(serverLog().find("saving sessions did not finish before the server stopped"), std::string::npos)
        << serverLogTail();
  }

  startServer();
  const auto relisted = listSessions();
  ASSERT_TRUE(relisted);
  EXPECT_EQ(differences(before, readStates(*relisted)), "") << serverLogTail();
}

// A kill -9 while the clients' commands are in flight. The server applies
// each session's operations in the order its one client sent them, so
// each session has a history s0 (no session), s1 (created), ..., sN. What
// comes back must be some sk of that history (a prefix of it applied, and
// nothing else), where
//   - k covers every operation acknowledged more than the save margin
//     before the kill: those were written;
//   - k covers no operation started after the server was gone.
// A session whose creation never got its answer may come back in its
// first state, known by its label, or not at all; any other session is a
// ghost.
TEST_F(StressProcess, AKillNineMidStreamRestoresAPrefixOfEachAcknowledgedHistory) {
  startServer();
  clientsAutostart_ = false;
  std::mt19937 rng(kSeed);
  // The seeded moment: after the pause that settles the first half of the
  // operations, and well before the last, so that many are in flight.
  constexpr int kPauseAt = kOpsPerClient / 2;
  const int killAfter = kClients * kPauseAt + 1 + int(rng() % (kClients * (kOpsPerClient - kPauseAt) / 2));
  const auto extra = std::chrono::milliseconds(rng() % 50);
  std::atomic<bool> done{false};
  bool endedFirst = false;
  std::thread killer([&] {
    while (acked_ < killAfter && !done) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(extra);
    endedFirst = !serverRunning();
    killedAt_ = steadyClock::now();
    stopping_ = true;
    stopServer(SIGKILL);
    deadAt_ = steadyClock::now();
  });
  const auto clients = runClients(kSeed + 1000, kPauseAt);
  done = true;
  killer.join();
  ASSERT_FALSE(endedFirst) << "the server ended before the kill, with status " << serverStatus_ << ":\n"
                           << serverLogTail();
  const std::string failures = failuresOf(clients);
  EXPECT_TRUE(failures.empty()) << "commands failed before the kill:" << failures << "\n" << serverLogTail();

  startServer();
  const auto listed = listSessions();
  ASSERT_TRUE(listed);
  auto restored = readStates(*listed);

  const auto horizon = killedAt_ - kSaveMargin;
  auto at = [&](steadyClock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - killedAt_).count()) + " ms";
  };
  int settled = 0, unsettled = 0;
  std::map<std::string, const sessionLog*> unanswered;  // by label
  for (const auto& c : clients) {
    for (const auto& s : c.sessions) {
      if (s.id.empty()) {
        if (s.steps[0].start < deadAt_) unanswered[s.firstLabel] = &s;
        continue;
      }
      size_t lo = 0, hi = 0;
      while (lo < s.steps.size() && s.steps[lo].acked && s.steps[lo].end < horizon) ++lo;
      while (hi < s.steps.size() && s.steps[hi].start < deadAt_) ++hi;
      settled += int(lo);
      unsettled += int(hi - lo);
      sessionState got;
      if (auto it = restored.find(s.id); it != restored.end()) {
        got = it->second;
        restored.erase(it);
      }
      bool ok = false;
      for (size_t k = lo; k <= hi && !ok; ++k) ok = matches(k == 0 ? sessionState{} : s.steps[k - 1].after, got);
      if (!ok) {
        std::string history;
        for (size_t k = 0; k < s.steps.size(); ++k) {
          const auto& st = s.steps[k];
          history += "\n  s" + std::to_string(k + 1) + ": " + st.what + ", started at " + at(st.start) +
                     (st.acked ? ", acknowledged at " + at(st.end) : ", unanswered") + ": " + describe(st.after);
        }
        ADD_FAILURE() << "session " << s.id << " came back as " << describe(got) << ", which is no state s" << lo
                      << " to s" << hi << " of its history (times from the kill):" << history
                      << "\nthe restoring server's warnings:\n"
                      << serverWarnings();
      }
    }
  }
  for (const auto& [id, got] : restored) {
    auto it = unanswered.find(got.label);
    if (it != unanswered.end() && got.blocks.size() == 1) {
      unanswered.erase(it);
      continue;
    }
    ADD_FAILURE() << "session " << id << " came back as " << describe(got) << " but was never made\n"
                  << serverWarnings();
  }
  // The kill landed with acknowledged work behind it and work in flight.
  EXPECT_GT(settled, 0);
  EXPECT_GT(unsettled, 0);
  std::printf("kill after %d acknowledged operations: %d settled steps, %d in flight or recent\n", killAfter,
              settled, unsettled);
}
