// Persistence against plain SQLite on the same file system:
//
//   BM_SaveOneLabelChange  one session's label changes on a server of 100
//                          sessions of 10 blocks; the time until the saver's
//                          write has committed (coalescing 1 ns)
//   BM_SQLiteUpserts       the same session row, its 10 block rows and the
//                          written_at row as upserts in one BEGIN IMMEDIATE
//                          transaction with prepared statements, same pragmas
//   BM_RestoreToPending    Restore of a store of 100 sessions x 10 terminal
//                          blocks with saved state, until all 1,000 blocks
//                          are pending
//   BM_SQLiteReadDecode    reading the same two tables with plain sqlite3,
//                          decoding the 100 records and a stat of each
//                          generation directory
//   BM_StartBlocks         StartBlocks of those 1,000 terminals (/bin/sh at
//                          their saved directories and sizes), 8 at once
//   BM_CreateTerminals     1,000 fresh terminals with the same options
//                          through the same creator, 8 at once
//   BM_CreateAttachedTerminals
//                          the same, each also given the identity, action
//                          channel and attach event a session gives a
//                          block it starts
//
// The terminal benchmarks also count the CPU time and context switches
// of this process (not of the shells) in their timing, per iteration.
//
// Each runs once in a directory below $BENCH_PERSIST_DISK (default /var/tmp)
// and once below /dev/shm (the /shm variants); the terminals' directories
// are on the same file system.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/json.h"
#include "base/sync/waitgroup.h"
#include "blocks/terminal/creator.h"
#include "internal/persist/persist.h"
#include "internal/server/core/server_fixture.h"
#include "internal/session/record.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace persist = ::internal::persist;
namespace snapshot = ::internal::snapshot;
namespace session = ::internal::session;
namespace sessiontest = ::internal::session::sessiontest;
using internal::server::testing::ServerRig;
using BlockID = ::sdk::apitypes::BlockID;

constexpr int kSessions = 100;
constexpr int kBlocksPerSession = 10;

std::string benchRoot(bool shm) {
  if (shm) return "/dev/shm";
  const char* d = std::getenv("BENCH_PERSIST_DISK");
  return d != nullptr && *d != '\0' ? d : "/var/tmp";
}

std::string freshDir(bool shm) {
  std::string t = benchRoot(shm) + "/jovbenchpersist.XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

snapshot::Options benchOpenOptions() {
  snapshot::Options o;
  o.HostID = "bench-host";
  o.Build = "1.2.3";
  return o;
}

// Blocks whose saved state is a terminal's: one small state.json.
std::shared_ptr<sessiontest::FakeCreator> stateCreator() {
  sessiontest::FakeBlockConfig bc;
  bc.record = false;
  bc.snapshot = [](const base::Context&, ::sdk::fsx::CreateFS& files) -> base::Error {
    auto f = files.Create("state.json");
    if (!f) return f.error();
    if (auto n = (*f)->Write(R"({"version":1,"cwd":"/home/user/src/project","cols":120,"rows":40})"); !n) {
      return n.error();
    }
    return (*f)->Close();
  };
  return std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc);
}

internal::server::Config benchRigConfig() {
  internal::server::Config cfg;
  cfg.Creators = {{"test.fake", stateCreator()}};
  return cfg;
}

// One terminal creator for every server of a file system's benchmarks, so
// that restored and fresh terminals are made by the same one.
std::shared_ptr<blocks::terminal::Creator> terminalCreator() {
  static auto c = std::make_shared<blocks::terminal::Creator>();
  return c;
}

internal::server::Config terminalRigConfig() {
  internal::server::Config cfg;
  cfg.Creators = {{std::string(blocks::terminal::kCreatorName), terminalCreator()}};
  return cfg;
}

// The creation options of the b-th terminal of session s: /bin/sh in one of
// ten directories below root, in a size of its own.
std::string terminalOptions(const std::string& root, int s, int b) {
  return fmt::format(R"({{"shell":"/bin/sh","cwd":"{}/cwd{}","size":{{"columns":{},"rows":{}}}}})", root, b,
                     80 + b, 24 + s % 10);
}

