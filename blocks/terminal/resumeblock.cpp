// The terminal block's side of program resume: reports captured from the
// terminal go into its record store; every change of the store becomes one
// program_resume_changed event; a new rule set or a new foreground program
// starts a detection pass, again 1 and 5 seconds later; and every listing
// updates the pick, the record a restart would use, which the block saves
// with its state.
//
// Events, re-picks and detection passes are lazy, coalescing entries of the
// action queue, built one at a time on its sender task. The owner-name
// cache, the verdicts last sent, the pick and the re-detection timer each
// have a lock of their own, never held while another is taken or while the
// store is called; only the owner-name lock is held while processes are read.
#include <set>

#include "base/fs/files.h"
#include "blocks/terminal/block.h"
#include "internal/procinfo/procinfo.h"

namespace blocks::terminal {

namespace action = ::sdk::block::action;
namespace actionqueue = ::sdk::block::actionqueue;
namespace savedstate = internal::savedstate;

namespace {

// Kept apart from the codes 1 to 6 that the store can report. It marks a pending rule change that
// came from the rules subscription rather than from the store.
constexpr uint32_t kResumeRulesMark = 256;
constexpr base::Duration kRedetectFirst = std::chrono::seconds(1);
// Counted from the first timed pass, not from the change that started the series: 1 s + 4 s = 5 s.
constexpr base::Duration kRedetectSecond = std::chrono::seconds(4);  // the 5-second mark

// The action-queue kinds of the entries that build nothing to send.
struct programResumeRepickKind : action::Action {};
struct programResumeDetectKind : action::Action {};

// The terminal as the record store sees it: four values fixed when the
// child started.
class resumeStoreTerminal final : public resumestore::Terminal {
 public:
  // Shares ownership of the terminal, so the store can go on asking after the block has dropped
  // its own pointer.
  explicit resumeStoreTerminal(std::shared_ptr<mux::Terminal> t) : t_(std::move(t)) {}
  bool ChildIsShell() const override { return t_->ChildIsShell(); }
  int ChildPID() const override { return t_->ChildPID(); }
  std::shared_ptr<::internal::pty::Primary> Primary() const override { return t_->Primary(); }
  base::Result<uint64_t> ReplicaDevice() const override { return t_->ReplicaDevice(); }

