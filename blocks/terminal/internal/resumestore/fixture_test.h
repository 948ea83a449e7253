// Fake processes, a fake terminal and a store over them with a fake clock,
// for the tests that need no real process.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs/files.h"
#include "base/log.h"
#include "blocks/terminal/internal/resumestore/resumestore.h"
#include "internal/programresume/programresume.h"
#include "internal/programresume/resumerules/fixture_test.h"
#include "internal/pty/pty.h"

namespace blocks::terminal::internal::resumestore {

// Reads the store's private maps under its own mutex. A pid without a record gives null or 0
// instead of failing, and the launch line comes back as a shared pointer that outlives the
// record's removal.
struct StoreTestAccess {
  static size_t reportTimes(Store& s) {
    std::lock_guard lock(s.mu_);
    return s.lastTime_.size();
  }
  static std::shared_ptr<const launchLine> launchOf(Store& s, int pid) {
    std::lock_guard lock(s.mu_);
    auto it = s.records_.find(pid);
    return it == s.records_.end() ? nullptr : it->second.launch;
  }
  static uint64_t seqOf(Store& s, int pid) {
    std::lock_guard lock(s.mu_);
    auto it = s.records_.find(pid);
    return it == s.records_.end() ? 0 : it->second.seq;
  }
};

namespace testing {

// Used both for a fake process's three uids and for the server's uid, so a default process passes
// the user check until a test changes one side.
constexpr uint32_t kUser = 1000;

// The defaults describe a readable process of the server's user inside the job. Only the parent is
// unusable: 0 ends the ancestor walk, so a test has to set it for any process meant to descend
// from the child.
struct FakeProc {
  std::string start = "5000";
  ::internal::procinfo::UserIDs uids{kUser, kUser, kUser};
  std::string exe;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  base::Error argsErr, envErr, exeErr;
  std::string cwd = "/home/u";
  int parent = 0;
  bool inJob = true;
  bool denied = false;  // opening it is refused
};

// A process table in memory. Every method may be called from any thread.
class FakeFacts final : public Facts {
 public:
  // Replaces the whole entry when the pid exists, so earlier edits to it are lost.
  void Put(int pid, FakeProc p) {
    std::lock_guard lock(mu_);
    procs_[pid] = std::move(p);
  }
  // Edits a process in place; the pid must exist.
  template <class F>
  void Edit(int pid, F f) {
    // The edit runs with the table locked and the mutex is not recursive, so it must not call back
    // into this object. A missing pid makes at() throw.
    std::lock_guard lock(mu_);
    f(procs_.at(pid));
  }
  void Remove(int pid) {
    std::lock_guard lock(mu_);
    procs_.erase(pid);
  }
  void SetServer(base::Result<uint32_t> uid) {
    std::lock_guard lock(mu_);
    server_ = uid;
  }
  // Applies to every pid: InJob returns this error before it looks at the process.
  void SetJobError(base::Error e) {
    std::lock_guard lock(mu_);
    jobErr_ = e;
  }
  // Runs during each argument read, outside the table lock.
  std::function<void(int)> onArgs;
  // Counts attempts, failed ones and those for missing pids included. ArgsAndEnv adds to it
  // through Args, but not when its environment read fails first.
  int argReads() const {
    std::lock_guard lock(mu_);
    return argReads_;
  }

