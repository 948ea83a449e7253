/*
 * Keeps, per terminal, the records of programs that can be resumed, keyed by pid, and chooses
 * which one to offer. A report enters through Apply, which orders it by time, asks the owner check
 * about its pid and then sets or removes a record. Passes over the owners mark exited programs and
 * drop them once the exit wait ends, driven by callers, by readers and by one timer. Records,
 * report times and logged names share one mutex, and methods ending in Locked expect it held.
 * Readers copy under the mutex and fill in verdicts after releasing it.
 */
#include <algorithm>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "blocks/terminal/internal/resumestore/resumestore.h"
#include "internal/programresume/programresume.h"

namespace blocks::terminal::internal::resumestore {

namespace programresume = ::internal::programresume;

namespace {

// Used when the caller passes a wait of zero or less.
constexpr base::Duration kDefaultExitWait = std::chrono::seconds(2);
constexpr base::Duration kReportWindow = std::chrono::seconds(60);
// A full report-time table first forgets pids that have not reported for
// this long.
constexpr int64_t kReportTimeKeepSeconds = 60;
// Counted in raw bytes before escaping, so the text in the log can be longer.
constexpr size_t kNameBytes = 64;

// Builds the system-backed functions the store calls through. They capture facts by reference, so
// it must outlive the store, while the terminal is kept alive by the shared pointer copied into
// the lambdas.
Slots defaultSlots(std::shared_ptr<const Terminal> terminal, Facts& facts, ArgReader argReader) {
  Slots s;
  StartReader start = [&facts](int pid) { return facts.Start(pid); };
  ArgReader args = argReader ? argReader : ArgReader([&facts](int pid) { return facts.Args(pid); });
  ArgsEnvReader argsEnv;
  if (argReader) {
    // The given reader serves both; the environment comes from the system.
    argsEnv = [&facts, argReader](int pid, const std::vector<std::string>& names)
        -> base::Result<::internal::procinfo::Reader::ArgsEnv> {
      // A failed argument read returns here, before the environment is read at all.
      JOV_ASSIGN_OR_RETURN(auto list, argReader(pid));
      JOV_ASSIGN_OR_RETURN(auto env, facts.Env(pid, names));
      return ::internal::procinfo::Reader::ArgsEnv{std::move(list), std::move(env)};
    };
  } else {
    // Without a given reader, one call to facts yields both arguments and environment.
    argsEnv = [&facts](int pid, const std::vector<std::string>& names) { return facts.ArgsAndEnv(pid, names); };
  }
  s.checkOwner = [terminal, &facts](int pid) { return checkOwner(*terminal, facts, pid); };
  s.ownerGone = [&facts](const Record& r) { return ownerGone(facts, r); };
  s.ancestors = [&facts](int pid, int root) { return facts.Ancestors(pid, root); };
  s.readLaunchLine = [start, args](int pid, const std::string& startID) {
    return readLaunchLineWith(start, args, pid, startID);
  };
  s.readLaunchLineAndEnv = [start, args, argsEnv](int pid, const std::string& startID,
                                                  const std::vector<std::string>& names) {
    return readLaunchLineAndEnvWith(start, args, argsEnv, pid, startID, names);
  };
  s.wrappersOf = [terminal, &facts](const Record& r) { return wrappersOf(*terminal, facts, r); };
  return s;
}

}  // namespace

std::string String(Reason r) {
  switch (r) {
    case Reason::Report: return "report";
    case Reason::Clear: return "clear";
    case Reason::Reject: return "reject";
    case Reason::Exited: return "exited";
    case Reason::Detected: return "detected";
    case Reason::RulesChanged: return "rules_changed";
  }
  // Reached by values outside the enum: a Reason cast from 9 gives "Reason(9)".
  return "Reason(" + std::to_string(static_cast<unsigned>(r)) + ")";
}

std::shared_ptr<Store> New(std::string token, std::shared_ptr<const Terminal> terminal, base::Duration exitWait,
                           std::optional<base::Logger> logger, std::function<void(const Change&)> onChange,
                           std::function<bool()> stopping, std::function<std::shared_ptr<const rr::Set>()> rules,
                           ArgReader argReader, Hooks hooks) {
  Facts& facts = hooks.facts ? *hooks.facts : SystemFacts();
  // The terminal is passed by copy here because it is moved into the store below.
  Slots slots = defaultSlots(terminal, facts, std::move(argReader));
  // The hook edits finished defaults, so it can wrap one function and leave the others as they
  // are.
  if (hooks.slots) hooks.slots(slots);
  base::Clock& clock = hooks.clock ? *hooks.clock : base::SystemClock();
  // The store must be owned by a shared_ptr, since armTimerLocked calls weak_from_this.
  return std::make_shared<Store>(Store::newKey{}, std::move(token), std::move(terminal), exitWait,
                                 logger ? *logger : base::Logger(), std::move(onChange), std::move(stopping),
                                 std::move(rules), std::move(slots), clock);
}

Store::Store(newKey, std::string token, std::shared_ptr<const Terminal> terminal, base::Duration exitWait,
             base::Logger logger, std::function<void(const Change&)> onChange, std::function<bool()> stopping,
             std::function<std::shared_ptr<const rr::Set>()> rules, Slots slots, base::Clock& clock)
    : token_(std::move(token)),
      terminal_(std::move(terminal)),
      exitWait_(exitWait > base::Duration::zero() ? exitWait : kDefaultExitWait),
      logger_(std::move(logger)),
      onChange_(std::move(onChange)),
      stopping_(std::move(stopping)),
      rules_(std::move(rules)),
      slots_(std::move(slots)),
      clock_(clock) {}

Store::~Store() {
  if (timer_) timer_->Stop();
}

base::Time Store::now() const { return base::FromSysTime(clock_.Now()); }

bool Store::stoppedNow() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

// Returns the pid and true only when a record was set. Clears, rejections and refusals return {0,
// false} even though they may remove a record.
std::pair<int, bool> Store::Apply(std::string_view payload, base::Time now) {
  programresume::Report report;
  const programresume::Outcome outcome = programresume::Parse(payload, token_, now, kReportWindow, report);
  // A bad outcome leaves no trace: no time is noted and no record is touched.
  if (outcome == programresume::OutcomeBad) return {0, false};
  std::lock_guard lock(mu_);
  if (stopped_) return {0, false};
  // The time is noted before the outcome is looked at, so even a rejected report blocks older ones
  // for the same pid that arrive later.
  if (!noteTimeLocked(report.Pid, report.Time, now)) return {0, false};
  // No live process has a pid beyond int's range; such a report can own
  // nothing, and has no record to remove.
  const bool inRange = report.Pid > 0 && report.Pid <= std::numeric_limits<int>::max();
  const int pid = inRange ? static_cast<int>(report.Pid) : 0;
  if (outcome == programresume::OutcomeRejected) {
    logger_.Debug("program resume report rejected", {"pid", report.Pid});
    if (inRange) removeLocked(pid, Reason::Reject);
    return {0, false};
  }
  // A clear skips the owner check, so a program that no longer passes it can still withdraw its
  // record.
  if (report.Clear) {
    removeLocked(pid, Reason::Clear);
    return {0, false};
  }
  // The owner check runs with mu_ held, so a slow one delays every other locked method.
  auto owner = inRange ? slots_.checkOwner(pid) : base::Result<ownerInfo>(base::Unexpected(ErrNotRunning));
  if (!owner) {
    logger_.Debug("program resume report refused", {"pid", report.Pid}, {"reason", owner.error().message()});
    if (inRange) removeLocked(pid, Reason::Reject);
    return {0, false};
  }
  Record rec;
  rec.Pid = pid;
  rec.Time = report.Time;
  rec.Args = std::move(report.Argv);
  rec.StartID = std::move(owner->startID);
  rec.Wrapped = owner->wrapped;
  rec.Wrapper = std::move(owner->wrapper);
  rec.ancestors = std::move(owner->ancestors);
  // A reported directory wins over the one read from the process, and DirReported remembers which
  // it was.
  if (!report.Cwd.empty()) {
    rec.Dir = std::move(report.Cwd);
    rec.DirReported = true;
  } else {
    rec.Dir = std::move(owner->cwd);
  }
  setLocked(std::move(rec), Reason::Report, false);
  return {pid, true};
}

// Returns false when t is older than the last time held for this pid. Equal seconds pass, so two
// reports within one second both apply in order of arrival.
bool Store::noteTimeLocked(int64_t pid, base::Time t, base::Time now) {
  if (pid == 0) return true;
  const int64_t secs = t.Unix();
  auto it = lastTime_.find(pid);
  if (it != lastTime_.end()) {
    if (it->second > secs) return false;
    it->second = secs;
    return true;
  }
  // Only a new pid can make the table grow. Stale entries go first: with now at 1000 the cutoff is
  // 940, and an entry at 940 stays while 939 goes. If that frees nothing, the single oldest entry
  // makes room.
  if (lastTime_.size() >= kMaxReportTimes) {
    const int64_t cutoff = now.Unix() - kReportTimeKeepSeconds;
    std::erase_if(lastTime_, [cutoff](const auto& e) { return e.second < cutoff; });
    if (lastTime_.size() >= kMaxReportTimes) {
      auto oldest = std::min_element(lastTime_.begin(), lastTime_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      lastTime_.erase(oldest);
    }
  }
  lastTime_.emplace(pid, secs);
  return true;
}

// Stores rec under its pid and announces it. A pid already present is replaced without evicting
// anything, so at most one pid ends up in removed.
void Store::setLocked(Record rec, Reason reason, bool trusted) {
  std::vector<int> removed;
  if (!records_.contains(rec.Pid) && records_.size() >= kMaxRecords) removed.push_back(evictLocked());
  // A fresh seq marks each set, even for the same pid, so later code can tell a replaced record
  // from the one it copied.
  rec.seq = ++seq_;
  rec.Verdict = {};
  const int pid = rec.Pid;
  Record& stored = records_.insert_or_assign(pid, std::move(rec)).first->second;
  if (reason == Reason::Detected) {
    logDetectedLocked(stored, trusted);
  } else {
    logProgramLocked(stored);
  }
  // The callback runs with mu_ held, and stored refers into the map. An eviction travels in the
  // same change as the record that caused it.
  if (onChange_) onChange_(Change{reason, stored, std::move(removed)});
}

// Needs at least one record. Returns the pid it erased so that the caller can report it.
int Store::evictLocked() {
  // Gone records go first; among one kind, the one set longest ago. When a
  // program last reported plays no part, so an old report cannot squat.
  const Record* victim = nullptr;
  for (const auto& [pid, r] : records_) {
    if (!victim) {
      victim = &r;
      continue;
    }
    const bool gone = !r.GoneSince.IsZero(), victimGone = !victim->GoneSince.IsZero();
    // Being gone outweighs age: a gone record with seq 9 is evicted before a live one with seq 1.
    if (gone != victimGone) {
      if (gone) victim = &r;
      continue;
    }
    if (r.seq < victim->seq) victim = &r;
  }
  const int pid = victim->Pid;
  records_.erase(pid);
  return pid;
}

void Store::removeLocked(int pid, Reason reason) {
  // Removing a pid without a record is silent, so callers need not look first.
  if (records_.erase(pid) == 0) return;
  if (onChange_) onChange_(Change{reason, std::nullopt, {pid}});
}

void Store::CheckOwners() {
  const base::Time t = now();
  std::lock_guard lock(mu_);
  checkOwnersLocked(t);
}

// Skips the pass when no live record exists apart from the foreground's. Once another one is live,
// the pass covers all records, the foreground's included.
void Store::CheckBackgroundOwners(int foreground) {
  const base::Time t = now();
  std::lock_guard lock(mu_);
  const bool anyLive = std::any_of(records_.begin(), records_.end(), [&](const auto& e) {
    return e.first != foreground && e.second.GoneSince.IsZero();
  });
  if (anyLive) checkOwnersLocked(t);
}

// A record goes in two stages: the first pass that finds its owner gone stamps GoneSince, and a
// pass at least exitWait_ later erases it. With a 2 s wait, a pass 1.5 s after the stamp leaves
// 0.5 s and arms the timer for that.
void Store::checkOwnersLocked(base::Time now) {
  if (stopped_ || records_.empty()) return;
  std::vector<int> gone;
  std::optional<base::Duration> soonest;
  bool asked = false, hostStopping = false;
  for (auto it = records_.begin(); it != records_.end();) {
    Record& r = it->second;
    // Once stamped, the owner is not asked about again here, so the wait runs from the first
    // sighting.
    if (r.GoneSince.IsZero()) {
      if (!slots_.ownerGone(r)) {
        ++it;
        continue;
      }
      r.GoneSince = now;
    }
    const base::Duration remaining = exitWait_ - now.Sub(r.GoneSince);
    if (remaining <= base::Duration::zero()) {
      // The host is asked at most once per pass, and only when some wait has run out.
      if (!asked) {
        asked = true;
        hostStopping = stopping_ && stopping_();
      }
      // A host that is shutting down keeps them: the program that ran is
      // what it saves.
      if (!hostStopping) {
        gone.push_back(it->first);
        it = records_.erase(it);
        continue;
      }
    } else if (!soonest || remaining < *soonest) {
      // Only waits still running count. A record kept for a stopping host arms no timer, which
      // avoids a timer firing again and again at zero delay.
      soonest = remaining;
    }
    ++it;
  }
  if (!gone.empty() && onChange_) {
    std::sort(gone.begin(), gone.end());
    onChange_(Change{Reason::Exited, std::nullopt, std::move(gone)});
  }
  if (soonest) armTimerLocked(*soonest);
}

void Store::armTimerLocked(base::Duration d) {
  if (timer_) {
    timer_->Reset(d);
    return;
  }
  // A weak pointer keeps the pending timer from prolonging the store's life; if the store has
  // gone, the callback does nothing.
  std::weak_ptr<Store> self = weak_from_this();
  timer_ = clock_.AfterFunc(d, [self] {
    if (auto s = self.lock()) s->CheckOwners();
  });
}

void newestFirst(std::vector<Record>& records) {
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.Time != b.Time) return a.Time > b.Time;
    // Report times are whole seconds, so seq settles ties in favour of the later set.
    return a.seq > b.seq;
  });
}

