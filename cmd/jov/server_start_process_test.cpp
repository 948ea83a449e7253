// `jov server start`, `jov server status` and `jov __internal
// autostart-status` as a person runs them: a detached server on the
// account's own socket below a temporary XDG_RUNTIME_DIR, its log below a
// temporary XDG_STATE_HOME.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/jov/spawn_test_util.h"
#include "internal/cli/clitest/clitest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One finished run of the program. status stays -1 until the wait fills it, so an untouched record
// cannot pass for a run that exited 0.
struct startRun {
  int status = -1;
  std::string out, err;
};

// Reads to end of file instead of asking for a size, which matters for the /proc files read here
// because they report a size of 0. A file that cannot be opened gives an empty string.
std::string startReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The words of a process's command line.
std::vector<std::string> cmdlineOf(int pid) {
  const std::string raw = startReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  // The kernel ends each word with a NUL. For "jov\0server\0" the first pass finds end 3 and moves
  // at to 4, the second finds end 10 and moves at to 11, the size of the text, so the final NUL
  // adds no empty word.
  size_t at = 0;
  while (at < raw.size()) {
    const size_t end = raw.find('\0', at);
    words.push_back(raw.substr(at, end - at));
    // Without a closing NUL the substr above takes the rest of the text. The loop must end here,
    // because npos + 1 wraps to 0 and would start the scan over.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return words;
}

// Signal 0 only asks whether the pid exists. Failing with another error, such as EPERM, means a
// process is still there, and so does one that has exited but has not been reaped.
bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gives each test its own directory, and so its own socket, log and configuration. Servers detach
// from the command that starts them, so a test has to record their pids in servers_ for TearDown
// to find them.
class ServerStartProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal. The name is
    // 20 characters and /run/jov/server.sock adds 20 more, well within the 108 bytes Linux gives a
    // Unix socket path.
    char t[] = "/tmp/jovstart.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    fs::create_directories(dir_ + "/run");
    ::chmod((dir_ + "/run").c_str(), 0700);
    // Only computed here, not created: tests take the absence of this path as proof that no server
    // was started.
    sock_ = dir_ + "/run/jov/server.sock";
  }
  void TearDown() override {
    // A test that ended in stopAndWait has nothing left to do here. Otherwise, as after a failed
    // ASSERT, the server is asked to stop, given about 10 s (200 waits of 50 ms) and then killed,
    // before its directory is removed.
    for (int pid : servers_) {
      if (processGone(pid)) continue;
      (void)jov({"server", "stop"});
      for (int i = 0; i < 200 && !processGone(pid); ++i) std::this_thread::sleep_for(50ms);
      if (!processGone(pid)) ::kill(pid, SIGKILL);
    }
    // With an error code, a failed removal does not throw out of the clean-up.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The variables for one run. extra is appended, not merged, so a name already in the list would
  // appear twice.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin",
                                  "HOME=" + dir_,
                                  "SHELL=/bin/sh",
                                  "TERM=xterm-256color",
                                  "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "XDG_CONFIG_HOME=" + dir_ + "/config",
                                  "ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // Runs the program to its end and returns both streams. They go through files, whose reading
  // stops at their present end; a pipe would not reach end of file while a server left behind
  // still held it open.
  startRun jov(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), JOV_BINARY);
    jovproc::fileChild c;
    // The counter gives each run its own file prefix, run.1, run.2 and so on, next to the run
    // directory.
    c.start(args, env(extra), dir_ + "/run." + std::to_string(++runs_));
    startRun r;
    r.status = c.wait(90s);
    r.out = startReadAll(c.outPath);
    r.err = startReadAll(c.errPath);
    fs::remove(c.outPath);
    fs::remove(c.errPath);
    return r;
  }
  // The pid in "Jov server running at ... (pid N)", remembered for the
  // clean-up; -1 when the line is not that.
  int runningPid(const startRun& r) {
    std::smatch m;
    static const std::regex line(R"(^Jov server running at (\S+) \(pid (\d+)\)\n$)");
    // The whole of standard output has to be this one line; extra text before or after it also
    // gives -1. Callers therefore assert a pid above 0 before they use it.
    if (!std::regex_match(r.out, m, line)) return -1;
    EXPECT_EQ(m[1].str(), "unix://" + sock_);
    const int pid = std::stoi(m[2].str());
    // Recorded before the caller checks anything else, so a later failed assertion still leaves
    // the server to TearDown.
    servers_.push_back(pid);
    return pid;
  }
  // A capture of session once it shows text, or the last one after 15 s;
  // a capture that fails ends the polling.
  startRun captureShowing(const std::string& session, std::string_view text) {
    startRun r;
    // A terminal's program writes in its own time, so one capture right after "new" could come too
    // early. The result may still lack the text, and callers check both the status and the text.
    for (int i = 0; i < 150; ++i) {
      r = jov({"capture", "-s", session});
      if (r.status != 0 || r.out.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  }
  // The stop command's return is not taken as the server's end: the pid is polled for up to about
  // 10 s (400 waits of 25 ms). Once it is gone, TearDown skips it.
  void stopAndWait(int pid) {
    startRun r = jov({"server", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 400 && !processGone(pid); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(processGone(pid));
  }

  std::string dir_, sock_;
  // Pids of the servers TearDown has to end.
  std::vector<int> servers_;
  int runs_ = 0;
};

// One server is followed through start, status, repeated starts and stop. pid and log, taken from
// the first start and from /proc, are the values that the later outputs must repeat.
TEST_F(ServerStartProcess, StartsOnceWithItsOwnArgumentsAndLog) {
  startRun r = jov({"server", "start"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const int pid = runningPid(r);
  ASSERT_GT(pid, 0) << r.out;

  // The child's command line is exactly the start options' server run.
  const std::vector<std::string> want = {"jov",           "server",       "run",          "--listen",
                                         "unix://" + sock_, "--log-max-size", "50MiB",     "--max-sessions",
                                         "64",            "--max-blocks", "1024",         "--max-windows",
                                         "64",            "--max-panes",  "64",           "--log-format",
                                         "text"};
  // Compared word for word, so a changed default, a new option or another order fails here. The
  // first word is the bare name jov, not the path the test ran.
  EXPECT_EQ(cmdlineOf(pid), want);

  // Its standard error is the per-endpoint log, which status names.
  std::error_code ec;
  // The fd/2 link in /proc names the file the process really has open, which makes it independent
  // of what the program reports.
  const std::string log = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(log.starts_with(dir_ + "/state/jov/")) << log;
  EXPECT_TRUE(log.ends_with(".log")) << log;
  r = jov({"server", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The newline on both sides makes each search match a complete line, so pid 12 cannot be found
  // inside pid 123.
  EXPECT_NE(r.out.find("\nendpoint: unix://" + sock_ + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nlistener: unix://" + sock_ + " (unix, peer_credentials, primary)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\npid: " + std::to_string(pid) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nexit-empty: false\n"), std::string::npos) << r.out;
  // The log is the last line of the report and "you: " the first.
  EXPECT_TRUE(r.out.ends_with("\nlog: " + log + "\n")) << r.out;
  EXPECT_TRUE(r.out.starts_with("you: ")) << r.out;
  EXPECT_NE(startReadAll(log).find("Jov server ready"), std::string::npos);

  // A second start leaves the server alone.
  r = jov({"server", "start"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same pid as before shows that no second server took over.
  EXPECT_EQ(r.out, "Jov server running at unix://" + sock_ + " (pid " + std::to_string(pid) + ")\n");
  r = jov({"server", "start", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  \"pid\": " + std::to_string(pid) + ",\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  \"log_path\": \"" + log + "\",\n  \"started\": false,\n"), std::string::npos) << r.out;
  // These variables come too late for a running server: the command still succeeds but warns. FOO
  // is given twice and must be named once.
  r = jov({"server", "start", "--env", "FOO=1", "--env", "FOO=2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("warning: --env FOO did not apply, because this command did not start the server."))
      << r.err;
  EXPECT_EQ(r.err.find("FOO, FOO"), std::string::npos) << r.err;

  // The JSON status is the same record.
  r = jov({"server", "status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"endpoint\": \"unix://" + sock_ + "\",\n")) << r.out;
  // "started" belongs to the answer of start; status leaves it out.
  EXPECT_EQ(r.out.find("\"started\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  \"you\": {\n"), std::string::npos) << r.out;

  stopAndWait(pid);
}

// Covers both forms of --env: FOO=1 carries its value, while a bare BAR takes its value from the
// environment of the client that runs start.
TEST_F(ServerStartProcess, EnvReachesTheServersTerminals) {
  startRun r = jov({"server", "start", "--env", "FOO=1", "--env", "BAR"}, {"BAR=from-client"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const int pid = runningPid(r);
  ASSERT_GT(pid, 0) << r.out;

  // No shell stands between the test and the program, so $FOO and $BAR are expanded by the sh in
  // the new terminal. The sleep keeps that terminal alive while it is captured.
  r = jov({"new", "work", "--", "sh", "-c", "echo \"got FOO=$FOO BAR=$BAR\"; exec sleep 600"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = captureShowing("work", "got FOO=1 BAR=from-client");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("got FOO=1 BAR=from-client"), std::string::npos) << r.out;
  stopAndWait(pid);
}

// Status has to fail without a server whatever autostart says, by option or by variable. The
// missing socket proves that nothing was started on the way.
TEST_F(ServerStartProcess, StatusNeverStartsAServer) {
  for (const std::string autostart : {"--autostart=true", "--autostart=false"}) {
    SCOPED_TRACE(autostart);
    startRun r = jov({autostart, "server", "status"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: jov server is not running")) << r.err;
    EXPECT_EQ(r.out, "");
    r = jov({"server", "status", "--json"}, {"JOV_AUTOSTART=1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(fs::exists(sock_));
  }
  // A path with a slash is an endpoint, whatever it names.
  startRun r = jov({"-S", "./sock", "server", "status"});
  // A malformed endpoint exits 2, unlike the 1 of a server that is not running.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("server endpoint \"./sock\" must be an absolute path"), std::string::npos) << r.err;
  // A bare word is a host's label, never this machine's server.
  r = jov({"--timeout", "5s", "-S", "work", "server", "status"});
  // How the attempt fails depends on the host, so only two things are fixed: it fails, and the
  // message speaks neither of the local server nor of its socket. The timeout bounds the attempt.
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.find("jov server is not running"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(sock_), std::string::npos) << r.err;
  // start refuses what is not on this machine.
  r = jov({"-S", "http://127.0.0.1:1", "server", "start"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Error: operation requires a local Unix server endpoint\n");
  EXPECT_FALSE(fs::exists(sock_));
}

TEST_F(ServerStartProcess, StatusRequestThatNeverAnswers) {
  internal::cli::clitest::Fake fake;
  fake.SetReplies({{"server.status", internal::cli::clitest::Reply("", 0ms, true)}});
  // JOV_SERVER sends the command to the fake's socket, so no real server takes part and the 1 s
  // timeout decides the outcome.
  startRun r = jov({"--timeout", "1s", "server", "status"}, {"JOV_SERVER=" + fake.SocketPath()});
  EXPECT_EQ(r.status, 1) << r.err;
  // The message may or may not name JOV_SERVER as the source of the endpoint; both openings are
  // accepted.
  EXPECT_TRUE(r.err.starts_with("Error: JOV_SERVER: server status request timed out after 1s; increase --timeout: ") ||
              r.err.starts_with("Error: server status request timed out after 1s; increase --timeout: "))
      << r.err;
}

// The same internal command is run three times: with autostart off it fails and leaves no socket,
// then it starts a server, then it finds that server. The last two also carry a flag and a word
// made up for the test, which must not make it fail.
TEST_F(ServerStartProcess, AutostartStatus) {
  startRun r = jov({"--autostart=false", "__internal", "autostart-status"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: jov server is not running")) << r.err;
  EXPECT_FALSE(fs::exists(sock_));

  r = jov({"__internal", "autostart-status", "--some-new-flag"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  \"started\": true,\n"), std::string::npos) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n  \"pid\": (\\d+),\n"))) << r.out;
  const int pid = std::stoi(m[1].str());
  servers_.push_back(pid);
  // The last word of the same server command line that the start test compares in full.
  EXPECT_EQ(cmdlineOf(pid).back(), "text");

  r = jov({"__internal", "autostart-status", "--some-new-flag", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  \"started\": false,\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  \"pid\": " + std::to_string(pid) + ",\n"), std::string::npos) << r.out;
  stopAndWait(pid);
}

// jov do keeps itself on one CPU for its few requests; a server it
// autostarts outlives it and must keep every CPU the caller had.
TEST_F(ServerStartProcess, AServerAnActionAutostartsKeepsEveryCPU) {
  auto allowed = [](const std::string& pid) {
    std::smatch m;
    // Kept in a named variable because the match holds iterators into it until the group is copied
    // out.
    const std::string status = startReadAll("/proc/" + pid + "/status");
    static const std::regex line("\nCpus_allowed_list:\t([^\n]*)\n");
    return std::regex_search(status, m, line) ? m[1].str() : std::string();
  };
  // The test's own CPU list, which its children inherit unless they change it.
  const std::string want = allowed("self");
  // A list such as "0-3" or "0,2" names several CPUs; "3" names one, and then a narrowed server
  // would look the same as an unnarrowed one.
  if (want.find_first_of(",-") == std::string::npos) GTEST_SKIP() << "needs two CPUs to narrow from";

  // The action does not exist and the command fails, but it has to ask a server to learn that, so
  // one is running afterwards.
  startRun r = jov({"do", "nosuch"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("no action named"), std::string::npos) << r.err;
  // Not started again: the answer must come from the server the action started.
  r = jov({"--autostart=false", "api", "call", "server.status"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\"pid\": *(\\d+)"))) << r.out;
  servers_.push_back(std::stoi(m[1].str()));
  EXPECT_EQ(allowed(m[1].str()), want);
  stopAndWait(servers_.back());
}

// A server a command starts on demand is handed its heap setting rather
// than starting itself again for it; the setting stays the server's own,
// and its terminals' programs see none of it.
TEST_F(ServerStartProcess, AServerACommandStartsHasItsHeapSettingAndKeepsIt) {
  // ${NAME-unset} prints "unset" only for a variable that does not exist; one that is set but
  // empty would print nothing and fail the check below.
  startRun r = jov({"new", "heap", "--", "sh", "-c",
                    "echo \"tunables=${GLIBC_TUNABLES-unset} restarted=${JOV_HEAP_RESTARTED-unset}\"; exec sleep 600"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"--autostart=false", "api", "call", "server.status"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\"pid\": *(\\d+)"))) << r.out;
  const int pid = std::stoi(m[1].str());
  servers_.push_back(pid);
  // This file holds the environment the process was given when it was executed, so it shows what
  // the starting command handed over.
  std::string started = startReadAll("/proc/" + std::to_string(pid) + "/environ");
  // With newlines for the NULs, a variable can be searched for as a whole line.
  std::replace(started.begin(), started.end(), '\0', '\n');
  EXPECT_NE(started.find("\nGLIBC_TUNABLES=glibc.malloc.tcache_max=128\n"), std::string::npos) << started;
  // Waits for the label only, not for the expected values, so a wrong value is captured at once
  // and shown in the failure.
  r = captureShowing("heap", "restarted=");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tunables=unset restarted=unset"), std::string::npos) << r.out;
  stopAndWait(pid);
}

}  // namespace