  base::Result<std::string> Start(int pid) override {
    std::lock_guard lock(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return base::Unexpected(base::Errorf("procinfo: start of pid {}: gone", pid));
    // Only this read honours denied. checkOwner turns the permission error into "another user",
    // while a missing process counts as not running.
    if (it->second.denied) return base::Unexpected(base::ErrPermission);
    return it->second.start;
  }
  base::Result<::internal::procinfo::UserIDs> UserIDs(int pid) override {
    std::lock_guard lock(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return base::Unexpected(base::New("gone"));
    return it->second.uids;
  }
  base::Result<uint32_t> ServerUID() override {
    std::lock_guard lock(mu_);
    return server_;
  }
  // Lists parents from the nearest up to and including root. For 103 under 110 under 100, with
  // root 100, the result is {110, 100}. It is empty both when pid is root and when root is not
  // reached, so callers must tell these apart themselves.
  std::vector<int> Ancestors(int pid, int root) override {
    std::lock_guard lock(mu_);
    std::vector<int> chain;
    if (pid == root) return chain;
    int cur = pid;
    // The limit of 16 also ends the walk when parents form a loop.
    while (chain.size() < 16) {
      auto it = procs_.find(cur);
      // Root itself needs no entry in the table, because the walk returns as soon as a parent
      // equals it. Any other parent without an entry empties the result.
      if (it == procs_.end() || it->second.parent <= 1) return {};
      chain.push_back(it->second.parent);
      if (it->second.parent == root) return chain;
      cur = it->second.parent;
    }
    return {};
  }
  base::Result<std::string> Exe(int pid) override {
    std::lock_guard lock(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return base::Unexpected(base::New("gone"));
    if (it->second.exeErr) return base::Unexpected(it->second.exeErr);
    return it->second.exe;
  }
  base::Result<std::vector<std::string>> Args(int pid) override {
    // Called before the lock is taken, so the hook may edit this same table. The read below then
    // sees the edit, which is how tests change a process in the middle of a read.
    if (onArgs) onArgs(pid);
    std::lock_guard lock(mu_);
    ++argReads_;
    auto it = procs_.find(pid);
    if (it == procs_.end()) return base::Unexpected(base::New("gone"));
    if (it->second.argsErr) return base::Unexpected(it->second.argsErr);
    return it->second.args;
  }
  // Names the process doesn't have are left out without an error. The map orders the result by
  // name, whatever order was asked for.
  base::Result<std::map<std::string, std::string>> Env(int pid, const std::vector<std::string>& names) override {
    std::lock_guard lock(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return base::Unexpected(base::New("gone"));
    if (it->second.envErr) return base::Unexpected(it->second.envErr);
    std::map<std::string, std::string> out;
    for (const auto& n : names) {
      if (auto v = it->second.env.find(n); v != it->second.env.end()) out.insert(*v);
    }
    return out;
  }
  base::Result<::internal::procinfo::Reader::ArgsEnv> ArgsAndEnv(int pid,
                                                                 const std::vector<std::string>& names) override {
    // The environment comes first: when it fails, the arguments are not read and onArgs does not
    // run. Each call locks for itself, so the table may change between the two.
    JOV_ASSIGN_OR_RETURN(auto env, Env(pid, names));
    JOV_ASSIGN_OR_RETURN(auto args, Args(pid));
    return ::internal::procinfo::Reader::ArgsEnv{std::move(args), std::move(env)};
  }
  base::Result<std::string> Cwd(int pid) override {
    std::lock_guard lock(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return base::Unexpected(base::New("gone"));
    return it->second.cwd;
  }
  // Ignores the console and the ancestors; the process's inJob flag decides. A missing pid is
  // false, not an error.
  base::Result<bool> InJob(::internal::pty::Primary&, int pid, std::span<const int>) override {
    std::lock_guard lock(mu_);
    if (jobErr_) return base::Unexpected(jobErr_);
    auto it = procs_.find(pid);
    return it != procs_.end() && it->second.inJob;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, FakeProc> procs_;
  base::Result<uint32_t> server_ = kUser;
  base::Error jobErr_;
  int argReads_ = 0;
};

// Defaults to a shell child with pid 100, the pid under which Harness puts its bash. The console
// only has to be non-null for checkOwner to go on, since FakeFacts never looks at it.
class FakeTerminal final : public Terminal {
 public:
  int child = 100;
  bool shell = true;
  std::shared_ptr<::internal::pty::Primary> console = std::make_shared<::internal::pty::Primary>();
  bool ChildIsShell() const override { return shell; }
  int ChildPID() const override { return child; }
  std::shared_ptr<::internal::pty::Primary> Primary() const override { return console; }
  base::Result<uint64_t> ReplicaDevice() const override { return base::Unexpected(base::ErrUnsupported); }
};

// Sets the four fields tests vary most and leaves uids, cwd and job membership at their passing
// defaults. Two processes made without a start share "5000", so a test about pid reuse has to pass
// or edit one.
inline FakeProc Proc(int parent, std::string exe, std::vector<std::string> args, std::string start = "5000") {
  FakeProc p;
  p.parent = parent;
  p.exe = std::move(exe);
  p.args = std::move(args);
  p.start = std::move(start);
  return p;
}

// The user's rules over the built-in ones: a reporting tool, a detected
// server, and the built-in codex rule that keeps CODEX_HOME.
inline std::shared_ptr<const rr::Set> TestRules() {
  // Of the two rules set here only the one for "srv serve" asks for detection.
  return ::internal::programresume::resumerules::testing::Lines()
      .Set(2, "resume.trust.tool", R"({"command":["tool"],"flags":{"-v":"keep"}})")
      .Set(3, "resume.trust.serve", R"({"command":["srv","serve"],"detect":true})")
      .Compile();
}

inline const std::string kToken = "AAAAAAAAAAAAAAAAAAAAAA";  // 22 characters, as a real one

// A store over fake facts with a fake clock, recording its changes and log.
class Harness {
 public:
  struct Options {
    std::shared_ptr<const rr::Set> rules = TestRules();
    std::string token = kToken;
    bool noRules = false;  // no rules callback at all
    std::function<void(Slots&)> slots;
    base::Clock* clock = nullptr;  // the fake clock when null
    base::Duration exitWait{};
  };
  Harness() : Harness(Options{}) {}
  explicit Harness(Options o) : set_(std::move(o.rules)) {
    // The terminal's child must be in the table before any report is checked: ancestor walks end
    // at 100, and checkOwner also asks for the start of each ancestor.
    facts.Put(100, Proc(1, "/bin/bash", {"-bash"}, "100"));
    logger = base::Logger(base::LoggerOptions{
        .sink = sink, .format = base::LogFormat::kText, .level = base::Level::kDebug, .timestamps = false});
    Hooks hooks;
    hooks.facts = &facts;
    hooks.clock = o.clock ? o.clock : &clock;
    hooks.slots = std::move(o.slots);
    std::function<std::shared_ptr<const rr::Set>()> rules;
    if (!o.noRules) {
      // Reads set_ at each call, so SetRules takes effect the next time the store asks, without a
      // new store.
      rules = [this] {
        std::lock_guard lock(setMu_);
        return set_;
      };
    }
    store = New(
        std::move(o.token), terminal, o.exitWait, logger, [this](const Change& c) { changes.push_back(c); },
        [this] { return stopping.load(); }, std::move(rules), {}, hooks);
  }

  void SetRules(std::shared_ptr<const rr::Set> s) {
    std::lock_guard lock(setMu_);
    set_ = std::move(s);
  }

  // Reads the harness's own fake clock, even when Options::clock gave the store another one.
  base::Time Now() const { return base::FromSysTime(clock.Now()); }
  // A report stamped ageSeconds before Now: at second 1000 an age of 5 gives 995, and a negative
  // age lies in the future. The token defaults to kToken, so a harness built with another token
  // must pass it here for the two to match.
  std::string Payload(int64_t pid, std::vector<std::string> argv, int64_t ageSeconds = 0, std::string cwd = "",
                      bool clear = false, std::string_view token = kToken) const {
    return ::internal::programresume::Encode(token, pid, base::Unix(Now().Unix() - ageSeconds, 0), clear, argv, cwd);
  }
  std::pair<int, bool> Report(int64_t pid, std::vector<std::string> argv, int64_t ageSeconds = 0,
                              std::string cwd = "") {
    return store->Apply(Payload(pid, std::move(argv), ageSeconds, std::move(cwd)), Now());
  }
  // Returns only the lines logged since the last call: with 3 seen out of 5, the last two. The
  // sink keeps them all; only the position moves.
  std::vector<std::string> TakeLog() {
    auto lines = sink->Lines();
    std::vector<std::string> out(lines.begin() + static_cast<std::ptrdiff_t>(seenLines_), lines.end());
    seenLines_ = lines.size();
    return out;
  }
  // Hands over the recorded changes and leaves the list empty, so each call shows what happened
  // since the one before.
  std::vector<Change> TakeChanges() { return std::exchange(changes, {}); }

  FakeFacts facts;
  std::shared_ptr<FakeTerminal> terminal = std::make_shared<FakeTerminal>();
  base::FakeClock clock;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  base::Logger logger;
  std::vector<Change> changes;
  std::atomic<bool> stopping{false};
  std::shared_ptr<Store> store;

 private:
  std::mutex setMu_;
  std::shared_ptr<const rr::Set> set_;
  size_t seenLines_ = 0;
};

// A change as text, for exact comparisons: "report set=101 removed=[]".
inline std::string Describe(const Change& c) {
  std::string s = String(c.Reason);
  // A change without a record has no set= part: one that only removes 101 and 103 ends in
  // "removed=[101,103]" right after the reason.
  if (c.Set) s += " set=" + std::to_string(c.Set->Pid);
  s += " removed=[";
  for (size_t i = 0; i < c.Removed.size(); ++i) s += (i ? "," : "") + std::to_string(c.Removed[i]);
  return s + "]";
}
inline std::vector<std::string> Describe(const std::vector<Change>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(Describe(c));
  return out;
}

}  // namespace testing
}  // namespace blocks::terminal::internal::resumestore
