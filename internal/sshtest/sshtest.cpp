/*
 * Runs a private sshd as a child process, with its keys, configs and log in one temporary
 * directory, and removes it all afterwards. Start drives the order: Prepare makes the directory,
 * keys and ssh wrapper, StartDaemon picks a port, writes sshd_config and spawns sshd, and
 * CheckSession proves that a login works. The client config and known_hosts name the port, so
 * StartDaemon has WriteClientSide write them once sshd listens. A non-null daemon_ means a daemon
 * that was seen listening and has not been stopped. Restart keeps the directory, keys and port and
 * spawns a new daemon on them.
 */
#include "internal/sshtest/sshtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/sync/context.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/executil/executil.h"

namespace internal::sshtest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
// A loaded CI machine starts a sanitized daemon slowly; these only bound
// the waits.
constexpr auto kListenWait = 30s;
// Time between SIGTERM and SIGKILL in Stop.
constexpr auto kStopWait = 10s;
constexpr auto kCommandWait = 60s;
// Tries for a fresh start, each on a new port; a restart on the same port gets 3.
constexpr int kPortTries = 8;

// Replaces the file's content. O_NOFOLLOW makes the open fail when path itself is a symbolic link.
base::Error WriteText(const std::string& path, std::string_view text, mode_t mode) {
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return base::Errorf("writing {}: {}", path, std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked or be interrupted by a signal, so done moves on by what
  // was really taken.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("writing {}: {}", path, std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // open's mode is cut by the umask and ignored for a file that already exists. Under umask 077
  // the 0755 of the ssh wrapper would become 0700 without this.
  if (::fchmod(fd.get(), mode) != 0) return base::Errorf("chmod {}: {}", path, std::strerror(errno));
  return {};
}

// A file that cannot be opened reads as the empty string, so callers cannot tell it from an empty
// file.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port nobody listens on right now; sshd may still lose it to another
// program before it binds, which Start answers by trying again.
base::Result<int> FreePort() {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Unexpected(base::Errorf("socket: {}", std::strerror(errno)));
  // The port stays 0, which lets the kernel pick a free one in bind; getsockname then reads back
  // its choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return base::Unexpected(base::Errorf("finding a free port: {}", std::strerror(errno)));
  // fd closes on return, which frees the port for sshd to bind.
  return ntohs(a.sin_port);
}

// Runs args[0] with args as its argument list, so args must not be empty. The tool's output
// becomes part of the error.
base::Error RunTool(std::vector<std::string> args) {
  base::Cmd cmd;
  cmd.path = args[0];
  cmd.args = std::move(args);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCommandWait);
  executil::Captured got = executil::CombinedOutput(ctx, cmd);
  cancel();
  if (got.err) return base::Errorf("{}: {}: {}", cmd.path, got.err, base::TrimSpace(got.out));
  return {};
}

