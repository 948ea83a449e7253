// jov whoami typed into a terminal of a real server, and the Tailscale
// commands against a real Linux server, which runs no Tailscale node.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

class WhoamiProcess : public jovproc::ProcessTest {
 protected:
  // As a server that jov started has it: JOV_SERVER names the server in
  // its own environment, and so in every terminal's.
  void startServer() { ProcessTest::startServer({}, {"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}); }
};

std::string whoamiFirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The value of the last line of text that begins with key.
std::string whoamiLineValue(const std::string& text, const std::string& key) {
  const size_t at = text.rfind("\n" + key);
  if (at == std::string::npos) return "";
  const size_t from = at + 1 + key.size();
  std::string v = text.substr(from, text.find('\n', from) - from);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

TEST_F(WhoamiProcess, InsideATerminalOfARealServer) {
  startServer();
  run r = jov({"new", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string session = whoamiFirstLine(r.out);
  ASSERT_TRUE(session.starts_with("session:")) << r.out;
  r = jov({"split", "-s", "work", "--", "sh"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string block = whoamiFirstLine(r.out);
  ASSERT_TRUE(block.starts_with("block:")) << r.out;
  r = jov({"window", "ls", "-s", "work", "-q", "--short=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string window = whoamiFirstLine(r.out);
  ASSERT_TRUE(window.starts_with("window:")) << r.out;

  // As a person would: the command typed into the terminal, the screen read.
  r = jov({"send", "-s", "work", "-b", block, "clear; " + std::string(JOV_BINARY) + " whoami; echo whoami-done-$((6*7))"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"send-key", "-s", "work", "-b", block, "enter"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string screen;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    r = jov({"capture", "-s", "work", "-b", block});
    ASSERT_EQ(r.status, 0) << r.err;
    screen = "\n" + r.out;
    if (screen.find("whoami-done-42") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(screen.find("whoami-done-42"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\nyou: "), std::string::npos) << screen;
  EXPECT_EQ(whoamiLineValue(screen, "endpoint: "), "unix://" + sock_) << screen;
  EXPECT_EQ(whoamiLineValue(screen, "session: "), session) << screen;
  EXPECT_EQ(whoamiLineValue(screen, "window: "), window) << screen;
  EXPECT_EQ(whoamiLineValue(screen, "block: "), block) << screen;

  // Outside any terminal the place is empty.
  r = jov({"whoami"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("session: -\nwindow: -\nblock: -\n")) << r.out;
}

TEST_F(WhoamiProcess, TailscaleOnALinuxServer) {
  startServer();
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"on"}, {"off"}, {"login"}, {"rename", "studio"}}) {
    std::vector<std::string> args = {"server", "tailscale"};
    args.insert(args.end(), words.begin(), words.end());
    run r = jov(args);
    EXPECT_EQ(r.status, 1) << words.front() << ": " << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_NE(r.err.find("this server does not support Tailscale"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  run r = jov({"server", "tailscale", "pair"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: this server does not support Tailscale\n");
  EXPECT_EQ(r.out, "");
  // The status says nothing of a Tailscale the server cannot run.
  r = jov({"server", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("tailscale"), std::string::npos) << r.out;
}

TEST_F(WhoamiProcess, TailscaleStartsNoServer) {
  // Autostart on, as a person has it: still no server is started.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"on"}, {"off"}, {"pair"}}) {
    std::vector<std::string> args = {"server", "tailscale"};
    args.insert(args.end(), words.begin(), words.end());
    run r = jov(args, {"JOV_AUTOSTART"});
    EXPECT_EQ(r.status, 1) << words.front() << ": " << r.err;
    EXPECT_NE(r.err.find("not running"), std::string::npos) << words.front() << ": " << r.err;
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(sock_, ec));
}

}  // namespace
