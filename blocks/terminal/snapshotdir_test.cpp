/*
 * Runs SnapshotDir on a scratch state directory holding a planted stale entry, and checks the
 * empty path, the returned name, the cleaning on first use and its absence on the second.
 */
#include "blocks/terminal/snapshotdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace blocks::terminal {
namespace {

namespace fs = std::filesystem;

TEST(SnapshotDirTest, OwnDirectoryAndFirstUseCleaning) {
  EXPECT_EQ(SnapshotDir("", base::Logger()), "");

  // The pid keeps concurrent runs apart.
  fs::path state = fs::temp_directory_path() / ("snapdir-test-" + std::to_string(getpid()));
  fs::remove_all(state);
  fs::create_directories(state);
  // A process that cannot exist (above the kernel's pid limit) left its files.
  fs::path stale = state / "99999999-0123456789abcdef";
  fs::create_directories(stale);
  std::string dir = SnapshotDir(state.string(), base::Logger());
  EXPECT_TRUE(dir.starts_with(state.string() + "/" + std::to_string(getpid()) + "-")) << dir;
  EXPECT_FALSE(fs::exists(dir)) << "made by the first snapshot written, not here";
  EXPECT_FALSE(fs::exists(stale)) << "the first use cleans";

  // Planted again because the first call removed it; the path is now in the seen set, so this one
  // must survive.
  fs::create_directories(stale);
  EXPECT_EQ(SnapshotDir(state.string(), base::Logger()), dir);
  EXPECT_TRUE(fs::exists(stale)) << "only the first use of a state directory cleans";
  fs::remove_all(state);
}

}  // namespace
}  // namespace blocks::terminal
