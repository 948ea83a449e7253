// Action bodies of init.lua that wait, in a server as NewConfig builds it:
// the real configuration loader, its script invoker and prompter. A
// command-line client runs an action through client.action; a body that
// asks with jov.ui is shown to every connected app, one answers (or
// cancels) through client.reply, the others are told it ended, and the
// action's result carries the answer; a body that calls another server
// waits for the running client to make that call and reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "internal/server/streams/calls_fixture.h"
#include "internal/server/core/server.h"
#include "internal/server/core/server_fixture.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT
namespace fs = std::filesystem;

constexpr std::string_view kPromptInit = R"(
jov.action{name = 'branch', title = 'Branch', run = function()
  local id, reason = jov.ui.pick{title = 'Branch', items = {{id = 'main', title = 'Main'}, {id = 'dev', title = 'Dev'}}}
  return {id = id, reason = reason}
end}
jov.action{name = 'far', title = 'Far', run = function()
  local v, err = jov.server('laptop').session.view()
  local pick = jov.ui.pick{title = 'Next', items = {'a', 'b'}}
  return {far = v, err = err, pick = pick}
end}
jov.action{name = 'who', title = 'Who', run = function()
  local text, reason = jov.ui.input{title = 'Your name', placeholder = 'name'}
  return {text = text, reason = reason}
end}
)";

struct configPromptWorld {
  std::string dir;
  ServerPtr srv;
  std::unique_ptr<CallClient> cli, one, two;

