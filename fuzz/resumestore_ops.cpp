// A terminal's resume record store (resumestore::Store) driven by a stream
// of reports, owner changes, detection passes, listings and time steps over
// an in-memory process table. Each input byte pair is one operation: the
// first byte picks it, the second its pid (0..31) or amount. Checked after
// every operation:
//   - at most 8 records and 64 report times;
//   - listings are newest first, the pick is one of the listed records, and
//     a detected record is picked only when trusted;
//   - a stopped store changes no more.
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs/files.h"
#include "base/sync/clock.h"
#include "blocks/terminal/internal/resumestore/resumestore.h"
#include "fuzz/oracle.h"
#include "internal/programresume/programresume.h"
#include "internal/pty/pty.h"
#include "internal/settings/resolve.h"

namespace blocks::terminal::internal::resumestore {
// Reaches into the store's guarded members for the report time check. It takes mu_ itself, so a
// caller must not already hold that lock.
struct StoreTestAccess {
  static size_t reportTimes(Store& s) {
    std::lock_guard lock(s.mu_);
    return s.lastTime_.size();
  }
};
}  // namespace blocks::terminal::internal::resumestore

namespace {

namespace rs = blocks::terminal::internal::resumestore;
namespace rr = ::internal::programresume::resumerules;

// One row of the process table. start tells two processes that had the same pid apart, and the
// default parent is the shell.
struct proc {
  std::string start;
  std::vector<std::string> args;
  int parent = 100;
  bool inJob = true;
};

// Pids 100 (the shell) to 131; a pid absent from the table is gone.
class tableFacts final : public rs::Facts {
 public:
  std::map<int, proc> procs;
  base::Result<std::string> Start(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return base::Unexpected(base::New("gone"));
    return it->second.start;
  }
  // Every pid, even one absent from the table, belongs to the effective user, the same id that
  // ServerUID gives, so ownership by another user never arises here.
  base::Result<::internal::procinfo::UserIDs> UserIDs(int) override {
    const uint32_t u = geteuid();
    return ::internal::procinfo::UserIDs{u, u, u};
  }
  base::Result<uint32_t> ServerUID() override { return static_cast<uint32_t>(geteuid()); }
  // Walks parent links from pid up to root and returns them nearest first, without pid but with
  // root. With 105 under 103 under 100, Ancestors(105, 100) gives {103, 100}. The bound of 16
  // links ends the walk even if the table held a loop.
  std::vector<int> Ancestors(int pid, int root) override {
    std::vector<int> chain;
    for (int cur = pid; cur != root && chain.size() < 16;) {
      auto it = procs.find(cur);
      // A missing link or a parent of 1 or less means root was not met. The shell's own parent is
      // 1, so a walk for another root ends here.
      if (it == procs.end() || it->second.parent <= 1) return {};
      cur = it->second.parent;
      chain.push_back(cur);
    }
    // Empty also when pid is root itself, or when the bound was reached before root.
    return chain.empty() || chain.back() != root ? std::vector<int>{} : chain;
  }
  base::Result<std::string> Exe(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return base::Unexpected(base::New("gone"));
    return "/usr/bin/" + (it->second.args.empty() ? std::string("x") : it->second.args[0]);
  }
  base::Result<std::vector<std::string>> Args(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return base::Unexpected(base::New("gone"));
    return it->second.args;
  }
  base::Result<std::map<std::string, std::string>> Env(int pid, const std::vector<std::string>&) override {
    if (!procs.contains(pid)) return base::Unexpected(base::New("gone"));
    return std::map<std::string, std::string>{};
  }
  // Built from Args and Env, so the combined answer cannot differ from the separate ones, and a
  // gone pid fails in the same way.
  base::Result<::internal::procinfo::Reader::ArgsEnv> ArgsAndEnv(int pid, const std::vector<std::string>& n) override {
    JOV_ASSIGN_OR_RETURN(auto args, Args(pid));
    JOV_ASSIGN_OR_RETURN(auto env, Env(pid, n));
    return ::internal::procinfo::Reader::ArgsEnv{std::move(args), std::move(env)};
  }
  base::Result<std::string> Cwd(int) override { return std::string("/home/u"); }
  // A gone pid is plainly not in the job: false, where the other lookups give an error.
  base::Result<bool> InJob(::internal::pty::Primary&, int pid, std::span<const int>) override {
    auto it = procs.find(pid);
    return it != procs.end() && it->second.inJob;
  }
};

class tableTerminal final : public rs::Terminal {
 public:
  bool ChildIsShell() const override { return true; }
  int ChildPID() const override { return 100; }
  std::shared_ptr<::internal::pty::Primary> Primary() const override { return console_; }
  base::Result<uint64_t> ReplicaDevice() const override { return base::Unexpected(base::ErrUnsupported); }

