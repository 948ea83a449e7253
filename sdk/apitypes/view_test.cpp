/*
 * Checks that session views survive the trip to JSON and back, and that the helpers on windows and
 * sessions follow list order. Sample and kSampleJSON describe the same view, one as records and
 * one as text, and have to be changed together. Other tests alter a copy of Sample or build small
 * views of their own. Marshal gives a result to test before use, while Unmarshal gives an error
 * that is false on success, so EXPECT_FALSE around it means that reading worked.
 */
#include "sdk/apitypes/view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"

namespace sdk::apitypes {
namespace {

// Macros and not constants, because kSampleJSON joins them to the string literals around them,
// which only works with literals.
#define SID "session:01a10d99-0c06-7795-bf67-798ce4c36a30"
#define WID1 "window:01a10d99-0c06-7795-bf67-798ce4c36a31"
#define WID2 "window:01a10d99-0c06-7795-bf67-798ce4c36a32"
#define LID1 "layer:01a10d99-0c06-7795-bf67-798ce4c36a33"
#define LID2 "layer:01a10d99-0c06-7795-bf67-798ce4c36a34"
#define SPID "split:01a10d99-0c06-7795-bf67-798ce4c36a35"
#define BID1 "block:01a10d99-0c06-7795-bf67-798ce4c36a36"
#define BID2 "block:01a10d99-0c06-7795-bf67-798ce4c36a37"
#define BID3 "block:01a10d99-0c06-7795-bf67-798ce4c36a38"
#define CID "client:01a10d99-0c06-7795-bf67-798ce4c36a39"

// Reads an ID through its JSON form by putting quotes around the text. A malformed text fails the
// running test but doesn't stop it, and the ID is still returned.
template <class ID>
ID FromText(std::string_view text) {
  ID id;
  EXPECT_FALSE(id.UnmarshalJSON("\"" + std::string(text) + "\""));
  return id;
}

// Sets nothing but the ID, so the block's JSON has block_id as its only member.
BlockView Block(std::string_view id) {
  BlockView b;
  b.BlockID = FromText<BlockID>(id);
  return b;
}

SessionView Sample() {
  SessionView v;
  // This is 2^53 + 1, which a double can't hold: it would round to 9007199254740992. A JSON layer
  // that passed integers through a double would fail the round trip.
  v.Revision = 9007199254740993u;
  v.SessionID = FromText<SessionID>(SID);
  v.Label = Label("brisk-otter");
  v.ActiveWindowID = FromText<WindowID>(WID1);

  WindowView w;
  w.WindowID = FromText<WindowID>(WID1);
  w.Label = Label("main");
  w.FocusedBlockID = FromText<BlockID>(BID2);
  w.ZoomedBlockID = FromText<BlockID>(BID2);
  w.TiledZoomedBlockID = FromText<BlockID>(BID2);

  LayerView tiled;
  tiled.LayerID = FromText<LayerID>(LID1);
  tiled.Kind = LayerKindTiled;
  tiled.Bounds = NormalizedRect{0, 0, 1, 1};
  LayoutSplit split;
  split.SplitID = FromText<SplitID>(SPID);
  split.Direction = SplitHorizontal;
  split.Ratio = 0.5;
  split.Before.Rect = NormalizedRect{0, 0, 0.5, 1};
  split.Before.BlockID = FromText<BlockID>(BID1);
  split.After.Rect = NormalizedRect{0.5, 0, 0.5, 1};
  split.After.BlockID = FromText<BlockID>(BID2);
  LayoutNode root;
  root.Rect = NormalizedRect{0, 0, 1, 1};
  // Boxed takes its own copy of the split, and Layout then takes a copy of root. Each part has to
  // be complete before it is assigned, since later changes to split or root wouldn't reach the
  // layer.
  root.Split = split;
  tiled.Layout = root;
  BlockView b1 = Block(BID1);
  b1.Label = Label("shell");
  b1.CreatorName = "com.brindlewharf.terminal";
  b1.Flavor = "com.brindlewharf.terminal.shell";
  b1.HostID = "h1";
  b1.Owner = FromText<ClientID>(CID);
  // One block with every member set and one with just an ID, so that both the written and the
  // left-out form of each optional member are covered.
  tiled.Blocks = {b1, Block(BID2)};

  LayerView floating;
  floating.LayerID = FromText<LayerID>(LID2);
  floating.Kind = LayerKindFloating;
  floating.Bounds = NormalizedRect{0.25, 0.25, 0.5, 0.5};
  floating.State = LayerStateMinimized;
  LayoutNode single;
  single.Rect = NormalizedRect{0.25, 0.25, 0.5, 0.5};
  single.BlockID = FromText<BlockID>(BID3);
  floating.Layout = single;
  floating.Blocks = {Block(BID3)};

  w.Layers = {tiled, floating};

  // A window whose only layer holds nothing, to cover a null layout, an empty list of blocks and
  // the omission of the label and the three focus and zoom IDs.
  WindowView empty;
  empty.WindowID = FromText<WindowID>(WID2);
  LayerView none;
  none.LayerID = FromText<LayerID>(LID1);
  none.Kind = LayerKindTiled;
  none.Bounds = NormalizedRect{0, 0, 1, 1};
  empty.Layers = {none};

  v.Windows = {w, empty};
  return v;
}

// The expected text of Sample, in the order in which the records list their fields. Each raw
// string ends just inside a JSON quote, where an ID macro supplies the text up to the closing
// quote.
constexpr std::string_view kSampleJSON =
    R"({"revision":9007199254740993,"session_id":")" SID R"(","label":"brisk-otter","active_window_id":")" WID1
    R"(","windows":[{"window_id":")" WID1 R"(","label":"main","focused_block_id":")" BID2
    R"(","zoomed_block_id":")" BID2 R"(","tiled_zoomed_block_id":")" BID2 R"(","layers":[)"
    R"({"layer_id":")" LID1 R"(","kind":"tiled","bounds":[0,0,1,1],"layout":{"rect":[0,0,1,1],"split":{"split_id":")" SPID
    R"(","direction":"horizontal","ratio":0.5,"before":{"rect":[0,0,0.5,1],"block_id":")" BID1
    R"("},"after":{"rect":[0.5,0,0.5,1],"block_id":")" BID2 R"("}}},"blocks":[{"block_id":")" BID1
    R"(","label":"shell","creator_name":"com.brindlewharf.terminal","flavor":"com.brindlewharf.terminal.shell","host_id":"h1","owner":")" CID
    R"("},{"block_id":")" BID2 R"("}]},)"
    R"({"layer_id":")" LID2 R"(","kind":"floating","bounds":[0.25,0.25,0.5,0.5],"state":"minimized","layout":{"rect":[0.25,0.25,0.5,0.5],"block_id":")" BID3
    R"("},"blocks":[{"block_id":")" BID3 R"("}]}]},)"
    R"({"window_id":")" WID2 R"(","layers":[{"layer_id":")" LID1 R"(","kind":"tiled","bounds":[0,0,1,1],"layout":null,"blocks":[]}]}]})";

TEST(ViewRecords, RoundTrip) {
  auto text = base::json::Marshal(Sample());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kSampleJSON);
  SessionView back;
  ASSERT_FALSE(base::json::Unmarshal(kSampleJSON, back));
  // Catches a member that is written but not read back, which comparing the written text alone
  // would miss.
  EXPECT_TRUE(back == Sample());
  auto again = base::json::Marshal(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kSampleJSON);
}

