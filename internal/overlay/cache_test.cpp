/*
 * Checks the cache against real files in a temporary directory, first from one thread, then from
 * two threads and from child processes. The early tests compare whole file contents, so they fix
 * the format as well as the behaviour, and they plant damaged files to see that reads leave them
 * alone. The later ones show that edits to a held change exclude each other and build on one
 * another's result. The last test has two processes write events to a shared log and works out
 * from the order of its lines whether a repeated delivery was allowed.
 */
#include "internal/overlay/cache.h"

#include <fcntl.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/overlay/fixture_test.h"
#include "internal/overlay/storedfile.h"

namespace internal::overlay {
namespace {

using base::json::Raw;
namespace ot = internal::overlay::testing;
using namespace std::chrono_literals;

// Takes the JSON text as it is, neither compacted nor checked, so a test can hand over extra
// spaces or a broken value such as a lone brace.
Change cacheChange(std::vector<std::string> entries, std::vector<std::string> removals = {}) {
  Change c;
  for (auto& e : entries) c.Entries.push_back(Raw{std::move(e)});
  for (auto& r : removals) c.Removals.push_back(Raw{std::move(r)});
  return c;
}

// Gives each test its own directory, with the paths at which the copy and the held change for
// HostsAddress are expected. The paths are spelled out here instead of being asked of the cache,
// so a change in naming makes the tests fail.
class CacheTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.path() + "/cache"; }
  std::string copy() const { return dir() + "/hosts/everywhere.json"; }
  std::string held() const { return dir() + "/hosts/everywhere.waiting.json"; }
  ot::TempDir tmp_;
  // Uses tmp_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::shared_ptr<Cache> cache_ = NewCache(tmp_.path() + "/cache");
};

TEST_F(CacheTest, CopiesWithTheirHashAndTime) {
  auto none = cache_->Get(HostsAddress());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // The moment is given in a zone one hour ahead, where the clock shows 04:04:05.5. The file must
  // hold 03:04:05.5Z, which proves that Put converts to UTC before it formats.
  const base::Time at = base::Unix(1797476645, 500000000).In(3600);
  cache_->now = [at] { return at; };
  RawLayer layer;
  // Put does not store this name; the layer read back is named after its address.
  layer.Name = "ignored";
  layer.Entries = {Raw{R"({ "id": "a" })"}};
  layer.Removals = {Raw{R"({"id":"b"})"}};
  ASSERT_FALSE(cache_->Put(HostsAddress(), "h1", layer));
  // The spaces inside the entry are gone because Put compacts each value, and the hash and time
  // follow the members of an ordinary layer file.
  EXPECT_EQ(ot::ReadAll(copy()),
            "{\n  \"version\": 1,\n  \"entries\": [\n    {\"id\":\"a\"}\n  ],\n  \"removals\": [\n    {\"id\":\"b\"}\n"
            "  ],\n  \"hash\": \"h1\",\n  \"seen\": \"2026-12-17T03:04:05.5Z\"\n}\n");
  auto got = cache_->Get(HostsAddress());
  ASSERT_TRUE(got && got->has_value());
  const CachedLayer& c = **got;
  EXPECT_EQ(c.Hash, "h1");
  EXPECT_EQ(c.Seen, at);
  EXPECT_EQ(c.Seen.Offset(), 0);
  EXPECT_EQ(c.Layer.Name, "hosts/everywhere.json");
  EXPECT_EQ(c.Layer.Origin, Origin::stored);
  EXPECT_EQ(c.Layer.Scope, Scope::everywhere);
  EXPECT_EQ(c.Layer.Entries, std::vector<Raw>{Raw{R"({"id":"a"})"}});
  EXPECT_EQ(c.Layer.Removals, std::vector<Raw>{Raw{R"({"id":"b"})"}});

  // Without removals the member is left out.
  ASSERT_FALSE(cache_->Put(HostsAddress(), "h2", RawLayer{}));
  // An empty list of entries is still written, unlike an empty list of removals.
  EXPECT_EQ(ot::ReadAll(copy()), "{\n  \"version\": 1,\n  \"entries\": [],\n  \"hash\": \"h2\",\n  \"seen\": \"2026-12-17T03:04:05.5Z\"\n}\n");

  auto noHash = cache_->Put(HostsAddress(), "", layer);
  ASSERT_TRUE(noHash);
  EXPECT_EQ(noHash.message(), "the cached layer hosts/everywhere.json has no hash");
  EXPECT_TRUE(base::Is(noHash, ErrInvalidStoredLayer));
  // The missing hash is noticed before the file is touched, so the copy from the second Put is
  // still there.
  EXPECT_EQ((*cache_->Get(HostsAddress()))->Hash, "h2") << "nothing written";
}

