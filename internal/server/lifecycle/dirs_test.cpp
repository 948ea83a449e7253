#include "internal/server/lifecycle/dirs.h"

#include <map>

#include <gtest/gtest.h>

namespace internal::server::lifecycle {
namespace {

DirEnv FakeEnv(std::map<std::string, std::string> vars, std::vector<std::string> dirs = {}, uint32_t uid = 1000) {
  DirEnv env;
  env.getenv = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.is_dir = [dirs](const std::string& p) { return std::find(dirs.begin(), dirs.end(), p) != dirs.end(); };
  env.uid = uid;
  return env;
}

TEST(RuntimeRoot, Choices) {
  struct Case {
    std::string dir;
    std::map<std::string, std::string> vars;
    std::vector<std::string> dirs;
    std::string want;  // starts with "!": the error
  } cases[] = {
      {"a/../b", {}, {}, "b"},
      {"/x//y/", {{"JOV_RUNTIME_DIR", "/other"}}, {}, "/x/y"},
      {"", {{"JOV_RUNTIME_DIR", "/rt/./d/"}}, {}, "/rt/d"},
      {"", {{"JOV_RUNTIME_DIR", ""}, {"XDG_RUNTIME_DIR", "/run/user/7"}}, {}, "/run/user/7/jov"},
      {"", {{"XDG_RUNTIME_DIR", "relative"}}, {"/run/user/1000"}, "/run/user/1000/jov"},
      {"", {}, {"/run/user/1000"}, "/run/user/1000/jov"},
      {"", {{"XDG_RUNTIME_DIR", "relative"}}, {}, "!no XDG runtime directory available"},
      {"", {}, {}, "!no XDG runtime directory available"},
  };
  for (const auto& c : cases) {
    auto got = RuntimeRoot(c.dir, FakeEnv(c.vars, c.dirs));
    if (c.want[0] == '!') {
      ASSERT_FALSE(got.has_value()) << c.dir;
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << c.dir << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DefaultEndpoint, TheAccountSocketInItsRuntimeRoot) {
  auto env = FakeEnv({{"XDG_RUNTIME_DIR", "/run/user/1000"}});
  auto ep = defaultEndpoint("", env);
  ASSERT_TRUE(ep.has_value()) << ep.error().message();
  EXPECT_TRUE(ep->IsUnix());
  EXPECT_EQ(ep->String(), "unix:///run/user/1000/jov/server.sock");
  auto other = defaultEndpoint("/tmp/a/../rt", env);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Address(), "/tmp/rt/server.sock");
  EXPECT_EQ(*defaultEndpoint("/tmp/rt/", env), *other);
  auto none = defaultEndpoint("", FakeEnv({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no XDG runtime directory available");
}

TEST(RuntimePaths, NamedByTheEndpointHash) {
  auto env = FakeEnv({{"XDG_RUNTIME_DIR", "/run/user/1000"}});
  auto a = *ParseEndpoint("/tmp/a.sock");
  auto b = *ParseEndpoint("/tmp/b.sock");
  auto pa = runtimePathsFor("", a, env);
  auto pb = runtimePathsFor("", b, env);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->start_lock, "/run/user/1000/jov/servers/" + a.hash() + "/start.lock");
  EXPECT_EQ(pa->runtime_file, "/run/user/1000/jov/servers/" + a.hash() + "/runtime.json");
  EXPECT_EQ(pa->ready_fifo, "/run/user/1000/jov/servers/" + a.hash() + "/ready.fifo");
  EXPECT_NE(pa->start_lock, pb->start_lock);
  auto agent = AgentSocketDir("", a, env);
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(*agent, "/run/user/1000/jov/agent/" + a.hash().substr(0, 8));
}

TEST(SharedStateRoot, Choices) {
  struct Case {
    std::string dir;
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {"/s//x/", {}, "/s/x"},
      {"", {{"XDG_STATE_HOME", "/st"}, {"HOME", "/h"}}, "/st/jov"},
      {"", {{"XDG_STATE_HOME", "rel"}, {"HOME", "/h/"}}, "/h/.local/state/jov"},
      {"", {{"HOME", "/h"}}, "/h/.local/state/jov"},
      {"", {}, "!no XDG state directory available"},
  };
  for (const auto& c : cases) {
    auto got = sharedStateRoot(c.dir, FakeEnv(c.vars));
    if (c.want[0] == '!') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  auto rel = sharedStateRoot("rel/dir", FakeEnv({}));
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->front(), '/');
  EXPECT_TRUE(rel->ends_with("/rel/dir"));
}

TEST(ServerEnv, UnparsableIsIgnored) {
  EXPECT_FALSE(serverEnvEndpoint(FakeEnv({})).has_value());
  EXPECT_FALSE(serverEnvEndpoint(FakeEnv({{"JOV_SERVER", ""}})).has_value());
  EXPECT_FALSE(serverEnvEndpoint(FakeEnv({{"JOV_SERVER", "ftp://x"}})).has_value());
  auto got = serverEnvEndpoint(FakeEnv({{"JOV_SERVER", "/tmp/s.sock"}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "/tmp/s.sock");
  EXPECT_TRUE(got->second.IsUnix());
  base::Error wrapped = WrapServerEnvError(ErrNotRunning);
  EXPECT_EQ(wrapped.message(), "JOV_SERVER: jov server is not running");
  EXPECT_TRUE(base::Is(wrapped, ErrNotRunning));
}

}  // namespace
}  // namespace internal::server::lifecycle
