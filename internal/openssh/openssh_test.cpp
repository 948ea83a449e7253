/*
 * Parses a table of version texts and compares both numbers and the answers drawn from them, then
 * checks what Describe gives for an empty text and for a real one.
 */
#include "internal/openssh/openssh.h"

#include <gtest/gtest.h>

namespace internal::openssh {
namespace {

TEST(ParseVersionTest, Table) {
  struct Case {
    std::string text;
    int major, minor;
    bool set_env, accepts;
  };
  // The pairs 8.6 and 8.7, and 7.7 and 7.8, lie on the two sides of a limit; a row with 0 and 0
  // found no version and so expects both answers to be true.
  const Case cases[] = {
      {"OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024", 9, 2, true, true},
      {"OpenSSH_8.6p1, LibreSSL 3.3.6", 8, 6, false, true},
      {"OpenSSH_8.7p1", 8, 7, true, true},
      {"OpenSSH_10.0p2", 10, 0, true, true},
      {"OpenSSH_7.8", 7, 8, false, true},
      {"OpenSSH_7.7p1", 7, 7, false, false},
      {"OpenSSH_for_Windows_8.1p1, LibreSSL", 0, 0, true, true},
      {"OpenSSH_x OpenSSH_8.9", 8, 9, true, true},  // the first match, not the first prefix
      {"OpenSSH_8.", 0, 0, true, true},
      {"Sun_SSH_1.1", 0, 0, true, true},
      {"", 0, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Version v = ParseVersion(c.text);
    EXPECT_EQ(v.Raw, c.text);
    EXPECT_EQ(v.Major, c.major);
    EXPECT_EQ(v.Minor, c.minor);
    EXPECT_EQ(v.Known(), c.major != 0);
    EXPECT_EQ(v.SupportsSetEnv(), c.set_env);
    EXPECT_EQ(v.AcceptsSetEnv(), c.accepts);
  }
  EXPECT_EQ(ParseVersion("").Describe(), "an ssh client that would not report its version");
  EXPECT_EQ(ParseVersion("OpenSSH_9.2p1").Describe(), "OpenSSH_9.2p1");
}

}  // namespace
}  // namespace internal::openssh
