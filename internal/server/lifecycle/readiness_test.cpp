/*
 * Checks both halves of the readiness hand-over on real pipes: the reader's decoding and size
 * limit, the reporter's write-once rule, the refusal of descriptors that are not pipes, and a
 * shell child that answers through an inherited one. RoundTrip feeds the reader raw bytes, while
 * the InheritedFd tests go through the process environment and clear it afterwards, since a
 * leftover variable would reach the next test.
 */
#include "internal/server/lifecycle/readiness.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/io/io.h"

namespace internal::server::lifecycle {
namespace {

struct Pipe {
  base::Fd r, w;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    r = base::Fd(fds[0]);
    w = base::Fd(fds[1]);
  }
};

// Writes data on a thread (a pipe holds less than 64 KiB) and reads it back.
base::Result<ReadinessMessage> RoundTrip(const std::string& data) {
  Pipe p;
  // The thread takes over the write end and closes it when done; without that close the read below
  // would not reach end of file.
  int w = p.w.Release();
  std::thread writer([w, data] {
    base::FdWriter out(w);
    (void)out.Write(data);
    ::close(w);
  });
  base::FdReader in(p.r.get());
  auto got = ReadReadiness(in);
  writer.join();
  return got;
}

TEST(ReadReadiness, ThroughAPipe) {
  auto ok = RoundTrip(R"({"pid":42,"endpoint":"unix:///run/x","instance_id":"i1","extra":true})" "\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->PID, 42);
  EXPECT_EQ(ok->Endpoint, "unix:///run/x");
  EXPECT_EQ(ok->InstanceID, "i1");

  auto failed = RoundTrip(R"({"error":"bind: address in use"})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Error, "bind: address in use");

  auto none = RoundTrip("");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), base::ErrEOF));
  EXPECT_EQ(none.error().message(), "server closed readiness pipe without reporting status: EOF");

  auto junk = RoundTrip("not json");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().message().rfind("decoding server readiness: ", 0), 0u);

  // 65,536 bytes pass, 65,537 do not.
  std::string head = R"({"error":")";
  // The opening is 10 bytes and the closing 2, so 65,536 - 10 - 2 = 65,524 letters fill the record
  // to exactly the limit.
  std::string exact = head + std::string(kMaxReadinessBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxReadinessBytes);
  EXPECT_TRUE(RoundTrip(exact).has_value());
  // The newline alone makes 65,537 bytes: white space after the JSON counts towards the limit.
  auto over = RoundTrip(exact + "\n");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "server readiness message exceeds 64 KiB");
}

TEST(ReadinessReporter, WritesOnceAndSurvivesAGoneReader) {
  {
    Pipe p;
    readinessReporter rep(std::move(p.w));
    // 40,000 one-byte letters are cut to exactly 32,768. The record fits a Linux pipe's default
    // buffer, so no reader has to run yet.
    rep.failure(base::New(std::string(40000, 'e')));
    // Comes after the failure and so writes nothing, which the zero PID below confirms.
    EXPECT_FALSE(rep.success({.PID = 1, .Endpoint = "e", .InstanceID = "i"}));
    // failure leaves the pipe open, so this close is what lets the read below end. The second one
    // finds no descriptor and does nothing.
    EXPECT_FALSE(rep.Close());
    EXPECT_FALSE(rep.Close());
    base::FdReader in(p.r.get());
    auto got = ReadReadiness(in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Error.size(), kMaxReadinessErrorBytes);
    EXPECT_EQ(got->PID, 0);
  }
  {
    // The reader went away first: no error, no SIGPIPE, the handle closed.
    Pipe p;
    // Assigning an empty Fd closes the read end, so the next write gives EPIPE.
    p.r = base::Fd();
    readinessReporter rep(std::move(p.w));
    EXPECT_FALSE(rep.success({.PID = 7, .Endpoint = "e", .InstanceID = "i"}));
    EXPECT_FALSE(rep.success({.PID = 8}));
  }
}

class InheritedFd : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("JOV_SERVER_READY_FD");
    ::unsetenv("JOV_SERVER_READY_PATH");
  }
};

TEST_F(InheritedFd, RefusesWhatIsNotAPipe) {
  char path[] = "/tmp/jov-ready-XXXXXX";
  base::Fd file(::mkstemp(path));
  ::unlink(path);
  struct Case {
    // Zero, text, a sign, a number above INT32_MAX, nothing, an open regular file, and a high
    // number expected not to be open: each must give the same error and lose both variables.
    std::string value;
  } cases[] = {{"0"}, {"abc"}, {"-1"}, {"4294967295"}, {""}, {std::to_string(file.get())}, {"99999"}};
  for (const auto& c : cases) {
    ::setenv("JOV_SERVER_READY_FD", c.value.c_str(), 1);
    ::setenv("JOV_SERVER_READY_PATH", "/x", 1);
    auto rep = inheritedReadinessReporter();
    ASSERT_FALSE(rep.has_value()) << c.value;
    EXPECT_EQ(rep.error().message(), "invalid JOV_SERVER_READY_FD value \"" + c.value + "\"");
    EXPECT_EQ(::getenv("JOV_SERVER_READY_FD"), nullptr);
    EXPECT_EQ(::getenv("JOV_SERVER_READY_PATH"), nullptr);
  }
  // Nothing was written into the regular file.
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_END), 0);

  // The last round removed the variable, so this is a server that was given no pipe: null, not an
  // error.
  auto none = inheritedReadinessReporter();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->get(), nullptr);
}

TEST_F(InheritedFd, TakesAPipeAndClosesItOnExec) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable, as a launcher hands it over
  // The write end stays unwrapped, because the reporter becomes its owner.
  base::Fd r(fds[0]);
  ::setenv("JOV_SERVER_READY_FD", std::to_string(fds[1]).c_str(), 1);
  auto rep = inheritedReadinessReporter();
  ASSERT_TRUE(rep.has_value()) << rep.error().message();
  ASSERT_NE(rep->get(), nullptr);
  EXPECT_NE(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE((*rep)->success({.PID = 5, .Endpoint = "unix:///x", .InstanceID = "z"}));
  // success has already closed the write end, so this read ends although the reporter still lives.
  base::FdReader in(r.get());
  auto got = ReadReadiness(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PID, 5);
}

TEST(PassReadiness, ChildFindsThePipe) {
  Pipe p;
  base::Cmd cmd = base::Command("/bin/sh", {"-c", "printf '{\"pid\":%d}' $$ >&$JOV_SERVER_READY_FD"});
  // The junk entry must be replaced: the shell redirects to whatever number it finds in the
  // variable.
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "JOV_SERVER_READY_FD=junk"};
  std::string err_out;
  cmd.stderr_ = base::Stream::Capture(&err_out);
  PassReadiness(cmd, p.w.get());
  ASSERT_FALSE(cmd.Start());
  p.w = base::Fd();  // the starter's copy, or the reader never sees the end
  base::FdReader in(p.r.get());
  auto got = ReadReadiness(in);
  base::Error waited = cmd.Wait();
  EXPECT_FALSE(waited) << waited.message() << err_out;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_GT(got->PID, 0);
}

}  // namespace
}  // namespace internal::server::lifecycle