namespace {
bool before(const Record& a, const Record& b) { return a.Time != b.Time ? a.Time > b.Time : a.seq > b.seq; }
}  // namespace

// Call without mu_ held: stoppedNow takes it briefly, and the ancestor walk then runs unlocked.
// The chain is empty when the foreground is the terminal's own child, since no program is then in
// front of it.
std::vector<int> Store::foregroundChain(int foreground) const {
  if (foreground == 0 || stoppedNow()) return {};
  const int child = terminal_ ? terminal_->ChildPID() : 0;
  if (foreground == child || child == 0) return {};
  return slots_.ancestors(foreground, child);
}

// Reported records can always be picked. A detected one needs a launch line already read and a
// current rule set that trusts it, so a rules change can take it out of the running.
bool Store::pickableLocked(const Record& r, const rr::Set& set) const {
  if (!r.Detected) return true;
  return r.launch && set.DetectRecord(ruleRecord(r)).Trusted;
}

const Record* Store::pickLocked(int foreground, std::span<const int> chain, const rr::Set& set) const {
  const Record* best = nullptr;
  bool bestForeground = false;
  for (const auto& [pid, r] : records_) {
    if (!pickableLocked(r, set)) continue;
    // The outer program is the one to resume.
    const bool hidden = std::any_of(r.ancestors.begin(), r.ancestors.end(), [&](int a) {
      // Only a live, pickable ancestor hides a record. Once the outer program is gone, the inner
      // one can be chosen.
      auto it = records_.find(a);
      return it != records_.end() && it->second.GoneSince.IsZero() && pickableLocked(it->second, set);
    });
    if (hidden) continue;
    const bool inForeground =
        foreground != 0 && (r.Pid == foreground || std::find(chain.begin(), chain.end(), r.Pid) != chain.end());
    // Foreground beats background first; time and seq decide only between two records on the same
    // side.
    if (!best || (inForeground && !bestForeground) || (inForeground == bestForeground && before(r, *best))) {
      best = &r;
      bestForeground = inForeground;
    }
  }
  return best;
}