// 100 sessions, each with 10 blocks in three windows with splits; make
// gives the blocks.
void fill(ServerRig& rig, const std::function<BlockID(ServerRig&, const std::shared_ptr<session::Session>&, int,
                                                      int)>& make = {}) {
  for (int s = 0; s < kSessions; ++s) {
    auto sess = rig.session();
    std::vector<BlockID> ids;
    for (int b = 0; b < kBlocksPerSession; ++b) ids.push_back(make ? make(rig, sess, s, b) : rig.block(sess));
    for (int w = 0; w < 3; ++w) {
      (void)sess->NewWindow(::internal::layout::Tiled<BlockID>::New(ids[w]));
    }
    for (int b = 3; b < kBlocksPerSession; ++b) {
      (void)sess->NewSplit(::internal::layout::Tiled<BlockID>::New(ids[b]));
    }
  }
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The process's own CPU time and context switches, all threads.
struct usage {
  double cpuMs = 0;
  double switches = 0;
  static usage now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return {ms(ru.ru_utime) + ms(ru.ru_stime), double(ru.ru_nvcsw + ru.ru_nivcsw)};
  }
};

// What the timed parts of a terminal benchmark cost the process itself
// (the shells' own CPU is theirs), per iteration.
struct timedUsage {
  usage sum, from;
  int rounds = 0;
  void start() { from = usage::now(); }
  void stop() {
    const usage u = usage::now();
    sum.cpuMs += u.cpuMs - from.cpuMs;
    sum.switches += u.switches - from.switches;
    rounds++;
  }
  void report(benchmark::State& state) const {
    if (rounds == 0) return;
    state.counters["cpu_ms"] = sum.cpuMs / rounds;
    state.counters["switches"] = sum.switches / rounds;
  }
};

size_t childProcesses() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (long pid; in >> pid;) n++;
  }
  return n;
}

size_t threadsNamed(std::string_view name) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    n += comm == name ? 1 : 0;
  }
  return n;
}

// A closed terminal's shell leaves after its hang-up, and its kill job runs
// two seconds later and reads the process table: a thousand of each fell
// into the next round's timing, so each round measured the one before it
// as much as itself. A closed server's blocks are freed on tasks of their
// own, which may still run once the shells have gone (the fresh terminals
// close on the benchmark's thread). Each round starts once all are done.
void settle() {
  (void)waitUntil([] {
    return childProcesses() == 0 && threadsNamed("pty-kill-job") == 0 && threadsNamed("close-block") == 0 &&
           threadsNamed("free-blocks") == 0;
  });
}

// A store of 100 x 10 blocks, every block with a committed generation,
// made once per file system and kept for the run: of terminals, with the
// directories they run in, or of test blocks.
const std::string& savedStore(bool shm, bool terminals = true) {
  static struct savedDirs {
    std::string dirs[4];
    ~savedDirs() {
      std::error_code ec;
      for (const auto& d : dirs) {
        if (!d.empty()) fs::remove_all(d, ec);
      }
    }
  } saved;
  std::string& dir = saved.dirs[(shm ? 1 : 0) + (terminals ? 2 : 0)];
  if (!dir.empty()) return dir;
  dir = freshDir(shm);
  for (int b = 0; b < kBlocksPerSession; ++b) fs::create_directory(dir + "/cwd" + std::to_string(b));
  ServerRig rig(terminals ? terminalRigConfig() : benchRigConfig());
  if (!terminals) {
    fill(rig);
  } else {
    fill(rig, [&](ServerRig&, const std::shared_ptr<session::Session>& sess, int s, int b) {
      auto made = sess->NewBlock(base::Background(), std::string(blocks::terminal::kCreatorName) + ".shell",
                                 {session::WithBlockOptions(::sdk::block::Options::JSON(terminalOptions(dir, s, b)))});
      if (!made) {
        fmt::print(stderr, "creating a terminal: {}\n", made.error().message());
        std::abort();
      }
      return made->id;
    });
  }
  auto st = snapshot::Open(base::Background(), dir + "/snapshot", benchOpenOptions());
  if (!st) std::abort();
  // The final save snapshots all 1,000 blocks once more; the benchmarks
  // start only once it has landed and the store is closed.
  persist::Overrides o;
  o.CloseTimeout = 300s;
  auto saver = persist::Start(persist::storeOf(*st), rig.srv, base::Logger(), o);
  if (!saver) std::abort();
  const bool done = waitUntil([&] {
    auto rows = (*st)->Blocks(base::Background());
    if (!rows) return false;
    int withState = 0;
    for (const auto& b : rows->Good) withState += b.GenerationNumber > 0 ? 1 : 0;
    return withState == kSessions * kBlocksPerSession;
  }, 300s);
  if (!done) std::abort();
  if (base::Error err = (*saver)->Close(base::Background())) {
    fmt::print(stderr, "closing the saver: {}\n", err.message());
    std::abort();
  }
  return dir;
}

