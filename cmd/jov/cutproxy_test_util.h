// A Unix-socket proxy for tests that drop connections on purpose: it passes
// every connection to a target socket until cut() resets all of them at
// once, and while it is held down it refuses new ones.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jovproc {

class cutProxy {
 public:
  cutProxy(std::string listenPath, std::string targetPath)
      : listen_(std::move(listenPath)), target_(std::move(targetPath)) {
    ::unlink(listen_.c_str());
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = addr(listen_);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 64) != 0) {
      ::close(lfd_);
      lfd_ = -1;
      return;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~cutProxy() {
    stopping_ = true;
    if (lfd_ >= 0) ::shutdown(lfd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    cut();
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
    if (lfd_ >= 0) ::close(lfd_);
    ::unlink(listen_.c_str());
  }
  bool ok() const { return lfd_ >= 0; }
  const std::string& path() const { return listen_; }

  // Resets every connection passing now.
  void cut() {
    std::lock_guard lock(mu_);
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  // While down, new connections are closed as soon as they arrive.
  void setDown(bool down) { down_ = down; }
  // Cut and hold down in one step, so nothing slips through between.
  void cutAndHold() {
    setDown(true);
    cut();
  }
  int accepted() const { return accepted_; }

 private:
  static sockaddr_un addr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (down_ || stopping_) {
        ::close(c);
        continue;
      }
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a = addr(target_);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        ::close(c);
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      live_.push_back(c);
      live_.push_back(s);
      threads_.emplace_back([this, c, s] { pump(c, s); });
    }
  }
  // Copies both ways until either side ends or fails, then resets both.
  void pump(int a, int b) {
    char buf[64 * 1024];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
      p[0].events = open[0] ? POLLIN : 0;
      p[1].events = open[1] ? POLLIN : 0;
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool failed = false;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          // A cut shows as an end on both sides; pass on a half-close only.
          if (n < 0) failed = true;
          open[i] = false;
          ::shutdown(p[1 - i].fd, SHUT_WR);
          continue;
        }
        for (ssize_t off = 0; off < n;) {
          // A side already gone must not raise SIGPIPE in the test.
          ssize_t w = ::send(p[1 - i].fd, buf + off, size_t(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            failed = true;
            break;
          }
          off += w;
        }
        if (failed) break;
      }
      if (failed) break;
    }
    std::lock_guard lock(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      if (*it == a || *it == b) {
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
    ::close(a);
    ::close(b);
  }

  std::string listen_, target_;
  int lfd_ = -1;
  std::atomic<bool> stopping_{false}, down_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> live_;
  std::vector<std::thread> threads_;
};

}  // namespace jovproc
