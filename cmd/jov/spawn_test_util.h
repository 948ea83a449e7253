// The kit of the process tests: starting the built program as a child,
// reading what it printed, a fresh account below a temporary directory and
// a server of its own there.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs/removetree.h"

namespace jovproc {

// What a command that ended left: its exit status (128 plus the signal
// that ended it; -1 when a fileChild outlived its limit and was killed) and
// both outputs.
struct run {
  int status = -1;
  std::string out, err;
};

// The whole of a file; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// Writes text to path with mode.
inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Gone, or a zombie that nobody of ours reaps.
inline bool processGone(int pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// Ends a process that is no child of ours: SIGTERM, and SIGKILL when it
// is still there ten seconds later.
inline void endProcess(int pid) {
  if (processGone(pid)) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 400 && !processGone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!processGone(pid)) ::kill(pid, SIGKILL);
}

// A listening socket on 127.0.0.1 at a free port, which it tells; -1 when
// none could be had.
inline int listenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// The string value of the first "name":"..." in a JSON text; empty when
// there is none.
inline std::string member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  auto at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

// base with extra laid over it: an entry NAME=VALUE replaces base's NAME or
// is added, a bare NAME takes base's away.
inline std::vector<std::string> mergeEnv(std::vector<std::string> base, const std::vector<std::string>& extra) {
  for (const std::string& e : extra) {
    const std::string name = e.substr(0, e.find('='));
    std::erase_if(base, [&](const std::string& b) { return b.substr(0, b.find('=')) == name; });
    if (e.find('=') != std::string::npos) base.push_back(e);
  }
  return base;
}

// The environment of an account whose home is dir, with its XDG
// directories and its runtime directory below it, and nothing of the
// test's own account; extra as mergeEnv lays it over.
inline std::vector<std::string> accountEnv(const std::string& dir, const std::vector<std::string>& extra = {}) {
  return mergeEnv({"PATH=/usr/bin:/bin", "HOME=" + dir, "SHELL=/bin/sh", "JOV_RUNTIME_DIR=" + dir + "/run",
                   "XDG_RUNTIME_DIR=" + dir, "XDG_STATE_HOME=" + dir + "/state", "XDG_CONFIG_HOME=" + dir + "/config",
                   "ASAN_OPTIONS=detect_leaks=0"},
                  extra);
}

// Whether done() holds within limit, asked every step.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

// One of the child's descriptors: a descriptor of ours dup'ed onto it, or a
// path opened there.
struct childFd {
  int target;
  int from = -1;
  std::string path;
  int flags = 0;
};

// Starts argv[0] with exactly env, the given descriptors set up in order and
// the rest inherited. The child's signal mask is empty and every signal at
// its default, so what a test blocks or ignores (SIGPIPE, SIGINT) never
// reaches the program under test. A dir names the child's working
// directory (else it inherits the test's). Gives posix_spawn's result.
inline int spawnChild(pid_t& pid, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::vector<childFd>& fds, const std::string& dir = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  for (const auto& f : fds) {
    if (f.path.empty()) {
      posix_spawn_file_actions_adddup2(&fa, f.from, f.target);
    } else {
      posix_spawn_file_actions_addopen(&fa, f.target, f.path.c_str(), f.flags, 0600);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  bool tsanOptions = false;
  for (const auto& e : env) {
    ev.push_back(const_cast<char*>(e.c_str()));
    tsanOptions = tsanOptions || e.starts_with("TSAN_OPTIONS=");
  }
  // The ThreadSanitizer build's reports go where the test's own go.
  std::string tsan;
  if (const char* v = std::getenv("TSAN_OPTIONS"); v != nullptr && !tsanOptions) {
    tsan = std::string("TSAN_OPTIONS=") + v;
    ev.push_back(tsan.data());
  }
  ev.push_back(nullptr);
  const int rc = posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

inline childFd devNull(int target) { return {target, -1, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY}; }

// A child whose standard output and error go to files beside each other,
// killed when the test lets go of it.
struct fileChild {
  pid_t pid = -1;
  std::string outPath, errPath;
  // How long wait() gives the child by default.
  std::chrono::milliseconds limit = std::chrono::seconds(60);

  // Runs argv with exactly env, standard input from stdinPath, the two
  // outputs into base + ".out" and base + ".err" and, given a dir, there
  // as its working directory.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& base,
             const std::string& stdinPath = "/dev/null", const std::string& dir = {}) {
    outPath = base + ".out";
    errPath = base + ".err";
    ASSERT_EQ(spawnChild(pid, argv, env,
                         {{0, -1, stdinPath, O_RDONLY}, {1, -1, outPath, O_WRONLY | O_CREAT | O_TRUNC},
                          {2, -1, errPath, O_WRONLY | O_CREAT | O_TRUNC}},
                         dir),
              0);
  }
  // Waits for the end, at most within; the status and both outputs.
  run finish(std::chrono::milliseconds within) {
    run r;
    r.status = wait(within);
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
  }
  run finish() { return finish(limit); }
  // SIGTERM, then the status once it ends; killed when it outlives within.
  int stop(std::chrono::milliseconds within = std::chrono::seconds(30)) {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    return wait(within);
  }
  // Whether the child has ended; then *status is its exit status, or 128
  // plus the signal that ended it.
  bool exited(int* status) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    pid = -1;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
  // The exit status, or -1 after killing a child that outlived the limit.
  int wait(std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    int status = 0;
    while (!exited(&status)) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  }
  int wait() { return wait(limit); }
  ~fileChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A child with its standard output and error on pipes, read as they come.
struct pipeChild {
  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  std::string out, err;
  int status = -1;  // once ended: the exit status, or 128 + the signal

  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int op[2], ep[2];
    ASSERT_EQ(::pipe2(op, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ep, O_CLOEXEC), 0);
    const int rc = spawnChild(pid, argv, env, {devNull(0), {1, op[1]}, {2, ep[1]}});
    ::close(op[1]);
    ::close(ep[1]);
    outFd = op[0];
    errFd = ep[0];
    ASSERT_EQ(rc, 0);
  }
  // Reads what the pipes hold for at most wait; false once both are closed.
  bool pump(std::chrono::milliseconds wait) {
    if (outFd < 0 && errFd < 0) return false;
    pollfd p[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (::poll(p, 2, int(wait.count())) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd : errFd;
      if (fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (i == 0 ? out : err).append(buf, size_t(n));
      }
    }
    return true;
  }
  // Reads until standard output holds text, or limit passes.
  bool waitOut(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until || !pump(std::chrono::milliseconds(100))) {
        return out.find(text) != std::string::npos;
      }
    }
    return true;
  }
  // Reads both pipes until the child ends or limit passes (it is then
  // killed); the status.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && pump(std::chrono::milliseconds(100))) {
    }
    if (outFd >= 0 || errFd >= 0) ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return status;
  }
  run result(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    run r;
    r.status = finish(limit);
    r.out = out;
    r.err = err;
    return r;
  }
  ~pipeChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
  }
};

