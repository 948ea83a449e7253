#include "sdk/apitypes/shared.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"

namespace sdk::apitypes {
namespace {

using base::json::Raw;

TEST(BlockAPIDesc, JSON) {
  BlockAPIDesc d;
  d.Events["bell"] = Raw{R"({"type":"object"})"};
  BlockMethodDesc write;
  write.Description = "Writes bytes.";
  write.InputSchema = Raw{R"({"type":"object","properties":{"data":{"type":"string"}}})"};
  write.Actions = {BlockActionDesc{"reset", "Reset Terminal", "", "Terminal", "clear", Raw{R"({"data":"\u001bc"})"}, true}};
  d.Methods["write"] = write;
  d.Methods["ping"] = BlockMethodDesc{};
  constexpr std::string_view want =
      R"({"events":{"bell":{"type":"object"}},"methods":{"ping":{},"write":{"description":"Writes bytes.","input_schema":{"type":"object","properties":{"data":{"type":"string"}}},"actions":[{"name":"reset","title":"Reset Terminal","category":"Terminal","keywords":"clear","args":{"data":"\u001bc"},"repeats":true}]}}})";
  auto text = base::json::Marshal(d);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, want);
  BlockAPIDesc back;
  ASSERT_FALSE(base::json::Unmarshal(want, back));
  EXPECT_TRUE(back == d);

  EXPECT_EQ(*base::json::Marshal(BlockAPIDesc{}), "{}");
  // An action always writes its name and title.
  EXPECT_EQ(*base::json::Marshal(BlockActionDesc{}), R"({"name":"","title":""})");
}

TEST(SharedResults, ListsAreAlwaysWritten) {
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"client list", base::json::Marshal(ClientListOutput{}), R"({"clients":[]})"},
      {"file access", base::json::Marshal(ServerAppleGrantFileAccessOutput{}), R"({"files":[]})"},
      {"privacy status", base::json::Marshal(ServerApplePrivacyStatusOutput{}), R"({"services":[]})"},
      {"config reload", base::json::Marshal(ServerConfigReloadOutput{}), R"({"generation":0,"diagnostics":[]})"},
      {"keymap", base::json::Marshal(ClientKeymapOutput{}),
       R"({"bindings":[],"diagnostics":[],"config":{"path":"","exists":false,"generation":0,"instance_id":"","hash":""}})"},
      {"set script", ClientSetScriptOutput{}.MarshalJSON(), "{}"},
      {"file access result",
       base::json::Marshal(ServerAppleGrantFileAccessOutput{{FileAccessResult{"/a", FileAccessDenied, "EPERM"},
                                                             FileAccessResult{"/b", FileAccessReadable, ""}}}),
       R"({"files":[{"path":"/a","access":"denied","message":"EPERM"},{"path":"/b","access":"readable"}]})"},
      {"privacy services",
       base::json::Marshal(ServerApplePrivacyStatusOutput{
           {PrivacyServiceStatus{PrivacyService("files"), PrivacyStatusNotDetermined}}, "/Applications/Jov.app"}),
       R"({"services":[{"service":"files","status":"not_determined"}],"responsible_path":"/Applications/Jov.app"})"},
      {"full keymap",
       base::json::Marshal(ClientKeymapOutput{
           {KeymapBinding{{"ctrl+a", "b"}, "pane.split", Raw{R"({"dir":"right"})"}, "init.lua:3", "resize"}},
           {ConfigDiagnostic{DiagnosticSeverityWarning, "init.lua:22", "Unknown action.", "pane.splt", "ctrl+a b", ""}},
           {Action{"pane.split", ActionKindLua, "Split Pane", "", "", "", {}, true, "init.lua:12"}},
           {KeymapMode{"resize", false, {{"esc"}}}, KeymapMode{"z", true, {}}},
           KeymapConfig{"/home/a/.config/jov/init.lua", true, 3, "i1", "ab"}}),
       R"({"bindings":[{"keys":["ctrl+a","b"],"action":"pane.split","args":{"dir":"right"},"source":"init.lua:3","mode":"resize"}],)"
       R"("diagnostics":[{"severity":"warning","source":"init.lua:22","message":"Unknown action.","action":"pane.splt","key":"ctrl+a b"}],)"
       R"("actions":[{"name":"pane.split","kind":"lua","title":"Split Pane","repeats":true,"source":"init.lua:12"}],)"
       R"("modes":[{"name":"resize","exclusive":false,"blocked":[["esc"]]},{"name":"z","exclusive":true}],)"
       R"("config":{"path":"/home/a/.config/jov/init.lua","exists":true,"generation":3,"instance_id":"i1","hash":"ab"}})"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }

  ClientKeymapOutput back;
  ASSERT_FALSE(base::json::Unmarshal(cases[8].want, back));
  EXPECT_EQ(*base::json::Marshal(back), cases[8].want);

  // A raw member that holds no JSON fails the writing.
  EXPECT_FALSE(base::json::Marshal(KeymapBinding{{"a"}, "x", Raw{"{"}, "", ""}));
}

