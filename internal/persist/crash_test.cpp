// The saver killed with SIGKILL at chosen points: a child process (this
// test program again) runs a server with blocks whose snapshot writes a
// counter into three files, a real store and the saver, and reports every
// snapshot and every committed transaction on a pipe. The parent then
// reopens the store and checks what came back against what was reported.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "internal/persist/persist.h"
#include "internal/server/core/server_fixture.h"

extern char** environ;

namespace internal::persist {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using server::testing::ServerRig;
namespace sessiontest = ::internal::session::sessiontest;
namespace blk = ::sdk::block;

constexpr std::string_view kCrashChildEnv = "JOV_PERSIST_CRASH_CHILD";
constexpr int kReportFd = 3;
constexpr size_t kMaxBlocks = 30;
const char* const kStateFiles[] = {"a", "b", "sub/c"};

snapshot::Options crashOpenOptions() {
  snapshot::Options o;
  o.HostID = "host-crash";
  o.Build = "1.2.3";
  return o;
}

std::string envOr(const char* name, std::string def = {}) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : def;
}

// One line on the report pipe; a line this short is written whole or not
// at all, also when the process dies meanwhile.
void report(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(kReportFd, l.data(), l.size());
}

// Set once a commit has left some block with saved state: a crash point
// armed before that would test nothing, as happens on a slow machine.
std::atomic<bool> stateCommitted{false};

// Reports, after each successful write, the generation every row names.
class reportingStore final : public store {
 public:
  explicit reportingStore(std::shared_ptr<store> s) : s_(std::move(s)) {}
  base::Result<snapshot::Rows<snapshot::Block>> Blocks(const base::Context& c) override { return s_->Blocks(c); }
  base::Error Close() override { return s_->Close(); }
  base::Result<GenerationPtr> NewGeneration(const base::Context& c, const BlockID& id) override {
    return s_->NewGeneration(c, id);
  }
  base::Result<snapshot::Rows<snapshot::Session>> Sessions(const base::Context& c) override {
    return s_->Sessions(c);
  }
  base::Error Sweep(const base::Context& c) override { return s_->Sweep(c); }
  base::Error Write(const base::Context& c, const std::function<base::Error(snapshot::Tx&)>& body) override {
    base::Error err = s_->Write(c, body);
    if (err) return err;
    // The saver holds its write lock around this call, so no other commit
    // lands between the write and the line that reports it.
    auto rows = s_->Blocks(c);
    if (!rows) return {};
    std::string line = "commit";
    for (const snapshot::Block& b : rows->Good) {
      line += " " + b.ID.String() + ":" + std::to_string(b.GenerationNumber);
      if (b.GenerationNumber > 0) stateCommitted.store(true);
    }
    report(line);
    return {};
  }

 private:
  std::shared_ptr<store> s_;
};

// Blocks whose snapshot writes one counter into three files, and whose
// restore reads them back; restores go to onRestore.
std::shared_ptr<blk::Creator> crashCreator(std::shared_ptr<std::atomic<int64_t>> counter,
                                           std::function<void(const BlockID&, std::string)> onRestore);

class crashCreatorImpl final : public blk::Creator {
 public:
  crashCreatorImpl(std::shared_ptr<sessiontest::FakeCreator> inner,
                   std::function<void(const BlockID&, std::string)> onRestore)
      : inner_(std::move(inner)), onRestore_(std::move(onRestore)) {}
  base::Result<std::shared_ptr<blk::Block>> Create(const base::Context& ctx, std::string_view flavor,
                                                   const blk::Options& options) override {
    return inner_->Create(ctx, flavor, options);
  }
  blk::CreatorInfo Describe() override { return inner_->Describe(); }
  blk::api::Descriptor DescribeAPI() override { return inner_->DescribeAPI(); }
  blk::Flavors Flavors() override { return inner_->Flavors(); }
  base::Result<std::shared_ptr<blk::Block>> Restore(const base::Context& ctx, std::string_view flavor,
                                                    const blk::Options& options, ::sdk::fsx::ReadFS* saved) override {
    // "a|b|c" as read, each file's text or "-" when it cannot be read.
    std::string seen;
    for (const char* name : kStateFiles) {
      auto text = saved != nullptr ? saved->ReadFile(name) : base::Result<std::string>(base::Unexpected(base::New("")));
      if (!seen.empty()) seen += "|";
      seen += text ? *text : "-";
    }
    onRestore_(blk::IdentityFromContext(ctx).first.BlockID, seen);
    return inner_->Restore(ctx, flavor, options, saved);
  }

