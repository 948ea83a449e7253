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
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/time.h"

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
  base::Error add(const std::string& path, const std::string& name, const struct stat& st);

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

}  // namespace internal::treecopy
