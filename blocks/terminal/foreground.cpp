#include "blocks/terminal/foreground.h"

#include "blocks/terminal/internal/poller/poller.h"
#include "internal/procinfo/procinfo.h"

namespace blocks::terminal {

namespace {

using namespace std::chrono_literals;
constexpr std::chrono::nanoseconds kQuiet = 100ms;
constexpr std::chrono::nanoseconds kMaxPending = 1s;

}  // namespace

std::pair<std::chrono::nanoseconds, bool> foregroundDue(base::Clock::MonoTime now, base::Clock::MonoTime first,
                                                        base::Clock::MonoTime last) {
  const auto quiet = now - last;
  const auto pending = now - first;
  if (quiet >= kQuiet || pending >= kMaxPending) return {0ns, true};
  return {std::min(kQuiet - quiet, kMaxPending - pending), false};
}

bool unexecedFork(int pid, const std::string& name) {
  auto st = ::internal::procinfo::Stat(pid);
  if (!st || st->ParentPID <= 1) return false;
  // The parent is most often this server: Name reads no stat line of it.
  auto parent = ::internal::procinfo::Name(st->ParentPID);
  return parent && *parent == name;
}

std::shared_ptr<foregroundTracker> foregroundTracker::New(foregroundEnv env, std::string startDir) {
  return std::shared_ptr<foregroundTracker>(new foregroundTracker(std::move(env), std::move(startDir)));
}

foregroundTracker::foregroundTracker(foregroundEnv env, std::string startDir)
    : env_(std::move(env)), lastCwd_(std::move(startDir)) {}

void foregroundTracker::scheduleForegroundCheck() {
  if (!env_.childPID || env_.childPID() == 0) return;
  const auto now = clock().Monotonic();
  std::lock_guard lock(mu_);
  if (manual_ || closed()) return;
  last_ = now;
  if (scheduled_) return;  // the pending check absorbs the request
  scheduled_ = true;
  first_ = now;
  if (hasTimer_) {
    timer_.Reset(kQuiet);
    return;
  }
  hasTimer_ = true;
  timer_ = clock().AfterFunc(kQuiet, [w = weak_from_this()] {
    if (auto self = w.lock()) self->foregroundTimerFired();
  });
}

void foregroundTracker::foregroundTimerFired() {
  {
    std::lock_guard lock(mu_);
    if (closed() || !scheduled_) return;
    auto [wait, due] = foregroundDue(clock().Monotonic(), first_, last_);
    if (!due) {
      timer_.Reset(wait);
      return;
    }
    scheduled_ = false;
    ++checks_;
  }
  checkForeground();
}

void foregroundTracker::checkForeground() {
  foregroundReading rd = env_.readIdentity ? env_.readIdentity() : foregroundReading{};
  if (env_.checked) env_.checked(rd);
  foregroundIdentity& id = rd.id;
  const int child = env_.childPID ? env_.childPID() : 0;
  const bool watchable = rd.wrapper || (id.pid != 0 && id.pid != child);

  std::unique_lock lock(mu_);
  everChecked_ = true;
  // A failed directory read of a process already seen is no move.
  if (id.cwd.empty() && id.sameProcess(seen_)) id.cwd = seen_.cwd;
  if (id.pid != 0 && (id != seen_ || forkFollowUps_ > 0)) {
    lock.unlock();
    const bool inExec = env_.readInExec ? env_.readInExec(id.pid) : false;
    lock.lock();
    id.inExec = inExec;
  }
  const bool same = id == seen_;
  const bool processChanged = !same && !id.sameProcess(seen_);
  seen_ = id;

  const bool cwdChanged = !id.cwd.empty() && id.cwd != lastCwd_;
  if (cwdChanged) lastCwd_ = id.cwd;

  const bool startWatch = watchable && !watching_.contains(id.pid);
  if (startWatch) {
    if (watching_.size() >= kMaxWatchedForeground) watching_.clear();
    watching_.insert(id.pid);
  }
  if (!same) {
    forkFollowUps_ = 0;
    execFollowUps_ = 0;
  }
  const bool checkFork = !same || forkFollowUps_ > 0;

  bool notify = false;
  if (!same || sentUnseen_) {
    foregroundIdentity entered = id;
    entered.inExec = sent_.inExec;
    if (id.inExec && entered == sent_) sent_ = id;  // entering exec alone is no news
    notify = id != sent_;
    sentUnseen_ = false;
  }
  const bool execFollow = id.inExec && execFollowUps_ < kMaxExecFollowUps;
  if (execFollow) ++execFollowUps_;
  lock.unlock();

  bool forkFollow = false;
  if (checkFork && id.pid != 0 && env_.unexecedFork && env_.unexecedFork(id.pid, id.name)) {
    std::lock_guard relock(mu_);
    forkFollow = forkFollowUps_ < kMaxForkFollowUps;
    if (forkFollow) ++forkFollowUps_;
  }
  if (startWatch) watchForegroundExit(id.pid);
  if (cwdChanged && env_.checkpoint) env_.checkpoint();
  if (!same) {
    if (env_.changed) env_.changed(rd, child);
    if (notify && env_.requestProcessChanged) env_.requestProcessChanged();
    if (processChanged && env_.hintPorts) env_.hintPorts();
    scheduleForegroundCheck();  // one more check confirms the new state
  } else {
    if (env_.unchanged) env_.unchanged(id.pid);
    if (notify && env_.requestProcessChanged) env_.requestProcessChanged();
    if (execFollow || forkFollow) scheduleForegroundCheck();
  }
  if (!processChanged && env_.notePortActivity) env_.notePortActivity();
}

void foregroundTracker::watchForegroundExit(int pid) {
  if (!env_.watchProcess) return;
  base::Error err = env_.watchProcess(pid, [w = weak_from_this(), pid] {
    auto self = w.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed()) return;
      self->watching_.erase(pid);
    }
    self->scheduleForegroundCheck();
  });
  // Any other failure is ignored and the ID stays watched: the next change
  // of output or input brings a check anyway.
  if (base::Is(err, internal::poller::ErrAlreadyExited)) scheduleForegroundCheck();
}

