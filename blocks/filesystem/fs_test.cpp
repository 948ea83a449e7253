/*
 * Drives the filesystem block through whole transfers: a begin call announces a tree, is given a
 * ticket and leaves a waiting transfer, and a later call to Data with the same ref and client
 * claims it and moves the bytes. The fixture gives each test its own temporary directory, with
 * HOME inside it, and puts the clock, free space, log and ticket issuer under the test's control.
 * Streams are played from memory, or from a socket pair where a test has to hold one open. Results
 * are read from three places that must agree: the names in the destination, the staging
 * directories recorded in the journal, and the count of waiting transfers.
 */
#include "blocks/filesystem/fs.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/io/io.h"
#include "internal/netapi/netapi.h"
#include "internal/treecopy/tarstream.h"
#include "internal/treecopy/testtree.h"
#include "sdk/block/action/action.h"
#include "sdk/block/api/errors.h"
#include "sdk/block/event/event.h"

namespace blocks::filesystem {
namespace {

namespace sfs = std::filesystem;
namespace blk = ::sdk::block;
namespace api = ::sdk::block::api;
namespace data = ::sdk::block::data;
namespace tc = ::internal::treecopy;
using sdk::apitypes::ClientID;
using namespace std::chrono_literals;

// The digits are in lower case, the form a ref must have; the ref test spells the same ones in
// upper case and in braces to see both refused.
constexpr const char* kUUID = "0190a4b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b";

// A stream held in memory: reads give in, up to cutAt, where they fail
// with cut (a connection that drops); writes collect into out.
class memStream final : public data::Stream {
 public:
  // With the default cutAt no position is ever large enough to be cut, so the stream gives all of
  // in and then ends with ErrEOF.
  explicit memStream(std::string in = {}, size_t cutAt = std::string::npos, base::Error cut = {})
      : in_(std::move(in)), cutAt_(cutAt), cut_(std::move(cut)) {}
  base::Error CloseRead() override {
    readClosed = true;
    return {};
  }
  base::Error CloseWrite() override {
    writeClosed = true;
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The cut is tested before the end of the data, so it wins when both fall on the same byte.
    // With 1024 bytes in and cutAt 512, reads give bytes 0 to 511 and the next one fails with cut;
    // with cutAt 1024 the reader gets cut and not ErrEOF.
    if (pos_ >= cutAt_) return base::Unexpected(cut_);
    const size_t end = std::min(cutAt_, in_.size());
    if (pos_ >= end) return base::Unexpected(base::ErrEOF);
    // A read gives no more than the buffer holds and never runs past the cut, so the bytes before
    // a cut are delivered in full before the failure shows.
    size_t n = std::min(buf.size(), end - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return d.size();
  }
  std::string out;
  // These only record that the block closed a side; a later Read or Write still works, so tests
  // check the flags themselves.
  bool readClosed = false, writeClosed = false;

 private:
  std::string in_;
  size_t cutAt_;
  base::Error cut_;
  size_t pos_ = 0;
};

// One end of a socket pair as the block's stream; the test writes the
// other end at its own pace.
class pairStream final : public data::Stream {
 public:
  explicit pairStream(int fd) : fd_(fd) {}
  // The stream owns its descriptor, so a test closes only the other end of the pair.
  ~pairStream() override { ::close(fd_); }
  base::Error CloseRead() override { return {}; }
  // Only the sending half is shut down: the peer sees the end of the data while this side can
  // still read.
  base::Error CloseWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    // A failed read counts as a lost connection, while zero bytes, which a socket gives once its
    // peer has finished sending, is the ordinary end of the stream. The block treats the two
    // differently.
    if (n < 0) return base::Unexpected(data::ErrConnectionLost);
    if (n == 0) return base::Unexpected(base::ErrEOF);
    return size_t(n);
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the whole test
    // process. The call may take fewer bytes than it was given, and that smaller count is what is
    // returned.
    ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return base::Unexpected(data::ErrConnectionLost);
    return size_t(n);
  }

 private:
  int fd_;
};

class FsBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/jov-fsblock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    home_ = top_ + "/home";
    // Neither this directory nor its parent is made here. The test without a journal relies on
    // that when it puts a plain file in the parent's place.
    journalRoot_ = top_ + "/state/fs-staging";
    sfs::create_directories(home_ + "/in");
    // The value is copied before setenv replaces it, since the pointer from getenv need not
    // survive that call. HOME is process-wide, and paths starting with ~ resolve against it.
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    sink_ = std::make_shared<base::MemorySink>();
    creator_.JournalDir = journalRoot_;
    creator_.Logger = base::Logger(base::LoggerOptions{.sink = sink_, .timestamps = false});
    creator_.Clock = &clock_;
    // The function reads freeBytes_ on each call, so a test can change the free space of a block
    // that already exists. A negative value makes the query itself fail, which is a different case
    // from zero bytes free.
    creator_.FreeBytes = [this](const std::string&) -> base::Result<uint64_t> {
      if (freeBytes_ < 0) return base::Unexpected(base::New("statfs failed"));
      return uint64_t(freeBytes_);
    };
  }
  void TearDown() override {
    // Closing comes before the tree is removed, so waiting transfers are given up while their
    // staging directories still exist.
    if (block_) (void)block_->Close();
    // The file operations hook outlives the test that set it, and the full-disk test points it at
    // one of its local variables. Clearing it here keeps it out of the next test.
    tc::detail::SetFileOps(nullptr);
    ::setenv("HOME", savedHome_.c_str(), 1);
    std::error_code ec;
    // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
    sfs::remove_all(top_, ec);
  }

  // Makes a new block on every call, apart from the one block() keeps, so the caller closes it. It
  // is created with an empty context and therefore has no creating client. On failure the test is
  // marked failed and the result is null.
  std::shared_ptr<Block> make(const std::string& options = "{}") {
    auto b = creator_.Create({}, "fs", blk::Options::JSON(options));
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    if (!b) return nullptr;
    return std::dynamic_pointer_cast<Block>(*b);
  }
  // The shared block is made at first use, so a test can still change creator_ or put a block of
  // its own in block_ before that. Creation here is not guarded against several threads arriving
  // first.
  Block& block() {
    if (!block_) block_ = make();
    return *block_;
  }

  // A method call's context: client as the caller, with a ticket issuer.
  base::Context callCtx(const ClientID& client) {
    base::Context ctx = blk::action::WithCaller({}, blk::action::Caller{client, {}});
    // The issuer holds this fixture by pointer, so a context must not be used after the test ends.
    // Setting ticketErr_ makes the last step of a begin call fail, after the staging directory has
    // been made, which is how the release path is reached.
    return data::WithTicketIssuer(ctx, [this](const data::Ref&, std::string_view sub)
                                           -> base::Result<sdk::apitypes::DataConnectOutput> {
      // The count goes up before the error is looked at, so it tells how often a ticket was asked
      // for and not how many were given.
      ++issued_;
      EXPECT_EQ(sub, "jov.data.bytes.v1");
      if (ticketErr_) return base::Unexpected(ticketErr_);
      // The 60000 is the ticket's lifetime in milliseconds. It comes back as ExpiresInMillis, and
      // the expiry test finds the transfer gone when the clock has moved by exactly that much.
      return sdk::apitypes::DataConnectOutput{sdk::apitypes::data::NewSecret(), 60000};
    });
  }
  // A data stream's context from client.
  static base::Context streamCtx(const ClientID& client, std::string sub = "jov.data.bytes.v1") {
    // The client travels here under a different key from the caller in callCtx. Data finds a
    // transfer only when both name the same client, which is why tests pass one ClientID to both
    // helpers.
    return data::WithSubprotocol(data::WithClientID({}, client), std::move(sub));
  }

