/*
 * Checks the exact bytes of one message, then the sizes of larger ones up to the longest, which
 * must equal kMaxResizeMessageLen. It also checks that a message goes after bytes already present
 * and that a refusal leaves the buffer as it was.
 */
#include "sdk/apitypes/data/terminal/resize.h"

#include <gtest/gtest.h>

#include "sdk/apitypes/data/errors.h"

namespace sdk::apitypes::data::terminal {
namespace {

const ClientID kOwner = *ParseClientID("client:01a10d99-0c06-7795-bf67-798ce4c36a33");

TEST(Resize, Bytes) {
  std::string buf;
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  ASSERT_FALSE((Resize{80, 24, 9, 18, {}}.Append(buf, 7)));
  const std::string want =
      "\x1b_jov1;7;"
      R"({"type":"resize","cols":80,"rows":24,"cell_width_px":9,"cell_height_px":18,"owner":null})"
      "\x1b\\";
  EXPECT_EQ(buf, want);
  EXPECT_EQ(buf.size(), 99u);

  std::string owned;
  ASSERT_FALSE((Resize{80, 24, 9, 18, kOwner}.Append(owned, 7)));
  // The quoted 43-character ID takes 45 bytes where null took 4, so 41 more.
  EXPECT_EQ(owned.size(), 99u + 41u);
  EXPECT_NE(owned.find(R"("owner":"client:01a10d99-0c06-7795-bf67-798ce4c36a33"})"), std::string::npos) << owned;

  std::string largest;
  // The maximum values add 42 bytes to the 140 above: 3 each for cols and rows, 9 and 8 for the
  // cell sizes, 19 for the nonce.
  ASSERT_FALSE((Resize{65535, 65535, 4294967295u, 4294967295u, kOwner}.Append(largest, 18446744073709551615u)));
  EXPECT_EQ(largest.size(), 182u);
  EXPECT_EQ(largest.size(), kMaxResizeMessageLen);

  std::string zero_cells;
  ASSERT_FALSE((Resize{1, 1, 0, 0, {}}.Append(zero_cells, 1)));
  EXPECT_NE(zero_cells.find(R"("cell_width_px":0,"cell_height_px":0,"owner":null)"), std::string::npos);
}

TEST(Resize, AppendsAfterExistingBytes) {
  std::string buf = "snapshot bytes";
  ASSERT_FALSE((Resize{80, 24, 0, 0, {}}.Append(buf, 3)));
  EXPECT_TRUE(buf.starts_with("snapshot bytes\x1b_jov1;3;{")) << buf;
  EXPECT_TRUE(buf.ends_with("}\x1b\\"));
}

TEST(Resize, RefusalsInOrder) {
  struct Case {
    Resize r;
    uint64_t nonce;
    std::string error;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, {}}, 0, "non-canonical data protocol value: terminal APC nonce is zero"},
      {{80, 24, 0, 0, {}}, 0, "non-canonical data protocol value: terminal APC nonce is zero"},
      {{0, 0, 0, 0, {}}, 1, "non-canonical data protocol value: terminal resize columns are zero"},
      {{80, 0, 0, 0, {}}, 1, "non-canonical data protocol value: terminal resize rows are zero"},
  };
  for (const auto& c : cases) {
    std::string buf = "kept";
    buf.reserve(64);
    // Append must refuse before it reserves room: growing to 186 bytes would exceed the 64
    // reserved here and could move the data.
    const char* before = buf.data();
    base::Error err = c.r.Append(buf, c.nonce);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.message(), c.error);
    EXPECT_TRUE(base::Is(err, ErrNonCanonical));
    EXPECT_EQ(buf, "kept");
    EXPECT_EQ(buf.data(), before);
  }
}

}  // namespace
}  // namespace sdk::apitypes::data::terminal
