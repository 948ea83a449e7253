#include "internal/cli/server_install.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace internal::cli {
namespace {

TEST(ValidateInstallServerArgsTest, Table) {
  // The default endpoint needs a runtime directory.
  std::string runtime = ::testing::TempDir();
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  struct Case {
    std::vector<std::string> words;
    std::string want;  // empty: accepted; else the start of the error
    bool warned = false;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--config", "/a b/c.lua", "--max-sessions=3"}, ""},
      {{"--exit-empty"}, ""},
      {{"--config", "/x", "stray"}, "\"stray\" is not a flag. The server takes only flags"},
      {{"-h"}, "--help is not a server flag"},
      {{"--help"}, "--help is not a server flag"},
      {{"--no-such-flag"}, "unknown"},
      {{"--listen", "/tmp/x.sock"},
       "--listen would move the server off the default socket, where jov commands and jov.socket look for it. Use "
       "--extra-listen to add an endpoint"},
      {{"--tailscale-auth-key-file", "-"},
       "--tailscale-auth-key-file - reads standard input, which a service does not have. Give the path of a file "
       "instead"},
      {{"--allow-anonymous", "--extra-listen", "http://0.0.0.0:7297"},
       "--allow-anonymous with http://0.0.0.0:7297 would give anyone"},
      {{"--allow-anonymous", "--extra-listen", "http://127.0.0.1:7297"}, "", true},
      {{"--max-sessions=-1"}, "invalid --max-sessions -1"},
  };
  for (const auto& c : cases) {
    std::string warning;
    auto err = validateInstallServerArgs("run", c.words, &warning);
    std::string got = err ? err.message() : "";
    std::string what = c.words.empty() ? "(none)" : c.words.front();
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << what;
    } else {
      EXPECT_TRUE(got.starts_with(c.want) || (c.want == "unknown" && got.find("unknown") != std::string::npos))
          << what << ": " << got;
    }
    EXPECT_EQ(!warning.empty(), c.warned) << what;
  }
  auto other = validateInstallServerArgs("attach", {});
  ASSERT_TRUE(other);
  EXPECT_EQ(other.message(), "jov server attach is not a command that jov server install runs");
}

}  // namespace
}  // namespace internal::cli
