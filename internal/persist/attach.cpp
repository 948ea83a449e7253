/*
 * Opens the snapshot store below a state directory, restores its sessions into a server and yields
 * the Saver that keeps saving them. attach drives this: openWhenUnlocked waits for the store's
 * lock, Restore reads the sessions, and Start receives the rows that Restore read, so the order is
 * fixed. When a step fails, the kind of error picks the path: a damaged store is salvaged with
 * saving off, a passing fault goes to storeWaiter, which retries in the background, and a lasting
 * one gives a disabled Saver. The message functions turn these same errors into the text a user
 * reads.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "base/fs/files.h"
#include "base/fs/path.h"
#include "base/fs/shortage.h"
#include "base/text/format.h"
#include "internal/persist/persist.h"
#include "internal/snapshot/lock.h"
#include "internal/snapshot/sqlite.h"

namespace internal::persist {

namespace {

constexpr auto kDefaultLockWait = std::chrono::seconds(2);
// The longest one try waits for the lock. Between tries openWhenUnlocked looks at its deadline and
// at cancellation, so the default wait of 2 s is cut into about eight tries.
constexpr auto kLockTry = std::chrono::milliseconds(250);
// A store that could not open for a passing fault is tried again, at
// first soon, for a disk freed by hand, then less often.
constexpr auto kOpenRetryFirst = std::chrono::seconds(1);
// The wait doubles up to this limit: 1, 2, 4, 8, 16, then 30 seconds from there on.
constexpr auto kOpenRetryMost = std::chrono::seconds(30);

// Rounds to the nearest multiple of unit, with halves going up: 1960 ms in units of 100 ms is
// (1960 + 50) / 100 = 20 units, so 2 s. The unit must not be zero.
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  auto half = unit / 2;
  return ((d + half) / unit) * unit;
}

// attachDamaged: the store in dir is damaged (damage says how). The sessions
// that can still be read of it come back, and saving stays off, so that the
// file stays as it was found for a person to recover what is left.
std::shared_ptr<Saver> attachDamaged(const base::Context& ctx, const std::shared_ptr<server::Server>& srv,
                                     const std::string& dir, const base::Logger& log, const base::Logger& logger,
                                     const RestoreOptions& restore, const snapshot::Options& open,
                                     const base::Error& damage) {
  const std::string off = damagedMessage(dir);
  // Detached from the caller's cancellation, so that a shutdown during the start does not cut the
  // salvage short.
  auto salvaged = snapshot::Salvage(base::WithoutCancel(ctx), dir, open, damage);
  if (!salvaged) {
    log.Warn(off, base::Field("dir", dir), base::Err(damage), base::Field("salvage_err", salvaged.error()));
    std::shared_ptr<Saver> s(newDisabledSaverUninstalled(damage));
    s->setOffMessage(off);
    return s;
  }
  // Restore fills partial for the case that it fails, so sessions brought back before the error
  // still reach the saver below.
  RestoreResult partial;
  auto restored = Restore(base::WithoutCancel(ctx), *srv, *salvaged, logger, restore, &partial);
  RestoreResult result = restored ? std::move(*restored) : std::move(partial);
  if (!restored) {
    log.Warn("restoring the damaged saved sessions failed", base::Field("dir", dir), base::Err(restored.error()));
  }
  log.Warn(off, base::Field("dir", dir), base::Err(damage), base::Field("sessions", result.Sessions));
  // The result takes the store along into the saver. This comes after the log line has read the
  // session count, and before the result is moved away.
  result.held = *salvaged;
  auto s = newDisabledSaver(srv, std::move(result), damage);
  s->setOffMessage(off);
  return s;
}

}  // namespace

// A pid means something only on its own machine, so a holder on another host is named together
// with that host. Without a holder the text can only say what is likely.
std::string waitingMessage(const std::optional<snapshot::LockHolder>& h) {
  if (!h) {
    return "waiting for another Jov server to release the saved sessions. It is most likely the previous server, "
           "still writing its final save";
  }
  if (h->SameHost) {
    return fmt::format(
        "waiting for another Jov server to release the saved sessions. It is most likely the previous Jov server "
        "(pid {}), still writing its final save",
        h->PID);
  }
  return fmt::format(
      "waiting for the Jov server on {} (pid {}) to release the saved sessions. This machine shares its home "
      "directory with {}, so both servers use the same saved sessions",
      h->Host, h->PID, h->Host);
}

// Has the same three cases as waitingMessage. The caller passes the whole wait that was allowed,
// already rounded, so the text reads as a plain duration.
std::string lockedMessage(const std::optional<snapshot::LockHolder>& h, std::chrono::nanoseconds waited) {
  const std::string w = base::FormatDuration(waited);
  if (!h) {
    return fmt::format(
        "another Jov server is still using the saved sessions after {}, so this server can neither restore nor save "
        "them. Stop the other server, or let it finish stopping, then start this one again",
        w);
  }
  if (h->SameHost) {
    return fmt::format(
        "another Jov server (pid {}) is still using the saved sessions after {}, so this server can neither restore "
        "nor save them. Stop that server, or let it finish stopping, then start this one again",
        h->PID, w);
  }
  return fmt::format(
      "the Jov server on {} (pid {}) is still using the saved sessions after {}, so this server can neither restore "
      "nor save them. This machine shares its home directory with {}, and only one server at a time can use the "
      "saved sessions. Stop the Jov server on {}, then start this one again",
      h->Host, h->PID, w, h->Host, h->Host);
}

// The kinds are tested in a fixed order and the first match gives the text; an error of no known
// kind gets the general sentence at the end. An empty dir is allowed and selects a damage text
// that names no directory.
std::string openErrorMessage(const base::Error& err, const std::string& dir) {
  if (base::Is(err, snapshot::ErrOtherHost)) {
    return "not saving sessions: the saved sessions belong to another computer, probably because the state "
           "directory was copied or synced from it. Run 'jov server stop --discard' to delete them and start "
           "saving again";
  }
  if (base::Is(err, snapshot::ErrNewerVersion)) {
    return "not saving sessions: a newer version of Jov saved them. Run that version again, or run 'jov server "
           "stop --discard' to delete them";
  }
  if (base::Is(err, snapshot::ErrDamaged)) {
    if (!dir.empty()) return damagedMessage(dir);
    return "not saving sessions: the saved sessions are damaged. Run 'jov server stop --discard' to delete them "
           "and start saving again";
  }
  if (base::Is(err, snapshot::ErrBadPermissions)) {
    // Only an owner or a mode lets another user in; a link or a file of the
    // wrong kind needs moving, not a chmod. The error names the file.
    const auto* bad = base::As<snapshot::BadFileError>(err);
    // An error without a BadFileError inside is treated as a mode fault. Owner and mode leave the
    // switch for the shared advice below it.
    switch (bad ? bad->Fault() : snapshot::FileFault::kMode) {
      case snapshot::FileFault::kSymlink:
        return "not saving sessions: a file of the saved sessions is a symbolic link, which Jov does not follow. Put "
               "the file itself in place of the link, or delete the link, then run 'jov server stop' and start the "
               "server again";
      case snapshot::FileFault::kNotRegular:
        return "not saving sessions: a file of the saved sessions is not a regular file. Move it out of the way, "
               "then run 'jov server stop' and start the server again";
      case snapshot::FileFault::kNotDirectory:
        return "not saving sessions: the directory of the saved sessions is not a directory. Move it out of the "
               "way, then run 'jov server stop' and start the server again";
      case snapshot::FileFault::kOwner:
      case snapshot::FileFault::kMode:
        break;
    }
    return "not saving sessions: another user could change the saved sessions. Fix the owner and permissions of "
           "the directory";
  }
  // openStore turns an exception thrown while opening into this kind of error.
  if (base::As<panicError>(err) != nullptr) {
    return "not saving sessions: opening the saved sessions panicked. If this happens on every start, run 'jov "
           "server stop --discard' to delete them and start saving again";
  }
  return "not saving sessions: opening the saved sessions failed";
}

// Decides whether opening is worth another try. The lasting kinds are ruled out first, so a
// damaged store whose error also carries EIO is not retried.
bool passingOpenError(const base::Error& err) {
  if (base::Is(err, snapshot::ErrOtherHost) || base::Is(err, snapshot::ErrNewerVersion) ||
      base::Is(err, snapshot::ErrDamaged) || base::Is(err, snapshot::ErrBadPermissions) ||
      base::As<panicError>(err) != nullptr) {
    return false;
  }
  // An I/O error too: a disk that reports one now may not later.
  if (base::IsShortage(err) || base::ErrnoOf(err) == EIO) return true;
  // The low byte is SQLite's primary result code; extended codes add detail above it.
  // SQLITE_IOERR_WRITE, for one, is 778, and 778 & 0xff gives 10, which is SQLITE_IOERR.
  switch (snapshot::sqliteCode(err) & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

std::string waitingOpenMessage(const base::Error& err, const std::string& dir) {
  std::string why = "opening them failed";
  const int e = base::ErrnoOf(err);
  const int code = snapshot::sqliteCode(err) & 0xff;
  // SQLite reports a shared-memory file it cannot grow as an I/O error.
  struct statvfs fs{};
  // Looks at the disk itself, since the error may not tell. An empty dir or a failing statvfs
  // counts as not full, and the error's own codes then decide.
  const bool full = !dir.empty() && ::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0;
  // Tested ahead of the I/O error, so an SQLITE_IOERR on a disk with no free blocks is explained
  // as a full disk.
  if (e == ENOSPC || e == EDQUOT || code == SQLITE_FULL || full) {
    why = "the disk is full";
  } else if (e == EMFILE || e == ENFILE) {
    why = "the server has run out of file descriptors";
  } else if (e == ENOMEM || e == EAGAIN || code == SQLITE_NOMEM) {
    why = "the machine is short of memory";
  } else if (e == EIO || code == SQLITE_IOERR) {
    why = "the disk reported an I/O error";
  }
  return fmt::format(
      "not saving sessions for now: the saved sessions could not be opened, because {}. They are kept as they were, "
      "and the server opens and restores them by itself once it can; sessions made meanwhile are kept too, and "
      "saved from then on",
      why);
}

// The kinds are tested in the same order as in openErrorMessage, so the logged fields belong to
// the same case as the text. A panic is logged at error level with its value and stack.
void logOpenError(const base::Logger& log, const std::string& dir, const base::Error& err) {
  const base::Field d("dir", dir);
  const std::string msg = openErrorMessage(err, dir);
  if (base::Is(err, snapshot::ErrOtherHost)) {
    log.Warn(msg, d, base::Err(err));
  } else if (base::Is(err, snapshot::ErrNewerVersion)) {
    log.Warn(msg, d);
  } else if (base::Is(err, snapshot::ErrDamaged) || base::Is(err, snapshot::ErrBadPermissions)) {
    log.Warn(msg, d, base::Err(err));
  } else if (const auto* p = base::As<panicError>(err)) {
    log.Error(msg, d, base::Field("panic", p->value), base::Field("stack", p->stack));
  } else {
    log.Warn(msg, d, base::Err(err));
  }
}

// The prefix tells how far the start got: "not saving sessions" when the sessions were restored
// but no saver started, "not saving or restoring sessions" when Restore itself failed.
std::string readErrorMessage(std::string_view prefix) {
  return std::string(prefix) +
         ": reading the saved sessions failed. If this happens on every start, run 'jov server stop --discard' to "
         "delete them and start saving again";
}

void logReadError(const base::Logger& log, std::string_view prefix, const std::string& dir, const base::Error& err) {
  const std::string msg = readErrorMessage(prefix);
  if (const auto* p = base::As<panicError>(err)) {
    log.Error(msg, base::Field("dir", dir), base::Field("panic", p->value), base::Field("stack", p->stack));
  } else {
    log.Warn(msg, base::Field("dir", dir), base::Err(err));
  }
}

// Exceptions end here and become an error result, so callers have one path for failures. An empty
// open means snapshot::Open.
base::Result<std::shared_ptr<snapshot::Store>> openStore(const base::Context& ctx, const std::string& dir,
                                                         const OpenFunc& open, snapshot::Options opts) {
  try {
    if (open) return open(ctx, dir, std::move(opts));
    return snapshot::Open(ctx, dir, std::move(opts));
  } catch (...) {
    // Called inside the handler, where the exception is still the current one.
    return base::Unexpected(currentPanic());
  }
}

// Tries to open the store until its lock is free. Only ErrInUse leads to another try: success or a
// different error returns at once, and the deadline or a cancelled ctx ends the wait with an
// error.
base::Result<std::shared_ptr<snapshot::Store>> openWhenUnlocked(const base::Context& ctx, const std::string& dir,
                                                                const OpenFunc& open, const base::Logger& log,
                                                                snapshot::Options opts) {
  const std::chrono::nanoseconds total =
      opts.LockTimeout.count() > 0 ? opts.LockTimeout : std::chrono::nanoseconds(kDefaultLockWait);
  const auto deadline = std::chrono::steady_clock::now() + total;
  // The tries themselves cannot be cancelled, so an open under way runs to its end. ctx is looked
  // at between them, which delays a cancellation by one try at most.
  const base::Context never = base::WithoutCancel(ctx);
  bool waited = false;
  for (int attempt = 0;; attempt++) {
    auto left = std::chrono::nanoseconds(deadline - std::chrono::steady_clock::now());
    auto tryWait = std::min<std::chrono::nanoseconds>(left, kLockTry);
    // A timeout that is not positive means "unset" in this function, so a try that starts at the
    // deadline gets 1 ns instead.
    if (tryWait.count() <= 0) tryWait = std::chrono::nanoseconds(1);
    // Each try uses up its own copy, since the options are moved into openStore and the next try
    // needs them again.
    snapshot::Options o = opts;
    o.LockTimeout = tryWait;
    auto st = openStore(never, dir, open, std::move(o));
    if (st || !base::Is(st.error(), snapshot::ErrInUse)) {
      // The release is logged only if an earlier try found the lock held and this one succeeded.
      if (attempt == 0 || !st) return st;
      log.Info("the other Jov server released the saved sessions", base::Field("dir", dir));
      return st;
    }
    // Read afresh after each failed try, so the final message names whoever holds the lock by
    // then, even if it changed hands meanwhile.
    std::optional<snapshot::LockHolder> holder;
    if (const auto* le = base::As<snapshot::LockedError>(st.error())) holder = le->Holder();
    // Checked after the try, so at least one is made however short the wait is. ErrInUse goes into
    // the error because attach and storeWaiter look for it with base::Is.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Unexpected(base::Errorf("{} (lock file {}): {}",
                                           lockedMessage(holder, roundTo(total, std::chrono::milliseconds(100))),
                                           base::CleanPath(dir) + ".lock", snapshot::ErrInUse));
    }
    // Logged for the first failed try only, with the time that is still left. A holder's start
    // time and build are added when they are known.
    if (!waited) {
      waited = true;
      auto w = roundTo(std::chrono::nanoseconds(deadline - std::chrono::steady_clock::now()),
                       std::chrono::milliseconds(1));
      if (holder) {
        log.Info(waitingMessage(holder), base::Field("dir", dir), base::Field("wait", w),
                 base::Field("holder_host", holder->Host), base::Field("holder_pid", holder->PID),
                 holder->Since.IsZero() ? base::Field() : base::Field("holder_since", holder->Since),
                 holder->Build.empty() ? base::Field() : base::Field("holder_build", holder->Build));
      } else {
        log.Info(waitingMessage(holder), base::Field("dir", dir), base::Field("wait", w));
      }
    }
    // Looked at last, so a lock that is free at the first try is taken even when ctx is already
    // cancelled. Including ctx.Err() lets attach recognise the cancellation.
    if (ctx.IsDone()) return base::Unexpected(base::Errorf("waiting for the saved sessions: {}", ctx.Err()));
  }
}

// Opens a store that failed to open for a passing fault once the fault
// has passed, restores its sessions beside those made meanwhile, and starts
// the saver that then does the work of the waiting one.
class storeWaiter {
 public:
  struct settings {
    // Weak, so that the retry task does not keep the server alive for as long as the store stays
    // shut.
    std::weak_ptr<server::Server> srv;
    std::string dir;
    base::Logger logger;
    base::Logger log;
    RestoreOptions restore;
    snapshot::Options open;
    // An empty openFn means snapshot::Open, and an empty startFn means Start.
    OpenFunc openFn;
    StartFunc startFn;
  };

  // Returns at once with a Saver that is off for now, while the retries go on in the background.
  // Its fields and message are set before SetPersister makes it visible to the server.
  static std::shared_ptr<Saver> start(const std::shared_ptr<server::Server>& srv, settings st, base::Error reason) {
    std::shared_ptr<Saver> s(new Saver());
    s->disabled_ = reason;
    s->waitingForStore_ = true;
    // Read only to tell which restored blocks are not running.
    s->sessions_ = srv->Sessions();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    s->ctx_ = ctx;
    s->cancel_ = cancel;
    s->setOffMessage(waitingOpenMessage(reason, st.dir));
    st.log.Warn(s->offMessage(), base::Field("dir", st.dir), base::Err(reason));
    // Installed, so that the server's close ends the wait, and hands the
    // final save to the saver that took over, if one did.
    srv->SetPersister(s);
    // Counted before the task starts, so that waiting on loops_ cannot miss it. The task holds s
    // by value, which keeps the Saver alive until the loop has ended.
    s->loops_.Add(1);
    base::Go("persist-open-retry", [s, st = std::move(st)] {
      run(s, st);
      s->loops_.Done();
    });
    return s;
  }

 private:
  // Ends in one of three ways: the saver's context is cancelled, the fault turns into a lasting
  // one, or the store opens and adopt takes over.
  static void run(const std::shared_ptr<Saver>& s, const settings& st) {
    auto wait = std::chrono::nanoseconds(kOpenRetryFirst);
    for (;;) {
      // Index 0 is the saver's own context, so the wait was ended by a close and not by the timer.
      if (base::WaitAny({s->ctx_}, wait) == 0) return;
      // Doubled before the try, so the next_try field logged below is the wait that really
      // follows.
      wait = std::min<std::chrono::nanoseconds>(wait * 2, kOpenRetryMost);
      auto opened = openWhenUnlocked(s->ctx_, st.dir, st.openFn, st.log, st.open);
      if (!opened) {
        if (s->ctx_.IsDone()) return;
        // A held lock is worth waiting for here, although passingOpenError does not count it. In
        // attach it ends the start instead.
        if (passingOpenError(opened.error()) || base::Is(opened.error(), snapshot::ErrInUse)) {
          st.log.Debug("opening the saved sessions failed again", base::Field("dir", st.dir),
                       base::Err(opened.error()), base::Field("next_try", wait));
          continue;
        }
        // The fault will not pass by itself, so the text that promised a later opening is replaced
        // and the retries stop.
        logOpenError(st.log, st.dir, opened.error());
        s->setOffMessage(openErrorMessage(opened.error(), st.dir));
        return;
      }
      adopt(s, st, *opened);
      return;
    }
  }

  // Does for a late store what the end of attach does for one that opens at once: restore, start a
  // saver, then start the blocks. The new saver goes inside s, which the server already has as its
  // persister.
  static void adopt(const std::shared_ptr<Saver>& s, const settings& st,
                    const std::shared_ptr<snapshot::Store>& opened) {
    auto srv = st.srv.lock();
    // The server may have gone or begun to close while the store was opening, and then nothing is
    // restored.
    if (!srv || s->ctx_.IsDone()) {
      (void)opened->Close();
      return;
    }
    RestoreResult partial;
    auto restored = Restore(base::WithoutCancel(s->ctx_), *srv, opened, st.logger, st.restore, &partial);
    if (!restored) {
      (void)opened->Close();
      logReadError(st.log, "not saving or restoring sessions", st.dir, restored.error());
      s->setOffMessage(readErrorMessage("not saving or restoring sessions"));
      // Saving stays off, but sessions restored before the failure are in the server, so their
      // blocks are still started.
      startWhenReady(s, *srv, partial);
      return;
    }
    // The rows go to the saver and the rest of the result is used later. The reset is needed
    // because a std::optional that was moved from still holds a value.
    std::optional<savedRows> rows = std::move(restored->saved);
    restored->saved.reset();
    Overrides o;
    o.Dir = st.dir;
    auto saver = st.startFn ? st.startFn(storeOf(opened), srv, st.logger, o, std::move(rows))
                            : Start(storeOf(opened), srv, st.logger, o, std::move(rows));
    if (!saver) {
      (void)opened->Close();
      logReadError(st.log, "not saving sessions", st.dir, saver.error());
      s->setOffMessage(readErrorMessage("not saving sessions"));
      startWhenReady(s, *srv, *restored);
      return;
    }
    (*saver)->setUncleanShutdown(restored->UncleanShutdown);
    {
      // The closed flag and the inner saver are handled under one lock, so a close either finds
      // the new saver to pass its final save to or keeps it from being installed.
      std::lock_guard g(s->innerMu_);
      if (!s->innerClosed_) s->inner_ = *saver;
    }
    // A different inner saver means the close came first and the handover was refused.
    if (s->inner() != *saver) {
      // The server closed while the store opened: this saver's own final
      // save keeps what was restored and made meanwhile.
      (void)(*saver)->Close(base::Background());
      return;
    }
    st.log.Info("the saved sessions opened; saving sessions again", base::Field("dir", st.dir),
                base::Field("restored_sessions", restored->Sessions));
    (*saver)->startBlocksWhenReady(std::move(*restored), srv->Ready());
  }

  // Waits until the server is ready or the saver is closed. Both may have happened by the time the
  // wait returns, so both are checked, and a close wins.
  static void startWhenReady(const std::shared_ptr<Saver>& s, server::Server& srv, const RestoreResult& result) {
    base::WaitAny({srv.Ready(), s->ctx_});
    if (srv.Ready().IsClosed() && !s->ctx_.IsDone()) (void)result.StartBlocks(s->ctx_);
  }
};

// Returns an error in two cases only: another server still holds the store, or the wait was
// cancelled. Other failures give a Saver that does not save and whose off message says why, so the
// server can run without its saved sessions.
base::Result<std::shared_ptr<Saver>> attach(const base::Context& ctx, const std::shared_ptr<server::Server>& srv,
                                            const std::string& stateDir, const base::Logger& logger,
                                            RestoreOptions restore, snapshot::Options open, OpenFunc openFn,
                                            StartFunc startFn) {
  const base::Logger log = logger.With(base::Field("component", "persist"));
  const std::string dir = base::JoinPath(stateDir, "snapshot");
  const snapshot::Options salvage = open;
  auto st = openWhenUnlocked(ctx, dir, openFn, log, open);
  if (!st) {
    if (base::Is(st.error(), snapshot::ErrInUse)) return base::Unexpected(st.error());
    // Both conditions must hold, so an open that failed for its own reason just as ctx was
    // cancelled is still handled by that reason below.
    if (ctx.IsDone() && base::Is(st.error(), ctx.Err())) return base::Unexpected(st.error());
    if (base::Is(st.error(), snapshot::ErrDamaged)) {
      return attachDamaged(ctx, srv, dir, log, logger, restore, salvage, st.error());
    }
    // storeWaiter installs its Saver in the server itself, so SetPersister is not called on this
    // path.
    if (passingOpenError(st.error())) {
      return storeWaiter::start(srv,
                                storeWaiter::settings{.srv = srv,
                                                      .dir = dir,
                                                      .logger = logger,
                                                      .log = log,
                                                      .restore = restore,
                                                      .open = std::move(open),
                                                      .openFn = std::move(openFn),
                                                      .startFn = std::move(startFn)},
                                st.error());
    }
    logOpenError(log, dir, st.error());
    std::shared_ptr<Saver> s(newDisabledSaverUninstalled(st.error()));
    s->setOffMessage(openErrorMessage(st.error(), dir));
    return s;
  }
  RestoreResult partial;
  // As in the salvage, a cancelled start does not stop a restore halfway.
  auto restored = Restore(base::WithoutCancel(ctx), *srv, *st, logger, restore, &partial);
  if (!restored && snapshot::IsDamage(restored.error())) {
    // It opened, but its rows do not read: nothing more goes into the file.
    (void)(*st)->CloseUnchanged();
    // ErrDamaged is put in front so that damage found while reading rows is recognised just like
    // damage found on opening.
    return attachDamaged(ctx, srv, dir, log, logger, restore, salvage,
                         base::Errorf("{}: {}", snapshot::ErrDamaged, restored.error()));
  }
  if (!restored) {
    (void)(*st)->Close();
    std::string off;
    // This error's own message already tells the user what is wrong, so it replaces the general
    // advice to discard the sessions.
    if (base::Is(restored.error(), errNewerStore)) {
      off = "not saving or restoring sessions: " + restored.error().message();
      log.Warn(off, base::Field("dir", dir));
    } else {
      logReadError(log, "not saving or restoring sessions", dir, restored.error());
      off = readErrorMessage("not saving or restoring sessions");
    }
    // Read before partial is moved into the saver on the next line. The branch for a failed start
    // below does the same.
    const bool unclean = partial.UncleanShutdown;
    auto s = newDisabledSaver(srv, std::move(partial), restored.error());
    s->setOffMessage(std::move(off));
    s->setUncleanShutdown(unclean);
    return s;
  }
  // Taken out first, because restored itself is moved on later, either to a disabled saver or to
  // startBlocksWhenReady.
  std::optional<savedRows> rows = std::move(restored->saved);
  restored->saved.reset();
  Overrides settings;
  settings.Dir = dir;
  auto saver = startFn ? startFn(storeOf(*st), srv, logger, settings, std::move(rows))
                       : Start(storeOf(*st), srv, logger, settings, std::move(rows));
  if (!saver) {
    (void)(*st)->Close();
    // The sessions are already back in the server at this point, so the text speaks of saving
    // alone.
    logReadError(log, "not saving sessions", dir, saver.error());
    const bool unclean = restored->UncleanShutdown;
    auto s = newDisabledSaver(srv, std::move(*restored), saver.error());
    s->setOffMessage(readErrorMessage("not saving sessions"));
    s->setUncleanShutdown(unclean);
    return s;
  }
  (*saver)->setUncleanShutdown(restored->UncleanShutdown);
  // Installed after the flag for an unclean shutdown is set and before blocks are started, which
  // waits for the server to be ready.
  srv->SetPersister(*saver);
  (*saver)->startBlocksWhenReady(std::move(*restored), srv->Ready());
  return *saver;
}

// Gives false when there was nothing to delete and true once the saved sessions are gone.
base::Result<bool> Discard(const std::string& stateDir) {
  const std::string dir = base::JoinPath(stateDir, "snapshot");
  struct stat sb{};
  // lstat does not follow links, so a link that leads nowhere still counts as something to delete.
  // Failures other than ENOENT go on to snapshot::Discard instead of passing for an absent
  // directory.
  if (::lstat(dir.c_str(), &sb) != 0 && errno == ENOENT) return false;
  if (base::Error err = snapshot::Discard(dir)) return base::Unexpected(base::Errorf("deleting saved sessions: {}", err));
  return true;
}

}  // namespace internal::persist