 private:
  std::shared_ptr<::internal::pty::Primary> console_ = std::make_shared<::internal::pty::Primary>();
};

// Compiled once and shared by all runs. Only "serve" asks for detection; "tool" has a command and
// nothing more.
std::shared_ptr<const rr::Set> rules() {
  static const auto set = [] {
    std::vector<::internal::settings::Setting> all;
    for (auto [name, value] : {std::pair{"tool", R"({"command":["tool"]})"},
                               std::pair{"serve", R"({"command":["srv","serve"],"detect":true})"}}) {
      ::internal::settings::Setting s;
      s.Key = std::string("resume.trust.") + name;
      s.RegisteredKey = "resume.trust";
      s.Item = name;
      s.Value = value;
      s.Source = ::internal::overlay::Source{"init.lua", 1};
      s.Layer = "init.lua";
      all.push_back(std::move(s));
    }
    return rr::Compile(::internal::settings::Resolved::Of(std::move(all)), false, "/home/u");
  }();
  return set;
}

// Two exact rule commands, one with an extra argument, one that no rule names, and one that
// carries the store's own token in its arguments.
const std::vector<std::vector<std::string>> kPrograms = {
    {"tool"}, {"srv", "serve"}, {"srv", "serve", "--x"}, {"vim"}, {"tool", "fuzzfuzzfuzzfuzzfuzz-_"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kToken = "fuzzfuzzfuzzfuzzfuzz-_";
  if (size > 4096) return 0;
  // facts, clock and changes are declared before the store, so they are destroyed after it; the
  // hooks and the change callback refer to them by pointer or reference.
  tableFacts facts;
  // Operations 0 and 1 skip pid 100, so the shell stays in the table for the whole run.
  facts.procs[100] = proc{"100", {"sh"}, 1, true};
  base::FakeClock clock;
  rs::Hooks hooks;
  hooks.facts = &facts;
  hooks.clock = &clock;
  size_t changes = 0;
  auto store = rs::New(kToken, std::make_shared<tableTerminal>(), {}, std::nullopt,
                       [&](const rs::Change&) { ++changes; }, nullptr, [] { return rules(); }, {}, hooks);
  // Raised for each started process, so a reused pid always gets a new start value.
  uint64_t starts = 1000;
  bool stopped = false;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t op = data[i] % 10, arg = data[i + 1];
    const int pid = 100 + arg % 32;
    const base::Time now = base::FromSysTime(clock.Now());
    const size_t changesBefore = changes;
    switch (op) {
      case 0:  // a process starts (or its pid is reused) running one of the programs
        // One byte sets everything. For arg 98: pid 102, program 98 / 32 = 3 (vim), parent 100 +
        // 49 % 32 = 117 as arg is even, and outside the job as bit 1 is set. That parent may be
        // absent from the table.
        if (pid != 100) facts.procs[pid] = proc{std::to_string(++starts), kPrograms[arg / 32 % kPrograms.size()],
                                                arg & 1 ? 100 : 100 + (arg / 2) % 32, (arg & 2) == 0};
        break;
      case 1:
        if (pid != 100) facts.procs.erase(pid);
        break;
      case 2:
      case 3: {  // a report, a little in the past or present, or a clear
        auto it = facts.procs.find(pid);
        // A report may name a process that is gone; it then carries a placeholder command.
        std::vector<std::string> argv = it != facts.procs.end() ? it->second.args : std::vector<std::string>{"x"};
        // The report time is in whole seconds, 0 to 7 back. Since arg % 32 also picks the pid, a
        // given pid always has the same offset: 105 reports 5 seconds back.
        store->Apply(::internal::programresume::Encode(kToken, pid, base::Unix(now.Unix() - arg % 8, 0), op == 3,
                                                       argv, ""),
                     now);
        break;
      }
      case 4:
        store->Detect(arg % 3 == 0 ? 0 : pid, now);
        break;
      case 5:
        store->CheckOwners();
        break;
      case 6:
        // The only place where time moves, by at most 5100 ms, so operations between two steps
        // share one time and reports can tie.
        clock.Advance(std::chrono::milliseconds(arg * 20));
        break;
      case 7: {
        auto [list, picked] = store->List(arg % 3 == 0 ? 0 : pid);
        // A pick of 0 means that none was made, which needs no listed record.
        bool found = picked == 0;
        for (size_t k = 0; k < list.size(); ++k) {
          if (k > 0) {
            const auto &a = list[k - 1], &b = list[k];
            // Strict on both keys: records with equal times must differ in seq, the higher one
            // first.
            FUZZ_CHECK(a.Time > b.Time || (a.Time == b.Time && a.seq > b.seq), "listing out of order at {}", k);
          }
          if (list[k].Pid == picked) {
            found = true;
            FUZZ_CHECK(!list[k].Detected || list[k].Verdict.Trusted, "untrusted detected record {} picked", picked);
          }
        }
        FUZZ_CHECK(found, "pick {} is not listed", picked);
        break;
      }
      case 8:
        store->CheckBackgroundOwners(pid);
        (void)store->Pick(pid);
        break;
      case 9:
        // Only one amount stops the store, which leaves most runs time to fill it first. Later
        // operations still reach the stopped store.
        if (arg == 0xff) {
          store->Stop();
          stopped = true;
        }
        break;
    }
    // stopped is already set when the stopping operation gets here, so Stop itself must not report
    // a change either. What is compared is the number of callback calls.
    if (stopped && op != 7 && op != 8) FUZZ_CHECK(changes == changesBefore, "a stopped store changed (op {})", op);
    FUZZ_CHECK(store->Len() <= rs::kMaxRecords, "{} records", store->Len());
    FUZZ_CHECK(rs::StoreTestAccess::reportTimes(*store) <= rs::kMaxReportTimes, "too many report times");
  }
  return 0;
}
