// The command line as ssh's askpass program.
#include <gtest/gtest.h>

#include "internal/cli/test_world.h"
#include "internal/sshaskpass/sshaskpass.h"

namespace internal::cli {
namespace {

// Both conditions are needed for the rewrite: exactly one argument and a socket variable that is
// not empty. Otherwise the arguments come back unchanged.
TEST(AskpassArgsTest, OnlyOneArgumentWithTheSocketSetIsAQuestion) {
  using W = std::vector<std::string>;
  struct Case {
    std::string socket;
    W args, want;
  };
  const Case cases[] = {
      {"/run/a.sock", {"Password:"}, {"__internal", "askpass", "--", "Password:"}},
      {"/run/a.sock", {"--help"}, {"__internal", "askpass", "--", "--help"}},
      {"/run/a.sock", {"ls", "-q"}, {"ls", "-q"}},
      {"/run/a.sock", {}, {}},
      {"", {"Password:"}, {"Password:"}},
  };
  for (const Case& c : cases) {
    App app;
    auto world = std::make_shared<FakeWorld>();
    // An empty socket in a case means that the variable is not set at all.
    if (!c.socket.empty()) world->env["JOV_SSH_ASKPASS_SOCKET"] = c.socket;
    app.World = world;
    EXPECT_EQ(app.askpassArgs(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(AskpassArgsTest, TheHiddenCommandAsksAndFailsOnOneLine) {
  // The lone argument is sent to the hidden command, which then fails to reach a socket that does
  // not exist. The message must stay on one line.
  TestRun r = RunJov({"Password:"}, {{"JOV_SSH_ASKPASS_SOCKET", "/nonexistent/a.sock"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: connecting to the Jov process that asks ssh's questions: dial unix "))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  // Four arguments are not rewritten, so this calls the hidden command directly. "--frob" is taken
  // as the question, so the failure is the unset variable and not an unknown option.
  r = RunJov({"__internal", "askpass", "--frob", "Password:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: JOV_SSH_ASKPASS_SOCKET is not set, so there is no Jov process to ask\n");

  r = RunJov({"--help"});
  EXPECT_EQ(r.out.find("__internal"), std::string::npos);
}

TEST(AskpassArgsTest, TheProgramIsThisExecutable) {
  // In this test the running program is the test binary, so its name has to be in the path.
  const std::string p = askpassProgram();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front(), '/');
  EXPECT_NE(p.find("internal_cli_test"), std::string::npos) << p;
}

}  // namespace
}  // namespace internal::cli
