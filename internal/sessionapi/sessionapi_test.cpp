#include "internal/sessionapi/sessionapi.h"

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/session/sessiontest/fake.h"

namespace internal::sessionapi {
namespace {

namespace st = ::internal::session::sessiontest;
using session::FocusPlace;

constexpr std::string_view kFlavor = "com.example.fake.shell";

struct Fixture {
  std::shared_ptr<st::FakeCreator> creator = std::make_shared<st::FakeCreator>(std::vector<std::string>{"shell"});
  std::shared_ptr<session::Session> s;
  api::API bound;
  Fixture() {
    auto made = session::Session::New({session::WithCreators({{"com.example.fake", creator}})});
    EXPECT_TRUE(made.has_value());
    s = *made;
    bound = Table().Bind(s.get());
  }
  ~Fixture() { s->Close(); }
  std::string call(std::string_view method, std::string_view args, const base::Context& ctx = base::Background()) {
    auto r = bound.CallJSON(ctx, method, args);
    if (!r) return "error: " + r.error().message();
    return *r->MarshalJSON();
  }
  apitypes::BlockID block() { return s->NewBlock(base::Background(), kFlavor)->id; }
};

TEST(Table, DescribesTheEntries) {
  // The server resolves a method's schemas at its first call: all must resolve.
  EXPECT_FALSE(Table().Resolve());
  const auto& d = SessionAPIDescriptor();
  std::vector<std::string> names;
  for (const auto& [name, m] : d.Methods) {
    names.push_back(name);
    EXPECT_TRUE(m.Actions.empty()) << name;
    EXPECT_TRUE(m.Input) << name;
    // The help document alone declares no result schema.
    EXPECT_EQ(bool(m.Output), name != "session.help") << name;
  }
  EXPECT_TRUE(d.Events.empty());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "block_creator.list",      "session.close_layer",         "session.close_window",
                       "session.describe_block",  "session.detach_block",        "session.disown_block",
                       "session.float_block",     "session.focus_block",         "session.focus_direction",
                       "session.focus_next_pane", "session.focus_next_window",   "session.focus_previous_pane",
                       "session.focus_previous_window", "session.focus_window",  "session.help",
                       "session.list_blocks",     "session.list_clients",        "session.lower_layer",
                       "session.move_block",      "session.move_window",         "session.new_block",
                       "session.new_layer",       "session.new_split",           "session.new_window",
                       "session.own_block",       "session.raise_layer",         "session.resize_layer",
                       "session.resize_pane",     "session.set_block_label",     "session.set_label",
                       "session.set_layer_state", "session.set_window_label",    "session.swap_blocks",
                       "session.view",            "session.zoom_block"}));
}

TEST(Table, NamesWithoutTheTableAreItsNames) {
  std::set<std::string> listed, described;
  for (std::string_view n : MethodNames()) EXPECT_TRUE(listed.insert(std::string(n)).second) << "twice: " << n;
  for (const auto& [name, m] : SessionAPIDescriptor().Methods) described.insert(name);
  EXPECT_EQ(listed, described);
}

TEST(Table, ViewSchemaWritesArraysWhileArgumentsTakeEither) {
  auto out = *jsonschema::Write(*SessionAPIDescriptor().Methods.at("session.view").Output);
  std::string golden = std::string(JOV_TEST_SOURCE_DIR) + "/testdata/view_schema.json";
  std::ifstream in(golden);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(out + "\n", want.str()) << "regenerate " << golden << " with:\n" << out;
  EXPECT_NE(out.find("\"$anchor\":\"view-layout-node\""), std::string::npos);
  EXPECT_EQ(out.find("\"anyOf\""), std::string::npos);
  // A record with a rectangle, under the argument settings.
  struct RectIn {
    apitypes::NormalizedRect Bounds;
    JOV_JSON_FIELDS(field(&RectIn::Bounds, "bounds", "Where."))
  };
  auto arg = *jsonschema::Write(*api::SchemaOf<RectIn>(schemaOptions()));
  EXPECT_NE(arg.find("\"anyOf\""), std::string::npos) << arg;
  auto resolved = jsonschema::Resolve(*api::SchemaOf<RectIn>(schemaOptions()));
  ASSERT_TRUE(resolved.has_value());
  for (std::string_view ok : {R"({"bounds":[0,0,1,1]})", R"({"bounds":{"x":0,"y":0,"w":1,"h":1}})"}) {
    EXPECT_FALSE(resolved->Validate(*base::json::Parse(ok))) << ok;
  }
  EXPECT_TRUE(resolved->Validate(*base::json::Parse(R"({"bounds":[0,0,1]})")));
}

