#include "internal/server/core/scripthost.h"

#include <gtest/gtest.h>

#include "internal/sessionapi/sessionapi.h"

namespace internal::server {
namespace {

namespace client = ::internal::client;

std::vector<client::ScriptOption> clientOptions(std::string source) {
  return {
      {.kind = client::ScriptOption::Kind::Sandbox, .sandbox = true},
      {.kind = client::ScriptOption::Kind::Library,
       .library = client::ScriptOption::LibraryKind::HostDeclarations,
       .refusal = "jov.host: hosts are declared in the server's init.lua, so this call has no effect"},
      {.kind = client::ScriptOption::Kind::API,
       .name = "session",
       .api = std::make_shared<ScriptAPIDescription>(sessionapi::SessionAPIDescriptor())},
      {.kind = client::ScriptOption::Kind::Source, .name = "demo.lua", .source = std::move(source)},
  };
}

TEST(ClientScriptHostTest, LoadsAndAnswersWithTheClientsSentinels) {
  auto s = ClientScriptHost().NewContext(base::Background(), clientOptions("local x = 1\njov.host{}"));
  ASSERT_TRUE(s) << s.error().message();
  client::Layer layer = (*s)->layer();
  ASSERT_EQ(layer.Diagnostics.size(), 1u);
  EXPECT_EQ(layer.Diagnostics[0].Source, "demo.lua:2");
  EXPECT_TRUE((*s)->keyInterests().Bindings.empty());
  EXPECT_FALSE((*s)->interests(client::ScriptEvent{.Source = "server", .Type = "session_created"}));
  EXPECT_FALSE((*s)->TryDispatch(base::Background(), client::ScriptEvent{.Source = "server", .Type = "x"}));
  (*s)->Close();
  EXPECT_EQ((*s)->TryDispatch(base::Background(), client::ScriptEvent{.Source = "server", .Type = "x"}),
            base::Error(client::ErrScriptClosed));
  client::SequenceDispatch d = (*s)->DispatchSequence(base::Background(), {}, client::ScriptEvent{.Source = "input", .Type = "key"});
  auto taken = d.Taken.Recv(base::Background());
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  auto err = d.Err.Recv(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, base::Error(client::ErrScriptClosed));
}

TEST(ClientScriptHostTest, SessionEventsReachTheHandlersThroughTheAdapter) {
  auto s = ClientScriptHost().NewContext(
      base::Background(), clientOptions("jov.on('session_label_changed', function(c, e) error(e.label, 0) end)"));
  ASSERT_TRUE(s) << s.error().message();
  client::ScriptEvent ev{.Source = "session", .Type = "session_label_changed",
                         .Payload = base::json::Raw{R"({"label":"work"})"}};
  EXPECT_TRUE((*s)->interests(ev));
  EXPECT_FALSE((*s)->interests(client::ScriptEvent{.Source = "session", .Type = "window_created"}));
  client::SequenceDispatch d = (*s)->DispatchSequence(base::Background(), {}, ev);
  auto err = d.Err.Recv(base::Background());
  ASSERT_TRUE(err && *err);
  EXPECT_EQ((*err).message(), "work");
  // A malformed event is refused before anything is queued.
  EXPECT_EQ((*s)->TryDispatch(base::Background(), client::ScriptEvent{.Source = "session"}).message(),
            "script event type is required");
  (*s)->Close();
}

TEST(ClientScriptHostTest, AFailedLoadIsTheLoadError) {
  auto s = ClientScriptHost().NewContext(base::Background(), clientOptions("os.exit(1)"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "demo.lua: demo.lua:1: attempt to index a non-table object(nil) with key 'exit'");
}

}  // namespace
}  // namespace internal::server