void BM_RestoreToPending(benchmark::State& state, bool shm) {
  const std::string& dir = savedStore(shm);
  auto st = snapshot::Open(base::Background(), dir + "/snapshot", benchOpenOptions());
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  size_t pending = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<ServerRig>(terminalRigConfig());
    state.ResumeTiming();
    std::optional<base::Result<persist::RestoreResult>> res;
    res.emplace(persist::Restore(base::Background(), *rig->srv, *st, base::Logger(), {}));
    state.PauseTiming();
    if (!*res) {
      state.SkipWithError(res->error().message().c_str());
      break;
    }
    pending = (*res)->pending.size();
    res.reset();
    rig.reset();
    state.ResumeTiming();
  }
  state.counters["pending"] = static_cast<double>(pending);
  (void)(*st)->Close();
}

void BM_SQLiteReadDecode(benchmark::State& state, bool shm) {
  const std::string& dir = savedStore(shm);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir + "/snapshot/snapshot.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("open");
    return;
  }
  sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* sessions = nullptr;
  sqlite3_stmt* blocks = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, position, label, label_is_default, revision, active_window_id, layout FROM sessions "
                     "ORDER BY position",
                     -1, &sessions, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT id, session_id, creator_name, flavor, label, host_id, placement, options, "
                     "options_cipher, state_gen, state_written_at FROM blocks",
                     -1, &blocks, nullptr);
  size_t decoded = 0;
  for (auto _ : state) {
    decoded = 0;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    while (sqlite3_step(sessions) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(sessions, 6));
      auto rec = session::DecodeRecord(std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(sessions, 6))));
      decoded += rec ? 1 : 0;
    }
    sqlite3_reset(sessions);
    while (sqlite3_step(blocks) == SQLITE_ROW) {
      std::string id(reinterpret_cast<const char*>(sqlite3_column_text(blocks, 0)));
      const int64_t gen = sqlite3_column_int64(blocks, 9);
      const std::string uuid = id.substr(id.find(':') + 1);
      struct stat sb {};
      benchmark::DoNotOptimize(::stat((dir + "/snapshot/blocks/" + uuid + "/" + std::to_string(gen)).c_str(), &sb));
    }
    sqlite3_reset(blocks);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.counters["decoded"] = static_cast<double>(decoded);
  sqlite3_finalize(sessions);
  sqlite3_finalize(blocks);
  sqlite3_close(db);
}

// Where Restore's time goes: its read of the two tables and the decoding of
// the 100 records; the rest is the rebuild of the sessions and their
// adoption into the registry. The 1,000 lookups of saved state (the row's
// generation and a stat of its directory), which the baseline counts, come
// later, one in each block's start.
void BM_RestoreReadRows(benchmark::State& state, bool shm) {
  const std::string& dir = savedStore(shm);
  auto st = snapshot::Open(base::Background(), dir + "/snapshot", benchOpenOptions());
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  auto adapter = persist::storeOf(*st);
  for (auto _ : state) {
    auto rows = persist::readRows(base::Background(), *adapter);
    if (!rows) state.SkipWithError(rows.error().message().c_str());
    benchmark::DoNotOptimize(rows);
  }
  (void)(*st)->Close();
}