  // Only begins the upload. On success a staging directory and its record exist and the transfer
  // waits; nothing is written to the destination until Data is called with the same ref.
  base::Result<UploadBeginResp> upload(const ClientID& client, const std::string& ref, const std::string& path,
                                       tc::Totals t) {
    UploadBeginReq req;
    req.Ref = data::Ref(ref);
    req.Path = path;
    req.Roots = t.Roots;
    req.Entries = t.Entries;
    req.Size = t.Size;
    return block().uploadBeginAPI(callCtx(client), req);
  }
  // Only begins the download: the paths are resolved and counted now, and the files are read when
  // Data is called with the same ref.
  base::Result<DownloadBeginResp> download(const ClientID& client, const std::string& ref,
                                           std::vector<std::string> paths, bool recursive) {
    DownloadBeginReq req;
    req.Ref = data::Ref(ref);
    req.Paths = std::move(paths);
    req.Recursive = recursive;
    return block().downloadBeginAPI(callCtx(client), req);
  }

  // The tree stream of sources and its totals.
  static std::pair<std::string, tc::Totals> tarOf(const std::vector<std::string>& sources) {
    auto plan = tc::NewPlan(sources, true);
    EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().message());
    base::BufferWriter w;
    // A base::Error tests true when it holds an error, so EXPECT_FALSE on one, here and below,
    // asks for success.
    EXPECT_FALSE(tc::Pack({}, w, *plan, nullptr));
    // The totals come from the same plan as the bytes, so announcing them unchanged gives an
    // upload that fits. Failure tests take one off a total instead.
    return {w.str(), plan->GetTotals()};
  }
  // A source tree at top/src/name with two files in a directory.
  std::string source(const std::string& name = "tree") {
    // The last component is the name the tree lands under, so source("second") sent to ~/in
    // arrives as in/second. The files hold 5 and 9 bytes, 14 in all.
    std::string root = top_ + "/src/" + name;
    sfs::create_directories(root + "/sub");
    std::ofstream(root + "/a.txt") << "alpha";
    std::ofstream(root + "/sub/b.txt") << "beta beta";
    return root;
  }

  // A directory that is missing or cannot be read gives an empty set because the error code is
  // ignored. An empty result therefore shows that nothing is there, not that the directory exists.
  static std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }
  // Every record file of the journal.
  std::set<std::string> records() const {
    // Records lie one level down, in subdirectories of the journal root. Only the file names are
    // kept, which lets a test compare them directly with the names of the staging directories.
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& d : sfs::directory_iterator(journalRoot_, ec)) {
      for (const auto& e : sfs::directory_iterator(d.path(), ec)) out.insert(e.path().filename().string());
    }
    return out;
  }
  // Staging directories below dir.
  static std::set<std::string> stagingIn(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& n : namesIn(dir)) {
      if (n.starts_with(tc::kStagingPrefix)) out.insert(n);
    }
    return out;
  }
  // The number fills the last twelve hex digits, zero-padded and in lower case, so each i gives a
  // distinct ref in the accepted form: upRef(10) ends in 00000000000a.
  static std::string upRef(int i = 0) {
    return fmt::format("upload:0190a4b2-1c3d-7e4f-8a9b-{:012x}", i);
  }
  static std::string downRef(int i = 0) {
    return fmt::format("download:0190a4b2-1c3d-7e4f-8a9b-{:012x}", i);
  }

  std::string top_, home_, journalRoot_, savedHome_;
  std::shared_ptr<base::MemorySink> sink_;
  // The creator keeps a pointer to this clock. It is declared before creator_ and block_, so it is
  // destroyed after them and is still there while they go away.
  base::FakeClock clock_;
  Creator creator_;
  std::shared_ptr<Block> block_;
  // 2^50 bytes is 1 PiB, far above any size these tests announce under the default minimum unless
  // they lower it themselves.
  int64_t freeBytes_ = int64_t(1) << 50;
  // Empty by default, which means tickets are issued.
  base::Error ticketErr_;
  // Atomic because the concurrent test begins uploads from several threads, and each begin may run
  // the issuer.
  std::atomic<int> issued_{0};
  ClientID alice_ = sdk::apitypes::NewClientID(), bob_ = sdk::apitypes::NewClientID();
};

