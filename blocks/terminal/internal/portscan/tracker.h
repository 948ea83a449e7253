// Tracker keeps terminals registered under a key, scans them all on every
// Poll and reports only those whose lists changed since last reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "blocks/terminal/internal/portscan/portscan.h"

namespace blocks::terminal::internal::portscan {

// Carries the terminal's whole current lists, not a difference, so one that lost its last listener
// arrives with Listeners empty.
template <class K>
struct Change {
  K Key;
  std::vector<Listener> Listeners;
  std::vector<int> Unreadable;
};

template <class K>
struct PollResult {
  std::vector<Change<K>> Changes;
  std::chrono::nanoseconds ReadTime{};
  // Counts the listeners of each terminal that scanned without error, changed or not.
  int NumListeners = 0;
};

inline constexpr uint32_t kMaxTrackedTerminals = 1073741824;

template <class K>
class Tracker {
 public:
  Tracker() = default;
  explicit Tracker(Options opts) : scanner_(std::move(opts)) {}

  // Validation comes before Remove, so a rejected target leaves an existing registration as it
  // was. Adding a key again starts it with empty remembered lists, so the next Poll reports its
  // listeners anew.
  base::Error Add(const K& key, Target target, bool skipValidate = false) {
    if (!skipValidate)
      if (auto err = validate(target)) return err;
    Remove(key);
    uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      if (keys_.size() >= kMaxTrackedTerminals)
        return base::Errorf("{}: more than {} terminals", ErrInvalidTarget, kMaxTrackedTerminals);
      slot = uint32_t(keys_.size());
      keys_.emplace_back();
    }
    keys_[slot] = key;
    handles_[key] = slot;
    // Must be read before the push_back calls below: with two targets present, the new one gets
    // index 2.
    pos_[slot] = targets_.size();
    targets_.push_back(std::move(target));
    dense_.push_back(slot);
    last_.emplace_back();
    unreadable_.emplace_back();
    return {};
  }

  void Remove(const K& key) {
    auto it = handles_.find(key);
    if (it == handles_.end()) return;
    const uint32_t slot = it->second;
    handles_.erase(it);
    const size_t i = pos_[slot], lastIdx = targets_.size() - 1;
    // Fills the hole with the last entry to keep the arrays dense. Removing index 0 of three moves
    // index 2 there and sets the moved slot's pos_ to 0.
    if (i != lastIdx) {
      targets_[i] = std::move(targets_[lastIdx]);
      dense_[i] = dense_[lastIdx];
      last_[i] = std::move(last_[lastIdx]);
      unreadable_[i] = std::move(unreadable_[lastIdx]);
      pos_[dense_[i]] = i;
    }
    targets_.pop_back();
    dense_.pop_back();
    last_.pop_back();
    unreadable_.pop_back();
    pos_.erase(slot);
    keys_[slot] = K{};
    free_.push_back(slot);
  }

  // Hints do not narrow the scan: every registered terminal is scanned.
  base::Result<PollResult<K>> Poll(std::span<const K> hints = {}) {
    (void)hints;
    const auto t0 = std::chrono::steady_clock::now();
    results_.clear();
    // Results are matched to targets_ by index. If the scan fails, last_ and unreadable_ stay
    // untouched, so a later Poll still compares with what was last reported.
    auto res = scanner_.Scan(std::move(results_), targets_);
    if (!res) return base::Unexpected(res.error());
    results_ = std::move(*res);
    PollResult<K> out;
    out.ReadTime = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    for (size_t i = 0; i < results_.size(); i++) {
      const Result& r = results_[i];
      // A terminal that failed keeps its remembered lists, so an error is not mistaken for its
      // listeners going away.
      if (r.Err) continue;
      out.NumListeners += int(r.Listeners.size());
      if (r.Listeners == last_[i] && r.Unreadable == unreadable_[i]) continue;
      last_[i] = r.Listeners;
      unreadable_[i] = r.Unreadable;
      out.Changes.push_back({keys_[dense_[i]], r.Listeners, r.Unreadable});
    }
    return out;
  }

  // Reads what Poll last stored without scanning; an unknown key and a terminal without listeners
  // both give an empty list.
  std::vector<Listener> Listeners(const K& key) const {
    auto it = handles_.find(key);
    if (it == handles_.end()) return {};
    return last_[pos_.at(it->second)];
  }
  size_t Len() const { return handles_.size(); }
  base::Error Close() { return {}; }

 private:
  Scanner scanner_;
  std::unordered_map<K, uint32_t> handles_;
  // Indexed by slot and never shrunk; freed slots hold K{} until reused.
  std::vector<K> keys_;
  std::vector<uint32_t> free_;
  // Parallel with dense_, last_ and unreadable_: one index means one terminal in all four.
  std::vector<Target> targets_;
  std::vector<uint32_t> dense_;
  std::vector<std::vector<Listener>> last_;
  std::vector<std::vector<int>> unreadable_;
  std::unordered_map<uint32_t, size_t> pos_;
  std::vector<Result> results_;
};

template <class K>
Tracker<K> NewTracker() {
  return Tracker<K>();
}

}  // namespace blocks::terminal::internal::portscan