void BM_RestoreDecode(benchmark::State& state, bool shm) {
  const std::string& dir = savedStore(shm);
  auto st = snapshot::Open(base::Background(), dir + "/snapshot", benchOpenOptions());
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  auto rows = (*st)->Sessions(base::Background());
  (void)(*st)->Close();
  if (!rows) {
    state.SkipWithError(rows.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    for (const auto& r : rows->Good) {
      auto rec = session::DecodeRecord(r.Layout);
      benchmark::DoNotOptimize(rec);
    }
  }
}

void BM_RestoreStateLookups(benchmark::State& state, bool shm) {
  const std::string& dir = savedStore(shm);
  auto st = snapshot::Open(base::Background(), dir + "/snapshot", benchOpenOptions());
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  auto rows = (*st)->Blocks(base::Background());
  if (!rows) {
    state.SkipWithError(rows.error().message().c_str());
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& b : rows->Good) {
      auto got = (*st)->GenerationFS(base::Background(), b.ID);
      found += got && got->Found ? 1 : 0;
    }
  }
  state.counters["found"] = static_cast<double>(found);
  (void)(*st)->Close();
}

// StartBlocks of every terminal a Restore left pending; the restore and
// the servers' close are outside the timing.
void BM_StartBlocks(benchmark::State& state, bool shm) {
  const std::string& dir = savedStore(shm);
  auto st = snapshot::Open(base::Background(), dir + "/snapshot", benchOpenOptions());
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  size_t started = 0, skipped = 0;
  timedUsage used;
  for (auto _ : state) {
    state.PauseTiming();
    settle();
    auto rig = std::make_unique<ServerRig>(terminalRigConfig());
    auto res = persist::Restore(base::Background(), *rig->srv, *st, base::Logger(), {});
    if (!res) {
      state.SkipWithError(res.error().message().c_str());
      break;
    }
    used.start();
    state.ResumeTiming();
    skipped = res->StartBlocks(base::Background()).size();
    state.PauseTiming();
    used.stop();
    started = 0;
    for (const auto& sess : rig->srv->Sessions()->All()) {
      for (const auto& b : sess->Blocks()) started += sess->WaitBlockStarted(base::Background(), b->ID()) ? 0 : 1;
    }
    rig.reset();
    state.ResumeTiming();
  }
  state.counters["started"] = static_cast<double>(started);
  state.counters["skipped"] = static_cast<double>(skipped);
  used.report(state);
  (void)(*st)->Close();
}

// The baseline: the same 1,000 terminals made fresh by the same creator,
// with the same options, by 8 tasks; their close is outside the timing.
// attached also gives each the block identity, action channel and attach
// event that a session gives a block it starts (with nothing reading the
// actions): what a restored start pays for being in a session, apart from
// the restore and the session's own handling.
void createTerminals(benchmark::State& state, bool shm, bool attached) {
  const std::string& dir = savedStore(shm);
  std::vector<std::string> options;
  for (int s = 0; s < kSessions; ++s) {
    for (int b = 0; b < kBlocksPerSession; ++b) options.push_back(terminalOptions(dir, s, b));
  }
  auto creator = terminalCreator();
  size_t made = 0;
  timedUsage used;
  for (auto _ : state) {
    state.PauseTiming();
    settle();
    std::vector<std::shared_ptr<::sdk::block::Block>> blocks(options.size());
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    used.start();
    state.ResumeTiming();
    {
      base::WaitGroup wg;
      for (int w = 0; w < 8; ++w) {
        wg.Go([&] {
          for (size_t i = next.fetch_add(1); i < options.size(); i = next.fetch_add(1)) {
            ::sdk::block::Identity id;
            base::Context ctx = base::Background();
            if (attached) {
              id = {::sdk::apitypes::NewSessionID(), ::sdk::apitypes::NewBlockID()};
              ctx = ::sdk::block::WithIdentity(ctx, id);
            }
            auto b = creator->Create(ctx, "shell", ::sdk::block::Options::JSON(options[i]));
            if (!b) {
              failed.fetch_add(1);
              continue;
            }
            if (attached) {
              if (auto* e = dynamic_cast<::sdk::block::Emitter*>(b->get())) {
                e->SetEmitter(base::Chan<::sdk::block::action::Action>(256));
              }
              (void)(*b)->Event(::sdk::block::event::SessionAttached{id.SessionID, id.BlockID});
            }
            blocks[i] = std::move(*b);
          }
        });
      }
      wg.Wait();
    }
    state.PauseTiming();
    used.stop();
    made = options.size() - failed.load();
    for (auto& b : blocks) {
      if (b) (void)b->Close();
    }
    blocks.clear();
    state.ResumeTiming();
  }
  state.counters["started"] = static_cast<double>(made);
  used.report(state);
}

