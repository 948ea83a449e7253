#include "base/sync/readyloop.h"

#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <unordered_map>

#include "base/fs/files.h"
#include "base/sync/cpus.h"

namespace base {

static_assert(ReadyLoop::kReadable == EPOLLIN && ReadyLoop::kWritable == EPOLLOUT &&
              ReadyLoop::kError == EPOLLERR && ReadyLoop::kHangup == EPOLLHUP);

struct ReadyLoop::Entry {
  Shard* shard = nullptr;
  int fd = -1;
  uint64_t id = 0;
  Handler handler;
  // The fields below are guarded by the shard's lock.
  bool stopped = false;
  bool running = false;
  bool queued = false;  // in the shard's run queue
  uint32_t bits = 0;    // what the next run is told
  bool hasDue = false;
  std::multimap<Clock::time_point, Entry*>::iterator due;
};

struct ReadyLoop::Shard {
  std::mutex mu;
  std::condition_variable ran;  // a handler run ended
  int epfd = -1;
  int wakefd = -1;
  bool started = false;
  bool stopping = false;
  bool sleeping = false;  // in epoll_wait, or about to be: a change needs the wake-up
  std::thread thread;
  std::thread::id tid;
  uint64_t nextID = 0;  // the wake-up descriptor is 0
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> entries;
  std::vector<std::shared_ptr<Entry>> queue;
  std::multimap<Clock::time_point, Entry*> timers;

  Error startLocked(const std::string& name);
  void run();
  void kickLocked() {
    if (!sleeping) return;
    sleeping = false;  // one wake-up is enough until the loop sleeps again
    const uint64_t one = 1;
    (void)!::write(wakefd, &one, sizeof one);
  }
  void queueLocked(const std::shared_ptr<Entry>& e, uint32_t bits) {
    e->bits |= bits;
    if (e->queued) return;
    e->queued = true;
    queue.push_back(e);
  }
  void clearDueLocked(Entry& e) {
    if (!e.hasDue) return;
    timers.erase(e.due);
    e.hasDue = false;
  }
};

ReadyLoop::ReadyLoop(std::string name, int threads) : name_(std::move(name)) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; i++) shards_.push_back(std::make_unique<Shard>());
}

ReadyLoop::~ReadyLoop() {
  for (auto& s : shards_) {
    {
      std::lock_guard lock(s->mu);
      s->stopping = true;
      s->sleeping = true;
      if (s->started) s->kickLocked();
    }
    if (s->thread.joinable()) s->thread.join();
    if (s->wakefd >= 0) ::close(s->wakefd);
    if (s->epfd >= 0) ::close(s->epfd);
  }
}

ReadyLoop& ReadyLoop::Shared() {
  static ReadyLoop* loop = new ReadyLoop("ready-loop", (UsableCPUs() + 3) / 4);  // lives as long as the process
  return *loop;
}

int ReadyLoop::ThreadsStarted() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& s : shards_) {
    std::lock_guard slock(s->mu);
    if (s->started && s->thread.joinable()) n++;
  }
  return n;
}

Error ReadyLoop::Shard::startLocked(const std::string& name) {
  if (started) return {};
  epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return Errorf("ready loop: epoll_create1: {}", Errno(errno));
  wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd < 0) {
    const int e = errno;
    ::close(epfd);
    epfd = -1;
    return Errorf("ready loop: eventfd: {}", Errno(e));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) {
    const int e = errno;
    ::close(wakefd);
    ::close(epfd);
    wakefd = epfd = -1;
    return Errorf("ready loop: epoll_ctl: {}", Errno(e));
  }
  started = true;
  thread = std::thread([this, name] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run();
  });
  tid = thread.get_id();
  return {};
}