TEST_F(CacheTest, DamagedCopiesCountAsNone) {
  // A valid start shared by most rows, so that such a row fails for the one thing it gets wrong,
  // for instance a hash that is null or a time that does not parse.
  const std::string ok = R"("version":1,"entries":[1])";
  for (const std::string& bytes : std::vector<std::string>{
           "{" + ok + R"(,"seen":"2026-01-01T00:00:00Z"})",
           "{" + ok + R"(,"hash":"","seen":"2026-01-01T00:00:00Z"})",
           "{" + ok + R"(,"hash":null,"seen":"2026-01-01T00:00:00Z"})",
           "{" + ok + R"(,"hash":7,"seen":"2026-01-01T00:00:00Z"})",
           "{" + ok + R"(,"hash":"h"})",
           "{" + ok + R"(,"hash":"h","seen":"yesterday"})",
           "{" + ok + R"(,"hash":"h","seen":1})",
           "{" + ok + R"(,"hash":"h","seen":"2026-01-01T00:00:00Z")",
           "{\"version\":2,\"hash\":\"h\",\"seen\":\"2026-01-01T00:00:00Z\"}",
           "\xEF\xBB\xBF{" + ok + R"(,"hash":"h","seen":"2026-01-01T00:00:00Z"})",
           std::string("\0\0\0\0", 4),
       }) {
    ot::WriteRaw(copy(), bytes);
    auto got = cache_->Get(HostsAddress());
    // The outer result must be a success with nothing in it: damage is not reported as an error.
    ASSERT_TRUE(got) << bytes;
    EXPECT_FALSE(got->has_value()) << bytes;
    EXPECT_EQ(ot::ReadAll(copy()), bytes) << "a read changed the file";
  }
  // An unknown member does no harm, and a time with an offset is accepted: midnight at +02:00 is
  // 22:00 UTC on the day before.
  ot::WriteRaw(copy(), "{" + ok + R"(,"hash":"h","seen":"2026-01-01T00:00:00+02:00","more":{}})");
  auto fine = cache_->Get(HostsAddress());
  ASSERT_TRUE(fine && fine->has_value());
  EXPECT_EQ((*fine)->Seen, *base::ParseRFC3339("2025-12-31T22:00:00Z"));
  // A damaged copy is replaced by the next Put.
  ot::WriteRaw(copy(), "garbage");
  // Put does not look at the old content, so garbage cannot stop it.
  ASSERT_FALSE(cache_->Put(HostsAddress(), "h", RawLayer{}));
  EXPECT_TRUE(cache_->Get(HostsAddress())->has_value());
}

