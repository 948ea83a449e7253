// What one hand-over between two threads costs on this machine: the floor
// under every wake-up a request pays on its way. Two threads pass a token
// back and forth; a round trip is two hand-overs.
//
//   BM_PipePingPong/0       each side sleeps in read() on its pipe until the
//                           other writes: two wake-ups per round trip
//   BM_PipePingPong/1       each side spins on non-blocking reads instead:
//                           the two system calls, no wake-up
//   BM_FutexPingPong/0      each side sleeps on a futex word: two wake-ups
//   BM_FutexPingPong/1      each side spins on the word first (up to 50 us),
//                           as the server's spinning threads do
//
// Run it on two of the cores a benchmark uses (taskset -c 10,11) and on one
// (the hand-over is then a switch on that core, never a wake-up of another).
// The figure is the mean round trip; wakeups counts the futex waits that
// slept, per round trip.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One byte through p's read end; spinning: non-blocking reads until it comes.
void takeByte(int fd, bool spin) {
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return;
    if (n < 0 && (errno == EINTR || (spin && errno == EAGAIN))) {
      relax();
      continue;
    }
    std::abort();
  }
}

void giveByte(int fd) {
  char c = 1;
  while (::write(fd, &c, 1) != 1) {
    if (errno != EINTR) std::abort();
  }
}

void BM_PipePingPong(benchmark::State& state) {
  const bool spin = state.range(0) != 0;
  int there[2], back[2];
  if (::pipe2(there, spin ? O_NONBLOCK : 0) != 0 || ::pipe2(back, spin ? O_NONBLOCK : 0) != 0) std::abort();
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    for (;;) {
      takeByte(there[0], spin);
      if (stop.load(std::memory_order_relaxed)) return;
      giveByte(back[1]);
    }
  });
  for (auto _ : state) {
    giveByte(there[1]);
    takeByte(back[0], spin);
  }
  stop = true;
  giveByte(there[1]);
  peer.join();
  for (int fd : {there[0], there[1], back[0], back[1]}) ::close(fd);
}

// A word that says whose turn it is, and whether that side sleeps on it.
struct turn {
  static constexpr int32_t kSleeping = 1 << 30;
  std::atomic<int32_t> word{0};
  std::atomic<int64_t> slept{0};

  // Waits until the word holds mine (the low bits), spinning up to spinNs first.
  void await(int32_t mine, int64_t spinNs) {
    if (spinNs > 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(spinNs);
      for (unsigned i = 1; (word.load(std::memory_order_acquire) & ~kSleeping) != mine; ++i) {
        relax();
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
    }
    for (;;) {
      int32_t w = word.load(std::memory_order_acquire);
      if ((w & ~kSleeping) == mine) return;
      if (!(w & kSleeping) && !word.compare_exchange_weak(w, w | kSleeping, std::memory_order_acq_rel)) continue;
      slept.fetch_add(1, std::memory_order_relaxed);
      syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), FUTEX_WAIT_PRIVATE, w | kSleeping, nullptr, nullptr, 0);
    }
  }
  void hand(int32_t to) {
    if (word.exchange(to, std::memory_order_acq_rel) & kSleeping) {
      syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }
};

void BM_FutexPingPong(benchmark::State& state) {
  const int64_t spinNs = state.range(0) ? 50'000 : 0;
  turn t;
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    for (;;) {
      t.await(1, spinNs);
      if (stop.load(std::memory_order_relaxed)) return;
      t.hand(0);
    }
  });
  int64_t n = 0;
  for (auto _ : state) {
    t.hand(1);
    t.await(0, spinNs);
    ++n;
  }
  stop = true;
  t.hand(1);
  peer.join();
  state.counters["wakeups"] = double(t.slept.load()) / double(std::max<int64_t>(n, 1));
}

BENCHMARK(BM_PipePingPong)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FutexPingPong)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