TEST_F(FsBlockTest, CreatorDescribesItself) {
  EXPECT_EQ(creator_.Describe(),
            (blk::CreatorInfo{"Files", "Copies files and directories between this machine and a client.", ""}));
  auto flavors = creator_.Flavors();
  // The size is checked first because operator[] below would add an empty entry for a missing
  // flavor instead of failing.
  ASSERT_EQ(flavors.size(), 1u);
  EXPECT_EQ(flavors["fs"].Title, "Filesystem");
  EXPECT_EQ(flavors["fs"].Description, "Acts as an interface to the filesystem where the block is running");
  ASSERT_TRUE(flavors["fs"].Spec);
  EXPECT_FALSE(MethodTable().Resolve()) << "every method's schemas resolve";
  auto d = creator_.DescribeAPI();
  EXPECT_TRUE(d.Events.empty());
  ASSERT_EQ(d.Methods.size(), 3u);
  EXPECT_TRUE(d.Methods.count("upload_begin"));
  EXPECT_TRUE(d.Methods.count("download_begin"));
  EXPECT_TRUE(d.Methods.count("transfer_error"));
  auto r = creator_.Restore({}, "fs", blk::Options::JSON("{}"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fs blocks are not restored");
}

TEST_F(FsBlockTest, CreateChecksFlavorAndWorkingDirectory) {
  std::ofstream(home_ + "/file") << "x";
  struct Row {
    std::string flavor, options, want;  // want "": created
    // Most refusals are the caller's mistake and carry ErrInvalidRequest. Options of the wrong
    // type, such as a number for working_dir, fail while being decoded and do not.
    bool invalidRequest = true;
  } rows[] = {
      {"fs", "{}", ""},
      {"fs", R"({"working_dir":"~/in","unknown":1})", ""},
      {"fs", R"({"working_dir":")" + home_ + R"(/in/"})", ""},
      {"other", "{}", "unknown flavor \"other\""},
      {"fs", R"({"working_dir":"rel"})", "working_dir: \"rel\" is not an absolute path and does not start with ~"},
      {"fs", R"({"working_dir":"~/missing"})",
       "working_dir: stat " + home_ + "/missing: no such file or directory"},
      {"fs", R"({"working_dir":"~/file"})", "working_dir: " + home_ + "/file is not a directory"},
      {"fs", R"({"working_dir":5})", "decoding flavor options", false},
      {"fs", R"({"working_dir":"~/in\u0000x"})", "working_dir: ", true},
  };
  for (const auto& r : rows) {
    auto b = creator_.Create({}, r.flavor, blk::Options::JSON(r.options));
    if (r.want.empty()) {
      ASSERT_TRUE(b) << r.options << ": " << b.error().message();
      (void)(*b)->Close();
      continue;
    }
    ASSERT_FALSE(b) << r.options;
    // Only the start is compared, so a row can leave out the part of the message that comes from
    // the JSON decoder or from path checking.
    EXPECT_TRUE(b.error().message().starts_with(r.want)) << b.error().message();
    EXPECT_EQ(base::Is(b.error(), ::internal::netapi::ErrInvalidRequest), r.invalidRequest) << r.options;
  }
  auto b = make(R"({"working_dir":"~/in"})");
  EXPECT_EQ(b->workingDir(), home_ + "/in");
  EXPECT_EQ(b->home(), home_);
  // With MinFreeBytes left unset the block takes 2 * 2^30 = 2147483648 bytes, which is 2 GiB.
  EXPECT_EQ(b->minFreeBytes(), int64_t(2147483648));
  (void)b->Close();

  auto [ctx, cancel] = base::WithCancel({});
  // The options are valid, so the cancelled context alone is what makes Create fail.
  cancel();
  EXPECT_FALSE(creator_.Create(ctx, "fs", blk::Options::JSON("{}")));
}

TEST_F(FsBlockTest, RefsAndTotalsAreCheckedBeforeAnyFileIsTouched) {
  const std::string upper = std::string("upload:") + "0190A4B2-1C3D-7E4F-8A9B-0C1D2E3F4A5B";
  struct Row {
    std::string ref;
    // The fields are roots, entries and size. Every root is itself an entry, so 2 roots with 1
    // entry is impossible, while {1, 1, 0} is a good announcement: a single empty file.
    tc::Totals totals;
    std::string want;
  } rows[] = {
      {upper, {1, 1, 0}, "ref \"" + upper + "\" does not end with a UUID in canonical form"},
      {std::string("download:") + kUUID, {1, 1, 0},
       std::string("ref \"download:") + kUUID + "\" does not start with \"upload:\""},
      {std::string("upload:{") + kUUID + "}", {1, 1, 0}, "does not end with a UUID in canonical form"},
      {upRef(), {0, 0, 0}, "roots 0, entries 0 and size 0 do not describe a tar with something in it"},
      {upRef(), {2, 1, 0}, "roots 2, entries 1 and size 0 do not describe a tar with something in it"},
      {upRef(), {1, 1, -1}, "roots 1, entries 1 and size -1 do not describe a tar with something in it"},
  };
  for (const auto& r : rows) {
    // The destination is valid in every row, so a failure can only come from the ref or the
    // totals.
    auto got = upload(alice_, r.ref, "~/in/", r.totals);
    ASSERT_FALSE(got) << r.ref;
    EXPECT_NE(got.error().message().find(r.want), std::string::npos) << got.error().message();
    EXPECT_TRUE(base::Is(got.error(), api::ErrInvalidInput)) << r.ref;
  }
  // A refusal must leave no trace: no staging directory, no journal record and no ticket asked
  // for.
  EXPECT_TRUE(namesIn(home_ + "/in").empty());
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(issued_, 0);

  // The same lower-case UUID is fine for a download.
  std::ofstream(home_ + "/in/f") << "x";
  auto d = download(alice_, std::string("download:") + kUUID, {"~/in/f"}, false);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Roots, 1);
  EXPECT_EQ(d->Size, 1);

  // A call without a calling client.
  UploadBeginReq req;
  req.Ref = data::Ref(upRef());
  // The ref and totals are valid, so the checks above let the request through and the missing
  // caller is what stops it.
  req.Roots = req.Entries = 1;
  auto none = block().uploadBeginAPI({}, req);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no client to issue a data ticket to");
  EXPECT_TRUE(base::Is(none.error(), api::ErrInvalidInput));
}

TEST_F(FsBlockTest, DestinationsThatCannotBe) {
  std::ofstream(home_ + "/in/file") << "x";
  // The path with a NUL is built with an explicit length of 23, that is 6 bytes, the NUL and 16
  // more. Without the length the string would end at the NUL and the row would test the harmless
  // path ~/in/x.
  struct Row {
    std::string path;
    int roots;
    std::string want;
    const base::Sentinel* kind;
  } rows[] = {
      {"~/in/file/", 1, home_ + "/in/file: is not a directory", &api::ErrInvalidInput},
      {"~/in/missing", 2, home_ + "/in/missing: is not a directory, and 2 sources cannot share one name",
       &api::ErrInvalidInput},
      {"~/nowhere/x", 1, "not found: " + home_ + "/nowhere: does not exist; create it first", &api::ErrNotFound},
      {"~/nowhere/sub/", 1, home_ + "/nowhere/sub: does not exist; create the directory first",
       &api::ErrInvalidInput},
      // An existing directory that takes no entries is not writable, whatever
      // its free space (none, on procfs) or the system call's own reason.
      {"/proc/1", 1, "/proc/1: is not writable: ", &api::ErrInvalidInput},
      {"rel/x", 1, "", &api::ErrNotFound},  // relative to the working directory, which is home
      {std::string("~/in/x\0/../../elsewhere", 23), 1, "\"~/in/x\\x00/../../elsewhere\" is not a valid path: it holds a NUL byte",
       &api::ErrInvalidInput},
  };
  for (const auto& r : rows) {
    // Entries equal roots because fewer would be refused as bad totals before the destination is
    // looked at.
    auto got = upload(alice_, upRef(), r.path, {r.roots, r.roots, 0});
    ASSERT_FALSE(got) << r.path;
    // A wanted text ending in a colon and a space is a prefix, since the system's own reason
    // follows it. An empty one leaves only the kind of error to check.
    if (r.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().message().starts_with(r.want)) << got.error().message();
    } else if (!r.want.empty()) {
      EXPECT_EQ(got.error().message(), r.want);
    }
    EXPECT_TRUE(base::Is(got.error(), *r.kind)) << r.path << ": " << got.error().message();
  }
  // The failed begins neither made a directory on the way nor changed the file that was in the
  // way.
  EXPECT_EQ(namesIn(home_ + "/in"), std::set<std::string>{"file"});
  EXPECT_TRUE(records().empty());
}

