// The built jov as ssh's askpass program, against a real sshd.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/sync/context.h"
#include "internal/sshaskpass/sshaskpass.h"
#include "internal/sshtest/sshtest.h"
#include "internal/sshtunnel/command.h"

namespace {

using namespace internal;

class CountingPrompter final : public sshaskpass::Prompter {
 public:
  base::Result<std::string> Ask(const base::Context&, const sshaskpass::Question& q) override {
    std::lock_guard lock(mu);
    asked.push_back(q);
    return answer;
  }
  // What was asked so far: the server's task records it, and only the
  // lock orders that with the test's read.
  std::vector<sshaskpass::Question> questions() {
    std::lock_guard lock(mu);
    return asked;
  }
  std::mutex mu;
  std::vector<sshaskpass::Question> asked;
  std::string answer;
};

TEST(AskpassProcess, ThePassphraseIsAskedOnceForTwoSshRuns) {
  ::signal(SIGPIPE, SIG_IGN);
  auto sshd = sshtest::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  auto prompter = std::make_shared<CountingPrompter>();
  prompter->answer = (*sshd)->Passphrase();
  auto server = sshaskpass::NewServer(base::Background(),
                                      {.Program = JOV_BINARY, .Dir = (*sshd)->Dir() + "/ssh", .Prompter = prompter});
  auto prompt = server->Start();
  ASSERT_TRUE(prompt) << prompt.error().message();
  for (int i = 0; i < 2; ++i) {
    sshtunnel::Command c{.Destination = (*sshd)->PassphraseHost(), .Args = {"echo", "in"}, .Prompt = *prompt,
                         .SSHPath = (*sshd)->SSHPath()};
    auto got = c.Output(base::Background());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "in\n");
  }
  const std::vector<sshaskpass::Question> asked = prompter->questions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "secret");
  EXPECT_TRUE(asked[0].Prompt.starts_with("Enter passphrase for key '")) << asked[0].Prompt;
  EXPECT_EQ(server->Close(), base::Error());
}

TEST(AskpassProcess, AnUnknownHostKeyIsConfirmedOnce) {
  ::signal(SIGPIPE, SIG_IGN);
  auto sshd = sshtest::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  const std::string empty = (*sshd)->Dir() + "/empty_known_hosts";
  std::ofstream(empty).flush();
  auto prompter = std::make_shared<CountingPrompter>();
  prompter->answer = "yes";
  auto server = sshaskpass::NewServer(base::Background(),
                                      {.Program = JOV_BINARY, .Dir = (*sshd)->Dir() + "/ssh", .Prompter = prompter});
  auto prompt = server->Start();
  ASSERT_TRUE(prompt) << prompt.error().message();
  sshtunnel::Command c{.Destination = (*sshd)->Host(), .Args = {"echo", "in"}, .Prompt = *prompt,
                       .SSHPath = (*sshd)->SSHPath(),
                       .Options = {"StrictHostKeyChecking=ask", "UserKnownHostsFile=" + empty}};
  auto got = c.Output(base::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "in\n");
  const std::vector<sshaskpass::Question> asked = prompter->questions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "confirm");
  EXPECT_NE(asked[0].Prompt.find("(yes/no"), std::string::npos) << asked[0].Prompt;
  EXPECT_EQ(server->Close(), base::Error());
}

}  // namespace
