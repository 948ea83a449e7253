// main() of the tree's test programs: GoogleTest's, plus one rule for
// sharded runs. CTest runs a program in shards through GoogleTest's
// GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX; a test that starts its own
// program again as a child (with --gtest_filter naming one helper test) must
// not hand those on, or the child would run its shard of that one-test list,
// usually nothing. GoogleTest reads them before the program-start event, so
// they are dropped there.
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class dropShardVariables final : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::unsetenv("GTEST_SHARD_STATUS_FILE");
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new dropShardVariables);
  return RUN_ALL_TESTS();
}
