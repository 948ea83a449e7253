/*
 * Pins the operand rules, the endpoint-only flags and the anonymous listener rule through tables
 * and direct calls. Error texts are compared whole, so rewording a message in the checks means
 * changing it here too. The listener table looks only at whether an error or a warning appeared,
 * and one message is then compared in full.
 */
#include "internal/install/args.h"

#include <gtest/gtest.h>

#include <set>

namespace internal::install {
namespace {

// A row passes when the message equals want, with success standing for the empty string. Where a
// row breaks one rule only, it shows that rule at work; "endpoint and --" has position 1, so its
// first operand is the endpoint and "--x" falls after the dash.
TEST(ServerInstallArgsTest, Table) {
  struct Case {
    const char* name;
    Command command;
    bool user;
    std::vector<std::string> args;
    int lenAtDash;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"nothing", Command::kInstall, false, {}, -1, ""},
      {"-- alone", Command::kInstall, false, {}, 0, ""},
      {"flags after --", Command::kInstall, true, {"--config", "/x"}, 0, ""},
      {"an endpoint", Command::kInstall, false, {"ssh://me@host:22"}, -1, ""},
      {"capital scheme", Command::kUninstall, false, {"SSH://host"}, -1, ""},
      {"two positionals", Command::kInstall, false, {"ssh://a", "ssh://b"}, -1, "accepts at most 1 arg(s), received 2"},
      {"-- on uninstall", Command::kUninstall, false, {}, 0, "jov server uninstall takes no server flags after --"},
      {"endpoint and --", Command::kInstall, false, {"ssh://a", "--x"}, 1,
       "server flags after -- cannot be used with an ssh:// endpoint. On the other machine, set them in a drop-in file "
       "for jov.service with \"systemctl --user edit jov.service\""},
      {"not ssh", Command::kInstall, false, {"host"}, -1,
       "\"host\" is not an ssh:// endpoint. Give ssh://[USER@]HOST[:PORT] to set up another machine, or nothing to "
       "set up this one"},
      {"--user over ssh", Command::kInstall, true, {"ssh://a"}, -1,
       "--user cannot be used with an ssh:// endpoint. A server that stops at logout would stop as soon as ssh "
       "disconnects, so over ssh the server always starts at boot"},
  };
  for (const auto& c : cases) {
    auto err = serverInstallArgs(c.command, c.user, c.args, c.lenAtDash);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }

  // The temporary vector dies at the end of this statement, which is fine because splitInstallArgs
  // copies the strings into its result.
  auto split = splitInstallArgs(std::vector<std::string>{"--config", "/x"}, 0);
  EXPECT_TRUE(split.dashGiven);
  EXPECT_TRUE(split.positional.empty());
  EXPECT_EQ(split.serverFlags, (std::vector<std::string>{"--config", "/x"}));
  // Position 0 with no operands is a bare "--": it is within range, so dashGiven is set though
  // both lists stay empty. The -1 call below shows the difference.
  split = splitInstallArgs({}, 0);
  EXPECT_TRUE(split.dashGiven);
  EXPECT_TRUE(split.serverFlags.empty());
  EXPECT_FALSE(splitInstallArgs({}, -1).dashGiven);
}

TEST(NeedsEndpointTest, FirstInFixedOrder) {
  // Builds the callback from a set of flag names, standing in for the command line. The set is
  // copied into the inner lambda, so the callback does not depend on the outer parameter.
  auto with = [](std::set<std::string> flags) {
    return needsEndpoint([flags](std::string_view f) { return flags.contains(std::string(f)); });
  };
  EXPECT_FALSE(with({}));
  EXPECT_EQ(with({"label"}).message(), "--label needs an ssh:// endpoint");
  // Both flags are given, yet only --package is named: the order comes from the list inside
  // needsEndpoint, not from the command line.
  EXPECT_EQ(with({"yes", "package"}).message(), "--package needs an ssh:// endpoint");
  EXPECT_EQ(with({"yes"}).message(), "--yes needs an ssh:// endpoint");
}

}  // namespace
}  // namespace internal::install

namespace internal::install {
namespace {

// Covers three outcomes: silently accepted, refused, and accepted with a warning. No row expects
// both an error and a warning.
TEST(CheckAnonymousListenersTest, RefusesReachableListeners) {
  struct Case {
    bool anonymous;
    std::vector<std::string> extra;
    bool refused;
    bool warned;
  };
  // The first row is accepted despite its wildcard address because anonymous access is off.
  // ":7297" has an empty host and is refused like 0.0.0.0. In the last row the loopback endpoint
  // comes first, but the refusal of the second leaves the warning empty.
  const Case cases[] = {
      {false, {"http://0.0.0.0:7297"}, false, false},
      {true, {}, false, false},
      {true, {"http://0.0.0.0:7297"}, true, false},
      {true, {"192.168.1.5:7297"}, true, false},
      {true, {":7297"}, true, false},
      {true, {"http://[::]:7297"}, true, false},
      {true, {"http://127.0.0.1:7297"}, false, true},
      {true, {"[::1]:7297"}, false, true},
      {true, {"http://127.0.0.1:7297", "http://0.0.0.0:80"}, true, false},
  };
  for (const auto& c : cases) {
    std::string warning;
    auto err = checkAnonymousListeners(c.anonymous, c.extra, &warning);
    std::string what = c.extra.empty() ? "(none)" : c.extra.back();
    EXPECT_EQ(static_cast<bool>(err), c.refused) << what << (err ? err.message() : "");
    EXPECT_EQ(!warning.empty(), c.warned) << what;
  }
  // A null warning pointer is allowed; the refusal does not depend on it.
  auto err = checkAnonymousListeners(true, std::vector<std::string>{"http://0.0.0.0:7297"}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "--allow-anonymous with http://0.0.0.0:7297 would give anyone who can reach that address full use of your "
            "account's terminals, from every boot on. Install without it, or run jov server run --allow-anonymous by "
            "hand. Nothing was changed");
}

}  // namespace
}  // namespace internal::install