// Shows which members stay when a record is empty. Required IDs are written as null and lists
// without omitempty as [], whereas the session's windows are omitempty and vanish.
TEST(ViewRecords, Writing) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  LayerView empty;
  WindowView bare;
  SessionView none;
  Case cases[] = {
      {"empty layer writes layout null and blocks []", *base::json::Marshal(empty),
       R"({"layer_id":null,"kind":"","bounds":[0,0,0,0],"layout":null,"blocks":[]})"},
      {"window always writes layers", *base::json::Marshal(bare), R"({"window_id":null,"layers":[]})"},
      {"session without windows", *base::json::Marshal(none), R"({"revision":0,"session_id":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ViewRecords, Reading) {
  // The rectangle's object form, unknown members and unknown enumeration values.
  SessionView v;
  // The split has no split_id and the layer no layer_id or blocks: missing members aren't an
  // error. The unknown member extra is skipped.
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"windows":[{"layers":[{"kind":"sideways","state":"Normal","bounds":{"x":0.1,"y":0.2,"w":0.3,"h":0.4},"layout":{"rect":[0,0,1,1],"split":{"direction":"diagonal","ratio":1,"before":{"rect":[0,0,1,1]},"after":{"rect":[0,0,1,1]}}},"extra":{}}]}]})",
      v));
  ASSERT_EQ(v.Windows.size(), 1u);
  const auto& layer = v.Windows[0].Layers.at(0);
  EXPECT_EQ(layer.Kind, "sideways");
  EXPECT_EQ(layer.State, "Normal");
  // Reading keeps an unknown value as it was sent and leaves the judgement to Valid, which is
  // case-sensitive: normal passes and Normal doesn't.
  EXPECT_FALSE(layer.State.Valid());
  EXPECT_EQ(layer.Bounds, (NormalizedRect{0.1, 0.2, 0.3, 0.4}));
  // Both levels are optional, so they are tested before the next line reads through them.
  ASSERT_TRUE(layer.Layout && layer.Layout->Split);
  EXPECT_EQ(layer.Layout->Split->Direction, "diagonal");

  struct Bad {
    std::string name;
    std::string json;
  } bad[] = {
      {"rectangle of three numbers", R"({"windows":[{"layers":[{"bounds":[1,2,3]}]}]})"},
      {"layer ID of another kind", R"({"windows":[{"layers":[{"layer_id":")" BID1 R"("}]}]})"},
      {"layers not a list", R"({"windows":[{"layers":{}}]})"},
      {"ratio a string", R"({"windows":[{"layers":[{"layout":{"split":{"ratio":"half"}}}]}]})"},
      {"split of the wrong kind", R"({"windows":[{"layers":[{"layout":{"split":[]}}]}]})"},
      {"truncated", std::string(kSampleJSON.substr(0, kSampleJSON.size() / 2))},
  };
  for (const auto& c : bad) {
    // A fresh view for each case, so nothing read before one error carries over into the next.
    SessionView out;
    EXPECT_TRUE(base::json::Unmarshal(c.json, out)) << c.name;
  }
}