ProcessChanged foregroundTracker::processChangedAction() {
  foregroundReading rd = env_.readIdentity ? env_.readIdentity() : foregroundReading{};
  foregroundIdentity& id = rd.id;
  bool inExec = false;
  std::optional<ProcessInfo> desc;
  std::optional<std::vector<ProcessInfo>> ancestors;
  if (id.pid != 0) {
    inExec = env_.readInExec ? env_.readInExec(id.pid) : false;
    if (env_.describe) desc = env_.describe(id.pid);
    if (env_.ancestors) ancestors = env_.ancestors(id.pid, env_.childPID ? env_.childPID() : 0);
  }
  bool other;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (id.cwd.empty() && id.sameProcess(seen_)) id.cwd = seen_.cwd;
    if (desc && desc->Cwd.empty()) desc->Cwd = id.cwd;
    other = !id.sameProcess(seen_);
    if (other) {
      id.inExec = inExec;
      sentUnseen_ = true;
    } else {
      id.inExec = seen_.inExec;
      seen_ = id;
    }
    sent_ = id;
    gen = ++generation_;
  }
  if (other) scheduleForegroundCheck();
  if (!desc) ancestors.reset();
  return ProcessChanged{gen, std::move(desc), std::move(ancestors)};
}

void foregroundTracker::forgetForeground(int pid) {
  std::lock_guard lock(mu_);
  if (seen_.pid != pid) seen_ = foregroundIdentity{};
}

void foregroundTracker::stopForegroundTimer() {
  std::lock_guard lock(mu_);
  if (hasTimer_) timer_.Stop();
  scheduled_ = false;
}

std::pair<std::string, bool> foregroundTracker::lastCwd(bool programRuns) {
  // A cd runs no program and only the output after it brings a check, 100 ms
  // later; a save made before that check has stored what it read (the last
  // one before a stop, say) would keep the directory the shell left. So the
  // save reads the directory itself, as a check would: a few files of /proc,
  // little beside the files the save writes. It leaves what the check saw
  // alone, so the check still finds the move and reports it.
  foregroundReading rd;
  if (programRuns && env_.readIdentity) rd = env_.readIdentity();
  std::lock_guard lock(mu_);
  if (!rd.id.cwd.empty()) return {rd.id.cwd, true};
  return {lastCwd_, everChecked_};
}

void foregroundTracker::setManual(bool manual) {
  std::lock_guard lock(mu_);
  manual_ = manual;
}

uint64_t foregroundTracker::checksForTest() {
  std::lock_guard lock(mu_);
  return checks_;
}

uint64_t foregroundTracker::generationForTest() {
  std::lock_guard lock(mu_);
  return generation_;
}

size_t foregroundTracker::watchingForTest() {
  std::lock_guard lock(mu_);
  return watching_.size();
}

}  // namespace blocks::terminal
