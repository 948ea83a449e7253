// The parts NewConfig gives the server object.
#include "internal/server/core/server_fixture.h"

namespace internal::server {
namespace {

using namespace ::internal::server::testing;

// Runs the check from serverCallEnv on prompt results, so it covers the wiring as well as the
// rule: an input prompt takes text, and a pick prompt takes only ids of its own items.
TEST(ServerCallEnv, PromptRepliesAreCheckedAsThePromptLibraryReadsThem) {
  ServerRig rig;
  ClientCallEnv env = serverCallEnv(*rig.srv);
  ASSERT_TRUE(env.promptCheck);
  apitypes::Prompt input{.Kind = apitypes::PromptKindInput, .Title = "t"};
  apitypes::Prompt pick{.Kind = apitypes::PromptKindPick, .Title = "t", .Items = {{.ID = "a", .Title = "a"}}};
  struct Case {
    apitypes::ClientPromptResult result;
    const apitypes::Prompt* prompt;
    std::string problem;
  };
  // The same ids {"a"} fail for the input and pass for the pick, so the prompt's kind decides, not
  // the reply alone.
  const Case cases[] = {
      {{.Text = std::string("x")}, &input, ""},
      {{.IDs = std::vector<std::string>{"a"}}, &input, "the prompt takes text, not ids"},
      {{.IDs = std::vector<std::string>{"a"}}, &pick, ""},
      {{.IDs = std::vector<std::string>{"b"}}, &pick, "the prompt has no item with the id \"b\""},
  };
  for (const auto& c : cases) {
    auto [problem, ok] = env.promptCheck(c.result, *c.prompt);
    EXPECT_EQ(problem, c.problem);
    EXPECT_EQ(ok, c.problem.empty()) << c.problem;
  }
}

}  // namespace
}  // namespace internal::server
