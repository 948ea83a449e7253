/*
 * Changes HOME for the whole process and checks what UserHomeDir makes of it set, empty and unset.
 */
#include "base/fs/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UserHomeDir, HomeFirstThenThePasswordDatabase) {
  const char* saved = std::getenv("HOME");
  // Copied, as the setenv calls below may invalidate the pointer from getenv.
  const std::string keep = saved ? saved : "";
  ::setenv("HOME", "/somewhere/else", 1);
  auto fromEnv = UserHomeDir();
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(*fromEnv, "/somewhere/else");

  const struct passwd* pw = ::getpwuid(::getuid());
  for (bool unset : {false, true}) {
    if (unset) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", "", 1);  // empty counts as unset
    }
    auto fromDB = UserHomeDir();
    if (pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
      ASSERT_TRUE(fromDB) << fromDB.error().message();
      EXPECT_EQ(*fromDB, pw->pw_dir);
    }
  }
  // If HOME was unset at the start, the last pass has already left it so.
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

}  // namespace
}  // namespace base
