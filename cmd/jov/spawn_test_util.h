// Starting the built program as a child for the process tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace jovproc {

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

  // Runs argv with exactly env, standard input from /dev/null and the two
  // outputs into base + ".out" and base + ".err".
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& base) {
    outPath = base + ".out";
    errPath = base + ".err";
    ASSERT_EQ(spawnChild(pid, argv, env,
                         {devNull(0), {1, -1, outPath, O_WRONLY | O_CREAT | O_TRUNC},
                          {2, -1, errPath, O_WRONLY | O_CREAT | O_TRUNC}}),
              0);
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

}  // namespace jovproc
