#include "sdk/fsx/fsx.h"
#include "sdk/fsx/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/fs/beneath.h"
#include "base/fs/fd.h"
#include "base/fs/files.h"

namespace sdk::fsx {
namespace {

using base::Error;
using base::Result;
using base::Unexpected;

using base::Fd;

// fs.ValidPath: unrooted, slash-separated, no empty, "." or ".." element;
// "." alone names the root.
bool validPath(std::string_view p) {
  if (p == ".") return true;
  if (p.empty()) return false;
  for (;;) {
    size_t slash = p.find('/');
    std::string_view elem = p.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    p.remove_prefix(slash + 1);
  }
}

std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  if (p == ".") return out;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

Error pathErr(std::string_view op, std::string_view path, Error cause) {
  return base::MakeError<base::PathError>(std::string(op), std::string(path), std::move(cause));
}

// Resolves a valid slash path below root (see base::OpenBeneath).
Result<Fd> openBeneath(int root, std::string_view path, int flags, mode_t mode, bool mkdirs) {
  return base::OpenBeneath(root, path, flags, mode, mkdirs);
}

FileType typeOfMode(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDirectory;
  if (S_ISLNK(m)) return FileType::kSymlink;
  return FileType::kOther;
}

std::string baseName(std::string_view path) {
  if (path == ".") return ".";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

class dirWritable final : public WritableFile {
 public:
  dirWritable(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~dirWritable() override = default;

  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (fd_.get() < 0) return Unexpected(pathErr("write", path_, base::New("file already closed")));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(pathErr("write", path_, base::Errno(errno)));
      }
      done += size_t(n);
    }
    return done;
  }
  using WritableFile::Write;

  Error Close() override {
    if (fd_.get() < 0) return pathErr("close", path_, base::New("file already closed"));
    int fd = fd_.Release();
    if (::close(fd) != 0 && errno != EINTR) return pathErr("close", path_, base::Errno(errno));
    return {};
  }

 private:
  Fd fd_;
  std::string path_;
};

class dirReadable final : public ReadableFile {
 public:
  dirReadable(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fd_.get() < 0) return Unexpected(pathErr("read", path_, base::New("file already closed")));
    if (buf.empty()) return size_t(0);
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n > 0) return size_t(n);
      if (n == 0) return Unexpected(base::ErrEOF);
      if (errno == EINTR) continue;
      return Unexpected(pathErr("read", path_, base::Errno(errno)));
    }
  }

  Result<FileInfo> Stat() override {
    struct stat st {};
    if (fd_.get() < 0 || ::fstat(fd_.get(), &st) != 0) {
      return Unexpected(pathErr("stat", path_, fd_.get() < 0 ? base::New("file already closed") : base::Errno(errno)));
    }
    return FileInfo{baseName(path_), int64_t(st.st_size), uint32_t(st.st_mode & 07777), typeOfMode(st.st_mode)};
  }

  Error Close() override {
    if (fd_.get() < 0) return pathErr("close", path_, base::New("file already closed"));
    ::close(fd_.Release());
    return {};
  }

 private:
  Fd fd_;
  std::string path_;
};

class dirFS final : public FS {
 public:
  explicit dirFS(std::string dir) : dir_(std::move(dir)) {}
  // Over a directory already open: its path is never resolved again, so
  // whoever can rename things there cannot swap another directory in.
  dirFS(Fd root, std::string name) : dir_(std::move(name)), root_(std::make_shared<Fd>(std::move(root))) {}

  Result<std::unique_ptr<WritableFile>> Create(std::string_view path) override {
    auto local = Localize(path);
    if (!local) return Unexpected(pathErr("create", path, local.error()));
    if (dir_.empty()) return Unexpected(pathErr("create", path, ErrEmptyRoot));
    auto root = openRoot();
    if (!root) return Unexpected(pathErr("create", path, root.error()));
    auto fd = openBeneath(root->get(), *local, O_WRONLY | O_CREAT | O_TRUNC, 0600, true);
    if (!fd) return Unexpected(pathErr("create", path, fd.error()));
    return std::unique_ptr<WritableFile>(new dirWritable(std::move(*fd), std::string(path)));
  }

  Result<std::unique_ptr<ReadableFile>> Open(std::string_view path) override {
    return open("open", path, O_RDONLY | O_NONBLOCK);
  }

  Result<std::unique_ptr<ReadableFile>> OpenNoFollow(std::string_view path) override {
    return open("open", path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  }

  Result<std::vector<DirEntry>> ReadDir(std::string_view path) override {
    auto fd = openFd("open", path, O_RDONLY | O_DIRECTORY);
    if (!fd) return Unexpected(fd.error());
    DIR* d = ::fdopendir(fd->get());
    if (!d) return Unexpected(pathErr("readdir", path, base::Errno(errno)));
    int dfd = fd->Release();  // closedir closes it
    std::vector<DirEntry> out;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        int err = errno;
        ::closedir(d);
        if (err != 0) return Unexpected(pathErr("readdir", path, base::Errno(err)));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      FileType type = FileType::kOther;
      switch (e->d_type) {
        case DT_REG: type = FileType::kRegular; break;
        case DT_DIR: type = FileType::kDirectory; break;
        case DT_LNK: type = FileType::kSymlink; break;
        case DT_UNKNOWN: {
          struct stat st {};
          if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = typeOfMode(st.st_mode);
          break;
        }
        default: break;
      }
      out.push_back(DirEntry{std::string(name), type});
    }
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
    return out;
  }

