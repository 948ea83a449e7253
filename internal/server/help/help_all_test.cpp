// The help catalogue and help.all.
#include <regex>

#include "base/text/strings.h"
#include "internal/server/help/help.h"
#include "internal/server/help/help_all.h"
#include "internal/server/core/server_fixture.h"

namespace internal::server {
namespace {

using namespace ::internal::server::testing;
namespace blk = ::sdk::block;

// A creator that only describes itself.
class describedCreator final : public blk::Creator {
 public:
  describedCreator(blk::api::Descriptor api, std::vector<std::string> flavors)
      : api_(std::move(api)), flavors_(std::move(flavors)) {}
  base::Result<std::shared_ptr<blk::Block>> Create(const base::Context&, std::string_view,
                                                   const blk::Options&) override {
    return base::Unexpected(base::New("not in this test"));
  }
  blk::CreatorInfo Describe() override { return {"Described", "A creator for help tests.", ""}; }
  blk::api::Descriptor DescribeAPI() override { return api_; }
  blk::Flavors Flavors() override {
    blk::Flavors out;
    for (const auto& f : flavors_) out[f] = blk::Flavor{f, "A flavor.", nullptr};
    return out;
  }
  base::Result<std::shared_ptr<blk::Block>> Restore(const base::Context&, std::string_view, const blk::Options&,
                                                    ::sdk::fsx::ReadFS*) override {
    return base::Unexpected(base::New("not in this test"));
  }

 private:
  blk::api::Descriptor api_;
  std::vector<std::string> flavors_;
};

::internal::jsonschema::ConstSchemaPtr helpTestObject() { return ::internal::jsonschema::TypeSchema("object"); }

blk::api::Descriptor helpTestAPI() {
  blk::api::Descriptor d;
  d.Methods["write"] = blk::api::MethodDescriptor{"  Write bytes to the terminal.\n", helpTestObject(),
                                                  helpTestObject(), {}};
  blk::api::ActionSpec reset{"reset", "Reset Terminal", "Clear it.", "Pane", "clear wipe",
                             base::json::Raw{R"({"hard":true})"}, true};
  d.Methods["reset"] = blk::api::MethodDescriptor{"", nullptr, nullptr, {reset}};
  return d;
}

// Two creators: com.example.term with two methods and two flavors, and
// com.example.plain without methods.
struct helpRig {
  ServerRig rig;
  static Config config() {
    Config cfg;
    cfg.Creators = {{"com.example.term", std::make_shared<describedCreator>(helpTestAPI(),
                                                                             std::vector<std::string>{"zsh", "bash"})},
                    {"com.example.plain", std::make_shared<describedCreator>(blk::api::Descriptor{},
                                                                              std::vector<std::string>{"x"})}};
    return cfg;
  }
  helpRig() : rig(config()) {}
};

const apitypes::HelpMethod* helpFind(const std::vector<apitypes::HelpMethod>& ms, std::string_view name) {
  for (const auto& m : ms) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

TEST(HelpCatalogue, HelpAllAnswersTheCatalogueAndGoldenBlockTypes) {
  helpRig h;
  auto [methods, types] = h.rig.srv->DescribeHelp();
  apitypes::HelpCatalog want{methods, types};
  for (const std::string args : {"", "{}", R"({"extra":1})"}) {
    SCOPED_TRACE(args);
    std::string got = h.rig.text("tcp", "help.all", args);
    EXPECT_EQ(got, *base::json::Marshal(want));
  }
  EXPECT_EQ(*base::json::Marshal(types),
            R"([{"creator":"com.example.term","flavors":["com.example.term.bash","com.example.term.zsh"],)"
            R"("methods":[{"name":"reset",)"
            R"("description":"Call the reset method on a block made by com.example.term. No description is available.",)"
            R"("invoke":{"method":"com.example.term.reset"},)"
            R"("actions":[{"name":"reset","title":"Reset Terminal","description":"Clear it.","category":"Pane",)"
            R"("keywords":"clear wipe","args":{"hard":true},"repeats":true}],)"
            R"("validation_notes":["Call it as `com.example.term.reset` with `session_id`, `block_id`, and this )"
            R"(method's own arguments under `args`."]},)"
            R"({"name":"write","description":"Write bytes to the terminal.",)"
            R"("invoke":{"method":"com.example.term.write"},"args_schema":{"type":"object"},)"
            R"("output_schema":{"type":"object"},)"
            R"("validation_notes":["Call it as `com.example.term.write` with `session_id`, `block_id`, and this )"
            R"(method's own arguments under `args`."]}]}])");

  auto bad = h.rig.call("unix", "help.all", "[1]");
  ASSERT_FALSE(bad);
  EXPECT_NE(base::As<netapi::InvalidRequestError>(bad.error()), nullptr) << bad.error().message();
}

