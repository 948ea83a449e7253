// The fixture the engine's tests share: an in-memory server, a session, a
// logger that keeps its lines, and tunnels over real control clients.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/waitgroup.h"
#include <mutex>
#include "internal/cli/tunnel/spec.h"
#include "internal/cli/tunnel/tunnel.h"
#include "internal/cli/tunnel/tunneltest/tunneltest.h"
#include "sdk/apiclient/control.h"

namespace internal::cli::tunnel::enginetest {

namespace api = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;
using namespace std::chrono_literals;

inline Spec mustSpec(Direction d, std::string_view text) {
  auto s = ParseSpec(d, text);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : Spec{};
}

// Waits for cond on the real clock, up to a generous limit.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A fake clock that also counts the timers started on it by length, so a
// test can tell the engine's waits from the time limits of its calls.
class CountingClock final : public base::Clock {
 public:
  base::FakeClock fake;

  WallTime Now() const override { return fake.Now(); }
  MonoTime Monotonic() const override { return fake.Monotonic(); }
  std::shared_ptr<base::detail::TimerImpl> StartTimer(std::chrono::nanoseconds d, base::detail::TimerCallback cb,
                                                       bool run_inline) override {
    // Counted once pending, so that a test that saw the count may advance.
    auto timer = fake.StartTimer(d, std::move(cb), run_inline);
    std::lock_guard g(mu_);
    started_.push_back(d);
    return timer;
  }
  // Timers started so far that were d long.
  int64_t Started(std::chrono::nanoseconds d) const {
    std::lock_guard g(mu_);
    return std::count(started_.begin(), started_.end(), d);
  }
  void Advance(std::chrono::nanoseconds d) { fake.Advance(d); }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> started_;
};

// Tasks a test starts, ended (their context cancelled) and waited for when
// the test leaves, even through a failed assertion.
struct TaskScope {
  base::Cancelable c = base::WithCancel({});
  base::WaitGroup wg;
  TaskScope() = default;
  TaskScope(const TaskScope&) = delete;
  ~TaskScope() {
    c.cancel();
    wg.Wait();
  }
  const base::Context& ctx() const { return c.ctx; }
};

class Engine : public ::testing::Test {
 protected:
  tunneltest::FakeServer srv;
  api::SessionID sid = srv.AddSession();
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  base::Logger logger{base::LoggerOptions{.sink = sink, .level = base::Level::kDebug, .timestamps = false}};
  std::vector<std::shared_ptr<apiclient::ControlClient>> controls;

  // A new link: a control connection with label (and a token to resume).
  linkPtr connect(std::string label = "laptop", std::vector<apiclient::ControlOption> opts = {}) {
    auto c = srv.Connect({}, label, std::move(opts));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return nullptr;
    controls.push_back(*c);
    auto w = (*c)->Welcome();
    EXPECT_TRUE(w.Client.has_value());
    return std::make_shared<const link>(link{*c, w.Client->ID, w.Client->ReconnectToken});
  }

  // A reconnection of l's client: resumed when the server still holds it.
  linkPtr reconnect(const linkPtr& l, std::string label = "laptop") {
    return connect(std::move(label), {apiclient::WithReconnectToken(l->token)});
  }

  std::unique_ptr<Tunnel> tunnel(const linkPtr& first, std::vector<Spec> specs, base::Clock* clock = nullptr,
                                 std::chrono::nanoseconds timeout = {}) {
    Config cfg;
    cfg.Control = first->control;
    cfg.SessionID = sid;
    cfg.Forwards = std::move(specs);
    cfg.Logger = logger;
    cfg.RequestTimeout = timeout;
    cfg.Server = "srv";
    cfg.Clock = clock;
    auto t = std::make_unique<Tunnel>(std::move(cfg), first);
    return t;
  }

  // Lines of the log that hold text.
  int logged(std::string_view text) const {
    auto lines = sink->Lines();
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  // A tunnel block as an earlier jov forward would have left it.
  api::BlockID leftBlock(const blocks::tunnel::Info& info, api::ClientID owner = {}, api::ClientID lastOwner = {}) {
    tunneltest::Block b;
    b.session = sid;
    b.flavor = std::string(info.Flavor == "listen" ? kListenFlavor : kDialFlavor);
    b.owner = owner;
    b.info = info;
    b.info.LastOwner = lastOwner.IsZero() ? owner : lastOwner;
    return srv.AddBlock(b);
  }

  std::string lastArgs(std::string_view method) const {
    auto calls = srv.Calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->method == method) return it->args;
    }
    return "";
  }
};

}  // namespace internal::cli::tunnel::enginetest
