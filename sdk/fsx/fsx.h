// Where a block writes its saved state, and how it reads it back.
//
// A snapshot writes files through a CreateFS; a restore reads them from a
// read-only file tree (ReadFS). Paths are slash-separated and relative to the
// tree's root on every system, and Localize decides which ones may be
// created. DirFS is both, over one directory: every path it creates or opens
// is resolved below that directory and can never leave it, neither through
// ".." nor through a symbolic link, whoever put the link there.
//
//   auto fs = fsx::DirFS(dir);
//   if (auto err = fsx::WriteFile(*fs, "state.json", text)) return err;
//   if (auto err = fsx::Copy(*store, *fs)) return err;
//
// Files are written in place, without a temporary file and a rename: a
// snapshot that fails halfway leaves a partly written file. That is safe only
// because whoever keeps snapshots writes each generation into a fresh
// directory and marks the generation complete once every block has written
// its files; a reader never trusts an unmarked generation. Code that writes
// through this interface into a directory that is read as it stands must
// write to a temporary name and rename instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/io/io.h"

namespace sdk::fsx {

inline constexpr base::Sentinel ErrEmptyRoot{"fsx: DirFS with empty root"};
inline constexpr base::Sentinel ErrNotRegularFile{"not a regular file"};

// A writable file; Close must be called, and reports what writing left
// unreported.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of data, or fails.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  base::Result<size_t> Write(std::string_view data) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  virtual base::Error Close() = 0;
};

// CreateFS is what a snapshot writes through: Create makes the file (and
// the directories above it), truncating one that exists.
class CreateFS {
 public:
  virtual ~CreateFS() = default;
  virtual base::Result<std::unique_ptr<WritableFile>> Create(std::string_view path) = 0;
};

enum class FileType : uint8_t { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  std::string Name;  // the last element of the path
  int64_t Size = 0;
  uint32_t Mode = 0;  // permission bits
  FileType Type = FileType::kOther;
};

struct DirEntry {
  std::string Name;
  FileType Type = FileType::kOther;  // of the entry itself; a link is kSymlink
};

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Some bytes, or base::ErrEOF at the end.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Result<FileInfo> Stat() = 0;
  virtual base::Error Close() = 0;
};

// ReadFS is a read-only file tree. Paths must be valid slash paths ("." is
// the root); others fail with "invalid argument".
class ReadFS {
 public:
  virtual ~ReadFS() = default;
  virtual base::Result<std::unique_ptr<ReadableFile>> Open(std::string_view path) = 0;
  // Open, but a symbolic link as the last element is refused rather than
  // followed, and opening never waits (a named pipe opens at once). Trees
  // without links need not override it.
  virtual base::Result<std::unique_ptr<ReadableFile>> OpenNoFollow(std::string_view path) { return Open(path); }
  // A directory's entries, sorted by name.
  virtual base::Result<std::vector<DirEntry>> ReadDir(std::string_view path) = 0;
  virtual base::Result<std::string> ReadFile(std::string_view path);
  virtual base::Result<FileInfo> Stat(std::string_view path);
};

// FS is a read-only file tree that can also create files.
class FS : public CreateFS, public ReadFS {};

// DirFS is an FS over the directory; nothing is checked or opened until a
// file is used. Creation makes directories with mode 0700 and files with
// mode 0600. Failures are base::PathError with the operation ("create",
// "open", "readdir", "stat"), the path as given and the innermost cause.
std::unique_ptr<FS> DirFS(std::string dir);
// RootFS is DirFS over a directory that is open already (root, an O_PATH or
// read descriptor): every path resolves below that very directory, however
// its path changes meanwhile. name stands for it in nothing but messages.
std::unique_ptr<FS> RootFS(base::Fd root, std::string name);

// Localize gives the operating system's form of a slash path that may be
// created, or the failure "invalid argument": the path must be valid and not
// ".", hold no backslash and no NUL, and have no element that ends in a dot
// or a space (such names are trimmed on some systems and could name another
// file).
base::Result<std::string> Localize(std::string_view path);

// WriteFile creates the file, writes all of data and closes it; the write's
// failure comes first, then the close's.
base::Error WriteFile(CreateFS& fs, std::string_view path, std::span<const uint8_t> data);
inline base::Error WriteFile(CreateFS& fs, std::string_view path, std::string_view data) {
  return WriteFile(fs, path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Copy copies every regular file of src to the same path in dst, walking
// src in lexical order; directories come into being with their first file.
// Anything else (a symbolic link, a device, a named pipe) stops the copy
// with a path failure ("copy", its path, ErrNotRegularFile), after what came
// before it was copied.
base::Error Copy(CreateFS& dst, ReadFS& src);

namespace detail {
// Makes DirFS behave as on a kernel without openat2, for tests of the
// fallback that walks one element at a time.
void SetOpenat2Disabled(bool disabled);
}  // namespace detail

}  // namespace sdk::fsx
