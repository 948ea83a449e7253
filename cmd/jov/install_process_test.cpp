// `jov server install` and `uninstall` as a person runs them. No systemd
// user manager can run on a build machine (PID 1 is not systemd and the
// control-group hierarchy is the host's), so fake systemctl, loginctl and
// journalctl scripts stand first on PATH: they log their arguments and
// answer from a scenario directory, and the fake `systemctl start
// jov.socket` runs the written unit's ExecStart under
// systemd-socket-activate at the unit's own socket path.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/jov/spawn_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The status stays -1 until the exit status of a finished child replaces it.
struct installRun {
  int status = -1;
  std::string out, err;
};

// A file that does not exist reads as an empty string, not as an error. calls(), socketServer()
// and the list of sleepers rely on this, because the fake scripts create their files on first use.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using jovproc::endProcess;
using jovproc::processGone;
using jovproc::writeFile;

// Taken from the password database, because env() passes no USER variable to the commands. The
// tests compare it with the account name in the loginctl calls. It is empty when the account has
// no entry.
std::string userName() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw == nullptr ? "" : pw->pw_name;
}

// State is kept as files in the scenario directory: enabled.UNIT marks an enabled unit, and
// server.pid holds the process put in the background by start. The call is logged before anything
// else, so a hung call is recorded too. With a "sleep" file the script writes its pid to
// "sleepers" and becomes sleep through exec, so that pid can be ended later. is-active ignores the
// unit name and asks whether the recorded process lives. start waits up to 1000 × 0.01 s for the
// socket, so a connection made right afterwards finds it.
constexpr const char* kSystemctl = R"sh(#!/bin/sh
S="$JOV_FAKE_SYSTEMD"
echo "systemctl $*" >> "$S/calls"
if [ -e "$S/sleep" ]; then echo $$ >> "$S/sleepers"; exec sleep "$(cat "$S/sleep")"; fi
[ "$1" = "--user" ] && shift
verb="$1"
shift
case "$verb" in
daemon-reload) exit 0 ;;
is-enabled)
  if [ -e "$S/enabled.$1" ]; then echo enabled; exit 0; fi
  echo disabled; exit 1 ;;
enable) touch "$S/enabled.$1" ;;
is-active)
  if [ -e "$S/server.pid" ] && kill -0 "$(cat "$S/server.pid")" 2>/dev/null; then echo active; exit 0; fi
  echo inactive; exit 3 ;;
start)
  [ "$1" = jov.socket ] || { echo "fake systemctl: cannot start $1" >&2; exit 1; }
  [ -e "$S/start-fails" ] && { cat "$S/start-fails" >&2; exit 1; }
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR/jov"
  rm -f "$XDG_RUNTIME_DIR/jov/server.sock"
  systemd-socket-activate -l "$XDG_RUNTIME_DIR/jov/server.sock" \
    -EHOME -EPATH -EXDG_RUNTIME_DIR -EXDG_CONFIG_HOME -EXDG_STATE_HOME -ESHELL -ETERM -EASAN_OPTIONS \
    "$JOV_UNIT_EXEC" "$XDG_CONFIG_HOME/systemd/user/jov.service" >>"$S/server.log" 2>&1 </dev/null &
  echo $! > "$S/server.pid"
  i=0
  while [ ! -S "$XDG_RUNTIME_DIR/jov/server.sock" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done ;;
disable)
  rm -f "$S"/enabled.*
  if [ -e "$S/server.pid" ]; then kill "$(cat "$S/server.pid")" 2>/dev/null; fi ;;
show)
  if [ -e "$S/show" ]; then cat "$S/show"; exit 0; fi
  echo "Failed to connect to bus: No medium found" >&2; exit 1 ;;
*) echo "fake systemctl: unknown verb $verb" >&2; exit 1 ;;
esac
exit 0
)sh";

