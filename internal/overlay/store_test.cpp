/*
 * Drives the file-backed store through its public interface against a real temporary folder, and
 * checks the bytes on disk beside the returned values. StoreTest gives each test a fresh folder
 * and store; storeLayer builds layers from raw JSON texts, and Heard records announcements. Many
 * tests write the file directly between calls, playing another process, and then check which call
 * notices. Others make writes fail at chosen steps or run child processes that share one folder.
 */
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "internal/overlay/fixture_test.h"
#include "internal/overlay/overlay.h"
#include "internal/overlay/storedfile.h"

namespace internal::overlay {
namespace {

using base::json::Raw;
namespace ot = internal::overlay::testing;

// The store hashes a missing file as no bytes, so this is what Get returns before a first Put and
// what that Put may expect.
const Hash kNoFile = HashBytes("");

// The texts go in unchecked and uncompacted, so a test can hand the store odd spacing or broken
// JSON such as "{".
RawLayer storeLayer(std::vector<std::string> entries, std::vector<std::string> removals = {}) {
  RawLayer l;
  for (auto& e : entries) l.Entries.push_back(Raw{std::move(e)});
  for (auto& r : removals) l.Removals.push_back(Raw{std::move(r)});
  return l;
}

// Compares exact text, so spacing, escapes and the spelling of numbers all count.
std::vector<std::string> storeTexts(const std::vector<Raw>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.text);
  return out;
}

// What the subscribers heard, in order.
struct Heard {
  std::mutex mu;
  std::vector<std::pair<Address, Hash>> calls;
  // The function holds a pointer to this object, which must therefore outlive the subscription.
  // Subscribers run on the thread that called the store, so a test may read calls directly once
  // that call has returned.
  SubscriberFunc fn() {
    return [this](const Address& a, const Hash& h) {
      std::lock_guard l(mu);
      calls.emplace_back(a, h);
    };
  }
  size_t size() {
    std::lock_guard l(mu);
    return calls.size();
  }
};

class StoreTest : public ::testing::Test {
 protected:
  std::string file(const Address& a = HostsAddress()) const { return dir() + "/" + layerFileName(a); }
  const std::string& dir() const { return tmp_.path(); }
  ot::TempDir tmp_;
  // Declared after tmp_ because members are initialised in that order and this one uses its path.
  // The overlay folder is not created here; the first successful Put makes it.
  std::shared_ptr<Store> store_ = NewStore(tmp_.path() + "/overlay");

 public:
  std::string dirOverlay() const { return tmp_.path() + "/overlay"; }
  std::string path(const Address& a = HostsAddress()) const { return dirOverlay() + "/" + layerFileName(a); }
};

TEST_F(StoreTest, NewLayerThenPutWithTheHashOfNoFile) {
  auto got = store_->Get(HostsAddress());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->hash, kNoFile);
  EXPECT_EQ(got->layer.Name, "hosts/everywhere.json");
  EXPECT_EQ(got->layer.Origin, Origin::stored);
  EXPECT_EQ(got->layer.Scope, Scope::everywhere);
  EXPECT_TRUE(got->layer.Entries.empty() && got->layer.Removals.empty() && !got->layer.Silent);
  EXPECT_FALSE(std::filesystem::exists(dirOverlay())) << "a read makes nothing";

