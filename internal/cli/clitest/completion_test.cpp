// --client completion in real shells, through the scripts the program
// prints, against the fake server of this process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/exec/exec.h"
#include "base/text/format.h"
#include "internal/cli/clitest/clitest.h"

// Runs the completion scripts of the built jov binary in real shells and compares what they offer
// with a canned reply. shellRun provides a temporary home and runs each shell as its own process,
// which learns of the fake server only through JOV_SERVER. A second test leaves that variable out
// and checks that completing neither prints nor starts anything. The last test is separate: it
// starts a real server process and calls it through the harness's hidden command.
extern char** environ;

namespace internal::cli::clitest {
namespace {

constexpr std::string_view kCompletionClient = "client:01a10d99-0c06-7795-bf67-798ce4c3c11e";

class shellRun {
 public:
  shellRun() {
    // mkdtemp replaces the X's in place, so dir_ may take the name only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "jov-complete-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/run");
    // The XDG base directory specification wants a runtime directory that only its owner can
    // access; create_directories alone would follow the umask.
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    // The printed scripts call plain `jov`; this link, found through PATH, makes that the binary
    // under test.
    std::filesystem::create_symlink(JOV_BINARY, dir_ + "/jov");
  }
  ~shellRun() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor, which
    // would end the test process.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

  // Runs program with args; its standard output. server empty: none.
  std::string Run(const std::string& server, std::vector<std::string> args) {
    // args holds the program first, then its arguments, so it must not be empty.
    base::Cmd cmd = base::Command(args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
    std::vector<std::string> env;
    // Settings of the account running the test are dropped, since a JOV_SERVER of its own would
    // defeat the runs without a server. The four names set again below would otherwise appear
    // twice.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      if (kv.starts_with("JOV_") || kv.starts_with("PATH=") || kv.starts_with("XDG_RUNTIME_DIR=") ||
          kv.starts_with("HOME=")) {
        continue;
      }
      env.emplace_back(kv);
    }
    env.push_back("PATH=" + dir_ + ":/usr/bin:/bin");
    env.push_back("HOME=" + dir_);
    env.push_back("XDG_RUNTIME_DIR=" + dir_ + "/run");
    env.push_back("JOV_AUTOSTART=maybe");
    if (!server.empty()) env.push_back("JOV_SERVER=" + server);
    cmd.env = std::move(env);
    cmd.dir = dir_;
    std::string out;
    cmd.stdout_ = base::Stream::Capture(&out);
    // Standard error lands in the same string, so a stray warning breaks the exact comparisons in
    // the tests.
    cmd.stderr_ = base::Stream::Capture(&out);
    EXPECT_FALSE(cmd.Run()) << out;
    return out;
  }

 private:
  std::string dir_;
};

// Sets by hand what bash sets before it calls a completion function. COMP_CWORD=2 is the index of
// the empty third word, and the function gets the command, the word to complete and the word
// before it.
const char* kBashLine = R"(source <(jov completion bash)
COMP_LINE='jov --client '; COMP_POINT=${#COMP_LINE}; COMP_TYPE=63
COMP_WORDS=(jov --client ''); COMP_CWORD=2; COMPREPLY=()
_jov jov '' --client
printf '%s\n' "${COMPREPLY[@]}")";

// The text is a format string: doubled braces become the JSON's single ones, and {0} puts the same
// client ID into all three candidates.
Reply ClientCompletions() {
  return fmt::format(
      R"({{"completions":[{{"value":"laptop","form":"label","target":{{"kind":"client","client_id":"{0}","where":"Jov app on laptop"}}}},)"
      R"({{"value":"term","form":"label","target":{{"kind":"client","client_id":"{0}","where":"cli"}}}},)"
      R"({{"value":"ipad","form":"label","target":{{"kind":"client","client_id":"{0}","where":"Jov app on ipad"}}}}]}})",
      kCompletionClient);
}

TEST(ClientCompletion, BashFishAndZshOfferTheAppClients) {
  Fake fake;
  fake.SetReplies({{"target.complete", ClientCompletions()}});
  shellRun sh;
  // term, whose place is "cli", must be left out. Descriptions line up two spaces after the
  // longest value: laptop has 6 letters, so ipad gets 4 spaces.
  EXPECT_EQ(sh.Run(fake.SocketPath(), {"/usr/bin/bash", "-c", kBashLine}),
            "laptop  (Jov app on laptop)\nipad    (Jov app on ipad)\n");
  // The script goes to a file in the working directory, dir_, where the next run sources it.
  EXPECT_EQ(sh.Run(fake.SocketPath(), {"/usr/bin/bash", "-c", "jov completion fish > jov.fish"}), "");
  EXPECT_EQ(sh.Run(fake.SocketPath(),
                   {"/usr/bin/fish", "--no-config", "-c", "source jov.fish; complete -C 'jov --client '"}),
            "ipad\tJov app on ipad\nlaptop\tJov app on laptop\n")
      << "fish sorts what it offers";
  if (std::filesystem::exists("/usr/bin/zsh") && std::filesystem::exists("/usr/bin/tmux")) {
    const std::string screen = sh.Run(fake.SocketPath(), {"/usr/bin/bash", JOV_TEST_SOURCE_DIR "/testdata/complete_zsh.sh",
                                                          JOV_BINARY, sh.dir()});
    EXPECT_NE(screen.find("laptop"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Jov app on laptop"), std::string::npos) << screen;
    EXPECT_NE(screen.find("ipad"), std::string::npos) << screen;
    // The screen is searched for substrings, so no other text on it may contain "term".
    EXPECT_EQ(screen.find("term"), std::string::npos) << screen;
  }
  for (const Call& c : fake.Calls()) EXPECT_EQ(c.method, "target.complete");
  // 1000 is WebSocket's normal closure: the completing process must close its connection properly,
  // not just exit.
  EXPECT_EQ(fake.LastClientClose(), 1000);
}

TEST(ClientCompletion, NoServerOffersStartsAndPrintsNothing) {
  shellRun sh;
  EXPECT_EQ(sh.Run("", {"/usr/bin/bash", "-c", kBashLine}), "\n") << "an empty reply: printf prints one line break";
  EXPECT_EQ(sh.Run("", {"/usr/bin/bash", "-c", "jov completion fish > jov.fish"}), "");
  EXPECT_EQ(sh.Run("", {"/usr/bin/fish", "--no-config", "-c", "source jov.fish; complete -C 'jov --client '"}), "");
  // Nothing was started: no socket, lock or log below the runtime directory.
  EXPECT_TRUE(std::filesystem::is_empty(sh.dir() + "/run")) << "something was started";
  EXPECT_FALSE(std::filesystem::exists(sh.dir() + "/.local/state/jov")) << "a server log was written";
}

}  // namespace
}  // namespace internal::cli::clitest

namespace internal::cli::clitest {
namespace {

TEST(RealServerBackend, ConnectsToJovServerRun) {
  RealServer server(JOV_BINARY);
  // ASSERT ends the test here, as the calls below need a server that answers.
  ASSERT_TRUE(server.ok()) << "jov server run did not answer";
  Result r = clitest::Run(server, {.args = {"__test", "connect"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "connected unix://" + server.SocketPath() + "\n");
  r = clitest::Run(server, {.args = {"__test", "call", "server.version"}});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace internal::cli::clitest
