// Program resume records through the built program: `jov server run` that
// saves sessions with a rule trusting "demo", a terminal made with `jov
// new`, the demo program typed into its shell with `jov send`, and its
// record read back with `jov block call ... program_resume_records`; and
// restarts of the server (a clean stop and kill -9) after which the
// terminal's own bash, zsh or nushell starts the trusted program once, while
// fish, a nushell that fails its check, a rule taken out and a server run as
// root each get the plain shell and the refusal's reason in the server's log.
//
// Program resume is off in a server that runs as root, so as root the
// server and its clients run as the unprivileged uid 65534.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kUnprivileged = 65534;

struct resumeRun {
  int status = -1;
  std::string out, err;
};

std::string slurpFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ResumeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovresumerec.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    for (const char* sub : {"/run", "/bin", "/state", "/config", "/logs"}) fs::create_directories(dir_ + sub);
    ::chmod((dir_ + "/run").c_str(), 0700);
    fs::copy_file(RESUME_DEMO, dir_ + "/bin/demo");
    ::chmod((dir_ + "/bin/demo").c_str(), 0755);
    fs::copy_file(RESUME_DEMO, dir_ + "/bin/resume-demo");
    ::chmod((dir_ + "/bin/resume-demo").c_str(), 0755);
    // A copy, not a link: the hook's relay knows the agent by its program's name.
    fs::copy_file(FAKE_AGENT, dir_ + "/bin/claude");
    ::chmod((dir_ + "/bin/claude").c_str(), 0755);
    // Linked or copied in, not named where it was built: the server and its
    // clients run as another account, which a build tree below a private
    // directory (a fresh temporary one, say) keeps out.
    jov_ = dir_ + "/bin/jov";
    std::error_code linkErr;
    fs::create_hard_link(JOV_BINARY, jov_, linkErr);
    if (linkErr) fs::copy_file(JOV_BINARY, jov_);
    ::chmod(jov_.c_str(), 0755);
    std::ofstream(dir_ + "/init.lua") << "jov.set(\"resume.trust.demo\", { command = { \"demo\" } })\n";
    // A login shell's profile sets PATH anew; the user's own files put the
    // test's programs back in front, as a person's would.
    std::ofstream(dir_ + "/.bash_profile") << "export PATH=\"$HOME/bin:$PATH\"\n";
    std::ofstream(dir_ + "/.zshrc") << "path=($HOME/bin $path)\nPS1='%% '\n";
    giveAway();
  }
  // As root, the test's files become the unprivileged account's.
  void giveAway() {
    if (::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(dir_)) {
        ASSERT_EQ(::lchown(e.path().c_str(), kUnprivileged, kUnprivileged), 0) << e.path();
      }
      ASSERT_EQ(::chown(dir_.c_str(), kUnprivileged, kUnprivileged), 0);
    }
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (::waitpid(server_, nullptr, WNOHANG) != server_) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(server_, SIGKILL);
          ::waitpid(server_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // argv as the unprivileged account when the test runs as root.
  std::vector<std::string> as(std::vector<std::string> argv) const {
    if (::geteuid() != 0 || asRoot_) return argv;
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::vector<std::string> env() const {
    return {"PATH=" + dir_ + "/bin:/usr/bin:/bin",
            "HOME=" + dir_,
            "SHELL=" + shell_,
            "RESUME_DEMO_LOG=" + dir_ + "/logs/demo.log",
            "RESUME_DEMO_VARS=TOOL_HOME",
            "TERM=xterm-256color",
            "XDG_RUNTIME_DIR=" + dir_ + "/run",
            "XDG_STATE_HOME=" + dir_ + "/state",
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "JOV_SERVER=" + dir_ + "/run/jov.sock",
            "JOV_AUTOSTART=false",
            "ASAN_OPTIONS=detect_leaks=0"};
  }
  resumeRun jov(std::vector<std::string> args) {
    args.insert(args.begin(), jov_);
    const std::string out = dir_ + "/logs/out." + std::to_string(++runs_), err = out + ".err";
    resumeRun r;
    jovproc::fileChild c;
    c.limit = 60s;
    c.outPath = out;
    c.errPath = err;
    pid_t pid = -1;
    if (jovproc::spawnChild(pid, as(args), env(),
                            {jovproc::devNull(0), {1, -1, out, O_WRONLY | O_CREAT | O_TRUNC},
                             {2, -1, err, O_WRONLY | O_CREAT | O_TRUNC}}) != 0) {
      return r;
    }
    c.pid = pid;
    r.status = c.wait();
    r.out = slurpFile(out);
    r.err = slurpFile(err);
    return r;
  }
  // argv in a mount namespace of its own whose /dev/null everyone may
  // write, where the machine's may not (some containers): the shells'
  // startup code sends its errors there, and fails where it cannot.
  std::vector<std::string> withWritableNull(std::vector<std::string> argv) const {
    struct stat null {};
    if (::geteuid() != 0 || (::stat("/dev/null", &null) == 0 && (null.st_mode & S_IWOTH) != 0)) return argv;
    const std::string node = dir_ + "/null";
    if (::access(node.c_str(), F_OK) != 0 && ::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) return argv;
    ::chmod(node.c_str(), 0666);
    std::vector<std::string> out = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                                    "/bin/sh", "-c", "mount --bind \"$0\" /dev/null && exec \"$@\"", node};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  void startServer() {
    log_ = dir_ + "/logs/server." + std::to_string(++serverRuns_) + ".log";
    ASSERT_EQ(jovproc::spawnChild(server_,
                                  withWritableNull(as({jov_, "server", "run", "--listen", dir_ + "/run/jov.sock",
                                                       "--state-dir", dir_ + "/state/jov", "--config",
                                                       dir_ + "/init.lua"})),
                                  env(),
                                  {jovproc::devNull(0), jovproc::devNull(1),
                                   {2, -1, log_, O_WRONLY | O_CREAT | O_TRUNC}}),
              0);
    for (int i = 0; i < 600; ++i) {
      if (jov({"ls", "-q"}).status == 0) return;
      if (::waitpid(server_, nullptr, WNOHANG) == server_) {
        server_ = -1;
        FAIL() << "the server ended: " << slurpFile(log_);
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never answered: " << slurpFile(log_);
  }
  // The records as the command prints them, once cond holds for them.
  std::string recordsWhen(const std::string& session, const std::string& block,
                          const std::function<bool(const std::string&)>& cond) {
    std::string last;
    for (int i = 0; i < 300; ++i) {
      resumeRun r = jov({"block", "call", "-s", session, "-b", block, "program_resume_records"});
      last = r.status == 0 ? r.out : "status " + std::to_string(r.status) + ": " + r.err;
      if (r.status == 0 && cond(r.out)) return r.out;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "last listing: " << last << "\nserver log:\n" << slurpFile(log_);
    return last;
  }

  // A new session's terminal: the session and the block.
  std::pair<std::string, std::string> newTerminal() {
    resumeRun r = jov({"new", "work"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string session = r.out.substr(0, r.out.find('\n'));
    r = jov({"block", "ls", "-s", session, "-q", "--short=false"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string block;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("block:")) block = l.substr(0, l.find_first_of(" \t"));
    }
    EXPECT_FALSE(block.empty()) << r.out;
    return {session, block};
  }
  // Types line and enter into the terminal.
  void type(const std::string& session, const std::string& block, const std::string& line) {
    if (!line.empty()) { ASSERT_EQ(jov({"send", "-s", session, "-b", block, line}).status, 0); }
    ASSERT_EQ(jov({"send-key", "-s", session, "-b", block, "enter"}).status, 0);
  }
  // The terminal's screen and scrollback once it shows want n times.
  std::string screenWith(const std::string& session, const std::string& block, const std::string& want, size_t n) {
    std::string last;
    for (int i = 0; i < 300; ++i) {
      last = jov({"capture", "-s", session, "-b", block}).out;
      size_t count = 0;
      for (size_t at = 0; (at = last.find(want, at)) != std::string::npos; at += want.size()) ++count;
      if (count >= n) return last;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "waiting for " << n << " times " << want << ":\n" << last << "\nserver log:\n" << slurpFile(log_);
    return last;
  }

  // Ends the server with sig and waits for it.
  void stopServer(int sig) {
    if (server_ <= 0) return;
    ::kill(server_, sig);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(server_, nullptr, WNOHANG) != server_) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the server did not stop";
        ::kill(server_, SIGKILL);
        ::waitpid(server_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    server_ = -1;
  }

  std::string dir_, log_, jov_;
  std::string shell_ = "/bin/sh";
  bool asRoot_ = false;
  pid_t server_ = -1;
  int runs_ = 0;
  int serverRuns_ = 0;
};

std::string compact(std::string s) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' && (i == 0 || s[i - 1] != '\\')) quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\n' || c == '\t' || c == '\r')) continue;
    out.push_back(c);
  }
  return out;
}

TEST_F(ResumeProcess, ATrustedReportIsListedChosenAndGoesWithItsProgram) {
  startServer();
  const auto [session, block] = newTerminal();
  ASSERT_FALSE(block.empty());

  EXPECT_EQ(compact(recordsWhen(session, block, [](const std::string&) { return true; })), R"({"records":[]})");

  ASSERT_EQ(jov({"send", "-s", session, "-b", block, dir_ + "/bin/demo"}).status, 0);
  ASSERT_EQ(jov({"send-key", "-s", session, "-b", block, "enter"}).status, 0);
  const std::string listed = compact(recordsWhen(
      session, block, [](const std::string& out) { return compact(out).find("\"trusted\":true") != std::string::npos; }));
  EXPECT_NE(listed.find(R"("program":"demo")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("chosen":true)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("trusted":true)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("rule":"demo")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("command":["demo"])"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("cwd":)"), std::string::npos) << listed;

  // A line ends the program; its record goes a moment later.
  ASSERT_EQ(jov({"send-key", "-s", session, "-b", block, "enter"}).status, 0);
  EXPECT_EQ(compact(recordsWhen(session, block,
                                [](const std::string& out) { return compact(out) == R"({"records":[]})"; })),
            R"({"records":[]})");
}

// The session-start hook of an agent in a Jov terminal, under the built-in
// rules: a stand-in for claude runs the hook line that setup installs, the
// hook prints its text and reports the agent's session through the relay,
// and the terminal lists the agent's resume command.
TEST_F(ResumeProcess, AnAgentsSessionStartHookReportsItsSession) {
  constexpr const char* kUUID = "5b0e8f8e-6a0f-4c55-9a8e-0c8b3c9f7d21";
  constexpr const char* kEnd = "HOOK-OUTPUT-END status=0";
  const std::string empty = R"({"records":[]})";
  startServer();
  const auto [session, block] = newTerminal();
  ASSERT_FALSE(block.empty());
  // The hook line that setup installs for claude. Where /dev/null is not
  // writable for the account that runs the server (some containers), its
  // redirection would fail before the hook starts, so the errors go to a
  // file instead.
  std::string discard = "/dev/null";
  struct stat null {};
  if (::geteuid() == 0 && (::stat("/dev/null", &null) != 0 || (null.st_mode & S_IWOTH) == 0)) {
    discard = dir_ + "/logs/hook.err";
  }
  type(session, block,
       "export PATH=" + dir_ + "/bin:$PATH FAKE_AGENT_HOOK=\"/bin/sh -c 'jov __internal session-start --agent "
       "claude 2>" + discard + " || true'\"");

  // An interactive session, then the same agent starting a new session
  // without an ID, which clears its record.
  type(session, block,
       std::string("FAKE_AGENT_INPUT='{\"session_id\":\"") + kUUID +
           "\"}' FAKE_AGENT_AGAIN= FAKE_AGENT_WAIT=1 claude --model opus");
  std::string screen = screenWith(session, block, kEnd, 1);
  EXPECT_NE(screen.find("You're running in a Jov terminal."), std::string::npos) << screen;
  EXPECT_NE(screen.find("JOV_BLOCK=" + block), std::string::npos) << screen;
  const std::string listed = compact(recordsWhen(
      session, block, [](const std::string& out) { return compact(out).find("\"rule\":\"claude\"") != std::string::npos; }));
  EXPECT_NE(listed.find(std::string(R"("command":["claude","--resume",")") + kUUID + R"(","--model","opus"])"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find(R"("trusted":true,"rule":"claude")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("program":"claude")"), std::string::npos) << listed;
  type(session, block, "");
  screenWith(session, block, kEnd, 2);
  EXPECT_EQ(compact(recordsWhen(session, block, [&](const std::string& out) { return compact(out) == empty; })),
            empty);
  type(session, block, "");

  // A print run is no session to resume.
  type(session, block,
       std::string("FAKE_AGENT_INPUT='{\"session_id\":\"") + kUUID + "\"}' FAKE_AGENT_WAIT=1 claude -p hi");
  screenWith(session, block, kEnd, 3);
  // The hook starts its report before its text and waits a moment for it,
  // so a record would show by now.
  EXPECT_EQ(compact(jov({"block", "call", "-s", session, "-b", block, "program_resume_records"}).out), empty);
  type(session, block, "");

  // Hook input that is never closed: the hook still ends, and its text arrives.
  type(session, block, "FAKE_AGENT_INPUT='{\"session_id\":' FAKE_AGENT_HOLD=1 claude");
  screenWith(session, block, kEnd, 4);
  screenWith(session, block, "JOV_BLOCK=" + block, 4);
}

// A trusted program brought back by a restart of the server, or refused
// with its reason, through the terminal's real shell.
class ResumeRestart : public ResumeProcess {
 protected:
  static constexpr const char* kUUID = "8f14e45f-ceea-4e7a-9a1b-2d3c4e5f6a7b";

  void SetUp() override {
    ResumeProcess::SetUp();
    // The file keeps its owner: it is rewritten, not made anew.
    std::ofstream(dir_ + "/init.lua", std::ios::trunc)
        << "jov.set(\"resume.trust.demo\", { command = { \"resume-demo\", \"--session\", jov.match.uuid } })\n";
  }

  std::vector<std::string> demoRuns() const {
    std::vector<std::string> out;
    std::istringstream in(slurpFile(dir_ + "/logs/demo.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return cond();
  }
  // Whether a block's committed state names the program's session. A
  // state.json alone is not saved: its generation directory is written
  // first and becomes the block's state only when snapshot.db records its
  // number, and a kill -9 between the two restarts from the generation
  // before it, which has no program.
  bool savedWithProgram() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_ + "/state", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() != "snapshot.db") continue;
      const fs::path snapshot = it->path().parent_path();
      for (const auto& [id, gen] : committedGenerations(it->path().string())) {
        const std::string uuid = id.starts_with("block:") ? id.substr(6) : id;
        const fs::path state = snapshot / "blocks" / uuid / std::to_string(gen) / "state.json";
        if (gen > 0 && slurpFile(state.string()).find(kUUID) != std::string::npos) return true;
      }
    }
    return false;
  }
  // The blocks' committed generations in a snapshot.db the server may have
  // open; none when it cannot be read.
  static std::vector<std::pair<std::string, int64_t>> committedGenerations(const std::string& db) {
    std::vector<std::pair<std::string, int64_t>> out;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(c, "SELECT id, state_gen FROM blocks", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          const unsigned char* id = sqlite3_column_text(st, 0);
          if (id != nullptr) out.emplace_back(reinterpret_cast<const char*>(id), sqlite3_column_int64(st, 1));
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(c);
    return out;
  }
  // The server's log line with msg, or empty.
  std::string logLine(const std::string& msg) const {
    std::istringstream in(slurpFile(log_));
    for (std::string l; std::getline(in, l);) {
      if (l.find(msg) != std::string::npos) return l;
    }
    return "";
  }

  // A new session's terminal as `jov new --json` names them.
  std::pair<std::string, std::string> newTerminalJSON() {
    resumeRun r = jov({"new", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto idAfter = [&](const std::string& prefix) {
      const size_t at = r.out.find("\"" + prefix);
      if (at == std::string::npos) return std::string();
      return r.out.substr(at + 1, r.out.find('"', at + 1) - at - 1);
    };
    const std::string session = idAfter("session:"), block = idAfter("block:");
    EXPECT_FALSE(session.empty() || block.empty()) << r.out;
    return {session, block};
  }

  // Starts resume-demo in a new terminal and waits until the terminal's
  // record trusts it and the server has saved it.
  std::pair<std::string, std::string> runTrustedDemo() {
    const auto [session, block] = newTerminalJSON();
    if (block.empty()) return {};
    type(session, block, std::string("resume-demo --session ") + kUUID);
    EXPECT_TRUE(waitFor([&] { return demoRuns().size() == 1; })) << slurpFile(log_);
    const std::string listed = compact(recordsWhen(session, block, [](const std::string& out) {
      return compact(out).find("\"rule\":\"demo\"") != std::string::npos;
    }));
    EXPECT_NE(listed.find(std::string(R"("command":["resume-demo","--session",")") + kUUID + R"("])"),
              std::string::npos)
        << listed;
    EXPECT_TRUE(waitFor([&] { return savedWithProgram(); })) << "the committed saved state never named the program";
    return {session, block};
  }

  // The shell answers at its prompt: bash, zsh and fish all join the
  // quoted parts, so only the output shows the joined word.
  void shellAnswers(const std::string& session, const std::string& block, const std::string& tag) {
    type(session, block, "echo " + tag + "-ab''cd");
    screenWith(session, block, tag + "-abcd", 1);
  }

  // A restart brings the program back once, through the shell of kind.
  void resumesOnce(const std::string& shell, const std::string& kind, int stopSignal) {
    if (!fs::exists(shell)) GTEST_SKIP() << "no " << shell;
    shell_ = shell;
    startServer();
    const auto [session, block] = runTrustedDemo();
    ASSERT_FALSE(block.empty());

    stopServer(stopSignal);
    startServer();
    ASSERT_TRUE(waitFor([&] { return demoRuns().size() >= 2; }))
        << slurpFile(log_) << "\nscreen:\n" << jov({"capture", "-s", session, "-b", block}).out;
    const std::vector<std::string> runs = demoRuns();
    ASSERT_EQ(runs.size(), 2u);
    const std::string args = std::string(" --session ") + kUUID;
    for (const auto& r : runs) EXPECT_TRUE(r.ends_with(args)) << r;
    EXPECT_NE(runs[0].substr(0, runs[0].find(' ')), runs[1].substr(0, runs[1].find(' ')));
    const std::string second = runs[1].substr(0, runs[1].find(' '));
    screenWith(session, block, "resume-demo " + second + " reported", 1);

    const std::string resumed = logLine("terminal: resuming saved program");
    EXPECT_NE(resumed.find("program=resume-demo"), std::string::npos) << resumed;
    EXPECT_NE(resumed.find("rule=demo"), std::string::npos) << resumed;
    EXPECT_NE(resumed.find("shell_kind=" + kind), std::string::npos) << resumed;
    EXPECT_NE(resumed.find("job=true"), std::string::npos) << resumed;
    EXPECT_EQ(logLine("did not start"), "");

    // The program ends on a line, and its shell is at its prompt.
    type(session, block, "");
    shellAnswers(session, block, "after");
    EXPECT_EQ(demoRuns().size(), 2u) << "started once";
    // The launcher took its job directory when it started the program.
    EXPECT_EQ(logLine("did not start"), "");
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/state", ec)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("resume-job-")) << e.path();
    }
  }

  // A restart starts the plain shell and logs why.
  void refuses(const std::function<void()>& beforeRestart, const std::string& fields) {
    startServer();
    const auto [session, block] = runTrustedDemo();
    ASSERT_FALSE(block.empty());
    stopServer(SIGTERM);
    if (beforeRestart) beforeRestart();
    if (asRoot_) {
      // A server keeps saved sessions only in directories of its own user.
      for (const auto& e : fs::recursive_directory_iterator(dir_ + "/state")) ::lchown(e.path().c_str(), 0, 0);
      ::chown((dir_ + "/state").c_str(), 0, 0);
    }
    startServer();
    ASSERT_TRUE(waitFor([&] { return !logLine("terminal: not resuming saved program").empty(); })) << slurpFile(log_);
    const std::string line = logLine("terminal: not resuming saved program, starting a shell");
    EXPECT_NE(line.find(fields), std::string::npos) << line;
    shellAnswers(session, block, "plain");
    EXPECT_EQ(demoRuns().size(), 1u);
    EXPECT_EQ(logLine("terminal: resuming saved program"), "");
  }
};

// nushell as scripts/install-deps installs it.
constexpr const char* kNu = "/usr/local/bin/nu";

// The same through nushell, whose launcher also sets the variable the rule
// keeps for the program alone, and leaves the program's status to the
// prompt.
class ResumeRestartNu : public ResumeRestart {
 protected:
  void SetUp() override {
    ResumeRestart::SetUp();
    ASSERT_TRUE(fs::exists(kNu)) << "nushell is missing: run scripts/install-deps as root, which installs it as "
                                 << kNu;
    shell_ = kNu;
    std::ofstream(dir_ + "/init.lua", std::ios::trunc)
        << "jov.set(\"resume.trust.demo\", { command = { \"resume-demo\", \"--session\", jov.match.uuid }, "
           "env = { TOOL_HOME = \"keep\" } })\n";
    fs::create_directories(dir_ + "/config/nushell");
    std::ofstream(dir_ + "/config/nushell/env.nu") << "";
    std::ofstream(dir_ + "/config/nushell/config.nu") << "$env.config.show_banner = false\n";
    giveAway();
  }

  void resumesOnce(int stopSignal) {
    // Words a shell would split, expand or quote, and text beyond ASCII.
    const std::string value = "two  spaces; 'q' \"d\" $x * \xc3\xa9";
    const std::string saved = std::string(" --session ") + kUUID + " TOOL_HOME=" + value;
    startServer();
    const auto [session, block] = newTerminalJSON();
    ASSERT_FALSE(block.empty());
    type(session, block, "$env.TOOL_HOME = r#'" + value + "'#");
    type(session, block, std::string("resume-demo --session ") + kUUID);
    ASSERT_TRUE(waitFor([&] { return demoRuns().size() == 1; })) << slurpFile(log_);
    EXPECT_TRUE(demoRuns()[0].ends_with(saved)) << demoRuns()[0];
    compact(recordsWhen(session, block, [](const std::string& out) {
      return compact(out).find("\"rule\":\"demo\"") != std::string::npos;
    }));
    ASSERT_TRUE(waitFor([&] { return savedWithProgram(); })) << "the committed saved state never named the program";

    stopServer(stopSignal);
    startServer();
    ASSERT_TRUE(waitFor([&] { return demoRuns().size() >= 2; }))
        << slurpFile(log_) << "\nscreen:\n" << jov({"capture", "-s", session, "-b", block}).out;
    const std::vector<std::string> runs = demoRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[1].ends_with(saved)) << runs[1];
    const std::string second = runs[1].substr(0, runs[1].find(' '));
    screenWith(session, block, "resume-demo " + second + " reported", 1);
    const std::string resumed = logLine("terminal: resuming saved program");
    EXPECT_NE(resumed.find("program=resume-demo rule=demo shell=nu shell_kind=nu job=true env=TOOL_HOME"),
              std::string::npos)
        << resumed;
    EXPECT_EQ(logLine("did not start"), "");
    EXPECT_EQ(logLine("cannot start saved programs"), "");

    // The program ends with status 7; nushell is at its prompt with that
    // status, without the program's variable, and the job directory is gone.
    type(session, block, "7");
    type(session, block, "print $\"after-status=($env.LAST_EXIT_CODE) left=('TOOL_HOME' in $env)\"");
    screenWith(session, block, "after-status=7 left=false", 1);
    EXPECT_EQ(demoRuns().size(), 2u) << "started once";
    EXPECT_EQ(logLine("did not start"), "");
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/state", ec)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("resume-job-")) << e.path();
    }
  }
};

TEST_F(ResumeRestartNu, ACleanStopBringsTheProgramBackOnceThroughNushell) { resumesOnce(SIGTERM); }

TEST_F(ResumeRestartNu, AKilledServerBringsTheProgramBackOnceThroughNushell) { resumesOnce(SIGKILL); }

// A nushell that does not run the launcher as it is written gets no job: a
// stand-in that prints only the program's line is refused, and the
// terminal starts it alone.
TEST_F(ResumeRestartNu, ANushellThatFailsItsCheckStartsAlone) {
  const std::string standIn = dir_ + "/bin/nu";
  std::ofstream(standIn) << "#!/bin/sh\n"
                            "case \"$*\" in *--execute*) echo 'jov-nu-probe *'; exit 0 ;; esac\n"
                            "exec /bin/sh \"$@\"\n";
  ::chmod(standIn.c_str(), 0755);
  giveAway();
  shell_ = standIn;
  refuses({}, "program=resume-demo reason=shell_unsupported shell=nu");
  EXPECT_NE(logLine("shell: this nushell cannot start saved programs"), "") << slurpFile(log_);
}

TEST_F(ResumeRestart, ACleanStopBringsTheProgramBackOnceThroughBash) { resumesOnce("/bin/bash", "bash", SIGTERM); }

TEST_F(ResumeRestart, AKilledServerBringsTheProgramBackOnceThroughZsh) { resumesOnce("/usr/bin/zsh", "zsh", SIGKILL); }

TEST_F(ResumeRestart, FishHasNoLauncherSoItsTerminalGetsAPlainShell) {
  if (!fs::exists("/usr/bin/fish")) GTEST_SKIP() << "no fish";
  shell_ = "/usr/bin/fish";
  refuses({}, "program=resume-demo reason=shell_unsupported shell=fish");
}

TEST_F(ResumeRestart, ARuleTakenOutBeforeTheRestartIsNotTrusted) {
  shell_ = "/bin/bash";
  refuses([&] { std::ofstream(dir_ + "/init.lua", std::ios::trunc) << "jov.set(\"resume.defaults\", false)\n"; },
          "program=resume-demo reason=not_trusted trust_reason=no_rule");
}

TEST_F(ResumeRestart, AServerRunAsRootDoesNotResume) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the server as root";
  shell_ = "/bin/bash";
  refuses([&] { asRoot_ = true; }, "program=resume-demo reason=program_resume_off");
}

}  // namespace