  const std::string host =
      R"({"id":"host:0190a0e4-7c2b-7d3e-9f41-2a6b8c0d1e2f",  "label":"build box","endpoints":[ "ssh://build.lan" ]})";
  // Expecting the hash of no bytes makes this a create: had a file with content appeared since the
  // Get, the Put would be refused as stale.
  auto put = store_->Put(HostsAddress(), kNoFile, storeLayer({host}));
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(ot::ReadAll(path()), ot::Golden("one_host.json"));
  EXPECT_EQ(*put, HashBytes(ot::Golden("one_host.json")));
  // The kind folder is open to its owner alone. The mask keeps the nine permission bits and drops
  // the special ones.
  EXPECT_EQ(std::filesystem::status(dirOverlay() + "/hosts").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The final name stands alone, so the write left no temporary file behind.
  EXPECT_EQ(ot::Names(dirOverlay() + "/hosts"), std::vector<std::string>{"everywhere.json"});

  auto again = store_->Get(HostsAddress());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hash, *put);
  // The spaces doubled or added in the input are gone, while the order of the members is kept.
  EXPECT_EQ(storeTexts(again->layer.Entries),
            std::vector<std::string>{R"({"id":"host:0190a0e4-7c2b-7d3e-9f41-2a6b8c0d1e2f","label":"build box","endpoints":["ssh://build.lan"]})"});

  // Platform layers live beside it.
  const Address linux{"hosts", Scope::platform, "linux"};
  ASSERT_TRUE(store_->Put(linux, "", storeLayer({R"({"id":"a"})", R"({"id":"b"})"}, {R"({ "id" : "c" })"})));
  EXPECT_EQ(ot::ReadAll(path(linux)), ot::Golden("with_removals.json"));
}

TEST_F(StoreTest, StaleAndUnchangedPuts) {
  Heard heard;
  auto cancel = store_->Subscribe(heard.fn());
  auto first = store_->Put(HostsAddress(), "", storeLayer({"1"}));
  ASSERT_TRUE(first);
  // One announcement, not two: the Put's own read is the first sight of the address and stays
  // silent, and the write is then announced.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard.calls[0], std::make_pair(HostsAddress(), *first));
  const std::string before = ot::ReadAll(path());

  // A wrong hash: refused with the hash on disk, nothing written.
  auto stale = store_->Put(HostsAddress(), kNoFile, storeLayer({"2"}));
  ASSERT_FALSE(stale);
  auto* se = base::As<StaleError>(stale.error());
  ASSERT_NE(se, nullptr) << stale.error().message();
  EXPECT_EQ(se->Current, HashBytes(before));
  EXPECT_EQ(stale.error().message(), "stored layer changed since it was read, and its hash is now " + HashBytes(before));
  EXPECT_EQ(ot::ReadAll(path()), before);

  // What is on disk already: the same hash, no write, no announcement.
  struct stat st1 {}, st2 {};
  ::stat(path().c_str(), &st1);
  // " 1 " compacts to "1", so the encoded file equals the one on disk and the store returns before
  // writing.
  auto same = store_->Put(HostsAddress(), *first, storeLayer({" 1 "}));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  ::stat(path().c_str(), &st2);
  // An atomic write renames a new file into place, which would show as another inode number; the
  // same number means that no write took place.
  EXPECT_EQ(st1.st_ino, st2.st_ino) << "the file was replaced";
  EXPECT_EQ(heard.size(), 1u);

  // An empty expected hash writes whatever the file holds.
  auto blind = store_->Put(HostsAddress(), "", storeLayer({"3"}));
  ASSERT_TRUE(blind);
  EXPECT_EQ(storeTexts(store_->Get(HostsAddress())->layer.Entries), std::vector<std::string>{"3"});
  // The refused Put and the unchanged one added nothing; the second call heard is the blind write.
  EXPECT_EQ(heard.size(), 2u);
  cancel();
}

TEST_F(StoreTest, LooserReadingAndMembersKeptThroughPuts) {
  // Looser than what the store writes: no version, a null for entries, and two members that mean
  // nothing to the store.
  ot::WriteRaw(path(), R"({"entries": null, "removals": [], "zeta": {"deep": [1, {"x": "\u00e9"}]}, "alpha": 1})");
  auto got = store_->Get(HostsAddress());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->layer.Entries.empty() && got->layer.Removals.empty());
  Hash h = got->hash;
  // Each round expects the hash that the last one returned. Three rounds show that the unknown
  // members survive repeated rewriting and not just the first.
  for (int i = 0; i < 3; ++i) {
    auto put = store_->Put(HostsAddress(), h, storeLayer({"{\"n\": " + std::to_string(i) + "}"}));
    ASSERT_TRUE(put) << put.error().message();
    h = *put;
  }
  EXPECT_EQ(ot::ReadAll(path()), ot::Golden("kept_members.json"));
  auto back = store_->Get(HostsAddress());
  ASSERT_TRUE(back);
  EXPECT_EQ(storeTexts(back->layer.Entries), std::vector<std::string>{R"({"n":2})"});
}

TEST_F(StoreTest, HandWrittenFileRoundTrip) {
  // Odd spacing, escapes, exact numbers and members this build does not know.
  const std::string hand =
      "{ \"entries\" :[\n\t{ \"id\":\"a\" , \"label\" : \"caf\\u00e9 <&>\", \"n\": 1.50e+2 },\r\n"
      "  {\"id\":\"b\",\"label\":\"two\"} ,{\"id\":\"c\",\"x\":[ -0, 1e400 ]}],\n"
      "  \"removals\":[{\"id\":\"gone\"}], \"note\": \"hi \\\"there\\\"\", \"later\" : { \"a\" :[ ] } , \"version\":1 }";
  ot::WriteRaw(path(), hand);
  auto got = store_->Get(HostsAddress());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->layer.Entries.size(), 3u);
  RawLayer edit = got->layer;
  // Changes the middle entry alone, so a difference in its neighbours would come from the store.
  edit.Entries[1] = Raw{R"({"id":"b","label":"changed"})"};
  Heard heard;
  auto cancel = store_->Subscribe(heard.fn());
  auto put = store_->Put(HostsAddress(), got->hash, edit);
  ASSERT_TRUE(put) << put.error().message();
  // The Get above was the first sight of the file, before anyone subscribed, so the write is the
  // one thing to hear.
  EXPECT_EQ(heard.size(), 1u);
  const std::string written = ot::ReadAll(path());
  EXPECT_EQ(written,
            "{\n  \"version\": 1,\n  \"entries\": [\n"
            "    {\"id\":\"a\",\"label\":\"caf\\u00e9 <&>\",\"n\":1.50e+2},\n"
            "    {\"id\":\"b\",\"label\":\"changed\"},\n"
            "    {\"id\":\"c\",\"x\":[-0,1e400]}\n  ],\n"
            "  \"removals\": [\n    {\"id\":\"gone\"}\n  ],\n"
            "  \"later\": {\n    \"a\": []\n  },\n"
            "  \"note\": \"hi \\\"there\\\"\"\n}\n");
  // The same layer again: nothing written, nothing announced.
  struct stat st1 {}, st2 {};
  ::stat(path().c_str(), &st1);
  auto second = store_->Put(HostsAddress(), *put, edit);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *put);
  ::stat(path().c_str(), &st2);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_EQ(ot::ReadAll(path()), written);
  cancel();
}

