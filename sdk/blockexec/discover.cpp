#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "sdk/blockexec/blockexec.h"

namespace sdk::blockexec {
namespace {

using base::Errorf;
using base::Result;
using base::Unexpected;

// Why another account could change what st describes, or empty when none
// can: it is writable by its group or by others, or it belongs to an account
// other than this process's own or root.
std::string changeableBy(const struct stat& st) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("writable by group or others (mode {:04o})", st.st_mode & 07777);
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fmt::format("owned by uid {}, not this account or root", st.st_uid);
  }
  return {};
}

// The directory's own answer, kept for every program found in it.
std::string dirReason(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fmt::format("directory {} cannot be checked", base::Quote(dir));
  std::string why = changeableBy(st);
  if (why.empty()) return {};
  return fmt::format("directory {} is {}", base::Quote(dir), why);
}

Result<std::vector<std::string>> listNames(const std::string& dir, bool& missing) {
  missing = false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) {
      missing = true;
      return std::vector<std::string>{};
    }
    return Unexpected(base::MakePathError("open", dir, errno));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Unexpected(base::MakePathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<Discovered> DiscoverDir(std::span<const std::string> dirs) {
  Discovered out;
  std::set<std::string> seenDirs;
  std::set<std::string> taken;
  for (const std::string& dir : dirs) {
    if (dir.empty() || !seenDirs.insert(dir).second) continue;
    bool missing = false;
    auto names = listNames(dir, missing);
    if (!names) return Unexpected(Errorf("blockexec: reading executable directory {}: {}", base::Quote(dir), names.error()));
    if (missing) continue;
    std::optional<std::string> dirWhy;  // checked once a program needs it
    for (const std::string& name : *names) {
      if (taken.contains(name)) continue;
      const std::string path = dir + "/" + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // a dangling link
        return Unexpected(Errorf("blockexec: checking executable {}: {}", base::Quote(path),
                                 base::MakePathError("stat", path, errno)));
      }
      if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;

      // The program runs as this account: whoever can change it, or the
      // directory it is in, could run anything as this account.
      std::string why = changeableBy(st);
      if (!why.empty()) why = "program is " + why;
      if (why.empty()) {
        if (!dirWhy) dirWhy = dirReason(dir);
        why = *dirWhy;
      }
      if (why.empty()) {
        // Through a link, the directory that holds the file itself counts too.
        char real[PATH_MAX];
        if (::realpath(path.c_str(), real) != nullptr) {
          const std::string realDir = base::Dir(real);
          char realListed[PATH_MAX];
          if (::realpath(dir.c_str(), realListed) == nullptr || realDir != realListed) why = dirReason(realDir);
        }
      }
      if (!why.empty()) {
        out.Skipped.push_back({path, std::move(why)});
        continue;
      }
      taken.insert(name);
      out.Paths.push_back(path);
    }
  }
  return out;
}

}  // namespace sdk::blockexec