TEST_F(CacheTest, HeldChangesUpdateAndClear) {
  auto empty = cache_->Held(HostsAddress());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // An edit's error is given unchanged, and nothing is written.
  const base::Error refused = base::New("refused");
  EXPECT_EQ(cache_->Update(HostsAddress(), [&](const Change&) -> base::Result<Change> { return base::Unexpected(refused); }),
            refused);
  EXPECT_FALSE(std::filesystem::exists(held()));
  // An empty change removes the file, also when there is none.
  EXPECT_FALSE(cache_->Update(HostsAddress(), [](const Change& c) -> base::Result<Change> { return c; }));
  EXPECT_FALSE(std::filesystem::exists(held()));

  ASSERT_FALSE(cache_->Update(HostsAddress(), [](const Change& c) -> base::Result<Change> {
    EXPECT_TRUE(c.empty());
    return cacheChange({R"({ "id" : "a" })"}, {R"({"id": "z"})"});
  }));
  // No hash or time here: writeHeld passes no extra members, which sets this file apart from a
  // copy.
  EXPECT_EQ(ot::ReadAll(held()),
            "{\n  \"version\": 1,\n  \"entries\": [\n    {\"id\":\"a\"}\n  ],\n  \"removals\": [\n    {\"id\":\"z\"}\n  ]\n}\n");
  EXPECT_EQ(*cache_->Held(HostsAddress()), cacheChange({R"({"id":"a"})"}, {R"({"id":"z"})"}));
  // The edit itself succeeds, but its entry is not valid JSON. Update compacts the lists before it
  // writes, so the error comes early and the change stored before stays as it was.
  auto bad = cache_->Update(HostsAddress(), [](const Change&) -> base::Result<Change> { return cacheChange({"{"}); });
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.message().starts_with("entries[0] is not valid JSON: ")) << bad.message();
  EXPECT_EQ(*cache_->Held(HostsAddress()), cacheChange({R"({"id":"a"})"}, {R"({"id":"z"})"}));
  ASSERT_FALSE(cache_->Update(HostsAddress(), [](const Change&) -> base::Result<Change> { return Change{}; }));
  EXPECT_FALSE(std::filesystem::exists(held()));
  // Closing the lock leaves its file on disk; just the held change is removed.
  EXPECT_TRUE(std::filesystem::exists(dir() + "/.lock"));
  // The copy and the held change are two files.
  EXPECT_FALSE(std::filesystem::exists(copy()));

  // Empty functions are passed on purpose. The address is checked first, so they are not called;
  // calling an empty std::function would throw.
  EXPECT_TRUE(base::Is(cache_->Update(Address{"x", Scope::device, ""}, {}), ErrInvalidStoredLayerAddress));
  EXPECT_TRUE(base::Is(cache_->Held(Address{"X", Scope::everywhere, ""}).error(), ErrInvalidStoredLayerAddress));
  EXPECT_TRUE(base::Is(cache_->Get(Address{"x", Scope::platform, ""}).error(), ErrInvalidStoredLayerAddress));
  EXPECT_TRUE(base::Is(cache_->Put(Address{"x", Scope::base, ""}, "h", {}), ErrInvalidStoredLayerAddress));
  EXPECT_TRUE(base::Is(cache_->Promote(base::Background(), Address{"", Scope::everywhere, ""}, {}),
                       ErrInvalidStoredLayerAddress));
  // The refused addresses have left no files or folders behind.
  EXPECT_EQ(ot::Names(dir()), (std::vector<std::string>{".lock", "hosts"}));
  EXPECT_TRUE(ot::Names(dir() + "/hosts").empty());
}

TEST_F(CacheTest, Promote) {
  int sent = 0;
  auto ended = base::WithCancel(base::Background());
  // Ended before its first use, so a Promote that consults this context has to fail.
  ended.cancel();
  auto count = [&](const base::Context&, const Change&) -> base::Error {
    ++sent;
    return {};
  };
  // Nothing held: nothing sent, the context not asked.
  EXPECT_FALSE(cache_->Promote(ended.ctx, HostsAddress(), count));
  EXPECT_EQ(sent, 0);
  ASSERT_FALSE(cache_->Update(HostsAddress(), [](const Change&) -> base::Result<Change> { return cacheChange({"1"}); }));
  // With a change held the context is consulted, and before the send, so the counter stays at 0.
  EXPECT_EQ(cache_->Promote(ended.ctx, HostsAddress(), count), ended.ctx.Err());
  EXPECT_EQ(sent, 0);

  // A failed send keeps the change.
  const base::Error down = base::New("server down");
  EXPECT_EQ(cache_->Promote(base::Background(), HostsAddress(),
                            [&](const base::Context&, const Change&) -> base::Error { return down; }),
            down);
  EXPECT_TRUE(std::filesystem::exists(held()));

  Change got;
  EXPECT_FALSE(cache_->Promote(base::Background(), HostsAddress(), [&](const base::Context&, const Change& c) {
    got = c;
    return base::Error();
  }));
  EXPECT_EQ(got, cacheChange({"1"}));
  EXPECT_FALSE(std::filesystem::exists(held()));

  // Edited while it was being sent: the newer change stays.
  ASSERT_FALSE(cache_->Update(HostsAddress(), [](const Change&) -> base::Result<Change> { return cacheChange({"2"}); }));
  // The send calls Update on the same cache, which works because Promote holds no lock at this
  // point. Promote read a file with entry 2, but finds one with 2 and 3 when it comes to clear it,
  // and so leaves it alone.
  EXPECT_FALSE(cache_->Promote(base::Background(), HostsAddress(), [&](const base::Context&, const Change&) {
    return cache_->Update(HostsAddress(), [](const Change& c) -> base::Result<Change> {
      Change next = c;
      next.Entries.push_back(Raw{"3"});
      return next;
    });
  }));
  // Entry 2 is still held although it was delivered, so the next Promote sends it again together
  // with 3.
  EXPECT_EQ(*cache_->Held(HostsAddress()), cacheChange({"2", "3"}));
  // Removed by someone else meanwhile: nothing to clear, no error.
  EXPECT_FALSE(cache_->Promote(base::Background(), HostsAddress(), [&](const base::Context&, const Change&) {
    // Deletes the file behind the cache's back; Promote then sees that it does not exist and skips
    // the removal.
    std::filesystem::remove(held());
    return base::Error();
  }));
  EXPECT_FALSE(std::filesystem::exists(held()));
}

