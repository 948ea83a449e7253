// The resume record store's two hot paths, each against its floor in the
// same run:
//
// - BM_ApplyReport: one accepted report from a real process three levels
//   below a pty's shell (parse, owner check, set), against BM_BareReads, a
//   bare read of the same /proc files: the owner's stat and status, its
//   ancestors' stat lines and the stat line that tells the session.
// - BM_List: a listing of 8 records with cached launch lines, against
//   BM_EightChecks, the 8 verdicts alone on the same rule set. The records'
//   processes are in memory here, so the listing's own work is measured,
//   not the owner-gone reads.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs/files.h"
#include "blocks/terminal/internal/resumestore/resumestore.h"
#include "internal/programresume/programresume.h"
#include "internal/pty/pty.h"
#include "internal/settings/resolve.h"

namespace {

namespace rs = blocks::terminal::internal::resumestore;
namespace rr = ::internal::programresume::resumerules;
namespace pty = ::internal::pty;

// Gives the store the fixture's live pty. It shares ownership of the primary, so the pty object
// lives at least as long as a store built on it.
class ptyTerminal final : public rs::Terminal {
 public:
  explicit ptyTerminal(std::shared_ptr<pty::Primary> p) : p_(std::move(p)) {}
  bool ChildIsShell() const override { return true; }
  int ChildPID() const override { return p_->ChildPID(); }
  std::shared_ptr<pty::Primary> Primary() const override { return p_; }
  base::Result<uint64_t> ReplicaDevice() const override { return pty::ReplicaDevice(*p_); }

 private:
  std::shared_ptr<pty::Primary> p_;
};

// Holds the real processes that BM_ApplyReport and BM_BareReads both look at. A failed start is
// reported through error, which a benchmark must check before it uses owner or primary.
struct PtyFixture {
  std::string dir;
  std::shared_ptr<pty::Primary> primary;
  int owner = 0;
  std::vector<int> ancestors;
  std::string error;

  PtyFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-resumestore-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so the template has to be a writable
    // string.
    dir = mkdtemp(tmpl.data());
    // child sh -> sh a -> sh b -> sleep (the owner)
    std::ofstream(dir + "/run.sh") << "sh \"$D/a.sh\" & wait\n";
    // The closing ":" gives the shell one more command to run. Without it a shell may exec its
    // last command in its own place, and the owner would then have fewer than three ancestors.
    std::ofstream(dir + "/a.sh") << "sh \"$D/b.sh\"; :\n";
    std::ofstream(dir + "/b.sh") << "sh \"$D/c.sh\"; :\n";
    // $$ is this shell's pid and exec keeps the pid, so the number in the file is also the
    // sleep's.
    std::ofstream(dir + "/c.sh") << "echo $$ > \"$D/pid\"; exec sleep 1000\n";
    base::Cmd cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"sh", dir + "/run.sh"};
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "D=" + dir};
    auto p = pty::Start(cmd);
    if (!p) {
      error = p.error().message();
      return;
    }
    primary = *p;
    // Polls up to 1000 times, 10 ms apart, so for about 10 s. The redirection creates the file
    // before echo fills it; the trailing newline shows that the number is complete.
    for (int i = 0; i < 1000 && owner == 0; ++i) {
      auto text = base::ReadFile(dir + "/pid");
      if (text && !text->empty() && text->back() == '\n') owner = std::stoi(*text);
      if (owner == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (owner == 0) error = "the owner never started";
    // Let the sleep replace the shell that wrote the pid.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The test of owner matters: it stays 0 when the start failed, and kill(0, ...) would signal the
  // benchmark's own process group. The child is killed before the wait, which could otherwise
  // block on a running shell.
  ~PtyFixture() {
    if (owner) kill(owner, SIGKILL);
    if (primary) {
      (void)primary->KillChild();
      (void)primary->Close();
      primary->WaitChild();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and then shared, so both pty benchmarks read the same processes; the
// destructor ends them at normal exit.
PtyFixture& ptyFixture() {
  static PtyFixture f;
  return f;
}

void BM_ApplyReport(benchmark::State& state) {
  PtyFixture& f = ptyFixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::string token = ::internal::programresume::NewToken();
  auto store = rs::New(token, std::make_shared<ptyTerminal>(f.primary), {}, std::nullopt, nullptr, nullptr, nullptr);
  const std::vector<std::string> argv = {"sleep", "1000"};
  base::Time now = base::Now();
  // Encoded once with the store's own token. The loop replays this payload and time, so encoding
  // isn't measured and no new process is introduced.
  std::string payload = ::internal::programresume::Encode(token, f.owner, now, false, argv, "");
  auto first = store->Apply(payload, now);
  if (!first.second) return state.SkipWithError("the report was refused");
  // The expected three are the shells of b.sh, a.sh and run.sh. Another depth would mean other
  // reads than those in BM_BareReads, and the two figures couldn't be compared.
  if (store->Records().front().ancestors.size() != 3) return state.SkipWithError("the owner is not three levels down");
  for (auto _ : state) {
    auto r = store->Apply(payload, now);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ApplyReport);

// Makes a single read of at most 4096 bytes and drops the data. An empty file counts as a failure,
// as an error does.
bool readFile(const std::string& path) {
  char buf[4096];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  return n > 0;
}

void BM_BareReads(benchmark::State& state) {
  PtyFixture& f = ptyFixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::string self = "/proc/" + std::to_string(f.owner);
  std::vector<std::string> files = {self + "/stat", self + "/status"};
  // The parents: walk up to the pty's child once.
  int pid = f.owner;
  for (int i = 0; i < 3; ++i) {
    auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return state.SkipWithError("cannot read a parent");
    // The name in parentheses may itself hold spaces or ")", so the search starts from the end. In
    // "1234 (sleep) S 1200 ..." the last ")" plus 4 skips ") S " and lands on 1200, the parent's
    // pid, where stoi stops at the next space.
    auto fields = text->substr(text->rfind(')') + 4);
    pid = std::stoi(fields);
    files.push_back("/proc/" + std::to_string(pid) + "/stat");
  }
  if (pid != f.primary->ChildPID()) return state.SkipWithError("the owner is not three levels down");
  // The pty's child is already in the list, so its stat is read twice per pass: 2 files of the
  // owner, 3 of its ancestors and this one make 6 reads.
  files.push_back("/proc/" + std::to_string(pid) + "/stat");  // the session's leader, for the job
  for (auto _ : state) {
    for (const auto& file : files) benchmark::DoNotOptimize(readFile(file));
  }
}
BENCHMARK(BM_BareReads);

// Processes in memory, for the listing.
class memoryFacts final : public rs::Facts {
 public:
  // The pid serves as the start value: the same on each call and different between pids, so a
  // record's process never seems to be replaced by another.
  base::Result<std::string> Start(int pid) override { return std::to_string(pid); }
  base::Result<::internal::procinfo::UserIDs> UserIDs(int) override {
    const uint32_t u = geteuid();
    return ::internal::procinfo::UserIDs{u, u, u};
  }
  base::Result<uint32_t> ServerUID() override { return static_cast<uint32_t>(geteuid()); }
  std::vector<int> Ancestors(int pid, int root) override { return pid == root ? std::vector<int>{} : std::vector<int>{root}; }
  base::Result<std::string> Exe(int) override { return std::string("/usr/bin/tool"); }
  base::Result<std::vector<std::string>> Args(int) override { return std::vector<std::string>{"tool", "-v"}; }
  base::Result<std::map<std::string, std::string>> Env(int, const std::vector<std::string>&) override {
    return std::map<std::string, std::string>{};
  }
  base::Result<::internal::procinfo::Reader::ArgsEnv> ArgsAndEnv(int pid, const std::vector<std::string>&) override {
    return ::internal::procinfo::Reader::ArgsEnv{*Args(pid), {}};
  }
  base::Result<std::string> Cwd(int) override { return std::string("/home/u/project"); }
  base::Result<bool> InJob(pty::Primary&, int, std::span<const int>) override { return true; }
};

class memoryTerminal final : public rs::Terminal {
 public:
  bool ChildIsShell() const override { return true; }
  int ChildPID() const override { return 100; }
  std::shared_ptr<pty::Primary> Primary() const override { return console_; }
  base::Result<uint64_t> ReplicaDevice() const override { return base::Unexpected(base::ErrUnsupported); }

 private:
  std::shared_ptr<pty::Primary> console_ = std::make_shared<pty::Primary>();
};

// Compiles one rule for the command tool that keeps its flag -v, matching the argv that
// ListFixture reports.
std::shared_ptr<const rr::Set> toolRules() {
  ::internal::settings::Setting s;
  s.Key = "resume.trust.tool";
  s.RegisteredKey = "resume.trust";
  s.Item = "tool";
  s.Value = R"({"command":["tool"],"flags":{"-v":"keep"}})";
  s.Source = ::internal::overlay::Source{"init.lua", 1};
  s.Layer = "init.lua";
  return rr::Compile(::internal::settings::Resolved::Of({s}), false, "/home/u");
}

// facts and set are declared before store and so destroyed after it: the store is given a pointer
// to the first and a callback that reads the second through this. For the same reason a fixture
// must not be copied or moved.
struct ListFixture {
  memoryFacts facts;
  std::shared_ptr<const rr::Set> set = toolRules();
  std::shared_ptr<rs::Store> store;
  ListFixture() {
    const std::string token = ::internal::programresume::NewToken();
    rs::Hooks hooks;
    hooks.facts = &facts;
    store = rs::New(token, std::make_shared<memoryTerminal>(), {}, std::nullopt, nullptr, nullptr,
                    [this] { return set; }, {}, hooks);
    const base::Time now = base::Now();
    for (int pid = 101; pid <= 108; ++pid) {
      store->Apply(::internal::programresume::Encode(token, pid, now, false, std::vector<std::string>{"tool", "-v"},
                                                     "/home/u/project"),
                   now);
    }
    (void)store->List(0);  // reads and caches the launch lines
  }
};

void BM_List(benchmark::State& state) {
  ListFixture f;
  // This untimed listing checks the setup. Looking at the first verdict is enough, as the eight
  // records differ only in pid.
  auto [records, pick] = f.store->List(0);
  if (records.size() != 8 || !records[0].Verdict.Trusted) return state.SkipWithError("the records are not trusted");
  for (auto _ : state) {
    auto out = f.store->List(0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_List);

// The records are converted before the loop, so only Check is timed. One iteration makes 8 checks,
// to set against one List of 8 records.
void BM_EightChecks(benchmark::State& state) {
  ListFixture f;
  std::vector<rr::Record> records;
  for (const auto& r : f.store->Records()) records.push_back(rs::ruleRecord(r));
  for (auto _ : state) {
    for (const auto& r : records) {
      auto v = f.set->Check(r);
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(BM_EightChecks);

}  // namespace

BENCHMARK_MAIN();
