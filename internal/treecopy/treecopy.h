// Trees of files, directories and symbolic links moved between two machines
// as one tar stream whose totals are announced before it starts.
//
// The sending side plans a list of sources once (NewPlan), announces the
// plan's Totals through whatever sets the transfer up, and writes the plan
// as the tree stream (Pack). The receiving side decides where entries land
// (ResolveDest) and enforces the announced totals as upper bounds.
//
//   JOV_ASSIGN_OR_RETURN(auto plan, treecopy::NewPlan({"src/a", "b.txt"}, true));
//   announce(plan.GetTotals());
//   JOV_CHECK_ERR(treecopy::Pack(ctx, out, plan, nullptr));
//
// The tree stream is a pax archive: ustar headers, and a pax header ahead
// of an entry only for what ustar cannot hold (a time with a fraction of a
// second, a long or non-ASCII name). Members follow the sources in order,
// each directory before its contents, contents in byte order of their
// names, depth first; permission bits only, no owners, no hard links,
// devices or pipes. Every failure is an Error whose Kind callers branch on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/time.h"

namespace base {
class WorkPool;
}  // namespace base

namespace internal::treecopy {

// One member of the stream.
struct Entry {
  std::string Path;  // the source on this machine, absolute
  std::string Name;  // the name in the stream, "/" separated
  mode_t Mode = 0;   // type and permission bits, as the status gave them
  int64_t Size = 0;  // regular files only
  base::Time ModTime;
  std::string Link;  // a symbolic link's target
};

// What a stream will hold at most, announced before it starts.
struct Totals {
  int Roots = 0;
  int Entries = 0;  // top-level ones included
  int64_t Size = 0;  // bytes of file content
  bool operator==(const Totals&) const = default;
  JOV_JSON_FIELDS(field(&Totals::Roots, "roots", "Top-level entries."),
                  field(&Totals::Entries, "entries", "All entries, top-level ones included."),
                  field(&Totals::Size, "size", "Bytes of file content."))
};

// A tree to send; read-only once NewPlan has built it.
class Plan {
 public:
  const std::vector<Entry>& Entries() const { return entries_; }
  Totals GetTotals() const { return totals_; }

 private:
  friend base::Result<Plan> NewPlan(const std::vector<std::string>& sources, bool recursive);
  base::Error add(int at, const char* rel, const std::string& path, const std::string& name, const struct stat& st,
                  std::string link, base::WorkPool& pool);

  std::vector<Entry> entries_;
  Totals totals_;
};

// Where received entries land: inside Dir, the single top-level entry
// renamed to As when As is set.
struct Dest {
  std::string Dir;
  std::string As;
  bool operator==(const Dest&) const = default;
};

enum Kind : int {
  KindOther = 0,
  KindNotExist = 1,     // a file or directory does not exist
  KindPermission = 2,   // the system refused access
  KindInvalid = 3,      // the request itself cannot be carried out
  KindMalformed = 4,    // not a well-formed tree stream
  KindOverLimit = 5,    // more than the announced totals
  KindUnsupported = 6,  // an entry cannot be made or read here
  KindConflict = 7,     // clashes with what is at the destination
  KindNoSpace = 8,      // the device is full
  KindChanged = 9,      // a source changed or vanished while being sent
};

// One failure of the package: "path: cause", or the cause alone.
class Error final : public base::ErrorNode {
 public:
  Error(Kind kind, std::string path, base::Error err) : kind_(kind), path_(std::move(path)), err_(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&err_, 1}; }
  Kind GetKind() const { return kind_; }
  const std::string& Path() const { return path_; }
  const base::Error& Unwrap() const { return err_; }

 private:
  Kind kind_;
  std::string path_;
  base::Error err_;
};

// The kind of the first Error in err's chain; KindOther when there is none.
Kind KindOf(const base::Error& err);

// An Error whose cause is the formatted message.
template <class... Args>
base::Error errf(Kind kind, std::string path, fmt::format_string<Args...> format, Args&&... args) {
  return base::MakeError<Error>(kind, std::move(path), base::New(fmt::format(format, std::forward<Args>(args)...)));
}