 private:
  std::shared_ptr<mux::Terminal> t_;
};

// Zero, which means that nothing is pending, and codes not listed here both give the empty string,
// and the caller then sends no event. For example 4 gives "owner_exited" and 7 gives "".
std::string resumeEventReason(uint32_t code) {
  switch (code) {
    case 1: return "report";
    case 2: return "clear";
    case 3: return "rejected";
    case 4: return "owner_exited";
    case 5: return "detected";
    case 6:
    case kResumeRulesMark: return "rules_changed";
    default: return "";
  }
}

// The saved-state entry a record gives under its verdict: only a trusted
// verdict with a command gives one.
std::optional<savedstate::Resume> resumeToSave(const resumestore::Record& record,
                                               const resumerules::Verdict& verdict) {
  if (!verdict.Trusted || verdict.Command.empty()) return std::nullopt;
  savedstate::Resume e;
  e.Command = verdict.Command;
  e.Dir = record.Dir;
  e.Rule = verdict.Rule;
  e.Time = record.Time.Unix();
  e.Env = verdict.Env;
  if (record.Detected) e.Source = "detected";
  // DirSource is filled only when there is a directory, so two entries without one compare equal
  // even if their DirReported flags differ.
  if (!e.Dir.empty()) e.DirSource = record.DirReported ? "report" : "process";
  return e;
}

// Equal but for the time, so a new report of the same command saves nothing.
bool equalResume(const std::optional<savedstate::Resume>& a, const std::optional<savedstate::Resume>& b) {
  // Two missing entries are equal and one missing entry is a difference. Past this line both can
  // be dereferenced.
  if (!a || !b) return !a && !b;
  return a->Command == b->Command && a->Env == b->Env && a->Dir == b->Dir && a->DirSource == b->DirSource &&
         a->Rule == b->Rule && a->Source == b->Source;
}

}  // namespace

// ---- Start and stop ----

void Block::startProgramResume(term::Terminal& local) {
  // Without a token or a resume service resume_ stays null, which the other methods take as the
  // feature being off.
  if (s_.resumeToken.empty() || !s_.resume) return;
  // The callbacks below are held by the store, the rules and the terminal. Strong pointers in them
  // would keep the block alive, and the store's would form a cycle through resume_.
  std::weak_ptr<Block> weak = weak_from_this();
  resumeRules_ = s_.resume->Rules();
  ResumeStoreOptions o;
  o.token = s_.resumeToken;
  o.terminal = std::make_shared<resumeStoreTerminal>(term_);
  o.logger = *logger();
  o.onChange = [weak](const resumestore::Change& change) {
    if (auto self = weak.lock()) self->programResumeChanged(change);
  };
  o.stopping = [stopping = s_.stopping] { return stopping.IsClosed(); };
  if (resumeRules_) o.rules = [rules = resumeRules_] { return rules->Load(); };
  // The store has to exist before the subscription and the terminal callback are set up, because
  // both lead to code that uses resume_.
  resume_ = s_.resume->StartStore(std::move(o));
  if (!resume_) return;
  if (resumeRules_) {
    resumeRulesCancel_ = resumeRules_->Subscribe([weak] {
      if (auto self = weak.lock(); self && !self->closed_.IsClosed()) self->programResumeRulesChanged();
    });
  }
  base::Error err = local.SetProgramResumeCallback([weak](std::string payload) {
    auto self = weak.lock();
    if (self && !self->closed_.IsClosed()) self->onProgramResumeReport(payload);
  });
  // A failure here is only logged. The store and the rules subscription stay in place, so
  // detection can still run.
  if (err) logger()->Warn("turning on Program Resume reports failed", base::Err(err));
}

void Block::stopProgramResume() {
  if (resume_) resume_->Stop();
  // Called even when there is no store. Besides stopping the timer it sets the stopped flag, so a
  // foreground change that comes later arms no new one.
  stopProgramResumeRedetect();
  if (resumeRulesCancel_) resumeRulesCancel_();
}

// ---- Reports, changes and rule sets ----

void Block::onProgramResumeReport(std::string_view payload) {
  if (!resume_) return;
  auto [pid, set] = resume_->Apply(payload, base::FromSysTime(clock().Now()));
  // The next foreground check then sees a change and picks again.
  if (set) forgetForeground(pid);
}

void Block::programResumeChanged(const resumestore::Change& change) {
  // The latest reason wins. An event carries one reason but lists the whole store, so overwriting
  // a pending reason loses no record. The reason must be stored before the entry is queued,
  // because an entry that finds 0 sends nothing.
  resumeReason_.store(static_cast<uint32_t>(change.Reason));
  queueProgramResumeEvent();
}

void Block::programResumeRulesChanged() {
  uint32_t none = 0;
  // Fills the slot only when it is 0. With a report pending (1) the exchange fails and the event
  // still says "report"; the rules mark in its place could get the event dropped when the verdicts
  // are unchanged.
  resumeReason_.compare_exchange_strong(none, kResumeRulesMark);
  queueProgramResumeEvent();
  const bool detects = resumeRules_ && resumerules::Of(resumeRules_->Load()).CanDetect();
  // A pass also drops detected records that no rule names any more.
  if (detects || (resume_ && resume_->HasDetected())) queueProgramResumeDetect();
}

void Block::emitProgramResumeState() {
  if (!resume_ || resume_->Len() == 0) return;
  uint32_t none = 0;
  // Without a reason in the slot the queued entry would find 0 and send nothing, so code 1 is used
  // when no other change is pending.
  resumeReason_.compare_exchange_strong(none, 1);
  queueProgramResumeEvent();
}

void Block::queueProgramResumeEvent() {
  // The list is built when the queue runs the entry, not here, so a burst of changes can share one
  // event that shows the latest state. An empty optional, as after close, sends nothing.
  actions_.Emit(actionqueue::Func<action::EventAction<ProgramResumeChanged>>(
                    [weak = weak_from_this()]() -> std::optional<action::EventAction<ProgramResumeChanged>> {
                      auto self = weak.lock();
                      if (!self || self->closed_.IsClosed()) return std::nullopt;
                      return self->programResumeChangedAction();
                    }),
                actionqueue::Latest());
}

std::optional<action::EventAction<ProgramResumeChanged>> Block::programResumeChangedAction() {
  // Reading and clearing in one atomic step means that a change arriving later leaves its own
  // reason for the entry it queues, and that no reason is sent twice.
  const std::string reason = resumeEventReason(resumeReason_.exchange(0));
  if (reason.empty() || !resume_) return std::nullopt;
  auto [records, picked] = resume_->List(programResumeForeground());
  const resumestore::Record* pick = nullptr;
  for (const auto& r : records) {
    if (picked != 0 && r.Pid == picked) pick = &r;
  }
  // Done before the event can be dropped below, so the pick and its saved entry follow the listing
  // even when nothing is sent.
  setProgramResumePick(pick != nullptr, pick ? *pick : resumestore::Record{});
  std::vector<ProgramResumeRecord> listed = programResumeRecordsOf(records, picked);

  std::vector<resumeVerdict> verdicts;
  verdicts.reserve(records.size());
  for (const auto& r : records) {
    verdicts.push_back(resumeVerdict{r.Pid, r.Verdict.Trusted, r.Verdict.Rule, r.Verdict.Reason, r.Verdict.Command,
                                     r.Verdict.Env});
  }
  bool same = false;
  {
    std::lock_guard lock(resumeSent_.mu);
    // The vectors are compared in list order, so a record that moves counts as a change. The new
    // verdicts are kept whatever the reason, so the next rule change is compared with the latest
    // listing.
    same = resumeSent_.sent == verdicts;
    resumeSent_.sent = std::move(verdicts);
  }
  // Only a rule change can be dropped. A report with equal verdicts still goes out, since its time
  // or directory may be new.
  if (reason == "rules_changed" && same) return std::nullopt;
  ProgramResumeChanged ev;
  ev.Records.reserve(listed.size());
  // Only the summary is moved into the event; Command, ReportedCommand and Env are left behind.
  for (auto& r : listed) ev.Records.push_back(std::move(r.Summary));
  ev.Reason = reason;
  return action::EventAction<ProgramResumeChanged>{"program_resume_changed", std::move(ev)};
}

// ---- Listing ----

std::vector<std::string> Block::resumeOwnerNames::lookup(const std::vector<resumestore::Record>& records) {
  // The result runs parallel to records. A name that can't be established stays an empty string in
  // its place.
  std::vector<std::string> out(records.size());
  std::lock_guard lock(mu);
  std::set<int> listed;
  for (size_t i = 0; i < records.size(); ++i) {
    const resumestore::Record& r = records[i];
    listed.insert(r.Pid);
    auto it = names.find(r.Pid);
    // A pid can be reused, so a cached name counts only for the same start identity.
    if (it != names.end() && it->second.startID == r.StartID) {
      out[i] = it->second.name;
      continue;
    }
    // An owner that is gone keeps a name cached earlier, but the pid is not read any more, as it
    // may belong to another process by now.
    if (!r.GoneSince.IsZero()) continue;
    // The start identity is read after the name, so a process that took
    // over the pid in between is not named for the record's.
    auto ref = processRef(r.Pid);
    auto start = resumestore::SystemFacts().Start(r.Pid);
    // A failed or mismatched read caches nothing, so the next listing tries again.
    if (!ref || !start || *start != r.StartID) continue;
    names[r.Pid] = resumeOwnerName{r.StartID, ref->Name};
    out[i] = ref->Name;
  }
  // Drops the pids missing from this listing, which keeps the cache no larger than the list.
  std::erase_if(names, [&](const auto& e) { return !listed.contains(e.first); });
  return out;
}

std::vector<ProgramResumeRecord> Block::programResumeRecordsOf(const std::vector<resumestore::Record>& records,
                                                               int picked) {
  const std::vector<std::string> names = resumeNames_.lookup(records);
  std::vector<ProgramResumeRecord> out;
  out.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const resumestore::Record& r = records[i];
    const resumerules::Verdict& v = r.Verdict;
    ProgramResumeRecord p;
    p.Summary.Owner = ProcessRef{r.Pid, names[i]};
    p.Summary.Cwd = r.Dir;
    p.Summary.ReportedAt = r.Time.UTC();
    // A picked value of 0 means no pick, so it never matches a record.
    p.Summary.Chosen = picked != 0 && r.Pid == picked;
    const bool trustedCommand = v.Trusted && !v.Command.empty();
    if (r.Detected) {
      p.Summary.Source = "detected";
      if (trustedCommand) {
        p.Command = v.Command;
      } else if (!r.Args.empty()) {
        // An untrusted detected record shows only its first argument: {"srv", "--x"} is listed as
        // {"srv"}.
        p.Command = {r.Args.front()};
      }
    } else {
      p.Command = r.Args;
      // The reported arguments are added only when the rule rewrote them. {"/usr/bin/tool", "--x"}
      // turned into {"tool", "--resume", "7"} lists both, while an unchanged {"vim", "a"} is
      // listed once.
      if (trustedCommand && v.Command != r.Args) {
        p.Command = v.Command;
        p.ReportedCommand = r.Args;
      }
    }
    if (v.Trusted) p.Env = v.Env;
    // Taken from the command as listed, so a rewritten command also decides the program name. The
    // empty check comes first because front() on an empty vector is undefined.
    if (!p.Command.empty() && !p.Command.front().empty()) p.Summary.Program = base::Base(p.Command.front());
    if (v.Trusted) {
      p.Summary.Trusted = true;
      p.Summary.Rule = v.Rule;
    } else {
      p.Summary.UntrustedReason = v.Reason;
      // The verdict's own reason goes first; "wrapped" only fills an empty one.
      if (r.Wrapped && p.Summary.UntrustedReason.empty()) p.Summary.UntrustedReason = "wrapped";
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Changes neither the pick nor the verdicts last sent, so a query asks for no save and can't hide
// a later rule change event.
std::vector<ProgramResumeRecord> Block::programResumeRecordList() {
  if (!resume_) return {};
  auto [records, picked] = resume_->List(programResumeForeground());
  return programResumeRecordsOf(records, picked);
}

// Gives 0 when no foreground process can be named: no terminal, an exit already recorded, no child
// pid, a closed block or no command found.
int Block::programResumeForeground() {
  if (!term_ || lastExit_.Load() || term_->ChildPID() == 0) return 0;
  // Taken before closed_ is tested and held through the read of the terminal. Readers share it,
  // and a holder of the exclusive lock waits until they are done.
  std::shared_lock reading(foregroundReadMu_);
  if (closed_.IsClosed()) return 0;
  auto cmd = FindCommand(ForegroundOf(*term_));
  return cmd ? int(cmd->pid) : 0;
}

// ---- The pick and what is saved ----

std::optional<resumestore::Record> Block::programResumePick() {
  if (!resume_) return std::nullopt;
  return resume_->Pick(programResumeForeground());
}

void Block::requestProgramResumeRepick() {
  // With at most one record there is no other one to switch to.
  if (!resume_ || resume_->Len() <= 1) return;
  actions_.Emit(actionqueue::Func<programResumeRepickKind>([weak = weak_from_this()] {
                  if (auto self = weak.lock(); self && !self->closed_.IsClosed()) self->repickProgramResume();
                  return std::optional<programResumeRepickKind>();
                }),
                actionqueue::Latest());
}

void Block::repickProgramResume() {
  auto pick = programResumePick();
  setProgramResumePick(pick.has_value(), pick ? *pick : resumestore::Record{});
}

// Keeps both the record and the entry last made from it. An untrusted pick has a record but no
// entry, so going from no pick to an untrusted one asks for no save.
void Block::setProgramResumePick(bool ok, const resumestore::Record& record) {
  std::optional<savedstate::Resume> entry;
  if (ok) entry = resumeToSave(record, record.Verdict);
  bool changed = false;
  {
    std::lock_guard lock(resumePick_.mu);
    auto& pick = resumePick_.pick;
    static const std::optional<savedstate::Resume> none;
    changed = !equalResume(pick ? pick->saved : none, entry);
    if (!ok) {
      pick.reset();
    } else {
      if (!pick) pick = std::make_unique<programResumePickState::picked>();
      // Replaced even when the entry is equal, so the next save carries the newer time although
      // that time alone asked for none.
      pick->record = record;
      pick->saved = std::move(entry);
    }
  }
  if (changed) actions_.Emit(actionqueue::Static(action::CheckpointAction{}), actionqueue::Latest());
}

std::optional<savedstate::Resume> Block::programResumeToSave() {
  if (!resume_) return std::nullopt;
  resumestore::Record record;
  {
    std::lock_guard lock(resumePick_.mu);
    if (!resumePick_.pick) return std::nullopt;
    record = resumePick_.pick->record;
  }
  // The pick can be older than the store's content. If the store no longer holds the process,
  // nothing is saved.
  if (!resume_->Has(record.Pid)) return std::nullopt;
  // The verdict is asked for again instead of using the saved entry, so a rule set that came after
  // the pick decides whether the command is saved.
  return resumeToSave(record, resume_->Verdict(record));
}

// ---- Detection ----

bool Block::programResumeCanDetect() const {
  return resume_ && resumeRules_ && resumerules::Of(resumeRules_->Load()).CanDetect();
}

void Block::requestProgramResumeDetect() {
  if (programResumeCanDetect()) queueProgramResumeDetect();
}

void Block::queueProgramResumeDetect() {
  actions_.Emit(actionqueue::Func<programResumeDetectKind>([weak = weak_from_this()] {
                  if (auto self = weak.lock(); self && !self->closed_.IsClosed()) self->detectProgramResume();
                  return std::optional<programResumeDetectKind>();
                }),
                actionqueue::Latest());
}

void Block::detectProgramResume() {
  if (!resume_) return;
  resume_->Detect(programResumeForeground(), base::FromSysTime(clock().Now()));
}

void Block::scheduleProgramResumeRedetect() {
  if (!programResumeCanDetect()) return;
  std::lock_guard lock(resumeRedetect_.mu);
  if (resumeRedetect_.stopped) return;
  if (resumeRedetect_.timer) resumeRedetect_.timer->Stop();
  // Stop can come too late for a callback that has already begun. The new number keeps such a
  // callback from arming the second step. Changes at 0, 300 and 600 ms thus leave one series, at
  // 1600 and 5600 ms.
  const uint64_t gen = ++resumeRedetect_.gen;
  resumeRedetect_.timer = clock().AfterFunc(kRedetectFirst, [weak = weak_from_this(), gen] {
    if (auto self = weak.lock()) self->programResumeRedetect(gen, 0);
  });
}

void Block::programResumeRedetect(uint64_t gen, int step) {
  // Asked for before the lock is taken; only the re-arming below depends on the generation and the
  // step.
  requestProgramResumeDetect();
  std::lock_guard lock(resumeRedetect_.mu);
  // Step 0 arms step 1, and step 1 arms nothing, which ends the series.
  if (resumeRedetect_.stopped || resumeRedetect_.gen != gen || step != 0) return;
  resumeRedetect_.timer = clock().AfterFunc(kRedetectSecond, [weak = weak_from_this(), gen] {
    if (auto self = weak.lock()) self->programResumeRedetect(gen, 1);
  });
}

void Block::stopProgramResumeRedetect() {
  std::lock_guard lock(resumeRedetect_.mu);
  // Set under the lock that scheduling takes: a schedule either sees the flag or has its timer
  // stopped on the next line.
  resumeRedetect_.stopped = true;
  if (resumeRedetect_.timer) resumeRedetect_.timer->Stop();
}

// ---- Foreground hooks ----

void Block::programResumeForegroundChanged() {
  if (!resume_) return;
  // Owners are checked first, so the re-pick and the pass queued after it work on the store as
  // this check leaves it.
  resume_->CheckOwners();
  requestProgramResumeRepick();
  requestProgramResumeDetect();
  scheduleProgramResumeRedetect();
}

void Block::programResumeForegroundUnchanged(int pid) {
  if (resume_) resume_->CheckBackgroundOwners(pid);
}

}  // namespace blocks::terminal
