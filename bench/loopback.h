// What the byte-copy benchmarks over loopback TCP share: random bytes, a
// TCP sink on 127.0.0.1 that counts what each connection carried, dialling
// and free ports, and the programs they start, which go when the benchmark
// exits (also through die), so that no server or ssh outlives its run.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace loopback {

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

// n bytes of a fixed pseudo-random sequence: nothing along the way can
// compress them.
inline std::string randomBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= s.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// A TCP sink on 127.0.0.1: each connection is read to its end, and the
// bytes it carried are handed to whoever waits for the next finished one.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) die("sink");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          std::vector<char> buf(1 << 20);
          size_t total = 0;
          bool first = true;
          for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) {
            total += size_t(n);
            if (first) {
              first = false;
              std::lock_guard l(mu_);
              ++firsts_;
              cv_.notify_all();
            }
          }
          ::close(c);
          std::lock_guard l(mu_);
          done_.push_back(total);
          cv_.notify_all();
        }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }
  // The byte count of the next connection to end.
  size_t next(std::chrono::seconds wait) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, wait, [&] { return !done_.empty(); })) die("the sink saw no connection end");
    size_t n = done_.front();
    done_.erase(done_.begin());
    return n;
  }
  // Waits until one more connection has delivered its first byte.
  void firstByte(int before) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return firsts_ > before; })) {
      die("no first byte reached the sink");
    }
  }
  int firsts() {
    std::lock_guard l(mu_);
    return firsts_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> done_;
  int firsts_ = 0;
};

inline Sink& theSink() {
  static Sink& s = *new Sink();
  return s;
}

// A connection to 127.0.0.1:port, or -1.
inline int dialTCP(uint16_t port, bool noDelay) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (noDelay) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

inline void sendAll(int fd, std::string_view data, size_t chunk) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), std::min(data.size(), chunk), MSG_NOSIGNAL);
    if (n <= 0) die("write to a TCP connection failed");
    data.remove_prefix(size_t(n));
  }
}

// A port that was free a moment ago: a forward binds it right after.
inline uint16_t freePort() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  return ntohs(a.sin_port);
}

// What goes at exit: the programs started, newest first, then directories.
struct leftovers {
  std::mutex mu;
  std::vector<pid_t> pids;
  std::vector<std::string> dirs;
};

inline leftovers& atExit() {
  static leftovers& l = *[] {
    auto* p = new leftovers();
    std::atexit([] {
      leftovers& l = atExit();
      std::lock_guard lock(l.mu);
      for (auto it = l.pids.rbegin(); it != l.pids.rend(); ++it) {
        if (::kill(*it, SIGTERM) == 0) ::waitpid(*it, nullptr, 0);
      }
      l.pids.clear();
      std::error_code ec;
      for (const auto& d : l.dirs) std::filesystem::remove_all(d, ec);
      l.dirs.clear();
    });
    return p;
  }();
  return l;
}

inline void removeAtExit(std::string dir) {
  leftovers& l = atExit();
  std::lock_guard lock(l.mu);
  l.dirs.push_back(std::move(dir));
}

// Stops pid now, if it is still one of ours to stop at exit.
inline void stop(pid_t pid) {
  leftovers& l = atExit();
  {
    std::lock_guard lock(l.mu);
    std::erase(l.pids, pid);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Waits for a program started by spawn to end; its wait status.
inline int waitFor(pid_t pid) {
  leftovers& l = atExit();
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::lock_guard lock(l.mu);
  std::erase(l.pids, pid);
  return st;
}

// Starts args with env, standard output and error appended to log; the
// program is stopped at exit unless stopped before. -1 when it could not
// be started.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
  std::vector<char*> argv, envp;
  std::vector<std::string> e = env;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& x : e) envp.push_back(x.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid > 0) {
    leftovers& l = atExit();
    std::lock_guard lock(l.mu);
    l.pids.push_back(pid);
  }
  return pid;
}

}  // namespace loopback
