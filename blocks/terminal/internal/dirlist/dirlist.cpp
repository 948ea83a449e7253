/*
 * Resolves a path as text and reads one directory into a list bounded by entry count and encoded
 * size. List folds the prefix once, then filters each name, settles whether it is a directory, and
 * charges it against both limits before adding it. A failure with a known cause comes back as a
 * Listing that carries a status; other causes become errors. EncodedLen supplies the size charged
 * per name, and lower folds prefix and names alike so that matching ignores case. No state is kept
 * between calls.
 */
#include "blocks/terminal/internal/dirlist/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <filesystem>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "internal/winpath/winpath.h"

namespace blocks::terminal::internal::dirlist {

namespace {

// Entries read between two looks at the context, so a cancelled listing stops after at most this
// many further reads.
constexpr int kBatch = 128;

std::string clean(const std::string& p) {
  // Dots are resolved by text alone, so "/a/link/.." becomes "/a" even where link points
  // elsewhere. The size test below keeps the root as "/".
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string parentOf(const std::string& p) {
  // Returns its input when nothing is left to strip: "/a/b" gives "/a", "/a" gives "/", and "/"
  // gives "/". The loop in failedStatus ends on that equality.
  auto i = p.rfind('/');
  if (i == std::string::npos) return p;
  if (i == 0) return "/";
  return p.substr(0, i);
}

// The status of a directory that could not be opened or read, or none for
// a cause that is an error of the method.
std::optional<Status> failedStatus(const std::string& dir, int err) {
  if (err == ENOENT) {
    // Climbs to the nearest ancestor that stat can reach: a directory there means the rest is
    // missing, anything else blocks the path.
    for (std::string p = dir;;) {
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? "missing" : "not_dir";
      std::string up = parentOf(p);
      if (up == p) break;
      p = up;
    }
    return "missing";
  }
  if (err == ENOTDIR) return "not_dir";
  if (err == EACCES || err == EPERM) return "denied";
  return std::nullopt;
}

base::Result<Listing> failed(const std::string& dir, int err) {
  if (auto s = failedStatus(dir, err)) return Listing{*s, {}, false};
  return base::Unexpected(base::Errorf("listing directory {}: {}", dir, base::Errno(err)));
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    // A byte that does not decode is copied unchanged, so a name that is not UTF-8 can still be
    // matched. The step of at least one byte keeps the loop moving.
    if (r == base::kRuneError && n <= 1) {
      out.push_back(s[i]);
      i += std::max<size_t>(n, 1);
      continue;
    }
    utf8proc_uint8_t buf[4];
    // The result may differ in length from the input: the Kelvin sign takes three bytes, its
    // lower-case "k" one.
    auto len = utf8proc_encode_char(utf8proc_tolower(utf8proc_int32_t(r)), buf);
    out.append(reinterpret_cast<const char*>(buf), size_t(len));
    i += n;
  }
  return out;
}

int64_t EncodedLen(std::string_view text) {
  int64_t n = 2;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    if (c < 0x80) {
      switch (c) {
        case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': n += 2; break;
        case '<': case '>': case '&': n += 6; break;
        default: n += c < 32 ? 6 : 1;
      }
      i++;
      continue;
    }
    auto [r, size] = base::DecodeRune(text.substr(i));
    if (r == base::kRuneError && size <= 1) {
      // A byte that does not decode is charged as U+FFFD, three bytes in UTF-8.
      n += 3;
      i += 1;
      continue;
    }
    n += (r == 0x2028 || r == 0x2029) ? 6 : int64_t(size);
    i += size;
  }
  return n;
}

base::Result<std::string> Resolve(std::string_view in, std::string_view home, std::string_view cwd) {
  auto rooted = ::internal::winpath::ResolveRooted(in, cwd);
  const std::string path = rooted.path;
  if (path == "~" || path.starts_with("~/") || path.starts_with("~\\")) {
    if (home.empty()) return base::Unexpected(base::Errorf("resolving {}: home directory is unknown", base::Quote(path)));
    // Dropping the tilde leaves the slash, so "~/a" gives "/home/u//a", which clean collapses.
    // "~bob/x" does not get here and is taken as a relative path.
    return clean(std::string(home) + "/" + path.substr(1));
  }
  if (!path.empty() && path.front() == '/') return clean(path);
  if (cwd.empty()) return base::Unexpected(base::Errorf("resolving {}: working directory is unknown", base::Quote(path)));
  if (path.empty()) return clean(std::string(cwd));
  return clean(std::string(cwd) + "/" + path);
}

base::Result<Listing> List(const base::Context& ctx, const std::string& dir, bool files, std::string_view prefix,
                           int limit, int64_t budget) {
  // O_NONBLOCK: a FIFO swapped in for the directory must not hold the call.
  auto fd = base::Open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  // An error without an errno counts as EIO, which has no status and so is reported as an error.
  if (!fd) return failed(dir, base::ErrnoOf(fd.error()) ? base::ErrnoOf(fd.error()) : EIO);
  DIR* d = ::fdopendir(*fd);
  if (!d) {
    // errno is saved before close can overwrite it. The descriptor is still ours here; once
    // fdopendir succeeds, closedir closes it.
    int e = errno;
    ::close(*fd);
    return failed(dir, e);
  }
  struct closer {
    DIR* d;
    ~closer() { ::closedir(d); }
  } guard{d};
  const std::string want = lower(prefix);
  Listing out{"ok", {}, false};
  int64_t size = 2;
  for (;;) {
    if (auto err = ctx.Err()) return base::Unexpected(err);
    for (int k = 0; k < kBatch; k++) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it is cleared before each read.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) return failed(dir, errno);
        return out;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!want.empty() && !lower(name).starts_with(want)) continue;
      bool link = false, isDir = false;
      unsigned char type = e->d_type;
      // Some file systems leave the type unset. An entry that vanishes before the stat is skipped,
      // and whatever is neither link nor directory counts as a file.
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_LNK) {
        link = true;
        struct stat st{};
        if (::fstatat(::dirfd(d), name.c_str(), &st, 0) != 0) continue;  // leads nowhere
        isDir = S_ISDIR(st.st_mode);
      } else {
        isDir = type == DT_DIR;
      }
      if (!isDir && !files) continue;
      // Tested only once a further match turns up, so a directory with exactly limit matches is
      // not marked truncated.
      if (int(out.entries.size()) >= limit) {
        out.truncated = true;
        return out;
      }
      // 9 bytes are {"name":}, 1 the comma between entries, 15 are ,"symlink":true and 12 are
      // ,"file":true. With the two brackets, a lone directory "ab" costs 2 + 4 + 9 = 15.
      int64_t add = EncodedLen(name) + 9 + (out.entries.empty() ? 0 : 1) + (link ? 15 : 0) + (isDir ? 0 : 12);
      if (size + add > budget) {
        out.truncated = true;
        return out;
      }
      out.entries.push_back({std::move(name), link, !isDir});
      size += add;
    }
  }
}

}  // namespace blocks::terminal::internal::dirlist
