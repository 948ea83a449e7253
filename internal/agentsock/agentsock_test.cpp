/*
 * Exercises the link directory on a real file system, in a fresh temporary root for each fixture
 * test. The tests attach, move, detach and forward through Dir, then compare the raw link targets
 * on disk with the expected chain from terminal to session to agent. Others cover a missing
 * ambient agent, an absent Dir, a reader racing with many moves, and a socket connection made
 * through the links, which also checks TerminalAgent.
 */
#include "internal/agentsock/agentsock.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace internal::agentsock {
namespace {

namespace fs = std::filesystem;

class AgentSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "agentsock-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs tmpl's own writable buffer.
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  // Reads a single link without following it, so a dangling target is reported just like a live
  // one. readlink adds no terminating zero; the length comes from n.
  static std::optional<std::string> Target(const std::string& link) {
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  std::string SessionLink(const SessionID& s) const { return root_ + "/links/s-" + key(s.String()); }

  std::string root_;
};

TEST_F(AgentSockTest, TerminalsFollowTheirSessions) {
  auto made = Dir::New(root_ + "/links", "/run/agent.sock");
  ASSERT_TRUE(made) << made.error().message();
  Dir d = *made;
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/links").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Target(root_ + "/links/ambient"), "/run/agent.sock");

  const BlockID t = ::sdk::apitypes::NewBlockID();
  const SessionID a = ::sdk::apitypes::NewSessionID(), b = ::sdk::apitypes::NewSessionID();
  EXPECT_EQ(d.TerminalPath(t), root_ + "/links/t-" + t.String().substr(t.String().size() - 12));
  ASSERT_FALSE(d.AttachTerminal(t, a));
  EXPECT_EQ(Target(d.TerminalPath(t)), SessionLink(a));
  EXPECT_EQ(Target(SessionLink(a)), "/run/agent.sock");
  ASSERT_FALSE(d.AttachTerminal(t, a)) << "the same session again changes nothing";

  // The forward is up before b has a terminal, so the move below must bring t to the forward's
  // path and not to the ambient agent.
  ASSERT_FALSE(d.ForwardUp(b));
  ASSERT_FALSE(d.AttachTerminal(t, b));
  EXPECT_EQ(Target(d.TerminalPath(t)), SessionLink(b));
  EXPECT_EQ(Target(SessionLink(b)), d.ForwardPath(b));
  // symlink_status looks at the link itself; fs::exists on the plain path would follow it and
  // could report false merely because the agent socket is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(SessionLink(a)))) << "a has no terminal and no forward left";

  ASSERT_FALSE(d.ForwardDown(b));
  // b still has its terminal, so its link falls back to the ambient agent instead of going.
  EXPECT_EQ(Target(SessionLink(b)), "/run/agent.sock");
  d.DetachTerminal(t);
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.TerminalPath(t))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(SessionLink(b))));

  // A forward alone: the session link leads to it; down again drops it.
  ASSERT_FALSE(d.ForwardUp(a));
  EXPECT_EQ(Target(SessionLink(a)), d.ForwardPath(a));
  ASSERT_FALSE(d.ForwardDown(a));
  EXPECT_FALSE(fs::exists(fs::symlink_status(SessionLink(a))));

  // Nothing but the ambient link and no temporary names are left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ + "/links")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"ambient"});
  ASSERT_FALSE(d.Close());
  EXPECT_FALSE(fs::exists(root_ + "/links"));
}