TEST_F(CacheTest, DamagedHeldChangesAreRefusedAndKept) {
  const std::string held = this->held();
  struct Row {
    std::string bytes, tail;
  };
  // The tail is what follows the path in the error message, so a row also fixes the reason given
  // for the refusal.
  const std::vector<Row> rows = {
      {"[1,2]", " is not a JSON object"},
      {"{\"entries\":[1", " is not a JSON object"},
      {"{\"entries\":{}}", ": entries is not an array"},
      {"{\"version\":3}", " has version 3, but this Jov reads only version 1, so a newer Jov probably wrote it"},
      {"{\"entries\":[" + std::string(5000, '{') + "]}", " is not a JSON object"},
      {"\xEF\xBB\xBF{\"entries\":[1]}", " is not a JSON object"},
      {"{\"entries\":[1]} trailing", " is not a JSON object"},
      {"{\"entries\":[1]", " is not a JSON object"},
      {"\xff\xfe", " is not a JSON object"},
  };
  for (const auto& r : rows) {
    ot::WriteRaw(held, r.bytes);
    // One text serves for Held, Update and Promote, because they all read the file through
    // readHeld.
    const std::string want = "the held change " + held + r.tail;
    auto h = cache_->Held(HostsAddress());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), want);
    EXPECT_TRUE(base::Is(h.error(), ErrInvalidStoredLayerFile));
    bool edited = false;
    base::Error u = cache_->Update(HostsAddress(), [&](const Change&) -> base::Result<Change> {
      edited = true;
      // An empty change would delete the file if the edit were run, and the comparison of bytes
      // below would then fail too.
      return Change{};
    });
    EXPECT_EQ(u.message(), want);
    EXPECT_FALSE(edited);
    bool sent = false;
    EXPECT_EQ(cache_->Promote(base::Background(), HostsAddress(),
                              [&](const base::Context&, const Change&) {
                                sent = true;
                                return base::Error();
                              })
                  .message(),
              want);
    EXPECT_FALSE(sent);
    EXPECT_EQ(ot::ReadAll(held), r.bytes);
  }
  // A held change that cannot be read at all (a folder in its place).
  std::filesystem::remove(held);
  // A folder exists but cannot be read as a file, so this takes the path of a failed read and not
  // that of a missing file.
  std::filesystem::create_directories(held);
  auto h = cache_->Held(HostsAddress());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "the held change " + held + " cannot be read: read " + held + ": is a directory");
  EXPECT_TRUE(base::Is(h.error(), ErrInvalidStoredLayerFile));
}

TEST_F(CacheTest, LockFailureIsReported) {
  // A plain file where the cache directory should be makes it impossible to create the lock file
  // beneath it.
  ot::WriteRaw(tmp_.path() + "/plain", "x");
  auto cache = NewCache(tmp_.path() + "/plain");
  base::Error err = cache->Update(HostsAddress(), [](const Change&) -> base::Result<Change> { return Change{}; });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("lock cache " + tmp_.path() + "/plain: creating process lock directory: "))
      << err.message();
  // Released on the way out: the next one fails the same way, without a hang.
  EXPECT_EQ(cache->Update(HostsAddress(), {}).message(), err.message());
}

