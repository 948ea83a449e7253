// The window, layout and focus methods through CallJSON, the help document
// and the creator listing.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/session/sessiontest/fake.h"
#include "internal/sessionapi/sessionapi.h"

namespace internal::sessionapi {
namespace {

namespace st = ::internal::session::sessiontest;
namespace blk = ::sdk::block;

constexpr std::string_view kFlavor = "com.example.fake.shell";

struct Fixture {
  std::shared_ptr<st::FakeCreator> creator = std::make_shared<st::FakeCreator>(std::vector<std::string>{"shell"});
  std::shared_ptr<session::Session> s;
  api::API bound;
  explicit Fixture(std::vector<session::Option> extra = {}) {
    extra.push_back(session::WithCreators({{"com.example.fake", creator}}));
    auto made = session::Session::New(std::move(extra));
    EXPECT_TRUE(made.has_value());
    s = *made;
    bound = Table().Bind(s.get());
  }
  ~Fixture() { s->Close(); }
  std::string call(std::string_view method, std::string_view args) {
    auto r = bound.CallJSON(base::Background(), method, args);
    if (!r) return "error: " + r.error().message();
    return *r->MarshalJSON();
  }
  apitypes::BlockID block() { return s->NewBlock(base::Background(), kFlavor)->id; }
  std::shared_ptr<session::Window> window() { return s->NewWindow(layout::New(block()))->window; }
  size_t blocks() { return s->Blocks().size(); }
};

const std::string kLeaf = R"({"block":{"flavor":"com.example.fake.shell"}})";
const std::string kTwo = R"({"split":{"direction":"vertical","before":)" + kLeaf + R"(,"after":)" + kLeaf + "}}";

std::string id(const apitypes::BlockID& b) { return "\"" + b.String() + "\""; }
std::string id(const apitypes::WindowID& w) { return "\"" + w.String() + "\""; }
std::string id(const apitypes::LayerID& l) { return "\"" + l.String() + "\""; }

// The check texts reach the caller as input errors and nothing is created.
TEST(WindowMethods, ChecksRunInOrderWithTheirTexts) {
  Fixture f;
  auto w = f.window();
  auto b = f.s->Blocks().at(0)->ID();
  auto l = apitypes::NewLayerID();
  struct Case {
    std::string method, args, want;
  } cases[] = {
      {"session.new_split",
       R"({"anchor_id":)" + id(b) + R"(,"window_id":)" + id(w->ID()) +
           R"(,"direction":"horizontal","side":"after","layout":)" + kLeaf + "}",
       "anchor_id and window_id are mutually exclusive"},
      {"session.new_split", R"({"direction":"horizontal","side":"after","ratio":1,"layout":)" + kLeaf + "}",
       "split ratio must be greater than 0 and less than 1"},
      {"session.new_split", R"({"direction":"horizontal","side":"after","layout":{}})",
       "layout must contain exactly one of block or split"},
      {"session.new_window", R"({"window_label":"x"})", "layout is required"},
      {"session.new_window", R"({"window_label":")" + std::string(129, 'x') + R"(","layout":)" + kLeaf + "}",
       "label must be at most 128 characters"},
      {"session.new_window", R"({"layout":{"split":{"direction":"vertical","before":)" + kLeaf + "}}}",
       "layout split after child is required"},
      {"session.new_layer", R"({"bounds":[0.6,0,0.5,0.5],"layout":)" + kLeaf + "}",
       "bounds must be a finite normalized rectangle with positive size contained within the unit square"},
      {"session.new_layer", R"({"bounds":[0,0,0,0.5],"layout":)" + kLeaf + "}",
       "bounds must be a finite normalized rectangle with positive size contained within the unit square"},
      {"session.float_block", R"({"block_id":null,"bounds":[0,0,1,1]})", "block_id is required"},
      {"session.float_block", R"({"block_id":)" + id(b) + R"(,"bounds":{"x":0,"y":0,"w":2,"h":1}})",
       "bounds must be a finite normalized rectangle with positive size contained within the unit square"},
      {"session.resize_layer", R"({"layer_id":null,"bounds":[0,0,1,1]})", "layer_id is required"},
      {"session.set_layer_state", R"({"layer_id":)" + id(l) + R"(,"state":"Normal"})",
       "state must be 'normal' or 'minimized'"},
      {"session.set_layer_state", R"({"layer_id":)" + id(l) + R"(,"state":"minimized","focus":true})",
       "focus needs state to be 'normal'"},
      {"session.raise_layer", R"({"layer_id":)" + id(l) + R"(,"relative_layer_id":)" + id(l) + "}",
       "relative_layer_id must identify a different layer"},
      {"session.lower_layer", R"({"layer_id":null})", "layer_id is required"},
      {"session.close_layer", R"({"layer_id":null})", "layer_id is required"},
      {"session.move_window", R"({"window_id":null})", "window_id is required"},
      {"session.move_window", R"({"window_id":)" + id(w->ID()) + R"(,"before_window_id":)" + id(w->ID()) + "}",
       "before_window_id must identify a different window"},
      {"session.focus_block", R"({"block_id":null})", "block_id is required"},
      {"session.focus_window", R"({"window_id":null})", "window_id is required"},
      {"session.resize_pane", R"({"direction":"vertical","before_block_id":null,"after_block_id":null,"ratio":0.5})",
       "before_block_id is required"},
      {"session.resize_pane",
       R"({"direction":"vertical","before_block_id":)" + id(b) + R"(,"after_block_id":)" + id(b) + R"(,"ratio":0.5})",
       "before_block_id and after_block_id must differ"},
      {"session.resize_pane",
       R"({"direction":"vertical","before_block_id":)" + id(b) + R"(,"after_block_id":)" +
           id(apitypes::NewBlockID()) + R"(,"ratio":0})",
       "ratio must be finite, greater than 0, and less than 1"},
      {"session.move_block", R"({"block_id":)" + id(b) + R"(,"anchor_block_id":)" + id(b) + "}",
       "block_id and anchor_block_id must differ"},
      {"session.move_block",
       R"({"block_id":)" + id(b) + R"(,"anchor_block_id":)" + id(apitypes::NewBlockID()) + R"(,"ratio":-1})",
       "split ratio must be greater than 0 and less than 1"},
      {"session.swap_blocks", R"({"block_id":)" + id(b) + R"(,"other_block_id":null})", "other_block_id is required"},
  };
  uint64_t rev = f.s->currentViewRevision();
  for (const auto& c : cases) {
    std::string got = f.call(c.method, c.args);
    EXPECT_TRUE(got.starts_with("error: input: ")) << c.method << " " << c.args << " -> " << got;
    EXPECT_TRUE(got.ends_with(c.want)) << c.method << " " << c.args << " -> " << got;
  }
  EXPECT_EQ(f.blocks(), 1u);
  EXPECT_EQ(f.creator->creates(), 1);
  EXPECT_EQ(f.s->currentViewRevision(), rev);
}

TEST(WindowMethods, AFailedPlacementLeavesNoBlockBehind) {
  Fixture f({session::WithMaxWindowsPerSession(1), session::WithMaxPanesPerWindow(2)});
  auto w = f.window();
  auto a = f.s->Blocks().at(0)->ID();
  struct Case {
    std::string method, args, want;
  } cases[] = {
      {"session.new_split", R"({"anchor_id":)" + id(a) + R"(,"direction":"horizontal","side":"after","layout":)" +
                                kTwo + "}",
       "limit reached"},
      {"session.new_window", R"({"layout":)" + kLeaf + "}", "limit reached"},
      {"session.new_layer", R"({"window_id":)" + id(apitypes::NewWindowID()) + R"(,"bounds":[0,0,1,1],"layout":)" +
                                kLeaf + "}",
       "not found"},
  };
  for (const auto& c : cases) {
    std::string got = f.call(c.method, c.args);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.method << " -> " << got;
    EXPECT_EQ(f.call("session.list_blocks", "{}").find("\"block_id\":", 20), std::string::npos)
        << c.method << ": " << f.call("session.list_blocks", "{}");
    EXPECT_EQ(f.blocks(), 1u) << c.method;
  }
  EXPECT_GT(f.creator->creates(), 1);
  (void)w;
}

TEST(WindowMethods, NewSplitFindsItsAnchorFirst) {
  Fixture f;
  const std::string split = R"("direction":"horizontal","side":"after","layout":)" + kLeaf;
  EXPECT_EQ(f.call("session.new_split", "{" + split + "}"), "error: session has no windows");
  auto missing = apitypes::NewWindowID();
  EXPECT_EQ(f.call("session.new_split", R"({"window_id":)" + id(missing) + "," + split + "}"),
            "error: window " + missing.String() + " not found");
  EXPECT_EQ(f.creator->creates(), 0);
  auto w = f.window();
  auto a = f.s->Blocks().at(0)->ID();
  auto got = f.call("session.new_split", "{" + split + "}");
  EXPECT_NE(got.find("\"anchor_id\":" + id(a)), std::string::npos) << got;
  EXPECT_EQ(w->PaneCount(), 2);
  // Ratio 0 or left out gives an even split.
  auto snap = w->snapshot();
  EXPECT_DOUBLE_EQ(std::get<layout::Split>(snap.layout.Layer(0)->Tiled->Get(0)).Ratio, 0.5);
}

TEST(WindowMethods, ForwardingHandlers) {
  Fixture f;
  EXPECT_EQ(f.call("session.focus_next_window", R"({"wrap":true})"), "error: session has no windows");
  EXPECT_EQ(f.call("session.focus_previous_window", "{}"), "error: session has no windows");
  auto got = f.call("session.new_window", R"({"window_label":"one","layout":)" + kTwo + "}");
  EXPECT_NE(got.find("\"block_ids\":["), std::string::npos) << got;
  uint64_t rev = f.s->currentViewRevision();
  EXPECT_EQ(f.call("session.focus_next_window", R"({"wrap":true})"), R"({"revision":)" + std::to_string(rev) + "}");
  auto w1 = f.s->Windows().at(0);
  // Without focus the new window takes over; with focus false it does not.
  f.call("session.new_window", R"({"focus":false,"layout":)" + kLeaf + "}");
  EXPECT_EQ(f.s->FocusedWindow(), w1);
  f.call("session.new_window", R"({"layout":)" + kLeaf + "}");
  EXPECT_NE(f.s->FocusedWindow(), w1);
  auto w3 = f.s->FocusedWindow();
  got = f.call("session.move_window", R"({"window_id":)" + id(w3->ID()) + R"(,"before_window_id":)" +
                                           id(w1->ID()) + "}");
  EXPECT_EQ(f.s->Windows().at(0), w3) << got;
  // A layer in the active window, raised and stacked.
  got = f.call("session.new_layer", R"({"bounds":[0.5,0.5,0.5,0.5],"layout":)" + kLeaf + "}");
  EXPECT_NE(got.find("\"layer_id\":"), std::string::npos) << got;
  EXPECT_EQ(w3->PaneCount(), 2);
  // move_block with only its two IDs: the operation's defaults.
  auto ids = f.s->Blocks();
  auto blocks = w1->snapshot();
  std::vector<apitypes::BlockID> inW1;
  blocks.layout.Values([&](const apitypes::BlockID& b) {
    inW1.push_back(b);
    return true;
  });
  ASSERT_EQ(inW1.size(), 2u);
  got = f.call("session.move_block", R"({"block_id":)" + id(inW1[0]) + R"(,"anchor_block_id":)" + id(inW1[1]) + "}");
  EXPECT_NE(got.find("\"created_split_id\":"), std::string::npos) << got;
  auto moved = w1->snapshot();
  const auto& s = std::get<layout::Split>(moved.layout.Layer(0)->Tiled->Get(0));
  EXPECT_EQ(s.Direction, layout::SplitDirection::horizontal);
  EXPECT_DOUBLE_EQ(s.Ratio, 0.5);
  got = f.call("session.zoom_block", R"({"block_id":)" + id(inW1[0]) + "}");
  EXPECT_NE(got.find("\"zoomed\":true"), std::string::npos) << got;
  // An undoable close from a call without a caller frees at once.
  got = f.call("session.close_window", R"({"window_id":)" + id(w1->ID()) + R"(,"undoable":true})");
  EXPECT_EQ(got, R"({"revision":)" + std::to_string(f.s->currentViewRevision()) + "}");
  EXPECT_EQ(f.s->GetBlock(inW1[0]), nullptr);
}

// ---------------------------------------------------------------- help and creators

// A creator whose blocks offer methods: one described, one not.
class MethodCreator final : public blk::Creator {
 public:
  base::Result<std::shared_ptr<blk::Block>> Create(const base::Context&, std::string_view,
                                                   const blk::Options&) override {
    return st::NewFakeBlock();
  }
  blk::CreatorInfo Describe() override { return {"  Editor ", "Edits files.", "host-1"}; }
  api::Descriptor DescribeAPI() override {
    api::Descriptor d;
    auto in = jsonschema::TypeSchema("object");
    d.Methods["write"] = api::MethodDescriptor{"  Write text.  ", in, jsonschema::TypeSchema("object"),
                                               {api::ActionSpec{"save", "Save File", "Saves.", "File", "store", {}, false}}};
    d.Methods["format"] = api::MethodDescriptor{"   ", nullptr, nullptr, {}};
    d.Events["saved"] = jsonschema::TypeSchema("object");
    return d;
  }
  blk::Flavors Flavors() override {
    return {{"text", {"Text", "Plain text.", jsonschema::TypeSchema("object")}},
            {"code", {"Code", "Source code.", nullptr}}};
  }
  base::Result<std::shared_ptr<blk::Block>> Restore(const base::Context&, std::string_view, const blk::Options&,
                                                    ::sdk::fsx::ReadFS*) override {
    return st::NewFakeBlock();
  }
};

void golden(const std::string& name, const std::string& got) {
  std::string path = std::string(JOV_TEST_SOURCE_DIR) + "/testdata/" + name;
  if (std::getenv("JOV_UPDATE_GOLDEN")) std::ofstream(path) << got << "\n";
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got + "\n", want.str()) << "regenerate " << path << " with JOV_UPDATE_GOLDEN=1";
}

TEST(Help, GoldenDocumentAndCreatorListing) {
  auto editor = std::make_shared<MethodCreator>();
  auto fake = std::make_shared<st::FakeCreator>(std::vector<std::string>{"shell", "other"});
  auto made = session::Session::New({session::WithCreators({{"com.example.fake", fake}, {"com.example.editor", editor}})});
  ASSERT_TRUE(made);
  auto s = *made;
  api::API bound = Table().Bind(s.get());
  auto help = bound.CallJSON(base::Background(), "session.help", "{}");
  ASSERT_TRUE(help) << help.error().message();
  golden("help.json", *help->MarshalJSON());
  auto listed = bound.CallJSON(base::Background(), "block_creator.list", "{}");
  ASSERT_TRUE(listed) << listed.error().message();
  golden("creators.json", *listed->MarshalJSON());
  s->Close();

  auto rows = sessionHelpMethods();
  ASSERT_EQ(rows.size(), 35u);
  EXPECT_EQ(rows.front().Name, "block_creator.list");
  EXPECT_EQ(rows.back().Name, "block.method");
  EXPECT_TRUE(rows.back().OutputSchema.empty());
  for (const auto& r : rows) {
    EXPECT_NE(r.Name, "session.help");
    EXPECT_FALSE(r.InputSchema.empty()) << r.Name;
    // Every wire record but the creator listing's names its session.
    bool routed = r.InputSchema.text.find("\"session_id\"") != std::string::npos;
    EXPECT_EQ(routed, r.Name != "block_creator.list") << r.Name;
  }
}

TEST(Help, ASessionWhoseCreatorsHaveNoMethodsListsNoBlockTypes) {
  Fixture f;
  auto doc = DescribeHelp(*f.s);
  EXPECT_TRUE(doc.Catalog.BlockTypes.empty());
  auto text = *base::json::Marshal(doc);
  EXPECT_EQ(text.find("block_types"), std::string::npos);
  EXPECT_NE(text.find(R"("http":{"help_path":"/api/help","control_path":"/api/control","llms_txt_path":"","llms_html_path":""})"),
            std::string::npos);
  EXPECT_EQ(f.call("block_creator.list", "{}").find("\"creators\":[{\"name\":\"com.example.fake\""), 1u);
}

TEST(Help, CreatorListingFailures) {
  blk::Flavors good{{"shell", {"Shell", "A shell.", nullptr}}};
  struct Case {
    const char* name;
    std::string title;
    blk::Flavors flavors;
    std::string want;
  } cases[] = {
      {"digit first", "T", {{"1bad", {"Bad", "Bad.", nullptr}}}, "creator \"c\" returned invalid flavor name \"1bad\""},
      {"space", "T", {{"has space", {"Bad", "Bad.", nullptr}}},
       "creator \"c\" returned invalid flavor name \"has space\""},
      {"empty title", " ", good, "invalid metadata for creator \"c\": creator title is required"},
  };
  for (const auto& c : cases) {
    auto r = ListedCreator("c", c.title, "D", "", c.flavors, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  auto ok = ListedCreator("c", " T ", "D", "", good, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Title, "T");
  EXPECT_EQ(*base::json::Marshal(ok->API), "{}");
  EXPECT_EQ(ok->Flavors.at(0).OptionsSchema.text, "true");
}

}  // namespace
}  // namespace internal::sessionapi
