/*
 * Checks how a destination given to ssh is split, turned into arguments and quoted for a shell,
 * and how the settings printed by ssh -G are read back. The pure functions run through tables of
 * inputs with exact results or messages. The client tests share a fixture that finds an installed
 * ssh, makes a scratch directory and writes configuration files or small fake ssh scripts there.
 * Failure tests compare whole messages, so a change of wording in the code under test has to be
 * made here too.
 */
#include "internal/sshconfig/sshconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/sync/context.h"

namespace internal::sshconfig {
namespace {

using namespace std::chrono_literals;

// A row with a non-empty err expects a failure; the others expect a parsed value. Messages put the
// whole input in front only when the part they name differs from it: "ann@-box" is prefixed
// because the host is "-box", while "box;rm" is itself the host and stands alone.
TEST(ParseDestinationTest, Table) {
  struct Case {
    std::string in, host, user, err;
  };
  const Case cases[] = {
      {"user@host", "host", "user", ""},
      {"a@b@host", "host", "a@b", ""},
      {"host:2222", "host:2222", "", ""},
      {"host", "host", "", ""},
      {"ssh://ann@box.example:2222/some/path", "box.example", "ann", ""},
      {"ssh://box", "box", "", ""},
      {"ssh://box/path:with:colons", "box", "", ""},
      {"ssh://ann@[fe80::1%25eth0]:2222", "fe80::1%eth0", "ann", ""},
      // Only the first escape of the zone is undone.
      {"ssh://[fe80::1%25a%25b]", "fe80::1%a%25b", "", ""},
      {"ssh://a+b%40c@[::1]", "::1", "a+b%40c", ""},
      {"ssh://[::1]junk", "::1", "", ""},
      // Not a URL: the prefix must be exactly lower case, and then the
      // slashes are no host name's.
      {"SSH://box", "", "", "the host \"SSH://box\" holds \"/\", which no host name has; a host name has only letters, digits, '.', '-', '_', ':' and '%'"},
      {"Ssh://u@box", "box", "Ssh://u", ""},
      {"ssh://[::1", "", "", "\"ssh://[::1\" has no closing bracket"},
      {"ssh://u@[fe80::1%25eth0:22/x", "", "", "\"ssh://u@[fe80::1%25eth0:22/x\" has no closing bracket"},
      {"", "", "", "\"\" names no host"},
      {"user@", "", "", "\"user@\" names no host"},
      {"ssh://user@", "", "", "\"ssh://user@\" names no host"},
      {"ssh://user@:22", "", "", "\"ssh://user@:22\" names no host"},
      {"ssh://[]:22", "", "", "\"ssh://[]:22\" names no host"},
      {"ssh:///path", "", "", "\"ssh:///path\" names no host"},
      // What ssh would read as an option, or no host name could hold, never
      // reaches ssh; the message names the host.
      {"-oProxyCommand=x", "", "", "the destination \"-oProxyCommand=x\" begins with \"-\", which ssh would read as an option"},
      {"ssh://-oProxyCommand=x", "", "", "\"ssh://-oProxyCommand=x\": the destination \"-oProxyCommand=x\" begins with \"-\", which ssh would read as an option"},
      {"-l@box", "", "", "the destination \"-l@box\" begins with \"-\", which ssh would read as an option"},
      {"ann@-box", "", "", "\"ann@-box\": the host \"-box\" begins with \"-\", which ssh would read as an option; give a host name or address"},
      {"ssh://ann@-box:22/x", "", "", "\"ssh://ann@-box:22/x\": the host \"-box\" begins with \"-\", which ssh would read as an option; give a host name or address"},
      {"bad\"host", "", "", "the host \"bad\\\"host\" holds \"\\\"\", which no host name has; a host name has only letters, digits, '.', '-', '_', ':' and '%'"},
      {"bad\nhost", "", "", "the host \"bad\\nhost\" holds \"\\n\", which no host name has; a host name has only letters, digits, '.', '-', '_', ':' and '%'"},
      {"ann@a b", "", "", "\"ann@a b\": the host \"a b\" holds \" \", which no host name has; a host name has only letters, digits, '.', '-', '_', ':' and '%'"},
      {"box;rm", "", "", "the host \"box;rm\" holds \";\", which no host name has; a host name has only letters, digits, '.', '-', '_', ':' and '%'"},
      // A dash inside a name, a user that holds anything, and names in
      // other scripts are all fine.
      {"my-box_2.example", "my-box_2.example", "", ""},
      {"a-b;c d@box", "box", "a-b;c d", ""},
      {"r\xc3\xa9seau.example", "r\xc3\xa9seau.example", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDestination(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Raw, c.in);
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->User, c.user);
  }
}

TEST(DestinationArgsTest, Table) {
  using W = std::vector<std::string>;
  struct Case {
    std::string in;
    W args;
    std::string line;
  };
  const Case cases[] = {
      {"user@host", {"--", "user@host"}, "user@host"},
      {"ssh://ann@box:2222/p", {"--", "ssh://ann@box:2222/p"}, "ssh://ann@box:2222/p"},
      {"ssh://[fe80::1%25eth0]:2222", {"-p", "2222", "--", "fe80::1%eth0"}, "-p 2222 fe80::1%eth0"},
      {"ssh://[::1]", {"--", "::1"}, "::1"},
      {"ssh://[::1]/some/path", {"--", "::1"}, "::1"},
      {"ssh://a+b%40c@[::1]", {"--", "a b@c@::1"}, "'a b@c@::1'"},
      {"ssh://ann;fingerprint=x@[::1]:22", {"-p", "22", "--", "ann@::1"}, "-p 22 ann@::1"},
      {"ssh://%2Dx@[::1]", {"--", "-x@::1"}, "-- -x@::1"},
      // Kept as given behind "--".
      {"ssh://[::1]:", {"--", "ssh://[::1]:"}, "'ssh://[::1]:'"},
      {"ssh://[::1]x", {"--", "ssh://[::1]x"}, "'ssh://[::1]x'"},
      {"ssh://[::1]x:22", {"--", "ssh://[::1]x:22"}, "'ssh://[::1]x:22'"},
      {"ssh://[]:22", {"--", "ssh://[]:22"}, "'ssh://[]:22'"},
      {"ssh://[::1", {"--", "ssh://[::1"}, "'ssh://[::1'"},
      {"ssh://a%zz@[::1]", {"--", "ssh://a%zz@[::1]"}, "'ssh://a%zz@[::1]'"},
      {"ssh://a%4@[::1]", {"--", "ssh://a%4@[::1]"}, "'ssh://a%4@[::1]'"},
      {"ssh://;x@[::1]", {"--", "ssh://;x@[::1]"}, "'ssh://;x@[::1]'"},
      {"SSH://[::1]:22", {"--", "SSH://[::1]:22"}, "'SSH://[::1]:22'"},
      {"-oProxyCommand=touch /tmp/x", {"--", "-oProxyCommand=touch /tmp/x"}, "-- '-oProxyCommand=touch /tmp/x'"},
      {"it's@host", {"--", "it's@host"}, "'it'\\''s@host'"},
      {"", {"--", ""}, "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DestinationArgs(c.in), c.args);
    EXPECT_EQ(DestinationCommandLine(c.in), c.line);
  }
}

TEST(ShellQuoteTest, PlainSetStaysAndTheRestIsQuoted) {
  EXPECT_EQ(ShellQuote("Az09@%+=:,./-_"), "Az09@%+=:,./-_");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  EXPECT_EQ(ShellQuote("$HOME"), "'$HOME'");
  // A lone quote becomes an empty quoted piece, an escaped quote and another empty quoted piece,
  // since a single-quoted shell string can't hold a single quote.
  EXPECT_EQ(ShellQuote("'"), "''\\'''");
  EXPECT_EQ(ShellQuote("caf\xc3\xa9"), "'caf\xc3\xa9'");
}

TEST(ResolvedTest, Field) {
  // The text mixes an indented line with trailing spaces, a keyword without a value and a value
  // with spaces inside. Field trims the outer spaces, giving "2222" for port, but keeps the inner
  // ones of proxycommand.
  const Resolved r("user ann\nhostname box.example\n  port 2222  \nsetenv TERM=xterm-256color\nbare\nproxycommand ssh -W %h:%p jump\n");
  struct Case {
    std::string key, value;
    bool found;
  };
  // Keys match in any letter case. A keyword with no value, like "bare", counts as not found, the
  // same as a missing or an empty key.
  const Case cases[] = {
      {"HostName", "box.example", true},  {"hostname", "box.example", true}, {"PORT", "2222", true},
      {"ProxyCommand", "ssh -W %h:%p jump", true}, {"bare", "", false},     {"missing", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto [value, found] = r.Field(c.key);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(found, c.found);
  }
}

TEST(ResolvedTest, DowngradesTERM) {
  struct Case {
    std::string text;
    bool want;
  };
  // The keyword matches in any case and the assignment may stand anywhere on its line, but the
  // name TERM is case-sensitive and the value must match in full, so "xterm-256color2" gives
  // false. The final newline is optional.
  const Case cases[] = {
      {"SeTeNv TERM=xterm-256color FOO=1\n", true},
      {"user x\nsetenv FOO=1 TERM=xterm-256color\n", true},
      {"setenv TERM=xterm-256color", true},
      {"setenv TERM=xterm-256color2\n", false},
      {"setenv term=xterm-256color\n", false},
      {"setenv XTERM=xterm-256color\n", false},
      {"sendenv TERM=xterm-256color\n", false},
      {"setenvx TERM=xterm-256color\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Resolved(c.text).DowngradesTERM(), c.want);
  }
}

class ClientTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp before dir_ is set, and TearDown still runs afterwards; its
  // check for an empty dir_ keeps it from removing anything then.
  void SetUp() override {
    auto c = NewClient();
    if (!c) GTEST_SKIP() << c.error().message();
    client_ = std::make_unique<Client>(*c);
    char tmpl[] = "/tmp/jov-sshconfig-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller runs it as a script or hands it to ssh.
    std::ofstream(path) << text;
    return path;
  }

  std::unique_ptr<Client> client_;
  std::string dir_;
};

TEST_F(ClientTest, VersionOfTheInstalledClient) {
  const openssh::Version v = client_->Version(base::Background());
  EXPECT_TRUE(v.Known()) << v.Raw;
  EXPECT_NE(v.Raw.find("OpenSSH_"), std::string::npos);
  // Debian 12's client.
  EXPECT_EQ(v.Major, 9) << v.Raw;
  EXPECT_EQ(v.Minor, 2) << v.Raw;
}

TEST_F(ClientTest, VersionFailureIsUnknownWithoutText) {
  // The script prints a readable version but exits with 1; the exit status decides, so the text is
  // thrown away and Raw stays empty.
  const std::string fake = Write("ssh", "#!/bin/sh\necho OpenSSH_9.9 >&2\nexit 1\n");
  ::chmod(fake.c_str(), 0755);
  const openssh::Version v = Client(fake).Version(base::Background());
  EXPECT_FALSE(v.Known());
  EXPECT_EQ(v.Raw, "");
  EXPECT_FALSE(Client(dir_ + "/none").Version(base::Background()).Known());
}

// The terminal-type guard's shape: ssh downgrades TERM only for the one
// terminal type the guard tests.
TEST_F(ClientTest, ResolveEvaluatesMatchExecWithTheRequestedTerm) {
  // With Term xterm-jov the command becomes test xxterm-jov = xxterm-jov and succeeds, so SetEnv
  // applies; xterm-jovial fails the same comparison although it begins alike. The leading x keeps
  // test's operand from being empty or looking like an option.
  const std::string conf = Write("guard", "Match exec \"test x$TERM = xxterm-jov\"\n  SetEnv TERM=xterm-256color\n"
                                          "Host *\n  User guardtest\n");
  for (const auto& [term, want] : {std::pair{"xterm-jov", true}, {"xterm-256color", false}, {"xterm-jovial", false}}) {
    SCOPED_TRACE(term);
    auto got = client_->Resolve(base::Background(), {.Host = std::string(ProbeHost), .Term = term, .ConfigFile = conf});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->DowngradesTERM(), want) << got->Text();
    EXPECT_EQ(got->Field("User").first, "guardtest");
    EXPECT_EQ(got->Field("hostname").first, ProbeHost);
  }
}

TEST_F(ClientTest, ResolveAppliesOptionsAndBracketedURLs) {
  // Giving ssh a file with -F also makes it ignore the system-wide configuration, so an empty file
  // leaves ssh's defaults plus what the call itself passes.
  const std::string conf = Write("empty", "");
  auto got = client_->Resolve(base::Background(), {.Host = "ssh://ann@[fe80::1%25eth0]:2222/x",
                                                   .Term = "xterm",
                                                   .ConfigFile = conf,
                                                   .Options = {"-o", "ConnectTimeout=7"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Field("port").first, "2222");
  EXPECT_EQ(got->Field("user").first, "ann");
  EXPECT_EQ(got->Field("hostname").first, "fe80::1%eth0");
  EXPECT_EQ(got->Field("connecttimeout").first, "7");
}

TEST_F(ClientTest, ResolveFailures) {
  auto got = client_->Resolve(base::Background(), {.Host = "box", .Term = "xterm", .ConfigFile = dir_ + "/missing"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "ssh -G box: exit status 255: Can't open user config file " + dir_ + "/missing: No such file or directory");

  // A failure without anything on standard error.
  const std::string fake = Write("ssh", "#!/bin/sh\nexit 3\n");
  ::chmod(fake.c_str(), 0755);
  got = Client(fake).Resolve(base::Background(), {.Host = "box", .Term = "xterm"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ssh -G box: exit status 3");

  // The context is canceled before the call, so the message holds its error in place of an exit
  // status, and Is still finds ErrCanceled under the added text.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  got = client_->Resolve(ctx, {.Host = "box", .Term = "xterm", .ConfigFile = Write("e", "")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ssh -G box: context canceled");
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_FALSE(client_->Version(ctx).Known());
}

// The probe sees exactly one TERM, the asked one, whatever this process has.
TEST_F(ClientTest, ResolveReplacesTERM) {
  // Prints each environment entry named TERM in any letter case, then each argument in brackets;
  // printf repeats its format per argument, so boundaries between arguments stay visible.
  const std::string fake = Write("ssh", "#!/bin/sh\nenv | grep -i '^term=' | sort; printf 'args'; printf ' [%s]' \"$@\"\n");
  ::chmod(fake.c_str(), 0755);
  ::setenv("TERM", "screen", 1);
  ::setenv("term", "lower", 1);
  auto got = Client(fake).Resolve(base::Background(), {.Host = "-x", .Term = "xterm-jov", .ConfigFile = "/c", .Options = {"-v"}});
  ::unsetenv("term");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Text(), "TERM=xterm-jov\nterm=lower\nargs [-G] [-F] [/c] [-v] [--] [-x]");
}

TEST(NewClientTest, NoSSHOnPath) {
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-jov-dir", 1);
  auto got = NewClient();
  ::setenv("PATH", saved.c_str(), 1);
  // PATH is already back in place here, because a failing ASSERT returns at once and would
  // otherwise leave later tests with the changed one.
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNoClient));
  EXPECT_EQ(got.error().message(), "no ssh client on PATH");
}

}  // namespace
}  // namespace internal::sshconfig
