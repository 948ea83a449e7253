#include "internal/server/registry/registry_fixture.h"
#include "internal/server/registry/targets.h"

namespace internal::server {
namespace {

using namespace testing;

// A resolved block's result tells its creator and flavor; a window's, or a
// query that did not resolve, tells none.
TEST(TargetResolveBlockKind, ResolvedBlocksTellTheirKind) {
  Registry r;
  auto t = std::make_shared<Targets>(r.s, [] { return std::vector<std::shared_ptr<const TargetClient>>{}; });
  SessionPtr a = r.create({}, 1, "alpha");
  const BlockID block = a->View().Windows[0].FocusedBlockID;
  auto got = t->resolve({}, apitypes::TargetResolveInput{{"block", "window"}, {block.String(), "1", "nope"}, {}, {}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  t->describeBlocks(*got);
  ASSERT_EQ((*got)[0].Status, "resolved");
  ASSERT_TRUE((*got)[0].Block.has_value());
  EXPECT_EQ((*got)[0].Block->CreatorName, "test.fake");
  EXPECT_EQ((*got)[0].Block->Flavor, kFlavor);
  EXPECT_FALSE((*got)[1].Block.has_value()) << "a window";
  EXPECT_FALSE((*got)[2].Block.has_value()) << "not resolved";
}

// Attaching needs every query resolved and a control connection; without
// one (a test's call, an HTTP caller) nothing is attached and nothing fails.
TEST(TargetResolveBlockKind, AttachWithoutAConnectionAttachesNothing) {
  Registry r;
  auto t = std::make_shared<Targets>(r.s, [] { return std::vector<std::shared_ptr<const TargetClient>>{}; });
  SessionPtr a = r.create({}, 1, "alpha");
  auto got = t->resolve({}, apitypes::TargetResolveInput{{"session"}, {"alpha"}, {}, {}, true});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(attachTargets(base::Background(), *got).empty());
  auto missing = t->resolve({}, apitypes::TargetResolveInput{{"session"}, {"alpha", "nope"}, {}, {}, true});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(attachTargets(base::Background(), *missing).empty());
}

}  // namespace
}  // namespace internal::server