TEST_F(StoreTest, DamagedFilesAreNeverOverwritten) {
  const std::string valid = encodeStoredFile(std::vector<Raw>{Raw{R"({"id":"a","label":"x"})"}}, {}, {});
  struct Row {
    std::string name, bytes, err;
  };
  const std::string nm = "hosts/everywhere.json";
  // The rows break the file at different depths: bytes that are no JSON object, a version this
  // code does not read, a member of the wrong type, and nesting too deep to accept. The empty file
  // has the same hash as a missing one, but it exists and so has to decode.
  const std::vector<Row> rows = {
      {"truncated", valid.substr(0, valid.size() / 2), nm + " is not a JSON object"},
      {"garbage", "\x01\x02garbage\xff", nm + " is not a JSON object"},
      {"bom", "\xEF\xBB\xBF" + valid, nm + " is not a JSON object"},
      {"trailing", valid + "x", nm + " is not a JSON object"},
      {"empty", "", nm + " is not a JSON object"},
      {"version 2", R"({"version": 2, "entries": []})",
       nm + " has version 2, but this Jov reads only version 1, so a newer Jov probably wrote it"},
      {"entries object", R"({"entries": {}})", nm + ": entries is not an array"},
      {"deep", "{\"entries\":[" + std::string(10000, '[') + std::string(10000, ']') + "]}", nm + " is not a JSON object"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ot::WriteRaw(path(), r.bytes);
    Heard heard;
    auto cancel = store_->Subscribe(heard.fn());
    auto got = store_->Get(HostsAddress());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.err);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidStoredLayerFile));
    // Its hash was still observed: announced when it differs from the last.
    const size_t afterGet = heard.size();
    // The empty hash rules out a stale refusal, so the error has to come from decoding the file
    // that is there.
    auto put = store_->Put(HostsAddress(), "", storeLayer({"1"}));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), r.err);
    EXPECT_EQ(ot::ReadAll(path()), r.bytes) << "a damaged file was overwritten";
    EXPECT_EQ(heard.size(), afterGet) << "the Put saw what the Get saw";
    EXPECT_EQ(ot::Names(dirOverlay() + "/hosts"), std::vector<std::string>{"everywhere.json"});
    cancel();
  }
}