// A pidfd turns readable when its process ends, and polling does not reap it, so Wait is still due
// afterwards. The zero timeout makes this a look, not a wait.
bool Exited(const base::Process& p) {
  pollfd pfd{p.Pidfd(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1;
}

// Every process below root, read from /proc.
std::vector<pid_t> Descendants(pid_t root) {
  // Parent to children, filled in one pass over /proc before the walk. It is a snapshot: a process
  // forked during the pass can be missed.
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText("/proc/" + name + "/stat");
    // The program name stands in parentheses and may itself hold blanks or ")", so the last ")"
    // ends it: "42 (a) b) S 7" gives state S and parent 7.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // ") S PPID ..."
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid)) continue;
    children.emplace(ppid, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  // root itself is not in the result. With 11 and 12 below 10 and 13 below 12, root 10 yields 11,
  // 12 and 13.
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

base::Error GenerateKey(const std::string& path, const std::string& passphrase) {
  std::error_code ec;
  // ssh-keygen asks before it overwrites a key, so an old pair goes first. A file that is not
  // there is no error.
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path + ".pub", ec);
  return RunTool({kKeygen, "-q", "-t", "ed25519", "-N", passphrase, "-C", "jov-sshtest", "-f", path});
}

// When a step fails, s goes out of scope and the destructor stops and removes whatever exists by
// then, so it has to cope with a half-built object.
base::Result<std::unique_ptr<Sshd>> Sshd::Start(SshdOptions opts) {
  std::unique_ptr<Sshd> s(new Sshd());
  if (base::Error err = s->Prepare(std::move(opts))) return base::Unexpected(err);
  if (base::Error err = s->StartDaemon(false)) return base::Unexpected(err);
  if (base::Error err = s->CheckSession()) return base::Unexpected(err);
  return s;
}

// Makes everything that does not depend on the port. The wrapper can be written this early because
// it names just the path of the client config, which is filled in later.
base::Error Sshd::Prepare(SshdOptions opts) {
  extra_ = std::move(opts.config);
  env_ = std::move(opts.env);
  if (::access(kSshd, X_OK) != 0)
    return base::Errorf("{} is missing: install openssh-server (scripts/install-deps)", kSshd);
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw) return base::Errorf("no passwd entry for uid {}", ::geteuid());
  // Copied, because later passwd lookups may overwrite the storage pw points to.
  user_ = pw->pw_name;
  // ssh and sshd exit at once without a /dev/null they can open for
  // reading and writing; some containers have one that only root can write.
  if (base::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC)); !null)
    return base::Errorf("/dev/null cannot be opened for reading and writing as {} ({}), which ssh and sshd need",
                        user_, std::strerror(errno));

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/jov-sshd-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data())) return base::Errorf("mkdtemp {}: {}", tmpl, std::strerror(errno));
  // Set after mkdtemp has succeeded: the destructor deletes the tree at dir_ and skips an empty
  // one.
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0700);
  // BinDir holds the ssh wrapper and RemoteBinDir the programs for sessions. They are separate so
  // that a session does not find the wrapper on its PATH.
  for (const std::string& d : {BinDir(), RemoteBinDir(), RuntimeDir(), StateHome(), ConfigHome(), RemoteHome()}) {
    if (::mkdir(d.c_str(), 0700) != 0) return base::Errorf("mkdir {}: {}", d, std::strerror(errno));
  }

  // As root sshd separates privileges into this directory, which the
  // package makes only when its service starts.
  if (::geteuid() == 0 && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
    return base::Errorf("mkdir /run/sshd: {}", std::strerror(errno));

  for (const auto& [path, pass] : {std::pair{HostKeyFile(), std::string()}, {IdentityFile(), std::string()},
                                   {WrongKeyFile(), std::string()}, {PassphraseKeyFile(), Passphrase()}}) {
    if (base::Error err = GenerateKey(path, pass)) return err;
  }
  // The key of WrongKeyFile is left out, which is why the server refuses WrongKeyHost.
  const std::string authorized = ReadText(IdentityFile() + ".pub") + ReadText(PassphraseKeyFile() + ".pub");
  if (base::Error err = WriteText(dir_ + "/authorized_keys", authorized, 0600)) return err;
  // exec keeps the process id, so a signal sent to the wrapper reaches ssh itself, and "$@" hands
  // on each argument unsplit.
  return WriteText(SSHPath(), fmt::format("#!/bin/sh\nexec {} -F {} \"$@\"\n", kSsh, ClientConfig()), 0755);
}

// StartDaemon puts this value into sshd_config and CheckSession compares against it, so both must
// take it from here.
std::string Sshd::RemotePath() const { return RemoteBinDir() + ":/usr/local/bin:/usr/bin:/bin"; }

// Needs port_ and the host key. If the wrong-key alias also matched the block with id_ed25519, ssh
// would offer that key too and the login would succeed.
base::Error Sshd::WriteClientSide() {
  const std::string host_pub = std::string(base::TrimSpace(ReadText(HostKeyFile() + ".pub")));
  if (base::Error err = WriteText(KnownHostsFile(), fmt::format("[127.0.0.1]:{} {}\n", port_, host_pub), 0600))
    return err;
  // The first value ssh finds wins, and IdentityFile adds up: each alias
  // names its one key before the common block.
  const std::string conf = fmt::format(
      "Host {wrong}\n"
      "  IdentityFile {dir}/wrong_ed25519\n"
      "Host {pass}\n"
      "  IdentityFile {dir}/pass_ed25519\n"
      "Host * !{wrong} !{pass}\n"
      "  IdentityFile {dir}/id_ed25519\n"
      "Host *\n"
      "  HostName 127.0.0.1\n"
      "  Port {port}\n"
      "  User {user}\n"
      "  IdentitiesOnly yes\n"
      "  IdentityAgent none\n"
      "  UserKnownHostsFile {dir}/known_hosts\n"
      "  GlobalKnownHostsFile /dev/null\n"
      "  StrictHostKeyChecking yes\n"
      "  UpdateHostKeys no\n"
      "  CheckHostIP no\n",
      fmt::arg("wrong", WrongKeyHost()), fmt::arg("pass", PassphraseHost()), fmt::arg("dir", dir_),
      fmt::arg("port", port_), fmt::arg("user", user_));
  return WriteText(ClientConfig(), conf, 0600);
}

