/*
 * Pins the JSON form of the session record in both directions. Hand-built records are compared
 * with exact text, and three of the tests write a record, decode it again and compare the two with
 * ==. The others feed DecodeRecord text with wrong versions, broken JSON, unknown members or
 * unusual letter case. The ID constants are parsed during static initialisation and shared by the
 * tests; only the last test uses a Fixture with a live session.
 */
#include "internal/session/record.h"

#include <gtest/gtest.h>

#include "internal/session/test_helpers.h"

namespace internal::session::testing {
namespace {

namespace json = ::base::json;

// A failed parse is recorded as a test failure and gives a zero ID, so the constants below never
// read a value that is not there.
template <class ID>
ID idOf(base::Result<ID> r) {
  EXPECT_TRUE(r) << msg(r ? base::Error() : r.error());
  return r ? *r : ID();
}

// The IDs differ only in their last digits, so one that ends up in the wrong member shows in the
// golden text.
const SessionID kSession = idOf(apitypes::ParseSessionID("session:01a27b3b-d423-760b-b08c-aa6e91e3c807"));
const WindowID kWindow = idOf(apitypes::ParseWindowID("window:01a27b3b-d423-760b-b08c-aa6e91e3c808"));
const BlockID kB1 = idOf(apitypes::ParseBlockID("block:01a27b3b-d423-760b-b08c-aa6e91e3c801"));
const BlockID kB2 = idOf(apitypes::ParseBlockID("block:01a27b3b-d423-760b-b08c-aa6e91e3c802"));
const SplitID kSplit = idOf(apitypes::ParseSplitID("split:01a27b3b-d423-760b-b08c-aa6e91e3c809"));
const LayerID kTiledLayer = idOf(apitypes::parseTypedID<apitypes::layerIDKind>("layer:01a27b3b-d423-760b-b08c-aa6e91e3c80a"));
const LayerID kFloatLayer = idOf(apitypes::parseTypedID<apitypes::layerIDKind>("layer:01a27b3b-d423-760b-b08c-aa6e91e3c80b"));

// Comparing the text and then the decoded record ties the two sides together: whatever the writer
// leaves out must be something the reader restores by default.
TEST(SessionRecord, GoldenJSON) {
  struct Case {
    const char* name;
    Record rec;
    std::string want;
  };
  // Only the version and session ID are set, so this case shows that each other member is left out
  // at its default value.
  Record bare;
  bare.Version = 1;
  bare.SessionID = kSession;
  Record labelled = bare;
  labelled.Label = Label("Work");
  labelled.DefaultLabel = Label("Session c3c807");
  labelled.ViewRevision = 7;

  // An empty tiled layer writes its ID alone; a floating layer writes its
  // rect always and its state only when minimized; a floating zoom on the
  // focused block is "zoomed".
  Record full = bare;
  full.ActiveWindowID = kWindow;
  WindowRecord w;
  w.WindowID = kWindow;
  w.Label = Label("main");
  w.FocusedBlockID = kB2;
  w.Zoomed = true;
  w.Tiled.LayerID = kTiledLayer;
  LayerRecord shown;
  shown.LayerID = kFloatLayer;
  // These fractions must come out in their short form, 0.1 and not a longer expansion; the
  // minimized layer below covers whole numbers, written as 0 and 1.
  shown.Rect = RectRecord{0.1, 0.2, 0.5, 0.25};
  shown.LastFocusedBlockID = kB2;
  // The 1 and 2 in the split are the positions of the two panes that follow it in this list.
  shown.Root.nodes = {NodeRecord{{}, SplitRecord{kSplit, "vertical", 0.5, 1, 2}}, NodeRecord{kB1, {}},
                      NodeRecord{kB2, {}}};
  LayerRecord minimized;
  // The tiled layer's ID is used again here, which is accepted because decoding does not compare
  // IDs with each other.
  minimized.LayerID = kTiledLayer;
  minimized.Rect = RectRecord{0, 0, 1, 1};
  minimized.State = "minimized";
  w.Floating = {shown, minimized};
  w.RecentLayerIDs = {kFloatLayer};
  full.Windows = {w};
  // The first block's options must come out exactly as given, while the second has neither flavor,
  // label nor options and so writes just its ID and creator.
  full.Blocks = {BlockRecord{kB1, "com.example.fake", "com.example.fake.shell", Label("one"), "",
                             json::Raw{R"({"b":1,"a":[2]})"}},
                 BlockRecord{kB2, "com.example.fake", "", Label(), "", json::Raw{}}};

  const std::string s = "\"" + kSession.String() + "\"";
  const std::string win = "\"" + kWindow.String() + "\"";
  const std::string b1 = "\"" + kB1.String() + "\"", b2 = "\"" + kB2.String() + "\"";
  const std::string tl = "\"" + kTiledLayer.String() + "\"", fl = "\"" + kFloatLayer.String() + "\"";
  const std::string sp = "\"" + kSplit.String() + "\"";
  Case cases[] = {
      {"bare", bare, R"({"version":1,"session_id":)" + s + "}"},
      {"labels and revision", labelled,
       R"({"version":1,"session_id":)" + s + R"(,"label":"Work","default_label":"Session c3c807","view_revision":7})"},
      {"full", full,
       R"({"version":1,"session_id":)" + s + R"(,"active_window_id":)" + win + R"(,"windows":[{"window_id":)" + win +
           R"(,"label":"main","focused_block_id":)" + b2 + R"(,"zoomed":true,"tiled":{"layer_id":)" + tl +
           R"(},"floating":[{"layer_id":)" + fl + R"(,"rect":{"x":0.1,"y":0.2,"w":0.5,"h":0.25},"last_focused_block_id":)" +
           b2 + R"(,"root":{"split":{"split_id":)" + sp + R"(,"direction":"vertical","ratio":0.5,"before":{"block_id":)" +
           b1 + R"(},"after":{"block_id":)" + b2 + R"(}}}},{"layer_id":)" + tl +
           R"(,"rect":{"x":0,"y":0,"w":1,"h":1},"state":"minimized"}],"recent_layer_ids":[)" + fl +
           R"(]}],"blocks":[{"block_id":)" + b1 +
           R"(,"creator_name":"com.example.fake","flavor":"com.example.fake.shell","label":"one","options":{"b":1,"a":[2]}},{"block_id":)" +
           b2 + R"(,"creator_name":"com.example.fake"}]})"},
  };
  for (const auto& c : cases) {
    auto text = json::Marshal(c.rec);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
    auto back = DecodeRecord(*text);
    ASSERT_TRUE(back) << c.name << ": " << msg(back.error());
    EXPECT_EQ(*back, c.rec) << c.name;
  }
}

// The third case gives windows the wrong type on purpose: the newer version must be reported
// before the full read gets to see it. A version written as a string already fails in the first
// pass.
TEST(SessionRecord, VersionsAndReadingErrors) {
  const std::string id = kSession.String();
  struct Case {
    std::string text;
    std::string want;
    // Says whether the error must match ErrNewerRecord, which is true for the record of version 2
    // and false for the rest.
    bool newer;
  } cases[] = {
      {R"({"session_id":")" + id + R"("})", "session record has version 0, but this build reads only version 1", false},
      {R"({"version":0})", "session record has version 0, but this build reads only version 1", false},
      {R"({"version":2,"windows":"ignored until the version passes"})",
       "a newer version of Jov wrote the session record: it has version 2, but this build reads only version 1", true},
      {R"({"version":"1"})", "decoding session record: ", false},
      {R"({"version":1,"session_id":"window:01a27b3b-d423-760b-b08c-aa6e91e3c808"})", "decoding session record: ",
       false},
      {R"({"version":1,)", "decoding session record: ", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeRecord(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the first want.size() characters are compared, so the decoding cases leave the JSON
    // reader's own wording open.
    EXPECT_EQ(msg(r.error()).substr(0, c.want.size()), c.want) << c.text << " gave " << msg(r.error());
    EXPECT_EQ(base::Is(r.error(), ErrNewerRecord), c.newer) << c.text;
  }
  // Wrapped further, the newer record is still recognised.
  auto newer = DecodeRecord(R"({"version":9})");
  EXPECT_TRUE(base::Is(base::Errorf("store: {}", newer.error()), ErrNewerRecord));
}

// Unknown members stand in the record, in a split and in a node, so the tree reader must find its
// way back to the right object after each skip. The null IDs must be accepted too.
TEST(SessionRecord, UnknownAndDifferentlyCasedMembersAreAccepted) {
  const std::string text = R"({"VERSION":1,"Session_ID":")" + kSession.String() +
                           R"(","extra":{"deep":[[[1]]]},"Windows":[{"WINDOW_ID":")" + kWindow.String() +
                           R"(","Tiled":{"Layer_ID":null,"ROOT":{"Split":{"Split_ID":null,"DIRECTION":"vertical",)"
                           R"("Ratio":0.25,"zzz":{"q":1},"BEFORE":{"Block_ID":")" +
                           kB1.String() + R"(","other":[1]},"After":{"block_id":")" + kB2.String() + R"("}}}}}]})";
  auto r = DecodeRecord(text);
  ASSERT_TRUE(r) << msg(r.error());
  EXPECT_EQ(r->SessionID, kSession);
  ASSERT_EQ(r->Windows.size(), 1u);
  EXPECT_EQ(r->Windows[0].WindowID, kWindow);
  const auto& nodes = r->Windows[0].Tiled.Root.nodes;
  // The root split and its two panes; the checks below index into this list and need it to be
  // complete.
  ASSERT_EQ(nodes.size(), 3u);
  ASSERT_TRUE(nodes[0].Split);
  EXPECT_EQ(nodes[0].Split->Direction, "vertical");
  EXPECT_EQ(nodes[0].Split->Ratio, 0.25);
  // Found through the split's own indexes, so the test does not depend on where the reader puts
  // the panes.
  EXPECT_EQ(nodes[size_t(nodes[0].Split->Before)].BlockID, kB1);
  EXPECT_EQ(nodes[size_t(nodes[0].Split->After)].BlockID, kB2);
}