  Result<FileInfo> Stat(std::string_view path) override {
    auto fd = openFd("stat", path, O_PATH);
    if (!fd) return Unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Unexpected(pathErr("stat", path, base::Errno(errno)));
    return FileInfo{baseName(path), int64_t(st.st_size), uint32_t(st.st_mode & 07777), typeOfMode(st.st_mode)};
  }

 private:
  Result<Fd> openRoot() const {
    if (root_) {
      int fd = ::fcntl(root_->get(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return Unexpected(base::Errno(errno));
      return Fd(fd);
    }
    int fd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Unexpected(base::Errno(errno));
    return Fd(fd);
  }

  Result<Fd> openFd(std::string_view op, std::string_view path, int flags) const {
    if (!validPath(path)) return Unexpected(pathErr(op, path, base::Errno(EINVAL)));
    // An empty root would resolve against the process's own directory.
    if (dir_.empty()) return Unexpected(pathErr(op, path, ErrEmptyRoot));
    auto root = openRoot();
    if (!root) return Unexpected(pathErr(op, path, root.error()));
    auto fd = openBeneath(root->get(), path, flags, 0, false);
    if (!fd) return Unexpected(pathErr(op, path, fd.error()));
    return fd;
  }

  Result<std::unique_ptr<ReadableFile>> open(std::string_view op, std::string_view path, int flags) const {
    auto fd = openFd(op, path, flags);
    if (!fd) return Unexpected(fd.error());
    return std::unique_ptr<ReadableFile>(new dirReadable(std::move(*fd), std::string(path)));
  }

  std::string dir_;
  std::shared_ptr<Fd> root_;  // set: the directory, open
};

bool hasTrimmedElement(std::string_view p) {
  for (std::string_view elem : elements(p)) {
    if (!elem.empty() && (elem.back() == '.' || elem.back() == ' ')) return true;
  }
  return false;
}

Error copyFile(CreateFS& dst, ReadFS& src, const std::string& path) {
  auto in = src.OpenNoFollow(path);
  if (!in) return in.error();
  auto info = (*in)->Stat();
  if (!info || info->Type != FileType::kRegular) {
    (void)(*in)->Close();
    if (!info) return info.error();
    return pathErr("copy", path, ErrNotRegularFile);
  }
  auto out = dst.Create(path);
  if (!out) {
    (void)(*in)->Close();
    return out.error();
  }
  Error copy_err;
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = (*in)->Read(buf);
    if (!n) {
      if (n.error() != base::ErrEOF) copy_err = n.error();
      break;
    }
    auto w = (*out)->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w) {
      copy_err = w.error();
      break;
    }
  }
  Error close_err = (*out)->Close();
  (void)(*in)->Close();
  return copy_err ? copy_err : close_err;
}

Error walk(CreateFS& dst, ReadFS& src, const std::string& dir) {
  auto entries = src.ReadDir(dir);
  if (!entries) return entries.error();
  for (const DirEntry& e : *entries) {
    std::string path = dir == "." ? e.Name : dir + "/" + e.Name;
    switch (e.Type) {
      case FileType::kDirectory:
        if (Error err = walk(dst, src, path)) return err;
        break;
      case FileType::kRegular:
        if (Error err = copyFile(dst, src, path)) return err;
        break;
      default: return pathErr("copy", path, ErrNotRegularFile);
    }
  }
  return {};
}

}  // namespace

Result<std::string> ReadFS::ReadFile(std::string_view path) {
  auto f = Open(path);
  if (!f) return Unexpected(f.error());
  std::string out;
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) {
      (void)(*f)->Close();
      if (n.error() == base::ErrEOF) return out;
      return Unexpected(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Result<FileInfo> ReadFS::Stat(std::string_view path) {
  auto f = Open(path);
  if (!f) return Unexpected(f.error());
  auto info = (*f)->Stat();
  (void)(*f)->Close();
  return info;
}

std::unique_ptr<FS> DirFS(std::string dir) { return std::make_unique<dirFS>(std::move(dir)); }

std::unique_ptr<FS> RootFS(base::Fd root, std::string name) {
  return std::make_unique<dirFS>(std::move(root), std::move(name));
}

Result<std::string> Localize(std::string_view path) {
  if (!validPath(path) || path == "." || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos || hasTrimmedElement(path)) {
    return Unexpected(base::Errno(EINVAL));
  }
  return std::string(path);
}

Error WriteFile(CreateFS& fs, std::string_view path, std::span<const uint8_t> data) {
  auto f = fs.Create(path);
  if (!f) return f.error();
  auto w = (*f)->Write(data);
  Error close_err = (*f)->Close();
  if (!w) return w.error();
  return close_err;
}

Error Copy(CreateFS& dst, ReadFS& src) { return walk(dst, src, "."); }

Result<Fd> OpenBeneath(int root, std::string_view path, int flags, mode_t mode, bool mkdirs, bool noLinks) {
  if (!validPath(path)) return Unexpected(base::Errno(EINVAL));
  return base::OpenBeneath(root, path, flags, mode, mkdirs, noLinks);
}

namespace detail {
void SetOpenat2Disabled(bool disabled) { base::detail::SetOpenat2Disabled(disabled); }
}  // namespace detail

}  // namespace sdk::fsx
