#include "sdk/apitypes/keymap.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/enums.h"

namespace sdk::apitypes {
namespace {

using base::json::Raw;

TEST(KeymapResults, ListsAreAlwaysWritten) {
  constexpr std::string_view full_keymap =
      R"({"bindings":[{"keys":["ctrl+a","b"],"action":"pane.split","args":{"dir":"right"},"source":"init.lua:3","mode":"resize"}],)"
      R"("diagnostics":[{"severity":"warning","source":"init.lua:22","message":"Unknown action.","action":"pane.splt","key":"ctrl+a b"}],)"
      R"("actions":[{"name":"pane.split","kind":"lua","title":"Split Pane","repeats":true,"source":"init.lua:12"}],)"
      R"("modes":[{"name":"resize","exclusive":false,"blocked":[["esc"]]},{"name":"z","exclusive":true}],)"
      R"("config":{"path":"/home/a/.config/jov/init.lua","exists":true,"generation":3,"instance_id":"i1","hash":"ab"}})";

  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"keymap", base::json::Marshal(ClientKeymapOutput{}),
       R"({"bindings":[],"diagnostics":[],"config":{"path":"","exists":false,"generation":0,"instance_id":"","hash":""}})"},
      {"set script", ClientSetScriptOutput{}.MarshalJSON(), "{}"},
      {"full keymap",
       base::json::Marshal(ClientKeymapOutput{
           {KeymapBinding{{"ctrl+a", "b"}, "pane.split", Raw{R"({"dir":"right"})"}, "init.lua:3", "resize"}},
           {ConfigDiagnostic{DiagnosticSeverityWarning, "init.lua:22", "Unknown action.", "pane.splt", "ctrl+a b", ""}},
           {Action{"pane.split", ActionKindLua, "Split Pane", "", "", "", {}, true, "init.lua:12"}},
           {KeymapMode{"resize", false, {{"esc"}}}, KeymapMode{"z", true, {}}},
           KeymapConfig{"/home/a/.config/jov/init.lua", true, 3, "i1", "ab"}}),
       std::string(full_keymap)},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }

  ClientKeymapOutput back;
  ASSERT_FALSE(base::json::Unmarshal(full_keymap, back));
  EXPECT_EQ(*base::json::Marshal(back), full_keymap);

  // A raw member that holds no JSON fails the writing.
  EXPECT_FALSE(base::json::Marshal(KeymapBinding{{"a"}, "x", Raw{"{"}, "", ""}));
}

TEST(KeymapResults, SetScriptSkipsBindingsItCannotRead) {
  ClientSetScriptOutput out;
  ASSERT_FALSE(out.UnmarshalJSON(
      R"({"bindings":["ctrl+a","","shift+[NoSuchKey]"],"all_keys":true,"diagnostics":[{"severity":"error","message":"m"}]})"));
  ASSERT_EQ(out.Bindings.size(), 1u);
  EXPECT_EQ(out.Bindings[0], *block::input::ParseKeyBinding("ctrl+a"));
  EXPECT_TRUE(out.AllKeys);
  ASSERT_EQ(out.Diagnostics.size(), 1u);
  auto text = out.MarshalJSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"bindings":["ctrl+a"],"all_keys":true,"diagnostics":[{"severity":"error","message":"m"}]})");
  EXPECT_EQ(*base::json::Marshal(out), *text);

  // Text that is not a record of this shape leaves the result alone.
  for (std::string_view bad : {R"({"bindings":"ctrl+a"})", R"({"bindings":[1]})", "[]", R"({"all_keys":true} x)",
                               R"({"diagnostics":[{"severity":1}]})"}) {
    ClientSetScriptOutput kept = out;
    EXPECT_TRUE(kept.UnmarshalJSON(bad)) << bad;
    EXPECT_TRUE(kept == out) << bad;
  }

  // A later read replaces everything.
  ASSERT_FALSE(out.UnmarshalJSON("{}"));
  EXPECT_TRUE(out == ClientSetScriptOutput{});
}

TEST(KeymapResults, ActionIsReadWhole) {
  Action a;
  a.Name = "old";
  a.Title = "Old Title";
  a.Repeats = true;
  ASSERT_FALSE(a.UnmarshalJSON(R"({"name":"pane.split"})"));
  EXPECT_EQ(a.Name, "pane.split");
  EXPECT_TRUE(a.Title.empty());
  EXPECT_FALSE(a.Repeats);

  Action kept = a;
  EXPECT_TRUE(kept.UnmarshalJSON(R"({"name":"x","title":5})"));
  EXPECT_TRUE(kept.UnmarshalJSON(R"({"name":"x"} trailing)"));
  EXPECT_TRUE(kept == a);

  // Inside a list, each element is read whole too.
  ClientKeymapOutput out;
  out.Actions = {Action{"a", ActionKindClient, "A"}};
  ASSERT_FALSE(base::json::Unmarshal(R"({"actions":[{"name":"b","kind":"macro"}]})", out));
  ASSERT_EQ(out.Actions.size(), 1u);
  EXPECT_EQ(out.Actions[0], (Action{"b", ActionKind("macro")}));
}

}  // namespace
}  // namespace sdk::apitypes
