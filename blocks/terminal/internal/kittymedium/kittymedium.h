// Reading the image of a kitty graphics transmission that names a file
// (t=f), a temporary file (t=t) or a shared memory object (t=s), so that it
// can be passed on as a direct transmission; and the text of the kitty error
// response a failure deserves.
//
// Only ordinary local files are read: a relative path (the server's working
// directory is not the program's), a file on a network file system, and
// anything but a regular file are refused. Opening never blocks (a FIFO is
// opened non-blocking and then refused as not a regular file). A temporary
// file must lie in a temporary directory and carry "tty-graphics-protocol" in
// its path; once it passes those checks it is deleted when reading ends,
// whatever the outcome. A shared memory object is unlinked once opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "blocks/terminal/internal/kittyapc/kittyapc.h"

namespace blocks::terminal::internal::kittymedium {

extern const base::Sentinel ErrUnsupportedMedium;
extern const base::Sentinel ErrInvalidCommand;
extern const base::Sentinel ErrPayloadNotBase64;
extern const base::Sentinel ErrInvalidPath;
extern const base::Sentinel ErrCannotOpen;
extern const base::Sentinel ErrPathNotAllowed;
extern const base::Sentinel ErrTempNotInTempDir;
extern const base::Sentinel ErrTempBadlyNamed;
extern const base::Sentinel ErrNotRegularFile;
extern const base::Sentinel ErrShortRead;
extern const base::Sentinel ErrDimensionsTooLarge;
extern const base::Sentinel ErrDimensionsRequired;
extern const base::Sentinel ErrRawSizeWrong;
extern const base::Sentinel ErrFileMustBePNG;
extern const base::Sentinel ErrNotPNG;
extern const base::Sentinel ErrDataTooLarge;
extern const base::Sentinel ErrReadFailed;

inline constexpr int64_t kDefaultLimit = 128 << 20;
inline constexpr int64_t kMaxLimit = 400 << 20;
inline constexpr uint32_t kMaxPixelsPerSide = 10000;

// Wraps a data-too-large error whose size broke 400 MiB: no "out of memory"
// reply for what no terminal would accept.
class readLimitError : public base::ErrorNode {
 public:
  explicit readLimitError(base::Error err) : err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  std::span<const base::Error> causes() const override { return {&err_, 1}; }

 private:
  base::Error err_;
};

// Appends the image bytes of t to dst. temp_dir is the system's temporary
// directory (TempDir()); limit the most image bytes (0 or less: 128 MiB; never
// more than 400 MiB).
base::Error appendImage(std::string& dst, const kittyapc::Transmission& t, std::string_view temp_dir,
                        int64_t limit);

// The kitty error text for a failure, or none when the program gets no reply.
std::optional<std::string> ErrorMessage(const base::Error& err);

// $TMPDIR, else /tmp.
std::string TempDir();

// Exposed for tests.
bool inTempDir(std::string_view dir, std::string_view path);
base::Error checkPNGHeader(std::string_view data);
base::Result<size_t> pngLen(std::string_view data);
base::Result<std::string> decodePayload(std::string_view payload);
bool isNetworkFileSystem(int64_t statfs_type);
// Replaces the file system type of an open descriptor (tests); nullptr
// restores fstatfs.
using FsTypeFn = int64_t (*)(int fd);
void setFsTypeForTest(FsTypeFn fn);

}  // namespace blocks::terminal::internal::kittymedium
