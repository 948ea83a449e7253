// Helpers of the terminal block's tests: blocks over real ptys, an emitter
// that collects what a block sends, and waiting for a condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "blocks/terminal/block.h"

namespace blocks::terminal::testing {

using namespace std::chrono_literals;

inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Receives every action a block sends, on a task of its own.
class Collector {
 public:
  Collector() : ch_(0) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] {
      for (;;) {
        auto a = ch_.Recv(ctx_);
        if (!a) return;
        std::lock_guard lock(mu_);
        got_.push_back(std::move(*a));
        cv_.notify_all();
      }
    });
  }
  ~Collector() {
    cancel_();
    thread_.join();
  }
  base::Chan<sdk::block::action::Action> ch() const { return ch_; }

  // The names of the events received, in order; "close" and "checkpoint"
  // for those actions.
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& a : got_) out.push_back(NameOf(a));
    return out;
  }
  // The payloads of the events of that name, as JSON.
  std::vector<std::string> Payloads(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& a : got_) {
      if (NameOf(a) != name) continue;
      if (const auto* ev = std::get_if<sdk::block::action::TypedEventAction>(&a)) {
        auto raw = ev->ToRaw();
        out.push_back(raw ? raw->Payload.text : "error: " + raw.error().message());
      }
    }
    return out;
  }
  bool WaitName(std::string_view name, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& a : got_)
        if (NameOf(a) == name) return true;
      return false;
    });
  }

  static std::string NameOf(const sdk::block::action::Action& a) {
    if (std::holds_alternative<sdk::block::action::CloseAction>(a)) return "close";
    if (std::holds_alternative<sdk::block::action::CheckpointAction>(a)) return "checkpoint";
    if (const auto* ev = std::get_if<sdk::block::action::TypedEventAction>(&a)) return ev->Name();
    if (const auto* ev = std::get_if<sdk::block::action::RawEventAction>(&a)) return ev->Name;
    return "other";
  }

 private:
  base::Chan<sdk::block::action::Action> ch_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sdk::block::action::Action> got_;
};

inline base::Cmd Program(std::vector<std::string> args) {
  base::Cmd cmd;
  cmd.path = args[0];
  cmd.args = std::move(args);
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/tmp"};
  return cmd;
}

// A block over a real pty running args.
inline std::shared_ptr<Block> NewTestBlock(std::vector<std::string> args, BlockSettings settings = {},
                                           std::vector<term::Option> opts = {}) {
  auto local = term::Terminal::NewLocal(Program(std::move(args)), std::move(opts));
  EXPECT_TRUE(local) << local.error().message();
  if (!local) return nullptr;
  return Block::New(std::move(*local), std::move(settings));
}

}  // namespace blocks::terminal::testing
