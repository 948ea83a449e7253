#include <sys/stat.h>

#include "base/fs/path.h"
#include "base/text/format.h"
#include "internal/persist/persist.h"
#include "internal/snapshot/lock.h"

namespace internal::persist {

namespace {

constexpr auto kDefaultLockWait = std::chrono::seconds(2);
constexpr auto kLockTry = std::chrono::milliseconds(250);

std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  auto half = unit / 2;
  return ((d + half) / unit) * unit;
}

}  // namespace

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

std::string openErrorMessage(const base::Error& err) {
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
    return "not saving sessions: the saved sessions are damaged. Run 'jov server stop --discard' to delete them "
           "and start saving again";
  }
  if (base::Is(err, snapshot::ErrBadPermissions)) {
    // Only an owner or a mode lets another user in; a link or a file of the
    // wrong kind needs moving, not a chmod. The error names the file.
    const auto* bad = base::As<snapshot::BadFileError>(err);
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
  if (base::As<panicError>(err) != nullptr) {
    return "not saving sessions: opening the saved sessions panicked. If this happens on every start, run 'jov "
           "server stop --discard' to delete them and start saving again";
  }
  return "not saving sessions: opening the saved sessions failed";
}

void logOpenError(const base::Logger& log, const std::string& dir, const base::Error& err) {
  const base::Field d("dir", dir);
  const std::string msg = openErrorMessage(err);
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

base::Result<std::shared_ptr<snapshot::Store>> openStore(const base::Context& ctx, const std::string& dir,
                                                         const OpenFunc& open, snapshot::Options opts) {
  try {
    if (open) return open(ctx, dir, std::move(opts));
    return snapshot::Open(ctx, dir, std::move(opts));
  } catch (...) {
    return base::Unexpected(currentPanic());
  }
}

base::Result<std::shared_ptr<snapshot::Store>> openWhenUnlocked(const base::Context& ctx, const std::string& dir,
                                                                const OpenFunc& open, const base::Logger& log,
                                                                snapshot::Options opts) {
  const std::chrono::nanoseconds total =
      opts.LockTimeout.count() > 0 ? opts.LockTimeout : std::chrono::nanoseconds(kDefaultLockWait);
  const auto deadline = std::chrono::steady_clock::now() + total;
  const base::Context never = base::WithoutCancel(ctx);
  bool waited = false;
  for (int attempt = 0;; attempt++) {
    auto left = std::chrono::nanoseconds(deadline - std::chrono::steady_clock::now());
    auto tryWait = std::min<std::chrono::nanoseconds>(left, kLockTry);
    if (tryWait.count() <= 0) tryWait = std::chrono::nanoseconds(1);
    snapshot::Options o = opts;
    o.LockTimeout = tryWait;
    auto st = openStore(never, dir, open, std::move(o));
    if (st || !base::Is(st.error(), snapshot::ErrInUse)) {
      if (attempt == 0 || !st) return st;
      log.Info("the other Jov server released the saved sessions", base::Field("dir", dir));
      return st;
    }
    std::optional<snapshot::LockHolder> holder;
    if (const auto* le = base::As<snapshot::LockedError>(st.error())) holder = le->Holder();
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Unexpected(base::Errorf("{} (lock file {}): {}",
                                           lockedMessage(holder, roundTo(total, std::chrono::milliseconds(100))),
                                           base::CleanPath(dir) + ".lock", snapshot::ErrInUse));
    }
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
    if (ctx.IsDone()) return base::Unexpected(base::Errorf("waiting for the saved sessions: {}", ctx.Err()));
  }
}

base::Result<std::shared_ptr<Saver>> attach(const base::Context& ctx, const std::shared_ptr<server::Server>& srv,
                                            const std::string& stateDir, const base::Logger& logger,
                                            RestoreOptions restore, snapshot::Options open, OpenFunc openFn,
                                            StartFunc startFn) {
  const base::Logger log = logger.With(base::Field("component", "persist"));
  const std::string dir = base::JoinPath(stateDir, "snapshot");
  auto st = openWhenUnlocked(ctx, dir, openFn, log, std::move(open));
  if (!st) {
    if (base::Is(st.error(), snapshot::ErrInUse)) return base::Unexpected(st.error());
    if (ctx.IsDone() && base::Is(st.error(), ctx.Err())) return base::Unexpected(st.error());
    logOpenError(log, dir, st.error());
    std::shared_ptr<Saver> s(newDisabledSaverUninstalled(st.error()));
    s->setOffMessage(openErrorMessage(st.error()));
    return s;
  }
  RestoreResult partial;
  auto restored = Restore(base::WithoutCancel(ctx), *srv, *st, logger, restore, &partial);
  if (!restored) {
    (void)(*st)->Close();
    std::string off;
    if (base::Is(restored.error(), errNewerStore)) {
      off = "not saving or restoring sessions: " + restored.error().message();
      log.Warn(off, base::Field("dir", dir));
    } else {
      logReadError(log, "not saving or restoring sessions", dir, restored.error());
      off = readErrorMessage("not saving or restoring sessions");
    }
    auto s = newDisabledSaver(srv, std::move(partial), restored.error());
    s->setOffMessage(std::move(off));
    return s;
  }
  std::optional<savedRows> rows = std::move(restored->saved);
  restored->saved.reset();
  auto saver = startFn ? startFn(storeOf(*st), srv, logger, Overrides{}, std::move(rows))
                       : Start(storeOf(*st), srv, logger, Overrides{}, std::move(rows));
  if (!saver) {
    (void)(*st)->Close();
    logReadError(log, "not saving sessions", dir, saver.error());
    auto s = newDisabledSaver(srv, std::move(*restored), saver.error());
    s->setOffMessage(readErrorMessage("not saving sessions"));
    return s;
  }
  srv->SetPersister(*saver);
  (*saver)->startBlocksWhenReady(std::move(*restored), srv->Ready());
  return *saver;
}

base::Result<bool> Discard(const std::string& stateDir) {
  const std::string dir = base::JoinPath(stateDir, "snapshot");
  struct stat sb{};
  if (::lstat(dir.c_str(), &sb) != 0 && errno == ENOENT) return false;
  if (base::Error err = snapshot::Discard(dir)) return base::Unexpected(base::Errorf("deleting saved sessions: {}", err));
  return true;
}

}  // namespace internal::persist
