// The file-system block through the built program: `jov server run`, a
// client that creates a detached fs block and moves trees over data
// streams, archives made and read by GNU tar, `jov block call` as a user
// types it, and a server killed with SIGKILL mid-upload.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "cmd/jov/control_test_util.h"
#include "cmd/jov/spawn_test_util.h"
#include "sdk/apiclient/data.h"
#include "sdk/apiclient/errors.h"

namespace {

using namespace std::chrono_literals;
namespace apiclient = ::sdk::apiclient;
namespace sfs = std::filesystem;

constexpr const char* kBytes = "jov.data.bytes.v1";

using jovproc::member;
using jovproc::slurp;

std::string newUUID() {
  std::random_device rd;
  std::string s;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
    s += hex[i == 12 ? 4 : i == 16 ? 8 + rd() % 4 : rd() % 16];
  }
  return s;
}

// Everything a tree stream carries, by relative name; links without their
// own time, which extractors need not set.
std::map<std::string, std::string> describe(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::string d = fmt::format("{:o}", st.st_mode);
    if (!S_ISLNK(st.st_mode)) d += fmt::format(" {}.{:09d}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) d += " " + slurp(p);
    if (S_ISLNK(st.st_mode)) d += " -> " + sfs::read_symlink(p).string();
    out[p.substr(root.size())] = d;
  }
  return out;
}

struct totals {
  int roots = 1, entries = 1;
  int64_t size = 0;
};

// A tree with nested directories, a link, odd names, an empty file, a file
// larger than one buffer and times with nanoseconds; and its totals.
totals makeTree(const std::string& root) {
  sfs::create_directories(root + "/sub/deeper");
  sfs::create_directories(root + "/with space");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha\n"},
      {"sub/b.bin", std::string(200000, '\x5a')},
      {"sub/deeper/caf\xc3\xa9", "accent"},
      {"with space/empty", ""},
  };
  totals t;
  for (const auto& [name, content] : files) {
    std::ofstream(root + "/" + name, std::ios::binary) << content;
    t.size += int64_t(content.size());
  }
  ::chmod((root + "/a.txt").c_str(), 0640);
  ::symlink("../a.txt", (root + "/sub/link").c_str());
  t.entries = 1 + 3 + int(files.size()) + 1;
  long ns = 123456789;
  for (const char* rel : {"a.txt", "sub/b.bin", "sub/deeper/caf\xc3\xa9", "with space/empty", "sub/deeper", "sub",
                          "with space", ""}) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = 1700000000 + ns % 1000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns;
    ns += 111111;
    ::utimensat(AT_FDCWD, (root + "/" + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  return t;
}

class FsProcess : public jovproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    sfs::create_directories(dir_ + "/in");
    std::ofstream(dir_ + "/in/kept") << "already here";
  }
  void TearDown() override {
    control_.reset();
    ProcessTest::TearDown();
  }
  run cmd(const std::vector<std::string>& argv) { return command(argv, env()); }
  // A client attached to a new session that holds a detached fs block.
  void openBlock() {
    client_ = jovproc::client(sock_);
    ASSERT_TRUE(client_);
    auto c = client_->Control({});
    ASSERT_TRUE(c.has_value()) << c.error().message();
    control_ = *c;
    session_ = member(call("session.create", "{}"), "session_id");
    ASSERT_FALSE(session_.empty());
    call("session.attach", R"({"session_id":")" + session_ + R"("})");
    const std::string created =
        call("session.new_block", R"({"session_id":")" + session_ + R"(","flavor":"com.brindlewharf.fs.fs"})");
    block_ = member(created, "block_id");
    ASSERT_FALSE(block_.empty()) << created;
  }
  base::Result<std::string> tryCall(std::string_view method, std::string_view args) {
    return control_->InvokeRaw({}, method, args);
  }
  std::string call(std::string_view method, std::string_view args) {
    auto out = tryCall(method, args);
    EXPECT_TRUE(out.has_value()) << method << ": " << (out ? "" : out.error().message());
    return out ? *out : "";
  }
  base::Result<std::string> blockMethod(const std::string& method, const std::string& args) {
    return tryCall("block.method", R"({"session_id":")" + session_ + R"(","block_id":")" + block_ +
                                       R"(","method":")" + method + R"(","args":)" + args + "}");
  }
  std::unique_ptr<apiclient::DataConn> connect(const std::string& reply) {
    sdk::apitypes::data::Secret ticket;
    EXPECT_FALSE(ticket.UnmarshalText(member(reply, "ticket"))) << reply;
    auto dc = apiclient::DataHello({}, *client_, kBytes, ticket);
    EXPECT_TRUE(dc.has_value()) << (dc ? "" : dc.error().message());
    return dc ? std::move(*dc) : nullptr;
  }
  // Why the stream ended, once it has: nothing for ok.
  static base::Error ending(apiclient::DataConn& dc) {
    // The close status arrives after the block's end of output.
    char buf[4096];
    for (;;) {
      base::IOResult r = dc.Read(buf);
      if (r.err && !base::Is(r.err, base::ErrEOF)) return r.err;
      if (r.err) break;
    }
    for (int i = 0; i < 1200 && !dc.Done().IsClosed(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(dc.Done().IsClosed());
    return dc.Err();
  }
  static int closeCode(const base::Error& err) {
    const auto* closed = base::As<apiclient::DataCloseError>(err);
    return closed ? int(closed->Code.value) : -1;
  }
  std::string upload(const std::string& path, totals t) {
    auto r = blockMethod("upload_begin", fmt::format(R"({{"ref":"upload:{}","path":"{}","roots":{},"entries":{},"size":{}}})",
                                                     newUUID(), path, t.roots, t.entries, t.size));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : "";
  }
  std::vector<std::string> stagingIn(const std::string& d) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(d, ec)) {
      if (e.path().filename().string().starts_with(".jov-fs-")) out.push_back(e.path().string());
    }
    return out;
  }
  // Record files of the staging journal, wherever the state root is.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(dir_ + "/state", ec); it != sfs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().starts_with(".jov-fs-")) out.push_back(it->path().string());
    }
    return out;
  }
  std::string tarOf(const std::string& parent, const std::string& name) {
    const std::string out = dir_ + "/" + name + ".tar";
    auto r = cmd({"/bin/tar", "--format=pax", "-C", parent, "-cf", out, name});
    EXPECT_EQ(r.status, 0) << r.err;
    return slurp(out);
  }

  std::string session_, block_;
  std::unique_ptr<apiclient::Client> client_;
  std::shared_ptr<apiclient::ControlClient> control_;
};