std::optional<Record> Store::Pick(int foreground) {
  // The chain and the rules are fetched before locking, so neither call runs under mu_.
  const std::vector<int> chain = foregroundChain(foreground);
  const std::shared_ptr<const rr::Set> set = rules_ ? rules_() : nullptr;
  std::vector<Record> copies;
  {
    const base::Time t = now();
    std::lock_guard lock(mu_);
    checkOwnersLocked(t);
    const Record* r = pickLocked(foreground, chain, rr::Of(set));
    if (!r) return std::nullopt;
    copies.push_back(*r);
  }
  // Verdicts are set on copies with mu_ released, because reading a launch line can take time and
  // reports must still get through.
  setVerdicts(copies, set);
  return std::move(copies.front());
}

// Copies every record, newest first: the order is found on pointers, so
// only the copies themselves are made.
static std::vector<Record> copyNewestFirst(const std::map<int, Record>& records) {
  // The pointers stay valid only while the map is unchanged, so callers hold mu_ throughout.
  std::vector<const Record*> order;
  order.reserve(records.size());
  for (const auto& [pid, r] : records) order.push_back(&r);
  std::sort(order.begin(), order.end(), [](const Record* a, const Record* b) { return before(*a, *b); });
  std::vector<Record> copies;
  copies.reserve(order.size());
  for (const Record* r : order) copies.push_back(*r);
  return copies;
}

