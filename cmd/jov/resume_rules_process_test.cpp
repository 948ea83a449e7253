// Program resume rules through the built program: `jov server run --config`
// over an init.lua with a good rule, a broken one, a dotted name and
// resume.defaults = false, and a client's server.config_reload answered
// with the rule set's warnings at their lines.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/context.h"
#include "cmd/jov/control_test_util.h"
#include "cmd/jov/spawn_test_util.h"
#include "sdk/apiclient/calls.h"

namespace {

using namespace std::chrono_literals;
namespace apiclient = ::sdk::apiclient;
namespace apitypes = ::sdk::apitypes;

class ResumeRulesProcess : public jovproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    config_ = dir_ + "/init.lua";
  }
  void startServer() { ProcessTest::startServer({"--config", config_}); }
  void write(std::string_view text) {
    std::ofstream out(config_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::shared_ptr<apiclient::ControlClient> control() { return jovproc::control(sock_); }

  std::string config_;
};

// The warnings from the rule set, source "init.lua:N" first.
std::vector<std::string> resumeWarnings(const apitypes::ServerConfigReloadOutput& out) {
  std::vector<std::string> got;
  for (const auto& d : out.Diagnostics) {
    if (d.Message.find("resume.") == std::string::npos) continue;
    EXPECT_EQ(d.Severity, apitypes::DiagnosticSeverityWarning) << d.Message;
    std::string source = d.Source;
    if (auto slash = source.rfind('/'); slash != std::string::npos) source = source.substr(slash + 1);
    got.push_back(source + " " + d.Message);
  }
  return got;
}

// Off until the configuration loader compiles the rules of each load: the
// server's stand-in loader reads no settings.
TEST_F(ResumeRulesProcess, ReloadAnswersWithTheRuleWarningsAtTheirLines) {
  write("jov.set(\"resume.trust.dev\", { command = { \"npm\", \"run\", \"dev\" }, detect = true })\n");
  startServer();
  auto c = control();
  ASSERT_TRUE(c);
  auto first = apiclient::ServerConfigReload({}, *c);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(resumeWarnings(*first).empty());

  write(R"(-- resume rules
jov.set("resume.defaults", false)
jov.set("resume.trust.dev", { command = { "npm", "run", "dev" }, detect = true })
jov.set("resume.trust.broken", { command = { "x" }, flags = { ["--a"] = "sometimes" } })
jov.set("resume.trust.my.tool", { command = { "tool" } })
jov.set("resume.trust.claude.flags.--model", "drop")
)");
  auto second = apiclient::ServerConfigReload({}, *c);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_GT(second->Generation, first->Generation);
  const auto got = resumeWarnings(*second);
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_TRUE(got[0].starts_with("init.lua:4 setting: resume.trust.broken: flags: \"--a\": ")) << got[0];
  EXPECT_EQ(got[1],
            "init.lua:6 setting: resume.trust.claude.flags.--model changes a rule built into Jov, but "
            "resume.defaults is false, so the rule is not in force. Set the whole rule to keep it");
  EXPECT_EQ(got[2],
            "init.lua:5 setting: resume.trust.my: a rule's name can't have a dot in it, so resume.trust.my.tool "
            "sets the member \"tool\" of a rule named \"my\", and this rule is ignored. Name the rule my-tool or "
            "my_tool");
}

}  // namespace