TEST_F(FsProcess, TreesGoUpAndComeBackAsGnuTarSeesThem) {
  startServer();
  openBlock();
  const totals t = makeTree(dir_ + "/src/tree");
  const std::string tar = tarOf(dir_ + "/src", "tree");
  const auto before = describe(dir_ + "/src/tree");

  const std::string reply = upload("~/in/", t);
  EXPECT_EQ(member(reply, "path"), dir_ + "/in") << reply;
  auto up = connect(reply);
  ASSERT_TRUE(up);
  ASSERT_FALSE(up->Write(tar).err);
  ASSERT_FALSE(up->CloseWrite());
  base::Error end = ending(*up);
  EXPECT_FALSE(end) << end.message() << "\n" << slurp(server_->errPath);
  EXPECT_EQ(describe(dir_ + "/in/tree"), before);
  EXPECT_TRUE(stagingIn(dir_ + "/in").empty());
  EXPECT_TRUE(records().empty());

  auto down = blockMethod("download_begin", R"({"ref":"download:)" + newUUID() +
                                                R"(","paths":["~/in/*"],"recursive":true})");
  ASSERT_TRUE(down) << down.error().message();
  // "kept" and "tree": two roots.
  EXPECT_NE(down->find(fmt::format(R"("entries":{})", t.entries + 1)), std::string::npos) << *down;
  auto dc = connect(*down);
  ASSERT_TRUE(dc);
  ASSERT_FALSE(dc->CloseWrite());
  std::string got;
  char buf[65536];
  for (;;) {
    base::IOResult r = dc->Read(buf);
    got.append(buf, r.n);
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err.message();
      break;
    }
  }
  EXPECT_FALSE(ending(*dc));
  std::ofstream(dir_ + "/down.tar", std::ios::binary) << got;
  sfs::create_directories(dir_ + "/out");
  auto x = cmd({"/bin/tar", "-x", "-C", dir_ + "/out", "-f", dir_ + "/down.tar"});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(describe(dir_ + "/out/tree"), before);
  EXPECT_EQ(slurp(dir_ + "/out/kept"), "already here");
}

