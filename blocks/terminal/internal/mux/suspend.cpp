// Idle suspend: an emulator nothing used for the idle threshold is sealed into
// memory under the lock, then written to a file outside it; the next use
// rebuilds it.
#include "base/encoding/uuid.h"
#include "base/heap.h"
#include "blocks/terminal/internal/mux/chunk.h"
#include "blocks/terminal/internal/mux/kitty/rewriter.h"
#include "blocks/terminal/internal/mux/terminal.h"
#include "blocks/terminal/internal/sealfile/sealfile.h"

namespace blocks::terminal::internal::mux {

namespace {

// Prefers the file once there is one, otherwise reads the sealed bytes in memory. In the second
// case the reader draws on holder, which the caller must keep alive longer than the returned
// reader.
base::Result<std::unique_ptr<sealfile::OpenReader>> openSnapshot(const std::string& path,
                                                                 const std::shared_ptr<const std::string>& data,
                                                                 std::unique_ptr<base::StringReader>& holder) {
  if (!path.empty()) return sealfile::OpenFile(path, sealfile::ProcessKey());
  if (!data) return base::Unexpected(base::New("mux: suspended terminal has no snapshot"));
  holder = std::make_unique<base::StringReader>(*data);
  return sealfile::Open(*holder, sealfile::ProcessKey());
}

// At most limit bytes of the snapshot's plaintext.
base::Result<std::string> readSnapshot(const std::string& path, const std::shared_ptr<const std::string>& data,
                                       size_t limit) {
  // Declared before r so that it is destroyed after it.
  std::unique_ptr<base::StringReader> holder;
  JOV_ASSIGN_OR_RETURN(auto r, openSnapshot(path, data, holder));
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    base::IOResult res = r->Read(buf);
    // The bytes are taken before the error is looked at, because a read may return its last data
    // together with EOF.
    out.append(buf.data(), res.n);
    if (out.size() > limit) {
      (void)r->Close();
      return base::Unexpected(base::Errorf("{}: suspended snapshot exceeds {} bytes", ErrSnapshotTooLarge, limit));
    }
    if (res.err) {
      (void)r->Close();
      if (base::Is(res.err, base::ErrEOF)) return out;
      return base::Unexpected(res.err);
    }
  }
}

}  // namespace

// A timer already armed is left alone, so activity costs no re-arming; idleCheckLocked works out
// the time still missing when it fires.
void Terminal::armIdleTimerLocked(std::chrono::nanoseconds d) {
  if (opts_.idleThreshold.count() <= 0 || closed_ || suspended_ || idleTimer_) return;
  idleTimer_ = armTimer(d, &Terminal::idleTimerFired);
}

void Terminal::idleTimerFired(const std::shared_ptr<timerRec>& rec) {
  // The commit is captured under the lock but run after it is released, so the file write does not
  // block the terminal.
  std::optional<diskCommit> commit;
  {
    std::lock_guard lock(mu_);
    idleCheckLocked(rec);
    commit = captureCommitLocked();
  }
  if (commit) {
    runCommit(std::move(*commit));
    // The emulator, its rows and the sealed bytes are gone: give them back.
    base::ReleaseFreedMemory();
  }
}

void Terminal::idleCheckLocked(const std::shared_ptr<timerRec>& rec) {
  // A callback can still arrive after its timer was stopped or replaced; only the record currently
  // stored may act.
  if (idleTimer_ != rec) return;
  idleTimer_.reset();
  if (closed_ || suspended_) return;
  auto elapsed = clock().Monotonic() - lastActivity_;
  // Output that came after the last stamp counts as activity right now. With a 60 s threshold, a
  // stamp 45 s old re-arms for 15 s, but unstamped output re-arms for the full 60 s.
  if (outputSeq_ != outputSeqStamped_) elapsed = std::chrono::nanoseconds(0);
  if (elapsed < opts_.idleThreshold) {
    armIdleTimerLocked(opts_.idleThreshold - elapsed);
    return;
  }
  auto r = suspendLocked();
  if (!r) opts_.logger.Warn("terminal suspend failed, staying live", base::Err(r.error()));
  // A refused or failed suspend tries again after a full threshold. After a successful one no
  // timer runs until restoreLocked arms it.
  if (!r || !*r) armIdleTimerLocked(opts_.idleThreshold);
}

