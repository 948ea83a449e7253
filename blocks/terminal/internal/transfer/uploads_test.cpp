/*
 * Checks uploads from reservation to typed paths against a real temporary directory, a fake clock
 * and streams held in memory. A test builds its object with Make, reserves files with requests
 * from Req, then plays the client through Send or a stream of its own, and looks at returned
 * errors, the collected paths and what is left on disk. Time moves when a test advances the clock,
 * so expiry needs no sleeping. Tests of an upload cut off halfway run Receive on a second thread
 * and wait until its stream has run dry before they interfere.
 */
#include "blocks/terminal/internal/transfer/uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs/files.h"
#include "base/io/io.h"
#include "base/text/utf8.h"
#include "sdk/block/api/errors.h"

namespace blocks::terminal::internal::transfer {
namespace {

namespace api = sdk::block::api;
namespace data = sdk::block::data;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first and last bytes are set so that the printed form is easy to predict: blockID(1) gives
// ab000000-0000-0000-0000-000000000001, the directory name BlockDir relies on.
sdk::apitypes::BlockID blockID(uint8_t n) {
  sdk::apitypes::UUIDBytes b{};
  b[0] = 0xab, b[15] = n;
  return sdk::apitypes::BlockID(b);
}
sdk::apitypes::ClientID clientID(uint8_t n) {
  sdk::apitypes::UUIDBytes b{};
  b[0] = 0xcd, b[15] = n;
  return sdk::apitypes::ClientID(b);
}
// Padding with decimal digits keeps the last group at twelve valid hex digits, so ref(1) ends in
// 000000000001 and passes the canonical form check. The same UUID names the file's directory on
// disk.
std::string ref(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "upload:00000000-0000-4000-8000-%012d", n);
  return buf;
}

// A data stream over bytes in memory; with hold set it waits at the end
// until the reader side is closed, like a client that stopped sending.
class memStream final : public data::Stream {
 public:
  explicit memStream(std::string bytes, bool hold = false) : bytes_(std::move(bytes)), hold_(hold) {}
  // Wakes a Read that is waiting in hold mode. Nothing else ends that wait, so a test that joins
  // its receiving thread also proves that the abort closed the stream's read side.
  base::Error CloseRead() override {
    std::lock_guard lk(mu_);
    closedRead_ = true;
    cv_.notify_all();
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    // Bytes still left are handed out first, even after CloseRead; the end conditions below matter
    // once everything has been read.
    if (pos_ < bytes_.size()) {
      size_t n = std::min(buf.size(), bytes_.size() - pos_);
      std::memcpy(buf.data(), bytes_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    // The flag is raised under the lock before the wait gives the lock up, so when WaitBlocked
    // returns, the reader has consumed all bytes and is parked here. One condition variable serves
    // both waits, hence notify_all.
    if (hold_) {
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return closedRead_; });
    }
    // Tested before the normal end, so that a reader released by CloseRead gets an error. With
    // ErrEOF instead, an interrupted upload would look like one that was merely too short.
    if (closedRead_) return base::Unexpected(base::New("data input closed by its provider"));
    return base::Unexpected(base::ErrEOF);
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  // The flag is never cleared, so this also returns at once when the reader got there first. On a
  // stream without hold it would wait forever.
  void WaitBlocked() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return waiting_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string bytes_;
  size_t pos_ = 0;
  bool hold_, closedRead_ = false, waiting_ = false;
};

// The real file system with a disk that fills up after room bytes.
class fullDisk final : public uploadFS {
 public:
  fullDisk(std::shared_ptr<uploadFS> real, int64_t room) : real_(std::move(real)), room_(room) {}
  base::Result<uint64_t> FreeBytes(const std::string& p) override { return real_->FreeBytes(p); }
  base::Error MkdirAll(const std::string& p, mode_t m) override { return real_->MkdirAll(p, m); }
  base::Result<std::unique_ptr<uploadFile>> OpenFile(const std::string& p, int flags, mode_t m) override {
    auto f = real_->OpenFile(p, flags, m);
    if (!f) return f;
    // Every file gets a reference to the same counter, so the room is shared by the whole disk and
    // not granted per file. The fullDisk object must therefore outlive the files it opened.
    return std::unique_ptr<uploadFile>(new file(std::move(*f), room_));
  }
  base::Error RemoveAll(const std::string& p) override { return real_->RemoveAll(p); }
  base::Error Rename(const std::string& a, const std::string& b) override { return real_->Rename(a, b); }

