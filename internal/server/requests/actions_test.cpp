#include "internal/server/requests/actions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace internal::server {
namespace {

namespace apitypes = sdk::apitypes;
namespace api = sdk::block::api;
namespace blk = sdk::block;
namespace jsonschema = ::internal::jsonschema;

class apiCreator final : public blk::Creator {
 public:
  api::Descriptor desc;
  std::atomic<int> apis{0};

  base::Result<std::shared_ptr<blk::Block>> Create(const base::Context&, std::string_view,
                                                   const blk::Options&) override {
    return base::Unexpected(base::New("unused"));
  }
  blk::CreatorInfo Describe() override { return {"T", "D", ""}; }
  api::Descriptor DescribeAPI() override {
    ++apis;
    return desc;
  }
  blk::Flavors Flavors() override { return {}; }
  base::Result<std::shared_ptr<blk::Block>> Restore(const base::Context&, std::string_view, const blk::Options&,
                                                    sdk::fsx::ReadFS*) override {
    return base::Unexpected(base::New("unused"));
  }
};

jsonschema::ConstSchemaPtr objectWith(std::string prop) {
  auto s = jsonschema::TypeSchema("object");
  s->AddProperty(std::move(prop), jsonschema::TypeSchema("string"));
  return s;
}

api::ActionSpec spec(std::string name, std::string title) {
  api::ActionSpec s;
  s.Name = std::move(name);
  s.Title = std::move(title);
  s.Description = s.Title + ".";
  s.Category = "Terminal";
  s.Keywords = "k";
  s.Args = base::json::Raw(R"({"fixed":true})");
  s.Repeats = true;
  return s;
}

// Name, kind, title and args of each action, for compact comparisons.
std::vector<std::string> summary(const std::vector<apitypes::Action>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    out.push_back(a.Name + "|" + std::string(a.Kind.String()) + "|" + a.Title + "|" + a.Args.text +
                  (a.Repeats ? "|repeats" : ""));
  }
  return out;
}

TEST(BlockTypeActions, OrderOfMethodsAndSpecs) {
  methodDescriptors methods;
  methods["write"] = {.Description = "Write bytes.", .Input = objectWith("data")};
  methods["reset"] = {.Description = "Reset.", .Input = objectWith("hard"), .Actions = {spec("reset", "Reset")}};
  methods["scroll"] = {.Description = "Scroll.", .Actions = {spec("scroll_up", "Up"), spec("scroll_down", "Down")}};
  auto [actions, unwritable] = blockTypeActions("t", {}, methods);
  EXPECT_TRUE(unwritable.empty());
  EXPECT_EQ(summary(actions), (std::vector<std::string>{
                                  "t.reset|block|Reset||repeats",
                                  "t.scroll|block||",
                                  "t.scroll_up|block|Up||repeats",
                                  "t.scroll_down|block|Down||repeats",
                                  R"(t.write|block||{"type":"object","properties":{"data":{"type":"string"}}})",
                              }));
  EXPECT_EQ(actions[0].Description, "Reset.");
  EXPECT_EQ(actions[0].Category, "Terminal");
  EXPECT_EQ(actions[1].Description, "Scroll.");
  EXPECT_TRUE(actions[1].Category.empty());
}

TEST(BlockTypeActions, UnwritableSchemaIsListedWithoutArgs) {
  auto bad = jsonschema::TypeSchema("number");
  bad->minimum = std::numeric_limits<double>::infinity();
  methodDescriptors methods;
  methods["seek"] = {.Description = "Seek.", .Input = bad};
  auto [actions, unwritable] = blockTypeActions("t", {}, methods);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(actions[0].Args.empty());
  EXPECT_EQ(unwritable, (std::vector<std::string>{"seek"}));
}

TEST(BlockTypeSchemas, OwnSpecsAndFailures) {
  methodDescriptors methods;
  methods["write"] = {.Input = objectWith("data")};
  methods["reset"] = {.Input = objectWith("hard"), .Actions = {spec("reset", "Reset")}};
  methods["paste"] = {.Input = objectWith("fail")};
  methods["copy"] = {.Input = objectWith("fail")};
  methods["noinput"] = {};
  resolveSchemaFunc resolve = [](const jsonschema::ConstSchemaPtr& s) -> base::Result<jsonschema::Resolved> {
    if (s->FindProperty("fail")) return base::Unexpected(base::New("cannot resolve"));
    return jsonschema::Resolve(*s);
  };
  auto [schemas, unresolved] = blockTypeSchemas("t", {}, methods, resolve);
  EXPECT_EQ(unresolved, (std::vector<std::string>{"copy", "paste"}));
  std::vector<std::string> names;
  for (const auto& [n, s] : schemas) names.push_back(n + (s ? "=schema" : "=none"));
  EXPECT_EQ(names, (std::vector<std::string>{"t.copy=none", "t.paste=none", "t.write=schema"}));
}