TEST(ViewRecords, DeepLayoutIsRefused) {
  std::string json;
  // Each round opens two objects, a node and its split, so 200 rounds put 400 objects around the
  // innermost node. The closing loop therefore adds two braces per round.
  for (int i = 0; i < 200; ++i) json += R"({"rect":[0,0,1,1],"split":{"before":)";
  json += R"({"rect":[0,0,1,1]})";
  for (int i = 0; i < 200; ++i) json += "}}";
  LayoutNode node;
  auto err = base::json::Unmarshal(json, node);
  ASSERT_TRUE(err);
  // The message has to name the depth, so that a mistake in the generated JSON can't pass for the
  // limit.
  EXPECT_NE(err.message().find("depth"), std::string::npos) << err.message();

  // A tree within the limit reads and copies deeply.
  std::string ok;
  for (int i = 0; i < 20; ++i) ok += R"({"rect":[0,0,1,1],"split":{"before":)";
  ok += R"({"rect":[0,0,1,1]})";
  for (int i = 0; i < 20; ++i) ok += "}}";
  ASSERT_FALSE(base::json::Unmarshal(ok, node));
  LayoutNode copy = node;
  EXPECT_TRUE(copy == node);
  // Changes a split two levels down in the copy. If Boxed shared its value at either level, node
  // would change as well and the checks below would fail.
  copy.Split->Before.Split->Ratio = 0.5;
  EXPECT_FALSE(copy == node);
  EXPECT_EQ(node.Split->Before.Split->Ratio, 0);
}

