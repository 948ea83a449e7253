/*
 * Runs the limiting writer on real descriptors and reads the results back from disk. One test
 * walks a temporary file through a series of writes in which each step builds on what the last one
 * left. The other checks the inputs for which New must hand back the very writer it was given and
 * leave the holder empty.
 */
#include "internal/limitwriter/limitwriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace lw = ::internal::limitwriter;

class LimitWriterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/limitwriter.XXXXXX";
    fd_ = ::mkstemp(t);
    ASSERT_GE(fd_, 0);
    path_ = t;
    // As a launched server's standard error: opened for appending.
    ::close(fd_);
    // With O_APPEND the kernel places each write at the current end, so the first write after a
    // truncation lands at offset 0.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string contents() const {
    std::string s;
    int fd = ::open(path_.c_str(), O_RDONLY);
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(LimitWriterFixture, AWriteThatWouldCrossTheLimitStartsAFreshFile) {
  struct step {
    std::string write;
    std::string after;
  };
  // Limit 10.
  const step steps[] = {
      {"12345", "12345"},
      {"6789", "123456789"},
      {"ab", "ab"},                  // 9 + 2 > 10: emptied first
      {"", "ab"},                    // an empty write changes nothing
      {"0123456789xyz", "3456789xyz"},  // longer than the limit: only its last 10 bytes
  };
  base::FdWriter out(fd_);
  std::unique_ptr<lw::Writer> holder;
  base::Writer& w = lw::New(out, 10, &holder);
  ASSERT_NE(&w, &out);
  for (const step& s : steps) {
    base::IOResult r = w.Write(s.write);
    EXPECT_FALSE(r.err) << s.write;
    // The count covers dropped bytes too: of the 13 in the last step, 3 are cut and 10 written,
    // yet 13 is reported.
    EXPECT_EQ(r.n, s.write.size()) << s.write;
    EXPECT_EQ(contents(), s.after) << s.write;
  }
}

TEST(LimitWriter, NoLimitAndNonFilesAreLeftAlone) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  base::FdWriter pipeOut(p[1]);
  base::FdWriter fileOut(STDERR_FILENO);
  base::BufferWriter memory;
  std::unique_ptr<lw::Writer> holder;
  EXPECT_EQ(&lw::New(pipeOut, 10, &holder), &pipeOut);
  EXPECT_EQ(&lw::New(memory, 10, &holder), &memory);
  // A limit of 0 returns before the descriptor is examined, so it does not matter what standard
  // error is connected to.
  EXPECT_EQ(&lw::New(fileOut, 0, &holder), &fileOut);
  EXPECT_EQ(&lw::New(fileOut, -1, &holder), &fileOut);
  EXPECT_EQ(holder, nullptr);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
