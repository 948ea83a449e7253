// Secure random numbers from the kernel (getrandom(2)).
//
// Everything here is fit for secrets, tokens and identifiers. The kernel
// source does not fail once the system has booted; a failure (a kernel
// without getrandom and no /dev/urandom) is reported by FillRandom, and the
// convenience functions, which cannot return it, end the process with a
// message rather than hand out predictable values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace base {

// FillRandom fills out with secure random bytes.
Error FillRandom(std::span<std::byte> out);
Error FillRandom(std::span<uint8_t> out);

// RandomBytes returns n secure random bytes.
std::string RandomBytes(size_t n);
uint64_t RandomUint64();
// RandomIntN returns a uniform number in [0, n); n must be positive.
uint64_t RandomIntN(uint64_t n);
// RandomBase32 returns n characters of RFC 4648's base-32 alphabet (A to Z,
// 2 to 7), each carrying 5 secure random bits: 26 of them hold 130 bits.
std::string RandomBase32(size_t n);

}  // namespace base
