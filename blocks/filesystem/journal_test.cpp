#include "blocks/filesystem/journal.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "internal/processdir/processdir.h"
#include "internal/treecopy/tarstream.h"
#include "internal/treecopy/treecopy.h"

namespace blocks::filesystem {
namespace {

namespace sfs = std::filesystem;
namespace tc = internal::treecopy;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jov-journal-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    root_ = top_ + "/state/fs-staging";
    dest_ = top_ + "/dest";
    sfs::create_directories(dest_);
    sink_ = std::make_shared<base::MemorySink>();
    logger_ = base::Logger(base::LoggerOptions{.sink = sink_, .timestamps = false});
  }
  void TearDown() override {
    std::error_code ec;
    sfs::remove_all(top_, ec);
  }

  static std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }

  // This process's directory name, computed afresh: a forked child cannot
  // use the parent's cached one.
  static std::string ownName() { return std::to_string(::getpid()) + "-" + *internal::processdir::tokenOf(::getpid()); }

  // Runs fn in a child that then exits, so its directory belongs to a
  // process that is gone.
  static void inDeadProcess(const std::function<void()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
      fn();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string top_, root_, dest_;
  std::shared_ptr<base::MemorySink> sink_;
  base::Logger logger_;
};

TEST_F(JournalTest, RecordsHoldThePathExactly) {
  journal j = openJournal(root_, logger_);
  ASSERT_FALSE(j.dir().empty());
  EXPECT_EQ(j.dir(), *internal::processdir::Dir(root_));
  struct stat st;
  ASSERT_EQ(::stat(j.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto staging = tc::NewStaging(dest_);
  ASSERT_TRUE(staging);
  j.add(*staging);
  std::string record = j.dir() + "/" + base::Base(*staging);
  EXPECT_EQ(*base::ReadFile(record), *staging);
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  j.add(*staging);  // truncated and written again
  EXPECT_EQ(*base::ReadFile(record), *staging);
  j.remove(*staging);
  EXPECT_TRUE(namesIn(j.dir()).empty());
  j.remove(*staging);  // a missing record is fine
  EXPECT_EQ(sink_->Text(), "");

  // Off: every call does nothing.
  journal off = openJournal("", logger_);
  EXPECT_TRUE(off.dir().empty());
  off.add(*staging);
  off.remove(*staging);
  EXPECT_EQ(sink_->Text(), "");
}

TEST_F(JournalTest, ARootThatCannotBeMadeTurnsTheJournalOff) {
  std::ofstream(top_ + "/file") << "x";
  for (int i = 0; i < 2; i++) {
    journal j = openJournal(top_ + "/file/fs-staging", logger_);
    EXPECT_TRUE(j.dir().empty());
    j.add(dest_ + "/.jov-fs-AAAA");
  }
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);  // once per block
  for (const auto& l : lines) {
    EXPECT_NE(l.find("fs block will not record staging directories"), std::string::npos) << l;
    EXPECT_NE(l.find(top_ + "/file/fs-staging"), std::string::npos) << l;
  }

  // A record that cannot be written is a warning; the upload goes on.
  journal j = openJournal(root_, logger_);
  ASSERT_FALSE(j.dir().empty());
  sfs::create_directories(j.dir() + "/.jov-fs-BLOCKED");  // a directory where the record goes
  j.add(dest_ + "/.jov-fs-BLOCKED");
  EXPECT_NE(sink_->Text().find("recording an fs staging directory"), std::string::npos) << sink_->Text();
  sfs::remove(j.dir() + "/.jov-fs-BLOCKED");
}

TEST_F(JournalTest, CleanStaleRemovesOnlyWhatDeadProcessesRecorded) {
  // What this process records is never touched.
  journal own = openJournal(root_, logger_);
  auto mine = tc::NewStaging(dest_);
  own.add(*mine);

  auto live = tc::NewStaging(dest_);    // recorded by the dead process: removed
  auto gone = tc::NewStaging(dest_);    // recorded, but already removed
  sfs::create_directories(dest_ + "/.jov-fs-FOREIGN");
  sfs::create_directories(dest_ + "/plain");
  sfs::create_directories(dest_ + "/.jov-fs-OTHER");
  std::ofstream(dest_ + "/.jov-fs-OTHER/keep") << "keep";
  sfs::remove(*gone);
  std::string root = root_, liveDir = *live, goneDir = *gone, dest = dest_;
  std::string deadDir;
  inDeadProcess([&] {
    std::string dir = root + "/" + ownName();
    if (base::MkdirAll(dir, 0700)) ::_exit(3);
    journal j(dir, base::Logger());
    j.add(liveDir);
    j.add(goneDir);
    // Damaged or foreign records, each left alone.
    std::ofstream(dir + "/.jov-fs-FOREIGN") << ".jov-fs-FOREIGN";               // relative
    std::ofstream(dir + "/plain") << dest + "/plain";                            // not a staging name
    std::ofstream(dir + "/.jov-fs-MISMATCH") << dest + "/.jov-fs-OTHER";         // names another one
    std::ofstream(dir + "/.jov-fs-EMPTY") << "";
  });
  for (const auto& n : namesIn(root_)) {
    if (n != base::Base(own.dir())) deadDir = root_ + "/" + n;
  }
  ASSERT_FALSE(deadDir.empty());

  CleanStale(root_, logger_);
  EXPECT_FALSE(sfs::exists(*live));
  EXPECT_FALSE(sfs::exists(deadDir));
  EXPECT_TRUE(sfs::exists(*mine));
  EXPECT_EQ(namesIn(own.dir()), std::set<std::string>{base::Base(*mine)});
  EXPECT_EQ(namesIn(dest_), (std::set<std::string>{base::Base(*mine), ".jov-fs-FOREIGN", "plain", ".jov-fs-OTHER"}));
  EXPECT_TRUE(sfs::exists(dest_ + "/.jov-fs-OTHER/keep"));
  EXPECT_EQ(sink_->Text(), "");

  // A second call for the same root does nothing.
  auto later = tc::NewStaging(dest_);
  std::string laterDir = *later;
  inDeadProcess([&] {
    std::string dir = root + "/" + ownName();
    if (base::MkdirAll(dir, 0700)) ::_exit(3);
    journal(dir, base::Logger()).add(laterDir);
  });
  CleanStale(root_, logger_);
  EXPECT_TRUE(sfs::exists(laterDir));
  EXPECT_EQ(namesIn(root_).size(), 2u);

  CleanStale("", logger_);  // off
}

// An upload's extractor killed mid-stream leaves its staging directory and
// its record; the next start removes the directory.
TEST_F(JournalTest, AKilledExtractorsStagingIsRemovedAtTheNextStart) {
  base::BufferWriter tar;
  tc::TarWriter tw(tar);
  tc::TarHeader h;
  h.name = "big";
  h.mode = 0644;
  h.size = 8 << 20;
  h.mtime = base::Unix(1700000000, 0);
  ASSERT_FALSE(tw.WriteHeader(h));
  std::string part(4 << 20, 'b');
  ASSERT_FALSE(tw.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size())));

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string root = root_, dest = dest_;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[1]);
    std::string dir = root + "/" + ownName();
    if (base::MkdirAll(dir, 0700)) ::_exit(3);
    journal j(dir, base::Logger());
    auto staging = tc::NewStaging(dest);
    if (!staging) ::_exit(4);
    j.add(*staging);
    base::FdReader r(p[0]);
    auto [staged, err] = tc::Extract(base::Background(), r, *staging, {1, 1, 8 << 20}, nullptr);
    ::_exit(err ? 1 : 0);
  }
  ::close(p[0]);
  ASSERT_EQ(::write(p[1], tar.str().data(), tar.str().size()), static_cast<ssize_t>(tar.str().size()));
  std::string staging;
  for (int i = 0; i < 3000; i++) {
    for (const auto& n : namesIn(dest_)) staging = dest_ + "/" + n;
    std::error_code ec;
    if (!staging.empty() && sfs::file_size(staging + "/big", ec) >= (4u << 20) && !ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(p[1]);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(tc::IsStaging(staging));
  EXPECT_EQ(namesIn(dest_), std::set<std::string>{base::Base(staging)});

  CleanStale(root_, logger_);
  EXPECT_TRUE(namesIn(dest_).empty());
  EXPECT_TRUE(namesIn(root_).empty());
  EXPECT_EQ(sink_->Text(), "");
}

}  // namespace
}  // namespace blocks::filesystem
