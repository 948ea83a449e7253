// The workspace commands as processes: against a real server, and an
// interrupt while a request is waiting.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/jov/spawn_test_util.h"
#include "internal/apitest/apitest.h"

namespace {

using namespace std::chrono_literals;

class WorkspaceProcess : public jovproc::ProcessTest {};

std::string workspaceFirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST_F(WorkspaceProcess, AgainstARealServer) {
  startServer();
  run r = jov({"new", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("session:")) << r.out;
  const std::string session = workspaceFirstLine(r.out);

  r = jov({"ls", "--short=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("work"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(session), std::string::npos) << r.out;

  r = jov({"window", "new", "-s", "work", "logs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("window:")) << r.out;

  r = jov({"split", "-s", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("block:")) << r.out;

  r = jov({"run", "-s", "work", "--wait", "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(r.out.starts_with("block:")) << r.out;

  r = jov({"focus", "-s", "work", "next", "--wrap"});
  EXPECT_EQ(r.status, 0) << r.err;

  r = jov({"window", "ls", "-s", "work"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("logs"), std::string::npos) << r.out;

  // The block side: type into the new terminal and read its screen back.
  r = jov({"split", "-s", "work", "--", "sh"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string block = workspaceFirstLine(r.out);
  r = jov({"block", "ls", "-s", "work", "-q", "--short=false"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(block), std::string::npos) << r.out;
  r = jov({"block", "inspect", "-s", "work", block});
  EXPECT_EQ(r.status, 0) << r.err;
  r = jov({"send", "-s", "work", "-b", block, "echo sent-by-jov-$((6*7))"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = jov({"send-key", "-s", "work", "-b", block, "enter"});
  EXPECT_EQ(r.status, 0) << r.err;
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    r = jov({"capture", "-s", "work", "-b", block});
    ASSERT_EQ(r.status, 0) << r.err;
    shown = r.out.find("sent-by-jov-42") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown) << r.out;
  r = jov({"block", "close", "-s", "work", block, block});
  EXPECT_EQ(r.status, 0) << r.err;

  // Destroying the session closes its terminals before it answers, which
  // took more than the default 10 s once on two loaded cores.
  r = jov({"--timeout", "60s", "kill", "work"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = jov({"ls", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(session), std::string::npos) << r.out;
}

// An interactive command runs after the hooks of the shell's first prompt:
// what the user's PROMPT_COMMAND or precmd function exports reaches it.
TEST_F(WorkspaceProcess, InteractiveRunSeesFirstPromptHooks) {
  {
    // A login bash reads ~/.profile, which reads ~/.bashrc as Debian's does.
    std::ofstream(dir_ + "/.profile") << ". ~/.bashrc\n";
    std::ofstream(dir_ + "/.bashrc") << "PROMPT_COMMAND='export HOOKED=set-by-prompt-command'\n";
    std::ofstream(dir_ + "/.zshrc") << "hook() { export HOOKED=set-by-precmd }\nprecmd_functions=(hook)\n";
  }
  startServer();
  run r = jov({"new", "hooks"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [shell, want] : std::vector<std::pair<std::string, std::string>>{
           {"/bin/bash", "set-by-prompt-command"}, {"/usr/bin/zsh", "set-by-precmd"}}) {
    SCOPED_TRACE(shell);
    r = jov({"run", "-s", "hooks", "--interactive", "--keep-open", "--shell", shell, "--", "printenv", "HOOKED"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string block = workspaceFirstLine(r.out);
    ASSERT_TRUE(block.starts_with("block:")) << r.out;
    bool shown = false;
    for (int i = 0; i < 300 && !shown; ++i) {
      r = jov({"capture", "-s", "hooks", "-b", block});
      ASSERT_EQ(r.status, 0) << r.err << "\nblock " << block;
      shown = r.out.find(want) != std::string::npos;
      if (!shown) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(shown) << r.out;
  }
}

// The capture help's promise: 64 MiB of scrollback holds at least the last
// 100,000 lines of plain 80-column text.
TEST_F(WorkspaceProcess, CaptureReturnsTheLastHundredThousandOf150000Lines) {
  startServer();
  run r = jov({"new", "big"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"run", "-s", "big", "--shell=none", "--", "sh", "-c",
           "awk 'BEGIN { for (i = 1; i <= 150000; i++) printf \"%08d %071d\\n\", i, 0 }'; exec sleep 1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string block = workspaceFirstLine(r.out);
  bool done = false;
  for (int i = 0; i < 600 && !done; ++i) {
    r = jov({"capture", "-s", "big", "-b", block, "--trim"});
    ASSERT_EQ(r.status, 0) << r.err;
    done = r.out.find("00150000 ") != std::string::npos;
    if (!done) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(done) << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
  size_t lines = 0, first = 0;
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    if (nl - at == 80 && r.out[at + 8] == ' ') {
      if (lines++ == 0) first = std::stoul(r.out.substr(at, 8));
    }
    at = nl + 1;
  }
  EXPECT_GE(lines, 100000u);
  EXPECT_LE(first, 50001u);
  r = jov({"kill", "big"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(WorkspaceProcess, InterruptWhileARequestWaits) {
  internal::apitest::Server silent;
  std::atomic<bool> asked{false};
  silent.OnControl([&](internal::apitest::Peer& p) {
    if (!p.Read()) return;
    if (p.WriteText(internal::apitest::WelcomeJSON())) return;
    while (p.Read()) asked = true;  // never answers
  });
  jovproc::pipeChild c;
  c.start({JOV_BINARY, "ls"}, env({"JOV_SERVER=" + silent.SocketPath(), "JOV_AUTOSTART=false"}));
  for (int i = 0; i < 600 && !asked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(asked);
  ::kill(c.pid, SIGINT);
  EXPECT_EQ(c.finish(30s), 130);
  EXPECT_EQ(c.err, "Error: interrupted\n");
  EXPECT_EQ(c.out, "");
}

TEST_F(WorkspaceProcess, AutostartThenReuse) {
  // No JOV_SERVER: the account's own endpoint below the private runtime
  // directory, started on demand.
  auto autostarted = [&] {
    jovproc::pipeChild c;
    c.start({JOV_BINARY, "ls", "-q"}, env());
    return c.result();
  };
  run first = autostarted();
  if (first.status != 0) {
    // A server that cannot start yet ends the attempt as a start failure.
    EXPECT_EQ(first.status, 4) << first.err;
    EXPECT_TRUE(first.err.starts_with("Error: starting Jov server: ")) << first.err;
    return;
  }
  run second = autostarted();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
}

}  // namespace
