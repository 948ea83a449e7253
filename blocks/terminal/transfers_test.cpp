/*
 * Drives uploads, downloads and listings through a terminal block that runs a real shell in a
 * temporary directory. A transfer takes two steps here: a begin call under callCtx, which supplies
 * a caller and a ticket issuer, then Data under streamCtx with a bytesStream in place of a
 * connection. The ref joins the steps, and both contexts carry the same client. The parts of the
 * first test build on one another: the download fetches a file uploaded earlier, and the last
 * check counts what closing leaves on disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "base/io/io.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/testing.h"
#include "sdk/block/action/action.h"
#include "sdk/block/api/errors.h"
#include "sdk/block/event/event.h"

namespace blocks::terminal {
namespace {

namespace data = sdk::block::data;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitFor;

// A stream in memory that serves both directions: an upload reads the constructor's text from it,
// and a download's bytes collect in out. The close calls do nothing, so a test can look at out
// after Data returns.
class bytesStream final : public data::Stream {
 public:
  explicit bytesStream(std::string in = "") : in_(std::move(in)) {}
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  // Hands out at most one buffer's worth per call. With "abc" and a buffer of 2, the calls return
  // 2, then 1, then ErrEOF; an empty input gives ErrEOF at once.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= in_.size()) return base::Unexpected(base::ErrEOF);
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return d.size();
  }
  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0;
};

// A fixed, nonzero id. callCtx and streamCtx both use it, so the client that begins a transfer is
// the one that streams it.
sdk::apitypes::ClientID client() {
  sdk::apitypes::UUIDBytes b{};
  b[0] = 0xcd, b[15] = 1;
  return sdk::apitypes::ClientID(b);
}
sdk::apitypes::BlockID blockID() {
  sdk::apitypes::UUIDBytes b{};
  b[0] = 0xab, b[15] = 7;
  return sdk::apitypes::BlockID(b);
}
// Pads n to the twelve digits of the last group, so uuid(9) ends in 000000000009. Each number
// gives a distinct, well-formed ref.
std::string uuid(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// The issuer grants every request with an empty ticket and a lifetime of 60000 ms, the figure the
// first test expects back from uploadBeginAPI.
base::Context callCtx() {
  auto ctx = data::WithTicketIssuer(base::Background(), [](const data::Ref&, std::string_view) {
    return base::Result<sdk::apitypes::DataConnectOutput>(sdk::apitypes::DataConnectOutput{{}, 60000});
  });
  return sdk::block::action::WithCaller(ctx, sdk::block::action::Caller{client(), {}});
}
// The subprotocol is the one the block asks tickets for, kBytes in transfers.cpp.
base::Context streamCtx() {
  return data::WithSubprotocol(data::WithClientID(base::Background(), client()), "jov.data.bytes.v1");
}

// A fresh directory for a test's uploads and home, and the settings of a
// terminal that uses it.
BlockSettings transferSettings(const fs::path& dir) {
  // Creates only the parent directory. The uploads directory is just named in the settings and is
  // left for the block to make.
  fs::create_directories(dir);
  BlockSettings settings;
  settings.uploads.Dir = (dir / "uploads").string();
  settings.home = dir.string();
  return settings;
}

// Begins upload n of size bytes under name and sends body as its bytes:
// the error of either step.
base::Error sendUpload(Block& block, int n, const std::string& name, int64_t size, const std::string& body) {
  // Sets no batch, so uploadBeginAPI treats the file as a batch of one. Size and body are separate
  // arguments so that a test can make them disagree.
  UploadBeginReq req;
  req.Ref = data::Ref("upload:" + uuid(n));
  req.Name = name;
  req.Size = size;
  if (auto begun = block.uploadBeginAPI(callCtx(), req); !begun) return begun.error();
  bytesStream s(body);
  return block.Data(streamCtx(), req.Ref, s);
}

TEST(TransfersOnARealTerminal, UploadTypeCatAndDownload) {
  // The process id keeps test runs on one machine out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("jov-transfers-" + std::to_string(::getpid()));
  BlockSettings settings = transferSettings(dir);
  // The typed paths end the line the shell reads; eval undoes their escapes.
  auto block = testing::NewTestBlock({"/bin/sh", "-c", "read -r line; eval \"cat $line\"; sleep 100"}, settings);
  ASSERT_TRUE(block);
  (void)block->Event(sdk::block::event::SessionAttached{{}, blockID()});

  // A space, a quote and a dollar sign each mean something to a shell, so these names reach cat
  // intact only if the pasted text escapes them. The third name is plain.
  const std::vector<std::string> names = {"first file.txt", "it's $2.txt", "third"};
  const std::vector<std::string> bodies = {"alpha-one\n", "beta-two\n", "gamma-three\n"};
  for (int i = 0; i < 3; i++) {
    UploadBeginReq req;
    req.Ref = data::Ref("upload:" + uuid(i + 1));
    req.Name = names[size_t(i)];
    req.Size = int64_t(bodies[size_t(i)].size());
    // All three files are begun as one batch before any bytes are sent, and the index fixes each
    // one's place in it. The order checked on the screen below is this one.
    req.Batch = "drop";
    req.Index = i;
    req.Count = 3;
    auto t = block->uploadBeginAPI(callCtx(), req);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->ExpiresInMillis, 60000u);
  }
  for (int i = 0; i < 3; i++) {
    bytesStream s(bodies[size_t(i)]);
    auto err = block->Data(streamCtx(), data::Ref("upload:" + uuid(i + 1)), s);
    EXPECT_FALSE(err) << err.message();
  }
  // The carriage return submits the line that read is waiting for. Only then does the shell run
  // cat on the pasted paths.
  ASSERT_TRUE(block->writeAPI(base::Background(), WriteReq{"\r"}));
  std::string screen;
  // The shell prints in its own time, so the screen is polled. The third file's text is the one to
  // wait for, because cat prints it last; the typed names do not contain it, so a match cannot
  // come from the echo.
  ASSERT_TRUE(WaitFor([&] {
    auto f = block->formatAPI(base::Background(), FormatReq{});
    if (!f) return false;
    screen = f->Content;
    return screen.find("gamma-three") != std::string::npos;
  })) << screen;
  // The echoed line shows the names as they were pasted, with a backslash before each special
  // character.
  EXPECT_NE(screen.find("first\\ file.txt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("it\\'s\\ \\$2.txt"), std::string::npos) << screen;
  const size_t a = screen.find("alpha-one"), b = screen.find("beta-two"), c = screen.find("gamma-three");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_TRUE(a < b && b < c) << screen;

  // Download the second file back.
  std::string uploaded;
  // Finds the stored file by its name, so the test does not depend on how the block arranges
  // directories below uploads.
  for (auto& e : fs::recursive_directory_iterator(dir / "uploads"))
    if (e.is_regular_file() && e.path().filename() == "it's $2.txt") uploaded = e.path().string();
  ASSERT_FALSE(uploaded.empty());
  DownloadBeginReq dreq;
  dreq.Ref = data::Ref("download:" + uuid(9));
  dreq.Path = uploaded;
  auto d = block->downloadBeginAPI(callCtx(), dreq);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Name, "it's $2.txt");
  EXPECT_EQ(d->Size, int64_t(bodies[1].size()));
  bytesStream out;
  auto err = block->Data(streamCtx(), data::Ref("download:" + uuid(9)), out);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out.out, bodies[1]);

  // Directories, FIFOs and devices are refused at once.
  const std::string fifo = (dir / "fifo").string();
  // Opening a FIFO for reading normally blocks until a writer comes, and this one has none. A
  // begin call that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {dir.string(), fifo, std::string("/dev/zero")}) {
    dreq.Ref = data::Ref("download:" + uuid(10));
    dreq.Path = p;
    auto r = block->downloadBeginAPI(callCtx(), dreq);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(base::Is(r.error(), sdk::block::api::ErrInvalidInput)) << r.error().message();
  }
  // A relative path resolves against the terminal's working directory;
  // list_dir sees the home directory's upload folder.
  auto listed = block->listDirAPI(base::Background(), ListDirReq{"~", "up", 0, false});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->Path, dir.string());
  EXPECT_EQ(listed->Status, "ok");
  ASSERT_EQ(listed->Entries.size(), 1u);
  EXPECT_EQ(listed->Entries[0].Name, "uploads");

  // One byte too many leaves nothing of its batch.
  auto tooMany = sendUpload(*block, 20, "over", 2, "abc");
  EXPECT_EQ(data::CloseCodeOf(tooMany), data::ClosePolicy) << tooMany.message();
  for (auto& e : fs::recursive_directory_iterator(dir / "uploads"))
    EXPECT_NE(e.path().filename(), "over") << e.path();

  (void)block->Close();
  size_t left = 0;
  // The directory itself may be gone after Close, and the iterator throws on a missing one. Only
  // regular files count, so empty directories would not fail the check.
  if (fs::exists(dir / "uploads"))
    for (auto& e : fs::recursive_directory_iterator(dir / "uploads"))
      if (e.is_regular_file()) left++;
  EXPECT_EQ(left, 0u) << "closing removes the terminal's uploads";
  fs::remove_all(dir);
}


// A terminal makes its transfer tables at its first transfer. A client
// that leaves before then ends nothing, and the terminal still takes an
// upload afterwards; one that leaves with an upload begun has it ended.
TEST(TransfersOnARealTerminal, AClientLeavingBeforeAndDuringAnUpload) {
  const fs::path dir = fs::temp_directory_path() / ("jov-transfers-left-" + std::to_string(::getpid()));
  auto block = testing::NewTestBlock({"/bin/sh", "-c", "sleep 100"}, transferSettings(dir));
  ASSERT_TRUE(block);
  (void)block->Event(sdk::block::event::SessionAttached{{}, blockID()});
  (void)block->Event(sdk::block::event::ClientDisconnected{client()});

  // No transfer had been made when the client left, so abortClientTransfers returned early. This
  // upload is the first to need the tables.
  auto err = sendUpload(*block, 31, "after.txt", 5, "after");
  EXPECT_FALSE(err) << err.message();

  UploadBeginReq req;
  req.Ref = data::Ref("upload:" + uuid(32));
  req.Name = "gone.txt";
  req.Size = 5;
  ASSERT_TRUE(block->uploadBeginAPI(callCtx(), req));
  (void)block->Event(sdk::block::event::ClientDisconnected{client()});
  // "later" has exactly the 5 bytes that were declared, so a wrong size cannot be what makes Data
  // fail.
  bytesStream late("later");
  EXPECT_TRUE(block->Data(streamCtx(), req.Ref, late)) << "the leaving client's upload was ended";

  bool after = false, gone = false;
  for (auto& e : fs::recursive_directory_iterator(dir / "uploads")) {
    after = after || e.path().filename() == "after.txt";
    gone = gone || e.path().filename() == "gone.txt";
  }
  EXPECT_TRUE(after);
  EXPECT_FALSE(gone);
  (void)block->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace blocks::terminal