TEST_F(StoreTest, ReplacedBehindTheStoresBack) {
  Heard a, b;
  auto ca = store_->Subscribe(a.fn());
  auto cb = store_->Subscribe(b.fn());
  // The first sight of a file announces nothing, even one that exists.
  ot::WriteRaw(path(), R"({"entries":[1]})");
  ASSERT_TRUE(store_->Get(HostsAddress()));
  EXPECT_EQ(a.size(), 0u);
  // Another process replaces it: the next Get, Put or List tells everyone.
  ot::WriteRaw(path(), R"({"entries":[2]})");
  auto got = store_->Get(HostsAddress());
  ASSERT_TRUE(got);
  EXPECT_EQ(storeTexts(got->layer.Entries), std::vector<std::string>{"2"});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a.calls[0].second, HashBytes(R"({"entries":[2]})"));
  // Both subscribers hear the same changes with the same hashes, in the same order.
  EXPECT_EQ(b.calls, a.calls);
  ASSERT_TRUE(store_->Get(HostsAddress()));
  EXPECT_EQ(a.size(), 1u) << "an unchanged file is announced once";

  ot::WriteRaw(path(), R"({"entries":[3]})");
  // The expected hash belongs to [2] while the file now holds [3]. The Put is refused, yet the
  // change it noticed is announced, which brings the count to 2.
  auto stale = store_->Put(HostsAddress(), got->hash, storeLayer({"9"}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(base::As<StaleError>(stale.error())->Current, HashBytes(R"({"entries":[3]})"));
  EXPECT_EQ(a.size(), 2u);

  // A Put noticing a change and then writing announces both, in order.
  ot::WriteRaw(path(), R"({"entries":[4]})");
  auto put = store_->Put(HostsAddress(), "", storeLayer({"5"}));
  ASSERT_TRUE(put);
  ASSERT_EQ(a.size(), 4u);
  // The outside change to [4] comes before the store's own write. In the other order a subscriber
  // would be left holding a hash that is no longer on disk.
  EXPECT_EQ(a.calls[2].second, HashBytes(R"({"entries":[4]})"));
  EXPECT_EQ(a.calls[3].second, *put);

  // The file removed: its hash is that of no bytes.
  std::filesystem::remove(path());
  // List visits the files that exist, so it says nothing about the one removed. The Get that
  // follows finds it gone, and the two calls together add one announcement.
  ASSERT_TRUE(store_->List());
  ASSERT_TRUE(store_->Get(HostsAddress()));
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a.calls[4].second, kNoFile);

  ot::WriteRaw(path(), R"({"entries":[6]})");
  ASSERT_TRUE(store_->List());
  // This time the file exists again, so List alone is enough to notice it.
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(b.size(), 6u);
  ca();
  cb();
}

TEST_F(StoreTest, SubscribersRunAfterTheLockInOrderAndByHandle) {
  std::vector<std::string> order;
  // Subscribed twice below, to show that two subscriptions of one function are kept and cancelled
  // apart.
  auto fn = [&](const Address&, const Hash&) { order.push_back("twice"); };
  auto c1 = store_->Subscribe(fn);
  auto c2 = store_->Subscribe([&](const Address& a, const Hash&) {
    order.push_back("reader");
    // The store is free again: a subscriber may call it.
    EXPECT_TRUE(store_->Get(a));
  });
  auto c3 = store_->Subscribe(fn);
  ASSERT_TRUE(store_->Put(HostsAddress(), "", storeLayer({"1"})));
  EXPECT_EQ(order, (std::vector<std::string>{"twice", "reader", "twice"}));
  c3();
  c3();  // a second call does nothing
  order.clear();
  ASSERT_TRUE(store_->Put(HostsAddress(), "", storeLayer({"2"})));
  // The third subscription is gone and the first remains. Had cancelling matched the function and
  // not the handle, the order could have been "reader", "twice".
  EXPECT_EQ(order, (std::vector<std::string>{"twice", "reader"}));
  c1();
  c2();
  order.clear();
  ASSERT_TRUE(store_->Put(HostsAddress(), "", storeLayer({"3"})));
  EXPECT_TRUE(order.empty());
  // A cancel that outlives its store does nothing.
  auto late = NewStore(dirOverlay())->Subscribe(fn);
  late();
}

