// Detection: foreground programs that never report, recognised from their
// real launch line by a detect rule. A program that reports always wins.
#include <algorithm>

#include "blocks/terminal/internal/resumestore/resumestore.h"

namespace blocks::terminal::internal::resumestore {

namespace {

// Tells whether a fresh read found what the record already holds, so that Detect can leave the
// record in place instead of setting it again. Time, GoneSince and the wrapper name are not
// compared: a later look at the same process still counts as the same detection.
bool sameDetection(const Record& a, const Record& b) {
  if (!a.Detected || !b.Detected) return false;
  if (a.StartID != b.StartID || a.Dir != b.Dir || a.Wrapped != b.Wrapped || a.Args != b.Args) return false;
  // With a launch line missing on either side the pointers are compared, so the two match only
  // when both are null.
  if (!a.launch || !b.launch) return a.launch == b.launch;
  if (a.launch->args != b.launch->args) return false;
  const auto& wa = a.launch->wrappers;
  const auto& wb = b.launch->wrappers;
  if (wa.size() != wb.size()) return false;
  for (size_t i = 0; i < wa.size(); ++i) {
    if (wa[i].Exe != wb[i].Exe || wa[i].Args != wb[i].Args) return false;
  }
  return true;
}

}  // namespace

bool Store::HasDetected() const {
  std::lock_guard lock(mu_);
  return std::any_of(records_.begin(), records_.end(), [](const auto& e) { return e.second.Detected; });
}

// Needs mu_ held, and onChange_ is called with it still held. Only the reason "no_rule" removes a
// record; one refused for another reason stays. The removed pids go out sorted in one
// RulesChanged, and nothing is sent when none went.
void Store::pruneDetectedLocked(const rr::Set& set) {
  std::vector<int> removed;
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.Detected && set.DetectRecord(ruleRecord(it->second)).Reason == "no_rule") {
      removed.push_back(it->first);
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  if (removed.empty() || !onChange_) return;
  std::sort(removed.begin(), removed.end());
  onChange_(Change{Reason::RulesChanged, std::nullopt, std::move(removed)});
}

// A record already marked keeps its first GoneSince, so repeated passes don't restart its wait.
// With foreground 103 and chain {110, 100}, a detected 110 stays unmarked while a detected 120 is
// marked.
void Store::markLeftForegroundLocked(int foreground, std::span<const int> chain, base::Time now) {
  bool marked = false;
  for (auto& [pid, r] : records_) {
    if (!r.Detected || !r.GoneSince.IsZero()) continue;
    if (pid == foreground || std::find(chain.begin(), chain.end(), pid) != chain.end()) continue;
    r.GoneSince = now;
    marked = true;
  }
  // The pass arms the timer, so the record goes after the exit wait unless
  // its program comes back to the foreground first.
  if (marked) checkOwnersLocked(now);
}

// Any failed step gives nullopt. The launch line is read against the start identity checkOwner
// returned, so both describe one process.
std::optional<Record> Store::readDetected(int pid, base::Time now) {
  auto owner = slots_.checkOwner(pid);
  if (!owner) return std::nullopt;
  auto args = slots_.readLaunchLine(pid, owner->startID);
  if (!args || args->empty()) return std::nullopt;
  Record rec;
  rec.Pid = pid;
  rec.StartID = std::move(owner->startID);
  rec.Time = now.Truncate(std::chrono::seconds(1));
  rec.Dir = std::move(owner->cwd);
  rec.Detected = true;
  rec.Wrapped = owner->wrapped;
  rec.Wrapper = std::move(owner->wrapper);
  rec.ancestors = std::move(owner->ancestors);
  launchLine line;
  line.args = std::move(*args);
  if (!rec.ancestors.empty()) {
    wrapperChain w = slots_.wrappersOf(rec);
    line.exe = std::move(w.exe);
    line.wrappers = std::move(w.chain);
  }
  auto [chain, ok] = withoutToken(std::move(line.wrappers), token_);
  // The token in the program's own arguments or in a non-shell wrapper's means no record at all,
  // whereas setVerdicts keeps the record and stores an error.
  if (!ok || holdsToken(line.args, token_)) return std::nullopt;
  line.wrappers = std::move(chain);
  // Needs the non-empty check above and must come before the line is moved away. The name alone
  // stands as the command until a trusted verdict replaces it.
  rec.Args = {programName(line.args[0])};
  rec.launch = std::make_shared<const launchLine>(std::move(line));
  return rec;
}

// The process is read with mu_ released, so the state is checked again before anything is stored.
void Store::Detect(int foreground, base::Time now) {
  if (!rules_) return;
  const std::shared_ptr<const rr::Set> setPtr = rules_();
  const rr::Set& set = rr::Of(setPtr);
  bool on = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Runs ahead of the foreground and policy tests, so records without a rule go even when this
    // pass detects nothing.
    pruneDetectedLocked(set);
    on = set.Policy() != nullptr && set.CanDetect();
  }
  if (foreground == 0 || !on) return;
  const std::vector<int> chain = foregroundChain(foreground);
  // Call with mu_ held. A pid in lastTime_ counts as reported even when no record is left for it.
  auto reported = [&] {
    auto it = records_.find(foreground);
    return (it != records_.end() && !it->second.Detected) || lastTime_.contains(foreground);
  };
  {
    std::lock_guard lock(mu_);
    markLeftForegroundLocked(foreground, chain, now);
    if (reported()) return;
  }
  std::optional<Record> rec = readDetected(foreground, now);
  rr::Verdict v;
  if (rec) v = set.DetectRecord(ruleRecord(*rec));
  if (!rec || v.Rule.empty()) {
    std::lock_guard lock(mu_);
    auto it = records_.find(foreground);
    // A failed read or a missing rule withdraws an earlier detection of this pid, but not a
    // reported record.
    if (it != records_.end() && it->second.Detected && !stopped_) removeLocked(foreground, Reason::Detected);
    return;
  }
  if (v.Trusted) rec->Args = v.Command;
  std::lock_guard lock(mu_);
  if (stopped_ || reported()) return;
  if (auto it = records_.find(foreground); it != records_.end() && sameDetection(it->second, *rec)) {
    // The program is back in the foreground, so the mark set when it left is taken off.
    it->second.GoneSince = {};
    return;
  }
  setLocked(std::move(*rec), Reason::Detected, v.Trusted);
}

}  // namespace blocks::terminal::internal::resumestore
