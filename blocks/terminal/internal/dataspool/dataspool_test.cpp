/*
 * Drives the spool through its public methods on a fake clock, so that expiry happens exactly when
 * a test moves time. The open hook counts decrypting readers and also serves to stop or interfere
 * with a read halfway. Stores on disk are checked by listing the directory. The last test runs
 * random operations on the spool and on a plain map that follows the same rules, and compares the
 * two after each read.
 */
#include "blocks/terminal/internal/dataspool/dataspool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"

namespace blocks::terminal::internal::dataspool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same seed gives the same text. Varied letters make a read from a wrong offset show up, which
// a run of one character would not.
std::string Text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 0);
  for (auto& c : s) c = char('a' + rng() % 26);
  return s;
}

// Clears leftovers and returns a path that does not exist yet; a spool creates the directory at
// its first store. The process ID keeps concurrent test runs apart.
std::string TempDir(const std::string& name) {
  auto d = fs::temp_directory_path() / fmt::format("dataspool-{}-{}", name, getpid());
  fs::remove_all(d);
  return d.string();
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  // A directory not made yet counts as empty, so callers can check before any store succeeded.
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, and callers compare against an ordered list.
  std::sort(out.begin(), out.end());
  return out;
}

// A clock whose timers never fire: only the checks on each call expire blobs.
class StuckTimerClock final : public base::Clock {
 public:
  WallTime Now() const override { return fake.Now(); }
  MonoTime Monotonic() const override { return fake.Monotonic(); }
  std::shared_ptr<base::detail::TimerImpl> StartTimer(std::chrono::nanoseconds, base::detail::TimerCallback,
                                                       bool) override {
    struct Never : base::detail::TimerImpl {
      bool Stop() override { return false; }
      bool Reset(std::chrono::nanoseconds, uint64_t* a) override {
        *a = 1;
        return false;
      }
    };
    return std::make_shared<Never>();
  }
  // Public so that a test can advance the time. Timers are not registered with it, so advancing
  // fires none.
  base::FakeClock fake;
};

// Hands out its text in pieces of at most step bytes, then fails or ends.
class PieceReader final : public base::Reader {
 public:
  // An empty end error makes the reader answer no bytes and no error for good once the text is
  // used up.
  PieceReader(std::string text, size_t step, base::Error end = base::ErrEOF)
      : text_(std::move(text)), step_(step), end_(std::move(end)) {}
  base::IOResult Read(std::span<char> buf) override {
    if (pos_ >= text_.size()) return {0, end_};
    size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
  base::Error end_;
};

// Puts its own clock into the config, replacing any that was passed.
struct Fixture {
  explicit Fixture(Config cfg = {}) {
    cfg.clock = &clock;
    spool = Spool::New(std::move(cfg));
    spool->SetOpenHook([this](uint64_t) { opens++; });
  }
  // Declared before spool and so destroyed after it: the spool's destructor still stops timers
  // that came from this clock.
  base::FakeClock clock;
  std::shared_ptr<Spool> spool;
  // A plain int, raised on whichever thread reads; tests that use it read from one thread.
  int opens = 0;
};

TEST(SpoolTest, IdsNewestAndPushOut) {
  Fixture f;
  // The default limit is four blobs, so the fifth store pushes out blob 1 and leaves 2 to 5.
  for (int i = 1; i <= 5; i++) {
    auto b = f.spool->PutBytes("text/plain", fmt::format("blob {}", i));
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->id, uint64_t(i));
    EXPECT_EQ(b->kind, "text/plain");
  }
  auto newest = f.spool->ReadChunk(0, 0, 100);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->blob.id, 5u);
  EXPECT_EQ(newest->data, "blob 5");
  EXPECT_TRUE(newest->eof);
  EXPECT_EQ(f.spool->Newest()->id, 5u);
  auto gone = f.spool->ReadChunk(1, 0, 100);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNoBlob));
  EXPECT_EQ(f.spool->ReadChunk(2, 0, 100)->data, "blob 2");
}