TEST(ViewRecords, ActiveWindow) {
  SessionView v = Sample();
  ASSERT_NE(v.ActiveWindow(), nullptr);
  EXPECT_EQ(v.ActiveWindow(), &v.Windows[0]);  // the view's own window, not a copy

  SessionView none;
  EXPECT_EQ(none.ActiveWindow(), nullptr);

  SessionView missing = Sample();
  missing.ActiveWindowID = FromText<WindowID>("window:01a10d99-0c06-7795-bf67-798ce4c36aff");
  EXPECT_EQ(missing.ActiveWindow(), nullptr);

  SessionView zero = Sample();
  zero.ActiveWindowID = WindowID();
  // Both IDs are now zero and would compare equal, so only the explicit zero test in ActiveWindow
  // gives null here.
  zero.Windows[1].WindowID = WindowID();
  EXPECT_EQ(zero.ActiveWindow(), nullptr);

  SessionView twice = Sample();
  // With two windows of the same ID, the first in the list is the one returned.
  twice.Windows[1].WindowID = twice.Windows[0].WindowID;
  // The const reference selects the const overload; the calls above go through the other one.
  const SessionView& ctwice = twice;
  EXPECT_EQ(ctwice.ActiveWindow(), &twice.Windows[0]);
}

// Three tiled blocks, one in a minimized layer and one in a floating position above it. No layer
// has its Kind set, since counting and walking go by the order of Layers alone.
WindowView FiveBlocks() {
  WindowView w;
  LayerView tiled;
  tiled.Blocks = {Block(BID1), Block(BID2), Block(BID3)};
  LayerView f1;
  f1.State = LayerStateMinimized;
  f1.Blocks = {Block("block:01a10d99-0c06-7795-bf67-798ce4c36aa1")};
  LayerView f2;
  f2.Blocks = {Block("block:01a10d99-0c06-7795-bf67-798ce4c36aa2")};
  w.Layers = {tiled, f1, f2};
  return w;
}

TEST(ViewRecords, BlocksInPaintOrder) {
  WindowView w = FiveBlocks();
  EXPECT_EQ(w.BlockCount(), 5);
  EXPECT_EQ(WindowView().BlockCount(), 0);

  std::vector<std::string> seen;
  w.BlocksInPaintOrder([&](BlockView b) {
    seen.push_back(b.BlockID.Short());
    return true;
  });
  // The expected texts are the last six digits of each ID. c36aa1 belongs to the minimized layer,
  // which shows that such layers aren't skipped.
  EXPECT_EQ(seen, (std::vector<std::string>{"c36a36", "c36a37", "c36a38", "c36aa1", "c36aa2"}));

  int calls = 0;
  // Returns true on the first call and false on the second, so the walk has to end after two of
  // the five blocks, within the first layer.
  w.BlocksInPaintOrder([&](const BlockView&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);

  // The visitor gets copies.
  w.BlocksInPaintOrder([&](BlockView b) {
    b.Label = Label("changed");
    return true;
  });
  EXPECT_TRUE(w.Layers[0].Blocks[0].Label.empty());
}

// The empty state isn't valid, although a normal layer leaves its state out of the JSON. A layer
// read without a state can therefore fail Valid and still be a normal one.
TEST(ViewRecords, LayerStateValid) {
  struct Case {
    std::string state;
    bool valid;
  } cases[] = {{"normal", true}, {"minimized", true}, {"Normal", false}, {"", false}, {"hidden", false}};
  for (const auto& c : cases) EXPECT_EQ(LayerState(c.state).Valid(), c.valid) << c.state;
}

}  // namespace
}  // namespace sdk::apitypes