// Waits until answers() holds for the server child started; fails the test
// when the server ends first or answers nothing within limit.
inline void waitAnswering(fileChild& server, const std::function<bool()>& answers, const std::string& what,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int status = 0;
  bool ended = false;
  if (eventually([&] { return answers() || (ended = server.exited(&status)); }, limit)) {
    ASSERT_FALSE(ended) << what << " exited with " << status << ": " << slurp(server.errPath);
    return;
  }
  FAIL() << what << " never answered: " << slurp(server.errPath);
}

// A test of the built program as a person runs it: a fresh directory below
// /tmp that is the account's home, and a server of its own on dir_ +
// "/server.sock" that the commands reach.
class ProcessTest : public ::testing::Test {
 protected:
  using run = jovproc::run;

  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
    std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string t = "/tmp/jov" + name.substr(0, 12) + ".XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    sock_ = dir_ + "/server.sock";
  }
  void TearDown() override {
    for (auto* slot : children_) {
      if (*slot) (*slot)->stop(std::chrono::seconds(60));
    }
    stopServer();
    if (!dir_.empty()) (void)base::RemoveTree(dir_);
  }

  virtual ~ProcessTest() = default;
  // What every program of the test gets: the account's, extra laid over it.
  virtual std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    return accountEnv(dir_, extra);
  }
  // As a command reaches the test's server: by its socket, and never
  // starting one of its own.
  std::vector<std::string> clientEnv(const std::vector<std::string>& extra = {}) const {
    return mergeEnv(env({"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}), extra);
  }
  // Where the next child's outputs go: files of their own in dir_.
  std::string nextOutputs(const std::string& what = "cmd") { return dir_ + "/" + what + std::to_string(++runs_); }

  // Runs argv to its end (at most limit) with env.
  run command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds limit = std::chrono::seconds(60), const std::string& stdinPath = "/dev/null") {
    fileChild c;
    c.start(argv, env, nextOutputs(), stdinPath);
    return c.finish(limit);
  }
  // jov args against the test's server, extra laid over its environment.
  run jov(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    args.insert(args.begin(), JOV_BINARY);
    return command(args, clientEnv(extra));
  }

  // Starts `jov server run --listen sock_` with flags, serverEnv laid over
  // its environment and wrap's command line in front (a namespace of its
  // own, say), and waits until `jov ls` reaches it.
  void startServer(const std::vector<std::string>& flags = {}, const std::vector<std::string>& serverEnv = {},
                   const std::vector<std::string>& wrap = {}) {
    std::vector<std::string> argv = wrap;
    argv.insert(argv.end(), {JOV_BINARY, "server", "run", "--listen", sock_});
    argv.insert(argv.end(), flags.begin(), flags.end());
    server_ = std::make_unique<fileChild>();
    server_->start(argv, env(serverEnv), nextOutputs("server"));
    ASSERT_NO_FATAL_FAILURE(waitAnswering(*server_, [&] { return jov({"ls", "-q"}).status == 0; }, "the server"));
  }
  // Another server of the test's: `jov server run` with args and env into
  // slot, its outputs named for what, up once answers() holds.
  void startServerChild(std::unique_ptr<fileChild>& slot, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const std::string& what,
                        const std::function<bool()>& answers) {
    std::vector<std::string> argv = {JOV_BINARY, "server", "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (std::find(children_.begin(), children_.end(), &slot) == children_.end()) children_.push_back(&slot);
    slot = std::make_unique<fileChild>();
    slot->start(argv, env, dir_ + "/" + what);
    ASSERT_NO_FATAL_FAILURE(waitAnswering(*slot, answers, "the server " + what));
  }
  // Ends the server in slot with SIGTERM; it must end well.
  static void stopServerChild(std::unique_ptr<fileChild>& slot) {
    ASSERT_TRUE(slot && slot->pid > 0);
    EXPECT_EQ(slot->stop(std::chrono::seconds(60)), 0) << slurp(slot->errPath);
    slot.reset();
  }
  // dir_ + sub, made and kept to the account as a runtime directory must be.
  std::string privateDir(const std::string& sub) const {
    const std::string path = dir_ + sub;
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // Ends the server as its service manager would: SIGTERM, and the status.
  int stopServer(std::chrono::milliseconds within = std::chrono::seconds(30)) {
    const int status = server_ ? server_->stop(within) : -1;
    server_.reset();
    return status;
  }

  std::string dir_, sock_;
  std::unique_ptr<fileChild> server_;
  int runs_ = 0;

 private:
  // The slots of the other servers, stopped at the end.
  std::vector<std::unique_ptr<fileChild>*> children_;
};

// A test of servers at the account's own endpoints: this machine's below
// the runtime directory dir_ + "/run", others where the test starts them,
// and no command starts one of its own.
class AccountTest : public ProcessTest {
 protected:
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const override {
    return ProcessTest::env(
        mergeEnv({"JOV_RUNTIME_DIR", "XDG_RUNTIME_DIR=" + dir_ + "/run", "JOV_AUTOSTART=false"}, extra));
  }
  // jov args as the account runs it, extra laid over its environment.
  run jov(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    args.insert(args.begin(), JOV_BINARY);
    return command(args, env(extra), limit_);
  }
  // Whether `jov -S endpoint ls` is answered.
  bool lists(const std::string& endpoint) { return jov({"-S", endpoint, "ls", "-q"}).status == 0; }

  // How long a command may take.
  std::chrono::milliseconds limit_ = std::chrono::seconds(60);
};

}  // namespace jovproc