// With same_port, port_ must hold the port of an earlier start. Of the ways sshd can fail, a port
// already in use is the one that leads to another try.
base::Error Sshd::StartDaemon(bool same_port) {
  base::Error last;
  for (int attempt = 0; attempt < (same_port ? 3 : kPortTries); ++attempt) {
    if (!same_port) {
      auto port = FreePort();
      if (!port) return port.error();
      port_ = *port;
    }
    // SHLVL=1 makes the session's bash count as a nested shell, so it does
    // not read ~/.bashrc for a remote command (Debian's bash does when sshd
    // starts it); the PATH check below catches any other start-up file.
    std::string conf = fmt::format(
        "ListenAddress 127.0.0.1\n"
        "Port {port}\n"
        "HostKey {dir}/host_ed25519\n"
        "PidFile {dir}/sshd.pid\n"
        "AuthorizedKeysFile {dir}/authorized_keys\n"
        "StrictModes no\n"
        "UsePAM no\n"
        "PubkeyAuthentication yes\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "HostbasedAuthentication no\n"
        "AuthenticationMethods publickey\n"
        "PermitRootLogin prohibit-password\n"
        "PermitUserRC no\n"
        "PrintMotd no\n"
        "PrintLastLog no\n"
        "UseDNS no\n"
        "LogLevel VERBOSE\n"
        "SetEnv PATH={path} JOV_RUNTIME_DIR={dir}/remote-runtime XDG_STATE_HOME={dir}/remote-state "
        "XDG_CONFIG_HOME={dir}/remote-config HOME={dir}/remote-home SHLVL=1{tsan}{env}\n",
        fmt::arg("port", port_), fmt::arg("dir", dir_), fmt::arg("path", RemotePath()),
        // The ThreadSanitizer build's jov on the host reports where the
        // test does.
        fmt::arg("tsan", std::getenv("TSAN_OPTIONS") ? std::string(" TSAN_OPTIONS=") + std::getenv("TSAN_OPTIONS")
                                                     : std::string()),
        fmt::arg("env", env_.empty() ? std::string() : " " + fmt::format("{}", fmt::join(env_, " "))));
    // sshd keeps the first value it reads for keywords such as UseDNS, so an extra line can add a
    // setting like "PermitTTY no" but "UseDNS yes" here would change nothing.
    for (const std::string& line : extra_) conf += line + "\n";
    const std::string conf_path = dir_ + "/sshd_config";
    if (base::Error err = WriteText(conf_path, conf, 0600)) return err;

    const std::string log_path = dir_ + "/sshd.log";
    base::Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!log) return base::Errorf("opening {}: {}", log_path, std::strerror(errno));
    // The log is appended to across restarts. Without this offset, the listening line of an
    // earlier run on the same port would pass for the new daemon's.
    const size_t log_start = ReadText(log_path).size();

    base::SpawnRequest req;
    req.path = kSshd;
    // -D keeps sshd in the foreground, so the spawned process is the daemon that Pid and Exited
    // look at. -e logs to stderr, which goes to the log file. sshd wants an absolute path as its
    // own name because it executes itself again.
    req.args = {kSshd, "-D", "-e", "-f", conf_path};
    req.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    req.fds = {-1, log.get(), log.get()};
    auto proc = base::Spawn(req);
    if (!proc) return proc.error();
    std::unique_ptr<base::Process> p = std::move(*proc);

    // The closing full stop matters: without it, port 4012 would also match a line about port
    // 40123.
    const std::string ready = fmt::format("Server listening on 127.0.0.1 port {}.", port_);
    const auto deadline = std::chrono::steady_clock::now() + kListenWait;
    bool listening = false, exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string got = ReadText(log_path).substr(log_start);
      if (got.find(ready) != std::string::npos) {
        listening = true;
        break;
      }
      if (Exited(*p)) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Read again, since sshd may have logged its reason between the last look and its exit.
    const std::string got = ReadText(log_path).substr(log_start);
    if (listening) {
      // From here the destructor stops the daemon, also when WriteClientSide fails.
      daemon_ = std::move(p);
      return WriteClientSide();
    }
    // Still running at the deadline: daemon_ does not own this process, so it is killed and reaped
    // here. There is no further try.
    if (!exited) {
      (void)p->Kill();
      (void)p->Wait();
      return base::Errorf("sshd did not listen on 127.0.0.1 port {} within {}s; it logged:\n{}", port_,
                          kListenWait.count(), got);
    }
    (void)p->Wait();
    last = base::Errorf("sshd exited before listening on 127.0.0.1 port {}; it logged:\n{}", port_, got);
    // Another program took the port in the meantime: try another one.
    if (got.find("Address already in use") == std::string::npos) return last;
    // With same_port the next try needs the very same port, so its holder gets a moment to let go.
    std::this_thread::sleep_for(50ms);
  }
  // Reached when each try found its port taken; last tells of the final one.
  return last;
}