TEST(Table, CallsThroughJSON) {
  Fixture f;
  struct Case {
    std::string method, args, want;
  } cases[] = {
      {"session.new_block", R"({"flavor":""})", "error: input: validating: invalid block flavor: flavor is required"},
      {"session.new_block", R"({"flavor":"nodot"})", "error: input: validating: invalid block flavor: \"nodot\""},
      {"session.new_block", R"({"flavor":"com.example.fake.shell","label":")" + std::string(129, 'x') + R"("})",
       "error: input: validating: label must be at most 128 characters"},
      {"session.set_block_label", R"({"label":"x"})", "error: input: validating: block_id is required"},
      {"session.set_window_label", R"({"label":"x"})", "error: validating input: missing property \"window_id\""},
      {"session.detach_block", R"({"block_id":null})", "error: input: validating: block_id is required"},
      {"session.list_blocks", R"({"session_id":"session:x","idempotency_key":"k"})", R"({"blocks":[]})"},
      {"session.list_clients", "", R"({"clients":[]})"},
      {"session.own_block", R"({"mode":"grab"})", "error: unknown mode \"grab\": expected \"take\" or \"request\""},
      {"session.nope", "{}", "error: method \"session.nope\" not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(c.method, c.args), c.want) << c.method << " " << c.args;
  EXPECT_EQ(f.creator->creates(), 0);

  auto missing = apitypes::NewBlockID();
  EXPECT_EQ(f.call("session.describe_block", R"({"block_id":")" + missing.String() + R"("})"),
            "error: block not found: " + missing.String());
  uint64_t rev = f.s->currentViewRevision();
  auto made = f.call("session.new_block",
                     R"({"flavor":"com.example.fake.shell","label":"  )" + std::string(128, 'y') + R"(  "})");
  EXPECT_NE(made.find("\"revision\":" + std::to_string(rev) + "}"), std::string::npos) << made;
  auto listed = f.call("session.list_blocks", "{}");
  EXPECT_NE(listed.find("\"placement\":\"detached\""), std::string::npos) << listed;
  EXPECT_EQ(listed.find("window_id"), std::string::npos);
  auto b = f.s->Blocks().at(0)->ID();
  ASSERT_TRUE(f.s->NewWindow(layout::New(b)));
  auto described = f.call("session.describe_block", R"({"block_id":")" + b.String() + R"("})");
  EXPECT_NE(described.find("\"placement\":\"placed\",\"window_id\":"), std::string::npos) << described;
  auto w = f.s->Windows().at(0)->ID();
  auto relabelled = f.call("session.set_window_label", R"({"window_id":")" + w.String() + R"(","label":"Work"})");
  EXPECT_EQ(relabelled, R"({"revision":)" + std::to_string(f.s->currentViewRevision()) + "}");
  auto viewed = f.call("session.view", "{}");
  EXPECT_NE(viewed.find("\"label\":\"Work\""), std::string::npos) << viewed;
  EXPECT_NE(viewed.find("\"bounds\":[0,0,1,1]"), std::string::npos) << viewed;
}

// A table of one method with an action and an event, whose texts hold what
// the writer escapes.
api::API describedTable(const std::string& method) {
  auto in = jsonschema::TypeSchema("object");
  in->description = "Arguments of <" + method + "> & more";
  api::MethodDescriptor d{"Runs " + method + ".", in, jsonschema::TypeSchema("string"),
                          {api::ActionSpec{method + "_now", "Run \"" + method + "\"", "Runs it.", "Test", "a b",
                                           base::json::Raw{R"({ "n" : 1 })"}, true}}};
  api::API::MethodMap methods;
  methods.emplace(method, api::API::RuntimeMethod{std::move(d), nullptr, {}});
  api::API::EventMap events{{method + "_done", jsonschema::TypeSchema("object")}};
  return api::API(std::move(methods), std::move(events));
}

// session.describe_block answers from a description written once per method
// table: its text must be the one written from a fresh description, for the
// first call and the later ones, for blocks that share a table and for those
// that do not, with the block's own details as they are now.
TEST(Table, DescribedBlockIsTheFreshlyWrittenDescription) {
  Fixture f;
  auto fresh = [&](const apitypes::BlockID& id) {
    auto b = f.s->GetBlock(id);
    apitypes::SessionDescribeBlockOutput out;
    out.Block = BlockInfo(*f.s, *b);
    auto d = b->DescribeAPI(base::Background());
    EXPECT_TRUE(d.has_value());
    out.API = *ListedBlockAPI(out.Block.CreatorName, *d);
    return *base::json::Marshal(out);
  };
  auto describe = [&](const apitypes::BlockID& id) {
    return f.call("session.describe_block", R"({"block_id":")" + id.String() + R"("})");
  };
  auto plain = f.block();  // no table: an empty description
  EXPECT_EQ(describe(plain), fresh(plain));
  EXPECT_NE(describe(plain).find(R"("api":{})"), std::string::npos) << describe(plain);

  f.creator->blockConfig.apiProvider = true;
  f.creator->blockConfig.api = describedTable("write");
  auto a = f.block(), shares = f.block();
  f.creator->blockConfig.api = describedTable("clear");
  auto other = f.block();
  for (int round = 0; round < 2; ++round) {
    for (const auto& id : {a, shares, other}) EXPECT_EQ(describe(id), fresh(id)) << round;
  }
  EXPECT_NE(describe(a).find(R"("write_now")"), std::string::npos) << describe(a);
  EXPECT_NE(describe(other).find(R"("clear_now")"), std::string::npos) << describe(other);
  EXPECT_EQ(describe(other).find(R"("write_now")"), std::string::npos) << describe(other);

  ASSERT_EQ(f.call("session.set_block_label", R"({"block_id":")" + a.String() + R"(","label":"renamed"})")
                .find("error"),
            std::string::npos);
  EXPECT_EQ(describe(a), fresh(a));
  EXPECT_NE(describe(a).find(R"("label":"renamed")"), std::string::npos) << describe(a);
}

// A table made after another was freed may sit at its address: its text is
// its own, not the one kept for the table before.
TEST(Table, ListedTextOfATableIsItsOwnAfterAnotherIsFreed) {
  for (int i = 0; i < 20; ++i) {
    const std::string name = "m" + std::to_string(i);
    auto table = describedTable(name);
    auto text = ListedBlockAPIText("com.example.fake", table);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    auto want = base::json::Marshal(*ListedBlockAPI("com.example.fake", table.Describe()));
    EXPECT_EQ(**text, *want) << name;
    auto again = ListedBlockAPIText("com.example.fake", api::API(table));
    EXPECT_EQ(again->get(), text->get()) << "a copy of the table shares its text";
  }
}

class FakeRecorder final : public FocusRecorder {
 public:
  std::vector<FocusPlace> RecentFocus(const action::Caller& c, const apitypes::SessionID&) override {
    std::lock_guard g(mu);
    asks++;
    lastCaller = c;
    return recent;
  }
  void RecordFocus(const action::Caller& c, const apitypes::SessionID&, const FocusPlace& p) override {
    std::lock_guard g(mu);
    recorded.emplace_back(c.ClientID, p);
  }
  std::mutex mu;
  int asks = 0;
  action::Caller lastCaller;
  std::vector<FocusPlace> recent;
  std::vector<std::pair<apitypes::ClientID, FocusPlace>> recorded;
};

TEST(FocusRecording, RecordsAfterSuccessfulClientCalls) {
  Fixture f;
  auto rec = std::make_shared<FakeRecorder>();
  auto handler = FocusRecordingHandler(rec)(*f.s);
  auto a = f.block(), b = f.block();
  auto t = layout::New(a);
  t.SplitAt(0, layout::SplitDirection::horizontal, layout::New(b), 0.5);
  auto w = f.s->NewWindow(t)->window;
  action::Caller caller{apitypes::NewClientID(), {}};
  base::Context ctx = action::WithCaller(base::Background(), caller);
  auto run = [&](const base::Context& c, std::string method, std::string args) {
    return handler(c, action::RawAPIAction{std::nullopt, {}, std::move(method), 0, base::json::Raw{std::move(args)}});
  };
  ASSERT_TRUE(run(ctx, "session.view", "{}"));
  ASSERT_EQ(rec->recorded.size(), 1u);
  EXPECT_EQ(rec->recorded[0].second, (FocusPlace{w->ID(), a}));
  EXPECT_EQ(rec->asks, 0);
  // A failing call records nothing; a call without a caller neither.
  EXPECT_FALSE(run(ctx, "session.detach_block", "{}"));
  ASSERT_TRUE(run(base::Background(), "session.view", "{}"));
  EXPECT_EQ(rec->recorded.size(), 1u);
  auto unknown = run(ctx, "session.nope", "{}");
  EXPECT_TRUE(base::Is(unknown.error(), session::ErrMethodNotFound));
  // A close gets the caller's recent places: focus goes back to b.
  rec->recent = {{w->ID(), b}};
  ASSERT_TRUE(f.s->FocusBlock(a));
  ASSERT_TRUE(run(ctx, "session.detach_block", R"({"block_id":")" + a.String() + R"("})"));
  EXPECT_EQ(rec->asks, 1);
  EXPECT_EQ(rec->lastCaller, caller);
  EXPECT_EQ(rec->recorded.back().second, (FocusPlace{w->ID(), b}));
  // A callerless close gets no places and asks for none.
  EXPECT_EQ(rec->asks, 1);
}

TEST(FocusRecording, CloseOptionsFromTheContext) {
  session::closeConfig cfg;
  closeFocusHistory(base::Background())(cfg);
  EXPECT_TRUE(cfg.recent.empty());
  action::Caller caller{apitypes::NewClientID(), {}};
  auto ctx = action::WithCaller(base::Background(), caller);
  closeUndo(ctx, true)(cfg);
  EXPECT_EQ(cfg.undoClient, caller.ClientID);
  closeUndo(ctx, false)(cfg);
  EXPECT_TRUE(cfg.undoClient.IsZero());
  closeUndo(base::Background(), true)(cfg);
  EXPECT_TRUE(cfg.undoClient.IsZero());
}

}  // namespace
}  // namespace internal::sessionapi
