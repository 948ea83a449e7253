/*
 * Turns periodic looks at source files into replacements of a running plug-in process. watchReload
 * resolves the paths and takes a first reloadState on the caller's thread, then starts a task that
 * calls poll at each tick and reload when poll answers true. poll compares cheap metadata from
 * inspectSources and hashes through sourceSignature only once a difference has settled. reload
 * prepares the new process completely before it exchanges the members of loadedPlugin, under the
 * same mutex that closeReloaded takes. The clock, the time limit and the two counters are atomics
 * shared by the whole program.
 */
#include "internal/blockplugin/reload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "base/exec/exec.h"
#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/sync/ticker.h"
#include "base/text/format.h"

namespace internal::blockplugin {
namespace {

using base::Errorf;
using base::Field;

constexpr std::chrono::seconds kReloadPollInterval{1};
constexpr size_t kHashChunk = 64 * 1024;

// Read once per watcher, when its ticker is made, so a later store does not reach watchers already
// running.
std::atomic<base::Clock*> g_reloadClock{nullptr};
std::atomic<int64_t> g_reloadTimeout{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};
std::atomic<int64_t> g_reloadTicks{0};
// Raised before the task is launched and lowered as its last step, so zero means that no launched
// watcher is still polling.
std::atomic<int64_t> g_reloadWatchers{0};

base::Clock& reloadClock() {
  base::Clock* c = g_reloadClock.load();
  return c ? *c : base::SystemClock();
}

// The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2,000,000,005.
sourceInfo infoOf(const struct stat& st) {
  return sourceInfo{.size = st.st_size,
                    .mode = st.st_mode,
                    .mtimeNanos = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                    .dev = st.st_dev,
                    .ino = st.st_ino};
}

// The names in dir, sorted bytewise.
base::Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  JOV_ASSIGN_OR_RETURN(const int fd, base::Open(dir, O_RDONLY | O_DIRECTORY));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Without a DIR the descriptor is still ours to close; errno is saved first because close may
    // overwrite it.
    const int err = errno;
    ::close(fd);
    return base::Unexpected(base::MakePathError("open", dir, err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Unexpected(base::MakePathError("readdirent", dir, err));
  // readdir promises no order; without sorting, two walks of an unchanged tree could look
  // different to equal.
  std::sort(names.begin(), names.end());
  return names;
}

// Appends dir's regular files, depth first in lexical order.
base::Error walkSources(const std::string& dir, std::vector<std::string>& taken) {
  JOV_ASSIGN_OR_RETURN(std::vector<std::string> names, readDirNames(dir));
  for (const auto& name : names) {
    // Keeps the root from giving "//etc" where "/etc" is meant.
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link to a parent directory cannot send the walk round in a
    // circle. An entry that vanished since the listing ends the whole walk with an error.
    if (::lstat(path.c_str(), &st) != 0) return base::MakePathError("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      if (shouldSkipReloadDir(name)) continue;
      if (base::Error err = walkSources(path, taken)) return err;
    } else if (S_ISREG(st.st_mode)) {
      taken.push_back(path);
    }
  }
  return {};
}

}  // namespace

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

namespace detail {
void SetReloadClock(base::Clock* clock) { g_reloadClock.store(clock); }
void SetReloadTimeout(std::chrono::nanoseconds d) { g_reloadTimeout.store(d.count()); }
int64_t ReloadTicks() { return g_reloadTicks.load(); }
int64_t ReloadWatchers() { return g_reloadWatchers.load(); }
}  // namespace detail

// Comparing by position is enough because inspectSources lists an unchanged set of files in the
// same order each time.
bool equal(const sourceMetadata& a, const sourceMetadata& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const sourceInfo& x = a[i].info;
    const sourceInfo& y = b[i].info;
    if (a[i].path != b[i].path || x.size != y.size || x.mode != y.mode || x.mtimeNanos != y.mtimeNanos ||
        x.dev != y.dev || x.ino != y.ino) {
      return false;
    }
  }
  return true;
}

bool shouldSkipReloadDir(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kSkipped = {".git",   "dist",    "result",
                                                               "vendor", ".direnv", "node_modules"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

// Collects the paths first and describes them in a second pass. One failure discards the whole
// list, so a caller never takes a partial listing for deleted files.
base::Result<sourceMetadata> inspectSources(const std::vector<std::string>& paths) {
  std::vector<std::string> taken;
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Unexpected(base::MakePathError("stat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      // The reload path itself is entered whatever its name.
      if (base::Error err = walkSources(path, taken)) return base::Unexpected(err);
    } else if (S_ISREG(st.st_mode)) {
      taken.push_back(path);
    }
  }
  // From the open file: what the hash will read. Without blocking, so a
  // file swapped for a FIFO meanwhile cannot hang the poll.
  sourceMetadata out;
  out.reserve(taken.size());
  for (auto& path : taken) {
    JOV_ASSIGN_OR_RETURN(const int raw, base::Open(path, O_RDONLY | O_NONBLOCK));
    base::Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Unexpected(base::MakePathError("stat", path, errno));
    // path is moved from only here, after its last use in an error message.
    out.push_back(sourceFile{.path = std::move(path), .info = infoOf(st)});
  }
  return out;
}

// The path is opened afresh, so what an earlier inspection found does not count here. After an
// error h may already hold part of the file, and sourceSignature then drops it.
base::Error hashReloadFile(base::Sha256Hasher& h, const std::string& path) {
  JOV_ASSIGN_OR_RETURN(const int raw, base::Open(path, O_RDONLY | O_NONBLOCK));
  base::Fd fd(raw);
  // A link to a device or a FIFO put in the file's place would never end.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::MakePathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("read {}: not a regular file", path);
  std::string buf(kHashChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // The read was interrupted before it delivered a byte, so repeating it loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::MakePathError("read", path, errno);
    if (n == 0) return {};
    h.Write(std::string_view(buf.data(), size_t(n)));
  }
}

// Metadata stays out of the hash, so a chmod alone leaves the signature as it was, while a renamed
// file changes it. The order of files matters too.
base::Result<std::string> sourceSignature(const sourceMetadata& files) {
  base::Sha256Hasher h;
  for (const auto& f : files) {
    // Only the copy is normalised; the file must be opened under its real name, where a backslash
    // is an ordinary character.
    std::string name = f.path;
    std::replace(name.begin(), name.end(), '\\', '/');
    h.Write(name);
    // The length is given because a bare "\0" literal would convert to an empty view.
    h.Write(std::string_view("\0", 1));
    if (base::Error err = hashReloadFile(h, f.path)) return base::Unexpected(err);
  }
  return base::HexEncode(h.Sum());
}

// Inspecting comes before hashing, so a file that changes in between differs from the stored
// metadata at the next poll and is looked at again.
base::Result<reloadState> newReloadState(const std::vector<std::string>& paths) {
  JOV_ASSIGN_OR_RETURN(sourceMetadata files, inspectSources(paths));
  JOV_ASSIGN_OR_RETURN(std::string signature, sourceSignature(files));
  return reloadState{.metadata = std::move(files),
                     .contentSignature = std::move(signature),
                     .pendingMetadata = {},
                     .hasPendingMetadata = false};
}

// On each path the calls that can fail come before the first assignment to a member, which is what
// keeps the state intact on an error.
base::Result<bool> reloadState::poll(const std::vector<std::string>& paths) {
  JOV_ASSIGN_OR_RETURN(sourceMetadata files, inspectSources(paths));
  // The usual idle tick ends here without hashing. It also drops a pending change when the files
  // look exactly as committed again.
  if (equal(files, metadata)) {
    pendingMetadata.clear();
    hasPendingMetadata = false;
    return false;
  }
  if (hasPendingMetadata && equal(files, pendingMetadata)) {
    // Held still for a whole interval: hash, and look again, so files that
    // moved while they were read are not committed.
    JOV_ASSIGN_OR_RETURN(std::string signature, sourceSignature(files));
    JOV_ASSIGN_OR_RETURN(sourceMetadata again, inspectSources(paths));
    // The signature may mix old and new bytes, so it is thrown away. The latest look becomes the
    // pending one, and the flag is already set.
    if (!equal(again, files)) {
      pendingMetadata = std::move(again);
      return false;
    }
    // Decided before contentSignature is overwritten. The metadata is committed either way, so a
    // merely touched file is not hashed again at later ticks.
    const bool changed = signature != contentSignature;
    metadata = std::move(again);
    contentSignature = std::move(signature);
    pendingMetadata.clear();
    hasPendingMetadata = false;
    return changed;
  }
  // Reached at the first sight of a change and also when a pending one has moved on; both start
  // the settling again.
  pendingMetadata = std::move(files);
  hasPendingMetadata = true;
  return false;
}

bool goRunFlagHasSeparateValue(std::string_view flag) {
  static constexpr std::array<std::string_view, 14> kFlags = {
      "-C",       "-p",       "-mod",     "-exec",     "-tags",    "-pkgdir",   "-gcflags",
      "-ldflags", "-modfile", "-overlay", "-asmflags", "-compiler", "-toolexec", "-gccgoflags"};
  return std::find(kFlags.begin(), kFlags.end(), flag) != kFlags.end();
}

// For {"-tags", "a,b", "./cmd/plugin"} the flag at 0 also consumes index 1, and index 2 is
// returned. At most one path comes back.
std::vector<std::string> goRunReloadPaths(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Also guards front(), which needs a non-empty string.
    if (a.empty()) continue;
    if (a.front() != '-') return {a};
    // When the flag is the last argument this steps past the end, and the loop condition stops it.
    if (a.find('=') == std::string::npos && goRunFlagHasSeparateValue(a)) ++i;
  }
  return {};
}

// A path with a slash names the program file itself. Any other bare name than "go" gives nothing
// to watch.
std::vector<std::string> Plugin::inferredReloadPaths() const {
  if (Path.find('/') != std::string::npos) return {Path};
  if (Path != "go") return {};
  auto run = std::find(Args.begin(), Args.end(), "run");
  if (run == Args.end()) return {};
  return goRunReloadPaths(std::span<const std::string>(run + 1, Args.end()));
}

// A non-empty ReloadDirs switches inference off, even if it holds only empty strings, which leave
// the result empty.
base::Result<std::vector<std::string>> Plugin::reloadPaths() const {
  const std::vector<std::string> given = ReloadDirs.empty() ? inferredReloadPaths() : ReloadDirs;
  std::vector<std::string> out;
  for (const auto& p : given) {
    if (p.empty()) continue;
    auto abs = base::AbsPath(p);
    if (!abs) return base::Unexpected(Errorf("resolving reload path {}: {}", base::Quote(p), abs.error()));
    out.push_back(std::move(*abs));
  }
  // unique removes only neighbours, so sorting must come first; paths are made absolute earlier so
  // that two spellings of one place can match.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Additional creators in the replacement are accepted without notice; only a lost name is an
// error.
base::Error verifyReloadedCreators(const base::Context& ctx, const blockexec::Process& proc,
                                   const CreatorMap& creators) {
  auto client = proc.APIClient();
  if (!client) return Errorf("creating replacement API client: {}", client.error());
  auto listed = (*client)->CreatorList(ctx);
  if (!listed) return Errorf("listing replacement creators: {}", listed.error());
  for (const auto& [name, creator] : creators) {
    const bool found = std::any_of(listed->begin(), listed->end(), [&](const auto& c) { return c.Name == name; });
    if (!found) return Errorf("replacement plugin no longer advertises creator {}", base::Quote(name));
  }
  return {};
}

// The old process keeps its place in p until the replacement has been started, checked and bound.
// closeReloaded waits for the mutex meanwhile.
base::Error reload(const base::Context& ctx, loadedPlugin& p, const base::Logger& logger, const Plugin& plugin) {
  std::lock_guard lock(p.mu);
  // One deadline covers starting, opening the control and the creator check together.
  const base::Cancelable limit = base::WithTimeout(ctx, std::chrono::nanoseconds(g_reloadTimeout.load()));
  const base::Context& rctx = limit.ctx;
  auto release = [&limit] { limit.cancel(); };
  auto cmd = std::make_shared<base::Cmd>(base::Command(plugin.Path, plugin.Args));
  auto started = blockexec::Start(rctx, cmd, {blockexec::WithPIDValidation(false)});
  if (!started) {
    release();
    return Errorf("starting replacement process: {}", started.error());
  }
  std::shared_ptr<blockexec::Process> proc = *started;
  // Taken while the program that reported the pid is surely alive.
  std::shared_ptr<nestedProcess> nested;
  // A refused adoption is only a warning: nested stays null and the reload goes on.
  if (auto adopted = adoptNestedProcess(*proc)) {
    nested = *adopted;
  } else {
    logger.Warn(kNestedRefusedWarning, Field("pid", proc->ConnectionInfo().PID), base::Err(adopted.error()));
  }
  std::shared_ptr<blockremote::bc::ControlClient> control;
  // Captures control by reference, so it serves both before and after the control is opened. An
  // error from stopping the replacement is joined to the cause.
  auto fail = [&](base::Error err) {
    release();
    if (control) control->CloseNow();
    return base::Join(err, closeProcess(proc, nested.get()));
  };
  auto opened = proc->ControlClient(rctx);
  if (!opened) return fail(Errorf("opening replacement control: {}", opened.error()));
  control = *opened;
  // Must precede the rebind, so that the remote client is not moved to a program lacking a
  // registered creator.
  if (base::Error err = verifyReloadedCreators(rctx, *proc, p.creators)) return fail(err);
  if (base::Error err = p.remote->RebindNewProcess(control)) return fail(Errorf("rebinding remote adapter: {}", err));
  release();

  std::shared_ptr<blockexec::Process> oldProc = std::exchange(p.proc, proc);
  std::shared_ptr<nestedProcess> oldNested = std::exchange(p.nested, nested);
  std::shared_ptr<blockremote::bc::ControlClient> oldControl = std::exchange(p.control, control);
  if (oldControl) oldControl->CloseNow();
  // The replacement is already serving, so this is not returned: an error would make the watcher
  // keep its old state and reload again.
  if (base::Error err = closeProcess(oldProc, oldNested.get())) {
    logger.Warn("closing previous block plugin process", base::Err(err));
  }
  const ::sdk::blockcmd::ConnectionInfo info = proc->ConnectionInfo();
  logger.Info("block plugin reloaded", Field("pid", info.PID), Field("network", info.Network),
              Field("addr", info.Addr), Field("base_url", info.BaseURL));
  return {};
}

void watchReload(const base::Context& ctx, const std::shared_ptr<loadedPlugin>& p, const base::Logger& logger,
                 const Plugin& plugin) {
  auto paths = plugin.reloadPaths();
  if (!paths) {
    logger.Warn("block plugin reload disabled for entry", base::Err(paths.error()));
    return;
  }
  if (paths->empty()) {
    logger.Warn("block plugin reload disabled for entry", base::Err(base::New("no reload paths inferred")));
    return;
  }
  auto state = newReloadState(*paths);
  if (!state) {
    logger.Warn("block plugin reload disabled for entry", base::Err(state.error()),
                Field("reload_paths", joinNames(*paths)));
    return;
  }
  logger.Info("block plugin reload watcher started", Field("reload_paths", joinNames(*paths)));
  g_reloadWatchers.fetch_add(1);
  // The task owns copies of what it uses and a share of p, so it does not depend on the caller's
  // references.
  base::Go("block plugin reload watch", [ctx, p, logger, plugin, paths = std::move(*paths),
                                         state = std::move(*state)]() mutable {
    {
      // The enclosing block destroys the ticker before the watcher count falls, so the clock is no
      // longer in use once the count is zero.
      base::Ticker tick(reloadClock(), kReloadPollInterval);
      for (;;) {
        // Index 0 is ctx, the one way out of the loop. A wake-up without a tick to take is not
        // counted.
        if (base::WaitAny({ctx, tick.C().Readable()}) == 0) break;
        if (!tick.C().TryRecv()) continue;
        // Polled on a copy: a failed reload keeps the old state, so the
        // same change is tried again at the next tick.
        reloadState next = state;
        auto changed = next.poll(paths);
        if (!changed) {
          logger.Warn("checking block plugin source", base::Err(changed.error()),
                      Field("reload_paths", joinNames(paths)));
        } else if (!*changed) {
          // Must be kept although nothing reloads: the pending mark and committed touches live in
          // next.
          state = std::move(next);
        } else {
          logger.Info("block plugin source changed; reloading");
          if (base::Error err = reload(ctx, *p, logger, plugin)) {
            logger.Warn("reloading block plugin failed", base::Err(err));
          } else {
            // After a failure state still holds the pending metadata, so the next tick can retry
            // without another settling tick.
            state = std::move(next);
          }
        }
        // Counted after any reload has finished, so whoever sees the number grow also sees that
        // tick's effects.
        g_reloadTicks.fetch_add(1);
      }
    }
    g_reloadWatchers.fetch_sub(1);
  });
}

// Closes the remote client in any case, but stops a process only if a reload put it there.
base::Error loadedPlugin::closeReloaded() {
  std::shared_ptr<blockexec::Process> current;
  std::shared_ptr<nestedProcess> currentNested;
  std::shared_ptr<blockremote::bc::ControlClient> currentControl;
  {
    std::lock_guard lock(mu);
    // A reload waiting for the lock now fails its rebind and stops its own
    // replacement.
    if (remote) remote->Close();
    if (proc == initialProc) return {};
    // Shared copies let the slow stop run after the mutex is released.
    current = proc;
    currentNested = nested;
    currentControl = control;
  }
  if (currentControl) currentControl->CloseNow();
  return closeProcess(current, currentNested.get());
}

}  // namespace internal::blockplugin