std::pair<std::vector<Record>, int> Store::List(int foreground) {
  const std::vector<int> chain = foregroundChain(foreground);
  const std::shared_ptr<const rr::Set> set = rules_ ? rules_() : nullptr;
  std::vector<Record> copies;
  int picked = 0;
  {
    const base::Time t = now();
    std::lock_guard lock(mu_);
    checkOwnersLocked(t);
    // Picked in the same locked section as the copies, so a nonzero pid is always in the returned
    // list. Zero means nothing could be picked.
    if (const Record* r = pickLocked(foreground, chain, rr::Of(set))) picked = r->Pid;
    copies = copyNewestFirst(records_);
  }
  setVerdicts(copies, set);
  return {std::move(copies), picked};
}

std::vector<Record> Store::Records() {
  const std::shared_ptr<const rr::Set> set = rules_ ? rules_() : nullptr;
  std::vector<Record> copies;
  {
    const base::Time t = now();
    std::lock_guard lock(mu_);
    checkOwnersLocked(t);
    copies = copyNewestFirst(records_);
  }
  setVerdicts(copies, set);
  return copies;
}

size_t Store::Len() const {
  std::lock_guard lock(mu_);
  // Runs no owner pass, so records waiting out their exit are counted too.
  return records_.size();
}

bool Store::Has(int pid) const {
  std::lock_guard lock(mu_);
  return records_.contains(pid);
}