 private:
  std::shared_ptr<sessiontest::FakeCreator> inner_;
  std::function<void(const BlockID&, std::string)> onRestore_;
};

std::shared_ptr<blk::Creator> crashCreator(std::shared_ptr<std::atomic<int64_t>> counter,
                                           std::function<void(const BlockID&, std::string)> onRestore) {
  sessiontest::FakeBlockConfig bc;
  bc.record = false;
  bc.snapshot = [counter](const base::Context&, ::sdk::fsx::CreateFS& files) -> base::Error {
    const std::string value = std::to_string(++*counter);
    if (auto* gen = dynamic_cast<snapshot::Generation*>(&files); gen != nullptr) {
      report("snap " + gen->BlockID().String() + " " + std::to_string(gen->Number()) + " " + value);
    }
    for (const char* name : kStateFiles) {
      auto f = files.Create(name);
      if (!f) return f.error();
      // Written in two steps, so that a kill halfway through a write finds
      // a file that holds only part of the counter.
      const size_t half = value.size() / 2;
      if (auto n = (*f)->Write(value.substr(0, half)); !n) return n.error();
      if (auto n = (*f)->Write(value.substr(half)); !n) return n.error();
      if (auto err = (*f)->Close()) return err;
    }
    return {};
  };
  auto inner = std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc);
  return std::make_shared<crashCreatorImpl>(std::move(inner), std::move(onRestore));
}

server::Config crashRigConfig(std::shared_ptr<blk::Creator> c) {
  server::Config cfg;
  cfg.Creators = {{"test.fake", std::move(c)}};
  return cfg;
}

// The child's whole life: restore, then random changes until it is killed.
[[noreturn]] void runCrashChild() {
  const std::string dir = envOr("JOV_PERSIST_CRASH_DIR");
  const std::string point = envOr("JOV_PERSIST_CRASH_POINT");
  std::mt19937 rng(static_cast<unsigned>(std::stoul(envOr("JOV_PERSIST_CRASH_SEED", "1"))));
  // Counters never repeat across runs, so two runs' files cannot pass for one.
  auto counter = std::make_shared<std::atomic<int64_t>>(static_cast<int64_t>(::getpid()) * 1000000);
  ServerRig rig(crashRigConfig(crashCreator(counter, [](const BlockID& id, const std::string& seen) {
    report("restored " + id.String() + " " + seen);
  })));
  Overrides o;
  o.Coalesce = 5ms;
  o.CheckpointInterval = 30ms;
  o.WrapStore = [](std::shared_ptr<store> s) { return std::make_shared<reportingStore>(std::move(s)); };
  OpenFunc open = [](const base::Context& ctx, const std::string& d, snapshot::Options opts) {
    auto st = snapshot::Open(ctx, d, std::move(opts));
    if (st) report("run " + std::to_string((*st)->RunNumber()));
    return st;
  };
  StartFunc start = [o](std::shared_ptr<store> st, std::shared_ptr<server::Server> srv, const base::Logger& log,
                        Overrides, std::optional<savedRows> rows) {
    return Start(std::move(st), std::move(srv), log, o, std::move(rows));
  };
  auto saver = attach(base::Background(), rig.srv, dir, base::Logger(), {}, crashOpenOptions(), open, start);
  if (!saver || (*saver)->Status().State != "ok") {
    report("error " + (saver ? (*saver)->Status().Err.message() : saver.error().message()));
    std::_Exit(3);
  }
  rig.srv->MarkReady();
  report("ready");
  if (point == "kill") snapshot::detail::SetCommitDelay(3ms);
  const auto armAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(150 + rng() % 500);
  bool armed = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (!armed && point != "kill" && std::chrono::steady_clock::now() >= armAt && stateCommitted.load()) {
      snapshot::detail::SetCrashPoint(point);
      armed = true;
    }
    auto sessions = rig.srv->Sessions()->All();
    size_t blocks = 0;
    for (const auto& s : sessions) blocks += s->Blocks().size();
    const unsigned op = rng() % 10;
    if (sessions.size() < 2 || (op == 0 && sessions.size() < 5)) {
      (void)rig.session();
      continue;
    }
    const auto& s = sessions[rng() % sessions.size()];
    auto mine = s->Blocks();
    if (op <= 3 && blocks < kMaxBlocks) {
      (void)s->NewBlock(base::Background(), "test.fake.shell");
    } else if (op <= 5 && !mine.empty()) {
      (void)s->CloseBlock(mine[rng() % mine.size()]->ID());
    } else if (op == 6) {
      (void)s->SetLabel("label-" + std::to_string(rng() % 1000));
    } else if (!mine.empty()) {
      (*saver)->Checkpoint(s->ID(), mine[rng() % mine.size()]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + rng() % 8));
  }
  report("timeout");
  std::_Exit(4);
}