TEST_F(FsProcess, FailedUploadsLeaveTheDestinationAsItWas) {
  startServer();
  openBlock();
  const totals t = makeTree(dir_ + "/src/tree");
  const std::string tar = tarOf(dir_ + "/src", "tree");
  const auto before = describe(dir_ + "/in");

  // More bytes than announced.
  auto over = connect(upload("~/in", {t.roots, t.entries, t.size - 1}));
  ASSERT_TRUE(over);
  (void)over->Write(tar);
  (void)over->CloseWrite();
  base::Error end = ending(*over);
  EXPECT_EQ(closeCode(end), int(sdk::apitypes::data::ClosePolicy.value)) << end.message();
  EXPECT_EQ(describe(dir_ + "/in"), before);

  // A stream cut half-way: the client drops the connection.
  auto cut = connect(upload("~/in", t));
  ASSERT_TRUE(cut);
  ASSERT_FALSE(cut->Write(std::string_view(tar).substr(0, tar.size() / 2)).err);
  for (int i = 0; i < 400 && stagingIn(dir_ + "/in").empty(); ++i) std::this_thread::sleep_for(10ms);
  (void)cut->Abort();
  for (int i = 0; i < 1200 && !(stagingIn(dir_ + "/in").empty() && records().empty()); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(stagingIn(dir_ + "/in").empty());
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(describe(dir_ + "/in"), before);
  // The server saw the connection drop (an aborted stream), not a tar that
  // was merely short.
  bool logged = false;
  for (int i = 0; i < 400 && !logged; ++i) {
    // Which of the two the server sees depends on whether the abort's close
    // frame or the lost socket reaches it first; both end the stream as aborted.
    const std::string log = slurp(server_->errPath);
    logged = log.find("upload=true err=\"data connection lost") != std::string::npos ||
             log.find("upload=true err=\"data stream aborted by its client") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(logged) << slurp(server_->errPath);
}

TEST_F(FsProcess, BlockCallPrintsTheTicketAndTotals) {
  startServer();
  openBlock();
  makeTree(dir_ + "/in/tree");
  const std::string ref = "download:" + newUUID();
  auto r = jov({"block", "call", "-b", block_, "download_begin",
                R"({"ref":")" + ref + R"(","paths":["~/in"],"recursive":true})"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string compact;
  for (char ch : r.out) {
    if (ch != ' ' && ch != '\n') compact += ch;
  }
  EXPECT_EQ(member(compact, "ticket").size(), 22u) << r.out;
  EXPECT_NE(compact.find(R"("expires_in_ms":60000)"), std::string::npos) << r.out;
  EXPECT_NE(compact.find(R"("roots":1,"entries":11,"size":200024)"), std::string::npos) << r.out;

  // A user's mistake reads as one.
  auto bad = jov({"block", "call", "-b", block_, "upload_begin", R"({"ref":"upload:x","roots":1,"entries":1,"size":0})"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("does not end with a UUID in canonical form"), std::string::npos)
      << bad.err;
}

TEST_F(FsProcess, AServerKilledMidUploadLeavesNothingAfterTheNextStart) {
  startServer();
  openBlock();
  const totals t = makeTree(dir_ + "/src/tree");
  const std::string tar = tarOf(dir_ + "/src", "tree");
  auto dc = connect(upload("~/in", t));
  ASSERT_TRUE(dc);
  ASSERT_FALSE(dc->Write(std::string_view(tar).substr(0, tar.size() / 2)).err);
  ASSERT_EQ(stagingIn(dir_ + "/in").size(), 1u);
  ASSERT_EQ(records().size(), 1u);
  // Some of the tree has reached the staging directory.
  for (int i = 0; i < 400 && sfs::is_empty(stagingIn(dir_ + "/in")[0]); ++i) std::this_thread::sleep_for(10ms);

  ::kill(server_->pid, SIGKILL);
  EXPECT_EQ(server_->wait(30s), 128 + SIGKILL);
  server_.reset();
  control_.reset();
  dc.reset();
  ASSERT_EQ(stagingIn(dir_ + "/in").size(), 1u) << "a crash leaves the staging directory behind";
  ASSERT_EQ(records().size(), 1u);

  startServer();
  EXPECT_TRUE(stagingIn(dir_ + "/in").empty());
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(slurp(dir_ + "/in/kept"), "already here");
  EXPECT_FALSE(sfs::exists(dir_ + "/in/tree"));
}

TEST_F(FsProcess, NoFsLeavesTheBlockOut) {
  startServer({"--no-fs"});
  auto r = jov({"block", "types"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("com.brindlewharf.fs.fs"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("com.brindlewharf.tunnel.dial"), std::string::npos) << r.out;
  stopServer();
  startServer();
  r = jov({"block", "types"});
  EXPECT_NE(r.out.find("com.brindlewharf.fs.fs"), std::string::npos) << r.out;
}

}  // namespace
