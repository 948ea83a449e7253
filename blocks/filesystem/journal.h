// The staging journal of the file-system block: while a server runs, one
// small record file per staging directory it made, in a directory of its
// own process; at the next start, the staging directories recorded by
// processes that are gone are removed, so a crash mid-upload never leaves
// one among the user's files.
//
//   <root>/<pid>-<token>/.jov-fs-XXXX   holds "/home/me/dest/.jov-fs-XXXX"
//
// Every failure is logged as a warning and swallowed: a journal that cannot
// be opened is off, a record that cannot be written leaves its directory
// unrecorded, and clean-up failures leave directories for a later start.
#pragma once

#include <string>

#include "base/log.h"

namespace blocks::filesystem {

// One block's journal; with an empty dir it accepts every call and does
// nothing.
class journal {
 public:
  journal() = default;
  journal(std::string dir, base::Logger logger) : dir_(std::move(dir)), logger_(std::move(logger)) {}

  // Records the staging directory (created or truncated, mode 0600). Called
  // right after the directory is made.
  void add(const std::string& staging) const;
  // Removes its record; called only once the directory itself is gone, so a
  // record outlives its directory only when that removal failed.
  void remove(const std::string& staging) const;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  base::Logger logger_;
};

// The journal of this process under root, its directory made (mode 0700,
// with parents); off for an empty root or when that fails.
journal openJournal(const std::string& root, const base::Logger& logger);

// Removes what dead processes recorded under root, once per root and
// process. Runs at server start, before any file-system block exists.
void CleanStale(const std::string& root, const base::Logger& logger);

}  // namespace blocks::filesystem