// A system failure as an Error: unchanged when its chain holds one already;
// otherwise no space (ENOSPC, EDQUOT), not exist, permission, or other.
base::Error osError(base::Error err);

// Plans the sources in order; a directory needs recursive.
base::Result<Plan> NewPlan(const std::vector<std::string>& sources, bool recursive);

// Called after every member and every piece of content: entries done (the
// index of the file while one is being sent) and bytes of content done.
using Progress = std::function<void(int entries, int64_t bytes)>;

// Writes plan as the tree stream into w (which stays open). A failure leaves
// the stream without its end-of-archive marker.
base::Error Pack(const base::Context& ctx, base::Writer& w, const Plan& plan, const Progress& progress);

// Where entries with roots top-level entries land for the destination path;
// mustBeDir when the caller saw a trailing separator.
base::Result<Dest> ResolveDest(const std::string& path, bool mustBeDir, int roots);

// ------------------------------------------------------------ receiving
//
// A tree stream is unpacked in full into a fresh staging directory beside
// the destination, checked against the announced totals, and only then
// moved into place by renames, so a stream that is cut off, malformed or
// larger than announced never touches the destination:
//
//   JOV_ASSIGN_OR_RETURN(auto dir, treecopy::NewStaging(dest.Dir));
//   auto [staged, err] = treecopy::Extract(ctx, in, dir, announced, nullptr);
//   if (!err) err = staged->Commit(dest);
//   base::Error closeErr = staged->Close();   // in every case

// Staging directories are named ".jov-fs-" and 26 random base32 characters.
inline constexpr std::string_view kStagingPrefix = ".jov-fs-";

// Makes a staging directory (mode 0700) inside dir, which must exist, and
// gives its path.
base::Result<std::string> NewStaging(const std::string& dir);
// Whether path is absolute and names a staging directory.
bool IsStaging(std::string_view path);

// One directory member, whose permissions and time are set at the commit.
struct stagedDir {
  std::string name;
  uint32_t perm = 0;
  base::Time modTime;  // zero when the member had none
  bool hasTime = false;
};

class Staged;
class fileSyncer;
std::pair<std::unique_ptr<Staged>, base::Error> Extract(const base::Context& ctx, base::Reader& r,
                                                        const std::string& dir, const Totals& announced,
                                                        const Progress& progress);

// What one extraction put into its staging directory.
class Staged {
 public:
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged();

  // Moves the staged entries into place; at most once, after a successful
  // Extract. A failure after something moved says how much did.
  base::Error Commit(const Dest& dest);
  // Closes the handle and removes the staging directory with what is left.
  base::Error Close();

  const std::string& Dir() const { return dir_; }
  // What was extracted so far.
  Totals GetTotals() const { return totals_; }

 private:
  friend std::pair<std::unique_ptr<Staged>, base::Error> Extract(const base::Context&, base::Reader&,
                                                                 const std::string&, const Totals&, const Progress&);
  friend class extractor;
  friend class renamePass;
  Staged() = default;

  base::Error check(const std::string& name, const std::string& target);
  base::Error syncDirs(fileSyncer& syncer);

  std::string dir_;
  base::Fd root_;  // O_PATH on dir_; every extraction's file operation goes below it
  std::vector<std::string> roots_;
  std::vector<stagedDir> dirs_;
  std::map<std::string, char> kinds_;  // typeflag of every name extracted so far
  Totals totals_;
  bool extracted_ = false;
  bool committed_ = false;
  bool closed_ = false;
};

namespace detail {
// The seam below the confined handle that tests use to fail writes (a full
// disk), file syncs (a failing device) and renames (a commit that stops
// half-way). The defaults are the system calls.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Writes all of data to fd, or gives errno of the failure after a short write.
  virtual int Write(int fd, const uint8_t* data, size_t n);
  virtual int Rename(const std::string& from, const std::string& to);
  // Flushes fd to stable storage; errno of the failure. Called from several
  // threads at once.
  virtual int Sync(int fd);
};
// Sets the seam; nullptr restores the system calls.
void SetFileOps(FileOps* ops);
}  // namespace detail

}  // namespace internal::treecopy