void BM_CreateTerminals(benchmark::State& state, bool shm) { createTerminals(state, shm, false); }
void BM_CreateAttachedTerminals(benchmark::State& state, bool shm) { createTerminals(state, shm, true); }

void BM_SaveOneLabelChange(benchmark::State& state, bool shm) {
  const std::string dir = freshDir(shm);
  ServerRig rig(benchRigConfig());
  fill(rig);
  auto st = snapshot::Open(base::Background(), dir + "/snapshot", benchOpenOptions());
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  persist::Overrides o;
  o.Coalesce = 1ns;
  std::atomic<int> writes{0};
  class countingStore final : public persist::store {
   public:
    countingStore(std::shared_ptr<persist::store> s, std::atomic<int>* n) : s_(std::move(s)), n_(n) {}
    base::Result<snapshot::Rows<snapshot::Block>> Blocks(const base::Context& c) override { return s_->Blocks(c); }
    base::Error Close() override { return s_->Close(); }
    base::Result<persist::GenerationPtr> NewGeneration(const base::Context& c, const BlockID& id) override {
      return s_->NewGeneration(c, id);
    }
    base::Result<snapshot::Rows<snapshot::Session>> Sessions(const base::Context& c) override {
      return s_->Sessions(c);
    }
    base::Error Sweep(const base::Context& c) override { return s_->Sweep(c); }
    base::Error Write(const base::Context& c, const std::function<base::Error(snapshot::Tx&)>& body) override {
      base::Error err = s_->Write(c, body);
      n_->fetch_add(1, std::memory_order_release);
      return err;
    }

   private:
    std::shared_ptr<persist::store> s_;
    std::atomic<int>* n_;
  };
  o.WrapStore = [&writes](std::shared_ptr<persist::store> s) {
    return std::make_shared<countingStore>(std::move(s), &writes);
  };
  auto saver = persist::Start(persist::storeOf(*st), rig.srv, base::Logger(), o);
  if (!saver) {
    state.SkipWithError(saver.error().message().c_str());
    return;
  }
  // The first snapshots of all 1,000 blocks and their commits settle first.
  std::this_thread::sleep_for(3s);
  (void)waitUntil([&] {
    const int before = writes.load();
    std::this_thread::sleep_for(300ms);
    return writes.load() == before;
  });
  auto sess = rig.srv->Sessions()->All().front();
  int n = 0;
  for (auto _ : state) {
    const int before = writes.load(std::memory_order_acquire);
    (void)sess->SetLabel("label-" + std::to_string(++n));
    while (writes.load(std::memory_order_acquire) == before) std::this_thread::yield();
  }
  (void)(*saver)->Close(base::Background());
  std::error_code removeErr;
  fs::remove_all(dir, removeErr);
}