TEST(ActionCache, ConfigurationFirstAndSharedUnchanged) {
  auto a = std::make_shared<apiCreator>();
  a->desc.Methods["write"] = {.Description = "Write.", .Input = objectWith("data")};
  auto b = std::make_shared<apiCreator>();
  b->desc.Methods["go"] = {.Description = "Go."};
  creatorMap creators = wrapCreators({{"b", b}, {"a", a}});
  actionCache cache(&creators, {}, nullptr);

  auto blockOnly = cache.serverActions(nullptr);
  EXPECT_EQ(summary(*blockOnly), (std::vector<std::string>{
                                     R"(a.write|block||{"type":"object","properties":{"data":{"type":"string"}}})",
                                     "b.go|block||",
                                 }));
  EXPECT_EQ(cache.serverActions(std::make_shared<std::vector<apitypes::Action>>()).get(), blockOnly.get());

  auto config = std::make_shared<const std::vector<apitypes::Action>>(
      std::vector<apitypes::Action>{{.Name = "split", .Kind = apitypes::ActionKindLua}});
  auto both = cache.serverActions(config);
  EXPECT_EQ(summary(*both), (std::vector<std::string>{
                                "split|lua||",
                                R"(a.write|block||{"type":"object","properties":{"data":{"type":"string"}}})",
                                "b.go|block||",
                            }));
  ASSERT_NE(cache.blockSchemas(), nullptr);
  EXPECT_EQ(cache.blockSchemas()->size(), 1u);

  // Built once: later changes to a creator's methods do not show.
  a->desc.Methods["late"] = {.Description = "Late."};
  cache.buildBlockActions();
  EXPECT_EQ(cache.serverActions(nullptr).get(), blockOnly.get());
  EXPECT_EQ(a->apis, 1);

  creatorMap none;
  actionCache empty(&none, {}, nullptr);
  EXPECT_EQ(empty.serverActions(config).get(), config.get());
  EXPECT_EQ(empty.blockSchemas(), nullptr);
}

TEST(ActionCache, ConcurrentFirstCallersShareOneBuild) {
  auto a = std::make_shared<apiCreator>();
  a->desc.Methods["write"] = {.Description = "Write.", .Input = objectWith("data")};
  creatorMap creators = {{"a", a}};  // not cached: every build would ask again
  auto sink = std::make_shared<base::MemorySink>();
  actionCache cache(&creators, base::Logger(base::LoggerOptions{.sink = sink}), nullptr);
  std::vector<std::thread> tasks;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 16; ++i) {
    tasks.emplace_back([&] {
      if (cache.serverActions(nullptr)->size() != 1) ++wrong;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(a->apis, 1);
  EXPECT_TRUE(sink->Lines().empty());
}

TEST(ActionCache, WarnsAboutSchemasItCannotUse) {
  auto bad = jsonschema::TypeSchema("number");
  bad->maximum = std::numeric_limits<double>::quiet_NaN();
  auto a = std::make_shared<apiCreator>();
  a->desc.Methods["seek"] = {.Description = "Seek.", .Input = bad};
  creatorMap creators = {{"a", a}};
  auto sink = std::make_shared<base::MemorySink>();
  resolveSchemaFunc failing = [](const jsonschema::ConstSchemaPtr&) -> base::Result<jsonschema::Resolved> {
    return base::Unexpected(base::New("no"));
  };
  actionCache cache(&creators, base::Logger(base::LoggerOptions{.sink = sink, .timestamps = false}), failing);
  cache.buildBlockActions();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("cannot encode block method input schema; listing its action without args"),
            std::string::npos);
  EXPECT_NE(lines[0].find("creator=a method=seek"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("cannot resolve block method input schema, so bindings to it are not checked"),
            std::string::npos);
  ASSERT_NE(cache.blockSchemas(), nullptr);
  EXPECT_FALSE(cache.blockSchemas()->at("a.seek"));
}

}  // namespace
}  // namespace internal::server