base::Result<bool> Terminal::suspendLocked() {
  // Waiting ground mutations and held APC bytes live outside the emulator, so its snapshot would
  // not contain them.
  if (suspended_ || pendingGround_ || kitty_->holding()) return false;
  emu::Terminal* e = local_->Emulator();
  if (!e) return false;
  // A terminal that shows a kitty image never suspends.
  if (e->has_kitty_placements()) return false;
  flushPendingLocked();
  base::BufferWriter buf;
  std::unique_ptr<base::Writer> wrapped = opts_.sealSink ? opts_.sealSink(buf) : nullptr;
  auto sw = sealfile::Seal(wrapped ? *wrapped : static_cast<base::Writer&>(buf), sealfile::ProcessKey());
  if (!sw) return base::Unexpected(base::Errorf("sealing snapshot: {}", sw.error()));
  auto snap = std::make_shared<suspendedSnapshot>();
  // Title, directory and modes are copied while the emulator exists; Suspend releases it.
  snap->title = e->title();
  snap->pwd = e->pwd();
  if (auto m = local_->Modes()) {
    snap->modes = *m;
  } else {
    opts_.logger.Debug("reading modes before suspend failed", base::Err(m.error()));
    snap->modes = term::DefaultModeState();
  }
  // On failure this returns before suspended_ is set, so the terminal still counts as live.
  JOV_CHECK_ERR(local_->Suspend(**sw));
  suspended_ = snap;
  // The emulator is already gone, so a failed Close cannot be undone. The snapshot is left without
  // data, openSnapshot then reports an error, and restoreLocked falls back to an empty terminal.
  if (base::Error err = (*sw)->Close()) {
    opts_.logger.Error("sealing terminal snapshot failed after the emulator was released, the terminal will resume empty",
                       base::Err(err));
  } else {
    snap->data = std::make_shared<const std::string>(buf.str());
    snap->size = snap->data->size();
  }
  dropIdleCachesLocked();
  for (auto* rec : {&idleTimer_, &compressTimer_}) {
    if (*rec) (*rec)->timer.Stop();
    rec->reset();
  }
  opts_.logger.Debug("terminal suspended", {"bytes", int64_t(snap->size)});
  return true;
}

std::optional<Terminal::diskCommit> Terminal::captureCommitLocked() {
  if (opts_.suspendDir.empty() || !suspended_) return std::nullopt;
  auto& s = *suspended_;
  // Nothing to write if the data is missing, already on disk or being written. The committing flag
  // keeps two callers from writing the same snapshot twice.
  if (!s.data || !s.path.empty() || s.committing) return std::nullopt;
  s.committing = true;
  return diskCommit{suspended_, s.data, opts_.suspendDir};
}

void Terminal::runCommit(diskCommit c) {
  std::string path = c.dir + "/" + base::NewV4().String() + ".snap";
  base::StringReader src(*c.data);
  base::Error err = opts_.writeSealed ? opts_.writeSealed(path, src) : sealfile::WriteSealed(path, src);
  std::lock_guard lock(mu_);
  c.snap->committing = false;
  if (err) {
    opts_.logger.Warn("writing terminal snapshot failed, keeping it in memory", {"path", path}, base::Err(err));
    return;
  }
  // The lock was free during the write. Comparing pointers also catches a restore followed by a
  // new suspend, where suspended_ is set but belongs to another snapshot.
  if (suspended_ == c.snap && c.snap->data) {
    c.snap->path = path;
    c.snap->data.reset();
    opts_.logger.Debug("terminal snapshot written", {"path", path});
    return;
  }
  // Restored or closed meanwhile: the file is stale.
  if (base::Error rerr = sealfile::Remove(path)) {
    opts_.logger.Warn("removing stale terminal snapshot file", {"path", path}, base::Err(rerr));
  }
}

