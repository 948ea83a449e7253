/*
 * Every function here ends up in the uint8_t form of FillRandom, which loops on getrandom until
 * the buffer is full and turns to /dev/urandom only when the kernel lacks that call. The functions
 * that return a value go through FillOrDie, which aborts on an error. No state is kept between
 * calls.
 */
#include "base/random.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

Error ReadUrandom(uint8_t* p, size_t n) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Errorf("opening /dev/urandom: {}", std::strerror(errno));
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A read of 0 bytes sets no errno, so EIO stands in for it. The code is saved before close,
      // which may overwrite errno.
      const int e = got < 0 ? errno : EIO;
      close(fd);
      return Errorf("reading /dev/urandom: {}", std::strerror(e));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  close(fd);
  return {};
}

void FillOrDie(void* p, size_t n) {
  if (Error err = FillRandom(std::span<uint8_t>(static_cast<uint8_t*>(p), n))) {
    // Continuing would hand out guessable tokens and identifiers.
    std::fprintf(stderr, "jov: no secure random source: %s\n", err.message().c_str());
    std::abort();
  }
}

}  // namespace

Error FillRandom(std::span<uint8_t> out) {
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // p and n have already moved past the bytes filled so far, so only the rest is read from the
      // device.
      if (errno == ENOSYS) return ReadUrandom(p, n);
      return Errorf("reading random bytes: {}", std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

Error FillRandom(std::span<std::byte> out) {
  return FillRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  FillOrDie(s.data(), n);
  return s;
}

std::string RandomBase32(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string raw = RandomBytes(n);
  std::string out(n, '\0');
  // 256 is a multiple of 32, so keeping the low 5 bits favours no letter: byte 0xFF gives index
  // 31, which is '7'.
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[static_cast<uint8_t>(raw[i]) & 31];
  return out;
}

uint64_t RandomUint64() {
  uint64_t v = 0;
  FillOrDie(&v, sizeof v);
  return v;
}

uint64_t RandomIntN(uint64_t n) {
  if (n == 0) {
    std::fprintf(stderr, "jov: RandomIntN called with n = 0\n");
    std::abort();
  }
  // Reject the values of the last, incomplete block so every result is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    const uint64_t v = RandomUint64();
    // limit is a multiple of n. For n = 10, UINT64_MAX % 10 is 5, so the top six values are drawn
    // again and each remainder stays equally likely.
    if (v < limit) return v % n;
  }
}

}  // namespace base
