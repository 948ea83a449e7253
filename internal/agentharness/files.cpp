/*
 * Inspects, installs and removes a skill's directory tree, and reads, replaces and deletes hook
 * files. Writing and removing a skill take their work list from one shared layout, so both treat
 * SKILL.md last, and that file's marker is what the state check uses to recognise an installed
 * skill. Hook documents are read through a format's parser and written back to the place a
 * symbolic link leads to. Nothing is kept in memory between calls: the file system is the only
 * state. Operations stop at the first error without undoing earlier steps, while removals accept
 * paths that are already gone, so they can be repeated.
 */
#include "internal/agentharness/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/fs/path.h"

namespace internal::agentharness {

namespace {

// An empty rel stands for dir itself, which is how the root entry of a layout is addressed.
std::string fsJoin(const std::string& dir, std::string_view rel) {
  return rel.empty() ? dir : base::JoinPath(dir, rel);
}

// The skill's files in walk order, SKILL.md moved last, and its
// directories, the root first.
void fsSkillLayout(const Skill& skill, std::vector<std::string>* dirs, std::vector<std::string>& files) {
  skill.Files.Walk([&](std::string_view p, bool dir) {
    if (dir) {
      if (dirs) dirs->emplace_back(p);
    } else if (p != "SKILL.md") {
      files.emplace_back(p);
    }
  });
  // The order matters when work stops halfway: a first install without SKILL.md still reads as
  // missing, and a partial removal keeps the marker that identifies the skill.
  files.emplace_back("SKILL.md");
}

}  // namespace

// The marker is tested before any comparison, so a SKILL.md without it, or a skill with an empty
// marker, is foreign whatever else the directory holds. Only files the skill contains are
// compared; extra files on disk don't change the result.
SkillState skillState(const std::string& dir, const Skill& skill) {
  auto md = base::ReadFile(fsJoin(dir, "SKILL.md"));
  if (!md) {
    if (base::Is(md.error(), base::ErrNotExist)) return {State::missing, {}};
    return {State::unreadable, md.error()};
  }
  if (skill.Marker.empty() || md->find(skill.Marker) == std::string::npos) return {State::foreign, {}};
  SkillState out{State::current, {}};
  skill.Files.Walk([&](std::string_view p, bool isDir) {
    // Unreadable is final, but outdated is not: the walk goes on after a difference, because a
    // later read error must still replace it.
    if (isDir || out.State == State::unreadable) return;
    auto want = skill.Files.ReadFile(p);
    if (!want) {
      out = {State::unreadable, want.error()};
      return;
    }
    if (p == "SKILL.md") {
      if (*md != *want) out.State = State::outdated;
      return;
    }
    auto have = base::ReadFile(fsJoin(dir, p));
    if (!have) {
      if (base::Is(have.error(), base::ErrNotExist)) {
        out.State = State::outdated;
      } else {
        out = {State::unreadable, have.error()};
      }
      return;
    }
    if (*have != *want) out.State = State::outdated;
  });
  return out;
}

base::Error writeSkill(const std::string& dir, const Skill& skill) {
  std::vector<std::string> dirs, files;
  fsSkillLayout(skill, &dirs, files);
  for (const auto& d : dirs) {
    if (base::Error err = mkdirAll(fsJoin(dir, d), 0755)) return err;
  }
  for (const auto& f : files) {
    auto data = skill.Files.ReadFile(f);
    if (!data) return data.error();
    if (base::Error err = replaceFile(fsJoin(dir, f), *data, 0644)) return err;
  }
  return {};
}

base::Error removeSkill(const std::string& dir, const Skill& skill) {
  std::vector<std::string> dirs, files;
  fsSkillLayout(skill, &dirs, files);
  for (const auto& f : files) {
    const std::string p = fsJoin(dir, f);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return base::MakePathError("remove", p, errno);
  }
  // Backwards, so that subdirectories go before the root. A directory holding files the skill did
  // not bring stays.
  for (size_t i = dirs.size(); i-- > 0;) {
    if (base::Error err = removeIfEmpty(fsJoin(dir, dirs[i]))) return err;
  }
  return {};
}

base::Error removeIfEmpty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return {};
    return base::MakePathError("open", dir, errno);
  }
  bool empty = true;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart. It is saved before closedir can change it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  const int readErr = errno;
  ::closedir(d);
  if (empty && readErr != 0) return base::MakePathError("readdirent", dir, readErr);
  if (!empty) return {};
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return base::MakePathError("remove", dir, errno);
  return {};
}