TEST_F(StoreTest, SizeLimitIsExactlyOneMiB) {
  // One string entry sized so that the file is exactly the limit.
  const size_t frame = encodeStoredFile(std::vector<Raw>{Raw{"\"\""}}, {}, {}).size();
  const std::string fits = "\"" + std::string(kMaxStoredLayerBytes - frame, 'x') + "\"";
  auto put = store_->Put(HostsAddress(), "", storeLayer({fits}));
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(std::filesystem::file_size(path()), kMaxStoredLayerBytes);
  const std::string before = ot::ReadAll(path());

  // One character more than the text that fits: 1048577 bytes against 1048576.
  auto big = store_->Put(HostsAddress(), "", storeLayer({"\"" + std::string(kMaxStoredLayerBytes - frame + 1, 'x') + "\""}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "hosts/everywhere.json would be 1048577 bytes, which is more than the limit of 1048576");
  EXPECT_TRUE(base::Is(big.error(), ErrStoredLayerTooLarge));
  EXPECT_EQ(ot::ReadAll(path()), before);

  // A file that someone made larger still reads; the store only refuses to
  // write past the limit.
  ot::WriteRaw(path(), encodeStoredFile(std::vector<Raw>{Raw{"\"" + std::string(kMaxStoredLayerBytes, 'y') + "\""}}, {}, {}));
  auto got = store_->Get(HostsAddress());
  ASSERT_TRUE(got) << got.error().message();
  // The two extra bytes are the quotes around the string.
  EXPECT_EQ(got->layer.Entries[0].text.size(), kMaxStoredLayerBytes + 2);
}

TEST_F(StoreTest, InvalidInputTouchesNothing) {
  // The capital letter makes the kind invalid, and the address is refused before a path is built
  // from it.
  auto bad = store_->Get(Address{"Hosts", Scope::everywhere, ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidStoredLayerAddress));
  // This address fails on its scope: the kind is the one the other tests use.
  EXPECT_FALSE(store_->Put(Address{"hosts", Scope::device, ""}, "", storeLayer({"1"})));
  // The entries are valid and the first removal is not, so the message has to name the right list
  // as well as the right index.
  auto notJSON = store_->Put(HostsAddress(), "", storeLayer({"1"}, {"{", "2"}));
  ASSERT_FALSE(notJSON);
  EXPECT_TRUE(notJSON.error().message().starts_with("removals[0] is not valid JSON: ")) << notJSON.error().message();
  EXPECT_TRUE(base::Is(notJSON.error(), ErrInvalidStoredLayer));
  // The brackets balance, so it is the depth of 10000 and not the syntax that gets this refused.
  auto deep = store_->Put(HostsAddress(), "", storeLayer({std::string(10000, '[') + std::string(10000, ']')}));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message().starts_with("entries[0] is not valid JSON: ")) << deep.error().message();
  // Not even the store's folder was made, because addresses and JSON are checked before the file
  // work begins.
  EXPECT_FALSE(std::filesystem::exists(dirOverlay()));
}

TEST_F(StoreTest, KindFolderThatIsAFileOrALink) {
  ot::WriteRaw(dirOverlay() + "/hosts", "not a folder");
  auto got = store_->Get(HostsAddress());
  ASSERT_FALSE(got);
  // The text is the store's own "cannot be read" around the error of the failed open, so both the
  // layer and the full path can be found in it.
  EXPECT_EQ(got.error().message(), "hosts/everywhere.json cannot be read: open " + path() + ": " + dirOverlay() +
                                       "/hosts is not a directory");
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidStoredLayerFile));
  auto put = store_->Put(HostsAddress(), "", storeLayer({"1"}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), got.error().message());
  EXPECT_EQ(ot::ReadAll(dirOverlay() + "/hosts"), "not a folder");
  // List is more lenient than Get here: whatever is not a folder is passed over, so the result is
  // empty and not an error.
  auto list = store_->List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  // A kind folder that links elsewhere is followed, as any folder.
  std::filesystem::remove(dirOverlay() + "/hosts");
  std::filesystem::create_directories(dir() + "/elsewhere");
  std::filesystem::create_directory_symlink(dir() + "/elsewhere", dirOverlay() + "/hosts");
  ASSERT_TRUE(store_->Put(HostsAddress(), "", storeLayer({"1"})));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/elsewhere/everywhere.json"));
  EXPECT_EQ(store_->List()->size(), 1u);
  // A link to nowhere: nothing to read, and nothing can be written there.
  std::filesystem::remove(dirOverlay() + "/hosts");
  std::filesystem::create_directory_symlink(dir() + "/nowhere", dirOverlay() + "/hosts");
  auto dangling = store_->Get(HostsAddress());
  // Through the dangling link the file simply does not exist, which reads as a new, empty layer.
  ASSERT_TRUE(dangling);
  EXPECT_EQ(dangling->hash, kNoFile);
  auto w = store_->Put(HostsAddress(), "", storeLayer({"1"}));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("write hosts/everywhere.json: ")) << w.error().message();
}

