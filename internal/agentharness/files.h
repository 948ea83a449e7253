// Skill directories and hook files on disk. Every write replaces a whole
// file through a temporary file in its directory and a rename, so the agents,
// which read these files at any time, see the old content or the new.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/agentharness/harness.h"

namespace internal::agentharness {

// An installed skill judged against Jov's copy; err is set for unreadable.
struct SkillState {
  agentharness::State State{};
  base::Error Err;
};
SkillState skillState(const std::string& dir, const Skill& skill);
// The skill's directories first, then its files, SKILL.md last, so a first
// installation cut short leaves no SKILL.md and stays missing.
base::Error writeSkill(const std::string& dir, const Skill& skill);
// The skill's files, then its directories that are left empty.
base::Error removeSkill(const std::string& dir, const Skill& skill);

// A missing file reads as no content; a file the format refuses gives
// "<path>: <why>; fix it or edit it by hand".
base::Result<std::unique_ptr<HookDocument>> readHookFile(const std::string& path, const HookFormat& format);
// Replaces the file a link leads to, keeping its permission bits (0600 for
// a new file), and makes its directories.
base::Error writeHookFile(const std::string& path, std::string_view data);

base::Error replaceFile(const std::string& path, std::string_view data, mode_t perm);
// Like mkdir -p, but each directory it makes gets perm whatever the umask.
base::Error mkdirAll(const std::string& path, mode_t perm);
base::Error removeIfEmpty(const std::string& dir);
// Takes away dir and the directories above it that are left empty, up to
// but not including top; stops at the first that still holds something.
// Nothing outside top is touched.
base::Error pruneEmptyDirs(const std::string& dir, const std::string& top);
// Deletes a hook file that a removal left with nothing in it. A symbolic
// link is the user's own arrangement and stays: false, and nothing done.
base::Result<bool> removeHookFile(const std::string& path);
// The file a chain of at most 40 symbolic links leads to.
base::Result<std::string> resolveLinks(const std::string& path);

}  // namespace internal::agentharness
