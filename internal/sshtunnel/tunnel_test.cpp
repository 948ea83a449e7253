// The tunnel's checks, local end and words, without ssh.
#include <gtest/gtest.h>

#include "internal/sshtunnel/tunnel.h"

namespace internal::sshtunnel {
namespace {

TEST(TunnelSpecTest, ChecksComeInOrder) {
  struct Case {
    Spec spec;
    std::string want;
  };
  const Case cases[] = {
      {{.Destination = "", .RemoteSocket = ""}, "ssh tunnel has no destination"},
      {{.Destination = "a\nb", .RemoteSocket = "x"}, "ssh destination \"a\\nb\" contains a control character"},
      {{.Destination = "box", .RemoteSocket = ""}, "remote socket \"\" is not an absolute path"},
      {{.Destination = "box", .RemoteSocket = "run/jov.sock"}, "remote socket \"run/jov.sock\" is not an absolute path"},
      {{.Destination = "box", .RemoteSocket = "/run/a:b"},
       "remote socket \"/run/a:b\" contains a colon or a control character, which ssh cannot forward to"},
      {{.Destination = "box", .RemoteSocket = "/run/a\tb"},
       "remote socket \"/run/a\\tb\" contains a colon or a control character, which ssh cannot forward to"},
      {{.Destination = "box", .RemoteSocket = "/s", .Options = {"-oProxyCommand=x"}},
       "ssh option \"-oProxyCommand=x\" is not written as Keyword=value"},
      {{.Destination = "box", .RemoteSocket = "/s", .Prompt = AskpassPrompt{}}, "AskpassPrompt has no Program"},
  };
  for (const Case& c : cases) {
    Spec s = c.spec;
    s.RuntimeDir = "/tmp/x";
    auto got = s.LocalAddr();
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
    auto open = Tunnel::Open(base::Background(), s);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), c.want);
  }
}

TEST(TunnelSpecTest, LocalAddrIsFixedByDestinationAndSocket) {
  Spec a{.Destination = "ann@box", .RemoteSocket = "/run/user/1/jov/server.sock", .RuntimeDir = "/run/r"};
  auto pa = a.LocalAddr();
  ASSERT_TRUE(pa) << pa.error().message();
  EXPECT_TRUE(pa->starts_with("/run/r/t-")) << *pa;
  EXPECT_TRUE(pa->ends_with(".sock")) << *pa;
  EXPECT_EQ(pa->size(), std::string("/run/r/t-").size() + 16 + 5);
  EXPECT_EQ(*pa, *a.LocalAddr());
  Spec b = a;
  b.RemoteSocket = "/run/user/1/jov/other.sock";
  EXPECT_NE(*pa, *b.LocalAddr());
  // The separator keeps "a" + "b/c" apart from "ab" + "/c".
  Spec c{.Destination = "a", .RemoteSocket = "/bc", .RuntimeDir = "/run/r"};
  Spec d{.Destination = "a/", .RemoteSocket = "/bc", .RuntimeDir = "/run/r"};
  EXPECT_NE(*c.LocalAddr(), *d.LocalAddr());

  Spec long_dir = a;
  long_dir.RuntimeDir = "/" + std::string(100, 'd');
  auto bad = long_dir.LocalAddr();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ssh tunnel socket path \"" + long_dir.RuntimeDir + "/t-" +
                                       pa->substr(pa->size() - 21) + "\" is longer than 107 bytes");
}

TEST(TunnelSpecTest, Words) {
  Spec s{.Destination = "ssh://ann@[::1]:2222", .RemoteSocket = "/run/jov.sock", .Options = {"Ciphers=aes128-ctr"}};
  const std::vector<std::string> common = {"-N", "-T", "-o", "ExitOnForwardFailure=yes", "-o",
                                           "StreamLocalBindUnlink=yes", "-o", "StreamLocalBindMask=0177",
                                           "-o", "ServerAliveInterval=15", "-o"};
  std::vector<std::string> batch = common;
  batch.insert(batch.end(), {"ServerAliveCountMax=5", "-o", "BatchMode=yes", "-o", "Ciphers=aes128-ctr", "-L",
                             "/r/t.sock:/run/jov.sock", "-p", "2222", "--", "ann@::1"});
  EXPECT_EQ(tunnelWords(s, "/r/t.sock", true), batch);
  std::vector<std::string> asking = common;
  asking.insert(asking.end(), {"ServerAliveCountMax=20", "-o", "Ciphers=aes128-ctr", "-L", "/r/t.sock:/run/jov.sock",
                               "-p", "2222", "--", "ann@::1"});
  EXPECT_EQ(tunnelWords(s, "/r/t.sock", false), asking);
}

TEST(TunnelSpecTest, StateNames) {
  EXPECT_EQ(String(StateStarting), "starting");
  EXPECT_EQ(String(StateReady), "ready");
  EXPECT_EQ(String(StateReconnecting), "reconnecting");
  EXPECT_EQ(String(StateClosed), "closed");
  EXPECT_EQ(String(static_cast<State>(9)), "State(9)");
}

TEST(TunnelSpecTest, MissingSSHIsNotInstalled) {
  Spec s{.Destination = "box", .RemoteSocket = "/s", .RuntimeDir = "/tmp", .SSHPath = "/nonexistent/ssh"};
  auto open = Tunnel::Open(base::Background(), s);
  ASSERT_FALSE(open);
  const auto* e = base::As<Error>(open.error());
  ASSERT_NE(e, nullptr) << open.error().message();
  EXPECT_EQ(e->Kind, KindNotInstalled);
  EXPECT_EQ(e->Destination, "box");
  EXPECT_EQ(e->Detail, "/nonexistent/ssh does not exist");
}

}  // namespace
}  // namespace internal::sshtunnel