TEST_F(StoreTest, ListSkipsWhatIsNotALayer) {
  EXPECT_TRUE(store_->List()->empty()) << "a missing store lists nothing";
  // Four of these names are layers. The others fail on their extension, an empty or capitalised
  // platform, a capitalised kind, a kind that starts with a digit, a file outside any kind folder,
  // or the name of a leftover temporary file.
  for (const auto& name : {"hosts/everywhere.json", "hosts/platform-linux.json", "hosts/platform-darwin.json",
                           "keymap/everywhere.json", "hosts/notes.txt", "hosts/platform-.json",
                           "hosts/platform-Linux.json", "Hosts/everywhere.json", "1x/everywhere.json",
                           "everywhere.json", "hosts/.everywhere.json.tmp-ab12"}) {
    // Each file holds its own name, so the hashes differ and a listing paired with the wrong file
    // would show.
    ot::WriteRaw(dirOverlay() + "/" + name, std::string("{\"entries\":[\"") + name + "\"]}");
  }
  // The name is that of a proper layer, so it gets past the name check and is skipped when it
  // cannot be read as a file.
  std::filesystem::create_directories(dirOverlay() + "/keymap/platform-x.json");  // a folder, not a file
  auto list = store_->List();
  ASSERT_TRUE(list) << list.error().message();
  // In address order, which is by kind, then scope, then platform; the directory itself promises
  // no order.
  std::vector<Listing> want = {
      {{"hosts", Scope::everywhere, ""}, HashBytes(R"({"entries":["hosts/everywhere.json"]})")},
      {{"hosts", Scope::platform, "darwin"}, HashBytes(R"({"entries":["hosts/platform-darwin.json"]})")},
      {{"hosts", Scope::platform, "linux"}, HashBytes(R"({"entries":["hosts/platform-linux.json"]})")},
      {{"keymap", Scope::everywhere, ""}, HashBytes(R"({"entries":["keymap/everywhere.json"]})")},
  };
  EXPECT_EQ(*list, want);
  // An unreadable kind folder is skipped; an unreadable store is a failure.
  if (::geteuid() != 0) {
    std::filesystem::permissions(dirOverlay() + "/keymap", std::filesystem::perms::none);
    EXPECT_EQ(store_->List()->size(), 3u);
    // Given back so that the next step fails on the store's folder alone and the temporary folder
    // can be removed afterwards.
    std::filesystem::permissions(dirOverlay() + "/keymap", std::filesystem::perms::owner_all);
    std::filesystem::permissions(dirOverlay(), std::filesystem::perms::none);
    auto failed = store_->List();
    // Restored before the assertion, because a failing ASSERT leaves the test at once and the
    // folder would stay locked.
    std::filesystem::permissions(dirOverlay(), std::filesystem::perms::owner_all);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "open " + dirOverlay() + ": permission denied");
  }
}

// The atomic write failing at each step, as a full disk or a crash would
// leave it: the old file whole, no temporary file, nothing announced.
base::Error storeFault(base::detail::AtomicWriteStep step, const std::string&);
// The step that should fail, set by the test before each Put; storeFault reads it during the
// write.
std::atomic<int> storeFaultStep{-1};
base::Error storeFault(base::detail::AtomicWriteStep step, const std::string&) {
  // Just the chosen step fails, so the steps before it really run and there is something to clean
  // up.
  if (int(step) == storeFaultStep.load()) return base::Errno(ENOSPC);
  return {};
}

