/*
 * Keeps the status records that programs report through terminal output and tells clients about
 * changes to them. Reports come in through onProgramStatus, which adds the owner and the time, and
 * applyProgramStatus, which updates the store; prompts, foreground changes and resets take records
 * out through one shared removal helper. The Block methods hold the store's mutex while they
 * change or read it and while they queue the resulting events. Records are stored without an
 * effective app, which is worked out from the parents whenever a record goes out.
 */
#include "blocks/terminal/programstatus.h"

#include <algorithm>

#include "blocks/terminal/block.h"
#include "internal/procinfo/procinfo.h"

namespace blocks::terminal {

namespace {

// The array order is the emulator's numbering, so 0 gives "idle" and 3 gives "blocked". 5 means
// clear, which applyLocked handles before it needs a name.
const char* StateName(uint8_t s) {
  static const char* const kNames[] = {"idle", "working", "done", "blocked", "error"};
  return s < 5 ? kNames[s] : "";
}

const char* KindName(uint8_t k) {
  switch (k) {
    case 1: return "permission";
    case 2: return "question";
    case 3: return "auth";
    default: return "";
  }
}

template <class T>
sdk::block::actionqueue::Entry StatusEvent(std::string name, T payload) {
  return sdk::block::actionqueue::Static(sdk::block::action::EventAction<T>{std::move(name), std::move(payload)});
}

// Cuts at the last slash: "build/test/unit" gives "build/test", while "build" gives the empty root
// ID.
std::string ParentID(const std::string& id) {
  auto slash = id.rfind('/');
  return slash == std::string::npos ? std::string() : id.substr(0, slash);
}

}  // namespace

// Records in the other states are finished or at rest, so they outlive prompts and foreground
// changes.
bool InProgress(const ProgramStatusRecord& r) { return r.State == "working" || r.State == "blocked"; }

programStatusStore::Applied programStatusStore::applyLocked(const std::optional<ProcessRef>& owner, base::Time at,
                                                             uint8_t state, uint8_t kind, int8_t progress,
                                                             const std::string& id, const std::string& app,
                                                             const std::string& title, const std::string& message) {
  Applied out;
  if (state > 5) return out;
  if (state == 5) {
    out.removed = clearLocked(id);
    return out;
  }
  // An ID already present is replaced in place, so a full store evicts only for a new one.
  // Checking before the insert keeps the map within its capacity.
  if (!records_.contains(id) && records_.size() >= kProgramStatusCapacity) {
    auto oldest = std::min_element(records_.begin(), records_.end(),
                                   [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    // The ID is copied out first, because the erase destroys the key.
    out.removed.push_back(oldest->first);
    records_.erase(oldest);
  }
  // Starts from an empty record so that nothing of the previous report under this ID lingers.
  ProgramStatusRecord r;
  r.Id = id;
  r.State = StateName(state);
  r.Kind = KindName(kind);
  if (progress >= 0) r.Progress = uint8_t(progress);
  r.App = app;
  r.Title = title;
  r.Message = message;
  r.UpdatedAt = at;
  r.Owner = owner;
  // Stored before EffectiveApp is filled in, since a later report on a parent can change that
  // value. The new seq makes this the last record to be evicted.
  records_[id] = programStatusEntry{r, ++seq_};
  r.EffectiveApp = effectiveAppLocked(r);
  out.changed = std::move(r);
  return out;
}

std::vector<std::string> programStatusStore::clearLocked(const std::string& id) {
  if (id.empty()) return removeLocked([](const ProgramStatusRecord&) { return true; });
  // The slash keeps a clear of "build" from also taking "builder".
  const std::string below = id + "/";
  return removeLocked([&](const ProgramStatusRecord& r) { return r.Id == id || r.Id.starts_with(below); });
}

std::vector<std::string> programStatusStore::removeLocked(const Filter& pred) {
  std::vector<std::string> ids;
  for (auto it = records_.begin(); it != records_.end();) {
    if (pred(it->second.record)) {
      ids.push_back(it->first);
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> programStatusStore::removeInProgressLocked(const Filter& filter) {
  return removeLocked([&](const ProgramStatusRecord& r) { return InProgress(r) && (!filter || filter(r)); });
}

// Each round drops one path element, so the walk ends at the root, which is looked up before
// giving up. A parent without a record is skipped: "build/test" still finds the root's app when
// "build" was never reported.
std::string programStatusStore::effectiveAppLocked(const ProgramStatusRecord& r) const {
  if (!r.App.empty()) return r.App;
  if (r.Id.empty()) return "";
  std::string id = r.Id;
  for (;;) {
    id = ParentID(id);
    if (auto it = records_.find(id); it != records_.end() && !it->second.record.App.empty()) {
      return it->second.record.App;
    }
    if (id.empty()) return "";
  }
}

std::vector<ProgramStatusRecord> programStatusStore::recordsLocked() const {
  std::vector<ProgramStatusRecord> out;
  out.reserve(records_.size());
  for (const auto& [id, e] : records_) {  // the map keeps byte order
    out.push_back(e.record);
    out.back().EffectiveApp = effectiveAppLocked(e.record);
  }
  return out;
}

// ---- The block's side ----

void Block::onProgramStatus(const term::ProgramStatus& s) {
  std::optional<ProcessRef> owner = local_ ? currentOwner(*local_) : std::nullopt;
  base::Clock& clock = s_.clock ? *s_.clock : base::SystemClock();
  applyProgramStatus(owner, base::FromSysTime(clock.Now()), s.state, s.kind, s.progress, s.id, s.app, s.title,
                     s.message);
}

void Block::applyProgramStatus(const std::optional<ProcessRef>& owner, base::Time at, uint8_t state, uint8_t kind,
                               int8_t progress, const std::string& id, const std::string& app,
                               const std::string& title, const std::string& message) {
  if (state > 5) return;
  std::optional<ProgramStatusRecord> changed;
  {
    std::lock_guard lock(programStatus_.mu);
    auto applied = programStatus_.applyLocked(owner, at, state, kind, progress, id, app, title, message);
    if (!applied.removed.empty()) {
      // Queued before the change below, so a client drops the evicted record before it adds the
      // new one.
      actions_.Emit(StatusEvent("program_status_removed",
                 ProgramStatusRemoved{std::move(applied.removed), state == 5 ? "clear" : "evicted"}));
    }
    if (applied.changed) {
      // The record is copied here because it is still needed after the lock is released.
      actions_.Emit(StatusEvent("program_status_changed", ProgramStatusChanged{applied.changed->Id, *applied.changed, "report"}));
    }
    changed = std::move(applied.changed);
  }
  // The tracker's lock is taken only now that the store's is released.
  if (changed && InProgress(*changed) && changed->Owner) forgetForeground(int(changed->Owner->Pid));
}

void Block::primaryPromptStarted() {
  std::lock_guard lock(programStatus_.mu);
  auto ids = programStatus_.removeInProgressLocked();
  if (!ids.empty()) actions_.Emit(StatusEvent("program_status_removed", ProgramStatusRemoved{std::move(ids), "prompt"}));
}

void Block::foregroundChanged(int pid, const std::string&, const std::string&, bool, bool wrapper, int child) {
  std::lock_guard lock(programStatus_.mu);
  // Spares the process lookups below when there is nothing to remove.
  if (programStatus_.emptyLocked()) return;
  const bool shellInFront = pid != 0 && pid == child && !wrapper;
  auto ids = programStatus_.removeInProgressLocked([&](const ProgramStatusRecord& r) {
    // With the shell back in front, whatever another process or an unknown one left in progress is
    // over.
    if (shellInFront && (!r.Owner || r.Owner->Pid != child)) return true;
    if (!r.Owner) return false;
    auto st = ::internal::procinfo::Stat(int(r.Owner->Pid));
    // A platform that cannot read processes leaves the question open.
    return !st && !base::Is(st.error(), ::internal::procinfo::ErrUnsupported);
  });
  if (!ids.empty()) actions_.Emit(StatusEvent("program_status_removed", ProgramStatusRemoved{std::move(ids), "foreground"}));
}

void Block::resetApplied() {
  std::lock_guard lock(programStatus_.mu);
  auto ids = programStatus_.clearLocked("");
  if (!ids.empty()) actions_.Emit(StatusEvent("program_status_removed", ProgramStatusRemoved{std::move(ids), "reset"}));
}

// Queues no event: the caller gets the IDs and has to announce them.
std::vector<std::string> Block::removeInProgressStatus() {
  std::lock_guard lock(programStatus_.mu);
  return programStatus_.removeInProgressLocked();
}

void Block::emitProgramStatusRecords() {
  std::lock_guard lock(programStatus_.mu);
  for (auto& r : programStatus_.recordsLocked()) {
    // Copied before the record is moved into the payload, which would take its ID along.
    std::string id = r.Id;
    actions_.Emit(StatusEvent("program_status_changed", ProgramStatusChanged{std::move(id), std::move(r), "report"}));
  }
}

base::Result<ProgramStatusResp> Block::programStatusAPI(const base::Context& ctx, ProgramStatusReq) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  std::lock_guard lock(programStatus_.mu);
  return ProgramStatusResp{programStatus_.recordsLocked()};
}

}  // namespace blocks::terminal