TEST(SpoolTest, ByteLimit) {
  Fixture f(Config{.max_bytes = 100});
  ASSERT_TRUE(f.spool->PutBytes("a", std::string(30, 'x')));
  ASSERT_TRUE(f.spool->PutBytes("a", std::string(30, 'y')));
  auto too = f.spool->PutBytes("a", std::string(101, 'z'));
  ASSERT_FALSE(too);
  EXPECT_EQ(too.error().message(), "dataspool: blob exceeds the spool's byte limit");
  EXPECT_TRUE(f.spool->ReadChunk(1, 0, 1)) << "a refused blob removes nothing";
  // 30 + 30 bytes are held. A blob of 100 fits the limit only alone, so both earlier ones must go.
  auto full = f.spool->PutBytes("a", std::string(100, 'w'));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id, 3u) << "the refused blob took no ID";
  EXPECT_FALSE(f.spool->ReadChunk(1, 0, 1));
  EXPECT_FALSE(f.spool->ReadChunk(2, 0, 1));
  EXPECT_EQ(f.spool->ReadChunk(3, 0, 1000)->data.size(), 100u);
}

TEST(SpoolTest, ReadEdges) {
  Fixture f;
  std::string text = Text(200000, 1);
  auto b = f.spool->PutBytes("text/plain", text);
  ASSERT_TRUE(b);
  struct Case {
    int64_t off, max;
    std::string want;
    bool eof;
  };
  // Offsets at or past 200000 give no data but report the end. From 199990 only 10 of the 100
  // requested bytes exist. A max of 0 at offset 0 is valid and has not reached the end.
  const Case cases[] = {
      {200000, 10, "", true},
      {300000, 10, "", true},
      {199990, 100, text.substr(199990), true},
      {0, 0, "", false},
      {5, 7, text.substr(5, 7), false},
  };
  for (const auto& c : cases) {
    auto got = f.spool->ReadChunk(b->id, c.off, c.max);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, c.want) << c.off;
    EXPECT_EQ(got->eof, c.eof) << c.off;
  }
  // One pair has a negative offset, the other a negative max; both are refused before the blob is
  // looked up.
  for (auto [off, max] : {std::pair<int64_t, int64_t>{-1, 5}, {0, -1}}) {
    auto got = f.spool->ReadChunk(b->id, off, max);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("dataspool: invalid read of {} bytes at offset {}", max, off));
  }
  // A blob of zero bytes is valid; only a negative size is refused.
  auto neg = f.spool->PutBytes("a", "");
  ASSERT_TRUE(neg);
  base::StringReader r("");
  EXPECT_EQ(f.spool->Put("a", -3, r).error().message(), "dataspool: negative blob size -3");
}

TEST(SpoolTest, SequentialReadsDecryptOnce) {
  Fixture f;
  std::string text = Text(300000, 2);
  auto b = f.spool->PutBytes("text/plain", text);
  ASSERT_TRUE(b);
  std::string all;
  // 300000 bytes take seven steps: six full chunks and a last one of 5088 bytes from offset
  // 294912.
  for (int64_t off = 0; off < int64_t(text.size()); off += 49152) {
    auto c = f.spool->ReadChunk(b->id, off, 49152);
    ASSERT_TRUE(c);
    all += c->data;
    // The repeat comes from the cached chunk, so the open reader stays where the next step needs
    // it.
    auto again = f.spool->ReadChunk(b->id, off, 49152);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data, c->data);
  }
  EXPECT_EQ(all, text);
  EXPECT_EQ(f.opens, 1) << "sequential reads and repeats reuse the open reader and the last chunk";
  // A read that overlaps the cached chunk takes the cached part and continues.
  auto tail = f.spool->ReadChunk(b->id, 299000, 5000);
  // The cached chunk covers 294912 to 299999 and only 1000 bytes remain after 299000, so this read
  // is answered from the cache alone.
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->data, text.substr(299000));
  auto back = f.spool->ReadChunk(b->id, 10, 20);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, text.substr(10, 20));
  // Offset 10 lies before the cached bytes and behind the cursor, so the stream has to start over.
  EXPECT_EQ(f.opens, 2) << "going back reopens";
}

