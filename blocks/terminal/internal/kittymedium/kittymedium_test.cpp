/*
 * Runs appendImage and its helpers against real files, FIFOs, symlinks and shared memory objects,
 * with PNGs built in memory. The fixture gives each test one directory under the system's
 * temporary directory and one outside it, and removes both afterwards. Most cases go through Read,
 * which wraps a path in a kitty control sequence, calls appendImage and keeps the bytes, the error
 * and the reply the program would get. Tests compare whole error messages, so wording, offsets and
 * sizes are part of what is pinned down, and they also check whether the source still exists
 * afterwards.
 */
#include "blocks/terminal/internal/kittymedium/kittymedium.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "base/fs/files.h"

namespace blocks::terminal::internal::kittymedium {
namespace {

namespace fs = std::filesystem;

// Big-endian, as PNG stores its integers: 10001 (0x2711) becomes the bytes 00 00 27 11.
std::string BE(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The checksum covers type and data but not the length, and the length counts the data alone, so
// an empty IEND is 12 bytes: length, type and CRC of 4 each.
std::string Chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  return BE(static_cast<uint32_t>(data.size())) + body + BE(crc);
}

// A w x h RGBA PNG.
std::string PNG(uint32_t w, uint32_t h, bool with_idat = true) {
  // The explicit length 5 is needed because the literal holds NUL bytes, which would otherwise end
  // the string early. With the two sizes this makes the 13 bytes of IHDR: 8 bits per channel,
  // colour type 6 (RGBA), then compression, filter and interlace 0.
  std::string ihdr = BE(w) + BE(h) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string raw;
  // Each row starts with a filter byte, 0 for unfiltered, so a 3x2 image has 2 rows of 1 + 12
  // bytes.
  for (uint32_t y = 0; y < h; y++) raw += '\0' + std::string(w * 4, '\x7f');
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  // compress has replaced the upper bound in len with the size it really wrote; without the cut,
  // IDAT would carry trailing zero bytes.
  z.resize(len);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + (with_idat ? Chunk("IDAT", z) : "") +
         Chunk("IEND", "");
}

// Goes through the real parser, so the control keys are read as they would be from a program. A
// sequence it rejects fails the test without stopping it, and an empty transmission is handed on.
kittyapc::Transmission T(const std::string& control, const std::string& path) {
  auto t = kittyapc::Inspect("_G" + control + ";" + base::StdEncoding.Encode(path) + "\x1b", 0);
  EXPECT_TRUE(t) << control;
  return t ? *t : kittyapc::Transmission{};
}

class MediumTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kittymedium-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Outside every temporary directory: the first of these that is (a
    // checkout under /tmp puts the working directory inside one).
    std::vector<fs::path> roots = {fs::current_path(), "/var/tmp"};
    // Goes in after the working directory and before /var/tmp, so a home directory is preferred to
    // the shared folder.
    if (const char* home = std::getenv("HOME"); home && *home) roots.insert(roots.begin() + 1, home);
    for (const auto& root : roots) {
      fs::path p = root / ("kittymedium-outside-" + std::to_string(getpid()));
      std::error_code ec;
      // create_directories returns false both on an error and when the directory already exists,
      // so only a directory made by this run is used and later removed. The error code overload
      // keeps an unwritable root from throwing, and the next root is tried.
      if (inTempDir(TempDir(), p.string()) || !fs::create_directories(p, ec)) continue;
      outside_ = p;
      break;
    }
    ASSERT_FALSE(outside_.empty()) << "no writable directory outside the temporary directories";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    if (!outside_.empty()) fs::remove_all(outside_);
    // The replacement is global to the process, so a test that leaves it in place would change the
    // results of those after it.
    setFsTypeForTest(nullptr);
  }
  std::string Write(const fs::path& p, std::string_view data) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anyone reads it. An existing file is truncated, which lets the tables reuse one name.
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  struct Got {
    std::string data;
    base::Error err;
    std::string reply;
  };
  // The temporary directory passed in does not exist, so a file in dir_ is accepted as temporary
  // only through the directories inTempDir knows by itself. An empty reply means that ErrorMessage
  // gave none.
  Got Read(const std::string& control, const std::string& path, int64_t limit = 0) {
    Got g;
    g.err = appendImage(g.data, T(control, path), "/nonexistent-tmpdir", limit);
    if (auto m = ErrorMessage(g.err)) g.reply = *m;
    return g;
  }
  fs::path dir_, outside_;
};

TEST_F(MediumTest, FileTransmissions) {
  const std::string png = PNG(3, 2);
  struct Case {
    const char* name;
    std::string data;
    std::string control;
    std::string want_err;  // empty: success
    std::string want_data;
  } cases[] = {
      {"a PNG", png, "a=T,f=100,t=f", "", png},
      {"trailing garbage dropped", png + "garbage", "f=100,t=f", "", png},
      {"12-byte file", "123456789012", "f=100,t=f", "kittymedium: file data is not a PNG: 12 bytes at O=0", ""},
      {"IEND before IDAT", PNG(3, 2, false) + png, "f=100,t=f", "kittymedium: file data is not a PNG: IEND without image data", ""},
      {"bad signature", std::string(40, 'x'), "f=100,t=f", "kittymedium: file data is not a PNG: no PNG signature", ""},
      {"cut short", png.substr(0, png.size() - 5), "f=100,t=f", "kittymedium: file data is not a PNG: data ends before IEND", ""},
      {"not PNG format", png, "f=32,t=f", "kittymedium: a file transmission must be a PNG without o=z", ""},
      {"o=z", png, "f=100,o=z,t=f", "kittymedium: a file transmission must be a PNG without o=z", ""},
      {"at an offset", "0123456789" + png, "f=100,t=f,O=10", "", png},
      {"offset and size", "0123456789" + png + "tail", "f=100,t=f,O=10,S=" + std::to_string(png.size()), "", png},
  };
  // The same file is rewritten for each case. Failing cases expect empty data, so appendImage must
  // not leave a partial image in dst.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(dir_ / "image.png", c.data);
    Got g = Read(c.control, path);
    EXPECT_EQ(g.err ? g.err.message() : "", c.want_err);
    EXPECT_EQ(g.data, c.want_data);
    EXPECT_TRUE(fs::exists(path)) << "a file transmission never deletes";
  }
  // A corrupted chunk checksum past IHDR.
  std::string bad = png;
  // The last 12 bytes are IEND and the 4 before them the CRC of IDAT, so this flips a bit in the
  // last 4 bytes of the compressed data. The signature (8) and IHDR (25) put the IDAT chunk at
  // offset 33, which the message names.
  bad[png.size() - 20] ^= 1;
  Got g = Read("f=100,t=f", Write(dir_ / "bad.png", bad));
  EXPECT_NE(g.err.message().find("checksum mismatch in chunk at 33"), std::string::npos) << g.err.message();
  EXPECT_EQ(g.reply, "EINVAL: invalid data");
}

