// Rule sets from a real init.lua: the script host runs the file, jov.set
// records each line, the settings model resolves the layer over the
// built-in defaults, and the set is stored into a Current.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/fs/files.h"
#include "base/fs/path.h"
#include "internal/programresume/resumerules/fixture_test.h"
#include "internal/script/script.h"
#include "internal/script/settingdecl/settingdecl.h"

namespace internal::programresume::resumerules {
namespace {

struct loaded {
  std::shared_ptr<const Set> set;
  bool incomplete = false;
};

// One load of the file at path, as the server does it.
loaded load(const std::string& path, Current& current) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << text.error().message();
  auto builder = std::make_shared<settings::Builder>(settingkeys::Registry());
  auto collector = script::settingdecl::Collect(builder);
  auto s = script::NewContext(base::Background(), script::WithLoadTimeout(std::chrono::minutes(2)),
                              script::WithLibrary(collector), script::WithSource("init.lua", *text));
  loaded out;
  out.incomplete = !s.has_value();
  if (s) (void)(*s)->Close();
  settings::Layer file = collector->Layer();
  file.Name = "init.lua";
  auto defaults = settingkeys::Defaults();
  EXPECT_TRUE(defaults);
  auto resolved = settingkeys::Registry().Resolve(std::vector<settings::Layer>{**defaults, file});
  out.set = Compile(resolved.Resolved, out.incomplete, "/home/u");
  current.Store(out.set);
  return out;
}

base::Error writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return base::New("writing " + path);
  return {};
}

std::string tempDir() {
  std::string dir = ::testing::TempDir() + "/resumerules-XXXXXX";
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  return dir;
}

TEST(ScriptLoad, WarningsAtTheirLines) {
  const std::string dir = tempDir();
  const std::string path = base::JoinPath(dir, "init.lua");
  ASSERT_FALSE(writeFile(path, R"(-- resume rules
jov.set("resume.defaults", false)
jov.set("resume.trust.dev", { command = { "npm", "run", "dev" }, detect = true })
jov.set("resume.trust.broken", { command = { "x" }, flags = { ["--a"] = "sometimes" } })
jov.set("resume.trust.my.tool", { command = { "tool" } })
jov.set("resume.trust.claude.flags.--model", "drop")
)"));
  Current current;
  int calls = 0;
  auto cancel = current.Subscribe([&] { ++calls; });

  auto first = load(path, current);
  EXPECT_FALSE(first.incomplete);
  EXPECT_EQ(current.Load(), first.set);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(testing::RuleNames(*first.set), std::vector<std::string>{"dev"});
  ASSERT_EQ(first.set->Diagnostics().size(), 3u) << ::testing::PrintToString(testing::Messages(*first.set));
  EXPECT_THAT(testing::Sources(*first.set), ::testing::ElementsAre("init.lua:4", "init.lua:6", "init.lua:5"));
  const auto messages = testing::Messages(*first.set);
  EXPECT_THAT(messages[0], ::testing::StartsWith("setting: resume.trust.broken: flags: \"--a\": "));
  EXPECT_THAT(messages[0], ::testing::EndsWith(", so this rule is ignored"));
  // In the order of the rules' keys: broken, claude, my.
  EXPECT_EQ(messages[2],
            "setting: resume.trust.my: a rule's name can't have a dot in it, so resume.trust.my.tool sets the member "
            "\"tool\" of a rule named \"my\", and this rule is ignored. Name the rule my-tool or my_tool");
  EXPECT_EQ(messages[1],
            "setting: resume.trust.claude.flags.--model changes a rule built into Jov, but resume.defaults is false, "
            "so the rule is not in force. Set the whole rule to keep it");
  for (const auto& d : first.set->Diagnostics()) EXPECT_EQ(d.Severity, ::sdk::apitypes::DiagnosticSeverityWarning);
  EXPECT_TRUE(first.set->CanDetect());

  // A reload of a file that fails part way: the rules before the failure
  // are listed, nothing is trusted, and every subscriber hears of it once.
  ASSERT_FALSE(writeFile(path, R"(jov.set("resume.trust.dev", { command = { "npm", "run", "dev" }, detect = true })
error("stop here")
jov.set("resume.trust.late", { command = { "late" } })
)"));
  auto second = load(path, current);
  EXPECT_TRUE(second.incomplete);
  EXPECT_EQ(current.Load(), second.set);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(second.set->Incomplete());
  EXPECT_EQ(second.set->Policy(), nullptr);
  EXPECT_EQ(second.set->Rules().size(), 9u);  // the built-in ones and dev; late never ran
  EXPECT_FALSE(second.set->CanDetect());
  EXPECT_EQ(second.set->Describe().front().Depth, 0);
  EXPECT_THAT(second.set->Describe().front().Text, ::testing::StartsWith("The file stopped with an error"));
  cancel();
}

}  // namespace
}  // namespace internal::programresume::resumerules