  configPromptWorld() {
    std::string tmpl = (fs::temp_directory_path() / "jov-cfgprompt-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir + "/init.lua") << kPromptInit;
    Config cfg;
    cfg.ConfigPath = dir + "/init.lua";
    cfg.Logger = base::Logger();
    srv = NewConfig(std::move(cfg));
    cli = connect("cli", "shell");
    one = connect("app", "one");
    two = connect("app", "two");
  }
  ~configPromptWorld() {
    cli.reset();
    one.reset();
    two.reset();
    if (srv) (void)srv->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::unique_ptr<CallClient> connect(std::string kind, std::string label) {
    auto c = std::make_unique<CallClient>();
    apitypes::ControlHello h = hello();
    h.APIRevision = srv->currentRevision();
    h.Client = apitypes::ClientInfo{.Kind = apitypes::ClientKind(std::move(kind)), .Label = std::move(label)};
    auto conn = srv->ConnectStream(c->conn.closeFunc(), rigPrincipal("unix"), h);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) return c;
    c->c = std::move(*conn);
    c->c.ConfirmWelcome();
    c->conn.startEvents(c->s());
    return c;
  }

  // Runs the action as `jov do` does, from the command-line client.
  std::future<base::Result<std::string>> run(const std::string& action, const std::string& more = "") {
    return std::async(std::launch::async, [this, action, more] {
      return cli->call("client.action", R"({"action":")" + action + R"(")" + more + "}");
    });
  }
};

TEST(ConfigPrompts, AnActionAsksEveryAppAndTheFirstAnswerIsItsResult) {
  configPromptWorld w;
  ASSERT_TRUE(w.srv && w.cli->s() && w.one->s() && w.two->s());
  auto result = w.run("branch");
  auto shownOne = w.one->waitEvent<apitypes::ClientPromptRequested>();
  auto shownTwo = w.two->waitEvent<apitypes::ClientPromptRequested>();
  ASSERT_TRUE(shownOne && shownTwo);
  const apitypes::Prompt want{.Kind = apitypes::PromptKindPick,
                              .Title = "Branch",
                              .Items = {{.ID = "main", .Title = "Main"}, {.ID = "dev", .Title = "Dev"}}};
  EXPECT_EQ(shownOne->Prompt, want);
  EXPECT_EQ(shownOne->TimeoutMS, 300000);
  EXPECT_TRUE(w.cli->events<apitypes::ClientPromptRequested>().empty()) << "a command line is not asked";

  // A reply that fits no item is refused by the prompt library's check; the
  // app may answer again.
  auto wrong = w.one->reply(shownOne->CallID, R"("result":{"ids":["prod"]})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(base::CodeOf(wrong.error()), "bad_request");
  EXPECT_NE(wrong.error().message().find(R"(the prompt has no item with the id "prod")"), std::string::npos)
      << wrong.error().message();
  ASSERT_TRUE(w.one->reply(shownOne->CallID, R"("result":{"ids":["dev"]})"));

  auto out = result.get();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find(R"("result":{"id":"dev"})"), std::string::npos) << *out;
  ASSERT_TRUE(w.two->waitEvent<apitypes::ClientPromptEnded>());
  auto ended = w.two->events<apitypes::ClientPromptEnded>()[0];
  EXPECT_EQ(ended.CallID, shownTwo->CallID);
  EXPECT_EQ(ended.Reason, apitypes::PromptEndReasonAnswered);
  EXPECT_TRUE(w.one->events<apitypes::ClientPromptEnded>().empty()) << "the app that answered is not told";
  // The other app's late answer finds nothing to answer.
  auto late = w.two->reply(shownTwo->CallID, R"("result":{"ids":["main"]})");
  ASSERT_FALSE(late);
  EXPECT_EQ(base::CodeOf(late.error()), "not_found");
}

TEST(ConfigPrompts, AnInputAnsweredOrCancelled) {
  configPromptWorld w;
  ASSERT_TRUE(w.srv && w.cli->s() && w.one->s() && w.two->s());
  struct Case {
    std::string name, reply, want;
  } cases[] = {
      {"answered", R"("result":{"text":"Ada"})", R"("result":{"text":"Ada"})"},
      {"cancelled", R"("result":{"cancelled":true})", R"("result":{"reason":"cancelled"})"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    n++;
    auto result = w.run("who");
    auto shown = w.two->waitEvent<apitypes::ClientPromptRequested>(n);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->Prompt.Kind, apitypes::PromptKindInput);
    EXPECT_EQ(shown->Prompt.Title, "Your name");
    EXPECT_EQ(shown->Prompt.Placeholder, "name");
    ASSERT_TRUE(w.two->reply(shown->CallID, c.reply));
    auto out = result.get();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_NE(out->find(c.want), std::string::npos) << *out;
    ASSERT_TRUE(w.one->waitEvent<apitypes::ClientPromptEnded>(n));
  }
}

// A call the body aims at another server goes to the client that ran the
// action, which makes it there and answers through client.reply; the body,
// suspended meanwhile, goes on with the reply and can still ask a person.
TEST(ConfigPrompts, ACallToAnotherServerIsAnsweredByTheClientAndTheBodyGoesOn) {
  configPromptWorld w;
  ASSERT_TRUE(w.srv && w.cli->s() && w.one->s() && w.two->s());
  auto result = w.run("far", R"(,"servers":[{"name":"laptop","id":"srv-2"}])");
  auto asked = w.cli->waitEvent<apitypes::ClientCallRequested>();
  if (!asked) {
    auto out = result.get();
    FAIL() << "no call came to the client; the action gave " << (out ? *out : out.error().message());
  }
  EXPECT_EQ(asked->Server, "srv-2");
  EXPECT_EQ(asked->Method, "session.view");
  EXPECT_TRUE(w.one->events<apitypes::ClientCallRequested>().empty()) << "only the client in scope relays";
  ASSERT_TRUE(w.cli->reply(asked->CallID, R"("result":{"windows":[{"label":"w1"}]})"));
  auto shown = w.one->waitEvent<apitypes::ClientPromptRequested>();
  ASSERT_TRUE(shown) << "the body never went on to its prompt";
  ASSERT_TRUE(w.one->reply(shown->CallID, R"("result":{"ids":["b"]})"));
  auto out = result.get();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find(R"("result":{"far":{"windows":[{"label":"w1"}]},"pick":"b"})"), std::string::npos) << *out;
}

}  // namespace
}  // namespace internal::server