TEST_F(MediumTest, WhatIsNoRegularLocalFileIsRefusedWithoutBlocking) {
  const std::string fifo = (dir_ / "fifo").string();
  // Nothing ever opens the FIFO for writing, so a blocking open for reading would hang the test
  // here instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "link-to-fifo");
  fs::create_symlink("/dev/null", dir_ / "link-to-null");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {fifo, "kittymedium: not a regular file: " + fifo},
      {(dir_ / "link-to-fifo").string(), "kittymedium: not a regular file: " + fifo},
      {dir_.string(), "kittymedium: not a regular file: " + dir_.string()},
      {"/dev/null", "kittymedium: not a regular file: /dev/null"},
      {(dir_ / "link-to-null").string(), "kittymedium: not a regular file: /dev/null"},
      {"relative.png", "kittymedium: invalid path: relative path"},
      {std::string("/tmp/a\0b", 8), "kittymedium: invalid path: NUL in path"},
      {(dir_ / "missing.png").string(), ""},
  };
  // The messages for links name the target, so the path is resolved before it is reported. An
  // empty want does not mean success here: the missing file must fail too, but is checked by its
  // error causes and not by its text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Got g = Read("f=100,t=f,i=7", c.path);
    ASSERT_TRUE(g.err);
    if (c.want.empty()) {
      EXPECT_TRUE(base::Is(g.err, ErrCannotOpen)) << g.err.message();
      EXPECT_TRUE(base::Is(g.err, base::ErrNotExist)) << g.err.message();
    } else {
      EXPECT_EQ(g.err.message(), c.want);
    }
    EXPECT_EQ(g.reply, "EINVAL: invalid data");
  }
}