void Store::Stop() {
  std::lock_guard lock(mu_);
  // Records stay readable after this. A timer callback already waiting for mu_ finds stopped_ set
  // and removes nothing.
  stopped_ = true;
  if (timer_) timer_->Stop();
}

void Store::logProgramLocked(const Record& rec) {
  // A full key table ends this logging for good; evicting a record does not free its key.
  if (rec.Args.empty() || logged_.size() >= kMaxLogKeys) return;
  std::string key = programName(rec.Args[0]);
  const std::string program = escapeForLog(key);
  if (!logged_.insert(std::move(key)).second) return;
  const std::string wrapper = escapeForLog(rec.Wrapper);
  logger_.Info("program resume record set", {"program", program}, {"pid", rec.Pid},
               rec.Wrapped ? base::Field{"wrapper", wrapper} : base::Field{});
}

void Store::logDetectedLocked(const Record& rec, bool trusted) {
  if (rec.Args.empty() || logged_.size() >= kMaxLogKeys) return;
  const std::string name = programName(rec.Args[0]);
  std::string key = name;
  // The NUL keeps this key apart from the bare name that logProgramLocked inserts, so a program
  // can get one line of each kind.
  key.push_back('\0');
  key += "detected";
  if (!logged_.insert(std::move(key)).second) return;
  const std::string program = escapeForLog(name);
  const std::string wrapper = escapeForLog(rec.Wrapper);
  logger_.Info("program resume record detected", {"program", program}, {"pid", rec.Pid}, {"trusted", trusted},
               rec.Wrapped ? base::Field{"wrapper", wrapper} : base::Field{});
}

std::string cutForLog(std::string_view s) {
  if (s.size() <= kNameBytes) return std::string(s);
  // Cutting can split a character, so bytes are dropped from the end until the rest is valid
  // UTF-8. With 63 letters and a two-byte character, only the 63 letters remain.
  std::string_view cut = s.substr(0, kNameBytes);
  while (!cut.empty() && !base::ValidString(cut)) cut.remove_suffix(1);
  return std::string(cut);
}

std::string programName(std::string_view path) { return cutForLog(base::Base(path)); }

std::string escapeForLog(std::string_view text) {
  std::string q = base::Quote(text);
  // Drops the surrounding quotes that Quote adds and keeps its escapes, so a newline in a name
  // cannot break the log line.
  return q.substr(1, q.size() - 2);
}

// Cuts before escaping, so an escape sequence is never split.
std::string LogName(std::string_view path) { return escapeForLog(programName(path)); }

}  // namespace blocks::terminal::internal::resumestore
