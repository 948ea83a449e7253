/*
 * These tests run Downloads against real files in a temporary directory, with a fake clock for
 * expiry and versions and a stream that collects what is sent. They follow a download from Reserve
 * through Arm and Send, and check the ways it can end early: release, expiry, abort and close.
 * File times come from the real system, so the fake clock has to be kept in step with them.
 */
#include "blocks/terminal/internal/transfer/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/io/io.h"
#include "sdk/block/api/errors.h"

namespace blocks::terminal::internal::transfer {
namespace {

namespace api = sdk::block::api;
namespace data = sdk::block::data;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixed first byte keeps the ID from being zero, which Send refuses; n tells clients apart.
sdk::apitypes::ClientID clientID(uint8_t n) {
  sdk::apitypes::UUIDBytes b{};
  b[0] = 0xcd, b[15] = n;
  return sdk::apitypes::ClientID(b);
}
// Pads n to the last twelve digits, so ref(1) ends in 000000000001 and passes the canonical UUID
// check.
std::string ref(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "download:00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Collects the written bytes and notes the half close. A delay per write makes a send last long
// enough to be aborted midway.
class sinkStream final : public data::Stream {
 public:
  explicit sinkStream(std::chrono::milliseconds perWrite = 0ms) : perWrite_(perWrite) {}
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override {
    halfClosed = true;
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Unexpected(base::ErrEOF); }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    if (perWrite_ > 0ms) std::this_thread::sleep_for(perWrite_);
    got.append(reinterpret_cast<const char*>(d.data()), d.size());
    writes++;
    return d.size();
  }
  std::string got;
  // Atomic because the test thread polls it while the copy task is writing.
  std::atomic<int> writes{0};
  bool halfClosed = false;

 private:
  std::chrono::milliseconds perWrite_;
};

struct DownloadsTest : ::testing::Test {
  // The process ID and test name keep tests that run at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("jov-downloads-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Declared before d, which keeps a pointer to it, so the clock is destroyed after d.
  base::FakeClock clock{std::chrono::system_clock::now()};
  std::shared_ptr<Downloads> d = Downloads::newDownloads({}, base::Logger(), &clock);
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& bytes) {
    auto p = (dir / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  base::Context Ctx() { return data::WithSubprotocol(base::Background(), "jov.data.bytes.v1"); }
};

TEST_F(DownloadsTest, OnlyRegularFilesAreOpenedAndAtOnce) {
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    base::Error kind;
    std::string text;
  } cases[] = {
      {dir.string(), api::ErrInvalidInput, dir.string() + " is a directory"},
      {fifo, api::ErrInvalidInput, fifo + " is a p---------"},
      {"/dev/null", api::ErrInvalidInput, "/dev/null is a Dc---------"},
      {(dir / "missing").string(), api::ErrNotFound, (dir / "missing").string() + " does not exist"},
  };
  for (const auto& c : cases) {
    // The same ref serves all cases: a failed Reserve leaves nothing booked under it.
    auto r = d->Reserve(ref(1), c.path, "", clientID(1));
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(base::Is(r.error(), c.kind)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
  // A FIFO swapped in after the look-up is not waited on either.
  struct stat st{};
  auto fd = openDownload(fifo, st);
  EXPECT_FALSE(fd);
  // The file exists, so the refusal can come only from the ref, which has no UUID after its
  // prefix.
  auto bad = d->Reserve("download:x", Write("a", "a"), "", clientID(1));
  EXPECT_TRUE(base::Is(bad.error(), api::ErrInvalidInput));
  EXPECT_EQ(d->waitingForTest(), 0u);
}

TEST_F(DownloadsTest, VersionsAndNotModified) {
  const std::string p = Write("v.txt", "hello");
  // The fake clock started at the real time, before the write; on a slow
  // machine the file can be newer than it. Put the clock 100 ms past the
  // file's change time.
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  if (changed > clock.Now()) clock.Advance(changed - clock.Now());
  clock.Advance(100ms);
  // The clock is now at least 100 ms past the change, still within the second in which a file gets
  // no version.
  auto fresh = d->Reserve(ref(1), p, "", clientID(1));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->second.Version, "") << "written less than a second ago";
  d->Release(fresh->first);
  clock.Advance(2s);
  auto r = d->Reserve(ref(2), p, "", clientID(1));
  ASSERT_TRUE(r);
  const std::string v = r->second.Version;
  EXPECT_EQ(v.size(), 22u);
  EXPECT_EQ(r->second.Name, "v.txt");
  EXPECT_EQ(r->second.Size, 5);
  d->Release(r->first);

  std::vector<DownloadPtr> held;
  // Sixteen is the limit used when the config leaves it at 0, so these fill it and the next one
  // conflicts.
  for (int i = 0; i < 16; i++) {
    auto h = d->Reserve(ref(10 + i), p, "", clientID(1));
    ASSERT_TRUE(h) << h.error().message();
    held.push_back(h->first);
  }
  auto seventeenth = d->Reserve(ref(30), p, "", clientID(1));
  EXPECT_TRUE(base::Is(seventeenth.error(), api::ErrConflict)) << seventeenth.error().message();
  auto same = d->Reserve(ref(31), p, v, clientID(1));
  ASSERT_TRUE(same) << "not modified does not count towards the limit";
  EXPECT_TRUE(same->second.NotModified);
  EXPECT_EQ(same->first, nullptr);
  EXPECT_EQ(same->second.Version, v);

  // A rewrite that restores the modification time still changes the version.
  struct stat before{};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  // The new content has the same five bytes in length and is written to the same inode, so with
  // the modification time restored the change time alone tells the two apart.
  std::ofstream(p, std::ios::binary) << "HELLO";
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  // Moves past the second in which the version would be empty, since an empty one would differ
  // from v for the wrong reason.
  clock.Advance(2s);
  struct stat after{};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(downloadVersionKey(after).size(), 55u);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_NE(downloadVersion(fd, after, clock.Now()), v);
  ::close(fd);
  d->Close();
}

TEST_F(DownloadsTest, SendsTheHeldFileEvenAfterItIsRemoved) {
  std::string bytes;
  // 100000 bytes take three full pieces of 32768 and a last one of 1696, so the send crosses
  // several reads.
  for (int i = 0; i < 100000; i++) bytes.push_back(char(i * 7));
  const std::string p = Write("big.bin", bytes);
  auto r = d->Reserve(ref(1), p, "", clientID(1));
  ASSERT_TRUE(r);
  d->Arm(r->first, 60s);
  // Removes just the name; the descriptor held by the reservation keeps the content readable.
  fs::remove(p);
  sinkStream s;
  // The refused attempt must not use the reservation up, as the next call with the right client
  // succeeds.
  EXPECT_EQ(data::CloseCodeOf(d->Send(Ctx(), ref(1), s, clientID(2))), data::CloseRefNotFound) << "another client";
  auto err = d->Send(Ctx(), ref(1), s, clientID(1));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(s.got, bytes);
  EXPECT_TRUE(s.halfClosed);
  EXPECT_EQ(data::CloseCodeOf(d->Send(Ctx(), ref(1), s, clientID(1))), data::CloseRefNotFound) << "used up";
}

TEST_F(DownloadsTest, ExpiryAbortAndWrongStreams) {
  const std::string p = Write("f", std::string(1 << 20, 'x'));
  auto r = d->Reserve(ref(1), p, "", clientID(1));
  ASSERT_TRUE(r);
  d->Arm(r->first, 60s);
  sinkStream s;
  // The subprotocol is checked before the ref is looked up, so the download is still waiting
  // afterwards.
  auto wrong = d->Send(data::WithSubprotocol(base::Background(), "other"), ref(1), s, clientID(1));
  EXPECT_EQ(data::CloseCodeOf(wrong), data::CloseSubprotocolNotSupported);
  // Reaches the armed lifetime exactly, which runs the expiry.
  clock.Advance(60s);
  EXPECT_EQ(data::CloseCodeOf(d->Send(Ctx(), ref(1), s, clientID(1))), data::CloseRefNotFound) << "expired";
  EXPECT_EQ(d->waitingForTest(), 0u);

  auto a = d->Reserve(ref(2), p, "", clientID(1));
  ASSERT_TRUE(a);
  // 1 MiB is 32 pieces, so at 2 ms each the send takes at least 64 ms, and the abort after two
  // writes lands well before its end.
  sinkStream slow(2ms);
  base::Error err;
  std::thread t([&] { err = d->Send(Ctx(), ref(2), slow, clientID(1)); });
  while (slow.writes.load() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(d->waitingForTest(), 0u) << "a download being sent no longer waits";
  d->AbortClient(clientID(1));
  // The join comes before err and got are read, because the other thread writes them.
  t.join();
  EXPECT_EQ(data::CloseCodeOf(err), data::CloseAborted) << err.message();
  EXPECT_LT(slow.got.size(), size_t(1 << 20));
  d->Close();
  auto late = d->Reserve(ref(3), p, "", clientID(1));
  EXPECT_TRUE(base::Is(late.error(), api::ErrConflict));
}

}  // namespace
}  // namespace blocks::terminal::internal::transfer
