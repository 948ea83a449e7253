#include "blocks/terminal/internal/proctree/proctree.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/fd.h"

namespace blocks::terminal::internal::proctree {
namespace {

TEST(AncestorsTest, ChainOfALiveGrandchild) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  base::Fd rd(p[0]), wr(p[1]);
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  base::Fd in_rd(in[0]), in_wr(in[1]);
  // The shell reports its child's pid and waits for its input to close.
  auto sh = base::Spawn({.path = "/bin/sh",
                         .args = {"sh", "-c", "sleep 300 & echo $!; read x; kill $!"},
                         .fds = {in_rd.get(), wr.get(), -1}});
  ASSERT_TRUE(sh) << sh.error().message();
  wr.Reset();
  in_rd.Reset();
  char buf[32] = {};
  ASSERT_GT(read(rd.get(), buf, sizeof buf - 1), 0);
  const int gc = std::atoi(buf);
  const int shell = (*sh)->Pid();
  struct Case {
    std::string name;
    int pid, stop;
    std::vector<int> want;
  } cases[] = {
      {"to the shell", gc, shell, {shell}},
      {"to the test", gc, getpid(), {shell, getpid()}},
      {"stop itself", gc, gc, {}},
      {"stop never met", gc, 999999999, {}},
      {"gone", 999999999, 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ancestors(c.pid, c.stop), c.want) << c.name;
  in_wr.Reset();
  (*sh)->Wait();
}

}  // namespace
}  // namespace blocks::terminal::internal::proctree
