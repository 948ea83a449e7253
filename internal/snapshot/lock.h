// The lock file beside a snapshot directory: one server at a time uses the
// directory, and a server that waits in vain can say who holds it.
//
// Byte 0 of the file is a newline, the byte the process lock covers; from
// byte 1 on the holder writes a JSON record of itself, which others can read
// while the lock is held. The file stays, empty, when its holder releases it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/time.h"
#include "internal/processlock/processlock.h"

namespace internal::snapshot {

inline constexpr base::Sentinel ErrInUse{"snapshot is in use by another process"};
// Someone else could have written the store's files, or one of them (the
// lock file included) is not the kind of file it must be: block options in
// the store are started as programs, so such a store is not opened, and
// nothing is written through a link to a file elsewhere.
inline constexpr base::Sentinel ErrBadPermissions{"bad owner or permissions"};

// What is wrong with a refused file.
enum class FileFault {
  kSymlink,       // a symbolic link, never followed
  kNotDirectory,  // where a directory must be
  kNotRegular,    // where a regular file must be: a FIFO, a directory, a device
  kOwner,         // another account owns it
  kMode,          // another account may write (or, for a file, read) it
};

// BadFileError: a file of the store or its lock that is refused. It counts
// as ErrBadPermissions; its text is "bad owner or permissions: <path> <what>".
class BadFileError : public base::ErrorNode {
 public:
  BadFileError(std::string path, FileFault fault, std::string what);
  std::string message() const override;
  bool is(const base::Error& target) const override;
  const std::string& Path() const { return path_; }
  FileFault Fault() const { return fault_; }

 private:
  std::string path_;
  FileFault fault_;
  std::string what_;
};

// refuseFile: a BadFileError when the file st describes, found at path, is
// not one the store may use: a directory (dir) or a regular file that this
// process's user owns and no other account can write (nor, for a file,
// read); nothing when it is.
base::Error refuseFile(const std::string& path, const struct stat& st, bool dir);

// How many bytes of a holder record are believed; a longer one is not.
inline constexpr size_t kMaxHolderBytes = 4096;

// What a holder writes about itself after the locked byte.
struct holderRecord {
  int64_t Version = 0;
  std::string Host;
  int64_t PID = 0;
  base::Time Since;
  std::string Build;

  friend bool operator==(const holderRecord&, const holderRecord&) = default;
  JOV_JSON_FIELDS(field(&holderRecord::Version, "v"), field(&holderRecord::Host, "host"),
                  field(&holderRecord::PID, "pid"), field(&holderRecord::Since, "since", omitzero),
                  field(&holderRecord::Build, "build", omitempty))
};

// What a waiter learns of the holder.
struct LockHolder {
  std::string Host;
  int64_t PID = 0;
  base::Time Since;
  std::string Build;
  bool SameHost = false;
};

// LockedError: the lock was not obtained within the wait. It counts as
// ErrInUse.
class LockedError : public base::ErrorNode {
 public:
  LockedError(std::string path, base::Duration waited, std::optional<LockHolder> holder);
  std::string message() const override;
  bool is(const base::Error& target) const override;
  const std::string& Path() const { return path_; }
  base::Duration Waited() const { return waited_; }
  const std::optional<LockHolder>& Holder() const { return holder_; }

 private:
  std::string path_;
  base::Duration waited_;
  std::optional<LockHolder> holder_;
};

// lockPath: the cleaned directory with ".lock" appended, a sibling of the
// directory, so removing the directory leaves the lock in place.
std::string lockPath(std::string_view dir);

// acquireLock takes the lock of the snapshot directory dir, waiting up to
// timeout (0 or less: 2 s). On timeout it gives a LockedError naming the
// holder when its record is believed; other failures are "locking snapshot: ...".
// A lock file that refuseFile refuses (a link, a FIFO, another user's) is
// never written nor truncated: it fails with its BadFileError.
base::Result<processlock::Lock> acquireLock(const base::Context& ctx, std::string_view dir, base::Duration timeout,
                                            std::string_view host);

// writeHolder replaces the file's content by the newline and rec's JSON and
// flushes it: putHolder, then flushHolder, which a caller with other work to
// do may run beside it. flushHolder takes the lock's file, which stays the
// same while the Lock itself moves.
base::Error writeHolder(processlock::Lock& lock, const holderRecord& rec);
base::Error putHolder(processlock::Lock& lock, const holderRecord& rec);
base::Error flushHolder(int lockFile);
// clearHolder empties the file; failures are of no consequence.
void clearHolder(processlock::Lock& lock);
// releaseLock clears the record and closes the lock; the empty file stays.
base::Error releaseLock(processlock::Lock& lock);
// removeLock deletes the lock file while still holding it, then closes it.
base::Error removeLock(processlock::Lock& lock, const std::string& path);

// readHolder reads the record of whoever holds path; none when this
// process's host name is empty, when the record is missing, too long or not
// acceptable, or when it names a process of this host that has gone.
std::optional<LockHolder> readHolder(const std::string& path, std::string_view host);

// encodeHolder is the record as written after the newline.
std::string encodeHolder(const holderRecord& rec);
// parseHolder decodes the bytes after the locked byte; the second member is
// false when the record is not acceptable.
std::pair<holderRecord, bool> parseHolder(std::string_view data);
bool validHost(std::string_view host);
// processExists is false only when the process is known not to exist.
bool processExists(int64_t pid);
// openLockFile opens (making it, 0600) the lock file at path, neither
// following a link there nor waiting on a FIFO, and refuses what refuseFile
// refuses.
base::Result<base::Fd> openLockFile(const std::string& path);
// lockIsAt: whether path still names the file lock holds (a link to it does
// not).
base::Result<bool> lockIsAt(const processlock::Lock& lock, const std::string& path);
// hostname: host when not empty, else the system's name (empty when it
// cannot say).
std::string hostname(std::string_view host);

}  // namespace internal::snapshot