base::Result<bool> Terminal::Suspend() {
  std::optional<diskCommit> commit;
  base::Result<bool> r = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Unexpected(ErrClosed);
    r = suspendLocked();
    // Captured even when suspendLocked returned false: for a terminal already suspended, this
    // retries a file write that failed earlier.
    commit = captureCommitLocked();
  }
  if (commit) {
    runCommit(std::move(*commit));
    base::ReleaseFreedMemory();
  }
  return r;
}

bool Terminal::Suspended() {
  std::lock_guard lock(mu_);
  return suspended_ != nullptr;
}

// Drops the stored bytes but leaves suspended_ set; restoreLocked clears it once an emulator is
// running again.
void Terminal::discardSnapshotLocked() {
  if (!suspended_) return;
  suspended_->data.reset();
  if (!suspended_->path.empty()) {
    std::string path = std::move(suspended_->path);
    suspended_->path.clear();
    if (base::Error err = sealfile::Remove(path)) {
      opts_.logger.Warn("removing terminal snapshot file", base::Err(err));
    }
  }
}

base::Error Terminal::restoreLocked() {
  if (!suspended_) return {};
  auto snap = suspended_;
  base::Error err;
  {
    // The inner scope destroys the reader before discardSnapshotLocked removes the file it reads
    // from.
    std::unique_ptr<base::StringReader> holder;
    auto r = openSnapshot(snap->path, snap->data, holder);
    if (!r) {
      err = r.error();
    } else {
      err = local_->Resume(**r);
      (void)(*r)->Close();
    }
  }
  if (err) {
    opts_.logger.Error("terminal snapshot unreadable, recovering with an empty terminal; scrollback is lost",
                       {"path", snap->path}, base::Err(err));
    // The clients' screens no longer match the emptied terminal, so they are closed with an error
    // that tells them to take a new snapshot.
    closeClientsLocked(base::Errorf("{}: terminal snapshot unreadable", ErrResnapshotRequired));
    if (base::Error ferr = local_->ResumeFresh()) {
      discardSnapshotLocked();
      return base::Errorf("recovering terminal: {}", ferr);
    }
    // CAN cancels any escape sequence in progress and brings the parser to ground.
    local_->VTWrite("\x18");
  }
  discardSnapshotLocked();
  // Has to come before the timer is armed, since armIdleTimerLocked does nothing while suspended_
  // is set.
  suspended_.reset();
  stampActivityLocked();
  armIdleTimerLocked(opts_.idleThreshold);
  return {};
}

base::Result<std::string> Terminal::snapshotLocked() {
  if (suspended_) {
    // A suspended terminal can serve its snapshot straight from the sealed bytes, without bringing
    // the emulator back.
    auto plain = readSnapshot(suspended_->path, suspended_->data, kSnapshotLimitBytes);
    if (plain) return plain;
    // A size error is final and goes to the caller. Any other read error goes through
    // restoreLocked, which may recover with an empty terminal, and the snapshot is then encoded
    // from that.
    if (base::Is(plain.error(), ErrSnapshotTooLarge)) return plain;
    JOV_CHECK_ERR(restoreLocked());
  }
  std::string out;
  local_->Emulator()->encode_snapshot(out);
  if (out.size() > kSnapshotLimitBytes) {
    return base::Unexpected(
        base::Errorf("{}: snapshot requires {} bytes (limit {})", ErrSnapshotTooLarge, out.size(), kSnapshotLimitBytes));
  }
  // From 1 MiB up, 8,192 spare bytes are reserved, so appending that much later does not copy the
  // whole snapshot again.
  if (out.size() >= (size_t{1} << 20)) out.reserve(out.size() + 8192);
  return out;
}

}  // namespace blocks::terminal::internal::mux
