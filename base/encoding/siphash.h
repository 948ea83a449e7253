// SipHash-2-4: a keyed 64-bit hash, for telling texts apart cheaply without
// keeping them, where an outsider who does not know the key must not be
// able to make two texts collide.
//
//   base::SipKey key = base::RandomSipKey();
//   uint64_t h = base::SipHash24(key, text);
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace base {

using SipKey = std::array<uint8_t, 16>;

uint64_t SipHash24(const SipKey& key, std::string_view data);
// A key of secure random bytes.
SipKey RandomSipKey();

}  // namespace base
