// The commands that agents' hooks and skills run, through the built jov.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/jov/spawn_test_util.h"
#include "base/time.h"
#include "internal/jovskill/jovskill.h"
#include "internal/programresume/programresume.h"
#include "internal/tcc/tcc.h"

namespace {

// What one run of jov left. code stays -1 until the child is reaped; after that it is the exit
// status, or 128 plus the signal, so a child ended by SIGKILL gives 137.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Takes ownership of fd and closes it. The loop ends at end of file or a read error, and a pipe
// reaches end of file only when every copy of its write end is closed.
std::string ReadAllFd(int fd) {
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Runs the built jov with args in a home of its own, away from any server.
Ran Jov(const std::vector<std::string>& args) {
  // One home for the whole program, removed when it ends.
  static const struct ownHome {
    std::string path = [] {
      // mkdtemp writes the chosen name over the X's in place, so it needs this string's own
      // mutable buffer.
      std::string tmpl = (std::filesystem::temp_directory_path() / "jov-skillproc-XXXXXX").string();
      EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
      return tmpl;
    }();
    ~ownHome() {
      // With an error_code, a failed removal is ignored instead of throwing out of a destructor
      // while the program exits.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } ownHomeDir;
  const std::string& home = ownHomeDir.path;
  int out[2], err[2];
  // The child must not inherit these four descriptors. The copies that spawnChild dups onto 1 and
  // 2 don't carry O_CLOEXEC, so those alone survive the exec.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::vector<std::string> argv{JOV_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child gets exactly this list, plus TSAN_OPTIONS when the test has it. In an
  // AddressSanitizer build a leak in jov then shows as a nonzero exit code and text on stderr.
  const std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home,
                                        "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=1"};
  pid_t pid = 0;
  // The write ends are closed here right after the spawn. If the parent kept them open, neither
  // ReadAllFd below would ever see end of file.
  EXPECT_EQ(jovproc::spawnChild(pid, argv, env, {jovproc::devNull(0), {1, out[1]}, {2, err[1]}}), 0);
  ::close(out[1]);
  ::close(err[1]);
  Ran r;
  // Both pipes are drained at once. Reading one to its end first could deadlock, with the child
  // blocked on writing to the other, full pipe. The two threads fill different strings, so no lock
  // is needed, and the join comes before r is used.
  std::thread errReader([&] { r.err = ReadAllFd(err[0]); });
  r.out = ReadAllFd(out[0]);
  errReader.join();
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

TEST(InternalProcess, SkillPrintsTheGuide) {
  Ran r = Jov({"__internal", "skill", "--feature-session-naming=false"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, internal::jovskill::SkillOutput(false));
  EXPECT_EQ(r.err, "");

  // Without the flag the output must equal the variant for true, which makes session naming the
  // default.
  r = Jov({"__internal", "skill"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, internal::jovskill::SkillOutput(true));
}

TEST(InternalProcess, UnknownFlagsAndArgumentsAreTolerated) {
  // The bare group, an unknown flag with a value, and unknown words with a short flag must all
  // exit 0 in silence. The last argument labels a failure, so "x" points at the second case.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"__internal"}, {"__internal", "--some-flag", "x"}, {"__internal", "a", "b", "-z"}}) {
    const Ran r = Jov(args);
    EXPECT_EQ(r.code, 0) << args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_EQ(r.err, "") << args.back();
  }
  const Ran r = Jov({"__internal", "skill", "--new-flag", "extra", "-q"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, internal::jovskill::SkillOutput(true));
}

// The report has one line per item in the order of the arguments; no items give empty output and
// still exit 0.
TEST(InternalProcess, TCCPreflightReportsEveryItemUnknown) {
  Ran r = Jov({"__internal", "tcc-preflight", "camera", "microphone"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "camera unknown\nmicrophone unknown\n");
  r = Jov({"__internal", "tcc-preflight"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(InternalProcess, ThePreflightParentReadsTheChildsReport) {
  auto got = internal::tcc::PreflightInChild(base::Background(), JOV_BINARY, {"camera", "microphone"});
  // Stops the test here on an error, because *got may be read only when a value is there.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::map<std::string, internal::tcc::Status>{{"camera", internal::tcc::Status::kUnknown},
                                                               {"microphone", internal::tcc::Status::kUnknown}}));
}

TEST(InternalProcess, TheGroupIsHiddenFromHelp) {
  const Ran r = Jov({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("__internal"), std::string::npos);
}

// Jov gives the child /dev/null as input and pipes as outputs, so none of its standard descriptors
// is a terminal.
TEST(InternalProcess, SessionStartOutsideATerminalPrintsNothing) {
  const Ran r = Jov({"__internal", "session-start", "--agent", "claude", "--some-new-flag"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// A stand-in agent started on a pty of its own with a terminal's
// environment, the way a Jov terminal starts a program.
struct AgentRun {
  std::string screen;  // what the pty showed, "\r\n" made "\n"
  int code = -1;
  std::chrono::milliseconds took{};
  pid_t pid = -1;
};

class SessionStartProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "jov-sessionstart-proc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/home");
    // A copy, not a link: the relay knows the agent by its program's name.
    std::filesystem::copy_file(FAKE_AGENT, dir_ + "/bin/claude");
    ::chmod((dir_ + "/bin/claude").c_str(), 0755);
    std::filesystem::create_symlink(JOV_BINARY, dir_ + "/bin/jov");
    // run hands this token to the agent and reports passes the same one to Parse, so both must use
    // the same fixture.
    token_ = internal::programresume::NewToken();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // args is the whole argv, its first element included, but the program executed is the copy at
  // dir_/bin/claude whatever args[0] says.
  AgentRun run(const std::vector<std::string>& args, const std::string& input, bool hold = false) {
    AgentRun r;
    // O_NOCTTY keeps this pty from becoming the test's own controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const std::string replica = ::ptsname(master);
    // The hook line that setup installs for claude.
    const std::string hook = "/bin/sh -c 'jov __internal session-start --agent claude 2>/dev/null || true'";
    std::vector<std::string> env = {"PATH=" + dir_ + "/bin:/usr/bin:/bin", "HOME=" + dir_ + "/home",
                                    "XDG_RUNTIME_DIR=" + dir_, "JOV_BLOCK=B-e2e-0001",
                                    "JOV_SERVER=unix://" + dir_ + "/jov.sock", "OSC7577_TOKEN=" + token_,
                                    "FAKE_AGENT_HOOK=" + hook, "FAKE_AGENT_INPUT=" + input,
                                    "ASAN_OPTIONS=detect_leaks=1"};
    if (hold) env.push_back("FAKE_AGENT_HOLD=1");
    // These arrays point into args and env, so env must be complete by now: a later push_back
    // could move its strings and leave the pointers dangling. They are also built before the fork,
    // since allocating in the child of a threaded process can deadlock.
    std::vector<char*> av, ev;
    for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    const std::string program = dir_ + "/bin/claude";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      // After setsid the child leads a session without a terminal, so opening the replica without
      // O_NOCTTY makes it the controlling terminal. Opened before setsid, it would not.
      const int fd = ::open(replica.c_str(), O_RDWR);
      // 126 means the replica could not be opened, 127 below that execve failed.
      if (fd < 0) ::_exit(126);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (fd > 2) ::close(fd);
      ::execve(program.c_str(), av.data(), ev.data());
      ::_exit(127);
    }
    r.pid = pid;
    std::string raw;
    const auto deadline = start + std::chrono::seconds(60);
    for (;;) {
      pollfd p{master, POLLIN, 0};
      // Each poll gets only what is left of the 60 seconds, so steady output can't extend the run.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the agent and everything on the pty have gone
      raw.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(master);
    // The pty turns each "\n" written to it into "\r\n"; undoing that lets the tests search for
    // plain lines.
    for (size_t at; (at = raw.find("\r\n")) != std::string::npos;) raw.replace(at, 2, "\n");
    r.screen = std::move(raw);
    return r;
  }

  // run, again while no report shows: the hook waits at most 250 ms for
  // its report before it ends, which a loaded machine can overrun.
  AgentRun runReporting(const std::vector<std::string>& args, const std::string& input) {
    // Each attempt is a new process, so a test must compare against the pid of the run returned
    // here. After four silent attempts the last run is returned and the caller's count of reports
    // fails.
    AgentRun r;
    for (int attempt = 0; attempt < 4; ++attempt) {
      r = run(args, input);
      if (r.screen.find("\x1b]7577;") != std::string::npos) break;
    }
    return r;
  }

  // The reports on the screen, parsed with the terminal's token.
  std::vector<internal::programresume::Report> reports(const std::string& screen) const {
    std::vector<internal::programresume::Report> out;
    const std::string intro = "\x1b]7577;";
    for (size_t at = 0; (at = screen.find(intro, at)) != std::string::npos;) {
      const size_t end = screen.find("\x1b\\", at);
      if (end == std::string::npos) break;
      internal::programresume::Report r;
      // The text between intro and terminator goes to Parse. With the 7-byte intro at 10 and the
      // terminator at 40, that is 23 bytes from 17.
      const auto outcome = internal::programresume::Parse(screen.substr(at + intro.size(), end - at - intro.size()),
                                                          token_, base::Now(), std::chrono::hours(1), r);
      EXPECT_EQ(outcome, internal::programresume::OutcomeAccepted);
      out.push_back(r);
      // Searching on from the terminator, which lies past the intro just found, moves the loop
      // forward each time.
      at = end;
    }
    return out;
  }

  std::string dir_;
  std::string token_;
};

constexpr const char* kSessionUUID = "5b0e8f8e-6a0f-4c55-9a8e-0c8b3c9f7d21";

TEST_F(SessionStartProcess, AnInteractiveClaudeGetsTheTextAndItsSessionReported) {
  const AgentRun r =
      runReporting({"claude", "--model", "opus"}, std::string("{\"session_id\":\"") + kSessionUUID + "\"}");
  EXPECT_EQ(r.code, 0) << r.screen;
  EXPECT_NE(r.screen.find("HOOK-OUTPUT-BEGIN\nYou're running in a Jov terminal.\n"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("JOV_BLOCK=B-e2e-0001\n"), std::string::npos);
  EXPECT_NE(r.screen.find("The jov skill (/jov) has"), std::string::npos);
  EXPECT_NE(r.screen.find("HOOK-OUTPUT-END status=0\n"), std::string::npos);
  const auto got = reports(r.screen);
  ASSERT_EQ(got.size(), 1u) << r.screen;
  // execve keeps the pid, so the forked child's pid is the agent's; the report must name it and
  // not the hook's shell or jov.
  EXPECT_EQ(got[0].Pid, r.pid);
  EXPECT_FALSE(got[0].Clear);
  // The resume flag and session ID go right after the program's name, ahead of the original
  // arguments.
  EXPECT_EQ(got[0].Argv, (std::vector<std::string>{"claude", "--resume", kSessionUUID, "--model", "opus"}));
}

TEST_F(SessionStartProcess, APrintRunReportsNothingAndNoSessionIDClears) {
  // Uses run, not runReporting: the missing report is the expected result here, and retrying would
  // only repeat the run four times.
  AgentRun r = run({"claude", "-p", "hi"}, std::string("{\"session_id\":\"") + kSessionUUID + "\"}");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.screen.find("JOV_BLOCK=B-e2e-0001\n"), std::string::npos) << r.screen;
  EXPECT_TRUE(reports(r.screen).empty()) << r.screen;

  // Empty hook input carries no session ID, yet one report must still come, with Clear set.
  r = runReporting({"claude"}, "");
  const auto got = reports(r.screen);
  ASSERT_EQ(got.size(), 1u) << r.screen;
  EXPECT_TRUE(got[0].Clear);
  EXPECT_EQ(got[0].Pid, r.pid);
}

TEST_F(SessionStartProcess, HookInputNeverClosedStillEndsTheHook) {
  // The input is JSON cut off in the middle, and hold adds FAKE_AGENT_HOLD to the agent's
  // environment.
  const AgentRun r = run({"claude"}, "{\"session_id\":", true);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.screen.find("JOV_BLOCK=B-e2e-0001\n"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("HOOK-OUTPUT-END status=0\n"), std::string::npos) << r.screen;
  // The bound lies below run's 60-second deadline, so a run that only ended by reaching that
  // deadline fails here.
  EXPECT_LT(r.took, std::chrono::seconds(30));
}

}  // namespace