TEST(HelpCatalogue, MethodEntriesFollowTheirRules) {
  helpRig h;
  auto [methods, types] = h.rig.srv->DescribeHelp();
  for (size_t i = 1; i < methods.size(); i++) {
    EXPECT_LT(methods[i - 1].Name, methods[i].Name) << "sorted by name, names unique";
  }
  auto index = [&](std::string_view n) {
    const auto* m = helpFind(methods, n);
    return m ? m - methods.data() : -1;
  };
  EXPECT_LT(index("block.close"), index("client.action"));
  EXPECT_LT(index("session.attach"), index("session.attach_all"));

  const auto* all = helpFind(methods, "help.all");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->Description, "Describe every method the server provides, including block methods.");
  EXPECT_TRUE(all->InputSchema.empty());
  EXPECT_TRUE(all->OutputSchema.empty());

  const auto* method = helpFind(methods, "block.method");
  ASSERT_NE(method, nullptr);
  EXPECT_FALSE(method->InputSchema.empty());
  EXPECT_TRUE(method->OutputSchema.empty());

  const auto* detach = helpFind(methods, "session.detach");
  ASSERT_NE(detach, nullptr);
  auto out = base::json::Parse(detach->OutputSchema.text);
  ASSERT_TRUE(out) << detach->OutputSchema.text;
  EXPECT_EQ(detach->OutputSchema.text.find("properties"), std::string::npos) << detach->OutputSchema.text;
  EXPECT_NE(detach->OutputSchema.text.find(R"("type":"object")"), std::string::npos);

  // Every stream and client method is listed, with schemas for all of them.
  for (const char* n : {"session.attach", "session.detach", "session.attach_all", "session.bootstrap", "data.connect",
                        "client.set_script", "client.key", "client.keymap", "client.action", "client.reply",
                        "client.set_label", "client.undo_close"}) {
    const auto* m = helpFind(methods, n);
    ASSERT_NE(m, nullptr) << n;
    EXPECT_FALSE(m->Description.empty()) << n;
    EXPECT_FALSE(m->InputSchema.empty()) << n;
    EXPECT_FALSE(m->OutputSchema.empty()) << n;
    EXPECT_FALSE(m->Local) << n;
  }

  for (const auto& m : methods) {
    EXPECT_EQ(m.Invoke.Method, m.Name);
    EXPECT_EQ(m.Local, h.rig.srv->localMethod(m.Name)) << m.Name;
    const bool endsLocal = !m.ValidationNotes.empty() && m.ValidationNotes.back() == kHelpLocalNote;
    EXPECT_EQ(endsLocal, m.Local) << m.Name;
    std::string text = *base::json::Marshal(m);
    EXPECT_EQ(text.find(R"("local")") != std::string::npos, m.Local) << m.Name;
  }
}