// With an empty ambient the session has no target: syncLocked makes no session link and ignores
// ENOENT from its unlink, so attaching succeeds though t's link leads nowhere.
TEST_F(AgentSockTest, WithoutAmbientTheTerminalLinkDangles) {
  auto made = Dir::New(root_ + "/links", "");
  ASSERT_TRUE(made);
  const BlockID t = ::sdk::apitypes::NewBlockID();
  const SessionID s = ::sdk::apitypes::NewSessionID();
  ASSERT_FALSE(made->AttachTerminal(t, s));
  EXPECT_EQ(Target(made->TerminalPath(t)), SessionLink(s));
  EXPECT_FALSE(fs::exists(fs::symlink_status(SessionLink(s))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/links/ambient")));
}

// The default Dir holds no State, so these calls return early with empty paths and no error.
TEST_F(AgentSockTest, AbsentDirDoesNothing) {
  Dir d;
  const BlockID t = ::sdk::apitypes::NewBlockID();
  const SessionID s = ::sdk::apitypes::NewSessionID();
  EXPECT_FALSE(d.present());
  EXPECT_EQ(d.TerminalPath(t), "");
  EXPECT_EQ(d.ForwardPath(s), "");
  EXPECT_FALSE(d.AttachTerminal(t, s));
  EXPECT_FALSE(d.ForwardUp(s));
  EXPECT_FALSE(d.ForwardDown(s));
  d.DetachTerminal(t);
  EXPECT_FALSE(d.Close());
}

// A reader following the terminal's link during many moves always finds it.
TEST_F(AgentSockTest, LinksAreReplacedWhole) {
  auto made = Dir::New(root_ + "/links", "/run/agent.sock");
  ASSERT_TRUE(made);
  Dir d = *made;
  const BlockID t = ::sdk::apitypes::NewBlockID();
  const SessionID a = ::sdk::apitypes::NewSessionID(), b = ::sdk::apitypes::NewSessionID();
  ASSERT_FALSE(d.AttachTerminal(t, a));
  const std::string link = d.TerminalPath(t);
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0}, reads{0};
  std::thread reader([&] {
    char buf[4096];
    while (!stop.load()) {
      if (::readlink(link.c_str(), buf, sizeof buf) < 0) missing++;
      reads++;
    }
  });
  // t starts at a, so the first move goes to b. Alternating makes all 10000 calls real moves,
  // since attaching to the current session returns before touching a link.
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(d.AttachTerminal(t, i % 2 == 0 ? b : a));
  stop = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(AgentSockTest, ConnectingThroughATerminalLinkReachesTheAgent) {
  const std::string agent = root_ + "/agent.sock";
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, agent.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ls, 1), 0);

  // sun_path is a small fixed array; the one-letter directory keeps the terminal link short, and
  // the assertion below checks that it fits.
  auto made = Dir::New(root_ + "/l", agent);
  ASSERT_TRUE(made);
  const BlockID t = ::sdk::apitypes::NewBlockID();
  const SessionID s = ::sdk::apitypes::NewSessionID();
  ASSERT_FALSE(made->AttachTerminal(t, s));
  const std::string via = made->TerminalPath(t);
  ASSERT_LT(via.size(), sizeof addr.sun_path);
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, via.c_str(), sizeof to.sun_path - 1);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  // The listen backlog holds the connection, so connect succeeds before accept and one thread can
  // play both ends.
  int accepted = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(c);
  ::close(ls);

  // The same link, asked about from outside.
  auto [ambient, is_terminal] = TerminalAgent(via, s);
  EXPECT_TRUE(is_terminal);
  EXPECT_EQ(ambient, agent);
  EXPECT_TRUE(TerminalAgent(via).second);
  EXPECT_FALSE(TerminalAgent(via, ::sdk::apitypes::NewSessionID()).second) << "another session's terminal";
  EXPECT_FALSE(TerminalAgent(agent).second);
  EXPECT_FALSE(TerminalAgent(SessionLink(s)).second);
  // The name has the right form, but the target's directory is root_ and not root_/l, so
  // TerminalAgent stops at its directory comparison.
  const std::string fake = root_ + "/l/t-000000000000";
  ::symlink(agent.c_str(), fake.c_str());
  EXPECT_FALSE(TerminalAgent(fake).second) << "a t- link that does not lead to a session link";
  EXPECT_FALSE(TerminalAgent(root_ + "/l/t-missing").second);
}

TEST(KeyTest, LastTwelve) {
  // The last group of a UUID has 12 hex digits, so the prefix and the other groups drop out; a
  // text of exactly 12 is kept whole.
  EXPECT_EQ(key("block:01a10d99-0c06-7795-bf67-798ce4c36a33"), "798ce4c36a33");
  EXPECT_EQ(key("short"), "short");
  EXPECT_EQ(key("123456789012"), "123456789012");
}

}  // namespace
}  // namespace internal::agentsock
