/*
 * Checks the path rules, the state-root claim and the unreachable-server messages by calling them
 * with a DirEnv whose lookups are replaced. FakeEnv builds the closed environment that most tests
 * start from, and the fixtures add a temporary directory where real modes, links and files matter.
 * Tests with many inputs walk a table of rows, where an expected text starting with an exclamation
 * mark means an error. StateRoot also serves the error-message test at the end, which needs only
 * its directory.
 */
#include "internal/server/lifecycle/dirs.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/files.h"

namespace internal::server::lifecycle {
namespace {

// Nothing of the machine's own: no /run/user and a temporary directory that
// does not exist, so a fallback can only fail.
DirEnv FakeEnv(std::map<std::string, std::string> vars, uint32_t uid = 1000) {
  // try_emplace leaves a TMPDIR given by the caller alone, which is how FallbackRuntimeRoot
  // directs the fallback into its own directory.
  vars.try_emplace("TMPDIR", "/nonexistent-jov-dirs-test");
  DirEnv env;
  // The map is captured by value, so the DirEnv stays usable after FakeEnv returns. A name missing
  // from the map reads as unset and is not looked up in the process's environment.
  env.getenv = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.run_user = "/nonexistent-jov-dirs-test/run/user";
  env.uid = uid;
  return env;
}

// The rows follow the order of precedence: the argument beats JOV_RUNTIME_DIR, which beats
// XDG_RUNTIME_DIR. An empty JOV_RUNTIME_DIR counts as unset, and a relative XDG_RUNTIME_DIR is
// passed over, so that row ends in the failing fallback. Only the XDG choice gets "/jov" appended;
// an explicit directory is used as given, after cleaning.
TEST(RuntimeRoot, Choices) {
  struct Case {
    std::string dir;
    std::map<std::string, std::string> vars;
    std::string want;  // starts with "!": the start of the error
  } cases[] = {
      {"a/../b", {}, "b"},
      {"/x//y/", {{"JOV_RUNTIME_DIR", "/other"}}, "/x/y"},
      {"", {{"JOV_RUNTIME_DIR", "/rt/./d/"}}, "/rt/d"},
      {"", {{"JOV_RUNTIME_DIR", ""}, {"XDG_RUNTIME_DIR", "/run/user/7"}}, "/run/user/7/jov"},
      {"", {{"XDG_RUNTIME_DIR", "relative"}},
       "!no XDG runtime directory available, and making /nonexistent-jov-dirs-test/jov-1000 in its place failed: "},
      {"", {}, "!no XDG runtime directory available, and making /nonexistent-jov-dirs-test/jov-1000"},
  };
  for (const auto& c : cases) {
    auto got = RuntimeRoot(c.dir, FakeEnv(c.vars));
    if (c.want[0] == '!') {
      ASSERT_FALSE(got.has_value()) << c.dir;
      // Only the start is compared, because the text after it gives the reason the directory could
      // not be made.
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(1))) << got.error().message();
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.dir << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Without XDG_RUNTIME_DIR: the account's /run/user directory when it is
// plainly its own, else a private directory in the temporary directory,
// which is made, and refused when anything about it could let another
// account in. The uid seam stands for "another account" without root.
class FallbackRuntimeRoot : public ::testing::Test {
 protected:
  // mkdtemp writes the generated name over the X characters, so the template has to be a writable
  // array and not a string literal.
  void SetUp() override {
    char t[] = "/tmp/jov-rtroot-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    ASSERT_EQ(::mkdir((dir_ + "/run").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ + "/tmp").c_str(), 01777), 0);
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }
  DirEnv Env(uint32_t uid) {
    // The trailing slash is deliberate: the expected paths have a single slash before "jov-UID",
    // so the root must come out cleaned.
    DirEnv env = FakeEnv({{"TMPDIR", dir_ + "/tmp/"}}, uid);
    env.run_user = dir_ + "/run";
    return env;
  }
  std::string dir_;
};

TEST_F(FallbackRuntimeRoot, Choices) {
  // Everything the test creates belongs to the effective user. Passing other as the uid therefore
  // makes those same directories look foreign: with me = 1000, uid 5242 finds /run/5242 owned by
  // 1000, falls back to tmp/jov-5242, and is refused there too.
  const uint32_t me = ::geteuid();
  const uint32_t other = me + 4242;
  const std::string run = dir_ + "/run/" + std::to_string(me);
  const std::string tmp = dir_ + "/tmp/jov-" + std::to_string(me);
  const std::string tmp_other = dir_ + "/tmp/jov-" + std::to_string(other);
  // Rows that need a mode open to others set it with chmod after mkdir, since the umask could
  // strip bits from the mode given to mkdir. A bad directory under run only leads to the fallback,
  // while a bad one under tmp is an error, as there is nothing further to fall back to.
  struct Case {
    std::string name;
    std::function<void()> setup;
    uint32_t uid;
    std::string want;  // starts with "!": a piece of the error
    std::string made;  // a directory the call leaves with mode 0700
  } cases[] = {
      {"run user dir fine", [&] { ::mkdir(run.c_str(), 0700); }, me, run + "/jov", ""},
      {"run user dir of another account",
       [&] { ::mkdir((dir_ + "/run/" + std::to_string(other)).c_str(), 0700); }, other, "!" + tmp_other, ""},
      {"run user dir too open", [&] { ::mkdir(run.c_str(), 0700); ::chmod(run.c_str(), 0750); }, me, tmp, tmp},
      {"run user dir is a link", [&] { ::mkdir((dir_ + "/real").c_str(), 0700); ::symlink((dir_ + "/real").c_str(), run.c_str()); },
       me, tmp, tmp},
      {"tmp dir made", [] {}, me, tmp, tmp},
      {"tmp dir already there", [&] { ::mkdir(tmp.c_str(), 0700); }, me, tmp, tmp},
      {"tmp dir is a link",
       [&] { ::mkdir((dir_ + "/real").c_str(), 0700); ::symlink((dir_ + "/real").c_str(), tmp.c_str()); }, me,
       "!" + tmp + ", which Jov uses in its place, is a symbolic link. Remove it", ""},
      {"tmp dir is a file", [&] { std::ofstream(tmp) << "x"; }, me, "!is not a directory", ""},
      {"tmp dir of another account", [&] { ::mkdir(tmp_other.c_str(), 0700); }, other,
       "!belongs to user ID " + std::to_string(me) + ", not to this account (user ID " + std::to_string(other) + ")",
       ""},
      {"tmp dir too open", [&] { ::mkdir(tmp.c_str(), 0700); ::chmod(tmp.c_str(), 0755); }, me,
       "!has mode 0755, which lets other accounts in. Run \"chmod 700 " + tmp + "\"", ""},
  };
  // All rows share one fixture directory, so run, tmp and real are cleared before each setup.
  // Otherwise the tmp directory made by one row would still be there for "tmp dir made", and mkdir
  // or symlink in later rows would fail unnoticed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)std::system(("rm -rf " + dir_ + "/run/* " + dir_ + "/tmp/* " + dir_ + "/real").c_str());
    c.setup();
    auto got = RuntimeRoot("", Env(c.uid));
    if (c.want[0] == '!') {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_NE(got.error().message().find(c.want.substr(1)), std::string::npos) << got.error().message();
      // Each refusal also has to open with why the fallback was tried at all, whatever the
      // specific reason that follows.
      EXPECT_TRUE(got.error().message().starts_with("no XDG runtime directory available, and ")) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // The row that uses the run directory leaves made empty, since there the result is just a path
    // with "/jov" appended.
    if (!c.made.empty()) {
      // lstat does not follow links, so a symbolic link at this path would fail the directory
      // check and not pass on its target's behalf.
      struct stat st {};
      ASSERT_EQ(::lstat(c.made.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The mask 07777 takes in the set-ID and sticky bits as well, so the mode must be exactly
      // 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // The client and the server it starts must find the same directory.
    EXPECT_EQ(*RuntimeRoot("", Env(c.uid)), *got);
  }
}

TEST_F(FallbackRuntimeRoot, MadePrivateUnderAnOpenUmask) {
  // With a umask of 0 the kernel removes nothing from the requested mode, so a directory created
  // with wider permissions would show here. The old umask is restored before the first assertion,
  // because a failing ASSERT returns at once and would leave 0 in force for later tests.
  const mode_t old = ::umask(0);
  auto got = RuntimeRoot("", Env(::geteuid()));
  ::umask(old);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // This second call meets the directory the first one made, and must accept it and build the
  // socket path on the same root.
  auto ep = defaultEndpoint("", Env(::geteuid()));
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->Address(), *got + "/server.sock");
}

TEST(DefaultEndpoint, TheAccountSocketInItsRuntimeRoot) {
  auto env = FakeEnv({{"XDG_RUNTIME_DIR", "/run/user/1000"}});
  auto ep = defaultEndpoint("", env);
  ASSERT_TRUE(ep.has_value()) << ep.error().message();
  EXPECT_TRUE(ep->IsUnix());
  EXPECT_EQ(ep->String(), "unix:///run/user/1000/jov/server.sock");
  // An explicit directory wins over XDG_RUNTIME_DIR and gets no "/jov": "/tmp/a/../rt" is cleaned
  // to "/tmp/rt", and the socket sits directly in it.
  auto other = defaultEndpoint("/tmp/a/../rt", env);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Address(), "/tmp/rt/server.sock");
  // Two spellings of one directory must give equal endpoints, since the runtime paths are named by
  // the endpoint's hash.
  EXPECT_EQ(*defaultEndpoint("/tmp/rt/", env), *other);
  // With neither a usable XDG directory nor a temporary one, the error of RuntimeRoot comes
  // through with its opening intact.
  auto none = defaultEndpoint("", FakeEnv({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("no XDG runtime directory available")) << none.error().message();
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
  // Separate lock files mean that starting a server on one endpoint does not wait for a start on
  // another.
  EXPECT_NE(pa->start_lock, pb->start_lock);
  auto agent = AgentSocketDir("", a, env);
  ASSERT_TRUE(agent.has_value());
  // The agent directory uses only the first 8 characters of the hash and lies under "agent",
  // beside "servers" and not inside it.
  EXPECT_EQ(*agent, "/run/user/1000/jov/agent/" + a.hash().substr(0, 8));
}

// A relative XDG_STATE_HOME is ignored, not joined to anything, so "rel" with HOME "/h/" gives
// "/h/.local/state/jov". Without HOME as well there is nothing left to choose, and the call fails.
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
  // Unlike the variable, a relative argument is accepted and resolved. The result depends on the
  // directory the test runs in, so only its leading slash and its ending are checked.
  auto rel = sharedStateRoot("rel/dir", FakeEnv({}));
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->front(), '/');
  EXPECT_TRUE(rel->ends_with("/rel/dir"));
}

TEST(ServerEnv, UnparsableIsIgnored) {
  EXPECT_FALSE(serverEnvEndpoint(FakeEnv({})).has_value());
  EXPECT_FALSE(serverEnvEndpoint(FakeEnv({{"JOV_SERVER", ""}})).has_value());
  // A value that does not parse gives the same nullopt as an unset variable, so the caller gets no
  // error from here.
  EXPECT_FALSE(serverEnvEndpoint(FakeEnv({{"JOV_SERVER", "ftp://x"}})).has_value());
  auto got = serverEnvEndpoint(FakeEnv({{"JOV_SERVER", "/tmp/s.sock"}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "/tmp/s.sock");
  EXPECT_TRUE(got->second.IsUnix());
  // The prefix changes the message but keeps the wrapped error reachable, so identity tests with
  // base::Is still work.
  base::Error wrapped = WrapServerEnvError(ErrNotRunning);
  EXPECT_EQ(wrapped.message(), "JOV_SERVER: jov server is not running");
  EXPECT_TRUE(base::Is(wrapped, ErrNotRunning));
}

}  // namespace
}  // namespace internal::server::lifecycle

namespace internal::server::lifecycle {
namespace {

class StateRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jov-state-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }
  // Gives the process a chosen machine key, so a test can act as the owner or as another machine.
  DirEnv KeyEnv(std::string key) {
    DirEnv env = FakeEnv({});
    env.machine_key = [key] { return key; };
    return env;
  }
  // Directory iteration has no defined order, so the names are sorted to compare equal to a fixed
  // list. Subdirectories are listed but not entered.
  std::vector<std::string> Files(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(StateRoot, OwnerFileDecides) {
  // Only the first line counts, with surrounding blanks removed: "  k1  \nother\n" still names k1.
  // An owner file that is empty or blank makes nobody a guest; only a different key does.
  struct Case {
    std::optional<std::string> owner;  // nullopt: no file
    bool guest;
  } cases[] = {
      {"k1\n", false}, {"  k1  \nother\n", false}, {"", false}, {" \n\t", false}, {"k2\n", true}, {std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets a path of its own, because the decision is kept per shared root and key; a
    // reused path could return the answer of an earlier row.
    std::string shared = dir_ + "/case" + std::to_string(n++);
    if (c.owner) {
      std::filesystem::create_directories(shared);
      // The temporary stream is closed at the end of this statement, so the content is written
      // before ResolveStateRoot reads it.
      std::ofstream(shared + "/machine-owner") << *c.owner;
    }
    auto info = ResolveStateRoot(shared, KeyEnv("k1"));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->Guest, c.guest) << shared;
    EXPECT_EQ(info->Shared, shared);
    EXPECT_EQ(info->Root, c.guest ? shared + "/machines/k1" : shared);
    if (!c.owner) {
      // A fresh root is claimed: the key and one newline, no temporary left.
      EXPECT_EQ(Files(shared), (std::vector<std::string>{"machine-owner"}));
      EXPECT_EQ(*base::ReadFile(shared + "/machine-owner"), "k1\n");
    }
  }
  // Without a machine key there is nothing to claim with: the shared root is used as it is and no
  // owner file appears.
  auto empty_key = ResolveStateRoot(dir_ + "/nokey", KeyEnv(""));
  ASSERT_TRUE(empty_key.has_value());
  EXPECT_EQ(empty_key->Root, dir_ + "/nokey");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nokey/machine-owner"));

  auto ep = *ParseEndpoint("/tmp/x.sock");
  // Row 4 is the one owned by k2, so k1 is a guest there and its log goes below machines/k1, not
  // into the shared servers directory.
  auto log = logPathFor(dir_ + "/case4", ep, KeyEnv("k1"));
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(*log, dir_ + "/case4/machines/k1/servers/" + ep.hash() + ".log");
}

TEST_F(StateRoot, ProcessesWithDifferentKeysRaceOneOwns) {
  // Every round uses a new directory, since a root that already has an owner leaves nothing to
  // race for.
  for (int round = 0; round < 5; ++round) {
    std::string shared = dir_ + "/race" + std::to_string(round);
    std::vector<pid_t> kids;
    for (int i = 0; i < 4; ++i) {
      // Separate processes are needed because the decision is remembered within a process. The
      // child reports through its exit status, 0 for owner, 1 for guest and 2 for an error, and
      // leaves with _exit so that it runs neither the fixture's TearDown, which would delete the
      // directory under its siblings, nor the rest of the tests.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        DirEnv env = FakeEnv({});
        env.machine_key = [i] { return "key" + std::to_string(i); };
        auto info = ResolveStateRoot(shared, env);
        ::_exit(!info ? 2 : info->Guest ? 1 : 0);
      }
      kids.push_back(pid);
    }
    int owners = 0, guests = 0;
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      // A status of 2 adds to neither count, so a child that failed shows up as a total below
      // four.
      owners += WEXITSTATUS(status) == 0;
      guests += WEXITSTATUS(status) == 1;
    }
    EXPECT_EQ(owners, 1);
    EXPECT_EQ(guests, 3);
    auto owner = readMachineOwner(shared);
    ASSERT_TRUE(owner.has_value());
    EXPECT_TRUE(owner->starts_with("key"));
    // The three losers must have removed whatever they wrote for their attempt, and resolving as a
    // guest does not itself create the machines directory.
    EXPECT_EQ(Files(shared), (std::vector<std::string>{"machine-owner"}));
  }
}

TEST(SharedServerGroup, LookupOrJov) {
  DirEnv hang;
  // The lookup takes 1 s and would return "late", so waiting for it would fail both checks. The
  // 900 ms limit lies between the 250 ms wait and the 1 s sleep, leaving room for a slow host.
  hang.group_owner = [](const std::string&) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return std::string("late");
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sharedServerGroup("/run/jov", hang), "jov");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  DirEnv empty;
  // An empty answer counts as no answer and gives the default name.
  empty.group_owner = [](const std::string&) { return std::string(); };
  EXPECT_EQ(sharedServerGroup("/run/jov", empty), "jov");

  DirEnv named;
  // Answers only for the exact directory, which shows that the path reaches the lookup unchanged.
  named.group_owner = [](const std::string& d) { return d == "/run/jov" ? std::string("jovusers") : std::string(); };
  EXPECT_EQ(sharedServerGroup("/run/jov", named), "jovusers");
  // The real lookup names the group of "/" (root on every test host).
  EXPECT_EQ(sharedServerGroup("/"), "root");
}

}  // namespace
}  // namespace internal::server::lifecycle

namespace internal::server::lifecycle {
namespace {

TEST_F(StateRoot, UnreachableExplanations) {
  std::string sys = dir_ + "/sys/server.sock";
  DirEnv env = FakeEnv({});
  env.system_socket = sys;
  env.group_owner = [](const std::string&) { return std::string("jovusers"); };
  auto personal = *ParseEndpoint("/run/user/1000/jov/server.sock");
  // The errno is wrapped once, as a dial error would be, so the code under test has to find it
  // through the chain of causes.
  base::Error refused = base::Errorf("dial unix: {}", base::Error(base::MakeError<base::ErrnoError>(ECONNREFUSED)));

  // No shared socket: not running, joined with the dial error.
  base::Error plain = unreachableError(refused, false, personal, env);
  EXPECT_TRUE(base::Is(plain, ErrNotRunning));
  EXPECT_TRUE(base::Is(plain, refused));
  EXPECT_EQ(plain.message(), "jov server is not running\n" + refused.message());

  std::filesystem::create_directories(dir_ + "/sys");
  // An ordinary file is enough to stand for the shared server: the suggestion rests on the path
  // being there, not on anything answering at it.
  std::ofstream(sys) << "";
  base::Error shared = unreachableError(refused, false, personal, env);
  ASSERT_NE(base::As<NoPersonalServerError>(shared), nullptr);
  EXPECT_TRUE(base::Is(shared, ErrNotRunning));
  EXPECT_TRUE(base::Is(shared, refused));
  EXPECT_EQ(shared.message(),
            "no Jov server is running at /run/user/1000/jov/server.sock, which is your personal server. This machine "
            "also has a shared server, at " + sys + ".");
  // A configured server is not second-guessed.
  EXPECT_EQ(base::As<NoPersonalServerError>(unreachableError(refused, true, personal, env)), nullptr);

  base::Error perm = base::Errorf("dial unix: {}", base::Error(base::MakeError<base::ErrnoError>(EACCES)));
  // The endpoint dialed is the system socket itself, so the refusal is explained by group
  // membership, using the group that the faked lookup returns.
  base::Error denied = unreachableError(perm, false, *ParseEndpoint(sys), env);
  ASSERT_NE(base::As<AccessDeniedError>(denied), nullptr);
  EXPECT_EQ(denied.message(), "permission denied connecting to the shared Jov server at " + sys +
                                  ". Only members of the jovusers group can connect. To join it, run: sudo usermod "
                                  "--append --groups jovusers $USER, then log in again.");
  // The same refusal on the personal socket gets no group advice, and although the shared server's
  // file exists it is not suggested: lack of permission is reported as such.
  base::Error own = unreachableError(perm, false, personal, env);
  EXPECT_EQ(own.message(), "permission denied connecting to the Jov server at /run/user/1000/jov/server.sock: " +
                               perm.message());

  // A response, even a 500, proves that a server is running, so the error must come back
  // unchanged.
  base::Error answered = base::MakeError<sdk::apiclient::ResponseError>(500, "500 Internal Server Error", "");
  EXPECT_EQ(unreachableError(answered, false, personal, env), answered);

  // Root passes permission checks regardless of mode, so this part would prove nothing when run as
  // root. Mode 0 on the parent directory makes the socket impossible to look up, which must be
  // reported as a shared server this account may not use, not as none. The mode is put back before
  // any assertion can return, so that TearDown can delete the directory.
  if (::geteuid() != 0) {
    ::chmod((dir_ + "/sys").c_str(), 0);
    base::Error hidden = unreachableError(refused, false, personal, env);
    ::chmod((dir_ + "/sys").c_str(), 0700);
    auto* e = base::As<NoPersonalServerError>(hidden);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->SharedDenied);
    EXPECT_NE(hidden.message().find("Only members of the jovusers group can use it"), std::string::npos);
  }
}

}  // namespace
}  // namespace internal::server::lifecycle