TEST(SpoolTest, ExpiryOnCallsAndByTimer) {
  {
    StuckTimerClock clock;
    auto spool = Spool::New(Config{.ttl = 10s, .clock = &clock});
    auto b = spool->PutBytes("a", "x");
    ASSERT_TRUE(b);
    clock.fake.Advance(9s);
    EXPECT_TRUE(spool->ReadChunk(b->id, 0, 1));
    // Ten seconds have now passed, which is exactly the deadline; a blob counts as expired from
    // that moment, not after it.
    clock.fake.Advance(1s);
    auto late = spool->ReadChunk(b->id, 0, 1);
    ASSERT_FALSE(late) << "a blob past its deadline is gone though its timer never fired";
    EXPECT_TRUE(base::Is(late.error(), ErrNoBlob));
    EXPECT_TRUE(base::Is(spool->Newest().error(), ErrNoBlob));
  }
  std::string dir = TempDir("expiry");
  Fixture f(Config{.dir = dir});
  ASSERT_TRUE(f.spool->PutBytes("a", "x"));
  ASSERT_EQ(Files(dir).size(), 1u);
  // The fixture's ttl is unset and so becomes 60 s. Advancing that far fires the timer, and the
  // directory is checked before any further call on the spool.
  f.clock.Advance(60s);
  EXPECT_TRUE(Files(dir).empty()) << "the timer removed the file with no call";
  fs::remove_all(dir);
}

TEST(SpoolTest, FilesFollowBlobs) {
  std::string dir = TempDir("files");
  Fixture f(Config{.dir = dir, .max_blobs = 2});
  ASSERT_TRUE(f.spool->PutBytes("a", "one"));
  ASSERT_TRUE(f.spool->PutBytes("a", "two"));
  EXPECT_EQ(Files(dir), (std::vector<std::string>{f.spool->prefix() + "-1.blob", f.spool->prefix() + "-2.blob"}));
  // Only the owner may enter the directory, which matches the 0700 the spool creates it with.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(f.spool->PutBytes("a", "three"));
  EXPECT_EQ(Files(dir), (std::vector<std::string>{f.spool->prefix() + "-2.blob", f.spool->prefix() + "-3.blob"}));
  EXPECT_EQ(f.spool->ReadChunk(3, 0, 10)->data, "three");
  EXPECT_EQ(f.spool->prefix().size(), 16u);
  // An error converts to false when there is none, so EXPECT_FALSE here means that Close
  // succeeded.
  EXPECT_FALSE(f.spool->Close());
  EXPECT_TRUE(Files(dir).empty());
  fs::remove_all(dir);

  std::string none = TempDir("memory");
  Fixture m;
  ASSERT_TRUE(m.spool->PutBytes("a", "one"));
  EXPECT_FALSE(fs::exists(none));
}

TEST(SpoolTest, FailedStoresHoldNothing) {
  std::string dir = TempDir("fail");
  const base::Error broken = base::New("broken pipe");
  struct Case {
    std::string name;
    int64_t size;
    std::function<std::unique_ptr<base::Reader>()> reader;
    std::string want;
  };
  // "short" gives 4, 4 and 1 bytes and then ends. "long" fills the 10 bytes and is caught by the
  // extra read that finds an eleventh. "failing" breaks after 5 bytes, and "stuck" gives nothing
  // until the spool stops asking.
  const Case cases[] = {
      {"short", 10, [] { return std::make_unique<PieceReader>(std::string(9, 'a'), 4); },
       "dataspool: reader has 9 bytes, want 10"},
      {"long", 10, [] { return std::make_unique<PieceReader>(std::string(11, 'a'), 3); },
       "dataspool: reader has more than 10 bytes"},
      {"failing", 10, [&] { return std::make_unique<PieceReader>(std::string(5, 'a'), 2, broken); },
       "dataspool: reading blob: broken pipe"},
      {"stuck", 10, [&] { return std::make_unique<PieceReader>("", 2, base::Error()); },
       "dataspool: reading blob: multiple Read calls return no data or error"},
  };
  // The same messages are expected in both modes, so on disk the reader's own error must come
  // through without the file writer's wording.
  for (bool on_disk : {false, true}) {
    Fixture f(Config{.dir = on_disk ? dir : ""});
    for (const auto& c : cases) {
      auto r = c.reader();
      auto got = f.spool->Put("a", c.size, *r);
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      // In the memory round nothing creates this directory, so the check holds there too.
      EXPECT_TRUE(Files(dir).empty()) << c.name;
      EXPECT_TRUE(base::Is(f.spool->Newest().error(), ErrNoBlob)) << c.name;
    }
    if (on_disk) {
      // The same spool still accepts a good blob after four failed stores.
      ASSERT_TRUE(f.spool->PutBytes("a", "ok"));
    }
  }
  fs::remove_all(dir);

  // A directory that cannot be made: the sealed write fails and nothing stays.
  std::string file = TempDir("notadir");
  // With a regular file in the parent's place, the spool cannot create its subdirectory.
  ASSERT_FALSE(base::WriteFileAtomic(file, "x"));
  Fixture f(Config{.dir = file + "/sub"});
  EXPECT_FALSE(f.spool->PutBytes("a", "data"));
  EXPECT_TRUE(base::Is(f.spool->Newest().error(), ErrNoBlob));
  fs::remove(file);
}

