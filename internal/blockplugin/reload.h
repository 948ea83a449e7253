// Reloading a plug-in whose sources change: a watcher per loaded plug-in
// polls its source files once a second, and once a change of their content
// has held still for a whole interval it starts a replacement program,
// checks that it still offers every creator, moves the remote client over
// and stops the old program. Blocks and creators stay registered; hosted
// blocks are made again in the new process at their next use.
//
// A change settles over two ticks: the first tick that sees it only marks
// it pending; the next one, if the files look the same, hashes them, looks
// once more and commits. Only a different content signature reloads, so a
// touched file or one rewritten with the same bytes does not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/hash.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "internal/blockplugin/blockplugin.h"

namespace internal::blockplugin {

// What the poll compares of a file, read from the open file.
struct sourceInfo {
  int64_t size = 0;
  mode_t mode = 0;
  int64_t mtimeNanos = 0;  // since the epoch
  dev_t dev = 0;
  ino_t ino = 0;
};

struct sourceFile {
  std::string path;  // absolute, as the reload paths are
  sourceInfo info;
};

// In inspection order: reload paths ascending, a directory's files in the
// walk's lexical order.
using sourceMetadata = std::vector<sourceFile>;

// Same length and, index by index, the same path, size, mode, modification
// time and file (device and inode): a file replaced by another of the same
// size and time is a change.
bool equal(const sourceMetadata& a, const sourceMetadata& b);

// Directories never entered below a reload path: version control, build
// output and dependency trees.
bool shouldSkipReloadDir(std::string_view name);

// The files of the reload paths. A path's own information follows links; a
// directory is walked, taking only regular files (their own information:
// links and special files are left out). Every taken file is then opened,
// without blocking, and described from the open file.
base::Result<sourceMetadata> inspectSources(const std::vector<std::string>& paths);

// Copies the whole content of path into h. Only a regular file is read.
base::Error hashReloadFile(base::Sha256Hasher& h, const std::string& path);

// SHA-256 over each file's path (backslashes made "/"), a zero byte and its
// content, in lower-case hex.
base::Result<std::string> sourceSignature(const sourceMetadata& files);

// The poll's state for one plug-in, owned by its polling task.
struct reloadState {
  sourceMetadata metadata;       // as it was when contentSignature was computed
  std::string contentSignature;  // 64 lower-case hex digits
  sourceMetadata pendingMetadata;
  bool hasPendingMetadata = false;

  // One tick: whether to reload. On an error the state is as it was.
  base::Result<bool> poll(const std::vector<std::string>& paths);
};

base::Result<reloadState> newReloadState(const std::vector<std::string>& paths);

// The build-and-run target among a "go run" command's arguments: the first
// argument that is not a flag, skipping the value of a flag that takes it as
// the next argument.
std::vector<std::string> goRunReloadPaths(std::span<const std::string> args);
bool goRunFlagHasSeparateValue(std::string_view flag);

// Every creator name of creators must be listed by the replacement; asked
// on a connection of its own.
base::Error verifyReloadedCreators(const base::Context& ctx, const blockexec::Process& proc,
                                   const CreatorMap& creators);

// One replacement of p's process; holds p.mu throughout. On failure the old
// process and control stay current and untouched.
base::Error reload(const base::Context& ctx, loadedPlugin& p, const base::Logger& logger, const Plugin& plugin);

// Sets up the polling task, or logs why this plug-in is not watched. The
// task ends with ctx, not with the plug-in set.
void watchReload(const base::Context& ctx, const std::shared_ptr<loadedPlugin>& p, const base::Logger& logger,
                 const Plugin& plugin);

// The logger has no list type: lists are logged joined with commas.
std::string joinNames(const std::vector<std::string>& names);

namespace detail {
// The clock of the reload tickers (nullptr: the system clock) and the
// replacement's start limit (60 s); for tests. A clock must outlive the
// watchers that use it.
void SetReloadClock(base::Clock* clock);
void SetReloadTimeout(std::chrono::nanoseconds d);
// Ticks handled by every watcher so far, and watchers running now.
int64_t ReloadTicks();
int64_t ReloadWatchers();
}  // namespace detail

}  // namespace internal::blockplugin
