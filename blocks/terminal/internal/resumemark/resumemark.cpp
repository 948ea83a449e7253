#include "blocks/terminal/internal/resumemark/resumemark.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/encoding/hash.h"
#include "base/fs/atomicfile.h"
#include "base/fs/files.h"

namespace blocks::terminal::internal::resumemark {

namespace {

constexpr base::Duration kMaxAge = std::chrono::hours(24 * 30);
constexpr base::Duration kMaxTempAge = std::chrono::hours(1);

std::string_view TrimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// The last path element, as a mark's file name.
std::string FileName(std::string_view id) {
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  if (const size_t slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
  if (id.empty() || id == "." || id == "..") return "_";
  return std::string(id);
}

}  // namespace

base::Result<std::string> Key(const savedstate::Resume& entry) {
  auto text = savedstate::EncodeResume(entry);
  if (!text) return base::Unexpected(base::Errorf("encoding the saved program: {}", text.error()));
  return base::HexEncode(base::Sha256(*text));
}

std::string Path(const std::string& dir, std::string_view id) { return dir + "/" + FileName(id); }

std::pair<bool, base::Error> Marked(const std::string& dir, std::string_view id, std::string_view key) {
  auto text = base::ReadFile(Path(dir, id));
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return {false, {}};
    return {true, text.error()};
  }
  return {TrimSpace(*text) == key, {}};
}

base::Error Mark(const std::string& dir, std::string_view id, std::string_view key) {
  if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  const std::string name = FileName(id);
  base::AtomicWriteOptions o;
  o.mode = 0600;
  o.temp_prefix = "." + name + ".";
  std::string content(key);
  content += '\n';
  return base::WriteFileAtomicFunc(
      dir + "/" + name, [&content](base::Writer& w) { return w.Write(content).err; }, o);
}

base::Error Remove(const std::string& dir, std::string_view id) {
  const std::string path = Path(dir, id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::MakePathError("remove", path, errno);
  return {};
}

base::Error Sweep(const std::string& dir, base::Time now) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return base::MakePathError("open", dir, errno);
  }
  base::Error first;
  while (dirent* de = ::readdir(d)) {
    const std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const base::Time mtime = base::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const base::Duration limit = name.starts_with(".") ? kMaxTempAge : kMaxAge;
    if (now.Sub(mtime) < limit) continue;
    if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0 && errno != ENOENT && !first) {
      first = base::MakePathError("remove", dir + "/" + name, errno);
    }
  }
  ::closedir(d);
  return first;
}

}  // namespace blocks::terminal::internal::resumemark