TEST(SpoolTest, RemovedWhileReadStaysReadable) {
  std::string dir = TempDir("removed");
  // Room for one blob only, so any second store pushes the first one out.
  Fixture f(Config{.dir = dir, .max_blobs = 1});
  std::string text = Text(100000, 3);
  ASSERT_TRUE(f.spool->PutBytes("a", text));
  bool pushed = false;
  f.spool->SetOpenHook([&](uint64_t) {
    // Makes the store happen once, even if another reader is opened while this hook is set.
    if (pushed) return;
    pushed = true;
    // The hook runs inside ReadChunk with the spool's mutex free; if it were held, this store
    // would deadlock.
    ASSERT_TRUE(f.spool->PutBytes("a", "newer"));  // pushes blob 1 out mid-read
    EXPECT_EQ(Files(dir).size(), 2u) << "the read holds blob 1's file";
  });
  auto c = f.spool->ReadChunk(1, 0, 200000);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->data, text);
  // The first file went when ReadChunk dropped the last reference, before it returned.
  EXPECT_EQ(Files(dir), std::vector<std::string>{f.spool->prefix() + "-2.blob"});
  fs::remove_all(dir);
}

TEST(SpoolTest, CloseRefusesAndWaits) {
  Fixture f;
  ASSERT_TRUE(f.spool->PutBytes("a", Text(1000, 4)));
  std::promise<void> in_read, go_on;
  auto go_on_f = go_on.get_future().share();
  // Holds the read inside ReadChunk, where it counts as active. The promise can be set only once,
  // so the test must open just one reader with this hook.
  f.spool->SetOpenHook([&](uint64_t) {
    in_read.set_value();
    go_on_f.wait();
  });
  auto reader = std::async(std::launch::async, [&] { return f.spool->ReadChunk(1, 0, 1000); });
  // Without this wait Close could run first, and the read would be refused instead of being waited
  // for.
  in_read.get_future().wait();
  std::atomic<bool> closed{false};
  auto closer = std::async(std::launch::async, [&] {
    auto err = f.spool->Close();
    closed = true;
    return err;
  });
  // Close cannot finish while the read is under way; give it a moment to try.
  std::this_thread::sleep_for(20ms);
  // The pause only gives a Close that fails to wait the time to show it; if it is too short, the
  // check still passes.
  EXPECT_FALSE(closed.load());
  go_on.set_value();
  EXPECT_TRUE(reader.get()) << "a read under way finishes";
  EXPECT_FALSE(closer.get());
  base::StringReader r("x");
  // These calls come after closer has finished, so each must meet the closed spool.
  EXPECT_TRUE(base::Is(f.spool->Put("a", 1, r).error(), ErrClosed));
  EXPECT_TRUE(base::Is(f.spool->ReadChunk(0, 0, 1).error(), ErrClosed));
  EXPECT_TRUE(base::Is(f.spool->Newest().error(), ErrClosed));
  EXPECT_FALSE(f.spool->Close());
}