TEST_F(CacheTest, SecondProcessWaitsForTheFirstUpdate) {
  const std::string dir = this->dir();
  ot::Child first([dir](ot::Child& self) {
    auto c = NewCache(dir);
    base::Error err = c->Update(HostsAddress(), [&](const Change& held) -> base::Result<Change> {
      // Sent from inside the edit, so the lock is held when the parent hears of it, and it stays
      // held until the parent answers.
      self.Send("editing");
      (void)self.Recv();
      Change next = held;
      next.Entries.push_back(Raw{"\"first\""});
      return next;
    });
    return err ? 1 : 0;
  });
  // Waiting for this message before starting the second update fixes which of the two goes first.
  ASSERT_EQ(first.Recv(), "editing");
  Change seen;
  std::atomic<bool> done{false};
  std::thread second([&] {
    EXPECT_FALSE(cache_->Update(HostsAddress(), [&](const Change& held) -> base::Result<Change> {
      seen = held;
      Change next = held;
      next.Entries.push_back(Raw{"\"second\""});
      return next;
    }));
    done = true;
  });
  // Gives the second thread time to run into the lock. A slow start cannot make the check fail,
  // since the first edit does not end before "go" is sent.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load()) << "the second edit ran while the first held the lock";
  first.Send("go");
  second.join();
  EXPECT_EQ(first.Wait(), 0);
  // The second edit was given the first one's entry, so Update reads the file after it has the
  // lock and not before.
  EXPECT_EQ(seen, cacheChange({"\"first\""}));
  EXPECT_EQ(*cache_->Held(HostsAddress()), cacheChange({"\"first\"", "\"second\""}));
}

TEST_F(CacheTest, TwoCachesInOneProcessExcludeEachOther) {
  // A second Cache has its own mu_, so the lock file alone must keep the two threads apart.
  auto other = NewCache(dir());
  std::atomic<int> inside{0}, most{0};
  auto bump = [&](Cache& c, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_FALSE(c.Update(HostsAddress(), [&](const Change& held) -> base::Result<Change> {
        // Counts the edits running at this moment and keeps the highest count; with proper
        // exclusion it does not go above 1.
        most = std::max(most.load(), ++inside);
        Change next = held;
        // The new entry is the number of entries found. Two edits that started from the same file
        // would add the same number, and one of them would be lost, so the run 0 to 39 shows that
        // each built on the one before.
        next.Entries.push_back(Raw{std::to_string(held.Entries.size())});
        --inside;
        return next;
      }));
    }
  };
  std::thread a([&] { bump(*cache_, 20); });
  std::thread b([&] { bump(*other, 20); });
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
  auto h = cache_->Held(HostsAddress());
  ASSERT_TRUE(h);
  ASSERT_EQ(h->Entries.size(), 40u) << "an edit was lost";
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(h->Entries[i].text, std::to_string(i));
}