// Climbs from dir towards top, removing empty directories strictly below top. With dir /h/a/b and
// top /h it tries /h/a/b, then /h/a, and stops at /h; /hx/a is never touched, as the character
// after the prefix must be a slash.
base::Error pruneEmptyDirs(const std::string& dir, const std::string& top) {
  const std::string limit = base::CleanPath(top);
  // Dropping the trailing slash turns a top of "/" into an empty prefix, so the same slash test
  // works there.
  const std::string_view prefix = limit.ends_with('/') ? std::string_view(limit).substr(0, limit.size() - 1) : limit;
  for (std::string cur = base::CleanPath(dir);
       cur.size() > prefix.size() + 1 && cur.starts_with(prefix) && cur[prefix.size()] == '/'; cur = base::Dir(cur)) {
    if (base::Error err = removeIfEmpty(cur)) return err;
    struct stat st {};
    // Still present means it was not empty, so its parents can't be empty either.
    if (::lstat(cur.c_str(), &st) == 0) return {};
    if (errno != ENOENT) return base::MakePathError("lstat", cur, errno);
  }
  return {};
}

// True means nothing is left at path, including when nothing was there; false means path is a
// symbolic link, which is left alone.
base::Result<bool> removeHookFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return base::Unexpected(base::MakePathError("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return false;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Unexpected(base::MakePathError("remove", path, errno));
  }
  return true;
}

// Missing parents are created first, with the same perm. Directories that already exist keep their
// mode.
base::Error mkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::MakePathError("mkdir", path, ENOTDIR);
  }
  const std::string parent = base::Dir(path);
  if (parent != path && parent != ".") {
    if (base::Error err = mkdirAll(parent, perm)) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    if (errno == EEXIST) return {};
    return base::MakePathError("mkdir", path, errno);
  }
  // The umask would narrow a directory the agent's other tools must read.
  if (::chmod(path.c_str(), perm) != 0) return base::MakePathError("chmod", path, errno);
  return {};
}

base::Error replaceFile(const std::string& path, std::string_view data, mode_t perm) {
  base::AtomicWriteOptions options;
  options.mode = perm;
  options.temp_prefix = "." + base::Base(path) + ".";
  options.temp_suffix = ".tmp";
  options.dir_mode = 0755;
  return base::WriteFileAtomicFunc(
      path, [data](base::Writer& w) { return w.Write(data).err; }, options);
}

// Follows links in the last path component until it reaches something that is no link or does not
// exist; a dangling link thus yields the path it names. A chain of 39 links resolves, the 40th
// gives an error.
base::Result<std::string> resolveLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;
  std::string cur = path;
  for (int check = 1; check <= kMaxLinks; ++check) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return base::Unexpected(base::MakePathError("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    // One byte more than the reported length, since readlink cuts silently: a completely filled
    // buffer may be truncated and is doubled. For a length of 10, 11 bytes are offered and a
    // result of 10 is accepted.
    std::string dest(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(cur.c_str(), dest.data(), dest.size());
      if (n < 0) return base::Unexpected(base::MakePathError("readlink", cur, errno));
      if (size_t(n) < dest.size()) {
        dest.resize(size_t(n));
        break;
      }
      dest.resize(dest.size() * 2);
    }
    // A relative destination counts from the directory holding the link, not from the working
    // directory.
    cur = dest.starts_with("/") ? base::CleanPath(dest) : base::JoinPath(base::Dir(cur), dest);
    if (check == kMaxLinks) break;
  }
  return base::Unexpected(base::New(cur + ": too many levels of symbolic links"));
}

// A file that does not exist is parsed as empty text, so the format decides what an absent
// document looks like.
base::Result<std::unique_ptr<HookDocument>> readHookFile(const std::string& path, const HookFormat& format) {
  std::string content;
  auto data = base::ReadFile(path);
  if (data) {
    content = std::move(*data);
  } else if (!base::Is(data.error(), base::ErrNotExist)) {
    return base::Unexpected(data.error());
  }
  auto doc = format.Parse(content);
  if (!doc) return base::Unexpected(base::Errorf("{}: {}; fix it or edit it by hand", path, doc.error()));
  return std::move(*doc);
}

base::Error writeHookFile(const std::string& path, std::string_view data) {
  // Replacing path itself would put a regular file where the link was.
  JOV_ASSIGN_OR_RETURN(const std::string target, resolveLinks(path));
  mode_t perm = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // An existing file keeps its permission bits; a new one gets 0600.
    perm = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return base::MakePathError("stat", target, errno);
  }
  if (base::Error err = mkdirAll(base::Dir(target), 0755)) return err;
  return replaceFile(target, data, perm);
}

}  // namespace internal::agentharness