TEST(SharedResults, SetScriptSkipsBindingsItCannotRead) {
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

TEST(SharedResults, ActionIsReadWhole) {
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

TEST(SharedResults, PairingStatusEquality) {
  ServerPairingStatus a;
  a.State = PairingStateOn;
  a.OpenUntil = base::DateOf(2024, 5, 1, 12, 0, 0, 0);
  a.Request = ServerPairingRequest{"nodekey:2de6", "phone", "123456", base::DateOf(2024, 5, 1, 11, 0, 0, 0)};
  ServerPairingStatus b = a;
  b.OpenUntil = a.OpenUntil.In(2 * 3600);  // the same instant in another zone
  b.Request.RequestedAt = a.Request.RequestedAt.In(-5 * 3600);
  EXPECT_TRUE(a.Equal(b));
  EXPECT_NE(*base::json::Marshal(a), *base::json::Marshal(b));

  ServerPairingStatus c = a;
  c.Devices = {ServerPairingDevice{"nodekey:7a10", "", {}, true}};
  EXPECT_FALSE(a.Equal(c));
  ServerPairingStatus d = c;
  d.Devices[0].Connected = false;
  EXPECT_FALSE(c.Equal(d));
  d = c;
  d.Devices[0].PairedAt = base::DateOf(2024, 1, 1, 0, 0, 0, 0);
  EXPECT_FALSE(c.Equal(d));
  ServerPairingStatus e = a;
  e.Request.Code = "654321";
  EXPECT_FALSE(a.Equal(e));

  EXPECT_TRUE(ServerPairingStatus{}.IsZero());
  EXPECT_FALSE(a.IsZero());
  ServerPairingStatus only_error;
  only_error.Error = "no network";
  EXPECT_FALSE(only_error.IsZero());

  EXPECT_TRUE(ServerPairingRequest{}.IsZero());
  EXPECT_FALSE((ServerPairingRequest{"", "", "", base::DateOf(2024, 1, 1, 0, 0, 0, 0)}.IsZero()));
  EXPECT_FALSE((ServerPairingRequest{"", "n", "", {}}.IsZero()));
}

TEST(SharedResults, PairingStatusJSON) {
  ServerPairingStatus s;
  s.State = PairingStateStarting;
  EXPECT_EQ(*base::json::Marshal(s), R"({"state":"starting"})");
  s.OpenUntil = base::DateOf(2024, 5, 1, 12, 0, 0, 0);
  s.Request = ServerPairingRequest{"nodekey:2de6", "", "123456", base::DateOf(2024, 5, 1, 11, 59, 0, 0)};
  s.Devices = {ServerPairingDevice{"nodekey:7a10", "tablet", base::DateOf(2024, 4, 1, 0, 0, 0, 0), true},
               ServerPairingDevice{"nodekey:7a11", "", {}, false}};
  constexpr std::string_view want =
      R"({"state":"starting","open_until":"2024-05-01T12:00:00Z","request":{"device_id":"nodekey:2de6","code":"123456","requested_at":"2024-05-01T11:59:00Z"},)"
      R"("devices":[{"id":"nodekey:7a10","name":"tablet","paired_at":"2024-04-01T00:00:00Z","connected":true},{"id":"nodekey:7a11"}]})";
  EXPECT_EQ(*base::json::Marshal(s), want);
  ServerPairingStatus back;
  ASSERT_FALSE(base::json::Unmarshal(want, back));
  EXPECT_TRUE(back.Equal(s));
}

TEST(SharedResults, TailscaleStatus) {
  ServerTailscaleStatus a;
  a.State = TailscaleStateRunning;
  a.Account.LoginName = "a@b";
  a.Tags = {"tag:jov"};
  a.HTTPS = ServerTailscaleHTTPSStatus{TailscaleHTTPSAvailable, "https://x"};
  ServerTailscaleStatus b = a;
  EXPECT_TRUE(a.Equal(b));
  b.Tags = {"tag:jov", "tag:ci"};
  EXPECT_FALSE(a.Equal(b));
  b = a;
  b.HTTPS.URL = "https://y";
  EXPECT_FALSE(a.Equal(b));
  b = a;
  b.AllowTailnetMembers = true;
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(ServerTailscaleStatus{}.IsZero());
  EXPECT_FALSE(a.IsZero());

  EXPECT_EQ(*base::json::Marshal(a),
            R"({"state":"running","account":{"login_name":"a@b"},"allow_tailnet_members":false,"tags":["tag:jov"],"https":{"state":"available","url":"https://x"}})");

  // A record that holds the statuses leaves empty ones out.
  struct Status {
    ServerTailscaleStatus Tailscale;
    ServerPairingStatus Pairing;
    JOV_JSON_FIELDS(field(&Status::Tailscale, "tailscale", omitzero), field(&Status::Pairing, "pairing", omitzero))
  };
  EXPECT_EQ(*base::json::Marshal(Status{}), "{}");
  Status some;
  some.Pairing.State = PairingStateOff;
  EXPECT_EQ(*base::json::Marshal(some), R"({"pairing":{"state":"off"}})");
}

TEST(SharedResults, TargetBlockNotOpenReason) {
  auto id = *ParseBlockID("block:01a10d99-0c06-7795-bf67-798ce4c36a33");
  EXPECT_EQ(TargetBlockNotOpenReason(id), R"(no open block has ID "block:01a10d99-0c06-7795-bf67-798ce4c36a33")");
}

}  // namespace
}  // namespace sdk::apitypes