// Logs in through the wrapper as a test would, which checks port, keys, known_hosts and client
// config together. BatchMode makes ssh fail instead of asking.
base::Error Sshd::CheckSession() {
  base::Cmd cmd;
  cmd.path = SSHPath();
  cmd.args = {SSHPath(), "-T", "-o", "BatchMode=yes", "--", Host(), "echo $PATH"};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCommandWait);
  executil::Captured got = executil::Output(ctx, cmd);
  cancel();
  if (got.err) {
    std::string stderr_text;
    if (const auto* e = base::As<executil::ExitError>(got.err)) stderr_text = e->Stderr();
    return base::Errorf("ssh to the test sshd failed: {}: {}\nsshd logged:\n{}", got.err,
                        base::TrimSpace(stderr_text), Log());
  }
  const std::string_view path = base::TrimSpace(got.out);
  // A shell start-up file that changes PATH could hide the programs a test puts into RemoteBinDir,
  // so this fails at the start with a clear message.
  if (path != RemotePath()) {
    return base::Errorf(
        "a session of the test sshd has PATH {}, not {}: the shell start-up files of {} (such as ~/.zshenv or "
        "~/.bashrc) change PATH for remote commands; make them leave it alone for non-interactive shells",
        base::Quote(path), base::Quote(RemotePath()), user_);
  }
  return {};
}

// Does nothing without a daemon, so the destructor may follow an explicit Stop. SIGTERM is sent
// before SIGCONT so that it is already pending when the daemon wakes.
base::Error Sshd::Stop() {
  if (!daemon_) return {};
  // Frozen, the daemon forks no new connection while its children go.
  (void)daemon_->Signal(SIGSTOP);
  // The sessions are killed one by one because sshd's own end on SIGTERM leaves established
  // connections running.
  for (pid_t p : Descendants(daemon_->Pid())) ::kill(p, SIGKILL);
  (void)daemon_->Signal(SIGTERM);
  (void)daemon_->Signal(SIGCONT);
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (!Exited(*daemon_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!Exited(*daemon_)) (void)daemon_->Kill();
  (void)daemon_->Wait();
  // Makes Running false and Pid 0. It comes after Wait, which reaped the process.
  daemon_.reset();
  return {};
}

// The same port keeps the address that clients were given valid. extra_ and env_ from Prepare go
// into the new sshd_config again.
base::Error Sshd::Restart() {
  if (base::Error err = Stop()) return err;
  return StartDaemon(true);
}

// A snapshot: listed processes may end, and new ones appear, right after the call.
std::vector<pid_t> Sshd::SessionPIDs() const {
  if (!daemon_) return {};
  return Descendants(daemon_->Pid());
}

// Returns 0 without a daemon. Check for that before signalling, since kill with pid 0 signals the
// caller's own process group.
pid_t Sshd::Pid() const { return daemon_ ? daemon_->Pid() : 0; }

std::string Sshd::Log() const { return ReadText(dir_ + "/sshd.log"); }

std::vector<std::string> Sshd::Env() const {
  std::vector<std::string> env;
  std::string path = "/usr/bin:/bin";
  for (std::string& e : base::Environ()) {
    // PATH is held back so that the result has one PATH entry: "PATH=/usr/bin" becomes BinDir, a
    // colon and "/usr/bin". Without any PATH the default above is used.
    if (e.starts_with("PATH=")) {
      path = e.substr(5);
      continue;
    }
    env.push_back(std::move(e));
  }
  env.push_back("PATH=" + BinDir() + ":" + path);
  return env;
}

// The order matters: sshd is stopped first so that its log is complete, and the log is printed
// before the directory holding it is removed.
Sshd::~Sshd() {
  (void)Stop();
  if (::testing::Test::HasFailure() && !dir_.empty())
    std::fprintf(stderr, "--- sshd log (%s) ---\n%s--- end of sshd log ---\n", dir_.c_str(), Log().c_str());
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool ProcessGone(pid_t pid) {
  // Read without streams: a process reaped after the open fails the read
  // with ESRCH, which a filebuf throws even with no exception mask.
  const std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The state letter is two places after the last ")", as in "7 (sleep) Z 1". A missing stat file
  // reads as empty, finds no ")" and counts as gone.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace internal::sshtest