TEST_F(MediumTest, NetworkFileSystemIsNotALocalDrive) {
  const std::string path = Write(dir_ / "x.png", PNG(1, 1));
  fs::create_symlink(path, dir_ / "share");
  // The lambda captures nothing, so it converts to the plain function pointer FsTypeFn. The file
  // itself stays on a local disk or tmpfs; only the reported type changes.
  setFsTypeForTest([](int) -> int64_t { return NFS_SUPER_MAGIC; });
  Got g = Read("f=100,t=f", (dir_ / "share").string());
  EXPECT_EQ(g.err.message(), "kittymedium: path not allowed: " + path + ": not on a local drive");
  EXPECT_TRUE(base::Is(g.err, ErrPathNotAllowed));
  for (int64_t t : {0x6969L, 0x517BL, 0xFF534D42L, 0xFE534D42L, 0x5346414FL, 0x00C36400L}) {
    EXPECT_TRUE(isNetworkFileSystem(t)) << t;
  }
  // The casts give the braced list one element type, which the range loop needs to deduce it.
  for (int64_t t : {int64_t{EXT4_SUPER_MAGIC}, int64_t{TMPFS_MAGIC}, int64_t{0x9123683E}}) {
    EXPECT_FALSE(isNetworkFileSystem(t)) << t;
  }
}