TEST_F(StoreTest, InterruptedWriteLeavesTheOldFile) {
  auto first = store_->Put(HostsAddress(), "", storeLayer({"1"}));
  ASSERT_TRUE(first);
  const std::string before = ot::ReadAll(path());
  Heard heard;
  auto cancel = store_->Subscribe(heard.fn());
  base::detail::SetAtomicWriteFault(storeFault);
  const std::pair<base::detail::AtomicWriteStep, std::string> steps[] = {
      {base::detail::AtomicWriteStep::kWrite, "writing temporary file"},
      {base::detail::AtomicWriteStep::kSync, "syncing temporary file"},
      {base::detail::AtomicWriteStep::kRename, "renaming temporary file"},
  };
  for (const auto& [step, text] : steps) {
    storeFaultStep = int(step);
    // The same expected hash works in each round because the failed write before it left the file
    // alone. It also shows that the store did not record the hash of a write that failed.
    auto put = store_->Put(HostsAddress(), *first, storeLayer({"2"}));
    ASSERT_FALSE(put) << text;
    EXPECT_EQ(put.error().message(),
              "write hosts/everywhere.json: writing " + path() + ": " + text + ": no space left on device");
    EXPECT_EQ(ot::ReadAll(path()), before);
    EXPECT_EQ(ot::Names(dirOverlay() + "/hosts"), std::vector<std::string>{"everywhere.json"});
    EXPECT_EQ(heard.size(), 0u);
  }
  // The hook is not tied to this store, so it has to be taken out or later writes in this process
  // would go on failing at the last step chosen.
  base::detail::SetAtomicWriteFault(nullptr);
  // The hash still holds: the next Put with it goes through.
  ASSERT_TRUE(store_->Put(HostsAddress(), *first, storeLayer({"2"})));
  EXPECT_EQ(heard.size(), 1u);
  cancel();
}

TEST_F(StoreTest, StaleAcrossProcesses) {
  ASSERT_TRUE(store_->Put(HostsAddress(), "", storeLayer({"0"})));
  const std::string dir = dirOverlay();
  // Two writers read the layer; the listener subscribes and reads it too.
  auto writer = [dir](ot::Child& self) {
    auto s = NewStore(dir);
    auto got = s->Get(HostsAddress());
    if (!got) return 1;
    self.Send(got->hash);
    const std::string value = self.Recv();
    auto put = s->Put(HostsAddress(), got->hash, storeLayer({value}));
    if (put) {
      self.Send("ok " + *put);
    } else if (auto* st = base::As<StaleError>(put.error())) {
      self.Send("stale " + st->Current);
    } else {
      self.Send("error " + put.error().message());
    }
    return 0;
  };
  ot::Child a(writer), b(writer);
  // Reports everything heard so far after each Get. Its first Get records the starting hash in
  // silence, hence "ready 0"; without it the later change would itself be a first sight and go
  // unheard.
  ot::Child listener([dir](ot::Child& self) {
    auto s = NewStore(dir);
    std::vector<std::string> heard;
    auto cancel = s->Subscribe([&](const Address&, const Hash& h) { heard.push_back(h); });
    if (!s->Get(HostsAddress())) return 1;
    self.Send("ready " + std::to_string(heard.size()));
    for (int i = 0; i < 2; ++i) {
      (void)self.Recv();
      if (!s->Get(HostsAddress())) return 1;
      std::string line = "heard";
      for (const auto& h : heard) line += " " + h;
      self.Send(line);
    }
    cancel();
    return 0;
  });
  // Waiting for both hashes makes sure that both writers have read the layer before either of them
  // writes.
  const std::string hashA = a.Recv(), hashB = b.Recv();
  EXPECT_EQ(hashA, hashB);
  // The listener too must have seen the old file before the first write, or it would have no
  // earlier hash to compare with.
  EXPECT_EQ(listener.Recv(), "ready 0");
  a.Send("\"from a\"");
  const std::string gotA = a.Recv();
  ASSERT_TRUE(gotA.starts_with("ok ")) << gotA;
  b.Send("\"from b\"");
  const std::string onDisk = ot::ReadAll(path());
  // The second writer still expects the hash from before the first one's write. It is refused with
  // the hash now on disk, and the content of the first writer stays.
  EXPECT_EQ(b.Recv(), "stale " + HashBytes(onDisk));
  EXPECT_EQ(gotA, "ok " + HashBytes(onDisk));
  EXPECT_NE(onDisk.find("from a"), std::string::npos);
  // The listener's store learns of the write from this Get, not from the other process; the second
  // request finds the same hash and adds nothing.
  listener.Send("get");
  EXPECT_EQ(listener.Recv(), "heard " + HashBytes(onDisk));
  listener.Send("get");
  EXPECT_EQ(listener.Recv(), "heard " + HashBytes(onDisk)) << "heard once";
  // A child returns 1 when one of its reads fails, so these checks tell a failed child apart from
  // a wrong answer.
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_EQ(listener.Wait(), 0);
}

}  // namespace
}  // namespace internal::overlay
