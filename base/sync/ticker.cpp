#include "base/sync/ticker.h"

#include <mutex>

namespace base {

struct Ticker::State {
  Clock* clock = nullptr;
  Chan<Clock::WallTime> ch;
  std::mutex mu;
  std::chrono::nanoseconds period{};  // guarded by mu
  Clock::MonoTime next{};             // guarded by mu: the next tick's due time
  uint64_t generation = 0;            // guarded by mu: bumped by Stop and Reset
  bool stopped = false;               // guarded by mu
  Timer timer;                        // guarded by mu

  // The timer's callback for the given generation.
  void Tick(uint64_t gen) {
    std::lock_guard lock(mu);
    if (stopped || gen != generation) return;
    (void)ch.TrySend(clock->Now());  // full: the reader is behind, drop
    auto now = clock->Monotonic();
    while (next <= now) next += period;
    timer.Reset(next - now);
  }
};

namespace {
std::chrono::nanoseconds Positive(std::chrono::nanoseconds d) {
  return d > std::chrono::nanoseconds::zero() ? d : std::chrono::nanoseconds(1);
}
}  // namespace

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds period) : st_(std::make_shared<State>()) {
  st_->clock = &clock;
  st_->ch = ch_;
  Reset(period);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  Timer t;
  {
    std::lock_guard lock(st_->mu);
    st_->stopped = true;
    ++st_->generation;
    t = st_->timer;
  }
  t.Stop();
}

void Ticker::Reset(std::chrono::nanoseconds period) {
  period = Positive(period);
  Timer old;
  {
    std::lock_guard lock(st_->mu);
    old = st_->timer;
    st_->stopped = false;
    st_->period = period;
    st_->next = st_->clock->Monotonic() + std::chrono::duration_cast<Clock::MonoTime::duration>(period);
    uint64_t gen = ++st_->generation;
    std::weak_ptr<State> weak = st_;
    // Tick only sends without blocking and re-arms, so it may run inline.
    st_->timer = Timer(st_->clock->StartTimer(
        period, [weak, gen](uint64_t) {
          if (auto s = weak.lock()) s->Tick(gen);
        },
        /*run_inline=*/true));
  }
  old.Stop();
}

}  // namespace base