TEST_F(MediumTest, TemporaryFiles) {
  // 2 x 2 pixels of 4 bytes: without an f key the data counts as 32-bit RGBA.
  const std::string rgba(16, '\x11');
  {
    SCOPED_TRACE("deleted after success");
    const std::string p = Write(dir_ / "tty-graphics-protocol-a", rgba);
    Got g = Read("t=t,s=2,v=2", p);
    EXPECT_FALSE(g.err) << g.err.message();
    EXPECT_EQ(g.data, rgba);
    EXPECT_FALSE(fs::exists(p));
  }
  {
    SCOPED_TRACE("deleted after a later failure");
    const std::string p = Write(dir_ / "tty-graphics-protocol-b", rgba + "x");
    Got g = Read("t=t,s=2,v=2", p);
    EXPECT_EQ(g.err.message(), "kittymedium: raw image data has the wrong size: 17 bytes for 2x2, want 16");
    EXPECT_EQ(g.reply, "EINVAL: invalid data");
    EXPECT_TRUE(g.data.empty());
    EXPECT_FALSE(fs::exists(p));
  }
  {
    SCOPED_TRACE("outside every temporary directory: left alone");
    const std::string p = Write(outside_ / "tty-graphics-protocol-c", rgba);
    Got g = Read("t=t,s=2,v=2", p);
    EXPECT_TRUE(base::Is(g.err, ErrTempNotInTempDir)) << g.err.message();
    EXPECT_EQ(g.reply, "EINVAL: temporary file not in temp dir");
    EXPECT_TRUE(fs::exists(p));
    // The same file is accepted when its folder is the temporary directory.
    Got ok;
    // Called directly and not through Read, since this case needs its own temporary directory. It
    // also shows that the refusal above hung on the location alone.
    ok.err = appendImage(ok.data, T("t=t,s=2,v=2", p), outside_.string(), 0);
    EXPECT_FALSE(ok.err) << ok.err.message();
    EXPECT_FALSE(fs::exists(p));
  }
  {
    SCOPED_TRACE("badly named: left alone");
    const std::string p = Write(dir_ / "image.rgba", rgba);
    Got g = Read("t=t,s=2,v=2", p);
    EXPECT_TRUE(base::Is(g.err, ErrTempBadlyNamed)) << g.err.message();
    EXPECT_EQ(g.reply, "EINVAL: temporary file not named correctly");
    EXPECT_TRUE(fs::exists(p));
  }
  struct Case {
    std::string control;
    std::string data;
    std::string want;
    std::string reply;
  } cases[] = {
      {"t=t,s=10001,v=1", rgba, "kittymedium: image dimensions too large: 10001x1 is over 10000",
       "EINVAL: dimensions too large"},
      {"t=t,s=2", rgba, "kittymedium: image dimensions required: 2x0", "EINVAL: dimensions required"},
      {"t=t,f=24,s=2,v=2", std::string(12, 'x'), "", ""},
      {"t=t,o=z", "zz", "", ""},
      {"t=t,S=100,O=50", std::string(120, 'x'), "kittymedium: short read: S=100 at O=50, file has 120 bytes",
       "EINVAL: invalid data"},
      {"t=t,S=2000", std::string(120, 'x'), "kittymedium: image data too large: S=2000 is over 1000",
       "ENOMEM: out of memory"},
      {"t=t,S=500000000", std::string(120, 'x'), "kittymedium: image data too large: S=500000000 is over 1000",
       "EINVAL: invalid data"},
      {"t=t,f=100", std::string(1001, 'x'), "kittymedium: image data too large: 1001 bytes is over 1000",
       "ENOMEM: out of memory"},
      {"t=t,f=100,O=500", std::string(1001, 'x'), "", ""},
  };
  // With the limit at 1000, S=2000 is refused as too large before the 120 bytes of the file count
  // as a short read. S=500000000 gives the same kind of message but is also over 400 MiB
  // (419430400), so the reply changes from ENOMEM to EINVAL. The limit applies after the offset:
  // 1001 bytes from O=500 leave 501 and pass. That case also shows that temporary files, unlike
  // t=f, are not checked for being a PNG. All of them, failed or not, must be gone afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    const std::string p = Write(dir_ / "tty-graphics-protocol-t", c.data);
    Got g = Read(c.control, p, 1000);
    EXPECT_EQ(g.err ? g.err.message() : "", c.want);
    EXPECT_EQ(g.reply, c.reply);
    EXPECT_FALSE(fs::exists(p));
  }
}

TEST_F(MediumTest, SharedMemory) {
  const std::string name = "/jov-kittymedium-" + std::to_string(getpid());
  // 18 bytes: 3 x 2 pixels of 3 bytes, for f=24.
  const std::string rgb(2 * 3 * 3, '\x22');
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, rgb.data(), rgb.size()), static_cast<ssize_t>(rgb.size()));
  // Closing the descriptor does not remove the object; it lives on under its name until it is
  // unlinked, which is left to appendImage.
  close(fd);
  Got g = Read("t=s,f=24,s=3,v=2", name);
  EXPECT_FALSE(g.err) << g.err.message();
  EXPECT_EQ(g.data, rgb);
  EXPECT_LT(shm_open(name.c_str(), O_RDONLY, 0), 0) << "unlinked once opened";

  // Unlinked also when the read fails.
  fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  g = Read("t=s,s=3,v=2", name);
  EXPECT_TRUE(base::Is(g.err, ErrRawSizeWrong)) << g.err.message();
  EXPECT_LT(shm_open(name.c_str(), O_RDONLY, 0), 0);

  // A FIFO in the shared memory folder does not block.
  const std::string fifo = "/dev/shm" + name;
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  g = Read("t=s,s=1,v=1", name);
  EXPECT_TRUE(base::Is(g.err, ErrNotRegularFile)) << g.err.message();
  ::unlink(fifo.c_str());

  // A name must be a single path component, so that it cannot lead out of the shared memory
  // folder.
  for (std::string bad : {"", "/", "a/b", "/..", "/a/b"}) {
    g = Read("t=s,s=1,v=1", bad);
    EXPECT_TRUE(base::Is(g.err, ErrInvalidPath)) << bad;
  }
  g = Read("t=s,s=1,v=1", "/jov-kittymedium-missing");
  EXPECT_TRUE(base::Is(g.err, ErrCannotOpen)) << g.err.message();
  EXPECT_EQ(g.reply, "EINVAL: invalid data");
}