TEST(PersistCrash, Child) {
  if (envOr(std::string(kCrashChildEnv).c_str()).empty()) GTEST_SKIP() << "runs only as the crash test's child";
  runCrashChild();
}

struct childRun {
  int signal = 0;  // the signal that ended it; 0 for an exit
  int status = 0;
  std::vector<std::string> lines;
};

// Runs the child to its death: killed by its crash point, or by the
// parent killAfter after it said it is ready.
childRun runChild(const std::string& dir, unsigned seed, const std::string& point,
                  std::chrono::milliseconds killAfter) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], kReportFd);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  envs.push_back(std::string(kCrashChildEnv) + "=1");
  envs.push_back("JOV_PERSIST_CRASH_DIR=" + dir);
  envs.push_back("JOV_PERSIST_CRASH_POINT=" + point);
  envs.push_back("JOV_PERSIST_CRASH_SEED=" + std::to_string(seed));
  envs.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=PersistCrash.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);

  std::string text;
  bool ready = false;
  auto killAt = std::chrono::steady_clock::time_point::max();
  const auto limit = std::chrono::steady_clock::now() + 90s;
  for (;;) {
    pollfd pf{.fd = p[0], .events = POLLIN, .revents = 0};
    if (::poll(&pf, 1, 5) > 0) {
      char buf[65536];
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;  // the child is gone
      text.append(buf, static_cast<size_t>(n));
      // The kill comes a while after the child's first commit: counted from
      // its start, a slow machine could kill it before it saved anything.
      if (!ready && text.find("ready\n") != std::string::npos && text.find("\ncommit") != std::string::npos) {
        ready = true;
        if (point == "kill") killAt = std::chrono::steady_clock::now() + killAfter;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= killAt || now >= limit) {
      ::kill(pid, SIGKILL);
      killAt = std::chrono::steady_clock::time_point::max();
    }
  }
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  childRun r;
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) r.lines.push_back(l);
  return r;
}

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(PersistCrash, NoCommittedGenerationIsLostAndNoTornOneIsUsed) {
  char t[] = "/tmp/jovpersistcrash.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = t;
  const std::vector<std::string> points = {"generation-write", "after-seal", "in-transaction", "after-commit", "kill"};
  for (unsigned seed : {1u, 2u}) {
    fs::remove_all(dir + "/snapshot");
    std::mt19937 rng(seed);
    for (size_t round = 0; round < points.size(); ++round) {
      const std::string& point = points[round];
      SCOPED_TRACE("seed " + std::to_string(seed) + ", killed at " + point);
      childRun run = runChild(dir, seed * 100 + static_cast<unsigned>(round), point,
                              std::chrono::milliseconds(300 + rng() % 900));
      ASSERT_EQ(run.signal, SIGKILL) << "the child ended otherwise: status " << run.status << ", last line "
                                     << (run.lines.empty() ? "" : run.lines.back());

      // What the child reported: every snapshot's counter, and the rows
      // after its last commit.
      std::map<std::pair<std::string, int64_t>, std::string> counters;
      std::map<std::string, int64_t> lastCommit;
      std::map<std::string, int64_t> newestSnap;
      uint64_t childRunNumber = 0;
      bool committed = false;
      for (const std::string& l : run.lines) {
        auto f = fieldsOf(l);
        if (f.empty()) continue;
        if (f[0] == "run" && f.size() == 2) childRunNumber = std::stoull(f[1]);
        if (f[0] == "snap" && f.size() == 4) {
          counters[{f[1], std::stoll(f[2])}] = f[3];
          newestSnap[f[1]] = std::max<int64_t>(newestSnap[f[1]], std::stoll(f[2]));
        }
        if (f[0] == "commit") {
          committed = true;
          lastCommit.clear();
          for (size_t i = 1; i < f.size(); ++i) {
            const size_t colon = f[i].rfind(':');
            lastCommit[f[i].substr(0, colon)] = std::stoll(f[i].substr(colon + 1));
          }
        }
      }
      ASSERT_GT(childRunNumber, 0u);
      ASSERT_TRUE(committed) << "the child was killed before its first commit";

      auto st = snapshot::Open(base::Background(), dir + "/snapshot", crashOpenOptions());
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ((*st)->RunNumber(), childRunNumber + 1);
      EXPECT_FALSE((*st)->LastRun().first.CleanShutdown);
      auto rows = (*st)->Blocks(base::Background());
      ASSERT_TRUE(rows) << rows.error().message();
      EXPECT_TRUE(rows->Damaged.empty());
      std::map<std::string, int64_t> now;
      for (const snapshot::Block& b : rows->Good) now[b.ID.String()] = b.GenerationNumber;

      // The body of a transaction holds the saver's write lock, so a kill
      // there leaves exactly the last reported commit; elsewhere one more
      // commit may have landed, made only of reported snapshots.
      if (point == "in-transaction") {
        EXPECT_EQ(now, lastCommit);
      }
      for (const auto& [id, gen] : lastCommit) {
        auto it = now.find(id);
        if (point == "in-transaction" || it == now.end()) continue;
        EXPECT_GE(it->second, gen) << "block " << id << " went back from generation " << gen;
      }
      for (const auto& [id, gen] : now) {
        if (gen == 0) continue;
        const auto it = lastCommit.find(id);
        if (it == lastCommit.end() || it->second != gen) {
          EXPECT_NE(point, "in-transaction");
          EXPECT_TRUE(counters.count({id, gen})) << "block " << id << " names generation " << gen
                                                 << ", which no snapshot made";
          EXPECT_LE(gen, newestSnap[id]);
        }
      }

      // Restore reads every committed generation whole: three equal files
      // holding that snapshot's counter.
      std::map<std::string, std::string> restored;
      std::mutex mu;
      auto creator = crashCreator(std::make_shared<std::atomic<int64_t>>(0),
                                  [&](const BlockID& id, const std::string& seen) {
                                    std::lock_guard g(mu);
                                    restored[id.String()] = seen;
                                  });
      {
        ServerRig rig(crashRigConfig(creator));
        auto res = Restore(base::Background(), *rig.srv, *st, base::Logger(), {});
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_FALSE(res->CleanShutdown);
        auto skipped = res->StartBlocks(base::Background());
        EXPECT_TRUE(skipped.empty()) << skipped.size() << " blocks skipped, first: "
                                     << (skipped.empty() ? "" : skipped[0].Err.message());
      }
      for (const auto& [id, gen] : now) {
        if (gen == 0) continue;
        auto c = counters.find({id, gen});
        if (c == counters.end()) continue;
        const std::string& v = c->second;
        EXPECT_EQ(restored[id], v + "|" + v + "|" + v) << "block " << id << " generation " << gen;
      }

      // The sweep leaves nothing but committed generations.
      ASSERT_FALSE((*st)->Sweep(base::Background()));
      std::set<std::string> want, left;
      for (const snapshot::Block& b : rows->Good) {
        if (b.GenerationNumber > 0) want.insert(snapshot::blockDirName(b.ID) + "/" + std::to_string(b.GenerationNumber));
      }
      if (fs::exists(dir + "/snapshot/blocks")) {
        for (const auto& b : fs::directory_iterator(dir + "/snapshot/blocks")) {
          for (const auto& g : fs::directory_iterator(b.path())) {
            left.insert(b.path().filename().string() + "/" + g.path().filename().string());
          }
        }
      }
      EXPECT_EQ(left, want);
      EXPECT_FALSE(want.empty()) << "no block had committed state to check";
      ASSERT_FALSE((*st)->Close());
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace internal::persist