// Random puts, reads, repeats, seeks back, expiry and a close, checked
// against a map of what the spool should hold.
TEST(SpoolTest, MatchesModel) {
  for (bool on_disk : {false, true}) {
    std::string dir = TempDir("model");
    Fixture f(Config{.dir = on_disk ? dir : "", .ttl = 30s, .max_blobs = 3, .max_bytes = 20000});
    // A fixed seed repeats the same sequence in each run and in both modes, so a failing step can
    // be reproduced.
    std::mt19937 rng(12345);
    struct Entry {
      std::string data;
      base::Clock::MonoTime deadline;
    };
    // Ordered by ID: begin() is the oldest blob and rbegin() the newest, which is what ID 0 stands
    // for.
    std::map<uint64_t, Entry> model;
    uint64_t next = 0;
    // For each blob, the offset just after its previous read. Going on from there exercises the
    // open cursor rather than a reopening.
    std::map<uint64_t, int64_t> last_off;
    for (int step = 0; step < 400; step++) {
      auto now = f.clock.Monotonic();
      // Applies the spool's own rule, under which a blob is gone at its deadline.
      std::erase_if(model, [&](auto& kv) { return kv.second.deadline <= now; });
      switch (rng() % 5) {
        case 0:
        case 1: {
          // At most 8999 bytes, so no single blob is refused, while three large ones can pass
          // 20000; both limits therefore get exercised.
          size_t n = rng() % 9000;
          std::string data = Text(n, rng());
          auto b = f.spool->PutBytes("text/plain", data);
          ASSERT_TRUE(b) << b.error().message();
          EXPECT_EQ(b->id, ++next);
          int64_t total = int64_t(n);
          for (auto& [id, e] : model) total += int64_t(e.data.size());
          // Follows the order in the spool: with 8000 and 7000 held, a new 6000 makes 21000, and
          // dropping the oldest leaves 13000.
          while (!model.empty() && (model.size() + 1 > 3 || total > 20000)) {
            total -= int64_t(model.begin()->second.data.size());
            model.erase(model.begin());
          }
          model[next] = {data, now + 30s};
          break;
        }
        case 2:
        case 3: {
          // Ranges from 0 to the latest ID, so it also picks the newest-blob form and blobs
          // already pushed out or expired.
          uint64_t id = next == 0 ? 0 : rng() % (next + 1);
          int64_t off = rng() % 2 && last_off.count(id) ? last_off[id] : int64_t(rng() % 10000);
          int64_t max = rng() % 5000;
          auto c = f.spool->ReadChunk(id, off, max);
          uint64_t want_id = id == 0 ? (model.empty() ? 0 : model.rbegin()->first) : id;
          auto it = model.find(want_id);
          if (it == model.end()) {
            ASSERT_FALSE(c);
            EXPECT_TRUE(base::Is(c.error(), ErrNoBlob));
            break;
          }
          ASSERT_TRUE(c) << c.error().message();
          const std::string& d = it->second.data;
          // substr throws for a start past the end, so that case is handled separately.
          std::string want = off >= int64_t(d.size()) ? "" : d.substr(size_t(off), size_t(max));
          EXPECT_EQ(c->data, want) << "step " << step;
          EXPECT_EQ(c->eof, off + int64_t(want.size()) >= int64_t(d.size()) && (max > 0 || off >= int64_t(d.size())));
          last_off[want_id] = off + int64_t(want.size());
          break;
        }
        case 4:
          // Steps of 0 to 11 s against a ttl of 30 s let blobs survive several operations before
          // they expire.
          f.clock.Advance(std::chrono::seconds(rng() % 12));
          break;
      }
      if (on_disk) {
        auto later = f.clock.Monotonic();
        // The clock may have moved in this step and its timers have deleted files, so the model
        // must expire again before the counts are compared.
        std::erase_if(model, [&](auto& kv) { return kv.second.deadline <= later; });
        EXPECT_EQ(Files(dir).size(), model.size()) << "step " << step;
      }
    }
    EXPECT_FALSE(f.spool->Close());
    EXPECT_TRUE(Files(dir).empty());
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace blocks::terminal::internal::dataspool