 private:
  class file final : public uploadFile {
   public:
    file(std::unique_ptr<uploadFile> f, int64_t& room) : f_(std::move(f)), room_(room) {}
    base::Error Close() override { return f_->Close(); }
    base::Error Sync() override { return f_->Sync(); }
    base::Result<size_t> Write(std::span<const uint8_t> d) override {
      // A write that does not fit fails as a whole and uses up no room. With room for 5, a first
      // file of 3 bytes leaves 2, and a second write of 3 gets ENOSPC. Removing files gives no
      // room back.
      if (int64_t(d.size()) > room_) return base::Unexpected(base::Errorf("write: {}", base::Errno(ENOSPC)));
      room_ -= int64_t(d.size());
      return f_->Write(d);
    }

   private:
    std::unique_ptr<uploadFile> f_;
    int64_t& room_;
  };
  std::shared_ptr<uploadFS> real_;
  int64_t room_;
};

struct Fixture : ::testing::Test {
  // Process ID and test name together keep tests that run at the same time out of each other's
  // directories.
  fs::path base = fs::temp_directory_path() / ("jov-uploads-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Declared before the uploads object, which holds a pointer to it: members are destroyed in
  // reverse order, so the clock goes last.
  base::FakeClock clock;
  std::shared_ptr<Uploads> u;
  std::vector<std::vector<std::string>> typed;

  void SetUp() override { fs::create_directories(base); }
  void TearDown() override { fs::remove_all(base); }
  void Make(UploadConfig cfg = {}, std::function<std::shared_ptr<uploadFS>(std::string)> wrap = nullptr) {
    cfg.Dir = base.string();
    // Zero would select the default minimum of free space, and results would then depend on the
    // machine's disk. A negative value turns the check off.
    if (cfg.MinFreeBytes == 0) cfg.MinFreeBytes = -1;
    u = Uploads::newUploads(cfg, nullptr, base::Logger(), &clock);
    // A wrapped file system must be confined to the upload directory, whose path is known once an
    // object exists. The first object is there to supply it and is replaced after the second has
    // been built.
    if (wrap) u = Uploads::newUploads(cfg, wrap(u->dirForTest()), base::Logger(), &clock);
  }
  // Without a batch name the file is a batch of its own, index 0 of 1, and its path is typed as
  // soon as it has arrived.
  UploadRequest Req(int n, int64_t size, std::string batch = "", int index = 0, int count = 1, uint8_t client = 1) {
    return UploadRequest{ref(n), clientID(client), blockID(1), "file" + std::to_string(n) + ".txt", size,
                         std::move(batch), index, count};
  }
  base::Context Ctx() { return data::WithSubprotocol(base::Background(), "jov.data.bytes.v1"); }
  // The reservation is found through ref(n) and the client, not through the pointer, so n must be
  // the number given to Req. The callback runs before Receive returns, so typed can be checked
  // right afterwards. A true result means an error, which is why success is written
  // EXPECT_FALSE(Send(...)).
  base::Error Send(const UploadPtr&, int n, std::string bytes, uint8_t client = 1) {
    memStream s(std::move(bytes));
    return u->Receive(Ctx(), ref(n), s, [&](std::vector<std::string> p) { typed.push_back(std::move(p)); },
                      clientID(client));
  }
  std::string BlockDir() { return u->dirForTest() + "/ab000000-0000-0000-0000-000000000001"; }
  // Partial files count as well, but directories do not, so zero says that no upload data is left
  // even where empty directories remain. A missing directory gives zero too.
  size_t FilesUnder(const fs::path& p) {
    if (!fs::exists(p)) return 0;
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(p))
      if (e.is_regular_file()) n++;
    return n;
  }
};

TEST(UploadNames, Cleaning) {
  // A filled err marks a name that must be refused, and want is then ignored. Two inputs split
  // their literal after a hex escape because the next letter, b, is itself a hex digit and would
  // be read as part of the escape.
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"report.pdf", "report.pdf", ""},
      {"a/b/c.txt", "c.txt", ""},
      {"C:\\Users\\x\\shot.png", "shot.png", ""},
      {"\x01\x02\x7f", "upload", ""},
      {"", "upload", ""},
      {"a\xe2\x80\x8b" "b\xe2\x80\x8c", "ab\xe2\x80\x8c", ""},  // U+200B goes, U+200C stays
      {"bad\xff" "byte", "badbyte", ""},
      {"dir/..", "", "upload name \"..\" is not a file name"},
      {".", "", "upload name \".\" is not a file name"},
  };
  for (const auto& c : cases) {
    auto got = CleanUploadName(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(base::Is(got.error(), api::ErrInvalidInput));
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  std::string longName;
  for (int i = 0; i < 100; i++) longName += "\xc3\xa9";  // 200 bytes of two-byte characters
  longName += std::string(96, 'x') + ".pdf";               // 300 bytes
  // The name is 200 + 96 + 4 = 300 bytes, so 53 or more must go, and they have to come out of the
  // part before the extension.
  auto got = CleanUploadName(longName);
  ASSERT_TRUE(got);
  EXPECT_LE(got->size(), 247u);
  EXPECT_TRUE(got->ends_with(".pdf"));
  EXPECT_TRUE(base::ValidString(*got));
  std::string twoByte;
  for (int i = 0; i < 150; i++) twoByte += "\xc3\xa9";
  // 150 characters of two bytes make 300 bytes. The limit of 247 is odd and would split a
  // character, so 123 whole characters remain, 246 bytes.
  got = CleanUploadName(twoByte);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 246u) << "cut back to a character boundary";
}

TEST(UploadNames, PasteText) {
  // The expected text ends in a space because one follows each path, the last included.
  std::vector<std::string> paths = {"/tmp/a b/it's.txt", "/x/$(y)*"};
  EXPECT_EQ(PasteText(paths), "/tmp/a\\ b/it\\'s.txt /x/\\$\\(y\\)\\* ");
}

using UploadsTest = Fixture;

TEST_F(UploadsTest, ABatchOfThreeIsTypedOnceAllArrived) {
  Make();
  std::vector<UploadPtr> ups;
  for (int i = 0; i < 3; i++) {
    auto r = u->Reserve(Req(i + 1, 3, "drop", i, 3));
    ASSERT_TRUE(r) << r.error().message();
    ups.push_back(*r);
  }
  // Files arrive as third, first, second, while the paths must come out by index. Nothing may be
  // typed until the last gap is filled, whichever file fills it.
  EXPECT_FALSE(Send(ups[2], 3, "ccc"));
  EXPECT_FALSE(Send(ups[0], 1, "aaa"));
  EXPECT_TRUE(typed.empty());
  EXPECT_FALSE(Send(ups[1], 2, "bbb"));
  ASSERT_EQ(typed.size(), 1u);
  ASSERT_EQ(typed[0].size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(typed[0][i].ends_with("/file" + std::to_string(i + 1) + ".txt")) << typed[0][i];
    std::ifstream f(typed[0][i]);
    std::string got((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(got, std::string(3, char('a' + i)));
    struct stat st{};
    ASSERT_EQ(::stat(typed[0][i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(u->reservationsForTest(), 0u);
  EXPECT_EQ(u->keptForTest().size(), 3u);
  // Closing the terminal removes files that were delivered too, not just unfinished ones.
  u->Close(blockID(1));
  EXPECT_FALSE(fs::exists(BlockDir()));
}

TEST_F(UploadsTest, AWrongLengthOrAFullDiskLeavesNothingOfTheBatch) {
  struct Case {
    const char* name;
    std::string bytes;
    data::CloseCode code;
    std::string text;
    int64_t room;
  } cases[] = {
      {"one byte too many", "xxxx", data::ClosePolicy, "upload sent more than its 3 bytes", 1 << 20},
      {"too short", "xx", data::ClosePolicy, "upload sent 2 of its 3 bytes", 1 << 20},
      {"no space", "xxx", data::CloseResourceExhausted, "no space left on device", 5},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh object: the previous one has closed this block and refuses further
    // reservations for it, and it also remembers the aborted batch.
    Make({}, [&](std::string root) { return std::make_shared<fullDisk>(osUploadFS(root), c.room); });
    auto a = u->Reserve(Req(1, 3, "b", 0, 2));
    auto b = u->Reserve(Req(2, 3, "b", 1, 2));
    ASSERT_TRUE(a && b) << c.name;
    EXPECT_FALSE(Send(*a, 1, "aaa")) << c.name;
    auto err = Send(*b, 2, c.bytes);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(data::CloseCodeOf(err), c.code) << c.name << ": " << err.message();
    EXPECT_NE(err.message().find(c.text), std::string::npos) << err.message();
    EXPECT_TRUE(typed.empty()) << c.name;
    EXPECT_EQ(FilesUnder(BlockDir()), 0u) << c.name << ": the committed first file goes too";
    // A new reference is used, so the conflict can come from the aborted batch name and not from a
    // repeated reference, which would be reported as invalid input.
    auto again = u->Reserve(Req(3, 1, "b", 0, 2));
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), api::ErrConflict)) << again.error().message();
    u->Close(blockID(1));
  }
}

TEST_F(UploadsTest, RefusedRequests) {
  UploadConfig cfg;
  Make(cfg);
  struct Case {
    UploadRequest req;
    base::Error kind;
    std::string text;
  };
  // Starts from a request that would be accepted and changes just the fields under test, so each
  // refusal has a single cause. The size case is one byte above 100 MiB, which is 104857600.
  auto with = [&](auto f) {
    UploadRequest r = Req(1, 10);
    f(r);
    return r;
  };
  std::vector<Case> cases = {
      {with([](auto& r) { r.Ref = "download:x"; }), api::ErrInvalidInput, "does not start with \"upload:\""},
      {with([](auto& r) { r.Ref = "upload:00000000-0000-4000-8000-00000000000A"; }), api::ErrInvalidInput,
       "does not end with a UUID in canonical form"},
      {with([](auto& r) { r.Ref = "upload:../../etc"; }), api::ErrInvalidInput, "canonical form"},
      {with([](auto& r) { r.Size = -1; }), api::ErrInvalidInput, "size -1 is negative"},
      {with([](auto& r) { r.Size = 104857601; }), api::ErrTooLarge, "more than the 104857600 a terminal accepts"},
      {with([](auto& r) { r.Batch = std::string(129, 'b'); }), api::ErrInvalidInput, "batch is 129 bytes, more than 128"},
      {with([](auto& r) { r.Batch = "b", r.Index = 2, r.Count = 2; }), api::ErrInvalidInput,
       "index 2 is not within a batch of 2 files"},
      {with([](auto& r) { r.Batch = "b", r.Count = 17; }), api::ErrTooLarge, "a batch of 17 files is more than the 16"},
      {with([](auto& r) { r.BlockID = {}; }), api::ErrConflict, "not in a session yet"},
  };
  for (const auto& c : cases) {
    auto r = u->Reserve(c.req);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(base::Is(r.error(), c.kind)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(FilesUnder(u->dirForTest()), 0u);
  std::vector<UploadPtr> held;
  for (int i = 0; i < 16; i++) {
    auto r = u->Reserve(Req(10 + i, 1));
    ASSERT_TRUE(r) << r.error().message();
    held.push_back(*r);
  }
  // All 16 places are taken here, yet a repeated reference is reported as invalid input and not as
  // the conflict a full table gives. The check for duplicates has to win over the limit.
  auto dup = u->Reserve(Req(10, 1));
  EXPECT_TRUE(base::Is(dup.error(), api::ErrInvalidInput)) << dup.error().message();
  auto seventeenth = u->Reserve(Req(40, 1));
  ASSERT_FALSE(seventeenth);
  EXPECT_TRUE(base::Is(seventeenth.error(), api::ErrConflict));
  EXPECT_NE(seventeenth.error().message().find("16 uploads are already reserved"), std::string::npos);
  for (auto& h : held) u->Release(h);
  EXPECT_EQ(FilesUnder(u->dirForTest()), 0u);

  UploadConfig off;
  // Make always fills in Dir, so the case with uploads switched off has to build its object
  // directly.
  auto none = Uploads::newUploads(off, nullptr, base::Logger(), &clock);
  auto r = none->Reserve(Req(1, 1));
  EXPECT_NE(r.error().message().find("this server does not accept uploads"), std::string::npos);
}

TEST_F(UploadsTest, TimersAbortAndTheBatchIDStaysRefused) {
  Make();
  auto a = u->Reserve(Req(1, 1, "late", 0, 3));
  auto b = u->Reserve(Req(2, 1, "late", 1, 3));
  ASSERT_TRUE(a && b);
  u->Arm(*a, 60s);
  u->Arm(*b, 60s);
  // Both streams arrive within their armed 60 seconds, so their own expiry no longer applies. What
  // ends the batch is the wait for the missing third file: both files are still there at 59
  // seconds and gone at 60.
  EXPECT_FALSE(Send(*a, 1, "a"));
  EXPECT_FALSE(Send(*b, 2, "b"));
  clock.Advance(59s);
  EXPECT_EQ(FilesUnder(BlockDir()), 2u);
  clock.Advance(1s);
  EXPECT_EQ(FilesUnder(BlockDir()), 0u) << "the third file never came";
  auto again = u->Reserve(Req(3, 1, "late", 0, 3));
  EXPECT_TRUE(base::Is(again.error(), api::ErrConflict)) << again.error().message();
  auto other = u->Reserve(Req(4, 1, "late", 0, 3, 2));
  EXPECT_TRUE(other) << "another client may use the ID";
  // The refusal of an aborted batch name is temporary and must have lapsed after ten minutes.
  clock.Advance(10min);
  EXPECT_TRUE(u->Reserve(Req(5, 1, "late", 0, 3)));

  // An armed reservation whose stream never comes expires with its batch.
  auto c = u->Reserve(Req(6, 1));
  ASSERT_TRUE(c);
  u->Arm(*c, 60s);
  // Advancing by exactly the lifetime is enough; the reservation is already gone at 60 seconds,
  // not just after them.
  clock.Advance(60s);
  memStream s("x");
  auto err = u->Receive(Ctx(), ref(6), s, nullptr, clientID(1));
  EXPECT_EQ(data::CloseCodeOf(err), data::CloseRefNotFound);
  u->Close(blockID(1));
}

TEST_F(UploadsTest, StreamsThatDoNotMatchTheirReservation) {
  Make();
  auto a = u->Reserve(Req(1, 2));
  ASSERT_TRUE(a);
  memStream s("ab");
  // A wrong subprotocol or a foreign client must be turned away without using up the reservation
  // or reading the stream, so the rightful client can still send.
  auto wrongProto = u->Receive(data::WithSubprotocol(base::Background(), "jov.data.terminal.v1"), ref(1), s, nullptr,
                               clientID(1));
  EXPECT_EQ(data::CloseCodeOf(wrongProto), data::CloseSubprotocolNotSupported);
  EXPECT_EQ(data::CloseCodeOf(u->Receive(Ctx(), ref(1), s, nullptr, clientID(2))), data::CloseRefNotFound);
  EXPECT_EQ(u->reservationsForTest(), 1u) << "the reservation stays";

  // One of the two reserved bytes arrives and then the stream stalls, which keeps the upload in
  // progress. Waiting for the stall makes sure the reservation has been claimed before the second
  // attempt.
  memStream slow("a", true);
  std::thread t([&] { (void)u->Receive(Ctx(), ref(1), slow, nullptr, clientID(1)); });
  slow.WaitBlocked();
  EXPECT_EQ(data::CloseCodeOf(u->Receive(Ctx(), ref(1), s, nullptr, clientID(1))), data::CloseRefNotFound)
      << "already receiving";
  u->AbortClient(clientID(1));
  t.join();
  EXPECT_EQ(FilesUnder(BlockDir()), 0u);
}

TEST_F(UploadsTest, ClosingWhileAFileArrives) {
  Make();
  auto a = u->Reserve(Req(1, 10));
  ASSERT_TRUE(a);
  memStream slow("abc", true);
  base::Error err;
  std::thread t([&] { err = u->Receive(Ctx(), ref(1), slow, nullptr, clientID(1)); });
  slow.WaitBlocked();
  u->Close(blockID(1));
  t.join();
  // Closing wakes the reader with the stream's own error, but the result must carry the abort as
  // its cause. Reading err without a lock is fine because the thread has been joined.
  EXPECT_EQ(data::CloseCodeOf(err), data::CloseAborted) << err.message();
  EXPECT_EQ(err.message().find("upload batch aborted") != std::string::npos, true);
  EXPECT_FALSE(fs::exists(BlockDir()));
  auto late = u->Reserve(Req(2, 1));
  EXPECT_NE(late.error().message().find("the terminal is closing"), std::string::npos);
}

TEST_F(UploadsTest, APlantedLinkIsNeverFollowed) {
  Make();
  const fs::path outside = base / "outside.txt";
  std::ofstream(outside) << "keep";
  auto a = u->Reserve(Req(1, 3));
  ASSERT_TRUE(a);
  // Swap the partial file for a link to a file outside.
  const std::string partial = BlockDir() + "/00000000-0000-4000-8000-000000000001/file1.txt.partial";
  ASSERT_TRUE(fs::exists(partial));
  fs::remove(partial);
  fs::create_symlink(outside, partial);
  // The three bytes match the reserved size, so the failure is due to the link and not to the
  // length.
  auto err = Send(*a, 1, "bad");
  ASSERT_TRUE(err);
  EXPECT_EQ(data::CloseCodeOf(err), data::CloseInternal) << err.message();
  std::ifstream f(outside);
  std::string got((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(got, "keep");
  EXPECT_TRUE(fs::exists(outside)) << "removal does not follow the link either";

  // A link in place of the terminal's directory: nothing is made through it.
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(BlockDir());
  fs::create_directory_symlink(elsewhere, BlockDir());
  auto b = u->Reserve(Req(2, 1));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("creating upload directory"), std::string::npos) << b.error().message();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Closing has to remove the link itself and leave the directory it points to alone.
  u->Close(blockID(1));
  EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(UploadsTest, KeptFilesAreEvictedOldestFirst) {
  UploadConfig cfg;
  // Each kept file is charged its 100 bytes plus 16384, so the limit of 49452 holds exactly three.
  cfg.MaxKeptBytes = 3 * (100 + 16384);
  Make(cfg);
  for (int i = 0; i < 3; i++) {
    auto r = u->Reserve(Req(i + 1, 100));
    ASSERT_TRUE(r);
    ASSERT_FALSE(Send(*r, i + 1, std::string(100, 'k')));
  }
  auto kept = u->keptForTest();
  ASSERT_EQ(kept.size(), 3u);
  // Room is made when a file is reserved, before any of its bytes arrive. The fourth needs another
  // 16484, so the oldest file is removed and the other two keep their order.
  auto r = u->Reserve(Req(9, 100));
  ASSERT_TRUE(r) << r.error().message();
  auto now = u->keptForTest();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0], kept[1]);
  EXPECT_FALSE(fs::exists(kept[0]));
  u->Close(blockID(1));
}

}  // namespace
}  // namespace blocks::terminal::internal::transfer
