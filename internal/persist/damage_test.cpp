// A store damaged under a running saver: the first write that finds it so
// turns saving off, says where the file is, and nothing more reaches the
// file or its log, the final save included.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/fs/files.h"
#include "internal/persist/persist.h"
#include "internal/persist/saver_fixture_test.h"
#include "internal/server/core/server_fixture.h"

namespace internal::persist {
// Named: the tests of this folder build as one unit.
namespace damagetest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using server::testing::ServerRig;
namespace sessiontest = ::internal::session::sessiontest;

using namespace saverfixture;

std::string bytesOf(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string("<missing>");
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovpersistdamage.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    snap_ = dir_ + "/snapshot";
    db_ = snap_ + "/snapshot.db";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_, snap_, db_;
};

TEST_F(DamageTest, AFileDamagedUnderTheSaverTurnsSavingOffAndIsNotWrittenAgain) {
  struct damage {
    const char* name;
    // Made with the store closed, before the saver starts on it.
    std::function<void(const std::string& db)> before;
    // Made with the saver running, before its first save.
    std::function<void(const std::string& db)> under;
    const char* err;  // what the status's error says
  };
  // The index of the sessions' IDs: a restore never reads it, the first
  // write of a session does.
  auto zeroIndex = [](const std::string& db) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c, "SELECT pageno FROM dbstat WHERE name = 'sqlite_autoindex_sessions_1'", -1, &st,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int64_t page = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(c);
    int fd = ::open(db.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string zeros(4096, '\0');
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>((page - 1) * 4096)), 4096);
    ::close(fd);
  };
  const std::vector<damage> cases = {
      {"cut short", [](const std::string&) {}, [](const std::string& db) { fs::resize_file(db, 4096); },
       "shrank from "},
      {"an index zeroed", zeroIndex, [](const std::string&) {}, "database disk image is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(snap_);
    auto snapshots = std::make_shared<std::atomic<int>>(0);
    {
      ServerRig rig(rigConfig(counterCreator(snapshots)));
      auto saver = attach(base::Background(), rig.srv, dir_, base::Logger(), {}, openOptions());
      ASSERT_TRUE(saver) << saver.error().message();
      rig.block(rig.session());
      ASSERT_TRUE(waitFor([&] { return snapshots->load() >= 1; }));
      ASSERT_FALSE((*saver)->Close(base::Background()));
    }
    c.before(db_);

    auto sink = std::make_shared<base::MemorySink>();
    base::Logger log(base::LoggerOptions{.sink = sink, .timestamps = false});
    ServerRig rig(rigConfig(counterCreator(snapshots)));
    auto saver = attach(base::Background(), rig.srv, dir_, log, {}, openOptions());
    ASSERT_TRUE(saver) << saver.error().message();
    ASSERT_EQ(rig.srv->Sessions()->All().size(), 1u);
    c.under(db_);
    rig.block(rig.session());
    ASSERT_TRUE(waitFor([&] { return (*saver)->Status().State == "disabled"; })) << sink->Text();
    const auto said = SavingStatus(**saver);
    EXPECT_EQ(said.Message, damagedWhileRunningMessage(snap_));
    EXPECT_NE(said.Message.find(db_ + " was damaged while the server ran"), std::string::npos) << said.Message;
    EXPECT_NE(said.Error.find(c.err), std::string::npos) << said.Error;
    const std::string db = bytesOf(db_), wal = bytesOf(db_ + "-wal");
    const int taken = snapshots->load();

    // More changes and the final save: none of it is written.
    rig.block(rig.session());
    base::Error closed = (*saver)->Close(base::Background());
    ASSERT_TRUE(closed);
    EXPECT_NE(closed.message().find("writing final snapshot: snapshot database is damaged"), std::string::npos)
        << closed.message();
    EXPECT_EQ(snapshots->load(), taken) << "no block state is taken for a store that cannot keep it";
    EXPECT_EQ(bytesOf(db_), db);
    EXPECT_EQ(bytesOf(db_ + "-wal"), wal);
    EXPECT_EQ(count(sink->Text(), "was damaged while the server ran"), 1u) << sink->Text();
    EXPECT_EQ(count(sink->Text(), "failed; keeping what was saved before"), 0u) << sink->Text();
  }
}

}  // namespace damagetest
}  // namespace internal::persist