// One pane per split level, 16,384 panes: the JSON nests far past the
// reader's bound, which still holds for every other member.
TEST(SessionRecord, ACombOfSixteenThousandPanesRoundTrips) {
  constexpr int kPanes = 16384;
  TreeRecord comb;
  // 16,384 panes need 16,383 splits, 32,767 nodes in all, one fewer than is reserved.
  comb.nodes.reserve(2 * kPanes);
  comb.nodes.emplace_back();
  int32_t at = 0;
  // Each turn makes node at into a split with a pane before and an empty node after, and the next
  // turn fills that empty node. The nodes are added in the order in which the reader numbers them,
  // which the comparison needs, because == covers the indexes as well.
  for (int i = 0; i < kPanes - 1; i++) {
    const auto before = int32_t(comb.nodes.size());
    comb.nodes.push_back(NodeRecord{apitypes::NewBlockID(), {}});
    const auto after = int32_t(comb.nodes.size());
    comb.nodes.emplace_back();
    comb.nodes[size_t(at)].Split = SplitRecord{apitypes::NewSplitID(), i % 2 ? "vertical" : "horizontal", 0.5,
                                               before, after};
    at = after;
  }
  // The loop leaves its last after node empty; it becomes the final pane.
  comb.nodes[size_t(at)].BlockID = apitypes::NewBlockID();
  Record rec;
  rec.Version = 1;
  rec.SessionID = kSession;
  WindowRecord w;
  w.WindowID = kWindow;
  w.Tiled.LayerID = kTiledLayer;
  w.Tiled.Root = comb;
  rec.Windows = {w};
  auto text = json::Marshal(rec);
  ASSERT_TRUE(text) << msg(text.error());
  auto back = DecodeRecord(*text);
  ASSERT_TRUE(back) << msg(back.error());
  EXPECT_EQ(*back, rec);

  // Elsewhere, a value past the bound still fails the record.
  std::string deep = *text;
  // Drops the record's closing brace so that one more member can be added; the brackets at the end
  // of the next statement close the block, the list and the record.
  deep.pop_back();
  deep += R"(,"blocks":[{"block_id":")" + kB1.String() + R"(","creator_name":"c","options":)" +
          std::string(101, '[') + std::string(101, ']') + "}]}";
  // The 101 nested arrays pass the bound of 100 on their own. The version pass skips them without
  // that bound, so the failure comes from the full read.
  auto refused = DecodeRecord(deep);
  ASSERT_FALSE(refused);
  EXPECT_NE(msg(refused.error()).find("exceeded max depth of 100"), std::string::npos) << msg(refused.error());
}

