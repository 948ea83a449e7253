// A Unix-socket proxy for tests that drop connections on purpose: it passes
// every connection to a target socket until cut() resets all of them at
// once, and while it is held down it refuses new ones. It can also hold
// each connection at a known point, so that a long transfer through it is
// still in flight whenever the test cuts it, however slow the machine.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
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
  // Connections made from now on pass at most bytes each way; then the
  // proxy stops reading from the side that sent them, which is left
  // waiting until the connection ends. A side that hangs up meanwhile ends
  // its connection at once, and what was held back is lost, as on a line
  // that is cut.
  void holdAfter(uint64_t bytes) { holdAfter_ = bytes; }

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
      const uint64_t hold = holdAfter_;
      std::lock_guard lock(mu_);
      live_.push_back(c);
      live_.push_back(s);
      threads_.emplace_back([this, c, s, hold] { pump(c, s, hold); });
    }
  }
  // Copies both ways, each at most hold bytes, until either side ends or
  // fails, then resets both.
  void pump(int a, int b, uint64_t hold) {
    char buf[64 * 1024];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open[2] = {true, true};
    uint64_t passed[2] = {0, 0};
    while (open[0] || open[1]) {
      bool reading[2];
      for (int i = 0; i < 2; ++i) {
        reading[i] = open[i] && passed[i] < hold;
        p[i].events = reading[i] ? POLLIN : 0;
      }
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool failed = false;
      for (int i = 0; i < 2 && !failed; ++i) {
        if (!reading[i]) {
          // A hang-up on a side no longer read: it has gone both ways, so
          // nothing more can reach it (and poll would report it forever).
          if (p[i].revents & (POLLHUP | POLLERR)) failed = true;
          continue;
        }
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, size_t(std::min<uint64_t>(sizeof buf, hold - passed[i])));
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
        passed[i] += uint64_t(n);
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
  std::atomic<uint64_t> holdAfter_{std::numeric_limits<uint64_t>::max()};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> live_;
  std::vector<std::thread> threads_;
};

}  // namespace jovproc
