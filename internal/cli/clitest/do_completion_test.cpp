// jov do's completion in real shells, through the scripts the program
// prints: .lua files with no server (and none started), action names with
// their titles and KEY= suggestions from a fake server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/exec/exec.h"
#include "base/text/format.h"
#include "internal/cli/clitest/clitest.h"

// Completes `jov do` command lines in bash, fish and, where available, zsh. doShell prepares a
// home with a work directory as the place to complete from; its Bash and Fish methods turn a
// command line into a shell script and pass it to Run, which returns what the shell printed. The
// first test has no server and looks at files and side effects, the second compares action names
// and argument keys with a fake keymap.
extern char** environ;

namespace internal::cli::clitest {
namespace {

class doShell {
 public:
  doShell() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "jov-do-complete-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    std::filesystem::create_symlink(JOV_BINARY, dir_ + "/jov");
    std::filesystem::create_directories(dir_ + "/work/sub");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // shell looks at it. notes.txt is there to show that other extensions are filtered out.
    std::ofstream(dir_ + "/work/layout.lua") << "return 1\n";
    std::ofstream(dir_ + "/work/notes.txt") << "x\n";
  }
  ~doShell() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

  std::string Run(const std::string& server, std::vector<std::string> args) {
    base::Cmd cmd = base::Command(args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
    std::vector<std::string> env;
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
    // A pending autostart setting must not start a server nor warn.
    env.push_back("JOV_AUTOSTART=maybe");
    if (!server.empty()) env.push_back("JOV_SERVER=" + server);
    cmd.env = std::move(env);
    // File completion looks in the working directory, so the shells start beside layout.lua and
    // notes.txt. jov.fish is written one level up to keep this directory unchanged.
    cmd.dir = dir_ + "/work";
    std::string out;
    cmd.stdout_ = base::Stream::Capture(&out);
    cmd.stderr_ = base::Stream::Capture(&out);
    EXPECT_FALSE(cmd.Run()) << out;
    return out;
  }

  // Completes the last of words, which must not be empty; pass "" as the last word to complete a
  // new one. {"do", "de"} gives COMP_LINE='jov do de', COMP_WORDS=(jov 'do' 'de'), COMP_CWORD=2
  // and the call _jov jov 'de' 'do'. Words are quoted but not escaped, so they must not contain a
  // single quote.
  std::string Bash(const std::string& server, const std::vector<std::string>& words) {
    std::string line = "jov", array = "jov";
    for (const std::string& w : words) {
      line += " " + w;
      array += " '" + w + "'";
    }
    // Doubled braces are fmt's escape for the shell's own. words.size() serves as COMP_CWORD
    // because index 0 is jov itself.
    const std::string script = fmt::format(
        // bash-completion turns extglob on; the file filter's pattern needs it.
        "shopt -s extglob\n"
        "source <(jov completion bash)\n"
        "COMP_LINE='{0}'; COMP_POINT=${{#COMP_LINE}}; COMP_TYPE=63\n"
        "COMP_WORDS=({1}); COMP_CWORD={2}; COMPREPLY=()\n"
        "_jov jov '{3}' '{4}'\n"
        "printf '%s\\n' \"${{COMPREPLY[@]}}\"",
        line, array, words.size(), words.back(), words.size() >= 2 ? words[words.size() - 2] : "jov");
    return Run(server, {"/usr/bin/bash", "-c", script});
  }
  // line is the whole command line and ends in a space to ask for a new word. It stands between
  // single quotes, so it must not contain one.
  std::string Fish(const std::string& server, const std::string& line) {
    EXPECT_EQ(Run(server, {"/usr/bin/bash", "-c", "jov completion fish > ../jov.fish"}), "");
    return Run(server, {"/usr/bin/fish", "--no-config", "-c", "source ../jov.fish; complete -C '" + line + "'"});
  }

 private:
  std::string dir_;
};

// Where either program is missing, the zsh parts are skipped and the tests can still pass.
bool doHasZsh() { return std::filesystem::exists("/usr/bin/zsh") && std::filesystem::exists("/usr/bin/tmux"); }

TEST(DoCompletion, NoServerOffersLuaFilesAndStartsNothing) {
  doShell sh;
  const std::string bash = sh.Bash("", {"do", ""});
  EXPECT_NE(bash.find("layout.lua"), std::string::npos) << bash;
  EXPECT_EQ(bash.find("notes.txt"), std::string::npos) << bash;
  // fish and zsh hand the file filter to the shell's own file completion;
  // what matters here is that asking starts nothing.
  (void)sh.Fish("", "jov do ");
  if (doHasZsh()) {
    (void)sh.Run("", {"/usr/bin/bash", JOV_TEST_SOURCE_DIR "/testdata/complete_line_zsh.sh", JOV_BINARY, sh.dir(),
                      "jov do "});
  }
  // Nothing was started: no socket, lock or log below the runtime directory.
  for (const auto& e : std::filesystem::directory_iterator(sh.dir() + "/run")) {
    // Only a socket or an entry named jov counts as started; anything else in the directory is
    // tolerated.
    EXPECT_FALSE(e.is_socket() || e.path().filename() == "jov") << "something was started: " << e.path();
  }
  EXPECT_FALSE(std::filesystem::exists(sh.dir() + "/.local/state/jov")) << "a server log was written";
}

TEST(DoCompletion, ActionsWithTitlesAndKeys) {
  Fake fake;
  // dev_layout declares two argument properties and deploy none, so one reply serves both the name
  // and the key cases.
  fake.SetReplies({{"client.keymap",
                    R"({"bindings":[],"actions":[{"name":"dev_layout","kind":"lua","title":"Dev Layout","args":{"properties":{"branch":{},"layout":{}}}},)"
                    R"({"name":"deploy","kind":"lua","title":"Deploy"}]})"}});
  doShell sh;
  // Bash keeps the order of the reply and pads names to the longest: dev_layout has 10 letters, so
  // deploy gets 6 spaces.
  EXPECT_EQ(sh.Bash(fake.SocketPath(), {"do", "de"}), "dev_layout  (Dev Layout)\ndeploy      (Deploy)\n");
  // branch already has a value on the line, so only layout= is left to offer.
  EXPECT_EQ(sh.Bash(fake.SocketPath(), {"do", "dev_layout", "branch=x", ""}), "layout=\n");
  // Here deploy comes first, unlike in bash, because fish sorts its candidates.
  EXPECT_EQ(sh.Fish(fake.SocketPath(), "jov do de"), "deploy\tDeploy\ndev_layout\tDev Layout\n");
  EXPECT_EQ(sh.Fish(fake.SocketPath(), "jov do dev_layout "), "branch=\nlayout=\n");
  if (doHasZsh()) {
    const std::string screen = sh.Run(fake.SocketPath(), {"/usr/bin/bash", JOV_TEST_SOURCE_DIR "/testdata/complete_line_zsh.sh",
                                                          JOV_BINARY, sh.dir(), "jov do de"});
    EXPECT_NE(screen.find("Dev Layout"), std::string::npos) << screen;
    EXPECT_NE(screen.find("deploy"), std::string::npos) << screen;
  }
  for (const Call& c : fake.Calls()) EXPECT_EQ(c.method, "client.keymap");
  // Waits for connections still being served, then expects WebSocket's normal closure.
  EXPECT_EQ(fake.LastClientClose(), 1000);
}

}  // namespace
}  // namespace internal::cli::clitest
