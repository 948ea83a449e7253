/*
 * Checks the timer overrides at three levels: parsing from a map, reading the real process
 * environment, and the text of the logged warning. The parse cases never touch the environment,
 * because a map wrapped as a Lookup stands in for it. The environment test does change the
 * process, and relies on FromEnvironment itself to remove what it set. The warning test logs into
 * a memory sink and searches the one line it finds there.
 */
#include "internal/testtimers/testtimers.h"

#include <stdlib.h>

#include <map>

#include <gtest/gtest.h>

#include "base/log.h"

namespace internal::testtimers {
namespace {

using namespace std::chrono_literals;

// The lambda captures its own copy of the map, so the Lookup stays usable after the argument is
// gone. A name that is not in the map gives nullopt, as an unset variable does, while an empty
// string is passed on as a value.
Lookup From(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Each case gives the variables, the Settings wanted and the exact error text. An empty err marks
// a case that must succeed; when err is set, want is not looked at.
TEST(ParseTest, Table) {
  struct Case {
    std::map<std::string, std::string> vars;
    Settings want;
    std::string err;
  };
  Settings all;
  // These values match the texts of the full case below in other units: 1m30s is 90s and 1.5s is
  // 1500ms. The 1s grace and the 4194304 bytes sit exactly on their minimums, which shows that the
  // bounds are inclusive.
  all.KeepaliveInterval = 2s;
  all.KeepaliveTimeout = 90s;
  all.ReconnectGrace = 1s;
  all.StalledClientTimeout = 1500ms;
  all.IdleSuspendTimeout = 1h;
  all.MaxClientBacklogBytes = 4194304;
  Settings grace;
  grace.ReconnectGrace = 1s;
  Settings delay;
  delay.SnapshotCommitDelay = 300ms;
  Settings relays;
  relays.PairingRelayListURL = "https://127.0.0.1:4443/relays";
  const Case cases[] = {
      {{{"JOV_TEST_PAIRING_RELAY_LIST_URL", "https://127.0.0.1:4443/relays"}}, relays, ""},
      {{}, {}, ""},
      {{{"JOV_TEST_KEEPALIVE_INTERVAL", ""}}, {}, ""},
      {{{"JOV_TEST_KEEPALIVE_INTERVAL", "2s"},
        {"JOV_TEST_KEEPALIVE_TIMEOUT", "1m30s"},
        {"JOV_TEST_RECONNECT_GRACE", "1s"},
        {"JOV_TEST_STALLED_CLIENT_TIMEOUT", "1.5s"},
        {"JOV_TEST_IDLE_SUSPEND_TIMEOUT", "+1h"},
        {"JOV_TEST_MAX_CLIENT_BACKLOG_BYTES", "4194304"}},
       all,
       ""},
      {{{"JOV_TEST_RECONNECT_GRACE", "1s"}}, grace, ""},
      {{{"JOV_TEST_RECONNECT_GRACE", "500ms"}},
       {},
       "invalid test timers: JOV_TEST_RECONNECT_GRACE=\"500ms\" is shorter than the minimum of 1s"},
      {{{"JOV_TEST_RECONNECT_GRACE", "-5s"}},
       {},
       "invalid test timers: JOV_TEST_RECONNECT_GRACE=\"-5s\" is shorter than the minimum of 1s"},
      {{{"JOV_TEST_KEEPALIVE_TIMEOUT", "5"}},
       {},
       "invalid test timers: JOV_TEST_KEEPALIVE_TIMEOUT=\"5\" is not a duration such as 5s"},
      {{{"JOV_TEST_MAX_CLIENT_BACKLOG_BYTES", "4194303"}},
       {},
       "invalid test timers: JOV_TEST_MAX_CLIENT_BACKLOG_BYTES=\"4194303\" is less than the minimum of 4194304"},
      {{{"JOV_TEST_MAX_CLIENT_BACKLOG_BYTES", "4MiB"}},
       {},
       "invalid test timers: JOV_TEST_MAX_CLIENT_BACKLOG_BYTES=\"4MiB\" is not a whole number of bytes"},
      // The commit delay has no minimum: it widens a window, it shortens nothing.
      {{{"JOV_TEST_SNAPSHOT_COMMIT_DELAY", "300ms"}}, delay, ""},
      {{{"JOV_TEST_SNAPSHOT_COMMIT_DELAY", "0s"}},
       {},
       "invalid test timers: JOV_TEST_SNAPSHOT_COMMIT_DELAY=\"0s\" must be above 0s and at most 1m0s"},
      {{{"JOV_TEST_SNAPSHOT_COMMIT_DELAY", "2m"}},
       {},
       "invalid test timers: JOV_TEST_SNAPSHOT_COMMIT_DELAY=\"2m\" must be above 0s and at most 1m0s"},
      {{{"JOV_TEST_SNAPSHOT_COMMIT_DELAY", "soon"}},
       {},
       "invalid test timers: JOV_TEST_SNAPSHOT_COMMIT_DELAY=\"soon\" is not a duration such as 5s"},
      // Two problems: both named, in table order, on their own lines.
      {{{"JOV_TEST_MAX_CLIENT_BACKLOG_BYTES", "x"}, {"JOV_TEST_KEEPALIVE_INTERVAL", "0"}, {"JOV_TEST_RECONNECT_GRACE", "2s"}},
       {},
       "invalid test timers: JOV_TEST_KEEPALIVE_INTERVAL=\"0\" is shorter than the minimum of 1s\n"
       "JOV_TEST_MAX_CLIENT_BACKLOG_BYTES=\"x\" is not a whole number of bytes"},
  };
  for (const Case& c : cases) {
    auto got = Parse(From(c.vars));
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // Comparing whole Settings also catches a value stored in the wrong field.
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // The full text is compared, so the order of the problems and the line break between them
      // count too.
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// The first call fails on the 500ms grace, although the 3s interval beside it is valid.
TEST(FromEnvironmentTest, RemovesTheVariablesEvenOnFailure) {
  ::setenv("JOV_TEST_RECONNECT_GRACE", "500ms", 1);
  ::setenv("JOV_TEST_KEEPALIVE_INTERVAL", "3s", 1);
  ::setenv("JOV_TEST_MAX_CLIENT_BACKLOG_BYTES", "", 1);
  auto got = FromEnvironment();
  EXPECT_FALSE(got);
  // The variable set to an empty string must be gone as well, not merely ignored.
  for (const char* name : kVariables) EXPECT_EQ(::getenv(name), nullptr) << name;
  ::setenv("JOV_TEST_KEEPALIVE_INTERVAL", "3s", 1);
  // The grace from the first round was removed, so nothing is left to make this call fail.
  got = FromEnvironment();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->KeepaliveInterval, 3s);
  EXPECT_EQ(::getenv("JOV_TEST_KEEPALIVE_INTERVAL"), nullptr);
}

TEST(WarnTest, NamesTheOverridesInForce) {
  auto sink = std::make_shared<base::MemorySink>();
  base::LoggerOptions o;
  o.sink = sink;
  o.timestamps = false;
  base::Logger logger(o);
  // All fields are zero, so not even an empty warning may reach the sink.
  Settings{}.Warn(logger);
  EXPECT_TRUE(sink->Lines().empty());
  Settings s;
  s.KeepaliveTimeout = 90s;
  s.MaxClientBacklogBytes = 8388608;
  s.SnapshotCommitDelay = 250ms;
  s.PairingRelayListURL = "https://127.0.0.1:4443/relays";
  s.Warn(logger);
  ASSERT_EQ(sink->Lines().size(), 1u);
  const std::string line = sink->Lines()[0];
  EXPECT_NE(line.find("running with test timers, which give up on clients sooner than a real server does"),
            std::string::npos)
      << line;
  // The duration is logged in its formatted form: 90s appears as 1m30s.
  EXPECT_NE(line.find("JOV_TEST_KEEPALIVE_TIMEOUT=1m30s"), std::string::npos) << line;
  EXPECT_NE(line.find("JOV_TEST_MAX_CLIENT_BACKLOG_BYTES=8388608"), std::string::npos) << line;
  EXPECT_NE(line.find("JOV_TEST_PAIRING_RELAY_LIST_URL=https://127.0.0.1:4443/relays"), std::string::npos) << line;
  EXPECT_NE(line.find("JOV_TEST_SNAPSHOT_COMMIT_DELAY=250ms"), std::string::npos) << line;
  // A field left at zero must not be named.
  EXPECT_EQ(line.find("JOV_TEST_RECONNECT_GRACE"), std::string::npos) << line;
  EXPECT_FALSE(s.IsZero());
  EXPECT_TRUE(Settings{}.IsZero());
}

}  // namespace
}  // namespace internal::testtimers
