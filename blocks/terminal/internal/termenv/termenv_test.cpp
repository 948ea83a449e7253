/*
 * These tests check the list Build makes from a given environment: which variables go, which are
 * added, and where PATH and WSLENV end up. Each test passes a small hand-written list and looks at
 * the result by position or by name.
 */
#include "blocks/terminal/internal/termenv/termenv.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/environ/environ.h"
#include "internal/version/version.h"
#include "sdk/apitypes/ids.h"
#include "sdk/block/block.h"

namespace blocks::terminal::internal::termenv {
namespace {

using ::internal::environ::Get;
using ::internal::environ::List;

bool Has(const List& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return ::internal::environ::Name(e) == name; });
}

TEST(BuildTest, RemovesOtherTerminalsAndPrependsPath) {
  // The names in mixed case and the old TERM are there to be removed or replaced, while JOV_SERVER
  // has to come through although JOV_SESSION does not.
  List in{"PATH=/bin", "tmux=1", "ZELLIJ_SESSION_NAME=x", "ZELLIJ=0", "kitty_window_id=3", "JOV_SESSION=s",
          "JOV_SERVER=unix:/x", "HOME=/h", "TERM=dumb"};
  List out = Build(in, {"/a", "/b"}, "", std::nullopt, "");
  EXPECT_EQ(out[0], "PATH=/a:/b:/bin");
  // JOV_BLOCK and OSC7577_TOKEN are absent because this call gives no identity and an empty token.
  for (auto name : {"tmux", "ZELLIJ_SESSION_NAME", "ZELLIJ", "kitty_window_id", "JOV_SESSION", "JOV_BLOCK",
                    "OSC7577_TOKEN"}) {
    EXPECT_FALSE(Has(out, name)) << name;
  }
  EXPECT_EQ(Get(out, "JOV_SERVER"), "unix:/x");
  EXPECT_EQ(Get(out, "TERM"), "xterm-256color");
  EXPECT_EQ(Get(out, "COLORTERM"), "truecolor");
  EXPECT_EQ(Get(out, "TERM_PROGRAM"), "jov");
  EXPECT_EQ(Get(out, "TERM_PROGRAM_VERSION"), ::internal::version::Current().Version);
  EXPECT_EQ(out.back(), "WSLENV=COLORTERM:TERM_PROGRAM:TERM_PROGRAM_VERSION");
  EXPECT_EQ(in.size(), 9u);  // the argument is not modified
}

TEST(BuildTest, Wslenv) {
  struct Case {
    List in;
    std::optional<::sdk::block::Identity> identity;
    std::string want;
  };
  const ::sdk::block::Identity id{::sdk::apitypes::NewSessionID(), ::sdk::apitypes::NewBlockID()};
  // In the first case the token's entry is dropped and colorterm already counts as COLORTERM, so
  // that name is not added twice. In the second the later of two spellings wins, and in the third
  // an empty value leaves no leading colon.
  const Case cases[] = {
      {{"WSLENV=OSC7577_TOKEN/u:FOO/p:colorterm"}, id,
       "WSLENV=FOO/p:colorterm:TERM_PROGRAM:TERM_PROGRAM_VERSION:JOV_BLOCK"},
      {{"WSLENV=A", "wslenv=B"}, std::nullopt, "WSLENV=B:COLORTERM:TERM_PROGRAM:TERM_PROGRAM_VERSION"},
      {{"WSLENV="}, std::nullopt, "WSLENV=COLORTERM:TERM_PROGRAM:TERM_PROGRAM_VERSION"},
  };
  for (const auto& c : cases) {
    List out = Build(c.in, {}, "xterm-jov", c.identity, "tok");
    EXPECT_EQ(out.back(), c.want);
    EXPECT_EQ(Get(out, "TERM"), "xterm-jov");
    EXPECT_EQ(Get(out, "OSC7577_TOKEN"), "tok");
    EXPECT_EQ(Get(out, "JOV_BLOCK"),
              c.identity ? std::optional<std::string>(c.identity->BlockID.String()) : std::nullopt);
  }
}

}  // namespace
}  // namespace blocks::terminal::internal::termenv