Result<std::unique_ptr<ReadyLoop::Watch>> ReadyLoop::Add(int fd, uint32_t events, Handler handler) {
  Shard* s = nullptr;
  {
    std::lock_guard lock(mu_);
    size_t fewest = SIZE_MAX;
    for (auto& c : shards_) {
      std::lock_guard slock(c->mu);
      // A thread that failed to start is passed over while another can serve.
      const size_t n = c->entries.size();
      if (n < fewest) {
        fewest = n;
        s = c.get();
      }
    }
  }
  auto e = std::make_shared<Entry>();
  e->shard = s;
  e->fd = fd;
  e->handler = std::move(handler);
  std::lock_guard lock(s->mu);
  if (Error err = s->startLocked(name_)) return Unexpected(err);
  e->id = ++s->nextID;
  epoll_event ev{};
  ev.events = (events & (EPOLLIN | EPOLLOUT)) | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = e->id;
  if (epoll_ctl(s->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Unexpected(Errorf("ready loop: epoll_ctl: {}", Errno(errno)));
  }
  s->entries.emplace(e->id, e);
  return std::unique_ptr<Watch>(new Watch(e));
}

void ReadyLoop::Shard::run() {
  std::vector<epoll_event> events(256);
  std::vector<std::shared_ptr<Entry>> batch;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      if (!queue.empty()) {
        timeout = 0;
      } else if (!timers.empty()) {
        const auto left = timers.begin()->first - Clock::now();
        // Rounded up: a wait that ends a little early would only wait again.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout = ms <= 0 ? 0 : ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
      }
      sleeping = timeout != 0;
    }
    const int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      // Only a broken descriptor of the loop's own fails here.
      std::fprintf(stderr, "ready loop: epoll_wait: %s\n", Errno(errno).message().c_str());
      std::abort();
    }
    {
      std::lock_guard lock(mu);
      sleeping = false;
      for (int i = 0; i < n; i++) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) {
          uint64_t count;
          (void)!::read(wakefd, &count, sizeof count);
          continue;
        }
        auto it = entries.find(id);
        if (it == entries.end()) continue;  // stopped after the wait collected it
        uint32_t bits = events[i].events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP);
        if (events[i].events & EPOLLRDHUP) bits |= EPOLLHUP;
        queueLocked(it->second, bits);
      }
      if (!timers.empty()) {
        const auto now = Clock::now();
        while (!timers.empty() && timers.begin()->first <= now) {
          Entry* e = timers.begin()->second;
          clearDueLocked(*e);
          queueLocked(entries.at(e->id), kDue);
        }
      }
      // What the handlers queue from here on runs in the next round, after
      // the wait has gathered what else became ready.
      batch.swap(queue);
    }
    for (auto& e : batch) {
      uint32_t bits;
      {
        std::lock_guard lock(mu);
        e->queued = false;
        if (e->stopped) continue;
        bits = e->bits;
        e->bits = 0;
        e->running = true;
      }
      e->handler(bits);
      Handler done;
      {
        std::lock_guard lock(mu);
        e->running = false;
        // Stopped from inside its run: the handler goes now, off the lock.
        if (e->stopped) done = std::move(e->handler);
      }
      ran.notify_all();
    }
    batch.clear();
  }
}

ReadyLoop::Watch::~Watch() { Stop(); }

void ReadyLoop::Watch::Wake() {
  Shard* s = e_->shard;
  std::lock_guard lock(s->mu);
  if (e_->stopped) return;
  s->queueLocked(e_, kWoken);
  s->kickLocked();
}

void ReadyLoop::Watch::WakeAt(Clock::time_point when) {
  Shard* s = e_->shard;
  std::lock_guard lock(s->mu);
  if (e_->stopped) return;
  s->clearDueLocked(*e_);
  if (when == Clock::time_point::max()) return;
  const bool first = s->timers.empty() || when < s->timers.begin()->first;
  e_->due = s->timers.emplace(when, e_.get());
  e_->hasDue = true;
  // The loop's wait was computed from the earliest deadline before this one.
  if (first) s->kickLocked();
}

void ReadyLoop::Watch::Stop() {
  Shard* s = e_->shard;
  Handler done;
  {
    std::unique_lock lock(s->mu);
    if (e_->stopped) return;
    e_->stopped = true;
    s->clearDueLocked(*e_);
    (void)epoll_ctl(s->epfd, EPOLL_CTL_DEL, e_->fd, nullptr);
    s->entries.erase(e_->id);
    if (e_->running) {
      if (std::this_thread::get_id() == s->tid) return;  // the loop drops the handler after this run
      s->ran.wait(lock, [&] { return !e_->running; });
    }
    // A run that ended meanwhile dropped it already.
    done = std::move(e_->handler);
  }
}

}  // namespace base