void BM_SQLiteUpserts(benchmark::State& state, bool shm) {
  // The rows the saver writes for one session of the same server.
  const std::string& saved = savedStore(shm, false);
  std::string layout;
  std::vector<std::array<std::string, 8>> blockRows;
  std::string sessionID;
  {
    sqlite3* src = nullptr;
    sqlite3_open_v2((saved + "/snapshot/snapshot.db").c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(src, "SELECT id, layout FROM sessions ORDER BY position LIMIT 1", -1, &q, nullptr);
    if (sqlite3_step(q) == SQLITE_ROW) {
      sessionID = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      layout = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
    }
    sqlite3_finalize(q);
    sqlite3_prepare_v2(src,
                       "SELECT id, session_id, creator_name, flavor, label, host_id, placement, '' FROM blocks "
                       "WHERE session_id = ?",
                       -1, &q, nullptr);
    sqlite3_bind_text(q, 1, sessionID.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(q) == SQLITE_ROW) {
      std::array<std::string, 8> r;
      for (int i = 0; i < 8; ++i) {
        const auto* t = sqlite3_column_text(q, i);
        r[static_cast<size_t>(i)] = t != nullptr ? reinterpret_cast<const char*>(t) : "";
      }
      blockRows.push_back(r);
    }
    sqlite3_finalize(q);
    sqlite3_close(src);
  }
  // A copy of the saved database, so both write the same table sizes.
  const std::string dir = freshDir(shm);
  fs::copy_file(saved + "/snapshot/snapshot.db", dir + "/snapshot.db");
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir + "/snapshot.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr,
               nullptr);
  sqlite3_stmt *putSession = nullptr, *putBlock = nullptr, *putMeta = nullptr, *begin = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO sessions (id, position, label, label_is_default, revision, active_window_id, "
                     "layout) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET position = "
                     "excluded.position, label = excluded.label, label_is_default = excluded.label_is_default, "
                     "revision = excluded.revision, active_window_id = excluded.active_window_id, layout = "
                     "excluded.layout",
                     -1, &putSession, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO blocks (id, session_id, creator_name, flavor, label, host_id, placement, options, "
                     "options_cipher) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?) ON CONFLICT (id) DO UPDATE SET "
                     "session_id = excluded.session_id, creator_name = excluded.creator_name, flavor = "
                     "excluded.flavor, label = excluded.label, host_id = excluded.host_id, placement = "
                     "excluded.placement, options = excluded.options, options_cipher = excluded.options_cipher",
                     -1, &putBlock, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO meta (key, value) VALUES ('written_at', ?) ON CONFLICT (key) DO UPDATE SET "
                         "value = excluded.value",
                     -1, &putMeta, nullptr);
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  int n = 0;
  for (auto _ : state) {
    sqlite3_step(begin);
    sqlite3_reset(begin);
    const std::string label = "label-" + std::to_string(++n);
    sqlite3_bind_text(putSession, 1, sessionID.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(putSession, 2, 0);
    sqlite3_bind_text(putSession, 3, label.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(putSession, 4, 0);
    sqlite3_bind_int64(putSession, 5, n);
    sqlite3_bind_text(putSession, 6, "window:x", -1, SQLITE_STATIC);
    sqlite3_bind_text(putSession, 7, layout.c_str(), static_cast<int>(layout.size()), SQLITE_STATIC);
    sqlite3_step(putSession);
    sqlite3_reset(putSession);
    for (const auto& r : blockRows) {
      for (int i = 0; i < 7; ++i) {
        sqlite3_bind_text(putBlock, i + 1, r[static_cast<size_t>(i)].c_str(), -1, SQLITE_STATIC);
      }
      sqlite3_bind_text(putBlock, 8, "", -1, SQLITE_STATIC);
      sqlite3_step(putBlock);
      sqlite3_reset(putBlock);
    }
    const std::string now = std::to_string(n);
    sqlite3_bind_text(putMeta, 1, now.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(putMeta);
    sqlite3_reset(putMeta);
    if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(commit);
  }
  for (auto* s : {putSession, putBlock, putMeta, begin, commit}) sqlite3_finalize(s);
  sqlite3_close(db);
  std::error_code removeErr;
  fs::remove_all(dir, removeErr);
}

BENCHMARK_CAPTURE(BM_SaveOneLabelChange, disk, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SQLiteUpserts, disk, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SaveOneLabelChange, shm, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SQLiteUpserts, shm, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RestoreToPending, disk, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SQLiteReadDecode, disk, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RestoreToPending, shm, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SQLiteReadDecode, shm, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RestoreReadRows, disk, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RestoreDecode, disk, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RestoreStateLookups, disk, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RestoreReadRows, shm, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RestoreDecode, shm, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RestoreStateLookups, shm, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StartBlocks, disk, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_CreateTerminals, disk, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_CreateAttachedTerminals, disk, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_StartBlocks, shm, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_CreateTerminals, shm, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_CreateAttachedTerminals, shm, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