// Two processes add 200 distinct entries each and promote now and then;
// every entry ends up held or delivered. An entry may be delivered twice
// only when an edit landed while the first delivery was being sent (the
// changed file then stays, on purpose); nothing is ever lost.
TEST_F(CacheTest, HeldChangesAcrossProcessesAreNeverLost) {
  const std::string dir = this->dir();
  const std::string logPath = tmp_.path() + "/log";
  constexpr int kUpdates = 200;
  // Builds the body of one child process. Its exit code tells what failed: 1 for an update, 2 for
  // a promote.
  auto worker = [dir, logPath](int p) {
    return [dir, logPath, p](ot::Child&) {
      // Opened for appending, so a line from one process goes to the end of the file and does not
      // overwrite a line of the other. The position of a line can then serve as a common clock.
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      auto line = [log](const std::string& l) { return ::write(log, (l + "\n").data(), l.size() + 1) > 0; };
      auto c = NewCache(dir);
      // A fixed seed per process repeats the same choices in each run, while the two processes
      // choose differently.
      std::mt19937 rng(1234 + p);
      int promotes = 0;
      for (int k = 0; k < kUpdates; ++k) {
        // Process and counter together, such as 0.17, make an entry unique across both processes.
        const std::string entry = std::to_string(p) + "." + std::to_string(k);
        base::Error err = c->Update(HostsAddress(), [&](const Change& held) -> base::Result<Change> {
          line("U " + entry);  // under the lock: the log has the true order
          Change next = held;
          next.Entries.push_back(Raw{"\"" + entry + "\""});
          return next;
        });
        if (err) return 1;
        line("W " + entry);  // the write lies between the U and W lines
        if (rng() % 4 == 0) {
          const std::string id = std::to_string(p) + "/" + std::to_string(promotes++);
          // B is logged before Promote starts and E after it returns, so its first read and its
          // clearing step lie between the two lines.
          line("B " + id);
          err = c->Promote(base::Background(), HostsAddress(), [&](const base::Context&, const Change& held) {
            std::string l = "S " + id;
            // Strips the quotes, so that the entry reads as it does in the U and W lines: the five
            // characters of "0.1" become 0.1.
            for (const auto& e : held.Entries) l += " " + e.text.substr(1, e.text.size() - 2);
            line(l);
            return base::Error();
          });
          line("E " + id);
          if (err) return 2;
        }
      }
      ::close(log);
      return 0;
    };
  };
  // Both children are started before either is waited for, so that they compete for the same held
  // change.
  ot::Child a(worker(0)), b(worker(1));
  ASSERT_EQ(a.Wait(), 0);
  ASSERT_EQ(b.Wait(), 0);

  // The log: line number of each event.
  std::istringstream log(ot::ReadAll(logPath));
  std::string l;
  std::map<std::string, size_t> begin, end;
  std::map<std::string, std::pair<size_t, size_t>> updates;  // entry -> its U and W lines
  std::map<std::string, std::vector<std::string>> deliveries;  // entry -> promote ids
  for (size_t n = 0; std::getline(log, l); ++n) {
    std::istringstream f(l);
    std::string kind, id;
    f >> kind >> id;
    if (kind == "U") updates[id].first = n;
    if (kind == "W") updates[id].second = n;
    if (kind == "B") begin[id] = n;
    if (kind == "E") end[id] = n;
    // The words after the promote's id are the entries it sent; an entry found in several S lines
    // collects several ids.
    if (kind == "S") {
      for (std::string e; f >> e;) deliveries[e].push_back(id);
    }
  }
  // Some update's write may have landed between the promote's first read
  // and its clearing step.
  // So may the other process's promote: both may read and send the same
  // change, and its clearing step is an edit of the file too.
  auto editedDuring = [&](const std::string& id) {
    for (const auto& [entry, u] : updates) {
      if (u.first < end[id] && u.second > begin[id]) return true;
    }
    for (const auto& [other, b] : begin) {
      // The first two characters, such as 0/ and 1/, tell the processes apart, so a promote is not
      // compared with those of its own process.
      if (other.substr(0, 2) != id.substr(0, 2) && b < end[id] && end[other] > begin[id]) return true;
    }
    return false;
  };
  // Read after both processes have ended, so this is the final state that the deliveries are
  // weighed against.
  auto h = cache_->Held(HostsAddress());
  ASSERT_TRUE(h);
  std::set<std::string> held;
  for (const auto& e : h->Entries) held.insert(e.text.substr(1, e.text.size() - 2));
  ASSERT_EQ(held.size(), h->Entries.size()) << "an entry is held twice";
  EXPECT_FALSE(begin.empty()) << "the run promoted nothing";
  for (int p = 0; p < 2; ++p) {
    for (int k = 0; k < kUpdates; ++k) {
      const std::string e = std::to_string(p) + "." + std::to_string(k);
      const auto& d = deliveries[e];
      // An entry that is neither held nor delivered has vanished, which is the failure this test
      // looks for.
      EXPECT_TRUE(held.count(e) || !d.empty()) << e << " was lost";
      // Every delivery but the last must have left the change in place,
      // which only an edit during its send does; likewise a delivery of
      // an entry still held.
      for (size_t i = 0; i + 1 < d.size(); ++i) EXPECT_TRUE(editedDuring(d[i])) << e << " delivered twice by " << d[i];
      // If the entry is still held, its last delivery did not clear it either, so an edit must
      // have overlapped that one as well.
      if (held.count(e) && !d.empty()) {
        EXPECT_TRUE(editedDuring(d.back())) << e << " delivered and still held";
      }
    }
  }
}

}  // namespace
}  // namespace internal::overlay
