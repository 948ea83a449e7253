/*
 * Runs checkServerRights against the real process environment, checking both its answer and that
 * its three variables are gone afterwards, then pins the fixed replies of the other elevation
 * functions.
 */
#include "internal/server/lifecycle/elevation.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/fs/files.h"

namespace internal::server::lifecycle {
namespace {

TEST(CheckServerRights, RemovesTheVariablesRefusesOnlyElevated) {
  struct Case {
    const char* supervised;
    const char* reduced;
    const char* elevated;
    bool refused;
  } cases[] = {
      {nullptr, nullptr, nullptr, false}, {"1", nullptr, nullptr, false}, {nullptr, "1", nullptr, false},
      {nullptr, nullptr, "", false},      {nullptr, nullptr, "1", true},  {"1", "1", "1", true},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const char* v) {
      // A null sets nothing, so a case starts without that variable only because the previous
      // checkServerRights call removed it.
      if (v) ::setenv(name, v, 1);
    };
    set("JOV_SERVER_SUPERVISED", c.supervised);
    set("JOV_SERVER_REDUCED_RIGHTS", c.reduced);
    set("JOV_SERVER_ELEVATED", c.elevated);
    base::Error err = checkServerRights();
    // An empty JOV_SERVER_ELEVATED counts as not set, so the fourth case is served, yet the
    // variable must still be removed.
    EXPECT_EQ(!err.nil(), c.refused);
    if (err) {
      EXPECT_EQ(err.message(),
                "refusing to serve: the server was started with --elevated to keep administrator rights, but it has "
                "none");
    }
    // These hold for refused cases too: the variables go before the error is returned.
    EXPECT_EQ(std::getenv("JOV_SERVER_SUPERVISED"), nullptr);
    EXPECT_EQ(std::getenv("JOV_SERVER_REDUCED_RIGHTS"), nullptr);
    EXPECT_EQ(std::getenv("JOV_SERVER_ELEVATED"), nullptr);
  }
}

TEST(Elevation, UnsupportedHere) {
  auto pipe = *ParseEndpoint("//./pipe/x");
  EXPECT_TRUE(base::Is(checkElevatedStart(pipe), base::ErrUnsupported));
  EXPECT_TRUE(base::Is(checkExistingElevated(base::Context(), pipe), base::ErrUnsupported));
  EXPECT_FALSE(pidElevated(1).has_value());
  EXPECT_FALSE(deniedByElevation(pipe));
}

}  // namespace
}  // namespace internal::server::lifecycle