TEST_F(FsBlockTest, UploadLandsAndDownloadGivesTheTreeBack) {
  internal::treecopy::testtree::makeTree(top_ + "/src/tree", 7);
  auto [tar, totals] = tarOf({top_ + "/src/tree"});

  auto up = upload(alice_, upRef(), "~/in/", totals);
  ASSERT_TRUE(up) << up.error().message();
  // The answer carries the resolved destination, with ~ expanded and the trailing slash gone.
  EXPECT_EQ(up->Path, home_ + "/in");
  EXPECT_EQ(up->ExpiresInMillis, 60000u);
  ASSERT_EQ(stagingIn(home_ + "/in").size(), 1u);
  EXPECT_EQ(records(), stagingIn(home_ + "/in")) << "the staging directory is recorded while it exists";
  EXPECT_EQ(block().waiting(), 1);

  memStream s(tar);
  // Data claims the waiting transfer, extracts the tar into the staging directory and moves the
  // result into place before it returns, so everything below can be checked at once.
  base::Error err = block().Data(streamCtx(alice_), data::Ref(upRef()), s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(s.writeClosed) << "the block sends nothing on an upload";
  EXPECT_TRUE(internal::treecopy::testtree::describe(home_ + "/in/tree", false) ==
              internal::treecopy::testtree::describe(top_ + "/src/tree", false));
  // The exact set matters here: a leftover staging directory would show up as a second name.
  EXPECT_EQ(namesIn(home_ + "/in"), std::set<std::string>{"tree"});
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(block().waiting(), 0);

  // A claimed ticket's ref is free for another transfer, and a second
  // stream on the used one finds nothing.
  memStream again(tar);
  EXPECT_EQ(data::CloseCodeOf(block().Data(streamCtx(alice_), data::Ref(upRef()), again)), data::CloseRefNotFound);

  // The pattern matches only the uploaded tree, so the download has the same single root and its
  // totals must equal those of the source.
  auto down = download(alice_, downRef(), {"~/in/*"}, true);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ((tc::Totals{down->Roots, down->Entries, down->Size}), totals);
  memStream out;
  err = block().Data(streamCtx(alice_), data::Ref(downRef()), out);
  // On a download the block closes both directions: it has nothing to read, and closing the write
  // side marks a complete archive.
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(out.readClosed);
  EXPECT_TRUE(out.writeClosed);
  sfs::create_directories(top_ + "/back");
  base::StringReader back(out.out);
  // Extract gives both the staged tree and an error, and the tree is usable only when the error is
  // empty. The totals are those announced for the upload, so this also checks that the downloaded
  // stream stays within them.
  auto [staged, xerr] = tc::Extract({}, back, *tc::NewStaging(top_ + "/back"), totals, nullptr);
  ASSERT_FALSE(xerr) << xerr.message();
  // The empty name in Dest keeps each root's own name, so the tree lands at back/tree. Nothing is
  // in place before Commit, and Close then removes what is left of the staging directory.
  ASSERT_FALSE(staged->Commit(tc::Dest{top_ + "/back", ""}));
  EXPECT_FALSE(staged->Close());
  EXPECT_TRUE(internal::treecopy::testtree::describe(top_ + "/back/tree", false) ==
              internal::treecopy::testtree::describe(top_ + "/src/tree", false));
}

TEST_F(FsBlockTest, StreamsThatFailLeaveTheDestinationAlone) {
  std::string src = source();
  // A file that was there before shows that a failed stream leaves the contents of the destination
  // alone, not merely that it adds nothing.
  std::ofstream(home_ + "/in/kept") << "kept";
  auto [tar, totals] = tarOf({src});
  // A row either breaks the connection through cutAt or ends normally with bad contents. The
  // second row keeps 1200 bytes, two tar blocks of 512 and 176 bytes of a third, and then reports
  // a plain end of stream. That is a broken archive, so it closes with ClosePolicy and not
  // CloseAborted.
  struct Row {
    std::string name;
    std::string in;
    size_t cutAt;
    base::Error cut;
    tc::Totals announced;
    data::CloseCode want;
  } rows[] = {
      {"dropped connection", tar, tar.size() / 2, data::ErrConnectionLost, totals, data::CloseAborted},
      {"cut inside a file", tar.substr(0, 1200), std::string::npos, {}, totals,
       data::ClosePolicy},
      {"more entries than announced", tar, std::string::npos, {}, {1, totals.Entries - 1, totals.Size},
       data::ClosePolicy},
      {"more bytes than announced", tar, std::string::npos, {}, {1, totals.Entries, totals.Size - 1},
       data::ClosePolicy},
      {"not a tar", std::string(4096, 'x'), std::string::npos, {}, totals, data::ClosePolicy},
  };
  for (const auto& r : rows) {
    // Every row uses the same ref. That works because a stream that fails has still claimed its
    // transfer, which frees the ref for the next begin.
    auto up = upload(alice_, upRef(), "~/in", r.announced);
    ASSERT_TRUE(up) << r.name << ": " << up.error().message();
    memStream s(r.in, r.cutAt, r.cut);
    base::Error err = block().Data(streamCtx(alice_), data::Ref(upRef()), s);
    EXPECT_EQ(data::CloseCodeOf(err), r.want) << r.name << ": " << err.message();
    EXPECT_EQ(namesIn(home_ + "/in"), std::set<std::string>{"kept"}) << r.name;
    EXPECT_TRUE(records().empty()) << r.name;
  }
  EXPECT_NE(sink_->Text().find("fs transfer failed"), std::string::npos);
}

// A disk that fills mid-upload: the writes below the staging handle fail
// with ENOSPC.
class fullDisk final : public tc::detail::FileOps {
 public:
  // Gives an errno value as its result. A write that would take the total past 4096 is refused
  // whole and not counted: after 4000 bytes, a write of 200 fails and the total stays at 4000.
  int Write(int fd, const uint8_t* d, size_t n) override {
    std::lock_guard lock(mu_);  // small files are written on several threads
    if (written_ + n > 4096) return ENOSPC;
    written_ += n;
    // The real write happens with the lock still held, so writes from several threads run one
    // after another and the total matches what was let through.
    return FileOps::Write(fd, d, n);
  }

 private:
  std::mutex mu_;
  size_t written_ = 0;
};

TEST_F(FsBlockTest, AFullDiskEndsTheStreamAsResourceExhausted) {
  std::string src = top_ + "/src/big";
  sfs::create_directories(src);
  // At 100000 bytes the file cannot fit under the limit of 4096, however the extraction splits its
  // writes.
  std::ofstream(src + "/blob") << std::string(100000, 'z');
  auto [tar, totals] = tarOf({src});
  auto up = upload(alice_, upRef(), "~/in", totals);
  ASSERT_TRUE(up) << up.error().message();
  // Installed only after the upload has begun, so the failure falls in the stream and not in the
  // begin call. It is a local variable and has to live until Data returns.
  fullDisk ops;
  tc::detail::SetFileOps(&ops);
  memStream s(tar);
  base::Error err = block().Data(streamCtx(alice_), data::Ref(upRef()), s);
  EXPECT_EQ(data::CloseCodeOf(err), data::CloseResourceExhausted) << err.message();
  // The hook refuses only writes, so removing the staging directory still works, as it would on a
  // disk that is really full.
  EXPECT_TRUE(namesIn(home_ + "/in").empty());
  EXPECT_TRUE(records().empty());
}

// Runs fn in a child process and gives its exit status and what it returned.
std::pair<int, std::string> inChild(const std::function<std::string()>& fn) {
  int p[2];
  // The value -1000 cannot be mistaken for an exit status, which is not negative, or for a signal,
  // which is returned as its small negated number.
  if (::pipe(p) != 0) return {-1000, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // A gtest failure recorded in the child is lost with it, so fn has to report everything
    // through the string it returns. The child then leaves with _exit, which skips the exit
    // handlers and stdio buffers it copied from the parent.
    std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent's own copy of the write end has to be closed before the loop, or read would never
  // report the end of the data.
  std::string out;
  char buf[4096];
  // The pipe is emptied before the child is waited for. In the other order a child with more
  // output than the pipe holds would block in write and never exit.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives 0 or more and a signal its negated number, so a child ended by SIGKILL
  // shows as -9.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), out};
}

TEST_F(FsBlockTest, ARealFullTmpfs) {
  std::string src = top_ + "/src/big";
  sfs::create_directories(src);
  // The blob is 3 * 2^20 bytes, 3 MiB, against a tmpfs of 1 MiB.
  std::ofstream(src + "/blob") << std::string(3 << 20, 'z');
  auto [tar, totals] = tarOf({src});
  const std::string dest = home_ + "/in";
  auto [status, out] = inChild([&]() -> std::string {
    // A mount namespace of its own needs privileges the test may not have. The answer then starts
    // with "skip: ", which the parent turns into a skipped test and not a failure.
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::string(strerror(errno));
    // Mounts are made private through the whole tree first, since on a shared mount the tmpfs
    // would also appear outside this namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private mounts";
    // Nothing unmounts this: the mount belongs to the child's namespace and goes away when the
    // child exits.
    if (::mount("jovtest", dest.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      return "skip: mount tmpfs: " + std::string(strerror(errno));
    }
    std::string res;
    // The real free-space query refuses it up front with the default minimum.
    Creator c;
    auto b = c.Create({}, "fs", blk::Options::JSON("{}"));
    if (!b) return "create: " + b.error().message();
    auto* fsb = dynamic_cast<Block*>(b->get());
    UploadBeginReq req;
    req.Ref = data::Ref(upRef());
    req.Path = dest;
    req.Roots = totals.Roots;
    req.Entries = totals.Entries;
    req.Size = totals.Size;
    auto refused = fsb->uploadBeginAPI(callCtx(alice_), req);
    // The results are joined with | in one string, because only text gets back to the parent:
    // first the refusal, then the close code and message, then the names left in the destination.
    res += refused ? "accepted" : refused.error().message();
    (void)fsb->Close();
    // Without the check, the disk fills during the extraction.
    c.MinFreeBytes = -1;
    b = c.Create({}, "fs", blk::Options::JSON("{}"));
    fsb = dynamic_cast<Block*>(b->get());
    // The ref can be used again because this is a new block that knows nothing of the refused
    // call.
    auto up = fsb->uploadBeginAPI(callCtx(alice_), req);
    if (!up) return res + "|begin: " + up.error().message();
    memStream s(tar);
    base::Error err = fsb->Data(streamCtx(alice_), req.Ref, s);
    res += fmt::format("|{}|{}", data::CloseCodeOf(err).value, err.message());
    (void)fsb->Close();
    res += "|left:";
    for (const auto& e : sfs::directory_iterator(dest)) res += " " + e.path().filename().string();
    return res;
  });
  ASSERT_EQ(status, 0) << out;
  if (out.starts_with("skip: ")) GTEST_SKIP() << out;
  EXPECT_TRUE(out.starts_with("too large: the upload needs 3.0 MiB and must leave 2.0 GiB free, but " + dest))
      << out;
  EXPECT_NE(out.find(fmt::format("|{}|resource_exhausted: write ", data::CloseResourceExhausted.value)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("no space left on device"), std::string::npos) << out;
  // Nothing after "left:" means the directory listing was empty, so the partly written tree was
  // removed.
  EXPECT_TRUE(out.ends_with("|left:")) << out;
}

TEST_F(FsBlockTest, SixteenTransfersWaitAndTheSeventeenthIsRefused) {
  std::ofstream(home_ + "/in/f") << "x";
  for (int i = 0; i < 16; ++i) {
    // Odd numbers are uploads and even ones downloads, 8 of each. Both kinds count towards the
    // limit of 16, but only uploads have a staging directory, hence the 8 expected below.
    if (i % 2) {
      ASSERT_TRUE(upload(alice_, upRef(i), "~/in", {1, 1, 0})) << i;
    } else {
      ASSERT_TRUE(download(alice_, downRef(i), {"~/in/f"}, false)) << i;
    }
  }
  auto refused = upload(alice_, upRef(99), "~/in", {1, 1, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "conflict: 16 transfers are already waiting for their streams");
  EXPECT_TRUE(base::Is(refused.error(), api::ErrConflict));
  EXPECT_EQ(stagingIn(home_ + "/in").size(), 8u) << "the refused upload's staging directory is gone";
  EXPECT_EQ(records().size(), 8u);

  // Once one is claimed, its place is free while it runs.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pairStream stream(sv[0]);
  // This Data call claims its transfer and then blocks reading from the socket, which keeps it
  // running for as long as the test holds the other end open.
  std::thread running([&] { (void)block().Data(streamCtx(alice_), data::Ref(upRef(1)), stream); });
  // The claim happens on the other thread, so its effect is polled for, up to 1000 times 5 ms or
  // about 5 seconds.
  for (int i = 0; i < 1000 && block().waiting() == 16; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(block().waiting(), 15);
  // This is the ref that was refused above; a refused begin does not keep its ref in use.
  auto accepted = upload(alice_, upRef(99), "~/in", {1, 1, 0});
  EXPECT_TRUE(accepted) << accepted.error().message();
  ::close(sv[1]);
  // The other end has to be closed first: that ends the stream and lets Data return. Joining
  // before it would wait forever.
  running.join();
}

TEST_F(FsBlockTest, ARefIsOneClientsOnce) {
  ASSERT_TRUE(upload(alice_, upRef(), "~/in", {1, 1, 0}));
  // The ref is still waiting, so the second begin has to undo its own staging directory without
  // touching that of the first.
  auto again = upload(alice_, upRef(), "~/in", {1, 1, 0});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "ref \"" + upRef() + "\" is already in use");
  EXPECT_TRUE(base::Is(again.error(), api::ErrInvalidInput));
  EXPECT_EQ(stagingIn(home_ + "/in").size(), 1u) << "the second one's staging directory is gone";
  EXPECT_EQ(records().size(), 1u);
  // A ref is taken per client, so bob can use the same text that alice has in use.
  auto other = upload(bob_, upRef(), "~/in", {1, 1, 0});
  EXPECT_TRUE(other) << other.error().message();

  // A stream must come from the client that began the transfer.
  memStream s;
  auto stranger = sdk::apitypes::NewClientID();
  EXPECT_EQ(data::CloseCodeOf(block().Data(streamCtx(stranger), data::Ref(upRef()), s)), data::CloseRefNotFound);
  // The client and the ref are right and only the subprotocol is wrong, which has a close code of
  // its own.
  EXPECT_EQ(data::CloseCodeOf(block().Data(streamCtx(alice_, "jov.data.terminal.v1"), data::Ref(upRef()), s)),
            data::CloseSubprotocolNotSupported);
  // Neither refused stream claimed anything: alice's and bob's transfers both still wait, and the
  // right stream could still come.
  EXPECT_EQ(block().waiting(), 2);
}

TEST_F(FsBlockTest, AnUnusedTicketIsGivenUpAfterItsLifetime) {
  auto up = upload(alice_, upRef(), "~/in", {1, 1, 0});
  ASSERT_TRUE(up);
  ASSERT_EQ(stagingIn(home_ + "/in").size(), 1u);
  ASSERT_EQ(records().size(), 1u);
  // One millisecond short of the 60000 the ticket was issued for, the transfer must still be
  // there; the next millisecond ends it. The fake clock makes the boundary exact, with no
  // sleeping.
  clock_.Advance(59999ms);
  EXPECT_EQ(block().waiting(), 1);
  clock_.Advance(1ms);
  EXPECT_EQ(block().waiting(), 0);
  EXPECT_TRUE(namesIn(home_ + "/in").empty());
  EXPECT_TRUE(records().empty());
  // The stream holds a good tar, so the refusal can only come from the expired ref.
  memStream s(tarOf({source()}).first);
  EXPECT_EQ(data::CloseCodeOf(block().Data(streamCtx(alice_), data::Ref(upRef()), s)), data::CloseRefNotFound);

  // A claimed transfer's expiry never fires.
  auto [tar, totals] = tarOf({source("second")});
  ASSERT_TRUE(upload(alice_, upRef(1), "~/in", totals));
  memStream ok(tar);
  ASSERT_FALSE(block().Data(streamCtx(alice_), data::Ref(upRef(1)), ok));
  clock_.Advance(120s);
  EXPECT_EQ(namesIn(home_ + "/in"), std::set<std::string>{"second"});
}

TEST_F(FsBlockTest, ATicketThatCannotBeIssuedReleasesTheTransfer) {
  ticketErr_ = base::New("the session is closing");
  auto up = upload(alice_, upRef(), "~/in", {1, 1, 0});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "issuing the transfer's ticket: the session is closing");
  // The ticket is asked for after the staging directory is made, so a failure there has to remove
  // the directory, its record and the waiting entry before the call returns.
  EXPECT_TRUE(namesIn(home_ + "/in").empty());
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(block().waiting(), 0);
  // A context without an issuer counts as invalid input, unlike other issuer failures, which the
  // first half checks by message only. The ref is used a second time, which also shows that the
  // failed begin let go of it.
  ticketErr_ = data::ErrNoTicketIssuer;
  up = upload(alice_, upRef(), "~/in", {1, 1, 0});
  ASSERT_FALSE(up);
  EXPECT_TRUE(base::Is(up.error(), api::ErrInvalidInput));
}

TEST_F(FsBlockTest, ADisconnectDropsWaitingTransfersButNotRunningOnes) {
  auto [tar, totals] = tarOf({source()});
  ASSERT_TRUE(upload(alice_, upRef(0), "~/in", totals));
  ASSERT_TRUE(upload(alice_, upRef(1), "~/in", {1, 1, 0}));
  ASSERT_TRUE(upload(bob_, upRef(2), "~/in", {1, 1, 0}));

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pairStream stream(sv[0]);
  // Written by the thread and read only after join, so it needs no lock.
  base::Error result;
  std::thread running([&] { result = block().Data(streamCtx(alice_), data::Ref(upRef(0)), stream); });
  // The first 1000 bytes are not the whole tar, so Data claims the transfer and stays in the
  // middle of the stream until the rest is sent.
  ASSERT_EQ(::write(sv[1], tar.data(), 1000), 1000);
  // The disconnect must come after the claim, or alice's first upload would be dropped as waiting
  // too. Going from 3 waiting to 2 shows that the claim is done.
  for (int i = 0; i < 1000 && block().waiting() == 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(block().waiting(), 2);

  // Event gives back an action for its caller to carry out. This block was not made for one copy,
  // so there is none.
  EXPECT_FALSE(block().Event(blk::event::Event(blk::event::ClientDisconnected{alice_})));
  EXPECT_EQ(block().waiting(), 1) << "bob's stays";
  EXPECT_EQ(stagingIn(home_ + "/in").size(), 2u) << "the running upload's and bob's";

  // The running upload finishes although its client was reported gone: its ref was claimed, and
  // only waiting transfers are dropped.
  ASSERT_EQ(::write(sv[1], tar.data() + 1000, tar.size() - 1000), ssize_t(tar.size() - 1000));
  ::shutdown(sv[1], SHUT_WR);
  running.join();
  ::close(sv[1]);
  EXPECT_FALSE(result) << result.message();
  EXPECT_TRUE(sfs::exists(home_ + "/in/tree/sub/b.txt"));
  // The finished upload has removed its own staging directory, so the one left is bob's.
  EXPECT_EQ(stagingIn(home_ + "/in").size(), 1u);
}

TEST_F(FsBlockTest, CloseGivesUpWaitingTransfersAndRefusesNewOnes) {
  ASSERT_TRUE(upload(alice_, upRef(0), "~/in", {1, 1, 0}));
  ASSERT_TRUE(upload(bob_, upRef(1), "~/in", {1, 1, 0}));
  // TearDown closes the same block once more, so a second Close has to be harmless.
  EXPECT_FALSE(block().Close());
  EXPECT_TRUE(namesIn(home_ + "/in").empty());
  EXPECT_TRUE(records().empty());
  auto late = upload(alice_, upRef(2), "~/in", {1, 1, 0});
  // A closed block still makes a staging directory for a late begin and removes it again when the
  // transfer is refused, so the destination has to be checked afterwards as well.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "conflict: the block is closing");
  EXPECT_TRUE(namesIn(home_ + "/in").empty()) << "its staging directory is gone too";
  memStream s;
  EXPECT_EQ(data::CloseCodeOf(block().Data(streamCtx(alice_), data::Ref(upRef(0)), s)), data::CloseRefNotFound);
}

// Begins, streams, expiries, disconnects and the close all at once: however
// they interleave, every staging directory and record is gone at the end
// and every finished upload is in place.
TEST_F(FsBlockTest, EverythingAtOnceLeavesNoStagingBehind) {
  auto [tar, totals] = tarOf({source()});
  // Rounds 0, 3, 6 and 9 of each worker are left without a stream. That can make 6 * 4 = 24
  // waiting transfers against a limit of 16, so some begins may be refused as well.
  constexpr int kWorkers = 6, kRounds = 12;
  (void)block();  // made before the threads share it
  std::atomic<bool> stop{false};
  std::atomic<int> landed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const ClientID client = w % 2 ? alice_ : bob_;
      for (int r = 0; r < kRounds; ++r) {
        // A directory for each upload keeps the results apart, so the trees that landed can be
        // counted one by one afterwards.
        const std::string dir = fmt::format("{}/in/w{}r{}", home_, w, r);
        sfs::create_directories(dir);
        // Refs do not meet between workers: a round is below 1000, so worker 5 in round 11 uses
        // 5011 and no other worker can reach it.
        const std::string ref = upRef(w * 1000 + r);
        // A refusal is an allowed outcome here, and so is a stream that finds its transfer expired
        // or dropped. Only streams that report success are counted.
        if (!upload(client, ref, dir, totals)) continue;
        if (r % 3 == 0) continue;  // left waiting
        memStream st(tar);
        if (!block().Data(streamCtx(client), data::Ref(ref), st)) ++landed;
      }
    });
  }
  std::thread chaos([&] {
    for (int i = 0; !stop; ++i) {
      // Three steps of 20 s make up a ticket's lifetime, so a transfer can expire between its
      // begin and its stream. The disconnects below race for the same waiting entries.
      clock_.Advance(20s);
      (void)block().Event(blk::event::Event(blk::event::ClientDisconnected{i % 2 ? alice_ : bob_}));
      std::this_thread::yield();
    }
  });
  for (auto& t : workers) t.join();
  // The workers are joined before the other thread is told to stop, so expiries and disconnects go
  // on for as long as uploads are being made.
  stop = true;
  chaos.join();
  // Close gives up what is still waiting, so the checks below look at a settled state.
  EXPECT_FALSE(block().Close());
  int trees = 0;
  for (const auto& d : namesIn(home_ + "/in")) {
    EXPECT_TRUE(stagingIn(home_ + "/in/" + d).empty()) << d;
    trees += sfs::exists(home_ + "/in/" + d + "/tree/sub/b.txt") ? 1 : 0;
  }
  // Equality works both ways: a stream that reported success has its tree in place, and one that
  // reported an error left none behind.
  EXPECT_EQ(trees, landed.load());
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(block().waiting(), 0);
}

TEST_F(FsBlockTest, DownloadPaths) {
  sfs::create_directories(home_ + "/in/dir");
  std::ofstream(home_ + "/in/b.txt") << "bb";
  std::ofstream(home_ + "/in/a.txt") << "a";
  // As a pattern, [x] matches only a file named x, which does not exist. The name is then taken
  // literally, and this file is what the third row finds.
  std::ofstream(home_ + "/in/[x]") << "literal";
  struct Row {
    std::vector<std::string> paths;
    bool recursive;
    // The second row counts 3: in/?.txt matches a.txt and b.txt, and dir is the third. Its pattern
    // is relative and resolves against the home directory, the default working directory.
    int roots;  // 0: fails
    std::string want;
    const base::Sentinel* kind;
  } rows[] = {
      {{"~/in/*.txt"}, false, 2, "", nullptr},
      {{"in/?.txt", "~/in/dir"}, true, 3, "", nullptr},
      {{"~/in/[x]"}, false, 1, "", nullptr},  // no match, but a file of that very name
      {{"~/in/*.log"}, false, 0, "not found: " + home_ + "/in/*.log matches nothing", &api::ErrNotFound},
      {{"~/in/[a-"}, false, 0, home_ + "/in/[a-: syntax error in pattern", &api::ErrInvalidInput},
      {{"~/in/dir"}, false, 0, "", &api::ErrInvalidInput},
      {{"~/in/none"}, false, 0, "", &api::ErrNotFound},
      {{}, false, 0, "paths is empty", &api::ErrInvalidInput},
      {{"~/in/a.txt", ""}, false, 0, "a path is empty", &api::ErrInvalidInput},
      {{std::string("~/in/a.txt\0x", 12)}, false, 0, "", &api::ErrInvalidInput},
  };
  // Each row gets its own ref, since the downloads that succeed are never streamed and keep theirs
  // in use.
  int i = 0;
  for (const auto& r : rows) {
    auto got = download(alice_, downRef(++i), r.paths, r.recursive);
    if (r.roots > 0) {
      ASSERT_TRUE(got) << r.paths[0] << ": " << got.error().message();
      EXPECT_EQ(got->Roots, r.roots) << r.paths[0];
      continue;
    }
    ASSERT_FALSE(got) << (r.paths.empty() ? "" : r.paths[0]);
    if (r.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().message().starts_with(r.want)) << got.error().message();
    } else if (!r.want.empty()) {
      EXPECT_EQ(got.error().message(), r.want);
    }
    EXPECT_TRUE(base::Is(got.error(), *r.kind)) << got.error().message();
  }
  // Relative paths are against the working directory.
  auto inDir = make(R"({"working_dir":"~/in"})");
  DownloadBeginReq req;
  req.Ref = data::Ref(downRef(50));
  req.Paths = {"a.txt"};
  auto got = inDir->downloadBeginAPI(callCtx(alice_), req);
  ASSERT_TRUE(got) << got.error().message();
  // The file a.txt holds one byte and b.txt two, so the size also shows which file was counted.
  EXPECT_EQ(got->Size, 1);
  (void)inDir->Close();
}

TEST_F(FsBlockTest, ADownloadPathSwappedForAFifoFailsAtOnce) {
  std::ofstream(home_ + "/in/f") << "x";
  // The path is a regular file when the download begins and is replaced before the stream opens
  // it, so the check made at the begin no longer holds.
  ASSERT_TRUE(download(alice_, downRef(), {"~/in/f"}, false));
  ::unlink((home_ + "/in/f").c_str());
  // An ordinary open of a FIFO for reading waits until something opens it for writing. Nothing
  // here ever does, so a block that opened it that way would hang in Data.
  ASSERT_EQ(::mkfifo((home_ + "/in/f").c_str(), 0600), 0);
  memStream out;
  base::Error err = block().Data(streamCtx(alice_), data::Ref(downRef()), out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("is no longer a regular file"), std::string::npos) << err.message();
  EXPECT_FALSE(out.writeClosed) << "a failed download ends without its end-of-archive marker";
}

TEST_F(FsBlockTest, FreeSpaceMustStayAboveTheMinimum) {
  const int64_t gib = int64_t(1) << 30;
  // With 3 GiB free and the default minimum of 2 GiB, uploads may take 1 GiB together. The first
  // takes all of it while it only waits, so a single further byte is one too many.
  freeBytes_ = 3 * gib;
  // 0 means 2 GiB: 1 GiB leaves exactly that, one byte more does not.
  ASSERT_TRUE(upload(alice_, upRef(0), "~/in", {1, 1, gib}));
  auto refused = upload(alice_, upRef(1), "~/in", {1, 1, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "too large: the upload needs 1.0 GiB and must leave 2.0 GiB free, but " + home_ + "/in has 3.0 GiB free")
      << "the waiting upload's size counts";
  EXPECT_TRUE(base::Is(refused.error(), api::ErrTooLarge));
  EXPECT_EQ(stagingIn(home_ + "/in").size(), 1u) << "the refused upload's staging directory is gone again";
  EXPECT_EQ(records().size(), 1u);

  // A free-space query that fails skips the check.
  freeBytes_ = -1;
  EXPECT_TRUE(upload(alice_, upRef(2), "~/in", {1, 1, 100 * gib}));

  // Negative switches the check off, while 0 selects the default of 2 GiB. The block has to be
  // made after this is set.
  creator_.MinFreeBytes = -1;
  freeBytes_ = 0;
  auto unchecked = make();
  UploadBeginReq req;
  req.Ref = data::Ref(upRef(3));
  req.Roots = req.Entries = 1;
  // The largest possible size with no free space at all: any comparison with the free space would
  // refuse it.
  req.Size = INT64_MAX;
  req.Path = "~/in";
  auto ok = unchecked->uploadBeginAPI(callCtx(alice_), req);
  EXPECT_TRUE(ok) << ok.error().message();
  (void)unchecked->Close();
}

// The close code says what kind of failure ended a stream; the block keeps
// the entry and the cause for the client that began the transfer, which
// cannot read the log of a server on another host.
TEST_F(FsBlockTest, TransferErrorNamesTheEntryAndTheCause) {
  // With one source, a destination that is an existing file is accepted at the begin, since the
  // root might be a file too. Only the stream shows that it is a directory, so the failure comes
  // from Data.
  std::ofstream(home_ + "/in/tree") << "a file where the tree would go";
  auto [tar, totals] = tarOf({source()});
  ASSERT_TRUE(upload(alice_, upRef(0), "~/in/tree", totals));
  memStream s(tar);
  base::Error err = block().Data(streamCtx(alice_), data::Ref(upRef(0)), s);
  EXPECT_EQ(data::CloseCodeOf(err), data::ClosePolicy) << err.message();

  auto ask = [&](const ClientID& who, const std::string& ref) {
    TransferErrorReq req;
    req.Ref = data::Ref(ref);
    // The caller in the context is part of the lookup, as the row for another client shows.
    return block().transferErrorAPI(callCtx(who), req);
  };
  auto why = ask(alice_, upRef(0));
  ASSERT_TRUE(why) << why.error().message();
  EXPECT_EQ(why->Message, home_ + "/in/tree: is not a directory, and the copy has a directory of that name");
  struct Row {
    std::string name;
    ClientID who;
    std::string ref;
  } unknown[] = {
      {"another client", bob_, upRef(0)},
      {"another ref", alice_, upRef(1)},
  };
  for (const auto& r : unknown) {
    auto none = ask(r.who, r.ref);
    ASSERT_FALSE(none) << r.name;
    // A failure that belongs to another client gives the same kind of error as a ref that never
    // failed.
    EXPECT_TRUE(base::Is(none.error(), api::ErrNotFound)) << r.name << ": " << none.error().message();
  }

  // Only the latest failures stay.
  for (int i = 1; i <= int(kKeptFailures); i++) {
    ASSERT_TRUE(upload(alice_, upRef(i), "~/in/tree", totals));
    memStream again(tar);
    (void)block().Data(streamCtx(alice_), data::Ref(upRef(i)), again);
  }
  EXPECT_FALSE(ask(alice_, upRef(0))) << "the oldest went";
  EXPECT_TRUE(ask(alice_, upRef(int(kKeptFailures))));
}

// An action the block sent through its emitter, if one comes within a while.
std::optional<blk::action::Action> emitted(const base::Chan<blk::action::Action>& ch,
                                           std::chrono::milliseconds wait = 2000ms) {
  // The wait has a limit so that a missing action gives nullopt and the test does not hang. When
  // no action is expected the whole wait is spent, which is why such callers pass a shorter one.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), wait);
  auto got = ch.Recv(ctx);
  cancel();
  if (!got) return std::nullopt;
  return *got;
}

// A block made for one copy closes itself once that copy cannot go on: its
// creator is gone for good, or a stream was lost and not resumed. Any other
// block, and any other ending, leaves it open.
TEST_F(FsBlockTest, AnAbandonedOneCopyBlockClosesItself) {
  struct Row {
    std::string name;
    std::string options;
    // The creating client is taken from the caller in the context given to Create. An empty
    // context leaves the block with no creator, so no client's leaving can close it.
    bool withCreator;
    ClientID leaves;
    bool closes;
  } events[] = {
      {"its creator leaves", R"({"close_when_abandoned":true})", true, alice_, true},
      {"another client leaves", R"({"close_when_abandoned":true})", true, bob_, false},
      {"made without a client", R"({"close_when_abandoned":true})", false, alice_, false},
      {"an ordinary block", "{}", true, alice_, false},
  };
  for (const auto& r : events) {
    auto made = creator_.Create(r.withCreator ? callCtx(alice_) : base::Context{}, "fs", blk::Options::JSON(r.options));
    ASSERT_TRUE(made) << r.name;
    auto b = std::dynamic_pointer_cast<Block>(*made);
    // On a disconnect the action is the return value of Event. A lost stream has no such caller,
    // so the second half of this test reads its action from the emitter's channel.
    auto act = b->Event(blk::event::Event(blk::event::ClientDisconnected{r.leaves}));
    EXPECT_EQ(act.has_value(), r.closes) << r.name;
    if (act) {
      EXPECT_TRUE(std::holds_alternative<blk::action::CloseAction>(*act)) << r.name;
    }
    // The same disconnect is sent again and must give nothing, even from the block that has just
    // asked to be closed.
    EXPECT_FALSE(b->Event(blk::event::Event(blk::event::ClientDisconnected{r.leaves}))) << r.name << ": asked once";
    (void)b->Close();
  }

  auto [tar, totals] = tarOf({source()});
  struct Stream {
    std::string name;
    std::string options;
    // A position inside the tar makes the stream fail there with cut. The largest value means the
    // stream arrives whole and is refused for its contents, which must not close the block.
    size_t cutAt;
    base::Error cut;
    bool closes;
  } streams[] = {
      {"a lost stream", R"({"close_when_abandoned":true})", tar.size() / 2, data::ErrConnectionLost, true},
      {"a stream the grace gave up", R"({"close_when_abandoned":true})", tar.size() / 2, base::ErrCanceled, true},
      {"a refused stream", R"({"close_when_abandoned":true})", std::string::npos, {}, false},
      {"a lost stream of an ordinary block", "{}", tar.size() / 2, data::ErrConnectionLost, false},
  };
  for (const auto& r : streams) {
    auto made = creator_.Create(callCtx(alice_), "fs", blk::Options::JSON(r.options));
    ASSERT_TRUE(made) << r.name;
    auto b = std::dynamic_pointer_cast<Block>(*made);
    base::Chan<blk::action::Action> ch;
    // The channel is set before the stream runs, so the action has somewhere to go when the
    // transfer fails.
    b->SetEmitter(ch);
    UploadBeginReq req;
    req.Ref = data::Ref(upRef());
    req.Path = "~/in";
    req.Roots = totals.Roots;
    req.Entries = totals.Entries;
    req.Size = r.cutAt == std::string::npos ? totals.Size - 1 : totals.Size;  // refused: more bytes than announced
    ASSERT_TRUE(b->uploadBeginAPI(callCtx(alice_), req)) << r.name;
    memStream s(tar, r.cutAt, r.cut);
    (void)b->Data(streamCtx(alice_), req.Ref, s);
    // An action that should come gets up to 2 s, and one that should not is given 200 ms, which
    // that row always spends in full.
    auto act = emitted(ch, r.closes ? 2000ms : 200ms);
    EXPECT_EQ(act.has_value(), r.closes) << r.name;
    if (act) {
      EXPECT_TRUE(std::holds_alternative<blk::action::CloseAction>(*act)) << r.name;
    }
    (void)b->Close();
    EXPECT_EQ(stagingIn(home_ + "/in").size(), 0u) << r.name;
  }

  // A download whose client went away: the data plane stops holding its
  // output and ends the connection, and the write fails with that.
  class givenUp final : public data::Stream {
   public:
    explicit givenUp(base::CancelFunc c) : cancel_(std::move(c)) {}
    base::Error CloseRead() override { return {}; }
    base::Error CloseWrite() override { return {}; }
    base::Result<size_t> Read(std::span<uint8_t>) override { return base::Unexpected(base::ErrEOF); }
    base::Result<size_t> Write(std::span<const uint8_t>) override {
      // The context is cancelled before the write fails, so it is already done when Data sees the
      // error. The error itself says nothing about a lost connection.
      cancel_();
      return base::Unexpected(base::New("backlog: buffered output exceeds limit"));
    }

   private:
    base::CancelFunc cancel_;
  };
  auto made = creator_.Create(callCtx(alice_), "fs", blk::Options::JSON(R"({"close_when_abandoned":true})"));
  ASSERT_TRUE(made);
  auto b = std::dynamic_pointer_cast<Block>(*made);
  base::Chan<blk::action::Action> ch;
  b->SetEmitter(ch);
  DownloadBeginReq req;
  req.Ref = data::Ref(downRef());
  req.Paths = {source("down")};
  req.Recursive = true;
  ASSERT_TRUE(b->downloadBeginAPI(callCtx(alice_), req));
  // Cancelling this context plays the part of the connection ending. The stream below gets the
  // means to do so and uses it on its first write.
  auto [ctx, cancel] = base::WithCancel(streamCtx(alice_));
  givenUp s(cancel);
  // The close code is the general one for an internal failure, yet the block still counts the copy
  // as abandoned, as the action below shows.
  EXPECT_EQ(data::CloseCodeOf(b->Data(ctx, req.Ref, s)), data::CloseInternal);
  auto act = emitted(ch);
  ASSERT_TRUE(act) << "a download given up closes the block too";
  EXPECT_TRUE(std::holds_alternative<blk::action::CloseAction>(*act));
  (void)b->Close();
}

TEST_F(FsBlockTest, ABlockWorksWithoutAJournal) {
  // A plain file where a directory is needed makes it impossible to create the journal below it.
  std::ofstream(top_ + "/state") << "a file where the journal's parent should be";
  auto b = make();
  ASSERT_TRUE(b);
  // An empty directory name is how the journal shows that it is switched off. The block is still
  // created, and the problem goes to the log.
  EXPECT_TRUE(b->stagingJournal().dir().empty());
  EXPECT_NE(sink_->Text().find("fs block will not record staging directories"), std::string::npos);
  // Handing the block over makes upload and block() use it, and TearDown closes it.
  block_ = b;
  auto [tar, totals] = tarOf({source()});
  ASSERT_TRUE(upload(alice_, upRef(), "~/in", totals));
  memStream s(tar);
  EXPECT_FALSE(block().Data(streamCtx(alice_), data::Ref(upRef()), s));
  EXPECT_EQ(namesIn(home_ + "/in"), std::set<std::string>{"tree"});
}

}  // namespace
}  // namespace blocks::filesystem
