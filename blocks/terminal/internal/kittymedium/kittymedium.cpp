/*
 * Loads the image that a graphics command names by file, temporary file or shared memory object
 * and appends its bytes to the caller's buffer. appendImage validates the command, decodes the
 * payload into a path or name and picks a reader; both readers open the object first and hand the
 * descriptor to ReadOpen, which applies the size rules. Afterwards a file is cut to the length of
 * its PNG, and the other media are compared with the declared dimensions. Errors wrap the
 * sentinels below, which ErrorMessage maps to reply text, and a failure returns the buffer to its
 * earlier length.
 */
#include "blocks/terminal/internal/kittymedium/kittymedium.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/encoding/base64.h"
#include "base/fs/fd.h"
#include "base/fs/files.h"

namespace blocks::terminal::internal::kittymedium {

constinit const base::Sentinel ErrUnsupportedMedium{"kittymedium: unsupported medium"};
constinit const base::Sentinel ErrInvalidCommand{"kittymedium: invalid command"};
constinit const base::Sentinel ErrPayloadNotBase64{"kittymedium: payload is not valid base64"};
constinit const base::Sentinel ErrInvalidPath{"kittymedium: invalid path"};
constinit const base::Sentinel ErrCannotOpen{"kittymedium: cannot open"};
constinit const base::Sentinel ErrPathNotAllowed{"kittymedium: path not allowed"};
constinit const base::Sentinel ErrTempNotInTempDir{"kittymedium: temporary file is not in a temporary directory"};
constinit const base::Sentinel ErrTempBadlyNamed{"kittymedium: temporary file path lacks tty-graphics-protocol"};
constinit const base::Sentinel ErrNotRegularFile{"kittymedium: not a regular file"};
constinit const base::Sentinel ErrShortRead{"kittymedium: short read"};
constinit const base::Sentinel ErrDimensionsTooLarge{"kittymedium: image dimensions too large"};
constinit const base::Sentinel ErrDimensionsRequired{"kittymedium: image dimensions required"};
constinit const base::Sentinel ErrRawSizeWrong{"kittymedium: raw image data has the wrong size"};
constinit const base::Sentinel ErrFileMustBePNG{"kittymedium: a file transmission must be a PNG without o=z"};
constinit const base::Sentinel ErrNotPNG{"kittymedium: file data is not a PNG"};
constinit const base::Sentinel ErrDataTooLarge{"kittymedium: image data too large"};
constinit const base::Sentinel ErrReadFailed{"kittymedium: read failed"};

namespace {

constexpr int64_t kReplyLimit = 400 << 20;  // above this, "too large" is no memory shortage
constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

// Null means that FsType asks fstatfs; setFsTypeForTest installs a replacement.
std::atomic<FsTypeFn> fs_type_hook{nullptr};

int64_t FsType(int fd) {
  if (FsTypeFn fn = fs_type_hook.load()) return fn(fd);
  struct statfs st;
  if (fstatfs(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.f_type);
}

uint32_t BE32(std::string_view s, size_t at) {
  // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the higher
  // ones. The caller must ensure that four bytes exist at the offset.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t CRC(std::string_view s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Bytes per pixel for the f key; 0 for PNG; nullopt for an unknown format.
std::optional<int> bytesPerPixel(const kittyapc::Control& c) {
  const uint32_t f = c.has('f') ? c.value('f') : 32;
  switch (f) {
    // An explicit f=0 is treated like an absent f, as 32-bit pixels.
    case 0:
    case 32:
      return 4;
    case 24:
      return 3;
    case 100:
      return 0;
    default:
      return std::nullopt;
  }
}

// An ID or number of 0 counts as not given, so i=0,I=5 does not trip the exclusivity check in
// checkCommand.
bool Given(const kittyapc::Control& c, char k) { return c.has(k) && c.value(k) != 0; }

base::Error checkCommand(const kittyapc::Control& c) {
  const char action = static_cast<char>(c.byteValue('a', 't'));
  if (Given(c, 'i') && Given(c, 'I')) {
    return base::Errorf("{}: image ID and number are mutually exclusive", ErrInvalidCommand);
  }
  if (action == 'f' && !Given(c, 'i') && !Given(c, 'I')) {
    return base::Errorf("{}: animation frame without an image", ErrInvalidCommand);
  }
  // Presence is enough here: a query with i=0 is accepted, while an animation frame needs a
  // nonzero ID or number.
  if (action == 'q' && !c.has('i')) return base::Errorf("{}: query without an image ID", ErrInvalidCommand);
  if (!bytesPerPixel(c)) return base::Errorf("{}: unknown format", ErrInvalidCommand);
  return {};
}

base::Error checkRawSize(const kittyapc::Control& c, int64_t count) {
  const std::optional<int> bpp = bytesPerPixel(c);
  // PNG data, data with an o key and animation frames have no size that follows from s and v in
  // this check, so they are left alone.
  if (!bpp || *bpp == 0 || c.has('o') || c.byteValue('a', 't') == 'f') return {};
  const uint32_t s = c.value('s'), v = c.value('v');
  if (s == 0 || v == 0) return base::Errorf("{}: {}x{}", ErrDimensionsRequired, s, v);
  if (s > kMaxPixelsPerSide || v > kMaxPixelsPerSide) {
    return base::Errorf("{}: {}x{} is over {}", ErrDimensionsTooLarge, s, v, kMaxPixelsPerSide);
  }
  // For f=24,s=50,v=45 this is 3 * 50 * 45 = 6,750 bytes. The side check must come first: two full
  // 32-bit sides at 4 bytes per pixel would overflow even 64 bits.
  const int64_t want = int64_t{*bpp} * s * v;
  if (count != want) return base::Errorf("{}: {} bytes for {}x{}, want {}", ErrRawSizeWrong, count, s, v, want);
  return {};
}

// Marks errors about sizes above kReplyLimit, so that ErrorMessage answers them with "invalid
// data" instead of "out of memory".
base::Error TooLarge(base::Error err, int64_t size) {
  if (size > kReplyLimit) return base::MakeError<readLimitError>(std::move(err));
  return err;
}

// Reads up to n bytes at off into dst; the end of the file is no error.
base::Result<int64_t> ReadAt(int fd, std::string& dst, int64_t off, int64_t n) {
  const size_t start = dst.size();
  // Grows the buffer for the whole request up front and trims it to the bytes received on each way
  // out, so after an error dst still holds what was read before it.
  dst.resize(start + static_cast<size_t>(n));
  int64_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, dst.data() + start + got, static_cast<size_t>(n - got), off + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved first because the resize could change errno.
      const int e = errno;
      dst.resize(start + static_cast<size_t>(got));
      return base::Unexpected(base::Errorf("{}: {}", ErrReadFailed, base::Errno(e)));
    }
    if (r == 0) break;
    got += r;
  }
  dst.resize(start + static_cast<size_t>(got));
  return got;
}

// Asks the kernel for the path of the open descriptor, so checks made on the result concern the
// file that was really opened, with symbolic links already resolved.
base::Result<std::string> CanonicalPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Unexpected(base::MakePathError("readlink", link, errno));
    // readlink truncates silently, so a completely filled buffer may hold a cut path: 256 bytes
    // returned into 256 means another try with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

base::Error checkCanonicalPath(int fd, const std::string& path) {
  if (isNetworkFileSystem(FsType(fd))) {
    return base::Errorf("{}: {}: {}", ErrPathNotAllowed, path, base::New("not on a local drive"));
  }
  return {};
}

base::Error checkFileHeader(int fd, int64_t O, int64_t S, int64_t size) {
  // The window that ReadOpen would read: S bytes when they end before the end of the file,
  // otherwise everything from O. With O past the end it is negative, hence the clamp in the
  // message.
  const int64_t avail = (S > 0 && S < size - O) ? S : size - O;
  // A PNG needs 33 bytes before its image data: 8 of signature and 25 for the IHDR chunk. Checking
  // them here refuses other files before their contents are loaded.
  if (avail <= 32) return base::Errorf("{}: {} bytes at O={}", ErrNotPNG, std::max<int64_t>(avail, 0), O);
  std::string head;
  auto n = ReadAt(fd, head, O, 33);
  if (!n) return n.error();
  return checkPNGHeader(head);
}

// Reads after the open: checks, size rules and the bytes.
base::Error ReadOpen(int fd, const std::string& canon, bool check_png, std::string& dst, int64_t O, int64_t S,
                     int64_t limit) {
  struct stat st;
  if (fstat(fd, &st) != 0) return base::Errorf("{}: stat: {}", ErrReadFailed, base::Errno(errno));
  // The non-blocking open succeeds on a FIFO too; this is where it is turned away.
  if (!S_ISREG(st.st_mode)) return base::Errorf("{}: {}", ErrNotRegularFile, canon);
  const int64_t size = st.st_size;
  if (check_png) JOV_CHECK_ERR(checkFileHeader(fd, O, S, size));
  if (S > 0) {
    // Must precede ReadAt, which allocates S bytes before reading the first one.
    if (S > limit) return TooLarge(base::Errorf("{}: S={} is over {}", ErrDataTooLarge, S, limit), S);
    // O and S come from 32-bit values, so their sum cannot overflow here.
    if (size < O + S) return base::Errorf("{}: S={} at O={}, file has {} bytes", ErrShortRead, S, O, size);
    JOV_ASSIGN_OR_RETURN(const int64_t got, ReadAt(fd, dst, O, S));
    if (got < S) return base::Errorf("{}: S={} at O={}, read {} bytes", ErrShortRead, S, O, got);
    return {};
  }
  // An offset at or past the end gives 0, and the read then succeeds with no bytes unless the file
  // grows.
  const int64_t rest = std::max<int64_t>(size - O, 0);
  if (rest > limit) return TooLarge(base::Errorf("{}: {} bytes is over {}", ErrDataTooLarge, rest, limit), rest);
  const size_t start = dst.size();
  JOV_ASSIGN_OR_RETURN(const int64_t got, ReadAt(fd, dst, O, rest));
  if (got < rest) return {};  // the file shrank
  int64_t total = got;
  // The file may have grown since fstat, so reading goes on until a read returns nothing. If 5,000
  // bytes were added, the rounds give 4,096, 904 and 0. The limit is checked again because the
  // earlier test only knew the old size.
  for (;;) {
    JOV_ASSIGN_OR_RETURN(const int64_t more, ReadAt(fd, dst, O + total, 4096));
    if (more == 0) return {};
    total += more;
    if (total > limit) {
      dst.resize(start);
      return TooLarge(base::Errorf("{}: file grew past {} bytes", ErrDataTooLarge, limit), total);
    }
  }
}

base::Error checkPath(const std::string& path) {
  // The system call takes a C string and would stop at the NUL, opening a different path from the
  // one requested.
  if (path.find('\0') != std::string::npos) return base::Errorf("{}: {}", ErrInvalidPath, base::New("NUL in path"));
  if (path.empty() || path[0] != '/') return base::Errorf("{}: {}", ErrInvalidPath, base::New("relative path"));
  return {};
}

base::Error readFile(std::string& dst, const std::string& path, bool temporary, std::string_view temp_dir, int64_t O,
                     int64_t S, int64_t limit) {
  JOV_CHECK_ERR(checkPath(path));
  // Non-blocking: opening a FIFO for reading would otherwise wait for a
  // writer, on the output thread with the terminal locked.
  auto opened = base::Open(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return base::Errorf("{}: {}", ErrCannotOpen, opened.error());
  base::Fd fd(*opened);
  auto canon = CanonicalPath(fd.get());
  if (!canon) return base::Errorf("{}: canonical path: {}", ErrCannotOpen, canon.error());
  JOV_CHECK_ERR(checkCanonicalPath(fd.get(), *canon));
  // Both tests use the canonical path, so a link inside the temporary directory is judged by its
  // target, and the required name may appear anywhere in that path.
  if (temporary) {
    if (!inTempDir(temp_dir, *canon)) return base::Errorf("{}: {}", ErrTempNotInTempDir, *canon);
    if (canon->find("tty-graphics-protocol") == std::string::npos) {
      return base::Errorf("{}: {}", ErrTempBadlyNamed, *canon);
    }
  }
  base::Error err = ReadOpen(fd.get(), *canon, !temporary, dst, O, S, limit);
  fd.Reset();
  // Deletion happens whether or not ReadOpen succeeded, but not after a failed location or name
  // check, since those return earlier. It removes the resolved file, not a link that led to it.
  if (temporary) ::unlink(canon->c_str());
  return err;
}

base::Error readSharedMemory(std::string& dst, const std::string& name, int64_t O, int64_t S, int64_t limit) {
  std::string_view one = name;
  // One leading slash is optional: "/abc" and "abc" both open "/abc", while "//abc" is refused for
  // the slash that remains.
  if (!one.empty() && one[0] == '/') one.remove_prefix(1);
  if (one.empty() || one == "." || one == ".." || one.find('/') != std::string_view::npos ||
      one.find('\0') != std::string_view::npos) {
    return base::Errorf("{}: {}", ErrInvalidPath, base::New("not a shared memory name"));
  }
  const std::string obj = "/" + std::string(one);
  // O_NONBLOCK for the same reason as files: a FIFO made in /dev/shm.
  int raw = -1;
  do {
    raw = shm_open(obj.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Errorf("{}: {}", ErrCannotOpen, base::MakePathError("shm_open", obj, errno));
  base::Fd fd(raw);
  // Unlinking removes only the name; the open descriptor keeps the contents readable. The object
  // is thus used up even when the read below fails.
  shm_unlink(obj.c_str());
  return ReadOpen(fd.get(), "shared memory " + obj, false, dst, O, S, limit);
}

}  // namespace

bool isNetworkFileSystem(int64_t type) {
  switch (type) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case AFS_SUPER_MAGIC:
    case 0x6B414653:  // kAFS
    case 0x00C36400:  // Ceph
      return true;
    default:
      return false;
  }
}

void setFsTypeForTest(FsTypeFn fn) { fs_type_hook.store(fn); }

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  return t && *t ? std::string(t) : std::string("/tmp");
}

bool inTempDir(std::string_view dir, std::string_view path) {
  for (std::string_view root : {std::string_view("/tmp"), std::string_view("/dev/shm")}) {
    // The byte after the root must be a slash, so "/tmp/x" matches and "/tmpfoo/x" does not.
    if (path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/')) return true;
  }
  auto under = [&](std::string_view d) {
    if (d.empty() || !path.starts_with(d)) return false;
    // A directory given with a trailing slash already ends at a component boundary, so the next
    // byte of the path need not be a slash.
    return path.size() == d.size() || d.back() == '/' || path[d.size()] == '/';
  };
  if (dir.empty()) return false;
  if (under(dir)) return true;
  // The path is canonical but dir may be a symbolic link. If dir is /a and links to /b, then /b/x
  // matches only once dir has been resolved as well.
  auto opened = base::Open(std::string(dir), O_PATH | O_DIRECTORY);
  if (!opened) return false;
  base::Fd fd(*opened);
  auto canon = CanonicalPath(fd.get());
  return canon && under(*canon);
}

base::Result<std::string> decodePayload(std::string_view payload) {
  std::string s;
  s.reserve(payload.size());
  for (char c : payload) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || u >= 0xA0) continue;
    s.push_back(c);
  }
  // Padding is removed only from a length divisible by four, and at most two characters:
  // "YWJjZA==" becomes "YWJjZA", while "YWJjZA=" keeps its "=" for the decoder to judge.
  if (!s.empty() && s.size() % 4 == 0) {
    for (int i = 0; i < 2 && !s.empty() && s.back() == '='; i++) s.pop_back();
  }
  // One leftover character carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return base::Unexpected(base::Errorf("{}: length", ErrPayloadNotBase64));
  auto out = base::RawStdEncoding.Decode(s);
  if (!out) return base::Unexpected(base::Errorf("{}: {}", ErrPayloadNotBase64, out.error()));
  return out;
}

base::Error checkPNGHeader(std::string_view d) {
  if (d.size() < 33 || !d.starts_with(kPNGSignature)) return base::Errorf("{}: no PNG signature", ErrNotPNG);
  if (BE32(d, 8) != 13 || d.substr(12, 4) != "IHDR") return base::Errorf("{}: first chunk is not IHDR", ErrNotPNG);
  // The checksum covers the type and the 13 data bytes, offsets 12 to 28, and is stored at 29.
  if (CRC(d.substr(12, 17)) != BE32(d, 29)) return base::Errorf("{}: IHDR checksum mismatch", ErrNotPNG);
  return {};
}

namespace {
// The header fields a PNG decoder checks before the image data.
base::Error DecodeIHDR(std::string_view d) {
  // Reads up to offset 28 without a length check, so checkPNGHeader must have passed first.
  const uint32_t w = BE32(d, 16), h = BE32(d, 20);
  const auto depth = static_cast<uint8_t>(d[24]), color = static_cast<uint8_t>(d[25]);
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return base::New("invalid dimensions");
  bool ok = false;
  // The permitted depths depend on the colour type: 16 bits is fine for type 0 but not for type 3.
  switch (color) {
    case 0:
      ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:
      ok = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:
    case 4:
    case 6:
      ok = depth == 8 || depth == 16;
      break;
    default:
      break;
  }
  if (!ok) return base::New(fmt::format("unsupported bit depth {} with colour type {}", depth, color));
  if (d[26] != 0) return base::New("unsupported compression method");
  if (d[27] != 0) return base::New("unsupported filter method");
  if (d[28] != 0 && d[28] != 1) return base::New("unsupported interlace method");
  return {};
}
}  // namespace

base::Result<size_t> pngLen(std::string_view d) {
  JOV_CHECK_ERR(checkPNGHeader(d));
  if (base::Error e = DecodeIHDR(d)) return base::Unexpected(base::Errorf("{}: {}", ErrNotPNG, e));
  // Starts right after the signature, so the first round walks the IHDR chunk and moves to 33.
  size_t off = 8;
  bool seen_data = false;
  for (;;) {
    // Each chunk needs 12 bytes besides its data: length, type and checksum. The check on len
    // below keeps off within d, so this subtraction cannot wrap.
    if (d.size() - off < 12) return base::Unexpected(base::Errorf("{}: data ends before IEND", ErrNotPNG));
    const uint32_t len = BE32(d, off);
    if (len & 0x80000000u) return base::Unexpected(base::Errorf("{}: chunk at {} is too long", ErrNotPNG, off));
    if (d.size() - off - 12 < len) return base::Unexpected(base::Errorf("{}: chunk at {} is cut short", ErrNotPNG, off));
    const std::string_view type = d.substr(off + 4, 4);
    if (CRC(d.substr(off + 4, 4 + len)) != BE32(d, off + 8 + len)) {
      return base::Unexpected(base::Errorf("{}: checksum mismatch in chunk at {}", ErrNotPNG, off));
    }
    if (type == "IDAT") seen_data = true;
    if (type == "IEND") {
      // The result ends with the IEND checksum, which lets appendImage drop whatever follows the
      // image in the file.
      if (len == 0 && seen_data) return off + 12;
      return base::Unexpected(base::Errorf("{}: IEND without image data", ErrNotPNG));
    }
    off += 12 + len;
  }
}

base::Error appendImage(std::string& dst, const kittyapc::Transmission& t, std::string_view temp_dir,
                        int64_t limit) {
  const kittyapc::Control& c = t.control;
  JOV_CHECK_ERR(checkCommand(c));
  const char medium = t.medium();
  if (medium != 'f' && medium != 's' && medium != 't') return base::Errorf("{}: t={}", ErrUnsupportedMedium, medium);
  // Decoded before the PNG rule is applied, so a bad payload is the error reported, and
  // ErrorMessage gives no reply text for it.
  JOV_ASSIGN_OR_RETURN(const std::string path, decodePayload(t.payload()));
  if (medium == 'f' && (t.format() != 100 || c.has('o'))) return ErrFileMustBePNG;
  const int64_t O = c.value('O'), S = c.value('S');
  // Zero or a negative limit selects the default; larger requests are capped at kMaxLimit.
  if (limit <= 0) limit = kDefaultLimit;
  limit = std::min(limit, kMaxLimit);
  const size_t start = dst.size();
  base::Error err;
  if (medium == 'f') {
    err = readFile(dst, path, false, temp_dir, O, S, limit);
    if (!err) {
      // Only the part appended by this call is parsed, since dst may already hold other data.
      auto n = pngLen(std::string_view(dst).substr(start));
      if (n) {
        dst.resize(start + *n);
      } else {
        err = n.error();
      }
    }
  } else {
    err = medium == 's' ? readSharedMemory(dst, path, O, S, limit) : readFile(dst, path, true, temp_dir, O, S, limit);
    if (!err) err = checkRawSize(c, static_cast<int64_t>(dst.size() - start));
  }
  // The readers can leave partial data behind on failure; this undoes it for both of them.
  if (err) dst.resize(start);
  return err;
}

std::optional<std::string> ErrorMessage(const base::Error& err) {
  if (!err) return std::nullopt;
  // These give no reply text, just like success, so a caller cannot tell the two apart from the
  // result alone.
  if (base::Is(err, ErrInvalidCommand) || base::Is(err, ErrPayloadNotBase64) || base::Is(err, ErrUnsupportedMedium)) {
    return std::nullopt;
  }
  if (base::Is(err, ErrTempNotInTempDir)) return "EINVAL: temporary file not in temp dir";
  if (base::Is(err, ErrTempBadlyNamed)) return "EINVAL: temporary file not named correctly";
  if (base::Is(err, ErrDimensionsTooLarge)) return "EINVAL: dimensions too large";
  if (base::Is(err, ErrDimensionsRequired)) return "EINVAL: dimensions required";
  if (base::Is(err, ErrFileMustBePNG)) return "EBADF: a file transmission must be a PNG (f=100)";
  if (base::Is(err, ErrDataTooLarge) && !base::As<readLimitError>(err)) return "ENOMEM: out of memory";
  // Covers the remaining failures, such as a refused path, a failed open or a wrong raw size,
  // without telling the program which one it was.
  return "EINVAL: invalid data";
}

}  // namespace blocks::terminal::internal::kittymedium