// The "linger" file remembers that lingering was turned on, so a first install sees Linger=no and
// a rerun sees Linger=yes. If "linger-refused" exists, enable-linger fails with that file's text
// on stderr.
constexpr const char* kLoginctl = R"sh(#!/bin/sh
S="$JOV_FAKE_SYSTEMD"
echo "loginctl $*" >> "$S/calls"
case "$1" in
show-user) if [ -e "$S/linger" ]; then echo Linger=yes; else echo Linger=no; fi ;;
enable-linger)
  if [ -e "$S/linger-refused" ]; then cat "$S/linger-refused" >&2; exit 1; fi
  touch "$S/linger" ;;
*) exit 1 ;;
esac
)sh";

// Prints the prepared journal whatever the arguments are, and succeeds with no output when a test
// has prepared none.
constexpr const char* kJournalctl = R"sh(#!/bin/sh
S="$JOV_FAKE_SYSTEMD"
echo "journalctl $*" >> "$S/calls"
[ -e "$S/journal" ] && cat "$S/journal"
exit 0
)sh";

// A private account in a temporary directory, in which the fakes and the test talk through
// /scenario: a test writes files there to choose the answers and reads the call log and server pid
// back.
class InstallProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovinstall.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    for (const char* d : {"/bin", "/scenario", "/run", "/config", "/state"}) fs::create_directories(dir_ + d);
    ::chmod((dir_ + "/run").c_str(), 0700);
    // The scripts are found through PATH and run as programs, so they need the execute bits.
    writeFile(dir_ + "/bin/systemctl", kSystemctl, 0755);
    writeFile(dir_ + "/bin/loginctl", kLoginctl, 0755);
    writeFile(dir_ + "/bin/journalctl", kJournalctl, 0755);
    // This directory is not created here, so the first install meets an account that has no unit
    // directory yet.
    units_ = dir_ + "/config/systemd/user";
    sock_ = dir_ + "/run/jov/server.sock";
  }
  // The servers outlive the jov commands that caused them to start, so they are ended here. That
  // must come before the directory is removed, because the pid of the socket's server is read from
  // a file inside it. The error code keeps a failed removal from throwing.
  void TearDown() override {
    endProcess(socketServer());
    for (int pid : servers_) endProcess(pid);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=" + dir_ + "/bin:/usr/bin:/bin",
                                  "HOME=" + dir_,
                                  "SHELL=/bin/sh",
                                  "TERM=xterm-256color",
                                  "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "XDG_CONFIG_HOME=" + dir_ + "/config",
                                  "JOV_FAKE_SYSTEMD=" + dir_ + "/scenario",
                                  std::string("JOV_UNIT_EXEC=") + JOV_UNIT_EXEC,
                                  "ASAN_OPTIONS=detect_leaks=0"};
    // An extra entry replaces the default of the same name. For "JOV_AUTOSTART=false" the key is
    // "JOV_AUTOSTART=", and the "=" in it keeps a longer name with the same beginning from
    // matching. Each entry must contain "=": without one the key would be empty and match the
    // whole list.
    for (const std::string& x : extra) {
      const std::string key = x.substr(0, x.find('=') + 1);
      std::erase_if(e, [&](const std::string& have) { return have.starts_with(key); });
      e.push_back(x);
    }
    return e;
  }
  // Runs one command to its end, with its output going to files numbered by runs_. They are
  // removed once read, so just the text in the result remains.
  installRun jov(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), JOV_BINARY);
    jovproc::fileChild c;
    c.start(args, env(std::move(extra)), dir_ + "/run." + std::to_string(++runs_));
    installRun r;
    r.status = c.wait(90s);
    r.out = readAll(c.outPath);
    r.err = readAll(c.errPath);
    fs::remove(c.outPath);
    fs::remove(c.errPath);
    return r;
  }
  // The call log since the last look.
  std::vector<std::string> calls() {
    // Reading the log also deletes it, so each call returns just what was logged since the one
    // before. A bare calls() therefore serves to forget earlier entries, and an empty result means
    // that no fake was run.
    const std::string path = dir_ + "/scenario/calls";
    std::vector<std::string> lines;
    std::istringstream in(readAll(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(path);
    return lines;
  }
  // The number is the process that the fake start put in the background, or -1 if no start was
  // made. stoi stops at the newline that echo wrote.
  int socketServer() const {
    const std::string text = readAll(dir_ + "/scenario/server.pid");
    return text.empty() ? -1 : std::stoi(text);
  }
  // The pid of the running server that `jov server status` reports.
  int statusPid() {
    // Autostart is off, so asking for the pid cannot itself create a server. The long timeout
    // allows for a server that the socket starts on this very connection. A failed command or a
    // report without a pid gives -1.
    installRun r = jov({"--timeout", "60s", "server", "status", "--json"}, {"JOV_AUTOSTART=false"});
    std::smatch m;
    static const std::regex pid(R"re("pid": (\d+))re");
    if (r.status != 0 || !std::regex_search(r.out, m, pid)) return -1;
    return std::stoi(m[1].str());
  }

  std::string dir_, units_, sock_;
  // Servers that a jov command started by itself. The fake systemctl does not know them, so a test
  // adds their pids here for TearDown.
  std::vector<int> servers_;
  int runs_ = 0;
};

TEST_F(InstallProcess, InstallsUnitsThatRunASocketActivatedServer) {
  // Symbolic links are resolved, because both the report and ExecStart are expected to name the
  // real path of the program.
  const std::string exe = fs::canonical(JOV_BINARY).string();
  const std::string user = userName();
  installRun r = jov({"server", "install", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole text is compared, which fixes the order of the keys, the indentation and the order
  // of the files, socket first.
  EXPECT_EQ(r.out, "{\n  \"manager\": \"systemd_user\",\n  \"unit_dir\": \"" + units_ + "\",\n  \"executable\": \"" +
                       exe + "\",\n  \"written\": [\n    \"" + units_ + "/jov.socket\",\n    \"" + units_ +
                       "/jov.service\"\n  ],\n  \"socket\": \"started\",\n  \"linger\": \"enabled\"\n}\n");
  // Only steps that change something are announced. The queries is-active, is-enabled and
  // show-user appear in the call log below but not here.
  EXPECT_EQ(r.err, "+ write " + units_ + "/jov.socket\n+ write " + units_ +
                       "/jov.service\n+ systemctl --user daemon-reload\n+ systemctl --user enable jov.socket\n"
                       "+ systemctl --user start jov.socket\n+ loginctl enable-linger " + user + "\n");
  // The order counts: systemd has to reload before it can enable or start units that were just
  // written, and lingering is dealt with last.
  const std::vector<std::string> want = {
      "systemctl --user is-active jov.socket", "systemctl --user daemon-reload",
      "systemctl --user is-enabled jov.socket", "systemctl --user enable jov.socket",
      "systemctl --user start jov.socket",  "loginctl show-user " + user + " --property=Linger",
      "loginctl enable-linger " + user,
  };
  EXPECT_EQ(calls(), want);
  const std::string service = readAll(units_ + "/jov.service");
  EXPECT_NE(service.find("ExecStart=\"" + exe + "\" server run\n"), std::string::npos) << service;
  struct stat st {};
  ASSERT_EQ(::stat((units_ + "/jov.socket").c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // systemd itself accepts both units as written.
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    jovproc::fileChild v;
    v.start({"/usr/bin/systemd-analyze", "--user", "verify", units_ + "/jov.socket", units_ + "/jov.service"}, env(),
            dir_ + "/verify");
    EXPECT_EQ(v.wait(60s), 0) << readAll(v.errPath);
    // The verifier may print a warning and still succeed, so its stderr has to be empty as well.
    EXPECT_EQ(readAll(v.errPath), "");
  }

  // Everything is in place: a rerun changes nothing and says nothing on
  // the way.
  r = jov({"server", "install", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("\"written\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"linger\": \"already_on\""), std::string::npos) << r.out;
  // The fakes now report an active server, an enabled unit and lingering turned on, so the three
  // queries are all that is left. There is no daemon-reload, since no file was written.
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl --user is-active jov.socket",
                                               "systemctl --user is-enabled jov.socket",
                                               "loginctl show-user " + user + " --property=Linger"}));

  // A plain command reaches the server that the socket starts on its first
  // connection: the unit runs a working server at the default endpoint.
  const int activated = socketServer();
  ASSERT_GT(activated, 0);
  // The first connection waits for the server's whole start, which a
  // loaded machine can stretch past the 10 s default.
  r = jov({"--timeout", "60s", "server", "status"}, {"JOV_AUTOSTART=false"});
  ASSERT_EQ(r.status, 0) << r.err << readAll(dir_ + "/scenario/server.log");
  EXPECT_NE(r.out.find("unix://" + sock_), std::string::npos) << r.out;
  // The same pid shows that the server which answers took over the process that held the socket,
  // and was not started by some other way.
  EXPECT_EQ(statusPid(), activated);
  r = jov({"server", "stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The command may return before the server process has ended, so up to 400 × 25 ms = 10 s are
  // allowed for it to go.
  for (int i = 0; i < 400 && !processGone(activated); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(processGone(activated));

  // Uninstall removes the marked files and leaves the account's others.
  writeFile(units_ + "/other.service", "[Service]\nExecStart=/bin/true\n");
  // Drops the entries logged so far, so the comparison below sees those of the uninstall alone.
  calls();
  r = jov({"server", "uninstall", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Lingering still reads as on, because the first install turned it on and uninstall reports it
  // without changing it.
  EXPECT_EQ(r.out, "{\n  \"manager\": \"systemd_user\",\n  \"disabled\": true,\n  \"removed\": [\n    \"" + units_ +
                       "/jov.service\",\n    \"" + units_ + "/jov.socket\"\n  ],\n  \"linger_on\": true\n}\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl --user disable --now jov.socket jov.service",
                                               "systemctl --user daemon-reload",
                                               "loginctl show-user " + user + " --property=Linger"}));
  EXPECT_FALSE(fs::exists(units_ + "/jov.service"));
  EXPECT_FALSE(fs::exists(units_ + "/jov.socket"));
  EXPECT_TRUE(fs::exists(units_ + "/other.service"));

  // Nothing left to undo.
  r = jov({"server", "uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "No units for a personal server are installed, so there was nothing to undo.\nLingering stays on for your "
            "account, because other services may need it. Turn it off with: loginctl disable-linger\n");
}

TEST_F(InstallProcess, ReportsAndRefusals) {
  const std::string user = userName();
  // Lingering refused: the install goes on and the warning says how.
  writeFile(dir_ + "/scenario/linger-refused", "Could not enable linger: Access denied\n");
  // The fake prints the refusal and exits with 1. The warning must quote that text in brackets,
  // without its newline, while the command itself still succeeds.
  installRun r = jov({"server", "install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: lingering could not be turned on for your account (Could not enable linger: Access "
                       "denied). The server runs while you are logged in and stops when you log out. An "
                       "administrator can turn lingering on with: sudo loginctl enable-linger " + user + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Wrote jov.service and jov.socket to " + units_), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("jov.socket is listening."), std::string::npos) << r.out;
  // The fake is-active goes by this process, so ending it keeps the following cases from finding
  // an active server.
  endProcess(socketServer());

  // A unit of the account's own is never replaced.
  fs::remove_all(units_);
  fs::create_directories(units_);
  // A plausible unit for the same socket but without jov's own mark, as someone might have written
  // it by hand.
  writeFile(units_ + "/jov.socket", "[Socket]\nListenStream=%t/jov/server.sock\n");
  calls();
  r = jov({"server", "install", "--user"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(units_ + "/jov.socket was not written by jov server install"), std::string::npos) << r.err;
  // The refusal has to come before systemctl or loginctl is run even once, not halfway through the
  // install.
  EXPECT_TRUE(calls().empty());
  r = jov({"server", "uninstall"});
  // For uninstall such a file is no error: the command succeeds, names the file it left and keeps
  // it.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Left " + units_ + "/jov.socket alone, because jov did not write it."), std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(units_ + "/jov.socket"));

  // Bad server flags are refused before anything changes.
  fs::remove_all(units_);
  r = jov({"server", "install", "--", "--tailscale-auth-key-file", "-"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The server flags after -- would stop \"jov server run\" from starting"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(units_ + "/jov.service"));

  // No systemctl anywhere on PATH.
  r = jov({"server", "install"}, {"PATH=" + dir_ + "/nothing"});
  // The override replaced the whole PATH with a directory that does not exist, so neither the fake
  // systemctl nor one of the host can be found.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("this machine has no systemd (no systemctl on PATH)"), std::string::npos) << r.err;
}

TEST_F(InstallProcess, AnIdleServerStopsAndABusyOneIsKept) {
  // A busy server that a jov command started: the socket stays stopped.
  installRun r = jov({"new", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The server was started by "jov new" and not through the fake, so its pid has to be asked for.
  // It is noted before the checks that may end the test early, so TearDown still ends the process.
  const int busy = statusPid();
  ASSERT_GT(busy, 0);
  servers_.push_back(busy);
  r = jov({"server", "install", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"server\": \"kept\""), std::string::npos) << r.out;
  // The server's own refusal is the reason.
  EXPECT_NE(r.out.find("\"server_reason\": \"the server has 1 session"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"socket\""), std::string::npos) << r.out;
  // The running server occupies the socket path, so starting jov.socket now would take it away
  // from a server with a session.
  for (const auto& call : calls()) EXPECT_NE(call, "systemctl --user start jov.socket");
  EXPECT_FALSE(processGone(busy));
  // The same pid shows that the server was left running, not stopped and started again.
  EXPECT_EQ(statusPid(), busy);

  // Once it is idle, the next install stops it and starts the socket.
  r = jov({"kill", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Asked for again instead of reusing busy, so the checks below concern the server that is
  // running just before the second install.
  const int idle = statusPid();
  ASSERT_GT(idle, 0);
  servers_.push_back(idle);
  r = jov({"server", "install", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"server\": \"stopped\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"socket\": \"started\""), std::string::npos) << r.out;
  // Unlike after "server stop" in the test above there is no waiting loop: install itself must see
  // the old server gone before the socket is started on the same path.
  EXPECT_TRUE(processGone(idle));
  const int activated = socketServer();
  ASSERT_GT(activated, 0);
  EXPECT_EQ(statusPid(), activated);
}

}  // namespace

namespace {

// In a private mount namespace with a tmpfs on /run/user, this account's
// /run/user/UID/jov/server.sock is the path of the installed jov.socket, so
// a failed connection there asks systemctl and journalctl why.
constexpr const char* kPrivateRunUser = R"sh(
if [ -d /run/user ]; then
  mount -t tmpfs -o mode=0755 tmpfs /run/user || exit 97
else
  mount -t tmpfs -o mode=0755 tmpfs /run || exit 97
  mkdir /run/user || exit 97
fi
mkdir -m 0700 "/run/user/$(id -u)" || exit 97
exec "$@"
)sh";

// Reuses the fakes and the environment of the base class, but runs jov where /run/user is private,
// so the real runtime directory of the account is neither read nor changed.
class UnitHintProcess : public InstallProcess {
 protected:
  void TearDown() override {
    // A hung systemctl can outlive the command that called it. The fake noted its pid before it
    // became sleep, and the list must be read before the base class deletes the directory. Without
    // a list the loop ends at once.
    std::istringstream in(readAll(dir_ + "/scenario/sleepers"));
    for (int pid = 0; in >> pid;) endProcess(pid);
    InstallProcess::TearDown();
  }
  struct timedRun {
    installRun run;
    std::chrono::milliseconds took{};
  };
  timedRun lsWithoutServer() {
    const std::string runtime = "/run/user/" + std::to_string(::getuid());
    const auto start = std::chrono::steady_clock::now();
    // The shell takes the second "sh" as its $0 and the rest as "$@", which the script runs with
    // exec after the mounts are made. Autostart is off, so the command has to fail to connect
    // instead of starting a server.
    installRun r = jovIn({"/usr/bin/unshare", "-m", "/bin/sh", "-c", kPrivateRunUser, "sh", JOV_BINARY,
                          "--autostart=false", "ls"},
                         {"XDG_RUNTIME_DIR=" + runtime});
    // The time includes unshare, the shell and the mounts. That is no harm, since the test
    // compares two runs that both pay for them.
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }
  // Takes the full argument list, because jov() would put the program first and here unshare has
  // to be. The counter is shared with jov(), and the names begin with "ns." to tell the output
  // files apart.
  installRun jovIn(std::vector<std::string> argv, std::vector<std::string> extra) {
    jovproc::fileChild c;
    c.start(argv, env(std::move(extra)), dir_ + "/ns." + std::to_string(++runs_));
    installRun r;
    r.status = c.wait(90s);
    r.out = readAll(c.outPath);
    r.err = readAll(c.errPath);
    return r;
  }
  void skipWithoutNamespace(const installRun& r) {
    // The script exits with 97 when a mount or a mkdir fails. When unshare itself is refused, the
    // script does not run and the message begins with the name of the tool.
    if (r.status == 97 || r.err.starts_with("unshare:")) GTEST_SKIP() << "no private mount namespace here: " << r.err;
  }
};

TEST_F(UnitHintProcess, AFailingUnitIsExplainedUnderTheConnectError) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  // The values reappear in the hint: NRestarts=3 becomes "3 restarts", and InvocationID 4f1c is
  // the ID carried by the journal entries below.
  const std::string failing =
      "LoadState=loaded\nActiveState=activating\nSubState=auto-restart\nResult=exit-code\nNRestarts=3\n"
      "InvocationID=4f1c\n";
  writeFile(dir_ + "/scenario/show", failing);
  // Two entries of the same run, of which just the second is an error. The hint is expected to
  // show its end, "opening /srv/state: permission denied", without the words "Error: constructing
  // Jov server: " before it.
  writeFile(dir_ + "/scenario/journal",
            "{\"MESSAGE\":\"Jov server starting\",\"_SYSTEMD_INVOCATION_ID\":\"4f1c\"}\n"
            "{\"MESSAGE\":\"Error: constructing Jov server: opening /srv/state: permission denied\","
            "\"_SYSTEMD_INVOCATION_ID\":\"4f1c\"}\n");
  timedRun hinted = lsWithoutServer();
  skipWithoutNamespace(hinted.run);
  EXPECT_EQ(hinted.run.status, 4) << hinted.run.err;
  // Only the end is compared, because the connect error itself stands before the hint.
  EXPECT_TRUE(hinted.run.err.ends_with(
      "jov.service keeps failing to start (3 restarts). Its last error was:\n  opening /srv/state: permission "
      "denied\nSee: journalctl --user -u jov.service\n"))
      << hinted.run.err;
  const auto log = calls();
  // The log holds one query for the unit's state and then one for its journal, which also shows
  // that the fakes were reached from inside the namespace.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("systemctl --user show jov.service")) << log[0];
  EXPECT_TRUE(log[1].starts_with("journalctl --user -u jov.service")) << log[1];

  // No unit to speak of: the plain error, as fast as it comes.
  fs::remove(dir_ + "/scenario/show");
  // Without the "show" file the fake fails as systemctl does when there is no user bus. The exit
  // status stays that of the failed connection.
  timedRun plain = lsWithoutServer();
  EXPECT_EQ(plain.run.status, 4) << plain.run.err;
  EXPECT_EQ(plain.run.err.find("jov.service"), std::string::npos) << plain.run.err;

  // A systemctl that hangs gives no hint, and the command still ends about
  // a second after its own failure.
  writeFile(dir_ + "/scenario/show", failing);
  // The fake now sleeps for 5 s before it looks at the verb, although a useful answer is prepared
  // in "show".
  writeFile(dir_ + "/scenario/sleep", "5\n");
  timedRun slow = lsWithoutServer();
  EXPECT_EQ(slow.run.status, 4) << slow.run.err;
  EXPECT_EQ(slow.run.err.find("jov.service"), std::string::npos) << slow.run.err;
  std::cerr << "plain " << plain.took.count() << " ms, hung systemctl " << slow.took.count() << " ms\n";
  // The margin of 3 s is shorter than the 5 s sleep, so a command that waited for systemctl to
  // finish would fail here. Measuring against the plain run keeps the speed of the machine out of
  // the limit.
  EXPECT_LT(slow.took, plain.took + 3s) << "plain " << plain.took.count() << " ms, slow " << slow.took.count()
                                        << " ms";
}

}  // namespace

// Declared outside the unnamed namespace and with C linkage, so that it names the C library's
// variable and not a new one.
extern "C" char** environ;

namespace {

// Unlike env() this starts from the real environment, because systemctl needs the account's own
// variables to find its user manager. Extra entries replace inherited ones of the same name, and
// the sanitizer option, added last, wins over both.
std::vector<std::string> processEnv(std::vector<std::string> extra = {}) {
  std::vector<std::string> e;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) e.emplace_back(*p);
  extra.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  for (const std::string& x : extra) {
    const std::string key = x.substr(0, x.find('=') + 1);
    std::erase_if(e, [&](const std::string& have) { return have.starts_with(key); });
    e.push_back(x);
  }
  return e;
}

// Here base is the path prefix of the output files, which are removed once read. The limit is
// longer than in the fixture, since real services are started and stopped.
installRun runReal(const std::vector<std::string>& argv, const std::string& base,
                   std::vector<std::string> extra = {}) {
  jovproc::fileChild c;
  c.start(argv, processEnv(std::move(extra)), base);
  installRun r;
  r.status = c.wait(120s);
  r.out = readAll(c.outPath);
  r.err = readAll(c.errPath);
  fs::remove(c.outPath);
  fs::remove(c.errPath);
  return r;
}

// Only where a real user manager runs (a VM, not a build container), and
// only for an account that has no units of its own yet.
TEST(InstallSmoke, InstallsConnectsThroughTheSocketAndUninstalls) {
  char t[] = "/tmp/jovsmoke.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = t;
  // There is no fixture to clean up after this test. The destructor also runs when a failed ASSERT
  // or a skip returns early.
  struct cleanup {
    std::string dir;
    ~cleanup() { fs::remove_all(dir); }
  } done{dir};
  // Going through the shell turns an absent systemctl into a plain failure status. A manager that
  // is up but reports itself degraded gives a failure status too, so the test is skipped there as
  // well.
  if (runReal({"/bin/sh", "-c", "systemctl --user is-system-running"}, dir + "/probe").status != 0) {
    GTEST_SKIP() << "no running systemd user manager";
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // XDG_CONFIG_HOME counts only as an absolute path; otherwise the default under HOME is used, so
  // HOME=/home/u gives /home/u/.config/systemd/user. With neither the string is empty and the test
  // is skipped.
  const std::string units = config != nullptr && config[0] == '/' ? std::string(config) + "/systemd/user"
                            : home != nullptr                     ? std::string(home) + "/.config/systemd/user"
                                                                  : "";
  if (units.empty() || fs::exists(units + "/jov.socket") || fs::exists(units + "/jov.service")) {
    GTEST_SKIP() << "the account already has jov units, which this test leaves alone";
  }
  installRun r = runReal({JOV_BINARY, "server", "install", "--user", "--json"}, dir + "/install");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"socket\": \"started\""), std::string::npos) << r.out;
  // With autostart off, the server that answers must come from the installed socket.
  r = runReal({JOV_BINARY, "server", "status"}, dir + "/status", {"JOV_AUTOSTART=false"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = runReal({JOV_BINARY, "server", "uninstall", "--json"}, dir + "/uninstall");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"disabled\": true"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(units + "/jov.socket"));
}

}  // namespace
