/*
 * Exercises the streams over memory, a pipe and a socket pair. The broken-peer tests close the far
 * end before writing, and set SIGPIPE's handling around the write because it belongs to the whole
 * process.
 */
#include "base/io/io.h"
#include "base/io/socketwriter.h"

#include <csignal>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs/files.h"

namespace base {
namespace {

TEST(IO, MemoryStreams) {
  // 40003 bytes exceed ReadAll's 16384-byte chunk, so it must join three pieces (16384, 16384 and
  // 7235) before it meets the end.
  StringReader r(std::string(40000, 'x') + "end");
  auto all = ReadAll(r);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 40003u);
  char buf[4];
  const IOResult again = r.Read(buf);
  EXPECT_EQ(again.n, 0u);
  EXPECT_EQ(again.err, ErrEOF);

  BufferWriter w;
  EXPECT_FALSE(WriteString(w, "ab"));
  EXPECT_FALSE(WriteString(w, "c"));
  EXPECT_EQ(w.str(), "abc");
}

TEST(IO, DescriptorsReportErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdWriter w(fds[1]);
  FdReader r(fds[0]);
  EXPECT_EQ(w.fd(), fds[1]);
  ASSERT_FALSE(WriteString(w, "hello"));
  // ReadAll sees the end of a pipe only when no write end is open; without this close it would
  // block.
  close(fds[1]);
  auto got = ReadAll(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");

  // A reader that went away: EPIPE, not a signal, while SIGPIPE is ignored.
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  auto old = std::signal(SIGPIPE, SIG_IGN);
  FdWriter broken(fds[1]);
  const IOResult res = broken.Write("x");
  std::signal(SIGPIPE, old);
  close(fds[1]);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(ErrnoOf(res.err), EPIPE);
  EXPECT_TRUE(res.err.message().starts_with("write: ")) << res.err.message();
}

TEST(IO, ASocketWhosePeerLeftIsEPIPEEvenWithSIGPIPEAtItsDefault) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  // Under the default action a plain write here would kill the test process, so reaching the
  // checks already shows that no signal was raised.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  SocketWriter w(fds[0]);
  const IOResult res = w.Write("x");
  std::signal(SIGPIPE, old);
  close(fds[0]);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(ErrnoOf(res.err), EPIPE);
  EXPECT_TRUE(res.err.message().starts_with("write: ")) << res.err.message();
}

}  // namespace
}  // namespace base
