/*
 * Checks which wait errors become a ServerExitError, and which of its two errors Supervise
 * returns.
 */
#include "internal/server/lifecycle/supervise.h"

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"

namespace internal::server::lifecycle {
namespace {

TEST(Supervise, ExitErrorsAndTheMissingSupervisor) {
  EXPECT_FALSE(serverExit(base::Error(), true));
  base::Error code3 = base::MakeError<base::ExitError>(3, 0, false);
  base::Error got = serverExit(code3, true);
  const auto* exit = base::As<ServerExitError>(got);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(got.message(), "server exited with status 3");
  EXPECT_EQ(exit->ExitStatus(), 3);
  EXPECT_TRUE(exit->Ready);
  // A signalled child still gives a ServerExitError, recognisable by -1 since no exit code exists.
  base::Error signalled = serverExit(base::MakeError<base::ExitError>(0, 9, false), false);
  const auto* killed = base::As<ServerExitError>(signalled);
  ASSERT_NE(killed, nullptr);
  EXPECT_EQ(killed->Status, -1);
  base::Error other = base::New("wait failed");
  // An error that is no exit error must come back as the same one, not wrapped.
  EXPECT_EQ(serverExit(other, false), other);

  EXPECT_EQ(Supervise(base::Background(), nullptr, nullptr, {}, {}).message(), "supervise: no server command");
  // An empty command is enough, as Supervise looks only at whether the pointer is null.
  base::Cmd cmd;
  EXPECT_TRUE(base::Is(Supervise(base::Background(), &cmd, nullptr, {}, {}), base::ErrUnsupported));
}

}  // namespace
}  // namespace internal::server::lifecycle