TEST(SessionRecord, ALiveSessionsRecord) {
  Fixture f;
  // A new session has no windows or blocks and a view revision of 0, so only its ID and two equal
  // labels follow the version.
  EXPECT_EQ(*json::Marshal(f.s->Record()), R"({"version":1,"session_id":")" + f.s->ID().String() +
                                               R"(","label":")" + f.s->GetLabel().String() +
                                               R"(","default_label":")" + f.s->GetLabel().String() + R"("})");
  // Splitting the newest pane again and again: 150 panes nest the tree
  // about 300 levels deep.
  std::vector<BlockID> ids;
  for (int i = 0; i < 150; i++) {
    // The number in the options tells the blocks apart when the record is checked below.
    ids.push_back(f.newBlock({WithBlockOptions(blk::Options::JSON(R"({"n":)" + std::to_string(i) + "}"))}));
  }
  auto w = f.window(ids, {WithLabel("deep")});
  // In no window, but still expected in the record: 150 blocks, less the one closed, plus this one
  // makes 150 again.
  BlockID detached = f.newBlock();
  ASSERT_TRUE(f.s->CloseBlock(ids[3]));
  Record rec = f.s->Record();
  EXPECT_EQ(rec.ActiveWindowID, w->ID());
  ASSERT_EQ(rec.Windows.size(), 1u);
  EXPECT_EQ(rec.Windows[0].Label, Label("deep"));
  EXPECT_EQ(rec.Windows[0].FocusedBlockID, ids[0]);
  EXPECT_FALSE(rec.Windows[0].Tiled.LayerID.IsZero());
  // Closing one pane of 150 leaves 149, joined by 148 splits, which makes 297 nodes.
  EXPECT_EQ(rec.Windows[0].Tiled.Root.nodes.size(), 2 * 149 - 1u);
  // Open blocks only, in ID text order, options byte for byte.
  ASSERT_EQ(rec.Blocks.size(), 150u);
  EXPECT_TRUE(std::is_sorted(rec.Blocks.begin(), rec.Blocks.end(),
                             [](const auto& a, const auto& b) { return a.BlockID.String() < b.BlockID.String(); }));
  // Finding the first block made at the front and the detached one at the back relies on new block
  // IDs sorting in the order they were made.
  EXPECT_EQ(rec.Blocks[0].Options.text, R"({"n":0})");
  EXPECT_EQ(rec.Blocks[0].Flavor, kFlavor);
  EXPECT_EQ(rec.Blocks.back().BlockID, detached);
  auto text = json::Marshal(rec);
  ASSERT_TRUE(text);
  auto back = DecodeRecord(*text);
  ASSERT_TRUE(back) << msg(back.error());
  // Equality includes node indexes, so for this tree treeRecordOf and the reader must number the
  // nodes alike.
  EXPECT_EQ(*back, rec);
}

}  // namespace
}  // namespace internal::session::testing
