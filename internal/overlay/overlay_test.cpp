/*
 * Pins the exact messages, sentinels, file names and hash text of the overlay vocabulary. The
 * address table runs Validate over accepted and refused addresses, and the other tests check the
 * text forms and how errors match through wrapping. Everything is built in memory, without a store
 * or a layer file.
 */
#include "internal/overlay/overlay.h"

#include <gtest/gtest.h>

namespace internal::overlay {
namespace {

TEST(OverlayAddress, Validate) {
  struct Row {
    Address a;
    std::string want;  // empty: valid
  };
  // Exactly the longest kind allowed; the row with k64 + "k" has 65 bytes and must fail, so the
  // two rows fix the limit from both sides.
  const std::string k64(64, 'k');
  const std::vector<Row> rows = {
      {HostsAddress(), ""},
      {{"hosts", Scope::everywhere, "linux"}, R"(platform "linux" must be empty for scope everywhere)"},
      {{k64, Scope::everywhere, ""}, ""},
      {{k64 + "k", Scope::everywhere, ""},
       "kind \"" + k64 + "k\" must be 1 to 64 bytes of a-z, 0-9 and _, starting with a letter"},
      {{"", Scope::everywhere, ""}, R"(kind "" must be 1 to 64 bytes of a-z, 0-9 and _, starting with a letter)"},
      {{"1hosts", Scope::everywhere, ""}, R"(kind "1hosts" must be 1 to 64 bytes of a-z, 0-9 and _, starting with a letter)"},
      {{"_h", Scope::everywhere, ""}, R"(kind "_h" must be 1 to 64 bytes of a-z, 0-9 and _, starting with a letter)"},
      {{"Hosts", Scope::everywhere, ""}, R"(kind "Hosts" must be 1 to 64 bytes of a-z, 0-9 and _, starting with a letter)"},
      {{"ho-sts", Scope::everywhere, ""}, R"(kind "ho-sts" must be 1 to 64 bytes of a-z, 0-9 and _, starting with a letter)"},
      {{"hosts", Scope::platform, ""},
       R"(platform "" must be 1 to 64 bytes of a-z, 0-9, _, . and -, not starting with .)"},
      {{"hosts", Scope::platform, ".linux"},
       R"(platform ".linux" must be 1 to 64 bytes of a-z, 0-9, _, . and -, not starting with .)"},
      {{"hosts", Scope::platform, "linux_x.86-64"}, ""},
      {{"hosts", Scope::base, ""}, "scope base cannot be stored, only everywhere and platform can"},
      {{"hosts", Scope::device, ""}, "scope device cannot be stored, only everywhere and platform can"},
      {{"hosts", Scope(9), ""}, "scope scope(9) cannot be stored, only everywhere and platform can"},
  };
  for (const auto& r : rows) {
    base::Error err = r.a.Validate();
    // An accepted address yields no error, so the message and sentinel checks below do not apply
    // to it.
    if (r.want.empty()) {
      EXPECT_FALSE(err) << r.a.Kind << ": " << err.message();
      continue;
    }
    // Ends the whole test at a wrongly accepted row, since the checks below need an error; the
    // streamed text tells which row it was.
    ASSERT_TRUE(err) << r.want;
    EXPECT_EQ(err.message(), r.want);
    // The message leaves the sentinel's text out, so its identity needs a check of its own.
    EXPECT_TRUE(base::Is(err, ErrInvalidStoredLayerAddress));
  }
}

TEST(OverlayNames, SourcesScopesAndFiles) {
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((Source{"init.lua", 22}).String(), "init.lua:22");
  EXPECT_EQ((Source{"init.lua", 0}).String(), "init.lua");
  EXPECT_EQ(Source{}.String(), "");
  EXPECT_TRUE(Source{}.IsZero());
  // A line without a file still counts as a source; only both missing make it zero.
  EXPECT_FALSE((Source{"", 3}).IsZero());
  EXPECT_EQ((Source{"", 3}).String(), ":3");
  EXPECT_EQ(String(Origin(7)), "origin(7)");
  EXPECT_EQ(String(Origin::stored), "stored");
  EXPECT_EQ(layerFileName(HostsAddress()), "hosts/everywhere.json");
  EXPECT_EQ(layerFileName({"hosts", Scope::platform, "linux"}), "hosts/platform-linux.json");
  // The SHA-256 of no bytes, which also stands for a layer without a file.
  EXPECT_EQ(HashBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(OverlayErrors, ReadAsTheirMessageAndMatchTheirSentinel) {
  base::Error big = detailErrorf(ErrStoredLayerTooLarge, "hosts/everywhere.json would be 9 bytes");
  EXPECT_EQ(big.message(), "hosts/everywhere.json would be 9 bytes");
  // The match has to go through two levels: the wrapper, then the detail error, whose cause is the
  // sentinel.
  EXPECT_TRUE(base::Is(base::Errorf("wrapped: {}", big), ErrStoredLayerTooLarge));
  EXPECT_FALSE(base::Is(big, ErrInvalidStoredLayerFile));
  base::Error stale = base::MakeError<StaleError>("abc");
  EXPECT_EQ(stale.message(), "stored layer changed since it was read, and its hash is now abc");
  // Stops before the next line would dereference a null pointer.
  ASSERT_NE(base::As<StaleError>(stale), nullptr);
  EXPECT_EQ(base::As<StaleError>(stale)->Current, "abc");
}

}  // namespace
}  // namespace internal::overlay