TEST(Medium, CommandPayloadAndMessages) {
  struct Case {
    std::string seq;
    std::string want;
  } cases[] = {
      {"_Gt=f,f=100,i=1,I=2;eA\x1b", "kittymedium: invalid command: image ID and number are mutually exclusive"},
      {"_Ga=f,t=f,f=100;eA\x1b", "kittymedium: invalid command: animation frame without an image"},
      {"_Ga=q,t=f,f=100;eA\x1b", "kittymedium: invalid command: query without an image ID"},
      {"_Gt=f,f=7;eA\x1b", "kittymedium: invalid command: unknown format"},
      {"_Gt=f,f=100;e\x1b", "kittymedium: payload is not valid base64: length"},
      {"_Gt=f,f=100;e!==\x1b", "kittymedium: payload is not valid base64: illegal base64 data at input byte 1"},
  };
  // The payload eA decodes to the relative path x, which would be refused too; getting the command
  // error shows that the command is checked first. None of these failures earns a reply.
  for (const Case& c : cases) {
    auto t = kittyapc::Inspect(c.seq, 0);
    ASSERT_TRUE(t) << c.seq;
    std::string dst;
    base::Error err = appendImage(dst, *t, "/tmp", 0);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(ErrorMessage(err)) << c.seq;
  }
  // Line breaks, spaces and the byte 0xA0 are skipped, leaving L3RtcC94. Below, padding may be
  // given in full or left out.
  auto p = decodePayload(" L3Rt\ncC94\xa0 ");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/tmp/x");
  EXPECT_EQ(*decodePayload("L3RtcA=="), "/tmp");
  EXPECT_EQ(*decodePayload("L3RtcA"), "/tmp");
  EXPECT_FALSE(decodePayload("L3RtcC94=="));  // padding where none belongs

  EXPECT_FALSE(ErrorMessage(base::Error()));
  EXPECT_EQ(*ErrorMessage(ErrFileMustBePNG), "EBADF: a file transmission must be a PNG (f=100)");
  // The reply is found through the wrapping, not only for a bare sentinel. In the next check
  // readLimitError also has ErrDataTooLarge as its cause, so it has to win over that cause to give
  // EINVAL.
  EXPECT_EQ(*ErrorMessage(base::Errorf("x: {}", ErrDataTooLarge)), "ENOMEM: out of memory");
  EXPECT_EQ(*ErrorMessage(base::MakeError<readLimitError>(ErrDataTooLarge)), "EINVAL: invalid data");
}

TEST(Medium, InTempDir) {
  struct Case {
    std::string dir, path;
    bool want;
  } cases[] = {
      {"", "/tmp/x", true},         {"", "/tmp", true},          {"", "/tmpx/y", false},
      {"", "/dev/shm/a", true},     {"/var/t", "/var/t/a", true}, {"/var/t/", "/var/t/a", true},
      {"/var/t", "/var/tt", false}, {"/var/t", "/var/t", true},  {"", "/var/t/a", false},
  };
  // A match must end at a path separator, so /var/tt is not in /var/t, while the directory itself
  // counts as inside. With an empty dir, /tmp and /dev/shm still match.
  for (const Case& c : cases) EXPECT_EQ(inTempDir(c.dir, c.path), c.want) << c.dir << " " << c.path;
}

}  // namespace
}  // namespace blocks::terminal::internal::kittymedium
