/*
 * Pins the whole reason text, in which the ID keeps its kind prefix inside the quotes.
 */
#include "sdk/apitypes/target.h"

#include <gtest/gtest.h>

namespace sdk::apitypes {
namespace {

TEST(TargetReasons, BlockNotOpen) {
  auto id = *ParseBlockID("block:01a10d99-0c06-7795-bf67-798ce4c36a33");
  EXPECT_EQ(TargetBlockNotOpenReason(id), R"(no open block has ID "block:01a10d99-0c06-7795-bf67-798ce4c36a33")");
}

}  // namespace
}  // namespace sdk::apitypes