TEST(HelpCatalogue, DescriptionsFallBackInTurn) {
  struct Case {
    std::string name, description, want;
  } cases[] = {
      {"server.stop", "  Stop it.\n", "Stop it."},
      // The stream methods have no description; the table has one.
      {"session.attach", " \t ", std::string(helpMethodMetadata("session.attach").description)},
      {"example.unknown", "   ", "Call the example.unknown method. No description is available."},
      {"example.unknown", "", "Call the example.unknown method. No description is available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + base::Quote(c.description));
    ASSERT_FALSE(c.want.empty());
    auto m = buildHelpMethod(c.name, c.description, nullptr, nullptr, false, false);
    EXPECT_EQ(m.Description, c.want);
  }
  auto unknown = buildHelpMethod("example.unknown", "", nullptr, nullptr, false, true);
  EXPECT_EQ(unknown.ValidationNotes, std::vector<std::string>{std::string(kHelpLocalNote)});
  EXPECT_TRUE(unknown.RequestExample.empty());
  EXPECT_TRUE(unknown.ResponseExample.empty());
}

TEST(HelpCatalogue, TheOverrideTableIsMadeOnceAndWins) {
  const std::vector<std::string> want = {"help.all",
                                         "client.key",
                                         "block.close",
                                         "block.event",
                                         "server.stop",
                                         "session.list",
                                         "session.move",
                                         "block.method",
                                         "client.reply",
                                         "client.action",
                                         "client.keymap",
                                         "server.status",
                                         "server.version",
                                         "session.create",
                                         "target.resolve",
                                         "session.destroy",
                                         "target.complete",
                                         "client.set_label",
                                         "client.set_script",
                                         "client.undo_close",
                                         "block_creator.list",
                                         "server.config_reload",
                                         "session.transfer_window",
                                         "server.apple.privacy_status",
                                         "server.apple.grant_file_access"};
  EXPECT_EQ(helpOverrideNames(), want);
  for (const auto& n : want) {
    auto a = helpMethodSchemas(n), b = helpMethodSchemas(n);
    ASSERT_TRUE(a && b) << n;
    EXPECT_EQ(a->input, b->input) << n << ": the same schema object every time";
    EXPECT_EQ(a->output, b->output) << n;
    EXPECT_EQ(a->input == nullptr, n == "help.all") << n;
    EXPECT_EQ(a->output == nullptr, n == "help.all" || n == "block.method") << n;
  }
  EXPECT_FALSE(helpMethodSchemas("server.whoami"));
  // A descriptor's own schemas give way to the table's.
  auto own = ::internal::jsonschema::TypeSchema("string");
  auto m = buildHelpMethod("help.all", "x", own, own, false, false);
  EXPECT_TRUE(m.InputSchema.empty());
  EXPECT_TRUE(m.OutputSchema.empty());
  auto kept = buildHelpMethod("server.whoami", "x", own, nullptr, false, false);
  EXPECT_EQ(kept.InputSchema.text, R"({"type":"string"})");
  EXPECT_TRUE(kept.OutputSchema.empty());
}

TEST(HelpCatalogue, BlockTypesOnlyForCreatorsWithMethods) {
  struct Case {
    std::string name;
    creatorMap creators;
    std::string wantTypes;  // creators listed, joined by ","
    bool wantMember;        // block_types in the JSON
  };
  std::vector<Case> cases;
  cases.push_back({"none with methods",
                   {{"a.plain", std::make_shared<describedCreator>(blk::api::Descriptor{},
                                                                   std::vector<std::string>{"x"})}},
                   "",
                   false});
  cases.push_back({"methods but no flavors",
                   {{"b.bare", std::make_shared<describedCreator>(helpTestAPI(), std::vector<std::string>{})},
                    {"a.plain", std::make_shared<describedCreator>(blk::api::Descriptor{},
                                                                   std::vector<std::string>{})},
                    {"c.empty", nullptr}},
                   "b.bare",
                   true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto types = describeBlockTypes(c.creators);
    std::string names;
    for (const auto& t : types) {
      names += (names.empty() ? "" : ",") + t.Creator;
      EXPECT_TRUE(t.Flavors.empty());
      for (const auto& m : t.Methods) {
        ASSERT_EQ(m.ValidationNotes.size(), 1u) << m.Name;
        EXPECT_NE(m.ValidationNotes[0].find("`" + t.Creator + "." + m.Name + "`"), std::string::npos);
      }
    }
    EXPECT_EQ(names, c.wantTypes);
    apitypes::HelpCatalog cat;
    cat.BlockTypes = types;
    EXPECT_EQ(base::json::Marshal(cat)->find("block_types") != std::string::npos, c.wantMember);
    EXPECT_TRUE(base::json::Marshal(cat)->starts_with(R"({"methods":[])"));
  }
}

// Every example parses as JSON and, where the method's schema lists
// members, names only members it lists; every method-like name a note
// quotes is one the catalogue lists.
TEST(HelpCatalogue, ExamplesAndNotesAgreeWithTheCatalogue) {
  // The server as NewConfig makes it, with client.perform and the rest.
  Config cfg = helpRig::config();
  cfg.Logger = base::Logger();
  ServerPtr srv = NewConfig(std::move(cfg));
  auto [methods, types] = srv->DescribeHelp();
  EXPECT_EQ(types.size(), 1u);
  (void)srv->Close();
  std::set<std::string> listed;
  for (const auto& m : methods) listed.insert(m.Name);
  auto topMembers = [](const std::string& schema) {
    std::set<std::string> out;
    auto v = base::json::Parse(schema);
    if (!v || !v->is_object()) return out;
    const auto* props = v->find("properties");
    if (!props || !props->is_object()) return out;
    for (const auto& [k, _] : props->as_object()) out.insert(k);
    return out;
  };
  auto check = [&](const std::string& method, const std::string& example, const std::string& schema) {
    if (example.empty()) return;
    auto v = base::json::Parse(example);
    ASSERT_TRUE(v) << method << ": " << example;
    const auto members = topMembers(schema);
    if (members.empty() || !v->is_object()) return;
    for (const auto& [k, _] : v->as_object()) EXPECT_TRUE(members.contains(k)) << method << " example names " << k;
  };
  for (const auto& m : methods) {
    check(m.Name, m.RequestExample.text, m.InputSchema.text);
    check(m.Name, m.ResponseExample.text, m.OutputSchema.text);
  }
  // Rows for methods this server does not register are checked as JSON.
  for (auto name : helpMethodNames()) {
    auto meta = helpMethodMetadata(name);
    check(std::string(name), std::string(base::TrimSpace(meta.requestExample)), "");
    check(std::string(name), std::string(base::TrimSpace(meta.responseExample)), "");
  }

  static const std::regex quoted("`((?:session|server|client|block|block_creator|data|target|hosts|help|"
                                 "focus_history)\\.[a-z_.]+)`");
  for (const auto& m : methods) {
    for (const auto& note : m.ValidationNotes) {
      for (std::sregex_iterator it(note.begin(), note.end(), quoted), end; it != end; ++it) {
        EXPECT_TRUE(listed.contains((*it)[1].str())) << m.Name << " names " << (*it)[1].str();
      }
    }
  }
}

}  // namespace
}  // namespace internal::server
