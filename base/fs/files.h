// File-system errors and small file operations.
//
// System calls fail with an errno; ErrnoError carries it as an Error whose
// text is the system's description in lower case ("no such file or
// directory"). PathError adds the operation and the path, "open /x: no such
// file or directory", the form people see in messages. Both answer Is() for
// the portable sentinels, so callers test the meaning, not the number:
//
//   auto data = base::ReadFile(path);
//   if (!data && base::Is(data.error(), base::ErrNotExist)) ...
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs/path.h"

namespace base {

// The file does not exist (ENOENT).
extern const Sentinel ErrNotExist;
// The file already exists (EEXIST, ENOTEMPTY).
extern const Sentinel ErrExist;
// Permission denied (EACCES, EPERM).
extern const Sentinel ErrPermission;
// Invalid argument (EINVAL).
extern const Sentinel ErrInvalid;
// The file was closed before or during the operation.
extern const Sentinel ErrClosed;
// What the platform or the object cannot do (ENOSYS, EOPNOTSUPP); callers
// test for it and fall back.
extern const Sentinel ErrUnsupported;

class ErrnoError : public ErrorNode {
 public:
  explicit ErrnoError(int err) : errno_(err) {}
  std::string message() const override;
  bool is(const Error& target) const override;
  int Errno() const { return errno_; }

 private:
  int errno_;
};

class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, Error cause);
  std::string message() const override;
  std::span<const Error> causes() const override { return {&cause_, 1}; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  Error cause_;
};

// Errno makes an error of a system error number.
Error Errno(int err);
// MakePathError makes "op path: <errno text>".
Error MakePathError(std::string_view op, std::string_view path, int err);
// ErrnoOf returns the first errno in err's chain, or 0.
int ErrnoOf(const Error& err);

// Open opens path with O_CLOEXEC and O_NOCTTY added to flags and returns the
// descriptor; EINTR is retried. Every open in the server goes through here:
// a detached server is a session leader, and opening a terminal without
// O_NOCTTY would make it the server's controlling terminal.
Result<int> Open(const std::string& path, int flags, mode_t mode = 0);
// OpenAt is Open relative to a directory descriptor.
Result<int> OpenAt(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// ReadFile returns the whole content of a file.
Result<std::string> ReadFile(const std::string& path);
// MkdirAll creates a directory and any missing parents with mode (before the
// umask); an existing directory is fine, an existing non-directory is not.
Error MkdirAll(const std::string& path, mode_t mode);
// Dir returns the directory part of a path ("." when there is none, "/" for
// a file in the root); Base the last element.
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
// CleanPath and JoinPath are in base/fs/path.h.
// AbsPath is path made absolute against the working directory, cleaned.
Result<std::string> AbsPath(std::string_view path);

}  // namespace base
